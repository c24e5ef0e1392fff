/*
 * Tests patch_styles_part and update_styles_part, which find or make a cell format with the number
 * format a cell asks for. A request names a base xf by its index and the wanted format. The patch
 * keeps the base if it already has that format; otherwise it appends a copy with the new id, and
 * it adds custom codes to numFmts. The result pairs the index chosen for each cell with the new
 * bytes of the part. update_styles_part sits above the patch: without requests it does nothing,
 * and without a source it builds a new part.
 */
#include "xlsx/write/styles_patch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::workbook::NumberFormat;

constexpr std::string_view kPart = "xl/styles.xml";

// An empty fragment leaves that list out of the part. The xf inside cellStyleXfs is not a cell
// format: the indexes in requests and results count the entries of cellXfs alone.
std::string styles(std::string_view num_fmts, std::string_view cell_xfs) {
    return "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
           std::string(num_fmts) +
           "<fonts count=\"1\"><font/></fonts><cellStyleXfs count=\"1\"><xf "
           "numFmtId=\"0\"/></cellStyleXfs>" +
           std::string(cell_xfs) + "</styleSheet>";
}

const std::string kSourceNumFmts =
    "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.0%\"/></numFmts>";
// The count says 5 but there are three entries, 0 to 2, so the first appended format must get
// index 3, not 5. Entry 1 has a font, applyNumberFormat="0" and a child element, which show what a
// derived copy keeps and what it changes.
const std::string kSourceXfs =
    "<cellXfs count=\"5\"><xf numFmtId=\"0\" fontId=\"0\"/>"
    "<xf numFmtId=\"14\" fontId=\"2\" applyNumberFormat=\"0\"><alignment horizontal=\"left\"/></xf>"
    "<xf numFmtId=\"164\"/></cellXfs>";
// Built from the two strings above during static initialization, which runs in order of definition
// within a file; moved ahead of them, it would read strings not yet constructed.
const std::string kSource = styles(kSourceNumFmts, kSourceXfs);

// The first member is the same for all keys, so they differ by row and column alone.
StyleCellKey cell(std::uint32_t row, std::uint32_t column = 1) {
    return StyleCellKey{1, row, column};
}

// A request without a code carries just the id, as for 0 or 22. The kind follows the id, General
// for 0 and Number for the rest, so the two agree.
StyleRequest request(std::uint64_t base, std::uint32_t id,
                     std::optional<std::string> code = std::nullopt) {
    using gridmint::workbook::NumberFormatKind;
    return StyleRequest{
        base, NumberFormat{std::move(code), id,
                           id == 0 ? NumberFormatKind::General : NumberFormatKind::Number}};
}

WriteResult<StylesPartUpdate> patch(std::string_view source, const StyleRequests& requests) {
    return patch_styles_part(source, kPart, requests, {});
}

TEST(StylesPatch, BaseStylesWithTheWantedFormatAreKept) {
    // Base 0 has id 0, and base 2 has id 164, whose code in numFmts is the 0.0% asked for. Both
    // cells therefore keep their base index and no xf is added.
    const StyleRequests requests{{cell(1), request(0, 0)}, {cell(2), request(2, 164, "0.0%")}};
    auto update = patch(kSource, requests);
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->styles, (std::map<StyleCellKey, std::uint64_t>{{cell(1), 0}, {cell(2), 2}}));
    // Only the counts change: they hold the entries present.
    std::string expected = kSource;
    // 19 is the length of the text searched for. The search cannot stop at cellStyleXfs, because
    // the match needs "<cellXfs" at its start.
    expected.replace(expected.find("<cellXfs count=\"5\">"), 19, "<cellXfs count=\"3\">");
    EXPECT_EQ(update->bytes, expected);
}

