#include "calculation/eval/cell_values.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "calculation/runtime/unavailable_reason.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval {

namespace {

bool valid_address(const CellKey& key) {
    return key.row >= 1 && key.row <= 1048576 && key.column >= 1 && key.column <= 16384;
}

const workbook::CellRecord* cell_record(const EvaluationContext& context, const CellKey& key) {
    const auto& sheets = context.workbook->sheets();
    if (key.sheet >= sheets.size() || !valid_address(key)) return nullptr;
    return sheets[key.sheet].cell(key.row, key.column);
}

std::optional<std::uint64_t> sheet_index_of_id(const workbook::WorkbookModel& workbook,
                                               std::uint32_t id) {
    const workbook::Sheet* sheet = workbook.sheet_by_id(id);
    if (sheet == nullptr) return std::nullopt;
    return static_cast<std::uint64_t>(sheet - workbook.sheets().data());
}

// No cycle, exceeded edge limit, blocked cell or parse error: nothing a read must answer
// with a failure. A pass does not change these.
bool no_failures(const EvaluationContext& context) {
    return context.cyclic_cells.empty() && !context.edge_limit_exceeded &&
           context.blocked_cells.empty() && context.parse_errors.empty();
}

// No spill and no discovered inputs, which a pass may add.
bool no_spills_or_discovery(const EvaluationContext& context) {
    return context.spill_ranges.empty() && context.discovered_inputs == nullptr;
}

// Nothing but the cell store and this run's results to consult: the common case of a
// full run without installed results, cycles or spills.
bool store_only(const EvaluationContext& context) {
    return !context.installed_store && no_failures(context) && no_spills_or_discovery(context);
}

// The shown result of an installed cell as evaluation reads it, straight from its slot.
EvalValue value_of_installed(const lookup::Installed& installed) {
    using store::tiles::ResultKind;
    const store::tiles::CellView& entry = installed.entry;
    switch (entry.kind()) {
        case ResultKind::Blank:
            return EvalValue::blank();
        case ResultKind::Number:
            return EvalValue::number(entry.number());
        case ResultKind::Text:
            return EvalValue::text(entry.text());
        case ResultKind::Logical:
            return EvalValue::logical(entry.logical());
        case ResultKind::Error:
            return EvalValue::error(stored_error_kind(static_cast<std::uint8_t>(entry.error())));
        case ResultKind::Unavailable:
            break;
    }
    const store::UnavailableResult& unavailable = entry.unavailable();
    std::optional<std::string_view> detail;
    if (unavailable.detail()) detail = *unavailable.detail();
    return EvalValue::error(unavailable_error_kind(unavailable.reason(), detail));
}

std::optional<Decimal> decimal_of_installed(const lookup::Installed& installed) {
    return installed.entry.decimal();
}

}  // namespace

EvalValue eval_value_of_stored(const workbook::CellValue& value) {
    using K = workbook::CellValue::Kind;
    switch (value.kind()) {
        case K::Blank:
            return EvalValue::blank();
        case K::Number:
            return EvalValue::number(value.as_number());
        case K::Text:
            return EvalValue::text(value.as_text());
        case K::Logical:
            return EvalValue::logical(value.as_logical());
        case K::Error:
            return EvalValue::error(stored_error_kind(static_cast<std::uint8_t>(value.as_error())));
    }
    return EvalValue::blank();
}

