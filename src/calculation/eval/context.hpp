#pragma once

// The state one evaluation reads (EvaluationContext) and the per-step position
// (EvaluationFrame). The context is read only during evaluation; frames are small values
// that share their bindings and the formula cell's counters.

#include <algorithm>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/decimal.hpp"
#include "calculation/eval/cell_hash_map.hpp"
#include "calculation/eval/cell_lists.hpp"
#include "calculation/eval/cell_tile_table.hpp"
#include "calculation/eval/formula_map.hpp"
#include "calculation/eval/lookup_indexes.hpp"
#include "calculation/eval/result_value_table.hpp"
#include "calculation/formula_shape.hpp"
#include "calculation/limits.hpp"
#include "calculation/options.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/number_text.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "calculation/store/calculation_store.hpp"
#include "calculation/syntax.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::eval {

// A cell inside the evaluation core: sheet position in workbook order, row, column, in
// one word. The fields lie low bits first (column, row, sheet), so the word's value is the
// order of (sheet, row, column): a comparison is one integer comparison and a key costs 8
// bytes in every map, set and list of a run. A coordinate past its field saturates at the
// field's largest value, which sorts after every cell: the bounds made with UINT32_MAX or
// UINT64_MAX ("every column", "no sheet") keep their meaning. Real cells fit with room to
// spare (rows to 1,048,576, columns to 16,384); a workbook's sheet count is checked
// against kSheetLimit where a run is set up. A field read in arithmetic is an int.
// Packed so that the row may cross the middle of the word while keeping its 32-bit type
// (a key's row and column read as the 32-bit values they were).
struct [[gnu::packed]] alignas(8) CellKey {
    static constexpr unsigned kColumnBits = 16;
    static constexpr unsigned kRowBits = 24;
    static constexpr unsigned kSheetBits = 24;
    static constexpr std::uint32_t kColumnMax = (std::uint32_t{1} << kColumnBits) - 1;
    static constexpr std::uint32_t kRowMax = (std::uint32_t{1} << kRowBits) - 1;
    static constexpr std::uint64_t kSheetMax = (std::uint64_t{1} << kSheetBits) - 1;
    // Sheet positions are below this; kSheetMax itself is left to the bounds.
    static constexpr std::uint64_t kSheetLimit = kSheetMax;

    std::uint32_t column : kColumnBits = 0;
    std::uint32_t row : kRowBits = 0;
    std::uint64_t sheet : kSheetBits = 0;

    constexpr CellKey() noexcept = default;
    // Takes the coordinates as a 64-bit sheet and 32-bit row and column, whatever integer
    // types they come as: a field read in arithmetic is an int, so `{key.sheet, key.row + 1,
    // key.column}` builds the key it would from 32-bit fields (a row of 0 less one is
    // UINT32_MAX, then saturated).
    template <std::integral Sheet, std::integral Row, std::integral Column>
    constexpr CellKey(Sheet at_sheet, Row at_row, Column at_column) noexcept
        : column(std::min<std::uint32_t>(static_cast<std::uint32_t>(at_column), kColumnMax)),
          row(std::min<std::uint32_t>(static_cast<std::uint32_t>(at_row), kRowMax)),
          sheet(std::min<std::uint64_t>(static_cast<std::uint64_t>(at_sheet), kSheetMax)) {}

    // (sheet << 40) | (row << 16) | column.
    constexpr std::uint64_t word() const noexcept { return std::bit_cast<std::uint64_t>(*this); }

    friend constexpr std::strong_ordering operator<=>(const CellKey& a, const CellKey& b) noexcept {
        return a.word() <=> b.word();
    }
    friend constexpr bool operator==(const CellKey& a, const CellKey& b) noexcept {
        return a.word() == b.word();
    }
};
static_assert(sizeof(CellKey) == sizeof(std::uint64_t) &&
              alignof(CellKey) == alignof(std::uint64_t));
static_assert(CellKey{1, 2, 3}.word() == (std::uint64_t{1} << 40 | std::uint64_t{2} << 16 | 3),
              "the fields must lie low bits first");

