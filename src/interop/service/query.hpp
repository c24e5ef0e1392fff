#pragma once

// The read queries of a session: a page of a sheet range, the workbook's shape, and a
// page of the calculation change feed. None of them changes the session.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interop/contract.hpp"
#include "interop/convert.hpp"
#include "interop/error.hpp"
#include "interop/service/session_state.hpp"
#include "workbook/address.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::interop::service {

// The cells of a read page as the engine holds them, in row-major order: the workbook and
// the calculation they are read from, both immutable and shared, so that a caller lays the
// page out after the session lock is released straight from the cells' records, without a
// copy of the page in between.
class ReadRangeCells {
public:
    ReadRangeCells() = default;
    ReadRangeCells(draft::SharedWorkbook model,
                   calculation::store::SharedCalculationStore calculation,
                   const workbook::Sheet& sheet, std::uint32_t first_column,
                   std::uint32_t last_column, std::uint32_t row, std::uint32_t column,
                   std::uint64_t count)
        : model_(std::move(model)),
          calculation_(std::move(calculation)),
          sheet_(&sheet),
          first_column_(first_column),
          last_column_(last_column),
          row_(row),
          column_(column),
          count_(count) {}

    std::uint64_t size() const { return count_; }

    // Calls `visit(const CellReadRecord&)` for each cell in order, until it returns false;
    // false when it did. The record is valid during its call.
    template <class Visit>
    bool visit_each(Visit&& visit) const {
        if (count_ == 0) return true;
        workbook::Sheet::CellCursor cells(*sheet_);
        const std::uint32_t sheet_id = sheet_->id().value();
        std::optional<calculation::store::CalculatedCell> calculated;
        std::uint32_t row = row_, column = column_;
        for (std::uint64_t i = 0; i < count_; ++i) {
            if (!visit(cell_read_record(cells.cell(row, column), calculation_.get(), sheet_id, row,
                                        column, calculated)))
                return false;
            if (column == last_column_) {
                column = first_column_;
                ++row;
            } else {
                ++column;
            }
        }
        return true;
    }

private:
    draft::SharedWorkbook model_;
    calculation::store::SharedCalculationStore calculation_;  // null: no current calculation
    const workbook::Sheet* sheet_ = nullptr;                  // a sheet of model_
    std::uint32_t first_column_ = 0;
    std::uint32_t last_column_ = 0;
    std::uint32_t row_ = 0;  // the page's first cell
    std::uint32_t column_ = 0;
    std::uint64_t count_ = 0;
};

// What one cell shows, as values() hands it out: a formula cell's calculated value where the
// current calculation has one, else what the cell holds (for a formula, its saved value),
// with the kind of the cell's number format. A text lies in the workbook or the calculation
// and stays while the RangeValues that gave it does; the same address is the same text.
struct ShownValue {
    workbook::CellValue::Kind kind = workbook::CellValue::Kind::Blank;
    double number = 0;
    bool logical = false;
    workbook::ErrorValue error = workbook::ErrorValue::Null;
    const std::string* text = nullptr;
    workbook::NumberFormatKind format_kind = workbook::NumberFormatKind::General;
};

// What the cell stored at a valid address as `record` (null: none) shows, its calculated
// value read from `store` (null: none).
ShownValue shown_value(const workbook::CellRecord* record,
                       const calculation::store::CalculationStore* store, std::uint32_t sheet_id,
                       std::uint32_t row, std::uint32_t column);

// The cells of a rectangle as values, read after the session lock is released from the
// workbook and the calculation they belong to, both immutable and shared.
class RangeValues {
public:
    RangeValues() = default;  // no cells
    RangeValues(draft::SharedWorkbook model, calculation::store::SharedCalculationStore calculation,
                const workbook::Sheet& sheet, std::uint32_t first_row, std::uint32_t first_column,
                std::uint32_t rows, std::uint32_t columns)
        : model_(std::move(model)),
          calculation_(std::move(calculation)),
          sheet_(&sheet),
          first_row_(first_row),
          first_column_(first_column),
          rows_(rows),
          columns_(columns) {}

    std::uint32_t rows() const { return rows_; }
    std::uint32_t columns() const { return columns_; }
    workbook::DateSystem date_system() const {
        return model_ ? model_->date_system() : workbook::DateSystem::Excel1900;
    }

    // Calls `visit(const ShownValue&)` for each cell, row by row, until it returns false;
    // false when it did. The value is valid during its call.
    template <class Visit>
    bool visit_each(Visit&& visit) const {
        if (rows_ == 0 || columns_ == 0) return true;
        workbook::Sheet::CellCursor cells(*sheet_);
        const std::uint32_t sheet_id = sheet_->id().value();
        const std::uint32_t last_row = first_row_ + rows_ - 1;
        const std::uint32_t last_column = first_column_ + columns_ - 1;
        for (std::uint32_t row = first_row_; row <= last_row; ++row)
            for (std::uint32_t column = first_column_; column <= last_column; ++column)
                if (!visit(shown_value(cells.cell(row, column), calculation_.get(), sheet_id, row,
                                       column)))
                    return false;
        return true;
    }

private:
    draft::SharedWorkbook model_;
    calculation::store::SharedCalculationStore calculation_;  // null: no current calculation
    const workbook::Sheet* sheet_ = nullptr;                  // a sheet of model_
    std::uint32_t first_row_ = 0;  // of a valid cell, when there are rows
    std::uint32_t first_column_ = 0;
    std::uint32_t rows_ = 0;
    std::uint32_t columns_ = 0;
};

