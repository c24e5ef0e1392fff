// A full pass reads single cells through a cursor that remembers the records it found
// last and stays near them. Random sheets whose formulas read fixed cells beside cells of
// their own rows (numbers, texts, blanks and other formulas) are calculated, and every
// formula evaluated again against the finished results with each cell read from the root
// of the store: both must give the same value and exact decimal.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::testing;

TEST(CellReads, CursorReadsAnswerAsReadsFromTheRoot) {
    std::mt19937 random(7321);
    constexpr int kRows = 40;
    auto column = [&] { return std::string(1, static_cast<char>('A' + random() % 6)); };
    // Formulas read the rows just above their own (no cycle: the pass then reads through
    // the cursor) and the first three rows, which hold values only.
    auto above = [&](int row) {
        return column() + std::to_string(std::max(1, row - 1 - static_cast<int>(random() % 3)));
    };
    std::size_t compared = 0;
    for (int round = 0; round < 40; ++round) {
        // One or two fixed cells a round, read by most formulas, as a column filled down
        // from =$E$1+B1 reads one.
        const std::string fixed_cells[2] = {
            "$" + column() + "$" + std::to_string(1 + random() % 3),
            "$" + column() + "$" + std::to_string(1 + random() % 3)};
        const bool two = round % 2 == 1;
        auto fixed = [&] { return fixed_cells[two ? random() % 2 : 0]; };
        std::vector<CellSpec> cells;
        for (int row = 1; row <= kRows; ++row) {
            for (char c = 'A'; c <= 'F'; ++c) {
                const std::string at = std::string(1, c) + std::to_string(row);
                const std::string a = above(row), b = above(row);
                const unsigned kind = row <= 3 ? random() % 4 : random() % 11;
                switch (kind) {
                    case 0:
                        break;  // blank
                    case 1:
                        cells.push_back(value(at, static_cast<double>(random() % 7) - 2));
                        break;
                    case 2:
                        cells.push_back(value(at, 0.1 * static_cast<double>(random() % 9)));
                        break;
                    case 3:
                        cells.push_back(text(at, random() % 2 ? "4" : "x"));
                        break;
                    case 4:
                        cells.push_back(formula(at, fixed() + "+" + a));
                        break;
                    case 5:
                        cells.push_back(formula(at, a + "-" + fixed()));
                        break;
                    case 6:
                        cells.push_back(formula(at, "SUM(" + a + ":" + b + ")+" + fixed()));
                        break;
                    case 7:
                        cells.push_back(formula(at, "IF(" + a + ">1," + fixed() + "," + b + ")"));
                        break;
                    case 8:
                        cells.push_back(formula(at, fixed() + "&" + a));
                        break;
                    case 9:
                        cells.push_back(value(at, static_cast<double>(random() % 5)));
                        break;
                    default:
                        cells.push_back(formula(at, a + "*2"));
                        break;
                }
            }
        }
        const auto model = build_book(cells);
        const EvaluationContext context =
            name_graph::evaluate_name_graph(model, {}, CancellationCheck::never()).value();
        ASSERT_TRUE(context.formulas) << round;
        ASSERT_TRUE(context.cyclic_cells.empty()) << round;
        for (const auto& [cell, formula] : *context.formulas) {
            EvaluationCounters counters;
            EvaluationFrame frame;
            frame.counters = &counters;
            frame.sheet = cell.sheet;
            frame.row = cell.row;
            frame.column = cell.column;
            frame.shift = formula->shift_at(cell.row, cell.column);
            const expression::EvalResult from_root =
                expression::evaluate_formula_scalar(context, frame, formula->expr);
            // The pass stores a blank result as 0.
            const EvalValue expected =
                from_root.value.is_blank() ? EvalValue::number(0) : from_root.value;
            const auto found = context.results.find(cell);
            ASSERT_NE(found, context.results.end()) << round;
            EXPECT_EQ(found->second, expected)
                << round << " row " << cell.row << " column " << cell.column;
            const auto exact = context.exact_decimals.find(cell);
            const std::optional<Decimal> kept = exact == context.exact_decimals.end()
                                                    ? std::nullopt
                                                    : std::optional<Decimal>(exact->second);
            EXPECT_EQ(kept, expected.is_number() ? from_root.exact : std::nullopt)
                << round << " row " << cell.row << " column " << cell.column;
            ++compared;
        }
    }
    EXPECT_GT(compared, 4000u);
}

}  // namespace
