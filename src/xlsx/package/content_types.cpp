/*
 * Reads the content types part into two tables, one keyed by file extension and one by part name,
 * and answers lookups from them. The XML reader hands elements to a handler that enters them
 * straight away; a repeated key fails the whole read rather than letting one entry win. Extensions
 * are lowered both when stored and when looked up, so the two sides agree.
 */
#include "xlsx/package/content_types.hpp"

#include "base/propagate.hpp"
#include "xlsx/reader/xml_read.hpp"

namespace gridmint::xlsx::package {

using reader::XlsxReadErrorKind;

namespace {

constexpr std::string_view kContentTypesNamespace =
    "http://schemas.openxmlformats.org/package/2006/content-types";

// Changes A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

std::expected<ContentTypes, XlsxReadError> read_content_types(
    std::string_view bytes, std::string_view source_id, const reader::XlsxReadLimits& limits) {
    ContentTypes types;
    auto handle = [&](std::string_view local_name,
                      reader::AttributeMap& attributes) -> std::expected<void, XlsxReadError> {
        if (local_name == "Default") {
            GRIDMINT_TRY_BIND(extension,
                              reader::required_attribute(attributes, "Extension", source_id));
            GRIDMINT_TRY_BIND(content_type,
                              reader::required_attribute(attributes, "ContentType", source_id));
            // The key is folded first, so "xml" and "XML" collide and are refused even when both
            // give the same content type.
            if (!types.defaults.emplace(ascii_lower(*extension), std::move(*content_type)).second)
                return std::unexpected(
                    reader::part_error(XlsxReadErrorKind::InvalidContentTypes, source_id)
                        .with_detail("duplicate default extension"));
        } else if (local_name == "Override") {
            GRIDMINT_TRY_BIND(part_name,
                              reader::required_attribute(attributes, "PartName", source_id));
            GRIDMINT_TRY_BIND(content_type,
                              reader::required_attribute(attributes, "ContentType", source_id));
            GRIDMINT_TRY_BIND(part, part_name_from_override(*part_name));
            if (!types.overrides.emplace(std::move(*part), std::move(*content_type)).second)
                return std::unexpected(
                    reader::part_error(XlsxReadErrorKind::InvalidContentTypes, source_id)
                        .with_detail("duplicate override part"));
        }
        return {};
    };
    GRIDMINT_TRY_BIND(
        read, reader::read_package_xml(bytes, source_id, limits, "Types", kContentTypesNamespace,
                                       handle, XlsxReadErrorKind::InvalidContentTypes));
    return types;
}

// An override wins over the extension's default: "/xl/workbook.xml" is looked up whole, then as
// "xml". A part with neither, or without a dot, gets none. The result views text held in `types`,
// which must outlive it.
std::optional<std::string_view> content_type_for(const ContentTypes& types, const PartName& part) {
    if (auto found = types.overrides.find(part); found != types.overrides.end())
        return found->second;
    const std::size_t dot = part.view().rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    if (auto found = types.defaults.find(ascii_lower(part.view().substr(dot + 1)));
        found != types.defaults.end())
        return found->second;
    return std::nullopt;
}

}  // namespace gridmint::xlsx::package
