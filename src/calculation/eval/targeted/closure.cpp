/*
 * Prepares cells for a targeted calculation by working out which formula cells each one depends
 * on. prepare_target_frame parses a cell's formula and the defined names it reaches once per run,
 * then has collect_target_precedents turn the formula's references into the cells that own the
 * values. Parsed formulas, visited names, precedent lists and the edge total live in the run
 * state, while parse errors, name definitions and results go to the context. Names have to be
 * parsed before the closure check, and that check has to come before the reference walk, which is
 * skipped for cells with circular or too deep names.
 */
#include "calculation/eval/targeted/closure.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/propagate.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/dependency/name_references.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/dependency/references.hpp"
#include "calculation/eval/lookup_index_results.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "calculation/store/storable_result.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::targeted {

namespace {

using Kind = TargetCalculationErrorKind;

// Rows and columns count from 1, so 0 is rejected; the code below tests this before asking a sheet
// about an address.
bool valid_address(std::uint32_t row, std::uint32_t column) {
    return row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn;
}

// Compares against the maximum minus b, because a + b would already have wrapped by the time it
// could be tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A name waiting on the explicit stack of preparse_defined_names, with the scope its lookup starts
// from.
struct PendingName {
    std::string name;
    std::optional<std::uint32_t> scope;  // set inside a definition and for sheet-qualified names
};

// Parses, once per run, every defined name the formula reaches, so that the closure check
// and the reference walk find the definitions in the context. Iterative: a long chain of
// names does not deepen the native stack.
bool preparse_defined_names(TargetRunState& run, EvaluationContext& context, const CellKey& key,
                            const Expr& formula, const CancellationToken& token) {
    const CancellationCheck check = CancellationCheck::token_flag(token);
    auto first = dependency::name_references(context, key.sheet, std::nullopt, formula, check);
    if (!first) return false;
    std::vector<PendingName> stack;
    stack.reserve(first->size());
    for (auto& name : *first) stack.push_back({std::move(name.name), name.scope});
    const auto& names = context.workbook->defined_names();
    const auto& catalog = functions::builtin_catalog_services();
    while (!stack.empty()) {
        if (token.is_cancelled()) return false;
        PendingName entry = std::move(stack.back());
        stack.pop_back();
        auto found =
            dependency::find_defined_name_in_scope(context, entry.scope, key.sheet, entry.name);
        // The index is marked as visited before parsing, so names that refer to each other end
        // here the second time round, and a definition that does not parse is not tried again for
        // another cell.
        if (!found || !run.visited_names.insert(found->index).second) continue;
        auto parsed = parse_formula(names[found->index].formula, context.options.limits, catalog);
        if (!parsed) continue;
        auto definition = std::make_shared<const ParsedFormula>(std::move(*parsed));
        const std::uint32_t scope = names[found->index].scope;
        auto inner =
            dependency::name_references(context, key.sheet, scope, definition->expr, check);
        // Moving the pointer leaves definition null, so this has to follow the walk over
        // definition->expr.
        context.defined_names[found->index] = std::move(definition);
        if (!inner) return false;
        // A name without a scope of its own is looked up in the scope of the definition that
        // mentions it.
        for (auto& name : *inner)
            stack.push_back({std::move(name.name), name.scope ? name.scope : scope});
    }
    return true;
}

}  // namespace

// An anchor from find_spill_anchor wins over the cell itself; otherwise a cell owns itself if it
// holds a formula. Plain values and addresses out of range have no owner and so add no precedent.
std::optional<CellKey> formula_owner(const EvaluationContext& context, const CellKey& key) {
    if (auto anchor = find_spill_anchor(context, key)) return anchor;
    const auto& sheets = context.workbook->sheets();
    if (key.sheet < sheets.size() && valid_address(key.row, key.column) &&
        sheets[key.sheet].formula_cells().contains({key.row, key.column}))
        return key;
    return std::nullopt;
}

