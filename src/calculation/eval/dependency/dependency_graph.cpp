#include "calculation/eval/dependency/dependency_graph.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/dependency/references.hpp"
#include "calculation/eval/orchestration/evaluation_order.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::dependency {

namespace {

// The one place that reads a kept cell read: the cell it names, and the reading formula's
// position in the formula map.
CellKey read_cell(const CellRead& read) {
    return read.cell();
}
std::uint32_t read_formula(const CellRead& read) {
    return read.formula;
}

// Polls every 256 items.
class Every256 {
public:
    explicit Every256(CancellationCheck check) : check_(check) {}
    bool tick() {
        if (++count_ < 256) return false;
        count_ = 0;
        return check_();
    }

private:
    CancellationCheck check_;
    std::uint32_t count_ = 0;
};

}  // namespace

std::optional<DependencyGraph> build_dependency_graph(const EvaluationContext& context,
                                                      CancellationCheck check) {
    DependencyGraph graph;
    const auto& sheets = context.workbook->sheets();
    std::map<std::uint64_t, std::vector<AreaDependent>> items;

    // A dynamic-array formula without a recorded spill is no reason for a full calculation
    // after an edit: a run over dirty cells follows the spills it places.
    bool cancelled = false;

    // The records of each formula, sorted and without repeats, go straight into the
    // reference indexes (cell lists formula by formula in key order, so each stays
    // ascending). The precedents pass kept the records of the formulas whose walk
    // evaluated nothing; only the others are walked again, against the evaluated context.
    // The same pass probes for dynamic references while the topology still looks static.
    const FormulaMap* formulas = context.formulas.get();
    const FormulaReads* kept = context.formula_reads.get();
    if (kept != nullptr && kept->formulas != formulas) kept = nullptr;
    FormulaReads walked;
    std::size_t kept_cell = 0;  // the next of kept->cells
    DependencyReferences records;
    // The cell reads of every formula, in key order: the kept ones in place while every
    // formula so far kept its reads, else gathered with those walked here. Where every
    // formula kept them, no syntax tree is read (none is prefetched either).
    bool every_formula_kept = true;
    std::vector<CellRead> gathered;
    if (formulas != nullptr) {
        if (formulas->size() >= UINT32_MAX)
            throw std::length_error("dependency graph: too many formulas");
        // The formulas max_dependency_edges left out are not indexed: the graph stores
        // nothing of what they read.
        std::size_t count = formulas->size();
        if (context.edge_limit_stop) {
            const auto packed = formulas->packed_position(*context.edge_limit_stop);
            count = packed && formulas->size() == formulas->packed_size()
                        ? *packed
                        : static_cast<std::size_t>(std::distance(
                              formulas->begin(), formulas->find(*context.edge_limit_stop)));
        }
        const bool walks_some =
            kept == nullptr || kept->kept.size() < count ||
            std::count(kept->kept.begin(), kept->kept.begin() + static_cast<std::ptrdiff_t>(count),
                       true) != static_cast<std::ptrdiff_t>(count);
        if (!walks_some) {
            // The polls of the walk below where it reuses every formula: one per formula
            // and one per read.
            for (std::size_t position = 0; position < count; ++position) {
                if (check()) return std::nullopt;
                for (; kept_cell < kept->cells.size() &&
                       read_formula(kept->cells[kept_cell]) == position;
                     ++kept_cell)
                    if (check()) return std::nullopt;
            }
        }
        std::optional<FormulaPrefetch> prefetch;
        if (walks_some) prefetch.emplace(*formulas);
        std::size_t position = walks_some ? 0 : count;
        for (auto at = formulas->begin(); position < count; ++at) {
            prefetch->step();
            if (check()) return std::nullopt;
            const bool reuse = kept != nullptr && kept->keeps(formulas, position);
            ++position;
            if (reuse) {
                std::size_t end = kept_cell;
                for (; end < kept->cells.size() && read_formula(kept->cells[end]) == position - 1;
                     ++end)
                    if (check()) return std::nullopt;
                if (!every_formula_kept)
                    gathered.insert(gathered.end(),
                                    kept->cells.begin() + static_cast<std::ptrdiff_t>(kept_cell),
                                    kept->cells.begin() + static_cast<std::ptrdiff_t>(end));
                kept_cell = end;
                continue;
            }
            const auto& [cell, formula] = *at;
            if (every_formula_kept) {
                every_formula_kept = false;
                if (kept != nullptr) {
                    gathered.reserve(kept->cells.size());
                    gathered.assign(kept->cells.begin(),
                                    kept->cells.begin() + static_cast<std::ptrdiff_t>(kept_cell));
                }
            }
            EvaluationCounters counters;
            EvaluationFrame frame = analysis_frame(cell, *formula, counters, check);
            VisitedNames visited;
            ParameterList parameters;
            records.clear();
            collect_references(context, frame, formula->expr, visited, parameters, records);
            if (check()) return std::nullopt;
            if (graph.static_topology) {  // a kept formula reaches no INDIRECT or OFFSET
                VisitedNames probed;
                ParameterList probe_parameters;
                if (probe_dynamic_reference(context, frame, formula->expr, probed,
                                            probe_parameters)) {
                    if (check()) return std::nullopt;
                    graph.static_topology = false;
                }
            }
            walked.cells.clear();
            add_formula_reads(cell, static_cast<std::uint32_t>(position - 1), records, walked);
            for (const CellRead& read : walked.cells) {
                if (check()) return std::nullopt;
                gathered.push_back(read);
            }
        }
    }
    std::span<const CellRead> cell_reads = gathered;
    if (every_formula_kept && kept != nullptr)
        cell_reads = std::span<const CellRead>(kept->cells).first(kept_cell);
    Every256 poll(check);
    for (const FormulaReads* reads : {kept, static_cast<const FormulaReads*>(&walked)}) {
        if (reads == nullptr) continue;
        for (const auto& [id, digest] : reads->tables) {
            if (check()) return std::nullopt;
            graph.table_topologies.insert_or_assign(id, digest);
        }
    }
    std::map<std::uint64_t, std::size_t> item_counts;
    for (const FormulaReads* reads : {kept, static_cast<const FormulaReads*>(&walked)})
        if (reads != nullptr)
            for (const AreaDependent& item : reads->areas) ++item_counts[item.sheet];
    for (const SpillRange& spill : context.spill_ranges)
        if (!(spill.range == SpillIndex::no_spill)) ++item_counts[spill.sheet];
    for (const auto& [sheet, count] : item_counts) items[sheet].reserve(count);
    for (const FormulaReads* reads : {kept, static_cast<const FormulaReads*>(&walked)}) {
        if (reads == nullptr) continue;
        for (const AreaDependent& item : reads->areas) {
            if (poll.tick()) return std::nullopt;
            items[item.sheet].push_back(item);
        }
    }
    for (const SpillRange& spill : context.spill_ranges) {
        if (check()) return std::nullopt;
        if (spill.range == SpillIndex::no_spill) continue;
        items[spill.sheet].push_back({spill.anchor, spill.sheet, spill.range.start_row,
                                      spill.range.start_column, spill.range.end_row,
                                      spill.range.end_column,
                                      static_cast<std::uint8_t>(spill.whole_column), 1});
    }

    if (context.ordered_formulas) {
        // The names pass already ordered these precedents.
        if (check()) return std::nullopt;
        graph.order =
            FormulaOrder(formulas, context.ordered_formulas.cells(context.evaluated_formulas));
        graph.cyclic = context.cyclic_cells;
        graph.blocked = context.blocked_cells;
    } else {
        static const PrecedentLists no_precedents;
        auto order = orchestration::order_formulas_for_evaluation(
            context.precedents ? *context.precedents : no_precedents, context.area_precedents.get(),
            check);
        if (!order) return std::nullopt;
        graph.order = FormulaOrder(formulas, order->order.cells());
        graph.cyclic = std::move(order->cyclic);
        graph.blocked = std::move(order->blocked);
    }
    graph.order_positions = OrderPositions(context.formulas, graph.order);

    if (formulas != nullptr) graph.cell_dependents = CellDependents(*formulas, cell_reads);
    if (check()) return std::nullopt;

    for (auto& [sheet, list] : items) {
        auto root = pack_area_index(std::move(list), check, cancelled);
        if (cancelled) return std::nullopt;
        if (root) graph.area_index.emplace(sheet, std::move(*root));
    }

    graph.formulas = context.formulas;
    graph.defined_names = context.defined_names;
    graph.precedents = context.precedents;
    graph.area_precedents = context.area_precedents;
    for (const auto& [anchor, range] : context.known_spills)
        graph.recorded_spill_ranges.push_back({anchor, anchor.sheet, range, false, false});
    graph.parse_errors = context.parse_errors;
    graph.circular_name_cells = context.circular_name_cells;
    graph.deep_name_cells = context.deep_name_cells;
    graph.cyclic_cells = context.cyclic_cells;
    graph.blocked_cells = context.blocked_cells;
    graph.limits = context.options.limits;
    graph.edge_limit_exceeded = context.edge_limit_exceeded;
    graph.edge_limit_stop = context.edge_limit_stop;
    graph.sheet_ids.reserve(sheets.size());
    for (const auto& sheet : sheets) graph.sheet_ids.push_back(sheet.id().value());
    graph.index_by_sheet_id(context.ordered_formulas ? context.ordered_dependents.get() : nullptr);
    return graph;
}

