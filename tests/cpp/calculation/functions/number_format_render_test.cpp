/*
 * Renders numbers and texts through number-format codes by calling the renderer directly, without
 * a workbook or formula. Most tests are tables of value, format and expected text that pass
 * through one helper, which needs every case to succeed; refusals are compared with an error kind
 * separately. The tables cover digits, signs, sections, conditions, exponents, fractions, dates
 * and the General form, and a further one pins the rounding to fifteen digits. The last test calls
 * a separate function that rounds to a number of decimal places and returns the sign apart from
 * the digits.
 */
#include "calculation/functions/number_format_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using gridmint::calculation::CalculationErrorKind;
using gridmint::calculation::functions::general_number_text;
using gridmint::calculation::functions::render_number_format;
using gridmint::calculation::functions::render_text_format;
using gridmint::workbook::DateSystem;
using Kind = CalculationErrorKind;

// One row of a table. The date system is not part of it, since it is given once for a whole table.
struct Rendered {
    double value;
    std::string format;
    std::string expected;
};

// Compares the text exactly, padding spaces included. A refused format ends this call at that
// case, because a gtest ASSERT returns from the function it stands in, while a wrong text is
// recorded and the loop goes on.
void expect_rendered(const std::vector<Rendered>& cases,
                     DateSystem system = DateSystem::Excel1900) {
    for (const auto& c : cases) {
        auto got = render_number_format(c.format, c.value, system);
        // The result holds either a text or an error kind, so this check has to come before the
        // dereference below.
        ASSERT_TRUE(got.has_value()) << c.format << " " << c.value;
        EXPECT_EQ(*got, c.expected) << c.format << " " << c.value;
    }
}

// For missing digits "0" writes a zero, "?" a space and "#" nothing. Integer digits beyond the
// placeholders are still written, so ".00" shows 1.5 as 1.50. Digits fill the integer placeholders
// from the right and literals between them stay in place, so 5 under 000-00-0000 ends in 0005.
TEST(NumberFormatRender, DigitPlaceholders) {
    expect_rendered({
        {1234.567, "#,##0.00", "1,234.57"},
        {1234.567, "0", "1235"},
        {0.1234, "0.0%", "12.3%"},
        {0.5, "#.##", ".5"},
        {0, "#", ""},      // "#" shows no insignificant zero
        {0, "#.#", "."},   // the point is always written
        {0, "0.#", "0."},  // a bare trailing point stays
        {1234567, "#,##0.", "1,234,567."},
        {1, "0.##", "1."},
        {1.5, "0.0#", "1.5"},
        {1.25, "00.000", "01.250"},
        {1.5, ".00", "1.50"},  // integer digits need no placeholder
        {12.5, "?.??", "12.5 "},
        {1.5, "???.?", "  1.5"},
        {5, "000-00-0000", "000-00-0005"},
        {123456789, "000-00-0000", "123-45-6789"},
        {5551234567, "(###) ###-####", "(555) 123-4567"},
        {1234, "#,##0", "1,234"},
        {1234, "0,0", "1,234"},
        {123, "#,##0", "123"},
        {1234567.891, "#,##0.0", "1,234,567.9"},
        {12, "0%%", "120000%%"},
        {2.5, "0", "3"},  // halves away from zero
        {-2.5, "0", "-3"},
        {1E16, "0", "10000000000000000"},
        {1E20, "#,##0", "100,000,000,000,000,000,000"},
    });
}

// A comma between placeholders groups thousands, while each one after the last placeholder divides
// by 1000; "#,##0," does both. Scaling comes before rounding: 1500 becomes 1.5 and shows as 2, and
// 1234567 under two commas becomes 1.234567 and shows as 1.2.
TEST(NumberFormatRender, ScalingCommas) {
    expect_rendered({
        {1234567, "#,##0,", "1,235"},
        {1234567, "0.0,,", "1.2"},
        {1234567, "#,##0,,\\M", "1M"},
        {1500, "0,\\K", "2K"},
        {1234, ",0", ",1234"},  // before every placeholder a comma is written
        {999, "#,", "1"},
    });
}

