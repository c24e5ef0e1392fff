/*
 * Pins what the canonical writer produces, from the text of single parts up to whole saved
 * packages. The part tests build a sheet, table or list of formats and compare the XML; the
 * package tests pair a model with a calculation store, save both and unpack the archive. The
 * verification tests read written bytes back and compare them with the model and presentation they
 * should stand for. A store has to be assembled from the very model that is saved, since one made
 * for another model is refused. Much is compared as exact text, so attribute order and spacing
 * count.
 */
#include "xlsx/write/canonical_package.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "calculation/store/calculation_store.hpp"
#include "workbook/workbook_fixtures.hpp"
#include "xlsx/reader/package_reader.hpp"
#include "xlsx/write/canonical_styles.hpp"
#include "xlsx/write/canonical_table.hpp"
#include "xlsx/write/canonical_verification.hpp"
#include "xlsx/write/canonical_worksheet.hpp"
#include "xlsx/write/zip_test_reader.hpp"

namespace {

using namespace gridmint::xlsx::write;
using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
namespace store = gridmint::calculation::store;
using gridmint::calculation::CancellationCheck;

constexpr std::string_view declaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// The root of a sheet without tables. A sheet with tables also declares the r namespace on its
// root, so this exact text does not occur there.
constexpr std::string_view sheet_root =
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";

// Turns a refusal into a string that starts with "error: ", so a test can compare the written part
// and the error text in the same way. The values may cover several sheets; only those filed under
// this sheet's id are passed on.
std::string worksheet(const Sheet& sheet, const MaterializedMap& values = {},
                      const gridmint::workbook::SheetPresentation* presentation = nullptr,
                      const StyleTable& styles = {}) {
    auto part = write_canonical_worksheet(
        sheet, styles, sheet_materialized_values(values, sheet.id().value()), presentation);
    if (!part) return "error: " + part.error().text();
    return *part;
}

TEST(CanonicalWorksheet, EmptySheetAndDimension) {
    // Without cells there is no extent to state, so the dimension element is left out, while
    // sheetData is still written, empty.
    Sheet empty = new_sheet(1, "A");
    EXPECT_EQ(worksheet(empty), std::string(declaration) + std::string(sheet_root) +
                                    "<sheetData></sheetData></worksheet>");

    Sheet one = new_sheet(1, "A");
    // Arguments are row, then column, both counted from 1, so (3, 2) is B3. A single cell gives a
    // reference without a colon.
    one.set_cell(3, 2, number(1), {});
    EXPECT_NE(worksheet(one).find(R"(<dimension ref="B3"/>)"), std::string::npos);

    // The cells are B1 and A3, neither of them a corner of the expected range. The extent has to
    // come from the smallest and largest row and column taken separately: rows 1 to 3 and columns
    // A to B give A1:B3.
    Sheet corners = new_sheet(1, "A");
    corners.set_cell(1, 2, number(1), {});
    corners.set_cell(3, 1, number(2), {});
    EXPECT_NE(worksheet(corners).find(R"(<dimension ref="A1:B3"/>)"), std::string::npos);
}

TEST(CanonicalWorksheet, FrozenPanesAndTheDocumentedExample) {
    Sheet sheet = new_sheet(1, "A");
    sheet.set_cell(1, 1, number(1), {});
    sheet.set_cell(2, 3, text("x"), {});
    gridmint::workbook::SheetPresentation presentation;
    // The pane holds frozen rows first, then columns. One row and no columns gives ySplit="1"
    // without an xSplit, and the scrolling area starts at A2.
    presentation.frozen_pane = gridmint::workbook::FrozenPane{1, 0};
    EXPECT_EQ(
        worksheet(sheet, {}, &presentation),
        std::string(declaration) + std::string(sheet_root) +
            R"(<dimension ref="A1:C2"/><sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews><sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="C2" t="inlineStr"><is><t>x</t></is></c></row></sheetData></worksheet>)");

    struct Case {
        gridmint::workbook::FrozenPane pane;
        std::string_view element;
    };
    // The active pane follows from which sides are frozen: columns alone give topRight, rows alone
    // bottomLeft as above, both bottomRight. The first scrolling cell lies one past the frozen
    // counts, so 3 rows and 1 column give B4.
    for (
        Case c :
        {Case{{0, 2},
              R"(<pane xSplit="2" topLeftCell="C1" activePane="topRight" state="frozen"/>)"},
         Case{
             {3, 1},
             R"(<pane xSplit="1" ySplit="3" topLeftCell="B4" activePane="bottomRight" state="frozen"/>)"}}) {
        presentation.frozen_pane = c.pane;
        EXPECT_NE(worksheet(sheet, {}, &presentation).find(c.element), std::string::npos)
            << c.element;
    }
}

// Builds the materialized results of a three-row spill from A1. The anchor counts as a direct
// formula result and has no placement; A2 and A3 are spill members that carry one. With
// invalidate_last, A3 keeps its record but has no value.
MaterializedMap spill_values(std::uint32_t sheet_id, bool invalidate_last) {
    MaterializedMap values;
    // The spilled range comes first, rows 1 to 3 of column 1, then the key of the anchor cell as
    // sheet id, row and column.
    store::ArrayPlacement placement{{1, 1, 3, 1}, {sheet_id, 1, 1}};
    values[{sheet_id, 1, 1}] = {CellValue::number(1), store::CellOrigin::DirectFormula,
                                std::nullopt};
    values[{sheet_id, 2, 1}] = {CellValue::number(2), store::CellOrigin::DynamicSpill, placement};
    values[{sheet_id, 3, 1}] = {
        invalidate_last ? std::nullopt : std::optional(CellValue::number(3)),
        store::CellOrigin::DynamicSpill, placement};
    // A direct formula result without a stored cell is not written.
    values[{sheet_id, 5, 5}] = {CellValue::number(9), store::CellOrigin::DirectFormula,
                                std::nullopt};
    return values;
}

TEST(CanonicalWorksheet, WritesSpillMembersBesideTheFormula) {
    Sheet sheet = new_sheet(4, "A");
    // Only the formula cell is stored in the sheet. A2 and A3 in the expected output come from the
    // materialized values alone, and they widen the dimension to A1:A3.
    sheet.set_cell(
        1, 1, formula("SEQUENCE(3)", formula_metadata::DynamicArray{rect(1, 1, 3, 1), false}), {});
    EXPECT_NE(
        worksheet(sheet, spill_values(4, false))
            .find(
                R"(<dimension ref="A1:A3"/><sheetData><row r="1"><c r="A1" cm="1"><f t="array" ref="A1:A3">SEQUENCE(3)</f><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row><row r="3"><c r="A3"><v>3</v></c></row></sheetData>)"),
        std::string::npos);
    // An invalidated member is not written and does not widen the dimension.
    std::string part = worksheet(sheet, spill_values(4, true));
    EXPECT_NE(part.find(R"(<dimension ref="A1:A2"/>)"), std::string::npos) << part;
    EXPECT_EQ(part.find(R"(r="3")"), std::string::npos) << part;
    // Values of another sheet are not taken.
    EXPECT_EQ(worksheet(sheet, spill_values(5, false)).find("<v>"), std::string::npos);
}

TEST(CanonicalWorksheet, TablesNeedTheirHeaderCells) {
    Sheet sheet = new_sheet(1, "A");
    // C1 and C2 are the column names that the table fixture gives its columns, not addresses: the
    // texts sit in A1 and B1, the header row of the table.
    sheet.set_cell(1, 1, text("C1"), {});
    sheet.set_cell(1, 2, text("C2"), {});
    sheet.set_tables({table(9, "Sales", rect(1, 1, 3, 2))});
    std::string part = worksheet(sheet);
    EXPECT_NE(
        part.find(
            R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"),
        std::string::npos);
    // The relationship id is built from the table id, here 9. The sheet's own relationship part
    // has to use the same id, or the tablePart would point at nothing.
    EXPECT_TRUE(part.ends_with(
        R"(</sheetData><tableParts count="1"><tablePart r:id="rIdGridMintTable9"/></tableParts></worksheet>)"))
        << part;

    // Replacing the second header text with a number breaks the match with the column name, so the
    // whole sheet is refused instead of being written with a table that disagrees with its cells.
    sheet.set_cell(1, 2, number(2), {});
    EXPECT_EQ(worksheet(sheet),
              "error: required package content cannot be preserved safely: canonical table "
              "header cells must exactly match the table column names");
}

TEST(CanonicalStyles, IndexesFormatsInFirstUseOrder) {
    NumberFormat date{std::nullopt, 14, NumberFormatKind::Date};
    NumberFormat percent{"0.0%", 164, NumberFormatKind::Number};
    NumberFormat percent_as_date{"0.0%", 164, NumberFormatKind::Date};
    NumberFormat quoted{"0\"x\"", 170, NumberFormatKind::Number};
    // Index 0 is kept for the default format, so the given formats count from 1: quoted 1, date 2,
    // percent 3. The repeated percent adds nothing, and the same code and id with another kind
    // still gets an index of its own, 4.
    auto table = build_style_table({quoted, date, percent, percent, percent_as_date});
    ASSERT_TRUE(table);
    EXPECT_EQ(table->style_index(NumberFormat{}), 0u);
    EXPECT_EQ(table->style_index(quoted), 1u);
    EXPECT_EQ(table->style_index(date), 2u);
    EXPECT_EQ(table->style_index(percent), 3u);
    EXPECT_EQ(table->style_index(percent_as_date), 4u);
    // A format that was never put in the table is not an error here; it falls back to index 0, the
    // default style. The id takes part in the match, so 165 does not find the entry stored under
    // 164.
    EXPECT_EQ(table->style_index(NumberFormat{"0.0%", 165, NumberFormatKind::Number}), 0u);
    auto part = write_canonical_styles(*table);
    ASSERT_TRUE(part);
    // Custom formats are listed by id, not by first use: 164 precedes 170 although the latter came
    // first. The count is 2 because both percent kinds share one id and code, and the date uses a
    // built-in id without a code.
    EXPECT_NE(
        part->find(
            R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="0.0%"/><numFmt numFmtId="170" formatCode="0&quot;x&quot;"/></numFmts><fonts)"),
        std::string::npos);
    // The xf entries follow the style indexes, default first, because a cell refers to its style
    // by position in this list. Sorting them like the numFmts would give cells the wrong format.
    EXPECT_NE(
        part->find(
            R"(<cellXfs count="5"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="170" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="14" )"),
        std::string::npos);

    // One numFmtId can stand for only one code in the file, so two codes under id 164 cannot both
    // be written. Two kinds under one id and code, as above, do not conflict.
    auto conflict =
        build_style_table({NumberFormat{"0.0", 164, {}}, NumberFormat{"0.00", 164, {}}});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), XlsxWriteErrorKind::ConflictingPartOperation);
    // A built-in id with a code gets no numFmt.
    auto builtin = write_canonical_styles(
        *build_style_table({NumberFormat{"m/d", 14, NumberFormatKind::Date}}));
    EXPECT_EQ(builtin->find("numFmts"), std::string::npos);

