/*
 * Answers a request for chosen cells from a calculation that already exists, or evaluates just
 * those cells when none can be reused. The workbook snapshot, cancellation token and calculation
 * cursor are captured at the start and travel through the prepared and computed structures, so the
 * middle phase never touches the session. The last phase compares them with the session again
 * before releasing the result. evaluate_target_cell is handed to the evaluator as a callback and
 * turns the evaluation state of one cell into a value or a reason.
 */
#include "calculation/session/targeted.hpp"

#include <stdexcept>

#include "base/propagate.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/orchestration/passes.hpp"
#include "calculation/limits.hpp"
#include "calculation/pipeline/formula_preparation.hpp"
#include "calculation/store/storable_result.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::calculation::session {

namespace {

using Kind = TargetCalculationErrorKind;

store::UnavailableResult unavailable(UnavailableReason reason,
                                     std::optional<std::string> detail = std::nullopt) {
    return store::UnavailableResult::create(reason, std::move(detail));
}

// A stored result wins and counts as reused. A literal is read from the workbook without being
// counted, and a formula with no stored result, a missing cell or an unknown sheet gives none.
std::optional<store::CalculatedResult> installed_result(
    const store::CalculationStore& installed, const workbook::WorkbookModel& workbook,
    const calculation::targeted::TargetCell& target, std::uint64_t& reused) {
    if (auto cell =
            store::calculation_store_cell(installed, target.sheet_id, target.row, target.column)) {
        ++reused;
        return std::move(cell->result);
    }
    if (const workbook::Sheet* sheet = workbook.sheet_by_id(target.sheet_id)) {
        const workbook::CellRecord* record = sheet->cell(target.row, target.column);
        if (record != nullptr && !record->content.is_formula()) return record->content.as_literal();
    }
    return std::nullopt;
}

}  // namespace

std::expected<PreparedTargetedCalculation, TargetCalculationErrorKind> prepare_targeted_calculation(
    const pipeline::CalculationSession& session, std::span<const RequestedTarget> targets,
    const CalculationOptions& options, const TargetCalculationLimits& limits,
    CancellationTokenRef token) {
    const auto& workbook = session.draft.workbook;
    // Validation reads the token, so it has to come before the token is moved into `prepared`.
    GRIDMINT_TRY_BIND(cells,
                      calculation::targeted::validate_targets(*workbook, targets, limits, *token));
    PreparedTargetedCalculation prepared;
    prepared.options = options;
    prepared.workbook = workbook;
    prepared.token = std::move(token);
    prepared.targets = std::move(*cells);
    prepared.limits = limits;
    const auto& installed = session.installed_calculation;
    // Option equality is the calculation's: serials by presence and value, all limits, both
    // semantics.
    if (installed && installed->semantic_revision == workbook->semantic_revision() &&
        session.installed_options && *session.installed_options == options)
        prepared.installed = installed;
    prepared.calculation_cursor = session.calculation_cursor;
    return prepared;
}

std::expected<ComputedTargetedCalculation, TargetCalculationErrorKind> compute_target_results(
    PreparedTargetedCalculation prepared) {
    const workbook::WorkbookModel& workbook = *prepared.workbook;
    ComputedTargetedCalculation computed;
    if (prepared.installed && store::calculation_matches_workbook(*prepared.installed, workbook)) {
        TargetedResult& result = computed.result;
        for (const auto& target : prepared.targets) {
            // Polled once per target, so a cancelled request ends early and returns no partial
            // result.
            if (prepared.token->is_cancelled()) return std::unexpected(Kind::Cancelled);
            auto found =
                installed_result(*prepared.installed, workbook, target, result.reused_count);
            // The end hint makes insertion cheap when targets come in ascending key order; it
            // affects cost, not the outcome. A target for which nothing was found gets a default
            // CellValue.
            result.cells.emplace_hint(
                result.cells.end(), target,
                found ? std::move(*found) : store::CalculatedResult{workbook::CellValue()});
        }
        // Here the result's descriptive fields are filled by hand, whereas the other branch takes
        // the evaluator's result whole. The fingerprint is that of the reused calculation.
        result.options = prepared.options;
        result.calculator_provider = workbook::calculator_provider();
        result.input_sha256 = workbook.provenance().package_digest;
        result.semantic_revision = workbook.semantic_revision();
        result.limits = prepared.limits;
        result.semantic_fingerprint = prepared.installed->semantic_fingerprint.digest;
    } else {
        GRIDMINT_TRY_BIND(evaluated, eval::targeted::evaluate_targets(
                                         workbook, prepared.targets, prepared.options,
                                         prepared.limits, *prepared.token, evaluate_target_cell));
        computed.result = std::move(*evaluated);
    }
    // Moving the shared pointer does not move the model, so the `workbook` reference above stays
    // valid.
    computed.workbook = std::move(prepared.workbook);
    computed.token = std::move(prepared.token);
    computed.calculation_cursor = prepared.calculation_cursor;
    return computed;
}

