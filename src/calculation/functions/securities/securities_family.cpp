/*
 * Builds the constant table that ties each bond and money-market function name to its argument
 * count, parameter shapes and kernel. Two small helpers shape the table: member fixes the mode of
 * a shared kernel at compile time, and security_row derives the largest argument count from the
 * parameter list. The kernels read arguments by position, so a row's parameter order and count
 * must agree with what its kernel reads. securities_rows hands the finished table to the caller.
 */
#include "calculation/functions/securities/securities_family.hpp"

#include "calculation/functions/rows.hpp"
#include "calculation/functions/securities/coupon_bonds.hpp"
#include "calculation/functions/securities/money_market.hpp"
#include "calculation/functions/securities/odd_period.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

// A kernel serving several members, for one of them.
template <auto kernel, auto mode>
EvalValue member(ArgumentView& arguments) {
    // The mode is a template argument, so each pair of kernel and mode becomes a separate plain
    // function with the signature a row expects, and the mode needs no storage in the row.
    return kernel(arguments, mode);
}

// `count` numbers (dates, rates, prices, the frequency), then the day-count basis, 0 when
// not given or written empty.
constexpr Parameters numbers_then_basis(std::uint8_t count) {
    // For a count of 4, items 0 to 3 are required numbers, item 4 is the basis and leading is 5.
    // The item array must therefore have room for count + 1 entries.
    ParameterList list;
    list.tag = ShapeTag::Positional;
    for (std::uint8_t i = 0; i < count; ++i) list.items[i] = number();
    list.items[count] = number().omitted(0);
    list.leading = static_cast<std::uint8_t>(count + 1);
    return Parameters(list);
}

// Every argument is read as a number and checked before the next is read.
constexpr FunctionDescriptor security_row(std::string_view name, std::uint16_t least,
                                          Parameters parameters, LazyKernel kernel) {
    // The upper limit follows the parameter list, so adding a parameter there widens the accepted
    // count by itself. `least` must be kept in step by hand: it is the number of arguments that
    // cannot be left out.
    const std::uint16_t most = parameters.list.leading;
    return row(name, arity(least, most), parameters, lazy(kernel)).tier(7);
}

// Covers rows whose only optional argument is the basis. A count of 4 accepts 4 or 5 arguments.
// ACCRINT and ACCRINTM have further optional arguments and so pass their own parameter list.
constexpr FunctionDescriptor security_row(std::string_view name, std::uint16_t numbers,
                                          LazyKernel kernel) {
    return security_row(name, numbers, numbers_then_basis(static_cast<std::uint8_t>(numbers)),
                        kernel);
}

// ACCRINT: issue, first interest, settlement, rate, par (1000 when written empty),
// frequency, basis, and whether interest accrues from the issue (TRUE when not given).
constexpr Parameters accrint_parameters{number(),
                                        number(),
                                        number(),
                                        number(),
                                        number(),
                                        number(),
                                        number().omitted(0),
                                        number().omitted(true)};
// ACCRINTM: issue, settlement, rate, par (1000 when not given or written empty), basis.
constexpr Parameters accrintm_parameters{number(), number(), number(), number().empty(1000),
                                         number().omitted(0)};

// Rows stand in alphabetical order by name. Each count equals the position at which the kernel
// looks for the basis: ODDFPRICE has 8, for four dates, three numbers and the frequency, while
// ODDLPRICE has one date fewer and so 7. The three Treasury bill rows take exactly 3 arguments and
// no basis, so they bypass security_row, which would add one.
constexpr FunctionDescriptor family_rows[] = {
    security_row("ACCRINT", 6, accrint_parameters, evaluate_accrint),
    security_row("ACCRINTM", 3, accrintm_parameters, evaluate_accrintm),
    security_row("COUPDAYBS", 3,
                 member<evaluate_coupon_function, CouponMode::DaysBeforeSettlement>),
    security_row("COUPDAYS", 3, member<evaluate_coupon_function, CouponMode::PeriodDays>),
    security_row("COUPDAYSNC", 3, member<evaluate_coupon_function, CouponMode::DaysToNext>),
    security_row("COUPNCD", 3, member<evaluate_coupon_function, CouponMode::NextDate>),
    security_row("COUPNUM", 3, member<evaluate_coupon_function, CouponMode::Count>),
    security_row("COUPPCD", 3, member<evaluate_coupon_function, CouponMode::PreviousDate>),
    security_row("DISC", 4, member<evaluate_discount_security, DiscountMode::Disc>),
    security_row("DURATION", 5, member<evaluate_duration, false>),
    security_row("INTRATE", 4, member<evaluate_discount_security, DiscountMode::Intrate>),
    security_row("MDURATION", 5, member<evaluate_duration, true>),
    security_row("ODDFPRICE", 8, evaluate_oddfprice),
    security_row("ODDFYIELD", 8, evaluate_oddfyield),
    security_row("ODDLPRICE", 7, evaluate_oddlprice),
    security_row("ODDLYIELD", 7, evaluate_oddlyield),
    security_row("PRICE", 6, evaluate_price),
    security_row("PRICEDISC", 4, member<evaluate_discount_security, DiscountMode::Pricedisc>),
    security_row("PRICEMAT", 5, member<evaluate_maturity_interest, MaturityMode::Pricemat>),
    security_row("RECEIVED", 4, member<evaluate_discount_security, DiscountMode::Received>),
    row("TBILLEQ", arity(3), uniform(number()), lazy(member<evaluate_tbill, TbillMode::Tbilleq>))
        .tier(7),
    row("TBILLPRICE", arity(3), uniform(number()),
        lazy(member<evaluate_tbill, TbillMode::Tbillprice>))
        .tier(7),
    row("TBILLYIELD", arity(3), uniform(number()),
        lazy(member<evaluate_tbill, TbillMode::Tbillyield>))
        .tier(7),
    security_row("YIELD", 6, evaluate_yield),
    security_row("YIELDDISC", 4, member<evaluate_discount_security, DiscountMode::Yielddisc>),
    security_row("YIELDMAT", 5, member<evaluate_maturity_interest, MaturityMode::Yieldmat>),
};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run and the
// caller owns nothing.
std::span<const FunctionDescriptor> securities_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::securities
