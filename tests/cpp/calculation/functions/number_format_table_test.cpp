// TEXT's renderings of a generated table of values and format codes, on which LibreOffice
// and this engine agree (tests/crosscheck/text_formats.py makes the table).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "calculation/functions/number_format_render.hpp"

namespace {

using gridmint::calculation::functions::render_number_format;
using gridmint::workbook::DateSystem;

// Each table line holds a value, a format code and the expected text, separated by tabs. A failed
// ASSERT ends the run at that line, while a wrong rendering only records a failure and the loop
// goes on.
TEST(NumberFormatTable, AgreesWithTheCrossCheckedCases) {
    std::ifstream table(std::string(GRIDMINT_TEST_DATA_DIR) + "/text_format_cases.tsv");
    ASSERT_TRUE(table.is_open());
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line.front() == '#') continue;
        const std::size_t first = line.find('\t');
        // With no tab at all, first is npos and first + 1 wraps to 0; this search then finds
        // nothing either, so checking second alone catches both missing tabs.
        const std::size_t second = line.find('\t', first + 1);
        ASSERT_NE(second, std::string::npos) << line;
        const double value = std::strtod(line.substr(0, first).c_str(), nullptr);
        const std::string format = line.substr(first + 1, second - first - 1);
        const std::string expected = line.substr(second + 1);
        auto got = render_number_format(format, value, DateSystem::Excel1900);
        ASSERT_TRUE(got.has_value()) << format << " " << value;
        EXPECT_EQ(*got, expected) << "TEXT(" << line.substr(0, first) << ", \"" << format << "\")";
    }
}

}  // namespace
