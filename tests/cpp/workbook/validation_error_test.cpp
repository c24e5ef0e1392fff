/*
 * Pins down what WorkbookModelError shows to its callers: the number, name, code and message of
 * its kinds, the text and debug forms, and how stored fields are read back. kKinds lists the
 * expected values kind by kind, and the later tests build errors through make with the fields of
 * one kind and compare whole strings. The text form is the fixed message followed by a suffix made
 * from the fields, while the debug form prints the kind name with named fields. Both forms share
 * the quoting of single characters.
 */
#include "workbook/validation_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using gridmint::workbook::kind_index;
using gridmint::workbook::validation_error_code;
using gridmint::workbook::WorkbookModelError;
using Kind = gridmint::workbook::WorkbookModelErrorKind;
namespace base = gridmint::base;

// One expected row for a kind. The rows stand in number order from 0 to 73, which a new kind has
// to continue at the end if existing numbers are to hold.
struct KindRow {
    // Cast to the enum in the test, so it is the enumerator's value.
    unsigned number;
    std::string_view name;
    std::string_view code;
    // The fixed part of the text form; the field values that text() adds after a colon are not
    // included.
    std::string_view message;
};

// The codes and messages reach callers unchanged; this table is their contract.
constexpr KindRow kKinds[] = {
    {0, "RowOutOfRange", "validation.row_out_of_range", "row is outside the supported Excel range"},
    {1, "ColumnOutOfRange", "validation.column_out_of_range",
     "column is outside the supported Excel range"},
    {2, "CellAddressInvalid", "validation.cell_address_invalid",
     "cell address is not valid A1 notation"},
    {3, "RangeStartAfterEnd", "validation.range_start_after_end",
     "range start must not be after range end"},
    {4, "SheetIdZero", "validation.sheet_id_zero", "sheet ID must be greater than zero"},
    {5, "SheetNameEmpty", "validation.sheet_name_empty", "sheet name must not be empty"},
    {6, "SheetNameTooLong", "validation.sheet_name_too_long",
     "sheet name exceeds 31 UTF-16 code units"},
    {7, "SheetNameInvalidCharacter", "validation.sheet_name_invalid_character",
     "sheet name contains an invalid character"},
    {8, "SheetNameApostropheBoundary", "validation.sheet_name_apostrophe_boundary",
     "sheet name must not begin or end with an apostrophe"},
    {9, "DuplicateSheetId", "validation.duplicate_sheet_id",
     "workbook contains a duplicate sheet ID"},
    {10, "DuplicateSheetName", "validation.duplicate_sheet_name",
     "workbook contains a duplicate case-insensitive sheet name"},
    {11, "DuplicateCell", "validation.duplicate_cell", "sheet contains a duplicate cell address"},
    {12, "DefinedNameEmpty", "validation.defined_name_empty", "defined name must not be empty"},
    {13, "DefinedNameTooLong", "validation.defined_name_too_long",
     "defined name exceeds 255 UTF-16 code units"},
    {14, "DefinedNameControlCharacter", "validation.defined_name_control_character",
     "defined name contains a control character"},
    {15, "DefinedNameUnknownSheet", "validation.defined_name_unknown_sheet",
     "defined name scope references an unknown sheet"},
    {16, "DuplicateDefinedName", "validation.duplicate_defined_name",
     "workbook contains a duplicate case-insensitive defined name in one scope"},
    {17, "NonFiniteNumber", "validation.non_finite_number", "cell number must be finite"},
    {18, "FormulaEmpty", "validation.formula_empty", "formula text must not be empty"},
    {19, "XlsxFormulaHasLeadingEquals", "validation.xlsx_formula_has_leading_equals",
     "XLSX formula text must not include a leading equals sign"},
    {20, "UserFormulaMissingLeadingEquals", "validation.user_formula_missing_leading_equals",
     "user formula text must begin with an equals sign"},
    {21, "SourceIdEmpty", "validation.source_id_empty", "source ID must not be empty"},
    {22, "DiagnosticCodeInvalid", "validation.diagnostic_code_invalid",
     "diagnostic code must use lowercase dotted identifiers"},
    {23, "ProviderNameEmpty", "validation.provider_name_empty", "provider name must not be empty"},
    {24, "ProviderVersionEmpty", "validation.provider_version_empty",
     "provider version must not be empty"},
    {25, "DiagnosticMessageEmpty", "validation.diagnostic_message_empty",
     "diagnostic message must not be empty"},
    {26, "UnknownSheetId", "validation.unknown_sheet_id",
     "workbook does not contain the requested sheet ID"},
    {27, "CellNotFound", "validation.cell_not_found",
     "workbook does not contain the requested cell"},
    {28, "SheetIdExhausted", "validation.sheet_id_exhausted",
     "workbook cannot allocate another sheet ID"},
    {29, "LastVisibleSheet", "validation.last_visible_sheet",
     "workbook must retain at least one visible sheet"},
    {30, "SemanticRevisionExhausted", "validation.semantic_revision_exhausted",
     "workbook semantic revision is exhausted"},
    {31, "PresentationRevisionExhausted", "validation.presentation_revision_exhausted",
     "workbook presentation revision is exhausted"},
    {32, "PhoneticRangeEmpty", "validation.phonetic_range_empty",
     "phonetic text range start must be less than its end"},
    {33, "PhoneticRangeOutOfBounds", "validation.phonetic_range_out_of_bounds",
     "phonetic text range exceeds the base text"},
    {34, "PhoneticRangeSplitsSurrogate", "validation.phonetic_range_splits_surrogate",
     "phonetic text range must use UTF-16 character boundaries"},
    {35, "PhoneticRunsOutOfOrder", "validation.phonetic_runs_out_of_order",
     "phonetic runs must be ordered and non-overlapping"},
    {36, "PhoneticTextEmpty", "validation.phonetic_text_empty", "phonetic text must not be empty"},
    {37, "PhoneticTextInvalidCharacter", "validation.phonetic_text_invalid_character",
     "phonetic text contains a character forbidden by XML 1.0"},
    {38, "PhoneticsRequireTextCell", "validation.phonetics_require_text_cell",
     "phonetic annotations require a literal text cell"},
    {39, "PhoneticFontIdUnsupported", "validation.phonetic_font_id_unsupported",
     "phonetic authoring currently supports only the default font record"},
    {40, "AnnotatedTextReplacementRequired", "validation.annotated_text_replacement_required",
     "annotated text must be cleared or replaced atomically"},
    {41, "FrozenRowsOutOfRange", "validation.frozen_rows_out_of_range",
     "frozen row count cannot produce a valid top-left cell"},
    {42, "FrozenColumnsOutOfRange", "validation.frozen_columns_out_of_range",
     "frozen column count cannot produce a valid top-left cell"},
    {43, "BuiltInNumberFormatId", "validation.built_in_number_format_id",
     "built-in number format ID must be less than 164"},
    {44, "CustomNumberFormatId", "validation.custom_number_format_id",
     "custom number format ID must be at least 164"},
    {45, "NumberFormatCodeEmpty", "validation.number_format_code_empty",
     "custom number format code must not be empty"},
    {46, "TableIdZero", "validation.table_id_zero", "table ID must be greater than zero"},
    {47, "TableColumnIdZero", "validation.table_column_id_zero",
     "table column ID must be greater than zero"},
    {48, "TableNameEmpty", "validation.table_name_empty", "table name must not be empty"},
    {49, "TableNameTooLong", "validation.table_name_too_long",
     "table name exceeds 255 UTF-16 code units"},
    {50, "TableNameInvalidCharacter", "validation.table_name_invalid_character",
     "table name contains an invalid character"},
    {51, "TableNameReferenceConflict", "validation.table_name_reference_conflict",
     "table name must not be an A1 or R1C1 reference"},
    {52, "DuplicateTableDisplayName", "validation.duplicate_table_display_name",
     "workbook contains a duplicate case-insensitive table display name"},
    {53, "DuplicateTableId", "validation.duplicate_table_id",
     "workbook contains a duplicate table ID"},
    {54, "DuplicateTableProgrammaticName", "validation.duplicate_table_programmatic_name",
     "worksheet contains a duplicate case-insensitive programmatic table name"},
    {55, "TableDisplayNameConflictsWithDefinedName",
     "validation.table_display_name_conflicts_with_defined_name",
     "table display name conflicts with a workbook defined name"},
    {56, "TableColumnsEmpty", "validation.table_columns_empty",
     "table must declare at least one column"},
    {57, "TableColumnCountMismatch", "validation.table_column_count_mismatch",
     "table column count does not match the table range width"},
    {58, "TableColumnNameEmpty", "validation.table_column_name_empty",
     "table column name must not be empty"},
    {59, "TableColumnNameTooLong", "validation.table_column_name_too_long",
     "table column name exceeds 255 UTF-16 code units"},
    {60, "TableColumnNameInvalidCharacter", "validation.table_column_name_invalid_character",
     "table column name contains a character forbidden by XML 1.0"},
    {61, "TableColumnNameSpaceBoundary", "validation.table_column_name_space_boundary",
     "table column name must not begin or end with an ASCII space"},
    {62, "DuplicateTableColumnName", "validation.duplicate_table_column_name",
     "table contains a duplicate case-insensitive column name"},
    {63, "DuplicateTableColumnId", "validation.duplicate_table_column_id",
     "table contains a duplicate column identifier"},
    {64, "OverlappingTables", "validation.overlapping_tables",
     "worksheet contains overlapping table ranges"},
    {65, "TableRowCountsExceedRange", "validation.table_row_counts_exceed_range",
     "table header and totals rows exceed the table range height"},
    {66, "InvalidTableTotalsMetadata", "validation.invalid_table_totals_metadata",
     "table totals label, function, and formula metadata are inconsistent"},
    {67, "UnknownTableId", "validation.unknown_table_id",
     "workbook does not contain the requested table ID"},
    {68, "UnknownTableColumnId", "validation.unknown_table_column_id",
     "table does not contain the requested column ID"},
    {69, "TableDataRowsReversed", "validation.table_data_rows_reversed",
     "table data row start must not be after its end"},
    {70, "TableResizeHeaderUnderflow", "validation.table_resize_header_underflow",
     "table data row start cannot accommodate the declared header rows"},
    {71, "TableMaterializationCollision", "validation.table_materialization_collision",
     "table materialization would overwrite non-equivalent worksheet content"},
    {72, "UnsupportedTableAuthoringMetadata", "validation.unsupported_table_authoring_metadata",
     "table metadata cannot be preserved safely by this authoring operation"},
    {73, "FormulaRewriteParseFailed", "validation.formula_rewrite_parse_failed",
     "a formula related to the rename could not be parsed for typed rewriting"},
};

