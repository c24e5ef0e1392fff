/*
 * Opens whole packages, mostly ZIP archives built in memory, and checks the model, the
 * presentation and the diagnostics that come out, or the error's kind, detail and source. Helpers
 * such as package_with and sheets_package put test XML into an otherwise minimal package, and
 * read() turns it into bytes and opens it under the given limits. Each test builds its own
 * package, so none depends on another having run. Two tests write to the temporary directory
 * because they go through read_workbook_file, and the last one reads stored files made by other
 * tools.
 */
#include "xlsx/reader/package_reader.hpp"

#include "calculation/persistent_store/radix_iter.hpp"
#include "xlsx/test_zip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace gridmint::xlsx::reader {
namespace {

using test::TestZip;
using workbook::CellValue;

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The r prefix is bound here because some bodies refer to other parts through r:id, as the
// tablePart elements do; without the declaration those bodies would not be namespace-well-formed.
std::string worksheet(const std::string& body) {
    return std::string("<worksheet xmlns=\"") + kMain +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
           body + "</worksheet>";
}

// The minimal package with its worksheet replaced and, optionally, a shared-string part.
TestZip package_with(const std::string& sheet_xml, const std::string& shared_strings = "",
                     const std::string& extra_workbook_rels = "") {
    TestZip zip;
    std::string types = test::kMinimalContentTypes;
    std::string rels = test::kMinimalWorkbookRels;
    // An empty string means there is no shared-string part. The content type, the relationship
    // and, further down, the entry itself depend on the same condition and have to change
    // together, or the package would name a part it lacks or hold one that nothing points to.
    if (!shared_strings.empty()) {
        types.insert(types.find("</Types>"),
                     "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
                     "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>");
        rels.insert(rels.find("</Relationships>"),
                    "<Relationship Id=\"rId9\" "
                    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>");
    }
    // Goes in before the closing tag, which must be present: insert at npos throws
    // std::out_of_range. The extra relationships must avoid rId9, the id taken above by the shared
    // strings; the macro test uses rId7 and rId8.
    rels.insert(rels.find("</Relationships>"), extra_workbook_rels);
    zip.add("[Content_Types].xml", types);
    zip.add("_rels/.rels", test::kMinimalPackageRels);
    zip.add("xl/workbook.xml", test::kMinimalWorkbook);
    zip.add("xl/_rels/workbook.xml.rels", rels);
    zip.add("xl/worksheets/sheet1.xml", sheet_xml);
    if (!shared_strings.empty()) zip.add("xl/sharedStrings.xml", shared_strings);
    return zip;
}

// The archive bytes are a local that is gone once this returns, so the tests also rely on the
// opened workbook owning its texts and cells and keeping no view into the input.
std::expected<OpenedWorkbook, XlsxReadError> read(const TestZip& zip, XlsxReadLimits limits = {}) {
    const std::vector<unsigned char> bytes = zip.bytes();
    return read_workbook_archive(bytes, limits);
}

// One cell for each way of writing a value, and a shared formula with one follower. The spaces
// matter: the number " 12 " reads as 12, while the str cell " x " keeps both of its spaces. F1
// splits its text over two runs, which are joined to "inline".
TEST(PackageReader, CellsOfEveryTypeAndSharedFormulas) {
    const std::string sst =
        std::string("<sst xmlns=\"") + kMain + "\"><si><t>one</t></si><si><t>two</t></si></sst>";
    auto opened = read(package_with(
        worksheet(
            "<sheetData><row r=\"1\"><c r=\"A1\"><v> 12 </v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
            "<c r=\"C1\" t=\"b\"><v>1</v></c><c r=\"D1\" t=\"e\"><v>#N/A</v></c>"
            "<c r=\"E1\" t=\"str\"><v> x </v></c><c r=\"F1\" "
            "t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>"
            "<c r=\"G1\"/></row>"
            "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:D2\" "
            "si=\"0\">A1+$A$1+A$1+$A1</f><v>3</v></c>"
            "<c r=\"C2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
            "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>1</v></c></row></sheetData>"),
        sst));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& sheet = opened->model.sheets()[0];
    // Six cells from row 1, two from row 2 and one from row 3 make nine. G1 has neither value nor
    // formula, so it is not stored and looks up as null below.
    EXPECT_EQ(sheet.cell_count(), 9u);
    EXPECT_EQ(sheet.cell(1, 1)->content.as_literal(), CellValue::number(12));
    EXPECT_EQ(sheet.cell(1, 2)->content.as_literal(), CellValue::text("two"));
    EXPECT_EQ(sheet.cell(1, 3)->content.as_literal(), CellValue::logical(true));
    EXPECT_EQ(sheet.cell(1, 4)->content.as_literal(), CellValue::error(workbook::ErrorValue::NA));
    EXPECT_EQ(sheet.cell(1, 5)->content.as_literal(), CellValue::text(" x "));
    EXPECT_EQ(sheet.cell(1, 6)->content.as_literal(), CellValue::text("inline"));
    EXPECT_EQ(sheet.cell(1, 7), nullptr);
    // C2 lies one column right of the anchor B2, so only relative columns move: A1 becomes B1 and
    // A$1 becomes B$1, while $A$1 and $A1 stay. The row is the same, so the relative row of $A1
    // does not change either.
    const workbook::FormulaCell& follower = sheet.cell(2, 3)->content.as_formula();
    EXPECT_EQ(follower.text(), "B1+$A$1+B$1+$A1");
    EXPECT_EQ(follower.source_value(),
              workbook::SourceValueState::saved_value(CellValue::number(4)));
    // Cells naming one shared string share its text.
    EXPECT_EQ(sheet.cell(1, 2)->content.as_literal().as_shared_text().get(),
              sheet.cell(3, 1)->content.as_literal().as_shared_text().get());
    EXPECT_EQ(opened->model.provenance().provider.name, "gridmint");
}

// Inline texts (and str cells) of equal characters share one object, as the cells naming
// one shared string do; texts that differ in any character, case included, stay apart.
TEST(PackageReader, CellsOfEqualInlineTextsShareOneObject) {
    auto inline_cell = [](const std::string& ref, const std::string& text) {
        return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
    };
    auto opened = read(package_with(
        worksheet("<sheetData><row r=\"1\">" + inline_cell("A1", "North") +
                  inline_cell("B1", "South") + "</row><row r=\"2\">" + inline_cell("A2", "North") +
                  "<c r=\"B2\" t=\"str\"><v>North</v></c>" + inline_cell("C2", "north") +
                  inline_cell("D2", "South") + "</row></sheetData>")));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& sheet = opened->model.sheets()[0];
    // B2 is written as a str cell and the other five as inline strings, so the list also checks
    // that sharing works across the two ways of writing a text.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> cells = {
        {1, 1, "North"}, {1, 2, "South"}, {2, 1, "North"},
        {2, 2, "North"}, {2, 3, "north"}, {2, 4, "South"}};
    // Maps each text to the address of the first object seen for it; the pointers stay valid
    // because the opened workbook outlives the map.
    std::map<std::string, const std::string*> object_of;
    for (const auto& [row, column, text] : cells) {
        const CellValue& value = sheet.cell(row, column)->content.as_literal();
        EXPECT_EQ(value, CellValue::text(text)) << row << "," << column;
        const std::string* object = value.as_shared_text().get();
        // emplace leaves an existing entry alone, so first->second is the object of the earliest
        // cell with this text. A later cell holding an equal but separate copy fails the
        // comparison that follows.
        auto [first, fresh] = object_of.emplace(text, object);
        EXPECT_EQ(first->second, object) << row << "," << column;
    }
    // Six cells reduce to three objects: North, South and north. The two inequalities then rule
    // out that different texts ended up at one address.
    EXPECT_EQ(object_of.size(), 3u);
    EXPECT_NE(object_of["North"], object_of["north"]);
    EXPECT_NE(object_of["North"], object_of["South"]);
}

// The followers of one shared-formula group hold one metadata part between them; each
// other formula keeps its own parts.
TEST(PackageReader, FollowersOfASharedGroupShareOneMetadataPart) {
    namespace fm = workbook::formula_metadata;
    auto opened = read(package_with(
        worksheet("<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A3\" "
                  "si=\"0\">B1*2</f><v>2</v></c>"
                  "<c r=\"C1\"><f t=\"array\" ref=\"C1:C2\">B1:B2</f><v>1</v></c>"
                  "<c r=\"E1\"><f ca=\"1\">NOW()</f></c></row>"
                  "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
                  "<row r=\"3\"><c r=\"A3\" t=\"str\"><f t=\"shared\" "
                  "si=\"0\"/><v>x</v></c></row></sheetData>")));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& sheet = opened->model.sheets()[0];
    const workbook::FormulaCell& anchor = sheet.cell(1, 1)->content.as_formula();
    const workbook::FormulaCell& second = sheet.cell(2, 1)->content.as_formula();
    const workbook::FormulaCell& third = sheet.cell(3, 1)->content.as_formula();
    // Pointers are compared, not contents: equal but separately allocated metadata would pass a
    // value comparison and still cost memory for each follower. The anchor has a part of its own,
    // distinct from the one its followers share.
    EXPECT_EQ(second.shared_metadata().get(), third.shared_metadata().get());
    EXPECT_NE(anchor.shared_metadata().get(), second.shared_metadata().get());
    // A follower records the group index 0 and the anchor's address A1, with the last field empty.
    // The text is not held in the metadata; it comes from moving the anchor's B1*2 down two rows,
    // which gives B3*2 for A3.
    EXPECT_EQ(third.metadata(),
              (workbook::FormulaMetadata{
                  fm::Shared{0, workbook::CellAddress::create(1, 1).value(), std::nullopt}}));
    EXPECT_EQ(third.text(), "B3*2");
    EXPECT_EQ(third.source_value(), workbook::SourceValueState::saved_value(CellValue::text("x")));
    const workbook::FormulaCell& array = sheet.cell(1, 3)->content.as_formula();
    EXPECT_TRUE(std::holds_alternative<fm::LegacyArray>(array.metadata()));
    // The array over C1:C2 is registered as one range. C2 has no cell element, and the list of
    // formula cells further down does not contain it, so covering a cell does not make it a
    // formula cell.
    EXPECT_EQ(sheet.array_formula_ranges().size(), 1u);
    const workbook::FormulaCell& volatile_formula = sheet.cell(1, 5)->content.as_formula();
    EXPECT_TRUE(volatile_formula.always_calculate());
    // A normal formula has no metadata object at all, so code that follows this pointer has to
    // allow for null. E1 also has no v element, which reads as a missing result and not as a blank
    // or zero one.
    EXPECT_EQ(volatile_formula.shared_metadata().get(), nullptr);
    EXPECT_EQ(volatile_formula.source_kind(), workbook::SourceValueState::Kind::Missing);
    EXPECT_EQ(sheet.formula_cells(),
              (workbook::PositionSet{{1, 1}, {1, 3}, {1, 5}, {2, 1}, {3, 1}}));
}

// Each fragment lands inside one unnumbered row, which reads as row 1. The B4 case closes that row
// itself and opens row 3, so the cell's reference disagrees with its row. The shared formula on
// A1048576 fails because its follower is one row down, past the last row of a sheet; 2023-02-29
// fails because 2023 is no leap year, and 1e400 because it is beyond the range of a double.
TEST(PackageReader, CellErrors) {
    struct Case {
        const char* cells;
        XlsxReadErrorKind kind;
        // Holds the offending text where one value is to blame, or a fixed phrase where something
        // is absent. The comparison is exact, so a case with nullopt also requires that the error
        // has no detail.
        std::optional<std::string> detail;
    } cases[] = {
        {"<c r=\"A1\" t=\"x\"/>", XlsxReadErrorKind::UnsupportedCellType, "x"},
        {"<c r=\"A1\" t=\"d\"><v>2023-02-29</v></c>", XlsxReadErrorKind::InvalidCellValue,
         "2023-02-29"},
        {"<c r=\"XFD1\"/><c/>", XlsxReadErrorKind::InvalidCellReference, "missing attribute r"},
        {"<c r=\"A1\" t=\"b\"><v>true</v></c>", XlsxReadErrorKind::InvalidCellValue, "true"},
        {"<c r=\"A1\"><v>1e400</v></c>", XlsxReadErrorKind::InvalidCellValue, std::nullopt},
        {"<c r=\"A1\" t=\"s\"><v>0</v></c>", XlsxReadErrorKind::InvalidSharedStrings,
         "shared-string cell is present without a shared string part"},
        {"</row><row r=\"3\"><c r=\"B4\"/>", XlsxReadErrorKind::InvalidCellReference, "B4"},
        {"<c r=\"A1\" s=\"1\"><v>1</v></c>", XlsxReadErrorKind::InvalidStyleIndex, "1"},
        {"<c r=\"A1\"><v>1</v></c><c r=\"A1\"><v>2</v></c>", XlsxReadErrorKind::InvalidWorksheet,
         std::nullopt},
        {"<c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">A1048576</f></c><c r=\"A2\"><f "
         "t=\"shared\" si=\"0\"/></c>",
         XlsxReadErrorKind::InvalidFormulaMetadata, "shared formula reference shift failed"},
        {"<c r=\"A1\"><f t=\"shared\" si=\"4\"/></c>", XlsxReadErrorKind::InvalidFormulaMetadata,
         "unknown shared formula group"},
        {"<c r=\"A1\"><f>=A1</f></c>", XlsxReadErrorKind::InvalidFormulaMetadata, std::nullopt},
    };
    for (const Case& c : cases) {
        auto opened = read(package_with(
            worksheet(std::string("<sheetData><row>") + c.cells + "</row></sheetData>")));
        ASSERT_FALSE(opened) << c.cells;
        EXPECT_EQ(opened.error().kind(), c.kind) << c.cells;
        EXPECT_EQ(opened.error().detail(), c.detail) << c.cells;
        // Even the shared-string cell without a string part is blamed on the worksheet, the part
        // that holds the cell, not on the part that is absent.
        EXPECT_EQ(opened.error().source_id(), "xl/worksheets/sheet1.xml") << c.cells;
    }
}

// Cells in the plain shape most writers use are read straight from the worksheet XML's bytes;
// any other shape goes through the XML events. Each sheet here is read as written and
// with every cell tag given a second space (which only the event path reads), and both
// must give the same cells, phonetics and diagnostics, or the same error.
TEST(PackageReader, PlainCellsReadAsTheEventPathReadsThem) {
    // Item 1 carries a reading with two runs, so a plain cell that names it must also produce an
    // annotation; a fast path that only fetched the text would differ from the event path in the
    // presentation.
    const std::string sst =
        std::string("<sst xmlns=\"") + kMain +
        "\"><si><t>one</t></si><si><t>abcd</t><rPh sb=\"0\" eb=\"2\"><t>x</t></rPh>"
        "<rPh sb=\"1\" eb=\"3\"><t>y</t></rPh></si></sst>";
    // Starts from the default limits and lets the caller change one field, so a case states only
    // the limit it is about.
    auto limits_with = [](auto change) {
        XlsxReadLimits limits;
        change(limits);
        return limits;
    };
    const XlsxReadLimits defaults;
    struct Case {
        std::string rows;
        // Applied to both readings of the case. The rewriting adds spaces but no element,
        // attribute or formula character, so limits on depth, attributes, cells and formula bytes
        // must be reached at the same point on either path.
        XlsxReadLimits limits;
    } cases[] = {
        // Values of every type, styles, empty cells and text the reader trims or keeps.
        {"<row r=\"1\"><c r=\"A1\"><v> 12 </v></c><c r=\"B1\" s=\"0\"><v>-1.5E3</v></c>"
         "<c r=\"D1\" s=\"0\"/></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" "
         "t=\"s\"><v>1</v></c>"
         "<c r=\"C2\" t=\"b\"><v>0</v></c><c r=\"D2\" t=\"e\"><v>#DIV/0!</v></c></row>"
         "<row r=\"3\"><c r=\"A3\" t=\"str\"><v> a > b </v></c><c r=\"B3\" t=\"n\"><v>7</v></c><c "
         "r=\"C3\"></c></row>",
         defaults},
        // Formulas: cached results of each type, one that is not decoded, an empty one,
        // brackets and quotes, and a cell of the event path between plain ones.
        {"<row r=\"1\"><c r=\"A1\"><f>B1*2</f><v>4</v></c><c r=\"B1\" "
         "t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>"
         "<c r=\"C1\" t=\"b\"><f>TRUE()</f><v>2</v></c><c r=\"D1\"><f></f><v>3</v></c></row>"
         "<row r=\"2\"><c r=\"A2\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c><c r=\"B2\"><f>SUM(T[[#This "
         "Row],[x]])</f></c>"
         "<c r=\"C2\"><f t=\"shared\" ref=\"C2:D2\" si=\"0\">A2+1</f><v>1</v></c>"
         "<c r=\"D2\"><f t=\"shared\" si=\"0\"/><v>2</v></c></row>",
         defaults},
        // Text with references: the predefined entities (read on the plain path), a
        // character reference and an unknown entity (left to the event path); the formula
        // limit counts the replaced text.
        {"<row r=\"1\"><c r=\"A1\"><f>IF(B1&gt;1,&quot;&lt;&amp;&quot;,&apos;x&apos;!A1)</f></c>"
         "<c r=\"B1\" t=\"str\"><v>&lt;&#65;&gt;</v></c><c r=\"C1\" "
         "t=\"str\"><v>a&amp;&amp;b</v></c></row>",
         defaults},
        {"<row r=\"1\"><c r=\"A1\"><f>&quot;&amp;&quot;</f></c></row>",
         limits_with([](auto& l) { l.max_formula_bytes = 3; })},
        {"<row r=\"1\"><c r=\"A1\" t=\"str\"><v>&foo;</v></c></row>", defaults},
        // Formula elements with attributes: shared groups, an array, and their errors.
        {"<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:A2\">B1:B2</f><v>1</v></c>"
         "<c r=\"B1\"><f t=\"normal\">C1</f></c><c r=\"C1\"><f t=\"shared\" ref=\"C1:C3\" "
         "si=\"7\">D1*2</f></c></row>"
         "<row r=\"2\"><c r=\"C2\"><f t=\"shared\" si=\"7\"></f><v>2</v></c></row>"
         "<row r=\"3\"><c r=\"C3\"><f t=\"shared\" si=\"7\"/></c></row>",
         defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"3\"/></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:B1\" si=\"0\">1</f></c>"
         "<c r=\"C1\"><f t=\"shared\" si=\"0\"/></c></row>",
         defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:B1\" si=\"0\">1</f></c>"
         "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B2\" si=\"0\">2</f></c></row>",
         defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:B1\" si=\"0\">1</f></c>"
         "<c r=\"B1\"><f t=\"shared\" si=\"0\">2</f></c></row>",
         defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"x\"/></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"bogus\">1</f></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f ref=\"A1:\">1</f></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"B1:B2\">1</f></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"0\" si=\"1\"/></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">1</f></c></row>",
         limits_with([](auto& l) { l.max_xml_attributes = 2; })},
        // A row whose default namespace is not the main one: its unprefixed cells are not
        // cells. The prefixed cell's own declaration goes out of scope before the next.
        {"<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
         "<x:row r=\"2\" xmlns:x=\"" +
             std::string(kMain) +
             "\" xmlns=\"urn:other\">"
             "<x:c r=\"A2\" xmlns=\"" +
             std::string(kMain) + "\"/><c r=\"B2\"><v>2</v></c></x:row>",
         defaults},
        // Errors: each in the first of its row's cells.
        {"<row r=\"1\"><c r=\"A1\"><v>1e400</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><v></v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\" t=\"s\"><v>2</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\" t=\"b\"><v>yes</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\" t=\"d\"><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\" s=\"1\"><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\" s=\"x\"><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A2\"><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A0\"><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"A1\"><v>1</v></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f>=B1</f></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f>   </f></c></row>", defaults},
        {"<row r=\"1\"><c r=\"A1\"><f>B1+C1</f></c></row>",
         limits_with([](auto& l) { l.max_formula_bytes = 4; })},
        {"<row r=\"1\"><c r=\"A1\"><f>B1</f></c><c r=\"B1\"><f>C1</f></c></row>",
         limits_with([](auto& l) { l.max_total_formula_bytes = 3; })},
        {"<row r=\"1\"><c r=\"A1\"/><c r=\"B1\"/><c r=\"C1\"/></row>",
         limits_with([](auto& l) { l.max_cells_per_sheet = 2; })},
        {"<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
         limits_with([](auto& l) { l.max_xml_depth = 4; })},
        {"<row r=\"1\"><c r=\"A1\" s=\"0\"><v>1</v></c></row>",
         limits_with([](auto& l) { l.max_xml_attributes = 1; })},
    };
    // Doubles the space in "<c r=" and turns "<c>" into "<c >", which means the same in XML. The
    // search resumes at + 4, behind the inserted space, so a tag is not found twice. Prefixed
    // cells such as "<x:c" do not match and stay as written.
    auto via_events = [](std::string rows) {
        for (std::size_t at = rows.find("<c "); at != std::string::npos;
             at = rows.find("<c ", at + 4))
            rows.insert(at + 2, " ");
        for (std::size_t at = rows.find("<c>"); at != std::string::npos;
             at = rows.find("<c>", at + 4))
            rows.insert(at + 2, " ");
        return rows;
    };
    for (const Case& c : cases) {
        auto plain =
            read(package_with(worksheet("<sheetData>" + c.rows + "</sheetData>"), sst), c.limits);
        auto events =
            read(package_with(worksheet("<sheetData>" + via_events(c.rows) + "</sheetData>"), sst),
                 c.limits);
        // Stops the test when one path accepts what the other refuses, because the code below
        // reads either both errors or both models.
        ASSERT_EQ(plain.has_value(), events.has_value()) << c.rows;
        if (!plain) {
            EXPECT_EQ(plain.error().kind(), events.error().kind()) << c.rows;
            // The full text is compared besides the kind, so the two paths must agree on the
            // detail as well; a caller cannot tell from an error which path found it.
            EXPECT_EQ(plain.error().text(), events.error().text()) << c.rows;
            continue;
        }
        const workbook::Sheet& a = plain->model.sheets()[0];
        const workbook::Sheet& b = events->model.sheets()[0];
        EXPECT_EQ(a.cell_count(), b.cell_count()) << c.rows;
        EXPECT_EQ(a.formula_cells(), b.formula_cells()) << c.rows;
        // Rows 1 to 3 and columns A to D cover the cells written in the cases above. A case that
        // goes past D3 needs wider bounds here, as only the cell count would notice a difference
        // outside them.
        for (std::uint32_t row = 1; row <= 3; ++row)
            for (std::uint32_t column = 1; column <= 4; ++column) {
                const workbook::CellRecord* x = a.cell(row, column);
                const workbook::CellRecord* y = b.cell(row, column);
                // Absence has to match too: a blank cell stored by one path and skipped by the
                // other would fail here, before anything is dereferenced.
                ASSERT_EQ(x == nullptr, y == nullptr) << c.rows << " at " << row << "," << column;
                if (x == nullptr) continue;
                EXPECT_EQ(x->content, y->content) << c.rows << " at " << row << "," << column;
                // The formats are compared by value, because the two workbooks were read
                // separately and need not point to the same format object.
                EXPECT_EQ(*x->format, *y->format) << c.rows << " at " << row << "," << column;
            }
        EXPECT_EQ(plain->presentation.sheets, events->presentation.sheets) << c.rows;
        EXPECT_EQ(plain->diagnostics.size(), events->diagnostics.size()) << c.rows;
    }
    // The plain path did read the first sheet's cells.
    auto opened =
        read(package_with(worksheet("<sheetData>" + cases[0].rows + "</sheetData>"), sst));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& sheet = opened->model.sheets()[0];
    // Two cells are stored from row 1, four from row 2 and two from row 3. D1 has only a style and
    // C3 nothing, and neither is stored. The exact values guard against both paths agreeing on a
    // wrong result, which the comparison alone would let through.
    EXPECT_EQ(sheet.cell_count(), 8u);
    EXPECT_EQ(sheet.cell(1, 2)->content.as_literal(), CellValue::number(-1500));
    EXPECT_EQ(sheet.cell(2, 2)->content.as_literal(), CellValue::text("abcd"));
    EXPECT_EQ(sheet.cell(3, 1)->content.as_literal(), CellValue::text(" a > b "));
    // The shared string's reading reaches the presentation through the plain path as well, under
    // the same row and column as the cell.
    EXPECT_NE(opened->presentation.find(sheet.id())->cell(2, 2), nullptr);
}

// A follower counts against the part's and the archive's size limits with what its cell
// would grow by written out in full (its moved text in a plain <f> element instead of the
// shared reference element): a few bytes of XML per cell may not stand for a long formula
// each, and a sheet whose written form fits the limits opens.
TEST(PackageReader, SharedFormulaFollowersCountAgainstTheSizeLimits) {
    // A sheet of ten followers of one anchor; a follower's reference element
    // <f t="shared" si="0"/> takes 22 bytes, its written form <f>text</f> 7 more than its text.
    auto sheet_of_followers = [](const std::string& text) {
        std::string cells = "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A11\" si=\"0\">" +
                            text + "</f></c></row>";
        for (int row = 2; row <= 11; ++row)
            cells += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
                     "\"><f t=\"shared\" si=\"0\"/></c></row>";
        return worksheet("<sheetData>" + cells + "</sheetData>");
    };
    // The reference is absolute, so moving the formula does not change it: each follower's text is
    // as long as the anchor's, and the sizes below can be worked out. Four characters and 498
    // times "+1" make exactly 1000.
    std::string long_text = "$B$1";
    while (long_text.size() < 1000) long_text += "+1";
    const std::string short_text = "$B$1*2+1";  // 15 bytes written out
    const std::string long_xml = sheet_of_followers(long_text),
                      short_xml = sheet_of_followers(short_text);
    // Each follower grows by 1000 + 7 - 22 = 985 bytes, so the ten add 9850 to the XML. The anchor
    // adds nothing, as its text is already written out in the part.
    const std::uint64_t written =
        long_xml.size() + 10 * (long_text.size() + 7 - 22);  // the part written out

    struct Case {
        // References to the strings built above, which must outlive the array; they avoid copying
        // the long XML into each case.
        const std::string& text;
        const std::string& xml;
        std::uint64_t max_entry_uncompressed_bytes;
        // Counts the whole package, so the cases add 4000 bytes for the other parts. That slack is
        // less than the 9850 bytes of growth: a limit of the raw XML plus 4000 is exceeded, and
        // one of the written size plus 4000 is not.
        std::uint64_t max_total_uncompressed_bytes;
        std::optional<XlsxReadErrorKind> refused;
    } cases[] = {
        {long_text, long_xml, written, 1 << 20, std::nullopt},
        {long_text, long_xml, written - 1, 1 << 20, XlsxReadErrorKind::EntryTooLarge},
        // The other parts of the package take a few kilobytes; the sheet alone fits.
        {long_text, long_xml, 1 << 20, long_xml.size() + 4000,
         XlsxReadErrorKind::TotalUncompressedTooLarge},
        {long_text, long_xml, 1 << 20, written + 4000, std::nullopt},
        // Written out, each follower is shorter than its reference element: nothing is
        // charged, and the part's own size is all it takes (the moved texts were once
        // charged on top of the XML, refusing sheets whose written form fits).
        {short_text, short_xml, short_xml.size(), 1 << 20, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml.size());
        SCOPED_TRACE(c.max_entry_uncompressed_bytes);
        SCOPED_TRACE(c.max_total_uncompressed_bytes);
        XlsxReadLimits limits;
        limits.max_entry_uncompressed_bytes = c.max_entry_uncompressed_bytes;
        limits.max_total_uncompressed_bytes = c.max_total_uncompressed_bytes;
        auto opened = read(package_with(c.xml), limits);
        if (!c.refused) {
            ASSERT_TRUE(opened) << opened.error().text();
            // A11 is the last follower, ten rows from the anchor. Its text must equal the
            // anchor's, since the formula has only an absolute reference.
            EXPECT_EQ(opened->model.sheets()[0].cell(11, 1)->content.as_formula().text(), c.text);
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), *c.refused);
    }
    XlsxReadLimits limits;
    // One byte under the written size. The message gives the size the part expands to, because the
    // size of the entry in the archive is well below the limit and would not explain the refusal.
    limits.max_entry_uncompressed_bytes = written - 1;
    EXPECT_EQ(
        read(package_with(long_xml), limits).error().text(),
        "uncompressed ZIP entry exceeds the configured limit: shared formulas expand the part to " +
            std::to_string(written) + " bytes");
}

