#include "calculation/decimal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace gridmint::calculation {

namespace {

using base::i128;
using base::u128;

constexpr i128 i128_max = static_cast<i128>(~u128{0} >> 1);
constexpr u128 i128_min_magnitude = u128{1} << 127;
constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

constexpr i128 pow10(int n) {
    i128 value = 1;
    while (n-- > 0) value *= 10;
    return value;
}

// 10^1, 10^2, 10^4, ..., 10^32: scaling by 10^k multiplies by the factors of k's bits.
constexpr std::array<i128, 6> pow10_by_bit{pow10(1), pow10(2),  pow10(4),
                                           pow10(8), pow10(16), pow10(32)};
// 10^38 is the largest power of ten a signed 128-bit integer holds.
constexpr std::int64_t max_scale = 38;

std::optional<i128> scale_by_pow10(i128 value, std::int64_t power) {
    if (value == 0) return i128{0};
    if (power > max_scale) return std::nullopt;
    for (std::size_t bit = 0; bit < pow10_by_bit.size(); ++bit) {
        if ((power >> bit) & 1) {
            if (__builtin_mul_overflow(value, pow10_by_bit[bit], &value)) return std::nullopt;
        }
    }
    return value;
}

bool fits_i64(i128 value) {
    return value >= std::numeric_limits<std::int64_t>::min() &&
           value <= std::numeric_limits<std::int64_t>::max();
}

// Removes trailing zero digits into the exponent and checks the exponent range last, so
// a value whose written form has a large exponent but trailing zeros is judged by its
// normalised exponent.
std::optional<Decimal> normalise(i128 mantissa, std::int64_t exponent) {
    if (mantissa == 0) return Decimal{};
    // Digits come off in 128-bit arithmetic only while the mantissa needs it (a 128-bit
    // remainder is a library call); the usual mantissa fits 64 bits from the start.
    while (!fits_i64(mantissa) && mantissa % 10 == 0) {
        mantissa /= 10;
        ++exponent;
    }
    if (fits_i64(mantissa)) {
        auto small = static_cast<std::int64_t>(mantissa);
        while (small % 10 == 0) {
            small /= 10;
            ++exponent;
        }
        mantissa = small;
    }
    if (exponent < i32_min || exponent > i32_max) return std::nullopt;
    return Decimal{mantissa, static_cast<std::int32_t>(exponent)};
}

// 10^0 .. 10^18, the powers of ten a signed 64-bit integer holds.
constexpr std::array<std::int64_t, 19> pow10_i64 = [] {
    std::array<std::int64_t, 19> powers{};
    std::int64_t value = 1;
    for (auto& power : powers) {
        power = value;
        if (value <= std::numeric_limits<std::int64_t>::max() / 10) value *= 10;
    }
    return powers;
}();

// The decimal m x 10^-k of a non-integral double for the least k up to max_digits (at
// most 12) at which an integer m of magnitude below 2^50 reads back to the double
// (m / 10^k, both exact doubles, rounds correctly as reading the text does), or none.
// That is the shortest round-trip form, the one the text route gives: every decimal that
// reads back to the double lies within one ulp of it, under 10^-k / 4 here, so a scale
// holds at most one such decimal (and the nearest integer to the scaled double finds it);
// a form with fewer digits would need a smaller scale, tried first, or be the power of
// ten that m then is.
// Short fractions (12.34, 0.5) are common cell values; this skips the text for them.
std::optional<Decimal> short_decimal_fraction(double value, std::int32_t max_digits = 12) {
    constexpr double below = 1125899906842624.0;  // 2^50
    constexpr double rounder =
        6755399441055744.0;  // 1.5 x 2^52: x + it - it rounds x to an integer
    double scale = 1.0;
    for (std::int32_t digits = 1; digits <= max_digits; ++digits) {
        scale *= 10.0;  // exact: powers of ten up to 10^22 are doubles
        const double scaled = value * scale;
        if (!(std::fabs(scaled) < below)) return std::nullopt;
        const double nearest = (scaled + rounder) - rounder;
        // A decimal that reads back lies within about 2^-52 of the scaled value, relatively;
        // farther off, this scale holds none and the division can be skipped.
        if (nearest == 0.0 || std::fabs(scaled - nearest) > std::fabs(scaled) * 0x1p-50) continue;
        if (nearest / scale != value) continue;
        const auto mantissa = static_cast<std::int64_t>(nearest);
        // A multiple of ten would have read back at the scale before; leave it to the text.
        if (mantissa % 10 == 0) return std::nullopt;
        return Decimal{mantissa, -digits};
    }
    return std::nullopt;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign and at least one digit, in the 32-bit range.
std::optional<std::int64_t> parse_exponent(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > i32_max + 1) return std::nullopt;
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > i32_max) return std::nullopt;
    return value;
}

