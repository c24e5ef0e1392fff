/*
 * Hashes the layout of tables into digests, either for the whole workbook, as a map by table id,
 * or for one table found through the table index. Both routes go through one hashing function, so
 * they give the same digest for the same table of a model. Cancellation is asked along the way and
 * drops all partial results.
 */
#include "workbook/table_topology.hpp"

#include "workbook/canonical_encoding.hpp"

namespace gridmint::workbook {

namespace fp = fingerprint;
using calculation::CancellationCheck;

namespace {

std::expected<Digest, Cancelled> topology_digest(std::uint64_t sheet_position, const Sheet& sheet,
                                                 const Table& table, CancellationCheck check) {
    fp::HashState state;
    // The domain string goes in first and the fields follow in a fixed order. Reordering or adding
    // a field changes the digests, so those recorded earlier would no longer match.
    state.bytes(TABLE_TOPOLOGY_DOMAIN.data(), TABLE_TOPOLOGY_DOMAIN.size());
    fp::write_u64(state, sheet_position);
    fp::write_u32(state, sheet.id().value());
    fp::write_u32(state, table.id.value());
    fp::write_rect(state, table.range);
    fp::write_u32(state, table.header_row_count);
    fp::write_u32(state, table.totals_row_count);
    fp::write_flag(state, table.totals_row_shown);
    // The text and not the folded key is hashed, so a change of letter case alone changes the
    // digest.
    fp::write_text(state, table.name.text);
    fp::write_text(state, table.display_name.text);
    fp::write_u64(state, table.columns.size());
    for (const TableColumn& column : table.columns) {
        if (check()) return std::unexpected(Cancelled{});
        fp::write_u32(state, column.id);
        fp::write_text(state, column.name);
    }
    return state.finish();
}

}  // namespace

std::expected<TableTopologyMap, Cancelled> table_topology_fingerprint(const WorkbookModel& model,
                                                                      CancellationCheck check) {
    TableTopologyMap map;
    const auto& sheets = model.sheets();
    for (std::uint64_t s = 0; s < sheets.size(); ++s) {
        if (check()) return std::unexpected(Cancelled{});
        for (const Table& table : sheets[s].tables()) {
            if (check()) return std::unexpected(Cancelled{});
            auto digest = topology_digest(s, sheets[s], table, check);
            if (!digest) return std::unexpected(Cancelled{});
            map.insert_or_assign(table.id.value(), *digest);
        }
    }
    return map;
}

TableTopologyMap table_topology_fingerprint(const WorkbookModel& model) {
    // Dereferenced without a test, which holds only as long as this check never cancels.
    return *table_topology_fingerprint(model, CancellationCheck::never());
}

std::expected<std::optional<std::pair<std::uint32_t, Digest>>, Cancelled> table_topology_digest(
    const WorkbookModel& model, std::uint32_t table_id, CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    auto position = model.table_index().table_by_id(table_id);
    // An unknown table is a successful result holding nothing, kept apart from Cancelled.
    if (!position || position->sheet >= model.sheets().size()) return std::nullopt;
    const Sheet& sheet = model.sheets()[position->sheet];
    if (position->table >= sheet.tables().size()) return std::nullopt;
    auto digest = topology_digest(position->sheet, sheet, sheet.tables()[position->table], check);
    if (!digest) return std::unexpected(Cancelled{});
    return std::pair{table_id, *digest};
}

}  // namespace gridmint::workbook
