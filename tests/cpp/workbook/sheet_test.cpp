/*
 * Edits sheets through their mutators and checks that the data derived from the cells keeps up:
 * count, used range, last row per column, formula and array indexes, and the cached fingerprint.
 * Copies taken before an edit must keep their old content, although they may share storage with
 * the sheet. The loader tests feed cells in bulk and compare the result with sheets filled one
 * cell at a time, by digest, by full walks and by lookups. A loader has to be finished or
 * destroyed before its sheet is read.
 */
#include "workbook/sheet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
    // With no cells the store is a single leaf, without inner nodes.
    EXPECT_TRUE(sheet.cells().root().is_leaf());
    EXPECT_EQ(sheet.cell(1, 1), nullptr);
    EXPECT_EQ(sheet.cell(MAX_ROW, MAX_COLUMN), nullptr);
    // Rows and columns count from 1, so position 0,0 lies outside the grid and is answered with
    // nullptr, like an empty cell.
    EXPECT_EQ(sheet.cell(0, 0), nullptr);
    EXPECT_EQ(sheet.next_formula_cell(std::nullopt), std::nullopt);
}

TEST(Sheet, StoringCellsKeepsIndexesInStep) {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(3, 2, number(1), {});
    EXPECT_EQ(sheet.used_range(), (UsedRange{3, 2, 3, 2}));
    EXPECT_EQ(sheet.cell_count(), 1u);
    // Maps a column to its lowest filled row: column 2 ends at row 3.
    EXPECT_EQ(sheet.column_last_rows(), (Sheet::ColumnLastRows{{2, 3}}));
    // Overwriting must not count the cell a second time or widen the range.
    sheet.set_cell(3, 2, number(2), {});
    EXPECT_EQ(sheet.used_range(), (UsedRange{3, 2, 3, 2}));
    EXPECT_EQ(sheet.cell_count(), 1u);
    EXPECT_EQ(sheet.cell(3, 2)->content.as_literal(), CellValue::number(2));

    sheet.set_cell(5, 1, formula("A1+1"), {});
    EXPECT_TRUE(sheet.formula_cells().contains({5, 1}));
    // The corners are first row, first column, last row, last column: adding row 5, column 1 to
    // the single cell 3,2 gives 3,1 to 5,2.
    EXPECT_EQ(sheet.used_range(), (UsedRange{3, 1, 5, 2}));
    // A literal stored over a formula has to take the position out of the formula index, or the
    // index would point at a cell without a formula.
    sheet.set_cell(5, 1, text("x"), {});
    EXPECT_FALSE(sheet.formula_cells().contains({5, 1}));
}

