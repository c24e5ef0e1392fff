#pragma once

// One worksheet: identity, cells in a persistent radix store, the side indexes kept in
// step with the cells (formula positions, array-formula anchors, last row per column),
// merged ranges, tables, the hidden rows, the used range and a cached content digest.
//
// A Sheet is a plain value whose large parts are shared and immutable, so copying it costs
// a reference per part and the two names. A mutator makes the component it changes unique first
// (copying it only when another holder shares it); nothing another snapshot can see is
// changed in place. Every mutator of fingerprinted content resets the cached digest.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "workbook/address.hpp"
#include "workbook/cell.hpp"
#include "workbook/digest_cell.hpp"
#include "workbook/names.hpp"
#include "workbook/position_set.hpp"
#include "workbook/row_spans.hpp"
#include "workbook/table.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::workbook {

using CellStore = calculation::persistent_store::RadixStore<CellRecord, 256>;

// The cell store's key of a position (1-based row and column) and back: the row above
// the column's 14 bits, so keys order row-major.
constexpr base::u128 cell_key(std::uint32_t row, std::uint32_t column) noexcept {
    return (static_cast<base::u128>(row - 1) << 14) | (column - 1);
}
constexpr CellPosition cell_position(base::u128 key) noexcept {
    return {static_cast<std::uint32_t>(key >> 14) + 1,
            static_cast<std::uint32_t>(key & 0x3fff) + 1};
}

struct UsedRange {
    std::optional<std::uint32_t> first_row{}, first_column{}, last_row{}, last_column{};

    bool empty() const { return !first_row; }
    void widen(std::uint32_t row, std::uint32_t column);
    friend bool operator==(const UsedRange&, const UsedRange&) = default;
};

class Sheet {
public:
    using FormulaCells = PositionSet;
    using ArrayFormulaRanges = std::map<CellPosition, CellRange>;
    using ColumnLastRows = std::map<std::uint32_t, std::uint32_t>;

    // An empty sheet. `name` must be valid (validate_sheet_name) and `folded_name` its key.
    static Sheet create(SheetId id, std::string name, std::string folded_name,
                        SheetVisibility visibility);

    // A copy sharing every part (and keeping a cached digest), or none when `check`
    // answers yes; it is asked once, before anything is copied.
    std::optional<Sheet> clone(calculation::CancellationCheck check) const;

    SheetId id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& folded_name() const { return folded_name_; }
    SheetVisibility visibility() const { return visibility_; }
    const CellStore& cells() const { return cells_; }
    std::uint64_t cell_count() const { return cells_.len(); }
    const FormulaCells& formula_cells() const { return *formula_cells_; }
    const ArrayFormulaRanges& array_formula_ranges() const { return *array_formula_ranges_; }
    const ColumnLastRows& column_last_rows() const { return *column_last_rows_; }
    const std::vector<CellRange>& merged_ranges() const { return *merged_ranges_; }
    const std::vector<Table>& tables() const { return *tables_; }
    // Rows hidden by hand or by a filter, as the file marks them; SUBTOTAL and AGGREGATE
    // can leave them out.
    const RowSpans& hidden_rows() const { return hidden_rows_ ? *hidden_rows_ : no_rows(); }
    bool row_hidden(std::uint32_t row) const { return hidden_rows_ && hidden_rows_->contains(row); }
    const UsedRange& used_range() const { return used_range_; }
    bool used_range_dirty() const { return used_range_dirty_; }
    // The cached content digest; filled by the fingerprints, reset by the mutators.
    const DigestCell& fingerprint_slot() const { return fingerprint_; }

    const CellRecord* cell(std::uint32_t row, std::uint32_t column) const;

    // Cell reads of a range scan: the same answers as cell(), cheaper when the positions
    // come in row-major order. Borrows the sheet's store, which must outlive it.
    class CellCursor {
    public:
        explicit CellCursor(const Sheet& sheet) noexcept : cursor_(sheet.cells_.root()) {}
        const CellRecord* cell(std::uint32_t row, std::uint32_t column);

    private:
        calculation::persistent_store::RadixCursor<CellRecord> cursor_;
    };

