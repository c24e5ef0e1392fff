#pragma once

// From what formulas read to the formula cells they read: the precedents of every formula
// cell (the formula cells inside what it reads and the anchors of the spill ranges that
// cover it), sorted, without repeats, under the dependency-edge budget.

#include <cstdint>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/references.hpp"

namespace gridmint::calculation::eval::dependency {

enum class PrecedentStatus : std::uint8_t { Complete = 0, EdgeLimitExceeded = 1, Cancelled = 2 };

struct PrecedentMap {
    PrecedentLists lists;
    PrecedentStatus status = PrecedentStatus::Complete;
};

// The formula cells of every sheet by column, each column's rows ascending: a rectangle is
// resolved by a binary search per column it spans that holds formulas, whatever else its
// rows hold.
class FormulaPositions {
public:
    explicit FormulaPositions(const workbook::WorkbookModel& workbook);

    bool contains(std::uint64_t sheet, std::uint32_t row, std::uint32_t column) const;
    // Appends the formula cells of `range` on `sheet`; true when the check stopped it.
    bool append_in(std::uint64_t sheet, const runtime::CellRange& range, std::vector<CellKey>& keys,
                   CancellationCheck check) const;

private:
    struct Column {
        std::uint32_t column;
        std::vector<std::uint32_t> rows;
    };
    std::vector<std::vector<Column>> sheets_;  // by sheet index; columns ascending
};

// Appends the precedent keys of the records to `keys` (unsorted, repeats kept): a cell
// gives itself when it holds a formula and the anchor of the first spill range holding
// it; a larger area gives its formula cells and the anchors of every spill range it
// touches. True when the check stopped it.
bool resolve_precedent_keys(const EvaluationContext& context, const FormulaPositions& positions,
                            const DependencyReferences& records, std::vector<CellKey>& keys, CancellationCheck check);

// The precedents of one formula: collects its records and resolves them, sorted and
// without repeats. True when cancelled.
bool precedents_of_formula(const EvaluationContext& context, const FormulaPositions& positions, const CellKey& cell,
                           const Expr& formula, std::vector<CellKey>& keys, CancellationCheck check);

// The map for every formula cell of the context in key order; cells in the two
// defined-name sets get empty lists. With EdgeLimitExceeded the map ends with the cell whose
// list crossed max_dependency_edges; with Cancelled it is empty.
PrecedentMap resolve_reference_rectangles(const EvaluationContext& context, CancellationCheck check);

// The frame the dependency walks start a formula with.
EvaluationFrame analysis_frame(const CellKey& cell, EvaluationCounters& counters, CancellationCheck check);

}  // namespace gridmint::calculation::eval::dependency
