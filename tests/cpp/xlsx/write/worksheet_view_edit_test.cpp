/*
 * Checks how a frozen pane is set in, or cleared from, the views of a worksheet part. One test
 * looks at the pane element by itself; the others patch a whole part and compare it to the byte,
 * since text outside the pane edit must stay as it was. The patcher works on the view whose
 * workbook view id is zero: it replaces the pane there, creates the view or the whole list when a
 * pane needs a home, and creates nothing when the pane is being cleared. The final test covers
 * parts it refuses.
 */
#include "xlsx/write/worksheet_view_edit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::xlsx::write;

constexpr std::string_view kPart = "xl/worksheets/sheet1.xml";

// The root name is a parameter so that a test can offer a part that is not a worksheet.
std::string sheet(std::string_view children, std::string_view root = "worksheet") {
    return "<" + std::string(root) + " xmlns=\"urn:main\">" + std::string(children) + "</" +
           std::string(root) + ">";
}

// An empty pane asks for the frozen pane to be cleared, not for the part to be left alone.
WriteResult<std::string> patch(std::string_view source,
                               std::optional<gridmint::workbook::FrozenPane> pane) {
    return patch_frozen_panes(source, kPart, pane, {});
}

// The pane holds rows first, then columns. The top left cell is the first one past the split, so 2
// rows and 3 columns give D3. A split of zero drops its attribute, and the active pane is
// bottomLeft for rows alone, topRight for columns alone and bottomRight for both.
TEST(FrozenPanePatch, PaneElementForEachSplit) {
    EXPECT_EQ(frozen_pane_element({2, 3}),
              "<pane xSplit=\"3\" ySplit=\"2\" topLeftCell=\"D3\" activePane=\"bottomRight\" "
              "state=\"frozen\"/>");
    EXPECT_EQ(frozen_pane_element({1, 0}),
              "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>");
    EXPECT_EQ(frozen_pane_element({0, 1}),
              "<pane xSplit=\"1\" topLeftCell=\"B1\" activePane=\"topRight\" state=\"frozen\"/>");
    // The largest split leaves one row and one column free: 1048575 + 1 and 16383 + 1 name
    // XFD1048576, the last cell of the grid.
    EXPECT_NE(frozen_pane_element({1048575, 16383}).find("topLeftCell=\"XFD1048576\""),
              std::string::npos);
}

TEST(FrozenPanePatch, InsertsSheetViewsWhereThePartHasNone) {
    struct Case {
        std::string source;
        std::string expected;
    };
    const std::string views =
        "<sheetViews><sheetView workbookViewId=\"0\"><pane xSplit=\"3\" ySplit=\"2\" "
        "topLeftCell=\"D3\" "
        "activePane=\"bottomRight\" state=\"frozen\"/></sheetView></sheetViews>";
    // The views go after sheetPr and dimension but ahead of sheetFormatPr and sheetData, and
    // whitespace already there stays in front of them. An empty sheetViews is replaced, not joined
    // by a second one. With a prefixed root, the three new elements take the prefix as well.
    const Case cases[] = {
        // The same element the canonical worksheet writer emits, between dimension and sheetData.
        {sheet("<dimension ref=\"A1\"/><sheetData/>"),
         sheet("<dimension ref=\"A1\"/>" + views + "<sheetData/>")},
        {sheet("<sheetPr/><dimension ref=\"A1\"/>\n<sheetFormatPr/><sheetData/>"),
         sheet("<sheetPr/><dimension ref=\"A1\"/>\n" + views + "<sheetFormatPr/><sheetData/>")},
        {sheet("<sheetData/>"), sheet(views + "<sheetData/>")},
        {sheet("<sheetViews/><sheetData/>"), sheet(views + "<sheetData/>")},
        {"<x:worksheet xmlns:x=\"urn:main\"><x:sheetData/></x:worksheet>",
         "<x:worksheet xmlns:x=\"urn:main\"><x:sheetViews><x:sheetView "
         "workbookViewId=\"0\"><x:pane xSplit=\"3\" "
         "ySplit=\"2\" topLeftCell=\"D3\" activePane=\"bottomRight\" "
         "state=\"frozen\"/></x:sheetView></x:sheetViews>"
         "<x:sheetData/></x:worksheet>"},
    };
    for (const Case& c : cases) {
        auto out = patch(c.source, gridmint::workbook::FrozenPane{2, 3});
        ASSERT_TRUE(out) << c.source << ": " << out.error().text();
        EXPECT_EQ(*out, c.expected);
    }
}

