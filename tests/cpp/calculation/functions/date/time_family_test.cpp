/*
 * Evaluates clock, day-count and week-number formulas and compares each result with a number or
 * error kind worked out by hand. Each test wraps the workbook from time_workbook in a FormulaBook
 * and hands expect_scalars a table of formulas with their expected values. Cases that mention A1
 * depend on the #N/A stored there: they show whether an argument's error or a range check wins.
 * Dates are written as serials, so their meaning follows the workbook's date system, which is 1900
 * except in the last table of the week-number test.
 */
#include "calculation/functions/date/time_family.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/date/serials.hpp"
#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using gridmint::calculation::functions::date::DateSystem;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1 #N/A, A2 "x".
wb::WorkbookModel time_workbook(DateSystem system = DateSystem::Excel1900) {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::error(wb::ErrorValue::NA), {});
    // Cells are addressed row first, then column, so (2, 1) is A2.
    sheet.set_cell(2, 1, wt::text("x"), {});
    wb::WorkbookContent content = wt::content_of({std::move(sheet)});
    // Must be set before the content is moved into the snapshot below; the tests have no later
    // step that changes the date system.
    content.date_system = system;
    return wb::build_workbook_snapshot(std::move(content)).value();
}

TEST(TimeFamily, ClockPartsRoundToWholeSecondsAndWrapAtMidnight) {
    FormulaBook book(time_workbook());
    // The whole time of day is rounded before it is split into parts. 0.999999 of a day is
    // 86399.91 seconds, which rounds to 86400 and wraps to 0, so all three parts read 0; rounding
    // the seconds alone would leave 23:59:60. The day part is dropped: 1.5 gives 12 and TRUE,
    // being 1, gives midnight.
    expect_scalars(book, {
                             {"HOUR(0.999999)", num(0)},
                             {"MINUTE(0.999999)", num(0)},
                             {"SECOND(0.999999)", num(0)},
                             {"HOUR(1.5)", num(12)},
                             {"HOUR(100000000)", num(0)},
                             {"HOUR(-0.5)", err(Kind::Num)},
                             {"MINUTE(-1)", err(Kind::Num)},
                             // 13:45:30.6 rounds up to 13:45:31
                             {"HOUR((13*3600+45*60+30.6)/86400)", num(13)},
                             {"MINUTE((13*3600+45*60+30.6)/86400)", num(45)},
                             {"SECOND((13*3600+45*60+30.6)/86400)", num(31)},
                             {"HOUR(\"0.75\")", num(18)},
                             {"HOUR(\"x\")", err(Kind::Value)},
                             {"SECOND(A1)", err(Kind::NA)},
                             {"HOUR(TRUE)", num(0)},
                         });
}

TEST(TimeFamily, TimeComposesAFractionOfADay) {
    FormulaBook book(time_workbook());
    // The parts are added up in seconds and whole days are dropped: 25 hours are 90000 seconds,
    // less 86400 leaves 3600, or 1/24. A total of exactly 0, as in TIME(0,-1,60), is valid. The
    // upper bound of 32767 holds for a component by itself, before any wrapping.
    expect_scalars(book,
                   {
                       {"TIME(25,0,0)", num(1.0 / 24)},
                       {"TIME(24,0,0)", num(0)},
                       {"TIME(0,1440,0)", num(0)},
                       {"TIME(0,0,86400)", err(Kind::Num)},  // seconds are bounded like the others
                       {"TIME(12,30,0)", num(45000.0 / 86400)},
                       {"TIME(1.9,0,0)", num(1.0 / 24)},  // components truncate
                       {"TIME(0,0,32767)", num(32767.0 / 86400)},
                       {"TIME(0,0,32768)", err(Kind::Num)},
                       {"TIME(-1,0,0)", err(Kind::Num)},
                       // Negative minutes and seconds borrow; only a negative total fails.
                       {"TIME(12,-2,10)", num((11 * 3600 + 58 * 60 + 10) / 86400.0)},
                       {"TIME(1,0,-1)", num(3599 / 86400.0)},
                       {"TIME(0,-1,60)", num(0)},
                       {"TIME(0,0,-1)", err(Kind::Num)},
                       {"TIME(0,-32769,0)", err(Kind::Num)},
                       {"TIME(0,32768,0)", err(Kind::Num)},
                       // each component is checked before the next is evaluated
                       {"TIME(-1,A1,0)", err(Kind::Num)},
                       {"TIME(A1,-1,0)", err(Kind::NA)},
                   });
}

