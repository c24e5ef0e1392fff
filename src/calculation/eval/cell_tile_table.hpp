#pragma once

// The per-cell stores a run writes as it evaluates (results, exact decimals). The cells
// of each block of 8 rows by 8 columns of a sheet share a tile that keeps its occupied
// cells in position order behind a bit mask, and a hash table finds the tiles. A run
// writes and reads neighbouring cells one after another, so the tile of the last lookup
// is remembered: most lookups are a compare, a bit test and a count of bits, where a
// table of every cell took a probe of a table far larger than the caches for each.
// Iteration goes tile by tile, in no key order. Any insertion or erasure may move
// entries, so pointers and iterators into the table stay valid only while it is not
// written.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bits.hpp"
#include "calculation/eval/cell_hash_map.hpp"

namespace gridmint::calculation::eval {

// Where the cells of a per-cell table lie: the tile of each block of 8 rows by 8 columns,
// found through a hash table of tile positions, and the cell's bit in its tile's mask. The
// tile of the last lookup is remembered. A table keeps its tiles in a vector; a Tile has
// size(), its count of occupied cells.
template <class Key, class Hash>
class CellTileIndex {
public:
    static Key tile_key(const Key& key) {
        Key tile = key;
        tile.row = key.row >> 3;
        tile.column = key.column >> 3;
        return tile;
    }
    static std::uint64_t bit_of(const Key& key) {
        return std::uint64_t{1} << (((key.row & 7u) << 3) | (key.column & 7u));
    }
    // The cell's position among the occupied cells of its tile.
    static std::size_t slot_of(std::uint64_t mask, std::uint64_t flag) {
        return base::count_ones(mask & (flag - 1));
    }

    // Makes the key's tile the remembered one; false when it has none.
    bool remember(const Key& key) const {
        const Key tile = tile_key(key);
        if (last_key_ && *last_key_ == tile) return true;
        auto found = index_.find(tile);
        if (found == index_.end()) return false;
        last_key_ = tile;
        last_index_ = found->second;
        return true;
    }
    // The remembered tile's entry in the table's vector.
    std::size_t last() const noexcept { return last_index_; }

    // The key's tile, made where it has none by `make(tile, position, room)` on a new
    // element of `tiles`; it becomes the remembered one.
    template <class Tile, class Make>
    Tile& tile_for(const Key& key, std::vector<Tile>& tiles, Make&& make) {
        const Key tile = tile_key(key);
        if (!last_key_ || *last_key_ != tile) {
            // A run fills its tiles a row at a time, and the tile it leaves is mostly
            // as full as the next one will be: room for as many cells (at least a row)
            // spares the growths of each.
            const std::size_t room =
                last_key_ ? std::max<std::size_t>(8, tiles[last_index_].size()) : 8;
            auto [found, added] = index_.try_emplace(tile, tiles.size());
            if (added) make(tiles.emplace_back(), tile, room);
            last_key_ = tile;
            last_index_ = found->second;
        }
        return tiles[last_index_];
    }

    void clear() {
        index_.clear();
        last_key_.reset();
    }
    void reserve(std::size_t tiles) { index_.reserve(tiles); }

private:
    CellHashMap<Key, std::size_t, Hash> index_;  // tile position -> its entry in the tiles
    mutable std::optional<Key> last_key_;
    mutable std::size_t last_index_ = 0;
};

template <class Key, class T, class Hash>
class CellTileTable : public CellStoreAccess<CellTileTable<Key, T, Hash>, Key, T> {
    struct Tile;

public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<Key, T>;  // the key must not be changed through an iterator

    // Walks the cells tile by tile (no key order).
    template <bool Const>
    class Iterator {
    public:
        using Tiles = std::conditional_t<Const, const std::vector<Tile>, std::vector<Tile>>;
        using iterator_category = std::forward_iterator_tag;
        using value_type = CellTileTable::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iterator() = default;
        Iterator(Tiles* tiles, std::size_t tile, std::size_t slot)
            : tiles_(tiles), tile_(tile), slot_(slot) {}
        operator Iterator<true>() const { return {tiles_, tile_, slot_}; }

