/*
 * Checks the geometry of cell areas: intersecting two of them, bounding a list, reducing a list to
 * one sheet area, and building an area from an origin and a size. An area lies on one sheet or
 * across a span of sheets, and a reference is an optional list of areas, so an absent list and an
 * empty one are different cases. Rows and columns count from 1 and both ends are included. The
 * whole-column flag is carried beside the range, and several cases check when it is set or lost.
 */
#include "calculation/runtime/reference_area.hpp"

#include <gtest/gtest.h>

namespace gridmint::calculation::runtime {
namespace {

constexpr std::uint32_t last_row = max_area_row;

// A range is written as first row, first column, last row, last column, so {1, 2, 10, 4} is
// B1:D10.
SheetArea on(std::uint64_t sheet, CellRange range, bool whole_column = false) {
    return SheetArea{sheet, range, whole_column};
}
// The last member is the whole-column flag, off for the spans built here. is_range matters even
// when first and last are the same sheet, because single_sheet_of_span decides by it.
SpanArea across(std::uint64_t first, std::uint64_t last, CellRange range, bool is_range = true) {
    return SpanArea{{first, last, is_range}, range, false};
}

// Sheets and cells are cut separately and both must overlap: spans 0 to 2 and 1 to 3 leave sheets
// 1 to 2. The whole-column flag needs both sides to have it, while is_range comes out true even if
// both inputs had false.
TEST(ReferenceAreaIntersection, Cases) {
    const CellRange a1_c3{1, 1, 3, 3};
    struct Case {
        ReferenceArea a, b;
        std::optional<ReferenceArea> common;
        std::string_view why;
    } cases[] = {
        {on(0, a1_c3), on(0, {2, 2, 4, 4}), on(0, {2, 2, 3, 3}), "A1:C3 and B2:D4 share B2:C3"},
        {on(0, a1_c3), on(0, {4, 4, 5, 5}), std::nullopt, "A1:C3 and D4:E5 do not meet"},
        {on(0, a1_c3), on(1, a1_c3), std::nullopt, "different sheets"},
        {on(0, {1, 1, last_row, 3}, true), on(0, {1, 2, last_row, 4}, true),
         on(0, {1, 2, last_row, 3}, true), "two whole-column areas stay whole columns"},
        {on(0, {1, 1, last_row, 3}, true), on(0, {1, 1, 10, 3}), on(0, {1, 1, 10, 3}),
         "a bounded side ends the flag"},
        {across(0, 2, a1_c3), across(1, 3, {2, 2, 2, 2}), across(1, 2, {2, 2, 2, 2}),
         "two spans give a span"},
        {across(1, 1, a1_c3, false), across(1, 1, a1_c3, false), across(1, 1, a1_c3, true),
         "a span result always has is_range"},
        {across(0, 2, a1_c3), on(2, {3, 3, 9, 9}), on(2, {3, 3, 3, 3}),
         "span and sheet area give a sheet area"},
        {across(0, 1, a1_c3), on(2, a1_c3), std::nullopt, "the sheet lies outside the span"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(intersect_reference_areas(c.a, c.b), c.common) << c.why;
        // The result must not depend on the order of the arguments, even when one is a span and
        // the other a sheet area.
        EXPECT_EQ(intersect_reference_areas(c.b, c.a), c.common) << c.why << " (swapped)";
    }
}

// The rectangle runs from the smallest to the largest row and column, so A1 and C3 give A1:C3,
// including cells in neither. The areas must share one sheet, and a span is refused even if it
// covers sheet 0 alone.
TEST(ReferenceAreaLists, BoundingRectangle) {
    using Result = std::expected<SheetArea, CalculationErrorKind>;
    auto list = [](std::vector<ReferenceArea> areas) { return ReferenceList(std::move(areas)); };
    // One whole-column member is enough to set the flag: A:A with B5 gives A:B. In the last case
    // the rectangle covers every row too, but the flag stays off because neither member had it.
    struct Case {
        ReferenceList list;
        // Ref answers an absent reference, Value a list that is present but cannot be bounded.
        Result result;
        std::string_view why;
    } cases[] = {
        {list({on(0, {1, 1, 1, 1}), on(0, {3, 3, 3, 3})}), on(0, {1, 1, 3, 3}), "A1 and C3"},
        {list({on(0, {1, 1, 1, 1}), on(1, {2, 2, 2, 2})}),
         std::unexpected(CalculationErrorKind::Value), "two sheets"},
        {std::nullopt, std::unexpected(CalculationErrorKind::Ref), "absent"},
        {list({}), std::unexpected(CalculationErrorKind::Value), "empty"},
        {list({across(0, 1, {1, 1, 1, 1})}), std::unexpected(CalculationErrorKind::Value),
         "a span first"},
        {list({on(0, {1, 1, 1, 1}), across(0, 0, {1, 1, 1, 1})}),
         std::unexpected(CalculationErrorKind::Value), "a span later"},
        {list({on(0, {1, 1, last_row, 1}, true), on(0, {5, 2, 5, 2})}),
         on(0, {1, 1, last_row, 2}, true), "A:A and B5"},
        {list({on(0, {2, 1, 9, 1}), on(0, {1, 2, last_row, 2})}), on(0, {1, 1, last_row, 2}, false),
         "every row covered, but no side was whole columns"},
    };
    for (const auto& c : cases) EXPECT_EQ(bounding_reference_area(c.list), c.result) << c.why;
}

TEST(ReferenceAreaLists, SingleAreaAndWrappers) {
    const SheetArea a1 = on(0, {1, 1, 1, 1});
    EXPECT_EQ(single_reference_area(reference_from_area(a1)), a1);
    // Two copies of the same area still count as two; duplicates are not merged.
    EXPECT_EQ(single_reference_area(ReferenceList(std::vector<ReferenceArea>{a1, a1})),
              std::unexpected(CalculationErrorKind::Value));
    EXPECT_EQ(
        single_reference_area(ReferenceList(std::vector<ReferenceArea>{across(0, 1, a1.range)})),
        std::unexpected(CalculationErrorKind::Value));
    EXPECT_EQ(single_reference_area(ReferenceList(std::vector<ReferenceArea>{})),
              std::unexpected(CalculationErrorKind::Value));
    EXPECT_EQ(single_reference_area(std::nullopt), std::unexpected(CalculationErrorKind::Ref));

    // A span over sheet 2 alone turns into a plain sheet area when is_range is false. With true,
    // as in the next check, it stays a span.
    EXPECT_EQ(single_sheet_of_span(across(2, 2, a1.range, false)),
              reference_from_area(on(2, a1.range)));
    EXPECT_EQ(single_sheet_of_span(across(2, 2, a1.range, true)),
              ReferenceList(std::vector<ReferenceArea>{across(2, 2, a1.range, true)}));

    // No areas give an absent reference, not an empty list, so single_reference_area would answer
    // Ref for it rather than Value.
    EXPECT_EQ(shrink_reference_areas({}), std::nullopt);
    EXPECT_EQ(shrink_reference_areas({a1}), reference_from_area(a1));
}

// The end is origin plus size minus one: row 4 with height 3 ends at row 6, and column 2 with
// width 5 ends at column 6. A zero size or an end past the grid gives nothing. Unlike in the
// bounding rectangle, covering every row is enough to set the whole-column flag.
TEST(ReferenceAreaLists, AreaFromOriginAndSize) {
    constexpr std::uint64_t two_to_32 = std::uint64_t{1} << 32;
    struct Case {
        std::uint32_t row, column;
        // Sizes are 64 bits wide. Cut to 32 bits, 2^32 would become 0 and 2^32 + 1 would become 1,
        // which looks like a valid height.
        std::uint64_t height, width;
        std::optional<SheetArea> area;
        std::string_view why;
    } cases[] = {
        {last_row, 1, 1, 1, on(3, {last_row, 1, last_row, 1}), "the last row fits"},
        {last_row, 1, 2, 1, std::nullopt, "one row below the grid"},
        {1, 1, 1, 0, std::nullopt, "zero width"},
        {1, 1, 0, 1, std::nullopt, "zero height"},
        {1, 1, two_to_32, 1, std::nullopt, "the end row leaves 32 bits"},
        {1, 1, two_to_32 + 1, 1, std::nullopt, "above 2^32"},
        {1, 1, last_row, 2, on(3, {1, 1, last_row, 2}, true), "every row: whole columns"},
        {2, 1, last_row - 1, 1, on(3, {2, 1, last_row, 1}, false), "from row 2: not whole columns"},
        {1, max_area_column, 1, 2, std::nullopt, "past column XFD"},
        {4, 2, 3, 5, on(3, {4, 2, 6, 6}), "a 3 x 5 block"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(area_from_origin_and_size(3, c.row, c.column, c.height, c.width), c.area)
            << c.why;
}

}  // namespace
}  // namespace gridmint::calculation::runtime
