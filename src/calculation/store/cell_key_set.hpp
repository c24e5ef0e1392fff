#pragma once

// An ordered set of cells held as one sorted vector: the dirty cells of a session, the
// cells a calculation plans, the cells an edit affects. These sets reach a hundred
// thousand cells when one cell is read by a column of formulas, and they are built in
// order, walked in order and copied whole far more often than they take a cell in the
// middle; a tree node per cell made building, copying and freeing them a large part of
// such an edit. Iteration is ascending, as an ordered set's.
//
// Appending a cell greater than every member costs amortized constant time; inserting or
// erasing in the middle moves the cells after it, so callers that gather many cells out
// of order collect them in a vector and build the set with from_unsorted, or merge sets.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "calculation/store/calculated_cell.hpp"

namespace gridmint::calculation::store {

class CellKeySet {
public:
    using key_type = CellKey;
    using value_type = CellKey;
    using size_type = std::size_t;
    using const_iterator = std::vector<CellKey>::const_iterator;
    using iterator = const_iterator;

    CellKeySet() = default;
    CellKeySet(std::initializer_list<CellKey> cells) : cells_(cells) { normalize(); }
    template <std::input_iterator It>
    CellKeySet(It first, It last) : cells_(first, last) {
        normalize();
    }
    CellKeySet& operator=(std::initializer_list<CellKey> cells) {
        cells_.assign(cells);
        normalize();
        return *this;
    }

    // `cells` ascending without repeats.
    static CellKeySet from_sorted(std::vector<CellKey> cells) {
        CellKeySet set;
        set.cells_ = std::move(cells);
        return set;
    }
    // `cells` in any order, repeats allowed.
    static CellKeySet from_unsorted(std::vector<CellKey> cells) {
        CellKeySet set;
        set.cells_ = std::move(cells);
        set.normalize();
        return set;
    }

    const_iterator begin() const noexcept { return cells_.begin(); }
    const_iterator end() const noexcept { return cells_.end(); }
    auto rbegin() const noexcept { return cells_.rbegin(); }
    auto rend() const noexcept { return cells_.rend(); }
    size_type size() const noexcept { return cells_.size(); }
    bool empty() const noexcept { return cells_.empty(); }
    const std::vector<CellKey>& cells() const noexcept { return cells_; }
    void clear() noexcept { cells_.clear(); }
    void reserve(size_type count) { cells_.reserve(count); }

    const_iterator lower_bound(const CellKey& cell) const {
        return std::lower_bound(begin(), end(), cell);
    }
    const_iterator find(const CellKey& cell) const {
        const_iterator at = lower_bound(cell);
        return at != end() && *at == cell ? at : end();
    }
    bool contains(const CellKey& cell) const { return find(cell) != end(); }
    size_type count(const CellKey& cell) const { return contains(cell) ? 1 : 0; }

    std::pair<iterator, bool> insert(const CellKey& cell) {
        if (cells_.empty() || cells_.back() < cell) {
            cells_.push_back(cell);
            return {std::prev(cells_.end()), true};
        }
        const_iterator at = lower_bound(cell);
        if (*at == cell) return {at, false};
        return {cells_.insert(at, cell), true};
    }
    // The hint is not needed: appending in ascending order is already the cheap case.
    iterator insert(const_iterator, const CellKey& cell) { return insert(cell).first; }
    // Adds a range of cells in any order.
    template <std::input_iterator It>
    void insert(It first, It last) {
        CellKeySet other(first, last);
        merge(std::move(other));
    }

    size_type erase(const CellKey& cell) {
        const_iterator at = find(cell);
        if (at == end()) return 0;
        cells_.erase(at);
        return 1;
    }
    iterator erase(const_iterator at) { return cells_.erase(at); }

    // Moves the cells of `other` this set does not hold into it; the cells it already holds
    // stay in `other`, as an ordered set's merge leaves them.
    void merge(CellKeySet& other) {
        std::vector<CellKey> repeated;
        unite(other, &repeated);
        other.cells_ = std::move(repeated);
    }
    void merge(CellKeySet&& other) { unite(other, nullptr); }

    friend bool operator==(const CellKeySet&, const CellKeySet&) = default;

private:
    void normalize() {
        if (!std::is_sorted(cells_.begin(), cells_.end())) std::sort(cells_.begin(), cells_.end());
        cells_.erase(std::unique(cells_.begin(), cells_.end()), cells_.end());
    }

    // This set with every cell of `other`; the cells both hold go to `repeated` when given.
    void unite(const CellKeySet& other, std::vector<CellKey>* repeated) {
        if (other.empty()) return;
        if (cells_.empty() || cells_.back() < other.cells_.front()) {
            cells_.insert(cells_.end(), other.begin(), other.end());
            return;
        }
        // A few cells go in one by one; more are merged in one pass.
        if (other.size() * 16 < cells_.size()) {
            for (const CellKey& cell : other)
                if (!insert(cell).second && repeated != nullptr) repeated->push_back(cell);
            return;
        }
        std::vector<CellKey> both;
        both.reserve(cells_.size() + other.size());
        auto mine = cells_.begin();
        for (const CellKey& cell : other) {
            while (mine != cells_.end() && *mine < cell) both.push_back(*mine++);
            if (mine != cells_.end() && *mine == cell) {
                both.push_back(*mine++);
                if (repeated != nullptr) repeated->push_back(cell);
            } else {
                both.push_back(cell);
            }
        }
        both.insert(both.end(), mine, cells_.end());
        cells_ = std::move(both);
    }

    std::vector<CellKey> cells_;
};

}  // namespace gridmint::calculation::store
