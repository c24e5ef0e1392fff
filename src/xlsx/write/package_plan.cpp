/*
 * Works out what a rewritten package will contain: one planned entry for each source entry that is
 * copied or replaced, in source order, followed by the added parts. The requested replacements are
 * used up as the archive is walked, so one that is left over, like a removal that was never met,
 * names a part the source does not have. The finished plan carries its own limits and is tested
 * against them as a whole before it is returned.
 */
#include "xlsx/write/package_plan.hpp"

#include <limits>

#include "base/int128.hpp"
#include "base/propagate.hpp"
#include "xlsx/package/path.hpp"
#include "xlsx/write/source_index.hpp"

namespace gridmint::xlsx::write {

namespace {

XlsxWriteError plan_error(XlsxWriteErrorKind kind, std::string_view detail, std::string_view name) {
    return XlsxWriteError(kind).with_detail(detail).with_source_id(name);
}

// The sum is wider than 64 bits, so adding entry sizes cannot wrap around and slip under the
// limit. A sum equal to the limit passes.
WriteResult<void> check_sum(std::string_view key, base::u128 sum, std::uint64_t limit) {
    if (sum <= limit) return {};
    return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::ResourceLimitExceeded)
                               .with_detail(limit_detail(key, sum, limit)));
}

}  // namespace

WriteResult<PackageEditPlan> plan_package_edits(const PlanSource& source, PartMap replacement_map,
                                                PartMap additions, const PartNameSet& removals,
                                                const XlsxWriteLimits& limits) {
    // Entries are matched by name as the package compares names; two replacements of one
    // part in two spellings are one part replaced twice.
    std::map<std::string, std::string, package::PartNameLess> replacements;
    // Merging moves over the names not yet present under the package's comparison and leaves the
    // others behind, so a non-empty replacement_map afterwards means two spellings of one part.
    replacements.merge(replacement_map);
    if (!replacement_map.empty())
        return std::unexpected(plan_error(XlsxWriteErrorKind::ConflictingPartOperation,
                                          "duplicate package part operation",
                                          replacement_map.begin()->first));
    for (const auto& [name, bytes] : replacements)
        if (removals.contains(name))
            return std::unexpected(plan_error(
                XlsxWriteErrorKind::ConflictingPartOperation,
                "one package part cannot be replaced and removed in the same plan", name));

    auto archive = package::ZipArchive::open(
        source.archive, package::ZipOpenOptions{std::numeric_limits<std::uint64_t>::max()});
    if (!archive) return std::unexpected(write_error_from_zip(archive.error()));

    PackageEditPlan plan;
    plan.archive_comment.assign(archive->comment());
    const std::size_t count = archive->size();
    plan.entries.reserve(count > std::numeric_limits<std::size_t>::max() - additions.size()
                             ? std::numeric_limits<std::size_t>::max()
                             : count + additions.size());

    PartNameSet source_names;
    PartNameSet removals_found;
    for (std::size_t i = 0; i < count; ++i) {
        // The offset itself is discarded; the call is made for its error. Entries to be removed or
        // replaced are tested too, so a bad one fails the plan even though its data would not be
        // copied.
        if (auto offset = archive->data_offset(i); !offset)
            return std::unexpected(write_error_from_zip(offset.error()));
        const package::ZipEntry& entry = archive->entry(i);
        if (is_unnamed_entry(entry)) continue;  // read as nothing, written as nothing
        std::string_view raw = entry.raw_name;
        // A directory name ends in a slash; without it xl/media/ is converted as xl/media.
        if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
        auto name = package::part_name_from_entry(raw);
        if (!name)
            return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidPackagePlan)
                                       .with_cause(std::move(name.error())));
        const bool directory = entry.decoded_name_ends_with_separator();
        // Directories are copied without being entered in source_names or compared with the
        // operations, so a removal or replacement that names just a directory is reported as an
        // unknown part.
        if (directory) {
            plan.entries.emplace_back(CopyEntry{i, name->text(), true, entry.uncompressed_size});
            continue;
        }
        // Recorded before the removal test, so adding a part that the same plan removes still
        // fails as an existing part.
        source_names.insert(name->text());
        if (removals.contains(name->text())) {
            removals_found.insert(name->text());
            continue;
        }
        if (auto replaced = replacements.find(name->text()); replaced != replacements.end()) {
            // Extracting the node lets both the name and the bytes be moved, and takes the
            // replacement out of the map so that the leftover test below works. The entry gets the
            // spelling of the request, not that of the source.
            auto node = replacements.extract(replaced);
            node.mapped().shrink_to_fit();
            plan.entries.emplace_back(
                ReplaceEntry{i, std::move(node.key()), std::move(node.mapped())});
            continue;
        }
        plan.entries.emplace_back(CopyEntry{i, name->text(), false, entry.uncompressed_size});
    }
    if (!replacements.empty())
        return std::unexpected(plan_error(XlsxWriteErrorKind::InvalidPackagePlan,
                                          "replacement targets an unknown package part",
                                          replacements.begin()->first));
    for (const std::string& name : removals)
        if (!removals_found.contains(name))
            return std::unexpected(plan_error(XlsxWriteErrorKind::InvalidPackagePlan,
                                              "removal targets an unknown package part", name));
    for (const auto& [name, bytes] : additions)
        if (source_names.contains(name))
            return std::unexpected(plan_error(XlsxWriteErrorKind::ConflictingPartOperation,
                                              "addition targets an existing package part", name));
    // Map keys are const, so moving a name out needs the extracted node. Taking the first element
    // each time appends the additions in map order.
    while (!additions.empty()) {
        auto node = additions.extract(additions.begin());
        node.mapped().shrink_to_fit();
        plan.entries.emplace_back(AddEntry{std::move(node.key()), std::move(node.mapped())});
    }

    plan.source_sha256 = source.sha256;
    plan.limits = limits;
    plan.document_kind = source.kind;
    // Must come after the assignments above, because the check reads its limits from the plan.
    GRIDMINT_TRY(check_package_limits(plan));
    return plan;
}

