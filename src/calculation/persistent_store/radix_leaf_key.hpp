#pragma once

// The width a radix leaf stores its keys in. Keys are 128 bits wide; a value type whose
// keys never use the upper 64 bits (a sheet's cells) specializes this to std::uint64_t
// next to its own definition, which makes each of its leaf entries 8 bytes smaller (16
// with an 8-byte-aligned value). A stored key is widened back to 128 bits wherever it is
// read.
//
// lattice_shift, when not 0, says that keys read as (row << lattice_shift) + column: a leaf
// whose entries fill whole rows of consecutive columns, the same columns in consecutive
// rows, then stores no keys at all (they follow from its first key and its width).

#include "base/int128.hpp"

namespace gridmint::calculation::persistent_store {

template <class V>
struct RadixLeafKey {
    using type = base::u128;
    static constexpr unsigned lattice_shift = 0;
};

}  // namespace gridmint::calculation::persistent_store
