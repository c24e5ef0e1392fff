/*
 * Follows built-in calls from routing through argument checks and defaults to the folding of
 * aggregates, comparing values and, in places, the number of cells read. Most tests put
 * sample_workbook in a Book and pass a table to expect_all, which runs each formula through
 * Book::scalar. Others call a single step directly, such as refused_sheet_span,
 * prepare_call_arguments or aggregate_values, to see what a final value would hide. Limits and
 * arithmetic semantics live in the Book's context and stay changed for the rest of a test, while
 * the counters start afresh with each scalar call.
 */
#include "calculation/functions/dispatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::functions;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

wb::CellContent logical(bool value) {
    return wt::logical(value);
}
wb::CellContent error(wb::ErrorValue value) {
    return wt::error(value);
}

// Sheet1: A1:A5 = 1..5; B1 "5", B2 TRUE, B3 "", B4 #N/A; C1:C3 = 0.1, 0.2, -0.3.
// Sheet2 and Sheet3: A1 = 10 and 100, B1 = 1 on both.
wb::WorkbookModel sample_workbook(std::vector<wb::DefinedName> names = {}) {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= 5; ++row) sheet.set_cell(row, 1, wt::number(row), {});
    sheet.set_cell(1, 2, wt::text("5"), {});
    sheet.set_cell(2, 2, logical(true), {});
    // An empty text is not an empty cell: the tests below expect both COUNTA and COUNTBLANK to
    // count it.
    sheet.set_cell(3, 2, wt::text(""), {});
    sheet.set_cell(4, 2, error(wb::ErrorValue::NA), {});
    // Chosen because 0.1 + 0.2 - 0.3 is 0 in decimal but 5.55e-17 in doubles, which tells the two
    // arithmetic semantics apart.
    sheet.set_cell(1, 3, wt::number(0.1), {});
    sheet.set_cell(2, 3, wt::number(0.2), {});
    sheet.set_cell(3, 3, wt::number(-0.3), {});
    wb::Sheet second = wt::new_sheet(2, "Sheet2");
    second.set_cell(1, 1, wt::number(10), {});
    second.set_cell(1, 2, wt::number(1), {});
    wb::Sheet third = wt::new_sheet(3, "Sheet3");
    third.set_cell(1, 1, wt::number(100), {});
    third.set_cell(1, 2, wt::number(1), {});
    // The order of the sheets matters: Sheet2 has to stand between the ends of the span
    // Sheet1:Sheet3 for SUM(Sheet1:Sheet3!A1) to be 1 + 10 + 100.
    return wt::build({std::move(sheet), std::move(second), std::move(third)}, std::move(names));
}

// Owns the workbook and everything needed to evaluate formulas on it. The context points at the
// model member of this same object, so a Book must stay where it was built; a copied or moved one
// would still point into the old object.
struct Book {
    wb::WorkbookModel model;
    EvaluationContext context;
    EvaluationCounters counters;

    explicit Book(wb::WorkbookModel built) : model(std::move(built)) {
        context.workbook = &model;
        context.dispatcher = &builtin_dispatcher();
        for (const auto& name : model.defined_names()) {
            auto parsed =
                parse_formula(name.formula, context.options.limits, builtin_catalog_services());
            // A name that does not parse still gets an entry, a null one, so the list keeps the
            // length and order of the model's defined names.
            context.defined_names.push_back(
                parsed ? std::make_shared<const ParsedFormula>(std::move(*parsed)) : nullptr);
        }
    }

    // Parses and evaluates one formula and returns its scalar value alone; the exact decimal that
    // may come with a result is dropped.
    EvalValue scalar(const std::string& formula) {
        // Reset for each formula, so that afterwards the counters describe this evaluation and no
        // earlier one.
        counters = {};
        auto parsed = parse_formula(formula, context.options.limits, builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        // The EXPECT above has already recorded the failure, so a case that happens to expect
        // Unsupported cannot hide a formula that does not parse.
        if (!parsed) return EvalValue::error(Kind::Unsupported);
        EvaluationFrame frame;
        frame.counters = &counters;
        // The formula stands in T20, away from the filled cells of the sample sheets.
        frame.row = 20;
        frame.column = 20;
        return eval::expression::evaluate_formula_scalar(context, frame, parsed->expr).value;
    }
};

EvalValue num(double x) {
    return EvalValue::number(x);
}
EvalValue err(Kind k) {
    return EvalValue::error(k);
}

struct Case {
    std::string formula;
    EvalValue expected;
};

// A mismatch does not stop the loop, so one run reports every failing formula together with the
// number or error it gave.
void expect_all(Book& book, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EvalValue got = book.scalar(c.formula);
        EXPECT_EQ(got, c.expected)
            << c.formula << " gave "
            << (got.is_number()  ? std::to_string(got.as_number())
                : got.is_error() ? std::string(error_kind_debug_name(got.as_error()))
                                 : std::string("other"));
    }
}

