/*
 * Checks how the definition of a workbook name is classified: a fixed range, several areas, a
 * dynamic formula, a constant, an external reference, or one of the invalid, unsupported and error
 * outcomes. Each test builds a three-sheet workbook with a few names, asks analyze about one of
 * them, and compares a one-line text of the result. That text comes from describe, which inspect
 * applies after calling analyze with the chosen current sheet and options. Later tests cover
 * scopes, cycles, cancellation and the limits on chain depth, scanned nodes, source size and
 * areas.
 */
#include "calculation/defined_name_analysis/analyzer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/rendering.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::defined_name_analysis {
namespace {

using namespace workbook::testing;

// Both corners are printed even for a single cell, so C3 reads C3:C3 and a whole column reads
// A1:A1048576.
std::string range_text(const runtime::CellRange& range) {
    std::string out;
    syntax::append_column_letters(out, range.start_column);
    out += std::to_string(range.start_row) + ":";
    syntax::append_column_letters(out, range.end_column);
    out += std::to_string(range.end_row);
    return out;
}

// Shows an absent value as "-", which keeps it distinct from a value that is present but empty.
std::string opt(const std::optional<std::string>& text) {
    return text ? *text : "-";
}

// A compact text of a result: "rect 1 A1:B2", "3d 1-3 A1:A1", "areas [1 A1:A1, 1 B2:B2]", ...
std::string describe(const std::expected<DefinedNameAnalysis, DefinedNameAnalysisError>& result) {
    if (!result)
        return "error " + std::string(result.error().code()) + " " + opt(result.error().detail());
    // Enumerations are printed as their integer values, so reordering the enumerators changes the
    // expected strings in these tests.
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            using namespace analysis;
            // The generic lambda is instantiated once per alternative, and if constexpr keeps only
            // the branch whose fields that type has. An alternative without a branch falls through
            // to "not_found", so a new one needs its own branch to be told apart.
            if constexpr (std::is_same_v<T, Rectangular>)
                return "rect " + std::to_string(r.sheet_id) + " " + range_text(r.range);
            if constexpr (std::is_same_v<T, ThreeDimensional>)
                return "3d " + std::to_string(r.first_sheet_id) + "-" +
                       std::to_string(r.last_sheet_id) + " " + range_text(r.range);
            if constexpr (std::is_same_v<T, NonRectangular>) {
                std::string out = "areas [";
                for (const auto& area : r.areas) {
                    // The last character tells whether an area has been written yet: it is '['
                    // only before the first one, since each area's text ends in a row number.
                    if (out.back() != '[') out += ", ";
                    // Present only when the area spans several sheets; then it prints like "1-3
                    // A1:A1".
                    if (area.first_sheet_id) out += std::to_string(*area.first_sheet_id) + "-";
                    out += std::to_string(area.sheet_id) + " " + range_text(area.range);
                }
                return out + "]";
            }
            if constexpr (std::is_same_v<T, EmptyReference>) return "empty";
            if constexpr (std::is_same_v<T, DynamicFormula>)
                return "dynamic " + std::to_string(static_cast<int>(r.kind)) + " " + r.formula;
            if constexpr (std::is_same_v<T, Constant>) return "constant " + r.formula;
            if constexpr (std::is_same_v<T, ExternalReference>)
                return "external " + r.workbook + " loc=" + opt(r.location) +
                       " sheets=" + opt(r.first_sheet) + ":" + opt(r.last_sheet) +
                       " target=" + r.target +
                       " kind=" + std::to_string(static_cast<int>(r.target_kind));
            if constexpr (std::is_same_v<T, Invalid>)
                return "invalid " + std::to_string(static_cast<int>(r.reason)) + " " +
                       opt(r.detail);
            if constexpr (std::is_same_v<T, Unsupported>)
                return "unsupported " + std::to_string(static_cast<int>(r.reason)) + " " +
                       opt(r.detail);
            return "not_found";
        },
        *result);
}

// The sheet ids 1 to 3 are the numbers seen in the expected texts. In defined_name the second
// argument is the scope: 0 for the whole workbook, otherwise the id of the sheet that owns the
// name.
workbook::WorkbookModel three_sheets(std::vector<workbook::DefinedName> names) {
    return build({new_sheet(1, "Sheet1"), new_sheet(2, "Sheet2"), new_sheet(3, "Sheet3")},
                 std::move(names));
}

// A current sheet of 0 means none is given. References without a sheet name then cannot be placed:
// (A1,B2) is unsupported with 0 but gives two areas on sheet 1 with 1.
std::string inspect(const workbook::WorkbookModel& model, std::string_view name,
                    std::uint32_t current = 0, const DefinedNameAnalysisOptions& options = {}) {
    return describe(analyze(model, name, current, options, CancellationCheck::never()));
}

// Invalid reasons: 0 parse_error, 1 circular_reference, 2 unresolved_name, 3 invalid_reference.
// Unsupported reasons: 0 non_reference_expression, 1 context_dependent, 2 unsupported_expression.
// Dynamic kinds: 0 offset, 1 indirect, 2 spill, 3 mixed.
TEST(DefinedNameAnalysis, ClassifiesDefinitions) {
    struct Case {
        std::string definition;
        std::uint32_t current;
        std::string expected;
    };
    // A space between references intersects them, so A1:B2 and B2:C3 leave B2, and disjoint ranges
    // on one sheet give #NULL!. The colon applied to a union takes the bounding box: A1, C3 and B5
    // become A1:C5. Two dynamic parts count as mixed even when both are OFFSET, while one beside a
    // fixed cell keeps its own kind. For "SUM(1" the error position 5..5 is the end of the
    // five-byte text.
    const std::vector<Case> cases = {
        {"Sheet1!A1:B2", 0, "rect 1 A1:B2"},
        {"Sheet2!$C$3", 0, "rect 2 C3:C3"},
        {"Sheet1:Sheet3!A1", 0, "3d 1-3 A1:A1"},
        {"(A1,B2)", 1, "areas [1 A1:A1, 1 B2:B2]"},
        {"(A1,B2)", 0, "unsupported 1 -"},
        {"Sheet1!A:A", 0, "rect 1 A1:A1048576"},
        {"Sheet1!A1:B2 Sheet1!B2:C3", 0, "rect 1 B2:B2"},
        {"Sheet1!A1:A2 Sheet1!C1:C2", 0, "invalid 3 #NULL!"},
        {"Sheet1!A1 Sheet2!A1", 0, "invalid 3 #VALUE!"},
        {"(Sheet1!A1,Sheet1!C3):Sheet1!B5", 0, "rect 1 A1:C5"},
        {"OFFSET(Sheet1!A1,1,1)", 0, "dynamic 0 OFFSET(Sheet1!A1,1,1)"},
        {"INDIRECT(\"A1\")", 0, "dynamic 1 INDIRECT(\"A1\")"},
        {"Sheet1!A1#", 0, "dynamic 2 Sheet1!A1#"},
        {"(OFFSET(Sheet1!A1,1,1),INDIRECT(\"A1\"))", 0,
         "dynamic 3 (OFFSET(Sheet1!A1,1,1),INDIRECT(\"A1\"))"},
        {"(OFFSET(Sheet1!A1,1,1),OFFSET(Sheet1!A1,2,2))", 0,
         "dynamic 3 (OFFSET(Sheet1!A1,1,1),OFFSET(Sheet1!A1,2,2))"},
        {"(Sheet1!A1,OFFSET(Sheet1!A1,1,1))", 0, "dynamic 0 (Sheet1!A1,OFFSET(Sheet1!A1,1,1))"},
        {"1+2", 0, "constant 1+2"},
        {"{1,2;3,4}", 0, "constant {1,2;3,4}"},
        {"#N/A", 0, "constant #N/A"},
        {"A1+1", 1, "unsupported 0 A1+1"},
        {"SUM(Sheet1!A1:A3)", 0, "unsupported 0 SUM(Sheet1!A1:A3)"},
        {"INDEX(Sheet1!A1:A3,2)", 0, "unsupported 1 INDEX(Sheet1!A1:A3,2)"},
        {"LET(x,Sheet1!A1,x)", 0, "unsupported 1 LET(x,Sheet1!A1,x)"},
        {"(Sheet1!A1,One)", 0, "invalid 3 #VALUE!"},
        {"#REF!", 0, "invalid 3 #REF!"},
        {"Nowhere!A1", 0, "invalid 3 Nowhere"},
        {"Missing", 0, "invalid 2 Missing"},
        {"Sheet1!Missing", 0, "invalid 2 Sheet1!Missing"},
        {"SUM(1", 0, "invalid 0 bytes 5..5 [formula.parse.unexpected_token]: unexpected token"},
        {"[Book.xlsx]Sheet1!A1:B2", 0,
         "external Book.xlsx loc=- sheets=Sheet1:- target=A1:B2 kind=0"},
        {"'C:\\x\\[B.xlsx]S1:S2'!$A$1", 0,
         "external B.xlsx loc=C:\\x\\ sheets=S1:S2 target=$A$1 kind=0"},
        {"[1]!Rate", 0, "external 1 loc=- sheets=-:- target=Rate kind=1"},
        {"[1]Sheet1!Table1[Col]", 0, "external 1 loc=- sheets=Sheet1:- target=Table1[Col] kind=2"},
        {"([Book.xlsx]Sheet1!A1,Sheet1!A1:A2 Sheet1!C1:C2)", 0,
         "external Book.xlsx loc=- sheets=Sheet1:- target=A1 kind=0"},
        {"[@Col]", 1, "unsupported 1 -"},
        {"[Col]", 1, "unsupported 1 -"},
        {"Area", 0, "rect 1 D4:E5"},
        {"(Area,Area)", 0, "areas [1 D4:E5, 1 D4:E5]"},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh workbook holding the definition as Target. Area and One are there
        // for the rows that refer to them, a range and a constant; a constant inside a union gives
        // #VALUE!.
        auto model =
            three_sheets({defined_name("Target", 0, c.definition),
                          defined_name("Area", 0, "Sheet1!D4:E5"), defined_name("One", 0, "1")});
        EXPECT_EQ(inspect(model, "Target", c.current), c.expected) << c.definition;
    }
}

