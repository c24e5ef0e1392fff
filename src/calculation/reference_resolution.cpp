/*
 * Turns parsed references into areas of sheet positions and inclusive, 1-based rectangles, and
 * combines lists of such areas. A sheet reference goes from its sheet names to a span and from its
 * area to a rectangle. A structured reference is first located as a table, then narrowed
 * separately to columns and to a band of rows, which meet in one sheet area. No state is kept
 * between calls; expected failures travel as error kinds, while a table position that does not fit
 * the workbook throws.
 */
#include "calculation/reference_resolution.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "calculation/rendering.hpp"

namespace gridmint::calculation::reference_resolution {
namespace {

using Kind = CalculationErrorKind;
using runtime::CellRange;

// Carries only the error, so the same call can be returned from functions with different success
// types.
template <class T>
std::unexpected<Kind> fail(T kind) {
    return std::unexpected(kind);
}

// Gives first row, first column, last row, last column, sorted, since a reference may be written
// from either corner: B4:A2 becomes {2, 1, 4, 2}. The flag is reset first and set only for whole
// columns; whole rows leave it false.
CellRange rectangle_of(const calculation::ReferenceArea& area, bool& whole_columns) {
    whole_columns = false;
    return std::visit(
        [&](const auto& a) -> CellRange {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, reference_area::Cell>) {
                return {a.cell.row, a.cell.column, a.cell.row, a.cell.column};
            } else if constexpr (std::is_same_v<T, reference_area::CellBlock>) {
                return {std::min(a.first.row, a.last.row), std::min(a.first.column, a.last.column),
                        std::max(a.first.row, a.last.row), std::max(a.first.column, a.last.column)};
            } else if constexpr (std::is_same_v<T, reference_area::Columns>) {
                whole_columns = true;
                return {1, std::min(a.first, a.last), kMaxRow, std::max(a.first, a.last)};
            } else {
                return {std::min(a.first, a.last), 1, std::max(a.first, a.last), kMaxColumn};
            }
        },
        area);
}

// Rows and columns count from 1, so the zeros of a default FormulaCell are refused.
bool is_valid_cell(std::uint32_t row, std::uint32_t column) {
    return row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn;
}

// Rows of one item, or nothing selected.
struct Band {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};
using ItemRows = std::expected<std::optional<Band>, Kind>;

// The table's row boundaries, inclusive. A table on rows 3 to 10 with one header row and one
// totals row has top 3, first_data 4, last_data 9 and bottom 10.
struct TableRows {
    std::uint32_t top = 0;
    std::uint32_t first_data = 0;
    std::uint32_t last_data = 0;  // before first_data when the table has no data rows
    std::uint32_t bottom = 0;
    // Whether the totals item selects rows: they must both exist and be shown.
    bool totals_count = false;
};

std::expected<TableRows, Kind> table_rows(const workbook::Table& table) {
    TableRows rows;
    rows.top = table.range.start().row();
    rows.bottom = table.range.end().row();
    // Added in 64 bits so that a sum beyond 32 bits is seen rather than wrapped.
    const std::uint64_t first_data = std::uint64_t{rows.top} + table.header_row_count;
    if (first_data > UINT32_MAX) return fail(Kind::Ref);
    rows.first_data = static_cast<std::uint32_t>(first_data);
    // Keeps the unsigned subtraction below from wrapping round to a huge row.
    if (table.totals_row_count > rows.bottom) return fail(Kind::Ref);
    // Totals rows are taken off the data even when they are not shown.
    rows.last_data = rows.bottom - table.totals_row_count;
    rows.totals_count = table.totals_row_count != 0 && table.totals_row_shown;
    return rows;
}

// Two outcomes yield no band: an error ends the whole resolution, while an empty optional means
// only that this item adds no rows and the caller goes on to the next one.
ItemRows item_rows(StructuredItem item, const TableRows& rows, const workbook::Table& table,
                   FormulaCell cell, std::uint64_t table_sheet) {
    switch (item) {
        case StructuredItem::All:
            return Band{rows.top, rows.bottom};
        case StructuredItem::Data:
            if (rows.first_data > rows.last_data) return std::nullopt;
            return Band{rows.first_data, rows.last_data};
        case StructuredItem::Headers:
            if (table.header_row_count == 0) return fail(Kind::Ref);
            // The header count is not zero here, so first_data - 1 is at least top.
            return Band{rows.top, rows.first_data - 1};
        case StructuredItem::Totals:
            if (!rows.totals_count) return std::nullopt;
            return Band{rows.last_data + 1, rows.bottom};
        case StructuredItem::ThisRow:
            // The formula must sit on the table's sheet in a data row; a header or totals row
            // gives Value. Its column is not looked at, so a formula beside the table qualifies.
            if (cell.sheet != table_sheet || cell.row < rows.first_data ||
                cell.row > rows.last_data)
                return fail(Kind::Value);
            return Band{cell.row, cell.row};
    }
    // Reached only by a value that is none of the enumerators.
    return std::nullopt;
}

// Finds the sheet column for a column name, trying the name as written before a trimmed form, so a
// column whose own name has outer spaces wins.
std::expected<std::uint32_t, Kind> column_of(const workbook::WorkbookModel& workbook,
                                             const workbook::Table& table, std::string_view name) {
    auto position = workbook.table_index().column_by_name(table.id.value(), name);
    if (!position) {
        // Spaces in the brackets are part of the name ("[Field 4 ]" names "Field 4 "); a
        // name with none of its own may still be written with spaces around it.
        const std::size_t first = name.find_first_not_of(' ');
        // Retries only when there is a space to trim: " Amount " is looked up again as "Amount". A
        // name of nothing but spaces is not retried, and a found non-space means name is not
        // empty, which back() requires.
        if (first != std::string_view::npos && (first > 0 || name.back() == ' '))
            position = workbook.table_index().column_by_name(
                table.id.value(), name.substr(first, name.find_last_not_of(' ') - first + 1));
    }
    if (!position) return fail(Kind::Ref);
    // The index counts from the table's first column: a table starting at column 3 with position 2
    // gives column 5.
    const std::uint64_t column = std::uint64_t{table.range.start().column()} + position->column;
    if (column > UINT32_MAX) return fail(Kind::Ref);
    return static_cast<std::uint32_t>(column);
}

bool is_sheet_area(const ResolvedArea& area) {
    return std::holds_alternative<runtime::SheetArea>(area);
}

// std::get throws for any other kind of area, so resolve_bounds tests both lists with
// is_sheet_area before calling this.
std::uint64_t sheet_of(const ResolvedArea& area) {
    return std::get<runtime::SheetArea>(area).sheet;
}

}  // namespace

