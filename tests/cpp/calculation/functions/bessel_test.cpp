/*
 * Evaluates the four functions BESSELI, BESSELJ, BESSELY and BESSELK through formula text in a
 * book without cells. Results are held first to reference numbers within a relative tolerance,
 * then to exact values, symmetries and error kinds at the edges of the arguments, and last to the
 * iteration limit. expect_near serves the first group, where rounding differs from method to
 * method; the other tests mostly compare whole values for equality.
 */
#include "calculation/functions/bessel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;

struct Approximate {
    std::string formula;
    double expected;
    double tolerance;  // relative
};

// Scales the allowed gap by the size of the expected value: 1758.38 at 1e-13 leaves about 1.8e-10.
// An expected 0 would leave no gap at all, so zeros belong with the exact checks of the next test.
void expect_near(FunctionBook& book, const std::vector<Approximate>& cases) {
    for (const auto& c : cases) {
        const EvalValue got = book.scalar(c.formula);
        // ASSERT leaves this helper at the first result that is no number, so as_number is not
        // called on an error and the remaining cases of the list are skipped. A number out of
        // tolerance is only recorded, and the loop goes on.
        ASSERT_TRUE(got.is_number()) << c.formula << " gave " << describe(got);
        EXPECT_NEAR(got.as_number(), c.expected, std::fabs(c.expected) * c.tolerance) << c.formula;
    }
}

// Reference values of the four functions, one or more per branch of each kernel.
TEST(BesselFunctions, ValuesOnEveryBranch) {
    FunctionBook book({});
    expect_near(book, {
                          // I: the log-space series.
                          {"BESSELI(1.5,1)", 0.98166642857790759, 1e-14},
                          {"BESSELI(10,3)", 1758.3807166108532, 1e-13},
                          {"BESSELI(20,30)", 0.082132462497325631, 1e-12},
                          {"BESSELI(100,0)", 1.0737517071310738e42, 1e-12},
                          // J: the series, Hankel with the forward recurrence, the continued
                          // fraction with the backward recurrence.
                          {"BESSELJ(1.9,2)", 0.32992572769238722, 1e-14},
                          {"BESSELJ(10,50)", 1.7845136078715953e-30, 1e-12},
                          {"BESSELJ(10,0)", -0.24593576445134834, 1e-13},
                          {"BESSELJ(50,0)", 0.055812327669251815, 1e-12},
                          {"BESSELJ(50,3)", 0.092734804061634432, 1e-12},
                          {"BESSELJ(100000,3)", -0.0018466887933605122, 1e-9},
                          {"BESSELJ(50,60)", 0.0010485195995314181, 1e-12},
                          {"BESSELJ(45,100)", 1.0329791804565268e-25, 1e-11},
                          // Y: the series and Hankel.
                          {"BESSELY(1,1)", -0.78121282130028872, 1e-14},
                          {"BESSELY(2.5,1)", 0.1459181379667858, 1e-13},
                          {"BESSELY(10,2)", -0.0058680824422086146, 1e-11},
                          {"BESSELY(50,1)", -0.056795668562014768, 1e-11},
                          // K: the small-x series and the quadrature, with the order recurrence.
                          {"BESSELK(0.05,1)", 19.909674325882505, 1e-12},
                          {"BESSELK(0.05,0)", 3.1142340294719898, 1e-12},
                          {"BESSELK(0.05,4)", 7678400.2499479826, 1e-12},
                          {"BESSELK(1,1)", 0.60190723019723457, 1e-13},
                          {"BESSELK(2,0)", 0.11389387274953344, 1e-12},
                          {"BESSELK(3,5)", 0.93777360238680803, 1e-12},
                          {"BESSELK(0.5,3)", 62.057909529930256, 1e-12},
                      });
}

TEST(BesselFunctions, ArgumentsSymmetryAndErrors) {
    FunctionBook book({});
    expect_scalars(book,
                   {
                       {"BESSELI(0,0)", num(1)},
                       {"BESSELI(0,1)", num(0)},
                       {"BESSELJ(0,0)", num(1)},
                       {"BESSELJ(0,3)", num(0)},
                       {"BESSELJ(-2,1)=-BESSELJ(2,1)", logic(true)},
                       {"BESSELI(-2,1)=-BESSELI(2,1)", logic(true)},
                       {"BESSELJ(-2,2)=BESSELJ(2,2)", logic(true)},
                       {"BESSELJ(1,2.9)=BESSELJ(1,2)", logic(true)},
                       {"BESSELK(0,1)", err(Kind::Num)},
                       {"BESSELY(0,1)", err(Kind::Num)},
                       {"BESSELK(-1,1)", err(Kind::Num)},
                       {"BESSELY(-1,1)", err(Kind::Num)},
                       {"BESSELJ(1,-1)", err(Kind::Num)},
                       {"BESSELJ(1,100001)", err(Kind::Num)},
                       {"BESSELJ(1)", err(Kind::Value)},
                       {"BESSELJ(1,2,3)", err(Kind::Value)},
                       {"BESSELJ(\"a\",1)", err(Kind::Value)},
                       {"BESSELJ(1,1/0)", err(Kind::Div0)},
                       {"BESSELI(1000,0)", err(Kind::Num)},    // overflows
                       {"BESSELK(1000,0)", num(0)},            // underflows to 0
                       {"BESSELI(300000,0)", err(Kind::Num)},  // the peak term is beyond the cap
                       {"BESSELY(1E-300,5)", err(Kind::Num)},  // the recurrence reaches infinity
                   });
}

TEST(BesselFunctions, LoopsChargeTheIterationBudget) {
    FunctionBook book({});
    book.context().options.limits.max_function_iterations = 1;
    // One iteration is too few for either formula, and the exhausted budget comes back as the
    // value of the formula.
    EXPECT_EQ(book.scalar("BESSELJ(50,10)"), resource(CalculationLimitKind::FunctionIterations));
    EXPECT_EQ(book.scalar("BESSELK(1,1)"), resource(CalculationLimitKind::FunctionIterations));
    book.context().options.limits.max_function_iterations = 1000000;
    // The same formula succeeds in the same book once the limit is raised, so the exhausted budget
    // of the earlier calls has no lasting effect.
    EXPECT_TRUE(book.scalar("BESSELJ(50,10)").is_number());
}

}  // namespace
