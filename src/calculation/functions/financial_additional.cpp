#include "calculation/functions/financial_additional.hpp"

#include <array>
#include <cmath>

#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/family_arguments.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

enum class Member : std::uint8_t {
    Dollarde,
    Dollarfr,
    Effect,
    Fvschedule,
    Ispmt,
    Mirr,
    Nominal,
    Pduration,
    Rri
};

// Every member takes a fixed number of arguments.
constexpr std::array<std::uint8_t, 9> argument_counts = {2, 2, 2, 2, 4, 3, 2, 3, 3};

// Reads the arguments one by one as numbers; each reading may test its value before the
// next argument is evaluated (a failed test ends the call).
class NumberReader {
public:
    NumberReader(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args)
        : context_(context), frame_(frame), args_(args) {}

    // The next argument; a failure (an evaluation error, or `fails` true for the number)
    // leaves the reader failed.
    template <class Test>
    double next(Test fails, Kind failure = Kind::Num) {
        if (error_) return 0;
        auto value = numeric_argument_value(context_, frame_, args_[position_++]);
        if (!value) {
            error_ = value.error();
            return 0;
        }
        if (fails(*value)) error_ = failure;
        return *value;
    }
    double next() {
        return next([](double) { return false; });
    }
    const std::optional<Kind>& error() const { return error_; }

private:
    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::span<const Expr> args_;
    std::size_t position_ = 0;
    std::optional<Kind> error_;
};

EvalValue dollar_fraction(NumberReader& read, bool to_decimal) {
    const double x = read.next();
    const double fraction = read.next();
    if (read.error()) return EvalValue::error(*read.error());
    const double f = std::trunc(fraction);
    if (f == 0) return EvalValue::error(Kind::Div0);
    if (f < 0) return EvalValue::error(Kind::Num);
    const double p = std::pow(10.0, std::ceil(std::log10(f)));
    const double i = std::trunc(x);
    return finite_or_num(to_decimal ? i + (x - i) * p / f : i + (x - i) * f / p);
}

EvalValue effect_or_nominal(NumberReader& read, bool effect) {
    const double rate = read.next([](double r) { return !(r > 0); });
    const double npery = read.next([](double n) { return !(n >= 1); });
    if (read.error()) return EvalValue::error(*read.error());
    const double n = std::trunc(npery);
    if (effect) return finite_or_num(std::pow(1 + rate / n, n) - 1);
    return finite_or_num(n * (std::pow(rate + 1, 1 / n) - 1));
}

EvalValue fvschedule(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args) {
    auto principal = numeric_argument_value(context, frame, args[0]);
    if (!principal) return EvalValue::error(principal.error());
    auto items = collect_argument_values(context, frame, args.subspan(1, 1));
    if (!items) return EvalValue::error(items.error());
    double v = *principal;
    for (const CollectedValue& item : *items) {
        const EvalValue& value = item.value;
        if (value.is_blank()) continue;
        if (value.is_error()) return value;
        if (!value.is_number()) return EvalValue::error(Kind::Value);
        v *= value.as_number() + 1;
        if (!std::isfinite(v)) return EvalValue::error(Kind::Num);
    }
    return finite_or_num(v);
}

EvalValue ispmt(NumberReader& read) {
    const double rate = read.next();
    const double per = read.next();
    const double nper = read.next();
    const double pv = read.next();
    if (read.error()) return EvalValue::error(*read.error());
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

EvalValue mirr(const EvaluationContext& context, const EvaluationFrame& frame,
               std::span<const Expr> args) {
    // Only numbers occupy periods: blanks, texts and logicals of a range are skipped, as
    // NPV skips them; an error value among them is the result.
    auto flows = collect_numeric_arguments(context, frame, args.subspan(0, 1));
    if (!flows) return EvalValue::error(flows.error());
    if (flows->size() < 2) return EvalValue::error(Kind::Div0);
    NumberReader read(context, frame, args.subspan(1));
    const double finance_rate = read.next();
    const double reinvest_rate = read.next([](double r) { return r == -1; }, Kind::Div0);
    if (read.error()) return EvalValue::error(*read.error());
    const std::size_t n = flows->size();
    double negative = 0;
    double positive = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = (*flows)[i];
        if (v < 0) {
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

EvalValue pduration(NumberReader& read) {
    const double rate = read.next([](double r) { return !(r > 0); });
    const double pv = read.next([](double v) { return !(v > 0); });
    const double fv = read.next([](double v) { return !(v > 0); });
    if (read.error()) return EvalValue::error(*read.error());
    return finite_or_num(std::log(fv / pv) / std::log(rate + 1));
}

EvalValue rri(NumberReader& read) {
    const double nper = read.next([](double n) { return !(n > 0); });
    const double pv = read.next([](double v) { return v == 0; });
    const double fv = read.next();
    if (read.error()) return EvalValue::error(*read.error());
    return finite_or_num(std::pow(fv / pv, 1 / nper) - 1);
}

}  // namespace

EvalValue evaluate_financial_additional_family(const EvaluationContext& context,
                                               const EvaluationFrame& frame, std::uint8_t index,
                                               std::span<const Expr> args) {
    if (index >= argument_counts.size()) return EvalValue::error(Kind::Unsupported);
    if (args.size() != argument_counts[index]) return EvalValue::error(Kind::Value);
    NumberReader read(context, frame, args);
    switch (static_cast<Member>(index)) {
        case Member::Dollarde:
            return dollar_fraction(read, true);
        case Member::Dollarfr:
            return dollar_fraction(read, false);
        case Member::Effect:
            return effect_or_nominal(read, true);
        case Member::Fvschedule:
            return fvschedule(context, frame, args);
        case Member::Ispmt:
            return ispmt(read);
        case Member::Mirr:
            return mirr(context, frame, args);
        case Member::Nominal:
            return effect_or_nominal(read, false);
        case Member::Pduration:
            return pduration(read);
        case Member::Rri:
            return rri(read);
    }
    return EvalValue::error(Kind::Unsupported);
}

}  // namespace gridmint::calculation::functions
