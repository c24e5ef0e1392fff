// Numbers written as text, as "&", CONCAT, TEXTJOIN and LEN do it for every cell they
// join: 4096 numbers of one kind appended to one reused buffer per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/runtime/coercion.hpp"

namespace {

namespace runtime = gridmint::calculation::runtime;

constexpr int count = 4096;

std::vector<double> numbers(double (*make)(int)) {
    std::vector<double> values;
    values.reserve(count);
    for (int i = 0; i < count; ++i) values.push_back(make(i));
    return values;
}

void append_all(benchmark::State& state, double (*make)(int)) {
    const std::vector<double> values = numbers(make);
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (double x : values) runtime::append_number_display_text(out, x);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Cell values as typed: whole numbers, prices with two decimals.
BENCHMARK_CAPTURE(append_all, integers, [](int i) { return static_cast<double>(i * 37 - 5000); });
BENCHMARK_CAPTURE(append_all, two_decimals, [](int i) { return (i * 37 - 5000) / 100.0; });
// Computed values whose shortest digits run to 16 or 17 and must be rounded to 15.
BENCHMARK_CAPTURE(append_all, quotients, [](int i) { return (i + 1) / 7.0; });
BENCHMARK_CAPTURE(append_all, square_roots, [](int i) { return std::sqrt(i + 2.0) * 1e5; });
// Magnitudes written with an exponent.
BENCHMARK_CAPTURE(append_all, large_and_tiny,
                  [](int i) { return i % 2 ? (i + 1) * 1.1e20 : (i + 1) * 3.3e-22; });

}  // namespace
