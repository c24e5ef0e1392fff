#include "calculation/pipeline/calculation_passes.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/lookup_index_results.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation/eval/orchestration/passes.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/store/number_patch.hpp"
#include "draft/workbook_draft.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::pipeline {

namespace {

namespace fm = workbook::formula_metadata;
using workbook::Cancelled;
using Reason = UnavailableReason;

bool valid_address(std::uint32_t row, std::uint32_t column) {
    return row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn;
}

// The sheet index of a sheet id through the workbook's id index; none for a sheet the
// workbook does not have.
std::optional<std::uint64_t> sheet_index_of(const workbook::WorkbookModel& workbook,
                                            std::uint32_t sheet_id) {
    const workbook::Sheet* sheet = workbook.sheet_by_id(sheet_id);
    if (sheet == nullptr) return std::nullopt;
    return static_cast<std::uint64_t>(sheet - workbook.sheets().data());
}

// The context's evaluated formula cells named by sheet id, ascending; out-of-range entries
// are dropped. The context's list runs by sheet position, so each sheet's run is moved to
// where its id puts it.
store::CellKeyList evaluated_cells_by_id(const workbook::WorkbookModel& workbook,
                                         const eval::EvaluationContext& context) {
    const auto& sheets = workbook.sheets();
    const std::span<const eval::CellKey> evaluated = context.evaluated_formulas.cells();
    std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::size_t>>>
        runs;  // (id, [begin, end))
    for (std::size_t begin = 0; begin < evaluated.size();) {
        std::size_t end = begin;
        while (end < evaluated.size() && evaluated[end].sheet == evaluated[begin].sheet) ++end;
        if (evaluated[begin].sheet < sheets.size())
            runs.push_back({sheets[evaluated[begin].sheet].id().value(), {begin, end}});
        begin = end;
    }
    std::ranges::sort(runs, {}, [](const auto& run) { return run.first; });
    store::CellKeyList cells;
    cells.reserve(evaluated.size());
    for (const auto& [id, range] : runs)
        for (std::size_t i = range.first; i < range.second; ++i)
            if (valid_address(evaluated[i].row, evaluated[i].column))
                cells.push_back(CellKey{id, evaluated[i].row, evaluated[i].column});
    return cells;
}

// The cells of a run's random draws by sheet id, ascending, each once.
store::CellKeyList random_cells_by_id(const workbook::WorkbookModel& workbook,
                                      const eval::EvaluationContext& context) {
    const auto& sheets = workbook.sheets();
    store::CellKeyList cells;
    for (const eval::CellKey& cell : context.random_draws.cells)
        if (cell.sheet < sheets.size() && valid_address(cell.row, cell.column))
            cells.push_back(CellKey{sheets[cell.sheet].id().value(), cell.row, cell.column});
    std::ranges::sort(cells);
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

bool unavailable_error(const EvalValue& value) {
    return value.is_error() && (value.as_error() == CalculationErrorKind::Unsupported ||
                                is_resource_limit(value.as_error()));
}

// The first preparation cause of formula cells, worked out when a classification asks for
// it: a formula with a usable result of its own never does, so most formulas are never
// walked for causes. With `prepared` given only those cells are prepared (the patch path
// prepares its dirty cells and no others), and every other cell has no cause.
class PreparationCauses {
public:
    PreparationCauses(const eval::EvaluationContext& context, const eval::DirtyCells* prepared)
        : context_(context), prepared_(prepared) {}

    // The first cause of the cell, or null. The pointer is valid until the next call.
    const UnavailableCause* first(const eval::CellKey& key) {
        auto [slot, fresh] = memo_.try_emplace(key);
        if (fresh) slot->second = work_out(key);
        return slot->second ? &*slot->second : nullptr;
    }

private:
    std::optional<UnavailableCause> work_out(const eval::CellKey& key) const {
        if (prepared_ != nullptr && !prepared_->contains(key)) return std::nullopt;
        const auto& sheets = context_.workbook->sheets();
        if (key.sheet >= sheets.size() || !valid_address(key.row, key.column)) return std::nullopt;
        const workbook::CellRecord* record = sheets[key.sheet].cell(key.row, key.column);
        if (record == nullptr || !record->content.is_formula()) return std::nullopt;
        auto causes =
            prepare_formula_for_evaluation(context_, key.sheet, key.row, key.column, *record);
        if (causes.empty()) return std::nullopt;
        return std::move(causes.front());
    }

    const eval::EvaluationContext& context_;
    const eval::DirtyCells* prepared_;
    eval::CellTable<std::optional<UnavailableCause>> memo_;
};

// The result of one formula cell, the first rule that applies: this run's value (an
// Unsupported or resource-limit error is no value), the preparation cause, a cycle, a
// blocked cell, then the cell's value as evaluation reads it. A formula reading a cell
// with a preparation cause is reported through it.
CalculatedResult classify_formula_cell(const eval::EvaluationContext& context,
                                       const CalculationOptions& options, const eval::CellKey& key,
                                       PreparationCauses& causes) {
    if (auto found = context.results.lookup(key)) {
        // A number, the common result, is read where it stands instead of through a copy.
        if (found.is_number()) return store::normalize_calculated_number(found.number());
        EvalValue value = found.value();
        if (!unavailable_error(value)) return store::normalize_calculated_value(std::move(value));
    }
    if (const UnavailableCause* cause = causes.first(key)) return *cause;
    if (context.cyclic_cells.contains(key))
        return UnavailableCause::create(Reason::CircularReference);
    if (context.blocked_cells.contains(key))
        return UnavailableCause::create(Reason::BlockedByUpstream);
    EvalValue value = eval::stored_value_to_eval_value(context, key);
    if (value.is_error() && value.as_error() == CalculationErrorKind::Unsupported) {
        const FormulaShape* parsed = eval::parsed_formula_of_cell(context, key);
        if (parsed != nullptr &&
            requires_missing_volatile_input(options, context, key.sheet, parsed->expr))
            return UnavailableCause::create(Reason::VolatileInputMissing);
        if (eval::has_failed_precedent_where(context, key, [&](const eval::CellKey& precedent) {
                return causes.first(precedent) != nullptr;
            }))
            return UnavailableCause::create(Reason::BlockedByUpstream);
        return UnavailableCause::create(Reason::UnsupportedExpression);
    }
    if (value.is_error()) {
        if (auto limit = resource_limit_kind(value.as_error())) return resource_limit_cause(*limit);
    }
    return store::normalize_calculated_value(std::move(value));
}

// The rectangle an array formula at `key` fills, with its origin; none for a direct
// formula, a legacy cell that is not the anchor, or a spill this run did not place.
// A legacy rectangle above max_array_cells got its refusal in the anchor only, and only
// the anchor is materialized: a whole-sheet range must not cost a cell each.
struct ArrayRange {
    store::CellRect rect;
    store::CellOrigin origin;
    bool anchor_only = false;
};

std::optional<ArrayRange> array_range_of(const eval::EvaluationContext& context,
                                         const workbook::CellRecord& record,
                                         const eval::CellKey& key) {
    const auto& metadata = record.content.as_formula().metadata();
    if (const auto* legacy = std::get_if<fm::LegacyArray>(&metadata)) {
        const auto& r = legacy->range;
        if (r.start().row() != key.row || r.start().column() != key.column) return std::nullopt;
        const bool fits = array_fits(std::uint64_t{r.end().row()} - r.start().row() + 1,
                                     std::uint64_t{r.end().column()} - r.start().column() + 1,
                                     context.options.limits);
        return ArrayRange{{r.start().row(), r.start().column(), r.end().row(), r.end().column()},
                          store::CellOrigin::LegacyArray,
                          !fits};
    }
    if (std::holds_alternative<fm::DynamicArray>(metadata)) {
        auto placed = context.placed_spills.find(key);
        if (placed == context.placed_spills.end()) return std::nullopt;
        const runtime::CellRange& r = placed->second.area.range;
        if (!valid_address(r.start_row, r.start_column))
            throw std::logic_error("resolved dynamic start is valid");
        if (!valid_address(r.end_row, r.end_column))
            throw std::logic_error("resolved dynamic end is valid");
        if (r.start_row > r.end_row || r.start_column > r.end_column)
            throw std::logic_error("resolved dynamic range is ordered");
        return ArrayRange{{r.start_row, r.start_column, r.end_row, r.end_column},
                          store::CellOrigin::DynamicSpill};
    }
    return std::nullopt;
}

// Hands the cells of one array anchored at `anchor` to `emit`, row by row. False when
// cancelled.
template <class Emit>
bool write_array(const eval::EvaluationContext& context, const CellKey& anchor,
                 std::uint64_t sheet_index, const ArrayRange& array,
                 const CalculatedResult& anchor_result, CancellationCheck check, Emit&& emit) {
    const store::ArrayPlacement placement{array.rect, anchor};
    if (array.anchor_only) {
        if (check()) return false;
        emit(anchor, CalculatedCell{anchor_result, array.origin, placement});
        return true;
    }
    const bool unavailable = std::holds_alternative<store::UnavailableResult>(anchor_result);
    for (std::uint32_t row = array.rect.start_row; row <= array.rect.end_row; ++row) {
        for (std::uint32_t column = array.rect.start_column; column <= array.rect.end_column;
             ++column) {
            if (check()) return false;
            if (!valid_address(row, column))
                throw std::logic_error("validated array range produces valid addresses");
            CalculatedResult result;
            if (row == anchor.row && column == anchor.column)
                result = anchor_result;
            else if (unavailable)
                result = anchor_result;
            else
                result = store::normalize_calculated_value(
                    eval::stored_value_to_eval_value(context, {sheet_index, row, column}));
            emit(CellKey{anchor.sheet_id, row, column},
                 CalculatedCell{std::move(result), array.origin, placement});
        }
    }
    return true;
}

// The exact decimal a materialized cell keeps: this run's, else the base store's.
std::optional<Decimal> decimal_of_cell(const eval::EvaluationContext& context,
                                       const eval::CellKey& key) {
    if (auto exact = context.exact_decimals.find(key); exact != context.exact_decimals.end())
        return exact->second;
    if (!context.installed_store || !valid_address(key.row, key.column)) return std::nullopt;
    return eval::installed_exact_decimal(context, key);
}

// The store key of a cell of the run; none on a sheet the workbook does not have.
std::optional<CellKey> stored_key(const workbook::WorkbookModel& workbook,
                                  const eval::CellKey& key) {
    if (key.sheet >= workbook.sheets().size()) return std::nullopt;
    return CellKey{workbook.sheets()[key.sheet].id().value(), key.row, key.column};
}

// The refused spills a store records after the run: those of `previous` whose anchors the
// run did not evaluate, and those the run refused. Null for none.
std::shared_ptr<const store::BlockedSpills> blocked_spills_of_run(
    const workbook::WorkbookModel& workbook, const eval::EvaluationContext& context,
    const store::BlockedSpills* previous) {
    store::BlockedSpills out;
    for (const auto& [anchor, wanted] : context.blocked_spills)
        if (auto key = stored_key(workbook, anchor))
            out.push_back(
                {*key, {wanted.start_row, wanted.start_column, wanted.end_row, wanted.end_column}});
    if (previous != nullptr && !previous->empty()) {
        std::vector<CellKey> evaluated;
        for (const eval::CellKey& anchor : context.evaluated_spill_anchors)
            if (auto key = stored_key(workbook, anchor)) evaluated.push_back(*key);
        std::ranges::sort(evaluated);
        for (const store::BlockedSpill& blocked : *previous)
            if (!std::ranges::binary_search(evaluated, blocked.anchor)) out.push_back(blocked);
    }
    if (out.empty()) return nullptr;
    std::ranges::sort(out, {}, &store::BlockedSpill::anchor);
    return std::make_shared<const store::BlockedSpills>(std::move(out));
}

// Whether each of `cells` (ascending by their index keys `key_of`) went through this run's
// passes as a direct formula, so that none fills a rectangle: no array formula was
// evaluated, no spill placed, and every cell is among the evaluated ones.
template <class Cell, class KeyOf>
bool evaluated_as_direct_formulas(const eval::EvaluationContext& context,
                                  const std::vector<Cell>& cells, KeyOf key_of) {
    if (context.evaluated_array_formulas || !context.placed_spills.empty()) return false;
    const std::span<const eval::CellKey> evaluated = context.evaluated_formulas.cells();
    auto next = evaluated.begin();
    for (const Cell& cell : cells) {
        const eval::CellKey& key = std::invoke(key_of, cell);
        while (next != evaluated.end() && *next < key) ++next;
        if (next == evaluated.end() || *next != key) return false;
        ++next;
    }
    return true;
}

// Sorts the cells the arrays filled, keeping the last write of each.
void keep_last_writes(std::vector<std::pair<CellKey, CalculatedCell>>& filled) {
    std::ranges::stable_sort(filled, {}, [](const auto& entry) { return entry.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < filled.size(); ++i) {
        if (i + 1 < filled.size() && filled[i + 1].first == filled[i].first) continue;
        if (kept != i) filled[kept] = std::move(filled[i]);
        ++kept;
    }
    filled.resize(kept);
}

// Visits, in key order, every cell with a formula result or a filled value: visit(cell,
// own result or null, what the cell shows), a filled value winning over the formula's
// direct result. Asks the check before each cell; false when cancelled.
template <class Visit>
bool merge_results_and_fills(const std::vector<std::pair<CellKey, CalculatedResult>>& results,
                             std::vector<std::pair<CellKey, CalculatedCell>>& filled,
                             CancellationCheck check, Visit&& visit) {
    std::size_t next_result = 0;
    std::size_t next_filled = 0;
    while (next_result < results.size() || next_filled < filled.size()) {
        if (check()) return false;
        const CellKey* cell = nullptr;
        const CalculatedResult* own = nullptr;
        if (next_result < results.size() &&
            (next_filled == filled.size() ||
             !(filled[next_filled].first < results[next_result].first))) {
            cell = &results[next_result].first;
            own = &results[next_result].second;
            ++next_result;
        }
        if (next_filled < filled.size() &&
            (cell == nullptr || filled[next_filled].first == *cell)) {
            auto& [key, shown] = filled[next_filled++];
            visit(key, own, std::move(shown));
        } else {
            visit(*cell, own, CalculatedCell::direct(*own));
        }
    }
    return true;
}

// Sheet positions by sheet id, for keys that come sheet by sheet.
class SheetPositions {
public:
    explicit SheetPositions(const workbook::WorkbookModel& workbook) : workbook_(workbook) {}
    std::optional<std::uint64_t> of(std::uint32_t sheet_id) {
        if (sheet_id != last_id_) {
            last_id_ = sheet_id;
            last_ = sheet_index_of(workbook_, sheet_id);
        }
        return last_;
    }

private:
    const workbook::WorkbookModel& workbook_;
    std::uint32_t last_id_ = 0;  // never a sheet's id
    std::optional<std::uint64_t> last_;
};

// The sheets' positions in ascending sheet id order, the order of the store's keys.
std::vector<std::size_t> sheets_by_id(const workbook::WorkbookModel& workbook) {
    std::vector<std::size_t> order(workbook.sheets().size());
    for (std::size_t s = 0; s < order.size(); ++s) order[s] = s;
    std::ranges::sort(order, {}, [&](std::size_t s) { return workbook.sheets()[s].id().value(); });
    return order;
}

// Whether the run's evaluated cells of sheet `s` are exactly the sheet's formula cells,
// as a full run leaves them: every formula went through the passes.
bool evaluated_every_formula(const workbook::Sheet& sheet, std::size_t s,
                             std::span<const eval::CellKey> evaluated) {
    const auto begin = std::ranges::lower_bound(evaluated, eval::CellKey{s, 0, 0});
    const auto end = std::ranges::lower_bound(begin, evaluated.end(), eval::CellKey{s + 1, 0, 0});
    if (static_cast<std::size_t>(end - begin) != sheet.formula_cells().size()) return false;
    auto cell = begin;
    for (const workbook::CellPosition& position : sheet.formula_cells()) {
        if (cell->row != position.first || cell->column != position.second) return false;
        ++cell;
    }
    return true;
}

// Hands each formula cell of sheet `s` (index key and record) to `take` in key order,
// asking the check once before each of the sheet's formula positions. False when
// cancelled.
template <class Take>
bool walk_formula_cells(const workbook::Sheet& sheet, std::size_t s, CancellationCheck check,
                        Take&& take) {
    workbook::Sheet::CellCursor cursor(sheet);
    for (const workbook::CellPosition& position : sheet.formula_cells()) {
        if (check()) return false;
        const workbook::CellRecord* record = cursor.cell(position.first, position.second);
        if (record == nullptr || !record->content.is_formula()) continue;
        take(eval::CellKey{s, position.first, position.second}, *record);
    }
    return true;
}

// Every formula cell classified, the arrays spread over their rectangles (a later anchor
// in key order overwrites an earlier one) and the decimals, handed to the store builder
// in key order: one walk over the formula cells, and the preparation walk only for the
// cells whose classification needs a cause.
store::StoreOutcome assemble_every_formula(const workbook::WorkbookModel& workbook,
                                           const eval::EvaluationContext& context,
                                           const CalculationOptions& options,
                                           CancellationCheck check) {
    PreparationCauses causes(context, nullptr);
    store::CalculationStoreBuilder builder;
    builder.set_blocked_spills(blocked_spills_of_run(workbook, context, nullptr));
    std::vector<std::pair<CellKey, CalculatedResult>> results;
    struct PendingArray {
        std::size_t result;  // the anchor's entry in `results`
        ArrayRange range;
    };
    std::vector<PendingArray> arrays;
    std::vector<std::pair<CellKey, CalculatedCell>> filled;
    // Without an array formula among the cells the passes took up, none of them fills a
    // rectangle.
    const bool arrays_evaluated =
        context.evaluated_array_formulas || !context.placed_spills.empty();
    // Without decimals of this run or a base store, no cell has an exact decimal.
    const bool any_decimal = !context.exact_decimals.empty() || context.installed_store != nullptr;
    for (std::size_t s : sheets_by_id(workbook)) {
        const workbook::Sheet& sheet = workbook.sheets()[s];
        const std::uint32_t id = sheet.id().value();
        if (!arrays_evaluated &&
            evaluated_every_formula(sheet, s, context.evaluated_formulas.cells())) {
            // No cell of the sheet fills a rectangle, so each formula's result goes to the
            // builder as it is classified, with no list of results to merge fills into;
            // two polls a cell, as the listing walk and the merging walk ask below. The
            // sheet lists exactly the positions of its formula records: none is looked up.
            for (const workbook::CellPosition& position : sheet.formula_cells()) {
                if (check() || check()) return std::unexpected(Cancelled{});
                const eval::CellKey key{s, position.first, position.second};
                const CellKey cell{id, key.row, key.column};
                // A number this run evaluated, the common result, is its own classification
                // and goes to the builder as it stands.
                if (auto found = context.results.lookup(key); found && found.is_number()) {
                    const workbook::CellValue number =
                        store::normalize_calculated_number(found.number());
                    if (number.kind() == workbook::CellValue::Kind::Number) {
                        const std::optional<Decimal> exact =
                            any_decimal ? decimal_of_cell(context, key) : std::optional<Decimal>();
                        builder.add_direct_number(cell, number.as_number(),
                                                  exact ? &*exact : nullptr);
                        continue;
                    }
                }
                const CalculatedCell shown{classify_formula_cell(context, options, key, causes)};
                const std::optional<Decimal> exact = decimal_of_cell(context, key);
                builder.add(cell, &shown.result, &shown, exact ? &*exact : nullptr);
            }
            continue;
        }
        // An array formula may fill a rectangle: the results are listed first, and the
        // fills merged into them in key order.
        results.clear();
        results.reserve(sheet.formula_cells().size());
        arrays.clear();
        filled.clear();
        const bool listed = walk_formula_cells(
            sheet, s, check, [&](const eval::CellKey& key, const workbook::CellRecord& record) {
                results.emplace_back(CellKey{id, key.row, key.column},
                                     classify_formula_cell(context, options, key, causes));
                if (auto array = array_range_of(context, record, key))
                    arrays.push_back({results.size() - 1, *array});
            });
        if (!listed) return std::unexpected(Cancelled{});
        for (const PendingArray& array : arrays) {
            const auto& [anchor, result] = results[array.result];
            if (!write_array(context, anchor, s, array.range, result, check,
                             [&](const CellKey& cell, CalculatedCell entry) {
                                 filled.emplace_back(cell, std::move(entry));
                             }))
                return std::unexpected(Cancelled{});
        }
        keep_last_writes(filled);
        const bool merged = merge_results_and_fills(
            results, filled, check,
            [&](const CellKey& cell, const CalculatedResult* own, CalculatedCell shown) {
                const std::optional<Decimal> exact =
                    decimal_of_cell(context, {s, cell.row, cell.column});
                builder.add(cell, own, &shown, exact ? &*exact : nullptr);
            });
        if (!merged) return std::unexpected(Cancelled{});
    }
    return std::move(builder).finish(workbook, options, check);
}

// Whether the dependency graph's build reads none of the run's values: it walks again
// only the formulas whose records the precedents pass did not keep (a walk that evaluated
// something), and with every formula's records kept it walks none.
bool graph_reads_no_values(const eval::EvaluationContext& context) {
    const eval::dependency::FormulaReads* reads = context.formula_reads.get();
    if (reads == nullptr || !context.formulas || reads->formulas != context.formulas.get())
        return false;
    return reads->kept.size() == context.formulas->size() &&
           std::ranges::all_of(reads->kept, std::identity{});
}

// Frees the run's values and exact decimals once the store holds them, so that the
// dependency graph's build reuses their memory instead of touching fresh pages.
void release_values(eval::EvaluationContext& context) {
    context.results = decltype(context.results)();
    eval::forget_line_indexes_of_results(context);
    context.exact_decimals = decltype(context.exact_decimals)();
}

// The patched store and its changes in `result`; `numbers` stand for cells the patch
// leaves out (store::DirectNumbers).
std::expected<IncrementalCalculationResult, Cancelled> install_patch(
    const store::CalculationStore& previous, store::StorePatch update, CancellationCheck check,
    IncrementalCalculationResult result, store::DirectNumbers numbers = {}) {
    auto patched =
        store::patch_calculation_store(previous, std::move(update), std::move(numbers), check);
    if (!patched) return std::unexpected(Cancelled{});
    result.store = std::move(patched->store);
    result.changes = std::move(patched->changes);
    return result;
}

// The rectangle a dynamic-array anchor records after the run: where it spilled, or
// itself alone.
workbook::CellRange recorded_after_run(const eval::EvaluationContext& context,
                                       const eval::CellKey& anchor) {
    std::uint32_t end_row = anchor.row;
    std::uint32_t end_column = anchor.column;
    if (auto placed = context.placed_spills.find(anchor); placed != context.placed_spills.end()) {
        end_row = placed->second.area.range.end_row;
        end_column = placed->second.area.range.end_column;
    }
    return workbook::CellRange::create(
               workbook::CellAddress::create(anchor.row, anchor.column).value(),
               workbook::CellAddress::create(end_row, end_column).value())
        .value();
}

// The stored values of `was` outside `now` (both starting at the anchor), in row-major
// order: position by position over a small range, else over the sheet's stored cells (a
// recorded range read from a file can be a whole sheet). False when cancelled.
bool kept_values_outside(const workbook::Sheet& sheet, const workbook::CellRange& was,
                         const workbook::CellRange& now, CancellationCheck check,
                         std::vector<workbook::CellPosition>& out) {
    auto keep = [&](std::uint32_t row, std::uint32_t column, const workbook::CellRecord& record) {
        if (row < was.start().row() || row > was.end().row() || column < was.start().column() ||
            column > was.end().column())
            return;
        if (row <= now.end().row() && column <= now.end().column()) return;
        if (!record.content.is_formula()) out.push_back({row, column});
    };
    const std::uint64_t positions = std::uint64_t{was.end().row() - was.start().row() + 1} *
                                    (was.end().column() - was.start().column() + 1);
    store::CountingPoll poll(check);
    if (positions <= sheet.cell_count()) {
        for (std::uint32_t row = was.start().row(); row <= was.end().row(); ++row)
            for (std::uint32_t column = was.start().column(); column <= was.end().column();
                 ++column) {
                if (poll.tick()) return false;
                if (const workbook::CellRecord* record = sheet.cell(row, column))
                    keep(row, column, *record);
            }
        return true;
    }
    persistent_store::RadixIter<workbook::CellRecord> walk(sheet.cells());
    while (auto item = walk.next()) {
        if (poll.tick()) return false;
        const workbook::CellPosition at = workbook::cell_position(item->key);
        keep(at.first, at.second, item->value);
    }
    return true;
}

// Records in the workbook where the run's dynamic-array anchors spilled (RecordedSpills).
std::expected<RecordedSpills, Cancelled> record_spills(
    const std::shared_ptr<const workbook::WorkbookModel>& workbook,
    const eval::EvaluationContext& context, CancellationCheck check) {
    RecordedSpills out;
    std::vector<eval::CellKey> anchors = context.evaluated_spill_anchors;
    std::ranges::sort(anchors);
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    std::optional<workbook::WorkbookModel> copy;
    std::set<std::size_t> shrunk_sheets;
    for (const eval::CellKey& anchor : anchors) {
        if (check()) return std::unexpected(Cancelled{});
        if (anchor.sheet >= workbook->sheets().size() || !valid_address(anchor.row, anchor.column))
            continue;
        const workbook::Sheet& sheet = workbook->sheets()[anchor.sheet];
        const workbook::CellRecord* record = sheet.cell(anchor.row, anchor.column);
        if (record == nullptr || !record->content.is_formula()) continue;
        const auto* dynamic =
            std::get_if<fm::DynamicArray>(&record->content.as_formula().metadata());
        if (dynamic == nullptr) continue;
        // A formula entered as an ordinary one stays one while it gives a single value.
        if (dynamic->ordinary_until_spilled && !context.placed_spills.contains(anchor) &&
            !context.blocked_spills.contains(anchor))
            continue;
        const workbook::CellRange now = recorded_after_run(context, anchor);
        if (dynamic->range == now && !dynamic->ordinary_until_spilled) continue;
        if (!copy) copy.emplace(*workbook);
        workbook::Sheet& target = copy->sheets_for_cell_edit()[anchor.sheet];
        workbook::FormulaCell formula = record->content.as_formula();
        formula.set_metadata(fm::DynamicArray{now, dynamic->always_calculate_array, false});
        target.set_cell_record(
            anchor.row, anchor.column,
            {workbook::CellContent::formula(std::move(formula)), record->format});
        const std::uint32_t id = sheet.id().value();
        out.anchors.push_back({id, anchor.row, anchor.column});
        if (!dynamic->range) continue;
        // The values kept from the earlier spill leave the cells the spill no longer covers.
        std::vector<workbook::CellPosition> left;
        if (!kept_values_outside(sheet, *dynamic->range, now, check, left))
            return std::unexpected(Cancelled{});
        for (const auto& [row, column] : left) {
            if (target.remove_cell(row, column)) {
                out.removed.push_back({id, row, column});
                shrunk_sheets.insert(anchor.sheet);
            }
        }
    }
    if (!copy) return out;
    for (std::size_t s : shrunk_sheets) copy->sheets_for_cell_edit()[s].recompute_used_range();
    copy->finish_cell_edit(workbook->semantic_revision());
    std::ranges::sort(out.anchors);
    std::ranges::sort(out.removed);
    out.workbook = draft::share_workbook(std::move(*copy));
    return out;
}

}  // namespace

std::expected<CellMap<CalculatedCell>, Cancelled> collect_materialized_cells(
    const workbook::WorkbookModel& workbook, const eval::EvaluationContext& context,
    const CellMap<CalculatedResult>& results, CancellationCheck check) {
    CellMap<CalculatedCell> cells;
    for (const auto& [cell, result] : results) {
        if (check()) return std::unexpected(Cancelled{});
        cells.emplace_hint(cells.end(), cell, CalculatedCell::direct(result));
    }
    if (results.empty()) return cells;
    const auto& sheets = workbook.sheets();
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        const workbook::Sheet& sheet = sheets[s];
        for (const workbook::CellPosition& position : sheet.formula_cells()) {
            if (check()) return std::unexpected(Cancelled{});
            const workbook::CellRecord* record = sheet.cell(position.first, position.second);
            if (record == nullptr || !record->content.is_formula()) continue;
            auto array = array_range_of(context, *record, {s, position.first, position.second});
            if (!array) continue;
            const CellKey anchor{sheet.id().value(), position.first, position.second};
            auto found = results.find(anchor);
            if (found == results.end()) continue;
            if (!write_array(context, anchor, s, *array, found->second, check,
                             [&](const CellKey& cell, CalculatedCell entry) {
                                 cells.insert_or_assign(cell, std::move(entry));
                             }))
                return std::unexpected(Cancelled{});
        }
    }
    return cells;
}

// The semantic fingerprint of a large model that has none yet, worked out on a thread of
// its own while the calculation runs, so that the store's stamp finds it done instead of
// hashing every cell after the results are in. The model's digest slots let both sides
// ask at once: a stamp that comes early waits on the nodes the thread is hashing and
// hashes the others itself, and the digest is the one either side alone would give. The
// thread is told to stop and joined before the calculation returns (the model outlives
// it); where no thread can be started the stamp hashes the model as before.
class FingerprintAhead {
public:
    explicit FingerprintAhead(const workbook::WorkbookModel& model) {
        if (model.semantic_fingerprint_slot().get() != nullptr || stored_cells(model) < kMinCells)
            return;
        try {
            thread_ = std::thread([this, &model] {
                try {
                    (void)model.semantic_fingerprint_cancellable(
                        CancellationCheck::token_flag(stop_));
                } catch (...) {
                    // The stamp hashes whatever is left; a failure there is reported there.
                }
            });
        } catch (const std::system_error&) {
        }
    }
    FingerprintAhead(const FingerprintAhead&) = delete;
    FingerprintAhead& operator=(const FingerprintAhead&) = delete;
    ~FingerprintAhead() {
        stop_.cancel();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Below this many stored cells hashing costs less than starting a thread.
    static constexpr std::uint64_t kMinCells = 1 << 16;

    static std::uint64_t stored_cells(const workbook::WorkbookModel& model) {
        std::uint64_t cells = 0;
        for (const workbook::Sheet& sheet : model.sheets()) cells += sheet.cell_count();
        return cells;
    }

    CancellationToken stop_;
    std::thread thread_;
};

std::expected<FullCalculationResult, Cancelled> run_full_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    CancellationCheck check) {
    FingerprintAhead fingerprint(*workbook);
    auto context = eval::name_graph::evaluate_name_graph(*workbook, options, check);
    if (!context) return std::unexpected(Cancelled{});
    FullCalculationResult result;
    result.lookup_indexes = context->lookup_indexes.keep(*context);
    auto spills = record_spills(workbook, *context, check);
    if (!spills) return std::unexpected(Cancelled{});
    result.spills = std::move(*spills);
    const workbook::WorkbookModel& recorded =
        result.spills.workbook ? *result.spills.workbook : *workbook;
    auto store = assemble_every_formula(recorded, *context, options, check);
    if (!store) return std::unexpected(Cancelled{});
    if (graph_reads_no_values(*context)) release_values(*context);
    auto graph = eval::dependency::build_dependency_graph(*context, check);
    if (!graph) return std::unexpected(Cancelled{});
    // Built last, so that it takes memory the run's other buffers left behind.
    result.evaluated_cells = evaluated_cells_by_id(*workbook, *context);
    result.random_cells = random_cells_by_id(*workbook, *context);
    result.store = std::move(*store);
    result.dependency_graph =
        std::make_shared<const eval::dependency::DependencyGraph>(std::move(*graph));
    result.function_iteration_count = context->total_function_iterations;
    result.reference_cell_count = context->total_fetched_cells;
    return result;
}

std::expected<IncrementalCalculationResult, Cancelled> run_incremental_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    const eval::dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const std::optional<CellKeySet>& dirty, CancellationCheck check) {
    return run_incremental_calculation(std::move(workbook), options, graph, std::move(installed),
                                       dirty ? &*dirty : nullptr, check);
}

