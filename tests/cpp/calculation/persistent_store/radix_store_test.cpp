/*
 * Builds small radix trees whose shape can be worked out by hand, edits them, and compares node
 * addresses, counts, digests and values with what the shape rules demand. A key is read as sixteen
 * 8-bit digits, digit 0 the highest, and a branch's depth is the first digit in which its keys
 * differ. An address comparison tells whether an edit shared a node, replaced it or changed it in
 * place. Later tests add a value type that counts copies and lifetimes, the fixed error texts, and
 * the digest slot that a changed node loses and an untouched one keeps.
 */
#include "calculation/persistent_store/radix_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "calculation/persistent_store/patch.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_test_support.hpp"

namespace {

using namespace gridmint::calculation::persistent_store;
using namespace gridmint::calculation::persistent_store::testing;
using gridmint::calculation::CancellationCheck;
using gridmint::calculation::CancellationToken;

using CellStore = RadixStore<std::uint64_t, radix_default_leaf_capacity>;
using SheetStore = RadixStore<std::uint64_t, radix_sheet_store_leaf_capacity>;

// The keys come out ascending and 16384 apart, so back() is the largest and dropping it leaves a
// sorted run.
std::vector<u128> column_a_rows(std::uint32_t first_row, std::uint32_t rows) {
    std::vector<u128> keys;
    for (std::uint32_t i = 0; i < rows; ++i) keys.push_back(cell_key(first_row + i, 1));
    return keys;
}

// Key 0 and the all-ones key are the two ends of the key range, so both lookups take the extreme
// paths through an empty leaf.
TEST(RadixStore, EmptyStoreFindsAndRemovesNothing) {
    CellStore store = CellStore::create();
    EXPECT_TRUE(store.root().is_leaf());
    EXPECT_EQ(store.root().count(), 0u);
    EXPECT_EQ(radix_get(store.root(), 0), nullptr);
    EXPECT_EQ(radix_get(store.root(), ~u128{0}), nullptr);
    // The address is kept because a removal that finds nothing must leave the very same root node,
    // not an equal copy of it.
    const RadixNode<std::uint64_t>* root = &store.root();
    EXPECT_FALSE(store.remove(cell_key(1, 1)).has_value());
    EXPECT_EQ(store.len(), 0u);
    EXPECT_EQ(&store.root(), root);
}

// insert gives back the replaced value, or nothing for a new key, and len() counts keys rather
// than calls: two inserts of one key leave a length of 1.
TEST(RadixStore, InsertingAKeyAgainReplacesItsValueAndGivesTheOldOneBack) {
    CellStore store;
    EXPECT_FALSE(store.insert(cell_key(3, 2), 10).has_value());
    ASSERT_TRUE(store.root().is_leaf());
    EXPECT_EQ(store.root().count(), 1u);
    EXPECT_EQ(store.root().min_key(), cell_key(3, 2));

    auto replaced = store.insert(cell_key(3, 2), 20);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(*replaced, 10u);
    EXPECT_EQ(store.len(), 1u);
    EXPECT_EQ(*radix_get(store.root(), cell_key(3, 2)), 20u);
}

TEST(RadixStore, LeafSplitsWhenOneEntryMoreThanItsCapacityArrives) {
    // Column A, rows 1..257: keys (row - 1) << 14 first differ in digit 13.
    {
        // The last key is held back so that 256 keys fill the root leaf exactly. The 257th, 256 <<
        // 14 = 0x400000, has digit 13 equal to 64, which makes the digit-13 values 0..64 and so 65
        // children.
        auto keys = column_a_rows(1, 257);
        CellStore store = inserted_of<256>({keys.begin(), keys.end() - 1});
        EXPECT_TRUE(store.root().is_leaf());
        EXPECT_EQ(store.root().count(), 256u);
        store.insert(keys.back(), 1);
        ASSERT_TRUE(store.root().is_branch());
        EXPECT_EQ(store.root().depth(), 13);
        EXPECT_EQ(store.root().child_count(), 65u);  // four rows per digit-13 value
        EXPECT_EQ(shape_rule_violation(store.root(), 256), "");
    }
    // The sheet store holds 146 sheets per leaf; positions 0..146 differ in digit 15.
    {
        // Positions are consecutive numbers below 256, so they differ in the last digit alone and
        // each gets a child of its own once the leaf splits: 147 keys, 147 children.
        std::vector<u128> positions(147);
        std::iota(positions.begin(), positions.end(), u128{0});
        SheetStore store = inserted_of<146>({positions.begin(), positions.end() - 1});
        EXPECT_TRUE(store.root().is_leaf());
        store.insert(146, 1);
        ASSERT_TRUE(store.root().is_branch());
        EXPECT_EQ(store.root().depth(), 15);
        EXPECT_EQ(store.root().child_count(), 147u);
        EXPECT_EQ(shape_rule_violation(store.root(), 146), "");
    }
}

// The old root covers only keys that share its digits 0..12. Key 0 has 0x00 in digit 12 where the
// old keys have 0x40, so a branch at depth 12 has to go above, with the new key's leaf first
// because its digit is smaller.
TEST(RadixStore, KeyOutsideTheRootPrefixMakesANewRootAboveTheOldOne) {
    // Rows 65537..65836 of column A agree in digits 0..12 (digit 12 is 0x40).
    CellStore store = inserted_of<256>(column_a_rows(65537, 300));
    ASSERT_TRUE(store.root().is_branch());
    EXPECT_EQ(store.root().depth(), 13);
    // Holding a reference keeps the old root alive, so its address cannot be reused and the
    // comparison below proves that the whole subtree was taken over as it stood.
    RadixNodeRef<std::uint64_t> old_root = store.root_ref();

    store.insert(cell_key(1, 1), 7);
    const auto& root = store.root();
    ASSERT_TRUE(root.is_branch());
    EXPECT_EQ(root.depth(), 12);
    ASSERT_EQ(root.child_count(), 2u);
    EXPECT_EQ(root.child_digit(0), 0x00);
    EXPECT_TRUE(root.child(0).is_leaf());
    EXPECT_EQ(root.child(0).count(), 1u);
    EXPECT_EQ(root.child_digit(1), 0x40);
    EXPECT_EQ(&root.child(1), old_root.get());
    EXPECT_EQ(root.count(), 301u);
    EXPECT_EQ(root.min_key(), 0u);
}

// The three absent keys miss in different places. Cell (1,2) is key 1 and reaches the leaf of rows
// 1..4 before failing; row 70000 differs from the stored keys in digit 12 (0x44) and sheet 3 in
// digit 11 (0x0c), both above the root's depth of 13.
TEST(RadixStore, RemovingAnAbsentKeyKeepsTheRootNode) {
    CellStore store = inserted_of<256>(column_a_rows(1, 300));
    const RadixNode<std::uint64_t>* root = &store.root();
    for (u128 absent : {cell_key(1, 2), cell_key(70000, 1), stored_key(3, 1, 1)}) {
        EXPECT_FALSE(store.remove(absent).has_value());
        EXPECT_EQ(&store.root(), root);
        EXPECT_EQ(store.len(), 300u);
    }
}

// A branch must hold more keys than a leaf can. Taking one of 257 leaves exactly 256, so the 65
// small leaves have to be merged back into a single root leaf.
TEST(RadixStore, RemovalCollapsesBranchesAndEmptiesTheStore) {
    auto keys = column_a_rows(1, 257);
    CellStore store = inserted_of<256>(keys);
    ASSERT_TRUE(store.root().is_branch());
    auto removed = store.remove(keys[100]);
    ASSERT_TRUE(removed.has_value());
    // inserted_of stores each key xor 0x5a5a, so the value handed back by remove can be worked out
    // from the key.
    EXPECT_EQ(*removed, static_cast<std::uint64_t>(keys[100] ^ 0x5a5a));
    ASSERT_TRUE(store.root().is_leaf());
    EXPECT_EQ(store.root().count(), 256u);
    EXPECT_EQ(store.len(), 256u);
    EXPECT_EQ(radix_get(store.root(), keys[100]), nullptr);

    // Removing the last key must end in an empty root leaf, the same state a new store starts in,
    // and not in a store without a root.
    CellStore single;
    single.insert(5, 1);
    EXPECT_TRUE(single.remove(5).has_value());
    EXPECT_TRUE(single.root().is_leaf());
    EXPECT_EQ(single.root().count(), 0u);
    EXPECT_EQ(single.len(), 0u);
}

TEST(RadixStore, ABranchLeftWithOneChildIsReplacedByIt) {
    // Two far-apart groups of 300 keys; removing the small group leaves the other
    // group's branch as the root.
    std::vector<u128> keys = column_a_rows(1, 300);
    // 9 << 34 puts 36 in digit 11, where the column A keys have 0. The root therefore branches at
    // depth 11, with the 300-key branch as child 0 and a one-key leaf as child 1.
    keys.push_back(stored_key(9, 1, 1));
    CellStore store = inserted_of<256>(keys);
    ASSERT_EQ(store.root().child_count(), 2u);
    // The pointer stays valid after the removal because this node becomes the new root. Equal
    // addresses show that it was moved up rather than rebuilt.
    const RadixNode<std::uint64_t>* big = &store.root().child(0);
    store.remove(stored_key(9, 1, 1));
    EXPECT_EQ(&store.root(), big);
    EXPECT_EQ(store.len(), 300u);
}

// Copying a store shares its nodes, and an edit of the copy must leave the original's nodes alone.
// The 500 rows fall four to a digit-13 value, giving 125 children of 80 keys each, well under a
// leaf's capacity.
TEST(RadixStore, OldVersionsStayIntactAndShareUntouchedSubtrees) {
    std::vector<u128> keys;
    for (std::uint32_t row = 1; row <= 500; ++row)
        for (std::uint32_t column = 1; column <= 20; ++column)
            keys.push_back(cell_key(row, column));
    CellStore before = inserted_of<256>(keys);
    auto before_contents = contents(before);

    CellStore after = before;
    after.insert(cell_key(250, 3), 999);    // replace
    after.insert(cell_key(250, 25), 1000);  // add
    after.remove(cell_key(10, 1));          // remove

    EXPECT_EQ(before.len(), 10000u);
    EXPECT_EQ(contents(before), before_contents);
    EXPECT_EQ(*radix_get(before.root(), cell_key(250, 3)),
              static_cast<std::uint64_t>(cell_key(250, 3) ^ 0x5a5a));
    EXPECT_EQ(radix_get(before.root(), cell_key(250, 25)), nullptr);
    EXPECT_NE(radix_get(before.root(), cell_key(10, 1)), nullptr);
    // One key added and one removed cancel out, and the replaced key does not change the length.
    EXPECT_EQ(after.len(), 10000u);
    EXPECT_EQ(*radix_get(after.root(), cell_key(250, 3)), 999u);

    // Moving a store leaves the source a valid store with the same content.
    CellStore moved = std::move(after);
    EXPECT_EQ(after.len(), 10000u);
    EXPECT_EQ(&after.root(), &moved.root());

    // Only the root children holding rows 10 and 250 were rebuilt.
    const auto& old_root = before.root();
    const auto& new_root = after.root();
    ASSERT_EQ(old_root.child_count(), new_root.child_count());
    // Children are compared by address. Row 10 lies in child (10 - 1) / 4 = 2 and row 250 in child
    // 249 / 4 = 62. Both edits of row 250 fall into the same child, so three edits rebuild two
    // children.
    std::size_t rebuilt = 0;
    for (std::size_t i = 0; i < old_root.child_count(); ++i)
        if (&old_root.child(i) != &new_root.child(i)) ++rebuilt;
    EXPECT_EQ(rebuilt, 2u);
}

// A value that counts how many of its kind are alive and how often one was copied, so
// that leaks, double destruction and needless copies show up in every build.
struct Counted {
    static inline std::atomic<long> alive{0};
    static inline std::atomic<long> copies{0};
    std::unique_ptr<int> payload;

