#include "calculation/eval/dependency/dependency_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation/eval/orchestration/passes.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::dependency;
using namespace gridmint::calculation::eval::testing;
namespace wt = gridmint::workbook::testing;

struct Graphed {
    std::unique_ptr<gridmint::workbook::WorkbookModel> model;
    EvaluationContext context;
    DependencyGraph graph;
};

Graphed graph_of(const std::vector<CellSpec>& cells,
                 std::vector<gridmint::workbook::DefinedName> names = {}) {
    Graphed result;
    result.model =
        std::make_unique<gridmint::workbook::WorkbookModel>(build_book(cells, std::move(names)));
    result.context =
        name_graph::evaluate_name_graph(*result.model, {}, CancellationCheck::never()).value();
    result.graph = build_dependency_graph(result.context, CancellationCheck::never()).value();
    return result;
}

// The graph with its two sheets given ids that ascend with the sheets' places ({4, 7}), and
// a copy with ids that descend ({9, 3}).
std::pair<DependencyGraph, DependencyGraph> with_sheet_ids_both_ways(const DependencyGraph& graph) {
    std::pair<DependencyGraph, DependencyGraph> both{graph, graph};
    both.first.sheet_ids = {4, 7};
    both.first.index_by_sheet_id();
    both.second.sheet_ids = {9, 3};
    both.second.index_by_sheet_id();
    return both;
}

std::map<CellKey, std::vector<CellKey>> lists_by_key(const CellDependents& lists) {
    std::map<CellKey, std::vector<CellKey>> out;
    for (std::size_t i = 0; i < lists.size(); ++i)
        out[lists.key(i)].assign(lists.list(i).begin(), lists.list(i).end());
    return out;
}

std::size_t items_on(const DependencyGraph& graph, std::uint64_t sheet) {
    auto found = graph.area_index.find(sheet);
    return found == graph.area_index.end() ? 0 : found->second.size();
}

TEST(DependencyGraph, IndexesWhatFormulasRead) {
    Graphed g =
        graph_of({formula("A1", "B1+B1+B1#"), formula("A2", "SUM(Sheet1:Sheet3!C1:D2)+SUM(C1:D2)"),
                  formula("A3", "SUM(E:E)+SUM(E:E)"), formula("B1", "A1"), formula("F1", "F1+1"),
                  formula("G1", "F1"), value("A1", 0, "Sheet2"), value("A1", 0, "Sheet3")});
    EXPECT_EQ(lists_by_key(g.graph.cell_dependents)[key("B1")],
              (std::vector<CellKey>{key("A1")}));  // listed once
    EXPECT_EQ(items_on(g.graph, 0), 2u);  // C1:D2 once for A2 (twice read), E:E once for A3
    EXPECT_EQ(items_on(g.graph, 1), 1u);
    EXPECT_EQ(items_on(g.graph, 2), 1u);
    EXPECT_TRUE(g.graph.cyclic.contains(key("F1")));
    EXPECT_TRUE(g.graph.blocked.contains(key("G1")));
    EXPECT_FALSE(g.graph.order_positions.contains(key("F1")));
    EXPECT_TRUE(g.graph.static_topology);

    // What an edit of C2, E7 or Sheet2!C1 reaches, by sheet id as the store's walks ask.
    store::CountingPoll poll(CancellationCheck::never());
    EXPECT_EQ(g.graph.direct_dependents({1, 2, 3}, poll),
              (store::CellKeySet{{1, 2, 1}}));  // C2: A2
    EXPECT_EQ(g.graph.direct_dependents({1, 7, 5}, poll), (store::CellKeySet{{1, 3, 1}}));
    EXPECT_EQ(g.graph.direct_dependents({2, 1, 3}, poll), (store::CellKeySet{{1, 2, 1}}));
    EXPECT_EQ(g.graph.direct_dependents({9, 1, 3}, poll), store::CellKeySet{});  // no such sheet
    auto dependents = g.graph.dependents_of({1, 1, 1});
    EXPECT_EQ(std::vector<store::CellKey>(dependents.begin(), dependents.end()),
              (std::vector<store::CellKey>{{1, 1, 2}}));
    EXPECT_TRUE(g.graph.is_formula_cell({1, 1, 7}));  // G1
    EXPECT_FALSE(g.graph.is_formula_cell({1, 1, 8}));
}

std::vector<AreaDependent> all_items(const DependencyGraph& graph) {
    std::vector<AreaDependent> items;
    for (const auto& [sheet, index] : graph.area_index)
        for (const AreaDependent& pair : index.pairs()) items.push_back(pair);
    std::sort(items.begin(), items.end(), [](const AreaDependent& a, const AreaDependent& b) {
        return std::tie(a.dependent, a.sheet, a.first_row, a.first_column, a.last_row,
                        a.last_column, a.whole_column) < std::tie(b.dependent, b.sheet, b.first_row,
                                                                  b.first_column, b.last_row,
                                                                  b.last_column, b.whole_column);
    });
    return items;
}

