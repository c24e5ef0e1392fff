/*
 * Checks that the walks over a workbook and its dependency graph return the right cells and ask
 * their cancellation check at fixed points. TestGraph supplies hand-made links, two_sheets the
 * matching workbook, and CountingCheck records how often a walk asks. Small cases written by hand
 * come first, then random graphs compared with reference_walk, a plain version that also counts
 * the items handled. Cell keys are written as sheet id, row, column, so {1, 1, 2} is B1 on Sheet1.
 * The poll counts expected of the report walk are one question at entry plus one per 256 counted
 * items, so a change in what it counts must be mirrored in reference_walk.
 */
#include "calculation/store/cancellable_walks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::store;
using gridmint::workbook::CellValue;
using gridmint::workbook::WorkbookModel;
namespace fixtures = gridmint::workbook::testing;

// A dependency graph as the walks see it: formula cells and, per cell, the formulas that
// read it directly (the same lists serve as the dependents of a formula).
struct TestGraph {
    CellKeySet formulas;
    // Lists may hold the same reader twice and may name cells on sheets the workbook lacks; the
    // random test relies on both.
    std::map<CellKey, std::vector<CellKey>> readers;

    const CellKeySet& formula_cells() const { return formulas; }
    bool is_formula_cell(const CellKey& cell) const { return formulas.contains(cell); }
    // Returns false as soon as the poll reports cancellation, leaving `out` untouched because it
    // is assigned after the loop. Every listed reader costs one tick, repeats included, while the
    // set drops the repeats and puts the cells in key order.
    bool direct_dependents(const CellKey& cell, CountingPoll& poll,
                           std::vector<CellKey>& out) const {
        CellKeySet found;
        for (const CellKey& reader : dependents_of(cell)) {
            if (poll.tick()) return false;
            found.insert(reader);
        }
        out.assign(found.begin(), found.end());
        return true;
    }
    // The span points into `readers`, so it holds only until that cell's list is changed. A cell
    // without an entry gives an empty span, not an error.
    std::span<const CellKey> dependents_of(const CellKey& cell) const {
        auto found = readers.find(cell);
        return found == readers.end() ? std::span<const CellKey>()
                                      : std::span<const CellKey>(found->second);
    }
};
// Fails at compile time, close to the cause, if the interface the walks require and this test
// graph drift apart.
static_assert(WalkableDependencyGraph<TestGraph>);

// Sheet1 (id 1) and Sheet2 (id 2), in that order unless `reversed`.
WorkbookModel two_sheets(bool reversed = false) {
    auto first = fixtures::new_sheet(1, "Sheet1");
    auto second = fixtures::new_sheet(2, "Sheet2");
    first.set_cell(1, 1, fixtures::number(1), {});
    first.set_cell(1, 2, fixtures::formula("A1+1"), {});
    first.set_cell(1, 3, fixtures::formula("B1*2"), {});
    second.set_cell(5, 5, fixtures::formula("Sheet1!C1"), {});
    // Reversing changes the position of the sheets but not their ids, so a walk that took the
    // position for the id would name the wrong cells.
    if (reversed) return fixtures::build({std::move(second), std::move(first)});
    return fixtures::build({std::move(first), std::move(second)});
}

// A1 <- B1 <- C1 <- Sheet2!E5, as formulas reading each other.
TestGraph chain() {
    TestGraph graph;
    // A1 is left out because it holds a number: it has readers but is not a formula itself.
    graph.formulas = {{1, 1, 2}, {1, 1, 3}, {2, 5, 5}};
    graph.readers[{1, 1, 1}] = {{1, 1, 2}};
    graph.readers[{1, 1, 2}] = {{1, 1, 3}};
    graph.readers[{1, 1, 3}] = {{2, 5, 5}};
    return graph;
}

// A check that counts how often it is asked.
struct CountingCheck {
    // Mutable because the call operator is const. The tests read this count from their own object
    // after a walk, so they depend on CancellationCheck::from asking that very object and not a
    // copy.
    mutable int asked = 0;
    bool cancelled = false;
    bool operator()() const {
        ++asked;
        return cancelled;
    }
};

TEST(CollectFormulaCells, ListsEveryFormulaBySheetIdWhateverTheSheetOrder) {
    for (bool reversed : {false, true}) {
        auto workbook = two_sheets(reversed);
        auto cells = collect_formula_cells(workbook, CancellationCheck::never()).value();
        EXPECT_EQ(cells, (CellKeySet{{1, 1, 2}, {1, 1, 3}, {2, 5, 5}})) << reversed;
    }
}

