/*
 * Turns option words into enum values, copies a caller's options into those of the calculation
 * layer, and keeps the session's record of its request in progress. The record is three fields of
 * the session state: the next id, the active id and the token. A non-null token is what marks a
 * request as registered; releasing it leaves the active id behind, so that id means something only
 * together with a token.
 */
#include "interop/service/calculation_requests.hpp"

#include <cmath>
#include <utility>

namespace gridmint::interop::service {

namespace {

// The position of a word is the numeric value of its `RecalculationMode`, cast in both directions
// below. A new mode needs its word at the matching place, or `recalculation_mode_word` reads past
// the end.
constexpr std::string_view mode_words[] = {"auto", "incremental", "full"};

}  // namespace

std::expected<RecalculationMode, InteropError> parse_recalculation_mode(std::string_view word) {
    for (std::size_t i = 0; i < std::size(mode_words); ++i)
        if (mode_words[i] == word) return static_cast<RecalculationMode>(i);
    return std::unexpected(calculation_mode_invalid_error());
}

std::string_view recalculation_mode_word(RecalculationMode mode) {
    return mode_words[static_cast<std::size_t>(mode)];
}

std::expected<calculation::ArithmeticSemantics, InteropError> parse_arithmetic_semantics(
    std::string_view word) {
    if (word == "excel_near_zero") return calculation::ArithmeticSemantics::ExcelNearZero;
    if (word == "ieee_754") return calculation::ArithmeticSemantics::Ieee754;
    return std::unexpected(arithmetic_semantics_invalid_error());
}

std::expected<calculation::FinancialSolverSemantics, InteropError> parse_financial_solver_semantics(
    std::string_view word) {
    if (word == "excel_iteration_budget")
        return calculation::FinancialSolverSemantics::ExcelIterationBudget;
    if (word == "extended_search") return calculation::FinancialSolverSemantics::ExtendedSearch;
    return std::unexpected(financial_solver_semantics_invalid_error());
}

std::expected<calculation::CalculationOptions, InteropError> build_calculation_options(
    const CalculationOptionsDto& options) {
    // An absent serial passes; NaN and both infinities are refused.
    for (const auto& serial : {options.today_serial, options.now_serial})
        if (serial && !std::isfinite(*serial))
            return std::unexpected(interop_error_from_model_error(
                workbook::WorkbookModelError::make<
                    workbook::WorkbookModelErrorKind::NonFiniteNumber>()));
    calculation::CalculationOptions out;
    out.today_serial = options.today_serial;
    out.now_serial = options.now_serial;
    out.arithmetic_semantics = options.arithmetic_semantics;
    out.financial_solver_semantics = options.financial_solver_semantics;
    out.random_seed = options.random_seed;
    return out;
}

std::expected<std::uint64_t, InteropError> take_request_id(const SessionState& state) {
    // Keeping the largest value back means `request_id + 1` in `register_request` cannot wrap to
    // 0: after UINT64_MAX - 1 is used, the next id becomes UINT64_MAX and every later begin stops
    // here.
    if (state.next_request_id == EXHAUSTED_REQUEST_ID)
        return std::unexpected(request_id_exhausted_error());
    return state.next_request_id;
}

void register_request(SessionState& state, std::uint64_t request_id,
                      calculation::CancellationTokenRef token) {
    if (auto previous = std::exchange(state.calculation_token, nullptr)) previous->cancel();
    state.next_request_id = request_id + 1;
    state.active_request_id = request_id;
    state.calculation_token = std::move(token);
}

std::expected<void, InteropError> finish_request(SessionState& state, std::uint64_t request_id) {
    const bool owns_token = state.calculation_token && state.active_request_id == request_id;
    // Read before the reset below, since it looks into the token that the reset lets go.
    const bool current = owns_token && !state.calculation_token->is_cancelled();
    if (owns_token) state.calculation_token.reset();
    if (!current) return std::unexpected(interop_error(InteropCode::RequestSuperseded));
    return {};
}

void clear_finished_calculation(SessionState& state, std::uint64_t request_id) {
    // If request 7 fails after 8 was registered, the active id is 8 and the token stays, so 8 can
    // still finish.
    if (state.calculation_token && state.active_request_id == request_id)
        state.calculation_token.reset();
}

bool calculation_active(const SessionState& state) {
    return state.calculation_token != nullptr;
}

}  // namespace gridmint::interop::service
