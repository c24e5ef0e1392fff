#pragma once

// Packed storage for the small immutable objects of formula cells. A workbook holds one
// such object per formula cell, most of them a few dozen bytes; from the general-purpose
// heap each would pay a chunk header and a rounding to 16 bytes (about a third of a
// typical formula's object). Here blocks are rounded to 8 bytes only and carry no header:
// the caller gives the block's size back when it releases it, since the object records
// its own length.
//
// Blocks are cut from 64 KiB slabs aligned to their size, so a block finds its slab by
// masking its address. A released block goes on its slab's free list for its size and is
// handed out again before fresh slab space is; a slab whose blocks are all released goes
// back to the system. One lock guards the arena: formula objects are shared by snapshots
// that other threads may release.

#include <cstddef>

namespace gridmint::workbook::formula_arena {

// The largest block the arena hands out; larger objects belong to the general heap.
inline constexpr std::size_t max_block = 256;

// Room for `size` bytes (1 to max_block), aligned to 8. Throws std::bad_alloc when the
// system has no memory for a new slab.
void* allocate(std::size_t size);

// Gives back a block from allocate, with the size it was allocated with.
void release(void* block, std::size_t size) noexcept;

// What the arena holds now, for tests and measurements.
struct Usage {
    std::size_t slabs = 0;        // slabs taken from the system
    std::size_t live_blocks = 0;  // blocks handed out and not released
    std::size_t live_bytes = 0;   // their sizes, rounded to 8
};
Usage usage();

}  // namespace gridmint::workbook::formula_arena
