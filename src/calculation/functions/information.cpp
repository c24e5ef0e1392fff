/*
 * Supplies the worksheet functions that tell something about a value or a reference, as a constant
 * table of rows handed out by information_rows. The value members share one path:
 * classify_argument for a scalar or classify_elements for an array obtains the values, and
 * classify_value decides the answer for each. The reference members resolve their argument to a
 * list of areas instead and inspect that list or the stored cell behind it. Errors that is_fatal
 * picks out travel through both paths unchanged. The functions keep no state between calls.
 */
#include "calculation/functions/information.hpp"

#include <cmath>
#include <string>

#include "base/ascii.hpp"
#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

using enum Classification;

// Counted in UTF-16 units on the displayed formula, its leading "=" included; a text of exactly
// this length is still returned.
constexpr std::uint64_t formula_text_unit_limit = 8192;

// Errors that no member may turn into an answer. Without this test ISERROR would report TRUE, and
// ISREF FALSE, for a calculation that was merely cut short.
bool is_fatal(Kind kind) {
    return is_resource_limit(kind) || kind == Kind::Unsupported;
}

EvalValue logical(bool value) {
    return EvalValue::logical(value);
}

// The ERROR.TYPE number of an error kind; a kind without a number gives none, and classify_value
// then returns the error itself.
std::optional<double> error_type_number(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return 1;
        case Kind::Div0:
            return 2;
        case Kind::Value:
            return 3;
        case Kind::Ref:
            return 4;
        case Kind::Name:
            return 5;
        case Kind::Num:
            return 6;
        case Kind::NA:
            return 7;
        default:
            return std::nullopt;
    }
}

// Whether the integer part of |n| is even; magnitudes from 2^63 on count as odd.
bool integer_part_is_even(double n) {
    const double magnitude = std::fabs(n);
    // Written as a negated "less than" so that NaN fails it too. It must precede the cast, which
    // is undefined for values that std::int64_t cannot hold.
    if (!(magnitude < 9223372036854775808.0)) return false;
    // The cast drops the fraction and fabs has dropped the sign: -2.7 becomes 2 and is even, 3.9
    // becomes 3 and is odd.
    return static_cast<std::int64_t>(magnitude) % 2 == 0;
}

// A SpanArea whose first and last sheet are the same counts as a single-sheet area, so callers
// that pass this test must still be ready for either alternative of the variant.
bool spans_sheets(const runtime::ReferenceArea& area) {
    const auto* span = std::get_if<runtime::SpanArea>(&area);
    return span != nullptr && span->sheets.first != span->sheets.last;
}

// Tells three outcomes of the resolution apart: an error, no reference at all, and a list of
// areas. One area across several sheets is enough to make the answer FALSE.
EvalValue is_reference(const EvaluationContext& context, const EvaluationFrame& frame,
                       const Expr& arg) {
    auto list = resolve_sheet_span(context, frame, arg);
    // An ordinary error means that the argument is not a usable reference, which is an answer
    // (FALSE) and not a failure; only a fatal error is passed on.
    if (!list) return is_fatal(list.error()) ? EvalValue::error(list.error()) : logical(false);
    if (!*list) return logical(false);
    for (const auto& area : **list)
        if (spans_sheets(area)) return logical(false);
    return logical(true);
}

