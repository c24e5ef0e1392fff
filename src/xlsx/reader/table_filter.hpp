#pragma once

// The autoFilter and sortState children of a table part. The table reader owns the event
// loop and hands every element start and end inside these two subtrees here; they are
// read into the table's AutoFilter and SortState. Problems the model cannot hold record
// the table's invalid reason, markup outside the read subset marks the table unmodelled,
// and the filter item and filter text limits are fatal.

#include "xlsx/reader/read_error.hpp"
#include "xlsx/reader/table_state.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace gridmint::xlsx::reader {

struct TableElementStart {
    std::string_view local_name;
    std::uint64_t depth = 0;
    const AttributeList& attributes;
    bool foreign = false;
    bool is_start = true;  // false for an empty-element tag
};

struct FilterLimits {
    std::uint64_t max_items = 0;       // field 21
    std::uint64_t max_text_bytes = 0;  // field 22
};

// Takes an autoFilter or sortState at depth 2 in the table namespace and opens the capture
// (closing it at once for an empty-element tag); answers whether it took the element.
std::expected<bool, XlsxReadError> begin_filter_or_sort(const TableElementStart& element,
                                                        FilterLimits limits, TablePartState& state,
                                                        std::string_view source_id);

// Every element start inside an open capture.
std::expected<void, XlsxReadError> read_filter_sort_child(const TableElementStart& element,
                                                          FilterLimits limits,
                                                          TablePartState& state,
                                                          std::string_view source_id);

// Every element end inside an open capture except the capture's own.
void end_filter_sort_element(std::string_view local_name, std::uint64_t depth,
                             TablePartState& state);

// The end of the capture's own element: stores what it read and closes it.
void finish_filter_or_sort(TablePartState& state);

}  // namespace gridmint::xlsx::reader
