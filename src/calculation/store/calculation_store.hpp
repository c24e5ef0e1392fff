#pragma once

// The calculation store: the immutable record of one finished calculation of a workbook.
// Four persistent radix maps keyed by the cell's 128-bit key hold the formula results,
// every cell that shows a calculated value (formula cells and the cells their arrays and
// spills fill), the member list of each anchor, and the exact decimal forms of numeric
// results. A stamp ties them to one workbook state: options, calculator identity, source
// package digest, semantic revision and semantic fingerprint.
//
// A store is built once (in full from ordered result maps, or by patching a previous
// store) and never changed afterwards; it is shared through SharedCalculationStore. The
// radix maps are persistent values: copying one costs a reference, and a patch copies only
// the nodes on the paths it changes, so a patched store shares everything else with the
// store it came from, which stays as it was.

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
#include <utility>
#include <variant>
#include <vector>

#include "base/int128.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/decimal.hpp"
#include "calculation/options.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "calculation/store/storable_result.hpp"
#include "workbook/cell.hpp"
#include "workbook/fingerprint.hpp"
#include "workbook/outcome.hpp"
#include "workbook/stored_cell_walk.hpp"
#include "workbook/workbook_model.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::calculation::store {

using workbook::Cancelled;

// A cell of the workbook by sheet id, so that a key keeps naming the same sheet when
// sheets are added, removed or reordered. Ordered by sheet id, row, column: the order of
// its stored key.
struct CellKey {
    std::uint32_t sheet_id = 0;  // never 0 in a store
    std::uint32_t row = 0;       // 1 .. 1048576
    std::uint32_t column = 0;    // 1 .. 16384

    // (sheet id << 34) | ((row - 1) << 14) | (column - 1). No checks: the caller passes
    // a valid cell.
    constexpr base::u128 stored_key() const noexcept {
        return (static_cast<base::u128>(sheet_id) << 34) |
               (static_cast<base::u128>(row - 1) << 14) | static_cast<base::u128>(column - 1);
    }
    // The inverse; a key whose sheet id is 0 is an internal invariant failure.
    static CellKey from_stored_key(base::u128 key);

    friend constexpr auto operator<=>(const CellKey&, const CellKey&) = default;
};

struct StoredKeyOf {
    constexpr base::u128 operator()(const CellKey& key) const noexcept { return key.stored_key(); }
};

// A rectangle on one sheet, 1-based and inclusive.
struct CellRect {
    std::uint32_t start_row = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_row = 0;
    std::uint32_t end_column = 0;

    friend constexpr bool operator==(const CellRect&, const CellRect&) = default;
};

// The result of one formula cell: a stored value (variant 0) or unavailable (variant 1).
using CalculatedResult = std::variant<workbook::CellValue, UnavailableResult>;

enum class CellOrigin : std::uint32_t { DirectFormula = 0, LegacyArray = 1, DynamicSpill = 2 };

// "direct_formula", "legacy_array", "dynamic_spill": the words reports print.
std::string_view cell_origin_word(CellOrigin origin);

// Where a cell of an array or spill lies: the whole rectangle and the formula cell that
// produced it.
struct ArrayPlacement {
    CellRect range;
    CellKey anchor;

    friend constexpr bool operator==(const ArrayPlacement&, const ArrayPlacement&) = default;
};

// One cell that holds a calculated value. The placement is present exactly for the
// array origins. Equality is the "unchanged" test of the delta feed: origins, placements
// and results equal, numbers compared with == (so 0 equals -0).
struct CalculatedCell {
    CalculatedResult result;
    CellOrigin origin = CellOrigin::DirectFormula;
    std::optional<ArrayPlacement> placement{};

    static CalculatedCell direct(CalculatedResult result) {
        return {std::move(result), CellOrigin::DirectFormula, std::nullopt};
    }

    // The anchor of the cell stored under `own`: its placement's anchor for an array
    // origin, the cell itself for a direct formula.
    CellKey anchor_of(const CellKey& own) const {
        return origin != CellOrigin::DirectFormula && placement ? placement->anchor : own;
    }

    friend bool operator==(const CalculatedCell&, const CalculatedCell&) = default;
};

// The cells whose anchor is one formula cell, ascending. Most anchors are direct formulas
// with one member, themselves, which is held inline; longer lists share one immutable
// allocation.
class AnchorMembers {
public:
    explicit AnchorMembers(CellKey only) : single_(only) {}
    explicit AnchorMembers(std::vector<CellKey> members);

    std::span<const CellKey> keys() const noexcept {
        return many_ ? std::span<const CellKey>(*many_) : std::span<const CellKey>(&single_, 1);
    }

    friend bool operator==(const AnchorMembers& a, const AnchorMembers& b) {
        return std::ranges::equal(a.keys(), b.keys());
    }

private:
    CellKey single_{};
    std::shared_ptr<const std::vector<CellKey>> many_;
};

template <class V>
using CellMap = std::map<CellKey, V>;
using CellKeySet = std::set<CellKey>;

template <class V>
using CalculationRadix = persistent_store::RadixStore<V>;

struct CalculationStore {
    CalculationOptions calculation_options;
    workbook::Provider calculator_provider;
    std::optional<workbook::Digest> input_sha256;
    CalculationRadix<CalculatedResult> formula_results;  // one entry per formula cell
    CalculationRadix<CalculatedCell> materialized_cells;
    CalculationRadix<AnchorMembers> anchor_members;
    CalculationRadix<Decimal> decimal_results;
    std::uint64_t semantic_revision = 0;
    workbook::WorkbookFingerprint semantic_fingerprint;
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

// The full build from the evaluation pass's ordered maps. Cancelled only at its polls.
StoreOutcome assemble_calculation_store(CellMap<CalculatedResult> formula_results,
                                        CellMap<CalculatedCell> materialized_cells,
                                        CellMap<Decimal> decimal_results,
                                        const workbook::WorkbookModel& workbook,
                                        CalculationOptions options, CancellationCheck check);

// The incremental build: `previous` patched with the update. `previous` is not changed.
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

// The calculated cell at a valid address, or nullptr.
const CalculatedCell* calculation_store_cell(const CalculationStore& store, std::uint32_t sheet_id,
                                             std::uint32_t row, std::uint32_t column);

// The members listed under an anchor; empty when it anchors nothing.
std::span<const CellKey> calculation_store_anchor_members(const CalculationStore& store,
                                                          const CellKey& anchor);

// Exact-size walks in key order (remaining() is the entry count); step them with
// workbook::next_stored_calculation_cell. They borrow the store.
workbook::StoredCalculationWalk<CalculatedCell> calculation_store_cells(
    const CalculationStore& store);
workbook::StoredCalculationWalk<CalculatedResult> calculation_store_formula_results(
    const CalculationStore& store);

// The cells of a rows x columns array anchored at `anchor`, ascending, each with `origin`
// and the array's rectangle; `values` are the normalised values, row-major. None when
// the rectangle leaves the sheet or the value count does not match.
std::optional<std::vector<std::pair<CellKey, CalculatedCell>>> array_cells(
    const CellKey& anchor, std::uint32_t rows, std::uint32_t columns,
    std::vector<workbook::CellValue> values, CellOrigin origin);

}  // namespace gridmint::calculation::store
