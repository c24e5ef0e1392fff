#pragma once

// The built-in function catalog as the formula language sees it: the answers that the
// parser (and the scope rules) ask of the catalog, backed by the registry.

#include "calculation/function_catalog_services.hpp"

namespace gridmint::calculation::functions {

// Process-wide and stateless; the registry behind it is built on first use.
const FunctionCatalogServices& builtin_catalog_services();

}  // namespace gridmint::calculation::functions