// Refuses a workbook of more sheets than keys can name, where a run over it is set up, so
// that no key's sheet saturates. No workbook comes near: its sheets would need gigabytes.
inline void check_key_sheets(const workbook::WorkbookModel& workbook) {
    if (workbook.sheets().size() >= CellKey::kSheetLimit)
        throw std::length_error("evaluation: too many sheets for a cell key");
}

// Mixes a key's word as mix_cell_position mixes its coordinates: the low three bits of the
// hash are the row's within its run of eight, the rest mixes the word without them.
struct CellKeyHash {
    std::uint64_t operator()(const CellKey& key) const {
        constexpr std::uint64_t row_in_run = std::uint64_t{7} << CellKey::kColumnBits;
        const std::uint64_t word = key.word();
        std::uint64_t x = (word & ~row_in_run) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        x ^= x >> 33;
        return (x & ~std::uint64_t{7}) | ((word & row_in_run) >> CellKey::kColumnBits);
    }
};

// A per-cell store of a run, looked up by cell and never walked in key order.
template <class T>
using CellTable = CellHashMap<CellKey, T, CellKeyHash>;

// The dirty cells of a run, ascending, with a hashed membership test: every read of an
// installed result asks whether its formula is dirty. The cells are kept as a 64-bit mask
// per block of 8 rows by 8 columns, found by hash: the cells come in order, so a run of
// dirty cells in one block (a dirty column) costs one lookup when the set is built, and the
// block of the last test is remembered, since reads and walks in order ask about
// neighbours one after another. The dirty cells mostly fill a few columns that formulas
// read beside clean ones, so a bit per column of each sheet answers most tests of clean
// cells before the blocks are asked.
class DirtyCells {
public:
    DirtyCells() = default;
    // `cells` ascending without repeats.
    explicit DirtyCells(std::vector<CellKey> cells) : cells_(std::move(cells)) {
        blocks_.reserve(cells_.size() / 8 + 1);
        CellKey block{~std::uint64_t{0}, 0, 0};  // never a block's key
        std::uint64_t* mask = nullptr;
        for (const CellKey& cell : cells_) {
            const CellKey at = block_of(cell);
            if (mask == nullptr || at != block) {
                block = at;
                mask = &blocks_.try_emplace(at, 0).first->second;
            }
            *mask |= bit_of(cell);
            if (filtered_ &&
                (cell.column == 0 || cell.column > kColumns || cell.sheet >= kSheets)) {
                filtered_ = false;  // a key no bit stands for: the blocks answer alone
                columns_.clear();
            }
            if (!filtered_) continue;
            if (cell.sheet >= columns_.size())
                columns_.resize(static_cast<std::size_t>(cell.sheet) + 1);
            std::vector<std::uint64_t>& bits = columns_[static_cast<std::size_t>(cell.sheet)];
            if (bits.empty()) bits.resize(kColumns / 64);
            bits[(cell.column - 1) / 64] |= std::uint64_t{1} << ((cell.column - 1) % 64);
        }
    }
    // From the ordered set callers hold the cells in.
    DirtyCells(const std::set<CellKey>& cells)
        : DirtyCells(std::vector<CellKey>(cells.begin(), cells.end())) {}

    bool contains(const CellKey& cell) const {
        if (filtered_ && cell.column >= 1 && cell.column <= kColumns) {
            if (cell.sheet >= columns_.size()) return false;
            const std::vector<std::uint64_t>& bits = columns_[static_cast<std::size_t>(cell.sheet)];
            if (bits.empty() || (bits[(cell.column - 1) / 64] >> ((cell.column - 1) % 64) & 1) == 0)
                return false;
        }
        const CellKey at = block_of(cell);
        if (at != last_block_) {
            auto found = blocks_.find(at);
            last_block_ = at;
            last_mask_ = found != blocks_.end() ? found->second : 0;
        }
        return (last_mask_ & bit_of(cell)) != 0;
    }
    const std::vector<CellKey>& cells() const noexcept { return cells_; }
    std::size_t size() const noexcept { return cells_.size(); }
    bool empty() const noexcept { return cells_.empty(); }
    auto begin() const noexcept { return cells_.begin(); }
    auto end() const noexcept { return cells_.end(); }