    // Every constructor raises alive, the moving one included, because a moved-from object still
    // runs its destructor. Assignment leaves the count alone, since both objects exist before and
    // after it.
    explicit Counted(int v) : payload(std::make_unique<int>(v)) { ++alive; }
    Counted(const Counted& other) : payload(std::make_unique<int>(*other.payload)) {
        ++alive, ++copies;
    }
    // noexcept matters here: a growing std::vector copies its elements when their move may throw,
    // and those copies would spoil the count of zero that the bulk build test expects.
    Counted(Counted&& other) noexcept : payload(std::move(other.payload)) { ++alive; }
    // With copy assignment deleted, a copy has to go through the copy constructor, where it is
    // counted.
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&& other) noexcept {
        payload = std::move(other.payload);
        return *this;
    }
    ~Counted() { --alive; }
};

TEST(RadixStore, AStoreHoldingItsNodesAloneMovesValuesAndASnapshotCopiesOnlyTheLeafEdited) {
    // The counters are static and outlive each test, so alive must start at zero and copies is
    // reset. The inner scope ends the store, the snapshot and the returned values before alive is
    // checked again.
    ASSERT_EQ(Counted::alive, 0);
    Counted::copies = 0;
    {
        RadixStore<Counted> store;
        for (int i = 0; i < 600; ++i) store.insert(static_cast<u128>(i) * 977, Counted(i));
        auto replaced = store.insert(977, Counted(-1));
        ASSERT_TRUE(replaced.has_value());
        EXPECT_EQ(*replaced->payload, 1);
        auto removed = store.remove(2 * 977);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(*removed->payload, 2);
        EXPECT_EQ(*radix_get(store.root(), 977)->payload, -1);
        EXPECT_EQ(Counted::alive, 601);  // 599 stored + the replaced + the removed
        EXPECT_EQ(Counted::copies, 0) << "splits and edits of nodes held alone move their values";

        // A snapshot shares every node: an edit copies the values of the one leaf it
        // changes, and the snapshot keeps its own.
        const RadixStore<Counted> snapshot = store;
        // The leaf is found by following the key's digit at each branch's depth, as a lookup
        // would. Its size must be read before the insert, which gives the store a leaf of its own;
        // replacing a value keeps that size, so the expected number of copies equals it.
        const std::size_t leaf_size = [&] {
            const RadixNode<Counted>* node = &store.root();
            while (node->is_branch())
                node = node->find_child(radix_digit(u128{5 * 977}, node->depth()));
            return node->entries().size();
        }();
        store.insert(5 * 977, Counted(-5));
        EXPECT_EQ(Counted::copies, static_cast<long>(leaf_size));
        EXPECT_EQ(*radix_get(snapshot.root(), 5 * 977)->payload, 5);
        EXPECT_EQ(*radix_get(store.root(), 5 * 977)->payload, -5);
    }
    EXPECT_EQ(Counted::alive, 0);

    {
        Counted::copies = 0;
        std::vector<std::pair<u128, Counted>> pairs;
        for (int i = 0; i < 1000; ++i) pairs.emplace_back(static_cast<u128>(i), Counted(i));
        auto store = RadixStore<Counted>::bulk_build(std::move(pairs));
        // A moved-from vector is only promised to be in some valid state. Clearing it makes sure
        // that no leftover element is counted as alive.
        pairs.clear();
        EXPECT_EQ(Counted::alive, 1000);
        EXPECT_EQ(Counted::copies, 0) << "a bulk build moves its input";
        std::map<u128, Counted> upserts;
        // Key 5000 is new and key 3 is present, so the patch adds one and removes one: 1000 + 1 -
        // 1 = 1000 alive.
        upserts.emplace(5000, Counted(5000));
        auto token = CancellationToken::create();
        ASSERT_TRUE(
            radix_apply_patch(store, std::move(upserts), std::set<u128>{3}, *token).has_value());
        EXPECT_EQ(Counted::alive,
                  1000);  // 999 kept + the upsert; the old leaves went with their store
        EXPECT_EQ(*radix_get(store.root(), 5000)->payload, 5000);
    }
    EXPECT_EQ(Counted::alive, 0);
}

