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
        if (!decoded || !is_xml_char(decoded->scalar))
            return std::unexpected(forbidden_character());
        i += decoded->length;
    }
    return {};
}

WriteResult<void> append_escaped_xml(std::string& out, std::string_view text, EscapeMode mode) {
    if (auto checked = check_xml_characters(text); !checked) return checked;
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

WriteResult<std::string> escape_xml(std::string_view text, EscapeMode mode) {
    std::string out;
    GRIDMINT_TRY(append_escaped_xml(out, text, mode));
    return out;
}

bool needs_space_preserve(std::string_view text) {
    if (text.empty()) return true;
    auto first = base::unicode::decode_utf8(text, 0);
    if (first && base::unicode::is_white_space(first->scalar)) return true;
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    auto final_char = base::unicode::decode_utf8(text, last);
    return final_char && base::unicode::is_white_space(final_char->scalar);
}

}  // namespace gridmint::xlsx::write
