/*
 * Evaluates formula text against a small workbook and compares the scalar results, for averages
 * and extremes that count text and logicals, deviation measures, means, population variance and
 * several distributions. Cells are written first, a book is built over them, and tables pair a
 * formula with its expected number or error. Values that need a relative tolerance go through a
 * helper of their own. The last test also reads the iteration counter and then tightens the limit
 * to show what a formula costs.
 */
#include "calculation/functions/statistical/statistical_additional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using gridmint::calculation::testing::expect_scalars;
using gridmint::calculation::testing::FormulaBook;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;
// The kind for this one limit, so a formula stopped by another limit would not pass for it.
constexpr Kind kIterations = resource_limit(CalculationLimitKind::FunctionIterations);

// Sheet1: A1 = 1, A2 = "x", A3 = TRUE; B1:B2 = "a", "b"; C1 = -1, C2 = FALSE; D1 = #N/A;
// H1 never written. Sheet2: A1 = 4.
wb::WorkbookModel sample_workbook() {
    // Cells are addressed by row, then column: (2, 1) is A2 and (1, 2) is B1. Column H has to stay
    // unwritten, because tests use it as the blank range.
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::number(1), {});
    sheet.set_cell(2, 1, wt::text("x"), {});
    sheet.set_cell(3, 1, wt::logical(true), {});
    sheet.set_cell(1, 2, wt::text("a"), {});
    sheet.set_cell(2, 2, wt::text("b"), {});
    sheet.set_cell(1, 3, wt::number(-1), {});
    sheet.set_cell(2, 3, wt::logical(false), {});
    sheet.set_cell(1, 4, wt::error(wb::ErrorValue::NA), {});
    // A second sheet with the same cell lets Sheet1:Sheet2!A1 yield two numbers, 1 and 4.
    wb::Sheet second = wt::new_sheet(2, "Sheet2");
    second.set_cell(1, 1, wt::number(4), {});
    return wt::build({std::move(sheet), std::move(second)});
}

// Builds a fresh workbook for each test that declares one, so a limit changed in one test does not
// reach the next.
struct Book : FormulaBook {
    Book() : FormulaBook(sample_workbook()) {}
};

using gridmint::calculation::testing::err;
using gridmint::calculation::testing::num;

TEST(StatisticalAdditionalFamily, AVariants) {
    Book book;
    // Text counts as 0 when it comes from a range or an array, but text typed as an argument must
    // convert to a number: " 3 " gives 3 and "x" fails. So A1:A3 averages (1 + 0 + 1) / 3, and
    // {1,"a",FALSE} averages 1 / 3. A blank range leaves nothing to average and gives #DIV/0!,
    // while MAXA answers 0 for it. Over two sheets, (1 + 1 + 4) / 3 = 2.
    expect_scalars(book,
                   {
                       {"AVERAGEA(A1:A3)", num(0.6666666666666666)},  // text in a range 0, TRUE 1
                       {"AVERAGEA(\"x\")", err(Kind::Value)},
                       {"AVERAGEA(\" 3 \",TRUE)", num(2)},
                       {"AVERAGEA(H1:H5)", err(Kind::Div0)},
                       {"AVERAGEA(A1:A3,D1)", err(Kind::NA)},
                       {"AVERAGEA({1,\"a\",FALSE})", num(1.0 / 3.0)},
                       {"AVERAGEA(A1,Sheet1:Sheet2!A1)", num(2)},
                       {"MAXA(B1:B2)", num(0)},
                       {"MINA(-1,FALSE)", num(-1)},
                       {"MAXA(-1,FALSE)", num(0)},
                       {"MAXA(C1:C2)", num(0)},
                       {"MINA(A1:A3)", num(0)},
                       {"MAXA(H1)", num(0)},
                       {"MINA(\"q\")", err(Kind::Value)},
                   });
    // Signed zeros: MAXA keeps +0, MINA keeps -0.
    EvalValue max_zero = book.scalar("MAXA(-0*1,0)");
    // The two zeros compare equal, so the sign bit is inspected; the type is checked first because
    // the next line reads the value as a number.
    ASSERT_TRUE(max_zero.is_number());
    EXPECT_FALSE(std::signbit(max_zero.as_number()));
}

