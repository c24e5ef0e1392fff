#include "calculation/functions/math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calculation/decimal.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/linear_algebra/lu.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

constexpr double pi = 3.141592653589793;
constexpr double two_to_53 = 9007199254740992.0;
constexpr double largest = std::numeric_limits<double>::max();

// The members' argument counts (inclusive), by index.
struct Arity {
    std::uint8_t min;
    std::uint8_t max;
};
constexpr Arity arities[] = {
    {1, 1}, {2, 3}, {2, 2}, {1, 3}, {1, 2}, {2, 2}, {1, 1}, {1, 1}, {2, 2}, {1, 3}, {1, 2},
    {1, 1}, {1, 2}, {1, 1}, {1, 2}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {1, 1}, {0, 0}, {2, 2},
    {2, 2}, {2, 2}, {1, 2}, {2, 2}, {4, 4}, {1, 1}, {1, 1}, {1, 1}, {1, 2},
};
constexpr std::size_t member_count = sizeof(arities) / sizeof(arities[0]);

class Members {
public:
    Members(const EvaluationContext& context, const EvaluationFrame& frame,
            std::span<const Expr> args)
        : context_(context), frame_(frame), args_(args) {}

    std::expected<double, Kind> number(std::size_t i) const {
        return numeric_argument_value(context_, frame_, args_[i]);
    }
    bool given(std::size_t i) const { return i < args_.size() && !args_[i].is<expr::Omitted>(); }

    template <class F>
    EvalValue unary(F f) const {
        auto x = number(0);
        if (!x) return error(x.error());
        return f(*x);
    }

    EvalValue round_to_digits(DecimalRounding mode) const;
    EvalValue mround() const;
    EvalValue even_odd(bool even) const;
    EvalValue ceiling_floor(bool ceiling) const;
    EvalValue ceiling_floor_math(
        int mode) const;  // 0 CEILING.MATH, 1 CEILING.PRECISE, 2 FLOOR.MATH, 3 FLOOR.PRECISE
    EvalValue base() const;
    EvalValue decimal() const;
    EvalValue series_sum() const;
    EvalValue mdeterm() const;
    EvalValue log() const;

private:
    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::span<const Expr> args_;
};

// ROUND, ROUNDDOWN and TRUNC, ROUNDUP decide on the number's 15-digit form, the digits it
// shows, and return the double nearest to the rounded decimal: 1.005 is a double just
// below 1.005, yet it shows as 1.005 and rounds to 1.01. Digits at or beyond the fifteenth
// significant one round nothing away: TRUNC(x, 1000) is the 15-digit form of x, which is x
// itself for every number that has no more digits.
EvalValue Members::round_to_digits(DecimalRounding mode) const {
    auto x = number(0);
    if (!x) return error(x.error());
    double digits = 0;
    if (args_.size() > 1) {
        auto d = number(1);
        if (!d) return error(d.error());
        digits = *d;
    }
    if (!std::isfinite(*x)) return error(Kind::Num);
    auto rounded = round_shown_value(*x, saturating_i32(digits), mode);
    if (!rounded) return error(Kind::Num);
    return finite_or_num(*rounded);
}

// The quotients of the CEILING and FLOOR forms and MROUND are snapped to 15 significant
// digits first: -7.1 / 0.1 is -70.99999999999999 in doubles, and its ceiling must be -71.
// The multiple is snapped too, as 0.1 x 71 is 7.1000000000000005 in doubles.
EvalValue Members::mround() const {
    auto n = number(0);
    if (!n) return error(n.error());
    auto m = number(1);
    if (!m) return error(m.error());
    if (*m == 0) return EvalValue::number(0);
    if (*n != 0 && std::signbit(*n) != std::signbit(*m)) return error(Kind::Num);
    const double r = snap_to_15_digits(*m * std::round(snap_to_15_digits(*n / *m)));
    if (std::isnan(r) || std::fabs(r) > largest) return error(Kind::Num);
    return EvalValue::number(r);
}

EvalValue Members::even_odd(bool even) const {
    auto x = number(0);
    if (!x) return error(x.error());
    const double c = std::ceil(std::fabs(*x));
    const double parity = c - 2 * std::trunc(c / 2);
    double pick = 0;
    if (even)
        pick = parity != 1 ? c : c + 1;
    else
        pick = parity == 1 ? c : c + 1;
    if (!std::isfinite(pick)) return error(Kind::Num);
    return EvalValue::number(std::signbit(*x) ? -pick : pick);
}

