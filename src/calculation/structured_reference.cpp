/*
 * Parses the text of a table reference in one pass over nested slices, each a view paired with its
 * byte offset, so that every recorded piece can be located in the original text. The parser cuts
 * off the table name, strips the outer brackets and then takes one of three routes: the "@" form,
 * a comma-separated list of bracketed elements, or a single bare entry. The readers append to one
 * shared result and return false on bad input; the parser then drops the partly filled result. The
 * splitting and unescaping helpers also stand alone for other callers.
 */
#include "calculation/structured_reference.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <array>

namespace gridmint::calculation {

namespace {

// A part of the reference text together with its byte offset in that text.
struct Slice {
    std::size_t offset = 0;
    std::string_view text;

    // Looks at the two end characters only, not at what they match: "[a][b]" passes as well. Its
    // inner text "a][b" is refused later, when unescape_column_name meets the stray brackets.
    bool bracketed() const { return text.size() >= 2 && text.front() == '[' && text.back() == ']'; }
    // Requires bracketed(); the offset moves by one to stay on the first inner byte.
    Slice inner() const { return {offset + 1, text.substr(1, text.size() - 2)}; }
    Slice trimmed() const {  // only U+0020 counts as a space here
        std::size_t first = text.find_first_not_of(' ');
        // Nothing but spaces gives an empty slice placed at the end of the text.
        if (first == std::string_view::npos) return {offset + text.size(), {}};
        std::size_t last = text.find_last_not_of(' ');
        return {offset + first, text.substr(first, last - first + 1)};
    }
    Slice after(std::size_t n) const { return {offset + n, text.substr(n)}; }
};

// In the order of the StructuredItem values, because structured_item_text indexes this table by
// the enum value.
constexpr std::array<std::pair<std::string_view, StructuredItem>, 5> kItemTexts{{
    {"#All", StructuredItem::All},
    {"#Data", StructuredItem::Data},
    {"#Headers", StructuredItem::Headers},
    {"#Totals", StructuredItem::Totals},
    {"#This Row", StructuredItem::ThisRow},
}};

std::optional<StructuredItem> special_item(std::string_view entry) {
    for (const auto& [text, item] : kItemTexts)
        if (base::ascii::equal_ignore_case(entry, text)) return item;
    return std::nullopt;
}

std::vector<Slice> split_slices(Slice slice, char separator) {
    std::vector<Slice> parts;
    // The parts are views into slice.text, so the distance between the data pointers is the part's
    // offset within the slice.
    for (std::string_view part : split_top_level(slice.text, separator))
        parts.push_back(
            {slice.offset + static_cast<std::size_t>(part.data() - slice.text.data()), part});
    return parts;
}

ReferencePiece piece(Slice slice, ReferencePieceRole role, bool bracketed = false,
                     std::uint16_t item_index = 0) {
    return {slice.offset, slice.offset + slice.text.size(), role,
            static_cast<std::uint8_t>(bracketed ? 1 : 0), item_index};
}

// A bare column name (Table1[Sales]) may hold letters, digits, spaces, "_" and "." (the
// desktop program writes Table1[data_year] so); the rest needs brackets or an escape.
bool is_forbidden_in_bare_name(char c) {
    static constexpr std::string_view kForbidden = "\t\n\r\"`!#$%&()*+,-/:;<=>?@[\\]^{}~";
    return kForbidden.find(c) != std::string_view::npos;
}

// Reads a column range from two parts that must each be written in brackets.
bool read_range(Slice first, Slice last, StructuredReferenceParse& out) {
    // No space is tolerated around the colon: "[a] : [b]" splits into "[a] " and " [b]", and
    // neither counts as bracketed.
    if (!first.bracketed() || !last.bracketed()) return false;
    // Spaces inside the brackets belong to the column name ("[Field 4 ]").
    Slice first_name = first.inner();
    Slice last_name = last.inner();
    // Both names are checked before anything is recorded, so a refused range adds no piece and no
    // column selection.
    auto first_text = unescape_column_name(first_name.text);
    auto last_text = unescape_column_name(last_name.text);
    if (!first_text || !last_text) return false;
    out.pieces.push_back(piece(first_name, ReferencePieceRole::RangeFirst, true));
    out.pieces.push_back(piece(last_name, ReferencePieceRole::RangeLast, true));
    out.reference.columns = column_selection::Range{std::move(*first_text), std::move(*last_text)};
    return true;
}

bool read_single_column(Slice name, bool bracketed, StructuredReferenceParse& out) {
    auto text = bracketed ? unescape_column_name(name.text) : parse_bare_column_name(name.text);
    if (!text) return false;
    out.pieces.push_back(piece(name, ReferencePieceRole::Column, bracketed));
    out.reference.columns = column_selection::Single{std::move(*text)};
    return true;
}

// The form [@...]: the current row, then one column or one bracketed column range.
bool read_this_row(Slice trimmed, StructuredReferenceParse& out) {
    // Only the "@" itself is the item's piece, so a rename of the column after it leaves the sign
    // alone.
    out.pieces.push_back(
        piece({trimmed.offset, trimmed.text.substr(0, 1)}, ReferencePieceRole::Item));
    out.reference.items.push_back(StructuredItem::ThisRow);
    std::vector<Slice> parts = split_slices(trimmed.after(1), ':');
    // "@[a]:[b]" gives two parts and must be a bracketed range; "@Sales" and "@[Unit Price]" give
    // one.
    if (parts.size() == 2) return read_range(parts[0], parts[1], out);
    if (parts.size() != 1) return false;
    Slice column = parts[0];
    if (!column.text.empty() && column.text.front() == '[') {
        if (!column.bracketed()) return false;
        return read_single_column(column.inner(), true, out);
    }
    return read_single_column(column, false, out);
}

// Reads one element: a special item, a column or a column range. In bracketed mode the element
// carries its own brackets and may have spaces around it; otherwise it is the whole content of the
// outer brackets.
bool read_element(Slice element, bool bracketed_mode, StructuredReferenceParse& out) {
    if (bracketed_mode) element = element.trimmed();
    std::vector<Slice> parts = split_slices(element, ':');
    if (parts.size() > 2) return false;
    if (parts.size() == 2) {
        // A reference selects columns once, so a second column or range, as in "[[a],[b]]", is
        // refused; adjacent columns are written as a range.
        if (out.reference.columns) return false;
        return read_range(parts[0], parts[1], out);
    }
    Slice entry = parts[0];
    if (bracketed_mode) {
        if (!entry.bracketed()) return false;
        entry = entry.inner();
        // A special item may be written with spaces around it ("[ #Data ]"); a column name
        // is taken as written.
        if (Slice item = entry.trimmed(); !item.text.empty() && item.text.front() == '#')
            entry = item;
    }
    // Items are tested before columns. A column really named "#Data" is written "'#Data"; it
    // starts with the apostrophe, matches no item and is unescaped as a name.
    if (auto item = special_item(entry.text)) {
        auto& items = out.reference.items;
        for (StructuredItem existing : items)
            if (existing == *item) return false;
        // The index is taken before the push, so it is the position this item is about to get in
        // `items`.
        out.pieces.push_back(piece(entry, ReferencePieceRole::Item, false,
                                   static_cast<std::uint16_t>(items.size())));
        items.push_back(*item);
        return true;
    }
    if (!entry.text.empty() && entry.text.front() == '#') return false;
    if (out.reference.columns) return false;
    return read_single_column(entry, bracketed_mode, out);
}

// Order counts: Headers then Data is accepted, Data then Headers is not. No item or a single one
// of any kind is fine.
bool items_are_a_valid_pair(const std::vector<StructuredItem>& items) {
    if (items.size() > 2) return false;
    if (items.size() < 2) return true;
    return (items[0] == StructuredItem::Data && items[1] == StructuredItem::Totals) ||
           (items[0] == StructuredItem::Headers && items[1] == StructuredItem::Data);
}

}  // namespace

std::string_view structured_item_text(StructuredItem item) {
    return kItemTexts[static_cast<std::size_t>(item)].first;
}

std::vector<std::string_view> split_top_level(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t depth = 0;
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Skipping the escaped character keeps an escaped bracket from changing the depth and an
        // escaped separator from splitting.
        if (c == '\'') {
            ++i;  // the next character is ordinary
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            // A stray closing bracket at depth 0 is ignored, as the unsigned depth would otherwise
            // wrap and hide all later separators.
            if (depth > 0) --depth;
        } else if (c == separator && depth == 0) {
            pieces.push_back(text.substr(piece_start, i - piece_start));
            piece_start = i + 1;
        }
    }
    // The last piece has no separator after it. Empty text gives one empty piece, and "a," gives
    // "a" and an empty piece.
    pieces.push_back(text.substr(std::min(piece_start, text.size())));
    return pieces;
}

