#pragma once

// The financial family: DB, DDB, XNPV, FV, IPMT, IRR, NPER, NPV, PMT, PPMT, PV, RATE, SLN,
// SYD and XIRR by catalog index. Annuity members evaluate their arguments as numbers;
// NPV and IRR flatten cash-flow lists, XNPV and XIRR pair values with dates. RATE, IRR and
// XIRR search by Newton's method within the budget that the financial solver option sets.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// FV and PMT of an annuity (type 0: payments at the end of each period, 1: at the start).
double annuity_future_value(double rate, double nper, double pmt, double pv, double type);
double annuity_payment(double rate, double nper, double pv, double fv, double type);

EvalValue evaluate_financial_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
