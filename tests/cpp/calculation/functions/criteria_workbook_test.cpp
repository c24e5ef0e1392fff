// The criteria rules, the conditional extremes, the database headers and fields, the
// wildcard lookups and the reference-inspecting functions in whole workbooks: each table
// is calculated in full, then edited and recalculated incrementally, and the incremental
// store must equal the one a fresh full calculation of the edited workbook gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pipeline/calculation_session_support.hpp"

namespace {

using namespace gridmint::calculation::pipeline;
using namespace gridmint::calculation::pipeline::testing;
using gridmint::draft::batch::EditOperation;

struct RuleCase {
    std::string formula;  // entered in column Z, one row each from row 1
    std::string before;   // as `shown` gives it, after the full calculation
    std::string after;    // after the edits, recalculated incrementally
};

void expect_rules(std::vector<CellText> cells, const std::vector<RuleCase>& cases,
                  std::vector<EditOperation> edits) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        cells.push_back({"Z" + std::to_string(i + 1), "=" + cases[i].formula});
    CalculationSession session = session_of(cells);
    auto full = calculate(session);
    ASSERT_TRUE(full) << full.error().text();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(shown(session, "Z" + std::to_string(i + 1)), cases[i].before) << cases[i].formula;

    for (EditOperation& operation : edits) ASSERT_TRUE(edit(session, std::move(operation)));
    auto incremental = calculate(session);
    ASSERT_TRUE(incremental) << incremental.error().text();
    EXPECT_EQ(incremental->mode, ReportedMode::Incremental);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(shown(session, "Z" + std::to_string(i + 1)), cases[i].after)
            << cases[i].formula << " (edited)";

    CalculationSession fresh = CalculationSession::open(session.draft);
    ASSERT_TRUE(calculate(fresh));
    EXPECT_EQ(store_lines(*session.installed_calculation),
              store_lines(*fresh.installed_calculation));
}

// A1:A5 = 23, the text "23", 5, ="" and an empty cell; C1 empty; B1:B3 = NA(), the text
// "#N/A", 1; D1:D3 = the dates 2024-06-30, 2024-07-01, 2024-07-27. The edit turns A2
// into the number 23, puts 5 into C1 and moves D1 to 2024-07-02.
TEST(CriteriaRules, OperandsOfEveryKindInEveryCriteriaUser) {
    expect_rules(
        {{"A1", "23"},
         {"A2", "'23"},
         {"A3", "5"},
         {"A4", "=\"\""},
         {"B1", "=NA()"},
         {"B2", "'#N/A"},
         {"B3", "1"},
         {"D1", "45473"},
         {"D2", "45474"},
         {"D3", "45500"}},
        {
            // Ordering with a number counts numbers only; equality keeps texts
            // that read as the number.
            {"COUNTIF(A1:A5,\"<=23\")", "2", "3"},
            {"COUNTIF(A1:A5,\">5\")", "1", "2"},
            {"COUNTIF(A1:A5,23)", "2", "2"},
            {"COUNTIF(A1:A5,\"23\")", "2", "2"},
            {"COUNTIF(A1:A5,\"=23\")", "2", "2"},
            // "<>" with a number leaves out only the numbers equal to it.
            {"COUNTIF(A1:A5,\"<>23\")", "4", "3"},
            // A bare "<>" counts every cell that is not empty, the formula's "" too;
            // "" and "=" count blanks and empty texts.
            {"COUNTIF(A1:A5,\"<>\")", "4", "4"},
            {"COUNTIF(A1:A5,\"\")", "2", "2"},
            {"COUNTIF(A1:A5,\"=\")", "2", "2"},
            // An empty cell as the criterion is the number 0.
            {"COUNTIF(A1:A5,C1)", "0", "1"},
            {"COUNTIF(A1:A5,C1&\"\")", "2", "1"},
            // Error literals test error cells, never texts.
            {"COUNTIF(B1:B3,\"#N/A\")", "1", "1"},
            {"COUNTIF(B1:B3,\"=#n/a\")", "1", "1"},
            {"COUNTIF(B1:B3,\"<>#N/A\")", "2", "2"},
            {"COUNTIF(B1:B3,NA())", "1", "1"},
            {"COUNTIF(B1:B3,\"#N/A*\")", "1", "1"},  // a pattern still reads texts
                                                     // ISO date texts are the dates' serials.
            {"COUNTIF(D1:D3,\">=2024-07-01\")", "2", "3"},
            {"COUNTIF(D1:D3,\"2024-07-01\")", "1", "1"},
            {"COUNTIF(D1:D3,\"<2024-07-01\")", "1", "0"},
            // The same rules in the other criteria users.
            {"COUNTIFS(A1:A5,\"<>\",A1:A5,\"<>23\")", "3", "2"},
            {"SUMIF(A1:A5,\"<=23\")", "28", "51"},
            {"SUMIFS(D1:D3,D1:D3,\">=2024-07-01\")", "90974", "136449"},
            {"AVERAGEIF(A1:A5,\"<>\")", "14", "17"},
            {"AVERAGEIFS(A1:A5,A1:A5,\"<>23\")", "5", "5"},
            {"MAXIFS(D1:D3,D1:D3,\"<2024-07-27\")", "45474", "45475"},
            {"MINIFS(D1:D3,D1:D3,\">=2024-07-01\")", "45474", "45474"},
            {"SUMIF(B1:B3,\"<>#N/A\",D1:D3)", "90974", "90974"},
            // Exact lookups are no criteria: a number finds numbers only, and an
            // empty cell is no 0.
            {"MATCH(23,A2:A5,0)", "#N/A", "1"},
            {"VLOOKUP(0,A4:A5,1,FALSE)", "#N/A", "#N/A"},
        },
        {set_value("A2", 23), set_value("C1", 5), set_value("D1", 45475)});
}

