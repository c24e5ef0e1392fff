// Precedent lists of filled-down formulas are kept once per column and read back moved to
// each formula. These tests hold every list, lookup and what the order and the graph make
// of them against lists kept cell by cell, on columns whose runs are broken by holes,
// values, spills, legacy arrays, absolute and other-sheet references.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/dependency/dependency_graph.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation/eval/orchestration/evaluation_order.hpp"
#include "calculation/rendering.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::testing;

using PerCellLists = CellLists<CellKey, CellKey>;

// Every way of reading the lists answers as the per-cell lists do.
void expect_same_lists(const PrecedentLists& lists, const PerCellLists& reference,
                       const std::string& where) {
    ASSERT_EQ(lists.size(), reference.size()) << where;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const CellKey& key = reference.key(i);
        ASSERT_EQ(lists.key(i), key) << where;
        const std::vector<CellKey> expected = listed(reference.list(i));
        EXPECT_EQ(listed(lists.list(i)), expected) << where << " at " << i;
        EXPECT_EQ(listed(lists.find(key)), expected) << where << " at " << i;
        EXPECT_EQ(lists.position(key), std::optional<std::size_t>(i)) << where;
        const auto list = lists.list(i);
        ASSERT_EQ(list.size(), expected.size()) << where;
        for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(list[j], expected[j]) << where;
    }
    std::size_t i = 0;
    for (const auto& [key, list] : lists) {
        EXPECT_EQ(key, reference.key(i)) << where;
        EXPECT_EQ(listed(list), listed(reference.list(i))) << where;
        ++i;
    }
    EXPECT_EQ(i, reference.size()) << where;
}

// The area precedents of a formula as a plain list.
std::vector<KeyArea> listed_areas(const AreaList& list) {
    return std::vector<KeyArea>(list.begin(), list.end());
}

void expect_same_areas(const AreaPrecedentLists& lists,
                       const std::map<CellKey, std::vector<KeyArea>>& reference,
                       const std::string& where) {
    ASSERT_EQ(lists.size(), reference.size()) << where;
    std::size_t i = 0;
    for (const auto& [key, areas] : reference) {
        ASSERT_EQ(lists.key(i), key) << where;
        EXPECT_EQ(listed_areas(lists.list(i)), areas) << where << " at " << i;
        EXPECT_EQ(listed_areas(lists.find(key)), areas) << where << " at " << i;
        ++i;
    }
}