TEST(TimeFamily, DayCounts) {
    FormulaBook book(time_workbook());
    // DAYS truncates both serials before subtracting, so 3.9 and 1.2 give 3 - 1. 2958466 is one
    // past the last 1900-system date. For DAYS360 the US rules move both the end of February and
    // the 31st to day 30, giving 30; the European rules keep the 29th and move only the 31st,
    // giving 30 + 1. The method argument is converted before the dates are range-checked, hence
    // #VALUE! for "maybe" beside a date of -1.
    expect_scalars(book, {
                             {"DAYS(3.9,1.2)", num(2)},
                             {"DAYS(1,10)", num(-9)},
                             {"DAYS(-1,1)", err(Kind::Num)},
                             {"DAYS(1,2958466)", err(Kind::Num)},
                             {"DAYS(A1,-1)", err(Kind::NA)},
                             {"DAYS(-1,A1)", err(Kind::NA)},  // both evaluated before the checks
                             // 2024-02-29 to 2024-03-31: US rules 30, European 31
                             {"DAYS360(45351,45382)", num(30)},
                             {"DAYS360(45351,45382,FALSE)", num(30)},
                             {"DAYS360(45351,45382,)", num(30)},
                             {"DAYS360(45351,45382,TRUE)", num(31)},
                             {"DAYS360(45382,45351,TRUE)", num(-31)},
                             {"DAYS360(45351,45382,\"TRUE\")", num(31)},
                             {"DAYS360(-1,45382,\"maybe\")", err(Kind::Value)},
                             {"DAYS360(-1,45382,TRUE)", err(Kind::Num)},
                             {"DAYS360(45351,45382,A1)", err(Kind::NA)},
                         });
}

TEST(TimeFamily, WeekNumbers) {
    FormulaBook book(time_workbook());
    // An ISO week belongs to the year of its Thursday: that of 2021-01-01 is 2020-12-31, so the
    // week is 53. For the other types week 1 starts on January 1 and a new week opens on the
    // chosen weekday. 2024-03-31 is day 91: with Sunday weeks day 7 opens week 2, and (91 - 7) / 7
    // = 12 more weeks give 14; with Monday weeks it is still in week 13.
    expect_scalars(book,
                   {
                       {"ISOWEEKNUM(44197)", num(53)},  // 2021-01-01, a Friday
                       {"ISOWEEKNUM(45656)", num(1)},   // 2024-12-30, a Monday
                       {"ISOWEEKNUM(45292)", num(1)},   // 2024-01-01, a Monday
                       {"ISOWEEKNUM(44927)", num(52)},  // 2023-01-01, a Sunday
                       {"ISOWEEKNUM(45351)", num(9)},
                       {"ISOWEEKNUM(0)", num(52)},  // 1900-01-00 takes the serial weekday, Saturday
                       {"ISOWEEKNUM(-1)", err(Kind::Num)},
                       {"WEEKNUM(45298)", num(2)},  // Sunday 2024-01-07
                       {"WEEKNUM(45298,1)", num(2)},
                       {"WEEKNUM(45298,2)", num(1)},
                       {"WEEKNUM(45298,17)", num(2)},
                       {"WEEKNUM(45298,11)", num(1)},
                       {"WEEKNUM(45382,1)", num(14)},  // Sunday 2024-03-31
                       {"WEEKNUM(45382,2)", num(13)},
                       {"WEEKNUM(45656,1)", num(53)},
                       {"WEEKNUM(44197,21)", num(53)},
                       {"WEEKNUM(45298,3)", err(Kind::Num)},
                       {"WEEKNUM(45298,10)", err(Kind::Num)},
                       {"WEEKNUM(45298,)", err(Kind::Num)},  // an empty type is 0
                       {"WEEKNUM(-1,A1)", err(Kind::Num)},   // the date is checked first
                       {"WEEKNUM(45298,A1)", err(Kind::NA)},
                   });
    // In the 1904 system serial 0 is Friday 1904-01-01.
    FormulaBook mac(time_workbook(DateSystem::Excel1904));
    // The Thursday before that Friday is 1903-12-31, so ISO week 53. The last valid serial is 1462
    // lower than in the 1900 system: 2958465 - 1462 = 2957003.
    expect_scalars(mac, {
                            {"ISOWEEKNUM(0)", num(53)},
                            {"WEEKNUM(2,1)", num(2)},  // Sunday 1904-01-03
                            {"DAYS(2957003,0)", num(2957003)},
                            {"DAYS(2957004,0)", err(Kind::Num)},
                        });
}

}  // namespace
