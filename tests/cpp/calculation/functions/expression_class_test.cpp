/*
 * Checks the static side of callables: what kind of result an expression yields, and whether a
 * callee can take a given number of arguments, both judged from the parsed tree without evaluating
 * a formula. Names are looked up in the bindings passed in and through a resolver callback, which
 * answers nullopt for a name it doesn't know. The arity checks refuse only what is known to be
 * wrong, so unresolved names are accepted with whatever count the tests try.
 */
#include "calculation/functions/expression_class.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions;

// A failed parse is recorded as a test failure and replaced by an Omitted node, so the caller
// still gets an expression and the remaining cases run.
Expr parsed(const std::string& formula) {
    auto result = parse_formula(formula, CalculationLimits{}, builtin_catalog_services());
    EXPECT_TRUE(result.has_value()) << formula;
    return result ? result->expr : Expr(expr::Omitted{});
}

ExpressionClass plain() {
    return ExpressionClass::of(ClassCode::PlainValue);
}
// The expected class wherever a callable is called: what its body returns may itself be callable,
// and the classifier leaves that open.
ExpressionClass maybe() {
    return ExpressionClass::of(ClassCode::MaybeCallable);
}
ExpressionClass lambda(std::size_t n) {
    return ExpressionClass::lambda(n);
}

TEST(ExpressionClass, ClassifiesWhatAnExpressionYields) {
    // Defined names as a resolver knows them: Twice a LAMBDA of one parameter, Rate a plain
    // value, Loop a name that reaches itself (the resolver's own code 4, passed through).
    const std::map<std::string, ExpressionClass> names = {
        {"Twice", lambda(1)}, {"Rate", plain()}, {"Loop", ExpressionClass::pass(4)}};
    // The lookup matches the spelling exactly, so formulas must write these names as the map does.
    NameResolver resolve = [&](std::string_view name) -> std::optional<ExpressionClass> {
        auto it = names.find(std::string(name));
        if (it == names.end()) return std::nullopt;
        return it->second;
    };
    const std::vector<ClassifiedBinding> outer = {{"f", lambda(2)}, {"v", plain()}};
    ExpressionClass sum_value = ExpressionClass::of(ClassCode::Callable);
    sum_value.builtin = "SUM";
    struct Case {
        std::string formula;
        ExpressionClass expected;
    };
    // Some pairs to read together: nothing_known is Unresolved while a call to the unknown NOSUCH
    // is plain, and LET(a,Loop,1) passes on code 4 from the bound value although its final
    // expression is just 1.
    const std::vector<Case> cases = {
        {"1+2", plain()},
        {"A1:B2", plain()},
        {"nothing_known", ExpressionClass::of(ClassCode::Unresolved)},
        {"((F))", lambda(2)},  // bindings are found by their key, through parentheses
        {"v", plain()},
        {"f(1)", maybe()},
        {"v(1)", plain()},
        {"Twice", lambda(1)},
        {"Twice(3)", maybe()},
        {"Rate", plain()},
        {"Loop", ExpressionClass::pass(4)},
        {"Loop(1)", ExpressionClass::pass(4)},
        {"LET(a,Loop,1)", ExpressionClass::pass(4)},
        {"LAMBDA(a,b,a+b)", lambda(2)},
        {"LAMBDA(a,b,a+b)(1,2)", maybe()},
        {"LET(g,LAMBDA(a,a),g)", lambda(1)},
        {"LET(g,LAMBDA(a,a),g(1))", maybe()},
        {"LET(f,1,f)", plain()},      // the LET's own binding shadows the outer f
        {"LET(x,1,X,2,x)", plain()},  // refused by the LET rules
        {"REDUCE(0,A1:A3,LAMBDA(a,b,a+b))", maybe()},
        {"IF(TRUE,Twice,1)", plain()},
        {"SUM(1)", plain()},
        {"NOSUCH(1)", plain()},
        {"_xleta.SUM", sum_value},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_expression_result(parsed(c.formula), outer, 126, resolve), c.expected)
            << c.formula;
}

