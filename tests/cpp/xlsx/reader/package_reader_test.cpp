#include "xlsx/reader/package_reader.hpp"

#include "xlsx/test_zip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace gridmint::xlsx::reader {
namespace {

using test::TestZip;
using workbook::CellValue;

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

std::string worksheet(const std::string& body) {
    return std::string("<worksheet xmlns=\"") + kMain +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" + body +
           "</worksheet>";
}

// The minimal package with its worksheet replaced and, optionally, a shared-string part.
TestZip package_with(const std::string& sheet_xml, const std::string& shared_strings = "",
                     const std::string& extra_workbook_rels = "") {
    TestZip zip;
    std::string types = test::kMinimalContentTypes;
    std::string rels = test::kMinimalWorkbookRels;
    if (!shared_strings.empty()) {
        types.insert(types.find("</Types>"),
                     "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
                     "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>");
        rels.insert(rels.find("</Relationships>"),
                    "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>");
    }
    rels.insert(rels.find("</Relationships>"), extra_workbook_rels);
    zip.add("[Content_Types].xml", types);
    zip.add("_rels/.rels", test::kMinimalPackageRels);
    zip.add("xl/workbook.xml", test::kMinimalWorkbook);
    zip.add("xl/_rels/workbook.xml.rels", rels);
    zip.add("xl/worksheets/sheet1.xml", sheet_xml);
    if (!shared_strings.empty()) zip.add("xl/sharedStrings.xml", shared_strings);
    return zip;
}

std::expected<OpenedWorkbook, XlsxReadError> read(const TestZip& zip, XlsxReadLimits limits = {}) {
    const std::vector<unsigned char> bytes = zip.bytes();
    return read_workbook_archive(bytes, limits);
}

TEST(PackageReader, CellsOfEveryTypeAndSharedFormulas) {
    const std::string sst = std::string("<sst xmlns=\"") + kMain + "\"><si><t>one</t></si><si><t>two</t></si></sst>";
    auto opened = read(package_with(
        worksheet("<sheetData><row r=\"1\"><c r=\"A1\"><v> 12 </v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
                  "<c r=\"C1\" t=\"b\"><v>1</v></c><c r=\"D1\" t=\"e\"><v>#N/A</v></c>"
                  "<c r=\"E1\" t=\"str\"><v> x </v></c><c r=\"F1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>"
                  "<c r=\"G1\"/></row>"
                  "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:D2\" si=\"0\">A1+$A$1+A$1+$A1</f><v>3</v></c>"
                  "<c r=\"C2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
                  "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>1</v></c></row></sheetData>"),
        sst));
    ASSERT_TRUE(opened) << opened.error().text();
    const workbook::Sheet& sheet = opened->model.sheets()[0];
    EXPECT_EQ(sheet.cell_count(), 9u);
    EXPECT_EQ(sheet.cell(1, 1)->content->as_literal(), CellValue::number(12));
    EXPECT_EQ(sheet.cell(1, 2)->content->as_literal(), CellValue::text("two"));
    EXPECT_EQ(sheet.cell(1, 3)->content->as_literal(), CellValue::logical(true));
    EXPECT_EQ(sheet.cell(1, 4)->content->as_literal(), CellValue::error(workbook::ErrorValue::NA));
    EXPECT_EQ(sheet.cell(1, 5)->content->as_literal(), CellValue::text(" x "));
    EXPECT_EQ(sheet.cell(1, 6)->content->as_literal(), CellValue::text("inline"));
    EXPECT_EQ(sheet.cell(1, 7), nullptr);
    const workbook::FormulaCell& follower = sheet.cell(2, 3)->content->as_formula();
    EXPECT_EQ(follower.text, "B1+$A$1+B$1+$A1");
    EXPECT_EQ(follower.source_value, workbook::SourceValueState::saved_value(CellValue::number(4)));
    // Cells naming one shared string share its content.
    EXPECT_EQ(sheet.cell(1, 2)->content.get(), sheet.cell(3, 1)->content.get());
    EXPECT_EQ(opened->model.provenance().provider.name, "gridmint");
}

TEST(PackageReader, CellErrors) {
    struct Case {
        const char* cells;
        XlsxReadErrorKind kind;
        std::optional<std::string> detail;
    } cases[] = {
        {"<c r=\"A1\" t=\"d\"/>", XlsxReadErrorKind::UnsupportedCellType, "d"},
        {"<c r=\"A1\" t=\"b\"><v>true</v></c>", XlsxReadErrorKind::InvalidCellValue, "true"},
        {"<c r=\"A1\"><v>1e400</v></c>", XlsxReadErrorKind::InvalidCellValue, std::nullopt},
        {"<c r=\"A1\" t=\"s\"><v>0</v></c>", XlsxReadErrorKind::InvalidSharedStrings,
         "shared-string cell is present without a shared string part"},
        {"</row><row r=\"3\"><c r=\"B4\"/>", XlsxReadErrorKind::InvalidCellReference, "B4"},
        {"<c r=\"A1\" s=\"1\"><v>1</v></c>", XlsxReadErrorKind::InvalidStyleIndex, "1"},
        {"<c r=\"A1\"><v>1</v></c><c r=\"A1\"><v>2</v></c>", XlsxReadErrorKind::InvalidWorksheet, std::nullopt},
        {"<c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">A1048576</f></c><c r=\"A2\"><f t=\"shared\" si=\"0\"/></c>",
         XlsxReadErrorKind::InvalidFormulaMetadata, "shared formula reference shift failed"},
        {"<c r=\"A1\"><f t=\"shared\" si=\"4\"/></c>", XlsxReadErrorKind::InvalidFormulaMetadata,
         "unknown shared formula group"},
        {"<c r=\"A1\"><f>=A1</f></c>", XlsxReadErrorKind::InvalidFormulaMetadata, std::nullopt},
    };
    for (const Case& c : cases) {
        auto opened = read(package_with(worksheet(std::string("<sheetData><row>") + c.cells + "</row></sheetData>")));
        ASSERT_FALSE(opened) << c.cells;
        EXPECT_EQ(opened.error().kind(), c.kind) << c.cells;
        EXPECT_EQ(opened.error().detail(), c.detail) << c.cells;
        EXPECT_EQ(opened.error().source_id(), "xl/worksheets/sheet1.xml") << c.cells;
    }
}

TEST(PackageReader, CellLimitsCountEveryCellElement) {
    XlsxReadLimits limits;
    limits.max_cells_per_sheet = 2;
    auto opened = read(package_with(worksheet("<sheetData><row r=\"1\"><c r=\"A1\"/><c r=\"B1\"/><c r=\"C1\"/></row></sheetData>")),
                       limits);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), XlsxReadErrorKind::TooManyCellsInSheet);
}

