#pragma once

// The four reports written as JSON text (preview, preview page, commit, targeted
// calculation) and the writer of every contract record inside them. The writer emits
// compact text in one pass: keys in the contract's fixed order, every key present, null
// for an absent value, unsigned integers exactly, finite floats as the shortest text that
// reads back to the same value and always with a point or an exponent (3 as 3.0),
// non-finite floats as null, and strings escaped only where JSON requires it. Writing
// these records cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "calculation/options.hpp"
#include "interop/contract.hpp"
#include "interop/requests.hpp"

namespace gridmint::interop {

struct ProviderDto {
    std::string name;
    std::string version;
    friend bool operator==(const ProviderDto&, const ProviderDto&) = default;
};

struct PreviewDetailCountsDto {
    std::uint64_t affected = 0;
    std::uint64_t evaluated = 0;
    std::uint64_t preview_results = 0;
    std::uint64_t preview_issues = 0;
    std::uint64_t install_results = 0;
};

struct PreviewReportDto {
    std::uint16_t contract_version = 1;
    std::uint64_t base_revision = 0;
    std::uint64_t result_revision = 0;
    FingerprintDto base_fingerprint;
    FingerprintDto result_fingerprint;
    std::optional<std::string> input_sha256;
    ProviderDto calculator_provider;
    calculation::CalculationOptions calculation_options;
    bool base_calculation_reused = false;
    std::string base_execution_mode;
    std::string base_decision_reason;
    std::string candidate_requested_mode;  // "auto", "incremental", "full"
    std::string candidate_execution_mode;
    std::string candidate_decision_reason;
    EditReceiptDto edit_receipt;  // written with schema version 1, never with table ids
    std::string impact_coverage;  // "exact", "conservative_full"
    std::uint64_t direct_affected_count = 0;
    std::uint64_t transitive_affected_count = 0;
    std::uint64_t conservative_affected_count = 0;
    std::uint64_t base_evaluated_count = 0;
    std::uint64_t candidate_evaluated_count = 0;
    std::uint64_t parsed_formula_count = 0;
    std::uint64_t function_iteration_count = 0;
    std::uint64_t reference_cell_count = 0;
    std::uint64_t preview_changed_count = 0;
    std::uint64_t preview_removed_count = 0;
    std::uint64_t introduced_issue_count = 0;
    std::uint64_t resolved_issue_count = 0;
    std::uint64_t changed_issue_count = 0;
    std::uint64_t install_delta_count = 0;
    std::optional<std::uint64_t> installed_calculation_revision;
    std::optional<FingerprintDto> installed_calculation_fingerprint;
    std::optional<calculation::CalculationOptions> installed_calculation_options;
    bool install_delta_basis_differs_from_preview_base = false;
    std::vector<std::string> install_delta_basis_reasons;
    PreviewDetailCountsDto detail_counts;
};

struct PreviewChangesDto {
    std::uint32_t schema_version = 1;
    std::uint64_t preview_id = 0;
    PreviewReportDto report;
    void serialize(std::string& out) const;
};

// One entry of a preview detail section, written with its `kind` first.
struct PreviewDetailItemDto {
    struct Affected {
        CellRefDto cell;
        std::string cause;  // "direct", "transitive", "conservative"
    };
    struct Evaluated {
        CellRefDto cell;
    };
    struct PreviewResult {
        CellRefDto cell;
        std::optional<FormulaOriginDto> previous_origin;
        std::optional<CalculatedResultDto> previous_result;
        std::optional<FormulaOriginDto> result_origin;
        std::optional<CalculatedResultDto> result;
    };
    struct PreviewIssue {
        CellRefDto cell;
        std::string change_kind;  // "introduced", "resolved", "changed"
        std::optional<UnavailableDto> previous;
        std::optional<UnavailableDto> current;
    };
    struct InstallResult {
        CellRefDto cell;
        std::optional<FormulaOriginDto> origin;
        std::optional<CalculatedResultDto> result;
    };
    std::variant<Affected, Evaluated, PreviewResult, PreviewIssue, InstallResult> item;
};

struct PreviewPageDto {
    std::uint32_t schema_version = 1;
    std::uint64_t preview_id = 0;
    std::string section;
    std::vector<PreviewDetailItemDto> items;
    std::optional<PreviewCursorDto> next_cursor;
    std::uint64_t total_count = 0;
    void serialize(std::string& out) const;
};

// The commit report is the contract record of interop/contract.hpp.
void serialize(const PreviewCommitDto& commit, std::string& out);

struct TargetCellDto {
    CellRefDto cell;
    CalculatedResultDto result;
};

struct TargetCalculationResultDto {
    std::uint32_t schema_version = 1;
    std::uint64_t semantic_revision = 0;
    FingerprintDto source_fingerprint;
    std::optional<std::string> input_sha256;
    ProviderDto calculator_provider;
    calculation::CalculationOptions calculation_options;
    TargetCalculationLimitsDto limits;
    std::vector<TargetCellDto> cells;
    std::uint64_t evaluated_count = 0;
    std::uint64_t parsed_formula_count = 0;
    std::uint64_t reused_count = 0;
    void serialize(std::string& out) const;
};

// Writers of the nested records, each appending one complete JSON value.
void write_json(std::string& out, const CellValueDto& value);
void write_json(std::string& out, const CalculatedResultDto& result);
void write_json(std::string& out, const CellRefDto& cell);
void write_json(std::string& out, const FormulaOriginDto& origin);
void write_json(std::string& out, const ChangedCellDto& cell);
void write_json(std::string& out, const FingerprintDto& fingerprint);
void write_json(std::string& out, const UnavailableDto& unavailable);
void write_json(std::string& out, const EditReceiptDto& receipt);
void write_json(std::string& out, const CalculationReportDto& report);
void write_json(std::string& out, const calculation::CalculationOptions& options);
void write_json(std::string& out, const PreviewReportDto& report);
void write_json(std::string& out, const PreviewDetailItemDto& item);

// A JSON number: shortest round-trip text with a point or an exponent; null when not finite.
void write_json_number(std::string& out, double value);
// A JSON string; only the quotation mark, the backslash and U+0000 to U+001F are escaped.
void write_json_string(std::string& out, std::string_view text);

}  // namespace gridmint::interop
