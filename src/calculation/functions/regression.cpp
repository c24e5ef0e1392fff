/*
 * Evaluates GROWTH, LINEST, LOGEST and TREND as least-squares fits over array arguments. The known
 * ys and xs are read into flat vectors with one observation after another, the fit's memory is
 * checked against the cell limit, and the statistical module fits the model. Prediction then
 * applies the model to new points, while estimation lays out a table of coefficients and
 * statistics. The layout recognised for the known xs also decides how new xs are read and what
 * shape the prediction takes. Template wrappers offer each function both as a whole array and as
 * its top-left value.
 */
#include "calculation/functions/regression.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/statistical/regression_fit.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using statistical::RegressionModel;
using statistical::Statistic;
using Kind = CalculationErrorKind;

template <class T>
using Expected = std::expected<T, Kind>;

// How the known xs line up with the known ys. SameShape pairs them cell by cell as one variable;
// Columns has one variable per column beside a column of ys; Rows has one variable per row along a
// row of ys.
enum class XLayout : std::uint8_t { SameShape, Columns, Rows };

// An evaluated array argument; `literal` when a single value was typed into the formula
// (a constant, an operator expression or a function call) rather than read from cells.
struct RegressionArray {
    ArrayValue array;
    bool literal = false;
    runtime::TextReading reading{};  // how a typed text reads as a number
};

struct RegressionInputs {
    std::vector<double> y;
    // Holds n * p values, with variable j of observation i at index i * p + j. With p = 2, the
    // second observation starts at index 2.
    std::vector<double> x;  // n x p, observation-major
    std::uint64_t n = 0;
    std::uint64_t p = 0;
    // The shape of the known ys, kept because predictions take it when no new xs are given.
    std::uint32_t y_rows = 0;
    std::uint32_t y_columns = 0;
    XLayout layout = XLayout::SameShape;
};

// rows and columns give the shape of the result, not of the new xs argument, and their product is
// the number of points m.
struct NewPoints {
    std::vector<double> x;  // m x p, observation-major
    std::uint64_t m = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
};

bool typed_single_value(const Expr& node) {
    switch (without_parentheses(node).kind()) {
        case ExprKind::NumberLiteral:
        case ExprKind::TextLiteral:
        case ExprKind::LogicalLiteral:
        case ExprKind::ErrorLiteral:
        case ExprKind::Unary:
        case ExprKind::Binary:
        case ExprKind::Call:
        case ExprKind::Invoke:
            return true;
        default:
            return false;
    }
}

Expected<RegressionArray> evaluate_regression_array(const EvaluationContext& context,
                                                    const EvaluationFrame& frame,
                                                    const Expr& node) {
    GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, node));
    const std::uint64_t cells = array->values.size();
    if (auto failed = charge_cells(context, frame, cells)) return std::unexpected(*failed);
    // Both conditions matter: a call that yields several cells is read by the strict cell rules,
    // and so is a single cell reached through a reference.
    const bool literal = cells == 1 && typed_single_value(node);
    return RegressionArray{std::move(*array), literal, context.text_reading()};
}

// The lenient reading, for a single typed value: blank is 0, a logical is 1 or 0, and a text is
// converted under the given reading. cell_number is the strict counterpart.
Expected<double> typed_number(const EvalValue& value, const runtime::TextReading& reading) {
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return 0.0;
        case EvalValueKind::Number:
            return value.as_number();
        case EvalValueKind::Logical:
            return value.as_logical() ? 1.0 : 0.0;
        case EvalValueKind::Error:
            return std::unexpected(value.as_error());
        default:
            return runtime::coerce_to_number(value, reading);
    }
}

Expected<double> cell_number(const EvalValue& value) {
    if (value.is_error()) return std::unexpected(value.as_error());
    // Blanks, texts and logicals in cells fail the whole argument; they are not skipped, which
    // would break the pairing of xs and ys.
    if (!value.is_number()) return std::unexpected(Kind::Value);
    if (!std::isfinite(value.as_number())) return std::unexpected(Kind::Num);
    return value.as_number();
}

