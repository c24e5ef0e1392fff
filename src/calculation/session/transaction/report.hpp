#pragma once

// The report of a preview transaction. plan_transaction_cursor obtains a calculation of
// the base workbook (the installed one when it fits exactly, else a new run), works out
// which formula cells the batch affects, calculates the candidate, compares the two, and
// records a summary with five detail sections; it also prepares what a commit installs:
// the candidate calculation and the delta from the session's installed calculation.
//
// It runs with no session lock held, on shared immutable snapshots, under the request's
// token, and is bounded throughout: planned, evaluated and parsed cells, function
// iterations and reference cells of the two runs, the cells of both deltas and the
// retained detail entries each have a budget whose failure names it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/pipeline/calculation_run.hpp"
#include "calculation/pipeline/delta_feed.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "calculation/session/transaction/transaction.hpp"
#include "calculation/store/calculation_store.hpp"

namespace gridmint::calculation::session::transaction {

// One calculation run as the report needs it: the store, the graph, the evaluated cells
// and the counters of the pipeline's run.
using ReportCalculation = pipeline::CalculationRun;

// Runs a planned calculation request. Production uses the pipeline's calculation run;
// tests pass runners with known results.
using CalculationRunner = std::function<std::expected<ReportCalculation, SessionError>(
    const pipeline::CalculationRequest&)>;

std::expected<WorkbookTransaction, SessionError> plan_transaction_cursor(
    PreparedTransaction prepared, const CalculationRunner& run);

// The report calculated with the real evaluator (pipeline::run_calculation_session).
std::expected<WorkbookTransaction, SessionError> plan_transaction_cursor(
    PreparedTransaction prepared);

// The detail budget shared by the section builders of one report.
class DetailBudget {
public:
    explicit DetailBudget(std::uint64_t limit) : limit_(limit) {}
    // Adds `count` entries; TransactionDetailLimitExceeded ("items=", ", limit=") when the
    // total passes the limit.
    std::expected<void, SessionError> reserve(std::uint64_t count);

private:
    std::uint64_t used_ = 0;
    std::uint64_t limit_;
};

// The delta from `from` (none: nothing calculated) to `to`, in cell order;
// DeltaLimitExceeded ("cells=", ", limit=") beyond `cell_limit`, or Cancelled.
std::expected<CalculationDelta, SessionError> calculation_delta_between(
    const store::CalculationStore* from, const store::CalculationStore& to, CalculationDelta header,
    std::uint64_t cell_limit, CancellationCheck check);

using DetailsOutcome = std::expected<std::vector<TransactionDetail>, SessionError>;

DetailsOutcome build_preview_results(const store::CalculationStore& base,
                                     const store::CalculationStore& candidate,
                                     const CalculationDelta& preview_delta, CancellationCheck check,
                                     DetailBudget& budget);
DetailsOutcome build_preview_issues(const std::vector<TransactionDetail>& preview_results,
                                    CancellationCheck check, DetailBudget& budget);
DetailsOutcome build_affected_details(const store::CellKeySet& direct,
                                      const store::CellKeySet& transitive,
                                      const store::CellKeySet& conservative,
                                      CancellationCheck check, DetailBudget& budget);
DetailsOutcome build_evaluated_details(std::span<const SheetCell> evaluated,
                                       CancellationCheck check, DetailBudget& budget);
DetailsOutcome build_install_results(const CalculationDelta& install_delta, CancellationCheck check,
                                     DetailBudget& budget);

// TransactionResourceLimitExceeded ("phase=", ", cell=" id ":" A1, ", calculation_detail=")
// for the first evaluated cell whose result is unavailable for a resource limit.
std::expected<void, SessionError> check_phase_resources(const store::CalculationStore& calculation,
                                                        std::span<const SheetCell> evaluated,
                                                        std::string_view phase,
                                                        CancellationCheck check);

std::vector<InstallBasisReason> install_basis_reasons(
    const store::CalculationStore* installed,
    const std::optional<CalculationOptions>& installed_options, std::uint64_t base_revision,
    const workbook::WorkbookFingerprint& base_fingerprint, const CalculationOptions& requested);

// The next process-wide report identity, from 1; none once the identities are spent.
std::optional<std::uint64_t> next_report_identity();

}  // namespace gridmint::calculation::session::transaction