// A1:A3 = 5, =1/0, 7 and B1:B3 = "x", "x", "y"; A4 the text "t" with B4 "z". The edit
// moves the error's row to "y".
TEST(CriteriaRules, ConditionalExtremesReturnMatchingErrors) {
    expect_rules({{"A1", "5"},
                  {"A2", "=1/0"},
                  {"A3", "7"},
                  {"A4", "'t"},
                  {"B1", "x"},
                  {"B2", "x"},
                  {"B3", "y"},
                  {"B4", "z"}},
                 {
                     {"MINIFS(A1:A3,B1:B3,\"x\")", "#DIV/0!", "5"},
                     {"MAXIFS(A1:A3,B1:B3,\"x\")", "#DIV/0!", "5"},
                     {"MAXIFS(A1:A3,B1:B3,\"y\")", "7", "#DIV/0!"},
                     {"MAXIFS(A1:A4,B1:B4,\"z\")", "0", "0"},  // a text is skipped
                     {"MINIFS(A1:A3,B1:B3,\"<>y\")", "#DIV/0!", "5"},
                 },
                 {set_text("B2", "y")});
}

// The database A1:E4 has the headers Name, the number 2024, the formula =UPPER(G9)
// (G9 holds qty), Name again and TRUE; its records are apple, banana and cherry with
// 10/20/30 under 2024, 3/4/5 under QTY, x/y/z under the second Name and 1/0/1 under TRUE.
// The edits set banana's 2024 value to 40 and G9 to "other", so that no header reads QTY.
TEST(CriteriaRules, DatabaseHeadersFieldsAndComputedCriteria) {
    expect_rules({{"A1", "Name"},       {"B1", "2024"},
                  {"C1", "=UPPER(G9)"}, {"D1", "Name"},
                  {"E1", "=TRUE"},      {"A2", "apple"},
                  {"B2", "10"},         {"C2", "3"},
                  {"D2", "x"},          {"E2", "1"},
                  {"A3", "banana"},     {"B3", "20"},
                  {"C3", "4"},          {"D3", "y"},
                  {"E3", "0"},          {"A4", "cherry"},
                  {"B4", "30"},         {"C4", "5"},
                  {"D4", "z"},          {"E4", "1"},
                  {"G9", "qty"},        {"F1", "2024"},
                  {"F2", "'>15"},                           // a number header
                  {"G1", "qty"},        {"G2", "4"},        // a formula's header, any case
                  {"H1", "name"},       {"H2", "b"},        // the first of two Name columns
                  {"I1", "=TRUE"},      {"I2", "1"},        // a logical header
                  {"J1", "Big"},        {"J2", "5"},        // a constant under no field
                  {"K1", "Big"},        {"K2", "=B2+1"},    // a number, not a logical
                  {"L1", "Big"},        {"L2", "=A2"},      // a text
                  {"M1", "Big"},        {"M2", "=B2>15"},   // a logical
                  {"N1", "Big"},        {"N2", "=B2/0>1"},  // an error
                  {"O1", "Big"},        {"O2", "5"},
                  {"O3", "=B2>25"},  // a dead row, then a live one
                  {"P1", "2024"},       {"P2", "'>=2024-07-01"}},
                 {
                     {"DSUM(A1:E4,2,F1:F2)", "50", "70"},
                     {"DSUM(A1:E4,2.9,F1:F2)", "50", "70"},  // the field truncated to 2
                     {"DSUM(A1:E4,0.5,F1:F2)", "#VALUE!", "#VALUE!"},
                     {"DSUM(A1:E4,\"QTY\",G1:G2)", "4", "#VALUE!"},
                     {"DSUM(A1:E4,3,G1:G2)", "4", "0"},  // G1 then names no field: G2 is a constant
                     {"DGET(A1:E4,\"name\",H1:H2)", "'banana", "'banana"},
                     {"DSUM(A1:E4,2,I1:I2)", "40", "40"},
                     {"DCOUNT(A1:E4,,J1:J2)", "0", "0"},
                     {"DSUM(A1:E4,2,J1:J2)", "0", "0"},
                     {"DAVERAGE(A1:E4,2,J1:J2)", "#DIV/0!", "#DIV/0!"},
                     {"DCOUNT(A1:E4,,K1:K2)", "0", "0"},
                     {"DCOUNT(A1:E4,,L1:L2)", "0", "0"},
                     {"DSUM(A1:E4,2,M1:M2)", "50", "70"},
                     {"DCOUNT(A1:E4,,N1:N2)", "0", "0"},
                     {"DSUM(A1:E4,2,O1:O3)", "30", "70"},
                     {"DCOUNT(A1:E4,,P1:P2)", "0", "0"},
                 },
                 {set_value("B3", 40), set_text("G9", "other")});
}