bool accumulate_digits(std::string_view digits, i128& value) {
    for (char c : digits) {
        if (!is_digit(c)) return false;
        if (__builtin_mul_overflow(value, 10, &value)) return false;
        if (__builtin_add_overflow(value, c - '0', &value)) return false;
    }
    return true;
}

u128 magnitude(i128 value) {
    return value < 0 ? u128{0} - static_cast<u128>(value) : static_cast<u128>(value);
}

u128 gcd(u128 a, u128 b) {
    while (b != 0) {
        u128 rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

// sign-and-magnitude back to a signed value; none when it does not fit.
std::optional<i128> signed_value(bool negative, u128 value) {
    if (negative) {
        if (value > i128_min_magnitude) return std::nullopt;
        return static_cast<i128>(u128{0} - value);
    }
    if (value > static_cast<u128>(i128_max)) return std::nullopt;
    return static_cast<i128>(value);
}

bool valid_denominator(i128 denominator) {
    return denominator != 0 && magnitude(denominator) != i128_min_magnitude;
}

// x * y with the common factors of each numerator and the other denominator cancelled
// first, so that intermediate products stay as small as the result allows.
std::optional<Rational> checked_mul(Rational x, Rational y) {
    auto g1 = static_cast<i128>(gcd(magnitude(x.numerator), magnitude(y.denominator)));
    auto g2 = static_cast<i128>(gcd(magnitude(y.numerator), magnitude(x.denominator)));
    i128 numerator = 0;
    i128 denominator = 0;
    if (__builtin_mul_overflow(x.numerator / g1, y.numerator / g2, &numerator)) return std::nullopt;
    if (__builtin_mul_overflow(x.denominator / g2, y.denominator / g1, &denominator))
        return std::nullopt;
    return Rational::create(numerator, denominator);
}

}  // namespace

std::optional<Rational> Rational::create(i128 numerator, i128 denominator) {
    if (denominator == 0) return std::nullopt;
    if (numerator == 0) return Rational{};
    u128 num = magnitude(numerator);
    u128 den = magnitude(denominator);
    u128 divisor = gcd(num, den);
    bool negative = (numerator < 0) != (denominator < 0);
    auto reduced_num = signed_value(negative, num / divisor);
    auto reduced_den = signed_value(false, den / divisor);
    if (!reduced_num || !reduced_den) return std::nullopt;
    return Rational{*reduced_num, *reduced_den};
}

std::optional<Decimal> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::int64_t exponent = 0;
    auto split = text.find('e');
    if (split == std::string_view::npos) split = text.find('E');
    if (split != std::string_view::npos) {
        auto written = parse_exponent(text.substr(split + 1));
        if (!written) return std::nullopt;
        exponent = *written;
        text = text.substr(0, split);
    }
    auto point = text.find('.');
    std::string_view integer_part = text.substr(0, point);
    std::string_view fraction_part =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (integer_part.empty() && fraction_part.empty()) return std::nullopt;
    i128 mantissa = 0;
    if (!accumulate_digits(integer_part, mantissa) || !accumulate_digits(fraction_part, mantissa))
        return std::nullopt;
    // No text is long enough for this subtraction to leave the 64-bit range.
    exponent -= static_cast<std::int64_t>(fraction_part.size());
    return normalise(negative ? -mantissa : mantissa, exponent);
}

