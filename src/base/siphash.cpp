/*
 * Computes SipHash by folding the message into four 64-bit words, one 8-byte block at a time, then
 * mixing in a closing block and xoring the four words into one.
 */
#include "base/siphash.hpp"

#include <bit>
#include <cstddef>

namespace gridmint::base {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

// Message words are read little-endian whatever the host order.
std::uint64_t load_le(const std::uint8_t* bytes, std::size_t count) noexcept {
    std::uint64_t word = 0;
    // The cast must precede the shift: a byte promotes to int, where shifting by 32 or more is
    // undefined. A count of 0 gives 0.
    for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return word;
}

}  // namespace

template <int Compression, int Finalization>
std::uint64_t siphash(SipHashKey key, std::span<const std::uint8_t> message) noexcept {
    SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
               key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    auto absorb = [](SipState& state, std::uint64_t word) {
        state.v3 ^= word;
        for (int i = 0; i < Compression; ++i) state.round();
        state.v0 ^= word;
    };

    const std::size_t length = message.size();
    // At most 7 bytes remain past `whole`, which keeps the last block's top byte free: 13 bytes
    // make one full block, then 5 bytes with 13 on top.
    const std::size_t whole = length - length % 8;
    for (std::size_t at = 0; at < whole; at += 8) absorb(s, load_le(message.data() + at, 8));
    // The last block holds the remaining bytes and the length's low byte at the top.
    absorb(s, load_le(message.data() + whole, length - whole) |
                  (static_cast<std::uint64_t>(length) << 56));

    s.v2 ^= 0xff;
    for (int i = 0; i < Finalization; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template's body is visible only in this file, so other files can link just the round counts
// instantiated here.
template std::uint64_t siphash<1, 3>(SipHashKey, std::span<const std::uint8_t>) noexcept;
template std::uint64_t siphash<2, 4>(SipHashKey, std::span<const std::uint8_t>) noexcept;

}  // namespace gridmint::base