// Sets both the stored record and the value that other formulas read, then drops what is kept
// beside the cell's earlier result, so that the two do not disagree.
void mark_edge_limit_exceeded(EvaluationContext& context, const CellKey& key) {
    context.calculated_records.insert_or_assign(
        key, store::UnavailableResult::create(UnavailableReason::ResourceLimitExceeded,
                                              store::dependency_edge_limit_name()));
    context.results.insert_or_assign(
        key, EvalValue::error(resource_limit(CalculationLimitKind::DependencyEdges)));
    forget_line_indexes_at(context, key);
    context.exact_decimals.erase(key);
}

// Parsing and name checks happen on the first call for a key; the precedents are collected on
// every call, so a repeated call sees the spill ranges as they are by then.
std::expected<TargetFrame, TargetCalculationErrorKind> prepare_target_frame(
    TargetRunState& run, EvaluationContext& context, const CellKey& key,
    const CancellationToken& token) {
    if (run.prepared.insert(key).second) {
        // The key is already inserted, so exactly max_evaluated_cells cells are allowed: with a
        // limit of 3 the fourth distinct key fails, while repeated keys cost nothing.
        if (run.prepared.size() > run.limits.max_evaluated_cells)
            return std::unexpected(Kind::EvaluationLimitExceeded);
        const auto& sheets = context.workbook->sheets();
        const workbook::CellRecord* record =
            key.sheet < sheets.size() && valid_address(key.row, key.column)
                ? sheets[key.sheet].cell(key.row, key.column)
                : nullptr;
        // A formula cell without text is not parsed here; a shape already in run.formulas stays in
        // use for it.
        if (record != nullptr && record->content.is_formula() &&
            record->content.as_formula().text()) {
            auto parsed =
                parse_formula(*record->content.as_formula().text(), context.options.limits,
                              functions::builtin_catalog_services());
            // Either outcome clears the other's trace: success removes an old parse error, and
            // failure removes an old shape, which leaves the cell without precedents.
            if (parsed) {
                run.formulas->insert_or_assign(
                    key, std::make_shared<const FormulaShape>(std::move(parsed->expr), key.row,
                                                              key.column));
                context.parse_errors.erase(key);
            } else {
                run.formulas->erase(key);
                context.parse_errors.insert_or_assign(key, parsed.error());
            }
        }
        if (auto formula = run.formulas->find(key); formula != run.formulas->end()) {
            const Expr& expr = formula->second->expr;
            if (!preparse_defined_names(run, context, key, expr, token))
                return std::unexpected(Kind::Cancelled);
            // Circular and too deep names do not fail the call. The cell is only marked, and it
            // still gets a frame, with an empty precedent list.
            switch (dependency::check_defined_name_closure(context, key, expr,
                                                           CancellationCheck::token_flag(token))) {
                case dependency::NameClosure::Circular:
                    context.circular_name_cells.insert(key);
                    break;
                case dependency::NameClosure::TooDeep:
                    context.deep_name_cells.insert(key);
                    break;
                case dependency::NameClosure::Cancelled:
                    return std::unexpected(Kind::Cancelled);
                case dependency::NameClosure::None:
                    break;
            }
        }
    }
    GRIDMINT_TRY_BIND(precedents, collect_target_precedents(run, context, key, token));
    return TargetFrame{std::move(*precedents), key, 0};
}

