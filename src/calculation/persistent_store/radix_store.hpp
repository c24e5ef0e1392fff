#pragma once

// RadixStore: a persistent ordered map from 128-bit keys to values, a copy-on-write
// radix tree over the key's 16 eight-bit digits.
//
// The tree's shape is a function of its key set and the leaf capacity C alone:
//   1. all keys below a branch of depth d agree in digits 0..d-1 with its min_key, and a
//      child's digit is digit d of every key below it;
//   2. a branch has at least two children and its depth is the first digit position at
//      which its smallest and largest keys differ (so a path has at most 16 branches);
//   3. a node with count <= C is a leaf, one with count > C a branch; only the root may
//      be an empty leaf;
//   4. count and min_key are exact.
// Every operation here keeps these rules, so any sequence of inserts, removals, bulk
// builds and patches that yields the same key set yields the same tree, and equal
// contents have equal node digests.
//
// A copy of a RadixStore is a snapshot costing one reference. Insert and remove change
// the nodes on the path to the change in place when the store holds them alone, and copy
// them when another store (a snapshot) shares them, so a snapshot never sees a change
// and an owner that keeps no snapshot edits without copying. A leaf holds its values
// itself, so a copied leaf copies them: values keep large parts behind shared references.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/int128.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/persistent_store/radix_node.hpp"

namespace gridmint::calculation::persistent_store {

// The leaf capacity of the cell store and of the calculation-store maps.
inline constexpr std::size_t radix_default_leaf_capacity = 256;
// The leaf capacity of the workbook's sheet store.
inline constexpr std::size_t radix_sheet_store_leaf_capacity = 146;

// The key projection of a bulk build or a patch whose keys already are u128.
struct RadixKeyIdentity {
    constexpr base::u128 operator()(base::u128 key) const noexcept { return key; }
};

// ---- Lookup -----------------------------------------------------------------------

// The value stored under `key` below `root`, or nullptr. Allocates nothing. The prefix
// is not checked on the way down: a key outside a branch's prefix either finds no child
// or ends in a leaf that does not hold it.
template <class V>
const V* radix_get(const RadixNode<V>& root, base::u128 key) {
    const RadixNode<V>* node = &root;
    while (node->is_branch()) {
        node = node->find_child(radix_digit(key, node->depth()));
        if (node == nullptr) return nullptr;
    }
    const RadixLeafEntries<V> entries = node->entries();
    const std::size_t at = entries.find(key);
    return at == entries.size() ? nullptr : &entries.value(at);
}

// Lookups in ascending key order (the cells of a range, row by row) mostly land in the
// leaf of the previous one. A cursor keeps that leaf: a key between the leaf's first and
// last keys can only be stored in that leaf (a leaf holds a contiguous run of the store's
// keys), so it is searched there, forward from the previous hit, without descending from
// the root again. Any other key descends as radix_get does. The cursor borrows the nodes:
// the store it reads must outlive it and stay unchanged.
template <class V>
class RadixCursor {
public:
    explicit RadixCursor(const RadixNode<V>& root) noexcept : root_(&root) {}

    const V* get(base::u128 key) {
        if (!within_leaf(key)) {
            const RadixNode<V>* node = root_;
            while (node->is_branch()) {
                node = node->find_child(radix_digit(key, node->depth()));
                if (node == nullptr) return nullptr;
            }
            entries_ = node->entries();
            position_ = 0;
            if (!entries_.empty()) {
                first_key_ = entries_.key(0);
                last_key_ = entries_.key(entries_.size() - 1);
            }
            if (!within_leaf(key)) return nullptr;
        }
        if (entries_.keys_implied()) {
            // The position follows from the key.
            const std::size_t at = entries_.find(key);
            return at == entries_.size() ? nullptr : &entries_.value(at);
        }
        // A few steps forward from the previous hit; a binary search otherwise.
        if (position_ >= entries_.size() || key < entries_.key(position_)) position_ = 0;
        const std::size_t near_end = std::min(entries_.size(), position_ + 8);
        while (position_ < near_end && entries_.key(position_) < key) ++position_;
        if (position_ == near_end) position_ = entries_.lower_bound(key, position_);
        if (entries_.key(position_) != key) return nullptr;
        return &entries_.value(position_);
    }

private:
    bool within_leaf(base::u128 key) const noexcept {
        return !entries_.empty() && !(key < first_key_) && !(last_key_ < key);
    }

