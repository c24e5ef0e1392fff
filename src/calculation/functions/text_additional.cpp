/*
 * Evaluates worksheet text functions and publishes them as a table of rows, each tying a name to
 * its parameters and its evaluator. Eager evaluators work on Values, lazy ones pull arguments from
 * an ArgumentView and so decide the reading order themselves, and CONCATENATE walks the argument
 * expressions. Texts are UTF-8, so work by character decodes first. Texts built here are measured
 * against max_text_bytes, and detected failures become error values. No state is kept between
 * calls.
 */
#include "calculation/functions/text_additional.hpp"

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/number_format_render.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/text.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/runtime/number_text.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
namespace u = base::unicode;

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page defines no character.
constexpr std::array<char32_t, 32> cp1252_high = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes 0x80 to 0x9F go through the table; the others equal their scalar values. So 0x80 gives
// U+20AC and 0x41 gives U+0041, while 0x81, 0 and anything above 0xFF give none.
std::optional<char32_t> cp1252_character(unsigned byte) {
    if (byte >= 0x80 && byte <= 0x9F) {
        const char32_t c = cp1252_high[byte - 0x80];
        if (c == 0) return std::nullopt;
        return c;
    }
    if (byte == 0 || byte > 0xFF) return std::nullopt;
    return static_cast<char32_t>(byte);
}

