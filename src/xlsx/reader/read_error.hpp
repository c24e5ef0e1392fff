/*
 * Defines the error that reader functions return, the records that describe underlying failures,
 * and the configurable limits with their defaults. Two macro lists are the source of the rest: one
 * yields the error kinds with their codes and messages, the other the limit fields, their keys and
 * their values. A reader function picks a kind, may attach a detail or a cause such as a
 * Utf8Error, and returns the XlsxReadError inside std::unexpected. Limits travel separately as an
 * XlsxReadLimits, and ReadLimitError names a limit that was given as zero.
 */
#pragma once

// The one fatal error of opening and reading a SpreadsheetML package, the reader's limits
// and the error of a limit given as zero. This header is a leaf: the package layer and
// every part reader include it.

#include "base/error_kinds.hpp"
#include "base/sourced_error.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace gridmint::xlsx::reader {

// Each row gives the enumerator, its dotted code and its message, so a new kind is added here and
// nowhere else in this header. The code is "xlsx." and the enumerator in lower case with
// underscores, as in TooManySheets and "xlsx.too_many_sheets". Every row but the last ends in a
// backslash, so appending a row means adding one to the row before. A kind need not identify one
// limit: the phonetic reader reports TooManyPhoneticRuns for both the per-item and the
// workbook-wide count.
#define GRIDMINT_XLSX_READ_ERRORS(X)                                                              \
    X(Io, "xlsx.io", "failed to read XLSX input")                                                 \
    X(InvalidZip, "xlsx.invalid_zip", "invalid ZIP archive")                                      \
    X(ArchiveTooLarge, "xlsx.archive_too_large",                                                  \
      "archive byte length exceeds the configured limit")                                         \
    X(TooManyEntries, "xlsx.too_many_entries", "ZIP entry count exceeds the configured limit")    \
    X(EntryTooLarge, "xlsx.entry_too_large",                                                      \
      "uncompressed ZIP entry exceeds the configured limit")                                      \
    X(TotalUncompressedTooLarge, "xlsx.total_uncompressed_too_large",                             \
      "total uncompressed ZIP size exceeds the configured limit")                                 \
    X(DeclaredSizeMismatch, "xlsx.declared_size_mismatch",                                        \
      "ZIP entry size disagrees with the declared central-directory size")                        \
    X(CompressionRatioExceeded, "xlsx.compression_ratio_exceeded",                                \
      "ZIP entry compression ratio exceeds the configured limit")                                 \
    X(OverlappingEntries, "xlsx.overlapping_entries",                                             \
      "ZIP entries have overlapping compressed data")                                             \
    X(EncryptedEntry, "xlsx.encrypted_entry", "encrypted ZIP entries are not supported")          \
    X(UnsupportedCompression, "xlsx.unsupported_compression",                                     \
      "ZIP compression method is not supported")                                                  \
    X(InvalidPartName, "xlsx.invalid_part_name", "invalid package part name")                     \
    X(DuplicatePart, "xlsx.duplicate_part", "duplicate normalized package part")                  \
    X(MissingPart, "xlsx.missing_part", "required package part is missing")                       \
    X(InvalidXml, "xlsx.invalid_xml", "invalid XML in required package part")                     \
    X(XmlDepthExceeded, "xlsx.xml_depth_exceeded",                                                \
      "XML nesting depth exceeds the configured limit")                                           \
    X(XmlAttributesExceeded, "xlsx.xml_attributes_exceeded",                                      \
      "XML attribute count exceeds the configured limit")                                         \
    X(ForbiddenXmlConstruct, "xlsx.forbidden_xml_construct",                                      \
      "forbidden XML construct in required package part")                                         \
    X(InvalidContentTypes, "xlsx.invalid_content_types",                                          \
      "invalid package content type declarations")                                                \
    X(InvalidRelationships, "xlsx.invalid_relationships",                                         \
      "invalid package relationship declarations")                                                \
    X(MissingWorkbookRelationship, "xlsx.missing_workbook_relationship",                          \
      "workbook relationship is missing")                                                         \
    X(DuplicateWorkbookRelationship, "xlsx.duplicate_workbook_relationship",                      \
      "multiple workbook relationships are present")                                              \
    X(ExternalWorkbookRelationship, "xlsx.external_workbook_relationship",                        \
      "workbook relationship is external")                                                        \
    X(InvalidRelationshipTarget, "xlsx.invalid_relationship_target",                              \
      "relationship target escapes the package")                                                  \
    X(MissingWorksheetRelationship, "xlsx.missing_worksheet_relationship",                        \
      "worksheet relationship is missing")                                                        \
    X(UnsupportedContentType, "xlsx.unsupported_content_type",                                    \
      "package part content type is not supported")                                               \
    X(InvalidWorkbook, "xlsx.invalid_workbook", "invalid workbook metadata")                      \
    X(TooManySheets, "xlsx.too_many_sheets", "workbook sheet count exceeds the configured limit") \
    X(MissingSheetRelationship, "xlsx.missing_sheet_relationship",                                \
      "workbook sheet relationship does not resolve to a worksheet")                              \
    X(InvalidSharedStrings, "xlsx.invalid_shared_strings", "invalid shared string table")         \
    X(TooManySharedStrings, "xlsx.too_many_shared_strings",                                       \
      "shared string count exceeds the configured limit")                                         \
    X(SharedStringTooLarge, "xlsx.shared_string_too_large",                                       \
      "decoded shared string exceeds the configured limit")                                       \
    X(TotalSharedStringsTooLarge, "xlsx.total_shared_strings_too_large",                          \
      "combined decoded shared strings exceed the configured limit")                              \
    X(InvalidStyles, "xlsx.invalid_styles", "invalid workbook styles")                            \
    X(InvalidStyleIndex, "xlsx.invalid_style_index", "cell style index is out of range")          \
    X(InvalidWorksheet, "xlsx.invalid_worksheet", "invalid worksheet metadata")                   \
    X(InvalidCellReference, "xlsx.invalid_cell_reference", "invalid worksheet cell reference")    \
    X(TooManyCellsInSheet, "xlsx.too_many_cells_in_sheet",                                        \
      "worksheet cell count exceeds the configured limit")                                        \
    X(TooManyCells, "xlsx.too_many_cells", "workbook cell count exceeds the configured limit")    \
    X(UnsupportedCellType, "xlsx.unsupported_cell_type", "worksheet cell type is not supported")  \
    X(InvalidCellValue, "xlsx.invalid_cell_value", "worksheet cell value is invalid")             \
    X(InvalidDefinedName, "xlsx.invalid_defined_name", "workbook defined name is invalid")        \
    X(TooManyDefinedNames, "xlsx.too_many_defined_names",                                         \
      "workbook defined name count exceeds the configured limit")                                 \
    X(FormulaTooLarge, "xlsx.formula_too_large",                                                  \
      "decoded formula text exceeds the configured limit")                                        \
    X(TotalFormulaBytesTooLarge, "xlsx.total_formula_bytes_too_large",                            \
      "combined materialized formula text exceeds the configured limit")                          \
    X(InvalidFormulaMetadata, "xlsx.invalid_formula_metadata", "formula metadata is invalid")     \
    X(InvalidCellMetadata, "xlsx.invalid_cell_metadata", "cell metadata is invalid")              \
    X(InvalidPhoneticMetadata, "xlsx.invalid_phonetic_metadata", "phonetic metadata is invalid")  \
    X(TooManyPhoneticRuns, "xlsx.too_many_phonetic_runs",                                         \
      "phonetic run count exceeds the configured limit")                                          \
    X(PhoneticTextTooLarge, "xlsx.phonetic_text_too_large",                                       \
      "decoded phonetic text exceeds the configured limit")                                       \
    X(TotalPhoneticTextTooLarge, "xlsx.total_phonetic_text_too_large",                            \
      "combined decoded phonetic text exceeds the configured limit")                              \
    X(TooManyAnnotatedCells, "xlsx.too_many_annotated_cells",                                     \
      "annotated cell count exceeds the configured limit")                                        \
    X(InvalidFrozenPane, "xlsx.invalid_frozen_pane", "frozen pane metadata is invalid")           \
    X(TooManyMergedRanges, "xlsx.too_many_merged_ranges",                                         \
      "workbook merged-range count exceeds the configured limit")                                 \
    X(TooManyTables, "xlsx.too_many_tables", "workbook table count exceeds the configured limit") \
    X(TooManyTableColumns, "xlsx.too_many_table_columns",                                         \
      "table column count exceeds the configured limit")                                          \
    X(TableNameTooLarge, "xlsx.table_name_too_large",                                             \
      "table name exceeds the configured byte limit")                                             \
    X(TooManyTableFilterItems, "xlsx.too_many_table_filter_items",                                \
      "table filter item count exceeds the configured limit")                                     \
    X(TableFilterTextTooLarge, "xlsx.table_filter_text_too_large",                                \
      "table filter and sort text exceeds the configured byte limit")