EvalValue Members::ceiling_floor(bool ceiling) const {
    auto number_value = number(0);
    if (!number_value) return error(number_value.error());
    EvalValue raw = evaluate_scalar(context_, frame_, args_[1]).value;
    double s = 0;
    if (!raw.is_blank()) {
        auto significance = runtime::coerce_to_number(raw, context_.text_reading());
        if (!significance) return error(significance.error());
        s = *significance;
    }
    const double x = *number_value;
    // A blank significance counts as 0: CEILING gives 0, FLOOR divides by zero.
    if (s == 0) return ceiling || x == 0 ? EvalValue::number(0) : error(Kind::Div0);
    if (x > 0 && s < 0) return error(Kind::Num);
    const double a = std::fabs(s), q = snap_to_15_digits(x / a);
    double pick = 0;
    if (s > 0 || x >= 0)
        pick = ceiling ? std::ceil(q) : std::floor(q);
    else
        pick = ceiling ? std::floor(q) : std::ceil(q);
    const double r = snap_to_15_digits(a * pick);
    if (std::isnan(r) || std::fabs(r) > largest) return error(Kind::Num);
    return EvalValue::number(r);
}

EvalValue Members::ceiling_floor_math(int mode) const {
    const bool math_form = mode == 0 || mode == 2;
    if (args_.size() > (math_form ? 3u : 2u)) return error(Kind::Value);
    auto x = number(0);
    if (!x) return error(x.error());
    double significance = 1;
    if (args_.size() > 1) {
        auto s = number(1);
        if (!s) return error(s.error());
        if (*s == 0) return EvalValue::number(0);
        significance = std::fabs(*s);
    }
    double away = 0;
    if (math_form && args_.size() > 2) {
        auto m = number(2);
        if (!m) return error(m.error());
        away = *m;
    }
    const double q = snap_to_15_digits(*x / significance);
    const bool ceiling = mode < 2;
    double pick = ceiling ? std::ceil(q) : std::floor(q);
    if (mode == 0 && *x < 0 && away != 0) pick = std::floor(q);
    if (mode == 2 && *x < 0 && away != 0) pick = std::ceil(q);
    return finite_or_num(snap_to_15_digits(significance * pick));
}

EvalValue Members::base() const {
    auto value = number(0);
    if (!value) return error(value.error());
    if (!(*value >= 0 && *value < two_to_53)) return error(Kind::Num);
    auto radix = number(1);
    if (!radix) return error(radix.error());
    const double r = std::trunc(*radix);
    if (!(r >= 2 && r <= 36)) return error(Kind::Num);
    double min_length = 0;
    if (args_.size() > 2) {
        auto l = number(2);
        if (!l) return error(l.error());
        min_length = std::trunc(*l);
        if (!(min_length >= 0 && min_length <= 255)) return error(Kind::Num);
    }
    std::string text =
        render_in_radix(static_cast<std::uint64_t>(*value), static_cast<std::uint32_t>(r));
    const auto length = static_cast<std::size_t>(min_length);
    if (text.size() < length) text.insert(0, length - text.size(), '0');
    if (text.size() > context_.options.limits.max_text_bytes)
        return error(resource_limit(CalculationLimitKind::TextBytes));
    return EvalValue::text(std::move(text));
}