// A formula's precedents as a list of cells: its cells and anchors with every formula cell
// its areas hold, ascending without repeats (what an area precedent stands for).
std::vector<CellKey> expanded(const EvaluationContext& context, std::vector<CellKey> cells,
                              const std::vector<KeyArea>& areas) {
    for (const KeyArea& area : areas)
        each_formula_cell_in(context, area, [&](const CellKey& cell) {
            cells.push_back(cell);
            return true;
        });
    std::ranges::sort(cells);
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

// The evaluation order as plainly as it can be worked out: repeatedly the smallest formula
// whose formula precedents are all placed. What is never placed is left out.
std::vector<CellKey> plain_order(const TargetPrecedents& precedents) {
    std::map<CellKey, std::size_t> waiting;
    std::map<CellKey, std::vector<CellKey>> dependents;
    for (const auto& [formula, list] : precedents) {
        waiting[formula];
        for (const CellKey& precedent : list)
            if (precedents.contains(precedent)) {
                ++waiting[formula];
                dependents[precedent].push_back(formula);
            }
    }
    std::set<CellKey> ready;
    for (const auto& [formula, count] : waiting)
        if (count == 0) ready.insert(formula);
    std::vector<CellKey> order;
    while (!ready.empty()) {
        const CellKey next = *ready.begin();
        ready.erase(ready.begin());
        order.push_back(next);
        for (const CellKey& dependent : dependents[next])
            if (--waiting[dependent] == 0) ready.insert(dependent);
    }
    return order;
}

// Columns of keys whose lists follow a pattern from row to row, broken at random: a cell
// dropped or added, an absolute or other-sheet cell, the pattern changed, rows left out.
TEST(PrecedentRuns, ListsReadBackAsAppendedWhereverARunBreaks) {
    std::size_t shared = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        auto pattern = [&] {
            std::vector<std::pair<int, int>> offsets;
            for (int n = pick(0, 4); n > 0; --n) offsets.emplace_back(pick(-3, 3), pick(-2, 2));
            return offsets;
        };
        std::vector<std::pair<CellKey, std::vector<CellKey>>> cells;
        std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<std::pair<int, int>>>
            patterns;
        for (std::uint64_t sheet = 0; sheet < 2; ++sheet)
            for (std::uint32_t row = 1; row <= 120; ++row)
                for (std::uint32_t column = 1; column <= 6; ++column) {
                    if (pick(1, 100) <= 20) continue;  // a hole in the column
                    auto& offsets = patterns[{sheet, column}];
                    if (row == 1 || pick(1, 100) <= 4) offsets = pattern();
                    std::vector<CellKey> list;
                    for (auto [down, right] : offsets) {
                        const std::int64_t r = std::int64_t{row} + down,
                                           c = std::int64_t{column} + right;
                        if (r >= 1 && c >= 1)
                            list.push_back({sheet, static_cast<std::uint32_t>(r),
                                            static_cast<std::uint32_t>(c)});
                    }
                    switch (pick(1, 30)) {
                        case 1:
                            if (!list.empty()) list.pop_back();
                            break;
                        case 2:
                            list.push_back({sheet, 2, 1});
                            break;  // absolute
                        case 3:
                            list.push_back({1 - sheet, row, column});
                            break;  // another sheet
                        case 4:
                            list.clear();
                            break;
                        default:
                            break;
                    }
                    std::sort(list.begin(), list.end());
                    list.erase(std::unique(list.begin(), list.end()), list.end());
                    cells.push_back({{sheet, row, column}, std::move(list)});
                }
        const std::string where = "seed " + std::to_string(seed);
        PerCellLists reference;
        PrecedentLists own;
        std::vector<CellKey> keys;
        for (const auto& [key, list] : cells) keys.push_back(key);
        keys.push_back({2, 1, 1});  // a key past the lists
        auto shared_keys = std::make_shared<const SortedCellKeys<CellKey>>(std::move(keys));
        PrecedentLists beside(shared_keys);
        for (const auto& [key, list] : cells) {
            reference.append(key, list);
            own.append(key, list);
            beside.append(key, list);
        }
        reference.seal();
        own.seal();
        beside.seal();
        expect_same_lists(own, reference, where);
        expect_same_lists(beside, reference, where);
        EXPECT_TRUE(own == beside) << where;
        EXPECT_FALSE(beside.position({2, 1, 1})) << where;
        EXPECT_TRUE(beside.find({2, 1, 1}).empty()) << where;
        EXPECT_FALSE(own.contains({0, 121, 1})) << where;
        EXPECT_THROW(own.at({0, 121, 1}), std::out_of_range) << where;
        EXPECT_LT(own.bytes(), reference.bytes()) << where;
        for (std::size_t i = 0; i < own.size(); ++i) shared += own.shares_pattern(i);
    }
    EXPECT_GT(shared, 5000u);  // most lists do follow their column
}

