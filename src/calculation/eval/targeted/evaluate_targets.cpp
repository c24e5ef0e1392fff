/*
 * Finds the values of chosen cells by evaluating only the formulas they depend on.
 * evaluate_targets links a run state and an evaluation context that share their maps, then
 * run_pass starts a depth-first search from the formula cell that governs each target. The search
 * evaluates a cell after its precedents and marks it done, so later targets skip it. When a spill
 * range changed in the first pass, the results are dropped and the pass runs once more. Cyclic and
 * blocked cells are then worked out again from the stored precedent lists before any target value
 * is read.
 */
#include "calculation/eval/targeted/evaluate_targets.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/lookup_index_results.hpp"
#include "calculation/eval/orchestration/evaluation_order.hpp"
#include "calculation/eval/orchestration/passes.hpp"
#include "calculation/eval/targeted/closure.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/store/storable_result.hpp"
#include "workbook/table_topology.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::calculation::eval::targeted {

namespace {

using Kind = TargetCalculationErrorKind;

std::optional<std::uint64_t> sheet_index_of(const workbook::WorkbookModel& workbook,
                                            std::uint32_t sheet_id) {
    // Targets name a sheet by id, while cell keys hold its position. The subtraction gives that
    // position only because the pointer refers into the array behind sheets(), so null has to be
    // ruled out first.
    const workbook::Sheet* sheet = workbook.sheet_by_id(sheet_id);
    if (sheet == nullptr) return std::nullopt;
    return static_cast<std::uint64_t>(sheet - workbook.sheets().data());
}

// The cells of `candidates` (ascending) that `list` does not hold, ascending.
template <class Sorted>
std::vector<CellKey> missing_from(const std::vector<CellKey>& list, const Sorted& candidates) {
    // A frame's list gains later precedents at its end, so it is sorted in a copy: set_difference
    // needs both inputs ascending. A list {1, 4, 2} with candidates {2, 3} gives {3}.
    std::vector<CellKey> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    std::vector<CellKey> missing;
    std::set_difference(candidates.begin(), candidates.end(), sorted.begin(), sorted.end(),
                        std::back_inserter(missing));
    return missing;
}

// Runs the searches of one pass. The stack is empty again after each successful search, so one
// object serves all targets; after an error it still holds frames, and run_pass stops using it.
class TargetSearch {
public:
    TargetSearch(TargetRunState& run, EvaluationContext& context, const CancellationToken& token)
        : run_(run), context_(context), token_(token) {}

