/*
 * Checks calculation of chosen target cells, where the engine works out which other cells must be
 * evaluated first. Most tests hand cell specs and A1 addresses to run, which builds the workbook,
 * evaluates the targets and returns model and outcome together. A test then asserts that the
 * outcome holds a value and compares cells, read by address, with an expected value or unavailable
 * reason. The evaluation and parse counts show how much work was done, which the cell values alone
 * would not reveal.
 */
#include "calculation/eval/targeted/evaluate_targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/targeted/closure.hpp"
#include "calculation/session/targeted.hpp"
#include "calculation/store/storable_result.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::testing;
using namespace gridmint::calculation::eval::targeted;
using gridmint::workbook::CellValue;
using Reason = UnavailableReason;
namespace wt = gridmint::workbook::testing;

// The numbers are positional; the third caps evaluations, as the {1, 10, 3} and {1, 10, 2} runs
// further down show.
const TargetCalculationLimits kRoomy{100, 1000, 1000};

TargetCell cell_of(const std::string& a1, std::uint32_t sheet_id = 1) {
    CellKey k = key(a1);
    return {sheet_id, k.row, k.column};
}

// The model sits on the heap, so moving a TargetRun out of run leaves the evaluated workbook at
// the same address.
struct TargetRun {
    std::unique_ptr<gridmint::workbook::WorkbookModel> model;
    std::expected<TargetCalculationResult, TargetCalculationErrorKind> result;

    // Assert result.has_value() before calling this: operator-> on an expected that holds an error
    // is undefined behaviour.
    const store::CalculatedResult& at(const std::string& a1) const {
        return result->cells.at(cell_of(a1));
    }
};

TargetRun run(const std::vector<CellSpec>& cells, const std::vector<std::string>& targets,
              TargetCalculationLimits limits = kRoomy, CalculationOptions options = {},
              std::vector<gridmint::workbook::DefinedName> names = {}) {
    TargetRun r;
    r.model =
        std::make_unique<gridmint::workbook::WorkbookModel>(build_book(cells, std::move(names)));
    TargetSet set;
    for (const auto& a1 : targets) set.insert(cell_of(a1));
    auto token = CancellationToken::create();
    // The token is local and is not cancelled here, so a test of cancellation has to call
    // evaluate_targets itself.
    r.result =
        evaluate_targets(*r.model, set, options, limits, *token, session::evaluate_target_cell);
    return r;
}

store::CalculatedResult number(double value) {
    return CellValue::number(value);
}
// The detail carries the name of the exceeded limit, such as "max_dependency_edges"; it stays
// empty for a reason like a cycle.
store::CalculatedResult unavailable(Reason reason,
                                    std::optional<std::string> detail = std::nullopt) {
    return store::UnavailableResult::create(reason, std::move(detail));
}

TEST(TargetedEvaluation, EvaluatesOnlyWhatTheTargetsNeed) {
    // A1 needs B1 and C1; D1 is never reached.
    TargetRun r = run({formula("A1", "B1+1"), formula("B1", "C1*2"), formula("C1", "3"),
                       formula("D1", "1/0"), value("E1", 5), text("E2", "x")},
                      {"A1", "E1", "E2", "F9"});
    ASSERT_TRUE(r.result.has_value());
    // C1 is 3, B1 is 3 * 2 = 6, so A1 is 6 + 1 = 7.
    EXPECT_EQ(r.at("A1"), number(7));
    EXPECT_EQ(r.at("E1"), number(5));
    EXPECT_EQ(r.at("E2"), store::CalculatedResult{CellValue::text("x")});
    EXPECT_EQ(r.at("F9"), store::CalculatedResult{CellValue()});
    // A1, B1 and C1 count; the constants E1 and E2 and the empty F9 do not. Evaluating D1 as well
    // would give 4.
    EXPECT_EQ(r.result->evaluated_count, 3u);
    EXPECT_EQ(r.result->parsed_formula_count, 3u);
    // The four targets are listed; B1 and C1 were evaluated on the way but are not reported.
    EXPECT_EQ(r.result->cells.size(), 4u);
    EXPECT_EQ(r.result->status, 7);

    TargetRun constants = run({value("A1", 1)}, {"A1", "B1"});
    ASSERT_TRUE(constants.result.has_value());
    EXPECT_EQ(constants.result->evaluated_count, 0u);
    EXPECT_EQ(constants.result->parsed_formula_count, 0u);
}

