/*
 * Renders a WorkbookModelError as a message or a debug string and gives typed access to its
 * fields. Both are driven by the layout of the error's kind, which lists field names and types and
 * a suffix template. The templates are checked at compile time, so the rendering code looks up
 * braces, brackets and field names without testing the result. Numbers are stored by field
 * position, while a character, a text and an optional text have one slot each.
 */
#include "workbook/validation_error.hpp"

#include <charconv>
#include <stdexcept>

#include "base/unicode.hpp"

namespace gridmint::workbook {

namespace {

using Kind = WorkbookModelErrorKind;

constexpr std::size_t npos = std::string_view::npos;

constexpr std::size_t field_position(const ErrorLayout& layout, std::string_view name) {
    for (std::size_t i = 0; i < layout.count; ++i)
        if (layout.fields[i].name == name) return i;
    return npos;
}

// Every {placeholder} of a suffix names a field of its kind, braces and brackets pair up,
// and a [...] group appears only in a kind that has an optional text field.
constexpr bool suffix_is_well_formed(const ErrorLayout& layout) {
    std::string_view suffix = layout.suffix;
    bool has_optional = false;
    for (std::size_t i = 0; i < layout.count; ++i)
        if (layout.fields[i].type == ErrorFieldType::OptionalText) has_optional = true;
    bool in_group = false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = suffix[i];
        if (c == '{') {
            std::size_t close = suffix.find('}', i);
            if (close == npos ||
                field_position(layout, suffix.substr(i + 1, close - i - 1)) == npos)
                return false;
            // Skips the whole placeholder, so a '}' met by the loop itself has no opening brace.
            i = close;
        } else if (c == '[') {
            // Rendering keeps or drops a group by the optional text and skips to the first ']', so
            // a group needs such a field and can't be nested.
            if (in_group || !has_optional) return false;
            in_group = true;
        } else if (c == ']') {
            if (!in_group) return false;
            in_group = false;
        } else if (c == '}') {
            return false;
        }
    }
    return !in_group;
}

constexpr bool all_suffixes_are_well_formed() {
    for (const ErrorLayout& layout : workbook_model_error_layouts)
        if (!suffix_is_well_formed(layout)) return false;
    return true;
}

// A malformed suffix stops the build here; append_text relies on that.
static_assert(all_suffixes_are_well_formed());
static_assert(base::codes_are_unique<WorkbookModelErrorKind>());

template <class T>
void append_decimal(std::string& out, T value) {
    // The largest 64-bit value has 20 digits, so to_chars has room and its error code needs no
    // test.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Escapes one character the way the debug renderings of characters and strings do:
// short escapes for NUL, tab, CR, LF, backslash and the enclosing quote; \u{hex} for
// combining and non-printable characters; everything else as itself.
void append_escaped(std::string& out, char32_t c, char32_t quote) {
    switch (c) {
        case U'\0':
            out += "\\0";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    // Only the enclosing quote is escaped: an apostrophe stays as it is inside a double-quoted
    // string. Both quotes in use are ASCII, so the cast to char loses nothing.
    if (c == quote) {
        out += '\\';
        out += static_cast<char>(c);
        return;
    }
    if (base::unicode::is_grapheme_extend(c) || !base::unicode::is_printable(c)) {
        char buffer[8];
        auto result =
            std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(c), 16);
        out += "\\u{";
        out.append(buffer, result.ptr);
        out += '}';
        return;
    }
    base::unicode::append_utf8(out, c);
}

void append_quoted_character(std::string& out, char32_t c) {
    out += '\'';
    append_escaped(out, c, U'\'');
    out += '\'';
}

void append_quoted_string(std::string& out, std::string_view text) {
    out += '"';
    base::unicode::for_each_scalar(
        text, [&](char32_t c, std::size_t, std::size_t) { append_escaped(out, c, U'"'); });
    out += '"';
}

}  // namespace

void detail::malformed_error_layout() {
    throw std::logic_error("workbook model error layout is well formed");
}

// The index counts all fields of the kind, not just the numeric ones, and numbers_ is indexed the
// same way: with a text field first and a number second, the number is field 1. An index out of
// range or of another type throws; a U32 field comes back widened.
std::uint64_t WorkbookModelError::number(std::size_t field) const {
    const ErrorLayout& l = layout();
    if (field >= l.count || (l.fields[field].type != ErrorFieldType::U32 &&
                             l.fields[field].type != ErrorFieldType::U64))
        throw std::logic_error("workbook model error has the requested numeric field");
    return numbers_[field];
}

// An unknown name throws here, the name of a non-numeric field in the overload by index.
std::uint64_t WorkbookModelError::number(std::string_view field_name) const {
    std::size_t field = field_position(layout(), field_name);
    if (field == npos)
        throw std::logic_error("workbook model error has the requested numeric field");
    return number(field);
}

namespace {

bool has_field_of_type(const ErrorLayout& layout, ErrorFieldType type) {
    for (std::size_t i = 0; i < layout.count; ++i)
        if (layout.fields[i].type == type) return true;
    return false;
}

}  // namespace

char32_t WorkbookModelError::character() const {
    if (!has_field_of_type(layout(), ErrorFieldType::Char))
        throw std::logic_error("workbook model error has a character field");
    return character_;
}

// Refers to the error's own string, so the reference is valid only while the error lives.
const std::string& WorkbookModelError::text_field() const {
    if (!has_field_of_type(layout(), ErrorFieldType::Text))
        throw std::logic_error("workbook model error has a text field");
    return text_;
}

// An absent text is a valid answer; this throws only when the kind has no such field.
const std::optional<std::string>& WorkbookModelError::optional_text_field() const {
    if (!has_field_of_type(layout(), ErrorFieldType::OptionalText))
        throw std::logic_error("workbook model error has an optional text field");
    return optional_text_;
}

// A suffix such as " {id}[ as {name}]" with id 7 gives " 7 as Sales" when the optional text is
// Sales and " 7" when it is absent. Text goes in raw here, unlike in debug().
void WorkbookModelError::append_text(std::string& out) const {
    out += message();
    const ErrorLayout& l = layout();
    std::string_view suffix = l.suffix;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = suffix[i];
        if (c == '[') {
            // An optional group: skipped whole when the optional text is absent.
            if (!optional_text_) i = suffix.find(']', i);
            continue;
        }
        if (c == ']') continue;
        if (c != '{') {
            out += c;
            continue;
        }
        std::size_t close = suffix.find('}', i);
        std::size_t field = field_position(l, suffix.substr(i + 1, close - i - 1));
        i = close;
        switch (l.fields[field].type) {
            case ErrorFieldType::U32:
            case ErrorFieldType::U64:
                append_decimal(out, numbers_[field]);
                break;
            case ErrorFieldType::Char:
                append_quoted_character(out, character_);
                break;
            case ErrorFieldType::Text:
                out += text_;
                break;
            case ErrorFieldType::OptionalText:
                // Inside a group the text is known to be present; value_or matters for a
                // placeholder outside one, which then adds nothing.
                out += optional_text_.value_or("");
                break;
        }
    }
}

