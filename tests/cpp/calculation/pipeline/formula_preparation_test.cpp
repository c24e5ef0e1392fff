/*
 * Checks what is decided about a formula before it is evaluated: the causes that make it
 * unavailable, whether it reaches a volatile function, and which functions it calls. A Prepared
 * builds a small workbook around one formula cell and turns it into an evaluation context; the
 * tests then question that context, or the parsed tree taken from it. Causes are compared as lines
 * of text, in order, so both the sorting and the merging of repeats are part of what is expected.
 * The last test builds its own model, because its chain of names must be parsed without being
 * evaluated.
 */
#include "calculation/pipeline/formula_preparation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace workbook::testing;
namespace fm = workbook::formula_metadata;
using Lines = std::vector<std::string>;

workbook::CellRange range_of(const char* first, const char* last) {
    return workbook::CellRange::create(workbook::CellAddress::parse_a1(first).value(),
                                       workbook::CellAddress::parse_a1(last).value())
        .value();
}

// Sheet1 holds the formula under test at `address`; Sheet2 and Sheet3 exist and are empty.
// The defined names are those the cases below use.
struct Prepared {
    // Kept beside the context because causes() reads the formula cell's record back from it. It is
    // declared first, so it is destroyed after the context built from it.
    std::shared_ptr<const workbook::WorkbookModel> model;
    // Empty until the constructor body has built the model, and filled before the constructor
    // returns, so the members below dereference it directly.
    std::optional<eval::EvaluationContext> context;
    std::uint32_t row = 0, column = 0;  // of the formula cell

    // An empty `text` makes a formula cell that has metadata but no text. The options go into the
    // context, which is the way a limit set by a test reaches the preparation.
    Prepared(std::optional<std::string> text, workbook::FormulaMetadata metadata = fm::Normal{},
             const char* address = "A1", CalculationOptions options = {}) {
        auto sheet = new_sheet(1, "Sheet1");
        workbook::FormulaCell cell;
        cell.set_text(std::move(text));
        cell.set_metadata(std::move(metadata));
        const auto at = workbook::CellAddress::parse_a1(address).value();
        row = at.row();
        column = at.column();
        sheet.set_cell(row, column, workbook::CellContent::formula(std::move(cell)), {});
        // E5 is the one value cell, read by the cases that need an evaluable reference. It is
        // written after the formula, so the formula under test has to be placed elsewhere.
        sheet.set_cell(5, 5, number(2), {});
        std::vector<workbook::Sheet> sheets;
        sheets.push_back(std::move(sheet));
        sheets.push_back(new_sheet(2, "Sheet2"));
        sheets.push_back(new_sheet(3, "Sheet3"));
        model = std::make_shared<const workbook::WorkbookModel>(
            build(std::move(sheets),
                  {defined_name("LoopX", 0, "LoopY"), defined_name("LoopY", 0, "LoopX"),
                   defined_name("Missing", 0, "Nope+1"), defined_name("Stamp", 0, "TODAY()"),
                   defined_name("Twice", 0, "MAX(1)+MIN(2)"),
                   defined_name("Scale", 0, "LAMBDA(x,ROUND(x,0))")}));
        context.emplace(
            eval::name_graph::evaluate_name_graph(*model, options, CancellationCheck::never())
                .value());
    }

    // Each cause of the formula cell as "reason[:detail]".
    Lines causes() const {
        // The order of the causes is kept as returned. A cause with the detail FOO becomes
        // "calculation.unsupported_function:FOO"; one without a detail is the bare code, with no
        // colon.
        Lines out;
        const workbook::CellRecord& record = *model->sheets()[0].cell(row, column);
        // The 0 is the position of Sheet1 in the model's sheets, as in sheets()[0] above, and not
        // its id, which is 1.
        for (const UnavailableCause& cause :
             prepare_formula_for_evaluation(*context, 0, row, column, record)) {
            std::string line(base::error_code(cause.reason()));
            if (cause.detail()) line += ":" + *cause.detail();
            out.push_back(std::move(line));
        }
        return out;
    }

    // Needs a formula whose text is present and parses, since the result is dereferenced at once.
    // The tests use the tree while this Prepared is alive.
    const Expr& parsed() const {
        return eval::parsed_formula_of_cell(*context, {0, row, column})->expr;
    }
};

