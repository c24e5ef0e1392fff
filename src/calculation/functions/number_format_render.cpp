#include "calculation/functions/number_format_render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/decimal.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// The parsed format: literal text around the placeholders.
struct FormatPlan {
    std::string prefix;
    std::uint32_t integer_places = 0;
    std::uint32_t integer_zeros = 0;
    std::uint32_t fraction_places = 0;
    std::uint32_t fraction_zeros = 0;
    std::uint32_t percent_count = 0;
    bool thousands = false;
    std::string suffix;
};

enum class State : std::uint8_t { Prefix, Integer, Fraction, Suffix };

// Characters that stand for date and time parts, exponents, text and fill placeholders
// and bracketed sections: none of them is rendered.
constexpr std::string_view refused_characters = "dmyhsegDMYHSEG?*_[]";

struct Scalar {
    char32_t value;
    std::size_t length;
};

Scalar scalar_at(std::string_view text, std::size_t at) {
    auto decoded = base::unicode::decode_utf8(text, at);
    if (!decoded) return {U'\uFFFD', 1};
    return {decoded->scalar, decoded->length};
}

void append_literal(FormatPlan& plan, State& state, std::string_view literal) {
    if (state == State::Prefix) {
        plan.prefix.append(literal);
    } else {
        plan.suffix.append(literal);
        state = State::Suffix;
    }
}

bool is_placeholder(char32_t c) {
    return c == U'#' || c == U'0';
}

std::expected<FormatPlan, Kind> parse_format(std::string_view format) {
    FormatPlan plan;
    State state = State::Prefix;
    std::size_t at = 0;
    while (at < format.size()) {
        const Scalar s = scalar_at(format, at);
        const std::string_view raw = format.substr(at, s.length);
        at += s.length;
        const char32_t c = s.value;
        if (c == U'"') {
            std::size_t close = format.find('"', at);
            if (close == std::string_view::npos) return std::unexpected(Kind::Unsupported);
            append_literal(plan, state, format.substr(at, close - at));
            at = close + 1;
        } else if (c == U'\\') {
            if (at >= format.size()) return std::unexpected(Kind::Unsupported);
            const Scalar escaped = scalar_at(format, at);
            append_literal(plan, state, format.substr(at, escaped.length));
            at += escaped.length;
        } else if (is_placeholder(c)) {
            if (state == State::Suffix) return std::unexpected(Kind::Unsupported);
            if (state == State::Fraction) {
                ++plan.fraction_places;
                if (c == U'0') ++plan.fraction_zeros;
            } else {
                ++plan.integer_places;
                if (c == U'0') ++plan.integer_zeros;
                state = State::Integer;
            }
        } else if (c == U'.') {
            if (state == State::Fraction || state == State::Suffix)
                return std::unexpected(Kind::Unsupported);
            state = State::Fraction;
        } else if (c == U',') {
            // Only between integer placeholders; the placeholder after it is read next.
            if (state != State::Integer || at >= format.size() ||
                !is_placeholder(static_cast<unsigned char>(format[at])))
                return std::unexpected(Kind::Unsupported);
            plan.thousands = true;
        } else if (c == U'%') {
            ++plan.percent_count;
            append_literal(plan, state, raw);
        } else if (c == U';' || c == U'@' ||
                   (c < 0x80 &&
                    refused_characters.find(static_cast<char>(c)) != std::string_view::npos)) {
            return std::unexpected(Kind::Unsupported);
        } else {
            append_literal(plan, state, raw);
        }
    }
    if (plan.integer_places == 0 && plan.fraction_places == 0)
        return std::unexpected(Kind::Unsupported);
    return plan;
}

