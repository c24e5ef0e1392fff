// Parsing typical formulas, as done once per formula cell on open and after each edit.
#include <benchmark/benchmark.h>

#include <string>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/lexer.hpp"
#include "calculation/parser.hpp"

namespace {

using namespace gridmint::calculation;

// Mixes nested calls, references to other sheets, whole columns and quoted text. Adjacent literals
// are joined, so the reference split across two lines reads $A$2:$A$500.
const std::string kNested =
    "IF(AND($A2>0,ISNUMBER(B2)),ROUND(SUMIFS(Data!$C:$C,Data!$A:$A,$A2,Data!$B:$B,\">=\"&B$1)/"
    "MAX(1,COUNTIFS(Data!$A:$A,$A2)),2),IFERROR(INDEX(Lookup!$B$2:$B$500,MATCH($A2,Lookup!$A$2:$A$"
    "500,0)),"
    "\"n/a\"))";

void parse(benchmark::State& state, const std::string& text) {
    // Limits and catalog are prepared once, outside the loop, so only parsing is timed.
    const CalculationLimits limits;
    const auto& catalog = functions::builtin_catalog_services();
    for (auto _ : state) {
        auto parsed = parse_formula(text, limits, catalog);
        benchmark::DoNotOptimize(parsed);
    }
}

// Splits the text into tokens without building an expression, and so needs no function catalog.
void lex(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto tokens = tokenize(text, 8192);
        benchmark::DoNotOptimize(tokens);
    }
}

BENCHMARK_CAPTURE(parse, sum_range, std::string("SUM(A1:A100)"));
BENCHMARK_CAPTURE(parse, if_product, std::string("IF(A1>0,B1*C1,\"\")"));
BENCHMARK_CAPTURE(parse, nested_200, kNested);
// Uses the same text as the parse capture above, so the two times can be compared directly.
BENCHMARK_CAPTURE(lex, nested_200, kNested);

}  // namespace
