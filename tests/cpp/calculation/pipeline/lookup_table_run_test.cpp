// Lookups into a table of formula cells across incremental runs: a run that recalculates
// the lookups but not the table reads the table's installed results (and may index them);
// a run that recalculates a table cell reads its new value.

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "calculation/eval/lookup_index.hpp"
#include "calculation/session/transaction/report.hpp"
#include "calculation/session/transaction/transaction.hpp"
#include "calculation_session_support.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;

// A1:A30 = ROW()*10 and B1:B30 = 1..30 as formulas, but A12 and A25 read G1 and G2; D1
// the key; E1:E4 four lookups of it into the table, so that the table's line is searched
// more than once in a run.
CalculationSession lookup_table_session() {
    std::vector<CellText> cells;
    for (int row = 1; row <= 30; ++row) {
        cells.push_back({"A" + std::to_string(row), row == 12   ? "=G1"
                                                    : row == 25 ? "=G2"
                                                                : "=ROW()*10"});
        cells.push_back({"B" + std::to_string(row), "=ROW()"});
    }
    cells.push_back({"G1", "120"});
    cells.push_back({"G2", "250"});
    cells.push_back({"D1", "30"});
    cells.push_back({"E1", "=MATCH(D1,$A$1:$A$30,0)"});
    cells.push_back({"E2", "=VLOOKUP(D1,$A$1:$B$30,2,FALSE)"});
    cells.push_back({"E3", "=XLOOKUP(D1,$A$1:$A$30,$B$1:$B$30,\"none\",0,-1)"});
    cells.push_back({"E4", "=MATCH(D1+10,$A$1:$A$30,0)"});
    return session_of(cells);
}

std::vector<std::string> lookups(const CalculationSession& session) {
    return {shown(session, "E1"), shown(session, "E2"), shown(session, "E3"), shown(session, "E4")};
}

TEST(LookupTableRuns, IncrementalRunsReadTheTableAsItIsNow) {
    CalculationSession session = lookup_table_session();
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(lookups(session), (std::vector<std::string>{"3", "3", "3", "4"}));

    // Only the lookups are recalculated: the table's results are the installed ones.
    ASSERT_TRUE(edit(session, set_value("D1", 250)));
    auto delta = calculate(session);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->mode, ReportedMode::Incremental);
    EXPECT_EQ(delta->evaluated_count, 4u);
    EXPECT_EQ(lookups(session), (std::vector<std::string>{"25", "25", "25", "26"}));

    // A table cell recalculated in the same run as the lookups: they read its new value.
    ASSERT_TRUE(edit(session, set_value("G1", 250)));
    ASSERT_TRUE(edit(session, set_value("G2", 2600)));
    delta = calculate(session);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->mode, ReportedMode::Incremental);
    EXPECT_EQ(lookups(session), (std::vector<std::string>{"12", "12", "12", "26"}));
}

}  // namespace
}  // namespace gridmint::calculation::pipeline

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;

// A40-row table in A1:B40 (texts, numbers, duplicates, blanks; A7 and A19 formulas of G1
// and G2), a row table in A45:T46, keys in D1:D3 and lookups of every indexed form in
// E1:E10, so that each line is searched more than once per run; H1 feeds F1 only.
std::vector<CellText> kept_index_cells() {
    std::vector<CellText> cells;
    for (int row = 1; row <= 40; ++row) {
        const std::string r = std::to_string(row);
        if (row == 7)
            cells.push_back({"A7", "=G1"});
        else if (row == 19)
            cells.push_back({"A19", "=G2*1"});
        else if (row % 9 != 0)
            cells.push_back(
                {"A" + r, row % 3 == 0 ? std::to_string(row % 5) : "k" + std::to_string(row % 13)});
        cells.push_back({"B" + r, std::to_string(row)});
    }
    for (int column = 1; column <= 20; ++column) {
        const std::string letter(1, static_cast<char>('A' + column - 1));
        cells.push_back({letter + "45", column % 4 == 0 ? std::to_string(column % 3)
                                                        : "h" + std::to_string(column % 7)});
        cells.push_back({letter + "46", std::to_string(100 + column)});
    }
    cells.push_back({"G1", "3"});
    cells.push_back({"G2", "k5"});
    cells.push_back({"D1", "k4"});
    cells.push_back({"D2", "3"});
    cells.push_back({"D3", "h2"});
    cells.push_back({"H1", "1"});
    cells.push_back({"F1", "=H1*2"});
    const std::vector<std::string> lookups = {
        "=MATCH(D1,$A$1:$A$40,0)",
        "=VLOOKUP(D1,$A$1:$B$40,2,FALSE)",
        "=XLOOKUP(D2,$A$1:$A$40,$B$1:$B$40,\"none\",0,-1)",
        "=XMATCH(D2,$A$1:$A$40,0,-1)",
        "=COUNTIF($A$1:$A$40,D1)",
        "=SUMIF($A$1:$A$40,D2,$B$1:$B$40)",
        "=MATCH(D3,$A$45:$T$45,0)",
        "=HLOOKUP(D3,$A$45:$T$46,2,FALSE)",
        "=XLOOKUP(D2,$A$45:$T$45,$A$46:$T$46,\"none\")",
        "=COUNTIF($A$45:$T$45,D3)",
    };
    for (std::size_t i = 0; i < lookups.size(); ++i)
        cells.push_back({"E" + std::to_string(i + 1), lookups[i]});
    return cells;
}