    friend bool operator==(const DirtyCells& a, const std::set<CellKey>& b) {
        return std::ranges::equal(a.cells_, b);
    }

private:
    static constexpr std::uint32_t kColumns = 16384;
    static constexpr std::uint64_t kSheets = 4096;
    static CellKey block_of(const CellKey& cell) noexcept {
        return {cell.sheet, cell.row >> 3, cell.column >> 3};
    }
    static std::uint64_t bit_of(const CellKey& cell) noexcept {
        return std::uint64_t{1} << (((cell.row & 7u) << 3) | (cell.column & 7u));
    }

    std::vector<CellKey> cells_;
    CellHashMap<CellKey, std::uint64_t, CellKeyHash> blocks_;  // block -> its dirty cells' bits
    mutable CellKey last_block_{~std::uint64_t{0}, 0, 0};      // never a block's key
    mutable std::uint64_t last_mask_ = 0;
    bool filtered_ = true;
    std::vector<std::vector<std::uint64_t>>
        columns_;  // by sheet position: a bit per column holding a dirty cell
};

// The rectangle a dynamic-array anchor spills into, as the run knows it before the
// anchor is calculated again.
struct SpillRange {
    CellKey anchor;
    std::uint64_t sheet = 0;
    runtime::CellRange range;
    bool whole_column = false;
    bool found_during_run = false;  // placed by a run, not recorded in the workbook
};

// A point and rectangle index over a list of spill ranges that answers as a scan of the
// list in order would: the first entry (lowest position) that matches. Entries past the
// indexed length (appended without `added`) are scanned; an entry changed in place must
// be reported with `moved` (or the index rebuilt). An entry whose anchor no longer spills
// keeps its place with the empty rectangle (no_spill), which contains and meets no cell.
class SpillIndex {
public:
    static constexpr runtime::CellRange no_spill{0, 0, 0, 0};

    void rebuild(const std::vector<SpillRange>& ranges);
    // The entry at `position` was appended (positions below it are indexed).
    void added(const std::vector<SpillRange>& ranges, std::size_t position);
    // The entry at `position` had the rectangle `before` and now has its current one.
    void moved(const std::vector<SpillRange>& ranges, std::size_t position,
               const runtime::CellRange& before);
    // The position of the indexed entry anchored at `anchor`, if any.
    std::optional<std::size_t> position_of(const CellKey& anchor) const;

    std::optional<std::size_t> first_containing(const std::vector<SpillRange>& ranges,
                                                std::uint64_t sheet, std::uint32_t row,
                                                std::uint32_t column) const;
    // The first entry on `sheet` whose rectangle intersects `range` and whose anchor is
    // not `except`.
    std::optional<std::size_t> first_intersecting(const std::vector<SpillRange>& ranges,
                                                  std::uint64_t sheet,
                                                  const runtime::CellRange& range,
                                                  const CellKey& except) const;
    // The positions of every entry on `sheet` whose rectangle intersects `range`, ascending.
    void intersecting(const std::vector<SpillRange>& ranges, std::uint64_t sheet,
                      const runtime::CellRange& range, std::vector<std::size_t>& out) const;

private:
    struct SheetEntries {
        std::multimap<std::uint32_t, std::size_t> by_start_row;  // start row -> position
        std::uint32_t max_height = 0;                            // rows of the tallest entry
    };
    template <class Match>
    std::optional<std::size_t> first_in_rows(const std::vector<SpillRange>& ranges,
                                             std::uint64_t sheet, std::uint32_t first_row,
                                             std::uint32_t last_row, Match match) const;

    std::map<std::uint64_t, SheetEntries> sheets_;
    std::map<CellKey, std::size_t> by_anchor_;  // the first indexed entry of each anchor
    std::size_t covered_ = 0;                   // positions below this are indexed
};

