/*
 * Keeps a sheet's cells in a persistent store, together with what is derived from them: formula
 * positions, array ranges, the used range and each column's last row. Single writes go through
 * store_record, which updates the indexes and the store together. Components sit behind shared
 * pointers and are copied just before a change, so copies of a sheet share what neither has
 * edited. Removals may leave the used range too wide until recompute_used_range runs.
 * SheetCellLoader gathers cells that arrive in key order and builds the store in one go; they are
 * not in the store until finish.
 */
#include "workbook/sheet.hpp"

#include <algorithm>

#include "calculation/persistent_store/radix_iter.hpp"

namespace gridmint::workbook {

namespace store = calculation::persistent_store;
using Kind = WorkbookModelErrorKind;

namespace {

// The component itself when this holder is its only one, else a private copy of it.
template <class T>
T& make_unique(std::shared_ptr<T>& part) {
    // Other holders keep the old object. An iterator or reference taken before this call may
    // therefore belong to that old object and must not be used on the result.
    if (part.use_count() != 1) part = std::make_shared<T>(*part);
    return *part;
}

}  // namespace

void UsedRange::widen(std::uint32_t row, std::uint32_t column) {
    // The four bounds are set together, so testing one tells whether the others may be
    // dereferenced.
    if (!first_row) {
        first_row = last_row = row;
        first_column = last_column = column;
        return;
    }
    first_row = std::min(*first_row, row);
    last_row = std::max(*last_row, row);
    first_column = std::min(*first_column, column);
    last_column = std::max(*last_column, column);
}

Sheet Sheet::create(SheetId id, std::string name, std::string folded_name,
                    SheetVisibility visibility) {
    Sheet sheet(id);
    sheet.name_ = std::move(name);
    sheet.folded_name_ = std::move(folded_name);
    sheet.visibility_ = visibility;
    // The methods below dereference these components without a null test, so each needs an object
    // from the start, even an empty one.
    sheet.formula_cells_ = std::make_shared<FormulaCells>();
    sheet.array_formula_ranges_ = std::make_shared<ArrayFormulaRanges>();
    sheet.column_last_rows_ = std::make_shared<ColumnLastRows>();
    sheet.merged_ranges_ = std::make_shared<std::vector<CellRange>>();
    sheet.tables_ = std::make_shared<std::vector<Table>>();
    return sheet;
}

std::optional<Sheet> Sheet::clone(calculation::CancellationCheck check) const {
    // Asked once, before the copy: the components and the cell store are shared, not walked. The
    // next change on either side then copies the component it touches.
    if (check()) return std::nullopt;
    return *this;
}

const CellRecord* Sheet::cell(std::uint32_t row, std::uint32_t column) const {
    // Checked before the key is packed, since an excess column would spill into the row bits: row
    // 1, column 16385 would give 16384, the key of row 2, column 1.
    if (row < 1 || row > MAX_ROW || column < 1 || column > MAX_COLUMN) return nullptr;
    return store::radix_get(cells_.root(), cell_key(row, column));
}

const CellRecord* Sheet::CellCursor::cell(std::uint32_t row, std::uint32_t column) {
    if (row < 1 || row > MAX_ROW || column < 1 || column > MAX_COLUMN) return nullptr;
    return cursor_.get(cell_key(row, column));
}

void Sheet::note_new_cell(std::uint32_t row, std::uint32_t column) {
    used_range_.widen(row, column);
    auto found = column_last_rows_->find(column);
    // Returning before any write keeps the map shared when the cell does not lower the column's
    // end.
    if (found != column_last_rows_->end() && found->second >= row) return;
    // With no other holder the map stays where it is, so found is good for writing or as an
    // insertion hint.
    if (column_last_rows_.use_count() == 1) {
        if (found != column_last_rows_->end())
            found->second = row;
        else
            column_last_rows_->emplace_hint(found, column, row);
        return;
    }
    // The map is replaced by a copy here and found still points into the old one, so the column is
    // looked up again.
    make_unique(column_last_rows_)[column] = row;
}

void Sheet::update_formula_indexes(std::uint32_t row, std::uint32_t column,
                                   const CellContent& content) {
    const CellPosition position{row, column};
    std::optional<CellRange> anchored;
    if (content.is_formula()) anchored = content.as_formula().anchored_array_range(row, column);
    // A cell after every listed one (each cell of a sheet loaded in order) is in neither
    // index: nothing to look up, and a formula is added at the end.
    if ((formula_cells_->empty() || formula_cells_->back() < position) &&
        (array_formula_ranges_->empty() || array_formula_ranges_->rbegin()->first < position)) {
        if (!content.is_formula()) return;
        if (anchored) {
            ArrayFormulaRanges& ranges = make_unique(array_formula_ranges_);
            ranges.emplace_hint(ranges.end(), position, *anchored);
        }
        make_unique(formula_cells_).insert(position);
        return;
    }
    if (anchored) {
        auto found = array_formula_ranges_->find(position);
        // An unchanged range is left alone, so that rewriting the same array formula does not copy
        // a shared map.
        if (found == array_formula_ranges_->end() || !(found->second == *anchored))
            make_unique(array_formula_ranges_).insert_or_assign(position, *anchored);
    } else if (array_formula_ranges_->contains(position)) {
        // The cell held an array formula's anchor and now holds a plain value or a formula without
        // an anchored range.
        make_unique(array_formula_ranges_).erase(position);
    }
    // Looked up before make_unique for the same reason: a formula replacing a formula changes
    // nothing here and leaves the set shared.
    const bool listed = formula_cells_->contains(position);
    if (content.is_formula() && !listed) make_unique(formula_cells_).insert(position);
    if (!content.is_formula() && listed) make_unique(formula_cells_).erase(position);
}

void Sheet::store_record(std::uint32_t row, std::uint32_t column, CellRecord record) {
    fingerprint_.reset();
    // Must come before the insert, which moves the record away.
    update_formula_indexes(row, column, record.content);
    // The insert returns the record it displaced. A replaced cell was already counted in the used
    // range and its column's last row, so only a new one is noted.
    const bool replaced = cells_.insert(cell_key(row, column), std::move(record)).has_value();
    if (!replaced) note_new_cell(row, column);
}

void Sheet::set_cell(std::uint32_t row, std::uint32_t column, CellContent content,
                     NumberFormat format) {
    store_record(row, column, CellRecord::make(std::move(content), std::move(format)));
}

void Sheet::set_cell_record(std::uint32_t row, std::uint32_t column, CellRecord record) {
    store_record(row, column, std::move(record));
}

std::expected<void, WorkbookModelError> Sheet::insert_new_cell(std::uint32_t row,
                                                               std::uint32_t column,
                                                               CellContent content,
                                                               NumberFormat format) {
    // Refused before anything is touched: a duplicate leaves the cell, the indexes and the
    // fingerprint as they were.
    if (cell(row, column) != nullptr) return model_error<Kind::DuplicateCell>(row, column);
    store_record(row, column, CellRecord::make(std::move(content), std::move(format)));
    return {};
}

std::expected<void, WorkbookModelError> Sheet::insert_new_record(std::uint32_t row,
                                                                 std::uint32_t column,
                                                                 CellRecord record) {
    if (cell(row, column) != nullptr) return model_error<Kind::DuplicateCell>(row, column);
    store_record(row, column, std::move(record));
    return {};
}

bool Sheet::remove_cell(std::uint32_t row, std::uint32_t column) {
    fingerprint_.reset();
    const CellPosition position{row, column};
    if (formula_cells_->contains(position)) make_unique(formula_cells_).erase(position);
    if (array_formula_ranges_->contains(position))
        make_unique(array_formula_ranges_).erase(position);
    if (cell(row, column) == nullptr) return false;
    cells_.remove(cell_key(row, column));
    // The used range and the column's last row may have shrunk; recompute_used_range
    // settles them after a batch instead of walking the store on every removal.
    const bool on_edge = row == used_range_.first_row || row == used_range_.last_row ||
                         column == used_range_.first_column || column == used_range_.last_column;
    auto last = column_last_rows_->find(column);
    // With used rows 1 to 10, used columns 1 to 3 and column 2 ending at row 7, removing (7, 2) is
    // on no edge but still sets the flag; removing (5, 2) does not.
    if (on_edge || (last != column_last_rows_->end() && last->second == row))
        used_range_dirty_ = true;
    return true;
}

std::optional<std::pair<CellPosition, CellRecord>> Sheet::next_formula_cell(
    std::optional<CellPosition> after) const {
    // The search is for the first position above after, which need not be in the set any more, so
    // a walk can go on when its last cell has been erased.
    auto next = after ? formula_cells_->upper_bound(*after) : formula_cells_->begin();
    if (next == formula_cells_->end()) return std::nullopt;
    const CellRecord* record = cell(next->first, next->second);
    // A position can be listed without a stored record while a loader is still collecting; the
    // walk then ends here.
    if (record == nullptr) return std::nullopt;
    return std::pair{*next, *record};
}

void Sheet::recompute_used_range() {
    if (!used_range_dirty_) return;
    used_range_ = {};
    // A new map rather than a cleared one: copies of the sheet keep theirs, and note_new_cell can
    // write this one in place.
    column_last_rows_ = std::make_shared<ColumnLastRows>();
    std::vector<CellPosition> positions;
    positions.reserve(cells_.len());
    store::RadixIter<CellRecord> walk(cells_);
    while (auto item = walk.next()) positions.push_back(cell_position(item->key));
    for (const auto& [row, column] : positions) note_new_cell(row, column);
    used_range_dirty_ = false;
}

void Sheet::set_tables(std::vector<Table> tables) {
    fingerprint_.reset();
    // The old vector is dropped, not copied first, and other holders keep it.
    tables_ = std::make_shared<std::vector<Table>>(std::move(tables));
}

std::vector<Table>& Sheet::tables_mut() {
    // The fingerprint is dropped when the reference is handed out, not when it is written through.
    // Finish the edits before the sheet is copied or fingerprinted again.
    fingerprint_.reset();
    return make_unique(tables_);
}

void Sheet::set_merged_ranges(std::vector<CellRange> ranges) {
    fingerprint_.reset();
    merged_ranges_ = std::make_shared<std::vector<CellRange>>(std::move(ranges));
}

void Sheet::set_hidden_rows(RowSpans rows) {
    fingerprint_.reset();
    // No hidden rows is stored as null, so an empty set takes no allocation.
    hidden_rows_ = rows.empty() ? nullptr : std::make_shared<const RowSpans>(std::move(rows));
}

const RowSpans& Sheet::no_rows() {
    static const RowSpans none;
    return none;
}

void Sheet::set_name(ValidatedName name) {
    fingerprint_.reset();
    // Name and key come from one ValidatedName and change together. Whether another sheet already
    // has the name is not checked here.
    name_ = std::move(name.name);
    folded_name_ = std::move(name.folded);
}

void Sheet::set_visibility(SheetVisibility visibility) {
    fingerprint_.reset();
    visibility_ = visibility;
}

// ---- Loading ----

SheetCellLoader::SheetCellLoader(Sheet& sheet)
    : sheet_(sheet), collecting_(sheet.cell_count() == 0) {
    // Indexed by the column number itself, from 1, hence the extra slot. Rows start at 1, so 0
    // marks a column without cells.
    if (collecting_) last_rows_.assign(MAX_COLUMN + 1, 0);
}

std::expected<void, WorkbookModelError> SheetCellLoader::insert_new_cell(std::uint32_t row,
                                                                         std::uint32_t column,
                                                                         CellContent content,
                                                                         NumberFormat format) {
    return insert_new_record(row, column, CellRecord::make(std::move(content), std::move(format)));
}

std::expected<void, WorkbookModelError> SheetCellLoader::insert_new_record(std::uint32_t row,
                                                                           std::uint32_t column,
                                                                           CellRecord record) {
    if (collecting_) {
        const base::u128 key = cell_key(row, column);
        // Keys run row by row: (1, 1), (1, 2) and (2, 1) give 0, 1 and 16384. While they rise, a
        // cell cannot repeat an earlier one and needs no lookup.
        if (keys_.empty() || key > keys_.back()) {
            sheet_.fingerprint_.reset();
            // Runs while the record is still here to read; keys_ and records_ then grow in step,
            // entry for entry.
            sheet_.update_formula_indexes(row, column, record.content);
            bounds_.widen(row, column);
            last_rows_[column] = std::max(last_rows_[column], row);
            keys_.push_back(key);
            records_.push_back(std::move(record));
            return {};
        }
        // Only a repeat of the latest cell shows here, and collecting goes on after it. A repeat
        // of an earlier cell has a lower key and is found by the sheet's own lookup below.
        if (key == keys_.back()) return model_error<Kind::DuplicateCell>(row, column);
        // The first cell out of order ends collecting for good. For columns 1, 3, 2 of a row, the
        // first two are built into the store, then the third and all later cells are inserted
        // singly.
        finish();
    }
    return sheet_.insert_new_record(row, column, std::move(record));
}

void SheetCellLoader::reserve(std::size_t cells) {
    // Has no effect once a cell has been collected or collecting has ended.
    if (!collecting_ || !keys_.empty()) return;
    keys_.reserve(cells);
    records_.reserve(cells);
}

void SheetCellLoader::finish() {
    if (!collecting_) return;
    // Cleared first, so a second call returns at once and later cells go straight to the sheet.
    collecting_ = false;
    if (keys_.empty()) return;
    // The keys rose strictly with every collected cell, which is what the bulk build needs.
    store::RadixValueSequence<CellRecord> values{records_};
    // Installs a whole new root, which is why cells are collected only for a sheet that had none.
    // The check never cancels.
    sheet_.cells_.install_root(store::radix_bulk_build_node<CellRecord>(
        keys_, values, 0, CellStore::leaf_capacity, calculation::CancellationCheck::never()));
    keys_ = {};
    records_ = {};
    // Two opposite corners are enough to take in the whole rectangle. At least one cell was
    // collected, so the bounds are set.
    sheet_.used_range_.widen(*bounds_.first_row, *bounds_.first_column);
    sheet_.used_range_.widen(*bounds_.last_row, *bounds_.last_column);
    // One call per used column does the work of one per cell: 50,000 rows of 10 columns need 10
    // map updates.
    for (std::uint32_t column = 1; column <= MAX_COLUMN; ++column)
        if (last_rows_[column] != 0) sheet_.note_new_cell(last_rows_[column], column);
    last_rows_ = {};
}

}  // namespace gridmint::workbook
