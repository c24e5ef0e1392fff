#include "workbook/formula_arena.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define GRIDMINT_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRIDMINT_ARENA_ASAN 1
#endif
#endif
#ifdef GRIDMINT_ARENA_ASAN
#include <sanitizer/asan_interface.h>

#include <cstdlib>
#endif

namespace gridmint::workbook::formula_arena {

namespace {

constexpr std::size_t slab_size = 64 * 1024;
constexpr std::size_t granule = 8;
// Size class c holds blocks of (c + 1) * granule bytes.
constexpr std::size_t classes = max_block / granule;

constexpr std::size_t class_of(std::size_t size) noexcept {
    return (size + granule - 1) / granule - 1;
}
constexpr std::size_t class_bytes(std::size_t size_class) noexcept {
    return (size_class + 1) * granule;
}

struct Slab;

struct SlabLinks {
    Slab* previous = nullptr;
    Slab* next = nullptr;
};

// The head of a slab; its blocks follow.
struct Slab {
    std::uint32_t live = 0;  // blocks handed out and not released
    std::uint32_t used = 0;  // bytes from the slab's start cut so far, this head included
    // Per size class, the released blocks, each holding the address of the next in its
    // first word, and the links of the arena's list of slabs that have one.
    std::array<void*, classes> free{};
    std::array<SlabLinks, classes> links{};
};

constexpr std::size_t first_block = (sizeof(Slab) + granule - 1) / granule * granule;
static_assert(first_block < slab_size / 16, "a slab's head is a small part of it");
static_assert(max_block % granule == 0);

Slab* slab_of(void* block) noexcept {
    return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) &
                                   ~std::uintptr_t{slab_size - 1});
}

// Under AddressSanitizer, memory of the arena that no live block holds is poisoned, so a
// read of a released formula object or past an object's end is caught as on the heap.
void poison(void* memory, std::size_t size) noexcept {
#ifdef GRIDMINT_ARENA_ASAN
    ASAN_POISON_MEMORY_REGION(memory, size);
#else
    (void)memory;
    (void)size;
#endif
}
void unpoison(void* memory, std::size_t size) noexcept {
#ifdef GRIDMINT_ARENA_ASAN
    ASAN_UNPOISON_MEMORY_REGION(memory, size);
#else
    (void)memory;
    (void)size;
#endif
}

// A fresh slab, aligned to its size. Under AddressSanitizer slabs come from the heap, so
// that the leak checker scans the objects in them for the references they hold.
void* map_slab() {
#ifdef GRIDMINT_ARENA_ASAN
    void* memory = std::aligned_alloc(slab_size, slab_size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
#else
    // Twice the size, then the unaligned ends handed back.
    void* mapped =
        ::mmap(nullptr, 2 * slab_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + slab_size - 1) & ~std::uintptr_t{slab_size - 1};
    if (aligned != start) ::munmap(mapped, aligned - start);
    if (const std::uintptr_t tail = start + 2 * slab_size - (aligned + slab_size); tail != 0)
        ::munmap(reinterpret_cast<void*>(aligned + slab_size), tail);
    return reinterpret_cast<void*>(aligned);
#endif
}

void unmap_slab(void* memory) noexcept {
    unpoison(memory, slab_size);
#ifdef GRIDMINT_ARENA_ASAN
    std::free(memory);
#else
    ::munmap(memory, slab_size);
#endif
}

class Arena {
public:
    void* allocate(std::size_t size) {
        const std::size_t size_class = class_of(size);
        const std::size_t bytes = class_bytes(size_class);
        std::lock_guard guard(lock_);
        void* block;
        if (Slab* slab = partial_[size_class]) {
            block = slab->free[size_class];
            unpoison(block, sizeof(void*));
            void* next;
            std::memcpy(&next, block, sizeof next);
            slab->free[size_class] = next;
            if (next == nullptr) unlink(slab, size_class);
            ++slab->live;
        } else {
            if (current_ == nullptr || current_->used + bytes > slab_size) {
                Slab* fresh = new (map_slab()) Slab;
                fresh->used = first_block;
                poison(reinterpret_cast<char*>(fresh) + first_block, slab_size - first_block);
                ++usage_.slabs;
                Slab* previous = std::exchange(current_, fresh);
                if (previous != nullptr && previous->live == 0) drop(previous);
            }
            block = reinterpret_cast<char*>(current_) + current_->used;
            current_->used += static_cast<std::uint32_t>(bytes);
            ++current_->live;
        }
        poison(block, bytes);
        unpoison(block, size);
        ++usage_.live_blocks;
        usage_.live_bytes += bytes;
        return block;
    }

    void release(void* block, std::size_t size) noexcept {
        const std::size_t size_class = class_of(size);
        const std::size_t bytes = class_bytes(size_class);
        Slab* slab = slab_of(block);
        std::lock_guard guard(lock_);
        void* head = slab->free[size_class];
        unpoison(block, bytes);
        std::memcpy(block, &head, sizeof head);
        poison(block, bytes);
        slab->free[size_class] = block;
        if (head == nullptr) link(slab, size_class);
        --slab->live;
        --usage_.live_blocks;
        usage_.live_bytes -= bytes;
        if (slab->live == 0 && slab != current_) drop(slab);
    }

    Usage usage() {
        std::lock_guard guard(lock_);
        return usage_;
    }

private:
    void link(Slab* slab, std::size_t size_class) noexcept {
        Slab*& head = partial_[size_class];
        slab->links[size_class] = {nullptr, head};
        if (head != nullptr) head->links[size_class].previous = slab;
        head = slab;
    }
    void unlink(Slab* slab, std::size_t size_class) noexcept {
        const SlabLinks links = slab->links[size_class];
        if (links.previous != nullptr)
            links.previous->links[size_class].next = links.next;
        else
            partial_[size_class] = links.next;
        if (links.next != nullptr) links.next->links[size_class].previous = links.previous;
        slab->links[size_class] = {};
    }
    // A slab none of whose blocks is live: out of the lists, back to the system.
    void drop(Slab* slab) noexcept {
        for (std::size_t size_class = 0; size_class < classes; ++size_class)
            if (slab->free[size_class] != nullptr) unlink(slab, size_class);
        slab->~Slab();
        unmap_slab(slab);
        --usage_.slabs;
    }

    std::mutex lock_;
    Slab* current_ = nullptr;  // the slab fresh blocks are cut from
    std::array<Slab*, classes> partial_{};
    Usage usage_;
};

// Never destroyed: formula objects held by other static objects may be released after
// the arena's own turn in static destruction would have come.
Arena& arena() {
    alignas(Arena) static unsigned char storage[sizeof(Arena)];
    static Arena* const instance = new (storage) Arena();
    return *instance;
}

}  // namespace

void* allocate(std::size_t size) {
    return arena().allocate(size);
}

void release(void* block, std::size_t size) noexcept {
    arena().release(block, size);
}

Usage usage() {
    return arena().usage();
}

}  // namespace gridmint::workbook::formula_arena