// Shapes a column is filled with: the text at (row, column) with relative rows and
// columns moved, and the same shape wherever it is written. Besides plain cells and
// blocks: whole columns and rows, absolute rows and columns (a block whose relative corner
// passes its absolute one turns over, and is one cell where they meet), other and missing
// sheets, 3-D spans (one of a single sheet among them), defined names with absolute and
// relative rows and columns, and references at the grid's last rows and columns.
std::string filled_text(int kind, std::uint32_t row, std::uint32_t column) {
    // A reference relative to the cell, or where a row or column is absolute, the one given.
    auto at = [&](int down, int right, bool row_absolute = false, bool column_absolute = false) {
        const std::int64_t wanted_row = row_absolute ? down : std::int64_t{row} + down;
        const std::int64_t wanted_column = column_absolute ? right : std::int64_t{column} + right;
        const auto r = static_cast<std::uint32_t>(std::clamp<std::int64_t>(wanted_row, 1, kMaxRow));
        const auto c =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(wanted_column, 1, kMaxColumn));
        std::string s = column_absolute ? "$" : "";
        syntax::append_column_letters(s, c);
        return s + (row_absolute ? "$" : "") + std::to_string(r);
    };
    auto letters = [](std::uint32_t c) {
        std::string s;
        syntax::append_column_letters(s, std::clamp<std::uint32_t>(c, 1, kMaxColumn));
        return s;
    };
    auto row_of = [](std::int64_t r) {
        return std::to_string(std::clamp<std::int64_t>(r, 1, kMaxRow));
    };
    switch (kind) {
        case 0:
            return at(0, -1) + "*2";
        case 1:
            return "SUM(" + at(-1, -2) + ":" + at(1, -1) + ")+" + at(0, 2, false, true);
        case 2:
            return "SUM(" + letters(column - 1) + ":" + letters(column - 1) + ")";
        case 3:
            return "SUM($A:" + letters(column + 1) + ")";
        case 4:
            return "SUM(" + row_of(std::int64_t{row} - 1) + ":" + row_of(row) + ")";
        case 5:
            return "SUM($2:" + row_of(std::int64_t{row} + 1) + ")";
        case 6:
            return "SUM(" + at(20, -1, true) + ":" + at(0, -1) + ")+$B$3";
        case 7:
            return "Sheet2!" + at(0, -1) + "+SUM(Sheet1:Sheet2!" + at(-1, 0) + ")";
        case 8:
            return "Nowhere!" + at(0, -1) + "+" + at(3, 0, true);
        case 9:
            return "Fixed+Moving+" + at(0, 1);
        case 10:
            return "SUM(" + at(-2, 0) + ":" + at(0, 0) + ",Sheet2!" + at(2, 4, false, true) + ")";
        case 11:
            return "SUM(Sheet2:Sheet2!" + at(12, 0, true) + ":" + at(0, 0) + ")";
        default:
            return at(1, 1) + "&" + at(2, 1, true, true);
    }
}

// Walks every formula afresh at its own cell and keeps what the precedents pass keeps: the
// precedent lists and, for a formula whose walk evaluated nothing, its sorted records.
struct FreshWalks {
    PerCellLists lists;
    std::map<CellKey, std::vector<KeyArea>> areas;
    dependency::FormulaReads reads;
};

FreshWalks walk_each_formula(const EvaluationContext& context) {
    FreshWalks fresh;
    const dependency::FormulaPositions positions(context);
    std::vector<CellKey> keys;
    std::vector<KeyArea> areas;
    std::uint32_t position = 0;
    for (const auto& [cell, shape] : *context.formulas) {
        keys.clear();
        areas.clear();
        if (context.circular_name_cells.contains(cell) || context.deep_name_cells.contains(cell)) {
            fresh.reads.kept.push_back(false);
        } else {
            EvaluationCounters counters;
            const EvaluationFrame frame =
                dependency::analysis_frame(cell, *shape, counters, CancellationCheck::never());
            dependency::VisitedNames visited;
            dependency::ParameterList parameters;
            dependency::DependencyReferences records;
            bool read_values = false;
            dependency::collect_references(context, frame, shape->expr, visited, parameters,
                                           records, &read_values);
            dependency::resolve_precedent_keys(context, positions, cell, records, keys, areas,
                                               CancellationCheck::never());
            std::ranges::sort(keys);
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            std::ranges::sort(areas);
            areas.erase(std::unique(areas.begin(), areas.end()), areas.end());
            fresh.reads.kept.push_back(!read_values);
            if (!read_values) dependency::add_formula_reads(cell, position, records, fresh.reads);
        }
        fresh.lists.append(cell, keys);
        fresh.areas[cell] = areas;
        ++position;
    }
    fresh.lists.seal();
    return fresh;
}

