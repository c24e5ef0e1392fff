/*
 * Answers questions about position and repetition in a list of numbers: median, k-th largest or
 * smallest, percentiles, percent rank, rank and modes. The `_of` kernels work on plain vectors,
 * several of them sorting the caller's vector in place, and the argument wrappers collect numbers,
 * read the scalar arguments and turn the outcome into a cell value. The order in which a wrapper
 * reads its arguments decides which error is reported when more than one is wrong. Ranking scans
 * the list unsorted, and modes are found by hashing so that first-appearance order survives.
 */
#include "calculation/functions/statistical/order_statistics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;

// Ascending, -0 before +0 (the values are finite).
void sort_ascending(std::vector<double>& values) {
    // The tie rule for zeros makes the result independent of input order: {0, -0} and {-0, 0} both
    // sort to {-0, 0}. A NaN would break the strict ordering that `std::sort` requires.
    std::sort(values.begin(), values.end(), [](double a, double b) {
        return a < b || (a == b && std::signbit(a) && !std::signbit(b));
    });
}

std::expected<std::vector<double>, Kind> numbers_of(const EvaluationContext& context,
                                                    const EvaluationFrame& frame,
                                                    std::span<const Expr> args) {
    return collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
}

// x truncated toward zero into 64 unsigned bits, saturating (x >= 1 here).
std::uint64_t truncate_to_u64(double x) {
    // The constant is 2^64, the first double that does not fit; converting it or a larger one
    // would be undefined behaviour.
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

EvalValue value_of(const std::expected<double, Kind>& result) {
    return result ? EvalValue::number(*result) : error(result.error());
}

// The value at 0-based fractional position h of the sorted numbers, between v[i] and v[i + 1].
double interpolated(const std::vector<double>& v, double h) {
    // The list must not be empty, since n - 1 would wrap. For {10, 20, 40} and h = 1.25: i = 1, j
    // = 2, and the value is 20 + 0.25 * 20 = 25. At the last position i and j coincide, so nothing
    // past the end is read.
    const std::size_t n = v.size();
    const std::size_t i = std::min(static_cast<std::size_t>(h), n - 1);
    const std::size_t j = std::min(n - 1, i + 1);
    const double fraction = h - static_cast<double>(i);
    const double value = v[i] + fraction * (v[j] - v[i]);
    // The difference of values of opposite signs near the largest double overflows; the
    // weighted sum stays in range.
    return std::isfinite(value) ? value : (1.0 - fraction) * v[i] + fraction * v[j];
}

// Turns an overflowed result into "#NUM!" at the exit of a kernel.
std::expected<double, Kind> finite(double value) {
    if (!std::isfinite(value)) return std::unexpected(Kind::Num);
    return value;
}

}  // namespace

// Sorts the caller's vector. {9, 1, 5, 3} becomes {1, 3, 5, 9}, and the two middle values give (3
// + 5) / 2 = 4.
std::expected<double, Kind> median_of(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return std::unexpected(Kind::Num);
    if (n == 1) return v[0];
    sort_ascending(v);
    if (n % 2 == 1) return v[n / 2];
    const double low = v[n / 2 - 1], high = v[n / 2];
    const double middle = (low + high) * 0.5;
    // Near the largest double the sum overflows; the halves are added instead.
    return finite(std::isfinite(middle) ? middle : low * 0.5 + high * 0.5);
}

std::expected<double, Kind> kth_extreme_of(std::vector<double>& v, double k, ExtremeMode mode) {
    // Written as a negation so that NaN is refused too.
    if (!(k >= 1.0)) return std::unexpected(Kind::Num);
    if (v.size() >= 2) {
        sort_ascending(v);
        // With the largest first, one index formula serves both modes: for {5, 9, 7}, Large and k
        // = 2, the list becomes {9, 7, 5} and index 1 gives 7.
        if (mode == ExtremeMode::Large) std::reverse(v.begin(), v.end());
    }
    // k is at least 1 here, so subtracting 1 cannot wrap. A fraction is dropped (2.9 reads the
    // second value), and a huge k saturates and fails the bounds check, as does an empty list.
    const std::uint64_t index = truncate_to_u64(k) - 1;
    if (index >= v.size()) return std::unexpected(Kind::Num);
    return v[index];
}

