/*
 * Turns arrays into text and text into arrays, and connects the REGEX functions to their argument
 * readers. A TEXTSPLIT call reads all its arguments first, splits the text into rows, splits each
 * row into columns and pads short rows to a rectangle. Work charges and cancellation polls run
 * along the way, and a failed one ends the call with its error kind. REGEXEXTRACT and TEXTSPLIT
 * have two entries, one for the whole array and one for its top-left value.
 */
#include "calculation/functions/text_split.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/regex_text.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/text.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
namespace u = base::unicode;

// A byte that does not decode counts as one character. split_by_delimiters steps through its text
// by the same rule and uses these counts as offsets into its table of starts, so the two must stay
// alike.
std::uint64_t character_count(std::string_view text) {
    std::uint64_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = u::decode_utf8(text, at);
        at += decoded ? decoded->length : 1;
        ++count;
    }
    return count;
}

// The charge of an argument's array and its first fatal error.
std::optional<Kind> charge_array(const EvaluationContext& context, const EvaluationFrame& frame,
                                 const ArrayValue& array) {
    if (auto failed = charge_work(context, frame, std::uint64_t{array.rows} * array.columns))
        return failed;
    for (const EvalValue& v : array.values) {
        if (auto stop = poll_cancellation(frame)) return stop;
        // Other errors stay in the array as ordinary values for the caller to deal with.
        if (v.is_error() && is_fatal_error(v.as_error())) return v.as_error();
    }
    return std::nullopt;
}

// The array of an argument, after the charge of its cells and with its first fatal error.
std::expected<ArrayValue, Kind> charged_array(const EvaluationContext& context,
                                              const EvaluationFrame& frame, const Expr& node) {
    GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, node));
    if (auto failed = charge_array(context, frame, *array)) return std::unexpected(*failed);
    return array;
}

// The array is charged before the format is read.
EvalValue arraytotext(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    GRIDMINT_ARG(whole, a.array(0));
    const ArrayValue* array = *whole;
    if (auto failed = charge_array(context, frame, *array)) return EvalValue::error(*failed);
    GRIDMINT_ARG(format, a.number(1));
    const double f = std::trunc(*format);
    if (f != 0 && f != 1) return EvalValue::error(Kind::Value);
    const bool strict = f == 1;
    const std::uint64_t limit = context.options.limits.max_text_bytes;
    std::string out;
    // Refuses a chunk that would pass the limit and leaves out unchanged, so each call site must
    // test the result.
    auto append = [&](std::string_view chunk) {
        if (out.size() + chunk.size() > limit) return false;
        out += chunk;
        return true;
    };
    if (strict && !append("{")) return EvalValue::error(text_bytes_error);
    // A 2 by 2 array of the numbers 1 to 4 reads "{1,2;3,4}" in strict form and "1, 2, 3, 4"
    // otherwise, where row and column breaks look alike.
    const std::string_view column_separator = strict ? "," : ", ";
    const std::string_view row_separator = strict ? ";" : ", ";
    for (std::uint32_t r = 0; r < array->rows; ++r) {
        if (auto stop = poll_cancellation(frame)) return EvalValue::error(*stop);
        if (r > 0 && !append(row_separator)) return EvalValue::error(text_bytes_error);
        for (std::uint32_t c = 0; c < array->columns; ++c) {
            if (c > 0) {
                if (auto stop = poll_cancellation(frame)) return EvalValue::error(*stop);
                if (!append(column_separator)) return EvalValue::error(text_bytes_error);
            }
            // Values are stored row by row; r is widened first so that the index cannot wrap in 32
            // bits.
            auto rendered =
                value_to_text(array->values[std::size_t{r} * array->columns + c], strict);
            if (!rendered) return EvalValue::error(rendered.error());
            if (!append(*rendered)) return EvalValue::error(text_bytes_error);
        }
    }
    if (strict && !append("}")) return EvalValue::error(text_bytes_error);
    return EvalValue::text(std::move(out));
}