// Filled-down and filled-across runs of each shape, broken by one-off formulas, values and
// holes, near the grid's first and last rows and columns: the pass walks a run's shape once
// or twice and replays it for the rest, and every list and kept record equals the one a
// walk of that formula alone gives.
TEST(PrecedentRuns, PlannedColumnsAgreeWithReplayedWalks) {
    constexpr int kKinds = 13;
    std::size_t kept = 0;
    // Seed 0: only runs that start where a block with an absolute corner is one cell, so
    // that the walk traced there meets its other corner at every later cell.
    for (std::uint32_t seed = 0; seed <= 30; ++seed) {
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, CellSpec> cells;
        auto a1 = [](std::uint32_t row, std::uint32_t column) {
            std::string s;
            syntax::append_column_letters(s, column);
            return s + std::to_string(row);
        };
        auto put = [&](const std::string& sheet, std::uint32_t row, std::uint32_t column,
                       int kind) {
            if (kind < 0)
                cells[{sheet, row, column}] = value(a1(row, column), pick(-5, 20), sheet);
            else
                cells[{sheet, row, column}] =
                    formula(a1(row, column), filled_text(kind, row, column), sheet);
        };
        if (seed == 0)
            for (std::uint32_t row = 1; row <= 30; ++row) {
                if (row >= 20) put("Sheet1", row, 3, 6);
                if (row >= 12) put("Sheet1", row, 4, 11);
            }
        for (int run = 0; run < (seed == 0 ? 0 : 14); ++run) {
            const std::string sheet = pick(1, 3) == 1 ? "Sheet2" : "Sheet1";
            const int kind = pick(0, kKinds - 1);
            const bool across = pick(1, 4) == 1;
            // Runs at the top-left, or against the last rows or columns of the grid.
            const int corner = pick(1, 6);
            const std::uint32_t length = static_cast<std::uint32_t>(pick(3, 30));
            std::uint32_t row =
                corner == 1 ? kMaxRow - length + 1 : static_cast<std::uint32_t>(pick(1, 40));
            std::uint32_t column = corner == 2 ? kMaxColumn - (across ? length - 1 : 0)
                                               : static_cast<std::uint32_t>(pick(1, 8));
            for (std::uint32_t step = 0; step < length; ++step) {
                const int roll = pick(1, 100);
                if (roll <= 6)
                    put(sheet, row, column, -1);  // a value in the run
                else if (roll <= 10)
                    cells.erase({sheet, row, column});
                else if (roll <= 14)
                    put(sheet, row, column, pick(0, kKinds - 1));  // a one-off formula
                else
                    put(sheet, row, column, kind);
                (across ? column : row) += 1;
            }
        }
        std::vector<CellSpec> specs;
        for (const auto& [where, cell] : cells) specs.push_back(cell);
        const auto model = build_book(specs,
                                      {wt::defined_name("Fixed", 0, "Sheet1!$A$1:$B$4"),
                                       wt::defined_name("Moving", 0, "Sheet2!C2+Sheet1!$D3")},
                                      {"Sheet1", "Sheet2"});
        EvaluationContext context =
            dependency::build_evaluation_context(model, {}, CancellationCheck::never()).value();
        ASSERT_TRUE(dependency::record_defined_name_closures(context, CancellationCheck::never()));
        const std::string where = "seed " + std::to_string(seed);

        const FreshWalks fresh = walk_each_formula(context);
        auto map = dependency::resolve_reference_rectangles(context, CancellationCheck::never());
        ASSERT_EQ(map.status, dependency::PrecedentStatus::Complete) << where;
        expect_same_lists(map.lists, fresh.lists, where);
        expect_same_areas(map.areas, fresh.areas, where);
        const dependency::FormulaReads& reads = *map.reads;
        EXPECT_EQ(reads.kept, fresh.reads.kept) << where;
        ASSERT_EQ(reads.cells.size(), fresh.reads.cells.size()) << where;
        for (std::size_t i = 0; i < reads.cells.size(); ++i) {
            EXPECT_EQ(reads.cells[i].cell(), fresh.reads.cells[i].cell()) << where << " at " << i;
            EXPECT_EQ(reads.cells[i].formula, fresh.reads.cells[i].formula) << where << " at " << i;
        }
        EXPECT_EQ(reads.areas, fresh.reads.areas) << where;
        EXPECT_EQ(reads.tables, fresh.reads.tables) << where;
        kept += static_cast<std::size_t>(std::count(reads.kept.begin(), reads.kept.end(), true));
    }
    EXPECT_GT(kept, 3000u);  // most formulas are walked without evaluating anything
}

// A workbook of filled-down runs with values, spills and legacy arrays among and beside
// them, changed at random.
class Book {
public:
    explicit Book(std::uint32_t seed) : random_(seed) {
        for (const std::string sheet : {"Sheet1", "Sheet2"}) {
            for (std::uint32_t row = 1; row <= kRows; ++row)
                set(sheet, row, 1, value_cell(sheet, row, 1));
            for (int run = 0; run < 8; ++run) fill(sheet);
        }
    }

