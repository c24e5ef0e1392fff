// A dynamic-array formula spills over exactly the size of its result wherever nothing is
// in the way, after edits as in a fresh calculation: the spill grows and shrinks, the cells
// it leaves become empty, the readers of old and new cells follow in the same run, and
// #SPILL! stands where something blocks it. The workbook records where each spill went.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calculation/pipeline/calculation_run.hpp"
#include "calculation_session_support.hpp"
#include "workbook/address.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;

// Where the workbook records the spill of the dynamic-array anchor at `address` ("B1:B5",
// "B1" for the anchor alone, "unrecorded" for none), or what else the cell holds.
std::string recorded_range(const CalculationSession& session, const std::string& address,
                           std::uint32_t sheet = 1) {
    auto at = parse_address(address);
    const workbook::CellRecord* record =
        session.draft.workbook->sheets()[sheet - 1].cell(at.row(), at.column());
    if (record == nullptr) return "no cell";
    if (!record->content.is_formula()) return "a value";
    const auto* dynamic = std::get_if<workbook::formula_metadata::DynamicArray>(
        &record->content.as_formula().metadata());
    if (dynamic == nullptr) return "not dynamic";
    if (dynamic->ordinary_until_spilled) return dynamic->range ? "entered, recorded" : "entered";
    if (!dynamic->range) return "unrecorded";
    if (dynamic->range->start() == dynamic->range->end()) return dynamic->range->start().to_a1();
    return dynamic->range->start().to_a1() + ":" + dynamic->range->end().to_a1();
}

bool stored(const CalculationSession& session, const std::string& address) {
    auto at = parse_address(address);
    return session.draft.workbook->sheets()[0].cell(at.row(), at.column()) != nullptr;
}

using Adjust = std::function<void(std::vector<workbook::Sheet>&)>;

CalculationSession adjusted_session(const std::vector<CellText>& cells, const Adjust& adjust) {
    if (!adjust) return session_of(cells);
    // The cells as session_of places them, then the sheet-level parts.
    CalculationSession plain = session_of(cells);
    std::vector<workbook::Sheet> sheets = plain.draft.workbook->sheets();
    adjust(sheets);
    auto model = fixtures::build(std::move(sheets));
    return CalculationSession::open(draft::WorkbookDraft::from_read(
        std::make_shared<const workbook::WorkbookModel>(std::move(model)), {}, nullptr));
}

struct Shown {
    std::string address;  // on Sheet1, or "Sheet2!A1"
    std::string text;     // as shown() gives it
};

struct SpillCase {
    const char* name;
    std::vector<CellText> cells;
    std::vector<draft::batch::EditOperation> edits;  // one batch after the first calculation
    std::vector<Shown> expected;
    std::string anchor;    // the dynamic anchor whose recorded range is checked
    std::string recorded;  // what recorded_range() gives after the edits
    Adjust adjust = {};
};

std::string shown_at(const CalculationSession& session, const std::string& address) {
    if (auto bang = address.find('!'); bang != std::string::npos)
        return shown(session, address.substr(bang + 1),
                     static_cast<std::uint32_t>(std::stoul(address.substr(5, bang - 5))));
    return shown(session, address);
}

bool edit_all(CalculationSession& session, std::vector<draft::batch::EditOperation> operations) {
    auto applied =
        apply_edit_batch_uncancellable(session, session.revision(), std::move(operations));
    if (!applied) return false;
    return install_edit_outcome(session, std::move(*applied)).has_value();
}

workbook::CellRange range_of(const std::string& from, const std::string& to) {
    return workbook::CellRange::create(parse_address(from), parse_address(to)).value();
}

// B1 spills SEQUENCE(A1); C1 sums the spill, D1 and E1 read B4 directly and through D1,
// Sheet2 reads a fixed range and one cell of the column.
std::vector<CellText> sequence_in_b(double count, std::vector<CellText> more = {}) {
    std::vector<CellText> cells = {{"A1", std::to_string(count)},
                                   {"B1", "@=SEQUENCE(A1)"},
                                   {"C1", "=SUM(B1#)"},
                                   {"D1", "=B4*2"},
                                   {"E1", "=D1+1"},
                                   {"Sheet2!A1", "=SUM(Sheet1!B1:B10)"},
                                   {"Sheet2!A2", "=Sheet1!B5"}};
    cells.insert(cells.end(), more.begin(), more.end());
    return cells;
}

std::vector<draft::batch::EditOperation> one(draft::batch::EditOperation operation) {
    std::vector<draft::batch::EditOperation> operations;
    operations.push_back(std::move(operation));
    return operations;
}

