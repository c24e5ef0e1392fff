/*
 * Checks how text written as a number, a date or a time is read, with the month first and the
 * dollar as currency. read_number_text gives one number or nothing, a date counting as whole days
 * and a time as a fraction of a day; read_date_time_text gives the two parts separately, or an
 * error kind. Both take a TextReading, which holds the date system and an optional serial for
 * today. That serial supplies the year when a date has none.
 */
#include "calculation/runtime/number_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace {

namespace runtime = gridmint::calculation::runtime;
using gridmint::calculation::CalculationErrorKind;
using runtime::DateSystem;
using runtime::TextReading;
using Kind = CalculationErrorKind;

// Today is 2024-03-15 (serial 45366) in the 1900 system.
const TextReading reading{DateSystem::Excel1900, 45366.0};

struct Reading {
    std::string_view text;
    std::optional<double> expected;
    std::string_view why;
};

// A failed ASSERT leaves just this helper: the remaining rows of the list are skipped, but the
// calling test goes on to its next list.
void expect_numbers(const std::vector<Reading>& cases, const TextReading& with) {
    for (const auto& c : cases) {
        auto got = runtime::read_number_text(c.text, with);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.text << " (" << c.why << ")";
            // Time fractions such as 45015.5 / 86400 are rounded, so a difference of a few units
            // in the last place is tolerated.
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.text << " (" << c.why << ")";
        } else {
            // The message is evaluated when the check has failed, and then the result does hold a
            // number to print.
            EXPECT_FALSE(got.has_value()) << c.text << " read as " << *got << " (" << c.why << ")";
        }
    }
}

// Groups after a comma must have three digits: "1,23" and "12,34,567" fail, while "1,234e2" is
// 1234 times 100. One dollar may stand on either side of the sign but not after the digits. One
// percent sign may lead or follow and divides by 100. Parentheses negate, so "(5%)" is -0.05, but
// a sign inside them or a percent outside is refused.
TEST(ReadNumberText, DecoratedDecimals) {
    // The currency bytes are split from the 5 because a \x escape takes as many hex digits as
    // follow; "\xAC5" would be read as a single escape.
    expect_numbers(
        {
            {" 12.5 ", 12.5, "spaces around"},
            {"1,234", 1234, "thousands"},
            {"-1,234,567.25", -1234567.25, "thousands with a sign and a fraction"},
            {"1,234e2", 123400, "an exponent after grouped digits"},
            {"1,23", {}, "a group of two"},
            {",123", {}, "no first group"},
            {"1,,234", {}, "an empty group"},
            {"1,234.", {}, "a point without a fraction after groups"},
            {"1.234,5", {}, "a comma in the fraction"},
            {"12,34,567", {}, "groups of two"},
            {"$5", 5, "a dollar"},
            {"$ 1,000", 1000, "spaces after the dollar"},
            {"$-5", -5, "dollar before the sign"},
            {"-$5", -5, "dollar after the sign"},
            {"+$5", 5, ""},
            {"$$1", {}, "two dollars"},
            {"5$", {}, "a dollar after the digits"},
            {"\xE2\x82\xAC"
             "5",
             {},
             "a currency these conventions do not write"},
            {"8%", 0.08, "percent"},
            {"-8%", -0.08, ""},
            {"%8", 0.08, "a leading percent"},
            {"12 %", 0.12, "a space before the percent"},
            {"8%%", {}, "two percent signs"},
            {"(12)", -12, "parentheses for a negative"},
            {" (1,234.50) ", -1234.5, ""},
            {"($5)", -5, ""},
            {"(5%)", -0.05, ""},
            {"(5)%", {}, "the percent outside the parentheses"},
            {"(-5)", {}, "a sign inside parentheses"},
            {"(5", {}, "an unclosed parenthesis"},
            {"5)", {}, ""},
            {"()", {}, ""},
            {"- 5", {}, "a space after the sign"},
            {"inf", {}, "not finite"},
            {"1e400", {}, "overflows"},
            {"", {}, ""},
            {"abc", {}, ""},
            {"1 000", {}, "a space as a separator"},
        },
        reading);
}