namespace {

// The installed entry read_calculation_slot answers with, without the lookup value; the
// cell's key in the installed store goes to `stored`. `key_dirty`, when given, answers
// whether `key` itself is dirty.
std::optional<store::tiles::CellView> installed_view(const EvaluationContext& context,
                                                     const CellKey& key, const bool* key_dirty,
                                                     store::CellKey& stored) {
    if (!context.installed_store) return std::nullopt;
    const auto& sheets = context.workbook->sheets();
    if (key.sheet >= sheets.size() || !valid_address(key)) return std::nullopt;
    stored = {sheets[key.sheet].id().value(), key.row, key.column};
    if (!context.installed_tiles || context.installed_tiles->store != context.installed_store)
        context.installed_tiles.emplace(context.installed_store,
                                        store::tiles::TileCache(context.installed_store->cells));
    auto entry = context.installed_tiles->cache.find(stored);
    if (!entry || !entry->shows()) return std::nullopt;
    if (context.dirty_cells) {
        store::CellKey owner = entry->anchor_of(stored);
        CellKey owner_key = key;
        if (owner != stored) {
            auto sheet = owner.sheet_id == stored.sheet_id
                             ? std::optional<std::uint64_t>(key.sheet)
                             : sheet_index_of_id(*context.workbook, owner.sheet_id);
            if (!sheet) return std::nullopt;
            owner_key = {*sheet, owner.row, owner.column};
        }
        if (owner == stored && key_dirty != nullptr ? *key_dirty
                                                    : context.dirty_cells->contains(owner_key))
            return std::nullopt;
        if (!context.requeued_cells.empty() && context.requeued_cells.contains(owner_key))
            return std::nullopt;
    } else if (const store::ArrayPlacement* placement = entry->placement();
               placement != nullptr && placement->anchor.sheet_id != stored.sheet_id &&
               !sheet_index_of_id(*context.workbook, placement->anchor.sheet_id)) {
        return std::nullopt;  // the anchor's sheet is gone
    }
    return entry;
}

std::optional<lookup::Installed> installed_slot(const EvaluationContext& context,
                                                const CellKey& key, const bool* key_dirty) {
    store::CellKey stored;
    auto entry = installed_view(context, key, key_dirty, stored);
    if (!entry) return std::nullopt;
    return lookup::Installed{*entry, stored};
}

}  // namespace

std::optional<lookup::Installed> read_calculation_slot(const EvaluationContext& context,
                                                       const CellKey& key) {
    return installed_slot(context, key, nullptr);
}

std::optional<Decimal> installed_exact_decimal(const EvaluationContext& context,
                                               const CellKey& key) {
    auto installed = read_calculation_slot(context, key);
    if (!installed) return std::nullopt;
    return decimal_of_installed(*installed);
}

std::optional<CellKey> find_spill_anchor(const std::vector<SpillRange>& spill_ranges,
                                         const CellKey& key) {
    for (const auto& spill : spill_ranges) {
        const auto& r = spill.range;
        if (spill.sheet == key.sheet && r.start_row <= key.row && key.row <= r.end_row &&
            r.start_column <= key.column && key.column <= r.end_column)
            return spill.anchor;
    }
    return std::nullopt;
}

std::optional<CellKey> find_spill_anchor(const EvaluationContext& context, const CellKey& key) {
    auto position =
        context.spill_index.first_containing(context.spill_ranges, key.sheet, key.row, key.column);
    if (!position) return std::nullopt;
    return context.spill_ranges[*position].anchor;
}

void record_discovered_input(const EvaluationContext& context, const CellKey& key) {
    if (context.discovered_inputs == nullptr) return;
    if (context.discovered_inputs->size() > context.options.limits.max_dependency_edges) return;
    context.discovered_inputs->insert(key);
}

CellLookup lookup_cell_result(const EvaluationContext& context, const CellKey& key) {
    if (!context.results.empty()) {
        if (auto found = context.results.lookup(key)) return lookup::Current{found};
    }
    if (auto installed = read_calculation_slot(context, key)) return *installed;
    if (context.cyclic_cells.contains(key)) return lookup::Failed{CalculationErrorKind::Ref};
    if (context.edge_limit_exceeded && context.edge_limit_stopped(key))
        return lookup::Failed{resource_limit(CalculationLimitKind::DependencyEdges)};
    if (context.blocked_cells.contains(key) || context.parse_errors.contains(key))
        return lookup::Failed{CalculationErrorKind::Unsupported};
    if (auto anchor = find_spill_anchor(context, key)) {
        auto result = context.results.lookup(*anchor);
        if (!result && !context.cyclic_cells.contains(*anchor) &&
            !context.blocked_cells.contains(*anchor) && !context.parse_errors.contains(*anchor))
            record_discovered_input(context, *anchor);
        if (result) return lookup::Current{result};
        return lookup::Failed{CalculationErrorKind::Unsupported};
    }
    if (key.sheet >= context.workbook->sheets().size())
        return lookup::Failed{CalculationErrorKind::Ref};
    const workbook::CellRecord* record = cell_record(context, key);
    if (record == nullptr) return lookup::Empty{};
    if (!record->content.is_formula()) {
        // A value the workbook keeps from an anchor's recorded spill that no spill covers
        // now: the spill has left the cell, which is empty.
        if (!context.recorded_spills.empty()) {
            auto recorded = context.recorded_index.first_containing(context.recorded_spills,
                                                                    key.sheet, key.row, key.column);
            if (recorded && context.recorded_spills[*recorded].anchor != key)
                return lookup::Empty{};
        }
        return lookup::Stored{&record->content.as_literal()};
    }
    record_discovered_input(context, key);
    return lookup::Failed{CalculationErrorKind::Unsupported};
}

