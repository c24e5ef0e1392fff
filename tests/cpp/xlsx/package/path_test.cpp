/*
 * Checks how raw names turn into normalised part names and which of them are refused. Names come
 * in by three routes, as ZIP entry, content type override and relationship target, and the tests
 * set out where the rules and error kinds of these differ. The functions return either a name or
 * an error. Further tests cover comparison, which ignores ASCII case while the spelling is kept,
 * and how the name of a relationships part follows from its owner.
 */
#include "xlsx/package/path.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gridmint::xlsx::package;
using gridmint::xlsx::reader::XlsxReadErrorKind;

// Views can carry a NUL byte inside a name, which a plain C string cannot. They point at literals,
// which outlive the table.
struct NameCase {
    std::string_view raw;
    std::optional<std::string_view> expected;  // none: refused
};

TEST(PartName, FromEntryNames) {
    // Unreserved escapes are decoded before dot segments are judged, so %2E%2E is refused like a
    // plain pair of dots, while %2F stays escaped or it would split a segment. An entry name may
    // not climb even where the path would stay inside the package. The NUL case passes its length
    // of 9, since otherwise the view would end at the NUL and test xl/a.
    const NameCase cases[] = {
        {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl//worksheets/./sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl/worksheets/", "xl/worksheets"},  // a directory entry
        {"xl/a%7eb.xml", "xl/a~b.xml"},       // unreserved escape decoded
        {"xl/a%2fb.xml", "xl/a%2Fb.xml"},     // kept, in upper case, inside one segment
        {"xl/%2E%2E/x.xml", std::nullopt},    // escaped dots make a ".." segment
        {"xl/a%3Fb", "xl/a%3Fb"},             // an escaped "?" passes the raw test
        {"Xl/Book.XML", "Xl/Book.XML"},       // case is kept
        {"[Content_Types].xml", "[Content_Types].xml"},
        {"/xl/workbook.xml", std::nullopt},
        {"xl/../workbook.xml", std::nullopt},
        {"xl/a%zz.xml", std::nullopt},
        {"xl/a%4", std::nullopt},
        {"xl/a%", std::nullopt},
        {"xl/a:b.xml", std::nullopt},
        {"xl\\a.xml", "xl/a.xml"},  // a "\\" separates segments as "/" does
        {"xl/a?.xml", std::nullopt},
        {"xl/a#.xml", std::nullopt},
        {std::string_view("xl/a\0.xml", 9), std::nullopt},
        {"xl/%c3%28.xml", "xl/%C3%28.xml"},  // escapes of reserved bytes are only upper-cased
        {"./", std::nullopt},
        {"", std::nullopt},
    };
    for (const NameCase& c : cases) {
        auto name = part_name_from_entry(c.raw);
        if (c.expected) {
            ASSERT_TRUE(name) << c.raw << ": " << name.error().text();
            EXPECT_EQ(name->view(), *c.expected) << c.raw;
        } else {
            ASSERT_FALSE(name) << c.raw;
            EXPECT_EQ(name.error().kind(), XlsxReadErrorKind::InvalidPartName) << c.raw;
            // The detail has to be the name exactly as given, not a partly normalised form of it.
            EXPECT_EQ(name.error().detail(), std::string(c.raw)) << c.raw;
            EXPECT_FALSE(name.error().source_id()) << c.raw;
        }
    }
}

TEST(PartName, EntryNameNotUtf8) {
    auto name = part_name_from_entry("xl/\xFF.xml");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind(), XlsxReadErrorKind::InvalidPartName);
    // A fixed sentence stands where other refusals quote the raw name, and the decoding error is
    // kept as the cause.
    EXPECT_EQ(name.error().detail(), "ZIP entry name is not UTF-8");
    EXPECT_NE(name.error().cause_as<gridmint::xlsx::reader::Utf8Error>(), nullptr);
}

