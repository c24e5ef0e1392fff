#pragma once

// A small, strict ZIP decoder for tests of the writer: it walks the end records (with
// ZIP64), the central directory and every local header, inflates deflated data with
// zlib and checks each CRC-32, so that a test sees exactly what a reader would.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gridmint::test {

struct DecodedZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint16_t version_made_by = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;
    bool central_zip64 = false;
    std::string comment;
    std::vector<unsigned char> compressed;  // the data exactly as stored
    std::string data;                       // the data after inflation
};

struct DecodedZip {
    std::vector<DecodedZipEntry> entries;
    std::string comment;
    bool zip64_end = false;
};

// The decoded archive, or the reason it could not be decoded.
struct DecodeResult {
    std::optional<DecodedZip> zip;
    std::string failure;
};

DecodeResult decode_zip(std::span<const unsigned char> bytes);

// Runs Python's zipfile over the archive (testzip, then one line per entry: name, size,
// CRC, date_time, external_attr >> 16, compress_type). None when python3 is missing.
std::optional<std::string> python_zip_listing(std::span<const unsigned char> bytes);

// What python3 prints, standard error included, running `script` after
// "import sys, <module>" with the archive written to the file sys.argv[1] (named .xlsx, as
// openpyxl needs); `flags` go before -c. None when python3 or the module is missing.
std::optional<std::string> python_output(std::span<const unsigned char> bytes,
                                         const std::string& module, const std::string& script,
                                         const std::string& flags = "");

}  // namespace gridmint::test
