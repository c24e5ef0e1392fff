/*
 * Feeds literal attribute text to the table reader's value parsers and pins what each accepts.
 * Integer and range cases pair the input with an expected optional, where an empty optional means
 * the text must be refused; number and date text only gets a yes or no. The cases stand alone,
 * except for the boolean checks at the end, which share one TablePartState and depend on running
 * in the order written.
 */
#include "xlsx/reader/table_values.hpp"
#include "xlsx/reader/table_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace gridmint::xlsx::reader {
namespace {

TEST(TableValues, UnsignedDecimals) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> u32;
        std::optional<std::uint16_t> u16;
    };
    // An empty `{}` here means refusal, not zero, so "-0" must fail rather than parse as 0. The
    // two limits are crossed separately: 65536 is refused only at 16 bits, 4294967296 at both
    // widths.
    const Case cases[] = {
        {"+7", 7, 7},
        {"007", 7, 7},
        {"-0", {}, {}},
        {"", {}, {}},
        {"+", {}, {}},
        {"-", {}, {}},
        {"7 ", {}, {}},
        {" 7", {}, {}},
        {"65535", 65535, 65535},
        {"65536", 65536, {}},
        {"4294967295", 4294967295u, {}},
        {"4294967296", {}, {}},
        {"++1", {}, {}},
        {"1e3", {}, {}},
    };
    for (const Case& c : cases) {
        // The quotes in the message keep the empty and space-padded cases readable when they fail.
        EXPECT_EQ(parse_unsigned32(c.text), c.u32) << "'" << c.text << "'";
        EXPECT_EQ(parse_unsigned16(c.text), c.u16) << "'" << c.text << "'";
    }
}

TEST(TableValues, NumberText) {
    // Unlike the integer parsers, this check tolerates surrounding whitespace, but whitespace
    // alone or inside the number still fails. One side of the point may lack digits, so "5." and
    // ".5" pass while "." does not.
    for (const char* ok : {"1e5", "1E+05", "-0.5", ".5", "5.", "INF", "-INF", "NaN", " 12 ", "+3",
                           "1.5e-3", "\t7\n"})
        EXPECT_TRUE(validate_xsd_double(ok)) << ok;
    for (const char* bad :
         {"+INF", "inf", "1e", "1e+", ".", "1,5", "0x10", "", "   ", "1.2.3", "e5", "--1", "1 2"})
        EXPECT_FALSE(validate_xsd_double(bad)) << bad;
}

TEST(TableValues, DateTimeText) {
    // Hour 24 passes only when minutes, seconds and fraction are all zero. Years may exceed four
    // digits, but a padded 02024 and year 0000 are refused, and the zone offset stops at 14:00.
    for (const char* ok : {"2024-02-29T00:00:00", "2000-02-29T12:30:15.250", "2024-01-01T24:00:00",
                           "2024-01-01T24:00:00.000", "2024-01-01T10:00:00Z",
                           "2024-01-01T10:00:00+14:00", "2024-01-01T10:00:00-05:30",
                           "10000-01-01T00:00:00", "-0001-01-01T00:00:00", " 2024-04-30T23:59:59 "})
        EXPECT_TRUE(validate_xsd_date_time(ok)) << ok;
    for (const char* bad :
         {"2023-02-29T00:00:00", "1900-02-29T00:00:00", "2024-01-01", "2024-01-01T24:00:01",
          "2024-01-01T24:00:00.001", "2024-01-01T10:00:00+14:01", "2024-01-01T10:00:00+5:00",
          "0000-01-01T00:00:00", "02024-01-01T00:00:00", "2024-1-01T00:00:00", "2024-01-01T10:00",
          "2024-04-31T00:00:00", "2024-13-01T00:00:00", "2024-01-01T10:60:00",
          "2024-01-01T10:00:00.", "2024-01-01T10:00:00T", ""})
        EXPECT_FALSE(validate_xsd_date_time(bad)) << bad;
    // The year is passed as text and may be longer than four digits. 12000 divides by 400, so
    // February has 29 days; 2100 divides by 100 but not 400, so it has 28.
    EXPECT_EQ(days_in_month("2024", 2), 29u);
    EXPECT_EQ(days_in_month("2100", 2), 28u);
    EXPECT_EQ(days_in_month("2000", 2), 29u);
    EXPECT_EQ(days_in_month("12000", 2), 29u);
    EXPECT_EQ(days_in_month("2023", 11), 30u);
}