FormulaOrder::FormulaOrder(const FormulaMap* formulas, std::span<const CellKey> order) {
    // An order mostly runs through the map in key order (a cell is seldom held back behind
    // a later one), so each position is first looked for right after the last.
    auto keys = formulas != nullptr ? formulas->shared_keys() : nullptr;
    static_assert(std::has_unique_object_representations_v<CellKey>);  // equal keys, equal bytes
    if (keys && !order.empty() && formulas->size() == keys->size() &&
        order.size() == keys->size() &&
        std::memcmp(order.data(), keys->keys().data(), order.size_bytes()) == 0) {
        keys_ = std::move(keys);
        in_key_order_ = true;
        return;
    }
    if (keys && !order.empty() && order.size() < UINT32_MAX) {
        positions_.reserve(order.size());
        std::size_t next = 0;
        for (const CellKey& cell : order) {
            auto position = keys->find_near(cell, next);
            if (!position) break;
            positions_.push_back(static_cast<std::uint32_t>(*position));
            next = *position + 1;
        }
        if (positions_.size() == order.size()) {
            keys_ = std::move(keys);
            return;
        }
        positions_ = {};
    }
    cells_.assign(order.begin(), order.end());
}

OrderPositions::OrderPositions(std::shared_ptr<const FormulaMap> formulas,
                               std::span<const CellKey> order)
    : formulas_(std::move(formulas)) {
    if (formulas_) by_formula_.assign(formulas_->packed_size(), kNone);
    look_up(order);
}

