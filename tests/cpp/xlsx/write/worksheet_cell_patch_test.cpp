/*
 * Checks that cell edits applied to worksheet XML change just the text they concern and copy the
 * rest byte for byte. Each patch test builds a source part as a string, fills a map from address
 * to edit, runs the patcher and compares the result or the error. The small builders feed one
 * another: the edit makers fill the map, and the sheet builders produce the source and the
 * expected part around the same cell table. The last tests cover two neighbours of the patcher,
 * the scan that reads current cell styles and the conversion of values to cached text.
 */
#include "xlsx/write/worksheet_cell_patch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "workbook/validation_error.hpp"
#include "xlsx/package/xml_pull_parser.hpp"

namespace {

using namespace gridmint::xlsx::write;
using gridmint::workbook::CellAddress;
using gridmint::workbook::CellContent;
using gridmint::workbook::CellRange;
using gridmint::workbook::CellRecord;
using gridmint::workbook::CellValue;
using gridmint::workbook::NumberFormat;
using gridmint::workbook::WorkbookModelError;

// Passed to the calls as the part name; errors hand it back as their source_id, which the refusal
// tests compare.
constexpr std::string_view kPart = "xl/worksheets/sheet1.xml";

// Unwraps the parse result without a check, so pass it valid references only. Malformed ones go to
// the scan as text in CellReferencesFollowTheA1Rule.
CellAddress at(std::string_view a1) {
    return CellAddress::parse_a1(a1).value();
}

// With regenerate set, the patcher writes the cell from the record instead of keeping its source
// content. Style 0 yields no s attribute in the output, while 4 yields s="4".
CellEdit number_cell(double value, std::uint64_t style = 0) {
    CellEdit edit;
    edit.action = CellEditAction::Write;
    edit.regenerate = true;
    edit.style_index = style;
    edit.cell = CellRecord::make(CellContent::literal(CellValue::number(value)), NumberFormat{});
    return edit;
}

// Borrows the action, flag and style from number_cell and then replaces the whole record, so the 0
// passed here never reaches the output.
CellEdit text_cell(std::string text) {
    CellEdit edit = number_cell(0);
    edit.cell =
        CellRecord::make(CellContent::literal(CellValue::text(std::move(text))), NumberFormat{});
    return edit;
}

// Leaves the record unset: with regenerate off the patcher keeps the source value and touches
// nothing but the style.
CellEdit style_only(std::uint64_t style) {
    CellEdit edit;
    edit.action = CellEditAction::Write;
    edit.regenerate = false;
    edit.style_index = style;
    return edit;
}

// The source dimension B2 differs from the reference each expected part carries, so a dimension
// that was not rewritten shows up as a mismatch.
std::string sheet(std::string_view sheet_data) {
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<dimension ref=\"B2\"/>" +
           std::string(sheet_data) + "</worksheet>";
}

// Leaving out the used range makes the patcher write the dimension as A1, which is why many
// expected parts say A1 whatever cells they hold.
WriteResult<std::string> patch(std::string_view source, const CellEditMap& edits,
                               std::optional<CellRange> used = std::nullopt) {
    return patch_worksheet_cells(source, kPart, edits, used, {});
}

// The expected part: `sheet` with the dimension given.
std::string sheet_with_dimension(std::string_view ref, std::string_view sheet_data) {
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<dimension ref=\"" +
           std::string(ref) + "\"/>" + std::string(sheet_data) + "</worksheet>";
}

TEST(WorksheetCellPatch, InsertsCellsAroundSourceCellsInColumnOrder) {
    // The space between B2 and D2 is there to show where an insertion lands: C2 goes directly
    // before D2, so the space stays behind B2. The spans value stays 2:4 although A2 and E2 fall
    // outside it.
    const std::string source = sheet(
        "<sheetData><row r=\"2\" spans=\"2:4\"><c r=\"B2\"><v>1</v></c> <c r=\"D2\" "
        "s=\"1\"/></row></sheetData>");
    CellEditMap edits;
    for (auto a1 : {"A2", "C2", "E2"}) edits.emplace(at(a1), number_cell(9));
    auto out = patch(source, edits, CellRange::create(at("A2"), at("E2")).value());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, sheet_with_dimension(
                        "A2:E2",
                        "<sheetData><row r=\"2\" spans=\"2:4\"><c r=\"A2\"><v>9</v></c>"
                        "<c r=\"B2\"><v>1</v></c> <c r=\"C2\"><v>9</v></c><c r=\"D2\" s=\"1\"/>"
                        "<c r=\"E2\"><v>9</v></c></row></sheetData>"));
}