TEST(WorkbookModelError, EveryKindHasItsNumberCodeAndMessage) {
    // Stops the test when a kind was added or removed without its row, since the loop below goes
    // through the rows and would not notice a kind that has none.
    ASSERT_EQ(std::size(kKinds), gridmint::workbook::WORKBOOK_MODEL_ERROR_KIND_COUNT);
    std::set<std::string_view> codes;
    for (const KindRow& row : kKinds) {
        // Adds the kind name to a failure in this round, as the checks themselves would show just
        // the differing strings.
        SCOPED_TRACE(row.name);
        // The row number picks the kind, so swapping two enumerators makes the names differ even
        // if their codes and messages moved along with them.
        auto kind = static_cast<Kind>(row.number);
        // These three lookups take the kind itself, without an error object, so no field values
        // have to be made up for them.
        EXPECT_EQ(base::kind_name(kind), row.name);
        EXPECT_EQ(base::error_code(kind), row.code);
        EXPECT_EQ(base::error_message(kind), row.message);
        // The code can also be looked up from the bare index; both ways have to agree.
        EXPECT_EQ(validation_error_code(static_cast<std::uint8_t>(row.number)), row.code);
        // insert reports false in second when the code is already in the set, which would leave
        // callers unable to tell two kinds apart by code.
        EXPECT_TRUE(codes.insert(row.code).second) << "code shared by two kinds";
    }
    // Kinds end at 73, so 74 is the first index without a code, and it must throw instead of
    // reading past the end.
    EXPECT_THROW(validation_error_code(74), std::logic_error);
}

