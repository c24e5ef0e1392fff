#include "draft/edited_cell_index.hpp"

namespace gridmint::draft {

using calculation::persistent_store::radix_get;

std::optional<EditMark> EditedCellIndex::mark(const SheetCell& cell) const {
    const EditBlock* found = block(cell.sheet_id, cell.row);
    if (found == nullptr) return std::nullopt;
    const EditMark* mark = radix_get(found->root(), cell.stored_key());
    if (mark == nullptr) return std::nullopt;
    return *mark;
}

const EditBlock* EditedCellIndex::block(std::uint32_t sheet_id, std::uint32_t row) const {
    return radix_get(blocks_.root(), block_key(sheet_id, row));
}

void record_cell_edit(EditedCellIndex& index, const SheetCell& cell, EditMark mark) {
    const base::u128 key = EditedCellIndex::block_key(cell.sheet_id, cell.row);
    // The block is changed where it is stored: an index no other draft shares writes the
    // mark in place, and a shared one copies only the paths it goes through.
    if (EditBlock* block = index.blocks_.value_for_change(key)) {
        if (!block->insert(cell.stored_key(), mark)) ++index.count_;
        return;
    }
    EditBlock block;
    block.insert(cell.stored_key(), mark);
    ++index.count_;
    index.blocks_.insert(key, std::move(block));
}

EditMark content_write_mark(std::optional<EditMark> previous) noexcept {
    return previous == EditMark::SourceEdit ? EditMark::SourceEdit : EditMark::Written;
}

bool operator==(const EditedCellIndex& a, const EditedCellIndex& b) {
    if (a.count_ != b.count_) return false;
    std::vector<std::pair<SheetCell, EditMark>> left, right;
    a.for_each([&](const SheetCell& cell, EditMark mark) { left.emplace_back(cell, mark); });
    b.for_each([&](const SheetCell& cell, EditMark mark) { right.emplace_back(cell, mark); });
    return left == right;
}

}  // namespace gridmint::draft
