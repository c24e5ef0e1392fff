#pragma once

// The internal invariant failures of the radix store. None is reachable from outside
// input: each means a caller broke a precondition (unsorted input, a hand-made node that
// breaks the shape rules). They end the operation with std::logic_error and fixed texts.

#include <cstdint>
#include <string_view>

namespace gridmint::calculation::persistent_store {

#define GRIDMINT_RADIX_INVARIANTS(X)                                                \
    X(BranchNonEmpty, "radix branch is non-empty")                                  \
    X(DuplicateKeysExceededCapacity, "duplicate radix keys exceeded leaf capacity") \
    X(BulkInputSorted, "radix bulk input must be strictly key-sorted")              \
    X(OneValuePerSortedKey, "one radix value per sorted key")                       \
    X(OneMergedEntryPerKey, "one merged radix entry per key")                       \
    X(PatchInputSorted, "radix patch input must be strictly key-sorted")            \
    X(PathLength, "radix path is at most 17 nodes")                                 \
    X(NodeArrayBounds, "radix node array is written within its size")               \
    X(KeyWidth, "radix key fits the width its values' leaves store")

#define GRIDMINT_RADIX_INVARIANT_ENUMERATOR(name, text) name,
enum class RadixInvariant : std::uint8_t {
    GRIDMINT_RADIX_INVARIANTS(GRIDMINT_RADIX_INVARIANT_ENUMERATOR)
};
#undef GRIDMINT_RADIX_INVARIANT_ENUMERATOR

#define GRIDMINT_RADIX_INVARIANT_TEXT(name, text) text,
inline constexpr std::string_view radix_invariant_texts[] = {
    GRIDMINT_RADIX_INVARIANTS(GRIDMINT_RADIX_INVARIANT_TEXT)};
#undef GRIDMINT_RADIX_INVARIANT_TEXT

constexpr std::string_view radix_invariant_text(RadixInvariant invariant) {
    return radix_invariant_texts[static_cast<std::size_t>(invariant)];
}

// Throws std::logic_error with the invariant's text.
[[noreturn]] void radix_invariant_failure(RadixInvariant invariant);

}  // namespace gridmint::calculation::persistent_store
