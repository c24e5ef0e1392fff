#include "calculation/pipeline/calculation_passes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation_session_support.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

// Answers yes from its `after`-th poll on, and counts the polls.
struct CancelAfter {
    std::uint64_t after;
    mutable std::uint64_t polls = 0;
    bool operator()() const { return ++polls > after; }
};

std::shared_ptr<const workbook::WorkbookModel> model_of(const std::vector<CellText>& cells) {
    return session_of(cells).draft.workbook;
}

// A1 feeds a chain, a spill, an unknown function and an error.
const std::vector<CellText> patched_book = {
    {"A1", "2"},        {"B1", "=A1*3"}, {"C1", "=B1+1"}, {"D1", "@=SEQUENCE(A1)"},
    {"E1", "=FOO(A1)"}, {"F1", "=1/0"},
};

TEST(CalculationPasses, LegacyArraysFillTheirRectangleFromTheTopLeftCell) {
    auto model =
        model_of({{"A1", "{A1:B2}=SEQUENCE(2,2)"}, {"D1", "=A1+B2"}, {"D2", "{C2:C3}=1/0"}});
    auto full = run_full_calculation(model, {}, CancellationCheck::never());
    ASSERT_TRUE(full);
    EXPECT_EQ(store_lines(*full->store),
              (Lines{"1!1,1 1 legacy_array @1", "1!1,2 2 legacy_array @1", "1!1,4 5 direct_formula",
                     "1!2,1 3 legacy_array @1", "1!2,2 4 legacy_array @1",
                     // D2 is no top-left cell of its rectangle: it fills no cell but its own.
                     "1!2,4 #DIV/0! direct_formula", "results 3"}));
}

// A single row repeats down a taller range and a single column across a wider one; past
// the other extent of the result a cell is "#N/A".
TEST(CalculationPasses, LegacyArraysRepeatASingleRowOrColumn) {
    auto model = model_of({{"A1", "1"},
                           {"B1", "2"},
                           {"A5", "{A5:B6}=A1:B1*10"},
                           {"D1", "{D1:E2}={1;2}"},
                           {"G1", "{G1:G2}={1,2}"}});
    auto full = run_full_calculation(model, {}, CancellationCheck::never());
    ASSERT_TRUE(full);
    EXPECT_EQ(
        store_lines(*full->store),
        (Lines{"1!1,4 1 legacy_array @1", "1!1,5 1 legacy_array @1", "1!1,7 1 legacy_array @1",
               "1!2,4 2 legacy_array @1", "1!2,5 2 legacy_array @1", "1!2,7 1 legacy_array @1",
               "1!5,1 10 legacy_array @5", "1!5,2 20 legacy_array @5", "1!6,1 10 legacy_array @5",
               "1!6,2 20 legacy_array @5", "results 3"}));
}

// An array range above max_array_cells is refused in its anchor, and nothing of the range
// is stored beyond the anchor: a range over the whole sheet costs one cell, not 2^34.
TEST(CalculationPasses, ArrayRangesAboveTheArrayLimitStoreTheirAnchorOnly) {
    const std::string resource = "unavailable:calculation.resource_limit_exceeded:max_array_cells";
    struct Case {
        std::string formula;
        std::uint64_t max_array_cells;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"{A1:C2}=SEQUENCE(2,3)", 5, {"1!1,1 " + resource + " legacy_array @1", "results 1"}},
        // A range of exactly the limit is filled.
        {"{A1:C2}=7",
         6,
         {"1!1,1 7 legacy_array @1", "1!1,2 7 legacy_array @1", "1!1,3 7 legacy_array @1",
          "1!2,1 7 legacy_array @1", "1!2,2 7 legacy_array @1", "1!2,3 7 legacy_array @1",
          "results 1"}},
        {"{A1:XFD1048576}=1", 1000000, {"1!1,1 " + resource + " legacy_array @1", "results 1"}},
        // A dynamic array's recorded range is no range to fill: its result spills as far as
        // it reaches.
        {"@{A1:XFD1048576}=SEQUENCE(2)",
         1000000,
         {"1!1,1 1 dynamic_spill @1", "1!2,1 2 dynamic_spill @1", "results 1"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.formula);
        auto model = model_of({{"A1", test.formula}});
        CalculationOptions options;
        options.limits.max_array_cells = test.max_array_cells;
        auto full = run_full_calculation(model, options, CancellationCheck::never());
        ASSERT_TRUE(full);
        EXPECT_EQ(store_lines(*full->store), test.lines);
        // The patch path materializes the anchor the same way, in the workbook as the full
        // run recorded it.
        auto patched = run_incremental_calculation(
            full->spills.workbook ? full->spills.workbook : model, options, *full->dependency_graph,
            full->store, CellKeySet{{1, 1, 1}}, CancellationCheck::never());
        ASSERT_TRUE(patched);
        EXPECT_EQ(store_lines(*patched->store), test.lines);
    }
}

