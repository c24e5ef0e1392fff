#include "calculation/eval/result_value_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "calculation/eval/context.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using Table = ResultValueTable<CellKey, CellKeyHash>;

// A value of every kind the table encodes apart: numbers, texts (empty and long ones),
// logicals, every error kind it can meet, and blank.
EvalValue value_of(std::mt19937& random, int step) {
    switch (random() % 6) {
        case 0:
            return EvalValue::number(static_cast<double>(step) / 7.0 - 100.0);
        case 1:
            return EvalValue::text(random() % 4 == 0
                                       ? std::string()
                                       : std::string(random() % 40, 'a') + std::to_string(step));
        case 2:
            return EvalValue::logical(random() % 2 == 0);
        case 3:
            return EvalValue::error(random() % 2 == 0 ? CalculationErrorKind::Div0
                                                      : CalculationErrorKind::Unsupported);
        case 4:
            return EvalValue::blank();
        default:
            return EvalValue::number(-0.0);
    }
}

// Writes, overwrites and erasures of every kind over a few tiles, checked against an
// ordered map after each step and by a walk at the end: a text overwritten by another
// value, or erased, must not leave its characters to a later text of another cell.
TEST(ResultValueTable, AgreesWithAnOrderedMapUnderWritesAndErasures) {
    Table table;
    std::map<CellKey, EvalValue> expected;
    std::mt19937 random(5);
    for (int step = 0; step < 20000; ++step) {
        const CellKey key{random() % 2, static_cast<std::uint32_t>(random() % 20),
                          static_cast<std::uint32_t>(random() % 20)};
        switch (random() % 4) {
            case 0:
            case 1: {
                EvalValue value = value_of(random, step);
                EXPECT_EQ(table.insert_or_assign(key, value), !expected.contains(key));
                expected.insert_or_assign(key, std::move(value));
                break;
            }
            case 2:
                EXPECT_EQ(table.erase(key), expected.erase(key));
                break;
            default: {
                const Table::Found found = table.lookup(key);
                auto wanted = expected.find(key);
                ASSERT_EQ(static_cast<bool>(found), wanted != expected.end());
                if (!found) break;
                EXPECT_EQ(found.value(), wanted->second);
                EXPECT_EQ(found.is_number(), wanted->second.is_number());
                if (found.is_number()) {
                    EXPECT_EQ(std::signbit(found.number()),
                              std::signbit(wanted->second.as_number()));
                }
            }
        }
        ASSERT_EQ(table.size(), expected.size());
    }
    const std::map<CellKey, EvalValue> listed(table.begin(), table.end());
    EXPECT_EQ(listed, expected);
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(table.at(key), value);
        EXPECT_TRUE(table.contains(key));
        ASSERT_NE(table.find(key), table.end());
        EXPECT_EQ(table.find(key)->first, key);
    }
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.begin(), table.end());
    EXPECT_FALSE(table.lookup({0, 1, 1}));
}

}  // namespace
