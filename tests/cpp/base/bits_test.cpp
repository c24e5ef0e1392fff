/*
 * Compares count_ones with the known count for each power of two, the ones below it and their
 * complement, then with std::popcount on fixed-seed words.
 */
#include "base/bits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

namespace {

using gridmint::base::count_ones;

TEST(CountOnes, CountsAsTheStandardPopcount) {
    static_assert(count_ones(0) == 0 && count_ones(~std::uint64_t{0}) == 64);
    for (unsigned bit = 0; bit < 64; ++bit) {
        const std::uint64_t one = std::uint64_t{1} << bit;
        EXPECT_EQ(count_ones(one), 1u) << bit;
        EXPECT_EQ(count_ones(one - 1), bit) << bit;  // every bit below
        EXPECT_EQ(count_ones(~(one - 1)), 64 - bit) << bit;
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 10'000; ++i) {
        // ANDing two draws leaves about 16 of the 64 bits set.
        const std::uint64_t bits = random() & random();
        EXPECT_EQ(count_ones(bits), static_cast<unsigned>(std::popcount(bits))) << bits;
    }
}

}  // namespace
