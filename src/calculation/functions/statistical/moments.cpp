/*
 * Computes moments in two levels: values are charged to the iteration budget and folded into a
 * small block, and full blocks are merged into a total, with a last merge for the remainder. The
 * mean and squared deviations are updated independently of the compensated sum, so both paths must
 * stay finite. Single numbers and pair differences share one templated fold, while x and y pairs
 * have a parallel set of routines that adds the co-moment. Merges work on local copies and store
 * at the end, whereas a failed fold simply abandons its local accumulators.
 */
#include "calculation/functions/statistical/moments.hpp"

#include <cmath>

#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;

bool finite(double v) {
    return std::isfinite(v);
}

// The rounding error of t = a + b (Neumaier).
double rounding_error(double a, double b, double t) {
    // Subtracting t from the larger operand first recovers the digits the sum lost. For a = 1e16
    // and b = 1, t rounds to 1e16 and the result is 1 + (1e16 - 1e16) = 1.
    return std::fabs(a) >= std::fabs(b) ? b + (a - t) : a + (b - t);
}

// Adds `v` to (sum, compensation); "#NUM!" when the new sum or compensation is not finite.
bool neumaier_add(double& sum, double& compensation, double v) {
    const double t = sum + v;
    if (!finite(t)) return false;
    // The error is taken against the old sum, so it has to be computed before `sum` is
    // overwritten. Both new values are checked before either is stored.
    const double c = compensation + rounding_error(sum, v, t);
    if (!finite(c)) return false;
    sum = t;
    compensation = c;
    return true;
}

// Adds the block's (sum, compensation) to the total's; false on a non-finite step.
bool merge_sums(double& sum, double& compensation, double block_sum, double block_compensation) {
    if (!finite(block_sum)) return false;
    const double s1 = sum + block_sum;
    if (!finite(s1)) return false;
    const double c1 = compensation + rounding_error(sum, block_sum, s1);
    if (!finite(c1)) return false;
    // The block's compensation goes in as a second addition, and the rounding error of that step
    // joins c1, which already holds the total's compensation and the error of the first step.
    const double s2 = block_compensation + s1;
    const double c2 = rounding_error(s1, block_compensation, s2) + c1;
    if (!finite(block_compensation) || !finite(s2) || !finite(c2)) return false;
    sum = s2;
    compensation = c2;
    return true;
}

// One value into a block; false on "#NUM!".
bool fold_value(MomentAccumulator& block, double v) {
    // Refusing a full counter keeps k from wrapping to 0, which would then be the divisor of the
    // mean update.
    if (block.count == UINT64_MAX || !finite(v)) return false;
    const std::uint64_t k = block.count + 1;
    if (!neumaier_add(block.sum, block.compensation, v)) return false;
    if (k == 1) {
        block.mean = v;
        block.m2 = 0.0;
    } else {
        // `delta` uses the old mean and the second factor the new one; that product is exactly the
        // growth in squared deviations. For 2, 4, 9: after 4 the mean is 3 and m2 = 2 * 1 = 2;
        // after 9, delta is 6, the mean 5 and m2 = 2 + 6 * 4 = 26.
        const double delta = v - block.mean;
        const double mean = block.mean + delta / static_cast<double>(k);
        const double m2 = block.m2 + delta * (v - mean);
        // On failure here the sum already includes v while count, mean and m2 do not, so a block
        // must not be used after a false return.
        if (!finite(mean) || !finite(m2)) return false;
        block.mean = mean;
        block.m2 = m2;
    }
    block.count = k;
    return true;
}