TEST(DependencyGraph, RecordsKeptByThePrecedentsPassIndexAsAFreshWalkDoes) {
    // The graph reuses what the precedents pass recorded for formulas whose walk evaluated
    // nothing and walks the others again after the run. A graph built with nothing kept
    // must be the same, and a computed reference must be indexed as the run left its inputs.
    struct Case {
        std::vector<CellSpec> cells;
        std::vector<gridmint::workbook::DefinedName> names;
    };
    const std::vector<Case> cases = {
        {{formula("A1", "B1+SUM(C1:D9)+B1"), formula("A2", "SUM(Sheet1:Sheet2!C1:D2)"),
          formula("A3", "A1+A2"), value("A1", 1, "Sheet2")},
         {}},
        {{formula("A1", "SUM(B1:INDEX(B1:B9,C1))"), formula("C1", "1+2"),
          formula("D1", "INDIRECT(\"B\"&C1)"), formula("E1", "SUM(OFFSET(B1,C1,0,2,1))"),
          formula("F1", "ISFORMULA(C1)"), formula("G1", "SUM(B1:B3 B2:B4)"),
          formula("H1", "INDEX(B1:B9,2)+A1"), formula("I1", "ISREF(B1+OFFSET(B1,1,0))"),
          formula("J1", "ROW(B2)+ROWS(INDIRECT(\"B1:B\"&C1))")},
         {}},
        {{dynamic_array_cell("B1", "{1;2;3}"), formula("A1", "SUM(B1#)"), formula("A2", "B2*2"),
          formula("A3", "Loop+1"), formula("A4", "Area*2")},
         {wt::defined_name("Loop", 0, "Loop+1"), wt::defined_name("Area", 0, "Sheet1!$C$1:$C$4")}},
        // The first run takes C1 before H1 (its INDIRECT is not resolved yet) and reads 0;
        // only the second run gives C1 its value 3, after the last precedents pass.
        {{formula("F1", "1"), formula("H1", "F1+2"), formula("C1", "INDIRECT(\"H\"&F1)"),
          formula("D1", "INDIRECT(\"B\"&C1)")},
         {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Graphed g = graph_of(cases[i].cells, cases[i].names);
        ASSERT_TRUE(g.context.formula_reads) << i;
        g.context.formula_reads.reset();
        DependencyGraph walked =
            build_dependency_graph(g.context, CancellationCheck::never()).value();
        EXPECT_EQ(lists_by_key(g.graph.cell_dependents), lists_by_key(walked.cell_dependents)) << i;
        EXPECT_EQ(all_items(g.graph), all_items(walked)) << i;
        EXPECT_EQ(g.graph.table_topologies, walked.table_topologies) << i;
        EXPECT_EQ(g.graph.static_topology, walked.static_topology) << i;
        for (const store::CellKey& cell : walked.formula_cells()) {
            auto a = g.graph.dependents_of(cell);
            auto b = walked.dependents_of(cell);
            EXPECT_EQ(std::vector<store::CellKey>(a.begin(), a.end()),
                      std::vector<store::CellKey>(b.begin(), b.end()))
                << i;
        }
    }
    // D1 reads B3 as the last run left C1, not B0 as the precedents pass saw it.
    Graphed g = graph_of(cases[3].cells);
    ASSERT_EQ(g.context.results.at(key("C1")), EvalValue::number(3));
    store::CountingPoll poll(CancellationCheck::never());
    EXPECT_EQ(g.graph.direct_dependents({1, 3, 2}, poll), (store::CellKeySet{{1, 1, 4}}));
}

// Filled-down columns whose formulas all kept their reads index them in place; where
// some formula walks again (it read a value) the kept reads gather around it. Either way
// the graph answers as one built from a fresh walk of every formula, run segments and
// per-cell lists alike, and an order that is key order is read from the map's keys.
TEST(DependencyGraph, FilledColumnsGraphAlikeFromKeptReadsAndFromAFreshWalk) {
    struct Case {
        std::string why;
        std::vector<std::pair<std::uint32_t, std::string>>
            walked;  // (row, formula of C) read values
        bool in_key_order;
    };
    const std::vector<Case> cases = {
        {"every formula kept", {}, true},
        {"one walked in the middle", {{7, "INDIRECT(\"A7\")+B7"}}, true},
        {"the first walked", {{1, "INDIRECT(\"A1\")"}}, true},
        {"a walked one reads a later row", {{5, "INDIRECT(\"A5\")+B9"}}, false},
    };
    const std::uint32_t rows = 14;
    for (const Case& c : cases) {
        std::vector<CellSpec> cells;
        for (std::uint32_t row = 1; row <= rows; ++row) {
            const std::string n = std::to_string(row);
            cells.push_back(value("A" + n, row));
            cells.push_back(formula("B" + n, "A" + n + "*2"));
            std::string read_c = "B" + n + "+A" + n;
            for (const auto& [walked_row, text] : c.walked)
                if (walked_row == row) read_c = text;
            cells.push_back(formula("C" + n, read_c));
            cells.push_back(
                formula("D" + n, "IF(A" + n + ">7,C" + n + ",B" + n + ")+$A$1+Sheet2!A" + n));
            cells.push_back(formula("E" + n, "SUM(B" + n + ":D" + n + ")"));
            cells.push_back(value("A" + n, row, "Sheet2"));
        }
        Graphed g = graph_of(cells);
        ASSERT_TRUE(g.context.formula_reads) << c.why;
        const auto& kept = g.context.formula_reads->kept;
        EXPECT_EQ(std::ranges::count(kept, false), static_cast<std::ptrdiff_t>(c.walked.size()))
            << c.why;
        EXPECT_GT(g.graph.cell_dependents.run_segments(), 0u) << c.why;
        EXPECT_EQ(g.graph.order.in_key_order(), c.in_key_order) << c.why;
        for (std::size_t i = 0; i < g.graph.order.size(); ++i)
            EXPECT_EQ(g.graph.order_positions.find(g.graph.order[i]), i) << c.why;

        g.context.formula_reads.reset();
        g.context.ordered_formulas.reset();
        g.context.ordered_dependents.reset();
        const DependencyGraph fresh =
            build_dependency_graph(g.context, CancellationCheck::never()).value();
        EXPECT_EQ(g.graph.order, fresh.order) << c.why;
        EXPECT_EQ(g.graph.order.in_key_order(), fresh.order.in_key_order()) << c.why;
        EXPECT_EQ(lists_by_key(g.graph.cell_dependents), lists_by_key(fresh.cell_dependents))
            << c.why;
        EXPECT_EQ(g.graph.cell_dependents.run_segments(), fresh.cell_dependents.run_segments())
            << c.why;
        EXPECT_EQ(all_items(g.graph), all_items(fresh)) << c.why;
        store::CountingPoll poll(CancellationCheck::never());
        for (std::uint64_t sheet = 0; sheet < 2; ++sheet)
            for (std::uint32_t row = 0; row <= rows + 1; ++row)
                for (std::uint32_t column = 0; column <= 6; ++column) {
                    const CellKey cell{sheet, row, column};
                    EXPECT_EQ(g.graph.cell_dependents.find(cell), fresh.cell_dependents.find(cell))
                        << c.why << " at " << sheet << ":" << row << "," << column;
                    EXPECT_EQ(g.graph.direct_dependents_at(cell, poll),
                              fresh.direct_dependents_at(cell, poll))
                        << c.why << " at " << sheet << ":" << row << "," << column;
                }
    }
}

// The sheet-id views read the formula map, the parse errors and the precedent lists in
// place. With sheet ids that ascend, the dependents are turned around by precedent
// position; with ids that do not, through sorted pairs. Both answer alike, by sheet.
TEST(DependencyGraph, SheetIdViewsAnswerAlikeWhetherTheListsTurnInPlaceOrThroughPairs) {
    Graphed g = graph_of({formula("A1", "B1+Sheet2!A1"), formula("B1", "C9*2"), formula("C1", "1+"),
                          formula("D1", "SUM(A1:B1)"), formula("A1", "Sheet1!B1", "Sheet2"),
                          formula("B2", "A1+", "Sheet2"), formula("C2", "A1*3", "Sheet2")});
    ASSERT_EQ(g.graph.parse_errors.size(), 2u);
    auto [ascending, descending] = with_sheet_ids_both_ways(g.graph);

    auto by_sheet = [](const DependencyGraph& graph, std::vector<store::CellKey> cells) {
        std::vector<CellKey> keys;
        for (const store::CellKey& cell : cells) keys.push_back(graph.key_of(cell).value());
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    const std::vector<CellKey> every{key("A1"),    key("B1"),    key("C1"),   key("D1"),
                                     key("A1", 1), key("B2", 1), key("C2", 1)};
    for (const DependencyGraph* graph : {&ascending, &descending}) {
        std::vector<store::CellKey> listed(graph->formula_cells().begin(),
                                           graph->formula_cells().end());
        EXPECT_EQ(by_sheet(*graph, listed), every);
        for (const CellKey& cell : every)
            EXPECT_TRUE(graph->is_formula_cell(*graph->stored_key_of(cell)));
        EXPECT_FALSE(graph->is_formula_cell(*graph->stored_key_of(key("E1"))));
        EXPECT_FALSE(graph->is_formula_cell({5, 1, 1}));  // no such sheet id
        EXPECT_TRUE(graph->dependents_of({5, 1, 1}).empty());
    }
    // dependents_of lists the formulas that read a formula as a cell; D1 reads A1 and B1
    // through its area, which area_readers answers.
    const std::map<CellKey, std::vector<CellKey>> expected{
        {key("A1"), {}},   {key("B1"), {key("A1"), key("A1", 1)}},    {key("C1"), {}},
        {key("D1"), {}},   {key("A1", 1), {key("A1"), key("C2", 1)}}, {key("B2", 1), {}},
        {key("C2", 1), {}}};
    for (const auto& [cell, dependents] : expected) {
        for (const DependencyGraph* graph : {&ascending, &descending}) {
            auto found = graph->dependents_of(*graph->stored_key_of(cell));
            EXPECT_EQ(by_sheet(*graph, {found.begin(), found.end()}), dependents)
                << cell.sheet << cell.row << cell.column;
            store::CountingPoll poll(CancellationCheck::never());
            std::vector<store::CellKey> readers;
            ASSERT_TRUE(graph->area_readers(*graph->stored_key_of(cell), poll, readers));
            const bool in_area = cell == key("A1") || cell == key("B1");
            EXPECT_EQ(by_sheet(*graph, readers),
                      in_area ? std::vector<CellKey>{key("D1")} : std::vector<CellKey>{})
                << cell.sheet << cell.row << cell.column;
        }
    }
    // A lookup carried through a walk finds what a lookup of its own finds, whatever the
    // order of the walk: ascending, descending, back and forth, across sheets, through cells
    // that are no formula and sheet ids the graph does not know.
    for (const DependencyGraph* graph : {&ascending, &descending}) {
        std::vector<store::CellKey> cells;
        for (const CellKey& cell : every) cells.push_back(*graph->stored_key_of(cell));
        std::vector<store::CellKey> walk(cells);
        walk.insert(walk.end(), cells.rbegin(), cells.rend());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            walk.push_back(cells[(i * 3) % cells.size()]);
            walk.push_back({5, 1, 1});
            walk.push_back(*graph->stored_key_of(key("E1")));
            walk.push_back(cells[cells.size() - 1 - i]);
        }
        DependentsLookup lookup;
        for (const store::CellKey& cell : walk) {
            auto alone = graph->dependents_of(cell);
            auto walked = graph->dependents_of(cell, lookup);
            EXPECT_EQ(std::vector(walked.begin(), walked.end()),
                      std::vector(alone.begin(), alone.end()))
                << cell.sheet_id << ' ' << cell.row << ' ' << cell.column;
        }
    }
}

// The direct dependents by sheet id are those by sheet index, ascending by sheet id without
// repeats, wherever they come from: a cell's own list on one sheet or on two (whose ids may
// not ascend with the sheets' places), the formulas of a run, range edges, or all at once.
TEST(DependencyGraph, DirectDependentsBySheetIdAscendWhateverTheSheetIds) {
    std::vector<CellSpec> cells{value("E1", 1), formula("B1", "E1*2"), formula("B2", "E1+A3"),
                                formula("A1", "Sheet1!E1+Sheet1!A3", "Sheet2"),
                                formula("F1", "SUM(A1:A9)+A3")};
    for (std::uint32_t row = 1; row <= 6; ++row)
        cells.push_back(formula("C" + std::to_string(row), "A" + std::to_string(row) + "*2"));
    Graphed g = graph_of(cells);
    ASSERT_GT(g.graph.cell_dependents.run_segments(), 0u);
    auto [ascending, descending] = with_sheet_ids_both_ways(g.graph);

    store::CountingPoll poll(CancellationCheck::never());
    for (const DependencyGraph* graph : {&ascending, &descending}) {
        for (std::uint64_t sheet = 0; sheet < 2; ++sheet)
            for (std::uint32_t row = 1; row <= 10; ++row)
                for (std::uint32_t column = 1; column <= 6; ++column) {
                    const CellKey cell{sheet, row, column};
                    const std::set<CellKey> by_index =
                        graph->direct_dependents_at(cell, poll).value();
                    std::vector<store::CellKey> expected;
                    for (const CellKey& dependent : by_index)
                        expected.push_back(*graph->stored_key_of(dependent));
                    std::ranges::sort(expected);
                    std::vector<store::CellKey> found{{1, 1, 1}};  // replaced
                    ASSERT_TRUE(graph->direct_dependents(*graph->stored_key_of(cell), poll, found));
                    EXPECT_EQ(found, expected)
                        << graph->sheet_ids[0] << " at " << sheet << ":" << row << "," << column;
                }
    }
    // E1 is read from both sheets; A3 by a list on both, a run and a range.
    std::vector<store::CellKey> found;
    ASSERT_TRUE(descending.direct_dependents({9, 1, 5}, poll, found));
    EXPECT_EQ(found, (std::vector<store::CellKey>{{3, 1, 1}, {9, 1, 2}, {9, 2, 2}}));
    ASSERT_TRUE(descending.direct_dependents({9, 3, 1}, poll, found));
    EXPECT_EQ(found, (std::vector<store::CellKey>{{3, 1, 1}, {9, 1, 6}, {9, 2, 2}, {9, 3, 3}}));
}

// A cell's dependents name formulas by their place in the map's key order, whether the map
// packs every formula or holds one written out of order.
TEST(CellDependents, NameTheFormulasInTheMapsKeyOrderPackedOrNot) {
    for (const bool out_of_order : {false, true}) {
        FormulaMap formulas;
        formulas.insert_or_assign(key("A1"), nullptr);
        if (!out_of_order) formulas.insert_or_assign(key("A2"), nullptr);
        formulas.insert_or_assign(key("A3"), nullptr);
        if (out_of_order) formulas.insert_or_assign(key("A2"), nullptr);
        formulas.seal();
        ASSERT_EQ(formulas.packed_size() == formulas.size(), !out_of_order);
        // Positions in key order: A1 0, A2 1, A3 2.
        const CellDependents dependents(
            formulas, {{key("B1"), 2}, {key("B1"), 1}, {key("B1"), 2}, {key("C4"), 0}});
        auto list = [&](const CellKey& cell) {
            auto found = dependents.find(cell);
            return std::vector<CellKey>(found.begin(), found.end());
        };
        EXPECT_EQ(list(key("B1")), (std::vector<CellKey>{key("A2"), key("A3")})) << out_of_order;
        EXPECT_EQ(list(key("C4")), (std::vector<CellKey>{key("A1")})) << out_of_order;
        EXPECT_TRUE(list(key("A1")).empty()) << out_of_order;
    }
}

// Formulas filled down a column whose reads move down with them keep those reads once per
// run; every cell's readers must still be exactly the formulas that read it, each once,
// however runs start, break (a gap, another pattern, a read that stays put, a read moved by
// more than a row), read other sheets, read a cell twice, or crowd one column.
TEST(CellDependents, RunsAnswerAsListsPerCell) {
    struct Case {
        std::uint32_t columns;  // formula columns 2 .. columns + 1
        int break_chance;       // percent of formulas that read otherwise than the one above
        bool crowd;             // many short runs reading column A
    };
    const std::vector<Case> cases = {{3, 0, false}, {6, 10, false}, {6, 40, false}, {80, 0, true}};
    std::mt19937 random(7);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& shape = cases[c];
        // Each formula column reads cells at a few offsets from the formula.
        struct Read {
            std::uint64_t sheet;
            std::int32_t row;  // from the formula, or absolute when fixed
            std::int32_t column;
            bool fixed;
        };
        auto pattern = [&] {
            std::vector<Read> reads;
            const int count = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < count; ++i)
                reads.push_back({random() % 4 == 0 ? 1u : 0u,
                                 static_cast<std::int32_t>(random() % 5) - 2,
                                 -1 - static_cast<std::int32_t>(random() % 2), random() % 8 == 0});
            if (random() % 5 == 0)
                reads.push_back(reads.front());  // read twice (another record kind)
            return reads;
        };
        std::vector<std::vector<Read>> patterns(shape.columns + 2);
        for (auto& p : patterns) p = pattern();
        FormulaMap formulas;
        std::vector<std::pair<CellKey, std::uint32_t>> pairs;  // formula by formula in key order
        std::uint32_t position = 0;
        for (std::uint64_t sheet = 0; sheet < 2; ++sheet)
            for (std::uint32_t row = 3; row <= 60; ++row)
                for (std::uint32_t column = 2; column <= shape.columns + 1; ++column) {
                    if (random() % 100 < 3) continue;  // a gap in the column
                    formulas.insert_or_assign(CellKey{sheet, row, column}, nullptr);
                    if (shape.crowd && sheet == 0)  // runs of five rows, all reading column A
                        patterns[column] = {{0, static_cast<std::int32_t>(row / 5 % 2),
                                             1 - static_cast<std::int32_t>(column), false},
                                            {0, 0, -1, false}};
                    else if (static_cast<int>(random() % 100) < shape.break_chance ||
                             (shape.crowd && row == 3))
                        patterns[column] = pattern();
                    for (const Read& read : patterns[column])
                        pairs.emplace_back(
                            read.fixed
                                ? CellKey{read.sheet, 1, 1}
                                : CellKey{read.sheet, static_cast<std::uint32_t>(row + read.row),
                                          static_cast<std::uint32_t>(column + read.column)},
                            position);
                    if (random() % 50 == 0)
                        pairs.emplace_back(CellKey{sheet, row + 2, column}, position);
                    ++position;
                }
        formulas.seal();
        std::map<CellKey, std::set<CellKey>> expected;
        std::vector<CellKey> keys;
        for (const auto& entry : formulas) keys.push_back(entry.first);
        for (const auto& [cell, at] : pairs) expected[cell].insert(keys[at]);
        const CellDependents dependents(formulas, pairs);
        EXPECT_GT(dependents.run_segments(), 0u) << c;  // runs did form
        for (std::uint64_t sheet = 0; sheet < 2; ++sheet)
            for (std::uint32_t row = 0; row <= 64; ++row)
                for (std::uint32_t column = 0; column <= shape.columns + 2; ++column) {
                    const CellKey cell{sheet, row, column};
                    const std::set<CellKey>& want = expected[cell];
                    EXPECT_EQ(dependents.find(cell), std::vector<CellKey>(want.begin(), want.end()))
                        << c << " at " << sheet << ":" << row << "," << column;
                }
    }
}

