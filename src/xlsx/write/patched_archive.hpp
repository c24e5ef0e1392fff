#pragma once

// Carrying a package edit plan out against its source archive: untouched entries copied
// in their compressed form, replaced parts rewritten under the source entry's name, date and
// mode, deflated as the canonical parts are, added parts with the canonical options, the
// source's archive comment kept. The output depends on the plan and the source alone.

#include <vector>

#include "xlsx/write/package_plan.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

// The plan's limits, its source identity and kind, then the entries in plan order, then
// "max_output_archive_bytes" and "max_temporary_storage_bytes" against the finished
// length. Archive errors carry the plan entry's name as source id.
WriteResult<std::vector<unsigned char>> write_output_archive(const PackageEditPlan& plan,
                                                             const PlanSource& source);

}  // namespace gridmint::xlsx::write
