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
            CellKey key{random() % 2, static_cast<std::uint32_t>(1 + random() % 400), static_cast<std::uint32_t>(1 + random() % 4)};
            if (i % 4 != 0 && !expected.empty()) {  // mostly appends in key order
                key = expected.rbegin()->first;
                ++key.column;
            }
            if (i == 1500) map.seal();
            const SharedFormulaShape& shape = shapes[few_shapes ? random() % 5 : random() % shapes.size()];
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
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), map.begin(), map.end(), [](const auto& a, const auto& b) {
            return a.first == b.first && a.second.get() == b.second.get();
        }));
    }
}

}  // namespace
