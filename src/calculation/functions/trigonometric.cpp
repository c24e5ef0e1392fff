#include "calculation/functions/trigonometric.hpp"

#include <cmath>
#include <limits>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

constexpr double reciprocal_bound = 134217728.0;  // 2^27
constexpr double two_to_53 = 9007199254740992.0;
constexpr double largest = std::numeric_limits<double>::max();

// 1 / f(x). The circular members refuse arguments of 2^27 and more, where too few bits
// of the angle are left; the hyperbolic ones have their values there (COTH of a large
// argument is 1; CSCH and SECH are 0, the reciprocal of an infinity).
EvalValue reciprocal(double x, double (*f)(double), bool bounded = true) {
    if (std::isnan(x) || (bounded && !(std::fabs(x) < reciprocal_bound))) return error(Kind::Num);
    const double v = f(x);
    if (v == 0) return error(Kind::Div0);
    return finite_or_num(1 / v);
}

EvalValue trigonometric(std::uint8_t index, double x) {
    switch (index) {
        case 0:
            return std::fabs(x) > 1 ? error(Kind::Num) : finite_or_num(std::acos(x));
        case 1:
            return x < 1 ? error(Kind::Num)
                         : finite_or_num(std::log(x + std::sqrt(x - 1) * std::sqrt(x + 1)));
        case 2:
            return finite_or_num(std::atan2(1.0, x));
        case 3:
            return std::fabs(x) <= 1 ? error(Kind::Num)
                                     : finite_or_num(0.5 * std::log((x + 1) / (x - 1)));
        case 4:
            return std::fabs(x) > 1 ? error(Kind::Num) : finite_or_num(std::asin(x));
        case 5: {
            const double a = std::fabs(x);
            return finite_or_num(
                std::copysign(std::log1p(a + a / (std::hypot(1.0, 1 / a) + 1 / a)), x));
        }
        case 6:
            return finite_or_num(std::atan(x));
        case 8:
            return std::fabs(x) >= 1 ? error(Kind::Num)
                                     : finite_or_num(0.5 * std::log1p(2 * x / (1 - x)));
        case 9:
            return finite_or_num(std::cos(x));
        case 10:
            return finite_or_num(std::cosh(x));
        case 11:
            return reciprocal(x, [](double v) { return std::tan(v); });
        case 12:
            return reciprocal(
                x, [](double v) { return std::tanh(v); }, false);
        case 13:
            return reciprocal(x, [](double v) { return std::sin(v); });
        case 14:
            return reciprocal(
                x, [](double v) { return std::sinh(v); }, false);
        case 15:
            return finite_or_num(x * 57.29577951308232);
        case 16:
            return finite_or_num(x * 0.017453292519943295);
        case 17:
            return reciprocal(x, [](double v) { return std::cos(v); });
        case 18:
            return reciprocal(
                x, [](double v) { return std::cosh(v); }, false);
        case 19:
            return finite_or_num(std::sin(x));
        case 20:
            return finite_or_num(std::sinh(x));
        case 21:
            return finite_or_num(std::tan(x));
        case 22:
            return finite_or_num(std::tanh(x));
        default:
            return error(Kind::Unsupported);
    }
}

// An integer argument of the combinatorial family: within [0, 2^53), truncated.
std::expected<std::uint64_t, Kind> whole_number(double value) {
    if (!(value >= 0 && value < two_to_53)) return std::unexpected(Kind::Num);
    return static_cast<std::uint64_t>(value);
}

std::expected<std::uint64_t, Kind> whole_argument(const EvaluationContext& context,
                                                  const EvaluationFrame& frame, const Expr& node) {
    GRIDMINT_TRY_BIND(x, numeric_argument_value(context, frame, node));
    return whole_number(*x);
}

EvalValue combinations_permutations(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::span<const Expr> args, int mode) {
    if (args.size() != 2) return error(Kind::Value);
    auto n = whole_argument(context, frame, args[0]);
    if (!n) return error(n.error());
    auto k = whole_argument(context, frame, args[1]);
    if (!k) return error(k.error());
    const std::uint64_t budget = context.options.limits.max_function_iterations;
    std::expected<double, Kind> result = 0.0;
    switch (mode) {
        case 0:
            if (*k > *n) return error(Kind::Num);
            result = binomial_coefficient(budget, *n, *k);
            break;
        case 1: {
            if (*n == 0 && *k > 0) return error(Kind::Num);
            if (*k == 0) return EvalValue::number(1);
            const std::uint64_t s = *n + *k;  // both below 2^53: no overflow
            result = binomial_coefficient(budget, s - 1, *k);
            break;
        }
        case 2: {
            if (*k > *n) return error(Kind::Num);
            double r = 1;
            std::uint64_t factor = *n;
            for (std::uint64_t i = 0; i < *k; ++i) {
                r *= static_cast<double>(factor--);
                if (!(std::fabs(r) <= largest)) return error(Kind::Num);
            }
            result = r;
            break;
        }
        default:
            // n^k arrangements with repetition: none of zero objects, one empty one.
            result = std::pow(static_cast<double>(*n), static_cast<double>(*k));
            break;
    }
    if (!result) return error(result.error());
    return finite_or_num(*result);
}

EvalValue factorial(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args, std::uint64_t step) {
    if (args.size() != 1) return error(Kind::Value);
    auto n = whole_argument(context, frame, args[0]);
    if (!n) return error(n.error());
    double r = 1;
    for (std::uint64_t i = *n; i >= 2 && std::fabs(r) <= largest; i -= step)
        r *= static_cast<double>(i);
    return finite_or_num(r);
}

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        const std::uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

