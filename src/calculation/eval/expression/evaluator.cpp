/*
 * Evaluates a parsed formula tree to a scalar, an array, a reference or a callable.
 * evaluate_formula and evaluate_formula_scalar take the root; evaluate_scalar, evaluate_node and
 * evaluate_call then recurse over the nodes for one value, a whole array or an unconverted value,
 * while resolve_sheet_span turns nodes into area lists. finish_result and materialize_result bring
 * an unconverted value back to a scalar or an array. The frame passed down holds the formula's
 * cell, the LET and LAMBDA bindings and the name scope, and entering a defined name replaces it
 * with an adjusted copy. Failures travel as error kinds, and work is charged against the context's
 * limits.
 */
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/eval/native_depth.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/ascii.hpp"
#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/expression/area_walk.hpp"
#include "calculation/eval/expression/operators.hpp"
#include "calculation/eval/name_classification.hpp"
#include "calculation/eval/reference/dynamic_reference.hpp"
#include "calculation/functions/callables.hpp"
#include "calculation/functions/dynamic/lambda_helpers.hpp"
#include "calculation/functions/dynamic/let_lambda.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/reference_resolution.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/scope.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::expression {

namespace {

using Kind = CalculationErrorKind;
using runtime::ReferenceList;
using runtime::SheetArea;

// One error serves two bounds: the native depth that DepthGuard watches and the number of nested
// defined names that enter_name counts in name_depth. Callers see the same kind whichever is
// reached first.
constexpr Kind kNesting = resource_limit(CalculationLimitKind::FormulaNestingDepth);

// Evaluation deeper than the native bound ends with the nesting error.
struct Evaluation;
using DepthGuard = NativeDepthGuard<Evaluation>;

// Names and calls are left out although they can denote references, because that is known only
// once they are looked up or evaluated. value_fallback relies on this split: a node accepted here
// that did not resolve keeps its resolution error and is not tried as a value.
bool is_reference_node(const Expr& node) {
    switch (node.kind()) {
        case ExprKind::Reference:
        case ExprKind::StructuredReference:
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::Spill:
        case ExprKind::RangeExpr:
            return true;
        default:
            return false;
    }
}

// Walks from the innermost binding outwards, so an inner variable hides an outer one of the same
// name. The comparison is exact, so the key must already be normalized, which find_binding_of_name
// takes care of.
const Binding* find_binding(const EvaluationFrame& frame, std::string_view key) {
    for (const Binding* b = frame.bindings.get(); b != nullptr; b = b->outer.get())
        if (b->name == key) return b;
    return nullptr;
}

// The test for no bindings comes first to spare the normalization, which would otherwise run for
// each name and call met outside LET and LAMBDA.
const Binding* find_binding_of_name(const EvaluationFrame& frame, std::string_view name) {
    if (!frame.bindings) return nullptr;
    return find_binding(frame, scope::normalize_name(name));
}

// index is the position in workbook.defined_names(), and context.defined_names holds the parsed
// definitions under the same positions. scope is the one the name was found in, 0 for the
// workbook, and it becomes the scope in which the definition is evaluated.
struct DefinedNameHit {
    std::size_t index;
    std::uint32_t scope;
};

// The frame's name scope when set, else the formula sheet's scope; then the workbook.
std::optional<DefinedNameHit> lookup_defined_name(const EvaluationContext& context,
                                                  const EvaluationFrame& frame,
                                                  std::string_view name) {
    const auto& workbook = *context.workbook;
    if (workbook.defined_names().empty()) return std::nullopt;
    // Zero stands for the workbook scope and skips the local search below. Inside a
    // workbook-scoped definition name_scope is 0, so names that belong to the formula's sheet stay
    // hidden there. A sheet index past the end also leaves 0 and can find workbook names only.
    std::uint32_t local = 0;
    if (frame.name_scope) {
        local = *frame.name_scope;
    } else if (frame.sheet < workbook.sheets().size()) {
        local = workbook.sheets()[frame.sheet].id().value();
    }
    const workbook::DefinedName* found = nullptr;
    // A name of the local sheet hides a workbook name, because the workbook is searched only when
    // this search finds nothing.
    if (local != 0) found = workbook.find_defined_name(local, name);
    if (found == nullptr) found = workbook.find_defined_name(0, name);
    if (found == nullptr) return std::nullopt;
    // The index is found by subtracting the start of the list from the pointer, which holds only
    // because find_defined_name returns a pointer into that same contiguous list.
    return DefinedNameHit{static_cast<std::size_t>(found - workbook.defined_names().data()),
                          found->scope};
}

const Expr* definition_of(const EvaluationContext& context, const DefinedNameHit& hit) {
    // A position past the parsed list and an empty entry both mean that the name has no parsed
    // expression. Most callers turn the null into #NAME?, while resolve_defined_name lets the call
    // go on to the built-ins.
    if (hit.index >= context.defined_names.size() || !context.defined_names[hit.index])
        return nullptr;
    return &context.defined_names[hit.index]->expr;
}

// The fresh frame of a defined name's definition, or the nesting error.
std::expected<EvaluationFrame, Kind> enter_name(const EvaluationContext& context,
                                                const EvaluationFrame& frame, std::uint32_t scope) {
    // With a limit of 3, a frame at name_depth 2 may enter one more definition, whose frame then
    // has depth 3, and the next entry from there is refused.
    if (frame.name_depth >= context.options.limits.max_formula_nesting_depth)
        return std::unexpected(kNesting);
    // Each entry into a definition is a unit of work: names that each use the next one twice
    // would otherwise evaluate 2^depth definitions, a workbook that never finishes.
    if (frame.charge_iterations && !charge_definition_entry(frame.work(), context.options.limits))
        return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
    // The copy keeps the formula's sheet, row and column, so implicit intersection inside a
    // definition still lines up with the formula's cell. The bindings are dropped so that LET and
    // LAMBDA variables at the point of use cannot capture names in the definition, and the shift
    // is cleared so that it does not move the definition's relative references.
    EvaluationFrame inner = frame;
    inner.name_scope = scope;
    inner.bindings = nullptr;
    inner.shift = {};
    inner.name_depth = frame.name_depth + 1;
    return inner;
}

// A sheet-qualified name (Sheet1!Rate) entered as a defined name: the one the named sheet
// sees (its own sheet-scoped name, else the workbook's), with its definition.
struct QualifiedDefinition {
    // The definition has to be evaluated in this frame and not in the caller's, whose bindings,
    // shift and scope do not belong to it. definition is not null once enter_qualified_name has
    // succeeded, and hit is kept so that evaluate_call can ask whether the definition is a LAMBDA.
    EvaluationFrame frame;
    DefinedNameHit hit;
    const Expr* definition;
};

// #REF! for a sheet the workbook has no worksheet of, #UNSUPPORTED! for a span of sheets or
// another workbook's sheet, #NAME? when the sheet sees no such name.
std::expected<QualifiedDefinition, Kind> enter_qualified_name(const EvaluationContext& context,
                                                              const EvaluationFrame& frame,
                                                              const expr::QualifiedName& name) {
    // The bracket test catches a sheet written like [Book2]Sheet1. It comes before the sheet
    // lookup, which could otherwise report such a name as a missing sheet with #REF!.
    if (name.last_sheet || name.sheet.find('[') != std::string::npos)
        return std::unexpected(Kind::Unsupported);
    auto sheet = context.workbook->sheet_index_by_name(name.sheet);
    if (!sheet) return std::unexpected(Kind::Ref);
    // Only the lookup uses the named sheet's scope. The frame entered below is made from the
    // caller's frame and the scope of the hit, so a workbook name reached as Sheet1!Rate is
    // evaluated in the workbook's scope and does not see the names of Sheet1.
    EvaluationFrame scoped = frame;
    scoped.name_scope = context.workbook->sheets()[*sheet].id().value();
    auto hit = lookup_defined_name(context, scoped, name.name);
    if (!hit) return std::unexpected(Kind::Name);
    const Expr* definition = definition_of(context, *hit);
    if (definition == nullptr) return std::unexpected(Kind::Name);
    GRIDMINT_TRY_BIND(inner, enter_name(context, frame, hit->scope));
    return QualifiedDefinition{std::move(*inner), *hit, definition};
}

EvaluatedValue from_array(ArrayValue array) {
    // A 1 x 1 array becomes a scalar, exact decimal included, so code that receives an
    // EvaluatedValue from here need not test for one-cell arrays. Larger arrays go behind a shared
    // pointer to const, so copying the value later does not copy the cells.
    if (array.rows == 1 && array.columns == 1) return array.element(0);
    return std::make_shared<const ArrayValue>(std::move(array));
}

EvaluatedValue error_value(Kind kind) {
    return EvalResult::error(kind);
}

// fetch_single_cell(context, frame, key, false).value, without the result around it.
EvalValue fetch_single_cell_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                  const CellKey& key) {
    // Cancellation and the cell budget are tested before the read, so a refused read touches no
    // cell. The refusal comes back as an error value, since this function has no separate failure
    // channel.
    if (frame.cancellation())
        return EvalValue::error(resource_limit(CalculationLimitKind::FunctionIterations));
    if (!charge_fetched_cell(frame.work(), context.options.limits))
        return EvalValue::error(resource_limit(CalculationLimitKind::ArrayCells));
    if (frame.cell_reads == nullptr)
        return std::move(cell_value_and_decimal(context, key, false).value);
    // Tried first because a plain number can be returned without building a CellResult. When it
    // gives nothing, the general read below handles the cell, whatever it holds.
    if (auto number = frame.cell_reads->read_plain_number(key, false))
        return EvalValue::number(*number);
    return std::move(frame.cell_reads->read(key, false).value);
}

// Keeps the decimal beside the value, which + and - need to give an exact result. with_exact is
// also passed to read_plain_number, because that path returns a number without a decimal.
EvalResult fetch_single_cell(const EvaluationContext& context, const EvaluationFrame& frame,
                             const CellKey& key, bool with_exact = true) {
    if (frame.cancellation())
        return EvalResult::error(resource_limit(CalculationLimitKind::FunctionIterations));
    if (!charge_fetched_cell(frame.work(), context.options.limits))
        return EvalResult::error(resource_limit(CalculationLimitKind::ArrayCells));
    if (frame.cell_reads == nullptr) {
        CellResult cell = cell_value_and_decimal(context, key, with_exact);
        return {cell.exact, std::move(cell.value)};
    }
    if (auto number = frame.cell_reads->read_plain_number(key, with_exact))
        return EvalResult::number(*number);
    CellResult cell = frame.cell_reads->read(key, with_exact);
    return {cell.exact, std::move(cell.value)};
}

// The one cell of the formula's sheet a plain A1 reference names (moved by the frame's
// shift), or null for any other reference.
const CellRef* own_sheet_cell(const expr::Reference& reference) {
    // A reference that spells out a sheet is turned away even if it is the formula's own, since
    // finding that out needs the workbook. Such a reference takes the general resolution instead.
    const auto* one = std::get_if<reference_area::Cell>(&reference.area);
    return one != nullptr && !reference.sheet ? &one->cell : nullptr;
}

CellKey own_sheet_key(const EvaluationFrame& frame, const CellRef& cell) {
    // An absolute row or column stays as written. A relative one is added in signed 64 bits so
    // that a negative shift subtracts: row 5 with a shift of -2 gives row 3.
    auto moved = [](std::uint32_t value, bool absolute, std::int32_t by) {
        return absolute ? value : static_cast<std::uint32_t>(static_cast<std::int64_t>(value) + by);
    };
    return {frame.sheet, moved(cell.row, cell.row_absolute, frame.shift.rows),
            moved(cell.column, cell.column_absolute, frame.shift.columns)};
}

