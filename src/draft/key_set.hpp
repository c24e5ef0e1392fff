#pragma once

// Ordered sets of ids and cells kept by a workbook draft across the whole session. They
// only grow (or shrink by a few) with each edit batch, and every batch and preview starts
// from a copy of the draft, so they are persistent: a copy costs one reference and an
// insert copies only the path it changes. A long session of small edits therefore never
// copies the sets element by element.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/int128.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "calculation/store/calculation_store.hpp"

namespace gridmint::draft {

// {sheet id, row, column}, ordered by sheet id, then row, then column.
using SheetCell = calculation::store::CellKey;

// How a key of a set maps to the radix key; the mapping keeps the key order.
struct IdKeyCodec {
    static base::u128 encode(std::uint32_t id) noexcept { return id; }
    static std::uint32_t decode(base::u128 key) noexcept { return static_cast<std::uint32_t>(key); }
};

struct CellKeyCodec {
    static base::u128 encode(const SheetCell& cell) noexcept { return cell.stored_key(); }
    static SheetCell decode(base::u128 key) { return SheetCell::from_stored_key(key); }
};

template <class Key, class Codec>
class PersistentKeySet {
public:
    bool empty() const noexcept { return keys_.len() == 0; }
    std::uint64_t size() const noexcept { return keys_.len(); }

    bool contains(const Key& key) const {
        return calculation::persistent_store::radix_get(keys_.root(), Codec::encode(key)) !=
               nullptr;
    }

    // True when the key was not in the set.
    bool insert(const Key& key) { return !keys_.insert(Codec::encode(key), 1).has_value(); }
    // True when the key was in the set.
    bool erase(const Key& key) { return keys_.remove(Codec::encode(key)).has_value(); }

    // Calls fn(key) in ascending order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        calculation::persistent_store::RadixIter<std::uint8_t> walk(keys_);
        while (auto item = walk.next()) fn(Codec::decode(item->key));
    }

    std::vector<Key> to_vector() const {
        std::vector<Key> out;
        out.reserve(static_cast<std::size_t>(size()));
        for_each([&](const Key& key) { out.push_back(key); });
        return out;
    }

    // A copy for a batch or a preview: the copy shares every node, so it is made at once;
    // `check` is asked once for a non-empty set (an empty one needs no poll), and none is
    // returned when it answers yes.
    std::optional<PersistentKeySet> clone_cancellable(calculation::CancellationCheck check) const {
        if (!empty() && check()) return std::nullopt;
        return *this;
    }

    // Whether both sets are the same tree (a copy not written since), for tests of sharing.
    bool shares_root_with(const PersistentKeySet& other) const noexcept {
        return &keys_.root() == &other.keys_.root();
    }

    friend bool operator==(const PersistentKeySet& a, const PersistentKeySet& b) {
        return a.to_vector() == b.to_vector();
    }

private:
    calculation::persistent_store::RadixStore<std::uint8_t> keys_;
};

using IdSet = PersistentKeySet<std::uint32_t, IdKeyCodec>;
using CellSet = PersistentKeySet<SheetCell, CellKeyCodec>;

}  // namespace gridmint::draft
