// Saving an opened workbook by patching its source package: the results-only road, the
// document-backed road with edits, and the save entry that chooses between them.

#include "xlsx/write/document_save.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "workbook/workbook_fixtures.hpp"
#include "xlsx/test_zip.hpp"
#include "xlsx/write/zip_test_reader.hpp"

namespace {

using namespace gridmint::xlsx::write;
using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
namespace store = gridmint::calculation::store;
namespace reader = gridmint::xlsx::reader;
using gridmint::calculation::CancellationCheck;
using gridmint::draft::EditMark;
using gridmint::draft::WorkbookDraft;
using gridmint::test::TestZip;

// The main namespace serves the workbook, sheet, string, style and chain parts. kRel is used
// twice, for the r prefix and as the base of the relationship types, while kPkgRel is the
// namespace of the relationship files themselves.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

// Tests fill this by position, as in {true, false, false, ""}, so reordering the fields would
// silently change what those packages contain.
struct PackageOptions {
    bool styles = true;
    bool calc_chain = true;
    // Adds a second relationship to the same part, not a second part, so it makes sense only
    // together with calc_chain.
    bool duplicate_calc_chain = false;
    // Pasted in as raw XML, so the caller supplies complete elements.
    std::string extra_relationships;  // more Relationship elements of the workbook part
};

// Nothing is escaped here. One test relies on that to append a further attribute after the target.
std::string relationship(std::string id, std::string type, std::string target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + std::string(kRel) + "/" + type +
           "\" Target=\"" + target + "\"/>";
}

// Sheet1 (id 1) holds B2 = 1, D2 = the shared string "text" and C3 = B2*2 with the cached
// value 2; an image and a calculation chain ride along.
std::vector<unsigned char> source_package(const PackageOptions& options = {}) {
    // An optional part shows up in three places: its content type, its relationship and its zip
    // entry. Each switch has to govern all three, or the package would contradict itself.
    TestZip zip;
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">"
        "<Override PartName=\"/xl/sharedStrings.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
    if (options.styles)
        types +=
            "<Override PartName=\"/xl/styles.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    if (options.calc_chain)
        types +=
            "<Override PartName=\"/xl/calcChain.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
    types += "</Types>";
    zip.add("[Content_Types].xml", types);
    zip.add("_rels/.rels", "<Relationships xmlns=\"" + std::string(kPkgRel) + "\">" +
                               relationship("rId1", "officeDocument", "xl/workbook.xml") +
                               "</Relationships>");
    zip.add(
        "xl/workbook.xml",
        "<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + kRel +
            "\"><bookViews><workbookView/></bookViews><sheets><sheet name=\"Sheet1\" sheetId=\"1\" "
            "r:id=\"rId1\"/></sheets><calcPr calcId=\"191029\"/></workbook>");
    // The ids need not be in order or without gaps; the sheet element refers to rId1, and the
    // other parts are found by type.
    std::string rels = "<Relationships xmlns=\"" + std::string(kPkgRel) + "\">" +
                       relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
                       relationship("rId3", "sharedStrings", "sharedStrings.xml");
    if (options.styles) rels += relationship("rId2", "styles", "styles.xml");
    if (options.calc_chain) rels += relationship("rId4", "calcChain", "calcChain.xml");
    if (options.duplicate_calc_chain) rels += relationship("rId5", "calcChain", "calcChain.xml");
    rels += options.extra_relationships + "</Relationships>";
    zip.add("xl/_rels/workbook.xml.rels", rels);
    // D2 refers to item 0 of the shared strings, while the numbers carry no type attribute. The
    // dimension B2:D3 is what the edit tests expect to see grow or shrink.
    zip.add("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + std::string(kMain) +
                                            "\"><dimension ref=\"B2:D3\"/><sheetData><row "
                                            "r=\"2\"><c r=\"B2\"><v>1</v></c><c r=\"D2\" "
                                            "t=\"s\"><v>0</v></c></row><row r=\"3\"><c "
                                            "r=\"C3\"><f>B2*2</f><v>2</v></c></row></sheetData>"
                                            "</worksheet>");
    zip.add("xl/sharedStrings.xml",
            "<sst xmlns=\"" + std::string(kMain) +
                "\" count=\"1\" uniqueCount=\"1\"><si><t>text</t></si></sst>");
    // There is exactly one cell format, index 0, so the first format a save derives must get index
    // 1.
    if (options.styles)
        zip.add("xl/styles.xml",
                "<styleSheet xmlns=\"" + std::string(kMain) +
                    "\"><fonts count=\"1\"><font/></fonts><fills count=\"1\"><fill><patternFill "
                    "patternType=\"none\"/></fill></fills><borders count=\"1\">"
                    "<border/></borders><cellStyleXfs count=\"1\"><xf/></cellStyleXfs><cellXfs "
                    "count=\"1\">"
                    "<xf numFmtId=\"0\" fontId=\"0\"/></cellXfs><cellStyles count=\"1\"><cellStyle "
                    "name=\"Normal\" "
                    "xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
    // The chain lists C3, the one formula of the sheet.
    if (options.calc_chain)
        zip.add("xl/calcChain.xml", "<calcChain xmlns=\"" + std::string(kMain) +
                                        "\"><c r=\"C3\" i=\"1\"/></calcChain>");
    // The content need not decode as an image: the tests only check that these bytes come through
    // a save unchanged.
    zip.add("xl/media/image1.png", std::string(200, '\x89') + "PNG");
    return zip.bytes();
}

// A package that cannot be read throws, which ends the test at once instead of passing on a draft
// without a model. The draft receives the model, the sheet presentation and the source document,
// and the last of these is what a save patches.
WorkbookDraft open(const std::vector<unsigned char>& bytes,
                   const reader::XlsxReadLimits& limits = {}) {
    auto read = reader::read_workbook_archive(bytes, limits);
    if (!read) throw std::runtime_error(read.error().text());
    auto source = std::make_shared<const reader::SourceDocument>(std::move(read->source));
    auto model = std::make_shared<const WorkbookModel>(std::move(read->model));
    gridmint::draft::DraftPresentation presentation;
    presentation.sheets = std::move(read->presentation.sheets);
    return WorkbookDraft::from_read(std::move(model), std::move(presentation), std::move(source));
}

// A calculation of the draft's workbook with the given formula results.
store::SharedCalculationStore calculate(const WorkbookModel& model,
                                        std::map<store::CellKey, CellValue> values) {
    // Each value is entered twice, as the result of a formula and as the calculated content of its
    // cell. The values are handed in, not computed. Tests call this after their last edit, with
    // the model that is then saved, because save_draft refuses a store of another semantic
    // revision.
    store::CellMap<store::CalculatedResult> results;
    store::CellMap<store::CalculatedCell> cells;
    for (const auto& [key, value] : values) {
        results[key] = value;
        cells[key] = store::CalculatedCell::direct(value);
    }
    return *store::assemble_calculation_store(std::move(results), std::move(cells), {}, model, {},
                                              CancellationCheck::never());
}

// Applies `edit` to a copy of the draft's workbook content and installs the result.
template <class Edit>
void edit_workbook(WorkbookDraft& draft, Edit edit) {
    // The edit works on a copy and a new model replaces the old pointer, so a model obtained
    // earlier does not change. Edited cells are not recorded here; callers do that with mark.
    WorkbookContent content = draft_of(*draft.workbook);
    edit(content);
    // Every sheet of the edited content is reported as changed, whether or not the edit touched
    // it.
    std::set<std::uint32_t> changed;
    for (const Sheet& sheet : content.sheets) changed.insert(sheet.id().value());
    draft.workbook = std::make_shared<const WorkbookModel>(
        rebuild(*draft.workbook, std::move(content), changed));
}

// Tests call this beside edit_workbook for each cell they set or remove. The limit on edited cells
// counts these records: five marks exceed a limit of four.
void mark(WorkbookDraft& draft, std::uint32_t sheet, std::uint32_t row, std::uint32_t column,
          EditMark edit_mark = EditMark::Written) {
    gridmint::draft::record_cell_edit(draft.edited_cells, store::CellKey{sheet, row, column},
                                      edit_mark);
}

// A package that does not decode is reported as a failure but still gives a map, an empty one, so
// a caller's lookup with brackets then yields an empty entry instead of crashing.
std::map<std::string, gridmint::test::DecodedZipEntry> entries(
    std::span<const unsigned char> bytes) {
    auto decoded = gridmint::test::decode_zip(bytes);
    EXPECT_TRUE(decoded.zip) << decoded.failure;
    std::map<std::string, gridmint::test::DecodedZipEntry> out;
    if (decoded.zip)
        for (auto& entry : decoded.zip->entries) out.emplace(entry.name, std::move(entry));
    return out;
}

// Gives null when the package cannot be read or has no such sheet.
const CellRecord* reopened_cell(const WriteOutcome& outcome, std::uint32_t sheet, std::uint32_t row,
                                std::uint32_t column) {
    // Owns the reopened model after the function returns, so the returned pointer stays usable.
    // The next call replaces the model, so a pointer from an earlier call must not be used after
    // it.
    static std::optional<reader::OpenedWorkbook> keep;
    auto read = reader::read_workbook_archive(outcome.bytes, reader::XlsxReadLimits{});
    EXPECT_TRUE(read) << (read ? "" : read.error().text());
    if (!read) return nullptr;
    keep.emplace(std::move(*read));
    const Sheet* found = keep->model.sheet_by_id(sheet);
    return found ? found->cell(row, column) : nullptr;
}

TEST(ResultsOnlySaveTest, CopiesUntouchedEntriesAndWritesResults) {
    const auto source_bytes = source_package();
    WorkbookDraft draft = open(source_bytes);
    // The key is sheet id, row, column, so {1, 3, 3} is C3 on Sheet1. The new value 5 differs from
    // the cached 2, which lets the read-back at the end tell them apart.
    auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(5)}});
    auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
    ASSERT_TRUE(outcome) << outcome.error().text();

    // The sheet changes for the result and the workbook part for its calculation settings. The
    // other two change because the calculation chain is dropped, which takes its relationship and
    // its content type with it.
    EXPECT_EQ(outcome->changed_parts,
              (std::vector<std::string>{"[Content_Types].xml", "xl/_rels/workbook.xml.rels",
                                        "xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
    EXPECT_EQ(outcome->removed_parts, (std::vector<std::string>{"xl/calcChain.xml"}));
    EXPECT_TRUE(outcome->complete);
    EXPECT_EQ(outcome->materialized_count, 1u);
    EXPECT_EQ(outcome->input_sha256, draft.source_document->sha256);

    auto before = entries(source_bytes);
    auto after = entries(outcome->bytes);
    EXPECT_FALSE(after.contains("xl/calcChain.xml"));
    for (const char* untouched :
         {"_rels/.rels", "xl/sharedStrings.xml", "xl/styles.xml", "xl/media/image1.png"}) {
        ASSERT_TRUE(after.contains(untouched)) << untouched;
        // Equal compressed bytes are a stricter demand than equal content: the entry must be
        // copied as stored, not inflated and packed again.
        EXPECT_EQ(after[untouched].compressed, before[untouched].compressed) << untouched;
        EXPECT_EQ(after[untouched].crc32, before[untouched].crc32) << untouched;
    }
    // The existing calcId stays, and the two added attributes tell the application not to
    // recalculate on load, so the saved results are what it shows.
    EXPECT_NE(after["xl/workbook.xml"].data.find(
                  "<calcPr calcId=\"191029\" fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/>"),
              std::string::npos);
    EXPECT_EQ(after["xl/_rels/workbook.xml.rels"].data.find("calcChain"), std::string::npos);
    EXPECT_EQ(after["[Content_Types].xml"].data.find("calcChain"), std::string::npos);

    const CellRecord* c3 = reopened_cell(*outcome, 1, 3, 3);
    ASSERT_TRUE(c3 && c3->content.is_formula());
    EXPECT_EQ(c3->content.as_formula().source_value().saved, CellValue::number(5));
}

TEST(ResultsOnlySaveTest, SameResultsWithoutChainLeaveRelationshipsAlone) {
    // With no chain in the source there is nothing to remove, so the relationships and content
    // types stay untouched. The sheet is listed as changed even though the result equals the
    // cached 2.
    const auto source_bytes = source_package(PackageOptions{true, false, false, ""});
    WorkbookDraft draft = open(source_bytes);
    auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(2)}});
    auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->changed_parts,
              (std::vector<std::string>{"xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
    EXPECT_TRUE(outcome->removed_parts.empty());
}

TEST(ResultsOnlySaveTest, RefusesAForeignCalculation) {
    WorkbookDraft draft = open(source_package());
    auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(2)}});
    // The store is copied so that one field can be falsified while the rest stays as calculated.
    store::CalculationStore foreign = *calculation;
    // A missing hash counts as a mismatch; it is not treated as nothing to check.
    foreign.input_sha256.reset();
    auto outcome = save_calculated_results(*draft.source_document, 0, foreign, XlsxWriteOptions{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), "xlsx.write.source_identity_mismatch");
    EXPECT_EQ(
        outcome.error().detail(),
        std::optional<std::string>("calculation input hash does not match the document archive"));

    // The hash is intact in this copy, so the refusal concerns the revision alone.
    store::CalculationStore stale = *calculation;
    stale.semantic_revision += 1;
    auto revision = save_calculated_results(*draft.source_document, 0, stale, XlsxWriteOptions{});
    ASSERT_FALSE(revision);
    EXPECT_EQ(revision.error().detail(),
              std::optional<std::string>(
                  "calculation semantic revision does not match the document revision"));

    // Through the entry, a calculation of another workbook revision is refused first.
    auto entry = save_draft(draft, stale, XlsxWriteOptions{});
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code(), "xlsx.write.stale_semantic_revision");
}