TEST(CollectGraphFormulaCells, KeepsItsSheetsAcrossMovesAndDropsRemovedSheets) {
    auto graph = chain();
    // Sheet2 moved in front of Sheet1: the cells still name their own sheets.
    EXPECT_EQ(
        collect_graph_formula_cells(two_sheets(true), graph, CancellationCheck::never()).value(),
        graph.formulas);
    // Sheet2 removed: its cell is left out.
    auto only_first = fixtures::build({fixtures::new_sheet(1, "Sheet1")});
    // The rebuilt Sheet1 has no cells at all, yet B1 and C1 are expected: the filter goes by
    // whether the sheet exists, not by what the cell holds now.
    EXPECT_EQ(collect_graph_formula_cells(only_first, graph, CancellationCheck::never()).value(),
              (CellKeySet{{1, 1, 2}, {1, 1, 3}}));
}

TEST(CancellableWalks, AnAlreadyCancelledCheckStopsEveryWalkAtItsFirstPoll) {
    auto workbook = two_sheets();
    auto graph = chain();
    // Answers "cancelled" from the first question on, so a walk that asked again after that answer
    // would push the total above four.
    CountingCheck stop{0, true};
    auto check = CancellationCheck::from(stop);
    std::vector<CellKey> edited{{1, 1, 1}};
    EXPECT_FALSE(collect_formula_cells(workbook, check));
    EXPECT_FALSE(collect_graph_formula_cells(workbook, graph, check));
    EXPECT_FALSE(collect_affected_cells_for_report(workbook, graph, nullptr, edited, check));
    EXPECT_FALSE(collect_affected_cells_for_edit(workbook, graph, nullptr, edited, {}, check));
    // Four walks with one question each. The count also shows that none of them skips the question
    // at entry, even though these inputs are far too small to reach a 256-item poll.
    EXPECT_EQ(stop.asked, 4);
}

TEST(CollectAffectedCells, SplitsDirectAndTransitiveCellsAndListsEachOnce) {
    auto workbook = two_sheets();
    auto graph = chain();
    // C1 also reads A1 directly, so it is direct although B1 reaches it as well.
    graph.readers[{1, 1, 1}].push_back({1, 1, 3});
    std::vector<CellKey> edited{{1, 1, 1}, {9, 1, 1}};  // the second names no sheet
    CountingCheck counting;
    auto affected = collect_affected_cells_for_report(workbook, graph, nullptr, edited,
                                                      CancellationCheck::from(counting))
                        .value();
    EXPECT_EQ(affected.direct, (CellKeySet{{1, 1, 2}, {1, 1, 3}}));
    // C1 is reachable through B1 too, but a cell that is already direct is not repeated here,
    // which leaves E5 on Sheet2.
    EXPECT_EQ(affected.transitive, (CellKeySet{{2, 5, 5}}));
    EXPECT_EQ(counting.asked, 1);  // fewer than 256 items: only the entry poll

    CountingCheck edit_counting;
    // Neither cell is a formula or a reader in the graph, so they can reach the result only by
    // being carried over from the pending set.
    CellKeySet pending{{1, 9, 9}, {2, 1, 1}};
    auto dirty = collect_affected_cells_for_edit(workbook, graph, nullptr, edited, pending,
                                                 CancellationCheck::from(edit_counting))
                     .value();
    EXPECT_EQ(dirty, (CellKeySet{{1, 1, 2}, {1, 1, 3}, {1, 9, 9}, {2, 1, 1}, {2, 5, 5}}));
    EXPECT_EQ(edit_counting.asked, 3);  // entry, then one per pending cell
}

TEST(CollectAffectedCells, AnEmptyEditGivesNothingAndTheEditVariantCopiesThePendingSet) {
    auto workbook = two_sheets();
    auto affected = collect_affected_cells_for_report(workbook, chain(), nullptr, {},
                                                      CancellationCheck::never())
                        .value();
    EXPECT_TRUE(affected.direct.empty());
    EXPECT_TRUE(affected.transitive.empty());
    CellKeySet pending{{1, 4, 4}};
    // With nothing edited the result equals the pending set, although its one cell, D4, is unknown
    // to both the graph and the workbook's formulas.
    EXPECT_EQ(collect_affected_cells_for_edit(workbook, chain(), nullptr, {}, pending,
                                              CancellationCheck::never()),
              pending);
}

