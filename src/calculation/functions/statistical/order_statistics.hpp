#pragma once

// The members of the statistical family that sort or count the numbers of a list:
// MEDIAN, LARGE, SMALL, PERCENTILE.INC, QUARTILE.INC, PERCENTRANK.INC, RANK.EQ, RANK.AVG
// and MODE.SNGL. Number lists refuse references over several sheets ("#UNSUPPORTED!").

#include <cstdint>
#include <span>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::statistical {

enum class ExtremeMode : std::uint8_t { Large = 0, Small = 1 };
enum class PercentileMode : std::uint8_t { Percentile = 0, Quartile = 1 };
enum class RankMode : std::uint8_t { Equal = 0, Average = 1 };

EvalValue median_of_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args);
EvalValue kth_extreme(ArgumentView& a, ExtremeMode mode);
EvalValue percentile_inclusive(ArgumentView& a, PercentileMode mode);
EvalValue percent_rank_inclusive(ArgumentView& a);
EvalValue rank_of_number(ArgumentView& a, RankMode mode);
EvalValue most_frequent_number(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::statistical
