#pragma once

// The options one calculation runs under. Two records are the same options when the
// serials agree in presence and numeric value, all the limits agree, both semantics
// bytes agree and the random seeds agree in presence and value; the recalculation
// decision and the calculation store compare them that way.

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
    // The seed of RAND, RANDBETWEEN and RANDARRAY, so that a calculation can be repeated
    // exactly; none draws one from the operating system's random source per calculation.
    std::optional<std::uint64_t> random_seed{};

    friend bool operator==(const CalculationOptions&, const CalculationOptions&) = default;
};

// The seed a calculation under `options` draws its random numbers from.
std::uint64_t calculation_random_seed(const CalculationOptions& options);

}  // namespace gridmint::calculation
