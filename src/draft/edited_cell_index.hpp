#pragma once

// The index of every cell an edit has written or removed since the session began, with
// its edit mark. The package writer reads it to decide which cells of a source package it
// must write again; the batches only add to it.
//
// Cells are grouped in blocks of 256 rows of one sheet. The blocks are immutable once the
// index is shared, and the map of blocks is a persistent radix store, so copying the index
// (as every batch and preview does) costs one reference, and writing a mark copies only
// the block it touches and the path to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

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

// The cells of one block, keyed by the whole cell so that a walk yields SheetCell order.
using EditBlock = std::map<SheetCell, EditMark>;

class EditedCellIndex {
public:
    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t block_count() const noexcept { return blocks_.len(); }
    bool empty() const noexcept { return count_ == 0; }

    std::optional<EditMark> mark(const SheetCell& cell) const;

    // The block holding (sheet id, row), or nullptr; two indexes that return the same
    // pointer share that block.
    const EditBlock* block(std::uint32_t sheet_id, std::uint32_t row) const;

    // Calls fn(cell, mark) for every cell in ascending SheetCell order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        calculation::persistent_store::RadixIter<std::shared_ptr<EditBlock>> walk(blocks_);
        while (auto item = walk.next())
            for (const auto& [cell, mark] : *item->value) fn(cell, mark);
    }

    friend bool operator==(const EditedCellIndex& a, const EditedCellIndex& b);

private:
    friend void record_cell_edit(EditedCellIndex& index, const SheetCell& cell, EditMark mark);
    friend class EditedCellRecorder;

    static base::u128 block_key(std::uint32_t sheet_id, std::uint32_t row) noexcept {
        return (static_cast<base::u128>(sheet_id) << 32) | ((row - 1) / EDIT_BLOCK_ROWS);
    }

    // Writes the mark. A block whose key is in `private_blocks` belongs to this index
    // alone and is written in place; any other block is copied first and, when the set is
    // given, the copy's key is added to it.
    void write_mark(const SheetCell& cell, EditMark mark, std::set<base::u128>* private_blocks);

    calculation::persistent_store::RadixStore<std::shared_ptr<EditBlock>> blocks_;
    std::uint64_t count_ = 0;
};

// Writes `mark` for `cell` exactly as given: the block is found or created and copied
// before it changes (it may be shared with another draft); a new cell adds 1 to the count.
// The rules of which mark to write are the callers' (see record_content_write).
void record_cell_edit(EditedCellIndex& index, const SheetCell& cell, EditMark mark);

// The mark a content write (value or formula) leaves: SourceEdit stays, anything else
// becomes Written.
EditMark content_write_mark(std::optional<EditMark> previous) noexcept;

// The working copy of an index inside one edit batch. A block is copied the first time
// the batch writes it and written in place afterwards, so a batch that writes many cells
// of one block copies that block once. The recorder must not be copied; `finish` hands
// the index back, after which no block is written in place again.
class EditedCellRecorder {
public:
    explicit EditedCellRecorder(EditedCellIndex index) : index_(std::move(index)) {}
    EditedCellRecorder(const EditedCellRecorder&) = delete;
    EditedCellRecorder& operator=(const EditedCellRecorder&) = delete;
    EditedCellRecorder(EditedCellRecorder&&) = default;
    EditedCellRecorder& operator=(EditedCellRecorder&&) = default;

    const EditedCellIndex& index() const noexcept { return index_; }
    void record(const SheetCell& cell, EditMark mark) { index_.write_mark(cell, mark, &private_blocks_); }
    EditedCellIndex finish() && {
        private_blocks_.clear();
        return std::move(index_);
    }

private:
    EditedCellIndex index_;
    std::set<base::u128> private_blocks_;
};

}  // namespace gridmint::draft
