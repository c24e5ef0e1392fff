#pragma once

// The change feed of a session: one CalculationDelta per installed calculation or
// committed preview, carrying consecutive cursors, of which the most recent are kept,
// oldest first: at most max_retained_deltas of them, holding at most
// max_retained_delta_bytes of changed cells between them. A caller's cursor c stands for
// the deltas up to c that it already has (0 for none); `changes_since` pages the later
// ones.
//
// Retained deltas are immutable and shared, so a page hands out references that stay
// valid after the session lock is released, without copying the cells.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/pipeline/recalculation_reason.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/store/calculation_store.hpp"

namespace gridmint::calculation::pipeline {

using SheetCell = store::CellKey;

// A cell whose shown result changed, with its new entry.
struct ChangedCell {
    SheetCell cell;
    store::CalculatedCell entry;
    friend bool operator==(const ChangedCell&, const ChangedCell&) = default;
};

// A changed cell of a tiled form, read in place: its key and the view of its slot, which
// shows what the cell shows. Valid while the tiles live.
struct ShownCell {
    SheetCell cell;
    store::tiles::CellView view;
};

// The changed cells of a delta, ascending, in one of three forms:
// - a list (push_back, reserve, resize and clear build it, and change any form into it);
// - tiles of its own, in the tile form of the calculation store (8 x 8 cells, a 16-byte
//   slot per cell): pack() turns a long list of distinct ascending cells into them, a few
//   times smaller than the list;
// - the tiles of a calculation store the delta shares, every cell it shows. The first
//   calculation of a workbook changes every cell it shows, so its delta refers to the
//   installed store, which is immutable, instead of copying a million cells out of it.
// All read the same: the cells one by one in key order, each with what it shows.
class ChangedCells {
public:
    // Yields each cell as a reference valid until the iterator moves on.
    class const_iterator {
    public:
        using value_type = ChangedCell;
        using difference_type = std::ptrdiff_t;
        using reference = const ChangedCell&;
        using pointer = const ChangedCell*;
        using iterator_category = std::input_iterator_tag;

        const_iterator() = default;
        reference operator*() const noexcept { return listed_ != nullptr ? *listed_ : current_; }
        pointer operator->() const noexcept { return &**this; }
        const_iterator& operator++();
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.listed_ == b.listed_ && a.remaining_ == b.remaining_;
        }

    private:
        friend class ChangedCells;
        explicit const_iterator(const ChangedCell* listed) noexcept : listed_(listed) {}
        const_iterator(const store::tiles::TileMap& tiles, std::uint64_t count);
        void load();

        const ChangedCell* listed_ = nullptr;         // the list's position
        std::optional<store::tiles::TileWalk> walk_;  // the walk over the tiles
        ChangedCell current_{};
        std::uint64_t remaining_ = 0;  // the tiles' cells from here on
    };
    using iterator = const_iterator;
    using value_type = ChangedCell;
    using size_type = std::size_t;

    ChangedCells() = default;
    ChangedCells(std::vector<ChangedCell> cells) noexcept
        : listed_(std::move(cells)) {}  // NOLINT: a list converts
    ChangedCells(std::initializer_list<ChangedCell> cells) : listed_(cells) {}

    // Every cell that `store` shows, with what it shows there.
    static ChangedCells shown_cells_of(store::SharedCalculationStore store);
    // The `count` cells shown by `tiles` (distinct keys, ascending), taken as the delta's
    // own tiles; fewer cells than `packed_from` become a list, as pack() would leave them.
    static ChangedCells of_tiles(std::vector<std::pair<base::u128, store::tiles::ResultTile>> tiles,
                                 std::uint64_t count);

    std::size_t size() const noexcept { return tiles_ ? tiled_count_ : listed_.size(); }
    bool empty() const noexcept { return size() == 0; }
    const_iterator begin() const;
    const_iterator end() const noexcept;
    ChangedCell front() const { return *begin(); }
    // Hands the cells in key order to `visit`, which takes a listed cell as its
    // `const ChangedCell&` and a tiled one as its `const ShownCell&`, so that no cell is
    // copied out of its tile; stops at the first false from `visit` and answers it.
    template <class Visit>
    bool visit_each(Visit&& visit) const;

    void push_back(ChangedCell cell);
    void reserve(std::size_t count);
    void resize(std::size_t count, const ChangedCell& cell);
    void clear() noexcept;
    // A list of at least `packed_from` distinct cells in ascending order into tiles of its
    // own; any other list stays as it is.
    static constexpr std::size_t packed_from = 64;
    void pack();

    // The tiles the cells are read from (a shared store's or the delta's own), or null
    // for a list.
    const store::tiles::TileMap* tiles() const noexcept { return tiles_.get(); }
    // The listed cells; empty for the tiled forms.
    const std::vector<ChangedCell>& listed() const noexcept { return listed_; }

    friend bool operator==(const ChangedCells& a, const ChangedCells& b);
    friend bool operator==(const ChangedCells& a, const std::vector<ChangedCell>& b);

private:
    void make_listed();

    std::vector<ChangedCell> listed_;
    // The tiled forms; for a shared store, an alias that keeps the whole store alive.
    std::shared_ptr<const store::tiles::TileMap> tiles_;
    std::uint64_t tiled_count_ = 0;
};

