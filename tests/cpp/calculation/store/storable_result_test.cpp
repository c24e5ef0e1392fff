/*
 * Checks how evaluation results are turned into the values and records that a calculation store
 * keeps. The first tests pass evaluated values through normalize_calculated_value and compare the
 * stored cell value, including the numbers and error kinds that have no direct stored form. The
 * others cover UnavailableResult, whose optional detail takes part in equality and order, and
 * share_formula_entries, which wraps a list of entries together with its counts. The last one
 * fixes the text of an option key.
 */
#include "calculation/store/storable_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::store;
using gridmint::workbook::CellValue;
using gridmint::workbook::ErrorValue;

TEST(NormalizeCalculatedValue, ScalarsBecomeStorableValues) {
    struct Case {
        EvalValue input;
        CellValue stored;
        const char* why;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Most error kinds keep their name. The exceptions are numbers that are not finite, which
    // become Num, and Unsupported, which becomes Value and so cannot be told from a real Value
    // error once stored.
    const std::vector<Case> cases = {
        {EvalValue::blank(), CellValue::blank(), "blank"},
        {EvalValue::number(2.5), CellValue::number(2.5), "finite number"},
        {EvalValue::number(inf), CellValue::error(ErrorValue::Num), "+infinity"},
        {EvalValue::number(-inf), CellValue::error(ErrorValue::Num), "-infinity"},
        {EvalValue::number(std::nan("")), CellValue::error(ErrorValue::Num), "NaN"},
        {EvalValue::text("abc"), CellValue::text("abc"), "text"},
        {EvalValue::logical(true), CellValue::logical(true), "logical"},
        {EvalValue::error(CalculationErrorKind::Div0), CellValue::error(ErrorValue::Div0), "Div0"},
        {EvalValue::error(CalculationErrorKind::NA), CellValue::error(ErrorValue::NA), "NA"},
        {EvalValue::error(CalculationErrorKind::Name), CellValue::error(ErrorValue::Name), "Name"},
        {EvalValue::error(CalculationErrorKind::Null), CellValue::error(ErrorValue::Null), "Null"},
        {EvalValue::error(CalculationErrorKind::Num), CellValue::error(ErrorValue::Num), "Num"},
        {EvalValue::error(CalculationErrorKind::Ref), CellValue::error(ErrorValue::Ref), "Ref"},
        {EvalValue::error(CalculationErrorKind::Value), CellValue::error(ErrorValue::Value),
         "Value"},
        {EvalValue::error(CalculationErrorKind::Spill), CellValue::error(ErrorValue::Spill),
         "Spill"},
        {EvalValue::error(CalculationErrorKind::Calc), CellValue::error(ErrorValue::Calc), "Calc"},
        {EvalValue::error(CalculationErrorKind::Unsupported), CellValue::error(ErrorValue::Value),
         "Unsupported"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_calculated_value(c.input), c.stored) << c.why;
}

TEST(NormalizeCalculatedValue, NegativeZeroIsStoredAsPositiveZero) {
    CellValue stored = normalize_calculated_value(EvalValue::number(-0.0));
    ASSERT_EQ(stored.kind(), CellValue::Kind::Number);
    // The sign bit has to be read directly: -0.0 == 0.0 is true, so comparing the numbers would
    // pass without any normalization.
    EXPECT_FALSE(std::signbit(stored.as_number()));
}

TEST(NormalizeCalculatedValue, EveryResourceLimitIsStoredAsValueError) {
    // Runs over the table of limits itself, so a row added there is covered without a change here.
    for (const auto& row : calculation_limit_rows)
        EXPECT_EQ(normalize_calculated_value(EvalValue::error(resource_limit(row.kind))),
                  CellValue::error(ErrorValue::Value))
            << row.name;
}

TEST(UnavailableResult, KeepsAnEmptyDetailPresentAndOrdersByReasonThenDetail) {
    // An empty string and no detail at all are different states. Treating empty as absent would
    // make the two results equal and break the comparison below.
    auto empty = UnavailableResult::create(UnavailableReason::UnsupportedFunction, std::string());
    ASSERT_TRUE(empty.detail().has_value());
    EXPECT_EQ(*empty.detail(), "");
    auto absent = UnavailableResult::create(UnavailableReason::UnsupportedFunction);
    EXPECT_FALSE(absent.detail().has_value());
    EXPECT_NE(empty, absent);

    std::string long_detail = "FOO";
    long_detail.reserve(1000);
    // The argument has room for 1000 characters, but the stored detail must have no more capacity
    // than a fresh "FOO", so spare memory is not kept with the result.
    EXPECT_EQ(UnavailableResult::create(UnavailableReason::UnsupportedFunction, long_detail)
                  .detail()
                  ->capacity(),
              std::string("FOO").capacity());

    EXPECT_LT(absent, empty);
    // The reason is compared first: ParseError sorts ahead of UnsupportedFunction even though it
    // carries the detail "z" and the other has none.
    EXPECT_LT(UnavailableResult::create(UnavailableReason::ParseError, "z"), absent);
}

TEST(SharedFormulaEntries, CountsEntriesAndThoseWithoutCauses) {
    auto none = share_formula_entries({});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.without_causes, 0u);
    // An empty list still gives a valid pointer, so readers can go through the entries without a
    // null check.
    ASSERT_NE(none.entries, nullptr);
    EXPECT_TRUE(none.entries->empty());

    std::vector<FormulaEntry> entries(3);
    entries[1].causes =
        std::vector<UnavailableResult>{UnavailableResult::create(UnavailableReason::ParseError)};
    // An assigned empty list is not the same as causes left unset. Entries 0 and 2 both name no
    // cause, yet only one entry is counted below.
    entries[2].causes = std::vector<UnavailableResult>{};
    auto shared = share_formula_entries(std::move(entries));
    EXPECT_EQ(shared.count, 3u);
    EXPECT_EQ(shared.without_causes, 1u);
}

TEST(DependencyEdgeLimitName, IsTheOptionKey) {
    EXPECT_EQ(dependency_edge_limit_name(), "max_dependency_edges");
}

}  // namespace
