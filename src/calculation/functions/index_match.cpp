#include "calculation/functions/index_match.hpp"

#include "base/propagate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/indexed_lookup.hpp"
#include "calculation/functions/lookup_source.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using runtime::SheetArea;
using Kind = CalculationErrorKind;

std::expected<std::optional<double>, Kind> match_type_of(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         std::span<const Expr> args) {
    if (args.size() < 3) return std::optional<double>(1.0);
    GRIDMINT_TRY_BIND(number,
                      runtime::coerce_to_number(evaluate_scalar(context, frame, args[2]).value,
                                                context.text_reading()));
    if (*number != -1.0 && *number != 0.0 && *number != 1.0) return std::optional<double>();
    return std::optional<double>(*number);
}

// MATCH's exact test of a number or a logical lookup value: a cell of the same type and
// value. A text that reads as the number is no match (unlike the criteria of COUNTIF).
bool same_value(const EvalValue& cell, const EvalValue& lookup) {
    if (lookup.is_number()) return cell.is_number() && cell.as_number() == lookup.as_number();
    return cell.is_logical() && lookup.is_logical() && cell.as_logical() == lookup.as_logical();
}

}  // namespace

EvalValue evaluate_index(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args) {
    auto area = index_reference(context, frame, args);
    if (!area) return EvalValue::error(area.error());
    const auto& r = area->range;
    CellKey key{area->sheet, r.start_row, r.start_column};
    const bool one_row = r.start_row == r.end_row;
    const bool one_column = r.start_column == r.end_column;
    if (one_row && one_column) {
        // that cell
    } else if (one_column && r.start_row <= frame.row && frame.row <= r.end_row) {
        key.row = frame.row;
    } else if (one_row && r.start_column <= frame.column && frame.column <= r.end_column) {
        key.column = frame.column;
    } else {
        return EvalValue::error(Kind::Value);
    }
    auto value = fetch_cell(context, frame, key);
    if (!value) return EvalValue::error(value.error());
    return std::move(*value);
}

ArrayAwareResult evaluate_index_array(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(area, index_reference(context, frame, args));
    GRIDMINT_TRY_BIND(values, evaluate_reference_argument(context, frame, args[0], *area));
    return array_without_decimals(std::move(values->values), values->rows, values->columns);
}

EvalValue evaluate_match(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args) {
    if (args.size() < 2 || args.size() > 3) return EvalValue::error(Kind::Value);
    EvalValue lookup = evaluate_scalar(context, frame, args[0]).value;
    if (lookup.is_error()) return lookup;
    // A range is read cell by cell; an array (a constant, a computed one) is searched in
    // place, with the same rules.
    auto source = lookup_source(context, frame, args[1]);
    if (!source) return EvalValue::error(source.error());
    // Only a row or a column is searched: a source of several rows and columns has no match.
    const bool one_column = source->columns() == 1;
    if (!one_column && source->rows() != 1) return EvalValue::error(Kind::NA);
    auto match_type = match_type_of(context, frame, args);
    if (!match_type) return EvalValue::error(match_type.error());
    if (!*match_type) return EvalValue::error(Kind::NA);
    if (lookup.is_blank() || (lookup.is_text() && lookup.as_text().empty()))
        return EvalValue::error(Kind::NA);

    auto matching = matching_context(context, frame);
    const bool exact = **match_type == 0.0;
    std::optional<criteria::Criterion> pattern;
    if (exact) {
        // A text is a criteria pattern; one for which criteria::is_wildcard_pattern answers
        // false matches just the texts equal to it without regard to case. A number or a
        // logical matches only cells of its own type.
        auto criterion = criteria::Criterion::for_lookup_value(matching, lookup);
        if (!criterion) return EvalValue::error(criterion.error());
        pattern = std::move(*criterion);
    }
    const std::uint64_t cells = !one_column    ? source->columns()
                                : source->area ? effective_row_count(context, *source->area)
                                               : source->rows();
    if (cells > context.options.limits.max_array_cells) return EvalValue::error(array_cells_error);
    if (exact && source->area) {
        auto line = first_line_of(*source->area, one_column, cells);
        if (auto indexed = indexed_match_search(context, frame, lookup, line)) {
            if (!*indexed) return EvalValue::error(indexed->error());
            return EvalValue::number(static_cast<double>(**indexed + 1));
        }
    }
    const bool ascending = **match_type == 1.0;
    std::optional<std::uint64_t> candidate;
    for (std::uint64_t i = 0; i < cells; ++i) {
        auto cell =
            one_column ? source->at(context, frame, i, 0) : source->at(context, frame, 0, i);
        if (!cell) return EvalValue::error(cell.error());
        if (exact) {
            auto matched = pattern ? pattern->matches(matching, *cell)
                                   : std::expected<bool, Kind>(same_value(*cell, lookup));
            if (!matched) return EvalValue::error(matched.error());
            if (*matched) return EvalValue::number(static_cast<double>(i + 1));
            continue;
        }
        auto order = criteria::compare_charged(matching, *cell, lookup);
        if (!order) return EvalValue::error(order.error());
        if (*order == 0) return EvalValue::number(static_cast<double>(i + 1));
        // One forward pass over data assumed sorted: the first cell past the lookup value
        // ends it.
        if (ascending ? *order < 0 : *order > 0)
            candidate = i;
        else
            break;
    }
    if (!candidate) return EvalValue::error(Kind::NA);
    return EvalValue::number(static_cast<double>(*candidate + 1));
}

}  // namespace gridmint::calculation::functions
