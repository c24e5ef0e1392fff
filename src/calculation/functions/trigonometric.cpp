/*
 * Computes spreadsheet functions over doubles and publishes them as one constant table of rows,
 * each tying a name to its argument count, parameters and handler. Eager handlers work on values
 * already read and checked, node handlers collect numbers from the argument expressions
 * themselves, and lazy ones fetch arrays through a view. Whole numbers are held to one range, so
 * the integer code can rely on values below 2^53. The loops that multiply factors end at the
 * context's iteration limit or when the result leaves the range of a double.
 */
#include "calculation/functions/trigonometric.hpp"

#include <cmath>
#include <limits>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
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
    // NaN is tested by itself because the unbounded members skip the range test.
    if (std::isnan(x) || (bounded && !(std::fabs(x) < reciprocal_bound))) return error(Kind::Num);
    const double v = f(x);
    if (v == 0) return error(Kind::Div0);
    return finite_or_num(1 / v);
}

// Taking 1 as the y part keeps the angle between 0 and pi and needs no division at x = 0. ACOT(-1)
// is 3*pi/4, where atan(1/x) would give -pi/4.
EvalValue acot(double x) {
    return finite_or_num(std::atan2(1.0, x));
}

EvalValue asinh(double x) {
    const double a = std::fabs(x);
    // The quotient equals sqrt(a^2 + 1) - 1 without squaring a, so 1E+200 does not overflow and
    // small arguments keep their digits. For a = 0.75 it is 0.75 / (5/3 + 4/3) = 0.25, giving
    // log1p(1) = ln 2. For a = 0 the divisor is infinite and the result 0.
    return finite_or_num(std::copysign(std::log1p(a + a / (std::hypot(1.0, 1 / a) + 1 / a)), x));
}

// The arguments come as x, then y, the reverse of std::atan2: ATAN2(0, 1) is pi/2. The origin has
// no angle and is refused, though std::atan2 would return a value for it.
EvalValue atan2(const Values& v) {
    const double x = v[0], y = v[1];
    if (x == 0 && y == 0) return error(Kind::Div0);
    const double r = std::atan2(y, x);
    if (std::isnan(r) || std::fabs(r) > largest) return error(Kind::Num);
    return EvalValue::number(r);
}

// An integer argument of the combinatorial family: within [0, 2^53), truncated.
std::expected<std::uint64_t, Kind> whole_number(double value) {
    // The range is tested before truncation, so 3.9 becomes 3 but -0.5 is refused and not turned
    // into 0. NaN fails the comparison and is refused too.
    if (!(value >= 0 && value < two_to_53)) return std::unexpected(Kind::Num);
    return static_cast<std::uint64_t>(value);
}

// Has to accept the same range as whole_number, so that eager and node functions agree on valid
// integers.
constexpr bool whole(double value) {
    return value >= 0 && value < two_to_53;
}

// An integer argument of the combinatorial family: within [0, 2^53) (checked before the
// next argument is read), then truncated.
constexpr Parameter whole_number_parameter = number().checked(whole, Kind::Num);

// Relies on the row declaring whole_number_parameter for argument i: converting a negative or too
// large double to an unsigned integer is undefined.
std::uint64_t whole_at(const Values& v, std::size_t i) {
    return static_cast<std::uint64_t>(v[i]);
}

// How k items out of n are counted: with order ignored or kept, and with repetition barred or
// allowed.
enum class Counted : std::uint8_t { Combinations, Multisets, Permutations, Tuples };

template <Counted mode>
EvalValue combinations_permutations(const Values& v) {
    const std::uint64_t n = whole_at(v, 0), k = whole_at(v, 1);
    const std::uint64_t budget = v.context().options.limits.max_function_iterations;
    std::expected<double, Kind> result = 0.0;
    switch (mode) {
        case Counted::Combinations:
            // Must precede the call, because binomial_coefficient computes n - k unsigned, which
            // would wrap.
            if (k > n) return error(Kind::Num);
            result = binomial_coefficient(budget, n, k);
            break;
        case Counted::Multisets: {
            // Drawing nothing counts as one way, even from zero kinds. After these two tests n is
            // at least 1, so s - 1 cannot wrap and k <= s - 1 holds.
            if (n == 0 && k > 0) return error(Kind::Num);
            if (k == 0) return EvalValue::number(1);
            const std::uint64_t s = n + k;  // both below 2^53: no overflow
            // Selections with repetition number C(n + k - 1, k): COMBINA(4, 3) is C(6, 3) = 20.
            result = binomial_coefficient(budget, s - 1, k);
            break;
        }
        case Counted::Permutations: {
            if (k > n) return error(Kind::Num);
            double r = 1;
            std::uint64_t factor = n;
            // PERMUT(5, 3) is 5 * 4 * 3 = 60. No iteration budget is needed: the product is at
            // least k!, so it overflows by the 171st factor at the latest.
            for (std::uint64_t i = 0; i < k; ++i) {
                r *= static_cast<double>(factor--);
                if (!(std::fabs(r) <= largest)) return error(Kind::Num);
            }
            result = r;
            break;
        }
        case Counted::Tuples:
            // n^k arrangements with repetition: none of zero objects, one empty one.
            result = std::pow(static_cast<double>(n), static_cast<double>(k));
            break;
    }
    if (!result) return error(result.error());
    return finite_or_num(*result);
}

