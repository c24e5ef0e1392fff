/*
 * Two things are checked here: the ordered walk over a store and the tree that a bulk build makes.
 * The walk tests compare the items with the sorted keys, together with the count of what remains.
 * The build tests compare a bulk-built tree with one made by single inserts in shuffled order,
 * since the shape may depend on the content alone. The last tests count how often a build asks for
 * cancellation and check that a yes ends it without a store.
 */
#include "calculation/persistent_store/radix_iter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <ranges>
#include <string>
#include <tuple>
#include <vector>

#include "calculation/persistent_store/radix_test_support.hpp"

namespace {

using namespace gridmint::calculation::persistent_store;
using namespace gridmint::calculation::persistent_store::testing;
using gridmint::calculation::CancellationCheck;
using gridmint::calculation::CancellationToken;

using CellStore = RadixStore<std::uint64_t, radix_default_leaf_capacity>;
using SheetStore = RadixStore<std::uint64_t, radix_sheet_store_leaf_capacity>;
using Pairs = std::vector<std::pair<u128, std::uint64_t>>;

// Each value is the low 64 bits of its key with some bits flipped, so it can be worked out again
// from the key. Key 0 gets 23130, for example.
Pairs pairs_of(const std::vector<u128>& keys) {
    Pairs pairs;
    for (u128 key : keys) pairs.emplace_back(key, static_cast<std::uint64_t>(key ^ 0x5a5a));
    return pairs;
}

std::vector<u128> sequential(std::size_t n) {
    std::vector<u128> keys(n);
    std::iota(keys.begin(), keys.end(), u128{0});
    return keys;
}

TEST(RadixIter, EmptyStoreYieldsNothing) {
    CellStore store;
    RadixIter<std::uint64_t> walk(store);
    EXPECT_EQ(walk.remaining(), 0u);
    // Asked twice, since a finished walk has to stay finished and not start over.
    EXPECT_FALSE(walk.next().has_value());
    EXPECT_FALSE(walk.next().has_value());
}

TEST(RadixIter, CellsComeInRowMajorOrderWhateverTheInsertOrder) {
    std::vector<u128> keys;
    for (std::uint32_t row = 1; row <= 300; ++row)
        for (std::uint32_t column : {1u, 2u, 3u, 200u, 16384u})
            keys.push_back(cell_key(row, column));
    std::vector<u128> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
    CellStore store = inserted_of<256>(shuffled);

    RadixIter<std::uint64_t> walk(store);
    std::vector<u128> seen;
    while (auto item = walk.next()) {
        // The values made by inserted_of follow from the keys by this rule, so a value paired with
        // the wrong key is noticed.
        EXPECT_EQ(item->value, static_cast<std::uint64_t>(item->key ^ 0x5a5a));
        seen.push_back(item->key);
        // The item has already been added to seen, so after the first of the 1500 cells the walk
        // must report 1499.
        EXPECT_EQ(walk.remaining(), keys.size() - seen.size());
    }
    EXPECT_EQ(seen, keys);  // A1, B1, C1, GR1, XFD1, A2, ...
    EXPECT_FALSE(walk.next().has_value());
    EXPECT_FALSE(walk.advance().has_value());
}

TEST(RadixIter, RemainingBoundsTheWalk) {
    CellStore store = bulk_of<256>(sequential(1000));
    // The second argument limits the walk, which has to end after 10 items although the tree holds
    // 1000.
    RadixIter<std::uint64_t> walk(store.root(), 10);
    std::size_t yielded = 0;
    while (walk.next()) ++yielded;
    EXPECT_EQ(yielded, 10u);
}

TEST(RadixBulkBuild, CPairsMakeOneLeafHoldingTheirValuesAndOneMoreABranch) {
    struct Case {
        std::size_t capacity;
        std::size_t n;
        bool leaf;
    };
    // Each capacity is tried exactly full and with one key more, which is where a leaf has to turn
    // into a branch.
    for (Case c : {Case{256, 256, true}, Case{256, 257, false}, Case{146, 146, true},
                   Case{146, 147, false}}) {
        auto keys = sequential(c.n);
        // The two capacities make two different store types, so both stores are declared out here.
        // Whichever is filled then lives as long as root points into it.
        const RadixNode<std::uint64_t>* root = nullptr;
        CellStore cells;
        SheetStore sheets;
        if (c.capacity == 256) {
            cells = CellStore::bulk_build(pairs_of(keys));
            root = &cells.root();
        } else {
            sheets = SheetStore::bulk_build(pairs_of(keys));
            root = &sheets.root();
        }
        SCOPED_TRACE(std::to_string(c.capacity) + " / " + std::to_string(c.n));
        EXPECT_EQ(root->is_leaf(), c.leaf);
        EXPECT_EQ(root->count(), c.n);
        EXPECT_EQ(shape_rule_violation(*root, c.capacity), "");
        if (c.leaf) {
            const Pairs expected = pairs_of(keys);
            ASSERT_EQ(root->entries().size(), c.n);
            for (std::size_t i = 0; i < c.n; ++i)
                EXPECT_EQ(root->entries()[i].value(), expected[i].second);
        }
    }
}

// Each set of keys is built twice, in bulk from sorted keys and by inserts in shuffled order, and
// the two trees must not differ in shape.
TEST(RadixBulkBuild, GivesTheShapeOfInsertingOneByOne) {
    std::mt19937_64 random(11);
    std::vector<std::pair<std::string, std::vector<u128>>> sets;
    sets.emplace_back("positions 0..1999", sequential(2000));
    {
        std::vector<u128> keys;
        for (std::uint32_t row = 1; row <= 400; ++row)
            for (std::uint32_t column = 1; column <= 12; ++column)
                keys.push_back(cell_key(row, column));
        sets.emplace_back("a dense block", keys);
    }
    {
        std::vector<u128> keys;
        for (int i = 0; i < 3000; ++i)
            keys.push_back(
                stored_key(1 + random() % 4, 1 + random() % 1048576, 1 + random() % 16384));
        sets.emplace_back("scattered cells of four sheets", keys);
    }
    {
        std::vector<u128> keys;
        for (int i = 0; i < 3000; ++i) keys.push_back((u128{random()} << 64) | random());
        sets.emplace_back("random 128-bit keys", keys);
    }
    for (auto& [name, keys] : sets) {
        SCOPED_TRACE(name);
        std::sort(keys.begin(), keys.end());
        // Random cells can repeat. Duplicates are dropped after the sort, as unique removes equal
        // neighbours only, and the length can then be compared with the number of keys.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::vector<u128> shuffled = keys;
        std::shuffle(shuffled.begin(), shuffled.end(), random);

        auto bulk = bulk_of<256>(keys);
        auto inserted = inserted_of<256>(shuffled);
        EXPECT_EQ(shape_rule_violation(bulk.root(), 256), "");
        EXPECT_EQ(shape_difference(bulk.root(), inserted.root()), "");
        EXPECT_EQ(bulk.len(), keys.size());
        EXPECT_EQ(keys_of(bulk), keys);

        // The same keys again with three to a leaf, which makes the trees branch much further
        // down.
        auto small_bulk = bulk_of<3>(keys);
        auto small_inserted = inserted_of<3>(shuffled);
        EXPECT_EQ(shape_rule_violation(small_bulk.root(), 3), "");
        EXPECT_EQ(shape_difference(small_bulk.root(), small_inserted.root()), "");
    }
}

TEST(RadixBulkBuild, TakesMapsWithAKeyProjectionAndCopiesOnlyFromLvalues) {
    using Address = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    // The map sorts its tuples by sheet, row and column, so the entries reach the build in the
    // order of expected and not in the order written here.
    std::map<Address, std::uint64_t> cells{{{2, 1, 1}, 21}, {{1, 5, 3}, 153}, {{1, 1, 2}, 112}};
    auto key_of = [](const Address& a) {
        return stored_key(std::get<0>(a), std::get<1>(a), std::get<2>(a));
    };
    auto token = CancellationToken::create();
    auto store = CellStore::bulk_build(cells, *token, key_of);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(cells.size(), 3u);  // an lvalue source is copied from, not consumed
    std::vector<u128> expected{stored_key(1, 1, 2), stored_key(1, 5, 3), stored_key(2, 1, 1)};
    EXPECT_EQ(keys_of(*store), expected);
    EXPECT_EQ(*radix_get(store->root(), stored_key(1, 5, 3)), 153u);

    // Without a token or check the build cannot be cancelled and returns the store itself, not an
    // optional.
    EXPECT_EQ(CellStore::bulk_build(Pairs{}).len(), 0u);
    EXPECT_TRUE(CellStore::bulk_build(Pairs{}).root().is_leaf());
}

// The build asks before pairs 0, 256, 512, ..., once after reading the input, and once
// at every node it makes.
TEST(RadixBulkBuild, AsksForCancellationAtItsCheckPoints) {
    // The sizes lie around the step of 256 pairs: 256 pairs need one check while reading, 257 need
    // two and 5000 need twenty.
    for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 5000u}) {
        SCOPED_TRACE(n);
        auto keys = sequential(n);
        std::size_t asked = 0;
        auto counting = [&] {
            ++asked;
            return false;
        };
        auto built = CellStore::bulk_build(pairs_of(keys), CancellationCheck::from(counting));
        ASSERT_TRUE(built.has_value());
        std::size_t nodes = 0;
        // Counts the nodes of the finished tree with an explicit stack. A leaf has no children to
        // push, so the loop ends by itself.
        std::vector<const RadixNode<std::uint64_t>*> stack{&built->root()};
        while (!stack.empty()) {
            const auto* node = stack.back();
            stack.pop_back();
            ++nodes;
            for (const auto& child : node->children()) stack.push_back(child.get());
        }
        std::size_t collect_checks = (n + 255) / 256;
        // An empty store still has a root leaf, which the walk above counts as one node, but no
        // check is made for it. With no pairs to read either, a single check is left.
        std::size_t node_checks = n == 0 ? 0 : nodes;
        EXPECT_EQ(asked, collect_checks + 1 + node_checks);

        // Cancelling at each of those points in turn gives none.
        for (std::size_t stop = 1; stop <= asked; stop += std::max<std::size_t>(1, asked / 7)) {
            // About seven stops are sampled over the whole range, and the step is at least 1 so
            // that small counts still advance. Each stop gets a new counter and new pairs.
            std::size_t calls = 0;
            auto cancel_at = [&] { return ++calls == stop; };
            EXPECT_FALSE(CellStore::bulk_build(pairs_of(keys), CancellationCheck::from(cancel_at))
                             .has_value());
        }
    }
}

TEST(RadixBulkBuild, ACancelledTokenStopsTheBuildBeforeTheFirstPair) {
    auto token = CancellationToken::create();
    token->cancel();
    std::size_t read = 0;
    auto keys = sequential(10);
    // The view is lazy and runs the lambda when a pair is read, so read counts real accesses. Zero
    // at the end shows that the token was asked before the first pair was touched.
    auto pairs = keys | std::views::transform([&](u128 key) {
                     ++read;
                     return std::pair<u128, std::uint64_t>(key, 1);
                 });
    EXPECT_FALSE(CellStore::bulk_build(pairs, *token).has_value());
    EXPECT_EQ(read, 0u);
}

}  // namespace
