/*
 * Evaluates spreadsheet formulas for the normal, gamma, t, F, beta and discrete distributions,
 * plus F.TEST and T.TEST, and compares the results with reference numbers or error kinds. A test
 * builds its own Book and feeds it two sorts of table: expect_near for numbers within a relative
 * tolerance, expect_scalars for values and errors stated outright. The later tests fix which error
 * wins when several apply, which ends of a probability range are open, and how a used-up iteration
 * budget shows in a cell. Limits live in the Book's context, so a changed limit stays in force for
 * the later formulas of that test.
 */
#include "calculation/functions/distribution/distribution_family.hpp"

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
using gridmint::calculation::testing::value_text;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;
// Resource limits are reported as an error kind of their own, one per limit, so the tests can tell
// a used-up iteration budget from a domain error such as Kind::Num.
constexpr Kind kIterations = resource_limit(CalculationLimitKind::FunctionIterations);

// The formulas in these tests carry their inputs as literals or inline arrays, so one sheet with
// no cell values set here is enough to evaluate them.
struct Book : FormulaBook {
    Book() : FormulaBook(wt::build({wt::new_sheet(1, "Sheet1")})) {}
};

using gridmint::calculation::testing::err;
using gridmint::calculation::testing::num;

// A formula whose number must match `expected` to a relative tolerance.
struct NearCase {
    std::string formula;
    double expected;
    // Relative, not absolute: with expected 2.1788 and 1e-9 the result may miss by about 2.2e-9.
    // Cases that go through an iterative inverse or a log-gamma form mostly pass a looser value
    // than this default.
    double tolerance = 1e-12;
};

// The ASSERT inside returns from this helper alone: the first formula that yields no number skips
// the remaining cases of its table, while the calling test carries on with its next statement. A
// miss in the number itself is an EXPECT, so the loop continues after it.
void expect_near(Book& book, const std::vector<NearCase>& cases) {
    for (const auto& c : cases) {
        EvalValue got = book.scalar(c.formula);
        ASSERT_TRUE(got.is_number()) << c.formula << " gave " << value_text(got);
        // The floor keeps the division below defined when expected is 0. Such a case would then
        // allow a miss of just tolerance * 1e-300, in effect an exact match, which is why expected
        // zeros stand in the expect_scalars tables.
        const double scale = std::max(std::fabs(c.expected), 1e-300);
        EXPECT_LE(std::fabs(got.as_number() - c.expected) / scale, c.tolerance)
            << c.formula << " gave " << got.as_number() << ", expected " << c.expected;
    }
}

