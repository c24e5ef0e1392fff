/*
 * Writes parsed references back as formula text, and applies edits to source text. The writers
 * push pieces into a TextSink and return true as soon as a write does, which means stop; chains of
 * || therefore run left to right and skip the rest after a stop, and false means the text was
 * written in full. Sheet references are built from a prefix and cell, column or row parts,
 * structured references from items and escaped column names. apply_source_edits stands apart: it
 * checks a whole batch of edits before building a new string.
 */
#include "calculation/rendering.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <numeric>
#include <vector>

#include "calculation/lexer.hpp"

namespace gridmint::calculation::syntax {
namespace {

bool write_decimal(TextSink& sink, std::uint32_t value) {
    std::array<char, 10> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;  // ten digits hold every 32-bit value
    return sink.write(
        std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

bool write_column_letters(TextSink& sink, std::uint32_t column) {
    std::string letters;
    append_column_letters(letters, column);
    return sink.write(letters);
}

// Returns false for a relative part, so the caller's || chain carries on without a "$".
bool write_anchor(TextSink& sink, bool absolute) {
    return absolute && sink.write("$");
}

// These characters have a meaning inside table brackets, so a name containing them gets an
// apostrophe before each.
bool is_escaped_in_column_name(char c) {
    return c == '#' || c == '\'' || c == '@' || c == '[' || c == ']';
}

// Range(a, b) as "[a]:[b]", Single(n) as "[n]", names escaped.
bool write_bracketed_columns(TextSink& sink, const ColumnSelection& columns) {
    if (const auto* range = std::get_if<column_selection::Range>(&columns)) {
        return write_bracketed_column_name(sink, range->first) || sink.write(":") ||
               write_bracketed_column_name(sink, range->last);
    }
    return write_bracketed_column_name(sink, std::get<column_selection::Single>(columns).name);
}

// A column selection that must be written in brackets even standing alone.
bool needs_bracketed_columns(const ColumnSelection& columns) {
    // A range has a colon between two names, so each needs its own brackets.
    if (std::holds_alternative<column_selection::Range>(columns)) return true;
    return needs_outer_brackets(std::get<column_selection::Single>(columns).name);
}

bool write_bracketed_item(TextSink& sink, StructuredItem item) {
    return sink.write("[") || sink.write(structured_item_text(item)) || sink.write("]");
}

// Writes what stands between the outer brackets, in the shortest of three forms: "@" with an
// optional column, a lone item or column selection, or a comma-separated list.
bool write_reference_body(TextSink& sink, const StructuredReference& reference) {
    const auto& items = reference.items;
    const auto& columns = reference.columns;
    if (items.size() == 1 && items.front() == StructuredItem::ThisRow) {
        if (sink.write("@")) return true;
        if (!columns) return false;
        // A plain name follows directly, as in [@Amount]; one with a special character keeps its
        // brackets, as in [@[Net-Price]].
        if (needs_bracketed_columns(*columns)) return write_bracketed_columns(sink, *columns);
        return write_escaped_column_name(sink, std::get<column_selection::Single>(*columns).name);
    }
    // Only one part is present, or none, so the outer brackets serve for it unless the columns
    // need their own.
    if (items.empty() || (!columns && items.size() == 1)) {
        if (columns && needs_bracketed_columns(*columns))
            return write_bracketed_columns(sink, *columns);
        if (items.size() == 1) return sink.write(structured_item_text(items.front()));
        if (columns)
            return write_escaped_column_name(sink,
                                             std::get<column_selection::Single>(*columns).name);
        // Neither items nor columns: the body is empty and the result is Table1[].
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && sink.write(",")) return true;
        if (write_bracketed_item(sink, items[i])) return true;
    }
    // After an item the columns are bracketed even when the name is plain, unlike the forms above.
    return columns && (sink.write(",") || write_bracketed_columns(sink, *columns));
}

// In UTF-8, bytes of the form 10xxxxxx continue a character and never start one.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The end of the text counts as a boundary and is tested first, because text[offset] must not be
// read there.
bool on_character_boundary(std::string_view text, std::uint64_t offset) {
    return offset == 0 || offset == text.size() || !is_continuation_byte(text[offset]);
}

}  // namespace

// Letters have no zero digit, so 1 is taken off before each division. Column 28 gives digit 1,
// "B", then column 1 gives digit 0, "A"; reversed, that is "AB". Column 0 appends nothing.
void append_column_letters(std::string& out, std::uint32_t column) {
    std::array<char, 7> letters{};  // 32-bit columns need at most 7 letters
    std::size_t count = 0;
    while (column > 0) {
        const std::uint32_t digit = (column - 1) % 26;
        letters[count++] = static_cast<char>('A' + digit);
        column = (column - 1) / 26;
    }
    while (count > 0) out += letters[--count];
}

// Each "$" precedes its own part, so column 2 and an absolute row 3 give B$3.
bool write_cell_ref(TextSink& sink, const CellRef& cell) {
    return write_anchor(sink, cell.column_absolute) || write_column_letters(sink, cell.column) ||
           write_anchor(sink, cell.row_absolute) || write_decimal(sink, cell.row);
}

// Joins a 3-D span as "Jan:Mar". A single sheet yields nothing, which lets the caller use the
// sheet name without copying it.
std::optional<std::string> write_name(std::string_view sheet,
                                      const std::optional<std::string>& last_sheet) {
    if (!last_sheet) return std::nullopt;
    std::string text;
    text.reserve(sheet.size() + 1 + last_sheet->size());
    text += sheet;
    text += ':';
    text += *last_sheet;
    return text;
}

bool write_sheet_prefix(TextSink& sink, const expr::Reference& reference) {
    if (!reference.sheet) return false;
    std::optional<std::string> span = write_name(*reference.sheet, reference.last_sheet);
    // The view points into span or the reference, so span must outlive the writes below.
    std::string_view text = span ? std::string_view(*span) : std::string_view(*reference.sheet);
    if (!reference.sheet_quoted) return sink.write(text) || sink.write("!");

    if (sink.write("'")) return true;
    std::size_t from = 0;
    // Quotes inside the name are doubled: for It's the loop writes "It'" and another "'", then the
    // tail adds "s" and "'!", giving 'It''s'!. A span shares one pair of outer quotes.
    for (std::size_t quote = text.find('\''); quote != std::string_view::npos;
         quote = text.find('\'', from)) {
        if (sink.write(text.substr(from, quote + 1 - from)) || sink.write("'")) return true;
        from = quote + 1;
    }
    return sink.write(text.substr(from)) || sink.write("'!");
}

// Corners are written in their stored order and not sorted, so B4:A2 stays as it was.
bool render_name_list(TextSink& sink, const expr::Reference& reference) {
    if (write_sheet_prefix(sink, reference)) return true;
    return std::visit(
        [&](const auto& area) -> bool {
            using T = std::decay_t<decltype(area)>;
            if constexpr (std::is_same_v<T, reference_area::Cell>) {
                return write_cell_ref(sink, area.cell);
            } else if constexpr (std::is_same_v<T, reference_area::CellBlock>) {
                return write_cell_ref(sink, area.first) || sink.write(":") ||
                       write_cell_ref(sink, area.last);
            } else if constexpr (std::is_same_v<T, reference_area::Columns>) {
                return write_anchor(sink, area.first_absolute) ||
                       write_column_letters(sink, area.first) || sink.write(":") ||
                       write_anchor(sink, area.last_absolute) ||
                       write_column_letters(sink, area.last);
            } else {
                return write_anchor(sink, area.first_absolute) || write_decimal(sink, area.first) ||
                       sink.write(":") || write_anchor(sink, area.last_absolute) ||
                       write_decimal(sink, area.last);
            }
        },
        reference.area);
}

// Returns the first sheet name that holds a "[". Having a value is what makes
// resolve_sheet_reference refuse the reference.
std::optional<std::string> write_qualified_name(const expr::Reference& reference) {
    if (!reference.sheet) return std::nullopt;
    if (reference.sheet->find('[') != std::string::npos) return *reference.sheet;
    if (reference.last_sheet && reference.last_sheet->find('[') != std::string::npos)
        return *reference.last_sheet;
    return std::nullopt;
}

bool render_reference(TextSink& sink, const StructuredReference& reference) {
    if (reference.table && sink.write(*reference.table)) return true;
    return sink.write("[") || write_reference_body(sink, reference) || sink.write("]");
}

bool write_escaped_column_name(TextSink& sink, std::string_view name) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!is_escaped_in_column_name(name[i])) continue;
        if (sink.write(name.substr(from, i - from)) || sink.write("'")) return true;
        // Restarts at the special character itself, so it goes out with the next piece, after its
        // apostrophe: a#b becomes a'#b.
        from = i;
    }
    return sink.write(name.substr(from));
}

