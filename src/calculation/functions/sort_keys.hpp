#pragma once

// The one total order of sort keys and the stable, bottom-up merge sort of a position list
// that polls the cancellation check. Keys never move: the sorts permute positions (row,
// column or group numbers) and read the keys through them.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions {

// Blank < every Number (IEEE total order, -0 before +0) < every Text (per-character full
// lower-case mapping) < FALSE < TRUE < every Error (by literal; all resource limits equal).
std::strong_ordering compare_sort_keys(const EvalValue& a, const EvalValue& b) noexcept;

// The order of group keys: when exactly one of the two is Blank it is the greater, two
// Blanks are equal, otherwise compare_sort_keys decides, reversed when `descending`; so
// Blank keys come last in either direction.
std::strong_ordering compare_group_keys(const EvalValue& a, const EvalValue& b,
                                        bool descending = false) noexcept;

// The order of two SORT or SORTBY keys: a Blank comes after every value in either
// direction, two errors are equal (a stable sort keeps their order), otherwise
// `value_order()` decides, reversed when `descending`.
template <class ValueOrder>
std::strong_ordering sorted_key_order(const EvalValue& a, const EvalValue& b, bool descending,
                                      ValueOrder value_order) {
    if (a.is_blank() || b.is_blank()) return a.is_blank() <=> b.is_blank();
    if (a.is_error() && b.is_error()) return std::strong_ordering::equal;
    const std::strong_ordering order = value_order();
    return descending ? 0 <=> order : order;
}

// One key array of a row sort; the caller owns the values.
struct SortKeyColumn {
    std::span<const EvalValue> values;  // row by row
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    bool descending = false;
};

// Sorts `positions` stably by the key columns in order, each in the order of
// sorted_key_order. The key of position i is the
// first value of row i, or with `by_columns` value number i. A stop request gives the
// function-iteration limit error; a resource-limit or "#UNSUPPORTED!" key ends the sort
// with its kind. After a failure the positions are partly permuted.
std::expected<void, CalculationErrorKind> merge_sort_rows_by_keys(
    std::span<std::uint32_t> positions, std::span<const SortKeyColumn> keys, bool by_columns,
    const CancellationCheck& check);

// The merge sort itself: `compare(x, y)` gives the ordering of positions x and y or a
// failure kind. One scratch buffer of n positions; the check is polled before each
// element is placed.
template <class Compare>
std::expected<void, CalculationErrorKind> merge_sort_positions(std::span<std::uint32_t> positions,
                                                               const CancellationCheck& check,
                                                               Compare&& compare) {
    const std::size_t n = positions.size();
    if (n < 2) return {};
    std::vector<std::uint32_t> scratch(positions.begin(), positions.end());
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t left = lo;
            std::size_t right = mid;
            for (std::size_t out = lo; out < hi; ++out) {
                if (check())
                    return std::unexpected(
                        resource_limit(CalculationLimitKind::FunctionIterations));
                bool take_right = left >= mid;
                if (!take_right && right < hi) {
                    std::expected<std::strong_ordering, CalculationErrorKind> order =
                        compare(positions[left], positions[right]);
                    if (!order) return std::unexpected(order.error());
                    take_right = *order > 0;
                }
                scratch[out] = take_right ? positions[right++] : positions[left++];
            }
            std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(lo),
                      scratch.begin() + static_cast<std::ptrdiff_t>(hi),
                      positions.begin() + static_cast<std::ptrdiff_t>(lo));
        }
    }
    return {};
}

// Sorts positions by their own value, ascending.
std::expected<void, CalculationErrorKind> merge_sort_indices(std::span<std::uint32_t> positions,
                                                             const CancellationCheck& check);

}  // namespace gridmint::calculation::functions
