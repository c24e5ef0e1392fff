#pragma once

#include <string_view>

namespace gridmint::base {

// The engine's version, stamped into the calculator and writer identities.
std::string_view engine_version() noexcept;

}  // namespace gridmint::base