    void edit() {
        const std::string sheet = pick(1, 4) == 1 ? "Sheet2" : "Sheet1";
        const auto row = static_cast<std::uint32_t>(pick(1, kRows));
        const auto column = static_cast<std::uint32_t>(pick(1, kColumns));
        switch (pick(1, 6)) {
            case 1:
                set(sheet, row, column, value_cell(sheet, row, column));
                break;
            case 2:
                cells_.erase({sheet, row, column});
                break;
            case 3:
                fill(sheet);
                break;
            case 4:
                spill(sheet, row, column);
                break;
            case 5:
                legacy(sheet, row, column);
                break;
            default:
                set(sheet, row, column, formula(sheet, row, column, pick(0, kPatterns - 1)));
                break;
        }
    }

    std::vector<CellSpec> cells() const {
        std::vector<CellSpec> out;
        for (const auto& [where, cell] : cells_) out.push_back(cell);
        return out;
    }

private:
    static constexpr std::uint32_t kRows = 40;
    static constexpr std::uint32_t kColumns = 7;
    static constexpr int kPatterns = 10;

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    static std::string a1(std::uint32_t row, std::uint32_t column) {
        std::string s;
        syntax::append_column_letters(s, column);
        return s + std::to_string(row);
    }
    CellSpec value_cell(const std::string& sheet, std::uint32_t row, std::uint32_t column) {
        return value(a1(row, column), pick(-5, 20), sheet);
    }
    // Texts as a column filled down writes them: relative rows and columns move with the row.
    CellSpec formula(const std::string& sheet, std::uint32_t row, std::uint32_t column, int kind) {
        auto at = [&](int down, int right) {
            const std::int64_t r = std::max<std::int64_t>(1, std::int64_t{row} + down);
            const std::int64_t c = std::max<std::int64_t>(1, std::int64_t{column} + right);
            return a1(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
        };
        std::string text;
        switch (kind) {
            case 0:
                text = at(0, -1) + "*2";
                break;
            case 1:
                text = at(0, -1) + "+" + at(0, -2);
                break;
            case 2:
                text = "IF(" + at(0, -2) + ">5," + at(0, -1) + "," + at(-1, 0) + ")";
                break;
            case 3:
                text = "SUM(" + at(-1, -2) + ":" + at(1, -1) + ")";
                break;
            case 4:
                text = "$B$2+" + at(-1, 0);
                break;
            case 5:
                text = "Sheet2!" + at(0, -1) + "+" + at(-2, 0);
                break;
            case 6:
                text = "SUM(" + at(-3, -1) + ":" + at(0, -1) + ")*" + at(0, 1);
                break;
            case 7:
                text = "INDEX(" + at(0, -3) + ":" + at(0, -1) + ",2)";
                break;
            case 8:
                text = "A$1+" + at(2, -1);
                break;
            default:
                text = at(-1, -1) + "&" + at(1, 1);
                break;
        }
        return eval::testing::formula(a1(row, column), text, sheet);
    }
    void set(const std::string& sheet, std::uint32_t row, std::uint32_t column, CellSpec cell) {
        cells_[{sheet, row, column}] = std::move(cell);
    }
    void fill(const std::string& sheet) {
        const auto column = static_cast<std::uint32_t>(pick(2, kColumns));
        // Now and then a run down to the sheet's last row, where references one row down
        // leave the grid.
        const bool bottom = pick(1, 8) == 1;
        const std::uint32_t last_row = bottom ? kMaxRow : kRows;
        const auto start =
            static_cast<std::uint32_t>(bottom ? pick(kMaxRow - 20, kMaxRow) : pick(1, kRows));
        const int kind = pick(0, kPatterns - 1);
        for (std::uint32_t row = start;
             row <= std::min(last_row, start + static_cast<std::uint32_t>(pick(3, 25))); ++row) {
            const int roll = pick(1, 100);
            if (roll <= 8)
                set(sheet, row, column, value_cell(sheet, row, column));  // a value among the run
            else if (roll <= 12)
                cells_.erase({sheet, row, column});
            else
                set(sheet, row, column, formula(sheet, row, column, kind));
        }
    }
    void spill(const std::string& sheet, std::uint32_t row, std::uint32_t column) {
        const std::uint32_t last = std::min(kRows, row + 2);
        set(sheet, row, column,
            dynamic_array_cell(a1(row, column), "SEQUENCE(" + std::to_string(last - row + 1) + ")",
                               pick(1, 3) == 1
                                   ? std::nullopt
                                   : std::optional(range_of(a1(row, column), a1(last, column))),
                               sheet));
        for (std::uint32_t r = row + 1; r <= last; ++r) cells_.erase({sheet, r, column});
    }
    void legacy(const std::string& sheet, std::uint32_t row, std::uint32_t column) {
        const std::uint32_t last = std::min(kRows, row + 2);
        set(sheet, row, column,
            legacy_array(a1(row, column),
                         "A" + std::to_string(row) + ":A" + std::to_string(last) + "*3",
                         range_of(a1(row, column), a1(last, column)), sheet));
        for (std::uint32_t r = row + 1; r <= last; ++r) cells_.erase({sheet, r, column});
    }

    std::mt19937 random_;
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, CellSpec> cells_;
};

// The precedents pass keeps each formula's list as one resolved for that formula alone
// would be (its own text parsed for it, its references searched afresh); the evaluation
// order, the edge budget and the graph's inverted lists read the kept lists as those.
TEST(PrecedentRuns, AnswerAsListsResolvedCellByCell) {
    std::size_t shared = 0;
    std::size_t through_areas = 0;  // orders whose cycles run through areas
    for (std::uint32_t seed = 1; seed <= 25; ++seed) {
        Book book(seed);
        for (int step = 0; step < 6; ++step) {
            if (step > 0)
                for (int k = 0; k < 4; ++k) book.edit();
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step);
            const auto model = build_book(book.cells(), {}, {"Sheet1", "Sheet2"});
            EvaluationContext context = dependency::build_formula_dependencies(model, {});
            EvaluationContext per_cell =
                dependency::build_evaluation_context(model, {}, CancellationCheck::never(),
                                                     dependency::FormulaSharing::PerCell)
                    .value();
            ASSERT_TRUE(
                dependency::record_defined_name_closures(per_cell, CancellationCheck::never()));
            ASSERT_EQ(per_cell.formulas->size(), context.formulas->size()) << where;
            ASSERT_EQ(per_cell.parse_errors.size(), context.parse_errors.size()) << where;
            PerCellLists reference;
            std::map<CellKey, std::vector<KeyArea>> reference_areas;
            TargetPrecedents by_cell;           // the areas expanded to their formula cells
            TargetPrecedents without_areas;     // the cells alone
            std::vector<std::uint64_t> totals;  // edges up to and with each formula
            std::vector<CellKey> keys;
            std::vector<KeyArea> areas;
            for (const auto& [cell, shape] : *per_cell.formulas) {
                keys.clear();
                areas.clear();
                const dependency::FormulaPositions positions(per_cell);  // no search to start from
                if (!per_cell.circular_name_cells.contains(cell) &&
                    !per_cell.deep_name_cells.contains(cell))
                    dependency::precedents_of_formula(per_cell, positions, cell, *shape, keys,
                                                      areas, CancellationCheck::never());
                reference.append(cell, keys);
                reference_areas[cell] = areas;
                by_cell[cell] = expanded(per_cell, keys, areas);
                without_areas[cell] = keys;
                totals.push_back((totals.empty() ? 0 : totals.back()) +
                                 dependency::precedent_edges(keys, areas));
            }
            reference.seal();
            auto map =
                dependency::resolve_reference_rectangles(context, CancellationCheck::never());
            ASSERT_EQ(map.status, dependency::PrecedentStatus::Complete) << where;
            expect_same_lists(map.lists, reference, where);
            expect_same_areas(map.areas, reference_areas, where);
            for (std::size_t i = 0; i < map.lists.size(); ++i)
                shared += map.lists.shares_pattern(i);

            // Ordered from the areas, as if each were listed cell by cell; the walk by
            // readiness gives the same where the key order serves.
            auto expected =
                orchestration::order_formulas_for_evaluation(by_cell, CancellationCheck::never());
            ASSERT_TRUE(expected) << where;
            through_areas += expected->cyclic != orchestration::order_formulas_for_evaluation(
                                                     without_areas, CancellationCheck::never())
                                                     ->cyclic;
            for (auto walk : {orchestration::OrderWalk::KeyOrderWhereValid,
                              orchestration::OrderWalk::AlwaysByReadiness}) {
                auto order = orchestration::order_formulas_for_evaluation(
                    map.lists, &map.areas, CancellationCheck::never(), walk);
                ASSERT_TRUE(order) << where;
                EXPECT_EQ(order->order, expected->order) << where;
                EXPECT_EQ(order->order, plain_order(by_cell)) << where;
                EXPECT_EQ(order->cyclic, expected->cyclic) << where;
                EXPECT_EQ(order->blocked, expected->blocked) << where;
            }

            // A budget that some formula crosses: the map ends before that formula.
            if (!totals.empty() && totals.back() > 0) {
                const std::uint64_t budget = totals.back() / 2;
                context.options.limits.max_dependency_edges = budget;
                auto cut =
                    dependency::resolve_reference_rectangles(context, CancellationCheck::never());
                const std::size_t crossing = static_cast<std::size_t>(
                    std::upper_bound(totals.begin(), totals.end(), budget) - totals.begin());
                ASSERT_EQ(cut.status, dependency::PrecedentStatus::EdgeLimitExceeded) << where;
                ASSERT_EQ(cut.lists.size(), crossing) << where;
                ASSERT_EQ(cut.areas.size(), crossing) << where;
                EXPECT_EQ(cut.stop, reference.key(crossing)) << where;
                for (std::size_t i = 0; i < crossing; ++i)
                    EXPECT_EQ(listed(cut.lists.list(i)), listed(reference.list(i))) << where;
            }

            // The graph's dependents are the kept lists turned around.
            auto evaluated =
                name_graph::evaluate_name_graph(model, {}, CancellationCheck::never()).value();
            auto graph =
                dependency::build_dependency_graph(evaluated, CancellationCheck::never()).value();
            std::map<store::CellKey, std::vector<store::CellKey>> dependents;
            std::map<store::CellKey, std::set<store::CellKey>> area_readers;
            for (const auto& [formula, list] : *graph.precedents)
                for (const CellKey& precedent : list)
                    dependents[*graph.stored_key_of(precedent)].push_back(
                        *graph.stored_key_of(formula));
            for (const auto& [formula, list] : *graph.area_precedents)
                for (const KeyArea& area : list)
                    each_formula_cell_in(evaluated, area, [&](const CellKey& cell) {
                        area_readers[*graph.stored_key_of(cell)].insert(
                            *graph.stored_key_of(formula));
                        return true;
                    });
            std::vector<store::CellKey> walk;
            std::vector<store::CellKey> readers;
            for (const auto& cell : graph.formula_cells()) {
                auto found = graph.dependents_of(cell);
                EXPECT_EQ(std::vector(found.begin(), found.end()), dependents[cell]) << where;
                store::CountingPoll poll(CancellationCheck::never());
                ASSERT_TRUE(graph.area_readers(cell, poll, readers));
                EXPECT_EQ(readers,
                          std::vector(area_readers[cell].begin(), area_readers[cell].end()))
                    << where;
                walk.push_back(cell);
            }
            // The same through one lookup carried down the formulas and back up.
            const std::vector<store::CellKey> down(walk);
            walk.insert(walk.end(), down.rbegin(), down.rend());
            dependency::DependentsLookup lookup;
            for (const auto& cell : walk) {
                auto found = graph.dependents_of(cell, lookup);
                EXPECT_EQ(std::vector(found.begin(), found.end()), dependents[cell]) << where;
            }

            // The graph's order, kept by the formulas' positions, and where each stands.
            TargetPrecedents evaluated_lists;
            for (const auto& [formula, list] : *graph.precedents)
                evaluated_lists[formula] = expanded(
                    evaluated, listed(list), listed_areas(graph.area_precedents->at(formula)));
            const std::vector<CellKey> graph_order = plain_order(evaluated_lists);
            EXPECT_EQ(graph.order, graph_order) << where;
            for (std::size_t i = 0; i < graph_order.size(); ++i)
                EXPECT_EQ(graph.order_positions.find(graph_order[i]),
                          std::optional<std::uint64_t>(i))
                    << where;
            for (const CellKey& cell : graph.cyclic)
                EXPECT_FALSE(graph.order_positions.contains(cell)) << where;
            for (const CellKey& cell : graph.blocked)
                EXPECT_FALSE(graph.order_positions.contains(cell)) << where;
            EXPECT_EQ(graph_order.size() + graph.cyclic.size() + graph.blocked.size(),
                      graph.precedents->size())
                << where;
        }
    }
    EXPECT_GT(shared, 2000u);  // the runs do share their lists
    EXPECT_GT(through_areas, 10u);
}

