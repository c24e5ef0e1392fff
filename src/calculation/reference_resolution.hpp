#pragma once

// Parsed references resolved against a workbook snapshot: sheet prefixes and 3-D spans to
// sheet positions, A1 areas to rectangles, table references to the rows and columns of
// their table, and the list operations behind the union and intersection operators. Reads
// the workbook's sheets, tables and table index; never reads cells. Failures are the
// calculation error kinds that the caller turns into error values.

#include <cstdint>
#include <expected>

#include "calculation/cancellation.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "calculation/structured_reference.hpp"
#include "calculation/syntax.hpp"
#include "workbook/table_index.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::reference_resolution {

using ResolvedArea = runtime::ReferenceArea;
using AreaList = runtime::ReferenceList;

// The cell that holds the formula being resolved.
struct FormulaCell {
    std::uint64_t sheet = 0;  // position in workbook order
    std::uint32_t row = 0;
    std::uint32_t column = 0;
};

// The span area of a Reference node: the formula's own sheet without a prefix; the sheets
// ordered by position for a 3-D span; the rectangle moved by `shift` (the node belongs to
// a formula shape read at another cell than its origin). Unsupported for a sheet of
// another workbook (a name holding "["), Ref for a sheet name the workbook does not have.
std::expected<runtime::SpanArea, CalculationErrorKind> resolve_sheet_reference(
    const workbook::WorkbookModel& workbook, std::uint64_t current_sheet,
    const expr::Reference& reference, ReferenceShift shift = {});

// The table a structured reference names, or the table holding the formula cell when it
// names none. Ref for a formula cell outside the grid or a missing sheet, Name for an
// unknown table, Value for an unnamed reference outside every table.
std::expected<workbook::TablePosition, CalculationErrorKind> locate_structured_table(
    const workbook::WorkbookModel& workbook, FormulaCell cell,
    const StructuredReference& reference);

// The band of table rows and the columns a structured reference selects: one SheetArea,
// or an absent list when its items select no row (Table1[#Totals] without totals).
std::expected<AreaList, CalculationErrorKind> resolve_reference(
    const workbook::WorkbookModel& workbook, FormulaCell cell,
    const StructuredReference& reference);

// Union: the left areas, then the right ones. Ref when either list is absent.
std::expected<AreaList, CalculationErrorKind> resolve_area(AreaList left, AreaList right);

// The number of area pairs an intersection will visit, checked before any is: Ref for an
// absent list; Value for a span area, one empty side, or first areas on different sheets;
// ResourceLimit(FunctionIterations) when the count leaves 64 bits.
std::expected<std::uint64_t, CalculationErrorKind> resolve_bounds(const AreaList& left,
                                                                  const AreaList& right);

// Intersection: the non-empty pairwise intersections in left-major order. Null for an
// absent or empty side or no overlap; ResourceLimit(ReferenceAreas) beyond `area_limit`
// areas; ResourceLimit(FunctionIterations) when the check, asked once per pair, says stop.
std::expected<AreaList, CalculationErrorKind> resolve_name_area(const AreaList& left,
                                                                const AreaList& right,
                                                                std::uint64_t area_limit,
                                                                CancellationCheck cancellation);

}  // namespace gridmint::calculation::reference_resolution
