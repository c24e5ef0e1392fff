#include "calculation/pipeline/calculation_passes.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation/eval/orchestration/passes.hpp"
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
std::optional<std::uint64_t> sheet_index_of(const workbook::WorkbookModel& workbook, std::uint32_t sheet_id) {
    const workbook::Sheet* sheet = workbook.sheet_by_id(sheet_id);
    if (sheet == nullptr) return std::nullopt;
    return static_cast<std::uint64_t>(sheet - workbook.sheets().data());
}

// The context's evaluated cells named by sheet id; out-of-range entries are dropped.
CellKeySet evaluated_cells_by_id(const workbook::WorkbookModel& workbook, const eval::EvaluationContext& context) {
    CellKeySet cells;
    const auto& sheets = workbook.sheets();
    for (const eval::CellKey& cell : context.evaluated_cells) {
        if (cell.sheet >= sheets.size() || !valid_address(cell.row, cell.column)) continue;
        cells.insert(cells.end(), CellKey{sheets[cell.sheet].id().value(), cell.row, cell.column});
    }
    return cells;
}

bool unavailable_error(const EvalValue& value) {
    return value.is_error() &&
           (value.as_error() == CalculationErrorKind::Unsupported || is_resource_limit(value.as_error()));
}

// The result of one formula cell, the first rule that applies: this run's value (an
// Unsupported or resource-limit error is no value), the preparation cause, a cycle, a
// blocked cell, then the cell's value as evaluation reads it.
CalculatedResult classify_formula_cell(const eval::EvaluationContext& context, const CalculationOptions& options,
                                       const eval::CellKey& key, const UnavailableCause* cause,
                                       const std::set<eval::CellKey>& cause_cells) {
    if (auto slot = context.results.find(key); slot != context.results.end() && !unavailable_error(slot->second))
        return store::normalize_calculated_value(slot->second);
    if (cause != nullptr) return *cause;
    if (context.cyclic_cells.contains(key)) return UnavailableCause::create(Reason::CircularReference);
    if (context.blocked_cells.contains(key)) return UnavailableCause::create(Reason::BlockedByUpstream);
    EvalValue value = eval::stored_value_to_eval_value(context, key);
    if (value.is_error() && value.as_error() == CalculationErrorKind::Unsupported) {
        const ParsedFormula* parsed = eval::parsed_formula_of_cell(context, key);
        if (parsed != nullptr && requires_missing_volatile_input(options, context, key.sheet, parsed->expr))
            return UnavailableCause::create(Reason::VolatileInputMissing);
        if (eval::has_failed_precedent(context, key, cause_cells))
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

std::optional<ArrayRange> array_range_of(const eval::EvaluationContext& context, const workbook::CellRecord& record,
                                         const eval::CellKey& key) {
    const auto& metadata = record.content.as_formula().metadata;
    if (const auto* legacy = std::get_if<fm::LegacyArray>(&metadata)) {
        const auto& r = legacy->range;
        if (r.start().row() != key.row || r.start().column() != key.column) return std::nullopt;
        const bool fits = array_fits(std::uint64_t{r.end().row()} - r.start().row() + 1,
                                     std::uint64_t{r.end().column()} - r.start().column() + 1,
                                     context.options.limits);
        return ArrayRange{{r.start().row(), r.start().column(), r.end().row(), r.end().column()},
                          store::CellOrigin::LegacyArray, !fits};
    }
    if (std::holds_alternative<fm::DynamicArray>(metadata)) {
        auto placed = context.placed_spills.find(key);
        if (placed == context.placed_spills.end()) return std::nullopt;
        const runtime::CellRange& r = placed->second.area.range;
        if (!valid_address(r.start_row, r.start_column)) throw std::logic_error("resolved dynamic start is valid");
        if (!valid_address(r.end_row, r.end_column)) throw std::logic_error("resolved dynamic end is valid");
        if (r.start_row > r.end_row || r.start_column > r.end_column)
            throw std::logic_error("resolved dynamic range is ordered");
        return ArrayRange{{r.start_row, r.start_column, r.end_row, r.end_column}, store::CellOrigin::DynamicSpill};
    }
    return std::nullopt;
}

// Writes the cells of one array anchored at `anchor`. False when cancelled.
bool write_array(const eval::EvaluationContext& context, const CellKey& anchor, std::uint64_t sheet_index,
                 const ArrayRange& array, const CalculatedResult& anchor_result, CellMap<CalculatedCell>& out,
                 CancellationCheck check) {
    const store::ArrayPlacement placement{array.rect, anchor};
    if (array.anchor_only) {
        if (check()) return false;
        out.insert_or_assign(anchor, CalculatedCell{anchor_result, array.origin, placement});
        return true;
    }
    const bool unavailable = std::holds_alternative<store::UnavailableResult>(anchor_result);
    for (std::uint32_t row = array.rect.start_row; row <= array.rect.end_row; ++row) {
        for (std::uint32_t column = array.rect.start_column; column <= array.rect.end_column; ++column) {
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
            out.insert_or_assign(CellKey{anchor.sheet_id, row, column},
                                 CalculatedCell{std::move(result), array.origin, placement});
        }
    }
    return true;
}

// The exact decimals of the materialized cells: this run's, else the base store's.
std::expected<CellMap<Decimal>, Cancelled> collect_decimals(const workbook::WorkbookModel& workbook,
                                                           const eval::EvaluationContext& context,
                                                           const CellMap<CalculatedCell>& cells,
                                                           CancellationCheck check) {
    CellMap<Decimal> decimals;
    for (const auto& [cell, entry] : cells) {
        if (check()) return std::unexpected(Cancelled{});
        auto index = sheet_index_of(workbook, cell.sheet_id);
        if (!index) continue;
        const eval::CellKey key{*index, cell.row, cell.column};
        if (auto exact = context.exact_decimals.find(key); exact != context.exact_decimals.end()) {
            decimals.emplace_hint(decimals.end(), cell, exact->second);
            continue;
        }
        if (!context.installed_store || !valid_address(cell.row, cell.column)) continue;
        if (!eval::read_calculation_slot(context, key)) continue;
        if (auto exact = eval::installed_exact_decimal(context, key))
            decimals.emplace_hint(decimals.end(), cell, *exact);
    }
    return decimals;
}

struct CollectedResults {
    CellMap<CalculatedResult> results;
    CellMap<CalculatedCell> cells;
    CellMap<Decimal> decimals;
};

// Preparation, causes, results, materialized cells and decimals of every formula cell.
std::expected<CollectedResults, Cancelled> collect_every_formula(const workbook::WorkbookModel& workbook,
                                                                const eval::EvaluationContext& context,
                                                                const CalculationOptions& options,
                                                                CancellationCheck check) {
    struct Prepared {
        CellKey cell;
        eval::CellKey key;
        std::optional<UnavailableCause> first;
    };
    std::vector<Prepared> prepared;
    const auto& sheets = workbook.sheets();
    std::size_t formula_count = 0;
    for (const workbook::Sheet& sheet : sheets) formula_count += sheet.formula_cells().size();
    prepared.reserve(formula_count);
    std::set<eval::CellKey> cause_cells;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        const workbook::Sheet& sheet = sheets[s];
        for (const workbook::CellPosition& position : sheet.formula_cells()) {
            if (check()) return std::unexpected(Cancelled{});
            const workbook::CellRecord* record = sheet.cell(position.first, position.second);
            if (record == nullptr || !record->content.is_formula()) continue;
            auto causes = prepare_formula_for_evaluation(context, s, *record);
            Prepared entry{{sheet.id().value(), record->row, record->column}, {s, record->row, record->column},
                           std::nullopt};
            if (!causes.empty()) {
                entry.first = std::move(causes.front());
                cause_cells.insert(entry.key);
            }
            prepared.push_back(std::move(entry));
        }
    }
    // Classified once every cause is known: a formula reading a cell with a cause is
    // reported through it.
    CollectedResults out;
    for (const Prepared& entry : prepared) {
        if (check()) return std::unexpected(Cancelled{});
        out.results.insert_or_assign(
            out.results.end(), entry.cell,
            classify_formula_cell(context, options, entry.key, entry.first ? &*entry.first : nullptr, cause_cells));
    }
    auto cells = collect_materialized_cells(workbook, context, out.results, check);
    if (!cells) return std::unexpected(Cancelled{});
    out.cells = std::move(*cells);
    auto decimals = collect_decimals(workbook, context, out.cells, check);
    if (!decimals) return std::unexpected(Cancelled{});
    out.decimals = std::move(*decimals);
    return out;
}

}  // namespace

