#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "calculation/persistent_store/radix_store.hpp"
#include "calculation/persistent_store/radix_test_support.hpp"

namespace {

using namespace gridmint::calculation::persistent_store;
using namespace gridmint::calculation::persistent_store::testing;

using Store = RadixStore<std::uint64_t, radix_default_leaf_capacity>;

// The cursor must answer every probe exactly as a lookup from the root: present keys,
// gaps inside a leaf's key range, keys between leaves and keys past the ends, asked in
// ascending order (a range scan), in descending order and at random.
void expect_cursor_matches_lookup(const Store& store, const std::vector<u128>& probes) {
    RadixCursor<std::uint64_t> cursor(store.root());
    for (u128 key : probes) {
        const std::uint64_t* expected = radix_get(store.root(), key);
        const std::uint64_t* found = cursor.get(key);
        ASSERT_EQ(found, expected) << hex(key);
    }
}

TEST(RadixCursor, AnswersLikeALookupFromTheRoot) {
    // Four cells in every row but every seventh, over enough rows for many leaves, some
    // cells of far rows and columns, and a second sheet.
    std::set<u128> keys;
    for (std::uint32_t row = 1; row <= 3000; ++row)
        if (row % 7 != 0)
            for (std::uint32_t column : {1u, 2u, 3u, 9u}) keys.insert(cell_key(row, column));
    for (std::uint32_t row : {50000u, 1048576u}) keys.insert(cell_key(row, 16384));
    for (std::uint32_t row = 1; row <= 400; ++row) keys.insert(stored_key(2, row, 1));
    const Store store = bulk_of(std::vector<u128>(keys.begin(), keys.end()));

    std::vector<u128> column_scan;  // C1:C3100 then I1:I3100, row by row
    for (std::uint32_t column : {3u, 9u})
        for (std::uint32_t row = 1; row <= 3100; ++row)
            column_scan.push_back(cell_key(row, column));
    expect_cursor_matches_lookup(store, column_scan);

    std::vector<u128> block_scan;  // A1:J3000 row-major, most of it gaps
    for (std::uint32_t row = 1; row <= 3000; ++row)
        for (std::uint32_t column = 1; column <= 10; ++column)
            block_scan.push_back(cell_key(row, column));
    expect_cursor_matches_lookup(store, block_scan);

    std::vector<u128> backwards(column_scan.rbegin(), column_scan.rend());
    expect_cursor_matches_lookup(store, backwards);

    std::mt19937_64 random(7);
    std::vector<u128> scattered;
    for (int i = 0; i < 20000; ++i) {
        auto row = static_cast<std::uint32_t>(1 + random() % 4000);
        auto column = static_cast<std::uint32_t>(1 + random() % 12);
        scattered.push_back(random() % 5 == 0 ? stored_key(2, row, column) : cell_key(row, column));
    }
    scattered.push_back(cell_key(1048576, 16384));
    scattered.push_back(stored_key(3, 1, 1));
    expect_cursor_matches_lookup(store, scattered);
}

TEST(RadixCursor, EmptyStoreFindsNothing) {
    const Store store;
    RadixCursor<std::uint64_t> cursor(store.root());
    EXPECT_EQ(cursor.get(cell_key(1, 1)), nullptr);
    EXPECT_EQ(cursor.get(cell_key(1, 1)), nullptr);
}

}  // namespace