TEST(DependencyGraph, ReusesTheOrderOfTheLastNamesPass) {
    // The spill of B1 is found in the first run; the second run's precedents (A1 after B1)
    // are the ones the graph orders. A cycle and a cell behind it come along.
    Graphed g =
        graph_of({formula("A1", "B2*10"), dynamic_array_cell("B1", "{1;2;3}"), formula("C1", "D1"),
                  formula("D1", "C1"), formula("E1", "C1"), formula("F1", "A1+1")});
    ASSERT_TRUE(g.context.ordered_formulas);
    g.context.ordered_formulas.reset();
    DependencyGraph fresh = build_dependency_graph(g.context, CancellationCheck::never()).value();
    EXPECT_EQ(g.graph.order, fresh.order);
    EXPECT_EQ(g.graph.order, (std::vector<CellKey>{key("B1"), key("A1"), key("F1")}));
    EXPECT_EQ(g.graph.cyclic, fresh.cyclic);
    EXPECT_EQ(g.graph.blocked, (std::set<CellKey>{key("E1")}));
    EXPECT_EQ(g.graph.order_positions.at(key("F1")), 2u);
}

// The graph takes over the dependents the evaluation order found when every precedent is
// a formula listed in ascending order; turned around from the lists again they are the
// same. Random sheets of formulas reading each other (with cycles, parse errors, value
// cells and a second sheet) compare the two, every formula cell's dependents in turn.
TEST(DependencyGraph, DependentsTakenFromTheOrderAreTheListsTurnedAround) {
    std::mt19937 random(20261216);
    auto cell_name = [&](std::uint32_t rows) {
        return std::string(1, static_cast<char>('A' + random() % 5)) +
               std::to_string(1 + random() % rows);
    };
    std::size_t taken = 0;
    for (int round = 0; round < 60; ++round) {
        const std::uint32_t rows = 3 + random() % 10;
        std::vector<CellSpec> cells;
        std::set<std::string> used;
        for (int i = 0; i < 25; ++i) {
            std::string at = cell_name(rows);
            if (!used.insert(at).second) continue;
            const std::string a = cell_name(rows), b = cell_name(rows), c = cell_name(rows);
            switch (random() % 8) {
                case 0:
                    cells.push_back(value(at, static_cast<double>(random() % 9)));
                    break;
                case 1:
                    cells.push_back(formula(at, a + "+" + b));
                    break;
                case 2:
                    cells.push_back(formula(at, "SUM(" + a + ":" + b + ")"));
                    break;
                case 3:
                    cells.push_back(formula(at, "IF(" + a + ">3," + b + "," + c + ")"));
                    break;
                case 4:
                    cells.push_back(formula(at, a + "*2+Sheet2!" + b));
                    break;
                case 5:
                    cells.push_back(formula(at, round % 3 == 0 ? a + "+" : a + "-1"));
                    break;  // a parse error
                default:
                    cells.push_back(formula(at, a + "*2"));
                    break;
            }
        }
        cells.push_back(formula("A1", "Sheet1!B2+1", "Sheet2"));
        cells.push_back(formula("B2", "Sheet1!A1*3", "Sheet2"));
        Graphed g = graph_of(cells);
        ASSERT_TRUE(g.context.ordered_formulas) << round;
        // What the graph took is left empty; without it the lists are turned around anew.
        if (g.context.ordered_dependents && g.context.ordered_dependents->starts.empty()) ++taken;
        g.context.ordered_dependents.reset();
        DependencyGraph turned =
            build_dependency_graph(g.context, CancellationCheck::never()).value();
        for (const store::CellKey& cell : turned.formula_cells()) {
            auto a = g.graph.dependents_of(cell);
            auto b = turned.dependents_of(cell);
            EXPECT_EQ(std::vector<store::CellKey>(a.begin(), a.end()),
                      std::vector<store::CellKey>(b.begin(), b.end()))
                << round << " " << cell.sheet_id << " " << cell.row << " " << cell.column;
        }
    }
    // Both ways are met: rounds without a parse error hand the dependents over.
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, 60u);
}

