// Exact-match lookups repeated in many formula cells over one table.
//
// - vlookup_cells: VLOOKUP over 100,000 rows of numbers in 10,000 formulas evaluated one
//   after another in one context, their lookup values spread evenly over the table.
// - ExactLookupCalculation/rows: the full calculation of a workbook whose A1:A<rows> hold
//   distinct text keys (B the row numbers) and whose C1:D20000 hold 20,000
//   =VLOOKUP("key..",$A$1:$B$<rows>,2,FALSE) and 20,000 =MATCH("key..",$A$1:$A$<rows>,0).
//   A scan per lookup costs lookups x rows; an index of the table, lookups. The figures
//   for 2,000 and 200,000 rows show which of the two the calculation pays.
// - ExactXmatchCalculation/rows: the same table with 20,000 =XMATCH("key..",$A$1:$A$<rows>)
//   and 20,000 =XMATCH("key..",$A$1:$A$<rows>,0,-1).
// - EqualityCriterionCalculation/rows: the same table with 20,000
//   =COUNTIF($A$1:$A$<rows>,"key..") and 20,000 =SUMIF($A$1:$A$<rows>,"key..",$B$1:$B$<rows>).
// - IncrementalLookupRecalculation/rows: the VLOOKUP and MATCH table with the keys joined
//   to H1; each iteration edits H1 and times the incremental recalculation of the 40,000
//   lookups, which take up the index the previous calculation kept.
//
//   cmake --build build -j3 --target bench_lookup_match && build/bench/bench_lookup_match
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "calculation/pipeline/edit_batch.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval::expression;
namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;
namespace pipeline = gridmint::calculation::pipeline;

constexpr std::uint32_t table_rows = 100000;
constexpr std::uint32_t lookup_cells = 10000;

// A1:A100000 = 1..100000, B = 2 x A; C1:C10000 the lookup values 10, 20, ..., 100000.
const wb::WorkbookModel& lookup_table() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= table_rows; ++row) {
                (void)loader.insert_new_cell(row, 1, bench::number_cell(row), {});
                (void)loader.insert_new_cell(row, 2, bench::number_cell(2.0 * row), {});
                if (row <= lookup_cells)
                    (void)loader.insert_new_cell(row, 3, bench::number_cell(10.0 * row), {});
            }
        });
    return model;
}

void vlookup_cells(benchmark::State& state, const std::string& table) {
    bench::FormulaLoop loop(lookup_table(), 4);
    std::vector<ParsedFormula> formulas;
    formulas.reserve(lookup_cells);
    for (std::uint32_t row = 1; row <= lookup_cells; ++row)
        formulas.push_back(
            loop.parse("VLOOKUP(C" + std::to_string(row) + "," + table + ",2,FALSE)"));
    for (auto _ : state) {
        double checksum = 0;
        for (std::uint32_t row = 1; row <= lookup_cells; ++row) {
            loop.frame.row = row;
            EvalResult result = loop.scalar(formulas[row - 1].expr);
            checksum += result.value.as_number();
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(state.iterations() * lookup_cells);
}

BENCHMARK_CAPTURE(vlookup_cells, bounded_table, std::string("$A$1:$B$100000"))
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(vlookup_cells, whole_columns, std::string("A:B"))
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

constexpr std::uint32_t lookup_formulas = 20000;

std::string key_text(std::uint64_t number) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "key%06llu", static_cast<unsigned long long>(number));
    return buffer;
}

// The formulas of one row of the keyed table: the key (a text literal) and the table's
// last row give the texts of columns C, D, ...
using RowFormulas = std::vector<std::string> (*)(const std::string& key, const std::string& last);

std::vector<std::string> vlookup_and_match(const std::string& key, const std::string& last) {
    return {"VLOOKUP(" + key + ",$A$1:$B$" + last + ",2,FALSE)",
            "MATCH(" + key + ",$A$1:$A$" + last + ",0)"};
}
std::vector<std::string> two_lengths(const std::string& key, const std::string&) {
    return {"LEN(" + key + ")", "LEN(" + key + ")"};
}
std::vector<std::string> xmatch_both_ways(const std::string& key, const std::string& last) {
    return {"XMATCH(" + key + ",$A$1:$A$" + last + ")",
            "XMATCH(" + key + ",$A$1:$A$" + last + ",0,-1)"};
}
// The same lookups with the key joined to H1, which the workbook leaves blank: editing H1
// recalculates every lookup without changing the table.
std::vector<std::string> vlookup_and_match_of_h1(const std::string& key, const std::string& last) {
    return {"VLOOKUP(" + key + "&$H$1,$A$1:$B$" + last + ",2,FALSE)",
            "MATCH(" + key + "&$H$1,$A$1:$A$" + last + ",0)"};
}
std::vector<std::string> countif_and_sumif(const std::string& key, const std::string& last) {
    return {"COUNTIF($A$1:$A$" + last + "," + key + ")",
            "SUMIF($A$1:$A$" + last + "," + key + ",$B$1:$B$" + last + ")"};
}