// A spill that left a recorded range of a whole sheet would have its readers looked up cell
// by cell: a run over dirty cells leaves that to a full calculation.
TEST(CalculationPasses, ASpillLeavingAHugeRecordedRangeIsLeftToAFullCalculation) {
    auto model = model_of({{"A1", "@{A1:XFD1048576}=SEQUENCE(2)"}});
    auto full = run_full_calculation(model, {}, CancellationCheck::never());
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->spills.workbook);
    auto patched = run_incremental_calculation(model, {}, *full->dependency_graph, full->store,
                                               CellKeySet{{1, 1, 1}}, CancellationCheck::never());
    ASSERT_TRUE(patched);
    EXPECT_TRUE(patched->unsettled);
}

// max_calculation_work bounds the function iterations and calls of one request: the cells
// evaluated once it is spent, and only those that spend more, get its error; a cell that
// needs none still calculates, and IFERROR cannot hide the refusal.
TEST(CalculationPasses, TheRequestWideWorkLimitStopsTheCellsPastIt) {
    const std::string spent =
        "unavailable:calculation.resource_limit_exceeded:max_calculation_work";
    const std::string summing = "=REDUCE(0,SEQUENCE(10),LAMBDA(a,b,a+b))";
    auto run = [](const std::vector<CellText>& cells, std::uint64_t limit) {
        CalculationOptions options;
        options.limits.max_calculation_work = limit;
        auto full = run_full_calculation(model_of(cells), options, CancellationCheck::never());
        EXPECT_TRUE(full);
        return store_lines(*full->store);
    };
    // The work of one such cell: the smallest limit it calculates under, at least its ten
    // calls.
    auto fits = [&](std::uint64_t limit) {
        return run({{"A1", summing}}, limit)[0] == "1!1,1 55 direct_formula";
    };
    std::uint64_t below = 10 * call_work_units - 1, work = 20 * call_work_units;
    ASSERT_FALSE(fits(below));
    ASSERT_TRUE(fits(work));
    while (work - below > 1) {
        const std::uint64_t middle = below + (work - below) / 2;
        (fits(middle) ? work : below) = middle;
    }
    EXPECT_EQ(run({{"A1", summing}}, work - 1)[0], "1!1,1 " + spent + " direct_formula");

    const std::vector<CellText> book = {{"A1", summing},
                                        {"A2", "=IFERROR(" + summing.substr(1) + ",-1)"},
                                        {"A3", "=2*3"},
                                        {"A4", summing}};
    struct Case {
        std::uint64_t limit;
        Lines lines;
    };
    const Case cases[] = {
        {3 * work,  // exactly the work of the three
         {"1!1,1 55 direct_formula", "1!2,1 55 direct_formula", "1!3,1 6 direct_formula",
          "1!4,1 55 direct_formula", "results 4"}},
        {3 * work - 1,
         {"1!1,1 55 direct_formula", "1!2,1 55 direct_formula", "1!3,1 6 direct_formula",
          "1!4,1 " + spent + " direct_formula", "results 4"}},
        {work,
         {"1!1,1 55 direct_formula", "1!2,1 " + spent + " direct_formula", "1!3,1 6 direct_formula",
          "1!4,1 " + spent + " direct_formula", "results 4"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.limit);
        EXPECT_EQ(run(book, test.limit), test.lines);
    }
    // A formula that reads a stopped cell reads the same limit.
    EXPECT_EQ(run({{"A1", summing}, {"B1", "=A1+1"}}, work - 1),
              (Lines{"1!1,1 " + spent + " direct_formula", "1!1,2 " + spent + " direct_formula",
                     "results 2"}));
}

// The defined-name graph walks a LET as evaluation does: the first value of N fails with
// a resource limit, which leaves the graph incomplete, so the names pass evaluates a second
// time. Each evaluation of C1 reads three cells one at a time before the fourth is refused.
TEST(CalculationPasses, ALetValueThatFailsFatallyLeavesTheNameGraphIncomplete) {
    auto sheet = fixtures::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= 4; ++row) sheet.set_cell(row, 1, fixtures::number(row), {});
    sheet.set_cell(1, 3, fixtures::formula("N+1"), {});
    struct Case {
        std::string definition;
        std::uint64_t reads;  // cells read one at a time, over every run of the names pass
    } cases[] = {
        {"LET(x,Sheet1!A1+Sheet1!A2+Sheet1!A3+Sheet1!A4,x)", 6},
        {"Sheet1!A1+Sheet1!A2+Sheet1!A3+Sheet1!A4", 3},  // no LET: one run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definition);
        auto model = std::make_shared<const workbook::WorkbookModel>(
            fixtures::build({sheet}, {fixtures::defined_name("N", 0, c.definition)}));
        CalculationOptions options;
        options.limits.max_array_cells = 3;
        auto full = run_full_calculation(model, options, CancellationCheck::never());
        ASSERT_TRUE(full);
        EXPECT_EQ(store_lines(*full->store),
                  (Lines{"1!1,3 unavailable:calculation.resource_limit_exceeded:max_array_cells "
                         "direct_formula",
                         "results 1"}));
        EXPECT_EQ(full->reference_cell_count, c.reads);
    }
}

