/*
 * Returns the version as a view of a static literal.
 */
#include "base/version.hpp"

namespace gridmint::base {

std::string_view engine_version() noexcept {
    return "0.1.20";
}

}  // namespace gridmint::base
