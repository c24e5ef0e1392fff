#include "calculation/eval/orchestration/passes.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/eval/lookup_index_results.hpp"
#include "calculation/eval/orchestration/evaluation_order.hpp"
#include "calculation/eval/orchestration/shape_program.hpp"
#include "calculation/functions/dispatch.hpp"
#include "workbook/sheet.hpp"
#include "workbook/table_topology.hpp"

namespace gridmint::calculation::eval::orchestration {

namespace {

using expression::ArrayValue;
using expression::EvalResult;
using Kind = CalculationErrorKind;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A dirty set of at least 1/kOrderWalkRatio of the ordered formulas is put in order by a
// walk over the whole order rather than by a position lookup per dirty cell.
constexpr std::size_t kOrderWalkRatio = 8;

bool valid_address(const CellKey& key) {
    return key.row >= 1 && key.row <= kMaxRow && key.column >= 1 && key.column <= kMaxColumn;
}

const workbook::CellRecord* stored_cell(const EvaluationContext& context, const CellKey& key) {
    const auto& sheets = context.workbook->sheets();
    if (key.sheet >= sheets.size() || !valid_address(key)) return nullptr;
    return sheets[key.sheet].cell(key.row, key.column);
}

// Writes one cell of the run. A blank is stored as 0; a decimal goes with a number only,
// and a cell written again without one loses the decimal of its earlier value.
void write_result(EvaluationContext& context, const CellKey& key, EvalValue value,
                  const std::optional<Decimal>& exact) {
    if (value.is_blank()) value = EvalValue::number(0.0);
    const bool number = value.is_number();
    context.results.insert_or_assign(key, std::move(value));
    forget_line_indexes_at(context, key);
    if (number && exact)
        context.exact_decimals.insert_or_assign(key, *exact);
    else
        context.exact_decimals.erase(key);
}

// write_result of a number without an exact decimal.
void write_number(EvaluationContext& context, const CellKey& key, double number) {
    context.results.assign_number(key, number);
    forget_line_indexes_at(context, key);
    if (!context.exact_decimals.empty()) context.exact_decimals.erase(key);
}

// A member of a fill or spill (any cell but the formula's own).
void write_member(EvaluationContext& context, const CellKey& key, EvalValue value,
                  const std::optional<Decimal>& exact) {
    context.results_hold_value_cells = true;
    write_result(context, key, std::move(value), exact);
}

void write_error(EvaluationContext& context, const CellKey& key, Kind kind) {
    write_result(context, key, EvalValue::error(kind), std::nullopt);
}

struct CellClass {
    enum class Kind : std::uint8_t { Direct, LegacyArray, DynamicArray } kind = Kind::Direct;
    runtime::CellRange range;  // legacy: the stored range
    // Dynamic: entered as an ordinary formula, whose single value is a direct result.
    bool ordinary_until_spilled = false;
};

// Whether `record`, the cell's stored record (null for none), is evaluated as a direct
// formula or no formula: most records are formulas of no array kind, or cells inside an
// array that another cell anchors.
bool stored_as_direct(const workbook::CellRecord* record, const CellKey& key) {
    if (record == nullptr || !record->content.is_formula()) return true;
    const auto& metadata = record->content.as_formula().metadata();
    auto starts_here = [&](const workbook::CellRange& r) {
        return r.start().row() == key.row && r.start().column() == key.column;
    };
    if (const auto* legacy = std::get_if<workbook::formula_metadata::LegacyArray>(&metadata))
        return !starts_here(legacy->range);
    if (const auto* dynamic = std::get_if<workbook::formula_metadata::DynamicArray>(&metadata))
        return dynamic->range && !starts_here(*dynamic->range);
    return true;
}

// `record` is the cell's stored record (null for none).
CellClass classify(const workbook::CellRecord* record, const CellKey& key) {
    if (stored_as_direct(record, key)) return {};
    // An array formula anchored here: a legacy one, or a dynamic one.
    const auto& metadata = record->content.as_formula().metadata();
    if (const auto* legacy = std::get_if<workbook::formula_metadata::LegacyArray>(&metadata)) {
        const workbook::CellRange& r = legacy->range;
        return {CellClass::Kind::LegacyArray,
                {r.start().row(), r.start().column(), r.end().row(), r.end().column()}};
    }
    return {CellClass::Kind::DynamicArray,
            {},
            std::get<workbook::formula_metadata::DynamicArray>(metadata).ordinary_until_spilled};
}

// Whether an array range has no more cells than max_array_cells.
bool range_fits(const runtime::CellRange& range, const CalculationLimits& limits) {
    return array_fits(std::uint64_t{range.end_row} - range.start_row + 1,
                      std::uint64_t{range.end_column} - range.start_column + 1, limits);
}

// Returns true when cancelled.
bool store_legacy(EvaluationContext& context, const CellKey& key, const runtime::CellRange& range,
                  const std::expected<ArrayValue, Kind>& outcome, CancellationCheck check) {
    if (!range_fits(range, context.options.limits)) {
        write_error(context, key, resource_limit(CalculationLimitKind::ArrayCells));
        return false;
    }
    if (!outcome) {
        write_error(context, key, outcome.error());
        return false;
    }
    const ArrayValue& array = *outcome;
    for (std::uint32_t r = range.start_row; r <= range.end_row; ++r) {
        for (std::uint32_t c = range.start_column; c <= range.end_column; ++c) {
            if (check()) return true;
            const CellKey cell{key.sheet, r, c};
            // A single row repeats down the range and a single column across it (a single
            // value both ways); past the array's other extent a cell is "#N/A".
            const std::uint32_t row = array.rows == 1 ? 0 : r - range.start_row;
            const std::uint32_t column = array.columns == 1 ? 0 : c - range.start_column;
            if (row >= array.rows || column >= array.columns) {
                write_member(context, cell, EvalValue::error(Kind::NA), std::nullopt);
                continue;
            }
            const std::size_t index = std::size_t{row} * array.columns + column;
            write_member(context, cell, array.values[index], array.exacts[index]);
        }
    }
    return false;
}

bool contains_cell(const runtime::CellRange& r, std::uint32_t row, std::uint32_t column) {
    return r.start_row <= row && row <= r.end_row && r.start_column <= column &&
           column <= r.end_column;
}

bool meets(const runtime::CellRange& a, const workbook::CellRange& b) {
    return a.start_row <= b.end().row() && b.start().row() <= a.end_row &&
           a.start_column <= b.end().column() && b.start().column() <= a.end_column;
}

// Whether the stored value cell at `cell` is a spilled value the workbook keeps for an
// anchor's recorded spill rather than an entry of its own.
bool recorded_spill_value(const EvaluationContext& context, const CellKey& cell) {
    if (context.recorded_spills.empty()) return false;
    auto position = context.recorded_index.first_containing(context.recorded_spills, cell.sheet,
                                                            cell.row, cell.column);
    return position && context.recorded_spills[*position].anchor != cell;
}

// Whether something occupies a cell a spill would cover: a result of this run, a current
// installed result, a stored formula or a stored value of its own.
bool occupied(const EvaluationContext& context, const CellKey& cell) {
    if (context.results.contains(cell)) return true;
    if (read_calculation_slot(context, cell)) return true;
    const workbook::CellRecord* record = stored_cell(context, cell);
    if (record == nullptr) return false;
    return record->content.is_formula() || !recorded_spill_value(context, cell);
}

// Whether a spill over `area` on `sheet` would cover a merged cell or a table, where no
// spill may go.
bool spills_into_merge_or_table(const EvaluationContext& context, std::uint64_t sheet,
                                const runtime::CellRange& area) {
    const auto& sheets = context.workbook->sheets();
    if (sheet >= sheets.size()) return false;
    for (const workbook::CellRange& merged : sheets[sheet].merged_ranges())
        if (meets(area, merged)) return true;
    for (const workbook::Table& table : sheets[sheet].tables())
        if (meets(area, table.range)) return true;
    return false;
}

// The rectangle the anchor's entry among the spill ranges covers, none when it covers the
// anchor alone or has no entry.
std::optional<runtime::CellRange> current_spill(const EvaluationContext& context,
                                                const CellKey& key) {
    auto position = context.spill_index.position_of(key);
    if (!position) return std::nullopt;
    const runtime::CellRange& r = context.spill_ranges[*position].range;
    if (r == SpillIndex::no_spill || (r.start_row == r.end_row && r.start_column == r.end_column))
        return std::nullopt;
    return r;
}

bool within(const std::optional<runtime::CellRange>& inner,
            const std::optional<runtime::CellRange>& outer) {
    if (!inner) return true;
    return outer && outer->start_row <= inner->start_row && inner->end_row <= outer->end_row &&
           outer->start_column <= inner->start_column && inner->end_column <= outer->end_column;
}

// Sets the anchor's entry among the spill ranges to what it covers now, none for the
// anchor alone, and records the change when the spill moved or covers cells the run's
// precedents do not give the anchor.
void follow_spill(EvaluationContext& context, const CellKey& key,
                  const std::optional<runtime::SheetArea>& area) {
    const std::optional<runtime::CellRange> before = current_spill(context, key);
    std::optional<runtime::CellRange> after;
    if (area && (area->range.start_row != area->range.end_row ||
                 area->range.start_column != area->range.end_column))
        after = area->range;
    if (auto position = context.spill_index.position_of(key)) {
        SpillRange& spill = context.spill_ranges[*position];
        const runtime::CellRange was = spill.range;
        const runtime::CellRange now = after ? *after : SpillIndex::no_spill;
        if (!(was == now)) {
            spill.range = now;
            spill.whole_column = after && area->whole_column;
            context.spill_index.moved(context.spill_ranges, *position, was);
        }
    } else if (after) {
        context.spill_ranges.push_back({key, key.sheet, *after, area->whole_column, true});
        context.spill_index.added(context.spill_ranges, context.spill_ranges.size() - 1);
    }
    std::optional<runtime::CellRange> known;
    if (auto found = context.known_spills.find(key); found != context.known_spills.end())
        known = found->second;
    if (before != after || !within(after, known) || !within(before, known))
        context.spill_changes.push_back({key, before, after});
}

// Takes back the cells an earlier evaluation of the anchor in this run spilled into.
void withdraw_spill(EvaluationContext& context, const CellKey& key) {
    auto placed = context.placed_spills.find(key);
    if (placed == context.placed_spills.end()) return;
    const runtime::CellRange r = placed->second.area.range;
    context.placed_spills.erase(placed);
    for (std::uint32_t row = r.start_row; row <= r.end_row; ++row)
        for (std::uint32_t column = r.start_column; column <= r.end_column; ++column)
            if (row != key.row || column != key.column) {
                context.results.erase({key.sheet, row, column});
                forget_line_indexes_at(context, {key.sheet, row, column});
                context.exact_decimals.erase({key.sheet, row, column});
            }
}

// A dynamic-array anchor spills over exactly the size of its result, wherever nothing
// stands in the way; the recorded range only tells which stored values are its own
// spilled values. Returns true when cancelled.
bool store_dynamic(EvaluationContext& context, const CellKey& key,
                   const std::expected<ArrayValue, Kind>& outcome, bool ordinary_when_single,
                   CancellationCheck check) {
    withdraw_spill(context, key);
    context.blocked_spills.erase(key);
    context.evaluated_spill_anchors.push_back(key);
    if (!outcome) {
        write_error(context, key, outcome.error());
        follow_spill(context, key, std::nullopt);
        return false;
    }
    const ArrayValue& array = *outcome;
    auto area = runtime::area_from_origin_and_size(key.sheet, key.row, key.column, array.rows,
                                                   array.columns);
    if (!area) {
        write_error(context, key, Kind::Spill);
        follow_spill(context, key, std::nullopt);
        return false;
    }
    const runtime::CellRange& r = area->range;
    auto blocked = [&] {
        write_error(context, key, Kind::Spill);
        context.blocked_spills.insert_or_assign(key, r);
        follow_spill(context, key, std::nullopt);
        return false;
    };
    const bool single = r.start_row == r.end_row && r.start_column == r.end_column;
    if (single && ordinary_when_single) {
        // No spill: the one value is the formula's result, as an ordinary formula's.
        write_result(context, key, array.values[0], array.exacts[0]);
        follow_spill(context, key, std::nullopt);
        return false;
    }
    if (!single && spills_into_merge_or_table(context, key.sheet, r)) return blocked();
    for (std::uint32_t row = r.start_row; row <= r.end_row; ++row) {
        for (std::uint32_t column = r.start_column; column <= r.end_column; ++column) {
            if (row == key.row && column == key.column) continue;
            if (check()) return true;
            if (occupied(context, {key.sheet, row, column})) return blocked();
        }
    }
    // Every spill placed in this run is also among the spill ranges, so one indexed search
    // covers both the placed spills and the known ranges.
    if (check()) return true;
    if (!single && context.spill_index.first_intersecting(context.spill_ranges, key.sheet, r, key))
        return blocked();
    for (std::uint32_t row = r.start_row; row <= r.end_row; ++row) {
        for (std::uint32_t column = r.start_column; column <= r.end_column; ++column) {
            if (check()) return true;
            const std::size_t index =
                std::size_t{row - r.start_row} * array.columns + (column - r.start_column);
            if (row == key.row && column == key.column)
                write_result(context, key, array.values[index], array.exacts[index]);
            else
                write_member(context, {key.sheet, row, column}, array.values[index],
                             array.exacts[index]);
        }
    }
    context.placed_spills.insert_or_assign(key, PlacedSpill{*area});
    follow_spill(context, key, area);
    return false;
}

// Adds the cells a run took up to evaluated_formulas once the run is over (nothing reads
// the list meanwhile, and a cancelled run keeps nothing). The order is usually ascending
// already: ready formulas are taken smallest first. A caller done with the order hands it
// over, and a wide run's cells are then not copied again.
void record_evaluated_cells(EvaluationContext& context, std::vector<CellKey> sorted) {
    if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
    if (context.evaluated_formulas.empty()) {
        context.evaluated_formulas = std::move(sorted);
        return;
    }
    std::vector<CellKey> both;
    both.reserve(context.evaluated_formulas.size() + sorted.size());
    std::set_union(context.evaluated_formulas.begin(), context.evaluated_formulas.end(),
                   sorted.begin(), sorted.end(), std::back_inserter(both));
    context.evaluated_formulas = std::move(both);
}

// Records a names pass's order as taken up and keeps it as ordered_formulas. An ascending
// order holding every cell taken up so far (a full calculation's, as a rule) becomes
// evaluated_formulas itself and is not copied; any other is copied for the list first.
void record_ordered_cells(EvaluationContext& context, CellSequence order, bool in_key_order) {
    if (!in_key_order && !std::is_sorted(order.begin(), order.end())) {
        std::vector<CellKey> own = std::move(order).release();
        record_evaluated_cells(context, own);
        context.ordered_formulas.assign(std::move(own));
        return;
    }
    if (!context.evaluated_formulas.empty()) {
        std::vector<CellKey> both;
        both.reserve(context.evaluated_formulas.size() + order.size());
        std::set_union(context.evaluated_formulas.begin(), context.evaluated_formulas.end(),
                       order.begin(), order.end(), std::back_inserter(both));
        if (both.size() != order.size()) {  // an earlier pass took up cells this one did not
            context.evaluated_formulas = std::move(both);
            context.ordered_formulas.assign(std::move(order).release());
            return;
        }
    }
    context.evaluated_formulas = std::move(order);
    context.ordered_formulas.assign_evaluated();
}

// The formulas and cell records of the cells a pass takes up one after another. Passes
// take ready formulas smallest first, so the next cell is mostly the next formula of the
// map or one a few formulas on (a dirty column among clean ones), and the next record
// along the sheet: both are found by a few steps from the previous one instead of a
// search from the root.
class FormulaCellReader {
public:
    explicit FormulaCellReader(const EvaluationContext& context) : context_(context) {
        if (!context.formulas) return;
        next_formula_ = context.formulas->end();
        // Where the map packs every formula, its key table is stepped through directly.
        if (context.formulas->size() == context.formulas->packed_size() &&
            context.formulas->shared_keys()) {
            packed_keys_ = context.formulas->shared_keys();
            next_packed_ = packed_keys_->keys().size();
        }
    }

