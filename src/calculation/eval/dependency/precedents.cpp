#include "calculation/eval/dependency/precedents.hpp"

#include <algorithm>
#include <stdexcept>

#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::dependency {

namespace {

bool valid_cell(std::uint32_t row, std::uint32_t column) {
    return row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn;
}

void resolve_cell(const EvaluationContext& context, const workbook::Sheet& sheet, std::uint64_t index,
                  std::uint32_t row, std::uint32_t column, std::vector<CellKey>& keys) {
    if (sheet.formula_cells().contains({row, column})) keys.push_back({index, row, column});
    if (auto spill = context.spill_index.first_containing(context.spill_ranges, index, row, column))
        keys.push_back(context.spill_ranges[*spill].anchor);
}

}  // namespace

EvaluationFrame analysis_frame(const CellKey& cell, EvaluationCounters& counters, CancellationCheck check) {
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.cancellation = check;
    frame.sheet = cell.sheet;
    frame.row = cell.row;
    frame.column = cell.column;
    frame.charge_iterations = true;
    return frame;
}

bool resolve_precedent_keys(const EvaluationContext& context, const DependencyReferences& records,
                            std::vector<CellKey>& keys, CancellationCheck check) {
    const auto& sheets = context.workbook->sheets();
    std::vector<std::size_t> spills;
    for (const DependencyReference& record : records) {
        switch (record.kind) {
            case ReferenceKind::Cell:
            case ReferenceKind::SpillAnchor: {
                if (record.sheet() >= sheets.size() || !valid_cell(record.row(), record.column()))
                    throw std::logic_error("resolved cell address");
                if (check()) return true;
                resolve_cell(context, sheets[record.sheet()], record.sheet(), record.row(), record.column(), keys);
                break;
            }
            case ReferenceKind::Area: {
                const auto& r = record.range;
                for (std::uint64_t s = record.sheets.first; s <= record.sheets.last && s < sheets.size(); ++s) {
                    if (check()) return true;
                    const workbook::Sheet& sheet = sheets[s];
                    if (r.start_row == r.end_row && r.start_column == r.end_column) {
                        if (!valid_cell(r.start_row, r.start_column))
                            throw std::logic_error("resolved single-cell rectangle");
                        resolve_cell(context, sheet, s, r.start_row, r.start_column, keys);
                        continue;
                    }
                    if (r.start_row < 1 || r.start_row > kMaxRow) throw std::logic_error("resolved rectangle start");
                    if (r.end_row < 1 || r.end_row > kMaxRow) throw std::logic_error("resolved rectangle end");
                    const auto& formulas = sheet.formula_cells();
                    auto end = formulas.upper_bound({r.end_row, kMaxColumn});
                    for (auto it = formulas.lower_bound({r.start_row, 1}); it != end; ++it) {
                        if (check()) return true;
                        if (it->second >= r.start_column && it->second <= r.end_column)
                            keys.push_back({s, it->first, it->second});
                    }
                    context.spill_index.intersecting(context.spill_ranges, s, r, spills);
                    for (std::size_t position : spills) {
                        if (check()) return true;
                        keys.push_back(context.spill_ranges[position].anchor);
                    }
                }
                break;
            }
            case ReferenceKind::TableTopology:
            case ReferenceKind::FormulaText: break;
        }
    }
    return false;
}

bool precedents_of_formula(const EvaluationContext& context, const CellKey& cell, const Expr& formula,
                           std::vector<CellKey>& keys, CancellationCheck check) {
    EvaluationCounters counters;
    EvaluationFrame frame = analysis_frame(cell, counters, check);
    VisitedNames visited;
    ParameterList parameters;
    DependencyReferences records;
    collect_references(context, frame, formula, visited, parameters, records);
    if (check()) return true;
    keys.clear();
    if (resolve_precedent_keys(context, records, keys, check)) return true;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return false;
}

PrecedentMap resolve_reference_rectangles(const EvaluationContext& context, CancellationCheck check) {
    PrecedentMap map;
    if (check()) return {{}, PrecedentStatus::Cancelled};
    if (!context.formulas) return map;
    std::uint64_t total = 0;
    std::vector<CellKey> keys;
    for (const auto& [cell, formula] : *context.formulas) {
        if (context.circular_name_cells.contains(cell) || context.deep_name_cells.contains(cell)) {
            map.lists.emplace_hint(map.lists.end(), cell, std::vector<CellKey>{});
            continue;
        }
        if (precedents_of_formula(context, cell, formula->expr, keys, check)) return {{}, PrecedentStatus::Cancelled};
        const bool overflow = total + keys.size() < total;
        total += keys.size();
        map.lists.emplace_hint(map.lists.end(), cell, keys);
        if (overflow || total > context.options.limits.max_dependency_edges) {
            map.status = PrecedentStatus::EdgeLimitExceeded;
            return map;
        }
    }
    return map;
}

}  // namespace gridmint::calculation::eval::dependency
