/*
 * Adds up or averages the cells whose counterparts in one or more criteria ranges meet their
 * criteria. The arguments are first resolved into Ranges, by single_pair or several_pairs
 * depending on the mode. The size of the work is then checked against the cell limit, before the
 * summing reads any cell. Matching cells come from indexed_conditional_values where it gives an
 * answer, or else from a scan cell by cell, and both routes feed the same sum and count. The final
 * step divides for the averaging modes.
 */
#include "calculation/functions/conditional_aggregate.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/indexed_lookup.hpp"

namespace gridmint::calculation::functions {

namespace {

using runtime::SheetArea;
using Kind = CalculationErrorKind;
using Mode = ConditionalAggregateMode;

struct Ranges {
    SheetArea sum;
    std::vector<CriteriaPair> pairs;
};

std::expected<criteria::Criterion, Kind> criterion_of(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      const Expr& node) {
    auto matching = matching_context(context, frame);
    return criteria::Criterion::from_value(matching, evaluate_scalar(context, frame, node).value);
}

// The sum range takes the criteria range's shape from its own top-left cell.
std::expected<SheetArea, Kind> resized_to(const SheetArea& sum, const SheetArea& criteria_range) {
    std::uint32_t end_row = 0;
    std::uint32_t end_column = 0;
    // The addition is checked for wrapping and then against the sheet's edge; beyond either the
    // result is "#REF!". A sum range starting at row 5 with a criteria range over rows 1 to 10
    // ends at row 5 + 9 = 14.
    if (__builtin_add_overflow(sum.range.start_row,
                               criteria_range.range.end_row - criteria_range.range.start_row,
                               &end_row) ||
        __builtin_add_overflow(sum.range.start_column,
                               criteria_range.range.end_column - criteria_range.range.start_column,
                               &end_column) ||
        end_row > runtime::max_area_row || end_column > runtime::max_area_column)
        return std::unexpected(Kind::Ref);
    SheetArea resized = sum;
    resized.range.end_row = end_row;
    resized.range.end_column = end_column;
    // The flag copied from the original area described its old shape, so it is worked out again.
    resized.whole_column = resized.range.start_row == 1 && end_row == runtime::max_area_row;
    return resized;
}

std::expected<Ranges, Kind> single_pair(const EvaluationContext& context,
                                        const EvaluationFrame& frame, std::span<const Expr> args) {
    // Without a third argument the criteria range itself is summed. Both references are resolved
    // before the criterion, so a bad reference is reported ahead of an error there.
    GRIDMINT_TRY_BIND(criteria_range, evaluate_reference(context, frame, args[0]));
    GRIDMINT_TRY_BIND(
        sum, evaluate_reference(context, frame, argument_absent(args, 2) ? args[0] : args[2]));
    GRIDMINT_TRY_BIND(resized, resized_to(*sum, *criteria_range));
    GRIDMINT_TRY_BIND(criterion, criterion_of(context, frame, args[1]));
    Ranges ranges{*resized, {}};
    ranges.pairs.push_back({*criteria_range, std::move(*criterion)});
    return ranges;
}

std::expected<Ranges, Kind> several_pairs(const EvaluationContext& context,
                                          const EvaluationFrame& frame,
                                          std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(sum, evaluate_reference(context, frame, args[0]));
    Ranges ranges{*sum, {}};
    ranges.pairs.reserve(args.size() / 2);
    const auto& s = sum->range;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        GRIDMINT_TRY_BIND(range, evaluate_reference(context, frame, args[i]));
        const auto& r = range->range;
        // Unlike the single-pair form, which resizes the sum range, a range of another height or
        // width is "#VALUE!" here. The test comes before the criterion of that pair is evaluated.
        if (r.end_row - r.start_row != s.end_row - s.start_row ||
            r.end_column - r.start_column != s.end_column - s.start_column)
            return std::unexpected(Kind::Value);
        GRIDMINT_TRY_BIND(criterion, criterion_of(context, frame, args[i + 1]));
        ranges.pairs.push_back({*range, std::move(*criterion)});
    }
    return ranges;
}

}  // namespace