EvalValue stored_value_to_eval_value(const EvaluationContext& context, const CellKey& key) {
    // Scans read millions of cells this way: the exact decimal is not worked out only to
    // be dropped.
    return cell_value_and_decimal(context, key, false).value;
}

std::optional<Decimal> exact_decimal_of_cell(const EvaluationContext& context, const CellKey& key) {
    if (context.options.semantics == ArithmeticSemantics::Ieee754) return std::nullopt;
    return cell_value_with_exact(context, key).exact;
}

CellResult cell_value_with_exact(const EvaluationContext& context, const CellKey& key) {
    return cell_value_and_decimal(context, key, true);
}

namespace {

// This run's result of a cell with its exact decimal, or none.
std::optional<CellResult> current_result(const EvaluationContext& context, const CellKey& key,
                                         bool exact) {
    auto found = context.results.lookup(key);
    if (!found) return std::nullopt;
    if (found.is_number()) {
        // A number, the common result, is built straight from its bits.
        CellResult result{EvalValue::number(found.number()), std::nullopt};
        if (exact) {
            auto d = context.exact_decimals.find(key);
            if (d != context.exact_decimals.end()) result.exact = d->second;
        }
        return result;
    }
    return CellResult{found.value(), std::nullopt};  // only a number has a decimal
}

// cell_value_and_decimal when store_only holds, with the cell's record already looked up
// (null for no cell or a missing sheet).
CellResult read_store_only(const EvaluationContext& context, const CellKey& key,
                           const workbook::CellRecord* record, bool exact) {
    const bool sheet_exists = key.sheet < context.workbook->sheets().size();
    if (!context.results.empty() && (context.results_hold_value_cells || !sheet_exists ||
                                     (record != nullptr && record->content.is_formula()))) {
        if (auto current = current_result(context, key, exact)) return std::move(*current);
    }
    if (!sheet_exists) return {EvalValue::error(CalculationErrorKind::Ref), std::nullopt};
    if (record == nullptr) return {EvalValue::blank(), std::nullopt};
    if (record->content.is_formula())
        return {EvalValue::error(CalculationErrorKind::Unsupported), std::nullopt};
    const workbook::CellValue& stored = record->content.as_literal();
    if (stored.kind() != workbook::CellValue::Kind::Number)
        return {eval_value_of_stored(stored), std::nullopt};
    // Built in place: copying a local optional decimal into the result stalled every read
    // of a range scan (its fields were stored narrow and loaded back wide).
    CellResult result{EvalValue::number(stored.as_number()), std::nullopt};
    if (exact) assign_decimal_from_f64(result.exact, stored.as_number());
    return result;
}

}  // namespace

RangeCellReader::RangeCellReader(const EvaluationContext& context, std::uint64_t sheet)
    : context_(context), sheet_(sheet), store_only_(store_only(context)) {
    if (store_only_ && sheet < context.workbook->sheets().size())
        cursor_.emplace(context.workbook->sheets()[sheet]);
}

CellResult RangeCellReader::read(std::uint32_t row, std::uint32_t column, bool with_exact) {
    if (!store_only_) return cell_value_and_decimal(context_, {sheet_, row, column}, with_exact);
    const bool exact =
        with_exact && context_.options.semantics == ArithmeticSemantics::ExcelNearZero;
    const workbook::CellRecord* record =
        cursor_ && valid_address({sheet_, row, column}) ? cursor_->cell(row, column) : nullptr;
    return read_store_only(context_, {sheet_, row, column}, record, exact);
}

