/*
 * Turns texts into complex numbers, computes on them and writes the results back as text or plain
 * numbers. A row's kernel reads its arguments with parse_complex_text, hands ComplexValue to a
 * function returning Complex (a value or an error kind), and rendered converts that into the cell
 * value. Products, quotients, whole powers and reciprocals go through scaled, multiply or inverse,
 * and leave. The suffix travels with the value, and operations on several numbers demand that it
 * agrees. Work stops at the first error met, so the order in which arguments are read decides
 * which error is shown.
 */
#include "calculation/functions/complex_number.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
using Complex = std::expected<ComplexValue, Kind>;

constexpr double ln2 = 0.6931471805599453;
// Outside these two bounds clamped_exp answers infinity or 0 without calling exp.
constexpr double exp_upper = 709.782712893384;
constexpr double exp_lower = -744.4400719213812;

// The callers pass 32-bit values, so the 64-bit addition cannot overflow before the clamp. A scale
// that has run out of range sticks at the limit instead of wrapping to the opposite sign.
std::int32_t saturating_sum(std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        a + b, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Optional sign, digits with at most one point (a digit somewhere), an optional exponent.
std::optional<double> parse_plain_number(std::string_view text) {
    // The sign is taken off by hand because from_chars refuses a leading plus. The scan that
    // follows settles the grammar first, since from_chars alone would also accept words such as
    // "inf" and "nan" or stop early at trailing text.
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Set for a negative exponent. from_chars reports overflow and underflow with the same code,
    // so this flag tells them apart: "1e-400" becomes 0, while "1e400" becomes infinity, which
    // finite_part then refuses.
    bool tiny = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) tiny = body[i++] == '-';
        std::size_t exponent_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" are no numbers.
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range)
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    else if (ec != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    return negative ? -value : value;
}

// Both malformed text and a number too large for a double end as "#NUM!".
std::expected<double, Kind> finite_part(std::string_view text) {
    auto x = parse_plain_number(text);
    if (!x || !std::isfinite(*x)) return std::unexpected(Kind::Num);
    return *x;
}

// The scaled form: (re * 2^scale, im * 2^scale).
struct ScaledComplex {
    double re;
    double im;
    std::int32_t scale;
};

// The e for which x = m * 2^e with |m| in [0.5, 1): 3 is 0.75 * 2^2 and gives 2, while 0.25 gives
// -1. Zero has no such exponent and is reported as 0, which callers must allow for.
int part_exponent(double x) {
    if (x == 0) return 0;
    int e = 0;
    std::frexp(x, &e);
    return e;
}

// The mantissas are brought to [0.5, 1) by the exponent of the larger non-zero part. A
// zero part takes no part in the choice: counted as exponent 0 it would keep a small
// mantissa small, and repeated products would underflow to 0 (2^1000 as 0, 1 / 1E-200i as
// a division by zero).
ScaledComplex normalize_scaled(double a, double b, std::int32_t k) {
    // Two zeros offer no exponent to choose, so they pass through with the scale as given.
    // Otherwise (3, 4) at scale 0 has part exponents 2 and 3, takes s = 3 and becomes (0.375, 0.5)
    // at scale 3.
    if (a == 0 && b == 0) return {a, b, k};
    const int s = a == 0   ? part_exponent(b)
                  : b == 0 ? part_exponent(a)
                           : std::max(part_exponent(a), part_exponent(b));
    return {std::scalbn(a, -s), std::scalbn(b, -s), saturating_sum(k, s)};
}

ScaledComplex scaled(const ComplexValue& z) {
    return normalize_scaled(z.re, z.im, 0);
}

// Expects normalised operands: with every part below 1 in magnitude, each sum of two products
// stays below 2 and cannot overflow. Normalising the result again restores that condition for the
// next multiplication.
ScaledComplex multiply(const ScaledComplex& a, const ScaledComplex& b) {
    return normalize_scaled(a.re * b.re - a.im * b.im, b.re * a.im + a.re * b.im,
                            saturating_sum(a.scale, b.scale));
}