OrderPositions::OrderPositions(std::shared_ptr<const FormulaMap> formulas,
                               const FormulaOrder& order)
    : formulas_(std::move(formulas)) {
    if (formulas_ && order.in_key_order() &&
        order.packed_keys() == formulas_->shared_keys().get()) {
        in_key_order_ = true;
        return;
    }
    if (formulas_) by_formula_.assign(formulas_->packed_size(), kNone);
    const std::span<const std::uint32_t> packed = order.packed_positions();
    if (formulas_ && !packed.empty()) {  // the order names its formulas by these positions
        for (std::size_t i = 0; i < packed.size(); ++i)
            by_formula_[packed[i]] = static_cast<std::uint32_t>(i);
        return;
    }
    look_up(order);
}

template <class Order>
void OrderPositions::look_up(const Order& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto position = formulas_ ? formulas_->packed_position(order[i]) : std::nullopt;
        if (position && i < kNone)
            by_formula_[*position] = static_cast<std::uint32_t>(i);
        else
            others_.emplace(order[i], i);
    }
}

std::optional<std::uint64_t> OrderPositions::find(const CellKey& cell) const {
    if (in_key_order_) {
        auto position = formulas_->packed_position(cell);
        return position ? std::optional<std::uint64_t>(*position) : std::nullopt;
    }
    if (formulas_)
        if (auto position = formulas_->packed_position(cell);
            position && by_formula_[*position] != kNone)
            return by_formula_[*position];
    if (others_.empty()) return std::nullopt;
    auto found = others_.find(cell);
    if (found == others_.end()) return std::nullopt;
    return found->second;
}

