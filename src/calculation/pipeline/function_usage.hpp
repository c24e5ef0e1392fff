#pragma once

// Which worksheet functions a workbook's formulas call: per function name the number of
// calls, the number of formulas calling it, a few cells that do, and whether the engine
// has a built-in of that name. Computed from the parsed formulas alone; nothing is
// evaluated. The analysis cache runs it at most once per semantic revision.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/options.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::pipeline {

// A formula cell by sheet id, row and column.
struct UsageCell {
    std::uint32_t sheet_id = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    friend bool operator==(const UsageCell&, const UsageCell&) = default;
};

inline constexpr std::size_t max_usage_sample_cells = 8;

struct FunctionUsageEntry {
    std::vector<UsageCell> sample_cells;  // the first cells found, at most eight
    std::string name;
    std::uint64_t call_count = 0;
    std::uint64_t formula_count = 0;
    bool not_builtin = false;
    friend bool operator==(const FunctionUsageEntry&, const FunctionUsageEntry&) = default;
};

struct FunctionUsageAnalysis {
    std::shared_ptr<const std::vector<FunctionUsageEntry>> entries;  // by name, bytewise
    std::uint64_t formula_count = 0;
    std::uint64_t parsed_formula_count = 0;
};

// The functions a formula calls, by canonical name, with the number of calls (duplicates
// counted). Defined names are followed into their definitions (a name already on the
// current path is not entered again); names that LET or LAMBDA bind locally shadow
// built-ins and defined names of the same spelling, and a shadowed call counts for no
// built-in. Counts saturate.
using CalledFunctions = std::map<std::string, std::uint64_t>;

class CalledFunctionCollector {
public:
    explicit CalledFunctionCollector(const eval::EvaluationContext& context);
    ~CalledFunctionCollector();
    CalledFunctionCollector(const CalledFunctionCollector&) = delete;
    CalledFunctionCollector& operator=(const CalledFunctionCollector&) = delete;

    // The calls of one formula of the sheet at `sheet` (its position in workbook order).
    CalledFunctions collect(std::uint64_t sheet, const Expr& formula);

private:
    struct Memo;
    const eval::EvaluationContext& context_;
    std::unique_ptr<Memo> memo_;  // per-definition results shared across formulas
};

// Parses every formula (and defined name) of the workbook under the options' limits and
// counts the functions each parsed formula calls. Cannot fail and cannot be cancelled.
FunctionUsageAnalysis analyze_workbook_dependencies(const workbook::WorkbookModel& workbook,
                                                    const CalculationOptions& options);

}  // namespace gridmint::calculation::pipeline