TEST(DistributionFamily, NormalQuantilesAndGamma) {
    Book book;
    // Several entries check one another. NORM.S.INV at 0.2 and 0.8 must differ in sign alone,
    // NORM.INV(0.9,10,2) is 10 + 2 * 1.28155, and LOGNORM.INV(0.9,1,0.5) is exp(1 + 0.5 * 1.28155)
    // = 5.159. The negative GAMMA arguments lie between poles, where the sign alternates: -2
    // sqrt(pi) at -0.5, but a positive value at -1.5.
    expect_near(book, {
                          {"NORM.S.INV(0.975)", 1.959963984540054},
                          {"NORM.S.INV(0.2)", -0.8416212335729142},
                          {"NORM.S.INV(0.8)", 0.8416212335729142},
                          {"NORM.S.INV(1e-300)",
                           -37.0470962993612},  // tail beyond 8: the continued fraction
                          {"NORM.INV(0.9,10,2)", 12.5631031310892},
                          {"LOGNORM.INV(0.9,1,0.5)", 5.159170355622591},
                          {"LOGNORM.DIST(2,1,0.5,TRUE)", 0.26970493073490953},
                          {"LOGNORM.DIST(1,0,1,FALSE)", 0.3989422804014327},
                          {"GAMMA(0.5)", std::sqrt(M_PI)},
                          {"GAMMA(-0.5)", -2 * std::sqrt(M_PI)},
                          {"GAMMA(-1.5)", 2.363271801207355},
                          {"GAMMA(0.1)", 9.513507698668732},
                          {"GAMMALN.PRECISE(4.5)", 2.4537365708424423},
                          {"GAMMA(5)", 24},
                      });
    // Medians and domain edges. The normal quantile is infinite at 0 and 1, a standard deviation
    // of 0 is refused, and GAMMA has poles at 0 and the negative integers. GAMMA(172) is 171!,
    // about 1.2e309, which no double can hold, so overflow is reported as Num. Text that is no
    // number gives Value instead.
    expect_scalars(book, {
                             {"NORM.S.INV(0.5)", num(0)},
                             {"NORM.INV(0.5,3,2)", num(3)},
                             {"LOGNORMDIST(1,0,1)", num(0.5)},
                             {"GAMMALN.PRECISE(1)", num(0)},
                             {"NORM.S.INV(0)", err(Kind::Num)},
                             {"NORM.S.INV(1)", err(Kind::Num)},
                             {"NORM.INV(0,0,1)", err(Kind::Num)},
                             {"NORM.INV(1,0,1)", err(Kind::Num)},
                             {"NORM.INV(0.5,0,0)", err(Kind::Num)},
                             {"LOGNORM.DIST(-1,0,1,TRUE)", err(Kind::Num)},
                             {"LOGNORM.DIST(1,0,0,TRUE)", err(Kind::Num)},
                             {"GAMMA(0)", err(Kind::Num)},
                             {"GAMMA(-2)", err(Kind::Num)},
                             {"GAMMA(172)", err(Kind::Num)},
                             {"GAMMA(\"x\")", err(Kind::Value)},
                             {"GAMMALN.PRECISE(0)", err(Kind::Num)},
                             {"GAMMALN.PRECISE(-1)", err(Kind::Num)},
                         });
}

