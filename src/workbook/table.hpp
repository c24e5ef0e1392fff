#pragma once

// Tables: named blocks of a worksheet with header, data and totals rows, columns with ids,
// names, totals metadata and formulas, and optional auto-filter, sort and style metadata.
// Tables are made by the builders below (the package reader and the table edits), kept in
// their sheet's shared table list and checked across the workbook by the TableIndex.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_kinds.hpp"
#include "workbook/address.hpp"
#include "workbook/validation_error.hpp"

namespace gridmint::workbook {

using SharedText = std::shared_ptr<const std::string>;

// A table or column name as written, with its lower-case key (fold_name_key).
struct TableName {
    std::string text{};
    std::string key{};
    friend bool operator==(const TableName&, const TableName&) = default;
};

// ---- Enumerations kept as small numbers and written by their file names ------------------

// Each enumeration's names, indexed by its stored value; the canonical encoding and the
// writers use the names, so the stored order never reaches a file or a digest.
// clang-format off
enum class TableType : std::uint8_t { Worksheet, Xml, QueryTable };
inline constexpr std::string_view table_type_names[] = {"worksheet", "xml", "queryTable"};

enum class TotalsRowFunction : std::uint8_t { Sum, Min, Max, Average, Count, CountNums, StdDev, Var, Custom };
inline constexpr std::string_view totals_row_function_names[] = {
    "sum", "min", "max", "average", "count", "countNums", "stdDev", "var", "custom"};

enum class CalendarType : std::uint8_t {
    None, Gregorian, GregorianUs, GregorianMeFrench, GregorianArabic, Hijri, Hebrew, Taiwan,
    Japan, Thai, Korea, Saka, GregorianXlitEnglish, GregorianXlitFrench};
inline constexpr std::string_view calendar_type_names[] = {
    "none", "gregorian", "gregorianUs", "gregorianMeFrench", "gregorianArabic", "hijri", "hebrew",
    "taiwan", "japan", "thai", "korea", "saka", "gregorianXlitEnglish", "gregorianXlitFrench"};

enum class DateTimeGrouping : std::uint8_t { Year, Month, Day, Hour, Minute, Second };
inline constexpr std::string_view date_time_grouping_names[] = {
    "year", "month", "day", "hour", "minute", "second"};

enum class CustomFilterOperator : std::uint8_t {
    Equal, NotEqual, LessThan, LessThanOrEqual, GreaterThan, GreaterThanOrEqual};
inline constexpr std::string_view custom_filter_operator_names[] = {
    "equal", "notEqual", "lessThan", "lessThanOrEqual", "greaterThan", "greaterThanOrEqual"};

enum class DynamicFilterType : std::uint8_t {
    AboveAverage, BelowAverage, Tomorrow, Today, Yesterday, NextWeek, ThisWeek, LastWeek,
    NextMonth, ThisMonth, LastMonth, NextQuarter, ThisQuarter, LastQuarter, NextYear, ThisYear,
    LastYear, YearToDate, Q1, Q2, Q3, Q4, M1, M2, M3, M4, M5, M6, M7, M8, M9, M10, M11, M12, Null};
inline constexpr std::string_view dynamic_filter_type_names[] = {
    "aboveAverage", "belowAverage", "tomorrow", "today", "yesterday", "nextWeek", "thisWeek",
    "lastWeek", "nextMonth", "thisMonth", "lastMonth", "nextQuarter", "thisQuarter",
    "lastQuarter", "nextYear", "thisYear", "lastYear", "yearToDate", "Q1", "Q2", "Q3", "Q4",
    "M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10", "M11", "M12", "null"};

enum class IconSet : std::uint8_t {
    Arrows3, ArrowsGray3, Flags3, TrafficLights1_3, TrafficLights2_3, Signs3, Symbols3,
    Symbols2_3, Arrows4, ArrowsGray4, RedToBlack4, Rating4, TrafficLights4, Arrows5,
    ArrowsGray5, Rating5, Quarters5};
inline constexpr std::string_view icon_set_names[] = {
    "3Arrows", "3ArrowsGray", "3Flags", "3TrafficLights1", "3TrafficLights2", "3Signs",
    "3Symbols", "3Symbols2", "4Arrows", "4ArrowsGray", "4RedToBlack", "4Rating",
    "4TrafficLights", "5Arrows", "5ArrowsGray", "5Rating", "5Quarters"};

enum class SortBy : std::uint8_t { Value, CellColor, FontColor, Icon };
inline constexpr std::string_view sort_by_names[] = {"value", "cellColor", "fontColor", "icon"};

enum class SortMethod : std::uint8_t { Stroke, PinYin };
inline constexpr std::string_view sort_method_names[] = {"stroke", "pinYin"};
// clang-format on

static_assert(std::size(dynamic_filter_type_names) == 35);
static_assert(std::size(icon_set_names) == 17);

constexpr std::string_view name_of(TableType v) {
    return table_type_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(TotalsRowFunction v) {
    return totals_row_function_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(CalendarType v) {
    return calendar_type_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(DateTimeGrouping v) {
    return date_time_grouping_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(CustomFilterOperator v) {
    return custom_filter_operator_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(DynamicFilterType v) {
    return dynamic_filter_type_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(IconSet v) {
    return icon_set_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(SortBy v) {
    return sort_by_names[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(SortMethod v) {
    return sort_method_names[static_cast<std::size_t>(v)];
}

// The number of icons of a set: the digit its name begins with.
constexpr std::uint32_t icon_count(IconSet set) {
    return static_cast<std::uint32_t>(name_of(set).front() - '0');
}

// ---- Filters and sorting ---------------------------------------------------------------

struct ValueFilter {
    std::optional<std::string> val{};
    friend bool operator==(const ValueFilter&, const ValueFilter&) = default;
};

struct DateGroupItem {
    std::uint16_t year = 0;
    std::optional<std::uint16_t> month{}, day{}, hour{}, minute{}, second{};
    DateTimeGrouping date_time_grouping = DateTimeGrouping::Year;
    friend bool operator==(const DateGroupItem&, const DateGroupItem&) = default;
};

using FilterItem = std::variant<ValueFilter, DateGroupItem>;  // kind byte 0, 1

struct Filters {
    bool blank = false;
    std::optional<CalendarType> calendar_type{};
    std::vector<FilterItem> items{};
    friend bool operator==(const Filters&, const Filters&) = default;
};

struct CustomFilter {
    std::optional<CustomFilterOperator> op{};  // "operator"
    std::optional<std::string> val{};
    friend bool operator==(const CustomFilter&, const CustomFilter&) = default;
};

struct CustomFilters {
    bool and_ = false;  // "and"
    std::vector<CustomFilter> filters{};
    friend bool operator==(const CustomFilters&, const CustomFilters&) = default;
};

struct DynamicFilter {
    DynamicFilterType type = DynamicFilterType::AboveAverage;
    std::optional<std::string> val{}, val_iso{}, max_val{}, max_val_iso{};
    friend bool operator==(const DynamicFilter&, const DynamicFilter&) = default;
};

struct ColorFilter {
    std::optional<std::uint32_t> dxf_id{};
    bool cell_color = false;
    friend bool operator==(const ColorFilter&, const ColorFilter&) = default;
};

struct IconFilter {
    IconSet icon_set = IconSet::Arrows3;
    std::optional<std::uint32_t> icon_id{};
    friend bool operator==(const IconFilter&, const IconFilter&) = default;
};

struct Top10 {
    bool top = false;
    bool percent = false;
    std::string val{};
    std::optional<std::string> filter_val{};
    friend bool operator==(const Top10&, const Top10&) = default;
};

// Variant order is the criteria kind byte of the fingerprint.
using FilterCriteria =
    std::variant<Filters, CustomFilters, DynamicFilter, ColorFilter, IconFilter, Top10>;

struct FilterColumn {
    std::uint32_t col_id = 0;  // 0-based offset from the auto-filter range's first column
    bool hidden_button = false;
    bool show_button = false;
    std::optional<FilterCriteria> criteria{};
    friend bool operator==(const FilterColumn&, const FilterColumn&) = default;
};

struct SortCondition {
    CellRange range;
    bool descending = false;
    std::optional<SortBy> sort_by{};  // absent means "value"
    SharedText custom_list{};         // null when absent
    std::optional<std::uint32_t> dxf_id{};
    std::optional<IconSet> icon_set{};
    std::optional<std::uint32_t> icon_id{};
};

struct SortState {
    CellRange range;
    bool case_sensitive = false;
    bool column_sort = false;  // sort by columns instead of rows
    std::optional<SortMethod> sort_method{};
    std::vector<SortCondition> conditions{};  // at most 64
};

struct AutoFilter {
    CellRange range;
    bool has_ref =
        false;  // whether the table part gave the ref attribute (else `range` is derived)
    std::vector<FilterColumn> filter_columns{};
    std::optional<SortState> sort_state{};
};

struct TableStyleInfo {
    SharedText name{};  // null when absent
    bool show_first_column = false;
    bool show_last_column = false;
    bool show_row_stripes = false;
    bool show_column_stripes = false;
};

// ---- Tables ----------------------------------------------------------------------------

// Formula text in storage form (no leading "=").
struct TableFormula {
    std::string text{};
    bool array = false;
    friend bool operator==(const TableFormula&, const TableFormula&) = default;
};

struct TableColumn {
    std::uint32_t id = 0;
    std::string name{};
    std::optional<TotalsRowFunction> totals_row_function{};
    SharedText totals_row_label{};  // null when absent
    std::optional<TableFormula> calculated_column_formula{};
    std::optional<TableFormula> totals_row_formula{};
};

struct Table {
    TableId id;
    TableName name{};          // programmatic name, unique per worksheet
    TableName display_name{};  // used in formulas, unique in the workbook
    CellRange range;           // header, data and totals rows
    TableType table_type = TableType::Worksheet;
    std::uint32_t header_row_count = 0;
    std::uint32_t totals_row_count = 0;
    bool totals_row_shown = true;
    std::vector<TableColumn> columns{};
    std::optional<AutoFilter> auto_filter{};
    std::optional<SortState> sort_state{};
    std::optional<TableStyleInfo> style_info{};
    // The table part as read, kept when it holds content this model does not represent.
    std::shared_ptr<const std::string> unmodeled_source{};
};

// clang-format off
#define GRIDMINT_TABLE_METADATA_ERRORS(X) \
    X(MetadataRangeOutsideOwner, "table.metadata_range_outside_owner", "table filter or sort metadata range extends outside its owner") \
    X(FilterColumnIdOutOfRange, "table.filter_column_id_out_of_range", "table filter column identifier exceeds the filter range width") \
    X(DuplicateFilterColumnId, "table.duplicate_filter_column_id", "table auto-filter contains a duplicate column identifier") \
    X(SortConditionLimitExceeded, "table.sort_condition_limit_exceeded", "table sort state exceeds the 64-condition limit") \
    X(SortConditionInvalid, "table.sort_condition_invalid", "table sort condition is outside or incorrectly oriented for its sort state") \
    X(FilterCriteriaInvalid, "table.filter_criteria_invalid", "table filter criteria violate OOXML ordering or cardinality") \
    X(TotalsRowNotShown, "table.totals_row_not_shown", "a table with one totals row must mark that row as shown")
// clang-format on

GRIDMINT_ERROR_KINDS(TableMetadataErrorKind, GRIDMINT_TABLE_METADATA_ERRORS)

// Its text form is the message alone.
using TableMetadataError = base::DetailedError<TableMetadataErrorKind>;

inline constexpr std::size_t MAX_SORT_CONDITIONS = 64;

// ---- Builders --------------------------------------------------------------------------

// Any table name (display or programmatic): empty, longer than 255 UTF-16 code units, white
// space or a control character, then the character rules of check_table_name_characters.
std::expected<TableName, WorkbookModelError> validate_table_display_name(std::string name);

// The character and reference-shape rules of a non-empty table name (an empty name is a
// programming error): a letter, "\" or "_" first, then letters, digits, "." and "_"; not
// "C" or "R" alone, not an A1 cell inside the grid, not of the R1C1 shape.
std::expected<void, WorkbookModelError> check_table_name_characters(std::string_view name);

// The rule for a column name an edit writes: not empty, no ASCII space at either end, at
// most 255 UTF-16 code units, only characters XML 1.0 allows.
std::expected<void, WorkbookModelError> validate_table_column_name(std::string_view name);

// A new worksheet table with its totals row shown and no filter, sort, style or source.
std::expected<Table, WorkbookModelError> validate_table_layout(TableId id, TableName name,
                                                               TableName display_name,
                                                               CellRange range,
                                                               std::uint32_t header_row_count,
                                                               std::uint32_t totals_row_count,
                                                               std::vector<TableColumn> columns);

// Completes a table from validate_table_layout with its type and metadata.
std::expected<Table, TableMetadataError> build_table_model(
    Table table, TableType table_type, bool totals_row_shown, std::optional<AutoFilter> auto_filter,
    std::optional<SortState> sort_state, std::optional<TableStyleInfo> style_info,
    std::optional<std::string_view> unmodeled_source);

// Formula text as written in a package (no leading "="), returned unchanged for storage.
std::expected<std::string, WorkbookModelError> validate_xlsx_formula_text(std::string text);

}  // namespace gridmint::workbook
