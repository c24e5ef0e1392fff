/*
 * Exercises the two edits that take a calculation chain out of a workbook package: one drops the
 * chain relationships from the workbook's relationship part and reports the parts they named, the
 * other drops the Override entries for a set of parts from the content types. Small hand-built XML
 * strings go in, and the output is compared as exact text, so whatever surrounds a removed
 * element, whitespace included, has to come through unchanged. The part set returned by the first
 * edit has the form the second one takes, though each is tested on its own here. Both also take
 * limits and report refusals as errors.
 */
#include "xlsx/write/calc_chain_removal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::xlsx::package::part_name_from_entry;
using gridmint::xlsx::package::PartName;

// The parse result is dereferenced unchecked, so a name passed here must be a valid entry name.
// The constants below call this during static initialization, before any test runs, where a bad
// name could not be reported as an ordinary test failure.
PartName part(std::string_view name) {
    return *part_name_from_entry(name);
}

const PartName kRels = part("xl/_rels/workbook.xml.rels");
const PartName kWorkbook = part("xl/workbook.xml");
const PartName kTypes = part("[Content_Types].xml");
const std::string kChainType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain";
// Strict OOXML documents use another URI for the same relationship type, so both spellings have to
// be recognized as a chain.
const std::string kStrictChainType =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/calcChain";

std::string rels(std::string_view entries) {
    return "<Relationships xmlns=\"urn:r\">" + std::string(entries) + "</Relationships>";
}
// The text is pasted in without escaping, and extra follows the closing quote of Target directly,
// so it has to begin with a space.
std::string chain(std::string_view id, std::string_view target, std::string_view extra = "",
                  const std::string& type = kChainType) {
    return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + type + "\" Target=\"" +
           std::string(target) + "\"" + std::string(extra) + "/>";
}

TEST(CalcChainRemoval, RemovesInternalChainRelationships) {
    const std::string sheet =
        "<Relationship Id=\"rId1\" Type=\"t\" Target=\"worksheets/sheet1.xml\"/>";
    struct Case {
        std::string entries;
        std::string kept;  // expected entries after removal
        std::set<std::string> parts;
    };
    // In the first case only the element itself goes: the newline and two spaces before it and the
    // newline after it both stay, which leaves "\n  \n" behind the sheet entry.
    const Case cases[] = {
        {sheet + "\n  " + chain("rId2", "calcChain.xml") + "\n",
         sheet + "\n  \n",
         {"xl/calcChain.xml"}},
        {sheet + chain("rId2", "calcChain.xml", "", kStrictChainType), sheet, {"xl/calcChain.xml"}},
        {chain("a", "calcChain.xml") + chain("b", "calcChain2.xml"),
         "",
         {"xl/calcChain.xml", "xl/calcChain2.xml"}},
        // Written with content: everything inside goes too.
        {"<Relationship Id='x' Type='" + kChainType +
             "' Target='calcChain.xml'><!--c--><e/></Relationship>" + sheet,
         sheet,
         {"xl/calcChain.xml"}},
        {chain("a", "calcChain.xml", " TargetMode=\"external\""), "", {"xl/calcChain.xml"}},
        // Kept: External, another case or padding in the type, a prefixed TargetMode still
        // internal.
        {chain("a", "calcChain.xml", " TargetMode=\"External\""),
         chain("a", "calcChain.xml", " TargetMode=\"External\""),
         {}},
        {chain("a", "c.xml", "", kChainType + " "), chain("a", "c.xml", "", kChainType + " "), {}},
        // Not a chain: a missing Target is never looked for.
        {"<Relationship Id='a' Type='t'/>", "<Relationship Id='a' Type='t'/>", {}},
    };
    for (const Case& c : cases) {
        auto removal = remove_calc_chain_relationship(rels(c.entries), kRels, kWorkbook, {});
        ASSERT_TRUE(removal) << c.entries << ": " << removal.error().text();
        // Collected into a set of strings, so the order in which the parts are reported does not
        // matter.
        std::set<std::string> names;
        for (const PartName& name : removal->calc_chain_parts) names.insert(name.text());
        EXPECT_EQ(names, c.parts) << c.entries;
        // An empty parts set marks a case with nothing to remove. The result must then carry no
        // rewritten text at all, so kept is not compared.
        if (c.parts.empty()) {
            EXPECT_FALSE(removal->rewritten) << c.entries;
        } else {
            ASSERT_TRUE(removal->rewritten);
            EXPECT_EQ(*removal->rewritten, rels(c.kept)) << c.entries;
        }
    }
}

