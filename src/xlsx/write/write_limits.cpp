/*
 * Turns a write policy into its option word; a value outside the enumeration, such as a cast byte
 * of 2, matches no case and throws.
 */
#include "xlsx/write/write_limits.hpp"

#include <stdexcept>

namespace gridmint::xlsx::write {

std::string_view write_policy_word(WritePolicy policy) {
    switch (policy) {
        case WritePolicy::RequireComplete:
            return "require_complete";
        case WritePolicy::InvalidateUnavailable:
            return "invalidate_unavailable";
    }
    throw std::logic_error("write policy byte out of range");
}

}  // namespace gridmint::xlsx::write