// 1 / z of a normalised z; none when its squared modulus is 0.
std::optional<ScaledComplex> inverse(const ScaledComplex& z) {
    // The reciprocal is the conjugate over the squared modulus, which is at least 0.25 for a
    // normalised non-zero z. For 2, held as 0.5 at scale 2, d is 0.25 and the quotient 2 at scale
    // -2, which normalises to 0.5 at scale 0.
    const double d = std::fma(z.re, z.re, z.im * z.im);
    if (d == 0) return std::nullopt;
    // The smallest 32-bit integer has no positive counterpart, so negating it would overflow; the
    // largest one stands in.
    const std::int32_t k = z.scale == std::numeric_limits<std::int32_t>::min()
                               ? std::numeric_limits<std::int32_t>::max()
                               : -z.scale;
    return normalize_scaled(z.re / d, -z.im / d, k);
}

// The common exit of the computations: an infinity or a NaN in either part becomes "#NUM!" here,
// so the formulas need no overflow checks of their own.
Complex finite_complex(double re, double im, std::uint8_t suffix) {
    if (!std::isfinite(re) || !std::isfinite(im)) return std::unexpected(Kind::Num);
    return ComplexValue{re, im, suffix};
}

// Applies the scale at last. A result too large turns infinite and so into "#NUM!", while one too
// small fades to 0 without an error.
Complex leave(const ScaledComplex& z, std::uint8_t suffix) {
    return finite_complex(std::scalbn(z.re, z.scale), std::scalbn(z.im, z.scale), suffix);
}

// Needs at least one operand. All parts are divided by 2^s, s being the largest part exponent but
// not below 0, so that partial sums stay in range when only the total does, as in 1E308 + 1E308 -
// 1E308. The total is scaled back at the end.
Complex complex_sum(std::span<const ComplexValue> operands) {
    int s = 0;
    for (const auto& z : operands) s = std::max({s, part_exponent(z.re), part_exponent(z.im)});
    struct Neumaier {
        // t is the running sum and c gathers the low digits each addition drops, taken from
        // whichever of t and x is smaller. Adding 1, 1E100, 1 and -1E100 leaves t = 0 and c = 2,
        // so t + c gives 2 where a plain sum gives 0.
        double t = 0, c = 0;
        void add(double x) {
            const double next = t + x;
            c += std::fabs(t) >= std::fabs(x) ? (t - next) + x : (x - next) + t;
            t = next;
        }
    } re, im;
    for (const auto& z : operands) {
        if (z.suffix != operands[0].suffix) return std::unexpected(Kind::Value);
        re.add(std::scalbn(z.re, -s));
        im.add(std::scalbn(z.im, -s));
    }
    return finite_complex(std::scalbn(re.t + re.c, s), std::scalbn(im.t + im.c, s),
                          operands[0].suffix);
}

// Needs at least one operand, whose suffix the others must match. The running product stays in
// scaled form throughout, so only the final result has to fit a double.
Complex complex_product(std::span<const ComplexValue> operands) {
    ScaledComplex product = scaled(operands[0]);
    for (const auto& z : operands.subspan(1)) {
        if (z.suffix != operands[0].suffix) return std::unexpected(Kind::Value);
        product = multiply(product, scaled(z));
    }
    return leave(product, operands[0].suffix);
}

Complex complex_divide(const ComplexValue& z1, const ComplexValue& z2) {
    if (z1.suffix != z2.suffix) return std::unexpected(Kind::Value);
    // Tested after the suffixes, so dividing by a zero with the other suffix is "#VALUE!" and not
    // "#DIV/0!".
    if (z2.re == 0 && z2.im == 0) return std::unexpected(Kind::Div0);
    auto reciprocal = inverse(scaled(z2));
    if (!reciprocal) return std::unexpected(Kind::Div0);
    return leave(multiply(scaled(z1), *reciprocal), z1.suffix);
}