TEST(Dispatch, RoutingArityAndUnimplementedFamilies) {
    Book book(sample_workbook());
    // A name without a row gives Unsupported, while letter case and the _xlfn. prefix make no
    // difference to the lookup. In the DSUM case A1 is the header and the criteria range A1:A2
    // asks for records equal to 2, so just the one cell holding 2 is summed.
    expect_all(book,
               {
                   {"FOO(1)", err(Kind::Unsupported)},
                   {"FOO.LET(x,1,x)", err(Kind::Unsupported)},  // no compatibility prefix: not LET
                   {"_xlfn.LET(x,1,x)", num(1)},
                   {"SUM(1,2)", num(3)},
                   {"sum(1,2)", num(3)},
                   {"_xlfn.SUM(1,2)", num(3)},
                   {"SQRT(4)", num(2)},
                   // Routed to the database family: the criteria header 1 names the field 1.
                   {"DSUM(A1:A5,1,A1:A2)", num(2)},
                   {"SUMIF(A1:A5,1)", num(1)},
               });
}

TEST(Dispatch, ThroughTheEvaluator) {
    Book book(sample_workbook({wt::defined_name("SUM", 0, "LAMBDA(a,b,a*b)"),
                               wt::defined_name("Five", 0, "5"), wt::defined_name("Bad", 0, "1/0"),
                               wt::defined_name("Column", 0, "Sheet1!$A$1:$A$5")}));
    // The name SUM is defined as a product, so 12 shows that the name was called and 7 that the
    // built-in was. Column shares its spelling with a function but is used without parentheses, so
    // it reads as the range: 1*2*3*4*5 = 120.
    expect_all(book, {
                         {"SUM(3,4)", num(12)},          // a defined name shadows the built-in
                         {"_xlfn.SUM(3,4)", num(7)},     // a prefixed name is the built-in's
                         {"Five(1)", err(Kind::Value)},  // a plain value cannot be called
                         {"Bad(1)", err(Kind::Div0)},    // an error value is passed on
                         {"PRODUCT(Column)", num(120)},
                         {"LET(x,2,PRODUCT(x,ABS(-3)))", num(6)},
                         {"LAMBDA(x,ABS(x)+1)(-2)", num(3)},
                         {"PRODUCT(ABS({-1,-2,-3}))", num(6)},  // lifted inside an argument
                         {"OFFSET(Sheet1:Sheet3!A1,1,1)", err(Kind::Ref)},
                         {"ROUND(PI(),2)*100", num(314)},
                     });
}

TEST(Dispatch, EmptyCallIsRefusedByArity) {
    // SUM() does not parse; a call reaching the dispatcher with no argument is refused.
    Book book(sample_workbook());
    // The dispatcher is called directly here, so the frame that scalar would set up has to be made
    // by hand, with the Book's counters attached.
    EvaluationFrame frame;
    frame.counters = &book.counters;
    EXPECT_EQ(builtin_dispatcher().dispatch_builtin(book.context, frame, "SUM", {}).value,
              err(Kind::Value));
    // The name is resolved before the arguments are counted, so an unknown function without
    // arguments is unsupported and not an arity error.
    EXPECT_EQ(builtin_dispatcher().dispatch_builtin(book.context, frame, "NOSUCH", {}).value,
              err(Kind::Unsupported));
}

TEST(Dispatch, SheetSpanPolicies) {
    Book book(sample_workbook());
    // What a function does with a span of sheets is its own policy: SUM and COUNT read every sheet
    // (10 + 1 + 100 + 1 = 112), AREAS and VLOOKUP refuse with #VALUE!, COUNTIF and MATCH with
    // Unsupported. The inner parentheses in AREAS((A1,B2:C3)) make the union a single argument;
    // without them the call would have two.
    expect_all(book, {
                         {"SUM(Sheet1:Sheet3!A1)", num(111)},
                         {"SUM(Sheet2:Sheet3!A1:B1)", num(112)},
                         {"COUNT(Sheet1:Sheet3!A1)", num(3)},
                         {"AREAS(Sheet1:Sheet3!A1)", err(Kind::Value)},
                         {"AREAS((A1,B2:C3))", num(2)},
                         {"AREAS(A1)", num(1)},
                         {"AREAS(1)", err(Kind::Value)},
                         {"AREAS(#N/A)", err(Kind::NA)},
                         {"COUNTIF(Sheet1:Sheet3!A1:A5,1)", err(Kind::Unsupported)},
                         {"VLOOKUP(1,Sheet1:Sheet3!A1:B5,2)", err(Kind::Value)},
                         {"MATCH(1,Sheet1:Sheet3!A1:A5,0)", err(Kind::Unsupported)},
                     });
}