// The two-variable form of `fold_value`: x and y each get their own sum, mean and squared
// deviations, under one shared count. A false return can leave the sums ahead of the count, so the
// block has to be dropped.
bool fold_pair(PairMomentAccumulator& block, double x, double y) {
    if (block.count == UINT64_MAX) return false;
    const std::uint64_t k = block.count + 1;
    if (!finite(x) || !neumaier_add(block.sum_x, block.compensation_x, x)) return false;
    if (!finite(y) || !neumaier_add(block.sum_y, block.compensation_y, y)) return false;
    if (k == 1) {
        block.mean_x = x;
        block.mean_y = y;
        block.m2_x = block.m2_y = block.comoment = 0.0;
    } else {
        const double n = static_cast<double>(k);
        const double dx = x - block.mean_x;
        const double mean_x = block.mean_x + dx / n;
        if (!finite(mean_x)) return false;
        const double dy = y - block.mean_y;
        const double mean_y = block.mean_y + dy / n;
        const double ry = y - mean_y;
        // The co-moment pairs the deviation of x from its old mean with that of y from its new
        // mean. For (1, 2) then (3, 6): dx = 2, the new mean of y is 4, ry = 2 and the co-moment
        // is 4, matching (-1)(-2) + (1)(2).
        const double comoment = block.comoment + dx * ry;
        const double m2_y = block.m2_y + dy * ry;
        const double m2_x = block.m2_x + dx * (x - mean_x);
        if (!finite(mean_y) || !finite(m2_x) || !finite(m2_y) || !finite(comoment)) return false;
        block.mean_x = mean_x;
        block.mean_y = mean_y;
        block.m2_x = m2_x;
        block.m2_y = m2_y;
        block.comoment = comoment;
    }
    block.count = k;
    return true;
}

// The budget step of one value: with `poll`, the cancellation check first.
std::optional<Kind> charge(const EvaluationContext& context, const EvaluationFrame& frame,
                           bool poll) {
    if (poll) return charge_iteration(context, frame);
    auto& counters = frame.work();
    // The test precedes the increment, so a limit of 1000 admits counter values 0 to 999 and
    // refuses the next step without changing the counter.
    if (counters.function_iterations >= context.options.limits.max_function_iterations)
        return iteration_limit_error;
    ++counters.function_iterations;
    return std::nullopt;
}

// The blocked fold over `count` values that `value_at` gives.
template <class ValueAt>
std::expected<MomentAccumulator, Kind> fold_numbers(std::size_t count, ValueAt value_at,
                                                    const EvaluationContext& context,
                                                    const EvaluationFrame& frame, bool poll) {
    // An empty list skips the loop and returns the zeroed total, so callers must test `count`
    // before dividing by it.
    MomentAccumulator total;
    MomentAccumulator block;
    for (std::size_t i = 0; i < count; ++i) {
        // The budget is charged before the value is read, so an exhausted limit is reported ahead
        // of a non-finite value at the same position.
        if (auto failure = charge(context, frame, poll)) return std::unexpected(*failure);
        if (!fold_value(block, value_at(i))) return std::unexpected(Kind::Num);
        // 300 values make one merge at 256 and a second, after the loop, of the remaining 44.
        // Moving the block boundary can change the last digits of a result.
        if (block.count == moment_chunk_size) {
            if (auto failure = merge_moments(total, block)) return std::unexpected(*failure);
            block = {};
        }
    }
    // When the length is a multiple of the block size the block is empty here and the merge does
    // nothing.
    if (auto failure = merge_moments(total, block)) return std::unexpected(*failure);
    return total;
}

// The weights of merging a block of `nb` values into a total of `na`: the merged count,
// the block's share of it and na * nb / n; none when the count overflows.
struct MergeWeights {
    std::uint64_t n;
    double w;
    double f;
};

std::optional<MergeWeights> merge_weights(std::uint64_t total_count, std::uint64_t block_count) {
    std::uint64_t n = 0;
    // The builtin returns true on overflow. The weights are formed in double, so na * nb cannot
    // wrap: 256 and 44 give n = 300, w = 0.147 and f = 11264 / 300 = 37.5.
    if (__builtin_add_overflow(total_count, block_count, &n)) return std::nullopt;
    const double na = static_cast<double>(total_count);
    const double nb = static_cast<double>(block_count);
    const double nn = static_cast<double>(n);
    return MergeWeights{n, nb / nn, (nb * na) / nn};
}

}  // namespace

std::optional<CalculationErrorKind> merge_moments(MomentAccumulator& total,
                                                  const MomentAccumulator& block) {
    if (block.count == 0) return std::nullopt;
    // Copying the first block keeps its bits: a list that fits in one block gets exactly the
    // result of the plain fold.
    if (total.count == 0) {
        total = block;
        return std::nullopt;
    }
    auto weights = merge_weights(total.count, block.count);
    if (!weights) return Kind::Num;
    const auto [n, w, f] = *weights;
    const double delta = block.mean - total.mean;
    const double mean = total.mean + w * delta;
    // The last term is the spread between the two means. Merging {5, 7} into {1, 3}: delta = 4, w
    // = 0.5 and f = 1, so the mean is 4 and m2 = 2 + 2 + 16 = 20.
    const double m2 = (total.m2 + block.m2) + f * (delta * delta);
    if (!finite(mean) || !finite(m2)) return Kind::Num;
    // `merge_sums` writes through its references, so it gets copies and `total` stays whole if it
    // fails.
    double sum = total.sum;
    double compensation = total.compensation;
    if (!merge_sums(sum, compensation, block.sum, block.compensation)) return Kind::Num;
    total.count = n;
    total.mean = mean;
    total.m2 = m2;
    total.sum = sum;
    total.compensation = compensation;
    return std::nullopt;
}