Complex complex_sqrt(const ComplexValue& z) {
    if (z.re == 0 && z.im == 0) return z;
    // Scaling by the larger part exponent keeps the modulus r in range even when both parts are
    // near the largest double.
    const int s = std::max(part_exponent(z.re), part_exponent(z.im));
    const double x = std::scalbn(z.re, -s), y = std::scalbn(z.im, -s);
    const double r = std::hypot(x, y);
    // q is the root of the modulus. An odd s leaves one factor 2 under the root, and the shift
    // rounds down for negative s as well: s = 3 gives sqrt(2r) * 2, and s = -3 gives sqrt(2r) *
    // 2^-2. For 3+4i, r = 0.625 and s = 3, so q = 2.236, the root of 5.
    const double q = std::scalbn(std::sqrt(r * (s % 2 != 0 ? 2.0 : 1.0)), s >> 1);
    const double c = x / r;
    double re, im;
    // The half-angle formula is chosen by the sign of the real part so that it adds and never
    // cancels; the other part follows by division. For 3+4i, c = 0.6 gives re = 2 and im = 4 / 4 =
    // 1. For -4, c = -1 gives t = 2, re = 0 and im = 2. The imaginary part takes the sign of z.im,
    // so the real part is never negative.
    if (z.re >= 0) {
        re = q * std::sqrt((c + 1) / 2);
        im = z.im / (2 * re);
    } else {
        const double t = q * std::sqrt((1 - c) / 2);
        re = std::fabs(z.im) / (2 * t);
        im = std::copysign(t, z.im);
    }
    return finite_complex(re, im, z.suffix);
}

double clamped_exp(double x) {
    if (x > exp_upper) return std::numeric_limits<double>::infinity();
    if (x < exp_lower) return 0.0;
    return std::exp(x);
}

// m must be the larger magnitude of the two parts and not 0. Working with the ratio avoids
// squaring large parts: for 3+4i, m = 4 and the ratio 0.75 give ln 4 + 0.5 * ln 1.5625 = 1.609,
// which is ln 5.
double log_modulus(const ComplexValue& z, double m) {
    const double ratio = std::min(std::fabs(z.re), std::fabs(z.im)) / m;
    return std::log(m) + 0.5 * std::log1p(ratio * ratio);
}

