/*
 * Checks the parts of a worksheet table and assembles them into a Table, returning the first
 * broken rule as an error value. Names go through validate_table_display_name, which yields the
 * text together with its folded key. validate_table_layout then checks columns and row counts
 * against the range and makes a table without filter, sort or style, and build_table_model takes
 * that table and adds the metadata once it fits the range. The helpers in the unnamed namespace
 * hold the geometry and metadata rules. No state is kept between calls.
 */
#include "workbook/table.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "workbook/names.hpp"

namespace gridmint::workbook {

namespace unicode = base::unicode;
using Kind = WorkbookModelErrorKind;
using MetadataKind = TableMetadataErrorKind;

namespace {

// The ranges are U+0000 to U+001F and U+007F to U+009F, so DEL and the C1 controls count as well.
constexpr bool is_control_character(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// "R" or "r", digits, "C" or "c", digits, and nothing else.
bool has_r1c1_shape(std::string_view name) {
    if (name.empty() || (name[0] != 'R' && name[0] != 'r')) return false;
    std::size_t i = 1;
    const std::size_t row_digits = i;
    while (i < name.size() && is_ascii_digit(name[i])) ++i;
    if (i == row_digits || i == name.size() || (name[i] != 'C' && name[i] != 'c')) return false;
    const std::size_t column_digits = ++i;
    while (i < name.size() && is_ascii_digit(name[i])) ++i;
    return i != column_digits && i == name.size();
}

// Testing the two corners is enough because both ranges are rectangles. Bounds are inclusive, so a
// range contains itself.
bool contains(const CellRange& owner, const CellRange& inner) {
    auto inside = [&](CellAddress a) {
        return a.row() >= owner.start().row() && a.row() <= owner.end().row() &&
               a.column() >= owner.start().column() && a.column() <= owner.end().column();
    };
    return inside(inner.start()) && inside(inner.end());
}

// Both ends are inclusive, hence the added one: B2:D5 is 4 - 2 + 1 = 3 columns wide and 5 - 2 + 1
// = 4 rows high.
std::uint32_t width(const CellRange& range) {
    return range.end().column() - range.start().column() + 1;
}
std::uint32_t height(const CellRange& range) {
    return range.end().row() - range.start().row() + 1;
}

// A totals cell is either a label or a function, never both. A formula must accompany the Custom
// function and may accompany nothing else; an absent function compares unequal to Custom, so it
// too forbids a formula.
bool totals_metadata_consistent(const TableColumn& column) {
    if (column.totals_row_label) return !column.totals_row_function && !column.totals_row_formula;
    const bool custom = column.totals_row_function == TotalsRowFunction::Custom;
    return column.totals_row_formula.has_value() == custom;
}

bool criteria_well_formed(const FilterCriteria& criteria) {
    if (const auto* filters = std::get_if<Filters>(&criteria)) {
        // Order matters within the list: value filters come first, date groups after. Value, date
        // passes; date, value fails at the second item. An empty list passes.
        bool seen_date_group = false;
        for (const FilterItem& item : filters->items) {
            if (std::holds_alternative<DateGroupItem>(item))
                seen_date_group = true;
            else if (seen_date_group)
                return false;  // a value filter after a date group item
        }
        return true;
    }
    if (const auto* custom = std::get_if<CustomFilters>(&criteria))
        return custom->filters.size() == 1 || custom->filters.size() == 2;
    // Icon ids count from 0, so a five-icon set accepts 0 to 4. An absent id is accepted for any
    // set.
    if (const auto* icon = std::get_if<IconFilter>(&criteria))
        return !icon->icon_id || *icon->icon_id < icon_count(icon->icon_set);
    // The remaining kinds, dynamic, colour and top-ten filters, have no rule here.
    return true;
}

// A condition names one sort key, so its range must be a single line across the sort direction.
// With a state over A2:C10, sorting rows accepts B2:B10, and sorting columns accepts A3:C3
// instead.
bool sort_condition_valid(const SortCondition& condition, const SortState& state,
                          bool column_sort_honoured) {
    if (!contains(state.range, condition.range)) return false;
    // Where the flag is not honoured it is ignored rather than rejected, and the condition is
    // judged as a row sort.
    const bool by_columns = column_sort_honoured && state.column_sort;
    if (by_columns ? condition.range.start().row() != condition.range.end().row()
                   : condition.range.start().column() != condition.range.end().column())
        return false;
    const SortBy sort_by = condition.sort_by.value_or(SortBy::Value);
    // A differential format id only has meaning for the two colour sorts, which may also leave it
    // out.
    if ((sort_by == SortBy::Value || sort_by == SortBy::Icon) && condition.dxf_id) return false;
    if (sort_by == SortBy::Icon) {
        // An absent icon set counts as a three-icon set.
        const std::uint32_t icons = condition.icon_set ? icon_count(*condition.icon_set) : 3;
        if (condition.icon_id && *condition.icon_id >= icons) return false;
    } else if (condition.icon_set || condition.icon_id) {
        return false;
    }
    return true;
}

// The range is checked against its owner first, then each condition against the range, so accepted
// conditions lie inside the owner too. The count is tested before the loop, and an empty condition
// list passes.
std::expected<void, TableMetadataError> check_sort_state(const SortState& state,
                                                         const CellRange& owner,
                                                         bool column_sort_honoured) {
    if (!contains(owner, state.range))
        return std::unexpected(TableMetadataError(MetadataKind::MetadataRangeOutsideOwner));
    if (state.conditions.size() > MAX_SORT_CONDITIONS)
        return std::unexpected(TableMetadataError(MetadataKind::SortConditionLimitExceeded));
    for (const SortCondition& condition : state.conditions)
        if (!sort_condition_valid(condition, state, column_sort_honoured))
            return std::unexpected(TableMetadataError(MetadataKind::SortConditionInvalid));
    return {};
}

std::expected<void, TableMetadataError> check_auto_filter(const AutoFilter& filter,
                                                          const CellRange& table_range) {
    if (!contains(table_range, filter.range))
        return std::unexpected(TableMetadataError(MetadataKind::MetadataRangeOutsideOwner));
    const std::uint32_t filter_width = width(filter.range);
    for (std::size_t i = 0; i < filter.filter_columns.size(); ++i) {
        const FilterColumn& column = filter.filter_columns[i];
        // Column ids are offsets within the filter's own range, not the table's: a filter over B:D
        // is 3 wide and takes ids 0 to 2.
        if (column.col_id >= filter_width)
            return std::unexpected(TableMetadataError(MetadataKind::FilterColumnIdOutOfRange));
        // Each id is compared with the earlier ones only, which finds every duplicate pair once.
        for (std::size_t j = 0; j < i; ++j)
            if (filter.filter_columns[j].col_id == column.col_id)
                return std::unexpected(TableMetadataError(MetadataKind::DuplicateFilterColumnId));
        if (column.criteria && !criteria_well_formed(*column.criteria))
            return std::unexpected(TableMetadataError(MetadataKind::FilterCriteriaInvalid));
    }
    // A sort state nested in an auto-filter always sorts rows.
    if (filter.sort_state) return check_sort_state(*filter.sort_state, filter.range, false);
    return {};
}

}  // namespace

std::expected<TableName, WorkbookModelError> validate_table_display_name(std::string name) {
    if (name.empty()) return model_error<Kind::TableNameEmpty>();
    // The limit is in UTF-16 units, not bytes or characters: a character beyond U+FFFF counts
    // twice, so 128 of them make 256 units and are refused.
    const std::uint64_t units = unicode::utf16_length(name);
    if (units > 255) return model_error<Kind::TableNameTooLong>(units);
    std::optional<char32_t> invalid;
    // This pass runs ahead of the general character rules and so decides which character is
    // reported: for "a-b c" the error names the space, although the hyphen comes earlier.
    unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
        if (!invalid && (unicode::is_white_space(c) || is_control_character(c))) invalid = c;
    });
    if (invalid) return model_error<Kind::TableNameInvalidCharacter>(*invalid);
    // The key is taken before the text is moved into the result.
    std::string key = fold_name_key(name).into_string();
    GRIDMINT_TRY(check_table_name_characters(name));
    return TableName{std::move(name), std::move(key)};
}

