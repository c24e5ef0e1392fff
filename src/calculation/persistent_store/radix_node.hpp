#pragma once

// The immutable pieces of the radix store: leaf entries, nodes and the once-set digest
// slot of each node.
//
// Memory layout. A node is one allocation: a fixed header followed by its array, the
// entries of a leaf or the children of a branch (a 256-bit bitmap of the child digits
// and a 256-byte rank table, so that a lookup finds a child with two loads and no
// search, then the child references and their digits). A node carries an atomic
// reference count; references are IntrusiveRef, one pointer wide. A leaf holds its
// values side by side in its own allocation, then their keys in an array of their own,
// so an entry costs its key and its value and nothing else; a leaf whose keys fill a
// block of the key lattice (a sheet's cells in whole rows of the same columns) stores
// no keys at all, and a lookup there finds the entry by arithmetic on the key. A shared
// node is never written after it is made, except
// for the digest slot, which is a once-cell that may be filled while the node is shared;
// a node that its store holds alone may be changed in place (see "Changing a node in
// place" below).

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/int128.hpp"
#include "calculation/persistent_store/intrusive_ref.hpp"
#include "calculation/persistent_store/radix_invariants.hpp"
#include "calculation/persistent_store/radix_leaf_key.hpp"

namespace gridmint::calculation::persistent_store {

// ---- Keys and digits --------------------------------------------------------------

// A key is read as 16 digits of 8 bits, most significant first.
inline constexpr unsigned radix_key_digits = 16;
// The longest path from a root: 16 branches and one leaf.
inline constexpr std::size_t radix_max_path_nodes = 17;

constexpr std::uint8_t radix_digit(base::u128 key, unsigned depth) noexcept {
    return static_cast<std::uint8_t>(key >> (120 - 8 * depth));
}

// The first digit position, scanning from `level` up to 15, at which `a` and `b`
// differ; radix_key_digits when they agree in all of them.
constexpr unsigned radix_first_difference(base::u128 a, base::u128 b, unsigned level) noexcept {
    if (level >= radix_key_digits) return radix_key_digits;
    base::u128 differing = (a ^ b) & (~base::u128{0} >> (8 * level));
    if (differing == 0) return radix_key_digits;
    auto high = static_cast<std::uint64_t>(differing >> 64);
    unsigned zeros =
        high != 0
            ? static_cast<unsigned>(std::countl_zero(high))
            : 64 + static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(differing)));
    return zeros / 8;
}

// ---- Digest slot ------------------------------------------------------------------

using RadixDigest = std::array<std::uint8_t, 32>;

// A thread-safe once-cell for a node's 32-byte digest. Concurrent first requests compute
// it once: one caller computes, the others wait for it. A computation that gives no
// digest (it was cancelled) leaves the slot unset for a later request.
class RadixDigestSlot {
public:
    RadixDigestSlot() noexcept = default;
    RadixDigestSlot(const RadixDigestSlot&) = delete;
    RadixDigestSlot& operator=(const RadixDigestSlot&) = delete;

    // The digest when it has been set, else nullptr.
    const RadixDigest* get() const noexcept {
        return state_.load(std::memory_order_acquire) == ready ? &bytes_ : nullptr;
    }

    // The digest, computing it with `compute` (returning std::optional<RadixDigest>)
    // when it is unset. Gives nullptr when `compute` gave none.
    template <class Compute>
    const RadixDigest* get_or_compute(Compute&& compute) const {
        for (;;) {
            std::uint8_t state = state_.load(std::memory_order_acquire);
            if (state == ready) return &bytes_;
            if (state == busy) {
                state_.wait(busy, std::memory_order_acquire);
                continue;
            }
            if (!state_.compare_exchange_strong(state, busy, std::memory_order_acquire)) continue;
            std::optional<RadixDigest> digest;
            try {
                digest = compute();
            } catch (...) {
                abandon();
                throw;
            }
            if (!digest) {
                abandon();
                return nullptr;
            }
            bytes_ = *digest;
            state_.store(ready, std::memory_order_release);
            state_.notify_all();
            return &bytes_;
        }
    }

