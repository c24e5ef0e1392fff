#pragma once

// What the formula language asks of the built-in function catalog. The parser takes the
// catalog through this interface, so that it depends on the questions and not on the
// catalog's tables.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace gridmint::calculation {

// A built-in function's family and its index within the family.
struct FunctionFamilyIndex {
    std::uint16_t family = 0;
    std::uint16_t index = 0;
    friend bool operator==(const FunctionFamilyIndex&, const FunctionFamilyIndex&) = default;
};

inline constexpr std::uint16_t kNotBuiltinFamily = 28;
inline constexpr FunctionFamilyIndex kLambdaFunction{18, 3};
inline constexpr FunctionFamilyIndex kLetFunction{18, 4};
inline constexpr FunctionFamilyIndex kMapFunction{18, 6};

class FunctionCatalogServices {
public:
    virtual ~FunctionCatalogServices() = default;

    // Family and index of the function named as written (prefixes and aliases handled by
    // the catalog); family 28 when the name is no built-in function.
    virtual FunctionFamilyIndex function_family_of(std::string_view name) const = 0;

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
