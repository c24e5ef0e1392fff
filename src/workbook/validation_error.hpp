/*
 * Parses the field and suffix columns at compile time into a table of layouts, and defines the
 * value that carries one error. An error starts in make, which holds its arguments against the
 * layout of its kind and puts each in the slot for its type; readers go from the kind back to the
 * same layout, so both sides agree on field positions. model_error wraps a new error for return
 * through std::expected. Because a kind number is a list position, a row put in the middle changes
 * the number of the rows after it.
 */
#pragma once

// The single error type of the workbook model: 74 kinds, each with a fixed kind number
// (its position in the list below), a stable dotted code, a fixed message, typed fields
// and a text-form suffix. The list is the one table of all of that; the enum, the code
// and message lookups, the field layouts and the text and debug forms all come from it.
//
// Field layout column: "name: type, ..." with types u32, u64, char, text and text?
// (optional text), in the order the debug form prints them. Suffix column: what follows
// the message in the text form; {field} stands for a field's value and [...] is written
// only when the kind's optional text field is present.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error_kinds.hpp"

namespace gridmint::workbook {

// clang-format off
#define GRIDMINT_WORKBOOK_MODEL_ERRORS(X) \
    X(RowOutOfRange, "validation.row_out_of_range", "row is outside the supported Excel range", "value: u32", ": {value}") \
    X(ColumnOutOfRange, "validation.column_out_of_range", "column is outside the supported Excel range", "value: u32", ": {value}") \
    X(CellAddressInvalid, "validation.cell_address_invalid", "cell address is not valid A1 notation", "", "") \
    X(RangeStartAfterEnd, "validation.range_start_after_end", "range start must not be after range end", "", "") \
    X(SheetIdZero, "validation.sheet_id_zero", "sheet ID must be greater than zero", "", "") \
    X(SheetNameEmpty, "validation.sheet_name_empty", "sheet name must not be empty", "", "") \
    X(SheetNameTooLong, "validation.sheet_name_too_long", "sheet name exceeds 31 UTF-16 code units", "utf16_len: u64", ": {utf16_len}") \
    X(SheetNameInvalidCharacter, "validation.sheet_name_invalid_character", "sheet name contains an invalid character", "character: char", ": {character}") \
    X(SheetNameApostropheBoundary, "validation.sheet_name_apostrophe_boundary", "sheet name must not begin or end with an apostrophe", "", "") \
    X(DuplicateSheetId, "validation.duplicate_sheet_id", "workbook contains a duplicate sheet ID", "value: u32", ": {value}") \
    X(DuplicateSheetName, "validation.duplicate_sheet_name", "workbook contains a duplicate case-insensitive sheet name", "name: text", ": {name}") \
    X(DuplicateCell, "validation.duplicate_cell", "sheet contains a duplicate cell address", "row: u32, column: u32", ": row {row}, column {column}") \
    X(DefinedNameEmpty, "validation.defined_name_empty", "defined name must not be empty", "", "") \
    X(DefinedNameTooLong, "validation.defined_name_too_long", "defined name exceeds 255 UTF-16 code units", "utf16_len: u64", ": {utf16_len}") \
    X(DefinedNameControlCharacter, "validation.defined_name_control_character", "defined name contains a control character", "character: char", ": {character}") \
    X(DefinedNameUnknownSheet, "validation.defined_name_unknown_sheet", "defined name scope references an unknown sheet", "sheet_id: u32", ": {sheet_id}") \
    X(DuplicateDefinedName, "validation.duplicate_defined_name", "workbook contains a duplicate case-insensitive defined name in one scope", "name: text", ": {name}") \
    X(NonFiniteNumber, "validation.non_finite_number", "cell number must be finite", "", "") \
    X(FormulaEmpty, "validation.formula_empty", "formula text must not be empty", "", "") \
    X(XlsxFormulaHasLeadingEquals, "validation.xlsx_formula_has_leading_equals", "XLSX formula text must not include a leading equals sign", "", "") \
    X(UserFormulaMissingLeadingEquals, "validation.user_formula_missing_leading_equals", "user formula text must begin with an equals sign", "", "") \
    X(SourceIdEmpty, "validation.source_id_empty", "source ID must not be empty", "", "") \
    X(DiagnosticCodeInvalid, "validation.diagnostic_code_invalid", "diagnostic code must use lowercase dotted identifiers", "", "") \
    X(ProviderNameEmpty, "validation.provider_name_empty", "provider name must not be empty", "", "") \
    X(ProviderVersionEmpty, "validation.provider_version_empty", "provider version must not be empty", "", "") \
    X(DiagnosticMessageEmpty, "validation.diagnostic_message_empty", "diagnostic message must not be empty", "", "") \
    X(UnknownSheetId, "validation.unknown_sheet_id", "workbook does not contain the requested sheet ID", "value: u32", ": {value}") \
    X(CellNotFound, "validation.cell_not_found", "workbook does not contain the requested cell", "sheet_id: u32, row: u32, column: u32", ": sheet {sheet_id}, row {row}, column {column}") \
    X(SheetIdExhausted, "validation.sheet_id_exhausted", "workbook cannot allocate another sheet ID", "", "") \
    X(LastVisibleSheet, "validation.last_visible_sheet", "workbook must retain at least one visible sheet", "", "") \
    X(SemanticRevisionExhausted, "validation.semantic_revision_exhausted", "workbook semantic revision is exhausted", "", "") \
    X(PresentationRevisionExhausted, "validation.presentation_revision_exhausted", "workbook presentation revision is exhausted", "", "") \
    X(PhoneticRangeEmpty, "validation.phonetic_range_empty", "phonetic text range start must be less than its end", "start: u32, end: u32", ": {start}..{end}") \
    X(PhoneticRangeOutOfBounds, "validation.phonetic_range_out_of_bounds", "phonetic text range exceeds the base text", "end: u32, base_utf16_len: u32", ": {end} > {base_utf16_len}") \
    X(PhoneticRangeSplitsSurrogate, "validation.phonetic_range_splits_surrogate", "phonetic text range must use UTF-16 character boundaries", "offset: u32", ": {offset}") \
    X(PhoneticRunsOutOfOrder, "validation.phonetic_runs_out_of_order", "phonetic runs must be ordered and non-overlapping", "", "") \
    X(PhoneticTextEmpty, "validation.phonetic_text_empty", "phonetic text must not be empty", "", "") \
    X(PhoneticTextInvalidCharacter, "validation.phonetic_text_invalid_character", "phonetic text contains a character forbidden by XML 1.0", "character: char", ": {character}") \
    X(PhoneticsRequireTextCell, "validation.phonetics_require_text_cell", "phonetic annotations require a literal text cell", "sheet_id: u32, row: u32, column: u32", ": sheet {sheet_id}, row {row}, column {column}") \
    X(PhoneticFontIdUnsupported, "validation.phonetic_font_id_unsupported", "phonetic authoring currently supports only the default font record", "value: u32", ": {value}") \
    X(AnnotatedTextReplacementRequired, "validation.annotated_text_replacement_required", "annotated text must be cleared or replaced atomically", "sheet_id: u32, row: u32, column: u32", ": sheet {sheet_id}, row {row}, column {column}") \
    X(FrozenRowsOutOfRange, "validation.frozen_rows_out_of_range", "frozen row count cannot produce a valid top-left cell", "value: u32", ": {value}") \
    X(FrozenColumnsOutOfRange, "validation.frozen_columns_out_of_range", "frozen column count cannot produce a valid top-left cell", "value: u32", ": {value}") \
    X(BuiltInNumberFormatId, "validation.built_in_number_format_id", "built-in number format ID must be less than 164", "value: u32", ": {value}") \
    X(CustomNumberFormatId, "validation.custom_number_format_id", "custom number format ID must be at least 164", "value: u32", ": {value}") \
    X(NumberFormatCodeEmpty, "validation.number_format_code_empty", "custom number format code must not be empty", "", "") \
    X(TableIdZero, "validation.table_id_zero", "table ID must be greater than zero", "", "") \
    X(TableColumnIdZero, "validation.table_column_id_zero", "table column ID must be greater than zero", "", "") \
    X(TableNameEmpty, "validation.table_name_empty", "table name must not be empty", "", "") \
    X(TableNameTooLong, "validation.table_name_too_long", "table name exceeds 255 UTF-16 code units", "utf16_len: u64", ": {utf16_len}") \
    X(TableNameInvalidCharacter, "validation.table_name_invalid_character", "table name contains an invalid character", "character: char", ": {character}") \
    X(TableNameReferenceConflict, "validation.table_name_reference_conflict", "table name must not be an A1 or R1C1 reference", "", "") \
    X(DuplicateTableDisplayName, "validation.duplicate_table_display_name", "workbook contains a duplicate case-insensitive table display name", "name: text", ": {name}") \
    X(DuplicateTableId, "validation.duplicate_table_id", "workbook contains a duplicate table ID", "id: u32", ": {id}") \
    X(DuplicateTableProgrammaticName, "validation.duplicate_table_programmatic_name", "worksheet contains a duplicate case-insensitive programmatic table name", "name: text", ": {name}") \
    X(TableDisplayNameConflictsWithDefinedName, "validation.table_display_name_conflicts_with_defined_name", "table display name conflicts with a workbook defined name", "name: text", ": {name}") \
    X(TableColumnsEmpty, "validation.table_columns_empty", "table must declare at least one column", "", "") \
    X(TableColumnCountMismatch, "validation.table_column_count_mismatch", "table column count does not match the table range width", "columns: u64, width: u32", ": {columns} columns, width {width}") \
    X(TableColumnNameEmpty, "validation.table_column_name_empty", "table column name must not be empty", "", "") \
    X(TableColumnNameTooLong, "validation.table_column_name_too_long", "table column name exceeds 255 UTF-16 code units", "utf16_len: u64", ": {utf16_len}") \
    X(TableColumnNameInvalidCharacter, "validation.table_column_name_invalid_character", "table column name contains a character forbidden by XML 1.0", "character: char", ": {character}") \
    X(TableColumnNameSpaceBoundary, "validation.table_column_name_space_boundary", "table column name must not begin or end with an ASCII space", "", "") \
    X(DuplicateTableColumnName, "validation.duplicate_table_column_name", "table contains a duplicate case-insensitive column name", "name: text", ": {name}") \
    X(DuplicateTableColumnId, "validation.duplicate_table_column_id", "table contains a duplicate column identifier", "id: u32", ": {id}") \
    X(OverlappingTables, "validation.overlapping_tables", "worksheet contains overlapping table ranges", "sheet_id: u32, first_table_id: u32, second_table_id: u32", ": sheet {sheet_id}, tables {first_table_id} and {second_table_id}") \
    X(TableRowCountsExceedRange, "validation.table_row_counts_exceed_range", "table header and totals rows exceed the table range height", "header_row_count: u32, totals_row_count: u32, height: u32", ": header {header_row_count}, totals {totals_row_count}, height {height}") \
    X(InvalidTableTotalsMetadata, "validation.invalid_table_totals_metadata", "table totals label, function, and formula metadata are inconsistent", "", "") \
    X(UnknownTableId, "validation.unknown_table_id", "workbook does not contain the requested table ID", "value: u32", ": {value}") \
    X(UnknownTableColumnId, "validation.unknown_table_column_id", "table does not contain the requested column ID", "table_id: u32, column_id: u32", ": table {table_id}, column {column_id}") \
    X(TableDataRowsReversed, "validation.table_data_rows_reversed", "table data row start must not be after its end", "first_data_row: u32, last_data_row: u32", ": {first_data_row}..{last_data_row}") \
    X(TableResizeHeaderUnderflow, "validation.table_resize_header_underflow", "table data row start cannot accommodate the declared header rows", "table_id: u32, first_data_row: u32, header_row_count: u32", ": table {table_id}, first data row {first_data_row}, header rows {header_row_count}") \
    X(TableMaterializationCollision, "validation.table_materialization_collision", "table materialization would overwrite non-equivalent worksheet content", "table_id: u32, sheet_id: u32, row: u32, column: u32", ": table {table_id}, sheet {sheet_id}, row {row}, column {column}") \
    X(UnsupportedTableAuthoringMetadata, "validation.unsupported_table_authoring_metadata", "table metadata cannot be preserved safely by this authoring operation", "table_id: u32", ": table {table_id}") \
    X(FormulaRewriteParseFailed, "validation.formula_rewrite_parse_failed", "a formula related to the rename could not be parsed for typed rewriting", "parse_code: text, start: u64, end: u64, owner: text?", ": {parse_code} at {start}..{end}[, owner {owner}]")
// clang-format on

GRIDMINT_ERROR_KINDS(WorkbookModelErrorKind, GRIDMINT_WORKBOOK_MODEL_ERRORS)

inline constexpr std::size_t WORKBOOK_MODEL_ERROR_KIND_COUNT =
    base::kind_count<WorkbookModelErrorKind>();

// The type picks both the compile-time check on an argument and the member it is stored in. U32
// and U64 share the same 64-bit slots and differ just in how wide an argument set_field accepts.
enum class ErrorFieldType : std::uint8_t { U32, U64, Char, Text, OptionalText };

// The name is a view into the string literal of the list row, so it stays valid for the whole
// program and costs no copy.
struct ErrorField {
    std::string_view name;
    // The default has a meaning for no kind: it fills slots past the layout's count, which must
    // not be read as fields.
    ErrorFieldType type = ErrorFieldType::U32;
};

// Two rows use all four places: TableMaterializationCollision and FormulaRewriteParseFailed. The
// number also sizes the array inside each error value, so raising it for a longer row makes all
// errors larger.
inline constexpr std::size_t MAX_ERROR_FIELDS = 4;

// Slots at and after count keep their empty defaults, so a loop over the fields must stop at count
// and not at the array's size.
struct ErrorLayout {
    std::array<ErrorField, MAX_ERROR_FIELDS> fields{};
    std::size_t count = 0;
    std::string_view suffix;
};

namespace detail {

// Reached only while evaluating the layout table at compile time, where calling this
// non-constexpr function turns a malformed row into a compile error.
[[noreturn]] void malformed_error_layout();

// The words are compared whole, so "text?" is told apart from "text" and a stray space makes the
// row malformed. A new field type needs a word here, an enumerator and a branch in set_field.
constexpr ErrorFieldType parse_field_type(std::string_view type) {
    if (type == "u32") return ErrorFieldType::U32;
    if (type == "u64") return ErrorFieldType::U64;
    if (type == "char") return ErrorFieldType::Char;
    if (type == "text") return ErrorFieldType::Text;
    if (type == "text?") return ErrorFieldType::OptionalText;
    malformed_error_layout();
}

// Cuts one field off the front in each round until nothing is left. For "row: u32, column: u32"
// the first separator is at 8, so the first field is "row: u32" and the rest restarts at 10 with
// "column: u32"; the second round finds no separator, takes the rest and ends with count 2. Empty
// text skips the loop and gives a layout with no fields.
constexpr ErrorLayout parse_error_layout(std::string_view fields, std::string_view suffix) {
    ErrorLayout layout;
    layout.suffix = suffix;
    while (!fields.empty()) {
        auto end = fields.find(", ");
        // Without a separator `end` is npos, and substr then takes everything that is left, which
        // is how the last field is read.
        std::string_view field = fields.substr(0, end);
        // The rest is shortened after `field` has been cut from it. Both are views into the same
        // literal, so reassigning `fields` leaves `field` intact.
        fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 2);
        auto colon = field.find(": ");
        // The count is tested before the write below, so a fifth field stops compilation here with
        // the same call as a missing colon.
        if (colon == std::string_view::npos || layout.count == MAX_ERROR_FIELDS)
            malformed_error_layout();
        // Both offsets of two step over the separator and its space: in "row: u32" the colon is at
        // 3, so the name is the first three characters and the type starts at 5.
        layout.fields[layout.count++] = {field.substr(0, colon),
                                         parse_field_type(field.substr(colon + 2))};
    }
    // The suffix is kept as written, with its placeholders unparsed. A field renamed in the layout
    // column must therefore be renamed in the suffix column of the same row too.
    return layout;
}

}  // namespace detail

