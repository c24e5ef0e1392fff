/*
 * Answers the read queries of a session: cell values of a range, a page of cell records, the
 * workbook's shape and a page of calculation deltas. A range query resolves names and A1 text to a
 * sheet and corner coordinates, checks sizes, and returns a view that shares ownership of the
 * workbook and the calculation. No cell is read at that point; the view's visit_each walks them
 * later, and RangeValues calls shown_value for each one. The installed calculation is attached
 * only when its semantic revision equals the workbook's, so results of an older revision are not
 * mixed with current cells.
 */
#include "interop/service/query.hpp"

#include <algorithm>

#include "base/propagate.hpp"
#include "interop/convert.hpp"
#include "workbook/fingerprint.hpp"

namespace gridmint::interop::service {

namespace wb = workbook;

// Both corners of the result are inclusive, and the returned sheet pointer points into `model`, so
// it is usable only while the caller keeps that workbook alive.
std::expected<ResolvedSheetRange, InteropError> resolve_sheet_range(
    const wb::WorkbookModel& model, std::string_view sheet_name, std::string_view start,
    std::optional<std::string_view> end) {
    const wb::Sheet* sheet = model.sheet_by_name(sheet_name);
    if (!sheet) return std::unexpected(sheet_not_found_error(sheet_name));
    auto first = wb::CellAddress::parse_a1(start);
    if (!first) return std::unexpected(interop_error_from_model_error(std::move(first.error())));
    // Without an end this copies `first`, which has already parsed, so the check below can fail
    // only for an end that was given.
    auto last = end ? wb::CellAddress::parse_a1(*end) : first;
    if (!last) return std::unexpected(interop_error_from_model_error(std::move(last.error())));
    // Either axis being reversed is enough to refuse: B2 to A5 fails on the column although its
    // rows ascend. The callers subtract these unsigned coordinates and would wrap around without
    // this check.
    if (last->row() < first->row() || last->column() < first->column())
        return std::unexpected(interop_error_from_model_error(
            wb::WorkbookModelError::make<wb::WorkbookModelErrorKind::RangeStartAfterEnd>()));
    return ResolvedSheetRange{sheet, *first, *last};
}

namespace {

// Both corners are written even when they are equal, so a single cell gives "B2:B2".
std::string range_text(const wb::CellAddress& start, const wb::CellAddress& end) {
    std::string out = start.to_a1();
    out += ':';
    end.append_a1(out);
    return out;
}

// The coordinates must form valid addresses, because value() throws when create refuses them.
std::string range_text(std::uint32_t first_row, std::uint32_t first_column, std::uint32_t last_row,
                       std::uint32_t last_column) {
    return range_text(wb::CellAddress::create(first_row, first_column).value(),
                      wb::CellAddress::create(last_row, last_column).value());
}

}  // namespace

// Sources are tried in a fixed order: a non-blank literal in the record, then the calculated
// result, then the formula's saved value. When none applies the result stays Blank, still carrying
// the cell's format kind.
ShownValue shown_value(const wb::CellRecord* record,
                       const calculation::store::CalculationStore* store, std::uint32_t sheet_id,
                       std::uint32_t row, std::uint32_t column) {
    using Kind = wb::CellValue::Kind;
    ShownValue out;
    // Numbers, logicals and errors are copied, but a text is kept as a pointer into `value`, so
    // the string must outlive the returned ShownValue.
    auto show = [&out](const wb::CellValue& value) {
        out.kind = value.kind();
        switch (out.kind) {
            case Kind::Number:
                out.number = value.as_number();
                break;
            case Kind::Text:
                out.text = &value.as_text();
                break;
            case Kind::Logical:
                out.logical = value.as_logical();
                break;
            case Kind::Error:
                out.error = value.as_error();
                break;
            case Kind::Blank:
                break;
        }
    };
    if (record != nullptr) {
        // Set before any return, so the format accompanies the value whichever source supplies it;
        // a cell without a format keeps General.
        if (record->format) out.format_kind = record->format->kind;
        // A stored blank (a cell with a format only) may show a spilled value.
        if (!record->content.is_formula() && !record->content.as_literal().is_blank()) {
            show(record->content.as_literal());
            return out;
        }
    }
    // The lookup is not limited to formulas: an address with no record at all is looked up too,
    // since a spilled value may lie there.
    if (store != nullptr) {
        using calculation::store::tiles::ResultKind;
        auto view = calculation::store::calculation_store_find(*store, {sheet_id, row, column});
        // An Unavailable result falls through to the saved value below, whereas a calculated Blank
        // counts as a result and returns, hiding any saved value.
        if (view && view->kind() != ResultKind::Unavailable) {
            switch (view->kind()) {
                case ResultKind::Number:
                    out.kind = Kind::Number;
                    out.number = view->number();
                    break;
                case ResultKind::Text:
                    out.kind = Kind::Text;
                    // `view` is local but this pointer leaves the function, so it relies on the
                    // text being held by the store and not by the view.
                    out.text = &view->text();
                    break;
                case ResultKind::Logical:
                    out.kind = Kind::Logical;
                    out.logical = view->logical();
                    break;
                case ResultKind::Error:
                    out.kind = Kind::Error;
                    out.error = view->error();
                    break;
                case ResultKind::Blank:
                // Unavailable was excluded above and is listed only to complete the switch; Blank
                // needs no work because `out` starts as Blank.
                case ResultKind::Unavailable:
                    break;
            }
            return out;
        }
    }
    if (record != nullptr && record->content.is_formula()) {
        const wb::FormulaCell& formula = record->content.as_formula();
        // A copy of the saved value shares its text with the formula, which the workbook
        // holds, so the text outlives the copy.
        if (formula.source_kind() == wb::SourceValueState::Kind::Saved)
            show(formula.source_value().saved);
    }
    return out;
}

namespace query {

std::expected<RangeValues, InteropError> range_values(const SessionState& state,
                                                      std::string_view sheet_name,
                                                      std::optional<std::string_view> start,
                                                      std::optional<std::string_view> end) {
    const wb::WorkbookModel& model = *state.session.draft.workbook;
    const wb::Sheet* sheet = nullptr;
    std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
    // `end` matters only together with `start`; without a start the used range is taken.
    if (start) {
        GRIDMINT_TRY_BIND(range, resolve_sheet_range(model, sheet_name, *start, end));
        sheet = range->sheet;
        first_row = range->start.row();
        first_column = range->start.column();
        last_row = range->end.row();
        last_column = range->end.column();
    } else {
        sheet = model.sheet_by_name(sheet_name);
        if (!sheet) return std::unexpected(interop_error(InteropCode::SheetNotFound));
        const wb::UsedRange& used = sheet->used_range();
        // The default RangeValues has zero rows, so its visit_each returns before it would
        // dereference the null sheet.
        if (used.empty()) return RangeValues{};
        first_row = *used.first_row;
        first_column = *used.first_column;
        last_row = *used.last_row;
        last_column = *used.last_column;
    }
    // Both ends are inclusive, hence the + 1: B2:C4 gives 3 rows, 2 columns and 6 cells.
    const std::uint32_t rows = last_row - first_row + 1;
    const std::uint32_t columns = last_column - first_column + 1;
    // Widened before multiplying. A whole sheet of 1,048,576 rows by 16,384 columns is 2^34 cells,
    // which would wrap to 0 in 32 bits and pass the limit below.
    const std::uint64_t cells = std::uint64_t{rows} * columns;
    if (cells > MAX_VALUES_CELLS)
        return std::unexpected(interop_error(InteropCode::ValuesRangeTooLarge,
                                             "max_values_cells: " + std::to_string(cells) + " > " +
                                                 std::to_string(MAX_VALUES_CELLS)));

    // Stays null when nothing is installed or the revisions differ; formulas then show their saved
    // values.
    calculation::store::SharedCalculationStore calculated;
    if (const auto& installed = state.session.installed_calculation;
        installed && installed->semantic_revision == model.semantic_revision())
        calculated = installed;
    // `*sheet` lives inside the workbook passed along with it, and that shared ownership keeps the
    // reference valid after the session moves on to another workbook.
    return RangeValues(state.session.draft.workbook, std::move(calculated), *sheet, first_row,
                       first_column, rows, columns);
}

std::expected<ReadRangeRecordPage, InteropError> read_range_records(
    const SessionState& state, const ReadRangeRequest& request) {
    const wb::WorkbookModel& model = *state.session.draft.workbook;
    GRIDMINT_TRY_BIND(range, resolve_sheet_range(model, request.sheet, request.start, request.end));
    const std::uint64_t width = range->end.column() - range->start.column() + 1;
    const std::uint64_t height = range->end.row() - range->start.row() + 1;
    const std::uint64_t total = width * height;
    // An offset equal to the total passes and yields a count of 0. Larger ones must stop here, or
    // `total - request.offset` below would wrap.
    if (request.offset > total)
        return std::unexpected(interop_error(InteropCode::PageOffsetOutOfRange));
    const std::uint64_t page = request.limit == 0 ? DEFAULT_READ_PAGE : request.limit;
    if (page > MAX_READ_PAGE) return std::unexpected(interop_error(InteropCode::PageLimitExceeded));
    // The last page is cut short: with 2500 cells, offset 2000 and a page of 1000, the count is
    // 500.
    const std::uint64_t count = std::min(page, total - request.offset);

    calculation::store::SharedCalculationStore calculated;
    if (const auto& installed = state.session.installed_calculation;
        installed && installed->semantic_revision == model.semantic_revision())
        calculated = installed;

    ReadRangeRecordPage out;
    out.sheet = range->sheet->name();
    // These are the corners of the whole requested range, not of this page.
    out.start = range->start.to_a1();
    out.end = range->end.to_a1();
    out.total_cells = total;
    out.offset = request.offset;
    // The offset becomes a cell in row-major order: in B2:D5 the width is 3, so offset 4 gives row
    // 2 + 1 and column B + 1, which is C3. The first and last columns go along so that visit_each
    // can wrap to the next row. At offset == total the row lies below the range, but the count of
    // 0 means it is never visited.
    out.cells = ReadRangeCells(
        state.session.draft.workbook, std::move(calculated), *range->sheet, range->start.column(),
        range->end.column(),
        static_cast<std::uint32_t>(range->start.row() + request.offset / width),
        static_cast<std::uint32_t>(range->start.column() + request.offset % width), count);
    // Left unset on the last page: with 12 cells, offset 8 and a count of 4, the sum is not below
    // 12, which tells the caller to stop.
    if (request.offset + count < total) out.next_offset = request.offset + count;
    return out;
}

std::expected<ReadRangePageDto, InteropError> read_range(const SessionState& state,
                                                         const ReadRangeRequest& request) {
    GRIDMINT_TRY_BIND(records, read_range_records(state, request));
    // Initialized by position, so the order must follow the fields of ReadRangePage. The cells
    // start empty and are filled from `records`, whose own cells are left in place for the visit.
    ReadRangePageDto out{records->schema_version,   std::move(records->sheet),
                         std::move(records->start), std::move(records->end),
                         records->total_cells,      records->offset,
                         records->next_offset,      {}};
    out.cells.reserve(records->cells.size());
    // A record is valid only during its callback, so it is converted right here; returning true
    // keeps the visit going to the end of the page.
    records->cells.visit_each([&](const CellReadRecord& cell) {
        out.cells.push_back(cell_read_record_to_dto(cell));
        return true;
    });
    return out;
}

WorkbookSummaryDto summary(const SessionState& state) {
    // Indexed by the numeric value of the visibility enums of both sheets and other sheets, so the
    // order of the words must match theirs.
    static constexpr std::string_view visibility_words[] = {"visible", "hidden", "very_hidden"};
    const wb::WorkbookModel& model = *state.session.draft.workbook;
    WorkbookSummaryDto out;
    out.semantic_revision = model.semantic_revision();
    out.fingerprint = fingerprint_to_dto(wb::init_semantic_fingerprint(model));
    const auto& source = state.session.draft.source_document;
    out.document_backed = source != nullptr;
    // A draft without a source document is "new_xlsx"; with one, every kind other than Xlsm is
    // reported as "xlsx".
    out.document_kind = !source                                             ? "new_xlsx"
                        : source->kind == xlsx::package::DocumentKind::Xlsm ? "xlsm"
                                                                            : "xlsx";
    out.date_system =
        model.date_system() == wb::DateSystem::Excel1904 ? "excel_1904" : "excel_1900";
    out.diagnostic_count = model.diagnostics().size();
    out.sheets.reserve(model.sheets().size());
    for (const wb::Sheet& sheet : model.sheets()) {
        SheetSummaryDto entry;
        entry.id = sheet.id().value();
        entry.name = sheet.name();
        entry.visibility = visibility_words[static_cast<std::size_t>(sheet.visibility())];
        entry.cell_count = sheet.cell_count();
        const wb::UsedRange& used = sheet.used_range();
        // All four bounds must be present; otherwise used_range stays unset, which separates an
        // empty sheet from one using a single cell.
        if (used.first_row && used.first_column && used.last_row && used.last_column)
            entry.used_range =
                range_text(*used.first_row, *used.first_column, *used.last_row, *used.last_column);
        for (const wb::CellRange& merged : sheet.merged_ranges())
            entry.merged_ranges.push_back(range_text(merged.start(), merged.end()));
        for (const wb::Table& table : sheet.tables()) {
            // Also initialized by position; the empty last member is the column list, filled by
            // the loop below.
            TableSummaryDto summary_table{table.id.value(),
                                          table.name.text,
                                          table.display_name.text,
                                          range_text(table.range.start(), table.range.end()),
                                          table.header_row_count,
                                          table.totals_row_count,
                                          {}};
            for (const wb::TableColumn& column : table.columns) {
                TableColumnSummaryDto column_summary{column.id, column.name, std::nullopt};
                if (column.totals_row_function)
                    column_summary.totals_row_function =
                        std::string(wb::name_of(*column.totals_row_function));
                summary_table.columns.push_back(std::move(column_summary));
            }
            entry.tables.push_back(std::move(summary_table));
        }
        out.sheets.push_back(std::move(entry));
    }
    // These are listed apart from the sheets above and carry only name, kind and visibility.
    for (const wb::OtherSheet& other : model.other_sheets())
        out.other_sheets.push_back(OtherSheetSummaryDto{
            other.name, std::string(wb::other_sheet_kind_word(other.kind)),
            std::string(visibility_words[static_cast<std::size_t>(other.visibility)])});
    return out;
}

// The history does the cursor and limit checks against the session's limits; its error is
// converted and returned before anything is built.
std::expected<ChangesSinceDto, InteropError> changes_since(const SessionState& state,
                                                           std::uint64_t cursor,
                                                           std::uint32_t limit) {
    auto page = state.session.delta_history.read(cursor, limit, state.session.limits);
    if (!page) return std::unexpected(interop_error_from_session_error(std::move(page.error())));
    ChangesSinceDto out;
    out.requested_cursor = page->requested_cursor;
    out.next_cursor = page->next_cursor;
    out.deltas.reserve(page->deltas.size());
    // Each delta is moved out of the local page and paired with the session's present workbook,
    // whose shared ownership lets the caller lay the report out later.
    for (auto& delta : page->deltas)
        out.deltas.push_back({state.session.draft.workbook, std::move(delta)});
    return out;
}

}  // namespace query

}  // namespace gridmint::interop::service
