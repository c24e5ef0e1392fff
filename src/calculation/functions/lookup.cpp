/*
 * Implements the worksheet functions that build addresses, report positions and sizes, choose a
 * value or follow a computed reference, and lists them with the matching functions in one
 * descriptor table. Functions that need plain values read them through an ArgumentView; those that
 * need to know where a reference lies take the unevaluated expressions with the context and frame.
 * The searches are delegated, and the small templates here only adapt them to the signatures the
 * table expects. Texts built or passed on by ADDRESS and HYPERLINK are held to the byte limit of
 * the context's options.
 */
#include "calculation/functions/lookup.hpp"

#include <cmath>
#include <string>

#include "base/unicode.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/lookup_match.hpp"
#include "calculation/functions/lookup_source.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/rendering.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// Shared by text_within_limit and hyperlink, so an oversized text gives the same error from both.
constexpr Kind kTextBytes = resource_limit(CalculationLimitKind::TextBytes);

// The limit is in bytes, not characters, and a text of exactly the limit still passes.
EvalValue text_within_limit(const EvaluationContext& context, std::string text) {
    if (text.size() > context.options.limits.max_text_bytes) return EvalValue::error(kTextBytes);
    return EvalValue::text(std::move(text));
}

// Written bare when every character is a letter, a digit, "_", ".", "[" or "]"; otherwise
// in apostrophes with apostrophes doubled (an empty name too).
void append_sheet_prefix(std::string& out, std::string_view sheet) {
    // An empty name starts as not bare because the loop below has no character that could clear
    // the flag.
    bool bare = !sheet.empty();
    base::unicode::for_each_scalar(sheet, [&](char32_t c, std::size_t, std::size_t) {
        if (!(base::unicode::is_alphabetic(c) || base::unicode::is_numeric(c) || c == U'_' ||
              c == U'.' || c == U'[' || c == U']'))
            bare = false;
    });
    if (bare) {
        out += sheet;
    } else {
        out += '\'';
        // Going byte by byte is enough: in UTF-8 an apostrophe byte can't be part of a longer
        // sequence. The name a'b becomes 'a''b'! with the closing mark.
        for (char c : sheet) {
            if (c == '\'') out += '\'';
            out += c;
        }
        out += '\'';
    }
    out += '!';
}

// The row and column are read and checked before the style is read.
EvalValue address(ArgumentView& a) {
    GRIDMINT_ARG(row, a.number(0));
    GRIDMINT_ARG(column, a.number(1));
    const double r = std::trunc(*row);
    const double c = std::trunc(*column);
    // The tests are written as negated ranges so that a NaN fails them too. They also make the
    // later casts to 32 bits well defined.
    if (!(c >= 1 && c <= kMaxColumn) || !(r >= 1 && r <= kMaxRow))
        return EvalValue::error(Kind::Value);
    GRIDMINT_ARG(style, a.number(2));
    const std::int32_t abs_num = truncate_to_i32(*style);
    // The style says which parts are fixed: 1 both, 2 the row only, 3 the column only, 4 neither.
    if (abs_num < 1 || abs_num > 4) return EvalValue::error(Kind::Value);
    GRIDMINT_ARG(a1, a.logical(3));
    std::string out;
    // The sheet is optional. One that is given but empty still yields a prefix, two apostrophes
    // and the exclamation mark.
    if (a.given(4)) {
        GRIDMINT_ARG(sheet, a.text(4));
        append_sheet_prefix(out, *sheet);
    }
    const auto row_number = static_cast<std::uint32_t>(r);
    const auto column_number = static_cast<std::uint32_t>(c);
    const bool absolute_row = abs_num == 1 || abs_num == 2;
    const bool absolute_column = abs_num == 1 || abs_num == 3;
    // Row 3, column 2 with style 2 gives B$3 here and R3C[2] in the other branch.
    if (*a1) {
        if (absolute_column) out += '$';
        syntax::append_column_letters(out, column_number);
        if (absolute_row) out += '$';
        out += std::to_string(row_number);
    } else {
        // R1C1 style: a relative part is written in brackets, holding the number itself.
        out += 'R';
        out += absolute_row ? std::to_string(row_number) : "[" + std::to_string(row_number) + "]";
        out += 'C';
        out += absolute_column ? std::to_string(column_number)
                               : "[" + std::to_string(column_number) + "]";
    }
    // The sheet name can be of any length, so the finished text is measured before it is returned.
    return text_within_limit(a.context(), std::move(out));
}