TEST(DefinedNameAnalysis, ScopesAndTheCurrentSheet) {
    // Rate exists twice, for the workbook and for sheet 2, with different targets, so the range in
    // the result shows which one was chosen.
    auto model =
        three_sheets({defined_name("Rate", 0, "Sheet1!A1"), defined_name("Rate", 2, "Sheet2!B2"),
                      defined_name("Local", 3, "Sheet3!C3"), defined_name("Inner", 2, "Rate")});
    EXPECT_EQ(inspect(model, "Rate"), "rect 1 A1:A1");
    EXPECT_EQ(inspect(model, "rate", 2), "rect 2 B2:B2")
        << "the current sheet's scope wins, any case";
    // Sheet 1 has no Rate of its own, so the lookup falls back to the workbook's.
    EXPECT_EQ(inspect(model, "Rate", 1), "rect 1 A1:A1");
    // Local belongs to sheet 3 and stays hidden both without a current sheet and from another
    // sheet.
    EXPECT_EQ(inspect(model, "Local"), "not_found");
    EXPECT_EQ(inspect(model, "Local", 1), "not_found");
    EXPECT_EQ(inspect(model, "Inner", 2), "rect 2 B2:B2")
        << "a sheet-scoped definition sees its sheet's names";
    EXPECT_EQ(inspect(model, "Rate", 9), "error defined_name.unknown_current_sheet 9");
    // An unknown current sheet is reported even when the name does not exist either, so this error
    // takes precedence over not_found.
    EXPECT_EQ(inspect(model, "Nothing", 9), "error defined_name.unknown_current_sheet 9");
}

TEST(DefinedNameAnalysis, ChainsCyclesAndBudgets) {
    // Link1 refers to Link2 and so on, and the last link holds the cell reference. With links
    // equal to 1 the loop adds nothing and only the final definition remains.
    auto chain = [](std::size_t links) {
        std::vector<workbook::DefinedName> names;
        for (std::size_t i = 1; i < links; ++i)
            names.push_back(
                defined_name("Link" + std::to_string(i), 0, "Link" + std::to_string(i + 1)));
        names.push_back(defined_name("Link" + std::to_string(links), 0, "Sheet1!A1"));
        return three_sheets(std::move(names));
    };
    // The default depth is inclusive and counts the starting name: 256 definitions pass and 257
    // fail.
    EXPECT_EQ(inspect(chain(256), "Link1"), "rect 1 A1:A1");
    EXPECT_EQ(inspect(chain(257), "Link1"), "error defined_name.resource_limit name_chain_depth");

    auto cycles = three_sheets({defined_name("Self", 0, "Self"), defined_name("A", 0, "B"),
                                defined_name("B", 0, "A"), defined_name("BadRef", 0, "Broken"),
                                defined_name("Broken", 0, "SUM(")});
    // The detail names the definition where the cycle closes. Starting from A the path is A, B, A,
    // so it reports A.
    EXPECT_EQ(inspect(cycles, "Self"), "invalid 1 Self");
    EXPECT_EQ(inspect(cycles, "A"), "invalid 1 A");
    EXPECT_EQ(inspect(cycles, "BadRef"), inspect(cycles, "Broken"))
        << "a parse error reached through a name";

    // Big is two million characters plus its quotes, beyond the default limit on source bytes, and
    // is refused although it is only a text constant.
    auto model = three_sheets({defined_name("Small", 0, "Sheet1!A1"),
                               defined_name("Big", 0, "\"" + std::string(2000000, 'x') + "\""),
                               defined_name("Three", 0, "(Sheet1!A1,Sheet1!B1,Sheet1!C1)")});
    EXPECT_EQ(inspect(model, "Big"), "error defined_name.resource_limit formula_source_bytes");
    DefinedNameAnalysisOptions no_scan;
    // With no nodes allowed even a single cell reference is over budget.
    no_scan.scan_nodes = 0;
    EXPECT_EQ(inspect(model, "Small", 0, no_scan), "error defined_name.resource_limit scan_nodes");
    DefinedNameAnalysisOptions two_areas;
    // This limit is nested in the calculation options, and exceeding it is still reported as a
    // budget of the analysis, under reference_areas.
    two_areas.calculation.limits.max_reference_areas = 2;
    EXPECT_EQ(inspect(model, "Three", 0, two_areas),
              "error defined_name.resource_limit reference_areas");

    bool asked = false;
    auto cancelled =
        analyze(model, "Small", 0, {}, CancellationCheck::from([&] { return asked = true; }));
    EXPECT_EQ(describe(cancelled), "error defined_name.cancelled -");
}

