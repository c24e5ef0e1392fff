#pragma once

// The lookup family by catalog index: ADDRESS, CHOOSE, COLUMN, COLUMNS, HYPERLINK,
// INDIRECT, OFFSET, ROW, ROWS, SHEET and SHEETS are computed here; the matching members
// (HLOOKUP, LOOKUP, VLOOKUP, XMATCH, XLOOKUP) have their own slots in the switch. Every
// member yields one scalar; INDIRECT only reads references inside this workbook and
// HYPERLINK opens nothing.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_lookup_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
