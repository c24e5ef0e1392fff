#pragma once

// What a formula reads, found by walking its syntax tree without evaluating it as a whole:
// cells, rectangles, table layouts, spill anchors and formula texts. Defined names are
// followed into their definitions, LET names and LAMBDA parameters shadow defined names of
// the same spelling, and INDIRECT, OFFSET and computed reference operators are evaluated
// now against what the context knows.
//
// One traversal serves four uses, told apart by its mode: the full collector, the
// structural collector (only what reference structure itself adds, for the operands of
// reference operators and reference-inspecting functions), and two probes that answer
// whether a formula reaches a dynamic reference (at all, or one that cannot be resolved
// before evaluation).

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "calculation/scope.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::eval::dependency {

// One thing a formula reads. The kinds in their sort order; only the fields a kind names
// carry meaning (cells keep start = end and first sheet = last sheet).
enum class ReferenceKind : std::uint8_t { Cell, Area, TableTopology, SpillAnchor, FormulaText };

struct DependencyReference {
    ReferenceKind kind = ReferenceKind::Cell;
    runtime::SheetSpan sheets;        // Area: the sheets spanned; the others: first = last
    runtime::CellRange range;         // Area: the rectangle; the others: the one cell
    bool whole_column = false;        // Area only
    std::uint32_t table_id = 0;       // TableTopology only
    workbook::Digest table_digest{};  // TableTopology only

    static DependencyReference cell(ReferenceKind kind, std::uint64_t sheet, std::uint32_t row,
                                    std::uint32_t column);
    static DependencyReference area(const runtime::SheetSpan& sheets,
                                    const runtime::CellRange& range, bool whole_column);
    static DependencyReference table(std::uint32_t id, const workbook::Digest& digest);

    std::uint64_t sheet() const { return sheets.first; }
    std::uint32_t row() const { return range.start_row; }
    std::uint32_t column() const { return range.start_column; }

    friend bool operator==(const DependencyReference&, const DependencyReference&) = default;
    friend std::strong_ordering operator<=>(const DependencyReference& a,
                                            const DependencyReference& b);
};

using DependencyReferences = std::vector<DependencyReference>;

// Defined names entered during one top-level walk, by name index.
using VisitedNames = std::set<std::size_t>;

// The local names (LAMBDA parameters, LET names) bound around the node walked.
using ParameterList = scope::NameStack;

// Appends every record of `node` to `out` (duplicates kept). Stops early, leaving the
// list as far as it got, when the frame's cancellation check answers stop. `read_values`,
// when given, is set once the walk evaluates something (a computed reference, a union,
// INDIRECT or OFFSET, a bound value, the arguments of a reference-inspecting function):
// only then can the records change with the results and spills of a run. A walk that leaves
// it clear entered every node the two probes below would, in the same order, and met no
// INDIRECT or OFFSET: both probes would answer false.
void collect_references(const EvaluationContext& context, const EvaluationFrame& frame,
                        const Expr& node, VisitedNames& visited, ParameterList& parameters,
                        DependencyReferences& out, bool* read_values = nullptr);

// The reference nodes a full walk resolved, in walk order, each with the shift it was
// resolved with and whether it lies in a defined name's definition, and how often the walk
// polled. For a walk that evaluated nothing this is all its records depend on: at another
// cell of the same shape on the same sheet the walk takes the same steps, and only the
// references of the shape's own tree move (replay_references).
struct ReferenceTrace {
    struct Step {
        const expr::Reference* node = nullptr;
        ReferenceShift shift;
        bool in_definition = false;
    };
    std::vector<Step> steps;
    std::uint64_t polls = 0;
};

// collect_references that also fills `trace` (which it does not clear).
void collect_traced_references(const EvaluationContext& context, const EvaluationFrame& frame,
                               const Expr& node, VisitedNames& visited, ParameterList& parameters,
                               DependencyReferences& out, bool& read_values, ReferenceTrace& trace);

// Appends the records the traced walk gives at `frame`: each step resolved again, those of
// the shape's own tree with the frame's shift. Polls the frame's check as often as the walk
// did, stopping (the list as far as it got) when it answers stop.
void replay_references(const EvaluationContext& context, const EvaluationFrame& frame,
                       const ReferenceTrace& trace, DependencyReferences& out);

// The structural collector; `reference_context` is 0 for operands of reference operators,
// spill references and implicit intersections, 1 for arguments of ISREF, ISFORMULA,
// FORMULATEXT, SHEET, SHEETS and AREAS.
void collect_structural_references(const EvaluationContext& context, const EvaluationFrame& frame,
                                   std::uint8_t reference_context, const Expr& node,
                                   VisitedNames& visited, ParameterList& parameters,
                                   DependencyReferences& out);

// Whether the formula reaches INDIRECT or OFFSET through any chain of names, LAMBDA bodies
// and arguments. True when cancelled.
bool probe_dynamic_reference(const EvaluationContext& context, const EvaluationFrame& frame,
                             const Expr& node, VisitedNames& visited, ParameterList& parameters);

// Whether the formula reaches an INDIRECT or OFFSET that does not resolve now (or a LET
// whose walk ends in an error). True when cancelled.
bool probe_unresolved_dynamic_reference(const EvaluationContext& context,
                                        const EvaluationFrame& frame, const Expr& node,
                                        VisitedNames& visited, ParameterList& parameters);

// The records of a reference list: one-cell areas become Cell records.
void append_reference_list(const runtime::ReferenceList& list, DependencyReferences& out);

// The defined name `name` means at `frame` (its scope rule: the frame's name scope when set,
// where scope 0 means the workbook's names only; else the formula sheet's scope, then the
// workbook's): its index and scope, or none.
struct DefinedNameRef {
    std::size_t index = 0;
    std::uint32_t scope = 0;
};
std::optional<DefinedNameRef> find_defined_name_in_scope(
    const EvaluationContext& context, std::optional<std::uint32_t> explicit_scope,
    std::uint64_t sheet, std::string_view name);

// The parsed definition of a defined name; null when it did not parse.
const Expr* definition_of(const EvaluationContext& context, std::size_t index);

// What calling a value can do with a given argument count.
struct CallableClass {
    enum class Kind : std::uint8_t { NotCallable, KnownArity, UnknownArity, Recursive };
    Kind kind = Kind::NotCallable;
    std::optional<std::size_t> lambda_parameters;  // KnownArity of a LAMBDA
    std::string_view builtin;                      // KnownArity of a built-in (its eta name)

    bool accepts(std::size_t argc) const;
};

// The callable class of a defined name's definition, following plain names through their
// definitions; Recursive when that chain reaches the name itself.
CallableClass classify_defined_name(const EvaluationContext& context, std::size_t index);

}  // namespace gridmint::calculation::eval::dependency
