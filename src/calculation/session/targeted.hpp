#pragma once

// Targeted calculation in the session, in the three phases of a long request: the begin
// phase validates the targets and captures what the computation needs (under the session
// lock), the compute phase reads the results from the installed calculation when it is
// current for these options or evaluates the targets (no lock), and the finish phase hands
// the result over only while the session still holds the same workbook and calculation
// (under the lock). Nothing is installed.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/targeted/evaluate_targets.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/calculation_session.hpp"
#include "calculation/store/calculation_store.hpp"
#include "calculation/targeted/targets.hpp"

namespace gridmint::calculation::session {

using calculation::targeted::RequestedTarget;
using calculation::targeted::TargetCalculationErrorKind;
using calculation::targeted::TargetCalculationLimits;
using calculation::targeted::TargetSet;
using TargetedResult = eval::targeted::TargetCalculationResult;

struct PreparedTargetedCalculation {
    CalculationOptions options;
    std::shared_ptr<const workbook::WorkbookModel> workbook;
    CancellationTokenRef token;
    TargetSet targets;
    TargetCalculationLimits limits;
    store::SharedCalculationStore installed;  // present only when it may be reused
    std::uint64_t calculation_cursor = 0;
};

// The compute phase's output with what the finish phase compares.
struct ComputedTargetedCalculation {
    TargetedResult result;
    std::shared_ptr<const workbook::WorkbookModel> workbook;
    CancellationTokenRef token;
    std::uint64_t calculation_cursor = 0;
};

// Begin (under the session lock): validates the targets against the current workbook and
// keeps the installed calculation when its revision and options match the request's.
std::expected<PreparedTargetedCalculation, TargetCalculationErrorKind> prepare_targeted_calculation(
    const pipeline::CalculationSession& session, std::span<const RequestedTarget> targets,
    const CalculationOptions& options, const TargetCalculationLimits& limits,
    CancellationTokenRef token);

// Compute (no lock).
std::expected<ComputedTargetedCalculation, TargetCalculationErrorKind> compute_target_results(
    PreparedTargetedCalculation prepared);

// Finish (under the session lock, after the service found the request still current):
// Cancelled when the token fired, StaleResult when the calculation cursor moved or the
// session holds another workbook snapshot.
std::expected<TargetedResult, TargetCalculationErrorKind> accept_targeted_result(
    const pipeline::CalculationSession& session, ComputedTargetedCalculation computed);

// The result of one formula cell of a targeted run, with the reason when it has no value.
store::CalculatedResult evaluate_target_cell(const workbook::WorkbookModel& workbook,
                                             const eval::EvaluationContext& context,
                                             const eval::CellKey& cell);

}  // namespace gridmint::calculation::session
