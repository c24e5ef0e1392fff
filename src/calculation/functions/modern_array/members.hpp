#pragma once

// The shaping, filtering and sorting members of the dynamic-array family. Each takes the
// call's argument expressions and returns the whole array or an error kind; the family's
// rows (array.cpp) give each member its mode.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/array.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::modern_array {

using Context = EvaluationContext;
using Frame = EvaluationFrame;
using Result = std::expected<ArrayResult, CalculationErrorKind>;

enum class TakeDrop : std::uint8_t { Take, Drop };
enum class Pick : std::uint8_t { Rows, Columns };
enum class Stack : std::uint8_t { Vertical, Horizontal };
enum class Vector : std::uint8_t { Column, Row };
enum class Wrap : std::uint8_t { Columns, Rows };

Result take_or_drop(const Context& context, const Frame& frame, std::span<const Expr> args,
                    TakeDrop mode);
Result choose_rows_or_columns(const Context& context, const Frame& frame,
                              std::span<const Expr> args, Pick mode);
Result stack_arrays(const Context& context, const Frame& frame, std::span<const Expr> args,
                    Stack mode);
Result filter_array(const Context& context, const Frame& frame, std::span<const Expr> args);
Result sort_array(const Context& context, const Frame& frame, std::span<const Expr> args);
Result sortby(const Context& context, const Frame& frame, std::span<const Expr> args);
Result unique_rows(const Context& context, const Frame& frame, std::span<const Expr> args);
Result expand_array(const Context& context, const Frame& frame, std::span<const Expr> args);
Result to_vector(const Context& context, const Frame& frame, std::span<const Expr> args,
                 Vector mode);
Result wrap_vector(const Context& context, const Frame& frame, std::span<const Expr> args,
                   Wrap mode);
Result trim_range(const Context& context, const Frame& frame, std::span<const Expr> args);

// The argument as one scalar converted to a number: blank 0, logicals 1 or 0, texts
// trimmed and parsed (finite only, else "#VALUE!"), an error its own kind.
inline std::expected<double, CalculationErrorKind> scalar_number(const Context& context,
                                                                 const Frame& frame,
                                                                 const Expr& node) {
    return runtime::coerce_to_number(evaluate_scalar(context, frame, node).value,
                                     context.text_reading());
}

// The argument as one scalar converted to a logical; absent or omitted gives FALSE.
inline std::expected<bool, CalculationErrorKind> optional_logical(const Context& context,
                                                                  const Frame& frame,
                                                                  std::span<const Expr> args,
                                                                  std::size_t index) {
    if (argument_absent(args, index)) return false;
    return runtime::coerce_to_logical(evaluate_scalar(context, frame, args[index]).value);
}

inline std::uint64_t cell_count(const ArrayResult& array) {
    return std::uint64_t{array.rows} * array.columns;
}

inline const EvalValue& at(const ArrayResult& array, std::uint32_t row, std::uint32_t column) {
    return array.values[std::size_t{row} * array.columns + column];
}

}  // namespace gridmint::calculation::functions::modern_array
