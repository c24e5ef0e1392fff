/*
 * Tests the statistics functions on two levels. The first tests call them directly with number
 * lists and compare with reference values, hand-worked cases and the limits of their domains. The
 * later ones evaluate formulas on a small workbook, which adds the reading of ranges, arrays and
 * direct arguments before the same kind of calculation. Functions that can fail return either a
 * value or an error kind, so the tests read the value where they expect success and error() where
 * the domain is left.
 */
#include "calculation/functions/statistical/descriptive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/kernel_references.hpp"
#include "calculation/functions/statistical/order_statistics.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions::statistical;
using gridmint::calculation::testing::kernel_references;
using gridmint::calculation::testing::relatively_close;
using Kind = CalculationErrorKind;

// Takes y before x, as STEYX does, but stores x first in each pair. Swapping them would fit x on y
// and give another error. The loop runs over x, so y must be at least as long.
std::vector<NumberPair> pairs_of(const std::vector<double>& y, const std::vector<double>& x) {
    std::vector<NumberPair> out;
    for (std::size_t i = 0; i < x.size(); ++i) out.emplace_back(x[i], y[i]);
    return out;
}

TEST(Descriptive, MomentsTrimmedMeanAndLineErrorMatchTheReferences) {
    gridmint::calculation::testing::KernelContext k;
    // Each result is read without a check, so these references must lie inside the function's
    // domain. The streamed line tells which reference failed.
    for (const auto& r : kernel_references("skew_sample"))
        EXPECT_TRUE(relatively_close(
            *skewness(r.arguments[0], MomentBasis::Sample, k.context, k.frame), r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("skew_population"))
        EXPECT_TRUE(relatively_close(
            *skewness(r.arguments[0], MomentBasis::Population, k.context, k.frame), r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("kurtosis"))
        EXPECT_TRUE(relatively_close(*kurtosis(r.arguments[0], k.context, k.frame), r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("trimmed_mean")) {
        // The references are const, so the function gets its own copy of the numbers to work on.
        std::vector<double> numbers = r.arguments[0];
        EXPECT_TRUE(relatively_close(*trimmed_mean(numbers, r.number(1)), r.expected[0])) << r.line;
    }
    for (const auto& r : kernel_references("regression_standard_error"))
        EXPECT_TRUE(
            relatively_close(*regression_standard_error(pairs_of(r.arguments[0], r.arguments[1]),
                                                        k.context, k.frame),
                             r.expected[0]))
            << r.line;
}

TEST(Descriptive, TooFewOrConstantNumbersDivideByZero) {
    gridmint::calculation::testing::KernelContext k;
    // Sample skewness divides by (n - 1)(n - 2), which is 0 for two numbers. The population form
    // has no such factor but is held to the same minimum of three.
    const std::vector<double> two = {1, 2}, three_equal = {4, 4, 4}, three = {1, 2, 4};
    EXPECT_EQ(skewness(two, MomentBasis::Sample, k.context, k.frame).error(), Kind::Div0);
    EXPECT_EQ(skewness(two, MomentBasis::Population, k.context, k.frame).error(), Kind::Div0);
    // Equal numbers have a standard deviation of 0, by which the third moment would be divided.
    EXPECT_EQ(skewness(three_equal, MomentBasis::Sample, k.context, k.frame).error(), Kind::Div0);
    EXPECT_TRUE(skewness(three, MomentBasis::Sample, k.context, k.frame).has_value());
    // Sample kurtosis has n - 3 among its divisors, so three numbers that satisfy skewness are
    // still one too few.
    EXPECT_EQ(kurtosis(three, k.context, k.frame).error(), Kind::Div0);
    EXPECT_EQ(kurtosis(std::vector<double>{2, 2, 2, 2}, k.context, k.frame).error(), Kind::Div0);
    // The line's error needs three pairs and an x that varies.
    EXPECT_EQ(regression_standard_error(pairs_of({1, 2}, {1, 2}), k.context, k.frame).error(),
              Kind::Div0);
    // With a constant x the squared deviations of x add up to 0, and the slope would be divided by
    // that sum.
    EXPECT_EQ(regression_standard_error(pairs_of({1, 2, 3}, {5, 5, 5}), k.context, k.frame).error(),
              Kind::Div0);
    // A perfect line has no error.
    EXPECT_EQ(*regression_standard_error(pairs_of({2, 4, 6}, {1, 2, 3}), k.context, k.frame), 0);
}

TEST(Descriptive, TrimmedMeanDropsWholePairs) {
    struct Case {
        std::vector<double> numbers;
        double fraction;
        std::optional<double> mean;  // none: "#NUM!"
    };
    // The share is halved and rounded down before dropping, so both ends lose equally many. 5 x
    // 0.4 / 2 is 1, which leaves 2, 3, 4 with mean 3. At 0.39 all five stay and give 110 / 5 = 22.
    // The fraction may be 0 or more but must stay below 1, and an empty list has no mean.
    for (const auto& c : std::vector<Case>{
             {{1, 2, 3, 4, 100}, 0.39, 22},  // 5 x 0.39 / 2 rounds down to 0 dropped
             {{1, 2, 3, 4, 100}, 0.4, 3},    // one dropped at each end
             {{7}, 0.99, 7},
             {{1, 2}, 1, std::nullopt},
             {{1, 2}, -0.1, std::nullopt},
             {{}, 0.2, std::nullopt},
         }) {
        std::vector<double> numbers = c.numbers;
        auto got = trimmed_mean(numbers, c.fraction);
        // Turning a failure into an empty optional lets one comparison cover both outcomes. The
        // error kind is then checked separately.
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.mean) << c.fraction;
        if (!got) {
            EXPECT_EQ(got.error(), Kind::Num);
        }
    }
}

TEST(Descriptive, IntervalProbability) {
    const std::vector<double> x = {0, 1, 2, 3}, p = {0.2, 0.3, 0.1, 0.4};
    struct Case {
        double lower;
        // Without an upper limit only values equal to the lower one count.
        std::optional<double> upper;
        double expected;
    };
    // Both limits are included: 1 to 3 adds 0.3 + 0.1 + 0.4 = 0.8, while 1.5 to 2.5 holds just the
    // value 2. A value that does not occur and a reversed interval both give 0 and no error.
    for (const auto& c : std::vector<Case>{{2, std::nullopt, 0.1},
                                           {1, 3, 0.8},
                                           {1.5, 2.5, 0.1},
                                           {5, std::nullopt, 0},
                                           {3, 1, 0}}) {
        // Sums of decimal fractions are rounded in binary, so a few units in the last place are
        // allowed.
        EXPECT_DOUBLE_EQ(*interval_probability(x, p, c.lower, c.upper), c.expected) << c.lower;
    }
    struct Refused {
        std::vector<double> p;
        Kind kind;
    };
    // The first two lists add up to 1 and are refused for a single entry, a 0 or a negative one.
    // The last also adds up to 1 but has two probabilities for four values, and that mismatch is
    // #N/A, not #NUM!.
    for (const auto& c : std::vector<Refused>{{{0.5, 0.5, 0, 0}, Kind::Num},
                                              {{0.5, 0.6, 0.1, -0.2}, Kind::Num},
                                              {{0.2, 0.3, 0.1, 0.3}, Kind::Num},  // sums to 0.9
                                              {{0.5, 0.5}, Kind::NA}}) {
        EXPECT_EQ(interval_probability(x, c.p, 0, 3).error(), c.kind);
    }
}

// A number counts in the smallest bin that is not below it, and one extra count at the end takes
// those above all bins. The result therefore has one element more than the bins.
TEST(Descriptive, FrequencyCountsKeepTheBinsOrder) {
    struct Case {
        std::vector<double> numbers, bins, counts;
    };
    // In the first case 50 falls to 70; 78 and 79 to 79; 81, 85, 85 and 88 to 89; 95 and 97
    // overflow. The second case has the same bins in another order, and each count moves with its
    // bin while the overflow stays last.
    for (const auto& c : std::vector<Case>{
             {{79, 85, 78, 85, 50, 81, 95, 88, 97}, {70, 79, 89}, {1, 2, 4, 2}},
             {{79, 85, 78, 85, 50, 81, 95, 88, 97}, {89, 70, 79}, {4, 1, 2, 2}},
             {{1, 2, 2, 3}, {2, 2}, {3, 0, 1}},  // a repeated bin counts at its first place
             {{1, 2, 3}, {}, {3}},
             {{}, {1, 2}, {0, 0, 0}},
             {{-1, 0, 1}, {0}, {2, 1}},
         }) {
        EXPECT_EQ(frequency_counts(c.numbers, c.bins), c.counts);
    }
}

TEST(OrderStatistics, ExclusiveRanksAndModes) {
    struct Percentile {
        std::vector<double> numbers;
        double k;
        PercentileMode mode;
        std::optional<double> expected;  // none: "#NUM!"
    };
    const std::vector<double> nine = {1, 2, 3, 6, 6, 6, 7, 8, 9};
    // The exclusive rank is k x (n + 1) and must lie from 1 to n. For nine numbers 0.25 gives rank
    // 2.5, halfway between 2 and 3, while 0.09 gives 0.9 and 0.91 gives 9.1, both outside. A
    // quartile is first cut to a whole number: 3.9 becomes 3, and 0.75 x 12 is rank 9, the value
    // 43.
    for (const auto& c : std::vector<Percentile>{
             {nine, 0.25, PercentileMode::Percentile, 2.5},
             {nine, 0.1, PercentileMode::Percentile, 1},  // rank 1
             {nine, 0.09, PercentileMode::Percentile, std::nullopt},
             {nine, 0.9, PercentileMode::Percentile, 9},
             {nine, 0.91, PercentileMode::Percentile, std::nullopt},
             {nine, 0, PercentileMode::Percentile, std::nullopt},
             {nine, 1, PercentileMode::Percentile, std::nullopt},
             {{6, 7, 15, 36, 39, 40, 41, 42, 43, 47, 49}, 1, PercentileMode::Quartile, 15},
             {{6, 7, 15, 36, 39, 40, 41, 42, 43, 47, 49}, 3.9, PercentileMode::Quartile, 43},
             {nine, 0, PercentileMode::Quartile, std::nullopt},
             {nine, 4, PercentileMode::Quartile, std::nullopt},
             {{}, 0.5, PercentileMode::Percentile, std::nullopt},
         }) {
        std::vector<double> numbers = c.numbers;
        auto got = percentile_of(numbers, c.k, c.mode, PercentileRange::Exclusive);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.expected) << c.k;
    }
    struct Rank {
        double x, significance;
        std::optional<double> expected;
        // The default suits an x outside the numbers. A significance below 1 is a different error
        // and names its kind.
        Kind kind = Kind::NA;
    };
    // The significance cuts digits and does not round: 0.381 at one digit is 0.3, where rounding
    // would give 0.4.
    for (const auto& c : std::vector<Rank>{
             {7, 3, 0.7},
             {8, 3, 0.8},
             {5.43, 3, 0.381},  // rank 2.81 of 0 to 8: (2.81 + 1) / 10
             {5.43, 1, 0.3},
             {0.5, 3, std::nullopt},
             {9.5, 3, std::nullopt},
             {7, 0, std::nullopt, Kind::Num},
         }) {
        // Every case starts from a fresh copy, so a call cannot change the shared list for the
        // next one.
        std::vector<double> numbers = nine;
        auto got = percent_rank_of(numbers, c.x, c.significance, PercentileRange::Exclusive);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.expected) << c.x;
        if (!got) {
            EXPECT_EQ(got.error(), c.kind) << c.x;
        }
    }
    // All numbers that reach the highest count are returned, in the order of their first
    // appearance. Here 2 and 3 occur three times and 1 only twice.
    EXPECT_EQ(modes_of(std::vector<double>{1, 2, 3, 4, 3, 2, 1, 2, 3}),
              (std::vector<double>{2, 3}));
    EXPECT_EQ(modes_of(std::vector<double>{5, 1, 1, 5}), (std::vector<double>{5, 1}));
    // A highest count of one is no mode, and the result is an empty list.
    EXPECT_TRUE(modes_of(std::vector<double>{1, 2, 3}).empty());
    // -0 and 0 are one number, and the mode is 0 whichever came first.
    const std::vector<double> zeros = modes_of(std::vector<double>{-0.0, 0.0, 1});
    // Comparing the vectors cannot tell -0 from 0, so the sign bit needs a check of its own.
    ASSERT_EQ(zeros, (std::vector<double>{0}));
    EXPECT_FALSE(std::signbit(zeros[0]));
}