    // One depth-first search from a formula cell: every formula it needs is finished
    // (evaluated, or found cyclic, blocked or over the edge budget) before the cell itself.
    std::expected<void, Kind> search_from(const CellKey& owner) {
        GRIDMINT_TRY_BIND(first, prepare_target_frame(run_, context_, owner, token_));
        stack_.push_back(std::move(*first));
        on_stack_[owner] = 0;
        while (!stack_.empty()) {
            if (token_.is_cancelled()) return std::unexpected(Kind::Cancelled);
            // This reference dies when a frame is pushed, because the vector may reallocate. The
            // loop therefore restarts right after the push.
            TargetFrame& top = stack_.back();
            if (top.next < top.precedents.size()) {
                // Advancing next before the precedent is searched lets the frame resume with the
                // following one when it is on top again.
                const CellKey precedent = top.precedents[top.next++];
                // A precedent still on the stack closes a cycle made of every frame from its
                // position up. With A, B, C stacked and C reading B, B and C are marked but A is
                // not; A is blocked later through its precedent B. A cell that reads itself marks
                // only itself.
                if (auto at = on_stack_.find(precedent); at != on_stack_.end()) {
                    for (std::size_t i = at->second; i < stack_.size(); ++i)
                        context_.cyclic_cells.insert(stack_[i].cell);
                    continue;
                }
                if (run_.done.contains(precedent)) continue;
                GRIDMINT_TRY_BIND(frame, prepare_target_frame(run_, context_, precedent, token_));
                on_stack_[precedent] = stack_.size();
                stack_.push_back(std::move(*frame));
                continue;
            }
            // On false the frame stays on top with new precedents beyond next, so the following
            // rounds search those before the cell is tried again.
            GRIDMINT_TRY_BIND(step, finish_or_evaluate(top));
            if (*step) finish();
        }
        return {};
    }

private:
    // True when the top frame's cell is finished; false when it waits for added precedents.
    std::expected<bool, Kind> finish_or_evaluate(TargetFrame& top) {
        const CellKey cell = top.cell;
        // The cell may have been marked cyclic while its precedents were searched, or may already
        // hold a record; neither case is evaluated.
        if (context_.cyclic_cells.contains(cell) || context_.calculated_records.contains(cell))
            return true;
        // Precedents are collected again now that the known ones are finished. Any that the frame
        // lacks are searched first; the frame's list only grows, so the same cell is not added
        // twice.
        GRIDMINT_TRY_BIND(fresh, collect_target_precedents(run_, context_, cell, token_));
        auto added = missing_from(top.precedents, *fresh);
        if (!added.empty()) {
            top.precedents.insert(top.precedents.end(), added.begin(), added.end());
            return false;
        }
        // Collecting may itself have put the cell over the edge budget. That gives it a record and
        // an empty list, which would otherwise pass as having nothing left to wait for.
        if (context_.calculated_records.contains(cell)) return true;
        // Blocking spreads upwards one cell at a time, since a blocked precedent is finished
        // before the cells that read it.
        for (const CellKey& precedent : top.precedents) {
            if (context_.cyclic_cells.contains(precedent) ||
                context_.blocked_cells.contains(precedent)) {
                context_.blocked_cells.insert(cell);
                return true;
            }
        }
        // Repeated evaluations of one cell count too. The test comes before the increment, so a
        // limit of 2 allows two evaluations and fails the run at the third.
        if (run_.evaluated == run_.limits.max_evaluated_cells)
            return std::unexpected(Kind::EvaluationLimitExceeded);
        ++run_.evaluated;
        // The context's recorder writes into this set, so it must be emptied for the set to hold
        // the reads of this evaluation alone.
        run_.discovered_inputs.clear();
        if (orchestration::evaluate_target_cells(context_, cell,
                                                 CancellationCheck::token_flag(token_)))
            return std::unexpected(Kind::Cancelled);
        auto discovered = missing_from(top.precedents, run_.discovered_inputs);
        if (discovered.empty()) {
            context_.evaluated_cells.insert(cell);
            return true;
        }
        // Cells the evaluation read before they had a result: evaluated first, then the cell
        // again. They are charged to the edge budget only when they fit in it; a cell over
        // the budget is unavailable without taking budget from the cells searched later.
        const std::uint64_t max_edges = context_.options.limits.max_dependency_edges;
        // The first comparison keeps the unsigned subtraction from wrapping. With a maximum of 10
        // and a total of 8, two discovered cells fit and three do not.
        if (run_.edge_total <= max_edges && discovered.size() <= max_edges - run_.edge_total) {
            run_.edge_total += discovered.size();
            top.precedents.insert(top.precedents.end(), discovered.begin(), discovered.end());
            // The stored list must gain these edges as well, because the final search for cycles
            // reads run.precedents and not the frames.
            run_.precedents[cell] = top.precedents;
            return false;
        }
        mark_edge_limit_exceeded(context_, cell);
        context_.evaluated_cells.insert(cell);
        return true;
    }

    void finish() {
        const CellKey cell = stack_.back().cell;
        run_.done.insert(cell);
        on_stack_.erase(cell);
        stack_.pop_back();
    }

    TargetRunState& run_;
    EvaluationContext& context_;
    const CancellationToken& token_;
    std::vector<TargetFrame> stack_;
    // Position of each stacked cell in stack_. Frames enter and leave only at the top, so stored
    // positions stay right as long as both containers change together.
    std::map<CellKey, std::size_t> on_stack_;
};

std::expected<void, Kind> run_pass(TargetRunState& run, EvaluationContext& context,
                                   const TargetSet& targets, const CancellationToken& token) {
    TargetSearch search(run, context, token);
    for (const TargetCell& target : targets) {
        if (token.is_cancelled()) return std::unexpected(Kind::Cancelled);
        auto sheet = sheet_index_of(*context.workbook, target.sheet_id);
        // A target whose sheet id is unknown is skipped here and again when results are gathered,
        // so it has no entry in the result.
        if (!sheet) continue;
        auto owner = formula_owner(context, {*sheet, target.row, target.column});
        // Two targets inside one spill share an owner, which is searched only for the first of
        // them.
        if (!owner || run.done.contains(*owner)) continue;
        auto searched = search.search_from(*owner);
        if (!searched) return searched;
    }
    return {};
}

// What a second pass starts from: the spill ranges found in the first, and everything
// prepared and counted, but no results, precedents or cycles.
void reset_for_second_pass(TargetRunState& run, EvaluationContext& context) {
    run.done.clear();
    // The total is the sum of the list lengths, so it has to go back to zero together with the
    // lists. The evaluation count stays, which makes its limit cover both passes.
    run.edge_total = 0;
    run.precedents.clear();
    context.cyclic_cells.clear();
    context.blocked_cells.clear();
    context.results.clear();
    forget_line_indexes_of_results(context);
    context.exact_decimals.clear();
    context.calculated_records.clear();
    context.placed_spills.clear();
    context.blocked_spills.clear();
    context.spill_changes.clear();
}

store::CalculatedResult value_in_run(const EvaluationContext& context, const CellKey& cell) {
    return store::normalize_calculated_value(stored_value_to_eval_value(context, cell));
}

}  // namespace

