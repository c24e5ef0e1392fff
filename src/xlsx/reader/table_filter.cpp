/*
 * Reads the autoFilter and sortState elements of a table part, fed one element at a time, into the
 * filter and sort models. begin_filter_or_sort opens a capture in TablePartState,
 * read_filter_sort_child adds each descendant, end_filter_sort_element closes nested columns and
 * sort states, and finish_filter_or_sort moves the result into the state and drops the capture. A
 * bad value records an invalid-table reason and reading goes on, content the model cannot hold
 * sets `unmodelled`, and exceeding a filter limit returns an error. The child, end and finish
 * steps need an open capture.
 */
#include "xlsx/reader/table_filter.hpp"

#include "base/propagate.hpp"
#include "xlsx/reader/table_values.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>

namespace gridmint::xlsx::reader {

namespace {

using namespace std::string_view_literals;
using workbook::CellRange;

constexpr std::string_view kInvalidCriteria = "invalid table filter criteria";

// Clamps at the maximum instead of wrapping, so a running total cannot drop back below its limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// ---- Recognised elements: parent, name and the attributes read from them -----------------

struct RecognisedElement {
    // Both names must match, so an element that is valid under one parent is not recognised under
    // another: filter counts inside filters but not directly inside filterColumn.
    std::string_view parent;
    std::string_view name;
    // An attribute outside this list does not stop the element from being read; it marks the table
    // as unmodelled. A reader that starts using a new attribute needs it added here.
    std::initializer_list<std::string_view> attributes;
};

// clang-format off
const RecognisedElement kRecognised[] = {
    {"autoFilter", "filterColumn", {"colId", "hiddenButton", "showButton"}},
    {"autoFilter", "sortState", {"ref", "caseSensitive", "columnSort", "sortMethod"}},
    {"autoFilter", "extLst", {}},
    {"filterColumn", "extLst", {}},
    {"sortState", "extLst", {}},
    {"filterColumn", "filters", {"blank", "calendarType"}},
    {"filterColumn", "top10", {"top", "percent", "val", "filterVal"}},
    {"filterColumn", "customFilters", {"and"}},
    {"filterColumn", "dynamicFilter", {"type", "val", "valIso", "maxVal", "maxValIso"}},
    {"filterColumn", "colorFilter", {"dxfId", "cellColor"}},
    {"filterColumn", "iconFilter", {"iconSet", "iconId"}},
    {"filters", "filter", {"val"}},
    {"filters", "dateGroupItem", {"year", "month", "day", "hour", "minute", "second", "dateTimeGrouping"}},
    {"customFilters", "customFilter", {"operator", "val"}},
    {"sortState", "sortCondition", {"descending", "sortBy", "ref", "customList", "dxfId", "iconSet", "iconId"}},
};
// clang-format on

const RecognisedElement* recognise(std::string_view parent, std::string_view name) {
    for (const RecognisedElement& entry : kRecognised)
        if (entry.parent == parent && entry.name == name) return &entry;
    return nullptr;
}

// Whether every attribute is unprefixed and one of `known`.
bool only_known_attributes(const AttributeList& attributes,
                           std::initializer_list<std::string_view> known) {
    for (const AttributeEntry& entry : attributes) {
        // A prefixed attribute fails even when its local name is in the list.
        if (entry.namespace_uri) return false;
        if (std::find(known.begin(), known.end(), entry.local_name) == known.end()) return false;
    }
    return true;
}

// These names are charged to the item limit. sortCondition is absent because read_sort_condition
// has its own cap.
bool is_filter_item(std::string_view name) {
    return name == "top10" || name == "filter" || name == "iconFilter" || name == "colorFilter" ||
           name == "customFilter" || name == "dynamicFilter" || name == "dateGroupItem";
}

// Charges one element to the item and text limits. The totals live in TablePartState rather than
// in the capture, so an autoFilter and a sortState of the same table draw on one budget. It runs
// before the element is interpreted, so elements that are later ignored count as well.
std::expected<void, XlsxReadError> account(const TableElementStart& element, FilterLimits limits,
                                           TablePartState& state, std::string_view source_id) {
    if (is_filter_item(element.local_name)) {
        state.filter_item_count = saturating_add(state.filter_item_count, 1);
        // The limit itself is allowed: with max_items of 100 the 100th item passes and the 101st
        // fails.
        if (state.filter_item_count > limits.max_items)
            return std::unexpected(
                part_error(XlsxReadErrorKind::TooManyTableFilterItems, source_id));
    }
    // Only attribute values are summed, not the names of elements or attributes.
    std::uint64_t bytes = 0;
    for (const AttributeEntry& entry : element.attributes)
        bytes = saturating_add(bytes, entry.value.size());
    state.filter_text_bytes = saturating_add(state.filter_text_bytes, bytes);
    if (state.filter_text_bytes > limits.max_text_bytes)
        return std::unexpected(part_error(XlsxReadErrorKind::TableFilterTextTooLarge, source_id));
    return {};
}

// ---- Optional attribute readers: absent is absent; a refused value records the criteria
// reason and is absent too. --------------------------------------------------------------

std::optional<std::uint16_t> optional_u16(const AttributeList& a, std::string_view name,
                                          TablePartState& state) {
    // The result is empty both for a missing and for a refused attribute; a caller that must tell
    // them apart has to test for presence itself, as read_sort_condition does.
    auto text = find_attribute(a, name);
    if (!text) return std::nullopt;
    auto value = parse_unsigned16(*text);
    if (!value) record_invalid_table_reason(state, kInvalidCriteria);
    return value;
}

std::optional<std::uint32_t> optional_u32(const AttributeList& a, std::string_view name,
                                          TablePartState& state) {
    auto text = find_attribute(a, name);
    if (!text) return std::nullopt;
    auto value = parse_unsigned32(*text);
    if (!value) record_invalid_table_reason(state, kInvalidCriteria);
    return value;
}

std::optional<std::string> checked_text(const AttributeList& a, std::string_view name,
                                        TablePartState& state, bool (*check)(std::string_view)) {
    auto text = find_attribute(a, name);
    if (!text) return std::nullopt;
    // The checked text is kept as written rather than converted, so the number or date keeps its
    // exact spelling.
    if (!check(*text)) {
        record_invalid_table_reason(state, kInvalidCriteria);
        return std::nullopt;
    }
    return std::string(*text);
}

std::optional<std::string> number_text(const AttributeList& a, std::string_view name,
                                       TablePartState& state) {
    return checked_text(a, name, state, validate_xsd_double);
}

std::optional<std::string> date_time_text(const AttributeList& a, std::string_view name,
                                          TablePartState& state) {
    return checked_text(a, name, state, validate_xsd_date_time);
}

// The parser decides which tokens exist; an empty result from it is treated as a bad value, not as
// an absent one.
template <class E>
std::optional<E> optional_token(const AttributeList& a, std::string_view name,
                                TablePartState& state,
                                std::optional<E> (*parse)(std::string_view)) {
    auto text = find_attribute(a, name);
    if (!text) return std::nullopt;
    auto value = parse(*text);
    if (!value) record_invalid_table_reason(state, kInvalidCriteria);
    return value;
}

// For free text, where no value can be refused; an attribute that is present but empty gives an
// empty string, not an absent value.
std::optional<std::string> plain_text(const AttributeList& a, std::string_view name) {
    auto text = find_attribute(a, name);
    if (!text) return std::nullopt;
    return std::string(*text);
}

bool boolean(const AttributeList& a, std::string_view name, bool default_value,
             TablePartState& state) {
    return parse_table_boolean(find_attribute(a, name), default_value, state);
}

// ---- Pieces -----------------------------------------------------------------------------

// The table without its totals rows, header rows included.
std::optional<CellRange> default_auto_filter_range(const TablePartState& state) {
    if (!state.range) return std::nullopt;
    const CellRange range = *state.range;
    // Tested before the subtraction, which is unsigned and would otherwise wrap to a huge row.
    if (range.end().row() < state.totals_row_count) return std::nullopt;
    // A table on rows 1 to 10 with one totals row gives a default filter range of rows 1 to 9.
    const std::uint32_t last_row = range.end().row() - state.totals_row_count;
    // Fails when the totals rows take up the whole table and nothing is left to filter.
    if (last_row < range.start().row() || last_row < 1 || last_row > workbook::MAX_ROW)
        return std::nullopt;
    auto end = workbook::CellAddress::create(last_row, range.end().column());
    if (!end) return std::nullopt;
    auto result = CellRange::create(range.start(), *end);
    if (!result) return std::nullopt;
    return *result;
}

// The range is required and its absence gives no builder, while a bad flag or method records a
// reason and still yields one.
std::optional<SortStateBuilder> read_sort_state_attributes(const AttributeList& a,
                                                           std::uint64_t depth,
                                                           TablePartState& state) {
    auto ref = find_attribute(a, "ref");
    std::optional<CellRange> range = ref ? parse_table_range(*ref) : std::nullopt;
    if (!range) {
        record_invalid_table_reason(state, "missing or invalid sortState ref");
        return std::nullopt;
    }
    SortStateBuilder builder{depth, workbook::SortState{*range}};
    builder.state.case_sensitive = boolean(a, "caseSensitive", false, state);
    builder.state.column_sort = boolean(a, "columnSort", false, state);
    // The token "none" is treated like a missing attribute, so sort_method stays empty without a
    // reason being recorded.
    if (auto method = find_attribute(a, "sortMethod"); method && *method != "none") {
        builder.state.sort_method = parse_sort_method(*method);
        if (!builder.state.sort_method) record_invalid_table_reason(state, kInvalidCriteria);
    }
    return builder;
}

// Appends one condition, or records a reason and leaves the list as it was. A bad range, dxfId or
// iconId loses the whole condition; a bad sortBy or iconSet loses just that field.
void read_sort_condition(const AttributeList& a, SortStateBuilder& builder, TablePartState& state) {
    auto ref = find_attribute(a, "ref");
    std::optional<CellRange> range = ref ? parse_table_range(*ref) : std::nullopt;
    if (!range) {
        record_invalid_table_reason(state, "missing or invalid sortState ref");
        return;
    }
    // Checked before appending, so the list can reach MAX_SORT_CONDITIONS but not pass it.
    if (builder.state.conditions.size() >= workbook::MAX_SORT_CONDITIONS) {
        record_invalid_table_reason(state, "sortState exceeds the 64-condition OOXML limit");
        return;
    }
    workbook::SortCondition condition{*range};
    // optional_u32 returns empty for both a missing and a bad id, so presence is noted separately:
    // missing is fine, bad drops the condition.
    const bool dxf_present = find_attribute(a, "dxfId").has_value();
    condition.dxf_id = optional_u32(a, "dxfId", state);
    if (dxf_present && !condition.dxf_id) return;
    const bool icon_id_present = find_attribute(a, "iconId").has_value();
    condition.icon_id = optional_u32(a, "iconId", state);
    if (icon_id_present && !condition.icon_id) return;
    condition.descending = boolean(a, "descending", false, state);
    condition.sort_by = optional_token(a, "sortBy", state, parse_sort_by);
    if (auto list = find_attribute(a, "customList"))
        condition.custom_list = std::make_shared<const std::string>(*list);
    condition.icon_set = optional_token(a, "iconSet", state, parse_icon_set);
    builder.state.conditions.push_back(std::move(condition));
}

// Starts a column once its id is present, inside the range and not yet used. A refused column
// leaves open_column unset, so handle_in_auto_filter has nowhere to put its children and passes
// over them.
void read_filter_column(const TableElementStart& element, AutoFilterBuilder& builder,
                        TablePartState& state) {
    const AttributeList& a = element.attributes;
    auto col_text = find_attribute(a, "colId");
    std::optional<std::uint32_t> col_id = col_text ? parse_unsigned32(*col_text) : std::nullopt;
    if (!col_id) {
        record_invalid_table_reason(state, "missing or invalid filterColumn colId");
        return;
    }
    // Without a range the width is unknown and not tested; finish_filter_or_sort discards such a
    // filter anyway.
    if (builder.range) {
        const std::uint64_t width =
            std::uint64_t{builder.range->end().column()} - builder.range->start().column() + 1;
        // The id counts from 0 at the first column of the range: for columns 3 to 6 the width is 4
        // and ids 0 to 3 fit.
        if (*col_id >= width) {
            record_invalid_table_reason(state,
                                        "filterColumn colId exceeds the autoFilter range width");
            return;
        }
    }
    // Comes after the width test, so an id that was out of range is not remembered as seen.
    if (!builder.seen_column_ids.insert(*col_id).second) {
        record_invalid_table_reason(state, "duplicate filterColumn colId in one autoFilter");
        return;
    }
    workbook::FilterColumn column;
    column.col_id = *col_id;
    column.hidden_button = boolean(a, "hiddenButton", false, state);
    column.show_button = boolean(a, "showButton", true, state);
    // An element with content stays open until its end arrives, because the criteria are still to
    // come; a self-closing one gets no end call and is stored at once.
    if (element.is_start)
        builder.open_column = OpenFilterColumn{std::move(column), element.depth, false};
    else
        builder.columns.push_back(std::move(column));
}

// The type is required. Values that do not suit the type mark the table as unmodelled but are
// still kept in the filter, whereas a value that is not a valid number or date records a reason
// and is left out.
std::optional<workbook::FilterCriteria> read_dynamic_filter(const AttributeList& a,
                                                            TablePartState& state) {
    using workbook::DynamicFilterType;
    auto type_text = find_attribute(a, "type");
    std::optional<DynamicFilterType> type =
        type_text ? parse_dynamic_filter_type(*type_text) : std::nullopt;
    if (!type) {
        record_invalid_table_reason(state, kInvalidCriteria);
        return std::nullopt;
    }
    // Under a strict root the mere presence of maxVal refuses the filter, whatever its value.
    if (state.root_strict() && find_attribute(a, "maxVal")) {
        record_invalid_table_reason(state, kInvalidCriteria);
        return std::nullopt;
    }
    workbook::DynamicFilter filter;
    filter.type = *type;
    filter.val = number_text(a, "val", state);
    filter.val_iso = date_time_text(a, "valIso", state);
    filter.max_val = number_text(a, "maxVal", state);
    filter.max_val_iso = date_time_text(a, "maxValIso", state);
    const bool any = filter.val || filter.val_iso || filter.max_val || filter.max_val_iso;
    // The tests below compare enumerator values, so they depend on the declaration order of
    // DynamicFilterType; a type inserted between Tomorrow and YearToDate, or between Q1 and M12,
    // falls under that group's rule.
    const auto value = static_cast<std::uint8_t>(*type);
    bool mismatch = false;
    if (*type == DynamicFilterType::AboveAverage || *type == DynamicFilterType::BelowAverage)
        mismatch = !filter.val || filter.val_iso || filter.max_val || filter.max_val_iso;
    else if (value >= static_cast<std::uint8_t>(DynamicFilterType::Tomorrow) &&
             value <= static_cast<std::uint8_t>(DynamicFilterType::YearToDate))
        mismatch = filter.val && state.root_strict();
    else if (value >= static_cast<std::uint8_t>(DynamicFilterType::Q1) &&
             value <= static_cast<std::uint8_t>(DynamicFilterType::M12))
        mismatch = any;
    if (mismatch) state.unmodelled = true;
    return filter;
}

// The element that takes the criteria slot of the open column.
std::optional<workbook::FilterCriteria> read_criteria(std::string_view name, const AttributeList& a,
                                                      TablePartState& state) {
    // For filters and customFilters this creates an empty container; read_criteria_item fills it
    // as the children arrive.
    if (name == "filters") {
        workbook::Filters filters;
        filters.blank = boolean(a, "blank", false, state);
        filters.calendar_type = optional_token(a, "calendarType", state, parse_calendar_type);
        return filters;
    }
    if (name == "customFilters") {
        workbook::CustomFilters filters;
        filters.and_ = boolean(a, "and", false, state);
        return filters;
    }
    if (name == "top10") {
        // The value is mandatory here, so it is validated before anything else is read, and a
        // failure gives no criteria. A bad filterVal, by contrast, just leaves that field empty.
        auto val = find_attribute(a, "val");
        if (!val || !validate_xsd_double(*val)) {
            record_invalid_table_reason(state, kInvalidCriteria);
            return std::nullopt;
        }
        workbook::Top10 top10;
        top10.top = boolean(a, "top", true, state);
        top10.percent = boolean(a, "percent", false, state);
        top10.val = std::string(*val);
        top10.filter_val = number_text(a, "filterVal", state);
        return top10;
    }
    if (name == "dynamicFilter") return read_dynamic_filter(a, state);
    if (name == "colorFilter") {
        workbook::ColorFilter filter;
        filter.dxf_id = optional_u32(a, "dxfId", state);
        filter.cell_color = boolean(a, "cellColor", true, state);
        return filter;
    }
    if (name == "iconFilter") {
        // An icon filter is meaningless without its set, so a missing or unknown set gives no
        // criteria, while a missing iconId is accepted.
        auto set_text = find_attribute(a, "iconSet");
        std::optional<workbook::IconSet> set = set_text ? parse_icon_set(*set_text) : std::nullopt;
        if (!set) {
            record_invalid_table_reason(state, kInvalidCriteria);
            return std::nullopt;
        }
        workbook::IconFilter filter;
        filter.icon_set = *set;
        filter.icon_id = optional_u32(a, "iconId", state);
        return filter;
    }
    return std::nullopt;  // extLst: takes the slot, stores nothing
}

// Adds a date group if its year and grouping are valid, its fields are in range and the fields its
// grouping needs are there. Each failure records a reason; the early returns leave the list
// unchanged.
void read_date_group_item(const AttributeList& a, workbook::Filters& filters,
                          TablePartState& state) {
    using workbook::DateTimeGrouping;
    auto year_text = find_attribute(a, "year");
    std::optional<std::uint16_t> year = year_text ? parse_unsigned16(*year_text) : std::nullopt;
    if (!year) {
        record_invalid_table_reason(state, kInvalidCriteria);
        return;
    }
    workbook::DateGroupItem item;
    item.year = *year;
    item.month = optional_u16(a, "month", state);
    item.day = optional_u16(a, "day", state);
    item.hour = optional_u16(a, "hour", state);
    item.minute = optional_u16(a, "minute", state);
    item.second = optional_u16(a, "second", state);
    auto grouping_text = find_attribute(a, "dateTimeGrouping");
    std::optional<DateTimeGrouping> grouping =
        grouping_text ? parse_date_time_grouping(*grouping_text) : std::nullopt;
    if (!grouping) {
        record_invalid_table_reason(state, kInvalidCriteria);
        return;
    }
    item.date_time_grouping = *grouping;
    // Absent fields pass here, since the grouping decides which are required. Each field is tested
    // on its own, so day 31 passes in every month.
    bool fits = (!item.month || (*item.month >= 1 && *item.month <= 12)) &&
                (!item.day || (*item.day >= 1 && *item.day <= 31)) &&
                (!item.hour || *item.hour <= 23) && (!item.minute || *item.minute <= 59) &&
                (!item.second || *item.second <= 59);
    // Each grouping needs every field down to its own.
    const std::optional<std::uint16_t>* fields[] = {&item.month, &item.day, &item.hour,
                                                    &item.minute, &item.second};
    // The enumerator's value serves as the number of leading fields required, so the enum order
    // and the array order must agree and the value must not exceed 5. A value of 2 requires month
    // and day and leaves hour, minute and second optional.
    const auto needed = static_cast<std::size_t>(*grouping);
    for (std::size_t i = 0; i < needed; ++i)
        if (!fields[i]->has_value()) fits = false;
    if (!fits) {
        record_invalid_table_reason(state, kInvalidCriteria);
        return;
    }
    filters.items.emplace_back(item);
}

// Puts an item into the criteria it belongs to. Items fit only Filters and CustomFilters; an item
// that meets another kind, or a column without stored criteria, falls through to the reason at the
// end.
void read_criteria_item(std::string_view name, const AttributeList& a, OpenFilterColumn& column,
                        TablePartState& state) {
    auto* criteria = column.column.criteria ? &*column.column.criteria : nullptr;
    if (auto* filters = criteria ? std::get_if<workbook::Filters>(criteria) : nullptr) {
        if (name == "filter") {
            // Values come before date groups, so a date group, when there is one, is last.
            if (!filters->items.empty() &&
                std::holds_alternative<workbook::DateGroupItem>(filters->items.back())) {
                record_invalid_table_reason(state, kInvalidCriteria);
                return;
            }
            filters->items.emplace_back(workbook::ValueFilter{plain_text(a, "val")});
            return;
        }
        if (name == "dateGroupItem") {
            read_date_group_item(a, *filters, state);
            return;
        }
    } else if (auto* custom = criteria ? std::get_if<workbook::CustomFilters>(criteria) : nullptr) {
        if (name == "customFilter") {
            workbook::CustomFilter filter;
            filter.op = optional_token(a, "operator", state, parse_filter_operator);
            filter.val = plain_text(a, "val");
            custom->filters.push_back(std::move(filter));
            return;
        }
    }
    record_invalid_table_reason(state, kInvalidCriteria);
}

// Sends a recognised element to its reader by depth. With the capture at depth 2, a filterColumn
// or sortState is at 3, the criteria of a column at 4 and their items at 5. An element that fits
// no branch is passed over.
void handle_in_auto_filter(const TableElementStart& element, std::uint64_t capture_depth,
                           AutoFilterBuilder& builder, TablePartState& state) {
    const std::string_view name = element.local_name;
    const std::uint64_t d = element.depth;
    const AttributeList& a = element.attributes;
    if (name == "filterColumn" && d == capture_depth + 1) {
        read_filter_column(element, builder, state);
    } else if (name == "sortState" && d == capture_depth + 1) {
        // Both slots are tested because a sort state may have been completed already or still be
        // waiting for its end.
        if (builder.sort_state || builder.open_sort_state) {
            record_invalid_table_reason(state, "duplicate sortState element");
            return;
        }
        auto sort = read_sort_state_attributes(a, d, state);
        // After a refused sortState no open_sort_state exists, so its conditions match no branch
        // below and are not read.
        if (!sort) return;
        if (element.is_start)
            builder.open_sort_state = std::move(sort);
        else
            builder.sort_state = std::move(sort->state);
    } else if (name == "sortCondition" && builder.open_sort_state &&
               d == builder.open_sort_state->depth + 1) {
        read_sort_condition(a, *builder.open_sort_state, state);
    } else if (builder.open_column && d == builder.open_column->depth + 1) {
        if (builder.open_column->criteria_taken) {
            record_invalid_table_reason(state,
                                        "filterColumn declares more than one filter criteria");
            return;
        }
        // Set before the criteria are read and even if reading fails, so a second criteria element
        // is reported although the first stored nothing.
        builder.open_column->criteria_taken = true;
        builder.open_column->column.criteria = read_criteria(name, a, state);
    } else if (builder.open_column && d > builder.open_column->depth + 1) {
        read_criteria_item(name, a, *builder.open_column, state);
    }
}

}  // namespace

// Returns false for an element that is not an autoFilter or sortState at depth 2, leaving the
// state untouched so the caller can handle it. True means the element was consumed, and a capture
// remains open unless the element was self-closing.
std::expected<bool, XlsxReadError> begin_filter_or_sort(const TableElementStart& element,
                                                        FilterLimits limits, TablePartState& state,
                                                        std::string_view source_id) {
    const std::string_view name = element.local_name;
    if (element.depth != 2 || element.foreign || (name != "autoFilter" && name != "sortState"))
        return false;
    GRIDMINT_TRY(account(element, limits, state, source_id));

    const AttributeList& a = element.attributes;
    FilterSortCapture capture;
    capture.depth = 2;
    if (name == "autoFilter") {
        // A repeat is reported but still captured, and its result replaces the earlier one if it
        // has a range.
        if (state.auto_filter_seen)
            record_invalid_table_reason(state, "duplicate autoFilter element");
        state.auto_filter_seen = true;
        if (!only_known_attributes(a, {"ref"})) state.unmodelled = true;
        AutoFilterBuilder builder;
        auto ref = find_attribute(a, "ref");
        // Records that the attribute was present, even if its value turns out to be invalid and
        // the default range takes over.
        builder.has_ref = ref.has_value();
        if (ref) builder.range = parse_table_range(*ref);
        if (ref && !builder.range)
            record_invalid_table_reason(state, "missing or invalid autoFilter ref");
        // The default is worked out from the table's range and totals row count, so both must be
        // in the state before the autoFilter is met.
        if (!builder.range) builder.range = default_auto_filter_range(state);
        capture.builder = std::move(builder);
    } else {
        if (state.sort_state_seen)
            record_invalid_table_reason(state, "duplicate sortState element");
        state.sort_state_seen = true;
        if (!only_known_attributes(a, {"ref", "caseSensitive", "columnSort", "sortMethod"}))
            state.unmodelled = true;
        if (auto sort = read_sort_state_attributes(a, 2, state))
            capture.builder = std::move(*sort);
        else
            capture.builder = SkippedCapture{};
    }
    capture.open_elements.push_back(name);
    state.filter_sort_capture = std::move(capture);
    // No end call follows a self-closing element, so its result is stored right away. The capture
    // must already be in the state, because finish reads it from there.
    if (!element.is_start) finish_filter_or_sort(state);
    return true;
}

// Counts the element, checks its position among the autoFilter children, interprets it if it is
// recognised, and puts it on the stack of open elements if it has content.
std::expected<void, XlsxReadError> read_filter_sort_child(const TableElementStart& element,
                                                          FilterLimits limits,
                                                          TablePartState& state,
                                                          std::string_view source_id) {
    if (auto counted = account(element, limits, state, source_id); !counted) return counted;
    FilterSortCapture& capture = *state.filter_sort_capture;
    const std::string_view parent = capture.open_elements.back();
    const std::string_view name = element.local_name;

    // Equal ranks are allowed, so filterColumn may repeat. A filterColumn after a sortState has
    // rank 1 against a stored 2: the reason is recorded, the rank stays at 2 and the element is
    // still read.
    if (element.depth == capture.depth + 1 && parent == "autoFilter") {
        std::uint8_t order = 0;
        if (name == "filterColumn")
            order = 1;
        else if (name == "sortState")
            order = 2;
        else if (name == "extLst")
            order = 3;
        if (order != 0) {
            if (order < capture.child_order)
                record_invalid_table_reason(state,
                                            "table children do not follow the OOXML sequence");
            else
                capture.child_order = order;
        }
    }

    const RecognisedElement* recognised = nullptr;
    // Foreign elements and everything inside a skipped capture stay unrecognised, so they mark the
    // table as unmodelled and are not interpreted.
    if (!element.foreign && !std::holds_alternative<SkippedCapture>(capture.builder))
        recognised = recognise(parent, name);
    if (!recognised) {
        state.unmodelled = true;
    } else {
        // An extension list is known by name but its content is not stored, so its presence alone
        // makes the table unmodelled.
        if (name == "extLst" || !only_known_attributes(element.attributes, recognised->attributes))
            state.unmodelled = true;
        if (auto* builder = std::get_if<AutoFilterBuilder>(&capture.builder)) {
            handle_in_auto_filter(element, capture.depth, *builder, state);
        } else if (auto* sort = std::get_if<SortStateBuilder>(&capture.builder)) {
            if (name == "sortCondition" && element.depth == capture.depth + 1)
                read_sort_condition(element.attributes, *sort, state);
        }
    }
    // Unrecognised elements are pushed too, so that the stack matches the end calls and their
    // children see the right parent. Self-closing elements are not pushed, so an end call for one
    // would pop the wrong entry.
    if (element.is_start) capture.open_elements.push_back(name);
    return {};
}

// Closes the innermost open element, moving a finished column or sort state from its open slot
// into the builder.
void end_filter_sort_element(std::string_view local_name, std::uint64_t depth,
                             TablePartState& state) {
    FilterSortCapture& capture = *state.filter_sort_capture;
    if (auto* builder = std::get_if<AutoFilterBuilder>(&capture.builder)) {
        // The depth must match as well as the name, so a deeper element with the same name does
        // not close the column early.
        if (local_name == "filterColumn" && builder->open_column &&
            builder->open_column->depth == depth) {
            builder->columns.push_back(std::move(builder->open_column->column));
            builder->open_column.reset();
        } else if (local_name == "sortState" && builder->open_sort_state &&
                   builder->open_sort_state->depth == depth) {
            builder->sort_state = std::move(builder->open_sort_state->state);
            builder->open_sort_state.reset();
        }
    }
    if (!capture.open_elements.empty()) capture.open_elements.pop_back();
}

// Stores the captured result in the state. A skipped capture stores nothing, and an autoFilter
// without a range leaves the state's auto_filter as it was.
void finish_filter_or_sort(TablePartState& state) {
    FilterSortCapture& capture = *state.filter_sort_capture;
    if (auto* builder = std::get_if<AutoFilterBuilder>(&capture.builder)) {
        // A column whose end was not seen is still kept, and the same goes for an open sort state
        // below.
        if (builder->open_column)
            builder->columns.push_back(std::move(builder->open_column->column));
        // Without a range everything read is discarded.
        if (builder->range) {
            workbook::AutoFilter filter{*builder->range};
            filter.has_ref = builder->has_ref;
            filter.filter_columns = std::move(builder->columns);
            if (builder->sort_state)
                filter.sort_state = std::move(builder->sort_state);
            else if (builder->open_sort_state)
                filter.sort_state = std::move(builder->open_sort_state->state);
            state.auto_filter = std::move(filter);
        }
    } else if (auto* sort = std::get_if<SortStateBuilder>(&capture.builder)) {
        state.sort_state = std::move(sort->state);
    }
    // Must be the last step: `capture` and the builder pointers refer into the object destroyed
    // here.
    state.filter_sort_capture.reset();
}

}  // namespace gridmint::xlsx::reader
