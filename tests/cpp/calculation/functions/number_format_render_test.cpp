#include "calculation/functions/number_format_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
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
        {-0.01, "#.#", ""},  // rounds to zero without a zero placeholder: no sign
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
        {7, "\xE2\x82\xAC" "0", "\xE2\x82\xAC" "7"},  // a literal beyond ASCII
    };
    for (const auto& c : cases) {
        auto got = render_number_format(c.format, c.value);
        ASSERT_TRUE(got.has_value()) << c.format << " " << c.value;
        EXPECT_EQ(*got, c.expected) << c.format << " " << c.value;
    }
}

TEST(NumberFormatRender, RefusesFormatsOutsideTheSubset) {
    for (const char* format : {"0;-0", "[Red]0", "0.00E+00", "dd/mm/yyyy", "?/?", "_(0", "*-0", "@", "", "0 0",
                               "#,##0,", ",0", "0.0,0", "0..0", "0.0.", "\"open", "0\\", "General", "$"}) {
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
        {1E306, "0%%%"},  // infinite once scaled
    };
    for (const auto& [value, format] : cases)
        EXPECT_EQ(render_number_format(format, value), std::unexpected(Kind::Num)) << format << " " << value;
    // A scale of 10^400 overflows: refused for every value, zero included, instead of
    // turning an infinite or NaN product into an integer.
    const std::string places(400, '0');
    EXPECT_EQ(render_number_format("0." + places, 0), std::unexpected(Kind::Num));
    EXPECT_EQ(render_number_format("0." + places, 1), std::unexpected(Kind::Num));
}

}  // namespace
