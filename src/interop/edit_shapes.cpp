/*
 * Turns decoded tagged values into the edit records. A variant's number selects the record, and
 * its fields are read by position, so the cases here must keep the order of the variant and field
 * tables in the header. A cell value is first reduced to its variant and one field, carried inside
 * a change, and built into its own record when that change is built. Texts stay views until a
 * record is built, which copies them.
 */
#include "interop/edit_shapes.hpp"

#include <optional>
#include <utility>

namespace gridmint::interop::edit_shapes {

namespace {

// Copies the text, so the record does not depend on the decoder's input. std::get throws
// std::bad_variant_access when the field holds another type, a missing value included.
std::string take_text(const FieldValue& value) {
    return std::string(std::get<std::string_view>(value));
}
// Only a missing field gives none; an empty text stays a present, empty text.
std::optional<std::string> take_optional_text(const FieldValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return take_text(value);
}
std::uint32_t take_u32(const FieldValue& value) {
    return std::get<std::uint32_t>(value);
}
std::optional<std::uint32_t> take_optional_u32(const FieldValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return take_u32(value);
}
std::optional<bool> take_optional_bool(const FieldValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return std::get<bool>(value);
}

}  // namespace

// A blank returns before f[0] is read, since it has no field. The text of a text or error value is
// still a view here, so the decoder's input must outlive the result.
CellValueField cell_value_field(const TaggedValue& value) {
    const auto& f = value.fields;
    switch (value.variant) {
        case 0:
            return {0, std::monostate{}};
        case 1:
            return {1, std::get<double>(f[0])};
        case 3:
            return {3, std::get<bool>(f[0])};
        default:
            return {value.variant, std::get<std::string_view>(f[0])};  // text, error
    }
}

// The numbers are positions in cell_value_union: variant 1 holding 2.5 becomes Number{2.5}. Text
// and error both carry a string and differ only by variant number.
WritableCellValueDto build_cell_value(const CellValueField& value) {
    using V = WritableCellValueDto;
    switch (value.variant) {
        case 0:
            return {V::Blank{}};
        case 1:
            return {V::Number{std::get<double>(value.field)}};
        case 2:
            return {V::Text{std::string(std::get<std::string_view>(value.field))}};
        case 3:
            return {V::Logical{std::get<bool>(value.field)}};
        default:
            return {V::Error{std::string(std::get<std::string_view>(value.field))}};
    }
}

WorkbookChangeDto build_workbook_change(const TaggedValue& value) {
    const auto& f = value.fields;
    using C = WorkbookChangeDto;
    switch (value.variant) {
        case 0:
            // The third field already holds a reduced cell value, so the nested record is built in
            // the same step.
            return {C::SetValue{take_text(f[0]), take_text(f[1]),
                                build_cell_value(std::get<CellValueField>(f[2]))}};
        case 1:
            return {C::SetFormula{take_text(f[0]), take_text(f[1]), take_text(f[2]),
                                  take_optional_text(f[3])}};
        case 2:
            return {C::ClearCell{take_text(f[0]), take_text(f[1])}};
        case 3:
            return {C::SetNumberFormat{take_text(f[0]), take_text(f[1]), take_u32(f[2]),
                                       take_optional_text(f[3]), take_text(f[4])}};
        case 4:
            return {C::AddSheet{take_text(f[0])}};
        case 5:
            return {C::RenameSheet{take_text(f[0]), take_text(f[1])}};
        case 6:
            return {C::SetSheetVisibility{take_text(f[0]), take_text(f[1])}};
        case 7:
            return {C::SetDefinedName{take_text(f[0]), take_optional_text(f[1]), take_text(f[2]),
                                      std::get<bool>(f[3])}};
        case 8:
            return {C::RemoveDefinedName{take_text(f[0]), take_optional_text(f[1])}};
        case 9:
            return {C::SetDateSystem{take_text(f[0])}};
        // Position 10, the last of the union, is taken as the default. A variant added to the
        // table needs its own case, or its fields would be read as calculation hints.
        default:
            return {C::SetCalculationHints{take_optional_text(f[0]), take_optional_u32(f[1]),
                                           take_optional_bool(f[2]), take_optional_bool(f[3]),
                                           take_optional_bool(f[4])}};
    }
}

// Works as build_workbook_change does, but its numbers are positions in table_change_union, so the
// same number means a different change in each.
TableChangeV2Dto build_table_change(const TaggedValue& value) {
    const auto& f = value.fields;
    using T = TableChangeV2Dto;
    switch (value.variant) {
        case 0:
            return {T::RenameTable{take_u32(f[0]), take_text(f[1])}};
        case 1:
            return {T::RenameTableColumn{take_u32(f[0]), take_u32(f[1]), take_text(f[2])}};
        default:
            return {T::ResizeTableRows{take_u32(f[0]), take_u32(f[1]), take_u32(f[2])}};
    }
}

}  // namespace gridmint::interop::edit_shapes