std::expected<void, WorkbookModelError> check_table_name_characters(std::string_view name) {
    if (name.empty()) throw std::logic_error("table name is non-empty");
    std::optional<char32_t> invalid;
    bool first = true;
    unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
        // The walk goes on to the end of the name, so this guard keeps the first offending
        // character from being overwritten by a later one.
        if (invalid) return;
        // A backslash is allowed only in first place, and numeric characters and the dot only
        // after it: "\a" passes, "1a" and "a\b" do not.
        const bool ok =
            first ? (unicode::is_alphabetic(c) || c == U'\\' || c == U'_')
                  : (unicode::is_alphabetic(c) || unicode::is_numeric(c) || c == U'.' || c == U'_');
        if (!ok) invalid = c;
        first = false;
    });
    if (invalid) return model_error<Kind::TableNameInvalidCharacter>(*invalid);
    // has_r1c1_shape needs digits after each letter and would let these single letters through.
    if (name == "C" || name == "R" || name == "c" || name == "r")
        return model_error<Kind::TableNameReferenceConflict>();
    // Only a cell inside the grid conflicts: XFE1 or A0 have the shape but name no cell.
    if (CellAddress::parse_a1(name)) return model_error<Kind::TableNameReferenceConflict>();
    if (has_r1c1_shape(name)) return model_error<Kind::TableNameReferenceConflict>();
    return {};
}