// Expands the list into the XlsxReadErrorKind enum, so it has to stand after the list and before
// the first use of the type below. base::error_code and base::kind_name take these kinds.
GRIDMINT_ERROR_KINDS(XlsxReadErrorKind, GRIDMINT_XLSX_READ_ERRORS)

// The dotted code of a kind ("xlsx.invalid_zip").
constexpr std::string_view xlsx_error_code(XlsxReadErrorKind kind) {
    return base::error_code(kind);
}

// Causes are kept behind the shared interface of base/sourced_error.hpp.
using base::CauseOf;
using base::ErrorCause;
// Defined by base::CauseError alone, so exactly the same types satisfy both, and reader templates
// can name the constraint without the base prefix.
template <class E>
concept CauseError = base::CauseError<E>;

// A capacity reservation that could not be satisfied.
struct AllocationFailure {
    // A size in bytes, not a number of elements, since text() prints it as such: 4096 gives
    // "memory allocation of 4096 bytes failed".
    std::uint64_t requested_bytes = 0;
    std::string text() const;
};

// A failure of the byte source underneath a read.
struct IoError {
    // The complete wording of the failure. text() returns it without a prefix, so whoever fills it
    // must make it understandable by itself; an empty message gives an empty text.
    std::string message;
    std::string text() const { return message; }
};

