#include "xlsx/reader/diagnostics.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gridmint::xlsx::reader;
using gridmint::workbook::WorkbookModelErrorKind;

TEST(ReadDiagnostics, CodeRule) {
    const char* valid[] = {"xlsx.table.invalid", "xlsx.table.normalized", "xlsx.table.duplicate_id",
                           "xlsx.table.display_name_conflict", "xlsx.table.duplicate_display_name",
                           "xlsx.table.duplicate_programmatic_name", "xlsx.table.overlap", "xlsx.merged_range.invalid",
                           "xlsx.merged_range.single_cell", "xlsx.merged_range.overlap", "xlsx.pane.preserved",
                           "xlsx.phonetic.overlap", "xlsx.external_link", "xlsx.macro", "a.b", "a1.b_2"};
    for (const char* code : valid) EXPECT_TRUE(validate_diagnostic_code(code)) << code;
    const char* invalid[] = {"xlsx", "xlsx..table", "xlsx.table.", ".xlsx", "xlsx.1table", "xlsx._t",
                             "xlsx.Table", "xlsx.merged-range", "xlsx.t\xC3\xA9", ""};
    for (const char* code : invalid) {
        auto checked = validate_diagnostic_code(code);
        ASSERT_FALSE(checked) << code;
        EXPECT_EQ(checked.error().kind(), WorkbookModelErrorKind::DiagnosticCodeInvalid) << code;
    }
}

TEST(ReadDiagnostics, MessagesLocationsAndPush) {
    auto empty = ReadDiagnostic::create(DiagnosticLocation{"xl/workbook.xml", {}, {}}, "xlsx.macro", std::string(), 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), "validation.diagnostic_message_empty");
    EXPECT_TRUE(ReadDiagnostic::create(DiagnosticLocation{"xl/workbook.xml", {}, {}}, "xlsx.macro", std::string_view(" "), 1));

    EXPECT_EQ(diagnostic_message("table definition is invalid and was dropped", "missing or invalid table id"),
              "table definition is invalid and was dropped: missing or invalid table id");
    EXPECT_EQ(diagnostic_message("fixed", std::nullopt), "fixed");

    std::vector<ReadDiagnostic> list;
    const auto sheet = gridmint::workbook::SheetId::create(3);
    const auto cell = gridmint::workbook::CellAddress::create(2, 5);
    ASSERT_TRUE(push_diagnostic(list, {"xl/worksheets/sheet1.xml", *cell, *sheet}, "xlsx.phonetic.overlap", "m",
                                XlsxReadErrorKind::InvalidWorksheet));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].level(), 1);
    EXPECT_EQ(list[0].location().cell, *cell);
    EXPECT_EQ(list[0].location().sheet_id, *sheet);

    auto refused = push_diagnostic(list, {"xl/tables/table1.xml", {}, {}}, "Bad.Code", "m", XlsxReadErrorKind::InvalidXml);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxReadErrorKind::InvalidXml);
    EXPECT_EQ(refused.error().source_id(), "xl/tables/table1.xml");
    EXPECT_NE(refused.error().cause_as<gridmint::workbook::WorkbookModelError>(), nullptr);
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
