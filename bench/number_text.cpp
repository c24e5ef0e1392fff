// Numbers written as text, as "&", CONCAT, TEXTJOIN and LEN do it for every cell they
// join: 4096 numbers of one kind appended to one reused buffer per iteration. And texts
// read as numbers, as arithmetic on a column of texts does: 4096 texts of one kind per
// iteration, against the plain decimal parse alone as the baseline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/number_text.hpp"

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

std::vector<gridmint::calculation::EvalValue> texts(std::string (*make)(int)) {
    std::vector<gridmint::calculation::EvalValue> values;
    values.reserve(count);
    for (int i = 0; i < count; ++i)
        values.push_back(gridmint::calculation::EvalValue::text(make(i)));
    return values;
}

void coerce_all(benchmark::State& state, std::string (*make)(int)) {
    const auto values = texts(make);
    const runtime::TextReading reading{runtime::DateSystem::Excel1900, 45366.0};
    for (auto _ : state) {
        double sum = 0;
        for (const auto& value : values)
            sum += runtime::coerce_to_number(value, reading).value_or(0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// What coercion of a text cost before it read more than plain decimals.
void plain_parse_all(benchmark::State& state, std::string (*make)(int)) {
    const auto values = texts(make);
    for (auto _ : state) {
        double sum = 0;
        for (const auto& value : values)
            sum +=
                runtime::parse_number_text(runtime::trim_white_space(value.as_text())).value_or(0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

std::string plain_text(int i) {
    return std::to_string((i * 37 - 5000) / 100.0);
}
std::string word_text(int i) {
    return "item " + std::to_string(i);
}
std::string date_text(int i) {
    return "2024-" + std::to_string(i % 12 + 1) + "-" + std::to_string(i % 28 + 1);
}
std::string grouped_text(int i) {
    return "$" + std::to_string(i % 9 + 1) + "," + std::to_string(100 + i % 900) + ".50";
}

BENCHMARK_CAPTURE(plain_parse_all, plain_decimals, plain_text);
BENCHMARK_CAPTURE(coerce_all, plain_decimals, plain_text);
BENCHMARK_CAPTURE(plain_parse_all, words, word_text);
BENCHMARK_CAPTURE(coerce_all, words, word_text);
BENCHMARK_CAPTURE(coerce_all, iso_dates, date_text);
BENCHMARK_CAPTURE(coerce_all, currency_grouped, grouped_text);

}  // namespace
