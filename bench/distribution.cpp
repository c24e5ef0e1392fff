// Distribution members whose cost is in their iterations: the quantile solver over the
// double-double continued fraction (T.INV, F.INV, BETA.INV, GAMMA.INV), the Stirling and
// asymptotic forms of huge beta parameters, the inverse normal, the binomial search and
// the incomplete gamma series behind GAMMA.DIST and the cumulative POISSON.DIST.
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
    // The counters hold the last evaluation's.
    state.counters["function_iterations"] = static_cast<double>(loop.counters.function_iterations);
}

BENCHMARK_CAPTURE(evaluate, norm_s_inv, std::string("NORM.S.INV(0.001)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, t_dist, std::string("T.DIST(1.3,12,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, t_inv, std::string("T.INV(0.975,12)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, f_inv, std::string("F.INV(0.95,4,12)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, beta_inv, std::string("BETA.INV(0.2,2,5)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, gamma_inv, std::string("GAMMA.INV(0.3,2,3)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, beta_dist_stirling, std::string("BETA.DIST(0.4,5000,7000,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, beta_dist_asymptotic,
                  std::string("BETA.DIST(0.5001,2000000,2000000,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, binom_inv, std::string("BINOM.INV(100000,0.3,0.7)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, gamma_dist, std::string("GAMMA.DIST(2.5,3,1,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, gamma_dist_large_shape, std::string("GAMMA.DIST(5000,5000,1,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, poisson_cumulative, std::string("POISSON.DIST(500,500,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, hypgeom_cumulative,
                  std::string("HYPGEOM.DIST(400,1000,5000,12000,TRUE)"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
