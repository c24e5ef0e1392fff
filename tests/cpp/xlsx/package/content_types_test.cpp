/*
 * Tests reading the content types part of an XLSX package and looking up the type of a part. Each
 * body is wrapped in a root element with the right namespace, parsed, and then either queried by
 * part name or checked for the error it must raise. An override for the exact part wins over a
 * default for its extension.
 */
#include "xlsx/package/content_types.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gridmint::xlsx::package;
using gridmint::xlsx::reader::XlsxReadErrorKind;
using gridmint::xlsx::reader::XlsxReadLimits;

const std::string kOpen =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
const std::string kClose = "</Types>";

auto read(const std::string& body) {
    return read_content_types(kOpen + body + kClose, kContentTypesPartName, XlsxReadLimits{});
}

// The text must be a valid entry name, as the result is dereferenced without a check.
PartName name(std::string_view text) {
    return *part_name_from_entry(text);
}

// The workbook part matches both an override and the xml default and gets "main"; the styles part
// has just the default. Extensions match without regard to case.
TEST(ContentTypes, LookupPrefersOverridesThenLowerCaseDefaults) {
    auto types = read(
        "<Default Extension='PNG' ContentType='image/png'/>"
        "<Default Extension='xml' ContentType='application/xml'/>"
        "<Override PartName='/xl/workbook.xml' ContentType='main'/>"
        "<default Extension='bin' ContentType='ignored'/>"
        "<p:Default xmlns:p='u' Extension='txt' ContentType='text/plain'/>"
        "<c:Default xmlns:c='http://schemas.openxmlformats.org/package/2006/content-types' "
        "Extension='csv' ContentType='text/csv'/>");
    ASSERT_TRUE(types) << types.error().text();
    EXPECT_EQ(content_type_for(*types, name("xl/workbook.xml")), "main");
    EXPECT_EQ(content_type_for(*types, name("xl/styles.xml")), "application/xml");
    EXPECT_EQ(content_type_for(*types, name("xl/media/image1.PNG")), "image/png");
    EXPECT_EQ(content_type_for(*types, name("xl/a.bin")),
              std::nullopt);  // lower-case element ignored
    EXPECT_EQ(content_type_for(*types, name("notes.txt")),
              std::nullopt);  // a child in another namespace is not ours
    EXPECT_EQ(content_type_for(*types, name("notes.csv")),
              "text/csv");  // the prefix does not matter, the namespace does
    EXPECT_EQ(content_type_for(*types, name("xml")), std::nullopt);  // no "." at all

    // A root without children is valid and simply gives no part a type.
    auto empty = read("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(content_type_for(*empty, name("xl/workbook.xml")), std::nullopt);
}

TEST(ContentTypes, Refusals) {
    struct Case {
        std::string body;
        XlsxReadErrorKind kind;
        // Compared as an optional, so nullopt demands that the error carries no detail at all.
        std::optional<std::string> detail;
        bool has_source_id;
    };
    // Duplicates are found after normalizing: XML and xml are one extension, and
    // "/xl/./workbook.xml" names the same part as "/xl/workbook.xml". An override path must begin
    // with a slash and must not climb above the package root. A missing attribute and an empty one
    // are told apart by the detail text.
    const Case cases[] = {
        {"<Default Extension='XML' ContentType='a'/><Default Extension='xml' ContentType='b'/>",
         XlsxReadErrorKind::InvalidContentTypes, "duplicate default extension", true},
        {"<Override PartName='/xl/workbook.xml' ContentType='a'/><Override "
         "PartName='/xl/./workbook.xml' "
         "ContentType='b'/>",
         XlsxReadErrorKind::InvalidContentTypes, "duplicate override part", true},
        {"<Override PartName='xl/workbook.xml' ContentType='a'/>",
         XlsxReadErrorKind::InvalidContentTypes, "Override PartName must be package-absolute",
         false},
        {"<Override PartName='/../x.xml' ContentType='a'/>", XlsxReadErrorKind::InvalidPartName,
         "/../x.xml", false},
        {"<Default ContentType='a'/>", XlsxReadErrorKind::InvalidXml, "missing attribute Extension",
         true},
        {"<Override PartName='/a.xml' ContentType=''/>", XlsxReadErrorKind::InvalidXml,
         "empty attribute ContentType", true},
        {"<Default Extension='a' ContentType='&bogus;'/>", XlsxReadErrorKind::InvalidXml,
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        auto types = read(c.body);
        ASSERT_FALSE(types) << c.body;
        EXPECT_EQ(types.error().kind(), c.kind) << c.body << ": " << types.error().text();
        EXPECT_EQ(types.error().detail(), c.detail) << c.body;
        EXPECT_EQ(types.error().source_id().has_value(), c.has_source_id) << c.body;
    }
    // Calls the reader directly because the helper would add its own root. The local name Types is
    // right here, so the refusal rests on the namespace alone.
    auto wrong_namespace =
        read_content_types("<Types xmlns=\"urn:other\"/>", kContentTypesPartName, XlsxReadLimits{});
    ASSERT_FALSE(wrong_namespace);
    EXPECT_EQ(wrong_namespace.error().detail(), "unexpected root element");
}

}  // namespace