std::expected<IncrementalCalculationResult, Cancelled> run_incremental_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    const eval::dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const CellKeySet* dirty, CancellationCheck check,
    eval::SharedKeptLookupIndexes kept_lookup_indexes) {
    const bool patch = installed != nullptr && dirty != nullptr;
    const store::SharedCalculationStore previous = installed;
    auto context = eval::orchestration::evaluate_formula_cells(
        *workbook, options, graph, patch ? std::move(installed) : nullptr, patch ? dirty : nullptr,
        check, std::move(kept_lookup_indexes));
    if (!context) return std::unexpected(Cancelled{});
    IncrementalCalculationResult result;
    if (context->spills_unsettled) {
        result.unsettled = true;
        return result;
    }
    result.lookup_indexes = context->lookup_indexes.keep(*context);
    result.evaluated_cells = evaluated_cells_by_id(*workbook, *context);
    result.random_cells = random_cells_by_id(*workbook, *context);
    result.function_iteration_count = context->total_function_iterations;
    result.reference_cell_count = context->total_fetched_cells;
    auto spills = record_spills(workbook, *context, check);
    if (!spills) return std::unexpected(Cancelled{});
    result.spills = std::move(*spills);
    const std::shared_ptr<const workbook::WorkbookModel> recorded =
        result.spills.workbook ? result.spills.workbook : workbook;

    if (!patch) {
        auto store = assemble_every_formula(*recorded, *context, options, check);
        if (!store) return std::unexpected(Cancelled{});
        result.store = std::move(*store);
        return result;
    }

    // Patch path: the dirty cells are prepared and classified as the full pass does them,
    // all direct entries are written first and the array rectangles second, so both paths
    // give the same store.
    store::StorePatch update;
    update.calculation_options = options;
    update.workbook = recorded;
    if (!context->evaluated_spill_anchors.empty() || !context->blocked_spills.empty())
        update.blocked_spills =
            blocked_spills_of_run(*workbook, *context, previous->blocked_spills.get());
    PreparationCauses causes(*context, &*context->dirty_cells);
    // The dirty formulas are the replaced anchors, ascending, with their records beside
    // them; the index key of each is worked out where it is read.
    const store::CellKeyList& formulas = update.replaced_anchors;
    std::vector<const workbook::CellRecord*> formula_records;
    formula_records.reserve(dirty->size());
    SheetPositions formula_sheets(*workbook);
    auto key_of = [&](const CellKey& cell) {
        return eval::CellKey{*formula_sheets.of(cell.sheet_id), cell.row, cell.column};
    };
    {
        // The run looked up each dirty cell's record, in the dirty set's order.
        const std::vector<const workbook::CellRecord*>& records = context->dirty_records;
        if (records.size() != dirty->size())
            throw std::logic_error("a run over dirty cells keeps their records");
        SheetPositions positions(*workbook);
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (check()) return std::unexpected(Cancelled{});
            const CellKey& cell = dirty->cells()[i];
            if (!positions.of(cell.sheet_id)) continue;
            const workbook::CellRecord* record = records[i];
            if (record == nullptr || !record->content.is_formula()) {
                // The formula is gone: its result and everything it anchored go with it.
                update.removed_formulas.push_back(cell);
                continue;
            }
            update.replaced_anchors.push_back(cell);
            formula_records.push_back(record);
        }
    }
    if (!context->requeued_cells.empty()) {
        // The formulas a moved spill made stale were evaluated beside the dirty ones.
        std::vector<std::pair<CellKey, const workbook::CellRecord*>> both;
        both.reserve(formulas.size() + context->requeued_cells.size());
        for (std::size_t i = 0; i < formulas.size(); ++i)
            both.emplace_back(formulas[i], formula_records[i]);
        for (const eval::CellKey& key : context->requeued_cells) {
            if (check()) return std::unexpected(Cancelled{});
            auto cell = stored_key(*workbook, key);
            if (!cell) continue;
            const workbook::CellRecord* record =
                workbook->sheets()[key.sheet].cell(key.row, key.column);
            if (record == nullptr || !record->content.is_formula()) continue;
            both.emplace_back(*cell, record);
        }
        std::ranges::stable_sort(both, {}, [](const auto& entry) { return entry.first; });
        both.erase(std::unique(both.begin(), both.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   both.end());
        update.replaced_anchors.clear();
        formula_records.clear();
        for (const auto& [cell, record] : both) {
            update.replaced_anchors.push_back(cell);
            formula_records.push_back(record);
        }
    }
    const bool direct_only = evaluated_as_direct_formulas(*context, formulas, key_of);
    if (direct_only) {
        // No dirty formula fills a rectangle: each result is classified straight into the
        // patch's cell list, where it stands for the formula's own result too, with its
        // decimal beside it; a number this run evaluated, with no decimal, the common
        // result, goes to the patch as the number alone. Three polls a formula, as the
        // classifying, array and merging walks below ask. Without an anchor listing members
        // in the previous store, every cell written showed nothing or its own result, which
        // is no installed result to read: only this run's decimals can apply.
        const bool run_decimals_only = previous->array_members.len() == 0;
        update.cells_are_own_results = true;
        store::DirectNumbers numbers;
        numbers.reserve(formulas.size());
        for (const CellKey& cell : formulas) {
            if (check() || check() || check()) return std::unexpected(Cancelled{});
            const eval::CellKey key = key_of(cell);
            std::optional<Decimal> exact;
            if (run_decimals_only) {
                if (auto found = context->exact_decimals.find(key);
                    found != context->exact_decimals.end())
                    exact = found->second;
            } else {
                exact = decimal_of_cell(*context, key);
            }
            if (!exact) {
                if (auto slot = context->results.find(key);
                    slot != context->results.end() && slot->second.is_number()) {
                    const workbook::CellValue number =
                        store::normalize_calculated_number(slot->second.as_number());
                    if (number.kind() == workbook::CellValue::Kind::Number) {
                        numbers.emplace_back(cell, number.as_number());
                        continue;
                    }
                }
            }
            // Built in place: the classified result is moved once, into the cell.
            update.cells.emplace_back(
                std::piecewise_construct, std::forward_as_tuple(cell),
                std::forward_as_tuple(classify_formula_cell(*context, options, key, causes),
                                      store::CellOrigin::DirectFormula, std::nullopt));
            if (exact) update.decimals.emplace_back(cell, *exact);
        }
        return install_patch(*previous, std::move(update), check, std::move(result),
                             std::move(numbers));
    }
    update.formula_results.reserve(formulas.size());
    for (const CellKey& cell : formulas) {
        if (check()) return std::unexpected(Cancelled{});
        update.formula_results.emplace_back(
            cell, classify_formula_cell(*context, options, key_of(cell), causes));
    }
    std::vector<std::pair<CellKey, CalculatedCell>> filled;
    for (std::size_t i = 0; i < formulas.size(); ++i) {
        if (check()) return std::unexpected(Cancelled{});
        const CellKey& anchor = formulas[i];
        const eval::CellKey key = key_of(anchor);
        auto array = array_range_of(*context, *formula_records[i], key);
        if (!array) continue;
        if (!write_array(*context, anchor, key.sheet, *array, update.formula_results[i].second,
                         check, [&](const CellKey& cell, CalculatedCell written) {
                             filled.emplace_back(cell, std::move(written));
                         }))
            return std::unexpected(Cancelled{});
    }
    keep_last_writes(filled);
    update.cells.reserve(update.formula_results.size() + filled.size());
    SheetPositions positions(*workbook);
    // Without fills, and with no anchor in the previous store listing members, every cell
    // written is a dirty formula that showed nothing or its own result, which is no
    // installed result to read: only this run's decimals can apply.
    const bool run_decimals_only = filled.empty() && previous->array_members.len() == 0;
    const bool merged = merge_results_and_fills(
        update.formula_results, filled, check,
        [&](const CellKey& cell, const CalculatedResult*, CalculatedCell shown) {
            if (auto index = positions.of(cell.sheet_id)) {
                const eval::CellKey key{*index, cell.row, cell.column};
                if (run_decimals_only) {
                    if (auto exact = context->exact_decimals.find(key);
                        exact != context->exact_decimals.end())
                        update.decimals.emplace_back(cell, exact->second);
                } else if (auto exact = decimal_of_cell(*context, key)) {
                    update.decimals.emplace_back(cell, *exact);
                }
            }
            update.cells.emplace_back(cell, std::move(shown));
        });
    if (!merged) return std::unexpected(Cancelled{});
    return install_patch(*previous, std::move(update), check, std::move(result));
}

}  // namespace gridmint::calculation::pipeline
