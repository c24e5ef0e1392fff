/*
 * Turns spreadsheet arguments into closed-form prices, yields and interest for securities that
 * need no coupon schedule. Each evaluate function reads its arguments in order through
 * read_arguments, returns the first error it meets, then checks date order and ranges before doing
 * any arithmetic. Day counts over a year basis supply the time fraction; the bill functions count
 * plain days over 360 or 365 instead. The mode argument picks the formula, and with it the meaning
 * of the numbers read, so one function serves several members.
 */
#include "calculation/functions/securities/money_market.hpp"

#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/securities/odd_period.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

using Kind = CalculationErrorKind;

constexpr double default_par = 1000;

// `dates` date arguments, then `numbers` number arguments, then the optional basis at the
// next position; each argument is evaluated in full before the next.
struct SecurityArguments {
    DateArgument dates[3];
    double numbers[3];
    DayCountBasis basis;
};

// Position decides meaning: number i sits at dates + i and the basis at dates + numbers. Pass
// with_basis as false when the basis sits elsewhere or does not exist; the result then holds
// UsThirty360. Slots beyond the requested counts stay zero from the value initialisation.
std::expected<SecurityArguments, Kind> read_arguments(ArgumentView& arguments, std::size_t dates,
                                                      std::size_t numbers, bool with_basis = true) {
    SecurityArguments out{};
    for (std::size_t i = 0; i < dates; ++i) {
        GRIDMINT_TRY_BIND(d, date_argument(arguments, i));
        out.dates[i] = *d;
    }
    for (std::size_t i = 0; i < numbers; ++i) {
        GRIDMINT_TRY_BIND(value, arguments.number(dates + i));
        out.numbers[i] = *value;
    }
    out.basis = DayCountBasis::UsThirty360;
    if (with_basis) {
        GRIDMINT_TRY_BIND(basis, parse_basis_argument(arguments, dates + numbers));
        out.basis = *basis;
    }
    return out;
}

// The date one year after `date`: the same month of the next year, the day capped at
// that month's length.
CivilDate one_year_after(const CivilDate& date) {
    // 29 February 2024 gives 28 February 2025, because the day is capped by the length of February
    // in the new year.
    const std::int32_t year = date.year + 1;
    return {year, date.month, std::min(date.day, date::month_length(year, date.month))};
}

}  // namespace

EvalValue evaluate_accrintm(ArgumentView& arguments) {
    // The basis is left out here because par stands between the rate and the basis, at position 3,
    // and must be evaluated first.
    auto a = read_arguments(arguments, 2, 1, false);
    if (!a) return EvalValue::error(a.error());
    double par = default_par;
    if (arguments.given(3)) {
        auto value = arguments.number(3);
        if (!value) return EvalValue::error(value.error());
        par = *value;
    }
    auto basis = parse_basis_argument(arguments, 4);
    if (!basis) return EvalValue::error(basis.error());
    const auto& [issue, settlement, unused] = a->dates;
    const double rate = a->numbers[0];
    // The negated comparisons also reject a NaN, which a plain `rate <= 0` would let through.
    if (issue.serial >= settlement.serial || !(rate > 0) || !(par > 0))
        return EvalValue::error(Kind::Num);
    // Simple interest: a rate of 0.1 on par 1000 for 90 days of a 360-day year gives 0.1 * 1000 *
    // 90 / 360 = 25.
    return finite_or_num(rate * par * day_count_by_basis(issue.date, settlement.date, *basis) /
                         year_basis(*basis, issue.date, settlement.date));
}

EvalValue evaluate_discount_security(ArgumentView& arguments, DiscountMode mode) {
    auto a = read_arguments(arguments, 2, 2);
    if (!a) return EvalValue::error(a.error());
    const auto& [settlement, maturity, unused] = a->dates;
    // The pair changes meaning with the mode: price or investment and redemption for Disc, Intrate
    // and Yielddisc; discount rate and redemption for Pricedisc; investment and discount rate for
    // Received.
    const auto [x, y, unused_number] = a->numbers;
    if (settlement.serial >= maturity.serial) return EvalValue::error(Kind::Num);
    const double dsm = day_count_by_basis(settlement.date, maturity.date, a->basis);
    const double b = year_basis(a->basis, settlement.date, maturity.date);
    // Distinct serials can still count as zero days under a 30/360 basis, and dsm is a divisor
    // below.
    if (!(dsm > 0) || !(b > 0) || !(std::min(x, y) > 0)) return EvalValue::error(Kind::Num);
    // With dsm 90 and b 360, a price of 98 against 100 gives Disc 2 / 100 * 4 = 0.08, and
    // Pricedisc turns 0.08 back into 98. Intrate and Yielddisc divide by the price instead: 2 / 98
    // * 4 = about 0.0816.
    switch (mode) {
        case DiscountMode::Disc:
            return finite_or_num((y - x) / y * b / dsm);
        case DiscountMode::Intrate:
        case DiscountMode::Yielddisc:
            return finite_or_num((y - x) / x * b / dsm);
        case DiscountMode::Pricedisc:
            return finite_or_num(y * (1 - x * dsm / b));
        case DiscountMode::Received: {
            // A large discount over a long term uses up the whole amount: 0.5 over two years makes
            // this 0, which has no finite result.
            const double denominator = 1 - y * dsm / b;
            if (!(denominator > 0)) return EvalValue::error(Kind::Num);
            return finite_or_num(x / denominator);
        }
    }
    // Reached when mode holds a value outside the enumeration.
    return EvalValue::error(Kind::Unsupported);
}