EvalValue Members::decimal() const {
    auto text = evaluate_argument_as_text(context_, frame_, args_[0]);
    if (!text) return error(text.error());
    if (text->empty() || text->size() > 255) return error(Kind::Value);
    auto radix_value = number(1);
    if (!radix_value) return error(radix_value.error());
    const double r = std::trunc(*radix_value);
    if (!(r >= 2 && r <= 36)) return error(Kind::Num);
    const int radix = static_cast<int>(r);
    double value = 0;
    for (char c : *text) {
        int digit = 36;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (radix > 10 && c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else if (radix > 10 && c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        if (digit >= radix) return error(Kind::Num);
        value = value * radix + digit;
        if (!(value <= largest)) return error(Kind::Num);
    }
    return EvalValue::number(value);
}

EvalValue Members::series_sum() const {
    auto x = number(0);
    if (!x) return error(x.error());
    auto n = number(1);
    if (!n) return error(n.error());
    auto m = number(2);
    if (!m) return error(m.error());
    auto coefficients = collect_argument_values(context_, frame_, args_.subspan(3, 1),
                                                SheetSpanPolicy::SpanUnsupported);
    if (!coefficients) return error(coefficients.error());
    double sum = 0;
    for (std::size_t i = 0; i < coefficients->size(); ++i) {
        const EvalValue& c = (*coefficients)[i].value;
        if (c.is_error()) return c;
        if (c.is_number()) sum += c.as_number() * std::pow(*x, *n + static_cast<double>(i) * *m);
    }
    return finite_or_num(sum);
}

EvalValue Members::mdeterm() const {
    auto array = evaluate_value(context_, frame_, args_[0]);
    if (!array) return error(array.error());
    if (array->rows != array->columns) return error(Kind::Value);
    const std::uint64_t n = array->rows;
    if (context_.options.limits.max_array_cells / 2 / std::max<std::uint64_t>(n, 1) < n)
        return error(resource_limit(CalculationLimitKind::ArrayCells));
    std::vector<double> values;
    values.reserve(array->values.size());
    for (const EvalValue& v : array->values) {
        if (v.is_error()) return v;
        if (!v.is_number()) return error(Kind::Value);
        if (!std::isfinite(v.as_number())) return error(Kind::Value);
        values.push_back(v.as_number());
    }
    if (values.empty()) return error(Kind::Value);
    auto matrix = linear_algebra::NumericMatrix::create(n, n, std::move(values));
    if (!matrix) return error(matrix.error());
    auto d = linear_algebra::determinant_scaled(std::move(*matrix), frame_, context_);
    if (!d) return error(d.error());
    return EvalValue::number(*d);
}

EvalValue Members::log() const {
    auto x = number(0);
    if (!x) return error(x.error());
    double base = 10;
    if (args_.size() > 1) {
        auto b = number(1);
        if (!b) return error(b.error());
        base = *b;
    }
    if (base == 1 || !(*x > 0) || !(base > 0)) return error(Kind::Num);
    return finite_or_num(std::log(*x) / std::log(base));
}

EvalValue positive_log(double x, double (*f)(double)) {
    if (!(x > 0)) return error(Kind::Num);
    return finite_or_num(f(x));
}

}  // namespace

std::string render_in_radix(std::uint64_t value, std::uint32_t radix) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        const auto digit = static_cast<char>(value % radix);
        digits.push_back(digit < 10 ? static_cast<char>('0' + digit)
                                    : static_cast<char>('A' + digit - 10));
        value /= radix;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

EvalValue evaluate_math_family(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::uint8_t index, std::span<const Expr> args) {
    if (index >= member_count) return error(Kind::Unsupported);
    if (args.size() < arities[index].min || args.size() > arities[index].max)
        return error(Kind::Value);
    const Members m(context, frame, args);
    switch (index) {
        case 0:
            return m.unary([](double x) {
                return std::isfinite(x) ? EvalValue::number(std::fabs(x)) : error(Kind::Num);
            });
        case 1:
            return m.base();
        case 2:
            return m.ceiling_floor(true);
        case 3:
            return m.ceiling_floor_math(0);
        case 4:
            return m.ceiling_floor_math(1);
        case 5:
            return m.decimal();
        case 6:
            return m.even_odd(true);
        case 7:
            return m.unary([](double x) { return finite_or_num(std::exp(x)); });
        case 8:
            return m.ceiling_floor(false);
        case 9:
            return m.ceiling_floor_math(2);
        case 10:
            return m.ceiling_floor_math(3);
        case 11:
            return m.unary([](double x) { return finite_or_num(std::floor(x)); });
        case 12:
            return m.ceiling_floor_math(1);
        case 13:
            return m.unary(
                [](double x) { return positive_log(x, [](double v) { return std::log(v); }); });
        case 14:
            return m.log();
        case 15:
            return m.unary(
                [](double x) { return positive_log(x, [](double v) { return std::log10(v); }); });
        case 16:
            return m.mdeterm();
        case 17: {
            auto n = m.number(0);
            if (!n) return error(n.error());
            auto d = m.number(1);
            if (!d) return error(d.error());
            if (*d == 0) return error(Kind::Div0);
            return finite_or_num(*n - *d * std::floor(*n / *d));
        }
        case 18:
            return m.mround();
        case 19:
            return m.even_odd(false);
        case 20:
            return EvalValue::number(pi);
        case 21: {
            auto base = m.number(0);
            if (!base) return error(base.error());
            auto exponent = m.number(1);
            if (!exponent) return error(exponent.error());
            if (*base == 0 && *exponent == 0) return error(Kind::Num);
            return finite_or_num(std::pow(*base, *exponent));
        }
        case 22: {
            auto n = m.number(0);
            if (!n) return error(n.error());
            auto d = m.number(1);
            if (!d) return error(d.error());
            if (*d == 0) return error(Kind::Div0);
            return finite_or_num(std::trunc(*n / *d));
        }
        case 23:
            return m.round_to_digits(DecimalRounding::HalfAwayFromZero);
        case 24:
            return m.round_to_digits(DecimalRounding::TowardZero);
        case 25:
            return m.round_to_digits(DecimalRounding::AwayFromZero);
        case 26:
            return m.series_sum();
        case 27:
            return m.unary([](double x) {
                if (std::isnan(x)) return error(Kind::Num);
                return EvalValue::number(x == 0 ? 0.0 : std::copysign(1.0, x));
            });
        case 28:
            return m.unary([](double x) {
                return !(x >= 0) ? error(Kind::Num) : EvalValue::number(std::sqrt(x));
            });
        case 29:
            return m.unary([](double x) {
                return x < 0 ? error(Kind::Num) : finite_or_num(std::sqrt(x * pi));
            });
        case 30:
            return m.round_to_digits(DecimalRounding::TowardZero);
        default:
            return error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions
