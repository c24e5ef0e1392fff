/*
 * Checks conversions and exact arithmetic on decimals held as a 128-bit mantissa and a 32-bit
 * exponent of ten, and on fractions of two 128-bit integers. Results are turned into text by the
 * show overloads and compared with expected text, with "none" standing for an operation that has
 * no representable result. Small cases sit in tables whose last column is printed on failure.
 * Conversions from double are also run over thousands of generated values against a slower
 * reference that works from printed digits. Generated values come from fixed seeds, so a failure
 * repeats on the next run.
 */
#include "calculation/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using gridmint::base::i128;
using namespace gridmint::calculation;

// All 128 bits set and shifted right once while still unsigned, so a zero enters the top bit and
// the result is 2^127 - 1. Shifting after the cast would copy the sign bit and give -1. The lowest
// value is written below as -i128_max - 1.
constexpr i128 i128_max = static_cast<i128>(~static_cast<gridmint::base::u128>(0) >> 1);

// Stores the pair as given, without moving trailing zeros. Since show prints both parts, expected
// values must be written already normalised: dec(10, 0) would not match a result of (1, 1).
// Returning an optional lets table rows mix it with std::nullopt.
std::optional<Decimal> dec(i128 mantissa, std::int32_t exponent) {
    return Decimal{mantissa, exponent};
}

// (mantissa, exponent) with trailing zeros moved into the exponent.
std::optional<Decimal> normalise_for_test(std::int64_t mantissa, int exponent) {
    // The test for zero is what ends the loop for a zero mantissa, since 0 % 10 is 0 forever. As
    // an example, 1200 with exponent 0 becomes 120 and 1, then 12 and 2. Negative mantissas work
    // the same way because their remainder is also 0.
    while (mantissa != 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        ++exponent;
    }
    // Zero has a single form, (0, 0), so an exponent passed in with it is dropped.
    return Decimal{mantissa, mantissa == 0 ? 0 : exponent};
}

// Comparing text rather than the structs makes a failure print both numbers readably. The mantissa
// goes through to_decimal_string because std::to_string has no 128-bit overload.
std::string show(const std::optional<Decimal>& d) {
    if (!d) return "none";
    return "(" + gridmint::base::to_decimal_string(d->mantissa) + ", " +
           std::to_string(d->exponent) + ")";
}

// The views point at string literals, which outlive the table. An expected std::nullopt means the
// text must be rejected.
struct ParseCase {
    std::string_view text;
    std::optional<Decimal> expected;
    std::string_view why;
};

TEST(ParseDecimal, Table) {
    // In "1.50" the digits 150 carry exponent -2, and dropping the zero gives (15, -1). The limit
    // applies to the digits as written, so 10^39 in full is refused although (1, 39) would be
    // representable. The smallest exponent is spelt -2147483647 - 1 because 2147483648 does not
    // fit a 32-bit int, so negating that literal would not be an int expression.
    const ParseCase cases[] = {
        {"1.50", dec(15, -1), "trailing zero of the fraction moves into the exponent"},
        {"-0.0", dec(0, 0), "zero of either sign is (0, 0)"},
        {".5", dec(5, -1), "empty integer part"},
        {"5.", dec(5, 0), "empty fraction part"},
        {"1e3", dec(1, 3), "lower-case exponent"},
        {"1E-2", dec(1, -2), "upper-case exponent with sign"},
        {"+100", dec(1, 2), "plus sign; 100 normalises to (1, 2)"},
        {"-12.340e+1", dec(-1234, -1), "sign, fraction and signed exponent together"},
        {"0e5", dec(0, 0), "zero ignores its exponent"},
        {"007", dec(7, 0), "leading zeros"},
        {"1e0000000003", dec(1, 3), "leading zeros of the exponent"},
        {"1e2147483647", dec(1, 2147483647), "largest written exponent"},
        {"1e-2147483648", dec(1, -2147483647 - 1), "smallest written exponent"},
        {"170141183460469231731687303715884105727", dec(i128_max, 0), "largest mantissa"},
        {"-170141183460469231731687303715884105727", dec(-i128_max, 0), "its negation"},
        {"170141183460469231731687303715884105728", std::nullopt, "mantissa overflow"},
        {"1000000000000000000000000000000000000000", std::nullopt,
         "the digits overflow even though the normalised value is (1, 39)"},
        {"1e2147483648", std::nullopt, "written exponent outside 32 bits"},
        {"1e-2147483649", std::nullopt, "written exponent outside 32 bits"},
        {"1.5e-2147483648", std::nullopt, "fraction digits push the exponent out of range"},
        {"1e", std::nullopt, "exponent without digits"},
        {"1e+", std::nullopt, "exponent sign without digits"},
        {"e5", std::nullopt, "no mantissa digits"},
        {".", std::nullopt, "lone point"},
        {"1.2.3", std::nullopt, "second point"},
        {"+-5", std::nullopt, "two signs"},
        {"", std::nullopt, "empty text"},
        {"-", std::nullopt, "sign alone"},
        {" 1", std::nullopt, "spaces are not trimmed"},
        {"1 ", std::nullopt, "trailing space"},
        {"1e5E3", std::nullopt, "the first e splits; what follows must be digits"},
        {"0x10", std::nullopt, "no hexadecimal"},
        {"1,5", std::nullopt, "no decimal comma"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run reports
    // all the failing texts.
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_decimal(c.text)), show(c.expected)) << c.text << ": " << c.why;
}