// What one evaluation of a dynamic-array anchor did to its spill: the rectangle it covered
// before and covers now (none: the anchor holds its one value or error alone).
struct SpillChange {
    CellKey anchor;
    std::optional<runtime::CellRange> before;
    std::optional<runtime::CellRange> after;
};

// The area an anchor filled in this run.
struct PlacedSpill {
    runtime::SheetArea area;
};

struct EvaluationOptions {
    CalculationLimits limits;
    ArithmeticSemantics semantics = ArithmeticSemantics::ExcelNearZero;
    // The serials TODAY and NOW answer, as the caller passed them; no clock is read.
    std::optional<double> today_serial;
    std::optional<double> now_serial;
    // How far RATE, IRR and XIRR search.
    FinancialSolverSemantics financial_solver = FinancialSolverSemantics::ExcelIterationBudget;
    // What the random numbers of the run are drawn from (calculation_random_seed).
    std::uint64_t random_seed = 0;
};

// The random numbers a run has drawn: how many each formula cell has drawn since the run
// began, and every formula cell that drew one, in the order of their first draws. Such
// cells are volatile: every calculation evaluates them again.
struct RandomDraws {
    CellTable<std::uint64_t> drawn;
    std::vector<CellKey> cells;
};

// Packed, built in key order and sealed by the full calculation; a targeted run adds its
// formulas as it finds them. Cells of one shape share it: a cell reads the tree with the
// shift FormulaShape::shift_at gives for it.
using FormulaMap = ShapeIndexMap<CellKey>;
// Formula -> its precedents, packed; built in key order. The formulas of a filled-down
// column whose precedents lie at the same offsets from each of them share one list of
// offsets. A targeted run, which finds its formulas one by one, grows a map of lists
// instead (TargetPrecedents).
using PrecedentLists = ShiftedCellLists<CellKey>;
// Formula -> the rectangles it reads that hold formula cells, each kept as one rectangle,
// beside PrecedentLists (which holds the cells and anchors it reads).
using AreaPrecedentLists = AreaLists<CellKey>;
using TargetPrecedents = std::map<CellKey, std::vector<CellKey>>;

class CellReadCursor;
namespace expression {
class BuiltinDispatcher;
struct Binding;
}  // namespace expression
namespace dependency {
struct FormulaReads;
}  // namespace dependency

// The formulas that list each formula of a precedent map, by positions among its lists:
// those of the formula at position p are items[starts[p]] up to items[starts[p + 1]],
// ascending.
struct PositionDependents {
    std::vector<std::uint32_t> starts;  // a start per position, then one past the last
    std::vector<std::uint32_t> items;
};

// Formula cells in an order fixed once: a list of its own, or the leading keys of a formula
// map's shared key table. An order that is the map's key order, a full calculation's as a
// rule, names those keys instead of copying a million of them.
class CellSequence {
public:
    using value_type = CellKey;
    using const_iterator = std::span<const CellKey>::iterator;
    using iterator = const_iterator;

    CellSequence() = default;
    // Implicit: a list of cells is a sequence of its own.
    CellSequence(std::vector<CellKey> cells) : own_(std::move(cells)) {}
    // The first `count` keys of `keys`.
    CellSequence(std::shared_ptr<const SortedCellKeys<CellKey>> keys, std::size_t count)
        : keys_(std::move(keys)), count_(count) {
        if (!keys_ || count_ > keys_->size())
            throw std::logic_error("cell sequence: more keys than the table holds");
    }

