#pragma once

// The results of scalar and array evaluation. Numbers may carry their exact decimal
// beside the float; only Number values ever have one.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "calculation/decimal.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::eval::expression {

struct EvalResult {
    std::optional<Decimal> exact;
    EvalValue value;

    static EvalResult of(EvalValue value) { return {std::nullopt, std::move(value)}; }
    static EvalResult number(double value, std::optional<Decimal> exact = std::nullopt) {
        return {exact, EvalValue::number(value)};
    }
    static EvalResult error(CalculationErrorKind kind) { return of(EvalValue::error(kind)); }

    friend bool operator==(const EvalResult&, const EvalResult&) = default;
};

// rows x columns values in row-major order (row r, column c at r * columns + c) with one
// optional exact decimal per value. Every array that evaluation produces has at least
// one row and one column.
struct ArrayValue {
    std::vector<EvalValue> values;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::vector<std::optional<Decimal>> exacts;

    static ArrayValue single(EvalResult result) {
        ArrayValue array;
        array.rows = 1;
        array.columns = 1;
        array.values.push_back(std::move(result.value));
        array.exacts.push_back(result.exact);
        return array;
    }

    std::size_t size() const noexcept { return values.size(); }
    EvalResult element(std::size_t index) const { return {exacts[index], values[index]}; }

    friend bool operator==(const ArrayValue&, const ArrayValue&) = default;
};

}  // namespace gridmint::calculation::eval::expression

namespace gridmint::calculation::eval::expression {

// Shared by every step of one array evaluation. When `bounded`, whole-column areas are
// read down to `row_bound` only, and `cells` keeps the running total of the cells of the
// arrays built under the hint, which max_array_cells bounds as a whole.
struct ArrayFetchHint {
    bool bounded = false;
    std::uint32_t row_bound = 0;
    std::uint64_t cells = 0;

    static ArrayFetchHint unbounded() { return {}; }
    static ArrayFetchHint with_row_bound(std::uint32_t row_bound) { return {true, row_bound, 0}; }
};

// Charges an array of rows x columns cells before it is built: added to the hint's
// running total when bounded; the count (or the total) above max_array_cells, or an
// overflow, gives ResourceLimit(ArrayCells).
std::optional<CalculationErrorKind> charge_array_size(ArrayFetchHint& hint, std::uint64_t rows,
                                                      std::uint64_t columns,
                                                      const CalculationLimits& limits);

}  // namespace gridmint::calculation::eval::expression
