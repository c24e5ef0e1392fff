#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "calculation/eval/context.hpp"

namespace {

using gridmint::calculation::eval::CellKey;
using gridmint::calculation::eval::CellKeyHash;

struct Coordinates {
    std::uint64_t sheet;
    std::uint32_t row;
    std::uint32_t column;
};

// Cells on both sides of where one field's bits end and the next one's begin, the corners
// of the grid, and the bounds callers build with UINT32_MAX and UINT64_MAX (one per field,
// since saturated bounds of one field are equal keys).
const std::vector<Coordinates> kCells = {
    {0, 0, 0},
    {0, 1, 1},
    {0, 1, 16384},
    {0, 1, UINT32_MAX},  // after every column of row 1
    {0, 2, 1},
    {0, 0xFFFF, 16384},
    {0, 0x10000, 1},
    {0, 1048576, 1},
    {0, 1048576, 16384},
    {0, UINT32_MAX, 0},  // after every row of sheet 0
    {1, 1, 1},
    {1, 0x10000, 0xFFFF},
    {255, 1048576, 16384},
    {256, 1, 1},
    {65535, 7, 3},
    {65536, 7, 3},
    {CellKey::kSheetLimit - 1, 1048576, 16384},
    {UINT64_MAX, 0, 0},  // after every sheet
};

TEST(CellKey, OrdersAndEqualsAsItsCoordinates) {
    for (const Coordinates& a : kCells) {
        const CellKey ka{a.sheet, a.row, a.column};
        for (const Coordinates& b : kCells) {
            const CellKey kb{b.sheet, b.row, b.column};
            SCOPED_TRACE(testing::Message() << a.sheet << "/" << a.row << "/" << a.column << " vs "
                                            << b.sheet << "/" << b.row << "/" << b.column);
            const auto expected =
                std::tuple(a.sheet, a.row, a.column) <=> std::tuple(b.sheet, b.row, b.column);
            EXPECT_EQ(ka <=> kb, expected);
            EXPECT_EQ(ka == kb, expected == 0);
            if (ka == kb) {
                EXPECT_EQ(CellKeyHash{}(ka), CellKeyHash{}(kb));
            }
        }
    }
}

TEST(CellKey, KeepsTheCoordinatesOfEveryCell) {
    for (const Coordinates& c : kCells) {
        if (c.sheet >= CellKey::kSheetLimit || c.row > 1048576 || c.column > 16384) continue;
        const CellKey key{c.sheet, c.row, c.column};
        EXPECT_EQ(key.sheet, c.sheet);
        EXPECT_EQ(key.row, c.row);
        EXPECT_EQ(key.column, c.column);
    }
}

// A field read in arithmetic is an int: the keys built from it are the ones 32-bit
// coordinates give, a step before row or column 0 being a bound after every cell.
TEST(CellKey, KeysBuiltFromFieldArithmeticAreThoseOfUnsignedCoordinates) {
    const CellKey first{3, 0, 0};
    const CellKey before_row{first.sheet, first.row - 1, first.column};
    EXPECT_EQ(before_row, (CellKey{3, UINT32_MAX, 0}));
    EXPECT_GT(before_row, (CellKey{3, 1048576, 16384}));
    EXPECT_LT(before_row, (CellKey{4, 0, 0}));
    const CellKey before_column{first.sheet, first.row, first.column - 1};
    EXPECT_EQ(before_column, (CellKey{3, 0, UINT32_MAX}));
    const CellKey next{first.sheet + 1, first.row + 1, first.column + 2};
    EXPECT_EQ(next, (CellKey{4, 1, 2}));
}

}  // namespace
