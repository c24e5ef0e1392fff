#pragma once

// Flattening the arguments of a call into values, for the functions that take any number
// of values, arrays and references (SUM, MEDIAN, ...). Folding consumers visit the values
// as they are read, so that an area is walked cell by cell without an intermediate list;
// the others collect a list.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// One flattened argument value. `indirect` is set for a cell of a reference and for an
// element of an array result of more than one element, clear for a value given directly;
// `single_cell` is set for the cell of a reference area that is one cell.
struct CollectedValue {
    std::optional<Decimal> exact;
    EvalValue value;
    bool indirect = false;
    bool single_cell = false;
};

// What SUBTOTAL's codes and AGGREGATE's options leave out. Of the areas of references: the
// cells of rows the workbook marks hidden, and cells whose formulas call SUBTOTAL or
// AGGREGATE (subtotals themselves, which a total over them would count twice); elements
// of arrays and direct values are never left out that way. `errors` leaves out error
// values wherever they come from, except the fatal ones (a limit, "#UNSUPPORTED!"), which
// stay the result: the walks below pass them on, and each consumer applies it.
struct AggregateSkips {
    bool hidden_rows = false;
    bool nested_subtotals = false;
    bool errors = false;
    bool cells() const { return hidden_rows || nested_subtotals; }
};

// Returns false to stop the walk.
using CollectedValueVisitor =
    std::function<bool(const EvalValue& value, const std::optional<Decimal>& exact, bool indirect)>;

// Visits the values of every argument in order: a reference's areas in order, an area over
// several sheets sheet by sheet, each rectangle row by row; an array in row-major order.
// Areas are read cell by cell without an intermediate list; a whole column ends at the
// last stored row of its columns. Values are counted against max_array_cells as
// collect_argument_values counts them. The error is that of an argument's evaluation (a
// limit, an unreadable reference); error values are visited.
// Without `with_exact`, cells of references come without their exact decimals (for
// consumers that never read them: counts, minimum, maximum).
// The cells `skip` names are passed over unread (their areas still count as a whole); its
// `errors` is the visitor's to apply.
std::expected<void, CalculationErrorKind> for_each_collected_value(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    const CollectedValueVisitor& visit, bool with_exact = true, AggregateSkips skip = {});

class AggregateFold;

// for_each_collected_value feeding an aggregate fold directly, every value offered to
// `fold.add` (direct ones marked so), with exact decimals read while the fold reads them.
// The fold is called without a std::function per value: sums over large areas visit
// millions of cells.
std::expected<void, CalculationErrorKind> fold_collected_values(const EvaluationContext& context,
                                                                const EvaluationFrame& frame,
                                                                std::span<const Expr> args,
                                                                AggregateFold& fold,
                                                                AggregateSkips skip = {});

// The same walk over values already evaluated (those a callable receives): nothing is a
// direct Blank, a scalar is direct, an array's elements and a reference's cells indirect;
// a callable value gives "#VALUE!".
std::expected<void, CalculationErrorKind> for_each_evaluated_value(
    const EvaluationContext& context, const EvaluationFrame& frame,
    std::span<const EvaluatedValue> values, const CollectedValueVisitor& visit,
    bool with_exact = true);

// The values of every argument as a list. Every value is counted against
// `max_array_cells` (a resource-limit error of kind ArrayCells beyond it), an array or an
// area as a whole before it is read. A whole-column area ends at the last stored row of
// its columns. A reference over several sheets is read sheet by sheet under SpanAccepted
// and refused otherwise ("#REF!", "#VALUE!" or "#UNSUPPORTED!" as the policy says).
// Nothing is returned on an error. The second form counts on from `counter`.
std::expected<std::vector<CollectedValue>, CalculationErrorKind> collect_argument_values(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    SheetSpanPolicy policy = SheetSpanPolicy::SpanUnsupported);
std::expected<std::vector<CollectedValue>, CalculationErrorKind> collect_argument_values(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    std::uint64_t& counter, SheetSpanPolicy policy);

// Values already evaluated (those a callable receives) as a list, as
// for_each_evaluated_value walks them, counted from 0 and spans accepted.
std::expected<std::vector<CollectedValue>, CalculationErrorKind> collect_callable_values(
    const EvaluationContext& context, const EvaluationFrame& frame,
    std::span<const EvaluatedValue> values);

// Appends one evaluated value to `list`: nothing as a direct Blank, a scalar direct, an
// array's elements indirect, a reference's cells under `policy`; a callable "#VALUE!".
std::expected<void, CalculationErrorKind> append_argument_value(
    const EvaluationContext& context, const EvaluationFrame& frame, const EvaluatedValue& value,
    std::uint64_t& counter, SheetSpanPolicy policy, std::vector<CollectedValue>& list);

// Appends the cells of one rectangle on one sheet, row by row, counted as a whole first.
std::expected<void, CalculationErrorKind> collect_area_cells(const EvaluationContext& context,
                                                             const EvaluationFrame& frame,
                                                             const runtime::SheetArea& area,
                                                             std::uint64_t& counter,
                                                             std::vector<CollectedValue>& list);

// The numbers of the arguments: numbers kept, blanks skipped, texts and logicals skipped
// when indirect; a direct text trimmed of white space must read as a finite decimal number
// ("#VALUE!" otherwise), a direct logical gives 1 or 0. The first error value is returned
// (of those `skip` does not leave out).
std::expected<std::vector<double>, CalculationErrorKind> collect_numeric_arguments(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    SheetSpanPolicy policy = SheetSpanPolicy::SpanUnsupported, AggregateSkips skip = {});

// A direct text as the number collect_numeric_arguments reads from it: trimmed of white
// space, then a finite decimal number; none when it does not read.
std::optional<double> parse_direct_number_text(std::string_view text);

// One argument as text: its scalar value, Blank as the empty text, a number in its
// display form, a logical "TRUE" or "FALSE"; an error value is the failure.
std::expected<std::string, CalculationErrorKind> evaluate_argument_as_text(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& arg);

// A running sum under the near-zero rule: while every added value carries its exact
// decimal and their exact sum is zero, a float sum that is 0 or within 1e-15 of the
// larger operand is snapped to exactly 0.0. Tracking ends for good once a value has no
// exact decimal or the exact addition overflows.
struct NearZeroSum {
    double sum = 0.0;
    bool tracking = true;

    static NearZeroSum for_semantics(ArithmeticSemantics semantics) {
        NearZeroSum s;
        s.tracking = semantics == ArithmeticSemantics::ExcelNearZero;
        return s;
    }
    void add(double value, const std::optional<Decimal>& value_exact);
    // add once tracking has ended: the float sum alone.
    void add_untracked(double value) { sum = value + sum; }
    // The exact decimal of the sum so far; none once tracking has ended.
    std::optional<Decimal> exact() const;

private:
    // While set, every value so far and every partial sum was an integer of magnitude at
    // most 2^53 whose exact decimal was that integer: the float additions were exact, so
    // `sum` is the exact sum and no decimal arithmetic is needed. Most cells hold such
    // values. The first other value moves the exact sum into `exact_`.
    bool integral_ = true;
    std::optional<Decimal> exact_;
};

}  // namespace gridmint::calculation::functions
