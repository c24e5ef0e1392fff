#include "calculation/functions/date/time_family.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>

#include "base/propagate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/date/serials.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions::date {

namespace {

using Kind = CalculationErrorKind;

DateSystem system_of(const EvaluationContext& context) {
    return context.workbook->date_system();
}

// Seconds of the day of a serial: the fraction rounded to whole seconds (halves away from
// zero), so that a fraction just short of midnight wraps to 0.
std::int64_t seconds_of_day(double serial) {
    const double seconds = std::round((serial - std::trunc(serial)) * 86400.0);
    std::int64_t s = static_cast<std::int64_t>(seconds) % 86400;
    if (s < 0) s += 86400;
    return s;
}

// 0 = Monday ... 6 = Sunday from the calendar (no 1900 serial quirk).
std::int64_t calendar_weekday(std::int64_t year, std::uint32_t month, std::int64_t day) {
    const std::int64_t w =
        (days_from_civil(year, month, day) + 3) % 7;  // 1970-01-01 was a Thursday
    return w < 0 ? w + 7 : w;
}

std::int64_t iso_weeks_in_year(std::int64_t year) {
    const std::int64_t first = calendar_weekday(year, 1, 1);
    return (first == 3 || (first == 2 && is_leap_year(year))) ? 53 : 52;
}

std::int64_t floor_div7(std::int64_t a) {
    return a >= 0 ? a / 7 : -((-a + 6) / 7);
}

EvalValue days(const Values& v) {
    const double e = std::trunc(v[0]);
    const double s = std::trunc(v[1]);
    const DateSystem system = system_of(v.context());
    if (!serial_to_date(system, e) || !serial_to_date(system, s))
        return EvalValue::error(Kind::Num);
    return EvalValue::number(e - s);
}

EvalValue days360(const Values& v) {
    const bool european = v.logical(2);
    const DateSystem system = system_of(v.context());
    auto first = serial_to_date(system, std::trunc(v[0]));
    auto second = serial_to_date(system, std::trunc(v[1]));
    if (!first || !second) return EvalValue::error(Kind::Num);
    if (!european) return EvalValue::number(days_360(*first, *second));
    const double d1 = std::min<std::uint32_t>(first->day, 30);
    const double d2 = std::min<std::uint32_t>(second->day, 30);
    return EvalValue::number(
        360.0 * (second->year - first->year) +
        30.0 * (static_cast<double>(second->month) - static_cast<double>(first->month)) + d2 - d1);
}

enum class ClockPart { Hour, Minute, Second };

template <ClockPart part>
EvalValue clock_part(const Values& v) {
    const double serial = v[0];
    if (!(serial >= 0) || !std::isfinite(serial)) return EvalValue::error(Kind::Num);
    const std::int64_t s = seconds_of_day(serial);
    switch (part) {
        case ClockPart::Hour:
            return EvalValue::number(static_cast<double>(s / 3600));
        case ClockPart::Minute:
            return EvalValue::number(static_cast<double>(s / 60 % 60));
        case ClockPart::Second:
            return EvalValue::number(static_cast<double>(s % 60));
    }
    return EvalValue::error(Kind::Num);
}

// The components of TIME, each checked before the next one is read: the hour within
// [0, 32767]; a minute or second within [-32768, 32767], a negative one borrowing from the
// units above it, as an overflow carries into them (TIME(12, -2, 10) is 11:58:10).
constexpr bool hour_component(double value) {
    return value >= 0 && value <= 32767;
}
constexpr bool minute_or_second_component(double value) {
    return value >= -32768 && value <= 32767;
}

EvalValue time(const Values& v) {
    std::int64_t parts[3];
    for (std::size_t i = 0; i < 3; ++i) parts[i] = static_cast<std::int64_t>(v[i]);
    // Components within 16 bits cannot overflow the 64-bit total.
    const std::int64_t total = parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (total < 0) return EvalValue::error(Kind::Num);
    return EvalValue::number(static_cast<double>(total % 86400) / 86400.0);
}

// The weekday on which WEEKNUM's weeks start (0 = Monday), by return type.
std::optional<std::int64_t> week_start_of(std::int32_t return_type) {
    switch (return_type) {
        case 1:
            return 6;
        case 2:
            return 0;
        case 11:
            return 0;
        case 12:
            return 1;
        case 13:
            return 2;
        case 14:
            return 3;
        case 15:
            return 4;
        case 16:
            return 5;
        case 17:
            return 6;
        default:
            return std::nullopt;
    }
}

// A date argument of the week-number functions: truncated to its day, with its calendar
// date in the workbook's date system ("#NUM!" outside it).
struct WholeDay {
    DateSystem system;
    double serial;
    CivilDate civil;
};

std::expected<WholeDay, Kind> whole_day(const EvaluationContext& context, double value) {
    const DateSystem system = system_of(context);
    const double serial = std::trunc(value);
    auto civil = serial_to_date(system, serial);
    if (!civil) return std::unexpected(Kind::Num);
    return WholeDay{system, serial, *civil};
}

constexpr std::int32_t iso_return_type = 21;

// The ISO 8601 week number of a day.
EvalValue iso_week_number(const WholeDay& day) {
    const auto [system, serial, civil] = day;
    const std::int64_t day_of_year =
        days_from_civil(civil.year, civil.month, civil.day) - days_from_civil(civil.year, 1, 1) + 1;
    // The weekday follows the serial, so 1900-system serials before 61 are one day early.
    const std::int64_t weekday = weekday_index(system, static_cast<std::int64_t>(serial)) + 1;
    const std::int64_t week = floor_div7(day_of_year - weekday + 10);
    if (week < 1) return EvalValue::number(static_cast<double>(iso_weeks_in_year(civil.year - 1)));
    if (week > iso_weeks_in_year(civil.year)) return EvalValue::number(1);
    return EvalValue::number(static_cast<double>(week));
}

EvalValue isoweeknum(const Values& v) {
    auto day = whole_day(v.context(), v[0]);
    if (!day) return EvalValue::error(day.error());
    return iso_week_number(*day);
}

// The day is checked before the return type is read.
EvalValue weeknum(ArgumentView& a) {
    GRIDMINT_ARG(value, a.number(0));
    auto day = whole_day(a.context(), *value);
    if (!day) return EvalValue::error(day.error());
    const auto [system, serial, civil] = *day;
    GRIDMINT_ARG(type, a.number(1));
    const std::int32_t return_type = truncate_to_i32(*type);
    if (return_type == iso_return_type) return iso_week_number(*day);
    auto start = week_start_of(return_type);
    if (!start) return EvalValue::error(Kind::Num);
    const std::int64_t january_first = unchecked_serial(civil.year, 1, 1, system);
    if (january_first < 0 || static_cast<double>(january_first) > largest_serial(system))
        return EvalValue::error(Kind::Num);
    std::int64_t offset =
        (static_cast<std::int64_t>(weekday_index(system, january_first)) - *start) % 7;
    if (offset < 0) offset += 7;
    const std::int64_t whole = static_cast<std::int64_t>(serial);
    return EvalValue::number(static_cast<double>(floor_div7(whole - january_first + offset) + 1));
}

constexpr Parameters one_number{number()};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("DAYS", arity(2), {number(), number()}, eager(days)),
    row("DAYS360", arity(2, 3), {number(), number(), logical().omitted(false)}, eager(days360)),
    row("HOUR", arity(1), one_number, eager(clock_part<ClockPart::Hour>)),
    row("ISOWEEKNUM", arity(1), one_number, eager(isoweeknum)),
    row("MINUTE", arity(1), one_number, eager(clock_part<ClockPart::Minute>)),
    row("SECOND", arity(1), one_number, eager(clock_part<ClockPart::Second>)),
    row("TIME", arity(3),
        {number().checked(hour_component, Kind::Num),
         number().checked(minute_or_second_component, Kind::Num),
         number().checked(minute_or_second_component, Kind::Num)},
        eager(time)),
    row("WEEKNUM", arity(1, 2), {number(), number().absent(1)}, lazy(weeknum)),
};
// clang-format on

}  // namespace

std::span<const FunctionDescriptor> time_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::date
