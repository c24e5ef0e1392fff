/*
 * Checks which tables of a workbook are kept when their ids, names or cell ranges clash, and what
 * is reported for the dropped ones. A Fixture writes a small package in memory, and accept_all
 * runs its sheets in order through resolve_and_accept_tables. One state and one diagnostics list
 * are carried from sheet to sheet, because ids and display names must be unique in the whole
 * workbook while programmatic names and ranges matter within a sheet. The overlap index is also
 * tested alone, against a plain comparison of pairs.
 */
#include "xlsx/reader/table_acceptance.hpp"

#include "../test_zip.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace gridmint::xlsx::reader {
namespace {

using package::PartName;
using test::TestZip;
using workbook::CellRange;

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kTableType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/table";
constexpr const char* kSheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// The table always has the two columns A and B, so the ranges used with it are two columns wide.
// The arguments are pasted in without escaping and must therefore be valid inside an XML
// attribute.
std::string table(std::uint32_t id, const std::string& name, const std::string& display,
                  const std::string& ref) {
    return std::string("<table xmlns=\"") + kMain + "\" id=\"" + std::to_string(id) + "\" name=\"" +
           name + "\" displayName=\"" + display + "\" ref=\"" + ref +
           "\"><tableColumns><tableColumn id=\"1\" name=\"A\"/><tableColumn id=\"2\" "
           "name=\"B\"/></tableColumns></table>";
}

std::string rel(const std::string& id, const std::string& type, const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
}
std::string rels(const std::string& body) {
    return "<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           body + "</Relationships>";
}

// A package whose sheet n (1-based) lists the tables of sheets[n-1]; table k of the
// package is xl/tables/table<k>.xml under the sheet relationship "rIdT<k>".
struct Fixture {
    std::vector<std::vector<std::string>> sheets;
    // When false, the table parts are still written but no sheet relationships are, so the listed
    // ids cannot be resolved.
    bool sheet_rels = true;

