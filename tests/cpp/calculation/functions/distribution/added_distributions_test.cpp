/*
 * Checks the chi-squared, Weibull, Fisher and confidence-interval functions at two levels: first
 * as direct C++ calls, then as spreadsheet formulas evaluated in a small workbook. The direct
 * tests compare results with stored reference rows within a tolerance, then pin edge cases and
 * refused inputs to an exact value or error kind. A result is dereferenced where a number is
 * expected and asked for error() where a refusal is. Functions that need an iteration budget get
 * it from a Fixture local to the test, so a limit changed in one test does not reach another. The
 * formula test adds what direct calls cannot show: legacy names, argument reading order and cell
 * contents.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "calculation/functions/distribution/chi_squared.hpp"
#include "calculation/functions/distribution/closed_forms.hpp"
#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/kernel_references.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions::distribution;
using gridmint::calculation::testing::kernel_references;
using gridmint::calculation::testing::relatively_close;

struct Fixture : gridmint::calculation::testing::KernelContext {
    // Builds a new budget from this fixture's own context and frame at each call. A test that
    // changes a limit in context does so before calling this, so that the budget is built from the
    // changed options.
    IterationBudget budget() const { return IterationBudget{context, frame}; }
};

TEST(ChiSquared, DensityTailsAndQuantilesMatchTheReferences) {
    Fixture f;
    const auto b = f.budget();
    // Each reference row holds the point, the degrees of freedom and the expected result.
    // Streaming r.line identifies the failing row, which the loop alone would not show. The
    // density takes no budget, unlike the tails and the quantile below.
    for (const auto& r : kernel_references("chisq_density"))
        EXPECT_TRUE(relatively_close(*chi_squared_density(r.number(0), r.number(1)), r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("chisq_lower"))
        EXPECT_TRUE(
            relatively_close(*chi_squared_lower_tail(b, r.number(0), r.number(1)), r.expected[0]))
            << r.line;
    // The upper tail has its own references because it cannot be checked as 1 minus the lower one.
    // Doubles just below 1 are about 1e-16 apart, so an upper tail of 1e-20 would vanish in that
    // subtraction.
    for (const auto& r : kernel_references("chisq_upper"))
        EXPECT_TRUE(
            relatively_close(*chi_squared_upper_tail(b, r.number(0), r.number(1)), r.expected[0]))
            << r.line;
    // For the quantile the first argument is a probability, not a point; the last argument says
    // from which end that probability is measured.
    for (const auto& r : kernel_references("chisq_inverse_lower"))
        EXPECT_TRUE(relatively_close(
            *chi_squared_quantile(b, r.number(0), r.number(1), ChiSquaredTail::Lower),
            r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("chisq_inverse_upper"))
        EXPECT_TRUE(relatively_close(
            *chi_squared_quantile(b, r.number(0), r.number(1), ChiSquaredTail::Upper),
            r.expected[0]))
            << r.line;
}

TEST(ChiSquared, EdgesAndDomains) {
    Fixture f;
    const auto b = f.budget();
    // At x = 0 the density is infinite for one degree of freedom, 1/2 for two, 0 above.
    EXPECT_EQ(chi_squared_density(0, 1).error(), Kind::Num);
    // With two degrees the density is e^(-x/2) / 2, which is exactly 0.5 at x = 0, so plain
    // equality is used instead of a tolerance.
    EXPECT_EQ(*chi_squared_density(0, 2), 0.5);
    EXPECT_EQ(*chi_squared_density(0, 3), 0);
    // No probability lies below 0, so the two tails at 0 are exactly 0 and 1.
    EXPECT_EQ(*chi_squared_lower_tail(b, 0, 3), 0);
    EXPECT_EQ(*chi_squared_upper_tail(b, 0, 3), 1);
    // Degrees are truncated: 2.9 is 2, whose distribution function is 1 - e^(-x/2).
    EXPECT_TRUE(relatively_close(*chi_squared_lower_tail(b, 3, 2.9), -std::expm1(-1.5)));
    struct Refused {
        double x, degrees;
    };
    // The rows are a negative point, degrees that truncate to 0, degrees that are too large, and a
    // NaN point. The density and both tails must refuse each of them with the same kind.
    for (auto [x, degrees] : std::vector<Refused>{{-1, 2}, {1, 0.5}, {1, 1e10}, {NAN, 2}}) {
        EXPECT_EQ(chi_squared_density(x, degrees).error(), Kind::Num) << x << " " << degrees;
        EXPECT_EQ(chi_squared_lower_tail(b, x, degrees).error(), Kind::Num) << x;
        EXPECT_EQ(chi_squared_upper_tail(b, x, degrees).error(), Kind::Num) << x;
    }
    // The quantile: 0 at the closed end, "#NUM!" at the infinite one and outside [0, 1].
    EXPECT_EQ(*chi_squared_quantile(b, 0, 3, ChiSquaredTail::Lower), 0);
    // The closed end depends on the tail: an upper probability of 1 means the whole distribution
    // lies to the right, so the answer is 0, just as for a lower probability of 0. Swapping the
    // tails turns the same probabilities into the infinite end, refused below.
    EXPECT_EQ(*chi_squared_quantile(b, 1, 3, ChiSquaredTail::Upper), 0);
    EXPECT_EQ(chi_squared_quantile(b, 1, 3, ChiSquaredTail::Lower).error(), Kind::Num);
    EXPECT_EQ(chi_squared_quantile(b, 0, 3, ChiSquaredTail::Upper).error(), Kind::Num);
    EXPECT_EQ(chi_squared_quantile(b, -0.1, 3, ChiSquaredTail::Lower).error(), Kind::Num);
    EXPECT_EQ(chi_squared_quantile(b, 1.1, 3, ChiSquaredTail::Upper).error(), Kind::Num);
    // The probability 0.5 is valid here, so the refusal comes from the degrees alone.
    EXPECT_EQ(chi_squared_quantile(b, 0.5, 0, ChiSquaredTail::Upper).error(), Kind::Num);
}

TEST(ChiSquared, QuantileStopsAtTheIterationLimit) {
    Fixture f;
    // Three iterations are too few for this quantile, so the search must end with the
    // iteration-limit error and not return an unconverged number. The limit is set before the
    // budget is built.
    f.context.options.limits.max_function_iterations = 3;
    EXPECT_EQ(chi_squared_quantile(f.budget(), 0.3, 4, ChiSquaredTail::Upper).error(),
              gridmint::calculation::testing::kIterationLimit);
}

TEST(ChiSquared, TestOfObservedAgainstExpected) {
    Fixture f;
    for (const auto& r : kernel_references("chisq_test")) {
        // The tables are stored as flat lists, so their shape travels separately as the third and
        // fourth numbers of the row. The shape matters because the degrees of freedom come from
        // rows and columns, not from the cell count alone.
        const auto rows = static_cast<std::uint64_t>(r.number(2));
        const auto columns = static_cast<std::uint64_t>(r.number(3));
        EXPECT_TRUE(relatively_close(
            *chi_squared_test(f.budget(), r.arguments[0], r.arguments[1], rows, columns),
            r.expected[0]))
            << r.line;
    }
    struct Refused {
        std::vector<double> observed, expected;
        std::uint64_t rows, columns;
        Kind kind;
    };
    // Problems of shape give NA, while a bad expected count gives Div0 when it is zero and Num
    // when it is negative. In the second row the shape 1 by 2 fits the observed list but not the
    // three expected values.
    for (const auto& c : std::vector<Refused>{
             {{1}, {1}, 1, 1, Kind::NA},           // a single cell has no degree of freedom
             {{1, 2}, {1, 2, 3}, 1, 2, Kind::NA},  // tables of different sizes
             {{1, 2}, {1, 0}, 2, 1, Kind::Div0},   // an expected count 0
             {{1, 2}, {1, -2}, 1, 2, Kind::Num},   // a negative expected count
         }) {
        EXPECT_EQ(chi_squared_test(f.budget(), c.observed, c.expected, c.rows, c.columns).error(),
                  c.kind);
    }
    // Observed equal to expected: the statistic 0, the probability 1.
    const std::vector<double> same = {4, 5, 6};
    // Every term (observed - expected)^2 / expected is 0, and the upper tail at 0 is exactly 1, so
    // equality is safe to demand.
    EXPECT_EQ(*chi_squared_test(f.budget(), same, same, 3, 1), 1);
}

TEST(ClosedForms, WeibullFisherAndConfidenceMatchTheReferences) {
    Fixture f;
    // The arguments are the point, the shape and the scale; the final flag chooses the
    // distribution function when true and the density when false.
    for (const auto& r : kernel_references("weibull_cdf"))
        EXPECT_TRUE(
            relatively_close(*weibull(r.number(0), r.number(1), r.number(2), true), r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("weibull_density"))
        EXPECT_TRUE(
            relatively_close(*weibull(r.number(0), r.number(1), r.number(2), false), r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("fisher"))
        EXPECT_TRUE(relatively_close(*fisher(r.number(0)), r.expected[0])) << r.line;
    for (const auto& r : kernel_references("fisher_inverse"))
        EXPECT_TRUE(relatively_close(*fisher_inverse(r.number(0)), r.expected[0])) << r.line;
    // The three numbers are alpha, the standard deviation and the sample size. The result is the
    // half-width, the distance from the mean to either end of the interval.
    for (const auto& r : kernel_references("confidence_normal"))
        EXPECT_TRUE(
            relatively_close(*confidence_half_width(f.budget(), r.number(0), r.number(1),
                                                    r.number(2), ConfidenceDistribution::Normal),
                             r.expected[0]))
            << r.line;
    for (const auto& r : kernel_references("confidence_t"))
        EXPECT_TRUE(
            relatively_close(*confidence_half_width(f.budget(), r.number(0), r.number(1),
                                                    r.number(2), ConfidenceDistribution::StudentT),
                             r.expected[0]))
            << r.line;
}

TEST(ClosedForms, EdgesAndDomains) {
    Fixture f;
    // The Weibull density at 0: infinite below shape 1, 1 / scale at 1, 0 above.
    EXPECT_EQ(weibull(0, 0.5, 2, false).error(), Kind::Num);
    EXPECT_EQ(*weibull(0, 1, 4, false), 0.25);
    EXPECT_EQ(*weibull(0, 2, 4, false), 0);
    // The same point and shape that the density refuses are fine for the distribution function,
    // which is 1 - e^0 = 0 there.
    EXPECT_EQ(*weibull(0, 0.5, 2, true), 0);
    // The rows are a negative point, shape 0, scale 0, a negative shape and an infinite point. The
    // infinite point is refused even for the distribution function, although that tends to 1.
    for (auto [x, shape, scale] : std::vector<std::array<double, 3>>{
             {-1, 1, 1}, {1, 0, 1}, {1, 1, 0}, {1, -2, 1}, {HUGE_VAL, 1, 1}}) {
        EXPECT_EQ(weibull(x, shape, scale, true).error(), Kind::Num) << x << shape << scale;
        EXPECT_EQ(weibull(x, shape, scale, false).error(), Kind::Num) << x << shape << scale;
    }
    // The Fisher transform is atanh, which is infinite at -1 and 1 and has no real value beyond
    // them.
    for (double x : {-1.0, 1.0, 2.0}) EXPECT_EQ(fisher(x).error(), Kind::Num) << x;
    EXPECT_EQ(*fisher(0), 0);
    // The result must saturate at exactly 1. Computed as (e^1600 - 1) / (e^1600 + 1), it would
    // overflow to infinity over infinity and give NaN.
    EXPECT_EQ(*fisher_inverse(800), 1);
    // The size is truncated: 10.9 is 10.
    EXPECT_EQ(*confidence_half_width(f.budget(), 0.05, 2, 10.9, ConfidenceDistribution::Normal),
              *confidence_half_width(f.budget(), 0.05, 2, 10, ConfidenceDistribution::Normal));
    struct Refused {
        double alpha, sd, size;
        std::optional<Kind> normal;  // none: the normal form answers
        Kind t;
    };
    // Both ends of alpha are excluded, and a size of 0.5 truncates to 0. A size of 1 separates the
    // two forms: the normal one still has an answer, while Student's t is left with 1 - 1 = 0
    // degrees of freedom and gives Div0.
    for (const auto& c : std::vector<Refused>{
             {0, 1, 10, Kind::Num, Kind::Num},
             {1, 1, 10, Kind::Num, Kind::Num},
             {0.05, 0, 10, Kind::Num, Kind::Num},
             {0.05, 1, 0.5, Kind::Num, Kind::Num},
             {0.05, 1, 1, std::nullopt, Kind::Div0},
         }) {
        auto normal = confidence_half_width(f.budget(), c.alpha, c.sd, c.size,
                                            ConfidenceDistribution::Normal);
        // Turns a successful result into an empty optional, so one comparison covers both the rows
        // that must fail and the row that must answer.
        EXPECT_EQ(normal ? std::nullopt : std::optional(normal.error()), c.normal)
            << c.alpha << " " << c.sd << " " << c.size;
        EXPECT_EQ(confidence_half_width(f.budget(), c.alpha, c.sd, c.size,
                                        ConfidenceDistribution::StudentT)
                      .error(),
                  c.t)
            << c.alpha << " " << c.sd << " " << c.size;
    }
}

// The members over formulas: the legacy names give their rows' results, degrees of freedom
// are truncated, every argument is read before any is checked, and the domains.
TEST(DistributionFormulas, NamesArgumentsAndDomains) {
    using namespace gridmint::calculation::testing;
    using Kind = CalculationErrorKind;
    namespace wt = gridmint::workbook::testing;
    // Cells are addressed by row, then column: A1:A2 holds 58 and 11, B1:B2 holds 45 and 24, and
    // C1 holds a text for the type errors. All cells are set before the sheet is moved into the
    // book.
    gridmint::workbook::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::number(58), {});
    sheet.set_cell(2, 1, wt::number(11), {});
    sheet.set_cell(1, 2, wt::number(45), {});
    sheet.set_cell(2, 2, wt::number(24), {});
    sheet.set_cell(1, 3, wt::text("x"), {});
    FormulaBook book(wt::build({std::move(sheet)}));
    // In the last pair, dropping the text's cell leaves 58 against 45, 11 against 24, and 1
    // against 1, which adds 0 to the statistic. A 2 by 2 and a 2 by 1 table both have one degree
    // of freedom, so the results agree.
    const std::vector<std::pair<std::string, std::string>> same = {
        {"CHIDIST(3,4)", "CHISQ.DIST.RT(3,4)"},
        {"CHIINV(0.3,4)", "CHISQ.INV.RT(0.3,4)"},
        {"CHITEST(A1:A2,B1:B2)", "CHISQ.TEST(A1:A2,B1:B2)"},
        {"WEIBULL(2,0.5,3,FALSE)", "WEIBULL.DIST(2,0.5,3,FALSE)"},
        {"CONFIDENCE(0.05,2.5,50)", "CONFIDENCE.NORM(0.05,2.5,50)"},
        {"CHISQ.DIST(3,4.9,TRUE)", "CHISQ.DIST(3,4,TRUE)"},
        {"CHISQ.INV(0.3,4.5)", "CHISQ.INV(0.3,4)"},
        {"CONFIDENCE.T(0.05,2.5,50.7)", "CONFIDENCE.T(0.05,2.5,50)"},
        {"CHISQ.TEST({58,\"a\";11,1},{45,2;24,1})",
         "CHISQ.TEST({58;11},{45;24})"},  // the text's cell is left out
    };
    for (const auto& [a, b] : same) {
        const EvalValue x = book.scalar(a);
        // Checked before the comparison because two formulas failing with the same error could
        // compare equal and hide the failure.
        EXPECT_TRUE(x.is_number()) << a << " gave " << value_text(x);
        EXPECT_EQ(x, book.scalar(b)) << a;
    }
    // With two degrees at x = 2 the upper tail is e^(-1), about 0.368, the lower tail 1 - e^(-1),
    // about 0.632, and the density half of e^(-1), about 0.184. The Weibull case with shape 1 and
    // scale 2 gives the same 0.632.
    const double e = std::exp(-1.0);
    // Some rows hold two faults to fix which one wins: an NA() argument or the text in C1 is
    // reported ahead of degrees of -1. An error inside a CHISQ.TEST table is passed on, whereas a
    // text there is skipped.
    const std::vector<FormulaCase> cases = {
        {"CHISQ.DIST(2,2,TRUE)", num(1 - e)},
        {"CHISQ.DIST(2,2,FALSE)", num(e / 2)},
        {"CHISQ.DIST.RT(2,2)", num(e)},
        {"CHISQ.INV.RT(EXP(-1),2)", num(2)},
        {"CHISQ.INV(0,4)", num(0)},
        {"CHISQ.INV.RT(1,4)", num(0)},
        {"CHISQ.TEST({4,5,6},{4,5,6})", num(1)},
        {"WEIBULL.DIST(2,1,2,TRUE)", num(1 - e)},
        {"WEIBULL.DIST(0,1,2,FALSE)", num(0.5)},
        {"FISHER(0.5)", num(std::atanh(0.5))},
        {"FISHERINV(-2)", num(std::tanh(-2.0))},
        {"CONFIDENCE.NORM(0.05,1,1)", num(1.959963984540054)},
        {"CHISQ.DIST(-1,4,TRUE)", err(Kind::Num)},
        {"CHISQ.DIST(3,0.5,TRUE)", err(Kind::Num)},
        {"CHISQ.DIST(0,1,FALSE)", err(Kind::Num)},  // the density is infinite there
        {"CHISQ.DIST(NA(),-1,TRUE)", err(Kind::NA)},
        {"CHISQ.DIST(1,-1,C1)", err(Kind::Value)},  // read before the domain is checked
        {"CHISQ.DIST.RT(-1,2)", err(Kind::Num)},
        {"CHISQ.INV(1,4)", err(Kind::Num)},
        {"CHISQ.INV(-0.1,4)", err(Kind::Num)},
        {"CHISQ.INV.RT(0,4)", err(Kind::Num)},
        {"CHISQ.TEST({1,2},{1,2,3})", err(Kind::NA)},
        {"CHISQ.TEST({1},{1})", err(Kind::NA)},
        {"CHISQ.TEST({1;2},{1;0})", err(Kind::Div0)},
        {"CHISQ.TEST({1;2},{1;-2})", err(Kind::Num)},
        {"CHISQ.TEST({1;#N/A},{1;2})", err(Kind::NA)},
        {"WEIBULL.DIST(0,0.5,1,FALSE)", err(Kind::Num)},
        {"WEIBULL.DIST(1,0,1,TRUE)", err(Kind::Num)},
        {"WEIBULL.DIST(-1,2,3,TRUE)", err(Kind::Num)},
        {"FISHER(1)", err(Kind::Num)},
        {"FISHER(-1)", err(Kind::Num)},
        {"FISHER(C1)", err(Kind::Value)},
        {"CONFIDENCE.NORM(0,1,1)", err(Kind::Num)},
        {"CONFIDENCE.NORM(0.05,0,1)", err(Kind::Num)},
        {"CONFIDENCE.NORM(0.05,1,0.5)", err(Kind::Num)},
        {"CONFIDENCE.T(0.05,1,1)", err(Kind::Div0)},
        {"CONFIDENCE.T(1,1,5)", err(Kind::Num)},
    };
    // Expected numbers come from the standard math functions or a typed constant, so the last
    // digits may differ from the formulas' results; 1e-13 is the tolerance.
    expect_close_scalars(book, cases, 1e-13);
}

}  // namespace
