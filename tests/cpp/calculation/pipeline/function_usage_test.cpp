/*
 * Checks the count of function usage over a whole workbook: calls per function, formulas per
 * function and the sample cells that show where it is used. The tests describe a workbook as lists
 * of formulas, book() builds it, and the analysis is read either field by field or through the
 * short lines of summary(). Calls and formulas are counted apart, and calls reached through
 * defined names belong to the formula that uses the name.
 */
#include "calculation/pipeline/function_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace workbook::testing;

struct FormulaAt {
    std::uint32_t row;
    std::uint32_t column;
    std::string text;
};

// The position of a list decides its sheet: the first becomes id 1, "Sheet1", and the next id 2,
// "Sheet2". An empty list gives a sheet without cells.
workbook::WorkbookModel book(std::vector<std::vector<FormulaAt>> sheets,
                             std::vector<workbook::DefinedName> names = {}) {
    std::vector<workbook::Sheet> built;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        auto sheet = new_sheet(static_cast<std::uint32_t>(i + 1), "Sheet" + std::to_string(i + 1));
        for (const auto& cell : sheets[i])
            sheet.set_cell(cell.row, cell.column, formula(cell.text), {});
        built.push_back(std::move(sheet));
    }
    return build(std::move(built), std::move(names));
}

// "NAME calls/formulas" per entry, with "!" for a name that is no built-in.
std::vector<std::string> summary(const FunctionUsageAnalysis& usage) {
    // Entries keep the order of the analysis, so a comparison with the expected lines checks that
    // order too.
    std::vector<std::string> out;
    for (const auto& entry : *usage.entries)
        out.push_back(entry.name + " " + std::to_string(entry.call_count) + "/" +
                      std::to_string(entry.formula_count) + (entry.not_builtin ? "!" : ""));
    return out;
}

using Names = std::vector<std::string>;

TEST(FunctionUsage, CountsCallsFormulasAndSampleCells) {
    // The nested SUM makes two calls in one formula, which tells call_count from formula_count.
    auto usage = analyze_workbook_dependencies(book({{{1, 1, "SUM(1,SUM(2))"}}}), {});
    ASSERT_EQ(usage.entries->size(), 1u);
    const auto& sum = usage.entries->front();
    EXPECT_EQ(sum.name, "SUM");
    EXPECT_EQ(sum.call_count, 2u);
    EXPECT_EQ(sum.formula_count, 1u);
    EXPECT_EQ(sum.sample_cells, (std::vector<UsageCell>{{1, 1, 1}}));
    EXPECT_FALSE(sum.not_builtin);
    EXPECT_EQ(usage.formula_count, 1u);
    EXPECT_EQ(usage.parsed_formula_count, 1u);
}

TEST(FunctionUsage, EmptyWorkbookAndUnparsedFormulas) {
    auto empty = analyze_workbook_dependencies(book({{}}), {});
    EXPECT_TRUE(empty.entries->empty());
    EXPECT_EQ(empty.formula_count, 0u);
    EXPECT_EQ(empty.parsed_formula_count, 0u);

    // The first formula does not parse: it counts in formula_count but not in
    // parsed_formula_count, and its SUM gives no entry.
    auto broken = analyze_workbook_dependencies(book({{{1, 1, "SUM(1"}, {2, 1, "ABS(1)"}}}), {});
    EXPECT_EQ(broken.formula_count, 2u);
    EXPECT_EQ(broken.parsed_formula_count, 1u);
    EXPECT_EQ(summary(broken), (Names{"ABS 1/1"}));
}