    // Even an empty table gives a complete stylesheet: the single xf refers to font, fill and
    // border 0, so those records have to be there.
    auto plain = write_canonical_styles(StyleTable());
    EXPECT_EQ(
        *plain,
        std::string(declaration) +
            R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles><dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium2" defaultPivotStyle="PivotStyleLight16"/></styleSheet>)");
    EXPECT_EQ(canonical_metadata_xml().size(), 553u);
}

TEST(CanonicalTable, WritesTheTablePart) {
    Table t = table(1, "Table1", rect(1, 1, 3, 2));
    t.columns[0].name = "Region";
    t.columns[1].name = "Sales";
    t.totals_row_shown = false;
    TableStyleInfo style;
    style.name = std::make_shared<const std::string>("TableStyleMedium2");
    style.show_row_stripes = true;
    t.style_info = style;
    auto part = write_canonical_tables(t);
    ASSERT_TRUE(part) << part.error().text();
    EXPECT_EQ(
        *part,
        std::string(declaration) +
            R"(<table xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" id="1" name="Table1" displayName="Table1" ref="A1:B3" headerRowCount="1" totalsRowCount="0" totalsRowShown="0"><tableColumns count="2"><tableColumn id="1" name="Region"/><tableColumn id="2" name="Sales"/></tableColumns><tableStyleInfo name="TableStyleMedium2" showFirstColumn="0" showLastColumn="0" showRowStripes="1" showColumnStripes="0"/></table>)");

    // The last built-in names of the Light and Dark groups, so the upper end of each range is
    // accepted.
    for (const char* name : {"TableStyleLight21", "TableStyleDark11"}) {
        style.name = std::make_shared<const std::string>(name);
        t.style_info = style;
        EXPECT_TRUE(write_canonical_tables(t)) << name;
    }
    // The built-in Medium styles end at 28, so 29 is one too many. A leading zero, lower case and
    // a custom name are refused as well: the name has to match a built-in one exactly.
    for (const char* name :
         {"TableStyleMedium29", "TableStyleMedium02", "tablestylemedium2", "MyStyle"}) {
        // The name is a shared const string and the table holds its own copy of the style, so each
        // round needs a new string and another assignment to the table.
        style.name = std::make_shared<const std::string>(name);
        t.style_info = style;
        auto refused = write_canonical_tables(t);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(
            *refused.error().detail(),
            "canonical table serialization cannot synthesize differential or custom table styles");
    }
    // The loop leaves a refused style name in the table. Without this reset the next write would
    // fail on the style and never reach the totals formula.
    t.style_info.reset();
    // The flag set to true is what becomes array="1", and the less-than sign in the formula has to
    // be escaped as element text.
    t.columns[1].totals_row_formula = TableFormula{"SUBTOTAL(109,[Sales])<1", true};
    EXPECT_NE(
        write_canonical_tables(t)->find(
            R"(<tableColumn id="2" name="Sales"><totalsRowFormula array="1">SUBTOTAL(109,[Sales])&lt;1</totalsRowFormula></tableColumn>)"),
        std::string::npos);
    t.table_type = TableType::QueryTable;
    EXPECT_EQ(*write_canonical_tables(t).error().detail(),
              "canonical table serialization cannot synthesize query or XML table dependencies");
}