    const RadixNode<V>* root_;
    RadixLeafEntries<V> entries_;  // the leaf of the previous lookup
    // Its first and last keys, worked out once: a leaf of implied keys computes each.
    base::u128 first_key_ = 0;
    base::u128 last_key_ = 0;
    std::size_t position_ = 0;  // where that lookup ended in it
};

// ---- Building from sorted keys ----------------------------------------------------

namespace detail {

// The canonical subtree over the strictly sorted keys key_at(begin) .. key_at(end - 1),
// all of which agree in digits 0..level-1. make_leaf(begin, n) makes the leaf of n keys
// from `begin`. Asks `cancelled` at every node; answers nullptr when it says yes.
template <class V, class KeyAt, class MakeLeaf>
RadixNodeRef<V> build_sorted(const KeyAt& key_at, std::size_t begin, std::size_t end,
                             unsigned level, std::size_t capacity, CancellationCheck cancelled,
                             MakeLeaf& make_leaf) {
    if (cancelled()) return nullptr;
    std::size_t n = end - begin;
    if (n <= capacity) return make_leaf(begin, n);
    unsigned p = radix_first_difference(key_at(begin), key_at(end - 1), level);
    if (p == radix_key_digits)
        radix_invariant_failure(RadixInvariant::DuplicateKeysExceededCapacity);

    std::vector<RadixChild<V>> children;
    for (std::size_t run = begin; run < end;) {
        // Digits at p rise monotonically over the range; find where this run ends.
        std::uint8_t digit = radix_digit(key_at(run), p);
        std::size_t low = run + 1;
        std::size_t high = end;
        while (low < high) {
            std::size_t middle = low + (high - low) / 2;
            if (radix_digit(key_at(middle), p) <= digit)
                low = middle + 1;
            else
                high = middle;
        }
        RadixNodeRef<V> child =
            build_sorted<V>(key_at, run, low, p + 1, capacity, cancelled, make_leaf);
        if (!child) return nullptr;
        children.push_back({digit, std::move(child)});
        run = low;
    }
    return RadixNode<V>::branch(static_cast<std::uint8_t>(p), std::move(children), n);
}

}  // namespace detail

// One entry of a leaf being rebuilt (a split, a patch merge): an existing value, which
// the new leaf copies, or a new value, which it takes over.
template <class V>
struct RadixMergedEntry {
    base::u128 key;
    const V* kept;  // the existing value when `fresh` is nullptr
    V* fresh;       // a new value, moved into the leaf

