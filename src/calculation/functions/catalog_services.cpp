/*
 * Answers questions about built-in functions by forwarding each one, unchanged and without state
 * of its own, to the free functions of this namespace, through one shared object handed out by
 * reference.
 */
#include "calculation/functions/catalog_services.hpp"

#include "calculation/functions/call_check.hpp"
#include "calculation/functions/registry.hpp"

namespace gridmint::calculation::functions {

namespace {

class BuiltinCatalogServices final : public FunctionCatalogServices {
public:
    bool is_lambda_function(std::string_view name) const override {
        return builtin_role_of(name) == BuiltinRole::Lambda;
    }
    expr::CallTarget bind_call(std::string_view name) const override {
        return expr::CallTarget::of(lookup_builtin_function(name));
    }
    std::optional<std::string_view> resolve_eta_lambda_name(std::string_view word) const override {
        // The namespace qualifier is needed: inside the class the bare name finds this member
        // first, which would then call itself without end. The two forwards below rely on it too.
        return functions::resolve_eta_lambda_name(word);
    }
    std::optional<std::string_view> eta_callable_name(std::string_view name) const override {
        return functions::eta_callable_name(name);
    }
    bool argument_is_lambda(std::string_view name, std::size_t index,
                            std::size_t count) const override {
        return functions::argument_is_lambda(name, index, count);
    }
};

}  // namespace

const FunctionCatalogServices& builtin_catalog_services() {
    static const BuiltinCatalogServices services;
    return services;
}

}  // namespace gridmint::calculation::functions