Expected<std::vector<double>> numbers_from_array(const RegressionArray& argument) {
    std::vector<double> numbers;
    numbers.reserve(argument.array.values.size());
    for (const EvalValue& value : argument.array.values) {
        // The first cell that fails, in array order, decides the error of the whole argument.
        GRIDMINT_TRY_BIND(
            number, argument.literal ? typed_number(value, argument.reading) : cell_number(value));
        numbers.push_back(*number);
    }
    return numbers;
}

// rows x columns values (row-major) with each column made one observation.
std::vector<double> transposed(const std::vector<double>& values, std::uint64_t rows,
                               std::uint64_t columns) {
    // For 2 rows and 3 columns, the values 1 2 3 4 5 6 become 1 4 2 5 3 6, so each former column
    // is now a contiguous run of `rows` values.
    std::vector<double> out(values.size());
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c) out[c * rows + r] = values[r * columns + c];
    return out;
}

Expected<RegressionInputs> read_known_inputs(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(known_y, evaluate_regression_array(context, frame, args[0]));
    const ArrayValue& ys = known_y->array;
    if (ys.values.empty()) return std::unexpected(Kind::Value);
    RegressionInputs inputs;
    inputs.n = ys.values.size();
    inputs.y_rows = ys.rows;
    inputs.y_columns = ys.columns;
    if (argument_absent(args, 1)) {
        GRIDMINT_TRY_BIND(y, numbers_from_array(*known_y));
        inputs.y = std::move(*y);
        inputs.x.resize(inputs.n);
        // Without known xs the single variable is 1, 2, ..., n in array order, and the layout
        // stays SameShape.
        for (std::uint64_t i = 0; i < inputs.n; ++i) inputs.x[i] = static_cast<double>(i + 1);
        inputs.p = 1;
        return inputs;
    }
    GRIDMINT_TRY_BIND(known_x, evaluate_regression_array(context, frame, args[1]));
    const ArrayValue& xs = known_x->array;
    // Equal shapes are tested first, so a y column with one x column counts as SameShape, which
    // later lets the new xs have any shape. Ys of 5 x 1 with xs of 5 x 2 give Columns and p = 2;
    // ys of 1 x 5 with xs of 3 x 5 give Rows and p = 3.
    if (xs.rows == ys.rows && xs.columns == ys.columns) {
        inputs.p = 1;
        inputs.layout = XLayout::SameShape;
    } else if (xs.rows == ys.rows && ys.columns == 1) {
        inputs.p = xs.columns;
        inputs.layout = XLayout::Columns;
    } else if (ys.rows == 1 && xs.columns == ys.columns) {
        inputs.p = xs.rows;
        inputs.layout = XLayout::Rows;
    } else {
        return std::unexpected(Kind::Ref);
    }
    // Numbers are read only after the shapes agree, so a mismatch gives "#REF!" even when some
    // cells hold texts or errors.
    GRIDMINT_TRY_BIND(y, numbers_from_array(*known_y));
    GRIDMINT_TRY_BIND(x, numbers_from_array(*known_x));
    inputs.y = std::move(*y);
    // Row-major columns of variables already have one observation per row. Only the Rows layout
    // stores a variable's values together and must be transposed.
    inputs.x = inputs.layout == XLayout::Rows ? transposed(*x, xs.rows, xs.columns) : std::move(*x);
    return inputs;
}