TEST(ResultsOnlySaveTest, DuplicateCalcChainRelationshipsAreRefused) {
    // The package opens without complaint; the duplicate is found only when a save has to deal
    // with the chain.
    WorkbookDraft draft = open(source_package(PackageOptions{true, true, true, ""}));
    auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(2)}});
    auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(
        outcome.error().detail(),
        std::optional<std::string>("workbook contains duplicate calculation-chain relationships"));
}

TEST(DocumentOutputVerificationTest, RefusesWhatTheDeclarationDoesNotCover) {
    WorkbookDraft draft = open(source_package());
    const reader::SourceDocument& source = *draft.source_document;
    // The source archive plays both parts, original and output, so any refusal below comes from
    // the declaration or the limit, never from a difference in bytes.
    const std::span<const unsigned char> same(*source.archive);
    // The unchanged source verifies against an empty declaration.
    EXPECT_TRUE(verify_reopened_document(source, same, {}, {}, UINT64_MAX));

    // A declaration maps cells to the results that the output must hold, with nullopt for a
    // formula that must have none. C3 holds the number 2, so declaring 7, nothing or the text "2"
    // must fail, and so must 9 for B2, which holds 1. Cell I9 does not exist in the package.
    struct Case {
        DeclaredResults declared;
        PartNameSet removed;
        const char* why;
    } cases[] = {
        {{{{1, 3, 3}, CellValue::number(7)}}, {}, "a declared result the package does not hold"},
        {{{{1, 3, 3}, std::nullopt}}, {}, "a saved result where none is declared"},
        {{{{1, 3, 3}, CellValue::text("2")}}, {}, "a text is not the saved number"},
        {{{{1, 2, 2}, CellValue::number(9)}}, {}, "a literal with another value"},
        {{{{1, 9, 9}, CellValue::number(1)}}, {}, "a spilled cell that is not there"},
        {{}, {"xl/calcChain.xml"}, "a removed part still present"},
    };
    for (const Case& c : cases) {
        // These cases share one code and one detail, so the reason printed with a failure is what
        // tells them apart.
        auto verified = verify_reopened_document(source, same, c.declared, c.removed, UINT64_MAX);
        ASSERT_FALSE(verified) << c.why;
        EXPECT_EQ(verified.error().code(), "xlsx.write.output_verification_failed") << c.why;
        EXPECT_EQ(verified.error().detail(),
                  std::optional<std::string>(
                      "reopened workbook does not preserve the declared semantic contract"))
            << c.why;
    }
    // True declarations pass, and a literal such as B2 may be declared alongside a formula.
    EXPECT_TRUE(verify_reopened_document(
        source, same, {{{1, 3, 3}, CellValue::number(2)}, {{1, 2, 2}, CellValue::number(1)}}, {},
        UINT64_MAX));

    // A limit of zero has a ReadLimitError as its cause, while one byte too few has an
    // XlsxReadError. The exact archive size passes, so the limit is inclusive.
    auto zero = verify_reopened_document(source, same, {}, {}, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().detail(), std::nullopt);
    EXPECT_NE(zero.error().cause_as<reader::ReadLimitError>(), nullptr);
    auto short_limit = verify_reopened_document(source, same, {}, {}, same.size() - 1);
    ASSERT_FALSE(short_limit);
    EXPECT_NE(short_limit.error().cause_as<reader::XlsxReadError>(), nullptr);
    EXPECT_TRUE(verify_reopened_document(source, same, {}, {}, same.size()));
}

}  // namespace

