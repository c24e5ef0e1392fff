/*
 * Runs the pull parser over short documents and checks its events, error codes, raw spans,
 * namespace scopes, attribute limit and depth, then tests the two decoding functions on their own.
 * A parser is driven by calling next() until it reports Eof or an error; prefixes, attributes and
 * depth are asked of the parser and describe the event just returned. The parser reports
 * references and raw attribute text undecoded, and turning these into values is left to the
 * decoding functions. Much of the event coverage goes through trace(), which flattens a run into
 * one comparable line.
 */
#include "xlsx/package/xml_pull_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace gridmint::xlsx::package;

// One line per event: a letter for the kind, then its name and content.
std::string trace(std::string_view xml, XmlParserOptions options = {}) {
    XmlPullParser parser(xml, options);
    std::string out;
    for (;;) {
        auto event = parser.next();
        // An error ends the trace but keeps the events before it, so a case can also show how far
        // parsing got.
        if (!event) return out + "error:" + std::string(event.error().message());
        // Indexed by the numeric value of XmlEventKind, so the letters must stay in the order of
        // the enumerators. A reordered enum would give wrong letters, and a new one past the end
        // would read outside the array.
        static constexpr const char* kLetters[] = {"S", "E", "Y",  "T", "C",  "M",
                                                   "D", "P", "DT", "R", "EOF"};
        out += kLetters[static_cast<int>(event->kind)];
        if (!event->name.empty()) out += "(" + std::string(event->name) + ")";
        if (!event->content.empty()) out += "[" + std::string(event->content) + "]";
        if (event->kind == XmlEventKind::Eof) return out;
        out += " ";
    }
}

TEST(XmlPullParser, EventsOfEachConstruct) {
    struct Case {
        const char* xml;
        const char* events;
    };
    // Attribute content keeps the space after the element name, while a processing instruction
    // drops the space before its data. Text is split around references: "x&amp;y&#65;" gives T, R,
    // T, R, with the names amp and #65 left undecoded. A leading byte order mark yields no event,
    // and the XML declaration may still follow it.
    const Case cases[] = {
        {"<a/>", "Y(a) EOF"},
        {"<a></a>", "S(a) E(a) EOF"},
        {"<a x='1' y=\"2\">t</a>", "S(a)[ x='1' y=\"2\"] T[t] E(a) EOF"},
        {"<?xml version=\"1.0\"?><a/>", "D(xml)[ version=\"1.0\"] Y(a) EOF"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", "D(xml)[ version=\"1.0\"] Y(a) EOF"},
        {"<a>x&amp;y&#65;</a>", "S(a) T[x] R(amp) T[y] R(#65) E(a) EOF"},
        {"<a><![CDATA[<b>&]]></a>", "S(a) C[<b>&] E(a) EOF"},
        {"<!--c--><a/><?pi data?>", "M[c] Y(a) P(pi)[data] EOF"},
        {"<a>]</a>", "S(a) T[]] E(a) EOF"},
        {"</a>", "E(a) EOF"},  // a close with nothing open is reported, readers decide
        {"  <a/>\n", "T[  ] Y(a) T[\n] EOF"},
        {"<a b='>'/>", "Y(a)[ b='>'] EOF"},
        {"", "EOF"},
    };
    for (const Case& c : cases) EXPECT_EQ(trace(c.xml), c.events) << c.xml;
}

TEST(XmlPullParser, WellFormednessErrors) {
    struct Case {
        const char* xml;
        XmlErrorCode code;
    };
    // The strings are plain C strings, so the UTF-16 case ends at its first zero byte and the
    // parser sees only FF FE and '<'. That is enough to refuse the encoding.
    const Case cases[] = {
        {"<a></b>", XmlErrorCode::MismatchedEndTag},
        {"<a><b></a>", XmlErrorCode::MismatchedEndTag},
        {"<a x='1' x='2'/>", XmlErrorCode::DuplicatedAttribute},
        {"<a x/>", XmlErrorCode::ExpectedEquals},
        {"<a x=/>", XmlErrorCode::ExpectedValue},
        {"<a x=1/>", XmlErrorCode::UnquotedValue},
        {"<a x='1'y='2'/>", XmlErrorCode::InvalidName},
        {"<a x='<'/>", XmlErrorCode::LessThanInValue},
        {"<a x='1", XmlErrorCode::UnexpectedEof},
        {"<a", XmlErrorCode::UnexpectedEof},
        {"<a/><b/>", XmlErrorCode::MultipleRoots},
        {"text<a/>", XmlErrorCode::ContentOutsideRoot},
        {"<a/>&amp;", XmlErrorCode::ContentOutsideRoot},
        {"<a>]]></a>", XmlErrorCode::CDataEndInText},
        {"<a>\x01</a>", XmlErrorCode::InvalidCharacter},
        {"<a>&amp</a>", XmlErrorCode::MalformedReference},
        {"<a>&;</a>", XmlErrorCode::MalformedReference},
        {" <?xml version='1.0'?><a/>", XmlErrorCode::MisplacedDeclaration},
        {"<a/><?xml version='1.0'?>", XmlErrorCode::MisplacedDeclaration},
        {"<!ELEMENT a ANY><a/>", XmlErrorCode::InvalidMarkup},
        {"<1a/>", XmlErrorCode::InvalidName},
        {"\xFF\xFE<\0a\0/\0>\0", XmlErrorCode::UnsupportedEncoding},
        {"<a xmlns:p=''/>", XmlErrorCode::EmptyNamespaceUri},
        {"<a xmlns:xml='urn:x'/>", XmlErrorCode::ReservedPrefix},
        {"<a xmlns:xmlns='urn:x'/>", XmlErrorCode::ReservedPrefix},
    };
    for (const Case& c : cases) {
        XmlPullParser parser(c.xml);
        std::optional<XmlError> error;
        // Some faults show only after one or more good events, as in "<a/><b/>", hence the loop.
        // The cap of 20 keeps a parser that neither fails nor ends from hanging the test, and
        // reaching Eof leaves error empty for the assertion below.
        for (int i = 0; i < 20 && !error; ++i) {
            auto event = parser.next();
            if (!event)
                error = event.error();
            else if (event->kind == XmlEventKind::Eof)
                break;
        }
        ASSERT_TRUE(error) << c.xml;
        EXPECT_EQ(error->code, c.code) << c.xml << ": " << error->text();
        // The error sticks.
        EXPECT_EQ(parser.next().error(), *error) << c.xml;
    }
}

TEST(XmlPullParser, DocumentTypeIsReportedAndNeverRead) {
    // The internal subset would define an entity bomb; nothing of it is parsed.
    XmlPullParser parser("<!DOCTYPE a [<!ENTITY x 'xxxxxxxx'><!ENTITY y '&x;&x;&x;'>]><a>&y;</a>");
    auto event = parser.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, XmlEventKind::DocType);
    // Only the opening keyword is in the span, so callers learn that a document type is there
    // without getting its text.
    EXPECT_EQ(event->raw, "<!DOCTYPE");
    // The event is the last good one: a caller cannot skip the document type and carry on to the
    // root element.
    auto after = parser.next();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, XmlErrorCode::DocTypeNotProcessed);
}

