/*
 * Walks a parsed formula and records the cells, areas, spill anchors, formula texts and table
 * digests its result depends on, and also answers whether it holds a dynamic reference. One class
 * runs three traversals: the full walk records what values read, the structural walk records what
 * decides a result's shape, and the probe stops at the first match. Full hands over to structural
 * once an operator's area is resolved, and structural returns to full for arguments whose values
 * count. Nested walks share the visited names and the output. Entry points wrap one walk around
 * the caller's sets, and a traced walk can be replayed.
 */
#include "calculation/eval/dependency/references.hpp"
#include "calculation/eval/native_depth.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/eval/reference/dynamic_reference.hpp"
#include "calculation/functions/call_check.hpp"
#include "calculation/functions/dynamic/let_walk.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/reference_resolution.hpp"

namespace gridmint::calculation::eval::dependency {

namespace {

using functions::BuiltinRole;
using functions::ReferenceSemanticsTag;
using runtime::SheetArea;

// A reference walk deeper than the native bound stops there. The evaluator refuses such
// formulas with the nesting error, so nothing that could be evaluated loses a dependency.
struct ReferenceWalk;
using DepthGuard = NativeDepthGuard<ReferenceWalk>;

// Dynamic is answered by the mere presence of a dynamic-reference call, without evaluating it.
// Unresolved evaluates the call and is answered only when no area comes out.
enum class Probe : std::uint8_t { Dynamic, Unresolved };

// Callers test this first so that a name is normalized only when some local could shadow it.
bool has_locals(const EvaluationFrame& frame, const ParameterList& parameters) {
    return frame.bindings != nullptr || !parameters.empty();
}

// Searches from the innermost scope outwards, so an inner LET name hides an outer one of the same
// spelling. The comparison is exact, so the key must already have gone through
// scope::normalize_name.
const expression::Binding* find_binding(const EvaluationFrame& frame, std::string_view key) {
    for (const expression::Binding* b = frame.bindings.get(); b != nullptr; b = b->outer.get())
        if (b->name == key) return b;
    return nullptr;
}

// Like find_binding, this compares exactly and needs a normalized key.
bool in_parameters(const ParameterList& parameters, std::string_view key) {
    for (auto it = parameters.rbegin(); it != parameters.rend(); ++it)
        if (*it == key) return true;
    return false;
}

// A lambda is classed by its own parameter count, a built-in by its name, which accepts() later
// looks up. A bound two-parameter lambda therefore accepts two arguments and refuses three, while
// a value that is no callable gets the default class.
CallableClass class_of_value(const expression::EvaluatedValue& value) {
    const auto* callable = std::get_if<std::shared_ptr<const expression::CallableValue>>(&value);
    if (callable == nullptr) return {};
    CallableClass result;
    result.kind = CallableClass::Kind::KnownArity;
    if ((*callable)->builtin.empty())
        result.lambda_parameters = (*callable)->parameters.size();
    else
        result.builtin = (*callable)->builtin;
    return result;
}

// Whether a call's built-in row (null: no built-in) is `member`.
bool is_builtin(const functions::FunctionDescriptor* row, BuiltinRole role) {
    return row != nullptr && row->builtin_role() == role;
}

// Whether the call may open a scope of local names: LET, LAMBDA and MAP are built-ins of
// the built-ins that take or make LAMBDAs; for any other call the scope walk has nothing
// to do.
bool opens_scope(const functions::FunctionDescriptor* row) {
    return row != nullptr && functions::takes_or_makes_lambdas(row->builtin_role());
}

// scope::check_call_arguments for a call whose built-in row is known: the same arity and
// argument-form checks without looking the name up again, and without allocating the
// argument view for short calls of rows that bind no names.
bool builtin_call_fits(const functions::FunctionDescriptor& row, std::string_view name,
                       std::span<const Expr> args, std::uint64_t let_limit) {
    // The array below has this many slots, so the size test in the next statement also keeps the
    // filling loop in bounds: eight arguments still fit, nine take the general check.
    constexpr std::size_t short_call = 8;
    if (functions::takes_or_makes_lambdas(row.builtin_role()) || args.size() > short_call)
        return scope::check_call_arguments(name, args, let_limit);
    std::array<functions::CallArgument, short_call> view;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Parentheses are not looked through here, so x is a bare name while (x) counts as Other.
        if (const auto* bare = args[i].get_if<expr::Name>())
            view[i] = {functions::ArgumentForm::BareName, bare->name};
        else if (args[i].is<expr::Omitted>())
            view[i] = {functions::ArgumentForm::Omitted, {}};
        else
            view[i] = {functions::ArgumentForm::Other, {}};
    }
    // The view is cut to the arguments given, so slots the loop did not fill are not read. The
    // count is tested before the shape.
    return functions::accepts_argument_count(row, args.size()) &&
           functions::arguments_fit_shape(
               row, std::span<const functions::CallArgument>(view.data(), args.size()));
}

// A plain name, looking through parentheses.
const expr::Name* plain_name(const Expr& node) {
    return without_parentheses(node).get_if<expr::Name>();
}

// What a called name stands for before the built-in table is asked. None sends the caller on to
// the built-ins; accepted permits walking the arguments, and recursive forbids walking the
// definition.
struct CallTarget {
    enum class Kind : std::uint8_t { None, Binding, Parameter, DefinedName } kind = Kind::None;
    bool accepted = false;
    bool recursive = false;
};

// The record of a reference resolved at `sheet` with `shift`; none when it does not resolve.
void append_resolved_reference(const EvaluationContext& context, std::uint64_t sheet,
                               const expr::Reference& reference, ReferenceShift shift,
                               DependencyReferences& out) {
    // A single cell of the formula's own sheet, the most common reference, needs neither a
    // sheet lookup nor the rectangle of a moved area.
    if (!reference.sheet) {
        if (const auto* single = std::get_if<reference_area::Cell>(&reference.area)) {
            const CellRef& cell = single->cell;
            // Relative coordinates move with the shift and absolute ones stay: row 5 with a shift
            // of -2 gives 3, while an absolute row 5 remains 5. The sum is formed in signed 64
            // bits because the shift may be negative.
            const std::uint32_t row =
                cell.row_absolute ? cell.row
                                  : static_cast<std::uint32_t>(std::int64_t{cell.row} + shift.rows);
            const std::uint32_t column =
                cell.column_absolute
                    ? cell.column
                    : static_cast<std::uint32_t>(std::int64_t{cell.column} + shift.columns);
            out.push_back(DependencyReference::cell(ReferenceKind::Cell, sheet, row, column));
            return;
        }
    }
    auto span =
        reference_resolution::resolve_sheet_reference(*context.workbook, sheet, reference, shift);
    if (!span) return;
    // An area of one cell on one sheet is stored as a Cell record, so A1:A1 and A1 give equal
    // records. append_reference_list keeps the same rule; changing one without the other would
    // make equal dependencies compare as different.
    if (span->sheets.first == span->sheets.last && span->range.start_row == span->range.end_row &&
        span->range.start_column == span->range.end_column)
        out.push_back(DependencyReference::cell(ReferenceKind::Cell, span->sheets.first,
                                                span->range.start_row, span->range.start_column));
    else
        out.push_back(DependencyReference::area(span->sheets, span->range, span->whole_column));
}

// One traversal over borrowed state: the context, the sets and the output belong to the caller and
// must outlive the walk. A walk into a definition is a new object that shares everything but the
// parameter list, because local names of the use site are not visible there.
class Walk {
public:
    Walk(const EvaluationContext& context, VisitedNames& visited, ParameterList& parameters,
         DependencyReferences* out, bool* read_values, ReferenceTrace* trace = nullptr)
        : context_(context),
          visited_(visited),
          parameters_(parameters),
          out_(out),
          read_values_(read_values),
          trace_(trace) {}

