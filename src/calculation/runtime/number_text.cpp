/*
 * Turns spreadsheet text into a double by trying looser readings in turn: a plain decimal, a
 * decimal with its decorations stripped, then a date or time. The date path cuts the trimmed text
 * into a small fixed array of typed parts, matches them by position against the date layouts, and
 * passes the index after the date to the time matcher, which must use up the rest. Matching looks
 * only at shape; date_serial then resolves the year and checks the calendar. The parts are views
 * into the caller's text, and no state is kept between calls.
 */
#include "calculation/runtime/number_text.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/ascii.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::runtime {

namespace {

using Kind = CalculationErrorKind;
namespace ascii = base::ascii;
using workbook::date_to_serial;
using workbook::month_length;
using workbook::serial_to_date;

bool is_digit(char c) {
    return ascii::is_digit(c);
}

// ---------------------------------------------------------------------------------------
// Decorated decimals

// "1,234,567.5" without its separators, or none when a separator is out of place: the
// integer digits split at every comma into a first group of one to three digits and
// groups of exactly three, and a point, when written, followed by fraction digits.
std::optional<std::string> without_group_separators(std::string_view s) {
    // The exponent is cut off first so that the comma rules apply to the mantissa alone; it is
    // appended unchanged at the end for parse_number_text to judge.
    const std::size_t exponent_at = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, exponent_at);
    const std::string_view exponent =
        exponent_at == std::string_view::npos ? std::string_view() : s.substr(exponent_at);
    const std::size_t point = mantissa.find('.');
    const std::string_view integer = mantissa.substr(0, point);
    std::string out;
    out.reserve(s.size());
    std::size_t groups = 0;
    // For "1,234,567" the groups "1", "234" and "567" build "1234567". The counter does not
    // advance on the break, so it ends at 2, the number of commas.
    for (std::size_t start = 0;; ++groups) {
        const std::size_t comma = integer.find(',', start);
        const std::string_view group = integer.substr(start, comma - start);
        const bool first = groups == 0;
        // The empty test refuses a leading, doubled or trailing comma.
        if (group.empty() || group.size() > 3 || (!first && group.size() != 3)) return std::nullopt;
        for (char c : group)
            if (!is_digit(c)) return std::nullopt;
        out += group;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // No comma among the integer digits means that the one which brought the text here sits in the
    // fraction or the exponent, as in "1.5,000".
    if (groups == 0) return std::nullopt;
    if (point != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(point + 1);
        if (fraction.empty()) return std::nullopt;
        for (char c : fraction)
            if (!is_digit(c)) return std::nullopt;
        out.push_back('.');
        out += fraction;
    }
    if (exponent.find(',') != std::string_view::npos) return std::nullopt;
    out += exponent;
    return out;
}

// A decimal that begins with a digit or a point, finite.
std::optional<double> unsigned_decimal(std::string_view body) {
    // A second sign or dollar that decorated_number left in place, as in "--5", is refused here.
    if (body.empty() || !(is_digit(body[0]) || body[0] == '.')) return std::nullopt;
    std::optional<double> parsed;
    if (body.find(',') != std::string_view::npos) {
        auto rebuilt = without_group_separators(body);
        if (!rebuilt) return std::nullopt;
        parsed = parse_number_text(*rebuilt);
    } else {
        parsed = parse_number_text(body);
    }
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    return parsed;
}

// Trims both ends, but the callers pass text whose end is already trimmed, so only the front
// changes.
std::string_view trim_front(std::string_view s) {
    return trim_white_space(s);
}

// Strips decorations from the outside in: parentheses, percent, then sign and dollar. "($5%)"
// shrinks to "$5%", "$5" and "5" and yields -0.05. The text must not be empty, because front() is
// read at once; read_number_text returns before the call in that case.
std::optional<double> decorated_number(std::string_view s) {
    bool parentheses = false, percent = false, minus = false, sign = false, currency = false;
    if (s.front() == '(') {
        if (s.size() < 2 || s.back() != ')') return std::nullopt;
        s = trim_white_space(s.substr(1, s.size() - 2));
        parentheses = true;
    } else if (s.back() == ')') {
        return std::nullopt;
    }
    // Only one percent sign is taken: in "%8%" the leading one stays and unsigned_decimal refuses
    // it.
    if (!s.empty() && s.back() == '%') {
        s = trim_white_space(s.substr(0, s.size() - 1));
        percent = true;
    } else if (!s.empty() && s.front() == '%') {
        s = trim_front(s.substr(1));
        percent = true;
    }
    // One sign and one dollar, in either order; spaces may follow the dollar.
    for (int i = 0; i < 2 && !s.empty(); ++i) {
        // Inside parentheses a sign is left in place, so "(-5)" is no number. Nothing is trimmed
        // after a sign, so "- 5" is none either.
        if ((s.front() == '+' || s.front() == '-') && !sign && !parentheses) {
            sign = true;
            minus = s.front() == '-';
            s.remove_prefix(1);
        } else if (s.front() == '$' && !currency) {
            currency = true;
            s = trim_front(s.substr(1));
        }
    }
    auto x = unsigned_decimal(s);
    if (!x) return std::nullopt;
    double value = *x;
    if (parentheses || minus) value = -value;
    if (percent) value /= 100.0;
    return value;
}

// ---------------------------------------------------------------------------------------
// Dates and times

enum class Piece : std::uint8_t { Digits, Word, Space, Mark };

// Digits, Word and Space parts span a whole run of like characters, while a Mark is a single
// character.
struct Part {
    Piece piece;
    std::string_view text;
};

// A date-and-time text has few parts; anything longer is no date.
constexpr std::size_t max_parts = 24;

// The queries accept an index past count and answer null or false, so the matchers can probe for
// optional parts without checking the length first.
struct Parts {
    std::array<Part, max_parts> items{};
    std::size_t count = 0;

