#pragma once

// Memory for the nodes of the big ordered maps of one calculation (the parsed formulas and
// the precedent lists, a million entries each), which are filled once in key order and
// then only read. The nodes come from large blocks one after another, so a walk in key
// order reads memory in sequence instead of jumping between nodes scattered among the
// formulas' own allocations; and nothing is freed node by node. Memory of erased nodes
// stays with the arena until its last allocator is gone.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace gridmint::calculation::eval {

class NodeArena {
public:
    void* allocate(std::size_t bytes, std::size_t alignment) {
        std::size_t start = (used_ + alignment - 1) & ~(alignment - 1);
        if (blocks_.empty() || start + bytes > block_size_) {
            block_size_ = bytes > kBlockBytes ? bytes : kBlockBytes;
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_size_));
            start = 0;
        }
        used_ = start + bytes;
        return blocks_.back().get() + start;
    }

private:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;  // new[] of std::byte is max-aligned
    std::size_t block_size_ = 0;
    std::size_t used_ = 0;
};

// Allocates from a shared arena, or from the heap when it has none (a default-constructed
// allocator, as maps filled out of key order use). A map copied from an arena map gets
// the heap: the arena is written by the one map that was built with it.
template <class T>
class ArenaAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    ArenaAllocator() = default;
    explicit ArenaAllocator(std::shared_ptr<NodeArena> arena) : arena_(std::move(arena)) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}

    T* allocate(std::size_t count) {
        if (!arena_) return std::allocator<T>{}.allocate(count);
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* pointer, std::size_t count) {
        if (!arena_) std::allocator<T>{}.deallocate(pointer, count);
    }

    ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator{}; }
    const std::shared_ptr<NodeArena>& arena() const { return arena_; }

    template <class U>
    friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) {
        return a.arena_ == b.arena();
    }

private:
    std::shared_ptr<NodeArena> arena_;
};

}  // namespace gridmint::calculation::eval
