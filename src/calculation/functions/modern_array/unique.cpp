// UNIQUE: one copy of each distinct row (or column), or only the lines that occur once.
// Each line is hashed once and compared only with the groups of the same hash. Every step
// is metered against the function-iteration limit and the cancellation check; long texts
// are hashed and compared in chunks so that both are consulted at least every 256 bytes.

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/hash_seed.hpp"
#include "base/propagate.hpp"
#include "calculation/functions/modern_array/members.hpp"

namespace gridmint::calculation::functions::modern_array {

namespace {

using Kind = CalculationErrorKind;

constexpr std::size_t text_chunk = 256;
constexpr std::uint32_t no_group = 0xFFFFFFFFu;

class Meter {
public:
    Meter(const Context& context, const Frame& frame) : context_(context), frame_(frame) {}

    // One step: the check, then the counter tested against its limit and raised by one.
    std::optional<Kind> step() const { return charge_iteration(context_, frame_); }

    // A text chunk: the check, then its byte count added to the counter.
    std::optional<Kind> bytes(std::uint64_t count) const {
        if (frame_.cancellation()) return iteration_limit_error;
        if (!charge_function_iterations(frame_.work(), context_.options.limits, count))
            return iteration_limit_error;
        return std::nullopt;
    }

private:
    const Context& context_;
    const Frame& frame_;
};

constexpr char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A streaming 64-bit mix keyed per call; equal lines hash equal, nothing else depends on it.
class LineHash {
public:
    explicit LineHash(std::uint64_t seed) : state_(seed) {}
    void feed(std::uint64_t word) {
        std::uint64_t h = state_ ^ word;
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebULL;
        h ^= h >> 31;
        state_ = h + 0x9e3779b97f4a7c15ULL;
    }
    std::uint64_t value() const { return state_; }

private:
    std::uint64_t state_;
};

// The literal class of an error: 0 to 9 for the ordinary kinds, 10 for every resource limit.
std::uint64_t error_class(Kind kind) {
    const auto byte = static_cast<std::uint64_t>(kind);
    return is_resource_limit(kind) ? 10 : byte - static_cast<std::uint64_t>(Kind::Div0);
}

std::optional<Kind> hash_value(const Meter& meter, LineHash& hash, const EvalValue& value) {
    if (auto refused = meter.step()) return refused;
    hash.feed(static_cast<std::uint64_t>(value.kind()));
    switch (value.kind()) {
        case EvalValueKind::Blank:
            break;
        case EvalValueKind::Number: {
            const double number = value.as_number() == 0 ? 0.0 : value.as_number();  // -0 as +0
            std::uint64_t bits = 0;
            std::memcpy(&bits, &number, sizeof bits);
            hash.feed(bits);
            break;
        }
        case EvalValueKind::Text: {
            const std::string& text = value.as_text();
            hash.feed(text.size());
            for (std::size_t start = 0; start < text.size(); start += text_chunk) {
                const std::size_t end = std::min(text.size(), start + text_chunk);
                if (auto refused = meter.bytes(end - start)) return refused;
                for (std::size_t i = start; i < end; i += 8) {
                    std::uint64_t word = 0;
                    for (std::size_t j = i; j < std::min(end, i + 8); ++j)
                        word = (word << 8) | static_cast<unsigned char>(fold_ascii(text[j]));
                    hash.feed(word);
                }
            }
            break;
        }
        case EvalValueKind::Logical:
            hash.feed(value.as_logical() ? 1 : 0);
            break;
        case EvalValueKind::Error:
            hash.feed(error_class(value.as_error()));
            if (is_resource_limit(value.as_error()))
                hash.feed(static_cast<std::uint64_t>(value.as_error()));
            break;
    }
    return std::nullopt;
}

// Equal kinds and: numbers by value (-0 equals +0), texts of equal length whose bytes
// match once ASCII capitals are folded, logicals by value, errors by exact kind.
std::expected<bool, Kind> values_equal(const Meter& meter, const EvalValue& a, const EvalValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case EvalValueKind::Blank:
            return true;
        case EvalValueKind::Number:
            return a.as_number() == b.as_number();
        case EvalValueKind::Logical:
            return a.as_logical() == b.as_logical();
        case EvalValueKind::Error:
            return a.as_error() == b.as_error();
        case EvalValueKind::Text:
            break;
    }
    const std::string& x = a.as_text();
    const std::string& y = b.as_text();
    if (x.size() != y.size()) return false;
    for (std::size_t start = 0; start < x.size(); start += text_chunk) {
        const std::size_t end = std::min(x.size(), start + text_chunk);
        if (auto refused = meter.bytes(end - start)) return std::unexpected(*refused);
        for (std::size_t i = start; i < end; ++i)
            if (fold_ascii(x[i]) != fold_ascii(y[i])) return false;
    }
    return true;
}

struct Group {
    std::uint32_t first = 0;  // the first line with this content
    std::uint32_t count = 0;
    std::uint32_t previous = no_group;  // the previous group of the same hash
};

}  // namespace