// A1:A10 a sample, B1:B10 a second one; C1:C5 1, TRUE, "text", 3 and a blank; D1:D4 values
// of a discrete distribution and E1:E4 their probabilities.
struct StatisticsBook : gridmint::calculation::testing::FormulaBook {
    // make() is static because the base class needs the finished workbook before this object
    // exists.
    StatisticsBook() : FormulaBook(make()) {}
    static gridmint::workbook::WorkbookModel make() {
        namespace wt = gridmint::workbook::testing;
        gridmint::workbook::Sheet sheet = wt::new_sheet(1, "Sheet1");
        const double a[] = {3, 4, 5, 2, 3, 4, 5, 6, 4, 7};
        const double b[] = {6, 5, 11, 7, 5, 4, 4, 8, 9, 10};
        // Cells are addressed by row, then column, both counted from 1, hence i + 1.
        for (std::uint32_t i = 0; i < 10; ++i) {
            sheet.set_cell(i + 1, 1, wt::number(a[i]), {});
            sheet.set_cell(i + 1, 2, wt::number(b[i]), {});
        }
        sheet.set_cell(1, 3, wt::number(1), {});
        sheet.set_cell(2, 3, wt::logical(true), {});
        sheet.set_cell(3, 3, wt::text("text"), {});
        // Row 5 of this column is never set, which makes C5 the blank of the tests.
        sheet.set_cell(4, 3, wt::number(3), {});
        const double d[] = {0, 1, 2, 3}, e[] = {0.2, 0.3, 0.1, 0.4};
        for (std::uint32_t i = 0; i < 4; ++i) {
            sheet.set_cell(i + 1, 4, wt::number(d[i]), {});
            sheet.set_cell(i + 1, 5, wt::number(e[i]), {});
        }
        return wt::build({std::move(sheet)});
    }
};

