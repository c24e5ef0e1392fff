/*
 * Turns INDEX, INDIRECT and OFFSET calls into the areas they name while a formula is being
 * evaluated. Arguments are evaluated to scalars, truncated to integers that saturate instead of
 * overflowing, and checked against the sheet or the source before any narrowing cast. INDIRECT
 * parses its text and resolves the result in a changed copy of the frame, OFFSET moves and resizes
 * a resolved area, and INDEX picks a part of a reference list or of an array. The entry functions
 * check the argument count first, because the helpers index the argument span without checking it
 * again. Results are areas or copied array parts, and failures are error kinds passed back to the
 * caller.
 */
#include "calculation/eval/reference/dynamic_reference.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include "base/ascii.hpp"
#include "base/propagate.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::eval::reference {

namespace {

using Kind = CalculationErrorKind;
using runtime::SheetArea;

// True both for an argument past the end of the list and for one left empty between commas, so
// callers give the two the same default.
bool is_omitted(std::span<const Expr> args, std::size_t index) {
    return index >= args.size() || args[index].is<expr::Omitted>();
}

// Nothing here rejects NaN or an infinity, so each caller passes the number through
// saturating_truncate and picks its own error kind for what it can't use.
std::expected<double, Kind> number_argument(const EvaluationContext& context,
                                            const EvaluationFrame& frame, const Expr& arg) {
    GRIDMINT_TRY_BIND(
        number, runtime::coerce_to_number(expression::evaluate_scalar(context, frame, arg).value,
                                          context.text_reading()));
    return *number;
}

// The one single-sheet area of a reference argument.
std::expected<SheetArea, Kind> chosen_area(const runtime::ReferenceArea& area, Kind span_error) {
    // A span that names just one sheet is as good as a plain area and is rewritten as one below.
    // Only a span over several sheets gives `span_error`, which the caller picks: INDEX passes
    // Value, the other two pass Ref.
    if (const auto* sheet_area = std::get_if<SheetArea>(&area)) return *sheet_area;
    const auto& span = std::get<runtime::SpanArea>(area);
    if (span.sheets.is_range || span.sheets.first != span.sheets.last)
        return std::unexpected(span_error);
    return SheetArea{span.sheets.first, span.range, span.whole_column};
}

std::expected<SheetArea, Kind> indirect(const EvaluationContext& context,
                                        const EvaluationFrame& frame, std::span<const Expr> args) {
    // The flag is settled before the text is evaluated, so an error in it, or a false flag,
    // decides the answer whatever the text holds.
    if (args.size() >= 2) {
        GRIDMINT_TRY_BIND(a1, runtime::coerce_to_logical(
                                  expression::evaluate_scalar(context, frame, args[1]).value));
        if (!*a1) return std::unexpected(Kind::Unsupported);
    }
    GRIDMINT_TRY_BIND(
        text, runtime::coerce_to_text(expression::evaluate_scalar(context, frame, args[0]).value));
    // A text naming another workbook never opens anything: the reference resolution
    // answers Unsupported for it, which is passed on below.
    auto parsed =
        parse_formula(*text, context.options.limits, functions::builtin_catalog_services());
    // A limit hit while parsing keeps its own kind, so that it isn't mistaken for a bad reference;
    // any other text that doesn't parse is Ref.
    if (!parsed) {
        if (parsed.error().limit) return std::unexpected(resource_limit(*parsed.error().limit));
        return std::unexpected(Kind::Ref);
    }
    // The parsed text is one more level of nesting, like a defined name.
    if (frame.name_depth >= context.options.limits.max_formula_nesting_depth)
        return std::unexpected(resource_limit(CalculationLimitKind::FormulaNestingDepth));
    // The frame is copied so that the caller's depth and shift stay as they were. The shift is
    // cleared because the text was parsed just now and is not part of the filled-down shape: its
    // references are meant as written, and the calling cell's shift would move them.
    EvaluationFrame inner = frame;
    inner.name_depth = frame.name_depth + 1;
    inner.shift = {};
    auto list = expression::resolve_sheet_span(context, inner, parsed->expr);
    if (!list) {
        // Resource limits and Unsupported say that no answer could be worked out, so they pass
        // through unchanged; every other failure of the resolution becomes Ref.
        if (is_resource_limit(list.error()) || list.error() == Kind::Unsupported)
            return std::unexpected(list.error());
        return std::unexpected(Kind::Ref);
    }
    // The pointer is tested before the size, since the list may be null. A text giving several
    // areas is Ref here, while OFFSET answers Value for a base of several areas.
    if (!*list || (*list)->size() != 1) return std::unexpected(Kind::Ref);
    auto area = chosen_area((*list)->front(), Kind::Ref);
    if (!area) return std::unexpected(Kind::Ref);
    return area;
}

std::expected<SheetArea, Kind> offset(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(list, expression::resolve_sheet_span(context, frame, args[0]));
    if (!*list) return std::unexpected(Kind::Ref);
    if ((*list)->size() != 1) return std::unexpected(Kind::Value);
    auto base = chosen_area((*list)->front(), Kind::Ref);
    if (!base) return base;
    // Widened to 64 bits before subtracting, so the unsigned row and column numbers can't wrap.
    std::int64_t base_height = std::int64_t{base->range.end_row} - base->range.start_row + 1;
    std::int64_t base_width = std::int64_t{base->range.end_column} - base->range.start_column + 1;
    // Row shift, column shift, height and width, in the order of args[1] to args[4]. The last two
    // start as the base's own size, which stays when they are left out.
    std::int64_t values[4] = {0, 0, base_height, base_width};
    for (std::size_t i = 0; i < 4; ++i) {
        // Only height and width may be skipped. An empty row or column shift is still evaluated as
        // an argument like any other.
        if (i >= 2 && is_omitted(args, i + 1)) continue;
        if (i < 2 && i + 1 >= args.size()) return std::unexpected(Kind::Value);
        GRIDMINT_TRY_BIND(number, number_argument(context, frame, args[i + 1]));
        auto truncated = saturating_truncate(*number);
        // None comes back only for NaN. An infinity or a huge number saturates and goes on to the
        // range checks below.
        if (!truncated) return std::unexpected(Kind::Ref);
        values[i] = *truncated;
    }
    auto [rows, cols, height, width] = values;
    std::int64_t start_row = 0, start_column = 0, end_row = 0, end_column = 0;
    if (__builtin_add_overflow(std::int64_t{base->range.start_row}, rows, &start_row) ||
        __builtin_add_overflow(std::int64_t{base->range.start_column}, cols, &start_column) ||
        __builtin_add_overflow(start_row, height - 1, &end_row) ||
        __builtin_add_overflow(start_column, width - 1, &end_column) ||
        height == std::numeric_limits<std::int64_t>::min() ||
        width == std::numeric_limits<std::int64_t>::min())
        return std::unexpected(Kind::Ref);
    // With height and width at least 1 the end can't lie before the start, so checking the low
    // bound of the start and the high bound of the end covers both corners, and the casts below
    // lose nothing. For base B2:C3 moved by 1 row and 0 columns, start_row is 2 + 1 = 3 and
    // end_row is 3 + 2 - 1 = 4, which gives B3:C4.
    if (height < 1 || width < 1 || start_row < 1 || start_column < 1 ||
        end_row > runtime::max_area_row || end_column > runtime::max_area_column)
        return std::unexpected(Kind::Ref);
    // The result is marked as an ordinary range even when the base was a whole column.
    SheetArea result{
        base->sheet,
        {static_cast<std::uint32_t>(start_row), static_cast<std::uint32_t>(start_column),
         static_cast<std::uint32_t>(end_row), static_cast<std::uint32_t>(end_column)},
        false};
    return result;
}

// Only the part after the last dot is compared, ignoring case, so "_xlfn.index" matches "INDEX". A
// canonical name must therefore contain no dot itself, or it would never match.
bool is_named(std::string_view written, std::string_view canonical) {
    std::size_t dot = written.rfind('.');
    std::string_view bare = dot == std::string_view::npos ? written : written.substr(dot + 1);
    return base::ascii::equal_ignore_case(bare, canonical);
}

}  // namespace

