/*
 * Builds the XML of one worksheet part as a single string, after refusing a sheet whose table
 * headers do not match their cells. Stored cells and materialized results arrive in the same order
 * and are merged into a separate body string. The row writer shares that body with the cell
 * writers: it opens and closes the rows around what they append, fills in hidden rows and records
 * the area covered. The head of the part needs that area, so it is put together only once the body
 * is finished.
 */
#include "xlsx/write/canonical_worksheet.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/propagate.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "xlsx/write/cell_xml.hpp"
#include "xlsx/write/shared_formula_runs.hpp"

namespace gridmint::xlsx::write {

namespace {

using calculation::store::CellOrigin;

// The result of create is unwrapped unchecked, so row and column must form a valid address.
void append_a1(std::string& out, std::uint32_t row, std::uint32_t column) {
    workbook::CellAddress::create(row, column).value().append_a1(out);
}

// Starts inverted, so the first widen sets all four fields. Rows count from 1, so a last_row of 0
// means that nothing was added.
struct Bounds {
    std::uint32_t first_row = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t first_column = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t last_row = 0;
    std::uint32_t last_column = 0;
    bool empty() const { return last_row == 0; }
    void widen(std::uint32_t row, std::uint32_t column) {
        first_row = std::min(first_row, row);
        first_column = std::min(first_column, column);
        last_row = std::max(last_row, row);
        last_column = std::max(last_column, column);
    }
};

// The cell data, row by row; `bounds` covers every written cell. A hidden row is marked
// so, and a hidden row without cells is written as an empty row element to carry its flag.
class RowWriter {
public:
    // Keeps references to the output and the hidden spans, so both must outlive the writer. The
    // spans are walked once and must be ascending.
    RowWriter(std::string& out, const workbook::RowSpans& hidden)
        : out_(out), hidden_(hidden.spans()) {}
    // Call before appending each cell, with rows that never go down. With rows 3 to 6 hidden and
    // cells in rows 2 and 5, row 2 opens plain; row 5 first writes 3 and 4 as empty rows, then
    // opens as hidden; finish adds row 6.
    void start_cell(std::uint32_t row, std::uint32_t column) {
        if (row != row_) {
            if (row_ != 0) out_ += "</row>";
            empty_hidden_rows_before(row);
            out_ += "<row r=\"";
            out_ += std::to_string(row);
            // The current span now ends at this row or later, or starts there or later, so its
            // start alone tells whether it holds the row.
            const bool hidden = span_ < hidden_.size() && hidden_[span_].first <= row;
            out_ += hidden ? "\" hidden=\"1\">" : "\">";
            row_ = row;
            written_ = row;
        }
        bounds.widen(row, column);
    }
    // Call once after the last cell. The limit is exclusive, so one past MAX_ROW takes in the last
    // row too.
    void finish() {
        if (row_ != 0) out_ += "</row>";
        empty_hidden_rows_before(std::uint64_t{workbook::MAX_ROW} + 1);
    }
    Bounds bounds;

private:
    // The hidden rows below `limit` not yet written; the span holding `limit`, if any, is
    // left current.
    void empty_hidden_rows_before(std::uint64_t limit) {
        for (; span_ < hidden_.size(); ++span_) {
            const workbook::RowSpan& span = hidden_[span_];
            if (span.first >= limit) return;
            const std::uint64_t last = std::min<std::uint64_t>(span.last, limit - 1);
            // Starting after written_ keeps a row that has cells from being written again as an
            // empty one when its hidden span runs on past it.
            for (std::uint64_t r = std::max<std::uint64_t>(span.first, written_ + 1); r <= last;
                 ++r) {
                out_ += "<row r=\"";
                out_ += std::to_string(r);
                out_ += "\" hidden=\"1\"/>";
            }
            written_ = std::max(written_, last);
            if (span.last >= limit) return;
        }
    }

