/*
 * Checks the fingerprint taken of each table's placement and shape, a SHA-256 over a fixed byte
 * layout. One test rebuilds that layout by hand, one edits single properties to see whether the
 * digest moves, and one compares the plain and cancellable forms. Digests are kept in a map by
 * table id, and table_topology_digest gives the entry for a single table.
 */
#include "workbook/table_topology.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.hpp"
#include "hex_dump.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
using gridmint::calculation::CancellationCheck;

Sheet with_tables(Sheet sheet, std::vector<Table> tables) {
    sheet.set_tables(std::move(tables));
    return sheet;
}

TEST(TableTopology, LayoutOfOneTable) {
    Table t = table(5, "Sales", rect(2, 2, 4, 3), "Prog");
    const WorkbookModel model = build({new_sheet(1, "A"), with_tables(new_sheet(7, "B"), {t})});
    // The sheet's zero-based position 1 and its id 7 come first, then table id 5 and the range
    // bounds 2, 2, 4, 3. The programmatic name precedes the display name, and the columns follow
    // their count as id and name. Any change of order, width or byte order gives a different hash.
    const std::string input = std::string("gridmint.table-topology.v1") + le64(1) + le32(7) +
                              le32(5) + le32(2) + le32(2) + le32(4) + le32(3) + le32(1) + le32(0) +
                              "\x01" + text_form("Prog") + text_form("Sales") + le64(2) + le32(1) +
                              text_form("C2") + le32(2) + text_form("C3");
    const auto map = table_topology_fingerprint(model);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(5), gridmint::base::Sha256::of(input));
    auto one = table_topology_digest(model, 5, CancellationCheck::never());
    // The outer result tells cancelled from finished, the inner one whether the table exists; an
    // unknown id is a finished run with no entry, as with 6 below.
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->second, map.at(5));
    EXPECT_EQ(*table_topology_digest(model, 6, CancellationCheck::never()), std::nullopt);
    EXPECT_TRUE(table_topology_fingerprint(WorkbookModel::new_default()).empty());
}

TEST(TableTopology, WhatItCovers) {
    auto digest_of = [](const std::function<void(Table&)>& edit, bool move_sheet = false) {
        Table t = table(5, "Sales", rect(2, 2, 6, 3));
        edit(t);
        std::vector<Sheet> sheets{with_tables(new_sheet(1, "A"), {t}), new_sheet(2, "B")};
        // The sheet keeps id 1 and its tables; its place in the workbook alone changes.
        if (move_sheet) std::swap(sheets[0], sheets[1]);
        return table_topology_fingerprint(build(std::move(sheets))).at(5);
    };
    const Digest base = digest_of([](Table&) {});
    struct Case {
        const char* why;
        std::function<void(Table&)> edit;
        bool changes;
    };
    const Case cases[] = {
        {"column name", [](Table& t) { t.columns[0].name = "Renamed"; }, true},
        {"column added",
         [](Table& t) {
             t.columns.push_back(column(9, "Extra"));
             // The range widens from two columns to three, so its width still equals the column
             // count.
             t.range = rect(2, 2, 6, 4);
         },
         true},
        {"header rows", [](Table& t) { t.header_row_count = 0; }, true},
        {"totals rows", [](Table& t) { t.totals_row_count = 1; }, true},
        {"totals shown", [](Table& t) { t.totals_row_shown = false; }, true},
        {"range", [](Table& t) { t.range = rect(3, 2, 7, 3); }, true},
        {"name", [](Table& t) { t.name = name("Other"); }, true},
        {"display name", [](Table& t) { t.display_name = name("Other"); }, true},
        {"calculated column formula",
         [](Table& t) {
             t.columns[0].calculated_column_formula = TableFormula{"1", false};
         },
         false},
        {"totals function",
         [](Table& t) { t.columns[1].totals_row_function = TotalsRowFunction::Sum; }, false},
        {"filter",
         [](Table& t) {
             t.auto_filter = AutoFilter{.range = rect(2, 2, 6, 3),
                                        .has_ref = true,
                                        .filter_columns = {},
                                        .sort_state = {}};
         },
         false},
        {"style", [](Table& t) { t.style_info = TableStyleInfo{}; }, false},
    };
    // Compared against the expected flag, so a property that wrongly enters the digest fails as
    // surely as one that is left out.
    for (const Case& c : cases) EXPECT_EQ(digest_of(c.edit) != base, c.changes) << c.why;
    EXPECT_NE(digest_of([](Table&) {}, true), base) << "the sheet moved";
}

TEST(TableTopology, CancellableAndPlainAgree) {
    const WorkbookModel model =
        build({with_tables(new_sheet(1, "A"),
                           {table(1, "Ta", rect(1, 1, 3, 2)), table(2, "Tb", rect(5, 1, 6, 1))}),
               with_tables(new_sheet(2, "B"), {table(3, "Tc", rect(1, 1, 2, 3))})});
    int asked = 0;
    auto count = [&] {
        ++asked;
        return false;
    };
    auto checked = table_topology_fingerprint(model, CancellationCheck::from(count));
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, table_topology_fingerprint(model));
    // The columns are 2 + 1 + 3, which makes 11 questions in all.
    EXPECT_EQ(asked, 2 + 3 + 6);  // sheets, tables, columns
    for (int stop = 1; stop <= asked; ++stop) {
        int n = 0;
        auto at = [&] { return ++n == stop; };
        EXPECT_FALSE(table_topology_fingerprint(model, CancellationCheck::from(at))) << stop;
    }
    // Cancels at the first question asked.
    auto yes = [] { return true; };
    EXPECT_FALSE(table_topology_digest(model, 1, CancellationCheck::from(yes)));
}

}  // namespace
