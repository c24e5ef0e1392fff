/*
 * Builds small workbooks, calculates them and checks two results against each other: the delta a
 * calculation reports and the store it leaves installed in the session. A calculation has three
 * stages: choose_recalculation_mode plans a request, run_calculation_request turns it into an
 * outcome, and record_calculation_delta installs that outcome and returns the delta. The calculate
 * helper chains all three, and tests that must act between the stages call them by hand. The
 * session carries state from one call to the next, so the order of edits and calculations within a
 * test matters. An ASSERT ends the test on failure, which guards the dereferences that follow it.
 */
#include "calculation/pipeline/calculation_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "calculation/pipeline/edit_batch.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "calculation_session_support.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;

TEST(CalculationRun, FirstRequestIsFullAndInstallsEveryResult) {
    CalculationSession session =
        session_of({{"A1", "=1"}, {"B1", "=A1+1"}, {"C1", "=B1*2"}, {"D1", "7"}});
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->mode, ReportedMode::Full);
    EXPECT_EQ(delta->reason, RecalculationReason::InitialCalculation);
    EXPECT_EQ(delta->cursor, 1u);
    // D1 holds a plain number, so three of the four cells are formulas and the dirty, evaluated,
    // parsed and changed counts are all 3.
    EXPECT_EQ(delta->dirty_count, 3u);
    EXPECT_EQ(delta->evaluated_count, 3u);
    EXPECT_EQ(delta->parsed_formula_count, 3u);
    EXPECT_EQ(delta->changed_cells.size(), 3u);
    EXPECT_TRUE(delta->removed_cells.empty());
    // The chain gives A1 = 1, B1 = 1 + 1 = 2 and C1 = 2 * 2 = 4, which needs the cells evaluated
    // in dependency order.
    EXPECT_EQ(shown(session, "C1"), "4");
    // The session holds the cursor for the next delta, one past the cursor 1 just reported.
    EXPECT_EQ(session.calculation_cursor, 2u);
    EXPECT_TRUE(session.dependency_graph);
    EXPECT_FALSE(session.topology_changed);
    ASSERT_EQ(session.delta_history.size(), 1u);
}

// The first delta reads the installed store instead of a copy of its cells: it lists
// every shown cell (texts, errors, unavailable causes, spills, several sheets and tiles)
// in key order with what the store shows, and a change to it copies the cells first.
TEST(CalculationRun, TheFirstDeltaSharesTheInstalledStoreCellForCell) {
    CalculationSession session = session_of({{"A1", "=1"},
                                             {"B1", "=\"x\"&\"y\""},
                                             {"C1", "=1/0"},
                                             {"D1", "=NOSUCHFUNCTION(1)"},
                                             {"A2", "@=SEQUENCE(2,3)"},
                                             {"J9", "=A1+1"},
                                             {"K1", "5"},
                                             {"Sheet2!A1", "=Sheet1!A1*3"}});
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    // Comparing addresses proves the sharing; comparing contents would also pass for a copy.
    ASSERT_EQ(delta->changed_cells.tiles(), &session.installed_calculation->cells);

    std::vector<ChangedCell> expected;
    auto walk = store::calculation_store_cells(*session.installed_calculation);
    while (auto item = walk.next())
        expected.push_back({store::CellKey::from_stored_key(item->key), item->value});
    // Four results in A1:D1, six spilled over A2:C3, then J9 and Sheet2!A1 make 12. K1 is a plain
    // value and has no entry in the store.
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(delta->changed_cells, expected);
    EXPECT_EQ(delta->changed_cells.front(), expected.front());
    EXPECT_EQ(session.delta_history.newest(), *delta);
    EXPECT_EQ(session.delta_history.retained_bytes(), retained_bytes(*delta));
    // The history charges a delta for its cells even while it shares them with the store, so the
    // size must exceed one slot per cell.
    EXPECT_GT(retained_bytes(*delta), expected.size() * sizeof(store::tiles::Slot));

    CalculationDelta changed = *delta;
    // The key reads sheet, row, column: sheet 2, row 9, column 9. It sorts after Sheet2!A1, so
    // appending it keeps the list in key order.
    const ChangedCell last{{2, 9, 9},
                           store::CalculatedCell::direct(workbook::CellValue::number(1))};
    changed.changed_cells.push_back(last);
    // A null tiles pointer shows that the changed copy now owns its cells and no longer reads the
    // store.
    EXPECT_EQ(changed.changed_cells.tiles(), nullptr);
    expected.push_back(last);
    EXPECT_EQ(changed.changed_cells, expected);
    // Only the copy detached. The delta it was copied from still points at the installed store,
    // which the append must not alter.
    EXPECT_EQ(delta->changed_cells.tiles(), &session.installed_calculation->cells);

    // A later full run compares with the installed store and finds nothing changed.
    auto again = calculate(session, RecalculationMode::Full);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->changed_cells.empty());
}

