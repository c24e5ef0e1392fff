#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/dependency/name_references.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/dependency/references.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::dependency;
using namespace gridmint::calculation::eval::testing;
namespace wt = gridmint::workbook::testing;

std::string describe(const DependencyReference& r) {
    auto cell = [](std::uint64_t sheet, std::uint32_t row, std::uint32_t column) {
        return std::to_string(sheet) + ":" + std::to_string(row) + "," + std::to_string(column);
    };
    switch (r.kind) {
        case ReferenceKind::Cell:
            return "Cell " + cell(r.sheet(), r.row(), r.column());
        case ReferenceKind::SpillAnchor:
            return "Spill " + cell(r.sheet(), r.row(), r.column());
        case ReferenceKind::FormulaText:
            return "Text " + cell(r.sheet(), r.row(), r.column());
        case ReferenceKind::TableTopology:
            return "Table " + std::to_string(r.table_id);
        case ReferenceKind::Area:
            return "Area " + std::to_string(r.sheets.first) + "-" + std::to_string(r.sheets.last) +
                   ":" + std::to_string(r.range.start_row) + "," +
                   std::to_string(r.range.start_column) + ":" + std::to_string(r.range.end_row) +
                   "," + std::to_string(r.range.end_column) + (r.whole_column ? " whole" : "");
    }
    return "?";
}

// The records of the formula in `cell` of an analysed book, in walk order.
std::vector<std::string> records_of(const Analysed& book, const CellKey& cell) {
    const auto& formula = book.context.formulas->at(cell);
    EvaluationCounters counters;
    EvaluationFrame frame = analysis_frame(cell, *formula, counters, CancellationCheck::never());
    VisitedNames visited;
    ParameterList parameters;
    DependencyReferences out;
    collect_references(book.context, frame, formula->expr, visited, parameters, out);
    std::vector<std::string> described;
    for (const auto& r : out) described.push_back(describe(r));
    return described;
}

TEST(ReferenceCollection, RecordsPerFormulaShape) {
    struct Case {
        std::string formula;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"A1", {"Cell 0:1,1"}},
        {"SUM(A1:B2)", {"Area 0-0:1,1:2,2"}},
        {"Sheet1:Sheet3!A1", {"Area 0-2:1,1:1,1"}},  // three sheets: an area, not a cell
        {"ISREF(A1)", {}},
        // ROW, COLUMN, ROWS and COLUMNS read where their argument lies, not its values: the
        // area an INDIRECT inside names is no dependency, the INDIRECT's own argument is.
        {"ROW(A1)", {}},
        {"COLUMNS(A1:C1)", {}},
        {"ROWS(INDIRECT(X1))", {"Cell 0:1,24"}},
        {"COLUMN(OFFSET(A1,0,A1))", {"Cell 0:1,1"}},
        {"FORMULATEXT(A1)", {"Text 0:1,1"}},
        {"ISFORMULA(A1:B2)", {"Text 0:1,1"}},
        {"A1#", {"Spill 0:1,1"}},
        // The sum range as read (resized to the criteria range) comes before the arguments.
        {"SUMIF(A1:A3,5,C1)", {"Area 0-0:1,3:3,3", "Area 0-0:1,1:3,1", "Cell 0:1,3"}},
        {"INDIRECT(X1)", {"Cell 0:2,2", "Cell 0:1,24"}},  // X1 holds "B2"
        {"INDIRECT(X2)", {"Cell 0:2,24"}},                // X2 holds text that is no reference
        {"ABS(A1,B1)", {}},                               // the catalog refuses the call
        {"NOSUCHFUNCTION(A1)", {"Cell 0:1,1"}},
        // The value as walked, then the use of x read from its binding.
        {"LET(x,A1:A3,SUM(x))", {"Area 0-0:1,1:3,1", "Area 0-0:1,1:3,1"}},
        {"LET(x,B1,y,x,y)", {"Cell 0:1,2", "Cell 0:1,2", "Cell 0:1,2"}},
        // A value whose evaluation is fatal ends the walk of the LET: B1 is never walked.
        {"LET(x,SEQUENCE(2000,1000),y,B1,y)+C1", {"Cell 0:1,3"}},
        {"SUM(A:A)", {"Area 0-0:1,1:1048576,1 whole"}},
        {"SUM(1:1)", {"Area 0-0:1,1:1,16384"}},
        {"Rate+Rate", {"Cell 0:9,9"}},   // a name used twice is walked once
        {"LAMBDA(Rate,Rate*2)(3)", {}},  // the parameter hides the defined name
        {"LET(Rate,5,Rate*2)", {}},
    };
    std::vector<CellSpec> cells = {text("X1", "B2"), text("X2", "not a reference"), value("A1", 1)};
    for (std::size_t i = 0; i < cases.size(); ++i)
        cells.push_back(formula("Z" + std::to_string(i + 1), cases[i].formula));
    std::vector<gridmint::workbook::DefinedName> names = {
        wt::defined_name("Rate", 0, "Sheet1!$I$9")};
    Analysed book;
    book.model = std::make_unique<gridmint::workbook::WorkbookModel>(
        build_book(cells, names, {"Sheet1", "Sheet2", "Sheet3"}));
    book.context = build_formula_dependencies(*book.model, {});
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(records_of(book, key("Z" + std::to_string(i + 1))), cases[i].expected)
            << cases[i].formula;
}