TEST(WorkbookModelError, KindIndexFollowsKindOrder) {
    EXPECT_EQ(kind_index(WorkbookModelError::make<Kind::RowOutOfRange>(0u)), 0);
    // 46 is the row number of TableIdZero above: the index comes from the kind, whether or not it
    // carries fields.
    EXPECT_EQ(kind_index(WorkbookModelError::make<Kind::TableIdZero>()), 46);
    // The stored parse code is spelled like the code of kind 0, yet the error's own code must come
    // from its kind, 73.
    auto rewrite = WorkbookModelError::make<Kind::FormulaRewriteParseFailed>(
        "validation.row_out_of_range", 1u, 2u, std::optional<std::string>("Sheet1!A1"));
    EXPECT_EQ(kind_index(rewrite), 73);
    EXPECT_EQ(validation_error_code(kind_index(rewrite)),
              "validation.formula_rewrite_parse_failed");
}

struct TextCase {
    WorkbookModelError error;
    std::string_view text;
};

TEST(WorkbookModelError, TextFormIsMessageThenSuffix) {
    using E = WorkbookModelError;
    // A kind without fields, such as CellAddressInvalid, ends after the message with no colon. 1
    // << 40 is 1099511627776, more than 32 bits hold, so a length must be kept and printed in 64
    // bits. Table id 4294967295 must come out unsigned and not as -1. The suffix depends on the
    // kind: 4..4 for a range, 9 > 8 for an excess, and labelled values such as row 5, column 2. An
    // absent owner drops the owner part together with its comma.
    const TextCase cases[] = {
        {E::make<Kind::RowOutOfRange>(0u), "row is outside the supported Excel range: 0"},
        {E::make<Kind::ColumnOutOfRange>(16385u),
         "column is outside the supported Excel range: 16385"},
        {E::make<Kind::CellAddressInvalid>(), "cell address is not valid A1 notation"},
        {E::make<Kind::OverlappingTables>(1u, 3u, 7u),
         "worksheet contains overlapping table ranges: sheet 1, tables 3 and 7"},
        {E::make<Kind::TableNameInvalidCharacter>(U' '),
         "table name contains an invalid character: ' '"},
        {E::make<Kind::SheetNameTooLong>(std::uint64_t{1} << 40),
         "sheet name exceeds 31 UTF-16 code units: 1099511627776"},
        // Names are shown exactly as written: no quotes, escapes or case change.
        {E::make<Kind::DuplicateSheetName>("Q1 \"Data\"\n"),
         "workbook contains a duplicate case-insensitive sheet name: Q1 \"Data\"\n"},
        {E::make<Kind::DuplicateCell>(5u, 2u),
         "sheet contains a duplicate cell address: row 5, column 2"},
        {E::make<Kind::CellNotFound>(2u, 10u, 4u),
         "workbook does not contain the requested cell: sheet 2, row 10, column 4"},
        {E::make<Kind::PhoneticRangeEmpty>(4u, 4u),
         "phonetic text range start must be less than its end: 4..4"},
        {E::make<Kind::PhoneticRangeOutOfBounds>(9u, 8u),
         "phonetic text range exceeds the base text: 9 > 8"},
        {E::make<Kind::TableColumnCountMismatch>(std::uint64_t{3}, 4u),
         "table column count does not match the table range width: 3 columns, width 4"},
        {E::make<Kind::TableRowCountsExceedRange>(1u, 1u, 1u),
         "table header and totals rows exceed the table range height: header 1, totals 1, "
         "height 1"},
        {E::make<Kind::UnknownTableColumnId>(6u, 2u),
         "table does not contain the requested column ID: table 6, column 2"},
        {E::make<Kind::TableResizeHeaderUnderflow>(6u, 1u, 2u),
         "table data row start cannot accommodate the declared header rows: table 6, first "
         "data row 1, header rows 2"},
        {E::make<Kind::TableMaterializationCollision>(6u, 1u, 3u, 4u),
         "table materialization would overwrite non-equivalent worksheet content: table 6, "
         "sheet 1, row 3, column 4"},
        {E::make<Kind::UnsupportedTableAuthoringMetadata>(4294967295u),
         "table metadata cannot be preserved safely by this authoring operation: table "
         "4294967295"},
        // A failed source edit: fixed code, empty span, no owner.
        {E::make<Kind::FormulaRewriteParseFailed>("formula.rewrite.source_edit", 0u, 0u,
                                                  std::nullopt),
         "a formula related to the rename could not be parsed for typed rewriting: "
         "formula.rewrite.source_edit at 0..0"},
        {E::make<Kind::FormulaRewriteParseFailed>("formula.parse.unexpected_token",
                                                  std::uint64_t{3}, std::uint64_t{7},
                                                  std::optional<std::string>("Sheet1!B2")),
         "a formula related to the rename could not be parsed for typed rewriting: "
         "formula.parse.unexpected_token at 3..7, owner Sheet1!B2"},
    };
    for (const TextCase& c : cases) {
        // text() gives the form as a string of its own; append_text below must add the same
        // characters.
        EXPECT_EQ(c.error.text(), c.text);
        // Starts from a non-empty string, because append_text has to add to what is there and not
        // replace it.
        std::string appended = "x";
        c.error.append_text(appended);
        EXPECT_EQ(appended, "x" + std::string(c.text));
    }
}