std::expected<runtime::SpanArea, CalculationErrorKind> resolve_sheet_reference(
    const workbook::WorkbookModel& workbook, std::uint64_t current_sheet,
    const expr::Reference& reference, ReferenceShift shift) {
    // The third value is true only for a reference written with two sheet names, even if both name
    // the same sheet.
    runtime::SheetSpan sheets{current_sheet, current_sheet, false};
    if (reference.sheet) {
        // A sheet of another workbook is refused before any lookup.
        if (syntax::write_qualified_name(reference)) return fail(Kind::Unsupported);
        auto first = workbook.sheet_index_by_name(*reference.sheet);
        if (!first) return fail(Kind::Ref);
        sheets = {*first, *first, false};
        if (reference.last_sheet) {
            auto last = workbook.sheet_index_by_name(*reference.last_sheet);
            if (!last) return fail(Kind::Ref);
            // Sheets named in reverse order are sorted: positions 2 and 0 become the span 0 to 2.
            sheets = {std::min<std::uint64_t>(*first, *last),
                      std::max<std::uint64_t>(*first, *last), true};
        }
    }
    bool whole_columns = false;
    // The shift is applied before the corners are sorted, as it acts on the parsed area and not on
    // the rectangle.
    CellRange range = shift.is_zero()
                          ? rectangle_of(reference.area, whole_columns)
                          : rectangle_of(shifted_area(reference.area, shift), whole_columns);
    return runtime::SpanArea{sheets, range, whole_columns};
}

std::expected<workbook::TablePosition, CalculationErrorKind> locate_structured_table(
    const workbook::WorkbookModel& workbook, FormulaCell cell,
    const StructuredReference& reference) {
    // Applies even when the reference names its table, so a bad formula cell gives Ref before any
    // lookup.
    if (!is_valid_cell(cell.row, cell.column)) return fail(Kind::Ref);
    const workbook::TableIndex& index = workbook.table_index();
    if (reference.table) {
        auto position = index.table_by_display_name(*reference.table);
        if (!position) return fail(Kind::Name);
        return *position;
    }
    if (cell.sheet >= workbook.sheets().size()) return fail(Kind::Ref);
    // The index looks cells up by sheet id, whereas FormulaCell holds a position, hence the
    // translation and the bounds check before it.
    const std::uint32_t sheet_id = workbook.sheets()[cell.sheet].id().value();
    auto position = index.table_at_cell(sheet_id, cell.row, cell.column);
    if (!position) return fail(Kind::Value);
    return *position;
}