// The sign is settled after rounding: -0.01 under "0.0" loses it, while -0.05 rounds to -0.1 and
// keeps it. It is written ahead of the literals, hence -$5, and a section without any digits still
// gets one, as -x shows.
TEST(NumberFormatRender, SignsAndNegativeZero) {
    expect_rendered({
        // No sign when every digit shown is zero.
        {-0.01, "0.0", "0.0"},
        {-1.0 / 3, "0", "0"},
        {-0.4, "$0", "$0"},
        {-0.05, "0.0", "-0.1"},
        {-0.01, "#.#", "."},
        {-0.0, "0", "0"},
        {-0.0, "0;(0);\\z", "z"},  // -0 is zero
        {-5, "$0", "-$5"},
        {-5, "\\x", "-x"},
    });
}

// A backslash or quotes turn the next characters into plain text. An underscore with its following
// character gives one space, and an asterisk with its following character gives nothing. In
// brackets, a currency text leaves just its symbol, while a bare locale or a colour leaves no
// text.
TEST(NumberFormatRender, Literals) {
    // The euro literal is split before the 0 because a C++ hex escape takes in every hex digit
    // after it: "\xAC0" would be one escape and too large for a byte.
    expect_rendered({
        {5, "\"Total: \"0", "Total: 5"},
        {5, "0\" units\"", "5 units"},
        {5, "\\x0", "x5"},
        {5, "(0)", "(5)"},
        {5, "$ - + / ( ) : ! ^ & ' ~ { } < > = 0", "$ - + / ( ) : ! ^ & ' ~ { } < > = 5"},
        {5, "0_)", "5 "},
        {5, "_(0_)", " 5 "},
        {5, "**0", "5"},  // a fill has no width in a text
        {5, "0*-", "5"},
        {7,
         "\xE2\x82\xAC"
         "0",
         "\xE2\x82\xAC"
         "7"},  // a literal beyond ASCII
        {7,
         "[$\xE2\x82\xAC"
         "-407]0",
         "\xE2\x82\xAC"
         "7"},  // a locale's currency text
        {7, "[$-409]0", "7"},
        {7, "[Red]0", "7"},
        {-7, "0;[Color10]0", "7"},
        {7, "\"a;b\"0", "a;b7"},  // a quoted ";" separates nothing
    });
}

// The second section takes negatives, the third zero and the fourth text. A section for negatives
// receives the magnitude and has to write its own sign, so -12 under "(#,##0)" gives (12) with no
// minus.
TEST(NumberFormatRender, Sections) {
    // The "_)" leaves a space where the negative section has its closing bracket, so 12 gives "12
    // " and lines up with "(12)".
    const std::string two = "#,##0_);(#,##0)";
    const std::string three = "0.0;-0.0;\"zero\"";
    const std::string four = "0;\"minus \"0;\"nil\";\"text \"@";
    expect_rendered({
        {12, two, "12 "},
        {-12, two, "(12)"},
        {0, two, "0 "},
        {1.5, three, "1.5"},
        {-1.5, three, "-1.5"},
        {0, three, "zero"},
        {0.01, three, "0.0"},  // the sign of the value chooses, not its rounding
        {-0.01, "0;0;\"z\"", "0"},
        {5, four, "5"},
        {-5, four, "minus 5"},
        {0, four, "nil"},
        {-5, "0;", ""},  // an empty section shows nothing
        {0, "0;0;", ""},
        {5, ";;;", ""},
        {5, "", ""},
    });
    // Text goes to the section with an @, even where that is the second of two, and comes back
    // unchanged if a format of digits has none. Each @ writes the whole text, so "@@" doubles it.
    EXPECT_EQ(render_text_format(four, "abc"), "text abc");
    EXPECT_EQ(render_text_format("0;0;0", "abc"), "abc");  // no text section
    EXPECT_EQ(render_text_format("@@", "ab"), "abab");
    EXPECT_EQ(render_text_format("\"<\"@\">\"", "ab"), "<ab>");
    EXPECT_EQ(render_text_format("0;@\"!\"", "ab"), "ab!");
}

