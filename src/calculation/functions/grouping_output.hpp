#pragma once

// The result arrays of GROUPBY (a table of key columns and one aggregate column per value
// column) and PIVOTBY (a cross table under a band of column keys), the header decision and
// the application of the aggregate to the values of one group.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/functions/grouping_kernel.hpp"

namespace gridmint::calculation::functions::grouping {

// 0 Automatic (absent); 1 to 4 for the argument values 0 to 3.
using FieldHeaders = std::uint8_t;

// Whether row 1 of the inputs is a header row. Automatic: the values array has two rows
// or more, a text in row 1 and a number in row 2 of its first column.
bool has_header_row(FieldHeaders code, const ArrayValue& values);

// The aggregate over value column `column` of the rows `rows` (and `totals` as a second
// column for arity 2). A fatal error fails; other errors, a larger array (as "#VALUE!")
// and non-values (as "#VALUE!") are the cell's value.
std::expected<EvalResult, CalculationErrorKind> apply_group_callable(
    const KernelScope& scope, const GroupCallable& callable, const ArrayValue& values,
    std::uint32_t column, std::span<const std::uint32_t> rows,
    std::span<const std::uint32_t> totals);

struct GroupbyLayout {
    const Rows& data_rows;
    const std::vector<GroupRecord>& records;
    const ArrayValue& row_fields;
    const ArrayValue& values;
    const GroupCallable& callable;
    FieldHeaders headers;
    bool header_row;
};

struct PivotLayout {
    const Rows& data_rows;
    const std::vector<GroupRecord>& row_records;
    const std::vector<GroupRecord>& column_records;
    const ArrayValue& row_fields;
    const ArrayValue& column_fields;
    const ArrayValue& values;
    const GroupCallable& callable;
    FieldHeaders headers;
    std::uint8_t relative_to;  // 0 to 4
    bool header_row;
};

std::expected<ArrayValue, CalculationErrorKind> layout_groupby_output(const KernelScope& scope,
                                                                      const GroupbyLayout& input);

std::expected<ArrayValue, CalculationErrorKind> layout_pivot_output(const KernelScope& scope,
                                                                    const PivotLayout& input);

}  // namespace gridmint::calculation::functions::grouping