// Reads argument i as a list of delimiters, one per array cell. An absent argument gives an empty
// list, which split_by_delimiters takes as "do not split". Empty delimiters are refused, so each
// entry holds at least one character.
std::expected<std::vector<SplitDelimiter>, Kind> evaluate_split_delimiters(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    std::size_t i) {
    std::vector<SplitDelimiter> delimiters;
    if (argument_absent(args, i)) return delimiters;
    GRIDMINT_TRY_BIND(array, charged_array(context, frame, args[i]));
    delimiters.reserve(array->values.size());
    for (const EvalValue& v : array->values) {
        GRIDMINT_TRY_BIND(text, runtime::coerce_to_text(v));
        if (text->empty()) return std::unexpected(Kind::Value);
        if (text->size() > context.options.limits.max_text_bytes)
            return std::unexpected(text_bytes_error);
        if (auto failed = charge_work(context, frame, 2 * std::uint64_t{text->size()}))
            return std::unexpected(*failed);
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        SplitDelimiter d;
        // The lower-case form and the count must be taken before the move below gives the contents
        // of *text away.
        d.lowered = u::to_lower(*text);
        d.characters = character_count(*text);
        d.text = std::move(*text);
        delimiters.push_back(std::move(d));
    }
    return delimiters;
}

// Reduces an array result to the one value a scalar caller gets. An empty array has no such value
// and becomes the Calc error.
EvalValue top_left(std::expected<ArrayValue, Kind> array) {
    if (!array) return EvalValue::error(array.error());
    if (array->values.empty()) return EvalValue::error(Kind::Calc);
    return std::move(array->values.front());
}

}  // namespace

// Scans text from left to right and cuts it at the longest delimiter matching at a position, so
// list order does not matter: "a--b" with "-" and "--" gives "a" and "b". "a,,b" with "," gives
// three fields, or two when ignore_empty is set. With no delimiters the whole text is the one
// field, whatever ignore_empty says.
std::expected<std::vector<std::string>, Kind> split_by_delimiters(
    const EvaluationContext& context, const EvaluationFrame& frame, std::string_view text,
    const std::vector<SplitDelimiter>& delimiters, bool ignore_empty, std::int64_t match_mode) {
    std::vector<std::string> fields;
    if (delimiters.empty()) {
        fields.emplace_back(text);
        return fields;
    }
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        auto decoded = u::decode_utf8(text, at);
        at += decoded ? decoded->length : 1;
    }
    const std::size_t count = starts.size();
    // The end offset lets starts[i + d.characters] be read for a delimiter that ends exactly at
    // the end of the text.
    starts.push_back(text.size());
    std::uint64_t cost = 0;
    // Sums the delimiter lengths in characters; the loop below charges this sum for each position
    // it visits. Overflow is tested before adding, since a wrapped total would undercharge.
    for (const SplitDelimiter& d : delimiters) {
        const std::uint64_t k = std::max<std::uint64_t>(d.characters, 1);
        if (cost > std::numeric_limits<std::uint64_t>::max() - k) return std::unexpected(Kind::Num);
        cost += k;
    }
    auto keep = [&](std::string_view field) {
        if (!ignore_empty || !field.empty()) fields.emplace_back(field);
    };
    std::size_t field_start = 0;
    std::size_t i = 0;
    while (i < count) {
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        if (auto failed = charge_work(context, frame, cost)) return std::unexpected(*failed);
        std::uint64_t longest = 0;  // characters of the longest match at i
        for (const SplitDelimiter& d : delimiters) {
            // The first test keeps the index into starts within range. The second skips delimiters
            // that could not beat the match already found.
            if (d.characters > count - i || d.characters <= longest) continue;
            const std::size_t s = starts[i], e = starts[i + d.characters];
            const std::string_view candidate = text.substr(s, e - s);
            const bool matches =
                match_mode == 0 ? candidate == d.text : u::to_lower(candidate) == d.lowered;
            if (matches) longest = d.characters;
        }
        if (longest == 0) {
            ++i;
            continue;
        }
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        keep(text.substr(field_start, starts[i] - field_start));
        field_start = starts[i + longest];
        i += longest;
    }
    // The rest after the last delimiter is a field too: a text ending in a delimiter yields a
    // final empty one unless ignore_empty is set, and an empty text yields one empty field or
    // none.
    keep(text.substr(field_start));
    return fields;
}

