#include "calculation/store/calculation_store.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <ranges>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "base/bits.hpp"
#include "calculation/persistent_store/patch.hpp"
#include "calculation/store/number_patch.hpp"
#include "workbook/address.hpp"

namespace gridmint::calculation::store {

namespace {

using persistent_store::RadixIter;
using tiles::CellParts;
using tiles::CellView;
using tiles::ResultTile;
using tiles::TileRewrite;
using tiles::TileWriter;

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

// The results of the previous store, shared.
std::shared_ptr<CalculationStore> sharing_results(const CalculationStore& previous) {
    auto store = std::make_shared<CalculationStore>();
    store->cells = previous.cells;
    store->array_members = previous.array_members;
    store->formula_result_count = previous.formula_result_count;
    store->unavailable_result_count = previous.unavailable_result_count;
    store->materialized_cell_count = previous.materialized_cell_count;
    store->blocked_spills = previous.blocked_spills;
    return store;
}

using AnchorLinks = std::vector<std::pair<CellKey, CellKey>>;  // (anchor, member)

// The member lists an anchor needs beside its cells: every group of `links` whose list is
// not just the anchor. `shows_itself(anchor)` tells whether the anchor shows its own
// direct result, which puts it on its list too. Lists are ascending; links of one anchor
// arrive with their members ascending. Asks the check before each link.
template <class ShowsItself>
std::optional<std::vector<std::pair<CellKey, AnchorMembers>>> member_lists(
    AnchorLinks links, ShowsItself&& shows_itself, CancellationCheck check) {
    auto by_anchor = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::ranges::is_sorted(links, by_anchor)) std::ranges::stable_sort(links, by_anchor);
    std::vector<std::pair<CellKey, AnchorMembers>> lists;
    for (std::size_t run = 0; run < links.size();) {
        const CellKey anchor = links[run].first;
        std::vector<CellKey> members;
        std::size_t end = run;
        for (; end < links.size() && links[end].first == anchor; ++end) {
            if (check()) return std::nullopt;
            members.push_back(links[end].second);
        }
        run = end;
        if (shows_itself(anchor)) members.insert(std::ranges::lower_bound(members, anchor), anchor);
        if (members.size() == 1 && members.front() == anchor) continue;
        lists.emplace_back(anchor, AnchorMembers(std::move(members)));
    }
    return lists;
}

bool shows_direct_result(const std::optional<CellView>& view) {
    return view && view->shows() && view->origin() == CellOrigin::DirectFormula;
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
    if (members.size() <= 1) {
        count_ = members.size();
        if (count_ == 1) single_ = members.front();
        return;
    }
    many_ = std::make_shared<const std::vector<CellKey>>(std::move(members));
}

// ---- Full build ------------------------------------------------------------------------

void CalculationStoreBuilder::add(const CellKey& key, const CalculatedResult* own,
                                  const CalculatedCell* shown, const Decimal* decimal) {
    CellParts parts{own, shown, decimal};
    if (parts.empty()) return;
    tiles_.add(key, parts);
    if (own != nullptr) {
        ++own_count_;
        if (std::holds_alternative<UnavailableResult>(*own)) ++unavailable_count_;
    }
    if (shown != nullptr) {
        ++shown_count_;
        if (shown->origin != CellOrigin::DirectFormula && shown->placement)
            array_links_.emplace_back(shown->placement->anchor, key);
    }
}

StoreOutcome CalculationStoreBuilder::finish(const workbook::WorkbookModel& workbook,
                                             CalculationOptions options,
                                             CancellationCheck check) && {
    auto store = std::make_shared<CalculationStore>();
    if (auto written = tiles_.finish(); !written.empty()) {
        auto built = tiles::TileMap::bulk_build(std::move(written), check);
        if (!built) return std::unexpected(Cancelled{});
        store->cells = std::move(*built);
    }
    auto lists = member_lists(
        std::move(array_links_),
        [&](const CellKey& anchor) {
            return shows_direct_result(tiles::find_cell(store->cells, anchor));
        },
        check);
    if (!lists) return std::unexpected(Cancelled{});
    if (!lists->empty()) {
        auto members =
            CalculationRadix<AnchorMembers>::bulk_build(std::move(*lists), check, StoredKeyOf{});
        if (!members) return std::unexpected(Cancelled{});
        store->array_members = std::move(*members);
    }
    store->formula_result_count = own_count_;
    store->unavailable_result_count = unavailable_count_;
    store->materialized_cell_count = shown_count_;
    store->blocked_spills = std::move(blocked_);
    if (!stamp(*store, workbook, std::move(options), check)) return std::unexpected(Cancelled{});
    return store;
}

StoreOutcome assemble_calculation_store(CellMap<CalculatedResult> formula_results,
                                        CellMap<CalculatedCell> materialized_cells,
                                        CellMap<Decimal> decimal_results,
                                        const workbook::WorkbookModel& workbook,
                                        CalculationOptions options, CancellationCheck check) {
    // The three maps merged key by key, asking the check before each key.
    CalculationStoreBuilder builder;
    auto result = formula_results.begin();
    auto cell = materialized_cells.begin();
    auto decimal = decimal_results.begin();
    while (result != formula_results.end() || cell != materialized_cells.end() ||
           decimal != decimal_results.end()) {
        if (check()) return std::unexpected(Cancelled{});
        CellKey key{UINT32_MAX, UINT32_MAX, UINT32_MAX};
        if (result != formula_results.end()) key = std::min(key, result->first);
        if (cell != materialized_cells.end()) key = std::min(key, cell->first);
        if (decimal != decimal_results.end()) key = std::min(key, decimal->first);
        auto take = [&](auto& it, const auto& map) {
            return it != map.end() && it->first == key ? &(it++)->second : nullptr;
        };
        const CalculatedResult* own = take(result, formula_results);
        const CalculatedCell* shown = take(cell, materialized_cells);
        const Decimal* exact = take(decimal, decimal_results);
        builder.add(key, own, shown, exact);
    }
    return std::move(builder).finish(workbook, std::move(options), check);
}

// ---- Patch -----------------------------------------------------------------------------

namespace {

// What a patch does to one cell. Each part is replaced (a new value), dropped, or kept.
// A candidate is a cell a delta may report: one the new cells name or a dropped anchor
// listed as its member.
struct CellPatch {
    explicit CellPatch(const CellKey& key) noexcept : cell(key), tile_key(tiles::tile_key(key)) {}

