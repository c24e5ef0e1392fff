#pragma once

// The dependency graph a full calculation installs and an incremental one reuses: the
// evaluation order with the cyclic and blocked cells, the context's shared collections,
// and the indexes from what formulas read back to the formulas (single cells, a packed
// R-tree of rectangles per sheet, precedent formulas). It also serves the store's
// edit-impact walks, which name cells by sheet id.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/stepping_iterator.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/eval/area_index.hpp"
#include "calculation/eval/cell_lists.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/limits.hpp"
#include "calculation/store/cancellable_walks.hpp"

namespace gridmint::calculation::eval::dependency {

struct CellRead;

// The evaluation order, each formula named by its position in the formula map's packed
// key order (four bytes a formula) where the map packs every formula of the order, else
// by its key. An order that is every formula of a map that packs them all, in key order
// (each formula after its precedents), reads the packed keys in place and holds nothing
// of its own.
class FormulaOrder {
public:
    class iterator : public base::SteppingIterator<iterator> {
    public:
        using value_type = CellKey;
        iterator() = default;
        iterator(const FormulaOrder* order, std::size_t at) : SteppingIterator(at), order_(order) {}
        const CellKey& operator*() const { return (*order_)[at_]; }

    private:
        const FormulaOrder* order_ = nullptr;
    };
    using const_iterator = iterator;
    using value_type = CellKey;

    FormulaOrder() = default;
    // `order` holds each cell once.
    FormulaOrder(const FormulaMap* formulas, std::span<const CellKey> order);

    const CellKey& operator[](std::size_t i) const {
        if (!keys_) return cells_[i];
        return in_key_order_ ? keys_->keys()[i] : keys_->keys()[positions_[i]];
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
    std::size_t size() const noexcept {
        if (!keys_) return cells_.size();
        return in_key_order_ ? keys_->size() : positions_.size();
    }
    bool empty() const noexcept { return size() == 0; }
    // Whether the order is the formula map's packed keys, the i-th formula at position i.
    bool in_key_order() const noexcept { return in_key_order_; }
    // The packed keys the order reads its formulas from; null when kept by key.
    const SortedCellKeys<CellKey>* packed_keys() const noexcept { return keys_.get(); }
    // The formula map's packed position of each formula in order; empty when kept by key
    // or in key order.
    std::span<const std::uint32_t> packed_positions() const { return positions_; }
    std::uint64_t bytes() const {
        return positions_.capacity() * sizeof(std::uint32_t) + cells_.capacity() * sizeof(CellKey);
    }

    friend bool operator==(const FormulaOrder& a, const FormulaOrder& b) {
        return std::ranges::equal(a, b);
    }
    friend bool operator==(const FormulaOrder& a, const std::vector<CellKey>& b) {
        return std::ranges::equal(a, b);
    }

private:
    std::shared_ptr<const SortedCellKeys<CellKey>>
        keys_;  // the map's packed keys; none when by key
    std::vector<std::uint32_t> positions_;
    std::vector<CellKey> cells_;
    bool in_key_order_ = false;  // with keys_: the order is keys_ itself
};

// Where each formula stands in the evaluation order, kept by the formula map's own key
// table (four bytes a formula, where a table of its own repeated every key).
class OrderPositions {
public:
    OrderPositions() = default;
    // `order` holds each cell once.
    OrderPositions(std::shared_ptr<const FormulaMap> formulas, std::span<const CellKey> order);
    OrderPositions(std::shared_ptr<const FormulaMap> formulas, const FormulaOrder& order);

