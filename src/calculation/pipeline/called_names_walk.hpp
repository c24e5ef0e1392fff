#pragma once

// The walk that collects the function names a formula calls, shared by the function-usage
// analysis (counts per name) and the pipeline's list of called names (every call in walk
// order). It follows defined names into their definitions (a name already on the current
// path is not entered again) and keeps a stack of LET and LAMBDA bindings, because a
// local binding shadows a built-in or a defined name of the same spelling: a shadowed
// call counts for no built-in, and its arguments are looked at only when the shadowing
// value could take them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/references.hpp"
#include "calculation/eval/name_classification.hpp"
#include "calculation/functions/call_check.hpp"
#include "calculation/functions/expression_class.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/scope.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::pipeline::called_names {

using functions::BuiltinRole;
using functions::ClassCode;
using functions::ClassifiedBinding;
using functions::ExpressionClass;

// What a called name denotes when a local binding or a defined name holds it.
enum class Shadow : std::uint8_t { NotDefined, Callable, Opaque, NotCallable, Cyclic };

struct ShadowState {
    Shadow kind = Shadow::NotDefined;
    std::string_view builtin;  // Callable of a built-in value
    std::size_t arity = 0;     // Callable of a LAMBDA

    // Whether a call of `argc` arguments goes on into its arguments.
    bool examines(std::size_t argc) const {
        switch (kind) {
            case Shadow::NotDefined:
            case Shadow::Opaque:
                return true;
            case Shadow::Callable:
                if (!builtin.empty())
                    return functions::builtin_accepts_argument_count(builtin, argc);
                return arity == argc;
            case Shadow::NotCallable:
            case Shadow::Cyclic:
                return false;
        }
        return false;
    }
};

inline ShadowState shadow_of(const ExpressionClass& value) {
    switch (value.code) {
        case ClassCode::Callable:
            return {Shadow::Callable, value.builtin, value.arity};
        case ClassCode::PlainValue:
            return {Shadow::NotCallable, {}, 0};
        case ClassCode::Passed:
            if (value.passed == static_cast<std::uint8_t>(eval::NameClassKind::Recursive))
                return {Shadow::Cyclic, {}, 0};
            return {Shadow::Opaque, {}, 0};
        default:
            return {Shadow::Opaque, {}, 0};
    }
}

inline ShadowState shadow_of(const eval::NameClassification& name) {
    switch (name.kind) {
        case eval::NameClassKind::NotFound:
            return {Shadow::NotDefined, {}, 0};
        case eval::NameClassKind::KnownArity:
            return {Shadow::Callable, name.builtin, name.arity};
        case eval::NameClassKind::NotCallable:
            return {Shadow::NotCallable, {}, 0};
        case eval::NameClassKind::Recursive:
            return {Shadow::Cyclic, {}, 0};
        default:
            return {Shadow::Opaque, {}, 0};
    }
}

// One walk over a formula and the definitions it reaches, driven by an explicit task
// stack: a long chain of names costs heap, not native stack. Each entered definition has
// its own frame (what it recorded, its empty binding stack, its name scope). A definition
// whose walk met no cut (a name on the current path, the depth bound or the work bound)
// does not depend on the path and is kept in the memo, so a name used many times is
// walked once for the whole workbook.
//
// The recorder decides what a call leaves behind:
//   using Calls = ...;                                  what one frame records
//   static void add(Calls&, std::string name);          one called name
//   static std::uint64_t merge(Calls& into, const Calls& from);
// `merge` returns the work it did; it counts against the work bound like visited nodes,
// so a recorder that keeps every repeat cannot grow without end through a memo replayed
// many times.
template <class Recorder>
class CalledNamesWalk {
public:
    using Calls = typename Recorder::Calls;
    using Memo = std::map<std::size_t, Calls>;

    CalledNamesWalk(const eval::EvaluationContext& context, Memo& memo, std::uint64_t sheet)
        : context_(context), memo_(memo), sheet_(sheet) {}