TEST(TargetedEvaluation, SpillMembersReportTheirElements) {
    // Recorded: the anchor is evaluated once, the member reports its element.
    TargetRun recorded = run(
        {dynamic_array_cell("A1", "SEQUENCE(3)", range_of("A1", "A3")), value("A2", 99)}, {"A2"});
    ASSERT_TRUE(recorded.result.has_value());
    // The second element of SEQUENCE(3) wins over the 99 stored in A2.
    EXPECT_EQ(recorded.at("A2"), number(2));
    EXPECT_EQ(recorded.result->evaluated_count, 1u);

    // Not recorded: the first pass finds the range, the second reports the members, and
    // the anchor counts two evaluations.
    TargetRun found = run({dynamic_array_cell("A1", "SEQUENCE(3)")}, {"A1", "A2", "A3"});
    ASSERT_TRUE(found.result.has_value());
    EXPECT_EQ(found.at("A1"), number(1));
    EXPECT_EQ(found.at("A2"), number(2));
    EXPECT_EQ(found.at("A3"), number(3));
    EXPECT_EQ(found.result->evaluated_count, 2u);
    EXPECT_EQ(found.result->parsed_formula_count, 1u);

    // A formula inside a recorded spill range stands for itself: the anchor, evaluated to
    // know whether it covers the cell, cannot spill over it.
    TargetRun owned =
        run({dynamic_array_cell("B1", "SEQUENCE(2)", range_of("B1", "B2")), formula("B2", "100")},
            {"B1", "B2"});
    ASSERT_TRUE(owned.result.has_value());
    // B2 holds a formula of its own, so the two-element array has no room and the anchor reports
    // the spill error instead of its first element.
    EXPECT_EQ(owned.at("B1"),
              store::CalculatedResult{CellValue::error(gridmint::workbook::ErrorValue::Spill)});
    EXPECT_EQ(owned.at("B2"), number(100));

    // A reader of an area depends on the anchor of every spill range the area touches.
    TargetRun reader = run({dynamic_array_cell("B1", "SEQUENCE(2)", range_of("B1", "B2")),
                            value("B2", 7), formula("A1", "1"), formula("C1", "SUM(A1:B2)")},
                           {"C1"});
    ASSERT_TRUE(reader.result.has_value());
    // A1 is 1, A2 is empty, and B1 and B2 are the elements 1 and 2, which makes 4. Using the 7
    // stored in B2 would give 9.
    EXPECT_EQ(reader.at("C1"), number(4));
    EXPECT_EQ(reader.result->evaluated_count, 3u);
}

TEST(TargetedEvaluation, CyclesAndTheirReaders) {
    TargetRun r =
        run({formula("A1", "B1"), formula("B1", "A1"), formula("C1", "A1+1"), formula("D1", "D1")},
            {"A1", "B1", "C1", "D1"});
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.at("A1"), unavailable(Reason::CircularReference));
    EXPECT_EQ(r.at("B1"), unavailable(Reason::CircularReference));
    // C1 reads the cycle without being part of it, so its reason differs from that of A1 and B1.
    EXPECT_EQ(r.at("C1"), unavailable(Reason::BlockedByUpstream));
    EXPECT_EQ(r.at("D1"), unavailable(Reason::CircularReference));
    EXPECT_EQ(r.result->evaluated_count, 0u);  // nothing on or behind a cycle is evaluated
}

TEST(TargetedEvaluation, EdgeBudgetMarksTheCellAndItsReaders) {
    CalculationOptions options;
    // Two edges let SUM(B1:B2) through and stop SUM(B1:B3), which needs three.
    options.limits.max_dependency_edges = 2;
    const std::vector<CellSpec> inputs = {formula("B1", "1"), formula("B2", "2"),
                                          formula("B3", "3")};
    auto with = [&](std::vector<CellSpec> more) {
        more.insert(more.end(), inputs.begin(), inputs.end());
        return more;
    };
    TargetRun over = run(with({formula("A1", "SUM(B1:B3)"), formula("C1", "A1")}), {"A1", "C1"},
                         kRoomy, options);
    ASSERT_TRUE(over.result.has_value());
    const auto edges = unavailable(Reason::ResourceLimitExceeded, "max_dependency_edges");
    EXPECT_EQ(over.at("A1"), edges);
    EXPECT_EQ(over.at("C1"), edges);  // it read "#RESOURCE!" of that limit

    TargetRun within = run(with({formula("A1", "SUM(B1:B2)")}), {"A1"}, kRoomy, options);
    ASSERT_TRUE(within.result.has_value());
    EXPECT_EQ(within.at("A1"), number(3));
}