std::optional<Decimal> detail::decimal_from_f64_general(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // An integral double below 2^53 in magnitude is its own shortest round-trip form:
    // its neighbours are at most 1 away, so no other decimal with fewer digits reads back
    // to it. Integers are most cell values; this skips the text round trip for them.
    constexpr double exact_integers = 9007199254740992.0;  // 2^53
    if (std::fabs(value) < exact_integers && std::trunc(value) == value)
        return normalise(static_cast<i128>(static_cast<std::int64_t>(value)), 0);
    if (auto fraction = short_decimal_fraction(value)) return fraction;
    // The shortest round-trip digits come from the scientific form; fixed formatting
    // would print large doubles with all their exact binary digits (1e38 as
    // 99999999999999997748809823456034029568) instead of the shortest ones.
    std::array<char, 32> buffer;
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    if (error != std::errc{}) return std::nullopt;
    auto length = static_cast<std::size_t>(end - buffer.data());
    auto exact = parse_decimal(std::string_view(buffer.data(), length));
    // Written positionally, a positive exponent becomes trailing zero digits, which must
    // fit the mantissa too: from about 1.7e38 up a double has no exact value.
    if (exact && exact->exponent > 0 && !scale_by_pow10(exact->mantissa, exact->exponent))
        return std::nullopt;
    return exact;
}

namespace {

// Reads the text of std::to_chars in the scientific form ("-1.2345e+06") into `out`:
// the digits without sign and point, and the exponent of the first digit.
void read_scientific(const char* begin, const char* end, ShownDigits& out) {
    const char* p = begin;
    if (*p == '-') ++p;
    int count = 0;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.' && count < 17) out.digits[static_cast<std::size_t>(count++)] = *p;
    out.count = static_cast<std::uint8_t>(count);
    ++p;  // past 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // past the exponent's sign, which the scientific form always writes
    int exponent = 0;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    out.exponent = negative_exponent ? -exponent : exponent;
}

std::int64_t digits_value(const ShownDigits& d, int count) {
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value * 10 + (d.digits[static_cast<std::size_t>(i)] - '0');
    return value;
}

// Whether the positive double x is exactly n x 10^k for an odd n (a decimal ending in 5).
// Both sides are split into an odd integer and a power of two: x = m x 2^p; n x 10^k is
// (n x 5^k) x 2^k, or for k < 0 (n / 5^-k) x 2^k, which must then be an integer. So the
// powers of two must agree and the odd parts must be equal.
bool equals_odd_decimal(double x, std::int64_t n, int k) {
    int binary_exponent = 0;
    const double fraction = std::frexp(x, &binary_exponent);
    auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int p = binary_exponent - 53;
    const int zeros = std::countr_zero(m);
    m >>= zeros;
    p += zeros;
    if (p != k) return false;
    // The odd part of x is below 2^53, so a product beyond 2^60 ends the comparison.
    constexpr u128 bound = u128{1} << 60;
    u128 left = k >= 0 ? static_cast<u128>(n) : static_cast<u128>(m);
    const u128 right = k >= 0 ? static_cast<u128>(m) : static_cast<u128>(n);
    for (int j = k >= 0 ? k : -k; j > 0; --j) {
        left *= 5;
        if (left > bound) return false;
    }
    return left == right;
}

// Drops trailing zero digits (a zero value keeps none).
void trim_zeros(ShownDigits& d) {
    while (d.count > 0 && d.digits[d.count - 1u] == '0') --d.count;
}

// Adds one unit in the fifteenth digit; 999999999999999 becomes 1 with the next exponent.
void round_up_15(ShownDigits& d) {
    int i = 14;
    while (i >= 0 && d.digits[static_cast<std::size_t>(i)] == '9')
        d.digits[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
        d.digits[0] = '1';
        ++d.exponent;
    } else {
        ++d.digits[static_cast<std::size_t>(i)];
    }
    d.count = 15;
}

}  // namespace