// A package of several sheets, optional defined names (the content of definedNames) and an
// optional shared-string part.
TestZip sheets_package(const std::vector<std::string>& sheet_bodies,
                       const std::string& defined_names = "",
                       const std::string& shared_strings = "") {
    std::string types = test::kMinimalContentTypes;
    std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::string sheets;
    // Writes an override for a part; both kinds used here differ only in the word before "+xml".
    // Each call inserts before the closing tag, so the overrides end up in the order of the calls.
    auto insert_type = [&](const std::string& part, const std::string& type) {
        types.insert(types.find("</Types>"),
                     "<Override PartName=\"/" + part +
                         "\" ContentType=\"application/vnd.openxmlformats-officedocument."
                         "spreadsheetml." +
                         type + "+xml\"/>");
    };
    TestZip zip;
    // Starts at the second sheet because the minimal content types already cover sheet1.xml, as
    // package_with shows by adding that part without an override.
    for (std::size_t i = 1; i < sheet_bodies.size(); ++i)
        insert_type("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", "worksheet");
    // One number ties together the relationship id, the sheet id, the sheet name and the part
    // name: the second body becomes S2, sheetId 2, rId2 and sheet2.xml. Expected source ids in the
    // tests follow from a body's place in the list.
    for (std::size_t i = 0; i < sheet_bodies.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        rels += "<Relationship Id=\"rId" + n +
                "\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "worksheet\" "
                "Target=\"worksheets/sheet" +
                n + ".xml\"/>";
        sheets += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        zip.add("xl/worksheets/sheet" + n + ".xml", worksheet(sheet_bodies[i]));
    }
    // rId99 stays clear of the sheets' own ids, which run from rId1 upwards; a package of 99
    // sheets would collide with it.
    if (!shared_strings.empty()) {
        insert_type("xl/sharedStrings.xml", "sharedStrings");
        rels +=
            "<Relationship Id=\"rId99\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>";
        zip.add("xl/sharedStrings.xml",
                std::string("<sst xmlns=\"") + kMain + "\">" + shared_strings + "</sst>");
    }
    // Added after the worksheets, so the package also relies on the reader finding parts by name
    // and not by their order in the archive.
    zip.add("[Content_Types].xml", types);
    zip.add("_rels/.rels", test::kMinimalPackageRels);
    zip.add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
    // Without names the definedNames element is left out altogether and not written empty, so the
    // other tests keep the plainest workbook part.
    zip.add(
        "xl/workbook.xml",
        std::string("<workbook xmlns=\"") + kMain +
            "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
            "<sheets>" +
            sheets + "</sheets>" +
            (defined_names.empty() ? "" : "<definedNames>" + defined_names + "</definedNames>") +
            "</workbook>");
    return zip;
}

