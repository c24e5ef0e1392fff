#pragma once

// "[Content_Types].xml": default content types per extension and overrides per part.

#include "xlsx/package/path.hpp"
#include "xlsx/reader/read_error.hpp"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gridmint::xlsx::package {

inline constexpr std::string_view kContentTypesPartName = "[Content_Types].xml";

struct ContentTypes {
    // Extension in ASCII lower case to content type as written.
    std::map<std::string, std::string, std::less<>> defaults;
    std::map<PartName, std::string> overrides;
};

std::expected<ContentTypes, XlsxReadError> read_content_types(std::string_view bytes,
                                                              std::string_view source_id,
                                                              const reader::XlsxReadLimits& limits);

// The override of the package part, else the default of the text after its last "." (in ASCII
// lower case), else none.
std::optional<std::string_view> content_type_for(const ContentTypes& types, const PartName& part);

}  // namespace gridmint::xlsx::package