// Sections are tried in order and the first whose condition holds is used; the last, without a
// condition, takes the rest. So 999 fails ">=1000" and lands in the ">=10" tier, and 9 and -5 fall
// through to "small".
TEST(NumberFormatRender, Conditions) {
    const std::string tiers = "[>=1000]\"big\";[>=10]\"mid\";\"small\"";
    // How -5 shows depends on the section it lands in: under "[<10]0.0" it keeps its minus, under
    // "[<0]" it shows the magnitude inside the section's own brackets, and in a later section that
    // it falls through to, the magnitude alone.
    expect_rendered({
        {1000, tiers, "big"},
        {999, tiers, "mid"},
        {9, tiers, "small"},
        {-5, tiers, "small"},
        {5, "[<10]0.0;0", "5.0"},
        {50, "[<10]0.0;0", "50"},
        {-5, "[<10]0.0;0", "-5.0"},  // a condition that admits positives keeps the sign
        {-5, "[<0]\"(\"0\")\";0", "(5)"},
        {-5, "[=-5]0;0", "-5"},  // the first section writes the sign
        {-5, "[>10]0;0", "5"},   // the others show the magnitude
        {-5, "[>=1000]0;[>=10]0;0.0", "5.0"},
        {7, "[=7]\"seven\";0", "seven"},
    });
}

// "E+" writes the sign of every exponent, "E-" only that of a negative one, and the exponent's
// zeros are a minimum width, so 1E100 still shows 100. With "##0" the exponent is a multiple of 3:
// 0.012345 becomes 12.3E-3. With "00" the mantissa has two integer digits, so 12345 becomes
// 12.3E+3.
TEST(NumberFormatRender, Exponents) {
    // In the percent case the scaling comes first: 0.5 becomes 50, which is 5 times ten to the 1,
    // and the sign stays in its place before the E.
    expect_rendered({
        {12345, "0.00E+00", "1.23E+04"},
        {0.00012345, "0.00E+00", "1.23E-04"},
        {12345, "0.00E-00", "1.23E04"},
        {0.00012345, "0.00e-0", "1.23e-4"},
        {0, "0.00E+00", "0.00E+00"},
        {9.999, "0.00E+00", "1.00E+01"},  // the rounding carries into the exponent
        {12345, "##0.0E+0", "12.3E+3"},
        {1234567, "##0.0E+0", "1.2E+6"},
        {0.012345, "##0.0E+0", "12.3E-3"},
        {12345, "00.0E+0", "12.3E+3"},
        {-12345, "0.0E+00", "-1.2E+04"},
        {1E100, "0E+0", "1E+100"},
        {0.5, "0%E+0", "5%E+1"},
    });
}

// The placeholders in the denominator limit its size, and the closest fraction within that limit
// is used: the part of pi after the point becomes 14/99 with two digits and 16/113 with three. A
// denominator written as a number is fixed, and the numerator is rounded to it: 0.55 x 10 is 5.5,
// which gives 6/10. Without an integer placeholder the numerator carries the whole value, as in
// 5/4.
TEST(NumberFormatRender, Fractions) {
    expect_rendered({
        {1.25, "# ?/?", "1 1/4"},
        {0.5, "# ?/?", " 1/2"},
        {2, "# ?/?", "2    "},  // a whole number hides the fraction
        {0, "# ?/?", "0    "},
        {1.25, "?/?", "5/4"},
        {0, "?/?", "0/1"},
        {1.3333333, "# ?\?/??", "1  1/3 "},
        {3.14159265, "# ?\?/??", "3 14/99"},
        {3.14159265, "# ??\?/???", "3  16/113"},
        {0.3333, "# ?/?", " 1/3"},
        {0.99, "# ?/?", "1    "},  // rounds up to the next whole
        {-1.25, "# ?/?", "-1 1/4"},
        {1.5, "# ?/8", "1 4/8"},  // a fixed denominator is not reduced
        {1.3, "# ?\?/16", "1  5/16"},
        {0.55, "# ?/10", " 6/10"},
        {2.5, "0 0/0", "2 1/2"},
    });
}

