/*
 * Turns the arguments of a spreadsheet aggregate call into one number, count or error. A kernel
 * wraps its argument nodes, or the values handed to a callable, in a ValueSource, so that the same
 * fold and the same counters serve both forms of call. Values then flow one at a time into an
 * AggregateFold, which holds the running total, the number of values taken and the first error,
 * and is asked for its result after the last value. Conditional aggregates and SUBTOTAL only have
 * their rows here, their kernels being called by name. The constant table ties each function name
 * to its argument rules and kernel.
 */
#include "calculation/functions/aggregate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/conditional_aggregate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/subtotal.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// Errors that a count must report instead of passing over, and that stay visible even when a
// caller asks for errors to be skipped: a count cut short by a limit would otherwise look like a
// valid number.
bool is_fatal(Kind kind) {
    return is_resource_limit(kind) || kind == Kind::Unsupported;
}

// The text goes in untrimmed, so a direct argument " 5" with a leading space is not a number.
std::optional<double> parse_direct_text(const EvalValue& value) {
    return parse_aggregate_number(value.as_text());
}

// The values of a call: its argument nodes, or the values handed to a callable.
struct ValueSource {
    // Everything here is borrowed: the context, the frame and the storage behind both spans must
    // outlive the source, which is meant to live for one call.
    const EvaluationContext& context;
    const EvaluationFrame& frame;
    std::span<const Expr> args;
    std::span<const EvaluatedValue> values;
    // Selects the span that is read: `values` when true, `args` when false. The other one is left
    // empty by the functions that build a source.
    bool evaluated = false;
    AggregateSkips skip{};  // argument nodes only

    bool empty() const { return evaluated ? values.empty() : args.empty(); }
    // Exact decimals of cells are worked out only for consumers that read them. Error
    // values `skip` leaves out are not visited.
    std::expected<void, Kind> walk(const CollectedValueVisitor& visit, bool with_exact) const {
        // `skip` plays no part on this path; values already evaluated are visited with their
        // errors.
        if (evaluated) return for_each_evaluated_value(context, frame, values, visit, with_exact);
        if (!skip.errors)
            return for_each_collected_value(context, frame, args, visit, with_exact, skip);
        // Returning true for an ordinary error moves the walk on without showing it to `visit`. A
        // fatal error fails the first test and still reaches `visit`. Only the counters come
        // through here with argument nodes, since fold_values hands its skips to
        // fold_collected_values instead.
        return for_each_collected_value(
            context, frame, args,
            [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect) {
                return (v.is_error() && !is_fatal(v.as_error())) || visit(v, exact, indirect);
            },
            with_exact, skip);
    }
};

ValueSource argument_nodes(const EvaluationContext& context, const EvaluationFrame& frame,
                           std::span<const Expr> args, AggregateSkips skip = {}) {
    return {context, frame, args, {}, false, skip};
}

// Folds either form of source. The two branches differ only in who drives the fold: evaluated
// values are pushed into it by the visitor below, argument nodes by fold_collected_values.
EvalValue fold_values(const ValueSource& source, AggregateKind kind) {
    if (source.empty()) return EvalValue::error(Kind::Value);
    AggregateFold fold(kind, source.context.options.semantics);
    // The walk goes on once the fold is decided: a failure of the collection further on
    // (a limit, an unreadable reference) is the result rather than the first error value.
    auto walked =
        source.evaluated
            ? source.walk(
                  [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect) {
                      // The bool from add is dropped on purpose, because returning its false would
                      // end the walk early. Adding to a decided fold is harmless: it keeps its
                      // first error and ignores the value.
                      fold.add(v, exact, !indirect);
                      return true;
                  },
                  fold.reads_exact_decimals())
            : fold_collected_values(source.context, source.frame, source.args, fold, source.skip);
    // This test must come before result(), so that a failed walk wins over an error value the fold
    // has met.
    if (!walked) return EvalValue::error(walked.error());
    return fold.result();
}

