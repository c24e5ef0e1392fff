// Every recorded call of a built-in (tests/data/functions/calls.tsv, written by
// tests/tools/function_call_table.cpp) evaluated again and compared with its recorded
// result, text for text. calls_changed.tsv lists the calls whose result a deliberate change
// of the library replaces, each with its new result; a listed call must be in the table and
// must differ from what the table records.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "calculation/functions/call_table.hpp"

namespace gridmint::calculation::testing {
namespace {

const std::string data_dir = std::string(GRIDMINT_TEST_DATA_DIR) + "/functions";

std::vector<CallLine> read_calls(const std::string& path) {
    std::vector<CallLine> calls;
    const auto lines = read_data_lines(path);
    EXPECT_TRUE(lines.has_value()) << "cannot read " << path;
    if (!lines) return calls;
    for (const std::string& text : *lines) {
        auto line = parse_call_line(text);
        EXPECT_TRUE(line.has_value()) << path << ": not formula<TAB>mode<TAB>expected: " << text;
        if (line) calls.push_back(std::move(*line));
    }
    return calls;
}

TEST(BuiltinCallTable, EveryRecordedCallGivesItsRecordedResult) {
    const std::vector<CallLine> recorded = read_calls(data_dir + "/calls.tsv");
    ASSERT_FALSE(recorded.empty());

    std::map<std::pair<std::string, CallMode>, std::string> changed;
    for (CallLine& line : read_calls(data_dir + "/calls_changed.tsv")) {
        EXPECT_TRUE(changed.emplace(std::pair(line.formula, line.mode), line.expected).second)
            << "listed twice in calls_changed.tsv: " << call_line_text(line);
    }
    std::map<std::pair<std::string, CallMode>, std::string> unrecorded = changed;
    for (const CallLine& line : recorded) {
        const auto found = changed.find({line.formula, line.mode});
        if (found == changed.end()) continue;
        unrecorded.erase(found->first);
        EXPECT_NE(found->second, line.expected)
            << "calls_changed.tsv lists the recorded result itself: " << call_line_text(line);
    }
    for (const auto& [call, expected] : unrecorded) {
        ADD_FAILURE() << "calls_changed.tsv lists a call calls.tsv does not hold: "
                      << call_line_text({call.first, call.second, expected});
    }

    CallTableBook book;
    std::string mismatches;
    std::size_t mismatch_count = 0;
    std::vector<std::string> actual;
    for (const CallLine& line : recorded) {
        std::string expected = line.expected;
        if (const auto found = changed.find({line.formula, line.mode}); found != changed.end())
            expected = found->second;
        const std::string got = book.evaluate(line.formula, line.mode);
        actual.push_back(call_line_text({line.formula, line.mode, got}));
        if (got == expected) continue;
        ++mismatch_count;
        mismatches += "  " + line.formula + "  [" + std::string(call_mode_name(line.mode)) +
                      "]\n    expected " + expected + "\n    got      " + got + "\n";
    }
    if (mismatch_count == 0) return;

    // The whole table as evaluated now, to compare with the recorded one by diff.
    const std::filesystem::path actual_path =
        std::filesystem::path(::testing::TempDir()) / "calls.actual.tsv";
    std::ofstream out(actual_path, std::ios::binary | std::ios::trunc);
    for (const std::string& text : actual) out << text << '\n';
    ADD_FAILURE() << mismatch_count << " recorded calls give another result (every result now: "
                  << actual_path.string() << "):\n"
                  << mismatches;
}

}  // namespace
}  // namespace gridmint::calculation::testing