EvalValue evaluate_maturity_interest(ArgumentView& arguments, MaturityMode mode) {
    auto a = read_arguments(arguments, 3, 2);
    if (!a) return EvalValue::error(a.error());
    const auto& [settlement, maturity, issue] = a->dates;
    const auto [rate, x, unused] = a->numbers;
    if (settlement.serial >= maturity.serial || issue.serial >= settlement.serial || rate < 0)
        return EvalValue::error(Kind::Num);
    const double dim = day_count_by_basis(issue.date, maturity.date, a->basis);
    const double dsm = day_count_by_basis(settlement.date, maturity.date, a->basis);
    const double accrued = day_count_by_basis(issue.date, settlement.date, a->basis);
    const double b = year_basis(a->basis, issue.date, maturity.date);
    if (!(dsm > 0) || !(b > 0)) return EvalValue::error(Kind::Num);
    // g is the amount paid at maturity per 100 of face, and h the interest accrued up to
    // settlement. With rate 0.06, dim 180, accrued 90 and b 360 they are 103 and 1.5.
    const double g = 100 + rate * 100 * dim / b;
    const double h = rate * 100 * accrued / b;
    if (mode == MaturityMode::Pricemat) {
        if (x < 0) return EvalValue::error(Kind::Num);
        // The buyer pays g discounted by simple interest, less the accrued h quoted apart: 103 /
        // 1.015 - 1.5 = about 99.978 at yield 0.06 and dsm 90. The Yieldmat formula below solves
        // the same equation for the yield, so both must change together.
        return finite_or_num(g / (1 + x * dsm / b) - h);
    }
    if (!(x > 0)) return EvalValue::error(Kind::Num);
    return finite_or_num((g / (x + h) - 1) * b / dsm);
}

std::optional<double> tbilleq_yield(double d, double days) {
    if (days <= 182) {
        const double denominator = 360 - d * days;
        if (!(denominator > 0)) return std::nullopt;
        // A discount rate of 0.09 over 100 days gives 32.85 / 351 = about 0.0936.
        return 365 * d / denominator;
    }
    // Beyond half a year the bill is compared with a bond paying one coupon: the root of
    // a y^2 + b y + c = 0, taken in the cancellation-free form 2c / (-b - sqrt(D)).
    const double price = 1 - d * days / 360;
    if (!(price > 0)) return std::nullopt;
    // Only a term of exactly 366 days uses the longer year; 365 days use 365 even across a leap
    // day.
    const double year = days == 366 ? 366 : 365;
    const double h = days - year / 2;
    // The coefficients come from expanding price * (1 + y / 2) * (1 + y * h / year) = 1, where h
    // is the number of days past the half year.
    const double a = price * h / (2 * year);
    if (!(a > 0)) return std::nullopt;
    const double b = price * (h / year + 0.5);
    const double c = price - 1;
    // The fused operation keeps b * b unrounded before the other term is added.
    const double discriminant = std::fma(b, b, -4 * a * c);
    if (!(discriminant >= 0)) return std::nullopt;
    const double q = -b - std::sqrt(discriminant);
    if (q == 0) return std::nullopt;
    const double result = 2 * c / q;
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}

EvalValue evaluate_tbill(ArgumentView& arguments, TbillMode mode) {
    auto a = read_arguments(arguments, 2, 1, false);
    if (!a) return EvalValue::error(a.error());
    const auto& [settlement, maturity, unused] = a->dates;
    const double x = a->numbers[0];
    if (settlement.serial >= maturity.serial || !(x > 0)) return EvalValue::error(Kind::Num);
    // A term of exactly one year passes; one day more is "#NUM!".
    if (is_before(one_year_after(settlement.date), maturity.date))
        return EvalValue::error(Kind::Num);
    const double dsm = day_count(settlement.date, maturity.date);
    if (!(dsm > 0)) return EvalValue::error(Kind::Num);
    switch (mode) {
        case TbillMode::Tbilleq: {
            auto yield = tbilleq_yield(x, dsm);
            if (!yield) return EvalValue::error(Kind::Num);
            return EvalValue::number(*yield);
        }
        // x is a discount rate here and for Tbilleq, but a price per 100 for Tbillyield. Over 90
        // days a rate of 0.09 gives 97.75, and that price yields 2.25 / 97.75 * 4 = about 0.0921.
        case TbillMode::Tbillprice: {
            const double price = 100 * (1 - x * dsm / 360);
            if (!(price > 0)) return EvalValue::error(Kind::Num);
            return finite_or_num(price);
        }
        case TbillMode::Tbillyield:
            return finite_or_num((100 - x) / x * 360 / dsm);
    }
    return EvalValue::error(Kind::Unsupported);
}

}  // namespace gridmint::calculation::functions::securities
