#include "calculation/eval/expression/evaluator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/name_classification.hpp"
#include "calculation/eval/reference/row_counts.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/parser.hpp"
#include "calculation/runtime/coercion.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::expression;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// A few built-ins standing in for the function families: enough to drive arguments
// through the hubs the families use.
class StubDispatcher : public BuiltinDispatcher {
public:
    // Picks the function by its exact name and, except for the two sums, by argument count.
    // Arguments arrive unevaluated, so each branch decides which ones are evaluated and through
    // which hub. A name or count that matches no branch falls through to Unsupported, which
    // therefore also appears when a formula uses a function absent here.
    EvalResult dispatch_builtin(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::string_view name, std::span<const Expr> args) const override {
        // Reads a whole argument into an array before adding it. The first error met, in argument
        // order and then in value order, becomes the result; text, logicals and blanks add
        // nothing, so SUM over A1:B2 of the sample sheet is 1 + 0.1 + 2 = 3.1 and the text in B2
        // is skipped.
        if (name == "SUM") {
            ++sum_calls;
            double total = 0;
            for (const auto& arg : args) {
                auto values = evaluate_value(context, frame, arg);
                if (!values) return EvalResult::error(values.error());
                for (const auto& v : values->values) {
                    if (v.is_error()) return EvalResult::of(v);
                    if (v.is_number()) total += v.as_number();
                }
            }
            return EvalResult::number(total);
        }
        if (name == "SUMFOLD") {  // SUM through the folding hub
            double total = 0;
            for (const auto& arg : args) {
                // Two kinds of failure are kept apart. An error value found among the cells is
                // captured here by the visitor, while a failure to read the argument at all comes
                // back through folded. Both must be tested after the fold, or a partial total
                // would be returned as if it were complete.
                std::optional<EvalValue> error;
                auto folded = for_each_argument_value(context, frame, arg,
                                                      [&](const EvalValue& v, const auto&) {
                                                          if (v.is_error()) error = v;
                                                          if (v.is_number()) total += v.as_number();
                                                          // False once an error has been captured, so that the
                                                          // first error is the one reported.
                                                          return !error;
                                                      });
                if (!folded) return EvalResult::error(folded.error());
                if (error) return EvalResult::of(*error);
            }
            return EvalResult::number(total);
        }
        if (name == "N" && args.size() == 1) {
            // Numbers and errors pass through unchanged. Of the rest, TRUE becomes 1, and FALSE,
            // text and blank become 0. As the argument is read as a scalar, a range is first
            // reduced by implicit intersection and may give a Value error.
            EvalResult v = evaluate_scalar(context, frame, args[0]);
            if (v.value.is_number() || v.value.is_error()) return v;
            return EvalResult::number(v.value.is_logical() && v.value.as_logical() ? 1 : 0);
        }
        if (name == "ABS" && args.size() == 1) {
            auto x = evaluate_number(context, frame, args[0]);
            if (!x) return EvalResult::error(x.error());
            return EvalResult::number(std::fabs(x->value));
        }
        if (name == "IF" && (args.size() == 2 || args.size() == 3)) {
            // Only the chosen branch is evaluated. That is why IF(A1>0,"yes",1/0) yields the text
            // and not Div0, and why the recursive lambda test can end: at n = 0 the recursive call
            // sits in the branch that is not taken. An error in the test expression comes back
            // through the logical coercion.
            EvalResult test = evaluate_scalar(context, frame, args[0]);
            auto condition = runtime::coerce_to_logical(test.value);
            if (!condition) return EvalResult::error(condition.error());
            if (*condition)
                return finish_result(context, frame, evaluate_call(context, frame, args[1]));
            if (args.size() == 3)
                return finish_result(context, frame, evaluate_call(context, frame, args[2]));
            // A false test without a third argument gives the logical FALSE, not blank or zero.
            return EvalResult::of(EvalValue::logical(false));
        }
        return EvalResult::error(Kind::Unsupported);
    }
    // Returns nullopt for all names, so no function here offers an array-aware form.
    std::optional<std::expected<ArrayValue, CalculationErrorKind>> dispatch_builtin_array_aware(
        const EvaluationContext&, const EvaluationFrame&, std::string_view,
        std::span<const Expr>) const override {
        return std::nullopt;
    }
    // SUM passed as a value, over scalar numbers.
    EvalValue apply_builtin_callable(const EvaluationContext&, const EvaluationFrame&,
                                     const functions::FunctionDescriptor& row,
                                     std::span<const EvaluatedValue> values) const override {
        // The row's name is the only thing checked; another built-in passed as a value gives
        // Unsupported. The values must be scalar numbers: an array, a text and even an error value
        // end in a Value error, so an incoming error's own kind is not kept on this path.
        if (row.name != "SUM") return EvalValue::error(Kind::Unsupported);
        double total = 0;
        for (const EvaluatedValue& value : values) {
            const auto* scalar = std::get_if<EvalResult>(&value);
            if (scalar == nullptr || !scalar->value.is_number())
                return EvalValue::error(Kind::Value);
            total += scalar->value.as_number();
        }
        return EvalValue::number(total);
    }

    // Mutable because dispatch_builtin is const. The count runs on across formulas, as the Book
    // helpers reset only the evaluation counters; a test that reads it sets it to zero first.
    mutable std::uint64_t sum_calls = 0;  // SUM calls dispatched
};

// Owns the model and the dispatcher, and its context holds plain pointers to both. A copied or
// moved Book would carry a context that still points into the old object, so build it where it is
// used and leave it there.
struct Book {
    wb::WorkbookModel model;
    StubDispatcher dispatcher;
    EvaluationContext context;
    EvaluationCounters counters;

    explicit Book(wb::WorkbookModel built) : model(std::move(built)) {
        context.workbook = &model;
        context.dispatcher = &dispatcher;
        // Parses the definitions in model order and adds exactly one entry per name, so an index
        // into context.defined_names matches the same index in the model.
        for (const auto& name : model.defined_names()) {
            auto parsed = parse_formula(name.formula, context.options.limits,
                                        functions::builtin_catalog_services());
            // A definition that does not parse, such as "1+", still takes its slot as a null
            // pointer. Skipping it would shift the names after it onto the wrong definitions.
            context.defined_names.push_back(
                parsed ? std::make_shared<const ParsedFormula>(std::move(*parsed)) : nullptr);
        }
    }

    // Row and column are the 1-based cell the formula is taken to stand in, which decides implicit
    // intersection. The sheet keeps its default, the first one. The frame points at this Book's
    // counters, so work done through several frames adds up until the counters are cleared.
    EvaluationFrame frame(std::uint32_t row = 1, std::uint32_t column = 1) {
        EvaluationFrame f;
        f.counters = &counters;
        f.row = row;
        f.column = column;
        return f;
    }

