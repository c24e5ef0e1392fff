// Name lookups sit on the evaluator's hot path: every call node of every formula.

#include <benchmark/benchmark.h>

#include "calculation/functions/registry.hpp"

namespace {

using gridmint::calculation::functions::lookup_builtin_function;

void lookup_name(benchmark::State& state, const char* name) {
    for (auto _ : state)
        benchmark::DoNotOptimize(lookup_builtin_function(name));
}

BENCHMARK_CAPTURE(lookup_name, upper_case, "SUM");
BENCHMARK_CAPTURE(lookup_name, mixed_case, "VLookup");
BENCHMARK_CAPTURE(lookup_name, prefixed, "_xlfn.xlookup");
BENCHMARK_CAPTURE(lookup_name, alias, "stdev");
BENCHMARK_CAPTURE(lookup_name, unknown, "_xlfn.myfunc");

}  // namespace