// A model with a calculation store that belongs to it.
struct Saved {
    WorkbookModel model;
    store::SharedCalculationStore calculation;
};

Saved with_calculation(WorkbookModel model, store::CellMap<store::CalculatedResult> results = {},
                       store::CellMap<store::CalculatedCell> cells = {}) {
    // The store is assembled while the model is still intact; the model is moved into the result
    // only afterwards. The assembled store is dereferenced unchecked below, so the results and
    // cells passed in have to fit the model.
    auto calculation = store::assemble_calculation_store(std::move(results), std::move(cells), {},
                                                         model, {}, CancellationCheck::never());
    return {std::move(model), *calculation};
}

// With default options a formula whose result is unavailable makes the save fail. A test that
// wants such a workbook written has to choose the InvalidateUnavailable policy.
WriteResult<WriteOutcome> save(const Saved& saved,
                               const gridmint::workbook::SheetPresentations& presentation = {},
                               XlsxWriteOptions options = {}) {
    return write_canonical_package({saved.model, presentation, 0, *saved.calculation}, options);
}

// Maps entry names to their data, sorted by name whatever their order in the archive.
std::map<std::string, std::string> entries(const WriteOutcome& outcome) {
    auto decoded = gridmint::test::decode_zip(outcome.bytes);
    std::map<std::string, std::string> out;
    if (!decoded.zip) {
        // ASSERT macros cannot be used in a function that returns a value, so a failed decode is
        // recorded here and an empty map returned. The calling test goes on and then fails on its
        // own comparisons too.
        ADD_FAILURE() << decoded.failure;
        return out;
    }
    for (const auto& entry : decoded.zip->entries) out[entry.name] = entry.data;
    return out;
}