// A1:B5 holds banana, Mango, a*c, xzy, x?y with 1 to 5; D1:F2 holds banana, Mango, kiwi
// over 1, 2, 3. The edit turns A1 into kiwi.
TEST(CriteriaRules, ExactLookupsTakeWildcards) {
    expect_rules({{"A1", "banana"},
                  {"A2", "Mango"},
                  {"A3", "a*c"},
                  {"A4", "xzy"},
                  {"A5", "x?y"},
                  {"B1", "1"},
                  {"B2", "2"},
                  {"B3", "3"},
                  {"B4", "4"},
                  {"B5", "5"},
                  {"D1", "banana"},
                  {"E1", "Mango"},
                  {"F1", "kiwi"},
                  {"D2", "1"},
                  {"E2", "2"},
                  {"F2", "3"}},
                 {
                     {"VLOOKUP(\"*an*\",A1:B5,2,FALSE)", "1", "2"},
                     {"VLOOKUP(\"M*\",A1:B5,2,FALSE)", "2", "2"},
                     {"VLOOKUP(\"a*c\",A1:B5,2,FALSE)", "3", "3"},
                     {"VLOOKUP(\"a~*c\",A1:B5,2,FALSE)", "3", "3"},
                     {"VLOOKUP(\"x?y\",A1:B5,2,FALSE)", "4", "4"},
                     {"VLOOKUP(\"x~?y\",A1:B5,2,FALSE)", "5", "5"},
                     {"VLOOKUP(\"mango\",A1:B5,2,FALSE)", "2", "2"},
                     {"VLOOKUP(\"k*\",A1:B5,2,FALSE)", "#N/A", "1"},
                     {"HLOOKUP(\"m?ngo\",D1:F2,2,FALSE)", "2", "2"},
                     {"HLOOKUP(\"*i*\",D1:F2,2,FALSE)", "3", "3"},
                     {"MATCH(\"*an*\",A1:A5,0)", "1", "2"},
                     {"MATCH(\"x~?y\",A1:A5,0)", "5", "5"},
                     {"SEARCH(\"ns??i\",\"Einstein\")", "3", "3"},
                     {"SEARCH(\"?an\",A1)", "1", "#VALUE!"},
                     {"FIND(\"?\",A5)", "2", "2"},
                 },
                 {set_text("A1", "kiwi")});
}

// ROW, COLUMN, ROWS and COLUMNS read only where their argument lies: none of these is a
// circular reference, while =ROW(E3)+E3 (which reads E3's value) is. G1 names F1:F3 for
// an INDIRECT and H2 an OFFSET's rows; the edits widen the one and move the other.
TEST(CriteriaRules, ReferenceInspectingFunctionsReadNoValues) {
    std::vector<CellText> cells = {
        {"A1", "=ROW(A1)"},
        {"B1", "=COLUMNS(A1:C1)"},
        {"A19", "=ROW(INDIRECT(\"$12:$23\"))"},
        {"C5", "=ROWS(C1:C10)"},
        {"D2", "=COLUMN(D2)"},
        {"E3", "=ROW(E3)+E3"},
        {"F1", "=ROWS(INDIRECT(G1))"},
        {"G1", "F1:F3"},
        {"H2", "3"},
        {"H5", "=ROW(OFFSET(H1,H2,0))"},
        {"I1", "=SUM(A1:A19)"},
    };
    CalculationSession session = session_of(cells);
    ASSERT_TRUE(calculate(session));
    const std::vector<std::pair<std::string, std::string>> before = {
        {"A1", "1"},  {"B1", "3"}, {"A19", "12"},
        {"C5", "10"}, {"D2", "4"}, {"E3", "unavailable:calculation.circular_reference"},
        {"F1", "3"},  {"H5", "4"}, {"I1", "13"},
    };
    for (const auto& [address, expected] : before)
        EXPECT_EQ(shown(session, address), expected) << address;

    ASSERT_TRUE(edit(session, set_text("G1", "F1:F5")));
    ASSERT_TRUE(edit(session, set_value("H2", 4)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "F1"), "5");
    EXPECT_EQ(shown(session, "H5"), "5");  // OFFSET now names H5 itself
    CalculationSession fresh = CalculationSession::open(session.draft);
    ASSERT_TRUE(calculate(fresh));
    EXPECT_EQ(store_lines(*session.installed_calculation),
              store_lines(*fresh.installed_calculation));
}

}  // namespace
