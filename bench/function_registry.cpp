// Name lookups sit on the evaluator's hot path: every call node of every formula. The
// allocations counter reports heap allocations per lookup (expected 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "calculation/functions/registry.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Every heap allocation of this program is counted. The replaced pair allocates with
// malloc and frees with free, which the compiler cannot see across the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using gridmint::calculation::functions::lookup_builtin_function;

void lookup_name(benchmark::State& state, const char* name) {
    benchmark::DoNotOptimize(lookup_builtin_function(name));  // builds the registry first
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) benchmark::DoNotOptimize(lookup_builtin_function(name));
    const std::uint64_t made = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocations_per_lookup"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

BENCHMARK_CAPTURE(lookup_name, upper_case, "SUM");
BENCHMARK_CAPTURE(lookup_name, mixed_case, "VLookup");
BENCHMARK_CAPTURE(lookup_name, prefixed, "_xlfn.xlookup");
BENCHMARK_CAPTURE(lookup_name, alias, "stdev");
BENCHMARK_CAPTURE(lookup_name, unknown, "_xlfn.myfunc");

}  // namespace
