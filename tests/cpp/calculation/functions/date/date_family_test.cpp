/*
 * Pins down the date functions at two levels: the conversions between serial and calendar date are
 * called directly, and worksheet formulas are then evaluated through a book built on one small
 * sheet. Both rest on the workbook's date system, so several cases are repeated under the 1904
 * system, where serials start later and the invented leap day is absent. Expected values are
 * mostly literal serials, some computed with the same conversions that the first test checks.
 * Today, now, the iteration count and cancellation are fields of the book, and a value set there
 * stays in force for the formulas evaluated after it, so the order of statements within a test
 * matters.
 */
#include "calculation/functions/date/date_family.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "calculation/functions/date/serials.hpp"
#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using gridmint::calculation::functions::date::CivilDate;
using gridmint::calculation::functions::date::DateSystem;
namespace date = gridmint::calculation::functions::date;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1 "x", A2 blank, A3 #N/A, A4 -1 (holiday cells); B1 2024-01-02 (a Tuesday),
// B2 2024-01-03 as serials.
wb::WorkbookModel date_workbook(DateSystem system = DateSystem::Excel1900) {
    // Cells are addressed row first, then column, so (3, 1) is A3 and (1, 2) is B1. A2 is left
    // unset because the holiday and weekend cases need a truly blank cell, not an empty text.
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::text("x"), {});
    sheet.set_cell(3, 1, wt::error(wb::ErrorValue::NA), {});
    sheet.set_cell(4, 1, wt::number(-1), {});
    sheet.set_cell(1, 2, wt::number(45293), {});
    sheet.set_cell(2, 2, wt::number(45294), {});
    wb::WorkbookContent content = wt::content_of({std::move(sheet)});
    // The date system has to be in the content before the snapshot is built, since formulas take
    // it from the workbook rather than from an argument.
    content.date_system = system;
    return wb::build_workbook_snapshot(std::move(content)).value();
}