    std::span<const CellKey> cells() const noexcept {
        return keys_ ? std::span<const CellKey>(keys_->keys()).first(count_)
                     : std::span<const CellKey>(own_);
    }
    const_iterator begin() const noexcept { return cells().begin(); }
    const_iterator end() const noexcept { return cells().end(); }
    std::size_t size() const noexcept { return keys_ ? count_ : own_.size(); }
    bool empty() const noexcept { return size() == 0; }
    const CellKey& operator[](std::size_t i) const noexcept { return cells()[i]; }
    const CellKey& front() const noexcept { return cells().front(); }
    // Whether the cells are a shared key table's rather than a list of their own.
    bool shares_keys() const noexcept { return keys_ != nullptr; }
    // The cells as a list of their own: handed over, or copied from the shared keys.
    std::vector<CellKey> release() && {
        if (!keys_) return std::move(own_);
        const std::span<const CellKey> shared = cells();
        return std::vector<CellKey>(shared.begin(), shared.end());
    }

    friend bool operator==(const CellSequence& a, const CellSequence& b) {
        return std::ranges::equal(a.cells(), b.cells());
    }
    friend bool operator==(const CellSequence& a, const std::vector<CellKey>& b) {
        return std::ranges::equal(a.cells(), b);
    }

private:
    std::vector<CellKey> own_;
    std::shared_ptr<const SortedCellKeys<CellKey>> keys_;  // in place of own_ when set
    std::size_t count_ = 0;
};

// The evaluation order a names pass leaves for the dependency graph: a list of its own, or
// the context's evaluated_formulas, which a full calculation's ascending order is cell for
// cell (a million formulas need no second 16 MB copy). It names the context's list rather
// than pointing at it, since the context moves.
class OrderedFormulas {
public:
    void reset() noexcept {
        own_.reset();
        evaluated_ = false;
    }
    void assign(std::vector<CellKey> order) {
        own_ = std::move(order);
        evaluated_ = false;
    }
    void assign_evaluated() noexcept {
        own_.reset();
        evaluated_ = true;
    }
    explicit operator bool() const noexcept { return own_.has_value() || evaluated_; }
    // The order, which must be there; `evaluated` is the context's evaluated_formulas.
    std::span<const CellKey> cells(const CellSequence& evaluated) const noexcept {
        return evaluated_ ? evaluated.cells() : std::span<const CellKey>(*own_);
    }

private:
    std::optional<std::vector<CellKey>> own_;
    bool evaluated_ = false;
};

