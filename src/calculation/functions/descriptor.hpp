#pragma once

// The row format of the built-in function catalog. Every built-in worksheet function is
// one immutable `FunctionDescriptor`; `builtin_functions()` is the whole table in its fixed
// order. The rows are written in the function library beside their kernels, one list per
// family (calculation/functions/rows.hpp gives the vocabulary), and the library assembles
// the table from those lists; this header holds only what the parser, the call checks and
// the analyses read of a row, and the kernel pointers the dispatcher calls. Nothing is
// loaded at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation {
class EvalValue;
struct Expr;
namespace eval {
struct EvaluationContext;
struct EvaluationFrame;
namespace expression {
struct ArrayValue;
}  // namespace expression
}  // namespace eval
}  // namespace gridmint::calculation

namespace gridmint::calculation::functions {

// The syntactic form a call position demands.
enum class ArgumentKind : std::uint8_t {
    Value = 0,
    Array = 1,
    Reference = 2,
    Lambda = 3,    // a callable argument
    Deferred = 4,  // evaluated only when needed: branches, fallbacks, LET values and bodies
    Name = 5,      // a binding name, written as a bare name
};

enum class ShapeTag : std::uint8_t {
    Uniform = 0,     // every position has the uniform kind
    Positional = 1,  // the i-th leading kind; none past the list
    Repeating = 2,   // leading kinds, then a repeating group, then trailing kinds
    Let = 3,         // name, value, name, value, ..., body
    Lambda = 4,      // parameter names, then the body
    Map = 5,         // arrays, then a callable last
};

enum class DefaultTag : std::uint8_t {
    Unspecified = 0,  // no literal: the argument stays missing and the kernel decides
    Number = 1,
    Text = 2,
    Logical = 3,
    NotAvailable = 4,
    CalcError = 5,
    SameAsArgument = 6,
    None = 7,  // no rule: a parameter without a default for the situation
};

// What an omitted argument is replaced with. Every tag but Unspecified and None produces a
// literal argument.
struct DefaultValue {
    DefaultTag tag = DefaultTag::Unspecified;
    double number = 0.0;
    std::string_view text;
    bool logical = false;
    std::uint16_t argument = 0;  // SameAsArgument: the position copied

    constexpr bool produces_literal() const {
        switch (tag) {
            case DefaultTag::Number:
            case DefaultTag::Text:
            case DefaultTag::Logical:
            case DefaultTag::NotAvailable:
            case DefaultTag::CalcError:
            case DefaultTag::SameAsArgument:
                return true;
            default:
                return false;
        }
    }
};

// The situation of an omitted argument a default is looked up for.
enum class OmittedSituation : std::uint8_t { Absent, Empty };

// ---------------------------------------------------------------------------------------
// Parameters and kernels of a row

// What a parameter takes, which is also how the dispatcher reads it for the kernel. The
// first seven are scalars: given an array (or, in an array formula, a range of several
// cells) they lift the call, which is then made once per element.
enum class ParameterKind : std::uint8_t {
    Number,       // a scalar coerced to a number, without its exact decimal
    ExactNumber,  // the same with the exact decimal the evaluator has for it
    Integer,      // a number truncated toward zero
    Text,         // a scalar coerced to text
    Logical,      // a scalar coerced to a logical
    Scalar,       // any scalar, errors included, as it is evaluated
    Deferred,     // any scalar, read only when the kernel asks for it (branches, fallbacks)
    Array,        // an array of values, read as a whole
    Reference,    // a reference the kernel resolves itself
    Collected,    // values gathered from references and arrays as SUM gathers them
    Callable,     // a LAMBDA or a built-in passed as a value
    Name,         // a binding name, written as a bare name
};

constexpr bool is_scalar_parameter(ParameterKind kind) {
    return kind <= ParameterKind::Deferred;
}

// The syntactic kind the call checks see of a parameter.
constexpr ArgumentKind argument_kind_of(ParameterKind kind) {
    switch (kind) {
        case ParameterKind::Array:
        case ParameterKind::Collected:
            return ArgumentKind::Array;
        case ParameterKind::Reference:
            return ArgumentKind::Reference;
        case ParameterKind::Callable:
            return ArgumentKind::Lambda;
        case ParameterKind::Deferred:
            return ArgumentKind::Deferred;
        case ParameterKind::Name:
            return ArgumentKind::Name;
        default:
            return ArgumentKind::Value;
    }
}

// A test of a parameter's value right after it is read, before the next argument is:
// a value it refuses makes the call's result `error`.
struct ParameterCheck {
    bool (*accepts)(double) = nullptr;
    CalculationErrorKind error = CalculationErrorKind::Value;
};

// One parameter: its kind, the default that stands for it when it is not written (absent)
// or written empty, and its check. A literal default is read as if it were written; a
// default without a literal (Unspecified, or None for no default) leaves the argument
// missing, and the kernel decides.
struct Parameter {
    ParameterKind kind = ParameterKind::Scalar;
    DefaultValue when_absent{DefaultTag::None, 0.0, {}, false, 0};
    DefaultValue when_empty{DefaultTag::None, 0.0, {}, false, 0};
    ParameterCheck check;

