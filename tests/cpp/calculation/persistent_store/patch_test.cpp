/*
 * Patches are applied to stores built in bulk, and the result is checked for content, count, tree
 * shape and node identity. A test of sharing copies a store, patches the copy and compares node
 * addresses, since an untouched subtree has to be the same object in both trees. Patches that must
 * succeed go through patch(), and expect_canonical then holds the result against a fresh bulk
 * build. The cancellation tests call radix_apply_patch or radix_merge_patch_node directly, because
 * they need their own token or check and expect no value back.
 */
#include "calculation/persistent_store/patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "calculation/persistent_store/radix_test_support.hpp"

namespace {

using namespace gridmint::calculation::persistent_store;
using namespace gridmint::calculation::persistent_store::testing;
using gridmint::calculation::CancellationCheck;
using gridmint::calculation::CancellationToken;

using V = std::uint64_t;
using CalcStore = RadixStore<V, radix_default_leaf_capacity>;
using Upserts = std::map<u128, V>;
using Removals = std::set<u128>;

// Rows run from first_row to first_row + rows - 1 and columns from 1, row by row, so block(1, 1,
// 100, 10) gives 1000 distinct keys.
std::vector<u128> block(std::uint32_t sheet, std::uint32_t first_row, std::uint32_t rows,
                        std::uint32_t columns) {
    std::vector<u128> keys;
    for (std::uint32_t row = first_row; row < first_row + rows; ++row)
        for (std::uint32_t column = 1; column <= columns; ++column)
            keys.push_back(stored_key(sheet, row, column));
    return keys;
}

// Nothing cancels the token made here, so a missing result is a test failure. The fallback of 0 is
// also the true count of an emptied store, so the expectation on has_value is what tells the two
// apart.
std::uint64_t patch(CalcStore& store, Upserts upserts, Removals removals) {
    auto token = CancellationToken::create();
    auto result = radix_apply_patch(store, std::move(upserts), std::move(removals), *token);
    EXPECT_TRUE(result.has_value());
    return result.value_or(0);
}

// The patched store must equal a bulk build of its content, shape for shape.
void expect_canonical(const CalcStore& store) {
    // The 256 has to match the leaf capacity of CalcStore, which is also the one the tests pass to
    // bulk_of.
    EXPECT_EQ(shape_rule_violation(store.root(), 256), "");
    auto content = contents(store);
    // Compares the count the store keeps with the number of pairs read out of the tree. It has to
    // come before the next statement, which moves the content away.
    EXPECT_EQ(content.size(), store.len());
    CalcStore rebuilt = CalcStore::bulk_build(std::move(content));
    EXPECT_EQ(shape_difference(store.root(), rebuilt.root()), "");
}

// How many children of the two roots are not the same node.
std::size_t rebuilt_children(const CalcStore& before, const CalcStore& after) {
    // Children are compared by address, so a copy with equal content counts as rebuilt. Both roots
    // must be branches with the same number of children, because the loop reads both with one
    // index.
    std::size_t rebuilt = 0;
    EXPECT_EQ(before.root().child_count(), after.root().child_count());
    for (std::size_t i = 0; i < before.root().child_count(); ++i)
        if (&before.root().child(i) != &after.root().child(i)) ++rebuilt;
    return rebuilt;
}

TEST(RadixPatch, AnEmptyPatchKeepsTheVeryRootNode) {
    CalcStore store = bulk_of<256>(block(1, 1, 100, 10));
    // An equal but newly made root would pass a check of shape and count, so the address is kept
    // for comparison.
    const RadixNode<V>* root = &store.root();
    EXPECT_EQ(patch(store, {}, {}), 1000u);
    EXPECT_EQ(&store.root(), root);
    EXPECT_EQ(store.len(), 1000u);
}

TEST(RadixPatch, RemovingAbsentKeysRebuildsOnlyTheirPaths) {
    CalcStore before = bulk_of<256>(block(1, 1, 200, 10));
    // The copy starts out on the same nodes as before, so each address that differs later is the
    // work of the patch.
    CalcStore after = before;
    // Columns 11 and 12 lie past the ten filled ones, so neither key exists and the count stays at
    // 200 * 10 = 2000. Rows 50 and 51 fall under the same child of the root, which is why one
    // child is rebuilt and not two.
    EXPECT_EQ(patch(after, {}, {stored_key(1, 50, 11), stored_key(1, 51, 12)}), 2000u);
    EXPECT_EQ(shape_difference(before.root(), after.root()), "");
    EXPECT_EQ(rebuilt_children(before, after), 1u);
    expect_canonical(after);
}

TEST(RadixPatch, AnUpsertAndARemovalOfOneCellStoreTheUpsert) {
    CalcStore store = bulk_of<256>(block(1, 1, 10, 10));
    u128 cell = stored_key(1, 3, 3);
    u128 fresh = stored_key(1, 20, 1);
    // The block holds 10 * 10 = 100 cells. Replacing cell changes nothing in the count, fresh in
    // row 20 adds one and the removal of row 4, column 4 takes one away. The removals of cell and
    // fresh lose against their upserts.
    EXPECT_EQ(patch(store, {{cell, 7}, {fresh, 8}}, {cell, fresh, stored_key(1, 4, 4)}),
              100u);  // one added, one removed
    EXPECT_EQ(*radix_get(store.root(), cell), 7u);
    EXPECT_EQ(*radix_get(store.root(), fresh), 8u);
    EXPECT_EQ(radix_get(store.root(), stored_key(1, 4, 4)), nullptr);
}

TEST(RadixPatch, EmptiedChildrenVanishAndBranchesCollapse) {
    // A root_children of 0 means that the number of children is not checked, as for a leaf root.
    struct Case {
        const char* why;
        std::vector<u128> keys;
        std::vector<u128> removed;
        bool root_is_leaf;
        std::size_t root_children;
    };
    // 300 keys are more than a leaf of 256 can hold, while the sheets of 20 keys below fit in one
    // leaf each.
    auto sheet1 = block(1, 1, 300, 1);  // one branch of 300
    auto sheet2 = block(2, 1, 300, 1);
    auto small2 = block(2, 1, 20, 1);
    auto small3 = block(3, 1, 20, 1);
    auto join = [](std::initializer_list<std::vector<u128>> parts) {
        std::vector<u128> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // The first case goes from 340 keys to 320, still too many for one leaf, so the root stays a
    // branch. The second goes from 600 to the 300 of sheet 1. The third goes from 320 to 220,
    // which fits in one leaf although the keys belong to two sheets.
    const Case cases[] = {
        {"a sheet removed, two left", join({sheet1, small2, small3}), small3, false, 2},
        {"one child left takes the root's place", join({sheet1, sheet2}), sheet2, false, 0},
        {"256 or fewer left become one leaf",
         join({sheet1, small2}),
         {sheet1.begin(), sheet1.begin() + 100},
         true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        CalcStore before = bulk_of<256>(c.keys);
        CalcStore after = before;
        Removals removals(c.removed.begin(), c.removed.end());
        EXPECT_EQ(patch(after, {}, removals), c.keys.size() - c.removed.size());
        EXPECT_EQ(after.root().is_leaf(), c.root_is_leaf);
        if (c.root_children != 0) {
            EXPECT_EQ(after.root().child_count(), c.root_children);
        }
        expect_canonical(after);
        for (u128 key : c.removed) EXPECT_EQ(radix_get(after.root(), key), nullptr);
    }
    // The surviving child is the very node of the old store.
    CalcStore two = bulk_of<256>(join({sheet1, sheet2}));
    // Sheet 1 sorts first, so its branch is child 0. Its address is taken while it still hangs
    // below the old root.
    const RadixNode<V>* first = &two.root().child(0);
    patch(two, {}, Removals(sheet2.begin(), sheet2.end()));
    EXPECT_EQ(&two.root(), first);
}

TEST(RadixPatch, RemovingEveryKeyLeavesAnEmptyLeaf) {
    auto keys = block(1, 1, 50, 20);
    CalcStore store = bulk_of<256>(keys);
    // All 50 * 20 = 1000 keys go. The store still has a root afterwards, a leaf with no entries,
    // so root() can be read on an empty store.
    EXPECT_EQ(patch(store, {}, Removals(keys.begin(), keys.end())), 0u);
    EXPECT_TRUE(store.root().is_leaf());
    EXPECT_EQ(store.root().count(), 0u);
    EXPECT_EQ(store.len(), 0u);
}

TEST(RadixPatch, OneUpsertRebuildsOnlyItsPath) {
    // 300 keys in one column overflow a leaf, which gives the branch root that rebuilt_children
    // needs.
    CalcStore before = bulk_of<256>(block(1, 1, 300, 1));
    ASSERT_TRUE(before.root().is_branch());
    CalcStore after = before;
    // Column 2 is empty in this block, so the upsert adds a key and the count goes from 300 to
    // 301.
    EXPECT_EQ(patch(after, {{stored_key(1, 150, 2), 5}}, {}), 301u);
    EXPECT_EQ(rebuilt_children(before, after), 1u);
    EXPECT_EQ(*radix_get(after.root(), stored_key(1, 150, 2)), 5u);
    expect_canonical(after);
}

TEST(RadixPatch, KeysOutsideTheRootPrefixMakeANewRootOverTheOldOne) {
    CalcStore store = bulk_of<256>(block(1, 1, 300, 1));
    // Holding a reference keeps the old root alive, so its address cannot be reused by a new node
    // before the comparison below.
    RadixNodeRef<V> old_root = store.root_ref();
    EXPECT_EQ(patch(store, {{stored_key(2, 1, 1), 1}, {stored_key(2, 2, 1), 2}}, {}), 302u);
    const auto& root = store.root();
    ASSERT_TRUE(root.is_branch());
    // All old keys agree in their sheet, so sheets 1 and 2 first differ above the old root's own
    // branching point. The new root branches there, with the old root as child 0 and the two new
    // keys as child 1.
    EXPECT_EQ(root.depth(), radix_first_difference(stored_key(1, 1, 1), stored_key(2, 1, 1), 0));
    ASSERT_EQ(root.child_count(), 2u);
    EXPECT_EQ(&root.child(0), old_root.get());
    EXPECT_EQ(root.child(1).count(), 2u);
    expect_canonical(store);
}

TEST(RadixPatch, ACancelledPatchLeavesTheStoreUntouched) {
    CalcStore store = bulk_of<256>(block(1, 1, 100, 10));
    RadixNodeRef<V> root = store.root_ref();
    auto token = CancellationToken::create();
    token->cancel();
    // Swapping one key for another could leave the length at 1000, so the comparison of roots is
    // what shows that nothing was applied.
    EXPECT_FALSE(radix_apply_patch(store, Upserts{{1, 1}}, Removals{stored_key(1, 1, 1)}, *token)
                     .has_value());
    EXPECT_EQ(store.root_ref(), root);
    EXPECT_EQ(store.len(), 1000u);
}

// The merge asks at every node merge and node build and every 256 items of a leaf
// merge; a yes at any of those points answers cancelled with nothing made visible.
TEST(RadixPatch, CancellationAtAnyCheckPointAnswersCancelled) {
    CalcStore store = bulk_of<256>(block(1, 1, 400, 10));
    // The items point into this vector, so it is filled to its full size first and must outlive
    // them.
    std::vector<V> values(3000, 9);
    std::vector<RadixPatchItem<V>> items;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        // Neighbouring items go to sheets 1, 2 and 3 in turn, on odd rows from 1 to 1999. The
        // store holds rows 1 to 400 of sheet 1, so the merge meets present keys, absent keys and
        // whole new sheets. A null value marks a removal, here each fifth item.
        u128 key = stored_key(1 + i % 3, 1 + i / 3 * 2, 1);
        items.push_back({key, i % 5 == 0 ? nullptr : &values[i]});
    }
    // The items were made sheet by sheet in turn, so they are not yet in the ascending key order
    // the merge is given.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });

    // A first run that is never cancelled counts the checks of one whole merge. The same input
    // asks equally often each time, so the loop below can stop at each of those checks once.
    std::size_t asked = 0;
    auto counting = [&] {
        ++asked;
        return false;
    };
    auto merged =
        radix_merge_patch_node<V>(&store.root(), items, 0, 256, CancellationCheck::from(counting));
    ASSERT_TRUE(merged.has_value());
    ASSERT_GT(asked, 20u);
    for (std::size_t stop = 1; stop <= asked; ++stop) {
        std::size_t calls = 0;
        auto cancel_at = [&] { return ++calls == stop; };
        // The merge hands back a new node and leaves the store's root alone, so one store serves
        // all the runs.
        auto result = radix_merge_patch_node<V>(&store.root(), items, 0, 256,
                                                CancellationCheck::from(cancel_at));
        EXPECT_FALSE(result.has_value()) << "stop " << stop;
    }
}

// A value that cancels the request when it is moved into the store: the cancel arrives
// in the middle of the merge, and the check after the merge still keeps the old root.
struct CancelsWhenMoved {
    // The move constructor has no other way to reach the token. While this is null, moves have no
    // side effect, which the setup of the test relies on.
    static inline CancellationToken* token = nullptr;
    int value = 0;
    explicit CancelsWhenMoved(int v) : value(v) {}
    CancelsWhenMoved(const CancelsWhenMoved&) = default;
    CancelsWhenMoved(CancelsWhenMoved&& other) noexcept : value(other.value) {
        if (token != nullptr) token->cancel();
    }
    // Declaring a move constructor suppresses the implicit assignments, so this one is written
    // out. It does not cancel; move construction alone does.
    CancelsWhenMoved& operator=(CancelsWhenMoved&& other) noexcept {
        value = other.value;
        return *this;
    }
};

TEST(RadixPatch, ACancelArrivingDuringTheMergeKeepsTheOldStore) {
    std::vector<std::pair<u128, CancelsWhenMoved>> pairs;
    // The keys are 0, 3, 6 and so on up to 2997, so the upsert of key 1 falls into a gap and has
    // to move a new value in.
    for (int i = 0; i < 1000; ++i)
        pairs.emplace_back(static_cast<u128>(i) * 3, CancelsWhenMoved(i));
    auto store = RadixStore<CancelsWhenMoved>::bulk_build(std::move(pairs));
    RadixNodeRef<CancelsWhenMoved> root = store.root_ref();

    std::map<u128, CancelsWhenMoved> upserts;
    // This emplace already moves a value, so it must run before the static token is set. Otherwise
    // the request would be cancelled before the merge began.
    upserts.emplace(1, CancelsWhenMoved(-1));
    auto token = CancellationToken::create();
    CancelsWhenMoved::token = token.get();
    auto result = radix_apply_patch(store, std::move(upserts), std::set<u128>{}, *token);
    // Cleared at once, so that no later move reaches a token that has gone out of scope.
    CancelsWhenMoved::token = nullptr;
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(token->is_cancelled());
    EXPECT_EQ(store.root_ref(), root);
    EXPECT_EQ(store.len(), 1000u);
}

TEST(RadixPatch, SourcesKeyedByCellAddressGoThroughAKeyProjection) {
    using Address = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    auto key_of = [](const Address& a) {
        return stored_key(std::get<0>(a), std::get<1>(a), std::get<2>(a));
    };
    CalcStore store = bulk_of<256>(block(1, 1, 30, 30));
    std::map<Address, V> upserts{{{1, 2, 2}, 22}, {{2, 1, 1}, 211}};
    std::set<Address> removals{{1, 1, 1}, {1, 2, 2}};
    auto token = CancellationToken::create();
    // Of the 900 cells, row 1, column 1 is removed, row 2, column 2 is in both sources and is
    // replaced, and the cell of sheet 2 is added, which makes 900 again.
    auto count = radix_apply_patch(store, std::move(upserts), std::move(removals), *token, key_of);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 900u);
    EXPECT_EQ(radix_get(store.root(), stored_key(1, 1, 1)), nullptr);
    EXPECT_EQ(*radix_get(store.root(), stored_key(1, 2, 2)), 22u);
    EXPECT_EQ(*radix_get(store.root(), stored_key(2, 1, 1)), 211u);
    expect_canonical(store);
}

}  // namespace
