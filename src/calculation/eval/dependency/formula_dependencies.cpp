/*
 * Turns a workbook into the evaluation context that later dependency work reads. The recorded
 * array ranges are loaded first, then the defined names and cell formulas are parsed, and only
 * then can the walk through defined names run, since it reads both parsed sets from the context.
 * The last function chains these steps without cancellation and counts dependency edges against
 * the configured limit. The other steps poll a cancellation check as they loop and report a stop
 * to the caller, which must then drop whatever was partly filled.
 */
#include "calculation/eval/dependency/formula_dependencies.hpp"

#include <map>
#include <stdexcept>

#include "calculation/eval/dependency/name_references.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/parser.hpp"
#include "workbook/sheet.hpp"
#include "workbook/table_topology.hpp"

namespace gridmint::calculation::eval::dependency {

namespace {

// Only a definition whose outermost expression is the call counts, and its arguments must form a
// valid parameter list. A lambda nested deeper inside another expression leaves the name an
// ordinary one.
bool is_lambda_definition(const Expr& definition) {
    const auto* call = definition.get_if<expr::Call>();
    return call != nullptr &&
           functions::builtin_role_of(call->name) == functions::BuiltinRole::Lambda &&
           scope::parameter_list(call->args).has_value();
}

// One step of the walk below: either a name to look up and expand, or an exit marker. An exit
// marker leaves the name empty and carries the index already resolved.
struct PendingName {
    std::string name;
    std::uint64_t depth = 0;
    bool exit = false;
    std::optional<std::uint32_t> scope;  // set inside a definition and for sheet-qualified names
    std::size_t index = 0;               // exit markers: the name they close
};

}  // namespace

// Appends to `out` without clearing it. On cancellation the ranges found so far stay in it.
// `legacy` selects which of the two kinds of array formula is collected, never both.
bool append_array_formula_ranges(const workbook::WorkbookModel& workbook, bool legacy,
                                 std::vector<SpillRange>& out, CancellationCheck check) {
    const auto& sheets = workbook.sheets();
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        if (check()) return false;
        for (const auto& [position, range] : sheets[s].array_formula_ranges()) {
            if (check()) return false;
            const workbook::CellRecord* record = sheets[s].cell(position.first, position.second);
            // A range counts only while its anchor cell still holds a formula.
            if (record == nullptr || !record->content.is_formula()) continue;
            const auto& metadata = record->content.as_formula().metadata();
            if (legacy
                    ? !std::holds_alternative<workbook::formula_metadata::LegacyArray>(metadata)
                    : !std::holds_alternative<workbook::formula_metadata::DynamicArray>(metadata))
                continue;
            // A dynamic anchor recorded over itself alone spills into no other cell.
            if (!legacy && range.start() == range.end()) continue;
            out.push_back({{s, position.first, position.second},
                           s,
                           {range.start().row(), range.start().column(), range.end().row(),
                            range.end().column()},
                           false,
                           false});
        }
    }
    return true;
}

bool append_recorded_spill_ranges(const workbook::WorkbookModel& workbook,
                                  std::vector<SpillRange>& out, CancellationCheck check) {
    return append_array_formula_ranges(workbook, false, out, check);
}

// After a false return the spill ranges may be partly filled and neither index has been rebuilt,
// so the context must not be used.
bool load_recorded_spills(const workbook::WorkbookModel& workbook, EvaluationContext& context,
                          CancellationCheck check) {
    context.spill_ranges.clear();
    if (!append_recorded_spill_ranges(workbook, context.spill_ranges, check)) return false;
    // The index is built from the finished list, so any later change to the ranges needs another
    // rebuild. The recorded copy starts out equal to the current ranges and has an index of its
    // own.
    context.spill_index.rebuild(context.spill_ranges);
    context.recorded_spills = context.spill_ranges;
    context.recorded_index.rebuild(context.recorded_spills);
    return true;
}

