/*
 * Checks the limits of a targeted calculation and the validation that turns requested rectangles
 * into a set of cells. Limits are created first, and a zero in any of them is refused.
 * validate_targets then takes a workbook, the rectangles, the limits and a cancellation token, and
 * returns either the distinct cells or the first error it meets. The cases fix the order of those
 * checks as well as their outcome, so moving one check ahead of another can change the error
 * reported.
 */
#include "calculation/targeted/targets.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../eval/eval_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::targeted;
using gridmint::calculation::eval::testing::build_book;
using Kind = TargetCalculationErrorKind;

TEST(TargetLimits, EveryLimitMustBeNonZero) {
    struct Case {
        std::uint64_t targets, result_cells, evaluated;
        bool valid;
    };
    // One valid set, then the same set with a single field at zero, so each limit is shown to be
    // refused by itself.
    for (const Case& c :
         {Case{1, 1, 1, true}, Case{0, 1, 1, false}, Case{1, 0, 1, false}, Case{1, 1, 0, false}}) {
        auto limits = TargetCalculationLimits::create(c.targets, c.result_cells, c.evaluated);
        ASSERT_EQ(limits.has_value(), c.valid) << c.targets << c.result_cells << c.evaluated;
        if (!c.valid) {
            EXPECT_EQ(limits.error(), Kind::InvalidLimits);
        }
    }
    EXPECT_EQ(gridmint::base::error_code(Kind::InvalidLimits), "calculation.target.invalid_limits");
    EXPECT_EQ(gridmint::base::error_message(Kind::StaleResult),
              "targeted calculation no longer matches the session state");
}

// One call and its outcome. When `error` is set, `cells` is not looked at.
struct ValidationCase {
    const char* why;
    std::vector<RequestedTarget> targets;
    TargetCalculationLimits limits;
    bool cancelled;
    std::optional<Kind> error;
    std::size_t cells;
};

TEST(TargetValidation, ChecksInOrderAndCountsDistinctCells) {
    // Sheets with ids 1 and 2.
    const auto book = build_book({}, {}, {"Sheet1", "Other"});
    const TargetCalculationLimits roomy{2, 6, 10};
    // Sheet id, first row, first column, last row, last column, with both ends included: rows 1 to
    // 3 by columns 1 to 2.
    const RequestedTarget a1_b3{1, 1, 1, 3, 2};  // six cells
    const RequestedTarget b2_c3{1, 2, 2, 3, 3};  // four cells, two shared with a1_b3
    const RequestedTarget on_two{2, 1, 1, 1, 1};
    const RequestedTarget unknown{9, 1, 1, 1, 1};
    // The union of a1_b3 and b2_c3 is 6 + 4 - 2 = 8 cells, so a limit of 8 passes and 7 fails.
    // Several valid cases set the third limit to 1 and still return 6 to 8 cells, so validation
    // does not apply that limit. Three unknown sheets report the target limit and not
    // SheetNotFound, because the number of rectangles is checked first.
    const std::vector<ValidationCase> cases = {
        {"cancelled before anything, even with no targets", {}, roomy, true, Kind::Cancelled, 0},
        {"no targets", {}, roomy, false, Kind::EmptyTargets, 0},
        {"one rectangle more than max_targets, before any sheet is looked up",
         {unknown, unknown, unknown},
         roomy,
         false,
         Kind::TargetLimitExceeded,
         0},
        {"exactly max_targets rectangles", {a1_b3, on_two}, {2, 7, 1}, false, std::nullopt, 7},
        {"a rectangle of exactly max_result_cells", {a1_b3}, roomy, false, std::nullopt, 6},
        {"a rectangle one cell over", {a1_b3}, {2, 5, 1}, false, Kind::TargetLimitExceeded, 0},
        {"overlapping cells count once", {a1_b3, b2_c3}, {2, 8, 1}, false, std::nullopt, 8},
        {"the union over max_result_cells",
         {a1_b3, b2_c3},
         {2, 7, 1},
         false,
         Kind::TargetLimitExceeded,
         0},
        {"an unknown sheet after valid rectangles",
         {a1_b3, unknown},
         roomy,
         false,
         Kind::SheetNotFound,
         0},
    };
    for (const ValidationCase& c : cases) {
        auto token = CancellationToken::create();
        // Cancelled before the call, so the outcome does not depend on timing.
        if (c.cancelled) token->cancel();
        auto cells = validate_targets(book, c.targets, c.limits, *token);
        if (c.error) {
            // An assertion that ends the test here, because reading the error of a successful
            // result would not be valid.
            ASSERT_FALSE(cells.has_value()) << c.why;
            EXPECT_EQ(cells.error(), *c.error) << c.why;
        } else {
            ASSERT_TRUE(cells.has_value()) << c.why;
            EXPECT_EQ(cells->size(), c.cells) << c.why;
        }
    }
}

TEST(TargetValidation, CellsAreOrderedBySheetIdRowAndColumn) {
    const auto book = build_book({}, {}, {"Sheet1", "Other"});
    auto token = CancellationToken::create();
    // The rectangles are given out of order, sheet 2 first and row 2 before row 1, so returning
    // them as requested would fail. The second one covers A2 and B2, which makes four cells from
    // three rectangles.
    auto cells = validate_targets(
        book, std::vector<RequestedTarget>{{2, 1, 1, 1, 1}, {1, 2, 1, 2, 2}, {1, 1, 2, 1, 2}},
        {3, 10, 1}, *token);
    ASSERT_TRUE(cells.has_value());
    // Copied into a vector so that the order of iteration is compared too, not just the members.
    EXPECT_EQ(std::vector<TargetCell>(cells->begin(), cells->end()),
              (std::vector<TargetCell>{{1, 1, 2}, {1, 2, 1}, {1, 2, 2}, {2, 1, 1}}));
}

}  // namespace