std::expected<TargetCalculationResult, TargetCalculationErrorKind> evaluate_targets(
    const workbook::WorkbookModel& workbook, const TargetSet& targets,
    const CalculationOptions& options, const TargetCalculationLimits& limits,
    const CancellationToken& token, TargetCellEvaluator evaluate_cell) {
    const CancellationCheck check = CancellationCheck::token_flag(token);
    // Declared before the context, which keeps pointers into it, so that it is destroyed after the
    // context.
    TargetRunState run;
    run.limits = limits;
    EvaluationContext context;
    context.options = {
        options.limits,     options.arithmetic_semantics,       options.today_serial,
        options.now_serial, options.financial_solver_semantics, calculation_random_seed(options)};
    check_key_sheets(workbook);
    context.workbook = &workbook;
    context.dispatcher = &functions::builtin_dispatcher();
    // Needed before the first pass, because formula_owner finds the anchor of a spilled cell
    // through the known spill ranges.
    if (!dependency::load_recorded_spills(workbook, context, check))
        return std::unexpected(Kind::Cancelled);
    auto topologies = workbook::table_topology_fingerprint(workbook, check);
    if (!topologies) return std::unexpected(Kind::Cancelled);
    context.table_topologies = std::move(*topologies);
    context.defined_names.assign(workbook.defined_names().size(), nullptr);
    context.formulas = run.formulas;
    context.target_precedents = &run.precedents;
    context.discovered_inputs = &run.discovered_inputs;

    GRIDMINT_TRY(run_pass(run, context, targets, token));
    // A spill placed exactly where it was before leaves cell ownership as it was, so it does not
    // call for a second pass.
    const bool spill_moved =
        std::any_of(context.spill_changes.begin(), context.spill_changes.end(),
                    [](const SpillChange& change) { return change.before != change.after; });
    if (spill_moved) {
        // The spills placed in the first pass now give their cells an owner; there is never
        // a third pass.
        reset_for_second_pass(run, context);
        GRIDMINT_TRY(run_pass(run, context, targets, token));
    }

    // The marks made during the search depend on its path. If A reads B and C, B reads A, and C
    // reads B, the search marks A and B cyclic but C only blocked, although C lies on the loop C,
    // B, A. The sets taken from the complete lists replace those marks.
    auto order = orchestration::order_formulas_for_evaluation(run.precedents, check);
    if (!order) return std::unexpected(Kind::Cancelled);
    context.cyclic_cells = std::move(order->cyclic);
    context.blocked_cells = std::move(order->blocked);

    TargetCalculationResult result;
    for (const TargetCell& target : targets) {
        if (token.is_cancelled()) return std::unexpected(Kind::Cancelled);
        auto sheet = sheet_index_of(workbook, target.sheet_id);
        if (!sheet) continue;
        const CellKey cell{*sheet, target.row, target.column};
        store::CalculatedResult cell_result;
        if (auto owner = formula_owner(context, cell)) {
            // The owner is judged even when the target is only a member of its spill, so an
            // unavailable anchor makes the member unavailable too. For a target B3 in a spill
            // anchored at B1, B1 is judged first and then B3's own element is read.
            cell_result = evaluate_cell(workbook, context, *owner);
            // A member of a spill whose anchor has a value reports its own element.
            if (*owner != cell && !std::holds_alternative<store::UnavailableResult>(cell_result))
                cell_result = value_in_run(context, cell);
        } else {
            cell_result = value_in_run(context, cell);
        }
        // The hint makes insertion cheap when targets come in key order; another order costs time
        // but gives the same map.
        result.cells.emplace_hint(result.cells.end(), target, std::move(cell_result));
    }
    auto fingerprint = workbook.semantic_fingerprint_for_targets(check);
    if (!fingerprint) return std::unexpected(Kind::Cancelled);

    result.options = options;
    result.calculator_provider = workbook::calculator_provider();
    result.input_sha256 = workbook.provenance().package_digest;
    result.semantic_revision = workbook.semantic_revision();
    result.limits = limits;
    // Includes both passes and repeated evaluations, so it can be larger than the number of
    // prepared cells.
    result.evaluated_count = run.evaluated;
    result.parsed_formula_count = run.prepared.size();
    result.reused_count = 0;
    result.semantic_fingerprint = *fingerprint;
    return result;
}

}  // namespace gridmint::calculation::eval::targeted
