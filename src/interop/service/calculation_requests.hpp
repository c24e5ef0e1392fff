#pragma once

// The bookkeeping every long request of a session shares (calculations, previews,
// targeted calculations): one request id per begin, one registered token, a newer request
// superseding the one registered before; and the options of a calculation as the caller
// gives them.
//
// A begin step runs: `take_request_id` (fails when the ids are exhausted), makes its token,
// runs its own preparation, and only when that succeeds calls `register_request`, which
// cancels the token registered before. A finish step calls `finish_request` under the lock
// before installing anything; a failed run calls `clear_finished_calculation`.

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/propagate.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "interop/error.hpp"
#include "interop/requests.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::interop::service {

using RecalculationMode = calculation::pipeline::RecalculationMode;

// The option words, matched whole and case-sensitively.
std::expected<RecalculationMode, InteropError> parse_recalculation_mode(std::string_view word);
std::expected<calculation::ArithmeticSemantics, InteropError> parse_arithmetic_semantics(
    std::string_view word);
std::expected<calculation::FinancialSolverSemantics, InteropError> parse_financial_solver_semantics(
    std::string_view word);
std::string_view recalculation_mode_word(RecalculationMode mode);

// The options of one calculation: both serials finite when present (today_serial tested
// first; validation.non_finite_number otherwise), the default calculation limits.
std::expected<calculation::CalculationOptions, InteropError> build_calculation_options(
    const CalculationOptionsDto& options);

// The largest id is never handed out.
inline constexpr std::uint64_t EXHAUSTED_REQUEST_ID = UINT64_MAX;

// The id the next begin would take, or "interop.calculation.request_id_exhausted".
// Changes nothing.
std::expected<std::uint64_t, InteropError> take_request_id(const SessionState& state);

// The last step of a successful begin: cancels and releases the token registered before,
// advances the next id past `request_id` and registers `token` as the request's.
void register_request(SessionState& state, std::uint64_t request_id,
                      calculation::CancellationTokenRef token);

// A begin step in its order: the id check, then `prepare(token)` (which returns a
// std::expected of the prepared work or an InteropError), then the registration. A failed
// preparation leaves the state as it was: the token registered before stays registered and
// uncancelled, and the next id keeps its value.
template <class Prepared>
struct BegunRequest {
    std::uint64_t request_id = 0;
    Prepared prepared;
};

template <class Prepare>
auto begin_request(SessionState& state, calculation::CancellationTokenRef token, Prepare&& prepare)
    -> std::expected<BegunRequest<typename std::invoke_result_t<
                         Prepare&, const calculation::CancellationTokenRef&>::value_type>,
                     InteropError> {
    GRIDMINT_TRY_BIND(id, take_request_id(state));
    GRIDMINT_TRY_BIND(prepared, prepare(token));
    register_request(state, *id, std::move(token));
    return BegunRequest<typename decltype(prepared)::value_type>{*id, std::move(*prepared)};
}

// The first step of a finish. The request is current when a token is registered, it is
// this request's and it has not been cancelled; then the token is released and the finish
// may install. Otherwise "session.cancelled" ("calculation request was cancelled or
// superseded"); the request's own token is released, a newer request's stays registered.
std::expected<void, InteropError> finish_request(SessionState& state, std::uint64_t request_id);

// After a failed run: releases the token when it is still this request's.
void clear_finished_calculation(SessionState& state, std::uint64_t request_id);

// True exactly while a token is registered.
bool calculation_active(const SessionState& state);

}  // namespace gridmint::interop::service