Complex complex_power(const EvaluationContext& context, const EvaluationFrame& frame,
                      const ComplexValue& z, double p) {
    // Below 2^63 in magnitude the cast to a 64-bit integer further down is defined. Writing the
    // test in the negative also catches a NaN.
    if (!(std::fabs(p) < 9223372036854775808.0)) return std::unexpected(Kind::Num);
    if (z.re == 0 && z.im == 0) {
        // Zero to the power 0 is an error here, whereas any other base to the power 0 gives 1.
        if (p <= 0) return std::unexpected(Kind::Num);
        return ComplexValue{0, 0, z.suffix};
    }
    if (std::trunc(p) == p) {
        const auto n = static_cast<std::int64_t>(p);
        if (n == 0) return ComplexValue{1, 0, z.suffix};
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        auto& counters = frame.work();
        const auto limit = context.options.limits.max_function_iterations;
        // The magnitude is formed in unsigned arithmetic, where negation cannot overflow.
        std::uint64_t bits =
            n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        // Whole powers use repeated squaring, one round per binary digit of the exponent. For 5
        // (binary 101) the first round puts z into result, the second only squares the base, and
        // the third multiplies z by z^4. Each round counts against the frame's
        // function_iterations, so the limit covers all functions charging that counter.
        ScaledComplex base = scaled(z), result{1, 0, 0};
        while (true) {
            if (counters.function_iterations >= limit)
                return std::unexpected(iteration_limit_error);
            ++counters.function_iterations;
            if (bits & 1u) result = multiply(result, base);
            bits >>= 1;
            // Leaving before the squaring spares a last product that nothing would use.
            if (bits == 0) break;
            base = normalize_scaled(base.re * base.re - base.im * base.im,
                                    base.re * base.im + base.re * base.im,
                                    saturating_sum(base.scale, base.scale));
            if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        }
        // A negative power is inverted once at the end, still in scaled form. For 2^-1050 the loop
        // reaches 2^1050, beyond any double but held as 0.5 at scale 1051, and the reciprocal then
        // fits as a subnormal number.
        if (n < 0) {
            auto reciprocal = inverse(result);
            if (!reciprocal) return std::unexpected(Kind::Div0);
            result = *reciprocal;
        }
        return leave(result, z.suffix);
    }
    if (auto stop = charge_iteration(context, frame)) return std::unexpected(*stop);
    const double m = std::max(std::fabs(z.re), std::fabs(z.im));
    const double log_r = log_modulus(z, m);
    const double theta = std::atan2(z.im, z.re);
    // Adding 2 pi / |theta| to the power turns the angle by a full circle, so the power is reduced
    // to that period before the cosine and sine; the modulus still uses the full p. For z = i the
    // period is 4: p = -0.5 becomes 3.5, and the angle 1.75 pi points the same way as -pi / 4. A
    // theta so small that the period is infinite needs no reduction.
    double angle_power = p;
    if (p != 0 && theta != 0) {
        const double period = 6.283185307179586 / std::fabs(theta);
        if (std::isfinite(period)) {
            angle_power = std::fmod(p, period);
            if (angle_power < 0) angle_power += std::fabs(period);
        }
    }
    double c = std::cos(theta * angle_power), s = std::sin(theta * angle_power);
    // Multiplies v by |z|^p inside the exponent, so a large modulus and a small cosine or sine can
    // balance before anything overflows. Zero is passed through because its logarithm is not
    // finite.
    auto scale = [&](double v) {
        return v == 0 ? v : std::copysign(clamped_exp(p * log_r + std::log(std::fabs(v))), v);
    };
    c = scale(c);
    s = scale(s);
    // A sine part of -0.0 is replaced by plain 0.
    return finite_complex(c, s == 0 ? 0.0 : s, z.suffix);
}

Complex complex_exp(const ComplexValue& z) {
    // Splits e^re into 2^n * g, with g roughly between 1 and 2, and applies 2^n only after
    // multiplying by the cosine and sine. For re = 1, n = 1 and g = 1.359. Once n saturates, g
    // itself grows infinite and the result is "#NUM!", also where a sine of 0 makes it a NaN.
    const std::int32_t n = saturating_i32(std::floor(z.re / ln2));
    const double g = std::exp(z.re - n * ln2);
    return finite_complex(std::scalbn(std::cos(z.im) * g, n), std::scalbn(std::sin(z.im) * g, n),
                          z.suffix);
}

Complex complex_ln(const ComplexValue& z) {
    const double m = std::max(std::fabs(z.re), std::fabs(z.im));
    // Zero has no logarithm; past this test log_modulus may divide by m.
    if (m == 0) return std::unexpected(Kind::Num);
    return finite_complex(log_modulus(z, m), std::atan2(z.im, z.re), z.suffix);
}

// An error kind passes through as an error value. The text is measured against the byte limit
// after it has been built.
EvalValue rendered(const EvaluationContext& context, const Complex& z) {
    if (!z) return error(z.error());
    std::string text = format_complex(*z);
    if (text.size() > context.options.limits.max_text_bytes) return error(text_bytes_error);
    return EvalValue::text(std::move(text));
}