// Row 5 has no edit of its own and is copied. Rows 1 and 3 are created before it and row 7 after
// it, each holding its one new cell.
TEST(WorksheetCellPatch, InsertsRowsBeforeBetweenAndAfterSourceRows) {
    const std::string source =
        sheet("<sheetData><row r=\"5\"><c r=\"A5\"><v>5</v></c></row></sheetData>");
    CellEditMap edits;
    for (auto a1 : {"B1", "A3", "C7"}) edits.emplace(at(a1), number_cell(1));
    auto out = patch(source, edits);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out,
              sheet_with_dimension("A1",
                                   "<sheetData><row r=\"1\"><c r=\"B1\"><v>1</v></c></row>"
                                   "<row r=\"3\"><c r=\"A3\"><v>1</v></c></row>"
                                   "<row r=\"5\"><c r=\"A5\"><v>5</v></c></row>"
                                   "<row r=\"7\"><c r=\"C7\"><v>1</v></c></row></sheetData>"));
}

TEST(WorksheetCellPatch, PrefixedElementsAreNamedDirectly) {
    // The prefix "t" is also the local name of the text element: naming must prefix each
    // element once ("t:t"), never twice ("t:t:c").
    const std::string source =
        "<t:worksheet "
        "xmlns:t=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><t:sheetData>"
        "<t:row r=\"1\"><t:c r=\"A1\"><t:v>1</t:v></t:c></t:row></t:sheetData></t:worksheet>";
    CellEditMap edits;
    // The outer spaces call for xml:space="preserve" on the text element, and the angle bracket
    // must come out as a reference. The source cell is replaced, so its value 1 disappears.
    edits.emplace(at("A1"), text_cell(" a<b "));
    // Row 2 is not in the source, so the row element itself must be created with the prefix too.
    // The source has no dimension element, and none is added.
    edits.emplace(at("B2"), number_cell(2, 4));
    auto out = patch(source, edits);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out,
              "<t:worksheet "
              "xmlns:t=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><t:sheetData>"
              "<t:row r=\"1\"><t:c r=\"A1\" t=\"inlineStr\"><t:is><t:t xml:space=\"preserve\"> "
              "a&lt;b </t:t></t:is>"
              "</t:c></t:row><t:row r=\"2\"><t:c r=\"B2\" "
              "s=\"4\"><t:v>2</t:v></t:c></t:row></t:sheetData>"
              "</t:worksheet>");
}

TEST(WorksheetCellPatch, EmptyRowsAndEmptySheetDataAreExpandedOnlyForNewCells) {
    CellEditMap edits;
    // The same edit is applied to three sources: one where row 4 is self-closed with attributes,
    // one where another empty row precedes it, and one where the table itself is self-closed.
    edits.emplace(at("B4"), number_cell(3));
    auto expanded =
        patch(sheet("<sheetData><row r=\"4\" ht=\"20\" customHeight=\"1\"/></sheetData>"), edits);
    ASSERT_TRUE(expanded) << expanded.error().text();
    EXPECT_EQ(*expanded,
              sheet_with_dimension("A1",
                                   "<sheetData><row r=\"4\" ht=\"20\" customHeight=\"1\">"
                                   "<c r=\"B4\"><v>3</v></c></row></sheetData>"));
    // Row 3 receives no cell and keeps its self-closed form; row 4 is opened up to take B4.
    auto kept =
        patch(sheet("<sheetData><row r=\"3\" ht=\"20\"/><row r=\"4\"/></sheetData>"), edits);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, sheet_with_dimension("A1",
                                          "<sheetData><row r=\"3\" ht=\"20\"/><row r=\"4\"><c "
                                          "r=\"B4\"><v>3</v></c></row></sheetData>"));

    // Here two levels are missing: sheetData is opened and a row 4 is created inside it.
    auto whole = patch(sheet("<sheetData/>"), edits);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole,
              sheet_with_dimension(
                  "A1", "<sheetData><row r=\"4\"><c r=\"B4\"><v>3</v></c></row></sheetData>"));

    // A row number beyond the grid is copied and receives nothing.
    CellEditMap remove_only;
    // Removing the one cell of row 1 leaves an opened and closed row element; the patcher does not
    // collapse it or drop the row.
    remove_only.emplace(at("A1"), CellEdit::remove());
    auto far =
        patch(sheet("<sheetData><row r=\"1\"><c r=\"A1\"/></row><row r=\"2000000\"/></sheetData>"),
              remove_only);
    ASSERT_TRUE(far) << far.error().text();
    EXPECT_EQ(*far, sheet_with_dimension(
                        "A1", "<sheetData><row r=\"1\"></row><row r=\"2000000\"/></sheetData>"));
}

