/*
 * Gathers data rows into groups that share a key tuple, orders the groups and adds subtotal and
 * grand-total records. Data moves as 32-bit row numbers: select_data_rows picks them,
 * build_group_index spreads them over records, and later steps merge them again into larger blocks
 * through a KeyTupleIndex. aggregate_levels must run before a sort that ranks whole blocks by
 * value. add_total_rows belongs after the sort, since its subtotals need the groups of one block
 * side by side. Costs are worked out in Units and charged up front, and failures come back as
 * error kinds.
 */
#include "calculation/functions/grouping_kernel.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/sort_keys.hpp"
#include "calculation/limits.hpp"

namespace gridmint::calculation::functions::grouping {

namespace {

using Kind = CalculationErrorKind;
using Ordering = std::expected<std::strong_ordering, Kind>;
// Row numbers and group positions are stored as 32-bit integers, so a count must be below 2^32
// before its items are sorted or renumbered.
constexpr std::uint64_t row_limit = std::uint64_t{1} << 32;

// Prices a merge sort: the number of halvings for n items, rounded up. n = 8 gives bit_width(7) =
// 3 and n = 9 gives bit_width(8) = 4. The test for n < 2 keeps n = 0 from wrapping round to a huge
// number.
std::uint64_t log2_ceil(std::uint64_t n) {
    return n < 2 ? 0 : std::bit_width(n - 1);
}

// Products and sums of charges; an overflow gives "#NUM!".
struct Units {
    std::uint64_t value = 0;
    // Sticky: mul and add pass it on, so a whole cost formula can be built first and tested once
    // in charge_units.
    bool overflow = false;
};
Units mul(Units a, std::uint64_t b) {
    if (a.overflow) return a;
    // Dividing the maximum by b tests the product before it can wrap. b = 0 is kept out of the
    // division.
    if (b != 0 && a.value > std::numeric_limits<std::uint64_t>::max() / b) return {0, true};
    return {a.value * b, false};
}
Units add(Units a, Units b) {
    if (a.overflow || b.overflow) return {0, true};
    if (a.value > std::numeric_limits<std::uint64_t>::max() - b.value) return {0, true};
    return {a.value + b.value, false};
}

// An overflowed cost fails with "#NUM!" and leaves the counter alone; otherwise the counter
// decides, with its own error kind.
std::optional<Kind> charge_units(const KernelScope& scope, Units units) {
    if (units.overflow) return Kind::Num;
    return scope.charge(units.value);
}

// The kind seeds the hash, so the number 0, a blank and an empty text start from different values.
// Equal hashes settle nothing: lookup confirms a match with same_key. What must hold is the
// reverse, that keys equal under same_key hash alike, so a change to one function has to be made
// in the other.
std::uint64_t hash_key(const EvalValue& v) {
    std::uint64_t h = static_cast<std::uint64_t>(v.kind()) * 0x9e3779b97f4a7c15ULL;
    switch (v.kind()) {
        case EvalValueKind::Number:
            h ^= std::bit_cast<std::uint64_t>(v.as_number());
            break;
        case EvalValueKind::Text:
            h ^= std::hash<std::string_view>{}(v.as_text());
            break;
        case EvalValueKind::Logical:
            h ^= v.as_logical() ? 1 : 2;
            break;
        case EvalValueKind::Error:
            h ^= static_cast<std::uint64_t>(v.as_error()) + 3;
            break;
        case EvalValueKind::Blank:
            break;
    }
    return h * 0xbf58476d1ce4e5b9ULL ^ (h >> 31);
}

// Compares numbers by their bits, as hash_key does. +0 and -0 would therefore count as different,
// and texts differ by case, so both sides must have gone through normalized_key first. Keys of
// different kinds never match: the number 1 and the text "1" form two groups.
bool same_key(const EvalValue& a, const EvalValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case EvalValueKind::Number:
            return std::bit_cast<std::uint64_t>(a.as_number()) ==
                   std::bit_cast<std::uint64_t>(b.as_number());
        case EvalValueKind::Text:
            return a.as_text() == b.as_text();
        case EvalValueKind::Logical:
            return a.as_logical() == b.as_logical();
        case EvalValueKind::Error:
            return a.as_error() == b.as_error();
        case EvalValueKind::Blank:
            return true;
    }
    return false;
}

// The multiplication after each key makes the hash depend on the order of the keys. The tag and
// the length go in first, so one prefix stored under two levels normally lands in different
// buckets.
std::uint64_t hash_tuple(std::uint64_t tag, std::span<const EvalValue> tuple) {
    std::uint64_t h = tag * 0x94d049bb133111ebULL + tuple.size();
    for (const EvalValue& v : tuple) h = (h ^ hash_key(v)) * 0x100000001b3ULL;
    return h;
}

// Whether the records differ in one of their first `count` keys (blank-last identity).
std::expected<bool, Kind> differ_in_prefix(const KernelScope& scope, const GroupRecord& a,
                                           const GroupRecord& b, std::uint64_t count) {
    // Requires count to be at most the key count of both records; the keys are read without a
    // bounds check.
    for (std::uint64_t j = 0; j < count; ++j) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        if (compare_group_keys(a.keys[j], b.keys[j]) != 0) return true;
    }
    return false;
}

