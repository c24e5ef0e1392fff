/*
 * Exercises the frame on which XML part patchers are built, along with its helpers for reading,
 * rebuilding and escaping tags. A patcher opens a frame over a source, pulls events with next(),
 * writes, skips or replaces them, and calls finish() at end of input to get the new text. Size and
 * depth limits are enforced along the way, and failures come back as write errors carrying the
 * part name. The tests check that untouched markup keeps its bytes and that rebuilt markup keeps
 * its meaning.
 */
#include "xlsx/write/xml_patch_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "xlsx/reader/number_text.hpp"

namespace {

using namespace gridmint::xlsx::write;
using gridmint::xlsx::package::XmlError;
using gridmint::xlsx::package::XmlPullParser;

// Passed as the part name throughout, and expected back as the source id of the errors.
constexpr std::string_view kPart = "xl/part.xml";

// The smallest patcher: copies every event.
WriteResult<std::string> copy_through(std::string_view source, PatchLimits limits = {}) {
    // Opening can already fail, for instance when the source is larger than the size limit.
    auto frame = XmlPatchFrame::open(source, kPart, limits);
    if (!frame) return std::unexpected(frame.error());
    // An event that is not written is missing from the output, so a patcher has to write whatever
    // it does not mean to change. The end event ends the loop and is not written.
    for (;;) {
        auto event = frame->next();
        if (!event) return std::unexpected(event.error());
        if (event->kind == XmlEventKind::Eof) break;
        frame->write(*event);
    }
    // finish() can fail as well: it compares the size of the output with the limit.
    return frame->finish();
}

// A detail of nullopt demands that the error has none, which is not the same as an empty detail.
void expect_error(const WriteResult<std::string>& result, XlsxWriteErrorKind kind,
                  std::optional<std::string> detail) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().detail(), detail);
    EXPECT_EQ(result.error().source_id(), std::string(kPart));
}

TEST(XmlPatchFrame, UnchangedEventsKeepTheirBytes) {
    // Packs in what a rewriting serializer would normalize: single quotes, doubled spaces,
    // character references, CDATA, a processing instruction, a comment and an empty tag with space
    // before its slash.
    const std::string source =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -- note -->"
        "<a xmlns='urn:x'  k='v&amp;w' j=\"&#x41;\">\n  <b  x='1'  />text &lt; &#233;"
        "<![CDATA[<raw>]]><?pi data?><c></c ><d/></a>\n";
    auto out = copy_through(source);
    ASSERT_TRUE(out) << out.error().text();
    std::string expected = source;
    expected.replace(expected.find("</c >"), 5, "</c>");  // only end tags are rebuilt
    EXPECT_EQ(*out, expected);
}

TEST(XmlPatchFrame, ByteOrderMarkIsNotWritten) {
    auto out = copy_through("\xEF\xBB\xBF<a/>");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<a/>");
}

TEST(XmlPatchFrame, SizeLimitOnSourceAndOutput) {
    const std::string source = "<a><b/></a>";  // 11 bytes
    // The braces give the size limit and then the depth limit. Exactly 11 bytes pass a limit of
    // 11; a limit of 10 refuses the same source.
    EXPECT_TRUE(copy_through(source, {source.size(), 128}));
    expect_error(copy_through(source, {source.size() - 1, 128}),
                 XlsxWriteErrorKind::ResourceLimitExceeded, "max_rewritten_xml_bytes: 11 > 10");
    // The source passes but the output grew past the limit.
    auto frame = XmlPatchFrame::open(source, kPart, {source.size(), 128});
    ASSERT_TRUE(frame);
    // output() exposes the buffer itself, so text can be put there without write(). The 12 bytes
    // go unnoticed until finish() measures them.
    frame->output() = source + "x";
    expect_error(frame->finish(), XlsxWriteErrorKind::ResourceLimitExceeded,
                 "max_rewritten_xml_bytes: 12 > 11");
}