TEST(DistributionFamily, StudentT) {
    Book book;
    // Fractional degrees and tail counts are truncated: TDIST(1,10,2.7) counts as two tails and so
    // is twice the one-tailed value. With 1 degree the distribution function is 0.5 + atan(x) /
    // pi, which gives 0.8128 at 1.5. The density is even, hence the same number for x = 1 and x =
    // -1, and with 1000000 degrees the tail beyond 3 is almost the normal one.
    expect_near(book,
                {
                    {"T.DIST(1.5,7,TRUE)", 0.911350756505015},
                    {"T.DIST(-2,3,TRUE)", 0.06966298427942152},
                    {"T.DIST(1,10,FALSE)", 0.23036198922913867},
                    {"T.DIST(-1,10,FALSE)", 0.23036198922913867},
                    {"T.DIST.2T(2.5,20)", 0.02123354543913238},
                    {"T.DIST.RT(3,1000000)", 0.0013499312707109, 1e-10},
                    {"TDIST(1,10,1)", 0.17044656615103},
                    {"TDIST(1,10,2.7)", 2 * 0.17044656615103},
                    {"T.DIST(1.5,1.9,TRUE)", 0.8128329581890011},  // 1.9 degrees are used as 1
                    {"T.INV(0.975,5)", 2.5705818356363146, 1e-9},
                    {"T.INV(0.01,30)", -2.4572615424005915, 1e-9},
                    {"T.INV.2T(0.05,12)", 2.1788128296672284, 1e-9},
                    {"T.INV.2T(0.9,3)", 0.13659819935369905, 1e-9},
                    // The right tail of a negative x is 1 - T.DIST.RT(-x) (was #NUM!).
                    {"T.DIST.RT(-1,10)", 0.8295534338489701},
                    {"T.DIST.RT(-2.5,3)", 0.9561466764959672},
                });
    // The range check on the degrees follows truncation: 0.9 becomes 0 and is refused, and 1e10 is
    // already too large. A negative x is valid for T.DIST.RT but not for T.DIST.2T or TDIST.
    // T.INV.2T(1,4) is 0 because both tails together hold the whole probability exactly at x = 0.
    // Leaving out the cumulative flag of T.DIST is a Value error.
    expect_scalars(
        book, {
                  {"T.DIST(0,4,TRUE)", num(0.5)},
                  {"T.DIST.RT(0,10)", num(0.5)},
                  {"T.DIST.2T(0,10)", num(1)},
                  {"T.DIST.RT(1e200,5)", num(0)},  // t squared overflows: the scaled form
                  {"T.DIST.RT(-1e200,5)", num(1)},
                  {"T.DIST.2T(-1,10)", err(Kind::Num)},
                  {"TDIST(-1,10,1)", err(Kind::Num)},
                  {"T.DIST(1,0.9,TRUE)", err(Kind::Num)},
                  {"T.DIST(1,1e10,TRUE)", err(Kind::Num)},
                  {"TDIST(1,10,3)", err(Kind::Num)},
                  {"T.INV(0.5,5)", num(0)},
                  {"T.INV(0,5)", err(Kind::Num)},
                  {"T.INV(1,5)", err(Kind::Num)},
                  {"T.INV(2,#N/A)", err(Kind::NA)},  // both arguments are read before the check
                  {"T.INV.2T(1,4)", num(0)},
                  {"T.INV.2T(0,4)", err(Kind::Num)},
                  {"T.DIST(1,5)", err(Kind::Value)},
              });
    // The two tails are mirror images (1 - 0.975 is not exactly 0.025).
    const EvalValue lower = book.scalar("T.INV(0.025,8)");
    const EvalValue upper = book.scalar("T.INV(0.975,8)");
    // The numeric reads below need numbers, so an error result has to end the test here.
    ASSERT_TRUE(lower.is_number() && upper.is_number());
    // The inverse is found numerically and its two inputs are not exact complements, so the mirror
    // image is compared with a tolerance instead of for equality.
    EXPECT_NEAR(lower.as_number(), -upper.as_number(), 1e-9);
    EXPECT_NEAR(upper.as_number(), 2.306004135204166, 1e-9);
    // 9999999999.5 is truncated into range and gives a probability.
    EXPECT_TRUE(book.scalar("T.DIST(1,9999999999.5,TRUE)").is_number());
}

TEST(DistributionFamily, FisherF) {
    Book book;
    // The two tails add up to 1: 0.82199 + 0.17801 at x = 2 with 3 and 10 degrees. Degrees are
    // truncated, so 3.9 and 10.5 give the same tail. The nested formulas feed a probability back
    // into the matching inverse and must return the starting x, which ties the forward and inverse
    // functions together without a reference table.
    expect_near(book, {
                          {"F.DIST(2,3,10,TRUE)", 0.8219925926248245},
                          {"F.DIST(2,3,10,FALSE)", 0.14821094155911813},
                          {"F.DIST.RT(2,3,10)", 0.17800740737517542},
                          {"F.DIST.RT(2,3.9,10.5)", 0.17800740737517542},
                          {"F.INV(0.95,4,12)", 3.2591667269012494, 1e-9},
                          {"F.INV.RT(0.05,4,12)", 3.2591667269012494, 1e-9},
                          {"F.INV(F.DIST(1.7,6,9,TRUE),6,9)", 1.7, 1e-9},
                          {"F.INV.RT(F.DIST.RT(0.4,3,7),3,7)", 0.4, 1e-9},
                      });
    // The density at x = 0 depends on the first degrees of freedom: infinite for 1 and therefore
    // Num, exactly 1 for 2, and 0 for 3. F.INV and F.INV.RT mirror each other, so probability 0 in
    // one corresponds to probability 1 in the other: one end maps to x = 0, the other to infinity
    // and so to Num.
    expect_scalars(book,
                   {
                       {"F.DIST(0,3,5,TRUE)", num(0)},
                       {"F.DIST.RT(0,3,5)", num(1)},
                       {"F.DIST(0,2,5,FALSE)", num(1)},
                       {"F.DIST(0,1,5,FALSE)", err(Kind::Num)},
                       {"F.DIST(0,3,5,FALSE)", num(0)},
                       {"F.DIST(-1,3,5,TRUE)", err(Kind::Num)},
                       {"F.DIST.RT(-1,3,5)", err(Kind::Num)},
                       {"F.DIST.RT(1e300,10,4)", num(0)},  // x times d1 overflows: the scaled form
                       {"F.DIST(1e300,10,4,TRUE)", num(1)},
                       {"F.INV(0,3,4)", num(0)},
                       {"F.INV.RT(1,3,4)", num(0)},
                       {"F.INV(1,3,4)", err(Kind::Num)},
                       {"F.INV.RT(0,3,4)", err(Kind::Num)},
                       {"F.DIST(1,0,4,TRUE)", err(Kind::Num)},
                   });
}