TEST(CollectAffectedCells, ACellThatBecameAFormulaIsAffectedAlthoughTheGraphDoesNotKnowIt) {
    auto before = two_sheets();
    auto content = fixtures::draft_of(before);
    // Puts a formula into A7, while the chain() passed below still describes the links from before
    // the edit. The cell can therefore be recognised only by looking at the workbook.
    content.sheets[0].set_cell(7, 1, fixtures::formula("1+1"), {});
    auto after = fixtures::rebuild(before, std::move(content), {1});
    std::vector<CellKey> edited{{1, 7, 1}};
    auto affected = collect_affected_cells_for_report(after, chain(), nullptr, edited,
                                                      CancellationCheck::never())
                        .value();
    EXPECT_EQ(affected.direct, (CellKeySet{{1, 7, 1}}));
}

TEST(CollectAffectedCells, WritingIntoADynamicSpillAffectsItsAnchorButALegacyArrayDoesNot) {
    auto workbook = std::make_shared<const WorkbookModel>(two_sheets());
    CellKey spill_anchor{1, 10, 1};
    CellKey legacy_anchor{1, 20, 1};
    // Two rows by one column, so the spill fills A10 and A11 and the legacy array A20 and A21. The
    // edits below hit the second cell of each block, not the anchors.
    auto spill = array_cells(spill_anchor, 2, 1, {CellValue::number(1), CellValue::number(2)},
                             CellOrigin::DynamicSpill);
    auto legacy = array_cells(legacy_anchor, 2, 1, {CellValue::number(1), CellValue::number(2)},
                              CellOrigin::LegacyArray);
    // Both blocks go into one map. Their keys do not overlap, so the second insert drops nothing.
    CellMap<CalculatedCell> cells(spill->begin(), spill->end());
    cells.insert(legacy->begin(), legacy->end());
    auto store = assemble_calculation_store({}, std::move(cells), {}, *workbook, {},
                                            CancellationCheck::never())
                     .value();

    // Without formulas or readers the graph contributes nothing, so whatever the walk finds must
    // come from the store.
    TestGraph no_links;
    std::vector<CellKey> edited{{1, 11, 1}, {1, 21, 1}};
    auto affected = collect_affected_cells_for_report(*workbook, no_links, store.get(), edited,
                                                      CancellationCheck::never())
                        .value();
    EXPECT_EQ(affected.direct, (CellKeySet{spill_anchor}));
}

// The impact walk as its definition reads, on ordered sets, with the items it counts.
struct ReferenceWalk {
    std::set<CellKey> direct, transitive;
    int counted = 0;
};
// Slow but easy to check against the definition. The order and number of the increments matter as
// much as the sets, because the poll test derives the expected number of questions from `counted`.
ReferenceWalk reference_walk(const WorkbookModel& workbook, const TestGraph& graph,
                             std::span<const CellKey> edited) {
    ReferenceWalk out;
    std::set<CellKey> direct;
    for (const CellKey& cell : edited) {
        // Counted before the sheet is looked up, so an edited cell on a missing sheet still costs
        // one item, and nothing more.
        ++out.counted;
        if (workbook.sheet_by_id(cell.sheet_id) == nullptr) continue;
        std::set<CellKey> dependents;
        for (const CellKey& reader : graph.dependents_of(cell)) {
            ++out.counted;
            dependents.insert(reader);
        }
        // The distinct dependents are counted again after the raw readers. A list of X, X, Y costs
        // 3 for reading and 2 for the set, which with the edited cell itself makes 6.
        out.counted += static_cast<int>(dependents.size());
        direct.insert(dependents.begin(), dependents.end());
        // An edited formula is affected itself, even when nothing reads it. Asking the workbook as
        // well catches a cell that the graph does not list as a formula.
        if (graph.is_formula_cell(cell) || workbook_holds_formula(workbook, cell))
            direct.insert(cell);
    }
    std::set<CellKey> reachable;
    // The direct cells start on the stack but not in `reachable`. One that is reached again is
    // therefore pushed once more and its readers are counted a second time, which the expected
    // total includes.
    std::vector<CellKey> stack(direct.begin(), direct.end());
    while (!stack.empty()) {
        const CellKey top = stack.back();
        stack.pop_back();
        for (const CellKey& reader : graph.dependents_of(top)) {
            ++out.counted;
            // A cell is pushed only when it is new to `reachable`, so cycles come to an end. The
            // order of the stack does not affect the count, since a cell is expanded once as a
            // direct cell and once more if it is reached.
            if (reachable.insert(reader).second) stack.push_back(reader);
        }
    }
    // Taken before the filter below, so cells on missing sheets count too.
    out.counted += static_cast<int>(direct.size() + reachable.size());
    // Cells outside the workbook are dropped here and not during the walk, so a path that leads
    // through a missing sheet still reaches the cells behind it.
    for (const CellKey& cell : direct)
        if (cell_in_workbook(workbook, cell)) out.direct.insert(cell);
    for (const CellKey& cell : reachable)
        if (cell_in_workbook(workbook, cell) && !out.direct.contains(cell))
            out.transitive.insert(cell);
    return out;
}

