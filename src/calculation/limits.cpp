/*
 * Looks limits up by kind, option key or byte in one table of rows, and charges a cell's
 * evaluation against them. The charging functions and enter_callable test first and count
 * afterwards, so a refused step leaves the counts as they were; what a refusal may change is the
 * calculation_work_exceeded mark. Work is not stored for the cell but derived from its other
 * counters by EvaluationCounters::work.
 */
#include "calculation/limits.hpp"

#include <limits>
#include <stdexcept>

namespace gridmint::calculation {

// The kind's numeric value is the row index, so the table must keep the order of the enum.
const CalculationLimitRow& limit_row(CalculationLimitKind kind) {
    auto index = static_cast<std::size_t>(kind);
    if (index >= calculation_limit_rows.size())
        throw std::logic_error("calculation limit kind out of range");
    return calculation_limit_rows[index];
}

std::uint64_t CalculationLimits::value(CalculationLimitKind kind) const {
    // Each row holds a pointer to the member with its limit, which spares a switch over the kinds.
    return this->*limit_row(kind).field;
}

std::string_view limit_kind_name(CalculationLimitKind kind) {
    return limit_row(kind).name;
}

std::string_view limit_option_key(CalculationLimitKind kind) {
    return limit_row(kind).option_key;
}

std::optional<CalculationLimitKind> limit_kind_from_option_key(std::string_view key) {
    for (const auto& row : calculation_limit_rows)
        if (row.option_key == key) return row.kind;
    return std::nullopt;
}

std::optional<CalculationLimitKind> limit_kind_from_byte(std::uint8_t byte) {
    // Has to come before the cast: the byte equal to the count is already one past the last kind.
    if (byte >= calculation_limit_count) return std::nullopt;
    return static_cast<CalculationLimitKind>(byte);
}

// Calls and definition entries weigh call_work_units each, iterations one. Sums stop at the
// largest value, since a wrapped total would look small and slip under the limit.
std::uint64_t EvaluationCounters::work() const noexcept {
    const std::uint64_t calls = saturating_add(callable_invocations, definition_entries);
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Dividing first detects the overflow without causing it.
    const std::uint64_t call_work = calls > most / call_work_units ? most : calls * call_work_units;
    return saturating_add(call_work, function_iterations);
}

namespace {

// Whether the request's work, with `more` units added to this cell's, stays within
// max_calculation_work; when it does not, the cell is marked.
bool request_work_fits(EvaluationCounters& counters, const CalculationLimits& limits,
                       std::uint64_t more) {
    if (saturating_add(saturating_add(counters.request_work, counters.work()), more) <=
        limits.max_calculation_work)
        return true;
    counters.calculation_work_exceeded = true;
    return false;
}

}  // namespace

// Both refusals return the same false; only the mark set by request_work_fits tells the caller
// that the request's work ran out. With a limit of 100 and 90 used, 10 units are accepted and 11
// leave the count at 90.
bool charge_function_iterations(EvaluationCounters& counters, const CalculationLimits& limits,
                                std::uint64_t units) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(counters.function_iterations, units, &total)) return false;
    if (total > limits.max_function_iterations) return false;
    if (!request_work_fits(counters, limits, units)) return false;
    counters.function_iterations = total;
    return true;
}

bool charge_definition_entry(EvaluationCounters& counters, const CalculationLimits& limits) {
    if (!request_work_fits(counters, limits, call_work_units)) return false;
    if (!charge_function_iterations(counters, limits, 1)) return false;
    // Last, so that a refusal by either check leaves the entry uncounted.
    ++counters.definition_entries;
    return true;
}

bool charge_fetched_cell(EvaluationCounters& counters, const CalculationLimits& limits) {
    if (counters.fetched_cells >= limits.max_array_cells) return false;
    ++counters.fetched_cells;
    return true;
}

// Returns the limit that was hit, or none once the call is counted. Only a successful entry may be
// paired with leave_callable; after a refusal it would take away an outer call's level.
std::optional<CalculationLimitKind> enter_callable(EvaluationCounters& counters,
                                                   const CalculationLimits& limits) {
    if (counters.callable_depth >= limits.max_lambda_depth)
        return CalculationLimitKind::LambdaDepth;
    if (counters.callable_invocations >= limits.max_lambda_invocations)
        return CalculationLimitKind::LambdaInvocations;
    if (!request_work_fits(counters, limits, call_work_units))
        return CalculationLimitKind::CalculationWork;
    ++counters.callable_depth;
    ++counters.callable_invocations;
    return std::nullopt;
}

void leave_callable(EvaluationCounters& counters) noexcept {
    // The test keeps an unmatched call from wrapping the depth around. Invocations are a running
    // total and are not reduced.
    if (counters.callable_depth > 0) --counters.callable_depth;
}

bool array_fits(std::uint64_t rows, std::uint64_t columns, const CalculationLimits& limits) {
    std::uint64_t cells = 0;
    // An overflowing product cannot fit: 2^32 by 2^32 would wrap to 0 and pass.
    if (__builtin_mul_overflow(rows, columns, &cells)) return false;
    return cells <= limits.max_array_cells;
}

}  // namespace gridmint::calculation