    CellKey cell;
    // The cell's tile, worked out once: the patch groups and orders its cells by tile.
    base::u128 tile_key;
    const CalculatedResult* own = nullptr;
    const CalculatedCell* shown = nullptr;
    const Decimal* decimal = nullptr;
    bool drop_own = false;
    bool drop_shown = false;  // the shown part and the decimal
    // The cell is a dropped anchor whose only possible member is itself: its shown part
    // and decimal go when it showed a result anchored at itself. Worked out from the old
    // tile, where the cell is read anyway.
    bool drop_shown_if_self_anchored = false;
    bool candidate = false;

    base::u128 tile() const noexcept { return tile_key; }
};

// A removed member with whether a dropped anchor's list named it (a removed formula's own
// cell goes even when none did).
struct RemovedMember {
    CellKey cell;
    bool listed = false;
};

// Merges ascending sources into one record per touched cell, in key order.
class PatchMerge {
public:
    PatchMerge(const StorePatch& patch, const std::vector<RemovedMember>& removed)
        : patch_(patch), removed_(removed) {}

    std::optional<std::vector<CellPatch>> run(CancellationCheck check) {
        std::vector<CellPatch> out;
        out.reserve(patch_.cells.size() + removed_.size());
        for (;;) {
            if (check()) return std::nullopt;
            CellKey key{UINT32_MAX, UINT32_MAX, UINT32_MAX};
            bool any = false;
            auto lowest = [&](std::size_t at, const auto& list, auto key_of) {
                if (at < list.size()) {
                    key = std::min(key, key_of(list[at]));
                    any = true;
                }
            };
            auto first = [](const auto& entry) -> const CellKey& { return entry.first; };
            lowest(own_, patch_.formula_results, first);
            lowest(shown_, patch_.cells, first);
            lowest(decimal_, patch_.decimals, first);
            lowest(removed_formula_, patch_.removed_formulas,
                   [](const CellKey& cell) -> const CellKey& { return cell; });
            lowest(removed_member_, removed_,
                   [](const RemovedMember& member) -> const CellKey& { return member.cell; });
            if (!any) break;
            CellPatch cell(key);
            if (own_ < patch_.formula_results.size() && patch_.formula_results[own_].first == key)
                cell.own = &patch_.formula_results[own_++].second;
            if (shown_ < patch_.cells.size() && patch_.cells[shown_].first == key) {
                cell.shown = &patch_.cells[shown_++].second;
                cell.candidate = true;
            }
            if (decimal_ < patch_.decimals.size() && patch_.decimals[decimal_].first == key)
                cell.decimal = &patch_.decimals[decimal_++].second;
            if (removed_formula_ < patch_.removed_formulas.size() &&
                patch_.removed_formulas[removed_formula_] == key) {
                cell.drop_own = true;
                ++removed_formula_;
            }
            if (removed_member_ < removed_.size() && removed_[removed_member_].cell == key) {
                cell.drop_shown = true;
                cell.candidate = cell.candidate || removed_[removed_member_].listed;
                ++removed_member_;
            }
            out.push_back(cell);
        }
        return out;
    }

private:
    const StorePatch& patch_;
    const std::vector<RemovedMember>& removed_;
    std::size_t own_ = 0, shown_ = 0, decimal_ = 0, removed_formula_ = 0, removed_member_ = 0;
};

// Whether the cell's parts come from the patch alone: its own result and shown part are
// replaced, and whatever decimal it had goes with the shown part it had (or it had none).
bool parts_from_patch_alone(const CellPatch& patch, const CellView& before) {
    if (patch.own == nullptr || patch.shown == nullptr) return false;
    const bool drop_shown =
        patch.drop_shown || (patch.drop_shown_if_self_anchored && before.shows() &&
                             before.anchor_of(patch.cell) == patch.cell);
    return drop_shown || !before.has_decimal();
}

// How many cells of `tile` hold an own result that is unavailable.
std::int64_t unavailable_results_of(const ResultTile& tile) {
    std::int64_t count = 0;
    tile.each([&](const CellView& cell) {
        if (!cell.owns()) return;
        if ((cell.flags() & tiles::Slot::own_listed) != 0)
            count += std::holds_alternative<UnavailableResult>(*cell.own()) ? 1 : 0;
        else
            count += cell.kind() == tiles::ResultKind::Unavailable ? 1 : 0;
    });
    return count;
}

// The tile `old` (null: none) with the patches of its cells applied; `patches` are in
// ascending position order. The old cells are walked with the count of those before
// them, which is each one's slot.
ResultTile patched_tile(const ResultTile* old, std::span<const CellPatch* const> patches) {
    TileWriter writer;
    const std::uint64_t occupied = old != nullptr ? old->mask() : 0;
    std::uint64_t patched = 0;
    for (const CellPatch* patch : patches)
        patched |= std::uint64_t{1} << tiles::tile_bit(patch->cell);
    writer.reserve(base::count_ones(occupied & ~patched) + patches.size());
    std::uint64_t rest = occupied;  // the old cells not walked yet
    std::size_t slot = 0;           // the slot of the lowest of them
    // Copies the kept old cells below `bit`.
    auto copy_kept_below = [&](unsigned bit) {
        for (; rest != 0 && static_cast<unsigned>(std::countr_zero(rest)) < bit;
             rest &= rest - 1, ++slot) {
            const auto at = static_cast<unsigned>(std::countr_zero(rest));
            if ((patched >> at & 1) == 0) writer.copy(old->occupied_at_slot(slot, at));
        }
    };
    for (const CellPatch* patch : patches) {
        const unsigned bit = tiles::tile_bit(patch->cell);
        copy_kept_below(bit);
        std::optional<CellView> before;
        if ((rest >> bit & 1) != 0) before = old->occupied_at_slot(slot, bit);
        const bool drop_shown =
            patch->drop_shown || (patch->drop_shown_if_self_anchored && before && before->shows() &&
                                  before->anchor_of(patch->cell) == patch->cell);
        std::optional<CalculatedResult> own;
        std::optional<CalculatedCell> shown;
        std::optional<Decimal> decimal;
        CellParts parts;
        if (patch->own != nullptr) {
            parts.own = patch->own;
        } else if (!patch->drop_own && before && (own = before->own())) {
            parts.own = &*own;
        }
        if (patch->shown != nullptr) {
            parts.shown = patch->shown;
        } else if (!drop_shown && before && before->shows()) {
            shown = before->shown();
            parts.shown = &*shown;
        }
        if (patch->decimal != nullptr) {
            parts.decimal = patch->decimal;
        } else if (!drop_shown && before && (decimal = before->decimal())) {
            parts.decimal = &*decimal;
        }
        writer.add(bit, parts);
    }
    copy_kept_below(64);
    return writer.finish();
}

// The tile `old` with the patches of its cells applied in place, when each patched cell
// takes its parts from its patch alone and TileRewrite takes it; none otherwise. The bits
// of the cells that show something other than before go to `changed`.
std::optional<ResultTile> rewritten_tile(const ResultTile& old,
                                         std::span<const CellPatch* const> patches,
                                         std::uint64_t& changed) {
    TileRewrite rewrite(old);
    changed = 0;
    for (const CellPatch* patch : patches) {
        const unsigned bit = tiles::tile_bit(patch->cell);
        const std::optional<CellView> before = old.at(bit);
        if (!before || !parts_from_patch_alone(*patch, *before)) return std::nullopt;
        switch (rewrite.rewrite(bit, CellParts{patch->own, patch->shown, patch->decimal})) {
            case TileRewrite::Outcome::Refused:
                return std::nullopt;
            case TileRewrite::Outcome::Same:
                break;
            case TileRewrite::Outcome::Changed:
                if (patch->candidate) changed |= std::uint64_t{1} << bit;
                break;
        }
    }
    return rewrite.finish();
}

// The members an anchor had: its list, or itself when it showed its own result.
void add_members(const CalculationStore& store, tiles::TileCursor& cursor, const CellKey& anchor,
                 std::vector<RemovedMember>& out) {
    if (const AnchorMembers* listed =
            persistent_store::radix_get(store.array_members.root(), anchor.stored_key())) {
        for (const CellKey& member : *listed) out.push_back({member, true});
        return;
    }
    auto view = cursor.find(anchor);
    if (view && view->shows() && view->anchor_of(anchor) == anchor) out.push_back({anchor, true});
}

// The patch of the common incremental case, when it applies: no formula removed, no anchor
// with a member list in the previous store, and one new own result and shown part (an
// entry of the cells or a direct number) for each replaced anchor and for no other cell
// (decimals only for those cells). Each anchor then drops at most its own shown result, so
// every cell's record comes from the lists side by side, as the general merge would make
// it. The records are made a band of eight rows at a time, as the tiles are written,
// instead of being listed for every cell first.
class PlainPatches {
public:
    // None when the patch is not of that case. Asks the check as the general path asks it:
    // once per dropped anchor, then once per merged cell and once at the end of the merge.
    static std::optional<std::expected<PlainPatches, Cancelled>> of(
        const CalculationStore& previous, const StorePatch& patch, const DirectNumbers& numbers,
        CancellationCheck check) {
        const std::size_t n = patch.replaced_anchors.size();
        const bool own_in_cells = patch.cells_are_own_results;
        if (!numbers.empty() && !own_in_cells)
            throw std::logic_error("direct numbers of a patch are their cells' own results");
        if (!patch.removed_formulas.empty() || previous.array_members.len() != 0 ||
            patch.cells.size() + numbers.size() != n ||
            patch.formula_results.size() != (own_in_cells ? 0 : n))
            return std::nullopt;
        PlainPatches plain(patch, numbers);
        std::size_t cell = 0;
        std::size_t number = 0;
        std::size_t decimal = 0;
        base::u128 last_tile = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const CellKey& key = patch.replaced_anchors[i];
            if (cell < patch.cells.size() && patch.cells[cell].first == key) {
                if (!own_in_cells && patch.formula_results[i].first != key) return std::nullopt;
                ++cell;
            } else if (number < numbers.size() && numbers[number].first == key) {
                ++number;
            } else {
                return std::nullopt;
            }
            if (decimal < patch.decimals.size() && patch.decimals[decimal].first == key) ++decimal;
            const base::u128 tile = tiles::tile_key(key);
            if (i == 0 || tile != last_tile) ++plain.tile_runs_;
            last_tile = tile;
        }
        if (decimal != patch.decimals.size()) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i)
            if (check() || check()) return std::unexpected(Cancelled{});
        if (check()) return std::unexpected(Cancelled{});
        return plain;
    }

