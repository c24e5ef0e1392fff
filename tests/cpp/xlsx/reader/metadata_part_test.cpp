/*
 * Checks how the cell metadata part becomes a list of booleans, one for each bk block of
 * cellMetadata in order, true where the block marks a dynamic array. A record's t picks a metadata
 * type and its v a block in the future metadata of that type's name; fDynamic there decides the
 * flag. The string helpers build one section each and metadata() wraps them, so a case can leave
 * out, repeat or damage a single section.
 */
#include "xlsx/reader/metadata_part.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gridmint::xlsx::reader {
namespace {

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Takes the body unchecked, so a case can place two sections of one kind side by side or leave an
// element open.
std::string metadata(const std::string& body) {
    return std::string("<metadata xmlns=\"") + kMain +
           "\" xmlns:xda=\"http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray\">" +
           body + "</metadata>";
}

// Declares two types, so XLDAPR is number 2: t counts from 1, and the failure cases refuse both 0
// and 3. Passing XLRICHVALUE as the second name produces the duplicate.
std::string types(const std::string& second = "XLDAPR") {
    return "<metadataTypes count=\"2\"><metadataType name=\"XLRICHVALUE\"/><metadataType name=\"" +
           second + "\"/></metadataTypes>";
}

// Holds one bk block, reached with v="0"; v counts from 0, so v="1" is already past the end.
std::string future(const std::string& properties, const std::string& name = "XLDAPR") {
    return "<futureMetadata name=\"" + name + "\"><bk><extLst><ext uri=\"{x}\">" + properties +
           "</ext></extLst></bk></futureMetadata>";
}

std::string cells(const std::string& records) {
    return "<cellMetadata count=\"1\"><bk>" + records + "</bk></cellMetadata>";
}

const std::string kDynamic = "<xda:dynamicArrayProperties fDynamic=\"1\" fCollapsed=\"0\"/>";

TEST(MetadataPart, DynamicArrayFlags) {
    struct Case {
        const char* name;
        std::string xml;
        std::vector<bool> flags;
    };
    // The block without records still takes a place in the result, giving false then true.
    // Dropping it would shift the flags after it, and cells refer to blocks by position.
    const Case cases[] = {
        {"dynamic", metadata(types() + future(kDynamic) + cells("<rc t=\"2\" v=\"0\"/>")), {true}},
        {"fDynamic absent",
         metadata(types() + future("<xda:dynamicArrayProperties/>") +
                  cells("<rc t=\"2\" v=\"0\"/>")),
         {false}},
        {"fDynamic true",
         metadata(types() + future("<xda:dynamicArrayProperties fDynamic=\"true\"/>") +
                  cells("<rc t=\"2\" v=\"0\"/>")),
         {true}},
        {"record of the other type",
         metadata(types() + future(kDynamic) + cells("<rc t=\"1\" v=\"0\"/>")),
         {false}},
        {"block without records",
         metadata(types() + future(kDynamic) +
                  "<cellMetadata><bk/><bk><rc t=\"2\" v=\"0\"/></bk></cellMetadata>"),
         {false, true}},
        // Properties outside their namespace are not dynamic-array properties.
        {"properties in the main namespace",
         metadata(types() + future("<dynamicArrayProperties fDynamic=\"1\"/>") +
                  cells("<rc t=\"2\" v=\"0\"/>")),
         {false}},
        // Blocks under other depth-2 elements are ignored, and so are stray text, comments
        // and processing instructions.
        {"foreign blocks ignored",
         "<?xml version=\"1.0\"?><!-- c --><?app x?>" +
             metadata(types() +
                      "text<valueMetadata><bk><rc t=\"9\" v=\"9\"/></bk></valueMetadata><bk/>" +
                      future(kDynamic) + cells("<rc t=\"2\" v=\"0\"/>")),
         {true}},
        {"type names differ in case",
         metadata(types("xldapr") + future(kDynamic) + cells("<rc t=\"2\" v=\"0\"/>")),
         {false}},
        {"empty part", metadata(""), {}},
    };
    for (const Case& c : cases) {
        auto table = read_metadata_part(c.xml, "xl/metadata.xml", {});
        ASSERT_TRUE(table) << c.name << ": " << table.error().debug();
        // Flags are compared as a whole list, so the empty part must give no flags at all, not a
        // single false.
        EXPECT_EQ(*table, c.flags) << c.name;
    }
}

TEST(MetadataPart, Failures) {
    struct Case {
        const char* name;
        std::string xml;
        const char* code;
        // The detail names a missing attribute or quotes a bad fDynamic; index, duplicate and
        // structure errors carry none, and neither does a t that is not a valid number.
        std::optional<std::string> detail;
    };
    const std::string good_types = types();
    const std::string good_future = future(kDynamic);
    // The record without v has no types declared either, yet the missing attribute is what gets
    // reported, so attributes are checked before t is looked up. A doctype is the one case with a
    // different code, because it is refused as a construct and not as bad metadata.
    const Case cases[] = {
        {"v past the future blocks",
         metadata(good_types + good_future + cells("<rc t=\"2\" v=\"1\"/>")),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"t 0", metadata(good_types + good_future + cells("<rc t=\"0\" v=\"0\"/>")),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"t past the types", metadata(good_types + good_future + cells("<rc t=\"3\" v=\"0\"/>")),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"two dynamic records",
         metadata(good_types + good_future + cells("<rc t=\"2\" v=\"0\"/><rc t=\"2\" v=\"0\"/>")),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"no future metadata", metadata(good_types + cells("<rc t=\"2\" v=\"0\"/>")),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"type without name", metadata("<metadataTypes><metadataType/></metadataTypes>"),
         "xlsx.invalid_cell_metadata", "missing attribute name"},
        {"type with empty name",
         metadata("<metadataTypes><metadataType name=\"\"/></metadataTypes>"),
         "xlsx.invalid_cell_metadata", "missing attribute name"},
        {"duplicate type", metadata(types("XLRICHVALUE")), "xlsx.invalid_cell_metadata",
         std::nullopt},
        {"duplicate future metadata", metadata(good_future + good_future),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"fDynamic yes", metadata(future("<xda:dynamicArrayProperties fDynamic=\"yes\"/>")),
         "xlsx.invalid_cell_metadata", "yes"},
        {"record without v", metadata(cells("<rc t=\"1\"/>")), "xlsx.invalid_cell_metadata",
         "missing attribute v"},
        {"record with a bad t", metadata(cells("<rc t=\"-1\" v=\"0\"/>")),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"second cellMetadata", metadata("<cellMetadata/><cellMetadata/>"),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"second metadataTypes", metadata("<metadataTypes/><metadataTypes/>"),
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"other root", std::string("<worksheet xmlns=\"") + kMain + "\"/>",
         "xlsx.invalid_cell_metadata", std::nullopt},
        {"second root", metadata("") + metadata(""), "xlsx.invalid_cell_metadata", std::nullopt},
        {"doctype", "<!DOCTYPE metadata>" + metadata(""), "xlsx.forbidden_xml_construct",
         std::nullopt},
        {"malformed", metadata("<cellMetadata>"), "xlsx.invalid_cell_metadata", std::nullopt},
    };
    for (const Case& c : cases) {
        auto table = read_metadata_part(c.xml, "xl/metadata.xml", {});
        ASSERT_FALSE(table) << c.name;
        EXPECT_EQ(table.error().code(), c.code) << c.name;
        EXPECT_EQ(table.error().detail(), c.detail) << c.name;
        EXPECT_EQ(table.error().source_id(), "xl/metadata.xml") << c.name;
    }
}

TEST(MetadataPart, BlockAndRecordLimits) {
    XlsxReadLimits limits;
    // Both counts are held to max_cells, blocks and records separately: two blocks with two
    // records pass at 2, though they make four elements together.
    limits.max_cells = 2;
    const std::string two_blocks = metadata("<cellMetadata><bk/><bk/></cellMetadata>");
    EXPECT_TRUE(read_metadata_part(two_blocks, "m", limits));
    EXPECT_FALSE(
        read_metadata_part(metadata("<cellMetadata><bk/><bk/><bk/></cellMetadata>"), "m", limits));
    // The type is not XLDAPR, so its records read without any futureMetadata; with XLDAPR the same
    // v="0" would be refused, as in the case with no future metadata.
    const std::string type = "<metadataTypes><metadataType name=\"A\"/></metadataTypes>";
    // Records are counted over the whole part, not per block.
    EXPECT_TRUE(
        read_metadata_part(metadata(type + "<cellMetadata><bk><rc t=\"1\" v=\"0\"/></bk><bk><rc "
                                           "t=\"1\" v=\"0\"/></bk></cellMetadata>"),
                           "m", limits));
    // Two blocks are within the limit here, so the third record is what breaks it: two in the
    // first block and one in the second.
    auto three = read_metadata_part(
        metadata(type + "<cellMetadata><bk><rc t=\"1\" v=\"0\"/><rc t=\"1\" v=\"0\"/></bk>"
                        "<bk><rc t=\"1\" v=\"0\"/></bk></cellMetadata>"),
        "m", limits);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().code(), "xlsx.invalid_cell_metadata");
}

}  // namespace
}  // namespace gridmint::xlsx::reader
