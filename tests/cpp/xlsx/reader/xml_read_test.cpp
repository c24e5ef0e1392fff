/*
 * Exercises the helpers that sit on top of the XML pull parser: depth and attribute limits,
 * namespace lookup, text and reference decoding, and prolog checks. The limit tests run whole
 * documents through walk(), which pairs parser events with the context's depth tracking. The other
 * parser-based tests advance a new parser to its first event and hand that to one helper, since
 * attributes and namespaces are read from the parser's current position. Failures are checked by
 * error kind, part name, detail and cause.
 */
#include "xlsx/reader/xml_read.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gridmint::xlsx::reader;
using gridmint::xlsx::package::XmlEvent;
using gridmint::xlsx::package::XmlEventKind;
using gridmint::xlsx::package::XmlPullParser;

PartReadContext context() {
    // The limits are left at their defaults, which the 128-level and 256-attribute cases below
    // rely on. InvalidWorkbook is the kind expected for general failures, while exceeded limits
    // report kinds of their own.
    return PartReadContext{"xl/workbook.xml", 0, XlsxReadLimits{},
                           XlsxReadErrorKind::InvalidWorkbook};
}

// Runs the namespace-aware depth rule and attribute reading over a whole document.
std::expected<void, XlsxReadError> walk(const std::string& xml, PartReadContext ctx = context()) {
    // The context is taken by value, so depth changes made during one walk do not carry over into
    // the next.
    XmlPullParser parser(xml, ctx.parser_options());
    AttributeList attributes;
    for (;;) {
        auto event = parser.next();
        // A parser error is wrapped: the context supplies the kind and part name, and the original
        // error is kept as the cause.
        if (!event) return std::unexpected(ctx.error().with_cause(event.error()));
        switch (event->kind) {
            case XmlEventKind::StartElement:
                // Depth is checked before attributes, so an element that is too deep fails for its
                // depth whatever it carries. Each successful entry is balanced by leave_element()
                // at the end tag.
                if (auto entered = ctx.enter_start_element(); !entered) return entered;
                if (auto read = read_element_attributes(parser, ctx, attributes); !read)
                    return read;
                break;
            case XmlEventKind::EmptyElement:
                // An empty element counts as one level deeper but is not entered, because this
                // walk makes no matching leave_element() call for it.
                if (auto checked = ctx.check_empty_element(); !checked) return checked;
                if (auto read = read_element_attributes(parser, ctx, attributes); !read)
                    return read;
                break;
            case XmlEventKind::EndElement:
                ctx.leave_element();
                break;
            case XmlEventKind::Eof:
                // Reaching the end is not success by itself; the document-end check decides the
                // result.
                return check_document_end(ctx, true);
            default:
                break;
        }
    }
}

// The depth includes the innermost element: nested(3, true) gives two <a> elements around one
// <b/>, and nested(3, false) gives three <a> elements.
std::string nested(int depth, bool innermost_empty) {
    std::string xml;
    for (int i = 0; i < depth - (innermost_empty ? 1 : 0); ++i) xml += "<a>";
    if (innermost_empty) xml += "<b/>";
    for (int i = 0; i < depth - (innermost_empty ? 1 : 0); ++i) xml += "</a>";
    return xml;
}

std::string with_attributes(int count, bool namespaces) {
    std::string xml = "<a";
    // Numbered names keep the attributes distinct, so a duplicate error cannot hide the count
    // error. With namespaces on, 257 gives xmlns:p0 to xmlns:p2 plus the 254 attributes x3 to
    // x256.
    for (int i = 0; i < count; ++i)
        xml += (namespaces && i < 3 ? " xmlns:p" : " x") + std::to_string(i) + "='" +
               std::to_string(i) + "'";
    return xml + "/>";
}