TEST(StatisticalAdditionalFamily, DeviationsMeansAndPopulationVariance) {
    Book book;
    // For 1 to 4 the mean is 2.5: the absolute deviations sum to 4, so AVEDEV is 4 / 4 = 1; the
    // squares sum to 5, so DEVSQ is 5 and VAR.P 5 / 4 = 1.25. DEVSQ(A1:A3,4) sees 1 and 4, giving
    // 2 * 1.5² = 4.5. A range without numbers has a different error by function: #NUM! for AVEDEV
    // and GEOMEAN, #N/A for HARMEAN, #DIV/0! for VAR.P. A reference over two sheets is read by
    // VARP but refused by DEVSQ.
    expect_scalars(book,
                   {
                       {"AVEDEV(1,2,3,4)", num(1)},
                       {"DEVSQ(1,2,3,4)", num(5)},
                       {"AVEDEV(B1:B2)", err(Kind::Num)},
                       {"DEVSQ(A1:A3,4)", num(4.5)},  // only the 1 of the range counts
                       {"DEVSQ(1E200,-1E200)", err(Kind::Num)},
                       {"DEVSQ(Sheet1:Sheet2!A1)", err(Kind::Unsupported)},
                       {"GEOMEAN(1,4)", num(2)},
                       {"GEOMEAN(1,0)", err(Kind::Num)},
                       {"GEOMEAN(B1:B2)", err(Kind::Num)},
                       {"HARMEAN(1,2)", num(1.3333333333333333)},
                       {"HARMEAN(B1:B2)", err(Kind::NA)},
                       {"HARMEAN(2,-1)", err(Kind::Num)},
                       {"HARMEAN(1E-310,1E-310)", num(0)},  // the sum of reciprocals overflows
                       {"VAR.P(1,2,3,4)", num(1.25)},
                       {"STDEV.P(5)", num(0)},
                       {"VAR.P(B1:B2)", err(Kind::Div0)},
                       {"STDEVP(2,4,4,4,5,5,7,9)", num(2)},
                       {"VARP(A1,Sheet1:Sheet2!A1)", num(2)},  // 1, 1 and 4
                       {"VAR.P(1E308,1E308)", err(Kind::Num)},
                   });
}

// A number within `relative` of the expected one.
void expect_close(Book& book, const std::string& formula, double expected,
                  double relative = 1e-14) {
    // The formula is evaluated once, and the type is asserted before the value is read.
    EvalValue got = book.scalar(formula);
    ASSERT_TRUE(got.is_number()) << formula << " gave "
                                 << gridmint::calculation::testing::value_text(got);
    // The bound shrinks with the expected value, which keeps small tail probabilities meaningful:
    // 1e-4 may be off by 1e-18. An expected 0 would demand an exact 0, and a NaN fails the
    // comparison.
    EXPECT_LE(std::fabs(got.as_number() - expected), relative * std::fabs(expected))
        << formula << " gave " << got.as_number();
}

