#pragma once

// The calculation store: the immutable record of one finished calculation of a workbook.
// Every cell that has a formula result, shows a calculated value (formula cells and the
// cells their arrays and spills fill) or keeps an exact decimal is one slot of a tile of
// 8 x 8 cells (result_tiles.hpp); the member lists of array anchors sit in a radix map of
// their own. A stamp ties them to one workbook state: options, calculator identity, source
// package digest, semantic revision and semantic fingerprint.
//
// A store is built once (in full from cells in key order, or by patching a previous store)
// and never changed afterwards; it is shared through SharedCalculationStore. The maps are
// persistent values: copying one costs a reference, and a patch copies only the tiles and
// nodes on the paths it changes, so a patched store shares everything else with the store
// it came from, which stays as it was.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/int128.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/decimal.hpp"
#include "calculation/options.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "calculation/store/calculated_cell.hpp"
#include "calculation/store/cell_key_set.hpp"
#include "calculation/store/result_tiles.hpp"
#include "calculation/store/storable_result.hpp"
#include "workbook/cell.hpp"
#include "workbook/fingerprint.hpp"
#include "workbook/outcome.hpp"
#include "workbook/workbook_model.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::calculation::store {

using workbook::Cancelled;

// The cells whose anchor is one formula cell, ascending. Most anchors are direct formulas
// with one member, themselves, which is held inline; longer lists share one immutable
// allocation.
class AnchorMembers {
public:
    AnchorMembers() = default;  // no member
    explicit AnchorMembers(CellKey only) : single_(only), count_(1) {}
    explicit AnchorMembers(std::vector<CellKey> members);

    std::span<const CellKey> keys() const noexcept {
        return many_ ? std::span<const CellKey>(*many_)
                     : std::span<const CellKey>(&single_, count_);
    }
    const CellKey* begin() const noexcept { return keys().data(); }
    const CellKey* end() const noexcept { return keys().data() + keys().size(); }
    std::size_t size() const noexcept { return keys().size(); }

    friend bool operator==(const AnchorMembers& a, const AnchorMembers& b) {
        return std::ranges::equal(a.keys(), b.keys());
    }

private:
    CellKey single_{};
    std::size_t count_ = 0;
    std::shared_ptr<const std::vector<CellKey>> many_;
};

// A dynamic-array anchor whose spill was refused for something in its way, with the
// rectangle its result would cover: freeing a cell of it lets the anchor spill.
struct BlockedSpill {
    CellKey anchor;
    CellRect wanted;
    friend bool operator==(const BlockedSpill&, const BlockedSpill&) = default;
};
using BlockedSpills = std::vector<BlockedSpill>;  // ascending by anchor

template <class V>
using CellMap = std::map<CellKey, V>;
// Cells in ascending order without repeats, for sets that are built once and only read.
using CellKeyList = std::vector<CellKey>;

template <class V>
using CalculationRadix = persistent_store::RadixStore<V>;

struct CalculationStore {
    CalculationOptions calculation_options;
    workbook::Provider calculator_provider;
    std::optional<workbook::Digest> input_sha256;
    tiles::TileMap cells;
    // The member lists of anchors whose members are not just the anchor itself. A formula
    // cell that shows its own direct result is its only member without a list.
    CalculationRadix<AnchorMembers> array_members;
    std::uint64_t formula_result_count = 0;      // cells with an own result: one per formula cell
    std::uint64_t unavailable_result_count = 0;  // of those, the ones whose result is unavailable
    std::uint64_t materialized_cell_count = 0;   // cells that show a result
    std::uint64_t semantic_revision = 0;
    workbook::WorkbookFingerprint semantic_fingerprint;
    // The refused spills of the calculation; null for none.
    std::shared_ptr<const BlockedSpills> blocked_spills;
};

using SharedCalculationStore = std::shared_ptr<const CalculationStore>;
using StoreOutcome = std::expected<SharedCalculationStore, Cancelled>;

