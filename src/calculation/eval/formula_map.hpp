#pragma once

// The formula cells of a run with the shape each one reads. A workbook of a million
// formulas has a few hundred shapes, so a cell keeps a 32-bit index into the map's table
// of shapes instead of a shared pointer of its own: 4 bytes a cell instead of 16, and no
// reference count touched per cell while the map is built, copied or destroyed. The
// table keeps each shape met until the map goes, whether or not a cell still reads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/stepping_iterator.hpp"
#include "calculation/eval/cell_lists.hpp"
#include "calculation/formula_shape.hpp"

namespace gridmint::calculation::eval {

// A map from cell to shape with the interface of CellMap<Key, SharedFormulaShape>: its
// entries read as (key, shared shape) pairs, in key order.
template <class Key>
class ShapeIndexMap {
    using Indexes = CellMap<Key, std::uint32_t>;

public:
    using Value = SharedFormulaShape;
    using Entry = typename CellMap<Key, Value>::Entry;

    class const_iterator
        : public base::SteppingIterator<const_iterator, typename Indexes::const_iterator> {
        using Step = base::SteppingIterator<const_iterator, typename Indexes::const_iterator>;

    public:
        using value_type = Entry;
        using Arrow = typename CellMap<Key, Value>::const_iterator::Arrow;

        const_iterator() = default;
        const_iterator(const ShapeIndexMap* map, typename Indexes::const_iterator at)
            : Step(at), map_(map) {}

        Entry operator*() const {
            auto entry = *this->at_;
            return {entry.first, map_->shapes_[entry.second]};
        }
        Arrow operator->() const { return {**this}; }

    private:
        const ShapeIndexMap* map_ = nullptr;
    };

    ShapeIndexMap() = default;

    // Writes a map in one go from cells that come in key order, as a workbook's formula
    // cells do: their keys and shape indexes are gathered and packed at the end, with none
    // of the per-cell checks of where a write goes. Cells out of order are written one by
    // one instead, with the result of insert_or_assign in the order they came.
    class Builder {
    public:
        void reserve(std::size_t count) {
            keys_.reserve(count);
            indexes_.reserve(count);
        }
        bool empty() const noexcept { return keys_.empty(); }
        // The shape is copied only when the table meets it first: the cells of a
        // filled-down column, which hand in the shape the parse cache holds, touch no
        // reference count.
        void append(const Key& key, const Value& value) {
            if (!keys_.empty() && !(keys_.back() < key)) in_order_ = false;
            keys_.push_back(key);
            indexes_.push_back(map_.index_of(value));
        }
        // The map, sealed.
        ShapeIndexMap finish() && {
            if (keys_.empty()) {
                // Nothing was written: the map holds no key table, as one never written.
            } else if (in_order_) {
                map_.cells_ = Indexes(std::move(keys_), std::move(indexes_));
            } else {
                for (std::size_t i = 0; i < keys_.size(); ++i)
                    map_.cells_.insert_or_assign(keys_[i], indexes_[i]);
                map_.cells_.seal();
            }
            map_.shapes_.shrink_to_fit();
            return std::move(map_);
        }

    private:
        ShapeIndexMap map_;
        std::vector<Key> keys_;
        std::vector<std::uint32_t> indexes_;
        bool in_order_ = true;
    };

    const_iterator begin() const { return {this, cells_.begin()}; }
    const_iterator end() const { return {this, cells_.end()}; }
    std::size_t size() const noexcept { return cells_.size(); }
    bool empty() const noexcept { return cells_.empty(); }

    const_iterator find(const Key& key) const { return {this, cells_.find(key)}; }
    bool contains(const Key& key) const { return cells_.contains(key); }
    const Value& at(const Key& key) const { return shapes_[cells_.at(key)]; }

    std::optional<std::size_t> packed_position(const Key& key) const {
        return cells_.packed_position(key);
    }
    std::size_t packed_size() const noexcept { return cells_.packed_size(); }
    // The shape of the packed entry at `position` (below packed_size()).
    const FormulaShape* packed_shape(std::size_t position) const noexcept {
        return shapes_[cells_.packed_value(position)].get();
    }
    std::shared_ptr<const SortedCellKeys<Key>> shared_keys() const { return cells_.shared_keys(); }

    // The number of shapes the table holds.
    std::size_t shape_count() const noexcept { return shapes_.size(); }

    // Room for `count` cells written in key order.
    void reserve(std::size_t count) { cells_.reserve(count); }
    void emplace_hint(const const_iterator&, const Key& key, Value value) {
        insert_or_assign(key, std::move(value));
    }
    void insert_or_assign(const Key& key, Value value) {
        cells_.insert_or_assign(key, index_of(std::move(value)));
    }
    std::size_t erase(const Key& key) { return cells_.erase(key); }
    void seal() {
        cells_.seal();
        shapes_.shrink_to_fit();
    }

    std::uint64_t bytes() const {
        constexpr std::uint64_t hash_node = 32;
        return cells_.bytes() + shapes_.capacity() * sizeof(Value) + indexes_.size() * hash_node;
    }

private:
    // The table's index of a shape, added when it is new. Cells of a few shapes come
    // interleaved in key order (the columns of a row), so a small cache by address answers
    // most cells before the hash map.
    std::uint32_t index_of(const Value& value) {
        const FormulaShape* shape = value.get();
        const std::size_t slot = (reinterpret_cast<std::uintptr_t>(shape) >> 4) % recent_.size();
        if (recent_[slot].shape == shape && recent_[slot].index < shapes_.size())
            return recent_[slot].index;
        std::uint32_t index;
        if (auto found = indexes_.find(shape); found != indexes_.end()) {
            index = found->second;
        } else {
            if (shapes_.size() >= std::numeric_limits<std::uint32_t>::max())
                throw std::length_error("formula map: too many shapes");
            index = static_cast<std::uint32_t>(shapes_.size());
            shapes_.push_back(value);
            indexes_.emplace(shape, index);
        }
        recent_[slot] = {shape, index};
        return index;
    }

    struct Recent {
        const FormulaShape* shape = nullptr;
        std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
    };

    Indexes cells_;
    std::vector<Value> shapes_;
    std::unordered_map<const FormulaShape*, std::uint32_t> indexes_;
    std::array<Recent, 8> recent_{};
};

}  // namespace gridmint::calculation::eval