// An m means minutes after an hour or before seconds and a month otherwise. Hours run on a 24-hour
// clock unless an AM/PM or A/P marker is present. A bracketed unit does not wrap, so 1.5 days are
// 36 under [h]. Time is rounded to the precision shown and the carry runs upwards: 59.9999 seconds
// at three decimals become 60.000 and so the next minute, while 59.9994 stay 59.999.
TEST(NumberFormatRender, DatesAndTimes) {
    // 45000 is Wednesday 2023-03-15; 45000.5 its noon; 45366.75 is Friday 2024-03-15 18:00.
    expect_rendered({
        {45000, "yyyy-mm-dd", "2023-03-15"},
        {45000, "m/d/yyyy", "3/15/2023"},
        {45000, "mm/dd/yy", "03/15/23"},
        {45000, "d-mmm-yy", "15-Mar-23"},
        {45000, "dddd, mmmm d, yyyy", "Wednesday, March 15, 2023"},
        {45000, "ddd mmm", "Wed Mar"},
        {45000, "mmmmm", "M"},
        {45000, "y", "23"},
        {45000, "yyy", "2023"},
        {45000, "e", "2023"},
        {45000, "DD.MM.YYYY", "15.03.2023"},
        {0.5, "hh:mm", "12:00"},
        {0.5, "h:mm AM/PM", "12:00 PM"},
        {0.25, "h:mm am/pm", "6:00 am"},
        {0.75, "h A/P", "6 P"},
        {0, "h a/p", "12 a"},
        {0.0416666666666667, "h:mm:ss", "1:00:00"},
        {45366.75, "yyyy-mm-dd hh:mm:ss", "2024-03-15 18:00:00"},
        {45366.75, "m/d/yy h:mm", "3/15/24 18:00"},
        {0.5 + 1.0 / 1440, "h \"h\" m \"m\"", "12 h 1 m"},  // m after h is minutes
        {45000 + 5.0 / 1440, "mm:ss", "05:00"},             // m before s is minutes
        {45000, "h:mm m", "0:00 3"},                        // a month after a minute
        {1.5, "[h]:mm", "36:00"},
        {1.5, "[hh]:mm:ss", "36:00:00"},
        {0.5, "[m]", "720"},
        {0.5, "[mm]:ss", "720:00"},
        {1.0 / 1440, "[s]", "60"},
        {1.0 / 86400 / 2, "[ss].0", "00.5"},
        {(1 + 0.25) / 86400, "ss.00", "01.25"},
        {(1 + 0.125) / 86400, "s.000", "1.125"},
        {0.5 + 1.0 / 86400 * 0.5, "hh:mm:ss", "12:00:01"},  // rounds to the second
        {0.5 + 1.0 / 86400 * 0.4, "hh:mm:ss", "12:00:00"},
        {0.5 + 59.9999 / 86400, "hh:mm:ss", "12:01:00"},
        {0.5 + 59.9999 / 86400, "hh:mm:ss.000", "12:01:00.000"},
        {0.5 + 59.9994 / 86400, "hh:mm:ss.000", "12:00:59.999"},
        {0.5 + 59.9999 / 86400, "hh:mm:ss.0", "12:01:00.0"},
        {45000.99999999, "yyyy-mm-dd hh:mm", "2023-03-16 00:00"},  // into the next day
        {45000.5, "[Red]hh:mm", "12:00"},
        {45000.5, "yyyy;@", "2023"},
        {45000.5, "[$-409]h:mm AM/PM;@", "12:00 PM"},
    });
}