EvalResult intersect_area_with_cell(const EvaluationContext& context, const EvaluationFrame& frame,
                                    const SheetArea& area);

// Implicit intersection of an evaluated reference with the formula's own cell: a single
// cell is itself, a one-column area gives its cell in the formula's row and a one-row area
// its cell in the formula's column. An invalid reference is #REF!; several areas, a sheet
// span or an area the formula's cell does not line up with is #VALUE!.
EvalResult intersect_with_cell(const EvaluationContext& context, const EvaluationFrame& frame,
                               const ReferenceList& list) {
    if (!list) return EvalResult::error(Kind::Ref);
    if (list->size() != 1) return EvalResult::error(Kind::Value);
    const auto* area = std::get_if<SheetArea>(&list->front());
    if (area == nullptr) return EvalResult::error(Kind::Value);
    return intersect_area_with_cell(context, frame, *area);
}

// For a formula in D5, A1:A10 gives A5 and A1:F1 gives D1, while A7:A10 and A1:B10 give #VALUE!.
// The one-cell test comes first because a single cell needs no alignment with the formula's row or
// column.
EvalResult intersect_area_with_cell(const EvaluationContext& context, const EvaluationFrame& frame,
                                    const SheetArea& area) {
    const auto& r = area.range;
    CellKey key{area.sheet, 0, 0};
    if (r.start_row == r.end_row && r.start_column == r.end_column) {
        key.row = r.start_row;
        key.column = r.start_column;
    } else if (r.start_column == r.end_column && r.start_row <= frame.row &&
               frame.row <= r.end_row) {
        key.row = frame.row;
        key.column = r.start_column;
    } else if (r.start_row == r.end_row && r.start_column <= frame.column &&
               frame.column <= r.end_column) {
        key.row = r.start_row;
        key.column = frame.column;
    } else {
        return EvalResult::error(Kind::Value);
    }
    return fetch_single_cell(context, frame, key);
}

// Takes the whole expected value so that the outcome of evaluate_value can be passed straight in:
// a failure becomes an error scalar, and an array without elements becomes #VALUE! instead of an
// access past its end.
EvalResult first_element(std::expected<ArrayValue, Kind> array) {
    if (!array) return EvalResult::error(array.error());
    if (array->values.empty()) return EvalResult::error(Kind::Value);
    return array->element(0);
}

// A1# and ANCHORARRAY(A1): the area the one-cell anchor spills into; a dynamic-array
// anchor without one passes its error on (a blocked spill holds #SPILL!); else Ref.
std::expected<ReferenceList, Kind> spill_reference(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   const Expr& operand) {
    // The operand may be any expression that resolves to a reference, so the one-cell rule is
    // tested on the outcome: several areas or a sheet span are #VALUE!, and one area of several
    // cells is #REF!.
    GRIDMINT_TRY_BIND(list, resolve_sheet_span(context, frame, operand));
    if (!*list) return std::unexpected(Kind::Ref);
    if ((*list)->size() != 1) return std::unexpected(Kind::Value);
    const auto* area = std::get_if<SheetArea>(&(*list)->front());
    if (area == nullptr) return std::unexpected(Kind::Value);
    const auto& r = area->range;
    if (r.start_row != r.end_row || r.start_column != r.end_column)
        return std::unexpected(Kind::Ref);
    CellKey anchor{area->sheet, r.start_row, r.start_column};
    // The spill area is asked for first. The anchor's stored value is looked at only when there is
    // none and the cell holds a dynamic-array formula, so an error in an ordinary cell gives #REF!
    // here and not that cell's own error.
    if (auto spilled = spill_area_of_anchor(context, anchor))
        return runtime::reference_from_area(*spilled);
    if (is_dynamic_array_formula(*context.workbook, anchor)) {
        EvalValue value = stored_value_to_eval_value(context, anchor);
        if (value.is_error()) return std::unexpected(value.as_error());
    }
    return std::unexpected(Kind::Ref);
}

// ---------------------------------------------------------------------------------------
// Calls, LET and LAMBDA

bool is_function(std::string_view written, std::string_view canonical) {
    // Only the catalog's compatibility prefixes ("_xlfn." and the like, in any case) may
    // precede the name: any other dotted name (FOO.LET) is a different function.
    constexpr std::array<std::string_view, 3> prefixes = {"_XLFN.", "_XLWS.", "_XLUDF."};
    // Prefixes are taken off until none matches, so _xlfn._xlws.LET compares as LET. After a match
    // the list is tried again from its start, so the order in which prefixes are stacked does not
    // matter.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view prefix : prefixes) {
            if (written.size() >= prefix.size() &&
                base::ascii::equal_ignore_case(written.substr(0, prefix.size()), prefix)) {
                written.remove_prefix(prefix.size());
                stripped = true;
                break;
            }
        }
    }
    return base::ascii::equal_ignore_case(written, canonical);
}

// Where a call of a name that no binding or defined name shadows goes, worked out from
// the built-in it names.
struct BuiltinRoute {
    // The values other than Dispatcher mark calls that must see their arguments as expressions or
    // may return something other than a scalar or an array: LET and LAMBDA bind names, REDUCE may
    // end in a callable, and the reference functions give areas.
    enum class To : std::uint8_t {
        Let,
        Lambda,
        Reduce,
        AnchorArray,
        ReferenceFunction,
        Dispatcher
    };
    // A route left at its defaults sends the call to the dispatcher with a null row, which is how
    // a name that matches no built-in gets there. reference_function has a meaning only when to is
    // ReferenceFunction.
    To to = To::Dispatcher;
    reference::ReferenceFunction reference_function{};
    const functions::FunctionDescriptor* row = nullptr;  // To::Dispatcher; null for no built-in
};

// The row of the built-in a call names: bound when the formula was parsed, looked up by its
// name for a call made otherwise.
const functions::FunctionDescriptor* row_of_call(const expr::Call& call) {
    if (call.target.bound()) return call.target.row();
    return functions::lookup_builtin_function(call.name);
}

// Looks at the call alone and knows nothing of bindings or defined names. A caller must rule those
// out before it acts on the route, as evaluate_call_node does by trying called_name_value first.
BuiltinRoute route_of_call(const expr::Call& call) {
    BuiltinRoute route;
    const functions::FunctionDescriptor* row = row_of_call(call);
    if (row == nullptr) {
        // ANCHORARRAY is recognised by its spelling, and only for a call without a row. Other
        // calls without a row keep the default route, so the dispatcher is the one to answer for
        // an unknown name.
        if (is_function(call.name, "ANCHORARRAY")) route.to = BuiltinRoute::To::AnchorArray;
        return route;
    }
    switch (row->builtin_role()) {
        case functions::BuiltinRole::Let:
            route.to = BuiltinRoute::To::Let;
            break;
        case functions::BuiltinRole::Lambda:
            route.to = BuiltinRoute::To::Lambda;
            break;
        case functions::BuiltinRole::Reduce:
            route.to = BuiltinRoute::To::Reduce;
            break;
        case functions::BuiltinRole::Index:
            route.to = BuiltinRoute::To::ReferenceFunction;
            route.reference_function = reference::ReferenceFunction::Index;
            break;
        case functions::BuiltinRole::Offset:
            route.to = BuiltinRoute::To::ReferenceFunction;
            route.reference_function = reference::ReferenceFunction::Offset;
            break;
        case functions::BuiltinRole::Indirect:
            route.to = BuiltinRoute::To::ReferenceFunction;
            route.reference_function = reference::ReferenceFunction::Indirect;
            break;
        // The remaining roles carry their row along, so the dispatcher need not look the name up
        // again and is_choose can compare the row.
        default:
            route.row = row;
            break;
    }
    return route;
}

// A definition that is a LAMBDA call is the callable itself, made in the name's scope.
// Making it evaluates nothing, so no name level is entered: a recursive LAMBDA is bounded
// by the LAMBDA depth limit alone.
std::optional<EvaluatedValue> lambda_of_definition(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   const DefinedNameHit& hit,
                                                   const Expr& definition) {
    // Only a definition whose outermost node is the LAMBDA call qualifies, parentheses aside. One
    // such as IF(A1,LAMBDA(x,x),0) has to be evaluated to find its callable, so it gives none
    // here, as does a LAMBDA whose arguments form no parameter list.
    const auto* call = without_parentheses(definition).get_if<expr::Call>();
    if (call == nullptr || !is_function(call->name, "LAMBDA")) return std::nullopt;
    if (!scope::parameter_list(std::span<const Expr>(call->args))) return std::nullopt;
    // The frame handed over is the caller's and does not carry the name's scope, so the scope and
    // the parsed definition travel in this record. It is a local variable, so the pointer to it
    // holds only for the length of the call.
    functions::dynamic::DefiningName defining{hit.scope, context.defined_names[hit.index]};
    return functions::dynamic::create_lambda(frame, call->args, &defining);
}

// The value a called name stands for when it is a binding or a defined name; none when
// the call goes to the built-in functions.
std::optional<EvaluatedValue> called_name_value(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                std::string_view name) {
    // Most workbooks define no names, and most calls stand outside LET and LAMBDA.
    if (!frame.bindings && context.workbook->defined_names().empty()) return std::nullopt;
    return resolve_defined_name(context, frame, name);
}

// Applies a called name's value to the arguments: a callable is invoked; an error stays.
EvaluatedValue apply_value(const EvaluationContext& context, const EvaluationFrame& frame,
                           const EvaluatedValue& callee, std::span<const Expr> args) {
    // The arguments are handed on as expressions together with the caller's frame, not as values,
    // so nothing has been evaluated for a callee that turns out not to be callable.
    if (const auto* callable = std::get_if<std::shared_ptr<const CallableValue>>(&callee))
        return functions::dynamic::apply_callable_to_expressions(context, frame, **callable, args);
    // A scalar error keeps its own kind, whichever it is. From an array only a fatal kind gets
    // through; other arrays, plain values, references and a missing callee end as #VALUE!.
    if (const auto* scalar = std::get_if<EvalResult>(&callee); scalar && scalar->value.is_error())
        return *scalar;
    // An array callee passes its fatal error on; anything else cannot be called.
    if (auto fatal = functions::fatal_error_kind(callee)) return error_value(*fatal);
    return error_value(Kind::Value);
}

// CHOOSE's row, whose chosen argument general evaluation keeps as it is.
bool is_choose(const functions::FunctionDescriptor* row) {
    // The row is looked up once and then compared by address, so prefixed spellings that were
    // bound to the same row match without any text comparison. The null test keeps a call without
    // a row from matching should the lookup itself give null.
    static const functions::FunctionDescriptor* const choose =
        functions::lookup_builtin_function("CHOOSE");
    return row != nullptr && row == choose;
}

// The position of the argument CHOOSE's index picks among its `count` arguments: the
// index, truncated, must name one of the values.
std::expected<std::size_t, Kind> chosen_position(const EvaluationContext& context,
                                                 const EvalValue& index, std::size_t count) {
    // count includes the index argument itself, so the position can be used directly on the
    // argument list. In CHOOSE(2.9,a,b) count is 3 and 2.9 truncates to 2, which picks args[2],
    // the b; 0.5 truncates to 0 and is #VALUE!. The range test is written as a negation so that
    // NaN, for which each comparison is false, is refused too.
    GRIDMINT_TRY_BIND(number, runtime::coerce_to_number(index, context.text_reading()));
    const double chosen = std::trunc(*number);
    if (!(chosen >= 1 && chosen < static_cast<double>(count))) return std::unexpected(Kind::Value);
    return static_cast<std::size_t>(chosen);
}

