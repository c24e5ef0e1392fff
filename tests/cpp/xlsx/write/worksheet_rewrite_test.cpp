/*
 * Checks how a source worksheet is brought in line with a draft model. The first test follows the
 * full path: the change record gives the positions to scan, the scan gives the current styles,
 * those feed the style requests, and the rewrite combines the styles assigned to them with both
 * models. The others start from hand-made records and cover formula results, frozen panes and the
 * rule for dynamic array formulas. The XML, the two models and the record describe the same sheet
 * 1, so a change to one of them usually needs a change to the others.
 */
#include "xlsx/write/worksheet_rewrite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::xlsx::write;
using namespace gridmint::workbook::testing;
using gridmint::calculation::store::CellKey;
using gridmint::workbook::CellRange;
using gridmint::workbook::NumberFormat;
using gridmint::workbook::Sheet;
using gridmint::workbook::WorkbookModel;
namespace fm = gridmint::workbook::formula_metadata;

constexpr std::string_view kPart = "xl/worksheets/sheet1.xml";

// Must hold the same cells as source_model. The styles 3 and 4 exist in this text alone, so
// finding them in the output shows they came from the part and not from the model.
const std::string kSource =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension "
    "ref=\"A1:C2\"/>"
    "<sheetData><row r=\"1\"><c r=\"A1\" s=\"3\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c "
    "r=\"C1\"><f>1+1</f><v>2</v></c>"
    "</row><row r=\"2\"><c r=\"A2\" s=\"4\"><v>7</v></c></row></sheetData></worksheet>";

// Sheet id 1 is the first number of the cell keys used below; set_cell takes the row before the
// column.
WorkbookModel source_model() {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(1, 1, number(1), {});
    sheet.set_cell(1, 2, number(2), {});
    sheet.set_cell(1, 3, formula("1+1"), {});
    sheet.set_cell(2, 1, number(7), {});
    return build({std::move(sheet)});
}

// The draft: A1 named by an edit but unchanged, B1 rewritten with a new format, C1
// cleared, D1 new, A2 touched only as a side effect.
WorkbookModel draft_model() {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(1, 1, number(1), {});
    sheet.set_cell(1, 2, number(5),
                   NumberFormat{"0.0", 164, gridmint::workbook::NumberFormatKind::Number});
    sheet.set_cell(1, 4, number(4), {});
    sheet.set_cell(2, 1, number(7), {});
    return build({std::move(sheet)});
}

// Keys read sheet, row, column, so {1, 1, 2} is B1. A1 is listed as edited but has no log entry,
// B1 is in both lists, and C1, D1 and A2 are in the log alone.
DraftCellChanges changes() {
    DraftCellChanges record;
    record.cell_change_log = {{CellKey{1, 1, 2}, kCellChangeWritten},
                              {CellKey{1, 1, 3}, kCellChangeRemoved},
                              {CellKey{1, 1, 4}, kCellChangeWritten},
                              {CellKey{1, 2, 1}, kCellChangeSideEffect}};
    record.edited_cells = {CellKey{1, 1, 1}, CellKey{1, 1, 2}};
    return record;
}

TEST(WorksheetRewrite, RecordsFollowTheChangeLogAndTheScan) {
    const WorkbookModel source = source_model();
    const WorkbookModel draft = draft_model();
    const DraftCellChanges record = changes();
    // The log and the edited cells are merged: four logged cells plus A1 make five, with B1
    // counted once.
    const auto positions = scan_positions(record, 1);
    ASSERT_EQ(positions.size(), 5u);
    auto scan = scan_edited_cell_styles(kSource, kPart, positions, {});
    ASSERT_TRUE(scan);

    auto requests = build_style_requests(record, draft, {{1, *scan}});
    ASSERT_TRUE(requests) << requests.error().text();
    ASSERT_EQ(requests->size(), 2u);  // the cells edits wrote
    // B1 has no s in the source, so its base style is 0; the format with id 164 comes from the
    // draft.
    EXPECT_EQ(requests->at(CellKey{1, 1, 2}).base_style, 0u);
    EXPECT_EQ(requests->at(CellKey{1, 1, 2}).format.id, 164u);

    // Stands in for the step that turns requests into style indexes. D1 gets no entry here and so
    // is written without s.
    const std::map<CellKey, std::uint64_t> assigned{{CellKey{1, 1, 2}, 9}};
    const gridmint::workbook::SheetPresentations presentation;
    const MaterializedMap materialization;
    const XlsxWriteLimits limits;
    // The draft comes before the source. Both have the same type, so swapping them would still
    // compile.
    const WorksheetRewriteInputs inputs{draft,     source,          record, presentation,
                                        &assigned, materialization, limits};
    // The scan is passed by pointer and has to outlive the call. The last argument tells whether
    // the sheet runs right to left.
    auto out = rewrite_source_worksheet(inputs, 1, SourceWorksheet{kSource, kPart, &*scan, false});
    ASSERT_TRUE(out) << out.error().text();
    // B1 takes the assigned style 9, C1 is gone and D1 is added. A1 and A2 keep their styles 3 and
    // 4. With D1 in row 1 and A2 in row 2, the dimension grows from A1:C2 to A1:D2.
    EXPECT_EQ(
        *out,
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension "
        "ref=\"A1:D2\"/>"
        "<sheetData><row r=\"1\"><c r=\"A1\" s=\"3\"><v>1</v></c><c r=\"B1\" s=\"9\"><v>5</v></c>"
        "<c r=\"D1\"><v>4</v></c></row><row r=\"2\"><c r=\"A2\" "
        "s=\"4\"><v>7</v></c></row></sheetData>"
        "</worksheet>");
}

