#include "workbook/sheet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "calculation/persistent_store/radix_iter.hpp"
#include "workbook/fingerprint.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
using gridmint::calculation::CancellationCheck;
namespace fm = formula_metadata;

TEST(Sheet, NewSheetIsEmpty) {
    Sheet sheet = new_sheet(1, "Data");
    EXPECT_EQ(sheet.cell_count(), 0u);
    EXPECT_TRUE(sheet.used_range().empty());
    EXPECT_TRUE(sheet.cells().root().is_leaf());
    EXPECT_EQ(sheet.cell(1, 1), nullptr);
    EXPECT_EQ(sheet.cell(MAX_ROW, MAX_COLUMN), nullptr);
    EXPECT_EQ(sheet.cell(0, 0), nullptr);
    EXPECT_EQ(sheet.next_formula_cell(std::nullopt), std::nullopt);
}

TEST(Sheet, StoringCellsKeepsIndexesInStep) {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(3, 2, number(1), {});
    EXPECT_EQ(sheet.used_range(), (UsedRange{3, 2, 3, 2}));
    EXPECT_EQ(sheet.cell_count(), 1u);
    EXPECT_EQ(sheet.column_last_rows(), (Sheet::ColumnLastRows{{2, 3}}));
    sheet.set_cell(3, 2, number(2), {});
    EXPECT_EQ(sheet.used_range(), (UsedRange{3, 2, 3, 2}));
    EXPECT_EQ(sheet.cell_count(), 1u);
    EXPECT_EQ(sheet.cell(3, 2)->content.as_literal(), CellValue::number(2));

    sheet.set_cell(5, 1, formula("A1+1"), {});
    EXPECT_TRUE(sheet.formula_cells().contains({5, 1}));
    EXPECT_EQ(sheet.used_range(), (UsedRange{3, 1, 5, 2}));
    sheet.set_cell(5, 1, text("x"), {});
    EXPECT_FALSE(sheet.formula_cells().contains({5, 1}));
}

TEST(Sheet, ArrayAnchors) {
    struct Case {
        const char* why;
        std::uint32_t row, column;
        FormulaMetadata metadata;
        bool anchored;
    };
    const Case cases[] = {
        {"legacy array over three rows", 1, 1, fm::LegacyArray{rect(1, 1, 3, 1), false}, true},
        {"legacy array of one cell", 1, 1, fm::LegacyArray{rect(1, 1, 1, 1), false}, false},
        {"legacy array stored below its start", 2, 1, fm::LegacyArray{rect(1, 1, 3, 1), false}, false},
        {"dynamic array with a range", 1, 1, fm::DynamicArray{rect(1, 1, 1, 4), true}, true},
        {"dynamic array without a range", 1, 1, fm::DynamicArray{std::nullopt, false}, false},
        {"shared formula", 1, 1, fm::Shared{0, std::nullopt, rect(1, 1, 9, 1)}, false},
    };
    for (const Case& c : cases) {
        Sheet sheet = new_sheet(1, "Data");
        sheet.set_cell(c.row, c.column, formula("SEQUENCE(3)", c.metadata), {});
        EXPECT_EQ(sheet.array_formula_ranges().contains({c.row, c.column}), c.anchored) << c.why;
        EXPECT_TRUE(sheet.formula_cells().contains({c.row, c.column})) << c.why;
        sheet.set_cell(c.row, c.column, number(0), {});
        EXPECT_TRUE(sheet.array_formula_ranges().empty()) << c.why;
        EXPECT_TRUE(sheet.formula_cells().empty()) << c.why;
    }
}

