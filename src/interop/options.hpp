#pragma once

// The calculation settings and the cancellation token that callers of the service hand in,
// under the service's names.

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/options.hpp"

namespace gridmint::interop {

using calculation::ArithmeticSemantics;
using calculation::CancellationToken;
using calculation::CancellationTokenRef;
using calculation::FinancialSolverSemantics;

}  // namespace gridmint::interop