// ---- Internal invariant texts -----------------------------------------------------

TEST(RadixStore, InternalErrorsCarryTheirFixedTexts) {
    using V = std::uint64_t;
    // Runs one operation and gives the text of its logic_error. An operation that throws nothing
    // yields "no error", which matches no expected text, and an exception of another type passes
    // through and fails the test.
    auto text_of = [](auto&& operation) -> std::string {
        try {
            operation();
        } catch (const std::logic_error& error) {
            return error.what();
        }
        return "no error";
    };

    struct Case {
        const char* why;
        std::function<void()> operation;
        const char* text;
    };
    const Case cases[] = {
        {"a branch without children",
         [] { RadixNode<V>::branch(3, std::span<const RadixChild<V>>{}, 0); },
         "radix branch is non-empty"},
        {"splitting more equal keys than a leaf holds",
         [&] {
             const V value = 7;
             // Equal keys have no differing digit, so three of them can never be divided into
             // leaves of two.
             std::vector<RadixMergedEntry<V>> same(3, RadixMergedEntry<V>{42, &value, nullptr});
             radix_build_from_entries<V>(same, 0, 2);
         },
         "duplicate radix keys exceeded leaf capacity"},
        {"bulk input with a repeated key",
         [] {
             CellStore::bulk_build(std::vector<std::pair<u128, V>>{{1, 1}, {1, 2}});
         },
         "radix bulk input must be strictly key-sorted"},
        {"bulk input running backwards",
         [] {
             CellStore::bulk_build(std::vector<std::pair<u128, V>>{{2, 1}, {1, 2}});
         },
         "radix bulk input must be strictly key-sorted"},
        {"fewer values than sorted keys",
         [] {
             // Three keys but two values: the build has to notice when the sequence runs out
             // instead of reading past it.
             std::vector<u128> keys{1, 2, 3};
             std::vector<V> values{1, 2};
             RadixValueSequence<V> sequence{values};
             radix_bulk_build_node<V>(keys, sequence, 0, 256, CancellationCheck::never());
         },
         "one radix value per sorted key"},
        {"fewer merged entries than keys",
         [&] {
             const V value = 7;
             std::vector<u128> keys{1, 2};
             std::vector<RadixMergedEntry<V>> merged{{1, &value, nullptr}};
             radix_build_merged_node<V>(keys, merged, 0, 256, CancellationCheck::never());
         },
         "one merged radix entry per key"},
        {"a leaf written past its size",
         [&] {
             RadixNode<V>::make_leaf(1, [&](RadixNode<V>::LeafWriter& out) {
                 // The leaf was made for one entry, so this first write fills it and the second
                 // one must throw.
                 out.copy(1, 7);
                 out.copy(2, 7);
             });
         },
         "radix node array is written within its size"},
        {"a hand-made path of more than 17 nodes",
         [&] {
             // One leaf wrapped in 17 branches makes a path of 18 nodes. A real path has at most
             // 16 branches, one for each digit, and a leaf, which is where 17 comes from.
             RadixNodeRef<V> node = RadixNode<V>::leaf(std::vector<RadixLeafEntry<V>>{{1, 7}});
             for (int i = 0; i < 17; ++i)
                 node = RadixNode<V>::branch(0, std::vector<RadixChild<V>>{{0, node}}, 1);
             RadixIter<V> walk(*node, 1);
             walk.next();
         },
         "radix path is at most 17 nodes"},
        {"a patch key projection that breaks the order",
         [] {
             CellStore store;
             auto token = CancellationToken::create();
             // The map is sorted by the unprojected keys. The projection turns 1, 2 into 9, 8, so
             // the patch sees descending keys although its input was in order.
             std::map<u128, V> upserts{{1, 1}, {2, 2}};
             radix_apply_patch(store, std::move(upserts), std::set<u128>{}, *token,
                               [](u128 key) { return 10 - key; });
         },
         "radix patch input must be strictly key-sorted"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.operation), c.text) << c.why;
}

