/*
 * Resolves function names to rows of the static built-in table through three hash maps, and
 * answers questions about roles, references and usage from the row found. A name from a formula is
 * upper-cased by UpperName, looked up exactly, then looked up again without its compatibility
 * prefixes. Lookups by canonical name or callable ID skip that folding. The catalog list walks the
 * table itself and uses none of the maps.
 */
#include "calculation/functions/registry.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace gridmint::calculation::functions {
namespace {

using RowMap = std::unordered_map<std::string_view, const FunctionDescriptor*>;

// Three maps over the static rows; keys are views of the table's own texts.
struct BuiltinRegistry {
    RowMap canonical;  // canonical_name of every row
    RowMap lookup;     // canonical names and aliases
    RowMap callable;   // name of every row, for builtin callable IDs
};

// A sizing hint only: with more rows the maps grow by themselves.
constexpr std::size_t reserved_map_entries = 448;

BuiltinRegistry build_registry() {
    const std::span<const FunctionDescriptor> rows = builtin_functions();
    std::size_t alias_total = 0;
    for (const FunctionDescriptor& row : rows) alias_total += row.aliases().size();

    BuiltinRegistry registry;
    registry.canonical.reserve(reserved_map_entries);
    registry.callable.reserve(reserved_map_entries);
    registry.lookup.reserve(rows.size() + alias_total);
    for (const FunctionDescriptor& row : rows) {
        // insert_or_assign lets a later entry replace an earlier one with the same key. An alias
        // equal to another row's canonical name would therefore take that name over in `lookup`,
        // but not in `canonical`.
        registry.canonical.insert_or_assign(row.canonical_name, &row);
        registry.lookup.insert_or_assign(row.canonical_name, &row);
        registry.callable.insert_or_assign(row.name, &row);
        for (const FunctionAlias& alias : row.aliases())
            registry.lookup.insert_or_assign(alias.name, &row);
    }
    return registry;
}

// Built under the once-only initialisation of a function-local static: concurrent first
// callers wait for the one that builds it, and all later reads are of immutable maps.
const BuiltinRegistry& registry() {
    static const BuiltinRegistry instance = build_registry();
    return instance;
}

const FunctionDescriptor* find(const RowMap& map, std::string_view key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
}

constexpr bool is_ascii_lower(char c) {
    return c >= 'a' && c <= 'z';
}

// A name with its ASCII letters upper-cased and every other byte kept. A name without a
// lower-case ASCII letter is viewed as it is; short names are folded into a stack buffer,
// so only an unusually long mixed-case name allocates.
class UpperName {
public:
    explicit UpperName(std::string_view name) {
        if (std::none_of(name.begin(), name.end(), is_ascii_lower)) {
            // The view points into the caller's text here, so an UpperName must not outlive the
            // name it was built from.
            view_ = name;
            return;
        }
        char* out = buffer_.data();
        // Names of up to 256 bytes fit the buffer; the heap string is used from 257 bytes on.
        if (name.size() > buffer_.size()) {
            heap_.resize(name.size());
            out = heap_.data();
        }
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            out[i] = is_ascii_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c;
        }
        view_ = std::string_view(out, name.size());
    }
    // view_ can point into this object's own buffer_, and a copy would still view the original's
    // memory.
    UpperName(const UpperName&) = delete;
    UpperName& operator=(const UpperName&) = delete;

    std::string_view view() const { return view_; }

private:
    // Left uninitialised on purpose of speed being irrelevant to reads: only the name.size() bytes
    // written by the constructor are ever viewed.
    std::array<char, 256> buffer_;
    std::string heap_;
    std::string_view view_;
};

constexpr std::string_view xlfn_prefix = "_XLFN.";
constexpr std::string_view xlws_prefix = "_XLWS.";
constexpr std::string_view xludf_prefix = "_XLUDF.";
constexpr std::string_view eta_marker = "_XLETA.";

const FunctionDescriptor* lookup_upper(std::string_view upper) {
    const BuiltinRegistry& maps = registry();
    // The exact name goes first, so a row whose own name starts with a prefix is found before
    // anything is stripped.
    if (const FunctionDescriptor* row = find(maps.lookup, upper)) return row;
    if (upper.size() < xlfn_prefix.size()) return nullptr;
    const std::string_view stripped = strip_compatibility_prefixes(upper);
    // Nothing was removed, so a second lookup would repeat the miss above.
    if (stripped.size() == upper.size()) return nullptr;
    return find(maps.lookup, stripped);
}

}  // namespace

