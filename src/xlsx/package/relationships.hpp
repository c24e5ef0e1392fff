#pragma once

// Relationship parts ("_rels/.rels", "xl/_rels/workbook.xml.rels", ...) and the
// relationship types the reader recognises, each in its transitional and strict form.

#include "xlsx/package/path.hpp"
#include "xlsx/reader/read_error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::package {

enum class TargetMode : std::uint8_t { Internal, External };

struct Relationship {
    std::string id;
    std::string type;    // as written, compared byte for byte
    std::string target;  // the resolved part name when internal, the text as written when external
    TargetMode target_mode = TargetMode::Internal;
    friend bool operator==(const Relationship&, const Relationship&) = default;
};

// Relationship types with a transitional and a strict URI.
enum class RelationshipType : std::uint8_t {
    OfficeDocument,
    Worksheet,
    Styles,
    SharedStrings,
    SheetMetadata,
    Table,
    ExternalLink,
    CalcChain,
    Chartsheet,
    Dialogsheet,
};

inline constexpr std::string_view kVbaProjectRelationshipType =
    "http://schemas.microsoft.com/office/2006/relationships/vbaProject";
// Macro sheets have no strict form; the international macro sheet is a second one.
inline constexpr std::string_view kMacrosheetRelationshipType =
    "http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet";
inline constexpr std::string_view kInternationalMacrosheetRelationshipType =
    "http://schemas.microsoft.com/office/2006/relationships/xlIntlMacrosheet";

std::string_view transitional_relationship_type(RelationshipType type);
std::string_view strict_relationship_type(RelationshipType type);
// Whether a Type text is the transitional or strict URI of `type`.
bool is_relationship_type(std::string_view text, RelationshipType type);

// The relationships of one part, ordered by id bytes; `owner` is absent for the
// package's own relationships.
std::expected<std::vector<Relationship>, XlsxReadError> read_relationships(
    std::string_view bytes, const PartName& rels_part, const std::optional<PartName>& owner,
    const reader::XlsxReadLimits& limits);

bool has_vba_project_relationship(std::span<const Relationship> relationships);
bool has_external_link_relationship(std::span<const Relationship> relationships);

}  // namespace gridmint::xlsx::package