    // How many runs of cells of one tile the patch has.
    std::size_t tile_runs() const noexcept { return tile_runs_; }

    // The records of the next band of eight rows, in key order, valid until the next call;
    // false past the last band.
    bool next_band(std::vector<const CellPatch*>& band) {
        const std::vector<CellKey>& keys = patch_.replaced_anchors;
        if (next_ == keys.size()) return false;
        band.clear();
        made_.clear();
        numbers_.clear();
        // The band's extent first, so that the records and the cells of its numbers are
        // made in room that does not move while pointers to them are taken.
        const base::u128 band_key = tiles::tile_band(tiles::tile_key(keys[next_]));
        std::size_t end = next_;
        std::size_t number_end = number_;
        const DirectNumbers& numbers = numbers_of_patch_;
        for (; end < keys.size() && tiles::tile_band(tiles::tile_key(keys[end])) == band_key; ++end)
            if (number_end < numbers.size() && numbers[number_end].first == keys[end]) ++number_end;
        made_.reserve(end - next_);
        numbers_.reserve(number_end - number_);
        for (std::size_t i = next_; i < end; ++i) {
            const CellKey& key = keys[i];
            CellPatch& cell = made_.emplace_back(key);
            if (cell_ < patch_.cells.size() && patch_.cells[cell_].first == key) {
                const CalculatedCell& shown = patch_.cells[cell_++].second;
                cell.own = patch_.cells_are_own_results ? &shown.result
                                                        : &patch_.formula_results[i].second;
                cell.shown = &shown;
            } else {
                // The cell the number stands for: a direct formula's, showing the number.
                const CalculatedCell& shown =
                    numbers_.emplace_back(workbook::CellValue::number(numbers[number_++].second),
                                          CellOrigin::DirectFormula, std::nullopt);
                cell.own = &shown.result;
                cell.shown = &shown;
            }
            cell.candidate = true;
            cell.drop_shown_if_self_anchored = true;
            if (decimal_ < patch_.decimals.size() && patch_.decimals[decimal_].first == key)
                cell.decimal = &patch_.decimals[decimal_++].second;
        }
        for (const CellPatch& cell : made_) band.push_back(&cell);
        next_ = end;
        return true;
    }

private:
    PlainPatches(const StorePatch& patch, const DirectNumbers& numbers)
        : patch_(patch), numbers_of_patch_(numbers) {}

