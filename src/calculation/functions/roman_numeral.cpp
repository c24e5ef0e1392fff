/*
 * Converts between Roman numeral text and numbers for two worksheet functions. Both directions
 * share one table of letters and values, ordered from largest to smallest. Reading scans the text
 * from its end and adds or subtracts each letter; writing works down the decimal places and
 * appends letters. Each kernel charges its character count to the frame's work budget, and the
 * rows at the end bind the kernels to their parameters and checks.
 */
#include "calculation/functions/roman_numeral.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "base/unicode.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// Paired by index with values. Even indexes hold the powers of ten and odd ones the fives between
// them; roman_numeral's index arithmetic depends on this order.
constexpr char letters[] = {'M', 'D', 'C', 'L', 'X', 'V', 'I'};
constexpr int values[] = {1000, 500, 100, 50, 10, 5, 1};
constexpr std::size_t arabic_character_limit = 255;
constexpr std::int64_t arabic_value_limit = 255000;

// Accepts either case and returns 0 for anything that is not a numeral letter, which arabic takes
// as its error signal.
int letter_value(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::size_t i = 0; i < 7; ++i)
        if (letters[i] == c) return values[i];
    return 0;
}

EvalValue arabic(const Values& read) {
    const EvaluationContext& context = read.context();
    const EvaluationFrame& frame = read.frame();
    const EvalValue& value = read.value(0);
    if (value.is_error()) return value;
    if (!value.is_text()) return error(Kind::Value);
    const std::string_view text = value.as_text();
    std::uint64_t characters = 0;
    base::unicode::for_each_scalar(text, [&](char32_t, std::size_t, std::size_t) { ++characters; });
    if (!charge_function_iterations(frame.work(), context.options.limits, characters))
        return error(resource_limit(CalculationLimitKind::FunctionIterations));
    // Counted before trimming, so surrounding white space uses up the limit too.
    if (characters > arabic_character_limit) return error(Kind::Value);
    std::string_view body = runtime::trim_white_space(text);
    if (body.empty()) return EvalValue::number(0);
    const bool negative = body.front() == '-';
    if (negative) body.remove_prefix(1);
    // A lone minus sign is an error, while blank text above gives 0.
    if (body.empty()) return error(Kind::Value);
    std::int32_t total = 0;
    int largest = 0;
    // Going right to left, a letter smaller than the largest seen so far is subtracted, otherwise
    // added. MCM runs 1000, 900, 1900; IIX gives 8.
    for (auto it = body.rbegin(); it != body.rend(); ++it) {
        const int v = letter_value(*it);
        if (v == 0) return error(Kind::Value);  // any other character, non-ASCII bytes included
        std::int32_t next = 0;
        if (v < largest ? __builtin_sub_overflow(total, v, &next)
                        : __builtin_add_overflow(total, v, &next))
            return error(Kind::Value);
        total = next;
        largest = std::max(largest, v);
    }
    if (total > arabic_value_limit) return error(Kind::Value);
    return EvalValue::number(negative ? -static_cast<double>(total) : total);
}

// Needs n from 0 to 3999: a thousands digit of 4 would index before the tables. Each pass leaves n
// below the current power, so the next quotient is a single digit.
std::string roman_numeral(int n, int form) {
    std::string out;
    for (int k = 0; k < 4; ++k) {
        const int power = values[2 * k];
        const int q = n / power;
        const int d = q % 5;
        if (d == 4) {
            // A digit of 9 subtracts from the next power of ten, a 4 from the five of its own
            // place.
            const int large = q == 4 ? 2 * k - 1 : 2 * k - 2;
            int small = 2 * k;
            const int reach[] = {1, 2, 3, 4};  // steps beyond the power letter
            const int needed_form[] = {1, 2, 3, 4};
            const int max_place[] = {2, 2, 1, 1};
            // Higher forms try ever smaller subtracted letters while the pair does not exceed n.
            // For 499, form 0 gives CDXCIX, form 1 LDVLIV and form 4 ID. max_place also keeps
            // candidate within the seven letters.
            for (int step = 0; step < 4; ++step) {
                if (form < needed_form[step] || k > max_place[step]) break;
                const int candidate = 2 * k + reach[step];
                if (values[large] - values[candidate] > n) break;
                small = candidate;
            }
            out += letters[small];
            out += letters[large];
            n -= values[large] - values[small];
        } else {
            if (q >= 5) out += letters[2 * k - 1];
            out.append(static_cast<std::size_t>(d), letters[2 * k]);
            n -= q * power;
        }
    }
    return out;
}

// Truncated before the range check: 3999.9999 is 3999.
constexpr bool roman_range(double n) {
    return std::isfinite(n) && n >= 0 && n <= 3999;
}

EvalValue roman(const Values& v) {
    const EvaluationContext& context = v.context();
    const EvaluationFrame& frame = v.frame();
    const double n = v[0];
    double form = 0;
    if (v.given(1)) {
        const EvalValue& raw = v.value(1);
        if (raw.is_logical()) {
            form = raw.as_logical() ? 0 : 4;
        } else {
            auto coerced = runtime::coerce_to_number(raw, context.text_reading());
            if (!coerced) return error(coerced.error());
            form = *coerced;
        }
        form = std::trunc(form);
        // Truncation comes first, so 4.9 counts as form 4; the negated test also rejects NaN.
        if (!(form >= 0 && form <= 4)) return error(Kind::Value);
    }
    std::string text = roman_numeral(static_cast<int>(n), static_cast<int>(form));
    if (text.size() > context.options.limits.max_text_bytes)
        return error(resource_limit(CalculationLimitKind::TextBytes));
    if (!charge_function_iterations(frame.work(), context.options.limits, text.size()))
        return error(resource_limit(CalculationLimitKind::FunctionIterations));
    return EvalValue::text(std::move(text));
}

constexpr FunctionDescriptor family_rows[] = {
    row("ARABIC", arity(1), {scalar()}, eager(arabic)).tier(3),
    // The form: 0 (TRUE) the classic numeral to 4 (FALSE) the shortest.
    row("ROMAN", arity(1, 2), {integer().checked(roman_range, Kind::Value), scalar().absent(0)},
        eager(roman))
        .tier(3),
};

}  // namespace

std::span<const FunctionDescriptor> roman_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
