#pragma once

// The members of the statistical family that sort or count the numbers of a list:
// MEDIAN, LARGE, SMALL, PERCENTILE.INC, QUARTILE.INC, PERCENTRANK.INC, RANK.EQ, RANK.AVG
// and MODE.SNGL. Number lists refuse references over several sheets ("#UNSUPPORTED!").

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::statistical {

enum class ExtremeMode : std::uint8_t { Large = 0, Small = 1 };
enum class PercentileMode : std::uint8_t { Percentile = 0, Quartile = 1 };
enum class RankMode : std::uint8_t { Equal = 0, Average = 1 };

// Kernels over a list of finite numbers, which they may sort in place.
enum class PercentileRange : std::uint8_t { Inclusive = 0, Exclusive = 1 };
// MEDIAN: "#NUM!" for no numbers.
std::expected<double, CalculationErrorKind> median_of(std::vector<double>& numbers);
// LARGE and SMALL: the k-th (k truncated, from 1) from the top or the bottom.
std::expected<double, CalculationErrorKind> kth_extreme_of(std::vector<double>& numbers, double k,
                                                           ExtremeMode mode);
// PERCENTILE.INC, QUARTILE.INC (k over ranks 0 to n - 1) and PERCENTILE.EXC, QUARTILE.EXC
// (k over ranks 1 to n of n + 1, "#NUM!" outside them); a quartile is truncated first.
std::expected<double, CalculationErrorKind> percentile_of(std::vector<double>& numbers, double k,
                                                          PercentileMode mode,
                                                          PercentileRange range);
// PERCENTRANK.INC and PERCENTRANK.EXC of x, truncated to `significance` digits (at least 1);
// "#N/A" outside the numbers' range.
std::expected<double, CalculationErrorKind> percent_rank_of(std::vector<double>& numbers, double x,
                                                            double significance,
                                                            PercentileRange range);
// The numbers that occur most often (at least twice), in order of first appearance; the
// first of them is MODE.SNGL's answer.
std::vector<double> modes_of(std::span<const double> numbers);

EvalValue median_of_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args);
EvalValue kth_extreme(ArgumentView& a, ExtremeMode mode);
// PERCENTILE, QUARTILE and PERCENTRANK (.INC or .EXC by `range`).
EvalValue percentile_of_arguments(ArgumentView& a, PercentileMode mode, PercentileRange range);
EvalValue percent_rank_of_arguments(ArgumentView& a, PercentileRange range);
EvalValue rank_of_number(ArgumentView& a, RankMode mode);
EvalValue most_frequent_number(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::span<const Expr> args);
// MODE.MULT: the numbers MODE.SNGL reads, their modes as a column; "#N/A" for none.
std::expected<ArgumentValues, CalculationErrorKind> modes_of_arguments(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::statistical
