#pragma once

// Telling what an OLE compound file holds, for the error that refuses it: an encrypted
// workbook (a package wrapped in an "EncryptedPackage" stream) must be decrypted first, a
// legacy binary workbook (a "Workbook" or "Book" stream) converted. Only the header, the
// file allocation table sectors the header lists and the directory chain are read, each
// sector at most once.

#include <optional>
#include <span>
#include <string_view>

namespace gridmint::xlsx::package {

// The detail for a refused compound file, or none when the bytes are not one.
std::optional<std::string_view> compound_file_detail(std::span<const unsigned char> bytes);

}  // namespace gridmint::xlsx::package