ShownDigits shown_digits(double value) {
    ShownDigits out;
    if (!std::isfinite(value) || value == 0) return out;
    out.negative = std::signbit(value);
    std::array<char, 40> buffer;
    // The 15 digits of the exact value, correctly rounded by the standard library (halves
    // go to even there, so this serves only values that lie on no half).
    auto correctly_rounded = [&] {
        const char* end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                        std::chars_format::scientific, 14)
                              .ptr;
        read_scientific(buffer.data(), end, out);
        trim_zeros(out);
    };
    if (std::fabs(value) < std::numeric_limits<double>::min()) {
        // A subnormal has fewer bits than 15 digits need, so its shortest digits (5E-324 for
        // the smallest) are no rounding of its exact value. It lies on no half: that would
        // make it a decimal of 16 digits.
        correctly_rounded();
        return out;
    }
    const char* end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific)
                          .ptr;
    read_scientific(buffer.data(), end, out);
    // Up to 15 shortest digits are the rounding itself: a normal double lies within 2^-53
    // (relatively) of them, far closer than the half of a fifteenth digit.
    if (out.count <= 15) return out;
    // 16 or 17 shortest digits hold the rounding direction (a half that lay between them
    // and the double would itself read back, and be shorter or closer), except when they
    // end in a sixteenth digit 5: then the double lies just above, just below or exactly
    // on that half, and only its exact value tells.
    const char sixteenth = out.digits[15];
    if (sixteenth == '5' && out.count == 16) {
        if (!equals_odd_decimal(std::fabs(value), digits_value(out, 16), out.exponent - 15)) {
            correctly_rounded();
            return out;
        }
        round_up_15(out);  // exactly on the half: away from zero
    } else if (sixteenth >= '5') {
        round_up_15(out);
    }
    out.count = 15;
    trim_zeros(out);
    return out;
}

namespace {

// 10^0 .. 10^22, the powers of ten that are doubles exactly.
constexpr std::array<double, 23> exact_double_powers = [] {
    std::array<double, 23> powers{};
    double power = 1;
    for (auto& p : powers) {
        p = power;
        power *= 10;
    }
    return powers;
}();

// The 15-digit form of a value from 10^-8 up to 10^15 found by scaling it to fifteen integer
// digits by an exact power of ten, or none. The product is rounded once, by at most half
// an ulp (1/16 below 10^15), so wherever the scaled value's fraction lies farther than that
// from one half, its nearest integer is the exact value's fifteen digits rounded; near one
// half only the exact value tells, and the caller reads it.
std::optional<Decimal> fifteen_digits_by_scaling(double value) {
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-8 && magnitude < 1e15)) return std::nullopt;
    int binary_exponent = 0;
    (void)std::frexp(magnitude, &binary_exponent);
    // 10^e <= magnitude for this e or the next one (log10 2 below 0.30103).
    int k = 14 - static_cast<int>(std::floor((binary_exponent - 1) * 0.30102999566398120));
    double scaled = 0;
    for (int tries = 0; tries < 3; ++tries) {
        if (k < 0 || k >= std::ssize(exact_double_powers)) return std::nullopt;
        scaled = magnitude * exact_double_powers[static_cast<std::size_t>(k)];
        if (scaled >= 1e15) {
            --k;
        } else if (scaled < 1e14) {
            ++k;
        } else {
            break;
        }
    }
    if (!(scaled >= 1e14 && scaled < 1e15)) return std::nullopt;
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;  // exact: both lie in the same binade
    if (std::fabs(fraction - 0.5) <= 0.125) return std::nullopt;
    auto mantissa = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    std::int32_t exponent = -k;
    // At most fifteen zeros end the digits (10^15 after rounding up): off by eight, four,
    // two and one, each a division by a constant.
    const auto strip = [&](std::uint64_t power, std::int32_t digits) {
        if (mantissa % power != 0) return;
        mantissa /= power;
        exponent += digits;
    };
    strip(100000000, 8);
    strip(10000, 4);
    strip(100, 2);
    strip(10, 1);
    const auto digits = static_cast<std::int64_t>(mantissa);
    return Decimal{std::signbit(value) ? -digits : digits, exponent};
}

}  // namespace

Decimal round_to_15_digits(double value) {
    if (std::fabs(value) < 1e15 && std::trunc(value) == value)
        return *normalise(static_cast<i128>(static_cast<std::int64_t>(value)), 0);
    if (auto scaled = fifteen_digits_by_scaling(value)) return *scaled;
    // Short fractions (prices, rates) are their own 15-digit form; found without the text.
    constexpr std::int64_t fifteen_digits = 1000000000000000;
    if (auto fraction = short_decimal_fraction(value, 6);
        fraction && fraction->mantissa > -fifteen_digits && fraction->mantissa < fifteen_digits)
        return *fraction;
    const ShownDigits d = shown_digits(value);
    if (d.count == 0) return Decimal{};
    const std::int64_t mantissa = digits_value(d, d.count);
    return Decimal{d.negative ? -mantissa : mantissa, d.exponent - (d.count - 1)};
}