namespace {

// The source styles define no number formats of their own, and the saved styles part is expected
// to carry this same id and code.
const NumberFormat three_decimals{std::string("0.000"), 164, NumberFormatKind::Number};

// What an independent reader makes of a package: python3 with openpyxl runs `script`
// with the package's path as sys.argv[1]. None when the module is missing.
std::optional<std::string> openpyxl_output(const std::vector<unsigned char>& bytes,
                                           const std::string& script) {
    // The option turns Python warnings into errors, so a package that openpyxl reads only with a
    // warning does not count as readable.
    return gridmint::test::python_output(bytes, "openpyxl", script, "-W error");
}

// Edits a value and a number format, inserts A2, C2 and E2 around B2 and D2, renames the
// sheet and adds a second one.
WorkbookDraft edited_draft(const std::vector<unsigned char>& bytes) {
    // D2 is left alone on purpose: it must keep its place and its shared string between the new
    // neighbours C2 and E2.
    WorkbookDraft draft = open(bytes);
    edit_workbook(draft, [](WorkbookContent& content) {
        Sheet& sheet = content.sheets[0];
        sheet.set_cell(2, 2, number(10), three_decimals);
        sheet.set_cell(2, 1, text("left"), NumberFormat{});
        sheet.set_cell(2, 3, number(3), NumberFormat{});
        sheet.set_cell(2, 5, text("a&b"), NumberFormat{});
        sheet.set_name(validate_sheet_name("Renamed").value());
        Sheet added = new_sheet(2, "Added");
        added.set_cell(1, 1, number(4), NumberFormat{});
        // Adding to the vector can move its elements, so it comes after the last use of the
        // reference to the first sheet.
        content.sheets.push_back(std::move(added));
    });
    // Four cells on sheet 1 and one on sheet 2 make five marks on two sheets, the numbers that the
    // limit test counts on.
    for (std::uint32_t column : {1u, 2u, 3u, 5u}) mark(draft, 1, 2, column);
    mark(draft, 2, 1, 1);
    // A new sheet must be announced by its id besides being in the content; the flag covers the
    // rename and the addition.
    draft.created_sheet_ids.insert(2);
    draft.workbook_structure_edited = true;
    return draft;
}

TEST(DocumentBackedSaveTest, EditedWorkbookPatchesOnlyWhatChanged) {
    const auto source_bytes = source_package();
    WorkbookDraft draft = edited_draft(source_bytes);
    // B2 is now 10, so B2*2 is 20.
    auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(20)}});
    auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
    ASSERT_TRUE(outcome) << outcome.error().text() << " "
                         << outcome.error().source_id().value_or("");

    // The parts of the source come in name order and the created sheet follows them, although its
    // name would sort before sheet1.xml.
    EXPECT_EQ(
        outcome->changed_parts,
        (std::vector<std::string>{"[Content_Types].xml", "xl/_rels/workbook.xml.rels",
                                  "xl/styles.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml",
                                  "xl/worksheets/gridmint-sheet-2.xml"}));
    EXPECT_EQ(outcome->removed_parts, (std::vector<std::string>{"xl/calcChain.xml"}));

    auto before = entries(source_bytes);
    auto after = entries(outcome->bytes);
    EXPECT_FALSE(after.contains("xl/calcChain.xml"));
    for (const char* untouched : {"_rels/.rels", "xl/sharedStrings.xml", "xl/media/image1.png"})
        EXPECT_EQ(after[untouched].crc32, before[untouched].crc32) << untouched;
    // Method 8 is deflate, so rewritten and added parts are compressed, not merely stored.
    for (const char* written :
         {"xl/workbook.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/gridmint-sheet-2.xml"})
        EXPECT_EQ(after[written].method, 8) << written;

    // A reference into the map stays valid while later bracket lookups add entries, because map
    // elements do not move.
    const std::string& sheet = after["xl/worksheets/sheet1.xml"].data;
    const auto a2 = sheet.find("r=\"A2\""), b2 = sheet.find("r=\"B2\""),
               c2 = sheet.find("r=\"C2\"");
    const auto d2 = sheet.find("r=\"D2\""), e2 = sheet.find("r=\"E2\"");
    // A failed find gives the largest possible position, which would satisfy the last comparison
    // if E2 were missing. For the other four, a miss already breaks the chain of comparisons.
    ASSERT_NE(e2, std::string::npos) << sheet;
    EXPECT_TRUE(a2 < b2 && b2 < c2 && c2 < d2 && d2 < e2) << sheet;
    // The new cells A2 and E2 widen the range from B2:D3 by one column on each side.
    EXPECT_NE(sheet.find("<dimension ref=\"A2:E3\"/>"), std::string::npos) << sheet;
    // The patched formula cell states its number type as t="n", whereas a cell written from
    // scratch leaves it out.
    EXPECT_NE(sheet.find("<c r=\"C3\" t=\"n\"><f>B2*2</f><v>20</v></c>"), std::string::npos)
        << sheet;

    // B2 gets a derived cell format carrying the new number format.
    const std::string& styles = after["xl/styles.xml"].data;
    EXPECT_NE(styles.find("numFmtId=\"164\" formatCode=\"0.000\""), std::string::npos) << styles;
    // The count goes from one to two, so the derived format has index 1, which is the style B2
    // then names.
    EXPECT_NE(styles.find("<cellXfs count=\"2\">"), std::string::npos) << styles;
    EXPECT_NE(sheet.find("<c r=\"B2\" s=\"1\""), std::string::npos) << sheet;

    const std::string& book = after["xl/workbook.xml"].data;
    // The renamed sheet keeps its relationship and sheet id, so only its name changes. The added
    // element declares the r prefix itself.
    EXPECT_NE(
        book.find("<sheet r:id=\"rId1\" name=\"Renamed\" sheetId=\"1\"/><sheet name=\"Added\" "
                  "sheetId=\"2\" "
                  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                  "r:id=\"rIdGridMintSheet2\"/>"),
        std::string::npos)
        << book;
    EXPECT_NE(after["[Content_Types].xml"].data.find("/xl/worksheets/gridmint-sheet-2.xml"),
              std::string::npos);

    auto independent =
        openpyxl_output(outcome->bytes,
                        "wb = openpyxl.load_workbook(sys.argv[1])\n"
                        "ws = wb[\"Renamed\"]\n"
                        "print(wb.sheetnames, [c.value for c in ws[2]], ws[\"B2\"].number_format)\n"
                        "print(ws[\"C3\"].value, wb[\"Added\"][\"A1\"].value)\n");
    // Without openpyxl there is no output and the comparison is skipped. C3 reads as its formula
    // because the workbook is loaded without asking for cached values.
    if (independent) {
        EXPECT_EQ(*independent,
                  "['Renamed', 'Added'] ['left', 10, 3, 'text', 'a&b'] 0.000\n=B2*2 4\n");
    }
}