    bool is_new() const noexcept { return fresh != nullptr; }
};

namespace detail {

template <class V>
RadixNodeRef<V> merged_leaf(std::span<const RadixMergedEntry<V>> entries) {
    const std::uint32_t width =
        radix_implied_width<V>([&](std::size_t i) { return entries[i].key; }, entries.size());
    return RadixNode<V>::make_leaf(
        entries.size(),
        [&](typename RadixNode<V>::LeafWriter& out) {
            for (const RadixMergedEntry<V>& entry : entries) {
                if (entry.is_new())
                    out.move(entry.key, std::move(*entry.fresh));
                else
                    out.copy(entry.key, *entry.kept);
            }
        },
        width);
}

}  // namespace detail

// Key-sorted merged entries made into the canonical subtree (a split). More than C equal
// keys is an internal error.
template <class V>
RadixNodeRef<V> radix_build_from_entries(std::span<const RadixMergedEntry<V>> entries,
                                         unsigned level, std::size_t capacity) {
    auto key_at = [&](std::size_t i) { return entries[i].key; };
    auto make_leaf = [&](std::size_t begin, std::size_t n) {
        return detail::merged_leaf(entries.subspan(begin, n));
    };
    return detail::build_sorted<V>(key_at, 0, entries.size(), level, capacity,
                                   CancellationCheck::never(), make_leaf);
}

// The values of a bulk build, consumed in order by the leaves that are made.
template <class V>
struct RadixValueSequence {
    std::span<V> values;
    std::size_t taken = 0;
};

// The recursive worker of the bulk build: the canonical subtree over the strictly sorted
// `keys`, each leaf moving its values in from `values`. nullptr when cancelled (asked at
// every node).
template <class V>
RadixNodeRef<V> radix_bulk_build_node(std::span<const base::u128> keys,
                                      RadixValueSequence<V>& values, unsigned level,
                                      std::size_t capacity, CancellationCheck cancelled) {
    auto key_at = [&](std::size_t i) { return keys[i]; };
    auto make_leaf = [&](std::size_t begin, std::size_t n) -> RadixNodeRef<V> {
        if (n == 0) return RadixNode<V>::empty_leaf();
        if (values.values.size() - values.taken < n)
            radix_invariant_failure(RadixInvariant::OneValuePerSortedKey);
        std::span<V> taken = values.values.subspan(values.taken, n);
        values.taken += n;
        const std::uint32_t width =
            radix_implied_width<V>([&](std::size_t i) { return keys[begin + i]; }, n);
        return RadixNode<V>::make_leaf(
            n,
            [&](typename RadixNode<V>::LeafWriter& out) {
                for (std::size_t i = 0; i < n; ++i) out.move(keys[begin + i], std::move(taken[i]));
            },
            width);
    };
    return detail::build_sorted<V>(key_at, 0, keys.size(), level, capacity, cancelled, make_leaf);
}

// ---- Insertion and removal --------------------------------------------------------
//
// Both edit the tree through the reference that holds the root: a node held alone is
// changed in place, a shared node is copied first (RadixNode::editable), so the nodes on
// the path to the change end up held alone by the store and every untouched node stays
// shared. The result has the shape the rules give for the new key set either way.

namespace detail {

template <class V>
RadixNodeRef<V> one_entry_leaf(base::u128 key, V&& value) {
    return RadixNode<V>::make_leaf(
        1, [&](typename RadixNode<V>::LeafWriter& out) { out.move(key, std::move(value)); });
}

template <class V>
std::size_t leaf_position(const RadixLeafEntries<V>& entries, base::u128 key) {
    return entries.lower_bound(key);
}

// Room for a node that grows by one in place: doubling, up to `limit` slots, so that a
// run of inserts into one node copies its array a logarithmic number of times.
inline std::size_t grown_room(std::size_t size, std::size_t limit) noexcept {
    return std::min(limit, std::max<std::size_t>(4, 2 * size));
}

// Inserts `key` with `value` (moved from once it is stored) below the node `slot` holds,
// whose keys agree with `key` in digits 0..level-1. Gives the replaced value, none when
// the key was new.
template <class V>
std::optional<V> insert_value(RadixNodeRef<V>& slot, base::u128 key, V& value, unsigned level,
                              std::size_t capacity) {
    const RadixNode<V>& node = *slot;
    if (node.is_leaf()) {
        auto entries = node.entries();
        const std::size_t n = entries.size();
        const std::size_t position = leaf_position(entries, key);
        if (position < n && entries[position].key == key)
            return RadixNode<V>::editable(slot, n, n).replace_entry(position, std::move(value));
        if (n + 1 <= capacity) {
            RadixNode<V>::editable(slot, n + 1, grown_room(n, capacity), true)
                .insert_entry(position, key, std::move(value));
            return std::nullopt;
        }
        // C + 1 entries: split them into the canonical subtree. A leaf held alone goes
        // away with the split, so its values are moved over rather than copied.
        const bool alone = node.held_alone();
        std::vector<RadixMergedEntry<V>> grown;
        grown.reserve(n + 1);
        auto old_entry = [&](std::size_t i) -> RadixMergedEntry<V> {
            if (alone) return {entries.key(i), nullptr, &const_cast<V&>(entries.value(i))};
            return {entries.key(i), &entries.value(i), nullptr};
        };
        for (std::size_t i = 0; i < position; ++i) grown.push_back(old_entry(i));
        grown.push_back({key, nullptr, &value});
        for (std::size_t i = position; i < n; ++i) grown.push_back(old_entry(i));
        slot = radix_build_from_entries<V>(grown, level, capacity);
        return std::nullopt;
    }

    const unsigned depth = node.depth();
    const unsigned p = radix_first_difference(key, node.min_key(), level);
    if (p < depth) {
        // Outside the branch's prefix: a new branch at p over the old branch and the key.
        using Branch = typename RadixNode<V>::BranchWriter;
        const std::uint8_t old_digit = radix_digit(node.min_key(), p);
        const std::uint8_t new_digit = radix_digit(key, p);
        const std::uint64_t count = node.count() + 1;
        auto leaf = one_entry_leaf(key, std::move(value));
        RadixNodeRef<V> old = std::move(slot);
        slot = RadixNode<V>::make_branch(static_cast<std::uint8_t>(p), 2, count, [&](Branch& out) {
            if (new_digit < old_digit) {
                out.push(new_digit, std::move(leaf));
                out.push(old_digit, std::move(old));
            } else {
                out.push(old_digit, std::move(old));
                out.push(new_digit, std::move(leaf));
            }
        });
        return std::nullopt;
    }

    const std::uint8_t digit = radix_digit(key, depth);
    const std::size_t n = node.child_count();
    const std::size_t position = node.child_position(digit);
    if (position < n && node.child_digit(position) == digit) {
        RadixNode<V>& branch = RadixNode<V>::editable(slot, n, n);
        std::optional<V> replaced =
            insert_value(branch.child_for_change(position), key, value, depth + 1, capacity);
        if (!replaced) branch.set_count(branch.count() + 1);
        branch.refresh_min_key();
        return replaced;
    }
    RadixNode<V>& branch = RadixNode<V>::editable(slot, n + 1, grown_room(n, 256));
    branch.insert_child(position, digit, one_entry_leaf(key, std::move(value)));
    branch.set_count(branch.count() + 1);
    branch.refresh_min_key();
    return std::nullopt;
}

// Removes `key` below the node `slot` holds; `slot` becomes null when the subtree
// empties. When the key is absent nothing is copied. A branch left with at most C
// entries collapses into one leaf; a branch left with one child is replaced by that child.
template <class V>
std::optional<V> remove_key(RadixNodeRef<V>& slot, base::u128 key, std::size_t capacity) {
    const RadixNode<V>& node = *slot;
    if (node.is_leaf()) {
        auto entries = node.entries();
        const std::size_t n = entries.size();
        const std::size_t position = leaf_position(entries, key);
        if (position == n || entries[position].key != key) return std::nullopt;
        if (n == 1) {
            std::optional<V> removed(
                std::move(RadixNode<V>::editable(slot, 1, 1).value_for_change(position)));
            slot.reset();
            return removed;
        }
        return RadixNode<V>::editable(slot, n, n, true).erase_entry(position);
    }

    if (radix_get(node, key) == nullptr) return std::nullopt;
    const std::size_t n = node.child_count();
    const std::size_t position = node.child_position(radix_digit(key, node.depth()));
    const std::uint64_t count = node.count() - 1;
    if (count <= capacity) {
        // The branch becomes one leaf of its remaining entries, their values copied.
        using Leaf = typename RadixNode<V>::LeafWriter;
        std::optional<V> removed;
        RadixNodeRef<V> leaf = RadixNode<V>::make_leaf(count, [&](Leaf& out) {
            for (std::size_t i = 0; i < n; ++i) {
                if (i != position) {
                    out.copy_subtree(node.child(i));
                    continue;
                }
                RadixNodeRef<V> child = RadixNodeRef<V>::share(&node.child(i));
                removed = remove_key(child, key, capacity);
                if (child) out.copy_subtree(*child);
            }
        });
        slot = std::move(leaf);
        return removed;
    }
    RadixNode<V>& branch = RadixNode<V>::editable(slot, n, n);
    RadixNodeRef<V>& child = branch.child_for_change(position);
    std::optional<V> removed = remove_key(child, key, capacity);
    if (!child) {
        if (n == 2) {
            // One child is left: it takes the branch's place.
            RadixNodeRef<V> other = std::move(branch.child_for_change(position == 0 ? 1 : 0));
            slot = std::move(other);
            return removed;
        }
        branch.erase_child(position);
    }
    branch.set_count(count);
    branch.refresh_min_key();
    return removed;
}

// The value under `key` made changeable in place, or nullptr when the key is absent: the
// path to it is made editable (copied where it is shared), so nobody else sees the change.
template <class V>
V* value_for_change(RadixNodeRef<V>& slot, base::u128 key) {
    const RadixNode<V>* probe = slot.get();
    while (probe->is_branch()) {
        probe = probe->find_child(radix_digit(key, probe->depth()));
        if (probe == nullptr) return nullptr;
    }
    auto probe_entries = probe->entries();
    const std::size_t at = leaf_position(probe_entries, key);
    if (at == probe_entries.size() || probe_entries[at].key != key) return nullptr;

    RadixNodeRef<V>* current = &slot;
    while ((*current)->is_branch()) {
        const RadixNode<V>& node = **current;
        const std::size_t position = node.child_position(radix_digit(key, node.depth()));
        RadixNode<V>& branch =
            RadixNode<V>::editable(*current, node.child_count(), node.child_count());
        current = &branch.child_for_change(position);
    }
    const std::size_t n = (*current)->entries().size();
    return &RadixNode<V>::editable(*current, n, n).value_for_change(at);
}

}  // namespace detail

// The entries below `children`, in key order, appended to a leaf under construction
// (values copied).
template <class V>
void radix_collect_entries(std::span<const RadixChild<V>> children,
                           typename RadixNode<V>::LeafWriter& out) {
    for (const RadixChild<V>& child : children) out.copy_subtree(*child.node);
}

// ---- The store --------------------------------------------------------------------

template <class V, std::size_t LeafCapacity = radix_default_leaf_capacity>
class RadixStore {
    static_assert(LeafCapacity >= 1);

public:
    using value_type = V;
    static constexpr std::size_t leaf_capacity = LeafCapacity;