// Counts numbers wherever they stand, but logicals and numeric texts only when given directly.
// COUNT(TRUE,"12","x") gives 2: TRUE counts, "12" parses, "x" does not. The same three values read
// from cells give 0. Ordinary errors are passed over without counting; a fatal one becomes the
// result.
EvalValue count_numbers(const ValueSource& source) {
    if (source.empty()) return EvalValue::error(Kind::Value);
    double count = 0;
    std::optional<Kind> fatal;
    auto walked = source.walk(
        [&](const EvalValue& v, const std::optional<Decimal>&, bool indirect) {
            const bool direct = !indirect;
            if (fatal) return true;  // decided; the rest is still collected
            if (v.is_number())
                ++count;
            else if (direct && v.is_logical())
                ++count;
            else if (direct && v.is_text() && parse_direct_text(v))
                ++count;
            else if (v.is_error() && is_fatal(v.as_error()))
                fatal = v.as_error();
            return true;
        },
        false);
    if (!walked) return EvalValue::error(walked.error());
    if (fatal) return EvalValue::error(*fatal);
    return EvalValue::number(count);
}

// Anything but a blank counts, ordinary errors and empty texts included. A cell holding an empty
// text is therefore counted both here and by count_blank.
EvalValue count_non_blank(const ValueSource& source) {
    if (source.empty()) return EvalValue::error(Kind::Value);
    double count = 0;
    std::optional<Kind> fatal;
    auto walked = source.walk(
        [&](const EvalValue& v, const std::optional<Decimal>&, bool) {
            if (fatal) return true;
            if (v.is_error() && is_fatal(v.as_error()))
                fatal = v.as_error();
            else if (!v.is_blank())
                ++count;
            return true;
        },
        false);
    if (!walked) return EvalValue::error(walked.error());
    if (fatal) return EvalValue::error(*fatal);
    return EvalValue::number(count);
}

// Blank cells and empty texts of one rectangle. Every cell is visited under the cell
// budget, a whole column to its last row too; errors in cells are not counted.
EvalValue count_blank(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args) {
    // Reading args[0] unchecked relies on the COUNTBLANK row, whose arity of 1 guarantees the
    // argument.
    auto area = evaluate_reference(context, frame, args[0]);
    if (!area) return EvalValue::error(area.error());
    const auto& r = area->range;
    // Both ends of the range are inclusive, hence the + 1: rows 2 to 4 over two columns make 3 * 2
    // = 6 cells. Widening to 64 bits first keeps the product of a large range from wrapping and
    // slipping under the limit below.
    const std::uint64_t cells = (std::uint64_t{r.end_row} - r.start_row + 1) *
                                (std::uint64_t{r.end_column} - r.start_column + 1);
    if (cells > context.options.limits.max_array_cells)
        return EvalValue::error(resource_limit(CalculationLimitKind::ArrayCells));
    // The bound is the area's own end row, so the blanks at the foot of a whole column are visited
    // and counted. Bounding by used rows, as a sum may, would lose them.
    ArrayFetchHint hint = area->whole_column ? ArrayFetchHint::with_row_bound(r.end_row)
                                             : ArrayFetchHint::unbounded();
    std::uint64_t blank = 0;
    auto walked = for_each_area_value(
        context, frame, *area, hint,
        [&](const EvalValue& v, const std::optional<Decimal>&) {
            if (v.is_blank() || (v.is_text() && v.as_text().empty())) ++blank;
            return true;
        },
        false);
    if (!walked) return EvalValue::error(walked.error());
    return EvalValue::number(static_cast<double>(blank));
}

// SUM, AVERAGE, MIN, MAX and PRODUCT over their arguments, and applied as values.
template <AggregateKind kind>
EvalValue fold_over(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args) {
    // The kind is a template argument so that each instance is a plain function with the kernel
    // signature that the row table stores.
    return fold_values(argument_nodes(context, frame, args), kind);
}

// Wraps the values of a callable without copying them; the final `true` makes the source read
// `values`, with no argument nodes present.
ValueSource values_of(const EvaluationContext& context, const EvaluationFrame& frame,
                      const CallableValues& values) {
    return {context, frame, {}, values.values, true};
}

