#pragma once

// Evaluated references: a reference is a list of rectangles, each on one sheet or on a
// contiguous span of sheets, and these are the small operations every consumer of such
// lists shares (intersection, bounding rectangle, the only area, areas from an origin
// and a size). Sheets are named by their position in the workbook's sheet order.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::runtime {

inline constexpr std::uint32_t max_area_row = 1048576;
inline constexpr std::uint32_t max_area_column = 16384;

// Inclusive corners, start never after end in either axis.
struct CellRange {
    std::uint32_t start_row = 1;
    std::uint32_t start_column = 1;
    std::uint32_t end_row = 1;
    std::uint32_t end_column = 1;
    friend bool operator==(const CellRange&, const CellRange&) = default;
};

// A rectangle on one sheet. `whole_column` only while the range covers rows 1 to 1048576
// and it came from (or kept the shape of) a whole-column reference.
struct SheetArea {
    std::uint64_t sheet = 0;
    CellRange range;
    bool whole_column = false;
    friend bool operator==(const SheetArea&, const SheetArea&) = default;
};

// The sheets of a 3-D area: every sheet from `first` to `last` in workbook order, hidden
// ones included. A span that is no range (one sheet name written) has first == last.
struct SheetSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool is_range = false;  // two sheet names were written (Sheet1:Sheet3!A1)
    friend bool operator==(const SheetSpan&, const SheetSpan&) = default;
};

struct SpanArea {
    SheetSpan sheets;
    CellRange range;
    bool whole_column = false;
    friend bool operator==(const SpanArea&, const SpanArea&) = default;
};

using ReferenceArea = std::variant<SheetArea, SpanArea>;

// Absent is an invalid reference ("#REF!" to whoever needs an area from it). Lists built
// here are never empty; the order is the written order.
using ReferenceList = std::optional<std::vector<ReferenceArea>>;

// The common part of two areas, or none. A SheetArea counts as a span of its one sheet;
// the result is a span area (is_range set) only when both inputs are span areas.
std::optional<ReferenceArea> intersect_reference_areas(const ReferenceArea& a, const ReferenceArea& b);

// The areas as a list sized to its length; an empty list gives absent.
ReferenceList shrink_reference_areas(std::vector<ReferenceArea> areas);

// The bounding rectangle of a multi-area reference on one sheet: Ref for an absent list,
// Value for an empty one, a span area, or areas on different sheets.
std::expected<SheetArea, CalculationErrorKind> bounding_reference_area(const ReferenceList& list);

// The one area of a list: Ref when absent, Value unless it holds exactly one SheetArea.
std::expected<SheetArea, CalculationErrorKind> single_reference_area(ReferenceList list);

ReferenceList reference_from_area(const SheetArea& area);

// A true span (is_range) stays a span; a one-sheet span becomes a SheetArea on its sheet.
ReferenceList single_sheet_of_span(const SpanArea& area);

// The area of height x width cells anchored at the origin; none when a size is 0 or above
// 2^32, or the area leaves the grid.
std::optional<SheetArea> area_from_origin_and_size(std::uint64_t sheet, std::uint32_t row, std::uint32_t column,
                                                   std::uint64_t height, std::uint64_t width);

}  // namespace gridmint::calculation::runtime