TEST(XmlPatchFrame, DepthLimitCountsTheRootAsLevelOne) {
    struct Case {
        std::string_view source;
        std::optional<std::string> detail;  // none: passes
    };
    // An empty tag counts as a level although nothing opens below it: d in the second row fails at
    // level 4 just as the start and end pair does in the third.
    const Case cases[] = {
        {"<a><b><c/></b></a>", std::nullopt},                   // c at level 3
        {"<a><b><c><d/></c></b></a>", "max_xml_depth: 4 > 3"},  // empty d at level 4
        {"<a><b><c><d></d></c></b></a>", "max_xml_depth: 4 > 3"},
    };
    for (const Case& c : cases) {
        auto out = copy_through(c.source, {1000, 3});
        if (!c.detail) {
            EXPECT_TRUE(out) << c.source;
        } else {
            expect_error(out, XlsxWriteErrorKind::ResourceLimitExceeded, c.detail);
        }
    }
}

TEST(XmlPatchFrame, UnreadableSourceIsInvalidGeneratedXmlWithTheReaderCause) {
    // In turn: an end tag that does not match, an end tag too many, elements left open, an unknown
    // entity, and a repeated attribute. The error may come from any event, so copy_through has to
    // pass it on from wherever it appears.
    for (std::string_view source :
         {"<a><b></a>", "<a></a></b>", "<a><b>", "<a>&bogus</a>", "<a x='1' x='2'/>"}) {
        auto out = copy_through(source);
        expect_error(out, XlsxWriteErrorKind::InvalidGeneratedXml, std::nullopt);
        // The fatal check inside expect_error returns from that helper alone, so the test needs
        // its own before it looks at the cause.
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().cause_as<XmlError>(), nullptr) << source;
    }
}

TEST(XmlPatchFrame, SkipModeDropsAnElementButStillCountsDepth) {
    auto patch = [](std::string_view source, PatchLimits limits) -> WriteResult<std::string> {
        auto frame = XmlPatchFrame::open(source, kPart, limits);
        if (!frame) return std::unexpected(frame.error());
        for (;;) {
            auto event = frame->next();
            if (!event) return std::unexpected(event.error());
            if (event->kind == XmlEventKind::Eof) break;
            // Compares the local name, so "x:drop" matches as well. Empty tags arrive as a
            // different event kind and are not caught by this condition.
            if (event->kind == XmlEventKind::StartElement && local_name(event->name) == "drop") {
                // Called in place of write() on the start event; the following next() calls then
                // pass over the content and the matching end tag. The match goes by nesting: the
                // inner </drop> must not end the skipping begun at <x:drop>.
                frame->skip_element();
                continue;
            }
            frame->write(*event);
        }
        return frame->finish();
    };
    auto out = patch("<a> <x:drop><drop>t</drop><e/></x:drop> <k/></a>", {});
    ASSERT_TRUE(out);
    // Two spaces remain, because the text before and the text after the dropped element are events
    // of their own and both are written.
    EXPECT_EQ(*out, "<a>  <k/></a>");
    // The levels are a, drop, b and c, so c is the fourth even though nothing inside drop reaches
    // the output.
    expect_error(patch("<a><drop><b><c/></b></drop></a>", {1000, 3}),
                 XlsxWriteErrorKind::ResourceLimitExceeded, "max_xml_depth: 4 > 3");
}

// The first event that is a start or empty tag, with a lookup run on it.
template <class F>
auto on_first_tag(std::string_view source, F lookup) {
    // The source has to open with the tag itself, since the first event is taken as it comes. The
    // lookup runs while the reader still exists, because the tag's attributes are taken from it.
    XmlPullParser reader(source);
    auto event = reader.next();
    // The third member tells lookups that the reader did not list all attributes, which they must
    // know before calling one missing.
    PatchTag tag{event->name, reader.attributes(), reader.attributes_over_limit(),
                 event->kind == XmlEventKind::EmptyElement, event->raw};
    return lookup(tag);
}