    // Evaluates to a single value, so a range result is intersected with the given cell. Clearing
    // the counters first gives each formula its full budget and lets a test read the counts of
    // just that formula afterwards.
    EvalValue scalar(const std::string& formula, std::uint32_t row = 1, std::uint32_t column = 1) {
        counters = {};
        auto parsed =
            parse_formula(formula, context.options.limits, functions::builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        if (!parsed) return EvalValue::error(Kind::Unsupported);
        // Only the value is kept from the evaluation result; whatever else it carries is dropped
        // before the comparison.
        return evaluate_formula_scalar(context, frame(row, column), parsed->expr).value;
    }

    // Keeps the whole grid where scalar() reduces it to one value. The formula stands in A1, and
    // the counters are cleared as in scalar().
    std::expected<ArrayValue, Kind> array(const std::string& formula) {
        counters = {};
        auto parsed =
            parse_formula(formula, context.options.limits, functions::builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        return evaluate_formula(context, frame(), parsed->expr);
    }
};

// The last used row of Sheet1 is 10, which is what whole-column reads stop at. B2 is text that
// coerces to 2 in arithmetic but is skipped by the sums, and B3 makes a range that covers it fail
// with Unsupported. Data holds the single number 100 in A1, so a lookup on the wrong sheet shows
// up at once.
wb::WorkbookModel sample_workbook(std::vector<wb::DefinedName> names = {}) {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= 10; ++row)
        sheet.set_cell(row, 1, wt::number(row), {});  // A1:A10
    sheet.set_cell(1, 2, wt::number(0.1), {});        // B1
    sheet.set_cell(2, 2, wt::text(" 2 "), {});        // B2
    sheet.set_cell(3, 2, wt::formula("1+1"), {});     // B3 (no result)
    sheet.set_cell(1, 3, wt::number(0.2), {});        // C1
    sheet.set_cell(1, 4, wt::number(0.3), {});        // D1
    wb::Sheet second = wt::new_sheet(2, "Data");
    second.set_cell(1, 1, wt::number(100), {});
    return wt::build({std::move(sheet), std::move(second)}, std::move(names));
}

}  // namespace

namespace gridmint::calculation {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of EvalValue. In the unnamed namespace it would not be found, and failed comparisons would print
// without readable values.
void PrintTo(const EvalValue& value, std::ostream* out) {
    if (value.is_error())
        *out << error_kind_debug_name(value.as_error());
    else if (value.is_text())
        *out << '"' << value.as_text() << '"';
    else if (value.is_number())
        *out << value.as_number();
    else if (value.is_logical())
        *out << (value.as_logical() ? "TRUE" : "FALSE");
    else
        *out << "Blank";
}
}  // namespace gridmint::calculation

namespace {

EvalValue num(double x) {
    return EvalValue::number(x);
}
EvalValue err(Kind k) {
    return EvalValue::error(k);
}

// The formulas stand in A1 of Sheet1, so LET(rg,A1:A10,rg) intersects at row 1 and gives 1. Z99 is
// empty and counts as 0 in arithmetic. Where both operands are errors the left one wins, hence NA
// for #N/A+#DIV/0!.
TEST(Evaluator, ScalarFormulas) {
    Book book(sample_workbook());
    struct Case {
        std::string formula;
        EvalValue expected;
    };
    // A space between two ranges intersects them: A1:C5 with A3:A9 leaves A3:A5, so the sum is 3 +
    // 4 + 5 = 12. A1:B5 with B3:C9 leaves B3:B5; SUM reads its cells and meets B3 without a
    // result, while N wants one value, finds row 1 outside rows 3 to 5 and gives Value before B3
    // matters. The large SUMFOLD case adds up to 129 from a bounded range, a whole column, a
    // literal, a computed array, a dynamic reference and a plain number.
    const std::vector<Case> cases = {
        {"A1*2+B1", num(2.1)},
        {"1/0", err(Kind::Div0)},
        {"0^0", err(Kind::Num)},
        {"(-8)^(1/3)", err(Kind::Num)},
        {"1E308*10", err(Kind::Num)},
        {"\"1\"+1", num(2)},
        {"B2*3", num(6)},
        {"\"abc\"+1", err(Kind::Value)},
        {"TRUE+TRUE", num(2)},
        {"Z99+1", num(1)},
        {"#N/A+#DIV/0!", err(Kind::NA)},
        {"B1+C1-D1", num(0)},  // exact decimals of the cells cancel
        {"Data!A1+A2", num(102)},
        {"Nope!A1", err(Kind::Ref)},
        {"B3", err(Kind::Unsupported)},  // a formula cell without a result
        {"{1,2}", err(Kind::Unsupported)},
        {"SUM({1,2})", num(3)},
        {"SUM(A1:A10)", num(55)},
        {"SUMFOLD(A1:A10,A:A,{1,2},A1:A2*2,OFFSET(A1,0,0,2,1),7)", num(55 + 55 + 3 + 6 + 3 + 7)},
        {"SUMFOLD(A1:B5)", err(Kind::Unsupported)},  // B3 has no result
        {"SUMFOLD((A1,A2))", err(Kind::Value)},
        {"SUM(A:A)", num(55)},  // read down to the last used row
        {"SUM((A1,A2))", err(Kind::Value)},
        {"SUM(A1:B5 B3:C9)", err(Kind::Unsupported)},  // B3:B5, and B3 has no result yet
        {"SUM(A1:B5 A3:C9)", err(Kind::Unsupported)},
        {"SUM(A1:C5 A3:A9)", num(12)},
        {"N(A1:B5 B3:C9)", err(Kind::Value)},
        {"ABS(-A3)", num(3)},
        {"IF(A1>0,\"yes\",1/0)", EvalValue::text("yes")},
        {"LAMBDA(x,x+1)", err(Kind::Calc)},
        {"LAMBDA(x,x+1)(2)", num(3)},
        {"LAMBDA(x,x+1)(1,2)", err(Kind::Value)},
        {"LET(x,2,y,x*3,x+y)", num(8)},
        {"LET(x,1,x,2,x)", err(Kind::Value)},
        {"LET(A1,1,A1)", err(Kind::Value)},
        {"LET(x,1)", err(Kind::Value)},
        {"LET(f,LAMBDA(n,n*10),f(4))", num(40)},
        {"LET(rg,A1:A10,SUM(rg))", num(55)},
        {"LET(rg,A1:A10,rg)", num(1)},
        {"unknown_name+1", err(Kind::Name)},
        {"_xleta.SUM(1,2)", num(3)},
    };
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
}

TEST(Evaluator, NearZeroSemantics) {
    Book book(sample_workbook());
    // With the default semantics number literals cancel exactly too, not just cell values.
    EXPECT_EQ(book.scalar("0.1+0.2-0.3"), num(0));
    // B1 0.1, C1 0.2, D1 0.3. Only + and - carry exact decimals; a sum has one only when
    // both operands have one, and a sum nested under another operator or a function still
    // works with its own operands' decimals.
    const double ieee = (0.1 * 1 + 0.2) - 0.3;
    // Guards the cases below: in binary doubles the sum leaves a residue of about 5.55e-17. If it
    // were zero, the cases that expect the residue could not be told from those that expect an
    // exact 0.
    ASSERT_NE(ieee, 0.0);
    struct Case {
        std::string formula;
        EvalValue expected;
    };
    const std::vector<Case> cases = {
        {"B1+C1-D1", num(0)},           {"(B1+C1)-D1", num(0)},
        {"B1*1+C1-D1", num(ieee)},  // the product has no decimal
        {"B1+C1*1-D1", num(ieee)},      {"(B1+C1-D1)*1", num(0)},
        {"IF(B1+C1-D1=0,1,2)", num(1)}, {"IF(TRUE,B1+C1-D1)", num(0)},
        {"-(B1+C1-D1)", num(0)},
    };
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
    // The switch stays in this Book's options, so these checks must follow the ones for the
    // default semantics.
    book.context.options.semantics = ArithmeticSemantics::Ieee754;
    EXPECT_NE(book.scalar("0.1+0.2-0.3"), num(0));
    EXPECT_NE(book.scalar("B1+C1-D1"), num(0));  // cells carry no decimals under ieee_754
}

// A range used as a single value is cut with the formula's own row or column. From row 5, A1:A10
// gives A5; from row 11 there is no cell to pick, so Value. From column 3, A1:D1 gives C1, 0.2. A
// block of several rows and columns fails even from a cell inside it, and so does a union. A
// written @ takes the same path as the implicit form.
TEST(Evaluator, ImplicitIntersection) {
    Book book(sample_workbook());
    EXPECT_EQ(book.scalar("A1:A10", 5, 3), num(5));
    EXPECT_EQ(book.scalar("A1:A10", 11, 3), err(Kind::Value));
    EXPECT_EQ(book.scalar("A1:D1", 7, 3), num(0.2));
    EXPECT_EQ(book.scalar("A1:B2", 1, 1), err(Kind::Value));
    EXPECT_EQ(book.scalar("@A1:A10", 4, 5), num(4));
    EXPECT_EQ(book.scalar("(A1,A2)", 1, 1), err(Kind::Value));
}

TEST(Evaluator, ArrayFormulas) {
    Book book(sample_workbook());
    // A 1x3 row and a 2x1 column stretch to 2x3. Values are stored row by row: 1+10, 2+10, 3+10,
    // then 1+20, 2+20, 3+20.
    auto grid = book.array("{1,2,3}+{10;20}");
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->rows, 2u);
    EXPECT_EQ(grid->values,
              (std::vector<EvalValue>{num(11), num(12), num(13), num(21), num(22), num(23)}));
    // Widths 2 and 3 cannot be stretched to each other, so the result takes the larger width and
    // the position that only one side fills becomes NA: 1+1, 2+2, NA.
    auto ragged = book.array("{1,2}+{1,2,3}");
    ASSERT_TRUE(ragged.has_value());
    EXPECT_EQ(ragged->values, (std::vector<EvalValue>{num(2), num(4), err(Kind::NA)}));
    // An array literal with rows of different lengths is still parsed; the Value error comes from
    // evaluation, and for the array as a whole.
    EXPECT_EQ(book.array("{1,2;3}"), std::unexpected(Kind::Value));
    auto doubled = book.array("A1:A3*2");
    ASSERT_TRUE(doubled.has_value());
    EXPECT_EQ(doubled->values, (std::vector<EvalValue>{num(2), num(4), num(6)}));
    // A whole column read down to the last used row only.
    auto column = book.array("A:A+0");
    ASSERT_TRUE(column.has_value());
    EXPECT_EQ(column->rows, 10u);
}

