#pragma once

// A hash map for the per-cell stores of a run that hold up to millions of entries and are
// only looked up, never walked in key order (results, exact decimals, order positions,
// dependent lists). The entries sit packed in one vector and an open-addressing table of
// entry numbers finds them: no allocation per entry, cheap clearing and destruction.
// Iteration follows no key order. Any insertion or erasure may move entries, so pointers
// and iterators into the map stay valid only while it is not written.
// std::unordered_map would allocate a node per entry and chase a pointer per probe; at a
// million entries per run that allocation and the cache misses were a large part of a
// full calculation.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace gridmint::calculation::eval {

// Mixes the three coordinates of a cell position (the finaliser of a 64-bit mixer). Rows
// go in runs of eight: the low three bits of the hash are the row's within its run and
// the rest mixes the run, so the eight cells of a column run have neighbouring home slots
// (about one cache line of the table) while the runs land far apart. A calculation walks
// neighbouring cells one after another and finds them in a few lines of the table.
inline std::uint64_t mix_cell_position(std::uint64_t sheet, std::uint32_t row,
                                       std::uint32_t column) {
    std::uint64_t x = ((std::uint64_t{row >> 3} << 32) | column) ^ (sheet * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return (x & ~std::uint64_t{7}) | (row & 7u);
}

// The lookups the per-cell stores share, written over their find, end and try_emplace.
template <class Store, class Key, class T>
class CellStoreAccess {
public:
    bool contains(const Key& key) const { return self().find(key) != self().end(); }
    std::size_t count(const Key& key) const { return contains(key) ? 1 : 0; }

    T& at(const Key& key) {
        auto found = self().find(key);
        if (found == self().end()) throw std::out_of_range("cell store: no such key");
        return found->second;
    }
    const T& at(const Key& key) const {
        auto found = self().find(key);
        if (found == self().end()) throw std::out_of_range("cell store: no such key");
        return found->second;
    }

    template <class V>
    auto insert_or_assign(const Key& key, V&& value) {
        auto [it, inserted] = self().try_emplace(key, std::forward<V>(value));
        if (!inserted) it->second = std::forward<V>(value);
        return std::pair{it, inserted};
    }

    T& operator[](const Key& key) { return self().try_emplace(key).first->second; }

private:
    Store& self() { return static_cast<Store&>(*this); }
    const Store& self() const { return static_cast<const Store&>(*this); }
};

template <class Key, class T, class Hash>
class CellHashMap : public CellStoreAccess<CellHashMap<Key, T, Hash>, Key, T> {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<Key, T>;  // the key must not be changed through an iterator
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    CellHashMap() = default;
    CellHashMap(std::initializer_list<value_type> entries) { assign(entries); }
    CellHashMap& operator=(std::initializer_list<value_type> entries) {
        clear();
        assign(entries);
        return *this;
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    void clear() {
        entries_.clear();
        slots_.clear();
    }

    void reserve(std::size_t count) {
        entries_.reserve(count);
        if (count * 2 > slots_.size()) rehash(table_size_for(count));
    }

    iterator find(const Key& key) {
        const std::size_t slot = locate(key);
        return slot == npos
                   ? entries_.end()
                   : entries_.begin() + static_cast<std::ptrdiff_t>(index_of(slots_[slot]));
    }
    const_iterator find(const Key& key) const {
        const std::size_t slot = locate(key);
        return slot == npos
                   ? entries_.end()
                   : entries_.begin() + static_cast<std::ptrdiff_t>(index_of(slots_[slot]));
    }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
        if (slots_.empty() || (entries_.size() + 1) * 2 > slots_.size())
            rehash(table_size_for(entries_.size() + 1));
        const std::uint64_t hash = Hash{}(key);
        std::size_t slot = hash & mask();
        while (slots_[slot] != 0) {
            if (tag_of(slots_[slot]) == tag(hash) && entries_[index_of(slots_[slot])].first == key)
                return {entries_.begin() + static_cast<std::ptrdiff_t>(index_of(slots_[slot])),
                        false};
            slot = (slot + 1) & mask();
        }
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        slots_[slot] = make_slot(entries_.size() - 1, hash);
        return {entries_.end() - 1, true};
    }

    std::size_t erase(const Key& key) {
        const std::size_t slot = locate(key);
        if (slot == npos) return 0;
        const std::size_t index = index_of(slots_[slot]);
        remove_slot(slot);
        const std::size_t last = entries_.size() - 1;
        if (index != last) {
            // The last entry moves into the freed place; its slot follows it.
            std::size_t moved = home(entries_[last].first);
            while (index_of(slots_[moved]) != last) moved = (moved + 1) & mask();
            slots_[moved] = (slots_[moved] & ~index_bits) | (index + 1);
            entries_[index] = std::move(entries_[last]);
        }
        entries_.pop_back();
        return 1;
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // A slot holds the entry number + 1 in its low 40 bits and the top 24 bits of the
    // key's hash above them, so that a probe passes other keys without reading their entry.
    static constexpr std::uint64_t index_bits = (std::uint64_t{1} << 40) - 1;

    static std::uint64_t tag(std::uint64_t hash) { return hash >> 40; }
    static std::uint64_t tag_of(std::uint64_t slot) { return slot >> 40; }
    static std::size_t index_of(std::uint64_t slot) {
        return static_cast<std::size_t>((slot & index_bits) - 1);
    }
    static std::uint64_t make_slot(std::size_t index, std::uint64_t hash) {
        return (tag(hash) << 40) | (index + 1);
    }

    static std::size_t table_size_for(std::size_t count) {
        std::size_t size = 16;
        while (size < count * 2) size *= 2;
        return size;
    }

    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const Key& key) const {
        return static_cast<std::size_t>(Hash{}(key)) & mask();
    }

    std::size_t locate(const Key& key) const {
        if (slots_.empty()) return npos;
        const std::uint64_t hash = Hash{}(key);
        std::size_t slot = hash & mask();
        while (slots_[slot] != 0) {
            if (tag_of(slots_[slot]) == tag(hash) && entries_[index_of(slots_[slot])].first == key)
                return slot;
            slot = (slot + 1) & mask();
        }
        return npos;
    }

    // Empties a slot and shifts later members of its probe run back, so that no lookup
    // stops early at the hole.
    void remove_slot(std::size_t hole) {
        slots_[hole] = 0;
        std::size_t next = hole;
        while (true) {
            next = (next + 1) & mask();
            if (slots_[next] == 0) return;
            const std::size_t want = home(entries_[index_of(slots_[next])].first);
            // The entry at `next` may fill the hole when its home is not inside (hole, next].
            const bool stays =
                hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
            if (stays) continue;
            slots_[hole] = slots_[next];
            slots_[next] = 0;
            hole = next;
        }
    }

    void rehash(std::size_t size) {
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const std::uint64_t hash = Hash{}(entries_[i].first);
            std::size_t slot = hash & mask();
            while (slots_[slot] != 0) slot = (slot + 1) & mask();
            slots_[slot] = make_slot(i, hash);
        }
    }

    void assign(std::initializer_list<value_type> entries) {
        for (const value_type& entry : entries) this->insert_or_assign(entry.first, entry.second);
    }

    std::vector<value_type> entries_;
    std::vector<std::uint64_t> slots_;  // 0 marks an empty slot
};

}  // namespace gridmint::calculation::eval