std::expected<EvaluationContext, workbook::Cancelled> build_evaluation_context(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    CancellationCheck check, FormulaSharing sharing) {
    EvaluationContext context;
    context.options = {
        options.limits,     options.arithmetic_semantics,       options.today_serial,
        options.now_serial, options.financial_solver_semantics, calculation_random_seed(options)};
    check_key_sheets(workbook);
    context.workbook = &workbook;
    context.dispatcher = &functions::builtin_dispatcher();
    const auto& sheets = workbook.sheets();
    if (!load_recorded_spills(workbook, context, check))
        return std::unexpected(workbook::Cancelled{});
    auto topologies = workbook::table_topology_fingerprint(workbook, check);
    if (!topologies) return std::unexpected(workbook::Cancelled{});
    context.table_topologies = std::move(*topologies);
    if (check()) return std::unexpected(workbook::Cancelled{});

    const auto& catalog = functions::builtin_catalog_services();
    for (const workbook::DefinedName& name : workbook.defined_names()) {
        if (check()) return std::unexpected(workbook::Cancelled{});
        auto parsed = parse_formula(name.formula, options.limits, catalog);
        // A name that does not parse keeps a null entry. That way one index addresses the same
        // name here and in the workbook's own list, which the walk through names relies on.
        context.defined_names.push_back(
            parsed ? std::make_shared<const ParsedFormula>(std::move(*parsed)) : nullptr);
    }
    FormulaMap::Builder formulas;
    FormulaShapeCache shapes = sharing == FormulaSharing::ByShape
                                   ? FormulaShapeCache(options.limits, catalog)
                                   : FormulaShapeCache::per_cell(options.limits, catalog);
    bool unrecorded_dynamic_arrays = false;
    bool array_formulas = false;
    // Room for every formula cell, taken with the first formula: the keys grow by no copy,
    // and a map of exactly as many is not copied again when it is finished.
    std::size_t formula_cells = 0;
    for (const workbook::Sheet& sheet : sheets) formula_cells += sheet.formula_cells().size();
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        workbook::Sheet::CellCursor cells(sheets[s]);  // the formula cells come in row-major order
        for (const auto& [row, column] : sheets[s].formula_cells()) {
            if (check()) return std::unexpected(workbook::Cancelled{});
            const workbook::CellRecord* record = cells.cell(row, column);
            if (record == nullptr || !record->content.is_formula()) continue;
            // The array flags are set before the text is looked at, so an array formula without
            // text still raises them.
            const auto& metadata = record->content.as_formula().metadata();
            const auto* dynamic = std::get_if<workbook::formula_metadata::DynamicArray>(&metadata);
            if (dynamic != nullptr && !dynamic->range) unrecorded_dynamic_arrays = true;
            if (dynamic != nullptr ||
                std::holds_alternative<workbook::formula_metadata::LegacyArray>(metadata))
                array_formulas = true;
            const auto& text = record->content.as_formula().text();
            if (!text) continue;
            // From here the cell ends up in exactly one place, the formula map or the parse
            // errors. A formula without text has been skipped above and is in neither.
            CellKey key{s, row, column};
            // A cell of a filled-down column takes its column's shape as the cache holds it.
            if (const SharedFormulaShape* shape = shapes.column_shape(*text, row, column)) {
                formulas.append(key, *shape);
                continue;
            }
            auto parsed = shapes.parse_unmatched(*text, row, column);
            // Waiting for a successful parse means a workbook in which nothing parses reserves no
            // room.
            if (parsed && formulas.empty()) formulas.reserve(formula_cells);
            if (parsed)
                formulas.append(key, *parsed);
            else
                context.parse_errors.emplace_hint(context.parse_errors.end(), key, parsed.error());
        }
    }
    context.formulas = std::make_shared<const FormulaMap>(std::move(formulas).finish());
    // An empty object, not null, so the pointer can be followed before any precedents are
    // recorded.
    context.precedents = std::make_shared<const PrecedentLists>();
    context.unrecorded_dynamic_arrays = unrecorded_dynamic_arrays;
    context.array_formulas = array_formulas;
    return context;
}