std::uint64_t OrderPositions::at(const CellKey& cell) const {
    auto position = find(cell);
    if (!position) throw std::out_of_range("order positions: no such formula");
    return *position;
}

std::uint64_t OrderPositions::bytes() const {
    constexpr std::uint64_t map_node = 48;
    return by_formula_.capacity() * sizeof(std::uint32_t) +
           others_.size() * (map_node + sizeof(CellKey) + sizeof(std::uint64_t));
}

void DependencyGraph::index_by_sheet_id(PositionDependents* inverted) {
    // A sorted table: every edit-impact step turns a sheet id into an index. Of a repeated
    // id the first sheet stays.
    sheet_index_of_id_.clear();
    for (std::size_t i = 0; i < sheet_ids.size(); ++i)
        sheet_index_of_id_.emplace_back(sheet_ids[i], i);
    std::ranges::stable_sort(sheet_index_of_id_, {},
                             &std::pair<std::uint32_t, std::uint64_t>::first);
    auto repeats = std::ranges::unique(sheet_index_of_id_, {},
                                       &std::pair<std::uint32_t, std::uint64_t>::first);
    sheet_index_of_id_.erase(repeats.begin(), repeats.end());
    dependent_starts_.clear();
    dependent_items_.clear();
    precedent_dependents_ = {};
    if (precedents && invert_precedents_in_order(inverted)) return;
    std::vector<std::pair<store::CellKey, store::CellKey>> edges;  // (precedent, formula)
    if (precedents) {
        for (const auto& [formula, list] : *precedents) {
            auto dependent = stored_key_of(formula);
            if (!dependent) continue;
            for (const CellKey& precedent : list)
                if (auto stored = stored_key_of(precedent)) edges.emplace_back(*stored, *dependent);
        }
    }
    precedent_dependents_ = CellLists<store::CellKey, store::CellKey>(std::move(edges));
}

bool DependencyGraph::invert_precedents_in_order(PositionDependents* inverted) {
    // Where the sheet ids ascend with the sheet positions, keys by id sort as keys by
    // position do; when every precedent is also a formula with a list, a count per
    // precedent then places each formula straight into the lists of its precedents, in
    // formula order (ascending), with no pairs to sort. The lists stand by the precedent's
    // position among the precedent lists, whose keys they share.
    for (std::size_t i = 1; i < sheet_ids.size(); ++i)
        if (sheet_ids[i - 1] >= sheet_ids[i]) return false;
    const PrecedentLists& lists = *precedents;
    if (lists.size() >= UINT32_MAX) return false;
    if (inverted != nullptr && inverted->starts.size() == lists.size() + 1 &&
        inverted->items.size() == inverted->starts.back()) {
        // The evaluation order went through these lists and found every precedent a
        // formula, each list ascending: its dependents are the lists turned around below.
        bool on_sheets = true;
        for (std::size_t f = 0; f < lists.size() && on_sheets; ++f)
            on_sheets = lists.key(f).sheet < sheet_ids.size();
        if (!on_sheets) return false;
        dependent_starts_ = std::move(inverted->starts);
        dependent_items_ = std::move(inverted->items);
        *inverted = {};
        return true;
    }
    std::vector<std::uint32_t> targets;  // per edge in formula order: the precedent's position
    std::vector<std::uint32_t> starts(lists.size() + 1, 0);  // counts first, by position + 1
    NearbyPositions nearby;
    for (std::size_t f = 0; f < lists.size(); ++f) {
        const CellKey& formula = lists.key(f);
        if (formula.sheet >= sheet_ids.size()) return false;
        std::size_t j = 0;
        CellKey previous{};
        for (const CellKey& precedent : lists.list(f)) {
            if (j > 0 && !(previous < precedent)) return false;
            previous = precedent;
            auto position = lists.position_near(precedent, nearby.guess(formula.column, j, f));
            if (position) nearby.found(formula.column, j, f, *position);
            if (!position || targets.size() >= UINT32_MAX) return false;
            targets.push_back(static_cast<std::uint32_t>(*position));
            ++starts[*position + 1];
            ++j;
        }
    }
    for (std::size_t p = 1; p < starts.size(); ++p) starts[p] += starts[p - 1];
    std::vector<std::uint32_t> fill(starts.begin(),
                                    starts.end() - 1);  // the next slot of each list
    std::vector<std::uint32_t> items(targets.size());
    std::size_t edge = 0;
    for (std::size_t f = 0; f < lists.size(); ++f) {
        const auto dependent = static_cast<std::uint32_t>(f);
        for (std::size_t j = lists.list(f).size(); j > 0; --j)
            items[fill[targets[edge++]]++] = dependent;
    }
    dependent_starts_ = std::move(starts);
    dependent_items_ = std::move(items);
    return true;
}