EvalValue gcd_lcm(const EvaluationContext& context, const EvaluationFrame& frame,
                  std::span<const Expr> args, bool lcm) {
    if (args.empty() || args.size() > 255) return error(Kind::Value);
    auto numbers =
        collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < numbers->size(); ++i) {
        auto b = whole_number((*numbers)[i]);
        if (!b) return error(b.error());
        if (i == 0) {
            running = *b;
        } else if (!lcm) {
            running = gcd(running, *b);
        } else if (running == 0 || *b == 0) {
            running = 0;
        } else {
            const std::uint64_t reduced = running / gcd(running, *b);
            if (reduced > std::numeric_limits<std::uint64_t>::max() / *b) return error(Kind::Num);
            running = reduced * *b;
            if (running >= static_cast<std::uint64_t>(two_to_53)) return error(Kind::Num);
        }
    }
    return EvalValue::number(static_cast<double>(running));
}

EvalValue multinomial(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args) {
    if (args.empty() || args.size() > 255) return error(Kind::Value);
    auto numbers =
        collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    double r = 1;
    std::uint64_t s = 0;
    for (double value : *numbers) {
        auto k = whole_number(value);
        if (!k) return error(k.error());
        if (*k > std::numeric_limits<std::uint64_t>::max() - s) return error(Kind::Num);
        const std::uint64_t next = s + *k;
        const std::uint64_t m = std::min(s, *k);
        if (m > context.options.limits.max_function_iterations)
            return error(resource_limit(CalculationLimitKind::FunctionIterations));
        double c = 1;
        for (std::uint64_t i = 1; i <= m; ++i) {
            c = (c * static_cast<double>(next - m + i)) / static_cast<double>(i);
            if (!std::isfinite(c)) return error(Kind::Num);
        }
        r *= std::round(c);
        if (!std::isfinite(r)) return error(Kind::Num);
        s = next;
    }
    return EvalValue::number(std::round(r));
}

EvalValue paired_sum(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args, std::uint8_t index) {
    if (args.size() != 2) return error(Kind::Value);
    auto first = evaluate_value(context, frame, args[0]);
    if (!first) return error(first.error());
    auto second = evaluate_value(context, frame, args[1]);
    if (!second) return error(second.error());
    if (first->values.size() != second->values.size()) return error(Kind::NA);
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < first->values.size(); ++i) {
        const EvalValue& x = first->values[i];
        const EvalValue& y = second->values[i];
        if (x.is_error()) return x;
        if (y.is_error()) return y;
        if (!x.is_number() || !y.is_number()) continue;
        const double a = x.as_number(), b = y.as_number();
        switch (index) {
            case 1:
                sum += a * a - b * b;
                break;
            case 2:
                sum += a * a + b * b;
                break;
            default:
                sum += (a - b) * (a - b);
                break;
        }
        ++counted;
    }
    if (counted == 0) return error(Kind::Div0);
    return finite_or_num(sum);
}

}  // namespace

std::expected<double, Kind> binomial_coefficient(std::uint64_t budget, std::uint64_t n,
                                                 std::uint64_t k) {
    const std::uint64_t m = std::min(k, n - k);
    if (m > budget)
        return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
    double r = 1;
    for (std::uint64_t i = 1; i <= m; ++i) {
        r = (r * static_cast<double>(n - m + i)) / static_cast<double>(i);
        if (!std::isfinite(r)) return std::unexpected(Kind::Num);
    }
    return std::round(r);
}

EvalValue evaluate_trigonometric_family(const EvaluationContext& context,
                                        const EvaluationFrame& frame, std::uint8_t index,
                                        std::span<const Expr> args) {
    if (index == 7) {  // ATAN2(x_num, y_num)
        if (args.size() != 2) return error(Kind::Value);
        auto x = numeric_argument_value(context, frame, args[0]);
        if (!x) return error(x.error());
        auto y = numeric_argument_value(context, frame, args[1]);
        if (!y) return error(y.error());
        if (*x == 0 && *y == 0) return error(Kind::Div0);
        const double r = std::atan2(*y, *x);
        if (std::isnan(r) || std::fabs(r) > largest) return error(Kind::Num);
        return EvalValue::number(r);
    }
    if (args.size() != 1) return error(Kind::Value);
    auto x = numeric_argument_value(context, frame, args[0]);
    if (!x) return error(x.error());
    return trigonometric(index, *x);
}

EvalValue evaluate_combinatorics_family(const EvaluationContext& context,
                                        const EvaluationFrame& frame, std::uint8_t index,
                                        std::span<const Expr> args) {
    switch (index) {
        case 0:
            return combinations_permutations(context, frame, args, 0);
        case 1:
            return combinations_permutations(context, frame, args, 1);
        case 2:
            return factorial(context, frame, args, 1);
        case 3:
            return factorial(context, frame, args, 2);
        case 4:
            return gcd_lcm(context, frame, args, false);
        case 5:
            return gcd_lcm(context, frame, args, true);
        case 6:
            return multinomial(context, frame, args);
        case 7:
            return combinations_permutations(context, frame, args, 2);
        case 8:
            return combinations_permutations(context, frame, args, 3);
        default:
            return error(Kind::Unsupported);
    }
}

EvalValue evaluate_sum_of_squares_family(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::uint8_t index,
                                         std::span<const Expr> args) {
    if (index > 3) return error(Kind::Unsupported);
    if (index != 0) return paired_sum(context, frame, args, index);
    if (args.empty() || args.size() > 255) return error(Kind::Value);
    auto numbers =
        collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    double sum = 0;
    for (double x : *numbers) sum += x * x;
    return finite_or_num(sum);
}

}  // namespace gridmint::calculation::functions
