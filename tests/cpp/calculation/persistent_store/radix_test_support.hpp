/*
 * Gives the tests predictable keys and values, two ways to build a store from the same keys, and
 * checks that walk the finished tree. The checkers return text instead of failing by themselves:
 * an empty string means that all is well, otherwise it holds the path of child digits from the
 * root and what is wrong there. The shape check carries down the key range each subtree may use,
 * while the comparison walks two trees side by side and stops at the first difference.
 */
#pragma once

// Helpers for the radix store tests: the shape-rule checker, a structural comparison of
// two trees, and reading a store back through its iterator.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/int128.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_store.hpp"

namespace gridmint::calculation::persistent_store::testing {

using base::u128;

// A sheet's cell key of (row, column), both 1-based.
constexpr u128 cell_key(std::uint32_t row, std::uint32_t column) {
    // The column takes the low 14 bits, so it must not exceed 16384 or it would run into the row.
    // Cell (3, 2) becomes (2 << 14) | 1 = 32769.
    return (static_cast<u128>(row - 1) << 14) | (column - 1);
}

// A calculation-store key of (sheet id, row, column).
constexpr u128 stored_key(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
    // The shift of 34 leaves 14 bits for the column and 20 for the row, so rows up to 1048576 stay
    // clear of the sheet id.
    return (static_cast<u128>(sheet) << 34) | cell_key(row, column);
}

inline std::string hex(u128 key) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    // Writes all 32 hex digits, leading zeros included, from the highest four bits down. shift is
    // signed so that the loop can end by going below zero.
    for (int shift = 124; shift >= 0; shift -= 4) text.push_back(digits[(key >> shift) & 0xF]);
    return text;
}

namespace detail {

// Checks a node against the bounds its parent hands down, then its children, and returns the first
// violation. level is the smallest depth a branch may have here, and low and high are the
// inclusive ends of the key range.
template <class V>
std::string check_node(const RadixNode<V>& node, std::size_t capacity, bool is_root, unsigned level,
                       u128 low, u128 high, const std::string& path) {
    auto fail = [&](const std::string& what) { return path + ": " + what; };
    if (node.is_leaf()) {
        auto entries = node.entries();
        if (entries.size() > capacity) return fail("leaf above capacity");
        // An empty store is a root leaf without entries; anywhere else an empty leaf should have
        // been dropped from its parent.
        if (entries.empty() && !is_root) return fail("empty leaf below the root");
        if (node.count() != entries.size()) return fail("leaf count");
        if (node.min_key() != (entries.empty() ? u128{0} : entries.front().key))
            return fail("leaf min_key");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0 && entries[i - 1].key >= entries[i].key)
                return fail("leaf keys not ascending");
            if (entries[i].key < low || entries[i].key > high)
                return fail("leaf key outside its prefix");
        }
        return {};
    }
    // Exactly capacity keys must form a leaf, so that the same keys give the same shape whatever
    // edits led to them.
    if (node.count() <= capacity) return fail("branch at or below capacity");
    if (node.child_count() < 2) return fail("branch with fewer than two children");
    // Depth may skip levels when the keys agree in further digits, but it cannot go back to a
    // digit already used above.
    if (node.depth() < level || node.depth() >= radix_key_digits)
        return fail("branch depth out of range");
    auto digits = node.child_digits();
    std::uint64_t total = 0;
    u128 smallest = ~u128{0}, largest = 0;
    for (std::size_t i = 0; i < node.child_count(); ++i) {
        if (i > 0 && digits[i - 1] >= digits[i]) return fail("child digits not ascending");
        const RadixNode<V>& child = node.child(i);
        // At depth 13 the shift is 120 - 104 = 16, so with zeros above, digit 64 allows the keys
        // 0x400000 to 0x40ffff. Depth 0 is handled apart because a shift by 128 bits is undefined
        // for a 128-bit number.
        unsigned shift = 120 - 8 * node.depth();
        u128 prefix = node.depth() == 0 ? u128{0} : node.min_key() >> (shift + 8) << (shift + 8);
        u128 child_low = prefix | (static_cast<u128>(digits[i]) << shift);
        u128 child_high = child_low | ((u128{1} << shift) - 1);
        std::string inner = check_node(child, capacity, false, node.depth() + 1u, child_low,
                                       child_high, path + "/" + std::to_string(digits[i]));
        if (!inner.empty()) return inner;
        if (child.is_branch() && child.depth() <= node.depth())
            return fail("child branch not deeper");
        total += child.count();
        smallest = std::min(smallest, child.min_key());
        // Nodes store their smallest key but not their largest, so the largest is found by walking
        // the child's entries.
        RadixIter<V> walk(child, child.count());
        while (auto item = walk.next()) largest = std::max(largest, item->key);
    }
    if (total != node.count()) return fail("branch count");
    if (node.min_key() != smallest || node.min_key() != node.child(0).min_key())
        return fail("branch min_key");
    if (node.min_key() < low || node.min_key() > high) return fail("branch outside its prefix");
    // The keys between the smallest and the largest share whatever leading digits those two share,
    // so comparing the two ends settles the depth for the whole subtree.
    if (radix_first_difference(smallest, largest, 0) != node.depth())
        return fail("branch depth is not the first differing digit");
    return {};
}

}  // namespace detail

