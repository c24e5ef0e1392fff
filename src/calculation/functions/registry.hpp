#pragma once

// Name lookup over the built-in catalog. Formulas name functions in any letter case, and
// files written by spreadsheet applications put compatibility prefixes ("_XLFN.", "_XLWS.",
// "_XLUDF.") before newer functions; a built-in passed as a value is written with the
// marker "_XLETA.". The registry behind these lookups is built once per process, on the
// first lookup, and is read-only afterwards; lookups from any thread are lock-free.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// Removes any number of leading "_XLFN.", "_XLWS." and "_XLUDF." prefixes, in any order.
// Expects upper-cased text; returns a view into it.
std::string_view strip_compatibility_prefixes(std::string_view upper_name);

// The row a name as written in a formula resolves to: ASCII letters upper-cased, then the
// exact name or alias, else the name without its compatibility prefixes. Null when none.
const FunctionDescriptor* lookup_builtin_function(std::string_view name);

// Exact lookup of a canonical name: no case change, no prefixes, no aliases.
const FunctionDescriptor* lookup_builtin_name(std::string_view name);

// The canonical spelling of a name: the target row's name for built-ins and aliases,
// otherwise the upper-cased name without its compatibility prefixes.
std::string canonical_function_name(std::string_view name);

// The row of a builtin callable value, whose ID is the row's eta name. An ID that does not
// resolve is a programming error (callable values are only made from eta names).
const FunctionDescriptor& resolve_builtin_descriptor(std::string_view id);

// The eta name ("SUM", ..., "PERCENTOF") of the built-in a name resolves to, if it has one.
std::optional<std::string_view> eta_callable_name(std::string_view name);

// For a formula word "_XLETA.<function>" (after case folding and compatibility prefixes),
// the eta name of that built-in; none without the marker or for functions with no eta name.
std::optional<std::string_view> resolve_eta_lambda_name(std::string_view name);

// The role in the formula language of the built-in a name resolves to; None for the other
// built-ins and for a name that is no built-in.
BuiltinRole builtin_role_of(std::string_view name);

// The row's reference semantics; tag NotBuiltin for a name that is no built-in.
ReferenceSemantics reference_semantics_of(std::string_view name);

// The sheet-span policy of the row a name resolves to (aliases and prefixed names report
// their target's value), or `unknown_usage_class`.
std::uint8_t builtin_usage_class(std::string_view name);

struct FunctionCatalogEntry {
    std::string_view name;
    std::string_view canonical_name;
    bool alias = false;
    bool returns_array = false;
    bool official = true;
    friend bool operator==(const FunctionCatalogEntry&, const FunctionCatalogEntry&) = default;
};

inline constexpr std::uint8_t highest_catalog_tier = 9;
inline constexpr int function_catalog_schema_version = 1;

// The catalog list at a tier: one entry per listed row and one per alias of it, sorted by
// name in byte order. Built afresh on every call; needs no registry.
std::vector<FunctionCatalogEntry> function_catalog_entries(std::uint8_t tier);

// The full list behind the Python `function_catalog`: every row and alias.
std::vector<FunctionCatalogEntry> builtin_function_list();

}  // namespace gridmint::calculation::functions
