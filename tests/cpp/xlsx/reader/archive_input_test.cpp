/*
 * Pins how archive bytes enter the reader: load_archive_bytes compares the input size with
 * max_archive_bytes and, when it fits, returns bytes equal to the input with their SHA-256. The
 * tests cover both sides of the limit, the digest's stability and a refusal that leaves the input
 * memory alone.
 */
#include "xlsx/reader/archive_input.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

using namespace gridmint::xlsx::reader;

std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(ArchiveInput, BoundCopyAndDigest) {
    const std::string input = "PK not really an archive";
    XlsxReadLimits limits;
    limits.max_archive_bytes = input.size();
    auto loaded = load_archive_bytes(bytes_of(input), limits);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::string(loaded->bytes->begin(), loaded->bytes->end()), input);
    EXPECT_EQ(loaded->sha256, sha256(bytes_of(input)));
    EXPECT_EQ(load_archive_bytes(bytes_of(input), limits)->sha256, loaded->sha256);

    std::string changed = input;
    changed.back() ^= 1;
    EXPECT_NE(load_archive_bytes(bytes_of(changed), limits)->sha256, loaded->sha256);

    // The 24-byte input passed with a limit of 24 and fails with 23, so the limit is inclusive;
    // the detail gives the input's size, not the limit.
    limits.max_archive_bytes = input.size() - 1;
    auto over = load_archive_bytes(bytes_of(input), limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), XlsxReadErrorKind::ArchiveTooLarge);
    EXPECT_EQ(over.error().detail(), std::to_string(input.size()));
    EXPECT_FALSE(over.error().source_id());

    limits.max_archive_bytes = 0;
    EXPECT_TRUE(load_archive_bytes({}, limits));
    EXPECT_FALSE(load_archive_bytes(bytes_of("x"), limits));
}

TEST(ArchiveInput, KnownDigest) {
    auto digest = sha256(bytes_of("abc"));
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

TEST(ArchiveInput, OversizedInputIsRefusedBeforeAnythingIsTouched) {
    // An unpopulated mapping: refusing the input must not read or copy any of it.
    const std::size_t length = XlsxReadLimits{}.max_archive_bytes + 1;
    void* memory =
        mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto refused =
        load_archive_bytes({static_cast<const unsigned char*>(memory), length}, XlsxReadLimits{});
    // Unmapped before the assertions, since a failing ASSERT returns from the test at once; the
    // error must therefore hold nothing that points into the mapping.
    munmap(memory, length);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "xlsx.archive_too_large");
    EXPECT_EQ(refused.error().detail(), "1073741825");
}

}  // namespace