// The inverse of cp1252_character. U+20AC sits at index 0 of the table, so it returns 0x80; U+0081
// lies outside both identity ranges and is not in the table, so it returns none.
std::optional<unsigned> cp1252_byte(char32_t c) {
    if ((c >= 0x01 && c <= 0x7F) || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned>(c);
    for (unsigned i = 0; i < cp1252_high.size(); ++i)
        if (cp1252_high[i] != 0 && cp1252_high[i] == c) return 0x80 + i;
    return std::nullopt;
}

// The first scalar of a text; none for an empty or malformed start.
std::optional<u::Decoded> first_character(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return u::decode_utf8(text, 0);
}

EvalValue limited(const EvaluationContext& context, std::string text) {
    if (text.size() > context.options.limits.max_text_bytes) return error(text_bytes_error);
    return EvalValue::text(std::move(text));
}

// CHAR and UNICHAR: the number is checked against the code page's range after it is read.
template <bool unicode>
EvalValue character(const Values& v) {
    const double n = v[0];
    const double high = unicode ? 1114111.0 : 255.0;
    // The untruncated number is tested, so CHAR(255.5) is an error while CHAR(65.9) truncates to
    // 65. The negated form also turns away NaN, which has no defined cast to an integer.
    if (!(n >= 1.0 && n <= high)) return error(Kind::Value);
    const auto value = static_cast<std::uint32_t>(std::trunc(n));
    std::optional<char32_t> c;
    if (unicode) {
        // Surrogates are not scalar values and have no valid UTF-8 form, so they leave c empty and
        // end in the value error below.
        if (value < 0xD800 || value > 0xDFFF) c = static_cast<char32_t>(value);
    } else {
        c = cp1252_character(value);
    }
    if (!c) return error(Kind::Value);
    std::string out;
    u::append_utf8(out, *c);
    return limited(v.context(), std::move(out));
}

// CODE and UNICODE: the first character of the text.
template <bool unicode>
EvalValue code(const Values& v) {
    auto first = first_character(v.text(0));
    if (!first) return error(Kind::Value);
    if (unicode) return EvalValue::number(static_cast<double>(first->scalar));
    auto byte = cp1252_byte(first->scalar);
    if (!byte) return error(Kind::Value);
    return EvalValue::number(static_cast<double>(*byte));
}

// The text and both separators are read before either separator is tested.
EvalValue numbervalue(const Values& v) {
    const std::string& t = v.text(0);
    auto decimal_char = first_character(v.text(1));
    auto group_char = first_character(v.text(2));
    // Only the first character of each separator counts. Equal separators are refused because the
    // loop below could not tell a decimal point from a group mark.
    if (!decimal_char || !group_char || decimal_char->scalar == group_char->scalar)
        return error(Kind::Value);
    const auto charge_one = [&v] { return charge_iteration(v.context(), v.frame()); };

    std::string number;
    bool decimal_seen = false, exponent_seen = false, only_space = true;
    std::size_t offset = 0;
    // Copies t into number, turning the decimal separator into a point and dropping group marks
    // and white space. With the default separators, "1,234.5 %" becomes "1234.5%".
    while (offset < t.size()) {
        if (auto failed = charge_one()) return error(*failed);
        auto decoded = u::decode_utf8(t, offset);
        if (!decoded) return error(Kind::Value);
        const char32_t c = decoded->scalar;
        offset += decoded->length;
        // The separators are tested before the other classes, so a space given as group separator
        // counts as a group mark, not as white space. Neither separator may follow a decimal
        // separator or an exponent.
        if (c == decimal_char->scalar) {
            if (decimal_seen || exponent_seen) return error(Kind::Value);
            number += '.';
            decimal_seen = true;
        } else if (c == group_char->scalar) {
            if (decimal_seen || exponent_seen) return error(Kind::Value);
        } else if (c == U'\t' || c == U'\n' || c == U'\r' || c == U' ') {
            // Skipping the rest of the body keeps only_space true, which is how a text of white
            // space alone (0) is told from one of group marks alone (an error).
            continue;
        } else if ((c >= U'0' && c <= U'9') || c == U'(' || c == U')' || c == U'+' || c == U'-' ||
                   c == U'%') {
            number += static_cast<char>(c);
        } else if (c == U'E' || c == U'e') {
            number += static_cast<char>(c);
            exponent_seen = true;
        } else {
            return error(Kind::Value);
        }
        only_space = false;
    }
    if (number.empty()) return only_space ? EvalValue::number(0) : error(Kind::Value);
    std::size_t percents = 0;
    // Trailing percent signs each divide the result by 100 later: "50%%" gives 0.005. One anywhere
    // else stays in number and makes the parse fail.
    while (!number.empty() && number.back() == '%') {
        number.pop_back();
        ++percents;
    }
    std::string_view rest = number;
    bool negate = false;
    // Brackets around the number negate it, and percent signs must stand outside them: "(5)%"
    // gives -0.05.
    if (!rest.empty() && rest.front() == '(') {
        if (rest.size() < 2 || rest.back() != ')') return error(Kind::Value);
        rest = rest.substr(1, rest.size() - 2);
        // A sign inside brackets is refused here because parse_plain_decimal would accept it.
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
            return error(Kind::Value);
        negate = true;
    }
    auto parsed = parse_plain_decimal(rest);
    if (!parsed) return error(Kind::Value);
    double x = negate ? -*parsed : *parsed;
    for (std::size_t i = 0; i < percents; ++i) {
        if (auto failed = charge_one()) return error(*failed);
        x /= 100.0;
    }
    return EvalValue::number(x);
}

EvalValue clean(const Values& v) {
    const std::string& t = v.text(0);
    std::string out;
    out.reserve(t.size());
    // Without the cast, a signed char would make the bytes of multi-byte UTF-8 sequences negative,
    // and they would be dropped as control characters.
    for (char c : t)
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    return limited(v.context(), std::move(out));
}

// Each argument is read as one text, in order; the first error ends the call.
EvalValue concatenate(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args) {
    const std::uint64_t limit = context.options.limits.max_text_bytes;
    std::string out;
    for (const Expr& arg : args) {
        auto chunk = text_argument(context, frame, arg);
        if (!chunk) return error(chunk.error());
        if (out.size() + chunk->size() > limit) return error(text_bytes_error);
        out += *chunk;
    }
    return EvalValue::text(std::move(out));
}

// The value's error ends the call before the decimals are read.
EvalValue dollar(ArgumentView& a) {
    GRIDMINT_ARG(v, a.scalar(0));
    double x = 0;
    if (v->is_error()) return *v;
    if (v->is_number())
        x = v->as_number();
    else if (v->is_logical())
        x = v->as_logical() ? 1 : 0;
    else if (v->is_text()) {
        auto parsed = runtime::read_number_text(v->as_text(), a.context().text_reading());
        if (!parsed) return error(Kind::Value);
        x = *parsed;
    }
    GRIDMINT_ARG(decimals, a.number(1));
    auto rendered = render_decimal_places(x, saturating_i32(*decimals), true);
    if (!rendered) return error(rendered.error());
    // The sign is carried by the brackets, not by a minus: a magnitude of 1.50 flagged negative
    // becomes "($1.50)".
    std::string text = "$" + rendered->magnitude;
    if (rendered->negative) text = "(" + text + ")";
    return limited(a.context(), std::move(text));
}

// The byte ranges of the delimiter's occurrences, from the left, non-overlapping.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view text,
                                                             std::string_view delimiter,
                                                             bool caseless) {
    // The delimiter must not be empty: both searches advance by its length and would never end.
    // text_before_after handles the empty delimiter itself.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (!caseless) {
        for (std::size_t at = text.find(delimiter); at != std::string_view::npos;
             at = text.find(delimiter, at + delimiter.size()))
            found.emplace_back(at, at + delimiter.size());
        return found;
    }
    // Holds the byte offset of each character plus the end of the text, so k characters from i
    // span starts[i] to starts[i + k]. A byte that does not decode counts as one character.
    std::vector<std::size_t> starts;
    for (std::size_t offset = 0; offset < text.size();) {
        starts.push_back(offset);
        auto decoded = u::decode_utf8(text, offset);
        offset += decoded ? decoded->length : 1;
    }
    starts.push_back(text.size());
    std::size_t k = 0;
    for (std::size_t offset = 0; offset < delimiter.size(); ++k) {
        auto decoded = u::decode_utf8(delimiter, offset);
        offset += decoded ? decoded->length : 1;
    }
    const std::string lowered = u::to_lower_final_sigma(delimiter);
    const std::size_t characters = starts.size() - 1;
    // Each window of k characters is lower-cased on its own, so a match has as many characters as
    // the delimiter. The bound is a sum because characters - k would wrap around for a delimiter
    // longer than the text.
    for (std::size_t i = 0; i + k <= characters;) {
        const std::size_t s = starts[i], e = starts[i + k];
        if (u::to_lower_final_sigma(text.substr(s, e - s)) == lowered) {
            found.emplace_back(s, e);
            i += k;
        } else {
            ++i;
        }
    }
    return found;
}

