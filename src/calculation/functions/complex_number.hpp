#pragma once

// COMPLEX and the IM* functions: complex numbers read from and written back to text
// (3+4i, -2.5j), computed in doubles, products, quotients and powers on a scaled form
// (mantissas with a shared binary exponent) so that they do not overflow early.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

struct ComplexValue {
    double re = 0;
    double im = 0;
    std::uint8_t suffix = 0;  // 0 for i, 1 for j
};

// "#NUM!" for a text that is no complex number.
std::expected<ComplexValue, CalculationErrorKind> parse_complex_text(std::string_view text);
std::string format_complex(const ComplexValue& z);

// The rows of COMPLEX and the IM* functions (with the engineering functions in the catalog).
std::span<const FunctionDescriptor> complex_rows();

}  // namespace gridmint::calculation::functions
