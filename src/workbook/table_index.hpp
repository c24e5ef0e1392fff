#pragma once

// The workbook-wide index of the tables of one snapshot: lookups by display name, id,
// column id, column name and cell, and the checks that span several tables (unique ids
// and names, no clash with defined names, no overlap on a sheet). It holds positions into
// the snapshot's sheet list, never tables, and is valid only with its snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "calculation/cancellation.hpp"
#include "workbook/outcome.hpp"
#include "workbook/table.hpp"

namespace gridmint::workbook {

struct TablePosition {
    std::uint64_t sheet = 0;  // index in the workbook's sheet list
    std::uint64_t table = 0;  // index in that sheet's table list
    friend bool operator==(const TablePosition&, const TablePosition&) = default;
};

struct TableColumnPosition {
    std::uint64_t sheet = 0;
    std::uint64_t table = 0;
    std::uint64_t column = 0;  // index in the table's columns
    friend bool operator==(const TableColumnPosition&, const TableColumnPosition&) = default;
};

// What the index reads of one sheet.
struct TableIndexSheet {
    SheetId id;
    std::span<const Table> tables;
};

using FoldedNameSet = std::set<std::string, std::less<>>;

class TableIndex {
public:
    TableIndex() = default;  // the index of a workbook without sheets

    // Checks the cross-table rules in sheet order, table order, column order, and fails
    // with the first that breaks. `defined_name_keys` holds the folded defined names of
    // every scope.
    static std::expected<TableIndex, WorkbookModelError> build(
        std::span<const TableIndexSheet> sheets, const FoldedNameSet& defined_name_keys);

    // The same, asking `check` before each sheet, table and column, before sorting a
    // sheet's tables and before each table of the overlap sweep and of the row-tree build.
    static CancellableResult<TableIndex> build(std::span<const TableIndexSheet> sheets,
                                               const FoldedNameSet& defined_name_keys,
                                               calculation::CancellationCheck check);

    // Compared without regard to case (through fold_name_key).
    std::optional<TablePosition> table_by_display_name(std::string_view name) const;
    std::optional<TablePosition> table_by_id(std::uint32_t table_id) const;
    std::optional<TableColumnPosition> column_by_id(std::uint32_t table_id,
                                                    std::uint32_t column_id) const;
    std::optional<TableColumnPosition> column_by_name(std::uint32_t table_id,
                                                      std::string_view name) const;
    // The table whose range holds the cell; row 1 to MAX_ROW.
    std::optional<TablePosition> table_at_cell(std::uint32_t sheet_id, std::uint32_t row,
                                               std::uint32_t column) const;

    // A segment tree over rows 1 to MAX_ROW, numbered as a binary heap (node 1 is the
    // whole span; node n has children 2n and 2n + 1) and stored sparsely. Each table is
    // entered at the nodes of the canonical decomposition of its row span, keyed by its
    // first column; tables on one sheet never overlap, so at one node the entry with the
    // greatest first column not after a column is the only candidate.
    struct RowTreeEntry {
        std::uint32_t last_column = 0;
        TablePosition position;
    };
    using RowTreeNode = std::map<std::uint32_t, RowTreeEntry>;  // by first column
    using RowTree = std::map<std::uint32_t, RowTreeNode>;       // by node number

private:
    template <class Check>
    static CancellableResult<TableIndex> build_checked(std::span<const TableIndexSheet> sheets,
                                                       const FoldedNameSet& defined_name_keys,
                                                       Check&& cancelled);

    std::map<std::string, TablePosition, std::less<>> by_display_name_;
    std::map<std::uint32_t, TablePosition> by_id_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, TableColumnPosition> by_column_id_;
    std::map<std::uint32_t, std::map<std::string, std::uint64_t, std::less<>>> column_names_;
    std::map<std::uint32_t, RowTree> sheets_;
};

}  // namespace gridmint::workbook
