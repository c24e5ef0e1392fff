/*
 * Turns the written argument nodes of a call into what a kernel reads: defaults are substituted,
 * expressions evaluated, values coerced and checked. Where a scalar is wanted, an eager kernel
 * gets Values filled directly and a lazy one an ArgumentView. Where an array may be returned, the
 * kernel first runs once as a probe; a read that meets an array sets the view's lift flag and
 * stops it, then read_for_lift sizes the result and the kernel runs again per element. The view's
 * slots outlive those runs, so evaluated arguments are reused. position_of, prepared_count and
 * prepare_call_arguments must agree on which positions receive a default.
 */
#include "calculation/functions/arguments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// What stands at a position of a call: a written argument, an argument written empty
// without a literal for it, a default literal, or nothing (past the prepared count).
enum class Standing : std::uint8_t { Written, Empty, Literal, Absent };

// The classification of one position; `literal` points into the descriptor's defaults and is set
// only for Standing::Literal.
struct Position {
    Standing standing = Standing::Absent;
    const DefaultValue* literal = nullptr;
};

// Classifies without building nodes, so the scalar path can use defaults without copying the
// argument list. `count` must not exceed prepared_count for the row, except that a caller may ask
// about a position it already knows to be written or defaulted.
Position position_of(const FunctionDescriptor& row, std::span<const Expr> args, std::size_t i,
                     std::size_t count) {
    if (i >= count) return {};
    // Past the written arguments, up to the prepared count, every position has a literal.
    if (i >= args.size()) return {Standing::Literal, row.find_default(i, OmittedSituation::Absent)};
    if (!args[i].is<expr::Omitted>()) return {Standing::Written, nullptr};
    // A default that copies another argument counts only when that argument was written in the
    // call. With two written arguments, a default naming position 2 leaves this position Empty,
    // and it then reads as Blank.
    const DefaultValue* value = row.find_default(i, OmittedSituation::Empty);
    if (value != nullptr && value->produces_literal() &&
        (value->tag != DefaultTag::SameAsArgument || value->argument < args.size()))
        return {Standing::Literal, value};
    return {Standing::Empty, nullptr};
}

// The value of a default literal, as evaluating its literal node gives it.
EvalResult literal_value(const DefaultValue& value, bool with_exact) {
    // SameAsArgument has no value of its own and would fall to Blank here; read_scalar_argument
    // resolves it before calling.
    switch (value.tag) {
        case DefaultTag::Number:
            return EvalResult::number(value.number,
                                      with_exact ? decimal_from_f64(value.number) : std::nullopt);
        case DefaultTag::Text:
            return EvalResult::of(EvalValue::text(std::string(value.text)));
        case DefaultTag::Logical:
            return EvalResult::of(EvalValue::logical(value.logical));
        case DefaultTag::NotAvailable:
            return EvalResult::error(Kind::NA);
        case DefaultTag::CalcError:
            return EvalResult::error(Kind::Calc);
        default:
            return EvalResult::of(EvalValue::blank());
    }
}

// The literal node a default stands for; none for a copy of a position not yet in the list.
std::optional<Expr> default_literal(const DefaultValue& value, std::span<const Expr> built) {
    switch (value.tag) {
        case DefaultTag::Number:
            return Expr(expr::NumberLiteral{value.number, decimal_from_f64(value.number)});
        case DefaultTag::Text:
            return Expr(expr::TextLiteral{std::string(value.text)});
        case DefaultTag::Logical:
            return Expr(expr::LogicalLiteral{value.logical});
        case DefaultTag::NotAvailable:
            return Expr(expr::ErrorLiteral{Kind::NA});
        case DefaultTag::CalcError:
            return Expr(expr::ErrorLiteral{Kind::Calc});
        case DefaultTag::SameAsArgument:
            // The source must already be in the list. While trailing defaults are appended the
            // list grows, so a later default may copy a literal appended just before it.
            if (value.argument >= built.size()) return std::nullopt;
            return built[value.argument];
        default:
            return std::nullopt;
    }
}

