#pragma once

// Why a formula cell has no calculated value. An unavailable result carries the reason
// and an optional detail text; for resource_limit_exceeded the detail is the option key
// of the exceeded limit ("max_text_bytes").

#include <optional>
#include <string_view>

#include "base/error_kinds.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation {

#define GRIDMINT_UNAVAILABLE_REASONS(X)                                                            \
    X(MissingFormulaText, "calculation.missing_formula_text", "formula text is unavailable")       \
    X(ParseError, "calculation.parse_error", "formula cannot be parsed")                           \
    X(UnsupportedFunction, "calculation.unsupported_function",                                     \
      "formula uses an unsupported function")                                                      \
    X(UnsupportedName, "calculation.unsupported_name", "formula uses an unsupported defined name") \
    X(UnsupportedSheetRange, "calculation.unsupported_sheet_range",                                \
      "formula uses an unsupported 3-D sheet-range reference")                                     \
    X(UnsupportedStructuredReference, "calculation.unsupported_structured_reference",              \
      "formula uses an unsupported structured table reference")                                    \
    X(UnsupportedExpression, "calculation.unsupported_expression",                                 \
      "formula uses an unsupported expression")                                                    \
    X(ResourceLimitExceeded, "calculation.resource_limit_exceeded",                                \
      "formula calculation exceeds a configured resource limit")                                   \
    X(VolatileInputMissing, "calculation.volatile_input_missing",                                  \
      "formula requires a deterministic volatile input")                                           \
    X(CircularReference, "calculation.circular_reference",                                         \
      "formula participates in a circular reference")                                              \
    X(BlockedByUpstream, "calculation.blocked_by_upstream",                                        \
      "formula depends on a cell that could not be calculated")
GRIDMINT_ERROR_KINDS(UnavailableReason, GRIDMINT_UNAVAILABLE_REASONS)

// The error kind a formula reads from a cell whose result is unavailable: the limit's
// own kind for resource_limit_exceeded with a detail that is exactly one of the limits'
// option keys, Ref for a circular reference, Unsupported otherwise. This is how a limit
// that stopped one formula reaches the formulas reading it as the same kind.
CalculationErrorKind unavailable_error_kind(UnavailableReason reason,
                                            std::optional<std::string_view> detail);

}  // namespace gridmint::calculation