// Only the chosen value is read.
EvalValue choose(ArgumentView& a) {
    GRIDMINT_ARG(index, a.number(0));
    const double chosen = std::trunc(*index);
    // Position 0 holds the index itself, so the values run from 1 to size - 1. With two values the
    // size is 3: an index of 2.9 truncates to 2 and takes the second, and 3 is refused. A NaN
    // fails the negated test as well.
    if (!(chosen >= 1 && chosen < static_cast<double>(a.size())))
        return EvalValue::error(Kind::Value);
    GRIDMINT_ARG(value, a.scalar(static_cast<std::size_t>(chosen)));
    return std::move(*value);
}

enum class Axis { Row, Column };

// ROW or COLUMN: of the reference's first cell, or of the formula's cell.
template <Axis axis>
EvalValue position(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args) {
    // The frame's row and column are given out unchanged, whereas its sheet number needs 1 added,
    // as sheet() does.
    if (argument_absent(args, 0))
        return EvalValue::number(axis == Axis::Row ? frame.row : frame.column);
    auto area = evaluate_reference(context, frame, args[0]);
    if (!area) return EvalValue::error(area.error());
    return EvalValue::number(axis == Axis::Row ? area->range.start_row : area->range.start_column);
}

template <Axis axis>
EvalValue extent(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    // The extent of a reference, or of an array (a constant, a computed one).
    auto source = lookup_source(context, frame, args[0]);
    // Going through lookup_source lets ROWS and COLUMNS measure an array as well as a reference;
    // position() accepts only a reference.
    if (!source) return EvalValue::error(source.error());
    return EvalValue::number(
        static_cast<double>(axis == Axis::Row ? source->rows() : source->columns()));
}

// The link text, or the friendly value when one is given (any value, errors included).
EvalValue hyperlink(ArgumentView& a) {
    GRIDMINT_ARG(link, a.text(0));
    // The link is read first even when a friendly value follows, but its length is tested only
    // when it is itself the result.
    if (!a.given(1)) return text_within_limit(a.context(), std::move(*link));
    GRIDMINT_ARG(friendly, a.scalar(1));
    // Only a text has a length to test; numbers, logicals and errors pass straight through.
    if (friendly->is_text() &&
        friendly->as_text().size() > a.context().options.limits.max_text_bytes)
        return EvalValue::error(kTextBytes);
    return std::move(*friendly);
}

// INDIRECT and OFFSET where a value is wanted: the area reduced by implicit intersection,
// as a reference in a scalar position always is, so a larger area that the formula's
// cell does not pick one cell of is "#VALUE!" (reference contexts resolve these calls
// themselves).
template <bool is_offset>
EvalValue dynamic_reference_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::span<const Expr> args) {
    // The template flag tells the shared resolver which of the two functions is being evaluated.
    auto area = dynamic_reference(context, frame, is_offset, args);
    if (!area) return EvalValue::error(area.error());
    return finish_result(context, frame, runtime::reference_from_area(*area)).value;
}

// Errors that must reach the caller unchanged. SHEET and SHEETS treat any other resolution error
// as a sign that the argument is not a reference.
bool is_fatal_resolution_error(Kind kind) {
    return is_resource_limit(kind) || kind == Kind::Unsupported;
}

