#include "calculation/eval/expression/evaluator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "calculation/functions/catalog_services.hpp"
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
    EvalResult dispatch_builtin(const EvaluationContext& context, const EvaluationFrame& frame, std::string_view name,
                                std::span<const Expr> args) const override {
        if (name == "SUM") {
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
                std::optional<EvalValue> error;
                auto folded = for_each_argument_value(context, frame, arg, [&](const EvalValue& v, const auto&) {
                    if (v.is_error()) error = v;
                    if (v.is_number()) total += v.as_number();
                    return !error;
                });
                if (!folded) return EvalResult::error(folded.error());
                if (error) return EvalResult::of(*error);
            }
            return EvalResult::number(total);
        }
        if (name == "N" && args.size() == 1) {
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
            EvalResult test = evaluate_scalar(context, frame, args[0]);
            auto condition = runtime::coerce_to_logical(test.value);
            if (!condition) return EvalResult::error(condition.error());
            if (*condition) return finish_result(context, frame, evaluate_call(context, frame, args[1]));
            if (args.size() == 3) return finish_result(context, frame, evaluate_call(context, frame, args[2]));
            return EvalResult::of(EvalValue::logical(false));
        }
        return EvalResult::error(Kind::Unsupported);
    }
    std::optional<std::expected<ArrayValue, CalculationErrorKind>> dispatch_builtin_array_aware(
        const EvaluationContext&, const EvaluationFrame&, std::string_view, std::span<const Expr>) const override {
        return std::nullopt;
    }
};

struct Book {
    wb::WorkbookModel model;
    StubDispatcher dispatcher;
    EvaluationContext context;
    EvaluationCounters counters;

    explicit Book(wb::WorkbookModel built) : model(std::move(built)) {
        context.workbook = &model;
        context.dispatcher = &dispatcher;
        for (const auto& name : model.defined_names()) {
            auto parsed = parse_formula(name.formula, context.options.limits, functions::builtin_catalog_services());
            context.defined_names.push_back(parsed ? std::make_shared<const ParsedFormula>(std::move(*parsed)) : nullptr);
        }
    }

    EvaluationFrame frame(std::uint32_t row = 1, std::uint32_t column = 1) {
        EvaluationFrame f;
        f.counters = &counters;
        f.row = row;
        f.column = column;
        return f;
    }

    EvalValue scalar(const std::string& formula, std::uint32_t row = 1, std::uint32_t column = 1) {
        counters = {};
        auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        if (!parsed) return EvalValue::error(Kind::Unsupported);
        return evaluate_formula_scalar(context, frame(row, column), parsed->expr).value;
    }

    std::expected<ArrayValue, Kind> array(const std::string& formula) {
        counters = {};
        auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        return evaluate_formula(context, frame(), parsed->expr);
    }
};

wb::WorkbookModel sample_workbook(std::vector<wb::DefinedName> names = {}) {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= 10; ++row) sheet.set_cell(row, 1, wt::number(row), {});  // A1:A10
    sheet.set_cell(1, 2, wt::number(0.1), {});                                                  // B1
    sheet.set_cell(2, 2, wt::text(" 2 "), {});                                                  // B2
    sheet.set_cell(3, 2, wt::formula("1+1"), {});                                               // B3 (no result)
    sheet.set_cell(1, 3, wt::number(0.2), {});                                                  // C1
    sheet.set_cell(1, 4, wt::number(0.3), {});                                                  // D1
    wb::Sheet second = wt::new_sheet(2, "Data");
    second.set_cell(1, 1, wt::number(100), {});
    return wt::build({std::move(sheet), std::move(second)}, std::move(names));
}

}  // namespace

namespace gridmint::calculation {
void PrintTo(const EvalValue& value, std::ostream* out) {
    if (value.is_error()) *out << error_kind_debug_name(value.as_error());
    else if (value.is_text()) *out << '"' << value.as_text() << '"';
    else if (value.is_number()) *out << value.as_number();
    else if (value.is_logical()) *out << (value.as_logical() ? "TRUE" : "FALSE");
    else *out << "Blank";
}
}  // namespace gridmint::calculation