    // The parsed formula of the cell, as parsed_formula_of_cell finds it.
    const FormulaShape* formula(const CellKey& key) {
        if (!context_.formulas) return nullptr;
        const FormulaMap& formulas = *context_.formulas;
        if (packed_keys_) {
            const std::vector<CellKey>& keys = packed_keys_->keys();
            for (int step = 0; step < 4 && next_packed_ < keys.size(); ++step) {
                const CellKey& at = keys[next_packed_];
                if (key < at) break;
                ++next_packed_;
                if (at == key) return formulas.packed_shape(next_packed_ - 1);
            }
            auto position = formulas.packed_position(key);
            if (!position) return nullptr;
            next_packed_ = *position + 1;
            return formulas.packed_shape(*position);
        }
        for (int step = 0; step < 4 && next_formula_ != formulas.end(); ++step) {
            // One look at the entry per step: each costs a check of the map's two parts.
            const auto entry = *next_formula_;
            if (key < entry.first) break;
            ++next_formula_;
            if (entry.first == key) return entry.second.get();
        }
        auto found = formulas.find(key);
        if (found == formulas.end()) return nullptr;
        next_formula_ = std::next(found);
        return found->second.get();
    }

    // The cell's stored record, as stored_cell finds it.
    const workbook::CellRecord* record(const CellKey& key) {
        const auto& sheets = context_.workbook->sheets();
        if (key.sheet >= sheets.size() || !valid_address(key)) return nullptr;
        if (!cursor_ || cursor_sheet_ != key.sheet) {
            cursor_.emplace(sheets[key.sheet]);
            cursor_sheet_ = key.sheet;
        }
        return cursor_->cell(key.row, key.column);
    }

private:
    const EvaluationContext& context_;
    FormulaMap::const_iterator next_formula_;
    std::shared_ptr<const SortedCellKeys<CellKey>>
        packed_keys_;  // every formula's key, when all are packed
    std::size_t next_packed_ = 0;
    std::optional<workbook::Sheet::CellCursor> cursor_;
    std::uint64_t cursor_sheet_ = 0;
};

// The error a cell gets without being evaluated, if any.
std::optional<Kind> fixed_error(const EvaluationContext& context, const CellKey& key,
                                const FormulaShape* formula) {
    if (formula == nullptr) return Kind::Unsupported;
    // Most workbooks have neither: the sets are not searched then.
    if (!context.deep_name_cells.empty() && context.deep_name_cells.contains(key))
        return resource_limit(CalculationLimitKind::FormulaNestingDepth);
    if (!context.circular_name_cells.empty() && context.circular_name_cells.contains(key))
        return Kind::Unsupported;
    return std::nullopt;
}

EvaluationFrame cell_frame(const EvaluationContext& context, const CellKey& key,
                           const FormulaShape* formula, EvaluationCounters& counters,
                           CancellationCheck check, CellReadCursor* cell_reads) {
    counters.request_work = context.request_work;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.cancellation = check;
    frame.sheet = key.sheet;
    frame.row = key.row;
    frame.column = key.column;
    if (formula != nullptr) frame.shift = formula->shift_at(key.row, key.column);
    frame.charge_iterations = true;
    frame.cell_reads = cell_reads;
    return frame;
}

void add_totals(EvaluationContext& context, const EvaluationCounters& counters) {
    context.total_function_iterations =
        saturating_add(context.total_function_iterations, counters.function_iterations);
    context.total_fetched_cells =
        saturating_add(context.total_fetched_cells, counters.fetched_cells);
    context.request_work = saturating_add(context.request_work, counters.work());
}

// A cell that the request-wide limit stopped has that limit's error as its result, whatever
// the formula made of the refused step (IFERROR cannot hide it).
constexpr Kind kCalculationWork = resource_limit(CalculationLimitKind::CalculationWork);

// Whether a targeted run found inputs without a result: the cell is then left for later.
bool inputs_missing(const EvaluationContext& context) {
    return context.discovered_inputs != nullptr && !context.discovered_inputs->empty();
}

// The polls a shape program made before it gave up a cell, answered again to the walk of
// that cell: its first polls are the program's, in the same order, so the check is polled
// as often and answers the same as if the walk had run alone.
struct ReplayedPolls {
    CancellationCheck check;
    mutable std::uint32_t left;  // polls still to answer from the record
    bool last;                   // the answer of the program's last poll (earlier ones: no)
    bool operator()() const {
        if (left == 0) return check();
        return --left == 0 ? last : false;
    }
};

void evaluate_direct_cell_by_tree(EvaluationContext& context, const CellKey& key,
                                  const FormulaShape* formula, std::optional<Kind> fixed,
                                  CancellationCheck check, CellReadCursor* cell_reads);

// A cell stored as a direct formula: one scalar, no array state. Never cancelled (the
// cell's reads answer a cancellation with their error value). A cell whose shape has a
// program is evaluated by it, unless it gives up.
void evaluate_direct_cell(EvaluationContext& context, const CellKey& key,
                          const FormulaShape* formula, CancellationCheck check,
                          CellReadCursor* cell_reads, ShapePrograms* programs = nullptr) {
    const std::optional<Kind> fixed = fixed_error(context, key, formula);
    if (!fixed && programs != nullptr && cell_reads != nullptr) {
        if (ShapePrograms::Entry* entry = programs->find(*formula, key)) {
            const ShapeProgram::Outcome outcome = entry->program->run(
                *cell_reads, check, key, formula->shift_at(key.row, key.column));
            programs->ran(*entry, outcome.done);
            if (outcome.done) {
                write_number(context, key, outcome.value);
                EvaluationCounters counters;
                counters.fetched_cells = outcome.fetched_cells;
                add_totals(context, counters);
                return;
            }
            cell_reads->drop_pending_read();
            if (outcome.polls > 0) {
                const ReplayedPolls replay{check, outcome.polls, outcome.last_poll};
                evaluate_direct_cell_by_tree(context, key, formula, fixed,
                                             CancellationCheck::from(replay), cell_reads);
                return;
            }
        }
    }
    evaluate_direct_cell_by_tree(context, key, formula, fixed, check, cell_reads);
}

void evaluate_direct_cell_by_tree(EvaluationContext& context, const CellKey& key,
                                  const FormulaShape* formula, std::optional<Kind> fixed,
                                  CancellationCheck check, CellReadCursor* cell_reads) {
    EvaluationCounters counters;
    const EvaluationFrame frame = cell_frame(context, key, formula, counters, check, cell_reads);
    EvalResult scalar = fixed ? EvalResult::error(*fixed)
                              : expression::evaluate_formula_scalar(context, frame, formula->expr);
    if (counters.calculation_work_exceeded) scalar = EvalResult::error(kCalculationWork);
    if (!inputs_missing(context)) write_result(context, key, std::move(scalar.value), scalar.exact);
    add_totals(context, counters);
}

bool evaluate_cell(EvaluationContext& context, const CellKey& key, const FormulaShape* formula,
                   const workbook::CellRecord* record, CancellationCheck check,
                   CellReadCursor* cell_reads = nullptr, ShapePrograms* programs = nullptr) {
    const CellClass cell_class = classify(record, key);
    if (cell_class.kind == CellClass::Kind::Direct) {
        evaluate_direct_cell(context, key, formula, check, cell_reads, programs);
        return false;
    }
    context.evaluated_array_formulas = true;
    const std::optional<Kind> fixed = fixed_error(context, key, formula);
    EvaluationCounters counters;
    const EvaluationFrame frame = cell_frame(context, key, formula, counters, check, cell_reads);
    std::expected<ArrayValue, Kind> array =
        fixed ? std::expected<ArrayValue, Kind>(std::unexpect, *fixed)
              : expression::evaluate_formula(context, frame, formula->expr);
    if (counters.calculation_work_exceeded) array = std::unexpected(kCalculationWork);
    if (inputs_missing(context)) {
        add_totals(context, counters);
        return false;
    }
    const bool cancelled =
        cell_class.kind == CellClass::Kind::LegacyArray
            ? store_legacy(context, key, cell_class.range, array, check)
            : store_dynamic(context, key, array, cell_class.ordinary_until_spilled, check);
    add_totals(context, counters);
    return cancelled;
}

// Evaluates the cells one after another, looking up the record of the next cell ahead
// of the current one's evaluation; true when cancelled. A workbook known to hold no array
// formula needs no record: every cell is stored as a direct formula. Nor does a run over
// dirty cells none of which is stored as an array formula (it evaluates no other cell).
bool evaluate_cells_in_order(EvaluationContext& context, std::span<const CellKey> order,
                             CancellationCheck check, bool dirty_order = true) {
    FormulaCellReader reader(context);
    CellReadCursor cell_reads(context);
    ShapePrograms shape_programs(context);
    ShapePrograms* programs = shape_programs.enabled() ? &shape_programs : nullptr;
    if (!context.array_formulas.value_or(true) ||
        (dirty_order && context.dirty_cells && context.dirty_records_direct)) {
        // A cell without its record is stored as a direct formula: it is evaluated as one
        // straight away.
        for (const CellKey& cell : order) {
            if (check()) return true;
            evaluate_direct_cell(context, cell, reader.formula(cell), check, &cell_reads, programs);
        }
        return false;
    }
    const workbook::CellRecord* next = order.empty() ? nullptr : reader.record(order.front());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (check()) return true;
        const CellKey& cell = order[i];
        const workbook::CellRecord* record = next;
        if (i + 1 < order.size()) {
            next = reader.record(order[i + 1]);
            prefetch_formula(next);
        }
        if (evaluate_cell(context, cell, reader.formula(cell), record, check, &cell_reads,
                          programs))
            return true;
    }
    return false;
}

// How many times a run over dirty cells takes up the formulas a moved spill affects before
// it gives up and leaves the workbook to a full calculation: each round follows one more
// spill that moved because of the round before, and spills feeding each other's size
// without settling would go on for ever.
constexpr int kMaxSpillRounds = 16;

// Calls visit(cell) for every cell of `r` that `known` does not hold and that is not the
// anchor; false when the check stopped it.
template <class Visit>
bool each_unknown_cell(const runtime::CellRange& r, const std::optional<runtime::CellRange>& known,
                       const CellKey& anchor, CancellationCheck check, Visit&& visit) {
    for (std::uint32_t row = r.start_row; row <= r.end_row; ++row) {
        if (known && known->start_row <= row && row <= known->end_row &&
            known->start_column <= r.start_column && r.end_column <= known->end_column)
            continue;  // the whole row of `r` lies inside `known`
        for (std::uint32_t column = r.start_column; column <= r.end_column; ++column) {
            if (row == anchor.row && column == anchor.column) continue;
            if (known && contains_cell(*known, row, column)) continue;
            if (check()) return false;
            visit(CellKey{anchor.sheet, row, column});
        }
    }
    return true;
}

// The cells of `r` outside `known`.
std::uint64_t unknown_cells(const runtime::CellRange& r,
                            const std::optional<runtime::CellRange>& known) {
    auto cells = [](std::uint64_t r1, std::uint64_t c1, std::uint64_t r2, std::uint64_t c2) {
        return r2 < r1 || c2 < c1 ? 0 : (r2 - r1 + 1) * (c2 - c1 + 1);
    };
    std::uint64_t all = cells(r.start_row, r.start_column, r.end_row, r.end_column);
    if (!known) return all;
    return all - cells(std::max(r.start_row, known->start_row),
                       std::max(r.start_column, known->start_column),
                       std::min(r.end_row, known->end_row),
                       std::min(r.end_column, known->end_column));
}

// How many cells outside the known spills a run over dirty cells looks up, beyond one per
// formula of the workbook, before it leaves the spills to a full calculation.
constexpr std::uint64_t kMaxFollowedCells = 1 << 16;

const store::BlockedSpills& installed_blocked_spills(const EvaluationContext& context) {
    static const store::BlockedSpills none;
    if (!context.installed_store || !context.installed_store->blocked_spills) return none;
    return *context.installed_store->blocked_spills;
}

bool rects_meet(const runtime::CellRange& a, const runtime::CellRange& b) {
    return a.start_row <= b.end_row && b.start_row <= a.end_row && a.start_column <= b.end_column &&
           b.start_column <= a.end_column;
}

// The formulas the spill changes of a run over dirty cells make stale, with every formula
// that depends on them: the readers of cells a spill covers now or covered before that the
// precedents do not give its anchor (the graph gives the others), and the anchors refused
// for lack of room where a spill has left. Empties spill_changes. None when cancelled.
std::optional<std::set<CellKey>> cells_stale_after_spills(EvaluationContext& context,
                                                          const dependency::DependencyGraph& graph,
                                                          CancellationCheck check) {
    std::set<CellKey> stale;
    std::vector<CellKey> pending;
    auto take = [&](const CellKey& cell) {
        if (stale.insert(cell).second) pending.push_back(cell);
    };
    store::CountingPoll poll(check);
    std::vector<store::CellKey> readers;
    std::vector<SpillChange> changes = std::move(context.spill_changes);
    context.spill_changes.clear();
    // Cells are looked up one at a time: past as many as the workbook has formulas, a full
    // calculation costs less (a recorded range read from a file can be a whole sheet).
    std::uint64_t unknown = 0;
    for (const SpillChange& change : changes) {
        auto found = context.known_spills.find(change.anchor);
        for (const auto& rect : {change.before, change.after})
            if (rect)
                unknown += unknown_cells(*rect, found == context.known_spills.end()
                                                    ? std::nullopt
                                                    : std::optional(found->second));
    }
    if (unknown > kMaxFollowedCells + (graph.formulas ? graph.formulas->size() : 0)) {
        context.spills_unsettled = true;
        return stale;
    }
    for (const SpillChange& change : changes) {
        std::optional<runtime::CellRange> known;
        if (auto found = context.known_spills.find(change.anchor);
            found != context.known_spills.end())
            known = found->second;
        bool stopped = false;
        for (const auto& rect : {change.before, change.after}) {
            if (!rect || stopped) continue;
            if (!each_unknown_cell(*rect, known, change.anchor, check, [&](const CellKey& cell) {
                    auto stored = graph.stored_key_of(cell);
                    if (!stored || stopped) return;
                    if (!graph.direct_dependents(*stored, poll, readers)) {
                        stopped = true;
                        return;
                    }
                    for (const store::CellKey& reader : readers)
                        if (auto key = graph.key_of(reader); key && *key != change.anchor)
                            take(*key);
                }))
                return std::nullopt;
        }
        if (stopped) return std::nullopt;
        if (!change.before || change.before == change.after) continue;
        for (const auto& [anchor, wanted] : context.blocked_spills) {
            if (check()) return std::nullopt;
            if (anchor != change.anchor && anchor.sheet == change.anchor.sheet &&
                rects_meet(wanted, *change.before))
                take(anchor);
        }
        for (const store::BlockedSpill& blocked : installed_blocked_spills(context)) {
            if (check()) return std::nullopt;
            auto anchor = graph.key_of(blocked.anchor);
            if (!anchor || *anchor == change.anchor || anchor->sheet != change.anchor.sheet ||
                context.blocked_spills.contains(*anchor) || context.placed_spills.contains(*anchor))
                continue;
            const runtime::CellRange wanted{blocked.wanted.start_row, blocked.wanted.start_column,
                                            blocked.wanted.end_row, blocked.wanted.end_column};
            if (rects_meet(wanted, *change.before)) take(*anchor);
        }
    }
    // Everything that depends on a stale formula is stale too.
    while (!pending.empty()) {
        const CellKey cell = pending.back();
        pending.pop_back();
        auto stored = graph.stored_key_of(cell);
        if (!stored) continue;
        for (const store::CellKey dependent : graph.dependents_of(*stored)) {
            if (poll.tick()) return std::nullopt;
            if (auto key = graph.key_of(dependent)) take(*key);
        }
    }
    return stale;
}

// Takes up again, in the graph's order, the formulas that the spills a run over dirty
// cells moved have made stale, round after round while spills keep moving. True when
// cancelled; sets spills_unsettled when the rounds ran out.
bool follow_moved_spills(EvaluationContext& context, const dependency::DependencyGraph& graph,
                         std::vector<CellKey>& evaluated, CancellationCheck check) {
    for (int round = 0; !context.spill_changes.empty(); ++round) {
        if (round == kMaxSpillRounds) {
            context.spills_unsettled = true;
            return false;
        }
        auto stale = cells_stale_after_spills(context, graph, check);
        if (!stale) return true;
        if (context.spills_unsettled) return false;
        if (stale->empty()) break;
        std::vector<std::pair<std::uint64_t, CellKey>> positioned;
        positioned.reserve(stale->size());
        for (const CellKey& cell : *stale) {
            if (check()) return true;
            if (auto position = graph.order_positions.find(cell))
                positioned.emplace_back(*position, cell);
        }
        std::sort(positioned.begin(), positioned.end());
        std::vector<CellKey> order;
        order.reserve(positioned.size());
        for (const auto& entry : positioned) {
            order.push_back(entry.second);
            context.requeued_cells.insert(entry.second);
        }
        // Cells that used to be read from the installed store are read from the results.
        context.results_hold_value_cells = true;
        if (evaluate_cells_in_order(context, order, check, false)) return true;
        evaluated.insert(evaluated.end(), order.begin(), order.end());
    }
    return false;
}

}  // namespace

