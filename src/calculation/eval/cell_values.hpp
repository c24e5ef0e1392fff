#pragma once

// The value a formula reads from a cell: this run's result, a still-valid installed
// result, a plain value cell, or the error of a cell that cannot deliver a value now.

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <variant>

#include "calculation/eval/context.hpp"
#include "workbook/cell.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval {

namespace lookup {
struct Current {
    // The context's result of the cell or of its spill anchor.
    ResultValueTable<CellKey, CellKeyHash>::Found value;
};
struct Installed {
    store::tiles::CellView entry;  // a cell that shows a result
    store::CellKey stored;         // the cell's key in the installed store
};
struct Stored {
    const workbook::CellValue* value;
};
struct Empty {};
struct Failed {
    CalculationErrorKind kind;
};
}  // namespace lookup

using CellLookup =
    std::variant<lookup::Current, lookup::Installed, lookup::Stored, lookup::Empty, lookup::Failed>;

// The lookup order: this run's results; a usable installed result; a cycle member Ref;
// the dependency-edge limit; a blocked cell or one whose formula did not parse
// Unsupported; a cell inside a known spill range its anchor's result (Unsupported while
// the anchor has none); a missing sheet Ref; no cell Empty; a value cell Stored; a formula
// cell without a result Unsupported (and recorded as a discovered input).
CellLookup lookup_cell_result(const EvaluationContext& context, const CellKey& key);

// A stored value as an evaluation value; stored errors through the ten-entry table.
EvalValue eval_value_of_stored(const workbook::CellValue& value);

// The value of a cell for evaluation, by lookup_cell_result.
EvalValue stored_value_to_eval_value(const EvaluationContext& context, const CellKey& key);

// The exact decimal of a cell's number; none under Ieee754.
std::optional<Decimal> exact_decimal_of_cell(const EvaluationContext& context, const CellKey& key);

// The value and its exact decimal together, with one lookup.
struct CellResult {
    EvalValue value;
    std::optional<Decimal> exact;
};
CellResult cell_value_with_exact(const EvaluationContext& context, const CellKey& key);
// The same lookup; the decimal only when `with_exact` is set.
CellResult cell_value_and_decimal(const EvaluationContext& context, const CellKey& key,
                                  bool with_exact);

// The cells of one sheet read one after another, as cell_value_and_decimal reads them,
// for range scans: in the common case of a run that consults only the cell store and its
// own results, positions that come in row-major order are found without a lookup from
// the root of the store. Borrows the context, which must outlive it.
class RangeCellReader {
public:
    RangeCellReader(const EvaluationContext& context, std::uint64_t sheet);
    CellResult read(std::uint32_t row, std::uint32_t column, bool with_exact);

private:
    const EvaluationContext& context_;
    std::uint64_t sheet_;
    bool store_only_;
    std::optional<workbook::Sheet::CellCursor> cursor_;
};

// Single-cell reads of a pass that evaluates formula after formula, answered as
// cell_value_and_decimal answers them. While the run consults only the cell store, its
// own results and the installed results, the record is found by a cursor that stays near
// the last read: the cells a formula reads lie around it, and the next formula's around
// the last one's. Borrows the context, whose workbook, installed results, cycles, blocked
// cells and parse errors must not change while it is used (a pass only adds results and
// spills).
class CellReadCursor {
public:
    explicit CellReadCursor(const EvaluationContext& context);
    CellResult read(const CellKey& key, bool with_exact);
    // The number `read` would give when it gives a number without an exact decimal (the
    // common read of a result, an installed result or a stored number), without building
    // the value; none for anything else, which `read` then answers.
    std::optional<double> read_plain_number(const CellKey& key, bool with_exact);
    // Forgets where a read_plain_number that found no plain number stopped, when the read
    // that would go on from there is not made: the next read starts afresh.
    void drop_pending_read() { outside_read_pending_ = false; }

private:
    // read_plain_number while the run consults the cell store, its own results and the
    // installed results only. The installed lookup and the record it makes are kept for
    // the `read` that follows a miss.
    std::optional<double> read_plain_installed(const CellKey& key, bool with_exact);
    // The read of the stored cell at outside_key_, found in neither this run's results nor
    // the installed ones.
    CellResult read_outside(bool exact);
    // installed_slot for `key`, looked up once for a read_plain_number and the read after it.
    const std::optional<lookup::Installed>& installed_at(const CellKey& key, const bool* key_dirty);
    // The record at a cell of a sheet the workbook has.
    const workbook::CellRecord* record(const CellKey& key);
    // Whether `key` is one of the cells `record` found last and holds a value, not a formula.
    bool last_record_holds_value(const CellKey& key) const {
        const FoundRecord* found = found_[0].key == key   ? &found_[0]
                                   : found_[1].key == key ? &found_[1]
                                                          : nullptr;
        return found != nullptr && found->record != nullptr && !found->record->content.is_formula();
    }