    const StorePatch& patch_;
    const DirectNumbers& numbers_of_patch_;
    std::size_t tile_runs_ = 0;
    std::size_t next_ = 0;  // the next replaced anchor
    std::size_t cell_ = 0;
    std::size_t number_ = 0;
    std::size_t decimal_ = 0;
    std::vector<CellPatch> made_;          // the current band's records
    std::vector<CalculatedCell> numbers_;  // the cells of the current band's numbers
};

// The records of a listed patch, handed out a band of eight rows at a time.
class ListedPatches {
public:
    explicit ListedPatches(const std::vector<CellPatch>& patches) : patches_(patches) {}

    std::size_t tile_runs() const noexcept {
        std::size_t runs = 0;
        for (std::size_t i = 0; i < patches_.size(); ++i)
            if (i == 0 || patches_[i].tile() != patches_[i - 1].tile()) ++runs;
        return runs;
    }

    bool next_band(std::vector<const CellPatch*>& band) {
        if (next_ == patches_.size()) return false;
        band.clear();
        const base::u128 band_key = tiles::tile_band(patches_[next_].tile());
        while (next_ < patches_.size() && tiles::tile_band(patches_[next_].tile()) == band_key)
            band.push_back(&patches_[next_++]);
        return true;
    }

private:
    const std::vector<CellPatch>& patches_;
    std::size_t next_ = 0;
};

