#include "calculation/functions/legacy.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/ascii.hpp"
#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/conditional_count.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/index_match.hpp"
#include "calculation/functions/number_format_render.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// The chosen branch (an empty one is 0, a missing else-branch FALSE: literal defaults).
EvalValue if_value(ArgumentView& a) {
    GRIDMINT_ARG(condition, a.logical(0));
    GRIDMINT_ARG(branch, a.scalar(*condition ? 1 : 2));
    return *branch;
}

}  // namespace

std::optional<EvalValue> if_of_settled_arguments(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 const FunctionDescriptor& row,
                                                 std::span<const Expr> args) {
    // No argument is empty (an empty one settles nothing by its form), so both branches
    // are written ones; only an absent else-branch reads the row's literal.
    auto condition = runtime::coerce_to_logical(evaluate_scalar_value(context, frame, args[0]));
    if (!condition) return EvalValue::error(condition.error());
    const std::size_t taken = *condition ? 1 : 2;
    if (taken < args.size()) return evaluate_scalar_value(context, frame, args[taken]);
    return std::move(read_scalar_argument(context, frame, row, args, taken, false).value);
}

namespace {

ArgumentValues single(EvalValue value) {
    return {{std::move(value)}, 1, 1};
}

std::expected<ArgumentValues, Kind> branch_values(const EvaluationContext& context,
                                                  const EvaluationFrame& frame,
                                                  std::span<const Expr> args,
                                                  std::size_t position) {
    if (position >= args.size()) return single(EvalValue::logical(false));
    if (args[position].is<expr::Omitted>()) return single(EvalValue::number(0));
    return evaluate_argument(context, frame, args[position]);
}

ArrayAwareResult if_array(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(condition, evaluate_argument(context, frame, args[0]));
    bool any_true = false;
    bool any_false = false;
    for (const EvalValue& v : condition->values) {
        auto logical = runtime::coerce_to_logical(v);
        if (!logical) continue;
        (*logical ? any_true : any_false) = true;
    }
    // A branch that no element selects is never evaluated.
    std::optional<ArgumentValues> when_true;
    std::optional<ArgumentValues> when_false;
    if (any_true) {
        GRIDMINT_TRY_BIND(made, branch_values(context, frame, args, 1));
        when_true = std::move(*made);
    }
    if (any_false) {
        GRIDMINT_TRY_BIND(made, branch_values(context, frame, args, 2));
        when_false = std::move(*made);
    }
    std::uint32_t rows = condition->rows;
    std::uint32_t columns = condition->columns;
    for (const auto* branch : {&when_true, &when_false}) {
        if (!*branch) continue;
        rows = std::max(rows, (*branch)->rows);
        columns = std::max(columns, (*branch)->columns);
    }
    if (!array_fits(rows, columns, context.options.limits))
        return std::unexpected(array_cells_error);
    std::vector<EvalValue> values;
    values.reserve(std::size_t{rows} * columns);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            auto logical = runtime::coerce_to_logical(broadcast_element(*condition, r, c));
            if (!logical)
                values.push_back(EvalValue::error(logical.error()));
            else
                values.push_back(broadcast_element(*logical ? *when_true : *when_false, r, c));
        }
    }
    return array_without_decimals(std::move(values), rows, columns);
}

// AND over its arguments: cells of multi-cell references are read one by one (blanks and
// texts ignored); other arguments are single values.
class AndFold {
public:
    AndFold(const EvaluationContext& context, const EvaluationFrame& frame)
        : context_(context), frame_(frame) {}

    // False once the result is decided by an error.
    bool add_argument(const Expr& arg) {
        if (auto area = multi_cell_reference(context_, frame_, arg)) return add_area(*area);
        const Expr& n = without_parentheses(arg);
        const bool single_cell =
            is_reference_syntax(n) && evaluate_reference(context_, frame_, n).has_value();
        if (!single_cell && !n.is<expr::TextLiteral>() && !is_reference_syntax(n))
            return add_computed(arg);
        EvalValue value = evaluate_scalar(context_, frame_, arg).value;
        if (single_cell && (value.is_blank() || (value.is_text() && value.as_text().empty())))
            return true;
        if (!single_cell && n.is<expr::TextLiteral>()) return add_literal_text(value.as_text());
        auto logical = runtime::coerce_to_logical(value);
        if (!logical) return fail(logical.error());
        count(*logical);
        return true;
    }

    EvalValue result() const {
        if (failed_) return EvalValue::error(error_);
        if (considered_ == 0) return EvalValue::error(Kind::Value);
        return EvalValue::logical(all_true_);
    }

private:
    bool fail(Kind kind) {
        failed_ = true;
        error_ = kind;
        return false;
    }
    void count(bool value) {
        ++considered_;
        all_true_ = all_true_ && value;
    }

