#pragma once

// Removal of the calculation chain from a package that a document-backed save writes:
// the internal calculation-chain relationships of the workbook part's relationships part
// and the content-type `Override` elements of the chain parts. The chain parts themselves
// are left out by the package edit plan, from the names reported here. Elements are
// recognised by local name; namespaces are not tested.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "xlsx/package/path.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

struct CalcChainRemoval {
    std::optional<std::string> rewritten;          // absent when nothing was removed
    std::set<package::PartName> calc_chain_parts;  // empty exactly when `rewritten` is absent
};

// The Target of a relationship tag of the transitional or strict calculation-chain type
// whose TargetMode is not exactly "External"; none for any other relationship.
WriteResult<std::optional<std::string>> calc_chain_relationship_target(const PatchTag& tag,
                                                                       std::string_view part_name);

// Leaves out every internal calculation-chain relationship (with its content, when it is
// written as a start and an end tag) and reports the package parts they resolve to against
// `owner`. Two such relationships resolving to one part fail with "workbook contains
// duplicate calculation-chain relationships"; every entry counts towards
// max_relationships.
WriteResult<CalcChainRemoval> remove_calc_chain_relationship(std::string_view source,
                                                             const package::PartName& rels_part,
                                                             const package::PartName& owner,
                                                             const XlsxWriteLimits& limits);

// Leaves out every `Override` element (empty or with an end tag) whose PartName names one
// of `chain_parts` (part names compare without regard to ASCII case).
// A chain part may have no Override: a Default by extension, or no content type at all
// for a part the package lacks, is left as it is. Every `Override` has its PartName
// checked, and `Override` and `Default` elements count towards max_content_types.
WriteResult<std::string> remove_calc_chain_override(std::string_view source,
                                                    const package::PartName& part,
                                                    const std::set<package::PartName>& chain_parts,
                                                    const XlsxWriteLimits& limits);

}  // namespace gridmint::xlsx::write