    std::optional<std::uint64_t> find(const CellKey& cell) const;
    bool contains(const CellKey& cell) const { return find(cell).has_value(); }
    std::uint64_t at(const CellKey& cell) const;
    std::uint64_t bytes() const;

private:
    template <class Order>
    void look_up(const Order& order);
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::shared_ptr<const FormulaMap> formulas_;
    // When the order is the packed keys of formulas_, a formula's place in it is its packed
    // position: by_formula_ and others_ stay empty.
    bool in_key_order_ = false;
    std::vector<std::uint32_t>
        by_formula_;  // by packed position in formulas_; kNone when not ordered
    std::map<CellKey, std::uint64_t> others_;  // cells of the order outside those positions
};

// The formulas that read each cell by a Cell, SpillAnchor or FormulaText record. A run of
// formulas filled down a column, each reading the cells the one above reads moved down a
// row (=A1*2, =A2*2, ...), keeps its reads once: per cell its first formula reads, a
// segment of a column of read cells, whose n-th cell the run's n-th formula reads. Every
// other formula is listed under each cell it reads, each list ascending, naming its
// formulas by their position in the formula map's key order (four bytes a dependent), read
// through the map's packed keys where it packs every formula, else through a copy of its
// keys.
class CellDependents {
public:
    // One cell's listed dependents, ascending.
    class List {
    public:
        class iterator : public base::SteppingIterator<iterator, const std::uint32_t*> {
        public:
            using value_type = CellKey;
            iterator() = default;
            iterator(const std::uint32_t* at, const std::vector<CellKey>* keys)
                : SteppingIterator(at), keys_(keys) {}
            const CellKey& operator*() const { return (*keys_)[*at_]; }

        private:
            const std::vector<CellKey>* keys_ = nullptr;
        };
        using const_iterator = iterator;
        using value_type = CellKey;

        List() = default;
        List(std::span<const std::uint32_t> positions, const std::vector<CellKey>* keys)
            : positions_(positions), keys_(keys) {}
        iterator begin() const { return {positions_.data(), keys_}; }
        iterator end() const { return {positions_.data() + positions_.size(), keys_}; }
        std::size_t size() const noexcept { return positions_.size(); }
        bool empty() const noexcept { return positions_.empty(); }
        // The same as positions among `keys()`, for a pass that converts them in bulk.
        std::span<const std::uint32_t> positions() const noexcept { return positions_; }
        const std::vector<CellKey>& keys() const noexcept { return *keys_; }

    private:
        std::span<const std::uint32_t> positions_;
        const std::vector<CellKey>* keys_ = nullptr;
    };

    CellDependents() = default;
    // From the cell reads of formulas (each naming the reading formula by its position in
    // the key order of `formulas`), read in place; runs are found where the reads come
    // formula by formula in key order.
    CellDependents(const FormulaMap& formulas, std::span<const CellRead> reads);
    // The same from (read cell, position of the reading formula) pairs.
    CellDependents(const FormulaMap& formulas,
                   const std::vector<std::pair<CellKey, std::uint32_t>>& reads);

    // The formulas that read the cell, ascending; empty when no formula reads it that way.
    std::vector<CellKey> find(const CellKey& cell) const;
    // Calls `visit` with each formula that reads the cell (each once: the listed ones
    // ascending, then those of runs) until it returns false; false then.
    template <class Visit>
    bool each(const CellKey& cell, Visit&& visit) const {
        for (const CellKey& reader : listed(cell))
            if (!visit(reader)) return false;
        return each_in_runs(cell, visit);
    }
    // The listed part of each: the formulas that read the cell outside runs, ascending
    // without repeats.
    List listed(const CellKey& cell) const { return {lists_.find(cell), &formula_keys().keys()}; }
    // The rest of each: those of runs, in segment order (not necessarily ascending).
    template <class Visit>
    bool each_in_runs(const CellKey& cell, Visit&& visit) const {
        for (auto at = first_segment(cell); at != segments_.end() && at->sheet == cell.sheet &&
                                            at->column == cell.column && at->first_row <= cell.row;
             ++at)
            if (cell.row <= at->last_row && !visit(at->reader(cell.row))) return false;
        return true;
    }

