#pragma once

// The records of the contract that leave the service: values, calculated results, cell
// references, formula origins and the reports built from them. They own their contents
// and refer to nothing of the engine; the bindings lay them out as dictionaries and the
// JSON report writer (interop/reports.hpp) writes them as text, with the same keys in the
// same order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gridmint::interop {

// A stored or calculated value. Variant order: blank, number, text, logical, error.
struct CellValueDto {
    struct Blank {
        friend bool operator==(const Blank&, const Blank&) = default;
    };
    struct Number {
        double value = 0;
        friend bool operator==(const Number&, const Number&) = default;
    };
    struct Text {
        std::string value;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Logical {
        bool value = false;
        friend bool operator==(const Logical&, const Logical&) = default;
    };
    struct Error {
        std::string value;  // the error literal, as "#DIV/0!"
        friend bool operator==(const Error&, const Error&) = default;
    };
    std::variant<Blank, Number, Text, Logical, Error> value;

    friend bool operator==(const CellValueDto&, const CellValueDto&) = default;
};

// "blank", "number", "text", "logical", "error".
std::string_view cell_value_kind_word(const CellValueDto& value);

// Why a formula cell has no value.
struct UnavailableDto {
    std::string code;
    std::string message;
    std::optional<std::string> detail;
    friend bool operator==(const UnavailableDto&, const UnavailableDto&) = default;
};

// A formula cell's result: a value ("value") or unavailable ("unavailable").
struct CalculatedResultDto {
    std::variant<CellValueDto, UnavailableDto> result;
    friend bool operator==(const CalculatedResultDto&, const CalculatedResultDto&) = default;
};

struct CellRefDto {
    std::uint32_t sheet_id = 0;
    std::string sheet_name;  // empty when no consulted model has the sheet
    std::string address;     // A1, no "$"
    friend bool operator==(const CellRefDto&, const CellRefDto&) = default;
};

struct FormulaOriginDto {
    std::string kind;                  // "direct_formula", "legacy_array", "dynamic_spill"
    std::optional<CellRefDto> anchor;  // absent for a direct formula
    std::optional<std::string> range;  // "B2:D4", absent for a direct formula
    friend bool operator==(const FormulaOriginDto&, const FormulaOriginDto&) = default;
};

struct ChangedCellDto {
    CellRefDto cell;
    FormulaOriginDto origin;  // laid out flat: `origin` (the word), `anchor`, `range`
    CalculatedResultDto result;
    friend bool operator==(const ChangedCellDto&, const ChangedCellDto&) = default;
};

struct FingerprintDto {
    std::uint16_t schema_version = 0;
    std::string digest_hex;  // 64 lower-case hexadecimal characters
    friend bool operator==(const FingerprintDto&, const FingerprintDto&) = default;
};

enum class SourceValueStateDto : std::uint8_t { Literal = 0, Saved = 1, Missing = 2, Invalid = 3 };

// "literal", "saved", "missing", "invalid".
std::string_view source_value_state_word(SourceValueStateDto state);

struct CellReadDto {
    std::string address;
    std::optional<std::string> formula;  // with its leading "="
    CellValueDto source_value;
    SourceValueStateDto source_value_state = SourceValueStateDto::Literal;
    std::optional<CalculatedResultDto> calculated;
    friend bool operator==(const CellReadDto&, const CellReadDto&) = default;
};

struct CalculationReportDto {
    std::string mode;    // "full" or "incremental"
    std::string reason;  // a recalculation reason word
    std::vector<ChangedCellDto> changed_cells;
    std::vector<CellRefDto> removed_materialized_cells;
    std::uint64_t cursor = 0;
    std::uint64_t base_revision = 0;
    std::uint64_t result_revision = 0;
    std::uint64_t dirty_count = 0;
    std::uint64_t evaluated_count = 0;
    std::uint64_t parsed_formula_count = 0;
    std::uint32_t schema_version = 1;
    friend bool operator==(const CalculationReportDto&, const CalculationReportDto&) = default;
};

struct CalculationSummaryDto {
    std::uint64_t semantic_revision = 0;
    std::uint64_t formula_count = 0;
    std::uint64_t value_count = 0;
    std::uint64_t unavailable_count = 0;
    std::uint64_t materialized_cell_count = 0;
    std::uint32_t schema_version = 1;
    friend bool operator==(const CalculationSummaryDto&, const CalculationSummaryDto&) = default;
};

struct EditReceiptDto {
    std::vector<CellRefDto> changed_cells;
    std::vector<CellRefDto> calculation_changed_cells;
    std::vector<std::uint32_t> created_sheet_ids;
    std::uint64_t base_revision = 0;
    std::uint64_t result_revision = 0;
    std::uint64_t applied_change_count = 0;
    std::uint32_t schema_version = 1;  // 2 for the receipt of a version 2 batch
    bool topology_changed = false;
    bool calculation_metadata_changed = false;
    std::optional<std::vector<std::uint32_t>> changed_table_ids;  // version 2 receipts only
    friend bool operator==(const EditReceiptDto&, const EditReceiptDto&) = default;
};

struct WriteReportDto {
    std::string policy;  // "require_complete" or "invalidate_unavailable"
    std::vector<CellRefDto> invalidated_cells;
    std::vector<std::string> changed_parts;
    std::vector<std::string> removed_parts;
    std::string output_sha256;
    std::uint64_t materialized_count = 0;
    std::uint64_t diagnostic_count = 0;
    std::uint32_t schema_version = 1;
    bool complete = true;
    friend bool operator==(const WriteReportDto&, const WriteReportDto&) = default;
};

struct PreviewCommitDto {
    EditReceiptDto edit;
    CalculationReportDto calculation_delta;
    FingerprintDto base_fingerprint;
    FingerprintDto result_fingerprint;
    std::uint32_t schema_version = 1;
    friend bool operator==(const PreviewCommitDto&, const PreviewCommitDto&) = default;
};

}  // namespace gridmint::interop