// COMPLEX checks its real and imaginary numbers before it reads the suffix.
EvalValue complex_of_parts(ArgumentView& a) {
    GRIDMINT_ARG(re, a.number(0));
    GRIDMINT_ARG(im, a.number(1));
    // The bound is exclusive, so 1E308 itself is refused, and the negated form refuses a NaN as
    // well.
    if (!(std::fabs(*re) < 1.0E308) || !(std::fabs(*im) < 1.0E308)) return error(Kind::Num);
    std::uint8_t suffix = 0;
    if (a.size() == 3) {
        GRIDMINT_ARG(letter, a.text(2));
        // The suffix is compared exactly: "J" and "I" are "#VALUE!".
        if (*letter == "j")
            suffix = 1;
        else if (*letter != "i")
            return error(Kind::Value);
    }
    return rendered(a.context(), ComplexValue{*re, *im, suffix});
}

// IMSUM and IMPRODUCT: every value of every argument, an empty cell of a larger area
// counting as 0.
EvalValue list_form(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args, bool product) {
    std::uint64_t counter = 0;
    auto values =
        collect_argument_values(context, frame, args, counter, SheetSpanPolicy::SpanUnsupported);
    if (!values) return error(values.error());
    std::vector<ComplexValue> operands;
    operands.reserve(values->size());
    std::size_t blanks = 0;
    for (const auto& collected : *values) {
        if (auto stop = charge_iteration(context, frame)) return error(*stop);
        // Only a blank from a reference to more than one cell is set aside. A blank given directly
        // or by a single-cell reference goes on through text conversion and parsing like any other
        // value.
        if (collected.value.is_blank() && collected.indirect && !collected.single_cell) {
            ++blanks;
            continue;
        }
        auto text = runtime::coerce_to_text(collected.value);
        if (!text) return error(text.error());
        auto z = parse_complex_text(*text);
        if (!z) return error(z.error());
        operands.push_back(*z);
    }
    // The blanks are added last, with the suffix of the first real operand, so that they cannot
    // cause a suffix mismatch: 3+4j beside a blank stays a sum in j. A single blank still makes a
    // product 0.
    const std::uint8_t suffix = operands.empty() ? 0 : operands[0].suffix;
    operands.insert(operands.end(), blanks, ComplexValue{0, 0, suffix});
    // Also upholds the condition that complex_sum and complex_product rely on, since both read
    // operands[0].
    if (operands.empty()) return error(Kind::Value);
    return rendered(context, product ? complex_product(operands) : complex_sum(operands));
}

// The functions of one complex number.
template <auto f>
EvalValue of_complex(const Values& v) {
    auto z = parse_complex_text(v.text(0));
    if (!z) return error(z.error());
    return f(v.context(), *z);
}

// IMDIV and IMSUB: the first number is parsed before the second is read.
template <bool divide>
EvalValue quotient_or_difference(ArgumentView& a) {
    GRIDMINT_ARG(first, a.text(0));
    GRIDMINT_ARG(z1, parse_complex_text(*first));
    GRIDMINT_ARG(second, a.text(1));
    GRIDMINT_ARG(z2, parse_complex_text(*second));
    if (divide) return rendered(a.context(), complex_divide(*z1, *z2));
    // A quotient has this check inside complex_divide; the difference is formed right here and
    // must check for itself.
    if (z1->suffix != z2->suffix) return error(Kind::Value);
    return rendered(a.context(), finite_complex(z1->re - z2->re, z1->im - z2->im, z1->suffix));
}

// The base is read and parsed before the power is evaluated, so a malformed base hides an error in
// the second argument.
EvalValue power_of_complex(ArgumentView& a) {
    GRIDMINT_ARG(base, a.text(0));
    GRIDMINT_ARG(z, parse_complex_text(*base));
    GRIDMINT_ARG(p, a.number(1));
    return rendered(a.context(), complex_power(a.context(), a.frame(), *z, *p));
}