// ---- Digest slot ------------------------------------------------------------------

RadixDigest digest_of(std::uint8_t fill) {
    RadixDigest digest;
    digest.fill(fill);
    return digest;
}

// Gives each node without a digest a dummy one. A slot already set keeps its digest, so this can
// run again after an edit to refill just the slots the edit cleared.
template <class V>
void fill_digests(const RadixNode<V>& node) {
    node.digest().get_or_compute([] { return std::optional<RadixDigest>(digest_of(1)); });
    for (const auto& child : node.children()) fill_digests(*child);
}

// Node identity is the address, so the sets are comparable only while some store keeps the
// collected nodes alive; a freed address could be given to a new node.
template <class V>
void collect_nodes(const RadixNode<V>& node, std::set<const RadixNode<V>*>& out) {
    out.insert(&node);
    for (const auto& child : node.children()) collect_nodes(*child, out);
}

TEST(RadixStore, NewNodesStartWithoutDigestAndSharedNodesKeepTheirs) {
    std::vector<u128> keys;
    for (std::uint32_t row = 1; row <= 3000; ++row) keys.push_back(cell_key(row, 1 + row % 7));
    CellStore store = inserted_of<256>(keys);
    fill_digests(store.root());
    std::set<const RadixNode<std::uint64_t>*> old_nodes;
    collect_nodes(store.root(), old_nodes);

    // Row 1500 was stored in column 1 + 1500 % 7 = 3, so column 2 is a new key, while row 20 is in
    // column 7 and is really removed. The 3000 rows make a root, 3 branches and 750 leaves; the
    // edits replace the root, two branches and two leaves, leaving 749 of 754 nodes shared.
    CellStore edited = store;
    edited.insert(cell_key(1500, 2), 1);
    edited.remove(cell_key(20, 1 + 20 % 7));
    std::set<const RadixNode<std::uint64_t>*> new_nodes;
    collect_nodes(edited.root(), new_nodes);

    std::size_t shared = 0;
    for (const auto* node : new_nodes) {
        bool is_shared = old_nodes.contains(node);
        EXPECT_EQ(node->digest().get() != nullptr, is_shared);
        shared += is_shared;
    }
    EXPECT_GT(shared, new_nodes.size() / 2);
    EXPECT_LT(shared, new_nodes.size());
    for (const auto* node : old_nodes) EXPECT_NE(node->digest().get(), nullptr);
}