TEST(StylesPatch, DerivesSharedCellFormatsAndAppendsCustomFormats) {
    // Formats are shared by base and id together. The source takes 0 to 2, so base 1 with id 22
    // becomes 3 for both cells, base 0 with 22 becomes 4, with 166 becomes 5 and with 165 becomes
    // 6. The new xf entries thus follow the order of the cells, unlike the numFmt entries.
    const StyleRequests requests{
        {cell(1), request(1, 22)},            // derived from xf 1
        {cell(2), request(1, 22)},            // shares it
        {cell(3), request(0, 22)},            // same id on another base: a second xf
        {cell(4), request(0, 166, "0.000")},  // ids are added in ascending order
        {cell(5), request(0, 165, "#,##0 \"x\"")},
    };
    auto update = patch(kSource, requests);
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->styles,
              (std::map<StyleCellKey, std::uint64_t>{
                  {cell(1), 3}, {cell(2), 3}, {cell(3), 4}, {cell(4), 5}, {cell(5), 6}}));
    // The copy of entry 1 keeps its fontId and alignment; the old numFmtId and applyNumberFormat
    // go, and the new values stand at the end of the tag. Id 22 came without a code, so it adds no
    // numFmt. The counts are 1 + 2 and 3 + 4. Quotes in a code are escaped because it is written
    // into an attribute.
    const std::string expected = styles(
        "<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"0.0%\"/>"
        "<numFmt numFmtId=\"165\" formatCode=\"#,##0 &quot;x&quot;\"/><numFmt numFmtId=\"166\" "
        "formatCode=\"0.000\"/>"
        "</numFmts>",
        "<cellXfs count=\"7\"><xf numFmtId=\"0\" fontId=\"0\"/>"
        "<xf numFmtId=\"14\" fontId=\"2\" applyNumberFormat=\"0\"><alignment "
        "horizontal=\"left\"/></xf>"
        "<xf numFmtId=\"164\"/>"
        "<xf fontId=\"2\" numFmtId=\"22\" applyNumberFormat=\"1\"><alignment "
        "horizontal=\"left\"/></xf>"
        "<xf fontId=\"0\" numFmtId=\"22\" applyNumberFormat=\"1\"/>"
        "<xf fontId=\"0\" numFmtId=\"166\" applyNumberFormat=\"1\"/>"
        "<xf fontId=\"0\" numFmtId=\"165\" applyNumberFormat=\"1\"/></cellXfs>");
    EXPECT_EQ(update->bytes, expected);
}

TEST(StylesPatch, NumFmtsIsCreatedOrExpandedWhenNeeded) {
    const StyleRequests custom{{cell(1), request(0, 164, "0.0")}};
    // With no numFmts in the source, the new list goes in front of fonts, since the children of
    // styleSheet have a fixed order. The cellXfs had no count and gains one: one entry from the
    // source plus one derived makes 2.
    auto created = patch(styles("", "<cellXfs><xf numFmtId=\"0\"/></cellXfs>"), custom);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->bytes,
              "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
              "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.0\"/></numFmts>"
              "<fonts count=\"1\"><font/></fonts><cellStyleXfs count=\"1\"><xf "
              "numFmtId=\"0\"/></cellStyleXfs>"
              "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\" "
              "applyNumberFormat=\"1\"/></cellXfs>"
              "</styleSheet>");

    const StyleRequests builtin{{cell(1), request(0, 0)}};
    auto empty_list =
        patch(styles("<numFmts count=\"0\"/>", "<cellXfs><xf numFmtId=\"0\"/></cellXfs>"), builtin);
    // No format is added, yet the self-closing list comes out as a start and an end tag with its
    // count still 0.
    ASSERT_TRUE(empty_list) << empty_list.error().text();
    EXPECT_NE(empty_list->bytes.find("<numFmts count=\"0\"></numFmts><fonts"), std::string::npos)
        << empty_list->bytes;

    // Matched by local name; what is added has no prefix.
    auto prefixed = patch(
        "<x:styleSheet xmlns:x=\"urn:any\"><x:numFmts count=\"0\"></x:numFmts>"
        "<x:cellXfs count=\"1\"><x:xf numFmtId=\"0\"/></x:cellXfs></x:styleSheet>",
        custom);
    ASSERT_TRUE(prefixed) << prefixed.error().text();
    // The derived x:xf has the prefix because it is a copy of its base; the numFmt is new and has
    // none.
    EXPECT_EQ(prefixed->bytes,
              "<x:styleSheet xmlns:x=\"urn:any\"><x:numFmts count=\"1\"><numFmt numFmtId=\"164\" "
              "formatCode=\"0.0\"/>"
              "</x:numFmts><x:cellXfs count=\"2\"><x:xf numFmtId=\"0\"/>"
              "<x:xf numFmtId=\"164\" applyNumberFormat=\"1\"/></x:cellXfs></x:styleSheet>");
}