// A page of read_range, with its cells as contract records (CellReadDto) or as the
// engine's own (ReadRangeCells), which a caller lays out itself.
template <class Cells>
struct ReadRangePage {
    std::uint32_t schema_version = 1;
    std::string sheet;  // the stored name, whatever case the caller used
    std::string start;
    std::string end;
    std::uint64_t total_cells = 0;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;
    Cells cells;
};
using ReadRangePageDto = ReadRangePage<std::vector<CellReadDto>>;
using ReadRangeRecordPage = ReadRangePage<ReadRangeCells>;

struct TableColumnSummaryDto {
    std::uint32_t id = 0;
    std::string name;
    std::optional<std::string> totals_row_function;
};

struct TableSummaryDto {
    std::uint32_t id = 0;
    std::string name;
    std::string display_name;
    std::string range;
    std::uint32_t header_row_count = 0;
    std::uint32_t totals_row_count = 0;
    std::vector<TableColumnSummaryDto> columns;
};

struct SheetSummaryDto {
    std::uint32_t id = 0;
    std::string name;
    std::string visibility;  // "visible", "hidden", "very_hidden"
    std::uint64_t cell_count = 0;
    std::optional<std::string> used_range;
    std::vector<std::string> merged_ranges;
    std::vector<TableSummaryDto> tables;
};

// A chart, dialog or macro sheet, which the model keeps but does not read.
struct OtherSheetSummaryDto {
    std::string name;
    std::string kind;        // "chartsheet", "dialogsheet", "macrosheet"
    std::string visibility;  // as a sheet's
};

struct WorkbookSummaryDto {
    std::uint32_t schema_version = 1;
    std::uint64_t semantic_revision = 0;
    FingerprintDto fingerprint;
    bool document_backed = false;
    std::string document_kind;  // "xlsx", "xlsm" or "new_xlsx"
    std::string date_system;    // "excel_1900" or "excel_1904"
    std::uint64_t diagnostic_count = 0;
    std::vector<SheetSummaryDto> sheets;
    std::vector<OtherSheetSummaryDto> other_sheets;  // in workbook order
};

// The deltas are shared with the feed and converted when they are laid out
// (calculation_report_to_dto), after the session lock is released.
struct ChangesSinceDto {
    std::uint32_t schema_version = 1;
    std::uint64_t requested_cursor = 0;
    std::optional<std::uint64_t> next_cursor;
    std::vector<CalculationReportSource> deltas;
};

struct ReadRangeRequest {
    std::string_view sheet;
    std::string_view start;
    std::string_view end;
    std::uint64_t offset = 0;
    std::uint32_t limit = 0;  // 0: the default page size
};

inline constexpr std::uint64_t DEFAULT_READ_PAGE = 1000;
inline constexpr std::uint64_t MAX_READ_PAGE = 10000;
// The most cells one values() call lays out ("max_values_cells"): a range of a whole sheet
// (17 billion cells) is refused rather than filled with blanks.
inline constexpr std::uint64_t MAX_VALUES_CELLS = 10'000'000;

struct ResolvedSheetRange {
    const workbook::Sheet* sheet = nullptr;
    workbook::CellAddress start;
    workbook::CellAddress end;
};

// The sheet by case-insensitive name ("interop.sheet.not_found"), then the start and the
// end as A1 addresses (the model's validation errors), then the end not above or left of
// the start ("validation.range_start_after_end"). No end means the start.
std::expected<ResolvedSheetRange, InteropError> resolve_sheet_range(
    const workbook::WorkbookModel& model, std::string_view sheet, std::string_view start,
    std::optional<std::string_view> end);

namespace query {

// One page of the range in row-major order. An offset past the range fails with
// "interop.page.offset_out_of_range" (one equal to its size gives an empty page), then a
// page above 10000 cells with "interop.page.limit_exceeded". Calculated results come
// from the installed calculation only when it belongs to the current revision.
std::expected<ReadRangePageDto, InteropError> read_range(const SessionState& state,
                                                         const ReadRangeRequest& request);
// The same page with the cells as the engine holds them.
std::expected<ReadRangeRecordPage, InteropError> read_range_records(
    const SessionState& state, const ReadRangeRequest& request);

// The cells of a range on `sheet`: from `start` to `end`; `start` alone, that cell; neither,
// the sheet's used range (no cells when it has none). Fails as resolve_sheet_range does,
// then with "interop.values.range_too_large" for more than MAX_VALUES_CELLS cells.
// Calculated values come from the installed calculation only when it belongs to the
// current revision.
std::expected<RangeValues, InteropError> range_values(const SessionState& state,
                                                      std::string_view sheet,
                                                      std::optional<std::string_view> start,
                                                      std::optional<std::string_view> end);

WorkbookSummaryDto summary(const SessionState& state);

// The deltas after `cursor`, oldest first; the session's feed errors as kind state.
std::expected<ChangesSinceDto, InteropError> changes_since(const SessionState& state,
                                                           std::uint64_t cursor,
                                                           std::uint32_t limit);

}  // namespace query

}  // namespace gridmint::interop::service