    // Appends to the output in walk order and does not remove duplicates.
    void full(const EvaluationFrame& frame, const Expr& node);
    // The reference_context is handed down unchanged; 1 means that the enclosing function inspects
    // the reference itself, 0 that it does not. It matters for LET bindings and for the first
    // argument of INDEX and OFFSET.
    void structural(const EvaluationFrame& frame, std::uint8_t reference_context, const Expr& node);
    // Appends nothing, so it may run with a null output. True ends the search at every level
    // above.
    bool probe(Probe kind, const EvaluationFrame& frame, const Expr& node);

private:
    std::uint64_t let_limit() const { return context_.options.limits.max_let_bindings; }

    // Needs a non-null output, so it must not be reached from the probes.
    void append(const DependencyReference& reference) { out_->push_back(reference); }
    void append_list(const runtime::ReferenceList& list) { append_reference_list(list, *out_); }
    void append_area(const SheetArea& area) { append_list(runtime::reference_from_area(area)); }

    // The walk of a fresh structural collector at a call site of the full one.
    void structural_fresh(const EvaluationFrame& frame, std::uint8_t reference_context,
                          const Expr& node) {
        // The full walk may already have entered a name that the structural walk has to enter too,
        // and the two record different things. With a shared set the first visit would hide the
        // second. The parameter list stays shared, since the scope is the same.
        VisitedNames visited;
        Walk inner(context_, visited, parameters_, out_, read_values_, trace_);
        inner.structural(frame, reference_context, node);
    }

    // Gives the frame to walk a definition in, together with its expression. Nothing is returned
    // for a name hidden by a local one, undefined, without a parsed definition, nested too deeply
    // or already in the visited set.
    std::optional<std::pair<EvaluationFrame, const Expr*>> enter_defined_name(
        const EvaluationFrame& frame, std::string_view name);
    // A sheet-qualified name entered as the named worksheet sees it; none for a sheet the
    // workbook has no worksheet of, a span of sheets or another workbook's sheet.
    std::optional<std::pair<EvaluationFrame, const Expr*>> enter_qualified_name(
        const EvaluationFrame& frame, const expr::QualifiedName& name);
    // The common end of both lookups: applies the depth and visited checks and builds the inner
    // frame.
    std::optional<std::pair<EvaluationFrame, const Expr*>> enter_found_name(
        const EvaluationFrame& frame, const DefinedNameRef& found);
    // The definition of the defined name `name` (no local shadowing), walked by `walk` once
    // per visited set.
    template <class Fn>
    bool with_definition(const EvaluationFrame& frame, std::string_view name, Fn&& walk);

    // Looks through bindings, then parameters, then defined names, so the nearest meaning of a
    // name wins.
    CallTarget classify_call_target(const EvaluationFrame& frame, std::string_view name,
                                    std::size_t argc);
    // False just for a plain name that leads to a recursive defined name. Any other callee, such
    // as a literal LAMBDA or a local name, may be walked.
    bool invoke_callee_walkable(const EvaluationFrame& frame, const Expr& callee);
    // Decides whether an invocation's arguments are walked: they are skipped when the callee is
    // known to refuse that many.
    bool call_binds_known_name(const EvaluationFrame& frame, const Expr& callee, std::size_t argc);

    // Records a table by id and digest, so that a change to the table's digest yields a different
    // dependency.
    void table_topology(const EvaluationFrame& frame, const StructuredReference& reference);
    void spill_anchor(const EvaluationFrame& frame, const Expr& anchor);

    // LET calls as the dependency graph probe walks them: each bound value, then the body,
    // with the LET names on the parameter list meanwhile so that they shadow defined
    // names. `visit(node, is_body)` walks a piece and answers whether to stop.
    template <class Visit>
    bool let_walk(std::span<const Expr> args, Visit&& visit);

    // LET calls as the collectors and the defined-name graph's probe walk them: each value
    // is walked and then evaluated in a frame holding the names bound before it, so that a
    // later use of a name reads its bound value (a reference as that reference), and the
    // body is walked with every name bound. A value whose evaluation holds a fatal error
    // ends the walk there, with that error. `visit(frame, node, is_body)` walks a piece.
    std::optional<CalculationErrorKind> evaluating_let_walk(
        const EvaluationFrame& frame, std::span<const Expr> args,
        const functions::dynamic::LetWalkVisitor& visit) {
        // Marked before the walk starts, so the flag is set even when the LET ends early with an
        // error.
        note_values();
        return functions::dynamic::let_walk(context_, frame, args, visit);
    }

    void full_call(const EvaluationFrame& frame, const expr::Call& call);
    void structural_call(const EvaluationFrame& frame, std::uint8_t reference_context,
                         const expr::Call& call);
    bool probe_call(Probe kind, const EvaluationFrame& frame, const expr::Call& call);

    // What the walk evaluates now: the answers may change with the run's results and spills.
    auto resolve_span(const EvaluationFrame& frame, const Expr& node) {
        note_values();
        return expression::resolve_sheet_span(context_, frame, node);
    }
    auto evaluate_area(const EvaluationFrame& frame, const Expr& node) {
        note_values();
        return expression::evaluate_reference(context_, frame, node);
    }
    auto dynamic_area(const EvaluationFrame& frame, bool is_offset, std::span<const Expr> args) {
        note_values();
        return reference::dynamic_reference(context_, frame, is_offset, args);
    }
    void note_values() {
        if (read_values_ != nullptr) *read_values_ = true;
    }

