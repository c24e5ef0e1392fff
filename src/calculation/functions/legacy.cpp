#include "calculation/functions/legacy.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/ascii.hpp"
#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/conditional_count.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/index_match.hpp"
#include "calculation/functions/number_format_render.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

EvalValue scalar_of(const EvaluationContext& context, const EvaluationFrame& frame,
                    const Expr& node) {
    return evaluate_scalar_value(context, frame, node);
}

EvalValue if_eager(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args) {
    if (args.size() < 2 || args.size() > 3) return EvalValue::error(Kind::Value);
    auto condition = runtime::coerce_to_logical(scalar_of(context, frame, args[0]));
    if (!condition) return EvalValue::error(condition.error());
    if (*condition)
        return evaluate_optional_branch(context, frame, &args[1], EvalValue::logical(false));
    if (args.size() == 3)
        return evaluate_optional_branch(context, frame, &args[2], EvalValue::logical(false));
    return EvalValue::logical(false);
}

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
    if (args.size() < 2 || args.size() > 3) return std::unexpected(Kind::Value);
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
    if (args.empty()) return EvalValue::error(Kind::Value);
    AndFold fold(context, frame);
    for (const Expr& arg : args)
        if (!fold.add_argument(arg)) break;
    return fold.result();
}

EvalValue if_error(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args) {
    if (args.size() != 2) return EvalValue::error(Kind::Value);
    EvalValue value = scalar_of(context, frame, args[0]);
    if (!value.is_error() || is_fatal_error(value.as_error())) return value;
    return scalar_of(context, frame, args[1]);
}

EvalValue within_text_limit(const EvaluationContext& context, std::string text) {
    if (text.size() > context.options.limits.max_text_bytes)
        return EvalValue::error(text_bytes_error);
    return EvalValue::text(std::move(text));
}

EvalValue lower(const EvaluationContext& context, const EvaluationFrame& frame,
                std::span<const Expr> args) {
    if (args.size() != 1) return EvalValue::error(Kind::Value);
    auto text = runtime::coerce_to_text(scalar_of(context, frame, args[0]));
    if (!text) return EvalValue::error(text.error());
    return within_text_limit(context, base::unicode::to_lower_final_sigma(*text));
}

EvalValue text(const EvaluationContext& context, const EvaluationFrame& frame,
               std::span<const Expr> args) {
    if (args.size() != 2) return EvalValue::error(Kind::Value);
    const EvalValue value = scalar_of(context, frame, args[0]);
    if (value.is_error()) return value;
    auto format = runtime::coerce_to_text(scalar_of(context, frame, args[1]));
    if (!format) return EvalValue::error(format.error());
    // A text that reads as a number is shown as that number; any other text, and a
    // logical, goes through the format's text section.
    std::optional<double> number;
    if (value.is_text()) {
        if (auto read = runtime::coerce_to_number(value, context.text_reading())) number = *read;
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
    if (args.empty()) return EvalValue::error(Kind::Value);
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

EvalValue placeholder(std::span<const Expr> args) {
    return EvalValue::error(args.size() == 1 ? Kind::Name : Kind::Value);
}

}  // namespace

EvalValue evaluate_optional_branch(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const Expr* branch, EvalValue default_value) {
    if (branch == nullptr) return default_value;
    if (branch->is<expr::Omitted>()) return EvalValue::number(0);
    return scalar_of(context, frame, *branch);
}

EvalValue evaluate_legacy_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::uint8_t index, std::span<const Expr> args) {
    switch (index) {
        case 0:
            return if_eager(context, frame, args);
        case 1:
            return and_all(context, frame, args);
        case 2:
            return if_error(context, frame, args);
        case 3:
            return lower(context, frame, args);
        case 4:
            return text(context, frame, args);
        case 5:
            return countifs(context, frame, args, CountMode::Countif);
        case 6:
            return countifs(context, frame, args, CountMode::Countifs);
        case 7:
            return sum_of_products(context, frame, args);
        case 8:
            if (args.size() < 2 || args.size() > 4) return EvalValue::error(Kind::Value);
            return evaluate_index(context, frame, args);
        case 9:
            return evaluate_match(context, frame, args);
        case 10:
            return placeholder(args);
        default:
            return EvalValue::error(Kind::Unsupported);
    }
}

ArrayAwareResult evaluate_legacy_array_aware(const EvaluationContext& context,
                                             const EvaluationFrame& frame, std::uint8_t array_mode,
                                             std::span<const Expr> args) {
    switch (array_mode) {
        case 0:
            return if_array(context, frame, args);
        case 1:
            return countifs_array_criteria(context, frame, args, CountMode::Countif);
        case 2:
            return countifs_array_criteria(context, frame, args, CountMode::Countifs);
        case 3:
            if (args.size() < 2 || args.size() > 4) return std::unexpected(Kind::Value);
            return evaluate_index_array(context, frame, args);
        default:
            return std::nullopt;
    }
}

}  // namespace gridmint::calculation::functions