// Edits one input of a two-step chain and checks that a formula outside the chain is left alone,
// then calculates again with nothing dirty.
TEST(CalculationRun, AValueEditRecalculatesOnlyItsDependents) {
    CalculationSession session =
        session_of({{"A1", "1"}, {"B1", "=A1+1"}, {"C1", "=B1*2"}, {"E1", "=10"}});
    ASSERT_TRUE(calculate(session));
    ASSERT_TRUE(edit(session, set_value("A1", 5)));
    // The edit itself marks B1 and C1 dirty, through the dependency graph left by the first
    // calculation. A1 is a value, so it is not counted, and E1 does not read it.
    EXPECT_EQ(session.dirty_cells.size(), 2u);
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->mode, ReportedMode::Incremental);
    EXPECT_EQ(delta->reason, RecalculationReason::DirtySubset);
    EXPECT_EQ(delta->evaluated_count, 2u);
    EXPECT_EQ(delta->changed_cells.size(), 2u);
    // With A1 = 5, B1 is 5 + 1 = 6 and C1 is 6 * 2 = 12.
    EXPECT_EQ(shown(session, "C1"), "12");
    EXPECT_EQ(shown(session, "E1"), "10");

    // A calculation with no edit before it still succeeds and returns a delta, with zero counts
    // and a reason that says why nothing ran.
    auto again = calculate(session);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reason, RecalculationReason::NoDirtyFormulas);
    EXPECT_TRUE(again->changed_cells.empty());
    EXPECT_EQ(again->dirty_count, 0u);
    EXPECT_EQ(again->evaluated_count, 0u);
}