// The patch with its direct numbers moved into its cells, in key order, as the entries
// they stand for.
void list_direct_numbers(StorePatch& patch, DirectNumbers& numbers) {
    if (numbers.empty()) return;
    const auto listed = static_cast<std::ptrdiff_t>(patch.cells.size());
    patch.cells.reserve(patch.cells.size() + numbers.size());
    for (const auto& [key, number] : numbers)
        patch.cells.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(workbook::CellValue::number(number),
                                                       CellOrigin::DirectFormula, std::nullopt));
    std::ranges::inplace_merge(patch.cells, patch.cells.begin() + listed, {},
                               [](const auto& entry) { return entry.first; });
    numbers.clear();
}

// Every anchor whose cells go: the replaced ones and the formulas that disappeared.
CellKeyList dropped_anchors_of(const StorePatch& patch) {
    CellKeyList dropped;
    dropped.reserve(patch.replaced_anchors.size() + patch.removed_formulas.size());
    std::ranges::set_union(patch.replaced_anchors, patch.removed_formulas,
                           std::back_inserter(dropped));
    return dropped;
}

// The record of every cell the patch touches, in key order, through the members the
// dropped anchors had.
std::expected<std::vector<CellPatch>, Cancelled> merged_patches(const CalculationStore& previous,
                                                                const StorePatch& patch,
                                                                const CellKeyList& dropped_anchors,
                                                                CancellationCheck check) {
    std::vector<RemovedMember> removed_members;
    removed_members.reserve(dropped_anchors.size());
    {
        tiles::TileCursor cursor(previous.cells);
        for (const CellKey& anchor : dropped_anchors) {
            if (check()) return std::unexpected(Cancelled{});
            add_members(previous, cursor, anchor, removed_members);
        }
    }
    // A removed formula's own cell goes even if no list named it.
    for (const CellKey& key : patch.removed_formulas) removed_members.push_back({key, false});
    auto by_cell = [](const RemovedMember& a, const RemovedMember& b) { return a.cell < b.cell; };
    if (!std::ranges::is_sorted(removed_members, by_cell))
        std::ranges::stable_sort(removed_members, by_cell);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < removed_members.size(); ++i) {
        if (kept > 0 && removed_members[kept - 1].cell == removed_members[i].cell) {
            removed_members[kept - 1].listed =
                removed_members[kept - 1].listed || removed_members[i].listed;
            continue;
        }
        removed_members[kept++] = removed_members[i];
    }
    removed_members.resize(kept);
    auto patches = PatchMerge(patch, removed_members).run(check);
    if (!patches) return std::unexpected(Cancelled{});
    return std::move(*patches);
}

}  // namespace