// The first broken shape rule below `root`, or empty text when every rule holds.
template <class V>
std::string shape_rule_violation(const RadixNode<V>& root, std::size_t capacity) {
    // The root may use the full key range and any depth, and it alone may be an empty leaf.
    return detail::check_node(root, capacity, true, 0, 0, ~u128{0}, "root");
}

// The first structural difference of the two trees (kinds, depths, digits, counts,
// min_keys, keys and values), or empty text when they have the same shape and content.
template <class V>
std::string shape_difference(const RadixNode<V>& a, const RadixNode<V>& b,
                             const std::string& path = "root") {
    auto fail = [&](const std::string& what) { return path + ": " + what; };
    if (a.is_leaf() != b.is_leaf()) return fail("kind");
    if (a.count() != b.count()) return fail("count");
    if (a.min_key() != b.min_key()) return fail("min_key");
    if (a.is_leaf()) {
        auto x = a.entries(), y = b.entries();
        // The counts were found equal above, and a leaf's count is its number of entries, so one
        // size serves both sides.
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i].key != y[i].key) return fail("key " + std::to_string(i));
            if (!(x[i].value() == y[i].value())) return fail("value of " + hex(x[i].key));
        }
        return {};
    }
    if (a.depth() != b.depth()) return fail("depth");
    if (a.child_count() != b.child_count()) return fail("child count");
    for (std::size_t i = 0; i < a.child_count(); ++i) {
        if (a.child_digit(i) != b.child_digit(i))
            return fail("digit of child " + std::to_string(i));
        std::string inner =
            shape_difference(a.child(i), b.child(i), path + "/" + std::to_string(a.child_digit(i)));
        if (!inner.empty()) return inner;
    }
    return {};
}

// The store's entries in iteration order, values copied.
template <class V, std::size_t C>
std::vector<std::pair<u128, V>> contents(const RadixStore<V, C>& store) {
    // The order is the iterator's own and nothing is sorted here, so a walk in the wrong order
    // shows up in a comparison.
    std::vector<std::pair<u128, V>> out;
    RadixIter<V> walk(store);
    while (auto item = walk.next()) out.emplace_back(item->key, item->value);
    return out;
}

template <class V, std::size_t C>
std::vector<u128> keys_of(const RadixStore<V, C>& store) {
    std::vector<u128> out;
    RadixIter<V> walk(store);
    while (auto item = walk.next()) out.push_back(item->key);
    return out;
}

// A store of `keys` with value = position, built by bulk build.
template <std::size_t C = radix_default_leaf_capacity>
RadixStore<std::uint64_t, C> bulk_of(const std::vector<u128>& keys) {
    // The value is the low 64 bits of key xor 0x5a5a, the same as in inserted_of. The keys must be
    // strictly ascending, or bulk_build throws.
    std::vector<std::pair<u128, std::uint64_t>> pairs;
    for (std::size_t i = 0; i < keys.size(); ++i)
        pairs.emplace_back(keys[i], static_cast<std::uint64_t>(keys[i] ^ 0x5a5a));
    return RadixStore<std::uint64_t, C>::bulk_build(std::move(pairs));
}

// The same store made by inserts in the given order.
template <std::size_t C = radix_default_leaf_capacity>
RadixStore<std::uint64_t, C> inserted_of(const std::vector<u128>& keys) {
    // Keys may come in any order. The value follows from the key alone, for example key 5 gives
    // 0x5a5f, so a test can predict it without a table.
    RadixStore<std::uint64_t, C> store;
    for (u128 key : keys) store.insert(key, static_cast<std::uint64_t>(key ^ 0x5a5a));
    return store;
}

}  // namespace gridmint::calculation::persistent_store::testing