    // The empty store: an empty leaf root and len 0. Copying a store clones one reference.
    RadixStore() : root_(RadixNode<V>::empty_leaf()) {}
    static RadixStore create() { return RadixStore(); }

    // Copy-only: a move would leave the source without a root, and a copy costs one
    // reference anyway.
    RadixStore(const RadixStore&) = default;
    RadixStore& operator=(const RadixStore&) = default;

    // Exchanges two stores without touching a reference count, so that an owner can hand
    // its store over and take it back and still hold its nodes alone.
    void swap(RadixStore& other) noexcept {
        root_.swap(other.root_);
        std::swap(len_, other.len_);
    }
    friend void swap(RadixStore& a, RadixStore& b) noexcept { a.swap(b); }

    const RadixNode<V>& root() const noexcept { return *root_; }
    const RadixNodeRef<V>& root_ref() const noexcept { return root_; }
    std::uint64_t len() const noexcept { return len_; }

    // Inserts `key` with `value`, or replaces the value of an existing key; gives back
    // the replaced value, none when the key was new.
    // Nodes this store holds alone are changed in place, shared ones are copied.
    std::optional<V> insert(base::u128 key, V value) {
        std::optional<V> replaced = detail::insert_value(root_, key, value, 0, LeafCapacity);
        if (!replaced) ++len_;
        return replaced;
    }