// The 1900 system gives serial 60 to 29 February 1900, a day that did not exist. Weekdays before
// it are therefore one off the real calendar: serial 1 shows as Sunday, although 1 January 1900
// was a Monday. Serial 0 shows as day 0 of January.
TEST(NumberFormatRender, DateSystemsAndTheirEdges) {
    expect_rendered({
        {0, "m/d/yyyy", "1/0/1900"},
        {0, "ddd", "Sat"},
        {1, "dddd m/d/yyyy", "Sunday 1/1/1900"},
        {59, "yyyy-mm-dd", "1900-02-28"},
        {60, "yyyy-mm-dd", "1900-02-29"},  // the leap day 1900 never had
        {61, "yyyy-mm-dd ddd", "1900-03-01 Thu"},
        {2958465, "yyyy-mm-dd", "9999-12-31"},
        {2958465.99999, "yyyy-mm-dd hh:mm:ss", "9999-12-31 23:59:59"},
    });
    // This system starts with serial 0 on 1 January 1904, so a date has a serial 1462 lower than
    // in the 1900 system: 2023-03-15 is 45000 - 1462 = 43538.
    expect_rendered(
        {
            {0, "yyyy-mm-dd ddd", "1904-01-01 Fri"},
            {43538, "yyyy-mm-dd", "2023-03-15"},
            {2957003, "yyyy-mm-dd", "9999-12-31"},
        },
        DateSystem::Excel1904);
    // The last valid days are 2958465 and 2957003, and the next serial is refused in each system.
    // 2958465.999999999 still lies within the last day but rounds up to the following midnight, so
    // it is refused as well, while 2958465.99999 above shows 23:59:59.
    for (auto [value, system] : {std::pair{-1.0, DateSystem::Excel1900},
                                 {2958466.0, DateSystem::Excel1900},
                                 {2958465.999999999, DateSystem::Excel1900},
                                 {2957004.0, DateSystem::Excel1904},
                                 {-0.5, DateSystem::Excel1900}})
        EXPECT_EQ(render_number_format("yyyy-mm-dd hh:mm", value, system),
                  std::unexpected(Kind::Value))
            << value;
    // A negative time is no date either; in a section of its own it shows the magnitude.
    EXPECT_EQ(render_number_format("hh:mm", -0.5, DateSystem::Excel1900),
              std::unexpected(Kind::Value));
    // The second section receives 0.5, which is noon, and writes the minus itself.
    EXPECT_EQ(render_number_format("hh:mm;-hh:mm", -0.5, DateSystem::Excel1900), "-12:00");
}

// The codes the reader gives the built-in format ids (14 to 22, 45 to 47, and 0).
TEST(NumberFormatRender, BuiltInFormatCodes) {
    const double when = 45366.75 + 5.3 / 86400;  // 2024-03-15 18:00:05.3
    // The hours under [h] count from serial 0: 45366 x 24 + 18 = 1088802. The same "mm" is March
    // in "mm-dd-yy" and minute 0 in "mm:ss", and the 5.3 seconds show as 05 unless the format asks
    // for a decimal.
    expect_rendered({
        {when, "General", "45366.75006"},
        {when, "mm-dd-yy", "03-15-24"},
        {when, "d-mmm-yy", "15-Mar-24"},
        {when, "d-mmm", "15-Mar"},
        {when, "mmm-yy", "Mar-24"},
        {when, "h:mm AM/PM", "6:00 PM"},
        {when, "h:mm:ss AM/PM", "6:00:05 PM"},
        {when, "h:mm", "18:00"},
        {when, "h:mm:ss", "18:00:05"},
        {when, "m/d/yy h:mm", "3/15/24 18:00"},
        {when, "mm:ss", "00:05"},
        {when, "[h]:mm:ss", "1088802:00:05"},
        {when, "mm:ss.0", "00:05.3"},
    });
}

