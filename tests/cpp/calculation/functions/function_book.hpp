#pragma once

// A small in-memory workbook for the function-family tests: cells given by A1 address,
// formulas parsed with the built-in catalog and evaluated through the real dispatcher.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/eval_result.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "workbook/cell.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::testing {

// What a test cell holds: a number, a text, a logical or a stored error.
using CellInput = std::variant<double, std::string, bool, workbook::ErrorValue>;

struct CellEntry {
    std::string address;  // "B3", on the first sheet unless written "Sheet2!B3"
    CellInput value;
};

// Sheet1 (and Sheet2, Sheet3 when named by an entry) holding the entries.
workbook::WorkbookModel book_with(const std::vector<CellEntry>& cells);

class FunctionBook {
public:
    explicit FunctionBook(const std::vector<CellEntry>& cells);

    // The formula's scalar result, evaluated as if entered in `row`, `column` of Sheet1.
    EvalValue scalar(std::string_view formula, std::uint32_t row = 100, std::uint32_t column = 100);
    // The formula's array result (the dynamic-array road).
    std::expected<eval::expression::ArrayValue, CalculationErrorKind> array(
        std::string_view formula);

    eval::EvaluationContext& context() { return context_; }
    const EvaluationCounters& counters() const { return counters_; }

private:
    workbook::WorkbookModel model_;
    eval::EvaluationContext context_;
    EvaluationCounters counters_;
};

EvalValue num(double x);
EvalValue txt(std::string text);
EvalValue logic(bool value);
EvalValue err(CalculationErrorKind kind);
EvalValue resource(CalculationLimitKind kind);

// "Number(3)", "Text(\"x\")", "Error(NA)", ...: for failure messages.
std::string describe(const EvalValue& value);

struct FormulaCase {
    std::string formula;
    EvalValue expected;
};

// Every case evaluated as a scalar; each mismatch reported with its formula.
void expect_scalars(FunctionBook& book, const std::vector<FormulaCase>& cases);

}  // namespace gridmint::calculation::testing
