#pragma once

// Resolving a worksheet's tablePart references to table parts, reading them, and accepting
// each table onto the sheet or dropping it with a diagnostic, so that the tables of the
// finished workbook have unique ids and display names (also against the defined names),
// unique programmatic names per sheet and no overlapping ranges on a sheet.

#include "workbook/table.hpp"
#include "workbook/table_index.hpp"
#include "xlsx/package/opener.hpp"
#include "xlsx/package/path.hpp"
#include "xlsx/reader/diagnostics.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

// The ranges accepted on one sheet, for the overlap test: a segment tree over the rows
// whose nodes hold merged column intervals (`touched`: some range reaches into the node's
// rows; `covered`: a range spans all of them).
class TableOverlapIndex {
public:
    // Whether some stored range shares at least one cell with `range`.
    bool overlaps(const workbook::CellRange& range) const;
    void insert(const workbook::CellRange& range);

private:
    // Column intervals, start to end, disjoint and not touching.
    using IntervalSet = std::map<std::uint32_t, std::uint32_t>;
    std::map<std::uint32_t, IntervalSet> touched_;
    std::map<std::uint32_t, IntervalSet> covered_;
};

// Workbook-wide state of the acceptance, created once before the first sheet.
struct TableAcceptanceState {
    std::set<std::uint32_t> accepted_ids;
    workbook::FoldedNameSet accepted_display_name_keys;
    workbook::FoldedNameSet defined_name_keys;  // folded names of every defined name, any scope
    std::map<std::uint32_t, package::PartName>
        table_parts;  // table id to table part, accepted ones

    // Adds a defined name as written (workbook- or sheet-scoped); its key is folded here.
    void add_defined_name(std::string_view name);
};

// Resolves `table_part_ids` (the worksheet's tablePart relationship ids, in document order)
// through the worksheet's relationships, reads each table part and accepts or drops it.
// The result replaces the sheet's tables (it may be empty). Relationship, part-read and
// table-read failures end the whole read.
std::expected<std::vector<workbook::Table>, XlsxReadError> resolve_and_accept_tables(
    std::uint32_t sheet_id, const package::PartName& worksheet_part,
    std::span<const std::string> table_part_ids, package::SourcePackage& package,
    const XlsxReadLimits& limits, std::uint64_t& formula_bytes_total,
    std::vector<ReadDiagnostic>& diagnostics, TableAcceptanceState& state);

}  // namespace gridmint::xlsx::reader