// Edits that turn results unavailable, or back into values, leave the store counting them
// as a fresh calculation does (the counts calculate's summary reports).
TEST(CalculationRun, EditsKeepTheCountOfUnavailableResults) {
    CalculationSession session =
        session_of({{"A1", "2"}, {"B1", "=A1*2"}, {"B2", "=B1+1"}, {"C1", "=A1*3"}});
    ASSERT_TRUE(calculate(session));
    // Formulas are given without a leading equals sign here. The first edit makes B1 unavailable
    // and blocks its reader B2, the third brings both back as values (3 * 5 = 15 and 16), and the
    // fourth makes C1 unavailable. The value edits recalculate the formulas in whichever state
    // they are then.
    const std::vector<draft::batch::EditOperation> edits = {
        set_formula("B1", "FOO(A1)"), set_value("A1", 3), set_formula("B1", "A1*5"),
        set_formula("C1", "BAR(A1)"), set_value("A1", 4)};
    // The edits build on one another in a single session, so a count that drifts at one step stays
    // wrong in the steps after it.
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(edit(session, edits[i]));
        auto delta = calculate(session);
        ASSERT_TRUE(delta);
        // A new session over the same edited workbook has no installed store, so its calculation
        // is a full one and gives the counts to compare with.
        CalculationSession fresh = CalculationSession::open(
            draft::WorkbookDraft::from_read(session.draft.workbook, {}, nullptr));
        ASSERT_TRUE(calculate(fresh));
        const store::CalculationStore& patched = *session.installed_calculation;
        const store::CalculationStore& full = *fresh.installed_calculation;
        EXPECT_EQ(patched.unavailable_result_count, full.unavailable_result_count);
        EXPECT_EQ(store::calculation_store_formula_value_count(patched),
                  store::calculation_store_formula_value_count(full));
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;

// The formula is written in the notation content_of reads, prefixes such as "@=" included, and the
// expected text is in the form result_text produces, where "none" means the store has no entry for
// the cell.
struct ResultCase {
    const char* formula;
    const char* expected;
};

// What a formula cell holds after a full calculation of a workbook of three sheets where
// Sheet1!A1 = 2.
// A formula recomputed to an equal result is no change: -0 equals 0.
TEST(CalculationRun, EqualRecomputedResultsAreNotChanges) {
    CalculationSession session =
        session_of({{"A1", "1"}, {"B1", "=A1*A1"}, {"C1", "=A1*0"}, {"D1", "=A1"}});
    ASSERT_TRUE(calculate(session));
    ASSERT_TRUE(edit(session, set_value("A1", -1)));
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    // B1 stays 1 because -1 * -1 = 1, C1 becomes -1 * 0 = -0, which equals 0, and D1 goes from 1
    // to -1. All three are evaluated, but D1 alone is reported.
    EXPECT_EQ(delta->evaluated_count, 3u);
    ASSERT_EQ(delta->changed_cells.size(), 1u);
    EXPECT_EQ(delta->changed_cells.front().cell, (SheetCell{1, 1, 4}));
    // The number formatting would print a negative zero as "-0", so this also checks that the sign
    // is not shown.
    EXPECT_EQ(shown(session, "C1"), "0");
}

TEST(CalculationRun, FormulaCellsGetValuesOrTheirFirstCause) {
    // A cause names the function in upper case however it was typed, and an unsupported function
    // is reported ahead of the unknown name in its argument. TODAY has no value because the
    // default options carry no date, unless LET binds that name to a lambda. SUM accepts a range
    // of sheets while ABS does not.
    const ResultCase cases[] = {
        {"=FOO(1)", "unavailable:calculation.unsupported_function:FOO"},
        {"=foo(1)", "unavailable:calculation.unsupported_function:FOO"},
        {"=ISREF(NoSuchName)", "FALSE"},
        {"=FOO(NoSuchName)", "unavailable:calculation.unsupported_function:FOO"},
        {"=-0*A1", "0"},
        {"=1E308*10", "#NUM!"},
        {"=1/0", "#DIV/0!"},
        {"=TODAY()", "unavailable:calculation.volatile_input_missing"},
        {"=LET(TODAY, LAMBDA(5), TODAY())", "5"},
        {"=A1*3", "6"},
        {"=ABS(Sheet1:Sheet3!A1)", "unavailable:calculation.unsupported_sheet_range:Sheet1:Sheet3"},
        {"=SUM(Sheet1:Sheet3!A1)", "2"},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.formula);
        // Naming Sheet3 makes session_of create Sheet2 and Sheet3 as well, so Sheet1:Sheet3
        // exists. A1 is empty on both, which leaves the sum at 2.
        CalculationSession session =
            session_of({{"A1", "2"}, {"B1", c.formula}, {"Sheet3!C1", "x"}});
        ASSERT_TRUE(calculate(session));
        EXPECT_EQ(shown(session, "B1"), c.expected);
    }
}

// The two cells in the cycle get the circular cause. C1 reads the cycle without being part of it,
// so it is blocked by its upstream instead.
TEST(CalculationRun, CyclesAndTheirReadersAreUnavailable) {
    CalculationSession session = session_of({{"A1", "=B1"}, {"B1", "=A1"}, {"C1", "=A1+1"}});
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "A1"), "unavailable:calculation.circular_reference");
    EXPECT_EQ(shown(session, "C1"), "unavailable:calculation.blocked_by_upstream");
}

TEST(CalculationRun, AnUnsupportedFunctionKeepsItsCauseAfterAnIncrementalRun) {
    // D1 and E1 do not read A1, so the edit dirties B1 and C1, two of the four formulas, and the
    // run stays a dirty subset.
    CalculationSession session =
        session_of({{"A1", "1"}, {"B1", "=FOO(A1)"}, {"C1", "=A1+1"}, {"D1", "=1"}, {"E1", "=2"}});
    ASSERT_TRUE(calculate(session));
    ASSERT_TRUE(edit(session, set_value("A1", 5)));
    auto delta = calculate(session);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->reason, RecalculationReason::DirtySubset);
    // B1 is dirty and is evaluated again, so the function name in the detail must survive the
    // patch and not just the reason code.
    EXPECT_EQ(shown(session, "B1"), "unavailable:calculation.unsupported_function:FOO");
    EXPECT_EQ(shown(session, "C1"), "6");
}

