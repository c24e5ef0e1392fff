// A calculation session over a workbook of 1,000,000 formulas: 100,000 rows of one value
// (column A) and ten formulas (B to K) that read it through chains, row windows of SUM and
// AVERAGE, a condition and an approximate VLOOKUP into a 1000-row table on a second sheet.
//
//   cmake --build build -j3 --target bench_calculation_session &&
//   build/bench/bench_calculation_session
//
// Three figures:
// - FullCalculation: the first request (full pass, comparison, install) from nothing.
//   UniqueFormulasFullCalculation does the same for the formulas of the peer comparison's
//   calc workbook (below) each made unique by a constant, so that none shares a parse
//   (its argument is the rows: a tenth of them is small enough for an instruction count).
// - FullCalculation's counters installed_mb / graph_mb: the heap the installed calculation
//   (store and dependency graph) holds after the install, and the graph's share of it;
//   PeerFullCalculation's feed_bytes_per_formula and PeerWideEdit's feed_mb: what the
//   change feed holds beside it.
// - IncrementalAfterOneValueEdit: the request after one value edit of column A, which
//   dirties the ten formulas of its row. It must cost a small multiple of those ten cells,
//   not of the million (the edit itself is the edit-batch benchmark's).
// - Peer*: the workbooks bench/peers.py compares with other engines, described below.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "calculation/pipeline/edit_batch.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint;
using calculation::pipeline::CalculationSession;
namespace bench = gridmint::bench;

constexpr std::uint32_t ROWS = 100'000;
constexpr std::uint32_t LOOKUP_ROWS = 1000;

// The formulas of one row, B to K; every one reads A of its row, directly or through the
// others, and nothing outside the row but the lookup table.
std::vector<std::string> row_formulas(std::uint32_t row) {
    const std::string r = std::to_string(row);
    return {
        "A" + r + "*2",                                              // B
        "B" + r + "+1",                                              // C
        "C" + r + "*B" + r,                                          // D
        "SUM(A" + r + ":D" + r + ")",                                // E
        "E" + r + "-C" + r,                                          // F
        "IF(F" + r + ">0,F" + r + ",-F" + r + ")",                   // G
        "VLOOKUP(MOD(A" + r + ",1000),Lookup!$A$1:$B$1000,2,TRUE)",  // H
        "H" + r + "+G" + r,                                          // I
        "AVERAGE(B" + r + ":I" + r + ")",                            // J
        "J" + r + "*2",                                              // K
    };
}

workbook::CellContent number(double value) {
    return workbook::CellContent::literal(workbook::CellValue::number(value));
}

std::shared_ptr<const workbook::WorkbookModel> million_formula_workbook() {
    workbook::Sheet data = workbook::Sheet::create(workbook::SheetId::create(1).value(), "Data",
                                                   "data", workbook::SheetVisibility::Visible);
    {
        workbook::SheetCellLoader loader(data);
        for (std::uint32_t r = 1; r <= ROWS; ++r) {
            (void)loader.insert_new_cell(r, 1, number(r % 997), {});
            std::uint32_t column = 2;
            for (std::string& text : row_formulas(r)) {
                workbook::FormulaCell formula;
                formula.set_text(std::move(text));
                (void)loader.insert_new_cell(
                    r, column++, workbook::CellContent::formula(std::move(formula)), {});
            }
        }
    }
    workbook::Sheet lookup = workbook::Sheet::create(workbook::SheetId::create(2).value(), "Lookup",
                                                     "lookup", workbook::SheetVisibility::Visible);
    {
        workbook::SheetCellLoader loader(lookup);
        for (std::uint32_t r = 1; r <= LOOKUP_ROWS; ++r) {
            (void)loader.insert_new_cell(r, 1, number(r - 1.0), {});
            (void)loader.insert_new_cell(r, 2, number(r * 3.0), {});
        }
    }
    workbook::WorkbookContent content;
    content.sheets.push_back(std::move(data));
    content.sheets.push_back(std::move(lookup));
    return std::make_shared<const workbook::WorkbookModel>(
        workbook::build_workbook_snapshot(std::move(content)).value());
}

workbook::CellContent formula_cell(std::string text) {
    workbook::FormulaCell formula;
    formula.set_text(std::move(text));
    return workbook::CellContent::formula(std::move(formula));
}

