#pragma once

// CONVERT: a number between two units of one physical quantity, through the quantity's
// base unit, with decimal and binary prefixes on the units that take them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class Prefixes : std::uint8_t { None = 0, Decimal = 1, DecimalBinary = 2 };

struct ConversionUnit {
    std::array<std::string_view, 4> symbols;  // unused places are empty
    double factor;                            // one unit in the base unit of its category
    double offset;                            // added after scaling into the base unit
    std::uint8_t power;                       // exponent applied to a prefix factor
    std::uint8_t category;
    Prefixes prefixes;
};

struct UnitMatch {
    const ConversionUnit* unit;
    double multiplier;
};

// The unit a text names, whole or behind a prefix; none for an unknown unit or a prefix
// the unit does not take.
std::optional<UnitMatch> lookup_conversion_unit(std::string_view text);

// `number` in the unit `from` converted into the unit `to`: "#N/A" for an unknown unit or
// units of two quantities.
EvalValue convert_units(double number, std::string_view from, std::string_view to);

}  // namespace gridmint::calculation::functions
