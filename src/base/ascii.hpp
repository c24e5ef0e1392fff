#pragma once

// ASCII character classes and case folding for the formats' ASCII-only rules (cell
// addresses, XML names, relationship words). Unicode-aware rules use base/unicode.hpp.

#include <cstddef>
#include <string_view>

namespace gridmint::base::ascii {

constexpr bool is_upper(char c) noexcept {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c) noexcept {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_letter(char c) noexcept {
    return is_upper(c) || is_lower(c);
}
constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
constexpr char to_lower(char c) noexcept {
    return is_upper(c) ? static_cast<char>(c + 32) : c;
}
constexpr char to_upper(char c) noexcept {
    return is_lower(c) ? static_cast<char>(c - 32) : c;
}

// Equality with ASCII letters compared case-insensitively; other bytes must match exactly.
constexpr bool equal_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

}  // namespace gridmint::base::ascii
