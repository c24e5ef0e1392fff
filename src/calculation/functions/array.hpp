#pragma once

// The dynamic-array family: functions that generate, reshape, filter and sort whole
// arrays. Where an array may be returned each gives its whole array; where a scalar is
// wanted, the array's first value. SEQUENCE, MUNIT, MMULT, TRANSPOSE and
// MINVERSE are computed in array.cpp; the shaping, filtering and sorting members live in
// modern_array/ and array_reshape.cpp.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// Values row by row without exact decimals; results carry no origins.
using ArrayResult = ArgumentValues;

std::span<const FunctionDescriptor> dynamic_array_rows();

// An array result as an evaluated array whose values carry no exact decimals.
ArrayValue array_without_origins(ArrayResult result);

}  // namespace gridmint::calculation::functions