TEST(StatisticalAdditionalFamily, ClosedFormDistributions) {
    Book book;
    // Error arguments and flags that cannot be converted take precedence over range tests, which
    // is why a negative x still gives #N/A or #VALUE! here. The density at the mean is 0.39894 /
    // σ: half of that for σ = 2, and about 4e309, beyond a double, for σ = 1E-310.
    // STANDARDIZE(3,1,2) is (3 - 1) / 2 = 1, while 1E308 - (-1E308) overflows.
    expect_scalars(
        book, {
                  {"POISSON.DIST(1,0,FALSE)",
                   num(0)},  // a mean of 0 puts all the weight on 0 (was #NUM!)
                  {"POISSON.DIST(0,0,FALSE)", num(1)},
                  {"POISSON.DIST(0,0,TRUE)", num(1)},
                  {"POISSON.DIST(3,0,TRUE)", num(1)},
                  {"POISSON.DIST(1,-0.5,TRUE)", err(Kind::Num)},
                  {"POISSON.DIST(-1,1,TRUE)", err(Kind::Num)},
                  // An error argument comes before the range test of x (was #NUM!).
                  {"POISSON.DIST(-1,#N/A,TRUE)", err(Kind::NA)},
                  {"POISSON.DIST(-1,1,\"x\")", err(Kind::Value)},
                  // Closed form: no sum of 10^7 terms (was the iteration-limit error).
                  {"POISSON.DIST(1E7,1,TRUE)", num(1)},
                  {"EXPON.DIST(0,1,TRUE)", num(0)},
                  {"EXPON.DIST(0,1,FALSE)", num(1)},
                  {"EXPON.DIST(1,0,TRUE)", err(Kind::Num)},
                  {"EXPON.DIST(-1,1,TRUE)", err(Kind::Num)},
                  {"EXPON.DIST(-1,1,#DIV/0!)", err(Kind::Div0)},
                  {"EXPONDIST(1,2,\"x\")", err(Kind::Value)},
                  {"NORM.DIST(0,0,1,TRUE)", num(0.5)},
                  {"NORM.DIST(1,0,0,TRUE)", err(Kind::Num)},
                  {"NORM.DIST(1,0,-1,#N/A)", err(Kind::NA)},  // was #NUM!: the flag is read first
                  {"NORMDIST(0,0,2,FALSE)", num(0.3989422804014327 / 2)},
                  {"NORM.DIST(0,0,1E-310,FALSE)", err(Kind::Num)},  // the density overflows
                  {"GAUSS(0)", num(0)},
                  {"PHI(0)", num(0.3989422804014327)},
                  {"PHI(\"a\")", err(Kind::Value)},
                  {"STANDARDIZE(3,1,2)", num(1)},
                  {"STANDARDIZE(3,1,0)", err(Kind::Num)},
                  {"STANDARDIZE(1E308,-1E308,0.5)", err(Kind::Num)},
              });
    // P(X <= k) = Q(k + 1, mean) through the regularized gamma function: a mean beyond
    // exp's range (745) gives no spurious 0. The closed forms round in the last places.
    struct PoissonCase {
        std::string formula;
        double expected;
    };
    // A fractional count is truncated, so 2.9 gives the result of 2, e^-1 / 2 = 0.1839. The
    // cumulative value for 2 with mean 1 is e^-1 * (1 + 1 + 0.5) = 0.9197. The remaining cases put
    // the count below, at and above large means.
    const std::vector<PoissonCase> cases = {
        {"POISSON.DIST(2,1,FALSE)", 0.18393972058572116},
        {"POISSON.DIST(2.9,1,FALSE)", 0.18393972058572116},
        {"POISSON(0,2,FALSE)", std::exp(-2.0)},
        {"POISSON.DIST(2,1,TRUE)", 0.9196986029286058},
        {"POISSON.DIST(50,60,TRUE)", 0.10767787862197314},  // the continued fraction
        {"POISSON.DIST(1000000,1000000,TRUE)", 0.50026596148628365},
        {"POISSON.DIST(1000000,1000000,FALSE)", 0.00039894224715624403},
        {"POISSON.DIST(800,800,TRUE)", 0.50940165799994239},
        {"POISSON.DIST(800,800,FALSE)", 0.014103270421583719},
        {"POISSON.DIST(900,1000,TRUE)", 0.00069776732779630678},
        {"POISSON.DIST(1100,1000,TRUE)", 0.99913235903655644},
        {"POISSON.DIST(1100,1000,FALSE)", 9.4989442422995076e-5},
        {"POISSON.DIST(100000,99500,TRUE)", 0.94361811273920844},
    };
    for (const auto& c : cases) expect_close(book, c.formula, c.expected);
}

TEST(StatisticalAdditionalFamily, PoissonChargesTheStepsOfTheGammaFunction) {
    Book book;
    EXPECT_TRUE(book.scalar("POISSON.DIST(1000000,1000000,TRUE)").is_number());
    // Copied at once, since the counter starts again with the next formula.
    const std::uint64_t steps = book.counters.function_iterations;
    EXPECT_GT(steps, 1000u);  // a series of thousands of terms near the mean
    // One step fewer than the formula was just seen to need, so the same evaluation has to fail.
    book.context.options.limits.max_function_iterations = steps - 1;
    EXPECT_EQ(book.scalar("POISSON.DIST(1000000,1000000,TRUE)"), err(kIterations));
    // The probability of one count is a closed form without steps.
    EXPECT_TRUE(book.scalar("POISSON.DIST(1000000,1000000,FALSE)").is_number());
    // The 0 also shows that the steps of the failed formula before it were not carried over.
    EXPECT_EQ(book.counters.function_iterations, 0u);
}

}  // namespace