TEST(Dispatch, SheetSpanPreCheckReadsNamesAndEvaluatesNothing) {
    Book book(sample_workbook({wt::defined_name("Span", 0, "Sheet1:Sheet3!B1"),
                               wt::defined_name("Flat", 0, "Sheet1!B1:B5")}));
    // The check follows a reference through defined names and LET variables, so a span cannot slip
    // past by being named first. Flat gives 2 for B1:B5: the empty text in B3 and the blank B5.
    expect_all(
        book,
        {
            {"COUNTBLANK(Span)", err(Kind::Unsupported)},  // a name's reference is checked too
            {"COUNTBLANK(Flat)", num(2)},
            {"LET(rg,Sheet1:Sheet3!B1,COUNTBLANK(rg))", err(Kind::Unsupported)},
            {"AREAS(Sheet2!Span)", err(Kind::Value)},  // a sheet-qualified name is no reference
            {"LAMBDA(rg,AREAS(rg))(OFFSET(A1,1,1))", num(1)},  // a parameter receives the reference
        });
    // A call argument is left to the function: checking it must not evaluate it, or each
    // level of this nesting would evaluate the one below twice. Each COUNTBLANK reads one
    // cell, so the cells read count the evaluations.
    std::string formula = "0";
    // The innermost call counts the blank Z1 and gives 1, so each outer one looks at Z2, blank as
    // well, and gives 1 again. Evaluated once per level that makes 12 reads; evaluated twice per
    // level it would be 1 + 2*(reads below), or 4095.
    for (int i = 0; i < 12; ++i) formula = "COUNTBLANK(OFFSET(Z1," + formula + ",0))";
    EXPECT_EQ(book.scalar(formula), num(1));
    EXPECT_EQ(book.counters.fetched_cells, 12u);
}