struct EvaluationContext {
    EvaluationOptions options;
    const workbook::WorkbookModel* workbook = nullptr;
    // How texts read as numbers here: in the workbook's date system, with today's serial
    // for dates written without a year.
    runtime::TextReading text_reading() const {
        return {workbook != nullptr ? workbook->date_system() : workbook::DateSystem::Excel1900,
                options.today_serial};
    }
    // The parsed definition of every defined name by name index; none when it did not parse.
    std::vector<std::shared_ptr<const ParsedFormula>> defined_names;
    // What this run has calculated.
    ResultValueTable<CellKey, CellKeyHash> results;
    // False while `results` holds formula cells only (no fill or spill member yet): a read
    // of a value cell may then skip the results. Whoever fills `results` otherwise keeps it
    // true.
    bool results_hold_value_cells = true;
    CellTileTable<CellKey, Decimal, CellKeyHash> exact_decimals;
    // Targeted runs only: the calculated record a cell gets without evaluating (a formula
    // whose precedents exceed max_dependency_edges). The passes only empty it.
    std::map<CellKey, store::CalculatedResult> calculated_records;
    std::set<CellKey> cyclic_cells;
    std::set<CellKey> blocked_cells;
    std::map<CellKey, FormulaSyntaxError> parse_errors;
    // Whether max_dependency_edges stopped the precedents before the last formula: the
    // formulas from `edge_limit_stop` on in key order are then left out of the calculation
    // (edge_limit_stopped), the ones before it are calculated.
    bool edge_limit_exceeded = false;
    std::optional<CellKey> edge_limit_stop;
    // The previous calculation's results, used where they are still valid: never for a
    // cell whose formula (or whose array anchor's formula) is in dirty_cells.
    store::SharedCalculationStore installed_store;
    // The tiles the reads of installed results found last (read_calculation_slot keeps it
    // in step with installed_store, whose tiles it holds on to).
    struct InstalledTiles {
        store::SharedCalculationStore store;
        store::tiles::TileCache cache;
    };
    mutable std::optional<InstalledTiles> installed_tiles;
    std::optional<DirtyCells> dirty_cells;
    // The stored records of the dirty cells in the order of the dirty set the run was given
    // (by sheet id; null for none, or for a cell of a sheet the workbook no longer has), and
    // whether each of them is stored as a direct formula (or as no formula), so that the
    // passes over the dirty cells need no record: the run looks each one up once.
    std::vector<const workbook::CellRecord*> dirty_records;
    bool dirty_records_direct = false;
    // Spill rectangles known to this run (searched in order) and the spills it placed. An
    // anchor's entry follows its spill: each evaluation sets the rectangle it now covers.
    std::vector<SpillRange> spill_ranges;
    SpillIndex spill_index;  // over spill_ranges; the passes keep it in step
    std::map<CellKey, PlacedSpill> placed_spills;
    // The rectangles the workbook records for its dynamic-array anchors: where each spilled
    // when the workbook was read or last calculated. A value cell inside one, other than its
    // anchor, is a spilled value kept with the workbook and no entry of its own: it blocks
    // no spill and reads as empty where no spill covers it now.
    std::vector<SpillRange> recorded_spills;
    SpillIndex recorded_index;  // over recorded_spills
    // The spill rectangle of each anchor that the precedents of this run were resolved
    // with: a formula reading a cell inside it lists the anchor. The readers of the other
    // cells an anchor covers are found when it spills there.
    std::map<CellKey, runtime::CellRange> known_spills;
    // The anchors whose spill this run refused for something in its way, with the area
    // their result would cover: freeing a cell there lets them spill.
    std::map<CellKey, runtime::CellRange> blocked_spills;
    // The evaluations of anchors whose spill moved, or covers cells that known_spills does
    // not give them, in evaluation order: whoever drives the run takes them as they come.
    std::vector<SpillChange> spill_changes;
    // Incremental runs: the formulas taken up beside the dirty cells because a spill
    // changed what they read, or they read such a formula. Their installed results and
    // the cells they anchor count as dirty ones do.
    std::set<CellKey> requeued_cells;
    // Every dynamic-array anchor this run evaluated, in evaluation order (an anchor taken
    // up again stands again): the calculation records where each spilled.
    std::vector<CellKey> evaluated_spill_anchors;
    // Set when spills kept moving one another past the rounds a run over dirty cells takes:
    // its results are not settled and the calculation falls back to a full one.
    bool spills_unsettled = false;
    // Targeted runs only: the formula cells an evaluation needed but found without a
    // result. The run owns the set and reads it between cells; evaluation only inserts.
    std::set<CellKey>* discovered_inputs = nullptr;
    // Calls of built-in functions go here (the function families' dispatcher).
    const expression::BuiltinDispatcher* dispatcher = nullptr;

