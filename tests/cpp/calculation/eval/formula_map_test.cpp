#include "calculation/eval/formula_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "calculation/eval/context.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;

// Cells keep an index into the map's table of shapes: every cell must read back the very
// shape written last for it, through appends, writes out of key order, overwrites and
// erasures, with many more shapes than the map's cache of recent ones (so that shapes
// share cache slots), and a null shape among them.
TEST(ShapeIndexMap, EveryCellReadsTheShapeWrittenForItInKeyOrder) {
    std::vector<SharedFormulaShape> shapes{nullptr};
    for (std::uint32_t i = 0; i < 40; ++i)
        shapes.push_back(std::make_shared<const FormulaShape>(Expr(expr::Omitted{}), i + 1, 1));
    std::mt19937 random(11);
    for (const bool few_shapes : {true, false}) {
        FormulaMap map;
        std::map<CellKey, SharedFormulaShape> expected;
        for (std::uint32_t i = 0; i < 3000; ++i) {
            CellKey key{random() % 2, static_cast<std::uint32_t>(1 + random() % 400),
                        static_cast<std::uint32_t>(1 + random() % 4)};
            if (i % 4 != 0 && !expected.empty()) {  // mostly appends in key order
                key = expected.rbegin()->first;
                ++key.column;
            }
            if (i == 1500) map.seal();
            const SharedFormulaShape& shape =
                shapes[few_shapes ? random() % 5 : random() % shapes.size()];
            if (random() % 12 == 0) {
                EXPECT_EQ(map.erase(key), expected.erase(key));
            } else {
                map.insert_or_assign(key, shape);
                expected.insert_or_assign(key, shape);
            }
        }
        ASSERT_EQ(map.size(), expected.size());
        EXPECT_LE(map.shape_count(), shapes.size());
        auto want = expected.begin();
        for (const auto& [key, shape] : map) {
            ASSERT_NE(want, expected.end());
            EXPECT_EQ(key, want->first);
            EXPECT_EQ(shape.get(), want->second.get());
            ++want;
        }
        EXPECT_EQ(want, expected.end());
        for (const auto& [key, shape] : expected) {
            auto found = map.find(key);
            ASSERT_NE(found, map.end());
            EXPECT_EQ(found->second.get(), shape.get());
            EXPECT_EQ(map.at(key).get(), shape.get());
        }
        EXPECT_EQ(map.find({5, 1, 1}), map.end());
        EXPECT_FALSE(map.contains({5, 1, 1}));
        const FormulaMap copy = map;  // a copy reads the same shapes
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), map.begin(), map.end(),
                               [](const auto& a, const auto& b) {
                                   return a.first == b.first && a.second.get() == b.second.get();
                               }));
    }
}

// A map built in one go reads as the map written cell by cell: the same entries, shapes,
// shape table and packed positions, whether the cells come in key order (packed at the
// end) or not (written one by one, a repeated key keeping its last shape).
TEST(ShapeIndexMap, BuiltInOneGoAsWrittenCellByCell) {
    std::vector<SharedFormulaShape> shapes;
    for (std::uint32_t i = 0; i < 12; ++i)
        shapes.push_back(std::make_shared<const FormulaShape>(Expr(expr::Omitted{}), i + 1, 1));
    std::mt19937 random(5);
    for (const bool in_order : {true, false}) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2500}}) {
            std::vector<std::pair<CellKey, SharedFormulaShape>> cells;
            CellKey key{0, 1, 0};
            for (std::size_t i = 0; i < count; ++i) {  // ascending, with rows and sheets skipped
                key.column += static_cast<std::uint32_t>(1 + random() % 3);
                if (key.column > 20)
                    key = {key.sheet, key.row + static_cast<std::uint32_t>(1 + random() % 3), 1};
                if (random() % 400 == 0)
                    key = {key.sheet + 1, static_cast<std::uint32_t>(1 + random() % 9), 1};
                cells.emplace_back(
                    key, shapes[random() % 3 == 0 ? random() % shapes.size() : i / 300 % 4]);
            }
            if (!in_order && cells.size() > 1) {
                std::shuffle(cells.begin(), cells.end(), random);
                cells.push_back(cells.front());  // a key written twice
                cells.back().second = shapes[7];
            }
            FormulaMap written;
            FormulaMap::Builder builder;
            builder.reserve(cells.size());
            for (const auto& [at, shape] : cells) {
                written.insert_or_assign(at, shape);
                builder.append(at, shape);
            }
            written.seal();
            const FormulaMap built = std::move(builder).finish();
            ASSERT_EQ(built.size(), written.size());
            EXPECT_EQ(built.packed_size(), written.packed_size());
            EXPECT_EQ(built.shape_count(), written.shape_count());
            EXPECT_EQ(static_cast<bool>(built.shared_keys()),
                      static_cast<bool>(written.shared_keys()));
            EXPECT_TRUE(std::equal(built.begin(), built.end(), written.begin(), written.end(),
                                   [](const auto& a, const auto& b) {
                                       return a.first == b.first &&
                                              a.second.get() == b.second.get();
                                   }));
            for (const auto& [at, shape] : cells) {
                EXPECT_EQ(built.at(at).get(), written.at(at).get());
                EXPECT_EQ(built.packed_position(at), written.packed_position(at));
            }
            EXPECT_FALSE(built.contains({9, 1, 1}));
        }
    }
}

}  // namespace