// TEXTAFTER and TEXTBEFORE: the instance and the match mode are checked as they are read;
// the value for a missing instance is read only when the instance is missing.
template <bool after>
EvalValue text_before_after(ArgumentView& a) {
    GRIDMINT_ARG(t, a.text(0));
    GRIDMINT_ARG(delimiter, a.text(1));
    GRIDMINT_ARG(read_instance, a.number(2));
    const double instance = std::trunc(*read_instance);
    GRIDMINT_ARG(mode, a.number(3));
    const bool caseless = std::trunc(*mode) == 1;
    GRIDMINT_ARG(match_end, a.logical(4));
    std::pair<std::size_t, std::size_t> chosen;
    // An empty delimiter matches at the edge the count starts from. A positive instance picks the
    // start, so TEXTAFTER returns the whole text and TEXTBEFORE an empty one; a negative instance
    // does the reverse.
    if (delimiter->empty()) {
        chosen = instance > 0 ? std::pair<std::size_t, std::size_t>{0, 0}
                              : std::pair<std::size_t, std::size_t>{t->size(), t->size()};
    } else {
        auto found = occurrences(*t, *delimiter, caseless);
        // The far edge of the text counts as one more, empty occurrence. In "a-b" with "-",
        // instance 2 then selects the end, so TEXTBEFORE returns "a-b" and TEXTAFTER an empty
        // text.
        if (*match_end) {
            if (instance > 0)
                found.emplace_back(t->size(), t->size());
            else
                found.insert(found.begin(), {0, 0});
        }
        const double wanted = std::fabs(instance);
        // Compared as double, so that a huge instance takes this branch and is never cast to
        // std::size_t.
        if (wanted > static_cast<double>(found.size())) {
            GRIDMINT_ARG(if_not_found, a.scalar(5));
            return std::move(*if_not_found);
        }
        const auto n = static_cast<std::size_t>(wanted);
        // The parameter check keeps the instance away from 0, so n is at least 1. In "a-b-c" the
        // ranges are (1, 2) and (3, 4): instance -1 picks index 2 - 1, and TEXTAFTER returns "c".
        chosen = instance > 0 ? found[n - 1] : found[found.size() - n];
    }
    std::string out = after ? t->substr(chosen.second) : t->substr(0, chosen.first);
    return limited(a.context(), std::move(out));
}