bool evaluate_formula_cell(EvaluationContext& context, const CellKey& cell,
                           CancellationCheck check) {
    return evaluate_cell(context, cell, parsed_formula_of_cell(context, cell),
                         stored_cell(context, cell), check);
}

bool evaluate_target_cells(EvaluationContext& context, const CellKey& cell,
                           CancellationCheck check) {
    return evaluate_formula_cell(context, cell, check);
}

bool evaluate_formula_cells_with_names(EvaluationContext& context, const PrecedentLists& precedents,
                                       const AreaPrecedentLists* areas, CancellationCheck check) {
    context.results.clear();
    forget_line_indexes_of_results(context);
    context.results_hold_value_cells = false;
    context.exact_decimals.clear();
    context.calculated_records.clear();
    context.placed_spills.clear();
    context.ordered_formulas.reset();
    context.ordered_dependents.reset();
    // Each spill starts where the run before left it, and the precedents know it there.
    context.blocked_spills.clear();
    context.spill_changes.clear();
    context.evaluated_spill_anchors.clear();
    context.known_spills.clear();
    for (const SpillRange& spill : context.spill_ranges)
        if (!(spill.range == SpillIndex::no_spill))
            context.known_spills.try_emplace(spill.anchor, spill.range);
    auto order = order_formulas_for_evaluation(precedents, areas, check);
    if (!order) return false;
    context.cyclic_cells = std::move(order->cyclic);
    context.blocked_cells = std::move(order->blocked);
    if (context.formulas) context.results.reserve(context.formulas->size());
    if (evaluate_cells_in_order(context, order->order.cells(), check)) return false;
    if (check()) return false;
    record_ordered_cells(context, std::move(order->order), order->in_key_order);
    if (order->dependents)
        context.ordered_dependents =
            std::make_shared<PositionDependents>(std::move(*order->dependents));
    return true;
}