    const EvaluationContext& context_;
    // Indices of defined names already entered; shared with walks into definitions, which is what
    // ends cycles.
    VisitedNames& visited_;
    // Normalized names made local by LET and LAMBDA around the current node; the scope walks
    // receive this list by reference.
    ParameterList& parameters_;
    // Null for the probes, which append nothing.
    DependencyReferences* out_;
    bool* read_values_;      // set once the walk evaluated something; may be null
    ReferenceTrace* trace_;  // the references resolved; may be null
};

std::optional<std::pair<EvaluationFrame, const Expr*>> Walk::enter_defined_name(
    const EvaluationFrame& frame, std::string_view name) {
    // A local name wins over a defined name of the same spelling, so LET(rate, 2, rate) must not
    // pull in the definition of rate.
    if (has_locals(frame, parameters_)) {
        std::string key = scope::normalize_name(name);
        if (find_binding(frame, key) != nullptr || in_parameters(parameters_, key))
            return std::nullopt;
    }
    auto found = find_defined_name_in_scope(context_, frame.name_scope, frame.sheet, name);
    if (!found) return std::nullopt;
    return enter_found_name(frame, *found);
}

std::optional<std::pair<EvaluationFrame, const Expr*>> Walk::enter_qualified_name(
    const EvaluationFrame& frame, const expr::QualifiedName& name) {
    if (name.last_sheet || name.sheet.find('[') != std::string::npos) return std::nullopt;
    auto sheet = context_.workbook->sheet_index_by_name(name.sheet);
    if (!sheet) return std::nullopt;
    // The named sheet's id is passed as the explicit scope, so that sheet's own names are tried
    // first and the workbook's after them. The frame's sheet then plays no part in the lookup.
    auto found = find_defined_name_in_scope(
        context_, context_.workbook->sheets()[*sheet].id().value(), frame.sheet, name.name);
    if (!found) return std::nullopt;
    return enter_found_name(frame, *found);
}

std::optional<std::pair<EvaluationFrame, const Expr*>> Walk::enter_found_name(
    const EvaluationFrame& frame, const DefinedNameRef& found) {
    const Expr* definition = definition_of(context_, found.index);
    if (definition == nullptr) return std::nullopt;
    // Tested before the insertion below, so a name refused for depth is not marked as visited and
    // can still be entered from a shallower place.
    if (frame.name_depth >= context_.options.limits.max_formula_nesting_depth) return std::nullopt;
    // A second entry is refused. This ends cycles, such as two names defined by each other, and
    // keeps a name used ten times from being walked ten times.
    if (!visited_.insert(found.index).second) return std::nullopt;
    // The definition is read by its own rules: names resolve in its scope, the caller's bindings
    // are hidden, and its references do not move with the formula's shift. The sheet stays the
    // caller's, so an unqualified reference inside resolves there. A name_depth above zero also
    // tells the trace that a step came from a definition.
    EvaluationFrame inner = frame;
    inner.name_scope = found.scope;
    inner.bindings = nullptr;
    inner.shift = {};
    inner.name_depth = frame.name_depth + 1;
    return std::pair{inner, definition};
}

// Does for a called name what enter_defined_name does for a plain one, without the test for local
// names: callers have ruled those out through classify_call_target. False means that nothing was
// walked or that the walk itself answered false.
template <class Fn>
bool Walk::with_definition(const EvaluationFrame& frame, std::string_view name, Fn&& walk) {
    auto found = find_defined_name_in_scope(context_, frame.name_scope, frame.sheet, name);
    if (!found) return false;
    const Expr* definition = definition_of(context_, found->index);
    if (definition == nullptr ||
        frame.name_depth >= context_.options.limits.max_formula_nesting_depth)
        return false;
    if (!visited_.insert(found->index).second) return false;
    EvaluationFrame inner = frame;
    inner.name_scope = found->scope;
    inner.bindings = nullptr;
    inner.shift = {};
    inner.name_depth = frame.name_depth + 1;
    // An empty list, because the parameters around the call are not in scope inside the
    // definition. It must live until the walk below returns, as the walker holds a reference to
    // it.
    ParameterList fresh;
    Walk walker(context_, visited_, fresh, out_, read_values_, trace_);
    return walk(walker, inner, *definition);
}

CallTarget Walk::classify_call_target(const EvaluationFrame& frame, std::string_view name,
                                      std::size_t argc) {
    if (has_locals(frame, parameters_)) {
        std::string key = scope::normalize_name(name);
        // The value is already known here, so its arity decides whether the arguments count.
        if (const expression::Binding* binding = find_binding(frame, key))
            return {CallTarget::Kind::Binding, class_of_value(binding->value).accepts(argc), false};
        // A parameter's value is not known during the walk, so the arguments are taken as accepted
        // rather than risk losing a dependency.
        if (in_parameters(parameters_, key)) return {CallTarget::Kind::Parameter, true, false};
    }
    auto found = find_defined_name_in_scope(context_, frame.name_scope, frame.sheet, name);
    // A name without a parsed definition is treated as no target, which lets the caller go on to
    // the built-in functions.
    if (!found || definition_of(context_, found->index) == nullptr) return {};
    CallableClass callable = classify_defined_name(context_, found->index);
    return {CallTarget::Kind::DefinedName, callable.accepts(argc),
            callable.kind == CallableClass::Kind::Recursive};
}

// The local test comes first because a local name may share its spelling with a recursive defined
// name, which is then not the one being called.
bool Walk::invoke_callee_walkable(const EvaluationFrame& frame, const Expr& callee) {
    const expr::Name* name = plain_name(callee);
    if (name == nullptr) return true;
    if (has_locals(frame, parameters_)) {
        std::string key = scope::normalize_name(name->name);
        if (find_binding(frame, key) != nullptr || in_parameters(parameters_, key)) return true;
    }
    auto found = find_defined_name_in_scope(context_, frame.name_scope, frame.sheet, name->name);
    return !found ||
           classify_defined_name(context_, found->index).kind != CallableClass::Kind::Recursive;
}

// Follows the same order as classify_call_target but ends with the built-in table, since an
// invoked callee may also be the name of a built-in.
bool Walk::call_binds_known_name(const EvaluationFrame& frame, const Expr& callee,
                                 std::size_t argc) {
    const expr::Name* name = plain_name(callee);
    if (name == nullptr) return true;
    if (has_locals(frame, parameters_)) {
        std::string key = scope::normalize_name(name->name);
        if (const expression::Binding* binding = find_binding(frame, key))
            return class_of_value(binding->value).accepts(argc);
        if (in_parameters(parameters_, key)) return true;
    }
    if (auto found =
            find_defined_name_in_scope(context_, frame.name_scope, frame.sheet, name->name))
        return classify_defined_name(context_, found->index).accepts(argc);
    if (const auto* row = functions::lookup_builtin_function(name->name))
        return functions::accepts_argument_count(*row, argc);
    return true;  // cannot succeed at evaluation; walking its arguments costs nothing wrong
}

void Walk::table_topology(const EvaluationFrame& frame, const StructuredReference& reference) {
    // The formula's position is part of the table lookup, so it must lie on the grid; rows and
    // columns count from 1.
    if (frame.row < 1 || frame.row > kMaxRow || frame.column < 1 || frame.column > kMaxColumn)
        return;
    auto position = reference_resolution::locate_structured_table(
        *context_.workbook, {frame.sheet, frame.row, frame.column}, reference);
    if (!position) return;
    const auto& table = context_.workbook->sheets()[position->sheet].tables()[position->table];
    // Only tables whose digest the context holds are recorded; one without an entry adds nothing.
    auto digest = context_.table_topologies.find(table.id.value());
    if (digest != context_.table_topologies.end())
        append(DependencyReference::table(digest->first, digest->second));
}

void Walk::spill_anchor(const EvaluationFrame& frame, const Expr& anchor) {
    // The anchor must resolve to exactly one area of exactly one cell. The outer test covers a
    // failed resolution, the inner one an empty list pointer; a multi-cell area such as A1:B2 is
    // dropped by the check further down.
    auto list = resolve_span(frame, anchor);
    if (!list || !*list || (*list)->size() != 1) return;
    const auto* area = std::get_if<SheetArea>(&(**list)[0]);
    if (area == nullptr || area->range.start_row != area->range.end_row ||
        area->range.start_column != area->range.end_column)
        return;
    // The separate kind keeps a dependency on the spill at a cell apart from one on the cell's
    // value; both can be recorded for the same address.
    append(DependencyReference::cell(ReferenceKind::SpillAnchor, area->sheet, area->range.start_row,
                                     area->range.start_column));
}

void Walk::full(const EvaluationFrame& frame, const Expr& node) {
    // Polled once per visited node, before the depth check. On cancellation the walk returns
    // quietly and the output holds what was found so far, so an incomplete list looks no different
    // from a finished one. The replay relies on this count of polls.
    if (frame.cancellation()) return;
    DepthGuard guard;
    if (!guard.ok()) return;
    switch (node.kind()) {
        case ExprKind::Reference: {
            const auto& reference = *node.get_if<expr::Reference>();
            // Noted before resolving, so a reference that does not resolve here is still tried
            // again in a replay. The step points into the expression tree, which must therefore
            // outlive the trace.
            if (trace_ != nullptr)
                trace_->steps.push_back({&reference, frame.shift, frame.name_depth > 0});
            append_resolved_reference(context_, frame.sheet, reference, frame.shift, *out_);
            return;
        }
        case ExprKind::StructuredReference: {
            // Two records serve two kinds of change: the digest stands for the table's layout, the
            // resolved areas for the values in it.
            table_topology(frame, *node.get_if<expr::StructuredReference>());
            if (auto list = resolve_span(frame, node)) append_list(*list);
            return;
        }
        case ExprKind::Union:
        case ExprKind::Intersection:
            // The operator is resolved as a whole, so A1:B3 intersected with B2:C4 records B2:B3
            // and not the cells outside the overlap. The structural walk then adds what can move
            // that result, such as table digests or arguments of calls among the operands.
            if (auto list = resolve_span(frame, node)) append_list(*list);
            structural_fresh(frame, 0, node);
            return;
        case ExprKind::Spill: {
            const Expr& anchor = *node.get_if<expr::Spill>()->operand;
            // The record is the anchor cell of the spill, not the area it covers at the moment,
            // since that area may change with the next result.
            spill_anchor(frame, anchor);
            structural_fresh(frame, 0, anchor);
            return;
        }
        case ExprKind::RangeExpr: {
            // Both ends are walked in full besides the resolved area, because an end may be
            // computed: in INDEX(A1:A9,C1):B5 the area depends on C1, which only the walk of the
            // left end finds.
            if (auto area = evaluate_area(frame, node)) append_area(*area);
            const auto& range = *node.get_if<expr::RangeExpr>();
            full(frame, *range.left);
            full(frame, *range.right);
            return;
        }
        case ExprKind::ImplicitIntersection: {
            const Expr& operand = *node.get_if<expr::ImplicitIntersection>()->operand;
            auto area = evaluate_area(frame, node);
            // Without an area the operand is a computed value, so everything it reads counts. With
            // one, only the selected area is recorded: in row 3, @A1:A10 gives A3, and the
            // structural walk adds no plain cells.
            if (!area) return full(frame, operand);
            append_area(*area);
            structural_fresh(frame, 0, operand);
            return;
        }
        case ExprKind::Name: {
            const std::string& name = node.get_if<expr::Name>()->name;
            if (frame.bindings) {
                // A bound name stands for its value. A reference list is recorded here; any other
                // value adds nothing, because its inputs were met when the bound expression was
                // walked. Returning in both cases keeps a defined name of the same spelling out.
                if (const expression::Binding* binding =
                        find_binding(frame, scope::normalize_name(name))) {
                    if (const auto* list = std::get_if<runtime::ReferenceList>(&binding->value))
                        append_list(*list);
                    return;
                }
            }
            // Also turns away names on the parameter list, so a LAMBDA parameter adds nothing by
            // itself.
            if (auto entered = enter_defined_name(frame, name)) {
                ParameterList fresh;
                Walk(context_, visited_, fresh, out_, read_values_, trace_)
                    .full(entered->first, *entered->second);
            }
            return;
        }
        case ExprKind::FunctionValue: {
            // A function used as a value matters only when its name is a defined one; a built-in
            // has no definition to enter.
            if (auto entered =
                    enter_defined_name(frame, node.get_if<expr::FunctionValue>()->name)) {
                ParameterList fresh;
                Walk(context_, visited_, fresh, out_, read_values_, trace_)
                    .full(entered->first, *entered->second);
            }
            return;
        }
        case ExprKind::QualifiedName: {
            if (auto entered = enter_qualified_name(frame, *node.get_if<expr::QualifiedName>())) {
                ParameterList fresh;
                Walk(context_, visited_, fresh, out_, read_values_, trace_)
                    .full(entered->first, *entered->second);
            }
            return;
        }
        case ExprKind::Call:
            return full_call(frame, *node.get_if<expr::Call>());
        case ExprKind::Invoke: {
            const auto& invoke = *node.get_if<expr::Invoke>();
            // Callee and arguments are judged separately: a definition is walked even if it
            // refuses the argument count, and arguments are walked only if the count fits.
            if (invoke_callee_walkable(frame, *invoke.callee)) full(frame, *invoke.callee);
            if (call_binds_known_name(frame, *invoke.callee, invoke.args.size()))
                for (const Expr& arg : invoke.args) full(frame, arg);
            return;
        }
        case ExprKind::Unary:
            return full(frame, *node.get_if<expr::Unary>()->operand);
        case ExprKind::Parenthesized:
            return full(frame, *node.get_if<expr::Parenthesized>()->inner);
        case ExprKind::Binary: {
            const auto& binary = *node.get_if<expr::Binary>();
            full(frame, *binary.left);
            full(frame, *binary.right);
            return;
        }
        case ExprKind::Array:
            for (const auto& row : node.get_if<expr::Array>()->rows)
                for (const Expr& element : row) full(frame, element);
            return;
        default:
            return;  // literals, other workbooks, omitted arguments
    }
}

template <class Visit>
bool Walk::let_walk(std::span<const Expr> args, Visit&& visit) {
    // The scope walk offers no way to stop from its callback, so this flag turns the remaining
    // visits into no-ops. The body is recognised by address as the last argument, which works only
    // while the visited nodes are the elements of args themselves.
    bool stopped = false;
    scope::walk_lambda_scope(std::string_view("LET"), args, parameters_, let_limit(),
                             [&](const Expr& inner, ParameterList&) {
                                 if (!stopped) stopped = visit(inner, &inner == &args.back());
                             });
    return stopped;
}

void Walk::full_call(const EvaluationFrame& frame, const expr::Call& call) {
    std::span<const Expr> args(call.args);
    // Local and defined names are asked before the built-ins, so a defined name spelled like a
    // built-in takes the call.
    CallTarget target = classify_call_target(frame, call.name, args.size());
    if (target.kind != CallTarget::Kind::None) {
        // A recursive name contributes nothing at all: its definition is skipped here, and
        // accepts() answers false for that kind, so its arguments are skipped as well.
        if (!target.recursive)
            with_definition(frame, call.name,
                            [](Walk& walker, const EvaluationFrame& inner, const Expr& definition) {
                                walker.full(inner, definition);
                                return false;
                            });
        if (target.accepted)
            for (const Expr& arg : args) full(frame, arg);
        return;
    }
    const functions::FunctionDescriptor* row = functions::lookup_builtin_function(call.name);
    // A built-in called with a wrong count or form of arguments adds no dependency, not even from
    // its arguments. An unknown function has no row and goes on to have its arguments walked.
    if (row != nullptr && !builtin_call_fits(*row, call.name, args, let_limit())) return;
    const auto semantics =
        row != nullptr ? row->reference_semantics
                       : functions::ReferenceSemantics{ReferenceSemanticsTag::NotBuiltin, 0};
    if (semantics.tag == ReferenceSemanticsTag::ReferenceMetadata) {
        // The structural walk of the arguments skips nodes the probes enter, so the walk no
        // longer stands for them: counted as evaluating (see collect_references). Plain
        // references (ROW(A1), ROW()) hold no such node.
        if (!std::all_of(args.begin(), args.end(), [](const Expr& arg) {
                return without_parentheses(arg).is<expr::Reference>();
            }))
            note_values();
        for (const Expr& arg : args) {
            if (semantics.kind == 1 ||
                semantics.kind == 2) {  // ISFORMULA, FORMULATEXT read the formula
                // Depends on the formula stored in the cell, not on its value, hence the separate
                // kind. Only the top left cell of a single area is recorded: FORMULATEXT(B2:C3)
                // gives B2.
                auto list = resolve_span(frame, arg);
                if (list && *list && (*list)->size() == 1) {
                    if (const auto* area = std::get_if<SheetArea>(&(**list)[0]))
                        append(DependencyReference::cell(ReferenceKind::FormulaText, area->sheet,
                                                         area->range.start_row,
                                                         area->range.start_column));
                }
            }
            // Only the shape of the argument counts, so ROW(A1) records no dependency on the value
            // of A1.
            structural_fresh(frame, 1, arg);
        }
        return;
    }
    if (is_builtin(row, BuiltinRole::Let)) {
        // A LET that stops early contributes what was walked before the stop.
        (void)evaluating_let_walk(
            frame, args,
            [&](const EvaluationFrame& inner, const Expr& node, bool) { full(inner, node); });
        return;
    }
    // The summed range takes its origin from the third argument and its size from the first. With
    // criteria A1:A10 and sum range C1 the size is 10 - 1 + 1 = 10 rows by 1 - 1 + 1 = 1 column,
    // so C1:C10 is recorded although the formula names only C1. The arguments themselves are still
    // walked below.
    if (semantics.tag == ReferenceSemanticsTag::ConditionalSumRange && args.size() == 3) {
        auto criteria = evaluate_area(frame, args[0]);
        auto sum = evaluate_area(frame, args[2]);
        if (criteria && sum) {
            auto resized = runtime::area_from_origin_and_size(
                sum->sheet, sum->range.start_row, sum->range.start_column,
                std::uint64_t{criteria->range.end_row} - criteria->range.start_row + 1,
                std::uint64_t{criteria->range.end_column} - criteria->range.start_column + 1);
            if (resized) append_area(*resized);
        }
    }
    // Records the area the call points to now. The walk then goes on to the arguments, because
    // they decide where it points: OFFSET(A1,B1,0) has to be followed again when B1 changes.
    if (semantics.tag == ReferenceSemanticsTag::DynamicReference) {
        if (auto area = dynamic_area(frame, semantics.kind == 1, args)) append_area(*area);
    }
    // LET, LAMBDA and MAP over a literal LAMBDA: their local names shadow defined names.
    if (opens_scope(row) &&
        scope::walk_lambda_scope(call.name, args, parameters_, let_limit(),
                                 [&](const Expr& inner, ParameterList&) { full(frame, inner); }))
        return;
    // Also reached when the scope walk answers false; the arguments are then walked as ordinary
    // expressions.
    for (const Expr& arg : args) full(frame, arg);
}

// Plain references, literals and array constants add nothing here. What gets recorded are table
// digests, spill anchors and whatever the calls inside read, since those can change the size or
// place of a result without any listed cell changing its value.
void Walk::structural(const EvaluationFrame& frame, std::uint8_t reference_context,
                      const Expr& node) {
    if (frame.cancellation()) return;
    DepthGuard guard;
    if (!guard.ok()) return;
    switch (node.kind()) {
        case ExprKind::StructuredReference:
            // Only the digest is taken; the table's cells are left out, unlike in the full walk.
            return table_topology(frame, *node.get_if<expr::StructuredReference>());
        case ExprKind::Union: {
            const auto& u = *node.get_if<expr::Union>();
            structural(frame, reference_context, *u.left);
            return structural(frame, reference_context, *u.right);
        }
        case ExprKind::Intersection: {
            const auto& x = *node.get_if<expr::Intersection>();
            structural(frame, reference_context, *x.left);
            return structural(frame, reference_context, *x.right);
        }
        case ExprKind::RangeExpr: {
            const auto& r = *node.get_if<expr::RangeExpr>();
            structural(frame, reference_context, *r.left);
            return structural(frame, reference_context, *r.right);
        }
        case ExprKind::Spill: {
            const Expr& anchor = *node.get_if<expr::Spill>()->operand;
            spill_anchor(frame, anchor);
            return structural(frame, reference_context, anchor);
        }
        case ExprKind::ImplicitIntersection:
            return structural(frame, reference_context,
                              *node.get_if<expr::ImplicitIntersection>()->operand);
        case ExprKind::Parenthesized:
            return structural(frame, reference_context, *node.get_if<expr::Parenthesized>()->inner);
        // The shape of an operator's result is that of its operands (ROWS(SEQUENCE(A1)*2)).
        case ExprKind::Binary: {
            const auto& binary = *node.get_if<expr::Binary>();
            structural(frame, reference_context, *binary.left);
            return structural(frame, reference_context, *binary.right);
        }
        case ExprKind::Unary:
            return structural(frame, reference_context, *node.get_if<expr::Unary>()->operand);
        case ExprKind::Name:
        case ExprKind::FunctionValue: {
            std::string_view name = node.kind() == ExprKind::Name
                                        ? std::string_view(node.get_if<expr::Name>()->name)
                                        : node.get_if<expr::FunctionValue>()->name;
            // A name bound by LET is turned away here and adds nothing, where the full walk would
            // record the reference it holds.
            if (auto entered = enter_defined_name(frame, name)) {
                ParameterList fresh;
                Walk(context_, visited_, fresh, out_, read_values_, trace_)
                    .structural(entered->first, reference_context, *entered->second);
            }
            return;
        }
        case ExprKind::QualifiedName: {
            if (auto entered = enter_qualified_name(frame, *node.get_if<expr::QualifiedName>())) {
                ParameterList fresh;
                Walk(context_, visited_, fresh, out_, read_values_, trace_)
                    .structural(entered->first, reference_context, *entered->second);
            }
            return;
        }
        case ExprKind::Invoke: {
            const auto& invoke = *node.get_if<expr::Invoke>();
            if (invoke_callee_walkable(frame, *invoke.callee))
                structural(frame, reference_context, *invoke.callee);
            if (call_binds_known_name(frame, *invoke.callee, invoke.args.size()))
                for (const Expr& arg : invoke.args) structural(frame, reference_context, arg);
            return;
        }
        case ExprKind::Call:
            return structural_call(frame, reference_context, *node.get_if<expr::Call>());
        default:
            return;  // references, operators, arrays and literals add no structure
    }
}

// Calls of local or defined names stay structural in definition and arguments, while arguments of
// built-ins are mostly read in full because their values decide the shape: ROWS(SEQUENCE(A1))
// depends on the value of A1.
void Walk::structural_call(const EvaluationFrame& frame, std::uint8_t reference_context,
                           const expr::Call& call) {
    std::span<const Expr> args(call.args);
    CallTarget target = classify_call_target(frame, call.name, args.size());
    if (target.kind != CallTarget::Kind::None) {
        if (!target.recursive)
            with_definition(
                frame, call.name,
                [&](Walk& walker, const EvaluationFrame& inner, const Expr& definition) {
                    walker.structural(inner, reference_context, definition);
                    return false;
                });
        if (target.accepted)
            for (const Expr& arg : args) structural(frame, reference_context, arg);
        return;
    }
    const functions::FunctionDescriptor* row = functions::lookup_builtin_function(call.name);
    if (row != nullptr && !builtin_call_fits(*row, call.name, args, let_limit())) return;
    if (is_builtin(row, BuiltinRole::Let)) {
        // The body keeps the structural walk; bound values are read in full, except that a
        // reference-inspecting function only looks at the shape of a reference value.
        (void)evaluating_let_walk(
            frame, args, [&](const EvaluationFrame& inner, const Expr& node, bool is_body) {
                // The two cheap tests come first, so a value is resolved only when the answer
                // matters. In ROWS(LET(r,A1:A9,r)) the bound value resolves to a reference and is
                // walked structurally, so no cell of A1:A9 is recorded.
                if (is_body || (reference_context == 1 && resolve_span(inner, node)))
                    structural(inner, reference_context, node);
                else
                    full(inner, node);
            });
        return;
    }
    // The first argument says where to look and the others pick the position, so they are treated
    // differently: ROW(INDEX(A1:A9,B1)) records B1 but not A1:A9. Outside a reference-inspecting
    // function the call falls through and all its arguments are read in full.
    if (reference_context == 1 && row != nullptr && !args.empty() &&
        (row->canonical_name == "INDEX" || row->canonical_name == "OFFSET")) {
        structural(frame, 1, args[0]);
        for (std::size_t i = 1; i < args.size(); ++i) full(frame, args[i]);
        return;
    }
    if (opens_scope(row) &&
        scope::walk_lambda_scope(call.name, args, parameters_, let_limit(),
                                 [&](const Expr& inner, ParameterList&) { full(frame, inner); }))
        return;
    for (const Expr& arg : args) full(frame, arg);
}

bool Walk::probe(Probe kind, const EvaluationFrame& frame, const Expr& node) {
    // A cancelled probe answers true, so an unfinished search is not taken as proof that nothing
    // was found.
    if (frame.cancellation()) return true;
    DepthGuard guard;
    if (!guard.ok()) return false;
    auto both = [&](const Expr& left, const Expr& right) {
        // The right side is not visited once the left has answered true, so after a positive probe
        // the visited set may lack names that the expression uses.
        return probe(kind, frame, left) || probe(kind, frame, right);
    };
    switch (node.kind()) {
        case ExprKind::Union:
            return both(*node.get_if<expr::Union>()->left, *node.get_if<expr::Union>()->right);
        case ExprKind::Intersection:
            return both(*node.get_if<expr::Intersection>()->left,
                        *node.get_if<expr::Intersection>()->right);
        case ExprKind::RangeExpr:
            return both(*node.get_if<expr::RangeExpr>()->left,
                        *node.get_if<expr::RangeExpr>()->right);
        case ExprKind::Binary:
            return both(*node.get_if<expr::Binary>()->left, *node.get_if<expr::Binary>()->right);
        case ExprKind::Spill:
            return probe(kind, frame, *node.get_if<expr::Spill>()->operand);
        case ExprKind::ImplicitIntersection:
            return probe(kind, frame, *node.get_if<expr::ImplicitIntersection>()->operand);
        case ExprKind::Unary:
            return probe(kind, frame, *node.get_if<expr::Unary>()->operand);
        case ExprKind::Parenthesized:
            return probe(kind, frame, *node.get_if<expr::Parenthesized>()->inner);
        case ExprKind::Array:
            for (const auto& row : node.get_if<expr::Array>()->rows)
                for (const Expr& element : row)
                    if (probe(kind, frame, element)) return true;
            return false;
        case ExprKind::Name:
        case ExprKind::FunctionValue: {
            std::string_view name = node.kind() == ExprKind::Name
                                        ? std::string_view(node.get_if<expr::Name>()->name)
                                        : node.get_if<expr::FunctionValue>()->name;
            // A name already in the visited set answers false. Nothing is lost by that: had its
            // first visit answered true, the probe would have ended there.
            if (auto entered = enter_defined_name(frame, name)) {
                ParameterList fresh;
                return Walk(context_, visited_, fresh, out_, read_values_, trace_)
                    .probe(kind, entered->first, *entered->second);
            }
            return false;
        }
        case ExprKind::QualifiedName: {
            if (auto entered = enter_qualified_name(frame, *node.get_if<expr::QualifiedName>())) {
                ParameterList fresh;
                return Walk(context_, visited_, fresh, out_, read_values_, trace_)
                    .probe(kind, entered->first, *entered->second);
            }
            return false;
        }
        case ExprKind::Invoke: {
            const auto& invoke = *node.get_if<expr::Invoke>();
            if (invoke_callee_walkable(frame, *invoke.callee) && probe(kind, frame, *invoke.callee))
                return true;
            if (call_binds_known_name(frame, *invoke.callee, invoke.args.size()))
                for (const Expr& arg : invoke.args)
                    if (probe(kind, frame, arg)) return true;
            return false;
        }
        case ExprKind::Call:
            return probe_call(kind, frame, *node.get_if<expr::Call>());
        default:
            return false;
    }
}

bool Walk::probe_call(Probe kind, const EvaluationFrame& frame, const expr::Call& call) {
    std::span<const Expr> args(call.args);
    CallTarget target = classify_call_target(frame, call.name, args.size());
    if (target.kind != CallTarget::Kind::None) {
        // The definition is searched before the arguments, and a recursive one is left out for the
        // same reason as in the full walk.
        if (!target.recursive && with_definition(frame, call.name,
                                                 [kind](Walk& walker, const EvaluationFrame& inner,
                                                        const Expr& definition) {
                                                     return walker.probe(kind, inner, definition);
                                                 }))
            return true;
        if (target.accepted)
            for (const Expr& arg : args)
                if (probe(kind, frame, arg)) return true;
        return false;
    }
    const functions::FunctionDescriptor* row = functions::lookup_builtin_function(call.name);
    if (row != nullptr && !builtin_call_fits(*row, call.name, args, let_limit())) return false;
    if (row != nullptr && row->reference_semantics.tag == ReferenceSemanticsTag::DynamicReference) {
        if (kind == Probe::Dynamic) return true;
        // Evaluates the call and reports it when no area results. A call that resolves answers
        // false at once, without a separate probe of its arguments.
        return !dynamic_area(frame, row->reference_semantics.kind == 1, args);
    }
    if (is_builtin(row, BuiltinRole::Let)) {
        // This form evaluates nothing: the LET names only go on the parameter list, and all pieces
        // are probed in the caller's frame. The other kind needs the bound values, because a
        // dynamic call may take a LET name as its argument.
        if (kind == Probe::Dynamic)
            return let_walk(args,
                            [&](const Expr& inner, bool) { return probe(kind, frame, inner); });
        // A LET whose walk ends in an error leaves the defined-name graph incomplete.
        bool reached = false;
        auto stopped = evaluating_let_walk(
            frame, args, [&](const EvaluationFrame& inner, const Expr& node, bool) {
                // The visitor cannot end the walk, so once something is found the remaining pieces
                // are passed over.
                if (!reached) reached = probe(kind, inner, node);
            });
        return reached || stopped.has_value();
    }
    // Receives the answer of the scope walk and is meaningful only if that walk returns true,
    // meaning it handled the call. Otherwise the plain loop below decides.
    bool flag = false;
    if (opens_scope(row) &&
        scope::walk_lambda_scope_for_graph(
            call.name, args, parameters_, let_limit(), flag,
            [&](const Expr& inner, ParameterList&) { return probe(kind, frame, inner); }))
        return flag;
    for (const Expr& arg : args)
        if (probe(kind, frame, arg)) return true;
    return false;
}

}  // namespace