    // Stores a cell, replacing whatever was there.
    void set_cell(std::uint32_t row, std::uint32_t column, CellContent content,
                  NumberFormat format);
    void set_cell_record(std::uint32_t row, std::uint32_t column, CellRecord record);
    // Fails with DuplicateCell, leaving the sheet unchanged, when the position holds a cell.
    std::expected<void, WorkbookModelError> insert_new_cell(std::uint32_t row, std::uint32_t column,
                                                            CellContent content,
                                                            NumberFormat format);
    std::expected<void, WorkbookModelError> insert_new_record(std::uint32_t row,
                                                              std::uint32_t column,
                                                              CellRecord record);
    // True when a cell was removed. Resets the digest even when the position was empty.
    bool remove_cell(std::uint32_t row, std::uint32_t column);

    // The first formula cell strictly after `after` in row-major order (the first of the
    // sheet without a position): its position and a copy of its record.
    std::optional<std::pair<CellPosition, CellRecord>> next_formula_cell(
        std::optional<CellPosition> after) const;

    // Rebuilds the used range and the column last rows after removals; the digest is kept.
    void recompute_used_range();

    void set_tables(std::vector<Table> tables);
    std::vector<Table>& tables_mut();
    void set_merged_ranges(std::vector<CellRange> ranges);
    void set_hidden_rows(RowSpans rows);

    // The name and the visibility are fingerprinted, so changing them resets the digest.
    void set_name(ValidatedName name);
    void set_visibility(SheetVisibility visibility);

private:
    friend class SheetCellLoader;

    explicit Sheet(SheetId id) : id_(id) {}

    void note_new_cell(std::uint32_t row, std::uint32_t column);
    void update_formula_indexes(std::uint32_t row, std::uint32_t column,
                                const CellContent& content);
    void store_record(std::uint32_t row, std::uint32_t column, CellRecord record);
    static const RowSpans& no_rows();

    SheetId id_;
    std::string name_;
    std::string folded_name_;
    SheetVisibility visibility_ = SheetVisibility::Visible;
    CellStore cells_;
    std::shared_ptr<FormulaCells> formula_cells_;
    std::shared_ptr<ArrayFormulaRanges> array_formula_ranges_;
    std::shared_ptr<ColumnLastRows> column_last_rows_;
    std::shared_ptr<std::vector<CellRange>> merged_ranges_;
    std::shared_ptr<std::vector<Table>> tables_;
    std::shared_ptr<const RowSpans> hidden_rows_;  // null when no row is hidden
    UsedRange used_range_;
    bool used_range_dirty_ = false;
    DigestCell fingerprint_;
};

// Fills a new sheet with the cells of a package in one pass. Cells that arrive in strictly
// ascending row-major order are collected and bulk-built into the cell store when loading
// finishes, which gives the same store as inserting them one by one; a cell out of that
// order flushes what was collected and is inserted singly, as are all cells after it.
class SheetCellLoader {
public:
    explicit SheetCellLoader(Sheet& sheet);
    ~SheetCellLoader() { finish(); }
    SheetCellLoader(const SheetCellLoader&) = delete;
    SheetCellLoader& operator=(const SheetCellLoader&) = delete;

    // Sheet::insert_new_cell, with the same failure.
    std::expected<void, WorkbookModelError> insert_new_cell(std::uint32_t row, std::uint32_t column,
                                                            CellContent content,
                                                            NumberFormat format);
    // The same with parts already shared, so that a reader can hand many cells one content
    // (a shared string) or one format (a style) without a fresh allocation per cell.
    std::expected<void, WorkbookModelError> insert_new_record(std::uint32_t row,
                                                              std::uint32_t column,
                                                              CellRecord record);
    // Room for `cells` cells to be collected, before the first arrives: a hint from the
    // package, which may be wrong (a short one costs a regrowth, no more).
    void reserve(std::size_t cells);
    // Installs the collected cells; the loader then only inserts singly.
    void finish();

private:
    Sheet& sheet_;
    bool collecting_;
    // The collected cells, keys and records apart, as the bulk build consumes them.
    std::vector<base::u128> keys_;
    std::vector<CellRecord> records_;
    // The bounds of the collected cells and the last row of each column (index = column),
    // merged into the sheet's used range and column map once, at the end.
    UsedRange bounds_;
    std::vector<std::uint32_t> last_rows_;
};

}  // namespace gridmint::workbook