// The argument CHOOSE picks, its index read as a scalar.
std::expected<const Expr*, Kind> chosen_argument(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 std::span<const Expr> args) {
    // The argument count is tested before the index is evaluated, so a malformed call costs no
    // evaluation. At least the index and one value must be present.
    if (args.size() < 2 || args.size() > 255) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(
        position,
        chosen_position(context, evaluate_scalar(context, frame, args[0]).value, args.size()));
    return &args[*position];
}

// An argument of CHOOSE read where an array may be returned, as a scalar parameter is
// read there: one value, or the array of several values the call lifts over (a range of
// several cells among them).
struct ChooseRead {
    // When several is set, value is left at its default and means nothing, so elements are to be
    // read through at. Without several, the one value serves each position asked for.
    EvalResult value;
    std::optional<ArrayValue> several;

    EvalResult at(std::uint32_t r, std::uint32_t c) const {
        return several ? broadcast_element(*several, r, c) : value;
    }
};

ChooseRead read_for_choose(const EvaluationContext& context, const EvaluationFrame& frame,
                           const Expr& node) {
    // The kind decides the reading. Literals are evaluated directly, calls are taken unconverted
    // so that a scalar result needs no array, and the rest goes through evaluate_value, which
    // finds the row bound of whole-column references.
    const Expr& n = without_parentheses(node);
    std::expected<ArrayValue, Kind> array;
    switch (n.kind()) {
        case ExprKind::Omitted:
            return {EvalResult::of(EvalValue::blank()), std::nullopt};
        case ExprKind::NumberLiteral:
        case ExprKind::TextLiteral:
        case ExprKind::LogicalLiteral:
        case ExprKind::ErrorLiteral:
            return {evaluate_scalar(context, frame, n), std::nullopt};
        case ExprKind::Call:
        case ExprKind::Invoke: {
            EvaluatedValue value = evaluate_call(context, frame, n);
            // A call or an invocation can hand back Missing, for example from an omitted argument
            // that was bound to a name. It is read as a blank, like an argument omitted in the
            // CHOOSE itself.
            if (std::holds_alternative<Missing>(value))
                return {EvalResult::of(EvalValue::blank()), std::nullopt};
            if (auto* scalar = std::get_if<EvalResult>(&value)) return {std::move(*scalar), {}};
            ArrayFetchHint hint;
            array = materialize_result(context, frame, std::move(value), hint);
            break;
        }
        default:
            array = evaluate_value(context, frame, n);
            break;
    }
    if (!array) return {EvalResult::error(array.error()), std::nullopt};
    // A one-cell array is stored as a plain value, so that several being set is by itself the sign
    // that the call must be lifted.
    if (array->rows == 1 && array->columns == 1) return {array->element(0), std::nullopt};
    return {{}, std::move(*array)};
}

// These kinds end a lifted CHOOSE as a whole. Other errors stay within the elements that picked
// them.
bool is_fatal(const EvalResult& result) {
    return result.value.is_error() && (is_resource_limit(result.value.as_error()) ||
                                       result.value.as_error() == Kind::Unsupported);
}

// CHOOSE over an array of indices: each element picks an argument and takes that
// argument's element at its position, as a call lifts over a scalar parameter. The picked
// arguments alone are evaluated, each once; the result spans the index and them.
EvaluatedValue choose_lifted(const EvaluationContext& context, const EvaluationFrame& frame,
                             std::span<const Expr> args, const ArrayValue& index) {
    // picked[p] belongs to args[p]. Slot 0, the index itself, stays empty because chosen_position
    // gives at least 1. An argument that no index element picks is not evaluated, so an error or a
    // costly formula in it has no effect.
    std::vector<std::optional<ChooseRead>> picked(args.size());
    std::uint32_t rows = index.rows, columns = index.columns;
    for (const EvalValue& element : index.values) {
        auto position = chosen_position(context, element, args.size());
        // An index element that names no argument is passed over here; its error is written into
        // the result when the elements are built further down. A slot that is already filled is
        // not evaluated again.
        if (!position || picked[*position]) continue;
        ChooseRead& read =
            picked[*position].emplace(read_for_choose(context, frame, args[*position]));
        if (is_fatal(read.value)) return error_value(read.value.value.as_error());
        if (!read.several) continue;
        // The result grows to the largest extent in each direction. CHOOSE({1,2},A1:A3,B1:B3)
        // starts at 1 x 2 from the index and ends at 3 x 2.
        rows = std::max(rows, read.several->rows);
        columns = std::max(columns, read.several->columns);
    }
    ArrayFetchHint hint;
    if (auto refused = charge_array_size(hint, rows, columns, context.options.limits))
        return error_value(*refused);
    // Widened to 64 bits before multiplying, since two 32-bit extents can overflow 32 bits. The 3
    // x 2 result above has 6 cells, and with 3 arguments it charges 18 iterations before the
    // result's memory is reserved.
    const std::uint64_t cells = std::uint64_t{rows} * columns;
    if (!charge_function_iterations(frame.work(), context.options.limits, cells * args.size()))
        return error_value(resource_limit(CalculationLimitKind::FunctionIterations));
    ArrayValue result;
    result.rows = rows;
    result.columns = columns;
    result.values.reserve(cells);
    // The lifted result carries no decimals, yet the list is filled to full length, because
    // ArrayValue::element reads values and exacts at the same index.
    result.exacts.assign(cells, std::nullopt);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            // The position is worked out again for each result cell. Those that come from the
            // index were met in the first pass, so their slot in picked is filled and can be
            // dereferenced; an element that gives no position puts its error in this one cell.
            EvalResult element = broadcast_element(index, r, c);
            auto position = chosen_position(context, element.value, args.size());
            result.values.push_back(position ? picked[*position]->at(r, c).value
                                             : EvalValue::error(position.error()));
        }
    }
    return from_array(std::move(result));
}

// What CHOOSE gives in general evaluation: what its chosen argument gives, a reference
// staying one (SUM(CHOOSE(2,A1:A2,A1:A3))). A reference over several sheets is refused as
// CHOOSE refuses it read as a value, so that it reaches no function through CHOOSE.
EvaluatedValue chosen_value(const EvaluationContext& context, const EvaluationFrame& frame,
                            const Expr& chosen) {
    EvaluatedValue value = evaluate_call(context, frame, chosen);
    // A list may itself be empty, which means an invalid reference. It is returned unchanged,
    // since only a list with areas can be searched for a sheet span.
    const auto* list = std::get_if<ReferenceList>(&value);
    if (list != nullptr && *list &&
        std::ranges::any_of(**list, [](const runtime::ReferenceArea& area) {
            const auto* span = std::get_if<runtime::SpanArea>(&area);
            // A span whose first and last sheet are the same covers one sheet and is let through.
            return span != nullptr && span->sheets.first != span->sheets.last;
        }))
        return error_value(Kind::Value);
    return value;
}

// A call of a built-in (no binding or defined name of its name). LET, LAMBDA and the
// reference functions are evaluated here; the others go to the dispatcher: the array-aware
// path first in general evaluation, the eager path alone where a scalar is wanted.
EvaluatedValue evaluate_builtin_call(const EvaluationContext& context, const EvaluationFrame& frame,
                                     const expr::Call& call, bool scalar_wanted,
                                     const BuiltinRoute& route) {
    std::span<const Expr> args(call.args);
    // The cases above Dispatcher return from inside the switch. A Dispatcher route falls out to
    // the code below, where general evaluation takes CHOOSE first.
    switch (route.to) {
        case BuiltinRoute::To::Let:
            return functions::dynamic::evaluate_let(context, frame, args);
        case BuiltinRoute::To::Lambda:
            return functions::dynamic::create_lambda(frame, args);
        case BuiltinRoute::To::Reduce: {
            // The final accumulator keeps its kind (an array, a reference, a callable).
            auto reduced = functions::dynamic::evaluate_reduce_outcome(context, frame, args);
            if (!reduced) return error_value(reduced.error());
            return std::move(*reduced);
        }
        case BuiltinRoute::To::AnchorArray: {
            if (args.size() != 1) return error_value(Kind::Value);
            auto list = spill_reference(context, frame, args[0]);
            if (!list) return error_value(list.error());
            return std::move(*list);
        }
        case BuiltinRoute::To::ReferenceFunction: {
            if (route.reference_function == reference::ReferenceFunction::Index) {
                // INDEX over an array gives values; over a reference, a reference.
                auto chosen = reference::index_call(context, frame, args);
                if (!chosen) return error_value(chosen.error());
                if (auto* values = std::get_if<ArrayValue>(&*chosen))
                    return from_array(std::move(*values));
                return runtime::reference_from_area(std::get<SheetArea>(*chosen));
            }
            // INDEX has returned by now, so the flag separates the two functions that are left:
            // true for OFFSET, false for INDIRECT.
            auto area = reference::dynamic_reference(
                context, frame, route.reference_function == reference::ReferenceFunction::Offset,
                args);
            if (!area) return error_value(area.error());
            return runtime::reference_from_area(*area);
        }
        case BuiltinRoute::To::Dispatcher:
            break;
    }
    // Where a scalar is wanted, CHOOSE goes to the dispatcher like other rows. In general
    // evaluation a single index evaluates only the argument it picks and keeps its kind, while an
    // array of indices needs the lifted form.
    if (!scalar_wanted && is_choose(route.row)) {
        if (args.size() < 2 || args.size() > 255) return error_value(Kind::Value);
        ChooseRead index = read_for_choose(context, frame, args[0]);
        if (index.several) return choose_lifted(context, frame, args, *index.several);
        auto position = chosen_position(context, index.value.value, args.size());
        if (!position) return error_value(position.error());
        // In CHOOSE(2,1,) the picked argument is omitted and gives a blank. Without this step
        // evaluate_call would return Missing for it.
        if (args[*position].is<expr::Omitted>()) return EvalResult::of(EvalValue::blank());
        return chosen_value(context, frame, args[*position]);
    }
    if (context.dispatcher == nullptr) return error_value(Kind::Unsupported);
    if (!scalar_wanted) {
        // An empty answer means that the array-aware path does not take the call, and the eager
        // dispatch below follows. An answer that holds an error is final and is not tried again.
        if (auto array = context.dispatcher->dispatch_resolved_array_aware(
                context, frame, call.name, route.row, args)) {
            if (!*array) return error_value(array->error());
            return from_array(std::move(**array));
        }
    }
    return context.dispatcher->dispatch_resolved(context, frame, call.name, route.row, args);
}

// A call in general evaluation.
EvaluatedValue evaluate_call_node(const EvaluationContext& context, const EvaluationFrame& frame,
                                  const expr::Call& call) {
    // Bindings and defined names hide a built-in of the same name, so they are asked first. The
    // route is worked out only when neither applies.
    if (auto value = called_name_value(context, frame, call.name))
        return apply_value(context, frame, *value, call.args);
    return evaluate_builtin_call(context, frame, call, false, route_of_call(call));
}

// evaluate_builtin_call where a scalar is wanted, as its scalar result: a call that goes to
// the dispatcher is handed to it straight away (its eager result is the value).
EvalResult evaluate_scalar_builtin_call(const EvaluationContext& context,
                                        const EvaluationFrame& frame, const expr::Call& call,
                                        const BuiltinRoute& route) {
    // Without a dispatcher the call takes the longer way, where evaluate_builtin_call answers with
    // #UNSUPPORTED!. Routes of the other kinds may return arrays or references, which
    // finish_result reduces to one value.
    if (route.to == BuiltinRoute::To::Dispatcher && context.dispatcher != nullptr)
        return context.dispatcher->dispatch_resolved(context, frame, call.name, route.row,
                                                     call.args);
    return finish_result(context, frame, evaluate_builtin_call(context, frame, call, true, route));
}

