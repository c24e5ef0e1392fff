#pragma once

// `calculate` and `recalculate` in their three phases. The begin phase (under the lock)
// builds the options, takes a request id and a fresh token, lets the session choose the
// recalculation mode and only then registers the request, superseding the one before.
// The run phase holds no lock and works on the plan's snapshot. The finish phase (under
// the lock again) installs the outcome only while the request is current and the session
// accepts it, then drops the pending preview. After a failed run the caller clears the
// request with `clear_finished_calculation`.

#include <cstdint>
#include <expected>

#include "calculation/pipeline/calculation_run.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "interop/contract.hpp"
#include "interop/convert.hpp"
#include "interop/error.hpp"
#include "interop/requests.hpp"
#include "interop/service/calculation_requests.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::interop::service {

struct CalculationPlan {
    calculation::pipeline::CalculationRequest request;  // the snapshot, options, decision and token
    std::uint64_t request_id = 0;
};

struct CalculationRun {
    calculation::pipeline::CalculationOutcome outcome;
    std::uint64_t request_id = 0;
};

// Fails with validation.non_finite_number (a serial), then
// "interop.calculation.request_id_exhausted", then the session's refusal to choose a mode
// (for instance session.calculation_uninitialized or session.incremental_unsafe for
// "incremental"); a failure registers nothing and leaves the request registered before as
// it was.
std::expected<CalculationPlan, InteropError> run_calculation(SessionState& state,
                                                             RecalculationMode mode,
                                                             const CalculationOptionsDto& options);

// Runs the plan; the session's errors (session.cancelled, the evaluation and delta
// limits) as kind state. Touches no session.
std::expected<CalculationRun, InteropError> run_calculation_plan(CalculationPlan plan);

// "session.cancelled" ("calculation request was cancelled or superseded") when the request
// is no longer current; otherwise the token is released and the session installs the
// outcome, or refuses it (session.stale_result when the workbook or the calculation
// cursor moved since the plan) leaving the installed calculation and the preview as they
// were. On success the pending preview is dropped, and the report is returned unconverted
// (calculation_report_to_dto converts it), so that converting it needs no lock.
std::expected<CalculationReportSource, InteropError> install_calculation(SessionState& state,
                                                                         CalculationRun run);

// The same install for `calculate`, which answers with the summary of the installed
// calculation instead of a report: no report of the changed cells is built.
std::expected<CalculationSummaryDto, InteropError> install_calculation_for_summary(
    SessionState& state, CalculationRun run);

}  // namespace gridmint::interop::service
