// The patchers over packages written by two common third-party writers (made by
// tests/data/xlsx/generate.py): unchanged events keep their bytes, and patched parts reopen
// in the package reader with the intended content.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "xlsx/package/opener.hpp"
#include "xlsx/reader/package_reader.hpp"
#include "xlsx/test_zip.hpp"
#include "xlsx/write/calc_chain_removal.hpp"
#include "xlsx/write/formula_results_patch.hpp"
#include "xlsx/write/package_additions.hpp"
#include "xlsx/write/table_patch.hpp"
#include "xlsx/write/worksheet_cell_patch.hpp"
#include "xlsx/write/worksheet_view_edit.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace {

using namespace gridmint::xlsx::write;
using gridmint::workbook::CellAddress;
using gridmint::workbook::CellContent;
using gridmint::workbook::CellRecord;
using gridmint::workbook::CellValue;
using gridmint::xlsx::reader::XlsxReadLimits;
namespace package = gridmint::xlsx::package;

// Every part of a package, by entry name.
std::map<std::string, std::string> load_parts(const std::string& name) {
    // Binary mode stops platforms that translate line ends from altering the zip bytes before they
    // reach the package opener.
    std::ifstream file(std::string(GRIDMINT_TEST_DATA_DIR) + "/xlsx/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    // istreambuf_iterator takes the raw characters, whereas istream_iterator would skip bytes that
    // look like whitespace and so damage the archive.
    auto bytes = std::make_shared<std::vector<unsigned char>>(std::istreambuf_iterator<char>(file),
                                                              std::istreambuf_iterator<char>());
    auto opened = package::open_package(bytes, XlsxReadLimits{});
    EXPECT_TRUE(opened) << name;
    std::map<std::string, std::string> parts;
    // Only the key of each index entry is used: its text becomes the map key, and the content is
    // fetched through read_part. Keys such as "xl/worksheets/sheet1.xml" are what the tests look
    // up with parts.at.
    for (const auto& [part, position] : opened->part_index)
        parts.emplace(part.text(), *opened->read_part(part));
    return parts;
}

// Packs the parts into a new zip and runs it through the workbook reader, so edits are judged by
// the model they produce and not by their text. Entries go in by name order, as the map yields
// them. A package the reader refuses raises an exception carrying its error text, which fails the
// calling test before it can use a missing workbook.
gridmint::xlsx::reader::OpenedWorkbook reopen(const std::map<std::string, std::string>& parts) {
    gridmint::test::TestZip zip;
    for (const auto& [name, data] : parts) zip.add(name, data);
    const auto bytes = zip.bytes();
    auto opened = gridmint::xlsx::reader::read_workbook_archive(bytes, XlsxReadLimits{});
    if (!opened) throw std::runtime_error(opened.error().text());
    return std::move(*opened);
}

// Drives a patch frame with no edits: each event from next goes straight back through write, and
// finish hands over the result at Eof. A failure from open or next is returned as the error, so
// the caller can report which part broke.
WriteResult<std::string> copy_through(std::string_view source, std::string_view part) {
    auto frame = XmlPatchFrame::open(source, part, {});
    if (!frame) return std::unexpected(frame.error());
    for (;;) {
        auto event = frame->next();
        if (!event) return std::unexpected(event.error());
        // Eof ends the loop before write, so it is never written as an event; finish is called
        // exactly once, after the last real event.
        if (event->kind == XmlEventKind::Eof) return frame->finish();
        frame->write(*event);
    }
}

// This is the baseline for the patchers: if an untouched event changed here, such as its quotes or
// spacing, edited parts would also change in places nobody asked for.
TEST(ThirdPartyPatch, EveryPartCopiesThroughByteForByte) {
    for (const char* name : {"openpyxl_basic.xlsx", "xlsxwriter_basic.xlsx"}) {
        for (const auto& [part, bytes] : load_parts(name)) {
            // Only the XML parts and relationship parts go through the frame; other package
            // entries are not XML and are skipped.
            if (!part.ends_with(".xml") && !part.ends_with(".rels")) continue;
            auto copied = copy_through(bytes, part);
            ASSERT_TRUE(copied) << name << " " << part << ": " << copied.error().text();
            EXPECT_EQ(*copied, bytes) << name << " " << part;
        }
    }
}

// Chains the patchers as a save would: cells first, then formula results on the same sheet, then
// the table part, and finally one reopen that checks the edits together. A mistake in one step
// that spoils another shows up in the last block.
TEST(ThirdPartyPatch, EditedOpenpyxlPackageReopensWithTheEdits) {
    auto parts = load_parts("openpyxl_basic.xlsx");
    // The unedited package is read first because its model supplies the table that is later
    // copied, changed and handed to the table patcher.
    const auto source = reopen(parts);
    const auto* sheet = source.model.sheet_by_id(1);
    ASSERT_NE(sheet, nullptr);

    // B2 becomes 9, A5 is new; the formula C1 gets its result.
    CellEditMap edits;
    // The two addresses cover both paths: B2 already has a cell to replace, while A5 needs a place
    // made for it.
    for (const auto& [a1, value] : {std::pair{"B2", 9.0}, std::pair{"A5", 4.0}}) {
        const CellAddress address = CellAddress::parse_a1(a1).value();
        CellEdit edit;
        edit.regenerate = true;
        edit.cell = CellRecord::make(CellContent::literal(CellValue::number(value)), {});
        edits.emplace(address, std::move(edit));
    }
    const std::string part = "xl/worksheets/sheet1.xml";
    // The range A1:C5 takes in the new A5 as well as the formula in C1.
    auto cells = patch_worksheet_cells(
        parts.at(part), part, edits,
        gridmint::workbook::CellRange::create(CellAddress::parse_a1("A1").value(),
                                              CellAddress::parse_a1("C5").value())
            .value(),
        {});
    ASSERT_TRUE(cells) << cells.error().text();
    MaterializationTargets targets;
    targets.emplace(CellAddress::parse_a1("C1").value(),
                    MaterializationTarget{CellValue::number(12.5), true});
    // The input is the output of the cell patch, not the original part. Starting from
    // parts.at(part) again would drop the new B2 and A5 values.
    auto results = materialize_formula_results(*cells, part, targets, {});
    ASSERT_TRUE(results) << results.error().text();
    parts[part] = *results;

    // The table is renamed and grows to row 5.
    gridmint::workbook::Table table = sheet->tables().at(0);
    // Both names are set together so the table does not keep its old name in one of them.
    table.name.text = table.display_name.text = "Goods";
    table.range = gridmint::workbook::CellRange::create(CellAddress::parse_a1("A1").value(),
                                                        CellAddress::parse_a1("B5").value())
                      .value();
    // The filter is optional. When present, its range follows the table's, so both reach row 5.
    if (table.auto_filter) table.auto_filter->range = table.range;
    auto table_part =
        patch_table_part(parts.at("xl/tables/table1.xml"), "xl/tables/table1.xml", table, {});
    ASSERT_TRUE(table_part) << table_part.error().text();
    parts["xl/tables/table1.xml"] = *table_part;

    const auto patched = reopen(parts);
    const auto* after = patched.model.sheet_by_id(1);
    ASSERT_NE(after, nullptr);
    // cell takes the row first, then the column: B2 is (2, 2), A5 is (5, 1) and C1 is (1, 3).
    EXPECT_EQ(after->cell(2, 2)->content.as_literal(), CellValue::number(9));
    EXPECT_EQ(after->cell(5, 1)->content.as_literal(), CellValue::number(4));
    EXPECT_EQ(after->cell(2, 1)->content.as_literal(), CellValue::text("alpha"));  // untouched
    // Materializing a result must change only the saved value, so the formula text is checked
    // beside the 12.5.
    const auto& formula = after->cell(1, 3)->content.as_formula();
    EXPECT_EQ(formula.text(), "SUM(B2:B3)");
    EXPECT_EQ(formula.source_value().saved, CellValue::number(12.5));
    ASSERT_EQ(after->tables().size(), 1u);
    EXPECT_EQ(after->tables()[0].display_name.text, "Goods");
    EXPECT_EQ(after->tables()[0].range, table.range);
}

// The pane has 2 rows and 1 column. Unequal numbers make a swap of rows and columns visible in the
// checks at the end.
TEST(ThirdPartyPatch, XlsxwriterPaneIsReplaced) {
    auto parts = load_parts("xlsxwriter_basic.xlsx");
    const std::string part = "xl/worksheets/sheet1.xml";
    auto paned = patch_frozen_panes(parts.at(part), part, gridmint::workbook::FrozenPane{2, 1}, {});
    ASSERT_TRUE(paned) << paned.error().text();
    parts[part] = *paned;
    const auto patched = reopen(parts);
    // Panes are kept apart from the cell model, in a presentation looked up by sheet id, so this
    // test reads that and not the sheet.
    const auto* presentation =
        patched.presentation.find(gridmint::workbook::SheetId::create(1).value());
    ASSERT_NE(presentation, nullptr);
    ASSERT_TRUE(presentation->frozen_pane);
    EXPECT_EQ(presentation->frozen_pane->rows, 2u);
    EXPECT_EQ(presentation->frozen_pane->columns, 1u);
}

// Every cut of a real part is either patched or refused with an error: no patcher reads
// past what it was given or keeps state that a truncated part leaves inconsistent.
TEST(ThirdPartyPatch, TruncatedPartsAreRefusedCleanly) {
    const auto parts = load_parts("openpyxl_basic.xlsx");
    const std::string& sheet = parts.at("xl/worksheets/sheet1.xml");
    const std::string& table = parts.at("xl/tables/table1.xml");
    const std::string& rels = parts.at("xl/_rels/workbook.xml.rels");
    const auto source = reopen(parts);
    // The table patcher gets an unchanged table from the full package, so the cut text is the only
    // reason it can fail.
    const auto& model_table = source.model.sheet_by_id(1)->tables().at(0);
    CellEditMap edits;
    CellEdit edit;
    edit.regenerate = true;
    edit.cell = CellRecord::make(CellContent::literal(CellValue::number(1)), {});
    edits.emplace(CellAddress::parse_a1("B2").value(), edit);
    MaterializationTargets targets;
    targets.emplace(CellAddress::parse_a1("C1").value(),
                    MaterializationTarget{CellValue::number(1), true});
    const auto owner = *package::part_name_from_entry("xl/workbook.xml");
    const auto rels_part = *package::part_name_from_entry("xl/_rels/workbook.xml.rels");
    const RelationshipAddition addition{"rIdNew", "x.xml", "t"};
    // Cuts run from 0, the empty part, to one byte short of the full length. The complete part is
    // left out because it would patch successfully.
    for (std::size_t cut = 0; cut < sheet.size(); ++cut) {
        // The view has no terminator at the cut, since the next byte in memory is the rest of the
        // sheet. The patchers must go by its length.
        const std::string_view part(sheet.data(), cut);
        EXPECT_FALSE(patch_worksheet_cells(part, "s", edits, std::nullopt, {})) << cut;
        EXPECT_FALSE(materialize_formula_results(part, "s", targets, {})) << cut;
        EXPECT_FALSE(patch_frozen_panes(part, "s", gridmint::workbook::FrozenPane{1, 1}, {}))
            << cut;
    }
    for (std::size_t cut = 0; cut < table.size(); ++cut)
        EXPECT_FALSE(patch_table_part(std::string_view(table.data(), cut), "t", model_table, {}))
            << cut;
    for (std::size_t cut = 0; cut < rels.size(); ++cut) {
        const std::string_view part(rels.data(), cut);
        // The span turns the single addition into the one-element list that add_relationships
        // takes.
        EXPECT_FALSE(add_relationships(part, rels_part, std::span(&addition, 1), {})) << cut;
        EXPECT_FALSE(collect_relationship_ids(part, rels_part, {})) << cut;
        (void)remove_calc_chain_relationship(part, rels_part, owner,
                                             {});  // no chain: passes or refuses
    }
}

}  // namespace
