#include "calculation/eval/dependency/precedents.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::dependency {

namespace {

bool valid_cell(std::uint32_t row, std::uint32_t column) {
    return row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn;
}

void resolve_cell(const EvaluationContext& context, const FormulaPositions& positions, std::uint64_t index,
                  std::uint32_t row, std::uint32_t column, std::vector<CellKey>& keys) {
    if (positions.contains(index, row, column)) keys.push_back({index, row, column});
    if (auto spill = context.spill_index.first_containing(context.spill_ranges, index, row, column))
        keys.push_back(context.spill_ranges[*spill].anchor);
}

}  // namespace

FormulaPositions::FormulaPositions(const workbook::WorkbookModel& workbook) {
    sheets_.resize(workbook.sheets().size());
    for (std::size_t s = 0; s < sheets_.size(); ++s) {
        std::map<std::uint32_t, std::vector<std::uint32_t>> columns;
        for (const auto& [row, column] : workbook.sheets()[s].formula_cells()) columns[column].push_back(row);
        sheets_[s].reserve(columns.size());
        for (auto& [column, rows] : columns) sheets_[s].push_back({column, std::move(rows)});
    }
}

bool FormulaPositions::contains(std::uint64_t sheet, std::uint32_t row, std::uint32_t column) const {
    if (sheet >= sheets_.size()) return false;
    const auto& columns = sheets_[sheet];
    auto found = std::lower_bound(columns.begin(), columns.end(), column,
                                  [](const Column& c, std::uint32_t value) { return c.column < value; });
    return found != columns.end() && found->column == column &&
           std::binary_search(found->rows.begin(), found->rows.end(), row);
}

bool FormulaPositions::append_in(std::uint64_t sheet, const runtime::CellRange& range, std::vector<CellKey>& keys,
                                 CancellationCheck check) const {
    if (sheet >= sheets_.size()) return false;
    const auto& columns = sheets_[sheet];
    auto it = std::lower_bound(columns.begin(), columns.end(), range.start_column,
                               [](const Column& c, std::uint32_t value) { return c.column < value; });
    for (; it != columns.end() && it->column <= range.end_column; ++it) {
        auto row = std::lower_bound(it->rows.begin(), it->rows.end(), range.start_row);
        for (; row != it->rows.end() && *row <= range.end_row; ++row) {
            if (check()) return true;
            keys.push_back({sheet, *row, it->column});
        }
    }
    return false;
}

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

bool resolve_precedent_keys(const EvaluationContext& context, const FormulaPositions& positions,
                            const DependencyReferences& records, std::vector<CellKey>& keys, CancellationCheck check) {
    const auto& sheets = context.workbook->sheets();
    std::vector<std::size_t> spills;
    for (const DependencyReference& record : records) {
        switch (record.kind) {
            case ReferenceKind::Cell:
            case ReferenceKind::SpillAnchor: {
                if (record.sheet() >= sheets.size() || !valid_cell(record.row(), record.column()))
                    throw std::logic_error("resolved cell address");
                if (check()) return true;
                resolve_cell(context, positions, record.sheet(), record.row(), record.column(), keys);
                break;
            }
            case ReferenceKind::Area: {
                const auto& r = record.range;
                for (std::uint64_t s = record.sheets.first; s <= record.sheets.last && s < sheets.size(); ++s) {
                    if (check()) return true;
                    if (r.start_row == r.end_row && r.start_column == r.end_column) {
                        if (!valid_cell(r.start_row, r.start_column))
                            throw std::logic_error("resolved single-cell rectangle");
                        resolve_cell(context, positions, s, r.start_row, r.start_column, keys);
                        continue;
                    }
                    if (r.start_row < 1 || r.start_row > kMaxRow) throw std::logic_error("resolved rectangle start");
                    if (r.end_row < 1 || r.end_row > kMaxRow) throw std::logic_error("resolved rectangle end");
                    if (positions.append_in(s, r, keys, check)) return true;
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

bool precedents_of_formula(const EvaluationContext& context, const FormulaPositions& positions, const CellKey& cell,
                           const Expr& formula, std::vector<CellKey>& keys, CancellationCheck check) {
    EvaluationCounters counters;
    EvaluationFrame frame = analysis_frame(cell, counters, check);
    VisitedNames visited;
    ParameterList parameters;
    DependencyReferences records;
    collect_references(context, frame, formula, visited, parameters, records);
    if (check()) return true;
    keys.clear();
    if (resolve_precedent_keys(context, positions, records, keys, check)) return true;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return false;
}

PrecedentMap resolve_reference_rectangles(const EvaluationContext& context, CancellationCheck check) {
    PrecedentMap map{PrecedentLists(PrecedentLists::allocator_type(std::make_shared<NodeArena>())),
                     PrecedentStatus::Complete};
    if (check()) return {{}, PrecedentStatus::Cancelled};
    if (!context.formulas) return map;
    const FormulaPositions positions(*context.workbook);
    std::uint64_t total = 0;
    std::vector<CellKey> keys;
    for (const auto& [cell, formula] : *context.formulas) {
        if (context.circular_name_cells.contains(cell) || context.deep_name_cells.contains(cell)) {
            map.lists.emplace_hint(map.lists.end(), cell, std::vector<CellKey>{});
            continue;
        }
        if (precedents_of_formula(context, positions, cell, formula->expr, keys, check)) return {{}, PrecedentStatus::Cancelled};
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
