/*
 * Counts the offsets at which a set of equally shaped ranges all meet their criteria. Both entry
 * points gather the ranges and the unevaluated criterion arguments, parse the criteria and hand
 * them to one counting routine; the plain entry does so once, the array entry once per element of
 * its result. The counting routine tries the line index first and falls back to reading cell by
 * cell. When an index attempt over several ranges is abandoned, the counters and the running count
 * are put back before another way is tried, so nothing is charged or counted twice.
 */
#include "calculation/functions/conditional_count.hpp"

#include <algorithm>

#include "base/propagate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/indexed_lookup.hpp"

namespace gridmint::calculation::functions {

namespace {

using runtime::SheetArea;
using Kind = CalculationErrorKind;

// Compares extents, not positions: A1:A10 and C5:C14 both span 9 further rows and 0 further
// columns, so they match. The sheet plays no part.
bool same_shape(const SheetArea& a, const SheetArea& b) {
    return a.range.end_row - a.range.start_row == b.range.end_row - b.range.start_row &&
           a.range.end_column - a.range.start_column == b.range.end_column - b.range.start_column;
}

std::expected<criteria::Criterion, Kind> parse_criterion(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         const EvalValue& value) {
    auto matching = matching_context(context, frame);
    return criteria::Criterion::from_value(matching, value);
}

}  // namespace

// Parentheses are stripped first, so (A1:A3) is treated like A1:A3. A reference that fails to
// evaluate gives none as well, and the array entry then evaluates that criterion as a scalar.
std::optional<SheetArea> multi_cell_reference(const EvaluationContext& context,
                                              const EvaluationFrame& frame, const Expr& node) {
    const Expr& n = without_parentheses(node);
    const auto* call = n.get_if<expr::Call>();
    const bool reference_like = is_reference_syntax(n) || n.is<expr::Name>() ||
                                (call != nullptr && reference_function_of(call->name));
    if (!reference_like) return std::nullopt;
    auto area = evaluate_reference(context, frame, n);
    if (!area) return std::nullopt;
    const auto& r = area->range;
    if (r.start_row == r.end_row && r.start_column == r.end_column) return std::nullopt;
    return *area;
}

std::expected<CriteriaRanges, Kind> collect_criteria_ranges(const EvaluationContext& context,
                                                            const EvaluationFrame& frame,
                                                            std::span<const Expr> args,
                                                            CountMode mode) {
    // COUNTIF takes exactly one pair; COUNTIFS takes an even number of arguments from two up, so
    // three arguments end in Value.
    const bool fits =
        mode == CountMode::Countif ? args.size() == 2 : args.size() >= 2 && args.size() % 2 == 0;
    if (!fits) return std::unexpected(Kind::Value);
    CriteriaRanges collected;
    collected.ranges.reserve(args.size() / 2);
    collected.criteria.reserve(args.size() / 2);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        GRIDMINT_TRY_BIND(area, evaluate_reference(context, frame, args[i]));
        collected.ranges.push_back(*area);
        // Points into `args`, so the collected ranges must not outlive the argument list.
        collected.criteria.push_back(&args[i + 1]);
    }
    // Shapes are compared once all ranges are resolved: an error in resolving a later range wins
    // over a shape mismatch in an earlier one.
    for (const SheetArea& range : collected.ranges)
        if (!same_shape(range, collected.ranges.front())) return std::unexpected(Kind::Value);
    return collected;
}

