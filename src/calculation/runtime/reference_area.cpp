/*
 * Does the geometry on reference areas: intersecting two, bounding a list, and building one from
 * an origin and a size. An area is a rectangle either on one sheet or across a span of sheets, and
 * parts_of brings both into one form so that they can be intersected with each other. An absent
 * list gives Ref, while a list of the wrong shape gives Value. Areas computed from corners carry
 * whole_column only when their rows cover the full height of the grid.
 */
#include "calculation/runtime/reference_area.hpp"

#include <algorithm>
#include <utility>

namespace gridmint::calculation::runtime {
namespace {

bool covers_every_row(const CellRange& range) {
    return range.start_row == 1 && range.end_row == max_area_row;
}

// Treats a sheet area as a span of one sheet. The range pointer borrows from the area passed to
// parts_of, which must outlive this value.
struct Parts {
    SheetSpan sheets;
    const CellRange* range;
    bool whole_column;
    bool is_span;
};

Parts parts_of(const ReferenceArea& area) {
    if (const auto* sheet = std::get_if<SheetArea>(&area))
        return {{sheet->sheet, sheet->sheet, false}, &sheet->range, sheet->whole_column, false};
    const auto& span = std::get<SpanArea>(area);
    return {span.sheets, &span.range, span.whole_column, true};
}

}  // namespace

std::optional<ReferenceArea> intersect_reference_areas(const ReferenceArea& a,
                                                       const ReferenceArea& b) {
    const Parts left = parts_of(a);
    const Parts right = parts_of(b);
    const std::uint64_t first = std::max(left.sheets.first, right.sheets.first);
    const std::uint64_t last = std::min(left.sheets.last, right.sheets.last);
    // Bounds are inclusive, so one shared sheet is enough; the same holds for rows and columns
    // below.
    if (first > last) return std::nullopt;

    CellRange range{std::max(left.range->start_row, right.range->start_row),
                    std::max(left.range->start_column, right.range->start_column),
                    std::min(left.range->end_row, right.range->end_row),
                    std::min(left.range->end_column, right.range->end_column)};
    if (range.start_row > range.end_row || range.start_column > range.end_column)
        return std::nullopt;

    const bool whole_column = left.whole_column && right.whole_column && covers_every_row(range);
    // Two spans stay a span even when they share just one sheet. If either side is a sheet area,
    // first and last are equal, so first names the sheet.
    if (left.is_span && right.is_span) return SpanArea{{first, last, true}, range, whole_column};
    return SheetArea{first, range, whole_column};
}

// An empty vector becomes an absent list, so the functions below report Ref for it and not Value.
ReferenceList shrink_reference_areas(std::vector<ReferenceArea> areas) {
    if (areas.empty()) return std::nullopt;
    areas.shrink_to_fit();
    return areas;
}

std::expected<SheetArea, CalculationErrorKind> bounding_reference_area(const ReferenceList& list) {
    if (!list) return std::unexpected(CalculationErrorKind::Ref);
    if (list->empty()) return std::unexpected(CalculationErrorKind::Value);
    const auto* first = std::get_if<SheetArea>(&list->front());
    if (first == nullptr) return std::unexpected(CalculationErrorKind::Value);

    // Grows to the smallest rectangle around the areas, gaps included: rows 1 to 2 and 5 to 6 give
    // rows 1 to 6.
    SheetArea result = *first;
    bool any_whole_column = first->whole_column;
    for (const ReferenceArea& area : *list) {
        const auto* sheet = std::get_if<SheetArea>(&area);
        if (sheet == nullptr || sheet->sheet != first->sheet)
            return std::unexpected(CalculationErrorKind::Value);
        result.range.start_row = std::min(result.range.start_row, sheet->range.start_row);
        result.range.start_column = std::min(result.range.start_column, sheet->range.start_column);
        result.range.end_row = std::max(result.range.end_row, sheet->range.end_row);
        result.range.end_column = std::max(result.range.end_column, sheet->range.end_column);
        any_whole_column = any_whole_column || sheet->whole_column;
    }
    // One whole column is enough to flag the box, because its rows already stretch the box to full
    // height.
    result.whole_column = any_whole_column && covers_every_row(result.range);
    return result;
}

// An engaged list with no area, several areas or a single span gives Value.
std::expected<SheetArea, CalculationErrorKind> single_reference_area(ReferenceList list) {
    if (!list) return std::unexpected(CalculationErrorKind::Ref);
    if (list->size() != 1) return std::unexpected(CalculationErrorKind::Value);
    const auto* area = std::get_if<SheetArea>(&list->front());
    if (area == nullptr) return std::unexpected(CalculationErrorKind::Value);
    return *area;
}

ReferenceList reference_from_area(const SheetArea& area) {
    return std::vector<ReferenceArea>{area};
}

// When is_range is false the span stands for the sheet first, and last is not read.
ReferenceList single_sheet_of_span(const SpanArea& area) {
    if (area.sheets.is_range) return std::vector<ReferenceArea>{area};
    return std::vector<ReferenceArea>{SheetArea{area.sheets.first, area.range, area.whole_column}};
}

std::optional<SheetArea> area_from_origin_and_size(std::uint64_t sheet, std::uint32_t row,
                                                   std::uint32_t column, std::uint64_t height,
                                                   std::uint64_t width) {
    // Bounding the sizes before adding keeps the 64-bit sums below from wrapping.
    constexpr std::uint64_t size_bound = std::uint64_t{1} << 32;
    if (height == 0 || width == 0 || height > size_bound || width > size_bound) return std::nullopt;
    // End corners must fit 32 bits before they are compared with the grid.
    const std::uint64_t end_row = std::uint64_t{row} + height - 1;
    const std::uint64_t end_column = std::uint64_t{column} + width - 1;
    if (end_row > UINT32_MAX || end_column > UINT32_MAX) return std::nullopt;
    // Ends are inclusive: row 3 with height 4 ends at row 6. Testing the ends also catches a start
    // beyond the grid, since each size is at least 1.
    if (end_row > max_area_row || end_column > max_area_column) return std::nullopt;
    CellRange range{row, column, static_cast<std::uint32_t>(end_row),
                    static_cast<std::uint32_t>(end_column)};
    // The flag follows from the rows alone, so a full-height area of several columns gets it too.
    return SheetArea{sheet, range, covers_every_row(range)};
}

}  // namespace gridmint::calculation::runtime
