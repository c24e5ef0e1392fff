/*
 * Classifies a byte buffer by its compound file signature and the stream names in its directory.
 * The header gives the sector size and the first directory sector; from there the walk scans one
 * sector's entries, then looks up the following sector in the allocation table. A chain that
 * breaks off is no error: the answer rests on the entries seen so far. The details returned are
 * constants, so they do not depend on the buffer's lifetime.
 */
#include "xlsx/package/compound_file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace gridmint::xlsx::package {

namespace {

constexpr std::array<unsigned char, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0,
                                                     0xA1, 0xB1, 0x1A, 0xE1};
// Larger values are markers such as end of chain, not sectors, so `sector` yields none for them
// and the walk stops.
constexpr std::uint32_t kLastRegularSector = 0xFFFFFFFA;
constexpr std::size_t kHeaderFatSectors = 109;  // the allocation sectors the header lists
constexpr std::size_t kEntryBytes = 128;

constexpr std::string_view kEncrypted = "encrypted workbook: decrypt it before opening it";
constexpr std::string_view kLegacy = "legacy binary workbook: convert it to .xlsx to open it";
constexpr std::string_view kOther = "OLE compound file that holds no workbook package";

std::uint32_t u32_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A directory entry's name, its UTF-16 code units narrowed (the names asked for are ASCII).
std::string entry_name(std::span<const unsigned char> entry) {
    // The stored length counts bytes and includes the terminating zero unit: "Book" has 10, and
    // the loop breaks at i = 8. The cap of 64 keeps a false length inside the name field.
    const std::size_t length = std::min<std::size_t>(entry[64] | entry[65] << 8, 64);
    std::string name;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        const unsigned unit = entry[i] | entry[i + 1] << 8;
        if (unit == 0) break;
        name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return name;
}

}  // namespace

std::optional<std::string_view> compound_file_detail(std::span<const unsigned char> bytes) {
    if (bytes.size() < 512 || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()))
        return std::nullopt;
    const unsigned shift = bytes[30] | bytes[31] << 8;
    if (shift != 9 && shift != 12) return kOther;
    const std::size_t sector_size = std::size_t{1} << shift;
    const std::size_t sector_count = bytes.size() / sector_size - 1;  // after the header
    auto sector = [&](std::uint32_t index) -> std::optional<std::span<const unsigned char>> {
        if (index > kLastRegularSector || index >= sector_count) return std::nullopt;
        return bytes.subspan((std::size_t{index} + 1) * sector_size, sector_size);
    };
    const std::size_t per_fat_sector = sector_size / 4;
    // With 512-byte sectors a table sector holds 128 entries, so index 300 is entry 44 of table
    // sector 2, whose number stands at header byte 84. The last header slot ends at byte 512,
    // within the size already checked.
    auto next_in_chain = [&](std::uint32_t index) -> std::optional<std::uint32_t> {
        const std::size_t fat_sector = index / per_fat_sector;
        if (fat_sector >= kHeaderFatSectors) return std::nullopt;
        auto fat = sector(u32_at(bytes, 76 + 4 * fat_sector));
        if (!fat) return std::nullopt;
        return u32_at(*fat, 4 * (index % per_fat_sector));
    };
    bool legacy = false;
    std::uint32_t current = u32_at(bytes, 48);
    // A chain is never longer than the file has sectors; a loop ends there.
    for (std::size_t walked = 0; walked < sector_count; ++walked) {
        auto directory = sector(current);
        if (!directory) break;
        for (std::size_t at = 0; at + kEntryBytes <= sector_size; at += kEntryBytes) {
            const std::span<const unsigned char> entry = directory->subspan(at, kEntryBytes);
            if (entry[66] != 2) continue;  // streams only
            const std::string name = entry_name(entry);
            if (name == "EncryptedPackage") return kEncrypted;
            // Remembered rather than returned, because a later entry may still be
            // EncryptedPackage, which takes precedence.
            if (name == "Workbook" || name == "Book") legacy = true;
        }
        auto next = next_in_chain(current);
        if (!next) break;
        current = *next;
    }
    return legacy ? kLegacy : kOther;
}

}  // namespace gridmint::xlsx::package