TEST(FormulaPreparation, CausesOfOneFormula) {
    struct Case {
        const char* formula;
        Lines expected;
        const char* why;
    };
    // Two expected details come from outside the case's own text or from counting. "Missing" is
    // defined as Nope+1, so the cause names Nope, the name that could not be resolved, and not
    // Missing. "SUM(1" is five bytes long and the parser fails at its end, hence the empty span
    // 5..5.
    const Case cases[] = {
        {"E5*2", {}, "an evaluable formula has no cause"},
        {"FOO(1)",
         {"calculation.unsupported_function:FOO"},
         "exactly one cause for an unknown function"},
        {"foo(1)", {"calculation.unsupported_function:FOO"}, "its detail is upper-cased"},
        {"ISREF(NoSuchName)", {}, "ISREF looks at no unknown name"},
        {"ABS(NoSuchName)",
         {"calculation.unsupported_name:NoSuchName"},
         "an unknown name, as written"},
        {"NoSuchName+ABS(NoSuchName)",
         {"calculation.unsupported_name:NoSuchName"},
         "one cause for a repeated name"},
        {"FOO(NoSuchName)",
         {"calculation.unsupported_function:FOO", "calculation.unsupported_name:NoSuchName"},
         "different reasons come out in reason order"},
        {"SUM(Sheet1:Sheet3!A1)", {}, "the sheet-span aggregates take a span"},
        {"ABS(Sheet1:Sheet3!A1)",
         {"calculation.unsupported_sheet_range:Sheet1:Sheet3"},
         "other built-ins do not"},
        {"Sheet1:Sheet3!A1", {}, "a span outside a call is the reference functions' class"},
        {"[Book.xlsx]Sheet1!A1",
         {"calculation.unsupported_expression:[Book.xlsx]Sheet1"},
         "a reference into another workbook"},
        {"Missing",
         {"calculation.unsupported_name:Nope"},
         "a defined name is followed into its definition"},
        {"LET(x,NoSuchName,x+x)",
         {"calculation.unsupported_name:NoSuchName"},
         "a LET value is examined where it is bound and where it is used, one cause"},
        {"LET(f,LAMBDA(v,v+1),f(2))", {}, "LAMBDA parameters are bound names"},
        {"SUM(1",
         {"calculation.parse_error:bytes 5..5 [formula.parse.unexpected_token]: unexpected token"},
         "a parse failure with its bytes, code and message"},
    };
    for (const Case& c : cases) {
        // A new workbook for each case, so that no cause can carry over from the formula before.
        Prepared prepared(c.formula);
        EXPECT_EQ(prepared.causes(), c.expected) << c.formula << ": " << c.why;
    }
}

TEST(FormulaPreparation, ArrayFormsAndMissingText) {
    // The array covers A1:B2, so A1 is its anchor and the other three cells are only covered by
    // it. The same formula text is used throughout, which leaves the cell's place as the sole
    // difference.
    const auto legacy = fm::LegacyArray{range_of("A1", "B2"), false};
    EXPECT_EQ(Prepared("SEQUENCE(2,2)", legacy, "A1").causes(), Lines{})
        << "the legacy anchor passes";
    EXPECT_EQ(Prepared("SEQUENCE(2,2)", legacy, "B2").causes(),
              Lines{"calculation.unsupported_expression"})
        << "a legacy array cell that is not its top-left cell";
    const auto spilled = fm::DynamicArray{range_of("A1", "B2"), false};
    EXPECT_EQ(Prepared("SEQUENCE(2,2)", spilled, "A1").causes(), Lines{});
    // B1 is in the anchor's row but is still not the top-left cell, so sharing a row with the
    // anchor is not enough.
    EXPECT_EQ(Prepared("SEQUENCE(2,2)", spilled, "B1").causes(),
              Lines{"calculation.unsupported_expression"});
    // With no recorded range there is no top-left cell to compare B1 with, so the same address
    // that was refused above passes.
    EXPECT_EQ(Prepared("SEQUENCE(2,2)", fm::DynamicArray{std::nullopt, false}, "B1").causes(),
              Lines{})
        << "a spill formula without a recorded anchor passes";

    EXPECT_EQ(Prepared(std::nullopt).causes(), Lines{"calculation.missing_formula_text"});
    // The two causes come from separate checks: finding no text must not end the preparation
    // before the array form is looked at.
    EXPECT_EQ(Prepared(std::nullopt, legacy, "B2").causes(),
              (Lines{"calculation.missing_formula_text", "calculation.unsupported_expression"}))
        << "missing text keeps the array-form cause, sorted";
}

TEST(FormulaPreparation, ContextSetsAndLimits) {
    // Names that refer to each other in a cycle terminate and report the cell.
    EXPECT_EQ(Prepared("LoopX+1").causes(), Lines{"calculation.unsupported_name"});

    // "1+2+3+4" has seven tokens, four numbers and three operators, against a limit of three. The
    // constructor unwraps the context, so the limit has to appear as a cause of the cell and not
    // as a failure to build the context.
    CalculationOptions tight;
    tight.limits.max_formula_tokens = 3;
    EXPECT_EQ(Prepared("1+2+3+4", fm::Normal{}, "A1", tight).causes(),
              Lines{"calculation.resource_limit_exceeded:max_formula_tokens"});
}

