#pragma once

// Two read queries over the current model that the analyses of the calculation layer
// answer: which worksheet functions the formulas call (through the workbook's analysis
// cache) and what a defined name refers to. Neither changes the session.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calculation/defined_name_analysis/analyzer.hpp"
#include "calculation/pipeline/function_usage.hpp"
#include "interop/contract.hpp"
#include "interop/error.hpp"
#include "interop/service/session_state.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::interop::service {

struct FunctionUsageEntryDto {
    std::string name;
    bool supported = false;  // the engine has a built-in of that name
    std::uint64_t call_count = 0;
    std::uint64_t formula_count = 0;
    std::vector<CellRefDto> sample_cells;
    friend bool operator==(const FunctionUsageEntryDto&, const FunctionUsageEntryDto&) = default;
};

struct FunctionUsageDto {
    std::uint32_t schema_version = 1;
    std::uint64_t formula_count = 0;
    std::uint64_t parsed_formula_count = 0;
    std::uint64_t unparsed_formula_count = 0;
    std::vector<FunctionUsageEntryDto> entries;  // by name, bytewise
};

struct SheetSpanDto {
    std::uint32_t start_sheet_id = 0;
    std::string start_sheet_name;
    std::uint32_t end_sheet_id = 0;
    std::string end_sheet_name;
    friend bool operator==(const SheetSpanDto&, const SheetSpanDto&) = default;
};

// The kinds of a defined name's query result, in variant order; `word` is the kind's name in the
// contract. Ranges are "A1:B2", both ends always written.
namespace defined_name_kind {
struct Rectangular {
    static constexpr std::string_view word = "rectangular";
    std::uint32_t sheet_id = 0;
    std::string sheet_name;
    std::string range;
    friend bool operator==(const Rectangular&, const Rectangular&) = default;
};
struct ThreeDimensional {
    static constexpr std::string_view word = "three_dimensional";
    SheetSpanDto sheet_span;
    std::string range;
    friend bool operator==(const ThreeDimensional&, const ThreeDimensional&) = default;
};
using Area = std::variant<Rectangular, ThreeDimensional>;
struct NonRectangular {
    static constexpr std::string_view word = "non_rectangular";
    std::vector<Area> areas;
    friend bool operator==(const NonRectangular&, const NonRectangular&) = default;
};
struct EmptyReference {
    static constexpr std::string_view word = "empty_reference";
    friend bool operator==(const EmptyReference&, const EmptyReference&) = default;
};
struct DynamicFormula {
    static constexpr std::string_view word = "dynamic_formula";
    std::string dynamic_kind;  // "offset", "indirect", "spill", "mixed"
    std::string formula;       // "=" and the definition's text
    friend bool operator==(const DynamicFormula&, const DynamicFormula&) = default;
};
struct Constant {
    static constexpr std::string_view word = "constant";
    std::string formula;
    friend bool operator==(const Constant&, const Constant&) = default;
};
struct ExternalReference {
    static constexpr std::string_view word = "external_reference";
    std::string workbook;
    std::string target_text;
    std::optional<std::string> locator;
    std::optional<std::string> sheet;
    std::optional<std::string> sheet_end;
    std::string target_kind;  // "reference", "defined_name", "structured_reference"
    friend bool operator==(const ExternalReference&, const ExternalReference&) = default;
};
struct Invalid {
    static constexpr std::string_view word = "invalid";
    std::string
        reason;  // "parse_error", "circular_reference", "unresolved_name", "invalid_reference"
    std::optional<std::string> detail;
    friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Unsupported {
    static constexpr std::string_view word = "unsupported";
    std::string
        reason;  // "non_reference_expression", "context_dependent", "unsupported_expression"
    std::optional<std::string> detail;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct NotFound {
    static constexpr std::string_view word = "not_found";
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
}  // namespace defined_name_kind

using DefinedNameResultDto =
    std::variant<defined_name_kind::Rectangular, defined_name_kind::ThreeDimensional,
                 defined_name_kind::NonRectangular, defined_name_kind::EmptyReference,
                 defined_name_kind::DynamicFormula, defined_name_kind::Constant,
                 defined_name_kind::ExternalReference, defined_name_kind::Invalid,
                 defined_name_kind::Unsupported, defined_name_kind::NotFound>;

struct DefinedNameInspectionDto {
    std::uint32_t schema_version = 1;
    DefinedNameResultDto result;
};

// Both sheets by id, the start first; an id of no sheet fails with
// "interop.defined_name.sheet_identity_invalid".
std::expected<SheetSpanDto, InteropError> sheet_span_to_dto(const workbook::WorkbookModel& model,
                                                            std::uint32_t start_sheet_id,
                                                            std::uint32_t end_sheet_id);

// The analysis result in the contract's form, sheet ids turned into current names.
std::expected<DefinedNameInspectionDto, InteropError> defined_name_analysis_to_dto(
    const workbook::WorkbookModel& model,
    calculation::defined_name_analysis::DefinedNameAnalysis analysis);

FunctionUsageDto function_usage_to_dto(const workbook::WorkbookModel& model,
                                       const calculation::pipeline::FunctionUsageAnalysis& usage);

namespace query {

// The model's function usage (computed once per semantic revision).
FunctionUsageDto function_usage(const workbook::WorkbookModel& model);
FunctionUsageDto function_usage(const SessionState& state);

// `current_sheet` by case-insensitive name ("interop.sheet.not_found" before any
// analysis), then the analysis under its default budgets; its errors as "defined_name.*".
std::expected<DefinedNameInspectionDto, InteropError> inspect_defined_name(
    const workbook::WorkbookModel& model, std::string_view name,
    std::optional<std::string_view> current_sheet);
std::expected<DefinedNameInspectionDto, InteropError> inspect_defined_name(
    const SessionState& state, std::string_view name,
    std::optional<std::string_view> current_sheet);

}  // namespace query

}  // namespace gridmint::interop::service