CellReadCursor::CellReadCursor(const EvaluationContext& context)
    : context_(context), no_failures_(no_failures(context)) {}

bool CellReadCursor::store_only() const {
    return no_failures_ && !context_.installed_store && no_spills_or_discovery(context_);
}

bool CellReadCursor::store_and_installed_only() const {
    return no_failures_ && context_.installed_store && no_spills_or_discovery(context_);
}

std::optional<double> CellReadCursor::result_number(
    const CellKey& key, const ResultValueTable<CellKey, CellKeyHash>::Found& value,
    bool exact) const {
    // Most runs give no result an exact decimal: the empty table is not searched then.
    if (!value.is_number() || (exact && !context_.exact_decimals.empty() &&
                               context_.exact_decimals.find(key) != context_.exact_decimals.end()))
        return std::nullopt;
    return value.number();
}

const workbook::CellRecord* CellReadCursor::record(const CellKey& key) {
    if (found_[0].key == key) return found_[0].record;
    if (found_[1].key == key) {
        std::swap(found_[0], found_[1]);
        return found_[0].record;
    }
    if (!cursor_ || sheet_ != key.sheet) {
        cursor_.emplace(context_.workbook->sheets()[key.sheet]);
        sheet_ = key.sheet;
    }
    found_[1] = found_[0];
    found_[0] = {key, valid_address(key) ? cursor_->cell(key.row, key.column) : nullptr};
    return found_[0].record;
}

const std::optional<lookup::Installed>& CellReadCursor::installed_at(const CellKey& key,
                                                                     const bool* key_dirty) {
    if (installed_key_ != key) {
        installed_ = installed_slot(context_, key, key_dirty);
        installed_key_ = key;
    }
    return installed_;
}

std::optional<double> CellReadCursor::read_plain_installed(const CellKey& key, bool with_exact) {
    // read's steps, in its order, for a result, an installed result or a stored number.
    const auto& sheets = context_.workbook->sheets();
    if (key.sheet >= sheets.size()) return std::nullopt;
    const bool exact =
        with_exact && context_.options.semantics == ArithmeticSemantics::ExcelNearZero;
    bool dirty = true;
    const bool dirty_known = context_.dirty_cells && !context_.results_hold_value_cells;
    if (dirty_known) dirty = context_.dirty_cells->contains(key);
    if (dirty && !context_.results.empty()) {
        if (auto found = context_.results.lookup(key)) return result_number(key, found, exact);
    }
    if (outside_key_ != key) {
        // A plain number answers here; anything else is kept for the read that follows.
        const bool kept = installed_key_ == key;
        store::CellKey stored;
        std::optional<store::tiles::CellView> entry;
        if (kept) {
            if (installed_) entry = installed_->entry;
        } else {
            entry = installed_view(context_, key, dirty_known ? &dirty : nullptr, stored);
        }
        if (entry) {
            if (entry->kind() == store::tiles::ResultKind::Number &&
                !(exact && entry->has_decimal()))
                return entry->number();
            if (!kept) {
                installed_key_ = key;
                installed_.emplace(lookup::Installed{*entry, stored});
            }
            return std::nullopt;
        }
        installed_key_ = key;
        installed_.reset();
        // As read goes on: the cell is looked up in the sheet once, and read finds it kept.
        outside_key_ = key;
        outside_record_ = record(key);
        outside_exact_known_ = false;
    }
    // A stored number always has a decimal when one is asked for.
    const workbook::CellRecord* found = outside_record_;
    outside_read_pending_ = true;
    if (exact || found == nullptr || found->content.is_formula()) return std::nullopt;
    const workbook::CellValue& stored = found->content.as_literal();
    if (stored.kind() != workbook::CellValue::Kind::Number) return std::nullopt;
    outside_read_pending_ = false;
    return stored.as_number();
}

