/*
 * Turns finished group records into the result array of GROUPBY or PIVOTBY, running the aggregate
 * callable for each cell that has rows. Both layouts fix the dimensions first, check and charge
 * the size, and then write headers, keys and values. GROUPBY appends cells row by row, while
 * PIVOTBY writes into a prefilled Grid and finds the rows of a cell by intersecting the row and
 * column records. That intersection needs ascending row lists. Totals go through the same path as
 * groups, because each record carries its own rows.
 */
#include "calculation/functions/grouping_output.hpp"

#include <limits>
#include <memory>
#include <string>

#include "base/propagate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions::grouping {

namespace {

using Kind = CalculationErrorKind;
using Cell = std::expected<EvalResult, Kind>;
// ArrayValue holds its dimensions in 32 bits, so sizes are computed in 64 bits and tested against
// this before they are narrowed.
constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

// Codes 3 and 4 print a header. Code 4 also counts as having a header row in has_header_row and so
// can copy its texts; code 3 does not and gets numbered labels.
bool headers_shown(FieldHeaders code) {
    return code == 3 || code == 4;
}

EvalResult empty_text() {
    return EvalResult::of(EvalValue::text(std::string()));
}

// The exacts of an array may be shorter than its values; a missing one means that no exact decimal
// is known.
std::optional<Decimal> exact_at(const ArrayValue& array, std::size_t at) {
    return at < array.exacts.size() ? array.exacts[at] : std::nullopt;
}

// Copies one column of the listed rows into a new array with a single column, the form in which
// the callable gets its data. The order of the rows is kept, and an empty list gives an array with
// zero rows.
std::expected<std::shared_ptr<const ArrayValue>, Kind> group_value_column(
    const KernelScope& scope, const ArrayValue& values, std::uint32_t column,
    std::span<const std::uint32_t> rows) {
    const std::uint64_t n = rows.size();
    if (n > scope.context.options.limits.max_array_cells) return std::unexpected(array_cells_error);
    if (n > u32_limit) return std::unexpected(Kind::Num);
    auto out = std::make_shared<ArrayValue>();
    out->rows = static_cast<std::uint32_t>(n);
    out->columns = 1;
    out->values.reserve(n);
    out->exacts.reserve(n);
    for (const std::uint32_t r : rows) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        // Values lie row by row: with 3 columns, row 2 of column 1 is at 2 * 3 + 1 = 7.
        const std::size_t at = std::size_t{r} * values.columns + column;
        out->values.push_back(values.values[at]);
        out->exacts.push_back(exact_at(values, at));
    }
    return out;
}

// The key cell at position j of a record: subtotals show their shared keys, the grand
// total its label, and the other positions the empty text.
EvalResult key_cell(const GroupRecord& record, std::size_t j) {
    // A subtotal of level 1 over three keys shows its first key and two empty texts. Its padding
    // keys are blank values, and this test keeps them from being shown as blanks.
    const bool shown = record.kind == GroupKind::Group ||
                       (record.kind == GroupKind::Subtotal ? j < record.level : j == 0);
    if (!shown || j >= record.keys.size()) return empty_text();
    return {record.key_exacts[j], record.keys[j]};
}

// Copies the source header when there is a header row and the code is 4, since row 0 starts at
// index 0. Otherwise it numbers the label from 1: i = 0 with "Row Field" gives "Row Field 1". The
// size limit is applied to the generated text.
Cell header_cell(const KernelScope& scope, FieldHeaders code, bool header_row,
                 const ArrayValue& array, std::uint32_t i, std::string_view label) {
    if (header_row && code == 4) return EvalResult{exact_at(array, i), array.values[i]};
    std::string text(label);
    text += ' ';
    text += std::to_string(std::uint64_t{i} + 1);
    if (text.size() > scope.context.options.limits.max_text_bytes)
        return std::unexpected(text_bytes_error);
    return EvalResult::of(EvalValue::text(std::move(text)));
}

// Runs before the result is allocated, so an oversized one is refused without taking memory. The
// limit on cells is tested first, and a refused size costs no iterations.
std::optional<Kind> check_result_size(const KernelScope& scope, std::uint64_t rows,
                                      std::uint64_t columns) {
    const std::uint64_t cells = rows * columns;  // both below 2^32
    if (cells > scope.context.options.limits.max_array_cells) return array_cells_error;
    return scope.charge(cells);
}

