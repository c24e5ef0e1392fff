// The coupon walks of the securities family over a bond with 400 quarterly coupons
// (2000-01-15 to 2100-01-15): PRICE and DURATION discount the schedule once, YIELD and
// ODDFYIELD solve for the yield, ACCRINT locates the few quasi-coupon dates it needs by
// month arithmetic (paying for the periods up front like the others).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

void evaluate(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(bench::empty_workbook(), 5);
    auto parsed = loop.parse(formula);
    bench::time_scalar(state, loop, parsed.expr, bench::number_result);
}

// 36540 is 2000-01-15, 73065 is 2100-01-15, 36600 is 2000-03-15.
BENCHMARK_CAPTURE(evaluate, price, std::string("PRICE(36600,73065,0.05,0.06,100,4)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, duration, std::string("DURATION(36600,73065,0.05,0.06,4)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, yield, std::string("YIELD(36600,73065,0.05,85,100,4)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, oddfyield,
                  std::string("ODDFYIELD(36600,73065,36540,36650,0.05,85,100,4)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, accrint, std::string("ACCRINT(36540,36650,73000,0.05,1000,4)"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
