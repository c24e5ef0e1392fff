/*
 * Checks that the function usage analysis is computed once and shared through the cache held by
 * the workbook model, and that this cache keeps one entry, for the key last asked for. A new
 * semantic revision drops the result, and an exception under the cache's lock makes later use
 * throw a logic_error.
 */
#include "calculation/analysis_cache.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation {
namespace {

using namespace workbook::testing;

workbook::WorkbookModel sum_book() {
    auto sheet = new_sheet(1, "Sheet1");
    // The outer and the nested SUM share one usage entry, which therefore has a call count of 2.
    sheet.set_cell(1, 1, formula("SUM(1,SUM(2))"), {});
    return build({std::move(sheet)});
}

TEST(AnalysisCache, FunctionUsageIsComputedOncePerEntry) {
    auto model = sum_book();
    auto first = function_usage_analysis(model);
    auto second = function_usage_analysis(model);
    ASSERT_EQ(first.entries->size(), 1u);
    EXPECT_EQ(first.entries->front().call_count, 2u);
    EXPECT_EQ(first.entries.get(), second.entries.get())
        << "the second call shares the first result";

    // A new semantic revision gives the model a fresh cache, so the analysis runs again.
    model.set_semantic_revision(model.semantic_revision() + 1);
    auto third = function_usage_analysis(model);
    // `first` still holds its entries, so a new result cannot reuse their address and the pointers
    // must differ.
    EXPECT_NE(third.entries.get(), first.entries.get());
}

TEST(AnalysisCache, AnotherKeyReplacesTheEntry) {
    auto model = sum_book();
    WorkbookAnalysisCache cache(*model.analysis_cache());
    CalculationOptions other = default_analysis_options();
    // One changed option is enough to make a different key.
    other.today_serial = 45000;
    auto defaults = cache.entry_for(default_analysis_options());
    EXPECT_EQ(cache.entry_for(default_analysis_options()), defaults);
    auto replaced = cache.entry_for(other);
    EXPECT_NE(replaced, defaults);
    EXPECT_EQ(cache.entry_for(other), replaced);
    auto again = cache.entry_for(default_analysis_options());
    EXPECT_NE(again, defaults) << "only one entry is kept; the first key starts afresh";
    EXPECT_EQ(again->key(), default_analysis_options());
}

TEST(AnalysisCache, AFailureUnderTheLockPoisonsTheCache) {
    auto model = sum_book();
    WorkbookAnalysisCache cache(*model.analysis_cache());
    // The caller gets its own exception unchanged; only the next use of the cache reports the
    // poisoning.
    EXPECT_THROW(
        cache.locked([](workbook::AnalysisCacheSlot&) -> int { throw std::runtime_error("boom"); }),
        std::runtime_error);
    try {
        (void)cache.entry_for(default_analysis_options());
        FAIL() << "a poisoned cache must refuse";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "workbook analysis cache is poisoned");
    }
}

}  // namespace
}  // namespace gridmint::calculation