// The rows common to two ascending lists.
std::expected<Rows, Kind> intersect_rows(const KernelScope& scope, const Rows& a, const Rows& b) {
    Rows out;
    std::size_t i = 0, j = 0;
    // A merge walk: the smaller head advances and equal heads are kept. {0, 2, 5} and {1, 2, 5}
    // give {2, 5}. Unsorted lists would lose matches without an error.
    while (i < a.size() && j < b.size()) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        if (a[i] == b[j]) {
            out.push_back(a[i]);
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

// Copies the lists so that they have the same owning form as those of parent_block_rows, and the
// pivot layout can index either by record position.
std::expected<std::vector<Rows>, Kind> record_row_lists(const KernelScope& scope,
                                                        const std::vector<GroupRecord>& records) {
    std::vector<Rows> out;
    out.reserve(records.size());
    for (const GroupRecord& record : records) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        out.push_back(record.rows);
    }
    return out;
}

// Per record, the data rows of its parent block: those sharing its first L - 1 keys.
std::expected<std::vector<Rows>, Kind> parent_block_rows(const KernelScope& scope,
                                                         const ArrayValue& fields,
                                                         const Rows& data_rows,
                                                         const std::vector<GroupRecord>& records) {
    const std::uint64_t k = fields.columns;
    const std::uint64_t d = data_rows.size();
    // Each data row is entered under its prefixes of length 1 to k - 1, which hold k(k - 1) / 2
    // keys together. Three fields and 100 rows cost 3 * 100 = 300 units. With one field there are
    // no prefixes and the cost is 0.
    const std::uint64_t pairs = k * (k - 1) / 2;  // k below 2^32
    if (pairs != 0 && d > std::numeric_limits<std::uint64_t>::max() / pairs)
        return std::unexpected(Kind::Num);
    if (auto refused = scope.charge(d * pairs)) return std::unexpected(*refused);
    LevelRows blocks;
    std::vector<EvalValue> prefix;
    for (const std::uint32_t row : data_rows) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        prefix.clear();
        for (std::uint64_t l = 1; l < k; ++l) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            // The prefix grows by one key per level, so after this line it holds exactly l keys
            // and can be stored under tag l.
            prefix.push_back(normalized_key(fields.values[std::size_t{row} * k + (l - 1)]));
            auto [entry, made] = blocks.index.insert(l, prefix);
            if (made) blocks.rows.emplace_back();
            // Rows arrive in the order of data_rows, so the block lists keep that order and need
            // no sort.
            blocks.rows[entry].push_back(row);
        }
    }
    std::uint64_t cost = 0;
    // The depth of a record: its full key count for a group, its level for a subtotal and 0 for
    // the grand total.
    auto level_of = [](const GroupRecord& r) -> std::uint64_t {
        if (r.kind == GroupKind::Group) return r.keys.size();
        return r.kind == GroupKind::Subtotal ? r.level : 0;
    };
    for (const GroupRecord& record : records)
        cost += level_of(record) > 0 ? level_of(record) - 1 : 0;
    if (auto refused = scope.charge(cost)) return std::unexpected(*refused);
    std::vector<Rows> out;
    out.reserve(records.size());
    for (const GroupRecord& record : records) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        const std::uint64_t level = level_of(record);
        // Records of the first level and the grand total have no narrower parent, so their totals
        // are all data rows.
        if (level <= 1) {
            out.push_back(data_rows);
            continue;
        }
        // The parent is one level up: a group (A, x, 1) of depth 3 looks up (A, x) under tag 2,
        // and a subtotal of level 2 looks up (A) under tag 1.
        GRIDMINT_TRY_BIND(key, normalize_group_key(scope, record.keys, level - 1));
        auto entry = blocks.index.find(level - 1, *key);
        // A parent that isn't found yields an empty list, which keeps one list per record and so
        // keeps the positions aligned.
        out.push_back(entry ? blocks.rows[*entry] : Rows{});
    }
    return out;
}

// A result array of fixed size that can be filled in any order. Cells that are never set stay
// empty texts, which covers the corner above the row keys and the intersections without rows.
class Grid {
public:
    Grid(std::uint32_t rows, std::uint32_t columns) {
        array_.rows = rows;
        array_.columns = columns;
        const std::size_t cells = std::size_t{rows} * columns;
        array_.values.assign(cells, EvalValue::text(std::string()));
        array_.exacts.assign(cells, std::nullopt);
    }
    std::optional<Kind> set(std::uint64_t row, std::uint64_t column, EvalResult cell) {
        // Refuses a position outside the grid with an error, so a wrong offset can't overwrite
        // another cell or write past the end.
        if (row >= array_.rows || column >= array_.columns) return Kind::Num;
        const std::size_t at = row * array_.columns + column;
        array_.values[at] = std::move(cell.value);
        array_.exacts[at] = cell.exact;
        return std::nullopt;
    }
    ArrayValue take() { return std::move(array_); }

private:
    ArrayValue array_;
};

