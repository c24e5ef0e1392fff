/*
 * Runs LET formulas through let_walk and records each visit, to pin down which names are in scope
 * at each value and at the final expression. The Walk fixture parses a formula, hands the
 * arguments of its outer call to let_walk and keeps two things: the visits in order, and the
 * result, which is empty when the walk ran to its end and an error kind otherwise. The last test
 * needs no walk: it asks for the names that a LET or LAMBDA node binds.
 */
#include "calculation/functions/dynamic/let_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using namespace gridmint::calculation::functions::dynamic;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;
using eval::expression::Binding;

// What the walker saw at one visit: the node's kind, the final flag, and the bound names
// innermost first with the reference or value each holds.
struct Visit {
    ExprKind kind;
    bool final_expression;
    std::vector<std::string> bindings;
};

std::string describe(const Binding& binding) {
    if (const auto* list = std::get_if<runtime::ReferenceList>(&binding.value)) {
        // Anything but exactly one area is reduced to "refs", so front() is reached only when
        // there is an area to read.
        if (!*list || (*list)->size() != 1) return binding.name + "=refs";
        const auto& area = std::get<runtime::SheetArea>((*list)->front());
        // Only the top left corner is printed, so areas that differ just in size read the same
        // here. The sheet is a zero-based index: Sheet2!B1 gives sheet1!R1C2.
        return binding.name + "=sheet" + std::to_string(area.sheet) + "!R" +
               std::to_string(area.range.start_row) + "C" + std::to_string(area.range.start_column);
    }
    return binding.name + "=value";
}

struct Walk {
    FormulaBook book;
    std::vector<Visit> visits;
    std::optional<Kind> result;

    // The formula's root must be a call. `call` refers into `parsed`, which therefore has to stay
    // alive until let_walk returns.
    Walk(wb::WorkbookModel model, const std::string& formula) : book(std::move(model)) {
        ParsedFormula parsed = book.parse(formula);
        const auto& call = parsed.expr.as<expr::Call>();
        result = let_walk(
            book.context, book.frame(), call.args,
            [&](const eval::EvaluationFrame& frame, const Expr& node, bool final_expression) {
                Visit visit{node.kind(), final_expression, {}};
                // The frame holds the innermost binding and each binding links to the one outside
                // it, so the names come out newest first.
                for (const Binding* b = frame.bindings.get(); b != nullptr; b = b->outer.get())
                    visit.bindings.push_back(describe(*b));
                visits.push_back(std::move(visit));
            });
    }
};

wb::WorkbookModel walk_workbook() {
    return wt::build({wt::new_sheet(1, "Sheet1"), wt::new_sheet(2, "Sheet2")},
                     {wt::defined_name("A", 0, "Sheet1!C9")});
}

TEST(LetWalk, ValuesSeeEarlierNamesAndTheFinalExpressionSeesAll) {
    Walk shadow(walk_workbook(), "LET(A,Sheet2!B1,A+1)");
    EXPECT_EQ(shadow.result, std::nullopt);
    ASSERT_EQ(shadow.visits.size(), 2u);
    // A name is not in scope within its own value, so the first value sees nothing.
    EXPECT_TRUE(shadow.visits[0].bindings.empty());
    EXPECT_FALSE(shadow.visits[0].final_expression);
    EXPECT_TRUE(shadow.visits[1].final_expression);
    // The use of A resolves from the binding of Sheet2!B1, not from the defined name.
    EXPECT_EQ(shadow.visits[1].bindings, std::vector<std::string>{"a=sheet1!R1C2"});

    // y is bound to the use of x and still holds the reference B1, not a value read from the cell.
    Walk chain(walk_workbook(), "LET(x,B1,y,x,y)");
    ASSERT_EQ(chain.visits.size(), 3u);
    EXPECT_EQ(chain.visits[1].bindings, std::vector<std::string>{"x=sheet0!R1C2"});
    EXPECT_EQ(chain.visits[2].bindings,
              (std::vector<std::string>{"y=sheet0!R1C2", "x=sheet0!R1C2"}));
}

TEST(LetWalk, MalformedCallsAndFatalValuesShortenTheWalk) {
    Walk repeated(walk_workbook(), "LET(x,1,x,2,x)");
    EXPECT_EQ(repeated.result, Kind::Value);
    EXPECT_TRUE(repeated.visits.empty());

    Walk fatal(walk_workbook(), "LET(x,SEQUENCE(1000,1001),y,B1,y)");
    EXPECT_EQ(fatal.result, resource_limit(CalculationLimitKind::ArrayCells));
    ASSERT_EQ(fatal.visits.size(), 1u);  // the failing value was walked, nothing after it
    EXPECT_EQ(fatal.visits[0].kind, ExprKind::Call);

    // A division by zero is bound like any other value, so both the value and the final expression
    // are visited.
    Walk ordinary(walk_workbook(), "LET(x,1/0,x)");
    EXPECT_EQ(ordinary.result, std::nullopt);
    EXPECT_EQ(ordinary.visits.size(), 2u);
}

TEST(LetWalk, BoundNamesAtLetAndLambdaNodes) {
    FormulaBook book(walk_workbook());
    auto names = [&](const std::string& formula) {
        return bound_names_at(book.context, book.parse(formula).expr);
    };
    // Names come back as keys, in binding order: lower case and without the _xlpm. prefix.
    EXPECT_EQ(names("LET(Total,1,_xlpm.rate,2,Total)"),
              (std::vector<std::string>{"total", "rate"}));
    EXPECT_EQ(names("LAMBDA(x,y,x+y)"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(names("LET(x,1,x,2,x)"), std::nullopt);
    EXPECT_EQ(names("SUM(1,2)"), std::nullopt);
    EXPECT_EQ(let_binding_names(book.context, book.parse("LET(A1,1,2)").expr.as<expr::Call>().args)
                  .error(),
              Kind::Value);
}

}  // namespace
