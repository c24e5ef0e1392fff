/*
 * Works out what a workbook's defined name refers to. Control enters at analyze, which finds the
 * name in the current sheet's scope or else the workbook's, then runs two passes over the parsed
 * definition. The first follows mentioned names and stops at the first broken reference,
 * unresolved name or cycle; the second reduces the definition to a single outcome, which finish
 * turns into the public result. Both passes walk on explicit stacks and share the parse cache, the
 * scan-node allowance and the cancellation check. Budget exhaustion and cancellation are errors,
 * whereas a bad definition is an ordinary Invalid result.
 */
#include "calculation/defined_name_analysis/analyzer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "base/propagate.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/expression_class.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/parser.hpp"
#include "calculation/reference_resolution.hpp"
#include "calculation/rendering.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::defined_name_analysis {

namespace {

#define GRIDMINT_ANALYSIS_BUDGET_KEY(budget, key) std::string_view(key),
// Keys are laid out in the order of the budget list macro. budget_key indexes this array with the
// enumerator's numeric value, so the list order and the enumerator values must agree.
constexpr std::array budget_keys{GRIDMINT_ANALYSIS_BUDGETS(GRIDMINT_ANALYSIS_BUDGET_KEY)};
#undef GRIDMINT_ANALYSIS_BUDGET_KEY

}  // namespace

std::string_view budget_key(AnalysisBudget budget) {
    return budget_keys[static_cast<std::size_t>(budget)];
}

// Translates a calculation limit into the analysis budget that reports it. Limits without a case
// of their own are reported as FormulaAstNodes, so a new limit kind needs a case here if it is to
// be told apart.
AnalysisBudget budget_of_limit(CalculationLimitKind limit) {
    switch (limit) {
        case CalculationLimitKind::FormulaTokens:
            return AnalysisBudget::FormulaTokens;
        case CalculationLimitKind::FormulaSourceBytes:
            return AnalysisBudget::FormulaSourceBytes;
        case CalculationLimitKind::FormulaNestingDepth:
            return AnalysisBudget::FormulaNestingDepth;
        case CalculationLimitKind::ReferenceAreas:
            return AnalysisBudget::ReferenceAreas;
        case CalculationLimitKind::FunctionIterations:
            return AnalysisBudget::FunctionIterations;
        default:
            return AnalysisBudget::FormulaAstNodes;
    }
}

// Carries the budget twice: as its text key in the error's detail, and as the enumerator, so a
// caller can branch on it without comparing strings.
DefinedNameAnalysisError analysis_budget_exceeded(AnalysisBudget budget) {
    DefinedNameAnalysisError error(DefinedNameAnalysisErrorKind::ResourceLimit,
                                   std::string(budget_key(budget)));
    error.budget_ = budget;
    return error;
}

namespace {

using functions::BuiltinRole;
using functions::ClassCode;
using functions::ClassifiedBinding;
using functions::ExpressionClass;
using runtime::ReferenceArea;
using runtime::ReferenceList;

using Error = DefinedNameAnalysisError;
template <class T>
using Result = std::expected<T, Error>;

// What one expression denotes while the classification pass runs.
struct References {
    ReferenceList areas;  // absent: a reference without any area
};
using Classification =
    std::variant<References, analysis::DynamicFormula, analysis::Constant,
                 analysis::ExternalReference, analysis::Invalid, analysis::Unsupported>;

analysis::Invalid invalid(InvalidReason reason, std::optional<std::string> detail) {
    return {std::move(detail), reason};
}
analysis::Unsupported unsupported(UnsupportedReason reason,
                                  std::optional<std::string> detail = std::nullopt) {
    return {std::move(detail), reason};
}

// Rebuilds the name as a formula would spell it, for use in error details. Inside a quoted sheet
// name each apostrophe is doubled, so the sheet It's with the name Rate gives 'It''s'!Rate.
std::string qualified_name_text(const expr::QualifiedName& name) {
    std::string out;
    if (name.sheet_quoted) {
        out += '\'';
        for (char c : name.sheet) {
            if (c == '\'') out += '\'';
            out += c;
        }
        out += '\'';
    } else {
        out += name.sheet;
    }
    out += '!';
    out += name.name;
    return out;
}

// A parsed definition, or why it is not one: a syntax error is an Invalid outcome.
using ParseOutcome = std::variant<const Expr*, analysis::Invalid>;

// State for a single analysis. The passes stop early on a finding or an error and leave their
// stacks as they are, so an instance must not be reused for another name. It keeps references to
// the workbook and the options, and limits_ points inside the options, so both must outlive it.
// The calls go validate, then classify if nothing was found, then finish.
class Analyzer {
public:
    Analyzer(const workbook::WorkbookModel& workbook, const DefinedNameAnalysisOptions& options,
             CancellationCheck check, std::optional<std::size_t> current)
        : workbook_(workbook),
          options_(options),
          limits_(options.calculation.limits),
          check_(check),
          current_(current),
          remaining_scan_nodes_(options.scan_nodes) {}

    Result<std::optional<analysis::Invalid>> validate(std::size_t definition);
    Result<Classification> classify(std::size_t definition);
    Result<DefinedNameAnalysis> finish(Classification classification);

private:
    // ---- shared services

    Result<void> poll() const {
        // Cancellation travels as an ordinary error value, so callers pass it up at once. Loops
        // call this on each turn so that a long walk can be interrupted.
        if (check_()) return std::unexpected(Error(DefinedNameAnalysisErrorKind::Cancelled));
        return {};
    }

    // Takes nodes from the allowance that both passes draw on. The comparison comes before the
    // subtraction because the counter is unsigned: with 2 left and 3 asked for, subtracting first
    // would wrap to a huge allowance instead of failing.
    Result<void> charge_scan_nodes(std::uint64_t count) {
        if (auto polled = poll(); !polled) return polled;
        if (remaining_scan_nodes_ < count)
            return std::unexpected(analysis_budget_exceeded(AnalysisBudget::ScanNodes));
        remaining_scan_nodes_ -= count;
        return {};
    }

    // Parses a definition once and caches the outcome, failures included. The returned pointer
    // refers into a std::map node, which stays put when other definitions are added, so tasks may
    // hold Expr pointers for the whole analysis as long as nothing is erased from parsed_. A parse
    // that hit a limit is an error that ends the analysis, while a plain syntax error becomes an
    // Invalid outcome carrying the parser's text.
    Result<ParseOutcome> parse(std::size_t definition) {
        GRIDMINT_TRY(poll());
        auto found = parsed_.find(definition);
        if (found == parsed_.end())
            found = parsed_
                        .emplace(definition,
                                 parse_formula(workbook_.defined_names()[definition].formula,
                                               limits_, functions::builtin_catalog_services()))
                        .first;
        const auto& outcome = found->second;
        if (outcome) return ParseOutcome(&outcome->expr);
        if (outcome.error().limit)
            return std::unexpected(
                analysis_budget_exceeded(budget_of_limit(*outcome.error().limit)));
        return ParseOutcome(invalid(InvalidReason::ParseError, outcome.error().text()));
    }

