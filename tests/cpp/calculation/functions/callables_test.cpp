/*
 * Invokes built-ins such as SUM, COUNT and PERCENTOF, and lambdas, as function values through
 * invoke_builtin_callable, and compares the value that comes back. Fixture owns a one-sheet
 * workbook, the evaluation context and the counters, and it also turns formula text into a lambda
 * value; the free helpers wrap a built-in's name, a scalar or a row of numbers as operands. Frames
 * made by one fixture share its counters, so lambda invocations add up over successive calls until
 * a test clears them.
 */
#include "calculation/functions/callables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::expression;
using namespace gridmint::calculation::functions;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

struct Fixture {
    gridmint::workbook::WorkbookModel model = wt::build({wt::new_sheet(1, "Sheet1")});
    EvaluationContext context;
    EvaluationCounters counters;
    // Keeps the parsed formulas for the life of the fixture, beyond the lambda() call that
    // evaluates them.
    std::vector<ParsedFormula> kept;

    Fixture() {
        context.workbook = &model;
        context.dispatcher = &builtin_dispatcher();
    }
    // The frame points into the fixture, so it must not outlive it.
    EvaluationFrame frame() {
        EvaluationFrame f;
        f.counters = &counters;
        return f;
    }
    std::shared_ptr<const CallableValue> lambda(const std::string& formula) {
        kept.push_back(
            parse_formula(formula, context.options.limits, builtin_catalog_services()).value());
        EvaluatedValue value = evaluate_call(context, frame(), kept.back().expr);
        // std::get throws when the formula gives something other than a callable, so a wrong
        // formula stops the test here.
        return std::get<std::shared_ptr<const CallableValue>>(value);
    }
    EvalValue invoke(const CallableValue& callable, std::vector<EvaluatedValue> values) {
        return invoke_builtin_callable(context, frame(), callable, std::move(values)).value;
    }
};

CallableValue builtin(std::string name) {
    CallableValue callable;
    callable.builtin = std::move(name);
    return callable;
}

EvaluatedValue scalar(EvalValue value) {
    return EvalResult::of(std::move(value));
}

EvaluatedValue row_of(std::vector<double> numbers) {
    auto array = std::make_shared<ArrayValue>();
    array->rows = 1;
    array->columns = static_cast<std::uint32_t>(numbers.size());
    for (double x : numbers) {
        array->values.push_back(EvalValue::number(x));
        // exacts runs parallel to values, one entry per element; the empty entry means the number
        // carries no exact decimal.
        array->exacts.push_back(std::nullopt);
    }
    return std::shared_ptr<const ArrayValue>(std::move(array));
}

TEST(BuiltinCallables, BuiltinsFoldTheirValues) {
    Fixture f;
    const EvalValue div0 = EvalValue::error(Kind::Div0);
    const EvalValue limit = EvalValue::error(resource_limit(CalculationLimitKind::ArrayCells));
    EXPECT_EQ(f.invoke(builtin("SUM"), {row_of({1, 2, 3})}), EvalValue::number(6));
    EXPECT_EQ(f.invoke(builtin("MAX"), {row_of({1, 7}), scalar(EvalValue::number(3))}),
              EvalValue::number(7));
    // Of the two operands one is counted: the empty text is a value to COUNTA, the missing
    // argument is not.
    EXPECT_EQ(f.invoke(builtin("COUNTA"), {Missing{}, scalar(EvalValue::text(""))}),
              EvalValue::number(1));
    // The text "2" handed over as a scalar counts as a number, which together with the 1 of the
    // row makes 2.
    EXPECT_EQ(f.invoke(builtin("COUNT"), {scalar(EvalValue::text("2")), row_of({1})}),
              EvalValue::number(2));
    EXPECT_EQ(f.invoke(builtin("SUM"), {scalar(div0)}), div0);  // the aggregate decides
    EXPECT_EQ(f.invoke(builtin("COUNT"), {scalar(div0)}), EvalValue::number(0));
    // COUNT passes over #DIV/0! but not over a resource limit, which must surface even from an
    // aggregate that ignores errors.
    EXPECT_EQ(f.invoke(builtin("COUNT"), {scalar(limit)}), limit);
    EXPECT_EQ(f.invoke(builtin("SUM"), {}), EvalValue::error(Kind::Value));
    EXPECT_EQ(f.invoke(builtin("PERCENTOF"), {row_of({1})}), EvalValue::error(Kind::Value));
    // (1+2) / (3+5+4) = 3/12 = 0.25; the two rows need not have the same length.
    EXPECT_EQ(f.invoke(builtin("PERCENTOF"), {row_of({1, 2}), row_of({3, 5, 4})}),
              EvalValue::number(0.25));
    EXPECT_EQ(f.invoke(builtin("PERCENTOF"), {row_of({1}), row_of({0})}),
              EvalValue::error(Kind::Div0));
    // With an error in both operands the first one is the result.
    EXPECT_EQ(f.invoke(builtin("PERCENTOF"), {scalar(div0), scalar(EvalValue::error(Kind::NA))}),
              div0);
    EXPECT_EQ(f.invoke(builtin("SUM"), {f.lambda("LAMBDA(x,x)")}), EvalValue::error(Kind::Value));
}

