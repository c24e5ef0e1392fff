// Lookups into a table of formula cells across incremental runs: a run that recalculates
// the lookups but not the table reads the table's installed results (and may index them);
// a run that recalculates a table cell reads its new value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        cells.push_back({"A" + std::to_string(row), row == 12 ? "=G1" : row == 25 ? "=G2" : "=ROW()*10"});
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
