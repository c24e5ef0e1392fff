#pragma once

// Additions to the workbook's relationships part and to "[Content_Types].xml" for parts
// that a document-backed save adds to the source package (new worksheets, a styles part
// the source lacked). Both parts are streamed through the patch frame: every source byte
// sequence is copied as the frame copies it and the new elements go directly before the
// root's end tag. Identifiers are allocated from a fixed prefix so that they never collide
// with the source's own. Elements are recognised by local name; namespaces are not read.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "xlsx/package/path.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

// One relationship to append; `target` is written as given, relative to the owning part.
struct RelationshipAddition {
    std::string id;
    std::string target;
    std::string_view relationship_type;  // a constant URI
};

// Relationship Ids in use, compared byte for byte.
using RelationshipIds = std::set<std::string, std::less<>>;

// The Ids of the direct `Relationship` children of a `Relationships` root. Fails with
// "relationships root was not found" when there is no such root (an empty-element root
// included) and with the max_relationships limit when there are more entries.
WriteResult<RelationshipIds> collect_relationship_ids(std::string_view source,
                                                      const package::PartName& part,
                                                      const XlsxWriteLimits& limits);

// The prefix when it is free, else the prefix, "_" and the smallest positive number that
// gives a free Id; the result is added to `used`.
std::string allocate_relationship_id(RelationshipIds& used, std::string_view prefix);

// The package part with one empty `Relationship` element per addition (Id, Type, Target) before the
// root's end tag, named with the root's prefix. An empty list returns the source as it is,
// unread. An Id that is already used fails with "generated relationship ID already exists";
// existing entries and additions together are bounded by max_relationships.
WriteResult<std::string> add_relationships(std::string_view source, const package::PartName& part,
                                           std::span<const RelationshipAddition> additions,
                                           const XlsxWriteLimits& limits);

// Part name (without the leading "/") to content type, in part-name byte order.
using ContentTypeAdditions = std::map<package::PartName, std::string>;

// The content-types part with one empty `Override` element per addition before the end tag
// of the `Types` root. Empty additions return the source unread. A part already declared by
// an `Override` child fails with "generated content type override already exists"; the
// existing `Override` children and the additions together are bounded by
// max_content_types; `Default` elements are neither read nor counted.
WriteResult<std::string> add_content_type_overrides(std::string_view source,
                                                    const package::PartName& part,
                                                    const ContentTypeAdditions& additions,
                                                    const XlsxWriteLimits& limits);

inline constexpr std::string_view kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
inline constexpr std::string_view kStylesContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
inline constexpr std::string_view kAddedSheetIdPrefix = "rIdGridMintSheet";
inline constexpr std::string_view kAddedStylesIdPrefix = "rIdGridMintStyles";

}  // namespace gridmint::xlsx::write