struct QuoteCase {
    // A whole code point, so that characters outside the 16-bit range, such as U+1F600, fit in one
    // value.
    char32_t character;
    // Includes the surrounding single quotes, so the form of the letter a is three characters
    // long.
    std::string_view quoted;
    std::string_view why;
};

TEST(WorkbookModelError, CharacterFieldsAreQuotedAndEscaped) {
    // The expected strings carry C++ escaping of their own: the backslash case stands for four
    // characters, a quote, two backslashes and a quote. NUL, tab, carriage return and line feed
    // have short escapes, while the other escaped code points use braced lower-case hex without
    // leading zeros, such as 7f. The combining accent U+0301 is escaped, since it would join onto
    // the opening quote, but the ready-made U+00E9 is shown as itself.
    const QuoteCase cases[] = {
        {U'a', "'a'", "letter as itself"},
        {U'"', "'\"'", "double quote not escaped"},
        {U'\'', "'\\''", "single quote escaped"},
        {U'\\', "'\\\\'", "backslash escaped"},
        {U'\0', "'\\0'", "NUL"},
        {U'\t', "'\\t'", "tab"},
        {U'\r', "'\\r'", "carriage return"},
        {U'\n', "'\\n'", "line feed"},
        {U'\x01', "'\\u{1}'", "control character in hex without leading zeros"},
        {U'\x7f', "'\\u{7f}'", "DEL, lower-case hex"},
        {U'\u0301', "'\\u{301}'", "combining acute accent (grapheme extend)"},
        {U'\u200b', "'\\u{200b}'", "zero-width space (format character)"},
        {U'\u00a0', "'\\u{a0}'", "no-break space"},
        {U'\ue000', "'\\u{e000}'", "private use"},
        {U'\U0010FFFF', "'\\u{10ffff}'", "noncharacter at the top of the range"},
        {U'\u00e9', "'\u00e9'", "accented letter as itself"},
        {U'\U0001F600', "'\U0001F600'", "emoji as itself"},
    };
    // This kind's message with the colon and space that text() puts before the suffix.
    const std::string prefix = "sheet name contains an invalid character: ";
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(c.why);
        auto error = WorkbookModelError::make<Kind::SheetNameInvalidCharacter>(c.character);
        EXPECT_EQ(error.text(), prefix + std::string(c.quoted));
        // The debug form uses the same quoted character, placed under its field name.
        EXPECT_EQ(error.debug(),
                  "SheetNameInvalidCharacter { character: " + std::string(c.quoted) + " }");
    }
}

