// One call each of the Bessel kernels on their costlier branches, of the complex number
// functions (parse, scaled arithmetic, render) and of CONVERT with a prefixed unit.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

void formula_call(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(bench::empty_workbook(), 1);
    auto parsed = loop.parse(formula);
    bench::time_scalar(state, loop, parsed.expr);
}

BENCHMARK_CAPTURE(formula_call, besselj_series, std::string("BESSELJ(30,5)"));
BENCHMARK_CAPTURE(formula_call, besselj_backward, std::string("BESSELJ(50,200)"));
BENCHMARK_CAPTURE(formula_call, bessely_series, std::string("BESSELY(20,3)"));
BENCHMARK_CAPTURE(formula_call, besselk_quadrature, std::string("BESSELK(2.5,10)"));
BENCHMARK_CAPTURE(formula_call, besseli_series, std::string("BESSELI(100,2)"));
BENCHMARK_CAPTURE(formula_call, improduct,
                  std::string("IMPRODUCT(\"1.5+2.25i\",\"-3-4i\",\"0.5i\")"));
BENCHMARK_CAPTURE(formula_call, impower_integral, std::string("IMPOWER(\"1.0001+0.5i\",1000)"));
BENCHMARK_CAPTURE(formula_call, convert_prefixed, std::string("CONVERT(12.5,\"km2\",\"uk_acre\")"));

}  // namespace
