/*
 * Tests order_sheet_data, which rewrites the cell table of a worksheet so that rows and cells
 * ascend, each row number occurs once and references are filled in. The result has two layers: an
 * error when a cell cannot be placed, and otherwise an optional that is empty when nothing has to
 * change or holds the complete new XML. One test runs a list of cell tables through sheet(), the
 * other covers prefixed element names and the refusals.
 */
#include "xlsx/write/sheet_data_order.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gridmint::xlsx::write {
namespace {

// The dimension before the cell table and the mergeCells after it take part in the comparison, so
// a rewrite that touched anything outside sheetData would fail too.
std::string sheet(const std::string& cells) {
    return "<worksheet xmlns=\"m\"><dimension ref=\"A1\"/><sheetData>" + cells +
           "</sheetData><mergeCells count=\"0\"/></worksheet>";
}

// Cell tables the reader opens but the patchers cannot stream, and the order they are
// put in; every cell keeps its bytes, every row the first start tag that named it.
TEST(SheetDataOrder, PutsWhatTheReaderAcceptsInTheOrderThePatchersNeed) {
    // A cell goes where its own reference says, not where its row stands: B3 and A1 in one row end
    // up in rows 3 and 1. The three rows numbered 2 become one, with hidden="1" from the first tag
    // and A2 before B2. The rows "x" and "0" are empty and vanish, as does the space between
    // reordered rows.
    struct Case {
        const char* why;
        std::string cells;
        std::optional<std::string> ordered;  // none: left as it is
    } cases[] = {
        {"in order", R"(<row r="1" ht="20"><c r="A1"><v>1</v></c><c r="C1"/></row><row r="4"/>)",
         std::nullopt},
        {"rows without r",
         R"(<row><c r="A1"><v>1</v></c></row><row><c r="B2" s="3"/><c r="C2"/></row>)",
         R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="B2" s="3"/><c r="C2"/></row>)"},
        {"an empty row with a bad r", R"(<row r="1"><c r="A1"/></row><row r="x"/><row r="0"/>)",
         R"(<row r="1"><c r="A1"/></row>)"},
        {"rows out of order",
         R"(<row r="3" ht="9"><c r="A3"/></row> <row r="1"><c r="A1"><f>A3</f></c></row>)",
         R"(<row r="1"><c r="A1"><f>A3</f></c></row><row r="3" ht="9"><c r="A3"/></row>)"},
        {"cells out of order", R"(<row r="1"><c r="C1"/><c r="A1" t="s"><v>0</v></c></row>)",
         R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"/></row>)"},
        {"a row number given twice",
         R"(<row r="2" hidden="1"/><row r="2"><c r="B2"/></row><row r="2"><c r="A2"/></row>)",
         R"(<row r="2" hidden="1"><c r="A2"/><c r="B2"/></row>)"},
        {"one row without r holding cells of two rows", R"(<row><c r="B3"/><c r="A1"/></row>)",
         R"(<row r="1"><c r="A1"/></row><row r="3"><c r="B3"/></row>)"},
        // Each gains the reference the reader places it at: after the cell, or the row,
        // before it.
        {"cells and rows without r",
         R"(<row ht="9"><c/><c s="2"><v>1</v></c></row><row/><row><c t="s"><v>0</v></c></row>)"
         R"(<row r="7"><c r="C7"/><c/></row><row><c/></row>)",
         R"(<row r="1" ht="9"><c r="A1"/><c r="B1" s="2"><v>1</v></c></row><row r="2"/>)"
         R"(<row r="3"><c r="A3" t="s"><v>0</v></c></row><row r="7"><c r="C7"/><c r="D7"/></row>)"
         R"(<row r="8"><c r="A8"/></row>)"},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to any failure in this pass, so the checks below need not
        // repeat it.
        SCOPED_TRACE(c.why);
        auto ordered = order_sheet_data(sheet(c.cells), "xl/worksheets/sheet1.xml", {});
        ASSERT_TRUE(ordered) << ordered.error().text();
        // The assertion above tested the outer result; this looks at the optional inside it.
        if (!c.ordered) {
            EXPECT_FALSE(*ordered);
            continue;
        }
        ASSERT_TRUE(*ordered);
        EXPECT_EQ(**ordered, sheet(*c.ordered));
    }
}

TEST(SheetDataOrder, KeepsThePrefixOfTheCellTableAndRefusesABadReference) {
    auto prefixed = order_sheet_data(
        "<x:worksheet xmlns:x=\"m\"><x:sheetData><x:row><x:c r=\"A1\"/></x:row>"
        "</x:sheetData></x:worksheet>",
        "p", {});
    // Both layers are tested before the double dereference. There is a rewrite to compare because
    // the row gains r="1" from its cell A1.
    ASSERT_TRUE(prefixed && *prefixed);
    EXPECT_EQ(**prefixed,
              "<x:worksheet xmlns:x=\"m\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"/></x:row>"
              "</x:sheetData></x:worksheet>");
    auto bad = order_sheet_data(sheet("<row><c r=\"1A\"/></row>"), "xl/worksheets/sheet1.xml", {});
    // An empty row with a bad number is dropped, but a cell whose reference cannot be read fails
    // the whole call, since its content would have no place to go.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "xlsx.write.invalid_generated_xml");
    EXPECT_EQ(bad.error().source_id(), "xl/worksheets/sheet1.xml");
    // The cell after the last column has no place.
    auto past = order_sheet_data(sheet("<row><c r=\"XFD1\"/><c/></row>"), "p", {});
    // XFD is column 16384, the last one, so counting on from it would give 16385.
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().detail(), "worksheet cell has no reference");
}

}  // namespace
}  // namespace gridmint::xlsx::write