    package::SourcePackage open() const {
        TestZip zip;
        std::string types =
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
            "relationships+xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
            std::string(package::kWorkbookContentType) + "\"/>";
        std::string workbook =
            std::string("<workbook xmlns=\"") + kMain +
            "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
            "<sheets>";
        std::string workbook_rels;
        // Counts through the whole package and does not restart for each sheet. With two tables on
        // sheet 1, the first table of sheet 2 is table3.xml under "rIdT3"; accept_all has to count
        // the same way.
        int table_number = 0;
        for (std::size_t s = 1; s <= sheets.size(); ++s) {
            const std::string n = std::to_string(s);
            types += "<Override PartName=\"/xl/worksheets/sheet" + n + ".xml\" ContentType=\"" +
                     std::string(package::kWorksheetContentType) + "\"/>";
            workbook += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
            // Relationship targets are relative to the folder of the part that owns them: this one
            // starts from xl/, while the table targets below start from xl/worksheets/ and need
            // the "../".
            workbook_rels += rel("rId" + n, kSheetType, "worksheets/sheet" + n + ".xml");
            zip.add("xl/worksheets/sheet" + n + ".xml", test::kMinimalWorksheet);
            std::string sheet_rel_body;
            for (const std::string& xml : sheets[s - 1]) {
                const std::string k = std::to_string(++table_number);
                types += "<Override PartName=\"/xl/tables/table" + k + ".xml\" ContentType=\"" +
                         std::string(package::kTableContentType) + "\"/>";
                zip.add("xl/tables/table" + k + ".xml", xml);
                sheet_rel_body += rel("rIdT" + k, kTableType, "../tables/table" + k + ".xml");
            }
            // A sheet without tables gets no relationships part at all, whatever sheet_rels says.
            if (sheet_rels && !sheets[s - 1].empty())
                zip.add("xl/worksheets/_rels/sheet" + n + ".xml.rels", rels(sheet_rel_body));
        }
        // The content types, the workbook and its relationships are written last because the loop
        // adds to each of them for every sheet.
        zip.add("[Content_Types].xml", types + "</Types>");
        zip.add("_rels/.rels", test::kMinimalPackageRels);
        zip.add("xl/workbook.xml", workbook + "</sheets></workbook>");
        zip.add("xl/_rels/workbook.xml.rels", rels(workbook_rels));
        // A fixture that cannot be opened throws, which GoogleTest reports as a failure of the
        // running test, so helpers can return plain values.
        auto opened = package::open_package(zip.shared(), XlsxReadLimits{});
        if (!opened) throw std::runtime_error(opened.error().debug());
        return std::move(*opened);
    }
};

struct SheetResult {
    std::vector<std::string> accepted;  // display names
};

// The state is kept next to the results so that a test can look at the accepted ids and table
// parts after the last sheet.
struct Acceptance {
    std::vector<SheetResult> sheets;
    std::vector<ReadDiagnostic> diagnostics;
    TableAcceptanceState state;
};

// Accepts the tables of every sheet in order; `ids` overrides the listed ids of a sheet.
Acceptance accept_all(const Fixture& fixture, std::vector<std::string> defined_names = {},
                      std::vector<std::vector<std::string>> ids = {}) {
    package::SourcePackage package = fixture.open();
    Acceptance run;
    // Defined names have to be in the state before the first table is accepted, or a conflict such
    // as "Sales" with SALES would be missed.
    for (const std::string& name : defined_names) run.state.add_defined_name(name);
    // Passed to the call for each sheet, so it lives outside the loop and is not reset between
    // sheets.
    std::uint64_t formula_total = 0;
    int table_number = 0;
    for (std::size_t s = 1; s <= fixture.sheets.size(); ++s) {
        std::vector<std::string> listed;
        if (s <= ids.size()) {
            listed = ids[s - 1];
            // The count must advance even when the ids are overridden. If sheet 1 has three tables
            // and its own list, the generated ids of sheet 2 still have to begin at "rIdT4".
            table_number += static_cast<int>(fixture.sheets[s - 1].size());
        } else {
            for (std::size_t t = 0; t < fixture.sheets[s - 1].size(); ++t)
                listed.push_back("rIdT" + std::to_string(++table_number));
        }
        const PartName part =
            *package::part_name_from_entry("xl/worksheets/sheet" + std::to_string(s) + ".xml");
        auto accepted =
            resolve_and_accept_tables(static_cast<std::uint32_t>(s), part, listed, package,
                                      XlsxReadLimits{}, formula_total, run.diagnostics, run.state);
        // Only a failed read ends up here; dropped tables are a success with diagnostics. Tests
        // that expect a failure must call resolve_and_accept_tables themselves.
        if (!accepted) throw std::runtime_error(accepted.error().debug());
        SheetResult result;
        for (const workbook::Table& t : *accepted) result.accepted.push_back(t.display_name.text);
        run.sheets.push_back(result);
    }
    return run;
}

using Names = std::vector<std::string>;

TEST(TableAcceptance, RulesInOrder) {
    struct Case {
        Fixture fixture;
        Names defined_names;
        std::vector<Names> accepted;
        std::string code;  // of the single diagnostic, empty for none
        std::string message;
        std::uint32_t sheet;  // of the diagnostic
        const char* why;
    };
    // Each innermost brace list of a fixture is one sheet, so {a}, {b} puts two tables on two
    // sheets and {a, b} puts both on one. In the touching case, B2:C4 meets D2:E4 at a column edge
    // and B5:C7 at a row edge without sharing a cell, while A1:B2 shares B2 with the first table.
    // The last case repeats the id, both names and part of the range, and the single duplicate_id
    // diagnostic shows that the id is checked before the rest.
    const Case cases[] = {
        {{{{table(1, "Pa", "One", "A1:B3")}, {table(1, "Pb", "Two", "A1:B3")}}},
         {},
         {{"One"}, {}},
         "xlsx.table.duplicate_id",
         "table ID duplicates an earlier table and was dropped: 1",
         2,
         "same id on another sheet"},
        {{{{table(1, "Pa", "SALES", "A1:B3")}}},
         {"Sales"},
         {{}},
         "xlsx.table.display_name_conflict",
         "table display name conflicts with a defined name and was dropped: SALES",
         1,
         "display name equals a defined name in another case"},
        {{{{table(1, "Pa", "One", "A1:B3")}, {table(2, "Pb", "one", "A1:B3")}}},
         {},
         {{"One"}, {}},
         "xlsx.table.duplicate_display_name",
         "table display name duplicates an earlier table and was dropped: one",
         2,
         "display names unique in the workbook ignoring case"},
        {{{{table(1, "Prog", "One", "A1:B3")}, {table(2, "Prog", "Two", "A1:B3")}}},
         {},
         {{"One"}, {"Two"}},
         "",
         "",
         0,
         "programmatic names only unique per sheet"},
        {{{{table(1, "Prog", "One", "A1:B3"), table(2, "PROG", "Two", "D1:E3")}}},
         {},
         {{"One"}},
         "xlsx.table.duplicate_programmatic_name",
         "programmatic table name duplicates an earlier table on the worksheet and was dropped: "
         "PROG",
         1,
         "same programmatic name on one sheet"},
        {{{{table(1, "Pa", "One", "B2:C4"), table(2, "Pb", "Two", "D2:E4"),
            table(3, "Pc", "Three", "B5:C7"), table(4, "Pd", "Four", "A1:B2")}}},
         {},
         {{"One", "Two", "Three"}},
         "xlsx.table.overlap",
         "table range overlaps another table and was dropped: Four",
         1,
         "touching kept, crossing dropped"},
        {{{{table(1, "Pa", "One", "A1:B9"), table(2, "Pb", "Two", "A3:B4")}}},
         {},
         {{"One"}},
         "xlsx.table.overlap",
         "table range overlaps another table and was dropped: Two",
         1,
         "inside an earlier table"},
        {{{{table(1, "Pa", "One", "A1:B3")}, {table(2, "Pb", "Two", "A1:B3")}}},
         {},
         {{"One"}, {"Two"}},
         "",
         "",
         0,
         "same range on different sheets"},
        {{{{table(1, "Pa", "One", "A1:B3"), table(1, "Pa", "One", "A2:B2")}}},
         {},
         {{"One"}},
         "xlsx.table.duplicate_id",
         "table ID duplicates an earlier table and was dropped: 1",
         1,
         "a table breaking every rule gets only the first"},
    };
    for (const Case& c : cases) {
        Acceptance run = accept_all(c.fixture, c.defined_names);
        // Fatal, because the loop below indexes both lists by the same number.
        ASSERT_EQ(run.sheets.size(), c.accepted.size()) << c.why;
        for (std::size_t s = 0; s < c.accepted.size(); ++s)
            EXPECT_EQ(run.sheets[s].accepted, c.accepted[s]) << c.why;
        // An empty code means that nothing may be reported, and the checks on diagnostics[0] must
        // then be skipped.
        if (c.code.empty()) {
            EXPECT_TRUE(run.diagnostics.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(run.diagnostics.size(), 1u) << c.why;
        EXPECT_EQ(run.diagnostics[0].code(), c.code) << c.why;
        EXPECT_EQ(run.diagnostics[0].message(), c.message) << c.why;
        EXPECT_EQ(run.diagnostics[0].location().sheet_id->value(), c.sheet) << c.why;
        // A table dropped by these rules is located at the worksheet part, unlike one its own
        // reader rejects, which is located at the table part.
        EXPECT_EQ(run.diagnostics[0].location().source_id,
                  "xl/worksheets/sheet" + std::to_string(c.sheet) + ".xml");
        EXPECT_EQ(run.diagnostics[0].level(), 1);
    }
}

TEST(TableAcceptance, TablePartsOfAcceptedTablesOnly) {
    // A2:B2 lies inside A1:B3, so table 6 is dropped. It still uses up part number 2, which is why
    // id 7 maps to table3.xml below.
    Fixture fixture{{{table(5, "Pa", "One", "A1:B3"), table(6, "Pb", "Two", "A2:B2")},
                     {table(7, "Pc", "Three", "A1:B3")}}};
    Acceptance run = accept_all(fixture);
    ASSERT_EQ(run.state.table_parts.size(), 2u);
    EXPECT_EQ(run.state.table_parts.at(5), "xl/tables/table1.xml");
    EXPECT_EQ(run.state.table_parts.at(7), "xl/tables/table3.xml");
    // The dropped id 6 must not be remembered as accepted.
    EXPECT_EQ(run.state.accepted_ids, (std::set<std::uint32_t>{5, 7}));
}

TEST(TableAcceptance, UnresolvedIdsAndTablesDroppedByTheReader) {
    // Listed table parts without a relationships part: one diagnostic per id.
    Fixture no_rels{{{table(1, "Pa", "One", "A1:B3"), table(2, "Pb", "Two", "D1:E3")}}, false};
    Acceptance missing = accept_all(no_rels);
    EXPECT_TRUE(missing.sheets[0].accepted.empty());
    // Both ids are reported, so an unresolved id does not stop the ones after it.
    ASSERT_EQ(missing.diagnostics.size(), 2u);
    for (const ReadDiagnostic& d : missing.diagnostics) {
        EXPECT_EQ(d.code(), "xlsx.table.invalid");
        EXPECT_EQ(d.message(),
                  "table definition is invalid and was dropped: unresolved table relationship id");
        EXPECT_EQ(d.location().source_id, "xl/worksheets/sheet1.xml");
    }

    // An unknown id between resolved ones, and a table its reader drops (located at its part).
    Fixture mixed{{{table(1, "Pa", "One", "A1:B3"), table(0, "Pb", "Two", "D1:E3"),
                    table(3, "Pc", "Three", "G1:H3")}}};
    // "rIdX" has no relationship, and "rIdT2" leads to the table with id 0, which its reader
    // refuses. The diagnostics come in the order of this list, and the table after both problems
    // is still accepted.
    Acceptance run = accept_all(mixed, {}, {{"rIdT1", "rIdX", "rIdT2", "rIdT3"}});
    EXPECT_EQ(run.sheets[0].accepted, (Names{"One", "Three"}));
    ASSERT_EQ(run.diagnostics.size(), 2u);
    EXPECT_EQ(run.diagnostics[0].message(),
              "table definition is invalid and was dropped: unresolved table relationship id");
    EXPECT_EQ(run.diagnostics[1].message(),
              "table definition is invalid and was dropped: missing or invalid table id");
    EXPECT_EQ(run.diagnostics[1].location().source_id, "xl/tables/table2.xml");
}

TEST(TableAcceptance, ReadFailuresEndTheSheet) {
    // The "x" after the closing tag makes the part malformed XML. That is an error for the whole
    // call, whereas a well-formed table with bad content is dropped with a diagnostic.
    Fixture fixture{{{table(1, "Pa", "One", "A1:B3") + "x"}}};
    package::SourcePackage package = fixture.open();
    TableAcceptanceState state;
    std::vector<ReadDiagnostic> diagnostics;
    std::uint64_t formula_total = 0;
    const std::vector<std::string> ids{"rIdT1"};
    // Called directly because accept_all would turn the expected error into an exception.
    auto result = resolve_and_accept_tables(
        1, *package::part_name_from_entry("xl/worksheets/sheet1.xml"), ids, package,
        XlsxReadLimits{}, formula_total, diagnostics, state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), XlsxReadErrorKind::InvalidXml);
    // The error names the table part that could not be parsed, not the sheet that lists it.
    EXPECT_EQ(result.error().source_id(), "xl/tables/table1.xml");
}

// Arguments go row before column, first corner and then last, so range(2, 1, 4, 3) is A2:C4.
CellRange range(std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2) {
    return *CellRange::create(*workbook::CellAddress::create(r1, c1),
                              *workbook::CellAddress::create(r2, c2));
}

// Both ends belong to a range, hence <= throughout. For B2:C4 and A1:B2 the rows meet at 2 and the
// columns at B, so they share a cell; for B2:C4 and D2:E4 column D is past C, so they do not.
bool share_a_cell(const CellRange& a, const CellRange& b) {
    return a.start().row() <= b.end().row() && b.start().row() <= a.end().row() &&
           a.start().column() <= b.end().column() && b.start().column() <= a.end().column();
}

// The index answers exactly what comparing every pair answers, on dense small ranges and
// on ranges near the grid's far edges.
TEST(TableOverlapIndex, AgreesWithPairwiseComparison) {
    // The fixed seed repeats the same sequence on every run, so the i printed by a failure can be
    // reproduced.
    std::mt19937 random(20261215);
    for (const std::uint32_t base_row : {1u, workbook::MAX_ROW - 60}) {
        for (const std::uint32_t base_column : {1u, workbook::MAX_COLUMN - 60}) {
            TableOverlapIndex index;
            std::vector<CellRange> stored;
            for (int i = 0; i < 400; ++i) {
                const std::uint32_t r1 = base_row + random() % 60, c1 = base_column + random() % 60;
                const CellRange candidate = range(r1, c1, r1 + random() % 6, c1 + random() % 6);
                bool expected = false;
                // The expected answer comes from checking every stored range, which is slow but
                // plain enough to judge the index by.
                for (const CellRange& s : stored) expected = expected || share_a_cell(s, candidate);
                ASSERT_EQ(index.overlaps(candidate), expected) << i;
                // Only ranges that overlap nothing are stored, as with accepted tables, so the
                // stored ones never share a cell with each other. Both containers must receive the
                // same ranges or the comparison means nothing.
                if (!expected) {
                    index.insert(candidate);
                    stored.push_back(candidate);
                }
            }
            // Guards against an empty test: with hardly any ranges stored, the index would seldom
            // have anything to find.
            EXPECT_GT(stored.size(), 20u);
        }
    }
    // One range covers the whole grid, and the small query lies deep inside it without sharing a
    // corner or an edge. An index that looked only at the borders of stored ranges would miss it.
    TableOverlapIndex whole;
    whole.insert(range(1, 1, workbook::MAX_ROW, workbook::MAX_COLUMN));
    EXPECT_TRUE(whole.overlaps(range(524288, 8000, 524289, 8000)));
}

}  // namespace
}  // namespace gridmint::xlsx::reader