template <AggregateKind kind>
EvalValue fold_applied(const EvaluationContext& context, const EvaluationFrame& frame,
                       const CallableValues& values) {
    return fold_evaluated(context, frame, values.values, kind);
}

// COUNT and COUNTA over their arguments, and applied as values.
template <EvalValue (*count)(const ValueSource&)>
EvalValue count_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args) {
    return count(argument_nodes(context, frame, args));
}

template <EvalValue (*count)(const ValueSource&)>
EvalValue count_applied(const EvaluationContext& context, const EvaluationFrame& frame,
                        const CallableValues& values) {
    return count(values_of(context, frame, values));
}

template <ConditionalAggregateMode mode>
EvalValue conditional(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args) {
    return conditional_aggregate(context, frame, args, mode);
}

// The built-ins that fold numbers collected from their arguments, passable as values.
constexpr Row folding(std::string_view name, NodeKernel kernel, CallableKernel applied) {
    // `kernel` runs when the function is called with arguments, `applied` when it is passed as a
    // value, so both must compute the same aggregate.
    return row(name, arity(1, 255), uniform(collected()), nodes(kernel))
        .callable_as_value(CallableEvaluator::AggregateCallable, applied)
        .sheet_spans(SheetSpanPolicy::SpanAccepted);
}

// Shared by SUMIF and AVERAGEIF, the two rows whose third argument may be absent.
constexpr ReferenceSemantics sum_range{ReferenceSemanticsTag::ConditionalSumRange, 0};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    folding("SUM", fold_over<AggregateKind::Sum>, fold_applied<AggregateKind::Sum>),
    folding("AVERAGE", fold_over<AggregateKind::Average>,
            fold_applied<AggregateKind::Average>),
    folding("MIN", fold_over<AggregateKind::Min>, fold_applied<AggregateKind::Min>),
    folding("MAX", fold_over<AggregateKind::Max>, fold_applied<AggregateKind::Max>),
    folding("COUNT", count_arguments<count_numbers>, count_applied<count_numbers>),
    folding("COUNTA", count_arguments<count_non_blank>, count_applied<count_non_blank>),
    row("COUNTBLANK", arity(1), {reference()}, nodes(count_blank)),
    folding("PRODUCT", fold_over<AggregateKind::Product>,
            fold_applied<AggregateKind::Product>),
    row("SUBTOTAL", arity(2, 255), repeating({number()}, {collected()}), nodes(subtotal)),
    // The sum range, when not given, is the criteria range.
    row("SUMIF", arity(2, 3), {reference(), scalar(), reference().absent(copy_of_argument(0))},
        nodes(conditional<ConditionalAggregateMode::Sumif>))
        .references(sum_range),
    row("SUMIFS", arity(3, 255).in_steps_of(2), repeating({reference()}, {reference(), scalar()}),
        nodes(conditional<ConditionalAggregateMode::Sumifs>)),
    row("AVERAGEIF", arity(2, 3), {reference(), scalar(), reference().absent(copy_of_argument(0))},
        nodes(conditional<ConditionalAggregateMode::Averageif>))
        .references(sum_range),
    row("AVERAGEIFS", arity(3, 255).in_steps_of(2),
        repeating({reference()}, {reference(), scalar()}),
        nodes(conditional<ConditionalAggregateMode::Averageifs>)),
};
// clang-format on

}  // namespace

// Differs from the built-in's own kernel, fold_over, only in carrying the caller's skips.
EvalValue fold_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args, AggregateKind kind, AggregateSkips skip) {
    return fold_values(argument_nodes(context, frame, args, skip), kind);
}

// Here the skips take effect in ValueSource::walk, so with errors skipped the counter still sees
// fatal ones.
EvalValue count_number_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::span<const Expr> args, AggregateSkips skip) {
    return count_numbers(argument_nodes(context, frame, args, skip));
}

EvalValue count_non_blank_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::span<const Expr> args, AggregateSkips skip) {
    return count_non_blank(argument_nodes(context, frame, args, skip));
}