std::expected<CellMap<CalculatedCell>, Cancelled> collect_materialized_cells(const workbook::WorkbookModel& workbook,
                                                                            const eval::EvaluationContext& context,
                                                                            const CellMap<CalculatedResult>& results,
                                                                            CancellationCheck check) {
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
            auto array = array_range_of(context, *record, {s, record->row, record->column});
            if (!array) continue;
            const CellKey anchor{sheet.id().value(), record->row, record->column};
            auto found = results.find(anchor);
            if (found == results.end()) continue;
            if (!write_array(context, anchor, s, *array, found->second, cells, check))
                return std::unexpected(Cancelled{});
        }
    }
    return cells;
}

std::expected<FullCalculationResult, Cancelled> run_full_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    CancellationCheck check) {
    auto context = eval::name_graph::evaluate_name_graph(*workbook, options, check);
    if (!context) return std::unexpected(Cancelled{});
    FullCalculationResult result;
    result.evaluated_cells = evaluated_cells_by_id(*workbook, *context);
    auto collected = collect_every_formula(*workbook, *context, options, check);
    if (!collected) return std::unexpected(Cancelled{});
    auto store = store::assemble_calculation_store(std::move(collected->results), std::move(collected->cells),
                                                   std::move(collected->decimals), *workbook, options, check);
    if (!store) return std::unexpected(Cancelled{});
    auto graph = eval::dependency::build_dependency_graph(*context, check);
    if (!graph) return std::unexpected(Cancelled{});
    result.store = std::move(*store);
    result.dependency_graph = std::make_shared<const eval::dependency::DependencyGraph>(std::move(*graph));
    result.function_iteration_count = context->total_function_iterations;
    result.reference_cell_count = context->total_fetched_cells;
    return result;
}