TEST(XmlPullParser, CommentCheckIsSwitchable) {
    const char* xml = "<a><!-- a -- b --></a>";
    // Without the option the inner "--" is simply part of the comment's content, and the
    // surrounding spaces are kept.
    EXPECT_EQ(trace(xml), "S(a) M[ a -- b ] E(a) EOF");
    XmlParserOptions checked;
    checked.check_comments = true;
    EXPECT_EQ(trace(xml, checked), "S(a) error:'--' is not allowed in a comment");
    EXPECT_EQ(trace("<a><!-- fine --></a>", checked), "S(a) M[ fine ] E(a) EOF");
}

TEST(XmlPullParser, RawSpansCoverTheInputExactly) {
    const std::string xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<r xmlns='u'><c r=\"A1\" t='s'><v>1</v></c><!--x-->"
        "<![CDATA[y]]>&lt;<?p q?><e/></r>";
    XmlPullParser parser(xml);
    // The byte order mark belongs to no event, so it is put in by hand. Offsets still count from
    // the start of the input, which is why the first expected one is 3.
    std::string rebuilt = xml.substr(0, 3);
    std::uint64_t expected_offset = 3;
    for (;;) {
        auto event = parser.next();
        ASSERT_TRUE(event) << event.error().text();
        if (event->kind == XmlEventKind::Eof) break;
        EXPECT_EQ(event->offset, expected_offset);
        // Comparing addresses, not just text, shows that raw is a view into the caller's buffer
        // and not a copy. The buffer must therefore outlive the events.
        EXPECT_EQ(event->raw.data(), xml.data() + event->offset);
        rebuilt += event->raw;
        expected_offset += event->raw.size();
    }
    // With the offset checks above, equality here means the spans have no gap or overlap and leave
    // no trailing bytes out.
    EXPECT_EQ(rebuilt, xml);
}

