#pragma once

// Securities without coupon walks: ACCRINTM, the discounted securities (DISC, INTRATE,
// PRICEDISC, RECEIVED, YIELDDISC), the securities paying interest at maturity (PRICEMAT,
// YIELDMAT) and the Treasury bills (TBILLEQ, TBILLPRICE, TBILLYIELD).

#include <cstdint>

#include "calculation/functions/arguments.hpp"

namespace gridmint::calculation::functions::securities {

enum class DiscountMode : std::uint8_t { Disc, Intrate, Pricedisc, Received, Yielddisc };
enum class MaturityMode : std::uint8_t { Pricemat, Yieldmat };
enum class TbillMode : std::uint8_t { Tbilleq, Tbillprice, Tbillyield };

EvalValue evaluate_accrintm(ArgumentView& arguments);
EvalValue evaluate_discount_security(ArgumentView& arguments, DiscountMode mode);
EvalValue evaluate_maturity_interest(ArgumentView& arguments, MaturityMode mode);
EvalValue evaluate_tbill(ArgumentView& arguments, TbillMode mode);

// The bond-equivalent yield of a Treasury bill at discount rate d with `days` to maturity;
// none when a denominator, the discriminant or the result is out of range.
std::optional<double> tbilleq_yield(double d, double days);

}  // namespace gridmint::calculation::functions::securities
