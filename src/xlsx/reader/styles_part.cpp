/*
 * Reads the styles part into a list of number formats, one per cell format, and a font count.
 * While the events pass, only raw facts are gathered in one state object: the format ids in order,
 * the custom codes by id, and the number of fonts. Ids are matched with codes at the end of the
 * document, so the order of the sections does not matter. A custom code is classified by scanning
 * its letters, while built-in ones carry their kind in a table. A repeated section, a duplicate id
 * or a missing required attribute ends the read with an error.
 */
#include "xlsx/reader/styles_part.hpp"

#include "base/propagate.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <map>
#include <string>

namespace gridmint::xlsx::reader {

using package::XmlEventKind;
using workbook::NumberFormat;
using workbook::NumberFormatKind;

namespace {

struct BuiltInFormat {
    std::uint32_t id;
    std::string_view code;
    NumberFormatKind kind;
};

// The built-in formats that have a code; every other id has none and displays a number
// (id 0 aside, which is general).
constexpr BuiltInFormat kBuiltInFormats[] = {
    {0, "General", NumberFormatKind::General},     {14, "mm-dd-yy", NumberFormatKind::Date},
    {15, "d-mmm-yy", NumberFormatKind::Date},      {16, "d-mmm", NumberFormatKind::Date},
    {17, "mmm-yy", NumberFormatKind::Date},        {18, "h:mm AM/PM", NumberFormatKind::Time},
    {19, "h:mm:ss AM/PM", NumberFormatKind::Time}, {20, "h:mm", NumberFormatKind::Time},
    {21, "h:mm:ss", NumberFormatKind::Time},       {22, "m/d/yy h:mm", NumberFormatKind::DateTime},
    {45, "mm:ss", NumberFormatKind::Time},         {46, "[h]:mm:ss", NumberFormatKind::Duration},
    {47, "mm:ss.0", NumberFormatKind::Time},
};

// Changes only the letters A to Z, whatever the locale, and leaves the bytes of multi-byte
// characters as they are.
char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_general_code(std::string_view code) {
    constexpr std::string_view general = "general";
    if (code.size() != general.size()) return false;
    for (std::size_t i = 0; i < code.size(); ++i)
        if (lower_ascii(code[i]) != general[i]) return false;
    return true;
}

// What is gathered until the end of the document. The stack holds the local names of the open
// elements with the root at the bottom, and the ids keep document order because a cell names its
// format by position.
struct StylesState {
    bool root_seen = false, num_fmts_seen = false, fonts_seen = false, cell_xfs_seen = false;
    std::vector<std::string> stack;
    std::vector<std::uint32_t> xf_ids;
    std::map<std::uint32_t, std::string> custom_codes;
    std::uint32_t font_count = 0;
};

// An attribute that is present but empty is treated like a missing one.
std::expected<std::string_view, XlsxReadError> required_style_attribute(
    const AttributeList& attributes, std::string_view name, const PartReadContext& context) {
    auto value = find_attribute(attributes, name);
    if (!value || value->empty())
        return std::unexpected(
            context.error().with_detail("missing attribute " + std::string(name)));
    return *value;
}

std::expected<std::uint32_t, XlsxReadError> parse_number_format_id(const AttributeList& attributes,
                                                                   const PartReadContext& context) {
    GRIDMINT_TRY_BIND(text, required_style_attribute(attributes, "numFmtId", context));
    auto id = parse_u32(*text);
    if (!id) return std::unexpected(context.error().with_cause(id.error()));
    return *id;
}

// Takes one element, start or empty, before its own name goes on the stack, so the stack holds
// only its ancestors. Depth 1 must be the root, depth 2 marks the sections, and depth 3 holds the
// entries that are collected. Elements of other namespaces below the root are ignored.
std::expected<void, XlsxReadError> read_styles_element(std::string_view local_name,
                                                       std::uint64_t depth, bool in_main,
                                                       const AttributeList& attributes,
                                                       const PartReadContext& context,
                                                       StylesState& state) {
    if (depth == 1) {
        if (!in_main || local_name != "styleSheet" || state.root_seen)
            return std::unexpected(context.error());
        state.root_seen = true;
        return {};
    }
    if (!in_main) return {};
    if (depth == 2) {
        // Points at the flag of a section that may occur only once, or is null for a section that
        // is not tracked. A second "cellXfs" would append to the first and shift the positions, so
        // it is refused.
        bool* seen = local_name == "numFmts"   ? &state.num_fmts_seen
                     : local_name == "fonts"   ? &state.fonts_seen
                     : local_name == "cellXfs" ? &state.cell_xfs_seen
                                               : nullptr;
        if (seen) {
            if (*seen) return std::unexpected(context.error());
            *seen = true;
        }
        return {};
    }
    // Below this line the second stack entry is read, which needs both the root and the section to
    // be open.
    if (depth != 3 || state.stack.size() < 2) return {};
    const std::string& parent = state.stack[1];
    // The parent decides, since "xf" also occurs under "cellStyleXfs", and counting those would
    // shift the positions that cells refer to.
    if (local_name == "xf" && parent == "cellXfs") {
        // A format without a number format id shows its values as General does.
        if (!find_attribute(attributes, "numFmtId")) {
            state.xf_ids.push_back(0);
            return {};
        }
        // Only a missing attribute falls back to 0 above. One that is present but empty or
        // unreadable is an error.
        GRIDMINT_TRY_BIND(id, parse_number_format_id(attributes, context));
        state.xf_ids.push_back(*id);
    } else if (local_name == "font" && parent == "fonts") {
        // Stops before the counter could wrap to 0, which would later be read as having no fonts.
        if (state.font_count == UINT32_MAX) return std::unexpected(context.error());
        ++state.font_count;
    } else if (local_name == "numFmt" && parent == "numFmts") {
        GRIDMINT_TRY_BIND(id, parse_number_format_id(attributes, context));
        GRIDMINT_TRY_BIND(code, required_style_attribute(attributes, "formatCode", context));
        // Inserting does not replace an existing entry, so the flag it returns reveals a repeated
        // id.
        if (!state.custom_codes.emplace(*id, std::string(*code)).second)
            return std::unexpected(
                context.error().with_detail("duplicate number format identifier"));
    }
    return {};
}

}  // namespace

// Finds the kind from the date and time letters that remain once quoted text, escaped characters
// and brackets are passed over. "yyyy-mm-dd hh:mm" has both sorts and is a date with time,
// "0.00E+00" has neither and is a number. The letters of all sections of the code are pooled.
NumberFormatKind classify_format_code(std::string_view code) {
    if (is_general_code(code)) return NumberFormatKind::General;
    bool quoted = false, skip_next = false, in_bracket = false;
    std::string bracket;
    bool time_letters = false, date_letters = false, month_or_minute = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        // Tested before everything else, so that an escaped quote or bracket does not open
        // anything.
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (c == '"' && !in_bracket) {
            quoted = !quoted;
            continue;
        }
        // Literal text may hold any letter: in 0" days" the "d", "y" and "s" are passed over and
        // the code stays a number.
        if (quoted) {
            continue;
        }
        if (in_bracket) {
            if (c == ']') {
                in_bracket = false;
                std::string lowered;
                for (char b : bracket) lowered.push_back(lower_ascii(b));
                // A bracket holding only an hour, minute or second mark means elapsed time and
                // settles the kind at once, whatever follows. Other brackets are dropped, so the
                // "e" and "d" of "[Red]0.00" do not make it a date.
                if (lowered == "h" || lowered == "m" || lowered == "s" || lowered == "hh" ||
                    lowered == "mm" || lowered == "ss")
                    return NumberFormatKind::Duration;
            } else {
                bracket.push_back(c);
            }
            continue;
        }
        // These three take the next character as their argument, so the "d" in 0\d is a literal
        // and not a day.
        if (c == '*' || c == '\\' || c == '_') {
            skip_next = true;
            continue;
        }
        if (c == '[') {
            in_bracket = true;
            bracket.clear();
            continue;
        }
        const char lower = lower_ascii(c);
        // An "E" followed by a sign is a scientific exponent, not the era letter.
        if (lower == 'e' && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-'))
            continue;
        if (lower == 'h' || lower == 's')
            time_letters = true;
        else if (lower == 'd' || lower == 'e' || lower == 'y')
            date_letters = true;
        else if (lower == 'm')
            month_or_minute = true;
    }
    // The order settles the meaning of "m": next to hours or seconds it adds nothing, so "mm:ss"
    // is a time, and only without them does it make a date, as in "mmm".
    if (time_letters && date_letters) return NumberFormatKind::DateTime;
    if (time_letters) return NumberFormatKind::Time;
    if (date_letters || month_or_minute) return NumberFormatKind::Date;
    return NumberFormatKind::Number;
}

// A custom code wins over the built-in one with the same id, so a file that defines its own code
// for id 14 gets that code and the kind found from it. An id found in neither place is kept, with
// no code and the kind for numbers.
NumberFormat make_number_format(std::uint32_t id, std::optional<std::string_view> custom_code) {
    if (custom_code)
        return NumberFormat{std::string(*custom_code), id, classify_format_code(*custom_code)};
    for (const BuiltInFormat& format : kBuiltInFormats)
        if (format.id == id) return NumberFormat{std::string(format.code), id, format.kind};
    return NumberFormat{std::nullopt, id, NumberFormatKind::Number};
}

// One default format and one font, so that position 0 exists for both.
StylesTable default_styles() {
    return StylesTable{{NumberFormat{}}, 1};
}

std::expected<StylesTable, XlsxReadError> read_styles_part(std::string_view bytes,
                                                           std::string_view part_name,
                                                           const XlsxReadLimits& limits) {
    PartReadContext context{std::string(part_name), 0, limits, XlsxReadErrorKind::InvalidStyles};
    package::XmlPullParser parser(bytes, context.parser_options());
    MarkupCompatibility compatibility;
    AttributeList attributes;
    StylesState state;
    auto element = [&](const package::XmlEvent& event,
                       std::uint64_t depth) -> std::expected<void, XlsxReadError> {
        if (auto read = read_element_attributes(parser, context, attributes); !read) return read;
        GRIDMINT_TRY_BIND(
            in_main, element_in_namespace(event.name, parser, kSpreadsheetMainNamespace, context));
        return read_styles_element(split_qualified_name(event.name).local_name, depth, *in_main,
                                   attributes, context, state);
    };
    for (;;) {
        auto event = compatibility.next(parser, context);
        if (!event) return std::unexpected(std::move(event.error()));
        switch (event->kind) {
            case XmlEventKind::StartElement:
                GRIDMINT_TRY(context.enter_start_element());
                // Must run before the name is pushed, or the element would count among its own
                // ancestors.
                GRIDMINT_TRY(element(*event, context.depth));
                // The name is stored as a string of its own, since the stack outlives the event.
                state.stack.emplace_back(split_qualified_name(event->name).local_name);
                break;
            case XmlEventKind::EmptyElement:
                GRIDMINT_TRY(context.check_empty_element());
                // An empty element has no children and no end event, so it is neither entered nor
                // pushed, and its depth is given as one more than the current one.
                GRIDMINT_TRY(element(*event, context.depth + 1));
                break;
            case XmlEventKind::EndElement:
                if (context.depth == 0 || state.stack.empty())
                    return std::unexpected(context.error());
                // Depth and stack go up and down together, so that a depth of 3 means two
                // ancestors on the stack.
                context.leave_element();
                state.stack.pop_back();
                break;
            case XmlEventKind::DocType:
                return std::unexpected(context.error(XlsxReadErrorKind::ForbiddenXmlConstruct));
            case XmlEventKind::Eof: {
                GRIDMINT_TRY(check_document_end(context, state.root_seen));
                // Without cell formats every cell has the one general format.
                if (state.xf_ids.empty()) state.xf_ids.push_back(0);
                StylesTable table;
                table.cell_formats.reserve(state.xf_ids.size());
                // Custom codes are complete only now. One format is made per entry, even when
                // several share an id, so that positions stay those of the document.
                for (std::uint32_t id : state.xf_ids) {
                    auto custom = state.custom_codes.find(id);
                    // The view points into the map, which outlives the call, and the format takes
                    // its own copy of the code.
                    table.cell_formats.push_back(make_number_format(
                        id, custom == state.custom_codes.end()
                                ? std::nullopt
                                : std::optional<std::string_view>(custom->second)));
                }
                // At least one font is reported, so that font id 0 stays below the count when the
                // part lists none.
                table.font_count = state.font_count == 0 ? 1 : state.font_count;
                return table;
            }
            default:
                break;
        }
    }
}

}  // namespace gridmint::xlsx::reader