// A write limit that bounds what a read limit bounds is raised to the limit the source was
// read with: what the reader accepted is not refused for its size, on either road, while a
// part an edit makes larger than both limits is.
TEST(DocumentBackedSaveTest, WriteLimitsAdmitWhatTheReaderAccepted) {
    reader::XlsxReadLimits accepted;
    // Large enough for each part of the source package, yet small enough for the edit with 5000
    // characters to go beyond it.
    accepted.max_entry_uncompressed_bytes = 4096;
    XlsxWriteOptions options;
    options.limits.max_entry_uncompressed_bytes = 16;  // below the size of every part
    // Far below the nine entries of the source package, so this limit has to give way as well.
    options.limits.max_entries = 2;

    WorkbookDraft results = open(source_package(), accepted);
    auto calculated = calculate(*results.workbook, {{{1, 3, 3}, CellValue::number(5)}});
    auto saved = save_draft(results, *calculated, options);
    ASSERT_TRUE(saved) << saved.error().text();

    WorkbookDraft edited = open(source_package(), accepted);
    // Each call edits the same draft again and replaces E2. The calculation is made anew each time
    // because the edit installs a new model.
    auto set_e2 = [&](std::string value) {
        edit_workbook(edited, [&](WorkbookContent& content) {
            content.sheets[0].set_cell(2, 5, text(value), NumberFormat{});
        });
        mark(edited, 1, 2, 5);
        return save_draft(edited, *calculate(*edited.workbook, {{{1, 3, 3}, CellValue::number(2)}}),
                          options);
    };
    auto small = set_e2("small");
    ASSERT_TRUE(small) << small.error().text();
    // The text alone is longer than 4096 bytes, so the sheet part must exceed the raised limit,
    // and the message names that limit instead of 16.
    auto large = set_e2(std::string(5000, 'x'));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().code(), "xlsx.write.resource_limit_exceeded");
    EXPECT_TRUE(large.error().detail()->starts_with("max_entry_uncompressed_bytes: ") &&
                large.error().detail()->ends_with(" > 4096"))
        << *large.error().detail();
}

