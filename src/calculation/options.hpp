#pragma once

// The options one calculation runs under. Two records are the same options when the
// serials agree in presence and numeric value, all the limits agree and both
// semantics bytes agree; the recalculation decision and the calculation store compare
// them that way.

#include <cstdint>
#include <optional>

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/limits.hpp"

namespace gridmint::calculation {

enum class FinancialSolverSemantics : std::uint8_t { ExcelIterationBudget = 0, ExtendedSearch = 1 };

struct CalculationOptions {
    std::optional<double> today_serial{};  // finite when present
    std::optional<double> now_serial{};    // finite when present
    CalculationLimits limits{};
    ArithmeticSemantics arithmetic_semantics = ArithmeticSemantics::ExcelNearZero;
    FinancialSolverSemantics financial_solver_semantics =
        FinancialSolverSemantics::ExcelIterationBudget;

    friend bool operator==(const CalculationOptions&, const CalculationOptions&) = default;
};

}  // namespace gridmint::calculation