std::optional<double> CellReadCursor::read_plain_number(const CellKey& key, bool with_exact) {
    outside_read_pending_ = false;
    // store_and_installed_only() and store_only(), asked at once.
    if (!no_failures_ || !no_spills_or_discovery(context_)) return std::nullopt;
    if (context_.installed_store) return read_plain_installed(key, with_exact);
    // read's store-only steps, in its order, for a result or a stored number only.
    if (key.sheet >= context_.workbook->sheets().size()) return std::nullopt;
    const bool exact =
        with_exact && context_.options.semantics == ArithmeticSemantics::ExcelNearZero;
    const bool any_result = !context_.results.empty();
    if (any_result && !context_.results_hold_value_cells) {
        // While the results hold formula cells only, a value cell is never among them, and
        // a cell not found among them has no result: its record is looked up only to read
        // a stored value.
        if (!last_record_holds_value(key)) {
            if (auto found = context_.results.lookup(key)) return result_number(key, found, exact);
        }
    }
    const workbook::CellRecord* found_record = record(key);
    if (any_result && context_.results_hold_value_cells) {
        if (auto found = context_.results.lookup(key)) return result_number(key, found, exact);
    }
    // A stored number always has a decimal when one is asked for.
    if (exact || found_record == nullptr || found_record->content.is_formula()) return std::nullopt;
    const workbook::CellValue& stored = found_record->content.as_literal();
    if (stored.kind() != workbook::CellValue::Kind::Number) return std::nullopt;
    return stored.as_number();
}

CellResult CellReadCursor::read(const CellKey& key, bool with_exact) {
    // Asked at each read: a spill placed during the pass ends the store-only case.
    const bool exact =
        with_exact && context_.options.semantics == ArithmeticSemantics::ExcelNearZero;
    const auto& sheets = context_.workbook->sheets();
    const bool pending = outside_read_pending_ && outside_key_ == key;
    outside_read_pending_ = false;
    // read_plain_installed has just come to the stored cell after every earlier step (it
    // runs only while the run consults the store, its results and the installed results):
    // the read goes on from there.
    if (pending) return read_outside(exact);
    if (store_only()) {
        if (key.sheet >= sheets.size()) return read_store_only(context_, key, nullptr, exact);
        // While the results hold formula cells only, a cell found among them is a formula
        // cell and its result the answer: most reads are of other formulas, whose records
        // need not be looked up. A value cell just read is not among them.
        if (!context_.results_hold_value_cells && !context_.results.empty() &&
            !last_record_holds_value(key))
            if (auto current = current_result(context_, key, exact)) return std::move(*current);
        return read_store_only(context_, key, record(key), exact);
    }
    if (!store_and_installed_only()) return cell_value_and_decimal(context_, key, with_exact);
    // lookup_cell_result's order with the steps that cannot apply left out: this run's
    // result, a usable installed result, then the stored cell. Only a cell found in neither
    // is looked up in the sheet, so the cursor stays on the few such cells formulas read.
    // An incremental run's results are those of its dirty formulas until a fill or a spill
    // writes other cells: a clean cell is not looked up among them, and the installed
    // entry of a cell that anchors itself needs no second dirty test.
    bool dirty = true;
    const bool dirty_known = context_.dirty_cells && !context_.results_hold_value_cells;
    if (dirty_known) dirty = context_.dirty_cells->contains(key);
    if (dirty && !context_.results.empty()) {
        if (auto current = current_result(context_, key, exact)) return std::move(*current);
    }
    if (outside_key_ != key) {
        if (const std::optional<lookup::Installed>& installed =
                installed_at(key, dirty_known ? &dirty : nullptr)) {
            CellResult result{value_of_installed(*installed), std::nullopt};
            if (exact && result.value.is_number()) result.exact = decimal_of_installed(*installed);
            return result;
        }
        if (key.sheet >= sheets.size())
            return {EvalValue::error(CalculationErrorKind::Ref), std::nullopt};
        outside_record_ = record(key);
        outside_key_ = key;
        outside_exact_known_ = false;
    }
    return read_outside(exact);
}

