#pragma once

// A workbook with the engine's dispatcher installed, for tests that evaluate formulas
// through the function families: scalar results, whole array results, and compact texts
// of values for failure messages.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::testing {

inline std::string value_text(const EvalValue& value) {
    if (value.is_error()) return error_kind_debug_name(value.as_error());
    if (value.is_text()) return '"' + value.as_text() + '"';
    if (value.is_logical()) return value.as_logical() ? "TRUE" : "FALSE";
    if (value.is_blank()) return "Blank";
    std::string out = std::to_string(value.as_number());
    return out;
}

// The block of `rows` x `columns` cells from A1 holding 1, 2, 3, ... row by row.
inline void number_block(workbook::Sheet& sheet, std::uint32_t rows, std::uint32_t columns) {
    double v = 1;
    for (std::uint32_t row = 1; row <= rows; ++row)
        for (std::uint32_t column = 1; column <= columns; ++column)
            sheet.set_cell(row, column, workbook::testing::number(v++), {});
}

struct FormulaBook {
    workbook::WorkbookModel model;
    eval::EvaluationContext context;
    EvaluationCounters counters;
    std::uint64_t sheet = 0;
    std::uint32_t row = 20;
    std::uint32_t column = 20;
    CancellationCheck cancellation = CancellationCheck::never();

    explicit FormulaBook(workbook::WorkbookModel built) : model(std::move(built)) {
        context.workbook = &model;
        context.dispatcher = &functions::builtin_dispatcher();
        for (const auto& name : model.defined_names()) {
            auto parsed = parse_formula(name.formula, context.options.limits,
                                        functions::builtin_catalog_services());
            context.defined_names.push_back(
                parsed ? std::make_shared<const ParsedFormula>(std::move(*parsed)) : nullptr);
        }
    }

    eval::EvaluationFrame frame() {
        eval::EvaluationFrame f;
        f.counters = &counters;
        f.cancellation = cancellation;
        f.sheet = sheet;
        f.row = row;
        f.column = column;
        return f;
    }

    ParsedFormula parse(const std::string& formula) {
        auto parsed =
            parse_formula(formula, context.options.limits, functions::builtin_catalog_services());
        EXPECT_TRUE(parsed.has_value()) << formula;
        if (!parsed)
            return parse_formula("#N/A", context.options.limits,
                                 functions::builtin_catalog_services())
                .value();
        return std::move(*parsed);
    }

    // The formula evaluated as a direct (non-array) formula.
    EvalValue scalar(const std::string& formula) {
        counters = {};
        ParsedFormula parsed = parse(formula);
        return eval::expression::evaluate_formula_scalar(context, frame(), parsed.expr).value;
    }

    // The formula evaluated as a dynamic-array formula.
    std::expected<eval::expression::ArrayValue, CalculationErrorKind> array(
        const std::string& formula) {
        counters = {};
        ParsedFormula parsed = parse(formula);
        return eval::expression::evaluate_formula(context, frame(), parsed.expr);
    }
};

// "{1,2;3,4}" for a successful array, the error's name otherwise.
inline std::string array_text(
    const std::expected<eval::expression::ArrayValue, CalculationErrorKind>& array) {
    if (!array) return error_kind_debug_name(array.error());
    // A failed top-level evaluation arrives as a one-cell array holding the error.
    if (array->values.size() == 1 && array->values[0].is_error())
        return value_text(array->values[0]);
    std::string out = "{";
    for (std::size_t i = 0; i < array->values.size(); ++i) {
        if (i > 0) out += (i % array->columns == 0) ? ";" : ",";
        const EvalValue& v = array->values[i];
        if (v.is_number()) {
            char buffer[32];
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v.as_number());
            out.append(buffer, end);
        } else {
            out += value_text(v);
        }
        if (out.size() > 400) return out + "...";
    }
    return out + "}";
}

struct FormulaCase {
    std::string formula;
    EvalValue expected;
};

inline void expect_scalars(FormulaBook& book, const std::vector<FormulaCase>& cases) {
    for (const auto& c : cases) {
        EvalValue got = book.scalar(c.formula);
        EXPECT_EQ(got, c.expected)
            << c.formula << " gave " << value_text(got) << ", expected " << value_text(c.expected);
    }
}

// Every case evaluated as a scalar: a number within `tolerance` of the expected number,
// relative to it, any other result equal to the expected value.
inline void expect_close_scalars(FormulaBook& book, const std::vector<FormulaCase>& cases,
                                 double tolerance) {
    for (const auto& c : cases) {
        EvalValue got = book.scalar(c.formula);
        if (c.expected.is_number() && got.is_number()) {
            const double expected = c.expected.as_number();
            EXPECT_LE(std::fabs(got.as_number() - expected), tolerance * std::fabs(expected))
                << c.formula << " gave " << got.as_number() << ", expected " << expected;
        } else {
            EXPECT_EQ(got, c.expected) << c.formula << " gave " << value_text(got) << ", expected "
                                       << value_text(c.expected);
        }
    }
}

struct ArrayCase {
    std::string formula;
    std::string expected;  // array_text of the result
};

inline void expect_arrays(FormulaBook& book, const std::vector<ArrayCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(array_text(book.array(c.formula)), c.expected) << c.formula;
}

// A formula whose number must lie within `tolerance` of `expected`.
struct NearCase {
    std::string formula;
    double expected;
    double tolerance = 1e-12;
};

inline void expect_near(FormulaBook& book, const std::vector<NearCase>& cases) {
    for (const auto& c : cases) {
        EvalValue got = book.scalar(c.formula);
        ASSERT_TRUE(got.is_number()) << c.formula << " gave " << value_text(got);
        EXPECT_NEAR(got.as_number(), c.expected, c.tolerance) << c.formula;
    }
}

// The formula needs exactly `budget` function iterations: one fewer stops it at the limit,
// `budget` itself gives `expected`. The book keeps the limit at `budget`.
inline void expect_iteration_budget(FormulaBook& book, const std::string& formula,
                                    decltype(CalculationLimits{}.max_function_iterations) budget,
                                    const EvalValue& expected) {
    auto& limit = book.context.options.limits.max_function_iterations;
    limit = budget - 1;
    EXPECT_EQ(book.scalar(formula),
              EvalValue::error(resource_limit(CalculationLimitKind::FunctionIterations)))
        << formula << " under " << limit;
    limit = budget;
    EXPECT_EQ(book.scalar(formula), expected) << formula << " under " << limit;
}

inline EvalValue num(double x) {
    return EvalValue::number(x);
}
inline EvalValue err(CalculationErrorKind kind) {
    return EvalValue::error(kind);
}
inline EvalValue txt(std::string text) {
    return EvalValue::text(std::move(text));
}
inline EvalValue logical(bool value) {
    return EvalValue::logical(value);
}
inline EvalValue limit_error(CalculationLimitKind kind) {
    return EvalValue::error(resource_limit(kind));
}

inline constexpr CalculationErrorKind kIterationLimit =
    resource_limit(CalculationLimitKind::FunctionIterations);

// A bare context and frame over a one-sheet workbook, for tests that call numeric kernels
// directly (they draw on the frame's iteration budget).
struct KernelContext {
    workbook::WorkbookModel model =
        workbook::testing::build({workbook::testing::new_sheet(1, "Sheet1")});
    eval::EvaluationContext context;
    EvaluationCounters counters;
    eval::EvaluationFrame frame;

    KernelContext() {
        context.workbook = &model;
        frame.counters = &counters;
    }
    KernelContext(const KernelContext&) = delete;
    KernelContext& operator=(const KernelContext&) = delete;
};

}  // namespace gridmint::calculation::testing
