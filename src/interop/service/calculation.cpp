/*
 * Carries one calculation through three calls: the first turns the options into a registered
 * request, the second computes from that request alone, and one of two alternative last calls puts
 * the outcome into the session. The request id taken in the first call travels through the plan
 * and the run, and the last call hands it to `finish_request` to learn whether the session still
 * waits for this outcome. Failures of the calculation pipeline are turned into `InteropError`
 * before they leave.
 */
#include "interop/service/calculation.hpp"

#include <utility>

#include "base/propagate.hpp"
#include "interop/convert.hpp"
#include "interop/service/save.hpp"

namespace gridmint::interop::service {

namespace pipeline = calculation::pipeline;

std::expected<CalculationPlan, InteropError> run_calculation(
    SessionState& state, RecalculationMode mode, const CalculationOptionsDto& options_dto) {
    // Built before `begin_request`, so a bad serial is reported even when the request ids are
    // exhausted.
    GRIDMINT_TRY_BIND(options, build_calculation_options(options_dto));
    auto begun = begin_request(state, calculation::CancellationToken::create(),
                               [&](const calculation::CancellationTokenRef& token)
                                   -> std::expected<pipeline::CalculationRequest, InteropError> {
                                   // The token given here is the one `begin_request` registers
                                   // afterwards, so cancelling it through the session reaches this
                                   // very request.
                                   auto request = pipeline::choose_recalculation_mode(
                                       state.session, mode, *options, token);
                                   if (!request)
                                       return std::unexpected(interop_error_from_session_error(
                                           std::move(request.error())));
                                   return std::move(*request);
                               });
    if (!begun) return std::unexpected(std::move(begun.error()));
    return CalculationPlan{std::move(begun->prepared), begun->request_id};
}

std::expected<CalculationRun, InteropError> run_calculation_plan(CalculationPlan plan) {
    auto outcome = pipeline::run_calculation_request(std::move(plan.request));
    if (!outcome)
        return std::unexpected(interop_error_from_session_error(std::move(outcome.error())));
    // Only `plan.request` was moved from above; the id is still intact.
    return CalculationRun{std::move(*outcome), plan.request_id};
}

std::expected<CalculationSummaryDto, InteropError> install_calculation_for_summary(
    SessionState& state, CalculationRun run) {
    // Must come first: it releases the token even when the session then refuses the outcome, so a
    // second finish with the same id fails as superseded.
    GRIDMINT_TRY(finish_request(state, run.request_id));
    if (auto installed = pipeline::install_calculation_delta(state.session, std::move(run.outcome));
        !installed)
        return std::unexpected(interop_error_from_session_error(std::move(installed.error())));
    invalidate_pending_preview(state);
    return require_calculated_revision(state);
}

std::expected<CalculationReportSource, InteropError> install_calculation(SessionState& state,
                                                                         CalculationRun run) {
    GRIDMINT_TRY(finish_request(state, run.request_id));
    auto delta = pipeline::record_shared_calculation_delta(state.session, std::move(run.outcome));
    if (!delta) return std::unexpected(interop_error_from_session_error(std::move(delta.error())));
    invalidate_pending_preview(state);
    return CalculationReportSource{state.session.draft.workbook, std::move(*delta)};
}

}  // namespace gridmint::interop::service