// clang-format off
constexpr FunctionDescriptor complex_number_rows[] = {
    row("COMPLEX", arity(2, 3), {number(), number(), text()}, lazy(complex_of_parts)).tier(6),
    row("IMABS", arity(1), {text()}, eager(of_complex<[](const EvaluationContext&, const ComplexValue& z) {
            // hypot does not overflow on the squares of large parts, as a plain root of their sum
            // would.
            return finite_or_num(std::hypot(z.re, z.im));
        }>)).tier(6),
    row("IMAGINARY", arity(1), {text()}, eager(of_complex<[](const EvaluationContext&, const ComplexValue& z) {
            return EvalValue::number(z.im);
        }>)).tier(6),
    row("IMARGUMENT", arity(1), {text()}, eager(of_complex<[](const EvaluationContext&, const ComplexValue& z) {
            // atan2 would answer 0 for the origin, which has no angle, so the case is caught
            // first.
            if (z.re == 0 && z.im == 0) return error(Kind::Div0);
            return EvalValue::number(std::atan2(z.im, z.re));
        }>)).tier(6),
    row("IMCONJUGATE", arity(1), {text()}, eager(of_complex<[](const EvaluationContext& context, const ComplexValue& z) {
            // A real number gets the imaginary part -0.0, which format_complex treats as 0, so 5
            // is still written as 5.
            return rendered(context, ComplexValue{z.re, -z.im, z.suffix});
        }>)).tier(6),
    row("IMDIV", arity(2), {text(), text()}, lazy(quotient_or_difference<true>)).tier(6),
    row("IMEXP", arity(1), {text()}, eager(of_complex<[](const EvaluationContext& context, const ComplexValue& z) {
            return rendered(context, complex_exp(z));
        }>)).tier(6),
    row("IMLN", arity(1), {text()}, eager(of_complex<[](const EvaluationContext& context, const ComplexValue& z) {
            return rendered(context, complex_ln(z));
        }>)).tier(6),
    row("IMPOWER", arity(2), {text(), number()}, lazy(power_of_complex)).tier(6),
    row("IMPRODUCT", arity(1, 255), uniform(collected()), nodes(with_mode<list_form, true>)).tier(6),
    row("IMREAL", arity(1), {text()}, eager(of_complex<[](const EvaluationContext&, const ComplexValue& z) {
            return EvalValue::number(z.re);
        }>)).tier(6),
    row("IMSQRT", arity(1), {text()}, eager(of_complex<[](const EvaluationContext& context, const ComplexValue& z) {
            return rendered(context, complex_sqrt(z));
        }>)).tier(6),
    row("IMSUB", arity(2), {text(), text()}, lazy(quotient_or_difference<false>)).tier(6),
    row("IMSUM", arity(1, 255), uniform(collected()), nodes(with_mode<list_form, false>)).tier(6),
};
// clang-format on

}  // namespace

std::expected<ComplexValue, CalculationErrorKind> parse_complex_text(std::string_view text) {
    // White space is refused anywhere in the text, at the ends as well as around the sign.
    if (text.empty() || text.find_first_of(" \t\n\f\r") != std::string_view::npos)
        return std::unexpected(Kind::Num);
    const char last = text.back();
    if (last != 'i' && last != 'j') {
        GRIDMINT_TRY_BIND(x, finite_part(text));
        // A text without a suffix counts as written with i, so 5 does not combine with 3j.
        return ComplexValue{*x, 0, 0};
    }
    const std::uint8_t suffix = last == 'j' ? 1 : 0;
    const std::string_view body = text.substr(0, text.size() - 1);
    // A bare suffix, with or without a sign, stands for a coefficient of 1.
    if (body.empty() || body == "+") return ComplexValue{0, 1, suffix};
    if (body == "-") return ComplexValue{0, -1, suffix};
    if (body.size() == 1) {
        GRIDMINT_TRY_BIND(im, finite_part(body));
        return ComplexValue{0, *im, suffix};
    }
    std::size_t split = 0;
    // Searches from the right for the sign between the two parts, skipping one that belongs to an
    // exponent and stopping before position 0, where a sign belongs to the first number. In
    // "-1E-5+2i" the split falls on the plus; in "1E-5i" there is none and the number is purely
    // imaginary.
    for (std::size_t p = body.size() - 1; p >= 1; --p) {
        if ((body[p] == '+' || body[p] == '-') && body[p - 1] != 'E' && body[p - 1] != 'e') {
            split = p;
            break;
        }
    }
    if (split == 0) {
        GRIDMINT_TRY_BIND(im, finite_part(body));
        return ComplexValue{0, *im, suffix};
    }
    GRIDMINT_TRY_BIND(re, finite_part(body.substr(0, split)));
    // A sign with nothing after it is a coefficient of 1, as in "3-i". Otherwise the sign stays
    // with the second part and parse_plain_number reads it.
    if (split == body.size() - 1) return ComplexValue{*re, body[split] == '-' ? -1.0 : 1.0, suffix};
    GRIDMINT_TRY_BIND(im, finite_part(body.substr(split)));
    return ComplexValue{*re, *im, suffix};
}

