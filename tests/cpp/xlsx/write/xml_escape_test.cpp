/*
 * Checks how cell content becomes XML text: escaping for elements and attributes, the underscore
 * escapes for characters XML cannot carry, the decision to preserve white space, number
 * formatting, and small attribute and element fragments. Most tests run a table of inputs with
 * exact expected output. Cell texts and numbers are also read back, through the reader's decoder
 * and strtod, so that writer and reader are held to the same rules. Escaping functions append to a
 * caller's string and must leave it as it was when they refuse an input.
 */
#include "xlsx/write/xml_escape.hpp"
#include "xlsx/reader/escaped_characters.hpp"
#include "xlsx/write/cell_fragments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::workbook::CellAddress;
using gridmint::workbook::CellRange;

struct EscapeCase {
    std::string_view input;
    std::string_view element;    // expected in element text
    std::string_view attribute;  // expected in an attribute value
};

// Double quotes, apostrophes, tabs and line feeds differ between the modes. A parser turns a raw
// tab or line feed in an attribute value into a space, so there they need references, while
// element text keeps them raw. Thus a tab stays one byte in an element and becomes &#x9; in an
// attribute.
const EscapeCase escape_cases[] = {
    {"", "", ""},
    {"plain", "plain", "plain"},
    {"a\"b<c&d'e", "a\"b&lt;c&amp;d'e", "a&quot;b&lt;c&amp;d&apos;e"},
    {"x>y", "x&gt;y", "x&gt;y"},
    {"tab\there", "tab\there", "tab&#x9;here"},
    {"line\nfeed", "line\nfeed", "line&#xA;feed"},
    {"cr\rhere", "cr&#xD;here", "cr&#xD;here"},  // a raw CR would be read back as LF
    {"&&", "&amp;&amp;", "&amp;&amp;"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x90\x80\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x90\x80\x80",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x90\x80\x80"},     // é, €, U+10000 copied as bytes
    {"\xEE\x80\x80", "\xEE\x80\x80", "\xEE\x80\x80"},  // U+E000
    {"\xC2\x85", "\xC2\x85", "\xC2\x85"},              // U+0085 is a Char
};

TEST(XmlEscape, ElementAndAttributeModes) {
    for (const auto& c : escape_cases) {
        auto element = escape_xml(c.input, EscapeMode::ElementText);
        // Fatal, because the result is dereferenced on the next line.
        ASSERT_TRUE(element) << c.input;
        EXPECT_EQ(*element, c.element);
        auto attribute = escape_xml(c.input, EscapeMode::AttributeValue);
        ASSERT_TRUE(attribute) << c.input;
        EXPECT_EQ(*attribute, c.attribute);
    }
}