    Calls run(const Expr& formula) {
        frames_.push_back(Frame{});
        tasks_.push_back(visit_task(&formula));
        while (!tasks_.empty()) {
            Task task = std::move(tasks_.back());
            tasks_.pop_back();
            switch (task.step) {
                case Step::Visit:
                    visit(*task.node);
                    break;
                case Step::BindValue:
                    bind_value(*task.node, std::move(task.key));
                    break;
                case Step::BindParameter:
                    top().bindings.push_back(
                        {std::move(task.key), ExpressionClass::of(ClassCode::MaybeCallable)});
                    break;
                case Step::Truncate:
                    top().bindings.resize(task.length);
                    break;
                case Step::Leave:
                    leave();
                    break;
            }
        }
        return std::move(frames_.front().counts);
    }

private:
    struct Frame {
        Calls counts;
        std::vector<ClassifiedBinding> bindings;  // innermost last
        std::optional<std::uint32_t> scope;       // set inside a definition
        std::size_t definition = 0;
        bool cut = false;
    };
    enum class Step : std::uint8_t {
        Visit,          // walk `node`
        BindValue,      // bind `key` to the LET value `node`, once that was walked
        BindParameter,  // bind `key` as a LAMBDA parameter
        Truncate,       // cut the binding stack back to `length`
        Leave,          // the definition of the top frame is walked
    };
    struct Task {
        Step step = Step::Visit;
        const Expr* node = nullptr;
        std::string key{};
        std::size_t length = 0;
    };

    static Task visit_task(const Expr* node) { return {Step::Visit, node}; }

    Frame& top() { return frames_.back(); }

    eval::NameLookupOrigin origin() const {
        return {sheet_, frames_.back().scope, static_cast<std::uint32_t>(frames_.size() - 1)};
    }

    void count(std::string name) { Recorder::add(top().counts, std::move(name)); }

    // Merges a walked definition into the top frame; false once the work bound is spent.
    bool merge(const Calls& from) {
        visited_ += Recorder::merge(top().counts, from);
        if (visited_ <= context_.options.limits.max_function_iterations) return true;
        stop();
        return false;
    }

    // Past the work bound the rest of the formula is not walked; what the open frames
    // recorded is kept.
    void stop() {
        cut_all();
        tasks_.clear();
        while (frames_.size() > 1) {
            Frame done = std::move(frames_.back());
            frames_.pop_back();
            Recorder::merge(top().counts, done.counts);
        }
    }

    const ClassifiedBinding* local(std::string_view name) const {
        const auto& bindings = frames_.back().bindings;
        if (bindings.empty()) return nullptr;
        const std::string key = scope::normalize_name(name);
        for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
            if (it->key == key) return &*it;
        return nullptr;
    }

    std::optional<eval::dependency::DefinedNameRef> defined(std::string_view name) const {
        return eval::dependency::find_defined_name_in_scope(context_, frames_.back().scope, sheet_,
                                                            name);
    }

    void cut_all() {
        for (Frame& frame : frames_) frame.cut = true;
    }