// The budget covers a whole formula, not one range. Ten cells fit a limit of 10 exactly, and
// reading A1 as well makes 11 and fails. The second pair shows that the folding hub charges the
// same budget. Each check starts from zero because scalar() clears the counters.
TEST(Evaluator, CellBudget) {
    Book book(sample_workbook());
    book.context.options.limits.max_array_cells = 10;
    EXPECT_EQ(book.scalar("SUM(A1:A10)"), num(55));
    EXPECT_EQ(book.scalar("SUM(A1:A10)+A1"), err(resource_limit(CalculationLimitKind::ArrayCells)));
    EXPECT_EQ(book.scalar("SUMFOLD(A1:A10)"), num(55));
    EXPECT_EQ(book.scalar("SUMFOLD(A1:A10,A1)"),
              err(resource_limit(CalculationLimitKind::ArrayCells)));
}

TEST(Evaluator, DefinedNames) {
    // The second argument is the scope: 0 is the whole workbook and 1 is the first sheet. The same
    // name may exist in both, as Local does here.
    wb::WorkbookModel model = sample_workbook({
        wt::defined_name("Rate", 0, "A2*10"),
        wt::defined_name("Block", 0, "Sheet1!$A$1:$A$10"),
        wt::defined_name("Local", 1, "7"),
        wt::defined_name("Local", 0, "8"),
        wt::defined_name("Inc", 0, "LAMBDA(v,v+1)"),
        wt::defined_name("Broken", 0, "1+"),
        wt::defined_name("SelfRef", 0, "SelfRef+1"),
    });
    Book book(std::move(model));
    EXPECT_EQ(book.scalar("Rate+1"), num(21));
    EXPECT_EQ(book.scalar("SUM(Block)"), num(55));
    // A name that stands for a range is intersected like the range itself: from row 3 it gives A3.
    EXPECT_EQ(book.scalar("Block", 3, 5), num(3));
    EXPECT_EQ(book.scalar("Local"), num(7));  // the sheet's own scope first
    EXPECT_EQ(book.scalar("Inc(41)"), num(42));
    // The unparsed definition reads as an unknown name when used as a value. Called with arguments
    // it gives Unsupported instead, as the next test shows.
    EXPECT_EQ(book.scalar("Broken"), err(Kind::Name));
    // A self-reference used as a value is not recognised as a cycle; it is followed until the
    // nesting limit stops it. A called name that reaches itself is refused earlier, with a Value
    // error.
    EXPECT_EQ(book.scalar("SelfRef"),
              err(resource_limit(CalculationLimitKind::FormulaNestingDepth)));
}

