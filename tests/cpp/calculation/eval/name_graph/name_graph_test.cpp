/*
 * Builds small workbooks from cell specs, evaluates them with the name graph and checks what the
 * resulting context holds: values, cyclic and blocked cells, spill ranges, limit stops and
 * cancellation. Most tests go through calculate, which hands back the model together with the
 * context, and read cells with at. The discovery and cancellation tests call the evaluation stages
 * themselves, because they need control over the order of the steps or over the poll callback. The
 * last tests check cell lookups and the spill index, whose answers are compared with a plain scan
 * of the same list.
 */
#include "calculation/eval/name_graph/name_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/dependency/precedents.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::testing;
using Kind = CalculationErrorKind;
namespace wt = gridmint::workbook::testing;

// The model sits behind a pointer so that its address does not change when a Calculated is
// returned or moved, and anything in the context that refers to it stays valid. It is declared
// before the context, so it is also destroyed after it.
struct Calculated {
    std::unique_ptr<gridmint::workbook::WorkbookModel> model;
    EvaluationContext context;

    EvalValue at(const std::string& a1, std::uint64_t sheet = 0) const {
        auto found = context.results.find(key(a1, sheet));
        return found == context.results.end() ? EvalValue::text("<none>") : found->second;
    }
};

Calculated calculate(const std::vector<CellSpec>& cells,
                     std::vector<gridmint::workbook::DefinedName> names = {},
                     CalculationOptions options = {}) {
    Calculated result;
    result.model =
        std::make_unique<gridmint::workbook::WorkbookModel>(build_book(cells, std::move(names)));
    // The evaluation gets the model already stored in the result, not a local copy that would end
    // with this function.
    auto context =
        name_graph::evaluate_name_graph(*result.model, options, CancellationCheck::never());
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. After
    // a failure the caller gets a default context, so its own checks run and fail too.
    EXPECT_TRUE(context.has_value());
    if (context) result.context = std::move(*context);
    return result;
}

EvalValue num(double value) {
    return EvalValue::number(value);
}
EvalValue err(Kind kind) {
    return EvalValue::error(kind);
}

TEST(NameGraph, EmptyWorkbookRunsOnceOverNothing) {
    Calculated book = calculate({});
    EXPECT_TRUE(book.context.results.empty());
    EXPECT_TRUE(book.context.precedents->empty());
    EXPECT_FALSE(book.context.edge_limit_exceeded);
}

TEST(NameGraph, ChainsCyclesAndNameFailures) {
    // The two names refer to each other, so neither has a value, although no cell takes part in
    // the circle.
    std::vector<gridmint::workbook::DefinedName> names = {wt::defined_name("NmOne", 0, "NmTwo+1"),
                                                          wt::defined_name("NmTwo", 0, "NmOne+1")};
    // D1x leads through D2x and so on to D257x, which holds 1: a chain of 257 names without a
    // circle, long enough to hit the nesting limit expected for A3. The trailing x keeps the names
    // from reading as cell addresses such as D1.
    for (int i = 1; i <= 257; ++i)
        names.push_back(wt::defined_name("D" + std::to_string(i) + "x", 0,
                                         i < 257 ? "D" + std::to_string(i + 1) + "x" : "1"));
    Calculated book = calculate(
        {formula("A1", "B1+1"), formula("B1", "2"), formula("C1", "D1"), formula("D1", "C1"),
         formula("E1", "C1"), formula("A2", "NmOne"), formula("B2", "A2"), formula("A3", "D1x"),
         formula("A4", "Z99"), formula("A5", "1+")},
        names);
    // B1 gives 2 and A1 adds 1, although A1 comes first in the list: the order follows the
    // references.
    EXPECT_EQ(book.at("A1"), num(3));
    EXPECT_EQ(book.context.cyclic_cells, (std::set<CellKey>{key("C1"), key("D1")}));
    // E1 only reads C1 and is not on the circle itself, so it counts as blocked and must not
    // appear among the cyclic cells.
    EXPECT_EQ(book.context.blocked_cells, (std::set<CellKey>{key("E1")}));
    EXPECT_EQ(book.at("A2"), err(Kind::Unsupported));  // circular names
    EXPECT_EQ(book.at("B2"),
              err(Kind::Unsupported));  // its reader is evaluated and reads that value
    // The binary search works only on a sorted list, so this check also relies on
    // evaluated_formulas being in key order.
    EXPECT_TRUE(std::ranges::binary_search(book.context.evaluated_formulas, key("B2")));
    EXPECT_EQ(book.at("A3"), err(resource_limit(CalculationLimitKind::FormulaNestingDepth)));
    EXPECT_EQ(book.at("A4"), num(0));                     // a blank result is stored as 0
    EXPECT_EQ(book.at("A5"), EvalValue::text("<none>"));  // a parse error is not evaluated
    EXPECT_TRUE(book.context.parse_errors.contains(key("A5")));
}