// A store no snapshot shares changes the nodes on the path in place: no node is made, the
// digests of the changed path are forgotten and every other node keeps its own. Once a
// snapshot shares the nodes, the next edit copies the path again and the snapshot sees
// nothing of it.
TEST(RadixStore, AStoreHeldAloneIsChangedInPlace) {
    std::vector<u128> keys;
    for (std::uint32_t row = 1; row <= 3000; ++row) keys.push_back(cell_key(row, 1 + row % 7));
    CellStore store = bulk_of<256>(keys);
    CellStore snapshot = store;
    store.insert(cell_key(1500, 2), 1);  // shared with the snapshot: copies the path
    // Dropping the snapshot leaves the store as the sole holder of its nodes, the condition for
    // editing in place.
    snapshot = CellStore();

    std::set<const RadixNode<std::uint64_t>*> before;
    // The digests are filled after the node set is taken and before the first edit, so an empty
    // slot afterwards can only come from that edit.
    collect_nodes(store.root(), before);
    fill_digests(store.root());
    const RadixNode<std::uint64_t>* leaf_of_1500 = &store.root();
    while (leaf_of_1500->is_branch())
        leaf_of_1500 =
            leaf_of_1500->find_child(radix_digit(cell_key(1500, 2), leaf_of_1500->depth()));

    struct Edit {
        const char* what;
        std::function<void(CellStore&)> apply;
    };
    const Edit edits[] = {
        {"replace", [](CellStore& s) { EXPECT_TRUE(s.insert(cell_key(1500, 2), 2).has_value()); }},
        {"add beside",
         [](CellStore& s) { EXPECT_FALSE(s.insert(cell_key(1500, 6), 3).has_value()); }},
        {"remove", [](CellStore& s) { EXPECT_TRUE(s.remove(cell_key(1500, 6)).has_value()); }},
        {"change the value", [](CellStore& s) { *s.value_for_change(cell_key(1500, 2)) = 4; }},
    };
    const auto initial = contents(store);
    std::map<u128, std::uint64_t> expected(initial.begin(), initial.end());
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        edit.apply(store);
        std::set<const RadixNode<std::uint64_t>*> after;
        collect_nodes(store.root(), after);
        EXPECT_EQ(after, before) << "no node made or dropped";
        EXPECT_EQ(leaf_of_1500->digest().get(), nullptr);
        EXPECT_EQ(store.root().digest().get(), nullptr);
        std::size_t kept = 0;
        for (const auto* node : after) kept += node->digest().get() != nullptr;
        EXPECT_GT(kept, after.size() / 2);
        // Refilling restores the starting state. Otherwise the next edit would find the path's
        // slots already empty and the check would prove nothing.
        fill_digests(store.root());
    }
    // Column 6 was added and removed again, so the four edits together change one value.
    expected[cell_key(1500, 2)] = 4;
    EXPECT_EQ(contents(store),
              (std::vector<std::pair<u128, std::uint64_t>>(expected.begin(), expected.end())));
    // An absent key gives a null pointer, so value_for_change never adds an entry.
    EXPECT_EQ(store.value_for_change(cell_key(1500, 5)), nullptr);
    EXPECT_EQ(shape_rule_violation(store.root(), 256), "");

    // Shared again: the snapshot keeps its value and its nodes while the store changes.
    fill_digests(store.root());
    snapshot = store;
    *store.value_for_change(cell_key(1500, 2)) = 5;
    store.insert(cell_key(2999, 7), 6);
    EXPECT_EQ(*radix_get(snapshot.root(), cell_key(1500, 2)), 4u);
    EXPECT_EQ(*radix_get(store.root(), cell_key(1500, 2)), 5u);
    EXPECT_NE(&store.root(), &snapshot.root());
    EXPECT_NE(snapshot.root().digest().get(), nullptr);
    EXPECT_EQ(shape_rule_violation(store.root(), 256), "");
}

