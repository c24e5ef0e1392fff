#include "calculation/functions/random_numbers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "calculation/functions/family_support.hpp"
#include "calculation/functions/function_test_support.hpp"
#include "calculation/pipeline/calculation_session_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions;
using Kind = CalculationErrorKind;

TEST(RandomNumbers, StreamsAreKeyedBySeedCellAndDraw) {
    const CellKey a{0, 1, 1}, b{0, 1, 2}, c{1, 1, 1};
    EXPECT_EQ(random_uniform(7, a, 0), random_uniform(7, a, 0));
    std::set<double> distinct;
    for (std::uint64_t seed : {7u, 8u})
        for (const CellKey& cell : {a, b, c})
            for (std::uint64_t n = 0; n < 3; ++n) distinct.insert(random_uniform(seed, cell, n));
    EXPECT_EQ(distinct.size(), 18u);
    // Uniform on [0, 1): the mean and the share below 1/4 of many draws.
    double sum = 0;
    int low = 0;
    constexpr int draws = 20000;
    for (int n = 0; n < draws; ++n) {
        const double u = random_uniform(42, a, n);
        ASSERT_TRUE(u >= 0 && u < 1) << u;
        sum += u;
        low += u < 0.25;
    }
    EXPECT_NEAR(sum / draws, 0.5, 0.01);
    EXPECT_NEAR(static_cast<double>(low) / draws, 0.25, 0.01);
}

TEST(RandomNumbers, EachCellNumbersItsDrawsAndIsRecorded) {
    gridmint::calculation::testing::KernelContext k;
    k.context.options.random_seed = 99;
    k.frame.row = 3;
    k.frame.column = 4;
    const double first = rand_value(k.context, k.frame);
    const double second = rand_value(k.context, k.frame);
    EXPECT_EQ(first, random_uniform(99, CellKey{k.frame.sheet, 3, 4}, 0));
    EXPECT_EQ(second, random_uniform(99, CellKey{k.frame.sheet, 3, 4}, 1));
    k.frame.row = 5;
    EXPECT_EQ(rand_value(k.context, k.frame), random_uniform(99, CellKey{k.frame.sheet, 5, 4}, 0));
    // Back at the first cell (as when a cell's evaluation is interleaved with another's),
    // its draws go on from where they were, never repeating its first.
    k.frame.row = 3;
    EXPECT_EQ(rand_value(k.context, k.frame), random_uniform(99, CellKey{k.frame.sheet, 3, 4}, 2));
    EXPECT_EQ(k.context.random_draws.cells,
              (std::vector<CellKey>{{k.frame.sheet, 3, 4}, {k.frame.sheet, 5, 4}}));
}

TEST(RandomNumbers, BetweenTakesWholeNumbersInsideTheBounds) {
    gridmint::calculation::testing::KernelContext k;
    std::set<double> seen;
    for (int i = 0; i < 400; ++i) {
        auto x = rand_between(k.context, k.frame, -1.5, 2.5);  // -1, 0, 1 or 2
        ASSERT_TRUE(x.has_value());
        seen.insert(*x);
    }
    EXPECT_EQ(seen, (std::set<double>{-1, 0, 1, 2}));
    EXPECT_EQ(*rand_between(k.context, k.frame, 3, 3), 3);
    EXPECT_EQ(rand_between(k.context, k.frame, 4, 3).error(), Kind::Num);
    EXPECT_EQ(rand_between(k.context, k.frame, 1.2, 1.8).error(), Kind::Num);
    EXPECT_EQ(rand_between(k.context, k.frame, -HUGE_VAL, 1).error(), Kind::Num);
}

TEST(RandomNumbers, ArrayShapesRangesAndRefusals) {
    gridmint::calculation::testing::KernelContext k;
    auto numbers = rand_array(k.context, k.frame, 3.9, 2, 5, 6, false);
    ASSERT_TRUE(numbers.has_value());
    EXPECT_EQ(numbers->rows, 3u);
    EXPECT_EQ(numbers->columns, 2u);
    for (const auto& v : numbers->values)
        EXPECT_TRUE(v.as_number() >= 5 && v.as_number() < 6) << v.as_number();
    auto whole = rand_array(k.context, k.frame, 50, 1, 0.5, 3.5, true);  // 1, 2 or 3
    ASSERT_TRUE(whole.has_value());
    std::set<double> seen;
    for (const auto& v : whole->values) seen.insert(v.as_number());
    EXPECT_EQ(seen, (std::set<double>{1, 2, 3}));
    struct Refused {
        double rows, columns, min, max;
        bool whole;
        Kind kind;
    };
    for (const auto& c : std::vector<Refused>{
             {0, 2, 0, 1, false, Kind::Calc},
             {2, 0.5, 0, 1, false, Kind::Calc},
             {-1, 2, 0, 1, false, Kind::Value},
             {2, 2, 1, 0, false, Kind::Value},
             {2, 2, 1.2, 1.8, true, Kind::Value},  // no whole number between
         }) {
        EXPECT_EQ(rand_array(k.context, k.frame, c.rows, c.columns, c.min, c.max, c.whole).error(),
                  c.kind)
            << c.rows << " " << c.columns << " " << c.min << " " << c.max;
    }
    k.context.options.limits.max_array_cells = 10;
    EXPECT_EQ(rand_array(k.context, k.frame, 4, 3, 0, 1, false).error(), array_cells_error);
}

