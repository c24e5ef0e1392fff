/*
 * Rewrites formula text character by character so that the relative references of a shared formula
 * fit another cell. The two public functions turn a pair of cells into signed row and column
 * distances, and one scanner walks the text once from left to right. At each position it copies
 * quoted or bracketed stretches whole, tries to read a reference, or copies one character. The
 * parsers only report what they found and where it ends, and the writers apply the distance or
 * refuse. Output is written as the scan goes, so a refusal can come after part of the text is
 * already in the buffer.
 */
#include "xlsx/reader/shared_formula.hpp"

#include "workbook/address.hpp"

#include <algorithm>

namespace gridmint::xlsx::reader {

namespace {

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_non_ascii(char c) {
    return (static_cast<unsigned char>(c) & 0x80) != 0;
}
// Characters that, standing just before a position, mean that the position is inside a longer word
// and cannot start a reference.
bool is_word(char c) {
    return is_letter(c) || is_digit(c) || c == '$' || c == '.' || c == '\\' || c == '_' ||
           is_non_ascii(c);
}
// Characters that, standing just after a candidate, show that it was something else: "(" makes
// "LOG10(" a function call, and "!" makes "B2!" a sheet name.
bool is_continuation(char c) {
    return is_letter(c) || is_digit(c) || c == '!' || c == '(' || c == '.' || c == '[' ||
           c == '\\' || c == '_';
}
bool is_name(char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '\\' || c == '_';
}

// Returns the position one past the closing quote, or none when the text ends first. A doubled
// quote is an escaped one and does not close: in "a""b", opened at 0, the pair at 2 and 3 is
// stepped over and the quote at 5 closes, giving 6.
std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t open, char quote) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != quote) continue;
        if (i + 1 < text.size() && text[i + 1] == quote) {
            ++i;
            continue;
        }
        return i + 1;
    }
    return std::nullopt;
}

// One half of a reference. The end is the position after its last character, where the next parser
// goes on, and the value counts from 1.
struct Part {
    std::size_t end;
    std::uint32_t value;
    bool absolute;
};

std::optional<Part> parse_column_part(std::string_view text, std::size_t q) {
    bool absolute = q < text.size() && text[q] == '$';
    std::size_t i = q + (absolute ? 1 : 0);
    const std::size_t start = i;
    while (i < text.size() && is_letter(text[i])) ++i;
    const std::size_t letters = i - start;
    // At most three letters also keeps the sum below small: "ZZZ" is 18278, far from overflowing.
    if (letters < 1 || letters > 3) return std::nullopt;
    std::uint32_t column = 0;
    for (std::size_t k = start; k < i; ++k) {
        const char c = text[k];
        // Base 26 with digits from 1 to 26 and no zero, in either case: "AB" is 1 * 26 + 2 = 28.
        column = column * 26 + static_cast<std::uint32_t>((c >= 'a' ? c - 'a' : c - 'A') + 1);
    }
    if (column > workbook::MAX_COLUMN) return std::nullopt;
    return Part{i, column, absolute};
}

std::optional<Part> parse_row_part(std::string_view text, std::size_t q) {
    bool absolute = q < text.size() && text[q] == '$';
    std::size_t i = q + (absolute ? 1 : 0);
    const std::size_t start = i;
    std::uint64_t row = 0;
    while (i < text.size() && is_digit(text[i])) {
        row = row * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Checked after each digit, so that a long run of digits is refused before the 64-bit
        // value can overflow.
        if (row > UINT32_MAX) return std::nullopt;
        ++i;
    }
    // A bare "$", no digits and row 0 are refused here, so "A0" stays plain text.
    if (i == start || row < 1 || row > workbook::MAX_ROW) return std::nullopt;
    return Part{i, static_cast<std::uint32_t>(row), absolute};
}

bool ends_reference(std::string_view text, std::size_t pos) {
    return pos >= text.size() || !is_continuation(text[pos]);
}

bool write_column(std::string& out, const Part& part, std::int64_t distance) {
    if (part.absolute) {
        out.push_back('$');
        append_column_letters(out, part.value);
        return true;
    }
    // Signed arithmetic lets a move past the first column show as a value below 1: column 2 moved
    // by -3 is -1 and is refused instead of wrapping round.
    const std::int64_t moved = static_cast<std::int64_t>(part.value) + distance;
    if (moved < 1 || moved > workbook::MAX_COLUMN) return false;
    append_column_letters(out, static_cast<std::uint32_t>(moved));
    return true;
}

bool write_row(std::string& out, const Part& part, std::int64_t distance) {
    if (part.absolute) {
        out.push_back('$');
        out.append(std::to_string(part.value));
        return true;
    }
    const std::int64_t moved = static_cast<std::int64_t>(part.value) + distance;
    if (moved < 1 || moved > workbook::MAX_ROW) return false;
    out.append(std::to_string(moved));
    return true;
}

// Whether the cell that ends at `pos` is the first sheet of a span such as "A1:B2!C3".
bool starts_sheet_span(std::string_view text, std::size_t pos) {
    // The part after the colon may be a quoted or a plain name, and only a "!" directly behind it
    // makes this a span of sheets. In "A1:B2" no "!" follows, so both ends are ordinary cells.
    if (pos >= text.size() || text[pos] != ':') return false;
    std::size_t i = pos + 1;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
        auto closed = find_closing_quote(text, i, text[i]);
        if (!closed) return false;
        i = *closed;
    } else {
        while (i < text.size() && is_name(text[i])) ++i;
        if (i >= text.size()) return false;
    }
    return i < text.size() && text[i] == '!';
}