// A call where a scalar is wanted: a function with array results is evaluated eagerly, so
// that its range arguments meet implicit intersection rather than being lifted.
EvalResult evaluate_scalar_call(const EvaluationContext& context, const EvaluationFrame& frame,
                                const expr::Call& call) {
    if (auto value = called_name_value(context, frame, call.name))
        return finish_result(context, frame, apply_value(context, frame, *value, call.args));
    return evaluate_scalar_builtin_call(context, frame, call, route_of_call(call));
}

EvaluatedValue evaluate_invoke(const EvaluationContext& context, const EvaluationFrame& frame,
                               const expr::Invoke& invoke) {
    // The callee is evaluated unconverted, because turning it into a scalar or an array would
    // replace a callable by #VALUE!. This serves LAMBDA(x,x+1)(2) as well as an invocation whose
    // callee is another invocation.
    EvaluatedValue callee = evaluate_call(context, frame, *invoke.callee);
    return apply_value(context, frame, callee, invoke.args);
}

// ---------------------------------------------------------------------------------------
// The row bound of whole-column references

struct RowBoundWalk {
    const EvaluationContext& context;
    // Index and scope of the defined names entered so far in this walk. It ends a chain of names
    // that leads back to itself. A name met a second time adds no bound, which does not change the
    // maximum, as its first visit has already supplied one.
    std::set<std::pair<std::size_t, std::uint32_t>> visited;

    // Only whole-column areas take part, and a list without one gives no bound. For A:B, where
    // column_last_rows holds 10 for A and 25 for B, the bound is 25. Over several areas or sheets
    // the largest row wins, so one bound serves them all.
    std::optional<std::uint32_t> bound_of_list(const ReferenceList& list) {
        if (!list) return std::nullopt;
        std::optional<std::uint32_t> bound;
        const auto& sheets = context.workbook->sheets();
        auto sheet_bound = [&](std::uint64_t sheet, const runtime::CellRange& range) {
            std::uint32_t last = 0;
            if (sheet < sheets.size()) {
                const auto& extents = sheets[sheet].column_last_rows();
                // The map is ordered by column, so the scan starts at the first entry inside the
                // range and stops at the first one beyond it. Columns without an entry cost
                // nothing.
                for (auto it = extents.lower_bound(range.start_column);
                     it != extents.end() && it->first <= range.end_column; ++it)
                    last = std::max(last, it->second);
            }
            // Columns without entries, or a sheet index past the end, leave 0. Raising it to 1
            // keeps at least one row, as arrays produced by evaluation must have.
            last = std::clamp<std::uint32_t>(last, 1, range.end_row);
            bound = std::max(bound.value_or(0), last);
        };
        for (const auto& area : *list) {
            if (const auto* sheet_area = std::get_if<SheetArea>(&area)) {
                if (sheet_area->whole_column) sheet_bound(sheet_area->sheet, sheet_area->range);
            } else {
                const auto& span = std::get<runtime::SpanArea>(area);
                if (!span.whole_column) continue;
                for (std::uint64_t s = span.sheets.first; s <= span.sheets.last; ++s)
                    sheet_bound(s, span.range);
            }
        }
        return bound;
    }

    // Collects one bound for the whole-column references under a node, looking through names and
    // the unary and binary operators that work element by element. A call that is not part of a
    // reference gives none. Failures also give none, because evaluating the node afterwards
    // reports them properly.
    std::optional<std::uint32_t> walk(const EvaluationFrame& frame, const Expr& node) {
        DepthGuard guard;
        if (!guard.ok()) return std::nullopt;
        const Expr& n = without_parentheses(node);
        if (is_reference_node(n)) {
            auto list = resolve_sheet_span(context, frame, n);
            return list ? bound_of_list(*list) : std::nullopt;
        }
        if (const auto* name = n.get_if<expr::Name>()) {
            if (const Binding* binding = find_binding_of_name(frame, name->name)) {
                const auto* list = std::get_if<ReferenceList>(&binding->value);
                return list ? bound_of_list(*list) : std::nullopt;
            }
            auto hit = lookup_defined_name(context, frame, name->name);
            if (!hit || !visited.insert({hit->index, hit->scope}).second) return std::nullopt;
            const Expr* definition = definition_of(context, *hit);
            auto inner = enter_name(context, frame, hit->scope);
            if (definition == nullptr || !inner) return std::nullopt;
            return walk(*inner, *definition);
        }
        if (const auto* unary = n.get_if<expr::Unary>()) return walk(frame, *unary->operand);
        if (const auto* binary = n.get_if<expr::Binary>()) {
            auto left = walk(frame, *binary->left);
            auto right = walk(frame, *binary->right);
            if (left && right) return std::max({*left, *right, 1u});
            return left ? left : right;
        }
        return std::nullopt;
    }
};

std::expected<ArrayValue, Kind> evaluate_array_constant(const EvaluationContext& context,
                                                        const EvaluationFrame& frame,
                                                        const expr::Array& array,
                                                        ArrayFetchHint& hint) {
    // A constant must be a full rectangle. {1,2;3} has rows of 2 and 1 elements and is #VALUE!,
    // since the row-major layout has no way to express a short row.
    if (array.rows.empty() || array.rows.front().empty()) return std::unexpected(Kind::Value);
    std::size_t columns = array.rows.front().size();
    for (const auto& row : array.rows)
        if (row.size() != columns) return std::unexpected(Kind::Value);
    // Charged before memory is reserved and through the shared hint, so under a bounded hint
    // several constants in one formula add up to one total.
    if (auto refused = charge_array_size(hint, array.rows.size(), columns, context.options.limits))
        return std::unexpected(*refused);
    ArrayValue result;
    result.rows = static_cast<std::uint32_t>(array.rows.size());
    result.columns = static_cast<std::uint32_t>(columns);
    result.values.reserve(array.rows.size() * columns);
    result.exacts.reserve(array.rows.size() * columns);
    for (const auto& row : array.rows) {
        for (const auto& element : row) {
            // Elements are evaluated as scalars one row after the other, which yields the
            // row-major order. An element that gives an error stays inside the array and does not
            // fail the constant.
            EvalResult value = evaluate_scalar(context, frame, element);
            result.values.push_back(std::move(value.value));
            result.exacts.push_back(value.exact);
        }
    }
    return result;
}

// The value fallback of implicit intersection: what a node gives where a reference was
// expected but it denotes none.
EvalResult value_fallback(const EvaluationContext& context, const EvaluationFrame& frame,
                          const Expr& node, Kind resolution_error) {
    // Further @ signs are dropped here, because the intersection they ask for is already under
    // way.
    const Expr* n = &without_parentheses(node);
    while (const auto* at = n->get_if<expr::ImplicitIntersection>())
        n = &without_parentheses(*at->operand);
    if (is_reference_node(*n)) return EvalResult::error(resolution_error);
    if (const auto* qualified = n->get_if<expr::QualifiedName>()) {
        auto named = enter_qualified_name(context, frame, *qualified);
        if (!named) return EvalResult::error(named.error());
        auto list = resolve_sheet_span(context, named->frame, *named->definition);
        if (list) return intersect_with_cell(context, named->frame, *list);
        return value_fallback(context, named->frame, *named->definition, list.error());
    }
    // Bindings are not consulted. evaluate_at has dealt with a bound variable before it gets here,
    // and the frame of an entered definition has none.
    if (const auto* name = n->get_if<expr::Name>()) {
        auto hit = lookup_defined_name(context, frame, name->name);
        if (!hit) return EvalResult::error(Kind::Name);
        const Expr* definition = definition_of(context, *hit);
        if (definition == nullptr) return EvalResult::error(Kind::Name);
        auto inner = enter_name(context, frame, hit->scope);
        if (!inner) return EvalResult::error(inner.error());
        // The definition is first tried as a reference in its own frame, and only when that fails
        // is it read as a value. A name that stands for another name repeats this one level
        // deeper, which enter_name bounds.
        auto list = resolve_sheet_span(context, *inner, *definition);
        if (list) return intersect_with_cell(context, *inner, *list);
        return value_fallback(context, *inner, *definition, list.error());
    }
    if (const auto* call = n->get_if<expr::Call>()) {
        if (auto value = called_name_value(context, frame, call->name))
            return finish_result(context, frame, apply_value(context, frame, *value, call->args));
    }
    return first_element(evaluate_value(context, frame, *n));
}

EvalResult implicit_intersection(const EvaluationContext& context, const EvaluationFrame& frame,
                                 const Expr& node) {
    // The common case, a plain A1 reference, needs no area list (and no allocation).
    if (const auto* reference = without_parentheses(node).get_if<expr::Reference>()) {
        // One cell on the formula's sheet is the cell intersection reads.
        if (const CellRef* cell = own_sheet_cell(*reference))
            return fetch_single_cell(context, frame, own_sheet_key(frame, *cell));
        auto span = reference_resolution::resolve_sheet_reference(*context.workbook, frame.sheet,
                                                                  *reference, frame.shift);
        if (!span) return EvalResult::error(span.error());
        // A cell position fits one sheet only, so a reference over several sheets cannot be
        // intersected and is #VALUE!.
        if (span->sheets.is_range) return EvalResult::error(Kind::Value);
        return intersect_area_with_cell(
            context, frame, SheetArea{span->sheets.first, span->range, span->whole_column});
    }
    auto list = resolve_sheet_span(context, frame, node);
    if (!list) return value_fallback(context, frame, node, list.error());
    return intersect_with_cell(context, frame, *list);
}

