#include "calculation/functions/lookup.hpp"

#include <cmath>
#include <string>

#include "base/unicode.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/lookup_match.hpp"
#include "calculation/functions/lookup_source.hpp"
#include "calculation/rendering.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

constexpr Kind kTextBytes = resource_limit(CalculationLimitKind::TextBytes);

enum Member : std::uint8_t {
    Address = 0,
    Choose = 1,
    Column = 2,
    Columns = 3,
    Hlookup = 4,
    Hyperlink = 5,
    Indirect = 6,
    Lookup = 7,
    Offset = 8,
    Rows = 9,
    Row = 10,
    Sheet = 11,
    Sheets = 12,
    Vlookup = 13,
    Xmatch = 14,
    Xlookup = 15,
};

bool count_outside(std::span<const Expr> args, std::size_t low, std::size_t high) {
    return args.size() < low || args.size() > high;
}

EvalValue text_within_limit(const EvaluationContext& context, std::string text) {
    if (text.size() > context.options.limits.max_text_bytes) return EvalValue::error(kTextBytes);
    return EvalValue::text(std::move(text));
}

// Written bare when every character is a letter, a digit, "_", ".", "[" or "]"; otherwise
// in apostrophes with apostrophes doubled (an empty name too).
void append_sheet_prefix(std::string& out, std::string_view sheet) {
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
        for (char c : sheet) {
            if (c == '\'') out += '\'';
            out += c;
        }
        out += '\'';
    }
    out += '!';
}

EvalValue address(const EvaluationContext& context, const EvaluationFrame& frame,
                  std::span<const Expr> args) {
    if (count_outside(args, 2, 5)) return EvalValue::error(Kind::Value);
    auto row = number_argument(context, frame, args[0]);
    if (!row) return EvalValue::error(row.error());
    auto column = number_argument(context, frame, args[1]);
    if (!column) return EvalValue::error(column.error());
    const double r = std::trunc(*row);
    const double c = std::trunc(*column);
    if (!(c >= 1 && c <= kMaxColumn) || !(r >= 1 && r <= kMaxRow))
        return EvalValue::error(Kind::Value);
    std::int32_t abs_num = 1;
    if (!argument_absent(args, 2)) {
        auto value = number_argument(context, frame, args[2]);
        if (!value) return EvalValue::error(value.error());
        abs_num = truncate_to_i32(*value);
        if (abs_num < 1 || abs_num > 4) return EvalValue::error(Kind::Value);
    }
    bool a1 = true;
    if (!argument_absent(args, 3)) {
        auto value = runtime::coerce_to_logical(evaluate_scalar(context, frame, args[3]).value);
        if (!value) return EvalValue::error(value.error());
        a1 = *value;
    }
    std::string out;
    if (!argument_absent(args, 4)) {
        auto sheet = text_argument(context, frame, args[4]);
        if (!sheet) return EvalValue::error(sheet.error());
        append_sheet_prefix(out, *sheet);
    }
    const auto row_number = static_cast<std::uint32_t>(r);
    const auto column_number = static_cast<std::uint32_t>(c);
    const bool absolute_row = abs_num == 1 || abs_num == 2;
    const bool absolute_column = abs_num == 1 || abs_num == 3;
    if (a1) {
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
    return text_within_limit(context, std::move(out));
}

EvalValue choose(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    if (count_outside(args, 2, 255)) return EvalValue::error(Kind::Value);
    auto index = number_argument(context, frame, args[0]);
    if (!index) return EvalValue::error(index.error());
    const double chosen = std::trunc(*index);
    if (!(chosen >= 1 && chosen < static_cast<double>(args.size())))
        return EvalValue::error(Kind::Value);
    // Only the chosen value is evaluated.
    return evaluate_scalar(context, frame, args[static_cast<std::size_t>(chosen)]).value;
}

enum class Axis { Row, Column };

EvalValue position(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args, Axis axis) {
    if (args.size() > 1) return EvalValue::error(Kind::Value);
    if (argument_absent(args, 0))
        return EvalValue::number(axis == Axis::Row ? frame.row : frame.column);
    auto area = evaluate_reference(context, frame, args[0]);
    if (!area) return EvalValue::error(area.error());
    return EvalValue::number(axis == Axis::Row ? area->range.start_row : area->range.start_column);
}

EvalValue extent(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args, Axis axis) {
    if (args.size() != 1) return EvalValue::error(Kind::Value);
    // The extent of a reference, or of an array (a constant, a computed one).
    auto source = lookup_source(context, frame, args[0]);
    if (!source) return EvalValue::error(source.error());
    return EvalValue::number(
        static_cast<double>(axis == Axis::Row ? source->rows() : source->columns()));
}

EvalValue hyperlink(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args) {
    if (count_outside(args, 1, 2)) return EvalValue::error(Kind::Value);
    auto link = text_argument(context, frame, args[0]);
    if (!link) return EvalValue::error(link.error());
    if (argument_absent(args, 1)) return text_within_limit(context, std::move(*link));
    EvalValue friendly = evaluate_scalar(context, frame, args[1]).value;
    if (friendly.is_text() && friendly.as_text().size() > context.options.limits.max_text_bytes)
        return EvalValue::error(kTextBytes);
    return friendly;
}

// INDIRECT and OFFSET where a value is wanted: the area reduced by implicit intersection,
// as a reference in a scalar position always is, so a larger area that the formula's
// cell does not pick one cell of is "#VALUE!" (reference contexts resolve these calls
// themselves).
EvalValue dynamic_reference_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::span<const Expr> args, bool is_offset) {
    if (is_offset ? count_outside(args, 3, 5) : count_outside(args, 1, 2))
        return EvalValue::error(Kind::Value);
    auto area = dynamic_reference(context, frame, is_offset, args);
    if (!area) return EvalValue::error(area.error());
    return finish_result(context, frame, runtime::reference_from_area(*area)).value;
}