// What E1:E<rows> show.
std::vector<std::string> shown_in_e(const CalculationSession& session, int rows) {
    std::vector<std::string> shown_cells;
    for (int row = 1; row <= rows; ++row)
        shown_cells.push_back(shown(session, "E" + std::to_string(row)));
    return shown_cells;
}

std::vector<std::string> kept_index_lookups(const CalculationSession& session) {
    return shown_in_e(session, 10);
}

std::vector<std::string> fresh_lookups(const CalculationSession& session) {
    CalculationSession fresh = CalculationSession::open(
        draft::WorkbookDraft::from_read(session.draft.workbook, {}, nullptr));
    if (!calculate(fresh)) return {};
    return kept_index_lookups(fresh);
}

// Lookups over computed arrays and over the reference CHOOSE gives follow edits of the
// cells those read, incrementally as a fresh calculation does.
TEST(LookupTableRuns, LookupsOverArraysAndChosenReferencesFollowEdits) {
    CalculationSession session = session_of({
        {"A1", "x"},
        {"A2", "y"},
        {"A3", "x"},
        {"B1", "n"},
        {"B2", "y"},
        {"B3", "y"},
        {"C1", "10"},
        {"C2", "20"},
        {"C3", "30"},
        {"E1", "=INDEX(C1:C3,MATCH(1,(A1:A3=\"x\")*(B1:B3=\"y\"),0))"},
        {"E2", "=SUM(C1:CHOOSE(2,C2,C3))"},
        {"E3", "=SUM(CHOOSE(2,C1:C2,C1:C3))"},
        {"E4", "=XLOOKUP(\"y\",A1:A3&\"\",C1:C3*2)"},
        {"E5", "=ROWS(FILTER(C1:C3,C1:C3>15))"},
    });
    auto shown_lookups = [](const CalculationSession& s) {
        std::vector<std::string> out;
        for (int row = 1; row <= 5; ++row) out.push_back(shown(s, "E" + std::to_string(row)));
        return out;
    };
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown_lookups(session), (std::vector<std::string>{"30", "60", "60", "40", "2"}));
    ASSERT_TRUE(edit(session, set_text("B1", "y")));
    ASSERT_TRUE(edit(session, set_value("C3", 5)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown_lookups(session), (std::vector<std::string>{"10", "35", "35", "40", "1"}));
    CalculationSession fresh = CalculationSession::open(
        draft::WorkbookDraft::from_read(session.draft.workbook, {}, nullptr));
    ASSERT_TRUE(calculate(fresh));
    EXPECT_EQ(shown_lookups(fresh), shown_lookups(session));
}

// The index the session keeps of column A's rows 1 to 40 (or of row 45's columns A to
// T); null when none.
const eval::LineIndex* kept_table_index(const CalculationSession& session, bool vertical = true) {
    for (const auto& [line, index] : eval::kept_lines(session.kept_lookup_indexes))
        if (line.vertical == vertical && line.fixed == (vertical ? 1u : 45u) && line.start == 1 &&
            line.count == (vertical ? 40u : 20u))
            return index;
    return nullptr;
}

TEST(KeptLookupIndexes, SurviveEditsOutsideTheirLinesAndGoWithEditsInside) {
    CalculationSession session = session_of(kept_index_cells());
    ASSERT_TRUE(calculate(session));
    // The full run recalculates the table's formula cells, so it leaves no index of
    // column A; the first run that reads their installed results builds one.
    EXPECT_EQ(kept_table_index(session), nullptr);
    ASSERT_TRUE(edit(session, set_text("D1", "k5")));
    ASSERT_TRUE(calculate(session));
    const eval::LineIndex* built = kept_table_index(session);
    ASSERT_NE(built, nullptr);

    // A run that does not read the table, then one that recalculates every lookup: both
    // keep the index they were given.
    ASSERT_TRUE(edit(session, set_value("H1", 5)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(kept_table_index(session), built);
    ASSERT_TRUE(edit(session, set_text("D1", "K9")));
    ASSERT_TRUE(edit(session, set_value("D2", 4)));
    ASSERT_TRUE(edit(session, set_value("B3", 99)));  // beside the line, not in it
    auto delta = calculate(session);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->mode, ReportedMode::Incremental);
    EXPECT_EQ(kept_table_index(session), built);
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));

    // A value edit in the line drops its index at once; the next run reads the new value.
    ASSERT_TRUE(edit(session, set_text("A2", "K9")));
    EXPECT_EQ(kept_table_index(session), nullptr);
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "E1"), "2");
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));
    ASSERT_NE(kept_table_index(session), nullptr);

    // A table formula recalculated in the run: its line is not taken up, nor kept after.
    ASSERT_TRUE(edit(session, set_text("G1", "k77")));
    ASSERT_TRUE(edit(session, set_text("D1", "K77")));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "E1"), "7");
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));

    // A recalculation of every formula keeps the index of the row of values only.
    const eval::LineIndex* row_index = kept_table_index(session, false);
    ASSERT_NE(row_index, nullptr);
    ASSERT_TRUE(edit(session, set_text("D3", "h3")));
    auto full = calculate(session, RecalculationMode::Full);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->reason, RecalculationReason::FullRequested);
    EXPECT_EQ(kept_table_index(session, false), row_index);
    EXPECT_EQ(kept_table_index(session), nullptr);
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));

    // Undoing an edit in the line is an edit in the line.
    ASSERT_TRUE(edit(session, set_text("A2", "k2")));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));

    // Formula edits anywhere, and sheet changes, drop every index.
    ASSERT_NE(session.kept_lookup_indexes, nullptr);
    ASSERT_TRUE(edit(session, set_formula("Z1", "H1+1")));
    EXPECT_EQ(session.kept_lookup_indexes, nullptr);
    ASSERT_TRUE(calculate(session));
    ASSERT_NE(session.kept_lookup_indexes, nullptr);
    ASSERT_TRUE(edit(session, draft::batch::op::RenameSheet{1, "Renamed", "renamed"}));
    EXPECT_EQ(session.kept_lookup_indexes, nullptr);
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));
}

// A preview of an edit in the line reads the edited table, and leaves the session's index
// as it was; committing a preview installs no index.
TEST(KeptLookupIndexes, PreviewsNeitherReadNorChangeTheSessionsIndexes) {
    namespace tx = session::transaction;
    CalculationSession session = session_of(kept_index_cells());
    ASSERT_TRUE(calculate(session));
    ASSERT_TRUE(edit(session, set_text("D1", "k5")));
    ASSERT_TRUE(calculate(session));
    const eval::LineIndex* built = kept_table_index(session);
    ASSERT_NE(built, nullptr);
    ASSERT_EQ(shown(session, "E1"), "5");

    auto preview_of = [&](draft::batch::EditOperation operation) {
        std::vector<draft::batch::EditOperation> operations;
        operations.push_back(std::move(operation));
        auto prepared =
            tx::begin_preview_transaction(session, session.revision(), std::move(operations),
                                          RecalculationMode::Auto, {}, CancellationToken::create());
        if (!prepared) throw std::runtime_error("preview not begun");
        auto transaction = tx::plan_transaction_cursor(std::move(*prepared));
        if (!transaction) throw std::runtime_error(std::string(transaction.error().text()));
        return std::move(*transaction);
    };
    tx::WorkbookTransaction inside = preview_of(set_text("A2", "K5"));
    std::string previewed = "none";
    for (const tx::TransactionDetail& detail :
         inside.section(tx::TransactionSection::PreviewResults))
        if (const auto* result = std::get_if<tx::PreviewResultDetail>(&detail))
            if (result->cell == store::CellKey{1, 1, 5} && result->result)
                previewed = result_text(result->result->result);
    EXPECT_EQ(previewed, "2");
    EXPECT_EQ(kept_table_index(session), built);
    ASSERT_TRUE(tx::discard_transaction(inside));

    ASSERT_TRUE(edit(session, set_value("D2", 1)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "E1"), "5");
    EXPECT_EQ(kept_table_index(session), built);
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));

    tx::WorkbookTransaction committed = preview_of(set_text("A2", "K5"));
    ASSERT_TRUE(tx::install_transaction(session, committed, CancellationCheck::never()));
    EXPECT_EQ(session.kept_lookup_indexes, nullptr);
    EXPECT_EQ(shown(session, "E1"), "2");
    ASSERT_TRUE(edit(session, set_text("D1", "k5")));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(kept_index_lookups(session), fresh_lookups(session));
}