TEST(CanonicalPackage, NumbersSheetsByPosition) {
    // The ids 7 and 3 are neither consecutive nor ascending, which tells position from id: the
    // files are sheet1 and sheet2 and the relationships rId1 and rId2 by position, while the ids
    // appear only as sheetId.
    Sheet a = new_sheet(7, "A");
    a.set_cell(1, 1, number(1), {});
    // The name holds an ampersand and angle brackets to show that the sheet name attribute is
    // escaped.
    Sheet b = new_sheet(3, "B & <b>");
    auto saved = with_calculation(build({a, b}));
    auto outcome = save(saved);
    ASSERT_TRUE(outcome) << outcome.error().text();
    auto parts = entries(*outcome);
    std::vector<std::string> names;
    for (const auto& [name, data] : parts) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                               "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                               "xl/workbook.xml", "xl/worksheets/sheet1.xml",
                                               "xl/worksheets/sheet2.xml"}));
    // The names were read from a sorted map, so this also requires changed_parts to be in sorted
    // order. In a package written from nothing, each part counts as changed.
    EXPECT_EQ(outcome->changed_parts, names);
    EXPECT_EQ(
        parts["xl/workbook.xml"],
        std::string(declaration) +
            R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="A" sheetId="7" r:id="rId1"/><sheet name="B &amp; &lt;b&gt;" sheetId="3" r:id="rId2"/></sheets></workbook>)");
    // Sheets take the first relationship ids and styles the next one, rId3 after two sheets.
    EXPECT_EQ(
        parts["xl/_rels/workbook.xml.rels"],
        std::string(declaration) +
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)");
    EXPECT_NE(parts["xl/worksheets/sheet1.xml"].find(R"(<c r="A1"><v>1</v></c>)"),
              std::string::npos);
    // No sheet holds a dynamic array, so there must be no metadata part and no content type for
    // one.
    EXPECT_EQ(parts["[Content_Types].xml"].find("metadata"), std::string::npos);
    // The hash covers the finished archive. The cast is needed because the bytes are unsigned
    // while the hash takes a string view.
    EXPECT_EQ(outcome->output_sha256,
              gridmint::base::Sha256::of(std::string_view(
                  reinterpret_cast<const char*>(outcome->bytes.data()), outcome->bytes.size())));

    // Saving the same input twice must give identical bytes, so nothing that changes between runs,
    // such as the current time, may get into the archive.
    auto again = save(saved);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, outcome->bytes);
}

TEST(CanonicalPackage, DynamicArraysTablesNamesAndRecalculation) {
    Sheet first = new_sheet(1, "First");
    Sheet second = new_sheet(2, "Second");
    second.set_cell(1, 1, text("C1"), {});
    second.set_cell(
        2, 1, formula("SEQUENCE(2)", formula_metadata::DynamicArray{rect(2, 1, 3, 1), false}), {});
    second.set_tables({table(12, "Sales", rect(1, 1, 3, 1))});
    // The scope of the name is given as sheet id 2. The file wants a position counted from 0
    // instead, so localSheetId="1" is expected below.
    WorkbookContent content = content_of({first, second}, {defined_name("Rate", 2, "Second!$A$1")});
    content.calculation_hints.calculation_id = 191029;
    auto model = build_workbook_snapshot(std::move(content)).value();

    store::CellMap<store::CalculatedResult> results;
    results[{2, 2, 1}] = store::CalculatedResult(
        store::UnavailableResult::create(gridmint::calculation::UnavailableReason{}));
    store::CellMap<store::CalculatedCell> cells;
    // The cell is built from the result stored just above, so the two maps handed to the store
    // agree on the formula in A2.
    cells[{2, 2, 1}] = store::CalculatedCell::direct(results[{2, 2, 1}]);
    auto saved = with_calculation(std::move(model), results, cells);
    gridmint::workbook::SheetPresentations panes;
    panes[2].frozen_pane = gridmint::workbook::FrozenPane{1, 0};

    // The default policy refuses a formula without an available result. The same save with the
    // other policy goes through below.
    auto refused = save(saved, panes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxWriteErrorKind::IncompleteCalculation);

    XlsxWriteOptions options;
    options.policy = WritePolicy::InvalidateUnavailable;
    auto outcome = save(saved, panes, options);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The save succeeds but is not complete: the one cell that lost its value, row 2 and column 1
    // of sheet 2, is reported to the caller.
    EXPECT_FALSE(outcome->complete);
    EXPECT_EQ(outcome->invalidated_cells, (std::vector<InvalidatedCell>{{2, 2, 1}}));
    auto parts = entries(*outcome);
    // The dynamic array formula brings in the metadata part, which the cm="1" attribute on its
    // cell refers to.
    EXPECT_EQ(parts["xl/metadata.xml"], canonical_metadata_xml());
    EXPECT_TRUE(parts.contains("xl/tables/table12.xml"));
    // The target is relative to the sheet's folder, so it goes up from xl/worksheets and into
    // xl/tables. The id is the one that the sheet's tablePart element uses.
    EXPECT_EQ(
        parts["xl/worksheets/_rels/sheet2.xml.rels"],
        std::string(declaration) +
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rIdGridMintTable12" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/table" Target="../tables/table12.xml"/></Relationships>)");
    const std::string& types = parts["[Content_Types].xml"];
    EXPECT_NE(
        types.find(
            R"(<Override PartName="/xl/tables/table12.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml"/><Override PartName="/xl/metadata.xml")"),
        std::string::npos);
    // The metadata relationship comes after two sheets and the styles, hence rId4.
    EXPECT_NE(
        parts["xl/_rels/workbook.xml.rels"].find(
            R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sheetMetadata" Target="metadata.xml"/>)"),
        std::string::npos);
    const std::string& book = parts["xl/workbook.xml"];
    // A frozen pane is written in a sheetView that refers to workbook view 0, so the workbook has
    // to declare a view. The package without panes above has no bookViews.
    EXPECT_NE(book.find(R"(<bookViews><workbookView/></bookViews><sheets>)"), std::string::npos);
    // The id comes from the calculation hints of the model. The two recalculation flags ask the
    // host to fill in the value that was removed.
    EXPECT_NE(
        book.find(
            R"(<definedNames><definedName name="Rate" localSheetId="1">Second!$A$1</definedName></definedNames><calcPr calcId="191029" fullCalcOnLoad="1" forceFullCalc="1"/></workbook>)"),
        std::string::npos)
        << book;
    // The invalidated formula keeps its text and loses its value.
    EXPECT_NE(parts["xl/worksheets/sheet2.xml"].find(
                  R"(<c r="A2" cm="1"><f t="array" ref="A2:A3">SEQUENCE(2)</f></c>)"),
              std::string::npos);
}