TEST(Sheet, ArrayAnchors) {
    struct Case {
        const char* why;
        std::uint32_t row, column;
        FormulaMetadata metadata;
        // Whether the cell should appear in array_formula_ranges. In these cases that takes an
        // array range that starts at the cell itself and covers more than one cell; a shared
        // formula's range does not count.
        bool anchored;
    };
    const Case cases[] = {
        {"legacy array over three rows", 1, 1, fm::LegacyArray{rect(1, 1, 3, 1), false}, true},
        {"legacy array of one cell", 1, 1, fm::LegacyArray{rect(1, 1, 1, 1), false}, false},
        {"legacy array stored below its start", 2, 1, fm::LegacyArray{rect(1, 1, 3, 1), false},
         false},
        {"dynamic array with a range", 1, 1, fm::DynamicArray{rect(1, 1, 1, 4), true}, true},
        {"dynamic array without a range", 1, 1, fm::DynamicArray{std::nullopt, false}, false},
        {"shared formula", 1, 1, fm::Shared{0, std::nullopt, rect(1, 1, 9, 1)}, false},
    };
    for (const Case& c : cases) {
        Sheet sheet = new_sheet(1, "Data");
        sheet.set_cell(c.row, c.column, formula("SEQUENCE(3)", c.metadata), {});
        EXPECT_EQ(sheet.array_formula_ranges().contains({c.row, c.column}), c.anchored) << c.why;
        EXPECT_TRUE(sheet.formula_cells().contains({c.row, c.column})) << c.why;
        // Replacing the formula must clear both indexes, also in the cases where only the formula
        // index held the cell.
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
    // Off the multiples of 7 the row stays for eight steps and then moves on, wrapping after row
    // 6: step 47 is in row 6 and step 50 is back in row 1. Later rounds therefore overwrite cells
    // of earlier ones.
    for (int step = 0; step < 400; ++step) {
        // Mostly rising positions, with jumps back and overwrites.
        const auto row =
            static_cast<std::uint32_t>(step % 7 == 0 ? 1 + random() % 6 : 1 + (step / 8) % 6);
        const auto column = static_cast<std::uint32_t>(1 + random() % 5);
        switch (random() % 3) {
            case 0:
                sheet.set_cell(row, column, number(step), {});
                break;
            case 1:
                sheet.set_cell(row, column, formula("A1+1"), {});
                break;
            default:
                sheet.set_cell(row, column,
                               formula("SEQUENCE(2)",
                                       fm::DynamicArray{rect(row, column, row + 1, column), false}),
                               {});
        }
        // The expected indexes are rebuilt from the 6 by 5 grid after each edit, reading only the
        // cells, so an entry left behind or missed shows up at the step that caused it.
        Sheet::FormulaCells formulas;
        std::map<CellPosition, CellRange> arrays;
        for (std::uint32_t r = 1; r <= 6; ++r)
            for (std::uint32_t c = 1; c <= 5; ++c) {
                const CellRecord* cell = sheet.cell(r, c);
                if (cell == nullptr || !cell->content.is_formula()) continue;
                formulas.insert({r, c});
                if (auto range = cell->content.as_formula().anchored_array_range(r, c))
                    arrays.emplace(CellPosition{r, c}, *range);
            }
        ASSERT_EQ(sheet.formula_cells(), formulas) << "step " << step;
        ASSERT_EQ(sheet.array_formula_ranges(), arrays) << "step " << step;
    }
}

TEST(Sheet, LiteralOverLiteralCopiesNoSharedIndex) {
    Sheet sheet = new_sheet(1, "Data");
    sheet.set_cell(1, 1, formula("1"), {});
    // The check never cancels, so the returned optional holds a sheet and can be dereferenced.
    Sheet snapshot = *sheet.clone(CancellationCheck::never());
    // Addresses are compared below, not contents: equal addresses prove that sheet and snapshot
    // still use one index object, which a copy with equal entries would not.
    const auto* formulas = &snapshot.formula_cells();
    sheet.set_cell(2, 2, number(1), {});
    sheet.set_cell(2, 2, number(2), {});
    EXPECT_EQ(&sheet.formula_cells(), formulas) << "unchanged indexes stay shared";
    // A new formula has to change the index, so the sheet must first get its own; writing into the
    // shared one would add the entry to the snapshot as well.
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
    // The full range is rows 1 to 6 and columns 1 to 3. Removing 2,2 touches no edge. Removing 5,2
    // is inside the range but takes the last row of column 2. The flag is cautious: 1,2 sets it
    // although 1,1 and 1,3 still hold the first row.
    const Case cases[] = {{2, 2, false}, {1, 2, true}, {6, 3, true},
                          {2, 1, true},  {2, 3, true}, {5, 2, true}};
    for (const Case& c : cases) {
        // Each case needs a fresh grid, because a flag set by an earlier removal would hide the
        // answer of the next.
        Sheet sheet = grid();
        EXPECT_TRUE(sheet.remove_cell(c.row, c.column));
        EXPECT_EQ(sheet.used_range_dirty(), c.dirty) << c.row << "," << c.column;
    }
    Sheet sheet = grid();
    sheet.remove_cell(6, 3);
    sheet.remove_cell(5, 2);
    // Removal only sets the flag, and this call scans for the new edges: without 6,3 and 5,2 the
    // plain 3 by 3 block is left, and columns 2 and 3 end at row 3 again.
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
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*mutate)(Sheet&);
    };
    const Case cases[] = {
        {"set_cell", [](Sheet& s) { s.set_cell(9, 9, number(1), {}); }},
        {"set_cell_record",
         [](Sheet& s) { s.set_cell_record(1, 1, CellRecord::make(number(5), {})); }},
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
        // Computing the fingerprint fills the sheet's slot. Without this the slot would be empty
        // from the start and the check after the mutation would prove nothing.
        ASSERT_TRUE(sheet_fingerprint(sheet, CancellationCheck::never()));
        Sheet copy = *sheet.clone(CancellationCheck::never());
        EXPECT_NE(copy.fingerprint_slot().get(), nullptr) << "a clone keeps the cached digest";
        c.mutate(copy);
        // The slot must be empty even where nothing changed, as after removing a cell that was not
        // there; a digest that outlived a real change would describe old content.
        EXPECT_EQ(copy.fingerprint_slot().get(), nullptr) << c.why;
    }
    Sheet sheet = new_sheet(1, "Data");
    ASSERT_TRUE(sheet_fingerprint(sheet, CancellationCheck::never()));
    sheet.set_cell(1, 1, number(1), {});
    sheet.remove_cell(1, 1);
    // Recomputing the range neither fills an empty slot here nor clears a filled one below.
    sheet.recompute_used_range();
    EXPECT_EQ(sheet.fingerprint_slot().get(), nullptr);
    ASSERT_TRUE(sheet_fingerprint(sheet, CancellationCheck::never()));
    sheet.recompute_used_range();
    EXPECT_NE(sheet.fingerprint_slot().get(), nullptr) << "the used range is not fingerprinted";
}