// Which values the statistics read from ranges, arrays and direct arguments, and the
// errors of their domains. Numbers are compared to 1e-13 relative.
TEST(DescriptiveFormulas, ArgumentsDomainsAndErrors) {
    using namespace gridmint::calculation::testing;
    StatisticsBook book;
    // The mean of the four values is 1.25 and their squared deviations add up to 4.75. The sample
    // variance divides by 3, the population variance by 4, which gives the 1.1875 below.
    const double vara = 4.75 / 3;  // of 1, 1, 0, 3: TRUE counts 1, the text 0
    // How a value is read depends on where it stands. KURT skips TRUE and text in a range but
    // refuses unreadable text given directly. VARA counts text in a range or array as 0, yet still
    // refuses a direct "x". An error among the arguments becomes the result. STEYX drops a pair
    // when either side is no number, so the 9 next to "a" goes too, but lists of different length
    // are #N/A.
    const std::vector<FormulaCase> cases = {
        {"KURT(1,2,3,4)", num(-1.2)},
        {"KURT(C1:C5,2,4)", num(-1.2)},  // the range keeps 1 and 3 only
        {"KURT(1,2,3)", err(Kind::Div0)},
        {"KURT(1,2,\"x\",4)", err(Kind::Value)},
        {"KURT(1,2,TRUE,4,NA())", err(Kind::NA)},
        {"SKEW(1,2,3,TRUE)", num(0.8545630383279712)},  // TRUE given directly counts 1
        {"SKEW(1,2,3)", num(0)},
        {"SKEW.P(1,2,9)", num(0.6654688661238352)},
        {"SKEW(5,5,5)", err(Kind::Div0)},
        {"SKEW.P(1,2)", err(Kind::Div0)},
        {"TRIMMEAN(A1:A10,0.2)", num(4.25)},  // one number dropped at each end
        {"TRIMMEAN(A1:A10,0.15)", num(4.3)},  // floor(0.75) drops none
        {"TRIMMEAN(A1:A10,1)", err(Kind::Num)},
        {"TRIMMEAN(C3,0.1)", err(Kind::Num)},  // no numbers
        {"TRIMMEAN(A1:A10,\"x\")", err(Kind::Value)},
        {"STEYX({1,2,3,5},{1,2,3,4})", num(std::sqrt(0.15))},
        {"STEYX({1,2,\"a\",3,5},{1,2,9,3,4})", num(std::sqrt(0.15))},  // the pair is left out
        {"STEYX({1,2},{3,4})", err(Kind::Div0)},
        {"STEYX({1,2,3},{1,2})", err(Kind::NA)},
        {"STEYX({1,2,3},{4,4,4})", err(Kind::Div0)},
        {"PROB(D1:D4,E1:E4,2)", num(0.1)},
        {"PROB(D1:D4,E1:E4,1,3)", num(0.8)},
        {"PROB(D1:D4,E1:E4,3,1)", num(0)},
        {"PROB({1,2},{0.5,0.6},1)", err(Kind::Num)},  // the probabilities add up to 1.1
        {"PROB({1,2},{0,1},1)", err(Kind::Num)},      // a probability of 0
        {"PROB({1,2},{1},1)", err(Kind::NA)},
        {"PERCENTILE.EXC(A1:A10,0.25)", num(3)},
        {"PERCENTILE.EXC(A1:A10,0.75)", num(5.25)},
        {"PERCENTILE.EXC(A1:A10,0.05)", err(Kind::Num)},  // below rank 1 of 11
        {"PERCENTILE.EXC(A1:A10,1)", err(Kind::Num)},
        {"QUARTILE.EXC(A1:A10,3.9)", num(5.25)},  // the quartile is truncated
        {"QUARTILE.EXC(A1:A10,0)", err(Kind::Num)},
        {"QUARTILE.EXC(A1:A10,4)", err(Kind::Num)},
        {"PERCENTRANK.EXC({1,2,3,4},2)", num(0.4)},
        {"PERCENTRANK.EXC({1,2,3,4},2.5)", num(0.5)},
        {"PERCENTRANK.EXC({1,2,3,4,5,6},2)", num(0.285)},  // 2/7 cut to three digits
        {"PERCENTRANK.EXC({1,2,3,4,5,6},2,5)", num(0.28571)},
        {"PERCENTRANK.EXC({1,2,3,4},5)", err(Kind::NA)},
        {"PERCENTRANK.EXC({1,2,3,4},2,0)", err(Kind::Num)},
        {"VARA(C1:C5)", num(vara)},
        {"VARPA(C1:C5)", num(1.1875)},
        {"STDEVA(C1:C5)", num(std::sqrt(vara))},
        {"STDEVPA(C1:C5)", num(std::sqrt(1.1875))},
        {"VARA(1,\"3\",TRUE)", num(4.0 / 3)},  // direct texts read as numbers, logicals 1
        {"VARA(1,\"x\")", err(Kind::Value)},
        {"VARA(C3)", err(Kind::Div0)},  // one value: no sample variance
        {"VARPA(C3)", num(0)},
        {"VARA({1,\"a\",TRUE})", num(1.0 / 3)},  // 1, 0, 1 from an array
    };
    expect_close_scalars(book, cases, 1e-13);
}

