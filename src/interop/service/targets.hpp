#pragma once

// calculate_targets in the service's three steps: the begin step checks the limits and
// resolves the targets, then registers the request with its token (under the session
// lock); the evaluate step computes on the plan's snapshot (no lock); the finish step
// accepts the result only while the request is current and the session still holds the
// workbook and calculation it was computed from (under the lock). Nothing is installed.

#include <cstdint>
#include <expected>

#include "calculation/cancellation.hpp"
#include "calculation/session/targeted.hpp"
#include "interop/error.hpp"
#include "interop/reports.hpp"
#include "interop/requests.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::interop::service {

struct TargetPlan {
    std::uint64_t request_id = 0;
    calculation::session::PreparedTargetedCalculation prepared;
    TargetCalculationLimitsDto limits;  // as requested
};

struct TargetRun {
    std::uint64_t request_id = 0;
    calculation::session::ComputedTargetedCalculation computed;
    TargetCalculationResultDto result;
};

// In order: zero limits ("calculation.target.invalid_limits"), more targets than
// max_targets ("calculation.target.target_limit_exceeded"), each target's sheet and
// addresses, the serials, the request id, the session's validation; then the request is
// registered. A failure leaves the session as it was.
std::expected<TargetPlan, InteropError> begin_targeted_calculation(
    SessionState& state, const TargetCalculationRequestDto& request,
    calculation::CancellationTokenRef token);

// No lock held. On failure the caller clears the request (clear_finished_calculation).
std::expected<TargetRun, InteropError> evaluate_target_request(TargetPlan plan);

// "session.cancelled" when the request is no longer current, else the session's refusals
// ("calculation.target.cancelled", "calculation.target.stale_result"); the request's token
// is released either way.
std::expected<TargetCalculationResultDto, InteropError> finish_targeted_calculation(
    SessionState& state, TargetRun run);

// A targeted-calculation failure as the service reports it.
InteropError interop_error_from_target_kind(calculation::targeted::TargetCalculationErrorKind kind);

}  // namespace gridmint::interop::service
