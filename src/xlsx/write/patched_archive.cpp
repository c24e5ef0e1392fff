/*
 * Turns a plan into the bytes of a finished archive. write_output_archive first settles what
 * concerns the plan as a whole, opens the source once, then hands each planned entry, with one
 * shared ZipWriter, to the helper for its kind. A position in the plan is an index into the opened
 * source archive. The first failure ends the loop and drops the writer, so a caller gets the whole
 * archive or an error, never part of one.
 */
#include "xlsx/write/patched_archive.hpp"

#include <limits>

#include "base/propagate.hpp"
#include "xlsx/write/archive_output.hpp"
#include "xlsx/write/source_index.hpp"

namespace gridmint::xlsx::write {

namespace {

template <class ZipError>
XlsxWriteError entry_error(ZipError error, std::string_view name) {
    return write_error_from_zip(std::move(error)).with_source_id(name);
}

// Filled by position, so the order here must follow the fields of ZipSourceEntryFields; two values
// of one type swapped would still compile and give wrong options.
ZipSourceEntryFields source_fields(const package::ZipEntry& entry) {
    return ZipSourceEntryFields{
        entry.method,           entry.modified_time,       entry.modified_date,
        entry.version_made_by,  entry.external_attributes, entry.compressed_size,
        entry.uncompressed_size};
}

// The name an entry is written under: its own, unless it separates folders with "\",
// which the reader repairs and other readers may not; then its part name.
std::string_view output_entry_name(const package::ZipEntry& entry, std::string_view part_name) {
    // An entry stored as xl\workbook.xml goes out as xl/workbook.xml, while a name without a
    // backslash keeps its stored spelling, letter case included. The view points into one of the
    // arguments, so both must outlive its use.
    return entry.raw_name.find('\\') == std::string_view::npos ? std::string_view(entry.raw_name)
                                                               : part_name;
}

WriteResult<void> copy_entry(ZipWriter& writer, const package::ZipArchive& archive,
                             const CopyEntry& copy) {
    if (auto opened = open_source_entry(archive, copy.position); !opened)
        return std::unexpected(entry_error(opened.error(), copy.name));
    const package::ZipEntry& entry = archive.entry(copy.position);
    auto options = derive_entry_options(source_fields(entry));
    if (!options) return std::unexpected(entry_error(options.error(), copy.name));
    auto data = archive.raw_data(copy.position);
    if (!data) return std::unexpected(entry_error(data.error(), copy.name));
    // A directory's part name lacks the "/" its entry name ends with.
    const std::string directory_name = copy.directory ? copy.name + "/" : std::string();
    // The name is a view, so directory_name has to stay alive until raw_copy has run; for a
    // directory xl/media it holds xl/media/. CRC and size come from the source entry, since the
    // data passes through still compressed and nothing here recomputes them.
    ZipRawEntry raw{output_entry_name(entry, copy.directory ? directory_name : copy.name),
                    *options,
                    entry.crc32,
                    entry.uncompressed_size,
                    *data,
                    entry.comment};
    if (auto copied = writer.raw_copy(raw); !copied)
        return std::unexpected(entry_error(copied.error(), copy.name));
    return {};
}

// entry_name is what the archive stores, part_name what an error reports; for a replaced part the
// two can differ in spelling.
WriteResult<void> write_new_bytes(ZipWriter& writer, std::string_view entry_name,
                                  const ZipEntryOptions& options, std::string_view bytes,
                                  std::string_view part_name) {
    if (auto written = write_new_entry(writer, entry_name, options, bytes); !written)
        return std::unexpected(entry_error(written.error(), part_name));
    return {};
}

WriteResult<void> replace_entry(ZipWriter& writer, const package::ZipArchive& archive,
                                const ReplaceEntry& replace) {
    if (auto opened = open_source_entry(archive, replace.position); !opened)
        return std::unexpected(entry_error(opened.error(), replace.name));
    const package::ZipEntry& entry = archive.entry(replace.position);
    auto options = derive_entry_options(source_fields(entry));
    if (!options) return std::unexpected(entry_error(options.error(), replace.name));
    // The new bytes are deflated whatever the source's method was; those of 4 GiB or more need
    // the large-file records whatever the source's size.
    options->method = ZipCompression::Deflated;
    options->deflate_level = package_deflate_level;
    // A flag already derived from the source stays set; otherwise 4294967295 new bytes leave it
    // clear and one more sets it.
    options->large_file = options->large_file || replace.bytes.size() > 0xFFFFFFFFull;
    return write_new_bytes(writer, output_entry_name(entry, replace.name), *options, replace.bytes,
                           replace.name);
}

}  // namespace

WriteResult<std::vector<unsigned char>> write_output_archive(const PackageEditPlan& plan,
                                                             const PlanSource& source) {
    GRIDMINT_TRY(check_package_limits(plan));
    // Positions in the plan only mean something for the archive it was made from, so a differing
    // digest stops the save. The digests are compared as given, which requires source.sha256 to
    // belong to source.archive.
    if (plan.source_sha256 != source.sha256)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::SourceIdentityMismatch));
    if (plan.document_kind != source.kind)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::OutputKindMismatch));
    auto archive = package::ZipArchive::open(
        source.archive, package::ZipOpenOptions{std::numeric_limits<std::uint64_t>::max()});
    if (!archive) return std::unexpected(write_error_from_zip(archive.error()));

    ZipWriter writer;
    writer.reserve(static_cast<std::size_t>(archive->archive_length()));
    GRIDMINT_TRY(set_archive_comment(writer, plan.archive_comment));

    const ZipEntryOptions added = canonical_entry_options();
    for (const PlannedEntry& planned : plan.entries) {
        WriteResult<void> done;
        if (const auto* copy = std::get_if<CopyEntry>(&planned))
            done = copy_entry(writer, *archive, *copy);
        else if (const auto* replace = std::get_if<ReplaceEntry>(&planned))
            done = replace_entry(writer, *archive, *replace);
        else {
            const auto& add = std::get<AddEntry>(planned);
            done = write_new_bytes(writer, add.name, added, add.bytes, add.name);
        }
        if (!done) return std::unexpected(std::move(done.error()));
    }
    auto output = std::move(writer).finish();
    if (!output) return std::unexpected(write_error_from_zip(output.error()));

    // Both limits are measured on the finished bytes, because the deflated size of new parts is
    // not known earlier.
    const std::uint64_t length = output->size();
    GRIDMINT_TRY(check_write_limit("max_output_archive_bytes", length,
                                   plan.limits.max_output_archive_bytes));
    GRIDMINT_TRY(check_write_limit("max_temporary_storage_bytes", length,
                                   plan.limits.max_temporary_storage_bytes));
    return std::move(*output);
}

}  // namespace gridmint::xlsx::write