WriteResult<void> check_package_limits(const PackageEditPlan& plan) {
    const XlsxWriteLimits& limits = plan.limits;
    if (auto checked = check_write_limit("max_entries", plan.entries.size(), limits.max_entries);
        !checked)
        return checked;
    std::set<std::size_t> positions;
    PartNameSet names;
    base::u128 total = 0;
    base::u128 rewritten = 0;
    for (const PlannedEntry& planned : plan.entries) {
        std::optional<std::size_t> position;
        const std::string* name = nullptr;
        std::uint64_t size = 0;
        bool new_bytes = false;
        if (const auto* copy = std::get_if<CopyEntry>(&planned)) {
            position = copy->position;
            // A directory leaves the name unset, so it may share its name, slash removed, with a
            // part.
            if (!copy->directory) name = &copy->name;
            size = copy->uncompressed_size;
        } else if (const auto* replace = std::get_if<ReplaceEntry>(&planned)) {
            position = replace->position;
            name = &replace->name;
            size = replace->bytes.size();
            new_bytes = true;
        } else {
            const auto& add = std::get<AddEntry>(planned);
            name = &add.name;
            size = add.bytes.size();
            new_bytes = true;
        }
        if (position && !positions.insert(*position).second)
            return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidPackagePlan)
                                       .with_detail("duplicate original ZIP entry index"));
        if (name && !names.insert(*name).second)
            return std::unexpected(plan_error(XlsxWriteErrorKind::ConflictingPartOperation,
                                              "duplicate package part operation", *name));
        if (auto checked = check_write_limit("max_entry_uncompressed_bytes", size,
                                             limits.max_entry_uncompressed_bytes);
            !checked)
            return checked;
        total += size;
        if (auto checked = check_sum("max_total_uncompressed_bytes", total,
                                     limits.max_total_uncompressed_bytes);
            !checked)
            return checked;
        // Copied entries count towards the total but not here: a copy of 100 bytes, a replacement
        // of 50 and an addition of 30 give a total of 180 and 80 rewritten.
        if (new_bytes) {
            rewritten += size;
            if (auto checked =
                    check_sum("max_rewritten_xml_bytes", rewritten, limits.max_rewritten_xml_bytes);
                !checked)
                return checked;
        }
    }
    return {};
}

}  // namespace gridmint::xlsx::write
