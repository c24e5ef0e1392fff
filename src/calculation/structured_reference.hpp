#pragma once

// Structured (table) references: Table1[[#Headers],[Qty]], [@Price], Table1[]. The lexer
// delivers such text whole as one bracketed token; this module splits it into the table
// name, the special items and the column selection, and records where each part stands
// in the text so that renames can replace it in place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gridmint::calculation {

enum class StructuredItem : std::uint8_t {
    All = 0,      // "#All"
    Data = 1,     // "#Data"
    Headers = 2,  // "#Headers"
    Totals = 3,   // "#Totals"
    ThisRow = 4,  // "#This Row", also written as a leading "@"
};

// The canonical text of an item, as written back into formulas.
std::string_view structured_item_text(StructuredItem item);

namespace column_selection {
struct Single {
    std::string name;
    friend bool operator==(const Single&, const Single&) = default;
};
struct Range {
    std::string first;
    std::string last;
    friend bool operator==(const Range&, const Range&) = default;
};
}  // namespace column_selection

// Column names are stored unescaped.
using ColumnSelection = std::variant<column_selection::Single, column_selection::Range>;

// What a structured reference designates. After a successful parse `items` holds at most
// two items, and two items are always Data then Totals, or Headers then Data.
struct StructuredReference {
    std::optional<std::string> table;  // absent for a reference written inside a table
    std::vector<StructuredItem> items;
    std::optional<ColumnSelection> columns;
    friend bool operator==(const StructuredReference&, const StructuredReference&) = default;
};

// Roles of the located pieces of a formula. Tags 0 to 4 are the pieces of a structured
// reference; the others are recorded by the reference parser.
enum class ReferencePieceRole : std::uint8_t {
    TableName = 0,
    Item = 1,        // carries item_index
    Column = 2,      // carries bracketed
    RangeFirst = 3,  // carries bracketed (always 1)
    RangeLast = 4,   // carries bracketed (always 1)
    SheetName = 5,
    LastSheetName = 6,
    NameText = 7,
    WorkbookName = 8,
    ExternalSheetName = 9,
    ExternalLastSheetName = 10,
    CellText = 11,
};

struct ReferencePiece {
    std::uint64_t start = 0;  // byte offsets, end exclusive
    std::uint64_t end = 0;
    ReferencePieceRole role = ReferencePieceRole::TableName;
    std::uint8_t bracketed = 0;
    std::uint16_t item_index = 0;
    friend bool operator==(const ReferencePiece&, const ReferencePiece&) = default;
};

// A parsed reference with its pieces; piece offsets are into the text that was parsed.
struct StructuredReferenceParse {
    StructuredReference reference;
    std::vector<ReferencePiece> pieces;  // in text order
};

// Parses the text of a bracketed token; none when the text is no valid structured
// reference (the caller reports the failure over the whole token).
std::optional<StructuredReferenceParse> parse_structured_reference(std::string_view text);

// Splits at every separator (',' or ':') at bracket depth 0 that no apostrophe escapes.
// Always at least one piece; the pieces are views into `text`.
std::vector<std::string_view> split_top_level(std::string_view text, char separator);

// Removes the apostrophe escapes of a column name; none for an empty name, a stray
// '#', '@', '[' or ']', or an apostrophe that escapes none of "#'@[]".
std::optional<std::string> unescape_column_name(std::string_view text);

// A column name written without its own brackets: refuses the characters that need
// brackets, then unescapes.
std::optional<std::string> parse_bare_column_name(std::string_view text);

}  // namespace gridmint::calculation