std::optional<std::string> unescape_column_name(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string name;
    name.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') {
            // An apostrophe at the very end escapes nothing. This also refuses a name whose
            // closing bracket was itself escaped: "[a']" has the inner text "a'".
            if (i + 1 >= text.size()) return std::nullopt;
            char escaped = text[++i];
            if (std::string_view("#'@[]").find(escaped) == std::string_view::npos)
                return std::nullopt;
            name.push_back(escaped);
        } else if (c == '#' || c == '@' || c == '[' || c == ']') {
            return std::nullopt;
        } else {
            name.push_back(c);
        }
    }
    return name;
}

// The escape must be skipped before the forbidden set is consulted: "No'#" is accepted and becomes
// "No#", while "No#" is refused.
std::optional<std::string> parse_bare_column_name(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            ++i;  // an escape; unescape_column_name checks what it escapes
        } else if (is_forbidden_in_bare_name(text[i])) {
            return std::nullopt;
        }
    }
    return unescape_column_name(text);
}

std::optional<StructuredReferenceParse> parse_structured_reference(std::string_view text) {
    // The first bracket ends the table name. In "Table1[[#Headers],[Qty]]" it stands at 6, which
    // gives the pieces TableName 0..6, Item 8..16 and Column 19..22.
    std::size_t open = text.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    StructuredReferenceParse out;
    if (open > 0) {
        out.reference.table = std::string(text.substr(0, open));
        out.pieces.push_back(piece({0, text.substr(0, open)}, ReferencePieceRole::TableName));
    }
    Slice bracket{open, text.substr(open)};
    if (!bracket.bracketed()) return std::nullopt;
    Slice inner = bracket.inner();
    if (inner.text.empty()) {
        if (!out.reference.table) return std::nullopt;
        // The implied item has no text of its own, so no Item piece is recorded for it. Empty
        // brackets without a table name are refused above.
        out.reference.items.push_back(StructuredItem::Data);  // Table1[] is the data area
        return out;
    }
    Slice trimmed = inner.trimmed();
    if (trimmed.text == "@") {
        out.pieces.push_back(piece(trimmed, ReferencePieceRole::Item));
        out.reference.items.push_back(StructuredItem::ThisRow);
        return out;
    }
    if (!trimmed.text.empty() && trimmed.text.front() == '@') {
        if (!read_this_row(trimmed, out)) return std::nullopt;
        return out;
    }
    // An inner bracket at the start means that every element is bracketed; mixing in a bare name,
    // as in "[[#Data],Qty]", fails in read_element.
    bool bracketed_mode = !trimmed.text.empty() && trimmed.text.front() == '[';
    if (bracketed_mode) {
        for (Slice element : split_slices(trimmed, ','))
            if (!read_element(element, true, out)) return std::nullopt;
    } else {
        // A bare column name keeps its spaces ("Table1[Field 4 ]"); a special item may
        // stand between spaces.
        if (trimmed.text.empty()) return std::nullopt;
        const bool item = trimmed.text.front() == '#';
        if (!read_element(item ? trimmed : inner, false, out)) return std::nullopt;
    }
    // Checked once all elements are read, since a pair can only be judged whole. The "@" forms
    // returned earlier with their single item.
    if (!items_are_a_valid_pair(out.reference.items)) return std::nullopt;
    return out;
}

}  // namespace gridmint::calculation