// Arguments are evaluated in their written order, so an earlier argument's error wins over a later
// one's. With "," for columns and ";" for rows, "a,b;c" is first cut into "a,b" and "c", then
// gives a first row of a and b and a second of c and the padding.
std::expected<ArrayValue, Kind> textsplit(const EvaluationContext& context,
                                          const EvaluationFrame& frame,
                                          std::span<const Expr> args) {
    const auto& limits = context.options.limits;
    GRIDMINT_TRY_BIND(text, text_argument(context, frame, args[0]));
    if (text->size() > limits.max_text_bytes) return std::unexpected(text_bytes_error);
    if (auto failed = charge_work(context, frame, text->size())) return std::unexpected(*failed);
    GRIDMINT_TRY_BIND(columns, evaluate_split_delimiters(context, frame, args, 1));
    GRIDMINT_TRY_BIND(rows, evaluate_split_delimiters(context, frame, args, 2));
    if (columns->empty() && rows->empty()) return std::unexpected(Kind::Value);
    bool ignore_empty = false;
    if (!argument_absent(args, 3)) {
        GRIDMINT_TRY_BIND(
            flag, runtime::coerce_to_logical(evaluate_scalar(context, frame, args[3]).value));
        ignore_empty = *flag;
    }
    GRIDMINT_TRY_BIND(mode, regex_integer_argument(context, frame, args, 4));
    if (*mode != 0 && *mode != 1) return std::unexpected(Kind::Value);
    // Short rows are padded with NA unless argument 5 is given. A given error is also accepted as
    // padding, except a fatal one, which ends the call.
    EvalValue pad = EvalValue::error(Kind::NA);
    if (!argument_absent(args, 5)) {
        pad = evaluate_scalar(context, frame, args[5]).value;
        if (pad.is_error() && is_fatal_error(pad.as_error()))
            return std::unexpected(pad.as_error());
        if (pad.is_text() && pad.as_text().size() > limits.max_text_bytes)
            return std::unexpected(text_bytes_error);
    }
    GRIDMINT_TRY_BIND(row_texts,
                      split_by_delimiters(context, frame, *text, *rows, ignore_empty, *mode));
    std::vector<std::vector<std::string>> table;
    table.reserve(row_texts->size());
    std::uint64_t width = 0, fields = 0;
    for (const std::string& row : *row_texts) {
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        GRIDMINT_TRY_BIND(split,
                          split_by_delimiters(context, frame, row, *columns, ignore_empty, *mode));
        width = std::max<std::uint64_t>(width, split->size());
        fields += split->size();
        table.push_back(std::move(*split));
    }
    const std::uint64_t height = table.size();
    // Reached when ignore_empty drops every field, for example with a text made only of
    // delimiters.
    if (height == 0 || width == 0) return std::unexpected(Kind::Calc);
    // Keeping both sides below 2^32 holds their product within 64 bits and makes the narrowing
    // casts at the end exact.
    if (height >= (std::uint64_t{1} << 32) || width >= (std::uint64_t{1} << 32))
        return std::unexpected(Kind::Num);
    const std::uint64_t cells = height * width;
    // Cells are charged before the reserve below, so that a refused size is never allocated.
    if (auto failed = charge_cells(context, frame, cells)) return std::unexpected(*failed);
    if (pad.is_text()) {
        // One copy of pad fills each cell without a field: for "a,b;c" that is 2 * 2 - 3 = 1. The
        // copied bytes are charged on top of the cells, and the bytes != 0 test guards the
        // division.
        const std::uint64_t copies = cells - fields, bytes = pad.as_text().size();
        if (bytes != 0 && copies > std::numeric_limits<std::uint64_t>::max() / bytes)
            return std::unexpected(Kind::Num);
        if (auto failed = charge_work(context, frame, copies * bytes))
            return std::unexpected(*failed);
    }
    std::vector<EvalValue> values;
    values.reserve(cells);
    for (std::vector<std::string>& row : table) {
        for (std::string& field : row) values.push_back(EvalValue::text(std::move(field)));
        // Moving the strings out leaves row.size() unchanged, so it still tells where the padding
        // starts.
        for (std::size_t c = row.size(); c < width; ++c) values.push_back(pad);
    }
    return array_without_decimals(std::move(values), static_cast<std::uint32_t>(height),
                                  static_cast<std::uint32_t>(width));
}