    constexpr Parameter absent(DefaultValue value) const {
        Parameter p = *this;
        p.when_absent = value;
        return p;
    }
    constexpr Parameter empty(DefaultValue value) const {
        Parameter p = *this;
        p.when_empty = value;
        return p;
    }
    constexpr Parameter omitted(DefaultValue value) const { return absent(value).empty(value); }
    constexpr Parameter absent(double value) const { return absent(number_literal(value)); }
    constexpr Parameter absent(int value) const { return absent(static_cast<double>(value)); }
    constexpr Parameter absent(bool value) const { return absent(logical_literal(value)); }
    constexpr Parameter empty(double value) const { return empty(number_literal(value)); }
    constexpr Parameter empty(int value) const { return empty(static_cast<double>(value)); }
    constexpr Parameter empty(bool value) const { return empty(logical_literal(value)); }
    constexpr Parameter omitted(double value) const { return omitted(number_literal(value)); }
    constexpr Parameter omitted(int value) const { return omitted(static_cast<double>(value)); }
    constexpr Parameter omitted(bool value) const { return omitted(logical_literal(value)); }
    constexpr Parameter checked(bool (*accepts)(double), CalculationErrorKind error) const {
        Parameter p = *this;
        p.check = {accepts, error};
        return p;
    }

    static constexpr DefaultValue number_literal(double value) {
        return {DefaultTag::Number, value, {}, false, 0};
    }
    static constexpr DefaultValue logical_literal(bool value) {
        return {DefaultTag::Logical, 0.0, {}, value, 0};
    }
};

// The parameters of a row, kept in the row itself. `Positional` rows list one parameter per
// position; `Repeating` rows list the leading ones, then the repeating group, then the
// trailing ones (the trailing ones take the last positions of a call, the group repeats
// between); `Uniform` rows list the one parameter every position takes. The Let, Lambda
// and Map shapes list none: their kinds follow from the shape alone.
inline constexpr std::size_t max_row_parameters = 11;

struct ParameterList {
    ShapeTag tag = ShapeTag::Positional;
    std::array<Parameter, max_row_parameters> items{};
    std::uint8_t leading = 0;
    std::uint8_t repeating = 0;
    std::uint8_t trailing = 0;