// A column of formulas filled down is written as one shared formula and reads back as the
// same formulas; a run too short to gain by it, or of texts that are not the first one
// moved, stays plain.
TEST(CanonicalPackage, WritesFilledDownRunsAsSharedFormulas) {
    // Gives the formula as filling it down would: the relative references move with the row while
    // $A$1 stays. Row 3 gives SUM($A$1:A3)*IF(A3>0,A3,-A3).
    auto moved_sum = [](std::uint32_t row) {
        const std::string a = "A" + std::to_string(row);
        return "SUM($A$1:" + a + ")*IF(" + a + ">0," + a + ",-" + a + ")";
    };
    Sheet sheet = new_sheet(1, "A");
    store::CellMap<store::CalculatedResult> results;
    store::CellMap<store::CalculatedCell> cells;
    // Keeps the sheet, the results and the calculated cells in step. Each formula needs an
    // available result, or the default policy would refuse the save. The value is the row number,
    // which explains the v elements expected below.
    auto put = [&](std::uint32_t row, std::uint32_t column, CellContent content) {
        sheet.set_cell(row, column, std::move(content), {});
        results[{1, row, column}] = CellValue::number(row);
        cells[{1, row, column}] = store::CalculatedCell::direct(results[{1, row, column}]);
    };
    for (std::uint32_t row = 1; row <= 4; ++row) put(row, 2, formula(moved_sum(row)));
    put(5, 2, formula("A5*3"));  // another shape ends the run
    put(1, 3, formula("1"));     // two short formulas gain nothing
    put(2, 3, formula("1"));
    put(1, 4, formula("Z1+Z1"));  // the same text, not the first one moved
    put(2, 4, formula("Z1+Z1"));
    put(3, 4, formula("Z1+Z1"));
    auto saved = with_calculation(build({sheet}), results, cells);
    auto outcome = save(saved);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const std::string part = entries(*outcome)["xl/worksheets/sheet1.xml"];
    // Only the first cell of the run carries the text and the range it covers; the others name the
    // group by si alone and keep their own values. B5, C2 and D3 must still hold their full text.
    for (
        std::string_view written : {
            R"(<c r="B1"><f t="shared" si="0" ref="B1:B4">SUM($A$1:A1)*IF(A1&gt;0,A1,-A1)</f><v>1</v></c>)",
            R"(<c r="B2"><f t="shared" si="0"/><v>2</v></c>)",
            R"(<c r="B4"><f t="shared" si="0"/><v>4</v></c>)",
            R"(<c r="B5"><f>A5*3</f><v>5</v></c>)",
            R"(<c r="C2"><f>1</f><v>2</v></c>)",
            R"(<c r="D3"><f>Z1+Z1</f><v>3</v></c>)",
        })
        EXPECT_NE(part.find(written), std::string::npos) << written << "\n" << part;

    // The reader has to expand the shared formula again, moving the first text down to each row,
    // so B3 must come back with A3 in it.
    auto reopened = gridmint::xlsx::reader::read_workbook_archive(
        outcome->bytes, gridmint::xlsx::reader::XlsxReadLimits{});
    ASSERT_TRUE(reopened);
    const Sheet& back = reopened->model.sheets()[0];
    for (std::uint32_t row = 1; row <= 4; ++row)
        EXPECT_EQ(back.cell(row, 2)->content.as_formula().text(), moved_sum(row));
}

TEST(CanonicalPackage, RefusesStaleCalculationsAndLimits) {
    auto saved = with_calculation(build({new_sheet(1, "A")}));
    auto other = with_calculation(build({new_sheet(1, "B")}));
    // The store belongs to the model whose sheet is named B. Neither model has any formulas, so it
    // is the mismatch alone that is refused.
    auto stale = write_canonical_package({saved.model, {}, 0, *other.calculation}, {});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(),
              "calculation was produced for an older workbook revision: calculation does not "
              "belong to the current draft");

    XlsxWriteOptions options;
    // A package with one plain sheet has six entries: content types, root relationships, workbook,
    // workbook relationships, styles and the sheet.
    options.limits.max_entries = 5;
    auto limited = save(saved, {}, options);
    ASSERT_FALSE(limited);
    EXPECT_EQ(*limited.error().detail(), "max_entries: 6 > 5");

    gridmint::workbook::SheetPresentations phonetics;
    auto annotation = std::make_shared<gridmint::workbook::PhoneticAnnotation>();
    // Two runs with three bytes of text in all, so a limit of one run per cell and a limit of two
    // bytes are each exceeded by exactly one.
    annotation->runs = {{"ab", 0, 1}, {"c", 1, 2}};
    phonetics[1].set_cell(1, 1, {annotation, std::nullopt});
    XlsxWriteOptions runs;
    runs.limits.max_phonetic_runs_per_cell = 1;
    EXPECT_EQ(*check_phonetic_limits(phonetics, runs.limits).error().detail(),
              "max_phonetic_runs_per_cell");
    XlsxWriteOptions bytes;
    bytes.limits.max_total_phonetic_text_bytes = 2;
    EXPECT_EQ(*check_phonetic_limits(phonetics, bytes.limits).error().detail(),
              "max_total_phonetic_text_bytes");
    // Limits are inclusive: three bytes of text pass a limit of three.
    bytes.limits.max_total_phonetic_text_bytes = 3;
    EXPECT_TRUE(check_phonetic_limits(phonetics, bytes.limits));
}