// Two-digit years turn over at 30: 29 is 2029 and 30 is 1930. After a month name, a number that
// fits as a day is taken as one, so "Jan-31" is 2024-01-31; 45 does not fit, so "Jan-45" is
// 1945-01-01, serial 16438. With a meridiem, 12 counts as hour 0 before PM adds twelve: "12:30 am"
// is 30 minutes and "12 PM" is 0.5.
TEST(ReadNumberText, DatesAndTimes) {
    const double noon = 0.5;
    // A date and a time are added: 45322 + 0.75 for 6:00 PM. The time must come second, and a T
    // between the two is refused. "30:15.5" is 1815.5 seconds, divided by 86400.
    expect_numbers(
        {
            {"2024-01-31", 45322, "ISO"},
            {"2024/1/31", 45322, ""},
            {"1/31/2024", 45322, "month first"},
            {"1-31-2024", 45322, ""},
            {"1/31/24", 45322, "a two-digit year"},
            {"1/31", 45322, "today's year"},
            {"31-Jan-2024", 45322, ""},
            {"31 Jan 2024", 45322, ""},
            {"31-jan-24", 45322, "any case"},
            {"31-Jan", 45322, "today's year"},
            {"Jan 31, 2024", 45322, ""},
            {"January 31, 2024", 45322, ""},
            {"JANUARY 31 2024", 45322, ""},
            {"Jan-2024", 45292, "the first of the month"},
            {"Jan-31", 45322, "a day of the month"},
            {"Jan-45", 16438, "no day of the month: a year"},
            {"1/1/29", 47119, "29 is 2029"},
            {"1/1/30", 10959, "30 is 1930"},
            {"1-Mar-1900", 61, ""},
            {"2/29/1900", 60, "the 1900 system's leap day"},
            {"2/29/2023", {}, "no such day"},
            {"13/1/2024", {}, "no such month"},
            {"1/1/1899", {}, "before 1900"},
            {"1/1/202", {}, "a three-digit year"},
            {"Janu 31, 2024", {}, "a month name cut short"},
            {"2024-01-31x", {}, ""},
            {"12:00", noon, ""},
            {"12:30", 0.5 + 30.0 / 1440, ""},
            {"12:30:15.5", (12 * 3600 + 30 * 60 + 15.5) / 86400, ""},
            {"0:00:00.5", 0.5 / 86400, ""},
            {"30:15.5", (30 * 60 + 15.5) / 86400, "minutes and seconds"},
            {"12:30 PM", 0.5 + 30.0 / 1440, ""},
            {"12:30 am", 30.0 / 1440, "12 AM is midnight"},
            {"1:15pm", (13 * 60 + 15) / 1440.0, ""},
            {"12 PM", noon, ""},
            {"6 a", 0.25, ""},
            {"24:00", {}, "hours run to 23"},
            {"13:00 PM", {}, "hours run to 12 with a meridiem"},
            {"12:60", {}, ""},
            {"12:30:60", {}, ""},
            {"12", 12, "a plain number"},
            {"12 XM", {}, ""},
            {"2024-01-31 12:00", 45322.5, "a date and a time"},
            {"1/31/2024 6:00 PM", 45322.75, ""},
            {"2024-01-31T12:00", {}, ""},
            {"12:00 2024-01-31", {}, "a time before a date"},
        },
        reading);
}

TEST(ReadNumberText, TheDateSystemAndTodayDecide) {
    // Without today, a date lacking a year cannot be completed and reads as nothing, while a full
    // date is unaffected.
    const TextReading no_today{DateSystem::Excel1900, std::nullopt};
    expect_numbers(
        {{"1/31", {}, "no year and no today"}, {"31-Jan", {}, ""}, {"1/31/2024", 45322, ""}},
        no_today);
    // 43904 is the same day as 45366 in the 1900 system, 1462 lower, so "1/31" again falls in
    // 2024.
    const TextReading in_1904{DateSystem::Excel1904, 43904.0};
    // Serials start at 0 on 1904-01-01, so the last day of 1903 has none.
    expect_numbers({{"2024-01-31", 45322 - 1462, ""},
                    {"1/31", 45322 - 1462, "today's year in the 1904 system"},
                    {"2/29/1900", {}, "no leap day"},
                    {"1/1/1904", 0, ""},
                    {"12/31/1903", {}, "before the system's first day"}},
                   in_1904);
}

// Value stands for text that gives no date or time, including a day that does not exist. Num
// stands for a real date that the date system cannot hold.
TEST(ReadDateTimeText, PartsAndErrors) {
    auto both = runtime::read_date_time_text("2024-01-31 12:00", reading);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->date, 45322);
    EXPECT_EQ(both->time, 0.5);
    auto time = runtime::read_date_time_text("6:00", reading);
    ASSERT_TRUE(time.has_value());
    // An absent part is distinct from zero: "6:00" has no date, rather than date 0.
    EXPECT_EQ(time->date, std::nullopt);
    EXPECT_EQ(time->time, 0.25);
    EXPECT_EQ(runtime::read_date_time_text("2/30/2024", reading), std::unexpected(Kind::Value));
    // The text gives its year, so leaving today empty makes no difference here.
    EXPECT_EQ(runtime::read_date_time_text("12/31/1903", {DateSystem::Excel1904, {}}),
              std::unexpected(Kind::Num));
    EXPECT_EQ(runtime::read_date_time_text("apple", reading), std::unexpected(Kind::Value));
}

}  // namespace
