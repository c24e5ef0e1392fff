/*
 * Evaluates fractional-price conversion, nominal and effective rates, compounding over a schedule,
 * and growth and modified return rates. Most are closed formulas over values already read;
 * FVSCHEDULE and MIRR collect a range themselves and differ in what they skip. Several formulas
 * hold no range checks of their own and rely on those attached to their parameters in the table at
 * the end, so the two must be changed together.
 */
#include "calculation/functions/financial_additional.hpp"

#include <cmath>

#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// The digits after the point are read as a numerator over f. With f = 16, p is 100, so 1.02 means
// 1 + 2/16 = 1.125, and the reverse turns 1.125 back into 1.02.
EvalValue dollar_fraction(const Values& v, bool to_decimal) {
    const double x = v[0];
    // Truncated before the tests, so a fraction of 0.5 becomes 0 and gives Div0.
    const double f = std::trunc(v[1]);
    if (f == 0) return EvalValue::error(Kind::Div0);
    if (f < 0) return EvalValue::error(Kind::Num);
    // The power of ten with room for the numerator's digits: 10 for f = 8 or 10, 100 for f = 16.
    const double p = std::pow(10.0, std::ceil(std::log10(f)));
    // Truncation goes toward zero, so whole part and remainder share a sign and -1.02 mirrors
    // 1.02.
    const double i = std::trunc(x);
    return finite_or_num(to_decimal ? i + (x - i) * p / f : i + (x - i) * f / p);
}

template <bool effect>
EvalValue effect_or_nominal(const Values& v) {
    const double rate = v[0];
    // The row demands at least 1 before truncation, so n cannot become 0. A nominal 0.1 over 2
    // periods is 1.05^2 - 1 = 0.1025 effective, and NOMINAL inverts that.
    const double n = std::trunc(v[1]);
    if (effect) return finite_or_num(std::pow(1 + rate / n, n) - 1);
    return finite_or_num(n * (std::pow(rate + 1, 1 / n) - 1));
}

EvalValue fvschedule(ArgumentView& a) {
    GRIDMINT_ARG(principal, a.number(0));
    GRIDMINT_ARG(items, collect_argument_values(a.context(), a.frame(), a.nodes().subspan(1, 1)));
    double v = *principal;
    for (const CollectedValue& item : *items) {
        const EvalValue& value = item.value;
        // A blank counts as a rate of 0 and leaves the product unchanged; text and logicals are
        // errors. 100 with rates 0.1 and 0.2 gives 132.
        if (value.is_blank()) continue;
        if (value.is_error()) return value;
        if (!value.is_number()) return EvalValue::error(Kind::Value);
        v *= value.as_number() + 1;
        // Overflow ends the walk at once, so an error value later in the list is not reached.
        if (!std::isfinite(v)) return EvalValue::error(Kind::Num);
    }
    return finite_or_num(v);
}

// Interest on a balance that falls evenly: 1000 at 0.1 over 4 periods costs 100 at per 0 and 75 at
// per 1, returned as negatives.
EvalValue ispmt(const Values& v) {
    const double rate = v[0], per = v[1], nper = v[2], pv = v[3];
    if (nper == 0) return EvalValue::error(Kind::Div0);
    return finite_or_num(-(pv * rate) * (1 - per / nper));
}

// An integer power by repeated squaring: the periods of MIRR are whole.
double integer_power(double base, std::size_t exponent) {
    double result = 1;
    while (exponent > 0) {
        if (exponent & 1) result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

// The flows are collected, and counted, before the rates are read.
EvalValue mirr(ArgumentView& a) {
    // Only numbers occupy periods: blanks, texts and logicals of a range are skipped, as
    // NPV skips them; an error value among them is the result.
    GRIDMINT_ARG(flows, collect_numeric_arguments(a.context(), a.frame(), a.nodes().subspan(0, 1)));
    // The root below divides by n - 1, so one flow is not enough. This is settled before an error
    // in either rate can show.
    if (flows->size() < 2) return EvalValue::error(Kind::Div0);
    GRIDMINT_ARG(finance, a.number(1));
    GRIDMINT_ARG(reinvest, a.number(2));
    const double finance_rate = *finance, reinvest_rate = *reinvest;
    const std::size_t n = flows->size();
    // Outflows are discounted to the start at the finance rate, inflows compounded to the end at
    // the reinvestment rate. With both at 0.1, -100, 60, 60 gives 100 against 66 + 60 = 126, and
    // sqrt(1.26) - 1 is about 0.1225.
    double negative = 0;
    double positive = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = (*flows)[i];
        if (v < 0) {
            // The first outflow needs no discounting, so a finance rate of -100% matters only when
            // a later flow is negative.
            if (i == 0) {
                negative += v;
            } else {
                if (finance_rate == -1) return EvalValue::error(Kind::Div0);
                negative += v / integer_power(1 + finance_rate, i);
            }
        } else if (v > 0) {
            positive += v * integer_power(1 + reinvest_rate, n - 1 - i);
        }
    }
    if (negative == 0) return EvalValue::error(Kind::Div0);
    // Without a positive value nothing comes back: the rate is -100%.
    if (positive == 0) return EvalValue::number(-1);
    return finite_or_num(std::pow(-positive / negative, 1 / static_cast<double>(n - 1)) - 1);
}

// The row requires all three arguments to be positive, which keeps the logarithms defined. Growing
// 100 to 121 at 0.1 takes 2 periods.
EvalValue pduration(const Values& v) {
    const double rate = v[0], pv = v[1], fv = v[2];
    return finite_or_num(std::log(fv / pv) / std::log(rate + 1));
}

// The inverse question to PDURATION: 100 to 121 in 2 periods is 0.1. The sign of fv is not
// checked, and a negative ratio under a fractional power gives NaN.
EvalValue rri(const Values& v) {
    const double nper = v[0], pv = v[1], fv = v[2];
    return finite_or_num(std::pow(fv / pv, 1 / nper) - 1);
}

constexpr bool positive(double x) {
    return x > 0;
}
constexpr bool at_least_one(double x) {
    return x >= 1;
}
constexpr bool nonzero(double x) {
    return x != 0;
}
// Guards MIRR's reinvestment rate only; mirr tests the finance rate itself, where a later outflow
// needs it.
constexpr bool not_minus_one(double x) {
    return x != -1;
}

// A rate and the periods a year.
constexpr Parameters rate_and_periods{number().checked(positive, Kind::Num),
                                      number().checked(at_least_one, Kind::Num)};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("DOLLARDE", arity(2), {number(), number()}, eager([](const Values& v) { return dollar_fraction(v, true); })),
    row("DOLLARFR", arity(2), {number(), number()}, eager([](const Values& v) { return dollar_fraction(v, false); })),
    row("EFFECT", arity(2), rate_and_periods, eager(effect_or_nominal<true>)),
    row("FVSCHEDULE", arity(2), {number(), collected()}, lazy(fvschedule)),
    row("ISPMT", arity(4), uniform(number()), eager(ispmt)),
    row("MIRR", arity(3), {collected(), number(), number().checked(not_minus_one, Kind::Div0)}, lazy(mirr)),
    row("NOMINAL", arity(2), rate_and_periods, eager(effect_or_nominal<false>)),
    row("PDURATION", arity(3), uniform(number().checked(positive, Kind::Num)), eager(pduration)),
    row("RRI", arity(3), {number().checked(positive, Kind::Num), number().checked(nonzero, Kind::Num), number()}, eager(rri)),
};
// clang-format on

}  // namespace

std::span<const FunctionDescriptor> financial_additional_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