TEST(TableValues, Tokens) {
    using namespace workbook;
    EXPECT_EQ(parse_dynamic_filter_type("Q1"), DynamicFilterType::Q1);
    EXPECT_EQ(parse_dynamic_filter_type("q1"), std::nullopt);
    // The casts pin the enumerators' numeric values, so reordering the enum fails here even if the
    // names still match.
    EXPECT_EQ(static_cast<int>(*parse_dynamic_filter_type("M10")), 31);
    EXPECT_EQ(static_cast<int>(*parse_dynamic_filter_type("null")), 34);
    EXPECT_EQ(parse_calendar_type("gregorian"), CalendarType::Gregorian);
    EXPECT_EQ(parse_calendar_type("Gregorian"), std::nullopt);
    EXPECT_EQ(parse_calendar_type("none"), CalendarType::None);
    EXPECT_EQ(parse_filter_operator("lessThan"), CustomFilterOperator::LessThan);
    EXPECT_EQ(parse_filter_operator("LessThan"), std::nullopt);
    EXPECT_EQ(parse_filter_operator(" equal"), std::nullopt);
    // One token is a prefix of the other, so the lookup has to compare the whole text.
    EXPECT_EQ(static_cast<int>(*parse_icon_set("3Symbols")), 6);
    EXPECT_EQ(static_cast<int>(*parse_icon_set("3Symbols2")), 7);
    EXPECT_EQ(parse_sort_method("pinYin"), SortMethod::PinYin);
    EXPECT_EQ(parse_sort_method("Stroke"), std::nullopt);
    EXPECT_EQ(parse_sort_by("value"), SortBy::Value);
    EXPECT_EQ(parse_date_time_grouping("second"), DateTimeGrouping::Second);
    EXPECT_EQ(parse_totals_row_function("countNums"), TotalsRowFunction::CountNums);
    EXPECT_EQ(parse_totals_row_function("Sum"), std::nullopt);
}

TEST(TableReadingState, RangesBooleansAndFirstReason) {
    struct Case {
        const char* text;
        std::optional<std::array<std::uint32_t, 4>>
            range;  // start row, start col, end row, end col
    };
    // Rows and columns count from 1. Column letters work in either case: XFD is 24*676 + 6*26 + 4
    // = 16384, the last column, so XFE is refused, as is row 1048577.
    const Case cases[] = {
        {"B2", std::array<std::uint32_t, 4>{2, 2, 2, 2}},
        {"A1:B2", std::array<std::uint32_t, 4>{1, 1, 2, 2}},
        {"xfd1048576", std::array<std::uint32_t, 4>{1048576, 16384, 1048576, 16384}},
        {"$A$1:B2", {}},
        {"B2:A1", {}},
        {"A1:B2:C3", {}},
        {"A0:B2", {}},
        {"XFE1", {}},
        {"A1:", {}},
        {"A1048577", {}},
        {"A 1", {}},
        {"", {}},
        {"1A", {}},
        {"A1:C", {}},
    };
    for (const Case& c : cases) {
        auto range = parse_table_range(c.text);
        // Presence must agree before any values are compared; past the next line both optionals
        // hold a range.
        ASSERT_EQ(range.has_value(), c.range.has_value()) << c.text;
        if (!range) continue;
        EXPECT_EQ(range->start().row(), (*c.range)[0]) << c.text;
        EXPECT_EQ(range->start().column(), (*c.range)[1]) << c.text;
        EXPECT_EQ(range->end().row(), (*c.range)[2]) << c.text;
        EXPECT_EQ(range->end().column(), (*c.range)[3]) << c.text;
    }

    TablePartState state;
    EXPECT_TRUE(parse_table_boolean("1", false, state));
    EXPECT_FALSE(parse_table_boolean("false", true, state));
    EXPECT_TRUE(parse_table_boolean(std::nullopt, true, state));
    EXPECT_FALSE(state.invalid_reason);
    // The bad spelling still yields a value, so the failure shows only through invalid_reason.
    EXPECT_TRUE(parse_table_boolean("TRUE", true, state));
    EXPECT_EQ(state.invalid_reason, "invalid table boolean attribute");
    // The first reason recorded is kept; a later one must not replace it.
    record_invalid_table_reason(state, "second");
    EXPECT_EQ(state.invalid_reason, "invalid table boolean attribute");
}

}  // namespace
}  // namespace gridmint::xlsx::reader
