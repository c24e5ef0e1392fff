#pragma once

// The calculation limits: twelve bound the work of one formula cell, and the last the work
// of one calculation request, its function iterations and its calls (LAMBDA invocations
// and entries into defined names) taken together, so that a workbook of many formulas
// each just under its own limits still ends in bounded time. Every calculation runs under
// them; an exceeded limit
// never aborts the calculation but becomes the error value "#RESOURCE!" carrying the
// limit's kind, or a formula cell reported unavailable with the limit's option key.
// The list below is the one table of kinds, option keys and defaults; the enum, the
// record fields and the lookup table are all generated from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace gridmint::calculation {

// X(kind name, option key (= field name of CalculationLimits), default)
#define GRIDMINT_CALCULATION_LIMITS(X)                       \
    X(FormulaTokens, max_formula_tokens, 8192)               \
    X(FormulaSourceBytes, max_formula_source_bytes, 1048576) \
    X(FormulaAstNodes, max_formula_ast_nodes, 8192)          \
    X(FormulaNestingDepth, max_formula_nesting_depth, 256)   \
    X(DependencyEdges, max_dependency_edges, 10000000)       \
    X(ReferenceAreas, max_reference_areas, 8192)             \
    X(ArrayCells, max_array_cells, 1000000)                  \
    X(TextBytes, max_text_bytes, 32767)                      \
    X(FunctionIterations, max_function_iterations, 1000000)  \
    X(LetBindings, max_let_bindings, 126)                    \
    X(LambdaDepth, max_lambda_depth, 256)                    \
    X(LambdaInvocations, max_lambda_invocations, 1000000)    \
    X(CalculationWork, max_calculation_work, 10000000000)

#define GRIDMINT_LIMIT_ENUMERATOR(kind, key, value) kind,
enum class CalculationLimitKind : std::uint8_t {
    GRIDMINT_CALCULATION_LIMITS(GRIDMINT_LIMIT_ENUMERATOR)
};
#undef GRIDMINT_LIMIT_ENUMERATOR

inline constexpr std::size_t calculation_limit_count = 13;
// The limits of one formula cell come first; the request-wide one follows them.
inline constexpr std::size_t formula_limit_count = 12;

// The parser never nests deeper than this, whatever max_formula_nesting_depth says.
inline constexpr std::uint64_t parser_nesting_depth_cap = 256;

// The limits of one calculation, one field per kind in kind order, named by the option
// keys. Default-constructed it holds the built-in defaults, which every calculation uses.
struct CalculationLimits {
#define GRIDMINT_LIMIT_FIELD(kind, key, value) std::uint64_t key = value;
    GRIDMINT_CALCULATION_LIMITS(GRIDMINT_LIMIT_FIELD)
#undef GRIDMINT_LIMIT_FIELD

    std::uint64_t value(CalculationLimitKind kind) const;
    friend bool operator==(const CalculationLimits&, const CalculationLimits&) = default;
};

struct CalculationLimitRow {
    CalculationLimitKind kind;
    std::string_view name;        // the kind's variant name, its debug form ("ArrayCells")
    std::string_view option_key;  // the public name in reports and unavailable results
    std::uint64_t default_value;
    std::uint64_t CalculationLimits::*field;
};

inline constexpr std::array<CalculationLimitRow, calculation_limit_count> calculation_limit_rows{{
#define GRIDMINT_LIMIT_ROW(kind, key, value) \
    {CalculationLimitKind::kind, #kind, #key, value, &CalculationLimits::key},
    GRIDMINT_CALCULATION_LIMITS(GRIDMINT_LIMIT_ROW)
#undef GRIDMINT_LIMIT_ROW
}};

const CalculationLimitRow& limit_row(CalculationLimitKind kind);
std::string_view limit_kind_name(CalculationLimitKind kind);
std::string_view limit_option_key(CalculationLimitKind kind);
// The kind whose option key is exactly `key` (case-sensitive, whole text).
std::optional<CalculationLimitKind> limit_kind_from_option_key(std::string_view key);
std::optional<CalculationLimitKind> limit_kind_from_byte(std::uint8_t byte);

// The work counters of one formula cell's evaluation, zeroed before each formula cell
// and shared by every nested step of it. Counter arithmetic never wraps: an addition
// that would overflow counts as exceeding the limit.
struct EvaluationCounters {
    std::uint64_t callable_depth = 0;        // callable invocations active (max_lambda_depth)
    std::uint64_t callable_invocations = 0;  // invocations started (max_lambda_invocations)
    std::uint64_t function_iterations = 0;   // iterative work units (max_function_iterations)
    std::uint64_t fetched_cells = 0;         // cells read one at a time (max_array_cells)
    std::uint64_t definition_entries = 0;    // entries into defined names (charged as iterations)
    // The work the request spent before this formula cell (max_calculation_work counts
    // it with this cell's own), and whether that limit refused a step of this cell: the
    // cell's result is then that limit's error.
    std::uint64_t request_work = 0;
    bool calculation_work_exceeded = false;

    // This cell's work for max_calculation_work: its function iterations, and
    // call_work_units for each of its calls.
    std::uint64_t work() const noexcept;

    friend bool operator==(const EvaluationCounters&, const EvaluationCounters&) = default;
};

// The work of one call, a LAMBDA invocation or an entry into a defined name's definition,
// in units of max_calculation_work, where a function iteration is one: a call costs about
// a thousand times what the cheaper iterations cost (a step of a scan, one cell of an
// element-wise result).
inline constexpr std::uint64_t call_work_units = 1000;

// Charges `units` of iterative work. False (counter unchanged) when the addition would
// overflow or the total would be above max_function_iterations, or the request's work
// above max_calculation_work (calculation_work_exceeded is then set): the caller's result
// is then Error(ResourceLimit(FunctionIterations)).
bool charge_function_iterations(EvaluationCounters& counters, const CalculationLimits& limits,
                                std::uint64_t units);

// Charges the entry into a defined name's definition: one function iteration, and a call
// for max_calculation_work. False (nothing counted) when either limit refuses it, as for
// charge_function_iterations.
bool charge_definition_entry(EvaluationCounters& counters, const CalculationLimits& limits);

// Accounts one cell read one at a time. False (nothing counted) when fetched_cells has
// already reached max_array_cells: the read is refused with ArrayCells.
bool charge_fetched_cell(EvaluationCounters& counters, const CalculationLimits& limits);

// Starts one callable invocation: LambdaDepth when callable_depth has reached
// max_lambda_depth, else LambdaInvocations when callable_invocations has reached
// max_lambda_invocations, else CalculationWork when a call would take the request's work
// past max_calculation_work; otherwise both grow by one and nothing is returned. Every
// successful enter is paired with leave_callable once the body has been evaluated.
std::optional<CalculationLimitKind> enter_callable(EvaluationCounters& counters,
                                                   const CalculationLimits& limits);
void leave_callable(EvaluationCounters& counters) noexcept;

// True when an array of rows x columns cells fits max_array_cells; a product that
// overflows does not fit.
bool array_fits(std::uint64_t rows, std::uint64_t columns, const CalculationLimits& limits);

// a + b, stuck at the largest value instead of wrapping (the pass totals).
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace gridmint::calculation
