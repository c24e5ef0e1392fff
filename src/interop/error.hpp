#pragma once

// The one error record of the interop service. Every failure of a service operation is an
// InteropError: either one of the service's own codes (the table below) or a layer error
// (model validation, formula syntax, package reader, package writer, calculation session,
// defined-name analysis, targeted calculation) converted once where it is first met. The
// record owns its texts and keeps no cause chain of the layer error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_kinds.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/syntax.hpp"
#include "workbook/validation_error.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::interop {

// What the caller sees as the word of the error's category.
enum class InteropErrorKind : std::uint8_t {
    Input = 0,
    Validation = 1,
    Read = 2,
    Write = 3,
    State = 4
};

// "input", "validation", "read", "write", "state".
std::string_view interop_error_kind_word(InteropErrorKind kind);

// One formula cell without a current result, named by a refused save.
struct UnavailableCellDetail {
    std::string sheet;
    std::string address;  // A1 text
    std::string reason;   // the unavailable reason's code ("calculation.circular_reference")

    friend bool operator==(const UnavailableCellDetail&, const UnavailableCellDetail&) = default;
};

// Three independently optional texts, always listed in this order, then the operands
// that only some failures have.
struct InteropErrorDetails {
    std::optional<std::string> source_code;  // the converted layer error's code
    std::optional<std::string> source_id;    // reader and writer errors only
    std::optional<std::string> detail;       // the variable part
    // A failure of the file services: the path the caller gave and the system's text.
    std::optional<std::string> path;
    std::optional<std::string> os_error;
    // A save refused for an incomplete calculation: the first unavailable cells in
    // (sheet, row, column) order and how many there are in all.
    std::vector<UnavailableCellDetail> unavailable_cells;
    std::optional<std::uint64_t> unavailable_cell_count;

    friend bool operator==(const InteropErrorDetails&, const InteropErrorDetails&) = default;
};

struct InteropError {
    std::string code;
    std::string message;
    InteropErrorDetails details;
    InteropErrorKind kind = InteropErrorKind::State;

    friend bool operator==(const InteropError&, const InteropError&) = default;
};

// The only ways a record is made: code and message copied, details moved. The second form
// moves an already formatted message.
InteropError build_interop_error(InteropErrorKind kind, std::string_view code,
                                 std::string_view message, InteropErrorDetails details = {});
InteropError build_interop_error_owned(InteropErrorKind kind, std::string_view code,
                                       std::string message, InteropErrorDetails details = {});

// The service's own codes: name, code, message, kind. "session.cancelled" stands twice,
// with the two messages of a superseded request and of a cancelled edit conversion.
// clang-format off
#define GRIDMINT_INTEROP_CODES(X) \
    X(SessionUnavailable, "interop.session.unavailable", "workbook session state is unavailable", State) \
    X(SessionClosed, "interop.session.closed", "workbook session is closed", State) \
    X(DtoSerialization, "interop.dto.serialization", "interop DTO serialization failed", State) \
    X(ChangeInvalid, "interop.change.invalid", "workbook change failed transport validation", Input) \
    X(ChangePayloadInvalid, "interop.change.payload_invalid", "edit batch payload is invalid", Input) \
    X(NumberInvalid, "interop.value.number_invalid", "number must be an integer or floating-point value; booleans are not accepted", Input) \
    X(ExcelErrorInvalid, "interop.value.excel_error_invalid", "Excel error value is not recognized", Input) \
    X(DateOutOfRange, "interop.value.date_out_of_range", "date or time lies outside the workbook's date system", Input) \
    X(SheetNotFound, "interop.sheet.not_found", "workbook does not contain the requested sheet", Input) \
    X(SheetIdExhausted, "interop.sheet.id_exhausted", "sheet identifier allocation failed", State) \
    X(PageLimitInvalid, "interop.page.limit_invalid", "page limit must be a non-negative integer within the unsigned 32-bit range", Input) \
    X(PageLimitExceeded, "interop.page.limit_exceeded", "page size exceeds the interop limit", Input) \
    X(PageOffsetInvalid, "interop.page.offset_invalid", "page offset must be a non-negative integer", Input) \
    X(PageOffsetOutOfRange, "interop.page.offset_out_of_range", "page offset exceeds the requested range", Input) \
    X(ValuesRangeTooLarge, "interop.values.range_too_large", "range holds more cells than one values() call returns", Input) \
    X(RevisionOrCursorInvalid, "interop.session.revision_or_cursor_invalid", "revision or cursor must be an unsigned 64-bit integer", Input) \
    X(ArchiveLimitInvalid, "interop.workbook.archive_limit_invalid", "archive byte limit must be greater than zero", Input) \
    X(CalculationRequired, "interop.calculation.required", "calculate the current workbook revision before saving", State) \
    X(CalculationModeInvalid, "interop.calculation.mode_invalid", "recalculation mode must be auto, incremental, or full", Input) \
    X(ArithmeticSemanticsInvalid, "interop.calculation.arithmetic_semantics_invalid", "arithmetic semantics must be excel_near_zero or ieee_754", Input) \
    X(FinancialSolverSemanticsInvalid, "interop.calculation.financial_solver_semantics_invalid", "financial solver semantics must be excel_iteration_budget or extended_search", Input) \
    X(RandomSeedInvalid, "interop.calculation.random_seed_invalid", "random seed must be an integer from 0 to 2^64 - 1", Input) \
    X(RequestIdExhausted, "interop.calculation.request_id_exhausted", "calculation request identifier is exhausted", State) \
    X(TargetInvalidPayload, "interop.calculation.target.invalid_payload", "targeted calculation payload is invalid", Input) \
    X(PreviewNotFound, "interop.preview.not_found", "workbook preview is not published in this session", State) \
    X(PreviewIdExhausted, "interop.preview.id_exhausted", "workbook preview identifier is exhausted", State) \
    X(PreviewCursorInvalid, "interop.preview.cursor_invalid", "preview cursor does not belong to this preview", Input) \
    X(PreviewSectionInvalid, "interop.preview.section_invalid", "preview detail section is not recognized", Input) \
    X(DefinedNameSheetIdentityInvalid, "interop.defined_name.sheet_identity_invalid", "defined-name analysis returned an unknown sheet identity", State) \
    X(RequestSuperseded, "session.cancelled", "calculation request was cancelled or superseded", State) \
    X(EditCancelled, "session.cancelled", "workbook edit was cancelled before installation", State)
