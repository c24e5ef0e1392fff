#include "calculation/functions/date/time_family.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>

#include "base/propagate.hpp"
#include "calculation/functions/date/serials.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::date {

namespace {

using Kind = CalculationErrorKind;

enum class TimeMember : std::uint8_t {
    Days,
    Days360,
    Hour,
    IsoWeekNum,
    Minute,
    Second,
    Time,
    WeekNum
};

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

EvalValue days(const EvaluationContext& context, const EvaluationFrame& frame,
               std::span<const Expr> args) {
    if (args.size() != 2) return EvalValue::error(Kind::Value);
    auto end = number_argument(context, frame, args[0]);
    if (!end) return EvalValue::error(end.error());
    auto start = number_argument(context, frame, args[1]);
    if (!start) return EvalValue::error(start.error());
    const double e = std::trunc(*end);
    const double s = std::trunc(*start);
    const DateSystem system = system_of(context);
    if (!serial_to_date(system, e) || !serial_to_date(system, s))
        return EvalValue::error(Kind::Num);
    return EvalValue::number(e - s);
}

EvalValue days360(const EvaluationContext& context, const EvaluationFrame& frame,
                  std::span<const Expr> args) {
    if (args.size() != 2 && args.size() != 3) return EvalValue::error(Kind::Value);
    auto start = number_argument(context, frame, args[0]);
    if (!start) return EvalValue::error(start.error());
    auto end = number_argument(context, frame, args[1]);
    if (!end) return EvalValue::error(end.error());
    bool european = false;
    if (args.size() == 3) {
        auto method = runtime::coerce_to_logical(evaluate_scalar(context, frame, args[2]).value);
        if (!method) return EvalValue::error(method.error());
        european = *method;
    }
    const DateSystem system = system_of(context);
    auto first = serial_to_date(system, std::trunc(*start));
    auto second = serial_to_date(system, std::trunc(*end));
    if (!first || !second) return EvalValue::error(Kind::Num);
    if (!european) return EvalValue::number(days_360(*first, *second));
    const double d1 = std::min<std::uint32_t>(first->day, 30);
    const double d2 = std::min<std::uint32_t>(second->day, 30);
    return EvalValue::number(
        360.0 * (second->year - first->year) +
        30.0 * (static_cast<double>(second->month) - static_cast<double>(first->month)) + d2 - d1);
}

enum class ClockPart { Hour, Minute, Second };

EvalValue clock_part(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args, ClockPart part) {
    if (args.size() != 1) return EvalValue::error(Kind::Value);
    auto serial = number_argument(context, frame, args[0]);
    if (!serial) return EvalValue::error(serial.error());
    if (!(*serial >= 0) || !std::isfinite(*serial)) return EvalValue::error(Kind::Num);
    const std::int64_t s = seconds_of_day(*serial);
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

EvalValue time(const EvaluationContext& context, const EvaluationFrame& frame,
               std::span<const Expr> args) {
    if (args.size() != 3) return EvalValue::error(Kind::Value);
    std::int64_t parts[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = number_argument(context, frame, args[i]);
        if (!value) return EvalValue::error(value.error());
        // A negative minute or second borrows from the units above it, as an overflow
        // carries into them: TIME(12, -2, 10) is 11:58:10.
        const double least = i == 0 ? 0 : -32768;
        if (!(*value >= least && *value <= 32767)) return EvalValue::error(Kind::Num);
        parts[i] = static_cast<std::int64_t>(*value);
    }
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

std::expected<WholeDay, Kind> whole_day_argument(const EvaluationContext& context,
                                                 const EvaluationFrame& frame, const Expr& arg) {
    GRIDMINT_TRY_BIND(value, number_argument(context, frame, arg));
    const DateSystem system = system_of(context);
    const double serial = std::trunc(*value);
    auto civil = serial_to_date(system, serial);
    if (!civil) return std::unexpected(Kind::Num);
    return WholeDay{system, serial, *civil};
}

constexpr std::int32_t iso_return_type = 21;

EvalValue weeknum(const EvaluationContext& context, const EvaluationFrame& frame,
                  std::span<const Expr> args) {
    if (args.size() != 1 && args.size() != 2) return EvalValue::error(Kind::Value);
    auto day = whole_day_argument(context, frame, args[0]);
    if (!day) return EvalValue::error(day.error());
    const auto [system, serial, civil] = *day;
    std::int32_t return_type = 1;
    if (args.size() == 2) {
        auto type = number_argument(context, frame, args[1]);
        if (!type) return EvalValue::error(type.error());
        return_type = truncate_to_i32(*type);
    }
    if (return_type == iso_return_type) return evaluate_isoweeknum(context, frame, args.first(1));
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

}  // namespace

EvalValue evaluate_isoweeknum(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args) {
    if (args.size() != 1) return EvalValue::error(Kind::Value);
    auto day = whole_day_argument(context, frame, args[0]);
    if (!day) return EvalValue::error(day.error());
    const auto [system, serial, civil] = *day;
    const std::int64_t day_of_year =
        days_from_civil(civil.year, civil.month, civil.day) - days_from_civil(civil.year, 1, 1) + 1;
    // The weekday follows the serial, so 1900-system serials before 61 are one day early.
    const std::int64_t weekday = weekday_index(system, static_cast<std::int64_t>(serial)) + 1;
    const std::int64_t week = floor_div7(day_of_year - weekday + 10);
    if (week < 1) return EvalValue::number(static_cast<double>(iso_weeks_in_year(civil.year - 1)));
    if (week > iso_weeks_in_year(civil.year)) return EvalValue::number(1);
    return EvalValue::number(static_cast<double>(week));
}

EvalValue evaluate_time_family(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::uint8_t index, std::span<const Expr> args) {
    switch (static_cast<TimeMember>(index)) {
        case TimeMember::Days:
            return days(context, frame, args);
        case TimeMember::Days360:
            return days360(context, frame, args);
        case TimeMember::Hour:
            return clock_part(context, frame, args, ClockPart::Hour);
        case TimeMember::IsoWeekNum:
            return evaluate_isoweeknum(context, frame, args);
        case TimeMember::Minute:
            return clock_part(context, frame, args, ClockPart::Minute);
        case TimeMember::Second:
            return clock_part(context, frame, args, ClockPart::Second);
        case TimeMember::Time:
            return time(context, frame, args);
        case TimeMember::WeekNum:
            return weeknum(context, frame, args);
    }
    return EvalValue::error(Kind::Unsupported);
}

}  // namespace gridmint::calculation::functions::date