TEST(ExpressionClass, NameReference) {
    // The answer is the lower-case key with the parentheses stripped. Literals and calls are not
    // name references.
    EXPECT_EQ(expression_name_reference(parsed("((rate))")), "rate");
    EXPECT_EQ(expression_name_reference(parsed("1")), std::nullopt);
    EXPECT_EQ(expression_name_reference(parsed("f(1)")), std::nullopt);
}

TEST(ExpressionClass, CallableArity) {
    using V = CallableSummary::Variant;
    // This summary carries no name of its own, so the second argument of the check supplies it.
    // The other summaries are judged by their own fields, and nullopt is passed for them.
    CallableSummary by_name{V::BuiltinByName, "", 0};
    CallableSummary two_parameters{V::CallableValue, "", 2};
    // The built-in's name decides the arity here, not the parameter count of 0: two arguments pass
    // and one is refused.
    CallableSummary percent_of{V::CallableValue, "PERCENTOF", 0};
    CallableSummary unknown{V::Unknown, "", 0};
    // A value outside the variants used above, to pin down that an unrecognised one is refused
    // rather than accepted.
    CallableSummary other{static_cast<V>(7), "", 0};
    // IF has no eta name: looked up by name, it must answer without failing.
    EXPECT_TRUE(callable_accepts_argument_count(by_name, "IF", 3));
    // The name is matched without regard to case, and IF takes at most three arguments.
    EXPECT_FALSE(callable_accepts_argument_count(by_name, "if", 4));
    EXPECT_TRUE(callable_accepts_argument_count(by_name, std::nullopt, 40));
    EXPECT_TRUE(callable_accepts_argument_count(by_name, "NOSUCH", 9));
    EXPECT_TRUE(callable_accepts_argument_count(two_parameters, std::nullopt, 2));
    EXPECT_FALSE(callable_accepts_argument_count(two_parameters, std::nullopt, 3));
    EXPECT_TRUE(callable_accepts_argument_count(percent_of, std::nullopt, 2));
    EXPECT_FALSE(callable_accepts_argument_count(percent_of, std::nullopt, 1));
    EXPECT_TRUE(callable_accepts_argument_count(unknown, std::nullopt, 70000));
    EXPECT_FALSE(callable_accepts_argument_count(other, std::nullopt, 1));
}

TEST(ExpressionClass, CalleeArity) {
    const std::vector<ClassifiedBinding> bound = {{"f", lambda(2)}, {"v", plain()}, {"g", maybe()}};
    // A name still being defined has no known class yet, so p is accepted even with nine
    // arguments.
    const std::vector<std::string> defining = {"p"};
    ExpressionClass sum_value = ExpressionClass::of(ClassCode::Callable);
    sum_value.builtin = "SUM";
    CalleeScope scope{bound, defining,
                      [&](std::string_view name) -> std::optional<ExpressionClass> {
                          if (name == "Twice") return lambda(1);
                          if (name == "Rate") return plain();
                          if (name == "Total") return sum_value;
                          return std::nullopt;
                      }};
    struct Case {
        std::string callee;
        std::size_t argc;
        bool accepted;
    };
    // A plain value refuses even a call with no arguments (Rate with 0), and Total inherits SUM's
    // need for at least one. The literal LAMBDA(a,a) passes with seven: its parameters are not
    // counted when it is the callee itself.
    const std::vector<Case> cases = {
        {"f", 2, true},     {"(f)", 3, false},   {"v", 1, false},      {"g", 5, true},
        {"p", 9, true},     {"Twice", 1, true},  {"Twice", 2, false},  {"Rate", 0, false},
        {"Total", 3, true}, {"Total", 0, false}, {"Unknown", 4, true}, {"LAMBDA(a,a)", 7, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(callee_accepts_argument_count(parsed(c.callee), c.argc, scope), c.accepted)
            << c.callee << " with " << c.argc;
}

}  // namespace