std::string WorkbookModelError::text() const {
    std::string out;
    append_text(out);
    return out;
}

// Lists the fields in layout order and ignores the suffix, in the form Kind { id: 7, name:
// Some("A") }; a kind without fields is just its name. Strings and characters are quoted and
// escaped.
std::string WorkbookModelError::debug() const {
    std::string out(base::kind_name(kind_));
    const ErrorLayout& l = layout();
    if (l.count == 0) return out;
    out += " { ";
    for (std::size_t i = 0; i < l.count; ++i) {
        if (i != 0) out += ", ";
        out += l.fields[i].name;
        out += ": ";
        switch (l.fields[i].type) {
            case ErrorFieldType::U32:
            case ErrorFieldType::U64:
                append_decimal(out, numbers_[i]);
                break;
            case ErrorFieldType::Char:
                append_quoted_character(out, character_);
                break;
            case ErrorFieldType::Text:
                append_quoted_string(out, text_);
                break;
            case ErrorFieldType::OptionalText:
                if (optional_text_) {
                    out += "Some(";
                    append_quoted_string(out, *optional_text_);
                    out += ')';
                } else {
                    out += "None";
                }
                break;
        }
    }
    out += " }";
    return out;
}

std::string_view validation_error_code(std::uint8_t kind_index) {
    // Tested before the cast, so a number at or past the kind count never reaches error_code.
    if (kind_index >= WORKBOOK_MODEL_ERROR_KIND_COUNT)
        throw std::logic_error("validation error kind number is in range");
    return base::error_code(static_cast<Kind>(kind_index));
}

}  // namespace gridmint::workbook