TEST(DependencyGraph, StaticTopologyFlag) {
    struct Case {
        std::vector<CellSpec> cells;
        std::vector<gridmint::workbook::DefinedName> names;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{formula("A1", "B1+1")}, {}, true},
        // Where a spill goes is known once it is placed: the precedents follow it.
        {{dynamic_array_cell("A1", "{1;2}")}, {}, true},
        {{dynamic_array_cell("A1", "{1;2}", range_of("A1", "A2"))}, {}, true},
        {{formula("A1", "OFFSET(B1,1,0)")}, {}, false},
        {{formula("A1", "Dyn+1")}, {wt::defined_name("Dyn", 0, "INDIRECT(\"B1\")")}, false},
        // ROW reads no value of its argument, but the INDIRECT inside it still moves.
        {{formula("A1", "ROW(INDIRECT(\"B1\"))")}, {}, false},
        {{formula("A1", "ROW(B1)+COLUMNS(B1:C1)+ROW()")}, {}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(graph_of(cases[i].cells, cases[i].names).graph.static_topology, cases[i].expected)
            << i;
}

TEST(DependencyGraph, LongNameChainEndsInAnErrorNotACrash) {
    std::vector<gridmint::workbook::DefinedName> names;
    for (int i = 1; i <= 10000; ++i)
        names.push_back(
            wt::defined_name("Q" + std::to_string(i) + "x", 0,
                             i < 10000 ? "Q" + std::to_string(i + 1) + "x+1" : "Sheet1!$B$1"));
    Graphed g = graph_of({formula("A1", "Q1x"), formula("B1", "2")}, names);
    EXPECT_TRUE(g.context.deep_name_cells.contains(key("A1")));
    EXPECT_EQ(g.context.results.at(key("A1")),
              EvalValue::error(resource_limit(CalculationLimitKind::FormulaNestingDepth)));
    EXPECT_TRUE(g.graph.order_positions.contains(key("A1")));
}

TEST(DependencyGraph, CancelledBuildKeepsNothing) {
    auto model = build_book({formula("A1", "B1+1"), formula("B1", "SUM(C1:C9)")});
    EvaluationContext context =
        name_graph::evaluate_name_graph(model, {}, CancellationCheck::never()).value();
    std::uint64_t polls = 0;
    auto counting = [&] { return ++polls > 1000000; };
    ASSERT_TRUE(build_dependency_graph(context, CancellationCheck::from(counting)));
    for (std::uint64_t stop_at = 1; stop_at <= polls; ++stop_at) {
        std::uint64_t asked = 0;
        auto check = [&] { return ++asked >= stop_at; };
        EXPECT_FALSE(build_dependency_graph(context, CancellationCheck::from(check))) << stop_at;
    }
}

TEST(MainPass, FullAndDirtyRunsFollowTheGraphOrder) {
    Graphed g = graph_of(
        {formula("A1", "B1*2"), formula("B1", "C1+1"), value("C1", 1), formula("D1", "5")});
    auto full = orchestration::evaluate_formula_cells(*g.model, {}, g.graph, nullptr, std::nullopt,
                                                      CancellationCheck::never());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->results.at(key("A1")), EvalValue::number(4));
    EXPECT_EQ(full->evaluated_formulas, (std::vector<CellKey>{key("A1"), key("B1"), key("D1")}));

    // Dirty cells: A1 and B1 by sheet id, a cell of a sheet that does not exist, and a
    // value cell; only the ordered formulas run, B1 before A1.
    store::CellKeySet dirty{{1, 1, 1}, {1, 1, 2}, {1, 1, 3}, {7, 1, 1}};
    auto partial = orchestration::evaluate_formula_cells(*g.model, {}, g.graph, nullptr, dirty,
                                                         CancellationCheck::never());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->dirty_cells, (std::set<CellKey>{key("A1"), key("B1"), key("C1")}));
    EXPECT_EQ(partial->evaluated_formulas, (std::vector<CellKey>{key("A1"), key("B1")}));
    EXPECT_EQ(partial->results.at(key("A1")), EvalValue::number(4));
    EXPECT_FALSE(partial->results.contains(key("D1")));

    auto stop = [] { return true; };
    EXPECT_FALSE(orchestration::evaluate_formula_cells(*g.model, {}, g.graph, nullptr, std::nullopt,
                                                       CancellationCheck::from(stop)));
}