std::string format_complex(const ComplexValue& z) {
    std::string out;
    // With no imaginary part the suffix is dropped, so a result such as 0 in j is written as plain
    // 0 and reads back with i.
    if (z.im == 0) {
        runtime::append_number_display_text(out, z.re);
        return out;
    }
    if (z.re != 0) {
        runtime::append_number_display_text(out, z.re);
        out.push_back(z.im < 0 ? '-' : '+');
    } else if (z.im < 0) {
        out.push_back('-');
    }
    // The sign has been written already, so only the magnitude follows, and a magnitude of 1 is
    // left out: (3, -1) with suffix j becomes "3-j", and (0, -2.5) becomes "-2.5j".
    if (std::fabs(z.im) != 1) runtime::append_number_display_text(out, std::fabs(z.im));
    out.push_back(z.suffix == 1 ? 'j' : 'i');
    return out;
}

namespace {

// This and the next three functions combine real functions of the two parts. When cosh or sinh
// overflows, the part is infinite, or a NaN if the other factor is 0, and finite_complex answers
// "#NUM!".
Complex complex_sin(const ComplexValue& z) {
    return finite_complex(std::sin(z.re) * std::cosh(z.im), std::cos(z.re) * std::sinh(z.im),
                          z.suffix);
}

Complex complex_cos(const ComplexValue& z) {
    return finite_complex(std::cos(z.re) * std::cosh(z.im), -(std::sin(z.re) * std::sinh(z.im)),
                          z.suffix);
}

Complex complex_sinh(const ComplexValue& z) {
    return finite_complex(std::sinh(z.re) * std::cos(z.im), std::cosh(z.re) * std::sin(z.im),
                          z.suffix);
}

Complex complex_cosh(const ComplexValue& z) {
    return finite_complex(std::cosh(z.re) * std::cos(z.im), std::sinh(z.re) * std::sin(z.im),
                          z.suffix);
}

// tan z = (sin x cos x + i sinh y cosh y) / (cos^2 x + sinh^2 y), whose denominator keeps
// its digits where cos 2x + cosh 2y would cancel; far from the real axis tan z is +-i to
// within the last bit, and the real part decays as 4 sin x cos x e^-2|y|. The cotangent
// has sin^2 x in the denominator and the imaginary part negated.
Complex complex_tan(const ComplexValue& z, bool cotangent) {
    const double s = std::sin(z.re), c = std::cos(z.re);
    const double sign = cotangent ? -1.0 : 1.0;
    // This branch also keeps large imaginary parts away from sinh and cosh, whose overflow would
    // leave infinity over infinity below.
    if (std::fabs(z.im) > 20)
        return finite_complex(4 * s * c * std::exp(-2 * std::fabs(z.im)),
                              sign * std::copysign(1.0, z.im), z.suffix);
    const double sh = std::sinh(z.im);
    const double below = cotangent ? s : c;
    const double d = below * below + sh * sh;
    // Reached by the cotangent at 0, where both sin 0 and sinh 0 vanish.
    if (d == 0) return std::unexpected(Kind::Num);
    return finite_complex(s * c / d, sign * (sh * std::cosh(z.im)) / d, z.suffix);
}

// Passes an earlier error on unchanged. Dividing in scaled form keeps the squared modulus of a
// large value from overflowing. A zero is "#NUM!" here, unlike the "#DIV/0!" of complex_divide, so
// the cosecant of 0 is "#NUM!".
Complex reciprocal(const Complex& z) {
    if (!z) return z;
    auto inverted = inverse(scaled(*z));
    if (!inverted) return std::unexpected(Kind::Num);
    return leave(*inverted, z->suffix);
}

Complex scaled_log(const ComplexValue& z, double ln_base) {
    GRIDMINT_TRY_BIND(ln, complex_ln(z));
    return finite_complex(ln->re / ln_base, ln->im / ln_base, z.suffix);
}

}  // namespace

