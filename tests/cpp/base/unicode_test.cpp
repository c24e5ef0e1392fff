/*
 * Checks the UTF-8 helpers on hand-picked texts: validity, length in UTF-16 units, case mapping
 * that can change a text's length, equality without case, and code point properties.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace {

namespace u = gridmint::base::unicode;

TEST(Unicode, DecodesAndRejectsMalformedUtf8) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(u::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Unicode, Utf16Length) {
    EXPECT_EQ(u::utf16_length(""), 0u);
    EXPECT_EQ(u::utf16_length("abc"), 3u);
    EXPECT_EQ(u::utf16_length("\xC3\xA9"), 1u);
    // U+1F600 lies above U+FFFF and needs a surrogate pair, while the two-byte é is a single unit.
    EXPECT_EQ(u::utf16_length("\xF0\x9F\x98\x80"), 2u);
}

TEST(Unicode, FullCaseMapping) {
    EXPECT_EQ(u::to_lower("ABC \xC3\x89"), "abc \xC3\xA9");
    // The literal is split because a hex escape takes in each hex digit that follows: \x9F and the
    // "e" would be read as one.
    EXPECT_EQ(u::to_upper("stra\xC3\x9F"
                          "e"),
              "STRASSE");                                            // ß -> SS
    EXPECT_EQ(u::to_lower("\xC4\xB0"), "i\xCC\x87");                 // İ -> i + combining dot
    EXPECT_EQ(u::to_lower("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x83");  // no context rule
    // A sigma that ends a word after another letter becomes the final form, U+03C2.
    EXPECT_EQ(u::to_lower_final_sigma("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");
    // With no letter before it, the sigma keeps its ordinary form.
    EXPECT_EQ(u::to_lower_final_sigma("\xCE\xA3"), "\xCF\x83");
}

TEST(Unicode, EqualIgnoreCase) {
    EXPECT_TRUE(u::equal_ignore_case("Sheet1", "sHEET1"));
    EXPECT_TRUE(u::equal_ignore_case("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
    // The two sides differ in byte length, 2 against 3, so lengths cannot be compared first.
    EXPECT_TRUE(u::equal_ignore_case("\xC4\xB0", "i\xCC\x87"));
    EXPECT_FALSE(u::equal_ignore_case("abc", "abcd"));
    EXPECT_FALSE(u::equal_ignore_case("abc", "abd"));
    EXPECT_TRUE(u::equal_ignore_case("", ""));
}

TEST(Unicode, Properties) {
    EXPECT_TRUE(u::is_white_space(U'\u3000'));
    EXPECT_FALSE(u::is_white_space(U'a'));
    EXPECT_TRUE(u::is_alphabetic(U'\u00E9'));
    EXPECT_TRUE(u::is_numeric(U'\u0663'));  // Arabic-Indic three, Nd
    EXPECT_TRUE(u::is_numeric(U'\u2163'));  // Roman numeral four, Nl
    EXPECT_TRUE(u::is_grapheme_extend(U'\u0301'));
    EXPECT_FALSE(u::is_printable(U'\u0001'));
    EXPECT_FALSE(u::is_printable(U'\u00A0'));
    EXPECT_TRUE(u::is_printable(U' '));
    EXPECT_TRUE(u::is_printable(U'\u00E9'));
}

}  // namespace
