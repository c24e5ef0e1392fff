/*
 * Builds the two provider identities, both carrying ENGINE_VERSION, and spells a digest as
 * hexadecimal text.
 */
#include "workbook/workbook_settings.hpp"

namespace gridmint::workbook {

Provider calculator_provider() {
    return {"gridmint.calculator", std::string(ENGINE_VERSION)};
}

Provider writer_provider() {
    return {"gridmint.writer", std::string(ENGINE_VERSION)};
}

std::string digest_to_hex(const Digest& digest) {
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        // Byte 0xA7 gives hex[10], 'a', and then hex[7], '7'.
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

}  // namespace gridmint::workbook
