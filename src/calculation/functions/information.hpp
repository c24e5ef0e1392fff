#pragma once

// The information family: ERROR.TYPE, FORMULATEXT, ISBLANK, ISERR, ISERROR, ISEVEN,
// ISFORMULA, ISLOGICAL, ISNA, ISNONTEXT, ISNUMBER, ISODD, ISREF, ISTEXT, N, NA, T and
// TYPE, and AREAS. The value members classify one value, and every element of an array
// argument where an array may be returned; ISREF, ISFORMULA, FORMULATEXT and AREAS look at
// their argument's reference and never evaluate it as a value. A resource-limit or
// "#UNSUPPORTED!" error is never classified: every member passes it on.

#include <cstdint>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> information_rows();

// What the value members tell of one value.
enum class Classification : std::uint8_t {
    ErrorType,
    IsBlank,
    IsErr,
    IsError,
    IsEven,
    IsLogical,
    IsNa,
    IsNonText,
    IsNumber,
    IsOdd,
    IsText,
    N,
    T,
    Type,
};

// The classification of one value by a value member.
EvalValue classify_value(Classification classification, EvalValue value);

}  // namespace gridmint::calculation::functions
