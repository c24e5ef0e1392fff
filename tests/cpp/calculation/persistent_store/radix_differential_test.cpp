// A seeded differential test: random batches of inserts, removals and patches applied to
// a RadixStore and to a std::map must agree after every batch, and after every batch the
// tree must have exactly the shape of a bulk build of the same content. Snapshots taken
// along the way must read back unchanged at the end.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calculation/persistent_store/patch.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_test_support.hpp"

namespace {

using namespace gridmint::calculation::persistent_store;
using namespace gridmint::calculation::persistent_store::testing;
using gridmint::calculation::CancellationToken;

using V = std::uint64_t;
using Model = std::map<u128, V>;

// Keys clustered the way cells are (a few sheets, mostly low rows and columns), with some
// far rows and columns and a few arbitrary 128-bit keys sharing long prefixes.
u128 random_key(std::mt19937_64& random) {
    // One draw picks the kind of key. Below 3 it is an arbitrary key with the top bits 0xABCD,
    // below 80 a low row and low column, from 80 to 89 a low row with any column, and from 90 any
    // row and column.
    std::uint64_t pick = random() % 100;
    if (pick < 3) return (u128{0xABCD} << 112) | (u128{random() % 64} << 40) | (random() % 512);
    std::uint32_t sheet = 1 + static_cast<std::uint32_t>(random() % 3);
    std::uint32_t row = pick < 90 ? 1 + random() % 1500 : 1 + random() % 1048576;
    std::uint32_t column = pick < 80 ? 1 + random() % 12 : 1 + random() % 16384;
    return stored_key(sheet, row, column);
}

// A key of the model (when it has any) near a random key, so removals mostly hit.
u128 existing_key(std::mt19937_64& random, const Model& model) {
    // One call in five takes a plain random key that may be absent, so removals that miss are
    // covered too. Otherwise the first key at or after a random one is taken, wrapping round to
    // the smallest key past the end.
    if (model.empty() || random() % 5 == 0) return random_key(random);
    auto near = model.lower_bound(random_key(random));
    return near == model.end() ? model.begin()->first : near->first;
}

// A failed ASSERT leaves this function but not its caller, which has to ask for the failure
// itself. The probes draw from the caller's generator, so changing their number changes all later
// batches of a seed.
template <std::size_t C>
void expect_matches(const RadixStore<V, C>& store, const Model& model, std::mt19937_64& random,
                    const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(store.len(), model.size());
    ASSERT_EQ(store.root().count(), model.size());
    RadixIter<V> walk(store);
    // Both sides are walked in step, which checks order, keys and values at once. The extra call
    // after the loop catches a walk that yields too much.
    for (const auto& [key, value] : model) {
        auto item = walk.next();
        ASSERT_TRUE(item.has_value());
        ASSERT_EQ(item->key, key);
        ASSERT_EQ(item->value, value);
    }
    ASSERT_FALSE(walk.next().has_value());
    for (int i = 0; i < 50; ++i) {
        u128 key = random_key(random);
        auto found = model.find(key);
        const V* value = radix_get(store.root(), key);
        ASSERT_EQ(value != nullptr, found != model.end());
        if (value != nullptr) {
            ASSERT_EQ(*value, found->second);
        }
    }
    // The model is copied because it is still needed, and the copy can be consumed by the build.
    auto rebuilt = RadixStore<V, C>::bulk_build(Model(model));
    ASSERT_EQ(shape_difference(store.root(), rebuilt.root()), "");
}

// The operations are counted in keys, not batches. A batch has 1 to 300 of them and is always
// finished, so a run can go up to 299 past the number asked for.
template <std::size_t C>
void run_differential(std::uint64_t seed, std::size_t operations) {
    std::mt19937_64 random(seed);
    RadixStore<V, C> store;
    Model model;
    std::vector<std::pair<RadixStore<V, C>, Model>> snapshots;
    // Each written value is new, so a stale value left behind by an overwrite cannot pass for the
    // current one.
    V next_value = 1;

    std::size_t done = 0;
    for (std::size_t batch = 0; done < operations; ++batch) {
        std::size_t size = 1 + random() % 300;
        std::uint64_t kind = random() % 3;
        if (kind == 0) {
            for (std::size_t i = 0; i < size; ++i) {
                u128 key = random_key(random);
                V value = next_value++;
                auto old = model.find(key);
                auto replaced = store.insert(key, value);
                ASSERT_EQ(replaced.has_value(), old != model.end());
                if (replaced) {
                    ASSERT_EQ(*replaced, old->second);
                }
                // The model is updated last, because old points at the entry that this line
                // overwrites.
                model[key] = value;
            }
        } else if (kind == 1) {
            for (std::size_t i = 0; i < size; ++i) {
                u128 key = existing_key(random, model);
                auto old = model.find(key);
                auto removed = store.remove(key);
                ASSERT_EQ(removed.has_value(), old != model.end());
                if (removed) {
                    ASSERT_EQ(*removed, old->second);
                    model.erase(old);
                }
            }
        } else {
            std::map<u128, V> upserts;
            std::set<u128> removals;
            for (std::size_t i = 0; i < size; ++i) {
                if (random() % 2 == 0)
                    upserts[random_key(random)] = next_value++;
                else
                    removals.insert(existing_key(random, model));
            }
            // Removals come first, so a key in both sets ends up stored, which is the rule
            // radix_apply_patch follows. The model has to be updated here, before both sets are
            // moved into the patch.
            for (u128 key : removals) model.erase(key);
            for (const auto& [key, value] : upserts) model[key] = value;
            auto token = CancellationToken::create();
            auto count = radix_apply_patch(store, std::move(upserts), std::move(removals), *token);
            ASSERT_TRUE(count.has_value());
            ASSERT_EQ(*count, model.size());
        }
        done += size;
        expect_matches(store, model, random, "batch " + std::to_string(batch));
        // Without this the run would go on after a mismatch and bury the first failure under later
        // ones.
        if (::testing::Test::HasFatalFailure()) return;
        if (batch % 10 == 0) {
            ASSERT_EQ(shape_rule_violation(store.root(), C), "") << "batch " << batch;
        }
        // The copied store shares its nodes with the live one, so a later batch that wrote into a
        // shared node would show up when the snapshots are read again.
        if (batch % 40 == 0) snapshots.emplace_back(store, model);
    }
    for (std::size_t i = 0; i < snapshots.size(); ++i)
        expect_matches(snapshots[i].first, snapshots[i].second, random,
                       "snapshot " + std::to_string(i));
}

TEST(RadixDifferential, MatchesAnOrderedMapAndTheBulkBuildShape) {
    run_differential<radix_default_leaf_capacity>(20261215, 120000);
}

// With a capacity of 4, five keys already need a branch, so splits and collapses happen with small
// groups of keys as well.
TEST(RadixDifferential, SmallLeavesMakeDeepTreesThatStillMatch) {
    run_differential<4>(77, 30000);
}

TEST(RadixDifferential, SheetStoreCapacity) {
    run_differential<radix_sheet_store_leaf_capacity>(146, 30000);
}

}  // namespace