template <class Visit>
bool ChangedCells::visit_each(Visit&& visit) const {
    if (!tiles_) {
        for (const ChangedCell& cell : listed_)
            if (!visit(cell)) return false;
        return true;
    }
    std::uint64_t remaining = tiled_count_;
    bool refused = false;
    store::tiles::TileWalk walk(*tiles_, store::tiles::Slot::shows);
    walk.each([&](const SheetCell& cell, const store::tiles::CellView& view) {
        if (remaining == 0) return false;
        --remaining;
        refused = !visit(ShownCell{cell, view});
        return !refused;
    });
    return !refused;
}

struct CalculationDelta {
    ChangedCells changed_cells;            // ascending
    std::vector<SheetCell> removed_cells;  // ascending: cells that lost their result
    std::uint64_t cursor = 0;
    std::uint64_t base_revision = 0;
    std::uint64_t result_revision = 0;
    std::uint64_t dirty_count = 0;
    std::uint64_t evaluated_count = 0;
    std::uint64_t parsed_formula_count = 0;
    ReportedMode mode = ReportedMode::Incremental;
    RecalculationReason reason = RecalculationReason::InitialCalculation;
    friend bool operator==(const CalculationDelta&, const CalculationDelta&) = default;
};

using SharedCalculationDelta = std::shared_ptr<const CalculationDelta>;

// A full recalculation of a large workbook changes every formula cell, so a count bound
// alone lets the feed hold hundreds of such deltas; the byte bound keeps it to a few.
inline constexpr std::uint64_t max_retained_delta_bytes = std::uint64_t{64} << 20;

// The memory a delta holds for its cells: both cell lists at their capacity and the texts
// their results carry. A text shared with a calculation store counts in full, since the
// delta keeps it alive after the store has moved on; so do tiles, a shared store's
// included: all of them with their slots and the texts of the cells they show.
std::uint64_t retained_bytes(const CalculationDelta& delta);

// What the session holds when an outcome asks to be installed.
struct DeltaInstallState {
    std::uint64_t workbook_revision;   // the draft workbook's semantic revision
    std::uint64_t calculation_cursor;  // the cursor the next delta will carry
};

// Asks `check` once for each changed and removed cell of the delta, as a copy of its
// cells polling per cell would, and once more at the end; true as soon as it says yes.
bool cancelled_across_cells(const CalculationDelta& delta, CancellationCheck check);

// The delta of an outcome computed for `outcome_revision` and planned at
// `proposed.cursor`, checked against the session: Cancelled, StaleResult ("calculated="
// or "calculation_cursor=") or DeltaLimitExceeded ("delta cursor exhausted"). The cells
// are taken over from `proposed`, with a poll of the token before each.
std::expected<CalculationDelta, SessionError> build_calculation_delta(
    const DeltaInstallState& session, CalculationDelta proposed, std::uint64_t outcome_revision,
    const CancellationToken& token);

struct DeltaPage {
    std::vector<SharedCalculationDelta> deltas;  // in cursor order
    std::uint64_t requested_cursor = 0;
    std::optional<std::uint64_t> next_cursor;
};

class DeltaHistory {
public:
    explicit DeltaHistory(std::uint64_t max_retained = SessionLimits{}.max_retained_deltas,
                          std::uint64_t max_bytes = max_retained_delta_bytes)
        : max_retained_(max_retained), max_bytes_(max_bytes) {}

    // Appends at the back, then drops the oldest while either bound is exceeded; a delta
    // above the byte bound on its own is dropped as well, leaving the history empty.
    // Cursors must follow one another, across dropped deltas too; anything else is an
    // internal invariant failure.
    void append(CalculationDelta delta);
    // The same for a delta the caller shares (a report reads it after the history dropped it).
    void append(SharedCalculationDelta delta);

    std::size_t size() const noexcept { return deltas_.size(); }
    bool empty() const noexcept { return deltas_.empty(); }
    const CalculationDelta& oldest() const { return *deltas_.front().delta; }
    const CalculationDelta& newest() const { return *deltas_.back().delta; }
    std::uint64_t retained_bytes() const noexcept { return retained_bytes_; }

    // The page after `cursor` (0 for the start) of at most `page_size` deltas (0 for
    // max_delta_page): DeltaPageLimitExceeded ("requested=", ", limit=") for a larger
    // size, DeltaCursorExpired ("cursor=", ", oldest=") for a cursor before the oldest
    // retained delta's predecessor. When every delta has been dropped, "oldest" is the
    // cursor the next delta will carry, so that a caller behind a dropped delta is told
    // rather than handed an empty page.
    std::expected<DeltaPage, SessionError> read(std::uint64_t cursor, std::uint64_t page_size,
                                                const SessionLimits& limits) const;

private:
    struct Retained {
        SharedCalculationDelta delta;
        std::uint64_t bytes;
    };

    std::uint64_t max_retained_;
    std::uint64_t max_bytes_;
    std::deque<Retained> deltas_;
    std::uint64_t retained_bytes_ = 0;
    // The cursor after the newest dropped delta; 0 while none was dropped.
    std::uint64_t first_kept_cursor_ = 0;
};

}  // namespace gridmint::calculation::pipeline
