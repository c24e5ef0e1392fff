// Benchmarks of the persistent radix store over a million cell keys.
//
//   scripts/test   (configures build/ and installs libbenchmark-dev when missing), then
//   cmake --build build -j3 --target bench_radix_store && build/bench/bench_radix_store
//
// The keys are those of a sheet of 50,000 rows by 20 columns (row-major cell keys), the
// values 64-bit integers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/persistent_store/patch.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_store.hpp"

namespace {

using gridmint::base::u128;
using gridmint::calculation::CancellationToken;
using namespace gridmint::calculation::persistent_store;

using Store = RadixStore<std::uint64_t>;

// Times bulk building, point lookups, a full walk, single inserts and a merged patch on one store
// of 1,000,000 entries. The sorted pairs and the store built from them are function-local statics,
// made on first use and then shared by the benchmarks. Read benchmarks use the shared store
// directly, while writing ones work on a copy, so the results don't depend on which benchmarks ran
// before. The random generators have fixed seeds, and teardown of a built or changed store happens
// with the timer paused.
constexpr std::uint32_t rows = 50'000;
constexpr std::uint32_t columns = 20;

// Rows and columns count from 1, and a zero would wrap around in the unsigned subtraction. The
// column takes the low 14 bits, so it must not exceed 16,384 or it would run into the row bits.
// Row 2, column 3 gives 1 * 16384 + 2 = 16386.
constexpr u128 cell_key(std::uint32_t row, std::uint32_t column) {
    return (static_cast<u128>(row - 1) << 14) | (column - 1);
}

// Row-major loops yield strictly ascending keys because the row sits above the column bits, so no
// sort is needed. The value is the entry's position: row 2, column 1 gets 20.
const std::vector<std::pair<u128, std::uint64_t>>& sorted_pairs() {
    static const auto pairs = [] {
        std::vector<std::pair<u128, std::uint64_t>> out;
        out.reserve(std::size_t{rows} * columns);
        for (std::uint32_t row = 1; row <= rows; ++row)
            for (std::uint32_t column = 1; column <= columns; ++column)
                out.emplace_back(cell_key(row, column), out.size());
        return out;
    }();
    return pairs;
}

// Const because later benchmarks count on exactly these entries; anything that writes must copy it
// first.
const Store& million() {
    static const Store store = Store::bulk_build(sorted_pairs());
    return store;
}

// Keys of empty cells (columns 21 to 40) at random rows.
std::vector<u128> absent_keys(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::set<u128> keys;
    // The set swallows repeated draws, so the loop runs until n distinct keys exist. Columns start
    // at 21, past the filled 20, which keeps these keys out of the store.
    while (keys.size() < n)
        keys.insert(cell_key(1 + random() % rows, columns + 1 + random() % columns));
    std::vector<u128> out(keys.begin(), keys.end());
    // The set hands its keys over in ascending order; shuffling makes the inserts land at
    // scattered places.
    std::shuffle(out.begin(), out.end(), random);
    return out;
}

void BM_BulkBuild(benchmark::State& state) {
    const auto& pairs = sorted_pairs();
    for (auto _ : state) {
        Store store = Store::bulk_build(pairs);
        benchmark::DoNotOptimize(store.root());
        state.PauseTiming();  // freeing the tree is not part of the build
        // Assigning an empty store releases the tree here, while the clock is stopped, instead of
        // at the end of the scope.
        store = Store();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_BulkBuild)->Unit(benchmark::kMillisecond);

void BM_LookupRandom(benchmark::State& state) {
    const Store& store = million();
    std::vector<u128> keys;
    for (const auto& pair : sorted_pairs()) keys.push_back(pair.first);
    // The order is shuffled once, before timing, so the loop pays only for the lookups and the key
    // reads.
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(1));
    std::size_t next = 0;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        // The result is dereferenced without a test, which holds because every key comes from the
        // pairs the store was built from.
        sum += *radix_get(store.root(), keys[next]);
        if (++next == keys.size()) next = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupRandom);

// Same lookups as the random benchmark but with ascending keys, so neighbouring lookups go to
// neighbouring entries; the difference between the two shows what access order costs.
void BM_LookupInKeyOrder(benchmark::State& state) {
    const Store& store = million();
    const auto& pairs = sorted_pairs();
    std::size_t next = 0;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        sum += *radix_get(store.root(), pairs[next].first);
        if (++next == pairs.size()) next = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupInKeyOrder);

void BM_Iterate(benchmark::State& state) {
    const Store& store = million();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        // An iterator is used up by its walk, so each round starts a new one. Adding both key and
        // value to the sum keeps the reads of both from being optimised away.
        RadixIter<std::uint64_t> walk(store);
        while (auto item = walk.next()) sum += item->value + static_cast<std::uint64_t>(item->key);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(store.len()));
}
BENCHMARK(BM_Iterate)->Unit(benchmark::kMillisecond);

// 1,000 inserts of new keys at random places into a copy of the million-entry store.
void BM_Insert1000(benchmark::State& state) {
    auto keys = absent_keys(1000, 2);
    for (auto _ : state) {
        // The copy is taken inside the timed part and starts again from the original entries, so
        // the 1,000 keys are new in every round.
        Store store = million();
        for (u128 key : keys) store.insert(key, 1);
        benchmark::DoNotOptimize(store.root());
        state.PauseTiming();
        store = Store();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Insert1000)->Unit(benchmark::kMicrosecond);

// A 1,000-item patch (600 upserts of new and existing cells, 400 removals) merged into a
// copy of the million-entry store.
void BM_Patch1000(benchmark::State& state) {
    std::mt19937_64 random(3);
    auto fresh = absent_keys(300, 4);
    std::vector<u128> existing;
    std::set<u128> picked;
    while (picked.size() < 700)
        picked.insert(cell_key(1 + random() % rows, 1 + random() % columns));
    existing.assign(picked.begin(), picked.end());
    std::shuffle(existing.begin(), existing.end(), random);
    // Nothing here cancels this token, so it serves all rounds.
    auto token = CancellationToken::create();
    for (auto _ : state) {
        state.PauseTiming();
        std::map<u128, std::uint64_t> upserts;
        std::set<u128> removals;
        for (u128 key : fresh) upserts.emplace(key, 1);
        // The shuffled existing keys are split without overlap: the first 300 are overwritten with
        // 2 and the next 400 removed. With the 300 fresh keys that makes 1,000 items, and a
        // patched store should hold 1,000,000 + 300 - 400 = 999,900 entries.
        for (std::size_t i = 0; i < 300; ++i) upserts.emplace(existing[i], 2);
        for (std::size_t i = 300; i < 700; ++i) removals.insert(existing[i]);
        Store store = million();
        state.ResumeTiming();
        // Both containers are moved into the call, which is why they are rebuilt in the paused
        // part of every round.
        auto count = radix_apply_patch(store, std::move(upserts), std::move(removals), *token);
        benchmark::DoNotOptimize(count);
        state.PauseTiming();
        store = Store();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Patch1000)->Unit(benchmark::kMicrosecond);

}  // namespace
