#pragma once

// The one-byte error kind that an error value carries. Bytes 0 to 11 are the resource
// limits of one formula and the byte is the CalculationLimitKind itself, so the exceeded
// limit survives to the calculation result; bytes 12 to 21 are the ten ordinary error
// kinds; byte 22 is the request-wide limit (CalculationWork), after them so that no byte
// of the others moved. Two kinds are equal when their bytes are: resource limits of
// different kinds differ although all of them render "#RESOURCE!".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calculation/limits.hpp"

namespace gridmint::calculation {

enum class CalculationErrorKind : std::uint8_t {
    // 0 to 11 and 22: ResourceLimit(CalculationLimitKind); see resource_limit().
    Div0 = 12,
    NA,
    Name,
    Null,
    Num,
    Ref,
    Value,
    Spill,
    Calc,
    Unsupported,
};

inline constexpr std::size_t calculation_error_kind_count = 23;
inline constexpr std::uint8_t request_limit_byte = 22;

constexpr CalculationErrorKind resource_limit(CalculationLimitKind limit) noexcept {
    const auto byte = static_cast<std::uint8_t>(limit);
    return static_cast<CalculationErrorKind>(
        byte < formula_limit_count ? byte : request_limit_byte + (byte - formula_limit_count));
}

constexpr bool is_resource_limit(CalculationErrorKind kind) noexcept {
    const auto byte = static_cast<std::uint8_t>(kind);
    return byte < formula_limit_count ||
           (byte >= request_limit_byte &&
            byte < request_limit_byte + (calculation_limit_count - formula_limit_count));
}

// The limit a resource-limit kind carries; none for the other kinds.
constexpr std::optional<CalculationLimitKind> resource_limit_kind(
    CalculationErrorKind kind) noexcept {
    if (!is_resource_limit(kind)) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(kind);
    return static_cast<CalculationLimitKind>(
        byte < formula_limit_count ? byte : formula_limit_count + (byte - request_limit_byte));
}

std::optional<CalculationErrorKind> error_kind_from_byte(std::uint8_t byte);

// "#DIV/0!" ... "#UNSUPPORTED!", and "#RESOURCE!" for every resource-limit kind.
std::string_view error_literal(CalculationErrorKind kind);

// The debug form: the variant name ("Div0", "NA", ...), or "ResourceLimit(ArrayCells)".
std::string error_kind_debug_name(CalculationErrorKind kind);

// The error literals of formula text: ASCII letters are compared without case, and the
// whole text must be one of the ten literals "#DIV/0!" to "#UNSUPPORTED!".
// "#RESOURCE!" and "#GETTING_DATA" are not literals of the formula language.
std::optional<CalculationErrorKind> parse_error_literal(std::string_view text);

// The ten error literals a cell can store, numbered 0 to 9 in ERROR.TYPE order:
// "#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A", "#GETTING_DATA",
// "#SPILL!", "#CALC!".
inline constexpr std::size_t stored_error_count = 10;

// The kind a stored error evaluates as, by its ERROR.TYPE index; "#GETTING_DATA" (7)
// evaluates as Unsupported and no stored error is a resource limit. An index of 10 or
// more is an invariant failure.
CalculationErrorKind stored_error_kind(std::uint8_t stored_error_index);

// The stored error index of kinds Div0 to Calc (the inverse of stored_error_kind for
// them); none for Unsupported and the resource limits, which are stored as unavailable
// results instead of error literals.
std::optional<std::uint8_t> stored_error_index(CalculationErrorKind kind);

}  // namespace gridmint::calculation