    // The same once-cell for a caller that computes the digest later than it claims the
    // slot (gathering many digests to compute together): `try_claim` answers Claimed when
    // the slot is now the caller's to `fill` or `release`, Ready when it is set, Busy when
    // another caller fills it. Other requests wait while a claim is open, so a claimer
    // settles its claims before it waits on a Busy slot itself (`wait_while_busy`).
    enum class Claim : std::uint8_t { Claimed, Ready, Busy };
    Claim try_claim() const noexcept {
        std::uint8_t state = state_.load(std::memory_order_acquire);
        for (;;) {
            if (state == ready) return Claim::Ready;
            if (state == busy) return Claim::Busy;
            if (state_.compare_exchange_weak(state, busy, std::memory_order_acquire))
                return Claim::Claimed;
        }
    }
    void wait_while_busy() const noexcept { state_.wait(busy, std::memory_order_acquire); }
    void fill(const RadixDigest& digest) const noexcept {
        bytes_ = digest;
        state_.store(ready, std::memory_order_release);
        state_.notify_all();
    }
    void release() const noexcept { abandon(); }

    // Forgets the digest of a node whose content is about to change in place. Only for a
    // node its holder owns alone (no other thread can be reading or filling the slot).
    void reset() noexcept { state_.store(unset, std::memory_order_relaxed); }

private:
    static constexpr std::uint8_t unset = 0;
    static constexpr std::uint8_t busy = 1;
    static constexpr std::uint8_t ready = 2;

    void abandon() const noexcept {
        state_.store(unset, std::memory_order_release);
        state_.notify_all();
    }

    mutable std::atomic<std::uint8_t> state_{unset};
    mutable RadixDigest bytes_{};
};

// ---- Leaf entries -----------------------------------------------------------------

// One entry of a leaf as it is given to a leaf being made (RadixNode::leaf): its key and
// its value. A leaf that is copied copies its values; a value type keeps that cheap by
// holding anything large behind shared references.
template <class V>
struct RadixLeafEntry {
    static_assert(std::is_nothrow_move_constructible_v<V>, "radix values move without throwing");
    static_assert(std::is_nothrow_move_assignable_v<V>, "radix values move without throwing");
    static_assert(std::is_nothrow_destructible_v<V>);
    using StoredKey = typename RadixLeafKey<V>::type;

    // The key in the leaf's width; a key that does not fit is an internal error.
    static StoredKey narrow(base::u128 key) {
        if constexpr (!std::is_same_v<StoredKey, base::u128>) {
            if ((key >> (8 * sizeof(StoredKey))) != 0)
                radix_invariant_failure(RadixInvariant::KeyWidth);
        }
        return static_cast<StoredKey>(key);
    }

    StoredKey key;
    V stored;

    const V& value() const noexcept { return stored; }
};

// An entry of a leaf as it is read: the key, widened, and the value in the leaf.
template <class V>
struct RadixLeafEntryRef {
    base::u128 key;
    const V& stored;

    const V& value() const noexcept { return stored; }
};

// The keys of a leaf whose entries fill a rectangle of the key lattice (see
// RadixLeafKey::lattice_shift) are not stored: entry i has the key
// first + ((i / width) << shift) + i % width. `width` 0 means the keys are stored.
// The width of such a rectangle over n sorted keys, or 0 when they are not one.
template <class V, class KeyAt>
std::uint32_t radix_implied_width(const KeyAt& key_at, std::size_t n) {
    constexpr unsigned shift = RadixLeafKey<V>::lattice_shift;
    if constexpr (shift == 0) {
        return 0;
    } else {
        if (n == 0) return 0;
        const base::u128 first = key_at(0);
        std::size_t width = 1;
        while (width < n && key_at(width) == first + width) ++width;
        if (n % width != 0 || width > (std::size_t{1} << shift)) return 0;
        for (std::size_t i = width; i < n; ++i)
            if (key_at(i) != first + ((static_cast<base::u128>(i / width)) << shift) + i % width)
                return 0;
        return static_cast<std::uint32_t>(width);
    }
}