TEST(XmlPullParser, NamespaceScopes) {
    XmlPullParser parser(
        "<r xmlns='urn:d' xmlns:p='urn:p'><p:c xmlns:p='urn:inner' xmlns=''/><q:x/></r>");
    auto root = parser.next();
    ASSERT_TRUE(root);
    EXPECT_EQ(parser.resolve_prefix(""), "urn:d");
    EXPECT_EQ(parser.resolve_prefix("p"), "urn:p");
    // The xml prefix is bound without any declaration in the document.
    EXPECT_EQ(parser.resolve_prefix("xml"), "http://www.w3.org/XML/1998/namespace");
    auto child = parser.next();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->kind, XmlEventKind::EmptyElement);
    // For an empty element the declarations made on its own tag are in force until the next call
    // to next().
    EXPECT_EQ(parser.resolve_prefix("p"), "urn:inner");
    EXPECT_EQ(parser.resolve_prefix(""), std::nullopt);  // undeclared default
    auto sibling = parser.next();
    ASSERT_TRUE(sibling);
    // The empty element's declarations went out of scope with it.
    EXPECT_EQ(parser.resolve_prefix("p"), "urn:p");
    EXPECT_EQ(parser.resolve_prefix(""), "urn:d");
    // The parser returns <q:x/> as a normal event although q is never declared. An unbound prefix
    // shows only as an empty result here, so callers that care must check it.
    EXPECT_EQ(parser.resolve_prefix("q"), std::nullopt);
    auto end = parser.next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, XmlEventKind::EndElement);
    EXPECT_EQ(parser.resolve_prefix("p"), "urn:p");  // still in scope at the end tag
}

TEST(XmlPullParser, AttributesBeyondTheLimitAreFlaggedNotParsed) {
    XmlParserOptions options;
    options.max_attributes = 2;
    // The bare word "broken" would be an ExpectedEquals error if it were parsed. Getting an event
    // proves that scanning attributes stopped after the second one.
    XmlPullParser parser("<a x='1' y='2' z='3' broken/>", options);
    auto event = parser.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(parser.attributes().size(), 2u);
    EXPECT_TRUE(parser.attributes_over_limit());
    // Two attributes with a limit of two are not over it, even with a space left before the tag
    // ends.
    XmlPullParser exact("<a x='1' y='2' />", options);
    ASSERT_TRUE(exact.next());
    EXPECT_FALSE(exact.attributes_over_limit());
}

TEST(XmlPullParser, DeepNestingUsesNoRecursion) {
    // At this depth a parser calling itself for each level would be likely to exhaust the stack.
    const int depth = 200000;
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<a>";
    for (int i = 0; i < depth; ++i) xml += "</a>";
    XmlPullParser parser(xml);
    std::size_t max_depth = 0;
    for (;;) {
        auto event = parser.next();
        ASSERT_TRUE(event);
        if (event->kind == XmlEventKind::Eof) break;
        // The maximum is reached after the last start tag, when all 200000 elements are open at
        // once.
        max_depth = std::max(max_depth, parser.depth());
    }
    EXPECT_EQ(max_depth, static_cast<std::size_t>(depth));
}

TEST(XmlDecoding, AttributeValueNormalisation) {
    struct Case {
        std::string_view raw;
        std::string_view expected;
    };
    // Literal tabs and line ends become spaces, with \r\n counting as one. A reference such as
    // &#10; keeps its real line feed. The highest code point, 10FFFF, takes four bytes in UTF-8:
    // F4 8F BF BF.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\nb", "a b"},
        {"a\r\nb", "a b"},
        {"a\rb\tc", "a b c"},
        {"a&#10;b", "a\nb"},
        {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"&#65;&#x42;&#x10FFFF;", "AB\xF4\x8F\xBF\xBF"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        std::string scratch;
        auto value = decode_attribute_value(c.raw, scratch);
        ASSERT_TRUE(value) << c.raw;
        EXPECT_EQ(*value, c.expected) << c.raw;
    }
    struct Bad {
        std::string_view raw;
        XmlErrorCode code;
    };
    // The range cases sit on the edges: D800 is the first surrogate and 110000 is one past the
    // last code point. The hexadecimal marker must be a lower-case x, so &#X41; is malformed
    // rather than out of range.
    const Bad bad[] = {
        {"&foo;", XmlErrorCode::UnknownEntity},
        {"&amp", XmlErrorCode::MalformedReference},
        {"&#X41;", XmlErrorCode::MalformedReference},
        {"&#-1;", XmlErrorCode::MalformedReference},
        {"&#0;", XmlErrorCode::InvalidCharacterReference},
        {"&#xD800;", XmlErrorCode::InvalidCharacterReference},
        {"&#x110000;", XmlErrorCode::InvalidCharacterReference},
        {"\xC3", XmlErrorCode::InvalidUtf8},
    };
    for (const Bad& b : bad) {
        std::string scratch;
        auto value = decode_attribute_value(b.raw, scratch);
        ASSERT_FALSE(value) << b.raw;
        EXPECT_EQ(value.error().code, b.code) << b.raw;
    }
}

TEST(XmlDecoding, TextLineEnds) {
    // One buffer serves all three calls. Each result is compared before the next call can
    // overwrite it.
    std::string scratch;
    // Unlike in attribute values, line ends survive in text: \r\n and a lone \r both become \n.
    EXPECT_EQ(*decode_text_content("a\r\nb\rc\nd", scratch), "a\nb\nc\nd");
    EXPECT_EQ(*decode_text_content("no carriage return", scratch), "no carriage return");
    // E2 82 is the start of a three-byte sequence that lacks its last byte.
    EXPECT_FALSE(decode_text_content("\xE2\x82", scratch));
}

}  // namespace
