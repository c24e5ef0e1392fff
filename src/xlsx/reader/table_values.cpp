/*
 * Checks attribute text of table filters and sorts against fixed lexical forms and turns unsigned
 * decimals into numbers. The date-time check trims white space, splits at "T", takes the zone off
 * the end and hands the two remaining parts to the date and time checks. Nothing here keeps state
 * or reports a reason: a refusal is just false or an empty optional.
 */
#include "xlsx/reader/table_values.hpp"

namespace gridmint::xlsx::reader {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_xml_space(std::string_view text) {
    while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
    return text;
}

// The value is at most `max` before each step and the callers pass no more than 32 bits, so the
// 64-bit product cannot overflow. With a maximum of 65535, "65536" reaches 6553, then 65536, and
// is refused. A lone "+" is refused as empty.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

// Exactly `count` digits; their value.
std::optional<std::uint32_t> fixed_digits(std::string_view text, std::size_t count) {
    if (text.size() != count) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// The remainder of a decimal text divided by `divisor`, digit by digit (years may be long).
std::uint32_t remainder_of(std::string_view digits, std::uint32_t divisor) {
    // Keeping only the remainder bounds the number however long the year is. For "1900" and 400 it
    // runs 1, 19, 190, then 1900 % 400 = 300.
    std::uint32_t rest = 0;
    for (char c : digits) rest = (rest * 10 + static_cast<std::uint32_t>(c - '0')) % divisor;
    return rest;
}

bool valid_date(std::string_view date) {
    // A leading minus is the year's sign, so it goes before the hyphens are counted; exactly two
    // must remain.
    if (!date.empty() && date.front() == '-') date.remove_prefix(1);
    const std::size_t first = date.find('-');
    if (first == std::string_view::npos) return false;
    const std::size_t second = date.find('-', first + 1);
    if (second == std::string_view::npos || date.find('-', second + 1) != std::string_view::npos)
        return false;
    const std::string_view year = date.substr(0, first);
    if (year.size() < 4) return false;
    bool all_zero = true;
    for (char c : year) {
        if (!is_digit(c)) return false;
        if (c != '0') all_zero = false;
    }
    // Year zero is refused, and leading zeros may only pad to four digits: "0099" passes, "02024"
    // does not.
    if (all_zero || (year.size() > 4 && year.front() == '0')) return false;
    const auto month = fixed_digits(date.substr(first + 1, second - first - 1), 2);
    const auto day = fixed_digits(date.substr(second + 1), 2);
    // The month range must be settled first, because days_in_month answers 31 for a month it does
    // not know.
    if (!month || *month < 1 || *month > 12 || !day || *day < 1) return false;
    return *day <= days_in_month(year, *month);
}

bool valid_time(std::string_view time) {
    const std::size_t first = time.find(':');
    if (first == std::string_view::npos) return false;
    const std::size_t second = time.find(':', first + 1);
    if (second == std::string_view::npos || time.find(':', second + 1) != std::string_view::npos)
        return false;
    const auto hours = fixed_digits(time.substr(0, first), 2);
    const auto minutes = fixed_digits(time.substr(first + 1, second - first - 1), 2);
    std::string_view seconds_text = time.substr(second + 1);
    std::string_view fraction;
    if (const std::size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
        fraction = seconds_text.substr(dot + 1);
        seconds_text = seconds_text.substr(0, dot);
        // A point needs at least one digit after it, so "10:00:05." is refused.
        if (fraction.empty()) return false;
        for (char c : fraction)
            if (!is_digit(c)) return false;
    }
    const auto seconds = fixed_digits(seconds_text, 2);
    if (!hours || !minutes || !seconds || *minutes > 59 || *seconds > 59) return false;
    // Hour 24 is accepted only as the very end of a day: "24:00:00.000" passes, "24:00:00.5" does
    // not. With no fraction the search finds nothing and the time passes.
    if (*hours < 24) return true;
    if (*hours > 24 || *minutes != 0 || *seconds != 0) return false;
    return fraction.find_first_not_of('0') == std::string_view::npos;
}

// Expects text that starts at its sign, as the caller cuts it; the sign itself is not looked at
// here. Offsets end at 14:00, so "+14:30" is refused.
bool valid_zone(std::string_view zone) {
    if (zone.size() != 6 || zone[3] != ':') return false;
    const auto hours = fixed_digits(zone.substr(1, 2), 2);
    const auto minutes = fixed_digits(zone.substr(4, 2), 2);
    if (!hours || !minutes || *minutes > 59) return false;
    return *hours < 14 || (*hours == 14 && *minutes == 0);
}

}  // namespace

std::optional<std::uint16_t> parse_unsigned16(std::string_view text) {
    auto value = parse_unsigned(text, 0xFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> parse_unsigned32(std::string_view text) {
    auto value = parse_unsigned(text, 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

bool validate_xsd_double(std::string_view text) {
    text = trim_xml_space(text);
    if (text == "INF" || text == "-INF" || text == "NaN") return true;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool digit_seen = false;
    bool point_seen = false;
    for (; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            digit_seen = true;
        } else if (text[i] == '.' && !point_seen) {
            point_seen = true;
        } else {
            break;
        }
    }
    // The digit may stand on either side of the point: "5." and ".5" pass, "." does not. A second
    // point stops the loop and then fails as a missing exponent letter.
    if (!digit_seen) return false;
    if (i == text.size()) return true;
    if (text[i] != 'e' && text[i] != 'E') return false;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs digits, so "1e" and "1e+" are refused.
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (!is_digit(text[i])) return false;
    return true;
}

// The year must hold digits only, since the remainders are taken without checking; valid_date has
// done so before it calls. Year 1900 divides by 4 and by 100 but not by 400, so its February has
// 28 days.
std::uint32_t days_in_month(std::string_view year_digits, std::uint32_t month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2: {
            const bool leap =
                (remainder_of(year_digits, 4) == 0 && remainder_of(year_digits, 100) != 0) ||
                remainder_of(year_digits, 400) == 0;
            return leap ? 29 : 28;
        }
        default:
            return 31;
    }
}

bool validate_xsd_date_time(std::string_view text) {
    text = trim_xml_space(text);
    const std::size_t t = text.find('T');
    if (t == std::string_view::npos || text.find('T', t + 1) != std::string_view::npos)
        return false;
    const std::string_view date = text.substr(0, t);
    std::string_view time = text.substr(t + 1);
    if (!time.empty() && time.back() == 'Z') {
        // The search covers only the text after "T", so the hyphens of the date are never taken
        // for a zone sign.
        time.remove_suffix(1);
    } else if (const std::size_t sign = time.find_last_of("+-"); sign != std::string_view::npos) {
        if (!valid_zone(time.substr(sign))) return false;
        time = time.substr(0, sign);
    }
    return valid_date(date) && valid_time(time);
}

}  // namespace gridmint::xlsx::reader