TEST(TargetedEvaluation, RunTimeInputsOverTheBudgetLeaveLaterCellsTheirBudget) {
    // The LAMBDA's INDIRECT cannot be resolved before evaluating: A1 finds B1:B3 only at run
    // time, more than the two edges allowed. C1 comes later and reads two cells.
    CalculationOptions options;
    options.limits.max_dependency_edges = 2;
    TargetRun r = run({formula("A1", "LET(f,LAMBDA(x,SUM(INDIRECT(x))),f(\"B1:B3\"))"),
                       formula("B1", "1"), formula("B2", "2"), formula("B3", "3"),
                       formula("C1", "D1+D2"), formula("D1", "10"), formula("D2", "20")},
                      {"A1", "C1"}, kRoomy, options);
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.at("A1"), unavailable(Reason::ResourceLimitExceeded, "max_dependency_edges"));
    // C1 has two edges of its own, exactly the limit, and gives 10 + 20 = 30. If A1's overrun were
    // charged to it, it would be unavailable too.
    EXPECT_EQ(r.at("C1"), number(30));

    // Within the budget the reader is evaluated again after what it found, and both
    // evaluations count.
    options.limits.max_dependency_edges = 10;
    TargetRun fits = run({formula("A1", "LET(f,LAMBDA(x,SUM(INDIRECT(x))),f(\"B1:B2\"))"),
                          formula("B1", "1"), formula("B2", "2")},
                         {"A1"}, kRoomy, options);
    ASSERT_TRUE(fits.result.has_value());
    EXPECT_EQ(fits.at("A1"), number(3));
    // A1 counts twice, B1 and B2 once.
    EXPECT_EQ(fits.result->evaluated_count, 4u);
}

TEST(TargetedEvaluation, EvaluationAndPreparationLimits) {
    const std::vector<CellSpec> chain = {formula("A1", "B1"), formula("B1", "C1"),
                                         formula("C1", "1")};
    // The chain takes three evaluations, so a limit of 3 is just enough and a limit of 2 fails.
    TargetRun exact = run(chain, {"A1"}, {1, 10, 3});
    ASSERT_TRUE(exact.result.has_value());
    EXPECT_EQ(exact.at("A1"), number(1));
    TargetRun over = run(chain, {"A1"}, {1, 10, 2});
    // Going over this limit fails the whole call, unlike the edge budget, which marks single cells
    // and keeps the other results.
    ASSERT_FALSE(over.result.has_value());
    EXPECT_EQ(over.result.error(), TargetCalculationErrorKind::EvaluationLimitExceeded);
}

TEST(TargetedEvaluation, CancelledTokenReturnsNothing) {
    auto model = build_book({formula("A1", "1")});
    auto token = CancellationToken::create();
    // Cancelling before the call means that even one constant formula yields the error and no
    // cells.
    token->cancel();
    auto result =
        evaluate_targets(model, {cell_of("A1")}, {}, kRoomy, *token, session::evaluate_target_cell);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TargetCalculationErrorKind::Cancelled);
}

TEST(TargetedEvaluation, NameChainsUpToTheNestingDepth) {
    // Link_1 -> Link_2 -> ... -> Link_k -> 1 with k at the limit and one past it.
    for (const int k : {256, 257}) {
        std::vector<gridmint::workbook::DefinedName> names;
        // The last link holds 1, so A1 would be 2 for a chain of either length; the depth alone
        // decides between value and failure.
        for (int i = 1; i <= k; ++i)
            names.push_back(wt::defined_name("Link_" + std::to_string(i), 0,
                                             i < k ? "Link_" + std::to_string(i + 1) : "1"));
        TargetRun r = run({formula("A1", "Link_1+1")}, {"A1"}, kRoomy, {}, names);
        ASSERT_TRUE(r.result.has_value());
        if (k == 256)
            EXPECT_EQ(r.at("A1"), number(2));
        else
            EXPECT_EQ(r.at("A1"),
                      unavailable(Reason::ResourceLimitExceeded, "max_formula_nesting_depth"));
    }
}

TEST(TargetedEvaluation, NamesAndUnparsableFormulas) {
    // The second argument is the scope: 0 for the whole workbook, 1 for the sheet with id 1. A2
    // therefore takes 3 for Rate and gives 3 * 5 = 15, not 10.
    std::vector<gridmint::workbook::DefinedName> names = {wt::defined_name("Self", 0, "Self+1"),
                                                          wt::defined_name("Rate", 0, "2"),
                                                          wt::defined_name("Rate", 1, "3")};
    TargetRun r = run(
        {formula("A1", "Self"), formula("A2", "Rate*B1"), formula("B1", "5"), formula("A3", "1+")},
        {"A1", "A2", "A3"}, kRoomy, {}, names);
    ASSERT_TRUE(r.result.has_value());
    // A name defined through itself is reported as an unsupported name, not as the circular
    // reference that a cell reading itself gets.
    EXPECT_EQ(r.at("A1"), unavailable(Reason::UnsupportedName));
    EXPECT_EQ(r.at("A2"), number(15));  // the sheet's own definition wins
    // std::get throws on the wrong alternative, so this must hold first. Just the reason is
    // compared below; the detail is left open.
    ASSERT_TRUE(std::holds_alternative<store::UnavailableResult>(r.at("A3")));
    EXPECT_EQ(std::get<store::UnavailableResult>(r.at("A3")).reason(), Reason::ParseError);
}

}  // namespace
