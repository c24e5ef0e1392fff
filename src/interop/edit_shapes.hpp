#pragma once

// The shapes of the edit contract's tagged unions: for each union its variants, each with
// its "kind" word and its fields in declaration order (the order of the array form and of
// the field lists in messages). The JSON decoder (requests.cpp) matches JSON values against
// these shapes; the Python binding reads the same shapes straight from the caller's
// objects. Both build the records from the decoded fields with the functions below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "interop/requests.hpp"

namespace gridmint::interop::edit_shapes {

enum class FieldType : std::uint8_t {
    Text,
    OptionalText,
    U32,
    OptionalU32,
    Bool,
    OptionalBool,
    F64,
    CellValue
};

constexpr bool is_optional(FieldType type) {
    return type == FieldType::OptionalText || type == FieldType::OptionalU32 ||
           type == FieldType::OptionalBool;
}

struct FieldSpec {
    std::string_view name;
    FieldType type;
};

struct VariantShape {
    std::string_view word;
    std::string_view name;
    std::span<const FieldSpec> fields;
    bool ignores_other_keys = false;  // the blank cell value
};

struct UnionShape {
    std::string_view name;
    std::span<const VariantShape> variants;
};

namespace detail {
using F = FieldType;
inline constexpr FieldSpec set_value_fields[] = {
    {"sheet", F::Text}, {"address", F::Text}, {"value", F::CellValue}};
inline constexpr FieldSpec set_formula_fields[] = {{"sheet", F::Text},
                                                   {"address", F::Text},
                                                   {"formula", F::Text},
                                                   {"dynamic_range", F::OptionalText}};
inline constexpr FieldSpec clear_cell_fields[] = {{"sheet", F::Text}, {"address", F::Text}};
inline constexpr FieldSpec set_number_format_fields[] = {{"sheet", F::Text},
                                                         {"address", F::Text},
                                                         {"id", F::U32},
                                                         {"code", F::OptionalText},
                                                         {"format_kind", F::Text}};
inline constexpr FieldSpec add_sheet_fields[] = {{"name", F::Text}};
inline constexpr FieldSpec rename_sheet_fields[] = {{"sheet", F::Text}, {"new_name", F::Text}};
inline constexpr FieldSpec set_sheet_visibility_fields[] = {{"sheet", F::Text},
                                                            {"visibility", F::Text}};
inline constexpr FieldSpec set_defined_name_fields[] = {
    {"name", F::Text}, {"scope_sheet", F::OptionalText}, {"formula", F::Text}, {"hidden", F::Bool}};
inline constexpr FieldSpec remove_defined_name_fields[] = {{"name", F::Text},
                                                           {"scope_sheet", F::OptionalText}};
inline constexpr FieldSpec set_date_system_fields[] = {{"date_system", F::Text}};
inline constexpr FieldSpec set_calculation_hints_fields[] = {
    {"mode", F::OptionalText},
    {"calculation_id", F::OptionalU32},
    {"full_calculation_on_load", F::OptionalBool},
    {"force_full_calculation", F::OptionalBool},
    {"iterative_calculation", F::OptionalBool}};

inline constexpr VariantShape workbook_change_variants[] = {
    {"set_value", "SetValue", set_value_fields},
    {"set_formula", "SetFormula", set_formula_fields},
    {"clear_cell", "ClearCell", clear_cell_fields},
    {"set_number_format", "SetNumberFormat", set_number_format_fields},
    {"add_sheet", "AddSheet", add_sheet_fields},
    {"rename_sheet", "RenameSheet", rename_sheet_fields},
    {"set_sheet_visibility", "SetSheetVisibility", set_sheet_visibility_fields},
    {"set_defined_name", "SetDefinedName", set_defined_name_fields},
    {"remove_defined_name", "RemoveDefinedName", remove_defined_name_fields},
    {"set_date_system", "SetDateSystem", set_date_system_fields},
    {"set_calculation_hints", "SetCalculationHints", set_calculation_hints_fields},
};

inline constexpr FieldSpec rename_table_fields[] = {{"table_id", F::U32},
                                                    {"new_display_name", F::Text}};
inline constexpr FieldSpec rename_table_column_fields[] = {
    {"table_id", F::U32}, {"column_id", F::U32}, {"new_name", F::Text}};
inline constexpr FieldSpec resize_table_rows_fields[] = {
    {"table_id", F::U32}, {"first_data_row", F::U32}, {"last_data_row", F::U32}};

inline constexpr VariantShape table_change_variants[] = {
    {"rename_table", "RenameTable", rename_table_fields},
    {"rename_table_column", "RenameTableColumn", rename_table_column_fields},
    {"resize_table_rows", "ResizeTableRows", resize_table_rows_fields},
};

inline constexpr FieldSpec cell_value_fields_number[] = {{"value", F::F64}};
inline constexpr FieldSpec cell_value_fields_text[] = {{"value", F::Text}};
inline constexpr FieldSpec cell_value_fields_logical[] = {{"value", F::Bool}};

inline constexpr VariantShape cell_value_variants[] = {
    {"blank", "Blank", {}, true},
    {"number", "Number", cell_value_fields_number},
    {"text", "Text", cell_value_fields_text},
    {"logical", "Logical", cell_value_fields_logical},
    {"error", "Error", cell_value_fields_text},
};
}  // namespace detail

inline constexpr UnionShape workbook_change_union{"WorkbookChangeDto",
                                                  detail::workbook_change_variants};
inline constexpr UnionShape table_change_union{"TableChangeV2Dto", detail::table_change_variants};
inline constexpr UnionShape cell_value_union{"WritableCellValueDto", detail::cell_value_variants};

inline constexpr std::size_t MAX_VARIANT_FIELDS = 5;

// A decoded cell value: its variant in cell_value_union and its one field, none for a
// blank.
struct CellValueField {
    std::size_t variant = 0;
    std::variant<std::monostate, std::string_view, bool, double> field;
};

// A decoded field: none (an optional field not given), or the value of the field's type.
// A text is a view of the decoder's input, which outlives the record built from it.
using FieldValue =
    std::variant<std::monostate, std::string_view, std::uint32_t, bool, double, CellValueField>;

// A variant of a union with its decoded fields, by position in the variant's field list.
// Every required field holds a value of its type. It owns nothing, so the decoders pass it
// on as plain bytes, once per change of a batch.
struct TaggedValue {
    std::size_t variant = 0;
    std::array<FieldValue, MAX_VARIANT_FIELDS> fields{};
};
static_assert(std::is_trivially_copyable_v<TaggedValue>);

// A decoded cell value (of cell_value_union) as the field of the change that holds it.
CellValueField cell_value_field(const TaggedValue& value);
WritableCellValueDto build_cell_value(const CellValueField& value);
WorkbookChangeDto build_workbook_change(const TaggedValue& value);
TableChangeV2Dto build_table_change(const TaggedValue& value);

}  // namespace gridmint::interop::edit_shapes