double decimal_to_f64(Decimal value) {
    // 10^0 .. 10^22 are exact doubles, and so is every mantissa below 2^53: one correctly
    // rounded multiplication or division then gives the nearest double.
    constexpr i128 exact_below = i128{1} << 53;
    if (value.mantissa > -exact_below && value.mantissa < exact_below && value.exponent >= -22 &&
        value.exponent <= 22) {
        const auto m = static_cast<double>(static_cast<std::int64_t>(value.mantissa));
        return value.exponent >= 0
                   ? m * exact_double_powers[static_cast<std::size_t>(value.exponent)]
                   : m / exact_double_powers[static_cast<std::size_t>(-value.exponent)];
    }
    std::string text = base::to_decimal_string(value.mantissa);
    text += 'e';
    text += std::to_string(value.exponent);
    double result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error == std::errc::result_out_of_range) {
        const double magnitude = value.exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return value.mantissa < 0 ? -magnitude : magnitude;
    }
    return result;
}

double snap_to_15_digits(double value) {
    if (!std::isfinite(value) || value == 0) return value;
    return decimal_to_f64(round_to_15_digits(value));
}

namespace {

// Whether dropping `rest` (below `unit`, the kept place) adds one unit.
template <class Unsigned>
bool rounds_up(Unsigned rest, Unsigned unit, DecimalRounding mode) {
    switch (mode) {
        case DecimalRounding::HalfAwayFromZero:
            return rest >= unit - rest;
        case DecimalRounding::TowardZero:
            return false;
        case DecimalRounding::AwayFromZero:
            return rest != 0;
    }
    return false;
}

}  // namespace

std::optional<Decimal> round_decimal_places(Decimal value, std::int64_t places,
                                            DecimalRounding mode) {
    const std::int64_t kept_exponent = -places;
    const std::int64_t shift = kept_exponent - value.exponent;
    if (shift <= 0 || value.mantissa == 0) return value;
    const bool negative = value.mantissa < 0;
    const u128 whole = magnitude(value.mantissa);
    u128 quotient = 0;
    bool up = false;
    // The usual values (15-digit forms rounded to a few places) divide in 64 bits; a
    // 128-bit division is a library call.
    if (whole <= std::numeric_limits<std::uint64_t>::max() && shift < std::ssize(pow10_i64)) {
        const auto small = static_cast<std::uint64_t>(whole);
        const auto unit = static_cast<std::uint64_t>(pow10_i64[static_cast<std::size_t>(shift)]);
        quotient = small / unit;
        up = rounds_up(small % unit, unit, mode);
    } else if (shift > max_scale) {
        // 10^shift exceeds every 128-bit mantissa more than twice: all digits go, and
        // what they held is below one half of the kept unit.
        up = mode == DecimalRounding::AwayFromZero;
    } else {
        const auto unit = static_cast<u128>(pow10(static_cast<int>(shift)));
        quotient = whole / unit;
        up = rounds_up(whole % unit, unit, mode);
    }
    if (up) ++quotient;
    if (quotient == 0) return Decimal{};
    auto mantissa = signed_value(negative, quotient);
    if (!mantissa) return std::nullopt;
    return normalise(*mantissa, kept_exponent);
}

std::optional<double> round_shown_value(double value, std::int64_t places, DecimalRounding mode) {
    auto rounded = round_decimal_places(round_to_15_digits(value), places, mode);
    if (!rounded) return std::nullopt;
    return decimal_to_f64(*rounded);
}