std::expected<IncrementalCalculationResult, Cancelled> run_incremental_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    const eval::dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const std::optional<CellKeySet>& dirty, CancellationCheck check) {
    const bool patch = installed != nullptr && dirty.has_value();
    const store::SharedCalculationStore previous = installed;
    auto context = eval::orchestration::evaluate_formula_cells(
        *workbook, options, graph, patch ? std::move(installed) : nullptr,
        patch ? dirty : std::optional<CellKeySet>{}, check);
    if (!context) return std::unexpected(Cancelled{});
    IncrementalCalculationResult result;
    result.evaluated_cells = evaluated_cells_by_id(*workbook, *context);
    result.function_iteration_count = context->total_function_iterations;
    result.reference_cell_count = context->total_fetched_cells;

    if (!patch) {
        auto collected = collect_every_formula(*workbook, *context, options, check);
        if (!collected) return std::unexpected(Cancelled{});
        auto store = store::assemble_calculation_store(std::move(collected->results), std::move(collected->cells),
                                                       std::move(collected->decimals), *workbook, options, check);
        if (!store) return std::unexpected(Cancelled{});
        result.store = std::move(*store);
        return result;
    }

    // Patch path: the dirty cells are prepared and classified as the full pass does them,
    // all direct entries are written first and the array rectangles second, so both paths
    // give the same store.
    store::CalculationStoreUpdate update;
    update.calculation_options = options;
    update.workbook = workbook;
    std::set<eval::CellKey> cause_cells;
    struct DirtyFormula {
        CellKey cell;
        eval::CellKey key;
        const workbook::CellRecord* record;
        std::optional<UnavailableCause> first;
    };
    std::vector<DirtyFormula> formulas;
    for (const CellKey& cell : *dirty) {
        if (check()) return std::unexpected(Cancelled{});
        auto index = sheet_index_of(*workbook, cell.sheet_id);
        if (!index) continue;
        const workbook::CellRecord* record = workbook->sheets()[*index].cell(cell.row, cell.column);
        if (record == nullptr || !record->content.is_formula()) {
            // The formula is gone: its result and everything it anchored go with it.
            update.removed_formulas.insert(update.removed_formulas.end(), cell);
            continue;
        }
        update.replaced_anchors.insert(update.replaced_anchors.end(), cell);
        const eval::CellKey key{*index, cell.row, cell.column};
        auto causes = prepare_formula_for_evaluation(*context, *index, *record);
        DirtyFormula entry{cell, key, record, std::nullopt};
        if (!causes.empty()) {
            entry.first = std::move(causes.front());
            cause_cells.insert(key);
        }
        formulas.push_back(std::move(entry));
    }
    for (const DirtyFormula& entry : formulas) {
        if (check()) return std::unexpected(Cancelled{});
        update.formula_result_updates.insert_or_assign(
            update.formula_result_updates.end(), entry.cell,
            classify_formula_cell(*context, options, entry.key, entry.first ? &*entry.first : nullptr, cause_cells));
    }
    for (const auto& [cell, result] : update.formula_result_updates) {
        if (check()) return std::unexpected(Cancelled{});
        update.cell_updates.emplace_hint(update.cell_updates.end(), cell, CalculatedCell::direct(result));
    }
    for (const DirtyFormula& entry : formulas) {
        if (check()) return std::unexpected(Cancelled{});
        auto array = array_range_of(*context, *entry.record, entry.key);
        if (!array) continue;
        if (!write_array(*context, entry.cell, entry.key.sheet, *array, update.formula_result_updates.at(entry.cell),
                         update.cell_updates, check))
            return std::unexpected(Cancelled{});
    }
    if (!update.cell_updates.empty()) {
        auto decimals = collect_decimals(*workbook, *context, update.cell_updates, check);
        if (!decimals) return std::unexpected(Cancelled{});
        update.decimal_result_updates = std::move(*decimals);
    }
    auto store = store::build_calculation_store(*previous, std::move(update), check);
    if (!store) return std::unexpected(Cancelled{});
    result.store = std::move(*store);
    return result;
}

}  // namespace gridmint::calculation::pipeline