// What an incremental pass hands to build_calculation_store.
struct CalculationStoreUpdate {
    CalculationOptions calculation_options;
    // The anchors (the pass's planned cells) whose previous members are all dropped
    // before the new cells go in.
    CellKeySet replaced_anchors;
    std::shared_ptr<const workbook::WorkbookModel> workbook;
    CellMap<CalculatedResult> formula_result_updates;
    CellMap<CalculatedCell> cell_updates;
    CellMap<Decimal> decimal_result_updates;
    // Planned cells that no longer hold a formula. Their formula results, their member
    // lists and every cell they anchored are removed, so that a deleted formula leaves
    // nothing behind; a key that is also updated keeps its update.
    CellKeySet removed_formulas;
};

// What an incremental pass patches into a store, every list ascending by cell: the
// members of the replaced anchors and of the removed formulas go, then the new formula
// results, cells and decimals go in (an update of a cell wins over its removal).
struct StorePatch {
    CalculationOptions calculation_options;
    std::shared_ptr<const workbook::WorkbookModel> workbook;
    CellKeyList replaced_anchors;
    // Planned cells that no longer hold a formula: their results, member lists and every
    // cell they anchored go, so that a deleted formula leaves nothing behind.
    CellKeyList removed_formulas;
    std::vector<std::pair<CellKey, CalculatedResult>> formula_results;
    std::vector<std::pair<CellKey, CalculatedCell>> cells;
    std::vector<std::pair<CellKey, Decimal>> decimals;
    // Set with `formula_results` left empty when every entry of `cells` is a direct
    // formula's cell showing its own result: each is then the formula's result as well, and
    // no second list repeats them.
    bool cells_are_own_results = false;
    // The refused spills of the patched store when they changed; absent: the previous ones.
    std::optional<std::shared_ptr<const BlockedSpills>> blocked_spills;
};

// The cells whose shown result a patch changed (with what they show now) or removed,
// ascending. Only cells a delta compares are reported: the new cells and the members the
// dropped anchors listed. Every other cell shows what it showed before. The changed cells
// are tiles of their own holding only what each cell shows, ascending by key, so that a
// delta takes them as they are instead of a list of results built and packed again.
struct StoreChanges {
    std::vector<std::pair<base::u128, tiles::ResultTile>> changed_tiles;
    std::uint64_t changed_count = 0;
    CellKeyList removed;
};

struct PatchedStore {
    SharedCalculationStore store;
    StoreChanges changes;
};

// The full build from the cells of a calculation given one by one in ascending key order,
// each with the formula cell's own result (none for a cell that only shows a value of an
// array), what the cell shows and its exact decimal. Nothing is polled while cells are
// added; `finish` is cancelled only at its polls.
class CalculationStoreBuilder {
public:
    CalculationStoreBuilder() = default;
    void add(const CellKey& key, const CalculatedResult* own, const CalculatedCell* shown,
             const Decimal* decimal);
    // The same for a direct formula cell showing its own result, a stored result's number
    // (normalize_calculated_number gave it as a number): no result or cell is built for it.
    void add_direct_number(const CellKey& key, double number, const Decimal* decimal) {
        tiles_.add_direct_number(key, number, decimal);
        ++own_count_;
        ++shown_count_;
    }
    StoreOutcome finish(const workbook::WorkbookModel& workbook, CalculationOptions options,
                        CancellationCheck check) &&;
    // The refused spills the store records (null for none).
    void set_blocked_spills(std::shared_ptr<const BlockedSpills> blocked) {
        blocked_ = std::move(blocked);
    }

private:
    std::shared_ptr<const BlockedSpills> blocked_;
    tiles::BandedTileWriter tiles_;
    std::vector<std::pair<CellKey, CellKey>>
        array_links_;  // (anchor, member) of array cells, members ascending
    std::uint64_t own_count_ = 0;
    std::uint64_t unavailable_count_ = 0;
    std::uint64_t shown_count_ = 0;
};

// The full build from the evaluation pass's ordered maps. Cancelled only at its polls.
StoreOutcome assemble_calculation_store(CellMap<CalculatedResult> formula_results,
                                        CellMap<CalculatedCell> materialized_cells,
                                        CellMap<Decimal> decimal_results,
                                        const workbook::WorkbookModel& workbook,
                                        CalculationOptions options, CancellationCheck check);