TEST(FormulaPreparation, VolatilityThroughNamesAndBindings) {
    struct Case {
        const char* formula;
        bool today;
        bool now;
    };
    const Case cases[] = {
        {"TODAY()", true, false},
        {"NOW()+1", false, true},
        {"LET(TODAY,LAMBDA(5),TODAY())", false, false},  // the local binding shadows the built-in
        {"LET(f,LAMBDA(x,TODAY()),1)", true, false},  // a LET value is walked though never called
        {"Stamp*2", true, false},                     // through a defined name
        {"LoopX", false, false},                      // a cycle of names terminates
        {"E5", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        Prepared prepared(c.formula);
        // The last argument selects the function asked about: 1 is compared with the TODAY column
        // and 2 with the NOW column. A formula that reaches one must not be reported for the
        // other.
        EXPECT_EQ(formula_reaches_volatility(*prepared.context, 0, prepared.parsed(), 1), c.today);
        EXPECT_EQ(formula_reaches_volatility(*prepared.context, 0, prepared.parsed(), 2), c.now);
        CalculationOptions serials;
        serials.today_serial = 45000;
        serials.now_serial = 45000.5;
        // With both serials given nothing can be missing, whatever the formula reaches.
        EXPECT_FALSE(
            requires_missing_volatile_input(serials, *prepared.context, 0, prepared.parsed()));
        // Default options give neither serial, so an input is missing exactly when the formula
        // reaches TODAY or NOW.
        EXPECT_EQ(requires_missing_volatile_input({}, *prepared.context, 0, prepared.parsed()),
                  c.today || c.now);
    }
}

TEST(FormulaPreparation, CalledFunctionNamesInWalkOrder) {
    struct Case {
        const char* formula;
        Lines expected;
        const char* why;
    };
    // A call is listed before the calls in its arguments, so SUM(1,ABS(SUM(2))) gives SUM, ABS,
    // SUM. Twice is MAX(1)+MIN(2), and using it two times lists that pair two times.
    const Case cases[] = {
        {"SUM(1,ABS(SUM(2)))", {"SUM", "ABS", "SUM"}, "every call in walk order, repeats kept"},
        {"foo(1)+_xlfn.CONCAT(\"a\")", {"FOO", "CONCAT"}, "canonical names"},
        {"Twice+Twice", {"MAX", "MIN", "MAX", "MIN"}, "a defined name each time it is used"},
        {"Scale(3)", {"LAMBDA", "ROUND"}, "a called LAMBDA name is followed, not named"},
        {"BYROW({1},SUM)", {"BYROW", "SUM"}, "the text of an eta reference"},
        {"LET(ABS,LAMBDA(x,x),ABS(1))", {"LET", "LAMBDA"}, "a shadowed call names no built-in"},
        {"LoopX", {}, "a cycle of names ends where it meets the path"},
    };
    for (const Case& c : cases) {
        Prepared prepared(c.formula);
        // The list starts with an entry of its own to show that names are appended and that what
        // the caller already had stays in front.
        Lines names{"kept"};
        collect_called_function_names(*prepared.context, 0, prepared.parsed(), names);
        Lines expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(names, expected) << c.formula << ": " << c.why;
    }
}

// Names each using the next one twice: 2^40 calls through the last one. The list is cut
// at the work bound instead of growing without end.
TEST(FormulaPreparation, CalledNamesThroughADoublingNameChainStopAtTheWorkBound) {
    auto sheet = new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, formula("Link0"), {});
    std::vector<workbook::DefinedName> names;
    for (int i = 0; i < 40; ++i)
        names.push_back(
            defined_name("Link" + std::to_string(i), 0,
                         "Link" + std::to_string(i + 1) + "+Link" + std::to_string(i + 1)));
    names.push_back(defined_name("Link40", 0, "ABS(1)"));
    std::vector<workbook::Sheet> sheets;
    sheets.push_back(std::move(sheet));
    const auto model = build(std::move(sheets), std::move(names));
    CalculationOptions options;
    // This limit is the work bound of the walk; the chain is far beyond it, so the walk must stop
    // early.
    options.limits.max_function_iterations = 10'000;
    // Parsed, not evaluated: evaluating the chain would cost its 2^40 calls.
    const eval::EvaluationContext context =
        eval::dependency::build_formula_dependencies(model, options);
    Lines called;
    collect_called_function_names(context, 0,
                                  eval::parsed_formula_of_cell(context, {0, 1, 1})->expr, called);
    EXPECT_GT(called.size(), 1000u);
    // Twice the configured bound, which leaves the exact point of the cut open. Without a cut the
    // list would need about 1.1 * 10^12 entries.
    EXPECT_LE(called.size(), 20'000u);
    // The links contain no call themselves, so whatever was collected before the cut can only be
    // the ABS of Link40.
    for (const std::string& name : called) ASSERT_EQ(name, "ABS");
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