// Start and end are the same on one sheet; the range is filled in the order start row, start
// column, end row, end column.
DependencyReference DependencyReference::cell(ReferenceKind kind, std::uint64_t sheet,
                                              std::uint32_t row, std::uint32_t column) {
    DependencyReference reference;
    reference.kind = kind;
    reference.sheets = {sheet, sheet, false};
    reference.range = {row, column, row, column};
    return reference;
}

// Does not check for a single cell. Callers in this code test for that first and use cell(), so
// that one cell has one form.
DependencyReference DependencyReference::area(const runtime::SheetSpan& sheets,
                                              const runtime::CellRange& range, bool whole_column) {
    DependencyReference reference;
    reference.kind = ReferenceKind::Area;
    reference.sheets = sheets;
    reference.range = range;
    reference.whole_column = whole_column;
    return reference;
}

// Sheets and range are fixed at zero, so two table records differ only by id and digest.
DependencyReference DependencyReference::table(std::uint32_t id, const workbook::Digest& digest) {
    DependencyReference reference;
    reference.kind = ReferenceKind::TableTopology;
    reference.sheets = {0, 0, false};
    reference.range = {0, 0, 0, 0};
    reference.table_id = id;
    reference.table_digest = digest;
    return reference;
}

// Every field that the three factories set takes part, so records compare as equal only if they
// mean the same dependency. The kind leads, which groups sorted records by kind, and the digest is
// compared last, when all else ties.
std::strong_ordering operator<=>(const DependencyReference& a, const DependencyReference& b) {
    auto key = [](const DependencyReference& r) {
        return std::tuple(r.kind, r.sheets.first, r.sheets.last, r.sheets.is_range,
                          r.range.start_row, r.range.start_column, r.range.end_row,
                          r.range.end_column, r.whole_column, r.table_id);
    };
    if (auto order = key(a) <=> key(b); order != 0) return order;
    return a.table_digest <=> b.table_digest;
}