// The workbook-wide counts and the shared-string sizes, each one over its limit and at it.
TEST(PackageReader, WorkbookLimits) {
    // The cells are empty and would not be stored, yet they count towards max_cells.
    const std::string two_cells =
        "<sheetData><row r=\"1\"><c r=\"A1\"/><c r=\"B1\"/></row></sheetData>";
    // The two ranges do not overlap, so neither is dropped and the counts of two per sheet and
    // four per workbook depend on the limit alone.
    const std::string merged =
        "<sheetData/><mergeCells><mergeCell ref=\"A1:B2\"/><mergeCell ref=\"D1:E2\"/></mergeCells>";
    const std::string tables =
        "<sheetData/><tableParts count=\"2\"><tablePart r:id=\"rId1\"/><tablePart r:id=\"rId2\"/>"
        "</tableParts>";
    const std::string names =
        "<definedName name=\"a\">1</definedName><definedName name=\"b\">2</definedName>";
    // Two strings of four bytes, eight in total. A limit of 3 on a single string fails on its
    // length, and a limit of 7 on the total passes each string and fails on their sum.
    const std::string strings = "<si><t>abcd</t></si><si><t>efgh</t></si>";
    struct Case {
        const char* why;
        TestZip zip;
        // Changes one limit and leaves the others at their defaults, so the kind of the error
        // points to that limit.
        std::function<void(XlsxReadLimits&)> narrow;
        XlsxReadErrorKind kind;
        // Shows where the count ran over. With two cells in each sheet and a limit of 3, the first
        // sheet passes and the fourth cell, in sheet2.xml, is refused; a count restarted for each
        // sheet would let both through.
        std::string source_id;
    } cases[] = {
        {"four cells in two sheets", sheets_package({two_cells, two_cells}),
         [](auto& l) { l.max_cells = 3; }, XlsxReadErrorKind::TooManyCells,
         "xl/worksheets/sheet2.xml"},
        {"four merged ranges in two sheets", sheets_package({merged, merged}),
         [](auto& l) { l.max_merged_ranges = 3; }, XlsxReadErrorKind::TooManyMergedRanges,
         "xl/worksheets/sheet2.xml"},
        {"two table parts", sheets_package({tables}), [](auto& l) { l.max_tables = 1; },
         XlsxReadErrorKind::TooManyTables, "xl/worksheets/sheet1.xml"},
        {"two defined names", sheets_package({"<sheetData/>"}, names),
         [](auto& l) { l.max_defined_names = 1; }, XlsxReadErrorKind::TooManyDefinedNames,
         "xl/workbook.xml"},
        {"a string of four bytes", sheets_package({"<sheetData/>"}, "", strings),
         [](auto& l) { l.max_shared_string_bytes = 3; }, XlsxReadErrorKind::SharedStringTooLarge,
         "xl/sharedStrings.xml"},
        {"strings of eight bytes", sheets_package({"<sheetData/>"}, "", strings),
         [](auto& l) { l.max_total_shared_string_bytes = 7; },
         XlsxReadErrorKind::TotalSharedStringsTooLarge, "xl/sharedStrings.xml"},
    };
    for (const Case& c : cases) {
        XlsxReadLimits limits;
        c.narrow(limits);
        auto refused = read(c.zip, limits);
        ASSERT_FALSE(refused) << c.why;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.why;
        EXPECT_EQ(refused.error().source_id(), c.source_id) << c.why;
    }
    // At their limits the same packages open (the tables' parts are missing, which only
    // drops them).
    XlsxReadLimits at;
    // The exact totals of the packages above, set all at once. Each package must pass the limits
    // of the other cases too, and one more or less in a package's contents means changing these
    // numbers.
    at.max_cells = 4;
    at.max_merged_ranges = 4;
    at.max_tables = 2;
    at.max_defined_names = 2;
    at.max_shared_string_bytes = 4;
    at.max_total_shared_string_bytes = 8;
    for (const Case& c : cases) EXPECT_TRUE(read(c.zip, at)) << c.why;
}