TEST(XmlPatchFrame, RequiredAttributeMatchesTheWholeNameAndDecodes) {
    // "x:r" comes first and must not be taken for "r": the qualified name is compared as a whole.
    // The value is returned decoded, so "A&amp;1" gives "A&1".
    auto value = on_first_tag("<c x:r='no' r='A&amp;1'/>", [](const PatchTag& tag) {
        return required_attribute(tag, "r", kPart, "missing r");
    });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "A&1");
    auto missing = on_first_tag("<c x:r='no'/>", [](const PatchTag& tag) {
        return required_attribute(tag, "r", kPart, "missing r");
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "missing r");
    EXPECT_EQ(missing.error().source_id(), std::string(kPart));
}

TEST(XmlPatchFrame, RequiredU32AttributeNumberRule) {
    struct Case {
        std::string_view value;
        std::optional<std::uint32_t> expected;
    };
    // One leading plus sign and leading zeros are accepted, up to 2^32 - 1. Empty text, a lone
    // plus, white space, trailing letters, any minus sign (even "-0") and 4294967296 are refused.
    const Case cases[] = {{"+7", 7},
                          {"007", 7},
                          {"4294967295", 4294967295u},
                          {"", std::nullopt},
                          {"-0", std::nullopt},
                          {" 7", std::nullopt},
                          {"4294967296", std::nullopt},
                          {"+", std::nullopt},
                          {"7a", std::nullopt}};
    for (const Case& c : cases) {
        std::string source = "<row r=\"" + std::string(c.value) + "\"/>";
        auto value = on_first_tag(source, [](const PatchTag& tag) {
            return required_u32_attribute(tag, "r", kPart, "missing");
        });
        if (c.expected) {
            ASSERT_TRUE(value) << c.value;
            EXPECT_EQ(*value, *c.expected);
        } else {
            ASSERT_FALSE(value) << c.value;
            // The "missing" text is kept for an absent attribute. A value that is present but
            // unreadable has no detail and is explained by its cause.
            EXPECT_FALSE(value.error().detail());
            EXPECT_NE(value.error().cause_as<gridmint::xlsx::reader::IntegerParseError>(), nullptr);
        }
    }
}

TEST(XmlPatchFrame, SpreadsheetMlNamespaceTest) {
    struct Case {
        std::string_view source;
        bool expected;
    };
    // The namespace URI decides, not the prefix. Both the strict and the transitional main
    // namespace are accepted, and the comparison is case-sensitive, as the row ending in MAIN
    // shows.
    const Case cases[] = {
        {"<main:sheetData xmlns:main='http://purl.oclc.org/ooxml/spreadsheetml/main'/>", true},
        {"<sheetData xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main'/>", true},
        {"<sheetData/>", false},
        {"<u:sheetData/>", false},  // undeclared prefix: no error, just false
        {"<sheetData xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/MAIN'/>", false},
    };
    for (const Case& c : cases) {
        // The reader has to stand on the element when the question is asked, since the
        // declarations are on that same tag.
        XmlPullParser reader(c.source);
        auto event = reader.next();
        ASSERT_TRUE(event) << c.source;
        EXPECT_EQ(is_spreadsheetml_main_namespace(reader, event->name), c.expected) << c.source;
    }
}

TEST(XmlPatchFrame, NamesOfInsertedElements) {
    // With more than one colon the two helpers split at different places: this one keeps
    // everything up to the last colon, giving "a:b:d", while local_name below cuts after the
    // first, giving "b:c".
    EXPECT_EQ(name_with_same_prefix("a:b:c", "d"), "a:b:d");
    EXPECT_EQ(name_with_same_prefix("x:sheetData", "row"), "x:row");
    EXPECT_EQ(name_with_same_prefix("Relationships", "Relationship"), "Relationship");
    EXPECT_EQ(local_name("x:Types"), "Types");
    EXPECT_EQ(local_name("a:b:c"), "b:c");
}

