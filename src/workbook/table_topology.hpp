#pragma once

// The topology digest of a table: its sheet's position and id, its id, range, header and
// totals rows, names and columns (what structured references resolve against), and nothing
// else. Calculation work records them per table to notice later whether any table moved,
// changed shape or names, or disappeared. Nothing is cached; every call hashes afresh.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "calculation/cancellation.hpp"
#include "workbook/outcome.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::workbook {

inline constexpr std::string_view TABLE_TOPOLOGY_DOMAIN = "gridmint.table-topology.v1";

using TableTopologyMap = std::map<std::uint32_t, Digest>;  // by table id

// Every table of the workbook, in sheet order then table order.
std::expected<TableTopologyMap, Cancelled> table_topology_fingerprint(
    const WorkbookModel& model, calculation::CancellationCheck check);
TableTopologyMap table_topology_fingerprint(const WorkbookModel& model);

// One table found through the table index; none when the workbook has no such table.
std::expected<std::optional<std::pair<std::uint32_t, Digest>>, Cancelled> table_topology_digest(
    const WorkbookModel& model, std::uint32_t table_id, calculation::CancellationCheck check);

}  // namespace gridmint::workbook