// Before a name is called, its definition is classified without being evaluated: does it yield a
// callable, and with how many parameters. The formulas check what a call does with that answer,
// and the lookups below check the answer itself.
TEST(Evaluator, CalledDefinedNamesAreClassifiedFirst) {
    wb::WorkbookModel model = sample_workbook({
        wt::defined_name("Inc", 0, "LAMBDA(v,v+1)"),
        wt::defined_name("Alias", 0, "Inc"),
        wt::defined_name("Made", 0, "LET(f,LAMBDA(a,b,a*b),f)"),
        wt::defined_name("Rate", 0, "A2*10"),
        wt::defined_name("LoopA", 0, "LoopB"),
        wt::defined_name("LoopB", 0, "(LoopA)"),
        wt::defined_name("Broken", 0, "1+"),
        wt::defined_name("ABS", 0, "1+"),
    });
    Book book(std::move(model));
    struct Case {
        std::string formula;
        EvalValue expected;
    };
    // Alias leads to Inc, so Alias(1) is 1 + 1 = 2. Made returns a lambda bound inside a LET, so
    // Made(3,4) is 3 * 4 = 12.
    const std::vector<Case> cases = {
        {"Alias(1)", num(2)},
        {"Made(3,4)", num(12)},
        {"Rate(1)", err(Kind::Value)},          // a plain value cannot be called
        {"LoopA(1)", err(Kind::Value)},         // reaches itself: refused before it is evaluated
        {"Broken(1)", err(Kind::Unsupported)},  // an unparsed definition is no callee
        {"ABS(-2)", num(2)},  // ... and leaves the call to the built-in of its name
    };
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;

    const NameLookupOrigin origin{0, std::nullopt, 0};
    auto kind_of = [&](std::string_view name) {
        return lookup_defined_name(book.context, origin, name);
    };
    // The number is the parameter count. It is followed through another name for Alias and through
    // the LET body for Made, which gives 1 and 2.
    EXPECT_EQ(kind_of("Inc"), (NameClassification{NameClassKind::KnownArity, 1, {}}));
    EXPECT_EQ(kind_of("Alias"), (NameClassification{NameClassKind::KnownArity, 1, {}}));
    EXPECT_EQ(kind_of("Made"), (NameClassification{NameClassKind::KnownArity, 2, {}}));
    EXPECT_EQ(kind_of("Rate").kind, NameClassKind::NotCallable);
    // The parentheses around LoopA do not hide the cycle.
    EXPECT_EQ(kind_of("LoopB").kind, NameClassKind::Recursive);
    // A name that exists but did not parse has an unknown arity. This differs from NotFound, so
    // the two must not be merged.
    EXPECT_EQ(kind_of("Broken").kind, NameClassKind::UnknownArity);
    EXPECT_EQ(kind_of("Nowhere").kind, NameClassKind::NotFound);
    // The two instances differ in what a name unknown to the workbook is.
    const Expr unknown = Expr(expr::Name{"Nowhere"});
    EXPECT_EQ(classify_expression_result_for_eval(book.context, origin, unknown, {}).code,
              functions::ClassCode::PlainValue);
    EXPECT_EQ(classify_expression_result_for_pipeline(book.context, origin, unknown, {}).code,
              functions::ClassCode::Unresolved);
}

TEST(Evaluator, RowCountsNameHitsAndFormulaCells) {
    Book book(
        sample_workbook({wt::defined_name("Local", 1, "7"), wt::defined_name("Local", 0, "8"),
                         wt::defined_name("Global", 0, "9"), wt::defined_name("Broken", 0, "1+")}));
    using runtime::SheetArea;
    constexpr std::uint32_t last = runtime::max_area_row;
    // An area is a 0-based sheet index, then first row, first column, last row and last column,
    // 1-based, and a flag. The flag is set here for the areas that run to the last possible row,
    // and clear for the bounded block A2:C4.
    const SheetArea column_a{0, {1, 1, last, 1}, true}, tail_of_a{0, {5, 1, last, 1}, true},
        below_data{0, {11, 1, last, 1}, true}, empty_column{0, {1, 5, last, 5}, true},
        columns_a_d{0, {1, 1, last, 4}, true}, plain{0, {2, 1, 4, 3}, false},
        other_sheet{1, {1, 1, last, 1}, true};
    struct Case {
        SheetArea area;
        std::uint64_t rows;
    };
    // Open areas are cut at the last used row of their own columns: from row 5 that leaves rows 5
    // to 10, so 6; from row 11 nothing is left; the empty column E gives 0 although the sheet has
    // data elsewhere. A to D take the longest column, 10. The bounded block counts rows 2 to 4, so
    // 3.
    for (const auto& c : std::vector<Case>{{column_a, 10},
                                           {tail_of_a, 6},
                                           {below_data, 0},
                                           {empty_column, 0},
                                           {columns_a_d, 10},
                                           {plain, 3},
                                           {other_sheet, 1}})
        EXPECT_EQ(reference::effective_row_count(book.context, c.area), c.rows)
            << c.area.range.start_row << "," << c.area.range.start_column;
    const std::vector<SheetArea> areas = {plain, tail_of_a};
    // The largest count among the areas is taken, not the sum: 3 and 6 give 6. No areas give 0.
    EXPECT_EQ(reference::criteria_row_count(book.context, areas), 6u);
    EXPECT_EQ(reference::criteria_row_count(book.context, {}), 0u);
    EXPECT_EQ(reference::aggregate_row_count(book.context, column_a, areas), 10u);
    // Without an aggregate area the count of the criteria areas stands in for it.
    EXPECT_EQ(reference::aggregate_row_count(book.context, std::nullopt, areas), 6u);

    EvaluationFrame frame = book.frame();
    // The name is stored as "Local"; the lookup ignores case.
    auto local = lookup_sheet_scoped_name(book.context, frame, "local");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->scope, 1u);  // the sheet's own name first
    EXPECT_EQ(local->definition->expr.get_if<expr::NumberLiteral>()->value, 7);
    // On the second sheet the definition scoped to the first sheet is out of sight, so the
    // workbook-wide one is found.
    frame.sheet = 1;
    EXPECT_EQ(lookup_sheet_scoped_name(book.context, frame, "Local")->scope, 0u);
    EXPECT_TRUE(lookup_sheet_scoped_name(book.context, frame, "Global").has_value());
    // A name whose definition did not parse is reported as absent here, just like one that does
    // not exist.
    EXPECT_FALSE(lookup_sheet_scoped_name(book.context, frame, "Broken").has_value());
    EXPECT_FALSE(lookup_sheet_scoped_name(book.context, frame, "Nothing").has_value());

    // True for a cell that holds a formula, not for one that merely holds a value. The number in
    // A1, an empty cell, a sheet index beyond the workbook and row 0 all give false, so callers
    // need no range check of their own for these.
    EXPECT_TRUE(cell_has_value(book.context, {0, 3, 2}));   // B3 holds a formula
    EXPECT_FALSE(cell_has_value(book.context, {0, 1, 1}));  // A1 a number
    EXPECT_FALSE(cell_has_value(book.context, {0, 99, 9}));
    EXPECT_FALSE(cell_has_value(book.context, {5, 3, 2}));
    EXPECT_FALSE(cell_has_value(book.context, {0, 0, 2}));
}