    // What the dependency analysis and the passes fill in (shared with the dependency graph).
    std::shared_ptr<const FormulaMap> formulas;                 // formula cells whose text parsed
    std::shared_ptr<const PrecedentLists> precedents;           // formula -> its sorted precedents
    std::shared_ptr<const AreaPrecedentLists> area_precedents;  // beside `precedents`; may be null
    // Targeted runs only: the precedents the run has collected so far, in place of
    // `precedents`.
    const TargetPrecedents* target_precedents = nullptr;
    // Whether the workbook holds a dynamic-array formula without a recorded spill range;
    // known once the full calculation has parsed every formula cell, none otherwise.
    std::optional<bool> unrecorded_dynamic_arrays;
    // Whether the workbook holds a legacy-array or dynamic-array formula; known once the
    // full calculation has read every formula cell, none otherwise. When it holds none,
    // every formula a pass takes up is stored as a direct formula.
    std::optional<bool> array_formulas;
    std::set<CellKey> circular_name_cells;                       // defined names used in a cycle
    std::set<CellKey> deep_name_cells;                           // defined names nested too deeply
    std::map<std::uint32_t, workbook::Digest> table_topologies;  // by table id
    std::set<CellKey> evaluated_cells;  // every cell a targeted run took up
    // Every formula cell the evaluation passes took up, ascending: kept as a list, since a
    // full calculation takes up every formula (whose list is then the formula map's keys).
    CellSequence evaluated_formulas;
    // Whether any of them is an array formula (a legacy array's anchor or a dynamic-array
    // formula): when none is, none of them fills a rectangle.
    bool evaluated_array_formulas = false;
    // The evaluation order the last names pass worked out for the precedents it was given
    // (its cyclic and blocked cells are cyclic_cells and blocked_cells). Whoever installs
    // other precedents resets it; the dependency graph reuses it instead of ordering again.
    // An ascending order that holds every cell of evaluated_formulas is that list, kept once.
    OrderedFormulas ordered_formulas;
    // Beside ordered_formulas, when every precedent the order went through is a formula and
    // every list ascends strictly: the formulas listing each formula, by position among the
    // precedent lists, which the dependency graph takes over instead of turning the lists
    // around again. Whoever resets ordered_formulas resets it.
    std::shared_ptr<PositionDependents> ordered_dependents;
    // The formulas' records the precedents pass kept for the dependency graph, with
    // `precedents`; whoever installs other precedents resets it.
    std::shared_ptr<const dependency::FormulaReads> formula_reads;
    std::uint64_t total_function_iterations = 0;
    std::uint64_t total_fetched_cells = 0;
    // The work (function iterations and calls) of the formula cells evaluated so far in
    // this request, against max_calculation_work.
    std::uint64_t request_work = 0;
    // What formula preparation found walking a shared shape's tree on a sheet (the walk
    // reads nothing else), so that the cells of one shape walk it once. Filled by the
    // preparation, which reads the context otherwise.
    mutable std::map<std::pair<SharedFormulaShape, std::uint64_t>,
                     std::vector<store::UnavailableResult>>
        shape_causes;
    // The exact-match indexes the lookups of this calculation built (lookup_index.hpp).
    LookupIndexes lookup_indexes;

    // Whether the formula cell at `key` is one max_dependency_edges left out.
    bool edge_limit_stopped(const CellKey& key) const {
        return edge_limit_stop && !(key < *edge_limit_stop) && formulas && formulas->contains(key);
    }
    // Mutable: a draw by a kernel, which sees the context as const, counts here.
    mutable RandomDraws random_draws;
    // Whether a formula cell's formula calls SUBTOTAL or AGGREGATE, as those two found it
    // when they left out nested subtotals: each formula's text is read once a run.
    mutable CellTable<bool> subtotal_formulas;
};

struct EvaluationFrame {
    std::optional<std::uint32_t> name_scope;              // set inside a defined name's definition
    std::shared_ptr<const expression::Binding> bindings;  // innermost first, shared
    EvaluationCounters* counters = nullptr;
    CancellationCheck cancellation = CancellationCheck::never();
    std::uint64_t sheet = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    // How the references of the tree evaluated move: the formula cell less the origin of
    // the shape it shares (FormulaShape::shift_at); zero in a defined name's definition
    // and in a tree parsed for the text it evaluates (INDIRECT).
    ReferenceShift shift;
    bool charge_iterations = true;
    // Cleared where references are resolved from the syntax alone (the dispatcher's check
    // of argument references over several sheets): a call met during resolution is then
    // not evaluated and counts as no reference, so no argument is evaluated twice.
    bool resolve_calls = true;
    // Defined names and callables entered around this step: bounded by
    // max_formula_nesting_depth so that a long chain of names ends in an error value
    // instead of exhausting the native stack.
    std::uint32_t name_depth = 0;
    // Where single-cell reads of a pass over many formulas go (cell_values.hpp); null to
    // read each cell from the root of the store.
    CellReadCursor* cell_reads = nullptr;

    EvaluationCounters& work() const { return *counters; }
};

}  // namespace gridmint::calculation::eval
