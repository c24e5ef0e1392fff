#pragma once

// The vocabulary a family file writes its rows in, one row per built-in beside its kernel:
//
//     row("SQRTPI", arity(1), {number()},
//         eager([](const Values& v) { return ...; })),
//     row("BASE", arity(2, 3),
//         {number().checked(below_2_53, Kind::Num), number().checked(radix, Kind::Num),
//          number().omitted(0)},
//         lazy(base)),
//
// A row names the built-in, the argument counts it accepts, what each parameter takes (its
// kind, its literal when it is not written or written empty, the check that runs right
// after it is read), the kernel, and the flags the catalog reports. Everything a row does
// not say keeps the common value: no alias, not callable as a value, a plain value result,
// tier 0, references over several sheets refused with "#UNSUPPORTED!".

#include <initializer_list>
#include <string_view>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// ---------------------------------------------------------------------------------------
// Argument counts

struct Arity {
    std::uint16_t min = 0;
    std::optional<std::uint16_t> max;
    std::uint16_t step = 1;

    // min, min + step, min + 2 * step, ...
    constexpr Arity in_steps_of(std::uint16_t group) const {
        Arity a = *this;
        a.step = group;
        return a;
    }
};

constexpr Arity arity(std::uint16_t exactly) {
    return {exactly, exactly, 1};
}
constexpr Arity arity(std::uint16_t min, std::uint16_t max) {
    return {min, max, 1};
}
// At least `min` arguments, without an upper bound.
constexpr Arity arity_from(std::uint16_t min) {
    return {min, std::nullopt, 1};
}

// ---------------------------------------------------------------------------------------
// Parameters

constexpr Parameter parameter(ParameterKind kind) {
    Parameter p;
    p.kind = kind;
    return p;
}
constexpr Parameter number() {
    return parameter(ParameterKind::Number);
}
constexpr Parameter exact_number() {
    return parameter(ParameterKind::ExactNumber);
}
constexpr Parameter integer() {
    return parameter(ParameterKind::Integer);
}
constexpr Parameter text() {
    return parameter(ParameterKind::Text);
}
constexpr Parameter logical() {
    return parameter(ParameterKind::Logical);
}
constexpr Parameter scalar() {
    return parameter(ParameterKind::Scalar);
}
constexpr Parameter deferred() {
    return parameter(ParameterKind::Deferred);
}
constexpr Parameter array() {
    return parameter(ParameterKind::Array);
}
constexpr Parameter reference() {
    return parameter(ParameterKind::Reference);
}
constexpr Parameter collected() {
    return parameter(ParameterKind::Collected);
}
constexpr Parameter callable() {
    return parameter(ParameterKind::Callable);
}
constexpr Parameter name() {
    return parameter(ParameterKind::Name);
}

// Literals for the defaults beyond numbers and logicals.
constexpr DefaultValue text_literal(std::string_view value) {
    return {DefaultTag::Text, 0.0, value, false, 0};
}
constexpr DefaultValue not_available_literal{DefaultTag::NotAvailable, 0.0, {}, false, 0};
constexpr DefaultValue calc_error_literal{DefaultTag::CalcError, 0.0, {}, false, 0};
// No literal: the argument stays missing and the kernel applies its own default. Written
// for an empty callable argument, it lets the call checks accept the empty argument.
constexpr DefaultValue kernel_default{DefaultTag::Unspecified, 0.0, {}, false, 0};
// A copy of the argument written at `position` (SUMIF's sum range is its criteria range).
constexpr DefaultValue copy_of_argument(std::uint16_t position) {
    return {DefaultTag::SameAsArgument, 0.0, {}, false, position};
}

// The parameters of a row, as positions (the common case, written as a braced list), one
// parameter every position takes, or a repeating group between leading and trailing ones.
struct Parameters {
    ParameterList list;

    constexpr Parameters(std::initializer_list<Parameter> positions) {  // NOLINT: table literals
        list.tag = ShapeTag::Positional;
        append(positions);
        list.leading = static_cast<std::uint8_t>(positions.size());
    }
    explicit constexpr Parameters(ParameterList made) : list(made) {}

    constexpr void append(std::initializer_list<Parameter> more) {
        std::size_t at = std::size_t{list.leading} + list.repeating + list.trailing;
        for (const Parameter& p : more) {
            if (at >= max_row_parameters) throw "a row lists at most max_row_parameters";
            list.items[at++] = p;
        }
    }
};

constexpr Parameters uniform(Parameter every) {
    ParameterList list;
    list.tag = ShapeTag::Uniform;
    list.items[0] = every;
    return Parameters(list);
}

constexpr Parameters repeating(std::initializer_list<Parameter> leading,
                               std::initializer_list<Parameter> group,
                               std::initializer_list<Parameter> trailing = {}) {
    Parameters made{ParameterList{}};
    made.list.tag = ShapeTag::Repeating;
    made.append(leading);
    made.list.leading = static_cast<std::uint8_t>(leading.size());
    made.append(group);
    made.list.repeating = static_cast<std::uint8_t>(group.size());
    made.append(trailing);
    made.list.trailing = static_cast<std::uint8_t>(trailing.size());
    return made;
}