std::optional<std::int64_t> saturating_truncate(double x) noexcept {
    // NaN has to go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(x)) return std::nullopt;
    // 2^63 is exactly representable; every double below it in magnitude converts.
    constexpr double bound = 9223372036854775808.0;
    // Infinities end in these two branches as well. Truncation is toward zero, so -2.7 gives -2,
    // while 1e30 gives the largest 64-bit value.
    if (x >= bound) return std::numeric_limits<std::int64_t>::max();
    if (x <= -bound) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(x));
}

std::optional<ReferenceFunction> reference_function_of(std::string_view name) {
    if (is_named(name, "INDEX")) return ReferenceFunction::Index;
    if (is_named(name, "INDIRECT")) return ReferenceFunction::Indirect;
    if (is_named(name, "OFFSET")) return ReferenceFunction::Offset;
    return std::nullopt;
}

namespace {

// INDEX's area number (1 when left out); Value below 1.
std::expected<std::int64_t, Kind> index_area_number(const EvaluationContext& context,
                                                    const EvaluationFrame& frame,
                                                    std::span<const Expr> args) {
    if (is_omitted(args, 3)) return 1;
    GRIDMINT_TRY_BIND(number, number_argument(context, frame, args[3]));
    // Without this test an infinity would saturate to a huge area number and answer Ref instead of
    // Value. It also rules out NaN, the one input for which the dereference below would have no
    // value.
    if (!std::isfinite(*number)) return std::unexpected(Kind::Value);
    const std::int64_t area_number = *saturating_truncate(*number);
    // Tested after truncation, so 0.5 becomes 0 and is Value.
    if (area_number < 1) return std::unexpected(Kind::Value);
    return area_number;
}

// The row and column INDEX chooses in a `height` x `width` area (0: all of them); one
// number over a single row chooses a column.
struct IndexChoice {
    std::int64_t row = 0;
    std::int64_t column = 0;
};

// Checks the choice against the size of the source, so that chosen_part can subtract and narrow
// without checks of its own. Row and column are both evaluated before either is compared with the
// size.
std::expected<IndexChoice, Kind> index_choice(const EvaluationContext& context,
                                              const EvaluationFrame& frame,
                                              std::span<const Expr> args, std::int64_t height,
                                              std::int64_t width) {
    GRIDMINT_TRY_BIND(row_number, number_argument(context, frame, args[1]));
    auto row = saturating_truncate(*row_number);
    if (!row) return std::unexpected(Kind::Value);
    std::int64_t column = 1;
    if (!is_omitted(args, 2)) {
        GRIDMINT_TRY_BIND(column_number, number_argument(context, frame, args[2]));
        auto truncated = saturating_truncate(*column_number);
        if (!truncated) return std::unexpected(Kind::Value);
        column = *truncated;
    } else if (height == 1 && width > 1) {
        // In a 1 x 5 area a lone 3 means the third column: column becomes 3 and row 1. A lone 0
        // then gives column 0, the whole row.
        column = *row;
        row = 1;
    }
    // Negative numbers are tested first, so a row of -1 with a column beyond the width is Value,
    // not Ref.
    if (*row < 0 || column < 0) return std::unexpected(Kind::Value);
    if (*row > height || column > width) return std::unexpected(Kind::Ref);
    return IndexChoice{*row, column};
}

// A choice of 0 leaves that dimension as it was. Row 2 and column 0 of B2:D5 set both rows to 2 +
// 1 = 3 and keep the columns, giving B3:D3.
SheetArea chosen_part(const SheetArea& area, IndexChoice choice) {
    SheetArea result = area;
    if (choice.row > 0)
        result.range.start_row = result.range.end_row =
            area.range.start_row + static_cast<std::uint32_t>(choice.row - 1);
    if (choice.column > 0)
        result.range.start_column = result.range.end_column =
            area.range.start_column + static_cast<std::uint32_t>(choice.column - 1);
    // The mark survives only while the range still runs from the first row to the last, so
    // choosing one row of a whole-column area clears it.
    result.whole_column = area.whole_column && result.range.start_row == 1 &&
                          result.range.end_row == runtime::max_area_row;
    return result;
}

// The chosen element, row, column or whole of an array.
expression::ArrayValue chosen_part(const expression::ArrayValue& array, IndexChoice choice) {
    // Indexes are zero-based here, and a choice of 0 starts at the first row or column and takes
    // the full count.
    const std::uint32_t first_row = choice.row > 0 ? static_cast<std::uint32_t>(choice.row - 1) : 0;
    const std::uint32_t first_column =
        choice.column > 0 ? static_cast<std::uint32_t>(choice.column - 1) : 0;
    const std::uint32_t rows = choice.row > 0 ? 1 : array.rows;
    const std::uint32_t columns = choice.column > 0 ? 1 : array.columns;
    expression::ArrayValue out;
    out.rows = rows;
    out.columns = columns;
    out.values.reserve(std::size_t{rows} * columns);
    out.exacts.reserve(std::size_t{rows} * columns);
    for (std::uint32_t r = first_row; r < first_row + rows; ++r) {
        for (std::uint32_t c = first_column; c < first_column + columns; ++c) {
            // Values are stored row by row: in an array 3 columns wide, row 2 and column 3 are r =
            // 1 and c = 2, so at = 1 * 3 + 2 = 5.
            const std::size_t at = std::size_t{r} * array.columns + c;
            out.values.push_back(array.values[at]);
            // `exacts` may be shorter than `values`; a missing entry counts as having no exact
            // decimal, and the two output vectors stay equally long.
            out.exacts.push_back(at < array.exacts.size() ? array.exacts[at] : std::nullopt);
        }
    }
    return out;
}

// The area number is worked out before row and column, because it decides whose height and width
// they are checked against. Its errors therefore come first, even before the Ref for a null list.
std::expected<SheetArea, Kind> index_of_list(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             std::span<const Expr> args,
                                             const runtime::ReferenceList& list) {
    GRIDMINT_TRY_BIND(area_number, index_area_number(context, frame, args));
    if (!list || static_cast<std::uint64_t>(*area_number) > list->size())
        return std::unexpected(Kind::Ref);
    auto area = chosen_area((*list)[static_cast<std::size_t>(*area_number - 1)], Kind::Value);
    if (!area) return area;
    const std::int64_t height = std::int64_t{area->range.end_row} - area->range.start_row + 1;
    const std::int64_t width = std::int64_t{area->range.end_column} - area->range.start_column + 1;
    GRIDMINT_TRY_BIND(choice, index_choice(context, frame, args, height, width));
    return chosen_part(*area, *choice);
}

}  // namespace

