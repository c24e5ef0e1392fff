#pragma once

// Kernels over a schedule of periods: the interest or the principal paid over a range of
// periods of an annuity, and the depreciation over any span of a declining-balance
// schedule that may switch to straight-line.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class PaymentPart : std::uint8_t { Interest, Principal };

// The interest or principal paid in periods start to end (counted from 1) of a loan of pv
// repaid over nper periods at `rate` (type 0: payments at the end of each period, 1: at
// the start). nper, start, end and type are truncated. "#NUM!" unless rate, nper and pv
// are above 0, 1 <= start <= end <= nper, and type is 0 or 1.
std::expected<double, CalculationErrorKind> cumulative_payment_part(double rate, double nper,
                                                                    double pv, double start,
                                                                    double end, double type,
                                                                    PaymentPart part);

struct DecliningBalance {
    double cost = 0;
    double salvage = 0;
    double life = 0;
    double factor = 2;
    bool no_switch = false;  // never switch to straight-line
};

// The depreciation from `start` to `end` (periods, fractions allowed: a fraction of a
// period takes that fraction of its depreciation). Each period depreciates the book value
// by factor / life, no further than the salvage, unless straight-line over the remaining
// life gives more: from that period on the schedule is straight-line. "#NUM!" unless
// cost >= 0, salvage >= 0, life > 0, factor > 0 and 0 <= start <= end <= life. Each
// period walked is one function iteration.
std::expected<double, CalculationErrorKind> variable_declining_balance(
    const EvaluationContext& context, const EvaluationFrame& frame, const DecliningBalance& asset,
    double start, double end);

// The rows of CUMIPMT and CUMPRINC (rate, nper, pv, start, end, type) and VDB (cost,
// salvage, life, start, end, factor 2 when omitted, no_switch), every argument read as a
// number (no_switch as a logical) before any is checked.
std::span<const FunctionDescriptor> financial_schedule_rows();

}  // namespace gridmint::calculation::functions
