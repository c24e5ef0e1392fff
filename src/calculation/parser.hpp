#pragma once

// The formula parser: formula text (stored form, without the leading "=") to a syntax
// tree with its source positions, or a syntax error value. Recursive descent with
// precedence climbing; recursion and tree depth are both bounded by the nesting limit.

#include <expected>
#include <string_view>

#include "calculation/function_catalog_services.hpp"
#include "calculation/limits.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation {

// Reads max_formula_source_bytes, max_formula_tokens, max_formula_ast_nodes and
// max_formula_nesting_depth (used capped at 256) of `limits`. Never throws for any input.
std::expected<ParsedFormula, FormulaSyntaxError> parse_formula(
    std::string_view text, const CalculationLimits& limits, const FunctionCatalogServices& catalog);

}  // namespace gridmint::calculation
