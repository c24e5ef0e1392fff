#pragma once

// The text family: CONCAT, EXACT, FIND, LEFT, LEN, MID, PROPER, REPLACE, REPT, RIGHT,
// SEARCH, SUBSTITUTE, TEXTJOIN, TRIM and UPPER. Characters are Unicode scalar values:
// lengths and positions count them, never bytes; only the text-size limit
// (max_text_bytes) counts bytes. Case mappings are the full mappings of each character
// alone, without context rules.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// The family's rows.
std::span<const FunctionDescriptor> text_rows();

// The characters FIND and SEARCH compare, each with the index (in characters) of the
// input character it came from: the characters themselves, or (case-insensitive) the
// full lower-case mapping of each, all parts of one mapping sharing its index.
struct SearchSequence {
    std::vector<char32_t> characters;
    std::vector<std::size_t> sources;
};
SearchSequence search_char_sequence(std::string_view text, bool case_sensitive);

// PROPER: a letter or digit after any other character (or at the start) is upper-cased,
// every other letter lower-cased.
std::string proper_case(std::string_view text);

// A value as text: a number in its display form, a logical "TRUE" / "FALSE", an error its
// literal; `strict` quotes texts (inner quotation marks doubled). A resource-limit or
// "#UNSUPPORTED!" error is not converted but returned.
std::expected<std::string, CalculationErrorKind> value_to_text(const EvalValue& value, bool strict);

}  // namespace gridmint::calculation::functions