std::expected<std::uint64_t, Kind> count_matching_cells(
    const EvaluationContext& context, const EvaluationFrame& frame,
    std::span<const SheetArea> ranges, std::span<const criteria::Criterion> criteria) {
    // The deepest range sets the row count for all of them. With data down to row 5 in A:A and row
    // 9 in B:B, 9 rows are tested, as blanks in A may meet their criterion beside values in B.
    std::uint64_t rows = 0;
    for (const SheetArea& range : ranges)
        rows = std::max(rows, effective_row_count(context, range));
    // Callers must pass at least one range, and ranges of one shape, since the first one's width
    // and height stand for all.
    const SheetArea& first = ranges.front();
    const std::uint64_t columns =
        std::uint64_t{first.range.end_column} - first.range.start_column + 1;
    std::uint64_t cells = 0;
    // The limit is on cells read over all ranges: 1000 rows of 2 columns in 3 ranges count as
    // 6000. The overflow checks keep a wrapped product from slipping under the limit.
    if (__builtin_mul_overflow(rows, columns, &cells) ||
        __builtin_mul_overflow(cells, ranges.size(), &cells) ||
        cells > context.options.limits.max_array_cells)
        return std::unexpected(array_cells_error);
    std::uint64_t count = 0;
    GRIDMINT_TRY_BIND(
        leading, leading_indexed_criteria(
                     context, frame, ranges.size(), rows, columns,
                     [&](std::size_t k) -> const SheetArea& { return ranges[k]; },
                     [&](std::size_t k) -> const criteria::Criterion& { return criteria[k]; }));
    // Two layers: an empty outer value means no index has answered and the scan must run; an empty
    // inner value means answered without error; a filled one carries the error.
    std::optional<std::optional<Kind>> settled;
    if (ranges.size() > 1 && leading->size() == ranges.size()) {
        // Every criterion indexed: the cells where all hold, the scan's charges settled at
        // once; a limit met on the way gives the count back to the scan.
        const CountersKept kept(frame);
        if (settle_criteria_scan(context, frame, *leading, leading->front().line.count)) {
            count = positions_meeting_all(*leading, leading->front().line.count).size();
            // Fills the outer layer with an empty inner one. Without it the scan below would run
            // and add to a count that is already complete.
            settled.emplace();
        } else {
            kept.put_back();
        }
    }
    // Else the first criterion's index, the others tested where it holds.
    std::optional<std::expected<IndexedCriterion, Kind>> indexed;
    // Also reached when all criteria were indexed but their charges could not be settled, so the
    // first index alone gets a try before the scan.
    if (!settled && !leading->empty()) indexed.emplace(std::move(leading->front()));
    if (indexed && ranges.size() == 1) {
        // With a single range the index already holds the answer, so an error from settling is the
        // result; only a missing answer leads on to the scan.
        settled = settle_criterion_scan(context, frame, **indexed, (*indexed)->line.count, false);
        if (settled && *settled) return std::unexpected(**settled);
        if (settled) count = (*indexed)->cells.count();
    } else if (indexed) {
        // The other criteria tested where the first holds, then the first range's reads
        // and tests; a limit met on the way gives the count back to the scan.
        const CountersKept kept(frame);
        auto tested = test_other_criteria(
            context, frame, **indexed, ranges.size(),
            [&](std::size_t k) -> const SheetArea& { return ranges[k]; },
            [&](std::size_t k) -> const criteria::Criterion& { return criteria[k]; },
            [&](std::uint32_t) {
                ++count;
                return true;
            });
        if (tested)
            settled =
                settle_criterion_scan(context, frame, **indexed, (*indexed)->line.count, false);
        // Unlike the single-range branch, an error here is not returned: the scan runs and meets
        // it in its own order. The callback may have counted some positions by then, so the count
        // goes back to zero.
        if (!settled || *settled) {
            kept.put_back();
            settled.reset();
            count = 0;
        }
    }
    if (!settled) {
        auto matching = matching_context(context, frame);
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t c = 0; c < columns; ++c) {
                bool all = true;
                // Stops at the first criterion that fails, so the later ranges are not read at
                // that offset. An error from a read or a test ends the whole count.
                for (std::size_t k = 0; k < ranges.size() && all; ++k) {
                    const SheetArea& range = ranges[k];
                    GRIDMINT_TRY_BIND(
                        value,
                        fetch_cell(
                            context, frame,
                            {range.sheet, static_cast<std::uint32_t>(range.range.start_row + r),
                             static_cast<std::uint32_t>(range.range.start_column + c)}));
                    GRIDMINT_TRY_BIND(matched, criteria[k].matches(matching, *value));
                    all = *matched;
                }
                if (all) ++count;
            }
        }
    }
    // The rows below the last stored one are blank: counted without being read.
    const std::uint64_t total_rows = std::uint64_t{first.range.end_row} - first.range.start_row + 1;
    // A range of 100 rows and 2 columns with 10 effective rows adds 2 * 90 = 180 here. One
    // criterion that rejects a blank cell is enough to add nothing, since all must hold at an
    // offset.
    if (total_rows > rows && std::all_of(criteria.begin(), criteria.end(), [](const auto& c) {
            return criteria::matches_blank_cell(c);
        }))
        count += columns * (total_rows - rows);
    return count;
}

