/*
 * Walks a parsed tree and gathers the defined names it mentions, using a stack of the names that
 * LET and LAMBDA bind to leave those out. The walk appends to the caller's scope and name list by
 * reference. Calls need the most care: a callee is sought among local names, then defined names,
 * then built-in functions, and what it can accept decides whether its arguments are walked at all.
 * name_reference_binding works out the same class for the value a LET gives a name, so later calls
 * of that name can be judged. A true result means cancelled and is passed straight up.
 */
#include "calculation/eval/dependency/name_references.hpp"

#include "calculation/functions/call_check.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::eval::dependency {

namespace {

using functions::BuiltinRole;

// Searches from the innermost binding outward, so a name bound again hides the outer one: in
// LET(x,1,LET(x,2,x)) the last x finds the second binding. The result points into the vector, so
// it must not be used after a push.
const NameBinding* find_local(const NameScope& scope, std::string_view name) {
    if (scope.empty()) return nullptr;
    std::string key = scope::normalize_name(name);
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
        if (it->name == key) return &*it;
    return nullptr;
}

// Serves a callee that is neither a local nor a defined name. A built-in carries its name in place
// of an argument count; an unknown name leaves the arity open.
CallableClass builtin_class(std::string_view name) {
    if (functions::lookup_builtin_function(name) == nullptr)
        return {CallableClass::Kind::UnknownArity, {}, {}};
    return {CallableClass::Kind::KnownArity, std::nullopt, name};
}

// One scope is shared by the whole walk, so each construct that binds names must cut it back
// before returning, or its names would hide defined names in the siblings walked next.
class NameWalk {
public:
    NameWalk(const EvaluationContext& context, std::uint64_t sheet,
             std::optional<std::uint32_t> explicit_scope, NameScope& scope,
             std::vector<NameReference>& names, CancellationCheck check)
        : context_(context),
          sheet_(sheet),
          explicit_scope_(explicit_scope),
          scope_(scope),
          names_(names),
          check_(check) {}

    // True when cancelled.
    bool walk(const Expr& node) {
        if (check_()) return true;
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
                return both(*node.get_if<expr::Binary>()->left,
                            *node.get_if<expr::Binary>()->right);
            case ExprKind::Spill:
                return walk(*node.get_if<expr::Spill>()->operand);
            case ExprKind::ImplicitIntersection:
                return walk(*node.get_if<expr::ImplicitIntersection>()->operand);
            case ExprKind::Unary:
                return walk(*node.get_if<expr::Unary>()->operand);
            case ExprKind::Parenthesized:
                return walk(*node.get_if<expr::Parenthesized>()->inner);
            case ExprKind::Array:
                for (const auto& row : node.get_if<expr::Array>()->rows)
                    for (const Expr& element : row)
                        if (walk(element)) return true;
                return false;
            case ExprKind::Name: {
                const std::string& name = node.get_if<expr::Name>()->name;
                // Recorded even when no such defined name exists; finding that out is left to
                // whoever follows the list.
                if (find_local(scope_, name) == nullptr) names_.push_back({name, {}});
                return false;
            }
            case ExprKind::FunctionValue: {
                std::string_view name = node.get_if<expr::FunctionValue>()->name;
                // Unlike a bare name, a function name used as a value is recorded only when a
                // defined name is found under it.
                if (find_local(scope_, name) == nullptr && find(name))
                    names_.push_back({std::string(name), {}});
                return false;
            }
            case ExprKind::QualifiedName: {
                const auto& qualified = *node.get_if<expr::QualifiedName>();
                if (qualified.last_sheet || qualified.sheet.find('[') != std::string::npos)
                    return false;
                // The local scope is not consulted, since a LET name cannot hide a sheet-qualified
                // one. The scope stored is the worksheet's id, not its position, and an unknown
                // sheet records nothing.
                if (auto sheet = context_.workbook->sheet_index_by_name(qualified.sheet))
                    names_.push_back(
                        {qualified.name, context_.workbook->sheets()[*sheet].id().value()});
                return false;
            }
            case ExprKind::Call:
                return call(*node.get_if<expr::Call>());
            case ExprKind::Invoke:
                return invoke(*node.get_if<expr::Invoke>());
            default:
                return false;
        }
    }

private:
    bool both(const Expr& left, const Expr& right) { return walk(left) || walk(right); }

