/*
 * Feeds small hand-built relationship documents to read_relationships and checks both the lists it
 * returns and the errors it refuses with. The XML goes through read(), which fixes the part names
 * and uses default limits, so a case differs only in its text and in whether an owning part is
 * given. Accepted documents are checked for order, resolved targets and namespace handling,
 * refused ones for kind, detail and source together. The type matchers are tested apart from any
 * XML, on literal URIs and a hand-made list.
 */
#include "xlsx/package/relationships.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gridmint::xlsx::package;
using gridmint::xlsx::reader::XlsxReadErrorKind;
using gridmint::xlsx::reader::XlsxReadLimits;

// The default namespace declared here is what makes the unprefixed elements from rel() count as
// relationships.
const std::string kOpen =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
const std::string kClose = "</Relationships>";
const std::string kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// Nothing is escaped, so id and target must already be valid attribute text. The extra text lands
// directly after the closing quote of Target and must therefore begin with a space. An empty id
// still writes Id="", which is a different fault from a missing Id.
std::string rel(std::string id, std::string target, std::string extra = "") {
    return "<Relationship Id=\"" + id + "\" Type=\"" + kWorksheetType + "\" Target=\"" + target +
           "\"" + extra + "/>";
}

// The owner is the base for relative targets: under xl/workbook.xml, "a.xml" becomes "xl/a.xml".
// With owned false there is no owner, as for the relationships of the package itself. Callers
// mostly pass a temporary string that is gone before they look at the list, so the result must not
// point into the XML.
auto read(const std::string& xml, bool owned = true) {
    const auto rels = part_name_from_entry("xl/_rels/workbook.xml.rels");
    std::optional<PartName> owner;
    if (owned) owner = *part_name_from_entry("xl/workbook.xml");
    return read_relationships(xml, *rels, owner, XlsxReadLimits{});
}

TEST(Relationships, ReadsResolvesAndOrdersById) {
    // Four Relationship elements go in and three come out, because the one inside <x> is not a
    // direct child of the root.
    auto list = read(kOpen + rel("rId2", "worksheets/b.xml") + rel("rId10", "worksheets/a.xml") +
                     rel("rId3", "http://example.com/x", " TargetMode=\"EXTERNAL\"") +
                     "<x><Relationship Id='deep' Type='t' Target='t'/></x>" + kClose);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 3u);
    // The character after "rId" decides: '1' of rId10 sorts before '2' of rId2, and rId3 comes
    // last. A numeric order would put rId10 at the end.
    EXPECT_EQ((*list)[0].id, "rId10");  // byte order of ids
    EXPECT_EQ((*list)[0].target, "xl/worksheets/a.xml");
    EXPECT_EQ((*list)[1].id, "rId2");
    EXPECT_EQ((*list)[2].target, "http://example.com/x");
    EXPECT_EQ((*list)[2].target_mode, TargetMode::External);

    // A target with a leading slash starts at the package root, so it resolves without an owner
    // and loses the slash.
    auto package_rels = read(kOpen + rel("rId1", "/xl/workbook.xml") + kClose, false);
    ASSERT_TRUE(package_rels);
    EXPECT_EQ((*package_rels)[0].target, "xl/workbook.xml");

    // A root with no children is a valid, empty list, whereas the unclosed root among the refusals
    // is an error.
    auto empty = read(kOpen + kClose);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto case_distinct = read(kOpen + rel("rId1", "a.xml") + rel("RID1", "b.xml") + kClose);
    ASSERT_TRUE(case_distinct);
    EXPECT_EQ(case_distinct->size(), 2u);

    // The prefix does not matter, the namespace does.
    auto prefixed = read(
        "<r:Relationships xmlns:r=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<r:Relationship Id=\"rId1\" Type=\"" +
        kWorksheetType +
        "\" Target=\"a.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"t\" Target=\"b.xml\"/></r:Relationships>");
    ASSERT_TRUE(prefixed) << prefixed.error().text();
    // The unprefixed second element is in no namespace here, since only r is bound, so it is
    // passed over without an error.
    ASSERT_EQ(prefixed->size(), 1u);
    EXPECT_EQ((*prefixed)[0].target, "xl/a.xml");
}