// The first differing key decides, ascending. When one tuple is the beginning of the other, the
// shorter comes first. Cancellation travels out as an error through the comparison result, which
// is how a running sort gets stopped.
Ordering plain_order(const KernelScope& scope, const GroupRecord& a, const GroupRecord& b) {
    const std::size_t common = std::min(a.keys.size(), b.keys.size());
    for (std::size_t j = 0; j < common; ++j) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        const std::strong_ordering order = compare_group_keys(a.keys[j], b.keys[j]);
        if (order != 0) return order;
    }
    return a.keys.size() <=> b.keys.size();
}

// Has four ways to order two records. Without entries the keys decide, ascending. With directions
// each key position is ascending or descending, in key order. In table mode, or when the records
// have no level values, the entries are applied to each record on its own. Otherwise whole blocks
// are ranked by their aggregates, which keeps groups with shared leading keys together.
Ordering compare_group_records(const KernelScope& scope, const GroupRecord& a, const GroupRecord& b,
                               std::span<const SortEntry> entries, bool table,
                               const std::vector<std::uint8_t>* directions) {
    if (entries.empty()) return plain_order(scope, a, b);
    if (directions != nullptr) {
        // The keys are compared from left to right whatever the order of the entries, so an entry
        // for the second key reverses the order inside each first-key block and does not break the
        // blocks up.
        const std::size_t common = std::min({a.keys.size(), b.keys.size(), directions->size()});
        for (std::size_t j = 0; j < common; ++j) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            const std::strong_ordering order =
                compare_group_keys(a.keys[j], b.keys[j], (*directions)[j] == 1);
            if (order != 0) return order;
        }
        return std::strong_ordering::equal;
    }
    const std::size_t k = a.keys.size();
    if (table || a.level_values.empty()) {
        for (const SortEntry& entry : entries) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            std::strong_ordering order = std::strong_ordering::equal;
            if (entry.column < k) {
                order = compare_group_keys(a.keys[entry.column], b.keys[entry.column],
                                           entry.descending);
            } else {
                // Entry columns count the keys first and then the values: with k = 2, column 3 is
                // value column 1. A column past the values present fails the sort with "#VALUE!".
                const std::uint64_t v = entry.column - k;
                if (v >= a.values.size() || v >= b.values.size())
                    return std::unexpected(Kind::Value);
                order = compare_group_keys(a.values[v], b.values[v], entry.descending);
            }
            if (order != 0) return order;
        }
        // Records that tie on the entries fall back to ascending keys, so the result doesn't
        // depend on the order the groups came in.
        return plain_order(scope, a, b);
    }
    // Hierarchical value order: the aggregates of the block where the records part.
    const std::size_t common = std::min(a.keys.size(), b.keys.size());
    // Finds the first key where the records part; j is then the number of leading keys they share.
    std::size_t j = 0;
    for (; j < common; ++j) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        if (compare_group_keys(a.keys[j], b.keys[j]) != 0) break;
    }
    if (j == common) return std::strong_ordering::equal;
    const std::vector<EvalValue>* left = &a.values;
    const std::vector<EvalValue>* right = &b.values;
    // Records that part at key j belong to different blocks of level j + 1, stored at index j.
    // With k = 3, (A, x, 1) and (B, y, 2) part at j = 0 and compare the aggregates of blocks A and
    // B. Parting at the last key, j = 2, means single groups are compared, so their own values
    // serve.
    if (j + 1 != k) {
        if (j >= a.level_values.size() || j >= b.level_values.size() || !a.level_values[j] ||
            !b.level_values[j])
            return std::unexpected(Kind::Value);
        left = a.level_values[j].get();
        right = b.level_values[j].get();
    }
    for (const SortEntry& entry : entries) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        // A key column has no place in a ranking by aggregates, so entries that mix key and value
        // columns fail here.
        if (entry.column < k) return std::unexpected(Kind::Value);
        const std::uint64_t v = entry.column - k;
        if (v >= left->size() || v >= right->size()) return std::unexpected(Kind::Value);
        const std::strong_ordering order =
            compare_group_keys((*left)[v], (*right)[v], entry.descending);
        if (order != 0) return order;
    }
    // Two blocks with equal aggregates are ordered by the key where they part. Returning equal
    // instead would let their groups interleave.
    return compare_group_keys(a.keys[j], b.keys[j]);
}

