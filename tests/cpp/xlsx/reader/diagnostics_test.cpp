/*
 * Exercises the reader's diagnostics from the code rule up to the helpers that build them. A code
 * has to pass validate_diagnostic_code before a ReadDiagnostic exists; push_diagnostic appends the
 * finished one to a list, and read_diagnostic builds one for a whole part. When creation fails,
 * both turn the model error into an XlsxReadError, and the tests check which kind and source each
 * of them reports.
 */
#include "xlsx/reader/diagnostics.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gridmint::xlsx::reader;
using gridmint::workbook::WorkbookModelErrorKind;

TEST(ReadDiagnostics, CodeRule) {
    const char* valid[] = {"xlsx.table.invalid",
                           "xlsx.table.normalized",
                           "xlsx.table.duplicate_id",
                           "xlsx.table.display_name_conflict",
                           "xlsx.table.duplicate_display_name",
                           "xlsx.table.duplicate_programmatic_name",
                           "xlsx.table.overlap",
                           "xlsx.merged_range.invalid",
                           "xlsx.merged_range.single_cell",
                           "xlsx.merged_range.overlap",
                           "xlsx.pane.preserved",
                           "xlsx.phonetic.overlap",
                           "xlsx.external_link",
                           "xlsx.macro",
                           "a.b",
                           "a1.b_2"};
    for (const char* code : valid) EXPECT_TRUE(validate_diagnostic_code(code)) << code;
    // Each string breaks the rule in its own way: no dot, an empty segment in the middle, at the
    // end or at the start, a segment opening with a digit or underscore, a capital, a hyphen, a
    // non-ASCII letter, nothing at all. The valid a1.b_2 shows that digits and underscores are
    // fine after a segment's first letter.
    const char* invalid[] = {
        "xlsx",    "xlsx..table", "xlsx.table.",       ".xlsx",          "xlsx.1table",
        "xlsx._t", "xlsx.Table",  "xlsx.merged-range", "xlsx.t\xC3\xA9", ""};
    for (const char* code : invalid) {
        auto checked = validate_diagnostic_code(code);
        ASSERT_FALSE(checked) << code;
        EXPECT_EQ(checked.error().kind(), WorkbookModelErrorKind::DiagnosticCodeInvalid) << code;
    }
}

TEST(ReadDiagnostics, MessagesLocationsAndPush) {
    auto empty = ReadDiagnostic::create(DiagnosticLocation{"xl/workbook.xml", {}, {}}, "xlsx.macro",
                                        std::string(), 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), "validation.diagnostic_message_empty");
    // A single space passes: the check is for an empty message, and blank text is not trimmed
    // first.
    EXPECT_TRUE(ReadDiagnostic::create(DiagnosticLocation{"xl/workbook.xml", {}, {}}, "xlsx.macro",
                                       std::string_view(" "), 1));

    EXPECT_EQ(diagnostic_message("table definition is invalid and was dropped",
                                 "missing or invalid table id"),
              "table definition is invalid and was dropped: missing or invalid table id");
    EXPECT_EQ(diagnostic_message("fixed", std::nullopt), "fixed");

    std::vector<ReadDiagnostic> list;
    const auto sheet = gridmint::workbook::SheetId::create(3);
    const auto cell = gridmint::workbook::CellAddress::create(2, 5);
    ASSERT_TRUE(push_diagnostic(list, {"xl/worksheets/sheet1.xml", *cell, *sheet},
                                "xlsx.phonetic.overlap", "m", XlsxReadErrorKind::InvalidWorksheet));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].level(), 1);
    EXPECT_EQ(list[0].location().cell, *cell);
    EXPECT_EQ(list[0].location().sheet_id, *sheet);

    // The caller picks the error kind, so the same bad code can surface as a different kind for
    // another part. The model error stays reachable as the cause, and the list keeps its one
    // earlier entry because nothing is appended on failure.
    auto refused = push_diagnostic(list, {"xl/tables/table1.xml", {}, {}}, "Bad.Code", "m",
                                   XlsxReadErrorKind::InvalidXml);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxReadErrorKind::InvalidXml);
    EXPECT_EQ(refused.error().source_id(), "xl/tables/table1.xml");
    EXPECT_NE(refused.error().cause_as<gridmint::workbook::WorkbookModelError>(), nullptr);
    EXPECT_EQ(list.size(), 1u);
}

TEST(ReadDiagnostics, SharedConstructorsOfThePackageRead) {
    auto missing = missing_sheet_relationship_error("xl/workbook.xml");
    EXPECT_EQ(missing.code(), "xlsx.missing_sheet_relationship");
    EXPECT_EQ(missing.detail(), "sheet references an unknown worksheet relationship");
    EXPECT_EQ(missing.source_id(), "xl/workbook.xml");

    auto workbook = invalid_workbook_error(
        "xl/workbook.xml",
        gridmint::workbook::WorkbookModelError::make<WorkbookModelErrorKind::SourceIdEmpty>());
    EXPECT_FALSE(workbook.detail());
    EXPECT_NE(workbook.cause_as<gridmint::workbook::WorkbookModelError>(), nullptr);

    auto macro =
        read_diagnostic("xlsx.macro", "workbook contains a VBA project", "xl/workbook.xml");
    ASSERT_TRUE(macro);
    EXPECT_EQ(macro->location().source_id, "xl/workbook.xml");
    EXPECT_FALSE(macro->location().sheet_id);
    EXPECT_EQ(macro->level(), 1);
    // The helper is given no kind, and a refused message comes back as InvalidWorkbook with no
    // source id, even though a part name was passed.
    auto refused = read_diagnostic("xlsx.macro", "", "xl/workbook.xml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxReadErrorKind::InvalidWorkbook);
    EXPECT_FALSE(refused.error().source_id());
}

}  // namespace