std::expected<double, Kind> percentile_of(std::vector<double>& v, double k, PercentileMode mode,
                                          PercentileRange range) {
    const std::size_t n = v.size();
    if (n == 0) return std::unexpected(Kind::Num);
    // A quartile is a whole number: 1.3 is the first quartile.
    const double p = mode == PercentileMode::Quartile ? std::trunc(k) * 0.25 : k;
    if (range == PercentileRange::Inclusive) {
        if (!(p >= 0.0 && p <= 1.0)) return std::unexpected(Kind::Num);
        if (n > 1) sort_ascending(v);
        // Positions run from 0 to n - 1, so p = 0 and p = 1 hit the smallest and largest values.
        // For {1, 2, 3, 4} and p = 0.25, h = 0.75 and the result is 1.75.
        return finite(interpolated(v, p * static_cast<double>(n - 1)));
    }
    // Ranks 1 to n of n + 1 intervals: no value below the first or above the last.
    if (!(p > 0.0 && p < 1.0)) return std::unexpected(Kind::Num);
    // For {1, 2, 3, 4} and p = 0.25, the rank is 0.25 * 5 = 1.25, which is position 0.25 and gives
    // 1.25. With p = 0.1 the rank is 0.5, below the first value, hence "#NUM!".
    const double h = p * static_cast<double>(n + 1);
    if (h < 1.0 || h > static_cast<double>(n)) return std::unexpected(Kind::Num);
    if (n > 1) sort_ascending(v);
    return finite(interpolated(v, h - 1.0));
}

std::expected<double, Kind> percent_rank_of(std::vector<double>& v, double x, double significance,
                                            PercentileRange range) {
    if (!(significance >= 1.0)) return std::unexpected(Kind::Num);
    const std::int32_t digits = saturating_i32(significance);
    const bool inclusive = range == PercentileRange::Inclusive;
    const std::size_t n = v.size();
    if (n == 0) return std::unexpected(Kind::Num);
    if (n > 1) sort_ascending(v);
    // Besides giving "#N/A", this bound is what the search below relies on: some element is at
    // least x, and if that element is not equal to x, a smaller one precedes it.
    if (x < v[0] || x > v[n - 1]) return std::unexpected(Kind::NA);
    double q = 0;
    if (n == 1) {
        // A lone value needs its own case because the inclusive formula would divide by n - 1 = 0;
        // 0.5 is what the exclusive one gives, (0 + 1) / (1 + 1).
        q = inclusive ? 0.0 : 0.5;
    } else {
        // Finds the first element not below x, so duplicates take their lowest position. For {1,
        // 2, 4, 8}, x = 2 has r = 1, and x = 3 lies between positions 1 and 2 with r = 1 + (3 - 2)
        // / (4 - 2) = 1.5.
        const std::size_t i =
            static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
        const double r = v[i] == x
                             ? static_cast<double>(i)
                             : static_cast<double>(i - 1) + (x - v[i - 1]) / (v[i] - v[i - 1]);
        // With r = 1 and n = 4, the inclusive rank is 1 / 3 and the exclusive one 2 / 5.
        q = inclusive ? r / static_cast<double>(n - 1) : (r + 1.0) / static_cast<double>(n + 1);
    }
    const double t = power_of_ten(static_cast<std::uint32_t>(digits));
    // Digits are cut off, not rounded: 2 / 3 at 3 digits is trunc(666.67) / 1000 = 0.666.
    return finite(std::trunc(q * t) / t);
}

std::vector<double> modes_of(std::span<const double> numbers) {
    struct Group {
        double number;
        std::uint64_t count;
    };
    std::vector<Group> groups;  // in order of first appearance
    // Maps the bit pattern of a number to its index in `groups`; the vector keeps the order that
    // the hash map does not.
    std::unordered_map<std::uint64_t, std::size_t> group_of_bits;
    for (const double x : numbers) {
        // -0 and +0 are one number, given as 0.
        const double key = x == 0 ? 0.0 : x;
        // `groups.size()` is the index a new group is about to take, so the push must follow at
        // once. A new group starts at 0 because the shared increment below counts its first value.
        auto [it, inserted] =
            group_of_bits.try_emplace(std::bit_cast<std::uint64_t>(key), groups.size());
        if (inserted) groups.push_back({key, 0});
        ++groups[it->second].count;
    }
    // Starting at 1 makes an empty list and a list without repeats leave by the same test, with no
    // modes. For {3, 1, 3, 1, 2} the highest count is 2 and the modes are 3 and 1, in that order.
    std::uint64_t most = 1;
    for (const Group& g : groups) most = std::max(most, g.count);
    std::vector<double> modes;
    if (most < 2) return modes;
    for (const Group& g : groups)
        if (g.count == most) modes.push_back(g.number);
    return modes;
}

EvalValue median_of_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args) {
    auto values = numbers_of(context, frame, args);
    if (!values) return error(values.error());
    return value_of(median_of(*values));
}

EvalValue kth_extreme(ArgumentView& a, ExtremeMode mode) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    // The list is collected before k is read, so an error in the data is the one reported.
    auto values = numbers_of(context, frame, args.subspan(0, 1));
    if (!values) return error(values.error());
    auto k = a.number(1);
    if (!k) return error(k.error());
    return value_of(kth_extreme_of(*values, *k, mode));
}