std::expected<TargetedResult, TargetCalculationErrorKind> accept_targeted_result(
    const pipeline::CalculationSession& session, ComputedTargetedCalculation computed) {
    // Cancellation is tested first, so a request that is both cancelled and outdated reports
    // Cancelled.
    if (computed.token->is_cancelled()) return std::unexpected(Kind::Cancelled);
    if (session.calculation_cursor != computed.calculation_cursor)
        return std::unexpected(Kind::StaleResult);
    // Compares snapshot identity, not content: an equal workbook in another object is stale. Since
    // `computed` still owns its snapshot, a new workbook cannot reuse that address and pass as the
    // old one.
    if (session.draft.workbook != computed.workbook) return std::unexpected(Kind::StaleResult);
    return std::move(computed.result);
}

// The order of the tests sets which reason wins: an already calculated record, then a preparation
// failure, a cycle, a blocked cell, and only then the stored value. A cell that is both cyclic and
// blocked therefore reports CircularReference.
store::CalculatedResult evaluate_target_cell(const workbook::WorkbookModel& workbook,
                                             const eval::EvaluationContext& context,
                                             const eval::CellKey& cell) {
    if (auto record = eval::orchestration::lookup_calculated_record(context, cell))
        return std::move(*record);
    if (cell.row >= 1 && cell.row <= kMaxRow && cell.column >= 1 && cell.column <= kMaxColumn) {
        // `cell.sheet` is a position in the sheet list, not a sheet id. One past the end means the
        // caller broke the precondition, so it throws instead of becoming a cell result.
        if (cell.sheet >= workbook.sheets().size())
            throw std::logic_error("validated target coordinates");
        if (const workbook::CellRecord* record =
                workbook.sheets()[cell.sheet].cell(cell.row, cell.column)) {
            auto causes = pipeline::prepare_formula_for_evaluation(context, cell.sheet, cell.row,
                                                                   cell.column, *record);
            // Preparation may give several causes, but a cell carries one result, so the first is
            // reported.
            if (!causes.empty()) return std::move(causes.front());
        }
    }
    if (context.cyclic_cells.contains(cell))
        return unavailable(UnavailableReason::CircularReference);
    if (context.blocked_cells.contains(cell))
        return unavailable(UnavailableReason::BlockedByUpstream);
    EvalValue value = eval::stored_value_to_eval_value(context, cell);
    if (value.is_error()) {
        const CalculationErrorKind kind = value.as_error();
        // Unsupported says too little by itself, so it is narrowed in turn to a missing volatile
        // input, a failed precedent, or else an unsupported expression.
        if (kind == CalculationErrorKind::Unsupported) {
            if (const FormulaShape* formula = eval::parsed_formula_of_cell(context, cell)) {
                // The volatile-input test takes CalculationOptions, so one is rebuilt from the
                // context's own option fields.
                CalculationOptions options;
                options.limits = context.options.limits;
                options.arithmetic_semantics = context.options.semantics;
                options.today_serial = context.options.today_serial;
                options.now_serial = context.options.now_serial;
                if (pipeline::requires_missing_volatile_input(options, context, cell.sheet,
                                                              formula->expr))
                    return unavailable(UnavailableReason::VolatileInputMissing);
            }
            if (eval::has_failed_precedent(context, cell, {}))
                return unavailable(UnavailableReason::BlockedByUpstream);
            return unavailable(UnavailableReason::UnsupportedExpression);
        }
        // An error kind that stands for a limit becomes an unavailable result naming that limit.
        // Other errors fall through and are normalised as ordinary values.
        if (auto limit = resource_limit_kind(kind)) return pipeline::resource_limit_cause(*limit);
    }
    return store::normalize_calculated_value(std::move(value));
}

}  // namespace gridmint::calculation::session