std::expected<PatchedStore, Cancelled> patch_calculation_store(const CalculationStore& previous,
                                                               StorePatch patch,
                                                               CancellationCheck check) {
    return patch_calculation_store(previous, std::move(patch), DirectNumbers(), check);
}

std::expected<PatchedStore, Cancelled> patch_calculation_store(const CalculationStore& previous,
                                                               StorePatch patch,
                                                               DirectNumbers numbers,
                                                               CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    if (!patch.workbook) throw std::logic_error("calculation store update names its workbook");

    // New handles on the previous maps: the patch builds new paths and leaves the previous
    // store's nodes as they are.
    auto store = sharing_results(previous);

    std::optional<CellKeyList> dropped_anchors;  // worked out when the member lists change
    auto plain = PlainPatches::of(previous, patch, numbers, check);
    if (plain && !*plain) return std::unexpected(Cancelled{});
    std::optional<std::vector<CellPatch>> listed;
    if (!plain) {
        list_direct_numbers(patch, numbers);
        if (patch.cells_are_own_results) {
            // The general merge reads the formulas' results from their own list.
            patch.formula_results.reserve(patch.cells.size());
            for (const auto& [key, cell] : patch.cells)
                patch.formula_results.emplace_back(key, cell.result);
            patch.cells_are_own_results = false;
        }
        dropped_anchors = dropped_anchors_of(patch);
        auto merged = merged_patches(previous, patch, *dropped_anchors, check);
        if (!merged) return std::unexpected(Cancelled{});
        listed = std::move(*merged);
    }

    // The touched cells go through tile by tile: the cells of one band of eight rows are
    // neighbours in key order, and inside a band each tile takes its cells in position order.
    PatchedStore out;
    TileWriter changed_cells;
    std::vector<std::pair<base::u128, ResultTile>> upserts;
    std::vector<base::u128> removals;
    {
        // Runs of one tile key bound the tiles written and changed: room for them once.
        const std::size_t runs = plain ? (**plain).tile_runs() : ListedPatches(*listed).tile_runs();
        upserts.reserve(runs);
        out.changes.changed_tiles.reserve(runs);
    }
    std::int64_t own_change = 0;
    std::int64_t unavailable_change = 0;
    std::int64_t shown_change = 0;
    persistent_store::RadixCursor<ResultTile> old_tiles(previous.cells.root());
    std::vector<const CellPatch*> band;
    // Writes the tiles of `band`, the records of one band of eight rows in key order; false
    // when cancelled.
    auto write_band = [&]() -> bool {
        auto by_tile = [](const CellPatch* a, const CellPatch* b) {
            const base::u128 left = a->tile();
            const base::u128 right = b->tile();
            return left != right ? left < right
                                 : tiles::tile_bit(a->cell) < tiles::tile_bit(b->cell);
        };
        // A band within one tile's columns (a column of formulas) is in tile order already.
        if (!std::ranges::is_sorted(band, by_tile)) std::ranges::stable_sort(band, by_tile);
        // The band's removals go straight to the list; tile order differs from key order only
        // when the band spans tiles, and then the band's part of the list is sorted. The
        // changed cells go to a tile of the same key, which keeps tile order.
        const std::size_t removed_start = out.changes.removed.size();
        for (std::size_t run = 0; run < band.size();) {
            if (check()) return false;
            const base::u128 key = band[run]->tile();
            std::size_t end = run + 1;
            while (end < band.size() && band[end]->tile() == key) ++end;
            const ResultTile* old = old_tiles.get(key);
            const std::span<const CellPatch* const> cells(band.data() + run, end - run);
            std::uint64_t rewritten_changes = 0;
            std::optional<ResultTile> rewritten =
                old != nullptr ? rewritten_tile(*old, cells, rewritten_changes) : std::nullopt;
            if (rewritten) {
                // The same cells show something, and each changed one is known: its new
                // record stands alone in its slot, copied through the slot count.
                if (rewritten_changes != 0) {
                    changed_cells.reserve(base::count_ones(rewritten_changes));
                    std::size_t slot = 0;
                    for (std::uint64_t rest = rewritten->mask(); rest != 0;
                         rest &= rest - 1, ++slot) {
                        const auto bit = static_cast<unsigned>(std::countr_zero(rest));
                        if ((rewritten_changes >> bit & 1) != 0)
                            changed_cells.copy_shown(rewritten->occupied_at_slot(slot, bit));
                    }
                    ResultTile changed = changed_cells.finish();
                    out.changes.changed_count += changed.shown_count();
                    out.changes.changed_tiles.emplace_back(key, std::move(changed));
                }
                // A rewrite in place takes and writes no unavailable result: the count stays.
                upserts.emplace_back(key, std::move(*rewritten));
                run = end;
                continue;
            }
            ResultTile tile = patched_tile(old, cells);
            changed_cells.reserve(cells.size());
            for (const CellPatch* cell : cells) {
                if (!cell->candidate) continue;
                const unsigned bit = tiles::tile_bit(cell->cell);
                const std::optional<CellView> before = old != nullptr ? old->at(bit) : std::nullopt;
                const std::optional<CellView> after = tile.at(bit);
                const bool shown_before = before && before->shows();
                if (after && after->shows()) {
                    if (!shown_before || !tiles::shows_same(*after, *before))
                        changed_cells.copy_shown(*after);
                } else if (shown_before) {
                    out.changes.removed.push_back(cell->cell);
                }
            }
            if (!changed_cells.empty()) {
                ResultTile changed = changed_cells.finish();
                out.changes.changed_count += changed.shown_count();
                out.changes.changed_tiles.emplace_back(key, std::move(changed));
            }
            own_change += static_cast<std::int64_t>(tile.own_count()) -
                          (old != nullptr ? old->own_count() : 0);
            shown_change += static_cast<std::int64_t>(tile.shown_count()) -
                            (old != nullptr ? old->shown_count() : 0);
            unavailable_change +=
                unavailable_results_of(tile) - (old != nullptr ? unavailable_results_of(*old) : 0);
            if (tile.mask() != 0)
                upserts.emplace_back(key, std::move(tile));
            else if (old != nullptr)
                removals.push_back(key);
            run = end;
        }
        const auto removed = std::ranges::subrange(
            out.changes.removed.begin() + static_cast<std::ptrdiff_t>(removed_start),
            out.changes.removed.end());
        if (!std::ranges::is_sorted(removed)) std::ranges::sort(removed);
        return true;
    };
    auto write_bands = [&](auto& bands) {
        while (bands.next_band(band))
            if (!write_band()) return false;
        return true;
    };
    if (plain) {
        if (!write_bands(**plain)) return std::unexpected(Cancelled{});
    } else {
        ListedPatches bands(*listed);
        if (!write_bands(bands)) return std::unexpected(Cancelled{});
    }
    if (!persistent_store::radix_apply_patch(store->cells, std::move(upserts),
                                             std::ranges::ref_view(removals), check))
        return std::unexpected(Cancelled{});
    store->formula_result_count = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(previous.formula_result_count) + own_change);
    store->unavailable_result_count = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(previous.unavailable_result_count) + unavailable_change);
    store->materialized_cell_count = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(previous.materialized_cell_count) + shown_change);

    // The member lists of the anchors written now replace those of every dropped anchor.
    AnchorLinks links;
    for (const auto& [key, cell] : patch.cells) {
        if (check()) return std::unexpected(Cancelled{});
        if (cell.origin != CellOrigin::DirectFormula && cell.placement)
            links.emplace_back(cell.placement->anchor, key);
    }
    // A direct number links nothing; the check is asked for it as for the cell it stands for.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (check()) return std::unexpected(Cancelled{});
    auto lists = member_lists(
        std::move(links),
        [&](const CellKey& anchor) {
            return shows_direct_result(tiles::find_cell(store->cells, anchor));
        },
        check);
    if (!lists) return std::unexpected(Cancelled{});
    if (!lists->empty() || previous.array_members.len() != 0) {
        if (!dropped_anchors) dropped_anchors = dropped_anchors_of(patch);
        if (!persistent_store::radix_apply_patch(store->array_members, std::move(*lists),
                                                 std::ranges::ref_view(*dropped_anchors), check,
                                                 StoredKeyOf{}))
            return std::unexpected(Cancelled{});
    }

    if (patch.blocked_spills) store->blocked_spills = std::move(*patch.blocked_spills);
    if (!stamp(*store, *patch.workbook, std::move(patch.calculation_options), check))
        return std::unexpected(Cancelled{});
    out.store = std::move(store);
    return out;
}