EvalValue percentile_of_arguments(ArgumentView& a, PercentileMode mode, PercentileRange range) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto values = numbers_of(context, frame, args.subspan(0, 1));
    if (!values) return error(values.error());
    auto& v = *values;
    // Tested before k is read: an empty list gives "#NUM!" even if k is itself an error.
    if (v.empty()) return error(Kind::Num);
    auto k = a.number(1);
    if (!k) return error(k.error());
    return value_of(percentile_of(*values, *k, mode, range));
}

EvalValue percent_rank_of_arguments(ArgumentView& a, PercentileRange range) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto values = numbers_of(context, frame, args.subspan(0, 1));
    if (!values) return error(values.error());
    auto& v = *values;
    if (v.empty()) return error(Kind::Num);
    auto x = a.number(1);
    if (!x) return error(x.error());
    // Three digits unless a third argument gives another precision.
    double significance = 3;
    if (a.size() == 3) {
        auto s = a.number(2);
        if (!s) return error(s.error());
        significance = *s;
    }
    return value_of(percent_rank_of(v, *x, significance, range));
}

EvalValue rank_of_number(ArgumentView& a, RankMode mode) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    // Unlike the other wrappers here, the scalar comes first, then the list, then the optional
    // order.
    auto number = a.number(0);
    if (!number) return error(number.error());
    auto values = numbers_of(context, frame, args.subspan(1, 1));
    if (!values) return error(values.error());
    // Without an order argument the largest number ranks first; a nonzero order makes the smallest
    // first.
    bool ascending = false;
    if (a.size() == 3) {
        auto order = a.number(2);
        if (!order) return error(order.error());
        ascending = *order != 0;
    }
    if (values->empty()) return error(Kind::NA);
    // One pass replaces sorting: the rank is 1 plus the count of numbers that come ahead. For 5 in
    // {7, 5, 5, 3}, descending, `better` is 1 and `ties` 2, so the rank is 2, or 2.5 when ties are
    // averaged over places 2 and 3.
    std::uint64_t ties = 0;
    std::uint64_t better = 0;
    for (double v : *values) {
        if (auto failure = charge_iteration(context, frame)) return error(*failure);
        if (v == *number)
            ++ties;
        else if (ascending ? v < *number : v > *number)
            ++better;
    }
    // A number that does not occur in the list has no rank. The check also keeps ties - 1 from
    // wrapping.
    if (ties == 0) return error(Kind::NA);
    double rank = static_cast<double>(better) + 1.0;
    if (mode == RankMode::Average) rank += static_cast<double>(ties - 1) * 0.5;
    return EvalValue::number(rank);
}

namespace {

// The numbers MODE.SNGL and MODE.MULT read: those of every value of the arguments, other
// values skipped, except a blank single cell ("#VALUE!"); the first error value is the
// result.
std::expected<std::vector<double>, Kind> mode_numbers(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(
        collected, collect_argument_values(context, frame, args, SheetSpanPolicy::SpanUnsupported));
    std::vector<double> numbers;
    for (const CollectedValue& item : *collected) {
        const EvalValue& value = item.value;
        if (value.is_blank()) {
            // A blank inside a larger range is passed over, while one given as a single cell ends
            // the collection with an error.
            if (item.single_cell) return std::unexpected(Kind::Value);
            continue;
        }
        if (value.is_error()) return std::unexpected(value.as_error());
        if (value.is_number()) numbers.push_back(value.as_number());
    }
    return numbers;
}

}  // namespace

EvalValue most_frequent_number(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::span<const Expr> args) {
    auto numbers = mode_numbers(context, frame, args);
    if (!numbers) return error(numbers.error());
    const std::vector<double> modes = modes_of(*numbers);
    if (modes.empty()) return error(Kind::NA);
    // Among equally frequent numbers the one seen first wins: {4, 2, 2, 4} gives 4.
    return EvalValue::number(modes.front());
}

std::expected<ArgumentValues, Kind> modes_of_arguments(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(numbers, mode_numbers(context, frame, args));
    const std::vector<double> modes = modes_of(*numbers);
    if (modes.empty()) return std::unexpected(Kind::NA);
    std::vector<EvalValue> values;
    values.reserve(modes.size());
    for (const double x : modes) values.push_back(EvalValue::number(x));
    // The size is read from `modes`, which stays intact when `values` is moved from in the same
    // initializer.
    return ArgumentValues{std::move(values), static_cast<std::uint32_t>(modes.size()), 1};
}

}  // namespace gridmint::calculation::functions::statistical