TEST(DocumentBackedSaveTest, AddedSheetsAndStylesGetFreeRelationshipIds) {
    // Closes the target attribute early and opens another one, which the final quote added by
    // relationship then closes.
    const std::string external = "\" TargetMode=\"External";
    PackageOptions options;
    // Without a styles part in the source, the new number format on B2 forces the save to create
    // one, with a relationship and a content type.
    options.styles = false;
    // These take the ids the save would pick first. Sheet 3 therefore moves on to the suffix _1,
    // the styles have to pass over _1 to _2, and sheet 7 finds its plain id free.
    options.extra_relationships =
        relationship("rIdGridMintSheet3", "hyperlink", "https://example.com" + external) +
        relationship("rIdGridMintStyles", "hyperlink", "https://example.com" + external) +
        relationship("rIdGridMintStyles_1", "hyperlink", "https://example.com" + external);
    WorkbookDraft draft = open(source_package(options));
    edit_workbook(draft, [](WorkbookContent& content) {
        content.sheets[0].set_cell(2, 2, number(1), three_decimals);
        content.sheets.push_back(new_sheet(3, "Three"));
        content.sheets.push_back(new_sheet(7, "Seven"));
    });
    mark(draft, 1, 2, 2, EditMark::SourceEdit);
    draft.created_sheet_ids.insert(3);
    draft.created_sheet_ids.insert(7);
    draft.workbook_structure_edited = true;
    auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(2)}});
    auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
    ASSERT_TRUE(outcome) << outcome.error().text() << " "
                         << outcome.error().source_id().value_or("");

    auto after = entries(outcome->bytes);
    const std::string& rels = after["xl/_rels/workbook.xml.rels"].data;
    // The expected strings come from the same helper as the source, so the saved elements must
    // also keep its attribute order: Id, Type, Target.
    for (std::string expected :
         {relationship("rIdGridMintSheet3_1", "worksheet", "worksheets/gridmint-sheet-3.xml"),
          relationship("rIdGridMintSheet7", "worksheet", "worksheets/gridmint-sheet-7.xml"),
          relationship("rIdGridMintStyles_2", "styles", "styles.xml")})
        EXPECT_NE(rels.find(expected), std::string::npos) << expected << "\n" << rels;
    const std::string& types = after["[Content_Types].xml"].data;
    for (const char* part : {"/xl/worksheets/gridmint-sheet-3.xml",
                             "/xl/worksheets/gridmint-sheet-7.xml", "/xl/styles.xml"})
        EXPECT_NE(types.find(part), std::string::npos) << part;
    EXPECT_TRUE(after.contains("xl/styles.xml"));
    // Created sheets close the list in the order they were added, after the styles part that is
    // also new.
    EXPECT_EQ(outcome->changed_parts.back(), "xl/worksheets/gridmint-sheet-7.xml");
}