TEST(CalculationRun, ADynamicArraySpillsOverItsRange) {
    // No spill range is recorded, so the 2 by 3 range has to come from the array the formula
    // returns.
    CalculationSession session = session_of({{"A1", "@=SEQUENCE(2,3)"}});
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    // The anchor counts as one of the six spilled cells. It has the same origin as the others and
    // a placement that names itself as anchor.
    ASSERT_EQ(delta->changed_cells.size(), 6u);
    for (const ChangedCell& changed : delta->changed_cells) {
        EXPECT_EQ(changed.entry.origin, store::CellOrigin::DynamicSpill);
        ASSERT_TRUE(changed.entry.placement);
        EXPECT_EQ(changed.entry.placement->range, (store::CellRect{1, 1, 2, 3}));
        EXPECT_EQ(changed.entry.placement->anchor, (store::CellKey{1, 1, 1}));
    }
    EXPECT_EQ(shown(session, "A1"), "1");
    // The array fills row by row: 1, 2, 3 in A1:C1 and 4, 5, 6 in A2:C2.
    EXPECT_EQ(shown(session, "C2"), "6");
}

// A legacy array formula is calculated at its top-left cell, which fills the rest of its
// range: a formula reading any cell of the range waits for it, whether it comes before
// the anchor in cell order (A-column readers) or after it (E-column readers), reads a cell
// or an area, and in full and incremental runs alike. H1 keeps the edit's dirty cells a
// part of the workbook's formulas.
TEST(CalculationRun, ReadersOfALegacyArrayRangeWaitForItsAnchor) {
    CalculationSession session = session_of({{"G1", "10"},
                                             {"C1", "{C1:C3}=G1*{1;2;3}"},
                                             {"A1", "=C2"},
                                             {"A2", "=SUM(C2:C3)"},
                                             {"A3", "=C3+1"},
                                             {"E1", "=C2"},
                                             {"Sheet2!A1", "=Sheet1!C3"},
                                             {"H1", "=1"}});
    // Captures the session by reference, so a later call reads the store installed by then.
    auto readers = [&] {
        return std::vector<std::string>{shown(session, "A1"), shown(session, "A2"),
                                        shown(session, "A3"), shown(session, "E1"),
                                        shown(session, "A1", 2)};
    };
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->mode, ReportedMode::Full);
    // C1:C3 holds 10, 20, 30, so the readers show 20, 20 + 30 = 50, 30 + 1 = 31, 20 and 30. A
    // reader evaluated before the anchor would have missed these values.
    EXPECT_EQ(readers(), (std::vector<std::string>{"20", "50", "31", "20", "30"}));

    // An edit of the anchor's input recalculates the anchor and every reader of its range.
    ASSERT_TRUE(edit(session, set_value("G1", 100)));
    delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->mode, ReportedMode::Incremental);
    EXPECT_EQ(delta->reason, RecalculationReason::DirtySubset);
    // The anchor C1 and its five readers make six. C2 and C3 are filled by the anchor and are not
    // evaluated on their own, and H1 is not dirty.
    EXPECT_EQ(delta->evaluated_count, 6u);
    EXPECT_EQ(readers(), (std::vector<std::string>{"200", "500", "301", "200", "300"}));
}

// Spilled cells store what the anchor's array holds, as stored values.
TEST(CalculationRun, SpilledValuesAreStoredValues) {
    const ResultCase cases[] = {
        {"@=-0*SEQUENCE(2)", "0"},            // negative zero is stored as 0
        {"@=SEQUENCE(2)*1E308*10", "#NUM!"},  // an infinity is stored as #NUM!
        {"@=1/(SEQUENCE(2)-2)", "#DIV/0!"},   // an error stays that error value
        {"@=FOO(SEQUENCE(2))", "none"},       // an unavailable anchor spills nothing
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.formula);
        CalculationSession session = session_of({{"A1", c.formula}});
        ASSERT_TRUE(calculate(session));
        // Reads the second element instead of the anchor, since the stored form of a spilled cell
        // is what matters here. In the third case it is 1/(2-2).
        EXPECT_EQ(shown(session, "A2"), c.expected);
    }
}

TEST(CalculationRun, RemovedFormulasAndShrunkSpillsAreReportedAsRemoved) {
    CalculationSession session = session_of({{"A1", "3"}, {"B1", "@=SEQUENCE(A1)"}, {"C1", "=1"}});
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "B3"), "3");
    ASSERT_TRUE(edit(session, set_value("A1", 1)));
    auto shrunk = calculate(session);
    ASSERT_TRUE(shrunk) << shrunk.error().text();
    // The spill shrinks from B1:B3 to B1 alone, so B2 and B3 (row 2 and row 3 of column 2) are
    // removed while B1 remains with the value 1.
    EXPECT_EQ(shrunk->removed_cells, (std::vector<SheetCell>{{1, 2, 2}, {1, 3, 2}}));
    EXPECT_EQ(shown(session, "B3"), "none");

    // Clearing a formula cell leaves nothing there to evaluate, yet its old result must leave the
    // store and appear in the delta.
    ASSERT_TRUE(edit(session, clear_cell("C1")));
    auto removed = calculate(session);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->removed_cells, (std::vector<SheetCell>{{1, 1, 3}}));
    EXPECT_EQ(shown(session, "C1"), "none");
}

