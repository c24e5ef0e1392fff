#pragma once

// The list of built-in functions that callers of the service are shown.

#include "calculation/functions/registry.hpp"

namespace gridmint::interop {

using calculation::functions::builtin_function_list;
using calculation::functions::function_catalog_schema_version;
using calculation::functions::FunctionCatalogEntry;

}  // namespace gridmint::interop
