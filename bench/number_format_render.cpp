// Numbers rendered under a number-format code, as TEXT and DOLLAR do it for every cell
// they are filled down over: 4096 numbers of one kind under one format per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "calculation/functions/number_format_render.hpp"

namespace {

using gridmint::calculation::functions::render_number_format;

constexpr int count = 4096;

void render_all(benchmark::State& state, std::string_view format, double (*make)(int)) {
    std::vector<double> values;
    values.reserve(count);
    for (int i = 0; i < count; ++i) values.push_back(make(i));
    for (auto _ : state) {
        for (double x : values) {
            auto text = render_number_format(format, x, gridmint::workbook::DateSystem::Excel1900);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

double whole(int i) {
    return static_cast<double>(i * 37 - 5000);
}
double prices(int i) {
    return (i * 37 - 5000) / 100.0;
}
double quotients(int i) {
    return (i + 1) / 7.0;
}
double shares(int i) {
    return (i % 1000) / 997.0;
}

BENCHMARK_CAPTURE(render_all, whole_grouped, "#,##0", whole);
BENCHMARK_CAPTURE(render_all, prices_two_places, "#,##0.00", prices);
BENCHMARK_CAPTURE(render_all, quotients_two_places, "0.00", quotients);
BENCHMARK_CAPTURE(render_all, shares_percent, "0.0%", shares);
BENCHMARK_CAPTURE(render_all, quotients_currency_literal, "\"$\"#,##0.000\" net\"", quotients);
// Dates and times, and a format of two sections.
double serials(int i) {
    return 45000 + i / 97.0;
}
BENCHMARK_CAPTURE(render_all, serials_date_time, "yyyy-mm-dd hh:mm:ss", serials);
BENCHMARK_CAPTURE(render_all, prices_accounting, "#,##0.00_);(#,##0.00)", prices);

}  // namespace
