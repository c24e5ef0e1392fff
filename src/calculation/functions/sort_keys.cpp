/*
 * Sort keys are ordered here for both the sorts and grouping. compare_sort_keys settles the kind
 * first and then the value, and compare_group_keys adds the rule for Blanks and the direction.
 * merge_sort_rows_by_keys walks the key columns until one decides and hands that comparison to the
 * merge template in the header, which moves only positions. Failures travel back through
 * std::expected and stop the merge at once.
 */
#include "calculation/functions/sort_keys.hpp"

#include <bit>
#include <limits>

#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

// The IEEE 754 total order: a set sign bit inverts the other 63 bits, then signed compare.
std::int64_t total_order_key(double x) noexcept {
    auto bits = std::bit_cast<std::int64_t>(x);
    // The XOR flips the low 63 bits and keeps the sign bit. -0.0, with only the sign bit set,
    // becomes -1 and so sorts just below +0.0, whose key is 0.
    if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
    return bits;
}

}  // namespace

std::strong_ordering compare_sort_keys(const EvalValue& a, const EvalValue& b) noexcept {
    // Kinds order by their enumerator values, so reordering EvalValueKind would change every mixed
    // sort. Past this line both values share a kind, and one switch can read them with the same
    // accessor.
    if (a.kind() != b.kind()) return a.kind() <=> b.kind();
    switch (a.kind()) {
        case EvalValueKind::Blank:
            return std::strong_ordering::equal;
        case EvalValueKind::Number:
            return total_order_key(a.as_number()) <=> total_order_key(b.as_number());
        case EvalValueKind::Text:
            return runtime::textcmp::cmp_ignore_case(a.as_text(), b.as_text());
        case EvalValueKind::Logical:
            return a.as_logical() <=> b.as_logical();
        case EvalValueKind::Error:
            return error_literal(a.as_error()).compare(error_literal(b.as_error())) <=> 0;
    }
    return std::strong_ordering::equal;
}

std::strong_ordering compare_group_keys(const EvalValue& a, const EvalValue& b,
                                        bool descending) noexcept {
    // Decided before `descending` is looked at, so the direction cannot move Blanks: a filled key
    // against a Blank gives false <=> true, which is less.
    if (a.is_blank() || b.is_blank()) return a.is_blank() <=> b.is_blank();
    const std::strong_ordering order = compare_sort_keys(a, b);
    return descending ? 0 <=> order : order;
}

std::expected<void, CalculationErrorKind> merge_sort_rows_by_keys(
    std::span<std::uint32_t> positions, std::span<const SortKeyColumn> keys, bool by_columns,
    const CancellationCheck& check) {
    auto compare =
        [&](std::uint32_t x,
            std::uint32_t y) -> std::expected<std::strong_ordering, CalculationErrorKind> {
        for (const SortKeyColumn& key : keys) {
            if (check()) return std::unexpected(iteration_limit_error);
            // With three key columns, position 2 reads values[6], the start of row 2; with
            // `by_columns` it reads values[2].
            const std::size_t stride = by_columns ? 1 : key.columns;
            const EvalValue& left = key.values[std::size_t{x} * stride];
            const EvalValue& right = key.values[std::size_t{y} * stride];
            // This must come before sorted_key_order, which calls two errors equal and would let a
            // fatal one pass as an ordinary tie.
            if (left.is_error() && is_fatal_error(left.as_error()))
                return std::unexpected(left.as_error());
            if (right.is_error() && is_fatal_error(right.as_error()))
                return std::unexpected(right.as_error());
            const std::strong_ordering order = sorted_key_order(
                left, right, key.descending, [&] { return compare_sort_keys(left, right); });
            if (order == 0) continue;
            return order;
        }
        return std::strong_ordering::equal;
    };
    return merge_sort_positions(positions, check, compare);
}

std::expected<void, CalculationErrorKind> merge_sort_indices(std::span<std::uint32_t> positions,
                                                             const CancellationCheck& check) {
    return merge_sort_positions(
        positions, check,
        [](std::uint32_t x, std::uint32_t y)
            -> std::expected<std::strong_ordering, CalculationErrorKind> { return x <=> y; });
}

}  // namespace gridmint::calculation::functions