TEST(DocumentBackedSaveTest, RefusesDraftsThePackageCannotFollow) {
    {
        // The only source sheet replaced by another: the sheet order rule refuses it.
        WorkbookDraft draft = open(source_package());
        edit_workbook(draft,
                      [](WorkbookContent& content) { content.sheets = {new_sheet(2, "Other")}; });
        draft.created_sheet_ids.insert(2);
        draft.workbook_structure_edited = true;
        // No formula is left once the only source sheet is gone, so the calculation is empty.
        auto calculation = calculate(*draft.workbook, {});
        auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().detail(),
                  std::optional<std::string>("draft changed the stable order of existing sheets"));
    }
    {
        // A dynamic-array formula where the source has a plain value and no metadata part:
        // the save adds the part, and the formula refers to it.
        WorkbookDraft draft = open(source_package());
        edit_workbook(draft, [](WorkbookContent& content) {
            content.sheets[0].set_cell(
                2, 2, formula("SEQUENCE(2)", formula_metadata::DynamicArray{}), NumberFormat{});
        });
        mark(draft, 1, 2, 2);
        auto calculation = calculate(*draft.workbook, {});
        auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
        ASSERT_TRUE(outcome) << outcome.error().text();
        auto after = entries(outcome->bytes);
        EXPECT_TRUE(after.contains("xl/metadata.xml"));
        EXPECT_NE(after["[Content_Types].xml"].data.find("/xl/metadata.xml"), std::string::npos);
        EXPECT_NE(after["xl/_rels/workbook.xml.rels"].data.find("sheetMetadata"),
                  std::string::npos);
    }
    {
        XlsxWriteOptions options;
        // One fewer than the five marks of edited_draft.
        options.limits.max_edited_cells = 4;
        WorkbookDraft draft = edited_draft(source_package());
        auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(20)}});
        auto outcome = save_draft(draft, *calculation, options);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().detail(), std::optional<std::string>("max_edited_cells: 5 > 4"));
        // Five is now just enough, which shows that the limit is inclusive and lets the save get
        // as far as the sheet limit, where two edited sheets exceed one.
        options.limits.max_edited_cells = 5;
        options.limits.max_edited_sheets = 1;
        auto sheets = save_draft(draft, *calculation, options);
        ASSERT_FALSE(sheets);
        EXPECT_EQ(sheets.error().detail(), std::optional<std::string>("max_edited_sheets: 2 > 1"));
    }
}

