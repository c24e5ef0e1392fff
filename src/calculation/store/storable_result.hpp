#pragma once

// Turning evaluation results into what the calculation store keeps: stored cell values
// (no negative zero, no non-finite number, only the error literals a cell can hold),
// unavailable results with their reason and detail, and the shared list of formula
// entries that one pipeline run walks through.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/unavailable_reason.hpp"
#include "workbook/cell.hpp"

namespace gridmint::calculation::store {

// Why a formula cell has no value, with an optional detail (for a resource limit the
// limit's option key). Ordered by reason, then detail, an absent detail first.
class UnavailableResult {
public:
    // A present detail is kept at exactly its length; an empty one stays present.
    static UnavailableResult create(UnavailableReason reason,
                                    std::optional<std::string> detail = std::nullopt);

    UnavailableReason reason() const { return reason_; }
    const std::optional<std::string>& detail() const { return detail_; }

    friend bool operator==(const UnavailableResult&, const UnavailableResult&) = default;
    friend auto operator<=>(const UnavailableResult& a, const UnavailableResult& b) {
        if (auto order = a.reason_ <=> b.reason_; order != 0) return order;
        return a.detail_ <=> b.detail_;
    }

private:
    UnavailableResult(UnavailableReason reason, std::optional<std::string> detail)
        : reason_(reason), detail_(std::move(detail)) {}

    UnavailableReason reason_;
    std::optional<std::string> detail_;
};

// The stored form of one evaluation scalar. Both zeros become +0; infinities and NaN
// become "#NUM!"; text is moved; Unsupported and every resource-limit kind become
// "#VALUE!" (a cell cannot hold them; the pipeline reports such cells unavailable when
// it needs to tell them apart). Never fails.
workbook::CellValue normalize_calculated_value(EvalValue value);
// The same for a number, the common result, without a value to copy.
workbook::CellValue normalize_calculated_number(double number);

// The option key recorded as the limit of a targeted calculation whose precedent
// closure exceeds max_dependency_edges.
std::string dependency_edge_limit_name();

// One formula cell of a pipeline run with the unavailable causes found while preparing
// it (none when preparation found nothing to list).
struct FormulaEntry {
    std::optional<std::vector<UnavailableResult>> causes;
    std::uint32_t sheet_id = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
};

// The entries of a run moved into one shared, read-only allocation.
struct SharedFormulaEntries {
    std::shared_ptr<const std::vector<FormulaEntry>> entries;
    std::size_t count = 0;
    std::size_t without_causes = 0;  // entries whose cause list is absent
};

SharedFormulaEntries share_formula_entries(std::vector<FormulaEntry> entries);

}  // namespace gridmint::calculation::store