Expected<NewPoints> read_new_x(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::span<const Expr> args, const RegressionInputs& inputs) {
    NewPoints points;
    if (argument_absent(args, 2)) {
        // Checked before the copy below, which doubles the memory held for the xs.
        if (inputs.x.size() > context.options.limits.max_array_cells)
            return std::unexpected(array_cells_error);
        // Copied rather than moved, because the fit still needs the known xs.
        points.x = inputs.x;
        points.m = inputs.n;
        points.rows = inputs.y_rows;
        points.columns = inputs.y_columns;
        return points;
    }
    GRIDMINT_TRY_BIND(new_x, evaluate_regression_array(context, frame, args[2]));
    GRIDMINT_TRY_BIND(values, numbers_from_array(*new_x));
    const std::uint32_t rows = new_x->array.rows;
    const std::uint32_t columns = new_x->array.columns;
    switch (inputs.layout) {
        case XLayout::SameShape:
            // With one variable each cell is a point of its own, so the result keeps the shape of
            // the new xs.
            points.m = values->size();
            points.rows = rows;
            points.columns = columns;
            points.x = std::move(*values);
            break;
        case XLayout::Columns:
            // Each row is one point and must supply all p variables: with p = 2, new xs of 4 x 2
            // give 4 points and a 4 x 1 result.
            if (columns != inputs.p) return std::unexpected(Kind::Ref);
            points.m = rows;
            points.rows = rows;
            points.columns = 1;
            points.x = std::move(*values);
            break;
        case XLayout::Rows:
            // The mirrored case, with one point per column: with p = 3, new xs of 3 x 4 give 4
            // points and a 1 x 4 result.
            if (rows != inputs.p) return std::unexpected(Kind::Ref);
            points.m = columns;
            points.rows = 1;
            points.columns = columns;
            points.x = transposed(*values, rows, columns);
            break;
    }
    return points;
}

// The const or stats argument at `index`: `fallback` when absent or omitted.
Expected<bool> flag_argument(const EvaluationContext& context, const EvaluationFrame& frame,
                             std::span<const Expr> args, std::size_t index, bool fallback) {
    if (argument_absent(args, index)) return fallback;
    const EvalValue value = evaluate_scalar(context, frame, args[index]).value;
    if (value.is_error()) return std::unexpected(value.as_error());
    return runtime::coerce_to_logical(value);
}

// The working memory of a fit bounded by max_array_cells before any of it is allocated:
// 2nq + 5n + 2q² + 8q + the result cells.
std::optional<Kind> check_fit_size(const EvaluationContext& context, std::uint64_t n,
                                   std::uint64_t q, std::uint64_t result_cells) {
    std::uint64_t total = 0;
    std::uint64_t term = 0;
    // Adds a * b * c to the total and returns false as soon as a product or the sum overflows 64
    // bits.
    const auto add = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        return !__builtin_mul_overflow(a, b, &term) && !__builtin_mul_overflow(term, c, &term) &&
               !__builtin_add_overflow(total, term, &total);
    };
    // Overflow gives the Num error, while a total that fits but exceeds the limit gives the
    // array-cells error. With n = 10, q = 2 and 3 result cells the total is 40 + 50 + 8 + 16 + 3 =
    // 117.
    if (!add(2, n, q) || !add(5, n, 1) || !add(2, q, q) || !add(8, q, 1) ||
        !add(result_cells, 1, 1))
        return Kind::Num;
    if (total > context.options.limits.max_array_cells) return array_cells_error;
    return std::nullopt;
}

statistical::RegressionData model_data(RegressionInputs& inputs) {
    // Moves the vectors out, so afterwards only the counts and the shape in `inputs` may be used.
    return {std::move(inputs.y), std::move(inputs.x), inputs.n, inputs.p};
}