// Accepts the text only if all of it is one number: "-2.5" gives -2.5, while "", "+-3", "12abc"
// and "5 " give none. Used for direct text arguments by both the counters and the fold, which
// therefore agree on what a numeric text is.
std::optional<double> parse_aggregate_number(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars rejects a leading plus. It does accept
    // a minus, so without the check that follows "+-3" would read as -3.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // No second sign, no hexadecimal or "nan(...)" forms.
    if (body.empty() || body.front() == '+' || body.front() == '-' ||
        body.find('(') != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // An out-of-range number goes on: from_chars still reports where the number ended, so the next
    // test works, but it leaves `value` untouched.
    if (ec != std::errc{} && ec != std::errc::result_out_of_range) return std::nullopt;
    // from_chars stops at the first character it cannot use, so a partial read shows here: "0x1F"
    // reads as 0 and stops at the x.
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity; underflow as zero.
        bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                    body[body.find_first_of("eE") + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

// Takes one number into the running state. count_ still holds the number of earlier values inside
// the switch, so zero there means that this is the first.
void AggregateFold::fold(double value, const std::optional<Decimal>& exact) {
    switch (kind_) {
        case AggregateKind::Sum:
        case AggregateKind::Average:
            // Sums and averages keep their total in sum_; accumulator_ serves the other three
            // kinds.
            sum_.add(value, exact);
            break;
        case AggregateKind::Min:
            // The first value replaces the initial 0.0, without which MIN(5,7) would be 0. A NaN,
            // which the direct text "nan" yields, gives way to the next value, and one arriving
            // later fails the comparison, so NaN survives only if nothing else was folded.
            if (count_ == 0 || std::isnan(accumulator_) || value < accumulator_)
                accumulator_ = value;
            break;
        case AggregateKind::Max:
            if (count_ == 0 || std::isnan(accumulator_) || value > accumulator_)
                accumulator_ = value;
            break;
        case AggregateKind::Product:
            // Starting from the first value rather than the initial 0.0 keeps the product from
            // being zero throughout.
            accumulator_ = count_ == 0 ? value : accumulator_ * value;
            break;
    }
    // Must follow the switch, whose cases test for the first value; AVERAGE also divides by it.
    ++count_;
}

// The general path behind the inline add. Logicals and texts take part only when direct:
// SUM(TRUE,"3",2) is 1 + 3 + 2 = 6, but the same values in cells sum to 2. Whatever is left out,
// blanks included, does not raise count_ either, so it does not weigh on an average.
bool AggregateFold::add_value(const EvalValue& value, const std::optional<Decimal>& exact,
                              bool direct) {
    // The first error stays the result, whatever follows.
    if (error_) return false;
    if (value.is_error()) {
        error_ = value.as_error();
        return false;
    }
    if (value.is_number()) {
        fold(value.as_number(), exact);
    } else if (direct && value.is_logical()) {
        double v = value.as_logical() ? 1.0 : 0.0;
        // The exact decimal is derived from the converted value, and only while the sum still
        // tracks decimals.
        fold(v, reads_exact_decimals() ? decimal_from_f64(v) : std::nullopt);
    } else if (direct && value.is_text()) {
        auto v = parse_direct_text(value);
        // A direct text that is no number decides the fold with an error, whereas COUNT merely
        // leaves it uncounted.
        if (!v) {
            error_ = Kind::Value;
            return false;
        }
        fold(*v, reads_exact_decimals() ? decimal_from_f64(*v) : std::nullopt);
    }
    return true;
}

// May be asked for with nothing folded: an average then gives a division error, while MIN, MAX and
// PRODUCT give 0.
EvalValue AggregateFold::result() const {
    if (error_) return EvalValue::error(*error_);
    double r = 0.0;
    switch (kind_) {
        case AggregateKind::Sum:
            r = sum_.sum;
            break;
        case AggregateKind::Average:
            if (count_ == 0) return EvalValue::error(Kind::Div0);
            r = sum_.sum / static_cast<double>(count_);
            break;
        default:
            r = count_ == 0 ? 0.0 : accumulator_;
            break;
    }
    // An overflowed total, an infinity or a NaN never leaves as a number.
    if (!std::isfinite(r)) return EvalValue::error(Kind::Num);
    return EvalValue::number(r);
}

std::optional<EvalValue> sum_of_settled_arguments(const EvaluationContext& context,
                                                  const EvaluationFrame& frame,
                                                  const FunctionDescriptor&,
                                                  std::span<const Expr> args) {
    // A run that discovers its inputs reads each area whole: the collection's walk does.
    if (context.discovered_inputs != nullptr) return std::nullopt;
    // All arguments are checked before any cell is read, so returning none leaves nothing half
    // done and the caller can fall back on the ordinary kernel.
    for (const Expr& arg : args) {
        const auto* reference = arg.get_if<expr::Reference>();
        if (reference == nullptr || reference->sheet || reference->last_sheet ||
            !(std::holds_alternative<reference_area::Cell>(reference->area) ||
              std::holds_alternative<reference_area::CellBlock>(reference->area)))
            return std::nullopt;
    }
    AggregateFold fold(AggregateKind::Sum, context.options.semantics);
    // Settled once for the whole call. Should the sum stop tracking decimals midway, later cells
    // still arrive with theirs and the fold ignores them.
    const bool with_exact = fold.reads_exact_decimals();
    const std::uint64_t limit = context.options.limits.max_array_cells;
    // Cells of the areas taken so far, never above `limit`, which is what keeps the subtraction in
    // the test below from wrapping.
    std::uint64_t charged = 0;
    for (const Expr& arg : args) {
        // Resolved as the collection resolves an argument naming no sheet range, its cells
        // charged against max_array_cells for the whole call before any is read.
        auto area = resolve_single_sheet_reference(context, frame, arg);
        if (!area) return std::nullopt;  // not reached: such a reference always resolves
        if (!*area) return EvalValue::error(area->error());
        const auto& r = (*area)->range;
        // For a whole column this can be fewer rows than the range spans, and only these are
        // charged and read. With none, the area adds nothing to the sum or the charge.
        const std::uint64_t rows = effective_row_count(context, **area);
        if (rows == 0) continue;
        const std::uint64_t cells = rows * (std::uint64_t{r.end_column} - r.start_column + 1);
        // Written as a subtraction so that no addition can overflow. With a limit of 100 and 60
        // cells charged, 40 more pass and 41 fail. The limit error is returned even if the fold
        // already holds an error value.
        if (cells > limit || charged > limit - cells)
            return EvalValue::error(resource_limit(CalculationLimitKind::ArrayCells));
        charged += cells;
        // The bound is the last row to read, inclusive: 20 rows from row 5 end at 5 + 20 - 1 = 24.
        ArrayFetchHint hint =
            (*area)->whole_column
                ? ArrayFetchHint::with_row_bound(static_cast<std::uint32_t>(r.start_row + rows - 1))
                : ArrayFetchHint::unbounded();
        auto walked = walk_area_cells(
            context, frame, **area, hint, with_exact, [](std::uint64_t, std::uint64_t) {},
            [&](const CellResult& cell) {
                fold.add(cell.value, cell.exact, false);  // cells of a reference are indirect
                return true;
            });
        if (!walked) return EvalValue::error(walked.error());
    }
    return fold.result();
}

// The span views a constant table of static lifetime, so callers may keep it.
std::span<const FunctionDescriptor> aggregate_rows() {
    return family_rows;
}

EvalValue fold_evaluated(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const EvaluatedValue> values, AggregateKind kind) {
    return fold_values({context, frame, {}, values, true}, kind);
}

// Unlike fold_values, this stops at the first error, since values already collected cannot bring a
// later collection failure. An empty span is not an error in itself: it gives the result of an
// empty fold.
EvalValue aggregate_values(ArithmeticSemantics semantics, std::span<const CollectedValue> values,
                           AggregateKind kind) {
    AggregateFold fold(kind, semantics);
    for (const CollectedValue& v : values)
        if (!fold.add(v.value, v.exact, !v.indirect)) break;
    return fold.result();
}

}  // namespace gridmint::calculation::functions