// Random graphs with repeated links, cycles, links to sheets that are gone and edited
// cells listed twice: the walk gives the sets of its definition and asks the check exactly
// as often, at the same counted items, so a cancellation lands where it always did.
TEST(CollectAffectedCells, MatchesTheOrderedSetWalkAndItsPollsOnRandomGraphs) {
    auto workbook = two_sheets();
    for (unsigned seed = 1; seed <= 30; ++seed) {
        std::mt19937 random(seed);
        // Sheet 3 does not exist in the workbook, so about a third of the random cells point to a
        // missing sheet.
        std::uniform_int_distribution<std::uint32_t> sheet(1, 3), row(1, 30), column(1, 4);
        auto cell = [&] { return CellKey{sheet(random), row(random), column(random)}; };
        TestGraph graph;
        std::vector<CellKey> formulas;
        for (int i = 0; i < 120; ++i) formulas.push_back(cell());
        graph.formulas = CellKeySet(formulas.begin(), formulas.end());
        // Every third link starts at any random cell, the others at a formula. As all readers are
        // formulas, this makes long paths and cycles, and 900 links are enough to repeat some.
        for (int i = 0; i < 900; ++i)
            graph.readers[i % 3 == 0 ? cell() : formulas[random() % formulas.size()]].push_back(
                formulas[random() % formulas.size()]);
        std::vector<CellKey> edited;
        // Positions 9, 19, 29 and 39 repeat the first edited cell.
        for (int i = 0; i < 40; ++i) edited.push_back(i % 10 == 9 ? edited.front() : cell());

        const ReferenceWalk expected = reference_walk(workbook, graph, edited);
        CountingCheck counting;
        auto affected = collect_affected_cells_for_report(workbook, graph, nullptr, edited,
                                                          CancellationCheck::from(counting));
        ASSERT_TRUE(affected) << seed;
        EXPECT_EQ(std::set<CellKey>(affected->direct.begin(), affected->direct.end()),
                  expected.direct)
            << seed;
        EXPECT_EQ(std::set<CellKey>(affected->transitive.begin(), affected->transitive.end()),
                  expected.transitive)
            << seed;
        // Integer division, as a last group of fewer than 256 items asks nothing: 700 counted
        // items give 1 + 2 = 3 questions.
        EXPECT_EQ(counting.asked, 1 + expected.counted / 256) << seed;

        // Cancelled at its last question, the walk stops there.
        struct StopAt {
            int at;
            mutable int asked = 0;
            // True at question number `at` and at no other, so a walk that ignored the answer
            // would run to its end and return a result.
            bool operator()() const { return ++asked == at; }
        } stop{counting.asked};
        EXPECT_FALSE(collect_affected_cells_for_report(workbook, graph, nullptr, edited,
                                                       CancellationCheck::from(stop)))
            << seed;
        EXPECT_EQ(stop.asked, counting.asked) << seed;
    }
}

TEST(CountingPoll, AsksAtThe256thItemAndEvery256After) {
    CountingCheck counting;
    CountingPoll poll(CancellationCheck::from(counting));
    for (int i = 0; i < 255; ++i) poll.tick();
    // Creating the poll asks nothing either, so the question at a walk's entry is separate from
    // these ticks.
    EXPECT_EQ(counting.asked, 0);
    poll.tick();
    EXPECT_EQ(counting.asked, 1);
    for (int i = 0; i < 256; ++i) poll.tick();
    EXPECT_EQ(counting.asked, 2);
}

}  // namespace
