#include "base/hash_seed.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using gridmint::base::draw_hash_seed;
using gridmint::base::SipHashKey;

TEST(HashSeed, DrawsAdvanceTheFirstWordAndThreadsDrawTheirOwn) {
    SipHashKey first = draw_hash_seed();
    SipHashKey second = draw_hash_seed();
    EXPECT_EQ(second.k0, first.k0 + 1);
    EXPECT_EQ(second.k1, first.k1);

    SipHashKey other;
    std::thread([&] { other = draw_hash_seed(); }).join();
    // 128 random bits on each thread: equal words would mean the seed is not random.
    EXPECT_NE(other.k1, first.k1);
}

}  // namespace