TEST(XmlPatchFrame, RebuiltTagsCannotGainAttributes) {
    // A value quoted with apostrophes may hold '"'; copied between double quotes it must
    // not end the value early.
    std::string out;
    auto built = on_first_tag("<c r='A1' s='1\" t=\"e' k=\"&amp;\"/>", [&](const PatchTag& tag) {
        auto builder = TagBuilder::begin(out, tag.name, kPart);
        if (!builder) return false;
        // The old "r" is left out and a new one added afterwards; without the exclusion the tag
        // would hold "r" twice, which is not well-formed. The new attribute therefore ends up
        // last.
        if (!builder->copy_all_except(tag, {"r"})) return false;
        builder->add_plain("r", "B2");
        builder->close(tag.empty);
        return true;
    });
    ASSERT_TRUE(built);
    // The raw quotes in s became references, while the "&amp;" in k was copied as it stood and not
    // escaped a second time.
    EXPECT_EQ(out, "<c s=\"1&quot; t=&quot;e\" k=\"&amp;\" r=\"B2\"/>");
    XmlPullParser reader(out);
    auto event = reader.next();
    ASSERT_TRUE(event);
    // Three attributes, not four: had the quote in s ended the value, "t" would show up as an
    // attribute of its own.
    ASSERT_EQ(reader.attributes().size(), 3u);
    std::string scratch;
    EXPECT_EQ(
        *gridmint::xlsx::package::decode_attribute_value(reader.attributes()[0].raw_value, scratch),
        "1\" t=\"e");
}

TEST(XmlPatchFrame, EscapingModes) {
    std::string predefined;
    // This form replaces the five predefined characters, both quotes included, and leaves tab and
    // line feed raw, so it differs from both modes of the XML text form.
    append_predefined_entities(predefined, "a<b>&'\"\t\n\xC3\xA9");
    EXPECT_EQ(predefined, "a&lt;b&gt;&amp;&apos;&quot;\t\n\xC3\xA9");

    std::string text;
    // With XmlText the escape mode takes effect, which is why the tab turns into a reference here.
    ASSERT_TRUE(append_patch_value(text, "a\"\tb", PatchEscape::XmlText, EscapeMode::AttributeValue,
                                   kPart));
    EXPECT_EQ(text, "a&quot;&#x9;b");
    auto refused =
        append_patch_value(text, "bad\x01", PatchEscape::XmlText, EscapeMode::ElementText, kPart);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "cell text contains a character forbidden by XML 1.0");
    // The escaping error is passed on with the part name attached.
    EXPECT_EQ(refused.error().source_id(), std::string(kPart));

    std::string element;
    ASSERT_TRUE(
        write_text_element(element, "x:v", std::string_view("a<'b'"), PatchEscape::XmlText, kPart));
    // The same text written both ways: apostrophes stay raw in XML element text and become
    // references with the predefined entities.
    ASSERT_TRUE(write_text_element(element, "f", std::string_view("a<'b'"),
                                   PatchEscape::PredefinedEntities, kPart));
    // No value means no element at all, so the result below holds two elements and no empty "v".
    ASSERT_TRUE(write_text_element(element, "v", std::nullopt, PatchEscape::XmlText, kPart));
    EXPECT_EQ(element, "<x:v>a&lt;'b'</x:v><f>a&lt;&apos;b&apos;</f>");
}

TEST(XmlPatchFrame, LongAttributeListsAreNotRewrittenPartially) {
    // The wanted "r" stands behind 300 other attributes, more than the reader lists. A lookup that
    // trusted the shortened list would report it as missing; instead the error carries a cause
    // saying that the list was cut.
    std::string source = "<c";
    for (int i = 0; i < 300; ++i) source += " a" + std::to_string(i) + "='1'";
    source += " r='A1'/>";
    auto value = on_first_tag(
        source, [](const PatchTag& tag) { return required_attribute(tag, "r", kPart, "missing"); });
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().cause_as<TruncatedAttributeListError>(), nullptr);
    EXPECT_TRUE(copy_through(source));  // copying unchanged needs no walk
}

TEST(XmlPatchFrame, StandaloneTagParsesAKeptStartTag) {
    // A start tag without its end tag, and with a prefix declared nowhere: parse() accepts it on
    // its own. The text is held in a named string that outlives the parsed tag.
    const std::string raw = "<x:xf numFmtId='14' fontId=\"2\">";
    auto tag = StandaloneTag::parse(raw, kPart);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->tag().name, "x:xf");
    EXPECT_FALSE(tag->tag().empty);
    auto id = required_u32_attribute(tag->tag(), "numFmtId", kPart, "missing");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 14u);
}

}  // namespace
