#pragma once

// The scalar that every evaluation step produces and consumes. The variant order is
// that of the stored cell value: Blank, Number, Text, Logical, Error. A value owns its
// text; copying a value copies the string.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "calculation/limits.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/runtime/unavailable_reason.hpp"

namespace gridmint::calculation {

enum class EvalValueKind : std::uint8_t { Blank, Number, Text, Logical, Error };

class EvalValue {
public:
    EvalValue() = default;  // Blank

    static EvalValue blank() { return EvalValue(); }
    static EvalValue number(double value) {
        return EvalValue(Payload(std::in_place_index<1>, value));
    }
    static EvalValue text(std::string value) {
        return EvalValue(Payload(std::in_place_index<2>, std::move(value)));
    }
    static EvalValue logical(bool value) {
        return EvalValue(Payload(std::in_place_index<3>, value));
    }
    static EvalValue error(CalculationErrorKind kind) {
        return EvalValue(Payload(std::in_place_index<4>, kind));
    }

    EvalValueKind kind() const noexcept { return static_cast<EvalValueKind>(payload_.index()); }
    bool is_blank() const noexcept { return kind() == EvalValueKind::Blank; }
    bool is_number() const noexcept { return kind() == EvalValueKind::Number; }
    bool is_text() const noexcept { return kind() == EvalValueKind::Text; }
    bool is_logical() const noexcept { return kind() == EvalValueKind::Logical; }
    bool is_error() const noexcept { return kind() == EvalValueKind::Error; }

    // The payload accessors require the matching kind (std::bad_variant_access otherwise).
    double as_number() const { return std::get<1>(payload_); }
    const std::string& as_text() const& { return std::get<2>(payload_); }
    std::string&& as_text() && { return std::get<2>(std::move(payload_)); }
    bool as_logical() const { return std::get<3>(payload_); }
    CalculationErrorKind as_error() const { return std::get<4>(payload_); }

    // Structural equality (numbers compare as doubles, texts byte for byte); the formula
    // comparison with its coercions is a different operation.
    friend bool operator==(const EvalValue&, const EvalValue&) = default;

private:
    using Payload = std::variant<std::monostate, double, std::string, bool, CalculationErrorKind>;
    explicit EvalValue(Payload payload) : payload_(std::move(payload)) {}

    Payload payload_;
};

// A budgeted cell fetch refused before any value was read: ArrayCells when the cell
// budget is spent, FunctionIterations when the cancellation check answered yes.
struct CellFetchFailure {
    CalculationLimitKind kind;
    friend bool operator==(const CellFetchFailure&, const CellFetchFailure&) = default;
};

// The result of a budgeted cell fetch: a value, or a refusal that the caller turns into
// Error(ResourceLimit(kind)) as its own result (a failure is never stored).
using CellFetchResult = std::variant<EvalValue, CellFetchFailure>;

inline EvalValue fetch_result_value(CellFetchResult result) {
    if (auto* failure = std::get_if<CellFetchFailure>(&result))
        return EvalValue::error(resource_limit(failure->kind));
    return std::get<EvalValue>(std::move(result));
}

// The value a formula reads from a cell whose result is unavailable.
inline EvalValue unavailable_value(UnavailableReason reason,
                                   std::optional<std::string_view> detail) {
    return EvalValue::error(unavailable_error_kind(reason, detail));
}

}  // namespace gridmint::calculation
