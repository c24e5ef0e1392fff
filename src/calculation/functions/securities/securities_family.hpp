#pragma once

// The bond and money-market family by catalog index. The odd-period members ODDFPRICE,
// ODDLPRICE and ODDLYIELD are built; the other members answer "#UNSUPPORTED!".

#include <cstdint>
#include <span>

#include "calculation/eval/context.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::securities {

EvalValue evaluate_securities_family(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                     std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::securities