        reference operator*() const { return (*tiles_)[tile_].values[slot_]; }
        pointer operator->() const { return &**this; }
        Iterator& operator++() {
            ++slot_;
            skip_empty();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.tile_ == b.tile_ && a.slot_ == b.slot_;
        }

        // Moves past the tiles that have no cell left from here.
        void skip_empty() {
            while (tile_ < tiles_->size() && slot_ >= (*tiles_)[tile_].values.size()) {
                ++tile_;
                slot_ = 0;
            }
        }

    private:
        Tiles* tiles_ = nullptr;
        std::size_t tile_ = 0;
        std::size_t slot_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    CellTileTable() = default;
    CellTileTable(std::initializer_list<value_type> entries) { assign(entries); }
    CellTileTable& operator=(std::initializer_list<value_type> entries) {
        clear();
        assign(entries);
        return *this;
    }

    iterator begin() { return first(tiles_); }
    iterator end() { return {&tiles_, tiles_.size(), 0}; }
    const_iterator begin() const { return first(tiles_); }
    const_iterator end() const { return {&tiles_, tiles_.size(), 0}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    const_iterator find(const Key& key) const {
        const std::size_t slot = locate(key);
        return slot == npos ? end() : const_iterator{&tiles_, index_.last(), slot};
    }
    iterator find(const Key& key) {
        const std::size_t slot = locate(key);
        return slot == npos ? end() : iterator{&tiles_, index_.last(), slot};
    }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
        Tile& tile = tile_for(key);
        const std::uint64_t flag = bit_of(key);
        const std::size_t slot = slot_of(tile, flag);
        const iterator at{&tiles_, index_.last(), slot};
        if ((tile.mask & flag) != 0) return {at, false};
        tile.values.emplace(tile.values.begin() + static_cast<std::ptrdiff_t>(slot),
                            std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        tile.mask |= flag;
        ++size_;
        return {at, true};
    }

    std::size_t erase(const Key& key) {
        const std::size_t slot = locate(key);
        if (slot == npos) return 0;
        Tile& tile = tiles_[index_.last()];
        tile.values.erase(tile.values.begin() + static_cast<std::ptrdiff_t>(slot));
        tile.mask &= ~bit_of(key);
        --size_;
        return 1;
    }

    void clear() {
        tiles_.clear();
        index_.clear();
        size_ = 0;
    }

    // Room for about `cells` cells, eight of them to a tile.
    void reserve(std::size_t cells) {
        tiles_.reserve(cells / 8);
        index_.reserve(cells / 8);
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    struct Tile {
        std::uint64_t mask = 0;
        std::vector<value_type> values;  // the occupied cells in bit order
        std::size_t size() const noexcept { return values.size(); }
    };
    using Index = CellTileIndex<Key, Hash>;

    template <class Tiles>
    static auto first(Tiles& tiles) {
        Iterator<std::is_const_v<Tiles>> it{&tiles, 0, 0};
        it.skip_empty();
        return it;
    }

    void assign(std::initializer_list<value_type> entries) {
        for (const value_type& entry : entries) this->insert_or_assign(entry.first, entry.second);
    }

    static std::uint64_t bit_of(const Key& key) { return Index::bit_of(key); }
    static std::size_t slot_of(const Tile& tile, std::uint64_t flag) {
        return Index::slot_of(tile.mask, flag);
    }

    // The key's slot in its tile (which becomes the remembered one), npos when it has none.
    std::size_t locate(const Key& key) const {
        if (size_ == 0 || !index_.remember(key)) return npos;
        const Tile& entry = tiles_[index_.last()];
        const std::uint64_t flag = bit_of(key);
        return (entry.mask & flag) == 0 ? npos : slot_of(entry, flag);
    }

    Tile& tile_for(const Key& key) {
        return index_.tile_for(key, tiles_, [](Tile& made, const Key&, std::size_t room) {
            made.values.reserve(room);
        });
    }

    std::vector<Tile> tiles_;
    Index index_;
    std::size_t size_ = 0;
};

}  // namespace gridmint::calculation::eval
