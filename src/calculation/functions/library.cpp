// The function library: the catalog assembled from the families' lists of rows, one list
// after another in a fixed order. Adding a built-in adds a row to its family's list;
// adding a family adds its list here.

#include <vector>

#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/array.hpp"
#include "calculation/functions/complex_number.hpp"
#include "calculation/functions/database.hpp"
#include "calculation/functions/date/date_family.hpp"
#include "calculation/functions/date/time_family.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/distribution/chi_squared.hpp"
#include "calculation/functions/distribution/closed_forms.hpp"
#include "calculation/functions/distribution/distribution_family.hpp"
#include "calculation/functions/engineering.hpp"
#include "calculation/functions/financial.hpp"
#include "calculation/functions/financial_additional.hpp"
#include "calculation/functions/financial_schedules.hpp"
#include "calculation/functions/fixed_decimals.hpp"
#include "calculation/functions/grouped.hpp"
#include "calculation/functions/information.hpp"
#include "calculation/functions/lambda_rows.hpp"
#include "calculation/functions/legacy.hpp"
#include "calculation/functions/logical.hpp"
#include "calculation/functions/lookup.hpp"
#include "calculation/functions/math.hpp"
#include "calculation/functions/random_numbers.hpp"
#include "calculation/functions/regression.hpp"
#include "calculation/functions/roman_numeral.hpp"
#include "calculation/functions/securities/securities_family.hpp"
#include "calculation/functions/statistical/descriptive.hpp"
#include "calculation/functions/statistical/statistical.hpp"
#include "calculation/functions/statistical/statistical_additional.hpp"
#include "calculation/functions/subtotal.hpp"
#include "calculation/functions/text.hpp"
#include "calculation/functions/text_additional.hpp"
#include "calculation/functions/text_split.hpp"
#include "calculation/functions/trigonometric.hpp"

namespace gridmint::calculation::functions {

namespace {

using RowList = std::span<const FunctionDescriptor>;

// The lists in catalog order.
constexpr RowList (*const family_lists[])() = {
    &legacy_rows,
    &logical_rows,
    &aggregate_rows,
    &subtotal_rows,  // AGGREGATE
    &grouped_rows,
    &database_rows,
    &math_rows,
    &random_rows,
    &roman_rows,
    &trigonometric_rows,  // with the combinatorial functions and the sums of squares
    &engineering_rows,
    &complex_rows,
    &complex_elementary_rows,
    &lookup_rows,
    &information_rows,
    &text_rows,
    &text_additional_rows,
    &fixed_decimal_rows,
    &text_split_rows,
    &date::date_rows,
    &date::time_rows,
    &lambda_rows,
    &dynamic_array_rows,
    &regression_rows,
    &statistical::statistical_rows,
    &statistical::statistical_additional_rows,
    &statistical::descriptive_rows,
    &distribution::distribution_rows,
    &distribution::chi_squared_rows,
    &distribution::closed_form_rows,
    &financial_rows,
    &financial_schedule_rows,
    &financial_additional_rows,
    &securities::securities_rows,
};

std::vector<FunctionDescriptor> assemble() {
    std::vector<FunctionDescriptor> rows;
    for (const auto list : family_lists) {
        const RowList family = list();
        rows.insert(rows.end(), family.begin(), family.end());
    }
    return rows;
}

}  // namespace

std::span<const FunctionDescriptor> builtin_functions() {
    // Built under the once-only initialisation of a function-local static; the rows stay
    // where they are for the life of the process (calls bound at parse time point at them).
    static const std::vector<FunctionDescriptor> rows = assemble();
    return rows;
}

std::size_t builtin_function_count() {
    return builtin_functions().size();
}

}  // namespace gridmint::calculation::functions