    // Removes `key`; gives back the removed value, none when the key was absent (the
    // root then stays the same node).
    std::optional<V> remove(base::u128 key) {
        std::optional<V> removed = detail::remove_key(root_, key, LeafCapacity);
        if (!removed) return std::nullopt;
        if (!root_) root_ = RadixNode<V>::empty_leaf();
        --len_;
        return removed;
    }

    // The value under `key` for changing it in place, or nullptr when the key is absent.
    // Copies what is shared on the way (the value's leaf too, when another holder sees
    // it); the pointer is valid until the store changes again.
    V* value_for_change(base::u128 key) { return detail::value_for_change(root_, key); }

    // A store built from (key, value) pairs in strictly ascending key order, in linear
    // time, each value moved into its leaf. Values are moved out of `pairs` unless it is
    // an lvalue (then they are copied). Unsorted or repeated keys are an internal error.
    template <std::ranges::input_range Pairs>
    static RadixStore bulk_build(Pairs&& pairs) {
        return *build(std::forward<Pairs>(pairs), CancellationCheck::never(), RadixKeyIdentity{});
    }

    // The cancellable form: asks `cancelled` before every 256th pair, once after the
    // input is read and at every node; none when it said yes. `key_of` maps the pairs'
    // keys to u128 (it must keep their order).
    template <std::ranges::input_range Pairs, class KeyOf = RadixKeyIdentity>
    static std::optional<RadixStore> bulk_build(Pairs&& pairs, CancellationCheck cancelled,
                                                KeyOf key_of = {}) {
        return build(std::forward<Pairs>(pairs), cancelled, key_of);
    }