TEST(BuiltinCallables, Lambdas) {
    Fixture f;
    auto twice = f.lambda("LAMBDA(x,x*2)");
    auto constant = f.lambda("LAMBDA(x,5)");
    auto pair = f.lambda("LAMBDA(a,b,a-b)");
    EXPECT_EQ(f.invoke(*twice, {scalar(EvalValue::number(4))}), EvalValue::number(8));
    EXPECT_EQ(f.invoke(*pair, {scalar(EvalValue::number(4)), scalar(EvalValue::number(1))}),
              EvalValue::number(3));
    EXPECT_EQ(f.invoke(*pair, {scalar(EvalValue::number(4))}), EvalValue::error(Kind::Value));
    // Starts the count again, so that the zero expected below speaks for the next call alone.
    f.counters = {};
    // The body would give 5 without looking at x, yet the error operand is returned in its place.
    EXPECT_EQ(f.invoke(*constant, {scalar(EvalValue::error(Kind::Div0))}),
              EvalValue::error(Kind::Div0));
    EXPECT_EQ(f.counters.callable_invocations, 0u);  // the body was not evaluated

    // The count still stands at 0, so two calls fit the limit and the third is refused.
    f.context.options.limits.max_lambda_invocations = 2;
    EXPECT_EQ(f.invoke(*twice, {scalar(EvalValue::number(1))}), EvalValue::number(2));
    EXPECT_EQ(f.invoke(*twice, {scalar(EvalValue::number(1))}), EvalValue::number(2));
    EXPECT_EQ(f.invoke(*twice, {scalar(EvalValue::number(1))}),
              EvalValue::error(resource_limit(CalculationLimitKind::LambdaInvocations)));
    // Without this reset the used-up invocation count could refuse the call before the depth limit
    // is tested.
    f.counters = {};
    f.context.options.limits.max_lambda_depth = 0;
    EXPECT_EQ(f.invoke(*twice, {scalar(EvalValue::number(1))}),
              EvalValue::error(resource_limit(CalculationLimitKind::LambdaDepth)));
    // A refused call must leave the depth where it was, or later calls would start too deep.
    EXPECT_EQ(f.counters.callable_depth, 0u);
}

TEST(BuiltinCallables, CancellationStopsBeforeAnyWork) {
    Fixture f;
    auto stop = [] { return true; };
    EvaluationFrame frame = f.frame();
    frame.cancellation = CancellationCheck::from(stop);
    // A cancelled call reports the lambda invocation limit, for a built-in as well as for a
    // lambda.
    const EvalValue stopped =
        EvalValue::error(resource_limit(CalculationLimitKind::LambdaInvocations));
    EXPECT_EQ(invoke_builtin_callable(f.context, frame, builtin("SUM"), {row_of({1})}).value,
              stopped);
    // f.lambda() evaluates with a frame of its own, so the lambda is created normally and the
    // cancellation meets its invocation alone.
    EXPECT_EQ(
        invoke_builtin_callable(f.context, frame, *f.lambda("LAMBDA(x,x)"), {row_of({1})}).value,
        stopped);
}

}  // namespace
