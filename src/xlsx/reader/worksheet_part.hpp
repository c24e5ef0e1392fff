#pragma once

// One worksheet part read into its new sheet in a single forward pass: the cells of
// "sheetData" (values, formulas with their shared-formula groups, saved results, styles),
// the merged ranges, the primary sheet view with its frozen pane, and the relationship
// ids of the sheet's table parts. As other readers take them, a cell without a reference
// is the one after the cell before it in its row (the row's first for its first), a row
// without a number the one after the row before it, and an empty value of a typed cell a
// blank cell; a dated cell's ISO 8601 text is its serial in the workbook's date system.

#include "workbook/sheet.hpp"
#include "xlsx/reader/diagnostics.hpp"
#include "xlsx/reader/metadata_part.hpp"
#include "xlsx/reader/presentation.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/reader/shared_strings.hpp"
#include "xlsx/reader/styles_part.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace gridmint::xlsx::reader {

// The counters that run across all worksheets of one read.
struct WorkbookReadCounters {
    std::uint64_t cells = 0;
    std::uint64_t formula_bytes = 0;
    std::uint64_t merged_ranges = 0;
    std::uint64_t tables = 0;
    PhoneticCounters phonetic;  // continued from the shared-string part
    // Uncompressed bytes of the parts read so far, set by the package reader before each
    // worksheet: a shared-formula follower adds what its cell would grow by written out in
    // full, so a sheet of followers is held to the size limits of its written form.
    std::uint64_t uncompressed_bytes = 0;
};

// The texts of the inline-string (and str) cells of one read by their characters, so that the
// cells holding the same text share one object, as the cells that name one shared-string item do:
// a file written without a shared-string table (as streaming writers make them) repeats a
// column's few words, a region or a category, once per cell. At most `capacity` distinct
// texts are kept; a text met after that many others is made as it came.
class InlineTexts {
public:
    static constexpr std::size_t capacity = 65'536;

    workbook::CellValue text(std::string_view characters);

private:
    // Keys view the characters of the texts they map to.
    std::unordered_map<std::string_view, workbook::CellValue::SharedText> texts_;
};

struct WorksheetInputs {
    const StylesTable& styles;
    const SharedStringTable* shared_strings = nullptr;  // none without a shared-string part
    const CellMetadataTable* cell_metadata = nullptr;   // none without a metadata part
    // What a dated cell's ISO 8601 text counts its serial from.
    workbook::DateSystem date_system = workbook::DateSystem::Excel1900;
    InlineTexts* inline_texts = nullptr;  // none: each inline text is made as it came
};

std::expected<void, XlsxReadError> read_worksheet_xml(
    std::string_view bytes, std::string_view part_name, const XlsxReadLimits& limits,
    const WorksheetInputs& inputs, workbook::Sheet& sheet, WorkbookReadCounters& counters,
    PresentationMetadata& presentation, std::vector<ReadDiagnostic>& diagnostics,
    std::vector<std::string>& table_part_ids);

// What a formula cell's cached value decodes to. An undecoded value keeps why and the
// text the package stored (the value text, else the inline string's text).
namespace saved_result {
inline constexpr std::string_view kUnsupportedType = "xlsx.saved_result.unsupported_type";
inline constexpr std::string_view kInvalid = "xlsx.saved_result.invalid";

struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
};
struct Decoded {
    workbook::CellValue value;
    friend bool operator==(const Decoded&, const Decoded&) = default;
};
struct Undecoded {
    std::string_view code;  // kUnsupportedType or kInvalid
    std::string raw;
    friend bool operator==(const Undecoded&, const Undecoded&) = default;
};
}  // namespace saved_result
using SavedResult =
    std::variant<saved_result::Absent, saved_result::Decoded, saved_result::Undecoded>;

// The saved result of a formula cell of `type` (as written) with its value text and its
// inline string's text (null for none); never fails: a value that does not decode, the
// shared string part missing included, is undecoded. An empty value is no saved result.
SavedResult decode_saved_result(std::string_view type, const std::optional<std::string>& value_text,
                                const std::string* inline_text,
                                const SharedStringTable* shared_strings,
                                const PartReadContext& context,
                                workbook::DateSystem date_system = workbook::DateSystem::Excel1900);

// A1 reference of one cell, either case, no "$"; InvalidCellReference with the text as
// detail otherwise.
std::expected<workbook::CellAddress, XlsxReadError> parse_cell_reference(
    std::string_view text, std::string_view part_name);

}  // namespace gridmint::xlsx::reader