// A wide dirty set over an order in key order takes up the dirty formulas ascending, like
// the order filtered by the dirty cells: value cells, cells of no formula and of a sheet
// that does not exist drop out, and the second sheet's formulas follow the first's.
TEST(MainPass, WideDirtyRunsOverAnOrderInKeyOrderTakeTheDirtyFormulas) {
    std::vector<CellSpec> cells;
    for (std::uint32_t row = 1; row <= 6; ++row) {
        const std::string n = std::to_string(row);
        cells.push_back(value("A" + n, row));
        cells.push_back(formula("B" + n, "A" + n + "*2"));
        cells.push_back(formula("C" + n, "B" + n + "+1"));
        cells.push_back(formula("A" + n, "Sheet1!C" + n + "*10", "Sheet2"));
    }
    Graphed g = graph_of(cells);
    ASSERT_TRUE(g.graph.order.in_key_order());
    struct Case {
        store::CellKeySet dirty;
        std::vector<CellKey> evaluated;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{{1, 1, 2}, {1, 1, 3}, {1, 2, 3}, {1, 6, 2}},
         {key("B1"), key("C1"), key("C2"), key("B6")},
         "formulas of one sheet"},
        {{{1, 3, 1}, {1, 3, 2}, {1, 3, 3}, {1, 3, 9}, {2, 3, 1}, {2, 4, 1}, {7, 1, 2}},
         {key("B3"), key("C3"), key("A3", 1), key("A4", 1)},
         "value cells, empty cells and a missing sheet drop out"},
        {{{2, 1, 1}, {2, 5, 1}, {2, 6, 1}},
         {key("A1", 1), key("A5", 1), key("A6", 1)},
         "the second sheet alone"},
        {{{1, 1, 1}, {1, 2, 1}, {1, 3, 1}}, {}, "no formula at all"},
    };
    for (const Case& c : cases) {
        auto run = orchestration::evaluate_formula_cells(*g.model, {}, g.graph, nullptr, c.dirty,
                                                         CancellationCheck::never());
        ASSERT_TRUE(run) << c.why;
        EXPECT_EQ(run->evaluated_formulas, c.evaluated) << c.why;
        for (const CellKey& cell : c.evaluated) EXPECT_TRUE(run->results.contains(cell)) << c.why;
    }
    auto run = orchestration::evaluate_formula_cells(
        *g.model, {}, g.graph, nullptr, store::CellKeySet{{1, 4, 2}, {1, 4, 3}, {2, 4, 1}},
        CancellationCheck::never());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->results.at(key("A4", 1)), EvalValue::number(90));
}

