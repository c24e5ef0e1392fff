#include "workbook/formula_arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "workbook/cell.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

namespace arena = gridmint::workbook::formula_arena;
using namespace gridmint::workbook;
using gridmint::workbook::testing::new_sheet;

// Blocks of every size, released in random order and cut again while others live: no
// two live blocks overlap (each keeps the bytes written into it), a released block is
// handed out again before fresh space, and slabs whose blocks are all released go back.
TEST(FormulaArena, BlocksKeepTheirBytesAndReleasedSpaceIsReusedOrReturned) {
    const arena::Usage before = arena::usage();
    std::mt19937 random(5);
    struct Live {
        unsigned char* block;
        std::size_t size;
        unsigned char fill;
    };
    std::vector<Live> live;
    auto cut = [&](std::size_t size) {
        auto* block = static_cast<unsigned char*>(arena::allocate(size));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
        const auto fill = static_cast<unsigned char>(random());
        std::memset(block, fill, size);
        live.push_back({block, size, fill});
    };
    auto check_and_release = [&](std::size_t index) {
        const Live taken = live[index];
        ASSERT_TRUE(std::all_of(taken.block, taken.block + taken.size,
                                [&](unsigned char c) { return c == taken.fill; }))
            << "a block of " << taken.size << " bytes was overwritten";
        arena::release(taken.block, taken.size);
        live[index] = live.back();
        live.pop_back();
    };
    for (int i = 0; i < 20000; ++i) cut(1 + random() % arena::max_block);
    const std::size_t slabs_at_peak = arena::usage().slabs;
    EXPECT_EQ(arena::usage().live_blocks, before.live_blocks + live.size());
    // Churn: half go, as many come, of sizes already met.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 10000; ++i) {
            const std::size_t index = random() % live.size();
            sizes.push_back(live[index].size);
            check_and_release(index);
        }
        for (std::size_t size : sizes) cut(size);
    }
    EXPECT_LE(arena::usage().slabs, slabs_at_peak + 1) << "released blocks were not reused";
    while (!live.empty()) check_and_release(random() % live.size());
    const arena::Usage after = arena::usage();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_LE(after.slabs, before.slabs + 1) << "only the slab blocks are cut from may stay";
}

// Formula objects in the arena live as long as their last holder: copies, snapshots of a
// sheet, changes made in place or by a new object, formulas replaced and removed. When
// every holder is gone, no block is left; texts too long for the arena live on the heap.
TEST(FormulaArena, FormulaObjectsLiveAsLongAsTheirLastHolder) {
    const arena::Usage before = arena::usage();
    const std::string long_text = "SUM(" + std::string(400, '1') + ")";
    {
        Sheet sheet = new_sheet(1, "S");
        FormulaFields saved;
        saved.source_value = SourceValueState::saved_value(CellValue::text("cached"));
        for (std::uint32_t row = 1; row <= 2000; ++row) {
            sheet.set_cell(row, 1,
                           CellContent::formula(FormulaFields{}, "A" + std::to_string(row) + "*2"),
                           {});
            sheet.set_cell(row, 2, CellContent::formula(saved, row % 100 == 0 ? long_text : "B1"),
                           {});
        }
        EXPECT_EQ(arena::usage().live_blocks, before.live_blocks + 2000 + 1980);
        const Sheet snapshot = sheet;
        for (std::uint32_t row = 1; row <= 2000; row += 2) {
            sheet.set_cell(row, 1, CellContent::literal(CellValue::number(row)), {});
            sheet.remove_cell(row, 2);
        }
        FormulaCell changed = snapshot.cell(4, 1)->content.as_formula();
        changed.set_always_calculate(true);  // shared with the snapshot: a new object
        FormulaCell own = FormulaCell::make("C1", {});
        own.set_always_calculate(true);  // in place
        own.set_source_value(
            SourceValueState::saved_value(CellValue::number(3)));  // the word comes: a new object
        EXPECT_EQ(snapshot.cell(4, 1)->content.as_formula().always_calculate(), false);
        EXPECT_EQ(changed.text(), "A4*2");
        EXPECT_EQ(own.text(), "C1");
        EXPECT_EQ(own.source_value(), SourceValueState::saved_value(CellValue::number(3)));
        EXPECT_EQ(snapshot.cell(100, 2)->content.as_formula().text(), long_text);
        EXPECT_EQ(snapshot.cell(101, 2)->content.as_formula().source_value().saved.as_text(),
                  "cached");
        EXPECT_EQ(sheet.cell(2, 2)->content.as_formula().text(), "B1");
    }
    const arena::Usage after = arena::usage();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
}

}  // namespace