// Empty cells are not stored, but three of them exceed a limit of two: the limit bounds the
// elements the reader has to work through, not what ends up in the model.
TEST(PackageReader, CellLimitsCountEveryCellElement) {
    XlsxReadLimits limits;
    limits.max_cells_per_sheet = 2;
    auto opened = read(
        package_with(worksheet(
            "<sheetData><row r=\"1\"><c r=\"A1\"/><c r=\"B1\"/><c r=\"C1\"/></row></sheetData>")),
        limits);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), XlsxReadErrorKind::TooManyCellsInSheet);
}

// The dimension only sizes the reader's buffers: one that is missing, too small, too
// large, malformed or given after the cells reads the same cells, and is never an error.
TEST(PackageReader, TheDimensionIsAHintThatNeverChangesTheCells) {
    const std::string cells =
        "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>2</v></c></row>"
        "<row r=\"5\"><c r=\"B5\"><v>3</v></c></row><row r=\"6\"><c r=\"A6\"/></row></sheetData>";
    const char* dimensions[] = {"",
                                "<dimension ref=\"A1:C5\"/>",
                                "<dimension ref=\"A1\"/>",
                                "<dimension ref=\"A1:XFD1048576\"/>",
                                "<dimension ref=\"C5:A1\"/>",
                                "<dimension ref=\"not a range\"/>",
                                "<dimension/>"};
    for (const char* dimension : dimensions) {
        // Placed after the cells, the dimension arrives when they have been read. The empty string
        // gives the same body both times and stands for a sheet without one.
        for (bool after : {false, true}) {
            const std::string body = after ? cells + dimension : dimension + cells;
            auto opened = read(package_with(worksheet(body)));
            ASSERT_TRUE(opened) << body << ": " << opened.error().text();
            const workbook::Sheet& sheet = opened->model.sheets()[0];
            // Four cells are written, but A6 is empty and not stored, so three remain, whatever
            // the dimension claims.
            EXPECT_EQ(sheet.cell_count(), 3u) << body;
            EXPECT_EQ(sheet.cell(1, 1)->content.as_literal(), CellValue::number(1)) << body;
            EXPECT_EQ(sheet.cell(1, 3)->content.as_literal(), CellValue::number(2)) << body;
            EXPECT_EQ(sheet.cell(5, 2)->content.as_literal(), CellValue::number(3)) << body;
            // Rows 1 to 5 and columns 1 to 3, taken from the stored cells A1, C1 and B5. The blank
            // A6 does not stretch it to row 6, and neither does a dimension that reaches
            // XFD1048576.
            EXPECT_EQ(sheet.used_range(), (workbook::UsedRange{1, 1, 5, 3})) << body;
        }
    }
}

TEST(PackageReader, MergedRangesKeepTheFirstOfOverlaps) {
    auto opened = read(package_with(
        worksheet("<sheetData/><mergeCells><mergeCell ref=\"B2:C3\"/><mergeCell ref=\"A1:B2\"/>"
                  "<mergeCell ref=\"C3:C3\"/><mergeCell ref=\"b2:a1\"/></mergeCells>")));
    ASSERT_TRUE(opened) << opened.error().text();
    // The first range is the first by position in the sheet, not in the file: A1:B2 is written
    // after B2:C3 and still wins, because it starts higher up. The two overlap at B2.
    const auto& ranges = opened->model.sheets()[0].merged_ranges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].start().to_a1(), "A1");
    // The single cell and the reversed b2:a1 are reported in file order, while the overlap comes
    // last although its range was written first; overlaps are settled after the references have
    // been read.
    ASSERT_EQ(opened->diagnostics.size(), 3u);
    EXPECT_EQ(opened->diagnostics[0].code(), "xlsx.merged_range.single_cell");
    EXPECT_EQ(opened->diagnostics[1].code(), "xlsx.merged_range.invalid");
    EXPECT_EQ(opened->diagnostics[2].code(), "xlsx.merged_range.overlap");
    EXPECT_EQ(opened->diagnostics[2].message(),
              "merged range overlaps an earlier merged range and was dropped: B2:C3");
}

// The minimal package with a cell metadata part whose first block marks a dynamic-array
// formula and whose second does not.
TestZip package_with_metadata(const std::string& sheet_xml) {
    TestZip zip;
    std::string types = test::kMinimalContentTypes;
    // The override, the relationship and the entry for the metadata part belong together, as with
    // the shared strings in package_with. Reusing rId9 is harmless, since this package has no
    // shared strings.
    types.insert(types.find("</Types>"),
                 "<Override PartName=\"/xl/metadata.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml\"/>");
    std::string rels = test::kMinimalWorkbookRels;
    rels.insert(
        rels.find("</Relationships>"),
        "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/sheetMetadata\" Target=\"metadata.xml\"/>");
    // XLDAPR is type 1 here, so the first block's t="1" reaches the fDynamic properties and is
    // flagged. The second block names type 2, OTHER, which has no future metadata and reads as not
    // dynamic.
    const std::string metadata =
        std::string("<metadata xmlns=\"") + kMain +
        "\" xmlns:xda=\"http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray\">"
        "<metadataTypes><metadataType name=\"XLDAPR\"/><metadataType "
        "name=\"OTHER\"/></metadataTypes>"
        "<futureMetadata name=\"XLDAPR\"><bk><extLst><ext uri=\"{x}\"><xda:dynamicArrayProperties "
        "fDynamic=\"1\"/>"
        "</ext></extLst></bk></futureMetadata>"
        "<cellMetadata><bk><rc t=\"1\" v=\"0\"/></bk><bk><rc t=\"2\" "
        "v=\"0\"/></bk></cellMetadata></metadata>";
    zip.add("[Content_Types].xml", types);
    zip.add("_rels/.rels", test::kMinimalPackageRels);
    zip.add("xl/workbook.xml", test::kMinimalWorkbook);
    zip.add("xl/_rels/workbook.xml.rels", rels);
    zip.add("xl/worksheets/sheet1.xml", sheet_xml);
    zip.add("xl/metadata.xml", metadata);
    return zip;
}

