#pragma once

// The defined names a formula or a definition mentions, in walk order with repeats, leaving
// out every name that a LET or LAMBDA inside the walked tree binds. What the names refer to
// plays no part; the closure check follows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/references.hpp"

namespace gridmint::calculation::eval::dependency {

// One local name of the walk's scope with what calling it can do.
struct NameBinding {
    CallableClass callable;
    std::string name;  // scope::normalize_name form
};
using NameScope = std::vector<NameBinding>;

// A name a tree mentions. A sheet-qualified name (Sheet1!Rate) carries the scope it is
// looked up in, the named worksheet's id; a bare name carries none and is looked up in the
// scope of the walk.
struct NameReference {
    std::string name;
    std::optional<std::uint32_t> scope;
    friend bool operator==(const NameReference&, const NameReference&) = default;
};

// Appends the names `node` mentions as defined names to `names`. Lookups of defined names
// use the explicit scope when present (0: workbook names only), else the sheet's scope, then
// the workbook's. The check is asked at every node; true when it stopped the walk. Pass
// CancellationCheck::never() for the walk that always runs to the end.
bool collect_name_references(const EvaluationContext& context, std::uint64_t sheet,
                             std::optional<std::uint32_t> explicit_scope, const Expr& node,
                             NameScope& scope, std::vector<NameReference>& names,
                             CancellationCheck check);

// The names of a whole tree from an empty scope; none when cancelled.
std::optional<std::vector<NameReference>> name_references(
    const EvaluationContext& context, std::uint64_t sheet,
    std::optional<std::uint32_t> explicit_scope, const Expr& node, CancellationCheck check);

// What a LET value binds its name to, for calls of that name.
CallableClass name_reference_binding(const EvaluationContext& context, std::uint64_t sheet,
                                     std::optional<std::uint32_t> explicit_scope, const Expr& value,
                                     const NameScope& scope);

}  // namespace gridmint::calculation::eval::dependency
