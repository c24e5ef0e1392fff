/*
 * Turns the text of numbers, booleans, dates and times into values, and answers text outside the
 * accepted grammar with a parse error or an empty optional. No state is kept between calls. The
 * float parser walks its grammar once and gathers digits on the way, so short decimals finish
 * without from_chars. The date parser trims its text, then small helpers take matched characters
 * off the front of a string_view, and characters left at the end mean failure.
 */
#include "xlsx/reader/number_text.hpp"

#include "base/unicode.hpp"
#include "workbook/date_serials.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

namespace gridmint::xlsx::reader {

std::string IntegerParseError::text() const {
    switch (kind) {
        case Kind::Empty:
            return "cannot parse integer from empty string";
        case Kind::InvalidDigit:
            return "invalid digit found in string";
        case Kind::Overflow:
            break;
    }
    return "number too large to fit in target type";
}

// A bad digit outranks overflow: the loop goes on after the value has grown too large, so a long
// number ending in a letter is InvalidDigit. `max` must be at least 9, because max - digit is
// unsigned and would wrap for a smaller one.
std::expected<std::uint64_t, IntegerParseError> parse_unsigned_decimal(std::string_view text,
                                                                       std::uint64_t max) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntegerParseError{IntegerParseError::Kind::Empty});
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::unexpected(IntegerParseError{IntegerParseError::Kind::InvalidDigit});
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit <= max without forming the product, which could wrap. With max
        // 4294967295 and value 429496729, digit 5 gives the bound 429496729 and passes, while
        // digit 6 gives 429496728 and overflows.
        if (!overflow && (value > (max - digit) / 10)) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (overflow) return std::unexpected(IntegerParseError{IntegerParseError::Kind::Overflow});
    return value;
}

std::optional<bool> parse_xml_boolean(std::string_view text) {
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    return std::nullopt;
}

namespace {

// Decimals of at most this many digits convert exactly to a whole double.
constexpr std::size_t kExactDigits = 15;
// The powers of ten a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Only `a` is folded, so `b` has to be in lower case already; a capital in `b` would never match.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

std::expected<double, FloatParseError> parse_decimal_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // The sign comes off first because from_chars takes no leading plus; it is applied again to
    // every value but "nan". A second sign is no digit, so "+-5" fails at the digit count.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (equals_ascii_ignore_case(body, "inf") || equals_ascii_ignore_case(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_ascii_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // The grammar is checked here; from_chars then does the correctly rounded conversion.
    // The digits are gathered on the way for the common short number, which is converted
    // at once (see below).
    std::size_t i = 0, digits = 0, fraction_digits = 0;
    std::uint64_t mantissa = 0;
    // Counts every digit but adds only the first 15 to the mantissa, so it cannot overflow. A
    // longer number leaves the mantissa incomplete, and the digits <= kExactDigits test below
    // keeps it from being used.
    auto take_digits = [&] {
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            if (digits < kExactDigits)
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(body[i] - '0');
            ++i, ++digits;
        }
    };
    take_digits();
    if (i < body.size() && body[i] == '.') {
        ++i;
        const std::size_t integer_digits = digits;
        take_digits();
        fraction_digits = digits - integer_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (digits == 0) return std::unexpected(FloatParseError{});
    // Up to 15 digits make a whole number below 2^53, and 10^k is exact up to k = 22, so
    // the one division by 10^k rounds the exact quotient once: the correctly rounded value
    // of the decimal, the same double from_chars gives.
    if (i == body.size() && digits <= kExactDigits &&
        fraction_digits < std::size(kExactPowersOfTen)) {
        // For "12.50" the mantissa is 1250 and fraction_digits is 2, so 1250 / 100 gives 12.5.
        const double value = static_cast<double>(mantissa) / kExactPowersOfTen[fraction_digits];
        return negative ? -value : value;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::unexpected(FloatParseError{});
    }
    if (i != body.size()) return std::unexpected(FloatParseError{});
    double value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large gives infinity; too small rounds to zero, as correct rounding asks.
        bool tiny = false;
        for (std::size_t k = 0; k < body.size(); ++k) {
            if (body[k] == 'e' || body[k] == 'E') {
                tiny = k + 1 < body.size() && body[k + 1] == '-';
                break;
            }
        }
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::unexpected(FloatParseError{});
    }
    return negative ? -value : value;
}

