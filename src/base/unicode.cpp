/*
 * Decodes and encodes UTF-8 by hand and asks ICU for character properties and case mappings. The
 * case functions take text apart with decode_utf8, put U+FFFD in place of a malformed byte, and
 * map each scalar alone through a small UTF-16 buffer, the form ICU's string functions work on.
 * The mapping has two routes: append_mapped writes UTF-8 for the functions that build text, and
 * LowerStream hands out lower-cased scalars for the comparisons. Both must treat a scalar alike,
 * or equality would disagree with the lower-cased text. ASCII is mapped by arithmetic and does not
 * reach ICU.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>

namespace gridmint::base::unicode {

std::optional<Decoded> decode_utf8(std::string_view text, std::size_t offset) noexcept {
    if (offset >= text.size()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // The offset is below the size here, so the subtraction cannot wrap. This check also keeps the
    // reads of the loop below inside the text.
    if (text.size() - offset < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six low bits. E2 82 AC starts with value 2, becomes 0x82 and
        // ends as 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, which needs only one byte. ED A0 80
    // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last scalar.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return Decoded{value, length};
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            ++offset;
            continue;
        }
        auto decoded = decode_utf8(text, offset);
        if (!decoded) return false;
        offset += decoded->length;
    }
    return true;
}

// Expects a scalar value and does not check it. U+03A3 takes the two-byte branch: 0x3A3 >> 6 is
// 0x0E, giving CE, and the low six bits 0x23 give A3.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Looks at lead bytes only and decodes nothing, so the count holds for well-formed text alone. F0
// 9F 98 80 adds two units at F0 and none for the other three bytes.
std::uint64_t utf16_length(std::string_view text) noexcept {
    std::uint64_t units = 0;
    for (unsigned char b : text) {
        if ((b & 0xC0) != 0x80) ++units;  // one unit per lead byte
        if ((b & 0xF8) == 0xF0) ++units;  // four-byte forms need a surrogate pair
    }
    return units;
}

bool is_white_space(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) noexcept {
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_grapheme_extend(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_control(char32_t c) noexcept {
    return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
}

bool is_printable(char32_t c) noexcept {
    // U+0020 has the space separator category, which the switch refuses, so it must be let through
    // first.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

namespace {

// Maps one scalar on its own (a one-character string has no context, so no context
// rule can apply) with ICU's full mapping in the root locale.
template <bool Lower>
void append_mapped(std::string& out, char32_t c) {
    if (c < 0x80) {
        char ch = static_cast<char>(c);
        if (Lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        if (!Lower && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        out.push_back(ch);
        return;
    }
    UChar source[2];
    int32_t source_length = 0;
    UBool error = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
    // The macro reports an error for a value above U+10FFFF, which has no UTF-16 form; the value
    // is then appended unmapped.
    if (error) {
        append_utf8(out, c);
        return;
    }
    // Unicode's full case mappings yield at most three scalars, so sixteen units leave room to
    // spare.
    std::array<UChar, 16> mapped{};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        Lower ? u_strToLower(mapped.data(), mapped.size(), source, source_length, "", &status)
              : u_strToUpper(mapped.data(), mapped.size(), source, source_length, "", &status);
    if (U_FAILURE(status)) {
        append_utf8(out, c);
        return;
    }
    // One scalar may become several: upper-casing U+00DF yields two units, and the loop appends S
    // twice. U16_NEXT moves `i` by two units over a surrogate pair.
    for (int32_t i = 0; i < length;) {
        UChar32 scalar;
        U16_NEXT(mapped.data(), i, length, scalar);
        append_utf8(out, static_cast<char32_t>(scalar));
    }
}

template <bool Lower>
std::string map_text(std::string_view text) {
    std::string out;
    // Only a first guess at the size, since a mapping can change the number of bytes; the string
    // grows if needed.
    out.reserve(text.size());
    for_each_scalar(text,
                    [&](char32_t c, std::size_t, std::size_t) { append_mapped<Lower>(out, c); });
    return out;
}

bool is_cased(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
}
bool is_case_ignorable(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// A lower-case scalar sequence produced one input scalar at a time, for comparisons
// that must not allocate.
class LowerStream {
public:
    // Keeps a view, so the text must outlive the stream.
    explicit LowerStream(std::string_view text) : text_(text) {}

    // When one scalar lowers to several, the first is returned at once and the rest wait in
    // `pending_` for later calls. They must be drained before the next scalar is decoded, because
    // fill() overwrites them.
    std::optional<char32_t> next() noexcept {
        if (pending_index_ < pending_length_) return pending_[pending_index_++];
        while (offset_ < text_.size()) {
            auto decoded = decode_utf8(text_, offset_);
            Decoded d = decoded ? *decoded : Decoded{U'\uFFFD', 1};
            offset_ += d.length;
            if (d.scalar < 0x80) {
                char32_t c = d.scalar;
                return (c >= U'A' && c <= U'Z') ? c + 32 : c;
            }
            fill(d.scalar);
            // Should a mapping come out empty, the loop goes on to the next scalar instead of
            // reporting the end of the text.
            if (pending_length_ > 0) return pending_[pending_index_++];
        }
        return std::nullopt;
    }

private:
    // The counterpart of append_mapped<true> that writes to a fixed array, so that next() needs no
    // heap memory. If ICU cannot map the scalar, it stands for itself, as it does there.
    void fill(char32_t c) noexcept {
        pending_index_ = 0;
        pending_length_ = 0;
        UChar source[2];
        int32_t source_length = 0;
        UBool error = false;
        U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
        std::array<UChar, 16> mapped{};
        UErrorCode status = U_ZERO_ERROR;
        int32_t length =
            error ? 0
                  : u_strToLower(mapped.data(), mapped.size(), source, source_length, "", &status);
        if (error || U_FAILURE(status)) {
            pending_[pending_length_++] = c;
            return;
        }
        // The second condition keeps the writes within the eight slots of `pending_`.
        for (int32_t i = 0; i < length && pending_length_ < pending_.size();) {
            UChar32 scalar;
            U16_NEXT(mapped.data(), i, length, scalar);
            pending_[pending_length_++] = static_cast<char32_t>(scalar);
        }
    }

    std::string_view text_;
    std::size_t offset_ = 0;
    std::array<char32_t, 8> pending_{};
    std::size_t pending_index_ = 0;
    std::size_t pending_length_ = 0;
};

}  // namespace

void append_lower(std::string& out, char32_t c) {
    append_mapped<true>(out, c);
}
void append_upper(std::string& out, char32_t c) {
    append_mapped<false>(out, c);
}

std::string to_lower(std::string_view text) {
    return map_text<true>(text);
}
std::string to_upper(std::string_view text) {
    return map_text<false>(text);
}

std::string to_lower_final_sigma(std::string_view text) {
    // ASCII text (names, most formula words) maps byte for byte and has no sigma.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Collect the scalars first: the rule looks both ways past case-ignorable characters.
    std::u32string scalars;
    scalars.reserve(text.size());
    for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) { scalars.push_back(c); });
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        char32_t c = scalars[i];
        // In the scalars 039F 03A3 the sigma has a cased letter before it and nothing after, so it
        // becomes U+03C2. A sigma standing alone has no cased letter before it and falls through
        // to the ordinary mapping.
        if (c == U'\u03A3') {
            bool cased_before = false;
            // The test decrements `j` before the body runs, so the scan starts at i - 1, includes
            // index 0 and stops without using a wrapped index.
            for (std::size_t j = i; j-- > 0;) {
                if (is_case_ignorable(scalars[j])) continue;
                cased_before = is_cased(scalars[j]);
                break;
            }
            bool cased_after = false;
            for (std::size_t j = i + 1; j < scalars.size(); ++j) {
                if (is_case_ignorable(scalars[j])) continue;
                cased_after = is_cased(scalars[j]);
                break;
            }
            if (cased_before && !cased_after) {
                append_utf8(out, U'\u03C2');
                continue;
            }
        }
        append_mapped<true>(out, c);
    }
    return out;
}

bool equal_ignore_case(std::string_view a, std::string_view b) noexcept {
    LowerStream left(a);
    LowerStream right(b);
    while (true) {
        auto x = left.next();
        auto y = right.next();
        // When either stream ends, the texts are equal only if the other ended in the same step.
        if (!x || !y) return !x && !y;
        if (*x != *y) return false;
    }
}

int compare_ignore_case(std::string_view a, std::string_view b) noexcept {
    LowerStream left(a);
    LowerStream right(b);
    while (true) {
        auto x = left.next();
        auto y = right.next();
        // A text that ends first sorts first: for "ab" against "abc", `x` is empty and `y` is not,
        // so the result is 0 - 1 = -1. If both end together it is 0.
        if (!x || !y) return (x ? 1 : 0) - (y ? 1 : 0);
        if (*x != *y) return *x < *y ? -1 : 1;
    }
}

void append_lower_scalars(std::u32string& out, std::string_view text) {
    // The common all-ASCII text, as the stream would lower it, without decoding.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    LowerStream stream(text);
    while (auto c = stream.next()) out.push_back(*c);
}

}  // namespace gridmint::base::unicode