TEST(WorkbookModelError, DebugFormNamesKindAndFields) {
    using E = WorkbookModelError;
    // With no fields the braces are left out as well.
    EXPECT_EQ(E::make<Kind::SheetIdZero>().debug(), "SheetIdZero");
    EXPECT_EQ(E::make<Kind::CellNotFound>(1u, 2u, 3u).debug(),
              "CellNotFound { sheet_id: 1, row: 2, column: 3 }");
    // In a string the double quote is escaped and the single quote is not, the reverse of the
    // character form. The line feed and combining accent are escaped here, though text() prints
    // names as written.
    EXPECT_EQ(E::make<Kind::DuplicateSheetName>("a\"b'\n\u0301").debug(),
              "DuplicateSheetName { name: \"a\\\"b'\\n\\u{301}\" }");
    // An absent owner is still listed, as None, whereas the text form leaves it out.
    EXPECT_EQ(E::make<Kind::FormulaRewriteParseFailed>("c", 1u, 2u, std::nullopt).debug(),
              "FormulaRewriteParseFailed { parse_code: \"c\", start: 1, end: 2, owner: None }");
    // A present owner is wrapped in Some and quoted, so it cannot be confused with a missing one,
    // even if its text were None.
    EXPECT_EQ(
        E::make<Kind::FormulaRewriteParseFailed>("c", 1u, 2u, std::optional<std::string>("T[x]"))
            .debug(),
        "FormulaRewriteParseFailed { parse_code: \"c\", start: 1, end: 2, owner: "
        "Some(\"T[x]\") }");
}

