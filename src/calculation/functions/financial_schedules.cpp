/*
 * Computes the annuity and declining-balance figures behind CUMIPMT, CUMPRINC and VDB, and binds
 * them to the function table. Two kernels work on plain doubles and return either a finite result
 * or an error kind; thin adapters unpack the evaluated arguments and turn that outcome into a cell
 * value. The annuity kernel is a closed form over two balances, while the depreciation kernel has
 * to walk the schedule, because each period's charge depends on the book value left by the one
 * before.
 */
#include "calculation/functions/financial_schedules.hpp"

#include <algorithm>
#include <cmath>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/financial.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// Turns an overflow or NaN from the arithmetic into "#NUM!", so neither kernel hands a non-finite
// number on as a success.
std::expected<double, Kind> finite(double x) {
    if (!std::isfinite(x)) return std::unexpected(Kind::Num);
    return x;
}

}  // namespace

std::expected<double, Kind> cumulative_payment_part(double rate, double nper, double pv,
                                                    double start, double end, double type,
                                                    PaymentPart part) {
    nper = std::trunc(nper);
    start = std::trunc(start);
    end = std::trunc(end);
    type = std::trunc(type);
    // The comparisons are written as negations so that a NaN, which fails every comparison, is
    // refused too; `rate <= 0` would let it through.
    if (!(rate > 0) || !(nper > 0) || !(pv > 0) || !(start >= 1) || !(start <= end) ||
        !(end <= nper) || (type != 0 && type != 1) || std::isinf(rate) || std::isinf(pv))
        return std::unexpected(Kind::Num);
    const double payment = annuity_payment(rate, nper, pv, 0, type);
    // The balance after the payment of period j (pv before the first); paid in advance,
    // payment j falls before the interest of period j, so the balance then is the one at
    // the end of period j, one period less compounded.
    auto balance = [&](double j) {
        if (j == 0) return pv;
        const double owed = -annuity_future_value(rate, j, payment, pv, type);
        return type == 0 ? owed : owed / (1 + rate);
    };
    // A loan's payments are negative, so the principal is too: at rate 0.1 over 2 periods with pv
    // 100 and type 0, the payment is about -57.62, the balance falls from 100 to 52.38, and period
    // 1 gives principal -47.62 and interest -10.
    const double principal = balance(end) - balance(start - 1);
    if (part == PaymentPart::Principal) return finite(principal);
    return finite((end - start + 1) * payment - principal);
}

std::expected<double, Kind> variable_declining_balance(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       const DecliningBalance& asset, double start,
                                                       double end) {
    const auto [cost, salvage, life, factor, no_switch] = asset;
    if (!(cost >= 0) || !(salvage >= 0) || !(life > 0) || !(factor > 0) || !(start >= 0) ||
        !(start <= end) || !(end <= life) || std::isinf(cost) || std::isinf(life) ||
        std::isinf(factor))
        return std::unexpected(Kind::Num);
    // The depreciation accumulated from period 0 to t, walked period by period.
    const double last = std::ceil(end);
    double book = cost, accumulated = 0, at_start = 0, at_end = 0;
    bool straight_line = false;
    for (double k = 1; k <= last; ++k) {
        if (auto stop = charge_iteration(context, frame)) return std::unexpected(*stop);
        const double left = std::max(book - salvage, 0.0);
        double charge = std::min(book * factor / life, left);
        if (!no_switch) {
            // The divisor stays at 1 or more, so with a fractional life the last stretch never
            // yields a line above what is left to depreciate.
            const double line = left / std::max(life - (k - 1), 1.0);
            if (straight_line || line > charge) {
                straight_line = true;
                charge = std::min(line, left);
            }
        }
        // The share of this period inside [start, end] at each end.
        if (start >= k - 1 && start < k) at_start = accumulated + (start - (k - 1)) * charge;
        if (end > k - 1 && end <= k) at_end = accumulated + (end - (k - 1)) * charge;
        accumulated += charge;
        book -= charge;
    }
    // The loop's half-open test for start misses a start equal to the last period walked, which
    // happens only when start equals end on a whole number; without this line the result would be
    // the whole accumulated depreciation instead of 0.
    if (start == last) at_start = accumulated;
    return finite(at_end - at_start);
}

namespace {

template <PaymentPart part>
EvalValue cumulative_payment(const Values& v) {
    auto result = cumulative_payment_part(v[0], v[1], v[2], v[3], v[4], v[5], part);
    return result ? EvalValue::number(*result) : error(result.error());
}

EvalValue variable_declining_balance_of_arguments(const Values& v) {
    // The factor is sheet argument 5 but the fourth field here, after which start and end are
    // passed separately.
    const DecliningBalance asset{v[0], v[1], v[2], v[5], v.size() > 6 && v.logical(6)};
    auto result = variable_declining_balance(v.context(), v.frame(), asset, v[3], v[4]);
    return result ? EvalValue::number(*result) : error(result.error());
}

constexpr Parameters six_numbers{number(), number(), number(), number(), number(), number()};

constexpr FunctionDescriptor family_rows[] = {
    row("CUMIPMT", arity(6), six_numbers, eager(cumulative_payment<PaymentPart::Interest>)),
    row("CUMPRINC", arity(6), six_numbers, eager(cumulative_payment<PaymentPart::Principal>)),
    // cost, salvage, life, start, end, factor (2 when omitted), no_switch
    row("VDB", arity(5, 7),
        {number(), number(), number(), number(), number(), number().omitted(2), logical()},
        eager(variable_declining_balance_of_arguments)),
};

}  // namespace

std::span<const FunctionDescriptor> financial_schedule_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