std::vector<std::optional<Decimal>> empty_exacts(std::size_t k) {
    return std::vector<std::optional<Decimal>>(k);
}

// Builds the record from the rows of the groups, so its aggregate is later computed over source
// rows and not from group results. Groups must still hold their rows, which is why add_total_rows
// calls this before it moves them.
std::expected<GroupRecord, Kind> build_grand_total_record(const KernelScope& scope,
                                                          const std::vector<GroupRecord>& groups,
                                                          std::size_t k, std::string_view label) {
    GroupRecord record;
    record.kind = GroupKind::GrandTotal;
    if (k > 0) {
        // The label takes the first key position and the others stay blank. With k = 0 there is no
        // position for it and the record has no keys.
        record.keys.assign(k, EvalValue::blank());
        record.keys[0] = EvalValue::text(std::string(label));
    }
    record.key_exacts = empty_exacts(k);
    std::uint64_t m = 0;
    for (const GroupRecord& g : groups) m += g.rows.size();
    if (m >= row_limit) return std::unexpected(Kind::Num);
    if (auto refused = charge_units(scope, mul({m, false}, log2_ceil(m))))
        return std::unexpected(*refused);
    record.rows.reserve(m);
    for (const GroupRecord& g : groups)
        record.rows.insert(record.rows.end(), g.rows.begin(), g.rows.end());
    // Joining the lists group by group leaves them out of order: {0, 3} and {1, 2} give 0, 3, 1,
    // 2. Sorting restores the ascending order that GroupRecord promises.
    GRIDMINT_TRY(merge_sort_indices(record.rows, scope.frame.cancellation));
    return record;
}

// Turns a group into the subtotal of the block it belongs to, found by its first `level` keys in
// normalized form. A prefix absent from level_rows gives "#VALUE!". The shown keys are those of
// the group passed in, with their own spelling.
std::expected<GroupRecord, Kind> build_subtotal_record(const KernelScope& scope,
                                                       const GroupRecord& group,
                                                       std::uint64_t level, std::size_t k,
                                                       LevelRows& level_rows) {
    GRIDMINT_TRY_BIND(prefix, normalize_group_key(scope, group.keys, level));
    auto entry = level_rows.index.find(level, *prefix);
    if (!entry) return std::unexpected(Kind::Value);
    GroupRecord record;
    record.kind = GroupKind::Subtotal;
    record.level = level;
    record.keys.assign(group.keys.begin(), group.keys.begin() + static_cast<std::ptrdiff_t>(level));
    // Positions past the level are padded to k, so each record has as many keys and exacts as
    // there are key columns.
    record.keys.resize(k, EvalValue::blank());
    record.key_exacts.assign(group.key_exacts.begin(),
                             group.key_exacts.begin() + static_cast<std::ptrdiff_t>(level));
    record.key_exacts.resize(k);
    // The row list is moved out, so a block can give its subtotal once. A second request for the
    // same block would get an empty list.
    record.rows = std::move(level_rows.rows[*entry]);
    return record;
}

}  // namespace