    // A text written in the formula reads as a number first ("1" is TRUE), then as the
    // word TRUE or FALSE.
    bool add_literal_text(const std::string& text) {
        auto number = runtime::parse_number_text(runtime::trim_white_space(text));
        if (number && std::isfinite(*number)) {
            count(*number != 0);
            return true;
        }
        if (base::ascii::equal_ignore_case(text, "true"))
            count(true);
        else if (base::ascii::equal_ignore_case(text, "false"))
            count(false);
        else
            return fail(Kind::Value);
        return true;
    }

    // An argument that is neither a reference nor a text: an array constant, a call or an
    // operation, whose array's elements count as a range's cells do (texts and blanks
    // passed over); a single value counts as typed.
    bool add_computed(const Expr& arg) {
        auto walked = for_each_collected_value(
            context_, frame_, std::span(&arg, 1),
            [&](const EvalValue& value, const std::optional<Decimal>&, bool indirect) {
                if (indirect && (value.is_blank() || value.is_text())) return true;
                auto logical = runtime::coerce_to_logical(value);
                if (!logical) return fail(logical.error());
                count(*logical);
                return true;
            },
            false);
        if (!walked) return fail(walked.error());
        return !failed_;
    }

    bool add_area(const runtime::SheetArea& area) {
        const std::uint64_t rows = effective_row_count(context_, area);
        if (rows == 0) return true;
        const std::uint64_t columns =
            std::uint64_t{area.range.end_column} - area.range.start_column + 1;
        std::uint64_t cells = 0;
        if (__builtin_mul_overflow(rows, columns, &cells) ||
            __builtin_add_overflow(cells_, cells, &cells_) ||
            cells_ > context_.options.limits.max_array_cells)
            return fail(array_cells_error);
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t c = 0; c < columns; ++c) {
                auto value =
                    fetch_cell(context_, frame_,
                               {area.sheet, static_cast<std::uint32_t>(area.range.start_row + r),
                                static_cast<std::uint32_t>(area.range.start_column + c)});
                if (!value) return fail(value.error());
                if (value->is_error()) return fail(value->as_error());
                if (value->is_number())
                    count(value->as_number() != 0);  // NaN counts as true
                else if (value->is_logical())
                    count(value->as_logical());
            }
        }
        return true;
    }

    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::uint64_t considered_ = 0;
    std::uint64_t cells_ = 0;
    bool all_true_ = true;
    bool failed_ = false;
    Kind error_ = Kind::Value;
};

EvalValue and_all(const EvaluationContext& context, const EvaluationFrame& frame,
                  std::span<const Expr> args) {
    AndFold fold(context, frame);
    for (const Expr& arg : args)
        if (!fold.add_argument(arg)) break;
    return fold.result();
}

// The value, unless it is an error (other than one that ends the evaluation): then the
// fallback.
EvalValue if_error(ArgumentView& a) {
    GRIDMINT_ARG(value, a.scalar(0));
    if (!value->is_error() || is_fatal_error(value->as_error())) return *value;
    GRIDMINT_ARG(fallback, a.scalar(1));
    return *fallback;
}

EvalValue within_text_limit(const EvaluationContext& context, std::string text) {
    if (text.size() > context.options.limits.max_text_bytes)
        return EvalValue::error(text_bytes_error);
    return EvalValue::text(std::move(text));
}

EvalValue lower(const Values& v) {
    return within_text_limit(v.context(), base::unicode::to_lower_final_sigma(v.text(0)));
}

// The value read first: an error value is the result before the format is read.
EvalValue formatted_text(ArgumentView& a) {
    GRIDMINT_ARG(read, a.scalar(0));
    const EvalValue value = std::move(*read);
    if (value.is_error()) return value;
    GRIDMINT_ARG(format, a.text(1));
    const EvaluationContext& context = a.context();
    // A text that reads as a number is shown as that number; any other text, and a
    // logical, goes through the format's text section.
    std::optional<double> number;
    if (value.is_text()) {
        if (auto as_number = runtime::coerce_to_number(value, context.text_reading()))
            number = *as_number;
    } else if (!value.is_logical()) {
        number = runtime::coerce_to_number(value, context.text_reading()).value_or(0);
    }
    auto rendered = number
                        ? render_number_format(*format, *number, context.workbook->date_system())
                        : render_text_format(*format, value.is_logical()
                                                          ? (value.as_logical() ? "TRUE" : "FALSE")
                                                          : std::string_view(value.as_text()));
    if (!rendered) return EvalValue::error(rendered.error());
    return within_text_limit(context, std::move(*rendered));
}