TEST(DistributionFamily, DiscreteMembers) {
    Book book;
    // Small cases can be checked by hand. BINOM.DIST(3,10,0.5,FALSE) is 120/1024 and its
    // cumulative form 176/1024; a count of 3.9 is truncated to 3. BINOM.DIST.RANGE without an
    // upper bound gives the probability of the single count. HYPGEOM.DIST(1,4,8,20,FALSE) is 8 *
    // 220 / 4845 = 0.36326, and adding the terms for 0 and 2 successes makes the cumulative
    // 4103/4845.
    expect_near(book,
                {
                    {"BINOM.DIST(40,100,0.45,TRUE)", 0.1830569442144654, 1e-12},
                    {"BINOM.DIST.RANGE(60,0.75,45,50)", 0.5236297934718879, 1e-12},
                    // Log-gamma coefficients round these exact values in the last places.
                    {"BINOM.DIST(3,10,0.5,FALSE)", 0.1171875},
                    {"BINOM.DIST(3,10,0.5,TRUE)", 0.171875},
                    {"BINOM.DIST(3.9,10,0.5,FALSE)", 0.1171875},
                    {"BINOM.DIST.RANGE(10,0.5,3)", 0.1171875},
                    {"NEGBINOM.DIST(10,5,0.25,FALSE)", 0.05504866037517788},
                    {"NEGBINOM.DIST(10,5,0.25,TRUE)", 0.3135140584781766, 1e-12},
                    {"NEGBINOM.DIST(2,3,0.5,TRUE)",
                     0.125 + 3 * 0.0625 + 6 * 0.03125},  // the sum of the first three terms
                    {"HYPGEOM.DIST(1,4,8,20,FALSE)", 0.36326109391124867},
                    {"HYPGEOMDIST(1,4,8,20)", 0.36326109391124867},
                    {"HYPGEOM.DIST(2,4,8,20,TRUE)", 0.8468524251805986},
                    // A sample above 10000 switches to the log-gamma form.
                    {"HYPGEOM.DIST(5000,20000,50000,200000,FALSE)", 0.006866971559099538, 1e-8},
                });
    // BINOM.INV returns the smallest count whose cumulative probability reaches the target: for 10
    // trials at 0.5 the sum is 0.377 up to 4 and 0.623 up to 5, so a target of 0.5 gives 5. In
    // HYPGEOM.DIST(0,4,8,9,FALSE) the population holds a single failure, so four draws cannot
    // avoid three successes and a count of 0 is out of range. NEGBINOMDIST needs at least one
    // success, which 0.5 does not provide.
    expect_scalars(book, {
                             {"BINOM.DIST(9,10,0.5,TRUE)", num(1 - std::pow(0.5, 10))},
                             {"BINOM.DIST(0,10,0.5,TRUE)", num(std::pow(0.5, 10))},
                             {"BINOM.DIST(0,2000,0.5,TRUE)", num(0)},  // below the underflow cut
                             {"BINOM.DIST(11,10,0.5,FALSE)", err(Kind::Num)},
                             {"BINOM.DIST(3,10,1.5,FALSE)", err(Kind::Num)},
                             {"BINOM.DIST.RANGE(10,0.3,0,10)", num(1)},
                             {"BINOM.DIST.RANGE(10,0.5,5,4)", err(Kind::Num)},
                             {"BINOM.INV(10,0.5,1)", num(10)},
                             {"BINOM.INV(10,0.5,0.5)", num(5)},
                             {"BINOM.INV(100,0.3,0.7)", num(32)},
                             {"NEGBINOM.DIST(0,1,1,FALSE)", num(1)},
                             {"NEGBINOM.DIST(2,3,1,TRUE)", num(1)},
                             {"NEGBINOMDIST(2,0,0.5)", err(Kind::Num)},
                             {"NEGBINOMDIST(2,0.5,0.5)", err(Kind::Num)},
                             {"HYPGEOM.DIST(4,4,8,20,TRUE)", num(1)},
                             {"HYPGEOM.DIST(5,4,8,20,FALSE)", err(Kind::Num)},
                             {"HYPGEOM.DIST(0,4,8,9,FALSE)",
                              err(Kind::Num)},  // at least 3 successes are drawn
                             {"HYPGEOMDIST(1,4,8)", err(Kind::Value)},
                         });
}

TEST(DistributionFamily, GammaAndBeta) {
    Book book;
    // The cases are chosen to reach different evaluation branches, so keep their arguments when
    // changing a switch point. GAMMA.DIST(2,1,1,TRUE) is 1 - exp(-2). Beta bounds rescale x first:
    // 3 in [1,6] becomes (3 - 1) / 5 = 0.4, and 1 - 0.6^5 * (1 + 5 * 0.4) = 0.76672. BETADIST has
    // no cumulative flag and takes the bounds straight after the two shapes.
    expect_near(
        book,
        {
            {"GAMMA.DIST(2,1,1,TRUE)", 0.8646647167633873},      // continued fraction
            {"GAMMA.DIST(0.5,3,1,TRUE)", 0.014387677966970684},  // series
            {"GAMMA.DIST(10,9,2,FALSE)", 0.032639019674079325},
            // Shapes of 16 and above take ln Gamma from Stirling's series and sum the series in
            // double-double: near the mean of a large shape no digit is lost.
            {"GAMMA.DIST(1010,1000,1,TRUE)", 0.62767894473699473, 1e-14},
            // (x reaches the kernel as exp(ln x - ln beta), a few units in the last place off)
            {"GAMMA.DIST(1000000,1000000,1,TRUE)", 0.50013298076087259, 1e-12},
            {"GAMMA.INV(0.3,2,3)", 3.2920476321104752, 1e-9},
            {"GAMMA.INV(GAMMA.DIST(5,2,3,TRUE),2,3)", 5, 1e-9},
            {"BETA.DIST(0.3,2,5,TRUE)", 0.5798250000000003},
            {"BETA.DIST(0.3,2,5,FALSE)", 2.1608999999999994},
            {"BETA.DIST(3,2,5,TRUE,1,6)", 0.7667200000000001},
            {"BETADIST(3,2,5,1,6)", 0.7667200000000001},
            {"BETA.INV(0.2,2,5)", 0.1398806882699578, 1e-9},
            {"BETA.INV(0.9,2,5,1,6)", 3.5515815327574587, 1e-9},
            {"BETA.DIST(0.5,2,2,FALSE)", 1.5},
            // Parameters of 2048 and above use the Stirling forms; 1000000 and above near the
            // mean the asymptotic expansion.
            {"BETA.DIST(0.4,5000,7000,TRUE)", 0.00010062185380799715, 1e-9},
            {"BETA.DIST(0.0008,5,7000,FALSE)", 1060.6798811859983, 1e-9},
            {"BETA.DIST(0.001,5,7000,TRUE)", 0.8275098204918259, 1e-9},
            {"BETA.DIST(0.5000001,3000000,3000000,TRUE)", 0.5001954409886782, 1e-9},
        });
    // Densities at the edge of the support follow the shape: GAMMA.DIST at 0 is 1/2 for shape 1
    // and scale 2, 0 for shape 2, and Num for shape 0.5, where it is infinite. In
    // GAMMA.DIST(1e308,2,1e-10,TRUE) the quotient x / scale exceeds the double range, and the
    // result must still be 1. Equal beta bounds leave no interval and are refused, as is an x
    // outside them.
    expect_scalars(
        book, {
                  {"GAMMA.DIST(0,1,2,FALSE)", num(0.5)},
                  {"GAMMA.DIST(0,0.5,2,FALSE)", err(Kind::Num)},
                  {"GAMMA.DIST(0,2,2,FALSE)", num(0)},
                  {"GAMMA.DIST(0,2,2,TRUE)", num(0)},
                  {"GAMMA.DIST(-1,2,2,TRUE)", err(Kind::Num)},
                  {"GAMMA.DIST(1e308,2,1e-10,TRUE)", num(1)},
                  {"GAMMA.INV(0,2,3)", num(0)},
                  {"GAMMA.INV(1,2,3)", err(Kind::Num)},
                  {"BETA.DIST(0.5,2,2,TRUE)", num(0.5)},
                  {"BETA.DIST(0,1,3,FALSE)", num(3)},
                  {"BETA.DIST(0,0.5,3,FALSE)", err(Kind::Num)},
                  {"BETA.DIST(1,3,1,FALSE)", num(3)},
                  {"BETA.DIST(3,2,2,TRUE,2,4)", num(0.5)},
                  {"BETA.DIST(5,2,2,TRUE,2,4)", err(Kind::Num)},
                  {"BETA.DIST(0.5,2,2,TRUE,1,1)", err(Kind::Num)},
                  {"BETA.DIST(0,1,1,TRUE,-1e308,1e308)", num(0.5)},  // B - A overflows: rescaled
                  {"BETA.INV(0,2,3)", err(Kind::Num)},
                  {"BETA.INV(0.5,2,2)", num(0.5)},
                  {"BETADIST(2,1,1,2,4)", num(0)},
                  {"BETADIST(4,1,1,2,4)", num(1)},
              });
}