TEST(InvalidatedResultDiagnostic, NamesTheSheetAndCell) {
    auto model = build({new_sheet(4, "Data")});
    // The key is sheet id 4, row 2, column 28. Z is column 26 and AA 27, so column 28 is AB and
    // the cell is named AB2.
    auto diagnostic =
        invalidated_result_diagnostic({4, 2, 28}, model, "xlsx.write.invalidated_result");
    ASSERT_TRUE(diagnostic);
    EXPECT_EQ(*diagnostic,
              (WriterDiagnostic{
                  "xlsx.write.invalidated_result",
                  "an unavailable formula cache was removed and host recalculation was requested",
                  4, "Data", "AB2"}));
    // The model has no sheet with id 5, so there is no name to report and the call returns an
    // error instead of a partial diagnostic.
    auto unknown = invalidated_result_diagnostic({5, 1, 1}, model, "xlsx.write.invalidated_result");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), XlsxWriteErrorKind::OutputVerificationFailed);
}

// What is saved must open again with the reader's limits: a workbook whose counts the
// reader would refuse is not written, and the refusal names the reader's limit.
TEST(CanonicalPackage, RefusesWorkbooksTheReaderWouldRefuse) {
    std::vector<Sheet> sheets;
    // One sheet more than the reader's default limit of 1024. Removing the last one afterwards
    // leaves exactly 1024, which has to save.
    for (std::uint32_t id = 1; id <= 1025; ++id)
        sheets.push_back(new_sheet(id, "S" + std::to_string(id)));
    auto too_many = save(with_calculation(build(sheets)));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().code(), "xlsx.write.resource_limit_exceeded");
    EXPECT_EQ(too_many.error().detail(), std::optional<std::string>("max_sheets: 1025 > 1024"));
    sheets.pop_back();
    EXPECT_TRUE(save(with_calculation(build(sheets))));

    std::vector<DefinedName> names;
    // The loop includes its upper bound, so it makes 100001 names, one over the limit.
    for (int i = 0; i <= 100000; ++i) names.push_back(defined_name("n" + std::to_string(i)));
    auto named = save(with_calculation(build({new_sheet(1, "A")}, names)));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().detail(),
              std::optional<std::string>("max_defined_names: 100001 > 100000"));

    // Each count against a small limit.
    Sheet a = new_sheet(1, "A");
    a.set_cell(1, 1, number(1), {});
    a.set_cell(1, 2, number(2), {});
    a.set_merged_ranges({rect(3, 1, 3, 2), rect(4, 1, 4, 2)});
    Sheet b = new_sheet(2, "B");
    b.set_cell(1, 1, formula("A1+1"), {});
    // The totals that the cases below count on: two sheets, two cells in A and one in B, two
    // merged ranges and one name. The formula A1+1 and the name's B!A1 have four bytes each, eight
    // together.
    auto model = build({a, b}, {defined_name("n", 0, "B!A1")});
    struct Case {
        std::function<void(gridmint::xlsx::reader::XlsxReadLimits&)> narrow;
        std::optional<std::string> detail;
    } cases[] = {
        {[](auto&) {}, std::nullopt},
        {[](auto& l) { l.max_sheets = 1; }, "max_sheets: 2 > 1"},
        {[](auto& l) { l.max_cells_per_sheet = 1; }, "max_cells_per_sheet: 2 > 1"},
        {[](auto& l) { l.max_cells = 2; }, "max_cells: 3 > 2"},
        {[](auto& l) { l.max_merged_ranges = 1; }, "max_merged_ranges: 2 > 1"},
        {[](auto& l) { l.max_defined_names = 0; }, "max_defined_names: 1 > 0"},
        // The name's formula and the cell's, four bytes each.
        {[](auto& l) { l.max_formula_bytes = 4; }, std::nullopt},
        {[](auto& l) { l.max_formula_bytes = 3; }, "max_formula_bytes: 4 > 3"},
        {[](auto& l) { l.max_total_formula_bytes = 8; }, std::nullopt},
        {[](auto& l) { l.max_total_formula_bytes = 7; }, "max_total_formula_bytes: 8 > 7"},
    };
    for (const Case& c : cases) {
        // Each case starts from the default limits and tightens at most one, so an error can only
        // come from the count under test. A case without a detail has to pass, which also shows
        // that a count equal to its limit is allowed.
        gridmint::xlsx::reader::XlsxReadLimits limits;
        c.narrow(limits);
        auto checked = check_reader_limits(model, limits);
        EXPECT_EQ(checked ? std::nullopt : checked.error().detail(), c.detail);
    }
}

