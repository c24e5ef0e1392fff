// Random workbooks of filled-down runs of simple arithmetic, comparisons, IF and SUM over
// cells that hold numbers, exact decimals, texts, logicals, errors and blanks, calculated
// twice: with the shapes' compiled programs and with the tree walk alone. Results, exact
// decimals, counters and polls must agree, under both arithmetic semantics, with tight
// cell limits, cycles, and defined names that stand for IF and SUM.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation/eval/orchestration/shape_program.hpp"
#include "calculation/rendering.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::testing;

constexpr std::uint32_t kRows = 20;
constexpr std::uint32_t kDataColumns = 3;  // A to C
constexpr std::uint32_t kColumns = 9;      // formulas in D to I

std::string a1(std::uint32_t row, std::uint32_t column) {
    std::string s;
    syntax::append_column_letters(s, column);
    return s + std::to_string(row);
}

// Writes one formula for the cell (row, column) from a seed that is the same down a run,
// so that the run's cells share a shape; references reach the data columns, the formula
// columns to the left (and now and then to the right, which may close a cycle), the row
// above (running totals) and fixed cells.
class Shape {
public:
    Shape(std::uint32_t seed, bool plain) : seed_(seed), plain_(plain) {}

    std::string at(std::uint32_t row, std::uint32_t column) {
        random_.seed(seed_);
        row_ = row;
        column_ = column;
        return expression(1 + static_cast<int>(seed_ % 3));
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string cell() {
        const int k = pick(1, 12);
        if (k == 1) return "$A$" + std::to_string(pick(1, static_cast<int>(kRows)));
        if (k == 2) return "$B" + std::to_string(row_);
        // The row above, where the first row reads a blank.
        const std::uint32_t row = k == 3 && row_ > 1 ? row_ - 1 : row_;
        if (k == 4 && !plain_) return a1(row, column_ + 1);  // a cell to the right
        // Mostly the results of the formula columns to the left, else a data cell.
        const int formulas = static_cast<int>(column_ - 1 - kDataColumns);
        const int column = formulas > 0 && pick(1, 3) > 1
                               ? static_cast<int>(kDataColumns) + pick(1, formulas)
                               : pick(1, static_cast<int>(kDataColumns));
        return a1(row, static_cast<std::uint32_t>(column));
    }
    std::string block() {
        const bool up = pick(0, 1) == 1;  // drawn at every row, so that later draws agree
        const std::uint32_t top = up && row_ > 2 ? row_ - 2 : row_;
        const auto left = static_cast<std::uint32_t>(pick(1, static_cast<int>(column_ - 1)));
        const auto right = std::min(left + static_cast<std::uint32_t>(pick(0, 2)), column_ - 1);
        if (pick(1, 6) == 1) return "$A$1:$A$" + std::to_string(pick(1, 4));
        return a1(top, left) + ":" + a1(row_, right);
    }
    std::string constant() {
        static const char* constants[] = {"2", "0.1", "0", "1E+308", "-3", "125", "0.5"};
        return constants[pick(0, 6)];
    }
    std::string expression(int depth) {
        const int k = depth == 0 ? pick(1, 3) : pick(1, 20);
        switch (k) {
            case 1:
            case 2:
                return cell();
            case 3:
                return constant();
            case 4:
            case 5:
            case 6: {
                static const char* ops[] = {"+", "-", "*", "/"};
                return expression(depth - 1) + ops[pick(0, 3)] + expression(depth - 1);
            }
            case 7: {
                static const char* comparisons[] = {">", "<", "=", "<>", ">=", "<="};
                std::string condition =
                    expression(depth - 1) + comparisons[pick(0, 5)] + expression(depth - 1);
                if (pick(1, 5) == 1) condition = cell();  // a number as the condition
                std::string text = "IF(" + condition + "," + expression(depth - 1);
                if (pick(1, 4) != 1) text += "," + expression(depth - 1);
                return text + ")";
            }
            case 8:
                return "SUM(" + block() + ")";
            case 9:
                return "SUM(" + cell() + "," + block() + ")";
            case 10:
                return "-" + expression(depth - 1);
            case 11:
                return "(" + expression(depth - 1) + ")";
            case 12:
                return "IF((" + cell() + ">1)," + cell() + "," + cell() + ")";  // the general path
            case 13:
                return "sum(" + cell() + ")";
            case 14:
                return "ABS(" + cell() + ")";  // a call no program makes
            default:
                return expression(depth - 1) + "*" + expression(depth - 1);
        }
    }

    std::uint32_t seed_;
    bool plain_;
    std::mt19937 random_;
    std::uint32_t row_ = 0;
    std::uint32_t column_ = 0;
};

wb::CellContent data(std::mt19937& random) {
    switch (random() % 14) {
        case 0:
            return wt::text("x");
        case 1:
            return wt::text("3");
        case 2:
            return wt::logical(random() % 2 == 0);
        case 3:
            return wt::error(wb::ErrorValue::NA);
        case 4:
            return wt::number(0.1 * static_cast<double>(random() % 7));
        case 5:
            return wt::number(1e308);
        case 6:
            return wt::number(0);
        default:
            return wt::number(static_cast<double>(random() % 200000) - 50000);
    }
}

std::vector<CellSpec> random_cells(std::uint32_t seed, bool plain) {
    std::mt19937 random(seed);
    std::map<std::pair<std::uint32_t, std::uint32_t>, wb::CellContent> cells;
    for (std::uint32_t row = 1; row <= kRows; ++row)
        for (std::uint32_t column = 1; column <= kDataColumns; ++column)
            if (random() % 8 != 0) cells[{row, column}] = data(random);  // some are blank
    for (std::uint32_t column = kDataColumns + 1; column <= kColumns; ++column) {
        // One or two runs down each formula column, and now and then a one-off cell.
        std::uint32_t row = 1;
        while (row <= kRows) {
            Shape shape(static_cast<std::uint32_t>(random()), plain);
            const std::uint32_t length = 3 + random() % 12;
            for (std::uint32_t k = 0; k < length && row <= kRows; ++k, ++row)
                cells[{row, column}] = wt::formula(shape.at(row, column));
        }
        if (random() % 3 == 0) {
            Shape one_off(static_cast<std::uint32_t>(random()), plain);
            const std::uint32_t at = 1 + random() % kRows;
            cells[{at, column}] = wt::formula(one_off.at(at, column));
        }
    }
    std::vector<CellSpec> specs;
    for (auto& [where, content] : cells)
        specs.push_back({"Sheet1", a1(where.first, where.second), content});
    return specs;
}

template <class Map>
auto ordered(const Map& map) {
    return std::map<typename Map::key_type, typename Map::mapped_type>(map.begin(), map.end());
}

struct Calculated {
    std::optional<EvaluationContext> context;
    std::uint64_t polls = 0;
};

// One calculation with the programs on or off; a check that cancels at poll `cancel_at`
// (never for zero) and counts the polls.
Calculated calculate(const wb::WorkbookModel& model, const CalculationOptions& options,
                     bool programs, std::uint64_t cancel_at = 0) {
    Calculated run;
    auto poll = [&] { return ++run.polls == cancel_at; };
    orchestration::use_shape_programs(programs);
    auto context = name_graph::evaluate_name_graph(model, options, CancellationCheck::from(poll));
    orchestration::use_shape_programs(true);
    if (context) run.context = std::move(*context);
    return run;
}

void expect_same(const Calculated& compiled, const Calculated& walked, const std::string& where) {
    EXPECT_EQ(compiled.polls, walked.polls) << where;
    ASSERT_EQ(compiled.context.has_value(), walked.context.has_value()) << where;
    if (!compiled.context) return;
    const EvaluationContext& a = *compiled.context;
    const EvaluationContext& b = *walked.context;
    EXPECT_EQ(ordered(a.results), ordered(b.results)) << where;
    EXPECT_EQ(ordered(a.exact_decimals), ordered(b.exact_decimals)) << where;
    EXPECT_EQ(a.cyclic_cells, b.cyclic_cells) << where;
    EXPECT_EQ(a.evaluated_cells, b.evaluated_cells) << where;
    EXPECT_EQ(a.total_function_iterations, b.total_function_iterations) << where;
    EXPECT_EQ(a.total_fetched_cells, b.total_fetched_cells) << where;
    EXPECT_EQ(a.request_work, b.request_work) << where;
}

// Which shapes get a program: those the walk evaluates to a plain number by the steps a
// program makes, and no other.
TEST(ShapePrograms, CompileTheShapesThatTheWalkAnswersWithAPlainNumber) {
    struct Case {
        const char* formula;
        bool compiled;
        const char* why;
    };
    const Case cases[] = {
        {"A1*2", true, "a product"},
        {"B1+A1", true, "a sum read left to right"},
        {"IF(A1>125000,C1,B1)", true, "IF's direct path"},
        {"SUM(B1:D1)", true, "a sum of a short block"},
        {"-A1/2+sum($A$1,B1:C2)", true, "unary minus, division, SUM of a cell and a block"},
        {"IF(A1>1,B1)", true, "gives up when the condition is false"},
        {"0.1+0.2", false, "two decimals make an exact sum"},
        {"-0.5", false, "the result would carry the literal's decimal"},
        {"A1>1", false, "a logical result"},
        {"(A1>1)*2", false, "a logical operand"},
        {"A1&B1", false, "text"},
        {"ABS(A1)", false, "a call without a direct path"},
        {"IF((A1>1),B1,C1)", false, "a parenthesized argument takes the general path"},
        {"IF(A1>1,,2)", false, "an empty argument"},
        {"SUM(A:A)", false, "a whole column"},
        {"SUM(A1:A100)", false, "too many cells"},
        {"SUM($A1:A3)", false, "a block whose size moves with the cell"},
        {"Sheet1!A1*2", false, "a reference naming a sheet"},
        {"A1%", false, "percent"},
    };
    std::vector<CellSpec> cells;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        cells.push_back(formula(a1(static_cast<std::uint32_t>(i + 1), 6), cases[i].formula));
    const Analysed analysed = analyse(cells);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const FormulaShape* shape =
            parsed_formula_of_cell(analysed.context, key(a1(static_cast<std::uint32_t>(i + 1), 6)));
        ASSERT_NE(shape, nullptr) << cases[i].formula;
        EXPECT_EQ(orchestration::ShapeProgram::compile(analysed.context, *shape).has_value(),
                  cases[i].compiled)
            << cases[i].formula << ": " << cases[i].why;
    }
}