CellResult CellReadCursor::read_outside(bool exact) {
    const workbook::CellRecord* found = outside_record_;
    if (found == nullptr) return {EvalValue::blank(), std::nullopt};
    if (found->content.is_formula())
        return {EvalValue::error(CalculationErrorKind::Unsupported), std::nullopt};
    const workbook::CellValue& stored = found->content.as_literal();
    if (stored.kind() != workbook::CellValue::Kind::Number)
        return {eval_value_of_stored(stored), std::nullopt};
    CellResult result{EvalValue::number(stored.as_number()), std::nullopt};
    if (exact) {
        // The cell read again and again is mostly such a number ($E$1 read by every
        // formula of a column): its decimal is worked out once.
        if (!outside_exact_known_) {
            outside_exact_ = decimal_from_f64(stored.as_number());
            outside_exact_known_ = true;
        }
        result.exact = outside_exact_;
    }
    return result;
}

CellResult cell_value_and_decimal(const EvaluationContext& context, const CellKey& key,
                                  bool with_exact) {
    const bool exact =
        with_exact && context.options.semantics == ArithmeticSemantics::ExcelNearZero;
    if (store_only(context)) {
        // The same order with the steps that cannot apply left out, and no lookup value.
        const bool sheet_exists = key.sheet < context.workbook->sheets().size();
        return read_store_only(context, key, sheet_exists ? cell_record(context, key) : nullptr,
                               exact);
    }
    CellLookup found = lookup_cell_result(context, key);
    switch (found.index()) {
        case 0: {
            EvalValue value = std::get<lookup::Current>(found).value.value();
            std::optional<Decimal> decimal;
            if (exact && value.is_number()) {
                auto d = context.exact_decimals.find(key);
                if (d != context.exact_decimals.end()) decimal = d->second;
            }
            return {std::move(value), decimal};
        }
        case 1: {
            const auto& installed = std::get<lookup::Installed>(found);
            EvalValue value = value_of_installed(installed);
            std::optional<Decimal> decimal;
            if (exact && value.is_number()) decimal = decimal_of_installed(installed);
            return {std::move(value), decimal};
        }
        case 2: {
            const workbook::CellValue& stored = *std::get<lookup::Stored>(found).value;
            std::optional<Decimal> decimal;
            if (exact && stored.kind() == workbook::CellValue::Kind::Number)
                decimal = decimal_from_f64(stored.as_number());
            return {eval_value_of_stored(stored), decimal};
        }
        case 3:
            return {EvalValue::blank(), {}};
        default:
            return {EvalValue::error(std::get<lookup::Failed>(found).kind), {}};
    }
}

std::optional<runtime::SheetArea> spill_area_of_anchor(const EvaluationContext& context,
                                                       const CellKey& anchor) {
    if (auto placed = context.placed_spills.find(anchor); placed != context.placed_spills.end())
        return placed->second.area;
    auto installed = read_calculation_slot(context, anchor);
    if (!installed) return std::nullopt;
    const store::ArrayPlacement* placement = installed->entry.placement();
    if (installed->entry.origin() != store::CellOrigin::DynamicSpill || placement == nullptr ||
        placement->anchor != installed->stored)
        return std::nullopt;
    const auto& r = placement->range;
    return runtime::SheetArea{
        anchor.sheet, {r.start_row, r.start_column, r.end_row, r.end_column}, false};
}

bool is_dynamic_array_formula(const workbook::WorkbookModel& workbook, const CellKey& key) {
    const auto& sheets = workbook.sheets();
    if (key.sheet >= sheets.size() || !valid_address(key)) return false;
    const workbook::CellRecord* record = sheets[key.sheet].cell(key.row, key.column);
    if (record == nullptr || !record->content.is_formula()) return false;
    return std::holds_alternative<workbook::formula_metadata::DynamicArray>(
        record->content.as_formula().metadata());
}

namespace {

// The cancellation check, then the cell budget: the failure of a budgeted fetch, if any.
std::optional<CellFetchFailure> fetch_refused(const EvaluationContext& context,
                                              const EvaluationFrame& frame) {
    if (frame.cancellation()) return CellFetchFailure{CalculationLimitKind::FunctionIterations};
    if (!charge_fetched_cell(frame.work(), context.options.limits))
        return CellFetchFailure{CalculationLimitKind::ArrayCells};
    return std::nullopt;
}

}  // namespace