EvalResult evaluate_at(const EvaluationContext& context, const EvaluationFrame& frame,
                       const Expr& operand) {
    // Nested @ signs collapse, so @@A1:A3 is read as @A1:A3.
    const Expr* n = &without_parentheses(operand);
    while (const auto* at = n->get_if<expr::ImplicitIntersection>())
        n = &without_parentheses(*at->operand);
    if (is_reference_node(*n) || n->kind() == ExprKind::QualifiedName)
        return implicit_intersection(context, frame, *n);
    if (const auto* name = n->get_if<expr::Name>()) {
        // A bound variable is finished here because the fallback behind implicit_intersection
        // looks for defined names only and would answer #NAME?. A variable bound to a range still
        // meets the formula's cell inside finish_result.
        if (const Binding* binding = find_binding_of_name(frame, name->name))
            return finish_result(context, frame, binding->value);
        return implicit_intersection(context, frame, *n);
    }
    if (const auto* call = n->get_if<expr::Call>()) {
        if (auto value = called_name_value(context, frame, call->name))
            return finish_result(context, frame, apply_value(context, frame, *value, call->args));
    }
    // Operators, array constants and calls of built-ins have no position to intersect, so their
    // top-left value is taken.
    return first_element(evaluate_value(context, frame, *n));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hubs

std::expected<ReferenceList, Kind> resolve_sheet_span(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      const Expr& node) {
    // The guard holds one level until this call returns. Unions, names and calls recurse through
    // here, and this is what ends a nesting that is too deep with an error value.
    DepthGuard guard;
    if (!guard.ok()) return std::unexpected(kNesting);
    const Expr& n = without_parentheses(node);
    switch (n.kind()) {
        case ExprKind::Reference: {
            GRIDMINT_TRY_BIND(span, reference_resolution::resolve_sheet_reference(
                                        *context.workbook, frame.sheet,
                                        *n.get_if<expr::Reference>(), frame.shift));
            // The whole sheet span stays one entry in the list. Code that needs a single SheetArea
            // recognises the other alternative and refuses it.
            if (span->sheets.is_range)
                return ReferenceList(std::vector<runtime::ReferenceArea>{*span});
            return runtime::single_sheet_of_span(*span);
        }
        case ExprKind::StructuredReference:
            return reference_resolution::resolve_reference(*context.workbook,
                                                           {frame.sheet, frame.row, frame.column},
                                                           *n.get_if<expr::StructuredReference>());
        case ExprKind::Union: {
            const auto& u = *n.get_if<expr::Union>();
            auto left = resolve_sheet_span(context, frame, *u.left);
            // The left operand is resolved first and its error wins, so the right one costs
            // nothing when the left has failed. Intersections and computed ranges follow the same
            // order.
            if (!left) return left;
            auto right = resolve_sheet_span(context, frame, *u.right);
            if (!right) return right;
            return reference_resolution::resolve_area(std::move(*left), std::move(*right));
        }
        case ExprKind::Intersection: {
            const auto& x = *n.get_if<expr::Intersection>();
            auto left = resolve_sheet_span(context, frame, *x.left);
            if (!left) return left;
            auto right = resolve_sheet_span(context, frame, *x.right);
            if (!right) return right;
            // The cost depends on how many pairs of areas must be compared, so that count is
            // charged before the intersection is made. Frames with charge_iterations off, such as
            // the pre-pass of evaluate_value, skip the charge because the same node is resolved
            // again afterwards.
            GRIDMINT_TRY_BIND(pairs, reference_resolution::resolve_bounds(*left, *right));
            if (frame.charge_iterations &&
                !charge_function_iterations(frame.work(), context.options.limits, *pairs))
                return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
            return reference_resolution::resolve_name_area(
                *left, *right, context.options.limits.max_reference_areas, frame.cancellation);
        }
        case ExprKind::Name: {
            const auto& name = n.get_if<expr::Name>()->name;
            if (const Binding* binding = find_binding_of_name(frame, name)) {
                // A variable bound to a scalar, an array or a callable is #VALUE! and not #NAME?,
                // because the name exists but is no reference.
                if (const auto* list = std::get_if<ReferenceList>(&binding->value)) return *list;
                return std::unexpected(Kind::Value);
            }
            auto hit = lookup_defined_name(context, frame, name);
            if (!hit) return std::unexpected(Kind::Name);
            const Expr* definition = definition_of(context, *hit);
            if (definition == nullptr) return std::unexpected(Kind::Name);
            GRIDMINT_TRY_BIND(inner, enter_name(context, frame, hit->scope));
            return resolve_sheet_span(context, *inner, *definition);
        }
        case ExprKind::QualifiedName: {
            GRIDMINT_TRY_BIND(
                named, enter_qualified_name(context, frame, *n.get_if<expr::QualifiedName>()));
            return resolve_sheet_span(context, named->frame, *named->definition);
        }
        case ExprKind::Call: {
            // A LET or a called name whose value is a reference.
            if (!frame.resolve_calls) return std::unexpected(Kind::Value);
            // The call is really evaluated here, so resolving a node can read cells and use up
            // budget. Frames with resolve_calls off are turned away before that happens.
            EvaluatedValue value = evaluate_call(context, frame, n);
            if (auto* list = std::get_if<ReferenceList>(&value)) return std::move(*list);
            // An error that the call gives keeps its kind. Any other result that is no reference,
            // an array included, is #VALUE!.
            if (auto* scalar = std::get_if<EvalResult>(&value); scalar && scalar->value.is_error())
                return std::unexpected(scalar->value.as_error());
            return std::unexpected(Kind::Value);
        }
        case ExprKind::ExternalReference:
            return std::unexpected(Kind::Unsupported);  // never opened
        case ExprKind::RangeExpr: {
            // ":" between computed references: the rectangle spanning both operands.
            const auto& range = *n.get_if<expr::RangeExpr>();
            auto left = resolve_sheet_span(context, frame, *range.left);
            if (!left) return left;
            auto right = resolve_sheet_span(context, frame, *range.right);
            if (!right) return right;
            // An operand may hold several areas, so each is reduced to one bounding area before
            // the two are joined. Areas on different sheets have no common rectangle and are
            // #VALUE!.
            GRIDMINT_TRY_BIND(a, runtime::bounding_reference_area(*left));
            GRIDMINT_TRY_BIND(b, runtime::bounding_reference_area(*right));
            if (a->sheet != b->sheet) return std::unexpected(Kind::Value);
            // Taking the minimum and maximum of each edge makes the order of the operands
            // irrelevant: both (B3:C4):A1 and A1:(B3:C4) give A1:C4.
            SheetArea spanned{a->sheet,
                              {std::min(a->range.start_row, b->range.start_row),
                               std::min(a->range.start_column, b->range.start_column),
                               std::max(a->range.end_row, b->range.end_row),
                               std::max(a->range.end_column, b->range.end_column)},
                              false};
            // The mark makes readers cut the area at the row bound instead of reading it to the
            // last row, so it is kept only if the joined rectangle runs from row 1 to max_area_row
            // and one side already had it.
            spanned.whole_column = (a->whole_column || b->whole_column) &&
                                   spanned.range.start_row == 1 &&
                                   spanned.range.end_row == runtime::max_area_row;
            return runtime::reference_from_area(spanned);
        }
        case ExprKind::Spill:
            return spill_reference(context, frame, *n.get_if<expr::Spill>()->operand);
        case ExprKind::ErrorLiteral:
            return std::unexpected(n.get_if<expr::ErrorLiteral>()->kind);
        default:
            return std::unexpected(Kind::Value);
    }
}

std::optional<std::expected<SheetArea, Kind>> resolve_single_sheet_reference(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node) {
    const Expr& n = without_parentheses(node);
    const auto* reference = n.get_if<expr::Reference>();
    // An empty result means that the node is not of the kind handled here, which differs from an
    // error: the caller has to resolve it another way. References over a span of sheets are among
    // these.
    if (reference == nullptr || reference->last_sheet) return std::nullopt;
    DepthGuard guard;  // as resolve_sheet_span enters one level
    if (!guard.ok()) return std::unexpected(kNesting);
    if (!reference->sheet) {
        // A block of the formula's own sheet (the commonest argument of a sum): its corners
        // moved by the frame's shift and put in order, as the resolution moves and orders them.
        if (const auto* block = std::get_if<reference_area::CellBlock>(&reference->area)) {
            // The corners are ordered only after the move, because a shift can swap them. With a
            // relative first row 3, an absolute last row 5 and a shift of 4 rows, the corners land
            // on rows 7 and 5, and the area runs from 5 to 7.
            const CellKey a = own_sheet_key(frame, block->first);
            const CellKey b = own_sheet_key(frame, block->last);
            return SheetArea{frame.sheet,
                             {std::min(a.row, b.row), std::min(a.column, b.column),
                              std::max(a.row, b.row), std::max(a.column, b.column)},
                             false};
        }
    }
    GRIDMINT_TRY_BIND(span, reference_resolution::resolve_sheet_reference(
                                *context.workbook, frame.sheet, *reference, frame.shift));
    // Taking the first sheet is enough, since references with a last_sheet were turned away at the
    // top.
    return SheetArea{span->sheets.first, span->range, span->whole_column};
}

namespace {

bool is_additive(BinaryOperator op) {
    return op == BinaryOperator::Add || op == BinaryOperator::Subtract;
}

// The value of an operator other than + and -, whose result never has an exact decimal.
EvalValue evaluate_non_additive(const EvaluationContext& context, const EvaluationFrame& frame,
                                const expr::Binary& binary) {
    EvalValue left = evaluate_scalar_value(context, frame, *binary.left);
    EvalValue right = evaluate_scalar_value(context, frame, *binary.right);
    // Two numbers take the short way: finite_arithmetic first, then apply_binary_to_numbers for
    // what it declines. Operands of other kinds, and pairs for which both give nothing, go through
    // evaluate_binary with the text limit and semantics.
    if (left.is_number() && right.is_number()) {
        if (auto number = finite_arithmetic(binary.op, left.as_number(), right.as_number()))
            return EvalValue::number(*number);
        if (auto value = apply_binary_to_numbers(binary.op, left.as_number(), right.as_number()))
            return std::move(*value);
    }
    return std::move(evaluate_binary(binary.op, EvalResult::of(std::move(left)),
                                     EvalResult::of(std::move(right)),
                                     context.options.limits.max_text_bytes,
                                     context.options.semantics, context.text_reading())
                         .value);
}

// Two numbers without exact decimals through + or -: the sum has none either.
EvalResult added_numbers(BinaryOperator op, double a, double b) {
    if (auto number = finite_arithmetic(op, a, b)) return EvalResult::number(*number);
    // Reached when finite_arithmetic gives no number. The dereference needs
    // apply_binary_to_numbers to have an answer for the operator, which the callers secure by
    // passing + and - only.
    return {std::nullopt, *apply_binary_to_numbers(op, a, b)};
}

}  // namespace

EvalResult evaluate_scalar(const EvaluationContext& context, const EvaluationFrame& frame,
                           const Expr& node) {
    DepthGuard guard;
    if (!guard.ok()) return EvalResult::error(kNesting);
    const Expr& n = without_parentheses(node);
    switch (n.kind()) {
        case ExprKind::NumberLiteral: {
            const auto& literal = *n.get_if<expr::NumberLiteral>();
            return EvalResult::number(literal.value, literal.exact);
        }
        case ExprKind::TextLiteral:
            return EvalResult::of(EvalValue::text(n.get_if<expr::TextLiteral>()->text));
        case ExprKind::LogicalLiteral:
            return EvalResult::of(EvalValue::logical(n.get_if<expr::LogicalLiteral>()->value));
        case ExprKind::ErrorLiteral:
            return EvalResult::error(n.get_if<expr::ErrorLiteral>()->kind);
        case ExprKind::Omitted:
            return EvalResult::of(EvalValue::blank());
        case ExprKind::Reference:
        case ExprKind::StructuredReference:
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::Spill:
        case ExprKind::RangeExpr:
            // Where one value is wanted, a range meets the formula's cell: A1:A3 read by a formula
            // in B2 gives A2.
            return implicit_intersection(context, frame, n);
        case ExprKind::ImplicitIntersection:
            return evaluate_at(context, frame, *n.get_if<expr::ImplicitIntersection>()->operand);
        case ExprKind::Name: {
            const auto& name = n.get_if<expr::Name>()->name;
            // The binding may hold an array, a reference or a callable. finish_result takes the
            // first element, intersects, or answers #VALUE!, so no array or area leaves this
            // function.
            if (const Binding* binding = find_binding_of_name(frame, name))
                return finish_result(context, frame, binding->value);
            auto hit = lookup_defined_name(context, frame, name);
            if (!hit) return EvalResult::error(Kind::Name);
            const Expr* definition = definition_of(context, *hit);
            if (definition == nullptr) return EvalResult::error(Kind::Name);
            auto inner = enter_name(context, frame, hit->scope);
            if (!inner) return EvalResult::error(inner.error());
            return evaluate_scalar(context, *inner, *definition);
        }
        case ExprKind::QualifiedName: {
            auto named = enter_qualified_name(context, frame, *n.get_if<expr::QualifiedName>());
            if (!named) return EvalResult::error(named.error());
            return evaluate_scalar(context, named->frame, *named->definition);
        }
        case ExprKind::Call:
            return evaluate_scalar_call(context, frame, *n.get_if<expr::Call>());
        case ExprKind::FunctionValue:
        case ExprKind::Invoke:
            return finish_result(context, frame, evaluate_call(context, frame, n));
        case ExprKind::Unary: {
            const auto& unary = *n.get_if<expr::Unary>();
            return evaluate_unary(unary.op, evaluate_scalar(context, frame, *unary.operand),
                                  context.text_reading());
        }
        case ExprKind::Binary: {
            const auto& binary = *n.get_if<expr::Binary>();
            // Only + and - carry the operands' exact decimals into their result.
            if (!is_additive(binary.op))
                return {std::nullopt, evaluate_non_additive(context, frame, binary)};
            // A sum has an exact decimal only when both operands have one.
            EvalResult left = evaluate_scalar(context, frame, *binary.left);
            // The left operand decides how the right one is read: without a decimal on the left,
            // evaluate_scalar_value is enough and no decimal is fetched for nothing. The left side
            // is evaluated first on both paths, so cells are charged in the same order either way.
            if (!left.exact) {
                // Then it has none, and two numbers are added as they are.
                EvalValue right = evaluate_scalar_value(context, frame, *binary.right);
                if (left.value.is_number() && right.is_number())
                    return added_numbers(binary.op, left.value.as_number(), right.as_number());
                return evaluate_binary(binary.op, std::move(left), EvalResult::of(std::move(right)),
                                       context.options.limits.max_text_bytes,
                                       context.options.semantics, context.text_reading());
            }
            EvalResult right = evaluate_scalar(context, frame, *binary.right);
            // Without the right operand's decimal the sum has none either: two numbers are
            // added as they are, as above.
            if (!right.exact && left.value.is_number() && right.value.is_number())
                return added_numbers(binary.op, left.value.as_number(), right.value.as_number());
            return evaluate_binary(binary.op, std::move(left), std::move(right),
                                   context.options.limits.max_text_bytes, context.options.semantics,
                                   context.text_reading());
        }
        case ExprKind::Array:
        case ExprKind::ExternalReference:
            // An array constant is refused where a scalar is evaluated directly. Callers that can
            // take an array get it from evaluate_node, which builds it.
            return EvalResult::error(Kind::Unsupported);
        case ExprKind::Parenthesized:
            break;
    }
    // Parenthesized is the one kind that breaks out of the switch, and without_parentheses has
    // already removed it, so getting here means that this rule no longer holds.
    throw std::logic_error("parentheses were looked through");
}

EvalValue evaluate_scalar_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                const Expr& node) {
    // The branches below spare the result object and its decimal for frequent nodes: a cell of the
    // formula's own sheet, a number literal and an operator other than + and -. Each takes one
    // depth level, as evaluate_scalar would, so the nesting error appears at the same depth. Other
    // nodes are passed on with the node unchanged.
    const Expr& n = without_parentheses(node);
    if (const auto* reference = n.get_if<expr::Reference>()) {
        if (const CellRef* cell = own_sheet_cell(*reference)) {
            DepthGuard guard;  // as evaluate_scalar enters one level
            if (!guard.ok()) return EvalValue::error(kNesting);
            return fetch_single_cell_value(context, frame, own_sheet_key(frame, *cell));
        }
    } else if (const auto* literal = n.get_if<expr::NumberLiteral>()) {
        DepthGuard guard;
        if (!guard.ok()) return EvalValue::error(kNesting);
        return EvalValue::number(literal->value);
    } else if (const auto* binary = n.get_if<expr::Binary>();
               binary != nullptr && !is_additive(binary->op)) {
        // A condition of IF, most often: evaluate_scalar's step for it, without the result.
        DepthGuard guard;
        if (!guard.ok()) return EvalValue::error(kNesting);
        return evaluate_non_additive(context, frame, *binary);
    }
    return std::move(evaluate_scalar(context, frame, node).value);
}