// The exact product of two decimals; none when the mantissa or the exponent overflows.
std::optional<Decimal> exact_product(const Decimal& a, const Decimal& b) {
    Decimal product;
    if (__builtin_mul_overflow(a.mantissa, b.mantissa, &product.mantissa) ||
        __builtin_add_overflow(a.exponent, b.exponent, &product.exponent))
        return std::nullopt;
    if (product.mantissa == 0) return Decimal{};
    while (product.mantissa % 10 == 0) {
        if (product.exponent == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
        product.mantissa /= 10;
        ++product.exponent;
    }
    return product;
}

EvalValue sum_of_products(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args) {
    std::vector<ArrayValue> arrays;
    arrays.reserve(args.size());
    for (const Expr& arg : args) {
        auto array = evaluate_value(context, frame, arg);
        if (!array) return EvalValue::error(array.error());
        arrays.push_back(std::move(*array));
    }
    const ArrayValue& first = arrays.front();
    for (const ArrayValue& array : arrays)
        if (array.rows != first.rows || array.columns != first.columns)
            return EvalValue::error(Kind::Value);
    if (!array_fits(first.rows, first.columns, context.options.limits))
        return EvalValue::error(array_cells_error);
    NearZeroSum sum = NearZeroSum::for_semantics(context.options.semantics);
    for (std::size_t i = 0; i < first.values.size(); ++i) {
        double term = 1.0;
        std::optional<Decimal> exact = Decimal{1, 0};
        for (const ArrayValue& array : arrays) {
            const EvalValue& v = array.values[i];
            if (v.is_error()) return v;
            if (v.is_number()) {
                term *= v.as_number();
                exact = exact && array.exacts[i] ? exact_product(*exact, *array.exacts[i])
                                                 : std::nullopt;
            } else {
                // Blanks, texts and logicals (TRUE too) count as 0.
                term *= 0.0;
                if (exact) exact = Decimal{};
            }
        }
        sum.add(term, exact);
    }
    // An infinite or NaN sum is no number a cell, a package or a report can hold.
    if (!std::isfinite(sum.sum)) return EvalValue::error(Kind::Num);
    return EvalValue::number(sum.sum);
}

// The placeholder of a function the file's program did not know: never evaluated.
EvalValue placeholder(const EvaluationContext&, const EvaluationFrame&, std::span<const Expr>) {
    return EvalValue::error(Kind::Name);
}

constexpr FunctionDescriptor family_rows[] = {
    // Empty branches are 0, a missing else-branch FALSE.
    row("IF", arity(2, 3), {logical(), deferred().empty(0), deferred().empty(0).absent(false)},
        lazy(if_value))
        .returns_array()
        .over_arrays(if_array),
    row("AND", arity(1, 255), uniform(collected()), nodes(and_all)),
    row("IFERROR", arity(2), {deferred(), deferred()}, lazy(if_error)),
    row("LOWER", arity(1), {text()}, eager(lower)),
    row("TEXT", arity(2), {scalar(), text()}, lazy(formatted_text)),
    row("COUNTIF", arity(2), {reference(), scalar()},
        nodes(with_mode<countifs, CountMode::Countif>))
        .returns_array()
        .over_arrays(with_mode<countifs_array_criteria, CountMode::Countif>),
    row("COUNTIFS", arity(2, 255).in_steps_of(2), repeating({}, {reference(), scalar()}),
        nodes(with_mode<countifs, CountMode::Countifs>))
        .returns_array()
        .over_arrays(with_mode<countifs_array_criteria, CountMode::Countifs>),
    row("SUMPRODUCT", arity(1, 255), uniform(array()), nodes(sum_of_products)),
    // The row number is 0 when written empty, the area 1 when not given; an absent column
    // number matches the reference's shape.
    row("INDEX", arity(2, 4), {reference(), number().empty(0), number(), number().omitted(1)},
        nodes(evaluate_index))
        .returns_array(ResultKind::IndexResult)
        .over_arrays(evaluate_index_array)
        .sheet_spans(SheetSpanPolicy::SpanValueError)
        .role(BuiltinRole::Index),
    row("MATCH", arity(2, 3), {scalar(), reference(), number().absent(1)}, nodes(evaluate_match)),
    row("__XLUDF.DUMMYFUNCTION", arity(1), {scalar()}, nodes(placeholder)).unofficial(),
};

}  // namespace

std::span<const FunctionDescriptor> legacy_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
