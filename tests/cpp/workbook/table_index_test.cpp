/*
 * Builds a TableIndex from sheets of tables and a set of folded defined names, then checks which
 * table sets are refused, what the lookups return and how a build stops when cancelled. Fixture
 * supplies both inputs to the build, so a test states its data as nested lists, sheet by sheet.
 * Ranges are written as first row, first column, last row, last column. Rows, columns and sheet
 * ids count from 1, while the positions a lookup returns count from 0.
 */
#include "workbook/table_index.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "workbook/table_fixtures.hpp"

namespace {

using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
using gridmint::calculation::CancellationCheck;
using Kind = WorkbookModelErrorKind;

// Sheets with ids 1, 2, ... holding the given tables.
struct Fixture {
    std::vector<std::vector<Table>> tables;
    FoldedNameSet defined{};

    std::vector<TableIndexSheet> sheets() const {
        std::vector<TableIndexSheet> out;
        // The sheet id is the list position plus one, so tables[0] is sheet 1; an empty inner list
        // still takes an id, which keeps later sheets in place.
        for (std::size_t i = 0; i < tables.size(); ++i)
            out.push_back({sheet_id(static_cast<std::uint32_t>(i + 1)), tables[i]});
        return out;
    }
    std::expected<TableIndex, WorkbookModelError> build() const {
        return TableIndex::build(sheets(), defined);
    }
};

TEST(TableIndex, CrossTableRules) {
    struct Case {
        const char* why;
        Fixture fixture;
        std::optional<std::string> error;  // text form, or accepted
    };
    // The whole error text is compared, so a case also fixes which table is named: for Sales and
    // SALES it is the later spelling. The single-cell overlap is B3, shared by A1:B3 and B3:C4,
    // and its ids come out in range order, not list order. In the tall case A1:A100 is still open
    // when A50:D51 starts, long after C2:I3 has ended. In the last case A1:E2 ends at row 2, so
    // the two tables starting at row 3 do not clash with it.
    const Case cases[] = {
        {"display names differing in case on two sheets",
         {{{table(1, "Sales", rect(1, 1, 3, 2))}, {table(2, "SALES", rect(1, 1, 3, 2))}}},
         "workbook contains a duplicate case-insensitive table display name: SALES"},
        {"one programmatic name on two sheets",
         {{{table(1, "A", rect(1, 1, 3, 2), "P")}, {table(2, "B", rect(1, 1, 3, 2), "P")}}},
         std::nullopt},
        {"one programmatic name twice on a sheet",
         {{{table(1, "A", rect(1, 1, 3, 2), "P"), table(2, "B", rect(5, 1, 7, 2), "p")}}},
         "worksheet contains a duplicate case-insensitive programmatic table name: p"},
        {"display name equal to a defined name",
         {{{table(1, "Total", rect(1, 1, 3, 2))}}, {"total"}},
         "table display name conflicts with a workbook defined name: Total"},
        {"id 5 on two sheets",
         {{{table(5, "A", rect(1, 1, 3, 2))}, {table(5, "B", rect(1, 1, 3, 2))}}},
         "workbook contains a duplicate table ID: 5"},
        {"repeated id and display name: the id is tested first",
         {{{table(5, "A", rect(1, 1, 3, 2))}, {table(5, "A", rect(1, 1, 3, 2))}}},
         "workbook contains a duplicate table ID: 5"},
        {"repeated display name that is also a defined name",
         {{{table(1, "X", rect(1, 1, 3, 2)), table(2, "x", rect(5, 1, 7, 2))}}, {"x"}},
         "table display name conflicts with a workbook defined name: X"},
        {"side by side",
         {{{table(1, "A", rect(1, 1, 3, 2)), table(2, "B", rect(1, 3, 3, 4))}}},
         std::nullopt},
        {"stacked and touching",
         {{{table(1, "A", rect(1, 1, 3, 2)), table(2, "B", rect(4, 1, 6, 2))}}},
         std::nullopt},
        {"overlapping at one cell, listed in reverse",
         {{{table(2, "B", rect(3, 2, 4, 3)), table(1, "A", rect(1, 1, 3, 2))}}},
         "worksheet contains overlapping table ranges: sheet 1, tables 1 and 2"},
        {"same start: the smaller last row sorts first",
         {{{table(9, "B", rect(1, 1, 5, 2)), table(3, "A", rect(1, 1, 2, 2))}}},
         "worksheet contains overlapping table ranges: sheet 1, tables 3 and 9"},
        {"same start and size: the smaller id sorts first",
         {{{table(9, "B", rect(1, 1, 2, 2)), table(3, "A", rect(1, 1, 2, 2))}}},
         "worksheet contains overlapping table ranges: sheet 1, tables 3 and 9"},
        {"a tall table left of a wide one it reaches into",
         {{{table(1, "A", rect(1, 1, 100, 1)), table(2, "B", rect(2, 3, 3, 9)),
            table(3, "Third", rect(50, 1, 51, 4))}}},
         "worksheet contains overlapping table ranges: sheet 1, tables 1 and 3"},
        {"an ended table leaves the sweep",
         {{{table(1, "A", rect(1, 1, 2, 5)), table(2, "B", rect(3, 1, 4, 2)),
            table(3, "Third", rect(3, 4, 9, 5))}}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = c.fixture.build();
        if (!c.error) {
            // The streamed part runs on failure only, so error() is not read from a result that
            // holds a value.
            EXPECT_TRUE(result) << c.why << ": " << result.error().text();
        } else {
            ASSERT_FALSE(result) << c.why;
            EXPECT_EQ(result.error().text(), *c.error) << c.why;
        }
    }
}

TEST(TableIndex, DuplicateColumnNamesOfAHandMadeTable) {
    // The fixture names columns after their sheet column, here C1 and C2, so renaming the second
    // to c1 leaves two names that differ in case alone.
    Table t = table(1, "T", rect(1, 1, 3, 2));
    t.columns[1].name = "c1";  // the layout builder would have refused this
    Fixture f{{{t}}};
    EXPECT_EQ(f.build().error().text(),
              "table contains a duplicate case-insensitive column name: c1");
}

TEST(TableIndex, Lookups) {
    // Sheet 1 holds B2:D10 and a one-column table filling column F, sheet 2 is empty, and sheet 3
    // holds the single cell A1.
    Fixture f{{{table(4, "Sales", rect(2, 2, 10, 4)), table(7, "Tall", rect(1, 6, 1048576, 6))},
               {},
               {table(8, "Other", rect(1, 1, 1, 1))}}};
    auto index = f.build();
    ASSERT_TRUE(index);
    EXPECT_EQ(index->table_by_display_name("SALES"), (TablePosition{0, 0}));
    EXPECT_EQ(index->table_by_display_name("other"), (TablePosition{2, 0}));
    EXPECT_EQ(index->table_by_display_name("Nope"), std::nullopt);
    EXPECT_EQ(index->table_by_id(7), (TablePosition{0, 1}));
    EXPECT_EQ(index->table_by_id(5), std::nullopt);
    // Column id 3 is the third column, at position 2; id 4 is past the three columns B to D.
    EXPECT_EQ(index->column_by_id(4, 3), (TableColumnPosition{0, 0, 2}));
    EXPECT_EQ(index->column_by_id(4, 4), std::nullopt);
    EXPECT_EQ(index->column_by_name(4, "c3"), (TableColumnPosition{0, 0, 1}));  // columns C2..C4
    EXPECT_EQ(index->column_by_name(4, "C9"), std::nullopt);
    EXPECT_EQ(index->column_by_name(99, "C3"), std::nullopt);

    struct Cell {
        std::uint32_t sheet, row, column;
        std::optional<TablePosition> found;
    };
    // B2 and D10 are corners of Sales, and the misses at B1, B11, E5 and A5 lie one step outside
    // it. Rows 524288 and 524289 sit on both sides of the middle of column F. A sheet without
    // tables and an unknown sheet 4 both give no table.
    const Cell cells[] = {
        {1, 2, 2, TablePosition{0, 0}},
        {1, 10, 4, TablePosition{0, 0}},
        {1, 6, 3, TablePosition{0, 0}},
        {1, 1, 2, std::nullopt},
        {1, 11, 2, std::nullopt},
        {1, 5, 5, std::nullopt},
        {1, 5, 1, std::nullopt},
        {1, 1, 6, TablePosition{0, 1}},
        {1, 1048576, 6, TablePosition{0, 1}},
        {1, 524288, 6, TablePosition{0, 1}},
        {1, 524289, 6, TablePosition{0, 1}},
        {1, 777, 7, std::nullopt},
        {1, 777, 5, std::nullopt},
        {2, 1, 1, std::nullopt},
        {3, 1, 1, TablePosition{2, 0}},
        {4, 1, 1, std::nullopt},
    };
    for (const Cell& c : cells)
        EXPECT_EQ(index->table_at_cell(c.sheet, c.row, c.column), c.found)
            << "sheet " << c.sheet << " row " << c.row << " column " << c.column;
    // The odd step makes the probed rows fall at shifting offsets within any power-of-two block of
    // rows.
    for (std::uint32_t row = 1; row <= MAX_ROW; row += 4099)
        ASSERT_EQ(index->table_at_cell(1, row, 6), (TablePosition{0, 1})) << row;
}

TEST(TableIndex, CancellableFormAgreesAndStopsAtEachPoint) {
    Fixture f{{{table(1, "A", rect(1, 1, 3, 2)), table(2, "B", rect(5, 1, 7, 2))},
               {table(3, "Third", rect(1, 1, 2, 1))}}};
    auto plain = f.build();
    ASSERT_TRUE(plain);
    auto never = TableIndex::build(f.sheets(), f.defined, CancellationCheck::never());
    ASSERT_TRUE(never);
    EXPECT_EQ(never->table_by_id(3), plain->table_by_id(3));

    // Count the questions, then cancel at each of them in turn.
    int asked = 0;
    auto counting = [&] {
        ++asked;
        return false;
    };
    ASSERT_TRUE(TableIndex::build(f.sheets(), f.defined, CancellationCheck::from(counting)));
    // 2 sheets, 3 tables, 5 columns, 2 sorts, 3 sweep steps, 3 row-tree entries.
    EXPECT_EQ(asked, 2 + 3 + 5 + 2 + 3 + 3);
    for (int stop = 1; stop <= asked; ++stop) {
        int n = 0;
        // True at the question numbered stop and at no other; n starts afresh for each build.
        auto at = [&] { return ++n == stop; };
        auto result = TableIndex::build(f.sheets(), f.defined, CancellationCheck::from(at));
        ASSERT_FALSE(result);
        EXPECT_TRUE(is_cancelled(result.error())) << stop;
    }
}

}  // namespace