TEST(Evaluator, LongNameChainEndsInAnErrorValue) {
    // Ten thousand names, each defined as the next, with the last one being 1. The trailing x
    // keeps them names, since N1 by itself is a cell address. A walk with unbounded native
    // recursion could exhaust the stack on such a chain, so the test asks for an error value
    // instead.
    std::vector<wb::DefinedName> names;
    constexpr int kChain = 10000;
    for (int i = 0; i < kChain; ++i)
        names.push_back(wt::defined_name("N" + std::to_string(i) + "x", 0,
                                         i + 1 < kChain ? "N" + std::to_string(i + 1) + "x" : "1"));
    Book book(sample_workbook(std::move(names)));
    auto nesting = err(resource_limit(CalculationLimitKind::FormulaNestingDepth));
    EXPECT_EQ(book.scalar("N0x"), nesting);
    EXPECT_EQ(book.scalar("SUM(N0x)"), nesting);
    // From N9800x the chain has 200 names left, ending in N9999x = 1, so the result is 1 + 1 = 2
    // and the nesting limit must lie above that depth.
    EXPECT_EQ(book.scalar("N9800x+1"), num(2));  // a short tail of the chain is fine
    EXPECT_EQ(book.scalar("N0x(1)"), nesting);   // the classification of a called name too
}

TEST(Evaluator, NamesThatDoubleAtEachStepStopAtTheIterationBudget) {
    // LinkK = Link(K+1) + Link(K+1): a value of 2^levels reached through 2^(levels+1) - 1
    // definition entries.
    auto doubling = [](int levels) {
        std::vector<wb::DefinedName> names;
        for (int i = 0; i < levels; ++i) {
            std::string next = "Link" + std::to_string(i + 1);
            names.push_back(wt::defined_name("Link" + std::to_string(i), 0, next + "+" + next));
        }
        // The last link ends the doubling with the constant 1, so the value counts how often it
        // was reached.
        names.push_back(wt::defined_name("Link" + std::to_string(levels), 0, "1"));
        return names;
    };
    // With 15 levels the value is 2^15 = 32768, reached through 65535 entries, which the iteration
    // budget still allows.
    Book shallow(sample_workbook(doubling(15)));
    EXPECT_EQ(shallow.scalar("Link0"), num(32768));
    // With 40 levels the nesting is shallow, so the depth limit does not help, yet it would take
    // 2^41 - 1 entries. Only a budget on the total work can stop it.
    Book deep(sample_workbook(doubling(40)));
    EXPECT_EQ(deep.scalar("Link0"), err(resource_limit(CalculationLimitKind::FunctionIterations)));
}

TEST(Evaluator, LetBindingLimit) {
    Book book(sample_workbook());
    // Builds LET(val_0,0,val_1,1,...,1). The body is the constant 1, so the outcome depends on the
    // number of bindings alone.
    auto let_of = [](int pairs) {
        std::string formula = "LET(";
        for (int i = 0; i < pairs; ++i)
            formula += "val_" + std::to_string(i) + "," + std::to_string(i) + ",";
        return formula + "1)";
    };
    // The boundary lies between 126 and 127 bindings. With the body, 127 pairs make 255 arguments,
    // and the refusal must name the binding limit.
    EXPECT_EQ(book.scalar(let_of(126)), num(1));
    EXPECT_EQ(book.scalar(let_of(127)), err(resource_limit(CalculationLimitKind::LetBindings)));
}

TEST(Evaluator, RecursiveLambdaIsBounded) {
    wb::WorkbookModel model =
        sample_workbook({wt::defined_name("Down", 0, "LAMBDA(n,IF(n<=0,0,Down(n-1)+1))")});
    Book book(std::move(model));
    EXPECT_EQ(book.scalar("Down(10)"), num(10));
    // Read right after the call it belongs to, since the next scalar() clears the counters.
    EXPECT_EQ(book.counters.callable_invocations, 11u);  // n = 10 down to 0
    EvalValue deep = book.scalar("Down(100000)");
    // Any resource limit is accepted here, so the check does not fix which of the limits is met
    // first; the count below ties it to the lambda depth.
    EXPECT_TRUE(deep.is_error() && is_resource_limit(deep.as_error()));
    // One invocation per level, and none once the depth limit is met.
    EXPECT_EQ(book.counters.callable_invocations, book.context.options.limits.max_lambda_depth);
}

}  // namespace