std::vector<SpillCase> spill_cases() {
    std::vector<SpillCase> cases;
    cases.push_back({"grows over cells read before",
                     sequence_in_b(3),
                     one(set_value("A1", 5)),
                     {{"B5", "5"},
                      {"C1", "15"},
                      {"D1", "8"},
                      {"E1", "9"},
                      {"Sheet2!A1", "15"},
                      {"Sheet2!A2", "5"}},
                     "B1",
                     "B1:B5"});
    cases.push_back({"shrinks, leaving empty cells",
                     sequence_in_b(5),
                     one(set_value("A1", 2)),
                     {{"B2", "2"},
                      {"B3", "none"},
                      {"B5", "none"},
                      {"C1", "3"},
                      {"D1", "0"},
                      {"E1", "1"},
                      {"Sheet2!A1", "3"},
                      {"Sheet2!A2", "0"}},
                     "B1",
                     "B1:B2"});
    cases.push_back({"shrinks to a single value",
                     sequence_in_b(4),
                     one(set_value("A1", 1)),
                     {{"B1", "1"}, {"B2", "none"}, {"C1", "1"}, {"D1", "0"}},
                     "B1",
                     "B1"});
    cases.push_back({"grows into a value",
                     sequence_in_b(3, {{"B4", "7"}}),
                     one(set_value("A1", 5)),
                     {{"B1", "#SPILL!"}, {"B2", "none"}, {"D1", "14"}, {"E1", "15"}},
                     "B1",
                     "B1"});
    cases.push_back({"grows into a formula",
                     sequence_in_b(3, {{"B4", "=10"}}),
                     one(set_value("A1", 5)),
                     {{"B1", "#SPILL!"}, {"B3", "none"}, {"D1", "20"}},
                     "B1",
                     "B1"});
    cases.push_back({"spills once the value in the way is cleared",
                     sequence_in_b(5, {{"B4", "7"}}),
                     one(clear_cell("B4")),
                     {{"B1", "1"}, {"B5", "5"}, {"C1", "15"}, {"D1", "8"}, {"Sheet2!A2", "5"}},
                     "B1",
                     "B1:B5"});
    cases.push_back({"a value written into the spill blocks it",
                     sequence_in_b(5),
                     one(set_value("B3", 9)),
                     {{"B1", "#SPILL!"}, {"B4", "none"}, {"D1", "0"}},
                     "B1",
                     "B1"});
    {
        std::vector<draft::batch::EditOperation> batch;
        batch.push_back(set_value("A1", 5));
        batch.push_back(clear_cell("B4"));
        cases.push_back({"one batch grows it and clears the way",
                         sequence_in_b(3, {{"B4", "7"}}),
                         std::move(batch),
                         {{"B1", "1"}, {"B5", "5"}, {"D1", "8"}, {"Sheet2!A2", "5"}},
                         "B1",
                         "B1:B5"});
    }
    {
        std::vector<draft::batch::EditOperation> batch;
        batch.push_back(set_value("A1", 5));
        batch.push_back(set_formula("B5", "1"));
        cases.push_back({"one batch grows it and fills a cell of the new area",
                         sequence_in_b(3),
                         std::move(batch),
                         {{"B1", "#SPILL!"}, {"B2", "none"}, {"B5", "1"}, {"Sheet2!A2", "1"}},
                         "B1",
                         "B1"});
    }
    cases.push_back({"grows into another spill, which keeps its cells",
                     {{"A1", "2"}, {"C1", "@=SEQUENCE(A1)"}, {"A3", "@=SEQUENCE(1,3)"}},
                     one(set_value("A1", 3)),
                     {{"C1", "#SPILL!"}, {"C2", "none"}, {"A3", "1"}, {"C3", "3"}},
                     "C1",
                     "C1"});
    cases.push_back(
        {"the other spill shrinks out of the way",
         {{"A1", "3"}, {"A2", "3"}, {"C1", "@=SEQUENCE(A1)"}, {"A3", "@{A3:C3}=SEQUENCE(1,A2)"}},
         one(set_value("A2", 2)),
         {{"C1", "1"}, {"C3", "3"}, {"B3", "2"}},
         "C1",
         "C1:C3"});
    cases.push_back({"would leave the grid",
                     {{"A1", "1"}, {"B1048575", "@=SEQUENCE(A1)"}, {"C1", "=B1048575"}},
                     one(set_value("A1", 3)),
                     {{"B1048575", "#SPILL!"}, {"B1048576", "none"}, {"C1", "#SPILL!"}},
                     "B1048575",
                     "B1048575"});
    cases.push_back({"grows into a merged cell",
                     sequence_in_b(3),
                     one(set_value("A1", 5)),
                     {{"B1", "#SPILL!"}, {"B2", "none"}, {"D1", "0"}},
                     "B1",
                     "B1",
                     [](std::vector<workbook::Sheet>& sheets) {
                         sheets[0].set_merged_ranges({range_of("B5", "C5")});
                     }});
    cases.push_back({"grows into a table",
                     sequence_in_b(3),
                     one(set_value("A1", 5)),
                     {{"B1", "#SPILL!"}, {"B3", "none"}},
                     "B1",
                     "B1",
                     [](std::vector<workbook::Sheet>& sheets) {
                         sheets[0].set_tables({fixtures::table(1, "T", range_of("B5", "C7"))});
                     }});
    cases.push_back({"a single value goes into a merged cell",
                     sequence_in_b(3),
                     one(set_value("A1", 1)),
                     {{"B1", "1"}, {"B2", "none"}, {"D1", "0"}},
                     "B1",
                     "B1",
                     [](std::vector<workbook::Sheet>& sheets) {
                         sheets[0].set_merged_ranges({range_of("B1", "C1")});
                     }});
    // As a read workbook keeps them: the anchor's recorded range, and its values in the
    // cells after the anchor. They are no obstruction, and where the spill no longer
    // reaches they are gone.
    cases.push_back(
        {"the kept values of a recorded spill",
         {{"A1", "3"}, {"B1", "@{B1:B3}=SEQUENCE(A1)"}, {"B2", "2"}, {"B3", "3"}, {"D1", "=B3"}},
         one(set_value("A1", 2)),
         {{"B2", "2"}, {"B3", "none"}, {"D1", "0"}},
         "B1",
         "B1:B2"});
    return cases;
}