    std::string& out_;
    const std::vector<workbook::RowSpan>& hidden_;
    std::size_t span_ = 0;       // the first hidden span not wholly written
    std::uint64_t written_ = 0;  // the last row written
    std::uint32_t row_ = 0;
};

}  // namespace

// Columns are matched by position: for a table starting at B3, column 0 is checked against B3 and
// column 1 against C3. A missing cell, a formula or a number fails, whatever it would show.
WriteResult<void> check_canonical_table_headers(const workbook::Sheet& sheet) {
    auto refused = [] {
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::UnsupportedPreservation)
                .with_detail(
                    "canonical table header cells must exactly match the table column names"));
    };
    for (const workbook::Table& table : sheet.tables()) {
        if (table.header_row_count > 1) return refused();
        if (table.header_row_count == 0) continue;
        std::uint32_t row = table.range.start().row();
        std::uint32_t left = table.range.start().column();
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const workbook::CellRecord* cell =
                sheet.cell(row, left + static_cast<std::uint32_t>(i));
            if (!cell || cell->content.is_formula()) return refused();
            const workbook::CellValue& value = cell->content.as_literal();
            if (value.kind() != workbook::CellValue::Kind::Text ||
                value.as_text() != table.columns[i].name)
                return refused();
        }
    }
    return {};
}

// The relationship ids come from the table's own id, not its position, so the sheet's
// relationships must use the same ids. The r: prefix they need is declared on the root by
// write_canonical_worksheet under the same condition, a sheet with tables.
void write_table_parts(std::string& out, const workbook::Sheet& sheet) {
    const auto& tables = sheet.tables();
    if (tables.empty()) return;
    out += "<tableParts count=\"";
    out += std::to_string(tables.size());
    out += "\">";
    for (const workbook::Table& table : tables) {
        out += "<tablePart r:id=\"rIdGridMintTable";
        out += std::to_string(table.id.value());
        out += "\"/>";
    }
    out += "</tableParts>";
}

WriteResult<std::string> write_canonical_worksheet(
    const workbook::Sheet& sheet, const StyleTable& styles, SheetMaterialized materialized,
    const workbook::SheetPresentation* presentation) {
    return write_canonical_worksheet(
        sheet,
        [&](std::uint32_t, std::uint32_t, const workbook::CellRecord& cell) {
            return styles.style_index(*cell.format);
        },
        materialized, presentation);
}

