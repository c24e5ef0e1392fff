/*
 * Builds an in-memory workbook from cells written as A1 addresses and evaluates formulas against
 * it, so tests can compare results. Addresses are parsed once to count the sheets and again to
 * place the values; the finished model is then tied to an evaluation context with the built-in
 * dispatcher. Each evaluation clears the shared counters, parses under the context's current
 * limits and runs in a fresh frame, so changes made through the context affect the next formula.
 */
#include "function_book.hpp"

#include <gtest/gtest.h>

#include <map>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::testing {

namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;

namespace {

struct Address {
    std::uint32_t sheet = 1;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
};

// Expects capital letters, then digits, with an optional sheet prefix whose number is the single
// digit just before '!'. "Sheet2!AB12" gives sheet 2, column 1 * 26 + 2 = 28 and row 12.
Address parse_address(std::string_view text) {
    Address address;
    if (auto bang = text.find('!'); bang != std::string_view::npos) {
        address.sheet = static_cast<std::uint32_t>(text[bang - 1] - '0');
        text.remove_prefix(bang + 1);
    }
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; ++i)
        address.column = address.column * 26 + static_cast<std::uint32_t>(text[i] - 'A' + 1);
    for (; i < text.size(); ++i)
        address.row = address.row * 10 + static_cast<std::uint32_t>(text[i] - '0');
    return address;
}

wb::CellContent content_of(const CellInput& value) {
    if (const auto* x = std::get_if<double>(&value)) return wt::number(*x);
    if (const auto* s = std::get_if<std::string>(&value)) return wt::text(*s);
    if (const auto* b = std::get_if<bool>(&value)) return wt::logical(*b);
    return wt::error(std::get<wb::ErrorValue>(value));
}

}  // namespace

wb::WorkbookModel book_with(const std::vector<CellEntry>& cells) {
    std::uint32_t sheets = 1;
    for (const auto& cell : cells) sheets = std::max(sheets, parse_address(cell.address).sheet);
    std::vector<wb::Sheet> built;
    // Builds every sheet up to the highest number named, so `a.sheet - 1` is a valid index below
    // even when an entry names Sheet3 and none names Sheet2.
    for (std::uint32_t s = 1; s <= sheets; ++s)
        built.push_back(wt::new_sheet(s, "Sheet" + std::to_string(s)));
    for (const auto& cell : cells) {
        Address a = parse_address(cell.address);
        built[a.sheet - 1].set_cell(a.row, a.column, content_of(cell.value), {});
    }
    return wt::build(std::move(built));
}

FunctionBook::FunctionBook(const std::vector<CellEntry>& cells) : model_(book_with(cells)) {
    // The context keeps a pointer to this object's own `model_`, so the model must outlive any use
    // of the context.
    context_.workbook = &model_;
    context_.dispatcher = &functions::builtin_dispatcher();
}

EvalValue FunctionBook::scalar(std::string_view formula, std::uint32_t row, std::uint32_t column) {
    counters_ = {};
    auto parsed =
        parse_formula(formula, context_.options.limits, functions::builtin_catalog_services());
    EXPECT_TRUE(parsed.has_value()) << formula;
    // EXPECT_TRUE lets the test run on, so a formula that fails to parse still needs a value to
    // return; the failure is already recorded, even if the caller expects Calc.
    if (!parsed) return EvalValue::error(CalculationErrorKind::Calc);
    eval::EvaluationFrame frame;
    frame.counters = &counters_;
    frame.row = row;
    frame.column = column;
    return eval::expression::evaluate_formula_scalar(context_, frame, parsed->expr).value;
}

std::expected<eval::expression::ArrayValue, CalculationErrorKind> FunctionBook::array(
    std::string_view formula) {
    counters_ = {};
    auto parsed =
        parse_formula(formula, context_.options.limits, functions::builtin_catalog_services());
    EXPECT_TRUE(parsed.has_value()) << formula;
    if (!parsed) return std::unexpected(CalculationErrorKind::Calc);
    eval::EvaluationFrame frame;
    frame.counters = &counters_;
    // The same position `scalar` uses by default, so position-dependent formulas see the same cell
    // on both roads.
    frame.row = 100;
    frame.column = 100;
    return eval::expression::evaluate_formula(context_, frame, parsed->expr);
}

EvalValue num(double x) {
    return EvalValue::number(x);
}
EvalValue txt(std::string text) {
    return EvalValue::text(std::move(text));
}
EvalValue logic(bool value) {
    return EvalValue::logical(value);
}
EvalValue err(CalculationErrorKind kind) {
    return EvalValue::error(kind);
}
EvalValue resource(CalculationLimitKind kind) {
    return EvalValue::error(resource_limit(kind));
}

std::string describe(const EvalValue& value) {
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return "Blank";
        case EvalValueKind::Number: {
            // std::to_string writes six decimals: 0.5 reads "Number(0.500000)", and numbers
            // differing only beyond them read alike.
            std::string s = std::to_string(value.as_number());
            return "Number(" + s + ")";
        }
        case EvalValueKind::Text:
            return "Text(\"" + value.as_text() + "\")";
        case EvalValueKind::Logical:
            return value.as_logical() ? "TRUE" : "FALSE";
        case EvalValueKind::Error:
            return "Error(" + error_kind_debug_name(value.as_error()) + ")";
    }
    return "?";
}

// Cases share the book, so its counters afterwards belong to the last formula; a mismatch does not
// stop the cases after it.
void expect_scalars(FunctionBook& book, const std::vector<FormulaCase>& cases) {
    for (const auto& c : cases) {
        EvalValue got = book.scalar(c.formula);
        EXPECT_EQ(got, c.expected)
            << c.formula << " gave " << describe(got) << ", expected " << describe(c.expected);
    }
}

}  // namespace gridmint::calculation::testing