std::optional<Kind> KernelScope::charge(std::uint64_t units) const {
    if (!charge_function_iterations(frame.work(), context.options.limits, units))
        return iteration_limit_error;
    return std::nullopt;
}

// Equality with 0 holds for -0 too, so both zeros become +0.0 and share one bit pattern. Logicals,
// errors and blanks pass unchanged. The result serves for matching, while records keep the
// original value for display.
EvalValue normalized_key(const EvalValue& value) {
    if (value.is_number())
        return EvalValue::number(value.as_number() == 0 ? 0.0 : value.as_number());
    if (value.is_text()) return EvalValue::text(base::unicode::to_lower(value.as_text()));
    return value;
}

// Walks the entries with this hash and compares tag, length and then the keys. The cheap tests
// come first, and the length test also keeps std::equal from reading into the next tuple in flat_.
std::optional<std::uint32_t> KeyTupleIndex::lookup(std::uint64_t hash, std::uint64_t tag,
                                                   std::span<const EvalValue> tuple) const {
    auto [first, last] = by_hash_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const std::uint32_t entry = it->second;
        if (tags_[entry] != tag || lengths_[entry] != tuple.size()) continue;
        const EvalValue* stored = flat_.data() + starts_[entry];
        if (std::equal(tuple.begin(), tuple.end(), stored, same_key)) return entry;
    }
    return std::nullopt;
}

// Entry numbers run 0, 1, 2 in order of first insertion. Callers rely on this: they append one
// item to their own vector whenever the second result is true, so the entry is also the position
// in that vector.
std::pair<std::uint32_t, bool> KeyTupleIndex::insert(std::uint64_t tag,
                                                     std::span<const EvalValue> tuple) {
    const std::uint64_t hash = hash_tuple(tag, tuple);
    if (auto found = lookup(hash, tag, tuple)) return {*found, false};
    const auto entry = static_cast<std::uint32_t>(starts_.size());
    // The start must be taken before the keys are appended to flat_; afterwards it would point
    // past the tuple.
    starts_.push_back(flat_.size());
    lengths_.push_back(static_cast<std::uint32_t>(tuple.size()));
    tags_.push_back(tag);
    flat_.insert(flat_.end(), tuple.begin(), tuple.end());
    by_hash_.emplace(hash, entry);
    return {entry, true};
}

std::optional<std::uint32_t> KeyTupleIndex::find(std::uint64_t tag,
                                                 std::span<const EvalValue> tuple) const {
    return lookup(hash_tuple(tag, tuple), tag, tuple);
}

std::expected<Rows, Kind> select_data_rows(const KernelScope& scope, std::uint32_t row_count,
                                           std::uint32_t first, const std::vector<bool>* mask) {
    // Charges for the rows scanned, not for those kept, because the cost is known before the mask
    // is read.
    if (auto refused = scope.charge(row_count)) return std::unexpected(*refused);
    Rows rows;
    rows.reserve(row_count > first ? row_count - first : 0);
    for (std::uint32_t i = first; i < row_count; ++i) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        // The mask is indexed by absolute row number, not by distance from `first`, so it needs at
        // least row_count entries. No mask keeps each row.
        if (mask == nullptr || (*mask)[i]) rows.push_back(i);
    }
    return rows;
}

