/*
 * Decodes escapes in one forward pass over a single buffer, with a read position and a write
 * position that never overtakes it. Text that forms no valid escape is copied through byte by
 * byte, and decoded output is never scanned again, so "_x005F_x0041_" becomes the literal
 * "_x0041_".
 */
#include "xlsx/reader/escaped_characters.hpp"

#include <cstring>
#include <optional>

#include "base/unicode.hpp"

namespace gridmint::xlsx::reader {

namespace {

constexpr std::size_t escape_length = 7;  // "_xHHHH_"

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The code unit of the escape starting at `at`, if one starts there.
std::optional<char32_t> escape_at(const std::string& text, std::size_t at) {
    // The first test keeps the unsigned subtraction from wrapping, and the length test comes
    // before any indexing.
    if (at > text.size() || text.size() - at < escape_length || text[at] != '_' ||
        text[at + 1] != 'x' || text[at + 6] != '_')
        return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
}

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

void decode_escaped_characters(std::string& text) {
    // Text before the first "_x" stays in place, and a string without one returns untouched.
    std::size_t read = text.find("_x");
    if (read == std::string::npos) return;
    std::size_t write = read;
    std::string encoded;
    while (read < text.size()) {
        std::optional<char32_t> unit = text[read] == '_' ? escape_at(text, read) : std::nullopt;
        std::size_t consumed = escape_length;
        if (unit && is_high_surrogate(*unit)) {
            const auto low = escape_at(text, read + escape_length);
            if (low && is_low_surrogate(*low)) {
                // For "_xD83D__xDE00_" this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both
                // escapes are consumed.
                unit = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                consumed = 2 * escape_length;
            } else {
                unit.reset();
            }
        } else if (unit && is_low_surrogate(*unit)) {
            unit.reset();
        }
        if (!unit) {
            // Advances one byte, not a whole escape, because the closing underscore may open the
            // next one: "_xD800_x0041_" becomes "_xD800A".
            text[write++] = text[read++];
            continue;
        }
        encoded.clear();
        base::unicode::append_utf8(encoded, *unit);  // at most 4 bytes for at least 7 read
        std::memcpy(text.data() + write, encoded.data(), encoded.size());
        write += encoded.size();
        read += consumed;
    }
    text.resize(write);
}

}  // namespace gridmint::xlsx::reader