namespace {

// A run's formulas number at least this many; shorter ones are listed per cell.
constexpr std::uint32_t kShortestRun = 4;
// At most this many run segments lie in one column, so that a lookup walks few; the runs
// reading a column more often are listed per cell.
constexpr std::size_t kSegmentsPerColumn = 64;

}  // namespace

CellDependents::CellDependents(const FormulaMap& formulas, std::span<const CellRead> reads) {
    if (formulas.size() == formulas.packed_size()) formula_keys_ = formulas.shared_keys();
    if (!formula_keys_ && !formulas.empty()) {
        std::vector<CellKey> keys;
        keys.reserve(formulas.size());
        for (const auto& entry : formulas) keys.push_back(entry.first);
        own_keys_ = std::make_shared<const SortedCellKeys<CellKey>>(std::move(keys));
        formula_keys_ = own_keys_;
    }
    lists_ = CellLists<CellKey, std::uint32_t>(take_runs(reads));
}

CellDependents::CellDependents(const FormulaMap& formulas,
                               const std::vector<std::pair<CellKey, std::uint32_t>>& reads)
    : CellDependents(formulas, [&] {
          std::vector<CellRead> records;
          records.reserve(reads.size());
          for (const auto& [cell, formula] : reads) records.push_back({cell, formula});
          return records;
      }()) {}