// Makes one pass over the rows and looks up each normalized tuple. Rows are appended in the order
// given, so the lists in the records ascend when data_rows does. No data rows give no groups.
std::expected<std::vector<GroupRecord>, Kind> build_group_index(const KernelScope& scope,
                                                                const ArrayValue& keys,
                                                                const Rows& data_rows) {
    const std::uint32_t k = keys.columns;
    if (auto refused = charge_units(scope, mul({data_rows.size(), false}, k)))
        return std::unexpected(*refused);
    std::vector<GroupRecord> groups;
    KeyTupleIndex index;
    std::vector<EvalValue> tuple(k);
    for (const std::uint32_t row : data_rows) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        for (std::uint32_t c = 0; c < k; ++c) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            tuple[c] = normalized_key(keys.values[std::size_t{row} * k + c]);
        }
        // Tag 0 serves throughout, as there is just one level here. A new entry equals
        // groups.size() at this moment, because a record is pushed for each tuple made; that is
        // what lets `entry` index groups.
        auto [entry, made] = index.insert(0, tuple);
        if (!made) {
            groups[entry].rows.push_back(row);
            continue;
        }
        GroupRecord record;
        record.keys.reserve(k);
        record.key_exacts.reserve(k);
        for (std::uint32_t c = 0; c < k; ++c) {
            const std::size_t at = std::size_t{row} * k + c;
            // The record takes the keys as written in its first row. "Apple" in row 0 and "APPLE"
            // in row 2 form one group with rows {0, 2} that shows "Apple".
            record.keys.push_back(keys.values[at]);
            record.key_exacts.push_back(at < keys.exacts.size() ? keys.exacts[at] : std::nullopt);
        }
        record.rows.push_back(row);
        groups.push_back(std::move(record));
    }
    return groups;
}

// Must normalize exactly as the keys were when inserted, or a later find misses its block. count
// may not exceed the number of keys.
std::expected<std::vector<EvalValue>, Kind> normalize_group_key(const KernelScope& scope,
                                                                std::span<const EvalValue> keys,
                                                                std::size_t count) {
    std::vector<EvalValue> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        out.push_back(normalized_key(keys[i]));
    }
    return out;
}

// Adds the rows of each group to one block per level, tagged with the level. Groups (A, x) with
// rows {0, 3} and (A, y) with rows {1} give, at level 1, block A with 0, 3, 1, which the second
// loop sorts to {0, 1, 3}. With levels = 0 the result is empty.
std::expected<LevelRows, Kind> collect_level_rows(const KernelScope& scope,
                                                  const std::vector<GroupRecord>& groups,
                                                  std::uint64_t levels) {
    LevelRows out;
    for (const GroupRecord& group : groups) {
        for (std::uint64_t l = 1; l <= levels; ++l) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            GRIDMINT_TRY_BIND(prefix, normalize_group_key(scope, group.keys, l));
            auto [entry, made] = out.index.insert(l, *prefix);
            if (made) out.rows.emplace_back();
            out.rows[entry].insert(out.rows[entry].end(), group.rows.begin(), group.rows.end());
        }
    }
    for (Rows& rows : out.rows) {
        const std::uint64_t m = rows.size();
        if (m >= row_limit) return std::unexpected(Kind::Num);
        if (auto refused = charge_units(scope, mul({m, false}, log2_ceil(m))))
            return std::unexpected(*refused);
        GRIDMINT_TRY(merge_sort_indices(rows, scope.frame.cancellation));
    }
    return out;
}

