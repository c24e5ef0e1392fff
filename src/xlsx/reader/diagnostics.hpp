#pragma once

// Non-fatal findings of the readers. Each is a result, never an error: it names where it
// was made (a part, optionally a cell and a sheet), a dotted code, a message and a level.

#include "workbook/address.hpp"
#include "workbook/validation_error.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

struct DiagnosticLocation {
    std::string source_id;                      // the package part being read, non-empty
    std::optional<workbook::CellAddress> cell;  // findings about one cell only
    std::optional<workbook::SheetId> sheet_id;  // findings inside a worksheet or its tables
    friend bool operator==(const DiagnosticLocation&, const DiagnosticLocation&) = default;
};

// Two or more "."-separated segments, each a lower-case ASCII letter followed by
// lower-case ASCII letters, digits or "_".
std::expected<std::string, workbook::WorkbookModelError> validate_diagnostic_code(
    std::string_view code);

class ReadDiagnostic {
public:
    // `code` must have passed validate_diagnostic_code; an empty message is refused.
    static std::expected<ReadDiagnostic, workbook::WorkbookModelError> create(
        DiagnosticLocation location, std::string code, std::string message, std::uint8_t level);
    static std::expected<ReadDiagnostic, workbook::WorkbookModelError> create(
        DiagnosticLocation location, std::string code, std::string_view message,
        std::uint8_t level);

    const DiagnosticLocation& location() const { return location_; }
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    std::uint8_t level() const { return level_; }
    friend bool operator==(const ReadDiagnostic&, const ReadDiagnostic&) = default;

private:
    ReadDiagnostic(DiagnosticLocation location, std::string code, std::string message,
                   std::uint8_t level)
        : location_(std::move(location)),
          code_(std::move(code)),
          message_(std::move(message)),
          level_(level) {}

    DiagnosticLocation location_;
    std::string code_;
    std::string message_;
    std::uint8_t level_;
};

// The fixed message, then ": " and the detail when there is one.
std::string diagnostic_message(std::string_view message, std::optional<std::string_view> detail);

// Validates, builds a level-1 diagnostic and appends it; a refusal by the model becomes
// an error of `error_kind` carrying the package part name and the model error. The list is left
// as it was on failure.
std::expected<void, XlsxReadError> push_diagnostic(std::vector<ReadDiagnostic>& diagnostics,
                                                   DiagnosticLocation location,
                                                   std::string_view code, std::string message,
                                                   XlsxReadErrorKind error_kind);

// Shared constructors of the package read.
// MissingSheetRelationship, detail "sheet references an unknown worksheet relationship".
XlsxReadError missing_sheet_relationship_error(std::string_view source_id);
// InvalidWorkbook carrying the model's refusal as its cause.
XlsxReadError invalid_workbook_error(std::string_view source_id,
                                     workbook::WorkbookModelError cause);
// A level-1 diagnostic located at a package part; a refusal by the model becomes
// InvalidWorkbook with the model error as cause and no detail or source id.
std::expected<ReadDiagnostic, XlsxReadError> read_diagnostic(std::string_view code,
                                                             std::string message,
                                                             std::string_view part_name);

}  // namespace gridmint::xlsx::reader