// FREQUENCY and MODE.MULT give columns; their eager form is the first element.
TEST(DescriptiveFormulas, FrequencyAndModesAreColumns) {
    using namespace gridmint::calculation::testing;
    StatisticsBook book;
    // A1:A10 has three numbers up to 3, five more up to 5, and 6 and 7 above, hence 3, 5, 2. A row
    // of bins still gives a column.
    const std::vector<std::pair<std::string, std::vector<double>>> cases = {
        {"FREQUENCY(A1:A10,{3;5})", {3, 5, 2}},
        {"FREQUENCY(A1:A10,{5,3})", {5, 3, 2}},  // the bins keep their order
        {"FREQUENCY(A1:A10,C3)", {10}},          // no bins: every number overflows
        {"FREQUENCY(C1:C5,{1})", {1, 1}},        // TRUE and the text are no data
        {"MODE.MULT(A1:A10)", {4}},
        {"MODE.MULT({1,2,2,3,3},4)", {2, 3}},
    };
    for (const auto& [formula, column] : cases) {
        auto got = book.array(formula);
        ASSERT_TRUE(got) << formula;
        EXPECT_EQ(got->columns, 1u) << formula;
        std::vector<double> numbers;
        // Anything that is not a number becomes -1, which no expected column contains, so it shows
        // up as a mismatch.
        for (const EvalValue& v : got->values)
            numbers.push_back(v.is_number() ? v.as_number() : -1);
        EXPECT_EQ(numbers, column) << formula;
        EXPECT_EQ(book.scalar(formula), num(column.front())) << formula;
    }
    // The empty list of modes becomes #N/A in a formula, since there is no first element to give.
    EXPECT_EQ(book.scalar("MODE.MULT({1,2,3})"), err(Kind::NA));
    EXPECT_EQ(book.scalar("FREQUENCY(A1:A10,NA())"), err(Kind::NA));
    // The error wins although 2 would be a mode of the remaining numbers.
    EXPECT_EQ(book.scalar("MODE.MULT(1,2,2,#DIV/0!)"), err(Kind::Div0));
}

}  // namespace