// The old s attribute is taken out of its place and the new one is added after the remaining
// attributes, so s="3" t="s" with style 7 becomes t="s" s="7". Style 0 drops the attribute
// altogether. The value is left alone, and a self-closed cell stays self-closed.
TEST(WorksheetCellPatch, StyleOnlyEditsReplaceOnlyTheStyle) {
    struct Case {
        std::string_view cell;
        std::uint64_t style;
        std::string_view expected;
    };
    const Case cases[] = {
        {"<c r=\"A1\" s=\"3\" t=\"s\"><v>0</v></c>", 7, "<c r=\"A1\" t=\"s\" s=\"7\"><v>0</v></c>"},
        {"<c r=\"A1\" s=\"3\" t=\"s\"><v>0</v></c>", 0, "<c r=\"A1\" t=\"s\"><v>0</v></c>"},
        {"<c r=\"A1\" s=\"3\"/>", 7, "<c r=\"A1\" s=\"7\"/>"},
        // A value quoted with apostrophes keeps its double quote as a reference.
        {"<c r='A1' x='a\"b'/>", 2, "<c r=\"A1\" x=\"a&quot;b\" s=\"2\"/>"},
    };
    for (const Case& c : cases) {
        CellEditMap edits;
        edits.emplace(at("A1"), style_only(c.style));
        auto out = patch(
            sheet("<sheetData><row r=\"1\">" + std::string(c.cell) + "</row></sheetData>"), edits);
        ASSERT_TRUE(out) << c.cell << ": " << out.error().text();
        EXPECT_EQ(*out,
                  sheet_with_dimension("A1", "<sheetData><row r=\"1\">" + std::string(c.expected) +
                                                 "</row></sheetData>"))
            << c.cell;
    }
}

TEST(WorksheetCellPatch, RemovedAndRegeneratedCellsLoseTheirSourceContent) {
    // A1 carries a string type, a metadata index and a shared formula, none of which may survive
    // when a plain number replaces it. B1 disappears with its formula and value.
    const std::string source = sheet(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\" cm=\"1\"><f t=\"shared\" ref=\"A1:A2\" "
        "si=\"0\">B1</f>"
        "<v>x</v></c><c r=\"B1\"><f>1</f><v>1</v></c></row></sheetData>");
    CellEditMap edits;
    edits.emplace(at("A1"), number_cell(4));
    edits.emplace(at("B1"), CellEdit::remove());
    auto out = patch(source, edits);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out,
              sheet_with_dimension(
                  "A1", "<sheetData><row r=\"1\"><c r=\"A1\"><v>4</v></c></row></sheetData>"));

    // A removal needs a cell to remove. C1 is not in the source, so the patch is refused instead
    // of passing as a no-op.
    CellEditMap missing;
    missing.emplace(at("C1"), CellEdit::remove());
    auto refused = patch(source, missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "worksheet does not contain the declared edit target");
}

// In contrast to the number written over A1 in the test above, which drops cm, a dynamic array
// formula written over one keeps the cm of its source cell.
TEST(WorksheetCellPatch, RegeneratedDynamicFormulaKeepsTheSourceMetadataIndex) {
    namespace fm = gridmint::workbook::formula_metadata;
    gridmint::workbook::FormulaCell formula;
    formula.set_text("SEQUENCE(3)");
    formula.set_metadata(fm::DynamicArray{CellRange::create(at("A1"), at("A3")).value(), false});
    CellEdit edit = number_cell(0);
    // Replaces the placeholder number, keeping the write action and the regenerate flag that
    // number_cell set.
    edit.cell = CellRecord::make(CellContent::formula(formula), NumberFormat{});
    CellEditMap edits;
    edits.emplace(at("A1"), edit);
    auto out = patch(sheet("<sheetData><row r=\"1\"><c r=\"A1\" cm='3'><f t=\"array\" "
                           "ref=\"A1:A3\">SEQUENCE(2)</f>"
                           "<v>1</v></c></row></sheetData>"),
                     edits);
    ASSERT_TRUE(out) << out.error().text();
    // The source quotes the index with apostrophes and the output uses double quotes, so the value
    // is carried over and the tag is written anew. The new formula text must also have displaced
    // SEQUENCE(2).
    EXPECT_NE(out->find("<c r=\"A1\" cm=\"3\"><f"), std::string::npos) << *out;
    EXPECT_EQ(out->find("SEQUENCE(2)"), std::string::npos) << *out;
}