TEST(ReferenceCollection, CyclicNamesEndAfterOneEntryEach) {
    Analysed book = analyse({formula("A1", "NmOne")}, {wt::defined_name("NmOne", 0, "NmTwo+B1"),
                                                       wt::defined_name("NmTwo", 0, "NmOne+C1")});
    // NmOne walks NmTwo (and its C1) before its own B1; NmOne is not entered again.
    EXPECT_EQ(records_of(book, key("A1")), (std::vector<std::string>{"Cell 0:1,3", "Cell 0:1,2"}));
}

TEST(ReferenceCollection, CancelledWalkStopsAndProbesAnswerTrue) {
    Analysed book = analyse({formula("A1", "B1+C1+D1")});
    const auto& formula = book.context.formulas->at(key("A1"));
    EvaluationCounters counters;
    auto stop = [] { return true; };
    auto check = CancellationCheck::from(stop);
    EvaluationFrame frame = analysis_frame(key("A1"), *formula, counters, check);
    VisitedNames visited;
    ParameterList parameters;
    DependencyReferences out;
    collect_references(book.context, frame, formula->expr, visited, parameters, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(probe_dynamic_reference(book.context, frame, formula->expr, visited, parameters));
    EXPECT_TRUE(probe_unresolved_dynamic_reference(book.context, frame, formula->expr, visited,
                                                   parameters));
}

TEST(NameReferences, LocalNamesAreLeftOut) {
    struct Case {
        std::string formula;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"Rate*2", {"Rate"}},  // listed whether or not it is defined
        {"LET(Rate,5,Rate*2)", {}},
        {"LET(x,Rate,x*2)", {"Rate"}},
        {"LAMBDA(Rate,Rate*2)(3)", {}},
        {"MAP(Tax,Fn)", {}},  // the mapped function is no literal LAMBDA: nothing is collected
        {"MAP(Tax,LAMBDA(v,v*Rate))", {"Tax", "Rate"}},
        {"MyFunc(Tax,Rate)", {"MyFunc", "Tax", "Rate"}},
        {"MyFunc(Tax,Rate,Tax)", {"MyFunc"}},  // the LAMBDA takes two arguments
        {"Tax+Tax+Tax", {"Tax", "Tax", "Tax"}},
        // A sheet-qualified name is looked up in the named sheet's scope (id 1); a sheet the
        // workbook lacks names nothing.
        {"Sheet1!Rate+Rate", {"Rate@1", "Rate"}},
        {"Missing!Rate", {}},
    };
    std::vector<CellSpec> cells;
    for (std::size_t i = 0; i < cases.size(); ++i)
        cells.push_back(formula("A" + std::to_string(i + 1), cases[i].formula));
    Analysed book = analyse(cells, {wt::defined_name("MyFunc", 0, "LAMBDA(a,b,a+b)")});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(book.context.formulas->contains(key("A" + std::to_string(i + 1))))
            << cases[i].formula;
        const auto& parsed = book.context.formulas->at(key("A" + std::to_string(i + 1)));
        auto names = name_references(book.context, 0, std::nullopt, parsed->expr,
                                     CancellationCheck::never());
        ASSERT_TRUE(names) << cases[i].formula;
        std::vector<std::string> written;
        for (const auto& name : *names)
            written.push_back(name.scope ? name.name + "@" + std::to_string(*name.scope)
                                         : name.name);
        EXPECT_EQ(written, cases[i].expected) << cases[i].formula;
    }
}

