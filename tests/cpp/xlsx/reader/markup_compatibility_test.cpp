// Markup compatibility in the part readers: an mc:AlternateContent reads as its first
// mc:Choice whose requirements the readers understand, else as its mc:Fallback.

#include "xlsx/reader/shared_strings.hpp"
#include "xlsx/reader/styles_part.hpp"
#include "xlsx/reader/workbook_part.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gridmint::xlsx::reader {
namespace {

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The root's namespace declarations: main (default and as "s"), markup compatibility and
// two extensions the readers do not read.
std::string declarations() {
    return std::string(" xmlns=\"") + kMain + "\" xmlns:s=\"" + kMain +
           "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
           "xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\" "
           "xmlns:x15=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/main\"";
}

std::string item(const std::string& text) {
    return "<si><t>" + text + "</t></si>";
}

std::string alternate(const std::string& branches) {
    return "<mc:AlternateContent>" + branches + "</mc:AlternateContent>";
}

std::string choice(const std::string& requires_, const std::string& content) {
    return "<mc:Choice Requires=\"" + requires_ + "\">" + content + "</mc:Choice>";
}

std::string fallback(const std::string& content) {
    return "<mc:Fallback>" + content + "</mc:Fallback>";
}

std::vector<std::string> texts(const std::string& items, const XlsxReadLimits& limits = {}) {
    auto table = read_shared_strings("<sst" + declarations() + ">" + items + "</sst>",
                                     "xl/sharedStrings.xml", limits);
    EXPECT_TRUE(table) << items << ": " << table.error().text();
    std::vector<std::string> out;
    if (table)
        for (std::size_t i = 0; i < table->size(); ++i) out.push_back((*table)[i].text);
    return out;
}

TEST(MarkupCompatibility, TakesTheFirstUnderstoodChoiceElseTheFallback) {
    struct Case {
        std::string items;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {item("a") + alternate(choice("x14", item("new")) + fallback(item("old"))) + item("z"),
         {"a", "old", "z"}},
        // A prefix bound to a namespace the readers read is understood, whatever it is.
        {alternate(choice("x14", item("1")) + choice("s", item("2")) + fallback(item("3"))), {"2"}},
        // Every prefix of the list must be understood; an unbound one is not.
        {alternate(choice("s x15", item("1")) + choice("nowhere", item("2")) + fallback(item("3"))),
         {"3"}},
        {alternate(choice("x14", item("1"))), {}},
        {alternate(fallback(item("1") + item("2"))), {"1", "2"}},
        // Wrappers inside a taken branch and around part of an item.
        {alternate(fallback(alternate(choice("x15", item("deep")) + fallback(item("inner"))))),
         {"inner"}},
        {"<si>" + alternate(choice("x14", "<t>new</t>") + fallback("<t>old</t>")) + "</si>",
         {"old"}},
        // Text between the branches is no content; an empty Choice is a taken branch.
        {alternate("text" + choice("s", "") + fallback(item("unused"))), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(texts(c.items), c.expected) << c.items;
}

TEST(MarkupCompatibility, BranchesPassedOverKeepTheDepthLimit) {
    XlsxReadLimits limits;
    limits.max_xml_depth = 6;
    // sst, AlternateContent, Choice, then four levels in the branch that is not taken.
    const std::string deep =
        alternate(choice("x14", "<a><b><c><d/></c></b></a>") + fallback(item("kept")));
    auto refused =
        read_shared_strings("<sst" + declarations() + ">" + deep + "</sst>", "s", limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxReadErrorKind::XmlDepthExceeded);
    limits.max_xml_depth = 7;
    EXPECT_EQ(texts(deep, limits), std::vector<std::string>{"kept"});
}

TEST(MarkupCompatibility, WorkbookAndStylesPartsReadThroughIt) {
    auto workbook = read_workbook_xml(
        "<workbook" + declarations() +
            " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
            alternate(choice("x15", "<x15:absPath url=\"C:\\\"/>")) + "<sheets>" +
            alternate(choice("x14", "<sheet name=\"New\" sheetId=\"1\" r:id=\"rId1\"/>") +
                      fallback("<sheet name=\"Old\" sheetId=\"1\" r:id=\"rId1\"/>")) +
            "</sheets></workbook>",
        "xl/workbook.xml", XlsxReadLimits{});
    ASSERT_TRUE(workbook) << workbook.error().text();
    ASSERT_EQ(workbook->sheets.size(), 1u);
    EXPECT_EQ(workbook->sheets[0].name, "Old");

    auto styles = read_styles_part(
        "<styleSheet" + declarations() + "><cellXfs><xf numFmtId=\"0\"/>" +
            alternate(choice("x14", "<xf numFmtId=\"10\"/>") + fallback("<xf numFmtId=\"14\"/>")) +
            "</cellXfs></styleSheet>",
        "xl/styles.xml", XlsxReadLimits{});
    ASSERT_TRUE(styles) << styles.error().text();
    ASSERT_EQ(styles->cell_formats.size(), 2u);
    EXPECT_EQ(styles->cell_formats[1].id, 14u);
}

}  // namespace
}  // namespace gridmint::xlsx::reader