    // The parameter of zero-based position `i` in a call of `argc` arguments; none where
    // the list gives that position no parameter (and for the Let, Lambda and Map shapes).
    constexpr const Parameter* at(std::size_t i, std::size_t argc) const {
        switch (tag) {
            case ShapeTag::Uniform:
                return &items[0];
            case ShapeTag::Positional:
                return i < leading ? &items[i] : nullptr;
            case ShapeTag::Repeating: {
                if (i < leading) return &items[i];
                if (argc >= std::size_t{leading} + trailing && i >= argc - trailing && i < argc)
                    return &items[std::size_t{leading} + repeating + (i - (argc - trailing))];
                if (repeating == 0) return nullptr;
                return &items[leading + (i - leading) % repeating];
            }
            default:
                return nullptr;
        }
    }
    // The parameter whose defaults cover position `i`: as `at`, without the trailing ones.
    constexpr const Parameter* for_default(std::size_t i) const {
        switch (tag) {
            case ShapeTag::Uniform:
                return &items[0];
            case ShapeTag::Positional:
                return i < leading ? &items[i] : nullptr;
            case ShapeTag::Repeating:
                if (i < leading) return &items[i];
                if (repeating == 0) return nullptr;
                return &items[leading + (i - leading) % repeating];
            default:
                return nullptr;
        }
    }
    constexpr std::optional<ArgumentKind> kind_at(std::size_t i, std::size_t argc) const {
        switch (tag) {
            case ShapeTag::Let:
                if (i + 1 == argc || i % 2 == 1) return ArgumentKind::Deferred;
                return ArgumentKind::Name;
            case ShapeTag::Lambda:
                return i + 1 == argc ? ArgumentKind::Deferred : ArgumentKind::Name;
            case ShapeTag::Map:
                return i + 1 == argc ? ArgumentKind::Lambda : ArgumentKind::Array;
            default:
                break;
        }
        const Parameter* p = at(i, argc);
        if (p == nullptr) return std::nullopt;
        return argument_kind_of(p->kind);
    }
    // Whether some scalar parameter could lift a call.
    constexpr bool any_scalar() const {
        if (tag == ShapeTag::Let || tag == ShapeTag::Lambda || tag == ShapeTag::Map) return false;
        const std::size_t count =
            tag == ShapeTag::Uniform ? 1 : std::size_t{leading} + repeating + trailing;
        for (std::size_t i = 0; i < count; ++i)
            if (is_scalar_parameter(items[i].kind)) return true;
        return false;
    }
};

class ArgumentView;
class Values;
struct CallableValues;

// The kernels a row may have. An eager kernel gets its scalar parameters already read, in
// order, each checked right after it was read; a lazy kernel reads its arguments through
// the view, as far as it needs them; a node kernel gets the call's argument nodes (with
// their defaults filled in) and evaluates them itself.
using EagerKernel = EvalValue (*)(const Values& values);
using LazyKernel = EvalValue (*)(ArgumentView& arguments);
using NodeKernel = EvalValue (*)(const eval::EvaluationContext& context,
                                 const eval::EvaluationFrame& frame, std::span<const Expr> args);
// A row's own array behaviour: the whole array result of a call where an array may be
// returned; none to leave the call to the kernel.
using ArrayKernel =
    std::optional<std::expected<eval::expression::ArrayValue, CalculationErrorKind>> (*)(
        const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
        std::span<const Expr> args);

// A built-in passed as a value (SUM in GROUPBY, say), applied to values already
// evaluated.
using CallableKernel = EvalValue (*)(const eval::EvaluationContext& context,
                                     const eval::EvaluationFrame& frame,
                                     const CallableValues& values);

struct Kernel {
    EagerKernel eager = nullptr;
    LazyKernel lazy = nullptr;
    NodeKernel nodes = nullptr;