StoreOutcome build_calculation_store(const CalculationStore& previous,
                                     CalculationStoreUpdate update, CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    if (!update.workbook) throw std::logic_error("calculation store update names its workbook");
    StorePatch patch;
    patch.calculation_options = std::move(update.calculation_options);
    patch.workbook = std::move(update.workbook);
    patch.replaced_anchors.assign(update.replaced_anchors.begin(), update.replaced_anchors.end());
    patch.removed_formulas.assign(update.removed_formulas.begin(), update.removed_formulas.end());
    patch.formula_results.assign(std::make_move_iterator(update.formula_result_updates.begin()),
                                 std::make_move_iterator(update.formula_result_updates.end()));
    patch.cells.assign(std::make_move_iterator(update.cell_updates.begin()),
                       std::make_move_iterator(update.cell_updates.end()));
    patch.decimals.assign(update.decimal_result_updates.begin(),
                          update.decimal_result_updates.end());
    auto patched = patch_calculation_store(previous, std::move(patch), check);
    if (!patched) return std::unexpected(Cancelled{});
    return std::move(patched->store);
}

StoreOutcome rebase_calculation_store(const CalculationStore& previous,
                                      const workbook::WorkbookModel& workbook,
                                      CalculationOptions options, CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    auto store = sharing_results(previous);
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

// ---- Reads -----------------------------------------------------------------------------

std::optional<CellView> calculation_store_find(const CalculationStore& store, const CellKey& key) {
    return tiles::find_cell(store.cells, key);
}

std::optional<CalculatedCell> calculation_store_cell(const CalculationStore& store,
                                                     std::uint32_t sheet_id, std::uint32_t row,
                                                     std::uint32_t column) {
    auto view = calculation_store_find(store, {sheet_id, row, column});
    if (!view || !view->shows()) return std::nullopt;
    return view->shown();
}

std::optional<CalculatedResult> calculation_store_formula_result(const CalculationStore& store,
                                                                 const CellKey& key) {
    auto view = calculation_store_find(store, key);
    if (!view) return std::nullopt;
    return view->own();
}

std::optional<Decimal> calculation_store_decimal(const CalculationStore& store,
                                                 const CellKey& key) {
    auto view = calculation_store_find(store, key);
    if (!view) return std::nullopt;
    return view->decimal();
}

std::uint64_t calculation_store_formula_value_count(const CalculationStore& store) {
    return store.formula_result_count - store.unavailable_result_count;
}

AnchorMembers calculation_store_anchor_members(const CalculationStore& store,
                                               const CellKey& anchor) {
    if (const AnchorMembers* listed =
            persistent_store::radix_get(store.array_members.root(), anchor.stored_key()))
        return *listed;
    auto view = calculation_store_find(store, anchor);
    if (view && view->shows() && view->anchor_of(anchor) == anchor) return AnchorMembers(anchor);
    return AnchorMembers();
}

CalculatedCellWalk calculation_store_cells(const CalculationStore& store) {
    return CalculatedCellWalk(store.cells, store.materialized_cell_count, tiles::Slot::shows);
}

FormulaResultWalk calculation_store_formula_results(const CalculationStore& store) {
    return FormulaResultWalk(store.cells, store.formula_result_count, tiles::Slot::owns);
}

// GCC 12 warns, wrongly, that the text of a value moved into the list below may be
// uninitialized once this file grows such a list elsewhere too (list_direct_numbers);
// every value moved is set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace gridmint::calculation::store