Expected<ArrayValue> predict_regression(const EvaluationContext& context,
                                        const EvaluationFrame& frame, std::span<const Expr> args,
                                        bool exponential) {
    GRIDMINT_TRY_BIND(inputs, read_known_inputs(context, frame, args));
    // Must come before the fit: with no new xs the points are copied from inputs->x, which
    // model_data empties.
    GRIDMINT_TRY_BIND(points, read_new_x(context, frame, args, *inputs));
    GRIDMINT_TRY_BIND(include_constant, flag_argument(context, frame, args, 3, true));
    // The number of coefficients to fit: one per variable, plus one for the intercept when there
    // is a constant.
    const std::uint64_t q = *include_constant ? inputs->p + 1 : inputs->p;
    // Widened before multiplying, as two 32-bit dimensions can have a product beyond 32 bits.
    const std::uint64_t result_cells = std::uint64_t{points->rows} * points->columns;
    if (auto failed = check_fit_size(context, inputs->n, q, result_cells))
        return std::unexpected(*failed);
    GRIDMINT_TRY_BIND(model,
                      statistical::fit_regression_model(model_data(*inputs), *include_constant,
                                                        exponential, context, frame));
    GRIDMINT_TRY_BIND(predictions, statistical::predict_regression(*model, points->x, points->m,
                                                                   exponential, context, frame));
    std::vector<EvalValue> values;
    values.reserve(predictions->size());
    for (double v : *predictions) values.push_back(EvalValue::number(v));
    // The predictions follow the order of the points, which is also the row-major order of the
    // result's cells.
    return array_without_decimals(std::move(values), points->rows, points->columns);
}

EvalValue statistic_cell(const Statistic& statistic) {
    // A statistic that cannot be computed puts its error in its own cell and leaves the rest of
    // the table intact.
    if (!statistic) return EvalValue::error(statistic.error());
    if (!std::isfinite(*statistic)) return EvalValue::error(Kind::Num);
    return EvalValue::number(*statistic);
}

// The LINEST / LOGEST table: k = p + 1 columns, 5 rows with `stats` else 1; coefficients
// in reverse x order, then the intercept; cells without content hold "#N/A".
Expected<ArrayValue> regression_statistics(const RegressionModel& model, std::uint64_t p,
                                           bool stats, bool exponential) {
    const std::uint64_t k = p + 1;
    const std::uint64_t r = stats ? 5 : 1;
    // Starts every cell as "#N/A", so the rows below write only what they have. With p = 3 the
    // last three rows fill 2 of 4 columns; with p = 1 they fill both.
    std::vector<EvalValue> cells(r * k, EvalValue::error(Kind::NA));
    const auto at = [&](std::uint64_t row, std::uint64_t column) -> EvalValue& {
        return cells[row * k + column];
    };
    for (std::uint64_t c = 0; c <= p; ++c) {
        double value = 0.0;
        if (c < p) {
            // Reverses the variables: with p = 3, columns 0, 1 and 2 show slopes 2, 1 and 0, and
            // column 3 the intercept.
            const std::uint64_t j = p - 1 - c;
            // A slope that was not estimated stays 0, which the exponential form below turns into
            // a factor of 1. The intercept is treated the same way.
            if (model.slope_estimated[j]) value = model.slopes[j];
        } else if (model.intercept_estimated) {
            value = model.intercept;
        }
        if (exponential) value = std::exp(value);
        // A coefficient that overflows, for instance in std::exp, fails the whole result, unlike a
        // statistic in the lower rows.
        if (!std::isfinite(value)) return std::unexpected(Kind::Num);
        at(0, c) = EvalValue::number(value);
    }
    if (stats) {
        // Uses the same reversal as the first row, so each standard error stands under its
        // coefficient. These errors are not passed through std::exp, even for the exponential fit.
        for (std::uint64_t c = 0; c < p; ++c)
            at(1, c) = statistic_cell(model.slope_standard_errors[p - 1 - c]);
        at(1, p) = statistic_cell(model.intercept_standard_error);
        at(2, 0) = statistic_cell(model.r_squared);
        at(2, 1) = statistic_cell(model.standard_error_y);
        at(3, 0) = statistic_cell(model.f_statistic);
        at(3, 1) = EvalValue::number(static_cast<double>(model.degrees_of_freedom));
        at(4, 0) = EvalValue::number(model.ss_regression);
        at(4, 1) = EvalValue::number(model.ss_residual);
    }
    return array_without_decimals(std::move(cells), static_cast<std::uint32_t>(r),
                                  static_cast<std::uint32_t>(k));
}