// Takes all five columns because the list passes them, and uses the last two. The trailing comma
// makes each expansion one element of the array below.
#define GRIDMINT_WORKBOOK_ERROR_LAYOUT_ROW(name, code, message, fields, suffix) \
    detail::parse_error_layout(fields, suffix),

// The rows come out in list order, which is also the order of the enumerators, and that is what
// lets a kind be used directly as an index. Being constexpr, the table forces the parser to run
// during compilation, and being inline it is one object shared by all source files.
inline constexpr ErrorLayout workbook_model_error_layouts[] = {
    GRIDMINT_WORKBOOK_MODEL_ERRORS(GRIDMINT_WORKBOOK_ERROR_LAYOUT_ROW)};

#undef GRIDMINT_WORKBOOK_ERROR_LAYOUT_ROW

// error_layout indexes without a bounds check, so table and enum must have the same length.
static_assert(std::size(workbook_model_error_layouts) == WORKBOOK_MODEL_ERROR_KIND_COUNT);

// The kind must be a real enumerator, since the cast is not checked. The result refers to the
// static table, so it can be kept longer than the error it was asked for, and it can be used in
// constant expressions, as make does.
constexpr const ErrorLayout& error_layout(WorkbookModelErrorKind kind) {
    return workbook_model_error_layouts[static_cast<std::size_t>(kind)];
}

