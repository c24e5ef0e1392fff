// The regular-expression functions and TEXTSPLIT over one long text (about 60 kB): the
// pattern compiled once per call, every match found with the JIT program.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

// Sheet1!A1: 10000 words "w123," in a row.
const wb::WorkbookModel& long_text() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            std::string text;
            for (int i = 0; i < 10000; ++i) text += "w" + std::to_string(i % 1000) + ",";
            (void)loader.insert_new_cell(1, 1, bench::text_cell(std::move(text)), {});
        });
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(long_text(), 5);
    loop.context.options.limits.max_function_iterations = 1000000000;
    loop.context.options.limits.max_text_bytes = 1 << 20;
    auto parsed = loop.parse(formula);
    bench::time_array(state, loop, parsed.expr);
}

BENCHMARK_CAPTURE(evaluate, regexreplace_all, std::string("REGEXREPLACE(A1,\"w(\\d+)\",\"<$1>\")"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, regexextract_all, std::string("REGEXEXTRACT(A1,\"\\d+\",1)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, textsplit, std::string("TEXTSPLIT(A1,\",\")"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, textsplit_caseless, std::string("TEXTSPLIT(A1,\"W1\",,,1)"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