// Replaces the cell's precedent list and its share of the run's edge total. Exceeding the edge
// budget is not an error of the call: the cell gets an error result and an empty list is returned.
std::expected<std::vector<CellKey>, TargetCalculationErrorKind> collect_target_precedents(
    TargetRunState& run, EvaluationContext& context, const CellKey& key,
    const CancellationToken& token) {
    const CancellationCheck check = CancellationCheck::token_flag(token);
    const std::uint64_t max_edges = context.options.limits.max_dependency_edges;
    dependency::DependencyReferences records;
    auto formula = run.formulas->find(key);
    if (formula != run.formulas->end() && !context.circular_name_cells.contains(key) &&
        !context.deep_name_cells.contains(key)) {
        EvaluationCounters counters;
        const EvaluationFrame frame =
            dependency::analysis_frame(key, *formula->second, counters, check);
        dependency::VisitedNames visited;
        dependency::ParameterList parameters;
        dependency::collect_references(context, frame, formula->second->expr, visited, parameters,
                                       records);
    }
    // The walk reports no outcome here, so the token is tested before records that may be
    // incomplete are used.
    if (token.is_cancelled()) return std::unexpected(Kind::Cancelled);
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());

    // A set counts an owner once however many references lead to it, and gives the list a stable
    // order.
    std::set<CellKey> owners;
    auto add_owner = [&](const CellKey& cell) {
        if (auto owner = formula_owner(context, cell)) owners.insert(*owner);
    };
    const auto& sheets = context.workbook->sheets();
    std::vector<std::size_t> spills;
    for (const dependency::DependencyReference& record : records) {
        // One owner above the limit is enough to decide the outcome. The set may be incomplete
        // from here on, but its size alone exceeds max_edges, so it is never stored as the list.
        if (owners.size() > max_edges) break;
        switch (record.kind) {
            case dependency::ReferenceKind::Cell:
            case dependency::ReferenceKind::SpillAnchor:
                add_owner({record.sheet(), record.row(), record.column()});
                break;
            case dependency::ReferenceKind::Area: {
                const runtime::CellRange& range = record.range;
                for (std::uint64_t s = record.sheets.first;
                     s <= record.sheets.last && owners.size() <= max_edges; ++s) {
                    if (s < sheets.size()) {
                        // Formula positions are ordered row first: the rows of the area are one
                        // contiguous run of the set, filtered by column.
                        const auto& positions = sheets[s].formula_cells();
                        for (auto it = positions.lower_bound({range.start_row, 1});
                             it != positions.end() && it->first <= range.end_row; ++it) {
                            if (token.is_cancelled()) return std::unexpected(Kind::Cancelled);
                            if (it->second < range.start_column || it->second > range.end_column)
                                continue;
                            add_owner({s, it->first, it->second});
                            if (owners.size() > max_edges) break;
                        }
                    }
                    // Cells filled by a spill need not hold formulas themselves, so the walk above
                    // can miss them; each spill that meets the area adds its anchor, wherever that
                    // anchor lies.
                    spills.clear();
                    context.spill_index.intersecting(context.spill_ranges, s, range, spills);
                    for (std::size_t position : spills) {
                        if (token.is_cancelled()) return std::unexpected(Kind::Cancelled);
                        owners.insert(context.spill_ranges[position].anchor);
                    }
                    // Without this, ++s would wrap to 0 after the largest sheet number and the
                    // loop would start over.
                    if (s == std::numeric_limits<std::uint64_t>::max()) break;
                }
                break;
            }
            // These kinds name no cell whose value is needed first, so they add no owner.
            case dependency::ReferenceKind::TableTopology:
            case dependency::ReferenceKind::FormulaText:
                break;
        }
    }

    std::vector<CellKey>& list = run.precedents[key];
    const std::uint64_t old = list.size();
    // The share of the other cells: the lists of all cells sum to the total.
    const std::uint64_t others = run.edge_total > old ? run.edge_total - old : 0;
    // With a total of 10, of which this cell held 4, the others hold 6; 5 new owners make 11,
    // which passes a limit of 11 but not one of 10.
    const std::uint64_t total = saturating_add(others, owners.size());
    if (total <= max_edges) {
        run.edge_total = total;
        list.assign(owners.begin(), owners.end());
    } else {
        // The cell's earlier share goes with its list, so that one cell over the budget
        // does not shrink the budget left for the others.
        run.edge_total = others;
        mark_edge_limit_exceeded(context, key);
        list.clear();
    }
    return list;
}

}  // namespace gridmint::calculation::eval::targeted
