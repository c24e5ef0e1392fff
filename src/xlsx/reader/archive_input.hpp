#pragma once

// The first half of reading a workbook from bytes already in memory: the input is
// bounded by the archive byte limit before anything is allocated, copied once into a
// buffer of exactly its length, digested with SHA-256 and turned into the shared,
// immutable archive bytes that the package reader and the source package hold.

#include "xlsx/package/zip_reader.hpp"
#include "xlsx/reader/read_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>

namespace gridmint::xlsx::reader {

using Sha256Digest = std::array<std::uint8_t, 32>;

struct ArchiveInput {
    package::SharedBytes bytes;
    Sha256Digest sha256{};
};

Sha256Digest sha256(std::span<const unsigned char> bytes);

// Fails with ArchiveTooLarge (detail the length in decimal) when the input is longer
// than field 1 of the limits, and with ArchiveTooLarge carrying the allocation failure
// when the copy cannot be reserved.
std::expected<ArchiveInput, XlsxReadError> load_archive_bytes(
    std::span<const unsigned char> archive, const XlsxReadLimits& limits);

}  // namespace gridmint::xlsx::reader