bool is_fatal_resolution_error(Kind kind) {
    return is_resource_limit(kind) || kind == Kind::Unsupported;
}

EvalValue sheet(const EvaluationContext& context, const EvaluationFrame& frame,
                std::span<const Expr> args) {
    if (args.size() > 1) return EvalValue::error(Kind::Value);
    if (argument_absent(args, 0)) return EvalValue::number(static_cast<double>(frame.sheet + 1));
    auto list = resolve_sheet_span(context, frame, args[0]);
    if (!list) {
        if (is_fatal_resolution_error(list.error())) return EvalValue::error(list.error());
        // Not a reference: a text names a sheet.
        EvalValue value = evaluate_scalar(context, frame, args[0]).value;
        if (value.is_error()) return value;
        if (!value.is_text()) return EvalValue::error(Kind::NA);
        auto index = context.workbook->sheet_index_by_name(value.as_text());
        if (!index) return EvalValue::error(Kind::NA);
        return EvalValue::number(static_cast<double>(*index + 1));
    }
    if (!*list) return EvalValue::error(Kind::Ref);
    if ((*list)->size() != 1) return EvalValue::error(Kind::Value);
    const auto& area = (*list)->front();
    if (const auto* one = std::get_if<runtime::SheetArea>(&area))
        return EvalValue::number(static_cast<double>(one->sheet + 1));
    const auto& span = std::get<runtime::SpanArea>(area).sheets;
    if (span.first != span.last) return EvalValue::error(Kind::Value);
    return EvalValue::number(static_cast<double>(span.first + 1));
}

EvalValue sheets(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    if (args.size() > 1) return EvalValue::error(Kind::Value);
    if (argument_absent(args, 0))
        return EvalValue::number(static_cast<double>(context.workbook->sheets().size()));
    auto list = resolve_sheet_span(context, frame, args[0]);
    if (!list)
        return EvalValue::error(is_fatal_resolution_error(list.error()) ? list.error() : Kind::Ref);
    if (!*list || (*list)->size() != 1) return EvalValue::error(Kind::Ref);
    const auto& area = (*list)->front();
    if (std::holds_alternative<runtime::SheetArea>(area)) return EvalValue::number(1);
    const auto& span = std::get<runtime::SpanArea>(area).sheets;
    if (span.last < span.first) return EvalValue::error(Kind::Ref);
    const std::uint64_t count = span.last - span.first + 1;
    if (count > UINT32_MAX) return EvalValue::error(Kind::Num);
    return EvalValue::number(static_cast<double>(count));
}

}  // namespace

EvalValue evaluate_lookup_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::uint8_t index, std::span<const Expr> args) {
    switch (index) {
        case Address:
            return address(context, frame, args);
        case Choose:
            return choose(context, frame, args);
        case Column:
            return position(context, frame, args, Axis::Column);
        case Columns:
            return extent(context, frame, args, Axis::Column);
        case Hyperlink:
            return hyperlink(context, frame, args);
        case Indirect:
            return dynamic_reference_value(context, frame, args, false);
        case Offset:
            return dynamic_reference_value(context, frame, args, true);
        case Rows:
            return extent(context, frame, args, Axis::Row);
        case Row:
            return position(context, frame, args, Axis::Row);
        case Sheet:
            return sheet(context, frame, args);
        case Sheets:
            return sheets(context, frame, args);
        // The matching members: the two-pass matchers (HLOOKUP, LOOKUP, VLOOKUP), XMATCH
        // and XLOOKUP (its first value on this road).
        case Hlookup:
        case Lookup:
        case Vlookup:
        case Xmatch:
        case Xlookup:
            return evaluate_lookup_match_member(context, frame, index, args);
        default:
            return EvalValue::error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions
