#pragma once

// Case-insensitive equality of names: sheet, table and column names in formulas compare
// under the full Unicode lower-case mapping, character by character and without context
// rules. Builds no lower-cased copy.

#include <string_view>

#include "base/unicode.hpp"

namespace gridmint::calculation::textcmp {

inline bool cmp_ignore_case(std::string_view a, std::string_view b) noexcept {
    return base::unicode::equal_ignore_case(a, b);
}

}  // namespace gridmint::calculation::textcmp
