#pragma once

// An ordered set of cell positions: a sheet's formula cells. Positions are kept as runs of
// consecutive columns of one row (8 bytes a run, so a row of filled-across formulas costs a
// few bytes a cell), the runs sorted in blocks. Lookups search the blocks' last positions and
// then one block (O(log n)); appending after the last position, which is how a sheet loads,
// extends the last run or fills the last block in place; an insert or erase in the middle
// changes one block. Blocks are shared between copies and copied only when a copy changes
// one, so a snapshot of a sheet shares every block its edits leave alone.
//
// Iterators hand positions out by value: a position inside a run is not stored anywhere.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace gridmint::workbook {

using CellPosition = std::pair<std::uint32_t, std::uint32_t>;  // (row, column), row-major

class PositionSet {
    // Columns first..last of one row. Columns fit 16 bits (a sheet has 16,384).
    struct Run {
        std::uint32_t row;
        std::uint16_t first;
        std::uint16_t last;

        CellPosition front() const noexcept { return {row, first}; }
        CellPosition back() const noexcept { return {row, last}; }
    };
    using Block = std::vector<Run>;

public:
    // A block holds at most this many runs; a full block splits in two halves when a run
    // is added to it.
    static constexpr std::size_t block_capacity = 1024;

    class const_iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        // Positions are values, so to the classic iterator requirements this is an input
        // iterator.
        using iterator_category = std::input_iterator_tag;
        using value_type = CellPosition;
        using difference_type = std::ptrdiff_t;
        using reference = CellPosition;

        // What operator-> points into: the position, held by value.
        struct Arrow {
            CellPosition position;
            const CellPosition* operator->() const noexcept { return &position; }
        };
        using pointer = Arrow;

        const_iterator() = default;
        CellPosition operator*() const noexcept { return {run_->row, column_}; }
        Arrow operator->() const noexcept { return {**this}; }
        const_iterator& operator++() noexcept {
            if (++column_ > run_->last) {
                if (++run_ == run_end_) enter_block(block_ + 1);
                column_ = run_ != nullptr ? run_->first : 0;
            }
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.run_ == b.run_ && a.column_ == b.column_;
        }

    private:
        friend class PositionSet;
        // At column `column` of run `run` of block `block`, or the end when `block` is past the
        // last.
        const_iterator(const PositionSet* set, std::size_t block, std::size_t run,
                       std::uint32_t column) noexcept
            : set_(set) {
            enter_block(block);
            if (run_ != nullptr) {
                run_ += run;
                column_ = column;
            }
        }
        void enter_block(std::size_t block) noexcept {
            block_ = block;
            if (block < set_->blocks_.size()) {
                const Block& runs = *set_->blocks_[block];
                run_ = runs.data();
                run_end_ = runs.data() + runs.size();
            } else {
                run_ = run_end_ = nullptr;
            }
        }

