#pragma once

// Bit counting without a library call. The x86-64 baseline this library is built for has
// no population-count instruction, so std::popcount compiles to a call into the compiler's
// runtime library; the tile lookups of a calculation count the bits below a cell's bit on
// every read and write, and the call was a measurable part of them.

#include <cstdint>

namespace gridmint::base {

// The number of set bits of `bits` (std::popcount's answer), by adding neighbouring
// fields in parallel: pairs, nibbles, then the bytes through one multiplication.
constexpr unsigned count_ones(std::uint64_t bits) noexcept {
    bits = bits - ((bits >> 1) & 0x5555555555555555ULL);
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<unsigned>((bits * 0x0101010101010101ULL) >> 56);
}

}  // namespace gridmint::base