TEST(FunctionUsage, SampleCellsKeepTheFirstEightInSheetThenRowOrder) {
    std::vector<FormulaAt> first, second;
    for (std::uint32_t row = 1; row <= 5; ++row) second.push_back({row, 2, "SUM(1)"});
    // Entered from row 4 up to row 1, so samples listed by rising row cannot simply follow the
    // order of insertion. The unsigned counter ends the loop at 0, before it could wrap.
    for (std::uint32_t row = 4; row >= 1; --row) first.push_back({row, 1, "SUM(1)"});
    auto usage = analyze_workbook_dependencies(book({first, second}), {});
    const auto& sum = usage.entries->front();
    // Four formulas on the first sheet and five on the second. The count covers all nine, while
    // the samples stop at eight and leave out row 5 of the second sheet.
    EXPECT_EQ(sum.formula_count, 9u);
    EXPECT_EQ(sum.sample_cells, (std::vector<UsageCell>{{1, 1, 1},
                                                        {1, 2, 1},
                                                        {1, 3, 1},
                                                        {1, 4, 1},
                                                        {2, 1, 2},
                                                        {2, 2, 2},
                                                        {2, 3, 2},
                                                        {2, 4, 2}}));
}

TEST(FunctionUsage, NamesThroughShadowingDefinitionsAndPrefixes) {
    struct Case {
        std::string formula;
        Names expected;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"FOO(1)+foo(2)", {"FOO 2/1!"}, "an unknown function counts by its upper-cased name"},
        {"_xlfn.CONCAT(\"a\")", {"CONCAT 1/1"}, "compatibility prefixes are dropped"},
        {"LET(ABS,LAMBDA(x,x),ABS(1))",
         {"LAMBDA 1/1", "LET 1/1"},
         "a LET name shadows the built-in"},
        {"LET(f,5,f(SUM(1)))", {"LET 1/1"}, "a call of a plain value looks at no argument"},
        {"Twice+Twice", {"MAX 2/1", "MIN 2/1"}, "a defined name is followed each time it is used"},
        {"Loop", {"ABS 1/1"}, "a cycle of names ends where it meets the path"},
        {"Scale(3)", {"LAMBDA 1/1", "ROUND 1/1"}, "a called LAMBDA name is followed, not counted"},
        {"BYROW({1},SUM)",
         {"BYROW 1/1", "SUM 1/1"},
         "an eta function value counts as its function"},
    };
    // Loop and Back refer to each other. From Loop the walk counts ABS, enters Back, and finds
    // Loop already on its path, so ABS is counted once.
    const std::vector<workbook::DefinedName> names = {
        defined_name("Twice", 0, "MAX(1)+MIN(2)"), defined_name("Loop", 0, "ABS(Back)"),
        defined_name("Back", 0, "Loop"), defined_name("Scale", 0, "LAMBDA(x,ROUND(x,0))")};
    for (const Case& c : cases) {
        auto single = book({{{1, 1, c.formula}}}, names);
        EXPECT_EQ(summary(analyze_workbook_dependencies(single, {})), c.expected)
            << c.formula << ": " << c.why;
    }
}

TEST(FunctionUsage, LongAndWideNameGraphsStayCheap) {
    // A chain of 200 names each using the next twice: 2^200 paths, one walk per name.
    std::vector<workbook::DefinedName> names;
    // Link200 holds one call, Link199 two, Link198 four, and so on up to 2^200 for Link0. The
    // count no longer fits 64 bits from Link136 on, which stands for 2^64 calls.
    for (int i = 0; i < 200; ++i)
        names.push_back(
            defined_name("Link" + std::to_string(i), 0,
                         "Link" + std::to_string(i + 1) + "+Link" + std::to_string(i + 1)));
    names.push_back(defined_name("Link200", 0, "ABS(1)"));
    auto usage = analyze_workbook_dependencies(book({{{1, 1, "Link0"}}}, names), {});
    ASSERT_EQ(usage.entries->size(), 1u);
    // Plain unsigned arithmetic would wrap to 0 here, as 2^200 is a multiple of 2^64, so the
    // additions have to stop at the maximum.
    EXPECT_EQ(usage.entries->front().call_count, UINT64_MAX);  // 2^200 calls, saturated
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
