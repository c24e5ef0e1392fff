/*
 * Drives the grouping functions directly on small hand-made arrays, without formula text.
 * select_data_rows turns a row count and an optional mask into a list of row numbers,
 * build_group_index gathers those rows under their keys, and aggregate_levels and sort_group_keys
 * then work on the resulting groups in place, so the calls have to come in that order. Limits,
 * counters and the stop check live in one Kernel object, which the tests alter between calls to
 * provoke a refusal.
 */
#include "calculation/functions/grouping_kernel.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "calculation/functions/sort_keys.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions;
using namespace gridmint::calculation::functions::grouping;
using eval::expression::ArrayValue;
using eval::expression::EvalResult;
using Kind = CalculationErrorKind;

// The frame points at the counters of this same object, so a copy would go on counting into the
// original. Assigning fresh counters to the member keeps that pointer good.
struct Kernel {
    eval::EvaluationContext context;
    EvaluationCounters counters;
    eval::EvaluationFrame frame;
    Kernel() { frame.counters = &counters; }
    KernelScope scope() const { return {context, frame}; }
};

// Values are listed row by row, and their number must be a multiple of a nonzero column count: 6
// values in 2 columns make 3 rows. The sizes are read before the vector is moved away, since its
// size can't be relied on afterwards.
ArrayValue column_array(std::vector<EvalValue> values, std::uint32_t columns) {
    ArrayValue array;
    array.columns = columns;
    array.rows = static_cast<std::uint32_t>(values.size() / columns);
    array.exacts.resize(values.size());
    array.values = std::move(values);
    return array;
}

// The last argument reverses the order of ordinary keys, as 1 against 2 shows, but a blank stays
// greater than a number either way.
TEST(GroupKeyOrder, BlankKeysComeLastInEitherDirection) {
    const EvalValue blank = EvalValue::blank();
    const EvalValue one = EvalValue::number(1);
    const EvalValue two = EvalValue::number(2);
    EXPECT_EQ(compare_group_keys(blank, one), std::strong_ordering::greater);
    EXPECT_EQ(compare_group_keys(blank, one, true), std::strong_ordering::greater);
    EXPECT_EQ(compare_group_keys(one, blank, true), std::strong_ordering::less);
    EXPECT_EQ(compare_group_keys(blank, blank, true), std::strong_ordering::equal);
    EXPECT_EQ(compare_group_keys(one, two, true), std::strong_ordering::greater);
    EXPECT_EQ(compare_group_keys(EvalValue::text("A"), EvalValue::text("a")),
              std::strong_ordering::equal);
}

// 1000 rows without a header and 3 key columns: 1000 for the rows, then 3000 for the
// grouping, each charged before the work; a refused charge leaves the counter alone.
TEST(GroupingKernel, ChargesRowsAndKeysBeforeWork) {
    // Row r starts at 3r mod 7, so the 1000 rows hold just seven different key triples. The charge
    // of 3000 thus follows rows times key columns, not the number of groups.
    std::vector<EvalValue> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back(EvalValue::number(i % 7));
    const ArrayValue array = column_array(std::move(keys), 3);
    Kernel kernel;
    auto rows = select_data_rows(kernel.scope(), 1000, 0, nullptr);
    ASSERT_TRUE(rows);
    auto groups = build_group_index(kernel.scope(), array, *rows);
    ASSERT_TRUE(groups);
    EXPECT_EQ(kernel.counters.function_iterations, 4000u);

    kernel.counters = {};
    // One short of the full need: the 1000 for the rows fit, but 1000 + 3000 = 4000 does not. The
    // row list from the first half is used again.
    kernel.context.options.limits.max_function_iterations = 3999;
    ASSERT_TRUE(select_data_rows(kernel.scope(), 1000, 0, nullptr));
    auto refused = build_group_index(kernel.scope(), array, *rows);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), resource_limit(CalculationLimitKind::FunctionIterations));
    EXPECT_EQ(kernel.counters.function_iterations, 1000u);
}