WriteResult<std::string> write_canonical_worksheet(const workbook::Sheet& sheet,
                                                   const CellStyleLookup& style_of,
                                                   SheetMaterialized materialized,
                                                   const workbook::SheetPresentation* presentation,
                                                   std::string_view dynamic_array_cm) {
    GRIDMINT_TRY(check_canonical_table_headers(sheet));

    // Null when there are no phonetic records, which spares the lookup for each cell.
    const workbook::SheetPresentation* phonetics =
        presentation && presentation->cells.len() != 0 ? presentation : nullptr;
    const SharedFormulaRuns runs = SharedFormulaRuns::of(sheet);
    std::string body;
    body.reserve(static_cast<std::size_t>(sheet.cell_count()) * 24 + 64);
    RowWriter rows(body, sheet.hidden_rows());

    // Stored cells and materialized entries both come in (row, column) order; they are
    // merged, a stored cell taking the materialized value at its own address.
    calculation::persistent_store::RadixIter<workbook::CellRecord> walk(sheet.cells());
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    // Moves to the next stored cell and sets row and column to its position. At the end it returns
    // null and leaves the last position behind, so row and column count only while `stored` is
    // set.
    auto step = [&]() -> const workbook::CellRecord* {
        auto item = walk.next();
        if (!item) return nullptr;
        std::tie(row, column) = workbook::cell_position(item->key);
        return &item->value;
    };
    const workbook::CellRecord* stored = step();
    auto next = materialized.first;
    // Writes an entry with no stored cell at its address. Entries of a direct formula or without a
    // value are dropped before start_cell, so they neither open a row nor widen the dimension.
    auto write_result_only = [&](const calculation::store::CellKey& key,
                                 const MaterializedValue& entry) -> WriteResult<void> {
        if (entry.origin == CellOrigin::DirectFormula || !entry.value) return {};
        rows.start_cell(key.row, key.column);
        return append_cached_value_cell_xml(
            body, workbook::CellAddress::create(key.row, key.column).value(), entry.value);
    };
    // With stored cells in A1 and C1 and entries for B1 and C1, A1 is written alone, B1 from its
    // entry, and C1 from both. Comparing (row, column) pairs keeps the order the row writer needs.
    while (stored || next != materialized.last) {
        if (!stored || (next != materialized.last &&
                        std::pair(next->first.row, next->first.column) < std::pair(row, column))) {
            GRIDMINT_TRY(write_result_only(next->first, next->second));
            ++next;
            continue;
        }
        const workbook::CellRecord* cell = stored;
        CachedResult cached = nullptr;
        // A stored value inside an array or spill range is the member's cached value as
        // the source saved it: the member is written with its new value (blank when that
        // was invalidated), in the stored cell's format.
        std::optional<workbook::CellRecord> member;
        if (next != materialized.last && next->first.row == row && next->first.column == column) {
            // A formula gets the entry's value as its cached result, even when that is empty. For
            // a stored literal, an entry of a direct formula changes nothing.
            if (cell->content.is_formula())
                cached = &next->second.value;
            else if (next->second.origin != CellOrigin::DirectFormula)
                cell = &member.emplace(workbook::CellRecord{
                    workbook::CellContent::literal(
                        next->second.value.value_or(workbook::CellValue::blank())),
                    cell->format});
            ++next;
        }
        const workbook::CellPhonetics* cell_phonetics =
            phonetics ? phonetics->cell(row, column) : nullptr;
        const std::optional<SharedFormulaRole> role =
            runs.empty() || !cell->content.is_formula() ? std::nullopt : runs.role(row, column);
        rows.start_cell(row, column);
        GRIDMINT_TRY(append_cell_xml(body, row, column, *cell, style_of(row, column, *cell), cached,
                                     cell_phonetics, role ? &*role : nullptr, dynamic_array_cm));
        // Has to come after the cell is written, since it overwrites row and column.
        stored = step();
    }
    rows.finish();

    std::string out;
    out.reserve(body.size() + 512);
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
    if (!sheet.tables().empty())
        out += " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    out += '>';
    // Left out when no cell was written; hidden rows alone do not count. A single cell gives one
    // address, such as B2, a wider area both corners, such as B2:D9.
    if (const Bounds& bounds = rows.bounds; !bounds.empty()) {
        out += "<dimension ref=\"";
        append_a1(out, bounds.first_row, bounds.first_column);
        if (bounds.first_row != bounds.last_row || bounds.first_column != bounds.last_column) {
            out += ':';
            append_a1(out, bounds.last_row, bounds.last_column);
        }
        out += "\"/>";
    }
    // The schema wants the views between the dimension and the cell data. One frozen row and two
    // frozen columns give xSplit 2, ySplit 1, top left cell C2 and the pane bottomRight; one
    // frozen row alone gives A2 and bottomLeft.
    if (presentation && presentation->frozen_pane) {
        const workbook::FrozenPane& pane = *presentation->frozen_pane;
        out += "<sheetViews><sheetView workbookViewId=\"0\"><pane";
        if (pane.columns != 0) {
            out += " xSplit=\"";
            out += std::to_string(pane.columns);
            out += '"';
        }
        if (pane.rows != 0) {
            out += " ySplit=\"";
            out += std::to_string(pane.rows);
            out += '"';
        }
        out += " topLeftCell=\"";
        append_a1(out, pane.rows + 1, pane.columns + 1);
        out += "\" activePane=\"";
        out += pane.rows != 0 && pane.columns != 0 ? "bottomRight"
               : pane.rows != 0                    ? "bottomLeft"
                                                   : "topRight";
        out += "\" state=\"frozen\"/></sheetView></sheetViews>";
    }
    out += "<sheetData>";
    out += body;
    out += "</sheetData>";
    write_table_parts(out, sheet);
    out += "</worksheet>";
    return out;
}

}  // namespace gridmint::xlsx::write
