/*
 * Stores a delta's changed cells as a list or as tiles, checks a computed delta against the
 * session, and keeps deltas in a bounded history that is read in pages. Iteration hides which form
 * is in use, while adding, reserving or resizing first turns tiles back into a list.
 * build_calculation_delta refuses a cancelled or outdated delta and packs the cells of one it
 * accepts. DeltaHistory::append relies on consecutive cursors and records each delta's byte size
 * for its bounds, and read uses the same cursor order to find where a page starts.
 */
#include "calculation/pipeline/delta_feed.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "base/propagate.hpp"

namespace gridmint::calculation::pipeline {

// Loads the first cell at once, so a fresh iterator can be dereferenced. With a count of 2, the
// first increment leaves 1 remaining and loads the second cell; the next leaves 0, which compares
// equal to the default-constructed end().
ChangedCells::const_iterator::const_iterator(const store::tiles::TileMap& tiles,
                                             std::uint64_t count)
    : walk_(std::in_place, tiles, store::tiles::Slot::shows), remaining_(count) {
    load();
}

// remaining_ still includes the cell being loaded. If the walk runs out before the count does,
// remaining_ drops to 0, so a loop still meets end() instead of reading a stale cell.
void ChangedCells::const_iterator::load() {
    auto item = remaining_ != 0 ? walk_->next() : std::nullopt;
    if (!item) {
        remaining_ = 0;
        walk_.reset();
        return;
    }
    current_.cell = item->cell;
    current_.entry = item->view.shown();
}

ChangedCells::const_iterator& ChangedCells::const_iterator::operator++() {
    if (listed_ != nullptr) {
        ++listed_;
    } else {
        --remaining_;
        load();
    }
    return *this;
}

// The tile pointer shares ownership with the whole store, so the tiles live as long as this object
// or a copy of it. Count and address are read before the store pointer is moved away.
ChangedCells ChangedCells::shown_cells_of(store::SharedCalculationStore store) {
    ChangedCells cells;
    cells.tiled_count_ = store->materialized_cell_count;
    const store::tiles::TileMap* tiles = &store->cells;
    cells.tiles_ = std::shared_ptr<const store::tiles::TileMap>(std::move(store), tiles);
    return cells;
}

// size() answers `count` without walking the tiles, so it must equal the number of cells they
// show.
ChangedCells ChangedCells::of_tiles(
    std::vector<std::pair<base::u128, store::tiles::ResultTile>> tiles, std::uint64_t count) {
    ChangedCells cells;
    if (count == 0) return cells;
    cells.tiles_ = std::make_shared<const store::tiles::TileMap>(
        store::tiles::TileMap::bulk_build(std::move(tiles)));
    cells.tiled_count_ = count;
    if (count < packed_from) cells.make_listed();
    return cells;
}

ChangedCells::const_iterator ChangedCells::begin() const {
    if (tiles_) return const_iterator(*tiles_, tiled_count_);
    return const_iterator(listed_.data());
}

ChangedCells::const_iterator ChangedCells::end() const noexcept {
    return tiles_ ? const_iterator() : const_iterator(listed_.data() + listed_.size());
}

// The copy is built in a separate vector because size() and the iteration read tiles_ and
// tiled_count_, which therefore have to stay in place until the last cell is copied.
void ChangedCells::make_listed() {
    if (!tiles_) return;
    std::vector<ChangedCell> cells;
    cells.reserve(size());
    for (const ChangedCell& cell : *this) cells.push_back(cell);
    listed_ = std::move(cells);
    tiles_.reset();
    tiled_count_ = 0;
}

void ChangedCells::push_back(ChangedCell cell) {
    make_listed();
    listed_.push_back(std::move(cell));
}

void ChangedCells::reserve(std::size_t count) {
    make_listed();
    listed_.reserve(count);
}

void ChangedCells::resize(std::size_t count, const ChangedCell& cell) {
    ChangedCell copy = cell;  // `cell` may be one of the cells about to be copied into the list
    make_listed();
    listed_.resize(count, copy);
}

// Drops tiles directly instead of going through make_listed(), which would copy out cells only to
// discard them and could fail on allocation.
void ChangedCells::clear() noexcept {
    tiles_.reset();
    tiled_count_ = 0;
    listed_.clear();
}

void ChangedCells::pack() {
    namespace tiles = store::tiles;
    // A list of fewer cells than a tile holds saves little by packing and is kept as it is.
    if (tiles_ || listed_.size() < ChangedCells::packed_from) return;
    // Finds a neighbour pair that is equal or descending. Keys 3, 5, 5 stay a list, because tiles
    // hold one slot per cell and read back in key order, so a repeat or another order would be
    // lost.
    if (std::ranges::adjacent_find(listed_, [](const ChangedCell& a, const ChangedCell& b) {
            return !(a.cell < b.cell);
        }) != listed_.end())
        return;
    tiles::BandedTileWriter writer;
    for (const ChangedCell& changed : listed_)
        writer.add(changed.cell, tiles::CellParts{nullptr, &changed.entry, nullptr});
    tiles_ = std::make_shared<const tiles::TileMap>(tiles::TileMap::bulk_build(writer.finish()));
    tiled_count_ = listed_.size();
    // Swapping with an empty vector releases the list's capacity; clear() would keep it allocated
    // beside the tiles.
    std::vector<ChangedCell>().swap(listed_);
}

// Form does not matter: a list equals tiles that show the same cells. The size check comes first
// because std::equal is given no end for the second range.
bool operator==(const ChangedCells& a, const ChangedCells& b) {
    if (a.size() != b.size()) return false;
    if (!a.tiles_ && !b.tiles_) return a.listed_ == b.listed_;
    if (a.tiles_ == b.tiles_) return true;
    return std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const ChangedCells& a, const std::vector<ChangedCell>& b) {
    if (a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin());
}

std::expected<CalculationDelta, SessionError> build_calculation_delta(
    const DeltaInstallState& session, CalculationDelta proposed, std::uint64_t outcome_revision,
    const CancellationToken& token) {
    auto cancelled = [] {
        return std::unexpected(make_session_error(SessionErrorKind::Cancelled));
    };
    if (token.is_cancelled()) return cancelled();
    if (outcome_revision != session.workbook_revision)
        return std::unexpected(
            make_session_error(SessionErrorKind::StaleResult,
                               key_value_detail({{"calculated", outcome_revision},
                                                 {"current", session.workbook_revision}})));
    // A matching revision is not enough: if the session's cursor has moved since planning, this
    // delta's cursor would break the consecutive order that the history requires.
    if (proposed.cursor != session.calculation_cursor)
        return std::unexpected(
            make_session_error(SessionErrorKind::StaleResult,
                               key_value_detail({{"calculation_cursor", proposed.cursor},
                                                 {"current", session.calculation_cursor}})));
    // The following cursor would wrap to 0, which append() takes to mean that no particular cursor
    // is expected.
    if (proposed.cursor == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(
            make_session_error(SessionErrorKind::DeltaLimitExceeded, "delta cursor exhausted"));

    // The proposed delta is the outcome's own, so it is taken over whole, not copied; the
    // token is still asked before each of its cells. Its list is packed for the feed.
    if (cancelled_across_cells(proposed, CancellationCheck::token_flag(token))) return cancelled();
    // Packing waits until the last cancellation check has passed, so a cancelled delta does not
    // pay for it.
    proposed.changed_cells.pack();
    return proposed;
}

bool cancelled_across_cells(const CalculationDelta& delta, CancellationCheck check) {
    const std::size_t cells = delta.changed_cells.size() + delta.removed_cells.size();
    for (std::size_t i = 0; i < cells; ++i)
        if (check()) return true;
    return check();
}

namespace {

std::uint64_t result_text_bytes(const store::CalculatedResult& result) {
    if (const auto* value = std::get_if<workbook::CellValue>(&result))
        return value->kind() == workbook::CellValue::Kind::Text
                   ? sizeof(std::string) + value->as_text().capacity()
                   : 0;
    const auto& detail = std::get<store::UnavailableResult>(result).detail();
    return detail ? detail->capacity() : 0;
}

// Tiles with their slots, and the texts of the cells they show.
std::uint64_t tile_bytes(const store::tiles::TileMap& map) {
    namespace tiles = store::tiles;
    std::uint64_t bytes = 0;
    persistent_store::RadixIter<tiles::ResultTile> walk(map);
    while (auto item = walk.next()) {
        const tiles::ResultTile& tile = item->value;
        // Counts each slot the tile holds, shown or not; only the texts below depend on what is
        // shown.
        bytes += sizeof(base::u128) + sizeof(tiles::ResultTile) + tile.size() * sizeof(tiles::Slot);
        tile.each([&](const tiles::CellView& cell) {
            if (!cell.shows()) return;
            if (cell.kind() == tiles::ResultKind::Text)
                bytes += sizeof(std::string) + cell.text().capacity();
            else if (cell.kind() == tiles::ResultKind::Unavailable && cell.unavailable().detail())
                bytes += cell.unavailable().detail()->capacity();
        });
    }
    return bytes;
}

}  // namespace

std::uint64_t retained_bytes(const CalculationDelta& delta) {
    const ChangedCells& changed = delta.changed_cells;
    std::uint64_t bytes = delta.removed_cells.capacity() * sizeof(SheetCell);
    if (const store::tiles::TileMap* tiles = changed.tiles()) return bytes + tile_bytes(*tiles);
    bytes += changed.listed().capacity() * sizeof(ChangedCell);
    for (const ChangedCell& cell : changed.listed()) bytes += result_text_bytes(cell.entry.result);
    return bytes;
}

void DeltaHistory::append(CalculationDelta delta) {
    append(std::make_shared<const CalculationDelta>(std::move(delta)));
}

// The pointer must not be null. A wrong cursor throws before anything changes, so the history
// stays as it was.
void DeltaHistory::append(SharedCalculationDelta delta) {
    // 0 means nothing was kept or dropped yet, so the first delta may start at any cursor. After 7
    // is kept, or dropped as the last one, only 8 is accepted.
    const std::uint64_t expected =
        deltas_.empty() ? first_kept_cursor_ : deltas_.back().delta->cursor + 1;
    if (expected != 0 && delta->cursor != expected)
        throw std::logic_error("retained deltas carry consecutive cursors");
    // Measured before the pointer is moved, and stored with the delta so that dropping it
    // subtracts exactly what was added. The qualifier is needed because the member of the same
    // name hides the free function.
    const std::uint64_t bytes = pipeline::retained_bytes(*delta);
    deltas_.push_back({std::move(delta), bytes});
    retained_bytes_ += bytes;
    while (!deltas_.empty() && (deltas_.size() > max_retained_ || retained_bytes_ > max_bytes_)) {
        // Kept up to date on each drop, so the expected cursor survives even when the loop empties
        // the history.
        first_kept_cursor_ = deltas_.front().delta->cursor + 1;
        retained_bytes_ -= deltas_.front().bytes;
        deltas_.pop_front();
    }
}

std::expected<DeltaPage, SessionError> DeltaHistory::read(std::uint64_t cursor,
                                                          std::uint64_t page_size,
                                                          const SessionLimits& limits) const {
    std::uint64_t size = page_size == 0 ? limits.max_delta_page : page_size;
    GRIDMINT_TRY(check_session_limit(SessionErrorKind::DeltaPageLimitExceeded, "requested", size,
                                     limits.max_delta_page));
    // Cursor 0 skips the expiry check and starts at the oldest kept delta, even if earlier ones
    // were dropped.
    if (cursor != 0) {
        const std::uint64_t oldest =
            deltas_.empty() ? first_kept_cursor_ : deltas_.front().delta->cursor;
        // The caller may hold everything up to the delta just before the oldest one.
        if (oldest > 0 && cursor < oldest - 1)
            return std::unexpected(
                make_session_error(SessionErrorKind::DeltaCursorExpired,
                                   key_value_detail({{"cursor", cursor}, {"oldest", oldest}})));
    }

    DeltaPage page;
    page.requested_cursor = cursor;
    // The binary search depends on the ascending cursors that append() enforces. With 5, 6 and 7
    // kept, cursor 5 and a page size of 1, it lands on 6; two are available, one is taken, and
    // next_cursor becomes 6. A cursor at or past the newest gives an empty page without
    // next_cursor.
    auto first = std::ranges::partition_point(
        deltas_, [&](const Retained& retained) { return retained.delta->cursor <= cursor; });
    auto available = static_cast<std::uint64_t>(deltas_.end() - first);
    std::uint64_t taken = std::min(available, size);
    page.deltas.reserve(taken);
    for (auto it = first; page.deltas.size() < taken; ++it) page.deltas.push_back(it->delta);
    if (available > taken) page.next_cursor = page.deltas.back()->cursor;
    return page;
}

}  // namespace gridmint::calculation::pipeline
