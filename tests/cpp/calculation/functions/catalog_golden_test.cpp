// The assembled catalog compared with its golden list (tests/data/functions/catalog.tsv,
// written by tests/tools/function_call_table.cpp): every callable name with what callers
// and the parser see of it. A row added, dropped, renamed or given another arity, kind,
// tier or flag shows as a line missing from one side or the other.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "calculation/functions/call_table.hpp"

namespace gridmint::calculation::testing {
namespace {

TEST(BuiltinCatalog, MatchesItsGoldenList) {
    const std::string path = std::string(GRIDMINT_TEST_DATA_DIR) + "/functions/catalog.tsv";
    const auto golden = read_data_lines(path);
    ASSERT_TRUE(golden.has_value()) << "cannot read " << path;
    const std::vector<std::string> assembled = catalog_lines();

    const std::set<std::string> expected(golden->begin(), golden->end());
    const std::set<std::string> got(assembled.begin(), assembled.end());
    for (const std::string& line : expected)
        EXPECT_TRUE(got.contains(line)) << "in the golden list only:\n  " << line;
    for (const std::string& line : got)
        EXPECT_TRUE(expected.contains(line)) << "in the catalog only:\n  " << line;
    // The same lines in the same (name) order, each once.
    if (expected == got) {
        EXPECT_TRUE(assembled == *golden)
            << "the catalog has the golden lines, but not each once in name order";
    }
}

}  // namespace
}  // namespace gridmint::calculation::testing
