#pragma once

// The outcome of cancellable model work: a value, a model error, or cancelled.

#include <expected>
#include <variant>

#include "workbook/validation_error.hpp"

namespace gridmint::workbook {

// The request that owned the work was cancelled; nothing half-built was kept.
struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) = default;
};

using CancellableFailure = std::variant<Cancelled, WorkbookModelError>;

template <class T>
using CancellableResult = std::expected<T, CancellableFailure>;

inline bool is_cancelled(const CancellableFailure& failure) {
    return std::holds_alternative<Cancelled>(failure);
}

}  // namespace gridmint::workbook
