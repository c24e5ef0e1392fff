#pragma once

// Canonical package part names. A part is known by one name whatever way it was named:
// a ZIP entry name, the PartName of a content-type Override, or the Target of an
// internal relationship (relative to the package part that owns it).

#include "xlsx/reader/read_error.hpp"

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gridmint::xlsx::package {

using reader::XlsxReadError;

// Part names are equal when they differ at most in the case of ASCII letters, as the
// package format compares them; ordered byte for byte after folding those letters.
std::weak_ordering compare_part_names(std::string_view a, std::string_view b) noexcept;

// The order of compare_part_names for maps and sets keyed by part-name text.
struct PartNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return compare_part_names(a, b) < 0;
    }
};

// A non-empty UTF-8 name of "/"-joined segments: no leading or trailing "/", no empty,
// "." or ".." segment, none of NUL, "\", "?", "#", ":"; percent escapes in upper case and
// only for bytes outside the unreserved set. The text keeps the case it was written in;
// comparisons ignore ASCII case (compare_part_names).
class PartName {
public:
    const std::string& text() const { return text_; }
    std::string_view view() const { return text_; }
    friend std::weak_ordering operator<=>(const PartName& a, const PartName& b) noexcept {
        return compare_part_names(a.text_, b.text_);
    }
    friend bool operator==(const PartName& a, const PartName& b) noexcept { return a == b.view(); }
    friend bool operator==(const PartName& a, std::string_view b) noexcept {
        return compare_part_names(a.text_, b) == 0;
    }

private:
    friend struct PartNameFactory;
    explicit PartName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The name of a ZIP entry (raw bytes) as a part name, each backslash read as "/" (some
// writers separate folders so); fails with InvalidPartName.
std::expected<PartName, XlsxReadError> part_name_from_entry(std::string_view raw_name);

// The PartName attribute of a content-type Override; it must start with "/".
std::expected<PartName, XlsxReadError> part_name_from_override(std::string_view attribute);

// The package part an internal relationship's Target designates, resolved against the folder of
// its owner (the package root when there is no owner or the target starts with "/");
// fails with InvalidRelationshipTarget.
std::expected<PartName, XlsxReadError> resolve_relationship_target(
    const std::optional<PartName>& owner, std::string_view target);

// The relationship part of a part: "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
std::expected<PartName, XlsxReadError> rels_part_name(const PartName& part);

}  // namespace gridmint::xlsx::package
