#pragma once

// The grouping kernel of GROUPBY and PIVOTBY: choosing the data rows, gathering them into
// group records by normalized key tuples (first-seen order), the aggregates of the blocks
// of groups that share leading keys, the order of the groups and the subtotal and
// grand-total records. Every loop polls the cancellation check and every step charges the
// function-iteration counter before it works.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "calculation/decimal.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions::grouping {

using Rows = std::vector<std::uint32_t>;
using SharedValues = std::shared_ptr<const std::vector<EvalValue>>;

// The aggregate of GROUPBY and PIVOTBY with the number of columns it takes per call: the
// group's column, and for arity 2 the column of the "total" rows as well.
struct GroupCallable {
    std::shared_ptr<const CallableValue> callable;
    std::uint8_t arity = 1;
};

struct SortEntry {
    std::uint64_t column = 0;  // key columns first, then value columns
    bool descending = false;
};

struct TotalDepth {
    std::uint32_t magnitude = 0;
    bool at_top = false;     // the given number was negative
    bool defaulted = false;  // absent: the magnitude holds the key count
    std::uint32_t effective() const { return defaulted ? (magnitude != 0 ? 1 : 0) : magnitude; }
};

enum class GroupKind : std::uint8_t { Group, Subtotal, GrandTotal };

struct GroupRecord {
    GroupKind kind = GroupKind::Group;
    std::uint64_t level = 0;  // for a Subtotal: the leading keys it shares
    std::vector<EvalValue> keys;
    std::vector<std::optional<Decimal>> key_exacts;
    Rows rows;  // ascending data rows
    std::vector<EvalValue> values;
    std::vector<SharedValues> level_values;  // level l at l - 1, shared within a block
};

// The grouping identity of a key: -0 becomes +0, a text its full lower-case mapping.
EvalValue normalized_key(const EvalValue& value);

// Normalized key tuples, each under a tag (the level), mapped to dense entry numbers.
class KeyTupleIndex {
public:
    // The entry of the tuple, made when new; `second` tells whether it was made.
    std::pair<std::uint32_t, bool> insert(std::uint64_t tag, std::span<const EvalValue> tuple);
    std::optional<std::uint32_t> find(std::uint64_t tag, std::span<const EvalValue> tuple) const;
    std::uint32_t size() const { return static_cast<std::uint32_t>(starts_.size()); }

private:
    std::optional<std::uint32_t> lookup(std::uint64_t hash, std::uint64_t tag,
                                        std::span<const EvalValue> tuple) const;

    std::vector<EvalValue> flat_;
    std::vector<std::size_t> starts_;
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint64_t> tags_;
    std::unordered_multimap<std::uint64_t, std::uint32_t> by_hash_;
};

// Rows of the blocks of groups that share their first l keys, for levels 1 to L.
struct LevelRows {
    KeyTupleIndex index;
    std::vector<Rows> rows;  // by entry
};

// What the kernel needs of the call: the context, the frame and the charge of work.
struct KernelScope {
    const EvaluationContext& context;
    const EvaluationFrame& frame;
    std::optional<CalculationErrorKind> charge(std::uint64_t units) const;
    bool stop() const { return frame.cancellation(); }
};

// Applies the aggregate to value column `column` of the group rows `rows` (with the
// "total" rows `totals` for arity 2); a fatal error fails, others are the result.
using ColumnAggregate = std::expected<EvalResult, CalculationErrorKind>;

std::expected<Rows, CalculationErrorKind> select_data_rows(const KernelScope& scope,
                                                           std::uint32_t row_count,
                                                           std::uint32_t first,
                                                           const std::vector<bool>* mask);

std::expected<std::vector<GroupRecord>, CalculationErrorKind> build_group_index(
    const KernelScope& scope, const ArrayValue& keys, const Rows& data_rows);

std::expected<std::vector<EvalValue>, CalculationErrorKind> normalize_group_key(
    const KernelScope& scope, std::span<const EvalValue> keys, std::size_t count);

std::expected<LevelRows, CalculationErrorKind> collect_level_rows(
    const KernelScope& scope, const std::vector<GroupRecord>& groups, std::uint64_t levels);

// Fills the level values of every group: one aggregate per value column for each block.
std::expected<void, CalculationErrorKind> aggregate_levels(
    const KernelScope& scope, std::vector<GroupRecord>& groups, std::uint32_t value_columns,
    const std::function<ColumnAggregate(std::uint32_t column, const Rows& rows)>& aggregate);

// The groups in key order (blank keys last) or by the sort entries.
std::expected<void, CalculationErrorKind> sort_group_keys(const KernelScope& scope,
                                                          std::vector<GroupRecord>& groups,
                                                          std::span<const SortEntry> entries,
                                                          bool table);

// The groups with subtotal and grand-total records inserted by the total depth.
std::expected<std::vector<GroupRecord>, CalculationErrorKind> add_total_rows(
    const KernelScope& scope, std::vector<GroupRecord> groups, TotalDepth depth, bool table);

}  // namespace gridmint::calculation::functions::grouping
