/*
 * Checks the rules that accept or refuse a function call from its name, the number of its
 * arguments and their written form, without evaluating anything. The tests go from the bare count,
 * through the form expected at a position, to the extra rules for LET and LAMBDA, where names must
 * be bindable and distinct and LET has a limit on bindings. The last test asks which positions
 * take a callable. args_of builds most argument lists, and test_binding_key supplies the naming
 * rule that the LET and LAMBDA checks receive from outside.
 */
#include "calculation/functions/call_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "calculation/functions/registry.hpp"

namespace {

using namespace gridmint::calculation::functions;

// Call arguments written compactly: a word starting with a letter is a bare name, "" an
// omitted argument, anything else (such as "1") some other node.
std::vector<CallArgument> args_of(std::initializer_list<std::string_view> written) {
    std::vector<CallArgument> args;
    for (std::string_view text : written) {
        if (text.empty()) {
            // The empty text has to be handled first, because front() on an empty view is
            // undefined.
            args.push_back({ArgumentForm::Omitted, {}});
        } else if (std::isalpha(static_cast<unsigned char>(text.front())) || text.front() == '_') {
            // The cast keeps isalpha defined for characters with a negative char value.
            args.push_back({ArgumentForm::BareName, text});
        } else {
            args.push_back({ArgumentForm::Other, {}});
        }
    }
    return args;
}

// Gives default-constructed arguments, for calls so long that the count alone has to refuse them.
std::vector<CallArgument> values(std::size_t count) {
    return std::vector<CallArgument>(count);
}

TEST(CallCheck, ArityRule) {
    struct Case {
        std::string_view name;
        std::size_t argc;
        bool accepted;
    };
    // Names with repeating groups accept counts in steps: COUNTIFS takes 2 and 4 but not 3, SUMIFS
    // takes 3 but not 4, and LET takes odd counts. The upper bound applies as well, so COUNTIFS
    // refuses 256 although it is even, and LET stops at 65535.
    const Case cases[] = {
        {"COUNTIFS", 2, true},   {"COUNTIFS", 3, false},   {"COUNTIFS", 4, true},
        {"COUNTIFS", 254, true}, {"COUNTIFS", 256, false}, {"SUMIFS", 3, true},
        {"SUMIFS", 4, false},    {"SUMIFS", 255, true},    {"MAXIFS", 253, true},
        {"MAXIFS", 255, false},  {"IFS", 254, true},       {"IFS", 255, false},
        {"LET", 3, true},        {"LET", 4, false},        {"LET", 5, true},
        {"LET", 1001, true},     {"LET", 65535, true},     {"LET", 65536, false},
        {"LET", 65537, false},   {"PI", 0, true},          {"PI", 1, false},
        {"NOW", 0, true},        {"ROW", 0, true},         {"ROW", 1, true},
        {"ROW", 2, false},       {"XOR", 254, true},       {"XOR", 255, false},
        {"SUM", 0, false},       {"SUM", 255, true},       {"SUM", 256, false},
        {"IF", 1, false},        {"IF", 4, false},
    };
    for (const Case& c : cases) {
        // The looked-up row is dereferenced directly, so a name in this table must be a registered
        // built-in.
        EXPECT_EQ(accepts_argument_count(*lookup_builtin_function(c.name), c.argc), c.accepted)
            << c.name << " " << c.argc;
    }
    // This variant takes the name itself and needs no lookup by the caller.
    EXPECT_TRUE(builtin_accepts_argument_count("PERCENTOF", 2));
    EXPECT_FALSE(builtin_accepts_argument_count("PERCENTOF", 3));
}

TEST(CallCheck, ArgumentFormsAgainstPositionKinds) {
    struct Case {
        std::string_view name;
        std::vector<CallArgument> args;
        bool valid;
        std::string_view why;
    };
    // The same omitted argument passes or fails by its position and function: BYROW refuses it in
    // place of the callable, REDUCE accepts it there, and IF accepts it for its branches. A bare
    // name passes as a callable, since at this stage it may refer to one.
    const Case cases[] = {
        {"IF", args_of({"1", "", ""}), true, "IF's branches are Deferred, not Lambda"},
        {"BYROW", args_of({"1", ""}), false, "omitted Lambda without default"},
        {"BYROW", args_of({"1", "f"}), true, "a bare name may stand for a callable"},
        {"REDUCE", args_of({"", "1", "1"}), true, "position 0 is a Value position"},
        {"REDUCE", args_of({"0", "1", ""}), true, "REDUCE allows omitted arguments"},
        {"MAP", args_of({"1", "1", ""}), false, "the callable of MAP is omitted"},
        {"GROUPBY", args_of({"1", "1", "1", ""}), true, "GROUPBY allows omitted arguments"},
        {"LET", args_of({"x", "1", "x"}), true, "bare binding name"},
        {"LET", args_of({"1", "1", "x"}), false, "binding name is a reference node"},
        {"LET", args_of({"", "1", "x"}), false, "binding name omitted"},
        {"LAMBDA", args_of({"x", "y", "1"}), true, "parameters are bare names"},
        {"LAMBDA", args_of({"x", "1", "1"}), false, "a parameter that is no bare name"},
        {"ISOMITTED", args_of({"x"}), true, "bare name"},
        {"ISOMITTED", args_of({"1"}), false, "not a bare name"},
        {"SUM", args_of({"", ""}), true, "omitted values are the family's concern"},
        {"SUM", {}, false, "below the minimum"},
        {"PI", {}, true, "a call without arguments"},
        {"NOSUCH", args_of({"1"}), false, "not a built-in"},
        {"_xlfn.byrow", args_of({"1", ""}), false, "prefixed names check the same row"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate_call_arguments(c.name, c.args), c.valid) << c.name << ": " << c.why;

    // A call of 70000 arguments is refused by its count alone.
    EXPECT_FALSE(validate_call_arguments("LET", values(70000)));
    EXPECT_FALSE(validate_call_arguments("SUM", values(70000)));
}

// Stand-in for the scope's binding rule: the key is the lower-cased name; the cell-like
// name A1 cannot be bound, and a name with a full stop only in LET-name mode.
std::optional<std::string> test_binding_key(std::string_view name, bool parameter_mode) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // "X" and "x" both give the key "x" and so collide, while "A1" gives no key at all. "x.y"
    // gives a key for LET but none when parameter_mode is set, as for LAMBDA.
    if (key == "a1" || (parameter_mode && key.find('.') != std::string::npos)) return std::nullopt;
    return key;
}

constexpr ScopeNameRules rules{test_binding_key};

TEST(CallCheck, AnalysisAddsLetAndLambdaRules) {
    struct Case {
        std::string_view name;
        std::vector<CallArgument> args;
        std::uint64_t let_limit;
        bool valid;
        std::string_view why;
    };
    // Builds a LET call with the given number of distinct bindings plus a final expression, so 10
    // bindings make 21 arguments. The count is then always odd, as LET requires, and only the
    // binding limit can decide the case. The name list allows at most 20 bindings.
    const auto let_with = [](std::size_t bindings) {
        std::vector<CallArgument> args;
        // Being static, the strings are built once and outlive the returned arguments, whether
        // those copy the names or refer to them.
        static const std::vector<std::string> names = [] {
            std::vector<std::string> all;
            for (int i = 0; i < 20; ++i) all.push_back("n" + std::to_string(i));
            return all;
        }();
        for (std::size_t i = 0; i < bindings; ++i) {
            args.push_back({ArgumentForm::BareName, names[i]});
            args.push_back({});
        }
        args.push_back({});
        return args;
    };
    // The LET limit counts bindings, not arguments: with a limit of 9, let_with(9) passes with 19
    // arguments and let_with(10) fails. SUM passes with a limit of 0, because the limit does not
    // concern it.
    const Case cases[] = {
        {"LET", args_of({"x", "1", "x"}), 126, true, "one binding"},
        {"LET", args_of({"x", "1", "X", "2", "x"}), 126, false, "two names with one key"},
        {"LET", args_of({"x", "1", "y", "2", "x"}), 126, true, "distinct keys"},
        {"LET", args_of({"a1", "1", "1"}), 126, false, "a name the scope refuses"},
        {"LET", let_with(10), 9, false, "more bindings than the limit"},
        {"LET", let_with(9), 9, true, "bindings at the limit"},
        {"LET", args_of({"x", "1", "1", "2", "x"}), 126, false, "second name is no bare name"},
        {"LET", args_of({"x.y", "1", "x.y"}), 126, true, "full stop allowed in LET names"},
        {"LAMBDA", args_of({"x", "y", "1"}), 126, true, "parameter list accepted"},
        {"LAMBDA", args_of({"1"}), 126, true, "a body without parameters"},
        {"LAMBDA", args_of({"x", "X", "1"}), 126, false, "two parameters with one key"},
        {"LAMBDA", args_of({"x.y", "1"}), 126, false, "full stop refused in parameters"},
        {"LAMBDA", args_of({"a1", "1"}), 126, false, "a cell-like parameter"},
        {"LAMBDA", args_of({"x", ""}), 126, false, "the body is omitted"},
        {"_xlfn.lambda", args_of({"x", "1"}), 126, true, "prefixed call"},
        {"SUM", args_of({"1"}), 0, true, "no further rule"},
        {"NOSUCH", args_of({"1"}), 126, false, "not a built-in"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_call_arguments(c.name, c.args, c.let_limit, rules), c.valid)
            << c.name << ": " << c.why;
    }
    // Without an injected binding rule, names are not keyed; the structural rules remain.
    EXPECT_TRUE(check_call_arguments("LET", args_of({"a1", "1", "1"}), 126, {}));
    // The repeated name passes here, since duplicates are found by comparing keys and no key
    // function was given.
    EXPECT_TRUE(check_call_arguments("LET", args_of({"x", "1", "x", "2", "x"}), 126, {}));
    // One binding against a limit of 0 is still refused, as is the omitted LAMBDA body below,
    // because neither check needs a key.
    EXPECT_FALSE(check_call_arguments("LET", args_of({"x", "1", "1"}), 0, {}));
    EXPECT_FALSE(check_call_arguments("LAMBDA", args_of({"x", ""}), 126, {}));
}

TEST(CallCheck, LambdaPositions) {
    struct Case {
        std::string_view name;
        std::size_t position;
        std::size_t argc;
        bool lambda;
    };
    // Positions count from 0, and the answer can depend on the argument count: MAP has its
    // callable last, so position 1 is a callable among 2 arguments but a value among 3. A position
    // past the end, such as 5 of 2, and an unknown name both give false.
    const Case cases[] = {
        {"MAP", 0, 3, false},
        {"MAP", 1, 3, false},
        {"MAP", 2, 3, true},
        {"MAP", 1, 2, true},
        // The aggregating function is the third argument of GROUPBY, the fourth of PIVOTBY.
        {"GROUPBY", 2, 3, true},
        {"GROUPBY", 2, 8, true},
        {"GROUPBY", 3, 8, false},
        {"PIVOTBY", 3, 11, true},
        {"PIVOTBY", 4, 11, false},
        {"BYROW", 1, 2, true},
        {"REDUCE", 2, 3, true},
        {"MAKEARRAY", 2, 3, true},
        {"LAMBDA", 0, 2, false},
        {"LET", 2, 3, false},
        {"SUM", 0, 1, false},
        {"BYROW", 5, 2, false},
        {"NOSUCH", 0, 1, false},
        {"_xlfn.scan", 2, 3, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(argument_is_lambda(c.name, c.position, c.argc), c.lambda)
            << c.name << " " << c.position << "/" << c.argc;
    }
}

}  // namespace