TEST(PackageReader, CellMetadataMarksDynamicArrayFormulas) {
    namespace fm = workbook::formula_metadata;
    // cm counts blocks from 1, so cm="1" is the flagged block and cm="2" the other one. The four
    // cells cover the flag on an array formula and on a plain one, and the unflagged block on a
    // formula and on a number.
    auto opened = read(package_with_metadata(worksheet(
        "<sheetData><row r=\"1\"><c r=\"A1\" cm=\"1\"><f t=\"array\" "
        "ref=\"A1:A3\">SEQUENCE(3)</f><v>1</v></c>"
        "<c r=\"B1\" cm=\"1\"><f>SORT(C1:C2)</f></c>"
        "<c r=\"C1\" cm=\"2\"><f>1+1</f></c><c r=\"D1\" cm=\"2\"><v>5</v></c></row></sheetData>")));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& sheet = opened->model.sheets()[0];
    const auto range = workbook::CellRange::create(*workbook::CellAddress::create(1, 1),
                                                   *workbook::CellAddress::create(3, 1));
    // The flag turns an array formula into a dynamic one that keeps its ref as range. B1 has no
    // ref, so its range stays empty, and C1 points to the block without the flag and remains a
    // normal formula.
    EXPECT_EQ(sheet.cell(1, 1)->content.as_formula().metadata(),
              workbook::FormulaMetadata(fm::DynamicArray{*range}));
    EXPECT_EQ(sheet.cell(1, 2)->content.as_formula().metadata(),
              workbook::FormulaMetadata(fm::DynamicArray{}));
    EXPECT_EQ(sheet.cell(1, 3)->content.as_formula().metadata(),
              workbook::FormulaMetadata(fm::Normal{}));
    EXPECT_EQ(sheet.cell(1, 4)->content.as_literal(), CellValue::number(5));
}

