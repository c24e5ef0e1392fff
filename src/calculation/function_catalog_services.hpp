#pragma once

// What the formula language asks of the built-in function catalog. The parser takes the
// catalog through this interface, so that it depends on the questions and not on the
// catalog's tables.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "calculation/syntax.hpp"

namespace gridmint::calculation {

class FunctionCatalogServices {
public:
    virtual ~FunctionCatalogServices() = default;

    // Whether the function named as written (prefixes and aliases handled by the catalog)
    // is LAMBDA.
    virtual bool is_lambda_function(std::string_view name) const = 0;

    // The built-in a call of the function named as written is bound to when it is parsed;
    // unbound by default, when the name is looked up as the call is evaluated.
    virtual expr::CallTarget bind_call(std::string_view name) const {
        (void)name;
        return {};
    }

    // For a word of the form [_xlfn.|_xlws.|_xludf.]*_xleta.NAME (ASCII case ignored):
    // the eta-callable name of NAME ("SUM", ...), or none.
    virtual std::optional<std::string_view> resolve_eta_lambda_name(
        std::string_view word) const = 0;

    // The eta-callable name of the built-in function named as written, or none.
    virtual std::optional<std::string_view> eta_callable_name(std::string_view name) const = 0;

    // Whether position `index` of an `count`-argument call of the named function is a
    // LAMBDA argument.
    virtual bool argument_is_lambda(std::string_view name, std::size_t index,
                                    std::size_t count) const = 0;
};

}  // namespace gridmint::calculation
