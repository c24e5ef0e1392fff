#include "calculation/functions/statistical/order_statistics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;

// Ascending, -0 before +0 (the values are finite).
void sort_ascending(std::vector<double>& values) {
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
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace

EvalValue median_of_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args) {
    auto values = numbers_of(context, frame, args);
    if (!values) return error(values.error());
    auto& v = *values;
    const std::size_t n = v.size();
    if (n == 0) return error(Kind::Num);
    if (n == 1) return EvalValue::number(v[0]);
    sort_ascending(v);
    if (n % 2 == 1) return EvalValue::number(v[n / 2]);
    const double low = v[n / 2 - 1], high = v[n / 2];
    const double middle = (low + high) * 0.5;
    // Near the largest double the sum overflows; the halves are added instead.
    return finite_or_num(std::isfinite(middle) ? middle : low * 0.5 + high * 0.5);
}

EvalValue kth_extreme(ArgumentView& a, ExtremeMode mode) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto values = numbers_of(context, frame, args.subspan(0, 1));
    if (!values) return error(values.error());
    auto k = a.number(1);
    if (!k) return error(k.error());
    if (!(*k >= 1.0)) return error(Kind::Num);
    auto& v = *values;
    if (v.size() >= 2) {
        sort_ascending(v);
        if (mode == ExtremeMode::Large) std::reverse(v.begin(), v.end());
    }
    const std::uint64_t index = truncate_to_u64(*k) - 1;
    if (index >= v.size()) return error(Kind::Num);
    return EvalValue::number(v[index]);
}

EvalValue percentile_inclusive(ArgumentView& a, PercentileMode mode) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto values = numbers_of(context, frame, args.subspan(0, 1));
    if (!values) return error(values.error());
    auto& v = *values;
    if (v.empty()) return error(Kind::Num);
    auto k = a.number(1);
    if (!k) return error(k.error());
    // A quartile is a whole number: 1.3 is the first quartile.
    const double p = mode == PercentileMode::Quartile ? std::trunc(*k) * 0.25 : *k;
    if (!(p >= 0.0 && p <= 1.0)) return error(Kind::Num);
    const std::size_t n = v.size();
    if (n > 1) sort_ascending(v);
    const double h = p * static_cast<double>(n - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(h), n - 1);
    const std::size_t j = std::min(n - 1, i + 1);
    const double fraction = h - static_cast<double>(i);
    const double value = v[i] + fraction * (v[j] - v[i]);
    // The difference of values of opposite signs near the largest double overflows; the
    // weighted sum stays in range.
    return finite_or_num(std::isfinite(value) ? value : (1.0 - fraction) * v[i] + fraction * v[j]);
}

EvalValue percent_rank_inclusive(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto values = numbers_of(context, frame, args.subspan(0, 1));
    if (!values) return error(values.error());
    auto& v = *values;
    if (v.empty()) return error(Kind::Num);
    auto x = a.number(1);
    if (!x) return error(x.error());
    std::int32_t digits = 3;
    if (a.size() == 3) {
        auto s = a.number(2);
        if (!s) return error(s.error());
        if (!(*s >= 1.0)) return error(Kind::Num);
        digits = saturating_i32(*s);
    }
    if (v.size() == 1) return *x == v[0] ? EvalValue::number(0) : error(Kind::NA);
    sort_ascending(v);
    const std::size_t n = v.size();
    if (*x < v[0] || *x > v[n - 1]) return error(Kind::NA);
    const std::size_t i =
        static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), *x) - v.begin());
    const double r = v[i] == *x ? static_cast<double>(i)
                                : static_cast<double>(i - 1) + (*x - v[i - 1]) / (v[i] - v[i - 1]);
    const double q = r / static_cast<double>(n - 1);
    const double t = power_of_ten(static_cast<std::uint32_t>(digits));
    return finite_or_num(std::trunc(q * t) / t);
}

EvalValue rank_of_number(ArgumentView& a, RankMode mode) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto number = a.number(0);
    if (!number) return error(number.error());
    auto values = numbers_of(context, frame, args.subspan(1, 1));
    if (!values) return error(values.error());
    bool ascending = false;
    if (a.size() == 3) {
        auto order = a.number(2);
        if (!order) return error(order.error());
        ascending = *order != 0;
    }
    if (values->empty()) return error(Kind::NA);
    std::uint64_t ties = 0;
    std::uint64_t better = 0;
    for (double v : *values) {
        if (auto failure = charge_iteration(context, frame)) return error(*failure);
        if (v == *number)
            ++ties;
        else if (ascending ? v < *number : v > *number)
            ++better;
    }
    if (ties == 0) return error(Kind::NA);
    double rank = static_cast<double>(better) + 1.0;
    if (mode == RankMode::Average) rank += static_cast<double>(ties - 1) * 0.5;
    return EvalValue::number(rank);
}

EvalValue most_frequent_number(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::span<const Expr> args) {
    auto collected =
        collect_argument_values(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!collected) return error(collected.error());
    struct Group {
        double number;
        std::uint64_t count;
        std::uint64_t first;
    };
    std::vector<Group> groups;
    std::unordered_map<std::uint64_t, std::size_t> group_of_bits;
    std::uint64_t position = 0;
    for (const CollectedValue& item : *collected) {
        const std::uint64_t p = position++;
        const EvalValue& value = item.value;
        if (value.is_blank()) {
            if (item.single_cell) return error(Kind::Value);
            continue;
        }
        if (value.is_error()) return value;
        if (!value.is_number()) continue;
        const double x = value.as_number();
        auto [it, inserted] =
            group_of_bits.try_emplace(std::bit_cast<std::uint64_t>(x), groups.size());
        if (inserted) groups.push_back({x, 0, p});
        ++groups[it->second].count;
    }
    const Group* best = nullptr;
    for (const Group& g : groups) {
        if (g.count < 2) continue;
        if (best == nullptr || g.count > best->count ||
            (g.count == best->count && g.first < best->first))
            best = &g;
    }
    if (best == nullptr) return error(Kind::NA);
    return EvalValue::number(best->number);
}

}  // namespace gridmint::calculation::functions::statistical