// Both models are equal and the change log is empty, so whatever changes in the output comes from
// the pane edit or the formula result.
TEST(WorksheetRewrite, ResultsAndPanesFollowTheCellEdits) {
    const WorkbookModel source = source_model();
    const WorkbookModel draft = source_model();
    DraftCellChanges record;
    record.pane_edited_sheets = {1};
    gridmint::workbook::SheetPresentations presentation;
    // The first number counts frozen rows, so {1, 0} becomes ySplit="1".
    presentation[1].frozen_pane = gridmint::workbook::FrozenPane{1, 0};
    MaterializedMap materialization;
    // The result 2 equals the value already cached in C1. The t="n" expected below, absent from
    // the source, is what proves the cell was written again.
    materialization.emplace(
        CellKey{1, 1, 3},
        MaterializedValue{gridmint::workbook::CellValue::number(2),
                          gridmint::calculation::store::CellOrigin::DirectFormula, std::nullopt});
    const XlsxWriteLimits limits;
    const WorksheetRewriteInputs inputs{draft,   source,          record, presentation,
                                        nullptr, materialization, limits};
    auto out = rewrite_source_worksheet(inputs, 1, SourceWorksheet{kSource, kPart, nullptr, false});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_NE(out->find("<dimension ref=\"A1:C2\"/><sheetViews><sheetView "
                        "workbookViewId=\"0\"><pane ySplit=\"1\""),
              std::string::npos)
        << *out;
    EXPECT_NE(out->find("<c r=\"C1\" t=\"n\"><f>1+1</f><v>2</v></c>"), std::string::npos) << *out;

    // The inputs are the same and only the direction flag differs, so the refusal is due to the
    // frozen pane on a right-to-left sheet.
    auto right_to_left =
        rewrite_source_worksheet(inputs, 1, SourceWorksheet{kSource, kPart, nullptr, true});
    ASSERT_FALSE(right_to_left);
    EXPECT_EQ(right_to_left.error().kind(), XlsxWriteErrorKind::UnsupportedPreservation);
    EXPECT_EQ(right_to_left.error().detail(),
              "right-to-left frozen-pane authoring requires a verified native contract");

    // Neither model nor record knows a sheet 2, and the rewrite reports that as an error.
    auto missing_sheet =
        rewrite_source_worksheet(inputs, 2, SourceWorksheet{kSource, kPart, nullptr, false});
    ASSERT_FALSE(missing_sheet);
    EXPECT_EQ(missing_sheet.error().detail(), "source worksheet part mapping was not found");
}

// A dynamic-array formula written over one of the source keeps the source's reference to
// its dynamic-array metadata, whatever its spill and text are now; one written where the
// source had none needs a reference to the package's dynamic-array metadata, refused when
// the package's metadata part has none to refer to.
TEST(WorksheetRewrite, DynamicFormulasNeedADynamicSourceFormulaOrMetadataToReferTo) {
    // The ranges are A1:A3 and A1:A4, so the second source below differs from the draft in both
    // text and spill.
    const CellRange spill = CellRange::create(at(1, 1), at(3, 1)).value();
    const CellRange other = CellRange::create(at(1, 1), at(4, 1)).value();
    // Without content the sheet stays empty, which stands for a source that has no cell at A1.
    auto model_with = [](std::optional<gridmint::workbook::CellContent> content) {
        Sheet sheet = new_sheet(1, "Data");
        if (content) sheet.set_cell(1, 1, *content, {});
        return build({std::move(sheet)});
    };
    DraftCellChanges record;
    record.cell_change_log = {{CellKey{1, 1, 1}, kCellChangeWritten}};
    const WorkbookModel draft = model_with(formula("SEQUENCE(3)", fm::DynamicArray{spill, false}));
    for (const bool can_refer : {false, true}) {
        SCOPED_TRACE(can_refer);
        for (const auto& source :
             {model_with(formula("SEQUENCE(3)", fm::DynamicArray{spill, false})),
              model_with(formula("SEQUENCE(4)", fm::DynamicArray{other, false}))}) {
            // The returned flag says whether the rewrite needs a reference to the package's
            // metadata. False means nothing is needed, and here that holds whether or not the
            // package could supply one.
            auto kept = dynamic_formula_rule(record, draft, source, can_refer);
            ASSERT_TRUE(kept);
            EXPECT_FALSE(*kept);
        }
        // A plain formula counts as no dynamic source even when its text equals the draft's, just
        // like a number or a missing cell.
        for (const auto& source : {model_with(formula("SEQUENCE(3)")), model_with(number(1)),
                                   model_with(std::nullopt)}) {
            auto needed = dynamic_formula_rule(record, draft, source, can_refer);
            if (can_refer) {
                ASSERT_TRUE(needed);
                EXPECT_TRUE(*needed);
                continue;
            }
            ASSERT_FALSE(needed);
            EXPECT_EQ(
                needed.error().detail(),
                "document-backed dynamic formula edits require source metadata index merging");
        }
    }
    // A formula entered as an ordinary one that has not spilled is written as one.
    const WorkbookModel entered =
        model_with(formula("SEQUENCE(3)", fm::DynamicArray{std::nullopt, false, true}));
    // No spill range together with the last flag set makes the formula an ordinary one, so it
    // passes even though the package has no metadata to refer to.
    auto ordinary = dynamic_formula_rule(record, entered, model_with(number(1)), false);
    ASSERT_TRUE(ordinary);
    EXPECT_FALSE(*ordinary);
    // The draft still holds the dynamic formula, so it is the log entry that decides: a removed
    // cell needs no metadata.
    record.cell_change_log = {{CellKey{1, 1, 1}, kCellChangeRemoved}};
    auto removed = dynamic_formula_rule(record, draft, model_with(number(1)), false);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
}

}  // namespace
