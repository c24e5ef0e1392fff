#pragma once

// Lexical rules of the attribute values of table filters and sorts: unsigned decimals,
// number text (the XML Schema double form), date-time text (the XML Schema dateTime form)
// and the tokens of the filter and sort enumerations. All are pure checks of the text.

#include "workbook/table.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace gridmint::xlsx::reader {

// An optional "+", then one or more ASCII digits (leading zeros allowed) within the width.
std::optional<std::uint16_t> parse_unsigned16(std::string_view text);
std::optional<std::uint32_t> parse_unsigned32(std::string_view text);

// The XML Schema double lexical form, surrounding XML white space ignored.
bool validate_xsd_double(std::string_view text);
// The XML Schema dateTime lexical form (date, "T", time, optional zone), surrounding XML
// white space ignored.
bool validate_xsd_date_time(std::string_view text);
// 28 to 31 for a year given by its decimal digits and a month 1 to 12.
std::uint32_t days_in_month(std::string_view year_digits, std::uint32_t month);

// The value whose token equals the whole text, byte for byte.
template <class E, std::size_t N>
std::optional<E> parse_token(std::string_view text, const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

inline std::optional<workbook::DynamicFilterType> parse_dynamic_filter_type(std::string_view text) {
    return parse_token<workbook::DynamicFilterType>(text, workbook::dynamic_filter_type_names);
}
inline std::optional<workbook::CalendarType> parse_calendar_type(std::string_view text) {
    return parse_token<workbook::CalendarType>(text, workbook::calendar_type_names);
}
inline std::optional<workbook::IconSet> parse_icon_set(std::string_view text) {
    return parse_token<workbook::IconSet>(text, workbook::icon_set_names);
}
inline std::optional<workbook::CustomFilterOperator> parse_filter_operator(std::string_view text) {
    return parse_token<workbook::CustomFilterOperator>(text,
                                                       workbook::custom_filter_operator_names);
}
inline std::optional<workbook::DateTimeGrouping> parse_date_time_grouping(std::string_view text) {
    return parse_token<workbook::DateTimeGrouping>(text, workbook::date_time_grouping_names);
}
inline std::optional<workbook::SortBy> parse_sort_by(std::string_view text) {
    return parse_token<workbook::SortBy>(text, workbook::sort_by_names);
}
inline std::optional<workbook::SortMethod> parse_sort_method(std::string_view text) {
    return parse_token<workbook::SortMethod>(text, workbook::sort_method_names);
}
inline std::optional<workbook::TotalsRowFunction> parse_totals_row_function(std::string_view text) {
    return parse_token<workbook::TotalsRowFunction>(text, workbook::totals_row_function_names);
}

}  // namespace gridmint::xlsx::reader