std::vector<std::pair<CellKey, std::uint32_t>> CellDependents::take_runs(
    std::span<const CellRead> reads) {
    // The formulas come in key order, so the one above a formula in its column is the last
    // one met in that column of the sheet. A formula whose reads are those of the one above
    // moved down a row joins its chain; a chain of kShortestRun or more is a run.
    const std::vector<CellKey>& keys = formula_keys().keys();
    std::vector<std::pair<CellKey, std::uint32_t>> left_over;  // the reads outside runs
    auto keep_all = [&] {
        left_over.reserve(reads.size());
        for (const CellRead& read : reads)
            left_over.emplace_back(read_cell(read), read_formula(read));
        return std::move(left_over);
    };
    struct Run {
        CellKey first;      // its first formula
        std::size_t begin;  // where that formula's reads begin in `reads`
        std::size_t end;    // and end
        std::uint32_t length;
        bool kept = true;
    };
    struct Chain {
        std::uint32_t row = 0;  // of its last formula
        std::size_t begin = 0;  // where that formula's reads begin in `reads`
        std::size_t end = 0;
        std::size_t first = 0;     // where its first formula's reads begin
        std::uint32_t length = 0;  // none when 0
    };
    std::vector<Run> runs;
    std::vector<Chain> chains;  // by column, of the current sheet
    auto close = [&](const Chain& chain, std::uint64_t sheet, std::uint32_t column) {
        if (chain.length >= kShortestRun)
            runs.push_back({{sheet, chain.row - (chain.length - 1), column},
                            chain.first,
                            chain.first + (chain.end - chain.begin),
                            chain.length});
    };
    auto close_all = [&](std::uint64_t sheet) {
        for (std::size_t column = 0; column < chains.size(); ++column)
            close(chains[column], sheet, static_cast<std::uint32_t>(column));
        chains.clear();
    };
    std::uint64_t sheet = UINT64_MAX;
    for (std::size_t begin = 0; begin < reads.size();) {
        const std::uint32_t position = read_formula(reads[begin]);
        std::size_t end = begin + 1;
        while (end < reads.size() && read_formula(reads[end]) == position) ++end;
        if (position >= keys.size() || (begin > 0 && read_formula(reads[begin - 1]) > position))
            return keep_all();  // not in key order
        const CellKey& formula = keys[position];
        if (formula.sheet != sheet) {
            close_all(sheet);
            sheet = formula.sheet;
        }
        if (formula.column >= chains.size()) chains.resize(std::size_t{formula.column} + 1);
        Chain& chain = chains[formula.column];
        bool joins = chain.length > 0 && std::uint64_t{chain.row} + 1 == formula.row &&
                     chain.end - chain.begin == end - begin;
        for (std::size_t i = 0; joins && i < end - begin; ++i) {
            const CellKey& was = read_cell(reads[chain.begin + i]);
            const CellKey& cell = read_cell(reads[begin + i]);
            joins = was.sheet == cell.sheet && was.column == cell.column &&
                    std::uint64_t{was.row} + 1 == cell.row;
        }
        if (joins) {
            chain = {formula.row, begin, end, chain.first, chain.length + 1};
        } else {
            close(chain, sheet, formula.column);
            chain = {formula.row, begin, end, begin, 1};
        }
        begin = end;
    }
    close_all(sheet);
    if (runs.empty()) return keep_all();

    // A segment per cell the first formula of a run reads (once, if it reads a cell twice).
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        for (std::size_t i = run.begin; i < run.end; ++i) {
            const CellKey& cell = read_cell(reads[i]);
            segments_.push_back({cell.sheet, cell.column, cell.row, cell.row + (run.length - 1),
                                 run.first.column, run.first.sheet, run.first.row,
                                 static_cast<std::uint32_t>(r)});
        }
    }
    auto fields = [](const Segment& s) {
        return std::tie(s.sheet, s.column, s.first_row, s.reader_sheet, s.reader_column,
                        s.reader_row);
    };
    std::ranges::sort(segments_, {}, fields);
    segments_.erase(
        std::unique(segments_.begin(), segments_.end(),
                    [&](const Segment& a, const Segment& b) { return fields(a) == fields(b); }),
        segments_.end());
    // Runs with a segment in a crowded column go back to the lists.
    bool crowded = false;
    for (std::size_t i = 0; i < segments_.size();) {
        std::size_t end = i + 1;
        while (end < segments_.size() && segments_[end].sheet == segments_[i].sheet &&
               segments_[end].column == segments_[i].column)
            ++end;
        if (end - i > kSegmentsPerColumn) {
            crowded = true;
            for (std::size_t j = i; j < end; ++j) runs[segments_[j].run].kept = false;
        }
        i = end;
    }
    if (crowded)
        std::erase_if(segments_, [&](const Segment& segment) { return !runs[segment.run].kept; });
    segments_.shrink_to_fit();
    std::size_t in_runs =
        0;  // reads of the formulas of kept runs, each as many as its first formula's
    for (const Run& run : runs)
        if (run.kept) in_runs += (run.end - run.begin) * run.length;
    if (in_runs == reads.size()) return left_over;  // every read lies in a run
    left_over.reserve(reads.size() - in_runs);

    // The reads of formulas outside runs stay, in order. The formulas come in key order, and
    // so do the runs by their first formulas: a run's formulas are the next `length` ones
    // met in its column from its first on.
    std::ranges::sort(runs, {}, &Run::first);
    std::vector<std::uint32_t>
        left;  // by column, of the current sheet: formulas of its run still to come
    std::size_t next_run = 0;
    sheet = UINT64_MAX;
    for (std::size_t begin = 0; begin < reads.size();) {
        const std::uint32_t position = read_formula(reads[begin]);
        std::size_t end = begin + 1;
        while (end < reads.size() && read_formula(reads[end]) == position) ++end;
        const CellKey& formula = keys[position];
        if (formula.sheet != sheet) {
            sheet = formula.sheet;
            left.clear();
        }
        if (formula.column >= left.size()) left.resize(std::size_t{formula.column} + 1, 0);
        if (next_run < runs.size() && runs[next_run].first == formula) {
            if (runs[next_run].kept) left[formula.column] = runs[next_run].length;
            ++next_run;
        }
        if (left[formula.column] > 0)
            --left[formula.column];
        else
            for (std::size_t i = begin; i < end; ++i)
                left_over.emplace_back(read_cell(reads[i]), position);
        begin = end;
    }
    return left_over;
}

