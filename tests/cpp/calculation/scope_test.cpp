/*
 * Checks the rules for names bound by LET and LAMBDA: how a name becomes a key, which names may be
 * bound, how a parameter list is read and which names a walk sees as local. Formula texts pass
 * through parse into a tree, and the scope functions then work on its call nodes. A walk carries a
 * NameStack of the keys in force, which has to come back as it went in. The catalog's call check
 * is run at the end to show that it follows the same name rule.
 */
#include "calculation/scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "calculation/rendering.hpp"

namespace gridmint::calculation {
namespace {

// A failed parse is recorded as a test failure and yields an Omitted node, so callers get a tree
// in either case. EXPECT is needed here because the ASSERT macros cannot be used in a function
// that returns a value.
Expr parse(std::string_view text) {
    auto parsed = parse_formula(text, {}, functions::builtin_catalog_services());
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(parsed->expr) : Expr(expr::Omitted{});
}

TEST(ScopeNormalizeName, PrefixAndCase) {
    struct Case {
        std::string_view name, key;
    } cases[] = {
        {"_XLPM.Total", "total"}, {"_xlpm.", ""},
        {"_xlp", "_xlp"},         {"_xlpm._xlpm.x", "_xlpm.x"},  // the prefix goes once only
        {"ΣΑΣ", "σας"},                                          // final-sigma rule
        {"ÄBC", "äbc"},           {"İ", "i\xCC\x87"},  // full mapping may lengthen the text
    };
    for (const auto& c : cases) EXPECT_EQ(scope::normalize_name(c.name), c.key) << c.name;
}

// A returned key means that the name may be bound, no value that it is refused. The second
// argument picks the rule, true for LAMBDA parameters and false for LET names; in this table only
// x.y tells the two apart.
TEST(ScopeLocalNameRule, ParameterAndLetModes) {
    // The two lengths stand on either side of the limit: 255 characters pass, 256 are refused.
    const std::string long_name(256, 'x');
    const std::string longest_name(255, 'x');
    // A name shaped like a reference is refused only while that reference lies on the grid.
    // XFD1048576 is the last cell, so xfe1 (one column on), A1048577 (one row on) and R1C16385
    // (one column past 16384) may be bound, as may a0 and a01. The rows with 99999999999 exceed 32
    // bits and must not wrap round to a valid row.
    struct Case {
        std::string name;
        bool parameter_ok, let_ok;
    } cases[] = {
        {"a1", false, false},
        {"XFD1048576", false, false},
        {"r", false, false},
        {"C", false, false},
        {"rc", false, false},
        {"R1C1", false, false},
        {"RC7", false, false},
        {"R12C", false, false},
        {"x.y", false, true},
        {"1x", false, false},
        {"a\\b", false, false},
        {long_name, false, false},
        {"_xlpm.", false, false},
        {"a b", false, false},
        {"x", true, true},
        {"_x", true, true},
        {"\\abc", true, true},
        {"ä1", true, true},
        {"xfe1", true, true},
        {"a0", true, true},
        {"a01", true, true},
        {"A1048577", true, true},
        {"R0C1", true, true},
        {"R1C01", true, true},
        {"RC0", true, true},
        {"RC1048577", true, true},
        {"R1048577C1", true, true},
        {"R2D2", true, true},
        {"rates_2024", true, true},
        {longest_name, true, true},
        {"R1C16385", true, true},
        {"R99999999999C1", true, true},
        {"A99999999999", true, true},
        {"Σ2", true, true},
        {"x²", true, true},  // No counts as numeric
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope::is_reference_like_name(c.name, true).has_value(), c.parameter_ok)
            << c.name;
        EXPECT_EQ(scope::is_reference_like_name(c.name, false).has_value(), c.let_ok) << c.name;
    }
    // The returned key is already normalized, with the prefix gone and the letters in lower case.
    EXPECT_EQ(scope::is_reference_like_name("_xlpm.Rate", true), "rate");
}

TEST(ScopeParameterList, AcceptsAndRefuses) {
    // No value and an empty list mean different things: LAMBDA(42) is a valid LAMBDA without
    // parameters, while LAMBDA() is refused. Repeats are found by key, so x and X clash, and so do
    // _xlpm.x and x.
    struct Case {
        std::string_view formula;
        std::optional<std::vector<std::string>> names;
    } cases[] = {
        {"LAMBDA(x,y,x+y)", std::vector<std::string>{"x", "y"}},
        {"LAMBDA(_xlpm.X,Y,1)", std::vector<std::string>{"x", "y"}},
        {"LAMBDA(42)", std::vector<std::string>{}},
        {"LAMBDA(x,X,x)", std::nullopt},
        {"LAMBDA(_xlpm.x,x,x)", std::nullopt},
        {"LAMBDA()", std::nullopt},
        {"LAMBDA(x,)", std::nullopt},
        {"LAMBDA(A1,1)", std::nullopt},  // a reference is no Name node
        {"LAMBDA(x.y,1)", std::nullopt},
        {"SUM(x,1)", std::nullopt},  // not LAMBDA
    };
    for (const auto& c : cases) {
        Expr node = parse(c.formula);
        auto parameters = scope::lambda_definition(node);
        // This has to stop the test on a mismatch, because the code below dereferences c.names
        // once parameters is known to be present.
        ASSERT_EQ(parameters.has_value(), c.names.has_value()) << c.formula;
        if (!parameters) continue;
        EXPECT_EQ(parameters->names, *c.names) << c.formula;
        const auto& call = node.as<expr::Call>();
        // The body is compared by address: it points into the arguments of the call and is valid
        // only while node lives.
        EXPECT_EQ(parameters->body, &call.args.back()) << c.formula;
    }
}

// LAMBDA with n - 1 parameters p_1 ... and the body 1.
std::vector<Expr> lambda_arguments(std::size_t n) {
    std::vector<Expr> args;
    // Starting at 1 leaves room for the body: n = 254 gives p_1 to p_253 and then the body, 254
    // arguments in all.
    for (std::size_t i = 1; i < n; ++i) args.push_back(expr::Name{"p_" + std::to_string(i)});
    args.push_back(expr::NumberLiteral{1, std::nullopt});
    return args;
}

TEST(ScopeParameterList, ArgumentCountBound) {
    // 253 parameters and the body are the most that is accepted; one argument more refuses the
    // whole list.
    auto at_bound = scope::parameter_list(lambda_arguments(254));
    ASSERT_TRUE(at_bound.has_value());
    EXPECT_EQ(at_bound->names.size(), 253u);
    EXPECT_FALSE(scope::parameter_list(lambda_arguments(255)).has_value());
}

// A reference walk in miniature: references and defined names it meets, in walk order;
// a local name shows as "local:x".
struct Collector {
    // Greatest number of name and value pairs a LET may bind in this walk; 126 pairs and the body
    // make 253 arguments.
    std::uint64_t let_limit = 126;
    std::vector<std::string> found;

