#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using gridmint::base::SipHashKey;

// The key 00 01 .. 0f of the published vectors, read as two little-endian words.
constexpr SipHashKey reference_key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::vector<std::uint8_t> counting_message(std::size_t length) {
    std::vector<std::uint8_t> message(length);
    for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i);
    return message;
}

struct Vector {
    std::size_t length;  // message 00 01 .. (length - 1)
    std::uint64_t expected;
};

TEST(SipHash, TwoFourMatchesThePublishedVectors) {
    // The reference vectors of SipHash-2-4 (the first lengths, and the 15-byte example),
    // which check the rounds, the padding and the length byte shared with 1-3.
    const Vector vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},
        {2, 0x0d6c8009d9a94f5aULL},  {3, 0x85676696d7fb7e2dULL},
        {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ((gridmint::base::siphash<2, 4>(reference_key, counting_message(v.length))), v.expected)
            << "length " << v.length;
}

TEST(SipHash, OneThreeMatchesThePublishedVectors) {
    const Vector vectors[] = {
        {0, 0xabac0158050fc4dcULL},
        {1, 0xc9f49bf37d57ca93ULL},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(gridmint::base::siphash13(reference_key, counting_message(v.length)), v.expected)
            << "length " << v.length;
}

}  // namespace
