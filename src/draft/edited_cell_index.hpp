#pragma once

// The index of every cell an edit has written or removed since the session began, with
// its edit mark. The package writer reads it to decide which cells of a source package it
// must write again; the batches only add to it.
//
// Cells are grouped in blocks of 256 rows of one sheet. Both the map of blocks and each
// block are persistent radix stores, so copying the index (as every batch and preview
// does) costs one reference, and writing a mark copies only the path to it inside its
// block and the path to that block (or nothing, when no other copy shares them): never a
// whole block, however many cells it holds, so the cost of an edit does not grow with the
// edits made before it.

#include <cstdint>
#include <optional>

#include "base/int128.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "draft/key_set.hpp"

namespace gridmint::draft {

enum class EditMark : std::uint8_t {
    Written = 0,     // a value or formula was written
    SourceEdit = 1,  // the number format was written; a later content write keeps it
    Removed = 2,     // the cell was removed; a later content write makes it Written
};

inline constexpr std::uint32_t EDIT_BLOCK_ROWS = 256;

// The cells of one block, keyed by the cell's stored key, so that a walk yields SheetCell
// order.
using EditBlock = calculation::persistent_store::RadixStore<EditMark>;

class EditedCellIndex {
public:
    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t block_count() const noexcept { return blocks_.len(); }
    bool empty() const noexcept { return count_ == 0; }

    std::optional<EditMark> mark(const SheetCell& cell) const;

    // The block holding (sheet id, row), or nullptr; two indexes whose blocks have the
    // same root node share that block unchanged.
    const EditBlock* block(std::uint32_t sheet_id, std::uint32_t row) const;

    // Calls fn(cell, mark) for every cell in ascending SheetCell order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        calculation::persistent_store::RadixIter<EditBlock> walk(blocks_);
        while (auto item = walk.next()) {
            calculation::persistent_store::RadixIter<EditMark> cells(item->value);
            while (auto cell = cells.next()) fn(SheetCell::from_stored_key(cell->key), cell->value);
        }
    }

    friend bool operator==(const EditedCellIndex& a, const EditedCellIndex& b);

    // Exchanges two indexes without copying or sharing a block (a move copies the blocks'
    // root reference, after which both would share it).
    void swap(EditedCellIndex& other) noexcept {
        blocks_.swap(other.blocks_);
        std::swap(count_, other.count_);
    }

private:
    friend void record_cell_edit(EditedCellIndex& index, const SheetCell& cell, EditMark mark);

    static base::u128 block_key(std::uint32_t sheet_id, std::uint32_t row) noexcept {
        return (static_cast<base::u128>(sheet_id) << 32) | ((row - 1) / EDIT_BLOCK_ROWS);
    }

    calculation::persistent_store::RadixStore<EditBlock> blocks_;
    std::uint64_t count_ = 0;
};

// Writes `mark` for `cell` exactly as given: the block is found or created, and the paths
// to the cell and to its block are copied where they are shared with another draft and
// changed in place where not; a new cell adds 1 to the count. Which mark to write is the callers'
// rule (content_write_mark).
void record_cell_edit(EditedCellIndex& index, const SheetCell& cell, EditMark mark);

// The mark a content write (value or formula) leaves: SourceEdit stays, anything else
// becomes Written.
EditMark content_write_mark(std::optional<EditMark> previous) noexcept;

}  // namespace gridmint::draft