// Hidden rows are marked on their row elements; those without cells get empty ones, before,
// between and after the rows that hold cells. The flags must read back for the save to pass.
TEST(CanonicalPackage, WritesHiddenRowsAndVerifiesThem) {
    Sheet sheet = new_sheet(1, "A");
    sheet.set_cell(2, 1, number(1), {});
    sheet.set_cell(6, 1, number(2), {});
    // Row 1 lies before the first cell, row 2 holds one, rows 4 and 5 lie between the cells and
    // row 8 after them. Rows 3 and 7 are neither hidden nor filled, so they get no element.
    sheet.set_hidden_rows(RowSpans::of_rows({1, 2, 4, 5, 8}));
    EXPECT_NE(
        worksheet(sheet).find(
            R"(<sheetData><row r="1" hidden="1"/><row r="2" hidden="1"><c r="A2"><v>1</v></c></row><row r="4" hidden="1"/><row r="5" hidden="1"/><row r="6"><c r="A6"><v>2</v></c></row><row r="8" hidden="1"/></sheetData>)"),
        std::string::npos)
        << worksheet(sheet);

    auto hiding = with_calculation(build({sheet}));
    auto written = save(hiding);
    ASSERT_TRUE(written) << written.error().text();
    // The same sheet with nothing hidden. Checking the written archive against it has to fail,
    // which shows that the hidden flags are really compared and not just ignored on reading.
    Sheet shown = sheet;
    shown.set_hidden_rows({});
    MaterializedValues none;
    EXPECT_TRUE(verify_reopened_package(hiding.model, {}, written->bytes, none, false, {}));
    EXPECT_FALSE(
        verify_reopened_package(build({shown}), {}, written->bytes, none, false, {}).has_value());
}

TEST(CanonicalVerification, RefusesAnArchiveThatDoesNotReadBackAsTheModel) {
    // Both models have the same sheet id, name and cell; only the number in A1 differs. The
    // mismatch found below therefore comes from a cell value.
    Sheet one = new_sheet(1, "A");
    one.set_cell(1, 1, number(1), {});
    Sheet two = new_sheet(1, "A");
    two.set_cell(1, 1, number(2), {});
    auto first = with_calculation(build({one}));
    auto second = with_calculation(build({two}));
    auto written = save(second);
    ASSERT_TRUE(written) << written.error().text();
    MaterializedValues none;
    EXPECT_TRUE(verify_reopened_package(second.model, {}, written->bytes, none, false, {}));

    // The archive was written from the second model and is perfectly readable, but it is checked
    // against the first.
    auto differs = verify_reopened_package(first.model, {}, written->bytes, none, false, {});
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().text(),
              "written XLSX output failed verification: reopened canonical workbook does not match "
              "the draft semantic model");
    // These bytes are no ZIP archive, so reading fails before any comparison. The reader's error
    // is kept as the cause, and its text opens the detail.
    std::vector<unsigned char> garbage(64, 'x');
    auto unreadable = verify_reopened_package(first.model, {}, garbage, none, false, {});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), XlsxWriteErrorKind::OutputVerificationFailed);
    EXPECT_NE(unreadable.error().cause(), nullptr);
    EXPECT_EQ(unreadable.error().detail()->rfind("xlsx.invalid_zip: invalid ZIP archive", 0), 0u)
        << *unreadable.error().detail();
    XlsxWriteLimits small;
    // One byte below the size of the input. The error names the limit and not an invalid ZIP, so
    // the size is checked before the archive is read.
    small.max_verification_read_bytes = 63;
    EXPECT_EQ(
        *verify_reopened_package(first.model, {}, garbage, none, false, small).error().detail(),
        "max_verification_read_bytes: 64 > 63");
}