TEST(DateSerials, RoundTripsAndTheFictitiousLeapDay) {
    struct Case {
        DateSystem system;
        double serial;
        std::optional<CivilDate> date;
    };
    // Serials are floored, so 60.5 is still day 60. Under the 1900 system day 60 is a 29 February
    // that never existed, which pushes 1 March to 61; under 1904 day 60 is 1 March 1904, after a
    // real leap day. The two upper bounds are the same date, 9999-12-31, with 2958465 - 1462 =
    // 2957003. One day beyond the bound, or anything below zero, even -0.5, has no date.
    const std::vector<Case> cases = {
        {DateSystem::Excel1900, 0, CivilDate{1900, 1, 0}},
        {DateSystem::Excel1900, 0.99, CivilDate{1900, 1, 0}},
        {DateSystem::Excel1900, 1, CivilDate{1900, 1, 1}},
        {DateSystem::Excel1900, 59, CivilDate{1900, 2, 28}},
        {DateSystem::Excel1900, 60.5, CivilDate{1900, 2, 29}},
        {DateSystem::Excel1900, 61, CivilDate{1900, 3, 1}},
        {DateSystem::Excel1900, 25569, CivilDate{1970, 1, 1}},
        {DateSystem::Excel1900, 2958465, CivilDate{9999, 12, 31}},
        {DateSystem::Excel1900, 2958466, std::nullopt},
        {DateSystem::Excel1900, -0.5, std::nullopt},
        {DateSystem::Excel1904, 0, CivilDate{1904, 1, 1}},
        {DateSystem::Excel1904, 60, CivilDate{1904, 3, 1}},
        {DateSystem::Excel1904, 2957003, CivilDate{9999, 12, 31}},
        {DateSystem::Excel1904, 2957004, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(date::serial_to_date(c.system, c.serial), c.date) << c.serial;
        // Only whole serials can come back unchanged, as 0.99 and 0 give the same date. Zero is
        // left out because under 1900 it reads as day 0 of January, which is no calendar day; the
        // way back to 0 is checked below from 1899-12-31.
        if (c.date && c.serial == std::floor(c.serial) && c.serial != 0) {
            EXPECT_EQ(date::date_to_serial(*c.date, c.system), c.serial) << c.serial;
        }
    }
    EXPECT_EQ(date::date_to_serial({1899, 12, 31}, DateSystem::Excel1900), 0.0);
    EXPECT_EQ(date::date_to_serial({1899, 12, 30}, DateSystem::Excel1900), std::nullopt);
    EXPECT_EQ(date::days_360({2024, 2, 29}, {2024, 3, 31}), 30.0);  // February end and day 31
    // A February end counts as day 30 only when it is the start. Here it is the end and stays 29,
    // so the result is 30 * (2 - 1) + (29 - 30) = 29.
    EXPECT_EQ(date::days_360({2024, 1, 30}, {2024, 2, 29}), 29.0);
}

TEST(DateFamily, DateAndItsParts) {
    FormulaBook book(date_workbook());
    // Years below 1900 are added to 1900, so 0 gives 1900 and 1899 gives 3799. Months and days out
    // of range carry over: month 14 of 2024 is February 2025, and its day 0 is 31 January 2025.
    // Arguments like 1E300 must end in #NUM!, so the range has to be checked before any conversion
    // to an integer.
    expect_scalars(book,
                   {
                       {"DATE(1900,2,29)", num(60)},
                       {"DATE(1900,3,1)", num(61)},
                       {"DATE(0,1,1)", num(1)},
                       {"DATE(1899,1,1)",
                        num(date::date_to_serial({3799, 1, 1}, DateSystem::Excel1900).value())},
                       {"DATE(-1,1,1)", err(Kind::Num)},
                       {"DATE(10000,1,1)", err(Kind::Num)},
                       {"DATE(2024,0,1)",
                        num(date::date_to_serial({2023, 12, 1}, DateSystem::Excel1900).value())},
                       {"DATE(2024,14,0)",
                        num(date::date_to_serial({2025, 1, 31}, DateSystem::Excel1900).value())},
                       {"DATE(9999,12,32)", err(Kind::Num)},
                       {"DATE(1E300,1,1)", err(Kind::Num)},
                       {"DATE(2024,1,-1E300)", err(Kind::Num)},
                       {"DATE(\"x\",1,1)", err(Kind::Value)},
                       {"YEAR(0)", num(1900)},
                       {"MONTH(0)", num(1)},
                       {"DAY(0)", num(0)},
                       {"DAY(60)", num(29)},
                       {"MONTH(60)", num(2)},
                       {"DAY(59.9)", num(28)},
                       {"YEAR(-1)", err(Kind::Num)},
                       {"DAY(A3)", err(Kind::NA)},
                   });
    FormulaBook mac(date_workbook(DateSystem::Excel1904));
    expect_scalars(
        mac,
        {{"DATE(1904,1,1)", num(0)}, {"DATE(1904,1,0)", err(Kind::Num)}, {"YEAR(0)", num(1904)}});
}

TEST(DateFamily, DateAndTimeTexts) {
    FormulaBook book(date_workbook());
    // The forms without a year, 1/31 and 31-JAN, take 2024 from this serial, so the loop depends
    // on it being set first. A time after the date is dropped, which is why the last two texts
    // give the same whole serial.
    book.context.options.today_serial = 45366;  // 2024-03-15
    // Every English form of 2024-01-31.
    for (const char* text :
         {"2024-01-31", "2024/1/31", "2024-1-31", "1/31/2024", "01/31/24", "1-31-2024", "1/31",
          "31-Jan-2024", "31 Jan 2024", "31-jan-24", "31-JAN", "Jan 31, 2024", "January 31, 2024",
          "jan 31 2024", " 2024-01-31 ", "2024-01-31 18:30", "1/31/2024 6:30 PM"})
        EXPECT_EQ(book.scalar(std::string("DATEVALUE(\"") + text + "\")"), num(45322)) << text;
    // Two-digit years split between 29 and 30: 1/1/29 is 2029 (47119), while 1/1/30 is 1930
    // (10959). A month with a year means its first day. TIMEVALUE mirrors DATEVALUE: it ignores a
    // date in front of the time but refuses a text with no time, and it accepts neither 24:00 nor
    // a 60th second.
    expect_scalars(book, {
                             {"DATEVALUE(\"Jan-2024\")", num(45292)},
                             {"DATEVALUE(\"1-Mar-1900\")", num(61)},
                             {"DATEVALUE(\"1900-02-29\")", num(60)},
                             {"DATEVALUE(\"2024-02-29\")", num(45351)},
                             {"DATEVALUE(\"1/1/29\")", num(47119)},
                             {"DATEVALUE(\"1/1/30\")", num(10959)},
                             {"DATEVALUE(\"2023-02-29\")", err(Kind::Value)},
                             {"DATEVALUE(\"1899-12-31\")", err(Kind::Value)},
                             {"DATEVALUE(\"12:30\")", err(Kind::Value)},
                             {"DATEVALUE(\"31 Janu 2024\")", err(Kind::Value)},
                             {"DATEVALUE(45000)", err(Kind::Value)},
                             {"DATEVALUE(\"   \")", err(Kind::Value)},
                             {"TIMEVALUE(\"24:00\")", err(Kind::Value)},
                             {"TIMEVALUE(\"12:30:\")", err(Kind::Value)},
                             {"TIMEVALUE(\"12:30\")", num(0.5 + 30.0 / 1440)},
                             {"TIMEVALUE(\"12:00 PM\")", num(0.5)},
                             {"TIMEVALUE(\"12:00 AM\")", num(0)},
                             {"TIMEVALUE(\"3 PM\")", num(15.0 / 24)},
                             {"TIMEVALUE(\"0:00:00.5\")", num(0.5 / 86400)},
                             {"TIMEVALUE(\"2024-01-31 18:00\")", num(0.75)},
                             {"TIMEVALUE(\"1/31/2024 6:00 PM\")", num(0.75)},
                             {"TIMEVALUE(\"12:30:60\")", err(Kind::Value)},
                             {"TIMEVALUE(\"2024-01-31\")", err(Kind::Value)},
                             {"TIMEVALUE(\"noon\")", err(Kind::Value)},
                             {"TIMEVALUE(A3)", err(Kind::NA)},
                         });
    EXPECT_NEAR(book.scalar("TIMEVALUE(\"12:30:45.5\")").as_number(),
                (12 * 3600 + 30 * 60 + 45.5) / 86400, 1e-15);
    // A date without its year takes today's; without a today serial it is no date.
    book.context.options.today_serial.reset();
    EXPECT_EQ(book.scalar("DATEVALUE(\"1/31\")"), err(Kind::Value));
    FormulaBook mac(date_workbook(DateSystem::Excel1904));
    // Two different failures: 29 February 1900 is no day at all under 1904 and gives #VALUE!,
    // while 1 January 1900 is a real day before the system's start and gives #NUM!.
    EXPECT_EQ(mac.scalar("DATEVALUE(\"1900-02-29\")"), err(Kind::Value));
    EXPECT_EQ(mac.scalar("DATEVALUE(\"1/31/2024\")"), num(45322 - 1462));
    EXPECT_EQ(mac.scalar("DATEVALUE(\"1900-01-01\")"), err(Kind::Num));
}

TEST(DateFamily, WeekdaysMonthsAndDifferences) {
    FormulaBook book(date_workbook());
    // Weekdays follow the serial, so serial 1 counts as a Sunday and the invented leap day takes
    // its turn in the week. Month steps clamp to the month's end, yet EOMONTH for February 1900
    // gives 59, not 60. "MD" borrows the length of the month before the end date, hence 1 - 31 +
    // 28 = -2. Basis 1 over more than a year divides by the average length of the calendar years
    // touched: 731 / (1096 / 3) for 2023 to 2025.
    expect_scalars(book, {
                             {"WEEKDAY(1)", num(1)},
                             {"WEEKDAY(61)", num(5)},
                             {"WEEKDAY(0,1)", num(7)},
                             {"WEEKDAY(B1,2)", num(2)},
                             {"WEEKDAY(B1,3)", num(1)},
                             {"WEEKDAY(B1,12)", num(1)},
                             {"WEEKDAY(B1,16)", num(4)},
                             {"WEEKDAY(B1,17)", num(3)},
                             {"WEEKDAY(B1,4)", err(Kind::Num)},
                             {"WEEKDAY(-1)", err(Kind::Num)},
                             {"EDATE(DATE(2024,1,31),1)", num(45351)},
                             {"EDATE(B1,1.9)", num(45293 + 31)},
                             {"EDATE(B1,-1E300)", err(Kind::Num)},
                             {"EOMONTH(DATE(1900,1,15),1)", num(59)},
                             {"EOMONTH(B1,-1)", num(45291)},
                             {"DATEDIF(DATE(2015,1,31),DATE(2015,3,1),\"MD\")", num(-2)},
                             {"DATEDIF(DATE(2015,1,31),DATE(2016,3,1),\"ym\")", num(1)},
                             {"DATEDIF(DATE(2015,1,31),DATE(2016,3,1),\"Y\")", num(1)},
                             {"DATEDIF(DATE(2015,1,31),DATE(2016,3,1),\"M\")", num(13)},
                             {"DATEDIF(DATE(2015,1,31),DATE(2016,3,1),\"D\")", num(395)},
                             {"DATEDIF(DATE(2015,3,31),DATE(2016,2,28),\"YD\")", num(334)},
                             {"DATEDIF(5,3,1/0)", err(Kind::Num)},  // the unit is not evaluated
                             {"DATEDIF(3,5,\" D\")", err(Kind::Num)},
                             {"YEARFRAC(DATE(2024,1,1),DATE(2024,7,1))", num(0.5)},
                             {"YEARFRAC(DATE(2024,1,1),DATE(2024,7,1),3)", num(182.0 / 365)},
                             {"YEARFRAC(DATE(2023,1,1),DATE(2024,1,1),1)", num(1)},
                             {"YEARFRAC(DATE(2024,1,1),DATE(2023,1,1),1)", num(1)},
                             {"YEARFRAC(44921,44561,2)", num(1)},  // either order
                             {"YEARFRAC(DATE(2024,1,1),DATE(2025,1,1),1)", num(1)},
                             {"YEARFRAC(DATE(2023,1,1),DATE(2025,1,1),1)",
                              num(731 / ((365.0 + 366 + 365) / 3))},
                             {"YEARFRAC(DATE(2024,1,31),DATE(2024,3,31),4)", num(60.0 / 360)},
                             {"YEARFRAC(1,2,5)", err(Kind::Num)},
                             {"YEARFRAC(1,2,-1)", err(Kind::Num)},
                         });
    // The dates are picked because the 30/360 rule treats start and end differently. In order, 29
    // February and 31 August both become day 30, giving 3 * 360 + 6 * 30 = 1260 days; taken
    // unswapped, February would stay 29 and the span would be 1261. The dates must therefore be
    // put in order before counting, not merely have the sign removed afterwards.
    for (const char* basis : {"0", "1", "2", "3", "4"}) {
        std::string forward =
            std::string("YEARFRAC(DATE(2020,2,29),DATE(2023,8,31),") + basis + ")";
        std::string backward =
            std::string("YEARFRAC(DATE(2023,8,31),DATE(2020,2,29),") + basis + ")";
        EXPECT_EQ(book.scalar(backward).as_number(), book.scalar(forward).as_number()) << basis;
    }
}

TEST(DateFamily, NowAndTodayComeFromTheOptions) {
    FormulaBook book(date_workbook());
    expect_scalars(book, {{"NOW()", err(Kind::Unsupported)}, {"TODAY()", err(Kind::Unsupported)}});
    // Without these options both functions answer Unsupported instead of reading the system clock,
    // which keeps results repeatable.
    book.context.options.now_serial = 45000.75;
    book.context.options.today_serial = 45000.25;  // kept as given, fraction and all
    expect_scalars(book, {{"NOW()", num(45000.75)}, {"TODAY()", num(45000.25)}});
}

TEST(DateFamily, WorkingDays) {
    FormulaBook book(date_workbook());
    // 2024-01-06 is a Saturday (45297).
    expect_scalars(book, {
                             {"WORKDAY(45297,0)", num(45297)},
                             {"WORKDAY(B1,4)", num(45299)},
                             {"WORKDAY(B1,-1)", num(45292)},
                             {"WORKDAY(B1,1,B2)", num(45295)},
                             {"WORKDAY(B1,1,A1:A2)", num(45294)},  // text and blanks ignored
                             {"WORKDAY(B1,1,A1:A3)", err(Kind::NA)},
                             {"WORKDAY(B1,1,A4)", err(Kind::Num)},
                             {"WORKDAY.INTL(B1,1,\"1111111\")", err(Kind::Value)},
                             {"WORKDAY.INTL(B1,1,\"0000011\")", num(45294)},
                             {"WORKDAY.INTL(B1,1,\"000001\")", err(Kind::Value)},
                             {"WORKDAY.INTL(B1,1,11)", num(45294)},
                             {"WORKDAY.INTL(B1,1,3)", num(45294)},
                             {"WORKDAY.INTL(B1,1,4)", num(45295)},  // Tuesday and Wednesday off
                             {"WORKDAY.INTL(B1,1,8)", err(Kind::Num)},
                             {"WORKDAY(2958465,1)", err(Kind::Num)},
                             {"NETWORKDAYS(B1,B1+13)", num(10)},
                             {"NETWORKDAYS(B1+13,B1)", num(-10)},
                             {"NETWORKDAYS(B1,B1+13,B2)", num(9)},
                             {"NETWORKDAYS.INTL(B1,B1+13,\"1111111\")", num(0)},
                             {"NETWORKDAYS.INTL(B1,B1+13,\"0000000\")", num(14)},
                             {"NETWORKDAYS.INTL(B1,B1+6,TRUE)", num(5)},
                             {"NETWORKDAYS.INTL(B1,B1+6,A2)", err(Kind::Num)},
                         });
    // One function iteration per day walked.
    EXPECT_EQ(book.scalar("NETWORKDAYS(1,1000002)"),
              limit_error(CalculationLimitKind::FunctionIterations));
    EXPECT_EQ(book.scalar("NETWORKDAYS(1,1000000)"), book.scalar("NETWORKDAYS(1,1000000)"));
    // Both end days count, so serials 1 to 1000000 make exactly a million iterations. The figure
    // is for one evaluation, not a sum over the calls above.
    EXPECT_EQ(book.counters.function_iterations, 1000000u);
    auto token = CancellationToken::create();
    token->cancel();
    book.cancellation = CancellationCheck::token_flag(*token);
    // Two days are far below the limit, so this error can come only from the cancelled token:
    // cancellation is reported as the iteration limit. It stands last because the book keeps the
    // cancelled check.
    EXPECT_EQ(book.scalar("NETWORKDAYS(1,2)"),
              limit_error(CalculationLimitKind::FunctionIterations));
}

}  // namespace