// A leaf's entries, read in place: its values side by side, its keys in an array of their
// own or implied by the rectangle the entries fill. Reads like a span of entries, an
// entry coming as a RadixLeafEntryRef.
template <class V>
class RadixLeafEntries {
public:
    using StoredKey = typename RadixLeafKey<V>::type;
    static constexpr unsigned shift = RadixLeafKey<V>::lattice_shift;

    RadixLeafEntries() noexcept = default;
    RadixLeafEntries(const V* values, const StoredKey* keys, std::size_t size, base::u128 first,
                     std::uint32_t width) noexcept
        : values_(values), keys_(keys), size_(size), first_(first), width_(width) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool keys_implied() const noexcept { return width_ != 0; }

    base::u128 key(std::size_t i) const noexcept {
        if constexpr (shift != 0) {
            if (width_ != 0)
                return first_ + (static_cast<base::u128>(i / width_) << shift) + i % width_;
        }
        return keys_[i];
    }
    const V& value(std::size_t i) const noexcept { return values_[i]; }
    RadixLeafEntryRef<V> operator[](std::size_t i) const noexcept { return {key(i), values_[i]}; }
    RadixLeafEntryRef<V> front() const noexcept { return (*this)[0]; }
    RadixLeafEntryRef<V> back() const noexcept { return (*this)[size_ - 1]; }

    // The position of the first entry at or after `from` whose key is not below `wanted`.
    std::size_t lower_bound(base::u128 wanted, std::size_t from = 0) const noexcept {
        std::size_t low = from;
        std::size_t high = size_;
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (key(middle) < wanted)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    // The position of the entry with `wanted`, or size() when there is none.
    std::size_t find(base::u128 wanted) const noexcept {
        if (size_ == 0) return size_;
        if constexpr (shift != 0) {
            if (width_ != 0) {
                if (wanted < first_) return size_;
                const base::u128 offset = wanted - first_;
                const base::u128 row = offset >> shift;
                const auto column =
                    static_cast<std::size_t>(offset & ((base::u128{1} << shift) - 1));
                if (column >= width_ || row >= size_ / width_) return size_;
                return static_cast<std::size_t>(row) * width_ + column;
            }
        }
        // Branch-free binary search for the last entry not above the key.
        const StoredKey* base = keys_;
        for (std::size_t n = size_; n > 1;) {
            const std::size_t half = n / 2;
            base = base[half] <= wanted ? base + half : base;
            n -= half;
        }
        return *base == wanted ? static_cast<std::size_t>(base - keys_) : size_;
    }

    class iterator {
    public:
        using value_type = RadixLeafEntryRef<V>;
        using difference_type = std::ptrdiff_t;

        iterator() noexcept = default;
        RadixLeafEntryRef<V> operator*() const noexcept { return (*entries_)[position_]; }
        iterator& operator++() noexcept {
            ++position_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++position_;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.position_ == b.position_;
        }

    private:
        friend class RadixLeafEntries;
        iterator(const RadixLeafEntries* entries, std::size_t position) noexcept
            : entries_(entries), position_(position) {}
        const RadixLeafEntries* entries_ = nullptr;
        std::size_t position_ = 0;
    };
    iterator begin() const noexcept { return {this, 0}; }
    iterator end() const noexcept { return {this, size_}; }

private:
    const V* values_ = nullptr;
    const StoredKey* keys_ = nullptr;
    std::size_t size_ = 0;
    base::u128 first_ = 0;
    std::uint32_t width_ = 0;
};

// ---- Nodes ------------------------------------------------------------------------

template <class V>
class RadixNode;

template <class V>
using RadixNodeRef = IntrusiveRef<const RadixNode<V>>;

// A (digit, child) pair of a branch, as handed to RadixNode::branch.
template <class V>
struct RadixChild {
    std::uint8_t digit;
    RadixNodeRef<V> node;
};

template <class V>
class RadixNode {
public:
    RadixNode(const RadixNode&) = delete;
    RadixNode& operator=(const RadixNode&) = delete;