std::string_view strip_compatibility_prefixes(std::string_view upper_name) {
    // The bound is the length of the shortest prefix, 6 bytes. Each pass removes one prefix, so
    // "_XLFN._XLWS.SORT" becomes "SORT"; a text made only of prefixes becomes empty.
    while (upper_name.size() >= xlfn_prefix.size()) {
        if (upper_name.starts_with(xlfn_prefix)) {
            upper_name.remove_prefix(xlfn_prefix.size());
        } else if (upper_name.starts_with(xlws_prefix)) {
            upper_name.remove_prefix(xlws_prefix.size());
        } else if (upper_name.starts_with(xludf_prefix)) {
            upper_name.remove_prefix(xludf_prefix.size());
        } else {
            break;
        }
    }
    return upper_name;
}

// The folded name lives only for this call, but the returned pointer refers to the table row and
// stays valid.
const FunctionDescriptor* lookup_builtin_function(std::string_view name) {
    const UpperName upper(name);
    return lookup_upper(upper.view());
}

const FunctionDescriptor* lookup_builtin_name(std::string_view name) {
    return find(registry().canonical, name);
}

std::string canonical_function_name(std::string_view name) {
    const UpperName upper(name);
    if (const FunctionDescriptor* row = lookup_upper(upper.view()))
        return std::string(row->canonical_name);
    // Copied into a string because the view refers to `upper`, which ends with this call. An
    // unknown "_xlfn.foo" comes back as "FOO".
    return std::string(strip_compatibility_prefixes(upper.view()));
}

const FunctionDescriptor& resolve_builtin_descriptor(std::string_view id) {
    const FunctionDescriptor* row = find(registry().callable, id);
    // The map is keyed by the row's name, not its eta name, so this second test also refuses a row
    // whose eta name is absent or different.
    if (row == nullptr || row->eta_name != id) {
        throw std::logic_error("BuiltinCallable descriptor ID must resolve");
    }
    return *row;
}

std::optional<std::string_view> eta_callable_name(std::string_view name) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr) return std::nullopt;
    return row->eta_name;
}

std::optional<std::string_view> resolve_eta_lambda_name(std::string_view name) {
    const UpperName upper(name);
    const std::string_view rest = strip_compatibility_prefixes(upper.view());
    if (!rest.starts_with(eta_marker)) return std::nullopt;
    // lookup_upper strips prefixes again, so they may stand on both sides of the marker:
    // "_xlfn._xleta._xlws.sort" is looked up as "SORT". The result is read from the row and does
    // not depend on `upper`.
    const FunctionDescriptor* row = lookup_upper(rest.substr(eta_marker.size()));
    if (row == nullptr) return std::nullopt;
    return row->eta_name;
}

BuiltinRole builtin_role_of(std::string_view name) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr) return BuiltinRole::None;
    return row->builtin_role();
}

ReferenceSemantics reference_semantics_of(std::string_view name) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr) return {ReferenceSemanticsTag::NotBuiltin, 0};
    return row->reference_semantics;
}

std::uint8_t builtin_usage_class(std::string_view name) {
    // Canonicalising first lets the exact lookup serve aliases and prefixed names too.
    const FunctionDescriptor* row = lookup_builtin_name(canonical_function_name(name));
    if (row == nullptr) return unknown_usage_class;
    return static_cast<std::uint8_t>(row->sheet_span_policy);
}

std::vector<FunctionCatalogEntry> function_catalog_entries(std::uint8_t tier) {
    std::vector<FunctionCatalogEntry> entries;
    for (const FunctionDescriptor& row : builtin_functions()) {
        if (!row.listed || row.tier > tier) continue;
        // The array form has its own tier: a row with tier 3 and array_tier 5 is listed at tier 4,
        // but with returns_array false.
        const bool returns_array = row.returns_array && row.array_tier <= tier;
        entries.push_back(
            {row.canonical_name, row.canonical_name, false, returns_array, row.official});
        // Aliases follow their row's listing, tier and array flag; only the official mark is their
        // own.
        for (const FunctionAlias& alias : row.aliases()) {
            entries.push_back(
                {alias.name, row.canonical_name, true, returns_array, alias.official});
        }
    }
    // string_view compares bytes as unsigned char, a proper prefix first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FunctionCatalogEntry& a, const FunctionCatalogEntry& b) {
                         return a.name < b.name;
                     });
    return entries;
}

std::vector<FunctionCatalogEntry> builtin_function_list() {
    // Rows not marked as listed stay out even at the highest tier.
    return function_catalog_entries(highest_catalog_tier);
}

}  // namespace gridmint::calculation::functions