std::expected<ExactNumber, Kind> evaluate_number(const EvaluationContext& context,
                                                 const EvaluationFrame& frame, const Expr& node) {
    EvalResult result = evaluate_scalar(context, frame, node);
    // Only a value that is already a number keeps its decimal. A value that has to be coerced,
    // such as the text 1.5, gets none, as the coercion yields a double alone.
    if (result.value.is_number()) return ExactNumber{result.value.as_number(), result.exact};
    GRIDMINT_TRY_BIND(number, runtime::coerce_to_number(result.value, context.text_reading()));
    return ExactNumber{*number, std::nullopt};
}

std::expected<ArrayValue, Kind> evaluate_value(const EvaluationContext& context,
                                               const EvaluationFrame& frame, const Expr& node) {
    // The tree is walked for a row bound before anything is read, so that in A:A*B:B both columns
    // are cut at the same row and their shapes agree. The pre-pass runs on a copy of the frame
    // that charges no iterations, because names and intersections are charged when they are
    // evaluated below.
    RowBoundWalk walk{context, {}};
    EvaluationFrame pre_pass = frame;
    pre_pass.charge_iterations = false;
    auto bound = walk.walk(pre_pass, node);
    // With a bound, the arrays built under this hint add up to one total against max_array_cells.
    // Without one, each array is measured by itself.
    ArrayFetchHint hint =
        bound ? ArrayFetchHint::with_row_bound(*bound) : ArrayFetchHint::unbounded();
    return evaluate_node(context, frame, node, hint);
}

std::expected<ArrayValue, Kind> evaluate_node(const EvaluationContext& context,
                                              const EvaluationFrame& frame, const Expr& node,
                                              ArrayFetchHint& hint) {
    DepthGuard guard;
    if (!guard.ok()) return std::unexpected(kNesting);
    const Expr& n = without_parentheses(node);
    switch (n.kind()) {
        case ExprKind::Reference:
        case ExprKind::StructuredReference:
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::Spill:
        case ExprKind::RangeExpr: {
            GRIDMINT_TRY_BIND(list, resolve_sheet_span(context, frame, n));
            auto area = runtime::single_reference_area(std::move(*list));
            // Kinds other than #REF! are folded into #VALUE!, whatever reason the list had for not
            // being one area.
            if (!area) return std::unexpected(area.error() == Kind::Ref ? Kind::Ref : Kind::Value);
            return fetch_area_values(context, frame, *area, hint);
        }
        case ExprKind::Name: {
            const auto& name = n.get_if<expr::Name>()->name;
            if (const Binding* binding = find_binding_of_name(frame, name))
                return materialize_result(context, frame, binding->value, hint);
            auto hit = lookup_defined_name(context, frame, name);
            if (!hit) return std::unexpected(Kind::Name);
            const Expr* definition = definition_of(context, *hit);
            if (definition == nullptr) return std::unexpected(Kind::Name);
            GRIDMINT_TRY_BIND(inner, enter_name(context, frame, hit->scope));
            // The same hint goes into the definition, so whole columns behind the name are cut at
            // the common bound and its arrays count towards the same total.
            return evaluate_node(context, *inner, *definition, hint);
        }
        case ExprKind::QualifiedName: {
            GRIDMINT_TRY_BIND(
                named, enter_qualified_name(context, frame, *n.get_if<expr::QualifiedName>()));
            return evaluate_node(context, named->frame, *named->definition, hint);
        }
        case ExprKind::Call:
        case ExprKind::Invoke:
            // The call is given no hint. Only a reference it returns is read under this one, so a
            // whole-column result is cut at the bound of the surrounding expression.
            return materialize_result(context, frame, evaluate_call(context, frame, n), hint);
        case ExprKind::ImplicitIntersection:
            return ArrayValue::single(
                evaluate_at(context, frame, *n.get_if<expr::ImplicitIntersection>()->operand));
        case ExprKind::Unary: {
            const auto& unary = *n.get_if<expr::Unary>();
            auto operand = evaluate_node(context, frame, *unary.operand, hint);
            if (!operand) return operand;
            // The result counts as an array in its own right and is charged before the operator is
            // applied. Under a bounded hint a chain such as --A:A therefore adds the size once per
            // operator.
            if (auto refused = charge_array_size(hint, operand->rows, operand->columns,
                                                 context.options.limits))
                return std::unexpected(*refused);
            return apply_unary_to_array(unary.op, std::move(*operand), context.text_reading());
        }
        case ExprKind::Binary: {
            const auto& binary = *n.get_if<expr::Binary>();
            auto left = evaluate_node(context, frame, *binary.left, hint);
            if (!left) return left;
            auto right = evaluate_node(context, frame, *binary.right, hint);
            if (!right) return right;
            return apply_binary_to_arrays(binary.op, *left, *right, context.options.limits,
                                          context.options.semantics, hint, context.text_reading());
        }
        case ExprKind::Array:
            return evaluate_array_constant(context, frame, *n.get_if<expr::Array>(), hint);
        default:
            // Literals, omitted arguments and the kinds that evaluate_scalar refuses become a 1 x
            // 1 array. Their errors sit inside the array instead of failing the evaluation.
            return ArrayValue::single(evaluate_scalar(context, frame, n));
    }
}

// Gives a node's value without forcing it into one form: a reference stays a list of areas, a
// LAMBDA a callable and an omitted argument Missing. The caller picks the conversion,
// finish_result for one value or materialize_result for an array.
EvaluatedValue evaluate_call(const EvaluationContext& context, const EvaluationFrame& frame,
                             const Expr& node) {
    DepthGuard guard;
    if (!guard.ok()) return error_value(kNesting);
    const Expr& n = without_parentheses(node);
    switch (n.kind()) {
        case ExprKind::Omitted:
            return Missing{};
        case ExprKind::Name: {
            const auto& name = n.get_if<expr::Name>()->name;
            if (const Binding* binding = find_binding_of_name(frame, name)) return binding->value;
            auto hit = lookup_defined_name(context, frame, name);
            if (!hit) return error_value(Kind::Name);
            const Expr* definition = definition_of(context, *hit);
            if (definition == nullptr) return error_value(Kind::Name);
            // Asked before enter_name, so a LAMBDA behind a name is returned even at the name
            // depth limit, and the frame passed is still the caller's. Definitions of other kinds
            // are evaluated in a frame of their own.
            if (auto callable = lambda_of_definition(context, frame, *hit, *definition))
                return std::move(*callable);
            auto inner = enter_name(context, frame, hit->scope);
            if (!inner) return error_value(inner.error());
            return evaluate_call(context, *inner, *definition);
        }
        case ExprKind::QualifiedName: {
            auto named = enter_qualified_name(context, frame, *n.get_if<expr::QualifiedName>());
            if (!named) return error_value(named.error());
            if (auto callable =
                    lambda_of_definition(context, frame, named->hit, *named->definition))
                return std::move(*callable);
            return evaluate_call(context, named->frame, *named->definition);
        }
        case ExprKind::FunctionValue: {
            auto callable = std::make_shared<CallableValue>();
            // A function named without a call becomes a callable with only builtin set. The name
            // is copied into it, so the callable does not depend on the expression tree staying
            // alive.
            callable->builtin = std::string(n.get_if<expr::FunctionValue>()->name);
            return std::shared_ptr<const CallableValue>(std::move(callable));
        }
        case ExprKind::Call:
            return evaluate_call_node(context, frame, *n.get_if<expr::Call>());
        case ExprKind::Invoke:
            return evaluate_invoke(context, frame, *n.get_if<expr::Invoke>());
        case ExprKind::Reference:
        case ExprKind::StructuredReference:
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::Spill:
        case ExprKind::RangeExpr: {
            auto list = resolve_sheet_span(context, frame, n);
            if (!list) return error_value(list.error());
            return std::move(*list);
        }
        case ExprKind::NumberLiteral:
        case ExprKind::TextLiteral:
        case ExprKind::LogicalLiteral:
        case ExprKind::ErrorLiteral:
            return evaluate_scalar(context, frame, n);
        default: {
            // Operators, array constants and @ yield values and no reference, so they are
            // evaluated as arrays with a row bound of their own. from_array turns a one-cell
            // outcome back into a scalar.
            auto array = evaluate_value(context, frame, n);
            if (!array) return error_value(array.error());
            return from_array(std::move(*array));
        }
    }
}