// The formula and array indexes follow the cells whatever the order of the edits: cells
// stored after every listed one take a shortcut, the others the lookups.
TEST(Sheet, FormulaIndexesFollowEditsInAnyOrder) {
    std::mt19937 random(11);
    Sheet sheet = new_sheet(1, "Data");
    for (int step = 0; step < 400; ++step) {
        // Mostly rising positions, with jumps back and overwrites.
        const auto row = static_cast<std::uint32_t>(step % 7 == 0 ? 1 + random() % 6 : 1 + (step / 8) % 6);
        const auto column = static_cast<std::uint32_t>(1 + random() % 5);
        switch (random() % 3) {
            case 0: sheet.set_cell(row, column, number(step), {}); break;
            case 1: sheet.set_cell(row, column, formula("A1+1"), {}); break;
            default: sheet.set_cell(row, column, formula("SEQUENCE(2)", fm::DynamicArray{rect(row, column, row + 1, column), false}), {});
        }
        Sheet::FormulaCells formulas;
        std::map<CellPosition, CellRange> arrays;
        for (std::uint32_t r = 1; r <= 6; ++r)
            for (std::uint32_t c = 1; c <= 5; ++c) {
                const CellRecord* cell = sheet.cell(r, c);
                if (cell == nullptr || !cell->content.is_formula()) continue;
                formulas.insert({r, c});
                if (auto range = cell->content.as_formula().anchored_array_range(r, c)) arrays.emplace(CellPosition{r, c}, *range);
            }
        ASSERT_EQ(sheet.formula_cells(), formulas) << "step " << step;
        ASSERT_EQ(sheet.array_formula_ranges(), arrays) << "step " << step;
    }
}

TEST(Sheet, LiteralOverLiteralCopiesNoSharedIndex) {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(1, 1, formula("1"), {});
    Sheet snapshot = *sheet.clone(CancellationCheck::never());
    const auto* formulas = &snapshot.formula_cells();
    sheet.set_cell(2, 2, number(1), {});
    sheet.set_cell(2, 2, number(2), {});
    EXPECT_EQ(&sheet.formula_cells(), formulas) << "unchanged indexes stay shared";
    sheet.set_cell(3, 3, formula("2"), {});
    EXPECT_NE(&sheet.formula_cells(), formulas);
    EXPECT_EQ(snapshot.formula_cells().size(), 1u) << "the snapshot is not changed";
    EXPECT_EQ(sheet.formula_cells().size(), 2u);
}

TEST(Sheet, RemovalMarksTheUsedRangeDirtyOnlyAtEdges) {
    auto grid = [] {
        Sheet sheet = new_sheet(1, "Data");
        for (std::uint32_t r = 1; r <= 3; ++r)
            for (std::uint32_t c = 1; c <= 3; ++c) sheet.set_cell(r, c, number(r * 10 + c), {});
        sheet.set_cell(5, 2, number(0), {});  // the lowest cell of column 2, inside the range
        sheet.set_cell(6, 3, number(0), {});
        return sheet;
    };
    struct Case {
        std::uint32_t row, column;
        bool dirty;
    };
    const Case cases[] = {{2, 2, false}, {1, 2, true}, {6, 3, true}, {2, 1, true}, {2, 3, true}, {5, 2, true}};
    for (const Case& c : cases) {
        Sheet sheet = grid();
        EXPECT_TRUE(sheet.remove_cell(c.row, c.column));
        EXPECT_EQ(sheet.used_range_dirty(), c.dirty) << c.row << "," << c.column;
    }
    Sheet sheet = grid();
    sheet.remove_cell(6, 3);
    sheet.remove_cell(5, 2);
    sheet.recompute_used_range();
    EXPECT_FALSE(sheet.used_range_dirty());
    EXPECT_EQ(sheet.used_range(), (UsedRange{1, 1, 3, 3}));
    EXPECT_EQ(sheet.column_last_rows(), (Sheet::ColumnLastRows{{1, 3}, {2, 3}, {3, 3}}));
    for (std::uint32_t r = 1; r <= 3; ++r)
        for (std::uint32_t c = 1; c <= 3; ++c) sheet.remove_cell(r, c);
    sheet.recompute_used_range();
    EXPECT_TRUE(sheet.used_range().empty());
    EXPECT_TRUE(sheet.column_last_rows().empty());
}