// clang-format on

GRIDMINT_ERROR_KINDS(InteropCode, GRIDMINT_INTEROP_CODES)

InteropErrorKind interop_code_kind(InteropCode code);

// An own code with all three details absent.
InteropError interop_error(InteropCode code);
// An own code with `detail` set (source code and source id absent).
InteropError interop_error(InteropCode code, std::string detail);

inline InteropError session_unavailable_error() {
    return interop_error(InteropCode::SessionUnavailable);
}
inline InteropError dto_serialization_error() {
    return interop_error(InteropCode::DtoSerialization);
}
inline InteropError session_closed_error() {
    return interop_error(InteropCode::SessionClosed);
}
inline InteropError page_limit_invalid_error() {
    return interop_error(InteropCode::PageLimitInvalid);
}
inline InteropError page_offset_invalid_error() {
    return interop_error(InteropCode::PageOffsetInvalid);
}
inline InteropError number_invalid_error() {
    return interop_error(InteropCode::NumberInvalid);
}
inline InteropError preview_cursor_invalid_error() {
    return interop_error(InteropCode::PreviewCursorInvalid);
}
inline InteropError preview_section_invalid_error() {
    return interop_error(InteropCode::PreviewSectionInvalid);
}
inline InteropError calculation_mode_invalid_error() {
    return interop_error(InteropCode::CalculationModeInvalid);
}
inline InteropError revision_or_cursor_invalid_error() {
    return interop_error(InteropCode::RevisionOrCursorInvalid);
}
inline InteropError arithmetic_semantics_invalid_error() {
    return interop_error(InteropCode::ArithmeticSemanticsInvalid);
}
inline InteropError request_id_exhausted_error() {
    return interop_error(InteropCode::RequestIdExhausted);
}
inline InteropError financial_solver_semantics_invalid_error() {
    return interop_error(InteropCode::FinancialSolverSemanticsInvalid);
}
// A sheet name that names no sheet of the workbook, given in `detail`.
inline InteropError sheet_not_found_error(std::string_view name) {
    return interop_error(InteropCode::SheetNotFound, std::string(name));
}
inline InteropError random_seed_invalid_error() {
    return interop_error(InteropCode::RandomSeedInvalid);
}
inline InteropError change_invalid_error(std::string detail) {
    return interop_error(InteropCode::ChangeInvalid, std::move(detail));
}
inline InteropError change_payload_invalid_error(std::string detail) {
    return interop_error(InteropCode::ChangePayloadInvalid, std::move(detail));
}
inline InteropError target_payload_invalid_error(std::string detail) {
    return interop_error(InteropCode::TargetInvalidPayload, std::move(detail));
}

// Layer errors. Each converter consumes the error and keeps nothing of its cause.
//
// Model: kind validation, message its full text form, source_code the code.
InteropError interop_error_from_model_error(workbook::WorkbookModelError error);
// Reader and writer: kind read or write, message the text form (message, ": ", detail),
// all three details as the error carries them, and `os_error` when an I/O error is the
// cause.
InteropError interop_error_from_read_error(xlsx::reader::XlsxReadError error);
InteropError interop_error_from_write_error(xlsx::write::XlsxWriteError error);
// Session: kind state, the fixed message alone, the detail only in `detail`.
InteropError interop_error_from_session_error(calculation::pipeline::SessionError error);
// The failure of an edit batch or of a preview's begin: the model's or the session's rule.
InteropError interop_error_from_edit_error(
    std::variant<workbook::WorkbookModelError, calculation::pipeline::SessionError> error);
// Formula syntax: kind validation (the formula text the caller gave was refused), the
// fixed message, source_code the code and the byte span in `detail` ("bytes 3..4").
InteropError interop_error_from_formula_syntax_error(const calculation::FormulaSyntaxError& error);

// The kind word of the two layers that have no error record of their own here yet: the
// defined-name analysis ("defined_name.unknown_current_sheet" is input, the others state)
// and the targeted calculation ("calculation.target.cancelled" and ".stale_result" are
// state, the others input). Keyed by code so that their converters below take any record
// with code(), message() and detail().
InteropErrorKind defined_name_error_kind(std::string_view code);
InteropErrorKind target_error_kind(std::string_view code);

// Defined-name analysis: kind by code, the fixed message, source_code and detail.
template <class E>
InteropError interop_error_from_defined_name_error(const E& error) {
    InteropErrorDetails details;
    details.source_code = std::string(error.code());
    if (error.detail()) details.detail = *error.detail();
    return build_interop_error(defined_name_error_kind(error.code()), error.code(), error.message(),
                               std::move(details));
}

// Targeted calculation: kind by code, the fixed message, no details at all.
template <class E>
InteropError interop_error_from_target_error(const E& error) {
    return build_interop_error(target_error_kind(error.code()), error.code(), error.message());
}

}  // namespace gridmint::interop