TEST(DocumentBackedSaveTest, RemovedCellsLeaveThePart) {
    WorkbookDraft draft = open(source_package());
    edit_workbook(draft, [](WorkbookContent& content) {
        content.sheets[0].remove_cell(2, 4);
        // D2 was the only cell in column D, so the used range shrinks and the saved dimension must
        // become B2:C3.
        content.sheets[0].recompute_used_range();
    });
    mark(draft, 1, 2, 4, EditMark::Removed);
    auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(2)}});
    auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
    ASSERT_TRUE(outcome) << outcome.error().text();
    // Copied, not bound by reference: the map is a temporary that is gone at the end of this
    // statement.
    const std::string sheet = entries(outcome->bytes)["xl/worksheets/sheet1.xml"].data;
    EXPECT_EQ(sheet.find("D2"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<dimension ref=\"B2:C3\"/>"), std::string::npos) << sheet;
}

// A file that cannot be opened gives an empty vector, not an error, so an empty result usually
// means a wrong path.
std::vector<unsigned char> data_file(const std::string& name) {
    std::ifstream file(std::string(GRIDMINT_TEST_DATA_DIR) + "/xlsx/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(DocumentBackedSaveTest, PackagesOfOtherWritersStayReadable) {
    // openpyxl's package: Data!B2 edited; the rest is copied or streamed through.
    const auto openpyxl_bytes = data_file("openpyxl_basic.xlsx");
    ASSERT_FALSE(openpyxl_bytes.empty());
    WorkbookDraft draft = open(openpyxl_bytes);
    // The id is read from the package because another writer chose it; only the position of the
    // sheet is taken for granted.
    const std::uint32_t data_id = draft.workbook->sheets()[0].id().value();
    edit_workbook(draft, [](WorkbookContent& content) {
        content.sheets[0].set_cell(2, 2, number(7), NumberFormat{});
    });
    mark(draft, data_id, 2, 2);
    // The key is C1, the sum over B2:B3. The 9 is supplied here, not worked out, and the load with
    // data_only below must return it as the cached value.
    auto calculation = calculate(*draft.workbook, {{{data_id, 1, 3}, CellValue::number(9)}});
    auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
    ASSERT_TRUE(outcome) << outcome.error().text() << " "
                         << outcome.error().source_id().value_or("");
    // The table and the text with special characters on the second sheet were not edited, so they
    // show that the rest of the package survived the save.
    auto independent = openpyxl_output(
        outcome->bytes,
        "wb = openpyxl.load_workbook(sys.argv[1])\n"
        "ws = wb[\"Data\"]\n"
        "print(ws[\"B2\"].value, ws[\"C1\"].value, list(ws.tables), wb[\"Second\"][\"A1\"].value)\n"
        "print(openpyxl.load_workbook(sys.argv[1], data_only=True)[\"Data\"][\"C1\"].value)\n");
    if (independent) {
        EXPECT_EQ(*independent, "7 =SUM(B2:B3) ['Items'] x & <y>\n9\n");
    }

    // xlsxwriter's package, only calculated: the results-only road.
    const auto xlsxwriter_bytes = data_file("xlsxwriter_basic.xlsx");
    WorkbookDraft calculated = open(xlsxwriter_bytes);
    const std::uint32_t sheet_id = calculated.workbook->sheets()[0].id().value();
    auto results = calculate(*calculated.workbook, {{{sheet_id, 3, 2}, CellValue::number(6)}});
    auto passthrough = save_draft(calculated, *results, XlsxWriteOptions{});
    ASSERT_TRUE(passthrough) << passthrough.error().text() << " "
                             << passthrough.error().source_id().value_or("");
    auto before = entries(xlsxwriter_bytes);
    auto after = entries(passthrough->bytes);
    // Only changed parts are passed over. A part that the save removed would fail the lookup, so
    // this also asserts that nothing was dropped.
    for (const auto& [name, entry] : before) {
        if (std::find(passthrough->changed_parts.begin(), passthrough->changed_parts.end(), name) !=
            passthrough->changed_parts.end())
            continue;
        ASSERT_TRUE(after.contains(name)) << name;
        EXPECT_EQ(after[name].compressed, entry.compressed) << name;
    }
    auto read_back = openpyxl_output(
        passthrough->bytes,
        "wb = openpyxl.load_workbook(sys.argv[1])\n"
        "print(wb.sheetnames, wb[\"Sheet1\"].freeze_panes, wb[\"Sheet1\"][\"B3\"].value)\n");
    if (read_back) {
        EXPECT_EQ(*read_back, "['Sheet1', 'Empty'] A2 =B2*2\n");
    }
}

}  // namespace