EvalValue countifs(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args, CountMode mode) {
    auto collected = collect_criteria_ranges(context, frame, args, mode);
    if (!collected) return EvalValue::error(collected.error());
    std::vector<criteria::Criterion> parsed;
    parsed.reserve(collected->criteria.size());
    // The criteria are evaluated and parsed before any counting starts, so the first one that
    // cannot be parsed decides the result.
    for (const Expr* criterion : collected->criteria) {
        auto one =
            parse_criterion(context, frame, evaluate_scalar(context, frame, *criterion).value);
        if (!one) return EvalValue::error(one.error());
        parsed.push_back(std::move(*one));
    }
    auto count = count_matching_cells(context, frame, collected->ranges, parsed);
    if (!count) return EvalValue::error(count.error());
    return EvalValue::number(static_cast<double>(*count));
}

ArrayAwareResult countifs_array_criteria(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::span<const Expr> args,
                                         CountMode mode) {
    auto collected = collect_criteria_ranges(context, frame, args, mode);
    // The error is dropped on purpose of the return type's none: the eager path collects the same
    // arguments again and reports it.
    if (!collected) return std::nullopt;
    std::vector<bool> multi;
    multi.reserve(collected->criteria.size());
    for (const Expr* criterion : collected->criteria)
        multi.push_back(multi_cell_reference(context, frame, *criterion).has_value());
    if (std::none_of(multi.begin(), multi.end(), [](bool b) { return b; })) return std::nullopt;

    std::vector<ArgumentValues> operands;
    operands.reserve(multi.size());
    std::uint32_t rows = 1;
    std::uint32_t columns = 1;
    for (std::size_t k = 0; k < multi.size(); ++k) {
        const Expr& criterion = *collected->criteria[k];
        if (multi[k]) {
            GRIDMINT_TRY_BIND(values, evaluate_argument(context, frame, criterion));
            operands.push_back(std::move(*values));
        } else {
            // A criterion that is not a multi-cell reference becomes a 1 by 1 operand, to be
            // broadcast over the whole result.
            operands.push_back({{evaluate_scalar(context, frame, criterion).value}, 1, 1});
        }
        // The result takes the greatest height and the greatest width among the operands: a 3 by 1
        // and a 1 by 2 criterion give 3 by 2 counts.
        rows = std::max(rows, operands.back().rows);
        columns = std::max(columns, operands.back().columns);
    }
    if (!array_fits(rows, columns, context.options.limits))
        return std::unexpected(array_cells_error);
    std::vector<EvalValue> counts;
    counts.reserve(std::size_t{rows} * columns);
    std::vector<criteria::Criterion> parsed;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            parsed.clear();
            // A criterion that cannot be parsed, or a count that fails, turns only its own element
            // into an error; the remaining elements are still counted.
            std::optional<Kind> failure;
            for (const ArgumentValues& operand : operands) {
                auto one = parse_criterion(context, frame, broadcast_element(operand, r, c));
                if (!one) {
                    failure = one.error();
                    break;
                }
                parsed.push_back(std::move(*one));
            }
            if (failure) {
                counts.push_back(EvalValue::error(*failure));
                continue;
            }
            auto count = count_matching_cells(context, frame, collected->ranges, parsed);
            counts.push_back(count ? EvalValue::number(static_cast<double>(*count))
                                   : EvalValue::error(count.error()));
        }
    }
    return array_without_decimals(std::move(counts), rows, columns);
}

}  // namespace gridmint::calculation::functions