TEST(CalculationRun, ChangedOptionsRecalculateOrRefuseIncremental) {
    CalculationSession session = session_of({{"A1", "=TODAY()"}});
    CalculationOptions options;
    options.today_serial = 45000;
    ASSERT_TRUE(calculate(session, RecalculationMode::Auto, options));
    EXPECT_EQ(shown(session, "A1"), "45000");
    options.today_serial = 45001;
    // An incremental run would keep results computed with the old date, so it is refused. The
    // refusal installs nothing, and the Auto call below therefore still finds the options changed
    // and runs in full.
    auto refused = calculate(session, RecalculationMode::Incremental, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "the requested workbook change cannot be recalculated incrementally: calculation "
              "options changed");
    auto delta = calculate(session, RecalculationMode::Auto, options);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->reason, RecalculationReason::OptionsChanged);
    EXPECT_EQ(delta->mode, ReportedMode::Full);
    EXPECT_EQ(shown(session, "A1"), "45001");
}

// An incremental run patches an installed store. A new session has none, so the request fails with
// its own error kind and does not fall back to a full run.
TEST(CalculationRun, IncrementalOnANewSessionIsUninitialized) {
    CalculationSession session = session_of({{"A1", "=1"}});
    auto refused = calculate(session, RecalculationMode::Incremental);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SessionErrorKind::CalculationUninitialized);
}

TEST(CalculationRun, AnOutcomePlannedBeforeAnEditIsStale) {
    CalculationSession session = session_of({{"A1", "1"}, {"B1", "=A1"}});
    // The stages are called one by one because calculate would install the outcome before the edit
    // could come between them.
    auto token = CancellationToken::create();
    auto request = choose_recalculation_mode(session, RecalculationMode::Auto, {}, token);
    ASSERT_TRUE(request);
    auto outcome = run_calculation_request(std::move(*request));
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(edit(session, set_value("A1", 2)));
    auto installed = record_calculation_delta(session, std::move(*outcome));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), SessionErrorKind::StaleResult);
    // The outcome belongs to revision 0 and the edit moved the session to revision 1. Installing
    // it would show B1 = 1 beside A1 = 2.
    EXPECT_EQ(*installed.error().detail(), "calculated=0, current=1");
    EXPECT_TRUE(session.delta_history.empty());
    EXPECT_FALSE(session.installed_calculation);
}

TEST(CalculationRun, EvaluationLimitsCountPlannedCells) {
    CalculationSession session = session_of({{"A1", "=1"}, {"A2", "=2"}});
    auto token = CancellationToken::create();
    // The limit is inclusive: two planned cells pass with a limit of 2 and fail with a limit of 1.
    // Nothing is installed in the loop, so both passes plan the same two cells.
    for (std::uint64_t limit : {2u, 1u}) {
        auto request = choose_recalculation_mode(session, RecalculationMode::Auto, {}, token);
        ASSERT_TRUE(request);
        request->limits.max_evaluated_cells = limit;
        auto run = run_calculation_session(*request);
        if (limit == 2) {
            EXPECT_TRUE(run);
        } else {
            ASSERT_FALSE(run);
            EXPECT_EQ(*run.error().detail(), "planned=2, limit=1");
        }
    }
    token->cancel();
    // Planned with a fresh token and then given the cancelled one, so that the run is the stage
    // that meets the cancellation.
    auto request = choose_recalculation_mode(session, RecalculationMode::Auto, {},
                                             CancellationToken::create());
    ASSERT_TRUE(request);
    request->token = token;
    auto cancelled = run_calculation_request(std::move(*request));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), SessionErrorKind::Cancelled);
}

