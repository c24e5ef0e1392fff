#pragma once

// The arguments of a call of a row written with parameters, as its kernel reads them.
//
// An eager kernel receives `Values`: every scalar parameter already read, in order, each
// coerced to its kind and checked right after it was read, the first error ending the
// call before the next argument is read. A lazy kernel reads through an `ArgumentView`,
// left to right and only as far as it needs; each argument is evaluated once, the
// parameter's check running after the first read. Numbers come without their exact decimal
// unless the parameter is an exact number.
//
// Where an array may be returned (a dynamic-array or legacy array formula, or inside an
// argument that takes an array), a scalar parameter given an array, or a range of several
// cells, lifts the call: the kernel is run once per element, arrays of the same size paired
// up, a single row or column repeated along the other dimension, a single value
// everywhere, and a position outside a smaller array reading "#N/A". Where a scalar is
// wanted, a range given to a scalar parameter meets implicit intersection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calculation/decimal.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

// Declares `name` as the read of the expression, as GRIDMINT_TRY_BIND does, and returns the
// read's error as the kernel's error value when it failed; afterwards `*name` is the value.
#define GRIDMINT_ARG(name, ...) \
    auto name = (__VA_ARGS__);  \
    if (!name) return ::gridmint::calculation::EvalValue::error(name.error())

namespace gridmint::calculation::functions {

// Where a call is made: where a scalar is wanted, or where an array may be returned (and a
// scalar parameter given an array lifts the call).
enum class CallSite : std::uint8_t { Scalar, Array };

// The argument nodes of a call after default substitution: the caller's nodes as long as
// no default applies, otherwise an owned copy with the defaults filled in and appended.
class PreparedArguments {
public:
    explicit PreparedArguments(std::span<const Expr> borrowed) : view_(borrowed) {}
    PreparedArguments(const PreparedArguments&) = delete;
    PreparedArguments& operator=(const PreparedArguments&) = delete;
    PreparedArguments(PreparedArguments&& other) noexcept
        : view_(other.view_), owned_(std::move(other.owned_)), is_owned_(other.is_owned_) {
        if (is_owned_) view_ = owned_;
    }
    PreparedArguments& operator=(PreparedArguments&&) = delete;

    std::span<const Expr> nodes() const { return view_; }

    void replace(std::size_t position, Expr literal);
    void append(Expr literal);

private:
    void own();

    std::span<const Expr> view_;
    std::vector<Expr> owned_;
    bool is_owned_ = false;
};

// Empty arguments replaced by their literal defaults; absent trailing arguments appended
// (up to `max_args`) while each next position has a literal default.
void prepare_call_arguments(const FunctionDescriptor& row, PreparedArguments& prepared);

// The count of arguments of a call of `argc` written arguments once the literals of
// absent trailing arguments are appended, as prepare_call_arguments appends them.
std::size_t prepared_count(const FunctionDescriptor& row, std::size_t argc);

// The values a built-in passed as a value is applied to.
struct CallableValues {
    std::span<const EvaluatedValue> values;
};

// The scalar parameters of an eager kernel, read and checked. A number parameter's slot
// holds its double alone; a value is built only for the parameters that take one (texts,
// any scalar, deferred), so that a call of numbers writes no more than its numbers.
class Values {
public:
    Values(const EvaluationContext& context, const EvaluationFrame& frame)
        : context_(context), frame_(frame) {}
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    ~Values();

    // The number of a number, exact number or integer parameter.
    double operator[](std::size_t i) const { return numbers_[i]; }
    double number(std::size_t i) const { return numbers_[i]; }
    // The exact decimal of an exact number parameter read with one.
    std::optional<Decimal> exact(std::size_t i) const;
    const std::string& text(std::size_t i) const { return value(i).as_text(); }
    bool logical(std::size_t i) const { return logicals_[i]; }
    // The value of a text, scalar or deferred parameter.
    const EvalValue& value(std::size_t i) const {
        return *std::launder(reinterpret_cast<const EvalValue*>(values_[i].bytes));
    }
    // Whether position `i` holds an argument: written (not empty), or a default literal.
    bool given(std::size_t i) const { return i < count_ && ((given_ >> i) & 1U) != 0; }
    // The count of arguments, the literals of absent trailing parameters included.
    std::size_t size() const { return count_; }

    const EvaluationContext& context() const { return context_; }
    const EvaluationFrame& frame() const { return frame_; }