// Where the formula cells of a column lie: unbroken runs (answered by their bounds), runs
// with a hole, scattered cells and lone cells, beside values. Every position and rectangle,
// asked in row order and at random, is answered as the set of formula cells answers it,
// by the positions built from the workbook and from the parsed context alike.
TEST(PrecedentRuns, FormulaPositionsAnswerAsTheSetOfFormulaCells) {
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
        std::mt19937 random(seed);
        auto pick = [&](std::uint32_t low, std::uint32_t high) {
            return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
        };
        auto a1 = [](std::uint32_t row, std::uint32_t column) {
            std::string s;
            syntax::append_column_letters(s, column);
            return s + std::to_string(row);
        };
        constexpr std::uint32_t kColumns = 6;
        constexpr std::uint32_t kRows = 40;
        std::set<std::pair<std::uint32_t, std::uint32_t>> held;  // (row, column)
        std::vector<CellSpec> cells;
        for (std::uint32_t column = 1; column <= kColumns; ++column) {
            const std::uint32_t first = pick(1, 12);
            const std::uint32_t last = std::min(kRows, first + pick(0, 25));
            const std::uint32_t hole = pick(first, last);
            for (std::uint32_t row = 1; row <= kRows; ++row) {
                bool formula_here = false;
                switch (column % 4) {
                    case 0:  // an unbroken run
                        formula_here = row >= first && row <= last;
                        break;
                    case 1:  // a run with a hole (no hole when it is one cell)
                        formula_here =
                            row >= first && row <= last && (row != hole || first == last);
                        break;
                    case 2:  // scattered
                        formula_here = pick(0, 2) == 0;
                        break;
                    default:  // one cell
                        formula_here = row == first;
                }
                if (formula_here) {
                    held.insert({row, column});
                    cells.push_back(formula(a1(row, column), "1"));
                } else if (pick(0, 3) == 0) {
                    cells.push_back(value(a1(row, column), 1));
                }
            }
        }
        const auto model = build_book(cells);
        const EvaluationContext context = dependency::build_formula_dependencies(model, {});
        const dependency::FormulaPositions from_model(model);
        const dependency::FormulaPositions from_context(context);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> queries;
        for (std::uint32_t column = 1; column <= kColumns + 1; ++column)
            for (std::uint32_t row = 1; row <= kRows + 2; ++row) queries.push_back({row, column});
        for (int round = 0; round < 2; ++round) {
            if (round == 1) std::shuffle(queries.begin(), queries.end(), random);
            for (const auto& [row, column] : queries) {
                const bool expected = held.contains({row, column});
                const std::string where = "seed " + std::to_string(seed) + " " + a1(row, column);
                EXPECT_EQ(from_model.contains(0, row, column), expected) << where;
                EXPECT_EQ(from_context.contains(0, row, column), expected) << where;
            }
        }
        for (int query = 0; query < 400; ++query) {
            const std::uint32_t r0 = pick(1, kRows + 2), r1 = pick(1, kRows + 2);
            const std::uint32_t c0 = pick(1, kColumns + 1), c1 = pick(1, kColumns + 1);
            const runtime::CellRange range{std::min(r0, r1), std::min(c0, c1), std::max(r0, r1),
                                           std::max(c0, c1)};
            bool expected = false;
            for (const auto& [row, column] : held)
                expected = expected || (row >= range.start_row && row <= range.end_row &&
                                        column >= range.start_column && column <= range.end_column);
            const std::string where =
                "seed " + std::to_string(seed) + " query " + std::to_string(query);
            EXPECT_EQ(from_model.any_in(0, range), expected) << where;
            EXPECT_EQ(from_context.any_in(0, range), expected) << where;
        }
    }
}

}  // namespace
