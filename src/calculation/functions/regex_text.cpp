/*
 * Runs the three regex functions on top of the shared engine: prepare_regex turns a pattern into a
 * prepared form, regex_find_at returns capture spans as byte offsets into the subject, and the
 * code here turns those spans into a logical, an array or a rewritten text. In a span list, slot 0
 * is the whole match and the later slots are the groups, which may be unset. Replacement expands
 * its template once per selected match into a BoundedText, so the size limit is tested at each
 * append. Integer and case arguments share one conversion, which truncates before it checks the
 * range.
 */
#include "calculation/functions/regex_text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/regex_common.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

std::expected<bool, Kind> case_argument(const EvaluationContext& context,
                                        const EvaluationFrame& frame, std::span<const Expr> args,
                                        std::size_t i) {
    if (argument_absent(args, i)) return false;
    return regex_case_value(context, evaluate_scalar(context, frame, args[i]).value);
}

// Output bounded by max_text_bytes.
class BoundedText {
public:
    explicit BoundedText(std::uint64_t limit) : limit_(limit) {}
    bool append(std::string_view chunk) {
        // The test comes before the append, so a refused chunk leaves the text as it was. A total
        // equal to the limit is still accepted.
        if (out_.size() + chunk.size() > limit_) return false;
        out_ += chunk;
        return true;
    }
    // Moves the text out, so it is called once, after the last append.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::uint64_t limit_;
};

// ASCII digits as a number; none when empty or 2^64 or more.
std::optional<std::uint64_t> decimal_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests whether value * 10 + d would pass 2^64 - 1 without computing it. With value
        // 1844674407370955161, digit 5 gives exactly the maximum and passes, while digit 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Holds only references and views, so the prepared regex, the subject and the template must
// outlive it and stay unmoved while it is in use.
struct Replacement {
    const EvaluationContext& context;
    const EvaluationFrame& frame;
    const PreparedRegex& prepared;
    std::string_view subject;
    std::string_view templ;

    std::optional<Kind> append_group(BoundedText& out, const CaptureSpans& spans,
                                     std::uint64_t group) const {
        // The group number is compared as a 64-bit value before it indexes the spans. A number
        // beyond the pattern's groups and a group that took no part in the match both give
        // "#VALUE!".
        if (group >= spans.size() || !spans[group]) return Kind::Value;
        const auto [s, e] = *spans[group];
        if (!out.append(subject.substr(s, e - s))) return text_bytes_error;
        return std::nullopt;
    }

    std::optional<Kind> append_named(BoundedText& out, const CaptureSpans& spans,
                                     std::string_view name) const {
        if (name == "*MARK") return Kind::Value;
        auto found = prepared.capture_names.find(name);
        if (found == prepared.capture_names.end()) return Kind::Value;
        if (auto failed = charge_work(context, frame, found->second.size())) return failed;
        // One name can stand for several group numbers. The first one in list order that is set
        // supplies the text; if none is set the result is "#VALUE!".
        for (std::uint32_t group : found->second)
            if (group < spans.size() && spans[group]) return append_group(out, spans, group);
        return Kind::Value;
    }

