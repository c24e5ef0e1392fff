// The cases written for the built-ins (tests/data/functions/cases/*.tsv): formulas with
// the results they must give, one a line as "formula<TAB>mode<TAB>expected", in the
// recorded calls' workbook and notation (call_table.hpp). A new built-in brings its cases
// here, in its family's file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "calculation/functions/call_table.hpp"

namespace gridmint::calculation::testing {
namespace {

TEST(BuiltinCases, EveryCaseGivesItsResult) {
    const std::filesystem::path folder =
        std::filesystem::path(GRIDMINT_TEST_DATA_DIR) / "functions" / "cases";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tsv") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no case files in " << folder.string();

    CallTableBook book;
    for (const std::filesystem::path& file : files) {
        const auto lines = read_data_lines(file.string());
        ASSERT_TRUE(lines.has_value()) << "cannot read " << file.string();
        for (const std::string& text : *lines) {
            const auto line = parse_call_line(text);
            if (!line) {
                ADD_FAILURE() << file.filename().string()
                              << ": not formula<TAB>mode<TAB>expected: " << text;
                continue;
            }
            EXPECT_EQ(book.evaluate(line->formula, line->mode), line->expected)
                << file.filename().string() << ": " << line->formula << "  ["
                << call_mode_name(line->mode) << "]";
        }
    }
}

}  // namespace
}  // namespace gridmint::calculation::testing