// The text with relative references moved by the distances; false when a moved
// reference leaves the grid or a quote or bracket is not closed.
bool shift_into(std::string& out, std::string_view text, std::int64_t row_distance,
                std::int64_t column_distance) {
    // Everything before this position is already in the output, and each branch below moves it
    // forward by at least one character.
    std::size_t p = 0;
    while (p < text.size()) {
        const char c = text[p];
        if (c == '"' || c == '\'') {
            auto closed = find_closing_quote(text, p, c);
            if (!closed) return false;
            out.append(text.substr(p, *closed - p));
            p = *closed;
            continue;
        }
        // The first "]" ends the copy. In "T[[A1],[B2]]" the stretch "[[A1]" is copied, the comma
        // passes as plain text, "[B2]" is copied in turn and the last "]" is plain again, so
        // neither name is shifted.
        if (c == '[') {
            const std::size_t close = text.find(']', p + 1);
            if (close == std::string_view::npos) return false;
            out.append(text.substr(p, close + 1 - p));
            p = close + 1;
            continue;
        }
        // Looks back at the source, not at the output. Without this test the "A1" at the end of
        // "Rate_A1" would be moved like a cell.
        if (p > 0 && is_word(text[p - 1])) {
            out.push_back(c);
            ++p;
            continue;
        }
        // Column range, row range, then cell.
        if (auto first = parse_column_part(text, p);
            first && first->end < text.size() && text[first->end] == ':') {
            // If the second half does not end here, as in "A:B1", nothing has been written yet and
            // the later attempts start again from the same position.
            if (auto second = parse_column_part(text, first->end + 1);
                second && ends_reference(text, second->end)) {
                if (!write_column(out, *first, column_distance)) return false;
                out.push_back(':');
                if (!write_column(out, *second, column_distance)) return false;
                p = second->end;
                continue;
            }
        }
        // A number counts as a row only in a pair: "2:4" moved by 3 rows becomes "5:7", while a
        // lone 10 falls through as a constant.
        if (auto first = parse_row_part(text, p);
            first && first->end < text.size() && text[first->end] == ':') {
            if (auto second = parse_row_part(text, first->end + 1);
                second && ends_reference(text, second->end)) {
                if (!write_row(out, *first, row_distance)) return false;
                out.push_back(':');
                if (!write_row(out, *second, row_distance)) return false;
                p = second->end;
                continue;
            }
        }
        if (auto column_part = parse_column_part(text, p)) {
            if (auto row_part = parse_row_part(text, column_part->end);
                row_part && ends_reference(text, row_part->end)) {
                // In "A1:B2!C3" the "A1" is a sheet name and is copied as it stands. "B2" then
                // fails because of the "!" behind it, and only "C3" is moved.
                if (starts_sheet_span(text, row_part->end)) {
                    out.append(text.substr(p, row_part->end - p));
                } else {
                    if (!write_column(out, *column_part, column_distance)) return false;
                    if (!write_row(out, *row_part, row_distance)) return false;
                }
                p = row_part->end;
                continue;
            }
        }
        out.push_back(c);
        ++p;
    }
    return true;
}

}  // namespace

// Peels off letters from the right and then writes them in reverse. Subtracting 1 first makes up
// for the missing zero digit: 28 gives 27 % 26 = 1, "B", then 27 / 26 = 1 gives "A", so "AB".
// Column 0 appends nothing. Seven letters cover the largest 32-bit value, so the buffer is big
// enough.
void append_column_letters(std::string& out, std::uint32_t column) {
    char letters[8];
    std::size_t count = 0;
    while (column > 0) {
        const std::uint32_t digit = (column - 1) % 26;
        letters[count++] = static_cast<char>('A' + digit);
        column = (column - 1) / 26;
    }
    while (count > 0) out.push_back(letters[--count]);
}

std::optional<std::string> shift_shared_formula_references(std::string_view text,
                                                           std::uint32_t anchor_row,
                                                           std::uint32_t anchor_column,
                                                           std::uint32_t row,
                                                           std::uint32_t column) {
    // The anchor cell has no distance to apply and gets its own text back without a scan.
    if (row == anchor_row && column == anchor_column) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    if (!append_shifted_formula_references(out, text, anchor_row, anchor_column, row, column))
        return std::nullopt;
    return out;
}

bool append_shifted_formula_references(std::string& out, std::string_view text,
                                       std::uint32_t anchor_row, std::uint32_t anchor_column,
                                       std::uint32_t row, std::uint32_t column) {
    // The length is kept so that whatever a failed scan wrote can be cut off again. The text must
    // not be a view into the output string, which may reallocate while it grows.
    const std::size_t before = out.size();
    // Widened before subtracting, because a follower above or left of the anchor has a negative
    // distance: row 3 with anchor row 5 gives -2, where unsigned numbers would wrap.
    if (!shift_into(out, text, static_cast<std::int64_t>(row) - anchor_row,
                    static_cast<std::int64_t>(column) - anchor_column)) {
        out.resize(before);
        return false;
    }
    return true;
}

}  // namespace gridmint::xlsx::reader