// Random value edits inside and outside the tables (values of other types, clears, the
// inputs of the table formulas, the keys), now and then a formula edit or a full run: every
// recalculation shows what a fresh calculation of the edited workbook shows.
TEST(KeptLookupIndexes, RecalculationsAfterRandomEditsEqualFreshCalculations) {
    std::mt19937 random(3416);
    const std::vector<std::string> values = {"k4", "K4", "k5", "3",    "4", "0",
                                             "h2", "H2", "",   "TRUE", "k9"};
    auto value = [&] { return values[random() % values.size()]; };
    auto set_any = [&](const std::string& address, const std::string& text) {
        if (text.empty()) return clear_cell(address);
        if (text == "TRUE") {
            auto at = parse_address(address);
            return draft::batch::EditOperation(draft::batch::op::SetValue{
                1, at.row(), at.column(), workbook::CellValue::logical(true)});
        }
        if (std::isdigit(static_cast<unsigned char>(text[0])))
            return set_value(address, std::stod(text));
        return set_text(address, text);
    };
    for (int book = 0; book < 4; ++book) {
        SCOPED_TRACE("workbook " + std::to_string(book));
        CalculationSession session = session_of(kept_index_cells());
        ASSERT_TRUE(calculate(session));
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::size_t edits = 1 + random() % 3;
            for (std::size_t e = 0; e < edits; ++e) {
                draft::batch::EditOperation operation =
                    set_value("H1", static_cast<double>(random() % 9));
                switch (random() % 9) {
                    case 0:
                    case 1:
                        operation = set_any("A" + std::to_string(1 + random() % 40), value());
                        break;
                    case 2:
                        operation = set_any(
                            std::string(1, static_cast<char>('A' + random() % 20)) + "45", value());
                        break;
                    case 3:
                        operation = set_any(random() % 2 ? "G1" : "G2", value());
                        break;
                    case 4:
                    case 5:
                        operation = set_any("D" + std::to_string(1 + random() % 3), value());
                        break;
                    case 6:
                        if (random() % 4 == 0)
                            operation =
                                set_formula("A" + std::to_string(1 + random() % 40), "G1&\"\"");
                        break;
                    default:
                        break;
                }
                ASSERT_TRUE(edit(session, std::move(operation)));
            }
            const RecalculationMode mode =
                random() % 8 == 0 ? RecalculationMode::Full : RecalculationMode::Auto;
            ASSERT_TRUE(calculate(session, mode));
            ASSERT_EQ(kept_index_lookups(session), fresh_lookups(session));
        }
    }
}

// Conditional aggregates whose criteria ranges hold formulas: A holds random values, B and
// C formulas over them (with `cycle`, B7 counts in its own column), H1 the length of the line
// that INDIRECT gives, E1:E14 summaries of every kind over B and C. Each summary alone in
// the workbook searches its lines once (a scan); among the others it reads their indexes.
constexpr int kCriteriaRows = 24;

std::vector<CellText> formula_criteria_cells(std::mt19937& random, bool cycle) {
    static const std::vector<std::string> values = {"3",  "-1", "0",    "2.5", "k",    "K",  "k1",
                                                    "'5", "",   "TRUE", "ab",  "#N/A", "0.1"};
    static const std::vector<std::string> shapes = {
        "=A#",  "=IF(ISNUMBER(A#),A#*2,A#)", "=A#&\"\"", "=LEFT(A#,1)", "=ROW()-12", "=1/(A#-3)",
        "=A#*3"};
    static const std::vector<std::string> criteria = {
        "\">1\"", "\"<=0\"", "\"k*\"", "\"K1\"",      "\"<>k\"", "3",       "\"=\"", "\"<>\"",
        "\"5\"",  "\">=a\"", "\"?\"",  "\"#DIV/0!\"", "TRUE",    "\"<>6\"", "0.3",   "\"=0.3\""};
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    std::vector<CellText> cells;
    for (int row = 1; row <= kCriteriaRows; ++row) {
        const std::string r = std::to_string(row);
        if (const std::string value = pick(values); !value.empty())
            cells.push_back({"A" + r, value == "TRUE"   ? "=TRUE"
                                      : value == "#N/A" ? "=NA()"
                                                        : value});
        std::string shape = pick(shapes);
        for (auto at = shape.find('#'); at != std::string::npos; at = shape.find('#'))
            shape.replace(at, 1, r);
        cells.push_back({"B" + r, row == 7 && cycle ? "=COUNTIF(B2:B24,\">1\")" : shape});
        cells.push_back({"C" + r, "=IF(ISNUMBER(B" + r + "),B" + r + "+1,LEN(B" + r + "))"});
    }
    cells.push_back({"H1", std::to_string(kCriteriaRows)});
    const std::string b = "B1:B24", c = "C1:C24";
    const std::vector<std::string> summaries = {
        "=SUMIF(" + b + "," + pick(criteria) + "," + c + ")",
        "=COUNTIF(" + b + "," + pick(criteria) + ")",
        "=COUNTIFS(" + b + "," + pick(criteria) + "," + c + "," + pick(criteria) + ")",
        "=AVERAGEIF(" + b + "," + pick(criteria) + "," + c + ")",
        "=AVERAGEIFS(" + c + "," + b + "," + pick(criteria) + ")",
        "=SUMIFS(" + c + "," + b + "," + pick(criteria) + ",A1:A24," + pick(criteria) + ")",
        "=MAXIFS(" + c + "," + b + "," + pick(criteria) + ")",
        "=MINIFS(" + c + "," + b + "," + pick(criteria) + "," + c + "," + pick(criteria) + ")",
        "=COUNTIF(INDIRECT(\"B1:B\"&H1)," + pick(criteria) + ")",
        "=SUMIF(INDIRECT(\"B1:B\"&H1)," + pick(criteria) + "," + c + ")",
        "=COUNTIF(" + c + "," + pick(criteria) + ")",
        "=SUMIF(" + c + "," + pick(criteria) + ")",
        "=COUNTIFS(" + b + "," + pick(criteria) + ")+B7",
        "=AVERAGEIFS(" + c + "," + c + "," + pick(criteria) + ")",
    };
    for (std::size_t i = 0; i < summaries.size(); ++i)
        cells.push_back({"E" + std::to_string(i + 1), summaries[i]});
    return cells;
}

// What each summary shows calculated alone among the data cells: every line it reads
// searched once, by a scan.
std::vector<std::string> summaries_scanned(const std::vector<CellText>& cells) {
    std::vector<std::string> shown_cells;
    for (int row = 1; row <= 14; ++row) {
        const std::string summary = "E" + std::to_string(row);
        std::vector<CellText> alone;
        for (const CellText& cell : cells)
            if (cell.address.front() != 'E' || cell.address == summary) alone.push_back(cell);
        CalculationSession session = session_of(alone);
        if (!calculate(session)) return {};
        shown_cells.push_back(shown(session, summary));
    }
    return shown_cells;
}

// Summaries reading their criteria ranges' indexes built from formula results show what
// each shows alone, scanned; after random edits of the values the formulas read (now and
// then of a formula, or a full run), the recalculation shows what a fresh calculation
// shows.
TEST(KeptLookupIndexes, CriteriaOverFormulaResultsAnswerAsScansAndFollowEdits) {
    std::mt19937 random(5812);
    for (int book = 0; book < 8; ++book) {
        SCOPED_TRACE("workbook " + std::to_string(book));
        const std::vector<CellText> cells = formula_criteria_cells(random, book % 2 == 0);
        CalculationSession session = session_of(cells);
        ASSERT_TRUE(calculate(session));
        ASSERT_EQ(shown_in_e(session, 14), summaries_scanned(cells));
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string row = std::to_string(1 + random() % kCriteriaRows);
            switch (random() % 6) {
                case 0:
                    ASSERT_TRUE(edit(session, clear_cell("A" + row)));
                    break;
                case 1:
                    ASSERT_TRUE(edit(session, set_text("A" + row, random() % 2 ? "k1" : "K")));
                    break;
                case 2:
                    ASSERT_TRUE(edit(session, set_formula("B" + row, "A" + row + "&\"1\"")));
                    break;
                case 3:
                    ASSERT_TRUE(
                        edit(session, set_value("H1", static_cast<double>(10 + random() % 15))));
                    break;
                default:
                    ASSERT_TRUE(
                        edit(session, set_value("A" + row, static_cast<double>(random() % 7) - 2)));
                    break;
            }
            const RecalculationMode mode =
                random() % 6 == 0 ? RecalculationMode::Full : RecalculationMode::Auto;
            ASSERT_TRUE(calculate(session, mode));
            CalculationSession fresh = CalculationSession::open(
                draft::WorkbookDraft::from_read(session.draft.workbook, {}, nullptr));
            ASSERT_TRUE(calculate(fresh));
            ASSERT_EQ(contents(*session.installed_calculation),
                      contents(*fresh.installed_calculation));
        }
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