// The random cells and what depends on them are evaluated by every calculation, full or
// incremental; a seed repeats a calculation exactly, no seed draws new numbers each time.
TEST(RandomNumbers, RandomCellsAreVolatileAndASeedRepeatsThem) {
    using namespace gridmint::calculation::pipeline;
    using namespace gridmint::calculation::pipeline::testing;
    auto session = session_of({{"A1", "=RAND()"},
                               {"A2", "=A1*2"},
                               {"A3", "=RANDBETWEEN(1,6)"},
                               {"A4", "=RANDARRAY(2,3,10,20,TRUE)"},
                               {"B1", "5"},
                               {"B2", "=B1+1"}});
    auto values = [&] {
        std::vector<std::string> out;
        for (const char* cell : {"A1", "A2", "A3", "A4", "B2"}) out.push_back(shown(session, cell));
        return out;
    };
    CalculationOptions seeded;
    seeded.random_seed = 42;
    ASSERT_TRUE(calculate(session, RecalculationMode::Full, seeded));
    const std::vector<std::string> first = values();
    const double a1 = std::stod(first[0]);
    EXPECT_TRUE(a1 >= 0 && a1 < 1) << first[0];
    EXPECT_EQ(std::stod(first[1]), 2 * a1);
    const double a3 = std::stod(first[2]);
    EXPECT_TRUE(a3 == std::floor(a3) && a3 >= 1 && a3 <= 6) << first[2];
    const double a4 = std::stod(first[3]);  // the array's first number, in a plain formula
    EXPECT_TRUE(a4 == std::floor(a4) && a4 >= 10 && a4 <= 20) << first[3];
    // The same seed again, fully and after an edit of an unrelated cell.
    ASSERT_TRUE(calculate(session, RecalculationMode::Full, seeded));
    EXPECT_EQ(values(), first);
    ASSERT_TRUE(edit(session, set_value("B1", 6)));
    ASSERT_TRUE(calculate(session, RecalculationMode::Incremental, seeded));
    std::vector<std::string> edited = first;
    edited[4] = "7";
    EXPECT_EQ(values(), edited);
    // Without a seed every calculation draws anew, an incremental one included, and the
    // cells that depend on a random cell follow it.
    ASSERT_TRUE(calculate(session));
    const std::string drawn = shown(session, "A1");
    EXPECT_NE(drawn, first[0]);
    EXPECT_EQ(std::stod(shown(session, "A2")), 2 * std::stod(drawn));
    ASSERT_TRUE(calculate(session, RecalculationMode::Incremental));
    EXPECT_NE(shown(session, "A1"), drawn);
    EXPECT_EQ(std::stod(shown(session, "A2")), 2 * std::stod(shown(session, "A1")));
}

// A run over dirty cells whose spill grows past what it follows cell by cell is done again
// in full; the random cells of that full run are drawn again by the next calculation, as
// after any other.
TEST(RandomNumbers, ARunRedoneInFullForItsSpillsKeepsItsRandomCellsVolatile) {
    using namespace gridmint::calculation::pipeline;
    using namespace gridmint::calculation::pipeline::testing;
    auto session =
        session_of({{"A1", "=RAND()"}, {"A2", "=A1*2"}, {"B1", "2"}, {"C1", "@=SEQUENCE(B1)"}});
    ASSERT_TRUE(calculate(session, RecalculationMode::Full));
    ASSERT_TRUE(edit(session, set_value("B1", 70000)));
    auto redone = calculate(session);
    ASSERT_TRUE(redone);
    ASSERT_EQ(redone->mode, ReportedMode::Full);
    EXPECT_EQ(shown(session, "C70000"), "70000");
    const std::string drawn = shown(session, "A1");
    EXPECT_EQ(std::stod(shown(session, "A2")), 2 * std::stod(drawn));

    auto next = calculate(session);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mode, ReportedMode::Incremental);
    EXPECT_NE(shown(session, "A1"), drawn);
    EXPECT_EQ(std::stod(shown(session, "A2")), 2 * std::stod(shown(session, "A1")));
    EXPECT_EQ(shown(session, "C70000"), "70000");
}

}  // namespace