// Only ref changes. It moves behind the other attributes, y is requoted with double quotes, and
// the separate closing tag is kept. A range of one cell is written as C3 and not C3:C3, and no
// range at all gives A1.
TEST(WorksheetCellPatch, DimensionFollowsTheUsedRange) {
    const std::string source =
        "<worksheet><dimension x=\"1\" ref=\"A1:Z9\" y='2'></dimension><sheetData/></worksheet>";
    CellEditMap edits;
    edits.emplace(at("A1"), number_cell(1));
    struct Case {
        std::optional<CellRange> used;
        std::string_view tag;
    };
    const Case cases[] = {
        {CellRange::create(at("B2"), at("D9")).value(),
         "<dimension x=\"1\" y=\"2\" ref=\"B2:D9\">"},
        {CellRange::create(at("C3"), at("C3")).value(), "<dimension x=\"1\" y=\"2\" ref=\"C3\">"},
        {std::nullopt, "<dimension x=\"1\" y=\"2\" ref=\"A1\">"},
    };
    for (const Case& c : cases) {
        auto out = patch(source, edits, c.used);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_NE(out->find(std::string(c.tag) + "</dimension>"), std::string::npos) << *out;
    }
}

TEST(WorksheetCellPatch, RefusesRowsAndCellsOutOfOrder) {
    CellEditMap edits;
    // The edit sits in row 1, while several of the faulty rows come later, so order is checked
    // beyond the place where the edit lands.
    edits.emplace(at("A1"), number_cell(1));
    struct Case {
        std::string sheet_data;
        // Holds no value where the refusal comes without a detail text, as for a row number that
        // does not parse.
        std::optional<std::string> detail;
    };
    // A repeated row number counts as out of order just like a falling one. The cell-order text
    // also covers a row or cell without r and a cell whose reference names another row, such as B1
    // inside row 2.
    const Case cases[] = {
        {"<sheetData><row r=\"3\"/><row r=\"3\"/></sheetData>",
         "worksheet rows are not in ascending order"},
        {"<sheetData><row r=\"3\"/><row r=\"2\"/></sheetData>",
         "worksheet rows are not in ascending order"},
        {"<sheetData><row/></sheetData>", "worksheet cells are not in ascending column order"},
        {"<sheetData><row r=\"2\"><c r=\"B1\"/></row></sheetData>",
         "worksheet cells are not in ascending column order"},
        {"<sheetData><row r=\"2\"><c r=\"B2\"/><c r=\"A2\"/></row></sheetData>",
         "worksheet cells are not in ascending column order"},
        {"<sheetData><row r=\"2\"><c/></row></sheetData>",
         "worksheet cells are not in ascending column order"},
        {"<sheetData><row r=\"x\"/></sheetData>", std::nullopt},
        // The patcher cannot tell which branch's cells an edit replaces.
        {"<sheetData><row r=\"1\"><AlternateContent><Choice><c r=\"A1\"/></Choice>"
         "</AlternateContent></row></sheetData>",
         "worksheet cell table holds markup-compatibility alternatives"},
    };
    for (const Case& c : cases) {
        auto out = patch(sheet(c.sheet_data), edits);
        ASSERT_FALSE(out) << c.sheet_data;
        EXPECT_EQ(out.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
        EXPECT_EQ(out.error().detail(), c.detail) << c.sheet_data;
        EXPECT_EQ(out.error().source_id(), std::string(kPart));
    }
    // Alternatives that hold no edited cell or row are copied, in the cell table and out.
    for (std::string_view kept :
         {"<sheetData><row r=\"1\"><AlternateContent><Choice><c r=\"B1\"/></Choice>"
          "</AlternateContent></row></sheetData>",
          "<sheetData><AlternateContent><Choice><row r=\"2\"/></Choice></AlternateContent>"
          "</sheetData>",
          "<sheetData/><AlternateContent><Choice/></AlternateContent>"}) {
        auto copied = patch(sheet(kept), edits);
        ASSERT_TRUE(copied) << kept << ": " << copied.error().text();
        // Compares from the opening tag up to the first closing tag, because the inserted A1
        // changes the text around the alternatives.
        const std::string_view alternate = kept.substr(kept.find("<AlternateContent>"));
        EXPECT_NE(copied->find(alternate.substr(0, alternate.find("</AlternateContent>"))),
                  std::string::npos)
            << *copied;
    }
    // Here the alternatives hold row 1 itself, or a cell without a reference inside row 1, so the
    // target A1 cannot be told apart from them and the patch is refused.
    for (std::string_view refused :
         {"<sheetData><AlternateContent><Choice><row r=\"1\"/></Choice></AlternateContent>"
          "</sheetData>",
          "<sheetData><row r=\"1\"><AlternateContent><Choice><c/></Choice></AlternateContent>"
          "</row></sheetData>"}) {
        auto out = patch(sheet(refused), edits);
        ASSERT_FALSE(out) << refused;
        EXPECT_EQ(out.error().detail(),
                  "worksheet cell table holds markup-compatibility alternatives");
    }
    // The root must be a worksheet and sheetData its direct child; a table nested one level deeper
    // does not count.
    for (std::string_view source :
         {"<sheet><sheetData/></sheet>", "<worksheet><x><sheetData></sheetData></x></worksheet>"}) {
        auto out = patch(source, edits);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().detail(), "worksheet does not contain sheetData");
    }
}