EvalValue sheet(const EvaluationContext& context, const EvaluationFrame& frame,
                std::span<const Expr> args) {
    // Sheets are numbered from 0 inside and from 1 in formulas.
    if (argument_absent(args, 0)) return EvalValue::number(static_cast<double>(frame.sheet + 1));
    // Three outcomes are told apart: an error, a resolution that yields no list, and a list of
    // areas.
    auto list = resolve_sheet_span(context, frame, args[0]);
    if (!list) {
        // Must come before the text attempt below, which would otherwise evaluate the argument
        // again and could hide a resource limit behind another result.
        if (is_fatal_resolution_error(list.error())) return EvalValue::error(list.error());
        // Not a reference: a text names a sheet.
        EvalValue value = evaluate_scalar(context, frame, args[0]).value;
        if (value.is_error()) return value;
        // Only a text can name a sheet, so a number or a logical gives #N/A, just as an unknown
        // name does.
        if (!value.is_text()) return EvalValue::error(Kind::NA);
        auto index = context.workbook->sheet_index_by_name(value.as_text());
        if (!index) return EvalValue::error(Kind::NA);
        return EvalValue::number(static_cast<double>(*index + 1));
    }
    if (!*list) return EvalValue::error(Kind::Ref);
    // SHEET answers for one area only; a list with several has no single sheet number.
    if ((*list)->size() != 1) return EvalValue::error(Kind::Value);
    const auto& area = (*list)->front();
    if (const auto* one = std::get_if<runtime::SheetArea>(&area))
        return EvalValue::number(static_cast<double>(one->sheet + 1));
    const auto& span = std::get<runtime::SpanArea>(area).sheets;
    // A span whose two ends are the same sheet is as good as a plain area; a wider one is refused.
    if (span.first != span.last) return EvalValue::error(Kind::Value);
    return EvalValue::number(static_cast<double>(span.first + 1));
}

EvalValue sheets(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    if (argument_absent(args, 0))
        return EvalValue::number(static_cast<double>(context.workbook->sheets().size()));
    auto list = resolve_sheet_span(context, frame, args[0]);
    // There is no attempt to read a text as a name here, so an argument that isn't a reference
    // gives #REF!.
    if (!list)
        return EvalValue::error(is_fatal_resolution_error(list.error()) ? list.error() : Kind::Ref);
    // Several areas give #REF! here, where SHEET gives #VALUE!.
    if (!*list || (*list)->size() != 1) return EvalValue::error(Kind::Ref);
    const auto& area = (*list)->front();
    if (std::holds_alternative<runtime::SheetArea>(area)) return EvalValue::number(1);
    const auto& span = std::get<runtime::SpanArea>(area).sheets;
    // The order is checked before the subtraction, which relies on the last sheet not lying before
    // the first.
    if (span.last < span.first) return EvalValue::error(Kind::Ref);
    // Both ends belong to the span: first 1 and last 3 make three sheets.
    const std::uint64_t count = span.last - span.first + 1;
    if (count > UINT32_MAX) return EvalValue::error(Kind::Num);
    return EvalValue::number(static_cast<double>(count));
}

// VLOOKUP (`vertical`) or HLOOKUP over its prepared arguments.
template <bool vertical>
EvalValue lookup_in_range(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args) {
    // Carries the direction as a template argument, so that one function serves two table rows
    // with the same signature.
    return lookup_value_in_range(context, frame, args, vertical);
}

// XLOOKUP where a scalar is wanted: the first value of its line.
EvalValue xlookup_first_value(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args) {
    auto line = xlookup(context, frame, args);
    if (!line) return EvalValue::error(line.error());
    // Guards the front() below, which needs at least one value. A result area without cells along
    // the line would leave it empty.
    if (line->values.empty()) return EvalValue::error(Kind::Value);
    return std::move(line->values.front());
}

// XLOOKUP where an array may be returned: the whole line.
std::optional<std::expected<ArrayValue, Kind>> xlookup_line(const EvaluationContext& context,
                                                            const EvaluationFrame& frame,
                                                            std::span<const Expr> args) {
    auto line = xlookup(context, frame, args);
    // An error stands for the whole call here. A value that wasn't found arrives instead as a line
    // of one cell, holding the fallback or #N/A.
    if (!line) return std::unexpected(line.error());
    return array_without_decimals(std::move(line->values), line->rows, line->columns);
}