EvalValue conditional_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::span<const Expr> args, Mode mode) {
    const bool several = mode == Mode::Sumifs || mode == Mode::Averageifs;
    // One sum range plus whole pairs makes an odd count of at least 3; the single-pair form takes
    // 2 or 3 arguments.
    const bool fits =
        several ? args.size() >= 3 && args.size() % 2 == 1 : args.size() == 2 || args.size() == 3;
    if (!fits) return EvalValue::error(Kind::Value);
    auto ranges = several ? several_pairs(context, frame, args) : single_pair(context, frame, args);
    if (!ranges) return EvalValue::error(ranges.error());

    // The largest count among all the ranges decides, so a row that matters in only one of them is
    // still visited.
    std::uint64_t rows = effective_row_count(context, ranges->sum);
    for (const CriteriaPair& pair : ranges->pairs)
        rows = std::max(rows, effective_row_count(context, pair.range));
    const SheetArea& sum_area = ranges->sum;
    const std::uint64_t columns =
        std::uint64_t{sum_area.range.end_column} - sum_area.range.start_column + 1;
    // Counts one read per criteria range and one for the sum range at every position: 1000 rows, 2
    // columns and 3 pairs make 8000. An overflowing product is treated like one above the limit.
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(rows, columns, &cells) ||
        __builtin_mul_overflow(cells, ranges->pairs.size() + 1, &cells) ||
        cells > context.options.limits.max_array_cells)
        return EvalValue::error(array_cells_error);

    NearZeroSum sum = NearZeroSum::for_semantics(context.options.semantics);
    std::uint64_t count = 0;
    // Values that are not numbers are neither added nor counted, so they do not lower an average.
    // The scan has to look up the exact decimal by key, while add_read below finds it in the read
    // itself.
    auto add = [&](const EvalValue& value, const CellKey& key) {
        if (!value.is_number()) return;
        sum.add(value.as_number(), exact_decimal_of_cell(context, key));
        ++count;
    };
    auto add_read = [&](const CellResult& read, const CellKey&) {
        if (!read.value.is_number()) return;
        sum.add(read.value.as_number(), read.exact);
        ++count;
    };
    // No outer value means the index gave no answer and the scan must run. An inner value is the
    // final result, and an empty inner one means add_read has supplied the matches. The scan adds
    // to the same sum and count, so it relies on add_read not having run in the first case.
    const std::optional<std::optional<EvalValue>> indexed = indexed_conditional_values(
        context, frame, ranges->pairs, sum_area, rows, columns, true, add_read);
    if (indexed && *indexed) return **indexed;
    if (!indexed) {
        auto matching = matching_context(context, frame);
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t c = 0; c < columns; ++c) {
                auto all = criteria_match_at(context, frame, matching, ranges->pairs, r, c);
                if (!all) return EvalValue::error(all.error());
                if (!*all) continue;
                // The summed cell is fetched only after every criterion has matched, so an error
                // in a cell that is not selected does not affect the result.
                const CellKey key = offset_cell(sum_area, r, c);
                auto value = fetch_cell(context, frame, key);
                if (!value) return EvalValue::error(value.error());
                if (value->is_error()) return *value;
                add(*value, key);
            }
        }
    }
    double result = sum.sum;
    if (mode == Mode::Averageif || mode == Mode::Averageifs) {
        // No matching number leaves nothing to divide by, which only the averaging modes report as
        // an error.
        if (count == 0) return EvalValue::error(Kind::Div0);
        result /= static_cast<double>(count);
    }
    if (!std::isfinite(result)) return EvalValue::error(Kind::Num);
    return EvalValue::number(result);
}

}  // namespace gridmint::calculation::functions