// Walks depth first, with its own stack instead of recursion, through the names the expression
// reaches, and returns at the first problem found. With A defined as B+1 and B as A, a formula
// using A expands A, then B, then meets A while it is still on the path: Circular.
NameClosure check_defined_name_closure(const EvaluationContext& context, const CellKey& formula,
                                       const Expr& expression, CancellationCheck check) {
    auto first = name_references(context, formula.sheet, std::nullopt, expression, check);
    if (!first) return NameClosure::Cancelled;
    if (first->empty()) return NameClosure::None;
    std::vector<PendingName> stack;
    stack.reserve(first->size());
    // Pushed in reverse so that names are popped in the order they were listed. This order decides
    // which problem is reported when there are several.
    for (auto it = first->rbegin(); it != first->rend(); ++it)
        stack.push_back({std::move(it->name), 1, false, it->scope, 0});
    // Per kind of definition: the names on the current path and the deepest depth each
    // name was expanded at.
    std::set<std::size_t> path[2];
    std::map<std::size_t, std::uint64_t> seen[2];
    const auto& names = context.workbook->defined_names();
    while (!stack.empty()) {
        if (check()) return NameClosure::Cancelled;
        PendingName entry = std::move(stack.back());
        stack.pop_back();
        std::size_t index = entry.index;
        if (!entry.exit) {
            auto found =
                find_defined_name_in_scope(context, entry.scope, formula.sheet, entry.name);
            // A name that resolves to nothing ends this branch without an error, as does one
            // without a usable definition below.
            if (!found) continue;
            index = found->index;
        }
        const Expr* definition = definition_of(context, index);
        if (definition == nullptr) continue;
        // Derived from the definition alone, so a name's entry and its exit marker use the same
        // path set.
        const int kind = is_lambda_definition(*definition) ? 1 : 0;
        if (entry.exit) {
            path[kind].erase(index);
            continue;
        }
        if (path[kind].contains(index)) {
            if (kind == 0) return NameClosure::Circular;
            continue;  // a LAMBDA may call itself
        }
        // A name is walked again only when reached deeper than before. Seen at depth 2 and met
        // again at depth 5, everything below it sits three levels deeper and may now pass the
        // limit. Met again at depth 2 or less, it can add nothing new.
        if (auto deepest = seen[kind].find(index);
            deepest != seen[kind].end() && deepest->second >= entry.depth)
            continue;
        // The limit itself is allowed. With a limit of 3, the chain A, B, C passes and a fourth
        // name D returns TooDeep.
        if (entry.depth > context.options.limits.max_formula_nesting_depth)
            return NameClosure::TooDeep;
        seen[kind][index] = entry.depth;
        path[kind].insert(index);
        const std::uint32_t scope = names[index].scope;
        // Pushed before the inner names, so it is popped after all of them and takes the name off
        // the path. Without it, two sibling names that both use C would make C look circular.
        stack.push_back({{}, entry.depth, true, scope, index});
        auto inner = name_references(context, formula.sheet, scope, *definition, check);
        if (!inner) return NameClosure::Cancelled;
        // An inner name without a scope of its own is looked up from the scope of the definition
        // that contains it.
        for (auto it = inner->rbegin(); it != inner->rend(); ++it)
            stack.push_back(
                {std::move(it->name), entry.depth + 1, false, it->scope ? it->scope : scope, 0});
    }
    return NameClosure::None;
}

// False means cancelled, and the two sets may then hold only part of the cells.
bool record_defined_name_closures(EvaluationContext& context, CancellationCheck check) {
    // Without defined names no formula reaches one: nothing to walk.
    if (context.workbook->defined_names().empty()) return !check();
    for (const auto& [cell, formula] : *context.formulas) {
        if (check()) return false;
        switch (check_defined_name_closure(context, cell, formula->expr, check)) {
            case NameClosure::Circular:
                // The formulas come in key order, so the end is the right hint and each insert
                // avoids a search.
                context.circular_name_cells.insert(context.circular_name_cells.end(), cell);
                break;
            case NameClosure::TooDeep:
                context.deep_name_cells.insert(context.deep_name_cells.end(), cell);
                break;
            case NameClosure::Cancelled:
                return false;
            case NameClosure::None:
                break;
        }
    }
    return true;
}

EvaluationContext build_formula_dependencies(const workbook::WorkbookModel& workbook,
                                             const CalculationOptions& options) {
    auto built = build_evaluation_context(workbook, options, CancellationCheck::never());
    if (!built) throw std::logic_error("non-cancellable parsing cannot be cancelled");
    EvaluationContext context = std::move(*built);
    record_defined_name_closures(context, CancellationCheck::never());
    const FormulaPositions positions(workbook);
    std::uint64_t total = 0;
    std::vector<CellKey> keys;
    std::vector<KeyArea> areas;
    for (const auto& [cell, formula] : *context.formulas) {
        // These formulas contribute no edges to the total.
        if (context.circular_name_cells.contains(cell) || context.deep_name_cells.contains(cell))
            continue;
        precedents_of_formula(context, positions, cell, *formula, keys, areas,
                              CancellationCheck::never());
        const std::uint64_t edges = precedent_edges(keys, areas);
        // Unsigned addition wraps, so a sum smaller than the old total means it overflowed.
        // Without this test a wrapped total could pass as below the limit.
        const bool overflow = total + edges < total;
        total += edges;
        // Reaching the limit exactly is allowed. With a limit of 100 and a total of 90, a formula
        // with 10 edges passes, while one with 11 becomes the recorded stop and no later formula
        // is counted.
        if (overflow || total > context.options.limits.max_dependency_edges) {
            context.edge_limit_exceeded = true;
            context.edge_limit_stop = cell;
            break;
        }
    }
    return context;
}

}  // namespace gridmint::calculation::eval::dependency
