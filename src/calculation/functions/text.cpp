/*
 * Implements the text worksheet functions over UTF-8 strings. Formulas count in characters, here
 * Unicode scalars, while the strings are cut by bytes, so the slicing functions turn counts into
 * offsets with character_count and byte_offset_of first. Eager kernels get converted arguments
 * whose ranges the rows have checked; the lazy ones read an ArgumentView step by step, because an
 * early result or error must come before later arguments. Kernels that build text compare its size
 * with max_text_bytes, often before allocating it. The case-mapping and conversion helpers at the
 * end are also offered to other code.
 */
#include "calculation/functions/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
namespace u = base::unicode;

// Exclusive: a repeated text may have at most 32767 bytes.
constexpr std::uint64_t rept_byte_bound = 32768;

EvalValue text_bytes_error() {
    return error(resource_limit(CalculationLimitKind::TextBytes));
}

// A count or position after its sign check: toward zero, saturating.
std::uint64_t to_count(double value) {
    // The negated test sends NaN to 0 together with zero and negative values.
    if (!(value > 0)) return 0;
    // This literal rounds to 2 to the power 64 as a double, the first value that does not fit, so
    // each cast below is in range.
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Compares against the remaining room, since the sum itself would wrap before it could be tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Counts scalars, not bytes: "é" stored as one two-byte scalar counts 1.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    u::for_each_scalar(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

// The byte offset of character `n` (the text's size when it has fewer characters).
std::size_t byte_offset_of(std::string_view text, std::uint64_t n) {
    // For "aéb" and n = 2 the offset is 1 + 2 = 3. The walk stops at the end of the text, so a
    // saturated count costs no more than the text's length.
    std::size_t offset = 0;
    for (std::uint64_t i = 0; i < n && offset < text.size(); ++i) {
        auto decoded = u::decode_utf8(text, offset);
        // A byte that does not decode counts as one character; the step of at least 1 also
        // guarantees that the loop ends.
        offset += decoded ? decoded->length : 1;
    }
    return offset;
}

// The last step of kernels whose result is already built; it checks the size and moves the string
// into the value.
EvalValue limited(const EvaluationContext& context, std::string text) {
    if (text.size() > context.options.limits.max_text_bytes) return text_bytes_error();
    return EvalValue::text(std::move(text));
}

// CONCAT and TEXTJOIN: every value of the collected arguments, in order.
EvalValue join(const EvaluationContext& context, const EvaluationFrame& frame,
               std::span<const Expr> args, std::string_view delimiter, bool ignore_empty) {
    const std::uint64_t limit = context.options.limits.max_text_bytes;
    auto values = collect_argument_values(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!values) return error(values.error());
    std::string out;
    // Not the same as `out` being non-empty: with empty pieces kept, "" and "a" joined by "," must
    // give ",a", so an empty first piece has to count.
    bool appended = false;
    for (const CollectedValue& v : *values) {
        auto piece = runtime::coerce_to_text(v.value);
        if (!piece) return error(piece.error());
        if (ignore_empty && piece->empty()) continue;
        const std::uint64_t separator = appended ? delimiter.size() : 0;
        // Tested before appending, so `out` never grows past the limit.
        if (out.size() + separator + piece->size() > limit) return text_bytes_error();
        if (appended) out += delimiter;
        out += *piece;
        appended = true;
    }
    return EvalValue::text(std::move(out));
}

EvalValue concat(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    // Without a delimiter, keeping or skipping empty pieces makes no difference to the result.
    return join(context, frame, args, {}, false);
}

// The delimiter and the flag are read before the values are collected.
EvalValue textjoin(ArgumentView& a) {
    GRIDMINT_ARG(delimiter, a.text(0));
    GRIDMINT_ARG(ignore_empty, a.logical(1));
    // The first two nodes were read above; the row's minimum of three arguments keeps the subspan
    // in bounds.
    return join(a.context(), a.frame(), a.nodes().subspan(2), *delimiter, *ignore_empty);
}

// FIND and SEARCH: the texts are measured before the start is read.
template <bool case_sensitive>
EvalValue find(ArgumentView& a) {
    GRIDMINT_ARG(needle_text, a.text(0));
    GRIDMINT_ARG(haystack_text, a.text(1));
    if (std::max(needle_text->size(), haystack_text->size()) >
        a.context().options.limits.max_text_bytes)
        return text_bytes_error();
    GRIDMINT_ARG(s, a.number(2));
    // Refuses NaN as well as starts below 1, so the subtraction on the next step cannot wrap.
    if (!(*s >= 1)) return error(Kind::Value);
    const std::uint64_t start = to_count(*s) - 1;
    // SEARCH gets lower-cased sequences, in which one character may have become several scalars;
    // `sources` leads a match back to the character it came from.
    const SearchSequence needle = search_char_sequence(*needle_text, case_sensitive);
    const SearchSequence haystack = search_char_sequence(*haystack_text, case_sensitive);
    // A start just past the last character is still allowed: an empty needle in "abc" from 4 gives
    // 4, from 5 "#VALUE!".
    if (character_count(*haystack_text) < start) return error(Kind::Value);
    if (needle.characters.empty()) return EvalValue::number(static_cast<double>(start) + 1);
    // Turns the start from a character index into an index of the sequence. The binary search
    // works because `sources` never decreases.
    auto from = std::lower_bound(haystack.sources.begin(), haystack.sources.end(), start);
    if (!case_sensitive && criteria::is_wildcard_pattern(*needle_text)) {
        // SEARCH reads "*", "?" and "~" as criteria do; FIND compares them as characters.
        auto matching = matching_context(a.context(), a.frame());
        auto found = criteria::find_pattern(
            matching, criteria::compile_pattern(*needle_text),
            std::u32string_view(haystack.characters.data(), haystack.characters.size()),
            static_cast<std::size_t>(from - haystack.sources.begin()));
        if (!found) return error(found.error());
        if (!*found) return error(Kind::Value);
        // A match can begin at the very end of the sequence, where there is no source to look up;
        // the start is reported then.
        const std::size_t at =
            **found < haystack.sources.size() ? haystack.sources[**found] : start;
        return EvalValue::number(static_cast<double>(at) + 1);
    }
    const std::size_t n = needle.characters.size(), h = haystack.characters.size();
    // Adding n to q rather than subtracting it from h avoids wrapping when the needle is the
    // longer one.
    for (std::size_t q = static_cast<std::size_t>(from - haystack.sources.begin()); q + n <= h;
         ++q) {
        if (std::equal(needle.characters.begin(), needle.characters.end(),
                       haystack.characters.begin() + q))
            return EvalValue::number(static_cast<double>(haystack.sources[q]) + 1);
    }
    return error(Kind::Value);
}

// LEFT of "héllo" with 2 cuts at byte 3 and gives "hé". RIGHT turns its count into characters to
// skip: 5 - 2 = 3, which is byte 4, leaving "lo".
template <bool left>
EvalValue left_right(const Values& v) {
    const std::string& t = v.text(0);
    const std::uint64_t n = to_count(v[1]);
    if (left) return limited(v.context(), t.substr(0, byte_offset_of(t, n)));
    const std::uint64_t length = character_count(t);
    // A count of at least the whole length skips nothing, which also prevents the subtraction from
    // wrapping.
    return limited(v.context(), t.substr(byte_offset_of(t, length > n ? length - n : 0)));
}

EvalValue mid(const Values& v) {
    const std::string& t = v.text(0);
    // The row refuses a start below 1, so the count is at least 1 before the subtraction. A start
    // past the end gives the text's size and thus an empty result.
    const std::size_t begin = byte_offset_of(t, to_count(v[1]) - 1);
    const std::string_view rest = std::string_view(t).substr(begin);
    // The length is measured from `begin`, not from the start of the text: for "héllo", 2 and 3
    // the rest is "éllo", and its first three characters take 4 bytes, "éll".
    return limited(v.context(), std::string(rest.substr(0, byte_offset_of(rest, to_count(v[2])))));
}

// For "abcdef", start 3, count 2 and "X", s is 2 and end is 4, so "cd" goes and "abXef" remains.
EvalValue replace(const Values& v) {
    std::string old_text = v.text(0);
    const std::string& new_text = v.text(3);
    const std::uint64_t c = character_count(old_text);
    // A start past the end appends new_text.
    const std::uint64_t s = std::min(c, to_count(v[1]) - 1);
    // The count may be saturated, so a plain addition could wrap to an end before the start.
    const std::uint64_t end = std::min(c, saturating_add(s, to_count(v[2])));
    const std::size_t from = byte_offset_of(old_text, s), to = byte_offset_of(old_text, end);
    // The size is worked out ahead of the edit; the removed part lies inside the text, so the
    // subtraction cannot wrap.
    if (old_text.size() - (to - from) + new_text.size() > v.context().options.limits.max_text_bytes)
        return text_bytes_error();
    old_text.replace(from, to - from, new_text);
    return EvalValue::text(std::move(old_text));
}

EvalValue rept(const Values& v) {
    const std::string& t = v.text(0);
    const std::uint64_t n = to_count(v[1]);
    // Dividing instead of multiplying keeps the test free of overflow. For 3 bytes, n = 10922
    // gives 32767 / n = 3 and passes with 32766 bytes; n = 10923 gives 2 and fails. A count of 0
    // must skip the division.
    if (n != 0 && t.size() > (rept_byte_bound - 1) / n) return error(Kind::Value);
    const std::uint64_t bytes = t.size() * n;
    if (bytes > v.context().options.limits.max_text_bytes) return text_bytes_error();
    std::string out;
    out.reserve(bytes);
    // An empty text passes the bound with any count, so without the second condition a huge n
    // would spin without adding anything.
    for (std::uint64_t i = 0; i < n && !t.empty(); ++i) out += t;
    return EvalValue::text(std::move(out));
}

// An empty old text ends the call before the instance is read.
EvalValue substitute(ArgumentView& a) {
    const std::uint64_t limit = a.context().options.limits.max_text_bytes;
    GRIDMINT_ARG(t, a.text(0));
    GRIDMINT_ARG(old_text, a.text(1));
    GRIDMINT_ARG(new_text, a.text(2));
    // Searching for an empty text would match at each position without moving on, so the loops
    // below rely on this return.
    if (old_text->empty()) return limited(a.context(), std::move(*t));
    if (a.size() == 4) {
        GRIDMINT_ARG(instance, a.number(3));
        if (*instance < 1) return error(Kind::Value);
        const std::uint64_t k = to_count(*instance);
        std::uint64_t seen = 0;
        // The search resumes behind each occurrence, so matches do not overlap: "aa" in "aaaa" is
        // found at 0 and 2.
        for (std::size_t at = t->find(*old_text); at != std::string::npos;
             at = t->find(*old_text, at + old_text->size())) {
            // For "a-b-c", "-" and instance 2, the match at 1 is passed over and the one at 3
            // replaced.
            if (++seen < k) continue;
            if (t->size() - old_text->size() + new_text->size() > limit) return text_bytes_error();
            t->replace(at, old_text->size(), *new_text);
            return EvalValue::text(std::move(*t));
        }
        // Fewer occurrences than the instance asks for leave the text as it was.
        return limited(a.context(), std::move(*t));
    }
    // A first pass only counts, so the final size is known and checked before anything is
    // allocated.
    std::uint64_t count = 0;
    for (std::size_t at = t->find(*old_text); at != std::string::npos;
         at = t->find(*old_text, at + old_text->size()))
        ++count;
    // text - count * old + count * new; an overflow counts as too long.
    const std::uint64_t kept = t->size() - count * old_text->size();
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - kept;
    if (new_text->size() != 0 && count > room / new_text->size()) return text_bytes_error();
    if (kept + count * new_text->size() > limit) return text_bytes_error();
    std::string out;
    out.reserve(kept + count * new_text->size());
    std::size_t from = 0;
    // `from` marks the end of the last occurrence, both where the search goes on and where the
    // next unchanged stretch begins.
    for (std::size_t at = t->find(*old_text); at != std::string::npos;
         at = t->find(*old_text, from)) {
        out.append(*t, from, at - from);
        out += *new_text;
        from = at + old_text->size();
    }
    // Copies what follows the last occurrence, or the whole text when there was none.
    out.append(*t, from, std::string::npos);
    return EvalValue::text(std::move(out));
}

// Rebuilds the text from its words, so "  a  b " becomes "a b". Only the space character
// separates; tabs and line breaks stay inside words.
std::string trim_spaces(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ') ++end;
        // Trailing spaces end in an empty word, which must not add a separator.
        if (end > at) {
            if (!out.empty()) out += ' ';
            out.append(text.substr(at, end - at));
        }
        at = end;
    }
    return out;
}

constexpr bool not_negative(double x) {
    return !(x < 0);
}
// Compares before truncation, so a start of 0.5 is refused rather than rounded.
constexpr bool not_below_one(double x) {
    return !(x < 1);
}

// Adapts a function of context and one text to the eager signature, so the rows can pass a lambda
// as a template argument.
template <auto f>
EvalValue of_text(const Values& v) {
    return f(v.context(), v.text(0));
}

// A text, and a count of characters (1 when not written).
constexpr Parameters text_and_count{text(), number().absent(1).checked(not_negative, Kind::Value)};
// A text, a start from 1 and a count of characters.
constexpr Parameters text_start_count{text(), number().checked(not_below_one, Kind::Value),
                                      number().checked(not_negative, Kind::Value)};
// The text sought, the text searched and the start (1 when not written).
constexpr Parameters sought_searched_start{text(), text(), number().absent(1)};

// The byte forms (FINDB, LEFTB, ...) count bytes as these rows count characters in a
// single-byte language setting: they are these rows under other names.
// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("CONCAT", arity(1, 253), uniform(collected()), nodes(concat)),
    row("EXACT", arity(2), {text(), text()}, eager([](const Values& v) {
            // Compares the stored bytes, so case matters, and an accented letter in composed form
            // differs from its decomposed form.
            return EvalValue::logical(v.text(0) == v.text(1));
        })),
    row("FIND", arity(2, 3), sought_searched_start, lazy(find<true>)).alias("FINDB"),
    row("LEFT", arity(1, 2), text_and_count, eager(left_right<true>)).alias("LEFTB"),
    row("LEN", arity(1), {text()}, eager([](const Values& v) {
            return EvalValue::number(static_cast<double>(character_count(v.text(0))));
        })).alias("LENB"),
    row("MID", arity(3), text_start_count, eager(mid)).alias("MIDB"),
    row("PROPER", arity(1), {text()}, eager(of_text<[](const EvaluationContext& context, const std::string& t) {
            return limited(context, proper_case(t));
        }>)),
    row("REPLACE", arity(4),
        {text(), number().checked(not_below_one, Kind::Value),
         number().checked(not_negative, Kind::Value), text()},
        eager(replace)).alias("REPLACEB"),
    row("REPT", arity(2), {text(), number().checked(not_negative, Kind::Value)}, eager(rept)),
    row("RIGHT", arity(1, 2), text_and_count, eager(left_right<false>)).alias("RIGHTB"),
    row("SEARCH", arity(2, 3), sought_searched_start, lazy(find<false>)).alias("SEARCHB"),
    row("SUBSTITUTE", arity(3, 4), {text(), text(), text(), number()}, lazy(substitute)),
    row("TEXTJOIN", arity(3, 254), repeating({text(), logical()}, {collected()}), lazy(textjoin)),
    row("TRIM", arity(1), {text()}, eager(of_text<[](const EvaluationContext& context, const std::string& t) {
            return limited(context, trim_spaces(t));
        }>)),
    row("UPPER", arity(1), {text()}, eager(of_text<[](const EvaluationContext& context, const std::string& t) {
            // The limit is tested after the mapping, since changing case can change the number of
            // bytes.
            return limited(context, u::to_upper(t));
        }>)),
};
// clang-format on

}  // namespace