    // The same, reading a request's token.
    template <std::ranges::input_range Pairs, class KeyOf = RadixKeyIdentity>
    static std::optional<RadixStore> bulk_build(Pairs&& pairs, const CancellationToken& token,
                                                KeyOf key_of = {}) {
        return build(std::forward<Pairs>(pairs), CancellationCheck::token_flag(token), key_of);
    }

    // Replaces root and len together; len becomes the root's count. The root must follow
    // the shape rules for this store's leaf capacity (the patch merge installs its
    // result through this).
    void install_root(RadixNodeRef<V> root) noexcept {
        len_ = root->count();
        root_ = std::move(root);
    }

private:
    RadixStore(RadixNodeRef<V> root, std::uint64_t len) noexcept
        : root_(std::move(root)), len_(len) {}

    template <class Pairs, class KeyOf>
    static std::optional<RadixStore> build(Pairs&& pairs, CancellationCheck cancelled,
                                           const KeyOf& key_of) {
        std::vector<base::u128> keys;
        std::vector<V> values;
        if constexpr (std::ranges::sized_range<Pairs>) {
            keys.reserve(std::ranges::size(pairs));
            values.reserve(std::ranges::size(pairs));
        }
        auto next = std::ranges::begin(pairs);
        const auto end = std::ranges::end(pairs);
        for (std::size_t position = 0; next != end; ++next, ++position) {
            if (position % 256 == 0 && cancelled()) return std::nullopt;
            auto&& pair = *next;
            base::u128 key = key_of(std::get<0>(pair));
            if (!keys.empty() && key <= keys.back())
                radix_invariant_failure(RadixInvariant::BulkInputSorted);
            keys.push_back(key);
            if constexpr (std::is_lvalue_reference_v<Pairs>)
                values.push_back(std::get<1>(pair));
            else
                values.push_back(std::move(std::get<1>(pair)));
        }
        if (cancelled()) return std::nullopt;
        if (keys.empty()) return RadixStore();
        RadixValueSequence<V> sequence{values};
        RadixNodeRef<V> root = radix_bulk_build_node<V>(keys, sequence, 0, LeafCapacity, cancelled);
        if (!root) return std::nullopt;
        return RadixStore(std::move(root), keys.size());
    }

    RadixNodeRef<V> root_;
    std::uint64_t len_ = 0;
};

}  // namespace gridmint::calculation::persistent_store