// A stored formula as the user sees it: without the "_xlfn." and "_xlws." prefixes that
// the file format puts before newer function names (ASCII case ignored, any run of them),
// outside text literals and quoted sheet names.
std::string displayed_formula(std::string_view stored) {
    // Length of the prefix that starts at `i`, or 0, which also ends the loop that skips a run of
    // prefixes.
    auto prefix_at = [&](std::size_t i) -> std::size_t {
        for (std::string_view prefix : {std::string_view("_xlfn."), std::string_view("_xlws.")})
            if (base::ascii::equal_ignore_case(stored.substr(i, prefix.size()), prefix))
                return prefix.size();
        return 0;
    };
    // Characters that can continue a name. A prefix right after one of them is part of a longer
    // name and stays, as in "my_xlfn.x".
    auto in_word = [](char c) {
        return base::ascii::is_letter(c) || base::ascii::is_digit(c) || c == '_' || c == '.';
    };
    std::string shown = "=";
    shown.reserve(stored.size() + 1);
    char quote = 0;  // the mark of the literal or name being read; a doubled one reopens it
    std::size_t brackets = 0;  // inside a structured reference, "'" escapes the next character
    for (std::size_t i = 0; i < stored.size();) {
        const char c = stored[i];
        // Prefixes are dropped only at the start of a word, outside quotes and brackets. For
        // "_xlfn._xlws.SORT(A1)" the run skips 6 + 6 characters and the result is "=SORT(A1)".
        if (quote == 0 && brackets == 0 && (i == 0 || !in_word(stored[i - 1]))) {
            std::size_t skipped = 0;
            while (const std::size_t length = prefix_at(i + skipped)) skipped += length;
            if (skipped != 0) {
                i += skipped;
                continue;
            }
        }
        // The escaped character is copied together with its "'" so that an escaped bracket does
        // not change the depth: in "T['[x]" the final "]" brings it back to 0.
        if (quote == 0 && brackets > 0 && c == '\'' && i + 1 < stored.size()) {
            shown.append(stored.substr(i, 2));
            i += 2;
            continue;
        }
        // Brackets nest, hence a count and not a flag. Brackets inside quotes are plain text, and
        // quote marks inside brackets open no literal.
        if (quote == 0 && c == '[')
            ++brackets;
        else if (quote == 0 && c == ']' && brackets > 0)
            --brackets;
        else if (quote == 0 && brackets == 0 && (c == '"' || c == '\''))
            quote = c;
        else if (c == quote)
            quote = 0;
        shown.push_back(c);
        ++i;
    }
    return shown;
}

// ISFORMULA (`text` false) and FORMULATEXT (`text` true) of the top-left cell of one
// single-sheet area.
EvalValue formula_of_cell(const EvaluationContext& context, const EvaluationFrame& frame,
                          const Expr& arg, bool text) {
    // Errors from resolving the argument are returned for ISFORMULA as well, and an argument that
    // is no reference gives #REF!, where ISREF would answer FALSE.
    auto list = resolve_sheet_span(context, frame, arg);
    if (!list) return EvalValue::error(list.error());
    if (!*list) return EvalValue::error(Kind::Ref);
    // The size test comes first, so front() is never called on an empty list.
    if ((*list)->size() != 1 || spans_sheets((*list)->front()))
        return EvalValue::error(Kind::Value);
    std::uint64_t sheet = 0;
    runtime::CellRange range;
    if (const auto* area = std::get_if<runtime::SheetArea>(&(*list)->front())) {
        sheet = area->sheet;
        range = area->range;
    } else {
        const auto& span = std::get<runtime::SpanArea>((*list)->front());
        sheet = span.sheets.first;
        range = span.range;
    }
    // The answer when there is no formula to show: #N/A for FORMULATEXT, FALSE for ISFORMULA.
    const EvalValue missing = text ? EvalValue::error(Kind::NA) : logical(false);
    const auto& sheets = context.workbook->sheets();
    // Sheets are indexed from 0, rows and columns from 1. The sheet test has to come before
    // `sheets[sheet]` is read.
    if (sheet >= sheets.size() || range.start_row < 1 || range.start_row > runtime::max_area_row ||
        range.start_column < 1 || range.start_column > 16384)
        return missing;
    const workbook::CellRecord* record = sheets[sheet].cell(range.start_row, range.start_column);
    if (record == nullptr || !record->content.is_formula()) return missing;
    // ISFORMULA is settled here, before the text is looked at: a formula cell that holds no text
    // is TRUE for it but #N/A for FORMULATEXT.
    if (!text) return logical(true);
    const auto& formula = record->content.as_formula().text();
    if (!formula) return missing;
    // The added 1 is the leading "=". The stored length is tested before the copy is built, since
    // dropping prefixes can only shorten it.
    if (formula->size() + 1 > context.options.limits.max_text_bytes)
        return EvalValue::error(resource_limit(CalculationLimitKind::TextBytes));
    std::string shown = displayed_formula(*formula);
    // Too long for display is an ordinary #N/A, unlike the byte limit above, which is a
    // resource-limit error.
    if (base::unicode::utf16_length(shown) > formula_text_unit_limit) return missing;
    return EvalValue::text(std::move(shown));
}