TEST(DefinedNameClosure, CyclesDepthAndLambdaRecursion) {
    std::vector<gridmint::workbook::DefinedName> names = {
        wt::defined_name("NmOne", 0, "NmTwo+1"),
        wt::defined_name("NmTwo", 0, "NmOne+1"),
        wt::defined_name("LamOne", 0, "LAMBDA(x,LamTwo(x))"),
        wt::defined_name("LamTwo", 0, "LAMBDA(x,LamOne(x))"),
        wt::defined_name("Fn", 0, "LAMBDA(x,x+Base)"),
        wt::defined_name("Base", 0, "Fn"),
        wt::defined_name("Rec", 0, "LAMBDA(x,IF(x<=0,0,Rec(x-1)))"),
        wt::defined_name("Twice", 0, "NmThree+NmFour"),
        wt::defined_name("NmThree", 0, "NmFive"),
        wt::defined_name("NmFour", 0, "NmFive"),
        wt::defined_name("NmFive", 0, "1"),
        wt::defined_name("Broken", 0, "1+"),
    };
    // A chain C1 -> C2 -> ... -> C257.
    for (int i = 1; i <= 257; ++i)
        names.push_back(wt::defined_name("C" + std::to_string(i) + "x", 0,
                                         i < 257 ? "C" + std::to_string(i + 1) + "x" : "1"));
    Analysed book =
        analyse({formula("A1", "NmOne"), formula("A2", "LamOne(1)"), formula("A3", "Base"),
                 formula("A4", "Fn(1)"), formula("A5", "Rec(3)"), formula("A6", "Twice"),
                 formula("A7", "Broken+1"), formula("A8", "C1x"), formula("A9", "C2x")},
                names);
    EXPECT_EQ(book.context.circular_name_cells, (std::set<CellKey>{key("A1"), key("A3")}));
    EXPECT_EQ(book.context.deep_name_cells, (std::set<CellKey>{key("A8")}));  // 257 deep; A9 is 256
}

TEST(DefinedNameClosure, WorkbookDefinitionsSeeWorkbookNames) {
    // W = X + 1 (workbook), X = A1 (workbook), X = B1 (Sheet1): =W on Sheet1 reads A1,
    // as evaluation does, never the sheet's X.
    std::vector<gridmint::workbook::DefinedName> names = {wt::defined_name("W", 0, "X+1"),
                                                          wt::defined_name("X", 0, "Sheet1!$A$1"),
                                                          wt::defined_name("X", 1, "Sheet1!$B$1")};
    Analysed book = analyse(
        {formula("A1", "1+1"), formula("B1", "2+2"), formula("C1", "W"), formula("C2", "X")},
        names);
    std::vector<CellKey> keys;
    std::vector<KeyArea> areas;
    ASSERT_FALSE(precedents_of_formula(book.context, FormulaPositions(*book.model), key("C1"),
                                       *book.context.formulas->at(key("C1")), keys, areas,
                                       CancellationCheck::never()));
    EXPECT_EQ(keys, (std::vector<CellKey>{key("A1")}));
    ASSERT_FALSE(precedents_of_formula(book.context, FormulaPositions(*book.model), key("C2"),
                                       *book.context.formulas->at(key("C2")), keys, areas,
                                       CancellationCheck::never()));
    EXPECT_EQ(keys, (std::vector<CellKey>{key("B1")}));  // on the sheet itself its own X wins
}