template <class Fill>
std::shared_ptr<const workbook::WorkbookModel> one_sheet(Fill&& fill) {
    workbook::Sheet sheet = workbook::Sheet::create(workbook::SheetId::create(1).value(), "Sheet1",
                                                    "sheet1", workbook::SheetVisibility::Visible);
    {
        workbook::SheetCellLoader loader(sheet);
        fill(loader);
    }
    workbook::WorkbookContent content;
    content.sheets.push_back(std::move(sheet));
    return std::make_shared<const workbook::WorkbookModel>(
        workbook::build_workbook_snapshot(std::move(content)).value());
}

constexpr std::uint32_t PEER_CALC_ROWS = 250'000;
constexpr std::uint32_t PEER_FANOUT_ROWS = 100'000;

// The peer comparison's calc workbook of `rows` rows, or with `unique` the same formulas
// each with a constant of its own row (=A{n}*2+{n}, ...), so that no two formulas share a
// parse.
std::shared_ptr<const workbook::WorkbookModel> calc_workbook(std::uint32_t rows, bool unique) {
    return one_sheet([rows, unique](workbook::SheetCellLoader& loader) {
        const std::string half = std::to_string(rows / 2);
        for (std::uint32_t r = 1; r <= rows; ++r) {
            const std::string n = std::to_string(r);
            (void)loader.insert_new_cell(r, 1, number(r), {});
            std::uint32_t column = 2;
            for (std::string text : {"A" + n + "*2", "B" + n + "+A" + n,
                                     "IF(A" + n + ">" + half + ",C" + n + ",B" + n + ")",
                                     "SUM(B" + n + ":D" + n + ")"})
                (void)loader.insert_new_cell(
                    r, column++, formula_cell(unique ? text + "+" + n : std::move(text)), {});
        }
    });
}

const std::shared_ptr<const workbook::WorkbookModel>& workbook_model() {
    static const auto model = million_formula_workbook();
    return model;
}

// The calc workbook of `rows` rows, made once.
const std::shared_ptr<const workbook::WorkbookModel>& peer_calc_workbook(
    std::uint32_t rows = PEER_CALC_ROWS) {
    static std::map<std::uint32_t, std::shared_ptr<const workbook::WorkbookModel>> models;
    auto& model = models[rows];
    if (!model) model = calc_workbook(rows, false);
    return model;
}

const std::shared_ptr<const workbook::WorkbookModel>& unique_formula_model(std::uint32_t rows) {
    static std::map<std::uint32_t, std::shared_ptr<const workbook::WorkbookModel>> models;
    auto& model = models[rows];
    if (!model) model = calc_workbook(rows, true);
    return model;
}

CalculationSession open_session(
    const std::shared_ptr<const workbook::WorkbookModel>& model = workbook_model()) {
    CalculationSession session =
        CalculationSession::open(draft::WorkbookDraft::from_read(model, {}, nullptr));
    session.limits.max_evaluated_cells = 2'000'000;
    session.limits.max_delta_cells = 2'000'000;
    return session;
}

// The heap in use, blocks the allocator maps on their own (large vectors, arena blocks)
// included.
double heap_mb() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// One value edit of sheet 1, installed.
bool edit_value(CalculationSession& session, std::uint32_t row, std::uint32_t column,
                double value) {
    std::vector<draft::batch::EditOperation> operations;
    operations.push_back(
        draft::batch::op::SetValue{1, row, column, workbook::CellValue::number(value)});
    auto applied = calculation::pipeline::apply_edit_batch_uncancellable(
        session, session.revision(), std::move(operations));
    return applied && calculation::pipeline::install_edit_outcome(session, std::move(*applied));
}

// One value edit (untimed), then the recalculation it asks for (timed), which must stay
// incremental; none when either step fails.
std::optional<calculation::pipeline::CalculationDelta> edit_and_recalculate(
    CalculationSession& session, benchmark::State& state, std::uint32_t row, std::uint32_t column,
    double value) {
    state.PauseTiming();
    const bool edited = edit_value(session, row, column, value);
    state.ResumeTiming();
    if (!edited) {
        state.SkipWithError("edit failed");
        return std::nullopt;
    }
    auto delta = bench::calculate_session(session, state);
    if (delta && delta->mode != calculation::pipeline::ReportedMode::Incremental)
        state.SkipWithError("not incremental");
    return delta;
}