TEST(Dispatch, SheetSpanPreCheckSkipsReferenceInspection) {
    Book book(sample_workbook());
    EvaluationFrame frame;
    frame.counters = &book.counters;
    // Runs the pre-check by itself, on arguments that are parsed but not evaluated. The formula
    // must be a call to a known built-in, as the call node and the catalog row are both
    // dereferenced.
    auto refused = [&](const std::string& formula) {
        auto parsed =
            parse_formula(formula, book.context.options.limits, builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        const auto& call = parsed->expr.get_if<expr::Call>();
        return refused_sheet_span(book.context, frame, *lookup_builtin_function(call->name),
                                  call->args);
    };
    // No refusal is reported as nullopt. ISREF and ISFORMULA inspect the reference itself and may
    // be given a span; ISNUMBER wants its value and may not. The parentheses around the VLOOKUP
    // table show that the check looks inside them.
    EXPECT_EQ(refused("ISREF(Sheet1:Sheet3!A1)"), std::nullopt);
    EXPECT_EQ(refused("ISFORMULA(Sheet1:Sheet3!A1)"), std::nullopt);
    EXPECT_EQ(refused("ISNUMBER(Sheet1:Sheet3!A1)"), Kind::Unsupported);
    EXPECT_EQ(refused("VLOOKUP(1,(Sheet1:Sheet3!A1:B5),2)"), Kind::Value);
    EXPECT_EQ(refused("VLOOKUP(1,A1:B5,2)"), std::nullopt);
}

TEST(Dispatch, DefaultsAreSubstituted) {
    // The row of IF appends FALSE for an absent third argument and puts 0 in an empty one.
    const FunctionDescriptor* row = lookup_builtin_function("IF");
    ASSERT_NE(row, nullptr);
    // IF(TRUE,) built by hand: the second argument is written but empty and the third is absent,
    // so both kinds of default apply in one call.
    std::vector<Expr> args;
    args.emplace_back(expr::LogicalLiteral{true});
    args.emplace_back(expr::Omitted{});
    PreparedArguments prepared(args);
    prepare_call_arguments(*row, prepared);
    // An ASSERT, since the lines below index up to the third node.
    ASSERT_EQ(prepared.nodes().size(), 3u);
    EXPECT_EQ(prepared.nodes()[1].kind(), ExprKind::NumberLiteral);
    EXPECT_EQ(prepared.nodes()[2], Expr(expr::LogicalLiteral{false}));
    EXPECT_EQ(args[1].kind(), ExprKind::Omitted);  // the caller's nodes are left alone

    std::vector<Expr> plain;
    plain.emplace_back(expr::NumberLiteral{1, std::nullopt});
    // With nothing to replace, the prepared nodes are the caller's own storage, so the argument
    // vector has to outlive the PreparedArguments.
    PreparedArguments borrowed(plain);
    prepare_call_arguments(*lookup_builtin_function("SUM"), borrowed);
    EXPECT_EQ(borrowed.nodes().data(), plain.data());  // nothing to substitute: no copy
}

TEST(Dispatch, PreparedArgumentsOfTheCatalogDefaults) {
    // Returns the call by value because the parse result that holds it ends with the lambda. The
    // EXPECT cannot be an ASSERT, which may only stand in functions returning void.
    auto call_of = [](const std::string& formula) {
        auto parsed = parse_formula(formula, CalculationLimits{}, builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        return *parsed->expr.get_if<expr::Call>();
    };
    struct DefaultsCase {
        std::string written;
        std::string prepared;  // the same call with the defaults written out
    };
    // Absent arguments are appended from left to right until one has no literal default; going on
    // would put later defaults in the wrong position. XLOOKUP with three arguments gets all three
    // of its defaults, while INDEX(A1:B3,2) gets none because its third is a marker. An argument
    // that is written but empty does not stop the appending: INDEX(A1:B3,,) keeps its empty third
    // argument and still receives the fourth.
    const std::vector<DefaultsCase> cases = {
        {"IF(TRUE,1)", "IF(TRUE,1,FALSE)"},
        {"IF(TRUE,,1)", "IF(TRUE,0,1)"},
        {"IF(TRUE,1,)", "IF(TRUE,1,0)"},  // an empty argument takes the empty rule
        {"XLOOKUP(1,A1:A3,B1:B3)", "XLOOKUP(1,A1:A3,B1:B3,#N/A,0,1)"},
        {"XLOOKUP(1,A1:A3,B1:B3,,,-1)", "XLOOKUP(1,A1:A3,B1:B3,#N/A,0,-1)"},
        {"GROUPBY(A1:A3,B1:B3,SUM)",
         "GROUPBY(A1:A3,B1:B3,SUM)"},  // its first absent default is a marker
        {"TEXTAFTER(\"ab\",\"a\")", "TEXTAFTER(\"ab\",\"a\",1,0,FALSE,#N/A)"},
        {"SORTBY(A1:A3,B1:B3)", "SORTBY(A1:A3,B1:B3,1)"},
        {"SORTBY(A1:A3,B1:B3,,C1:C3,)", "SORTBY(A1:A3,B1:B3,1,C1:C3,1)"},
        {"SUMIF(A1:A3,1)", "SUMIF(A1:A3,1,A1:A3)"},  // a copy of the criteria range
        {"DROP(A1:A3,)", "DROP(A1:A3,)"},            // markers leave the argument empty
        {"ACCRINTM(1,2,3)", "ACCRINTM(1,2,3)"},      // absent: a marker; stops the appending
        {"ACCRINTM(1,2,3,)", "ACCRINTM(1,2,3,1000,0)"},
        {"INDEX(A1:B3,,)", "INDEX(A1:B3,0,,1)"},  // the marker stays; the area number is appended
        {"INDEX(A1:B3,2)", "INDEX(A1:B3,2)"},  // absent column number: a marker stops the appending
        {"COLUMN()", "COLUMN()"},
    };
    for (const DefaultsCase& c : cases) {
        const expr::Call written = call_of(c.written);
        const expr::Call expected = call_of(c.prepared);
        PreparedArguments prepared(written.args);
        prepare_call_arguments(*lookup_builtin_function(written.name), prepared);
        // The nodes are compared with those the parser builds for the written-out call, so a
        // substituted default must have the same node kind as a literal, not merely the same
        // value.
        EXPECT_EQ(std::vector<Expr>(prepared.nodes().begin(), prepared.nodes().end()),
                  expected.args)
            << c.written;
    }
}

TEST(Dispatch, AppliedValues) {
    Book book(sample_workbook());
    EvaluationFrame frame;
    frame.counters = &book.counters;
    // Builds a row of two elements whose first is the number 1, so an error is found only by
    // looking beyond the first element.
    auto array_with = [](EvalValue element) {
        auto array = std::make_shared<eval::expression::ArrayValue>();
        array->rows = 1;
        array->columns = 2;
        array->values = {EvalValue::number(1), std::move(element)};
        // The exact decimals run parallel to the values, so there must be one entry per element
        // even when none is known.
        array->exacts.assign(2, std::nullopt);
        return eval::expression::EvaluatedValue(
            std::shared_ptr<const eval::expression::ArrayValue>(array));
    };
    const Kind limit = resource_limit(CalculationLimitKind::ArrayCells);
    auto applied = [&](const eval::expression::EvaluatedValue& value) {
        return propagate_fatal_argument_error(book.context, frame, value, {}).value;
    };
    // A value applied like a function ends in an error, and the cases fix which one. Exceeded
    // limits and Unsupported come out even from inside an array; an ordinary error such as #N/A
    // inside an array gives way to #VALUE!. A scalar error is passed on, and a plain number gives
    // #VALUE!.
    EXPECT_EQ(applied(array_with(err(limit))), err(limit));
    EXPECT_EQ(applied(array_with(err(Kind::Unsupported))), err(Kind::Unsupported));
    EXPECT_EQ(applied(array_with(err(Kind::NA))), err(Kind::Value));
    EXPECT_EQ(applied(eval::expression::EvalResult::of(err(Kind::Div0))), err(Kind::Div0));
    EXPECT_EQ(applied(eval::expression::EvalResult::number(5)), err(Kind::Value));
}

TEST(Aggregates, FoldOfCollectedValues) {
    // Each number carries its exact decimal beside the double; the texts have none. The list grows
    // during the test, and each expectation folds what has been added so far.
    std::vector<CollectedValue> values = {
        {decimal_from_f64(0.1), num(0.1), false, false},
        {decimal_from_f64(0.2), num(0.2), true, true},
        {decimal_from_f64(-0.3), num(-0.3), true, false},
        {std::nullopt, EvalValue::text("4"), true, true},  // found in a cell: skipped
    };
    // The exact decimals add up to 0, so the near-zero semantics give 0; under IEEE rules the same
    // values leave the binary remainder.
    EXPECT_EQ(aggregate_values(ArithmeticSemantics::ExcelNearZero, values, AggregateKind::Sum),
              num(0));
    EXPECT_EQ(aggregate_values(ArithmeticSemantics::Ieee754, values, AggregateKind::Sum),
              num(5.551115123125783e-17));
    values.push_back({std::nullopt, EvalValue::text("4"), false, false});  // given directly: read
    // The directly given "4" is read as a number and beats 0.2; the same text found in a cell did
    // not count in the sums above.
    EXPECT_EQ(aggregate_values(ArithmeticSemantics::Ieee754, values, AggregateKind::Max), num(4));
    values.push_back({std::nullopt, err(Kind::NA), true, true});
    EXPECT_EQ(aggregate_values(ArithmeticSemantics::Ieee754, values, AggregateKind::Min),
              err(Kind::NA));
    // An average of no values would divide by a count of 0.
    EXPECT_EQ(aggregate_values(ArithmeticSemantics::Ieee754, {}, AggregateKind::Average),
              err(Kind::Div0));
}

// The origin of a value decides how it is read. Text and logicals written as arguments are
// converted, whereas those in cells or array elements are skipped, and a reference handed through
// a LAMBDA still counts as cells.
TEST(Aggregates, MembersAndValueRules) {
    Book book(sample_workbook());
    // MIN, MAX and PRODUCT give 0 when they find no number, but AVERAGE gives #DIV/0!. SUM turns
    // an infinite result into #NUM!, whether it comes from overflow or from the text "inf", which
    // COUNT still counts as one number. MAX and MIN pass over NaN. A space between ranges
    // intersects them, so A1:A2 A2:A3 is A2 alone, value 2. COUNTA(A1:B5) is the five numbers plus
    // B1 to B4, and the omitted argument in COUNTA(1,,2) adds nothing.
    expect_all(book,
               {
                   {"SUM(A1:A5)", num(15)},
                   {"SUM(A:A)", num(15)},
                   {"SUM(B1:B2)", num(0)},  // text and logical in cells are skipped
                   {"SUM(\"5\",TRUE)", num(6)},
                   {"SUM((\"5\"))", num(5)},
                   {"SUM(\" 5\")", err(Kind::Value)},
                   {"SUM(\"1,000\")", err(Kind::Value)},
                   {"SUM(B1:B5)", err(Kind::NA)},
                   {"SUM(1E308,1E308)", err(Kind::Num)},
                   {"SUM(\"inf\")", err(Kind::Num)},
                   {"SUM({1,\"2\",TRUE})", num(1)},  // array elements count as found in cells
                   {"SUM((A1,A3))", num(4)},
                   {"SUM(A1:A2 A2:A3)", num(2)},
                   {"AVERAGE(A1:A5)", num(3)},
                   {"AVERAGE(B1:B3)", err(Kind::Div0)},
                   {"AVERAGE(Z1:Z9)", err(Kind::Div0)},
                   {"MIN(B1:B3)", num(0)},
                   {"MAX(B1:B3)", num(0)},
                   {"PRODUCT(B1:B3)", num(0)},
                   {"MIN(A1:A5,-2)", num(-2)},
                   {"MAX(A1:A5,\"7\")", num(7)},
                   {"MAX(\"nan\",1)", num(1)},
                   {"MIN(1,\"-nan\")", num(1)},
                   {"PRODUCT(A1:A5)", num(120)},
                   {"PRODUCT(2,\"3\",TRUE)", num(6)},
                   {"COUNT(\"1e3\",\"x\",TRUE)", num(2)},
                   {"COUNT(A1:B5)", num(5)},
                   {"COUNT(B4)", num(0)},
                   {"COUNT(\"inf\")", num(1)},
                   {"COUNTA(B4)", num(1)},
                   {"COUNTA(\"\")", num(1)},
                   {"COUNTA(A1:B5)", num(9)},  // B3 holds an empty text
                   {"COUNTA(1,,2)", num(2)},
                   {"SUM(A1:A5,LET(x,2,x))", num(17)},
                   {"SUM(OFFSET(A1,0,0,3,1))", num(6)},
                   {"SUM(LAMBDA(x,x)(B1))", num(0)},  // a reference passed through stays a cell
                   {"SUM(LAMBDA(x,x)(\"5\"))", num(5)},
                   {"COUNTBLANK(B1:B6)", num(3)},  // B3 holds an empty text
                   {"COUNTBLANK(A1:C3)", num(1)},
                   {"COUNTBLANK(D1:D1000)", num(1000)},
                   {"COUNTBLANK(1)", err(Kind::Value)},
                   {"COUNTBLANK(OFFSET(B1,1,0,3,1))", num(1)},  // B2:B4: only the empty text
                   {"COUNTBLANK(A:A)", err(resource_limit(CalculationLimitKind::ArrayCells))},
               });
    // With room for a whole column, every one of its cells is counted.
    book.context.options.limits.max_array_cells = 2000000;
    EXPECT_EQ(book.scalar("COUNTBLANK(A:A)"), num(1048576 - 5));
    // The counter includes the blank cells, so it reaches the full column height. It has to be
    // read before the next scalar call resets it.
    EXPECT_EQ(book.counters.fetched_cells, 1048576u);
}

TEST(Grouped, PercentOf) {
    Book book(sample_workbook());
    // The first sum is divided by the second: (1 + 2) / 15 = 0.2, and for the union (1 + 2 + 5) /
    // 15. A total over blank cells is 0 and gives #DIV/0!. An error in the second sum counts as
    // well, but only when the first sum has none.
    expect_all(book, {
                         {"PERCENTOF(A1:A2,A1:A5)", num(0.2)},
                         {"PERCENTOF((A1:A2,A5),A1:A5)", num(8.0 / 15)},  // summed as SUM sums
                         {"PERCENTOF(Sheet2:Sheet3!A1,A1:A5)",
                          err(Kind::Unsupported)},  // its row's policy
                         {"PERCENTOF(A1,Z1:Z3)", err(Kind::Div0)},
                         {"PERCENTOF(B4,1/0)", err(Kind::NA)},  // the first sum's error wins
                         {"PERCENTOF(1,B4)", err(Kind::NA)},
                         {"GROUPBY(A1:A5,A1:A5,SUM)", num(1)},  // the first key of its array
                     });
}

TEST(Aggregates, Subtotal) {
    Book book(sample_workbook());
    // The function code is converted and truncated, so "9" works and 1.9 means 1, the average. For
    // 1 to 5 the mean is 3 and the squared deviations add up to 10: the sample variance is 10 / 4
    // = 2.5 and the population variance 10 / 5 = 2, with the standard deviations as their roots. A
    // sample variance of one value would divide by 0. A code outside the supported ones gives
    // Unsupported, but a call without a range already fails the arity rule with #VALUE!.
    expect_all(book,
               {
                   {"SUBTOTAL(9,A1:A5)", num(15)},
                   {"SUBTOTAL(109,A1:A5)", num(15)},
                   {"SUBTOTAL(1009,A1:A5)", num(15)},
                   {"SUBTOTAL(\"9\",A1:A5)", num(15)},
                   {"SUBTOTAL(1.9,A1:A5)", num(3)},
                   {"SUBTOTAL(2,A1:B5)", num(5)},
                   {"SUBTOTAL(3,A1:B5)", num(9)},
                   {"SUBTOTAL(4,A1:A5)", num(5)},
                   {"SUBTOTAL(105,A1:A5)", num(1)},
                   // PRODUCT, STDEV.S, STDEV.P, VAR.S and VAR.P of 1 to 5.
                   {"SUBTOTAL(6,A1:A5)", num(120)},
                   {"SUBTOTAL(107,A1:A5)", num(std::sqrt(2.5))},
                   {"SUBTOTAL(8,A1:A5)", num(std::sqrt(2.0))},
                   {"SUBTOTAL(110,A1:A5)", num(2.5)},
                   {"SUBTOTAL(11,A1:A5)", num(2)},
                   {"SUBTOTAL(10,A1)", err(Kind::Div0)},
                   {"SUBTOTAL(11,B1:B4)", err(Kind::NA)},  // the error a cell holds
                   {"SUBTOTAL(12,A1:A5)", err(Kind::Unsupported)},
                   {"SUBTOTAL(0,A1:A5)", err(Kind::Unsupported)},
                   {"SUBTOTAL(-9,A1:A5)", err(Kind::Unsupported)},
                   {"SUBTOTAL(1E20,A1:A5)", err(Kind::Unsupported)},  // saturates to 2147483647
                   {"SUBTOTAL(#DIV/0!,A1:A5)", err(Kind::Div0)},
                   {"SUBTOTAL(9)", err(Kind::Value)},
               });
}

TEST(Aggregates, NearZeroSummation) {
    Book book(sample_workbook());
    EXPECT_EQ(book.scalar("SUM(0.1,0.2,-0.3)"), num(0));
    EXPECT_EQ(book.scalar("SUM(C1:C3)"), num(0));
    // Switches the semantics for the rest of this Book's life; the two formulas above must
    // therefore run first.
    book.context.options.semantics = ArithmeticSemantics::Ieee754;
    EXPECT_EQ(book.scalar("SUM(0.1,0.2,-0.3)"), num(5.551115123125783e-17));
    EXPECT_EQ(book.scalar("SUM(C1:C3)"), num(5.551115123125783e-17));

    // A value without an exact decimal ends the snapping for the rest of the sum.
    NearZeroSum sum = NearZeroSum::for_semantics(ArithmeticSemantics::ExcelNearZero);
    // The missing decimal turns tracking off. The following -0.5 brings the running double back to
    // 0, yet tracking stays off, so the last three values end at the plain double result,
    // 5.55e-17, and not at 0.
    sum.add(0.5, std::nullopt);
    sum.add(-0.5, decimal_from_f64(-0.5));
    sum.add(0.1, decimal_from_f64(0.1));
    sum.add(0.2, decimal_from_f64(0.2));
    sum.add(-0.3, decimal_from_f64(-0.3));
    EXPECT_FALSE(sum.tracking);
    EXPECT_EQ(sum.sum, 0.1 + 0.2 - 0.3);
}

TEST(Aggregates, TextToNumberReading) {
    const double inf = std::numeric_limits<double>::infinity();
    // Overflow such as 1e999 is a successful reading that yields infinity; it is left to the
    // caller to turn it into an error. Infinity and NaN are accepted in any of the letter cases
    // tried here.
    EXPECT_EQ(parse_aggregate_number("1e3"), 1000.0);
    EXPECT_EQ(parse_aggregate_number("-2.5E-1"), -0.25);
    EXPECT_EQ(parse_aggregate_number("+7"), 7.0);
    EXPECT_EQ(parse_aggregate_number("INFINITY"), inf);
    EXPECT_EQ(parse_aggregate_number("-inf"), -inf);
    EXPECT_EQ(parse_aggregate_number("1e999"), inf);
    // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
    EXPECT_TRUE(std::isnan(*parse_aggregate_number("NaN")));
    // The entire text has to be a number: blanks at either end, group separators, a second sign,
    // hexadecimal and an exponent without digits or mantissa are all refused with nullopt.
    for (const char* bad : {"", " 1", "1 ", "1,000", "+-1", "0x10", "nan(1)", "1e", "e5", "abc"})
        EXPECT_EQ(parse_aggregate_number(bad), std::nullopt) << bad;
}

TEST(Aggregates, LimitsPassThroughCounts) {
    Book book(sample_workbook());
    book.context.options.limits.max_array_cells = 4;
    const EvalValue over = err(resource_limit(CalculationLimitKind::ArrayCells));
    // With a limit of 4, the five cells of A1:A5 are too many, and so are the 3 + 2 elements of
    // the two arrays, because the count runs on across arguments. B4 with A1:A3 makes exactly 4
    // and passes, so there the #N/A in B4 decides.
    expect_all(book, {
                         {"COUNT(A1:A5)", over},
                         {"COUNTA(A1:A5)", over},
                         {"SUM(A1:A3)", num(6)},
                         {"SUM(1,2,3,4,5)", over},  // every value of the call is counted
                         {"SUM({1,2,3},{4,5})", over},
                         // The arguments are collected before they are folded: a failure of
                         // the collection wins over an error value met earlier.
                         {"SUM(B4,A1:A5)", over},
                         {"COUNT(B4,A1:A5)", over},
                         {"SUM(B4,A1:A3)", err(Kind::NA)},
                     });
}

// An argument that is a plain reference is read straight as its one area; the same area
// written as the intersection of the reference with itself goes through the area list.
// Both must give the same value and read the same cells.
TEST(Aggregates, PlainReferencesReadAsTheirAreaList) {
    Book book(sample_workbook());
    // Covers numbers, an error, texts, exact decimals, a single cell, sheet-qualified ranges, a
    // whole column and blanks.
    const std::vector<std::string> references = {
        "A1:A5", "B1:B4",        "B1:B3",        "C1:C3", "A1:C5", "A1",
        "B4",    "Sheet2!A1:B1", "Sheet1!C1:C3", "A:A",   "D1:D9",
    };
    for (const char* function : {"SUM", "COUNT", "COUNTA", "MAX", "AVERAGE", "PRODUCT"}) {
        for (const std::string& reference : references) {
            const std::string direct = std::string(function) + "(" + reference + ")";
            // A space between two references intersects them, so this names the same cells; the
            // added parentheses keep it a single argument.
            const std::string listed =
                std::string(function) + "((" + reference + " " + reference + "))";
            const EvalValue want = book.scalar(listed);
            // Saved before the next call, which resets the counters.
            const std::uint64_t cells = book.counters.fetched_cells;
            const EvalValue got = book.scalar(direct);
            EXPECT_EQ(got, want) << direct;
            EXPECT_EQ(book.counters.fetched_cells, cells) << direct;
        }
    }
    expect_all(book, {
                         {"SUM(C1:C3)", num(0)},  // exact decimals reach the fold
                         {"SUM(B1:B4)", err(Kind::NA)},
                         {"SUM(Sheet9!A1)", err(Kind::Ref)},
                         {"COUNTA(Sheet1!B1:B4)", num(4)},
                     });
}

TEST(Aggregates, WholeColumnsInUnionsAndSheetSpans) {
    Book book(sample_workbook());
    // Areas of a union are read one after another without removing overlaps, so A1 counts twice:
    // 15 + 1 = 16. In a span each sheet contributes its own column, 15 + 10 + 100 = 125. COUNTA
    // finds five numbers in column A and four filled cells in column B.
    expect_all(book, {
                         {"SUM((A:A,A1))", num(16)},
                         {"COUNT((A:A,C:C))", num(8)},
                         {"SUM(Sheet1:Sheet3!A:A)", num(125)},
                         {"COUNT(Sheet2:Sheet3!A:B)", num(4)},
                         {"COUNTA((A:A,B:B))", num(9)},
                         {"SUM(Sheet2!D:D)", num(0)},
                     });
}

TEST(Dispatch, LetAndLambdaKeepTheirWholeResult) {
    Book book(sample_workbook());
    EvaluationFrame frame;
    frame.counters = &book.counters;
    // The arguments are copied out of a temporary parse result, so the lambda must return them by
    // value; a reference would dangle. The result is not checked, so the formula has to parse, as
    // LET(x,1,y,2) does even though its call is refused later.
    auto args_of = [](const std::string& formula) {
        return parse_formula(formula, CalculationLimits{}, builtin_catalog_services())
            ->expr.get_if<expr::Call>()
            ->args;
    };
    auto let = args_of("LET(x,0.1,x)");
    // Calls the dispatcher directly because Book::scalar would return the value without the exact
    // decimal checked below.
    auto result = builtin_dispatcher().dispatch_builtin(book.context, frame, "LET", let);
    EXPECT_EQ(result.value, num(0.1));
    EXPECT_EQ(result.exact, decimal_from_f64(0.1));  // kept for the near-zero sums
    EXPECT_EQ(builtin_dispatcher()
                  .dispatch_builtin(book.context, frame, "LET", args_of("LET(x,1,y,2)"))
                  .value,
              err(Kind::Value));  // an even count fails the arity rule
}

}  // namespace
