#include "draft/edited_cell_index.hpp"

namespace gridmint::draft {

using calculation::persistent_store::radix_get;

std::optional<EditMark> EditedCellIndex::mark(const SheetCell& cell) const {
    const EditBlock* found = block(cell.sheet_id, cell.row);
    if (found == nullptr) return std::nullopt;
    auto entry = found->find(cell);
    if (entry == found->end()) return std::nullopt;
    return entry->second;
}

const EditBlock* EditedCellIndex::block(std::uint32_t sheet_id, std::uint32_t row) const {
    const auto* found = radix_get(blocks_.root(), block_key(sheet_id, row));
    return found == nullptr ? nullptr : found->get();
}

void EditedCellIndex::write_mark(const SheetCell& cell, EditMark mark,
                                 std::set<base::u128>* private_blocks) {
    const base::u128 key = block_key(cell.sheet_id, cell.row);
    const auto* found = radix_get(blocks_.root(), key);
    if (found != nullptr && private_blocks != nullptr && private_blocks->contains(key)) {
        auto [entry, inserted] = (*found)->insert_or_assign(cell, mark);
        (void)entry;
        if (inserted) ++count_;
        return;
    }
    auto copy = found != nullptr ? std::make_shared<EditBlock>(**found) : std::make_shared<EditBlock>();
    auto [entry, inserted] = copy->insert_or_assign(cell, mark);
    (void)entry;
    if (inserted) ++count_;
    blocks_.insert(key, std::move(copy));
    if (private_blocks != nullptr) private_blocks->insert(key);
}

void record_cell_edit(EditedCellIndex& index, const SheetCell& cell, EditMark mark) {
    index.write_mark(cell, mark, nullptr);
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