TEST(NameGraph, UnrecordedSpillTakesASecondRunThatOrdersItsReader) {
    // A1 reads B2, which only the spill of B1 fills: the first run cannot know that.
    Calculated book = calculate({formula("A1", "B2*10"), dynamic_array_cell("B1", "{1;2;3}")});
    // B1 fills B1:B3 with 1, 2 and 3, so B2 is 2 and A1 is 2*10 = 20. An A1 left over from a run
    // in which B2 was still blank would be 0.
    EXPECT_EQ(book.at("A1"), num(20));
    // B2 holds no formula of its own, so the precedent listed for A1 is the anchor whose spill
    // fills it.
    EXPECT_EQ(listed(book.context.precedents->at(key("A1"))), (std::vector<CellKey>{key("B1")}));
    ASSERT_EQ(book.context.spill_ranges.size(), 1u);
    EXPECT_TRUE(book.context.spill_ranges[0].found_during_run);
    EXPECT_EQ(book.at("B3"), num(3));
}

TEST(NameGraph, ArrayFormulasFillAndSpill) {
    // The blocks stand apart from each other so that one workbook can cover many cases. Only L1
    // and K2 are meant to meet. A new case must stay clear of the existing ranges and their
    // possible spills.
    Calculated book = calculate({
        legacy_array("A1", "{1,2;3,4}", range_of("A1", "C3")),
        legacy_array("E1", "7", range_of("E1", "F2")), dynamic_array_cell("A1048575", "{1;2;3}"),
        dynamic_array_cell("H1", "{1;2;3;4}", range_of("H1", "H3")),
        dynamic_array_cell("I1", "{1;2;3}", range_of("I1", "I3")), value("I2", 99),
        dynamic_array_cell("J1", "{1;2}"), value("J2", 5), dynamic_array_cell("L1", "{1;2}"),
        dynamic_array_cell("K2", "{1,2,3}"),  // would overlap at L2
    });
    // The array is two by two and the range three by three. B2 takes row 2, column 2, which is 4,
    // and the five cells outside the array get #N/A.
    EXPECT_EQ(book.at("B2"), num(4));
    for (const char* cell : {"C1", "C2", "A3", "B3", "C3"})
        EXPECT_EQ(book.at(cell), err(Kind::NA)) << cell;
    EXPECT_EQ(book.at("F2"), num(7));                  // one value fills the whole range
    // Three rows from 1048575 would end at row 1048577, and the grid ends at 1048576.
    EXPECT_EQ(book.at("A1048575"), err(Kind::Spill));  // would pass the last row
    EXPECT_EQ(book.at("H4"), num(4));                  // grown past the recorded range
    EXPECT_EQ(book.at("I2"), num(2));                  // saved spill values do not block
    EXPECT_EQ(book.at("J1"), err(Kind::Spill));        // a plain value blocks an unrecorded spill
    // L1 stands in row 1 and fills L1:L2. K2 stands in row 2 and would need K2:M2, so it finds L2
    // taken.
    EXPECT_EQ(book.at("L2"), num(2));                  // the first evaluated spills,
    EXPECT_EQ(book.at("K2"), err(Kind::Spill));        // the second collides
}

TEST(NameGraph, OverwrittenCellLosesItsExactDecimal) {
    // A2 = 0.1 carries its exact decimal; the legacy fill of A1:A2 (evaluated after A2,
    // which it reads) then writes text over A2, which must not keep the decimal.
    Calculated book = calculate(
        {formula("A2", "0.1"), legacy_array("A1", "A2&{\"x\";\"y\"}", range_of("A1", "A2"))});
    // The array formula gives "0.1x" for A1 and "0.1y" for A2. A2 was read as 0.1 before its own
    // value was replaced.
    EXPECT_EQ(book.at("A2"), EvalValue::text("0.1y"));
    EXPECT_FALSE(book.context.exact_decimals.contains(key("A2")));
}