std::optional<Decimal> checked_add(Decimal a, Decimal b, bool subtract) {
    std::int64_t exponent = std::min(a.exponent, b.exponent);
    if (fits_i64(a.mantissa) && fits_i64(b.mantissa)) {
        // The usual operands: both mantissas scale to the common exponent within 64 bits,
        // and a sum or difference of two 64-bit values cannot overflow 128 bits. When the
        // scaling overflows, the general path below decides.
        const std::int64_t a_shift = std::int64_t{a.exponent} - exponent;
        const std::int64_t b_shift = std::int64_t{b.exponent} - exponent;
        std::int64_t left = 0;
        std::int64_t right = 0;
        if (a_shift < std::ssize(pow10_i64) && b_shift < std::ssize(pow10_i64) &&
            !__builtin_mul_overflow(static_cast<std::int64_t>(a.mantissa), pow10_i64[a_shift],
                                    &left) &&
            !__builtin_mul_overflow(static_cast<std::int64_t>(b.mantissa), pow10_i64[b_shift],
                                    &right))
            return normalise(subtract ? i128{left} - i128{right} : i128{left} + i128{right},
                             exponent);
    }
    auto left = scale_by_pow10(a.mantissa, std::int64_t{a.exponent} - exponent);
    auto right = scale_by_pow10(b.mantissa, std::int64_t{b.exponent} - exponent);
    if (!left || !right) return std::nullopt;
    if (subtract && __builtin_sub_overflow(i128{0}, *right, &*right)) return std::nullopt;
    i128 sum = 0;
    if (__builtin_add_overflow(*left, *right, &sum)) return std::nullopt;
    return normalise(sum, exponent);
}

std::optional<Rational> to_rational(Decimal value) {
    if (value.exponent >= 0) {
        auto numerator = scale_by_pow10(value.mantissa, value.exponent);
        if (!numerator) return std::nullopt;
        return Rational{*numerator, 1};
    }
    std::int64_t places = -std::int64_t{value.exponent};
    if (places > max_scale) return std::nullopt;
    return Rational::create(value.mantissa, pow10(static_cast<int>(places)));
}

std::optional<Rational> checked_add(Rational a, Rational b) {
    if (!valid_denominator(a.denominator) || !valid_denominator(b.denominator)) return std::nullopt;
    auto common = static_cast<i128>(gcd(magnitude(a.denominator), magnitude(b.denominator)));
    i128 b_share = b.denominator / common;
    i128 a_share = a.denominator / common;
    i128 left = 0;
    i128 right = 0;
    i128 numerator = 0;
    i128 denominator = 0;
    if (__builtin_mul_overflow(a.numerator, b_share, &left) ||
        __builtin_mul_overflow(b.numerator, a_share, &right) ||
        __builtin_add_overflow(left, right, &numerator) ||
        __builtin_mul_overflow(a.denominator, b_share, &denominator))
        return std::nullopt;
    return Rational::create(numerator, denominator);
}

std::optional<Rational> checked_div(Rational a, Rational b) {
    if (b.numerator == 0) return std::nullopt;
    if (!valid_denominator(a.denominator) || !valid_denominator(b.denominator)) return std::nullopt;
    // Move the divisor's sign onto its denominator so that its numerator is positive.
    i128 divisor_num = b.numerator;
    i128 divisor_den = b.denominator;
    if (divisor_num < 0 && (__builtin_sub_overflow(i128{0}, divisor_num, &divisor_num) ||
                            __builtin_sub_overflow(i128{0}, divisor_den, &divisor_den)))
        return std::nullopt;
    // a / b = (a.num / a.den) * (divisor_den / divisor_num)
    return checked_mul(a, Rational{divisor_den, divisor_num});
}

std::optional<Rational> checked_powi(Rational r, std::uint32_t n) {
    if (!valid_denominator(r.denominator)) return std::nullopt;
    Rational result{1, 1};
    Rational base = r;
    while (n != 0) {
        if (n & 1) {
            auto product = checked_mul(result, base);
            if (!product) return std::nullopt;
            result = *product;
        }
        n >>= 1;
        // Square only while bits remain: a final squaring could overflow needlessly.
        if (n != 0) {
            auto square = checked_mul(base, base);
            if (!square) return std::nullopt;
            base = *square;
        }
    }
    return result;
}

double apply_near_zero(double a, double b, double r, bool exact_result_is_zero) noexcept {
    if (!exact_result_is_zero) return r;
    if (r == 0.0 || std::fabs(r) <= 1e-15 * std::max(std::fabs(a), std::fabs(b))) return 0.0;
    return r;
}

ExactNumber add_near_zero(const ExactNumber& a, const ExactNumber& b, bool subtract) {
    ExactNumber result;
    result.value = subtract ? a.value - b.value : a.value + b.value;
    if (a.exact && b.exact) result.exact = checked_add(*a.exact, *b.exact, subtract);
    bool exact_zero = result.exact && result.exact->mantissa == 0;
    result.value = apply_near_zero(a.value, b.value, result.value, exact_zero);
    return result;
}

}  // namespace gridmint::calculation