// A node whose value is one scalar wherever it is evaluated: a literal, an empty argument,
// or one cell of the formula's own sheet.
bool is_single_value_node(const Expr& n) {
    // Such nodes can never lift a call, which lets evaluate_for_lifting skip array evaluation for
    // them. A reference that names a sheet is not recognised here and takes the general path.
    if (is_plain_literal(n)) return true;
    const auto* reference = n.get_if<expr::Reference>();
    return reference != nullptr && !reference->sheet &&
           std::holds_alternative<reference_area::Cell>(reference->area);
}

// What an argument evaluated where an array may be returned gives a scalar parameter: one
// value, or an array of several.
struct Lifting {
    EvalResult value;
    std::shared_ptr<const ArrayValue> array;  // set for several values
};

// A failed evaluation becomes a scalar error value rather than a failure, so it occupies an
// ordinary slot and does not lift. A 1x1 array collapses to its element for the same reason: only
// two or more cells need a run per element.
Lifting lifting_of(std::expected<ArrayValue, Kind> array) {
    if (!array) return {EvalResult::error(array.error()), nullptr};
    if (array->rows == 1 && array->columns == 1) return {array->element(0), nullptr};
    return {{}, std::make_shared<const ArrayValue>(std::move(*array))};
}

// At most one of the two results is meaningful: a set `array` means the call lifts, otherwise
// `value` holds the scalar. Callers test `array` first.
Lifting evaluate_for_lifting(const EvaluationContext& context, const EvaluationFrame& frame,
                             const Expr& node, bool with_exact) {
    const Expr& n = without_parentheses(node);
    if (is_single_value_node(n)) {
        if (with_exact) return {evaluate_scalar(context, frame, n), nullptr};
        return {EvalResult::of(evaluate_scalar_value(context, frame, n)), nullptr};
    }
    if (n.is<expr::Call>() || n.is<expr::Invoke>()) {
        // As evaluate_value evaluates a call, without an array around a scalar.
        EvaluatedValue value = evaluate_call(context, frame, n);
        // A call that yields Missing reads as Blank, the same value an empty argument gives.
        if (std::holds_alternative<Missing>(value))
            return {EvalResult::of(EvalValue::blank()), nullptr};
        if (auto* scalar = std::get_if<EvalResult>(&value)) return {std::move(*scalar), nullptr};
        if (auto* shared = std::get_if<std::shared_ptr<const ArrayValue>>(&value)) {
            if ((*shared)->rows == 1 && (*shared)->columns == 1)
                return {(*shared)->element(0), nullptr};
            // The array is shared with whoever else holds it, not copied.
            return {{}, std::move(*shared)};
        }
        // Results that are neither missing, scalar nor a ready array have to be materialized
        // before their size can be known.
        ArrayFetchHint hint;
        return lifting_of(materialize_result(context, frame, std::move(value), hint));
    }
    return lifting_of(evaluate_value(context, frame, n));
}