std::expected<void, Kind> aggregate_levels(
    const KernelScope& scope, std::vector<GroupRecord>& groups, std::uint32_t value_columns,
    const std::function<ColumnAggregate(std::uint32_t column, const Rows& rows)>& aggregate) {
    // With fewer than two keys no proper prefix exists, so level_values stays empty, and
    // compare_group_records then takes its entry-by-entry path.
    if (groups.empty() || groups.front().keys.size() < 2) return {};
    const std::uint64_t n = groups.size();
    const std::uint64_t levels = groups.front().keys.size() - 1;
    std::uint64_t total_rows = 0;
    for (const GroupRecord& g : groups) total_rows += g.rows.size();
    // Prices R rows copied once per level and the prefixes normalized for n groups. For R = 100, n
    // = 10 and three keys, so L = 2, this is 200 + 60 = 260 units. The sorts in collect_level_rows
    // are charged there.
    const Units cost =
        add(mul({total_rows, false}, levels), mul(mul({n, false}, levels), levels + 1));
    if (auto refused = charge_units(scope, cost)) return std::unexpected(*refused);
    GRIDMINT_TRY_BIND(level_rows, collect_level_rows(scope, groups, levels));
    std::vector<SharedValues> shared;
    shared.reserve(level_rows->rows.size());
    for (const Rows& rows : level_rows->rows) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        // Each block is aggregated once and its values are shared by pointer among its groups, so
        // the callback doesn't run again for each group.
        auto values = std::make_shared<std::vector<EvalValue>>();
        values->reserve(value_columns);
        for (std::uint32_t c = 0; c < value_columns; ++c) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            GRIDMINT_TRY_BIND(result, aggregate(c, rows));
            // A fatal error ends the whole call. Other errors stay as the value of the block and
            // take part in the ordering.
            if (result->value.is_error() && is_fatal_error(result->value.as_error()))
                return std::unexpected(result->value.as_error());
            values->push_back(std::move(result->value));
        }
        shared.push_back(std::move(values));
    }
    for (GroupRecord& group : groups) {
        for (std::uint64_t l = 1; l <= levels; ++l) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            GRIDMINT_TRY_BIND(prefix, normalize_group_key(scope, group.keys, l));
            auto entry = level_rows->index.find(l, *prefix);
            if (!entry) return std::unexpected(Kind::Value);
            // Levels are appended from 1 upwards, which puts level l at index l - 1 as the
            // comparison expects. The vector must be empty on entry, or the positions shift.
            group.level_values.push_back(shared[*entry]);
        }
    }
    return {};
}

// Sorts a list of positions and moves the records once at the end, so the comparisons see records
// that stay in place. Expects the records to have equal key counts, as k is read from the first.
std::expected<void, Kind> sort_group_keys(const KernelScope& scope,
                                          std::vector<GroupRecord>& groups,
                                          std::span<const SortEntry> entries, bool table) {
    const std::uint64_t n = groups.size();
    if (n >= row_limit) return std::unexpected(Kind::Num);
    const std::uint64_t k = groups.empty() ? 0 : groups.front().keys.size();
    const std::uint64_t s = entries.size();
    // Each comparison may look at k keys and s entries, and the passes over the groups add 3n. For
    // n = 8, k = 2 and s = 1 the charge is 8 * 3 * 3 + 24 + 3 = 99.
    const Units cost = add(mul(mul({n, false}, log2_ceil(n)), std::max<std::uint64_t>(k, 1) + s),
                           add(mul({n, false}, 3), {k + s, false}));
    if (auto refused = charge_units(scope, cost)) return std::unexpected(*refused);
    std::vector<std::uint8_t> directions;
    const bool keys_only = std::all_of(entries.begin(), entries.end(),
                                       [&](const SortEntry& e) { return e.column < k; });
    // all_of is true for an empty list, so the test for entries is needed to leave the unsorted
    // request to plain_order. Table mode stays out because there the order of the entries matters.
    const bool with_directions = !table && keys_only && !entries.empty();
    if (with_directions) {
        for (std::uint64_t j = 0; j < k; ++j) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            directions.push_back(0);
        }
        for (const SortEntry& entry : entries) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            // Keys without an entry stay ascending. If a key is named twice, one descending entry
            // is enough to make it descending.
            if (entry.descending) directions[entry.column] = 1;
        }
    }
    Rows positions;
    positions.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        positions.push_back(static_cast<std::uint32_t>(i));
    }
    const std::vector<std::uint8_t>* vector = with_directions ? &directions : nullptr;
    auto sorted = merge_sort_positions(
        positions, scope.frame.cancellation, [&](std::uint32_t x, std::uint32_t y) {
            return compare_group_records(scope, groups[x], groups[y], entries, table, vector);
        });
    if (!sorted) return std::unexpected(sorted.error());
    std::vector<GroupRecord> ordered;
    ordered.reserve(n);
    std::vector<bool> taken(n, false);
    for (const std::uint32_t p : positions) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        // Checks that the sorted positions are still a permutation; a repeated one would hand out
        // a record that has already been moved.
        if (p >= n || taken[p]) return std::unexpected(Kind::Value);
        taken[p] = true;
        ordered.push_back(std::move(groups[p]));
    }
    // Replaced only on success. A stop inside the loop above leaves some records moved from, so
    // the caller must drop the groups after an error.
    groups = std::move(ordered);
    return {};
}