TEST(PackageReader, MergedRangesKeepTheFirstOfOverlaps) {
    auto opened = read(package_with(worksheet("<sheetData/><mergeCells><mergeCell ref=\"B2:C3\"/><mergeCell ref=\"A1:B2\"/>"
                                              "<mergeCell ref=\"C3:C3\"/><mergeCell ref=\"b2:a1\"/></mergeCells>")));
    ASSERT_TRUE(opened) << opened.error().text();
    const auto& ranges = opened->model.sheets()[0].merged_ranges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].start().to_a1(), "A1");
    ASSERT_EQ(opened->diagnostics.size(), 3u);
    EXPECT_EQ(opened->diagnostics[0].code(), "xlsx.merged_range.single_cell");
    EXPECT_EQ(opened->diagnostics[1].code(), "xlsx.merged_range.invalid");
    EXPECT_EQ(opened->diagnostics[2].code(), "xlsx.merged_range.overlap");
    EXPECT_EQ(opened->diagnostics[2].message(), "merged range overlaps an earlier merged range and was dropped: B2:C3");
}

TEST(PackageReader, ExternalLinkThenMacroDiagnostics) {
    auto opened = read(package_with(
        test::kMinimalWorksheet, "",
        "<Relationship Id=\"rId7\" Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
        "Target=\"vbaProject.bin\"/>"
        "<Relationship Id=\"rId8\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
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
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto from_file = read_workbook_file(path, XlsxReadLimits{});
    std::filesystem::remove(path);
    ASSERT_TRUE(from_file) << from_file.error().text();
    EXPECT_EQ(from_file->source.sha256, sha256(bytes));
    EXPECT_EQ(from_file->model.provenance().package_digest, sha256(bytes));
    EXPECT_EQ(from_file->model.source()->flag, 1);
    auto from_bytes = read(zip);
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(from_bytes->model.source()->flag, 2);
}

std::vector<unsigned char> load_data(const std::string& name) {
    std::ifstream file(std::string(GRIDMINT_TEST_DATA_DIR) + "/xlsx/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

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
