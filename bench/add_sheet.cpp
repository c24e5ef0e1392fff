// 5,000 sheets added one call at a time through the service, as Workbook.add_sheet does,
// to a workbook created new.
//
//   cmake --build build -j2 --target bench_add_sheet && build/bench/bench_add_sheet
//
// The run reports the mean time per call over the first and the last 500 calls: adding a
// sheet must not cost more because many sheets are already there.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "interop/service/edit.hpp"
#include "interop/service/session_state.hpp"

namespace {

using namespace gridmint;

constexpr int SHEETS = 5000;
constexpr int WINDOW = 500;

void BM_AddSheetCalls(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        interop::service::SessionState session = interop::service::new_session_state();
        state.ResumeTiming();
        double first_window = 0, last_window = 0;
        for (int call = 0; call < SHEETS; ++call) {
            const auto start = std::chrono::steady_clock::now();
            auto added =
                interop::service::edit::add_sheet(session, "Added " + std::to_string(call));
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!added) state.SkipWithError("add_sheet failed");
            if (call < WINDOW) first_window += seconds;
            if (call >= SHEETS - WINDOW) last_window += seconds;
        }
        state.counters["first_500_us_per_call"] = first_window / WINDOW * 1e6;
        state.counters["last_500_us_per_call"] = last_window / WINDOW * 1e6;
    }
}

BENCHMARK(BM_AddSheetCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