// The exponent is range-checked after trailing zeros are removed. Checking it earlier
// would let normalising push it past 32 bits (10e2147483647 is 1e2147483648).
TEST(ParseDecimal, ExponentRangeIsJudgedAfterNormalising) {
    // The exponent has to be held in more than 32 bits until the zeros are gone. "1.0e-2147483648"
    // starts as 10 with exponent -2147483649, and removing one zero brings it back to -2147483648,
    // which is in range.
    const ParseCase cases[] = {
        {"10e2147483647", std::nullopt, "normalised exponent 2147483648 is out of range"},
        {"-1000e2147483645", std::nullopt, "normalised exponent 2147483648 is out of range"},
        {"100e2147483645", dec(1, 2147483647), "normalises exactly onto the largest exponent"},
        {"1.0e-2147483648", dec(1, -2147483647 - 1),
         "written minus fraction digits is below 32 bits, the normalised value is not"},
        {"0.000e-2147483648", dec(0, 0), "zero is (0, 0) whatever its exponent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_decimal(c.text)), show(c.expected)) << c.text << ": " << c.why;
}

// The expected digits are the fewest that read back as the same double, not its exact binary
// value: 0.1 gives (1, -1), although the stored number differs slightly from a tenth.
TEST(DecimalFromF64, ShortestRoundTripDigits) {
    EXPECT_EQ(show(decimal_from_f64(0.1)), show(dec(1, -1)));
    EXPECT_EQ(show(decimal_from_f64(1e20)), show(dec(1, 20)));
    EXPECT_EQ(show(decimal_from_f64(-2.5)), show(dec(-25, -1)));
    EXPECT_EQ(show(decimal_from_f64(-0.0)), show(dec(0, 0)));
    EXPECT_EQ(show(decimal_from_f64(1e-300)), show(dec(1, -300)));
    EXPECT_EQ(show(decimal_from_f64(5e-324)), show(dec(5, -324)));
    EXPECT_EQ(show(decimal_from_f64(1e38)), show(dec(1, 38)));
    EXPECT_EQ(show(decimal_from_f64(1.5e38)), show(dec(15, 37)));
    // The pair (18, 37) would fit on its own, but the number written out in full must also fit 128
    // bits. The limit is about 1.7014e38, so 1.5e38 passes and 1.8e38 gives none.
    EXPECT_EQ(decimal_from_f64(1.8e38), std::nullopt);
    EXPECT_EQ(decimal_from_f64(1e39), std::nullopt);
    EXPECT_EQ(show(decimal_from_f64(123456.789)), show(dec(123456789, -3)));
    EXPECT_EQ(show(decimal_from_f64(0.30000000000000004)), show(dec(30000000000000004, -17)));
    EXPECT_EQ(decimal_from_f64(1e300), std::nullopt);
    EXPECT_EQ(decimal_from_f64(NAN), std::nullopt);
    EXPECT_EQ(decimal_from_f64(INFINITY), std::nullopt);
    EXPECT_EQ(decimal_from_f64(-INFINITY), std::nullopt);
}

// The next xorshift state read as a double: doubles of every exponent, and the odd
// infinity or NaN.
double random_double(std::uint64_t& state) {
    // The state is advanced in place, and callers also use it directly for further values. It must
    // start nonzero: zero shifted and xored stays zero, so the sequence would never move.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double value = 0;
    // memcpy reinterprets the 64 bits without breaking the aliasing rules that a pointer cast
    // would violate.
    std::memcpy(&value, &state, sizeof value);
    return value;
}

// Integral values take a shortcut; it must give what the shortest text round trip gives.
TEST(DecimalFromF64, IntegersAgreeWithTheirShortestText) {
    // The larger values surround the points where doubles stop holding every integer:
    // 9007199254740991 is 2^53 - 1, the next listed are 2^53 and 2^53 + 2, and 4503599627370497 is
    // 2^52 + 1. 1e22 is the largest power of ten that a double holds exactly. 1200 and 10 have
    // zeros to move into the exponent.
    const double values[] = {0.0,
                             1.0,
                             -1.0,
                             10.0,
                             1200.0,
                             -97.0,
                             123456789.0,
                             1e15,
                             -1e15,
                             9007199254740991.0,
                             -9007199254740991.0,
                             4503599627370497.0,
                             9007199254740992.0,
                             9007199254740994.0,
                             1e22};
    for (double value : values) {
        // Without a precision to_chars writes the shortest round-trip digits, at most 17. With
        // sign, point and an exponent such as e-308 that is 24 characters, so 32 are enough. No
        // terminator is written, so the length must come from the end pointer.
        char buffer[32];
        auto [end, error] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        ASSERT_EQ(error, std::errc{});
        EXPECT_EQ(show(decimal_from_f64(value)),
                  show(parse_decimal(std::string_view(buffer, end - buffer))))
            << value;
    }
}

// Short decimal fractions take a shortcut too; it must agree with the text round trip for
// them, for their neighbouring doubles (long forms) and for doubles of every size.
TEST(DecimalFromF64, FractionsAgreeWithTheirShortestText) {
    // The slow reference for this test: print the shortest text, parse it, then apply the same
    // size limit that decimal_from_f64 has.
    auto via_text = [](double value) {
        char buffer[32];
        auto [end, error] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        // ASSERT_EQ cannot be used here, because it returns without a value and this lambda
        // returns one.
        EXPECT_EQ(error, std::errc{});
        auto exact = parse_decimal(std::string_view(buffer, end - buffer));
        // Written positionally the digits must fit 128 bits (up to about 1.7e38).
        i128 positional = exact ? exact->mantissa : 0;
        // Multiplies the mantissa by ten once per unit of exponent and gives none on overflow. For
        // 1e39 the first 38 steps fit and the 39th does not. A negative exponent never enters the
        // loop, and a nonzero mantissa overflows after at most 39 steps, so huge exponents cost
        // nothing.
        for (std::int32_t e = 0; exact && e < exact->exponent; ++e)
            if (__builtin_mul_overflow(positional, 10, &positional))
                return std::optional<Decimal>{};
        return exact;
    };
    // Besides ordinary fractions these include the smallest subnormal (5e-324), the smallest
    // normal double (2.2250738585072014e-308), and 4503599627370495.5, just below 2^52, where
    // neighbouring doubles are half a unit apart.
    std::vector<double> values = {0.1,
                                  0.5,
                                  -0.25,
                                  12.34,
                                  0.30000000000000004,
                                  1e-5,
                                  123456.789,
                                  1e-12,
                                  1.5e-12,
                                  0.3,
                                  2.675,
                                  1125899906842.5,
                                  0.07,
                                  1.0 / 3.0,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  4503599627370495.5,
                                  1e-300};
    // The scales and the numerators below are exact as doubles, so the single division rounds once
    // and yields the double nearest to the decimal. 19 / 1e2 is therefore the same double as the
    // literal 0.19.
    const double scales[] = {1e1, 1e2, 1e3, 1e4, 1e6, 1e9, 1e12, 1e13};
    for (std::int64_t m : {1LL, 3LL, 7LL, 19LL, 99LL, 12345LL, 999999LL, 1234567891LL,
                           112589990684261LL, 1125899906842623LL, 4503599627370495LL})
        for (double scale : scales) values.push_back(static_cast<double>(m) / scale);
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 2000; ++i) {
        // Infinities and NaN are left out, but the state has advanced anyway, so the next line
        // still adds a value.
        if (double value = random_double(state); std::isfinite(value)) values.push_back(value);
        // The remainder is below 10^8, so this gives fractions of up to three decimals, from 0 to
        // 99999.999.
        values.push_back(static_cast<double>(state % 100000000) / 1000.0);
    }
    // The size is read once before the loop. Testing values.size() each time would never end,
    // because each pass appends three more. The pushed expressions are temporaries, so a
    // reallocation cannot invalidate them.
    for (std::size_t i = 0, n = values.size(); i < n; ++i) {
        values.push_back(std::nextafter(values[i], INFINITY));
        values.push_back(std::nextafter(values[i], -INFINITY));
        values.push_back(-values[i]);
    }
    // ASSERT stops at the first mismatch instead of printing thousands. Hexfloat shows the exact
    // double, which a rounded decimal print could hide.
    for (double value : values)
        ASSERT_EQ(show(decimal_from_f64(value)), show(via_text(value))) << std::hexfloat << value;
}

// The reference: the double's exact decimal expansion (at most 767 significant digits,
// so 780 correctly rounded ones are exact), rounded at the fifteenth digit by hand,
// halves away from zero.
std::optional<Decimal> fifteen_digits_of_exact_expansion(double value) {
    if (value == 0) return Decimal{};
    // A sign, one digit, the point, 780 digits and an exponent such as e+308 take 788 characters.
    std::vector<char> buffer(1000);
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific, 780);
    EXPECT_EQ(error, std::errc{});
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    // The sign is set aside here and put back at the end, so the rounding works on the magnitude
    // and a step up always means away from zero.
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits.push_back(c);
    // std::stoi accepts the explicit sign that scientific format writes, as in +20 or -05.
    int exponent = std::stoi(std::string(text.substr(e + 1)));
    // Read as an integer, the first fifteen digits are the leading digit and fourteen decimals,
    // which is why 14 is later taken from the exponent. For 2.5 this is 250000000000000 with
    // exponent -14, and normalising gives (25, -1).
    std::int64_t head = std::stoll(digits.substr(0, 15));
    const std::string rest = digits.substr(15);
    // The first dropped digit alone decides, because the digits are exact: a 5 with only zeros
    // after it is a true half, and one with anything else after it is more.
    if (rest[0] >= '5') ++head;  // a half or more: away from zero
    // A carry out of fifteen nines makes a sixteenth digit. For 999999999999999.9 the head becomes
    // 10^15, is cut to 10^14 while the exponent goes from 14 to 15, and the result normalises to
    // (1, 15).
    if (head == 1000000000000000) {
        head /= 10;
        ++exponent;
    }
    return normalise_for_test(negative ? -head : head, exponent - 14);
}

