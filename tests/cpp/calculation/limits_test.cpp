/*
 * Checks the table of calculation limits and the helpers that charge work against it. The first
 * tests tie each limit's byte, name, option key and default together, then read single fields back
 * through their kind. The counter tests pass one EvaluationCounters object through a series of
 * charge calls, so each result depends on the calls before it. A charge is accepted up to and
 * including its limit, and a refused one leaves the tested counters unchanged.
 */
#include "calculation/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

using namespace gridmint::calculation;

struct LimitCase {
    std::uint8_t byte;
    std::string_view name;
    std::string_view key;
    std::uint64_t default_value;
};

// Rows follow the numeric order of the kinds, with bytes running from 0 without gaps. The parser
// tests print these same bytes after the word "limit", so renumbering a kind changes their
// expected texts too.
constexpr LimitCase limit_cases[] = {
    {0, "FormulaTokens", "max_formula_tokens", 8192},
    {1, "FormulaSourceBytes", "max_formula_source_bytes", 1048576},
    {2, "FormulaAstNodes", "max_formula_ast_nodes", 8192},
    {3, "FormulaNestingDepth", "max_formula_nesting_depth", 256},
    {4, "DependencyEdges", "max_dependency_edges", 10000000},
    {5, "ReferenceAreas", "max_reference_areas", 8192},
    {6, "ArrayCells", "max_array_cells", 1000000},
    {7, "TextBytes", "max_text_bytes", 32767},
    {8, "FunctionIterations", "max_function_iterations", 1000000},
    {9, "LetBindings", "max_let_bindings", 126},
    {10, "LambdaDepth", "max_lambda_depth", 256},
    {11, "LambdaInvocations", "max_lambda_invocations", 1000000},
    {12, "CalculationWork", "max_calculation_work", 10000000000},
};

TEST(CalculationLimits, KindsKeysAndDefaultsInKindOrder) {
    // A kind added without a row here stops the build, so the loop below cannot silently miss one.
    static_assert(std::size(limit_cases) == calculation_limit_count);
    const CalculationLimits defaults;
    for (const auto& c : limit_cases) {
        auto kind = limit_kind_from_byte(c.byte);
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(kind) << c.name;
        EXPECT_EQ(static_cast<std::uint8_t>(*kind), c.byte);
        EXPECT_EQ(limit_kind_name(*kind), c.name);
        EXPECT_EQ(limit_option_key(*kind), c.key);
        EXPECT_EQ(limit_row(*kind).default_value, c.default_value) << c.key;
        // The default is checked twice: once in the static row, once in a default-constructed
        // object, so the two cannot drift apart.
        EXPECT_EQ(defaults.value(*kind), c.default_value) << c.key;
        EXPECT_EQ(limit_kind_from_option_key(c.key), kind);
    }
    // 13 is the first byte after CalculationWork (12).
    EXPECT_EQ(limit_kind_from_byte(13), std::nullopt);
}

TEST(CalculationLimits, FieldsAreNamedByTheKeysInKindOrder) {
    CalculationLimits limits;
    limits.max_formula_tokens = 1;
    limits.max_formula_nesting_depth = 4;
    limits.max_lambda_invocations = 12;
    EXPECT_EQ(limits.value(CalculationLimitKind::FormulaTokens), 1u);
    EXPECT_EQ(limits.value(CalculationLimitKind::FormulaNestingDepth), 4u);
    EXPECT_EQ(limits.value(CalculationLimitKind::LambdaInvocations), 12u);
    EXPECT_NE(limits, CalculationLimits{});
}

TEST(CalculationLimits, OptionKeysMatchExactly) {
    // Near misses by case, trailing space and a missing last letter: the lookup neither folds,
    // trims nor accepts a prefix.
    for (std::string_view key : {"MAX_TEXT_BYTES", "max_text_bytes ", "max_text_byte", ""})
        EXPECT_EQ(limit_kind_from_option_key(key), std::nullopt) << '"' << key << '"';
}

TEST(EvaluationCounters, FunctionIterationsAreChargedUpToTheLimit) {
    CalculationLimits limits;
    limits.max_function_iterations = 10;
    EvaluationCounters counters;
    EXPECT_TRUE(charge_function_iterations(counters, limits, 9));
    EXPECT_TRUE(charge_function_iterations(counters, limits, 1));  // exactly at the limit
    EXPECT_FALSE(charge_function_iterations(counters, limits, 1));
    EXPECT_EQ(counters.function_iterations, 10u);
    // A zero charge still succeeds with the counter at its limit, since 10 + 0 does not exceed 10.
    EXPECT_TRUE(charge_function_iterations(counters, limits, 0));

    limits.max_function_iterations = UINT64_MAX;
    // UINT64_MAX - 1 plus 2 wraps to 0, which a plain sum-and-compare would accept.
    counters.function_iterations = UINT64_MAX - 1;
    EXPECT_FALSE(charge_function_iterations(counters, limits, 2)) << "overflow counts as exceeding";
}

TEST(EvaluationCounters, FetchedCellsStopAtTheArrayCellLimit) {
    CalculationLimits limits;
    EvaluationCounters counters;
    // Starting one below the limit avoids a million calls.
    counters.fetched_cells = limits.max_array_cells - 1;
    EXPECT_TRUE(charge_fetched_cell(counters, limits));   // the 1000000th read
    EXPECT_FALSE(charge_fetched_cell(counters, limits));  // the 1000001st is refused
    EXPECT_EQ(counters.fetched_cells, limits.max_array_cells);
}

TEST(EvaluationCounters, CallableDepthThenInvocations) {
    CalculationLimits limits;
    EvaluationCounters counters;
    for (std::uint64_t i = 0; i < limits.max_lambda_depth; ++i)
        ASSERT_EQ(enter_callable(counters, limits), std::nullopt);
    EXPECT_EQ(enter_callable(counters, limits), CalculationLimitKind::LambdaDepth)
        << "the 257th nested invocation is refused";
    // The refused call did not raise the depth: it stayed at 256, so one leave gives 255.
    leave_callable(counters);
    EXPECT_EQ(counters.callable_depth, 255u);

    counters = {};
    counters.callable_invocations = limits.max_lambda_invocations;
    EXPECT_EQ(enter_callable(counters, limits), CalculationLimitKind::LambdaInvocations);
    // Both counters are now at their limits, so the returned kind shows the order of the checks.
    counters.callable_depth = limits.max_lambda_depth;
    EXPECT_EQ(enter_callable(counters, limits), CalculationLimitKind::LambdaDepth)
        << "depth is checked first";
}

TEST(CalculationLimits, ArrayCellCountAndSaturation) {
    CalculationLimits limits;
    EXPECT_TRUE(array_fits(1000, 1000, limits));
    EXPECT_FALSE(array_fits(1000, 1001, limits));
    EXPECT_FALSE(array_fits(UINT64_MAX, 2, limits)) << "a product that overflows does not fit";
    // The plain sum would wrap to 3.
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(saturating_add(2, 3), 5u);
}

}  // namespace