    constexpr bool empty() const { return !eager && !lazy && !nodes; }
};

// The built-ins the formula language itself must recognise, whatever their family.
enum class BuiltinRole : std::uint8_t {
    None = 0,
    Let,           // binds names to values
    Lambda,        // makes a callable from parameters and a body
    Map,           // applies a callable to the elements of arrays
    Reduce,        // whose final accumulator keeps its kind (an array, a reference, ...)
    LambdaHelper,  // BYCOL, BYROW, ISOMITTED, MAKEARRAY, SCAN
    Index,         // may return a reference into its first argument
    Offset,        // returns a reference moved from its first argument
    Indirect,      // returns the reference its text names
};

// LET, LAMBDA and the built-ins that take a LAMBDA: the calls that may open a scope of
// local names.
constexpr bool takes_or_makes_lambdas(BuiltinRole role) {
    return role == BuiltinRole::Let || role == BuiltinRole::Lambda || role == BuiltinRole::Map ||
           role == BuiltinRole::Reduce || role == BuiltinRole::LambdaHelper;
}

struct FunctionAlias {
    std::string_view name;
    bool official = true;
};

enum class ReferenceSemanticsTag : std::uint8_t {
    None = 0,
    // Functions that read a reference's position, size or formulas, never its values. kind:
    // 0 ISREF, 1 ISFORMULA, 2 FORMULATEXT, 3 SHEET, 4 SHEETS, 5 AREAS, 6 ROW, 7 COLUMN,
    // 8 ROWS, 9 COLUMNS.
    ReferenceMetadata = 1,
    DynamicReference = 2,     // kind: 0 INDIRECT, 1 OFFSET
    ConditionalSumRange = 3,  // SUMIF, AVERAGEIF: the sum range is resized to the criteria range
    NotBuiltin = 4,           // reported for a name that is no built-in
};

struct ReferenceSemantics {
    ReferenceSemanticsTag tag = ReferenceSemanticsTag::None;
    std::uint8_t kind = 0;
    friend constexpr bool operator==(ReferenceSemantics, ReferenceSemantics) = default;
};

// Random: evaluated again by every calculation, full or incremental.
enum class Volatility : std::uint8_t {
    Stable = 0,
    DateDependent = 1,
    DateTimeDependent = 2,
    Random = 3,
};

enum class CallableEvaluator : std::uint8_t {
    AggregateCallable = 0,  // SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, PRODUCT
    PercentOfCallable = 1,  // PERCENTOF
    NotCallable = 2,
};

enum class ResultKind : std::uint8_t {
    PlainValue = 0,
    MayReturnArray = 1,
    ReturnsReference = 2,       // INDIRECT, OFFSET
    IndexResult = 3,            // INDEX
    ReturnsCallable = 4,        // LAMBDA
    FinalExpressionResult = 5,  // whatever the final expression or callable returns (LET, REDUCE)
};

// What a reference argument spanning several sheets does to a call.
enum class SheetSpanPolicy : std::uint8_t {
    SpanRefError = 17,     // "#REF!"
    SpanValueError = 18,   // "#VALUE!"
    SpanAccepted = 22,     // the sheets are read one after another
    SpanUnsupported = 24,  // "#UNSUPPORTED!"
};

// The usage class `builtin_usage_class` reports for a name that is no built-in.
inline constexpr std::uint8_t unknown_usage_class = 25;

struct FunctionDescriptor {
    std::optional<std::uint16_t> max_args;  // absent: no upper bound (LET only)
    std::uint16_t min_args = 0;
    std::uint16_t arg_step = 1;   // the count beyond min_args is a multiple of this
    bool allows_omitted = false;  // an omitted argument may stand even at a Lambda position
    std::string_view name;
    std::string_view canonical_name;
    FunctionAlias alias;  // the legacy name that resolves to this row; empty when none
    std::optional<std::string_view> eta_name;  // set for the built-ins passable as callables
    ReferenceSemantics reference_semantics;
    bool returns_array = false;
    bool listed = true;
    bool official = true;
    Volatility volatility = Volatility::Stable;
    CallableEvaluator callable_evaluator = CallableEvaluator::NotCallable;
    ResultKind result_kind = ResultKind::PlainValue;
    std::uint8_t tier = 0;        // listed by the catalog only up to the requested tier
    std::uint8_t array_tier = 0;  // returns_array reported only up to the requested tier
    SheetSpanPolicy sheet_span_policy = SheetSpanPolicy::SpanUnsupported;
    // The parameters' kinds, defaults and checks, the kernel and the row's own array
    // behaviour (none: its scalar parameters lift it over arrays).
    ParameterList parameters;
    Kernel kernel;
    ArrayKernel array_kernel = nullptr;
    CallableKernel callable_kernel = nullptr;  // with callable_evaluator: applied as a value
    BuiltinRole role = BuiltinRole::None;

    // The row's role in the formula language.
    constexpr BuiltinRole builtin_role() const { return role; }

    std::span<const FunctionAlias> aliases() const {
        if (alias.name.empty()) return {};
        return {&alias, 1};
    }

    constexpr std::optional<ArgumentKind> argument_kind(std::size_t i, std::size_t argc) const {
        return parameters.kind_at(i, argc);
    }

    // The parameter's default for an omitted argument at `position` in `situation`, or
    // none. Callers ask `produces_literal()` whether a literal stands in for the argument.
    constexpr const DefaultValue* find_default(std::size_t position,
                                               OmittedSituation situation) const {
        const Parameter* p = parameters.for_default(position);
        if (p == nullptr) return nullptr;
        const DefaultValue& value =
            situation == OmittedSituation::Absent ? p->when_absent : p->when_empty;
        return value.tag == DefaultTag::None ? nullptr : &value;
    }
};

// The catalog: every built-in in its fixed order, the families' lists one after another.
// Assembled once, on first use, by the function library; the rows never move afterwards.
std::span<const FunctionDescriptor> builtin_functions();

// The size of the assembled catalog.
std::size_t builtin_function_count();

}  // namespace gridmint::calculation::functions