TEST(RadixStore, DigestSlotIsComputedOnceUnderConcurrentRequests) {
    CellStore store = inserted_of<256>(column_a_rows(1, 10));
    const RadixDigestSlot& slot = store.root().digest();

    // A computation that gives nothing (cancelled) leaves the slot unset.
    EXPECT_EQ(slot.get_or_compute([] { return std::optional<RadixDigest>(); }), nullptr);
    EXPECT_EQ(slot.get(), nullptr);

    std::atomic<int> computations{0};
    std::vector<std::thread> threads;
    std::vector<const RadixDigest*> seen(8);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. Each
        // thread writes its own element of seen, and the joins come before any read, so no lock is
        // needed.
        threads.emplace_back([&, t] {
            seen[t] = slot.get_or_compute([&] {
                ++computations;
                // The pause keeps the first computation running long enough for the other threads
                // to ask in the meantime.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return std::optional<RadixDigest>(digest_of(static_cast<std::uint8_t>(t + 1)));
            });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(computations, 1);
    for (const RadixDigest* digest : seen) EXPECT_EQ(digest, slot.get());
    ASSERT_NE(slot.get(), nullptr);
    // Any of the threads may win, but each fills with t + 1, that is 1..8, so a zero byte would
    // mean that an unwritten digest was published.
    EXPECT_NE((*slot.get())[0], 0);
}

}  // namespace