    void push_all(std::span<const Expr> nodes) {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) tasks_.push_back(visit_task(&*it));
    }

    // Pushes the walk of a definition, or takes its counts from the memo.
    void enter(const eval::dependency::DefinedNameRef& found) {
        const Expr* definition = eval::dependency::definition_of(context_, found.index);
        if (definition == nullptr) return;
        if (auto done = memo_.find(found.index); done != memo_.end()) {
            merge(done->second);
            return;
        }
        bool on_path = false;
        for (std::size_t i = 1; i < frames_.size(); ++i)
            on_path = on_path || frames_[i].definition == found.index;
        // The chain of names is bounded like the evaluator bounds it.
        if (on_path || frames_.size() > context_.options.limits.max_formula_nesting_depth) {
            cut_all();
            return;
        }
        Frame inner;
        inner.scope = found.scope;
        inner.definition = found.index;
        frames_.push_back(std::move(inner));
        tasks_.push_back({Step::Leave});
        tasks_.push_back(visit_task(definition));
    }

    void leave() {
        Frame done = std::move(frames_.back());
        frames_.pop_back();
        if (!done.cut) memo_.emplace(done.definition, done.counts);
        merge(done.counts);
    }

    void bind_value(const Expr& value, std::string key) {
        ExpressionClass bound = eval::classify_expression_result_for_pipeline(
            context_, origin(), value, top().bindings);
        top().bindings.push_back({std::move(key), bound});
    }

    void visit(const Expr& node) {
        // Work bound for name graphs that fan out through cycles (which the memo cannot
        // share): past it the rest of the formula is not walked.
        if (++visited_ > context_.options.limits.max_function_iterations) {
            stop();
            return;
        }
        switch (node.kind()) {
            case ExprKind::Name: {
                const std::string& name = node.get_if<expr::Name>()->name;
                if (local(name) != nullptr) return;
                if (auto found = defined(name)) enter(*found);
                return;
            }
            case ExprKind::FunctionValue: {
                std::string_view name = node.get_if<expr::FunctionValue>()->name;
                if (local(name) != nullptr) return;
                if (auto found = defined(name))
                    enter(*found);
                else
                    count(std::string(name));
                return;
            }
            case ExprKind::Call:
                return call(*node.get_if<expr::Call>());
            case ExprKind::Invoke:
                return invoke(*node.get_if<expr::Invoke>());
            case ExprKind::Array:
                for (auto row = node.get_if<expr::Array>()->rows.rbegin();
                     row != node.get_if<expr::Array>()->rows.rend(); ++row)
                    push_all(*row);
                return;
            default: {
                std::vector<const Expr*> children;
                for_each_child(node, [&](const Expr& child) { children.push_back(&child); });
                for (auto it = children.rbegin(); it != children.rend(); ++it)
                    tasks_.push_back(visit_task(*it));
                return;
            }
        }
    }

    void call(const expr::Call& call) {
        std::span<const Expr> args(call.args);
        if (const ClassifiedBinding* bound = local(call.name)) {
            if (shadow_of(bound->value).examines(args.size())) push_all(args);
            return;
        }
        if (auto found = defined(call.name)) {
            ShadowState state = shadow_of(eval::lookup_defined_name(context_, origin(), call.name));
            if (state.examines(args.size())) push_all(args);
            if (state.kind != Shadow::Cyclic) enter(*found);  // walked before the arguments
            return;
        }
        count(functions::canonical_function_name(call.name));
        if (functions::lookup_builtin_function(call.name) == nullptr) {
            push_all(args);
            return;
        }
        if (!scope::check_call_arguments(call.name, args, context_.options.limits.max_let_bindings))
            return;
        const BuiltinRole member = functions::builtin_role_of(call.name);
        const std::size_t outer = top().bindings.size();
        if (member == BuiltinRole::Lambda) {
            auto parameters = scope::parameter_list(args);
            if (!parameters) return;
            tasks_.push_back({Step::Truncate, nullptr, {}, outer});
            tasks_.push_back(visit_task(parameters->body));
            for (auto it = parameters->names.rbegin(); it != parameters->names.rend(); ++it)
                tasks_.push_back({Step::BindParameter, nullptr, std::move(*it)});
            return;
        }
        if (member == BuiltinRole::Let) {
            tasks_.push_back({Step::Truncate, nullptr, {}, outer});
            tasks_.push_back(visit_task(&args.back()));
            for (std::size_t i = args.size() - 1; i >= 2; i -= 2) {
                const Expr& value = args[i - 1];
                if (const auto* bound = args[i - 2].get_if<expr::Name>())
                    tasks_.push_back({Step::BindValue, &value, scope::normalize_name(bound->name)});
                tasks_.push_back(visit_task(&value));
            }
            return;
        }
        push_all(args);
    }

    void invoke(const expr::Invoke& invoke) {
        const auto* name = without_parentheses(*invoke.callee).get_if<expr::Name>();
        std::optional<ShadowState> state;
        if (name != nullptr) {
            if (const ClassifiedBinding* bound = local(name->name))
                state = shadow_of(bound->value);
            else
                state = shadow_of(eval::lookup_defined_name(context_, origin(), name->name));
        }
        bool examine = true;
        if (state) {
            if (state->kind == Shadow::NotDefined) {
                const functions::FunctionDescriptor* row =
                    functions::lookup_builtin_function(name->name);
                examine =
                    row == nullptr || functions::accepts_argument_count(*row, invoke.args.size());
            } else {
                examine = state->examines(invoke.args.size());
            }
        }
        if (examine) push_all(invoke.args);
        if (!state || state->kind != Shadow::Cyclic) tasks_.push_back(visit_task(&*invoke.callee));
    }

    const eval::EvaluationContext& context_;
    Memo& memo_;
    std::uint64_t sheet_;
    std::vector<Frame> frames_;
    std::vector<Task> tasks_;
    std::uint64_t visited_ = 0;
};

}  // namespace gridmint::calculation::pipeline::called_names