    // Whether the run consults only the cell store and its own results (store_only), or
    // those and the previous calculation's installed results (an incremental run): their
    // parts a pass does not change are worked out once, the spills and discovered inputs
    // are asked at each read.
    bool store_only() const;
    bool store_and_installed_only() const;
    // A result of this run as a plain number: none for another value, or for a number
    // with an exact decimal when one is asked for.
    std::optional<double> result_number(const CellKey& key,
                                        const ResultValueTable<CellKey, CellKeyHash>::Found& value,
                                        bool exact) const;

    const EvaluationContext& context_;
    bool no_failures_;  // no cycle, edge limit, blocked cell or parse error
    // read_plain_installed stopped at the stored value of outside_key_ after the tests of
    // this run's results: the read that follows goes on from there.
    bool outside_read_pending_ = false;
    std::optional<workbook::Sheet::CellCursor> cursor_;
    std::uint64_t sheet_ = 0;
    // The two cells `record` found last, the latest first: the formulas of a row read the
    // same value cell one after another, and a column of formulas that read one fixed cell
    // beside a cell of their own row goes back and forth between two, which would walk the
    // sheet's cursor from one end to the other and back for each formula. The workbook does
    // not change during the pass.
    struct FoundRecord {
        CellKey key{UINT64_MAX, 0, 0};  // no sheet's cell until one is found
        const workbook::CellRecord* record = nullptr;
    };
    std::array<FoundRecord, 2> found_;
    // The last cell of an incremental pass found neither among the installed results nor
    // beyond its sheets, with its record: what the installed results and the dirty set say
    // of a cell does not change during the pass, so a cell many formulas read (an absolute
    // reference to a value cell) is looked up there once.
    std::optional<CellKey> outside_key_;
    const workbook::CellRecord* outside_record_ = nullptr;
    // The exact decimal of that cell's stored number, once a read has asked for it.
    std::optional<Decimal> outside_exact_;
    bool outside_exact_known_ = false;
    // The cell installed_at looked up last, and what it found.
    std::optional<CellKey> installed_key_;
    std::optional<lookup::Installed> installed_;
};

// Starts loading the formula object a record holds (nothing for another record): a walk
// over many formula cells that classifies each asks ahead for the ones to come, as the
// formula objects of a large workbook lie apart on the heap, a cache miss each. A Normal
// formula has no metadata of its own to load; another kind's is one more load.
inline void prefetch_formula(const workbook::CellRecord* record) {
    if (record == nullptr || !record->content.is_formula()) return;
    const auto* formula = static_cast<const char*>(record->content.as_formula().storage());
    if (formula == nullptr) return;
    __builtin_prefetch(formula);
    __builtin_prefetch(formula + 31);
}

// The installed entry of a cell when there is one and neither the cell's formula nor its
// array anchor's formula is being recalculated; none for an invalid address.
std::optional<lookup::Installed> read_calculation_slot(const EvaluationContext& context,
                                                       const CellKey& key);
std::optional<Decimal> installed_exact_decimal(const EvaluationContext& context,
                                               const CellKey& key);

// The anchor of the first known spill range on the cell's sheet that contains it.
std::optional<CellKey> find_spill_anchor(const std::vector<SpillRange>& spill_ranges,
                                         const CellKey& key);

// The same answer through the context's spill index.
std::optional<CellKey> find_spill_anchor(const EvaluationContext& context, const CellKey& key);

// Inserts the key into the discovered inputs of a targeted run while they hold at most
// max_dependency_edges cells; nothing otherwise.
void record_discovered_input(const EvaluationContext& context, const CellKey& key);