    // The lists of the formulas outside runs, by position in the order of the cells read.
    std::size_t size() const noexcept { return lists_.size(); }
    const CellKey& key(std::size_t position) const { return lists_.key(position); }
    List list(std::size_t position) const {
        return {lists_.list(position), &formula_keys().keys()};
    }
    // The cells of runs' reads, one segment per cell a run's first formula reads.
    std::size_t run_segments() const noexcept { return segments_.size(); }
    std::uint64_t bytes() const {
        return lists_.bytes() + (own_keys_ ? own_keys_->bytes() : 0) +
               segments_.capacity() * sizeof(Segment);
    }

private:
    // Rows first_row .. last_row of a column read by a run, whose formula at reader_row
    // reads first_row, the next formula down the next row, and so on.
    struct Segment {
        std::uint64_t sheet;
        std::uint32_t column;
        std::uint32_t first_row;
        std::uint32_t last_row;
        std::uint32_t reader_column;
        std::uint64_t reader_sheet;
        std::uint32_t reader_row;
        std::uint32_t run;  // while building: the run's number
        CellKey reader(std::uint32_t row) const {
            return {reader_sheet, reader_row + (row - first_row), reader_column};
        }
    };

    std::vector<Segment>::const_iterator first_segment(const CellKey& cell) const;
    // Keeps the reads of runs in segments_; the others as (read cell, formula position).
    std::vector<std::pair<CellKey, std::uint32_t>> take_runs(std::span<const CellRead> reads);
    const SortedCellKeys<CellKey>& formula_keys() const;
    CellLists<CellKey, std::uint32_t> lists_;
    std::shared_ptr<const SortedCellKeys<CellKey>> formula_keys_;  // the formulas in key order
    std::shared_ptr<const SortedCellKeys<CellKey>> own_keys_;  // formula_keys_ when it is a copy
    std::vector<Segment> segments_;                            // by (sheet, column, first_row)
};

// Every formula cell a graph records, by sheet id: its parsed formulas in key order, then
// its parse errors in key order, read from the graph's own tables (no copy by sheet id).
class GraphFormulaCells {
public:
    class const_iterator {
    public:
        using value_type = store::CellKey;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;
        const_iterator() = default;
        const_iterator(const GraphFormulaCells* cells, FormulaMap::const_iterator formula,
                       std::map<CellKey, FormulaSyntaxError>::const_iterator error)
            : cells_(cells), formula_(formula), error_(error) {
            skip_unnamed();
        }
        store::CellKey operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.formula_ == b.formula_ && a.error_ == b.error_;
        }

    private:
        const CellKey& key() const;
        bool at_end() const;
        void skip_unnamed();  // past cells on sheets the sheet-id table does not name
        const GraphFormulaCells* cells_ = nullptr;
        FormulaMap::const_iterator formula_{};
        std::map<CellKey, FormulaSyntaxError>::const_iterator error_{};
    };
    using iterator = const_iterator;
    using value_type = store::CellKey;

    GraphFormulaCells(const FormulaMap* formulas,
                      const std::map<CellKey, FormulaSyntaxError>& parse_errors,
                      const std::vector<std::uint32_t>& sheet_ids)
        : formulas_(formulas), parse_errors_(&parse_errors), sheet_ids_(&sheet_ids) {}

    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const GraphFormulaCells& a, const GraphFormulaCells& b) {
        return std::ranges::equal(a, b);
    }

private:
    static const FormulaMap& no_formulas();
    const FormulaMap& formulas() const { return formulas_ ? *formulas_ : no_formulas(); }
    const FormulaMap* formulas_;
    const std::map<CellKey, FormulaSyntaxError>* parse_errors_;
    const std::vector<std::uint32_t>* sheet_ids_;
};

// The formulas that list a formula among their precedents, by sheet id, ascending: read
// from the graph's positions among the precedent lists (four bytes a dependent, each key
// made on the way), or from keys kept as they are.
class GraphDependents {
public:
    class iterator;
    using const_iterator = iterator;
    using value_type = store::CellKey;

    GraphDependents() = default;
    explicit GraphDependents(std::span<const store::CellKey> cells) : cells_(cells) {}
    // `positions` among the keys of `lists`, whose sheets `sheet_ids` names.
    GraphDependents(std::span<const std::uint32_t> positions, const PrecedentLists* lists,
                    const std::vector<std::uint32_t>* sheet_ids)
        : positions_(positions), lists_(lists), sheet_ids_(sheet_ids) {}