// The full pass frees the run's values before the dependency graph is built unless the
// graph's build walks a formula again to find what it reads: here C1 reads A1 only through
// the value of B1, so the graph must still see that value.
TEST(CalculationPasses, TheGraphOfAFullRunFindsReadsThatDependOnCalculatedValues) {
    const store::CellKey a1{1, 1, 1};
    struct Case {
        std::vector<CellText> cells;
        store::CellKeySet readers_of_a1;
    } cases[] = {
        {{{"A1", "2"}, {"B1", "=\"A\"&1"}, {"C1", "=INDIRECT(B1)*2"}, {"D1", "=A1+1"}},
         {{1, 1, 3}, {1, 1, 4}}},
        {{{"A1", "2"}, {"B1", "=OFFSET(A2,C1,0)"}, {"C1", "=0-1"}}, {{1, 1, 2}}},
        // Every formula read directly: nothing is walked again.
        {{{"A1", "2"}, {"B1", "=A1*3"}, {"C1", "=SUM(A1:A2)"}}, {{1, 1, 2}, {1, 1, 3}}},
    };
    for (const Case& c : cases) {
        auto full = run_full_calculation(model_of(c.cells), {}, CancellationCheck::never());
        ASSERT_TRUE(full);
        store::CountingPoll poll(CancellationCheck::never());
        EXPECT_EQ(full->dependency_graph->direct_dependents(a1, poll), c.readers_of_a1)
            << c.cells[1].content;
    }
}

TEST(CalculationPasses, AWorkbookWithoutFormulasGetsAnEmptyStampedStore) {
    auto model = model_of({{"A1", "2"}});
    auto full = run_full_calculation(model, {}, CancellationCheck::never());
    ASSERT_TRUE(full);
    EXPECT_EQ(store_lines(*full->store), Lines{"results 0"});
    EXPECT_TRUE(full->evaluated_cells.empty());
    EXPECT_EQ(full->store->calculator_provider,
              (workbook::Provider{"gridmint.calculator", "0.1.20"}));
    EXPECT_EQ(full->store->semantic_fingerprint.digest,
              model->semantic_fingerprint_cancellable(CancellationCheck::never()).value());
}

// A workbook large enough to have its fingerprint worked out beside the calculation.
std::vector<CellText> large_book() {
    std::vector<CellText> cells;
    for (int row = 1; row <= 40000; ++row) {
        cells.push_back({"A" + std::to_string(row), std::to_string(row)});
        cells.push_back({"B" + std::to_string(row), "=A" + std::to_string(row) + "*2"});
    }
    return cells;
}