TEST(FrozenPanePatch, ReplacesThePaneOfViewZeroOnly) {
    // View 1 has a pane of its own that must survive. The id "+0" counts as zero but keeps its
    // spelling in the output. The old pane has a child element, so it must go up to its closing
    // tag.
    const std::string source = sheet(
        "<sheetViews><sheetView workbookViewId=\"1\"><pane ySplit=\"5\" "
        "state=\"frozen\"/></sheetView>"
        "<sheetView tabSelected=\"1\" workbookViewId=\"+0\">\n <pane xSplit=\"900\" "
        "topLeftCell=\"B1\"><x/></pane>"
        "<selection pane=\"topRight\" activeCell=\"B1\"/><selection "
        "pane='bottomLeft'/></sheetView></sheetViews><sheetData/>");
    auto set = patch(source, gridmint::workbook::FrozenPane{1, 0});
    ASSERT_TRUE(set) << set.error().text();
    // The new pane comes directly after the start tag of the view, ahead of the line break that
    // used to precede the old one. The selections keep their pane attributes.
    EXPECT_EQ(*set, sheet("<sheetViews><sheetView workbookViewId=\"1\"><pane ySplit=\"5\" "
                          "state=\"frozen\"/></sheetView>"
                          "<sheetView tabSelected=\"1\" workbookViewId=\"+0\"><pane ySplit=\"1\" "
                          "topLeftCell=\"A2\" "
                          "activePane=\"bottomLeft\" state=\"frozen\"/>\n <selection "
                          "pane=\"topRight\" activeCell=\"B1\"/>"
                          "<selection pane='bottomLeft'/></sheetView></sheetViews><sheetData/>"));
    auto cleared = patch(source, std::nullopt);
    ASSERT_TRUE(cleared) << cleared.error().text();
    // Clearing also strips the pane attribute from each selection of the view, since the panes
    // they name no longer exist. Their other attributes stay, and a selection with nothing else
    // becomes an empty element.
    EXPECT_EQ(
        *cleared,
        sheet("<sheetViews><sheetView workbookViewId=\"1\"><pane ySplit=\"5\" "
              "state=\"frozen\"/></sheetView>"
              "<sheetView tabSelected=\"1\" workbookViewId=\"+0\">\n <selection activeCell=\"B1\"/>"
              "<selection/></sheetView></sheetViews><sheetData/>"));
}

TEST(FrozenPanePatch, AddsOrExpandsViewZero) {
    // A list without a view zero gets one appended after the existing view.
    auto appended =
        patch(sheet("<sheetViews><sheetView workbookViewId=\"1\"/></sheetViews><sheetData/>"),
              gridmint::workbook::FrozenPane{0, 1});
    ASSERT_TRUE(appended);
    EXPECT_EQ(
        *appended,
        sheet(
            "<sheetViews><sheetView workbookViewId=\"1\"/><sheetView workbookViewId=\"0\"><pane "
            "xSplit=\"1\" "
            "topLeftCell=\"B1\" activePane=\"topRight\" state=\"frozen\"/></sheetView></sheetViews>"
            "<sheetData/>"));
    // A self-closed view is opened in place; its double space and apostrophes stay as they were.
    auto expanded =
        patch(sheet("<sheetViews><sheetView  workbookViewId='0'/></sheetViews><sheetData/>"),
              gridmint::workbook::FrozenPane{0, 1});
    ASSERT_TRUE(expanded);
    EXPECT_EQ(
        *expanded,
        sheet("<sheetViews><sheetView  workbookViewId='0'><pane xSplit=\"1\" topLeftCell=\"B1\" "
              "activePane=\"topRight\" state=\"frozen\"/></sheetView></sheetViews><sheetData/>"));
    // Without a pane nothing is created.
    for (std::string_view source :
         {"<worksheet><sheetViews><sheetView workbookViewId=\"1\"/></sheetViews></worksheet>",
          "<worksheet><sheetViews/><sheetData/></worksheet>",
          "<worksheet><dimension/></worksheet>"}) {
        auto out = patch(source, std::nullopt);
        ASSERT_TRUE(out) << source;
        EXPECT_EQ(*out, source);
    }
}

TEST(FrozenPanePatch, Refusals) {
    struct Case {
        std::string source;
        std::optional<gridmint::workbook::FrozenPane> pane;
        bool structural;  // the fixed text; else a cause without detail
    };
    // The structural cases are a missing place for the views, a root of another kind, a view
    // without an id, and two views that both read as zero ("0" and "00"). The others have an id
    // that does not parse: a leading space, a minus sign even before zero, empty text, and
    // 4294967296, one more than 32 bits can hold.
    const Case cases[] = {
        {sheet("<dimension ref=\"A1\"/>"), gridmint::workbook::FrozenPane{1, 1}, true},
        {sheet("<sheetData/>", "chartsheet"), std::nullopt, true},
        {sheet("<sheetViews><sheetView/></sheetViews>"), std::nullopt, true},
        {sheet("<sheetViews><sheetView workbookViewId=\"0\"/><sheetView "
               "workbookViewId=\"00\"/></sheetViews>"),
         std::nullopt, true},
        {sheet("<sheetViews><sheetView workbookViewId=\" 0\"/></sheetViews>"), std::nullopt, false},
        {sheet("<sheetViews><sheetView workbookViewId=\"-0\"/></sheetViews>"), std::nullopt, false},
        {sheet("<sheetViews><sheetView workbookViewId=\"\"/></sheetViews>"), std::nullopt, false},
        {sheet("<sheetViews><sheetView workbookViewId=\"4294967296\"/></sheetViews>"), std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        auto out = patch(c.source, c.pane);
        ASSERT_FALSE(out) << c.source;
        EXPECT_EQ(out.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
        EXPECT_EQ(out.error().source_id(), std::string(kPart));
        if (c.structural) {
            EXPECT_EQ(out.error().detail(),
                      "worksheet root was not found while patching frozen panes")
                << c.source;
        } else {
            EXPECT_FALSE(out.error().detail()) << c.source;
            EXPECT_NE(out.error().cause(), nullptr);
        }
    }
    XlsxWriteLimits limits;
    const std::string source = sheet("<sheetData/>");
    // The limit equals the source size, so the source itself fits and the inserted views push the
    // result over it.
    limits.max_rewritten_xml_bytes = source.size();
    auto grown = patch_frozen_panes(source, kPart, gridmint::workbook::FrozenPane{1, 1}, limits);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().kind(), XlsxWriteErrorKind::ResourceLimitExceeded);
}

}  // namespace