// A plain value that can be copied, moved and compared. It holds room for up to four numbers and
// for one character, one text and one optional text; whatever the kind does not use stays at its
// default. A new kind with two fields of type char, text or text? would need another member,
// because the second would overwrite the first.
class WorkbookModelError {
public:
    using Kind = WorkbookModelErrorKind;

    // Builds an error of kind K from its fields, in layout order. The argument types are
    // checked against the layout at compile time: u32 and u64 fields take unsigned
    // integers that fit without narrowing, char fields a char32_t, text fields anything a
    // std::string is made from, optional text fields a std::optional<std::string>.
    template <Kind K, class... Args>
    static WorkbookModelError make(Args&&... args) {
        static_assert(sizeof...(Args) == error_layout(K).count,
                      "wrong number of fields for this error kind");
        WorkbookModelError error(K);
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (error.set_field<error_layout(K).fields[I].type>(I, std::forward<Args>(args)), ...);
        }
        (std::index_sequence_for<Args...>{});
        return error;
    }

    Kind kind() const { return kind_; }
    // Code and message are looked up from the kind on each call and not stored, so a change to the
    // list reaches them without touching this class.
    std::string_view code() const { return base::error_code(kind_); }
    std::string_view message() const { return base::error_message(kind_); }
    const ErrorLayout& layout() const { return error_layout(kind_); }

    // Field access. `number` takes a field position or name of a u32 or u64 field; the
    // other accessors give the kind's one char, text or optional text field. Asking for
    // a field the kind does not have is a programming error (std::logic_error).
    std::uint64_t number(std::size_t field) const;
    // Names are those of the layout column, such as "utf16_len". Reading by name keeps working
    // when the fields of a row change places; reading by position does not.
    std::uint64_t number(std::string_view field_name) const;
    char32_t character() const;
    const std::string& text_field() const;
    const std::optional<std::string>& optional_text_field() const;

    // The display text: the message followed by the kind's suffix.
    std::string text() const;
    void append_text(std::string& out) const;

    // Kind name and fields, for internal failure texts only.
    std::string debug() const;

    // Compares all members, kind first. That works without looking at the layout because slots a
    // kind does not use hold the same defaults in both errors.
    friend bool operator==(const WorkbookModelError&, const WorkbookModelError&) = default;