// Fills two vectors of equal length: the scalars to compare and, for each, the index of the
// character it came from. If a character lowers to two scalars, both get the same index, so the
// sources run 0, 0, 1 for it and its successor.
SearchSequence search_char_sequence(std::string_view text, bool case_sensitive) {
    SearchSequence sequence;
    sequence.characters.reserve(text.size());
    sequence.sources.reserve(text.size());
    std::size_t index = 0;
    std::string lowered;
    u::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (case_sensitive) {
            sequence.characters.push_back(c);
            sequence.sources.push_back(index);
        } else {
            // The buffer is shared by the whole walk and has to be emptied for each character.
            lowered.clear();
            u::append_lower(lowered, c);
            u::for_each_scalar(lowered, [&](char32_t part, std::size_t, std::size_t) {
                sequence.characters.push_back(part);
                sequence.sources.push_back(index);
            });
        }
        // Advances once per original character, however many scalars it produced.
        ++index;
    });
    return sequence;
}

// Upper-cases the first letter after anything that is neither letter nor digit and lower-cases the
// rest: "o'neil" becomes "O'Neil".
std::string proper_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool word_start = true;
    u::for_each_scalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        // Digits count as part of a word, so "2ND place" becomes "2nd Place": the 2 uses up the
        // word start.
        if (u::is_alphabetic(c) || u::is_numeric(c)) {
            if (word_start)
                u::append_upper(out, c);
            else
                u::append_lower(out, c);
            word_start = false;
        } else {
            out.append(text.substr(offset, length));
            word_start = true;
        }
    });
    return out;
}

// With `strict` a text is written as a quoted literal; the other kinds of value come out the same
// in both modes.
std::expected<std::string, Kind> value_to_text(const EvalValue& value, bool strict) {
    if (value.is_error()) {
        const Kind kind = value.as_error();
        // Resource limits and unsupported features must stay failures; other errors turn into
        // their literal, such as "#N/A".
        if (is_resource_limit(kind) || kind == Kind::Unsupported) return std::unexpected(kind);
        return std::string(error_literal(kind));
    }
    if (strict && value.is_text()) {
        std::string out = "\"";
        for (char c : value.as_text()) {
            // A quote inside the text is doubled, so a"b is written "a""b".
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
        return out;
    }
    return runtime::coerce_to_text(value);
}

// Views the constant table above, which lives as long as the program.
std::span<const FunctionDescriptor> text_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