// Bytes that are not well-formed UTF-8: `valid_up_to` bytes decode, then a malformed
// sequence of `error_length` bytes (0 when the input ends inside a sequence).
struct Utf8Error {
    // Doubles as the index of the first malformed byte, counted from 0. For the bytes 41 42 FF it
    // is 2: two bytes decode and the one at index 2 does not.
    std::uint64_t valid_up_to = 0;
    // check_utf8 sets 0 to 4, because a lead byte asks for at most four bytes. Zero is not an
    // empty error but a separate case, and text() chooses its "incomplete" wording by it.
    std::uint8_t error_length = 0;
    std::string text() const;
    // Two errors are equal when both position and length agree, so a truncated sequence differs
    // from a malformed one at the same index.
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks a byte sequence; none when it is well-formed UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// Owned bytes that failed to decode, kept with the decoding error.
struct InvalidUtf8Bytes {
    // A std::string used as a byte container. It holds input that failed to decode, so it must not
    // be passed on as UTF-8 text. Owning the bytes lets the record outlive the buffer they were
    // read from.
    std::string bytes;
    // Its positions refer to the bytes kept beside it, so the two must be set together: the first
    // valid_up_to bytes are the part that decodes.
    Utf8Error error;
    // Reports the position and length of the problem but leaves out the bytes themselves, which
    // keeps malformed UTF-8 out of messages.
    std::string text() const { return error.text(); }
};

// The kind, detail, source id and cause are reached through base::SourcedError, which takes this
// class as a template argument; this class adds construction and debug(). Callers build an error
// in one expression, as the phonetic reader does when it chains with_cause or with_detail onto a
// fresh error. Code that must react to a failure can branch on kind(), while detail and cause
// explain the particular case.
class XlsxReadError : public base::SourcedError<XlsxReadError, XlsxReadErrorKind> {
public:
    // Explicit, so a bare kind does not turn into an error by itself: returning
    // std::unexpected(kind) from a function whose error type is XlsxReadError does not compile,
    // and the error has to be built on purpose.
    explicit XlsxReadError(XlsxReadErrorKind kind) : SourcedError(kind) {}
    // Does the same as the constructor, in the form of a function that can be named or passed
    // where a constructor cannot.
    static XlsxReadError create(XlsxReadErrorKind kind) { return XlsxReadError(kind); }

