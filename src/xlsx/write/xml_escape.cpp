/*
 * Turns UTF-8 text into XML text in two ways that differ on characters XML cannot carry. The
 * strict path validates the whole text before it writes, so a refusal leaves the output as it was.
 * The cell-text path checks and writes in one pass, and therefore has to cut the output back when
 * it fails. Both copy unchanged stretches in bulk and take their entity replacements from the same
 * ASCII table.
 */
#include "xlsx/write/xml_escape.hpp"

#include <cstddef>

#include "base/propagate.hpp"
#include "base/unicode.hpp"

namespace gridmint::xlsx::write {

namespace {

constexpr std::string_view forbidden_character_detail =
    "cell text contains a character forbidden by XML 1.0";

XlsxWriteError forbidden_character() {
    return XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
        .with_detail(forbidden_character_detail);
}

constexpr bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The replacement of one ASCII byte, or an empty view when it is copied.
constexpr std::string_view replacement(unsigned char byte, EscapeMode mode) {
    switch (byte) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '\r':
            return "&#xD;";
        default:
            break;
    }
    // In element content quotes, tab and line feed can stay literal. Carriage return is handled
    // above for both modes, because an XML parser turns a literal one into a line feed.
    if (mode == EscapeMode::ElementText) return {};
    switch (byte) {
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        case '\t':
            return "&#x9;";
        case '\n':
            return "&#xA;";
        default:
            return {};
    }
}

}  // namespace

WriteResult<void> check_xml_characters(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
                return std::unexpected(forbidden_character());
            ++i;
            continue;
        }
        auto decoded = base::unicode::decode_utf8(text, i);
        // Decoding alone is not enough: EF BF BE is well-formed UTF-8 for U+FFFE, which lies
        // outside the accepted ranges.
        if (!decoded || !is_xml_char(decoded->scalar))
            return std::unexpected(forbidden_character());
        i += decoded->length;
    }
    return {};
}

WriteResult<void> append_escaped_xml(std::string& out, std::string_view text, EscapeMode mode) {
    if (auto checked = check_xml_characters(text); !checked) return checked;
    // `text` must not point into `out`, since this call may move the buffer.
    out.reserve(out.size() + text.size());
    // Copy runs of bytes that need nothing in one append; multi-byte sequences never
    // contain an ASCII byte, so a byte-wise scan is exact.
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto with = replacement(static_cast<unsigned char>(text[i]), mode);
        if (with.empty()) continue;
        out.append(text.data() + run_start, i - run_start);
        out += with;
        run_start = i + 1;
    }
    out.append(text.data() + run_start, text.size() - run_start);
    return {};
}

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether "_x", four hexadecimal digits and "_" start at `at`: the reader would take them
// for an escape.
bool starts_escape(std::string_view text, std::size_t at) {
    // The length test comes first so that the fixed offsets up to `at` + 6 stay inside the text.
    // `at` must not be past the end, or the unsigned subtraction would wrap.
    return text.size() - at >= 7 && text[at + 1] == 'x' && is_hex_digit(text[at + 2]) &&
           is_hex_digit(text[at + 3]) && is_hex_digit(text[at + 4]) && is_hex_digit(text[at + 5]) &&
           text[at + 6] == '_';
}

void append_character_escape(std::string& out, char32_t c) {
    constexpr char digits[] = "0123456789ABCDEF";
    out += "_x";
    // Takes four bits at a time from the top: 0x1F gives the digits 0, 0, 1, F and so "_x001F_".
    // Four digits are enough because the Unicode scalars that `is_xml_char` refuses all lie below
    // 0x10000.
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
    out += '_';
}

}  // namespace

WriteResult<void> append_escaped_cell_text(std::string& out, std::string_view text) {
    // The length to return to on failure, since earlier parts of the text may already be in `out`
    // by then.
    const std::size_t before = out.size();
    out.reserve(before + text.size());
    std::size_t run_start = 0;
    std::size_t i = 0;
    // Expects `i` at the first byte to be replaced: the pending run is flushed up to `i`, and only
    // then does `i` move past the `length` input bytes.
    auto replace = [&](std::size_t length, auto&& write) {
        out.append(text.data() + run_start, i - run_start);
        write();
        i += length;
        run_start = i;
    };
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            auto decoded = base::unicode::decode_utf8(text, i);
            if (!decoded) {
                out.resize(before);
                return std::unexpected(forbidden_character());
            }
            if (is_xml_char(decoded->scalar)) {
                i += decoded->length;
                continue;
            }
            replace(decoded->length, [&] { append_character_escape(out, decoded->scalar); });
            continue;
        }
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            replace(1, [&] { append_character_escape(out, byte); });
        } else if (byte == '_' && starts_escape(text, i)) {
            // Replacing the underscore alone breaks the pattern, and the rest is copied as
            // ordinary text: "_x0041_" becomes "_x005F_x0041_".
            replace(1, [&] { append_character_escape(out, '_'); });
        } else if (auto with = replacement(byte, EscapeMode::ElementText); !with.empty()) {
            replace(1, [&] { out += with; });
        } else {
            ++i;
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
    return {};
}

WriteResult<std::string> escape_xml(std::string_view text, EscapeMode mode) {
    std::string out;
    GRIDMINT_TRY(append_escaped_xml(out, text, mode));
    return out;
}

bool needs_space_preserve(std::string_view text) {
    if (text.empty()) return true;
    auto first = base::unicode::decode_utf8(text, 0);
    if (first && base::unicode::is_white_space(first->scalar)) return true;
    // Steps back over continuation bytes to the lead byte of the last character: for "a" followed
    // by U+3000 (E3 80 80) `last` goes from 3 to 1.
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    auto final_char = base::unicode::decode_utf8(text, last);
    return final_char && base::unicode::is_white_space(final_char->scalar);
}

}  // namespace gridmint::xlsx::write