namespace {

TEST(Evaluator, IndexOffsetIndirectAsReferences) {
    Book book(sample_workbook());
    // For OFFSET, B2 moved by -1,-1 with size 2x2 is A1:B2, whose sum is 3.1. Leaving the sheet or
    // a height of 0 gives Ref. Both functions return references, so they can be operands of the
    // range operator: INDEX(A1:A10,2):OFFSET(A1,3,0) is A2:A4 with sum 9. INDIRECT gives Ref for
    // text that is no reference, but Unsupported for a FALSE or empty second argument and for
    // another workbook.
    struct Case {
        std::string formula;
        EvalValue expected;
    };
    // Column A holds 1..10; B1 0.1, C1 0.2, D1 0.3; Data!A1 100.
    const std::vector<Case> cases = {
        {"INDEX(A1:C3,2,1)", num(2)},
        {"SUM(INDEX(A1:C3,0,1))", num(6)},
        {"SUM(INDEX(A1:C3,2,0))", num(2)},
        {"INDEX(A1:C3,2)", num(2)},
        {"INDEX(A1:D1,3)", num(0.2)},  // one-row area: the number is the column
        {"INDEX(A1:C3,4,1)", err(Kind::Ref)},
        {"INDEX(A1:C3,-1,1)", err(Kind::Value)},
        {"INDEX(A1:C3,1.9,2.2)", num(0.1)},
        {"INDEX((A1:B2,A5:B6),1,1,2)", num(5)},
        {"INDEX((A1:B2,A5:B6),1,1,3)", err(Kind::Ref)},
        {"INDEX((A1:B2,A5:B6),1,1,0)", err(Kind::Value)},
        {"INDEX((A1:B2,A5:B6),1/0,1,3)", err(Kind::Ref)},  // area_num is checked first
        {"INDEX(A:A,5,1)", num(5)},
        {"INDEX(A1:A3,1E300,1)", err(Kind::Ref)},  // saturates, never an undefined conversion
        {"OFFSET(A1,1,0)", num(2)},
        {"SUM(OFFSET(B2,-1,-1,2,2))", num(3.1)},
        {"OFFSET(A1,-1,0)", err(Kind::Ref)},
        {"OFFSET(A1,0,0,0,1)", err(Kind::Ref)},
        {"OFFSET(A1,1048576,0)", err(Kind::Ref)},
        {"OFFSET(A1,1E300,0)", err(Kind::Ref)},
        {"OFFSET((A1,B1),0,0)", err(Kind::Value)},
        {"OFFSET(Sheet1:Data!A1,0,0)", err(Kind::Ref)},
        {"INDIRECT(\"A3\")", num(3)},
        {"SUM(INDIRECT(\"Data!A1:B3\"))", num(100)},
        {"INDIRECT(\"A3\",FALSE)", err(Kind::Unsupported)},
        {"INDIRECT(\"A3\",)", err(Kind::Unsupported)},
        {"INDIRECT(\"1+2\")", err(Kind::Ref)},
        {"INDIRECT(\"((\")", err(Kind::Ref)},
        {"INDIRECT(\"Sheet1:Data!A1\")", err(Kind::Ref)},
        {"INDIRECT(\"[Other.xlsx]Sheet1!A1\")", err(Kind::Unsupported)},
        {"SUM(A1:INDEX(A1:A10,3))", num(6)},
        {"SUM(INDEX(A1:A10,2):OFFSET(A1,3,0))", num(2 + 3 + 4)},
        {"SUM(A2:INDEX(Data!A1:A3,1))", err(Kind::Value)},  // operands on different sheets
        {"[Other.xlsx]Sheet1!A1", err(Kind::Unsupported)},
        {"SUM([Other.xlsx]Sheet1!A1:A3)", err(Kind::Unsupported)},
    };
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
}

TEST(Evaluator, NestedDynamicReferencesStayLinear) {
    Book book(sample_workbook());
    // Each level reads the next one through an array-reading function: a pre-pass that
    // evaluated dynamic references would double the work at every level.
    std::string formula = "0";
    // Wraps the formula from the inside out, alternating one and two arguments. The nested value
    // is the row offset, so it has to stay small: the levels yield 2, 3, 5, 6, 8, 9, 11, then 0
    // from the empty A12, and the pattern repeats. The offsets thus remain on the sheet and the
    // result remains a number at any depth.
    for (int i = 0; i < 100; ++i)
        formula = std::string(i % 2 ? "SUM(OFFSET(A1," : "SUM(INDIRECT(\"A1\"),OFFSET(A1,") +
                  formula + ",0))";
    // The counter belongs to the dispatcher and scalar() leaves it alone, so it is cleared here.
    book.dispatcher.sum_calls = 0;
    EvalValue value = book.scalar(formula);
    EXPECT_TRUE(value.is_number());
    EXPECT_EQ(book.dispatcher.sum_calls, 100u);  // each SUM once
}

}  // namespace

namespace {

namespace cs = gridmint::calculation::store;

// Sheet1: A1 5, B1 =1+1 (ordinary formula), C1 a dynamic array spilling into C1:C2, D1 a
// dynamic array without a recorded spill, E1 =1+1.
wb::WorkbookModel spill_workbook(std::vector<wb::DefinedName> names = {}) {
    // No formula cell has a result in the model. Tests supply results through the context or an
    // installed store, and without either a read of such a cell gives Unsupported.
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::number(5), {});
    sheet.set_cell(1, 2, wt::formula("1+1"), {});
    // The metadata records C1:C2 as the spilled range, but C2 itself is not set in the sheet. Its
    // value can come only from a spill, and without one it reads as blank.
    wb::formula_metadata::DynamicArray spilled;
    spilled.range = wb::CellRange::create(wt::at(1, 3), wt::at(2, 3)).value();
    sheet.set_cell(1, 3, wt::formula("SEQUENCE(2)", spilled), {});
    sheet.set_cell(1, 4, wt::formula("SEQUENCE(2)", wb::formula_metadata::DynamicArray{}), {});
    sheet.set_cell(1, 5, wt::formula("1+1"), {});
    wb::Sheet second = wt::new_sheet(2, "Data");
    return wt::build({std::move(sheet), std::move(second)}, std::move(names));
}

// The previous calculation: B1 7 (exact 7), E1 unavailable for max_text_bytes, and the
// spill C1:C2 holding 1 and 2.
cs::SharedCalculationStore installed_store(const wb::WorkbookModel& model) {
    // Store keys name the sheet by its id, which is 1 for Sheet1, while the evaluator's keys use
    // the 0-based sheet index. The cell written {1, 1, 2} here is kB1{0, 1, 2} below; mixing the
    // two would address the Data sheet.
    cs::CellKey b1{1, 1, 2}, c1{1, 1, 3}, e1{1, 1, 5};
    auto unavailable =
        cs::UnavailableResult::create(UnavailableReason::ResourceLimitExceeded, "max_text_bytes");
    // Results are held per formula cell, so C2 has no entry here. It appears only among the cells,
    // as a member of the spill anchored at C1.
    cs::CellMap<cs::CalculatedResult> results{
        {b1, wb::CellValue::number(7)}, {c1, wb::CellValue::number(1)}, {e1, unavailable}};
    cs::CellMap<cs::CalculatedCell> cells{
        {b1, cs::CalculatedCell::direct(wb::CellValue::number(7))},
        {e1, cs::CalculatedCell::direct(unavailable)}};
    // Two rows by one column from C1, with the values in row order, so C1 holds 1 and C2 holds 2.
    auto spill = cs::array_cells(c1, 2, 1, {wb::CellValue::number(1), wb::CellValue::number(2)},
                                 cs::CellOrigin::DynamicSpill);
    // Adds both spill cells to the map that already holds B1 and E1. emplace keeps an existing
    // entry on a clash, so the spill must not overlap cells entered above.
    for (auto& [key, cell] : spill.value()) cells.emplace(key, std::move(cell));
    // Only B1 gets an exact decimal. C2 has a value but no decimal, which a later test relies on.
    cs::CellMap<Decimal> decimals{{b1, *decimal_from_f64(7)}};
    return cs::assemble_calculation_store(std::move(results), std::move(cells), std::move(decimals),
                                          model, {}, CancellationCheck::never())
        .value();
}

// Evaluator keys: 0-based sheet index, then 1-based row and column.
const CellKey kA1{0, 1, 1}, kB1{0, 1, 2}, kC1{0, 1, 3}, kC2{0, 2, 3}, kD1{0, 1, 4}, kD2{0, 2, 4},
    kE1{0, 1, 5};