namespace {

TEST(DocumentBackedSaveTest, PhoneticRunsAreNotWrittenOverSourceRichText) {
    // Both rounds make the same edit and differ only in how the source stores the string behind
    // D2.
    for (bool rich : {false, true}) {
        TestZip zip;
        const auto plain = source_package();
        // The same package with the shared item of D2 made rich when asked.
        auto decoded = gridmint::test::decode_zip(plain);
        ASSERT_TRUE(decoded.zip);
        // The zip is built again from the decoded entries, with the string part swapped in the
        // rich round. The two runs "te" and "xt" read together as the same text as before.
        for (const auto& entry : decoded.zip->entries) {
            std::string data = entry.data;
            if (rich && entry.name == "xl/sharedStrings.xml")
                data = "<sst xmlns=\"" + std::string(kMain) +
                       "\"><si><r><t>te</t></r><r><t>xt</t></r></si></sst>";
            zip.add(entry.name, data);
        }
        WorkbookDraft draft = open(zip.bytes());
        edit_workbook(draft, [](WorkbookContent& content) {
            content.sheets[0].set_cell(2, 4, text("new"), NumberFormat{});
        });
        mark(draft, 1, 2, 4);
        // The run covers characters 0 up to 3, the whole of the new text.
        auto annotation = std::make_shared<const reader::PhoneticAnnotation>(
            reader::PhoneticAnnotation{{reader::PhoneticRun{"kana", 0, 3}}, std::nullopt});
        // The index here is the sheet's id, unlike content.sheets[0] above, which is a position.
        draft.presentation.sheets[1].set_cell(2, 4, {annotation, std::nullopt});
        auto calculation = calculate(*draft.workbook, {{{1, 3, 3}, CellValue::number(2)}});
        auto outcome = save_draft(draft, *calculation, XlsxWriteOptions{});
        // Replacing the complete text does not help: the save still refuses phonetics on a cell
        // whose source string is rich text.
        if (rich) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(
                outcome.error().detail(),
                std::optional<std::string>(
                    "phonetic edits on source rich text require a rich-text authoring model"));
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().text();
        // The plain round writes the run into the sheet part itself, beside the new text.
        EXPECT_NE(entries(outcome->bytes)["xl/worksheets/sheet1.xml"].data.find(
                      "<rPh sb=\"0\" eb=\"3\"><t>kana</t></rPh>"),
                  std::string::npos);
    }
}

}  // namespace