Result unique_rows(const Context& context, const Frame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    GRIDMINT_TRY_BIND(by_columns, optional_logical(context, frame, args, 1));
    GRIDMINT_TRY_BIND(exactly_once, optional_logical(context, frame, args, 2));
    const std::uint32_t lines = *by_columns ? array->columns : array->rows;
    const std::uint32_t length = *by_columns ? array->rows : array->columns;
    if (lines == 0 || length == 0) return std::unexpected(Kind::Calc);
    auto value = [&](std::uint32_t line, std::uint32_t i) -> const EvalValue& {
        return *by_columns ? at(*array, i, line) : at(*array, line, i);
    };

    const Meter meter(context, frame);
    const std::uint64_t seed = base::draw_hash_seed().k0;
    std::vector<Group> groups;
    std::unordered_map<std::uint64_t, std::uint32_t> newest;
    for (std::uint32_t line = 0; line < lines; ++line) {
        LineHash hash(seed);
        for (std::uint32_t i = 0; i < length; ++i)
            if (auto refused = hash_value(meter, hash, value(line, i)))
                return std::unexpected(*refused);
        auto [slot, inserted] = newest.try_emplace(hash.value(), no_group);
        bool matched = false;
        for (std::uint32_t g = slot->second; g != no_group && !matched; g = groups[g].previous) {
            bool equal = true;
            for (std::uint32_t i = 0; i < length && equal; ++i) {
                if (auto refused = meter.step()) return std::unexpected(*refused);
                GRIDMINT_TRY_BIND(same,
                                  values_equal(meter, value(line, i), value(groups[g].first, i)));
                equal = *same;
            }
            if (equal) {
                ++groups[g].count;
                matched = true;
            }
        }
        if (matched) continue;
        groups.push_back({line, 1, slot->second});
        slot->second = static_cast<std::uint32_t>(groups.size() - 1);
    }

    std::vector<std::uint32_t> selected;
    for (const Group& group : groups) {
        if (auto refused = meter.step()) return std::unexpected(*refused);
        if (!*exactly_once || group.count == 1) selected.push_back(group.first);
    }
    if (selected.empty()) return std::unexpected(Kind::Calc);
    const std::uint64_t cells = std::uint64_t{selected.size()} * length;
    if (cells > context.options.limits.max_array_cells) return std::unexpected(array_cells_error);
    const auto count = static_cast<std::uint32_t>(selected.size());
    ArrayResult result{{}, *by_columns ? length : count, *by_columns ? count : length};
    result.values.reserve(cells);
    auto copy = [&](const EvalValue& source) -> std::optional<Kind> {
        if (auto refused = meter.step()) return refused;
        if (source.is_text() && !charge_function_iterations(frame.work(), context.options.limits,
                                                            source.as_text().size()))
            return iteration_limit_error;
        result.values.push_back(source);
        return std::nullopt;
    };
    if (*by_columns) {
        for (std::uint32_t r = 0; r < length; ++r)
            for (std::uint32_t line : selected)
                if (auto refused = copy(value(line, r))) return std::unexpected(*refused);
    } else {
        for (std::uint32_t line : selected)
            for (std::uint32_t i = 0; i < length; ++i)
                if (auto refused = copy(value(line, i))) return std::unexpected(*refused);
    }
    return result;
}

}  // namespace gridmint::calculation::functions::modern_array
