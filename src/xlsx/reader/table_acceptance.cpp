/*
 * Turns a worksheet's table relationship ids into the list of tables the sheet keeps. The parts
 * that resolve are all read first, and the candidates are then judged in document order, so a
 * failed read returns before the shared state has changed. A candidate that breaks a rule yields a
 * diagnostic and adds nothing to the state or the overlap index, so it blocks no later table. Ids
 * and display names are compared across sheets through TableAcceptanceState, while programmatic
 * names and ranges are compared within one call.
 */
#include "xlsx/reader/table_acceptance.hpp"

#include "base/propagate.hpp"
#include "workbook/names.hpp"
#include "xlsx/package/part_reads.hpp"
#include "xlsx/reader/table_part.hpp"

#include <iterator>

namespace gridmint::xlsx::reader {

namespace {

// The children of node n are 2n and 2n + 1, which needs a root of 1; from 0 the left child would
// be the root again.
constexpr std::uint32_t kRoot = 1;

// Both ends are inclusive, so a single column has lo equal to hi.
struct Interval {
    std::uint32_t lo;
    std::uint32_t hi;
};

using IntervalSet = std::map<std::uint32_t, std::uint32_t>;

// The stored interval with the greatest start not after `hi` ends at or after `lo`; exact
// because stored intervals are disjoint.
bool intersects(const IntervalSet& set, Interval columns) {
    // With 1-3 and 8-9 stored, asking for 4-9 lands on 8-9 and 9 >= 4 is a hit; asking for 4-6
    // lands on 1-3 and 3 < 4 is a miss.
    auto it = set.upper_bound(columns.hi);
    if (it == set.begin()) return false;
    return std::prev(it)->second >= columns.lo;
}

// Inserts and merges with every stored interval that overlaps or touches it.
void insert_interval(IntervalSet& set, Interval columns) {
    std::uint32_t lo = columns.lo;
    std::uint32_t hi = columns.hi;
    // Searching from hi + 1 also finds an interval that starts right after the new one. Inserting
    // 4-6 into 1-3 and 8-9 leaves 8-9 alone and merges 1-3, because 3 + 1 is not below 4, giving
    // 1-6. The guard keeps hi + 1 from wrapping to 0.
    auto it = set.upper_bound(hi == UINT32_MAX ? hi : hi + 1);
    while (it != set.begin()) {
        auto previous = std::prev(it);
        if (previous->second + 1 < lo) break;  // ends more than one column before
        lo = std::min(lo, previous->first);
        hi = std::max(hi, previous->second);
        // erase returns the position after the removed interval, so the next pass looks at its
        // left neighbour with the widened lo.
        it = set.erase(previous);
    }
    set.emplace(lo, hi);
}

// The row span of a node is not stored in the index but derived by halving on the way down, so
// overlaps and insert must split in the same way.
struct NodeSpan {
    std::uint32_t node;
    std::uint32_t lo;
    std::uint32_t hi;
};

// The code and message point at string literals; the detail owns its text because it may be a
// number formatted on the spot.
struct Refusal {
    std::string_view code;
    std::string_view message;
    std::string detail;
};

}  // namespace

// The first acceptance rule the table breaks, in rule order.
static std::optional<Refusal> first_refusal(const workbook::Table& table,
                                            const TableAcceptanceState& state,
                                            const workbook::FoldedNameSet& programmatic_keys,
                                            const TableOverlapIndex& overlap) {
    if (state.accepted_ids.contains(table.id.value()))
        return Refusal{"xlsx.table.duplicate_id",
                       "table ID duplicates an earlier table and was dropped",
                       decimal(table.id.value())};
    // Names are compared by folded key, while the diagnostic carries the text as written.
    if (state.defined_name_keys.contains(table.display_name.key))
        return Refusal{"xlsx.table.display_name_conflict",
                       "table display name conflicts with a defined name and was dropped",
                       table.display_name.text};
    if (state.accepted_display_name_keys.contains(table.display_name.key))
        return Refusal{"xlsx.table.duplicate_display_name",
                       "table display name duplicates an earlier table and was dropped",
                       table.display_name.text};
    if (programmatic_keys.contains(table.name.key))
        return Refusal{
            "xlsx.table.duplicate_programmatic_name",
            "programmatic table name duplicates an earlier table on the worksheet and was dropped",
            table.name.text};
    if (overlap.overlaps(table.range))
        return Refusal{"xlsx.table.overlap", "table range overlaps another table and was dropped",
                       table.display_name.text};
    return std::nullopt;
}

bool TableOverlapIndex::overlaps(const workbook::CellRange& range) const {
    const std::uint32_t r1 = range.start().row();
    const std::uint32_t r2 = range.end().row();
    const Interval columns{range.start().column(), range.end().column()};
    // At most one path per tree level is pending, so the stack stays small.
    std::vector<NodeSpan> pending{{kRoot, 1, workbook::MAX_ROW}};
    while (!pending.empty()) {
        const NodeSpan span = pending.back();
        pending.pop_back();
        if (r2 < span.lo || r1 > span.hi) continue;
        auto touched = touched_.find(span.node);
        // A touched miss prunes the whole subtree. A touched hit proves nothing yet, since the
        // columns may belong to rows of this node outside the query.
        if (touched == touched_.end() || !intersects(touched->second, columns)) continue;
        auto covered = covered_.find(span.node);
        // A covered hit is a real shared cell: the stored range fills every row of the node, and
        // at least one of those rows lies in the query.
        if (covered != covered_.end() && intersects(covered->second, columns)) return true;
        if (span.lo == span.hi) continue;
        const std::uint32_t mid = span.lo + (span.hi - span.lo) / 2;
        // The left child is asked first.
        pending.push_back({span.node * 2 + 1, mid + 1, span.hi});
        pending.push_back({span.node * 2, span.lo, mid});
    }
    return false;
}

// Splits the rows into whole nodes and marks the columns as covered there, and as touched on every
// node along the way. With a span of 1-8, rows 3-8 end up covering nodes 3-4 and 5-8.
void TableOverlapIndex::insert(const workbook::CellRange& range) {
    const std::uint32_t r1 = range.start().row();
    const std::uint32_t r2 = range.end().row();
    const Interval columns{range.start().column(), range.end().column()};
    std::vector<NodeSpan> pending{{kRoot, 1, workbook::MAX_ROW}};
    while (!pending.empty()) {
        const NodeSpan span = pending.back();
        pending.pop_back();
        // Ancestors must be marked too, or overlaps would stop above the covered node and miss the
        // range.
        insert_interval(touched_[span.node], columns);
        if (r1 <= span.lo && span.hi <= r2) {
            insert_interval(covered_[span.node], columns);
            continue;
        }
        const std::uint32_t mid = span.lo + (span.hi - span.lo) / 2;
        if (r1 <= mid) pending.push_back({span.node * 2, span.lo, mid});
        if (r2 > mid) pending.push_back({span.node * 2 + 1, mid + 1, span.hi});
    }
}

void TableAcceptanceState::add_defined_name(std::string_view name) {
    defined_name_keys.insert(workbook::fold_name_key(name).into_string());
}

// The same state must be passed for each sheet, with the defined names added beforehand, since a
// name added later is not checked against tables already accepted.
std::expected<std::vector<workbook::Table>, XlsxReadError> resolve_and_accept_tables(
    std::uint32_t sheet_id, const package::PartName& worksheet_part,
    std::span<const std::string> table_part_ids, package::SourcePackage& package,
    const XlsxReadLimits& limits, std::uint64_t& formula_bytes_total,
    std::vector<ReadDiagnostic>& diagnostics, TableAcceptanceState& state) {
    // A sheet without table parts reads no relationships part.
    if (table_part_ids.empty()) return std::vector<workbook::Table>{};
    GRIDMINT_TRY_BIND(relationships, package::read_table_relationships(
                                         package.archive, package.part_index, package.content_types,
                                         limits, package.bytes_read, worksheet_part));

    struct Candidate {
        workbook::Table table;
        package::PartName part;
    };
    std::vector<Candidate> candidates;
    // An id listed twice gives two candidates; once the first is accepted, the second is refused
    // for its table id.
    for (const std::string& id : table_part_ids) {
        auto target = relationships->find(id);
        if (target == relationships->end()) {
            GRIDMINT_TRY(report_invalid_table(diagnostics, "unresolved table relationship id",
                                              sheet_id, worksheet_part.view()));
            continue;
        }
        // Declared outside the inner block so that the parsed table outlives the bytes it was read
        // from.
        std::optional<workbook::Table> table;
        {
            GRIDMINT_TRY_BIND(
                bytes, package::read_part_bytes(package.archive, package.part_index, target->second,
                                                limits, package.bytes_read));
            GRIDMINT_TRY_BIND(outcome, read_table_part(*bytes, target->second.view(), limits,
                                                       sheet_id, formula_bytes_total, diagnostics));
            table = std::move(*outcome);
        }  // the table part's bytes go here
        if (table) candidates.push_back({std::move(*table), target->second});
    }

    std::vector<workbook::Table> accepted;
    workbook::FoldedNameSet programmatic_keys;
    TableOverlapIndex overlap;
    for (Candidate& candidate : candidates) {
        const workbook::Table& table = candidate.table;
        // Copied because the id is still needed as a key while the candidate is being taken apart.
        const std::uint32_t id = table.id.value();
        if (auto refusal = first_refusal(table, state, programmatic_keys, overlap)) {
            GRIDMINT_TRY(push_table_diagnostic(diagnostics, refusal->code, refusal->message,
                                               refusal->detail, sheet_id, worksheet_part.view()));
            continue;
        }
        // The five rules have passed, so the table is recorded in each place first_refusal looks
        // at, apart from the defined names; leaving one out would let a later duplicate through.
        overlap.insert(table.range);
        state.accepted_ids.insert(id);
        state.accepted_display_name_keys.insert(table.display_name.key);
        programmatic_keys.insert(table.name.key);
        state.table_parts.insert_or_assign(id, std::move(candidate.part));
        // This move comes last because `table` refers to candidate.table, which the lines above
        // still read.
        accepted.push_back(std::move(candidate.table));
    }
    return accepted;
}

}  // namespace gridmint::xlsx::reader