TEST(PackageReader, CellMetadataErrors) {
    struct Case {
        const char* cells;
        // Chooses the package. Only the first case goes without the metadata part, which makes any
        // cm an error; in the others the part exists and holds two blocks, so 0 and 3 are just
        // outside the valid indexes.
        bool with_metadata;
        XlsxReadErrorKind kind;
        std::optional<std::string> detail;
    } cases[] = {
        {"<c r=\"A1\" cm=\"1\"><v>1</v></c>", false, XlsxReadErrorKind::InvalidCellMetadata,
         "cell metadata index is present without a metadata part"},
        {"<c r=\"A1\" cm=\"0\"><v>1</v></c>", true, XlsxReadErrorKind::InvalidCellMetadata,
         std::nullopt},
        {"<c r=\"A1\" cm=\"3\"><v>1</v></c>", true, XlsxReadErrorKind::InvalidCellMetadata,
         std::nullopt},
        {"<c r=\"B1\" cm=\"1\"><f t=\"array\" ref=\"A1:A3\">SEQUENCE(3)</f></c>", true,
         XlsxReadErrorKind::InvalidFormulaMetadata, std::nullopt},
        {"<c r=\"A1\" cm=\"1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">B1</f></c>", true,
         XlsxReadErrorKind::InvalidFormulaMetadata, std::nullopt},
        // Without the flag an empty formula is a normal formula without text; with it the
        // text is required.
        {"<c r=\"A1\" cm=\"1\"><f></f></c>", true, XlsxReadErrorKind::InvalidFormulaMetadata,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string sheet =
            worksheet(std::string("<sheetData><row r=\"1\">") + c.cells + "</row></sheetData>");
        // The flag goes with array and plain formulas, not with a shared one, which is refused.
        // The array case fails because B1 lies outside its own range A1:A3.
        auto opened = read(c.with_metadata ? package_with_metadata(sheet) : package_with(sheet));
        ASSERT_FALSE(opened) << c.cells;
        EXPECT_EQ(opened.error().kind(), c.kind) << c.cells;
        EXPECT_EQ(opened.error().detail(), c.detail) << c.cells;
        EXPECT_EQ(opened.error().source_id(), "xl/worksheets/sheet1.xml") << c.cells;
    }
    // The counterpart of the last case: the same empty formula under the unflagged block opens,
    // and its text is absent, not an empty string.
    auto normal = read(package_with_metadata(
        worksheet("<sheetData><row r=\"1\"><c r=\"A1\" cm=\"2\"><f></f></c></row></sheetData>")));
    ASSERT_TRUE(normal) << normal.error().text();
    EXPECT_FALSE(normal->model.sheets()[0].cell(1, 1)->content.as_formula().text());
}

// Puts the views before empty sheet data, so a test about panes is not disturbed by cells.
std::string views(const std::string& body) {
    return worksheet("<sheetViews>" + body + "</sheetViews><sheetData/>");
}

// The view has workbookViewId 0, which makes it the primary one. The selection element also has a
// pane attribute; it is there to be passed over and must not be taken for a second pane.
std::string primary_pane(const std::string& attributes) {
    return "<sheetView workbookViewId=\"0\"><pane " + attributes +
           "/><selection pane=\"bottomLeft\"/></sheetView>";
}

TEST(PackageReader, FrozenPanesAndSheetViews) {
    struct Case {
        const char* name;
        std::string sheet;
        // Rows come first, then columns, the reverse of the order in which xSplit and ySplit are
        // usually written: xSplit 3 with ySplit 2 gives {2, 3}.
        std::optional<FrozenPane> frozen;
        bool right_to_left = false;
        // Set for a pane that is present but not frozen. Its attributes are not interpreted, which
        // is why xSplit="junk" is accepted there while a frozen pane must have readable splits.
        bool preserved = false;
    };
    // A split may be written as "3.0" or "+2" as long as it is a whole number. The largest values,
    // 16383 columns and 1048575 rows, leave one of each unfrozen. A second sheetViews element is
    // still searched for the primary view.
    const Case cases[] = {
        {"rows only", views(primary_pane("ySplit=\"1\" state=\"frozen\"")), FrozenPane{1, 0}},
        {"rows, active pane and top-left cell",
         views(primary_pane(
             "ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"")),
         FrozenPane{1, 0}},
        {"both",
         views(primary_pane(
             "xSplit=\"3.0\" ySplit=\"2\" topLeftCell=\"D3\" activePane=\"bottomRight\" "
             "state=\"frozen\"")),
         FrozenPane{2, 3}},
        {"columns only",
         views(primary_pane("xSplit=\"+2\" activePane=\"topRight\" state=\"frozen\"")),
         FrozenPane{0, 2}},
        {"largest", views(primary_pane("xSplit=\"16383\" ySplit=\"1048575\" state=\"frozen\"")),
         FrozenPane{1048575, 16383}},
        {"right to left, no pane", views("<sheetView rightToLeft=\"true\" workbookViewId=\"0\"/>"),
         std::nullopt, true},
        {"pane without state", views(primary_pane("ySplit=\"0\" xSplit=\"junk\"")), std::nullopt,
         false, true},
        {"split pane", views(primary_pane("ySplit=\"1\" state=\"split\"")), std::nullopt, false,
         true},
        // Views other than the primary one are not read, and neither are their panes.
        {"other view",
         views("<sheetView workbookViewId=\"1\" rightToLeft=\"bad\"><pane "
               "state=\"frozen\"/></sheetView>"),
         std::nullopt},
        {"pane below the view",
         views("<sheetView workbookViewId=\"0\"><x><pane state=\"frozen\"/></x></sheetView>"),
         std::nullopt},
        {"two sheetViews",
         worksheet("<sheetViews><sheetView workbookViewId=\"1\"/></sheetViews><sheetData/>"
                   "<sheetViews>" +
                   primary_pane("ySplit=\"4\" state=\"frozen\"") + "</sheetViews>"),
         FrozenPane{4, 0}},
    };
    for (const Case& c : cases) {
        auto opened = read(package_with(c.sheet));
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
        const SheetPresentation* sheet = opened->presentation.find(opened->model.sheets()[0].id());
        // A sheet gets a presentation entry only if there is something to record. A preserved pane
        // alone does not create one, so callers must expect find() to return null.
        const bool recorded = c.frozen || c.right_to_left;
        ASSERT_EQ(sheet != nullptr, recorded) << c.name;
        if (sheet) {
            EXPECT_EQ(sheet->frozen_pane, c.frozen) << c.name;
            EXPECT_EQ(sheet->right_to_left, c.right_to_left) << c.name;
        }
        // The notice about a preserved pane goes to the presentation's own list; the workbook's
        // main diagnostics stay empty in each case.
        ASSERT_EQ(opened->presentation.presentation_diagnostics.size(), c.preserved ? 1u : 0u)
            << c.name;
        EXPECT_TRUE(opened->diagnostics.empty()) << c.name;
        if (c.preserved) {
            const ReadDiagnostic& diagnostic = opened->presentation.presentation_diagnostics[0];
            EXPECT_EQ(diagnostic.code(), "xlsx.pane.preserved");
            EXPECT_EQ(diagnostic.message(),
                      "worksheet pane state is preserved but not exposed as a frozen pane");
            EXPECT_EQ(diagnostic.location().source_id, "xl/worksheets/sheet1.xml");
            EXPECT_EQ(diagnostic.location().sheet_id, opened->model.sheets()[0].id());
        }
    }
}

TEST(PackageReader, FrozenPaneErrors) {
    using MK = workbook::WorkbookModelErrorKind;
    struct Case {
        const char* name;
        std::string sheet;
        // Holds the value at fault in its normal form, so the top-left cell written "b5" is
        // reported as "B5".
        std::optional<std::string> detail;
        // Set where the workbook model rejected a value that the reader passed on. The loop checks
        // the cause only when one is expected, so nullopt says nothing about whether the error has
        // a cause.
        std::optional<MK> model_cause;
    };
    // A split written as 0 is refused although leaving it out means no frozen rows or columns.
    // With both splits too large the rows are reported, so they are checked first. The ids "0" and
    // "+0" are the same number and give two primary views, and a second pane is an error even
    // after one that was only preserved.
    const Case cases[] = {
        {"active pane of both",
         views(primary_pane("ySplit=\"1\" activePane=\"bottomRight\" state=\"frozen\"")),
         std::nullopt, std::nullopt},
        {"top-left cell inside the frozen rows",
         views(primary_pane("ySplit=\"1\" topLeftCell=\"A1\" state=\"frozen\"")), "A1",
         std::nullopt},
        {"top-left cell inside the frozen columns",
         views(primary_pane("xSplit=\"2\" topLeftCell=\"b5\" state=\"frozen\"")), "B5",
         std::nullopt},
        {"bad top-left cell",
         views(primary_pane("ySplit=\"1\" topLeftCell=\"$A$2\" state=\"frozen\"")), std::nullopt,
         MK::CellAddressInvalid},
        {"xSplit written as 0", views(primary_pane("xSplit=\"0\" ySplit=\"2\" state=\"frozen\"")),
         "0", std::nullopt},
        {"fractional split", views(primary_pane("xSplit=\"2.5\" state=\"frozen\"")), "2.5",
         std::nullopt},
        {"negative split", views(primary_pane("xSplit=\"-1\" state=\"frozen\"")), "-1",
         std::nullopt},
        {"huge split", views(primary_pane("ySplit=\"1e20\" state=\"frozen\"")), "1e20",
         std::nullopt},
        {"infinite split", views(primary_pane("ySplit=\"inf\" state=\"frozen\"")), "inf",
         std::nullopt},
        {"no splits", views(primary_pane("state=\"frozen\"")), std::nullopt, std::nullopt},
        {"rows beyond the sheet",
         views(primary_pane("xSplit=\"16384\" ySplit=\"1048576\" state=\"frozen\"")), std::nullopt,
         MK::FrozenRowsOutOfRange},
        {"columns beyond the sheet", views(primary_pane("xSplit=\"16384\" state=\"frozen\"")),
         std::nullopt, MK::FrozenColumnsOutOfRange},
        {"second pane after a preserved one",
         views("<sheetView workbookViewId=\"0\"><pane/><pane ySplit=\"1\" "
               "state=\"frozen\"/></sheetView>"),
         std::nullopt, std::nullopt},
        {"two primary views",
         views("<sheetView workbookViewId=\"0\"/><sheetView workbookViewId=\"+0\"/>"), std::nullopt,
         std::nullopt},
        {"view without id", views("<sheetView/>"), std::nullopt, std::nullopt},
        {"right to left in capitals",
         views("<sheetView rightToLeft=\"TRUE\" workbookViewId=\"0\"/>"), "TRUE", std::nullopt},
    };
    for (const Case& c : cases) {
        auto opened = read(package_with(c.sheet));
        ASSERT_FALSE(opened) << c.name;
        // One kind covers panes, view ids and the rightToLeft flag alike, so the detail and the
        // cause are what tell the cases apart.
        EXPECT_EQ(opened.error().kind(), XlsxReadErrorKind::InvalidFrozenPane) << c.name;
        EXPECT_EQ(opened.error().detail(), c.detail) << c.name;
        EXPECT_EQ(opened.error().source_id(), "xl/worksheets/sheet1.xml") << c.name;
        if (c.model_cause) {
            const auto* cause = opened.error().cause_as<workbook::WorkbookModelError>();
            ASSERT_NE(cause, nullptr) << c.name;
            EXPECT_EQ(cause->kind(), *c.model_cause) << c.name;
        }
    }
}

TEST(PackageReader, RowPhoneticFlagsAndSheetPhoneticProperties) {
    // Row 2 is written twice, with row 3 in between, and its last flag wins: ph="1" is replaced by
    // "false". An explicit false is kept in the map as well, which sets it apart from a row
    // without a flag.
    auto opened = read(
        package_with(worksheet("<sheetData><row r=\"2\" ph=\"1\"/><row r=\"3\" ph=\"0\"><c "
                               "r=\"A3\"><v>1</v></c></row><row r=\"2\" ph=\"false\"/>"
                               "</sheetData><phoneticPr fontId=\"3\" alignment=\"center\"/>")));
    ASSERT_TRUE(opened) << opened.error().text();
    const SheetPresentation* sheet = opened->presentation.find(opened->model.sheets()[0].id());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->phonetic_rows, (std::map<std::uint32_t, bool>{{2, false}, {3, false}}));
    // The default styles declare one font, so font 3 is shown with font 0.
    EXPECT_EQ(sheet->phonetic_properties,
              (PhoneticProperties{3, 0, std::nullopt, PhoneticAlignment::Center}));
    // An unknown type is an error that quotes the value, unlike the unknown font id above, which
    // is replaced by font 0.
    auto bad =
        read(package_with(worksheet("<sheetData/><phoneticPr fontId=\"0\" type=\"katakana\"/>")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), XlsxReadErrorKind::InvalidPhoneticMetadata);
    EXPECT_EQ(bad.error().detail(), "katakana");
}

// Rows hidden by hand or by a filter carry hidden="1" (or "true"); rows may come in any order
// and repeat. A flag that does not read, and a row without a number, leave rows visible.
TEST(PackageReader, HiddenRows) {
    auto opened = read(package_with(
        worksheet("<sheetData><row r=\"5\" hidden=\"1\"><c r=\"A5\"><v>1</v></c></row>"
                  "<row r=\"2\" hidden=\"true\"/><row r=\"3\" hidden=\"1\"/>"
                  "<row r=\"4\" hidden=\"0\"/><row r=\"2\" hidden=\"1\"/>"
                  "<row r=\"7\" hidden=\"yes\"/><row hidden=\"1\"><c r=\"A9\"><v>2</v></c></row>"
                  "</sheetData>")));
    ASSERT_TRUE(opened) << opened.error().text();
    // Spans hold the first and last row. Row 2 is hidden twice and row 3 once, and together they
    // form one span; row 4 is visible and separates them from row 5. The "yes" on row 7 and the
    // row without a number add nothing.
    EXPECT_EQ(opened->model.sheets()[0].hidden_rows().spans(),
              (std::vector<gridmint::workbook::RowSpan>{{2, 3}, {5, 5}}));
}

TEST(PackageReader, CellPhoneticsFromInlineStringsAndSharedStrings) {
    // Item 0 has overlapping runs (0-2 then 1-3); item 1 has properties only.
    const std::string sst =
        std::string("<sst xmlns=\"") + kMain +
        "\"><si><t>abcd</t><rPh sb=\"0\" eb=\"2\"><t>x</t></rPh><rPh sb=\"1\" "
        "eb=\"3\"><t>y</t></rPh></si>"
        "<si><t>plain</t><phoneticPr fontId=\"0\"/></si><si><t>none</t></si></sst>";
    // The shared items give a cell with overlapping runs twice, one with properties only and one
    // with no reading; the first and last cells are an inline string with its own reading and a
    // blank with just a flag.
    auto opened = read(
        package_with(worksheet("<cols><col min=\"2\" max=\"3\" phonetic=\"1\"/><col min=\"1\" "
                               "max=\"1\" width=\"9\"/></cols>"
                               "<sheetData><row r=\"1\">"
                               "<c r=\"A1\" t=\"inlineStr\" ph=\"1\"><is><t>ab</t><rPh sb=\"0\" "
                               "eb=\"1\"><t>ka</t></rPh><r><t>c</t></r></is></c>"
                               "<c r=\"B1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>0</v></c>"
                               "<c r=\"D1\" t=\"s\"><v>1</v></c><c r=\"E1\" t=\"s\"><v>2</v></c>"
                               "<c r=\"F1\" ph=\"0\"/></row></sheetData>"),
                     sst));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& model_sheet = opened->model.sheets()[0];
    // The reading is not part of the text.
    EXPECT_EQ(model_sheet.cell(1, 1)->content.as_literal(), CellValue::text("abc"));
    EXPECT_EQ(model_sheet.cell(1, 6), nullptr);
    const SheetPresentation* sheet = opened->presentation.find(model_sheet.id());
    ASSERT_NE(sheet, nullptr);
    // Columns 2 and 3 stay one span, as written. The col element for column 1 sets only a width
    // and leaves no entry.
    EXPECT_EQ(sheet->phonetic_columns, (std::vector<PhoneticColumnSpan>{{2, 3, true}}));
    // The row is fixed, so the number is the column: 1 is A1 and 6 is F1. The pointers belong to
    // the presentation, so opened has to stay alive while they are used.
    auto cell = [&](std::uint32_t column) { return sheet->cell(1, column); };
    ASSERT_NE(cell(1), nullptr);
    EXPECT_EQ(cell(1)->show, true);
    EXPECT_EQ(cell(1)->annotation->runs, (std::vector<PhoneticRun>{{"ka", 0, 1}}));
    // Cells naming one item share its annotation.
    ASSERT_TRUE(cell(2) && cell(3) && cell(4));
    // Equal addresses show that B1 and C1 hold one annotation between them, so many cells naming
    // one item do not copy its runs.
    EXPECT_EQ(cell(2)->annotation.get(), cell(3)->annotation.get());
    EXPECT_TRUE(cell(4)->annotation->runs.empty());
    EXPECT_EQ(cell(5), nullptr);
    // A blank cell keeps only its flag.
    ASSERT_NE(cell(6), nullptr);
    EXPECT_EQ(*cell(6), (CellPhonetics{nullptr, false}));
    // A1 to D1 and F1 make five. E1 names an item without a reading and gets no entry, while F1
    // has one although the model does not store the cell.
    EXPECT_EQ(sheet->cells.len(), 5u);
    // The overlap is reported once per cell that uses the item.
    ASSERT_EQ(opened->presentation.presentation_diagnostics.size(), 2u);
    for (const ReadDiagnostic& diagnostic : opened->presentation.presentation_diagnostics) {
        EXPECT_EQ(diagnostic.code(), "xlsx.phonetic.overlap");
        EXPECT_EQ(
            diagnostic.message(),
            "phonetic runs overlap or are not in ascending order; source order was preserved");
    }
    // The notices follow the order of the cells, B1 before C1, and each gives the cell's address,
    // because the shared item itself does not say where it is shown.
    EXPECT_EQ(opened->presentation.presentation_diagnostics[1].location().cell,
              *workbook::CellAddress::parse_a1("C1"));
}

TEST(PackageReader, CellPhoneticErrors) {
    // A run over the first character with a reading of its own; it fits the one-letter texts
    // below, so those cases fail for the cell's type and not for the run.
    const std::string run = "<rPh sb=\"0\" eb=\"1\"><t>k</t></rPh>";
    struct Case {
        std::string cells;
        XlsxReadErrorKind kind;
        std::string detail;
    } cases[] = {
        // An annotation on anything but a plain text value.
        {"<c r=\"A1\"><v>1</v><is><t>a</t>" + run + "</is></c>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ""},
        {"<c r=\"A1\" t=\"str\"><f>\"a\"</f><is><t>a</t>" + run + "</is></c>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ""},
        {"<c r=\"A1\" t=\"inlineStr\"><is><t>a</t><rPh sb=\"0\" eb=\"1\"/></is></c>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ""},
        {"<c r=\"A1\" t=\"inlineStr\"><is><t>a</t><phoneticPr fontId=\"0\"/><phoneticPr "
         "fontId=\"0\"/></is></c>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ""},
        // The run must fit the inline text.
        {"<c r=\"A1\" t=\"inlineStr\"><is><t>a</t><rPh sb=\"0\" eb=\"2\"><t>k</t></rPh></is></c>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ""},
        {"<c r=\"A1\" t=\"inlineStr\" ph=\"yes\"><is><t>a</t></is></c>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, "yes"},
    };
    for (const Case& c : cases) {
        auto opened = read(
            package_with(worksheet("<sheetData><row r=\"1\">" + c.cells + "</row></sheetData>")));
        ASSERT_FALSE(opened) << c.cells;
        EXPECT_EQ(opened.error().kind(), c.kind) << c.cells;
        // value_or makes no detail and an empty detail the same here, so an empty expected string
        // does not tell which of the two the error has.
        EXPECT_EQ(opened.error().detail().value_or(""), c.detail) << c.cells;
    }
    struct ColumnCase {
        std::string col;
        std::string detail;
        // Errors wrap a cause where the number does not parse or the span is reversed. A number
        // outside 1 to 16384 or a bad flag carries the value as its detail, and a missing max has
        // neither.
        bool has_cause;
    } columns[] = {
        {"<col min=\"1\" phonetic=\"1\"/>", "", false},
        {"<col min=\"0\" max=\"1\" phonetic=\"1\"/>", "0", false},
        {"<col min=\"1\" max=\"16385\" phonetic=\"1\"/>", "16385", false},
        {"<col min=\"x\" max=\"1\" phonetic=\"1\"/>", "", true},
        {"<col min=\"3\" max=\"2\" phonetic=\"0\"/>", "", true},
        {"<col min=\"1\" max=\"2\" phonetic=\"2\"/>", "2", false},
    };
    // The columns are read even when the sheet has no cells, and a bad one fails the whole read
    // instead of being dropped with a diagnostic.
    for (const ColumnCase& c : columns) {
        auto opened = read(package_with(worksheet("<cols>" + c.col + "</cols><sheetData/>")));
        ASSERT_FALSE(opened) << c.col;
        EXPECT_EQ(opened.error().kind(), XlsxReadErrorKind::InvalidPhoneticMetadata) << c.col;
        EXPECT_EQ(opened.error().detail().value_or(""), c.detail) << c.col;
        EXPECT_EQ(opened.error().cause() != nullptr, c.has_cause) << c.col;
    }
    // A "col" without a phonetic flag is not read at all.
    EXPECT_TRUE(read(package_with(worksheet("<cols><col min=\"x\"/></cols><sheetData/>"))));
}

TEST(PackageReader, AnnotatedCellLimitCountsEverySharedUse) {
    // One item with a reading, named by two cells. They share a single annotation, yet each use
    // counts, so the limit bounds the entries in the presentation and not the distinct readings.
    const std::string sst = std::string("<sst xmlns=\"") + kMain +
                            "\"><si><t>a</t><rPh sb=\"0\" eb=\"1\"><t>k</t></rPh></si></sst>";
    const std::string sheet = worksheet(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" "
        "t=\"s\"><v>0</v></c></row></sheetData>");
    XlsxReadLimits limits;
    limits.max_annotated_cells = 2;
    EXPECT_TRUE(read(package_with(sheet, sst), limits));
    limits.max_annotated_cells = 1;
    auto refused = read(package_with(sheet, sst), limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxReadErrorKind::TooManyAnnotatedCells);
}

TEST(PackageReader, ExternalLinkThenMacroDiagnostics) {
    // The macro relationship is written first, but the external link is reported first, so the
    // order of the diagnostics is fixed and not that of the file. Neither target is in the
    // package; the relationships alone bring the diagnostics about.
    auto opened = read(
        package_with(test::kMinimalWorksheet, "",
                     "<Relationship Id=\"rId7\" "
                     "Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
                     "Target=\"vbaProject.bin\"/>"
                     "<Relationship Id=\"rId8\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                     "externalLink\" Target=\"externalLinks/externalLink1.xml\"/>"));
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->diagnostics.size(), 2u);
    EXPECT_EQ(opened->diagnostics[0].code(), "xlsx.external_link");
    EXPECT_EQ(opened->diagnostics[1].code(), "xlsx.macro");
}

TEST(PackageReader, InputDigestIsTheFileSha256) {
    const TestZip zip = package_with(test::kMinimalWorksheet);
    const std::vector<unsigned char> bytes = zip.bytes();
    const auto path = std::filesystem::temp_directory_path() / "gridmint_reader_digest_test.xlsx";
    {
        // The block ends the stream's life, which flushes and closes the file before it is read;
        // with the stream still open the reader could see a shorter file and a different digest.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    auto from_file = read_workbook_file(path, XlsxReadLimits{});
    // Removed ahead of the assertions, so a failure leaves nothing behind. The checks after it
    // therefore also need the opened workbook to be independent of the file.
    std::filesystem::remove(path);
    ASSERT_TRUE(from_file) << from_file.error().text();
    EXPECT_EQ(from_file->source.sha256, sha256(bytes));
    EXPECT_EQ(from_file->model.provenance().package_digest, sha256(bytes));
    // The flag tells how the input came in: 1 for a file, 2 for bytes passed by the caller. The
    // digest covers the archive as stored, so it equals the hash of the same bytes in memory.
    EXPECT_EQ(from_file->model.source()->flag, 1);
    auto from_bytes = read(zip);
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(from_bytes->model.source()->flag, 2);
}

// Only a regular file is read, links followed: a FIFO would block the open for ever and a
// directory is no package; both are refused before a byte is read.
TEST(PackageReader, OnlyRegularFilesAreOpened) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("gridmint_reader_kinds_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left: both the symbolic link and
    // the FIFO below fail to be created if their names exist.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "folder.xlsx");
    const std::vector<unsigned char> bytes = package_with(test::kMinimalWorksheet).bytes();
    {
        std::ofstream out(folder / "book.xlsx", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // The link leads to a regular file and must open; a check on the link itself, without
    // following it, would refuse it.
    std::filesystem::create_symlink(folder / "book.xlsx", folder / "link.xlsx");
    // Nothing opens the other end of this FIFO, so a reader that opened it in blocking mode would
    // hang the test instead of failing it. The .xlsx names show that the kind of file decides, not
    // the extension.
    ASSERT_EQ(::mkfifo((folder / "pipe.xlsx").c_str(), 0600), 0);
    EXPECT_TRUE(read_workbook_file(folder / "link.xlsx", XlsxReadLimits{}));
    for (const char* name : {"pipe.xlsx", "folder.xlsx"}) {
        auto refused = read_workbook_file(folder / name, XlsxReadLimits{});
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().code(), "xlsx.io") << name;
        EXPECT_EQ(refused.error().detail(),
                  std::optional<std::string>("input is not a regular file"))
            << name;
    }
    std::filesystem::remove_all(folder);
}

// Each cell of a sheet as "A1 value", in cell order: numbers as written by %g, text quoted,
// formulas with their text.
std::vector<std::string> cell_list(const workbook::Sheet& sheet) {
    std::vector<std::string> out;
    // Walks the stored cells in key order, so blank cells that were not stored do not appear. The
    // tests compare the result as a list, which makes both the order and any extra cell count.
    calculation::persistent_store::RadixIter<workbook::CellRecord> walk(sheet.cells());
    while (auto item = walk.next()) {
        const auto [row, column] = workbook::cell_position(item->key);
        const workbook::CellRecord& record = item->value;
        std::string text = workbook::CellAddress::create(row, column).value().to_a1() + " ";
        // A formula without text becomes a bare "=", so it still differs from a literal and from
        // an absent cell.
        if (record.content.is_formula()) {
            text += "=" + std::string(record.content.as_formula().text().value_or(""));
        } else {
            const CellValue& value = record.content.as_literal();
            if (value.kind() == CellValue::Kind::Number) {
                // Ten significant digits with sign, point and a three-digit exponent take at most
                // 17 characters, so 32 bytes are enough, and snprintf would cut off a longer text
                // instead of overrunning.
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.10g", value.as_number());
                text += buffer;
            } else if (value.kind() == CellValue::Kind::Text) {
                text += "\"" + std::string(value.as_text()) + "\"";
            } else if (value.kind() == CellValue::Kind::Blank) {
                text += "blank";
            } else {
                text += "other";
            }
        }
        out.push_back(std::move(text));
    }
    return out;
}

// What other readers take from cells as some writers leave them: no reference (the cell
// after the one before, in the row after the one before), empty values (blank cells) and
// ISO 8601 dates (serials of the workbook's date system).
TEST(PackageReader, CellsWithoutReferencesEmptyValuesAndDates) {
    struct Case {
        std::string rows;
        std::vector<std::string> cells;
        // Switches the workbook to the 1904 date system, in which the same day has a serial 1462
        // lower: 45474 becomes 44012.
        bool date1904 = false;
    };
    // An empty row still takes its number, so the formula after it is in A3. In a row without a
    // number a cell's reference sets the row: B9 makes it row 9, and the next row is 10, where the
    // empty first cell pushes the value to B10. Times are fractions of a day, 12:00 being 0.5 and
    // 18:00 being 0.75.
    const std::vector<Case> cases = {
        {"<row><c><v>1</v></c><c><v>2</v></c></row><row/><row><c><f>A1</f></c></row>",
         {"A1 1", "B1 2", "A3 =A1"}},
        {"<row r=\"4\"><c r=\"C4\"><v>3</v></c><c t=\"str\"><v>x</v></c></row>"
         "<row><c r=\"B9\"><v>9</v></c></row><row><c/><c><v>10</v></c></row>",
         {"C4 3", "D4 \"x\"", "B9 9", "B10 10"}},
        // The plain-cell path and the event path place them alike.
        {"<row><c  t=\"n\"><v>3</v></c><c><v>4</v></c></row>", {"A1 3", "B1 4"}},
        {"<row r=\"1\"><c r=\"A1\"><v></v></c><c r=\"B1\" t=\"s\"><v/></c>"
         "<c r=\"C1\" t=\"b\"><v> </v></c><c r=\"D1\" t=\"e\"><v></v></c>"
         "<c r=\"E1\" t=\"d\"><v></v></c><c r=\"F1\" t=\"str\"><v></v></c></row>",
         {"F1 \"\""}},  // the others are blank cells, which are not stored
        {"<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-07-01</v></c>"
         "<c r=\"B1\" t=\"d\"><v>2024-07-01T12:00:00.000Z</v></c>"
         "<c r=\"C1\" t=\"d\"><v>18:00</v></c></row>",
         {"A1 45474", "B1 45474.5", "C1 0.75"}},
        {"<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-07-01</v></c></row>", {"A1 44012"}, true},
    };
    for (const Case& c : cases) {
        TestZip zip = package_with(worksheet("<sheetData>" + c.rows + "</sheetData>"));
        // package_with has no way to change the workbook part, so the package is put together
        // again with the date setting ahead of the sheets.
        if (c.date1904) {
            std::string book = test::kMinimalWorkbook;
            book.insert(book.find("<sheets>"), "<workbookPr date1904=\"true\"/>");
            // Starts from an empty archive. Adding the changed workbook to the existing one would
            // leave two entries with the same name, which the reader refuses as a duplicate part.
            zip = TestZip();
            zip.add("[Content_Types].xml", test::kMinimalContentTypes);
            zip.add("_rels/.rels", test::kMinimalPackageRels);
            zip.add("xl/workbook.xml", book);
            zip.add("xl/_rels/workbook.xml.rels", test::kMinimalWorkbookRels);
            zip.add("xl/worksheets/sheet1.xml", worksheet("<sheetData>" + c.rows + "</sheetData>"));
        }
        auto opened = read(zip);
        ASSERT_TRUE(opened) << c.rows << ": " << opened.error().text();
        EXPECT_EQ(cell_list(opened->model.sheets()[0]), c.cells) << c.rows;
    }
    // A dated cached result reads as its serial.
    auto formula = read(package_with(
        worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"d\"><f>TODAY()</f><v>2024-07-01</v></c>"
                  "<c r=\"B1\" t=\"d\"><f>TODAY()</f><v></v></c></row></sheetData>")));
    ASSERT_TRUE(formula) << formula.error().text();
    const workbook::Sheet& sheet = formula->model.sheets()[0];
    // The cached date becomes a number, 45474, just as it does in a cell without a formula. An
    // empty v beside a formula means that there is no saved result, so B1 is Missing and not
    // blank.
    EXPECT_EQ(sheet.cell(1, 1)->content.as_formula().source_value(),
              workbook::SourceValueState::saved_value(CellValue::number(45474)));
    EXPECT_EQ(sheet.cell(1, 2)->content.as_formula().source_kind(),
              workbook::SourceValueState::Kind::Missing);
}

// aca is kept on every kind of formula it is written on; it changes no calculation.
TEST(PackageReader, AlwaysCalculateArrayIsKept) {
    // The flag is given as "true", "0" and "1" to cover the spellings. D1 follows C1's shared
    // formula but has no aca of its own, and it does not take over the anchor's.
    auto opened = read(package_with(
        worksheet("<sheetData><row r=\"1\"><c r=\"A1\"><f aca=\"true\">B1</f></c>"
                  "<c r=\"B1\"><f aca=\"0\">C1</f></c>"
                  "<c r=\"C1\"><f t=\"shared\" ref=\"C1:D1\" si=\"0\" aca=\"1\">E1</f></c>"
                  "<c r=\"D1\"><f t=\"shared\" si=\"0\"/></c></row></sheetData>")));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& sheet = opened->model.sheets()[0];
    EXPECT_TRUE(sheet.cell(1, 1)->content.as_formula().always_calculate_array());
    EXPECT_FALSE(sheet.cell(1, 2)->content.as_formula().always_calculate_array());
    EXPECT_TRUE(sheet.cell(1, 3)->content.as_formula().always_calculate_array());
    EXPECT_FALSE(sheet.cell(1, 4)->content.as_formula().always_calculate_array());
}

// Entry names with "\" read as if written with "/"; two names that then meet are one part
// given twice.
TEST(PackageReader, BackslashEntryNames) {
    TestZip zip;
    zip.add("[Content_Types].xml", test::kMinimalContentTypes);
    // Only the content types part keeps its usual name; the relationship parts have to be found
    // through their rewritten names too, or the workbook would not be reached at all.
    zip.add("_rels\\.rels", test::kMinimalPackageRels);
    zip.add("xl\\workbook.xml", test::kMinimalWorkbook);
    zip.add("xl\\_rels\\workbook.xml.rels", test::kMinimalWorkbookRels);
    zip.add("xl\\worksheets\\sheet1.xml",
            worksheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c></row></sheetData>"));
    auto opened = read(zip);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(cell_list(opened->model.sheets()[0]), std::vector<std::string>{"A1 5"});

    // Adds a second workbook part to the archive that just opened. The stored names differ, so the
    // clash appears only once the backslashes are read as slashes.
    zip.add("xl/workbook.xml", test::kMinimalWorkbook);
    auto twice = read(zip);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), XlsxReadErrorKind::DuplicatePart);
}

// Chart, dialog and macro sheets are kept beside the worksheets, with their places among
// all sheets and the names scoped to them; worksheet positions and ids stay as written.
TEST(PackageReader, SheetsOtherThanWorksheetsAreKept) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    TestZip zip;
    std::string types = test::kMinimalContentTypes;
    types.insert(types.find("</Types>"),
                 "<Override PartName=\"/xl/chartsheets/sheet1.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml\"/>"
                 "<Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>");
    zip.add("[Content_Types].xml", types);
    zip.add("_rels/.rels", test::kMinimalPackageRels);
    zip.add("xl/workbook.xml",
            "<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + rel +
                "\"><sheets><sheet name=\"Chart\" sheetId=\"7\" r:id=\"rId2\"/>"
                "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"
                "<sheet name=\"Macro\" sheetId=\"3\" state=\"veryHidden\" r:id=\"rId3\"/>"
                "<sheet name=\"Data\" sheetId=\"2\" r:id=\"rId4\"/></sheets><definedNames>"
                "<definedName name=\"OnChart\" localSheetId=\"0\">Sheet1!$A$1</definedName>"
                "<definedName name=\"OnData\" localSheetId=\"3\">Data!$A$1</definedName>"
                "</definedNames></workbook>");
    zip.add("xl/_rels/workbook.xml.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
            "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                rel +
                "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                "Type=\"" +
                rel +
                "/chartsheet\" Target=\"chartsheets/sheet1.xml\"/>"
                "<Relationship Id=\"rId3\" Type=\"http://schemas.microsoft.com/office/2006/"
                "relationships/xlMacrosheet\" Target=\"macrosheets/sheet1.xml\"/>"
                "<Relationship Id=\"rId4\" Type=\"" +
                rel + "/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>");
    zip.add("xl/worksheets/sheet1.xml", test::kMinimalWorksheet);
    zip.add("xl/worksheets/sheet2.xml", test::kMinimalWorksheet);
    // These contents are not XML, so opening would fail if the reader tried to parse the chart or
    // macro sheet; what the model knows of them comes from the workbook part and the
    // relationships.
    zip.add("xl/chartsheets/sheet1.xml", "not read");
    zip.add("xl/macrosheets/sheet1.xml", "not read");
    auto opened = read(zip);
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::WorkbookModel& model = opened->model;
    // Only worksheets are in sheets(), so Data is at index 1 there although it is the fourth sheet
    // of the workbook. Its id 2 is the written sheetId and does not depend on the sheets left out.
    ASSERT_EQ(model.sheets().size(), 2u);
    EXPECT_EQ(model.sheets()[0].name(), "Sheet1");
    EXPECT_EQ(model.sheets()[0].id().value(), 1u);
    EXPECT_EQ(model.sheets()[1].id().value(), 2u);
    ASSERT_EQ(model.other_sheets().size(), 2u);
    const workbook::OtherSheet& chart = model.other_sheets()[0];
    EXPECT_EQ(chart.name, "Chart");
    EXPECT_EQ(chart.id, 7u);
    EXPECT_EQ(chart.kind, workbook::OtherSheetKind::Chartsheet);
    // Counts from 0 over all four sheets, which gives Chart 0 and Macro 2; with these numbers the
    // full order can be rebuilt from the two separate lists.
    EXPECT_EQ(chart.position, 0u);
    // localSheetId="0" counts all sheets as well and so means Chart. Its name is kept with the
    // sheet and is missing from the model's own names, since no worksheet could serve as its
    // scope.
    ASSERT_EQ(chart.defined_names.size(), 1u);
    EXPECT_EQ(chart.defined_names[0].name, "OnChart");
    const workbook::OtherSheet& macro = model.other_sheets()[1];
    EXPECT_EQ(macro.kind, workbook::OtherSheetKind::Macrosheet);
    EXPECT_EQ(macro.visibility, workbook::SheetVisibility::VeryHidden);
    EXPECT_EQ(macro.position, 2u);
    // The worksheet-scoped name is the model's, scoped by sheet id.
    ASSERT_EQ(model.defined_names().size(), 1u);
    EXPECT_EQ(model.defined_names()[0].name, "OnData");
    // localSheetId="3" was a position among all sheets and points to Data; the model stores that
    // sheet's id, 2. Counting worksheets only would have found no fourth sheet.
    EXPECT_EQ(model.defined_names()[0].scope, 2u);
}

// The braces pick the vector's iterator-range constructor, since stream iterators are not bytes
// that could fill an initializer list. A file that cannot be opened gives an empty vector, which
// the caller checks for.
std::vector<unsigned char> load_data(const std::string& name) {
    std::ifstream file(std::string(GRIDMINT_TEST_DATA_DIR) + "/xlsx/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Stored workbooks written by openpyxl and XlsxWriter. The checks stay broad, a sheet and some
// cells in the first one, because the aim is that such packages open at all; exact values are
// covered by the packages built above.
TEST(PackageReader, PackagesOfOtherTools) {
    for (const char* name : {"openpyxl_basic.xlsx", "xlsxwriter_basic.xlsx"}) {
        const std::vector<unsigned char> bytes = load_data(name);
        ASSERT_FALSE(bytes.empty()) << name;
        auto opened = read_workbook_archive(bytes, XlsxReadLimits{});
        ASSERT_TRUE(opened) << name << ": " << opened.error().text();
        EXPECT_FALSE(opened->model.sheets().empty()) << name;
        EXPECT_GT(opened->model.sheets()[0].cell_count(), 0u) << name;
    }
}

}  // namespace
}  // namespace gridmint::xlsx::reader