TEST(DefinedNameAnalysis, LambdaAndLetDefinitions) {
    // Bad differs from the LET row in the table above only in naming something undefined. That
    // makes it invalid, and the missing name is reported instead of the LET formula.
    auto model = three_sheets({defined_name("Fact", 0, "LAMBDA(n,IF(n<2,1,n*Fact(n-1)))"),
                               defined_name("Use", 0, "LET(f,Fact,f(3))"),
                               defined_name("Bad", 0, "LET(x,Nope,x)")});
    EXPECT_EQ(inspect(model, "Fact"), "unsupported 0 LAMBDA(n,IF(n<2,1,n*Fact(n-1)))")
        << "a LAMBDA calling itself by name is no circular reference";
    // The formula shown is the definition's own text, with Fact left as a name and not replaced by
    // its LAMBDA.
    EXPECT_EQ(inspect(model, "Use"), "unsupported 1 LET(f,Fact,f(3))");
    EXPECT_EQ(inspect(model, "Bad"), "invalid 2 Nope");
}

TEST(DefinedNameAnalysis, LongChainsOfLetValuesUseNoNativeStack) {
    // Each LET value names the next definition: classifying one value needs the class of
    // the whole rest of the chain.
    constexpr std::size_t links = 30000;
    std::vector<workbook::DefinedName> names;
    for (std::size_t i = 0; i < links; ++i)
        names.push_back(defined_name("Step" + std::to_string(i), 0,
                                     "LET(x,Step" + std::to_string(i + 1) + ",x)"));
    // The chain ends in a LAMBDA, so Step29999 has a defined name to refer to and no link is left
    // unresolved.
    names.push_back(defined_name("Step" + std::to_string(links), 0, "LAMBDA(y,y)"));
    auto model = three_sheets(std::move(names));
    DefinedNameAnalysisOptions deep;
    // Both limits are raised far above the 30001 definitions, so the run tests the traversal and
    // not a budget.
    deep.name_chain_depth = 1000000;
    deep.scan_nodes = 100000000;
    EXPECT_EQ(inspect(model, "Step0", 0, deep), "unsupported 1 LET(x,Step1,x)");
    // With default options the same workbook stops at the depth limit.
    EXPECT_EQ(inspect(model, "Step0"), "error defined_name.resource_limit name_chain_depth");
}

TEST(DefinedNameAnalysis, BudgetKeys) {
    // These keys are the detail text of the resource_limit errors expected in the tests above, so
    // renaming one changes those messages too.
    EXPECT_EQ(analysis_budget_exceeded(AnalysisBudget::NameChainDepth).detail(),
              "name_chain_depth");
    EXPECT_EQ(analysis_budget_exceeded(AnalysisBudget::FunctionIterations).budget(),
              AnalysisBudget::FunctionIterations);
    // Limits raised by the calculation are translated to the budgets of this analysis, and an
    // array with too many cells counts against the formula's node budget.
    EXPECT_EQ(budget_of_limit(CalculationLimitKind::ArrayCells), AnalysisBudget::FormulaAstNodes);
}

}  // namespace
}  // namespace gridmint::calculation::defined_name_analysis