void full_calculation(benchmark::State& state,
                      const std::shared_ptr<const workbook::WorkbookModel>& model,
                      double formulas = 1'000'000.0) {
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<CalculationSession> session = open_session(model);
        const double before = heap_mb();
        state.ResumeTiming();
        bool calculated = false;
        {
            auto delta = bench::calculate_session(*session, state);
            state.PauseTiming();
            calculated = delta.has_value();
            if (delta)
                state.counters["changed_cells"] = static_cast<double>(delta->changed_cells.size());
        }  // the delta is freed, untimed, before the heap is measured
        if (calculated) {
            session->delta_history =
                calculation::pipeline::DeltaHistory();  // the feed's copy of the changed cells is
                                                        // not the calculation
            const double installed = heap_mb();
            session->dependency_graph = {};
            const double without_graph = heap_mb();
            state.counters["installed_mb"] = installed - before;
            state.counters["graph_mb"] = installed - without_graph;
            state.counters["installed_bytes_per_formula"] =
                (installed - before) * 1024.0 * 1024.0 / formulas;
        }
        session.reset();
        state.ResumeTiming();
    }
}

void FullCalculation(benchmark::State& state) {
    full_calculation(state, workbook_model());
}
BENCHMARK(FullCalculation)->Iterations(1)->Unit(benchmark::kMillisecond);