TEST(Sheet, EveryMutatorOfFingerprintedContentResetsTheDigest) {
    struct Case {
        const char* why;
        void (*mutate)(Sheet&);
    };
    const Case cases[] = {
        {"set_cell", [](Sheet& s) { s.set_cell(9, 9, number(1), {}); }},
        {"set_cell_record", [](Sheet& s) { s.set_cell_record(1, 1, CellRecord::make(number(5), {})); }},
        {"insert_new_cell", [](Sheet& s) { (void)s.insert_new_cell(9, 9, number(1), {}); }},
        {"remove_cell", [](Sheet& s) { s.remove_cell(1, 1); }},
        {"remove_cell of an empty position", [](Sheet& s) { EXPECT_FALSE(s.remove_cell(7, 7)); }},
        {"set_tables", [](Sheet& s) { s.set_tables({}); }},
        {"tables_mut", [](Sheet& s) { (void)s.tables_mut(); }},
        {"set_merged_ranges", [](Sheet& s) { s.set_merged_ranges({rect(1, 1, 2, 2)}); }},
        {"set_name", [](Sheet& s) { s.set_name(validate_sheet_name("Renamed").value()); }},
        {"set_visibility", [](Sheet& s) { s.set_visibility(SheetVisibility::Hidden); }},
    };
    for (const Case& c : cases) {
        Sheet sheet = new_sheet(1, "Data");
        sheet.set_cell(1, 1, number(1), {});
        ASSERT_TRUE(sheet_fingerprint(sheet, CancellationCheck::never()));
        Sheet copy = *sheet.clone(CancellationCheck::never());
        EXPECT_NE(copy.fingerprint_slot().get(), nullptr) << "a clone keeps the cached digest";
        c.mutate(copy);
        EXPECT_EQ(copy.fingerprint_slot().get(), nullptr) << c.why;
    }
    Sheet sheet = new_sheet(1, "Data");
    ASSERT_TRUE(sheet_fingerprint(sheet, CancellationCheck::never()));
    sheet.set_cell(1, 1, number(1), {});
    sheet.remove_cell(1, 1);
    sheet.recompute_used_range();
    EXPECT_EQ(sheet.fingerprint_slot().get(), nullptr);
    ASSERT_TRUE(sheet_fingerprint(sheet, CancellationCheck::never()));
    sheet.recompute_used_range();
    EXPECT_NE(sheet.fingerprint_slot().get(), nullptr) << "the used range is not fingerprinted";
}

