/*
 * Only an exceeded limit consults the detail text; the other reasons map by the switch alone.
 */
#include "calculation/runtime/unavailable_reason.hpp"

namespace gridmint::calculation {

CalculationErrorKind unavailable_error_kind(UnavailableReason reason,
                                            std::optional<std::string_view> detail) {
    switch (reason) {
        case UnavailableReason::ResourceLimitExceeded:
            if (detail) {
                // A detail that is no known option key ends at Unsupported, the same answer as no
                // detail at all.
                if (auto limit = limit_kind_from_option_key(*detail)) return resource_limit(*limit);
            }
            return CalculationErrorKind::Unsupported;
        case UnavailableReason::CircularReference:
            return CalculationErrorKind::Ref;
        default:
            return CalculationErrorKind::Unsupported;
    }
}

}  // namespace gridmint::calculation