TEST(GroupingKernel, GroupsKeepFirstSpellingAndMaskedRowsDrop) {
    const ArrayValue array =
        column_array({EvalValue::text("Ab"), EvalValue::number(-0.0), EvalValue::text("aB"),
                      EvalValue::number(0), EvalValue::error(Kind::NA), EvalValue::error(Kind::NA),
                      EvalValue::error(Kind::Div0)},
                     1);
    Kernel kernel;
    // The mask drops only the last row, so #DIV/0! never becomes a fourth group beside the text,
    // the zero and #N/A.
    const std::vector<bool> mask = {true, true, true, true, true, true, false};
    auto rows = select_data_rows(kernel.scope(), 7, 0, &mask);
    ASSERT_TRUE(rows);
    auto groups = build_group_index(kernel.scope(), array, *rows);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0].keys[0], EvalValue::text("Ab"));
    EXPECT_EQ((*groups)[0].rows, (Rows{0, 2}));
    // -0 and 0 compare equal as doubles, so only the sign bit shows which of them was kept as the
    // key.
    EXPECT_TRUE(std::signbit((*groups)[1].keys[0].as_number()));  // -0 seen first
    EXPECT_EQ((*groups)[1].rows, (Rows{1, 3}));
    EXPECT_EQ((*groups)[2].rows, (Rows{4, 5}));
    // A mask that selects nothing gives an empty list, not an error.
    const std::vector<bool> none(7, false);
    auto empty = select_data_rows(kernel.scope(), 7, 0, &none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Groups that share their first key hold one shared level-1 aggregate.
TEST(GroupingKernel, LevelAggregatesAreSharedWithinABlock) {
    const ArrayValue array =
        column_array({EvalValue::text("a"), EvalValue::number(1), EvalValue::text("a"),
                      EvalValue::number(2), EvalValue::text("b"), EvalValue::number(1)},
                     2);
    Kernel kernel;
    auto rows = select_data_rows(kernel.scope(), 3, 0, nullptr);
    auto groups = build_group_index(kernel.scope(), array, *rows);
    ASSERT_TRUE(groups);
    auto counted =
        aggregate_levels(kernel.scope(), *groups, 1, [](std::uint32_t, const Rows& block) {
            // Returning the block's size makes the result tell which rows were passed: rows 0 and
            // 1 share "a" and give 2, row 2 alone has "b" and gives 1.
            return std::expected<EvalResult, Kind>(
                EvalResult::number(static_cast<double>(block.size())));
        });
    ASSERT_TRUE(counted);
    ASSERT_EQ((*groups)[0].level_values.size(), 1u);
    // Compares the handles themselves, not the values behind them: both groups must refer to the
    // same stored aggregate.
    EXPECT_EQ((*groups)[0].level_values[0], (*groups)[1].level_values[0]);
    EXPECT_EQ((*(*groups)[0].level_values[0])[0], EvalValue::number(2));
    EXPECT_EQ((*(*groups)[2].level_values[0])[0], EvalValue::number(1));
    // The error sits inside an ordinary result rather than in the unexpected branch, yet it must
    // fail the whole call instead of becoming a group's value.
    auto fatal = aggregate_levels(kernel.scope(), *groups, 1, [](std::uint32_t, const Rows&) {
        return std::expected<EvalResult, Kind>(EvalResult::error(Kind::Unsupported));
    });
    ASSERT_FALSE(fatal);
    EXPECT_EQ(fatal.error(), Kind::Unsupported);
}

// Keys 2, Blank, 1 sort to 1, 2, Blank; a stop request fails the sort.
TEST(GroupingKernel, SortPutsBlankKeysLastAndPollsTheCheck) {
    const ArrayValue array =
        column_array({EvalValue::number(2), EvalValue::blank(), EvalValue::number(1)}, 1);
    Kernel kernel;
    auto rows = select_data_rows(kernel.scope(), 3, 0, nullptr);
    auto groups = build_group_index(kernel.scope(), array, *rows);
    ASSERT_TRUE(groups);
    ASSERT_TRUE(sort_group_keys(kernel.scope(), *groups, {}, false));
    EXPECT_EQ((*groups)[0].keys[0], EvalValue::number(1));
    EXPECT_EQ((*groups)[1].keys[0], EvalValue::number(2));
    EXPECT_TRUE((*groups)[2].keys[0].is_blank());
    auto token = CancellationToken::create();
    token->cancel();
    kernel.frame.cancellation = CancellationCheck::token_flag(*token);
    // The three keys are already in order here, and the stop must still be noticed. It is reported
    // with the same error as an exhausted iteration limit.
    auto stopped = sort_group_keys(kernel.scope(), *groups, {}, false);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), resource_limit(CalculationLimitKind::FunctionIterations));
}

}  // namespace
