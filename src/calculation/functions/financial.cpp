/*
 * Evaluates annuity, depreciation, cash-flow and rate-search functions and binds each to its
 * worksheet name in one descriptor table. Eager rows hand over values already read, which are
 * unpacked into a fixed array of six numbers; lazy rows collect their own ranges and decide what
 * blanks, texts and errors in them mean. The closed formulas return plain doubles, and the
 * evaluators turn results that are not finite into errors at the end. RATE, IRR and XIRR share one
 * Newton loop and supply only the function, its derivative and a starting guess. PPMT is built
 * from IPMT and PMT, so a change to either shows in it.
 */
#include "calculation/functions/financial.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/date/serials.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

template <class T>
using Outcome = std::expected<T, Kind>;

// IPMT, PPMT and RATE take up to six numbers. A structured binding must name every element of the
// array, which is why shorter functions bind names they never use.
constexpr std::size_t max_width = 6;
using Numbers = std::array<double, max_width>;

// The numbers the row read at `positions`; the entries of positions not given are 0.
Numbers numbers_at(const Values& v, std::span<const std::size_t> positions) {
    Numbers numbers{};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Stopping rather than skipping is enough because both position lists ascend. PPMT written
        // with four arguments reads positions 0, 2 and 3, stops at 4 and leaves fv and type at 0.
        if (positions[i] >= v.size()) break;
        numbers[i] = v[positions[i]];
    }
    return numbers;
}

constexpr std::array<std::size_t, max_width> in_order = {0, 1, 2, 3, 4, 5};

// Arguments in written order. The zeros left for absent ones suit fv, pv and type; DB's month and
// RATE's guess default to something else, so those evaluators look at v.size().
Numbers financial_numbers(const Values& v) {
    return numbers_at(v, in_order);
}

