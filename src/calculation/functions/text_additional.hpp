#pragma once

// The text additional family: CHAR, CODE, NUMBERVALUE, CLEAN, CONCATENATE, DOLLAR,
// TEXTAFTER, TEXTBEFORE, UNICHAR, UNICODE, VALUE and VALUETOTEXT. Characters are Unicode
// scalar values; the text-size limit (max_text_bytes) counts bytes. CHAR and CODE work in
// the Windows-1252 code page.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

std::span<const FunctionDescriptor> text_additional_rows();

// The plain decimal syntax (optional sign, digits with at most one point and at least one
// digit, optional exponent), rounded to the nearest double; none for any other text
// (the words inf and nan included) and for a result that is not finite.
std::optional<double> parse_plain_decimal(std::string_view text) noexcept;

}  // namespace gridmint::calculation::functions
