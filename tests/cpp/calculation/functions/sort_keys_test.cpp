/*
 * Pins down the order that compare_sort_keys puts on cell values, then checks the merge sort that
 * applies this order to lists of row positions. The sort tests fill a position list, pass it with
 * key columns built from value vectors, and read the new order back from the same list. The
 * returned result only tells whether the sort finished or which error kind ended it. The last test
 * covers error keys and cancellation, where the sort has to give up, and lists too short to need
 * any work.
 */
#include "calculation/functions/sort_keys.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions;
using Kind = CalculationErrorKind;

EvalValue num(double x) {
    return EvalValue::number(x);
}
EvalValue txt(const char* t) {
    return EvalValue::text(t);
}
EvalValue err(Kind k) {
    return EvalValue::error(k);
}
const EvalValue blank = EvalValue::blank();

// The pairs sit at the borders between types: blank, numbers, text, logicals, errors. So a blank
// is below even -1e308, and the empty text is above 1e308. -0.0 and 0.0 are distinct keys,
// although == calls them equal.
TEST(SortKeys, TotalOrderOfKeys) {
    const Kind cells = resource_limit(CalculationLimitKind::ArrayCells);
    const Kind iterations = resource_limit(CalculationLimitKind::FunctionIterations);
    struct Case {
        EvalValue lower;
        EvalValue higher;
    };
    // Each pair in strictly ascending order.
    const std::vector<Case> ascending = {
        {blank, num(-1e308)},
        {blank, num(0)},
        {num(-1), num(-0.0)},
        {num(-0.0), num(0.0)},
        {num(1e308), txt("")},
        {txt("a"), txt("B")},
        {txt("a"), txt("a1")},
        {txt("a1"), txt("Z")},
        {txt("zzz"), EvalValue::logical(false)},
        {EvalValue::logical(false), EvalValue::logical(true)},
        {EvalValue::logical(true), err(Kind::Calc)},
        {err(Kind::Calc), err(Kind::Div0)},
        {err(Kind::NA), err(Kind::Name)},
        {err(Kind::Null), err(Kind::Num)},
        {err(Kind::Ref), err(cells)},
        {err(cells), err(Kind::Spill)},
        {err(Kind::Unsupported), err(Kind::Value)},
    };
    // Each pair is compared both ways round, so a comparison that gives the same sign for swapped
    // arguments fails.
    for (const Case& c : ascending) {
        EXPECT_TRUE(compare_sort_keys(c.lower, c.higher) < 0);
        EXPECT_TRUE(compare_sort_keys(c.higher, c.lower) > 0);
    }
    // Letter case does not separate texts, and the two resource limits share one place in the
    // order. A stable sort leaves such ties in input order.
    EXPECT_TRUE(compare_sort_keys(txt("abc"), txt("ABC")) == 0);
    EXPECT_TRUE(compare_sort_keys(err(cells), err(iterations)) == 0);
    EXPECT_TRUE(compare_sort_keys(blank, blank) == 0);
}

// Position i stands for row i, so the ascending start list makes "ties in input order" the same as
// "ties by rising position".
std::vector<std::uint32_t> identity(std::uint32_t n) {
    std::vector<std::uint32_t> positions(n);
    std::iota(positions.begin(), positions.end(), 0u);
    return positions;
}

TEST(SortKeys, RowsByKeyColumns) {
    // Keys (1, "b"), (1, "a"), (0, "c") in a two-column array read by rows.
    const std::vector<EvalValue> first = {num(1), num(1), num(0)};
    const std::vector<EvalValue> second = {txt("b"), txt("a"), txt("c")};
    std::vector<SortKeyColumn> keys = {{first, 3, 1, false}, {second, 3, 1, false}};
    auto positions = identity(3);
    ASSERT_TRUE(merge_sort_rows_by_keys(positions, keys, false, CancellationCheck::never()));
    // Row 2 has the smallest first key, 0. Rows 0 and 1 tie on 1, so the second key decides and
    // "a" puts row 1 before row 0.
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{2, 1, 0}));
    // Each key has its own direction: the rows with 1 now lead, while the second key still ascends
    // and keeps row 1 before row 0.
    keys[0].descending = true;
    positions = identity(3);
    ASSERT_TRUE(merge_sort_rows_by_keys(positions, keys, false, CancellationCheck::never()));
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 0, 2}));
    // Without keys the order stands.
    positions = {2, 0, 1};
    ASSERT_TRUE(merge_sort_rows_by_keys(positions, {}, false, CancellationCheck::never()));
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{2, 0, 1}));
    // A key array of one row, read by columns; the key of a row is its first column.
    const std::vector<EvalValue> row = {num(3), num(1), num(2)};
    positions = identity(3);
    ASSERT_TRUE(merge_sort_rows_by_keys(positions, std::vector<SortKeyColumn>{{row, 1, 3, false}},
                                        true, CancellationCheck::never()));
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 2, 0}));
    // Two rows of two columns. The 9 lies outside the first column and must not count, or row 1
    // would sort last.
    const std::vector<EvalValue> wide = {num(2), num(0), num(1), num(9)};
    positions = identity(2);
    ASSERT_TRUE(merge_sort_rows_by_keys(positions, std::vector<SortKeyColumn>{{wide, 2, 2, false}},
                                        false, CancellationCheck::never()));
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 0}));
}

