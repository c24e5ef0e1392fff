#include "calculation/store/calculation_store.hpp"

#include <algorithm>
#include <ranges>
#include <stdexcept>
#include <utility>

#include "calculation/persistent_store/patch.hpp"
#include "workbook/address.hpp"

namespace gridmint::calculation::store {

namespace {

using persistent_store::RadixIter;

template <class V>
using Built = std::optional<CalculationRadix<V>>;

// The cancellable bulk build of one ordered map. An empty map gives the empty store
// without asking the check, so a store of empty maps is assembled whatever the token.
template <class V, class Pairs>
Built<V> bulk_build(Pairs pairs, CancellationCheck check) {
    if (pairs.empty()) return CalculationRadix<V>();
    return CalculationRadix<V>::bulk_build(std::move(pairs), check, StoredKeyOf{});
}

using AnchorGroups = std::vector<std::pair<CellKey, AnchorMembers>>;

// The member lists of the cells' anchors, ascending by anchor and, within a list, by
// member. Asks the check before each cell.
std::optional<AnchorGroups> group_by_anchor(const CellMap<CalculatedCell>& cells,
                                            CancellationCheck check) {
    std::vector<std::pair<CellKey, CellKey>> links;  // (anchor, member), members ascending
    links.reserve(cells.size());
    for (const auto& [key, cell] : cells) {
        if (check()) return std::nullopt;
        links.emplace_back(cell.anchor_of(key), key);
    }
    auto by_anchor = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Direct formulas are their own anchors, so the links usually arrive sorted already.
    if (!std::ranges::is_sorted(links, by_anchor)) std::ranges::stable_sort(links, by_anchor);

    AnchorGroups groups;
    groups.reserve(links.size());
    for (std::size_t run = 0; run < links.size();) {
        std::size_t end = run + 1;
        while (end < links.size() && links[end].first == links[run].first) ++end;
        if (end - run == 1) {
            groups.emplace_back(links[run].first, AnchorMembers(links[run].second));
        } else {
            std::vector<CellKey> members;
            members.reserve(end - run);
            for (std::size_t i = run; i < end; ++i) members.push_back(links[i].second);
            groups.emplace_back(links[run].first, AnchorMembers(std::move(members)));
        }
        run = end;
    }
    return groups;
}

std::expected<workbook::WorkbookFingerprint, Cancelled> stamp_fingerprint(
    const workbook::WorkbookModel& workbook, CancellationCheck check) {
    auto digest = workbook.semantic_fingerprint_cancellable(check);
    if (!digest) return std::unexpected(Cancelled{});
    return workbook::WorkbookFingerprint{*digest, workbook::FINGERPRINT_SCHEMA_VERSION};
}

// Fills the stamp of `store` for `workbook`; false when the fingerprint was cancelled.
bool stamp(CalculationStore& store, const workbook::WorkbookModel& workbook,
           CalculationOptions options, CancellationCheck check) {
    auto fingerprint = stamp_fingerprint(workbook, check);
    if (!fingerprint) return false;
    store.calculation_options = std::move(options);
    store.calculator_provider = workbook::calculator_provider();
    store.input_sha256 = workbook.provenance().package_digest;
    store.semantic_revision = workbook.semantic_revision();
    store.semantic_fingerprint = *fingerprint;
    return true;
}

template <class V, class Upserts, class Removals>
bool patch(CalculationRadix<V>& radix, Upserts upserts, const Removals& removals,
           CancellationCheck check) {
    return persistent_store::radix_apply_patch(
               radix, std::move(upserts), std::ranges::ref_view(removals), check, StoredKeyOf{})
        .has_value();
}

}  // namespace

CellKey CellKey::from_stored_key(base::u128 key) {
    auto [sheet, address] = workbook::StoredCellKey::decode(key);
    return {sheet.value(), address.row(), address.column()};
}

std::string_view cell_origin_word(CellOrigin origin) {
    switch (origin) {
        case CellOrigin::DirectFormula:
            return "direct_formula";
        case CellOrigin::LegacyArray:
            return "legacy_array";
        case CellOrigin::DynamicSpill:
            return "dynamic_spill";
    }
    return "direct_formula";
}

AnchorMembers::AnchorMembers(std::vector<CellKey> members) {
    if (members.size() == 1) {
        single_ = members.front();
        return;
    }
    many_ = std::make_shared<const std::vector<CellKey>>(std::move(members));
}

StoreOutcome assemble_calculation_store(CellMap<CalculatedResult> formula_results,
                                        CellMap<CalculatedCell> materialized_cells,
                                        CellMap<Decimal> decimal_results,
                                        const workbook::WorkbookModel& workbook,
                                        CalculationOptions options, CancellationCheck check) {
    auto store = std::make_shared<CalculationStore>();
    auto groups = group_by_anchor(materialized_cells, check);
    if (!groups) return std::unexpected(Cancelled{});

    auto results = bulk_build<CalculatedResult>(std::move(formula_results), check);
    if (!results) return std::unexpected(Cancelled{});
    auto cells = bulk_build<CalculatedCell>(std::move(materialized_cells), check);
    if (!cells) return std::unexpected(Cancelled{});
    auto members = bulk_build<AnchorMembers>(std::move(*groups), check);
    if (!members) return std::unexpected(Cancelled{});
    auto decimals = bulk_build<Decimal>(std::move(decimal_results), check);
    if (!decimals) return std::unexpected(Cancelled{});

    store->formula_results = std::move(*results);
    store->materialized_cells = std::move(*cells);
    store->anchor_members = std::move(*members);
    store->decimal_results = std::move(*decimals);
    if (!stamp(*store, workbook, std::move(options), check)) return std::unexpected(Cancelled{});
    return store;
}

StoreOutcome build_calculation_store(const CalculationStore& previous,
                                     CalculationStoreUpdate update, CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    if (!update.workbook) throw std::logic_error("calculation store update names its workbook");

    // New handles on the previous maps: each patch below builds new paths and leaves the
    // previous store's nodes as they are.
    auto store = std::make_shared<CalculationStore>();
    store->formula_results = previous.formula_results;
    store->materialized_cells = previous.materialized_cells;
    store->anchor_members = previous.anchor_members;
    store->decimal_results = previous.decimal_results;

    if (!patch(store->formula_results, std::move(update.formula_result_updates),
               update.removed_formulas, check))
        return std::unexpected(Cancelled{});

    // Every anchor whose cells go: the replaced ones and the formulas that disappeared.
    CellKeySet dropped_anchors = update.replaced_anchors;
    for (const CellKey& key : update.removed_formulas) {
        if (check()) return std::unexpected(Cancelled{});
        dropped_anchors.insert(key);
    }
    CellKeySet removed_members;
    for (const CellKey& anchor : dropped_anchors) {
        if (check()) return std::unexpected(Cancelled{});
        for (const CellKey& member : calculation_store_anchor_members(previous, anchor)) {
            if (check()) return std::unexpected(Cancelled{});
            removed_members.insert(member);
        }
    }
    // A removed formula's own cell goes even if no list named it.
    for (const CellKey& key : update.removed_formulas) removed_members.insert(key);

    auto groups = group_by_anchor(update.cell_updates, check);
    if (!groups) return std::unexpected(Cancelled{});
    if (!patch(store->anchor_members, std::move(*groups), dropped_anchors, check))
        return std::unexpected(Cancelled{});
    if (!patch(store->materialized_cells, std::move(update.cell_updates), removed_members, check))
        return std::unexpected(Cancelled{});
    if (!patch(store->decimal_results, std::move(update.decimal_result_updates), removed_members,
               check))
        return std::unexpected(Cancelled{});

    if (!stamp(*store, *update.workbook, std::move(update.calculation_options), check))
        return std::unexpected(Cancelled{});
    return store;
}

StoreOutcome rebase_calculation_store(const CalculationStore& previous,
                                      const workbook::WorkbookModel& workbook,
                                      CalculationOptions options, CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    auto store = std::make_shared<CalculationStore>();
    store->formula_results = previous.formula_results;
    store->materialized_cells = previous.materialized_cells;
    store->anchor_members = previous.anchor_members;
    store->decimal_results = previous.decimal_results;
    if (!stamp(*store, workbook, std::move(options), check)) return std::unexpected(Cancelled{});
    return store;
}

bool calculation_matches_workbook(const CalculationStore& store,
                                  const workbook::WorkbookModel& workbook) {
    if (store.semantic_revision != workbook.semantic_revision()) return false;
    workbook::WorkbookFingerprint current = workbook::init_semantic_fingerprint(workbook);
    if (store.semantic_fingerprint.schema_version != workbook::FINGERPRINT_SCHEMA_VERSION)
        return false;
    if (store.semantic_fingerprint.digest != current.digest) return false;
    const auto& package = workbook.provenance().package_digest;
    if (store.input_sha256.has_value() != package.has_value()) return false;
    return !package || *store.input_sha256 == *package;
}

const CalculatedCell* calculation_store_cell(const CalculationStore& store, std::uint32_t sheet_id,
                                             std::uint32_t row, std::uint32_t column) {
    CellKey key{sheet_id, row, column};
    return persistent_store::radix_get(store.materialized_cells.root(), key.stored_key());
}

std::span<const CellKey> calculation_store_anchor_members(const CalculationStore& store,
                                                          const CellKey& anchor) {
    const AnchorMembers* members =
        persistent_store::radix_get(store.anchor_members.root(), anchor.stored_key());
    return members ? members->keys() : std::span<const CellKey>();
}

workbook::StoredCalculationWalk<CalculatedCell> calculation_store_cells(
    const CalculationStore& store) {
    return RadixIter<CalculatedCell>(store.materialized_cells);
}

workbook::StoredCalculationWalk<CalculatedResult> calculation_store_formula_results(
    const CalculationStore& store) {
    return RadixIter<CalculatedResult>(store.formula_results);
}

std::optional<std::vector<std::pair<CellKey, CalculatedCell>>> array_cells(
    const CellKey& anchor, std::uint32_t rows, std::uint32_t columns,
    std::vector<workbook::CellValue> values, CellOrigin origin) {
    if (rows == 0 || columns == 0) return std::nullopt;
    if (static_cast<std::uint64_t>(rows) * columns != values.size()) return std::nullopt;
    if (anchor.row == 0 || anchor.column == 0) return std::nullopt;
    std::uint64_t end_row = std::uint64_t{anchor.row} + rows - 1;
    std::uint64_t end_column = std::uint64_t{anchor.column} + columns - 1;
    if (end_row > workbook::MAX_ROW || end_column > workbook::MAX_COLUMN) return std::nullopt;

    ArrayPlacement placement{{anchor.row, anchor.column, static_cast<std::uint32_t>(end_row),
                              static_cast<std::uint32_t>(end_column)},
                             anchor};
    std::vector<std::pair<CellKey, CalculatedCell>> cells;
    cells.reserve(values.size());
    std::size_t next = 0;
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t c = 0; c < columns; ++c)
            cells.emplace_back(CellKey{anchor.sheet_id, anchor.row + r, anchor.column + c},
                               CalculatedCell{std::move(values[next++]), origin, placement});
    return cells;
}

}  // namespace gridmint::calculation::store