TEST(CalculationRun, TheFeedKeepsTheLast256Deltas) {
    CalculationSession session = session_of({{"A1", "=1"}});
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(calculate(session));
    // Calculations without edits add deltas too, so cursors reach 300, and the last 256 of them
    // are 45 to 300.
    EXPECT_EQ(session.delta_history.oldest().cursor, 45u);
    // Reading starts after the given cursor, so 44 is the lowest that still works: its next delta,
    // 45, is the oldest kept.
    auto from44 = read_calculation_deltas(session, 44, 0);
    ASSERT_TRUE(from44);
    EXPECT_EQ(from44->deltas.front()->cursor, 45u);
    // A requested count of 0 gives a page of 100 deltas here, 45 to 144. The cursor returned is
    // the last one delivered, ready to be passed to the next read.
    EXPECT_EQ(from44->next_cursor, std::optional<std::uint64_t>(144));
    // Delta 44 is gone, so the read fails instead of silently skipping it.
    auto from43 = read_calculation_deltas(session, 43, 0);
    ASSERT_FALSE(from43);
    EXPECT_EQ(*from43.error().detail(), "cursor=43, oldest=45");
    // Cursor 0 is too old as well, but the error is about the count, so the page limit is checked
    // first.
    auto large = read_calculation_deltas(session, 0, 101);
    ASSERT_FALSE(large);
    EXPECT_EQ(*large.error().detail(), "requested=101, limit=100");
}

// Full and incremental runs give the same store on a random sequence of value edits over
// chains, ranges, spills, cycles and unsupported functions.
TEST(CalculationRun, IncrementalRunsMatchFullRunsOnRandomEdits) {
    std::vector<CellText> cells;
    for (int row = 1; row <= 12; ++row)
        cells.push_back({"A" + std::to_string(row), std::to_string(row)});
    // B doubles A, C is a running total of B (C3 = 2 + 4 + 6 = 12 at first), and D divides a
    // growing sum by its row's A, which turns into an error when an edit sets that A to zero.
    for (int row = 1; row <= 12; ++row) {
        const std::string r = std::to_string(row);
        cells.push_back({"B" + r, "=A" + r + "*2"});
        cells.push_back({"C" + r, row == 1 ? "=B1" : "=C" + std::to_string(row - 1) + "+B" + r});
        cells.push_back({"D" + r, "=SUM(A1:A" + r + ")/A" + r});
    }
    cells.push_back({"G1", "=FOO(A2)"});
    cells.push_back({"G2", "=IF(A3>5,1/0,A3)"});
    // G3 and G4 form a cycle that also reads A4, so an edit of A4 dirties cells that must stay
    // circular.
    cells.push_back({"G3", "=G4+A4"});
    cells.push_back({"G4", "=G3"});
    cells.push_back({"G5", "=Sheet2!A1+A5"});
    cells.push_back({"Sheet2!A1", "=Sheet1!A6*10"});
    // Formulas no edit reaches, so that edits stay dirty subsets and patch the store.
    for (int row = 1; row <= 80; ++row) cells.push_back({"H" + std::to_string(row), "=1"});
    // An edit of A2 reaches the most formulas: B2, C2 to C12, D2 to D12 and G1, 24 of the 122 in
    // the workbook.
    CalculationSession session = session_of(cells);
    ASSERT_TRUE(calculate(session));

    // A fixed seed and unsigned arithmetic that wraps at 32 bits repeat the same edits on every
    // run and platform, so a failing step can be reproduced. The high bits are taken because the
    // low bits of such a generator repeat quickly.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int step = 0; step < 40; ++step) {
        SCOPED_TRACE(step);
        // The remainder is 0 to 10, which gives A2 to A12, so A1 stays 1 throughout. The value
        // below runs from -2 to 6, and 6 in A3 is what switches G2 to its 1/0 branch.
        const std::string address = "A" + std::to_string(2 + next() % 11);
        const double value = static_cast<double>(next() % 9) - 2;  // zero and negatives too
        ASSERT_TRUE(edit(session, set_value(address, value)));
        auto delta = calculate(session);
        ASSERT_TRUE(delta) << delta.error().text();
        EXPECT_EQ(delta->mode, ReportedMode::Incremental);

        // Opened from the edited draft with nothing installed, so it calculates everything anew,
        // while the other session has been patched since its first run and carries any earlier
        // mistake forward.
        CalculationSession fresh = CalculationSession::open(session.draft);
        ASSERT_TRUE(calculate(fresh));
        // The lines cover each cell's result, origin and anchor row, plus the number of formula
        // results, and as text a mismatch shows which cell differs.
        EXPECT_EQ(store_lines(*session.installed_calculation),
                  store_lines(*fresh.installed_calculation));
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
