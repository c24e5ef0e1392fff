/*
 * Turns ISO date text into a serial and counts days between two dates by the US 30/360 rule. The
 * text path trims blanks, checks the fixed layout, reads three digit fields, checks them against
 * the calendar and only then asks for a serial. That order decides the error: bad text or an
 * impossible day is Value, a real date outside the system's serials is Num.
 */
#include "calculation/functions/date/serials.hpp"

#include <cmath>

#include "base/ascii.hpp"

namespace gridmint::calculation::functions::date {

std::optional<std::uint32_t> ascii_digits(std::string_view text, std::size_t at,
                                          std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    // Nine digits fit in 32 bits; the calls here read at most four.
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!base::ascii::is_digit(text[i])) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    return value;
}

std::expected<double, CalculationErrorKind> iso_date_serial(std::string_view text,
                                                            DateSystem system) {
    using Kind = CalculationErrorKind;
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::unexpected(Kind::Value);
    auto year = ascii_digits(text, 0, 4);
    auto month = ascii_digits(text, 5, 2);
    auto day = ascii_digits(text, 8, 2);
    if (!year || !month || !day) return std::unexpected(Kind::Value);
    // Must come before the calendar check, which would refuse this day because 1900 was not a leap
    // year.
    if (*year == 1900 && *month == 2 && *day == 29) {
        if (system == DateSystem::Excel1900) return 60.0;
        return std::unexpected(Kind::Value);
    }
    // The month is checked first, so month_length is called only with 1 to 12.
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(*year, *month))
        return std::unexpected(Kind::Value);
    auto serial = date_to_serial({static_cast<std::int32_t>(*year), *month, *day}, system);
    if (!serial) return std::unexpected(Kind::Num);
    return *serial;
}

double days_360(CivilDate start, CivilDate end) {
    std::int64_t d1 = start.day;
    std::int64_t d2 = end.day;
    const bool start_february_end = start.month == 2 && start.day == month_length(start.year, 2);
    const bool end_february_end = end.month == 2 && end.day == month_length(end.year, 2);
    // From 31 January to 31 March both days become 30, giving 60. From 15 to 31 January the end
    // stays 31, giving 16.
    if (d1 == 31 || start_february_end) {
        d1 = 30;
        if (d2 == 31 || (start_february_end && end_february_end)) d2 = 30;
    } else if (d1 == 30 && d2 == 31) {
        d2 = 30;
    }
    return static_cast<double>((std::int64_t{end.year} - start.year) * 360 +
                               (std::int64_t{end.month} - std::int64_t{start.month}) * 30 +
                               (d2 - d1));
}

}  // namespace gridmint::calculation::functions::date