// The area an anchor spills into: this run's placed spill, else the installed spill
// anchored at that very cell; none otherwise.
std::optional<runtime::SheetArea> spill_area_of_anchor(const EvaluationContext& context,
                                                       const CellKey& anchor);

// Whether the cell holds a dynamic-array formula (with or without a recorded spill
// rectangle).
bool is_dynamic_array_formula(const workbook::WorkbookModel& workbook, const CellKey& key);

// The fetch of range scans: the cancellation check (FunctionIterations), then the cell
// budget (ArrayCells), then the value.
CellFetchResult fetch_budgeted_cell_value(const EvaluationContext& context,
                                          const EvaluationFrame& frame, const CellKey& key);
// The same through a range reader of the cell's sheet, for scans along one sheet.
CellFetchResult fetch_budgeted_cell_value(const EvaluationContext& context,
                                          const EvaluationFrame& frame, RangeCellReader& reader,
                                          std::uint32_t row, std::uint32_t column);

bool is_formula_cell(const EvaluationContext& context, const CellKey& key);

namespace dynamic_array {
struct NotDynamicArray {
    friend bool operator==(const NotDynamicArray&, const NotDynamicArray&) = default;
};
struct Recorded {  // the recorded spill rectangle, anchored at the cell
    runtime::SheetArea area;
    friend bool operator==(const Recorded&, const Recorded&) = default;
};
struct NotRecorded {
    CellKey cell;
    friend bool operator==(const NotRecorded&, const NotRecorded&) = default;
};
}  // namespace dynamic_array
using DynamicArrayFormula = std::variant<dynamic_array::NotDynamicArray, dynamic_array::Recorded,
                                         dynamic_array::NotRecorded>;

// Whether the cell holds a dynamic-array formula, and its recorded spill rectangle when it
// carries one anchored at itself. Invalid addresses and missing cells are no such formula.
DynamicArrayFormula dynamic_array_formula_at(const workbook::WorkbookModel& workbook,
                                             const CellKey& key);

// The parsed formula of a formula cell of this calculation (its shape: read the tree at the
// cell's shift); null for any other cell.
const FormulaShape* parsed_formula_of_cell(const EvaluationContext& context, const CellKey& key);

// Whether the cell is cyclic, blocked, or reads as an Unsupported or resource-limit error.
bool precedent_has_failed(const EvaluationContext& context, const CellKey& precedent);

// Calls `visit` with each formula cell of the calculation (parsed or not) inside `area`,
// in key order, until it returns false. A search over the formulas of the area's rows.
void each_formula_cell_in(const EvaluationContext& context, const KeyArea& area,
                          const std::function<bool(const CellKey&)>& visit);

// Whether one of the formula's precedents is in `failed`, cyclic, blocked, or reads as an
// Unsupported or resource-limit error: its own such error then only echoes the precedent's.
bool has_failed_precedent(const EvaluationContext& context, const CellKey& key,
                          const std::set<CellKey>& failed);

// The same with `failed(precedent)` answering for the set; it is asked only about
// precedents that have not failed otherwise, so that a costly answer is worked out rarely.
template <class Failed>
bool has_failed_precedent_where(const EvaluationContext& context, const CellKey& key,
                                Failed&& failed) {
    auto any_failed = [&](const auto& precedents) {
        for (const CellKey& precedent : precedents)
            if (precedent_has_failed(context, precedent) || failed(precedent)) return true;
        return false;
    };
    if (context.target_precedents != nullptr) {
        auto found = context.target_precedents->find(key);
        return found != context.target_precedents->end() && any_failed(found->second);
    }
    if (context.precedents && any_failed(context.precedents->find(key))) return true;
    if (!context.area_precedents) return false;
    for (const KeyArea& area : context.area_precedents->find(key)) {
        bool failed_inside = false;
        each_formula_cell_in(context, area, [&](const CellKey& precedent) {
            failed_inside = precedent_has_failed(context, precedent) || failed(precedent);
            return !failed_inside;
        });
        if (failed_inside) return true;
    }
    return false;
}
// Whether the workbook stores a formula at the cell; false for a sheet, row or column out
// of range. (Literal cells are the stored kind this leaves out: the database functions
// ask it of their criteria cells.)
bool cell_has_value(const EvaluationContext& context, const CellKey& key);

}  // namespace gridmint::calculation::eval
