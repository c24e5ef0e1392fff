#include "calculation/functions/securities/securities_family.hpp"

#include "calculation/functions/securities/odd_period.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

constexpr std::uint8_t oddfprice_index = 12;
constexpr std::uint8_t oddlprice_index = 14;
constexpr std::uint8_t oddlyield_index = 15;

}  // namespace

EvalValue evaluate_securities_family(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                     std::uint8_t index, std::span<const Expr> args) {
    switch (index) {
        case oddfprice_index: return evaluate_oddfprice(context, frame, args);
        case oddlprice_index: return evaluate_oddlprice(context, frame, args);
        case oddlyield_index: return evaluate_oddlyield(context, frame, args);
        default: return EvalValue::error(CalculationErrorKind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions::securities