TEST(XmlEscape, ForbiddenCharactersFailInBothModesAndAppendNothing) {
    // The NUL entry passes its length explicitly; built from a plain literal, the view would stop
    // at the NUL and be empty, and an empty text is accepted.
    const std::string_view forbidden[] = {
        std::string_view("\0", 1),
        "\x01",
        "\x08",
        "\x0B",
        "\x0C",
        "\x1F",
        "\xEF\xBF\xBE",  // U+FFFE
        "\xEF\xBF\xBF",  // U+FFFF
        "ok\x01",        // nothing else to escape
        "a&b\x02",       // the check runs before any replacement
        "\xFF",
        "\xC3",
        "\xED\xA0\x80"  // malformed UTF-8 and an encoded surrogate
    };
    for (auto text : forbidden) {
        EXPECT_FALSE(check_xml_characters(text));
        for (auto mode : {EscapeMode::ElementText, EscapeMode::AttributeValue}) {
            // The string starts with earlier output to show that a refusal leaves it untouched.
            // For "a&b\x02" not even the harmless leading "a&amp;b" may have been appended.
            std::string out = "<v>";
            auto appended = append_escaped_xml(out, text, mode);
            ASSERT_FALSE(appended);
            EXPECT_EQ(appended.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
            EXPECT_EQ(appended.error().detail(),
                      "cell text contains a character forbidden by XML 1.0");
            EXPECT_EQ(out, "<v>");
        }
    }
    EXPECT_TRUE(check_xml_characters(""));
    // Edges of the permitted ranges: the three control characters XML allows, the space, U+D7FF
    // just below the surrogates, U+FFFD just below the two forbidden code points, and U+10FFFF,
    // the last code point.
    EXPECT_TRUE(check_xml_characters("\t\n\r \xED\x9F\xBF\xEF\xBF\xBD\xF4\x8F\xBF\xBF"));
}

// Cell texts: what XML 1.0 cannot carry, and the underscore of a literal escape, take the
// "_xHHHH_" form; the reader's decoding gives the text back.
TEST(XmlEscape, CellTextEscapesCharactersAndReadsBack) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // A literal "_x0041_" would be read back as "A", so its first underscore is written as
    // "_x005F_", the escape of the underscore itself. This applies to a lower-case x followed by
    // exactly four hex digits and a closing underscore; "_X0041_", "_x004_" and "_x00G1_" are not
    // escapes and stay. In "\x01x0041_" the underscore before the second x belongs to the escape
    // just written, and decoding from the left uses it up, so nothing more needs escaping.
    const Case cases[] = {
        {"", ""},
        {"plain <&> \t\n", "plain &lt;&amp;&gt; \t\n"},
        {"bell\x07", "bell_x0007_"},
        {std::string_view("\0", 1), "_x0000_"},
        {"\x01\x0B\x0C\x1F", "_x0001__x000B__x000C__x001F_"},
        {"cr\r", "cr&#xD;"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "_xFFFE__xFFFF_\xEF\xBF\xBD"},  // U+FFFD stays
        {"_x0041_", "_x005F_x0041_"},
        {"_x00aF_ and _X0041_ and _x004_ and _x00G1_",
         "_x005F_x00aF_ and _X0041_ and _x004_ and _x00G1_"},
        {"__x0001_x", "__x005F_x0001_x"},
        {"_xD83D__xDE00_", "_x005F_xD83D__x005F_xDE00_"},
        {"a_x", "a_x"},
        {"\x01x0041_", "_x0001_x0041_"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        std::string out = "<v>";
        ASSERT_TRUE(append_escaped_cell_text(out, c.text)) << c.text;
        // Skips the three characters of the preset "<v>".
        EXPECT_EQ(out.substr(3), c.written) << c.text;
        // What the XML reader hands over: the references undone.
        std::string read(c.written);
        // The ampersand reference is undone last. Done first, it would turn "&amp;lt;" into
        // "&lt;", which a later step would wrongly change into "<".
        for (auto [reference, character] :
             {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&#xD;", "\r"}, {"&amp;", "&"}})
            for (std::size_t at; (at = read.find(reference)) != std::string::npos;)
                read.replace(at, std::string_view(reference).size(), character);
        // Decodes in place, after the references are gone, which is the order a reader meets the
        // two layers in.
        gridmint::xlsx::reader::decode_escaped_characters(read);
        EXPECT_EQ(read, c.text) << c.written;
    }
    // Malformed UTF-8 is refused even here: it has no code point that four hex digits could
    // express, so unlike a control character it cannot be escaped.
    for (std::string_view malformed : {"\xFF", "ok\xC3", "\xED\xA0\x80"}) {
        std::string out = "<v>";
        auto refused = append_escaped_cell_text(out, malformed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
        EXPECT_EQ(out, "<v>");
    }
}

// Files of other writers: every escape they may hold decodes, in either case, and what is
// no escape stays.
TEST(XmlEscape, EscapesOfOtherWritersDecode) {
    struct Case {
        std::string_view file;
        std::string_view text;
    };
    // Decoding is a single pass from the left. "_x005F_x0041_" gives "_x0041_" and stops there,
    // since a decoded underscore does not begin another escape. In "_x_x0041_" the first
    // underscore fails to match and must not swallow the second, which does. D83D followed
    // directly by DE00 combines to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600; with a space between
    // them, or in reverse order, both stay as written.
    const Case cases[] = {
        {"_x0001_", "\x01"},
        {"_x005F_x0041_", "_x0041_"},
        {"_x000a_ _x000D_", "\n \r"},
        {"_x0041__x0042_", "AB"},
        {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"_xD83D_ _xDE00_", "_xD83D_ _xDE00_"},  // lone surrogates are no characters
        {"_xDE00__xD83D_", "_xDE00__xD83D_"},
        {"_x00e9_", "\xC3\xA9"},
        {"_x0041", "_x0041"},
        {"x_x0041_", "xA"},
        {"_x_x0041_", "_xA"},
    };
    for (const auto& c : cases) {
        std::string text(c.file);
        gridmint::xlsx::reader::decode_escaped_characters(text);
        EXPECT_EQ(text, c.text) << c.file;
    }
}

TEST(XmlEscape, SpacePreservation) {
    struct Case {
        std::string_view text;
        bool expected;
    };
    // The two ends decide: "a b" has a space inside and needs nothing, while " a" and "a " do. The
    // empty text counts as needing preservation too. White space is meant in the Unicode sense, so
    // U+3000 and U+00A0 qualify.
    const Case cases[] = {
        {"", true},
        {" a", true},
        {"a ", true},
        {"a b", false},
        {"\tx", true},
        {"x\n", true},
        {"\x0B"
         "x",
         true},
        {"abc", false},
        {"x\xE3\x80\x80", true},   // ends with U+3000
        {"\xC2\xA0x", true},       // begins with U+00A0
        {"\xE2\x80\x8Bx", false},  // U+200B is not White_Space
        {"\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_space_preserve(c.text), c.expected) << c.text;
}

TEST(CellNumberText, ShortestRoundTripInPositionalNotation) {
    struct Case {
        double value;
        std::string text;
    };
    // The text has the fewest digits that still identify the double, written without an exponent:
    // 0.1 stays "0.1", while 0.1 + 0.2 needs seventeen digits. Negative zero loses its sign, which
    // the read-back check accepts because -0.0 compares equal to 0.0.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {3, "3"},
        {-3, "-3"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"},
        {-2.5, "-2.5"},
        {123456789012345680.0, "123456789012345680"},
        {1e15 + 0.5, "1000000000000000.5"},
        // Past 1e22 the shortest digits, not the binary expansion (99999999999999991611392).
        {1e23, "100000000000000000000000"},
        {-1.2345e30, "-1234500000000000000000000000000"},
        {1e300, "1" + std::string(300, '0')},
        {123.456, "123.456"},
        {-0.000123, "-0.000123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cell_number_text(c.value), c.text);
        EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value) << c.text;
    }
    // The smallest positive double has its first digit at the 324th decimal place, hence 323 zeros
    // and then the 5.
    EXPECT_EQ(cell_number_text(5e-324), "0." + std::string(323, '0') + "5");
    // One sign, the digit 1 and 300 zeros make 302 characters, so a large number needs more room
    // than its few significant digits suggest.
    EXPECT_EQ(cell_number_text(-1e300).size(), 302u);

    // The extremes read back exactly.
    for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::denorm_min(), 2.2250738585072014e-308}) {
        std::string text = cell_number_text(v);
        // Neither form of exponent may appear, even at the ends of the range.
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(CellFragments, RangeRefWritesBothEnds) {
    // Takes row and column pairs counted from 1; value() throws if an address or range is invalid,
    // which fails the test.
    auto range = [](std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2) {
        return CellRange::create(CellAddress::create(r1, c1).value(),
                                 CellAddress::create(r2, c2).value())
            .value();
    };
    // The attribute is appended to a start tag that is still open, so it brings its own leading
    // space and leaves the closing bracket to the caller.
    std::string out = "<f t=\"array\"";
    write_range_ref_attribute(out, range(3, 3, 3, 3));
    // A single cell is written as a range with both ends, "C3:C3", and not shortened to "C3".
    EXPECT_EQ(out, "<f t=\"array\" ref=\"C3:C3\"");
    out.clear();
    // The last row and column of a sheet. Column 16384 is XFD: 24 * 676 + 6 * 26 + 4.
    write_range_ref_attribute(out, range(1, 1, 1048576, 16384));
    EXPECT_EQ(out, " ref=\"A1:XFD1048576\"");
}

TEST(CellFragments, PhoneticPropertiesWriteOnlyPresentAttributes) {
    struct Case {
        std::uint32_t font;
        std::uint8_t type;
        std::uint8_t alignment;
        std::string_view xml;
    };
    // Type codes 0 to 3 stand for halfwidthKatakana, fullwidthKatakana, Hiragana and noConversion;
    // alignment codes 0 to 3 for noControl, left, center and distributed. Code 0 is therefore a
    // real value that gets written, and leaving an attribute out takes the separate absent marker.
    // The font id appears even when it is 0.
    const Case cases[] = {
        {0, phonetic_code_absent, phonetic_code_absent, "<phoneticPr fontId=\"0\"/>"},
        {1, 2, 1, "<phoneticPr fontId=\"1\" type=\"Hiragana\" alignment=\"left\"/>"},
        {7, 0, phonetic_code_absent, "<phoneticPr fontId=\"7\" type=\"halfwidthKatakana\"/>"},
        {4294967295u, phonetic_code_absent, 3,
         "<phoneticPr fontId=\"4294967295\" alignment=\"distributed\"/>"},
        {0, 1, 2, "<phoneticPr fontId=\"0\" type=\"fullwidthKatakana\" alignment=\"center\"/>"},
        {0, 3, 0, "<phoneticPr fontId=\"0\" type=\"noConversion\" alignment=\"noControl\"/>"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_phonetic_properties(out, c.font, c.type, c.alignment);
        EXPECT_EQ(out, c.xml);
    }
    std::string out;
    // Type code 5 has no name to write. It is answered with an exception, not with an error result
    // as the escaping functions do for bad text.
    EXPECT_THROW(write_phonetic_properties(out, 0, 5, 0), std::logic_error);
}

}  // namespace
