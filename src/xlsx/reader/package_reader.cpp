/*
 * Builds a workbook model, its diagnostics and a source record for later saves out of one package.
 * The memory and file entries both end in read_workbook_package, handing it owned bytes and their
 * digest. There the workbook-wide tables are read before the sheet loop, because each worksheet is
 * read against them. One set of counters and one table acceptance state run through the whole
 * read, so limits apply to the workbook and not to a single sheet. Results are moved into the
 * returned value only after the model has been built.
 */
#include "xlsx/reader/package_reader.hpp"

#include "base/propagate.hpp"
#include "xlsx/reader/metadata_part.hpp"
#include "xlsx/reader/shared_strings.hpp"
#include "xlsx/reader/styles_part.hpp"
#include "xlsx/reader/table_acceptance.hpp"
#include "xlsx/reader/workbook_part.hpp"
#include "xlsx/reader/worksheet_part.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>

namespace gridmint::xlsx::reader {

using Kind = XlsxReadErrorKind;

namespace {

// Carries an error over to a function whose expected holds another value type. Call it only on a
// result that failed: it reads error() unchecked and moves the error out.
template <class T>
std::unexpected<XlsxReadError> pass(std::expected<T, XlsxReadError>& result) {
    return std::unexpected(std::move(result.error()));
}

}  // namespace

std::expected<OpenedWorkbook, XlsxReadError> read_workbook_package(ArchiveInput input,
                                                                   const XlsxReadLimits& limits,
                                                                   SourceOrigin origin) {
    auto opened = package::open_package(input.bytes, limits);
    if (!opened) return pass(opened);
    package::SourcePackage& source = *opened;
    const std::string workbook_name = source.workbook_part.text();

    auto workbook_bytes = source.read_part(source.workbook_part);
    if (!workbook_bytes) return pass(workbook_bytes);
    auto workbook_xml = read_workbook_xml(*workbook_bytes, workbook_name, limits);
    if (!workbook_xml) return pass(workbook_xml);
    // workbook_xml is used until the end of the read, so it must not hold views into these bytes.
    workbook_bytes->clear();

    // The defaults stand in when the package has no styles part, so the shared strings and
    // worksheets below have a table, and a font_count, in either case.
    StylesTable styles = default_styles();
    if (source.styles_part) {
        auto bytes = source.read_part(*source.styles_part);
        if (!bytes) return pass(bytes);
        auto read = read_styles_part(*bytes, source.styles_part->text(), limits);
        if (!read) return pass(read);
        styles = std::move(*read);
    }
    WorkbookReadCounters counters;
    // Optional, so that a package without this part differs from one with an empty table: the
    // worksheets get a null pointer in the first case.
    std::optional<SharedStringTable> shared_strings;
    if (source.shared_strings_part) {
        auto bytes = source.read_part(*source.shared_strings_part);
        if (!bytes) return pass(bytes);
        auto read = read_shared_strings(*bytes, source.shared_strings_part->text(), limits,
                                        styles.font_count, counters.phonetic);
        if (!read) return pass(read);
        shared_strings = std::move(*read);
    }
    std::optional<CellMetadataTable> cell_metadata;
    if (source.metadata_part) {
        auto bytes = source.read_part(*source.metadata_part);
        if (!bytes) return pass(bytes);
        auto read = read_metadata_part(*bytes, source.metadata_part->text(), limits);
        if (!read) return pass(read);
        cell_metadata = std::move(*read);
    }

    std::vector<ReadDiagnostic> diagnostics;
    // Making a diagnostic can itself fail, so this returns an expected, and the GRIDMINT_TRY
    // around each call ends the read with that error.
    auto add_workbook_diagnostic = [&](std::string_view code,
                                       std::string message) -> std::expected<void, XlsxReadError> {
        GRIDMINT_TRY_BIND(diagnostic, read_diagnostic(code, std::move(message), workbook_name));
        diagnostics.push_back(std::move(*diagnostic));
        return {};
    };
    if (source.has_external_link)
        GRIDMINT_TRY(add_workbook_diagnostic(
            "xlsx.external_link",
            "workbook contains an external link that is not opened automatically"));
    if (source.has_vba_project)
        GRIDMINT_TRY(add_workbook_diagnostic(
            "xlsx.macro", "workbook contains a macro relationship that is never executed"));

    PresentationMetadata presentation;
    for (const workbook::DefinedName& name : workbook_xml->defined_names) {
        // The unsigned sum wraps when it is too large and is then smaller than the old count; the
        // counter is pinned to the maximum instead. Defined names are counted before any sheet,
        // and the same counter goes on to the worksheets and tables. With a limit of 100, two
        // names of 60 and 50 bytes make 110 and end the read here.
        const std::uint64_t total = counters.formula_bytes + name.formula.size();
        counters.formula_bytes = total < counters.formula_bytes ? UINT64_MAX : total;
    }
    if (counters.formula_bytes > limits.max_total_formula_bytes)
        return std::unexpected(part_error(Kind::TotalFormulaBytesTooLarge, workbook_name));

    // One state serves all the sheets. It is given every defined name before the first table is
    // accepted, and its table_parts move into the document at the end.
    TableAcceptanceState acceptance;
    for (const workbook::DefinedName& name : workbook_xml->defined_names)
        acceptance.add_defined_name(name.name);

    // Only what the opened package already tells is filled in here. sheet_parts grows in the sheet
    // loop, and the other empty fields are set once the model exists.
    SourceDocument document{.archive = nullptr,
                            .sha256 = {},
                            .limits = limits,
                            .kind = source.kind,
                            .workbook_part = source.workbook_part,
                            .sheet_parts = {},
                            .table_parts = {},
                            .styles_part = {},
                            .shared_strings_part = {},
                            .metadata_part = {},
                            .dynamic_array_cell_metadata = {},
                            .model = {},
                            .presentation = {}};
    std::vector<workbook::Sheet> sheets;
    sheets.reserve(workbook_xml->sheets.size());
    std::set<std::string, std::less<>> used_relationships;
    InlineTexts inline_texts;
    // Holds pointers to the locals above, so the shared strings, cell metadata and inline texts
    // must not be moved or reset before the last worksheet has been read.
    const WorksheetInputs inputs{
        styles, shared_strings ? &*shared_strings : nullptr,
        cell_metadata ? &*cell_metadata : nullptr,
        workbook_xml->date1904 ? workbook::DateSystem::Excel1904 : workbook::DateSystem::Excel1900,
        &inline_texts};
    std::vector<workbook::OtherSheet> other_sheets;
    // position counts every entry in the workbook's order, including sheets that are not read.
    // With a worksheet, a chart and a worksheet, the chart keeps position 1, although it never
    // enters `sheets`.
    for (std::size_t position = 0; position < workbook_xml->sheets.size(); ++position) {
        SheetEntry& entry = workbook_xml->sheets[position];
        auto worksheet = source.worksheets.find(entry.relationship_id);
        if (worksheet == source.worksheets.end()) {
            // A chart, dialog or macro sheet is kept as it is, unread.
            auto other = source.other_sheets.find(entry.relationship_id);
            if (other == source.other_sheets.end())
                return std::unexpected(missing_sheet_relationship_error(workbook_name));
            other_sheets.push_back(workbook::OtherSheet{
                std::move(entry.name), std::move(entry.folded_name), entry.sheet_id,
                workbook::other_sheet_kind_from_word(other->second.kind).value(), entry.visibility,
                static_cast<std::uint32_t>(position)});
            continue;
        }
        const package::PartName worksheet_part = worksheet->second;
        document.sheet_parts.insert_or_assign(entry.sheet_id, worksheet_part);
        // Recorded for the check after the loop that every worksheet of the package was named by
        // an entry.
        used_relationships.insert(entry.relationship_id);
        auto bytes = source.read_part(worksheet_part);
        if (!bytes) return pass(bytes);
        auto sheet_id = workbook::SheetId::create(entry.sheet_id);
        if (!sheet_id)
            return std::unexpected(invalid_workbook_error(workbook_name, sheet_id.error()));
        workbook::Sheet sheet = workbook::Sheet::create(
            *sheet_id, std::move(entry.name), std::move(entry.folded_name), entry.visibility);
        std::vector<std::string> table_part_ids;
        // The running byte count is lent to the worksheet reader through the counters and handed
        // back after it. Without the way back, later part reads would start from the old count,
        // and the next sheet would overwrite what this one added.
        counters.uncompressed_bytes = source.bytes_read;
        GRIDMINT_TRY(read_worksheet_xml(*bytes, worksheet_part.text(), limits, inputs, sheet,
                                        counters, presentation, diagnostics, table_part_ids));
        source.bytes_read = counters.uncompressed_bytes;
        // The sheet's XML is no longer needed, so its memory is given up before the table parts
        // are read, not at the end of the iteration.
        bytes->clear();
        bytes->shrink_to_fit();
        if (!table_part_ids.empty()) {
            auto tables =
                resolve_and_accept_tables(entry.sheet_id, worksheet_part, table_part_ids, source,
                                          limits, counters.formula_bytes, diagnostics, acceptance);
            if (!tables) return pass(tables);
            sheet.set_tables(std::move(*tables));
        }
        sheets.push_back(std::move(sheet));
    }
    // The set holds only relationship ids found in source.worksheets, and a repeated id counts
    // once, so equal sizes mean that no worksheet was left out. A package with three worksheets of
    // which the entries name two is refused.
    if (used_relationships.size() != source.worksheets.size())
        return std::unexpected(part_error(Kind::InvalidWorkbook, workbook_name));

    workbook::WorkbookContent content;
    content.sheets = std::move(sheets);
    // The names scoped to a sheet the model does not hold go with that sheet.
    for (workbook::DefinedName& name : workbook_xml->defined_names) {
        // Scope 0 never matches a sheet, so those names stay with the workbook, as do names scoped
        // to a worksheet that was read. A name with scope 3 goes to the unread sheet whose id is
        // 3. This must run before other_sheets is moved into the content.
        auto owner = std::find_if(other_sheets.begin(), other_sheets.end(),
                                  [&](const workbook::OtherSheet& other) {
                                      return name.scope != 0 && other.id == name.scope;
                                  });
        if (owner != other_sheets.end())
            owner->defined_names.push_back(std::move(name));
        else
            content.defined_names.push_back(std::move(name));
    }
    content.other_sheets = std::move(other_sheets);
    content.diagnostics.reserve(diagnostics.size());
    // Copied, not moved: the same diagnostics are also returned to the caller in OpenedWorkbook.
    for (const ReadDiagnostic& diagnostic : diagnostics)
        content.diagnostics.push_back(
            workbook::Diagnostic{diagnostic.code(), diagnostic.message()});
    // The same choice as in the worksheet inputs; the two must agree, since a serial means a
    // different day in each system.
    content.date_system =
        workbook_xml->date1904 ? workbook::DateSystem::Excel1904 : workbook::DateSystem::Excel1900;
    content.calculation_hints = workbook_xml->calculation_hints;
    // The origin is stored as its number, 1 for File and 2 for Bytes, so changing the enum's
    // values changes what the model records.
    content.source = workbook::SourceRecord{source.archive_len, static_cast<std::uint8_t>(origin)};
    content.provenance = workbook::Provenance{
        workbook::Provider{"gridmint", std::string(workbook::ENGINE_VERSION)}, input.sha256};
    auto model = workbook::build_workbook_snapshot(std::move(content));
    if (!model) return std::unexpected(invalid_workbook_error(workbook_name, model.error()));

    document.archive = std::move(input.bytes);
    document.sha256 = input.sha256;
    document.table_parts = std::move(acceptance.table_parts);
    document.styles_part = source.styles_part;
    document.shared_strings_part = source.shared_strings_part;
    document.metadata_part = source.metadata_part;
    // A "cm" value counts from 1, hence i + 1, and the break keeps the first match: flags false,
    // true, true give 2. With no true flag the field stays empty.
    if (cell_metadata)
        for (std::size_t i = 0; i < cell_metadata->size(); ++i)
            if ((*cell_metadata)[i]) {
                document.dynamic_array_cell_metadata = i + 1;
                break;
            }
    // This copy has to be made before the return below moves the model out. It keeps the state as
    // read while the caller works with the returned one.
    document.model = std::make_shared<const workbook::WorkbookModel>(*model);
    // The cells' phonetic state is persistent, so this copy shares it.
    document.presentation =
        std::make_shared<const workbook::SheetPresentations>(presentation.sheets);
    return OpenedWorkbook{std::move(*model), std::move(diagnostics), std::move(presentation),
                          std::move(document)};
}

std::expected<OpenedWorkbook, XlsxReadError> read_workbook_archive(
    std::span<const unsigned char> archive, const XlsxReadLimits& limits) {
    auto input = load_archive_bytes(archive, limits);
    if (!input) return pass(input);
    return read_workbook_package(std::move(*input), limits, SourceOrigin::Bytes);
}

std::expected<OpenedWorkbook, XlsxReadError> read_workbook_file(const std::filesystem::path& path,
                                                                const XlsxReadLimits& limits) {
    // Reads errno when called, so it must follow the failed system call directly, with no other
    // library call between them.
    auto io_error = [] {
        return std::unexpected(XlsxReadError(Kind::Io).with_cause(IoError{std::strerror(errno)}));
    };
    // Opened without blocking and judged by what was opened: a FIFO would wait for a
    // writer forever, and a directory or device is no package. Links are followed.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return io_error();
    // Closes the descriptor on every way out. The returned error is built before the destructor
    // runs, so close cannot change the errno it reports.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    // Asks about the open descriptor and not the path, so the file judged here is the one read
    // below, even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0) return io_error();
    if (!S_ISREG(status.st_mode))
        return std::unexpected(XlsxReadError(Kind::Io).with_detail("input is not a regular file"));
    // The size serves for an early refusal and for the reservation; the loop below does not rely
    // on it, as the file may change while it is read.
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (length > limits.max_archive_bytes)
        return std::unexpected(XlsxReadError(Kind::ArchiveTooLarge).with_detail(decimal(length)));
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    try {
        bytes->reserve(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            XlsxReadError(Kind::ArchiveTooLarge).with_cause(AllocationFailure{length}));
    }
    // Read through a bound of field 1 + 1 bytes, so a file that grew is noticed.
    const std::uint64_t bound =
        limits.max_archive_bytes == UINT64_MAX ? UINT64_MAX : limits.max_archive_bytes + 1;
    unsigned char chunk[65536];
    while (bytes->size() < bound) {
        // Never asks for more than is left up to the bound. With a limit of 1000 bytes, a file
        // that has grown to 5000 stops at 1001, and the check after the loop refuses it, reporting
        // 1001.
        const std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, bound - bytes->size());
        const ssize_t got = ::read(descriptor, chunk, static_cast<std::size_t>(want));
        if (got < 0) {
            // A signal interrupted the call before it read anything, so it is simply tried again.
            if (errno == EINTR) continue;
            return io_error();
        }
        if (got == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    if (bytes->size() > limits.max_archive_bytes)
        return std::unexpected(
            XlsxReadError(Kind::ArchiveTooLarge).with_detail(decimal(bytes->size())));
    ArchiveInput input;
    // The digest is taken before the next line moves the pointer away, and it covers the very
    // bytes that will be parsed.
    input.sha256 = sha256(*bytes);
    input.bytes = std::move(bytes);
    return read_workbook_package(std::move(input), limits, SourceOrigin::File);
}

}  // namespace gridmint::xlsx::reader