// The number is fitted into eleven characters, counting the point and exponent but not a leading
// minus: 1/3 gets nine decimals and 123456789012, one digit too long, becomes 1.23457E+11.
// 99999999999.5 would round to twelve digits, so it becomes 1E+11.
TEST(NumberFormatRender, GeneralForm) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {1234.5, "1234.5"},
        {-1234.5, "-1234.5"},
        {1.0 / 3, "0.333333333"},
        {-2.0 / 3, "-0.666666667"},
        {12345678901, "12345678901"},
        {123456789012, "1.23457E+11"},
        {99999999999.5, "1E+11"},
        {1E100, "1E+100"},
        {1.23456789E-100, "1.2346E-100"},
        {0.00001, "0.00001"},
        {0.000001, "1E-06"},
        {0.1 + 0.2, "0.3"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(general_number_text(value), expected);
    // Inside a format code General can stand beside literals, and in a section for negatives it
    // receives the magnitude, so -1.5 gives (1.5).
    expect_rendered({
        {1234.5, "General", "1234.5"},
        {-1234.5, "General", "-1234.5"},
        {1.5, "General\" kg\"", "1.5 kg"},
        {-1.5, "General;(General)", "(1.5)"},
        {1234.5, "@", "1234.5"},
        {1234.5, "\"n=\"@", "n=1234.5"},
    });
}

// Digits are rounded on the number's 15-significant-digit form, halves away from zero,
// never on the scaled double: 1.005 is stored as 1.00499999999999989..., times 100 that is
// 100.49999999999999, and rounding that double gave "1.00".
TEST(NumberFormatRender, RoundsTheFifteenDigitForm) {
    struct Case {
        double value;
        std::string format;
        std::string expected;
        // Printed when a case fails. A view is enough, because every reason in the table is a
        // string literal and lives as long as the program.
        std::string_view why;
    };
    // Two roundings follow each other: to fifteen significant digits, then to the places shown.
    // 1.004999999999999 has sixteen digits and becomes 1.005, then 1.01; 1.00499999999999 has
    // fifteen, stays as it is and gives 1.00.
    const Case cases[] = {
        {1.005, "0.00", "1.01", "a double just below 1.005 shows as 1.005 (was 1.00)"},
        {1.0049999999999999, "0.00", "1.01", "the same double as 1.005"},
        {1.00499999999999, "0.00", "1.00", "fifteen digits below the half"},
        {1.004999999999999, "0.00", "1.01",
         "sixteen digits whose 15-digit form is 1.005 (was 1.00)"},
        {2.675, "0.00", "2.68", "the scaled double happens to be 267.5 exactly"},
        {1.015, "#,##0.00", "1.02", "was 1.01"},
        {51.6615, "0.000", "51.662", "was 51.661"},
        {1234.5675, "#,##0.000", "1,234.568", "a double just above the half"},
        {-1.005, "0.00", "-1.01", "negatives round away from zero too (was -1.00)"},
        {-51.6615, "$#,##0.000", "-$51.662", "was -$51.661"},
        {0.125, "0.00", "0.13", "an exact binary half goes away from zero"},
        {-0.375, "0.00", "-0.38", "and so below zero"},
        {0.145, "0%", "15%",
         "percent scales the decimal: 0.145 x 100 is 14.499999999999998 in doubles (was 14%)"},
        {0.01005, "0.00%", "1.01%",
         "two percent signs' worth of scaling, no float error (was 1.00%)"},
        {-0.00125, "0.0%", "-0.1%", "a percent half below zero"},
        {1234567890123456, "0", "1234567890123460",
         "only fifteen digits are significant (was ...456)"},
        {9007199254740991, "#,##0", "9,007,199,254,740,990", "2^53 - 1 shows its fifteen digits"},
        {9007199254740992, "0", "9007199254740990", "the fifteen-digit form, whatever its size"},
        {4503599627370495.5, "0", "4503599627370500",
         "the sixteenth digit rounds the fifteenth (was ...496)"},
        {999999999999999.5, "0", "1000000000000000", "the carry adds a digit"},
        {0.1 + 0.2, "0.0000000000000000", "0.3000000000000000",
         "float noise past the fifteenth digit is not shown"},
        {-0.0049999999999999, "0.00", "0.00", "rounds to zero: no sign"},
        {-5e-324, "0.00", "0.00", "the smallest subnormal"},
    };
    for (const auto& c : cases) {
        auto got = render_number_format(c.format, c.value, DateSystem::Excel1900);
        // Standing in the test body, this assertion ends the whole test, so the cases after a
        // refused one do not run.
        ASSERT_TRUE(got.has_value()) << c.why;
        EXPECT_EQ(*got, c.expected) << c.why;
    }
}

