#pragma once

// The record every successful save returns: the finished package bytes with their
// SHA-256 and the facts the service builds its write report from. It owns everything it
// holds; nothing in it refers back to the draft or the calculation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calculation/options.hpp"
#include "xlsx/write/document_kind.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// The identity of the calculator whose results a save wrote.
struct CalculatorProvider {
    std::string name;
    std::string version;
    friend bool operator==(const CalculatorProvider&, const CalculatorProvider&) = default;
};

// A formula cell whose unavailable result was dropped under "invalidate_unavailable".
struct InvalidatedCell {
    std::uint32_t sheet_id = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    friend bool operator==(const InvalidatedCell&, const InvalidatedCell&) = default;
};

// A finding of a save for its report: for a cell, the sheet id and name and the address.
struct WriterDiagnostic {
    std::string code;
    std::string message;
    std::uint32_t sheet_id = 0;
    std::string sheet_name;
    std::string address;  // A1 text
    friend bool operator==(const WriterDiagnostic&, const WriterDiagnostic&) = default;
};

struct WriteOutcome {
    calculation::CalculationOptions calculation_options;
    CalculatorProvider calculator_provider;
    std::uint64_t semantic_revision = 0;      // of the model that was written
    std::uint64_t presentation_revision = 0;  // of the draft
    std::optional<Sha256Bytes> input_sha256;  // the source package's; none for canonical
    std::vector<InvalidatedCell> invalidated_cells;
    std::vector<std::string> changed_parts;  // part names, in archive order
    std::vector<std::string> removed_parts;
    std::vector<WriterDiagnostic> diagnostics;
    std::uint64_t materialized_count = 0;
    Sha256Bytes output_sha256{};
    bool complete = true;  // exactly when invalidated_cells is empty
    WritePolicy policy = WritePolicy::RequireComplete;
    std::vector<unsigned char> bytes;
    DocumentKind document_kind = DocumentKind::Xlsx;
};

}  // namespace gridmint::xlsx::write