    std::optional<DefinedNameRef> find(std::string_view name) const {
        return find_defined_name_in_scope(context_, explicit_scope_, sheet_, name);
    }

    bool all(std::span<const Expr> args) {
        for (const Expr& arg : args)
            if (walk(arg)) return true;
        return false;
    }

    // Pushes the parameters, walks the body, cuts the scope back.
    bool lambda_body(const scope::LambdaParameters& parameters) {
        const std::size_t outer = scope_.size();
        // What a parameter will hold is unknown until the call, so calls of it are given an open
        // arity.
        for (const std::string& key : parameters.names)
            scope_.push_back({{CallableClass::Kind::UnknownArity, {}, {}}, key});
        bool stopped = walk(*parameters.body);
        // Also runs after a cancelled walk, so the caller's scope returns at its entry size.
        scope_.resize(outer);
        return stopped;
    }

    // When the callee does not accept the argument count, the arguments add no names. In
    // LET(f,LAMBDA(x,x+1),f(Rate)) f is bound with a count of 1, the call passes one argument, and
    // Rate is recorded.
    bool call(const expr::Call& call) {
        std::span<const Expr> args(call.args);
        if (const NameBinding* local = find_local(scope_, call.name))
            return local->callable.accepts(args.size()) ? all(args) : false;
        if (auto found = find(call.name)) {
            CallableClass callable = classify_defined_name(context_, found->index);
            // A recursive definition is kept off the list, though its arguments are still walked
            // if their count is accepted.
            if (callable.kind != CallableClass::Kind::Recursive) names_.push_back({call.name, {}});
            return callable.accepts(args.size()) ? all(args) : false;
        }
        if (functions::lookup_builtin_function(call.name) != nullptr &&
            !scope::check_call_arguments(call.name, args, context_.options.limits.max_let_bindings))
            return false;
        const BuiltinRole role = functions::builtin_role_of(call.name);
        if (role == BuiltinRole::Lambda) {
            auto parameters = scope::parameter_list(args);
            return parameters ? lambda_body(*parameters) : false;
        }
        if (role == BuiltinRole::Let) {
            const std::size_t outer = scope_.size();
            bool stopped = false;
            // Names sit at even positions, each followed by its value. LET(a,Rate,b,a*2,a+b) has
            // five arguments: i=0 and i=2 take the pairs, i=4 ends the loop, and the last argument
            // is walked as the body. Only Rate is recorded.
            for (std::size_t i = 0; !stopped && i + 1 < args.size(); i += 2) {
                // The value is walked before its name is pushed, so in LET(x,x+1,x) the x inside
                // the value still means an outer name and is recorded.
                stopped = walk(args[i + 1]);
                if (const auto* bound = args[i].get_if<expr::Name>())
                    scope_.push_back({name_reference_binding(context_, sheet_, explicit_scope_,
                                                             args[i + 1], scope_),
                                      scope::normalize_name(bound->name)});
            }
            if (!stopped && !args.empty()) stopped = walk(args.back());
            scope_.resize(outer);
            return stopped;
        }
        if (role == BuiltinRole::Map) {
            if (args.empty()) return false;
            auto parameters = scope::lambda_definition(args.back());
            if (!parameters) return false;
            // The other arguments lie outside the lambda, so they are walked before its parameters
            // are pushed: MAP(Data,LAMBDA(x,x*Rate)) gives Data, then Rate.
            if (all(args.first(args.size() - 1))) return true;
            return lambda_body(*parameters);
        }
        return all(args);
    }

