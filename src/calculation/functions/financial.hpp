#pragma once

// The financial family: DB, DDB, XNPV, FV, IPMT, IRR, NPER, NPV, PMT, PPMT, PV, RATE, SLN,
// SYD and XIRR. Annuity members evaluate their arguments as numbers;
// NPV and IRR flatten cash-flow lists, XNPV and XIRR pair values with dates. RATE, IRR and
// XIRR search by Newton's method within the budget that the financial solver option sets.

#include <cstdint>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// FV and PMT of an annuity (type 0: payments at the end of each period, 1: at the start).
double annuity_future_value(double rate, double nper, double pmt, double pv, double type);
double annuity_payment(double rate, double nper, double pv, double fv, double type);

// The family's rows.
std::span<const FunctionDescriptor> financial_rows();

}  // namespace gridmint::calculation::functions
