/*
 * Exercises the helpers that extend two index parts of a package as text: the relationships part
 * and the content types part. For relationships, the used IDs are collected first, a free ID is
 * allocated against that set, and the new elements are then inserted before the root's end tag.
 * Content type overrides are inserted the same way, ordered by part name. Both insertions refuse
 * entries that already exist, count existing plus new entries against a limit, and return the
 * source as it is when there is nothing to add.
 */
#include "xlsx/write/package_additions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::xlsx::package::part_name_from_entry;
using gridmint::xlsx::package::PartName;

// Dereferences the result without a check, so callers must pass a valid entry name.
PartName part(std::string_view name) {
    return *part_name_from_entry(name);
}

const PartName kRels = part("xl/_rels/workbook.xml.rels");
const PartName kTypes = part("[Content_Types].xml");
constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// Mixes both quote styles, a nested Relationship and a line break before the end tag. The nested
// one must be neither collected nor counted, and the line break shows exactly where new entries
// land.
constexpr std::string_view kTwoRels =
    "<?xml version=\"1.0\"?>\n<Relationships xmlns=\"urn:r\">"
    "<Relationship Id=\"rId1\" Type=\"t\" Target=\"a.xml\"/>"
    "<Relationship Id='rId2' Type='t' Target='b.xml'><Relationship Id='deep'/></Relationship>\n"
    "</Relationships>";

// The result parameter is generic because collecting yields a set of IDs while adding yields text.
// A failed assertion leaves only this helper, and the calling test goes on.
void expect_invalid(const auto& result, std::string_view part_name,
                    std::optional<std::string> detail) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
    EXPECT_EQ(result.error().detail(), detail);
    EXPECT_EQ(result.error().source_id(), std::string(part_name));
}

TEST(RelationshipAdditions, CollectsDirectEntriesOnly) {
    auto ids = collect_relationship_ids(kTwoRels, kRels, {});
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, (RelationshipIds{"rId1", "rId2"}));

    // Any prefix, any namespace; duplicate Ids are accepted and held once.
    auto prefixed = collect_relationship_ids(
        "<p:Relationships xmlns:p='urn:o'><p:Relationship Id='a'/><q:Relationship "
        "Id='a'/></p:Relationships>",
        kRels, {});
    ASSERT_TRUE(prefixed) << prefixed.error().text();
    EXPECT_EQ(*prefixed, (RelationshipIds{"a"}));
}

TEST(RelationshipAdditions, RootMustBeAStartTagNamedRelationships) {
    // The first source has the right name but is self-closing, so it has no end tag to insert
    // before. The second has a start tag with the wrong name.
    for (std::string_view source : {"<Relationships/>", "<Types><Relationship Id='x'/></Types>"}) {
        expect_invalid(collect_relationship_ids(source, kRels, {}), kRels.view(),
                       "relationships root was not found");
        // At least one addition is needed to reach the root check, because an empty list returns
        // before the source is read.
        const RelationshipAddition one{"rIdX", "x.xml", kWorksheetType};
        expect_invalid(add_relationships(source, kRels, std::span(&one, 1), {}), kRels.view(),
                       "relationships root was not found");
    }
    // A direct Relationship without an Id is reported with the same detail as a missing root.
    expect_invalid(collect_relationship_ids(
                       "<Relationships><Relationship Type='t'/></Relationships>", kRels, {}),
                   kRels.view(), "relationships root was not found");
}