    const Part* at(std::size_t i) const { return i < count ? &items[i] : nullptr; }
    bool is(std::size_t i, Piece piece) const { return i < count && items[i].piece == piece; }
    bool mark(std::size_t i, char c) const {
        return is(i, Piece::Mark) && items[i].text.front() == c;
    }
    bool digits(std::size_t i, std::size_t least, std::size_t most) const {
        return is(i, Piece::Digits) && items[i].text.size() >= least &&
               items[i].text.size() <= most;
    }
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// "1/31 2:30" becomes the seven parts 1, /, 31, space, 2, : and 30. One character outside the
// accepted classes, or a 25th part, refuses the whole text.
std::optional<Parts> split(std::string_view s) {
    Parts parts;
    std::size_t at = 0;
    while (at < s.size()) {
        if (parts.count == max_parts) return std::nullopt;
        const char c = s[at];
        std::size_t end = at + 1;
        Piece piece;
        if (is_digit(c)) {
            while (end < s.size() && is_digit(s[end])) ++end;
            piece = Piece::Digits;
        } else if (ascii::is_letter(c)) {
            while (end < s.size() && ascii::is_letter(s[end])) ++end;
            piece = Piece::Word;
        } else if (is_blank(c)) {
            while (end < s.size() && is_blank(s[end])) ++end;
            piece = Piece::Space;
        } else if (c == '/' || c == '-' || c == ',' || c == ':' || c == '.') {
            piece = Piece::Mark;
        } else {
            return std::nullopt;
        }
        parts.items[parts.count++] = {piece, s.substr(at, end - at)};
        at = end;
    }
    return parts;
}

// Expects digits only, and few enough for 64 bits: date and clock fields are limited to four
// digits, and match_time cuts fractions to 15.
std::int64_t number_of(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

constexpr std::array<std::string_view, 12> month_names = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// 1 to 12 for a month's name in full or its first three letters, in any case; else 0.
std::uint32_t month_of(const Part* part) {
    if (part == nullptr || part->piece != Piece::Word) return 0;
    for (std::size_t i = 0; i < month_names.size(); ++i) {
        const std::string_view name = month_names[i];
        if (ascii::equal_ignore_case(part->text, name) ||
            (part->text.size() == 3 && ascii::equal_ignore_case(part->text, name.substr(0, 3))))
            return static_cast<std::uint32_t>(i + 1);
    }
    return 0;
}

// A date matched by shape only: month and day may still be out of range, as in "13/45". The length
// of year_digits matters as well as its value: empty means that no year was written, and
// date_serial reads "24" as 2024 but refuses "024".
struct DateParts {
    std::optional<std::int64_t> year;  // none: today's year
    std::string_view year_digits;
    std::uint32_t month = 0;
    std::int64_t day = 0;
    // Index of the first part after the date; equal to the part count when nothing follows.
    std::size_t next = 0;
};

// A separator between the parts of a date: "-", "/" or spaces.
bool is_date_separator(const Parts& parts, std::size_t i) {
    return parts.mark(i, '-') || parts.mark(i, '/') || parts.is(i, Piece::Space);
}

// Runs of spaces match whatever their length, while marks must be the same character. Part a must
// exist; b may lie past the end.
bool same_separator(const Parts& parts, std::size_t a, std::size_t b) {
    return parts.is(b, parts.items[a].piece) &&
           (parts.items[a].piece == Piece::Space ||
            parts.items[a].text.front() == parts.items[b].text.front());
}

// Returns on the first layout that fits. A fit does not mean that the entire text is a date: the
// caller has to deal with the parts from next on.
std::optional<DateParts> match_date(const Parts& parts) {
    DateParts d;
    // 2024-01-31, 2024/1/31
    if (parts.digits(0, 4, 4) && (parts.mark(1, '-') || parts.mark(1, '/')) &&
        parts.digits(2, 1, 2) && same_separator(parts, 1, 3) && parts.digits(4, 1, 2)) {
        d.year_digits = parts.items[0].text;
        d.month = static_cast<std::uint32_t>(number_of(parts.items[2].text));
        d.day = number_of(parts.items[4].text);
        d.next = 5;
        return d;
    }
    // 1/31/2024, 1-31-24, 1/31
    if (parts.digits(0, 1, 2) && (parts.mark(1, '-') || parts.mark(1, '/')) &&
        parts.digits(2, 1, 2)) {
        d.month = static_cast<std::uint32_t>(number_of(parts.items[0].text));
        d.day = number_of(parts.items[2].text);
        d.next = 3;
        // With another separator next stays at 3, which lets "1/31 2:30" go on to a time, while
        // "1/31-24" fails in read_date_time_text.
        if (same_separator(parts, 1, 3) && parts.digits(4, 1, 4)) {
            d.year_digits = parts.items[4].text;
            d.next = 5;
        }
        return d;
    }
    // 31-Jan-2024, 31 Jan 2024, 31-Jan
    if (parts.digits(0, 1, 2) && is_date_separator(parts, 1) && month_of(parts.at(2)) != 0) {
        d.day = number_of(parts.items[0].text);
        d.month = month_of(parts.at(2));
        d.next = 3;
        if (same_separator(parts, 1, 3) && parts.digits(4, 1, 4)) {
            d.year_digits = parts.items[4].text;
            d.next = 5;
        }
        return d;
    }
    // Jan 31, 2024; January 31 2024; Jan-2024; Jan-31 (a day) or Jan-45 (a year)
    if (month_of(parts.at(0)) != 0 && is_date_separator(parts, 1) && parts.digits(2, 1, 4)) {
        d.month = month_of(parts.at(0));
        const std::string_view number = parts.items[2].text;
        d.next = 3;
        if (number.size() == 4) {
            d.year_digits = number;
            d.day = 1;
            return d;
        }
        d.day = number_of(number);
        // In "Jan 31, 2024" i moves from 3 past the comma to 4 and past the space to 5, where the
        // year stands. Without a comma, the separator must be spaces or repeat the first one, as
        // in "Jan-31-2024".
        std::size_t i = 3;
        if (parts.mark(i, ',')) ++i;
        if (parts.is(i, Piece::Space) || (i == 3 && same_separator(parts, 1, 3))) ++i;
        if (i > 3 && parts.digits(i, 1, 4)) {
            d.year_digits = parts.items[i].text;
            d.next = i + 1;
            return d;
        }
        // No year: a number that can be no day of the month is the year, on the 1st.
        if (d.day < 1 || d.day > 31) {
            // date_serial expands this like other two-digit years, so "Jan-45" becomes 1 January
            // 1945.
            d.year_digits = number;
            d.day = 1;
        }
        return d;
    }
    return std::nullopt;
}

// Settles the year, then the month, then the day, because the day check needs both. A day that
// does not exist gives Value; a real day for which date_to_serial has no serial gives Num.
std::expected<double, Kind> date_serial(const DateParts& d, const TextReading& reading) {
    std::int64_t year = 0;
    if (d.year_digits.empty()) {
        if (!reading.today_serial) return std::unexpected(Kind::Value);
        const auto today = serial_to_date(reading.date_system, *reading.today_serial);
        if (!today) return std::unexpected(Kind::Value);
        year = today->year;
    } else if (d.year_digits.size() <= 2) {
        const std::int64_t yy = number_of(d.year_digits);
        // 29 becomes 2029 and 30 becomes 1930; a single digit works too, so 5 is 2005.
        year = yy < 30 ? 2000 + yy : 1900 + yy;
    } else if (d.year_digits.size() == 4) {
        year = number_of(d.year_digits);
        if (year < 1900) return std::unexpected(Kind::Value);
    } else {
        return std::unexpected(Kind::Value);
    }
    if (d.month < 1 || d.month > 12) return std::unexpected(Kind::Value);
    // 1900 was not a leap year, but the 1900 date system counts a 29 February, so this day is
    // settled ahead of the calendar check.
    if (year == 1900 && d.month == 2 && d.day == 29) {
        if (reading.date_system == DateSystem::Excel1900) return 60.0;
        return std::unexpected(Kind::Value);
    }
    // These bounds also make the narrowing of the day in the call below lossless.
    if (d.day < 1 || d.day > month_length(year, d.month)) return std::unexpected(Kind::Value);
    auto serial = date_to_serial(
        {static_cast<std::int32_t>(year), d.month, static_cast<std::uint32_t>(d.day)},
        reading.date_system);
    if (!serial) return std::unexpected(Kind::Num);
    return *serial;
}

// AM or PM (also A or P), any case: 0 for AM, 12 for PM; none for another word.
std::optional<std::int64_t> meridiem(const Part* part) {
    if (part == nullptr || part->piece != Piece::Word) return std::nullopt;
    const std::string_view w = part->text;
    if (ascii::equal_ignore_case(w, "am") || ascii::equal_ignore_case(w, "a")) return 0;
    if (ascii::equal_ignore_case(w, "pm") || ascii::equal_ignore_case(w, "p")) return 12;
    return std::nullopt;
}

// The time from part `i` to the end of the parts, as a fraction of a day.
std::optional<double> match_time(const Parts& parts, std::size_t i) {
    // next advances as pieces are taken and must reach the end of the parts, so trailing text
    // refuses the time instead of being ignored.
    if (!parts.digits(i, 1, 2)) return std::nullopt;
    std::int64_t hours = number_of(parts.items[i].text);
    std::int64_t minutes = 0;
    double seconds = 0;
    std::size_t next = i + 1;
    auto fraction = [&](std::size_t at) {
        // Digits after the fifteenth are dropped so that number_of cannot overflow; "25" gives 25
        // / 100 = 0.25.
        const std::string_view digits = parts.items[at].text.substr(0, 15);
        return static_cast<double>(number_of(digits)) / std::pow(10.0, digits.size());
    };
    bool clock = false;
    if (parts.mark(next, ':') && parts.digits(next + 1, 1, 2)) {
        clock = true;
        minutes = number_of(parts.items[next + 1].text);
        next += 2;
        if (parts.mark(next, ':') && parts.digits(next + 1, 1, 2)) {
            seconds = static_cast<double>(number_of(parts.items[next + 1].text));
            next += 2;
            if (parts.mark(next, '.') && parts.is(next + 1, Piece::Digits)) {
                seconds += fraction(next + 1);
                next += 2;
            }
        } else if (parts.mark(next, '.') && parts.is(next + 1, Piece::Digits)) {
            // 30:15.5 is minutes and seconds.
            seconds = static_cast<double>(minutes) + fraction(next + 1);
            // The fields shift down one place: 30 and 15 were first read as hours and minutes.
            // Nothing may follow, so this form takes no AM or PM.
            minutes = hours;
            hours = 0;
            next += 2;
            if (minutes > 59 || next != parts.count) return std::nullopt;
        }
    }
    if (parts.is(next, Piece::Space)) ++next;
    std::optional<std::int64_t> half;
    if (next < parts.count) {
        half = meridiem(parts.at(next));
        if (!half) return std::nullopt;
        ++next;
    }
    // A lone number such as "12" is no time; it needs a colon field or an AM or PM word.
    if (next != parts.count || (!clock && !half)) return std::nullopt;
    if (half) {
        if (hours > 12) return std::nullopt;
        // The remainder makes 12 count as 0 before the offset is added: 12 AM is 0, 12 PM is 12
        // and 6 PM is 18.
        hours = hours % 12 + *half;
    } else if (hours > 23) {
        return std::nullopt;
    }
    if (minutes > 59 || seconds >= 60) return std::nullopt;
    // 6:00 PM is 18 * 3600 = 64800 seconds, or 0.75 of a day.
    return (static_cast<double>(hours * 3600 + minutes * 60) + seconds) / 86400.0;
}

// A cheap filter ahead of the date path. It loses nothing, since each date layout contains a
// letter, "-" or "/", and each time a colon or an AM or PM word.
bool may_be_date_or_time(std::string_view s) {
    for (char c : s)
        if (c == '/' || c == '-' || c == ':' || ascii::is_letter(c) || is_blank(c)) return true;
    return false;
}

}  // namespace

// Trying the date first cannot hide a time: a time has a colon or an AM or PM word after its first
// number, which no date layout accepts. Once a date has matched, the whole text is not tried again
// as a time.
std::expected<DateTimeText, Kind> read_date_time_text(std::string_view text,
                                                      const TextReading& reading) {
    const std::string_view s = trim_white_space(text);
    const auto parts = split(s);
    if (!parts || parts->count == 0) return std::unexpected(Kind::Value);
    DateTimeText out;
    if (const auto date = match_date(*parts)) {
        std::size_t next = date->next;
        if (next != parts->count) {
            if (!parts->is(next, Piece::Space)) return std::unexpected(Kind::Value);
            // The time is read before date_serial runs, so a malformed time gives Value even where
            // the date alone would give Num.
            out.time = match_time(*parts, next + 1);
            if (!out.time) return std::unexpected(Kind::Value);
        }
        auto serial = date_serial(*date, reading);
        if (!serial) return std::unexpected(serial.error());
        out.date = *serial;
        return out;
    }
    out.time = match_time(*parts, 0);
    if (!out.time) return std::unexpected(Kind::Value);
    return out;
}

// The error kind of the date path is dropped here; a caller that must tell Value from Num needs
// read_date_time_text.
std::optional<double> read_number_text(std::string_view text, const TextReading& reading) {
    const std::string_view s = trim_white_space(text);
    if (s.empty()) return std::nullopt;
    // Plain decimals first: most texts that read as numbers are.
    if (auto plain = parse_number_text(s); plain && std::isfinite(*plain)) return plain;
    if (auto decorated = decorated_number(s)) return decorated;
    if (!may_be_date_or_time(s)) return std::nullopt;
    auto date_time = read_date_time_text(s, reading);
    if (!date_time) return std::nullopt;
    // At least one of the two is set here. "1/1/2024 6:00 PM" in the 1900 system gives 45292 +
    // 0.75 = 45292.75.
    return date_time->date.value_or(0) + date_time->time.value_or(0);
}

}  // namespace gridmint::calculation::runtime