std::optional<CalculationErrorKind> merge_pair_moments(PairMomentAccumulator& total,
                                                       const PairMomentAccumulator& block) {
    if (block.count == 0) return std::nullopt;
    if (total.count == 0) {
        total = block;
        return std::nullopt;
    }
    auto weights = merge_weights(total.count, block.count);
    if (!weights) return Kind::Num;
    const auto [n, w, f] = *weights;
    const double dx = block.mean_x - total.mean_x;
    const double dy = block.mean_y - total.mean_y;
    const double mean_x = total.mean_x + w * dx;
    const double mean_y = total.mean_y + w * dy;
    const double m2_x = (total.m2_x + block.m2_x) + f * (dx * dx);
    const double m2_y = (total.m2_y + block.m2_y) + f * (dy * dy);
    // The same weight serves the co-moment, with the product of both mean differences in place of
    // a square; it may be negative.
    const double comoment = (total.comoment + block.comoment) + f * (dx * dy);
    if (!finite(mean_x) || !finite(mean_y) || !finite(m2_x) || !finite(m2_y) || !finite(comoment))
        return Kind::Num;
    double sum_x = total.sum_x, compensation_x = total.compensation_x;
    double sum_y = total.sum_y, compensation_y = total.compensation_y;
    if (!merge_sums(sum_x, compensation_x, block.sum_x, block.compensation_x)) return Kind::Num;
    if (!merge_sums(sum_y, compensation_y, block.sum_y, block.compensation_y)) return Kind::Num;
    // The initializers follow the declaration order of the struct. Nearly all are doubles, so
    // swapping two of them would still compile.
    total = {sum_x, compensation_x, sum_y, compensation_y, n, mean_x, mean_y, m2_x, m2_y, comoment};
    return std::nullopt;
}

std::expected<MomentAccumulator, CalculationErrorKind> sample_moments(
    std::span<const double> numbers, const EvaluationFrame& frame,
    const EvaluationContext& context) {
    return fold_numbers(
        numbers.size(), [&](std::size_t i) { return numbers[i]; }, context, frame, true);
}

std::expected<MomentAccumulator, CalculationErrorKind> sample_moments_unpolled(
    std::span<const double> numbers, const EvaluationContext& context,
    const EvaluationFrame& frame) {
    return fold_numbers(
        numbers.size(), [&](std::size_t i) { return numbers[i]; }, context, frame, false);
}

std::expected<MomentAccumulator, CalculationErrorKind> paired_difference_moments(
    std::span<const NumberPair> pairs, const EvaluationFrame& frame,
    const EvaluationContext& context) {
    // A difference of two finite numbers can overflow to infinity; the fold then refuses it with
    // "#NUM!".
    return fold_numbers(
        pairs.size(), [&](std::size_t i) { return pairs[i].first - pairs[i].second; }, context,
        frame, true);
}

std::expected<PairMomentAccumulator, CalculationErrorKind> pair_moments(
    std::span<const NumberPair> pairs, const EvaluationFrame& frame,
    const EvaluationContext& context) {
    PairMomentAccumulator total;
    PairMomentAccumulator block;
    // Follows the same block schedule as `fold_numbers`, polling for cancellation at each pair.
    for (const auto& [x, y] : pairs) {
        if (auto failure = charge_iteration(context, frame)) return std::unexpected(*failure);
        if (!fold_pair(block, x, y)) return std::unexpected(Kind::Num);
        if (block.count == moment_chunk_size) {
            if (auto failure = merge_pair_moments(total, block)) return std::unexpected(*failure);
            block = {};
        }
    }
    if (auto failure = merge_pair_moments(total, block)) return std::unexpected(*failure);
    return total;
}

}  // namespace gridmint::calculation::functions::statistical
