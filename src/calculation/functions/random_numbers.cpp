/*
 * Random numbers here are computed from the seed, the calling cell and how many draws that cell
 * has made, not taken from one shared generator, so the order in which cells are evaluated does
 * not change what each one gets. The kernels and array entry points at the end unpack worksheet
 * arguments and pass them to rand_value, rand_between and rand_array, which all draw through
 * draw_uniform. Its per-cell counters live in context.random_draws and are the only state that
 * changes between draws.
 */
#include "calculation/functions/random_numbers.hpp"

#include <cmath>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/array.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// SplitMix64's output function: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t z) {
    // The xor-shifts and multiplications alone would turn 0 into 0; this addition gives a zero
    // input a mixed result too.
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The integer from `low` to `high` (low <= high, both integral and finite) a uniform
// number picks.
double integer_between(double u, double low, double high) {
    // Adding 1 to the span makes `high` reachable: for 1 to 6, u = 0.99 gives 1 + floor(5.94) = 6.
    const double picked = low + std::floor(u * (high - low + 1.0));
    return picked > high ? high : picked;  // u * span may round up to span
}

}  // namespace

double random_uniform(std::uint64_t seed, const CellKey& cell, std::uint64_t n) {
    std::uint64_t stream = mix(seed);
    stream = mix(stream ^ cell.sheet);
    // The column fills the low 14 bits and the row the bits above, so row 2, column 3 gives 32771.
    // Cells stay distinct as long as columns are below 16384.
    stream = mix(stream ^ (std::uint64_t{cell.row} << 14 | cell.column));
    // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53, so
    // the result can be 0 but never 1.
    return static_cast<double>(mix(stream + n * 0x9e3779b97f4a7c15ULL) >> 11) * 0x1.0p-53;
}

double draw_uniform(const EvaluationContext& context, const EvaluationFrame& frame) {
    eval::RandomDraws& draws = context.random_draws;
    const CellKey cell{frame.sheet, frame.row, frame.column};
    // An existing counter is left as it is; only a cell without one starts at 0 and is added to
    // draws.cells, which keeps that list free of repeats.
    const auto [count, first] = draws.drawn.try_emplace(cell, 0);
    if (first) draws.cells.push_back(cell);
    // The post-increment makes the first draw use n = 0 and the next n = 1, so repeated draws in
    // one formula differ.
    return random_uniform(context.options.random_seed, cell, count->second++);
}

double rand_value(const EvaluationContext& context, const EvaluationFrame& frame) {
    return draw_uniform(context, frame);
}

std::expected<double, Kind> rand_between(const EvaluationContext& context,
                                         const EvaluationFrame& frame, double bottom, double top) {
    // Bounds move inward to integers: 1.2 to 3.7 becomes 2 to 3, while 1.2 to 1.8 becomes 2 to 1
    // and is refused before a draw is used up.
    const double low = std::ceil(bottom);
    const double high = std::floor(top);
    if (!std::isfinite(low) || !std::isfinite(high) || low > high)
        return std::unexpected(Kind::Num);
    return integer_between(draw_uniform(context, frame), low, high);
}

