#include "calculation/functions/number_format_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using gridmint::calculation::CalculationErrorKind;
using gridmint::calculation::functions::render_number_format;
using Kind = CalculationErrorKind;

struct Rendered {
    double value;
    std::string format;
    std::string expected;
};

TEST(NumberFormatRender, RendersTheNumericSubset) {
    const std::vector<Rendered> cases = {
        {1234.567, "#,##0.00", "1,234.57"},
        {1234.567, "0", "1235"},
        {0.1234, "0.0%", "12.3%"},
        {0.5, "#.##", ".5"},
        {0, "#", "0"},
        {0, "#.#", ""},  // no digit survives and no point is written
        {1, "0.##", "1"},
        {1.5, "0.0#", "1.5"},
        {1.25, "00.000", "01.250"},
        // No sign when every digit shown is zero (no longer "-0.0" and "-0").
        {-0.01, "0.0", "0.0"},
        {-1.0 / 3, "0", "0"},
        {-0.4, "$0", "$0"},
        {-0.05, "0.0", "-0.1"},  // a digit survives: the sign stays
        {-0.01, "#.#", ""},      // rounds to zero without a zero placeholder: no sign
        {-0.0, "0", "0"},
        {-5, "$0", "-$5"},
        {5, "\"Total: \"0", "Total: 5"},
        {5, "0\" units\"", "5 units"},
        {5, "\\x0", "x5"},
        {5, "(0)", "(5)"},
        {1234, "#,##0", "1,234"},
        {1234, "0,0", "1,234"},
        {1234567.891, "#,##0.0", "1,234,567.9"},
        {123, "#,##0", "123"},
        {12, "0%%", "120000%%"},
        {2.5, "0", "3"},  // halves away from zero
        {-2.5, "0", "-3"},
        {7,
         "\xE2\x82\xAC"
         "0",
         "\xE2\x82\xAC"
         "7"},  // a literal beyond ASCII
    };
    for (const auto& c : cases) {
        auto got = render_number_format(c.format, c.value);
        ASSERT_TRUE(got.has_value()) << c.format << " " << c.value;
        EXPECT_EQ(*got, c.expected) << c.format << " " << c.value;
    }
}

// Digits are rounded on the number's 15-significant-digit form, halves away from zero,
// never on the scaled double: 1.005 is stored as 1.00499999999999989..., times 100 that is
// 100.49999999999999, and rounding that double gave "1.00".
TEST(NumberFormatRender, RoundsTheFifteenDigitForm) {
    struct Case {
        double value;
        std::string format;
        std::string expected;
        std::string_view why;
    };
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
        {9007199254740992, "0", "9007199254740990",
         "the 2^53 limit applies to the 15-digit form (was #NUM!)"},
        {4503599627370495.5, "0", "4503599627370500",
         "the sixteenth digit rounds the fifteenth (was ...496)"},
        {999999999999999.5, "0", "1000000000000000", "the carry adds a digit"},
        {0.1 + 0.2, "0.0000000000000000", "0.3000000000000000",
         "float noise past the fifteenth digit is not shown"},
        {-0.0049999999999999, "0.00", "0.00", "rounds to zero: no sign"},
        {-5e-324, "0.00", "0.00", "the smallest subnormal"},
    };
    for (const auto& c : cases) {
        auto got = render_number_format(c.format, c.value);
        ASSERT_TRUE(got.has_value()) << c.why;
        EXPECT_EQ(*got, c.expected) << c.why;
    }
}

TEST(NumberFormatRender, RefusesFormatsOutsideTheSubset) {
    for (const char* format :
         {"0;-0", "[Red]0", "0.00E+00", "dd/mm/yyyy", "?/?", "_(0", "*-0", "@", "", "0 0", "#,##0,",
          ",0", "0.0,0", "0..0", "0.0.", "\"open", "0\\", "General", "$"}) {
        auto got = render_number_format(format, 1);
        EXPECT_EQ(got, std::unexpected(Kind::Unsupported)) << format;
    }
}

TEST(NumberFormatRender, ValuesThatCannotBeRendered) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::string>> cases = {
        {1E16, "0"},
        {123456789012345.67, "0.00"},
        {inf, "0"},
        {std::nan(""), "0"},
        {1E306, "0%%%"},          // infinite once scaled
        {9007199254740996, "0"},  // its 15-digit form 9007199254741000 reaches 2^53
        {1E300, "0%%%%%%%%"},
        {-9.99999999999999E15, "0"},
        {9.99999999999999E29,
         "0"},  // fifteen digits followed by fifteen zeros: N overflows 64 bits
    };
    for (const auto& [value, format] : cases)
        EXPECT_EQ(render_number_format(format, value), std::unexpected(Kind::Num))
            << format << " " << value;
    // A scale of 10^400 overflows: refused for every value, zero included, instead of
    // turning an infinite or NaN product into an integer.
    const std::string places(400, '0');
    EXPECT_EQ(render_number_format("0." + places, 0), std::unexpected(Kind::Num));
    EXPECT_EQ(render_number_format("0." + places, 1), std::unexpected(Kind::Num));
}

}  // namespace