TEST(RelationshipAdditions, AllocatesTheSmallestFreeSuffix) {
    struct Case {
        RelationshipIds used;
        std::string_view prefix;
        std::string_view expected;
    };
    // The bare prefix is tried first, then _1, _2 and so on. In the second case the prefix and its
    // _1 form are taken, which gives _2. Other IDs, such as rIdGridMintSheet3 when the prefix ends
    // in 7, play no part.
    const Case cases[] = {
        {{"rId1", "rId2"}, "rIdGridMintStyles", "rIdGridMintStyles"},
        {{"rId1", "rIdGridMintStyles", "rIdGridMintStyles_1"},
         "rIdGridMintStyles",
         "rIdGridMintStyles_2"},
        {{"rIdGridMintSheet3"}, "rIdGridMintSheet3", "rIdGridMintSheet3_1"},
        {{"rIdGridMintSheet3"}, "rIdGridMintSheet7", "rIdGridMintSheet7"},
        {{"p", "p_1", "p_2", "p_3", "p_4"}, "p", "p_5"},
    };
    for (const Case& c : cases) {
        // Allocation changes the set it is given, so each case works on a copy.
        RelationshipIds used = c.used;
        EXPECT_EQ(allocate_relationship_id(used, c.prefix), c.expected);
        // The new ID is recorded at once, which keeps a later call with the same set from handing
        // it out again.
        EXPECT_TRUE(used.contains(c.expected));
    }
    RelationshipIds used{"p"};
    // With "p" taken, the first call gives p_1 and the second must move on to p_2.
    const std::string first = allocate_relationship_id(used, "p");
    EXPECT_NE(allocate_relationship_id(used, "p"), first);
}

TEST(RelationshipAdditions, AppendsBeforeTheRootEndTag) {
    // The second addition holds a quote and an ampersand, which would break the attribute values
    // if written without escaping.
    const std::vector<RelationshipAddition> additions{
        {"rIdGridMintSheet3", "worksheets/gridmint-sheet-3.xml", kWorksheetType},
        {"q\"id", "a&b.xml", "t"},
    };
    auto out = add_relationships(kTwoRels, kRels, additions, {});
    ASSERT_TRUE(out) << out.error().text();
    // The expected text is the source plus one insertion, so every existing byte must be
    // preserved, quote styles and nested element included.
    std::string expected(kTwoRels);
    expected.insert(expected.rfind("</Relationships>"),
                    "<Relationship Id=\"rIdGridMintSheet3\" Type=\"" + std::string(kWorksheetType) +
                        "\" Target=\"worksheets/gridmint-sheet-3.xml\"/>"
                        "<Relationship Id=\"q&quot;id\" Type=\"t\" Target=\"a&amp;b.xml\"/>");
    EXPECT_EQ(*out, expected);

    auto prefixed = add_relationships("<p:Relationships xmlns:p='urn:o'></p:Relationships>", kRels,
                                      std::span(additions.data(), 1), {});
    ASSERT_TRUE(prefixed);
    // New elements copy the prefix of the root, so they land in the same namespace as their
    // siblings.
    EXPECT_NE(prefixed->find("<p:Relationship Id=\"rIdGridMintSheet3\""), std::string::npos);
}

TEST(RelationshipAdditions, EmptyListReturnsTheSourceUnread) {
    XlsxWriteLimits limits;
    // The source is longer than 2 bytes, so success shows that the size limit is not applied when
    // nothing is added.
    limits.max_rewritten_xml_bytes = 2;
    auto out = add_relationships("not xml at all", kRels, {}, limits);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "not xml at all");
}

TEST(RelationshipAdditions, DuplicateIdsAndTheLimit) {
    const RelationshipAddition taken{"rId2", "x.xml", "t"};
    expect_invalid(add_relationships(kTwoRels, kRels, std::span(&taken, 1), {}), kRels.view(),
                   "generated relationship ID already exists");
    // Neither entry clashes with the source. The second clashes with the first, so the additions
    // are checked against each other as well.
    const std::vector<RelationshipAddition> twice{{"n", "x", "t"}, {"n", "y", "t"}};
    expect_invalid(add_relationships(kTwoRels, kRels, twice, {}), kRels.view(),
                   "generated relationship ID already exists");
    // IDs compare with case, so RID1 is free although rId1 exists.
    const std::vector<RelationshipAddition> case_differs{{"RID1", "x", "t"}};
    EXPECT_TRUE(add_relationships(kTwoRels, kRels, case_differs, {}));

    XlsxWriteLimits limits;
    // Two direct entries equal the limit and pass. Adding one makes 3, which exceeds it, so the
    // limit covers existing and new entries together.
    limits.max_relationships = 2;
    EXPECT_TRUE(collect_relationship_ids(kTwoRels, kRels, limits));
    auto over = add_relationships(kTwoRels, kRels, case_differs, limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), XlsxWriteErrorKind::ResourceLimitExceeded);
    EXPECT_EQ(over.error().detail(), "max_relationships: 3 > 2");
    // Collecting enforces the limit on its own. The reported count is 2, which confirms that the
    // nested entry is not counted.
    limits.max_relationships = 1;
    auto collect_over = collect_relationship_ids(kTwoRels, kRels, limits);
    ASSERT_FALSE(collect_over);
    EXPECT_EQ(collect_over.error().detail(), "max_relationships: 2 > 1");
}

