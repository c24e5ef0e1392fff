#pragma once

// SUBTOTAL and AGGREGATE: the aggregates of a table's totals and of filtered lists. Both
// leave out the cells of the references they read that are subtotals themselves (whose
// formulas call SUBTOTAL or AGGREGATE), SUBTOTAL's codes 101 to 111 leave out hidden rows,
// and AGGREGATE's options choose among hidden rows, error values and nested subtotals.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::functions {

// Whether a formula's text calls SUBTOTAL or AGGREGATE, under any compatibility prefix and
// in any letter case; names inside texts and other words do not count.
bool formula_calls_subtotal(std::string_view text);

// The cells of one sheet whose formulas call SUBTOTAL or AGGREGATE, asked about in
// row-major order (the cursor then stays near the cells asked about). Borrows the sheet
// (the context's sheet at `sheet_index`); a null sheet holds none. What a formula's text
// calls is worked out once a run and kept in the context.
class SubtotalCells {
public:
    SubtotalCells(const EvaluationContext& context, std::uint64_t sheet_index,
                  const workbook::Sheet* sheet);
    bool holds(std::uint32_t row, std::uint32_t column);

private:
    const EvaluationContext& context_;
    std::uint64_t sheet_index_;
    const workbook::Sheet* sheet_;
    std::optional<workbook::Sheet::CellCursor> cursor_;
};

// SUBTOTAL(code, ref, ...): the code truncated, its remainder modulo 100 choosing AVERAGE
// (1), COUNT, COUNTA, MAX, MIN, PRODUCT, STDEV.S, STDEV.P, SUM, VAR.S or VAR.P (11); the
// codes 101 to 111 leave out hidden rows. Another remainder is "#UNSUPPORTED!".
EvalValue subtotal(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args);

// AGGREGATE(function, options, ref, ...) for the functions 1 to 13 (SUBTOTAL's eleven, then
// MEDIAN and MODE.SNGL), AGGREGATE(function, options, array, k) for 14 to 19 (LARGE, SMALL,
// PERCENTILE.INC, QUARTILE.INC, PERCENTILE.EXC, QUARTILE.EXC). Options 0 to 3 leave out
// nested subtotals, the odd ones hidden rows, 2, 3, 6 and 7 error values (fatal ones
// excepted). A function or option outside its range, or 14 to 19 without exactly an array
// and a k, is "#VALUE!".
EvalValue aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args);

// The row of AGGREGATE; SUBTOTAL's row is the aggregate family's.
std::span<const FunctionDescriptor> subtotal_rows();

}  // namespace gridmint::calculation::functions