const EvalResult& not_available() {
    static const EvalResult value = EvalResult::error(Kind::NA);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Prepared argument nodes

void PreparedArguments::own() {
    // The copy happens once, on the first change. After it `view_` must refer to `owned_`, because
    // nodes() returns only the view.
    if (is_owned_) return;
    owned_.assign(view_.begin(), view_.end());
    is_owned_ = true;
    view_ = owned_;
}

// `position` must lie within the current nodes. The caller builds `literal` beforehand, so it does
// not depend on the storage being changed here.
void PreparedArguments::replace(std::size_t position, Expr literal) {
    own();
    owned_[position] = std::move(literal);
    view_ = owned_;
}

void PreparedArguments::append(Expr literal) {
    own();
    owned_.push_back(std::move(literal));
    // push_back may reallocate, and even without that the old span would be one element short, so
    // the view is taken anew.
    view_ = owned_;
}

void prepare_call_arguments(const FunctionDescriptor& row, PreparedArguments& prepared) {
    // Runs left to right, and nodes() is fetched afresh each time because the first replacement
    // moves the view from the borrowed nodes to the owned copy. A default copying an earlier
    // position therefore sees that position's own default if it was empty.
    for (std::size_t i = 0; i < prepared.nodes().size(); ++i) {
        if (!prepared.nodes()[i].is<expr::Omitted>()) continue;
        const DefaultValue* value = row.find_default(i, OmittedSituation::Empty);
        if (value == nullptr) continue;
        if (auto literal = default_literal(*value, prepared.nodes()))
            prepared.replace(i, std::move(*literal));
    }
    // Without an upper bound on arguments nothing is appended; only the empty positions above are
    // filled.
    if (!row.max_args) return;
    while (prepared.nodes().size() < *row.max_args) {
        const DefaultValue* value =
            row.find_default(prepared.nodes().size(), OmittedSituation::Absent);
        // Positions are contiguous, so the first one without a usable default ends the appending
        // even if a later one has a default.
        if (value == nullptr) return;
        auto literal = default_literal(*value, prepared.nodes());
        if (!literal) return;
        prepared.append(std::move(*literal));
    }
}

// Counts without creating nodes, and must stop exactly where appending would. With 2 written
// arguments, a maximum of 4 and a default at position 2 but none at 3, the result is 3. A default
// copying position `count` or later also stops it, since that node would not exist yet.
std::size_t prepared_count(const FunctionDescriptor& row, std::size_t argc) {
    if (!row.max_args) return argc;
    std::size_t count = argc;
    while (count < *row.max_args) {
        const DefaultValue* value = row.find_default(count, OmittedSituation::Absent);
        if (value == nullptr || !value->produces_literal()) break;
        if (value->tag == DefaultTag::SameAsArgument && value->argument >= count) break;
        ++count;
    }
    return count;
}

EvalResult read_scalar_argument(const EvaluationContext& context, const EvaluationFrame& frame,
                                const FunctionDescriptor& row, std::span<const Expr> args,
                                std::size_t i, bool with_exact) {
    // The count passed always covers `i`, so the position cannot come out Absent. A position past
    // the written arguments is taken to have a default, so callers must keep `i` below
    // prepared_count.
    const Position position = position_of(row, args, i, std::max(args.size(), i + 1));
    switch (position.standing) {
        case Standing::Written:
            if (with_exact) return evaluate_scalar(context, frame, args[i]);
            return EvalResult::of(evaluate_scalar_value(context, frame, args[i]));
        case Standing::Literal:
            // Follows the copy by reading the source position, which evaluates its expression
            // again instead of reusing an earlier result.
            if (position.literal->tag == DefaultTag::SameAsArgument)
                return read_scalar_argument(context, frame, row, args, position.literal->argument,
                                            with_exact);
            return literal_value(*position.literal, with_exact);
        default:
            return EvalResult::of(EvalValue::blank());
    }
}

// ---------------------------------------------------------------------------------------
// Values

Values::~Values() {
    // Only positions whose bit is set hold a constructed value; the rest is raw storage and must
    // not be destroyed. Each step handles the lowest set bit and clears it: for binary 10100 it
    // destroys positions 2 and then 4.
    for (std::uint32_t set = has_value_; set != 0; set &= set - 1)
        std::destroy_at(std::launder(reinterpret_cast<EvalValue*>(
            values_[static_cast<std::size_t>(std::countr_zero(set))].bytes)));
}

std::optional<Decimal> Values::exact(std::size_t i) const {
    // The bit must be tested first, because without it the storage holds no constructed Decimal.
    if (((has_exact_ >> i) & 1U) == 0) return std::nullopt;
    return *std::launder(reinterpret_cast<const Decimal*>(exacts_[i].bytes));
}

void Values::put_value(std::size_t i, EvalValue value) {
    const std::uint32_t bit = std::uint32_t{1} << i;
    // A live value is assigned to and raw storage is constructed into; constructing over a live
    // value would skip its destructor.
    if ((has_value_ & bit) != 0) {
        *std::launder(reinterpret_cast<EvalValue*>(values_[i].bytes)) = std::move(value);
        return;
    }
    std::construct_at(reinterpret_cast<EvalValue*>(values_[i].bytes), std::move(value));
    has_value_ |= bit;
}

std::optional<Kind> Values::take(std::size_t i, const Parameter& parameter, EvalValue read,
                                 const std::optional<Decimal>& exact, bool given) {
    // One bit per position in 32-bit masks, so `i` must stay below 32.
    const std::uint32_t bit = std::uint32_t{1} << i;
    // Recorded before coercion, so it tells only that an argument was there, not that it was
    // accepted.
    if (given) given_ |= bit;
    switch (parameter.kind) {
        case ParameterKind::Number:
        case ParameterKind::ExactNumber:
        case ParameterKind::Integer: {
            double x = 0;
            if (read.is_number()) {
                x = read.as_number();
                // The exact decimal is kept only when the value read was already a number; one
                // coerced from text or a logical has just its double.
                if (parameter.kind == ParameterKind::ExactNumber && exact) {
                    std::construct_at(reinterpret_cast<Decimal*>(exacts_[i].bytes), *exact);
                    has_exact_ |= bit;
                }
            } else {
                auto number = runtime::coerce_to_number(read, context_.text_reading());
                if (!number) return number.error();
                x = *number;
            }
            // Truncation comes before the check, so the check sees the integer the kernel will
            // use: 2.9 is checked and stored as 2, and -0.5 as a zero.
            if (parameter.kind == ParameterKind::Integer) x = std::trunc(x);
            numbers_[i] = x;
            if (parameter.check.accepts && !parameter.check.accepts(x))
                return parameter.check.error;
            return std::nullopt;
        }
        case ParameterKind::Text: {
            if (read.is_text()) {
                put_value(i, std::move(read));
                return std::nullopt;
            }
            auto text = runtime::coerce_to_text(read);
            if (!text) return text.error();
            put_value(i, EvalValue::text(std::move(*text)));
            return std::nullopt;
        }
        case ParameterKind::Logical: {
            auto logical = runtime::coerce_to_logical(read);
            if (!logical) return logical.error();
            logicals_[i] = *logical;
            return std::nullopt;
        }
        // The remaining kinds are stored uncoerced, so an error value reaches the kernel instead
        // of ending the call here.
        default:
            put_value(i, std::move(read));
            return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------
// The argument view

ArgumentView::ArgumentView(const EvaluationContext& context, const EvaluationFrame& frame,
                           const FunctionDescriptor& row, std::span<const Expr> args, CallSite site)
    : context_(context),
      frame_(frame),
      row_(row),
      args_(args),
      site_(site),
      count_(prepared_count(row, args.size())) {
    // Larger calls keep their slots in the vector. Otherwise only the first `count_` inline slots
    // are constructed, and slot() and the destructor have to test the same condition to find the
    // right storage.
    if (count_ > inline_slot_count) {
        more_slots_.resize(count_);
        return;
    }
    for (std::size_t i = 0; i < count_; ++i)
        std::construct_at(reinterpret_cast<Slot*>(inline_slots_[i].bytes));
}

ArgumentView::~ArgumentView() {
    // The inline storage was never constructed in this case, and the vector destroys its own
    // slots.
    if (count_ > inline_slot_count) return;
    for (std::size_t i = 0; i < count_; ++i)
        std::destroy_at(std::launder(reinterpret_cast<Slot*>(inline_slots_[i].bytes)));
}

// `i` must be below `count_`; the public readers test that before they get here.
ArgumentView::Slot& ArgumentView::slot(std::size_t i) {
    if (count_ > inline_slot_count) return more_slots_[i];
    return *std::launder(reinterpret_cast<Slot*>(inline_slots_[i].bytes));
}

bool ArgumentView::given(std::size_t i) const {
    const Standing standing = position_of(row_, args_, i, count_).standing;
    return standing == Standing::Written || standing == Standing::Literal;
}

std::expected<EvalResult, Kind> ArgumentView::read(std::size_t i) {
    // Positions past the prepared count read as Blank, so a kernel may ask for an optional
    // argument without testing size() first.
    if (i >= count_) return EvalResult::of(EvalValue::blank());
    Slot& s = slot(i);
    // Evaluation happens on the first read only. Later reads, including those of a per-element
    // run, are served from the slot.
    if (s.state == SlotState::Unread) {
        const Parameter* p = parameter(i);
        const bool with_exact = p != nullptr && p->kind == ParameterKind::ExactNumber;
        const Position position = position_of(row_, args_, i, count_);
        // Lifting needs a call site that may return an array, a parameter that wants a scalar, and
        // an argument that was actually written. In all other cases the scalar read applies.
        const bool lifts = site_ == CallSite::Array && p != nullptr &&
                           is_scalar_parameter(p->kind) && position.standing == Standing::Written;
        if (!lifts) {
            s.value = read_scalar_argument(context_, frame_, row_, args_, i, with_exact);
            s.state = SlotState::Scalar;
        } else {
            Lifting lifted = evaluate_for_lifting(context_, frame_, args_[i], with_exact);
            if (lifted.array) {
                s.array = std::move(lifted.array);
                s.state = SlotState::Lifted;
            } else {
                s.value = std::move(lifted.value);
                s.state = SlotState::Scalar;
            }
        }
    }
    if (s.state == SlotState::Scalar) return s.value;
    // Until select_element has been called there is no element to give. The error returned serves
    // only to make the kernel stop; call_row_for_array sees the flag and discards that result.
    if (!element_) {
        // The call lifts: the kernel stops here, and the dispatcher runs it per element.
        lift_wanted_ = true;
        return std::unexpected(Kind::Value);
    }
    const ArrayValue& a = *s.array;
    // A single row or column is repeated by pinning its index to 0. For a lifted size of 3x2, a
    // 3x1 array gives its row r for both columns.
    const std::uint32_t r = a.rows == 1 ? 0 : element_row_;
    const std::uint32_t c = a.columns == 1 ? 0 : element_column_;
    // A shorter array does not reach every position of the result: 2 rows against 3 leave the
    // third reading as not available.
    if (r >= a.rows || c >= a.columns) return not_available();
    // Elements lie row by row: in an array of 3 columns, row 1 and column 2 is element 5.
    return a.element(std::size_t{r} * a.columns + c);
}

// A position without a parameter, or a parameter without an acceptance test, takes any number.
std::optional<Kind> ArgumentView::checked(std::size_t i, double number) {
    const Parameter* p = parameter(i);
    if (p != nullptr && p->check.accepts && !p->check.accepts(number)) return p->check.error;
    return std::nullopt;
}

std::expected<double, Kind> ArgumentView::number(std::size_t i) {
    GRIDMINT_TRY_BIND(got, read(i));
    double x = 0;
    if (got->value.is_number()) {
        x = got->value.as_number();
    } else {
        GRIDMINT_TRY_BIND(coerced, runtime::coerce_to_number(got->value, context_.text_reading()));
        x = *coerced;
    }
    const Parameter* p = parameter(i);
    // Done before the check, in the same order as Values::take, so eager and lazy kernels refuse
    // the same numbers.
    if (p != nullptr && p->kind == ParameterKind::Integer) x = std::trunc(x);
    if (auto refused = checked(i, x)) return std::unexpected(*refused);
    return x;
}

std::expected<ExactNumber, Kind> ArgumentView::exact_number(std::size_t i) {
    GRIDMINT_TRY_BIND(got, read(i));
    ExactNumber number;
    if (got->value.is_number()) {
        // The decimal is present only if read() evaluated the argument with one, which for scalar
        // reads depends on the parameter being an ExactNumber.
        number = {got->value.as_number(), got->exact};
    } else {
        GRIDMINT_TRY_BIND(coerced, runtime::coerce_to_number(got->value, context_.text_reading()));
        number = {*coerced, std::nullopt};
    }
    if (auto refused = checked(i, number.value)) return std::unexpected(*refused);
    return number;
}

// For a parameter not declared Integer the check inside number() sees the fraction, and truncation
// follows it; for an Integer parameter the second truncation changes nothing.
std::expected<double, Kind> ArgumentView::integer(std::size_t i) {
    GRIDMINT_TRY_BIND(x, number(i));
    return std::trunc(*x);
}

std::expected<std::string, Kind> ArgumentView::text(std::size_t i) {
    GRIDMINT_TRY_BIND(got, read(i));
    return runtime::coerce_to_text(got->value);
}

std::expected<bool, Kind> ArgumentView::logical(std::size_t i) {
    GRIDMINT_TRY_BIND(got, read(i));
    return runtime::coerce_to_logical(got->value);
}

std::expected<EvalValue, Kind> ArgumentView::scalar(std::size_t i) {
    GRIDMINT_TRY_BIND(got, read(i));
    // read() returns by value, so this moves from a local copy and the slot keeps its value for
    // later reads.
    return std::move(got->value);
}

// Takes the argument whole and never lifts. The result is kept apart from the scalar read, so
// asking for both may evaluate the node twice. The pointer stays valid as long as the view; a
// failed evaluation is not stored and would be repeated.
std::expected<const ArrayValue*, Kind> ArgumentView::array(std::size_t i) {
    if (i >= count_) return std::unexpected(Kind::Value);
    Slot& s = slot(i);
    if (!s.whole) {
        // The node as written, or the literal a default stands for (an empty argument
        // without one evaluates as an empty argument does).
        GRIDMINT_TRY_BIND(array, evaluate_value(context_, frame_, nodes()[i]));
        s.whole = std::make_shared<const ArrayValue>(std::move(*array));
    }
    return s.whole.get();
}

std::span<const Expr> ArgumentView::nodes() {
    // Prepared on first use, so kernels reading only scalars never build the default nodes. The
    // list does not change afterwards, and spans handed out stay valid while the view lives.
    if (!prepared_) {
        prepared_.emplace(args_);
        prepare_call_arguments(row_, *prepared_);
    }
    return prepared_->nodes();
}

// Must run before select_element, since each array has to be measured whole. It also reads
// arguments the stopped kernel had not reached, because any of them may enlarge the result: 3x1
// and 1x2 together give 3x2.
std::expected<std::pair<std::uint32_t, std::uint32_t>, Kind> ArgumentView::read_for_lift() {
    std::uint32_t rows = 1, columns = 1;
    for (std::size_t i = 0; i < count_; ++i) {
        const Parameter* p = parameter(i);
        // Parameters that take arrays or other non-scalars do not shape the result and stay
        // unevaluated here.
        if (p == nullptr || !is_scalar_parameter(p->kind)) continue;
        (void)read(i);
        const Slot& s = slot(i);
        if (s.state == SlotState::Lifted) {
            rows = std::max(rows, s.array->rows);
            columns = std::max(columns, s.array->columns);
        } else if (s.value.value.is_error() && is_fatal_error(s.value.value.as_error())) {
            return std::unexpected(s.value.value.as_error());
        }
    }
    return std::pair{rows, columns};
}

// ---------------------------------------------------------------------------------------
// Calls

namespace {

// An eager kernel over the view's reads, coerced and checked in order.
EvalValue run_eager(const FunctionDescriptor& row, ArgumentView& view) {
    // Built anew for each run, so nothing coerced for one element carries over to the next; the
    // evaluated arguments live in the view instead.
    Values values(view.context(), view.frame());
    values.set_size(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) {
        auto got = view.read(i);
        // Also reached when the read finds that the call lifts; call_row_for_array then drops this
        // error.
        if (!got) return EvalValue::error(got.error());
        if (auto stop = values.take(i, *view.parameter(i), std::move(got->value), got->exact,
                                    view.given(i)))
            return EvalValue::error(*stop);
    }
    return row.kernel.eager(values);
}

EvalValue run_once(const FunctionDescriptor& row, ArgumentView& view) {
    if (row.kernel.eager) return run_eager(row, view);
    return row.kernel.lazy(view);
}

}  // namespace

EvalValue call_row_for_scalar(const EvaluationContext& context, const EvaluationFrame& frame,
                              const FunctionDescriptor& row, std::span<const Expr> args) {
    if (row.kernel.eager) {
        // The fast path: each argument read straight into the kernel's values.
        Values values(context, frame);
        const std::size_t count = prepared_count(row, args.size());
        values.set_size(count);
        for (std::size_t i = 0; i < count; ++i) {
            // The row must declare a parameter for every position below `count`, as the result is
            // dereferenced untested.
            const Parameter& p = *row.parameters.at(i, count);
            const Position position = position_of(row, args, i, count);
            const bool given =
                position.standing == Standing::Written || position.standing == Standing::Literal;
            std::optional<CalculationErrorKind> stop;
            // The common case skips EvalResult and its exact decimal; only an ExactNumber
            // parameter, or a position without a written argument, takes the longer route.
            if (position.standing == Standing::Written && p.kind != ParameterKind::ExactNumber) {
                stop = values.take(i, p, evaluate_scalar_value(context, frame, args[i]),
                                   std::nullopt, given);
            } else {
                EvalResult got = position.standing == Standing::Written
                                     ? evaluate_scalar(context, frame, args[i])
                                     : read_scalar_argument(context, frame, row, args, i,
                                                            p.kind == ParameterKind::ExactNumber);
                stop = values.take(i, p, std::move(got.value), got.exact, given);
            }
            // Leaves before the next argument is evaluated, so the leftmost error wins and later
            // expressions never run.
            if (stop) return EvalValue::error(*stop);
        }
        return row.kernel.eager(values);
    }
    if (row.kernel.lazy) {
        ArgumentView view(context, frame, row, args, CallSite::Scalar);
        return row.kernel.lazy(view);
    }
    // These kernels evaluate their arguments themselves and receive nodes with the defaults
    // already filled in.
    if (row.kernel.nodes) {
        PreparedArguments prepared(args);
        prepare_call_arguments(row, prepared);
        return row.kernel.nodes(context, frame, prepared.nodes());
    }
    return EvalValue::error(Kind::Unsupported);
}

std::expected<ArrayValue, Kind> call_row_for_array(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   const FunctionDescriptor& row,
                                                   std::span<const Expr> args) {
    ArgumentView view(context, frame, row, args, CallSite::Array);
    // For a call that does not lift this is the whole evaluation, and its value is the result.
    EvalValue once = run_once(row, view);
    // Lifting depends on an array having been read. If an earlier argument fails its coercion or
    // check, or a lazy kernel never reads the array, the result is one single value.
    if (!view.lift_wanted()) return ArrayValue::single(EvalResult::of(std::move(once)));
    GRIDMINT_TRY_BIND(size, view.read_for_lift());
    const auto [rows, columns] = *size;
    const auto& limits = context.options.limits;
    // Widened before multiplying, so two 32-bit sizes cannot overflow the product.
    const std::uint64_t cells = std::uint64_t{rows} * columns;
    if (cells > limits.max_array_cells) return std::unexpected(array_cells_error);
    // At least 1, so that the division below is defined.
    const std::uint64_t per_cell = std::max<std::uint64_t>(view.size(), 1);
    // Tested by division because the product itself could wrap and charge too little.
    if (cells > std::numeric_limits<std::uint64_t>::max() / per_cell)
        return std::unexpected(Kind::Num);
    // The work is charged in full before any element runs: a 3x2 result with 4 arguments costs 24.
    if (auto refused = charge_work(context, frame, cells * per_cell))
        return std::unexpected(*refused);
    std::vector<EvalValue> values;
    values.reserve(cells);
    // Row by row, the order in which read() indexes elements as well. Swapping the loops would
    // transpose the result.
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            // Must precede the run; it makes lifted slots yield an element instead of stopping the
            // kernel. An error at one element becomes that cell's value and the others still run.
            view.select_element(r, c);
            values.push_back(run_once(row, view));
        }
    }
    return array_without_decimals(std::move(values), rows, columns);
}

}  // namespace gridmint::calculation::functions