// The first run takes up A1 and B1 while B2 is no formula yet; B1's spill then covers B2,
// and the second run finds A1 and B1 on a cycle. The cells taken up stay those of both
// runs, while the graph reuses the second run's order alone.
TEST(DependencyGraph, ReusesTheLastOrderWhenAnEarlierRunTookUpMore) {
    Graphed g = graph_of(
        {formula("A1", "B2*10"), dynamic_array_cell("B1", "A1*{1;2;3}"), formula("C1", "5")});
    ASSERT_TRUE(g.context.ordered_formulas);
    EXPECT_EQ(g.context.evaluated_formulas,
              (std::vector<CellKey>{key("A1"), key("B1"), key("C1")}));
    EXPECT_EQ(g.graph.order, (std::vector<CellKey>{key("C1")}));
    g.context.ordered_formulas.reset();
    const DependencyGraph fresh =
        build_dependency_graph(g.context, CancellationCheck::never()).value();
    EXPECT_EQ(g.graph.order, fresh.order);
    EXPECT_EQ(g.graph.cyclic, fresh.cyclic);
}

}  // namespace

// Order positions live beside the formula map's packed keys; cells of the order written to
// the map out of order, or missing from it, still find their position.
TEST(OrderPositions, FindEveryOrderedCellWhereverTheMapKeepsIt) {
    auto formulas = std::make_shared<FormulaMap>();
    const auto shape = std::make_shared<const FormulaShape>(Expr(expr::Omitted{}), 1, 1);
    for (std::uint32_t row : {1u, 2u, 5u}) formulas->insert_or_assign(CellKey{0, row, 1}, shape);
    formulas->insert_or_assign(CellKey{0, 3, 1}, shape);  // after row 5: kept apart
    formulas->seal();
    const std::vector<CellKey> order{{0, 5, 1}, {0, 3, 1}, {1, 1, 1}, {0, 1, 1}};
    const OrderPositions positions(formulas, order);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(positions.find(order[i]), i);
    EXPECT_FALSE(positions.contains({0, 2, 1}));  // a formula outside the order
    EXPECT_FALSE(positions.contains({0, 4, 1}));
    EXPECT_THROW((void)positions.at({0, 2, 1}), std::out_of_range);
}

