/*
 * Pins down the parts of the reader's errors and limits that others may depend on: codes, numeric
 * values, messages, debug text and default numbers. Errors are built by chaining with_ calls onto
 * a kind, and a cause can be another error of a different type, found again by asking for that
 * type. The last test covers the positions reported for malformed UTF-8.
 */
#include "xlsx/reader/read_error.hpp"

#include "workbook/validation_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gridmint::xlsx::reader;
namespace base = gridmint::base;

TEST(XlsxReadError, KindTable) {
    // Checked while compiling, so adding or removing a kind breaks the build until this count is
    // changed.
    static_assert(base::kind_count<XlsxReadErrorKind>() == 59);
    static_assert(base::codes_are_unique<XlsxReadErrorKind>());
    // Casting from numbers fixes the values of the kinds, so a reordering that moves one of these
    // is caught.
    EXPECT_EQ(xlsx_error_code(static_cast<XlsxReadErrorKind>(1)), "xlsx.invalid_zip");
    EXPECT_EQ(xlsx_error_code(static_cast<XlsxReadErrorKind>(14)), "xlsx.invalid_xml");
    EXPECT_EQ(base::kind_name(static_cast<XlsxReadErrorKind>(58)), "TableFilterTextTooLarge");
    EXPECT_EQ(base::error_message(XlsxReadErrorKind::DeclaredSizeMismatch),
              "ZIP entry size disagrees with the declared central-directory size");
    for (const auto& row : base::kind_rows<XlsxReadErrorKind>())
        EXPECT_TRUE(row.code.starts_with("xlsx.")) << row.code;
}

TEST(XlsxReadError, TextDebugAndCauses) {
    EXPECT_EQ(XlsxReadError(XlsxReadErrorKind::InvalidZip).text(), "invalid ZIP archive");
    // An empty detail still counts as present, hence the trailing colon and space.
    EXPECT_EQ(XlsxReadError(XlsxReadErrorKind::Io).with_detail("").text(),
              "failed to read XLSX input: ");

    auto inner = XlsxReadError(XlsxReadErrorKind::InvalidXml)
                     .with_detail("inner")
                     .with_source_id("xl/a.xml");
    auto outer = XlsxReadError(XlsxReadErrorKind::InvalidWorkbook)
                     .with_detail("outer")
                     .with_cause(IoError{"first"})
                     .with_cause(inner);  // replaces the first cause
    // text() shows just the outer message and detail; the cause appears in debug().
    EXPECT_EQ(outer.text(), "invalid workbook metadata: outer");
    EXPECT_EQ(outer.cause_as<IoError>(), nullptr);
    const XlsxReadError* nested = outer.cause_as<XlsxReadError>();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->kind(), XlsxReadErrorKind::InvalidXml);
    EXPECT_EQ(nested->source_id(), "xl/a.xml");
    EXPECT_EQ(
        outer.debug(),
        "XlsxReadError { code: InvalidWorkbook, detail: Some(\"outer\"), source_id: None, cause: "
        "Some(XlsxReadError { code: InvalidXml, detail: Some(\"inner\"), source_id: "
        "Some(\"xl/a.xml\"), "
        "cause: None }) }");

    // A copy keeps the cause, which outlives the original.
    std::optional<XlsxReadError> original = outer;
    XlsxReadError copy = *original;
    // The original is destroyed before the copy is read, so the copy cannot depend on it.
    original.reset();
    EXPECT_EQ(copy.debug(), outer.debug());

    auto model = XlsxReadError(XlsxReadErrorKind::InvalidWorkbook)
                     .with_cause(gridmint::workbook::WorkbookModelError::make<
                                 gridmint::workbook::WorkbookModelErrorKind::SourceIdEmpty>());
    ASSERT_NE(model.cause(), nullptr);
    EXPECT_EQ(model.cause()->text(), "source ID must not be empty");
}

TEST(XlsxReadLimits, DefaultsInFieldOrder) {
    // The comparison is by position, so swapping two limits with different defaults fails here
    // even if each keeps its value.
    const std::array<std::uint64_t, 27> expected{
        1073741824, 10000,     1073741824, 2147483648, 200,     128,       256,
        1024,       12000000,  20000000,   2000000,    1048576, 268435456, 100000,
        1048576,    268435456, 100000,     10000,      16384,   1024,      100000,
        16777216,   32768,     2000000,    2000000,    1048576, 268435456};
    EXPECT_EQ(XlsxReadLimits{}.values(), expected);
    EXPECT_EQ(XlsxReadLimits::keys()[0], "max_archive_bytes");
    EXPECT_EQ(ReadLimitError::zero("max_archive_bytes").text(),
              "read limit must be greater than zero: max_archive_bytes");
    EXPECT_EQ(ReadLimitError::zero("max_archive_bytes").debug(),
              "ZeroLimit { name: \"max_archive_bytes\" }");
}

TEST(Utf8Check, ReportsWhereDecodingStops) {
    // The first number is the offset where the bad sequence starts, the second its length: 1 for
    // the stray byte, 3 for the encoded surrogate, and 0 when more input could still complete the
    // sequence.
    EXPECT_EQ(check_utf8("plain ascii \xC3\xA9"), std::nullopt);
    EXPECT_EQ(check_utf8("ab\xFF"), (Utf8Error{2, 1}));
    EXPECT_EQ(check_utf8("ab\xE2\x82"), (Utf8Error{2, 0}));    // input ends inside a sequence
    EXPECT_EQ(check_utf8("\xED\xA0\x80"), (Utf8Error{0, 3}));  // a surrogate
}

}  // namespace