    // The template expanded for one match.
    std::optional<Kind> expand(BoundedText& out, const CaptureSpans& spans) const {
        if (auto failed = charge_work(context, frame, templ.size())) return failed;
        // Slot 0 is dereferenced without a test, so the spans passed in must belong to a real
        // match.
        const auto [match_start, match_end] = *spans[0];
        std::size_t at = 0;
        while (true) {
            // Each pass copies the literal text up to the next "$", handles one item and moves
            // `at` past it. For "a$1b" the first pass writes "a" and group 1 and sets `at` to 3;
            // the second writes "b", finds no "$" and returns.
            const std::size_t dollar = templ.find('$', at);
            if (!out.append(templ.substr(
                    at, dollar == std::string_view::npos ? std::string_view::npos : dollar - at)))
                return text_bytes_error;
            if (dollar == std::string_view::npos) return std::nullopt;
            // A "$" as the last character has nothing to select, so a literal one must be written
            // "$$".
            if (dollar + 1 >= templ.size()) return Kind::Value;
            const char c = templ[dollar + 1];
            at = dollar + 2;
            std::string_view chunk;
            switch (c) {
                case '$':
                    chunk = "$";
                    break;
                case '&':
                    chunk = subject.substr(match_start, match_end - match_start);
                    break;
                case '`':
                    // Runs from the start of the subject, not from the end of the previous match,
                    // so with several matches it can repeat text already written.
                    chunk = subject.substr(0, match_start);
                    break;
                case '\'':
                    chunk = subject.substr(match_end);
                    break;
                case '_':
                    chunk = subject;
                    break;
                case '{':
                case '<': {
                    const std::size_t close = templ.find(c == '{' ? '}' : '>', at);
                    if (close == std::string_view::npos) return Kind::Value;
                    const std::string_view inner = templ.substr(at, close - at);
                    at = close + 1;
                    // Only the brace form reads numbers: "${1}" and "${+1}" are group 1, but
                    // "$<1>" looks for a group named "1". Braces whose content is not a 64-bit
                    // number, such as "${year}", fall through to the name lookup.
                    if (c == '{') {
                        const std::string_view digits =
                            inner.starts_with('+') ? inner.substr(1) : inner;
                        if (auto number = decimal_u64(digits)) {
                            if (auto failed = append_group(out, spans, *number)) return failed;
                            // The group text is already written, so this skips the shared append
                            // of `chunk` after the switch.
                            continue;
                        }
                    }
                    if (auto failed = append_named(out, spans, inner)) return failed;
                    continue;
                }
                default: {
                    if (c < '0' || c > '9') return Kind::Value;
                    // Takes the longest run of digits: "$12" is group 12 even when the pattern has
                    // fewer groups. To put a digit after group 1 the template needs "${1}2".
                    std::size_t end = dollar + 1;
                    while (end < templ.size() && templ[end] >= '0' && templ[end] <= '9') ++end;
                    auto number = decimal_u64(templ.substr(dollar + 1, end - dollar - 1));
                    if (!number) return Kind::Value;
                    at = end;
                    if (auto failed = append_group(out, spans, *number)) return failed;
                    continue;
                }
            }
            if (!out.append(chunk)) return text_bytes_error;
        }
    }
};

}  // namespace

std::expected<std::int64_t, Kind> regex_integer_value(const EvaluationContext& context,
                                                      const EvalValue& value) {
    GRIDMINT_TRY_BIND(number, runtime::coerce_to_number(value, context.text_reading()));
    if (!std::isfinite(*number)) return std::unexpected(Kind::Value);
    const double t = std::trunc(*number);
    // Both bounds are exact doubles, -2^63 included and 2^63 excluded, so the cast below cannot
    // overflow. The check follows the truncation, so -0.5 has already become zero.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
        return std::unexpected(Kind::Value);
    return static_cast<std::int64_t>(t);
}

std::expected<bool, Kind> regex_case_value(const EvaluationContext& context,
                                           const EvalValue& value) {
    GRIDMINT_TRY_BIND(number, regex_integer_value(context, value));
    if (*number != 0 && *number != 1) return std::unexpected(Kind::Value);
    return *number == 1;
}

std::expected<std::int64_t, Kind> regex_integer_argument(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         std::span<const Expr> args,
                                                         std::size_t i) {
    if (argument_absent(args, i)) return 0;
    return regex_integer_value(context, evaluate_scalar(context, frame, args[i]).value);
}

EvalValue regextest(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::string_view text, std::string_view pattern, bool caseless) {
    auto prepared = prepare_regex(context, frame, pattern, caseless);
    if (!prepared) return EvalValue::error(prepared.error());
    auto found = regex_find_at(*prepared, context, frame, text, true, 1);
    if (!found) return EvalValue::error(found.error());
    // Tests whether a match was found, not its length, so a pattern that matches the empty string
    // gives true.
    return EvalValue::logical(!found->empty());
}