Expected<ArrayValue> estimate_regression(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::span<const Expr> args,
                                         bool exponential) {
    GRIDMINT_TRY_BIND(inputs, read_known_inputs(context, frame, args));
    GRIDMINT_TRY_BIND(include_constant, flag_argument(context, frame, args, 2, true));
    GRIDMINT_TRY_BIND(stats, flag_argument(context, frame, args, 3, false));
    const std::uint64_t p = inputs->p;
    // Keeps the p + 1 columns within 32 bits, so the casts in regression_statistics lose nothing
    // and (p + 1) * rows cannot overflow.
    if (p >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Kind::Num);
    const std::uint64_t rows = *stats ? 5 : 1;
    const std::uint64_t q = *include_constant ? p + 1 : p;
    if (auto failed = check_fit_size(context, inputs->n, q, (p + 1) * rows))
        return std::unexpected(*failed);
    GRIDMINT_TRY_BIND(model,
                      statistical::fit_regression_model(model_data(*inputs), *include_constant,
                                                        exponential, context, frame));
    return regression_statistics(*model, p, *stats, exponential);
}

// The whole result where an array may be returned; GROWTH and TREND predict, LINEST and
// LOGEST estimate, the exponential ones fit logarithms.
template <Expected<ArrayValue> (*fit)(const EvaluationContext&, const EvaluationFrame&,
                                      std::span<const Expr>, bool),
          bool exponential>
std::optional<Expected<ArrayValue>> whole_result(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 std::span<const Expr> args) {
    // The optional is always filled, with either the array or the error kind.
    return fit(context, frame, args, exponential);
}

// Elsewhere the top-left value of the array; an empty array gives "#VALUE!", a failure the
// error value of its kind.
template <Expected<ArrayValue> (*fit)(const EvaluationContext&, const EvaluationFrame&,
                                      std::span<const Expr>, bool),
          bool exponential>
EvalValue top_left(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args) {
    // The full fit runs even though one value is kept. For LINEST and LOGEST that value is the
    // coefficient of the last x variable.
    auto result = fit(context, frame, args, exponential);
    if (!result) return EvalValue::error(result.error());
    if (result->values.empty()) return EvalValue::error(Kind::Value);
    return std::move(result->values.front());
}

// The fitting function and the exponential flag are template arguments, so each spreadsheet
// function gets plain functions that need no extra state.
template <Expected<ArrayValue> (*fit)(const EvaluationContext&, const EvaluationFrame&,
                                      std::span<const Expr>, bool),
          bool exponential>
constexpr FunctionDescriptor regression_row(std::string_view name, Parameters parameters) {
    // Only the known ys are required. Omitted arguments are allowed because the readers above test
    // for absence and supply their own defaults.
    return row(name, arity(1, 4), parameters, nodes(top_left<fit, exponential>))
        .returns_array()
        .over_arrays(whole_result<fit, exponential>)
        .allows_omitted()
        .tier(3);
}

// GROWTH and TREND: known ys, known xs, new xs, with a constant; LINEST and LOGEST: known
// ys, known xs, with a constant, with the statistics.
constexpr Parameters prediction_parameters{array(), array(), array(), logical().absent(true)};
// The positions and the absent values must agree with the indexes and fallbacks that
// estimate_regression passes to flag_argument: index 2 defaults to true and index 3 to false.
constexpr Parameters estimate_parameters{array(), array(), logical().absent(true),
                                         logical().absent(false)};

// GROWTH and TREND share one fitting path, LINEST and LOGEST the other; within each pair only the
// exponential flag differs.
constexpr FunctionDescriptor family_rows[] = {
    regression_row<predict_regression, true>("GROWTH", prediction_parameters),
    regression_row<estimate_regression, false>("LINEST", estimate_parameters),
    regression_row<estimate_regression, true>("LOGEST", estimate_parameters),
    regression_row<predict_regression, false>("TREND", prediction_parameters),
};

}  // namespace

std::span<const FunctionDescriptor> regression_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