TEST(StylesPatch, Refusals) {
    struct Case {
        std::string source;
        StyleRequests requests;
        std::string_view detail;
    };
    // The detail members are views, and several point into this string, so it has to live as long
    // as the cases do.
    const std::string conflict =
        "one custom number-format ID is associated with multiple format codes";
    // In order: id 164 is asked for with 0.00 where the source has 0.0%; it is asked for with no
    // code at all; two requests give id 170 different codes; base 3 is asked for where the last
    // index is 2; the source defines 164 twice, which is refused even though both codes are the
    // same.
    const Case cases[] = {
        {kSource, {{cell(1), request(0, 164, "0.00")}}, conflict},
        {kSource, {{cell(1), request(0, 164)}}, conflict},
        {kSource, {{cell(1), request(0, 170, "a")}, {cell(2), request(0, 170, "b")}}, conflict},
        {kSource, {{cell(1), request(3, 0)}}, "cell references an unavailable base style"},
        {styles("<numFmts><numFmt numFmtId=\"164\" formatCode=\"a\"/><numFmt numFmtId=\"164\" "
                "formatCode=\"a\"/></numFmts>",
                kSourceXfs),
         {{cell(1), request(0, 0)}},
         conflict},
    };
    for (const Case& c : cases) {
        auto update = patch(c.source, c.requests);
        ASSERT_FALSE(update) << c.source;
        // These refusals share one kind and name the styles part, so only the detail tells the
        // broken rule.
        EXPECT_EQ(update.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
        EXPECT_EQ(update.error().detail(), std::string(c.detail)) << c.source;
        EXPECT_EQ(update.error().source_id(), std::string(kPart));
    }
}

// As the reader takes them: a format without numFmtId is General, a part without cell
// formats has one General format, written out once a cell needs another.
TEST(StylesPatch, MissingFormatIdsAndCellFormatsAreGeneral) {
    struct Case {
        std::string source;
        std::uint32_t format;
        std::string expected;  // the bytes from cellStyleXfs on
    };
    const std::string style_xfs = "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\"/></cellStyleXfs>";
    const std::string added =
        "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"2\" applyNumberFormat=\"1\"/>"
        "</cellXfs>";
    // An xf without numFmtId already satisfies a request for id 0, so it is kept and just the
    // count is added. Without any cell format, a request for 0 writes no list, while a request for
    // 2 writes General as entry 0 and the wanted format as entry 1. That list replaces an empty
    // cellXfs or follows cellStyleXfs, ahead of cellStyles and dxfs.
    const Case cases[] = {
        {styles("", "<cellXfs><xf fontId=\"1\"/></cellXfs>"), 2,
         style_xfs + "<cellXfs count=\"2\"><xf fontId=\"1\"/><xf fontId=\"1\" numFmtId=\"2\" "
                     "applyNumberFormat=\"1\"/></cellXfs></styleSheet>"},
        {styles("", "<cellXfs><xf fontId=\"1\"/></cellXfs>"), 0,
         style_xfs + "<cellXfs count=\"1\"><xf fontId=\"1\"/></cellXfs></styleSheet>"},
        {styles("", ""), 0, style_xfs + "</styleSheet>"},
        {styles("", ""), 2, style_xfs + added + "</styleSheet>"},
        {styles("", "<cellXfs/>"), 2, style_xfs + added + "</styleSheet>"},
        {styles("", "<cellXfs count=\"0\"></cellXfs>"), 2, style_xfs + added + "</styleSheet>"},
        {styles("", "<cellStyles count=\"1\"/><dxfs/>"), 2,
         style_xfs + added + "<cellStyles count=\"1\"/><dxfs/></styleSheet>"},
    };
    for (const Case& c : cases) {
        auto update = patch(c.source, {{cell(1), request(0, c.format)}});
        ASSERT_TRUE(update) << c.source << ": " << update.error().text();
        // Id 0 leaves the cell on base 0; id 2 is always the single appended entry, index 1.
        EXPECT_EQ(update->styles.at(cell(1)), c.format == 0 ? 0u : 1u) << c.source;
        const std::string& bytes = update->bytes;
        // Starts at cellStyleXfs, so the fonts before it are not compared.
        EXPECT_EQ(bytes.substr(bytes.find("<cellStyleXfs")), c.expected) << c.source;
    }
    // A cellXfs made from nothing takes the prefix of the root, and so do its entries. Without a
    // cellStyleXfs to follow, it comes after fonts.
    auto prefixed = patch("<x:styleSheet xmlns:x=\"urn:any\"><x:fonts/></x:styleSheet>",
                          {{cell(1), request(0, 2)}});
    ASSERT_TRUE(prefixed) << prefixed.error().text();
    EXPECT_EQ(prefixed->bytes,
              "<x:styleSheet xmlns:x=\"urn:any\"><x:fonts/><x:cellXfs count=\"2\"><x:xf "
              "numFmtId=\"0\"/><x:xf numFmtId=\"2\" applyNumberFormat=\"1\"/></x:cellXfs>"
              "</x:styleSheet>");
}

TEST(StylesPatch, UpdateChoosesNothingThePatchOrACanonicalPart) {
    // With no requests the source is not parsed, so even text that is not XML gives success with
    // an empty optional.
    EXPECT_FALSE(*update_styles_part(std::string_view("not xml"), kPart, {}, {}));

    // Without a source there is one format to build on, General at index 0. The cell that wants it
    // stays there, and the custom 0.0 becomes index 1.
    const StyleRequests plain{{cell(1), request(0, 0)}, {cell(2), request(0, 164, "0.0")}};
    auto canonical = update_styles_part(std::nullopt, kPart, plain, {});
    ASSERT_TRUE(canonical) << canonical.error().text();
    ASSERT_TRUE(*canonical);
    EXPECT_EQ((*canonical)->styles.at(cell(1)), 0u);
    EXPECT_EQ((*canonical)->styles.at(cell(2)), 1u);
    EXPECT_NE((*canonical)->bytes.find("formatCode=\"0.0\""), std::string::npos);

    // Base 1 does not exist in a part built from nothing, so the request is refused with the same
    // detail as a bad index into a real part.
    auto styled = update_styles_part(std::nullopt, kPart, {{cell(1), request(1, 0)}}, {});
    ASSERT_FALSE(styled);
    EXPECT_EQ(styled.error().detail(), "cell references an unavailable base style");

    XlsxWriteLimits limits;
    // The limit equals the size of the source, and the appended xf takes the output past it; the
    // corrected count, 4 for 5, has the same width and saves nothing.
    limits.max_rewritten_xml_bytes = kSource.size();
    auto grown =
        update_styles_part(std::string_view(kSource), kPart, {{cell(1), request(1, 22)}}, limits);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().kind(), XlsxWriteErrorKind::ResourceLimitExceeded);
}

}  // namespace