    void walk(const Expr& node, scope::NameStack& stack) {
        if (const auto* reference = node.get_if<expr::Reference>()) {
            std::string text;
            syntax::StringSink sink(text);
            EXPECT_FALSE(syntax::render_name_list(sink, *reference));
            found.push_back(text);
            return;
        }
        if (const auto* name = node.get_if<expr::Name>()) {
            // The stack holds keys, so the name has to be normalized before the search; otherwise
            // X would not find a bound x.
            std::string key = scope::normalize_name(name->name);
            bool local = std::find(stack.begin(), stack.end(), key) != stack.end();
            found.push_back((local ? "local:" : "name:") + key);
            return;
        }
        if (const auto* call = node.get_if<expr::Call>()) {
            auto walker = [&](const Expr& child, scope::NameStack& s) { walk(child, s); };
            // True means that the call has been dealt with, even when it was refused and nothing
            // was visited. Going on to the children then would visit arguments twice or report
            // names from a refused call. False leaves a plain call to the loop below.
            if (scope::walk_lambda_scope(call->name, call->args, stack, let_limit, walker)) return;
        }
        for_each_child(node, [&](const Expr& child) { walk(child, stack); });
    }

    std::vector<std::string> run(std::string_view formula) {
        Expr root = parse(formula);
        // The walk starts inside a scope that already binds "outer", which shows that names from
        // further out stay visible and that a call removes only what it added.
        scope::NameStack stack{"outer"};
        walk(root, stack);
        EXPECT_EQ(stack, scope::NameStack{"outer"}) << formula;  // left as it was found
        return found;
    }
};

// A LET value is walked before its own name is bound: in LET(x,x,x) the second x is still a
// defined name and the third is local. In the second row y's value x+A1 already sees x as local.
TEST(ScopeWalk, BindsLocalNames) {
    using Names = std::vector<std::string>;
    struct Case {
        std::string_view formula;
        Names found;
    } cases[] = {
        {"LET(x,x,x)", {"name:x", "local:x"}},
        {"LET(x,1,y,x+A1,x+y)", {"local:x", "A1", "local:x", "local:y"}},
        {"LET(_xlpm.X,1,x)", {"local:x"}},
        {"LAMBDA(v,v+w+outer)", {"local:v", "name:w", "local:outer"}},
        {"MAP(A1:A3,LAMBDA(v,v+B1))", {"A1:A3", "local:v", "B1"}},
        {"MAP(A1:A3,F)", {"A1:A3", "name:f"}},  // no literal LAMBDA: a plain call
        {"LET(x,A1)", {}},                      // even argument count: refused, nothing walked
        {"LAMBDA(x,x,1)", {}},                  // repeated parameter: refused
        {"LET(A1,1,A1)", {}},                   // a reference cannot be bound
        {"SUM(x,A1)", {"name:x", "A1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Collector{}.run(c.formula), c.found) << c.formula;
}

TEST(ScopeWalk, LetBindingLimitRefusesTheCall) {
    Collector within;
    within.let_limit = 2;
    EXPECT_EQ(within.run("LET(a,A1,b,B1,a+b)"),
              (std::vector<std::string>{"A1", "B1", "local:a", "local:b"}));
    Collector beyond;
    beyond.let_limit = 1;
    // Two bindings against a limit of one refuse the call before any value is walked, so not even
    // A1 is found.
    EXPECT_TRUE(beyond.run("LET(a,A1,b,B1,a+b)").empty());
}

TEST(ScopeWalk, FlagFormCollectsEveryFlagAndWalksOn) {
    Expr root = parse("LET(a,A1,b,B1,a+b)");
    const auto& call = root.as<expr::Call>();
    scope::NameStack stack;
    bool flag = false;
    int visits = 0;
    // Only the first visit returns true. The flag must keep that result through the later visits
    // that return false.
    auto walker = [&](const Expr&, scope::NameStack&) { return ++visits == 1; };
    EXPECT_TRUE(scope::walk_lambda_scope_for_graph(call.name, call.args, stack, 126, flag, walker));
    EXPECT_TRUE(flag);
    EXPECT_EQ(visits, 3);  // two values and the body, although the first visit flagged
    EXPECT_TRUE(stack.empty());

    // SUM opens no scope, so the result is false, the flag stays as it was and the caller has to
    // walk the arguments itself.
    bool name_flag = false;
    EXPECT_FALSE(
        scope::walk_lambda_scope_for_names("SUM", call.args, stack, 126, name_flag, walker));
    EXPECT_FALSE(name_flag);
}

// The refused formulas still parse; the refusal comes from the argument check. x.y passes as a LET
// name but not as a parameter, and LET(x,1,X,2,x) fails because both names have the key x.
TEST(ScopeCallCheck, PlugsTheLocalNameRuleIntoTheCatalog) {
    struct Case {
        std::string_view formula;
        bool accepted;
    } cases[] = {
        {"LET(x,1,x)", true},
        {"LET(x.y,1,x.y)", true},
        {"LET(r,1,r)", false},
        {"LET(x,1,X,2,x)", false},
        {"LAMBDA(x.y,1)", false},
        {"LAMBDA(x,y,x)", true},
        {"MAP(A1:A2,LAMBDA(v,v))", true},
    };
    for (const auto& c : cases) {
        Expr node = parse(c.formula);
        const auto& call = node.as<expr::Call>();
        EXPECT_EQ(scope::check_call_arguments(call.name, call.args, 126), c.accepted) << c.formula;
    }
}

}  // namespace
}  // namespace gridmint::calculation
