#pragma once

// The text side of references: parsed references and table references written back as
// formula text, sheet prefixes in the form the formula wrote them, column letters and
// escaped table column names, and the application of byte-range edits to formula text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calculation/structured_reference.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::syntax {

// Where the renderers write, piece by piece. `write` answers true when the write failed;
// the renderers stop at the first failure and answer true themselves.
class TextSink {
public:
    virtual ~TextSink() = default;
    [[nodiscard]] virtual bool write(std::string_view text) = 0;
};

// A sink that appends to a string and never fails.
class StringSink final : public TextSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool write(std::string_view text) override {
        out_ += text;
        return false;
    }

private:
    std::string& out_;
};

// A `Reference` payload as A1 text, with its sheet prefix; corners as written (B2:A1 stays).
[[nodiscard]] bool render_name_list(TextSink& sink, const expr::Reference& reference);

// "Sheet!", "Sheet1:Sheet3!" or, for a prefix that was written quoted, "'Q1 Data:Q4 Data'!"
// with apostrophes doubled. Writes nothing for a reference without a sheet.
[[nodiscard]] bool write_sheet_prefix(TextSink& sink, const expr::Reference& reference);

// "$" anchors, column letters, row.
[[nodiscard]] bool write_cell_ref(TextSink& sink, const CellRef& cell);

// Bijective base 26: 1 "A", 26 "Z", 27 "AA", 16384 "XFD"; nothing for 0.
void append_column_letters(std::string& out, std::uint32_t column);

// "first:last" when the last sheet name is present, none otherwise.
std::optional<std::string> write_name(std::string_view sheet,
                                      const std::optional<std::string>& last_sheet);

// The sheet name (or else the last sheet name) that contains "[", naming a sheet of
// another workbook; none when neither does or the reference has no sheet.
std::optional<std::string> write_qualified_name(const expr::Reference& reference);

// A structured reference as formula text: Sales[Amount], Sales[[#Totals],[Amount]], [@Qty].
[[nodiscard]] bool render_reference(TextSink& sink, const StructuredReference& reference);

// An apostrophe before each of # ' @ [ ].
[[nodiscard]] bool write_escaped_column_name(TextSink& sink, std::string_view name);

// "[" escaped name "]".
[[nodiscard]] bool write_bracketed_column_name(TextSink& sink, std::string_view name);

// Whether a column name must stand in its own brackets: it holds a tab, a line break or
// one of the ASCII punctuation characters other than space and "|".
bool needs_outer_brackets(std::string_view name);

// The column number of 1 to 3 ASCII letters (either case) up to XFD, none otherwise.
std::optional<std::uint32_t> parse_column_letters(std::string_view text);

// One byte-range replacement in formula text; start == end inserts.
struct SourceEdit {
    std::string replacement;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const SourceEdit&, const SourceEdit&) = default;
};

enum class SourceEditFailure : std::uint8_t {
    OutOfRange = 0,       // a range is inverted or ends beyond the text
    InsideCharacter = 1,  // a range boundary falls inside a UTF-8 character
    Overlap = 2,          // two ranges overlap, or two insertions share a position
};

// The text with every edit applied, or why the edits do not fit it. Edits are taken in
// (start, end) order, equal ranges in their given order; an edit may start where the
// previous one ends. All edits are checked before the result is built in one pass.
std::expected<std::string, SourceEditFailure> apply_source_edits(std::string_view text,
                                                                 std::span<const SourceEdit> edits);

}  // namespace gridmint::calculation::syntax