    bool is_leaf() const noexcept { return leaf_; }
    bool is_branch() const noexcept { return !leaf_; }
    // A branch's digit position (0 to 15) at which it tells its children apart; 0 for
    // a leaf.
    std::uint8_t depth() const noexcept { return depth_; }
    base::u128 min_key() const noexcept { return min_key_; }
    std::uint64_t count() const noexcept { return count_; }
    const RadixDigestSlot& digest() const noexcept { return digest_; }

    // A leaf's entries in strictly ascending key order (empty for a branch).
    RadixLeafEntries<V> entries() const noexcept {
        if (!leaf_) return {};
        return {value_array(), width_ != 0 ? nullptr : key_array(), size_, min_key_, width_};
    }

    // A branch's children in strictly ascending digit order (none for a leaf).
    std::size_t child_count() const noexcept { return leaf_ ? 0 : size_; }
    std::span<const std::uint8_t> child_digits() const noexcept {
        if (leaf_) return {};
        return {digit_array(), size_};
    }
    std::span<const RadixNodeRef<V>> children() const noexcept {
        if (leaf_) return {};
        return {child_array(), size_};
    }
    const RadixNode& child(std::size_t i) const noexcept { return *child_array()[i]; }
    std::uint8_t child_digit(std::size_t i) const noexcept { return digit_array()[i]; }

    // The position of the child with `digit`, or the position where it would go (the
    // number of children with a smaller digit).
    std::size_t child_position(std::uint8_t digit) const noexcept { return rank_table()[digit]; }

    // The child with `digit`, or nullptr.
    const RadixNode* find_child(std::uint8_t digit) const noexcept {
        if (((bitmap()[digit >> 6] >> (digit & 63)) & 1) == 0) return nullptr;
        return child_array()[child_position(digit)].get();
    }

    // ---- Making nodes ----

    // Appends entries to a leaf under construction. An entry counts once its value is
    // made, so a copy that throws leaves a leaf of the entries before it.
    class LeafWriter {
    public:
        void copy(base::u128 key, const V& value) { emplace(key, value); }
        void move(base::u128 key, V&& value) { emplace(key, std::move(value)); }
        // The entries of a whole subtree, in key order, values copied.
        void copy_subtree(const RadixNode& node) {
            if (node.is_leaf()) {
                for (const RadixLeafEntryRef<V> entry : node.entries())
                    copy(entry.key, entry.stored);
                return;
            }
            for (const RadixNodeRef<V>& child : node.children()) copy_subtree(*child);
        }

    private:
        friend class RadixNode;
        explicit LeafWriter(RadixNode* node) noexcept : node_(node) {}
        template <class Value>
        void emplace(base::u128 key, Value&& value) {
            if (node_->size_ == node_->slots_)
                radix_invariant_failure(RadixInvariant::NodeArrayBounds);
            const auto stored = RadixLeafEntry<V>::narrow(key);
            if (node_->width_ == 0) {
                node_->key_array()[node_->size_] = stored;
            } else if (node_->size_ == 0) {
                node_->min_key_ = stored;
            } else if (node_->entries().key(node_->size_) != stored) {
                // A leaf made without keys is given exactly the keys its width implies.
                radix_invariant_failure(RadixInvariant::NodeArrayBounds);
            }
            ::new (static_cast<void*>(node_->value_array() + node_->size_))
                V(std::forward<Value>(value));
            ++node_->size_;
        }
        RadixNode* node_;
    };