// A null list adds nothing. Areas are appended in list order, and overlapping or repeated ones are
// kept as they are.
void append_reference_list(const runtime::ReferenceList& list, DependencyReferences& out) {
    if (!list) return;
    for (const auto& area : *list) {
        // An area of one sheet is widened to a span whose first and last sheet are the same, so
        // both alternatives end up in one record form.
        if (const auto* sheet_area = std::get_if<SheetArea>(&area)) {
            const auto& r = sheet_area->range;
            if (r.start_row == r.end_row && r.start_column == r.end_column)
                out.push_back(DependencyReference::cell(ReferenceKind::Cell, sheet_area->sheet,
                                                        r.start_row, r.start_column));
            else
                out.push_back(DependencyReference::area(
                    {sheet_area->sheet, sheet_area->sheet, false}, r, sheet_area->whole_column));
        } else {
            const auto& span = std::get<runtime::SpanArea>(area);
            const auto& r = span.range;
            if (span.sheets.first == span.sheets.last && r.start_row == r.end_row &&
                r.start_column == r.end_column)
                out.push_back(DependencyReference::cell(ReferenceKind::Cell, span.sheets.first,
                                                        r.start_row, r.start_column));
            else
                out.push_back(DependencyReference::area(span.sheets, r, span.whole_column));
        }
    }
}

