#pragma once

// The engine's one window onto Unicode data (backed by ICU): UTF-8 decoding and
// encoding, the character properties the lexer and the name rules test, and full
// (one-to-many) case mapping. Texts are UTF-8 throughout the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gridmint::base::unicode {

// One decoded scalar value and the number of bytes it took.
struct Decoded {
    char32_t scalar;
    std::size_t length;
};

// Decodes the scalar at `offset`; none for malformed UTF-8 (overlong forms, surrogates,
// values above U+10FFFF, truncated sequences) or an offset at the end.
std::optional<Decoded> decode_utf8(std::string_view text, std::size_t offset) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Number of UTF-16 code units of a well-formed UTF-8 text.
std::uint64_t utf16_length(std::string_view text) noexcept;

// Calls fn(scalar, byte_offset, byte_length) for every scalar of a well-formed text;
// malformed bytes are passed as U+FFFD of length one.
template <class Fn>
void for_each_scalar(std::string_view text, Fn&& fn) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto decoded = decode_utf8(text, offset);
        Decoded d = decoded ? *decoded : Decoded{U'\uFFFD', 1};
        fn(d.scalar, offset, d.length);
        offset += d.length;
    }
}

bool is_white_space(char32_t c) noexcept;      // White_Space property
bool is_alphabetic(char32_t c) noexcept;       // Alphabetic property
bool is_numeric(char32_t c) noexcept;          // general category Nd, Nl or No
bool is_grapheme_extend(char32_t c) noexcept;  // Grapheme_Extend property
bool is_control(char32_t c) noexcept;          // general category Cc
// Printable in a debug rendering: not a control, format, surrogate, private-use,
// unassigned, line or paragraph separator, nor a space separator other than U+0020.
bool is_printable(char32_t c) noexcept;

// Full lower- and upper-case mapping of one scalar, without context rules (so a capital
// sigma always maps to the non-final small sigma). Appends the mapped UTF-8 text.
void append_lower(std::string& out, char32_t c);
void append_upper(std::string& out, char32_t c);

// Full case mapping of a text, character by character, without context rules.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Full lower-case mapping of a text with the final-sigma rule: a capital sigma that ends
// a word (preceded by a cased letter and not followed by one) becomes final small sigma.
std::string to_lower_final_sigma(std::string_view text);

// Case-insensitive equality under the per-character full lower-case mapping; builds no
// lower-cased copy of either text.
bool equal_ignore_case(std::string_view a, std::string_view b) noexcept;

// Case-insensitive order under the same mapping: the lower-cased scalar sequences compared
// lexicographically by scalar value, a prefix before the longer text. Negative, zero or
// positive; builds no lower-cased copy either.
int compare_ignore_case(std::string_view a, std::string_view b) noexcept;

// Appends the full lower-case mapping of every scalar of `text` (no context rules) to
// `out` as scalar values; malformed bytes become U+FFFD.
void append_lower_scalars(std::u32string& out, std::string_view text);

}  // namespace gridmint::base::unicode
