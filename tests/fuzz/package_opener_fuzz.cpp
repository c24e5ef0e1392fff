// libFuzzer target: the package opener over arbitrary archive bytes, then a bounded read
// of every indexed part. Every input must give a package or a typed error.

#include "xlsx/package/opener.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace gridmint::xlsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::make_shared<const std::vector<unsigned char>>(data, data + size);
    reader::XlsxReadLimits limits;
    limits.max_entries = 256;
    limits.max_entry_uncompressed_bytes = 1 << 20;
    limits.max_total_uncompressed_bytes = 4 << 20;

    // The archive alone, for inputs that are not whole packages.
    if (auto archive = package::ZipArchive::open(bytes, package::ZipOpenOptions{256})) {
        for (std::size_t i = 0; i < archive->size(); ++i) (void)archive->read(i, 1 << 16);
    }

    auto opened = package::open_package(bytes, limits);
    if (!opened) return 0;
    for (const auto& [part, position] : opened->part_index) (void)opened->read_part(part);
    for (const auto& [id, sheet] : opened->worksheets)
        (void)package::read_table_relationships(opened->archive, opened->part_index,
                                                opened->content_types, opened->limits,
                                                opened->bytes_read, sheet);
    return 0;
}