std::vector<CellDependents::Segment>::const_iterator CellDependents::first_segment(
    const CellKey& cell) const {
    return std::ranges::lower_bound(
        segments_, std::pair<std::uint64_t, std::uint32_t>{cell.sheet, cell.column}, {},
        [](const Segment& segment) {
            return std::pair{segment.sheet, segment.column};
        });
}

const SortedCellKeys<CellKey>& CellDependents::formula_keys() const {
    static const SortedCellKeys<CellKey> none;
    return formula_keys_ ? *formula_keys_ : none;
}

std::vector<CellKey> CellDependents::find(const CellKey& cell) const {
    std::vector<CellKey> readers;
    each(cell, [&](const CellKey& reader) {
        readers.push_back(reader);
        return true;
    });
    std::ranges::sort(readers);
    return readers;
}

std::uint64_t DependencyGraph::sheet_id_view_bytes() const {
    return dependent_starts_.capacity() * sizeof(std::uint32_t) +
           dependent_items_.capacity() * sizeof(std::uint32_t) + precedent_dependents_.bytes() +
           sheet_index_of_id_.capacity() * sizeof(std::pair<std::uint32_t, std::uint64_t>);
}

const FormulaMap& GraphFormulaCells::no_formulas() {
    static const FormulaMap none;
    return none;
}

GraphFormulaCells::const_iterator GraphFormulaCells::begin() const {
    return {this, formulas().begin(), parse_errors_->begin()};
}

GraphFormulaCells::const_iterator GraphFormulaCells::end() const {
    return {this, formulas().end(), parse_errors_->end()};
}

const CellKey& GraphFormulaCells::const_iterator::key() const {
    return formula_ != cells_->formulas().end() ? formula_->first : error_->first;
}

bool GraphFormulaCells::const_iterator::at_end() const {
    return formula_ == cells_->formulas().end() && error_ == cells_->parse_errors_->end();
}

store::CellKey GraphFormulaCells::const_iterator::operator*() const {
    const CellKey& cell = key();
    return {(*cells_->sheet_ids_)[cell.sheet], cell.row, cell.column};
}

GraphFormulaCells::const_iterator& GraphFormulaCells::const_iterator::operator++() {
    if (formula_ != cells_->formulas().end())
        ++formula_;
    else
        ++error_;
    skip_unnamed();
    return *this;
}

void GraphFormulaCells::const_iterator::skip_unnamed() {
    if (cells_ == nullptr) return;
    while (!at_end() && key().sheet >= cells_->sheet_ids_->size()) {
        if (formula_ != cells_->formulas().end())
            ++formula_;
        else
            ++error_;
    }
}

std::optional<CellKey> DependencyGraph::key_of(const store::CellKey& cell) const {
    auto found = std::ranges::lower_bound(sheet_index_of_id_, cell.sheet_id, {},
                                          &std::pair<std::uint32_t, std::uint64_t>::first);
    if (found == sheet_index_of_id_.end() || found->first != cell.sheet_id) return std::nullopt;
    return CellKey{found->second, cell.row, cell.column};
}

std::optional<store::CellKey> DependencyGraph::stored_key_of(const CellKey& cell) const {
    if (cell.sheet >= sheet_ids.size()) return std::nullopt;
    return store::CellKey{sheet_ids[cell.sheet], cell.row, cell.column};
}

bool DependencyGraph::is_formula_cell(const store::CellKey& cell) const {
    auto key = key_of(cell);
    if (!key) return false;
    return (formulas && formulas->contains(*key)) || parse_errors.contains(*key);
}

std::optional<std::set<CellKey>> DependencyGraph::direct_dependents_at(
    const CellKey& cell, store::CountingPoll& poll) const {
    std::set<CellKey> out;
    const bool visited = cell_dependents.each(cell, [&](const CellKey& dependent) {
        if (poll.tick()) return false;
        out.insert(dependent);
        return true;
    });
    if (!visited) return std::nullopt;
    if (auto tree = area_index.find(cell.sheet); tree != area_index.end())
        if (query_area_index(tree->second, cell.row, cell.column, out, poll)) return std::nullopt;
    return out;
}