    // Turns a lookup result into a position in defined_names(), the key used by all the caches and
    // sets here. The pointer must point into that same contiguous sequence, since the index comes
    // from pointer subtraction.
    std::optional<std::size_t> index_of(const workbook::DefinedName* found) const {
        if (found == nullptr) return std::nullopt;
        return static_cast<std::size_t>(found - workbook_.defined_names().data());
    }

    // One sheet scope (0: none), then workbook scope.
    std::optional<std::size_t> lookup_scoped(std::uint32_t scope_sheet_id,
                                             std::string_view name) const {
        // A sheet-scoped definition hides a workbook-scoped one of the same name. A scope of 0
        // goes straight to the workbook lookup.
        if (scope_sheet_id != 0)
            if (auto local = index_of(workbook_.find_defined_name(scope_sheet_id, name)))
                return local;
        return index_of(workbook_.find_defined_name(0, name));
    }

    // Takes a sheet position, not an id. Because the lookup falls back to workbook scope, a name
    // qualified with a sheet also finds a workbook-wide definition when that sheet has none of its
    // own.
    std::optional<std::size_t> find_name_in_sheet(std::size_t sheet, std::string_view name) const {
        return lookup_scoped(workbook_.sheets()[sheet].id().value(), name);
    }

    std::uint32_t scope_of(std::size_t definition) const {
        return workbook_.defined_names()[definition].scope;
    }
    const std::string& text_of(std::size_t definition) const {
        return workbook_.defined_names()[definition].formula;
    }

    // Splits calculation failures in two: one that stands for an exhausted resource limit ends the
    // analysis as a budget error, and the others become an Invalid outcome whose detail is the
    // error literal.
    Result<Classification> outcome_from_calculation_error(CalculationErrorKind kind) const {
        if (auto limit = resource_limit_kind(kind)) {
            GRIDMINT_TRY(poll());
            return std::unexpected(analysis_budget_exceeded(budget_of_limit(*limit)));
        }
        return Classification(
            invalid(InvalidReason::InvalidReference, std::string(error_literal(kind))));
    }

    // ---- what a definition yields when called, for the LET values of the validation pass

    Result<std::optional<ExpressionClass>> resolve_defined_name_reference(
        std::uint32_t scope_sheet_id, std::string_view name);
    Result<ExpressionClass> classify_value(const Expr& value,
                                           std::span<const ClassifiedBinding> bindings,
                                           std::uint32_t scope_sheet_id);

    // ---- validation pass

    struct ScanScope {
        // LET and LAMBDA names visible at this point; null means there are none. The vector is
        // shared between sibling tasks and is const, so adding a name means copying it into a new
        // vector, and tasks already queued keep the view they were given.
        std::shared_ptr<const std::vector<ClassifiedBinding>> bindings;
        std::uint32_t scope_sheet_id = 0;
        // Length of the name chain that led here, starting at 1 for the analysed name. It grows
        // when a name is entered, not when an expression nests.
        std::uint64_t depth = 1;
    };
    // Leave and LeaveLambda are pushed beneath the scan of a definition's root, so they are popped
    // once everything under that root has been handled.
    enum class ValidationStep : std::uint8_t { Definition, Leave, LeaveLambda, Scan };
    struct ValidationTask {
        ValidationStep step = ValidationStep::Scan;
        std::size_t definition = 0;
        const Expr* node = nullptr;
        ScanScope scope{};
    };
    using Finding = std::optional<analysis::Invalid>;

    Result<Finding> validate_definition(std::size_t definition, std::uint64_t depth);
    Result<Finding> scan(const Expr& node, const ScanScope& scope);
    Result<Finding> scan_call(const expr::Call& call, const ScanScope& scope);
    Finding check_reference(const expr::Reference& reference) const;
    // Pushes in reverse so that the first expression is popped first. Validation returns the first
    // finding it meets, so this order makes the reported problem the earliest one in the formula.
    void push_scans(std::span<const Expr> nodes, const ScanScope& scope) {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            validation_.push_back({ValidationStep::Scan, 0, &*it, scope});
    }
    // Only the definition and the depth matter in this task. The definition's own scope is looked
    // up when the task runs, and the caller's LET or LAMBDA names are not handed on, since a
    // definition cannot see them.
    void schedule(std::size_t definition, std::uint64_t depth) {
        validation_.push_back(
            {ValidationStep::Definition, definition, nullptr, {nullptr, 0, depth}});
    }
    bool on_chain(std::size_t definition) const { return chain_.contains(definition); }

    // ---- classification pass

    enum class ClassStep : std::uint8_t {
        // Definition resolves a name, Expression reduces one node, and Finish records the outcome
        // of a definition. The three operator steps join two outcomes that are already on the
        // result stack.
        Definition,
        Finish,
        Expression,
        Union,
        Intersection,
        Range
    };
    struct ClassTask {
        ClassStep step = ClassStep::Expression;
        // Names inside the node are looked up in this definition's scope, and its formula text is
        // what the outcomes quote.
        std::size_t definition = 0;  // the one holding `node`
        const Expr* node = nullptr;
        std::uint64_t depth = 1;
    };

    Result<void> classify_definition(std::size_t definition, std::uint64_t depth);
    Result<void> classify_expression(const Expr& node, std::size_t definition, std::uint64_t depth);
    Result<Classification> constant_walk(const Expr& node, std::size_t definition);
    Result<Classification> resolve_reference_node(const expr::Reference& reference,
                                                  std::size_t definition);
    Classification external(const expr::ExternalReference& node) const;
    Result<Classification> combine(ClassStep step, Classification left, Classification right,
                                   std::size_t definition);
    Result<Classification> union_of(References left, References right);
    Result<Classification> intersection_of(References left, References right);
    Result<Classification> range_of(References left, References right);
    // An empty stack here means the tasks were queued in the wrong order, which is a programming
    // error and not a property of the workbook, hence the exception instead of an Error value.
    Classification pop_result(const char* invariant) {
        if (results_.empty()) throw std::logic_error(invariant);
        Classification top = std::move(results_.back());
        results_.pop_back();
        return top;
    }

    const workbook::WorkbookModel& workbook_;
    const DefinedNameAnalysisOptions& options_;
    const CalculationLimits& limits_;
    CancellationCheck check_;
    // Empty when the caller gave no current sheet. References that name no sheet then cannot be
    // resolved and end as ContextDependent.
    std::optional<std::size_t> current_;  // position of the current sheet
    std::uint64_t remaining_scan_nodes_;
    // Sum over all the intersections of this analysis, so many small ones exhaust the iteration
    // limit just as one large one does.
    std::uint64_t intersection_pairs_ = 0;
    std::map<std::size_t, std::expected<ParsedFormula, FormulaSyntaxError>> parsed_;

    std::vector<ValidationTask> validation_;
    // Definitions whose scan finished without a finding. A later mention is skipped, so a name
    // used many times is walked once.
    std::set<std::size_t> validated_;
    // The non-LAMBDA definitions currently open on the path from the analysed name. Meeting one of
    // them again as a plain name is a circular reference.
    std::set<std::size_t> chain_;
    // LAMBDA definitions are recorded on entry, before their body is scanned, so a recursive
    // mention inside the body is skipped instead of starting the scan again.
    std::set<std::size_t> lambdas_entered_;
    std::map<std::size_t, ExpressionClass> call_classes_;  // what calling a definition yields

