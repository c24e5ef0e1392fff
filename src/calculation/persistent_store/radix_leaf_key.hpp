#pragma once

// The width a radix leaf stores its keys in. Keys are 128 bits wide; a value type whose
// keys never use the upper 64 bits (a sheet's cells) specializes this to std::uint64_t
// next to its own definition, which makes each of its leaf entries 8 bytes smaller (16
// with an 8-byte-aligned value, as the 16-byte key no longer pads the entry). A stored key
// is widened back to 128 bits wherever it is read.

#include "base/int128.hpp"

namespace gridmint::calculation::persistent_store {

template <class V>
struct RadixLeafKey {
    using type = base::u128;
};

}  // namespace gridmint::calculation::persistent_store