namespace {

// A scalar read of the REGEX functions' integers, as regex_integer_argument reads one.
std::expected<std::int64_t, Kind> integer_read(ArgumentView& a, std::size_t i) {
    GRIDMINT_TRY_BIND(value, a.scalar(i));
    return regex_integer_value(a.context(), *value);
}
std::expected<bool, Kind> case_read(ArgumentView& a, std::size_t i) {
    GRIDMINT_TRY_BIND(value, a.scalar(i));
    return regex_case_value(a.context(), *value);
}

EvalValue regex_test(ArgumentView& a) {
    GRIDMINT_ARG(text, a.text(0));
    GRIDMINT_ARG(pattern, a.text(1));
    GRIDMINT_ARG(caseless, case_read(a, 2));
    return regextest(a.context(), a.frame(), *text, *pattern, *caseless);
}

// The replacement is measured before the occurrence is read.
EvalValue regex_replace(ArgumentView& a) {
    GRIDMINT_ARG(text, a.text(0));
    GRIDMINT_ARG(pattern, a.text(1));
    GRIDMINT_ARG(replacement, a.text(2));
    if (replacement->size() > a.context().options.limits.max_text_bytes)
        return EvalValue::error(text_bytes_error);
    GRIDMINT_ARG(occurrence, integer_read(a, 3));
    GRIDMINT_ARG(caseless, case_read(a, 4));
    return regexreplace(a.context(), a.frame(), std::move(*text), *pattern, *replacement,
                        *occurrence, *caseless);
}

// REGEXEXTRACT and TEXTSPLIT: the top-left value where a scalar is wanted, the whole array
// where an array may be returned.
template <auto whole>
EvalValue first_value(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args) {
    // The array is built in full before its first value is taken, so an error that ends the build
    // at a later cell still ends the call.
    return top_left(whole(context, frame, args));
}
template <auto whole>
std::optional<std::expected<ArrayValue, Kind>> whole_array(const EvaluationContext& context,
                                                           const EvaluationFrame& frame,
                                                           std::span<const Expr> args) {
    // The optional returned here always holds a result; a failure travels in the expected inside
    // it.
    return whole(context, frame, args);
}

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("ARRAYTOTEXT", arity(1, 2), {array(), number().omitted(0)}, lazy(arraytotext)).tier(2),
    row("REGEXEXTRACT", arity(2, 4), {text(), text(), number().omitted(0), number().omitted(0)},
        nodes(first_value<regexextract>))
        .returns_array()
        .over_arrays(whole_array<regexextract>)
        .tier(2),
    row("REGEXREPLACE", arity(3, 5), {text(), text(), text(), scalar().omitted(0), scalar().omitted(0)},
        lazy(regex_replace)).tier(2),
    row("REGEXTEST", arity(2, 3), {text(), text(), scalar().omitted(0)}, lazy(regex_test)).tier(2),
    row("TEXTSPLIT", arity(2, 6),
        {text(), array(), array(), logical().omitted(false), number().omitted(0),
         scalar().omitted(not_available_literal)},
        nodes(first_value<textsplit>))
        .returns_array()
        .over_arrays(whole_array<textsplit>)
        .allows_omitted()
        .tier(2),
};
// clang-format on

}  // namespace

std::span<const FunctionDescriptor> text_split_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