bool DependencyGraph::direct_dependents(const store::CellKey& cell, store::CountingPoll& poll,
                                        std::vector<store::CellKey>& out) const {
    out.clear();
    auto key = key_of(cell);
    if (!key) return true;
    // The cell's own list straight into `out`, its sheet id looked up once per sheet met:
    // an edited cell read by a whole column lists every formula of it here.
    const CellDependents::List listed = cell_dependents.listed(*key);
    out.reserve(listed.size());
    const std::vector<CellKey>& keys = listed.keys();
    std::uint64_t sheet = UINT64_MAX;
    std::optional<std::uint32_t> sheet_id;
    for (const std::uint32_t position : listed.positions()) {
        if (poll.tick()) return false;
        const CellKey& dependent = keys[position];
        if (dependent.sheet != sheet) {
            sheet = dependent.sheet;
            sheet_id = sheet < sheet_ids.size() ? std::optional(sheet_ids[sheet]) : std::nullopt;
        }
        if (sheet_id) out.push_back({*sheet_id, dependent.row, dependent.column});
    }
    // The list is ascending without repeats, and so stays where it lies on one sheet. Sheet
    // ids need not ascend with the sheets' places, and the readers of runs and of range
    // edges can fall anywhere or repeat what it lists: only those need the sort.
    const bool one_sheet = listed.empty() || keys[listed.positions().front()].sheet == sheet;
    const std::size_t in_list = out.size();
    const bool visited = cell_dependents.each_in_runs(*key, [&](const CellKey& dependent) {
        if (poll.tick()) return false;
        if (auto stored = stored_key_of(dependent)) out.push_back(*stored);
        return true;
    });
    if (!visited) return false;
    if (auto tree = area_index.find(key->sheet); tree != area_index.end()) {
        std::set<CellKey> areas;
        if (query_area_index(tree->second, key->row, key->column, areas, poll)) return false;
        out.reserve(out.size() + areas.size());
        for (const CellKey& dependent : areas)
            if (auto stored = stored_key_of(dependent)) out.push_back(*stored);
    }
    if (one_sheet && out.size() == in_list) return true;
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

std::optional<store::CellKeySet> DependencyGraph::direct_dependents(
    const store::CellKey& cell, store::CountingPoll& poll) const {
    std::vector<store::CellKey> out;
    if (!direct_dependents(cell, poll, out)) return std::nullopt;
    return store::CellKeySet::from_sorted(std::move(out));
}

GraphDependents DependencyGraph::dependents_of(const store::CellKey& formula) const {
    if (dependent_starts_.empty()) return GraphDependents(precedent_dependents_.find(formula));
    auto key = key_of(formula);
    if (!key) return {};
    auto position = precedents->position(*key);
    if (!position) return {};
    const std::uint32_t first = dependent_starts_[*position];
    return {std::span<const std::uint32_t>(dependent_items_)
                .subspan(first, dependent_starts_[*position + 1] - first),
            precedents.get(), &sheet_ids};
}

bool DependencyGraph::area_readers(const store::CellKey& formula, store::CountingPoll& poll,
                                   std::vector<store::CellKey>& out) const {
    out.clear();
    if (!area_precedents || !area_precedents->any()) return true;
    auto key = key_of(formula);
    if (!key) return true;
    auto tree = area_index.find(key->sheet);
    if (tree == area_index.end()) return true;
    std::vector<CellKey> readers;
    if (query_area_readers(tree->second, key->row, key->column, readers, poll)) return false;
    out.reserve(readers.size());
    for (const CellKey& reader : readers)
        if (auto stored = stored_key_of(reader)) out.push_back(*stored);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

std::uint64_t dependency_graph_bytes(const DependencyGraph& graph) {
    constexpr std::uint64_t map_node = 48;  // red-black node overhead per entry
    std::uint64_t bytes = graph.order.bytes();
    bytes += (graph.cyclic.size() + graph.blocked.size()) * (map_node + sizeof(CellKey));
    bytes += graph.cell_dependents.bytes();
    if (graph.precedents) bytes += graph.precedents->bytes();
    if (graph.area_precedents) bytes += graph.area_precedents->bytes();
    bytes += graph.order_positions.bytes();
    for (const auto& [sheet, index] : graph.area_index) bytes += index.bytes();
    bytes += graph.sheet_id_view_bytes();
    return bytes;
}

}  // namespace gridmint::calculation::eval::dependency