std::expected<ArrayValue, Kind> regexextract(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(text, text_argument(context, frame, args[0]));
    GRIDMINT_TRY_BIND(pattern, text_argument(context, frame, args[1]));
    GRIDMINT_TRY_BIND(mode, regex_integer_argument(context, frame, args, 2));
    // Checked before the case argument is evaluated, so a bad mode is reported ahead of an error
    // in that argument.
    if (*mode < 0 || *mode > 2) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(caseless, case_argument(context, frame, args, 3));
    GRIDMINT_TRY_BIND(prepared, prepare_regex(context, frame, *pattern, *caseless));
    const auto& limits = context.options.limits;
    const bool all = *mode == 1;
    // With the limit at its maximum, the limit + 1 passed below would wrap to 0, so the search
    // then runs without a count.
    const bool unlimited =
        all && limits.max_array_cells == std::numeric_limits<std::uint64_t>::max();
    // Asks for one match more than may be returned, which separates a full result from an
    // excessive one: with a limit of 100, finding 100 fits and finding 101 fails the check below.
    GRIDMINT_TRY_BIND(found, regex_find_at(*prepared, context, frame, *text, !unlimited,
                                           all ? limits.max_array_cells + 1 : 1));
    if (found->empty()) return std::unexpected(Kind::NA);

    // The spans as Text values, after one charge of their total length.
    std::vector<CaptureSpan> chosen;
    if (*mode == 2) {
        // capture_slots includes the whole match, so a pattern without groups gives 0 here and
        // ends in the Calc error.
        const std::uint64_t groups = prepared->capture_slots - 1;
        if (groups == 0) return std::unexpected(Kind::Calc);
        if (groups > limits.max_array_cells) return std::unexpected(array_cells_error);
        chosen.assign(found->front().begin() + 1, found->front().end());
    } else {
        if (found->size() > limits.max_array_cells) return std::unexpected(array_cells_error);
        // The number of matches becomes a 32-bit row count below, so 2^32 or more is refused
        // first.
        if (found->size() >= (std::uint64_t{1} << 32)) return std::unexpected(Kind::Num);
        for (const CaptureSpans& spans : *found) chosen.push_back(spans[0]);
    }
    std::uint64_t total = 0;
    for (const CaptureSpan& span : chosen)
        if (span) total += span->second - span->first;
    // Charged before the substrings are copied, so an exhausted budget stops the work before those
    // texts are built.
    if (auto failed = charge_work(context, frame, total)) return std::unexpected(*failed);
    std::vector<EvalValue> values;
    values.reserve(chosen.size());
    for (const CaptureSpan& span : chosen) {
        // An unset group becomes an empty text here, unlike in a replacement template, where it is
        // an error.
        const std::size_t length = span ? span->second - span->first : 0;
        if (length > limits.max_text_bytes) return std::unexpected(text_bytes_error);
        values.push_back(EvalValue::text(span ? text->substr(span->first, length) : std::string()));
    }
    const auto count = static_cast<std::uint32_t>(values.size());
    if (*mode == 2) return array_without_decimals(std::move(values), 1, count);
    return array_without_decimals(std::move(values), count, 1);
}

EvalValue regexreplace(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::string text, std::string_view pattern, std::string_view replacement,
                       std::int64_t k, bool caseless) {
    const auto& limits = context.options.limits;
    auto prepared = prepare_regex(context, frame, pattern, caseless);
    if (!prepared) return EvalValue::error(prepared.error());
    // A positive k needs only the first k matches. Zero needs them all, and a negative k must know
    // the total before it can count back, so both search without a count.
    auto found = regex_find_at(*prepared, context, frame, text, k > 0,
                               k > 0 ? static_cast<std::uint64_t>(k) : 0);
    if (!found) return EvalValue::error(found.error());

    std::span<const CaptureSpans> selected = *found;
    if (k > 0) {
        // Fewer than k matches means that the k-th does not exist, and nothing is selected;
        // otherwise the last one found is the k-th.
        const bool reached = found->size() == static_cast<std::uint64_t>(k);
        selected = reached ? selected.subspan(found->size() - 1) : selected.first(0);
    } else if (k < 0) {
        // Negating as unsigned also works for the smallest 64-bit value, whose signed negation
        // would overflow. With 5 matches and k = -2, `back` is 2 and the match at index 3 is
        // chosen.
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(k);
        selected =
            back <= found->size() ? selected.subspan(found->size() - back, 1) : selected.first(0);
    }
    // The text is returned unchanged and the template is never expanded, so errors in the template
    // appear only when some match is replaced.
    if (selected.empty()) return EvalValue::text(std::move(text));
    const Replacement expansion{context, frame, *prepared, text, replacement};
    BoundedText out(limits.max_text_bytes);
    std::size_t at = 0;
    for (const CaptureSpans& spans : selected) {
        const auto [s, e] = *spans[0];
        // Copies the untouched text between the previous match and this one. The spans must be in
        // ascending order without overlap, since s - at is unsigned.
        if (!out.append(std::string_view(text).substr(at, s - at)))
            return EvalValue::error(text_bytes_error);
        if (auto failed = expansion.expand(out, spans)) return EvalValue::error(*failed);
        at = e;
    }
    if (!out.append(std::string_view(text).substr(at))) return EvalValue::error(text_bytes_error);
    return EvalValue::text(out.take());
}

}  // namespace gridmint::calculation::functions