TEST(PartName, FromOverrides) {
    // An override may climb as long as it stays inside the package: xl is entered, left and
    // entered again. The same segment in an entry name is refused.
    EXPECT_EQ(part_name_from_override("/xl/../xl/workbook.xml")->view(), "xl/workbook.xml");
    EXPECT_EQ(part_name_from_override("/xl/./workbook.xml")->view(), "xl/workbook.xml");
    // A missing leading slash is a fault of the content types, while climbing above the root is a
    // fault of the name, hence the two kinds.
    auto relative = part_name_from_override("xl/workbook.xml");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind(), XlsxReadErrorKind::InvalidContentTypes);
    EXPECT_EQ(relative.error().detail(), "Override PartName must be package-absolute");
    auto escaping = part_name_from_override("/../workbook.xml");
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error().kind(), XlsxReadErrorKind::InvalidPartName);
    EXPECT_EQ(escaping.error().detail(), "/../workbook.xml");
}

TEST(PartName, RelationshipTargets) {
    const auto workbook = part_name_from_entry("xl/workbook.xml");
    ASSERT_TRUE(workbook);
    struct Case {
        bool owned;
        std::string_view target;
        std::optional<std::string_view> expected;
    };
    // Owned targets start from the workbook's folder xl/, so one climb reaches the package root
    // and a second leaves it. Without an owner the root is the base, and the first climb is
    // already too many. A leading slash sets the base aside in both cases.
    const Case cases[] = {
        {true, "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {true, "../customXml/item1.xml", "customXml/item1.xml"},
        {true, "/xl/styles.xml", "xl/styles.xml"},
        {true, "../../x.xml", std::nullopt},
        {true, "http://example.com/x.xml", std::nullopt},
        {true, "sheet.xml#frag", std::nullopt},
        {false, "xl/workbook.xml", "xl/workbook.xml"},
        {false, "/xl/workbook.xml", "xl/workbook.xml"},
        {false, "../x.xml", std::nullopt},
    };
    for (const Case& c : cases) {
        auto owner = c.owned ? std::optional<PartName>(*workbook) : std::nullopt;
        auto resolved = resolve_relationship_target(owner, c.target);
        if (c.expected) {
            ASSERT_TRUE(resolved) << c.target;
            EXPECT_EQ(resolved->view(), *c.expected) << c.target;
        } else {
            ASSERT_FALSE(resolved) << c.target;
            EXPECT_EQ(resolved.error().kind(), XlsxReadErrorKind::InvalidRelationshipTarget)
                << c.target;
            // One sentence serves for each refusal in the table, the URL and the fragment
            // included, and quotes the target as written.
            EXPECT_EQ(resolved.error().text(),
                      "relationship target escapes the package: " + std::string(c.target));
        }
    }
}

TEST(PartName, ComparesWithoutRegardToAsciiCase) {
    auto lower = part_name_from_entry("xl/worksheets/sheet1.xml");
    auto mixed = part_name_from_entry("XL/Worksheets/Sheet1.xml");
    auto other = part_name_from_entry("xl/worksheets/sheet2.xml");
    ASSERT_TRUE(lower && mixed && other);
    EXPECT_EQ(*lower, *mixed);
    EXPECT_EQ(mixed->text(), "XL/Worksheets/Sheet1.xml");  // the spelling is kept
    // Ordering and equality must agree about case, or an ordered container could keep two
    // spellings of one part.
    EXPECT_LT(*mixed, *other);
    EXPECT_TRUE(*lower == std::string_view("xl/WORKSHEETS/sheet1.xml"));
    // Only ASCII letters fold: "É" and "é" are different names.
    EXPECT_NE(*part_name_from_entry("xl/\xC3\x89.xml"), *part_name_from_entry("xl/\xC3\xA9.xml"));
}

TEST(PartName, RelationshipPartNames) {
    // The folder stays, _rels goes in before the last segment, and .rels is added after the full
    // file name with its extension.
    EXPECT_EQ(rels_part_name(*part_name_from_entry("xl/workbook.xml"))->view(),
              "xl/_rels/workbook.xml.rels");
    // Without a folder, _rels stands at the package root and gets no leading slash.
    EXPECT_EQ(rels_part_name(*part_name_from_entry("book.xml"))->view(), "_rels/book.xml.rels");
    EXPECT_EQ(rels_part_name(*part_name_from_entry("xl/worksheets/sheet1.xml"))->view(),
              "xl/worksheets/_rels/sheet1.xml.rels");
}

}  // namespace