    // Developer-facing form: the record name and its fields code, detail, source_id, cause.
    std::string debug() const;
};

// The 27 reader limits: key and built-in default, in field order. A count or size
// greater than its limit is refused; a value equal to it passes. The defaults admit a
// worksheet of 1,000,000 rows x 10 columns of numbers and formulas: its part is about
// 460 MB (550 MB with full-precision cached values), its archive some 90 to 200 MB
// deflated and the part's size stored, as the canonical writer stores it.
#define GRIDMINT_XLSX_READ_LIMITS(X)            \
    X(max_archive_bytes, 1073741824)            \
    X(max_entries, 10000)                       \
    X(max_entry_uncompressed_bytes, 1073741824) \
    X(max_total_uncompressed_bytes, 2147483648) \
    X(max_compression_ratio, 200)               \
    X(max_xml_depth, 128)                       \
    X(max_xml_attributes, 256)                  \
    X(max_sheets, 1024)                         \
    X(max_cells_per_sheet, 12000000)            \
    X(max_cells, 20000000)                      \
    X(max_shared_strings, 2000000)              \
    X(max_shared_string_bytes, 1048576)         \
    X(max_total_shared_string_bytes, 268435456) \
    X(max_defined_names, 100000)                \
    X(max_formula_bytes, 1048576)               \
    X(max_total_formula_bytes, 268435456)       \
    X(max_merged_ranges, 100000)                \
    X(max_tables, 10000)                        \
    X(max_table_columns, 16384)                 \
    X(max_table_name_bytes, 1024)               \
    X(max_table_filter_items, 100000)           \
    X(max_table_filter_text_bytes, 16777216)    \
    X(max_phonetic_runs_per_cell, 32768)        \
    X(max_total_phonetic_runs, 2000000)         \
    X(max_annotated_cells, 2000000)             \
    X(max_phonetic_text_bytes, 1048576)         \
    X(max_total_phonetic_text_bytes, 268435456)

// A default-constructed object carries the built-in defaults, and a caller overrides single fields
// by assignment. Fields ending in _bytes are sizes in bytes: 1048576 is 1 MiB and 268435456 is 256
// MiB. The fields, values() and keys() all expand from one list, so their order agrees without
// further care, but field_count is written by hand. A new row must raise it too: with too small a
// count the arrays do not compile, and with too large a one they end in a zero value and an empty
// key.
struct XlsxReadLimits {
// The semicolon belongs to this macro because the list puts no separator between its rows; the
// versions for values() and keys() supply a comma instead. Each helper macro is undefined right
// after use, so it does not leak into files that include this header.
#define GRIDMINT_READ_LIMIT_FIELD(key, value) std::uint64_t key = value;
    // The row X(max_sheets, 1024) becomes the field "std::uint64_t max_sheets = 1024;". The fixed
    // 64-bit type matters for max_total_uncompressed_bytes, whose default of 2147483648 is one
    // more than a signed 32-bit integer can hold.
    GRIDMINT_XLSX_READ_LIMITS(GRIDMINT_READ_LIMIT_FIELD)
#undef GRIDMINT_READ_LIMIT_FIELD

    static constexpr std::size_t field_count = 27;
    // The fields in order, for code that walks them (checks, fingerprints, copies).
    std::array<std::uint64_t, field_count> values() const;
    // Pairs with values() by index: keys()[7] is "max_sheets" and values()[7] is that field, 1024
    // by default. A check for zero limits can walk both arrays together and hand the key to
    // ReadLimitError::zero. The names come from stringizing the row's key, so renaming a field
    // also renames its key. They view string literals, which live as long as the program, so a key
    // may be stored without copying.
    static constexpr std::array<std::string_view, field_count> keys() {
        return {
#define GRIDMINT_READ_LIMIT_KEY(key, value) std::string_view(#key),
            GRIDMINT_XLSX_READ_LIMITS(GRIDMINT_READ_LIMIT_KEY)
#undef GRIDMINT_READ_LIMIT_KEY
        };
    }
    // Compares the limits field by field, so a row added to the list takes part in the comparison
    // without a change here.
    friend bool operator==(const XlsxReadLimits&, const XlsxReadLimits&) = default;
};

// A read limit handed over as zero; `name` is the limit's key.
struct ReadLimitError {
    // Holds the one case this error has. debug() prints this record's name, not ReadLimitError, so
    // its output begins with "ZeroLimit {".
    struct ZeroLimit {
        // A view that owns nothing: the characters must outlive the error. An entry of
        // XlsxReadLimits::keys() or a string literal meets this; a view of a temporary string
        // would dangle by the time text() reads it.
        std::string_view name;
        // string_view compares characters, not addresses, so equal names from different storage
        // make equal errors.
        friend bool operator==(const ZeroLimit&, const ZeroLimit&) = default;
    };
    ZeroLimit zero_limit;

    // Just records the name. It neither looks at a limit's value nor checks that the name is a
    // known key, so the caller must have found the zero first.
    static ReadLimitError zero(std::string_view name) { return ReadLimitError{ZeroLimit{name}}; }
    std::string text() const;
    // Quotes the name in the form of a record, for logs and tests, where text() gives a sentence
    // for the person who set the limit.
    std::string debug() const;
    friend bool operator==(const ReadLimitError&, const ReadLimitError&) = default;
};

// The decimal text of an unsigned count, for details and messages.
std::string decimal(std::uint64_t value);

}  // namespace gridmint::xlsx::reader