TEST(PrecedentResolution, FormulaCellsSpillAnchorsAndEdgeBudget) {
    Analysed book = analyse(
        {formula("A5", "1"), formula("B5", "2"), formula("C1", "SEQUENCE(3)"), formula("C3", "7"),
         formula("D1", "SUM(A1:A1048576)"), formula("D2", "C3"), formula("D3", "SUMIF(A1:A3,5,C1)"),
         formula("D4", "Sheet1:Sheet3!A5"), formula("D5", "D5+A5+A5"), value("A1", 1),
         formula("A5", "1", "Sheet2"), value("A5", 1, "Sheet3")});
    book.context.spill_ranges.push_back({key("C1"), 0, {1, 3, 3, 3}});
    book.context.spill_ranges.push_back({key("C3"), 0, {3, 3, 4, 3}});  // overlaps at C3
    book.context.spill_index.rebuild(book.context.spill_ranges);
    PrecedentMap map = resolve_reference_rectangles(book.context, CancellationCheck::never());
    ASSERT_EQ(map.status, PrecedentStatus::Complete);
    auto areas_of = [&](const char* cell) {
        std::vector<KeyArea> areas;
        for (const KeyArea& area : map.areas.at(key(cell))) areas.push_back(area);
        return areas;
    };
    // A rectangle holding formula cells stays one area precedent, whatever it covers; one
    // that holds none (A1:A3) adds nothing.
    EXPECT_EQ(listed(map.lists.at(key("D1"))), (std::vector<CellKey>{}));
    EXPECT_EQ(areas_of("D1"), (std::vector<KeyArea>{{0, 1, 1, 1048576, 1}}));
    EXPECT_EQ(listed(map.lists.at(key("D2"))),
              (std::vector<CellKey>{key("C1"), key("C3")}));  // the first range only
    EXPECT_EQ(listed(map.lists.at(key("D3"))),
              (std::vector<CellKey>{key("C1"), key("C3")}));  // C1:C3 touches both
    EXPECT_EQ(areas_of("D3"), (std::vector<KeyArea>{{0, 1, 3, 3, 3}}));
    EXPECT_EQ(listed(map.lists.at(key("D4"))), (std::vector<CellKey>{key("A5"), key("A5", 1)}));
    EXPECT_EQ(listed(map.lists.at(key("D5"))), (std::vector<CellKey>{key("A5"), key("D5")}));
    EXPECT_TRUE(areas_of("D5").empty());

    book.context.options.limits.max_dependency_edges = 1;
    map = resolve_reference_rectangles(book.context, CancellationCheck::never());
    EXPECT_EQ(map.status, PrecedentStatus::EdgeLimitExceeded);
    // D1's one edge (its area) fits; D2's two cross the limit: D2 and the formulas after it
    // are left out, those before it keep their lists.
    EXPECT_EQ(map.stop, key("D2"));
    EXPECT_EQ(map.lists.key(map.lists.size() - 1), key("D1"));
    EXPECT_EQ(map.areas.size(), map.lists.size());
}

TEST(FormulaDependencies, ParseErrorsAndEdgeFlag) {
    CalculationOptions options;
    options.limits.max_dependency_edges = 3;
    Analysed book = analyse({formula("A1", "1+"), formula("B1", "C1+C2+C1"), formula("B2", "C1+C2"),
                             formula("C1", "1"), formula("C2", "2")},
                            {}, options);
    EXPECT_TRUE(book.context.parse_errors.contains(key("A1")));
    EXPECT_FALSE(book.context.formulas->contains(key("A1")));
    EXPECT_TRUE(book.context.edge_limit_exceeded);  // 2 + 2 > 3
    EXPECT_EQ(book.context.edge_limit_stop, key("B2"));
    options.limits.max_dependency_edges = 4;
    EXPECT_FALSE(analyse({formula("B1", "C1+C2+C1"), formula("B2", "C1+C2"), formula("C1", "1"),
                          formula("C2", "2")},
                         {}, options)
                     .context.edge_limit_exceeded);
}

}  // namespace