TEST(RoundTo15Digits, AgreesWithTheExactExpansionRoundedHalfAwayFromZero) {
    // Several entries sit on or beside a rounding boundary. 100000000000000.5 is held exactly, so
    // it is a true half and must become 100000000000001. The double written 1.005 is slightly
    // below that decimal, yet its fifteen digits still round to 1.005.
    std::vector<double> values = {2.0 / 3.0,
                                  51.6615,
                                  123456.7890123456,
                                  7.123456e-9,
                                  1e15,
                                  999999999999999.9,
                                  100000000000000.5,
                                  10000000000000050.0,
                                  0.3000000000000005,
                                  0.1000000000000015,
                                  1.7976931348623157e308,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  1e-310,
                                  0.1 + 0.2,
                                  2.5,
                                  1.005,
                                  4503599627370495.5};
    // Sevenths have endlessly repeating digits unless i is a multiple of 7, so their doubles use
    // the full precision.
    for (int i = 1; i < 400; ++i) values.push_back(i / 7.0);
    // Short fractions, as typed into cells, up to six decimals and beyond.
    for (int i = 1; i < 400; ++i)
        for (double scale : {1e2, 1e3, 1e6, 1e7})
            values.push_back((i * 7919 % 1000003 + 0.5 * (i % 2)) / scale);
    // Products of short fractions, whose doubles carry digits past the fifteenth.
    for (int i = 1; i < 2000; ++i) values.push_back((i * 0.37 + 0.5) * 1.1);
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 3000; ++i) {
        if (double value = random_double(state); std::isfinite(value)) values.push_back(value);
        // Sixteen-digit decimals ending in 5: the shortest digits of their doubles are
        // mostly those sixteen, and the exact value decides.
        values.push_back(static_cast<double>((state % 1000000000000000) * 10 + 5) * 1e-12);
    }
    // As in the test above, the size is fixed before appending. Negating checks that halves move
    // away from zero on both sides.
    for (std::size_t i = 0, n = values.size(); i < n; ++i) {
        values.push_back(std::nextafter(values[i], INFINITY));
        values.push_back(-values[i]);
    }
    for (double value : values) {
        if (!std::isfinite(value)) continue;  // the neighbour of the largest double
        // The reference shares no rounding code with round_to_15_digits: it takes its digits from
        // to_chars and rounds them as text and integers.
        ASSERT_EQ(show(round_to_15_digits(value)), show(fifteen_digits_of_exact_expansion(value)))
            << std::hexfloat << value;
    }
}