// LET: names and values in turn, then the body.
constexpr Parameters let_parameters() {
    ParameterList list;
    list.tag = ShapeTag::Let;
    return Parameters(list);
}
// LAMBDA: parameter names, then the body.
constexpr Parameters lambda_parameters() {
    ParameterList list;
    list.tag = ShapeTag::Lambda;
    return Parameters(list);
}
// MAP: arrays, then the callable.
constexpr Parameters map_parameters() {
    ParameterList list;
    list.tag = ShapeTag::Map;
    return Parameters(list);
}

// ---------------------------------------------------------------------------------------
// Kernels

// An eager kernel as row() takes it: row() knows from the type that it must check the
// parameters, without comparing the kernel's address with null (which g++ cannot fold into
// a constant under the sanitizers).
struct EagerRowKernel {
    EagerKernel kernel;
};
constexpr EagerRowKernel eager(EagerKernel kernel) {
    return {kernel};
}
constexpr Kernel lazy(LazyKernel kernel) {
    return {nullptr, kernel, nullptr};
}
constexpr Kernel nodes(NodeKernel kernel) {
    return {nullptr, nullptr, kernel};
}

// ---------------------------------------------------------------------------------------
// Rows

struct Row {
    FunctionDescriptor d;

    constexpr operator FunctionDescriptor() const { return d; }  // NOLINT: table literals

    constexpr Row alias(std::string_view legacy_name) const {
        Row r = *this;
        r.d.alias = {legacy_name, true};
        return r;
    }
    // Passable as a value (written "_XLETA.NAME", or the name itself where a callable is
    // taken), of the `evaluator` kind, applied to values by `kernel`.
    constexpr Row callable_as_value(CallableEvaluator evaluator, CallableKernel kernel) const {
        Row r = *this;
        r.d.eta_name = r.d.name;
        r.d.callable_evaluator = evaluator;
        r.d.callable_kernel = kernel;
        return r;
    }
    // May return an array (reported by the catalog), of `kind` (MayReturnArray unless said).
    constexpr Row returns_array(ResultKind kind = ResultKind::MayReturnArray) const {
        Row r = *this;
        r.d.returns_array = true;
        r.d.result_kind = kind;
        return r;
    }
    constexpr Row result(ResultKind kind) const {
        Row r = *this;
        r.d.result_kind = kind;
        return r;
    }
    // Its own array behaviour where an array may be returned, in place of lifting.
    constexpr Row over_arrays(ArrayKernel kernel) const {
        Row r = *this;
        r.d.array_kernel = kernel;
        return r;
    }
    constexpr Row tier(std::uint8_t t) const {
        Row r = *this;
        r.d.tier = t;
        return r;
    }
    constexpr Row array_tier(std::uint8_t t) const {
        Row r = *this;
        r.d.array_tier = t;
        return r;
    }
    constexpr Row sheet_spans(SheetSpanPolicy policy) const {
        Row r = *this;
        r.d.sheet_span_policy = policy;
        return r;
    }
    constexpr Row references(ReferenceSemantics semantics) const {
        Row r = *this;
        r.d.reference_semantics = semantics;
        return r;
    }
    constexpr Row volatility(Volatility v) const {
        Row r = *this;
        r.d.volatility = v;
        return r;
    }
    // An omitted argument may stand even at a callable position.
    constexpr Row allows_omitted() const {
        Row r = *this;
        r.d.allows_omitted = true;
        return r;
    }
    // Listed, but not reported as official.
    constexpr Row unofficial() const {
        Row r = *this;
        r.d.official = false;
        return r;
    }
    constexpr Row role(BuiltinRole role) const {
        Row r = *this;
        r.d.role = role;
        return r;
    }
};

constexpr Row row(std::string_view name, Arity counts, Parameters parameters, Kernel kernel) {
    Row r;
    r.d.name = name;
    r.d.canonical_name = name;
    r.d.min_args = counts.min;
    r.d.max_args = counts.max;
    r.d.arg_step = counts.step;
    r.d.parameters = parameters.list;
    r.d.kernel = kernel;
    return r;
}

// An eager kernel gets every argument read into a fixed set of scalar slots.
constexpr Row row(std::string_view name, Arity counts, Parameters parameters,
                  EagerRowKernel kernel) {
    if (!counts.max || *counts.max > max_row_parameters)
        throw "an eager kernel takes at most max_row_parameters arguments";
    for (std::size_t i = 0; i < *counts.max; ++i) {
        const Parameter* p = parameters.list.at(i, *counts.max);
        if (p == nullptr || !is_scalar_parameter(p->kind))
            throw "an eager kernel takes scalar parameters only";
    }
    return row(name, counts, parameters, Kernel{kernel.kernel, nullptr, nullptr});
}

}  // namespace gridmint::calculation::functions
