/*
 * Checks how errors from the session, the XLSX reader and writer, the workbook model, the formula
 * parser, the defined-name analysis and targeted calculation become one InteropError with a code,
 * message, kind and details. Errors the interop layer raises itself are checked row by row against
 * a table, and converted errors one source at a time. Most tests compare the details as a whole
 * against a value built by details_of, so a field set by mistake fails just as a missing one does.
 * The tests differ mainly in where the detail text ends up: in the details, in the message, in
 * both or in neither. They share no mutable state and can run in any order.
 */
#include "interop/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "xlsx/reader/package_reader.hpp"

namespace gridmint::interop {
namespace {

using calculation::pipeline::SessionErrorKind;
using xlsx::reader::XlsxReadError;
using xlsx::reader::XlsxReadErrorKind;
using xlsx::write::XlsxWriteError;
using xlsx::write::XlsxWriteErrorKind;

// The details of a converted error that sets only the first three fields.
InteropErrorDetails details_of(std::optional<std::string> source_code,
                               std::optional<std::string> source_id,
                               std::optional<std::string> detail) {
    // Fields not assigned here, such as os_error, keep their defaults, so an equality check
    // against the result also proves that the converter left them unset. A test that expects one
    // of them sets it on the returned value.
    InteropErrorDetails details;
    details.source_code = std::move(source_code);
    details.source_id = std::move(source_id);
    details.detail = std::move(detail);
    return details;
}

// One expected row for an own code. The pointers refer to string literals, so rows can be copied
// and kept freely.
struct OwnCodeRow {
    InteropCode code;
    // Not unique across rows: RequestSuperseded and EditCancelled both give "session.cancelled"
    // and differ only in their message, so a caller cannot tell them apart by this text.
    const char* dotted;
    const char* message;
    const char* kind;
    // When true, the row is checked a second time with a detail passed in. When false, it is only
    // built without one.
    bool takes_detail;
};

// The callers' view of every own code: code, message, kind word, and whether the record
// carries a detail.
const OwnCodeRow own_codes[] = {
    {InteropCode::SessionUnavailable, "interop.session.unavailable",
     "workbook session state is unavailable", "state", false},
    {InteropCode::SessionClosed, "interop.session.closed", "workbook session is closed", "state",
     false},
    {InteropCode::DtoSerialization, "interop.dto.serialization", "interop DTO serialization failed",
     "state", false},
    {InteropCode::ChangeInvalid, "interop.change.invalid",
     "workbook change failed transport validation", "input", true},
    {InteropCode::ChangePayloadInvalid, "interop.change.payload_invalid",
     "edit batch payload is invalid", "input", true},
    {InteropCode::NumberInvalid, "interop.value.number_invalid",
     "number must be an integer or floating-point value; booleans are not accepted", "input",
     false},
    {InteropCode::ExcelErrorInvalid, "interop.value.excel_error_invalid",
     "Excel error value is not recognized", "input", true},
    {InteropCode::DateOutOfRange, "interop.value.date_out_of_range",
     "date or time lies outside the workbook's date system", "input", true},
    {InteropCode::SheetNotFound, "interop.sheet.not_found",
     "workbook does not contain the requested sheet", "input", false},
    {InteropCode::SheetIdExhausted, "interop.sheet.id_exhausted",
     "sheet identifier allocation failed", "state", false},
    {InteropCode::PageLimitInvalid, "interop.page.limit_invalid",
     "page limit must be a non-negative integer within the unsigned 32-bit range", "input", false},
    {InteropCode::PageLimitExceeded, "interop.page.limit_exceeded",
     "page size exceeds the interop limit", "input", false},
    {InteropCode::PageOffsetInvalid, "interop.page.offset_invalid",
     "page offset must be a non-negative integer", "input", false},
    {InteropCode::PageOffsetOutOfRange, "interop.page.offset_out_of_range",
     "page offset exceeds the requested range", "input", false},
    {InteropCode::ValuesRangeTooLarge, "interop.values.range_too_large",
     "range holds more cells than one values() call returns", "input", true},
    {InteropCode::RevisionOrCursorInvalid, "interop.session.revision_or_cursor_invalid",
     "revision or cursor must be an unsigned 64-bit integer", "input", false},
    {InteropCode::ArchiveLimitInvalid, "interop.workbook.archive_limit_invalid",
     "archive byte limit must be greater than zero", "input", false},
    {InteropCode::CalculationRequired, "interop.calculation.required",
     "calculate the current workbook revision before saving", "state", false},
    {InteropCode::CalculationModeInvalid, "interop.calculation.mode_invalid",
     "recalculation mode must be auto, incremental, or full", "input", false},
    {InteropCode::ArithmeticSemanticsInvalid, "interop.calculation.arithmetic_semantics_invalid",
     "arithmetic semantics must be excel_near_zero or ieee_754", "input", false},
    {InteropCode::FinancialSolverSemanticsInvalid,
     "interop.calculation.financial_solver_semantics_invalid",
     "financial solver semantics must be excel_iteration_budget or extended_search", "input",
     false},
    {InteropCode::RandomSeedInvalid, "interop.calculation.random_seed_invalid",
     "random seed must be an integer from 0 to 2^64 - 1", "input", false},
    {InteropCode::RequestIdExhausted, "interop.calculation.request_id_exhausted",
     "calculation request identifier is exhausted", "state", false},
    {InteropCode::TargetInvalidPayload, "interop.calculation.target.invalid_payload",
     "targeted calculation payload is invalid", "input", true},
    {InteropCode::PreviewNotFound, "interop.preview.not_found",
     "workbook preview is not published in this session", "state", false},
    {InteropCode::PreviewIdExhausted, "interop.preview.id_exhausted",
     "workbook preview identifier is exhausted", "state", false},
    {InteropCode::PreviewCursorInvalid, "interop.preview.cursor_invalid",
     "preview cursor does not belong to this preview", "input", false},
    {InteropCode::PreviewSectionInvalid, "interop.preview.section_invalid",
     "preview detail section is not recognized", "input", false},
    {InteropCode::DefinedNameSheetIdentityInvalid, "interop.defined_name.sheet_identity_invalid",
     "defined-name analysis returned an unknown sheet identity", "state", false},
    {InteropCode::RequestSuperseded, "session.cancelled",
     "calculation request was cancelled or superseded", "state", false},
    {InteropCode::EditCancelled, "session.cancelled",
     "workbook edit was cancelled before installation", "state", false},
};

// The size check makes a new InteropCode fail here until it gets a row. Only the counts are
// compared, so each code needs exactly one row of its own. It is an ASSERT because a table of the
// wrong length makes the row checks incomplete.
TEST(InteropError, OwnCodeTable) {
    ASSERT_EQ(std::size(own_codes), base::kind_count<InteropCode>());
    for (const auto& row : own_codes) {
        // Adds the dotted code to every failure below, since the loop otherwise reports the same
        // source line for each row.
        SCOPED_TRACE(row.dotted);
        InteropError plain = interop_error(row.code);
        EXPECT_EQ(plain.code, row.dotted);
        EXPECT_EQ(plain.message, row.message);
        EXPECT_EQ(interop_error_kind_word(plain.kind), row.kind);
        // An own error built without a detail leaves even source_code unset, whereas errors
        // converted from the session, reader or model repeat their code there.
        EXPECT_EQ(plain.details, InteropErrorDetails{});
        if (row.takes_detail) {
            // The detail must reach details.detail and nothing else. The message stays the table's
            // text, so "x" is not appended to it.
            InteropError with = interop_error(row.code, "x");
            EXPECT_EQ(with.details, details_of(std::nullopt, std::nullopt, "x"));
            EXPECT_EQ(with.message, row.message);
        }
    }
}

// These helpers fix the code and take at most the detail, so the checks cover both the chosen code
// and the place of the text. Comparing the optional detail with a literal also fails when the
// detail is unset.
TEST(InteropError, NamedConstructorsCarryTheirDetail) {
    InteropError payload = change_payload_invalid_error("trailing characters at line 1 column 3");
    EXPECT_EQ(payload.code, "interop.change.payload_invalid");
    EXPECT_EQ(payload.message, "edit batch payload is invalid");
    EXPECT_EQ(payload.details.detail, "trailing characters at line 1 column 3");
    EXPECT_FALSE(payload.details.source_code);
    EXPECT_EQ(session_closed_error().code, "interop.session.closed");
    EXPECT_EQ(target_payload_invalid_error("d").kind, InteropErrorKind::Input);
}

// A session error keeps its own code, which appears both as the error's code and as
// details.source_code. Its detail is found only in the details, so the message can be matched as a
// constant.
TEST(InteropError, SessionErrorsKeepTheFixedMessageAndTheDetailApart) {
    // With no detail given, the field must be absent rather than an empty string, because
    // details_of passes nullopt for it.
    InteropError bare = interop_error_from_session_error(
        calculation::pipeline::make_session_error(SessionErrorKind::StaleResult));
    EXPECT_EQ(bare.code, "session.stale_result");
    EXPECT_EQ(bare.message, "calculation completed for stale session state");
    EXPECT_EQ(bare.kind, InteropErrorKind::State);
    EXPECT_EQ(bare.details, details_of("session.stale_result", std::nullopt, std::nullopt));

    // The figures "operations=7, limit=5" must show up in details.detail while the message names
    // only the limit in general terms.
    InteropError limited =
        interop_error_from_session_error(calculation::pipeline::make_session_error(
            SessionErrorKind::EditBatchLimitExceeded, "operations=7, limit=5"));
    EXPECT_EQ(limited.message, "edit batch exceeds the configured operation limit");
    EXPECT_EQ(limited.details.detail, "operations=7, limit=5");
    EXPECT_EQ(limited.details.source_code, "session.edit_batch_limit_exceeded");
}

// Unlike session errors, these join the fixed message and the detail with a colon and a space:
// "failed to read XLSX input" and "short read" give "failed to read XLSX input: short read". The
// detail is still kept on its own in the details.
TEST(InteropError, ReaderAndWriterErrorsRepeatTheDetailInTheMessage) {
    InteropError read = interop_error_from_read_error(XlsxReadError(XlsxReadErrorKind::Io)
                                                          .with_detail("short read")
                                                          .with_source_id("xl/workbook.xml"));
    EXPECT_EQ(read.kind, InteropErrorKind::Read);
    EXPECT_EQ(read.code, "xlsx.io");
    EXPECT_EQ(read.message, "failed to read XLSX input: short read");
    // The source id, here the package part, goes only into the details and does not show in the
    // message.
    EXPECT_EQ(read.details, details_of("xlsx.io", "xl/workbook.xml", "short read"));

    // The writer follows the same joining rule under its own kind. No source id was set, so the
    // field must stay empty.
    InteropError write = interop_error_from_write_error(
        XlsxWriteError(XlsxWriteErrorKind::OutputKindMismatch)
            .with_detail("destination extension does not match the document package kind"));
    EXPECT_EQ(write.kind, InteropErrorKind::Write);
    EXPECT_EQ(write.code, "xlsx.write.output_kind_mismatch");
    EXPECT_EQ(
        write.message,
        "output extension or package kind is incompatible with preserved content: destination "
        "extension does not match the document package kind");
    EXPECT_EQ(write.details.source_code, "xlsx.write.output_kind_mismatch");
    EXPECT_FALSE(write.details.source_id);
}

// Goes through the real reader instead of a hand-built error, so it depends on the path not
// existing on the machine that runs it.
TEST(InteropError, MissingPathConvertsWithTheSystemErrorText) {
    auto opened = xlsx::reader::read_workbook_file("/nonexistent/gridmint/none.xlsx", {});
    // Must stop the test on failure, because the next step takes the error out of the result and
    // there is one only when opening failed.
    ASSERT_FALSE(opened);
    InteropError error = interop_error_from_read_error(std::move(opened.error()));
    EXPECT_EQ(error.code, "xlsx.io");
    // No colon suffix here: the system's text is put in os_error, not in detail, and so is not
    // joined to the message.
    EXPECT_EQ(error.message, "failed to read XLSX input");
    EXPECT_EQ(interop_error_kind_word(error.kind), "read");
    InteropErrorDetails expected = details_of("xlsx.io", std::nullopt, std::nullopt);
    // Asked for at run time because the wording for ENOENT differs between platforms.
    expected.os_error = std::strerror(ENOENT);
    EXPECT_EQ(error.details, expected);
}

// The offending value is appended to the message, as in "...code units: 32", and the details hold
// just the source code. The length 32 is the smallest one over the limit of 31.
TEST(InteropError, ModelErrorsCarryTheirValuesOnlyInTheMessage) {
    auto error = interop_error_from_model_error(
        workbook::WorkbookModelError::make<workbook::WorkbookModelErrorKind::SheetNameTooLong>(
            32u));
    EXPECT_EQ(error.kind, InteropErrorKind::Validation);
    EXPECT_EQ(error.code, "validation.sheet_name_too_long");
    EXPECT_EQ(error.message, "sheet name exceeds 31 UTF-16 code units: 32");
    EXPECT_EQ(error.details,
              details_of("validation.sheet_name_too_long", std::nullopt, std::nullopt));
}

// The span given as 3 and 4 is turned into the detail "bytes 3..4", while the message stays free
// of positions.
TEST(InteropError, FormulaSyntaxErrorsAreValidationWithTheirSpan) {
    auto error = interop_error_from_formula_syntax_error(calculation::FormulaSyntaxError::at(
        calculation::FormulaSyntaxErrorKind::UnexpectedEnd, 3, 4));
    EXPECT_EQ(error.kind, InteropErrorKind::Validation);
    EXPECT_EQ(error.code, "formula.parse.unexpected_end");
    EXPECT_EQ(error.message, "unexpected end of formula");
    EXPECT_EQ(error.details,
              details_of("formula.parse.unexpected_end", std::nullopt, "bytes 3..4"));
}

// Stand-in with the shape of the analysis and targeted-calculation errors.
struct LayerError {
    // Owns the text that code() and detail() hand out by view and reference, so the object has to
    // outlive any use of them. In the test below it lives for the whole loop pass.
    std::string code_text;
    std::optional<std::string> detail_text;
    std::string_view code() const { return code_text; }
    std::string_view message() const { return "fixed message"; }
    const std::optional<std::string>& detail() const { return detail_text; }
};

// The kind depends on the code, not on the source type alone: within one family, an unknown sheet
// is "input" while cancelled is "state".
TEST(InteropError, AnalysisAndTargetKindsFollowTheirCodes) {
    struct Case {
        const char* code;
        // Exactly one of the two kind fields is set in each row. The null one tells the loop which
        // converter to leave out.
        const char* defined_name_kind;
        const char* target_kind;
    } cases[] = {
        {"defined_name.unknown_current_sheet", "input", nullptr},
        {"defined_name.resource_limit", "state", nullptr},
        {"defined_name.cancelled", "state", nullptr},
        {"calculation.target.empty_targets", nullptr, "input"},
        {"calculation.target.sheet_not_found", nullptr, "input"},
        {"calculation.target.cancelled", nullptr, "state"},
        {"calculation.target.stale_result", nullptr, "state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Every row gets the same detail, so that its presence or absence afterwards shows what
        // each converter does with it.
        LayerError layer{c.code, "limit=3"};
        if (c.defined_name_kind) {
            auto error = interop_error_from_defined_name_error(layer);
            EXPECT_EQ(interop_error_kind_word(error.kind), c.defined_name_kind);
            EXPECT_EQ(error.details, details_of(c.code, std::nullopt, "limit=3"));
        } else {
            auto error = interop_error_from_target_error(layer);
            EXPECT_EQ(interop_error_kind_word(error.kind), c.target_kind);
            EXPECT_EQ(error.message, "fixed message");
            // The target converter drops both the code and "limit=3" from the details, whereas the
            // defined-name converter above keeps them as source_code and detail.
            EXPECT_EQ(error.details, InteropErrorDetails{});
        }
    }
}

}  // namespace
}  // namespace gridmint::interop