// An empty cell is 0, as in arithmetic.
EvalValue value(const Values& v) {
    const EvalValue& given = v.value(0);
    if (given.is_blank()) return EvalValue::number(0);
    auto t = runtime::coerce_to_text(given);
    if (!t) return error(t.error());
    auto parsed = runtime::read_number_text(*t, v.context().text_reading());
    if (!parsed) return error(Kind::Value);
    return EvalValue::number(*parsed);
}

// The format is read and checked before the value.
EvalValue valuetotext(ArgumentView& a) {
    GRIDMINT_ARG(format, a.number(1));
    const bool strict = std::trunc(*format) == 1;
    GRIDMINT_ARG(given, a.scalar(0));
    auto rendered = value_to_text(*given, strict);
    if (!rendered) return error(rendered.error());
    return limited(a.context(), std::move(*rendered));
}

// A number whose whole part is not zero (an instance counts from either end).
constexpr bool whole_part_not_zero(double x) {
    // -0.5 and 0.5 truncate to 0 and are refused, while -1.5 passes and counts as -1.
    return x <= -1 || x >= 1;
}
// A number whose whole part is 0 or 1.
constexpr bool whole_part_zero_or_one(double x) {
    // Agrees with the std::trunc applied when these arguments are used: -0.9 passes as 0 and 1.9
    // as 1.
    return x > -1 && x < 2;
}

// clang-format off
constexpr Parameters before_after_parameters{
    text(), text(), number().absent(1).checked(whole_part_not_zero, Kind::Value),
    number().omitted(0).checked(whole_part_zero_or_one, Kind::Value), logical().omitted(false),
    deferred().absent(not_available_literal)};

constexpr FunctionDescriptor family_rows[] = {
    row("CHAR", arity(1), {number()}, eager(character<false>)),
    row("CLEAN", arity(1), {text()}, eager(clean)),
    row("CODE", arity(1), {text()}, eager(code<false>)).tier(9),
    row("CONCATENATE", arity(1, 255), uniform(collected()), nodes(concatenate)),
    row("DOLLAR", arity(1, 2), {scalar(), number().omitted(2)}, lazy(dollar)),
    row("NUMBERVALUE", arity(1, 3),
        {text(), text().omitted(text_literal(".")), text().omitted(text_literal(","))},
        eager(numbervalue)).tier(9),
    row("TEXTAFTER", arity(2, 6), before_after_parameters, lazy(text_before_after<true>)),
    row("TEXTBEFORE", arity(2, 6), before_after_parameters, lazy(text_before_after<false>)),
    row("UNICHAR", arity(1), {number()}, eager(character<true>)),
    row("UNICODE", arity(1), {text()}, eager(code<true>)),
    row("VALUE", arity(1), {scalar()}, eager(value)),
    row("VALUETOTEXT", arity(1, 2),
        {scalar(), number().omitted(false).checked(whole_part_zero_or_one, Kind::Value)},
        lazy(valuetotext)),
};
// clang-format on

}  // namespace

// Screens the first character after an optional sign, then hands the whole text, sign included, to
// parse_number_text. The screen turns away words such as "inf", a second sign and leading white
// space before the parser sees them.
std::optional<double> parse_plain_decimal(std::string_view text) noexcept {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.'))
        return std::nullopt;
    auto parsed = runtime::parse_number_text(text);
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    return parsed;
}

std::span<const FunctionDescriptor> text_additional_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