private:
    // Private, so new errors come from make and have the fields of their kind filled in.
    explicit WorkbookModelError(Kind kind) : kind_(kind) {}

    // T comes from the layout and A from the caller. `if constexpr` drops the branches for other
    // types, so a text argument never has to compile as a number.
    template <ErrorFieldType T, class A>
    void set_field(std::size_t field, A&& value) {
        using V = std::remove_cvref_t<A>;
        // Both widths go to the same array; the asserts below are where they part.
        if constexpr (T == ErrorFieldType::U32 || T == ErrorFieldType::U64) {
            // bool counts as unsigned in the standard trait, so it is excluded by name. A bare
            // literal such as 3 is a signed int and is refused; 3u is accepted.
            static_assert(std::is_unsigned_v<V> && !std::is_same_v<V, bool>,
                          "numeric error fields take unsigned integers");
            // The test is on the type and not on the value: a 64-bit std::size_t is refused for a
            // u32 field even if it holds 5, so the caller has to convert it knowingly.
            static_assert(T == ErrorFieldType::U64 || sizeof(V) <= sizeof(std::uint32_t),
                          "a u32 error field must not be given a wider integer");
            // The index is the position among all fields and not among the numeric ones, so the
            // slot of a text or char field stays 0.
            numbers_[field] = value;
        } else if constexpr (T == ErrorFieldType::Char) {
            // The type must be exact, since a char or an integer would otherwise convert without
            // notice and be taken for a code point.
            static_assert(std::is_same_v<V, char32_t>, "char error fields take a char32_t");
            character_ = value;
        } else if constexpr (T == ErrorFieldType::Text) {
            // An rvalue string is moved in and anything else is copied, so the error owns its text
            // and does not depend on the caller's buffer.
            text_ = std::string(std::forward<A>(value));
        } else {
            // An empty optional and an optional holding an empty string stay different here, and
            // the bracketed part of the suffix depends on presence and not on length.
            optional_text_ = std::optional<std::string>(std::forward<A>(value));
        }
    }

    // Decides which of the members below carry meaning; they can't be read correctly without it.
    Kind kind_;
    char32_t character_ = 0;
    std::array<std::uint64_t, MAX_ERROR_FIELDS> numbers_{};  // indexed by field position
    std::string text_;
    // Absent both for kinds without such a field and for errors made without a value; the layout
    // tells the two apart.
    std::optional<std::string> optional_text_;
};

// std::unexpected of a freshly made error, for `return model_error<Kind::X>(...);`.
template <WorkbookModelErrorKind K, class... Args>
std::unexpected<WorkbookModelError> model_error(Args&&... args) {
    // The result converts to any std::expected whose error type can be made from
    // WorkbookModelError, so the same call serves functions that can also report cancellation.
    return std::unexpected(WorkbookModelError::make<K>(std::forward<Args>(args)...));
}

// The kind number, 0 to 73.
inline std::uint8_t kind_index(const WorkbookModelError& error) {
    // The cast loses nothing while the list has at most 256 kinds.
    return static_cast<std::uint8_t>(error.kind());
}

// The code of a kind number; a number past the last kind is a programming error.
std::string_view validation_error_code(std::uint8_t kind_index);

}  // namespace gridmint::workbook
