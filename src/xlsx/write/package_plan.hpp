#pragma once

// The package edit plan of a document-backed save: every entry of the output archive in
// order, each copied from the source, replaced by new bytes or added, checked for
// conflicting operations and for the writer's entry and size limits before anything is
// written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "xlsx/package/path.hpp"
#include "xlsx/package/zip_reader.hpp"
#include "xlsx/write/archive_output.hpp"
#include "xlsx/write/document_kind.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/write_outcome.hpp"

namespace gridmint::xlsx::write {

// Normalized part names, compared as the package compares them (without regard to ASCII
// case).
using PartNameSet = std::set<std::string, package::PartNameLess>;

// What a save plans against: the shared source archive, its input SHA-256 and its kind.
struct PlanSource {
    package::SharedBytes archive;
    Sha256Bytes sha256{};
    DocumentKind kind = DocumentKind::Xlsx;
};

struct CopyEntry {
    std::size_t position = 0;
    std::string name;  // normalized; for a directory its stored name without the last "/"
    bool directory = false;
    std::uint64_t uncompressed_size = 0;  // as the central directory records it
};

struct ReplaceEntry {
    std::size_t position = 0;
    std::string name;
    std::string bytes;
};

struct AddEntry {
    std::string name;
    std::string bytes;
};

using PlannedEntry = std::variant<CopyEntry, ReplaceEntry, AddEntry>;

struct PackageEditPlan {
    std::vector<PlannedEntry> entries;
    std::string archive_comment;
    Sha256Bytes source_sha256{};
    XlsxWriteLimits limits;
    DocumentKind document_kind = DocumentKind::Xlsx;
};

// Turns the replacements, additions and removals into the ordered plan: the source
// entries in central-directory order without the removed ones, replaced parts in the
// place of the entries they replace, then the additions in byte order of their names.
// The maps' bytes move into the plan.
WriteResult<PackageEditPlan> plan_package_edits(const PlanSource& source, PartMap replacements,
                                                PartMap additions, const PartNameSet& removals,
                                                const XlsxWriteLimits& limits);

// "max_entries", then per entry: no source position or part name twice, and
// "max_entry_uncompressed_bytes", "max_total_uncompressed_bytes" and (for new bytes)
// "max_rewritten_xml_bytes", the sums kept in 128 bits.
WriteResult<void> check_package_limits(const PackageEditPlan& plan);

}  // namespace gridmint::xlsx::write