TEST(Sheet, InsertNewCellRefusesDuplicates) {
    Sheet sheet = new_sheet(1, "Data");
    ASSERT_TRUE(sheet.insert_new_cell(2, 3, number(1), {}));
    auto again = sheet.insert_new_cell(2, 3, number(2), {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "sheet contains a duplicate cell address: row 2, column 3");
    EXPECT_EQ(sheet.cell(2, 3)->content.as_literal(), CellValue::number(1));
    EXPECT_EQ(sheet.cell_count(), 1u);
}

TEST(Sheet, NextFormulaCellWalksRowMajor) {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(4, 1, formula("3"), {});
    sheet.set_cell(2, 5, formula("2"), {});
    sheet.set_cell(2, 2, formula("1"), {});
    sheet.set_cell(1, 1, number(0), {});
    std::vector<CellPosition> walked;
    std::optional<CellPosition> after;
    while (auto next = sheet.next_formula_cell(after)) {
        EXPECT_TRUE(next->second.content.is_formula());
        after = next->first;
        walked.push_back(*after);
    }
    EXPECT_EQ(walked, (std::vector<CellPosition>{{2, 2}, {2, 5}, {4, 1}}));
    EXPECT_EQ(sheet.next_formula_cell(CellPosition{4, 1}), std::nullopt);
}

TEST(Sheet, DefaultFormatIsShared) {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(1, 1, number(1), {});
    sheet.set_cell(1, 2, number(2), NumberFormat{});
    sheet.set_cell(1, 3, number(3), NumberFormat{"0.00", 2, NumberFormatKind::Number});
    EXPECT_EQ(sheet.cell(1, 1)->format.get(), default_number_format().get());
    EXPECT_EQ(sheet.cell(1, 2)->format.get(), default_number_format().get());
    EXPECT_NE(sheet.cell(1, 3)->format.get(), default_number_format().get());
}

TEST(Sheet, CloneAsksOnceBeforeCopying) {
    Sheet sheet = new_sheet(1, "Data");
    int asked = 0;
    auto yes = [&] { ++asked; return true; };
    EXPECT_EQ(sheet.clone(CancellationCheck::from(yes)), std::nullopt);
    EXPECT_EQ(asked, 1);
}

// Shape and digest of a cell store depend only on its cells.
Digest cells_digest(const Sheet& sheet) { return radix_node_digest(sheet.cells().root()); }

// A record holds no position: a walk reads it back from the store's key, which must keep
// the extreme rows and columns apart and in row-major order.
TEST(Sheet, CellsAtTheGridCornersKeepTheirPositions) {
    const std::vector<CellPosition> corners = {{1, 1}, {1, MAX_COLUMN}, {MAX_ROW, 1}, {MAX_ROW, MAX_COLUMN}};
    Sheet sheet = new_sheet(1, "Data");
    for (auto it = corners.rbegin(); it != corners.rend(); ++it)
        sheet.set_cell(it->first, it->second, number(it->first * 100000.0 + it->second), {});
    std::vector<CellPosition> walked;
    gridmint::calculation::persistent_store::RadixIter<CellRecord> walk(sheet.cells());
    while (auto item = walk.next()) {
        const CellPosition position = cell_position(item->key);
        walked.push_back(position);
        EXPECT_EQ(item->value.content.as_literal().as_number(), position.first * 100000.0 + position.second);
        EXPECT_EQ(sheet.cell(position.first, position.second), &item->value);
    }
    EXPECT_EQ(walked, corners);
}

TEST(SheetCellLoader, OrderedCellsAreBulkBuiltToTheSameStore) {
    std::vector<CellPosition> positions;
    for (std::uint32_t r = 1; r <= 40; ++r)
        for (std::uint32_t c = 1; c <= 30; c += (r % 3) + 1) positions.emplace_back(r, c);

    Sheet inserted = new_sheet(1, "Data");
    for (auto [r, c] : positions) ASSERT_TRUE(inserted.insert_new_cell(r, c, number(r * 100.0 + c), {}));

    Sheet loaded = new_sheet(1, "Data");
    {
        SheetCellLoader loader(loaded);
        for (auto [r, c] : positions) ASSERT_TRUE(loader.insert_new_cell(r, c, number(r * 100.0 + c), {}));
        EXPECT_EQ(loader.insert_new_cell(positions.back().first, positions.back().second, number(0), {}).error().kind(),
                  WorkbookModelErrorKind::DuplicateCell);
    }
    EXPECT_EQ(loaded.cell_count(), inserted.cell_count());
    EXPECT_EQ(loaded.used_range(), inserted.used_range());
    EXPECT_EQ(loaded.column_last_rows(), inserted.column_last_rows());
    EXPECT_EQ(cells_digest(loaded), cells_digest(inserted));
    EXPECT_EQ(loaded.cells().root().child_count(), inserted.cells().root().child_count());

    // Out of order: the collected cells are flushed, the rest inserted singly; duplicates of
    // flushed cells are still found.
    std::vector<CellPosition> shuffled = positions;
    std::mt19937 random(7);
    std::shuffle(shuffled.begin() + 500, shuffled.end(), random);
    Sheet mixed = new_sheet(1, "Data");
    SheetCellLoader loader(mixed);
    for (auto [r, c] : shuffled) ASSERT_TRUE(loader.insert_new_cell(r, c, number(r * 100.0 + c), {}));
    EXPECT_FALSE(loader.insert_new_cell(1, 1, number(0), {}));
    loader.finish();
    EXPECT_EQ(cells_digest(mixed), cells_digest(inserted));
    EXPECT_EQ(mixed.used_range(), inserted.used_range());
}

}  // namespace