std::string_view trim_white_space(std::string_view text) {
    // Most values begin and end with an ASCII character that is not white space; then
    // there is nothing to trim and no character needs decoding.
    auto plain = [](char c) {
        // char may be signed, and a byte of 0x80 or more would then be negative and pass the <
        // 0x80 test.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
    };
    if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
    auto is_space_at = [&](std::size_t pos, std::size_t& length) {
        // Bytes that do not decode count as no space, so trimming stops at them and they stay in
        // the text.
        auto decoded = base::unicode::decode_utf8(text, pos);
        if (!decoded) return false;
        length = decoded->length;
        return base::unicode::is_white_space(decoded->scalar);
    };
    std::size_t start = 0;
    std::size_t length = 0;
    while (start < text.size() && is_space_at(start, length)) start += length;
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over continuation bytes (10xxxxxx) to the start of the last character. For
        // "a" and U+00A0, bytes 61 C2 A0, back goes from 2 to 1; the character there is 2 bytes
        // long and ends at 3, so end becomes 1. If it does not reach end, stray bytes follow it
        // and nothing more is cut.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
        if (!is_space_at(back, length) || back + length != end) break;
        end = back;
    }
    return text.substr(start, end - start);
}

namespace {

// The value of exactly `count` ASCII digits at the start of `text`, which they leave.
std::optional<std::uint32_t> take_digits(std::string_view& text, std::size_t count) {
    // On failure the view stays as it was; it moves only once all the digits have matched.
    if (text.size() < count) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    text.remove_prefix(count);
    return value;
}

bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// "hh:mm", then ":ss" and a fraction of seconds, each optional: the fraction of a day.
std::optional<double> take_time(std::string_view& text) {
    auto hours = take_digits(text, 2);
    if (!hours || !take(text, ':')) return std::nullopt;
    auto minutes = take_digits(text, 2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    double seconds = 0;
    if (take(text, ':')) {
        auto whole = take_digits(text, 2);
        if (!whole || *whole > 59) return std::nullopt;
        seconds = *whole;
        if (take(text, '.')) {
            // Each digit weighs a tenth of the one before: "30.25" adds 2 * 0.1 and 5 * 0.01 to
            // 30. A point with no digit after it is refused.
            double scale = 0.1;
            std::size_t digits = 0;
            while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
                seconds += (text.front() - '0') * scale;
                scale /= 10;
                text.remove_prefix(1);
                ++digits;
            }
            if (digits == 0) return std::nullopt;
        }
    }
    return (*hours * 3600.0 + *minutes * 60.0 + seconds) / 86400.0;
}

}  // namespace

std::optional<double> parse_iso_date_time(std::string_view text, workbook::DateSystem system) {
    text = trim_white_space(text);
    double serial = 0;
    // A date starts with four digits, so a colon at index 2 can only belong to a time such as
    // "13:45". The size test comes first to keep index 2 in range.
    const bool time_only = text.size() >= 3 && (text[0] == 'T' || text[2] == ':');
    if (!time_only) {
        auto year = take_digits(text, 4);
        if (!year || !take(text, '-')) return std::nullopt;
        auto month = take_digits(text, 2);
        if (!month || !take(text, '-')) return std::nullopt;
        auto day = take_digits(text, 2);
        if (!day) return std::nullopt;
        if (system == workbook::DateSystem::Excel1900 && *year == 1900 && *month == 2 &&
            *day == 29) {
            serial = 60;  // the day the 1900 system counts though the calendar lacks it
        } else {
            // The month is checked before the day so that month_length is asked only about months
            // 1 to 12.
            if (*month < 1 || *month > 12 || *day < 1 ||
                *day > workbook::month_length(*year, *month))
                return std::nullopt;
            auto date = workbook::date_to_serial(
                workbook::CivilDate{static_cast<std::int32_t>(*year), *month, *day}, system);
            if (!date) return std::nullopt;
            serial = *date;
        }
        if (text.empty()) return serial;
        if (!take(text, 'T')) return std::nullopt;
    } else {
        take(text, 'T');
    }
    auto time = take_time(text);
    if (!time) return std::nullopt;
    // The closing "Z" is dropped without shifting the time. An offset such as "+02:00" is left
    // over and fails the next test.
    take(text, 'Z');
    if (!text.empty()) return std::nullopt;
    // In the 1900 system "1900-02-29T12:00" gives 60 + 43200 / 86400, which is 60.5.
    return serial + *time;
}

}  // namespace gridmint::xlsx::reader