// The column-field label of the header band: the header-row values joined with ", ".
std::expected<std::string, Kind> column_field_label(const KernelScope& scope,
                                                    const PivotLayout& input) {
    // The texts of row 0 are used when the code asks for them and the row exists; otherwise the
    // label is fixed.
    if (!(input.headers == 4 && input.header_row)) return std::string("Column Field");
    std::string label;
    for (std::uint32_t c = 0; c < input.column_fields.columns; ++c) {
        const EvalValue& v = input.column_fields.values[c];
        // An error in a header cell fails the whole result, because it can't become part of a
        // joined text.
        if (v.is_error()) return std::unexpected(v.as_error());
        if (c > 0) label += ", ";
        GRIDMINT_TRY_BIND(text, runtime::coerce_to_text(v));
        label += *text;
    }
    if (label.size() > scope.context.options.limits.max_text_bytes)
        return std::unexpected(text_bytes_error);
    return label;
}

// Fills the rows above first_data_row. With headers shown, row 0 holds the column-field label, the
// next kc rows the column keys, and the last row the names of the row fields and values. Without
// them there are just the kc key rows, starting at row 0.
std::optional<Kind> write_pivot_header_band(const KernelScope& scope, Grid& grid,
                                            const PivotLayout& input,
                                            std::uint64_t first_data_row) {
    const bool shown = headers_shown(input.headers);
    const std::uint32_t kr = input.row_fields.columns;
    const std::uint32_t kc = input.column_fields.columns;
    const std::uint32_t m = input.values.columns;
    if (shown) {
        auto label = column_field_label(scope, input);
        if (!label) return label.error();
        // The label stands above the first value column, right after the kr row-key columns.
        if (auto failed = grid.set(0, kr, EvalResult::of(EvalValue::text(std::move(*label)))))
            return failed;
        for (std::uint32_t i = 0; i < kr; ++i) {
            if (scope.stop()) return iteration_limit_error;
            auto cell = header_cell(scope, input.headers, input.header_row, input.row_fields, i,
                                    "Row Field");
            if (!cell) return cell.error();
            if (auto failed = grid.set(first_data_row - 1, i, std::move(*cell))) return failed;
        }
    }
    for (std::size_t c = 0; c < input.column_records.size(); ++c) {
        const GroupRecord& record = input.column_records[c];
        for (std::uint32_t v = 0; v < m; ++v) {
            if (scope.stop()) return iteration_limit_error;
            // Each column record takes m neighbouring columns. With kr = 2 and m = 2, record c = 1
            // starts at column 2 + 1 * 2 = 4. The value loop in layout_pivot_output uses the same
            // formula, and the two must stay in step.
            const std::uint64_t x = kr + std::uint64_t{c} * m + v;
            if (x > u32_limit) return Kind::Num;
            for (std::uint32_t j = 0; j < kc; ++j) {
                if (scope.stop()) return iteration_limit_error;
                // The keys are repeated over each of the m columns of the record. They move down
                // one row when the label occupies row 0.
                if (auto failed = grid.set(shown ? j + 1 : j, x, key_cell(record, j)))
                    return failed;
            }
            if (shown) {
                auto cell =
                    header_cell(scope, input.headers, input.header_row, input.values, v, "Value");
                if (!cell) return cell.error();
                if (auto failed = grid.set(first_data_row - 1, x, std::move(*cell))) return failed;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Codes 2 and 4 state that there is a header row, and other codes except 0 state that there is
// none. Code 0 looks at the data.
bool has_header_row(FieldHeaders code, const ArrayValue& values) {
    if (code == 2 || code == 4) return true;
    if (code != 0) return false;
    // Reads the first column: a text above a number suggests a header. Index values.columns is the
    // first cell of the second row, so the row count must be tested first. Two texts, or two
    // numbers, count as data.
    return values.rows >= 2 && values.values[0].is_text() &&
           values.values[values.columns].is_number();
}

// Computes one cell. An unexpected result aborts the whole call, while an ordinary error from the
// callable is returned as the content of the cell. `totals` is read just for arity 2, so callers
// may pass a list in either case.
std::expected<EvalResult, Kind> apply_group_callable(const KernelScope& scope,
                                                     const GroupCallable& callable,
                                                     const ArrayValue& values, std::uint32_t column,
                                                     std::span<const std::uint32_t> rows,
                                                     std::span<const std::uint32_t> totals) {
    const bool pair = callable.arity == 2;
    std::uint64_t units = rows.size();
    if (pair) {
        if (totals.size() > std::numeric_limits<std::uint64_t>::max() - units)
            return std::unexpected(Kind::Num);
        units += totals.size();
    }
    // Charged before the columns are copied, once for each row handed to the callable.
    if (auto refused = scope.charge(units)) return std::unexpected(*refused);
    std::vector<EvaluatedValue> arguments;
    arguments.reserve(pair ? 2 : 1);
    GRIDMINT_TRY_BIND(group, group_value_column(scope, values, column, rows));
    arguments.emplace_back(std::move(*group));
    if (pair) {
        GRIDMINT_TRY_BIND(total, group_value_column(scope, values, column, totals));
        arguments.emplace_back(std::move(*total));
    }
    EvaluatedValue outcome =
        apply_callable(scope.context, scope.frame, *callable.callable, std::move(arguments));
    if (auto* scalar = std::get_if<EvalResult>(&outcome)) {
        if (scalar->value.is_error() && is_fatal_error(scalar->value.as_error()))
            return std::unexpected(scalar->value.as_error());
        return std::move(*scalar);
    }
    if (auto* array = std::get_if<std::shared_ptr<const ArrayValue>>(&outcome)) {
        // Looks for fatal errors before the shape is judged, so one inside a larger array isn't
        // turned into a plain "#VALUE!" cell.
        if (auto fatal = fatal_error_kind(outcome)) return std::unexpected(*fatal);
        // An array with a single cell counts as that cell and keeps its exact decimal.
        if ((*array)->rows == 1 && (*array)->columns == 1)
            return EvalResult{exact_at(**array, 0), (*array)->values[0]};
    }
    // Larger or empty arrays, and results that aren't values, don't fit in one cell. This is an
    // error inside the cell, so the rest of the output goes on.
    return EvalResult::error(Kind::Value);
}

// Lays out one row per record, with k keys followed by m values, in the order given; subtotals and
// totals must already be in place. Three records, two keys, one value and a header give 4 rows of
// 3 columns.
std::expected<ArrayValue, Kind> layout_groupby_output(const KernelScope& scope,
                                                      const GroupbyLayout& input) {
    const std::uint64_t n = input.records.size();
    const bool shown = headers_shown(input.headers);
    const std::uint64_t k = input.row_fields.columns;
    const std::uint64_t m = input.values.columns;
    const std::uint64_t rows = n + (shown ? 1 : 0);
    const std::uint64_t columns = k + m;
    if (n > u32_limit || rows > u32_limit || columns > u32_limit) return std::unexpected(Kind::Num);
    if (auto refused = check_result_size(scope, rows, columns)) return std::unexpected(*refused);
    ArrayValue out;
    out.rows = static_cast<std::uint32_t>(rows);
    out.columns = static_cast<std::uint32_t>(columns);
    out.values.reserve(rows * columns);
    out.exacts.reserve(rows * columns);
    // Appends in reading order and has no position of its own, so the loops below must produce
    // exactly `columns` cells for each row.
    auto push = [&](EvalResult cell) {
        out.values.push_back(std::move(cell.value));
        out.exacts.push_back(cell.exact);
    };
    if (shown) {
        for (std::uint32_t i = 0; i < k; ++i) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            GRIDMINT_TRY_BIND(cell, header_cell(scope, input.headers, input.header_row,
                                                input.row_fields, i, "Row Field"));
            push(std::move(*cell));
        }
        for (std::uint32_t j = 0; j < m; ++j) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            GRIDMINT_TRY_BIND(cell, header_cell(scope, input.headers, input.header_row,
                                                input.values, j, "Value"));
            push(std::move(*cell));
        }
    }
    for (const GroupRecord& record : input.records) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        for (std::uint32_t j = 0; j < k; ++j) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            push(key_cell(record, j));
        }
        for (std::uint32_t v = 0; v < m; ++v) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            // Subtotals and the grand total are aggregated from their source rows like groups,
            // which gives correct results for aggregates such as averages that can't be combined
            // from partial ones. All data rows serve as the totals for arity 2.
            GRIDMINT_TRY_BIND(cell, apply_group_callable(scope, input.callable, input.values, v,
                                                         record.rows, input.data_rows));
            push(std::move(*cell));
        }
    }
    return out;
}