// Looks in one sheet's scope and then in the workbook's. Scope 0 stands for the workbook, so a
// definition with that scope does not see sheet-scoped names, whatever sheet the formula is on.
std::optional<DefinedNameRef> find_defined_name_in_scope(
    const EvaluationContext& context, std::optional<std::uint32_t> explicit_scope,
    std::uint64_t sheet, std::string_view name) {
    const auto& workbook = *context.workbook;
    if (workbook.defined_names().empty()) return std::nullopt;
    // Inside a definition its own scope decides, and a workbook-scoped definition sees
    // the workbook's names only, as evaluation does.
    std::uint32_t local = 0;
    // An explicit scope makes the sheet argument irrelevant. Without one, a sheet index past the
    // end leaves 0, and only the workbook's names are searched.
    if (explicit_scope)
        local = *explicit_scope;
    else if (sheet < workbook.sheets().size())
        local = workbook.sheets()[sheet].id().value();
    const workbook::DefinedName* found = nullptr;
    // The sheet's own name is tried first and hides a workbook name of the same spelling.
    if (local != 0) found = workbook.find_defined_name(local, name);
    if (found == nullptr) found = workbook.find_defined_name(0, name);
    if (found == nullptr) return std::nullopt;
    // The index is the distance from the start of the workbook's name list, so the found pointer
    // must point into that list. The same index selects the parsed definition in the context, so
    // both lists must keep the same order.
    return DefinedNameRef{static_cast<std::size_t>(found - workbook.defined_names().data()),
                          found->scope};
}