    bool invoke(const expr::Invoke& invoke) {
        const auto* name = without_parentheses(*invoke.callee).get_if<expr::Name>();
        // A callee that is not a plain name, such as a LAMBDA written in place, has its arguments
        // walked whatever their count.
        if (name == nullptr) return walk(*invoke.callee) || all(invoke.args);
        CallableClass callable;
        if (const NameBinding* local = find_local(scope_, name->name))
            callable = local->callable;
        else if (auto found = find(name->name))
            callable = classify_defined_name(context_, found->index);
        else
            callable = builtin_class(name->name);
        // Walking the callee applies the rule for bare names, so a local name adds nothing here.
        if (callable.kind != CallableClass::Kind::Recursive && walk(*invoke.callee)) return true;
        return callable.accepts(invoke.args.size()) ? all(invoke.args) : false;
    }

    const EvaluationContext& context_;
    std::uint64_t sheet_;
    std::optional<std::uint32_t> explicit_scope_;
    NameScope& scope_;
    std::vector<NameReference>& names_;
    CancellationCheck check_;
};

}  // namespace

// After a cancellation the names appended so far stay in the list, so the caller must not take it
// as complete.
bool collect_name_references(const EvaluationContext& context, std::uint64_t sheet,
                             std::optional<std::uint32_t> explicit_scope, const Expr& node,
                             NameScope& scope, std::vector<NameReference>& names,
                             CancellationCheck check) {
    return NameWalk(context, sheet, explicit_scope, scope, names, check).walk(node);
}

std::optional<std::vector<NameReference>> name_references(
    const EvaluationContext& context, std::uint64_t sheet,
    std::optional<std::uint32_t> explicit_scope, const Expr& node, CancellationCheck check) {
    NameScope scope;
    std::vector<NameReference> names;
    // The partial list is dropped; an empty list therefore means that the tree mentions no names.
    if (collect_name_references(context, sheet, explicit_scope, node, scope, names, check))
        return std::nullopt;
    return names;
}

// Judges the value by its form alone, looking through parentheses and evaluating nothing. The
// scope must not yet hold the name being bound, or a value that mentions the same name would find
// itself.
CallableClass name_reference_binding(const EvaluationContext& context, std::uint64_t sheet,
                                     std::optional<std::uint32_t> explicit_scope, const Expr& value,
                                     const NameScope& scope) {
    const Expr& node = without_parentheses(value);
    if (const auto* call = node.get_if<expr::Call>()) {
        if (find_local(scope, call->name) == nullptr) {
            const functions::FunctionDescriptor* row =
                functions::lookup_builtin_function(call->name);
            const BuiltinRole role = row != nullptr ? row->builtin_role() : BuiltinRole::None;
            if (role == BuiltinRole::Lambda) {
                auto parameters = scope::parameter_list(call->args);
                if (!parameters) return {};
                // LAMBDA(x,y,x+y) gives a count of 2.
                return {CallableClass::Kind::KnownArity, parameters->names.size(), {}};
            }
            // Such a function may hand back a lambda, so nothing can be said about the arity;
            // other built-ins fall to the default class below.
            if (functions::takes_or_makes_lambdas(role))
                return {CallableClass::Kind::UnknownArity, {}, {}};
            if (row != nullptr) return {};
        }
        // Reached for a callee that is a local name or no built-in: its result may itself be
        // callable.
        return {CallableClass::Kind::UnknownArity, {}, {}};
    }
    if (const auto* function = node.get_if<expr::FunctionValue>())
        return {CallableClass::Kind::KnownArity, std::nullopt, function->name};
    if (const auto* name = node.get_if<expr::Name>()) {
        // An alias takes over the class of what it names: in LET(f,LAMBDA(x,x),g,f,g(1)) g gets
        // f's count of 1.
        if (const NameBinding* local = find_local(scope, name->name)) return local->callable;
        if (auto found = find_defined_name_in_scope(context, explicit_scope, sheet, name->name))
            return classify_defined_name(context, found->index);
        return {};
    }
    if (node.is<expr::Invoke>()) return {CallableClass::Kind::UnknownArity, {}, {}};
    return {};
}

}  // namespace gridmint::calculation::eval::dependency