std::expected<void, WorkbookModelError> validate_table_column_name(std::string_view name) {
    if (name.empty()) return model_error<Kind::TableColumnNameEmpty>();
    // Comparing bytes is sound in UTF-8, where a space is one byte that never occurs inside a
    // longer sequence. Only the ASCII space is tested at the ends; a tab there passes.
    if (name.front() == ' ' || name.back() == ' ')
        return model_error<Kind::TableColumnNameSpaceBoundary>();
    const std::uint64_t units = unicode::utf16_length(name);
    if (units > 255) return model_error<Kind::TableColumnNameTooLong>(units);
    std::optional<char32_t> invalid;
    unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
        // Tab, line feed and carriage return are the only characters accepted below U+0020.
        // Surrogates, U+FFFE and U+FFFF fall in the gaps between the ranges.
        const bool xml = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (!invalid && !xml) invalid = c;
    });
    if (invalid) return model_error<Kind::TableColumnNameInvalidCharacter>(*invalid);
    return {};
}

std::expected<Table, WorkbookModelError> validate_table_layout(TableId id, TableName name,
                                                               TableName display_name,
                                                               CellRange range,
                                                               std::uint32_t header_row_count,
                                                               std::uint32_t totals_row_count,
                                                               std::vector<TableColumn> columns) {
    if (columns.empty()) return model_error<Kind::TableColumnsEmpty>();
    // Every grid column of the range needs exactly one TableColumn; the checks on filter column
    // ids later rely on widths alone.
    if (columns.size() != width(range))
        return model_error<Kind::TableColumnCountMismatch>(std::uint64_t{columns.size()},
                                                           width(range));
    std::vector<std::string> keys;
    keys.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const TableColumn& column = columns[i];
        // Names are compared by folded key, so "Total" and "TOTAL" clash. The error carries the
        // later column's name as written.
        std::string key = fold_name_key(column.name).into_string();
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            return model_error<Kind::DuplicateTableColumnName>(column.name);
        keys.push_back(std::move(key));
        for (std::size_t j = 0; j < i; ++j)
            if (columns[j].id == column.id)
                return model_error<Kind::DuplicateTableColumnId>(column.id);
        if (!totals_metadata_consistent(column))
            return model_error<Kind::InvalidTableTotalsMetadata>();
    }
    // The sum is made in 64 bits so that two large counts cannot wrap around to a small one.
    // Equality passes: 1 header and 1 totals row fit a range 2 rows high.
    if (std::uint64_t{header_row_count} + totals_row_count > height(range))
        return model_error<Kind::TableRowCountsExceedRange>(header_row_count, totals_row_count,
                                                            height(range));
    return Table{.id = id,
                 .name = std::move(name),
                 .display_name = std::move(display_name),
                 .range = range,
                 .table_type = TableType::Worksheet,
                 .header_row_count = header_row_count,
                 .totals_row_count = totals_row_count,
                 .totals_row_shown = true,
                 .columns = std::move(columns),
                 .auto_filter = std::nullopt,
                 .sort_state = std::nullopt,
                 .style_info = std::nullopt,
                 .unmodeled_source = nullptr};
}

std::expected<Table, TableMetadataError> build_table_model(
    Table table, TableType table_type, bool totals_row_shown, std::optional<AutoFilter> auto_filter,
    std::optional<SortState> sort_state, std::optional<TableStyleInfo> style_info,
    std::optional<std::string_view> unmodeled_source) {
    if (table.totals_row_count == 1 && !totals_row_shown)
        return std::unexpected(TableMetadataError(MetadataKind::TotalsRowNotShown));
    // The table's own sort state may cover the whole table range and may sort by columns, whereas
    // one nested in the auto-filter is held to the filter's range.
    if (auto_filter) GRIDMINT_TRY(check_auto_filter(*auto_filter, table.range));
    if (sort_state) GRIDMINT_TRY(check_sort_state(*sort_state, table.range, true));
    table.table_type = table_type;
    table.totals_row_shown = totals_row_shown;
    table.auto_filter = std::move(auto_filter);
    table.sort_state = std::move(sort_state);
    table.style_info = std::move(style_info);
    // The view is copied into a string the table owns, so the caller's buffer need not outlive the
    // call. Without a source the pointer stays as it came in.
    if (unmodeled_source)
        table.unmodeled_source = std::make_shared<const std::string>(*unmodeled_source);
    return table;
}

std::expected<std::string, WorkbookModelError> validate_xlsx_formula_text(std::string text) {
    // An ASCII first character other than white space settles it without decoding.
    const auto first = text.empty() ? 0 : static_cast<unsigned char>(text.front());
    // Empty text gives 0 here, so the flag starts true, the walk finds nothing to clear it, and
    // the result is FormulaEmpty. For " A1" the walk meets "A" and clears it; the leading space is
    // kept in the returned text.
    bool only_white_space = !(first > ' ' && first < 0x80);
    if (only_white_space)
        unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
            if (!unicode::is_white_space(c)) only_white_space = false;
        });
    if (only_white_space) return model_error<Kind::FormulaEmpty>();
    // Reading the first byte needs non-empty text, which the check above has established.
    if (text.front() == '=') return model_error<Kind::XlsxFormulaHasLeadingEquals>();
    return text;
}

}  // namespace gridmint::workbook
