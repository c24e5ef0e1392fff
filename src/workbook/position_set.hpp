#pragma once

// An ordered set of cell positions kept in sorted blocks: a sheet's formula cells. Lookups
// search the blocks' last positions and then one block (O(log n)); appending after the
// last position, which is how a sheet loads, fills the last block in place; an insert or
// erase in the middle moves the positions of one block. Blocks are shared between copies
// and copied only when a copy changes one, so a snapshot of a sheet shares every block its
// edits leave alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace gridmint::workbook {

using CellPosition = std::pair<std::uint32_t, std::uint32_t>;  // (row, column), row-major

class PositionSet {
public:
    // A full block splits in two halves on an insert into it.
    static constexpr std::size_t block_capacity = 1024;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CellPosition;
        using difference_type = std::ptrdiff_t;
        using pointer = const CellPosition*;
        using reference = const CellPosition&;

        const_iterator() = default;
        reference operator*() const { return (*set_->blocks_[block_])[offset_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++offset_ == set_->blocks_[block_]->size()) {
                ++block_;
                offset_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.block_ == b.block_ && a.offset_ == b.offset_;
        }

    private:
        friend class PositionSet;
        const_iterator(const PositionSet* set, std::size_t block, std::size_t offset)
            : set_(set), block_(block), offset_(offset) {}

        const PositionSet* set_ = nullptr;
        std::size_t block_ = 0;
        std::size_t offset_ = 0;
    };
    using iterator = const_iterator;
    using value_type = CellPosition;
    using size_type = std::size_t;

    PositionSet() = default;
    PositionSet(std::initializer_list<CellPosition> positions) {
        for (const CellPosition& position : positions) insert(position);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return {this, 0, 0}; }
    const_iterator end() const { return {this, blocks_.size(), 0}; }
    // The last position; the set must not be empty.
    const CellPosition& back() const { return blocks_.back()->back(); }

    const_iterator lower_bound(const CellPosition& position) const {
        return bound(position, [](const Block& block, const CellPosition& p) {
            return std::lower_bound(block.begin(), block.end(), p);
        });
    }
    const_iterator upper_bound(const CellPosition& position) const {
        return bound(position, [](const Block& block, const CellPosition& p) {
            return std::upper_bound(block.begin(), block.end(), p);
        });
    }
    const_iterator find(const CellPosition& position) const {
        const_iterator at = lower_bound(position);
        return at != end() && *at == position ? at : end();
    }
    bool contains(const CellPosition& position) const { return find(position) != end(); }

    // True when the position was not in the set.
    bool insert(const CellPosition& position) {
        if (blocks_.empty() || back() < position) {
            if (blocks_.empty() || blocks_.back()->size() >= block_capacity)
                blocks_.push_back(std::make_shared<Block>());
            unique_block(blocks_.size() - 1).push_back(position);
            ++size_;
            return true;
        }
        const std::size_t index = block_holding(position);
        const Block& shared = *blocks_[index];
        auto at = std::lower_bound(shared.begin(), shared.end(), position);
        if (at != shared.end() && *at == position) return false;
        const auto offset = at - shared.begin();
        Block& block = unique_block(index);
        block.insert(block.begin() + offset, position);
        ++size_;
        if (block.size() > block_capacity) {
            auto upper = std::make_shared<Block>(block.begin() + block.size() / 2, block.end());
            block.erase(block.begin() + block.size() / 2, block.end());
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
        }
        return true;
    }

    // The number of positions removed (0 or 1).
    std::size_t erase(const CellPosition& position) {
        if (empty() || back() < position) return 0;
        const std::size_t index = block_holding(position);
        const Block& shared = *blocks_[index];
        auto at = std::lower_bound(shared.begin(), shared.end(), position);
        if (at == shared.end() || *at != position) return 0;
        const auto offset = at - shared.begin();
        if (shared.size() == 1) {
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            Block& block = unique_block(index);
            block.erase(block.begin() + offset);
        }
        --size_;
        return 1;
    }

    friend bool operator==(const PositionSet& a, const PositionSet& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    using Block = std::vector<CellPosition>;

    // The first block whose last position is not below `position`; the set must hold a
    // position at or after it.
    std::size_t block_holding(const CellPosition& position) const {
        auto found = std::partition_point(blocks_.begin(), blocks_.end(),
                                          [&](const std::shared_ptr<Block>& block) { return block->back() < position; });
        return static_cast<std::size_t>(found - blocks_.begin());
    }

    template <class Search>
    const_iterator bound(const CellPosition& position, Search search) const {
        // The block of the bound is the first whose last position is not below (lower) or
        // above (upper) `position`; searching by "below" and stepping on from the block's
        // end covers both.
        const std::size_t index = block_holding(position);
        if (index == blocks_.size()) return end();
        const Block& block = *blocks_[index];
        const auto offset = static_cast<std::size_t>(search(block, position) - block.begin());
        if (offset == block.size()) return {this, index + 1, 0};
        return {this, index, offset};
    }

    Block& unique_block(std::size_t index) {
        std::shared_ptr<Block>& block = blocks_[index];
        if (block.use_count() != 1) {
            auto copy = std::make_shared<Block>();
            copy->reserve(block->size() + 1);
            copy->assign(block->begin(), block->end());
            block = std::move(copy);
        }
        return *block;
    }

    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace gridmint::workbook