std::optional<store::CalculatedResult> lookup_calculated_record(const EvaluationContext& context,
                                                                const CellKey& cell) {
    if (auto own = context.calculated_records.find(cell); own != context.calculated_records.end())
        return own->second;
    auto slot = read_calculation_slot(context, cell);
    if (!slot) return std::nullopt;
    return slot->entry.own();
}

std::expected<EvaluationContext, workbook::Cancelled> evaluate_formula_cells(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    const dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const std::optional<store::CellKeySet>& dirty, CancellationCheck check) {
    return evaluate_formula_cells(workbook, options, graph, std::move(installed),
                                  dirty ? &*dirty : nullptr, check);
}

std::expected<EvaluationContext, workbook::Cancelled> evaluate_formula_cells(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    const dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const store::CellKeySet* dirty, CancellationCheck check,
    SharedKeptLookupIndexes kept_lookup_indexes) {
    using workbook::Cancelled;
    EvaluationContext context;
    context.options = {
        options.limits,     options.arithmetic_semantics,       options.today_serial,
        options.now_serial, options.financial_solver_semantics, calculation_random_seed(options)};
    check_key_sheets(workbook);
    context.workbook = &workbook;
    context.dispatcher = &functions::builtin_dispatcher();
    // The spills start where the workbook records them (each installed calculation
    // records where they went); the graph's precedents know them where the calculation
    // that built it left them.
    if (!dependency::load_recorded_spills(workbook, context, check))
        return std::unexpected(Cancelled{});
    for (const SpillRange& spill : graph.recorded_spill_ranges)
        context.known_spills.try_emplace(spill.anchor, spill.range);
    auto topologies = workbook::table_topology_fingerprint(workbook, check);
    if (!topologies) return std::unexpected(Cancelled{});
    context.table_topologies = std::move(*topologies);
    context.formulas = graph.formulas;
    context.defined_names = graph.defined_names;
    context.precedents = graph.precedents;
    context.area_precedents = graph.area_precedents;
    context.parse_errors = graph.parse_errors;
    context.circular_name_cells = graph.circular_name_cells;
    context.deep_name_cells = graph.deep_name_cells;
    context.cyclic_cells = graph.cyclic_cells;
    context.blocked_cells = graph.blocked_cells;
    context.installed_store = std::move(installed);
    context.edge_limit_exceeded = graph.edge_limit_exceeded;
    context.edge_limit_stop = graph.edge_limit_stop;
    context.results_hold_value_cells = false;
    if (dirty != nullptr) {
        // By sheet position; the cells of one sheet id arrive together, each sheet's in
        // row-major order, and each cell's record is looked up on the way.
        std::vector<CellKey> cells;
        cells.reserve(dirty->size());
        context.dirty_records.reserve(dirty->size());
        bool direct = true;
        std::uint32_t sheet_id = 0;  // never a sheet's id
        const workbook::Sheet* sheet = nullptr;
        std::optional<workbook::Sheet::CellCursor> records;
        for (const store::CellKey& cell : *dirty) {
            if (check()) return std::unexpected(Cancelled{});
            if (cell.sheet_id != sheet_id) {
                sheet_id = cell.sheet_id;
                sheet = workbook.sheet_by_id(cell.sheet_id);
                if (sheet != nullptr) records.emplace(*sheet);
            }
            if (sheet == nullptr) {
                context.dirty_records.push_back(nullptr);
                continue;
            }
            const CellKey key{static_cast<std::uint64_t>(sheet - workbook.sheets().data()),
                              cell.row, cell.column};
            const workbook::CellRecord* record = records->cell(cell.row, cell.column);
            context.dirty_records.push_back(record);
            direct = direct && stored_as_direct(record, key);
            cells.push_back(key);
        }
        context.dirty_records_direct = direct;
        if (!std::is_sorted(cells.begin(), cells.end())) std::sort(cells.begin(), cells.end());
        context.dirty_cells.emplace(std::move(cells));
    }
    context.lookup_indexes.inherit(workbook, std::move(kept_lookup_indexes));

    std::vector<CellKey> order;
    if (!context.dirty_cells) {
        order.assign(graph.order.begin(), graph.order.end());
    } else if (context.dirty_cells->size() * kOrderWalkRatio >= graph.order.size()) {
        // A wide dirty set: the order filtered by membership gives the same cells in the
        // same order (each ordered cell stands once, at its position) for a walk whose
        // steps cost less than a position lookup each.
        // An order in key order is the formula map's keys, ascending like the dirty cells:
        // the two lists are merged instead.
        order.reserve(context.dirty_cells->size());
        if (const auto* keys = graph.order.packed_keys();
            graph.order.in_key_order() && keys != nullptr) {
            std::set_intersection(keys->keys().begin(), keys->keys().end(),
                                  context.dirty_cells->begin(), context.dirty_cells->end(),
                                  std::back_inserter(order));
        } else {
            for (const CellKey& cell : graph.order)
                if (context.dirty_cells->contains(cell)) order.push_back(cell);
        }
    } else {
        std::vector<std::pair<std::uint64_t, CellKey>> positioned;
        positioned.reserve(context.dirty_cells->size());
        for (const CellKey& cell : *context.dirty_cells) {
            if (auto position = graph.order_positions.find(cell))
                positioned.emplace_back(*position, cell);
        }
        if (!std::is_sorted(positioned.begin(), positioned.end()))
            std::stable_sort(positioned.begin(), positioned.end());
        order.reserve(positioned.size());
        for (const auto& entry : positioned) order.push_back(entry.second);
    }
    context.results.reserve(order.size());
    if (evaluate_cells_in_order(context, order, check)) return std::unexpected(Cancelled{});
    if (follow_moved_spills(context, graph, order, check)) return std::unexpected(Cancelled{});
    if (!context.requeued_cells.empty()) {
        std::sort(order.begin(), order.end());
        order.erase(std::unique(order.begin(), order.end()), order.end());
    }
    if (check()) return std::unexpected(Cancelled{});
    record_evaluated_cells(context, std::move(order));
    return context;
}

}  // namespace gridmint::calculation::eval::orchestration