bool write_bracketed_column_name(TextSink& sink, std::string_view name) {
    return sink.write("[") || write_escaped_column_name(sink, name) || sink.write("]");
}

// This set is wider than the escaped one: a hyphen calls for brackets but no apostrophe.
bool needs_outer_brackets(std::string_view name) {
    static constexpr std::string_view special = "\t\n\r!\"#$%&'()*+,-./:;<=>?@[\\]^_`{}~";
    return name.find_first_of(special) != std::string_view::npos;
}

std::optional<std::uint32_t> parse_column_letters(std::string_view text) {
    return column_from_letters(text);
}

// Offsets are bytes of the original text, and edits may come in any order. The first pass
// validates and sizes the result, the second copies, so a failure returns no partial text.
std::expected<std::string, SourceEditFailure> apply_source_edits(
    std::string_view text, std::span<const SourceEdit> edits) {
    if (edits.empty()) return std::string(text);

    // Order references to the edits, not the edits themselves.
    std::vector<const SourceEdit*> order(edits.size());
    std::transform(edits.begin(), edits.end(), order.begin(),
                   [](const SourceEdit& e) { return &e; });
    // Ties on start go by end, which puts an insertion before a replacement starting at the same
    // offset; that pair is allowed.
    std::stable_sort(order.begin(), order.end(), [](const SourceEdit* a, const SourceEdit* b) {
        return a->start != b->start ? a->start < b->start : a->end < b->end;
    });

    std::uint64_t size = text.size();
    const SourceEdit* previous = nullptr;
    for (const SourceEdit* edit : order) {
        if (edit->start > edit->end || edit->end > text.size())
            return std::unexpected(SourceEditFailure::OutOfRange);
        if (!on_character_boundary(text, edit->start) || !on_character_boundary(text, edit->end))
            return std::unexpected(SourceEditFailure::InsideCharacter);
        if (previous != nullptr) {
            // Two insertions at offset 4 would pass the overlap test, since 4 < 4 is false, so
            // they are caught separately.
            const bool both_insert_here = edit->start == edit->end &&
                                          previous->start == previous->end &&
                                          edit->start == previous->start;
            if (both_insert_here || edit->start < previous->end)
                return std::unexpected(SourceEditFailure::Overlap);
        }
        // Removed ranges do not overlap, so subtracting first cannot go below zero: 10 bytes with
        // 2 to 5 replaced by one byte leave 8.
        size = size - (edit->end - edit->start) + edit->replacement.size();
        previous = edit;
    }

    std::string out;
    out.reserve(size);
    // End of the original text already handled; what lies between it and the next edit is copied
    // unchanged.
    std::uint64_t copied = 0;
    for (const SourceEdit* edit : order) {
        out.append(text.substr(copied, edit->start - copied));
        out += edit->replacement;
        copied = edit->end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace gridmint::calculation::syntax