// Step 1 gives the factorial, step 2 the double factorial, as in 7 * 5 * 3 = 105. Overflow ends
// the loop early, and i >= 2 keeps the unsigned subtraction from wrapping.
template <std::uint64_t step>
EvalValue factorial(const Values& v) {
    double r = 1;
    for (std::uint64_t i = whole_at(v, 0); i >= 2 && std::fabs(r) <= largest; i -= step)
        r *= static_cast<double>(i);
    return finite_or_num(r);
}

// Euclid's algorithm. A zero operand yields the other one; two zeros yield 0, which must not be
// used as a divisor.
std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        const std::uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

template <bool lcm>
EvalValue gcd_lcm(const EvaluationContext& context, const EvaluationFrame& frame,
                  std::span<const Expr> args) {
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
            // A zero fixes the LCM at 0 and is kept away from the divisions below. Later numbers
            // are still range-checked.
            running = 0;
        } else {
            // Dividing first keeps the product small: for 4 and 6, 4 / 2 = 2, then 2 * 6 = 12. The
            // next test rules out uint64 overflow before the multiplication.
            const std::uint64_t reduced = running / gcd(running, *b);
            if (reduced > std::numeric_limits<std::uint64_t>::max() / *b) return error(Kind::Num);
            running = reduced * *b;
            if (running >= static_cast<std::uint64_t>(two_to_53)) return error(Kind::Num);
        }
    }
    return EvalValue::number(static_cast<double>(running));
}

// Multiplies binomials C(s + k, k) over the running sum s, so no factorial is formed. For 2, 3, 4
// the factors are 1, C(5, 3) = 10 and C(9, 4) = 126, giving 1260.
EvalValue multinomial(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args) {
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
        // By symmetry the smaller side needs fewer steps. The iteration limit applies to each
        // number separately.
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

enum class Paired : std::uint8_t { DifferenceOfSquares, SumOfSquares, SquaredDifference };

// Over the pairs of numbers at the same positions of two arrays of the same size.
template <Paired form>
EvalValue paired_sum(ArgumentView& a) {
    GRIDMINT_ARG(first, a.array(0));
    GRIDMINT_ARG(second, a.array(1));
    // Element counts are compared, not shapes; the pairing goes by index.
    if ((*first)->values.size() != (*second)->values.size()) return error(Kind::NA);
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < (*first)->values.size(); ++i) {
        const EvalValue& x = (*first)->values[i];
        const EvalValue& y = (*second)->values[i];
        // The first position holding an error decides the result, with the first array's error
        // taking precedence. Another non-number on either side drops the whole pair.
        if (x.is_error()) return x;
        if (y.is_error()) return y;
        if (!x.is_number() || !y.is_number()) continue;
        const double p = x.as_number(), q = y.as_number();
        switch (form) {
            case Paired::DifferenceOfSquares:
                sum += p * p - q * q;
                break;
            case Paired::SumOfSquares:
                sum += p * p + q * q;
                break;
            case Paired::SquaredDifference:
                sum += (p - q) * (p - q);
                break;
        }
        ++counted;
    }
    // Equal numeric arrays give SUMXMY2 = 0, but arrays without one numeric pair give this error.
    if (counted == 0) return error(Kind::Div0);
    return finite_or_num(sum);
}

EvalValue sum_of_squares(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args) {
    auto numbers =
        collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    double sum = 0;
    for (double x : *numbers) sum += x * x;
    return finite_or_num(sum);
}

// The bounds of the circular functions' arguments.
EvalValue within_one(double x, double (*f)(double)) {
    return std::fabs(x) > 1 ? error(Kind::Num) : finite_or_num(f(x));
}

constexpr Parameters one_number{number()};
constexpr Parameters whole_numbers{whole_number_parameter, whole_number_parameter};
constexpr Parameters two_arrays{array(), array()};

