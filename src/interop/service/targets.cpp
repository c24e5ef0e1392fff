/*
 * Calculates requested cells in three steps linked by values that are moved along: begin yields a
 * plan, evaluate turns the plan into a run, and finish gives up the run for its result. Only begin
 * and finish take the session; evaluate works from the plan alone and already builds the report.
 * The request id travels through both values so that finish can check it against the session
 * before the result is accepted.
 */
#include "interop/service/targets.hpp"

#include <vector>

#include "base/propagate.hpp"
#include "interop/convert.hpp"
#include "interop/service/calculation_requests.hpp"
#include "interop/service/query.hpp"

namespace gridmint::interop::service {

namespace {

using calculation::targeted::TargetCalculationErrorKind;

// Wraps a bare error kind in an object with code() and message(), the form in which
// interop_error_from_target_kind hands it to the conversion.
struct TargetError {
    TargetCalculationErrorKind kind;
    std::string_view code() const { return base::error_code(kind); }
    std::string_view message() const { return base::error_message(kind); }
};

// `workbook` has to be the one the result was computed from, since cell references are resolved
// against it; evaluate_target_request passes the computation's own workbook, not the session's
// current one.
TargetCalculationResultDto result_to_dto(const workbook::WorkbookModel& workbook,
                                         const calculation::session::TargetedResult& result,
                                         const TargetCalculationLimitsDto& limits) {
    TargetCalculationResultDto dto;
    dto.semantic_revision = result.semantic_revision;
    dto.source_fingerprint =
        fingerprint_to_dto(workbook::WorkbookFingerprint{result.semantic_fingerprint});
    if (result.input_sha256) dto.input_sha256 = bytes_to_hex(*result.input_sha256);
    dto.calculator_provider = {result.calculator_provider.name, result.calculator_provider.version};
    dto.calculation_options = result.options;
    dto.limits = limits;
    dto.cells.reserve(result.cells.size());
    for (const auto& [cell, value] : result.cells)
        dto.cells.push_back({cell_ref_to_dto(workbook, cell.sheet_id, cell.row, cell.column),
                             calculated_result_to_dto(value)});
    dto.evaluated_count = result.evaluated_count;
    dto.parsed_formula_count = result.parsed_formula_count;
    dto.reused_count = result.reused_count;
    return dto;
}

}  // namespace

InteropError interop_error_from_target_kind(TargetCalculationErrorKind kind) {
    return interop_error_from_target_error(TargetError{kind});
}

std::expected<TargetPlan, InteropError> begin_targeted_calculation(
    SessionState& state, const TargetCalculationRequestDto& request,
    calculation::CancellationTokenRef token) {
    auto limits = calculation::targeted::TargetCalculationLimits::create(
        request.limits.max_targets, request.limits.max_result_cells,
        request.limits.max_evaluated_cells);
    if (!limits) return std::unexpected(interop_error_from_target_kind(limits.error()));
    // Counted before any target is resolved, so an oversized request costs no lookups. With
    // max_targets 2, two targets pass and three are refused; a range counts as one target here.
    if (request.targets.size() > limits->max_targets)
        return std::unexpected(
            interop_error_from_target_kind(TargetCalculationErrorKind::TargetLimitExceeded));
    const workbook::WorkbookModel& workbook = *state.session.draft.workbook;
    std::vector<calculation::targeted::RequestedTarget> targets;
    targets.reserve(request.targets.size());
    for (const CalculationTargetDto& target : request.targets) {
        // An absent end is passed on as an empty optional, leaving its meaning to
        // resolve_sheet_range.
        std::optional<std::string_view> end;
        if (target.end) end = *target.end;
        GRIDMINT_TRY_BIND(range, resolve_sheet_range(workbook, target.sheet, target.start, end));
        // Positional values: sheet ID, then start row and column, then end row and column. B2:C5
        // gives 2, 2, 5, 3 after the sheet ID, so swapping row and column would silently select
        // other cells.
        targets.push_back({range->sheet->id().value(), range->start.row(), range->start.column(),
                           range->end.row(), range->end.column()});
    }
    GRIDMINT_TRY_BIND(options, build_calculation_options(request.options));
    // Targets and options are already resolved at this point, so their errors return before
    // begin_request is called. The callback must use `registered`, because `token` has been moved
    // from.
    auto begun = begin_request(
        state, std::move(token),
        [&](const calculation::CancellationTokenRef& registered)
            -> std::expected<calculation::session::PreparedTargetedCalculation, InteropError> {
            auto prepared = calculation::session::prepare_targeted_calculation(
                state.session, targets, *options, *limits, registered);
            if (!prepared) return std::unexpected(interop_error_from_target_kind(prepared.error()));
            return std::move(*prepared);
        });
    if (!begun) return std::unexpected(std::move(begun.error()));
    return TargetPlan{begun->request_id, std::move(begun->prepared), request.limits};
}

std::expected<TargetRun, InteropError> evaluate_target_request(TargetPlan plan) {
    // Moves only the prepared part; the plan's limits and request id are still read below.
    auto computed = calculation::session::compute_target_results(std::move(plan.prepared));
    if (!computed) return std::unexpected(interop_error_from_target_kind(computed.error()));
    // Built while `computed` still owns the workbook and result it reads; the return statement
    // then moves them into the run.
    TargetCalculationResultDto dto =
        result_to_dto(*computed->workbook, computed->result, plan.limits);
    return TargetRun{plan.request_id, std::move(*computed), std::move(dto)};
}

std::expected<TargetCalculationResultDto, InteropError> finish_targeted_calculation(
    SessionState& state, TargetRun run) {
    // This comes first so that a request that is no longer current returns before the session is
    // asked to accept anything.
    GRIDMINT_TRY(finish_request(state, run.request_id));
    auto accepted =
        calculation::session::accept_targeted_result(state.session, std::move(run.computed));
    if (!accepted) return std::unexpected(interop_error_from_target_kind(accepted.error()));
    // Still intact, because accepting consumed only the separate `computed` member.
    return std::move(run.result);
}

}  // namespace gridmint::interop::service
