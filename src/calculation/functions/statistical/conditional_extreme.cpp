/*
 * Finds the largest or smallest number among the cells whose offsets meet every criterion.
 * Arguments are resolved to references and criteria, the work is bounded against the cell limit,
 * and then an index is tried before a cell-by-cell scan. Both routes feed the same `take` lambda,
 * so the choice between them does not change how a number is weighed.
 */
#include "calculation/functions/statistical/conditional_extreme.hpp"

#include <algorithm>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/indexed_lookup.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;

}  // namespace

EvalValue conditional_extreme(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, ConditionalExtremeMode mode) {
    auto extreme_range = evaluate_reference(context, frame, args[0]);
    if (!extreme_range) return EvalValue::error(extreme_range.error());
    const auto& shape = extreme_range->range;
    auto matching = matching_context(context, frame);

    std::vector<CriteriaPair> pairs;
    pairs.reserve(args.size() / 2);
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        auto range = evaluate_reference(context, frame, args[i]);
        if (!range) return EvalValue::error(range.error());
        const auto& r = range->range;
        // Only extents are compared, not places: A1:A10 and C5:C14 both span a difference of 9
        // rows and fit together.
        if (r.end_row - r.start_row != shape.end_row - shape.start_row ||
            r.end_column - r.start_column != shape.end_column - shape.start_column)
            return EvalValue::error(Kind::Value);
        auto criterion = criteria::Criterion::from_value(
            matching, evaluate_scalar(context, frame, args[i + 1]).value);
        if (!criterion) return EvalValue::error(criterion.error());
        pairs.push_back({*range, std::move(*criterion)});
    }

    // The ranges may end at different stored rows, so the longest effective count is used for all
    // of them.
    std::uint64_t rows = effective_row_count(context, *extreme_range);
    for (const CriteriaPair& pair : pairs)
        rows = std::max(rows, effective_row_count(context, pair.range));
    const std::uint64_t width = std::uint64_t{shape.end_column} - shape.start_column + 1;
    std::uint64_t cells = 0;
    // The bound covers the value range and each criteria range: 1000 rows, 2 columns and 2 pairs
    // make 1000 * 2 * 3 = 6000 cells. A product that overflows 64 bits is refused like one over
    // the limit.
    if (__builtin_mul_overflow(rows, width, &cells) ||
        __builtin_mul_overflow(cells, pairs.size() + 1, &cells) ||
        cells > context.options.limits.max_array_cells)
        return EvalValue::error(array_cells_error);
    if (rows == 0) return EvalValue::number(0);

    bool found = false;
    double extreme = 0.0;
    auto take = [&](const EvalValue& value, const CellKey&) {
        if (!value.is_number()) return;
        const double v = value.as_number();
        // `found` lets the first number in whatever its sign; without it the maximum of -5 and -3
        // would stay at the initial 0.
        if (!found || (mode == ConditionalExtremeMode::Max ? v > extreme : v < extreme))
            extreme = v;
        found = true;
    };
    const std::optional<std::optional<EvalValue>> indexed = indexed_conditional_values(
        context, frame, pairs, *extreme_range, rows, width, false,
        [&](const CellResult& read, const CellKey& key) { take(read.value, key); });
    // An empty outer optional means the index did not serve and the scan below must run. A value
    // in the inner one is the final answer, and an empty inner one means `take` has already seen
    // the matches.
    if (indexed && *indexed) return **indexed;
    if (!indexed) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t c = 0; c < width; ++c) {
                auto all = criteria_match_at(context, frame, matching, pairs, r, c);
                if (!all) return EvalValue::error(all.error());
                if (!*all) continue;
                auto value = fetch_cell(context, frame, offset_cell(*extreme_range, r, c));
                if (!value) return EvalValue::error(value.error());
                if (value->is_error())
                    return *value;  // an error where every criterion holds is the answer
                take(*value, {});
            }
        }
    }
    return EvalValue::number(found ? extreme : 0.0);
}

}  // namespace gridmint::calculation::functions::statistical