// T reads the top-left cell of a reference argument itself, and evaluates anything else.
EvalValue text_argument_value(const EvaluationContext& context, const EvaluationFrame& frame,
                              const Expr& arg) {
    auto area = evaluate_reference(context, frame, arg);
    if (!area) return evaluate_scalar(context, frame, arg).value;
    return fetch_result_value(fetch_budgeted_cell_value(
        context, frame, {area->sheet, area->range.start_row, area->range.start_column}));
}

}  // namespace

// Works on the value alone, without a context, so the scalar and the array kernels give the same
// answer for the same value.
EvalValue classify_value(Classification classification, EvalValue value) {
    // Must stay ahead of the switch, as several cases below would otherwise turn the error into a
    // logical or a number.
    if (value.is_error() && is_fatal(value.as_error())) return value;
    const bool error = value.is_error();
    switch (classification) {
        // A value that is no error gives #N/A; #DIV/0! gives 2.
        case ErrorType: {
            if (!error) return EvalValue::error(Kind::NA);
            if (auto number = error_type_number(value.as_error()))
                return EvalValue::number(*number);
            return value;
        }
        case IsBlank:
            return logical(value.is_blank());
        case IsErr:
            return logical(error && value.as_error() != Kind::NA);
        case IsError:
            return logical(error);
        // No coercion takes place: a text such as "4" gives #VALUE!. Both members share one parity
        // test, so a number too large for it is FALSE for ISEVEN and TRUE for ISODD.
        case IsEven:
        case IsOdd:
            if (error) return value;
            if (!value.is_number()) return EvalValue::error(Kind::Value);
            return logical(integer_part_is_even(value.as_number()) == (classification == IsEven));
        case IsLogical:
            return logical(value.is_logical());
        case IsNa:
            return logical(error && value.as_error() == Kind::NA);
        // TRUE for errors and blanks as well, since only a text is excluded.
        case IsNonText:
            return logical(!value.is_text());
        case IsNumber:
            return logical(value.is_number());
        case IsText:
            return logical(value.is_text());
        // Errors and numbers pass unchanged, TRUE becomes 1, and whatever is left, texts included,
        // becomes 0.
        case N:
            if (error || value.is_number()) return value;
            if (value.is_logical()) return EvalValue::number(value.as_logical() ? 1 : 0);
            return EvalValue::number(0);
        case T:
            if (error || value.is_text()) return value;
            return EvalValue::text("");
        // A blank matches none of the tests and gets 1, the same as a number.
        case Type:
            if (value.is_text()) return EvalValue::number(2);
            if (value.is_logical()) return EvalValue::number(4);
            if (error) return EvalValue::number(16);
            return EvalValue::number(1);
    }
    // Every enumerator returns inside the switch; this line serves only a value outside the
    // enumeration.
    return value;
}

namespace {

// A value classification where a scalar is wanted: T reads a reference's top-left cell
// itself.
template <Classification classification>
EvalValue classify_argument(const EvaluationContext& context, const EvaluationFrame& frame,
                            std::span<const Expr> args) {
    if (classification == T)
        return classify_value(classification, text_argument_value(context, frame, args[0]));
    return classify_value(classification, evaluate_scalar(context, frame, args[0]).value);
}

// Where an array may be returned: the classification of every element of an array
// argument; a 1 x 1 argument is left to the scalar kernel.
template <Classification classification>
std::optional<std::expected<ArrayValue, Kind>> classify_elements(const EvaluationContext& context,
                                                                 const EvaluationFrame& frame,
                                                                 std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, args[0]));
    if (array->rows == 1 && array->columns == 1) return std::nullopt;
    for (EvalValue& value : array->values) value = classify_value(classification, std::move(value));
    // The results are no longer the numbers that the exact decimals described, so these are
    // cleared. One empty entry per value is kept because readers such as sum_of_products index
    // both lists together.
    array->exacts.assign(array->values.size(), std::nullopt);
    return std::move(*array);
}

// Builds the row of a value member with both kernels from the same classification, so the scalar
// and array forms cannot drift apart.
template <Classification classification>
constexpr Row classifying(std::string_view name) {
    return row(name, arity(1), {array()}, nodes(classify_argument<classification>))
        .returns_array()
        .over_arrays(classify_elements<classification>);
}

template <bool text>
EvalValue formula_of_argument(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args) {
    return formula_of_cell(context, frame, args[0], text);
}

// AREAS: the number of areas of one reference argument.
EvalValue area_count(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args) {
    // An error written as the argument, in parentheses or not, is the result under its own kind;
    // the test comes before any attempt to resolve it as a reference.
    if (const auto* literal = without_parentheses(args[0]).get_if<expr::ErrorLiteral>())
        return EvalValue::error(literal->kind);
    auto list = resolve_sheet_span(context, frame, args[0]);
    if (!list) return EvalValue::error(list.error());
    if (!*list) return EvalValue::error(Kind::Ref);
    for (const auto& area : **list)
        if (spans_sheets(area)) return EvalValue::error(Kind::Value);
    // The count is the length of the resolved list: a union of two ranges gives 2, however many
    // cells they hold.
    return EvalValue::number(static_cast<double>((*list)->size()));
}

EvalValue is_reference_argument(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::span<const Expr> args) {
    return is_reference(context, frame, args[0]);
}

// ISREF, ISFORMULA, FORMULATEXT, AREAS: kind 0, 1, 2, 5 of the reference-inspecting rows.
constexpr ReferenceSemantics inspects(std::uint8_t kind) {
    return {ReferenceSemanticsTag::ReferenceMetadata, kind};
}

// Value members come from `classifying`; the reference members name their kernel directly and have
// no array kernel.
constexpr FunctionDescriptor family_rows[] = {
    classifying<ErrorType>("ERROR.TYPE"),
    row("FORMULATEXT", arity(1), {reference()}, nodes(formula_of_argument<true>))
        .references(inspects(2))
        .sheet_spans(SheetSpanPolicy::SpanValueError)
        .tier(2),
    classifying<IsBlank>("ISBLANK"),
    classifying<IsErr>("ISERR"),
    classifying<IsError>("ISERROR"),
    classifying<IsEven>("ISEVEN"),
    classifying<IsLogical>("ISLOGICAL"),
    classifying<IsNa>("ISNA"),
    classifying<IsNonText>("ISNONTEXT"),
    classifying<IsNumber>("ISNUMBER"),
    classifying<IsOdd>("ISODD"),
    row("ISFORMULA", arity(1), {reference()}, nodes(formula_of_argument<false>))
        .references(inspects(1))
        .sheet_spans(SheetSpanPolicy::SpanValueError)
        .tier(2),
    row("ISREF", arity(1), {reference()}, nodes(is_reference_argument))
        .references(inspects(0))
        .sheet_spans(SheetSpanPolicy::SpanValueError),
    classifying<IsText>("ISTEXT"),
    classifying<N>("N"),
    row("NA", arity(0), {}, eager([](const Values&) { return EvalValue::error(Kind::NA); })),
    classifying<T>("T"),
    classifying<Type>("TYPE"),
    row("AREAS", arity(1), {reference()}, nodes(area_count))
        .references(inspects(5))
        .sheet_spans(SheetSpanPolicy::SpanValueError)
        .tier(1),
};

}  // namespace

// The span views a constant with static storage, so a caller may keep it.
std::span<const FunctionDescriptor> information_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