// Null when the context has no entry at that index or an empty one. The pointer refers into the
// context and is valid only as long as its definitions are.
const Expr* definition_of(const EvaluationContext& context, std::size_t index) {
    if (index >= context.defined_names.size() || !context.defined_names[index]) return nullptr;
    return &context.defined_names[index]->expr;
}

bool CallableClass::accepts(std::size_t argc) const {
    switch (kind) {
        case Kind::UnknownArity:
            return true;
        case Kind::KnownArity:
            // A lambda wants its exact parameter count: with two parameters, argc 2 passes and 1
            // or 3 do not. The built-in name is looked at only if no such count is set.
            if (lambda_parameters) return *lambda_parameters == argc;
            if (const auto* row = functions::lookup_builtin_function(builtin))
                return functions::accepts_argument_count(*row, argc);
            // A built-in name with no row gives no ground for refusal, so the arguments are still
            // walked.
            return true;
        default:
            return false;
    }
}

// Follows a chain of names until something shows whether it can be called. With F defined as G and
// G as LAMBDA(x,x+1), step 0 reads F, step 1 reads G, and the answer is a known arity of 1. It
// loops instead of recursing, so a long chain uses no extra stack.
CallableClass classify_defined_name(const EvaluationContext& context, std::size_t index) {
    const auto& names = context.workbook->defined_names();
    std::set<std::size_t> seen{index};
    std::size_t current = index;
    for (std::uint64_t step = 0; step <= context.options.limits.max_formula_nesting_depth; ++step) {
        const Expr* definition = definition_of(context, current);
        if (definition == nullptr) return {};
        const Expr& node = without_parentheses(*definition);
        if (const auto* call = node.get_if<expr::Call>()) {
            const functions::FunctionDescriptor* row =
                functions::lookup_builtin_function(call->name);
            const BuiltinRole role = row != nullptr ? row->builtin_role() : BuiltinRole::None;
            if (role == BuiltinRole::Lambda) {
                auto parameters = scope::parameter_list(call->args);
                // A LAMBDA whose parameter list is malformed gets the default class, as a plain
                // value does.
                if (!parameters) return {};
                return {CallableClass::Kind::KnownArity, parameters->names.size(), {}};
            }
            // Such a call may hand back a lambda, but which one is not known without evaluating
            // it, so any argument count is let through.
            if (functions::takes_or_makes_lambdas(role))
                return {CallableClass::Kind::UnknownArity, {}, {}};
            // A call of another defined name may also return a lambda, so its arity stays open.
            // The sheet argument is a plain 0 because the explicit scope settles the lookup.
            if (row == nullptr &&
                find_defined_name_in_scope(context, names[current].scope, 0, call->name))
                return {CallableClass::Kind::UnknownArity, {}, {}};
            return {};
        }
        // The name of a built-in used as a value; leaving the parameter count unset makes
        // accepts() ask the built-in's row.
        if (const auto* value = node.get_if<expr::FunctionValue>())
            return {CallableClass::Kind::KnownArity, std::nullopt, value->name};
        if (node.is<expr::Invoke>()) return {CallableClass::Kind::UnknownArity, {}, {}};
        const auto* name = node.get_if<expr::Name>();
        if (name == nullptr) return {};
        auto next = find_defined_name_in_scope(context, names[current].scope, 0, name->name);
        if (!next) return {};
        // Coming back to a name already seen means the chain never reaches a value, as with F
        // defined as G and G as F.
        if (!seen.insert(next->index).second) return {CallableClass::Kind::Recursive, {}, {}};
        current = next->index;
    }
    // A chain longer than the nesting limit is classed like a cycle, so callers do not walk into
    // it.
    return {CallableClass::Kind::Recursive, {}, {}};
}