// base^n by square-and-multiply.
double integer_power(double base, std::uint64_t n) {
    // For n = 5, binary 101, the result takes base and then base^4. The squaring after the top bit
    // may overflow to infinity, but the loop ends before that value is used. n = 0 gives 1 for any
    // base.
    double result = 1.0;
    while (n != 0) {
        if (n & 1) result *= base;
        base *= base;
        n >>= 1;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Annuities

// Payments at the start of each period for any non-zero type, at the end for 0.
double payment_timing(double type) {
    // The formulas multiply the rate by this, so a raw type of 3 would add three periods of
    // interest to each payment instead of one.
    return type != 0 ? 1.0 : 0.0;
}

// All the annuity formulas solve pv x growth + pmt x (1 + rate x type) x (growth - 1) / rate + fv
// = 0 for one unknown, with money paid out negative. Here a rate of 0.1, 2 periods, pmt -100 and
// pv 0 give growth 1.21 and a result of 210. type must already be 0 or 1.
double fv_formula(double rate, double nper, double pmt, double pv, double type) {
    // At a zero rate (growth - 1) / rate would be 0/0; its limit is nper, which leaves plain sums.
    if (rate == 0) return -(pmt * nper + pv);
    const double growth = std::pow(1 + rate, nper);
    return -(pv * growth + pmt * (1 + rate * type) * (growth - 1) / rate);
}

EvalValue evaluate_fv(const Values& v) {
    const Numbers n = financial_numbers(v);
    const auto [rate, nper, pmt, pv, type, unused] = n;
    // A negative count of periods at a rate of -100% divides by the growth 0^nper.
    if (1 + rate == 0 && nper < 0) return EvalValue::error(Kind::Div0);
    return finite_or_num(fv_formula(rate, nper, pmt, pv, payment_timing(type)));
}

// The same balance solved for pv: the future amounts are added up and divided by growth. Two
// payments of -100 at 0.1 give 210 / 1.21, about 173.55.
double pv_formula(double rate, double nper, double pmt, double fv, double type) {
    if (rate == 0) return -fv - pmt * nper;
    const double growth = std::pow(1 + rate, nper);
    return -(fv + pmt * (1 + rate * type) * (growth - 1) / rate) / growth;
}

// The balance solved for pmt: borrowing 1000 over 2 periods at 0.1 gives -1210 x 0.1 / 0.21, about
// -576.19. An nper of 0 divides by zero in both branches, so callers must check that the result is
// finite.
double pmt_formula(double rate, double nper, double pv, double fv, double type) {
    if (rate == 0) return -(pv + fv) / nper;
    const double growth = std::pow(1 + rate, nper);
    return -(growth * pv + fv) * rate / ((growth - 1) * (rate * type + 1));
}

// Solves for growth first, as (a - fv) / (a + pv), then takes logarithms. With rate 0.1, pmt -100,
// pv 0 and fv 210, a is -1000, the ratio 1.21 and the result 2. A negative ratio has no real
// logarithm and gives NaN.
double nper_formula(double rate, double pmt, double pv, double fv, double type) {
    if (rate == 0) return -(pv + fv) / pmt;
    const double a = pmt * (1 + rate * type) / rate;
    return std::log((a - fv) / (a + pv)) / std::log(1 + rate);
}

using AnnuityFormula = double (*)(double, double, double, double, double);

// Arguments go to the formula by position, so its parameters must stand in worksheet order: rate,
// nper, pmt, fv for PV, but rate, pmt, pv, fv for NPER.
EvalValue evaluate_annuity(const Values& v, AnnuityFormula formula) {
    const Numbers n = financial_numbers(v);
    return finite_or_num(formula(n[0], n[1], n[2], n[3], payment_timing(n[4])));
}

// PMT over rate, nper, pv and, when written, fv and type at the given positions.
EvalValue evaluate_pmt(const Values& v, std::span<const std::size_t> positions) {
    // The positions let PPMT reuse this on its own longer argument list without copying it.
    const Numbers n = numbers_at(v, positions);
    const auto [rate, nper, pv, fv, type, unused] = n;
    // At -100% or below the balance does not grow but vanishes or alternates in sign.
    if (rate <= -1) return EvalValue::error(Kind::Num);
    return finite_or_num(pmt_formula(rate, nper, pv, fv, payment_timing(type)));
}

// Finds the balance after per - 1 periods and charges one period's rate on it. For 1000 over 2
// periods at 0.1, period 2 starts from 1100 - 576.19 = 523.81, so the interest is about -52.38.
EvalValue evaluate_ipmt(const Values& v) {
    const Numbers n = financial_numbers(v);
    const auto [rate, per, nper, pv, fv, written_type] = n;
    const double type = payment_timing(written_type);
    // A period may be fractional up to, but not including, the period after the last.
    if (nper <= 0 || per < 1 || per >= nper + 1) return EvalValue::error(Kind::Num);
    // Without a rate there is no interest, and the division by rate further down would be 0/0.
    if (rate == 0) return EvalValue::number(0);
    // A first payment made in advance falls due before any interest has built up, so all of it is
    // principal.
    if (per == 1 && type != 0) return EvalValue::number(0);
    const double payment = pmt_formula(rate, nper, pv, fv, type);
    // A rate of 1e-20 vanishes in 1 + rate, which makes growth - 1 zero and the payment infinite.
    if (!std::isfinite(payment)) return EvalValue::error(Kind::Num);
    const double growth = std::pow(1 + rate, per - 1);
    // A payment in advance earns one extra period, so it is scaled by 1 + rate before being summed
    // as if paid at period ends.
    const double k = type == 0 ? 1.0 : 1 + rate;
    const double interest = -(growth * pv + (growth - 1) * (k * payment) / rate) * rate;
    // Paid in advance, a payment carries the interest of the period before it, one period
    // less compounded.
    return finite_or_num(type == 0 ? interest : interest / (1 + rate));
}

// PPMT's PMT reads rate, nper, pv, fv and type, skipping per.
constexpr std::array<std::size_t, 5> ppmt_pmt_positions = {0, 2, 3, 4, 5};

// Principal is the payment less its interest. For 1000 over 2 periods at 0.1 that is -476.19 and
// then -523.81, which together repay the 1000. IPMT runs first, so its range check on per settles
// the result before PMT, which does not read per.
EvalValue evaluate_ppmt(const Values& v) {
    EvalValue interest = evaluate_ipmt(v);
    if (!interest.is_number()) return interest;
    EvalValue payment = evaluate_pmt(v, ppmt_pmt_positions);
    if (!payment.is_number()) return payment;
    return finite_or_num(payment.as_number() - interest.as_number());
}

// ---------------------------------------------------------------------------------------
// Depreciation

EvalValue evaluate_sln_syd(const Values& v, bool is_syd) {
    // SLN is written with three arguments, so its per stays 0 and is not read.
    const Numbers n = financial_numbers(v);
    const auto [cost, salvage, life, per, unused1, unused2] = n;
    if (!is_syd) {
        // SLN tells a zero life (Div0) from a negative one (Num), whereas SYD answers Num to both.
        if (life == 0) return EvalValue::error(Kind::Div0);
        if (life < 0) return EvalValue::error(Kind::Num);
        return finite_or_num((cost - salvage) / life);
    }
    // The period is not checked against the life: past it the charge turns negative.
    if (life <= 0) return EvalValue::error(Kind::Num);
    // Each year's share is the years remaining over the sum 1 + ... + life. With cost 1000,
    // salvage 100 and life 5, the first year takes 900 x 5 / 15 = 300.
    return finite_or_num(2 * ((cost - salvage) * (life - per + 1)) / (life * (life + 1)));
}

// Declining balance at a fixed rate, with the first year cut to the months in use and the year
// after the life taking the rest. Cost 1000, salvage 100 and life 5 give a rate of 0.369, so full
// years charge 369 and then 0.369 x 631 = 232.839.
EvalValue evaluate_db(const Values& v) {
    const Numbers n = financial_numbers(v);
    const auto [cost, salvage, life, period, month_argument, unused] = n;
    const double month = v.size() == 5 ? std::trunc(month_argument) : 12.0;
    // The tests are written as negations so that a NaN fails them as well.
    if (!(cost >= 0) || !(salvage >= 0) || !(life > 0) || !(period >= 1) || !(month > 0) ||
        !(month <= 12))
        return EvalValue::error(Kind::Num);
    if (cost == 0) return EvalValue::number(0);  // nothing to depreciate
    // The years are walked one by one, so their count is bounded by the iteration limit.
    const double whole_period = std::trunc(period);
    // Compared as a double before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (whole_period > static_cast<double>(v.context().options.limits.max_function_iterations))
        return EvalValue::error(iteration_limit_error);
    const auto p = static_cast<std::uint64_t>(whole_period);
    // The rate is rounded to three decimals before use, so the book value ends near the salvage
    // but seldom exactly on it.
    const double rate = std::round((1 - std::pow(salvage / cost, 1 / life)) * 1000) / 1000;
    // As a double this constant is 2^64, one past the largest 64-bit integer. Longer lives are
    // capped so that the cast and the + 1 stay in range.
    constexpr double saturated = 18446744073709551615.0;
    const double whole_life = std::trunc(life);
    // The year after the life holds the 12 - month months missing from the first: a life of 5
    // gives 6, and with month 12 its charge is 0.
    const std::uint64_t last = whole_life >= saturated - 1
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(whole_life) + 1;
    // The value at the start of year k; each charge depends on it, hence the walk through the
    // earlier years.
    double book = cost;
    double depreciation = 0;
    for (std::uint64_t k = 1; k <= p; ++k) {
        // Tested before the last year, so a life below 1, where last is also 1, follows the
        // first-year rule.
        if (k == 1)
            depreciation = ((cost * rate) * month) / 12;
        else if (k == last)
            depreciation = ((12 - month) * (rate * book)) / 12;
        else
            depreciation = rate * book;
        if (k != p) book -= depreciation;
    }
    return finite_or_num(depreciation);
}

// Gets the opening book value of the period in closed form, with no walk over earlier years. Cost
// 1000, life 5 and factor 2 leave 600 at the start of period 2, which is charged 240.
EvalValue evaluate_ddb(const Values& v) {
    const Numbers n = financial_numbers(v);
    const auto [cost, salvage, life, period, factor, unused] = n;
    if (period > life || cost < 0 || salvage < 0 || life <= 0 || period <= 0 || factor <= 0)
        return EvalValue::error(Kind::Num);
    if (salvage >= cost) return EvalValue::number(0);
    // The period cannot exceed the life, so here it is below 1 too and the single charge takes
    // everything.
    if (life < 1) return finite_or_num(cost - salvage);
    // A fraction of the first period is charged as the whole first period: 0.5 counts as 1.
    const double p = std::max(period, 1.0);
    // With such a factor 1 - factor / life is zero or negative and has no logarithm. The first
    // period takes the whole amount and later ones nothing.
    if (factor >= life) return p == 1 ? finite_or_num(cost - salvage) : EvalValue::number(0);
    // cost x (1 - factor / life)^(p - 1), written with log1p to keep precision when factor / life
    // is tiny.
    const double book = cost * std::exp((p - 1) * std::log1p(-factor / life));
    // The closed form ignores the salvage floor, so both bounds are needed. With cost 1000,
    // salvage 300, life 5 and factor 2, period 3 opens at 360 and takes 60 instead of 144; period
    // 4 opens at 216, and the negative remainder becomes 0.
    const double depreciation = std::max(std::min(book * factor / life, book - salvage), 0.0);
    return finite_or_num(depreciation);
}

// ---------------------------------------------------------------------------------------
// Cash flows

struct CashFlow {
    double value;
    // Empty when the collected value carries no exact decimal. NPV uses it for its exact sum; IRR
    // reads only the double.
    std::optional<Decimal> exact;
};

// The numbers among the values of the arguments (typed or in cells), in order, with
// their exact decimals; blanks, texts and logicals are skipped, an error value is returned.
Outcome<std::vector<CashFlow>> collect_cash_flows(const EvaluationContext& context,
                                                  const EvaluationFrame& frame,
                                                  std::span<const Expr> args) {
    std::uint64_t counter = 0;
    GRIDMINT_TRY_BIND(collected, collect_argument_values(context, frame, args, counter,
                                                         SheetSpanPolicy::SpanUnsupported));
    std::vector<CashFlow> flows;
    flows.reserve(collected->size());
    for (const CollectedValue& item : *collected) {
        if (item.value.is_error()) return std::unexpected(item.value.as_error());
        // A skipped item takes up no period: in -10, blank, 20 the 20 is the second flow, not the
        // third.
        if (item.value.is_number()) flows.push_back({item.value.as_number(), item.exact});
    }
    return flows;
}

// Parallel lists: days[i] is the date of values[i]. Once collected they are equally long, not
// empty, and no day comes before the first.
struct DatedCashFlows {
    std::vector<double> values;
    std::vector<double> days;  // whole-day serials
};

// Pairs values with dates by position, so nothing may be skipped as in collect_cash_flows: a blank
// or text would shift the later pairs, and is a Value error instead.
Outcome<DatedCashFlows> collect_dated_cash_flows(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 const Expr& values_arg, const Expr& dates_arg,
                                                 bool require_both_signs) {
    std::uint64_t values_counter = 0;
    GRIDMINT_TRY_BIND(
        values, collect_argument_values(context, frame, std::span(&values_arg, 1), values_counter,
                                        SheetSpanPolicy::SpanUnsupported));
    std::uint64_t dates_counter = 0;
    GRIDMINT_TRY_BIND(
        dates, collect_argument_values(context, frame, std::span(&dates_arg, 1), dates_counter,
                                       SheetSpanPolicy::SpanUnsupported));
    // Refusing empty lists here is also what makes front() valid below and in the callers.
    if (values->empty() || values->size() != dates->size()) return std::unexpected(Kind::Num);

    DatedCashFlows flows;
    flows.values.reserve(values->size());
    flows.days.reserve(dates->size());
    bool positive = false;
    bool negative = false;
    for (const CollectedValue& item : *values) {
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        if (item.value.is_error()) return std::unexpected(item.value.as_error());
        if (!item.value.is_number()) return std::unexpected(Kind::Value);
        const double v = item.value.as_number();
        positive = positive || v > 0;
        negative = negative || v < 0;
        flows.values.push_back(v);
    }
    // Decided before the dates are examined, so flows of one sign give Num even when a date is
    // bad.
    if (require_both_signs && !(positive && negative)) return std::unexpected(Kind::Num);
    const date::DateSystem system = context.workbook->date_system();
    for (const CollectedValue& item : *dates) {
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        if (item.value.is_error()) return std::unexpected(item.value.as_error());
        if (!item.value.is_number()) return std::unexpected(Kind::Value);
        // The time of day is dropped, so two flows on the same day are 0 days apart.
        const double day = std::trunc(item.value.as_number());
        if (!date::serial_to_date(system, day)) return std::unexpected(Kind::Value);
        flows.days.push_back(day);
    }
    // The first date is the origin of discounting. Later ones may come in any order but not before
    // it: 100, 300, 200 is accepted, 100, 90 is not.
    const double origin = flows.days.front();
    for (double day : flows.days)
        if (day < origin) return std::unexpected(Kind::Num);
    return flows;
}

constexpr Decimal decimal_one{1, 0};

// Discounts the first flow by one full period, as i is raised before use: 110 and 121 at 0.1 give
// 100 + 100 = 200. Next to the sum in doubles it keeps an exact rational sum for as long as every
// step can be represented.
EvalValue evaluate_npv(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto rate = a.exact_number(0);
    if (!rate) return EvalValue::error(rate.error());
    // Each term would divide by a power of 0. This is settled before the flows are read, so it
    // wins over an error among them.
    if (rate->value == -1) return EvalValue::error(Kind::Div0);
    auto flows = collect_cash_flows(context, frame, args.subspan(1));
    if (!flows) return EvalValue::error(flows.error());
    // Keeps the 32-bit period counter below from wrapping.
    if (flows->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return EvalValue::error(Kind::Num);

    // The exact shadow sum lets a list that cancels exactly come out as exactly 0.
    std::optional<Rational> q;
    if (context.options.semantics == ArithmeticSemantics::ExcelNearZero && rate->exact) {
        if (auto one_plus = checked_add(decimal_one, *rate->exact, false))
            q = to_rational(*one_plus);
    }
    // Once a flow lacks an exact value or the exact arithmetic fails, tracking stays off, because
    // a sum with a missing term could report a false zero. The double sum carries on regardless.
    bool tracking = q.has_value();
    Rational exact_sum{};

    const double base = 1 + rate->value;
    double sum = 0;
    std::uint32_t i = 0;
    for (const CashFlow& flow : *flows) {
        ++i;
        const double term = flow.value / integer_power(base, i);
        const double previous = sum;
        sum = previous + term;
        if (!tracking) continue;
        std::optional<Rational> next;
        if (flow.exact) {
            auto value = to_rational(*flow.exact);
            auto divisor = checked_powi(*q, i);
            auto exact_term = value && divisor ? checked_div(*value, *divisor) : std::nullopt;
            if (exact_term) next = checked_add(exact_sum, *exact_term);
        }
        if (!next) {
            tracking = false;
            continue;
        }
        exact_sum = *next;
        // At a rate of 0, the flows 0.1, 0.2, -0.3 leave about 5.6e-17 in doubles while the exact
        // sum is 0. Only then is the residue adjusted, and later terms build on the adjusted sum.
        if (exact_sum.numerator == 0) sum = apply_near_zero(previous, term, sum, true);
    }
    return finite_or_num(sum);
}

// Discounts by days since the first date over a fixed 365, leap years included. At 0.1, -100 on
// day 0 and 110 on day 365 cancel to about 0.
EvalValue evaluate_xnpv(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto rate = a.number(0);
    if (!rate) return EvalValue::error(rate.error());
    auto flows = collect_dated_cash_flows(context, frame, args[1], args[2], false);
    if (!flows) return EvalValue::error(flows.error());
    // Checked after the ranges, so their errors come first; the kind is Num, where NPV answers
    // Div0.
    if (*rate == -1) return EvalValue::error(Kind::Num);
    const double origin = flows->days.front();
    double sum = 0;
    for (std::size_t i = 0; i < flows->values.size(); ++i) {
        if (auto limit = charge_iteration(context, frame)) return EvalValue::error(*limit);
        sum += flows->values[i] / std::pow(1 + *rate, (flows->days[i] - origin) / 365);
    }
    return finite_or_num(sum);
}

// ---------------------------------------------------------------------------------------
// Solvers

struct SolverBudget {
    std::uint32_t steps;
    // The largest change between two successive rates that counts as converged; it does not
    // measure how close the function is to 0.
    double tolerance;
};

// The values index solver_budgets, so their order must match its rows.
enum class Solver : std::uint8_t { Rate, Irr, Xirr };

// Step limits and tolerances by solver, under the iteration-budget and extended settings.
// The budget takes as many steps as the extended search, so that it finds every root that
// one finds (IRR of -5, 1 needs about 25 steps from its guess); only its tolerance is
// looser.
constexpr std::array<std::array<SolverBudget, 2>, 3> solver_budgets = {{
    {{{100, 1e-7}, {100, 1e-10}}},  // RATE
    {{{100, 1e-7}, {100, 1e-10}}},  // IRR
    {{{100, 1e-8}, {100, 1e-10}}},  // XIRR
}};

constexpr double solver_guess = 0.1;
// Just above -100%: 1 + r is still 1e-6 there, so fractional powers stay real and nothing divides
// by 0.
constexpr double rate_floor = -0.999999;

SolverBudget budget_of(const EvaluationContext& context, Solver solver) {
    const bool extended =
        context.options.financial_solver == FinancialSolverSemantics::ExtendedSearch;
    return solver_budgets[static_cast<std::size_t>(solver)][extended ? 1 : 0];
}

struct Evaluation {
    double f;
    double derivative;
};

// Newton's method from `guess`; `step_work` is the work of one pass over the data, so that
// step k costs k x step_work against the iteration limit.
template <class Function>
EvalValue newton_search(const EvaluationContext& context, Solver solver, std::uint64_t step_work,
                        double guess, Function&& function) {
    // The caller's function returns value and slope at one rate. The search ends in a rate when a
    // step is small enough, and in an error when the slope is flat, a value is not finite, or the
    // steps or the limit run out.
    const SolverBudget budget = budget_of(context, solver);
    const std::uint64_t limit = context.options.limits.max_function_iterations;
    double estimate = guess;
    for (std::uint64_t k = 1; k <= budget.steps; ++k) {
        std::uint64_t charge = 0;
        if (__builtin_mul_overflow(k, std::max<std::uint64_t>(step_work, 1), &charge))
            return EvalValue::error(Kind::Num);
        // The charge is compared afresh at each step, not added up: with 1000 flows and a limit of
        // 50000, step 50 still runs and step 51 is refused.
        if (charge > limit) return EvalValue::error(iteration_limit_error);
        // A step or guess that lands at -100% or below resumes from the floor instead of ending
        // the search.
        const double r = estimate > -1 ? estimate : rate_floor;
        const Evaluation at = function(r);
        if (!std::isfinite(at.f) || !std::isfinite(at.derivative) ||
            std::fabs(at.derivative) < 1e-14)
            return EvalValue::error(Kind::Num);
        const double next = r - at.f / at.derivative;
        // The tolerances are smaller than the 1e-6 between the floor and -1, so an accepted rate
        // stays above -100%.
        if (std::fabs(next - r) <= budget.tolerance) return finite_or_num(next);
        estimate = next;
    }
    return EvalValue::error(Kind::Num);
}

// Looks for the rate at which the annuity balance is 0, taking the slope from a second balance at
// r + h rather than from a formula.
EvalValue evaluate_rate(const Values& v) {
    const Numbers n = financial_numbers(v);
    const auto [nper, pmt, pv, fv, written_type, guess_argument] = n;
    const double type = payment_timing(written_type);
    const double guess = v.size() >= 6 ? guess_argument : solver_guess;
    auto balance = [&](double r, bool small_rate_substitute) {
        const double growth = std::pow(1 + r, nper);
        // Close to 0 the quotient loses its digits or becomes 0/0, so its limit nper stands in.
        const double annuity =
            small_rate_substitute && std::fabs(r) < 1e-12 ? nper : (growth - 1) / r;
        return fv + pv * growth + pmt * (1 + r * type) * annuity;
    };
    constexpr double h = 1e-7;
    EvalValue found = newton_search(v.context(), Solver::Rate, 1, guess, [&](double r) {
        const double f = balance(r, true);
        return Evaluation{f, (balance(r + h, false) - f) / h};
    });
    // When fv + pmt x (1 - type) is 0 the balance vanishes at -100% whatever the other
    // terms: that root says nothing about the loan.
    if (found.is_number() &&
        1 + found.as_number() <= budget_of(v.context(), Solver::Rate).tolerance)
        return EvalValue::error(Kind::Num);
    return found;
}

EvalValue evaluate_irr(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto flows = collect_cash_flows(context, frame, args.first(1));
    if (!flows) return EvalValue::error(flows.error());
    const bool positive =
        std::any_of(flows->begin(), flows->end(), [](const CashFlow& c) { return c.value > 0; });
    const bool negative =
        std::any_of(flows->begin(), flows->end(), [](const CashFlow& c) { return c.value < 0; });
    // With flows of one sign the discounted sum cannot reach 0 above -100%. Passing this also
    // proves the list is not empty, which reading flow 0 below depends on.
    if (!positive || !negative) return EvalValue::error(Kind::Num);
    double guess = solver_guess;
    if (a.size() >= 2) {
        auto given = a.number(1);
        if (!given) return EvalValue::error(given.error());
        // No discount factor exists at -100% or below.
        if (*given <= -1) return EvalValue::error(Kind::Value);
        guess = *given;
    }
    // Flow 0 is not discounted here, unlike in NPV, which only scales the sum and leaves the root
    // where it is. Each later term v / base^i adds -i x v / base^(i + 1) to the slope.
    return newton_search(context, Solver::Irr, flows->size(), guess, [&](double r) {
        const double base = 1 + r;
        double f = (*flows)[0].value;
        double derivative = 0;
        for (std::size_t i = 1; i < flows->size(); ++i) {
            const double v = (*flows)[i].value;
            f += v / integer_power(base, i);
            derivative -= static_cast<double>(i) * v / integer_power(base, i + 1);
        }
        return Evaluation{f, derivative};
    });
}

EvalValue evaluate_xirr(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto flows = collect_dated_cash_flows(context, frame, args[0], args[1], true);
    if (!flows) return EvalValue::error(flows.error());
    double guess = solver_guess;
    if (a.size() >= 3) {
        auto given = a.number(2);
        if (!given) return EvalValue::error(given.error());
        // Not range checked, unlike IRR's guess: at -100% or below the search starts from
        // rate_floor.
        guess = *given;
    }
    const double origin = flows->days.front();
    return newton_search(context, Solver::Xirr, flows->values.size(), guess, [&](double r) {
        const double base = 1 + r;
        double f = 0;
        double derivative = 0;
        for (std::size_t i = 0; i < flows->values.size(); ++i) {
            const double v = flows->values[i];
            const double t = (flows->days[i] - origin) / 365;
            f += v / std::pow(base, t);
            // A flow on the first date does not vary with the rate, so it adds nothing to the
            // slope.
            if (t != 0) derivative -= v * t / std::pow(base, t + 1);
        }
        return Evaluation{f, derivative};
    });
}

constexpr Parameters annuity_parameters{number(), number(), number(), number().omitted(0),
                                        number().omitted(0)};
constexpr Parameters period_parameters{
    number(), number(), number(), number(), number().omitted(0), number().omitted(0)};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("DB", arity(4, 5), {number(), number(), number(), number(), number().absent(12)},
        eager(evaluate_db)),
    row("DDB", arity(4, 5), {number(), number(), number(), number(), number().absent(2)},
        eager(evaluate_ddb)).tier(9),
    row("XNPV", arity(3), {number(), collected(), collected()}, lazy(evaluate_xnpv)).tier(9),
    row("FV", arity(3, 5), annuity_parameters, eager(evaluate_fv)),
    row("IPMT", arity(4, 6), period_parameters, eager(evaluate_ipmt)),
    row("IRR", arity(1, 2), {collected(), number().absent(0.1)}, lazy(evaluate_irr)),
    row("NPER", arity(3, 5), annuity_parameters,
        eager([](const Values& v) { return evaluate_annuity(v, &nper_formula); })),
    row("NPV", arity(2, 255), repeating({exact_number()}, {collected()}, {}), lazy(evaluate_npv)),
    row("PMT", arity(3, 5), annuity_parameters,
        eager([](const Values& v) { return evaluate_pmt(v, in_order); })),
    row("PPMT", arity(4, 6), period_parameters, eager(evaluate_ppmt)),
    row("PV", arity(3, 5), annuity_parameters,
        eager([](const Values& v) { return evaluate_annuity(v, &pv_formula); })),
    row("RATE", arity(3, 6),
        {number(), number(), number(), number().omitted(0), number().omitted(0), number().absent(0.1)},
        eager(evaluate_rate)),
    row("SLN", arity(3), {number(), number(), number()},
        eager([](const Values& v) { return evaluate_sln_syd(v, false); })),
    row("SYD", arity(4), {number(), number(), number(), number()},
        eager([](const Values& v) { return evaluate_sln_syd(v, true); })),
    row("XIRR", arity(2, 3), {collected(), collected(), number().absent(0.1)}, lazy(evaluate_xirr)),
};
// clang-format on

}  // namespace

// Hands back the raw formula: type must be 0 or 1, since only the evaluators normalise it, and the
// result may be infinite or NaN.
double annuity_future_value(double rate, double nper, double pmt, double pv, double type) {
    return fv_formula(rate, nper, pmt, pv, type);
}

// The same terms apply as for annuity_future_value; an nper of 0 gives an infinity or NaN here.
double annuity_payment(double rate, double nper, double pv, double fv, double type) {
    return pmt_formula(rate, nper, pv, fv, type);
}

// The table has static storage, so the span stays valid for the life of the program.
std::span<const FunctionDescriptor> financial_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
