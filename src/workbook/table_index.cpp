/*
 * Builds the table index in one pass over the sheets and answers lookups from the maps that pass
 * fills. For each sheet it records ids, names and columns, failing on a duplicate or a clash, then
 * sorts the table ranges and sweeps them by row to find an overlap, and last enters them in a row
 * tree. The order matters: the sweep needs sorted ranges, and the tree relies on the sweep having
 * shown them disjoint. An error or cancellation discards the half-filled index.
 */
#include "workbook/table_index.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <tuple>
#include <vector>

#include "workbook/names.hpp"

namespace gridmint::workbook {

using Kind = WorkbookModelErrorKind;

namespace {

// A table of one sheet during the build: its position and the range it covers.
struct SheetTable {
    std::uint64_t position;
    std::uint32_t id;
    std::uint32_t first_row, first_column, last_row, last_column;

    // The tuple refers to this table's members, so it must not outlive the table. The id breaks
    // ties between equal ranges; ids are unique by the time of the sort, so the overlap that gets
    // reported doesn't depend on the order of the sheet's table list.
    auto order_key() const { return std::tie(first_row, first_column, last_row, last_column, id); }
};

bool compare_table_positions(const SheetTable& a, const SheetTable& b) {
    return a.order_key() < b.order_key();
}

// Rounds down, so for lo < hi both lo..mid and mid + 1..hi hold at least one row. Insertion and
// lookup must split spans alike, so both call this.
constexpr std::uint32_t midpoint(std::uint32_t lo, std::uint32_t hi) {
    return lo + (hi - lo) / 2;
}

// Needs a table whose rows meet lo..hi. Each recursive call keeps that true, and at a single row
// it means full cover, which ends the recursion. In a span of 1 to 8, rows 3 to 6 split at 4: the
// left half leads to node 5 (rows 3 to 4), the right half to node 6 (rows 5 to 6), so two entries
// stand for four rows.
void enter_rows(TableIndex::RowTree& tree, std::uint32_t node, std::uint32_t lo, std::uint32_t hi,
                const SheetTable& table, const TableIndex::RowTreeEntry& entry) {
    // Depth is at most 21 levels (1048576 rows), independent of input.
    if (table.first_row <= lo && hi <= table.last_row) {
        // Two tables at one node share rows, so an equal first column would already have been
        // reported as an overlap and the key is free. The children need no entry, since a lookup
        // passes this node before them.
        tree[node].emplace(table.first_column, entry);
        return;
    }
    const std::uint32_t mid = midpoint(lo, hi);
    if (table.first_row <= mid) enter_rows(tree, 2 * node, lo, mid, table, entry);
    if (table.last_row > mid) enter_rows(tree, 2 * node + 1, mid + 1, hi, table, entry);
}

// The id of an active table that shares a column with `table`, if any. `active` maps the
// first column of each table still live in the sweep to (last column, id); its tables are
// pairwise disjoint in columns, so only the predecessor of the table's last column can
// overlap.
std::optional<std::uint32_t> overlapping_active(
    const std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>& active,
    const SheetTable& table) {
    // With active tables on columns 2 to 4 and 6 to 8, a table on 4 to 5 finds 6 as the first
    // start past 5, steps back to 2, and overlaps because 4 >= 4. A table on column 5 alone steps
    // back to the same one, but 4 < 5, and anything further left ends earlier still.
    auto after = active.upper_bound(table.last_column);
    if (after == active.begin()) return std::nullopt;
    const auto& [first_column, value] = *std::prev(after);
    if (value.first >= table.first_column) return value.second;
    return std::nullopt;
}

}  // namespace

template <class Check>
CancellableResult<TableIndex> TableIndex::build_checked(std::span<const TableIndexSheet> sheets,
                                                        const FoldedNameSet& defined_name_keys,
                                                        Check&& cancelled) {
    TableIndex index;
    std::vector<SheetTable> sheet_tables;
    for (std::uint64_t s = 0; s < sheets.size(); ++s) {
        if (cancelled()) return std::unexpected(Cancelled{});
        const TableIndexSheet& sheet = sheets[s];
        // Declared per sheet, so tables on different sheets may share a programmatic name, while
        // ids and display names are checked across the workbook.
        FoldedNameSet programmatic_names;
        sheet_tables.clear();
        for (std::uint64_t t = 0; t < sheet.tables.size(); ++t) {
            if (cancelled()) return std::unexpected(Cancelled{});
            const Table& table = sheet.tables[t];
            const std::uint32_t id = table.id.value();
            const TablePosition position{s, t};
            if (!index.by_id_.emplace(id, position).second)
                return std::unexpected(WorkbookModelError::make<Kind::DuplicateTableId>(id));
            if (defined_name_keys.contains(table.display_name.key))
                return std::unexpected(
                    WorkbookModelError::make<Kind::TableDisplayNameConflictsWithDefinedName>(
                        table.display_name.text));
            if (!index.by_display_name_.emplace(table.display_name.key, position).second)
                return std::unexpected(WorkbookModelError::make<Kind::DuplicateTableDisplayName>(
                    table.display_name.text));
            if (!programmatic_names.insert(table.name.key).second)
                return std::unexpected(
                    WorkbookModelError::make<Kind::DuplicateTableProgrammaticName>(
                        table.name.text));
            std::map<std::string, std::uint64_t, std::less<>> column_names;
            for (std::uint64_t c = 0; c < table.columns.size(); ++c) {
                if (cancelled()) return std::unexpected(Cancelled{});
                const TableColumn& column = table.columns[c];
                index.by_column_id_.insert_or_assign({id, column.id}, TableColumnPosition{s, t, c});
                if (!column_names.emplace(fold_name_key(column.name).into_string(), c).second)
                    return std::unexpected(
                        WorkbookModelError::make<Kind::DuplicateTableColumnName>(column.name));
            }
            index.column_names_.insert_or_assign(id, std::move(column_names));
            sheet_tables.push_back({t, id, table.range.start().row(), table.range.start().column(),
                                    table.range.end().row(), table.range.end().column()});
        }

        if (cancelled()) return std::unexpected(Cancelled{});
        std::sort(sheet_tables.begin(), sheet_tables.end(), compare_table_positions);

        // Overlap sweep by first row: `ends` holds (last row, first column) of the active
        // tables, smallest last row first.
        using End = std::pair<std::uint32_t, std::uint32_t>;
        std::priority_queue<End, std::vector<End>, std::greater<>> ends;
        std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> active;
        for (const SheetTable& table : sheet_tables) {
            if (cancelled()) return std::unexpected(Cancelled{});
            // Ranges include their last row, so a table ending on row 5 stays active for one
            // starting on row 5 and is dropped for one starting on row 6. Erasing by first column
            // hits the right table because active tables share no column.
            while (!ends.empty() && ends.top().first < table.first_row) {
                active.erase(ends.top().second);
                ends.pop();
            }
            if (auto other = overlapping_active(active, table))
                return std::unexpected(WorkbookModelError::make<Kind::OverlappingTables>(
                    sheet.id.value(), *other, table.id));
            // No active table has this first column, or the check above would have failed, so the
            // insertion always takes effect.
            active.emplace(table.first_column, std::pair{table.last_column, table.id});
            ends.emplace(table.last_row, table.first_column);
        }

        RowTree tree;
        for (const SheetTable& table : sheet_tables) {
            if (cancelled()) return std::unexpected(Cancelled{});
            enter_rows(tree, 1, 1, MAX_ROW, table,
                       RowTreeEntry{table.last_column, TablePosition{s, table.position}});
        }
        // A sheet without tables needs no tree: finding none answers the same.
        if (!tree.empty()) index.sheets_.insert_or_assign(sheet.id.value(), std::move(tree));
    }
    return index;
}

std::expected<TableIndex, WorkbookModelError> TableIndex::build(
    std::span<const TableIndexSheet> sheets, const FoldedNameSet& defined_name_keys) {
    // This check never asks to stop, so a failure can only hold a WorkbookModelError and std::get
    // finds it.
    auto built = build_checked(sheets, defined_name_keys, [] { return false; });
    if (built) return std::move(*built);
    return std::unexpected(std::get<WorkbookModelError>(std::move(built.error())));
}

CancellableResult<TableIndex> TableIndex::build(std::span<const TableIndexSheet> sheets,
                                                const FoldedNameSet& defined_name_keys,
                                                calculation::CancellationCheck check) {
    return build_checked(sheets, defined_name_keys, check);
}

std::optional<TablePosition> TableIndex::table_by_display_name(std::string_view name) const {
    FoldedKey key = fold_name_key(name);
    auto found = by_display_name_.find(key.view());
    if (found == by_display_name_.end()) return std::nullopt;
    return found->second;
}

std::optional<TablePosition> TableIndex::table_by_id(std::uint32_t table_id) const {
    auto found = by_id_.find(table_id);
    if (found == by_id_.end()) return std::nullopt;
    return found->second;
}

std::optional<TableColumnPosition> TableIndex::column_by_id(std::uint32_t table_id,
                                                            std::uint32_t column_id) const {
    auto found = by_column_id_.find({table_id, column_id});
    if (found == by_column_id_.end()) return std::nullopt;
    return found->second;
}

// The name map yields only the column's index, so the sheet and table indexes come from the id
// map.
std::optional<TableColumnPosition> TableIndex::column_by_name(std::uint32_t table_id,
                                                              std::string_view name) const {
    auto table = by_id_.find(table_id);
    if (table == by_id_.end()) return std::nullopt;
    FoldedKey key = fold_name_key(name);
    auto columns = column_names_.find(table_id);
    if (columns == column_names_.end()) return std::nullopt;
    auto column = columns->second.find(key.view());
    if (column == columns->second.end()) return std::nullopt;
    return TableColumnPosition{table->second.sheet, table->second.table, column->second};
}

// Walks from the root towards the row's leaf, since the table may have been entered at any node on
// that path; a node without a match only means looking further down. The row is not range-checked:
// 0 would be answered as row 1, and a row past MAX_ROW as MAX_ROW. With a table on rows 3 to 6 and
// columns 2 to 4 in a span of 1 to 8, row 4, column 3 passes nodes 1 and 2 and matches at node 5.
std::optional<TablePosition> TableIndex::table_at_cell(std::uint32_t sheet_id, std::uint32_t row,
                                                       std::uint32_t column) const {
    auto sheet = sheets_.find(sheet_id);
    if (sheet == sheets_.end()) return std::nullopt;
    const RowTree& tree = sheet->second;
    std::uint32_t node = 1, lo = 1, hi = MAX_ROW;
    for (;;) {
        if (auto entries = tree.find(node); entries != tree.end()) {
            auto after = entries->second.upper_bound(column);
            if (after != entries->second.begin()) {
                const RowTreeEntry& entry = std::prev(after)->second;
                if (entry.last_column >= column) return entry.position;
            }
        }
        if (lo == hi) return std::nullopt;
        const std::uint32_t mid = midpoint(lo, hi);
        if (row > mid) {
            node = 2 * node + 1;
            lo = mid + 1;
        } else {
            node = 2 * node;
            hi = mid;
        }
    }
}

}  // namespace gridmint::workbook