// The incremental build: `previous` patched, with what the patch changed. `previous` is
// not changed. Touches only the tiles of the patched cells.
std::expected<PatchedStore, Cancelled> patch_calculation_store(const CalculationStore& previous,
                                                               StorePatch patch,
                                                               CancellationCheck check);

// The same from ordered maps.
StoreOutcome build_calculation_store(const CalculationStore& previous,
                                     CalculationStoreUpdate update, CancellationCheck check);

// The same results stamped for `workbook` and `options`; no result is copied.
StoreOutcome rebase_calculation_store(const CalculationStore& previous,
                                      const workbook::WorkbookModel& workbook,
                                      CalculationOptions options, CancellationCheck check);

// Whether the store's results belong to the workbook's current state: revision,
// fingerprint (schema 7) and source package digest agree. Fills the workbook's
// fingerprint cache when the revision matches. Options and provider are not compared.
bool calculation_matches_workbook(const CalculationStore& store,
                                  const workbook::WorkbookModel& workbook);

// What a store holds at a valid address: the cell's parts read in place, valid while the
// store lives; none for a cell without any.
std::optional<tiles::CellView> calculation_store_find(const CalculationStore& store,
                                                      const CellKey& key);

// The calculated cell shown at a valid address, or none.
std::optional<CalculatedCell> calculation_store_cell(const CalculationStore& store,
                                                     std::uint32_t sheet_id, std::uint32_t row,
                                                     std::uint32_t column);

// The own result of a formula cell, and the exact decimal of a cell, or none.
std::optional<CalculatedResult> calculation_store_formula_result(const CalculationStore& store,
                                                                 const CellKey& key);
std::optional<Decimal> calculation_store_decimal(const CalculationStore& store, const CellKey& key);

// How many formula results are values (the others are unavailable).
std::uint64_t calculation_store_formula_value_count(const CalculationStore& store);

// The members listed under an anchor; none when it anchors nothing.
AnchorMembers calculation_store_anchor_members(const CalculationStore& store,
                                               const CellKey& anchor);

// Exact-size walks in key order (remaining() is the entry count) over the cells that show
// a result and over the formula results; step them with next() or
// workbook::next_stored_calculation_cell (workbook/stored_cell_walk.hpp). A yielded value stays
// valid until the next step. They borrow the store.
template <class V>
class StoreWalk {
public:
    StoreWalk(const tiles::TileMap& cells, std::uint64_t count, std::uint8_t part) noexcept
        : walk_(cells, part), remaining_(count) {}

    std::uint64_t remaining() const noexcept { return remaining_; }
    std::optional<persistent_store::RadixItem<V>> next();

private:
    tiles::TileWalk walk_;
    std::uint64_t remaining_;
    std::optional<V> current_;
};

template <class V>
std::optional<persistent_store::RadixItem<V>> StoreWalk<V>::next() {
    auto item = walk_.next();
    if (!item) return std::nullopt;
    --remaining_;
    if constexpr (std::is_same_v<V, CalculatedCell>)
        current_ = item->view.shown();
    else
        current_ = item->view.own();
    return persistent_store::RadixItem<V>{item->cell.stored_key(), *current_};
}

using CalculatedCellWalk = StoreWalk<CalculatedCell>;
using FormulaResultWalk = StoreWalk<CalculatedResult>;

CalculatedCellWalk calculation_store_cells(const CalculationStore& store);
FormulaResultWalk calculation_store_formula_results(const CalculationStore& store);

// The cells of a rows x columns array anchored at `anchor`, ascending, each with `origin`
// and the array's rectangle; `values` are the normalised values, row-major. None when
// the rectangle leaves the sheet or the value count does not match.
std::optional<std::vector<std::pair<CellKey, CalculatedCell>>> array_cells(
    const CellKey& anchor, std::uint32_t rows, std::uint32_t columns,
    std::vector<workbook::CellValue> values, CellOrigin origin);

}  // namespace gridmint::calculation::store