EvalResult finish_result(const EvaluationContext& context, const EvaluationFrame& frame,
                         EvaluatedValue value) {
    // The numbers are the positions of the alternatives in EvaluatedValue: missing, scalar, array,
    // reference, callable. Reordering that type would silently change the meaning of this switch,
    // of the one in materialize_result and of the tests for 4 in the formula entry points.
    switch (value.index()) {
        case 0:
            return EvalResult::of(EvalValue::blank());
        case 1:
            return std::get<EvalResult>(std::move(value));
        case 2: {
            const auto& array = *std::get<std::shared_ptr<const ArrayValue>>(value);
            if (array.values.empty()) return EvalResult::error(Kind::Value);
            return array.element(0);
        }
        case 3:
            // A reference is read at the formula's own position, not at its first cell, which is
            // how A1:A3 and an array with the same values can give different scalars.
            return intersect_with_cell(context, frame, std::get<ReferenceList>(value));
        default:
            return EvalResult::error(Kind::Value);
    }
}

std::expected<ArrayValue, Kind> materialize_result(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   EvaluatedValue value, ArrayFetchHint& hint) {
    switch (value.index()) {
        case 0:
            return ArrayValue::single(EvalResult::of(EvalValue::blank()));
        case 1:
            return ArrayValue::single(std::get<EvalResult>(std::move(value)));
        case 2:
            // The array is shared and const, so this makes a full copy that the caller may change
            // or move from.
            return *std::get<std::shared_ptr<const ArrayValue>>(value);
        case 3: {
            const auto& list = std::get<ReferenceList>(value);
            if (!list) return std::unexpected(Kind::Ref);
            if (list->size() != 1) return std::unexpected(Kind::Value);
            const auto* area = std::get_if<SheetArea>(&list->front());
            if (area == nullptr) return std::unexpected(Kind::Value);
            return fetch_area_values(context, frame, *area, hint);
        }
        default:
            // A callable becomes a one-cell array that holds #VALUE!, whereas an unusable
            // reference above fails the whole conversion.
            return ArrayValue::single(EvalResult::error(Kind::Value));
    }
}

std::expected<ArrayValue, Kind> fetch_area_values(const EvaluationContext& context,
                                                  const EvaluationFrame& frame,
                                                  const SheetArea& area, ArrayFetchHint& hint) {
    ArrayValue result;
    // begin fixes the shape and reserves memory, and append adds each cell to both lists at once,
    // so values and exacts keep the same length. The returned true tells the walk to go on, as no
    // cell ends this read early.
    auto begin = [&](std::uint64_t rows, std::uint64_t columns) {
        result.rows = static_cast<std::uint32_t>(rows);
        result.columns = static_cast<std::uint32_t>(columns);
        result.values.reserve(rows * columns);
        result.exacts.reserve(rows * columns);
    };
    auto append = [&](CellResult cell) {
        result.exacts.push_back(cell.exact);
        result.values.push_back(std::move(cell.value));
        return true;
    };
    GRIDMINT_TRY_BIND(walked, walk_area_cells(context, frame, area, hint, true, begin, append));
    return result;
}

std::expected<bool, Kind> for_each_area_value(
    const EvaluationContext& context, const EvaluationFrame& frame, const SheetArea& area,
    ArrayFetchHint& hint,
    const std::function<bool(const EvalValue&, const std::optional<Decimal>&)>& visit,
    bool with_exact) {
    // No array is built, so the size callback does nothing, and the answer of visit alone decides
    // whether the walk goes on.
    return walk_area_cells(
        context, frame, area, hint, with_exact, [](std::uint64_t, std::uint64_t) {},
        [&](const CellResult& cell) { return visit(cell.value, cell.exact); });
}

// Hands an argument's values to visit one at a time. A reference, or a call that returns one, is
// read cell by cell without holding an array in memory; other arguments are evaluated to an array
// first. A visit that returns false ends the loop early, and this counts as success.
std::expected<void, Kind> for_each_argument_value(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node,
    const std::function<bool(const EvalValue&, const std::optional<Decimal>&)>& visit,
    bool with_exact) {
    const Expr& n = without_parentheses(node);
    if (is_reference_node(n) || n.is<expr::Call>()) {
        // Missing is a mere filler for reference nodes, which are resolved below and not
        // evaluated. Afterwards list is set exactly when there is a reference to read, be it from
        // the node or from the call.
        EvaluatedValue value =
            is_reference_node(n) ? EvaluatedValue(Missing{}) : evaluate_call(context, frame, n);
        std::optional<std::expected<ReferenceList, Kind>> list;
        if (is_reference_node(n))
            list = resolve_sheet_span(context, frame, n);
        else if (auto* reference = std::get_if<ReferenceList>(&value))
            list = std::move(*reference);
        if (list) {
            if (!*list) return std::unexpected(list->error());
            auto area = runtime::single_reference_area(std::move(**list));
            if (!area) return std::unexpected(area.error() == Kind::Ref ? Kind::Ref : Kind::Value);
            const auto& r = area->range;
            std::uint32_t last_row = r.end_row;
            ArrayFetchHint hint;
            // The bound is taken from this area alone, since the values are visited one by one and
            // need not match the shape of another operand.
            if (area->whole_column) {
                RowBoundWalk walk{context, {}};
                auto bound = walk.bound_of_list(runtime::reference_from_area(*area));
                if (!bound) return std::unexpected(Kind::Unsupported);
                last_row = std::min(last_row, *bound);
            }
            // The size is worked out in 64 bits and charged as a whole before the first read.
            // A1:C10 gives (10 - 1 + 1) x (3 - 1 + 1) = 30 cells.
            if (auto refused = charge_array_size(hint, std::uint64_t{last_row} - r.start_row + 1,
                                                 std::uint64_t{r.end_column} - r.start_column + 1,
                                                 context.options.limits))
                return std::unexpected(*refused);
            RangeCellReader reader(context, area->sheet);
            // Visits row by row, in the row-major order an array would have. Cancellation and the
            // cell budget are tested for each cell, so a long read can be stopped partway, after
            // visit has already seen some values.
            for (std::uint32_t row = r.start_row; row <= last_row; ++row) {
                for (std::uint32_t column = r.start_column; column <= r.end_column; ++column) {
                    if (frame.cancellation())
                        return std::unexpected(
                            resource_limit(CalculationLimitKind::FunctionIterations));
                    if (!charge_fetched_cell(frame.work(), context.options.limits))
                        return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
                    CellResult cell = reader.read(row, column, with_exact);
                    if (!visit(cell.value, cell.exact)) return {};
                }
            }
            return {};
        }
        ArrayFetchHint hint;
        // list was not set, so value still holds the call's untouched result and can be moved from
        // now.
        GRIDMINT_TRY_BIND(array, materialize_result(context, frame, std::move(value), hint));
        for (std::size_t i = 0; i < array->values.size(); ++i)
            if (!visit(array->values[i], array->exacts[i])) break;
        return {};
    }
    GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, n));
    for (std::size_t i = 0; i < array->values.size(); ++i)
        if (!visit(array->values[i], array->exacts[i])) break;
    return {};
}

namespace {

// A call at the root of a formula that general evaluation handles: LET, LAMBDA, REDUCE, or
// a name a binding or a defined name stands for.
bool is_general_call(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::string_view name, BuiltinRoute::To to) {
    // The built-in route settles the answer without a name lookup. A name that hides LET, LAMBDA
    // or REDUCE is still honoured, because evaluate_call asks for bindings and defined names
    // before it uses the built-in.
    if (to == BuiltinRoute::To::Let || to == BuiltinRoute::To::Lambda ||
        to == BuiltinRoute::To::Reduce)
        return true;
    // Most formulas stand outside LET and LAMBDA in workbooks that define no names.
    if (!frame.bindings && context.workbook->defined_names().empty()) return false;
    if (find_binding_of_name(frame, name)) return true;
    auto hit = lookup_defined_name(context, frame, name);
    // A defined name without a parsed definition does not count, because a call of it goes on to
    // the built-ins, just as resolve_defined_name decides.
    return hit && definition_of(context, *hit) != nullptr;
}

// The root of a formula that general evaluation handles.
bool is_general_root(const EvaluationContext& context, const EvaluationFrame& frame,
                     const Expr& root, bool direct) {
    switch (root.kind()) {
        case ExprKind::FunctionValue:
        case ExprKind::Invoke:
            return true;
        case ExprKind::Name: {
            // With direct set, a name goes to general evaluation without a lookup here, since
            // evaluate_call does its own and reports #NAME? when nothing is found.
            if (direct) return true;
            const auto& name = root.get_if<expr::Name>()->name;
            if (find_binding_of_name(frame, name)) return true;
            auto hit = lookup_defined_name(context, frame, name);
            return hit && definition_of(context, *hit) != nullptr;
        }
        case ExprKind::Call: {
            const auto& call = *root.get_if<expr::Call>();
            return is_general_call(context, frame, call.name, route_of_call(call).to);
        }
        default:
            return false;
    }
}

}  // namespace

std::expected<ArrayValue, Kind> evaluate_formula(const EvaluationContext& context,
                                                 const EvaluationFrame& frame, const Expr& root) {
    const Expr& n = without_parentheses(root);
    // Other roots need no unconverted value, so they go straight to the array form, where the row
    // bound is worked out over the whole formula.
    if (!is_general_root(context, frame, n, false)) return evaluate_value(context, frame, n);
    EvaluatedValue value = evaluate_call(context, frame, n);
    // Alternative 4 is a callable. A formula that ends in a function, such as a bare LAMBDA, gives
    // the Calc error, while a callable met deeper inside a formula becomes #VALUE!. The test must
    // therefore come before the conversion.
    if (value.index() == 4) return ArrayValue::single(EvalResult::error(Kind::Calc));
    ArrayFetchHint hint;
    return materialize_result(context, frame, std::move(value), hint);
}

EvalResult evaluate_formula_scalar(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const Expr& root) {
    const Expr& n = without_parentheses(root);
    if (const auto* call = n.get_if<expr::Call>()) {
        // The route is worked out once for both questions. A call that no binding or
        // defined name shadows is evaluate_scalar's step for it.
        const BuiltinRoute route = route_of_call(*call);
        if (!is_general_call(context, frame, call->name, route.to)) {
            // Stands in for the level that evaluate_scalar would have taken for this node, so the
            // shortcut does not allow a deeper nesting.
            DepthGuard guard;
            if (!guard.ok()) return EvalResult::error(kNesting);
            return evaluate_scalar_builtin_call(context, frame, *call, route);
        }
    } else if (!is_general_root(context, frame, n, true)) {
        return evaluate_scalar(context, frame, n);
    }
    EvaluatedValue value = evaluate_call(context, frame, n);
    // Tested before finish_result, which would answer #VALUE! for a callable.
    if (value.index() == 4) return EvalResult::error(Kind::Calc);
    return finish_result(context, frame, std::move(value));
}

}  // namespace gridmint::calculation::eval::expression