std::expected<AreaList, CalculationErrorKind> resolve_reference(
    const workbook::WorkbookModel& workbook, FormulaCell cell,
    const StructuredReference& reference) {
    auto position = locate_structured_table(workbook, cell, reference);
    if (!position) return fail(position.error());
    const auto& sheets = workbook.sheets();
    // The position came from the workbook's own index, so a mismatch is a broken invariant and not
    // a formula error; without this test the next line would read out of bounds.
    if (position->sheet >= sheets.size() ||
        position->table >= sheets[position->sheet].tables().size())
        throw std::logic_error("table index position outside the workbook's tables");
    const workbook::Table& table = sheets[position->sheet].tables()[position->table];

    auto rows = table_rows(table);
    if (!rows) return fail(rows.error());

    // Without a column selection the area spans the table's full width.
    std::uint32_t first_column = table.range.start().column();
    std::uint32_t last_column = table.range.end().column();
    if (reference.columns) {
        if (const auto* single = std::get_if<column_selection::Single>(&*reference.columns)) {
            auto column = column_of(workbook, table, single->name);
            if (!column) return fail(column.error());
            first_column = last_column = *column;
        } else {
            const auto& range = std::get<column_selection::Range>(*reference.columns);
            auto a = column_of(workbook, table, range.first);
            if (!a) return fail(a.error());
            auto b = column_of(workbook, table, range.last);
            if (!b) return fail(b.error());
            // The two names may be given in either order.
            first_column = std::min(*a, *b);
            last_column = std::max(*a, *b);
        }
    }

    // With no item written, Table1[Amount] means the data rows, while [Amount] without a table
    // means the formula's own row. The span below points at this variable, so it must stay in
    // scope through the loop.
    const StructuredItem implied = reference.table ? StructuredItem::Data : StructuredItem::ThisRow;
    const std::span<const StructuredItem> items = reference.items.empty()
                                                      ? std::span<const StructuredItem>(&implied, 1)
                                                      : std::span(reference.items);
    std::optional<Band> band;
    for (StructuredItem item : items) {
        auto selected = item_rows(item, *rows, table, cell, position->sheet);
        if (!selected) return fail(selected.error());
        if (!*selected) continue;
        // Gaps between items are covered: the band runs from the first to the last row.
        if (!band) {
            // For a table on rows 3 to 10 with one header and one totals row, Headers gives 3 to
            // 3, then Totals gives 10 to 10, and the band grows to 3 to 10.
            band = **selected;
        } else {
            band->first = std::min(band->first, (*selected)->first);
            band->last = std::max(band->last, (*selected)->last);
        }
    }
    if (!band) return AreaList();
    return runtime::reference_from_area(runtime::SheetArea{
        position->sheet, CellRange{band->first, first_column, band->last, last_column}, false});
}

// Areas are joined without merging: A1:A2 with A2:A3 stays two areas, and the shared cell is in
// both.
std::expected<AreaList, CalculationErrorKind> resolve_area(AreaList left, AreaList right) {
    if (!left || !right) return fail(Kind::Ref);
    std::vector<ResolvedArea> areas;
    areas.reserve(left->size() + right->size());
    std::move(left->begin(), left->end(), std::back_inserter(areas));
    std::move(right->begin(), right->end(), std::back_inserter(areas));
    return AreaList(std::move(areas));
}

std::expected<std::uint64_t, CalculationErrorKind> resolve_bounds(const AreaList& left,
                                                                  const AreaList& right) {
    if (!left || !right) return fail(Kind::Ref);
    if (!std::all_of(left->begin(), left->end(), is_sheet_area) ||
        !std::all_of(right->begin(), right->end(), is_sheet_area))
        return fail(Kind::Value);
    // Two empty sides are a valid count of zero; only one empty side is an error.
    if (left->empty() && right->empty()) return 0;
    if (left->empty() || right->empty()) return fail(Kind::Value);
    // Only the first area of each list is compared.
    if (sheet_of(left->front()) != sheet_of(right->front())) return fail(Kind::Value);
    std::uint64_t pairs = 0;
    // Three areas against four give 12; a product that does not fit reports a limit instead of a
    // wrapped, small count.
    if (__builtin_mul_overflow(std::uint64_t{left->size()}, std::uint64_t{right->size()}, &pairs))
        return fail(resource_limit(CalculationLimitKind::FunctionIterations));
    return pairs;
}

std::expected<AreaList, CalculationErrorKind> resolve_name_area(const AreaList& left,
                                                                const AreaList& right,
                                                                std::uint64_t area_limit,
                                                                CancellationCheck cancellation) {
    // An absent list is Null here but Ref in resolve_bounds, so a caller that wants Ref must run
    // that check first.
    if (!left || !right || left->empty() || right->empty()) return fail(Kind::Null);
    std::vector<ResolvedArea> areas;
    for (const ResolvedArea& a : *left) {
        for (const ResolvedArea& b : *right) {
            if (cancellation())
                return fail(resource_limit(CalculationLimitKind::FunctionIterations));
            std::optional<ResolvedArea> common = runtime::intersect_reference_areas(a, b);
            if (!common) continue;
            areas.push_back(std::move(*common));
            // Tested after the append, so exactly area_limit areas pass and the next one fails;
            // pairs without overlap do not count.
            if (areas.size() > area_limit)
                return fail(resource_limit(CalculationLimitKind::ReferenceAreas));
        }
    }
    if (areas.empty()) return fail(Kind::Null);
    return runtime::shrink_reference_areas(std::move(areas));
}

}  // namespace gridmint::calculation::reference_resolution