    store::CellKey operator[](std::size_t i) const {
        if (lists_ == nullptr) return cells_[i];
        const CellKey& key = lists_->key(positions_[i]);
        return {(*sheet_ids_)[key.sheet], key.row, key.column};
    }
    iterator begin() const;
    iterator end() const;
    std::size_t size() const noexcept {
        return lists_ == nullptr ? cells_.size() : positions_.size();
    }
    bool empty() const noexcept { return size() == 0; }

private:
    std::span<const store::CellKey> cells_;
    std::span<const std::uint32_t> positions_;
    const PrecedentLists* lists_ = nullptr;  // set when read by position
    const std::vector<std::uint32_t>* sheet_ids_ = nullptr;
};

// Holds a copy of the view, so that it outlives the view it came from.
class GraphDependents::iterator : public base::SteppingIterator<iterator> {
public:
    using value_type = store::CellKey;
    iterator() = default;
    iterator(const GraphDependents& dependents, std::size_t at)
        : SteppingIterator(at), dependents_(dependents) {}
    store::CellKey operator*() const { return dependents_[at_]; }

private:
    GraphDependents dependents_;
};

inline GraphDependents::iterator GraphDependents::begin() const {
    return {*this, 0};
}
inline GraphDependents::iterator GraphDependents::end() const {
    return {*this, size()};
}

// What a run of dependents_of lookups remembers between formulas: the sheet of the last
// one and where the last two stood among the precedent lists. A walk that steps through
// formulas at an even pace (down a column, one formula every few keys) then finds the next
// one where the last step puts it, not by a search.
class DependentsLookup {
private:
    friend struct DependencyGraph;
    std::uint32_t sheet_id_ = 0;
    std::optional<std::uint64_t> sheet_;  // the index of sheet_id_; none when the graph has none
    bool sheet_known_ = false;
    std::size_t last_ = SIZE_MAX;  // no position yet
    std::size_t step_ = 0;         // from the one before last_ to last_, modulo 2^64
};

struct DependencyGraph {
    using DependentsLookup = dependency::DependentsLookup;

    FormulaOrder order;
    std::set<CellKey> cyclic;
    std::set<CellKey> blocked;
    std::shared_ptr<const FormulaMap> formulas;
    std::vector<std::shared_ptr<const ParsedFormula>> defined_names;
    std::shared_ptr<const PrecedentLists> precedents;
    std::shared_ptr<const AreaPrecedentLists> area_precedents;  // beside `precedents`; may be null
    // The spill of each anchor as the precedents know it (a formula reading a cell inside
    // lists the anchor), by anchor.
    std::vector<SpillRange> recorded_spill_ranges;
    std::map<CellKey, FormulaSyntaxError> parse_errors;
    std::set<CellKey> circular_name_cells;
    std::set<CellKey> deep_name_cells;
    std::set<CellKey> cyclic_cells;  // the context's, as the last run left them
    std::set<CellKey> blocked_cells;
    std::map<std::uint32_t, workbook::Digest> table_topologies;  // tables formulas refer to
    CellDependents cell_dependents;
    std::map<std::uint64_t, AreaIndex> area_index;  // by sheet index
    OrderPositions order_positions;
    CalculationLimits limits;
    bool edge_limit_exceeded = false;
    std::optional<CellKey> edge_limit_stop;  // the first formula max_dependency_edges left out
    bool static_topology = true;             // no INDIRECT or OFFSET reachable
    std::vector<std::uint32_t> sheet_ids;    // sheet index -> sheet id at build time