TEST(Sheet, InsertNewCellRefusesDuplicates) {
    Sheet sheet = new_sheet(1, "Data");
    ASSERT_TRUE(sheet.insert_new_cell(2, 3, number(1), {}));
    // Unlike set_cell, this refuses an occupied position, and the refusal must leave the first
    // value and the count as they were.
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
    // Each position found is passed back as the starting point, and the search goes strictly past
    // it; if it could return the same cell again, this loop would not end. nullopt starts from the
    // top, and the literal in 1,1 is passed over.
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
    // Pointers are compared, so an equal but separate format object would fail. An explicit
    // NumberFormat{} must also end up at the one shared default.
    EXPECT_EQ(sheet.cell(1, 1)->format.get(), default_number_format().get());
    EXPECT_EQ(sheet.cell(1, 2)->format.get(), default_number_format().get());
    EXPECT_NE(sheet.cell(1, 3)->format.get(), default_number_format().get());
}

TEST(Sheet, CloneAsksOnceBeforeCopying) {
    Sheet sheet = new_sheet(1, "Data");
    int asked = 0;
    auto yes = [&] {
        ++asked;
        return true;
    };
    // A true answer means cancel: the clone gives nullopt instead of a sheet, and the counter
    // shows that the callback was not asked again.
    EXPECT_EQ(sheet.clone(CancellationCheck::from(yes)), std::nullopt);
    EXPECT_EQ(asked, 1);
}

// Shape and digest of a cell store depend only on its cells.
Digest cells_digest(const Sheet& sheet) {
    // Lets the tests below compare two stores without walking them, however differently the stores
    // were filled.
    return radix_node_digest(sheet.cells().root());
}