TEST(SpillFollow, SpillsFollowTheirResultAsAFreshCalculationDoes) {
    for (const SpillCase& c : spill_cases()) {
        for (const RecalculationMode mode : {RecalculationMode::Auto, RecalculationMode::Full}) {
            SCOPED_TRACE(std::string(c.name) +
                         (mode == RecalculationMode::Full ? " (full)" : " (auto)"));
            CalculationSession session = adjusted_session(c.cells, c.adjust);
            auto first = calculate(session);
            ASSERT_TRUE(first) << first.error().text();
            ASSERT_TRUE(edit_all(session, c.edits));
            auto delta = calculate(session, mode);
            ASSERT_TRUE(delta) << delta.error().text();
            for (const Shown& expected : c.expected)
                EXPECT_EQ(shown_at(session, expected.address), expected.text) << expected.address;
            EXPECT_EQ(recorded_range(session, c.anchor), c.recorded);

            CalculationSession fresh = CalculationSession::open(
                draft::WorkbookDraft::from_read(session.draft.workbook, {}, nullptr));
            ASSERT_TRUE(calculate(fresh));
            EXPECT_EQ(contents(*session.installed_calculation),
                      contents(*fresh.installed_calculation));
        }
    }
}

TEST(SpillFollow, TheKeptValuesOutsideTheNewSpillLeaveTheWorkbook) {
    CalculationSession session = session_of(
        {{"A1", "3"}, {"B1", "@{B1:B3}=SEQUENCE(A1)"}, {"B2", "2"}, {"B3", "3"}, {"D1", "=B3"}});
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(recorded_range(session, "B1"), "B1:B3");
    ASSERT_TRUE(edit(session, set_value("A1", 1)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(recorded_range(session, "B1"), "B1");
    EXPECT_FALSE(stored(session, "B2"));
    EXPECT_FALSE(stored(session, "B3"));
    // Grown again, it spills over the cells its kept values left.
    ASSERT_TRUE(edit(session, set_value("A1", 3)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(recorded_range(session, "B1"), "B1:B3");
    EXPECT_EQ(shown(session, "D1"), "3");
}

// A formula entered through an edit is calculated as one typed in: an array result spills
// and the formula becomes a dynamic array with its spill recorded; a single value is an
// ordinary result of a formula still written as an ordinary one; "@" and a formula that
// cannot give an array stay ordinary formulas.
TEST(SpillFollow, EnteredFormulasSpillOrStayOrdinary) {
    struct Case {
        const char* formula;  // entered at E2
        std::vector<Shown> expected;
        std::string recorded;  // recorded_range() of E2
        const char* origin;    // of E2's result
    };
    const Case cases[] = {
        {"SEQUENCE(3)", {{"E2", "1"}, {"E4", "3"}}, "E2:E4", "dynamic_spill"},
        {"INDEX(A1:B3,2,0)", {{"E2", "2"}, {"F2", "20"}, {"E3", "none"}}, "E2:F2", "dynamic_spill"},
        {"A1:A3*2", {{"E2", "2"}, {"E4", "6"}}, "E2:E4", "dynamic_spill"},
        {"@A1:A3", {{"E2", "2"}, {"E3", "none"}}, "not dynamic", "direct_formula"},
        {"SUM(A1:A3)", {{"E2", "6"}, {"E3", "none"}}, "not dynamic", "direct_formula"},
        {"IF(A1>1,SEQUENCE(2),7)", {{"E2", "7"}, {"E3", "none"}}, "entered", "direct_formula"},
        {"INDEX(A1:A3,2)", {{"E2", "2"}, {"E3", "none"}}, "entered", "direct_formula"},
        // Refused room, it is a dynamic array as well.
        {"SEQUENCE(9)", {{"E2", "#SPILL!"}, {"E3", "none"}}, "E2", "direct_formula"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        CalculationSession session = session_of({{"A1", "1"},
                                                 {"A2", "2"},
                                                 {"A3", "3"},
                                                 {"B1", "10"},
                                                 {"B2", "20"},
                                                 {"B3", "30"},
                                                 {"E8", "'in the way"}});
        ASSERT_TRUE(edit(session, set_formula("E2", c.formula)));
        ASSERT_TRUE(calculate(session));
        for (const Shown& expected : c.expected)
            EXPECT_EQ(shown_at(session, expected.address), expected.text) << expected.address;
        EXPECT_EQ(recorded_range(session, "E2"), c.recorded);
        auto cell = store::calculation_store_cell(*session.installed_calculation, 1, 2, 5);
        ASSERT_TRUE(cell);
        EXPECT_EQ(store::cell_origin_word(cell->origin), c.origin);
    }
    // A single value that becomes an array spills from then on; a formula read without the
    // dynamic-array flag keeps implicit intersection.
    CalculationSession session = session_of({{"A1", "1"}, {"A2", "2"}, {"C2", "=A1:A3"}});
    ASSERT_TRUE(edit(session, set_formula("E2", "IF(A1>1,SEQUENCE(2),7)")));
    ASSERT_TRUE(calculate(session));
    ASSERT_TRUE(edit(session, set_value("A1", 5)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "E3"), "2");
    EXPECT_EQ(recorded_range(session, "E2"), "E2:E3");
    EXPECT_EQ(shown(session, "C2"), "2");
    EXPECT_EQ(shown(session, "C3"), "none");
}

// An edit writing into the recorded range of a spill makes the anchor's range its own cell
// at once, so that a fresh calculation of the edited workbook sees the value as an
// obstruction and the kept values beside it leave.
TEST(SpillFollow, AWriteIntoARecordedSpillReleasesItsKeptValues) {
    CalculationSession session =
        session_of({{"A1", "3"}, {"B1", "@{B1:B3}=SEQUENCE(A1)"}, {"B2", "2"}, {"B3", "3"}});
    ASSERT_TRUE(edit(session, set_value("B3", 30)));
    EXPECT_EQ(recorded_range(session, "B1"), "B1");
    EXPECT_FALSE(stored(session, "B2"));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "B1"), "#SPILL!");
    EXPECT_TRUE(stored(session, "B3"));
}

// A spill of unchanged size costs the anchor and the readers of what changed; one that
// grows or shrinks costs, besides, the readers of the cells it gained or left, and no other
// formula of the workbook.
TEST(SpillFollow, AResizedSpillCostsTheReadersOfTheChangedCells) {
    std::vector<CellText> cells = {{"A1", "3"},   {"A2", "1"},        {"B1", "@=SEQUENCE(A1)*A2"},
                                   {"C1", "=B2"}, {"C2", "=B4"},      {"C3", "=C2+1"},
                                   {"C4", "=B6"}, {"C5", "=SUM(B1#)"}};
    for (int row = 1; row <= 200; ++row)
        cells.push_back({"H" + std::to_string(row), "=A3+" + std::to_string(row)});
    CalculationSession session = session_of(cells);
    ASSERT_TRUE(calculate(session));
    struct Step {
        const char* name;
        const char* input;
        double value;
        std::size_t evaluated;
        std::string c3, c5;
    };
    const Step steps[] = {
        // The anchor and the readers of its cells, as for any formula.
        {"same size", "A2", 2, 3, "1", "12"},  // B1, C1, C5
        // Besides, the readers of the cells gained (C2, and C3 through it); C4 reads B6,
        // which the spill does not reach.
        {"grown", "A1", 5, 5, "9", "30"},
        // Besides, the readers of the cells left.
        {"shrunk", "A1", 2, 5, "1", "6"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(edit(session, set_value(step.input, step.value)));
        auto delta = calculate(session);
        ASSERT_TRUE(delta) << delta.error().text();
        EXPECT_EQ(delta->mode, ReportedMode::Incremental);
        EXPECT_EQ(delta->evaluated_count, step.evaluated);
        EXPECT_EQ(shown(session, "C3"), step.c3);
        EXPECT_EQ(shown(session, "C5"), step.c5);
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
