#pragma once

// Canonical package part names. A part is known by one name whatever way it was named:
// a ZIP entry name, the PartName of a content-type Override, or the Target of an
// internal relationship (relative to the package part that owns it).

#include "xlsx/reader/read_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gridmint::xlsx::package {

using reader::XlsxReadError;

// A non-empty UTF-8 name of "/"-joined segments: no leading or trailing "/", no empty,
// "." or ".." segment, none of NUL, "\", "?", "#", ":"; percent escapes in upper case and
// only for bytes outside the unreserved set. Letter case is significant. Ordered and
// compared byte for byte.
class PartName {
public:
    const std::string& text() const { return text_; }
    std::string_view view() const { return text_; }
    friend auto operator<=>(const PartName&, const PartName&) = default;
    friend bool operator==(const PartName&, const PartName&) = default;
    friend bool operator==(const PartName& a, std::string_view b) { return a.text_ == b; }

private:
    friend struct PartNameFactory;
    explicit PartName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The name of a ZIP entry (raw bytes) as a part name; fails with InvalidPartName.
std::expected<PartName, XlsxReadError> part_name_from_entry(std::string_view raw_name);

// The PartName attribute of a content-type Override; it must start with "/".
std::expected<PartName, XlsxReadError> part_name_from_override(std::string_view attribute);

// The package part an internal relationship's Target designates, resolved against the folder of
// its owner (the package root when there is no owner or the target starts with "/");
// fails with InvalidRelationshipTarget.
std::expected<PartName, XlsxReadError> resolve_relationship_target(const std::optional<PartName>& owner,
                                                                   std::string_view target);

// The relationship part of a part: "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
std::expected<PartName, XlsxReadError> rels_part_name(const PartName& part);

}  // namespace gridmint::xlsx::package
