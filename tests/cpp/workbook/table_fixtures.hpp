/*
 * Builds tables and their parts through the library's own creating and validating functions. The
 * results are unwrapped with value(), so callers must pass input that those functions accept.
 */
#pragma once

// Small builders for table tests.

#include <string>

#include "workbook/table.hpp"

namespace gridmint::workbook::testing {

inline CellRange rect(std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2) {
    return CellRange::create(CellAddress::create(r1, c1).value(),
                             CellAddress::create(r2, c2).value())
        .value();
}

inline TableId table_id(std::uint32_t value) {
    return TableId::create(value).value();
}
inline SheetId sheet_id(std::uint32_t value) {
    return SheetId::create(value).value();
}

inline TableName name(std::string text) {
    return validate_table_display_name(std::move(text)).value();
}

inline TableColumn column(std::uint32_t id, std::string name) {
    TableColumn c;
    c.id = id;
    c.name = std::move(name);
    return c;
}

// A valid worksheet table with one header row and columns named C1, C2, ... over `range`.
inline Table table(std::uint32_t id, std::string display, CellRange range,
                   std::string programmatic = {}) {
    std::vector<TableColumn> columns;
    // Ids count from 1 within the table while names follow the sheet's columns: a range starting
    // at column 3 gets id 1 with name C3.
    for (std::uint32_t c = range.start().column(); c <= range.end().column(); ++c)
        columns.push_back(column(c - range.start().column() + 1, "C" + std::to_string(c)));
    TableName display_name = name(display);
    // Without a separate name the display name is copied, which has to happen before it is moved
    // into the call below.
    TableName table_name = programmatic.empty() ? display_name : name(std::move(programmatic));
    return validate_table_layout(table_id(id), std::move(table_name), std::move(display_name),
                                 range, 1, 0, std::move(columns))
        .value();
}

}  // namespace gridmint::workbook::testing