TEST(ShapePrograms, AgreeWithTheTreeWalk) {
    // Names that stand for IF and SUM (a LAMBDA the call invokes) and one that stands for
    // nothing the formulas call.
    const std::vector<std::vector<wb::DefinedName>> name_sets = {
        {},
        {wt::defined_name("Rate", 0, "Sheet1!$A$1")},
        {wt::defined_name("IF", 0, "LAMBDA(c,a,b,a*100+1)"),
         wt::defined_name("SUM", 1, "LAMBDA(x,7)")},
    };
    const std::uint64_t answered_before = orchestration::shape_program_answers();
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        const bool plain = seed % 5 != 0;
        const wb::WorkbookModel model = build_book(random_cells(seed, plain), name_sets[seed % 3]);
        CalculationOptions options;
        if (seed % 2 == 1) options.arithmetic_semantics = ArithmeticSemantics::Ieee754;
        if (seed % 10 == 7) options.limits.max_array_cells = 2;
        if (seed % 10 == 3) {
            options.limits.max_function_iterations = 0;
            options.limits.max_calculation_work = 0;
        }
        const std::string where = "seed " + std::to_string(seed);
        const Calculated compiled = calculate(model, options, true);
        const Calculated walked = calculate(model, options, false);
        expect_same(compiled, walked, where);
        // Cancelled part of the way: both stop at the same poll.
        if (walked.polls > 4) {
            const std::uint64_t at = 1 + seed * 7919 % (walked.polls - 1);
            expect_same(calculate(model, options, true, at), calculate(model, options, false, at),
                        where + " cancelled at poll " + std::to_string(at));
        }
    }
    // Most cells of the runs are answered by their programs.
    EXPECT_GT(orchestration::shape_program_answers() - answered_before, 2500u);
}

}  // namespace
