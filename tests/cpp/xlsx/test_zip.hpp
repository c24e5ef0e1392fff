#pragma once

// A small ZIP writer for tests: builds archives entry by entry, with knobs to make them
// wrong in the ways real malformed files are (bad CRC, lying sizes, other methods,
// encryption flags, ZIP64 records), so no opaque binary fixture is needed.

#include "xlsx/package/zip_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gridmint::test {

struct TestZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflated, anything else: `data` written as is
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;                    // default: CRC-32 of `data`
    std::optional<std::uint64_t> declared_uncompressed;  // default: data size
    std::optional<std::uint64_t> declared_compressed;    // default: size of the bytes written
    std::optional<std::string> compressed;               // bytes to write instead of compressing
    std::optional<std::uint64_t> local_header_offset;    // central-directory override
    std::uint16_t time = 0;                              // DOS time and date words
    std::uint16_t date = 0x21;                           // 1980-01-01
};

class TestZip {
public:
    TestZipEntry& add(std::string name, std::string data, std::uint16_t method = 8);
    // Writes ZIP64 end records and ZIP64 extra fields for every entry.
    TestZip& zip64(bool on = true) {
        zip64_ = on;
        return *this;
    }
    TestZip& comment(std::string text) {
        comment_ = std::move(text);
        return *this;
    }
    std::vector<unsigned char> bytes() const;
    xlsx::package::SharedBytes shared() const;

private:
    std::vector<TestZipEntry> entries_;
    bool zip64_ = false;
    std::string comment_;
};

std::string deflate_raw(const std::string& data);

// A complete minimal workbook package: content types, package and workbook
// relationships, the workbook part and one worksheet. Tests change or drop entries.
TestZip minimal_package();

inline constexpr const char* kMinimalContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "</Types>";

inline constexpr const char* kMinimalPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "</Relationships>";

inline constexpr const char* kMinimalWorkbookRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "</Relationships>";

inline constexpr const char* kMinimalWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";

inline constexpr const char* kMinimalWorksheet =
    "<worksheet "
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData/></worksheet>";

}  // namespace gridmint::test
