/*
 * Implements the worksheet date functions: building and splitting dates, reading date and time
 * texts, shifting by months, measuring differences and counting working days. The rows of
 * family_rows bind function names to handlers; eager handlers receive Values already read, while
 * lazy ones read their arguments through an ArgumentView, so the order of their reads decides
 * which error wins. Dates travel as serial numbers and are split into year, month and day by
 * serial_to_date under the workbook's date system; a serial it refuses gives #NUM!. Loops over
 * days and holidays charge a DayBudget, which draws on an iteration counter kept in the evaluation
 * frame's work.
 */
#include "calculation/functions/date/date_family.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/date/serials.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/number_text.hpp"

namespace gridmint::calculation::functions::date {

namespace {

using Kind = CalculationErrorKind;

// The error callers return when DayBudget::charge refuses an item, whether the limit was reached
// or the evaluation was cancelled.
constexpr Kind kIterations = resource_limit(CalculationLimitKind::FunctionIterations);
// 2^63 is exact as a double, while INT64_MAX is not, so range tests before a cast to int64 compare
// with this value.
constexpr double kTwoTo63 = 9223372036854775808.0;
// Bit 0 is Monday, so bits 5 and 6 give 0x20 + 0x40 = 0x60.
constexpr std::uint8_t kDefaultWeekend = 0x60;  // Saturday and Sunday

template <class T>
using Outcome = std::expected<T, Kind>;

// The date system belongs to the workbook, so context.workbook must not be null here.
DateSystem system_of(const EvaluationContext& context) {
    return context.workbook->date_system();
}

// Lets a calculation return a plain double or an error kind and still serve as a handler; the
// YEARFRAC row wraps yearfrac with it.
EvalValue number_or_error(Outcome<double> value) {
    if (!value) return EvalValue::error(value.error());
    return EvalValue::number(*value);
}

// Drops the fraction toward zero (2.9 gives 2, -2.9 gives -2) and clamps values beyond int64,
// infinities included, because casting them would be undefined behaviour. NaN has no integer and
// gives nullopt. The lower test is strict since -2^63 itself fits.
std::optional<std::int64_t> saturating_trunc(double x) {
    if (std::isnan(x)) return std::nullopt;
    if (x >= kTwoTo63) return INT64_MAX;
    if (x < -kTwoTo63) return INT64_MIN;
    return static_cast<std::int64_t>(x);
}

// One function iteration per item of a day-by-day loop; the cancellation check is polled
// on the first item and every 256th after it.
class DayBudget {
public:
    // Keeps references only, so the context and the frame must outlive the budget.
    DayBudget(const EvaluationContext& context, const EvaluationFrame& frame)
        : context_(context), frame_(frame) {}
    // Returns false when the caller must stop. items_ counts this budget's own calls and only
    // paces the cancellation poll (calls 1, 257, 513 and so on), while the limit is tested against
    // the counter in the frame's work, which earlier charges have already raised. A refused item
    // is not added to that counter.
    bool charge() {
        if (items_++ % 256 == 0 && frame_.cancellation()) return false;
        auto& counter = frame_.work().function_iterations;
        if (counter >= context_.options.limits.max_function_iterations) return false;
        ++counter;
        return true;
    }

private:
    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::uint64_t items_ = 0;
};

// ---------------------------------------------------------------------------------------
// DATE, DAY, MONTH, YEAR

EvalValue date(const Values& v) {
    // Builds a date from parts that may lie outside their usual ranges: the month carries into the
    // year first, then the day is added as an offset from the first of that month. Month 14 of
    // 2023 becomes February 2024, and day 0 becomes the last day of the month before.
    auto year = saturating_trunc(v[0]);
    auto month = saturating_trunc(v[1]);
    auto day = saturating_trunc(v[2]);
    if (!year || !month || !day) return EvalValue::error(Kind::Num);
    std::int64_t y = *year;
    // Years 0 to 1899 count from 1900, so 99 means 1999 and 1899 means 3799. Negative years stay
    // as they are and can pass only if the months carry them to 0 or above.
    if (y >= 0 && y < 1900) y += 1900;
    std::int64_t m = 0;
    // A zero-based month makes the division by 12 direct. The checked subtraction matters because
    // saturating_trunc can deliver INT64_MIN.
    if (__builtin_sub_overflow(*month, 1, &m)) return EvalValue::error(Kind::Num);
    std::int64_t quotient = m / 12;
    std::int64_t remainder = m % 12;
    // C++ division rounds toward zero, so negative months need a floor correction. Month 0 gives m
    // = -1, quotient 0 and remainder -1, corrected to remainder 11 and quotient -1: December of
    // the previous year.
    if (remainder < 0) {
        remainder += 12;
        --quotient;
    }
    std::int64_t full_year = 0;
    if (__builtin_add_overflow(y, quotient, &full_year) || full_year < 0 || full_year > 9999)
        return EvalValue::error(Kind::Num);
    const DateSystem system = system_of(v.context());
    const std::int64_t first =
        unchecked_serial(full_year, static_cast<std::uint32_t>(remainder + 1), 1, system);
    // The first of the month must itself lie in the date system's range, even if the day offset
    // would bring the result back into it.
    if (first < 0 || static_cast<double>(first) > largest_serial(system))
        return EvalValue::error(Kind::Num);
    std::int64_t serial = 0;
    // Day 1 is the first itself, hence the subtraction of 1. The day may be a saturated int64, so
    // both steps are checked for overflow.
    if (__builtin_add_overflow(first, *day, &serial) || __builtin_sub_overflow(serial, 1, &serial))
        return EvalValue::error(Kind::Num);
    // Used only as a range test on the final serial; the civil date is discarded.
    if (!serial_to_date(system, static_cast<double>(serial))) return EvalValue::error(Kind::Num);
    return EvalValue::number(static_cast<double>(serial));
}

enum class DatePart { Day, Month, Year };

template <DatePart part>
EvalValue date_part(const Values& v) {
    // One conversion serves DAY, MONTH and YEAR; the template argument picks the field.
    auto civil = serial_to_date(system_of(v.context()), v[0]);
    if (!civil) return EvalValue::error(Kind::Num);
    switch (part) {
        case DatePart::Day:
            return EvalValue::number(civil->day);
        case DatePart::Month:
            return EvalValue::number(civil->month);
        case DatePart::Year:
            return EvalValue::number(civil->year);
    }
    return EvalValue::error(Kind::Num);
}

// ---------------------------------------------------------------------------------------
// DATEVALUE and TIMEVALUE

// The text of DATEVALUE and TIMEVALUE without its surrounding blanks; an error value passes,
// any other value than a text is "#VALUE!".
Outcome<std::string> date_text_argument(const EvalValue& value) {
    if (value.is_error()) return std::unexpected(value.as_error());
    if (!value.is_text()) return std::unexpected(Kind::Value);
    std::string_view text = value.as_text();
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // A text made up only of blanks is treated like an empty one.
    if (text.empty()) return std::unexpected(Kind::Value);
    return std::string(text);
}

// A date text's whole-day serial; a time after the date is read and dropped.
EvalValue datevalue(const Values& v) {
    auto text = date_text_argument(v.value(0));
    if (!text) return EvalValue::error(text.error());
    auto read = runtime::read_date_time_text(*text, v.context().text_reading());
    if (!read) return EvalValue::error(read.error());
    // A text that reads as a time without a date has no day serial to return.
    if (!read->date) return EvalValue::error(Kind::Value);
    return EvalValue::number(*read->date);
}

// A time text's fraction of a day; a date before the time is read and dropped.
EvalValue timevalue(const Values& v) {
    auto text = date_text_argument(v.value(0));
    if (!text) return EvalValue::error(text.error());
    auto read = runtime::read_date_time_text(*text, v.context().text_reading());
    if (!read) return EvalValue::error(read.error());
    if (!read->time) return EvalValue::error(Kind::Value);
    return EvalValue::number(*read->time);
}

// ---------------------------------------------------------------------------------------
// DATEDIF

std::int64_t day_number(CivilDate date) {
    return days_from_civil(date.year, date.month, date.day);
}

// Days left over once whole months are taken out. If the end day is smaller, the length of the
// month before the end date is borrowed: day 20 to 5 March 2023 gives 5 - 20 + 28 = 13. For an end
// in January the borrowed month is December of the previous year.
double datedif_month_days(CivilDate start, CivilDate end) {
    const std::int64_t d1 = start.day;
    const std::int64_t d2 = end.day;
    if (d2 >= d1) return static_cast<double>(d2 - d1);
    const std::uint32_t previous = end.month == 1 ? 12 : end.month - 1;
    const std::int64_t previous_year = end.month == 1 ? std::int64_t{end.year} - 1 : end.year;
    return static_cast<double>(d2 - d1 + month_length(previous_year, previous));
}

// Days from the last anniversary of the start date up to the end date. For 15 October 2020 to 10
// February 2023 the anniversary falls in 2022, which gives 118 days.
double datedif_year_days(CivilDate start, CivilDate end) {
    std::int64_t y = end.year;
    if (end.month < start.month || (end.month == start.month && end.day < start.day)) --y;
    // A start on 29 February has no anniversary in a common year, so the day is cut to the month's
    // length: 29 February 2020 to 1 March 2023 counts from 28 February 2023 and gives 1.
    const std::int64_t day = std::min<std::int64_t>(start.day, month_length(y, start.month));
    return static_cast<double>(day_number(end) - days_from_civil(y, start.month, day));
}

// The unit is read only once the dates are in order.
EvalValue datedif(ArgumentView& a) {
    GRIDMINT_ARG(start, a.number(0));
    GRIDMINT_ARG(end, a.number(1));
    // Times of day are dropped before the comparison, so two moments on one day are in order
    // whichever comes first.
    const double s = std::floor(*start);
    const double e = std::floor(*end);
    if (e < s) return EvalValue::error(Kind::Num);
    GRIDMINT_ARG(unit, a.text(2));
    std::string upper = std::move(*unit);
    // Units match in either case, as "ym" and "YM" do.
    for (char& c : upper) c = base::ascii::to_upper(c);
    const DateSystem system = system_of(a.context());
    auto d1 = serial_to_date(system, s);
    auto d2 = serial_to_date(system, e);
    if (!d1 || !d2) return EvalValue::error(Kind::Num);
    std::int64_t months =
        (std::int64_t{d2->year} - d1->year) * 12 + (std::int64_t{d2->month} - d1->month);
    // A month counts only once its day is reached: 31 January to 1 March is 2 calendar months
    // apart but 1 whole month. As the dates are in order, the count does not fall below 0, so the
    // division and remainder for "Y" and "YM" need no sign correction.
    if (d2->day < d1->day) --months;
    if (upper == "D") return EvalValue::number(std::trunc(e - s));
    if (upper == "M") return EvalValue::number(static_cast<double>(months));
    if (upper == "Y") return EvalValue::number(static_cast<double>(months / 12));
    if (upper == "YM") return EvalValue::number(static_cast<double>(months % 12));
    if (upper == "MD") return EvalValue::number(datedif_month_days(*d1, *d2));
    if (upper == "YD") return EvalValue::number(datedif_year_days(*d1, *d2));
    return EvalValue::error(Kind::Num);
}

// ---------------------------------------------------------------------------------------
// EDATE and EOMONTH

template <bool end_of_month>
EvalValue add_months_to_serial(const Values& v) {
    // Serves EDATE and EOMONTH by counting months from year 0, adding the shift and splitting the
    // sum again. 31 January 2023 shifted by 1 gives 28 February 2023 in both, while a shift of 0
    // gives EOMONTH 31 January.
    const DateSystem system = system_of(v.context());
    auto civil = serial_to_date(system, v[0]);
    if (!civil) return EvalValue::error(Kind::Num);
    auto shift = saturating_trunc(v[1]);
    if (!shift) return EvalValue::error(Kind::Num);
    std::int64_t total = 0;
    if (__builtin_add_overflow(std::int64_t{civil->year} * 12 + (civil->month - 1), *shift, &total))
        return EvalValue::error(Kind::Num);
    std::int64_t year = total / 12;
    std::int64_t month0 = total % 12;
    // Floors the split for a negative total, which leaves a negative year for the test below to
    // reject.
    if (month0 < 0) {
        month0 += 12;
        --year;
    }
    if (year < 0 || year > 9999) return EvalValue::error(Kind::Num);
    const auto month = static_cast<std::uint32_t>(month0 + 1);
    const std::uint32_t length = month_length(year, month);
    // EDATE keeps the start day unless the target month is shorter, so 31 becomes 30 in April.
    const std::uint32_t day = end_of_month ? length : std::min(civil->day, length);
    auto serial = date_to_serial({static_cast<std::int32_t>(year), month, day}, system);
    if (!serial) return EvalValue::error(Kind::Num);
    return EvalValue::number(*serial);
}

// ---------------------------------------------------------------------------------------
// WEEKDAY

EvalValue weekday(const Values& v) {
    const double serial = v[0], type = v[1];
    const DateSystem system = system_of(v.context());
    // The range is tested before the cast to an integer below; NaN and infinities fail isfinite.
    if (!std::isfinite(serial) || serial < 0.0 || serial > largest_serial(system))
        return EvalValue::error(Kind::Num);
    const std::uint32_t index =
        weekday_index(system, static_cast<std::int64_t>(std::floor(serial)));
    // The weekday (0 = Monday) that numbers 1, or 0 for return type 3.
    std::uint32_t first = 0;
    std::uint32_t base = 1;
    // Types 11 to 17 start the week on Monday through Sunday in turn; 1 repeats 17 and 2 repeats
    // 11. Type 3 starts on Monday like type 2 but numbers from 0.
    switch (truncate_to_i32(type)) {
        case 1:
        case 17:
            first = 6;
            break;
        case 2:
        case 11:
            first = 0;
            break;
        case 3:
            base = 0;
            break;
        case 12:
            first = 1;
            break;
        case 13:
            first = 2;
            break;
        case 14:
            first = 3;
            break;
        case 15:
            first = 4;
            break;
        case 16:
            first = 5;
            break;
        default:
            return EvalValue::error(Kind::Num);
    }
    // Adding 7 before subtracting keeps the unsigned value from wrapping. With type 1 (first = 6),
    // Sunday gives (6 + 7 - 6) % 7 + 1 = 1 and Monday gives (0 + 7 - 6) % 7 + 1 = 2.
    return EvalValue::number(static_cast<double>((index + 7 - first) % 7 + base));
}

// ---------------------------------------------------------------------------------------
// Working days

// A start or end date of the working-day functions, as a whole-day serial.
Outcome<std::int64_t> day_argument(ArgumentView& a, std::size_t i) {
    // A value that is not finite is #VALUE!, while a finite one outside the date system is #NUM!.
    // Both tests precede the cast, so callers get a serial that serial_to_date accepts.
    GRIDMINT_TRY_BIND(value, a.number(i));
    if (!std::isfinite(*value)) return std::unexpected(Kind::Value);
    const double whole = std::floor(*value);
    if (std::fabs(whole) > kTwoTo63) return std::unexpected(Kind::Num);
    if (!serial_to_date(system_of(a.context()), whole)) return std::unexpected(Kind::Num);
    return static_cast<std::int64_t>(whole);
}

// The number of days to move, truncated toward zero so that -1.5 means one day back. It is not a
// date, so no calendar range applies here.
Outcome<std::int64_t> day_count_argument(ArgumentView& a, std::size_t i) {
    GRIDMINT_TRY_BIND(value, a.number(i));
    if (!std::isfinite(*value)) return std::unexpected(Kind::Value);
    const double whole = std::trunc(*value);
    if (std::fabs(whole) > kTwoTo63) return std::unexpected(Kind::Num);
    // The value is finite, so saturating_trunc has a result; exactly 2^63 passes the test above
    // and becomes INT64_MAX.
    return *saturating_trunc(whole);
}

// Bit i set: weekday i (0 = Monday) is not a working day.
Outcome<std::uint8_t> parse_weekend_argument(ArgumentView& a, std::size_t index) {
    GRIDMINT_TRY_BIND(read, a.scalar(index));
    const EvalValue& value = *read;
    if (value.is_error()) return std::unexpected(value.as_error());
    if (value.is_text()) {
        const std::string& text = value.as_text();
        // Text is read only as a seven-character pattern starting at Monday: "0000011" sets bits 5
        // and 6, the same mask as kDefaultWeekend. A numeric text such as "1" is therefore
        // #VALUE!, not code 1.
        if (text.size() != 7) return std::unexpected(Kind::Value);
        std::uint8_t mask = 0;
        for (std::size_t i = 0; i < 7; ++i) {
            if (text[i] == '1')
                mask = static_cast<std::uint8_t>(mask | (1u << i));
            else if (text[i] != '0')
                return std::unexpected(Kind::Value);
        }
        // "1111111" is accepted here and yields 0x7F; workday rejects that mask, while networkdays
        // counts 0 days with it.
        return mask;
    }
    // A value that is neither error, text, number nor logical keeps 0, which matches no code and
    // ends in #NUM!. TRUE counts as code 1.
    double number = 0.0;
    if (value.is_number())
        number = value.as_number();
    else if (value.is_logical())
        number = value.as_logical() ? 1.0 : 0.0;
    if (!std::isfinite(number)) return std::unexpected(Kind::Value);
    const double whole = std::trunc(number);
    if (whole < -2147483648.0 || whole > 2147483647.0) return std::unexpected(Kind::Num);
    const auto code = static_cast<std::int32_t>(whole);
    // Codes 1 to 7: two days, from Saturday-Sunday on; 11 to 17: one day, from Sunday on.
    if (code >= 1 && code <= 7) {
        // The second day wraps past Sunday: code 2 gives 6 and 0, Sunday and Monday; code 7 gives
        // 4 and 5, Friday and Saturday.
        const std::uint32_t first =
            (static_cast<std::uint32_t>(code) + 4) % 7;  // 1 -> Saturday (5)
        return static_cast<std::uint8_t>((1u << first) | (1u << ((first + 1) % 7)));
    }
    // Code 11 gives (0 + 6) % 7 = 6, Sunday; 12 gives 0, Monday; 17 gives 5, Saturday.
    if (code >= 11 && code <= 17)
        return static_cast<std::uint8_t>(1u << ((static_cast<std::uint32_t>(code) - 11 + 6) % 7));
    return std::unexpected(Kind::Num);
}

// Gathers holidays as whole-day serials in a set, so a date listed twice counts once and later
// lookups stay logarithmic. An absent argument means no holidays.
Outcome<std::set<std::int64_t>> collect_holidays(ArgumentView& a, std::size_t index,
                                                 DayBudget& budget) {
    std::set<std::int64_t> holidays;
    const std::span<const Expr> args = a.nodes();
    if (argument_absent(args, index)) return holidays;
    GRIDMINT_TRY_BIND(values,
                      collect_argument_values(a.context(), a.frame(), args.subspan(index, 1)));
    const DateSystem system = system_of(a.context());
    for (const CollectedValue& item : *values) {
        // Every collected item is charged, including those skipped below, so a large holiday range
        // uses up the same budget as the day loop that follows.
        if (!budget.charge()) return std::unexpected(kIterations);
        const EvalValue& value = item.value;
        if (value.is_error()) return std::unexpected(value.as_error());
        // Values that are not numbers, such as texts, are passed over, but an error value among
        // the items ends the whole function.
        if (!value.is_number()) continue;
        if (!std::isfinite(value.as_number())) return std::unexpected(Kind::Value);
        const double whole = std::floor(value.as_number());
        if (std::fabs(whole) > kTwoTo63 || !serial_to_date(system, whole))
            return std::unexpected(Kind::Num);
        holidays.insert(static_cast<std::int64_t>(whole));
    }
    return holidays;
}

// A day must pass both tests: its weekday bit is clear in the mask and its serial is not in the
// holiday set.
bool is_working_day(DateSystem system, std::int64_t serial, std::uint8_t mask,
                    const std::set<std::int64_t>& holidays) {
    return (mask & (1u << weekday_index(system, serial))) == 0 && !holidays.contains(serial);
}

// The weekend mask (the third argument of the international forms, else Saturday and
// Sunday) and the holiday list (the argument after it).
struct WorkingCalendar {
    std::uint8_t weekend = kDefaultWeekend;
    std::set<std::int64_t> holidays;
};

// Reads the weekend before the holidays, so an error in the weekend argument is the one reported.
// Without the international form the holidays move up to index 2 and the default weekend stays.
Outcome<WorkingCalendar> working_calendar(ArgumentView& a, bool international, DayBudget& budget) {
    WorkingCalendar calendar;
    if (international) {
        GRIDMINT_TRY_BIND(parsed, parse_weekend_argument(a, 2));
        calendar.weekend = *parsed;
    }
    GRIDMINT_TRY_BIND(holidays, collect_holidays(a, international ? 3 : 2, budget));
    calendar.holidays = std::move(*holidays);
    return calendar;
}

// Steps one calendar day at a time from the start date and counts down on working days. The start
// itself is not counted: Friday plus 1 skips Saturday and Sunday and gives Monday, if that is no
// holiday.
template <bool international>
EvalValue workday(ArgumentView& a) {
    GRIDMINT_ARG(start, day_argument(a, 0));
    GRIDMINT_ARG(days, day_count_argument(a, 1));
    DayBudget budget(a.context(), a.frame());
    auto calendar = working_calendar(a, international, budget);
    if (!calendar) return EvalValue::error(calendar.error());
    const std::uint8_t mask = calendar->weekend;
    const std::set<std::int64_t>* holidays = &calendar->holidays;
    // With every weekday off, remaining would never fall and the loop would run until the budget
    // or the calendar ended.
    if (mask == 0x7F) return EvalValue::error(Kind::Value);
    // A count of 0 returns the start date even when it is not a working day. Weekend and holiday
    // errors have already been reported by then.
    if (*days == 0) return EvalValue::number(static_cast<double>(*start));
    const DateSystem system = system_of(a.context());
    const std::int64_t step = *days > 0 ? 1 : -1;
    // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, which has no
    // positive int64 counterpart.
    std::uint64_t remaining =
        *days > 0 ? static_cast<std::uint64_t>(*days) : 0 - static_cast<std::uint64_t>(*days);
    std::int64_t current = *start;
    while (remaining > 0) {
        if (!budget.charge()) return EvalValue::error(kIterations);
        if (__builtin_add_overflow(current, step, &current)) return EvalValue::error(Kind::Num);
        // Stops with #NUM! as soon as a step leaves the date system's range in either direction.
        if (!serial_to_date(system, static_cast<double>(current)))
            return EvalValue::error(Kind::Num);
        if (is_working_day(system, current, mask, *holidays)) --remaining;
    }
    return EvalValue::number(static_cast<double>(current));
}

// Counts the working days from one date to the other with both ends included, so Monday to Sunday
// gives 5 under the default weekend without holidays. If the start is the later date the count is
// negated, here to -5.
template <bool international>
EvalValue networkdays(ArgumentView& a) {
    GRIDMINT_ARG(start, day_argument(a, 0));
    GRIDMINT_ARG(end, day_argument(a, 1));
    DayBudget budget(a.context(), a.frame());
    auto calendar = working_calendar(a, international, budget);
    if (!calendar) return EvalValue::error(calendar.error());
    const std::uint8_t mask = calendar->weekend;
    const std::set<std::int64_t>* holidays = &calendar->holidays;
    const DateSystem system = system_of(a.context());
    const std::int64_t low = std::min(*start, *end);
    const std::int64_t high = std::max(*start, *end);
    std::int64_t count = 0;
    // Both bounds came through day_argument, so they lie inside the calendar and the increment
    // past high cannot overflow.
    for (std::int64_t day = low; day <= high; ++day) {
        if (!budget.charge()) return EvalValue::error(kIterations);
        if (is_working_day(system, day, mask, *holidays)) ++count;
    }
    return EvalValue::number(static_cast<double>(*start > *end ? -count : count));
}

// ---------------------------------------------------------------------------------------
// YEARFRAC

bool not_after(std::uint32_t m1, std::uint32_t d1, std::uint32_t m2, std::uint32_t d2) {
    // Compares month and day only, leaving the year out; equal dates count as not after.
    return m1 < m2 || (m1 == m2 && d1 <= d2);
}

// The divisor for basis 1. Within one calendar year it is that year's length, for a span of up to
// one year across New Year it depends on 29 February, and for longer spans it is an average. The
// first date must not be later than the second.
double actual_year_length(CivilDate first, CivilDate second) {
    auto length = [](std::int64_t year) { return is_leap_year(year) ? 366.0 : 365.0; };
    if (first.year == second.year) return length(first.year);
    if (second.year == first.year + 1 &&
        not_after(second.month, second.day, first.month, first.day)) {
        // The span holds a leap day if it starts in January or February of a leap year, or ends on
        // or after 29 February of one. From 1 March 2023, an end on 28 February 2024 gives 365 and
        // one on 29 February gives 366.
        const bool spans_leap_day =
            (is_leap_year(first.year) && first.month <= 2) ||
            (is_leap_year(second.year) && not_after(2, 29, second.month, second.day));
        return spans_leap_day ? 366.0 : 365.0;
    }
    // Averages the lengths of all calendar years touched, both end years included: 2019 to 2021
    // gives (365 + 366 + 365) / 3, about 365.33.
    double total = 0.0;
    for (std::int64_t year = first.year; year <= second.year; ++year) total += length(year);
    return total / static_cast<double>(std::int64_t{second.year} - first.year + 1);
}

Outcome<double> yearfrac(const Values& v) {
    // The basis is checked before the dates, though both failures give #NUM!.
    const std::int32_t basis = truncate_to_i32(v[2]);
    if (basis < 0 || basis > 4) return std::unexpected(Kind::Num);
    double s = std::trunc(v[0]);
    double e = std::trunc(v[1]);
    // The fraction between two dates, in either order.
    if (s > e) std::swap(s, e);
    const DateSystem system = system_of(v.context());
    auto d1 = serial_to_date(system, s);
    auto d2 = serial_to_date(system, e);
    if (!d1 || !d2) return std::unexpected(Kind::Num);
    const double days = e - s;
    double fraction = 0.0;
    switch (basis) {
        case 0:
            fraction = days_360(*d1, *d2) / 360.0;
            break;
        case 1:
            fraction = days / actual_year_length(*d1, *d2);
            break;
        case 2:
            fraction = days / 360.0;
            break;
        case 3:
            fraction = days / 365.0;
            break;
        // Basis 4 treats every month as 30 days and caps both days at 30: 31 January to 28
        // February gives 30 + 28 - 30 = 28 days, so 28 / 360.
        default: {
            const double european = static_cast<double>(
                (std::int64_t{d2->year} - d1->year) * 360 +
                (std::int64_t{d2->month} - std::int64_t{d1->month}) * 30 +
                std::min<std::int64_t>(d2->day, 30) - std::min<std::int64_t>(d1->day, 30));
            fraction = european / 360.0;
        }
    }
    return fraction;
}

// NOW and TODAY: the serial the calculation options give.
EvalValue option_serial(const std::optional<double>& serial) {
    // No clock is read here; without a serial in the options the result is an error rather than a
    // guess.
    if (!serial) return EvalValue::error(Kind::Unsupported);
    return EvalValue::number(*serial);
}

EvalValue now(const Values& v) {
    return option_serial(v.context().options.now_serial);
}

EvalValue today(const Values& v) {
    return option_serial(v.context().options.today_serial);
}

constexpr Parameters one_number{number()};
constexpr Parameters two_numbers{number(), number()};
// The working-day functions: a start date, a count of days or an end date, the weekend of
// the international forms (Saturday and Sunday when not given), the holidays.
constexpr Parameters working_days{number(), number(), collected()};
// The default weekend code 1 passes through parse_weekend_argument to the same mask as
// kDefaultWeekend, so the plain and the international forms agree when it is left out.
constexpr Parameters working_days_international{number(), number(), scalar().omitted(1),
                                                collected()};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("DATE", arity(3), {number(), number(), number()}, eager(date)),
    row("DATEVALUE", arity(1), {scalar()}, eager(datevalue)).tier(8),
    row("DATEDIF", arity(3), {number(), number(), text()}, lazy(datedif)),
    row("DAY", arity(1), one_number, eager(date_part<DatePart::Day>)),
    row("EDATE", arity(2), two_numbers, eager(add_months_to_serial<false>)),
    row("EOMONTH", arity(2), two_numbers, eager(add_months_to_serial<true>)),
    row("MONTH", arity(1), one_number, eager(date_part<DatePart::Month>)),
    row("NETWORKDAYS", arity(2, 3), working_days, lazy(networkdays<false>)),
    row("NETWORKDAYS.INTL", arity(2, 4), working_days_international, lazy(networkdays<true>))
        .tier(8),
    row("NOW", arity(0), {}, eager(now)).volatility(Volatility::DateTimeDependent),
    row("TODAY", arity(0), {}, eager(today)).volatility(Volatility::DateDependent),
    row("TIMEVALUE", arity(1), {scalar()}, eager(timevalue)).tier(8),
    row("WEEKDAY", arity(1, 2), {number(), number().omitted(1)}, eager(weekday)),
    row("WORKDAY", arity(2, 3), working_days, lazy(workday<false>)),
    row("WORKDAY.INTL", arity(2, 4), working_days_international, lazy(workday<true>)).tier(8),
    row("YEAR", arity(1), one_number, eager(date_part<DatePart::Year>)),
    row("YEARFRAC", arity(2, 3), {number(), number(), number().omitted(0)},
        eager([](const Values& v) { return number_or_error(yearfrac(v)); })),
};
// clang-format on

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const FunctionDescriptor> date_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::date