TEST(XmlRead, DepthAndAttributeLimits) {
    struct Case {
        const char* why;
        std::string xml;
        std::optional<XlsxReadErrorKind> error;
    };
    // The " broken" case inserts its text two characters from the end, just before "/>". It
    // follows 256 valid attributes, so the count limit has to be reported ahead of the missing
    // value.
    const Case cases[] = {
        {"depth 128", nested(128, false), std::nullopt},
        {"depth 129", nested(129, false), XlsxReadErrorKind::XmlDepthExceeded},
        {"empty element at 128", nested(128, true), std::nullopt},
        {"empty element at 129", nested(129, true), XlsxReadErrorKind::XmlDepthExceeded},
        {"256 attributes", with_attributes(256, false), std::nullopt},
        {"257 attributes", with_attributes(257, false), XlsxReadErrorKind::XmlAttributesExceeded},
        {"257 counting namespace declarations", with_attributes(257, true),
         XlsxReadErrorKind::XmlAttributesExceeded},
        {"syntax error past the limit is a count error",
         with_attributes(256, false).insert(with_attributes(256, false).size() - 2, " broken"),
         XlsxReadErrorKind::XmlAttributesExceeded},
        {"unbound attribute prefix", "<a q:x='1'/>", XlsxReadErrorKind::InvalidWorkbook},
        {"unknown entity in a value", "<a x='&foo;'/>", XlsxReadErrorKind::InvalidWorkbook},
        {"duplicate attribute", "<a x='1' x='2'/>", XlsxReadErrorKind::InvalidWorkbook},
    };
    for (const Case& c : cases) {
        auto result = walk(c.xml);
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, which matters
            // because a successful result has no error to read.
            EXPECT_TRUE(result) << c.why << ": " << result.error().text();
            continue;
        }
        ASSERT_FALSE(result) << c.why;
        EXPECT_EQ(result.error().kind(), *c.error) << c.why << ": " << result.error().text();
        EXPECT_EQ(result.error().source_id(), "xl/workbook.xml") << c.why;
    }
    // The detail holds just the unbound prefix, not the full name q:x.
    auto unbound = walk("<a q:x='1'/>");
    EXPECT_EQ(unbound.error().detail(), "q");
    EXPECT_FALSE(walk("<a>").has_value());  // left open at the end
}

TEST(XmlRead, AttributeEntriesAndLookup) {
    const std::string xml = "<a xmlns:x='urn:x' x:n='in ns' n='plain&#10;ref' m='line\nbreak'/>";
    XmlPullParser parser(xml, context().parser_options());
    ASSERT_TRUE(parser.next());
    AttributeList attributes;
    ASSERT_TRUE(read_element_attributes(parser, context(), attributes));
    // Four attributes are written but three are listed, because the namespace declaration is left
    // out of the list.
    ASSERT_EQ(attributes.size(), 3u);
    EXPECT_EQ(attributes[0].local_name, "n");
    EXPECT_EQ(attributes[0].namespace_uri, "urn:x");
    EXPECT_EQ(attributes[1].namespace_uri, std::nullopt);
    // Two attributes have the local name n, and the lookup must pass over the namespaced one
    // although it comes first. The character reference keeps its newline, while the literal line
    // break in m is normalized to a space.
    EXPECT_EQ(find_attribute(attributes, "n"), "plain\nref");
    EXPECT_EQ(find_attribute(attributes, "m"), "line break");
    EXPECT_EQ(find_attribute(attributes, "missing"), std::nullopt);
}

TEST(XmlRead, ElementNamespaces) {
    const auto ctx = context();
    struct Case {
        std::string xml;
        std::string_view expected;
        bool in;
    };
    // Matching goes by URI, not prefix. The first two rows show it is one-way: the strict URI
    // passes where the main namespace is expected, but not the reverse.
    const Case cases[] = {
        {"<workbook xmlns='http://purl.oclc.org/ooxml/spreadsheetml/main'/>",
         kSpreadsheetMainNamespace, true},
        {"<workbook xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main'/>",
         kStrictSpreadsheetMainNamespace, false},
        {"<s:workbook xmlns:s='http://schemas.openxmlformats.org/spreadsheetml/2006/main'/>",
         kSpreadsheetMainNamespace, true},
        {"<workbook/>", kSpreadsheetMainNamespace, false},
    };
    for (const Case& c : cases) {
        XmlPullParser parser(c.xml, ctx.parser_options());
        auto event = parser.next();
        ASSERT_TRUE(event);
        auto in = element_in_namespace(event->name, parser, c.expected, ctx);
        // The outer result says whether the lookup worked, the inner bool whether the namespace
        // matched. Having no namespace is therefore a plain false.
        ASSERT_TRUE(in) << c.xml;
        EXPECT_EQ(*in, c.in) << c.xml;
    }
    // An undeclared prefix is an error rather than a false, and the detail names the prefix.
    XmlPullParser parser("<s:workbook/>", ctx.parser_options());
    auto event = parser.next();
    auto unbound = element_in_namespace(event->name, parser, kSpreadsheetMainNamespace, ctx);
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error().detail(), "s");
}

