#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using gridmint::base::Sha256;
using gridmint::base::Sha256Digest;

std::string hex_of(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) text += {digits[byte >> 4], digits[byte & 15]};
    return text;
}

TEST(Sha256, OfEachMatchesTheSingleDigests) {
    // Lengths around the block and padding edges (55/56 bytes put the length in a second
    // tail block, 64 fills one exactly), long messages beside short ones so that lanes
    // finish at different blocks and take the next message, and batches that do not fill
    // the last round of lanes.
    std::mt19937 random(17);
    std::vector<std::string> texts;
    for (std::size_t length : {0u, 1u, 3u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u,
                               129u, 1000u, 4096u, 70000u})
        texts.push_back(std::string(length, '\0'));
    for (int i = 0; i < 40; ++i) texts.push_back(std::string(random() % 300, '\0'));
    for (std::string& text : texts)
        for (char& c : text) c = static_cast<char>(random());
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7},
                              std::size_t{8}, std::size_t{9}, std::size_t{15}, std::size_t{16},
                              std::size_t{17}, std::size_t{33}, texts.size()}) {
        std::vector<std::string_view> messages(texts.begin(), texts.begin() + count);
        std::vector<Sha256Digest> digests(count);
        Sha256::of_each(messages, digests);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(hex_of(digests[i]), hex_of(Sha256::of(messages[i])))
                << count << " messages, length " << messages[i].size();
        // of_each leaves the lanes to processors without the SHA instructions: each width
        // of lanes is checked wherever it runs.
        for (std::size_t widest : {std::size_t{8}, std::size_t{16}}) {
            std::vector<Sha256Digest> in_lanes(count);
            const std::size_t lanes = Sha256::of_each_in_lanes(messages, in_lanes, widest);
            if (lanes == 0) continue;
            EXPECT_LE(lanes, widest);
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(hex_of(in_lanes[i]), hex_of(Sha256::of(messages[i])))
                    << count << " messages in " << lanes << " lanes, length " << messages[i].size();
        }
    }
}

TEST(Sha256, OfEachGivesThePublishedDigests) {
    const std::vector<std::string_view> messages = {
        "", "abc", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"};
    std::vector<Sha256Digest> digests(messages.size());
    Sha256::of_each(messages, digests);
    EXPECT_EQ(hex_of(digests[0]),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_of(digests[1]),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_of(digests[2]),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    for (std::size_t widest : {std::size_t{8}, std::size_t{16}}) {
        std::vector<Sha256Digest> in_lanes(messages.size());
        if (Sha256::of_each_in_lanes(messages, in_lanes, widest) != 0) {
            EXPECT_EQ(in_lanes, digests) << widest;
        }
    }
}

}  // namespace