// The presentation written (a pane, a cell's phonetic runs and flag) must read back as a
// whole; a record the writer cannot express, or one that differs, fails the verification.
TEST(CanonicalVerification, ComparesThePresentationReadBack) {
    namespace wb = gridmint::workbook;
    Sheet sheet = new_sheet(3, "A");
    sheet.set_cell(1, 1, text("東京"), {});
    auto saved = with_calculation(build({sheet}));
    // The run covers characters 0 up to 2, both characters of the cell text. The properties and
    // the flag set with the cell have to survive the round trip along with it.
    auto annotation = std::make_shared<const wb::PhoneticAnnotation>(wb::PhoneticAnnotation{
        {{"とうきょう", 0, 2}},
        wb::PhoneticProperties{0, 0, wb::PhoneticType::Hiragana, std::nullopt}});
    wb::SheetPresentations written_presentation;
    // Presentations are keyed by sheet id, here 3, not by position.
    written_presentation[3].frozen_pane = wb::FrozenPane{1, 2};
    written_presentation[3].set_cell(1, 1, {annotation, true});
    auto written = save(saved, written_presentation);
    ASSERT_TRUE(written) << written.error().text();

    auto other_runs = std::make_shared<const wb::PhoneticAnnotation>(
        wb::PhoneticAnnotation{{{"とう", 0, 1}}, std::nullopt});
    struct Case {
        std::string name;
        std::function<void(wb::SheetPresentations&)> change;
        bool verifies;
    };
    const Case cases[] = {
        {"as written", [](wb::SheetPresentations&) {}, true},
        {"an equal annotation in another record",
         [&](wb::SheetPresentations& p) {
             // A new object with equal content has to pass: annotations are compared by what they
             // hold, not by whether the pointer is shared.
             p[3].set_cell(1, 1,
                           {std::make_shared<const wb::PhoneticAnnotation>(*annotation), true});
         },
         true},
        {"no presentation", [](wb::SheetPresentations& p) { p.clear(); }, false},
        {"another pane",
         [](wb::SheetPresentations& p) {
             p[3].frozen_pane = wb::FrozenPane{1, 1};
         },
         false},
        {"other runs",
         [&](wb::SheetPresentations& p) {
             p[3].set_cell(1, 1, {other_runs, true});
         },
         false},
        {"another flag",
         [&](wb::SheetPresentations& p) {
             p[3].set_cell(1, 1, {annotation, false});
         },
         false},
        {"right to left", [](wb::SheetPresentations& p) { p[3].right_to_left = true; }, false},
        {"a row flag", [](wb::SheetPresentations& p) { p[3].phonetic_rows[1] = true; }, false},
        {"a record for another sheet",
         [](wb::SheetPresentations& p) {
             // The model has no sheet 4. A record left over for it has to fail the comparison
             // instead of being skipped because no sheet asks for it.
             p[4].frozen_pane = wb::FrozenPane{1, 0};
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy of what was written, while the archive stays the same. A
        // change that is not noticed would show up as a verification that wrongly passes.
        wb::SheetPresentations expected = written_presentation;
        c.change(expected);
        auto verified = verify_reopened_package(saved.model, expected, written->bytes,
                                                MaterializedValues{}, false, {});
        EXPECT_EQ(verified.has_value(), c.verifies) << c.name;
        if (!verified) {
            EXPECT_EQ(*verified.error().detail(),
                      "reopened canonical workbook does not match the draft semantic model")
                << c.name;
        }
    }
    // The save itself verifies what it wrote, so a record it cannot write fails it.
    wb::SheetPresentations right_to_left = written_presentation;
    right_to_left[3].right_to_left = true;
    auto refused = save(saved, right_to_left);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxWriteErrorKind::OutputVerificationFailed);
}

// An independent reader opens a written package: Python's openpyxl, when it is installed.
TEST(CanonicalPackage, OpensInOpenpyxl) {
    // The exit status is nonzero both when python3 is missing and when the module cannot be
    // imported. The test is skipped in either case.
    if (std::system("python3 -c 'import openpyxl' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openpyxl is not installed";
    Sheet data = new_sheet(5, "Data");
    data.set_cell(1, 1, text("Amount"), {});
    // The custom format has to reach the reader through the style table: number_format for A2 is
    // expected to print as 0.000.
    data.set_cell(2, 1, number(1.5), NumberFormat{"0.000", 164, NumberFormatKind::Number});
    data.set_cell(3, 1, number(2), {});
    data.set_cell(4, 1, formula("SUM(A2:A3)"), {});
    data.set_cell(
        1, 3, formula("SEQUENCE(2)", formula_metadata::DynamicArray{rect(1, 3, 2, 3), false}), {});
    // The spaces at both ends and the markup characters must survive, which is why the script
    // prints this value with repr.
    data.set_cell(6, 1, text(" padded & <escaped> "), {});
    Table amounts = table(3, "Amounts", rect(1, 1, 3, 1));
    // The column name has to equal the header text in A1, or the writer refuses the sheet.
    amounts.columns[0].name = "Amount";
    data.set_tables({amounts});
    Sheet hidden = new_sheet(9, "Hidden", SheetVisibility::Hidden);
    auto model =
        build_workbook_snapshot(content_of({data, hidden}, {defined_name("Total", 0, "Data!$A$4")}))
            .value();
    store::CellMap<store::CalculatedResult> results;
    // Results are given for the two formula cells only. The spilled value in C2 enters through the
    // calculated cells below.
    results[{5, 4, 1}] = CellValue::number(3.5);
    results[{5, 1, 3}] = CellValue::number(1);
    auto cells = store::CellMap<store::CalculatedCell>{};
    cells[{5, 4, 1}] = store::CalculatedCell::direct(CellValue::number(3.5));
    // Lays the two values out as two rows and one column from the anchor C1, which gives entries
    // for C1 and C2.
    auto spill = store::array_cells({5, 1, 3}, 2, 1, {CellValue::number(1), CellValue::number(2)},
                                    store::CellOrigin::DynamicSpill)
                     .value();
    for (auto& [key, cell] : spill) cells[key] = cell;
    auto saved = with_calculation(std::move(model), results, cells);
    gridmint::workbook::SheetPresentations panes;
    // One frozen row and one frozen column make B2 the first scrolling cell, the value openpyxl
    // reports as freeze_panes.
    panes[5].frozen_pane = gridmint::workbook::FrozenPane{1, 1};
    auto outcome = save(saved, panes);
    ASSERT_TRUE(outcome) << outcome.error().text();

    // The file is loaded twice because openpyxl gives either formulas or stored values. The first
    // load shows the formula in A4, the second, with data_only, the saved values 3.5, 1 and 2.
    auto output = gridmint::test::python_output(
        outcome->bytes, "openpyxl",
        "wb = openpyxl.load_workbook(sys.argv[1])\n"
        "ws = wb[\"Data\"]\n"
        "print(wb.sheetnames, wb[\"Hidden\"].sheet_state, ws.freeze_panes, list(ws.tables))\n"
        "print(repr(ws[\"A1\"].value), ws[\"A2\"].value, ws[\"A2\"].number_format, "
        "ws[\"A4\"].value, repr(ws[\"A6\"].value))\n"
        "print(\"Total\" in wb.defined_names)\n"
        "vb = openpyxl.load_workbook(sys.argv[1], data_only=True)[\"Data\"]\n"
        "print(vb[\"A4\"].value, vb[\"C1\"].value, vb[\"C2\"].value)\n");
    ASSERT_TRUE(output) << "python3 with openpyxl runs this test";
    EXPECT_EQ(*output,
              "['Data', 'Hidden'] hidden B2 ['Amounts']\n"
              "'Amount' 1.5 0.000 =SUM(A2:A3) ' padded & <escaped> '\n"
              "True\n"
              "3.5 1 2\n");
}

}  // namespace