std::expected<ArrayValue, Kind> rand_array(const EvaluationContext& context,
                                           const EvaluationFrame& frame, double rows,
                                           double columns, double min, double max, bool whole) {
    const double r = std::trunc(rows);
    const double c = std::trunc(columns);
    // The negated comparisons also catch NaN. A count of -0.5 truncates to -0, passes here and
    // ends as Calc on the next line.
    if (!(r >= 0) || !(c >= 0)) return std::unexpected(Kind::Value);
    if (r == 0 || c == 0) return std::unexpected(Kind::Calc);
    if (!(min <= max)) return std::unexpected(Kind::Value);
    const double low = whole ? std::ceil(min) : min;
    const double high = whole ? std::floor(max) : max;
    if (low > high) return std::unexpected(Kind::Value);
    const double limit = static_cast<double>(context.options.limits.max_array_cells);
    // Compared as doubles before the casts, because converting an infinite or too large double to
    // an integer is undefined.
    if (r > limit || c > limit || r * c > limit) return std::unexpected(array_cells_error);
    const auto height = static_cast<std::uint32_t>(r);
    const auto width = static_cast<std::uint32_t>(c);
    const std::uint64_t cells = std::uint64_t{height} * width;
    // Charged before the reserve and the first draw, so a refusal allocates nothing and leaves the
    // cell's counter alone.
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    std::vector<EvalValue> values;
    values.reserve(cells);
    for (std::uint64_t i = 0; i < cells; ++i) {
        const double u = draw_uniform(context, frame);
        const double value = whole ? integer_between(u, low, high) : low + u * (high - low);
        // Finite bounds can still overflow: from -1e308 to 1e308 without `whole`, high - low is
        // infinite, and the result is Num.
        if (!std::isfinite(value)) return std::unexpected(Kind::Num);
        values.push_back(EvalValue::number(value));
    }
    ArrayValue array;
    // Sized to match `values`, and done before the move below empties that vector.
    array.exacts.assign(values.size(), std::nullopt);
    array.values = std::move(values);
    array.rows = height;
    array.columns = width;
    return array;
}

namespace {

// RANDARRAY over its argument nodes: rows, columns, min and max as numbers (1, 1, 0 and 1
// when omitted), whole as a logical (false when omitted), all read before any is checked.
std::expected<ArrayValue, Kind> random_array_of_arguments(const EvaluationContext& context,
                                                          const EvaluationFrame& frame,
                                                          std::span<const Expr> args) {
    double numbers[4] = {1, 1, 0, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        if (argument_absent(args, i)) continue;
        GRIDMINT_TRY_BIND(n, number_argument(context, frame, args[i]));
        numbers[i] = *n;
    }
    bool whole = false;
    if (!argument_absent(args, 4)) {
        GRIDMINT_TRY_BIND(
            flag, runtime::coerce_to_logical(evaluate_scalar(context, frame, args[4]).value));
        whole = *flag;
    }
    return rand_array(context, frame, numbers[0], numbers[1], numbers[2], numbers[3], whole);
}

// Where one value is wanted: the array's first.
EvalValue first_random(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::span<const Expr> args) {
    // Builds the whole array, so size errors and the number of draws are the same as in the array
    // form.
    auto array = random_array_of_arguments(context, frame, args);
    if (!array) return EvalValue::error(array.error());
    return std::move(array->values.front());  // never empty: 0 rows or columns is "#CALC!"
}

// The optional always holds an array or an error here, never nullopt.
std::optional<std::expected<ArrayValue, Kind>> random_array(const EvaluationContext& context,
                                                            const EvaluationFrame& frame,
                                                            std::span<const Expr> args) {
    return random_array_of_arguments(context, frame, args);
}

EvalValue rand_kernel(const Values& v) {
    return EvalValue::number(rand_value(v.context(), v.frame()));
}

EvalValue randbetween_kernel(const Values& v) {
    auto drawn = rand_between(v.context(), v.frame(), v[0], v[1]);
    return drawn ? EvalValue::number(*drawn) : EvalValue::error(drawn.error());
}

// RANDARRAY takes its argument nodes unevaluated so that it can tell omitted arguments and fill in
// defaults; the eager kernels index values that their row's arity and parameter list declare, so
// change both together.
constexpr FunctionDescriptor family_rows[] = {
    row("RAND", arity(0), {}, eager(rand_kernel)).volatility(Volatility::Random),
    row("RANDARRAY", arity(0, 5), {number(), number(), number(), number(), logical()},
        nodes(first_random))
        .returns_array()
        .over_arrays(random_array)
        .volatility(Volatility::Random),
    row("RANDBETWEEN", arity(2), {number(), number()}, eager(randbetween_kernel))
        .volatility(Volatility::Random),
};

}  // namespace

std::span<const FunctionDescriptor> random_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
