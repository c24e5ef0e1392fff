#pragma once

// RadixIter walks a store in ascending key order: row-major order for a sheet's cells,
// (sheet id, row, column) order for the calculation store. It borrows the store's nodes
// (holding no references), so the store value it was made from, or a clone of it, must
// outlive it. Its stack is a fixed array of 17 frames, the longest possible path, so a
// walk allocates nothing at all.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/int128.hpp"
#include "calculation/persistent_store/radix_node.hpp"
#include "calculation/persistent_store/radix_store.hpp"

namespace gridmint::calculation::persistent_store {

// One entry yielded by the walk.
template <class V>
struct RadixItem {
    base::u128 key;
    const V& value;
};

template <class V>
class RadixIter {
public:
    template <std::size_t C>
    explicit RadixIter(const RadixStore<V, C>& store) noexcept
        : RadixIter(store.root(), store.len()) {}

    // A walk of the subtree below `root`, yielding at most `len` entries.
    RadixIter(const RadixNode<V>& root, std::uint64_t len) noexcept : remaining_(len) {
        frames_[0] = {&root, 0};
        depth_ = 1;
    }

    template <std::size_t C>
    static RadixIter create(const RadixStore<V, C>& store) noexcept {
        return RadixIter(store);
    }

    // How many entries the walk may still yield (the exact-size form reads it).
    std::uint64_t remaining() const noexcept { return remaining_; }

    // The next entry in ascending key order, or none.
    std::optional<RadixItem<V>> next() {
        if (remaining_ == 0) return std::nullopt;
        --remaining_;
        return advance();
    }

    // One step of the walk: descends and pops frames until it reaches an entry.
    std::optional<RadixItem<V>> advance() {
        while (depth_ != 0) {
            Frame& top = frames_[depth_ - 1];
            if (top.node->is_leaf()) {
                auto entries = top.node->entries();
                if (top.position == entries.size()) {
                    --depth_;
                    continue;
                }
                const RadixLeafEntryRef<V> entry = entries[top.position++];
                return RadixItem<V>{entry.key, entry.value()};
            }
            if (top.position == top.node->child_count()) {
                --depth_;
                continue;
            }
            const RadixNode<V>* child = &top.node->child(top.position++);
            if (depth_ == frames_.size()) radix_invariant_failure(RadixInvariant::PathLength);
            frames_[depth_++] = {child, 0};
        }
        return std::nullopt;
    }

private:
    struct Frame {
        const RadixNode<V>* node;
        std::size_t position;  // children or entries already passed
    };

    std::array<Frame, radix_max_path_nodes> frames_{};
    std::size_t depth_ = 0;
    std::uint64_t remaining_;
};

}  // namespace gridmint::calculation::persistent_store
