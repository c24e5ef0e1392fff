#pragma once

// Merging a sorted batch of upserts and removals into a RadixStore in one pass. Every
// subtree that holds no patched key is passed on by reference without being visited,
// each touched leaf is rebuilt once, and the result has exactly the shape a bulk build
// of the new content would have, so node digests stay stable. The merge can be
// cancelled; a cancelled patch leaves the store as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <ranges>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/int128.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/persistent_store/radix_node.hpp"
#include "calculation/persistent_store/radix_store.hpp"

namespace gridmint::calculation::persistent_store {

// The answer of a patch step that saw the cancellation flag set.
struct RadixCancelled {};

// One change of a patch. An upsert points at its new value inside the caller's upsert
// source, from which it is moved into its leaf when the leaf is built.
template <class V>
struct RadixPatchItem {
    base::u128 key;
    V* value;  // nullptr for a removal

    bool is_upsert() const noexcept { return value != nullptr; }
};

// A merged subtree, nullptr when it became empty, or cancelled.
template <class V>
using RadixMergeResult = std::expected<RadixNodeRef<V>, RadixCancelled>;

// The bulk-build node rule over merged entries: the canonical subtree over the strictly
// sorted `keys`, its leaves taking the merged entries in order (RadixMergedEntry: one
// per key that stays, a kept value borrowed from the old leaf and copied, or an upsert's
// value moved in). nullptr when cancelled (asked at every node).
template <class V>
RadixNodeRef<V> radix_build_merged_node(std::span<const base::u128> keys,
                                        std::span<const RadixMergedEntry<V>> merged, unsigned level,
                                        std::size_t capacity, CancellationCheck cancelled) {
    std::size_t taken = 0;
    auto key_at = [&](std::size_t i) { return keys[i]; };
    auto make_leaf = [&](std::size_t, std::size_t n) -> RadixNodeRef<V> {
        if (merged.size() - taken < n)
            radix_invariant_failure(RadixInvariant::OneMergedEntryPerKey);
        auto leaf = detail::merged_leaf(merged.subspan(taken, n));
        taken += n;
        return leaf;
    };
    return detail::build_sorted<V>(key_at, 0, keys.size(), level, capacity, cancelled, make_leaf);
}

// Merges a leaf's entries (none for a missing subtree) with its part of the patch. An
// upsert replaces or adds its key, a removal drops its key (an absent key is no error).
// nullptr when nothing stays.
template <class V>
RadixMergeResult<V> radix_merge_leaf(const RadixLeafEntries<V>& entries,
                                     std::span<const RadixPatchItem<V>> patch, unsigned level,
                                     std::size_t capacity, CancellationCheck cancelled) {
    std::vector<RadixMergedEntry<V>> merged;
    merged.reserve(entries.size() + patch.size());
    auto keep = [&](const RadixLeafEntryRef<V> entry) {
        merged.push_back({entry.key, &entry.stored, nullptr});
    };
    std::size_t next = 0;
    for (std::size_t i = 0; i < patch.size(); ++i) {
        if (i % 256 == 0 && cancelled()) return std::unexpected(RadixCancelled{});
        const RadixPatchItem<V>& item = patch[i];
        while (next < entries.size() && entries[next].key < item.key) keep(entries[next++]);
        if (next < entries.size() && entries[next].key == item.key) ++next;  // the item decides
        if (item.is_upsert()) merged.push_back({item.key, nullptr, item.value});
    }
    while (next < entries.size()) keep(entries[next++]);
    if (merged.empty()) return RadixNodeRef<V>();

    std::vector<base::u128> keys;
    keys.reserve(merged.size());
    for (const RadixMergedEntry<V>& entry : merged) {
        if (keys.size() % 256 == 0 && cancelled()) return std::unexpected(RadixCancelled{});
        keys.push_back(entry.key);
    }
    RadixNodeRef<V> node = radix_build_merged_node<V>(keys, merged, level, capacity, cancelled);
    if (!node) return std::unexpected(RadixCancelled{});
    return node;
}

// Merges the strictly sorted `patch` into the subtree below `node` (nullptr for none),
// whose keys agree with the patch's in digits 0..level-1. Children without a patched key
// are passed on as the very same nodes.
template <class V>
RadixMergeResult<V> radix_merge_patch_node(const RadixNode<V>* node,
                                           std::span<const RadixPatchItem<V>> patch, unsigned level,
                                           std::size_t capacity, CancellationCheck cancelled) {
    if (cancelled()) return std::unexpected(RadixCancelled{});
    if (patch.empty()) return RadixNodeRef<V>::share(node);
    if (node == nullptr) return radix_merge_leaf<V>({}, patch, level, capacity, cancelled);
    if (node->is_leaf())
        return radix_merge_leaf<V>(node->entries(), patch, level, capacity, cancelled);

    // All keys of the node and of the patch agree in digits 0..p-1.
    unsigned depth = node->depth();
    unsigned p = std::min({depth, radix_first_difference(patch.front().key, node->min_key(), level),
                           radix_first_difference(patch.back().key, node->min_key(), level)});

    // The children at digit position p: the node's own, or the node itself as the one
    // child under its min_key's digit when the patch reaches outside its prefix.
    std::span<const std::uint8_t> digits = node->child_digits();
    std::span<const RadixNodeRef<V>> existing = node->children();
    const std::uint8_t own_digit = radix_digit(node->min_key(), p);
    const RadixNodeRef<V> self = p < depth ? RadixNodeRef<V>::share(node) : RadixNodeRef<V>();
    if (p < depth) {
        digits = {&own_digit, 1};
        existing = {&self, 1};
    }

    std::vector<RadixChild<V>> children;
    children.reserve(existing.size() + 1);
    std::size_t next = 0;
    for (std::size_t run = 0; run < patch.size();) {
        std::uint8_t digit = radix_digit(patch[run].key, p);
        std::size_t low = run + 1;
        std::size_t high = patch.size();
        while (low < high) {
            std::size_t middle = low + (high - low) / 2;
            if (radix_digit(patch[middle].key, p) <= digit)
                low = middle + 1;
            else
                high = middle;
        }
        while (next < existing.size() && digits[next] < digit) {
            children.push_back({digits[next], existing[next]});
            ++next;
        }
        const RadixNode<V>* target = nullptr;
        if (next < existing.size() && digits[next] == digit) target = existing[next++].get();
        RadixMergeResult<V> merged = radix_merge_patch_node<V>(
            target, patch.subspan(run, low - run), p + 1, capacity, cancelled);
        if (!merged) return merged;
        if (*merged) children.push_back({digit, std::move(*merged)});
        run = low;
    }
    for (; next < existing.size(); ++next) children.push_back({digits[next], existing[next]});

    std::uint64_t total = 0;
    for (const RadixChild<V>& child : children) total += child.node->count();
    if (children.empty() || total == 0) return RadixNodeRef<V>();
    if (children.size() == 1) return std::move(children.front().node);
    if (total <= capacity) {
        return RadixNode<V>::make_leaf(total, [&](typename RadixNode<V>::LeafWriter& out) {
            radix_collect_entries<V>(children, out);
        });
    }
    return RadixNode<V>::branch(static_cast<std::uint8_t>(p), std::move(children), total);
}

// Applies `upserts` (ordered (key, value) pairs) and `removals` (ordered keys) to `store`
// in one merge; an upsert and a removal of the same key give the upsert. `key_of` maps
// both sources' keys to u128 and must keep their order. Both sources are consumed. Gives
// the new entry count, or cancelled, in which case the store keeps its root and len.
// `cancelled` is asked on the first merge step and every 256 steps after it.
template <class V, std::size_t C, class Upserts, class Removals, class KeyOf = RadixKeyIdentity>
std::expected<std::uint64_t, RadixCancelled> radix_apply_patch(RadixStore<V, C>& store,
                                                               Upserts upserts, Removals removals,
                                                               CancellationCheck cancelled,
                                                               KeyOf key_of = {}) {
    static_assert(
        std::is_same_v<std::remove_cvref_t<decltype(std::get<1>(*std::ranges::begin(upserts)))>, V>,
        "upserts hold the store's value type");

    std::vector<RadixPatchItem<V>> patch;
    if constexpr (std::ranges::sized_range<Upserts> && std::ranges::sized_range<Removals>)
        patch.reserve(std::ranges::size(upserts) + std::ranges::size(removals));
    auto upsert = std::ranges::begin(upserts);
    auto removal = std::ranges::begin(removals);
    const auto upserts_end = std::ranges::end(upserts);
    const auto removals_end = std::ranges::end(removals);
    auto emit = [&](base::u128 key, V* value) {
        if (!patch.empty() && key <= patch.back().key)
            radix_invariant_failure(RadixInvariant::PatchInputSorted);
        patch.push_back({key, value});
    };
    while (upsert != upserts_end || removal != removals_end) {
        if (patch.size() % 256 == 0 && cancelled()) return std::unexpected(RadixCancelled{});
        if (removal != removals_end &&
            (upsert == upserts_end || key_of(*removal) < key_of(std::get<0>(*upsert)))) {
            emit(key_of(*removal), nullptr);
            ++removal;
            continue;
        }
        base::u128 key = key_of(std::get<0>(*upsert));
        emit(key, &std::get<1>(*upsert));
        ++upsert;
        if (removal != removals_end && key_of(*removal) == key) ++removal;
    }

    RadixMergeResult<V> merged = radix_merge_patch_node<V>(&store.root(), patch, 0, C, cancelled);
    if (!merged || cancelled()) return std::unexpected(RadixCancelled{});
    store.install_root(*merged ? std::move(*merged) : RadixNode<V>::empty_leaf());
    return store.len();
}

// The same, reading a request's token.
template <class V, std::size_t C, class Upserts, class Removals, class KeyOf = RadixKeyIdentity>
std::expected<std::uint64_t, RadixCancelled> radix_apply_patch(RadixStore<V, C>& store,
                                                               Upserts upserts, Removals removals,
                                                               const CancellationToken& token,
                                                               KeyOf key_of = {}) {
    return radix_apply_patch(store, std::move(upserts), std::move(removals),
                             CancellationCheck::token_flag(token), std::move(key_of));
}

}  // namespace gridmint::calculation::persistent_store
