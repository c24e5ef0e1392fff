// A full calculation gives the same results, exact decimals included, whichever way its
// cells are read and its calls dispatched. The same rows of formulas over inputs of every
// kind (numbers with and without an exact decimal, texts that look like numbers, blanks,
// stored and calculated booleans and errors) are calculated twice: as written, where a
// workbook without cycles or spills reads cells the quick way and calls whose arguments
// are plain go straight to their function; and with every argument of a call in
// parentheses beside a cycle elsewhere on the sheet, which sends each read and each call
// the general way. Calls over references of two sheets are among them. Recalculations read
// installed results and stored cells their own quick way, which must give the same.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calculation/pipeline/calculation_run.hpp"
#include "calculation_session_support.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;
using store::CellKey;

// What column A holds, row by row; the last two rows get a stored boolean and a stored
// error by an edit.
const std::vector<std::string> kInputs = {
    "0.1",   "3",      "-2.5", "125001", "'12",   "' 7 ",   "'abc", "",
    "=TRUE", "=FALSE", "=1/0", "=\"4\"", "=A1*3", "1E+300", "0",    "=0.3-0.1",
};
constexpr std::uint32_t kStoredBooleanRow = 17;
constexpr std::uint32_t kStoredErrorRow = 18;

// The formulas of one row; `arg` writes an argument of a call.
std::vector<std::string> row_formulas(std::uint32_t row, bool general) {
    const std::string r = std::to_string(row);
    auto arg = [&](const std::string& text) { return general ? "(" + text + ")" : text; };
    auto call = [&](const std::string& name, const std::vector<std::string>& args) {
        std::string text = name + "(";
        for (std::size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + arg(args[i]);
        return text + ")";
    };
    return {
        "=A" + r + "*2",                                                         // B
        "=B" + r + "+A" + r,                                                     // C
        "=" + call("IF", {"A" + r + ">125000", "C" + r, "B" + r}),               // D
        "=" + call("SUM", {"B" + r + ":D" + r}),                                 // E
        "=$H$1+A" + r,                                                           // F
        "=" + call("SUM", {"A" + r + ":C" + r}),                                 // G
        "=" + call("IF", {"A" + r, "$H$1", "$H$2"}),                             // I
        "=A" + r + "+$H$1",                                                      // J
        "=" + call("IF", {"A" + r + ">1", "A" + r}),                             // K
        "=" + call("SUM", {"A" + r, "$H$1", "TRUE", "\"2\""}),                   // L
        "=A" + r + "*$H$1+A" + r,                                                // M
        "=" + call("IF", {"A" + r + "=0", "\"zero\"", "A" + r + "-$H$2"}),       // N
        "=" + call("SUM", {"J" + r + ":J" + r}),                                 // O
        "=" + call("ABS", {"A" + r}) + "+" + call("MAX", {"B" + r + ":C" + r}),  // P
        // References over two sheets: refused by IF, summed by SUM.
        "=" + call("IF", {"Sheet1:Sheet2!A" + r, "1", "2"}),  // Q
        "=" + call("SUM", {"Sheet1:Sheet2!A" + r}),           // R
    };
}

std::map<CellKey, StoredParts> calculated_contents(bool general) {
    std::vector<CellText> cells;
    const std::string columns = "BCDEFGIJKLMNOPQR";
    const auto rows = static_cast<std::uint32_t>(kInputs.size()) + 2;
    for (std::uint32_t row = 1; row <= rows; ++row) {
        const std::string r = std::to_string(row);
        if (row <= kInputs.size() && !kInputs[row - 1].empty())
            cells.push_back({"A" + r, kInputs[row - 1]});
        const auto formulas = row_formulas(row, general);
        for (std::size_t i = 0; i < formulas.size(); ++i)
            cells.push_back({columns.substr(i, 1) + r, formulas[i]});
    }
    cells.push_back({"H1", "0.1"});
    cells.push_back({"H2", "0.2"});
    cells.push_back({"Sheet2!A1", "5"});
    if (general) {
        cells.push_back({"Z1", "=Z2"});
        cells.push_back({"Z2", "=Z1"});
    }
    CalculationSession session = session_of(cells);
    EXPECT_TRUE(edit(session, draft::batch::op::SetValue{1, kStoredBooleanRow, 1,
                                                         workbook::CellValue::logical(true)}));
    EXPECT_TRUE(edit(session, draft::batch::op::SetValue{
                                  1, kStoredErrorRow, 1,
                                  workbook::CellValue::error(workbook::ErrorValue::Div0)}));
    auto delta = calculate(session, RecalculationMode::Full);
    EXPECT_TRUE(delta) << (delta ? "" : delta.error().text());
    auto out = contents(*session.installed_calculation);
    // The cycle is only there to change the way of the others.
    std::erase_if(out, [](const auto& entry) {
        return entry.first.sheet_id == 1 && entry.first.column == 26;
    });
    return out;
}

TEST(EvaluationPaths, QuickReadsAndDirectCallsGiveTheGeneralPathsResults) {
    const auto quick = calculated_contents(false);
    const auto general = calculated_contents(true);
    ASSERT_EQ(quick.size(), general.size());
    for (const auto& [key, parts] : general) {
        SCOPED_TRACE("row " + std::to_string(key.row) + " column " + std::to_string(key.column));
        auto found = quick.find(key);
        ASSERT_NE(found, quick.end());
        EXPECT_EQ(found->second, parts);
    }
    // A sum of two decimals keeps its exact decimal on both ways (J1 = 0.1 + 0.1).
    const auto j1 = quick.find(CellKey{1, 1, 10});
    ASSERT_NE(j1, quick.end());
    EXPECT_EQ(j1->second.decimal, decimal_from_f64(0.2));
}

// An edit of H1 makes the formulas that read it dirty, and they read clean formulas of
// every kind of result (numbers with and without an exact decimal, texts, booleans,
// errors, blanks) through the installed results, H1 and H2 through the cell store, and
// each other through this run's results. Whatever H1 becomes, the recalculation gives
// what a fresh full calculation of the edited workbook gives.
TEST(EvaluationPaths, IncrementalReadsOfInstalledResultsGiveTheFullCalculationsResults) {
    std::vector<CellText> cells;
    const auto rows = static_cast<std::uint32_t>(kInputs.size());
    for (std::uint32_t row = 1; row <= rows; ++row) {
        const std::string r = std::to_string(row);
        if (!kInputs[row - 1].empty()) cells.push_back({"A" + r, kInputs[row - 1]});
        cells.push_back(
            {"B" + r, "=A" + r + "+0"});  // clean, with the input's decimal when it has one
        cells.push_back({"C" + r, "=A" + r + "*1"});  // clean, never with a decimal
        cells.push_back({"D" + r, "=A" + r});         // clean, the input as it is
        cells.push_back({"E" + r, "=$H$1+B" + r});
        cells.push_back({"F" + r, "=$H$1+C" + r});
        cells.push_back({"G" + r, "=B" + r + "+$H$1"});
        cells.push_back({"I" + r, "=C" + r + "*$H$1+D" + r});
        cells.push_back({"J" + r, "=E" + r + "-B" + r + "+$H$2"});
        cells.push_back({"K" + r, "=IF($H$1>0,D" + r + ",$H$2)"});
    }
    cells.push_back({"H1", "0.1"});
    cells.push_back({"H2", "0.2"});
    const std::vector<draft::batch::EditOperation> edits = {
        set_value("H1", 0.7), set_value("H1", 3),    set_text("H1", "x"),
        clear_cell("H1"),     set_value("H1", -0.1),
    };
    for (const auto& operation : edits) {
        SCOPED_TRACE("edit " + std::to_string(&operation - edits.data()));
        CalculationSession session = session_of(cells);
        ASSERT_TRUE(calculate(session));
        ASSERT_TRUE(edit(session, operation));
        auto delta = calculate(session);
        ASSERT_TRUE(delta) << delta.error().text();
        EXPECT_EQ(delta->mode, ReportedMode::Incremental);
        CalculationSession fresh = CalculationSession::open(
            draft::WorkbookDraft::from_read(session.draft.workbook, {}, nullptr));
        ASSERT_TRUE(calculate(fresh));
        EXPECT_EQ(contents(*session.installed_calculation), contents(*fresh.installed_calculation));
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
