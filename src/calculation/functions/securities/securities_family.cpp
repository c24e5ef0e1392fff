#include "calculation/functions/securities/securities_family.hpp"

#include "calculation/functions/securities/coupon_bonds.hpp"
#include "calculation/functions/securities/money_market.hpp"
#include "calculation/functions/securities/odd_period.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

enum class Member : std::uint8_t {
    Accrint,
    Accrintm,
    Coupdaybs,
    Coupdays,
    Coupdaysnc,
    Coupncd,
    Coupnum,
    Couppcd,
    Disc,
    Duration,
    Intrate,
    Mduration,
    Oddfprice,
    Oddfyield,
    Oddlprice,
    Oddlyield,
    Price,
    Pricedisc,
    Pricemat,
    Received,
    Tbilleq,
    Tbillprice,
    Tbillyield,
    Yield,
    Yielddisc,
    Yieldmat,
};

}  // namespace

EvalValue evaluate_securities_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                     std::uint8_t index, std::span<const Expr> args) {
    switch (static_cast<Member>(index)) {
        case Member::Accrint:
            return evaluate_accrint(context, frame, args);
        case Member::Accrintm:
            return evaluate_accrintm(context, frame, args);
        case Member::Coupdaybs:
            return evaluate_coupon_function(context, frame, args, CouponMode::DaysBeforeSettlement);
        case Member::Coupdays:
            return evaluate_coupon_function(context, frame, args, CouponMode::PeriodDays);
        case Member::Coupdaysnc:
            return evaluate_coupon_function(context, frame, args, CouponMode::DaysToNext);
        case Member::Coupncd:
            return evaluate_coupon_function(context, frame, args, CouponMode::NextDate);
        case Member::Coupnum:
            return evaluate_coupon_function(context, frame, args, CouponMode::Count);
        case Member::Couppcd:
            return evaluate_coupon_function(context, frame, args, CouponMode::PreviousDate);
        case Member::Disc:
            return evaluate_discount_security(context, frame, args, DiscountMode::Disc);
        case Member::Duration:
            return evaluate_duration(context, frame, args, false);
        case Member::Intrate:
            return evaluate_discount_security(context, frame, args, DiscountMode::Intrate);
        case Member::Mduration:
            return evaluate_duration(context, frame, args, true);
        case Member::Oddfprice:
            return evaluate_oddfprice(context, frame, args);
        case Member::Oddfyield:
            return evaluate_oddfyield(context, frame, args);
        case Member::Oddlprice:
            return evaluate_oddlprice(context, frame, args);
        case Member::Oddlyield:
            return evaluate_oddlyield(context, frame, args);
        case Member::Price:
            return evaluate_price(context, frame, args);
        case Member::Pricedisc:
            return evaluate_discount_security(context, frame, args, DiscountMode::Pricedisc);
        case Member::Pricemat:
            return evaluate_maturity_interest(context, frame, args, MaturityMode::Pricemat);
        case Member::Received:
            return evaluate_discount_security(context, frame, args, DiscountMode::Received);
        case Member::Tbilleq:
            return evaluate_tbill(context, frame, args, TbillMode::Tbilleq);
        case Member::Tbillprice:
            return evaluate_tbill(context, frame, args, TbillMode::Tbillprice);
        case Member::Tbillyield:
            return evaluate_tbill(context, frame, args, TbillMode::Tbillyield);
        case Member::Yield:
            return evaluate_yield(context, frame, args);
        case Member::Yielddisc:
            return evaluate_discount_security(context, frame, args, DiscountMode::Yielddisc);
        case Member::Yieldmat:
            return evaluate_maturity_interest(context, frame, args, MaturityMode::Yieldmat);
    }
    return EvalValue::error(CalculationErrorKind::Unsupported);
}

}  // namespace gridmint::calculation::functions::securities