std::expected<std::vector<GroupRecord>, Kind> add_total_rows(const KernelScope& scope,
                                                             std::vector<GroupRecord> groups,
                                                             TotalDepth depth, bool table) {
    const std::uint64_t d = depth.effective();
    if (d == 0) return groups;
    // Table order can scatter the groups of a block, so subtotals have no fixed place there and
    // only the grand total is allowed.
    if (table && d != 1) return std::unexpected(Kind::Value);
    const std::uint64_t n = groups.size();
    const std::uint64_t k = groups.empty() ? 0 : groups.front().keys.size();
    // Depth 1 is the grand total alone and each further step adds a subtotal level, up to k - 1,
    // since k keys name a single group. With k = 3, depth 2 gives one level and depth 5 gives two.
    const std::uint64_t levels = std::min(k == 0 ? 0 : k - 1, d - 1);
    Units total_rows;
    for (const GroupRecord& g : groups) total_rows = add(total_rows, {g.rows.size(), false});
    // R (L + 1) + 3 n L (L + 1) / 2 + (n L + 1) k
    Units subtotal_work = mul(mul({n, false}, levels), levels + 1);
    subtotal_work.value /= 2;  // L (L + 1) is even
    // For 100 rows in 4 groups with k = 3 and L = 2 this is 300 + 3 * 12 + 9 * 3 = 363 units.
    const Units cost = add(add(mul(total_rows, levels + 1), mul(subtotal_work, 3)),
                           mul(add(mul({n, false}, levels), {1, false}), k));
    if (auto refused = charge_units(scope, cost)) return std::unexpected(*refused);
    const std::string_view label = d == 1 ? "Total" : "Grand Total";
    if (scope.context.options.limits.max_text_bytes < label.size())
        return std::unexpected(text_bytes_error);
    GRIDMINT_TRY_BIND(grand, build_grand_total_record(scope, groups, k, label));
    GRIDMINT_TRY_BIND(level_rows, collect_level_rows(scope, groups, levels));

    // The subtotal levels of each group, deepest first below a block, level 1 first above it.
    std::vector<std::vector<std::uint64_t>> group_levels(n);
    std::size_t subtotal_count = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        for (std::uint64_t step = 0; step < levels; ++step) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            // Totals below list the deepest level first, so the inner block closes before the
            // outer one. Totals above open the outer block first.
            const std::uint64_t l = depth.at_top ? step + 1 : levels - step;
            bool boundary = true;
            // A block ends where the next group differs in its first l keys and begins where the
            // previous one did. The first or last group has no such neighbour and counts as a
            // boundary. Below (A, x), (A, y), (B, x) at level 1, the second and third group get a
            // subtotal. These comparisons are finished before records are moved.
            if (depth.at_top ? i != 0 : i + 1 != n) {
                GRIDMINT_TRY_BIND(
                    differ, depth.at_top ? differ_in_prefix(scope, groups[i - 1], groups[i], l)
                                         : differ_in_prefix(scope, groups[i], groups[i + 1], l));
                boundary = *differ;
            }
            if (boundary) group_levels[i].push_back(l);
        }
        subtotal_count += group_levels[i].size();
    }
    std::vector<GroupRecord> out;
    out.reserve(n + 1 + subtotal_count);
    if (depth.at_top) out.push_back(std::move(*grand));
    for (std::uint64_t i = 0; i < n; ++i) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        std::vector<GroupRecord> subtotals;
        for (const std::uint64_t l : group_levels[i]) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            // Subtotals are built while groups[i] still holds its keys; the group is moved into
            // the output afterwards.
            GRIDMINT_TRY_BIND(subtotal, build_subtotal_record(scope, groups[i], l, k, *level_rows));
            subtotals.push_back(std::move(*subtotal));
        }
        if (!depth.at_top) out.push_back(std::move(groups[i]));
        for (GroupRecord& subtotal : subtotals) out.push_back(std::move(subtotal));
        if (depth.at_top) out.push_back(std::move(groups[i]));
    }
    if (!depth.at_top) out.push_back(std::move(*grand));
    return out;
}

}  // namespace gridmint::calculation::functions::grouping