TEST(Relationships, Refusals) {
    struct Case {
        std::string xml;
        XlsxReadErrorKind kind;
        // An empty optional is an expectation too: the error must then carry no detail at all.
        std::optional<std::string> detail;
    };
    // "INTERNAL" is refused although "EXTERNAL" is accepted above, so mode matching is not simply
    // case-insensitive. The target "../../x.xml" starts in xl: the first ".." reaches the package
    // root and the second would leave it.
    const Case cases[] = {
        {kOpen + rel("rId1", "a.xml") + rel("rId1", "a.xml") + kClose,
         XlsxReadErrorKind::InvalidRelationships, "duplicate relationship ID"},
        {kOpen + rel("rId1", "a.xml", " TargetMode=\"internal\"") + kClose,
         XlsxReadErrorKind::InvalidRelationships, "unknown TargetMode"},
        {kOpen + rel("rId1", "a.xml", " TargetMode=\"INTERNAL\"") + kClose,
         XlsxReadErrorKind::InvalidRelationships, "unknown TargetMode"},
        {kOpen + rel("rId1", "http://example.com/x") + kClose,
         XlsxReadErrorKind::InvalidRelationshipTarget, "http://example.com/x"},
        {kOpen + rel("rId1", "../../x.xml") + kClose, XlsxReadErrorKind::InvalidRelationshipTarget,
         "../../x.xml"},
        {kOpen + rel("", "a.xml") + kClose, XlsxReadErrorKind::InvalidXml, "empty attribute Id"},
        {kOpen + "<Relationship Id='rId1' Target='a'/>" + kClose, XlsxReadErrorKind::InvalidXml,
         "missing attribute Type"},
        {kOpen + "<Relationship r:Id='rId1' xmlns:r='u' Type='t' Target='a'/>" + kClose,
         XlsxReadErrorKind::InvalidXml, "missing attribute Id"},
        {"<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>",
         XlsxReadErrorKind::InvalidXml, "unexpected root element"},
        {kOpen, XlsxReadErrorKind::InvalidRelationships, std::nullopt},
        {"", XlsxReadErrorKind::InvalidRelationships, std::nullopt},
        {kOpen + kClose + "</x>", XlsxReadErrorKind::InvalidXml, "unexpected closing element"},
        {"<!DOCTYPE r>" + kOpen + kClose, XlsxReadErrorKind::ForbiddenXmlConstruct, std::nullopt},
        {kOpen + "<a></b>" + kClose, XlsxReadErrorKind::InvalidXml, std::nullopt},
    };
    for (const Case& c : cases) {
        auto list = read(c.xml);
        // A document accepted by mistake ends the test here, because the checks below need an
        // error to look at.
        ASSERT_FALSE(list) << c.xml;
        EXPECT_EQ(list.error().kind(), c.kind) << c.xml << ": " << list.error().text();
        EXPECT_EQ(list.error().detail(), c.detail) << c.xml;
        // The error names the relationships part that was read, not the workbook part that owns
        // it.
        EXPECT_EQ(list.error().source_id(), "xl/_rels/workbook.xml.rels") << c.xml;
    }
}

TEST(Relationships, TypeMatchersAcceptBothFormsExactly) {
    EXPECT_TRUE(is_relationship_type(kWorksheetType, RelationshipType::Worksheet));
    EXPECT_TRUE(
        is_relationship_type("http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet",
                             RelationshipType::Worksheet));
    EXPECT_FALSE(is_relationship_type(
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/Worksheet",
        RelationshipType::Worksheet));
    // The mode is Internal and the target a dummy, so the match must come from the type URI alone.
    std::vector<Relationship> list{
        {"rId1", "http://purl.oclc.org/ooxml/officeDocument/relationships/externalLink", "x",
         TargetMode::Internal}};
    EXPECT_TRUE(has_external_link_relationship(list));
    EXPECT_FALSE(has_vba_project_relationship(list));
    list.push_back({"rId2", std::string(kVbaProjectRelationshipType), "xl/vbaProject.bin",
                    TargetMode::Internal});
    EXPECT_TRUE(has_vba_project_relationship(list));
}

}  // namespace