TEST(WorksheetCellPatch, CellReferencesFollowTheA1Rule) {
    struct Case {
        std::string_view r;
        bool accepted;
    };
    // Lower case is accepted. XFD1048576 is the last cell of the grid, so XFE1 is one column too
    // far and A1048577 one row too far.
    const Case cases[] = {{"a1", true},  {"XFD1048576", true}, {"XFE1", false}, {"A1048577", false},
                          {"A0", false}, {"$A$1", false},      {"A1B", false}};
    for (const Case& c : cases) {
        // Only A1 is asked for, yet the other references are still parsed: XFE1 makes the scan
        // fail although nobody asked about it.
        std::set<CellAddress> cells{at("A1")};
        auto styles = scan_edited_cell_styles(
            "<worksheet><c r=\"" + std::string(c.r) + "\"/></worksheet>", kPart, cells, {});
        EXPECT_EQ(styles.has_value(), c.accepted) << c.r;
        if (!styles) {
            EXPECT_NE(styles.error().cause_as<WorkbookModelError>(), nullptr) << c.r;
        }
    }
}

TEST(WorksheetCellPatch, ScanReportsTheStylesOfAskedCells) {
    const std::string source = sheet(
        "<sheetData><row r=\"1\"><c r=\"A1\" s=\"+12\"/><c r=\"B1\"/><c r=\"C1\" "
        "s=\"bad\"/></row></sheetData>");
    // A1 reads as 12 despite the plus sign, and B1, without s, reads as 0. C1 is not asked for, so
    // its unreadable style does no harm. D1 is asked for but not in the sheet, and it is left out
    // of the result without an error.
    auto styles = scan_edited_cell_styles(source, kPart, {at("A1"), at("B1"), at("D1")}, {});
    ASSERT_TRUE(styles) << styles.error().text();
    EXPECT_EQ(*styles, (EditedCellStyles{{at("A1"), 12}, {at("B1"), 0}}));
    auto refused = scan_edited_cell_styles(
        sheet("<sheetData><row r=\"1\"><c r=\"A1\" s=\"-1\"/></row></sheetData>"), kPart,
        {at("A1")}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
}

// The result has two layers: the outer one says whether the conversion succeeded, the inner one
// whether there is a value to write. Having no value is a success with an empty inner layer, while
// a blank value is refused.
TEST(WorksheetCellPatch, CachedValueTexts) {
    using gridmint::workbook::ErrorValue;
    EXPECT_EQ(cached_value_text(CellValue::logical(true), kPart)->value().text, "1");
    EXPECT_EQ(cached_value_text(CellValue::logical(true), kPart)->value().type_word, "b");
    EXPECT_EQ(cached_value_text(CellValue::error(ErrorValue::NA), kPart)->value().text, "#N/A");
    EXPECT_EQ(cached_value_text(CellValue::error(ErrorValue::NA), kPart)->value().type_word, "e");
    EXPECT_EQ(cached_value_text(CellValue::text("abc"), kPart)->value().type_word, "str");
    EXPECT_EQ(cached_value_text(CellValue::number(0.5), kPart)->value().text, "0.5");
    EXPECT_EQ(cached_value_text(CellValue::number(0.5), kPart)->value().type_word, "n");
    EXPECT_FALSE(cached_value_text(std::nullopt, kPart)->has_value());
    auto blank = cached_value_text(CellValue::blank(), kPart);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), XlsxWriteErrorKind::UnsupportedResultMaterialization);
    EXPECT_EQ(blank.error().source_id(), std::string(kPart));
}

}  // namespace