// The cases pin down which source wins when several know a cell. A result of the current run comes
// before an installed one; an installed one counts only while the cell, or the anchor of its
// spill, is not dirty; then comes the edge limit, and only after that the cell stored in the
// workbook. Changing this order would let stale or missing values through.
TEST(CellValues, LookupOrderOverResultsInstalledStoreAndSpills) {
    struct Case {
        const char* what;
        std::function<void(EvaluationContext&)> setup;
        CellKey key;
        EvalValue expected;
    };
    auto with_store = [](EvaluationContext& c) {
        c.installed_store = installed_store(*c.workbook);
    };
    // max_dependency_edges left out the formulas from B1 on (B1 and E1 of the sheet).
    auto stop_at_b1 = [](EvaluationContext& c) {
        // The map must hold the formula cells from the stop onwards, because the limit applies to
        // formulas only: E1 is reported as over the limit, while an empty cell that sorts after
        // the stop stays blank. Both entries share one shape with an omitted expression, and the
        // map is sealed after the last insertion.
        auto formulas = std::make_shared<FormulaMap>();
        const auto shape = std::make_shared<const FormulaShape>(Expr(expr::Omitted{}), 1, 1);
        for (const CellKey& cell : {kB1, kE1}) formulas->insert_or_assign(cell, shape);
        formulas->seal();
        c.formulas = std::move(formulas);
        c.edge_limit_exceeded = true;
        c.edge_limit_stop = kB1;
    };
    // The spill range {1, 4, 3, 4} covers D1:D3, so D2 has no content of its own and takes its
    // anchor's outcome: the Spill error if D1 has one, Unsupported if D1 has no result yet. A cell
    // marked cyclic gives Ref even though A1 holds the number 5.
    const std::vector<Case> cases = {
        {"value cell", [](EvaluationContext&) {}, kA1, num(5)},
        {"formula without a result", [](EvaluationContext&) {}, kB1, err(Kind::Unsupported)},
        {"installed result", with_store, kB1, num(7)},
        {"this run wins over installed",
         [&](EvaluationContext& c) {
             with_store(c);
             c.results.insert_or_assign(kB1, num(9));
         },
         kB1, num(9)},
        {"stale installed result ignored",
         [&](EvaluationContext& c) {
             with_store(c);
             c.dirty_cells = std::set<CellKey>{kB1};
         },
         kB1, err(Kind::Unsupported)},
        {"installed spill member", with_store, kC2, num(2)},
        {"spill member of a stale anchor ignored",
         [&](EvaluationContext& c) {
             with_store(c);
             c.dirty_cells = std::set<CellKey>{kC1};
         },
         kC2, EvalValue::blank()},
        {"installed limit keeps its kind", with_store, kE1,
         err(resource_limit(CalculationLimitKind::TextBytes))},
        {"installed before the edge limit",
         [&](EvaluationContext& c) {
             with_store(c);
             stop_at_b1(c);
         },
         kB1, num(7)},
        {"edge limit before the cell store", stop_at_b1, kE1,
         err(resource_limit(CalculationLimitKind::DependencyEdges))},
        {"an empty cell after the edge limit's stop", stop_at_b1, CellKey{1, 1, 1},
         EvalValue::blank()},
        {"cycle member", [](EvaluationContext& c) { c.cyclic_cells.insert(kA1); }, kA1,
         err(Kind::Ref)},
        {"spill range reads its anchor's error",
         [](EvaluationContext& c) {
             c.spill_ranges.push_back({kD1, 0, {1, 4, 3, 4}});
             c.results.insert_or_assign(kD1, err(Kind::Spill));
         },
         kD2, err(Kind::Spill)},
        {"spill range of an anchor without a result",
         [](EvaluationContext& c) {
             c.spill_ranges.push_back({kD1, 0, {1, 4, 3, 4}});
         },
         kD2, err(Kind::Unsupported)},
        {"missing sheet", [](EvaluationContext&) {}, CellKey{7, 1, 1}, err(Kind::Ref)},
    };
    for (const auto& c : cases) {
        // A fresh Book per case, since each setup changes the context and leftovers would decide
        // the next case.
        Book book(spill_workbook());
        c.setup(book.context);
        EXPECT_EQ(stored_value_to_eval_value(book.context, c.key), c.expected) << c.what;
    }
}

TEST(CellValues, ExactDecimalsAndDiscoveredInputs) {
    Book book(spill_workbook());
    book.context.installed_store = installed_store(book.model);
    EXPECT_EQ(exact_decimal_of_cell(book.context, kB1), decimal_from_f64(7));
    // A plain number in the sheet has a decimal without any store.
    EXPECT_EQ(exact_decimal_of_cell(book.context, kA1), decimal_from_f64(5));
    EXPECT_EQ(exact_decimal_of_cell(book.context, kC2), std::nullopt);  // no decimal installed
    // Under this setting even an installed decimal is withheld, so arithmetic cannot mix the two
    // modes.
    book.context.options.semantics = ArithmeticSemantics::Ieee754;
    EXPECT_EQ(exact_decimal_of_cell(book.context, kB1), std::nullopt);

    // A targeted run records the formula cells it found without a result, spill anchors
    // included, while the set is within max_dependency_edges.
    Book targeted(spill_workbook());
    // The context only points at this set, so it must outlive the evaluations below.
    std::set<CellKey> discovered;
    targeted.context.discovered_inputs = &discovered;
    targeted.context.spill_ranges.push_back({kD1, 0, {1, 4, 3, 4}});
    // D2 is empty but lies in D1:D3, so its anchor D1 is what gets recorded. B1 already gives an
    // error, yet the right operand is still visited; otherwise D1 would be missing from the set.
    EXPECT_EQ(targeted.scalar("B1+D2"), err(Kind::Unsupported));
    EXPECT_EQ(discovered, (std::set<CellKey>{kB1, kD1}));
    // The set already holds two cells, so with a limit of 1 nothing more is added. The value of
    // the formula does not change; only the recording stops.
    targeted.context.options.limits.max_dependency_edges = 1;
    EXPECT_EQ(targeted.scalar("E1"), err(Kind::Unsupported));
    EXPECT_FALSE(discovered.contains(kE1));
}

// The # operator and ANCHORARRAY need a single cell that anchors a dynamic array. A range or a
// cell without such an array gives Ref, while a union or a second argument gives Value. The second
// half repeats the lookup with an installed store in place of this run's placement.
TEST(Evaluator, SpillReferences) {
    struct Case {
        const char* formula;
        EvalValue expected;
    };
    const std::vector<Case> placed = {
        {"SUM(C1#)", num(3)},
        {"SUM(ANCHORARRAY(C1))", num(3)},
        {"SUM(D1#)", err(Kind::Spill)},  // a blocked dynamic array passes its error on
        {"SUM(A1#)", err(Kind::Ref)},    // a plain number
        {"SUM(B1#)", err(Kind::Ref)},    // an ordinary formula
        {"SUM((A1:A2)#)", err(Kind::Ref)},
        {"SUM((A1,B1)#)", err(Kind::Value)},
        {"SUM(ANCHORARRAY(A1,B1))", err(Kind::Value)},
    };
    Book book(spill_workbook());
    // C1 and C2 have results, and the placement below ties them together as one area of two rows.
    // D1 has only its error and no placement, so D1# has no area to read and gives that error
    // instead.
    book.context.results = {{kC1, num(1)}, {kC2, num(2)}, {kD1, err(Kind::Spill)}};
    book.context.placed_spills[kC1] = PlacedSpill{{0, {1, 3, 2, 3}, false}};
    for (const auto& c : placed) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
    auto spilled = book.array("C1#");
    ASSERT_TRUE(spilled.has_value());
    EXPECT_EQ(spilled->values, (std::vector<EvalValue>{num(1), num(2)}));
    // Without this run's placement the installed spill of the same anchor is used.
    Book installed(spill_workbook());
    installed.context.installed_store = installed_store(installed.model);
    EXPECT_EQ(installed.scalar("SUM(C1#)"), num(3));
    // Marking the anchor dirty withdraws the whole installed spill, not just the value of C1.
    installed.context.dirty_cells = std::set<CellKey>{kC1};
    // A stale spill is no spill area; the anchor, a dynamic array without a result yet,
    // passes its error on.
    EXPECT_EQ(installed.scalar("SUM(C1#)"), err(Kind::Unsupported));
}