    std::vector<ClassTask> tasks_;
    // Operand stack of the classification pass. A completed Expression or Definition subtree
    // leaves exactly one outcome on it, and an operator step replaces two with one.
    std::vector<Classification> results_;
    std::map<std::size_t, Classification> memo_;
    // Definitions whose Finish task is still pending; entering one again means the names form a
    // cycle.
    std::set<std::size_t> in_progress_;
};

// ---------------------------------------------------------------------------------------
// What a called definition yields. The class of a definition depends on the classes of
// the names it mentions; instead of classifying those from inside the classifier's
// callback (one native re-entry per name of the chain), the names a definition still
// needs are classified first from an explicit stack, whose depth is the name chain
// budget, and the definition is classified again once they are known.

Result<std::optional<ExpressionClass>> Analyzer::resolve_defined_name_reference(
    std::uint32_t scope_sheet_id, std::string_view name) {
    // Returns nullopt when no such name exists. MaybeCallable stands for a class that cannot be
    // settled; class_accepts lets it take any number of arguments, so uncertainty never hides
    // arguments from the scan.
    const auto target = lookup_scoped(scope_sheet_id, name);
    if (!target) return std::optional<ExpressionClass>{};
    const ExpressionClass unknown = ExpressionClass::of(ClassCode::MaybeCallable);
    if (on_chain(*target)) return std::optional(unknown);
    if (auto cached = call_classes_.find(*target); cached != call_classes_.end())
        return std::optional(cached->second);
    // A class that met a definition on the chain (or on the stack) depends on the path and
    // is kept for this question only; the others are kept for the whole analysis.
    struct Known {
        ExpressionClass value;
        bool path_dependent = false;
    };
    std::map<std::size_t, Known> known;
    std::vector<std::size_t> pending{*target};
    // Mirrors the contents of pending for quick membership tests. Both must change together, which
    // is why removal goes through pop.
    std::set<std::size_t> pending_set{*target};
    auto pop = [&] {
        pending_set.erase(pending.back());
        pending.pop_back();
    };
    while (!pending.empty()) {
        GRIDMINT_TRY(poll());
        const std::size_t top = pending.back();
        // The stack holds one entry for each name of the chain being worked out. If A needs B and
        // B needs C, it reaches three entries, and a budget of 2 fails when C comes to the top.
        if (pending.size() > options_.name_chain_depth)
            return std::unexpected(analysis_budget_exceeded(AnalysisBudget::NameChainDepth));
        GRIDMINT_TRY_BIND(parsed, parse(top));
        if (!std::holds_alternative<const Expr*>(*parsed)) {  // unparsable: nothing is known of it
            known.insert_or_assign(top, Known{unknown, false});
            call_classes_.insert_or_assign(top, unknown);
            pop();
            continue;
        }
        const Expr& root = *std::get<const Expr*>(*parsed);
        std::optional<std::size_t> needed;
        bool path_dependent = false;
        // Answers from what is already known and never starts work of its own. Nested names are
        // looked up in the scope of the definition that mentions them, not in the scope of the
        // original caller.
        functions::NameResolver resolver =
            [&](std::string_view nested) -> std::optional<ExpressionClass> {
            const auto found = lookup_scoped(scope_of(top), nested);
            if (!found) return std::nullopt;
            if (auto done = call_classes_.find(*found); done != call_classes_.end())
                return done->second;
            if (auto done = known.find(*found); done != known.end()) {
                // The flag spreads: a class built on a path-dependent class is path dependent as
                // well and must stay out of the permanent cache.
                path_dependent = path_dependent || done->second.path_dependent;
                return done->second.value;
            }
            if (on_chain(*found) || pending_set.contains(*found)) {
                path_dependent = true;
                return unknown;
            }
            // Remembers just the first name still lacking a class. Any others are picked up on
            // later rounds, when this definition is classified again.
            if (!needed) needed = *found;
            return unknown;
        };
        ExpressionClass value =
            functions::classify_expression_result(root, {}, limits_.max_let_bindings, resolver);
        // The value just computed rests on a placeholder and is dropped. If A mentions B, the
        // first round for A pushes B, B is classified and popped, and the second round for A finds
        // B's class. A stays on the stack meanwhile, so B mentioning A is seen as a cycle and
        // answered with unknown.
        if (needed) {
            pending.push_back(*needed);
            pending_set.insert(*needed);
            continue;
        }
        known.insert_or_assign(top, Known{value, path_dependent});
        // Only a class that does not depend on the route taken may outlive this question. Storing
        // the others would let an unknown answer, given because of a cycle on this path, leak into
        // questions asked from elsewhere.
        if (!path_dependent) call_classes_.insert_or_assign(top, value);
        pop();
    }
    // The target sits at the bottom of the stack and is popped last, right after its entry is
    // stored, so the lookup cannot miss.
    return std::optional(known.at(*target).value);
}

Result<ExpressionClass> Analyzer::classify_value(const Expr& value,
                                                 std::span<const ClassifiedBinding> bindings,
                                                 std::uint32_t scope_sheet_id) {
    // The resolver callback has no way to return an error, so the first failure is parked here.
    // Later lookups then return at once with a placeholder, and the classifier's result is thrown
    // away in favour of the error.
    std::optional<Error> failed;
    functions::NameResolver resolver =
        [&](std::string_view name) -> std::optional<ExpressionClass> {
        if (failed) return ExpressionClass::pass(0);
        auto resolved = resolve_defined_name_reference(scope_sheet_id, name);
        if (!resolved) {
            failed = resolved.error();
            return ExpressionClass::pass(0);  // passed up unchanged; the error is kept here
        }
        return *resolved;
    };
    ExpressionClass result =
        functions::classify_expression_result(value, bindings, limits_.max_let_bindings, resolver);
    if (failed) return std::unexpected(*failed);
    return result;
}

// ---------------------------------------------------------------------------------------
// Validation pass

Result<std::optional<analysis::Invalid>> Analyzer::validate(std::size_t definition) {
    // The stack gives a depth-first walk: whatever a task pushes is finished before its older
    // siblings are touched. That is what keeps chain_ equal to the open path.
    schedule(definition, 1);
    while (!validation_.empty()) {
        ValidationTask task = std::move(validation_.back());
        validation_.pop_back();
        GRIDMINT_TRY(poll());
        Result<Finding> finding;
        switch (task.step) {
            case ValidationStep::Definition:
                finding = validate_definition(task.definition, task.scope.depth);
                break;
            case ValidationStep::Leave:
                // Closing the definition frees it for use elsewhere in the formula. If A is B+B,
                // the second B is not a cycle, because the first has left the chain by then.
                chain_.erase(task.definition);
                validated_.insert(task.definition);
                continue;
            case ValidationStep::LeaveLambda:
                validated_.insert(task.definition);
                continue;
            case ValidationStep::Scan:
                finding = scan(*task.node, task.scope);
                break;
        }
        if (!finding) return std::unexpected(finding.error());
        // The first finding ends the pass; remaining tasks are abandoned.
        if (*finding) return std::move(*finding);
    }
    return Finding{};
}

Result<Analyzer::Finding> Analyzer::validate_definition(std::size_t definition,
                                                        std::uint64_t depth) {
    // Checked before the depth, so a definition that has already been handled never exceeds the
    // budget, however deep the new mention lies.
    if (validated_.contains(definition) || lambdas_entered_.contains(definition)) return Finding{};
    if (depth > options_.name_chain_depth)
        return std::unexpected(analysis_budget_exceeded(AnalysisBudget::NameChainDepth));
    // If A mentions B and B mentions A, A comes back at depth 3 and is reported as circular. The
    // depth test stands first, so with a budget of 2 the same cycle is reported as an exhausted
    // name chain instead.
    if (on_chain(definition))
        return Finding(
            invalid(InvalidReason::CircularReference, workbook_.defined_names()[definition].name));
    GRIDMINT_TRY_BIND(parsed, parse(definition));
    if (auto* failed = std::get_if<analysis::Invalid>(&*parsed)) return Finding(std::move(*failed));
    const Expr& root = *std::get<const Expr*>(*parsed);
    const std::uint32_t scope = scope_of(definition);
    const auto* call = without_parentheses(root).get_if<expr::Call>();
    if (call != nullptr && functions::builtin_role_of(call->name) == BuiltinRole::Lambda) {
        // When the parameter list is not acceptable, the definition drops through to the ordinary
        // path below and is treated like any other expression.
        if (auto parameters = scope::parameter_list(call->args)) {
            // A LAMBDA definition stays off the chain: calling itself by its name is recursion,
            // not a circular reference.
            GRIDMINT_TRY(charge_scan_nodes(parameters->names.size() + 1));
            lambdas_entered_.insert(definition);
            auto bindings = std::make_shared<std::vector<ClassifiedBinding>>();
            // Parameters get no definite class, because what a caller will pass is unknown. Calls
            // through a parameter are therefore accepted with any argument count.
            for (std::string& key : parameters->names)
                bindings->push_back(
                    {std::move(key), ExpressionClass::of(ClassCode::MaybeCallable)});
            // Pushed before the body so that it is popped after it.
            validation_.push_back({ValidationStep::LeaveLambda, definition});
            validation_.push_back(
                {ValidationStep::Scan, 0, parameters->body, {std::move(bindings), scope, depth}});
            return Finding{};
        }
    }
    chain_.insert(definition);
    // The Leave task must lie under the root scan. In the other order the definition would leave
    // the chain before its names were followed, and cycles through it would go unseen.
    validation_.push_back({ValidationStep::Leave, definition});
    validation_.push_back({ValidationStep::Scan, 0, &root, {nullptr, scope, depth}});
    return Finding{};
}

// Checks both ends of a sheet span by name first, so the detail names the sheet that is missing. A
// reference with no sheet and no current sheet is no finding here; classification reports it as
// ContextDependent. Position 0 is passed on only for references that name their own sheet.
Analyzer::Finding Analyzer::check_reference(const expr::Reference& reference) const {
    for (const auto* sheet : {&reference.sheet, &reference.last_sheet})
        if (*sheet && !workbook_.sheet_index_by_name(**sheet))
            return invalid(InvalidReason::InvalidReference, **sheet);
    if (!reference.sheet && !current_) return std::nullopt;
    if (!reference_resolution::resolve_sheet_reference(workbook_, current_.value_or(0), reference))
        return invalid(InvalidReason::InvalidReference, reference.sheet);
    return std::nullopt;
}

const ClassifiedBinding* find_binding(const std::vector<ClassifiedBinding>* bindings,
                                      std::string_view name) {
    if (bindings == nullptr || bindings->empty()) return nullptr;
    const std::string key = scope::normalize_name(name);
    // Searches from the newest binding, so an inner name hides an outer one. In
    // LET(x,1,LET(x,2,x)) the last x finds the binding made by the inner LET. The key is
    // normalised first because bindings are stored under normalised names.
    for (auto it = bindings->rbegin(); it != bindings->rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

// Refuses only when the count is known to be wrong. A builtin is asked whether it takes the count,
// and another callable must match its arity exactly, so an arity of 2 refuses 3 arguments. A value
// that is not definitely callable passes.
bool class_accepts(const ExpressionClass& value, std::size_t argc) {
    if (value.code != ClassCode::Callable) return true;
    if (!value.builtin.empty())
        return functions::builtin_accepts_argument_count(value.builtin, argc);
    return value.arity == argc;
}

// Checks one node and queues what lies beneath it, charging one scan node each time. Nothing is
// evaluated; the pass only looks for references and names that cannot be resolved.
Result<Analyzer::Finding> Analyzer::scan(const Expr& node, const ScanScope& scope) {
    GRIDMINT_TRY(charge_scan_nodes(1));
    switch (node.kind()) {
        case ExprKind::ErrorLiteral:
            if (node.get_if<expr::ErrorLiteral>()->kind == CalculationErrorKind::Ref)
                return Finding(invalid(InvalidReason::InvalidReference, "#REF!"));
            return Finding{};
        case ExprKind::Reference:
            return check_reference(*node.get_if<expr::Reference>());
        case ExprKind::StructuredReference: {
            const auto& reference = *node.get_if<expr::StructuredReference>();
            // Without a table, or with a this-row item, the meaning depends on the cell that holds
            // the formula, so it is left for classification to report. The others are resolved
            // from a fixed position at row 1, column 1.
            if (!reference.table || std::find(reference.items.begin(), reference.items.end(),
                                              StructuredItem::ThisRow) != reference.items.end())
                return Finding{};
            auto resolved = reference_resolution::resolve_reference(
                workbook_, {current_.value_or(0), 1, 1}, reference);
            if (!resolved)
                return Finding(invalid(InvalidReason::InvalidReference,
                                       std::string(error_literal(resolved.error()))));
            return Finding{};
        }
        case ExprKind::Name: {
            const std::string& name = node.get_if<expr::Name>()->name;
            // Bound names come before defined names, so a LET name or LAMBDA parameter hides a
            // definition with the same spelling.
            if (find_binding(scope.bindings.get(), name) != nullptr) return Finding{};
            if (auto found = lookup_scoped(scope.scope_sheet_id, name)) {
                schedule(*found, scope.depth + 1);
                return Finding{};
            }
            return Finding(invalid(InvalidReason::UnresolvedName, name));
        }
        case ExprKind::QualifiedName: {
            const auto& name = *node.get_if<expr::QualifiedName>();
            if (name.last_sheet)
                return Finding{};  // a span of sheets: the classification reports it
            auto sheet = workbook_.sheet_index_by_name(name.sheet);
            if (!sheet) return Finding(invalid(InvalidReason::InvalidReference, name.sheet));
            if (auto found = find_name_in_sheet(*sheet, name.name)) {
                schedule(*found, scope.depth + 1);
                return Finding{};
            }
            return Finding(invalid(InvalidReason::UnresolvedName, qualified_name_text(name)));
        }
        case ExprKind::Call:
            return scan_call(*node.get_if<expr::Call>(), scope);
        default: {
            std::vector<const Expr*> children;
            // Children arrive in formula order and are collected first, so that they can be pushed
            // in reverse and scanned from left to right.
            for_each_child(node, [&](const Expr& child) { children.push_back(&child); });
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                validation_.push_back({ValidationStep::Scan, 0, *it, scope});
            return Finding{};
        }
    }
}

// Resolves the called name in a fixed order: local binding, defined name, then builtin function.
// Arguments are scanned only where the call could accept them, so a bad name inside a call with a
// wrong argument count does not make the definition Invalid.
Result<Analyzer::Finding> Analyzer::scan_call(const expr::Call& call, const ScanScope& scope) {
    std::span<const Expr> args(call.args);
    if (const ClassifiedBinding* bound = find_binding(scope.bindings.get(), call.name)) {
        if (class_accepts(bound->value, args.size())) push_scans(args, scope);
        return Finding{};
    }
    if (auto found = lookup_scoped(scope.scope_sheet_id, call.name)) {
        if (on_chain(*found)) return Finding{};  // a recursive call
        GRIDMINT_TRY_BIND(resolved,
                          resolve_defined_name_reference(scope.scope_sheet_id, call.name));
        // Scheduled after the arguments, the definition is popped first, so its findings come
        // before those in the arguments. For a recursive LAMBDA the scheduled task returns at
        // once, because the definition has already been entered.
        if (!*resolved || class_accepts(**resolved, args.size())) push_scans(args, scope);
        schedule(*found, scope.depth + 1);
        return Finding{};
    }
    // An unknown function name is not a finding in itself; its arguments are still checked.
    if (functions::lookup_builtin_function(call.name) == nullptr) {
        push_scans(args, scope);
        return Finding{};
    }
    if (!scope::check_call_arguments(call.name, args, limits_.max_let_bindings)) return Finding{};
    const BuiltinRole member = functions::builtin_role_of(call.name);
    const std::vector<ClassifiedBinding> outer =
        scope.bindings ? *scope.bindings : std::vector<ClassifiedBinding>{};
    if (member == BuiltinRole::Lambda) {
        auto parameters = scope::parameter_list(args);
        if (!parameters) return Finding{};
        GRIDMINT_TRY(charge_scan_nodes(parameters->names.size()));
        // The body sees the surrounding names followed by the parameters, and since lookup runs
        // from the back, a parameter hides an outer name. Only the body is scanned, because the
        // parameter names are declarations and would otherwise be reported as unresolved.
        auto inner = std::make_shared<std::vector<ClassifiedBinding>>(outer);
        for (std::string& key : parameters->names)
            inner->push_back({std::move(key), ExpressionClass::of(ClassCode::MaybeCallable)});
        validation_.push_back({ValidationStep::Scan,
                               0,
                               parameters->body,
                               {std::move(inner), scope.scope_sheet_id, scope.depth}});
        return Finding{};
    }
    if (member == BuiltinRole::Let) {
        // Each value sees the names bound before it; the body sees them all.
        std::vector<ValidationTask> ordered;
        auto bindings = std::make_shared<const std::vector<ClassifiedBinding>>(outer);
        // Arguments come as name and value pairs followed by the body. For LET(a,1,b,a+1,a+b)
        // there are five, so the loop runs with i at 0 and 2, takes the values at 1 and 3, and
        // leaves index 4 as the body.
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            ordered.push_back({ValidationStep::Scan,
                               0,
                               &args[i + 1],
                               {bindings, scope.scope_sheet_id, scope.depth}});
            // The value is classified with the names bound so far, before its own name is added,
            // so LET(a,a,1) looks for an outer a. The class is kept so that a later call through
            // this name can be checked for its argument count.
            GRIDMINT_TRY_BIND(value, classify_value(args[i + 1], *bindings, scope.scope_sheet_id));
            if (const auto* name = args[i].get_if<expr::Name>()) {
                auto next = std::make_shared<std::vector<ClassifiedBinding>>(*bindings);
                next->push_back({scope::normalize_name(name->name), *value});
                bindings = std::move(next);
            }
        }
        ordered.push_back(
            {ValidationStep::Scan, 0, &args.back(), {bindings, scope.scope_sheet_id, scope.depth}});
        // Tasks were built in formula order; pushing them from the back means the first value is
        // scanned first and the body last.
        for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
            validation_.push_back(std::move(*it));
        return Finding{};
    }
    push_scans(args, scope);
    return Finding{};
}

// ---------------------------------------------------------------------------------------
// Classification pass

Result<Classification> Analyzer::classify(std::size_t definition) {
    tasks_.push_back({ClassStep::Definition, definition, nullptr, 1});
    while (!tasks_.empty()) {
        ClassTask task = tasks_.back();
        tasks_.pop_back();
        GRIDMINT_TRY(poll());
        Result<void> done;
        switch (task.step) {
            case ClassStep::Definition:
                done = classify_definition(task.definition, task.depth);
                break;
            case ClassStep::Finish:
                if (results_.empty())
                    throw std::logic_error("definition expression produces one outcome");
                // Copies the outcome into the memo and leaves the original on the result stack,
                // where the expression that mentioned this name will pick it up.
                memo_.insert_or_assign(task.definition, results_.back());
                in_progress_.erase(task.definition);
                break;
            case ClassStep::Expression:
                done = classify_expression(*task.node, task.definition, task.depth);
                break;
            case ClassStep::Union:
            case ClassStep::Intersection:
            case ClassStep::Range: {
                const bool is_union = task.step == ClassStep::Union;
                const bool is_range = task.step == ClassStep::Range;
                // The left operand was classified first, so the right one is on top. Popping in
                // the other order would swap the operands, and with them the choice of which
                // side's problem is reported.
                Classification right =
                    pop_result(is_union   ? "right union operand is classified"
                               : is_range ? "range end is classified"
                                          : "right intersection operand is classified");
                Classification left =
                    pop_result(is_union   ? "left union operand is classified"
                               : is_range ? "range start is classified"
                                          : "left intersection operand is classified");
                GRIDMINT_TRY_BIND(combined, combine(task.step, std::move(left), std::move(right),
                                                    task.definition));
                results_.push_back(std::move(*combined));
                break;
            }
        }
        if (!done) return std::unexpected(done.error());
    }
    // One root definition must reduce to one outcome. Anything else means some step pushed too
    // many results or too few.
    if (results_.size() != 1)
        throw std::logic_error("classification task stack must produce exactly one result");
    return std::move(results_.back());
}

Result<void> Analyzer::classify_definition(std::size_t definition, std::uint64_t depth) {
    // A known outcome is reused before the depth is tested, so repeated names cost neither work
    // nor budget. A syntax error is remembered as well; in that branch in_progress_ is cleared by
    // hand, because no Finish task has been queued to do it.
    if (auto memo = memo_.find(definition); memo != memo_.end()) {
        results_.push_back(memo->second);
        return {};
    }
    if (depth > options_.name_chain_depth)
        return std::unexpected(analysis_budget_exceeded(AnalysisBudget::NameChainDepth));
    // A cycle becomes an Invalid outcome and is pushed like any other, so the operators waiting
    // above it still find their operand.
    if (!in_progress_.insert(definition).second) {
        results_.push_back(
            invalid(InvalidReason::CircularReference, workbook_.defined_names()[definition].name));
        return {};
    }
    GRIDMINT_TRY_BIND(parsed, parse(definition));
    if (auto* failed = std::get_if<analysis::Invalid>(&*parsed)) {
        memo_.insert_or_assign(definition, *failed);
        in_progress_.erase(definition);
        results_.push_back(std::move(*failed));
        return {};
    }
    // Finish lies beneath the expression and so runs once the outcome is on the result stack.
    tasks_.push_back({ClassStep::Finish, definition, nullptr, depth});
    tasks_.push_back({ClassStep::Expression, definition, std::get<const Expr*>(*parsed), depth});
    return {};
}

// Accepts an expression built only from literals, unary and binary operators, parentheses and
// arrays, and reports the definition's text as a Constant without computing it. Any other node
// makes the whole definition a NonReferenceExpression. The starting node was already charged by
// classify_expression and is charged again here, so 1+2 costs four nodes in this pass.
Result<Classification> Analyzer::constant_walk(const Expr& node, std::size_t definition) {
    std::vector<const Expr*> pending{&node};
    while (!pending.empty()) {
        const Expr& next = *pending.back();
        pending.pop_back();
        GRIDMINT_TRY(charge_scan_nodes(1));
        switch (next.kind()) {
            case ExprKind::NumberLiteral:
            case ExprKind::TextLiteral:
            case ExprKind::LogicalLiteral:
            case ExprKind::ErrorLiteral:
                break;
            case ExprKind::Unary:
            case ExprKind::Binary:
            case ExprKind::Parenthesized:
            case ExprKind::Array:
                if (const auto* array = next.get_if<expr::Array>()) {
                    for (const auto& row : array->rows)
                        for (const Expr& element : row) pending.push_back(&element);
                } else {
                    for_each_child(next, [&](const Expr& child) { pending.push_back(&child); });
                }
                break;
            default:
                return Classification(
                    unsupported(UnsupportedReason::NonReferenceExpression, text_of(definition)));
        }
    }
    return Classification(analysis::Constant{text_of(definition)});
}

Result<Classification> Analyzer::resolve_reference_node(const expr::Reference& reference,
                                                        std::size_t definition) {
    (void)definition;
    // A named sheet must exist, and a missing one is quoted in the detail. Without a sheet name
    // the current sheet is required, so position 0 below is reached only when the reference names
    // its own sheet.
    if (reference.sheet) {
        if (!workbook_.sheet_index_by_name(*reference.sheet))
            return Classification(invalid(InvalidReason::InvalidReference, *reference.sheet));
    } else if (!current_) {
        return Classification(unsupported(UnsupportedReason::ContextDependent));
    }
    auto resolved =
        reference_resolution::resolve_sheet_reference(workbook_, current_.value_or(0), reference);
    if (!resolved) return Classification(invalid(InvalidReason::InvalidReference, reference.sheet));
    return Classification(References{runtime::single_sheet_of_span(*resolved)});
}

// Splits the workbook text into file and location when it ends in a bracket. For dir/[Book.xlsx]
// the opening bracket is at index 4 of 15 characters, which gives the workbook Book.xlsx and the
// location dir/. If the bracket comes first there is no location, and text without brackets is
// taken whole. The search starts before the final character, the closing bracket.
Classification Analyzer::external(const expr::ExternalReference& node) const {
    analysis::ExternalReference out;
    const std::string& text = node.workbook;
    const std::size_t open = text.size() >= 2 && text.back() == ']'
                                 ? text.rfind('[', text.size() - 2)
                                 : std::string::npos;
    if (open != std::string::npos) {
        out.workbook = text.substr(open + 1, text.size() - open - 2);
        if (open > 0) out.location = text.substr(0, open);
    } else {
        out.workbook = text;
    }
    out.first_sheet = node.first_sheet;
    out.last_sheet = node.last_sheet;
    syntax::StringSink sink(out.target);
    std::visit(
        [&](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            // The area is rendered without a sheet, because the sheet names are stored separately
            // in first_sheet and last_sheet.
            if constexpr (std::is_same_v<T, external_target::Reference>) {
                (void)syntax::render_name_list(
                    sink, expr::Reference{std::nullopt, std::nullopt, false, target.area});
                out.target_kind = ExternalTargetKind::Reference;
            } else if constexpr (std::is_same_v<T, external_target::Name>) {
                out.target = target.name;
                out.target_kind = ExternalTargetKind::DefinedName;
            } else {
                (void)syntax::render_reference(sink, target);
                out.target_kind = ExternalTargetKind::StructuredReference;
            }
        },
        *node.target);
    return out;
}

Result<void> Analyzer::classify_expression(const Expr& node, std::size_t definition,
                                           std::uint64_t depth) {
    GRIDMINT_TRY(charge_scan_nodes(1));
    auto push = [&](Result<Classification> result) -> Result<void> {
        if (!result) return std::unexpected(result.error());
        results_.push_back(std::move(*result));
        return {};
    };
    // Queues an operator and its operands. Being pushed last, the left side runs first, then the
    // right, and the operator finds both outcomes waiting.
    auto both = [&](ClassStep step, const Expr& left, const Expr& right) -> Result<void> {
        tasks_.push_back({step, definition, nullptr, depth});
        tasks_.push_back({ClassStep::Expression, definition, &right, depth});
        tasks_.push_back({ClassStep::Expression, definition, &left, depth});
        return {};
    };
    // Entering a name is the only step that raises the depth. The name's outcome takes the place
    // of the node that mentioned it.
    auto enter = [&](std::size_t found) -> Result<void> {
        tasks_.push_back({ClassStep::Definition, found, nullptr, depth + 1});
        return {};
    };
    const std::string& text = text_of(definition);
    switch (node.kind()) {
        case ExprKind::NumberLiteral:
        case ExprKind::TextLiteral:
        case ExprKind::LogicalLiteral:
        case ExprKind::ErrorLiteral:
        case ExprKind::Unary:
        case ExprKind::Binary:
        case ExprKind::Array:
            return push(constant_walk(node, definition));
        case ExprKind::Parenthesized:
            tasks_.push_back({ClassStep::Expression, definition,
                              &*node.get_if<expr::Parenthesized>()->inner, depth});
            return {};
        case ExprKind::Reference:
            return push(resolve_reference_node(*node.get_if<expr::Reference>(), definition));
        case ExprKind::Spill:
            return push(
                Classification(analysis::DynamicFormula{text, DynamicReferenceKind::Spill}));
        case ExprKind::StructuredReference: {
            const auto& reference = *node.get_if<expr::StructuredReference>();
            if (!reference.table || std::find(reference.items.begin(), reference.items.end(),
                                              StructuredItem::ThisRow) != reference.items.end())
                return push(Classification(unsupported(UnsupportedReason::ContextDependent)));
            auto resolved = reference_resolution::resolve_reference(
                workbook_, {current_.value_or(0), 1, 1}, reference);
            if (!resolved)
                return push(Classification(invalid(InvalidReason::InvalidReference,
                                                   std::string(error_literal(resolved.error())))));
            return push(Classification(References{std::move(*resolved)}));
        }
        case ExprKind::Union: {
            const auto& n = *node.get_if<expr::Union>();
            return both(ClassStep::Union, *n.left, *n.right);
        }
        case ExprKind::Intersection: {
            const auto& n = *node.get_if<expr::Intersection>();
            return both(ClassStep::Intersection, *n.left, *n.right);
        }
        case ExprKind::RangeExpr: {
            const auto& n = *node.get_if<expr::RangeExpr>();
            return both(ClassStep::Range, *n.left, *n.right);
        }
        case ExprKind::Name: {
            const std::string& name = node.get_if<expr::Name>()->name;
            // Only defined names are looked up. LET and LAMBDA bodies are never entered in this
            // pass, so no local binding can be in view.
            if (auto found = lookup_scoped(scope_of(definition), name)) return enter(*found);
            return push(Classification(invalid(InvalidReason::UnresolvedName, name)));
        }
        case ExprKind::QualifiedName: {
            const auto& name = *node.get_if<expr::QualifiedName>();
            if (name.last_sheet)
                return push(Classification(unsupported(UnsupportedReason::UnsupportedExpression,
                                                       name.sheet + ":" + *name.last_sheet)));
            auto sheet = workbook_.sheet_index_by_name(name.sheet);
            if (!sheet)
                return push(Classification(invalid(InvalidReason::InvalidReference, name.sheet)));
            if (auto found = find_name_in_sheet(*sheet, name.name)) return enter(*found);
            return push(
                Classification(invalid(InvalidReason::UnresolvedName, qualified_name_text(name))));
        }
        case ExprKind::Invoke: {
            // Calling a name through an expression takes the outcome of that name's own
            // definition; the arguments play no part.
            const auto* callee =
                without_parentheses(*node.get_if<expr::Invoke>()->callee).get_if<expr::Name>();
            if (callee != nullptr)
                if (auto found = lookup_scoped(scope_of(definition), callee->name))
                    return enter(*found);
            return push(
                Classification(unsupported(UnsupportedReason::NonReferenceExpression, text)));
        }
        case ExprKind::Call: {
            const std::string& name = node.get_if<expr::Call>()->name;
            // A defined name hides a builtin function of the same spelling, as it does in
            // validation. It is therefore tested before the dynamic functions, and its call is not
            // followed.
            if (lookup_scoped(scope_of(definition), name))
                return push(
                    Classification(unsupported(UnsupportedReason::NonReferenceExpression, text)));
            const auto semantics = functions::reference_semantics_of(name);
            if (semantics.tag == functions::ReferenceSemanticsTag::DynamicReference)
                return push(Classification(analysis::DynamicFormula{
                    text, semantics.kind != 0 ? DynamicReferenceKind::Offset
                                              : DynamicReferenceKind::Indirect}));
            const BuiltinRole member = functions::builtin_role_of(name);
            // LET and INDEX are reported as ContextDependent with the formula text, which sets
            // them apart from ordinary functions, reported as NonReferenceExpression.
            if (member == BuiltinRole::Let || member == BuiltinRole::Index)
                return push(Classification(unsupported(UnsupportedReason::ContextDependent, text)));
            return push(
                Classification(unsupported(UnsupportedReason::NonReferenceExpression, text)));
        }
        case ExprKind::ExternalReference:
            return push(external(*node.get_if<expr::ExternalReference>()));
        default:
            return push(
                Classification(unsupported(UnsupportedReason::NonReferenceExpression, text)));
    }
}

std::size_t area_count(const References& references) {
    return references.areas ? references.areas->size() : 0;
}

// The combined count is tested before the lists are joined, so an oversized union fails without
// being built. With a limit of 10, lists of 6 and 5 areas are refused.
Result<Classification> Analyzer::union_of(References left, References right) {
    const std::size_t total =
        area_count(left) + area_count(right);  // two vector sizes cannot overflow
    if (total > limits_.max_reference_areas)
        return std::unexpected(analysis_budget_exceeded(AnalysisBudget::ReferenceAreas));
    auto joined = reference_resolution::resolve_area(std::move(left.areas), std::move(right.areas));
    if (!joined) return outcome_from_calculation_error(joined.error());
    return Classification(References{std::move(*joined)});
}

Result<Classification> Analyzer::intersection_of(References left, References right) {
    auto pairs = reference_resolution::resolve_bounds(left.areas, right.areas);
    if (!pairs) return outcome_from_calculation_error(pairs.error());
    GRIDMINT_TRY(poll());
    // The first test guards the addition in the second against wrapping. With 90 pairs used, 20
    // more and a limit of 100, the sum of 110 is refused. The charge is made before the loop, so
    // the work is turned down in advance instead of being cut short.
    if (*pairs > std::numeric_limits<std::uint64_t>::max() - intersection_pairs_ ||
        intersection_pairs_ + *pairs > limits_.max_function_iterations)
        return std::unexpected(analysis_budget_exceeded(AnalysisBudget::FunctionIterations));
    intersection_pairs_ += *pairs;
    std::vector<ReferenceArea> common;
    // Each left area meets each right area, so 3 against 4 takes 12 passes. Common parts are
    // collected in left order, then right order, and an empty collection gives #NULL!.
    for (const ReferenceArea& a : *left.areas)
        for (const ReferenceArea& b : *right.areas) {
            GRIDMINT_TRY(poll());
            if (auto area = runtime::intersect_reference_areas(a, b)) {
                common.push_back(*area);
                if (common.size() > limits_.max_reference_areas)
                    return std::unexpected(
                        analysis_budget_exceeded(AnalysisBudget::ReferenceAreas));
            }
        }
    if (common.empty()) return Classification(invalid(InvalidReason::InvalidReference, "#NULL!"));
    return Classification(References{std::move(common)});
}

// Builds the smallest rectangle that covers both operands, each first reduced to its own bounding
// area. For B2:C3 and A5 the start is row 2, column 1 and the end is row 5, column 3, giving
// A2:C5. The operands may come in either order, but they must lie on the same sheet.
Result<Classification> Analyzer::range_of(References left, References right) {
    auto start = runtime::bounding_reference_area(left.areas);
    if (!start) return outcome_from_calculation_error(start.error());
    auto end = runtime::bounding_reference_area(right.areas);
    if (!end) return outcome_from_calculation_error(end.error());
    if (start->sheet != end->sheet)
        return Classification(invalid(InvalidReason::InvalidReference, "#VALUE!"));
    runtime::SheetArea area{start->sheet,
                            {std::min(start->range.start_row, end->range.start_row),
                             std::min(start->range.start_column, end->range.start_column),
                             std::max(start->range.end_row, end->range.end_row),
                             std::max(start->range.end_column, end->range.end_column)},
                            false};
    // Full height alone does not make a whole-column area: one of the operands must already be
    // one. A range from a first-row cell to a last-row cell keeps the flag off.
    area.whole_column = area.range.start_row == 1 && area.range.end_row == runtime::max_area_row &&
                        (start->whole_column || end->whole_column);
    return Classification(References{runtime::reference_from_area(area)});
}

// Only two references are combined geometrically. A dynamic operand beside a reference or another
// dynamic one makes the whole result dynamic, quoted with the text of the definition holding the
// operator. Otherwise one side's outcome wins, an external reference before Invalid before
// Unsupported, and the left side before the right within a kind.
Result<Classification> Analyzer::combine(ClassStep step, Classification left, Classification right,
                                         std::size_t definition) {
    auto* l = std::get_if<References>(&left);
    auto* r = std::get_if<References>(&right);
    if (l != nullptr && r != nullptr) {
        if (step == ClassStep::Union) return union_of(std::move(*l), std::move(*r));
        if (step == ClassStep::Intersection) return intersection_of(std::move(*l), std::move(*r));
        return range_of(std::move(*l), std::move(*r));
    }
    auto* ld = std::get_if<analysis::DynamicFormula>(&left);
    auto* rd = std::get_if<analysis::DynamicFormula>(&right);
    const std::string& text = text_of(definition);
    // Two dynamic operands give Mixed whatever their own kinds are.
    if (ld != nullptr && rd != nullptr)
        return Classification(analysis::DynamicFormula{text, DynamicReferenceKind::Mixed});
    if (ld != nullptr && r != nullptr)
        return Classification(analysis::DynamicFormula{text, ld->kind});
    if (rd != nullptr && l != nullptr)
        return Classification(analysis::DynamicFormula{text, rd->kind});
    for (Classification* side : {&left, &right})
        if (std::holds_alternative<analysis::ExternalReference>(*side)) return std::move(*side);
    for (Classification* side : {&left, &right})
        if (std::holds_alternative<analysis::Invalid>(*side)) return std::move(*side);
    for (Classification* side : {&left, &right})
        if (std::holds_alternative<analysis::Unsupported>(*side)) return std::move(*side);
    // What remains has a constant on at least one side, and a constant cannot be an operand of a
    // reference operator.
    return Classification(invalid(InvalidReason::InvalidReference, "#VALUE!"));
}

// Rows and columns count from 1 and both ends are included. A range whose end lies before its
// start is refused, so rows 5 to 3 do not pass.
bool valid_range(const runtime::CellRange& range) {
    return range.start_row >= 1 && range.end_row <= runtime::max_area_row &&
           range.start_column >= 1 && range.end_column <= runtime::max_area_column &&
           range.start_row <= range.end_row && range.start_column <= range.end_column;
}

// Turns references into the public shapes and moves the other outcomes through unchanged. No area
// gives EmptyReference, one gives Rectangular or ThreeDimensional, and several give NonRectangular
// with their order kept.
Result<DefinedNameAnalysis> Analyzer::finish(Classification classification) {
    return std::visit(
        [&](auto& c) -> Result<DefinedNameAnalysis> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, References>) {
                if (!c.areas || c.areas->empty()) return analysis::EmptyReference{};
                if (c.areas->size() > limits_.max_reference_areas)
                    return std::unexpected(
                        analysis_budget_exceeded(AnalysisBudget::ReferenceAreas));
                const auto& sheets = workbook_.sheets();
                std::vector<DefinitionArea> areas;
                areas.reserve(c.areas->size());
                for (const ReferenceArea& area : *c.areas) {
                    DefinitionArea out;
                    std::uint64_t first = 0, last = 0;
                    if (const auto* one = std::get_if<runtime::SheetArea>(&area)) {
                        // Sheet positions are handled as a first and last pair, equal for a single
                        // sheet, so the checks below serve both kinds of area.
                        first = last = one->sheet;
                        out.range = one->range;
                    } else {
                        const auto& span = std::get<runtime::SpanArea>(area);
                        first = span.sheets.first;
                        last = span.sheets.last;
                        out.range = span.range;
                    }
                    // Must come before the ids are read, because first and last index the sheet
                    // list directly.
                    if (!valid_range(out.range) || first >= sheets.size() || last >= sheets.size())
                        return std::unexpected(
                            analysis_budget_exceeded(AnalysisBudget::ReferenceAreas));
                    // From here on sheets are given by id and not by position. For a span,
                    // sheet_id holds the last sheet and first_sheet_id the first; first_sheet_id
                    // stays empty for a single-sheet area, which is how the two are told apart
                    // below.
                    out.sheet_id = sheets[last].id().value();
                    if (std::holds_alternative<runtime::SpanArea>(area))
                        out.first_sheet_id = sheets[first].id().value();
                    areas.push_back(out);
                }
                if (areas.size() == 1) {
                    const DefinitionArea& only = areas.front();
                    if (only.first_sheet_id)
                        return analysis::ThreeDimensional{*only.first_sheet_id, only.sheet_id,
                                                          only.range};
                    return analysis::Rectangular{only.sheet_id, only.range};
                }
                return analysis::NonRectangular{std::move(areas)};
            } else {
                return DefinedNameAnalysis(std::move(c));
            }
        },
        classification);
}

}  // namespace