// The keyed table with 20,000 rows of formulas from `formulas`.
std::shared_ptr<const wb::WorkbookModel> keyed_table(std::uint32_t rows, RowFormulas formulas) {
    const std::string last = std::to_string(rows);
    auto model = bench::one_sheet_workbook([&](wb::SheetCellLoader& loader) {
        for (std::uint32_t row = 1; row <= std::max(rows, lookup_formulas); ++row) {
            if (row <= rows) {
                (void)loader.insert_new_cell(
                    row, 1, bench::text_cell(key_text(std::uint64_t{row} * 7919 % rows)), {});
                (void)loader.insert_new_cell(row, 2, bench::number_cell(row), {});
            }
            if (row > lookup_formulas) continue;
            const std::string key = "\"" + key_text(std::uint64_t{row} * 104729 % rows) + "\"";
            std::uint32_t column = 3;
            for (std::string& text : formulas(key, last)) {
                wb::FormulaCell formula;
                formula.set_text(std::move(text));
                (void)loader.insert_new_cell(row, column++,
                                             wb::CellContent::formula(std::move(formula)), {});
            }
        }
    });
    return std::make_shared<const wb::WorkbookModel>(std::move(model));
}

void calculate_keyed_table(benchmark::State& state, RowFormulas formulas) {
    const auto model = keyed_table(static_cast<std::uint32_t>(state.range(0)), formulas);
    for (auto _ : state) {
        state.PauseTiming();
        auto session =
            std::make_unique<pipeline::CalculationSession>(pipeline::CalculationSession::open(
                gridmint::draft::WorkbookDraft::from_read(model, {}, nullptr)));
        session->limits.max_evaluated_cells = 2 * lookup_formulas;
        session->limits.max_delta_cells = 2 * lookup_formulas;
        state.ResumeTiming();
        auto delta = bench::calculate_session(*session, state);
        state.PauseTiming();
        if (delta)
            state.counters["changed_cells"] = static_cast<double>(delta->changed_cells.size());
        delta.reset();
        session.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * lookup_formulas);
}

void ExactLookupCalculation(benchmark::State& state) {
    calculate_keyed_table(state, vlookup_and_match);
}
void TableWithoutLookups(benchmark::State& state) {
    calculate_keyed_table(state, two_lengths);
}
void ExactXmatchCalculation(benchmark::State& state) {
    calculate_keyed_table(state, xmatch_both_ways);
}
void EqualityCriterionCalculation(benchmark::State& state) {
    calculate_keyed_table(state, countif_and_sumif);
}
// The recalculation (timed) after an edit of H1 outside the table (untimed), which
// recalculates the 40,000 lookups: the table's index, built by the first calculation, is
// kept, not built again.
void IncrementalLookupRecalculation(benchmark::State& state) {
    const auto model =
        keyed_table(static_cast<std::uint32_t>(state.range(0)), vlookup_and_match_of_h1);
    auto session =
        std::make_unique<pipeline::CalculationSession>(pipeline::CalculationSession::open(
            gridmint::draft::WorkbookDraft::from_read(model, {}, nullptr)));
    session->limits.max_evaluated_cells = 2 * lookup_formulas;
    session->limits.max_delta_cells = 2 * lookup_formulas;
    if (!bench::calculate_session(*session, state)) return;
    bool blank = true;
    for (auto _ : state) {
        state.PauseTiming();
        // H1 goes between the empty text and blank: every lookup is recalculated to the
        // same result.
        std::vector<gridmint::draft::batch::EditOperation> operations;
        if (blank)
            operations.push_back(
                gridmint::draft::batch::op::SetValue{1, 1, 8, wb::CellValue::text("")});
        else
            operations.push_back(gridmint::draft::batch::op::ClearCell{1, 1, 8});
        blank = !blank;
        auto applied = pipeline::apply_edit_batch_uncancellable(*session, session->revision(),
                                                                std::move(operations));
        if (!applied || !pipeline::install_edit_outcome(*session, std::move(*applied))) {
            state.SkipWithError("the edit failed");
            return;
        }
        state.ResumeTiming();
        auto delta = bench::calculate_session(*session, state);
        state.PauseTiming();
        if (!delta) return;
        state.counters["evaluated_cells"] = static_cast<double>(delta->evaluated_count);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * lookup_formulas);
}

BENCHMARK(IncrementalLookupRecalculation)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ExactLookupCalculation)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TableWithoutLookups)
    ->Arg(2000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ExactXmatchCalculation)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(EqualityCriterionCalculation)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
