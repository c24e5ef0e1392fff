/*
 * Connects LET, LAMBDA and the functions that take a callable to the evaluator's `dynamic`
 * routines, and describes them in a constant table. Functions that can yield an array have two
 * kernels over the same routine: one passes the array on, the other cuts it down to its first
 * value. LET, LAMBDA and ISOMITTED have a single kernel. The wrappers hold no state and leave
 * argument evaluation to the routines they call.
 */
#include "calculation/functions/lambda_rows.hpp"

#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions {

namespace {

using dynamic::HelperMode;
using Kind = CalculationErrorKind;

// A helper where a scalar is wanted: its first value.
template <HelperMode mode>
EvalValue helper_value(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::span<const Expr> args) {
    return dynamic::first_value(dynamic::apply_lambda_helper(context, frame, mode, args));
}

// Makes the same call as helper_value but keeps the whole array or its error, so both forms of a
// helper agree on the first value.
template <HelperMode mode>
std::optional<std::expected<ArrayValue, Kind>> helper_array(const EvaluationContext& context,
                                                            const EvaluationFrame& frame,
                                                            std::span<const Expr> args) {
    return dynamic::apply_lambda_helper(context, frame, mode, args);
}

// MAP has its own pair of kernels because map_arrays takes no mode and its number of arguments
// varies.
EvalValue map_value(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args) {
    return dynamic::first_value(dynamic::map_arrays(context, frame, args));
}

std::optional<std::expected<ArrayValue, Kind>> map_array(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         std::span<const Expr> args) {
    return dynamic::map_arrays(context, frame, args);
}

// Answers from the frame and the argument expression; the context plays no part.
EvalValue is_omitted(const EvaluationContext&, const EvaluationFrame& frame,
                     std::span<const Expr> args) {
    return dynamic::is_omitted(frame, args);
}

// The callable is built from the frame and the unevaluated arguments; the context is needed only
// by finish_result.
EvalValue lambda_value(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::span<const Expr> args) {
    return finish_result(context, frame, dynamic::create_lambda(frame, args)).value;
}

EvalValue let_value(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args) {
    return finish_result(context, frame, dynamic::evaluate_let(context, frame, args)).value;
}

// The arity is derived from the parameter list, so the two cannot disagree: `over_lines` requires
// two arguments and `folded` three. REDUCE alone gets a role of its own.
template <HelperMode mode>
constexpr Row helper(std::string_view name, Parameters parameters, ResultKind result) {
    Row made =
        row(name, arity(parameters.list.leading), parameters, nodes(helper_value<mode>))
            .returns_array(result)
            .over_arrays(helper_array<mode>)
            .role(mode == HelperMode::Reduce ? BuiltinRole::Reduce : BuiltinRole::LambdaHelper);
    // REDUCE and SCAN accept an omitted argument at any position, their callable's too.
    if (mode == HelperMode::Reduce || mode == HelperMode::Scan) made = made.allows_omitted();
    return made;
}

constexpr Parameters over_lines{array(), callable()};
// Shared by REDUCE and SCAN: the starting value, the array to walk and the callable.
constexpr Parameters folded{scalar(), array(), callable()};

// LET takes 3, 5, 7 and so on arguments, being name and value pairs followed by one final
// expression: LET(x, 1, x+1) has 3, while 4 would leave a name without its value or the expression
// missing. LET and REDUCE share a result kind, separate from that of the helpers that may return
// an array.
constexpr FunctionDescriptor family_rows[] = {
    helper<HelperMode::ByColumn>("BYCOL", over_lines, ResultKind::MayReturnArray),
    helper<HelperMode::ByRow>("BYROW", over_lines, ResultKind::MayReturnArray),
    row("ISOMITTED", arity(1), {name()}, nodes(is_omitted))
        .returns_array(ResultKind::PlainValue)
        .allows_omitted()
        .role(BuiltinRole::LambdaHelper),
    row("LAMBDA", arity(1, 254), lambda_parameters(), nodes(lambda_value))
        .returns_array(ResultKind::ReturnsCallable)
        .role(BuiltinRole::Lambda),
    row("LET", arity_from(3).in_steps_of(2), let_parameters(), nodes(let_value))
        .returns_array(ResultKind::FinalExpressionResult)
        .role(BuiltinRole::Let),
    helper<HelperMode::MakeArray>("MAKEARRAY", {scalar(), scalar(), callable()},
                                  ResultKind::MayReturnArray),
    row("MAP", arity(2, 255), map_parameters(), nodes(map_value))
        .returns_array()
        .over_arrays(map_array)
        .role(BuiltinRole::Map),
    helper<HelperMode::Reduce>("REDUCE", folded, ResultKind::FinalExpressionResult),
    helper<HelperMode::Scan>("SCAN", folded, ResultKind::MayReturnArray),
};

}  // namespace

std::span<const FunctionDescriptor> lambda_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