// The visited set and parameter list come from the caller and are used as given: names already in
// the set are not entered again, so an empty set is needed to get all the references of a node.
void collect_references(const EvaluationContext& context, const EvaluationFrame& frame,
                        const Expr& node, VisitedNames& visited, ParameterList& parameters,
                        DependencyReferences& out, bool* read_values) {
    // Bound values are what an evaluation produced.
    if (read_values != nullptr && frame.bindings != nullptr) *read_values = true;
    Walk(context, visited, parameters, &out, read_values).full(frame, node);
}

void collect_traced_references(const EvaluationContext& context, const EvaluationFrame& frame,
                               const Expr& node, VisitedNames& visited, ParameterList& parameters,
                               DependencyReferences& out, bool& read_values,
                               ReferenceTrace& trace) {
    // Passes the poll on and counts it. The call operator is const, so the count sits behind a
    // pointer, in the caller's trace.
    struct CountingCheck {
        CancellationCheck inner;
        std::uint64_t* polls;
        bool operator()() const {
            ++*polls;
            return inner();
        }
    };
    const CountingCheck counting{frame.cancellation, &trace.polls};
    // Only the copy carries the counting check; frames for definitions are copied from it, so
    // polls inside them are counted too.
    EvaluationFrame counted = frame;
    counted.cancellation = CancellationCheck::from(counting);
    if (frame.bindings != nullptr) read_values = true;
    Walk(context, visited, parameters, &out, &read_values, &trace).full(counted, node);
}

// Repeats the records of a traced walk for another frame without walking the tree. The trace holds
// plain references only; walks that record spills, tables or evaluated areas also set read_values,
// and a replay cannot stand for those.
void replay_references(const EvaluationContext& context, const EvaluationFrame& frame,
                       const ReferenceTrace& trace, DependencyReferences& out) {
    // Polls as often as the traced walk did, so a cancellation check that counts its calls sees
    // the same number either way. A cancelled replay stops here and appends nothing.
    for (std::uint64_t i = 0; i < trace.polls; ++i)
        if (frame.cancellation()) return;
    // A step from the formula itself moves with the new frame: a relative row 2 under a shift of 3
    // becomes row 5. A step from a definition keeps its recorded shift, because definitions do not
    // move with the formula.
    for (const ReferenceTrace::Step& step : trace.steps)
        append_resolved_reference(context, frame.sheet, *step.node,
                                  step.in_definition ? step.shift : frame.shift, out);
}

// Passes no flag for evaluated values, so the caller does not learn from this call whether the
// walk evaluated anything.
void collect_structural_references(const EvaluationContext& context, const EvaluationFrame& frame,
                                   std::uint8_t reference_context, const Expr& node,
                                   VisitedNames& visited, ParameterList& parameters,
                                   DependencyReferences& out) {
    Walk(context, visited, parameters, &out, nullptr).structural(frame, reference_context, node);
}

// Runs without an output list and evaluates nothing, so the answer depends on the expression and
// the names it reaches, not on current cell values.
bool probe_dynamic_reference(const EvaluationContext& context, const EvaluationFrame& frame,
                             const Expr& node, VisitedNames& visited, ParameterList& parameters) {
    return Walk(context, visited, parameters, nullptr, nullptr).probe(Probe::Dynamic, frame, node);
}

// Unlike the Dynamic probe this one evaluates the dynamic calls and the LET values it meets, so
// its answer can change as results change.
bool probe_unresolved_dynamic_reference(const EvaluationContext& context,
                                        const EvaluationFrame& frame, const Expr& node,
                                        VisitedNames& visited, ParameterList& parameters) {
    return Walk(context, visited, parameters, nullptr, nullptr)
        .probe(Probe::Unresolved, frame, node);
}

}  // namespace gridmint::calculation::eval::dependency
