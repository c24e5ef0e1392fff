#pragma once

// The kind of a written package, decided by the content type of its workbook part.

#include <cstdint>
#include <string_view>

namespace gridmint::xlsx::write {

enum class DocumentKind : std::uint8_t { Xlsx, Xlsm };

// The file extension a package of this kind is saved under, in lower case.
constexpr std::string_view document_extension(DocumentKind kind) {
    return kind == DocumentKind::Xlsm ? "xlsm" : "xlsx";
}

}  // namespace gridmint::xlsx::write
