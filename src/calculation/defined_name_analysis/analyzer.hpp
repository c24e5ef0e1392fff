#pragma once

// What a defined name refers to, worked out from its parsed definition (and the
// definitions it reaches through names) without evaluating anything: a rectangle on one
// sheet or over a span of sheets, several areas, an empty reference, a reference known
// only when calculated, a constant, a reference into another workbook, or a definition
// that is invalid or not classified. Two passes share one working state: the validation
// pass stops at the first definition that cannot be used, then the classification pass
// combines the areas. Both walk with explicit task stacks under named budgets, so deep
// or long definitions cost heap and budget, never native stack.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_kinds.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/options.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::defined_name_analysis {

struct DefinedNameAnalysisOptions {
    CalculationOptions calculation{};  // only the limits are read
    std::uint64_t name_chain_depth = 256;
    std::uint64_t scan_nodes = 65536;
};

// X(budget, key): the key is the detail of a resource-limit error.
#define GRIDMINT_ANALYSIS_BUDGETS(X)                \
    X(FormulaTokens, "formula_tokens")              \
    X(FormulaSourceBytes, "formula_source_bytes")   \
    X(FormulaAstNodes, "formula_ast_nodes")         \
    X(FormulaNestingDepth, "formula_nesting_depth") \
    X(NameChainDepth, "name_chain_depth")           \
    X(ScanNodes, "scan_nodes")                      \
    X(ReferenceAreas, "reference_areas")            \
    X(FunctionIterations, "function_iterations")

#define GRIDMINT_ANALYSIS_BUDGET_ENUMERATOR(budget, key) budget,
enum class AnalysisBudget : std::uint8_t {
    GRIDMINT_ANALYSIS_BUDGETS(GRIDMINT_ANALYSIS_BUDGET_ENUMERATOR)
};
#undef GRIDMINT_ANALYSIS_BUDGET_ENUMERATOR

std::string_view budget_key(AnalysisBudget budget);
// The budget an exceeded calculation limit counts against.
AnalysisBudget budget_of_limit(CalculationLimitKind limit);

#define GRIDMINT_DEFINED_NAME_ANALYSIS_ERRORS(X)                    \
    X(UnknownCurrentSheet, "defined_name.unknown_current_sheet",    \
      "current sheet does not exist in the workbook")               \
    X(ResourceLimit, "defined_name.resource_limit",                 \
      "defined-name analysis exceeded a configured resource limit") \
    X(Cancelled, "defined_name.cancelled", "defined-name analysis was cancelled")
GRIDMINT_ERROR_KINDS(DefinedNameAnalysisErrorKind, GRIDMINT_DEFINED_NAME_ANALYSIS_ERRORS)

class DefinedNameAnalysisError : public base::DetailedError<DefinedNameAnalysisErrorKind> {
public:
    using DetailedError::DetailedError;
    std::optional<AnalysisBudget> budget() const { return budget_; }
    friend bool operator==(const DefinedNameAnalysisError&,
                           const DefinedNameAnalysisError&) = default;

    friend DefinedNameAnalysisError analysis_budget_exceeded(AnalysisBudget budget);

private:
    std::optional<AnalysisBudget> budget_;
};

// The resource-limit error of a budget: its key as detail.
DefinedNameAnalysisError analysis_budget_exceeded(AnalysisBudget budget);

enum class DynamicReferenceKind : std::uint8_t { Offset = 0, Indirect = 1, Spill = 2, Mixed = 3 };
enum class ExternalTargetKind : std::uint8_t {
    Reference = 0,
    DefinedName = 1,
    StructuredReference = 2
};
enum class InvalidReason : std::uint8_t {
    ParseError = 0,
    CircularReference = 1,
    UnresolvedName = 2,
    InvalidReference = 3
};
enum class UnsupportedReason : std::uint8_t {
    NonReferenceExpression = 0,
    ContextDependent = 1,
    UnsupportedExpression = 2
};

// One area of a result; `first_sheet_id` only for an area over a span of sheets, whose
// last sheet is then `sheet_id`.
struct DefinitionArea {
    std::optional<std::uint32_t> first_sheet_id;
    std::uint32_t sheet_id = 0;
    runtime::CellRange range;
    friend bool operator==(const DefinitionArea&, const DefinitionArea&) = default;
};

namespace analysis {
struct Rectangular {
    std::uint32_t sheet_id = 0;
    runtime::CellRange range;
    friend bool operator==(const Rectangular&, const Rectangular&) = default;
};
struct ThreeDimensional {
    std::uint32_t first_sheet_id = 0;
    std::uint32_t last_sheet_id = 0;
    runtime::CellRange range;
    friend bool operator==(const ThreeDimensional&, const ThreeDimensional&) = default;
};
struct NonRectangular {
    std::vector<DefinitionArea> areas;  // at least two, in the order produced
    friend bool operator==(const NonRectangular&, const NonRectangular&) = default;
};
struct EmptyReference {
    friend bool operator==(const EmptyReference&, const EmptyReference&) = default;
};
struct DynamicFormula {
    std::string formula;  // the stored text of the definition holding the dynamic reference
    DynamicReferenceKind kind = DynamicReferenceKind::Offset;
    friend bool operator==(const DynamicFormula&, const DynamicFormula&) = default;
};
struct Constant {
    std::string formula;
    friend bool operator==(const Constant&, const Constant&) = default;
};
struct ExternalReference {
    std::string workbook;
    std::optional<std::string> location;  // the text before "[" of prefix[name]
    std::optional<std::string> first_sheet;
    std::optional<std::string> last_sheet;
    std::string target;
    ExternalTargetKind target_kind = ExternalTargetKind::Reference;
    friend bool operator==(const ExternalReference&, const ExternalReference&) = default;
};
struct Invalid {
    std::optional<std::string> detail;
    InvalidReason reason = InvalidReason::ParseError;
    friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Unsupported {
    std::optional<std::string> detail;
    UnsupportedReason reason = UnsupportedReason::NonReferenceExpression;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
}  // namespace analysis

using DefinedNameAnalysis =
    std::variant<analysis::Rectangular, analysis::ThreeDimensional, analysis::NonRectangular,
                 analysis::EmptyReference, analysis::DynamicFormula, analysis::Constant,
                 analysis::ExternalReference, analysis::Invalid, analysis::Unsupported,
                 analysis::NotFound>;

// Looks `name` up (with a current sheet in that sheet's scope first, then in workbook
// scope) and analyses its definition. `current_sheet` is a sheet id, 0 for none; it also
// places every reference without a sheet met on the way. Fails with the unknown current
// sheet, an exceeded budget or cancellation; invalid and unsupported definitions are
// results.
std::expected<DefinedNameAnalysis, DefinedNameAnalysisError> analyze(
    const workbook::WorkbookModel& workbook, std::string_view name, std::uint32_t current_sheet,
    const DefinedNameAnalysisOptions& options, CancellationCheck check);

// The operation behind inspect_defined_name: the default options, never cancelled.
std::expected<DefinedNameAnalysis, DefinedNameAnalysisError> analyze_defined_name(
    const workbook::WorkbookModel& workbook, std::string_view name, std::uint32_t current_sheet);

}  // namespace gridmint::calculation::defined_name_analysis