TEST(DecimalToF64, NearestDouble) {
    // Plain equality is intended: the result must be the very double the compiler reads from the
    // literal, not one close to it.
    EXPECT_EQ(decimal_to_f64({15, -1}), 1.5);
    EXPECT_EQ(decimal_to_f64({-71, -1}), -7.1);
    EXPECT_EQ(decimal_to_f64({123, 20}), 1.23e22);
    EXPECT_EQ(decimal_to_f64({179769313486232, 294}), INFINITY);  // rounds past the largest double
    // One unit less in the last digit than the row above stays below the largest double, about
    // 1.79769313486231571e308, so the pair brackets the overflow point.
    EXPECT_EQ(decimal_to_f64({179769313486231, 294}), 1.79769313486231e308);
    // The value is 4.94065645841247e-324, and the literal 5e-324 names the same smallest subnormal
    // double. Far smaller values, such as 1e-400, give 0.
    EXPECT_EQ(decimal_to_f64({494065645841247, -338}), 5e-324);
    EXPECT_EQ(decimal_to_f64({1, 400}), INFINITY);
    EXPECT_EQ(decimal_to_f64({-1, 400}), -INFINITY);
    EXPECT_EQ(decimal_to_f64({1, -400}), 0.0);
    EXPECT_EQ(decimal_to_f64({0, 0}), 0.0);
}