TEST(WorkbookModelError, FieldsReadBackAndCompare) {
    auto error = WorkbookModelError::make<Kind::OverlappingTables>(1u, 3u, 7u);
    EXPECT_EQ(error.number("sheet_id"), 1u);
    // A field is read by name or by zero-based position: number(2) is the third field, the second
    // table id.
    EXPECT_EQ(error.number(2), 7u);
    // value is not a field of this kind, so the name lookup throws instead of giving a default
    // such as 0.
    EXPECT_THROW(error.number("value"), std::logic_error);
    // The kind holds numbers alone, so asking for a character is a misuse of the same sort and
    // throws too.
    EXPECT_THROW(error.character(), std::logic_error);
    EXPECT_EQ(error, WorkbookModelError::make<Kind::OverlappingTables>(1u, 3u, 7u));
    // Comparison depends on the order of the fields; make does not sort the two table ids, so 3, 7
    // and 7, 3 are different errors.
    EXPECT_NE(error, WorkbookModelError::make<Kind::OverlappingTables>(1u, 7u, 3u));

    // The code is passed here as a std::string and elsewhere as a literal; make accepts both.
    auto rewrite = WorkbookModelError::make<Kind::FormulaRewriteParseFailed>(
        std::string("formula.lex.bad"), 1u, 2u, std::optional<std::string>("Name"));
    // The two texts have separate readers: this one gives the parse code and the optional one the
    // owner.
    EXPECT_EQ(rewrite.text_field(), "formula.lex.bad");
    EXPECT_EQ(rewrite.optional_text_field(), "Name");
    // The span is read under the names start and end, the same ones the debug form prints.
    EXPECT_EQ(rewrite.number("end"), 2u);
}

}  // namespace