// The stamp is the digest that hashing the model alone gives, also after a run cancelled
// while the fingerprint was being worked out.
TEST(CalculationPasses, TheStampOfALargeWorkbookIsItsFingerprint) {
    const std::vector<CellText> cells = large_book();
    const workbook::Digest expected =
        model_of(cells)->semantic_fingerprint_cancellable(CancellationCheck::never()).value();
    for (std::uint64_t cancel_after : {std::uint64_t{0}, std::uint64_t{1000}, UINT64_MAX}) {
        auto model = model_of(cells);
        CancelAfter cancel{cancel_after};
        auto full = run_full_calculation(model, {}, CancellationCheck::from(cancel));
        if (cancel_after != UINT64_MAX) {
            EXPECT_FALSE(full) << cancel_after;
            full = run_full_calculation(model, {}, CancellationCheck::never());
        }
        ASSERT_TRUE(full);
        EXPECT_EQ(full->store->semantic_fingerprint.digest, expected) << cancel_after;
    }
}

// Cancelling the full pass at any of its polls, the dependency graph's last, gives
// cancelled and no partial result.
TEST(CalculationPasses, CancellingTheFullPassAtAnyPollGivesCancelled) {
    auto model = model_of(patched_book);
    // The first run also computes the model's cached fingerprint, which polls too.
    ASSERT_TRUE(run_full_calculation(model, {}, CancellationCheck::never()));
    CancelAfter counting{UINT64_MAX};
    ASSERT_TRUE(run_full_calculation(model, {}, CancellationCheck::from(counting)));
    const std::uint64_t polls = counting.polls;
    for (std::uint64_t after = 0; after < polls; ++after) {
        CancelAfter cancel{after};
        EXPECT_FALSE(run_full_calculation(model, {}, CancellationCheck::from(cancel))) << after;
    }
}

TEST(CalculationPasses, MaterializedCellsOfNoResultsAreEmpty) {
    auto model = model_of({{"A1", "@=SEQUENCE(2)"}, {"B1", "=1"}});
    auto context = eval::name_graph::evaluate_name_graph(*model, {}, CancellationCheck::never());
    ASSERT_TRUE(context);
    auto cells = collect_materialized_cells(*model, *context, {}, CancellationCheck::never());
    ASSERT_TRUE(cells);
    EXPECT_TRUE(cells->empty());
}

TEST(CalculationPasses, AnEmptyDirtySetCopiesTheInstalledStore) {
    auto model = model_of(patched_book);
    auto full = run_full_calculation(model, {}, CancellationCheck::never());
    ASSERT_TRUE(full);
    auto patched = run_incremental_calculation(model, {}, *full->dependency_graph, full->store,
                                               CellKeySet{}, CancellationCheck::never());
    ASSERT_TRUE(patched);
    EXPECT_NE(patched->store, full->store);
    EXPECT_EQ(store_lines(*patched->store), store_lines(*full->store));
    EXPECT_TRUE(patched->evaluated_cells.empty());
}

// Cancelling at any poll of the patch path, from the evaluation to the store patch,
// yields cancelled and leaves the installed store as it was; past the last poll the
// patch gives what the full pass gave.
TEST(CalculationPasses, CancellingThePatchAtAnyPollLeavesTheInstalledStore) {
    auto model = model_of(patched_book);
    auto full = run_full_calculation(model, {}, CancellationCheck::never());
    ASSERT_TRUE(full);
    const Lines installed = store_lines(*full->store);
    const CellKeySet dirty{{1, 1, 2}, {1, 1, 3}, {1, 1, 4}, {1, 1, 5}, {1, 1, 6}};

    CancelAfter counting{UINT64_MAX};
    auto complete = run_incremental_calculation(model, {}, *full->dependency_graph, full->store,
                                                dirty, CancellationCheck::from(counting));
    ASSERT_TRUE(complete);
    EXPECT_EQ(store_lines(*complete->store), installed);
    const std::uint64_t polls = counting.polls;
    ASSERT_GT(polls, dirty.size());

    for (std::uint64_t after = 0; after < polls; ++after) {
        SCOPED_TRACE(after);
        CancelAfter cancel{after};
        auto cancelled =
            run_incremental_calculation(model, {}, *full->dependency_graph, full->store, dirty,
                                        CancellationCheck::from(cancel));
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(store_lines(*full->store), installed);
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