// Works in three stages: size the grid, prepare the total rows that a callable of arity 2 needs,
// then write the header band and the body. Totals are prepared once per record and reused for each
// cell in its row or column.
std::expected<ArrayValue, Kind> layout_pivot_output(const KernelScope& scope,
                                                    const PivotLayout& input) {
    const bool shown = headers_shown(input.headers);
    const std::uint64_t nr = input.row_records.size();
    const std::uint64_t nc = input.column_records.size();
    const std::uint64_t kr = input.row_fields.columns;
    const std::uint64_t kc = input.column_fields.columns;
    const std::uint64_t m = input.values.columns;
    // The first body row: the kc key rows, plus the label row and the field-name row when headers
    // are shown. One column field with headers gives 3.
    const std::uint64_t first = (shown ? 2 : 0) + kc;
    const std::uint64_t rows = first + nr;
    if (nr > u32_limit || nc > u32_limit || first > u32_limit || rows > u32_limit)
        return std::unexpected(Kind::Num);
    const std::uint64_t blocks = nc * m;  // both below 2^32
    // blocks is tested on its own before it is added to kr, and both tests come before the
    // narrowing for Grid.
    if (blocks > u32_limit || kr + blocks > u32_limit) return std::unexpected(Kind::Num);
    const std::uint64_t columns = kr + blocks;
    if (auto refused = check_result_size(scope, rows, columns)) return std::unexpected(*refused);
    Grid grid(static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns));

    std::vector<Rows> totals;
    const bool pair = input.callable.arity == 2;
    if (pair) {
        std::expected<std::vector<Rows>, Kind> lists = std::vector<Rows>{};
        // Picks the rows a cell is measured against: its column record (0), its row record (1),
        // the parent block of its column (3) or the parent block of its row (4). Code 2 means all
        // data rows and needs no lists.
        switch (input.relative_to) {
            case 0:
                lists = record_row_lists(scope, input.column_records);
                break;
            case 1:
                lists = record_row_lists(scope, input.row_records);
                break;
            case 3:
                lists = parent_block_rows(scope, input.column_fields, input.data_rows,
                                          input.column_records);
                break;
            case 4:
                lists =
                    parent_block_rows(scope, input.row_fields, input.data_rows, input.row_records);
                break;
            default:
                break;
        }
        if (!lists) return std::unexpected(lists.error());
        totals = std::move(*lists);
    }
    if (auto failed = write_pivot_header_band(scope, grid, input, first))
        return std::unexpected(*failed);

    for (std::uint64_t i = 0; i < nr; ++i) {
        if (scope.stop()) return std::unexpected(iteration_limit_error);
        const GroupRecord& row_record = input.row_records[i];
        const std::uint64_t r = first + i;
        for (std::uint32_t j = 0; j < kr; ++j) {
            if (scope.stop()) return std::unexpected(iteration_limit_error);
            if (auto failed = grid.set(r, j, key_cell(row_record, j)))
                return std::unexpected(*failed);
        }
        for (std::uint64_t c = 0; c < nc; ++c) {
            const GroupRecord& column_record = input.column_records[c];
            // The merge in intersect_rows takes at most as many steps as both lists have rows, so
            // that sum is charged for each pair of records, even if they turn out to share
            // nothing.
            if (auto refused = scope.charge(row_record.rows.size() + column_record.rows.size()))
                return std::unexpected(*refused);
            // Computed once for each pair of records and used for each of the m value columns.
            GRIDMINT_TRY_BIND(common, intersect_rows(scope, row_record.rows, column_record.rows));
            const Rows* total_rows = &input.data_rows;
            if (pair && input.relative_to != 2) {
                // Codes 0 and 3 built their lists from column_records and so use c; codes 1 and 4
                // built theirs from row_records and use i. An unknown code leaves totals empty and
                // fails at the bounds test below.
                const std::uint64_t at = (input.relative_to == 0 || input.relative_to == 3) ? c : i;
                if (at >= totals.size()) return std::unexpected(Kind::Value);
                total_rows = &totals[at];
            }
            for (std::uint32_t v = 0; v < m; ++v) {
                if (scope.stop()) return std::unexpected(iteration_limit_error);
                const std::uint64_t x = kr + c * m + v;
                // The callable isn't run on an empty selection, so a combination without data
                // shows an empty text and not, say, a zero or an error.
                if (common->empty()) continue;  // the cell keeps the empty text
                GRIDMINT_TRY_BIND(cell, apply_group_callable(scope, input.callable, input.values, v,
                                                             *common, *total_rows));
                if (auto failed = grid.set(r, x, std::move(*cell))) return std::unexpected(*failed);
            }
        }
    }
    return grid.take();
}

}  // namespace gridmint::calculation::functions::grouping