// Both ends of every distribution's probability argument. Where the quantile at an end is
// infinite the end is "#NUM!" although the argument's range is closed.
TEST(DistributionFamily, ProbabilityArgumentEnds) {
    Book book;
    // The end at 0 is valid where the support starts at 0, as for GAMMA.INV and F.INV, but not for
    // BETA.INV or LOGNORM.INV, which refuse both ends. Success probabilities of 0 and 1 are valid
    // for the binomial: with 0, a count of 0 is certain. BINOM.INV(10,0.5,1E-300) is 0 because
    // P(0) = 1/1024 already exceeds the target. With success probability 1 the negative binomial
    // has no failures, so 0 failures has probability 1 and 2 failures probability 0.
    expect_scalars(
        book, {
                  {"NORM.INV(0,0,1)", err(Kind::Num)},
                  {"NORM.INV(1,0,1)", err(Kind::Num)},
                  {"NORM.S.INV(0)", err(Kind::Num)},
                  {"NORM.S.INV(1)", err(Kind::Num)},
                  {"LOGNORM.INV(0,0,1)", err(Kind::Num)},
                  {"LOGNORM.INV(1,0,1)", err(Kind::Num)},
                  {"BETA.INV(0,2,3)", err(Kind::Num)},
                  {"BETA.INV(1,2,3,0,10)", err(Kind::Num)},  // open at 1 too (was B, 10)
                  {"BETAINV(1,2,3)", err(Kind::Num)},
                  {"GAMMA.INV(0,2,3)", num(0)},
                  {"GAMMA.INV(1,2,3)", err(Kind::Num)},
                  {"F.INV(0,3,4)", num(0)},
                  {"F.INV(1,3,4)", err(Kind::Num)},
                  {"F.INV.RT(0,3,4)", err(Kind::Num)},
                  {"F.INV.RT(1,3,4)", num(0)},
                  {"T.INV(0,5)", err(Kind::Num)},
                  {"T.INV(1,5)", err(Kind::Num)},
                  {"T.INV.2T(0,4)", err(Kind::Num)},
                  {"T.INV.2T(1,4)", num(0)},
                  {"BINOM.DIST(0,10,0,FALSE)", num(1)},
                  {"BINOM.DIST(10,10,1,FALSE)", num(1)},
                  {"BINOM.DIST(3,10,-0.01,FALSE)", err(Kind::Num)},
                  {"BINOM.DIST.RANGE(10,0,0)", num(1)},
                  {"BINOM.DIST.RANGE(10,1,10)", num(1)},
                  {"BINOM.INV(10,0,0.5)", num(0)},
                  {"BINOM.INV(10,1,0.5)", num(10)},
                  {"BINOM.INV(10,0.5,0)", err(Kind::Num)},  // no count has probability 0 (was 0)
                  {"BINOM.INV(10,0.5,1)", num(10)},
                  {"BINOM.INV(10,0.5,1E-300)", num(0)},
                  {"NEGBINOM.DIST(3,1,0,FALSE)", err(Kind::Num)},  // no success ever (was 0)
                  {"NEGBINOM.DIST(2,3,0,TRUE)", err(Kind::Num)},
                  {"NEGBINOMDIST(2,3,0)", err(Kind::Num)},
                  {"NEGBINOM.DIST(0,3,1,FALSE)", num(1)},
                  {"NEGBINOM.DIST(2,3,1,FALSE)", num(0)},
              });
}

// Every argument is read before any range check: an error argument is the result even
// where an earlier argument is out of range (each of these was "#NUM!").
TEST(DistributionFamily, AnErrorArgumentComesBeforeTheRangeChecks) {
    Book book;
    // The rows pair a range violation with an error or an unusable flag further right. In
    // BINOM.DIST(3,2,1/0,TRUE), 3 successes out of 2 trials would be Num, yet the Div0 must come
    // through. Moving a range check ahead of the reading of a later argument breaks these rows.
    expect_scalars(
        book, {
                  {"BINOM.DIST(3,2,1/0,TRUE)", err(Kind::Div0)},
                  {"BINOM.DIST(3,10,1.5,#N/A)", err(Kind::NA)},
                  {"BINOM.DIST.RANGE(10,2,#N/A)", err(Kind::NA)},
                  {"BINOM.INV(-1,0.5,#N/A)", err(Kind::NA)},
                  {"NEGBINOM.DIST(2,0,0.5,#N/A)", err(Kind::NA)},
                  {"HYPGEOM.DIST(5,4,8,20,#N/A)", err(Kind::NA)},
                  {"NORM.INV(0,0,#N/A)", err(Kind::NA)},
                  {"LOGNORM.DIST(-1,#N/A,1,TRUE)", err(Kind::NA)},
                  {"LOGNORM.DIST(1,0,0,#N/A)", err(Kind::NA)},
                  {"T.DIST(1,0.9,#N/A)", err(Kind::NA)},
                  {"T.DIST.2T(-1,#N/A)", err(Kind::NA)},
                  {"TDIST(-1,10,#N/A)", err(Kind::NA)},
                  {"F.DIST.RT(-1,#N/A,5)", err(Kind::NA)},
                  {"F.INV(2,#N/A,4)", err(Kind::NA)},
                  {"GAMMA.DIST(-1,2,2,\"x\")", err(Kind::Value)},  // a flag that does not coerce
                  {"GAMMA.INV(2,#N/A,1)", err(Kind::NA)},
                  {"BETA.DIST(5,2,2,#N/A,2,4)", err(Kind::NA)},
                  {"BETA.INV(0,2,3,#N/A,1)", err(Kind::NA)},
                  // The first error from the left wins.
                  {"BINOM.DIST(#N/A,1/0,2,TRUE)", err(Kind::NA)},
              });
}