std::expected<DefinedNameAnalysis, DefinedNameAnalysisError> analyze(
    const workbook::WorkbookModel& workbook, std::string_view name, std::uint32_t current_sheet,
    const DefinedNameAnalysisOptions& options, CancellationCheck check) {
    std::optional<std::size_t> current;
    // An id of 0 means there is no current sheet. Any other id must belong to a sheet, and it is
    // turned into a position, because reference resolution works with positions while name scopes
    // work with ids.
    if (current_sheet != 0) {
        const auto& sheets = workbook.sheets();
        for (std::size_t i = 0; i < sheets.size() && !current; ++i)
            if (sheets[i].id().value() == current_sheet) current = i;
        if (!current)
            return std::unexpected(DefinedNameAnalysisError(
                DefinedNameAnalysisErrorKind::UnknownCurrentSheet, std::to_string(current_sheet)));
    }
    const workbook::DefinedName* found =
        current ? workbook.find_defined_name(current_sheet, name) : nullptr;
    if (found == nullptr) found = workbook.find_defined_name(0, name);
    // A name that does not exist is a normal result, not an error.
    if (found == nullptr) return analysis::NotFound{};
    const auto definition = static_cast<std::size_t>(found - workbook.defined_names().data());

    Analyzer analyzer(workbook, options, check, current);
    // Validation runs first and covers more than classification does, since it also looks inside
    // function arguments. A definition such as SUM(Missing) is thus reported as an unresolved
    // name, not as a non-reference expression.
    GRIDMINT_TRY_BIND(finding, analyzer.validate(definition));
    if (*finding) return DefinedNameAnalysis(std::move(**finding));
    GRIDMINT_TRY_BIND(classification, analyzer.classify(definition));
    return analyzer.finish(std::move(*classification));
}

// Runs with the default options and a check that never cancels. The temporary options live until
// the call returns, which is as long as the analyzer needs them.
std::expected<DefinedNameAnalysis, DefinedNameAnalysisError> analyze_defined_name(
    const workbook::WorkbookModel& workbook, std::string_view name, std::uint32_t current_sheet) {
    return analyze(workbook, name, current_sheet, DefinedNameAnalysisOptions{},
                   CancellationCheck::never());
}

}  // namespace gridmint::calculation::defined_name_analysis