        const PositionSet* set_ = nullptr;
        const Run* run_ = nullptr;  // null at the end
        const Run* run_end_ = nullptr;
        std::size_t block_ = 0;
        std::uint32_t column_ = 0;
    };
    using iterator = const_iterator;
    using value_type = CellPosition;
    using size_type = std::size_t;

    PositionSet() = default;
    PositionSet(std::initializer_list<CellPosition> positions) {
        for (const CellPosition& position : positions) insert(position);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const_iterator begin() const noexcept {
        return at(0, 0, empty() ? 0 : blocks_.front()->front().first);
    }
    const_iterator end() const noexcept { return at(blocks_.size(), 0, 0); }
    // The last position; the set must not be empty.
    CellPosition back() const noexcept { return blocks_.back()->back().back(); }

    const_iterator lower_bound(const CellPosition& position) const noexcept {
        const std::size_t index = block_holding(position);
        if (index == blocks_.size()) return end();
        const Block& runs = *blocks_[index];
        const std::size_t run = run_holding(runs, position);
        const Run& found = runs[run];
        // The run ends at or after `position`: it holds it, or starts after it.
        const std::uint32_t column = found.row == position.first && found.first < position.second
                                         ? position.second
                                         : found.first;
        return at(index, run, column);
    }
    const_iterator upper_bound(const CellPosition& position) const noexcept {
        if (position.second != std::numeric_limits<std::uint32_t>::max())
            return lower_bound({position.first, position.second + 1});
        if (position.first != std::numeric_limits<std::uint32_t>::max())
            return lower_bound({position.first + 1, 0});
        return end();
    }
    const_iterator find(const CellPosition& position) const noexcept {
        const_iterator at = lower_bound(position);
        return at != end() && *at == position ? at : end();
    }
    bool contains(const CellPosition& position) const noexcept { return find(position) != end(); }

    // True when the position was not in the set. Throws std::out_of_range for a column
    // beyond 16 bits, which no sheet has.
    bool insert(const CellPosition& position) {
        if (position.second > std::numeric_limits<std::uint16_t>::max())
            throw std::out_of_range("cell position column beyond the sheet");
        const auto column = static_cast<std::uint16_t>(position.second);
        if (blocks_.empty() || back() < position) {
            // An append, as a sheet loads.
            if (!blocks_.empty()) {
                const Run& last = blocks_.back()->back();
                if (last.row == position.first && std::uint32_t{last.last} + 1 == position.second) {
                    ++unique_block(blocks_.size() - 1).back().last;
                    ++size_;
                    return true;
                }
            }
            if (blocks_.empty() || blocks_.back()->size() >= block_capacity) {
                auto block = std::make_shared<Block>();
                block->reserve(blocks_.empty() ? 1 : block_capacity);
                blocks_.push_back(std::move(block));
            }
            unique_block(blocks_.size() - 1).push_back({position.first, column, column});
            ++size_;
            return true;
        }
        const std::size_t index = block_holding(position);
        const std::size_t run = run_holding(*blocks_[index], position);
        const Run& next = (*blocks_[index])[run];
        if (!(position < next.front())) return false;  // inside the run
        ++size_;
        // The position lies between the run before (possibly the previous block's last) and
        // `next`; it extends either when it touches it. Runs are left unmerged across blocks.
        const Run* previous = run > 0     ? &(*blocks_[index])[run - 1]
                              : index > 0 ? &blocks_[index - 1]->back()
                                          : nullptr;
        const bool joins_previous = previous != nullptr && previous->row == position.first &&
                                    std::uint32_t{previous->last} + 1 == position.second;
        const bool joins_next =
            next.row == position.first && next.first == std::uint64_t{position.second} + 1;
        if (joins_previous && run == 0) {
            ++unique_block(index - 1).back().last;
            return true;
        }
        Block& runs = unique_block(index);
        if (joins_previous && joins_next) {
            runs[run - 1].last = runs[run].last;
            runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(run));
        } else if (joins_previous) {
            ++runs[run - 1].last;
        } else if (joins_next) {
            --runs[run].first;
        } else {
            runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(run),
                        Run{position.first, column, column});
            split_if_full(index);
        }
        return true;
    }

    // The number of positions removed (0 or 1).
    std::size_t erase(const CellPosition& position) {
        if (empty() || back() < position) return 0;
        const std::size_t index = block_holding(position);
        const std::size_t run = run_holding(*blocks_[index], position);
        const Run& found = (*blocks_[index])[run];
        if (position < found.front()) return 0;
        --size_;
        if (found.first == found.last) {
            if (blocks_[index]->size() == 1) {
                blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
            } else {
                Block& runs = unique_block(index);
                runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(run));
            }
            return 1;
        }
        Block& runs = unique_block(index);
        Run& changed = runs[run];
        if (position.second == changed.first) {
            ++changed.first;
        } else if (position.second == changed.last) {
            --changed.last;
        } else {
            const Run after{changed.row, static_cast<std::uint16_t>(position.second + 1),
                            changed.last};
            changed.last = static_cast<std::uint16_t>(position.second - 1);
            runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(run) + 1, after);
            split_if_full(index);
        }
        return 1;
    }

    friend bool operator==(const PositionSet& a, const PositionSet& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    const_iterator at(std::size_t block, std::size_t run, std::uint32_t column) const noexcept {
        return {this, block, run, column};
    }

    // The first block whose last position is not below `position` (the number of blocks
    // when none is).
    std::size_t block_holding(const CellPosition& position) const noexcept {
        auto found = std::partition_point(
            blocks_.begin(), blocks_.end(),
            [&](const std::shared_ptr<Block>& block) { return block->back().back() < position; });
        return static_cast<std::size_t>(found - blocks_.begin());
    }
    // The first run of `runs` whose last position is not below `position`; one must be.
    static std::size_t run_holding(const Block& runs, const CellPosition& position) noexcept {
        auto found = std::partition_point(runs.begin(), runs.end(),
                                          [&](const Run& run) { return run.back() < position; });
        return static_cast<std::size_t>(found - runs.begin());
    }

    void split_if_full(std::size_t index) {
        Block& runs = *blocks_[index];
        if (runs.size() <= block_capacity) return;
        auto upper = std::make_shared<Block>(
            runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2), runs.end());
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2), runs.end());
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
    }

    Block& unique_block(std::size_t index) {
        std::shared_ptr<Block>& block = blocks_[index];
        if (block.use_count() != 1) {
            auto copy = std::make_shared<Block>();
            copy->reserve(std::max(block->capacity(), block->size() + 1));
            copy->assign(block->begin(), block->end());
            block = std::move(copy);
        }
        return *block;
    }

    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace gridmint::workbook
