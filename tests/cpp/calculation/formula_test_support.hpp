#pragma once

// Shared helpers of the formula-language tests: a small function catalog and compact
// text dumps of tokens and syntax trees.

#include <string>
#include <string_view>

#include "calculation/function_catalog_services.hpp"
#include "calculation/lexer.hpp"
#include "calculation/parser.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::testing {

// A few built-in functions: LAMBDA, LET, MAP (LAMBDA last), BYROW (LAMBDA second), GROUPBY
// (LAMBDA third), SUM, AVERAGE, MAX, COUNT (eta-callable), IF, INDEX. Names are upper-cased and
// "_xlfn." / "_xlws." prefixes stripped.
class TestCatalog final : public FunctionCatalogServices {
public:
    bool is_lambda_function(std::string_view name) const override;
    std::optional<std::string_view> resolve_eta_lambda_name(std::string_view word) const override;
    std::optional<std::string_view> eta_callable_name(std::string_view name) const override;
    bool argument_is_lambda(std::string_view name, std::size_t index,
                            std::size_t count) const override;
};

const TestCatalog& test_catalog();

// "Word(A1) Intersect Word(B1)"; numbers as Number(0.5~5e-1) with the exact form.
std::string dump_tokens(const TokenizedFormula& tokens);
std::string dump_token(const Token& token);

// An S-expression: (+ 1 (* 2 3)), (call SUM (ref A1:A100)), (name x), ...
std::string dump_expr(const Expr& expr);

// Parses with the test catalog and default limits; the tree dump, or "error <text form>"
// (with " limit N" appended when a limit stopped the parse).
std::string parse_dump(std::string_view text, const CalculationLimits& limits = {});

std::string error_dump(const FormulaSyntaxError& error);

}  // namespace gridmint::calculation::testing