TEST(Evaluator, HubsForFunctionFamilies) {
    Book book(spill_workbook({wt::defined_name("rng", 0, "Sheet1!$A$1:$A$3"),
                              wt::defined_name("twice", 0, "LAMBDA(x,x*2)"),
                              wt::defined_name("broken", 0, "1+")}));
    auto parse = [&](const char* formula) {
        return parse_formula(formula, book.context.options.limits,
                             functions::builtin_catalog_services())
            .value();
    };
    struct RefCase {
        const char* formula;
        std::expected<runtime::SheetArea, Kind> expected;
    };
    // A bounded area on the first sheet, given as first row, first column, last row and last
    // column.
    auto area = [](std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2) {
        return std::expected<runtime::SheetArea, Kind>(
            runtime::SheetArea{0, {r1, c1, r2, c2}, false});
    };
    // These formulas stand in row 4, column 3, so @A1:A10 is the reference A4. A reference is
    // returned without reading its cells, which is why the empty B2 is a good result for
    // OFFSET(A1,1,1). An expression that yields a value instead, such as SUM(A1) or 1+1, gives
    // Value, but an error on the way, as in LET(rg,1/0,rg), keeps its kind.
    const std::vector<RefCase> references = {
        {"A1:B2", area(1, 1, 2, 2)},
        {"(Data!B3)",
         std::expected<runtime::SheetArea, Kind>(runtime::SheetArea{1, {3, 2, 3, 2}, false})},
        {"Sheet1:Data!A1", std::unexpected(Kind::Unsupported)},
        {"INDEX(A1:A10,3)", area(3, 1, 3, 1)},
        {"OFFSET(A1,1,1)", area(2, 2, 2, 2)},
        {"LET(rg,A2:A3,rg)", area(2, 1, 3, 1)},
        {"LET(rg,1/0,rg)", std::unexpected(Kind::Div0)},
        {"rng", area(1, 1, 3, 1)},
        {"@A1:A10", area(4, 1, 4, 1)},
        {"@A1:B2", std::unexpected(Kind::Value)},
        {"(A1,B1)", std::unexpected(Kind::Value)},
        {"SUM(A1)", std::unexpected(Kind::Value)},
        {"1+1", std::unexpected(Kind::Value)},
        {"nope", std::unexpected(Kind::Name)},
    };
    for (const auto& c : references) {
        auto parsed = parse(c.formula);
        EXPECT_EQ(evaluate_reference(book.context, book.frame(4, 3), parsed.expr), c.expected)
            << c.formula;
    }

    // Takes the first element of an array result: A1 is 5, so 5 * 2 + 0.5 = 10.5. Implicit
    // intersection plays no part in it.
    auto top_left = parse("A1:A3*2+0.5");
    EXPECT_EQ(evaluate_top_left(book.context, book.frame(), top_left.expr).value, num(10.5));
    auto argument = evaluate_argument(book.context, book.frame(), parse("{1,2;3,4}*2").expr);
    ASSERT_TRUE(argument.has_value());
    EXPECT_EQ(argument->rows, 2u);
    EXPECT_EQ(argument->values, (std::vector<EvalValue>{num(2), num(4), num(6), num(8)}));
    // A whole-column area is read down to the node's row bound.
    auto column = parse("A:A");
    auto read =
        evaluate_reference_argument(book.context, book.frame(), column.expr,
                                    runtime::SheetArea{0, {1, 1, runtime::max_area_row, 1}, true});
    ASSERT_TRUE(read.has_value());
    // Column A of this workbook is filled in row 1 only, so the open area shrinks to one row and
    // the budget is not charged for the whole column.
    EXPECT_EQ(read->rows, 1u);
    EXPECT_EQ(read->values, std::vector<EvalValue>{num(5)});

    auto frame = book.frame();
    // The name is stored as "twice"; lookup ignores case here too. The result is the callable
    // itself, not the outcome of a call.
    auto lambda = resolve_name_value(book.context, frame, "TWICE");
    ASSERT_TRUE(lambda.has_value());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const CallableValue>>(*lambda));
    EXPECT_EQ(std::get<std::shared_ptr<const CallableValue>>(*lambda)->parameters.size(), 1u);
    auto reference = resolve_defined_name(book.context, frame, "rng");
    ASSERT_TRUE(reference.has_value());
    // A name for a range resolves to a reference list rather than to the cell values, so the
    // caller can still decide how to read it.
    EXPECT_TRUE(std::holds_alternative<runtime::ReferenceList>(*reference));
    EXPECT_FALSE(resolve_name_value(book.context, frame, "nope").has_value());
    EXPECT_FALSE(resolve_name_value(book.context, frame, "broken").has_value());
    EXPECT_EQ(book.scalar("twice(4)"), num(8));
}

TEST(Evaluator, LetStopsWhenCancelled) {
    Book book(spill_workbook());
    auto token = CancellationToken::create();
    // Cancelled before evaluation starts, so the formula must stop inside LET instead of giving 1
    // + 2 = 3.
    token->cancel();
    auto parsed = parse_formula("LET(x,1,y,2,x+y)", book.context.options.limits,
                                functions::builtin_catalog_services())
                      .value();
    auto frame = book.frame();
    // The check is built from the token, which therefore has to stay alive until the evaluation
    // has finished. The frame is made by hand because scalar() builds its own, without a token.
    frame.cancellation = CancellationCheck::token_flag(*token);
    // Cancellation comes back as an error value, the same one as for a spent iteration budget, so
    // a caller cannot tell the two apart by the value alone.
    EXPECT_EQ(evaluate_formula_scalar(book.context, frame, parsed.expr).value,
              err(resource_limit(CalculationLimitKind::FunctionIterations)));
}

}  // namespace