    // The store's view, by sheet id (a sheet that is gone names nothing).
    GraphFormulaCells formula_cells() const { return {formulas.get(), parse_errors, sheet_ids}; }
    bool is_formula_cell(const store::CellKey& cell) const;
    bool direct_dependents(const store::CellKey& cell, store::CountingPoll& poll,
                           std::vector<store::CellKey>& out) const;
    // The same as a set.
    std::optional<store::CellKeySet> direct_dependents(const store::CellKey& cell,
                                                       store::CountingPoll& poll) const;
    GraphDependents dependents_of(const store::CellKey& formula) const;
    // The formulas that read a formula cell through one of their area precedents (their
    // area holds it), by sheet id, ascending without repeats, into `out`; dependents_of
    // lists only the formulas that read it as a cell. False when the poll said stop.
    bool area_readers(const store::CellKey& formula, store::CountingPoll& poll,
                      std::vector<store::CellKey>& out) const;
    // The same, remembering in `lookup` what makes the next formula of a walk quick to find.
    GraphDependents dependents_of(const store::CellKey& formula, DependentsLookup& lookup) const;

    // The same by sheet index.
    std::optional<std::set<CellKey>> direct_dependents_at(const CellKey& cell,
                                                          store::CountingPoll& poll) const;

    std::optional<CellKey> key_of(const store::CellKey& cell) const;
    std::optional<store::CellKey> stored_key_of(const CellKey& cell) const;

    // Builds the sheet-id views (from `formulas`, `parse_errors` and `precedents`, which
    // they go on reading: those stay as they are once it ran); build_dependency_graph calls
    // it last. `inverted`, when given, is what the evaluation order found of `precedents`'
    // dependents: it is taken over (and left empty) where it fits.
    void index_by_sheet_id(PositionDependents* inverted = nullptr);
    // Approximate bytes the sheet-id views hold.
    std::uint64_t sheet_id_view_bytes() const;

private:
    // Fills precedent_dependents_ without sorting where the keys allow; false otherwise.
    bool invert_precedents_in_order(PositionDependents* inverted);

    // The formulas that list each precedent, ascending: by the precedent's position in
    // `precedents` where the lists could be turned around in place (dependent_starts_ then
    // holds a start per position and one past the last, and dependent_items_ the
    // dependents' positions among the lists), else in precedent_dependents_.
    std::vector<std::uint32_t> dependent_starts_;
    std::vector<std::uint32_t> dependent_items_;
    CellLists<store::CellKey, store::CellKey> precedent_dependents_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>>
        sheet_index_of_id_;  // (id, index), ids ascending
};

static_assert(store::WalkableDependencyGraph<DependencyGraph>);

// Inline: a walk asks it once per formula it visits.
inline GraphDependents DependencyGraph::dependents_of(const store::CellKey& formula,
                                                      DependentsLookup& lookup) const {
    if (dependent_starts_.empty()) return GraphDependents(precedent_dependents_.find(formula));
    if (!lookup.sheet_known_ || lookup.sheet_id_ != formula.sheet_id) {
        auto key = key_of(formula);
        lookup.sheet_id_ = formula.sheet_id;
        lookup.sheet_ =
            key ? std::optional<std::uint64_t>(std::uint64_t{key->sheet}) : std::nullopt;
        lookup.sheet_known_ = true;
        lookup.last_ = SIZE_MAX;
    }
    if (!lookup.sheet_) return {};
    const CellKey key{*lookup.sheet_, formula.row, formula.column};
    auto position = precedents->position_near(key, lookup.last_ + lookup.step_);
    if (!position) return {};
    lookup.step_ = *position - lookup.last_;
    lookup.last_ = *position;
    const std::uint32_t first = dependent_starts_[*position];
    return {std::span<const std::uint32_t>(dependent_items_)
                .subspan(first, dependent_starts_[*position + 1] - first),
            precedents.get(), &sheet_ids};
}

// The graph of an evaluated context; none when the check stopped the build.
std::optional<DependencyGraph> build_dependency_graph(const EvaluationContext& context,
                                                      CancellationCheck check);

// Approximate bytes the graph's own indexes hold (the shared formulas excluded).
std::uint64_t dependency_graph_bytes(const DependencyGraph& graph);

}  // namespace gridmint::calculation::eval::dependency