TEST(XmlRead, TextAndReferences) {
    const auto ctx = context();
    // One buffer serves all the calls, so every result is compared before the buffer is passed on
    // again.
    std::string scratch;
    EXPECT_EQ(*decode_text("a\r\nb", ctx, scratch), "a\nb");
    // References are passed without "&" and ";". Decimal 65 gives A, and hex 20AC gives the three
    // UTF-8 bytes E2 82 AC.
    EXPECT_EQ(*resolve_entity_reference("#65", ctx, scratch), "A");
    EXPECT_EQ(*resolve_entity_reference("#x20AC", ctx, scratch), "\xE2\x82\xAC");
    EXPECT_EQ(*resolve_entity_reference("quot", ctx, scratch), "\"");
    auto unknown = resolve_entity_reference("foo", ctx, scratch);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), XlsxReadErrorKind::InvalidWorkbook);
    EXPECT_EQ(unknown.error().detail(), "foo");
    // The syntax is valid but XML forbids character 0, so this error carries the parser-level
    // cause and no detail, unlike the unknown name above.
    auto bad_char = resolve_entity_reference("#0", ctx, scratch);
    ASSERT_FALSE(bad_char);
    EXPECT_FALSE(bad_char.error().detail());
    EXPECT_NE(bad_char.error().cause_as<gridmint::xlsx::package::XmlError>(), nullptr);
    // C3 opens a two-byte UTF-8 sequence, so on its own it is truncated.
    EXPECT_FALSE(decode_text("\xC3", ctx, scratch));
}

TEST(XmlRead, DeclarationAndProcessingInstructionChecks) {
    const auto ctx = context();
    struct Case {
        std::string xml;
        bool ok;
    };
    // Version is required and must be 1.0, encoding must come before standalone, and an encoding
    // name cannot start with a digit.
    const Case declarations[] = {
        {"<?xml version='1.0'?><a/>", true},
        {"<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>", true},
        {"<?xml version='1.1'?><a/>", false},
        {"<?xml version='2.0'?><a/>", false},
        {"<?xml encoding='UTF-8'?><a/>", false},
        {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>", false},
        {"<?xml version='1.0' encoding='8bit'?><a/>", false},
        {"<?xml version='1.0' standalone='maybe'?><a/>", false},
        {"<?xml version='1.0' encoding='a' encoding='b'?><a/>", false},
        {"<?xml version='1.0' other='x'?><a/>", false},
    };
    for (const Case& c : declarations) {
        XmlPullParser parser(c.xml, ctx.parser_options());
        auto event = parser.next();
        // A repeated pseudo-attribute is already refused by the parser.
        const bool ok = event && check_xml_declaration(parser, *event, ctx).has_value();
        EXPECT_EQ(ok, c.ok) << c.xml;
    }
    // The name xml is reserved in any letter case, but only as the whole target, so xml-stylesheet
    // passes. The last row ends in U+0300, a combining mark that may continue a name but not start
    // one.
    const Case instructions[] = {
        {"<?xml-stylesheet href='a'?><a/>", true},
        {"<?XmL x?><a/>", false},
        {"<?xMl?><a/>", false},
        {"<?p\xC3\xA9 x?><a/>", true},
        {"<?p\xCC\x80?><a/>", true},
    };
    for (const Case& c : instructions) {
        XmlPullParser parser(c.xml, ctx.parser_options());
        auto event = parser.next();
        ASSERT_TRUE(event) << c.xml;
        // The parser must deliver even the reserved targets as ordinary instructions; refusing
        // them is left to the check below.
        ASSERT_EQ(event->kind, XmlEventKind::ProcessingInstruction) << c.xml;
        EXPECT_EQ(check_processing_instruction(*event, ctx).has_value(), c.ok) << c.xml;
    }
}

}  // namespace