CellFetchResult fetch_budgeted_cell_value(const EvaluationContext& context,
                                          const EvaluationFrame& frame, const CellKey& key) {
    if (auto refused = fetch_refused(context, frame)) return *refused;
    return stored_value_to_eval_value(context, key);
}

CellFetchResult fetch_budgeted_cell_value(const EvaluationContext& context,
                                          const EvaluationFrame& frame, RangeCellReader& reader,
                                          std::uint32_t row, std::uint32_t column) {
    if (auto refused = fetch_refused(context, frame)) return *refused;
    return std::move(reader.read(row, column, false).value);
}

DynamicArrayFormula dynamic_array_formula_at(const workbook::WorkbookModel& workbook,
                                             const CellKey& key) {
    const auto& sheets = workbook.sheets();
    if (key.sheet >= sheets.size() || !valid_address(key)) return dynamic_array::NotDynamicArray{};
    const workbook::CellRecord* record = sheets[key.sheet].cell(key.row, key.column);
    if (record == nullptr || !record->content.is_formula()) return dynamic_array::NotDynamicArray{};
    const auto* dynamic = std::get_if<workbook::formula_metadata::DynamicArray>(
        &record->content.as_formula().metadata());
    if (dynamic == nullptr) return dynamic_array::NotDynamicArray{};
    if (dynamic->range && dynamic->range->start().row() == key.row &&
        dynamic->range->start().column() == key.column)
        return dynamic_array::Recorded{runtime::SheetArea{
            key.sheet,
            {key.row, key.column, dynamic->range->end().row(), dynamic->range->end().column()},
            false}};
    return dynamic_array::NotRecorded{key};
}

const FormulaShape* parsed_formula_of_cell(const EvaluationContext& context, const CellKey& key) {
    if (!context.formulas) return nullptr;
    auto found = context.formulas->find(key);
    return found == context.formulas->end() ? nullptr : found->second.get();
}

bool precedent_has_failed(const EvaluationContext& context, const CellKey& precedent) {
    if (context.cyclic_cells.contains(precedent) || context.blocked_cells.contains(precedent))
        return true;
    EvalValue value = stored_value_to_eval_value(context, precedent);
    return value.is_error() && (value.as_error() == CalculationErrorKind::Unsupported ||
                                is_resource_limit(value.as_error()));
}

void each_formula_cell_in(const EvaluationContext& context, const KeyArea& area,
                          const std::function<bool(const CellKey&)>& visit) {
    const CellKey first{area.sheet, area.first_row, 0};
    const CellKey last{area.sheet, area.last_row, UINT32_MAX};
    auto inside = [&](const CellKey& cell) {
        return cell.column >= area.first_column && cell.column <= area.last_column;
    };
    // The parsed formulas and the parse errors, merged in key order.
    std::vector<CellKey> cells;
    if (context.formulas) {
        if (auto keys = context.formulas->shared_keys();
            keys && context.formulas->size() == context.formulas->packed_size()) {
            const auto& sorted = keys->keys();
            for (auto it = std::lower_bound(sorted.begin(), sorted.end(), first);
                 it != sorted.end() && !(last < *it); ++it)
                if (inside(*it)) cells.push_back(*it);
        } else {
            for (const auto& [cell, formula] : *context.formulas)
                if (!(cell < first) && !(last < cell) && inside(cell)) cells.push_back(cell);
        }
    }
    for (auto it = context.parse_errors.lower_bound(first);
         it != context.parse_errors.end() && !(last < it->first); ++it)
        if (inside(it->first)) cells.push_back(it->first);
    std::ranges::sort(cells);
    for (const CellKey& cell : cells)
        if (!visit(cell)) return;
}

bool has_failed_precedent(const EvaluationContext& context, const CellKey& key,
                          const std::set<CellKey>& failed) {
    return has_failed_precedent_where(
        context, key, [&](const CellKey& precedent) { return failed.contains(precedent); });
}

bool is_formula_cell(const EvaluationContext& context, const CellKey& key) {
    const workbook::CellRecord* record = cell_record(context, key);
    return record != nullptr && record->content.is_formula();
}

bool cell_has_value(const EvaluationContext& context, const CellKey& key) {
    return is_formula_cell(context, key);
}

}  // namespace gridmint::calculation::eval