// A record holds no position: a walk reads it back from the store's key, which must keep
// the extreme rows and columns apart and in row-major order.
TEST(Sheet, CellsAtTheGridCornersKeepTheirPositions) {
    const std::vector<CellPosition> corners = {
        {1, 1}, {1, MAX_COLUMN}, {MAX_ROW, 1}, {MAX_ROW, MAX_COLUMN}};
    Sheet sheet = new_sheet(1, "Data");
    // Stored last corner first, so a walk in row-major order cannot come from the order of
    // insertion. The value carries its position, such as 100001 for 1,1, and ties each record to
    // the key it is read under.
    for (auto it = corners.rbegin(); it != corners.rend(); ++it)
        sheet.set_cell(it->first, it->second, number(it->first * 100000.0 + it->second), {});
    std::vector<CellPosition> walked;
    gridmint::calculation::persistent_store::RadixIter<CellRecord> walk(sheet.cells());
    while (auto item = walk.next()) {
        const CellPosition position = cell_position(item->key);
        walked.push_back(position);
        EXPECT_EQ(item->value.content.as_literal().as_number(),
                  position.first * 100000.0 + position.second);
        // Comparing addresses shows that the lookup returns the very record held in the store, not
        // an equal one.
        EXPECT_EQ(sheet.cell(position.first, position.second), &item->value);
    }
    EXPECT_EQ(walked, corners);
}

TEST(SheetCellLoader, OrderedCellsAreBulkBuiltToTheSameStore) {
    std::vector<CellPosition> positions;
    // The step between columns changes by row: 2 in row 1, 3 in row 2 and 1 in row 3. That makes
    // rows of 15, 10 and 30 cells, 730 in all, in row-major order.
    for (std::uint32_t r = 1; r <= 40; ++r)
        for (std::uint32_t c = 1; c <= 30; c += (r % 3) + 1) positions.emplace_back(r, c);

    Sheet inserted = new_sheet(1, "Data");
    for (auto [r, c] : positions)
        ASSERT_TRUE(inserted.insert_new_cell(r, c, number(r * 100.0 + c), {}));

    Sheet loaded = new_sheet(1, "Data");
    {
        // finish() is not called in this block. The checks after it rely on the loader handing
        // over its collected cells when it goes out of scope.
        SheetCellLoader loader(loaded);
        for (auto [r, c] : positions)
            ASSERT_TRUE(loader.insert_new_cell(r, c, number(r * 100.0 + c), {}));
        // Repeats the position loaded last, which must be refused although the loader may still be
        // holding that cell back.
        EXPECT_EQ(
            loader.insert_new_cell(positions.back().first, positions.back().second, number(0), {})
                .error()
                .kind(),
            WorkbookModelErrorKind::DuplicateCell);
    }
    EXPECT_EQ(loaded.cell_count(), inserted.cell_count());
    EXPECT_EQ(loaded.used_range(), inserted.used_range());
    EXPECT_EQ(loaded.column_last_rows(), inserted.column_last_rows());
    EXPECT_EQ(cells_digest(loaded), cells_digest(inserted));
    // Compares the shape of the two roots as well, on top of the digest.
    EXPECT_EQ(loaded.cells().root().child_count(), inserted.cells().root().child_count());

    // Out of order: the collected cells are flushed, the rest inserted singly; duplicates of
    // flushed cells are still found.
    std::vector<CellPosition> shuffled = positions;
    // The first 500 of the 730 positions stay in order and the other 230 are shuffled, so the
    // loader starts in bulk and has to change over midway.
    std::mt19937 random(7);
    std::shuffle(shuffled.begin() + 500, shuffled.end(), random);
    Sheet mixed = new_sheet(1, "Data");
    SheetCellLoader loader(mixed);
    for (auto [r, c] : shuffled)
        ASSERT_TRUE(loader.insert_new_cell(r, c, number(r * 100.0 + c), {}));
    EXPECT_FALSE(loader.insert_new_cell(1, 1, number(0), {}));
    // This loader is still alive when the sheet is compared, so the hand-over has to be asked for.
    loader.finish();
    EXPECT_EQ(cells_digest(mixed), cells_digest(inserted));
    EXPECT_EQ(mixed.used_range(), inserted.used_range());
}