constexpr std::string_view kTypesSource =
    "<Types xmlns=\"urn:ct\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"w\"/>\n</Types>";

TEST(ContentTypeAdditions, AppendsInPartNameOrder) {
    // The worksheet goes in first, yet the styles part is expected first in the output, so the
    // result does not depend on insertion order.
    ContentTypeAdditions additions;
    additions.emplace(part("xl/worksheets/b.xml"), std::string(kWorksheetContentType));
    additions.emplace(part("xl/styles.xml"), std::string(kStylesContentType));
    auto out = add_content_type_overrides(kTypesSource, kTypes, additions, {});
    ASSERT_TRUE(out) << out.error().text();
    std::string expected(kTypesSource);
    expected.insert(expected.rfind("</Types>"),
                    "<Override PartName=\"/xl/styles.xml\" ContentType=\"" +
                        std::string(kStylesContentType) +
                        "\"/><Override PartName=\"/xl/worksheets/b.xml\" ContentType=\"" +
                        std::string(kWorksheetContentType) + "\"/>");
    EXPECT_EQ(*out, expected);

    ContentTypeAdditions amp;
    // The part name is held without a leading slash. Writing the override adds the slash and
    // escapes the ampersand.
    amp.emplace(part("xl/a&b.xml"), "t");
    auto prefixed =
        add_content_type_overrides("<ct:Types xmlns:ct='urn:ct'></ct:Types>", kTypes, amp, {});
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(*prefixed,
              "<ct:Types xmlns:ct='urn:ct'><ct:Override PartName=\"/xl/a&amp;b.xml\" "
              "ContentType=\"t\"/></ct:Types>");
}

TEST(ContentTypeAdditions, RefusalsAndTheLimit) {
    // The source already has an Override for this part, and a second one is refused even though
    // its content type is the same.
    ContentTypeAdditions workbook;
    workbook.emplace(part("xl/workbook.xml"), "w");
    expect_invalid(add_content_type_overrides(kTypesSource, kTypes, workbook, {}), kTypes.view(),
                   "generated content type override already exists");
    ContentTypeAdditions upper;  // case matters
    upper.emplace(part("XL/workbook.xml"), "w");
    EXPECT_TRUE(add_content_type_overrides(kTypesSource, kTypes, upper, {}));
    // The additions must not be empty here, or the self-closing root would never be examined.
    expect_invalid(add_content_type_overrides("<Types/>", kTypes, upper, {}), kTypes.view(),
                   "content-types root was not found");

    ContentTypeAdditions two;
    two.emplace(part("xl/a.xml"), "a");
    two.emplace(part("xl/b.xml"), "b");
    XlsxWriteLimits limits;
    limits.max_content_types = 2;  // one Override exists; the Default does not count
    // One existing override plus two new ones makes 3, over the limit of 2. Raising the limit to 3
    // below makes the same call pass.
    auto over = add_content_type_overrides(kTypesSource, kTypes, two, limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().detail(), "max_content_types: 3 > 2");
    limits.max_content_types = 3;
    EXPECT_TRUE(add_content_type_overrides(kTypesSource, kTypes, two, limits));

    // An empty map returns the source without parsing it, so text that is not XML comes back
    // unchanged.
    EXPECT_EQ(*add_content_type_overrides("junk", kTypes, {}, {}), "junk");
}

}  // namespace