TEST(RoundDecimalPlaces, Table) {
    using R = DecimalRounding;
    constexpr i128 u64_max = i128{std::numeric_limits<std::uint64_t>::max()};
    struct Case {
        Decimal value;
        // Wider than the exponent, so that a row can ask for a place whose exponent does not fit
        // 32 bits.
        std::int64_t places;
        R mode;
        std::optional<Decimal> expected;
        std::string_view why;
    };
    // The kept unit is 10^-places. For 1005e-3 at two places one digit is dropped, leaving 100 and
    // a rest of 5 out of 10, a half, so the mantissa becomes 101. With 5 at -400 places the unit
    // is 10^400: rounding to nearest gives zero, while rounding away from zero gives one whole
    // unit. Rows near 2^64 and 10^19 cover mantissas and units on both sides of the 64-bit limit.
    const Case cases[] = {
        {{1005, -3}, 2, R::HalfAwayFromZero, dec(101, -2), "a half goes up"},
        {{-1005, -3}, 2, R::HalfAwayFromZero, dec(-101, -2), "and away from zero below it"},
        {{1004, -3}, 2, R::HalfAwayFromZero, dec(1, 0), "below the half"},
        {{1009, -3}, 2, R::TowardZero, dec(1, 0), "toward zero drops the digits"},
        {{-1001, -3}, 2, R::AwayFromZero, dec(-101, -2), "away from zero takes any rest"},
        {{1234, 0}, -2, R::HalfAwayFromZero, dec(12, 2), "negative places round to hundreds"},
        {{15, -1}, 3, R::HalfAwayFromZero, dec(15, -1), "nothing to drop"},
        {{5, 0}, -400, R::HalfAwayFromZero, dec(0, 0), "every digit dropped, far below the half"},
        {{5, 0}, -400, R::AwayFromZero, dec(1, 400), "one unit of the kept place"},
        {{5, 0},
         -2147483648LL - 10,
         R::AwayFromZero,
         std::nullopt,
         "the unit's exponent leaves 32 bits"},
        {{999, 0}, -1, R::HalfAwayFromZero, dec(1, 3), "the carry adds a digit"},
        {{u64_max, 0},
         -1,
         R::HalfAwayFromZero,
         dec(1844674407370955162, 1),
         "the largest 64-bit mantissa"},
        {{-i128{u64_max}, 0}, -1, R::TowardZero, dec(-1844674407370955161, 1), "and its negative"},
        {{i128{u64_max} * 100 + 51, -2},
         0,
         R::HalfAwayFromZero,
         dec(i128{u64_max} + 1, 0),
         "a mantissa beyond 64 bits"},
        {{5, 0}, -19, R::AwayFromZero, dec(1, 19), "a unit of 10^19 is beyond 64 bits"},
        {{5, 0}, -18, R::HalfAwayFromZero, dec(0, 0), "10^18, the largest 64-bit unit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(round_decimal_places(c.value, c.places, c.mode)), show(c.expected)) << c.why;
}

// With subtract set the result is a - b, otherwise a + b.
struct AddCase {
    Decimal a;
    Decimal b;
    bool subtract;
    std::optional<Decimal> expected;
    std::string_view why;
};

TEST(DecimalCheckedAdd, Table) {
    // C++ has no 128-bit integer literals, so 10^38 is built by multiplication. It is the largest
    // power of ten below 2^127.
    i128 pow10_38 = 1;
    for (int i = 0; i < 38; ++i) pow10_38 *= 10;
    // Operands with different exponents are brought to the smaller one: 93e17 + 1 needs 93 x
    // 10^17, which is 9.3 x 10^18 and just over the signed 64-bit maximum of about 9.22 x 10^18.
    // The sum is then normalised, so 5 + 5 at the largest exponent becomes 1 with an exponent one
    // too high and gives none.
    const AddCase cases[] = {
        {{1, -1}, {2, -1}, false, dec(3, -1), "0.1 + 0.2"},
        {{3, -1}, {3, -1}, true, dec(0, 0), "0.3 - 0.3 is (0, 0)"},
        {{5, -1}, {5, -1}, false, dec(1, 0), "the sum is normalised"},
        {{1, 2}, {-1, 0}, false, dec(99, 0), "100 - 1 by adding a negative"},
        {{1, 38}, {1, 0}, false, dec(pow10_38 + 1, 0), "10^38 still fits 128 bits"},
        {{2, 38}, {1, 0}, false, std::nullopt, "2 x 10^38 does not"},
        {{1, 39}, {1, 0}, false, std::nullopt, "a scale of 10^39 cannot be built"},
        {{0, 0},
         {7, -2147483647 - 1},
         false,
         dec(7, -2147483647 - 1),
         "zero needs no scaling, however far apart the exponents"},
        {{5, 2147483647},
         {5, 2147483647},
         false,
         std::nullopt,
         "normalising the sum leaves the exponent range"},
        {{-i128_max, 0}, {2, 0}, true, std::nullopt, "the difference leaves 128 bits"},
        {{INT64_MAX, 0},
         {1, 0},
         false,
         dec(i128{INT64_MAX} + 1, 0),
         "64-bit operands, a sum beyond 64 bits"},
        {{INT64_MIN, 0},
         {INT64_MAX, 0},
         true,
         dec(i128{INT64_MIN} - INT64_MAX, 0),
         "64-bit operands, a difference beyond 64 bits"},
        {{1, 18},
         {1, 0},
         false,
         dec(i128{1000000000000000000} + 1, 0),
         "a scale of 10^18 stays in 64 bits"},
        {{93, 17},
         {1, 0},
         false,
         dec(i128{9300000000000000000u} + 1, 0),
         "a scaling that overflows 64 bits is done in 128"},
        {{1, 19}, {3, 0}, false, dec(i128{10000000000000000000u} + 3, 0), "a scale of 10^19"},
        {{i128{12345678901234567891u}, 0},
         {9, 0},
         false,
         dec(123456789012345679, 2),
         "trailing zeros of a mantissa beyond 64 bits"},
        {{7, -3}, {-7, -3}, false, dec(0, 0), "equal exponents cancelling"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(checked_add(c.a, c.b, c.subtract)), show(c.expected)) << c.why;
    // 1e20 + 1 is exact: 100000000000000000001.
    i128 big = 1;
    // Twenty multiplications give 10^20, the factor needed to bring (1, 20) to exponent 0. It is
    // beyond 64 bits.
    for (int i = 0; i < 20; ++i) big *= 10;
    EXPECT_EQ(show(checked_add({1, 20}, {1, 0}, false)), show(dec(big + 1, 0)));
}

TEST(NearZeroRule, SnapsOnlyExactZerosThatAreTinyInFloat) {
    // Each number carries its float and, if known, its exact decimal. add_near_zero computes both,
    // and its result can be passed on as an operand, so exactness survives a chain of additions.
    ExactNumber tenth{0.1, parse_decimal("0.1")};
    ExactNumber fifth{0.2, parse_decimal("0.2")};
    ExactNumber three_tenths{0.3, parse_decimal("0.3")};
    auto sum = add_near_zero(tenth, fifth, false);
    EXPECT_EQ(show(sum.exact), show(dec(3, -1)));
    // In floats 0.1 + 0.2 - 0.3 leaves about 5.55e-17. The exact difference is zero and the float
    // is tiny beside the operands, so the value becomes 0.
    auto difference = add_near_zero(sum, three_tenths, true);
    EXPECT_EQ(show(difference.exact), show(dec(0, 0)));
    EXPECT_EQ(difference.value, 0.0);
    // Needed besides the equality check, because -0.0 == 0.0 is true.
    EXPECT_FALSE(std::signbit(difference.value));

    // Without exact values (ieee_754, or an operand of unknown exactness) the float stays.
    double plain = (0.1 + 0.2) - 0.3;
    EXPECT_NE(plain, 0.0);
    EXPECT_NEAR(plain, 5.55e-17, 1e-18);
    // One operand without an exact value is enough to leave the result without one, so the float
    // residue is kept.
    auto inexact = add_near_zero({0.1 + 0.2, std::nullopt}, three_tenths, true);
    EXPECT_EQ(inexact.value, plain);
    EXPECT_FALSE(inexact.exact.has_value());

    // 1e20 + 1 - 1e20: the float result 0 stands; the exact 1 never replaces it.
    ExactNumber huge{1e20, decimal_from_f64(1e20)};
    ExactNumber one{1.0, decimal_from_f64(1.0)};
    // Neighbouring doubles near 1e20 are 16384 apart, so adding 1 leaves the float at 1e20 while
    // the exact part becomes 10^20 + 1. Subtracting 1e20 then gives float 0 and exact 1.
    auto up = add_near_zero(huge, one, false);
    auto back = add_near_zero(up, huge, true);
    EXPECT_EQ(back.value, 0.0);
    EXPECT_EQ(show(back.exact), show(dec(1, 0)));

    // A value of 1e300 has no exact value, so a sum including it never snaps.
    EXPECT_FALSE(add_near_zero({1e300, decimal_from_f64(1e300)}, one, false).exact);
}

TEST(NearZeroRule, ThresholdIsRelativeToTheLargerOperand) {
    // The arguments are the two operands, the float result, and a flag that permits snapping. With
    // operands of 1.0 a result of 1e-15 in size still becomes 0, while 1.1e-15 is kept. With the
    // flag off even 1e-16 stays.
    EXPECT_EQ(apply_near_zero(1.0, 1.0, 1e-15, true), 0.0);
    EXPECT_EQ(apply_near_zero(1.0, 1.0, -1e-15, true), 0.0);
    EXPECT_EQ(apply_near_zero(1.0, 1.0, 1.1e-15, true), 1.1e-15);
    EXPECT_EQ(apply_near_zero(1.0, 1.0, 1e-16, false), 1e-16);
    EXPECT_FALSE(std::signbit(apply_near_zero(1.0, 1.0, -0.0, true)));
    // A NaN result must come through unchanged, not be turned into 0.
    EXPECT_TRUE(std::isnan(apply_near_zero(1.0, 1.0, NAN, true)));
}

// Goes through create, which reduces and can refuse. Tests that write Rational{n, d} directly skip
// that step, which is how they hand the arithmetic a zero or lowest possible denominator.
std::optional<Rational> rat(i128 n, i128 d) {
    return Rational::create(n, d);
}

std::string show(const std::optional<Rational>& r) {
    if (!r) return "none";
    return gridmint::base::to_decimal_string(r->numerator) + "/" +
           gridmint::base::to_decimal_string(r->denominator);
}

TEST(Rational, CreateReducesAndMovesTheSign) {
    EXPECT_EQ(show(rat(6, -4)), "-3/2");
    EXPECT_EQ(show(rat(-6, -4)), "3/2");
    EXPECT_EQ(show(rat(0, -7)), "0/1");
    EXPECT_EQ(show(rat(1, 0)), "none");
    // Moving the sign to the numerator would mean negating -2^127, and 2^127 does not fit.
    EXPECT_EQ(show(rat(1, -i128_max - 1)), "none");
    // The lowest value is allowed as a numerator: dividing -2^127 by the common factor 2 leaves
    // -2^126 over 1.
    EXPECT_EQ(show(rat(-i128_max - 1, 2)), show(rat(-(i128{1} << 126), 1)));
}

TEST(Rational, Arithmetic) {
    EXPECT_EQ(show(to_rational({15, -1})), "3/2");
    EXPECT_EQ(show(to_rational({-3, 2})), "-300/1");
    // 10^39 exceeds 128 bits, so neither a numerator nor a denominator of that size can be built.
    EXPECT_EQ(show(to_rational({1, 39})), "none");
    EXPECT_EQ(show(to_rational({1, -39})), "none");

    EXPECT_EQ(show(checked_add(*rat(1, 6), *rat(1, 3))), "1/2");
    EXPECT_EQ(show(checked_add(*rat(1, 2), *rat(-1, 2))), "0/1");
    // A zero denominator and the one that cannot be negated are refused by the addition itself,
    // since these operands did not pass through create.
    EXPECT_EQ(show(checked_add(Rational{1, 0}, *rat(1, 2))), "none");
    EXPECT_EQ(show(checked_add(Rational{1, -i128_max - 1}, *rat(1, 2))), "none");
    EXPECT_EQ(show(checked_add(Rational{i128_max, 1}, Rational{1, 1})), "none");

    EXPECT_EQ(show(checked_div(*rat(1, 2), *rat(-3, 4))), "-2/3");
    EXPECT_EQ(show(checked_div(*rat(1, 2), Rational{})), "none");
    // Multiplying out i128_max x 2 would overflow. The answer 2/1 is reached only if the common
    // factor i128_max is cancelled first.
    EXPECT_EQ(show(checked_div(Rational{i128_max, 1}, *rat(i128_max, 2))), "2/1");

    EXPECT_EQ(show(checked_powi(*rat(2, 3), 0)), "1/1");
    EXPECT_EQ(show(checked_powi(Rational{}, 0)), "1/1");
    EXPECT_EQ(show(checked_powi(*rat(-2, 3), 3)), "-8/27");
    // 2^126 is the largest power of two that fits, so exponent 127 must give none rather than
    // wrap.
    EXPECT_EQ(show(checked_powi(Rational{2, 1}, 126)), show(rat(i128{1} << 126, 1)));
    EXPECT_EQ(show(checked_powi(Rational{2, 1}, 127)), "none");
    EXPECT_EQ(show(checked_powi(Rational{1, 1}, 4294967295u)), "1/1");
}

}  // namespace