// An order names its formulas by packed position only when the map packs all of them;
// either way it reads back as the cells it was given, and its positions answer alike.
TEST(FormulaOrder, ReadsBackAsGivenWhetherKeptByPositionOrByKey) {
    auto formulas = std::make_shared<FormulaMap>();
    const auto shape = std::make_shared<const FormulaShape>(Expr(expr::Omitted{}), 1, 1);
    for (std::uint32_t row : {1u, 2u, 5u, 6u})
        formulas->insert_or_assign(CellKey{0, row, 1}, shape);
    formulas->insert_or_assign(CellKey{0, 3, 1}, shape);  // after row 6: kept apart
    formulas->seal();
    const std::vector<std::vector<CellKey>> cases{
        {{0, 6, 1}, {0, 1, 1}, {0, 2, 1}, {0, 5, 1}},  // packed, out of key order
        {{0, 1, 1}, {0, 2, 1}, {0, 5, 1}, {0, 6, 1}},  // packed, in key order
        {{0, 5, 1}, {0, 3, 1}, {0, 1, 1}},             // one written out of order
        {{0, 1, 1}, {1, 1, 1}},                        // one the map lacks
        {},
    };
    for (const auto& cells : cases) {
        const FormulaOrder order(formulas.get(), cells);
        EXPECT_EQ(order, cells);
        EXPECT_EQ(order.size(), cells.size());
        const bool packed = std::ranges::all_of(
            cells, [&](const CellKey& c) { return formulas->packed_position(c).has_value(); });
        EXPECT_EQ(order.packed_positions().size(), packed ? cells.size() : 0u);
        const OrderPositions positions(formulas, order);
        for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(positions.find(cells[i]), i);
        for (const auto& [cell, shape_of_cell] : *formulas)
            if (std::ranges::find(cells, cell) == cells.end()) {
                EXPECT_FALSE(positions.contains(cell));
            }
    }
    EXPECT_EQ(FormulaOrder(nullptr, cases[0]), cases[0]);
}