    // Takes the read of position `i` for `parameter`: coerced to its kind, then checked.
    // The error that ends the call, or none.
    std::optional<CalculationErrorKind> take(std::size_t i, const Parameter& parameter,
                                             EvalValue read, const std::optional<Decimal>& exact,
                                             bool given);
    void set_size(std::size_t count) { count_ = count; }

private:
    struct alignas(EvalValue) ValueStorage {
        unsigned char bytes[sizeof(EvalValue)];
    };
    struct alignas(Decimal) DecimalStorage {
        unsigned char bytes[sizeof(Decimal)];
    };
    void put_value(std::size_t i, EvalValue value);

    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::size_t count_ = 0;
    std::uint32_t given_ = 0;
    std::uint32_t has_value_ = 0;
    std::uint32_t has_exact_ = 0;
    double numbers_[max_row_parameters];
    bool logicals_[max_row_parameters];
    ValueStorage values_[max_row_parameters];
    DecimalStorage exacts_[max_row_parameters];
};

// The eager kernel of a function of one number: `of_number<f>` with `f` taking the double
// (a function or a lambda without captures).
template <auto f>
EvalValue of_number(const Values& values) {
    return f(values[0]);
}

// The arguments of one call of a lazy kernel, read on demand.
class ArgumentView {
public:
    ArgumentView(const EvaluationContext& context, const EvaluationFrame& frame,
                 const FunctionDescriptor& row, std::span<const Expr> args, CallSite site);
    ArgumentView(const ArgumentView&) = delete;
    ArgumentView& operator=(const ArgumentView&) = delete;
    ~ArgumentView();

    const EvaluationContext& context() const { return context_; }
    const EvaluationFrame& frame() const { return frame_; }

    // The count of arguments, the literals of absent trailing parameters included.
    std::size_t size() const { return count_; }
    // Whether position `i` holds an argument: written (not empty), or a default literal.
    bool given(std::size_t i) const;

    // Reads of a scalar argument by the kind the kernel takes it as. A failure is the error
    // value read, the coercion's error, or the parameter's check refusing the value (and,
    // while a call is found to lift, the stop of the kernel that found it).
    std::expected<double, CalculationErrorKind> number(std::size_t i);
    std::expected<ExactNumber, CalculationErrorKind> exact_number(std::size_t i);
    std::expected<double, CalculationErrorKind> integer(std::size_t i);
    std::expected<std::string, CalculationErrorKind> text(std::size_t i);
    std::expected<bool, CalculationErrorKind> logical(std::size_t i);
    // Any scalar, error values included: a failure only where the kernel must stop.
    std::expected<EvalValue, CalculationErrorKind> scalar(std::size_t i);

    // The argument evaluated as an array (with exact decimals), once.
    std::expected<const ArrayValue*, CalculationErrorKind> array(std::size_t i);

    // The argument nodes with their defaults filled in, for kernels that hand arguments on
    // (references, collections, callables).
    std::span<const Expr> nodes();
    const Expr& node(std::size_t i) { return nodes()[i]; }

    // Lifting, for the dispatcher.
    bool lift_wanted() const { return lift_wanted_; }
    // Reads every scalar parameter not read yet (a fatal error ends the call) and returns
    // the size of the lifted result.
    std::expected<std::pair<std::uint32_t, std::uint32_t>, CalculationErrorKind> read_for_lift();
    void select_element(std::uint32_t r, std::uint32_t c) {
        element_ = true;
        element_row_ = r;
        element_column_ = c;
    }
    const Parameter* parameter(std::size_t i) const { return row_.parameters.at(i, count_); }
    // The raw read of position `i` (exact decimal when its parameter takes one).
    std::expected<EvalResult, CalculationErrorKind> read(std::size_t i);

private:
    enum class SlotState : std::uint8_t { Unread, Scalar, Lifted };
    struct Slot {
        SlotState state = SlotState::Unread;
        bool checked = false;
        EvalResult value;
        std::shared_ptr<const ArrayValue> array;  // Lifted: what the parameter was given
        std::shared_ptr<const ArrayValue> whole;  // array(i)
    };
    Slot& slot(std::size_t i);
    std::optional<CalculationErrorKind> checked(std::size_t i, double number);

    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    const FunctionDescriptor& row_;
    std::span<const Expr> args_;
    CallSite site_;
    std::size_t count_;
    // The slots of a call of up to six arguments, built for its arguments alone.
    static constexpr std::size_t inline_slot_count = 6;
    struct alignas(Slot) SlotStorage {
        unsigned char bytes[sizeof(Slot)];
    };
    SlotStorage inline_slots_[inline_slot_count];
    std::vector<Slot> more_slots_;
    std::optional<PreparedArguments> prepared_;
    bool lift_wanted_ = false;
    bool element_ = false;
    std::uint32_t element_row_ = 0;
    std::uint32_t element_column_ = 0;
};

// The scalar read of position `i` of a call where a scalar is wanted: a written argument
// evaluated (with its exact decimal when `with_exact`), an empty one Blank, a default its
// literal.
EvalResult read_scalar_argument(const EvaluationContext& context, const EvaluationFrame& frame,
                                const FunctionDescriptor& row, std::span<const Expr> args,
                                std::size_t i, bool with_exact);

// A call of a row written with an eager or lazy kernel. Where a scalar is wanted, the
// kernel's value; where an array may be returned, its value or the lifted array (the cells
// charged against max_array_cells, and the cells times the argument count against the
// function-iteration budget, before the kernel runs per element).
EvalValue call_row_for_scalar(const EvaluationContext& context, const EvaluationFrame& frame,
                              const FunctionDescriptor& row, std::span<const Expr> args);
std::expected<ArrayValue, CalculationErrorKind> call_row_for_array(const EvaluationContext& context,
                                                                   const EvaluationFrame& frame,
                                                                   const FunctionDescriptor& row,
                                                                   std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
