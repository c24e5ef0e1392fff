/*
 * Checks the parts of a non-fatal finding and builds it, turning a refusal by the workbook model
 * into a read error where the caller works with those. A code passes through
 * validate_diagnostic_code first, and the validated copy then goes into ReadDiagnostic::create,
 * which tests only the message. push_diagnostic and read_diagnostic both run these two steps in
 * that order; the first appends to a list under an error kind chosen by the caller, the second
 * returns the finding. Nothing is shared between calls.
 */
#include "xlsx/reader/diagnostics.hpp"

namespace gridmint::xlsx::reader {

using workbook::WorkbookModelError;
using workbook::WorkbookModelErrorKind;

// Walks the code one dot at a time: "sheet.cell_type" gives the segments "sheet" and "cell_type"
// and is accepted, while "sheet" alone stops at one segment and is refused.
std::expected<std::string, WorkbookModelError> validate_diagnostic_code(std::string_view code) {
    std::size_t segments = 0;
    std::size_t start = 0;
    // The bound includes the end position so that an empty last segment is still examined: for
    // "a." the second pass starts at 2, finds an empty segment and refuses the code. An empty code
    // is refused the same way on the first pass.
    while (start <= code.size()) {
        std::size_t dot = code.find('.', start);
        if (dot == std::string_view::npos) dot = code.size();
        const std::string_view segment = code.substr(start, dot - start);
        if (segment.empty() || !(segment[0] >= 'a' && segment[0] <= 'z'))
            return workbook::model_error<WorkbookModelErrorKind::DiagnosticCodeInvalid>();
        for (char c : segment)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                return workbook::model_error<WorkbookModelErrorKind::DiagnosticCodeInvalid>();
        ++segments;
        // After the last segment `dot` equals the length, so this steps one past it and ends the
        // loop.
        start = dot + 1;
    }
    if (segments < 2) return workbook::model_error<WorkbookModelErrorKind::DiagnosticCodeInvalid>();
    return std::string(code);
}

std::expected<ReadDiagnostic, WorkbookModelError> ReadDiagnostic::create(
    DiagnosticLocation location, std::string code, std::string message, std::uint8_t level) {
    if (message.empty())
        return workbook::model_error<WorkbookModelErrorKind::DiagnosticMessageEmpty>();
    return ReadDiagnostic(std::move(location), std::move(code), std::move(message), level);
}

// Tests the view before making the owned copy, so a refused message costs no allocation.
std::expected<ReadDiagnostic, WorkbookModelError> ReadDiagnostic::create(
    DiagnosticLocation location, std::string code, std::string_view message, std::uint8_t level) {
    if (message.empty())
        return workbook::model_error<WorkbookModelErrorKind::DiagnosticMessageEmpty>();
    return ReadDiagnostic(std::move(location), std::move(code), std::string(message), level);
}

std::string diagnostic_message(std::string_view message, std::optional<std::string_view> detail) {
    return base::text_with_detail(message, detail);
}

std::expected<void, XlsxReadError> push_diagnostic(std::vector<ReadDiagnostic>& diagnostics,
                                                   DiagnosticLocation location,
                                                   std::string_view code, std::string message,
                                                   XlsxReadErrorKind error_kind) {
    // Copied up front because `location` is moved into the diagnostic below, and the second
    // failure path still has to name the part.
    std::string source_id = location.source_id;
    auto valid_code = validate_diagnostic_code(code);
    if (!valid_code)
        return std::unexpected(XlsxReadError(error_kind)
                                   .with_source_id(std::move(source_id))
                                   .with_cause(valid_code.error()));
    auto diagnostic =
        ReadDiagnostic::create(std::move(location), std::move(*valid_code), std::move(message), 1);
    if (!diagnostic)
        return std::unexpected(XlsxReadError(error_kind)
                                   .with_source_id(std::move(source_id))
                                   .with_cause(diagnostic.error()));
    // The list is touched only after both checks have passed.
    diagnostics.push_back(std::move(*diagnostic));
    return {};
}

XlsxReadError missing_sheet_relationship_error(std::string_view source_id) {
    return XlsxReadError(XlsxReadErrorKind::MissingSheetRelationship)
        .with_detail("sheet references an unknown worksheet relationship")
        .with_source_id(source_id);
}

XlsxReadError invalid_workbook_error(std::string_view source_id, WorkbookModelError cause) {
    return XlsxReadError(XlsxReadErrorKind::InvalidWorkbook)
        .with_source_id(source_id)
        .with_cause(std::move(cause));
}

std::expected<ReadDiagnostic, XlsxReadError> read_diagnostic(std::string_view code,
                                                             std::string message,
                                                             std::string_view part_name) {
    auto valid_code = validate_diagnostic_code(code);
    if (!valid_code)
        return std::unexpected(
            XlsxReadError(XlsxReadErrorKind::InvalidWorkbook).with_cause(valid_code.error()));
    auto diagnostic = ReadDiagnostic::create(DiagnosticLocation{std::string(part_name), {}, {}},
                                             std::move(*valid_code), std::move(message), 1);
    if (!diagnostic)
        return std::unexpected(
            XlsxReadError(XlsxReadErrorKind::InvalidWorkbook).with_cause(diagnostic.error()));
    // The error types of the two results differ, so the diagnostic itself is moved out into a new
    // result.
    return std::move(*diagnostic);
}

}  // namespace gridmint::xlsx::reader