void UniqueFormulasFullCalculation(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    full_calculation(state, unique_formula_model(rows), 4.0 * rows);
}
BENCHMARK(UniqueFormulasFullCalculation)
    ->Arg(PEER_CALC_ROWS / 10)
    ->Arg(PEER_CALC_ROWS)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void IncrementalAfterOneValueEdit(benchmark::State& state) {
    CalculationSession session = open_session();
    if (!bench::calculate_session(session, state)) return;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> row(1, ROWS);
    double dirty = 0, evaluated = 0, changed = 0;
    for (auto _ : state) {
        const std::uint32_t edited = row(random);
        const double value = static_cast<double>(random() % 500);
        {
            auto delta = edit_and_recalculate(session, state, edited, 1, value);
            if (!delta) break;
            state.PauseTiming();
            dirty += static_cast<double>(delta->dirty_count);
            evaluated += static_cast<double>(delta->evaluated_count);
            changed += static_cast<double>(delta->changed_cells.size());
        }  // the delta is freed untimed
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["dirty_cells"] = dirty / runs;
    state.counters["evaluated_cells"] = evaluated / runs;
    state.counters["changed_cells"] = changed / runs;
}
BENCHMARK(IncrementalAfterOneValueEdit)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The workbooks of the peer comparison, built as their generator writes them (one formula
// per cell, no shared formulas):
// - Calc: 250,000 rows of a number in A and =A{n}*2, =B{n}+A{n},
//   =IF(A{n}>125000,C{n},B{n}), =SUM(B{n}:D{n}) (1,000,000 formulas). PeerFullCalculation
//   is the first request, also on a tenth of the rows to show the time grows linearly
//   (its argument is the rows); PeerSmallEdit the request after one value edit of column A
//   (read by four formulas).
// - Fanout: 100,000 rows of a number in A, =A{n}*2 and =$E$1+B{n}; PeerWideEdit is the
//   request after an edit of E1, read by 100,000 formulas; PeerWideEditBatch the edit
//   itself (the batch and the walk that marks the 100,000 formulas dirty), with the
//   recalculation after it untimed; PeerFanoutFullCalculation the first request.

const std::shared_ptr<const workbook::WorkbookModel>& peer_fanout_workbook() {
    static const auto model = one_sheet([](workbook::SheetCellLoader& loader) {
        for (std::uint32_t r = 1; r <= PEER_FANOUT_ROWS; ++r) {
            const std::string n = std::to_string(r);
            (void)loader.insert_new_cell(r, 1, number(r), {});
            (void)loader.insert_new_cell(r, 2, formula_cell("A" + n + "*2"), {});
            (void)loader.insert_new_cell(r, 3, formula_cell("$E$1+B" + n), {});
            if (r == 1) (void)loader.insert_new_cell(1, 5, number(1), {});
        }
    });
    return model;
}

// Times a fresh session's first request over the model `make_model` gives, and counts the
// bytes per formula of the change feed, of what the request installs and (with
// `count_store`) of what stays once the dependency graph is dropped, outside the timing.
template <class MakeModel>
void time_first_request(benchmark::State& state, const MakeModel& make_model, double formulas,
                        bool count_store) {
    (void)make_model();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<CalculationSession> session = open_session(make_model());
        const double before = heap_mb();
        state.ResumeTiming();
        bool calculated = false;
        {
            auto delta = bench::calculate_session(*session, state);
            state.PauseTiming();
            calculated = delta.has_value();
        }  // the delta is freed, untimed, before the heap is measured
        if (calculated) {
            const double with_feed = heap_mb();
            session->delta_history = calculation::pipeline::DeltaHistory();
            const double installed = heap_mb();
            state.counters["feed_bytes_per_formula"] =
                (with_feed - installed) * 1048576.0 / formulas;
            state.counters["installed_bytes_per_formula"] =
                (installed - before) * 1048576.0 / formulas;
            if (count_store) {
                session->dependency_graph = {};
                state.counters["store_bytes_per_formula"] =
                    (heap_mb() - before) * 1048576.0 / formulas;
            }
        }
        session.reset();
        state.ResumeTiming();
    }
}

void PeerFullCalculation(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    time_first_request(
        state, [rows] { return peer_calc_workbook(rows); }, 4.0 * rows, true);
}
BENCHMARK(PeerFullCalculation)
    ->Arg(PEER_CALC_ROWS / 10)
    ->Arg(PEER_CALC_ROWS)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The fanout workbook's first request, with the feed and installed counters of
// PeerFullCalculation.
void PeerFanoutFullCalculation(benchmark::State& state) {
    time_first_request(
        state, [] { return peer_fanout_workbook(); }, 2.0 * PEER_FANOUT_ROWS, false);
}
BENCHMARK(PeerFanoutFullCalculation)->Iterations(3)->Unit(benchmark::kMillisecond);

void PeerSmallEdit(benchmark::State& state) {
    CalculationSession session = open_session(peer_calc_workbook());
    if (!bench::calculate_session(session, state)) return;
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> row(1, PEER_CALC_ROWS);
    for (auto _ : state) {
        const std::uint32_t edited = row(random);
        const double value = -1.0 * static_cast<double>(random() % 500);
        if (!edit_and_recalculate(session, state, edited, 1, value)) break;
    }
}
BENCHMARK(PeerSmallEdit)->Iterations(500)->Unit(benchmark::kMicrosecond);

void PeerWideEdit(benchmark::State& state) {
    CalculationSession session = open_session(peer_fanout_workbook());
    if (!bench::calculate_session(session, state)) return;
    double value = 2;
    double changed = 0;
    for (auto _ : state) {
        {
            auto delta = edit_and_recalculate(session, state, 1, 5, value++);
            if (!delta) break;
            state.PauseTiming();
            changed = static_cast<double>(delta->changed_cells.size());
        }  // the delta is freed untimed
        state.ResumeTiming();
    }
    state.counters["changed_cells"] = changed;
    // The feed now holds the first calculation's delta and one delta per edit.
    const double with_feed = heap_mb();
    session.delta_history = calculation::pipeline::DeltaHistory();
    state.counters["feed_mb"] = with_feed - heap_mb();
}
BENCHMARK(PeerWideEdit)->Iterations(10)->Unit(benchmark::kMillisecond);

void PeerWideEditBatch(benchmark::State& state) {
    CalculationSession session = open_session(peer_fanout_workbook());
    if (!bench::calculate_session(session, state)) return;
    double value = 2;
    for (auto _ : state) {
        if (!edit_value(session, 1, 5, value++)) {
            state.SkipWithError("edit failed");
            break;
        }
        state.PauseTiming();
        const bool calculated = bench::calculate_session(session, state).has_value();
        state.ResumeTiming();
        if (!calculated) break;
    }
}
BENCHMARK(PeerWideEditBatch)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
