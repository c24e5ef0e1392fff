#include "calculation/functions/number_format_render.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/unicode.hpp"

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

bool is_placeholder(char32_t c) { return c == U'#' || c == U'0'; }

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
            if (state == State::Fraction || state == State::Suffix) return std::unexpected(Kind::Unsupported);
            state = State::Fraction;
        } else if (c == U',') {
            // Only between integer placeholders; the placeholder after it is read next.
            if (state != State::Integer || at >= format.size() || !is_placeholder(static_cast<unsigned char>(format[at])))
                return std::unexpected(Kind::Unsupported);
            plan.thousands = true;
        } else if (c == U'%') {
            ++plan.percent_count;
            append_literal(plan, state, raw);
        } else if (c == U';' || c == U'@' ||
                   (c < 0x80 && refused_characters.find(static_cast<char>(c)) != std::string_view::npos)) {
            return std::unexpected(Kind::Unsupported);
        } else {
            append_literal(plan, state, raw);
        }
    }
    if (plan.integer_places == 0 && plan.fraction_places == 0) return std::unexpected(Kind::Unsupported);
    return plan;
}

}  // namespace

std::expected<std::string, Kind> render_number_format(std::string_view format, double value) {
    auto parsed = parse_format(format);
    if (!parsed) return std::unexpected(parsed.error());
    const FormatPlan& plan = *parsed;
    double v = value;
    for (std::uint32_t i = 0; i < plan.percent_count; ++i) v *= 100.0;
    if (!std::isfinite(v)) return std::unexpected(Kind::Num);
    double scale = 1.0;
    for (std::uint32_t i = 0; i < plan.fraction_places; ++i) scale *= 10.0;
    // A scale that overflows would make the product infinite or NaN (0 x inf); neither
    // may reach the integer conversion below.
    const double scaled = std::round(std::fabs(v) * scale);
    constexpr double limit = 9007199254740992.0;  // 2^53
    if (!std::isfinite(scale) || !(scaled < limit)) return std::unexpected(Kind::Num);
    const auto n = static_cast<std::uint64_t>(scaled);

    std::string digits = std::to_string(n);
    if (digits.size() <= plan.fraction_places) digits.insert(0, plan.fraction_places + 1 - digits.size(), '0');
    std::string integer = digits.substr(0, digits.size() - plan.fraction_places);
    std::string fraction = digits.substr(digits.size() - plan.fraction_places);
    if (integer.size() < plan.integer_zeros) integer.insert(0, plan.integer_zeros - integer.size(), '0');
    if (integer == "0" && plan.integer_zeros == 0 && plan.fraction_places != 0) integer.clear();
    for (std::uint32_t optional = plan.fraction_places - plan.fraction_zeros;
         optional > 0 && !fraction.empty() && fraction.back() == '0'; --optional)
        fraction.pop_back();

    std::string out;
    // No sign when every digit shown is zero: -1/3 under "0" is 0, not -0.
    if (v < 0 && n != 0) out.push_back('-');
    out += plan.prefix;
    for (std::size_t i = 0; i < integer.size(); ++i) {
        const std::size_t right = integer.size() - i;
        if (plan.thousands && i > 0 && right % 3 == 0) out.push_back(',');
        out.push_back(integer[i]);
    }
    if (!fraction.empty()) {
        out.push_back('.');
        out += fraction;
    }
    out += plan.suffix;
    return out;
}

}  // namespace gridmint::calculation::functions
