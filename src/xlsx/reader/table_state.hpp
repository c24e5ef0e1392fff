#pragma once

// The working record of one table part while it is read, shared by the table reader and
// the reader of its autoFilter and sortState children, with the three small operations
// both use: keeping the first invalid reason, reading a range and reading a boolean.

#include "workbook/table.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gridmint::xlsx::reader {

enum class RootFlavour : std::uint8_t { Unknown, Transitional, Strict };

struct SortStateBuilder {
    std::uint64_t depth = 0;
    workbook::SortState state;
};

struct OpenFilterColumn {
    workbook::FilterColumn column;
    std::uint64_t depth = 0;
    bool criteria_taken = false;
};

struct AutoFilterBuilder {
    std::vector<workbook::FilterColumn> columns;
    std::optional<workbook::SortState> sort_state;
    std::optional<SortStateBuilder> open_sort_state;
    std::optional<OpenFilterColumn> open_column;
    std::set<std::uint32_t> seen_column_ids;
    std::optional<workbook::CellRange> range;
    bool has_ref = false;
};

struct SkippedCapture {};

// An open autoFilter or sortState subtree at table level.
struct FilterSortCapture {
    std::uint64_t depth = 2;
    std::vector<std::string_view> open_elements;  // local names; views into the package part bytes
    std::uint8_t child_order = 0;
    std::variant<AutoFilterBuilder, SortStateBuilder, SkippedCapture> builder;
};

struct TableColumnEntry {
    workbook::TableColumn column;
};

enum class ColumnState : std::uint8_t { None, Skipped, Valid };

struct PendingFormula {
    ColumnState owner = ColumnState::Skipped;
    std::size_t column_index = 0;
    bool totals_row = false;  // totalsRowFormula, else calculatedColumnFormula
    bool array = false;
    std::uint64_t depth = 0;
    std::string local_name;
    std::string text;
    std::uint64_t byte_count = 0;  // text bytes inside the element, descendants included
};

struct TablePartState {
    // Status.
    std::optional<std::string> invalid_reason;
    std::vector<std::string_view> normalization_notes;
    bool unmodelled = false;
    bool root_seen = false;
    RootFlavour root_flavour = RootFlavour::Unknown;

    // The table element's attributes.
    std::uint32_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> display_name;
    std::optional<workbook::CellRange> range;
    std::uint32_t header_row_count = 1;
    std::uint32_t totals_row_count = 0;
    bool totals_row_shown = true;
    workbook::TableType table_type = workbook::TableType::Worksheet;

    // Children.
    std::optional<std::uint32_t> declared_column_count;
    bool table_columns_seen = false;
    bool style_info_seen = false;
    bool auto_filter_seen = false;
    bool sort_state_seen = false;
    bool in_table_columns = false;
    std::uint64_t column_element_count = 0;
    std::vector<workbook::TableColumn> columns;
    ColumnState current_column = ColumnState::None;
    std::uint64_t current_column_depth = 0;
    std::size_t current_column_index = 0;
    std::optional<PendingFormula> pending_formula;
    std::uint8_t top_order = 0;
    std::uint8_t column_child_order = 0;
    std::optional<workbook::TableStyleInfo> style_info;

    // Filter and sort.
    std::optional<FilterSortCapture> filter_sort_capture;
    std::optional<workbook::AutoFilter> auto_filter;
    std::optional<workbook::SortState> sort_state;
    std::uint64_t filter_item_count = 0;
    std::uint64_t filter_text_bytes = 0;

    bool root_strict() const { return root_flavour == RootFlavour::Strict; }
};

// Keeps the first reason only.
void record_invalid_table_reason(TablePartState& state, std::string_view reason);

// "A1" or "A1:B2": letters then digits, no "$", inside the grid, start not after end.
std::optional<workbook::CellRange> parse_table_range(std::string_view text);

// Absent gives the default; "1"/"true" and "0"/"false"; anything else records
// "invalid table boolean attribute" and gives the default.
bool parse_table_boolean(std::optional<std::string_view> value, bool default_value,
                         TablePartState& state);

}  // namespace gridmint::xlsx::reader
