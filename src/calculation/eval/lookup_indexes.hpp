#pragma once

// The owner of one calculation's exact-match indexes of lookup lines (lookup_index.hpp):
// a member of the evaluation context, so the indexes are made with the calculation's
// context and dropped with it. Lookups reach it through a const context: it is a cache,
// and filling it changes no answer.
//
// The indexes a calculation leaves (KeptLookupIndexes) go with its installed state to the
// next incremental run, which takes up those whose lines it does not recalculate. Edits
// drop the lines whose cells they change before the next run starts.

#include <cstdint>
#include <memory>
#include <span>

#include "calculation/store/calculated_cell.hpp"

namespace gridmint::workbook {
class WorkbookModel;
}

namespace gridmint::calculation::eval {

struct EvaluationContext;

// The indexes one calculation left, immutable once made; shared by the session state and
// the runs started from it.
struct KeptLookupIndexes;
using SharedKeptLookupIndexes = std::shared_ptr<const KeptLookupIndexes>;

class LookupIndexes {
public:
    struct State;

    LookupIndexes();
    ~LookupIndexes();
    // A copy starts empty: the indexes describe what the original context's cells read.
    LookupIndexes(const LookupIndexes&);
    LookupIndexes& operator=(const LookupIndexes&);
    LookupIndexes(LookupIndexes&&) noexcept;
    LookupIndexes& operator=(LookupIndexes&&) noexcept;

    // Made on first use.
    State& state() const;

    // Offers the indexes a previous calculation of `workbook` left (whose edits since have
    // been taken out with kept_without_edits): a line is taken up on its first lookup when
    // this run recalculates none of its cells. Call before the run evaluates anything.
    void inherit(const workbook::WorkbookModel& workbook, SharedKeptLookupIndexes kept);
    // What this run leaves for the next one: every index it built or took up, and every
    // offered one it did not use, whose line holds no cell the run recalculated or
    // spilled into. Null when there is none.
    SharedKeptLookupIndexes keep(const EvaluationContext& context) const;

private:
    mutable std::unique_ptr<State> state_;
};

// `kept` without the lines holding any of `cells` (edited values or formulas of the
// workbook the indexes were kept for); null when `everything` changed.
SharedKeptLookupIndexes kept_without_edits(const SharedKeptLookupIndexes& kept,
                                           std::span<const store::CellKey> cells, bool everything);

}  // namespace gridmint::calculation::eval