TEST(SortKeys, LongListIsStableAndSorted) {
    // 1000 keys of ten distinct values: ascending by key, ties in input order.
    std::vector<EvalValue> values;
    // 7 and 10 share no factor, so each run of ten has every digit once (0, 7, 4, 1, 8, ...) and
    // each key occurs 100 times, spread over the whole list.
    for (int i = 0; i < 1000; ++i) values.push_back(num((i * 7) % 10));
    auto positions = identity(1000);
    ASSERT_TRUE(merge_sort_rows_by_keys(positions,
                                        std::vector<SortKeyColumn>{{values, 1000, 1, false}}, false,
                                        CancellationCheck::never()));
    for (std::size_t i = 1; i < positions.size(); ++i) {
        const double a = values[positions[i - 1]].as_number();
        const double b = values[positions[i]].as_number();
        // Equal keys need rising positions, which proves stability and also that no position
        // appears twice.
        ASSERT_TRUE(a < b || (a == b && positions[i - 1] < positions[i])) << i;
    }
}

TEST(SortKeys, FailuresEndTheSort) {
    const Kind cells = resource_limit(CalculationLimitKind::ArrayCells);
    const Kind iterations = resource_limit(CalculationLimitKind::FunctionIterations);
    // An ordinary error is a key like any other and sorts after the numbers: 1, 2, #DIV/0! are
    // rows 2, 0, 1.
    const std::vector<EvalValue> ordinary = {num(2), err(Kind::Div0), num(1)};
    auto positions = identity(3);
    ASSERT_TRUE(merge_sort_rows_by_keys(positions,
                                        std::vector<SortKeyColumn>{{ordinary, 3, 1, false}}, false,
                                        CancellationCheck::never()));
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{2, 0, 1}));
    // These two kinds have a place in compare_sort_keys, yet as keys they end the sort and come
    // back as its error.
    for (Kind fatal : {cells, Kind::Unsupported}) {
        const std::vector<EvalValue> keys = {num(2), err(fatal), num(1)};
        positions = identity(3);
        auto sorted =
            merge_sort_rows_by_keys(positions, std::vector<SortKeyColumn>{{keys, 3, 1, false}},
                                    false, CancellationCheck::never());
        ASSERT_FALSE(sorted);
        EXPECT_EQ(sorted.error(), fatal);
    }
    std::vector<EvalValue> many(1000, num(1));
    // The callback asks to stop from its 501st call on, so sorting 1000 keys must poll more often
    // than that, even when all keys are equal. A sort that polled once per merge pass would finish
    // and fail here.
    int polls = 0;
    auto stop_later = [&polls] { return ++polls > 500; };
    positions = identity(1000);
    auto stopped =
        merge_sort_rows_by_keys(positions, std::vector<SortKeyColumn>{{many, 1000, 1, false}},
                                false, CancellationCheck::from(stop_later));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), iterations);
    // Short lists come back unchanged without polling.
    auto always = [] { return true; };
    std::vector<std::uint32_t> one = {7};
    // The callback would stop the sort at its first poll, so success shows that there was none.
    EXPECT_TRUE(merge_sort_indices(one, CancellationCheck::from(always)));
    std::vector<std::uint32_t> none;
    EXPECT_TRUE(merge_sort_indices(none, CancellationCheck::from(always)));
    // Without a comparison the indices are sorted by their own value, unlike the row sort with an
    // empty key list.
    std::vector<std::uint32_t> shuffled = {3, 0, 2, 1};
    ASSERT_TRUE(merge_sort_indices(shuffled, CancellationCheck::never()));
    EXPECT_EQ(shuffled, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

}  // namespace
