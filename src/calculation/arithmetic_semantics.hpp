#pragma once

#include <cstdint>

namespace gridmint::calculation {

// How "+" and "-" treat float residue. ExcelNearZero (the default) carries exact decimals
// beside numbers and snaps a sum whose exact value is zero, and whose float value is tiny
// against its operands, to exactly 0; Ieee754 leaves floats alone.
enum class ArithmeticSemantics : std::uint8_t { ExcelNearZero = 0, Ieee754 = 1 };

}  // namespace gridmint::calculation
