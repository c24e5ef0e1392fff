#pragma once

// Running moments of a list of numbers (or of number pairs): count, mean, sum of squared
// deviations (and the co-moment of pairs) and a compensated running sum. Values are folded
// one at a time with Welford's update inside blocks of 256; each block is merged into the
// total with the pairwise combination rule. Every value folded costs one function
// iteration; a non-finite intermediate stops the fold with "#NUM!".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::statistical {

inline constexpr std::uint64_t moment_chunk_size = 256;

struct MomentAccumulator {
    double sum = 0.0;
    double compensation = 0.0;  // the compensated total is sum + compensation
    std::uint64_t count = 0;
    double mean = 0.0;
    double m2 = 0.0;  // sum of squared deviations from the mean

    friend bool operator==(const MomentAccumulator&, const MomentAccumulator&) = default;
};

struct PairMomentAccumulator {
    double sum_x = 0.0;
    double compensation_x = 0.0;
    double sum_y = 0.0;
    double compensation_y = 0.0;
    std::uint64_t count = 0;
    double mean_x = 0.0;
    double mean_y = 0.0;
    double m2_x = 0.0;
    double m2_y = 0.0;
    double comoment = 0.0;  // sum of (x - mean_x)(y - mean_y)

    friend bool operator==(const PairMomentAccumulator&, const PairMomentAccumulator&) = default;
};

using NumberPair = std::pair<double, double>;

// Merge `block` into `total`; nothing is stored on "#NUM!".
std::optional<CalculationErrorKind> merge_moments(MomentAccumulator& total,
                                                  const MomentAccumulator& block);
std::optional<CalculationErrorKind> merge_pair_moments(PairMomentAccumulator& total,
                                                       const PairMomentAccumulator& block);

// The moments of `numbers`, each value charged as one iteration step (cancellation poll,
// then the function-iteration limit).
std::expected<MomentAccumulator, CalculationErrorKind> sample_moments(
    std::span<const double> numbers, const EvaluationFrame& frame,
    const EvaluationContext& context);
// The same fold charging the counter without polling the cancellation check.
std::expected<MomentAccumulator, CalculationErrorKind> sample_moments_unpolled(
    std::span<const double> numbers, const EvaluationContext& context,
    const EvaluationFrame& frame);
// The moments of the differences x - y.
std::expected<MomentAccumulator, CalculationErrorKind> paired_difference_moments(
    std::span<const NumberPair> pairs, const EvaluationFrame& frame,
    const EvaluationContext& context);
std::expected<PairMomentAccumulator, CalculationErrorKind> pair_moments(
    std::span<const NumberPair> pairs, const EvaluationFrame& frame,
    const EvaluationContext& context);

}  // namespace gridmint::calculation::functions::statistical