// How many of the store's leaves keep their keys implied by the block their cells fill,
// and how many store them.
std::pair<std::size_t, std::size_t> leaf_forms(
    const gridmint::calculation::persistent_store::RadixNode<CellRecord>& node) {
    // A leaf counts as one in either the first number (keys implied) or the second (keys stored);
    // inner nodes add up the pairs of their children.
    if (node.is_leaf()) return node.entries().keys_implied() ? std::pair{1, 0} : std::pair{0, 1};
    std::pair<std::size_t, std::size_t> forms{0, 0};
    for (const auto& child : node.children()) {
        const auto below = leaf_forms(*child);
        forms.first += below.first;
        forms.second += below.second;
    }
    return forms;
}

// Cells that fill blocks of rows (one column, a few columns, ten, a block cut short by a
// hole, a column of 300 rows crossing leaves) are stored without their keys. Every read
// (single, by cursor, in order), every digest, snapshot and edit answers as for cells
// stored one by one: checked against a map over random blocks, holes and edits.
TEST(SheetCellLoader, BlocksOfCellsReadAndEditAsCellsStoredOneByOne) {
    using Cells = std::map<CellPosition, double>;
    // Checks one sheet against a map in three ways: a walk of the store, single lookups and a
    // cursor. The row and column limits should lie past the last cells, so that empty positions
    // are asked for as well.
    auto expect_reads = [](const Sheet& sheet, const Cells& cells, std::uint32_t last_row,
                           std::uint32_t last_column, const std::string& what) {
        ASSERT_EQ(sheet.cell_count(), cells.size()) << what;
        Cells walked;
        gridmint::calculation::persistent_store::RadixIter<CellRecord> walk(sheet.cells());
        while (auto item = walk.next()) {
            const CellPosition position = cell_position(item->key);
            // Order has to be checked before the position goes into the map, since the map sorts
            // its keys and would hide a walk that came out of order.
            EXPECT_TRUE(walked.empty() || walked.rbegin()->first < position) << what;
            walked[position] = item->value.content.as_literal().as_number();
        }
        EXPECT_EQ(walked, cells) << what;
        Sheet::CellCursor cursor(sheet);
        for (std::uint32_t r = 1; r <= last_row; ++r)
            for (std::uint32_t c = 1; c <= last_column; ++c) {
                auto found = cells.find({r, c});
                const CellRecord* single = sheet.cell(r, c);
                const CellRecord* scanned = cursor.cell(r, c);
                // Both lookups must give the same pointer, which also covers nullptr for both at
                // an empty position.
                ASSERT_EQ(single, scanned) << what << " R" << r << "C" << c;
                ASSERT_EQ(single != nullptr, found != cells.end()) << what << " R" << r << "C" << c;
                if (single != nullptr) {
                    EXPECT_EQ(single->content.as_literal().as_number(), found->second) << what;
                }
            }
    };
    auto one_by_one = [](const Cells& cells, std::mt19937& random) {
        std::vector<std::pair<CellPosition, double>> shuffled(cells.begin(), cells.end());
        // Shuffling keeps the cells from arriving in the order a loader would see, so an equal
        // digest shows that the order of edits leaves no trace.
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        Sheet sheet = new_sheet(1, "Data");
        for (const auto& [position, value] : shuffled)
            sheet.set_cell(position.first, position.second, number(value), {});
        return sheet;
    };
    auto loaded = [](const Cells& cells) {
        Sheet sheet = new_sheet(1, "Data");
        SheetCellLoader loader(sheet);
        // The map iterates in row-major order, which is the order the loader can build in bulk.
        for (const auto& [position, value] : cells)
            EXPECT_TRUE(loader.insert_new_cell(position.first, position.second, number(value), {}));
        loader.finish();
        return sheet;
    };

    std::size_t implied_leaves = 0;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        Cells cells;
        std::uint32_t row = 1;
        for (int block = 0; block < 12; ++block) {
            // The widest block starting at the last possible column, 6, ends at column 21, so the
            // limit of 24 used below leaves empty columns to probe.
            const std::uint32_t widths[] = {1, 5, 10, 3, 16};
            const std::uint32_t width = widths[random() % 5];
            const std::uint32_t first_column = 1 + random() % 6;
            const std::uint32_t rows = block == 5 ? 300 : 1 + random() % 40;
            // About one block in three has holes, each of its cells then being left out with a
            // chance of 1 in 50. Block 5 is the long one with 300 rows.
            const bool holed = random() % 3 == 0;
            for (std::uint32_t r = 0; r < rows; ++r)
                for (std::uint32_t c = 0; c < width; ++c)
                    if (!holed || random() % 50 != 0)
                        cells[{row + r, first_column + c}] = row * 100.0 + r + c / 100.0;
            // Moves on by the block's height plus 0 to 2 rows: with 0 the next block follows
            // directly, otherwise empty rows lie between them.
            row += rows + random() % 3;
        }
        const std::uint32_t last_row = row + 2;
        const std::uint32_t last_column = 24;
        const std::string what = "seed " + std::to_string(seed);

        Sheet sheet = loaded(cells);
        // Summed over the six seeds and checked at the end. Without it the test could pass with no
        // leaf in the implied form, and that form would go untested.
        implied_leaves += leaf_forms(sheet.cells().root()).first;
        expect_reads(sheet, cells, last_row, last_column, what + " loaded");
        EXPECT_EQ(cells_digest(sheet), cells_digest(one_by_one(cells, random))) << what;

        // Edits while a snapshot is kept: values replaced, cells added in and around blocks,
        // cells removed.
        const Sheet snapshot = sheet;
        Cells edited = cells;
        for (int step = 0; step < 150; ++step) {
            const CellPosition position{1 + random() % last_row, 1 + random() % last_column};
            // Runs from -1 to -150, while loaded values are positive, so an edited value cannot be
            // mistaken for an old one or for another edit.
            const double value = -step - 1.0;
            switch (random() % 3) {
                case 0: {
                    // The nearest stored cell gets a new value.
                    auto near = edited.lower_bound(position);
                    // Past the last stored cell there is nothing to change, and the step makes no
                    // edit.
                    if (near == edited.end()) break;
                    near->second = value;
                    sheet.set_cell(near->first.first, near->first.second, number(value), {});
                    break;
                }
                case 1:
                    edited[position] = value;
                    sheet.set_cell(position.first, position.second, number(value), {});
                    break;
                default: {
                    auto near = edited.lower_bound(position);
                    if (near == edited.end()) break;
                    EXPECT_TRUE(sheet.remove_cell(near->first.first, near->first.second)) << what;
                    // The map entry goes last, because the sheet call above still reads the
                    // position through this iterator.
                    edited.erase(near);
                }
            }
        }
        expect_reads(sheet, edited, last_row, last_column, what + " edited");
        expect_reads(snapshot, cells, last_row, last_column, what + " snapshot");
        // Loading the edited cells afresh must give the same digest, so the edits may leave no
        // trace of how the store got there.
        EXPECT_EQ(cells_digest(sheet), cells_digest(loaded(edited))) << what;
        EXPECT_EQ(cells_digest(snapshot), cells_digest(one_by_one(cells, random))) << what;

        // A value changed in place on a copy of the store leaves the sheet's own store alone.
        CellStore store = snapshot.cells();
        const auto& [first, first_value] = *cells.begin();
        // Gives a pointer for writing into this copy's record. The copy starts out with the same
        // content as the snapshot's store, so any node shared between them has to be separated
        // before the pointer is handed out.
        CellRecord* changed = store.value_for_change(cell_key(first.first, first.second));
        ASSERT_NE(changed, nullptr) << what;
        changed->content = number(1e9);
        // The snapshot must still read the loaded value, while the lookup in the copy below finds
        // the new one.
        EXPECT_EQ(snapshot.cell(first.first, first.second)->content.as_literal().as_number(),
                  first_value)
            << what;
        EXPECT_EQ(gridmint::calculation::persistent_store::radix_get(
                      store.root(), cell_key(first.first, first.second))
                      ->content.as_literal()
                      .as_number(),
                  1e9)
            << what;
    }
    EXPECT_GT(implied_leaves, 20U) << "the blocks are stored without their keys";
}

}  // namespace