// The functions that read where a reference is, or how large it is (ReferenceSemantics
// kinds: 3 SHEET, 4 SHEETS, 6 ROW, 7 COLUMN, 8 ROWS, 9 COLUMNS).
constexpr ReferenceSemantics inspects(std::uint8_t kind) {
    // The number only labels the function for code that reads the descriptor; evaluation in this
    // table goes through the row's own callback.
    return {ReferenceSemanticsTag::ReferenceMetadata, kind};
}
// INDIRECT (0) and OFFSET (1).
constexpr ReferenceSemantics moves(std::uint8_t kind) {
    // The same 0 and 1 split as the template flag of dynamic_reference_value, so a row's label and
    // its callback must be changed together.
    return {ReferenceSemanticsTag::DynamicReference, kind};
}

// The value sought, the range, the row or column number, whether approximate.
constexpr Parameters range_lookup_parameters{scalar(), reference(), number(),
                                             logical().omitted(true)};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("ADDRESS", arity(2, 5),
        {number(), number(), number().omitted(1), logical().omitted(true), text()},
        lazy(address)),
    row("CHOOSE", arity(2, 255), repeating({number()}, {deferred()}), lazy(choose)),
    row("COLUMN", arity(0, 1), {reference()}, nodes(position<Axis::Column>)).references(inspects(7)),
    row("COLUMNS", arity(1), {reference()}, nodes(extent<Axis::Column>)).references(inspects(9)),
    row("HLOOKUP", arity(3, 4), range_lookup_parameters, nodes(lookup_in_range<false>)),
    row("HYPERLINK", arity(1, 2), {text(), scalar()}, lazy(hyperlink)),
    row("INDIRECT", arity(1, 2), {text(), logical().absent(true)}, nodes(dynamic_reference_value<false>))
        .references(moves(0))
        .result(ResultKind::ReturnsReference)
        .role(BuiltinRole::Indirect),
    row("LOOKUP", arity(2, 3), {scalar(), array(), array()}, nodes(lookup_vector)),
    row("OFFSET", arity(3, 5), {reference(), number(), number(), number(), number()},
        nodes(dynamic_reference_value<true>))
        .references(moves(1))
        .result(ResultKind::ReturnsReference)
        .sheet_spans(SheetSpanPolicy::SpanRefError)
        .role(BuiltinRole::Offset),
    row("ROW", arity(0, 1), {reference()}, nodes(position<Axis::Row>)).references(inspects(6)),
    row("ROWS", arity(1), {reference()}, nodes(extent<Axis::Row>)).references(inspects(8)),
    row("SHEET", arity(0, 1), {reference()}, nodes(sheet))
        .references(inspects(3))
        .sheet_spans(SheetSpanPolicy::SpanValueError)
        .tier(2),
    row("SHEETS", arity(0, 1), {reference()}, nodes(sheets))
        .references(inspects(4))
        .sheet_spans(SheetSpanPolicy::SpanAccepted)
        .tier(2),
    row("VLOOKUP", arity(3, 4), range_lookup_parameters, nodes(lookup_in_range<true>))
        .sheet_spans(SheetSpanPolicy::SpanValueError),
    row("XLOOKUP", arity(3, 6),
        {scalar(), reference(), reference(), deferred().omitted(not_available_literal),
         number().omitted(0), number().omitted(1)},
        nodes(xlookup_first_value))
        .returns_array()
        .over_arrays(xlookup_line)
        .array_tier(8),
    row("XMATCH", arity(2, 4), {scalar(), array(), number().omitted(0), number().omitted(1)},
        nodes(xmatch))
        .tier(2),
};
// clang-format on

}  // namespace

// The table is a constant with static storage, so the returned span stays valid for the life of
// the program.
std::span<const FunctionDescriptor> lookup_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