std::expected<ComplexValue, CalculationErrorKind> complex_elementary(ComplexFunction function,
                                                                     const ComplexValue& z) {
    switch (function) {
        case ComplexFunction::Sin:
            return complex_sin(z);
        case ComplexFunction::Cos:
            return complex_cos(z);
        case ComplexFunction::Tan:
            return complex_tan(z, false);
        case ComplexFunction::Cot:
            return complex_tan(z, true);
        case ComplexFunction::Sec:
            return reciprocal(complex_cos(z));
        case ComplexFunction::Csc:
            return reciprocal(complex_sin(z));
        case ComplexFunction::Sinh:
            return complex_sinh(z);
        case ComplexFunction::Cosh:
            return complex_cosh(z);
        case ComplexFunction::Sech:
            return reciprocal(complex_cosh(z));
        case ComplexFunction::Csch:
            return reciprocal(complex_sinh(z));
        case ComplexFunction::Log10:
            return scaled_log(z, 2.302585092994046);
        case ComplexFunction::Log2:
            return scaled_log(z, ln2);
    }
    // Reached only for a value that is none of the enumerators.
    return std::unexpected(Kind::Num);
}

namespace {

// The function is a template argument, so each instance is a plain kernel that fits a table row.
template <ComplexFunction function>
EvalValue elementary_member(const Values& v) {
    auto z = parse_complex_text(v.text(0));
    if (!z) return error(z.error());
    return rendered(v.context(), complex_elementary(function, *z));
}

constexpr Row elementary(std::string_view name, EagerKernel kernel) {
    return row(name, arity(1), {text()}, eager(kernel)).tier(6);
}

constexpr FunctionDescriptor elementary_rows[] = {
    elementary("IMCOS", elementary_member<ComplexFunction::Cos>),
    elementary("IMCOSH", elementary_member<ComplexFunction::Cosh>),
    elementary("IMCOT", elementary_member<ComplexFunction::Cot>),
    elementary("IMCSC", elementary_member<ComplexFunction::Csc>),
    elementary("IMCSCH", elementary_member<ComplexFunction::Csch>),
    elementary("IMLOG10", elementary_member<ComplexFunction::Log10>),
    elementary("IMLOG2", elementary_member<ComplexFunction::Log2>),
    elementary("IMSEC", elementary_member<ComplexFunction::Sec>),
    elementary("IMSECH", elementary_member<ComplexFunction::Sech>),
    elementary("IMSIN", elementary_member<ComplexFunction::Sin>),
    elementary("IMSINH", elementary_member<ComplexFunction::Sinh>),
    elementary("IMTAN", elementary_member<ComplexFunction::Tan>),
};

}  // namespace

// The span refers to a constant table with static lifetime, so it may be kept.
std::span<const FunctionDescriptor> complex_rows() {
    return complex_number_rows;
}

std::span<const FunctionDescriptor> complex_elementary_rows() {
    return elementary_rows;
}

}  // namespace gridmint::calculation::functions