// Gives only an area, so the first argument must resolve to references; index_call is the form
// that also takes arrays and scalars.
std::expected<SheetArea, Kind> index_reference(const EvaluationContext& context,
                                               const EvaluationFrame& frame,
                                               std::span<const Expr> args) {
    if (args.size() < 2 || args.size() > 4) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(list, expression::resolve_sheet_span(context, frame, args[0]));
    return index_of_list(context, frame, args, *list);
}

std::expected<IndexOutcome, Kind> index_call(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             std::span<const Expr> args) {
    if (args.size() < 2 || args.size() > 4) return std::unexpected(Kind::Value);
    // When the frame doesn't resolve calls, the first argument is handled purely as a reference.
    if (!frame.resolve_calls) return index_reference(context, frame, args);
    // Evaluated once, with the kind of the result choosing the path: a reference list keeps the
    // answer a reference, while arrays and scalars both end as an array.
    expression::EvaluatedValue value = expression::evaluate_call(context, frame, args[0]);
    if (const auto* list = std::get_if<runtime::ReferenceList>(&value))
        return index_of_list(context, frame, args, *list);
    std::shared_ptr<const expression::ArrayValue> array;
    if (auto* values = std::get_if<std::shared_ptr<const expression::ArrayValue>>(&value)) {
        array = std::move(*values);
    } else if (auto* scalar = std::get_if<expression::EvalResult>(&value)) {
        // An error in the source is the answer itself, returned before the area, row and column
        // numbers are evaluated.
        if (scalar->value.is_error()) return std::unexpected(scalar->value.as_error());
        // A single value becomes a one-element array, so row and column numbers get the same
        // bounds checks as for larger arrays.
        array = std::make_shared<expression::ArrayValue>(
            expression::ArrayValue::single(std::move(*scalar)));
    }
    // Covers an array pointer that is null as well as results of other kinds, and must come before
    // the array's size is read below.
    if (!array || array->values.empty()) return std::unexpected(Kind::Value);
    // An array is a single area.
    GRIDMINT_TRY_BIND(area_number, index_area_number(context, frame, args));
    if (*area_number > 1) return std::unexpected(Kind::Ref);
    GRIDMINT_TRY_BIND(choice, index_choice(context, frame, args, array->rows, array->columns));
    return chosen_part(*array, *choice);
}

// These counts are what the two helpers rely on: offset reads args[0] to args[2] unconditionally,
// and indirect reads args[0]. When `is_offset` is false the call is INDIRECT.
std::expected<SheetArea, Kind> dynamic_reference(const EvaluationContext& context,
                                                 const EvaluationFrame& frame, bool is_offset,
                                                 std::span<const Expr> args) {
    if (is_offset) {
        if (args.size() < 3 || args.size() > 5) return std::unexpected(Kind::Value);
        return offset(context, frame, args);
    }
    if (args.empty() || args.size() > 2) return std::unexpected(Kind::Value);
    return indirect(context, frame, args);
}

}  // namespace gridmint::calculation::eval::reference
