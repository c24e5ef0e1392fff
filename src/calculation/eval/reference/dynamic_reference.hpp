#pragma once

// INDEX, INDIRECT and OFFSET where a reference is required: the one sheet area such a
// call denotes.

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/eval_result.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::eval::reference {

enum class ReferenceFunction : std::uint8_t { Index, Indirect, Offset };

// INDEX, INDIRECT or OFFSET named as written (catalog prefixes allowed); none otherwise.
std::optional<ReferenceFunction> reference_function_of(std::string_view name);

// INDEX(reference, row_num, [column_num], [area_num]) as a reference.
std::expected<runtime::SheetArea, CalculationErrorKind> index_reference(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args);

// INDEX where a value is wanted: the reference it chooses, or, when its first argument
// gives no reference (an array constant, an operator, a call giving an array, a value),
// the chosen element, row (column 0), column (row 0) or the whole of those values.
using IndexOutcome = std::variant<runtime::SheetArea, expression::ArrayValue>;
std::expected<IndexOutcome, CalculationErrorKind> index_call(const EvaluationContext& context,
                                                             const EvaluationFrame& frame,
                                                             std::span<const Expr> args);

// INDIRECT(ref_text, [a1]) when `is_offset` is false; OFFSET(reference, rows, cols,
// [height], [width]) when it is true.
std::expected<runtime::SheetArea, CalculationErrorKind> dynamic_reference(
    const EvaluationContext& context, const EvaluationFrame& frame, bool is_offset,
    std::span<const Expr> args);

// x truncated toward zero into the signed 64-bit range, saturating at its bounds; none
// for NaN. Never an undefined conversion.
std::optional<std::int64_t> saturating_truncate(double x) noexcept;

}  // namespace gridmint::calculation::eval::reference