namespace {

EvalValue num(double x) { return EvalValue::number(x); }
EvalValue err(Kind k) { return EvalValue::error(k); }

TEST(Evaluator, ScalarFormulas) {
    Book book(sample_workbook());
    struct Case {
        std::string formula;
        EvalValue expected;
    };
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
    EXPECT_EQ(book.scalar("0.1+0.2-0.3"), num(0));
    book.context.options.semantics = ArithmeticSemantics::Ieee754;
    EXPECT_NE(book.scalar("0.1+0.2-0.3"), num(0));
    EXPECT_NE(book.scalar("B1+C1-D1"), num(0));  // cells carry no decimals under ieee_754
}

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
    auto grid = book.array("{1,2,3}+{10;20}");
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->rows, 2u);
    EXPECT_EQ(grid->values, (std::vector<EvalValue>{num(11), num(12), num(13), num(21), num(22), num(23)}));
    auto ragged = book.array("{1,2}+{1,2,3}");
    ASSERT_TRUE(ragged.has_value());
    EXPECT_EQ(ragged->values, (std::vector<EvalValue>{num(2), num(4), err(Kind::NA)}));
    EXPECT_EQ(book.array("{1,2;3}"), std::unexpected(Kind::Value));
    auto doubled = book.array("A1:A3*2");
    ASSERT_TRUE(doubled.has_value());
    EXPECT_EQ(doubled->values, (std::vector<EvalValue>{num(2), num(4), num(6)}));
    // A whole column read down to the last used row only.
    auto column = book.array("A:A+0");
    ASSERT_TRUE(column.has_value());
    EXPECT_EQ(column->rows, 10u);
}

TEST(Evaluator, CellBudget) {
    Book book(sample_workbook());
    book.context.options.limits.max_array_cells = 10;
    EXPECT_EQ(book.scalar("SUM(A1:A10)"), num(55));
    EXPECT_EQ(book.scalar("SUM(A1:A10)+A1"), err(resource_limit(CalculationLimitKind::ArrayCells)));
    EXPECT_EQ(book.scalar("SUMFOLD(A1:A10)"), num(55));
    EXPECT_EQ(book.scalar("SUMFOLD(A1:A10,A1)"), err(resource_limit(CalculationLimitKind::ArrayCells)));
}

TEST(Evaluator, DefinedNames) {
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
    EXPECT_EQ(book.scalar("Block", 3, 5), num(3));
    EXPECT_EQ(book.scalar("Local"), num(7));  // the sheet's own scope first
    EXPECT_EQ(book.scalar("Inc(41)"), num(42));
    EXPECT_EQ(book.scalar("Broken"), err(Kind::Name));
    EXPECT_EQ(book.scalar("SelfRef"), err(resource_limit(CalculationLimitKind::FormulaNestingDepth)));
}

TEST(Evaluator, LongNameChainEndsInAnErrorValue) {
    std::vector<wb::DefinedName> names;
    constexpr int kChain = 10000;
    for (int i = 0; i < kChain; ++i)
        names.push_back(wt::defined_name("N" + std::to_string(i) + "x", 0,
                                         i + 1 < kChain ? "N" + std::to_string(i + 1) + "x" : "1"));
    Book book(sample_workbook(std::move(names)));
    auto nesting = err(resource_limit(CalculationLimitKind::FormulaNestingDepth));
    EXPECT_EQ(book.scalar("N0x"), nesting);
    EXPECT_EQ(book.scalar("SUM(N0x)"), nesting);
    EXPECT_EQ(book.scalar("N9800x+1"), num(2));  // a short tail of the chain is fine
}

TEST(Evaluator, LetBindingLimit) {
    Book book(sample_workbook());
    auto let_of = [](int pairs) {
        std::string formula = "LET(";
        for (int i = 0; i < pairs; ++i) formula += "val_" + std::to_string(i) + "," + std::to_string(i) + ",";
        return formula + "1)";
    };
    EXPECT_EQ(book.scalar(let_of(126)), num(1));
    EXPECT_EQ(book.scalar(let_of(127)), err(resource_limit(CalculationLimitKind::LetBindings)));
}

TEST(Evaluator, RecursiveLambdaIsBounded) {
    wb::WorkbookModel model = sample_workbook({wt::defined_name("Down", 0, "LAMBDA(n,IF(n<=0,0,Down(n-1)+1))")});
    Book book(std::move(model));
    EXPECT_EQ(book.scalar("Down(10)"), num(10));
    auto start = std::chrono::steady_clock::now();
    EvalValue deep = book.scalar("Down(100000)");
    EXPECT_TRUE(deep.is_error() && is_resource_limit(deep.as_error()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace

namespace {

TEST(Evaluator, IndexOffsetIndirectAsReferences) {
    Book book(sample_workbook());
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
    for (int i = 0; i < 100; ++i)
        formula = std::string(i % 2 ? "SUM(OFFSET(A1," : "SUM(INDIRECT(\"A1\"),OFFSET(A1,") + formula + ",0))";
    auto start = std::chrono::steady_clock::now();
    EvalValue value = book.scalar(formula);
    EXPECT_TRUE(value.is_number());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