// |value| x 100^percent_count rounded to fraction_places decimals, halves away from zero,
// decided on the value's 15-digit form: 1.005 is a double just below 1.005, yet it shows
// as 1.005 and renders as 1.01 under "0.00", as ROUND(1.005, 2) is 1.01. The percent
// scaling shifts that decimal, so it adds no float error either. Num when the result
// reaches 2^53, and for more than 308 places (10^places is no double), whatever the value.
std::expected<std::uint64_t, Kind> rounded_magnitude(double value, const FormatPlan& plan) {
    if (!std::isfinite(value) || plan.fraction_places > 308) return std::unexpected(Kind::Num);
    const Decimal shown = round_to_15_digits(value);
    if (shown.mantissa == 0) return 0;
    const std::int64_t places = plan.fraction_places;
    const std::int64_t exponent =
        std::int64_t{shown.exponent} + 2 * std::int64_t{plan.percent_count};
    // The scaled value is at least 10^(exponent + places), past 2^53 from 10^16 on; this
    // keeps the shifted exponent within 32 bits and the power below within 16 factors.
    if (exponent + places >= 16) return std::unexpected(Kind::Num);
    const Decimal scaled{shown.mantissa, static_cast<std::int32_t>(exponent)};
    auto rounded = round_decimal_places(scaled, places, DecimalRounding::HalfAwayFromZero);
    if (!rounded) return std::unexpected(Kind::Num);
    if (rounded->mantissa == 0) return 0;
    // The rounded decimal is a multiple of 10^-places: n is its mantissa times the power of
    // ten left over.
    const base::i128 mantissa = rounded->mantissa;
    auto n = static_cast<std::uint64_t>(mantissa < 0 ? -mantissa : mantissa);
    for (std::int64_t i = rounded->exponent + places; i > 0; --i)
        if (__builtin_mul_overflow(n, 10, &n)) return std::unexpected(Kind::Num);
    constexpr std::uint64_t limit = std::uint64_t{1} << 53;
    if (n >= limit) return std::unexpected(Kind::Num);
    return n;
}

}  // namespace

std::expected<std::string, Kind> render_number_format(std::string_view format, double value) {
    GRIDMINT_TRY_BIND(parsed, parse_format(format));
    const FormatPlan& plan = *parsed;
    GRIDMINT_TRY_BIND(magnitude, rounded_magnitude(value, plan));
    const std::uint64_t n = *magnitude;

    // The digits of n padded on the left with "0" to at least places + 1 digits (places is
    // at most 308); the last `places` of them are the fraction.
    std::array<char, 330> padded;
    const std::size_t places = plan.fraction_places;
    char* const first = padded.data() + places + 1;
    const char* const last = std::to_chars(first, padded.data() + padded.size(), n).ptr;
    const auto count = static_cast<std::size_t>(last - first);
    const std::size_t padding = count > places ? 0 : places + 1 - count;
    std::fill(first - padding, first, '0');
    const std::string_view digits(first - padding, count + padding);
    std::string_view integer = digits.substr(0, digits.size() - places);
    std::string_view fraction = digits.substr(integer.size());
    // The integer digits are padded on the left to integer_zeros digits; a lone zero is
    // dropped when no "0" asks for it and a fraction follows (".5" for 0.5 under "#.#").
    const std::size_t zeros =
        plan.integer_zeros > integer.size() ? plan.integer_zeros - integer.size() : 0;
    if (integer == "0" && plan.integer_zeros == 0 && places != 0) integer = {};
    for (std::size_t optional = places - plan.fraction_zeros;
         optional > 0 && fraction.ends_with('0'); --optional)
        fraction.remove_suffix(1);

    std::string out;
    const std::size_t width = zeros + integer.size();
    out.reserve(plan.prefix.size() + plan.suffix.size() + width + width / 3 + fraction.size() + 2);
    // No sign when every digit shown is zero: -1/3 under "0" is 0, not -0.
    if (value < 0 && n != 0) out.push_back('-');
    out += plan.prefix;
    if (plan.thousands) {
        for (std::size_t i = 0; i < width; ++i) {
            if (i > 0 && (width - i) % 3 == 0) out.push_back(',');
            out.push_back(i < zeros ? '0' : integer[i - zeros]);
        }
    } else {
        out.append(zeros, '0');
        out += integer;
    }
    if (!fraction.empty()) {
        out.push_back('.');
        out += fraction;
    }
    out += plan.suffix;
    return out;
}

}  // namespace gridmint::calculation::functions