TEST(CalcChainRemoval, RelationshipRefusals) {
    // The two targets are spelled differently but both resolve to xl/calcChain.xml. Two chains
    // that name different parts are accepted in the test above; naming one part twice is what gets
    // refused.
    auto duplicate = remove_calc_chain_relationship(
        rels(chain("a", "calcChain.xml") + chain("b", "/xl/calcChain.xml")), kRels, kWorkbook, {});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().detail(),
              "workbook contains duplicate calculation-chain relationships");
    EXPECT_EQ(duplicate.error().source_id(), kRels.text());

    // From xl/ the first ".." reaches the package root and the second climbs out of it, so the
    // target names no part.
    auto escapes =
        remove_calc_chain_relationship(rels(chain("a", "../../x.xml")), kRels, kWorkbook, {});
    ASSERT_FALSE(escapes);
    EXPECT_EQ(escapes.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
    EXPECT_FALSE(escapes.error().detail());

    auto no_type =
        remove_calc_chain_relationship(rels("<Relationship Id='a'/>"), kRels, kWorkbook, {});
    ASSERT_FALSE(no_type);
    EXPECT_EQ(no_type.error().detail(),
              "workbook contains duplicate calculation-chain relationships");

    // None of the three relationships is a chain, yet they exceed the limit of 2: the count covers
    // all relationships, not just those to be removed.
    XlsxWriteLimits limits;
    limits.max_relationships = 2;
    auto over =
        remove_calc_chain_relationship(rels("<Relationship Id='a' Type='t'/><Relationship Id='b' "
                                            "Type='t'/><Relationship Id='c' Type='t'/>"),
                                       kRels, kWorkbook, limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().detail(), "max_relationships: 3 > 2");
}

// One Default and two Overrides, three entries in all; the limit check at the end of the next test
// relies on that count.
constexpr std::string_view kTypesSource =
    "<Types xmlns=\"urn:ct\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"w\"/>"
    "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"c\"/></Types>";

TEST(CalcChainRemoval, RemovesTheOverride) {
    const std::set<PartName> parts{part("xl/calcChain.xml")};
    auto out = remove_calc_chain_override(kTypesSource, kTypes, parts, {});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out,
              "<Types xmlns=\"urn:ct\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/xl/workbook.xml\" ContentType=\"w\"/></Types>");

    // An Override with an end tag or in another case is the same Override; a chain part
    // covered by a Default alone has none to remove.
    struct Case {
        std::string_view source;
        std::string_view out;
    } cases[] = {
        {"<Types><Override PartName=\"/xl/calcChain.xml\" ContentType=\"c\"> "
         "</Override><Default/></Types>",
         "<Types><Default/></Types>"},
        {"<Types><Override PartName=\"/XL/CALCCHAIN.XML\" ContentType=\"c\"/></Types>",
         "<Types></Types>"},
        {"<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>",
         "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
    };
    for (const Case& c : cases) {
        auto removed = remove_calc_chain_override(c.source, kTypes, parts, {});
        ASSERT_TRUE(removed) << c.source;
        EXPECT_EQ(*removed, c.out);
    }
    // The set of parts to remove is empty here, so the refusal comes from the PartName without a
    // leading slash and not from any attempt to remove it.
    auto relative = remove_calc_chain_override(
        "<Types><Override PartName=\"xl/styles.xml\" ContentType=\"s\"/></Types>", kTypes, {}, {});
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().source_id(), kTypes.text());

    XlsxWriteLimits limits;
    // The Default counts towards the limit along with the two Overrides, hence 3 > 2.
    limits.max_content_types = 2;
    auto over = remove_calc_chain_override(kTypesSource, kTypes, parts, limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().detail(), "max_content_types: 3 > 2");
}

}  // namespace