namespace gridmint::calculation::eval::expression {

namespace {

// The values are moved out and the decimals are discarded with the rest of the array, so the
// caller must be done with the array it passes in.
ArgumentValues without_decimals(ArrayValue array) {
    return {std::move(array.values), array.rows, array.columns};
}

std::expected<SheetArea, Kind> one_area(std::expected<ReferenceList, Kind> list) {
    if (!list) return std::unexpected(list.error());
    auto area = runtime::single_reference_area(std::move(*list));
    // An error from resolving the list has already been returned unchanged. Here only #REF! is
    // kept, and other reasons for not being one area become #VALUE!.
    if (!area) return std::unexpected(area.error() == Kind::Ref ? Kind::Ref : Kind::Value);
    return *area;
}

std::expected<SheetArea, Kind> one_area_of_value(EvaluatedValue value, bool errors_pass) {
    // Only a reference can give an area. With errors_pass off, an error scalar is treated like
    // other plain values and becomes #VALUE!.
    if (auto* list = std::get_if<ReferenceList>(&value)) return one_area(std::move(*list));
    if (auto* scalar = std::get_if<EvalResult>(&value);
        errors_pass && scalar && scalar->value.is_error())
        return std::unexpected(scalar->value.as_error());
    return std::unexpected(Kind::Value);
}

}  // namespace

// Finds the one area a node denotes without reading the cells of that area, for callers that need
// the position and not the contents. Arguments on the way, such as the index of CHOOSE, may still
// be evaluated. Nodes that yield a value are #VALUE! and are not converted.
std::expected<SheetArea, Kind> evaluate_reference(const EvaluationContext& context,
                                                  const EvaluationFrame& frame, const Expr& node) {
    DepthGuard guard;
    if (!guard.ok()) return std::unexpected(kNesting);
    const Expr& n = without_parentheses(node);
    switch (n.kind()) {
        case ExprKind::Reference: {
            GRIDMINT_TRY_BIND(span, reference_resolution::resolve_sheet_reference(
                                        *context.workbook, frame.sheet,
                                        *n.get_if<expr::Reference>(), frame.shift));
            // A span of sheets is #UNSUPPORTED! when written directly, whereas one that arrives
            // through one_area is folded into #REF! or #VALUE!.
            if (span->sheets.is_range || span->sheets.first != span->sheets.last)
                return std::unexpected(Kind::Unsupported);
            return SheetArea{span->sheets.first, span->range, span->whole_column};
        }
        case ExprKind::StructuredReference:
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::Spill:
        case ExprKind::RangeExpr:
            return one_area(resolve_sheet_span(context, frame, n));
        case ExprKind::Name: {
            const auto& name = n.get_if<expr::Name>()->name;
            if (const Binding* binding = find_binding_of_name(frame, name))
                return one_area_of_value(binding->value, false);
            auto hit = lookup_defined_name(context, frame, name);
            if (!hit) return std::unexpected(Kind::Name);
            const Expr* definition = definition_of(context, *hit);
            if (definition == nullptr) return std::unexpected(Kind::Name);
            GRIDMINT_TRY_BIND(inner, enter_name(context, frame, hit->scope));
            return evaluate_reference(context, *inner, *definition);
        }
        case ExprKind::QualifiedName: {
            GRIDMINT_TRY_BIND(
                named, enter_qualified_name(context, frame, *n.get_if<expr::QualifiedName>()));
            return evaluate_reference(context, named->frame, *named->definition);
        }
        case ExprKind::Call: {
            const auto& call = *n.get_if<expr::Call>();
            std::span<const Expr> args(call.args);
            if (auto value = called_name_value(context, frame, call.name))
                return one_area_of_value(apply_value(context, frame, *value, args), false);
            // A binding or a defined name has been tried by now and would have hidden the
            // functions tested from here on. LET has its own entry point because its result must
            // stay a reference.
            if (is_function(call.name, "LET")) {
                GRIDMINT_TRY_BIND(
                    list, functions::dynamic::evaluate_let_as_reference(context, frame, args));
                return one_area(std::move(*list));
            }
            if (is_function(call.name, "ANCHORARRAY")) {
                if (args.size() != 1) return std::unexpected(Kind::Value);
                return one_area(spill_reference(context, frame, args[0]));
            }
            if (is_choose(row_of_call(call))) {
                // Only the index is evaluated, and the picked argument is then resolved in its
                // turn, so CHOOSE(2,A1:A2,B1:B3) gives B1:B3 and a nested CHOOSE or OFFSET works
                // as well.
                GRIDMINT_TRY_BIND(chosen, chosen_argument(context, frame, args));
                return evaluate_reference(context, frame, **chosen);
            }
            if (auto function = reference::reference_function_of(call.name)) {
                if (*function == reference::ReferenceFunction::Index)
                    return reference::index_reference(context, frame, args);
                return reference::dynamic_reference(
                    context, frame, *function == reference::ReferenceFunction::Offset, args);
            }
            return std::unexpected(Kind::Value);
        }
        case ExprKind::ImplicitIntersection: {
            // Applies the alignment rule of intersect_area_with_cell but returns the cell's
            // position instead of its value: in D5, @A1:A10 gives the area A5:A5, and an area that
            // the formula's cell does not line up with is #VALUE!.
            auto area = evaluate_reference(context, frame,
                                           *n.get_if<expr::ImplicitIntersection>()->operand);
            if (!area) return area;
            const auto& r = area->range;
            // whole_column is false because one cell remains, which must not be cut at a row
            // bound.
            SheetArea cell{area->sheet, {}, false};
            if (r.start_row == r.end_row && r.start_column == r.end_column) {
                cell.range = r;
            } else if (r.start_column == r.end_column && r.start_row <= frame.row &&
                       frame.row <= r.end_row) {
                cell.range = {frame.row, r.start_column, frame.row, r.start_column};
            } else if (r.start_row == r.end_row && r.start_column <= frame.column &&
                       frame.column <= r.end_column) {
                cell.range = {r.start_row, frame.column, r.start_row, frame.column};
            } else {
                return std::unexpected(Kind::Value);
            }
            return cell;
        }
        default:
            return std::unexpected(Kind::Value);
    }
}

EvalResult evaluate_top_left(const EvaluationContext& context, const EvaluationFrame& frame,
                             const Expr& node) {
    // The node is evaluated and charged as a whole array before its first element is taken. Unlike
    // evaluate_scalar, this does not intersect a range with the formula's cell: A1:A3 gives A1
    // wherever the formula stands.
    return first_element(evaluate_value(context, frame, node));
}

std::optional<SheetArea> read_area_of_reference(const EvaluationContext& context,
                                                const EvaluationFrame& frame, const Expr& node) {
    const Expr& n = without_parentheses(node);
    // Only a plainly written reference is accepted. Every failure below gives an empty result and
    // no error kind, so the caller cannot tell a bad reference from a node of another sort.
    if (!n.is<expr::Reference>()) return std::nullopt;
    auto list = resolve_sheet_span(context, frame, n);
    if (!list) return std::nullopt;
    RowBoundWalk walk{context, {}};
    // Has to be worked out before the list is moved from in the next step.
    const std::optional<std::uint32_t> bound = walk.bound_of_list(*list);
    auto area = runtime::single_reference_area(std::move(*list));
    if (!area) return std::nullopt;
    if (area->whole_column) {
        // As walk_area_cells cuts it.
        if (!bound) return std::nullopt;
        // For A:A with a bound of 20 the area becomes A1:A20. Taking the maximum with the first
        // row keeps the end from falling above the start. The mark is then cleared, because the
        // area now has fixed rows.
        area->range.end_row =
            std::max(area->range.start_row, std::min(area->range.end_row, *bound));
        area->whole_column = false;
    }
    return *area;
}

std::expected<ArgumentValues, Kind> evaluate_argument(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      const Expr& node) {
    GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, node));
    return without_decimals(std::move(*array));
}

std::expected<ArgumentValues, Kind> evaluate_reference_argument(const EvaluationContext& context,
                                                                const EvaluationFrame& frame,
                                                                const Expr& node,
                                                                const SheetArea& area) {
    // The area is already resolved, yet the bound is taken from the whole node, so the cells are
    // cut as evaluate_value would cut them for the same argument.
    RowBoundWalk walk{context, {}};
    EvaluationFrame pre_pass = frame;
    pre_pass.charge_iterations = false;
    auto bound = walk.walk(pre_pass, node);
    ArrayFetchHint hint =
        bound ? ArrayFetchHint::with_row_bound(*bound) : ArrayFetchHint::unbounded();
    GRIDMINT_TRY_BIND(array, fetch_area_values(context, frame, area, hint));
    return without_decimals(std::move(*array));
}

// An empty result means that the name stands for nothing usable, whereas an error value means that
// it was found and could not be entered. A definition that leads back to itself is not recognised
// here and ends only at a limit; resolve_defined_name makes that test beforehand.
std::optional<EvaluatedValue> resolve_name_value(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 std::string_view name) {
    if (const Binding* binding = find_binding_of_name(frame, name)) return binding->value;
    auto hit = lookup_defined_name(context, frame, name);
    if (!hit) return std::nullopt;
    const Expr* definition = definition_of(context, *hit);
    if (definition == nullptr) return std::nullopt;
    if (auto callable = lambda_of_definition(context, frame, *hit, *definition))
        return std::move(*callable);
    auto inner = enter_name(context, frame, hit->scope);
    if (!inner) return error_value(inner.error());
    return evaluate_call(context, *inner, *definition);
}

// Makes apply_value, which has internal linkage, available to other translation units.
EvaluatedValue apply_called_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                  const EvaluatedValue& callee, std::span<const Expr> args) {
    return apply_value(context, frame, callee, args);
}

std::expected<EvaluatedValue, Kind> evaluate_callable_argument(const EvaluationContext& context,
                                                               const EvaluationFrame& frame,
                                                               const Expr& node) {
    const Expr& n = without_parentheses(node);
    bool reference = is_reference_node(n);
    if (const auto* call = n.get_if<expr::Call>()) {
        // OFFSET, INDEX or INDIRECT counts as a reference only while no binding or defined name
        // hides the function, since a hidden one may return something else.
        reference = reference::reference_function_of(call->name) &&
                    !find_binding_of_name(frame, call->name) &&
                    !lookup_defined_name(context, frame, call->name);
    }
    // The two ways report failure differently. evaluate_call puts an error into the value, where
    // it counts as an argument like others, while resolve_sheet_span fails the argument as a whole
    // with its kind.
    if (!reference) return evaluate_call(context, frame, n);
    GRIDMINT_TRY_BIND(list, resolve_sheet_span(context, frame, n));
    return std::move(*list);
}

std::optional<EvaluatedValue> resolve_defined_name(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   std::string_view name) {
    if (const Binding* binding = find_binding_of_name(frame, name)) return binding->value;
    auto hit = lookup_defined_name(context, frame, name);
    if (!hit) return std::nullopt;
    const Expr* definition = definition_of(context, *hit);
    if (definition == nullptr) return std::nullopt;  // unparsed: the call goes to the built-ins
    // A LAMBDA definition cannot reach itself without being called; any other definition
    // is classified first, so that a name defined through itself is refused before it is
    // evaluated.
    const auto* call = without_parentheses(*definition).get_if<expr::Call>();
    if (call == nullptr || !is_function(call->name, "LAMBDA")) {
        // The eval:: qualifier selects the classifier from the enclosing namespace and not the
        // lookup of the same name defined above. It must run before the definition is evaluated: a
        // name that leads back to itself is #VALUE! at once, instead of recursing until a limit
        // stops it.
        switch (eval::lookup_defined_name(context, NameLookupOrigin::of(frame), name).kind) {
            case NameClassKind::NotFound:
                return std::nullopt;
            case NameClassKind::Recursive:
                return error_value(Kind::Value);
            case NameClassKind::NestingLimit:
                return error_value(kNesting);
            default:
                break;
        }
    }
    // The name is looked up once more and now evaluated or, for a LAMBDA, turned into its
    // callable. Everything that must be refused without evaluation has returned by this point.
    return resolve_name_value(context, frame, name);
}

}  // namespace gridmint::calculation::eval::expression