TEST(DistributionFamily, IterationBudgetAndCancellation) {
    Book book;
    // A budget of one step separates results that need iteration from those that settle at once:
    // the median of the normal quantile still succeeds, while the range sum from 10 to 60 does
    // not.
    book.context.options.limits.max_function_iterations = 1;
    expect_scalars(book, {
                             {"NORM.S.INV(0.3)", err(kIterations)},
                             {"T.INV(0.9,5)", err(kIterations)},
                             {"BINOM.DIST.RANGE(100,0.5,10,60)", err(kIterations)},
                             {"NORM.S.INV(0.5)", num(0)},  // converges in the first step
                         });
    // With this much room the budget cannot be what stops the F.DIST call below, so the error must
    // come from the cancellation check.
    book.context.options.limits.max_function_iterations = 1000000;
    auto stop = [] { return true; };
    // The callback asks to stop from its first call. The kernel reports this with the same error
    // kind as a used-up budget, so a caller cannot tell the two apart by the cell value.
    book.cancellation = CancellationCheck::from(stop);
    EXPECT_EQ(book.scalar("F.DIST(2,3,10,TRUE)"), err(kIterations));
}

TEST(StatisticalTests, FAndTTests) {
    Book book;
    // Samples a = {3,5,9,12,4}, b = {6,8,14,20,11,9}; pairs x = a, y = {4,7,8,15,6}.
    expect_near(
        book,
        {
            {"F.TEST({3,5,9,12,4},{6,8,14,20,11,9})", 0.5959619494765318, 1e-10},
            {"F.TEST({6,8,14,20,11,9},{3,5,9,12,4})", 0.5959619494765318, 1e-10},
            {"T.TEST({3,5,9,12,4},{6,8,14,20,11,9},2,2)", 0.11837108436539708, 1e-10},
            {"T.TEST({3,5,9,12,4},{6,8,14,20,11,9},1,2)", 0.11837108436539708 / 2, 1e-10},
            {"T.TEST({3,5,9,12,4},{6,8,14,20,11,9},2,3)", 0.10973194441223479, 1e-10},
            {"T.TEST({3,5,9,12,4},{4,7,8,15,6},2,1)", 0.10793882229227654, 1e-10},
            {"T.TEST({3,\"a\",TRUE,5,9,12,4},{6,8,14,20,11,9},2,2)", 0.11837108436539708, 1e-10},
        });
    // Div0 marks a statistic without a usable variance: a sample of one value, or constant data.
    // Paired samples of different size give NA, and a test type of 4 gives Num. Here a bad tails
    // argument outranks error elements inside the arrays. Identical samples with nonzero variance
    // have t = 0 and therefore probability 1.
    expect_scalars(
        book,
        {
            {"F.TEST({1,2,3},{5,5,5})", err(Kind::Div0)},
            {"F.TEST({1},{1,2})", err(Kind::Div0)},
            {"F.TEST({1,#N/A},{1,2})", err(Kind::NA)},
            {"F.TEST({1,2})", err(Kind::Value)},
            {"T.TEST({#N/A},{#N/A},3,1)", err(Kind::Num)},  // tails is checked first
            {"T.TEST({1,2},{3,4},2,4)", err(Kind::Num)},
            {"T.TEST({1,2,3},{1,2,3},2,1)", err(Kind::Div0)},  // no variance of the differences
            {"T.TEST({1,2,3},{1,2},2,1)", err(Kind::NA)},
            {"T.TEST({1},{1,2},2,2)", err(Kind::Div0)},
            {"T.TEST({2,2},{2,2},2,3)", err(Kind::Div0)},
            {"TTEST({3,5,9},{3,5,9},2,2)", num(1)},
        });
}

}  // namespace
