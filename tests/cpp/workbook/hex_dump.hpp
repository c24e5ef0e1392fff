/*
 * Turns bytes into hex text and hex text back into bytes, and builds the little-endian numbers and
 * length-prefixed texts from which tests put together expected hash input.
 */
#pragma once

// Hex dumps of captured hash input, and a builder of expected byte strings written as
// hex groups ("01 00000000 0a") with gaps ignored.

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gridmint::workbook::testing {

inline std::string hex(std::string_view bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

inline std::string bytes_of_hex(std::string_view text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Letters map to 10 and up, so 'f' gives 15 while 'g' gives 16 and is rejected below.
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument("hex digit");
        if (high < 0) {
            high = v;
        } else {
            // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex digit count");
    return out;
}

// Little-endian pieces for building expected inputs.
inline std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}
inline std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}
inline std::string text_form(std::string_view text) {
    // The length counts bytes: "hi" becomes 02, seven zero bytes, then 68 69.
    return le64(text.size()) + std::string(text);
}

}  // namespace gridmint::workbook::testing