TEST(NameGraph, DiscoveryCheckSkipsOnlyFormulasThatReachNoDynamicReference) {
    // With the precedents pass's reads the check walks only the formulas whose walk
    // evaluated something; it must answer as the walk of every formula does.
    struct Case {
        std::vector<CellSpec> cells;
        std::vector<gridmint::workbook::DefinedName> names;
        bool expected;
    };
    // A case expects true where a reference depends on a cell value that only a run can supply,
    // here C1. A constant INDEX position or a constant INDIRECT text needs no run. The dynamic
    // reference may also hide in a function argument, a defined name or a LET binding.
    const std::vector<Case> cases = {
        {{formula("A1", "B1+SUM(C1:C9)"), formula("B1", "INDEX(C1:C9,2)")}, {}, false},
        {{formula("A1", "INDIRECT(\"B\"&C1)"), formula("C1", "1")}, {}, true},
        {{formula("A1", "INDIRECT(\"B1\")")}, {}, false},  // resolves before any run
        {{formula("A1", "ISREF(B1+INDIRECT(\"B\"&C1))"), formula("C1", "1")}, {}, true},
        {{formula("A1", "SUM(Dyn)"), formula("C1", "1")},
         {wt::defined_name("Dyn", 0, "OFFSET(B1,C1,0)")},
         true},
        {{formula("A1", "LET(x,OFFSET(B1,C1,0),x+1)"), formula("C1", "1")}, {}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto model = build_book(cases[i].cells, cases[i].names);
        EvaluationContext context =
            dependency::build_evaluation_context(model, {}, CancellationCheck::never()).value();
        // The name closures are recorded before the references are resolved, as the case with Dyn
        // reaches its OFFSET only through a name.
        ASSERT_TRUE(dependency::record_defined_name_closures(context, CancellationCheck::never()));
        auto map = dependency::resolve_reference_rectangles(context, CancellationCheck::never());
        ASSERT_TRUE(map.reads) << i;
        // The check is asked without the reads first and with them afterwards. Both answers are
        // held against the same expected value, so a wrongly skipped formula shows up as a
        // difference.
        EXPECT_EQ(name_graph::needs_discovery_run(context, CancellationCheck::never()).value(),
                  cases[i].expected)
            << i;
        EXPECT_EQ(
            name_graph::needs_discovery_run(context, CancellationCheck::never(), map.reads.get())
                .value(),
            cases[i].expected)
            << i;
    }
}

TEST(NameGraph, EdgeLimitLeavesOutTheFormulasItStops) {
    // Keys run row by row. B1's two edges cross a limit of one: B1 and the formulas after it
    // in key order are left out, C1 (no edges, but after B1) with it; A1, before the one that
    // crossed, is calculated. With a limit of two everything fits.
    const std::vector<CellSpec> cells = {formula("A1", "7"), formula("B1", "C2+D2"),
                                         formula("C1", "1"), formula("C2", "1"),
                                         formula("D2", "2")};
    CalculationOptions options;
    options.limits.max_dependency_edges = 1;
    Calculated book = calculate(cells, {}, options);
    EXPECT_TRUE(book.context.edge_limit_exceeded);
    EXPECT_EQ(book.context.edge_limit_stop, key("B1"));
    // Only A1 is left. C2 and D2 have no edges either, but they come after B1 in key order.
    EXPECT_EQ(book.context.results.size(), 1u);
    EXPECT_TRUE(book.context.results.contains(key("A1")));
    EXPECT_TRUE(book.context.edge_limit_stopped(key("C1")));
    EXPECT_FALSE(book.context.edge_limit_stopped(key("A1")));
    options.limits.max_dependency_edges = 2;
    Calculated fits = calculate(cells, {}, options);
    // B1's two edges are all there are, so a total equal to the limit is still allowed.
    EXPECT_FALSE(fits.context.edge_limit_exceeded);
    EXPECT_EQ(fits.context.results.size(), 5u);
}

TEST(NameGraph, CancellingAtAnyPollGivesCancelled) {
    auto model = build_book(
        {formula("A1", "B2*10"), dynamic_array_cell("B1", "{1;2;3}"), formula("C1", "A1+1")});
    std::uint64_t polls = 0;
    // The callback counts the polls and answers false. The bound of a million only ends a run that
    // would otherwise go on polling.
    auto counting = [&] { return ++polls > 1000000; };
    ASSERT_TRUE(name_graph::evaluate_name_graph(model, {}, CancellationCheck::from(counting)));
    const std::uint64_t total = polls;
    ASSERT_GT(total, 10u);
    // The stride keeps the number of runs below about 75: 100 polls give a stride of 2 and 50
    // runs. With fewer than 37 polls the division gives 0, and the max keeps the loop moving.
    for (std::uint64_t stop_at = 1; stop_at <= total;
         stop_at += std::max<std::uint64_t>(1, total / 37)) {
        std::uint64_t asked = 0;
        // From the chosen poll on the answer stays true, so code that polls again after a cancel
        // still sees it.
        auto check = [&] { return ++asked >= stop_at; };
        EXPECT_FALSE(name_graph::evaluate_name_graph(model, {}, CancellationCheck::from(check)))
            << stop_at;
    }
}

TEST(CellValues, FailedPrecedentsAndParsedFormulas) {
    Calculated book = calculate({formula("A1", "1+"), formula("B1", "A1+1"), formula("C1", "B1"),
                                 formula("D1", "5"), formula("E1", "D1")});
    EXPECT_TRUE(has_failed_precedent(book.context, key("C1"), {}));  // B1 reads as Unsupported
    EXPECT_FALSE(has_failed_precedent(book.context, key("E1"), {}));
    // The third argument names further cells to count as failed. D1 evaluates to 5, so only this
    // set can make the answer for E1 true.
    EXPECT_TRUE(has_failed_precedent(book.context, key("E1"), {key("D1")}));
    EXPECT_NE(parsed_formula_of_cell(book.context, key("D1")), nullptr);
    EXPECT_EQ(parsed_formula_of_cell(book.context, key("A1")), nullptr);
    EXPECT_EQ(parsed_formula_of_cell(book.context, key("Z1")), nullptr);
}

TEST(CellValues, DynamicArrayFormulaAt) {
    auto model = build_book({dynamic_array_cell("A1", "{1;2}", range_of("A1", "A2")),
                             dynamic_array_cell("B1", "{1;2}"), formula("C1", "1"),
                             dynamic_array_cell("D2", "{1}", range_of("D1", "D2"))});
    EXPECT_EQ(dynamic_array_formula_at(model, key("A1")),
              DynamicArrayFormula(dynamic_array::Recorded{{0, {1, 1, 2, 1}, false}}));
    EXPECT_EQ(dynamic_array_formula_at(model, key("B1")),
              DynamicArrayFormula(dynamic_array::NotRecorded{key("B1")}));
    // The recorded range D1:D2 does not start at D2, the cell that holds the formula, so it does
    // not count as this formula's recorded spill.
    EXPECT_EQ(dynamic_array_formula_at(model, key("D2")),
              DynamicArrayFormula(dynamic_array::NotRecorded{key("D2")}));
    // The four keys are a plain formula, a cell without content, a row of 0 and a sheet index of
    // 5. Keys outside the book must get an answer as well.
    for (const CellKey& cell : {key("C1"), key("Z9"), CellKey{0, 0, 1}, CellKey{5, 1, 1}})
        EXPECT_EQ(dynamic_array_formula_at(model, cell),
                  DynamicArrayFormula(dynamic_array::NotDynamicArray{}));
}

TEST(SpillIndex, AnswersLikeTheListScan) {
    // The ranges are top row, left column, bottom row, right column. C1:C3 and B2:D4 share C2 and
    // C3, so the earlier position must win there, and the range on the second sheet must not
    // answer for the first.
    std::vector<SpillRange> ranges = {{key("C1"), 0, {1, 3, 3, 3}},
                                      {key("B2"), 0, {2, 2, 4, 4}},
                                      {key("A1", 1), 1, {1, 1, 1048576, 1}},
                                      {key("E5"), 0, {5, 5, 5, 5}}};
    SpillIndex index;
    index.rebuild(ranges);
    ranges.push_back({key("C3"), 0, {3, 3, 3, 3}});  // appended without telling the index: scanned
    for (std::uint64_t sheet = 0; sheet < 2; ++sheet)
        for (std::uint32_t row = 1; row <= 6; ++row)
            for (std::uint32_t column = 1; column <= 6; ++column) {
                CellKey cell{sheet, row, column};
                auto position = index.first_containing(ranges, sheet, row, column);
                auto expected = find_spill_anchor(ranges, cell);
                // The index gives a position and the scan an anchor, so the position is turned
                // into its anchor before the two are compared.
                EXPECT_EQ(position ? std::optional(ranges[*position].anchor) : std::nullopt,
                          expected)
                    << sheet << ":" << row << "," << column;
            }
    const runtime::CellRange before = ranges[0].range;
    ranges[0].range = {10, 3, 12, 3};
    // The index is told the old range because the list already holds the new one. After the move
    // C2 falls to B2:D4 at position 1, and C11 belongs to position 0.
    index.moved(ranges, 0, before);
    EXPECT_EQ(index.first_containing(ranges, 0, 2, 3), std::optional<std::size_t>(1));
    EXPECT_EQ(index.first_containing(ranges, 0, 11, 3), std::optional<std::size_t>(0));
    // A1:B2 touches only the spill anchored at B2. Passing B2 as the key leaves that spill out,
    // while Z1 matches no anchor and position 1 is found.
    EXPECT_EQ(index.first_intersecting(ranges, 0, {1, 1, 2, 2}, key("B2")), std::nullopt);
    EXPECT_EQ(index.first_intersecting(ranges, 0, {1, 1, 2, 2}, key("Z1")),
              std::optional<std::size_t>(1));
}

}  // namespace