constexpr FunctionDescriptor family_rows[] = {
    // Trigonometric and hyperbolic functions.
    row("ACOS", arity(1), one_number, eager(of_number<[](double x) {
            return within_one(x, [](double y) { return std::acos(y); });
        }>)),
    row("ACOSH", arity(1), one_number, eager(of_number<[](double x) {
            // The two roots stand for sqrt(x^2 - 1) without squaring x, which would overflow above
            // about 1.3E+154.
            return x < 1 ? error(Kind::Num)
                         : finite_or_num(std::log(x + std::sqrt(x - 1) * std::sqrt(x + 1)));
        }>)),
    row("ACOT", arity(1), one_number, eager(of_number<acot>)),
    row("ACOTH", arity(1), one_number, eager(of_number<[](double x) {
            return std::fabs(x) <= 1 ? error(Kind::Num)
                                     : finite_or_num(0.5 * std::log((x + 1) / (x - 1)));
        }>)),
    row("ASIN", arity(1), one_number, eager(of_number<[](double x) {
            return within_one(x, [](double y) { return std::asin(y); });
        }>)),
    row("ASINH", arity(1), one_number, eager(of_number<asinh>)),
    row("ATAN", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(std::atan(x)); }>)),
    row("ATAN2", arity(2), {number(), number()}, eager(atan2)),
    row("ATANH", arity(1), one_number, eager(of_number<[](double x) {
            // The log1p argument is (1 + x) / (1 - x) - 1, which keeps the digits of a small x.
            // For 0.5 it is 2, giving 0.5 * ln 3.
            return std::fabs(x) >= 1 ? error(Kind::Num)
                                     : finite_or_num(0.5 * std::log1p(2 * x / (1 - x)));
        }>)),
    row("COS", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(std::cos(x)); }>)),
    row("COSH", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(std::cosh(x)); }>)),
    row("COT", arity(1), one_number, eager(of_number<[](double x) {
            return reciprocal(x, [](double y) { return std::tan(y); });
        }>)),
    row("COTH", arity(1), one_number, eager(of_number<[](double x) {
            return reciprocal(
                x, [](double y) { return std::tanh(y); }, false);
        }>)),
    row("CSC", arity(1), one_number, eager(of_number<[](double x) {
            return reciprocal(x, [](double y) { return std::sin(y); });
        }>)),
    row("CSCH", arity(1), one_number, eager(of_number<[](double x) {
            return reciprocal(
                x, [](double y) { return std::sinh(y); }, false);
        }>)),
    row("DEGREES", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(x * 57.29577951308232); }>)),
    row("RADIANS", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(x * 0.017453292519943295); }>)),
    row("SEC", arity(1), one_number, eager(of_number<[](double x) {
            return reciprocal(x, [](double y) { return std::cos(y); });
        }>)),
    row("SECH", arity(1), one_number, eager(of_number<[](double x) {
            // cosh is at least 1, so the zero test in reciprocal cannot fire here.
            return reciprocal(
                x, [](double y) { return std::cosh(y); }, false);
        }>)),
    row("SIN", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(std::sin(x)); }>)),
    row("SINH", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(std::sinh(x)); }>)),
    row("TAN", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(std::tan(x)); }>)),
    row("TANH", arity(1), one_number,
        eager(of_number<[](double x) { return finite_or_num(std::tanh(x)); }>)),
    // Combinatorial functions.
    row("COMBIN", arity(2), whole_numbers, eager(combinations_permutations<Counted::Combinations>)),
    row("COMBINA", arity(2), whole_numbers, eager(combinations_permutations<Counted::Multisets>)),
    row("FACT", arity(1), {whole_number_parameter}, eager(factorial<1>)),
    row("FACTDOUBLE", arity(1), {whole_number_parameter}, eager(factorial<2>)),
    row("GCD", arity(1, 255), uniform(collected()), nodes(gcd_lcm<false>)),
    row("LCM", arity(1, 255), uniform(collected()), nodes(gcd_lcm<true>)),
    row("MULTINOMIAL", arity(1, 255), uniform(collected()), nodes(multinomial)),
    row("PERMUT", arity(2), whole_numbers, eager(combinations_permutations<Counted::Permutations>)),
    row("PERMUTATIONA", arity(2), whole_numbers, eager(combinations_permutations<Counted::Tuples>)),
    // Sums of squares.
    row("SUMSQ", arity(1, 255), uniform(collected()), nodes(sum_of_squares)),
    row("SUMX2MY2", arity(2), two_arrays, lazy(paired_sum<Paired::DifferenceOfSquares>)),
    row("SUMX2PY2", arity(2), two_arrays, lazy(paired_sum<Paired::SumOfSquares>)),
    row("SUMXMY2", arity(2), two_arrays, lazy(paired_sum<Paired::SquaredDifference>)),
};

}  // namespace

std::expected<double, Kind> binomial_coefficient(std::uint64_t budget, std::uint64_t n,
                                                 std::uint64_t k) {
    // C(n, k) equals C(n, n - k), so the shorter side is multiplied out.
    const std::uint64_t m = std::min(k, n - k);
    if (m > budget)
        return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
    double r = 1;
    for (std::uint64_t i = 1; i <= m; ++i) {
        // After step i, r stands for C(n - m + i, i), a whole number; multiplying before dividing
        // keeps it exact while the product fits 53 bits. C(5, 2) runs 1 * 4 / 1 = 4, then 4 * 5 /
        // 2 = 10.
        r = (r * static_cast<double>(n - m + i)) / static_cast<double>(i);
        if (!std::isfinite(r)) return std::unexpected(Kind::Num);
    }
    return std::round(r);
}

std::span<const FunctionDescriptor> trigonometric_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