    // Appends children to a branch under construction, in ascending digit order.
    class BranchWriter {
    public:
        void push(std::uint8_t digit, RadixNodeRef<V> child) {
            if (node_->size_ == node_->slots_)
                radix_invariant_failure(RadixInvariant::NodeArrayBounds);
            assert(child && (node_->size_ == 0 || node_->digit_array()[node_->size_ - 1] < digit));
            ::new (static_cast<void*>(node_->child_array() + node_->size_))
                RadixNodeRef<V>(std::move(child));
            node_->digit_array()[node_->size_] = digit;
            node_->bitmap()[digit >> 6] |= std::uint64_t{1} << (digit & 63);
            ++node_->size_;
        }

    private:
        friend class RadixNode;
        explicit BranchWriter(RadixNode* node) noexcept : node_(node) {}
        RadixNode* node_;
    };

    // A leaf of at most `capacity` entries, written by fill(LeafWriter&) in strictly
    // ascending key order. min_key and count follow from the entries written. A leaf
    // given an implied width (radix_implied_width of the keys to come) stores no keys; it
    // must be written exactly `capacity` entries with the keys that width implies.
    template <class Fill>
    static RadixNodeRef<V> make_leaf(std::size_t capacity, Fill&& fill,
                                     std::uint32_t implied_width = 0) {
        RadixNode* node = allocate(true, 0, capacity, implied_width);
        auto ref = RadixNodeRef<V>::adopt(node);  // releases what was written if fill throws
        LeafWriter writer(node);
        fill(writer);
        if (implied_width != 0 && node->size_ != capacity)
            radix_invariant_failure(RadixInvariant::NodeArrayBounds);
        node->count_ = node->size_;
        node->min_key_ = node->size_ == 0 ? base::u128{0} : node->entries().key(0);
        return ref;
    }

    // A branch of depth `depth` and `count` entries whose at most `slots` children are
    // written by fill(BranchWriter&) in ascending digit order.
    template <class Fill>
    static RadixNodeRef<V> make_branch(std::uint8_t depth, std::size_t slots, std::uint64_t count,
                                       Fill&& fill) {
        RadixNode* node = allocate(false, depth, slots);
        std::fill_n(node->bitmap(), 4, std::uint64_t{0});
        auto ref = RadixNodeRef<V>::adopt(node);
        BranchWriter writer(node);
        fill(writer);
        if (node->size_ == 0) radix_invariant_failure(RadixInvariant::BranchNonEmpty);
        node->fill_rank_table();
        node->count_ = count;
        node->min_key_ = node->child_array()[0]->min_key();
        return ref;
    }

    // A branch of the given depth, children and count; min_key is the first child's.
    static RadixNodeRef<V> branch(std::uint8_t depth, std::span<const RadixChild<V>> children,
                                  std::uint64_t count) {
        if (children.empty()) radix_invariant_failure(RadixInvariant::BranchNonEmpty);
        return make_branch(depth, children.size(), count, [&](BranchWriter& out) {
            for (const RadixChild<V>& child : children) out.push(child.digit, child.node);
        });
    }

    // The same, moving the child references in.
    static RadixNodeRef<V> branch(std::uint8_t depth, std::vector<RadixChild<V>>&& children,
                                  std::uint64_t count) {
        if (children.empty()) radix_invariant_failure(RadixInvariant::BranchNonEmpty);
        return make_branch(depth, children.size(), count, [&](BranchWriter& out) {
            for (RadixChild<V>& child : children) out.push(child.digit, std::move(child.node));
        });
    }

    // A leaf holding copies of `entries`.
    static RadixNodeRef<V> leaf(std::span<const RadixLeafEntry<V>> entries) {
        const std::uint32_t width = radix_implied_width<V>(
            [&](std::size_t i) { return base::u128{entries[i].key}; }, entries.size());
        return make_leaf(
            entries.size(),
            [&](LeafWriter& out) {
                for (const RadixLeafEntry<V>& entry : entries) out.copy(entry.key, entry.stored);
            },
            width);
    }

    // The empty leaf, shared by every empty store of this value type.
    static RadixNodeRef<V> empty_leaf() {
        static const RadixNodeRef<V> empty = make_leaf(0, [](LeafWriter&) {});
        return empty;
    }

    void retain() const noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }

    // ---- Changing a node in place ----
    //
    // A node whose only reference is held by a store's owner, on a path of such nodes from
    // the store's root, is seen by nobody else: the store changes it in place instead of
    // copying it. Every node an edit goes through is first made such a node (`editable`),
    // by copying it when it is shared or has no room; a copy of a branch shares the node's
    // children, so the nodes below it become shared and are copied in turn when the edit
    // descends into them, and a copy of a leaf copies its values. The digest of a node
    // changed in place is forgotten.

    // Whether the caller's reference is the node's only one.
    bool held_alone() const noexcept { return references_.load(std::memory_order_acquire) == 1; }
    // How many entries or children the node's array has room for.
    std::size_t slot_count() const noexcept { return slots_; }

    // Makes `node` a node held alone with room for `needed` entries or children: itself when
    // it already is one, else a copy with room for `room` (at least `needed`). A copy of a
    // node held alone moves its array over instead of copying or sharing it. An edit that
    // changes a leaf's keys (an insert, an erase) says so: a leaf whose keys are implied
    // is then copied into one that stores them.
    static RadixNode& editable(RadixNodeRef<V>& node, std::size_t needed, std::size_t room,
                               bool keys_change = false) {
        const RadixNode& old = *node;
        const bool keep_width = !(keys_change && old.width_ != 0);
        if (old.held_alone() && old.slots_ >= needed && keep_width) {
            auto& self = const_cast<RadixNode&>(old);
            self.digest_.reset();
            return self;
        }
        room = std::max(room, needed);
        const std::uint32_t width = keep_width ? old.width_ : 0;
        RadixNode* copy = allocate(old.leaf_, old.depth_, width != 0 ? old.size_ : room, width);
        auto copy_ref = RadixNodeRef<V>::adopt(copy);
        const bool move = old.held_alone();
        if (old.leaf_) {
            // Written through the copy's own size, so a value copy that throws leaves the
            // copy holding (and releasing) only what it made.
            LeafWriter out(copy);
            const RadixLeafEntries<V> entries = old.entries();
            V* values = old.value_array();
            for (std::uint32_t i = 0; i < old.size_; ++i) {
                if (move)
                    out.move(entries.key(i), std::move(values[i]));
                else
                    out.copy(entries.key(i), values[i]);
            }
        } else {
            std::fill_n(copy->bitmap(), 4, std::uint64_t{0});
            for (std::uint32_t i = 0; i < old.size_; ++i) {
                RadixNodeRef<V>& child = old.child_array()[i];
                ::new (static_cast<void*>(copy->child_array() + i))
                    RadixNodeRef<V>(move ? std::move(child) : child);
                copy->digit_array()[i] = old.digit_array()[i];
                copy->bitmap()[old.digit_array()[i] >> 6] |= std::uint64_t{1}
                                                             << (old.digit_array()[i] & 63);
            }
            std::copy_n(old.rank_table(), 256, copy->rank_table());
        }
        copy->size_ = old.size_;
        copy->count_ = old.count_;
        copy->min_key_ = old.min_key_;
        if (move && old.leaf_) {
            // The values went over to the copy; what is left behind are moved-from shells.
            // (The children a branch leaves behind are empty references.)
            auto& self = const_cast<RadixNode&>(old);
            std::destroy_n(self.value_array(), self.size_);
            self.size_ = 0;
        }
        node = std::move(copy_ref);
        return *copy;
    }

    // Leaf edits on a node made editable. Inserting needs a free slot; inserting and
    // erasing need a leaf that stores its keys (made editable for a change of keys).
    void insert_entry(std::size_t position, base::u128 wide_key, V&& value) {
        assert(leaf_ && width_ == 0 && size_ < slots_ && position <= size_);
        const auto key = RadixLeafEntry<V>::narrow(wide_key);
        V* values = value_array();
        auto* keys = key_array();
        if (position == size_) {
            ::new (static_cast<void*>(values + size_)) V(std::move(value));
        } else {
            ::new (static_cast<void*>(values + size_)) V(std::move(values[size_ - 1]));
            std::move_backward(values + position, values + size_ - 1, values + size_);
            values[position] = std::move(value);
        }
        std::copy_backward(keys + position, keys + size_, keys + size_ + 1);
        keys[position] = key;
        ++size_;
        count_ = size_;
        min_key_ = keys[0];
    }
    // The value of an entry, for changing in place.
    V& value_for_change(std::size_t position) noexcept {
        assert(leaf_ && position < size_);
        return value_array()[position];
    }
    // Replaces the entry's value and hands the old one to the caller.
    V replace_entry(std::size_t position, V&& value) noexcept {
        V& slot = value_for_change(position);
        V old = std::move(slot);
        slot = std::move(value);
        return old;
    }
    // Removes the entry and hands its value to the caller. The leaf must keep at least
    // one entry.
    V erase_entry(std::size_t position) noexcept {
        assert(leaf_ && width_ == 0 && position < size_ && size_ > 1);
        V* values = value_array();
        auto* keys = key_array();
        V removed = std::move(values[position]);
        std::move(values + position + 1, values + size_, values + position);
        std::copy(keys + position + 1, keys + size_, keys + position);
        --size_;
        std::destroy_at(values + size_);
        count_ = size_;
        min_key_ = keys[0];
        return removed;
    }

    // Branch edits on a node made editable; the caller sets count and min_key afterwards
    // (set_count, refresh_min_key).
    RadixNodeRef<V>& child_for_change(std::size_t position) noexcept {
        assert(!leaf_ && position < size_);
        return child_array()[position];
    }
    void insert_child(std::size_t position, std::uint8_t digit, RadixNodeRef<V> child) {
        assert(!leaf_ && size_ < slots_ && position <= size_);
        RadixNodeRef<V>* children = child_array();
        std::uint8_t* digits = digit_array();
        ::new (static_cast<void*>(children + size_)) RadixNodeRef<V>();
        std::move_backward(children + position, children + size_, children + size_ + 1);
        std::move_backward(digits + position, digits + size_, digits + size_ + 1);
        children[position] = std::move(child);
        digits[position] = digit;
        bitmap()[digit >> 6] |= std::uint64_t{1} << (digit & 63);
        ++size_;
        fill_rank_table();
    }
    void erase_child(std::size_t position) {
        assert(!leaf_ && position < size_ && size_ > 1);
        RadixNodeRef<V>* children = child_array();
        std::uint8_t* digits = digit_array();
        const std::uint8_t digit = digits[position];
        std::move(children + position + 1, children + size_, children + position);
        std::move(digits + position + 1, digits + size_, digits + position);
        --size_;
        std::destroy_at(children + size_);
        bitmap()[digit >> 6] &= ~(std::uint64_t{1} << (digit & 63));
        fill_rank_table();
    }
    void set_count(std::uint64_t count) noexcept { count_ = count; }
    void refresh_min_key() noexcept { min_key_ = child_array()[0]->min_key(); }

private:
    RadixNode(bool leaf, std::uint8_t depth, std::uint32_t slots, std::uint32_t width) noexcept
        : leaf_(leaf), depth_(depth), slots_(slots), width_(width) {}
    ~RadixNode() = default;

    using StoredKey = typename RadixLeafEntry<V>::StoredKey;

    static constexpr std::size_t array_offset() noexcept {
        return (sizeof(RadixNode) + alignment() - 1) / alignment() * alignment();
    }
    static constexpr std::size_t alignment() noexcept {
        return std::max({alignof(RadixNode), alignof(V), alignof(StoredKey)});
    }
    // A leaf's array: its values, then (unless they are implied) its keys.
    static constexpr std::size_t keys_offset(std::size_t slots) noexcept {
        const std::size_t end = array_offset() + slots * sizeof(V);
        return (end + alignof(StoredKey) - 1) / alignof(StoredKey) * alignof(StoredKey);
    }
    static std::size_t bytes(bool leaf, std::size_t slots, std::uint32_t width) noexcept {
        if (leaf)
            return width != 0 ? array_offset() + slots * sizeof(V)
                              : keys_offset(slots) + slots * sizeof(StoredKey);
        return array_offset() + branch_tables_bytes + slots * (sizeof(RadixNodeRef<V>) + 1);
    }

    static RadixNode* allocate(bool leaf, std::uint8_t depth, std::size_t slots,
                               std::uint32_t width = 0) {
        void* raw = ::operator new (bytes(leaf, slots, width), std::align_val_t{alignment()});
        return ::new (raw) RadixNode(leaf, depth, static_cast<std::uint32_t>(slots), width);
    }

    std::byte* array_base() const noexcept {
        return reinterpret_cast<std::byte*>(const_cast<RadixNode*>(this)) + array_offset();
    }
    V* value_array() const noexcept { return std::launder(reinterpret_cast<V*>(array_base())); }
    StoredKey* key_array() const noexcept {
        return reinterpret_cast<StoredKey*>(
            reinterpret_cast<std::byte*>(const_cast<RadixNode*>(this)) + keys_offset(slots_));
    }
    // A branch's array: a 256-bit bitmap of its digits, a table giving for every digit the
    // number of children with a smaller digit, the child references, then the digits.
    // The two tables cost 288 bytes per branch; a branch holds more than C entries, so
    // that is at most about 2 bytes per entry, and it makes finding a child two loads.
    static constexpr std::size_t branch_tables_bytes = 4 * sizeof(std::uint64_t) + 256;
    std::uint64_t* bitmap() const noexcept {
        return reinterpret_cast<std::uint64_t*>(array_base());
    }
    std::uint8_t* rank_table() const noexcept {
        return reinterpret_cast<std::uint8_t*>(array_base() + 4 * sizeof(std::uint64_t));
    }
    void fill_rank_table() noexcept {
        std::uint8_t* rank = rank_table();
        const std::uint8_t* digits = digit_array();
        unsigned digit = 0;
        for (std::uint32_t below = 0; below < size_; ++below)
            for (; digit <= digits[below]; ++digit) rank[digit] = static_cast<std::uint8_t>(below);
        for (; digit < 256; ++digit) rank[digit] = static_cast<std::uint8_t>(size_);
    }
    RadixNodeRef<V>* child_array() const noexcept {
        return std::launder(reinterpret_cast<RadixNodeRef<V>*>(array_base() + branch_tables_bytes));
    }
    std::uint8_t* digit_array() const noexcept {
        return reinterpret_cast<std::uint8_t*>(array_base() + branch_tables_bytes +
                                               slots_ * sizeof(RadixNodeRef<V>));
    }

    void destroy() const noexcept {
        auto* self = const_cast<RadixNode*>(this);
        if (leaf_) {
            std::destroy_n(value_array(), size_);
        } else {
            std::destroy_n(child_array(), size_);
        }
        self->~RadixNode();
        ::operator delete (static_cast<void*>(self), std::align_val_t{alignment()});
    }

    mutable std::atomic<std::size_t> references_{1};
    std::uint64_t count_ = 0;
    base::u128 min_key_ = 0;
    RadixDigestSlot digest_;
    bool leaf_;
    std::uint8_t depth_;
    std::uint32_t slots_;     // allocated array length
    std::uint32_t size_ = 0;  // entries or children written
    std::uint32_t
        width_;  // a leaf's implied width (see RadixLeafEntries), 0 when it stores its keys
};

}  // namespace gridmint::calculation::persistent_store