// The formats break the rules in different ways: too many sections, an unclosed quote or bracket,
// an escape, underscore or asterisk with nothing after it, an unknown colour, or a comparison
// without a number. Others mix things that cannot share a section, such as date codes with digits,
// or an @ or General with a digit.
TEST(NumberFormatRender, RefusesWhatTheFormatLanguageRefuses) {
    for (const char* format :
         {"0;0;0;0;0", "\"open", "0\\", "0_", "0*", "[", "0[Bogus]", "[Color57]0", "[>]0",
          "[>1][<2][=3]0", "0E+", "yyyy 0", "hh:mm.0", "ss.0000", "0@", "@yyyy", "0 General"}) {
        EXPECT_EQ(render_number_format(format, 1, DateSystem::Excel1900),
                  std::unexpected(Kind::Value))
            << format;
        // A text has no use for digits or dates, yet the bad format is refused for it too, so the
        // check covers the code and not just the part a value needs.
        EXPECT_EQ(render_text_format(format, "a"), std::unexpected(Kind::Value)) << format;
    }
}

// Infinities and NaN give Num even under a date code, where a finite number out of range gives
// Value.
TEST(NumberFormatRender, ValuesThatCannotBeRendered) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double value : {inf, -inf, std::nan("")})
        for (const char* format : {"0", "General", "yyyy", "# ?/?"})
            EXPECT_EQ(render_number_format(format, value, DateSystem::Excel1900),
                      std::unexpected(Kind::Num))
                << format;
}

// Negative places round to the left of the point: at -1 the unit is ten, so 1234.567 becomes
// 1,230, 5 goes up to 10 and 2.5 down to 0. The negative flag follows the rounded result, so -4 at
// -1 gives a plain 0.
TEST(NumberFormatRender, DecimalPlacesForDollarAndFixed) {
    using gridmint::calculation::functions::render_decimal_places;
    struct Case {
        double x;
        std::int32_t places;
        bool grouped;
        std::string magnitude;
        bool negative;
    };
    for (const auto& c : std::vector<Case>{
             {1234.567, 1, true, "1,234.6", false},
             {1234.567, 1, false, "1234.6", false},
             {-1234.567, -1, true, "1,230", true},
             {44.332, 0, true, "44", false},
             {0.125, 2, true, "0.13", false},  // halves away from zero on the 15-digit form
             {-4, -1, true, "0", false},       // rounded to 0: no sign
             {2.5, -1, false, "0", false},
             {5, -1, false, "10", false},
             {1.5, 3, false, "1.500", false},
         }) {
        auto got = render_decimal_places(c.x, c.places, c.grouped);
        ASSERT_TRUE(got.has_value()) << c.x;
        EXPECT_EQ(got->magnitude, c.magnitude) << c.x << " " << c.places;
        EXPECT_EQ(got->negative, c.negative) << c.x << " " << c.places;
    }
    // A places argument out of range gives Value, while the two Num cases below come from the
    // number itself.
    EXPECT_EQ(render_decimal_places(1, 128, true).error(), Kind::Value);
    EXPECT_EQ(render_decimal_places(1, -309, true).error(), Kind::Value);
    EXPECT_EQ(render_decimal_places(std::nan(""), 2, true).error(), Kind::Num);
    // Rounded to a multiple of 1e308, the largest double, about 1.8e308, would become 2e308, which
    // no double can hold.
    EXPECT_EQ(render_decimal_places(1.7976931348623157e308, -308, true).error(), Kind::Num);
}

}  // namespace
