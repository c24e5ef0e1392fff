#include "calculation/functions/dynamic/let_lambda.hpp"

#include <gtest/gtest.h>

#include <string>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:A3 = 1, 2, 3. Down(n) recurses n times through CHOOSE, which evaluates only
// the branch it picks; Loop never ends.
wb::WorkbookModel lambda_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= 3; ++row) sheet.set_cell(row, 1, wt::number(row), {});
    return wt::build(
        {std::move(sheet)},
        {wt::defined_name("Down", 0, "LAMBDA(n,CHOOSE(1+(n>0),0,Down(n-1)+1))"),
         wt::defined_name("Loop", 0, "LAMBDA(n,Loop(n+1))"), wt::defined_name("k", 0, "100")});
}

std::string let_with_names(int count) {
    std::string formula = "LET(";
    for (int i = 0; i < count; ++i)
        formula += "name_" + std::to_string(i) + "," + std::to_string(i) + ",";
    return formula + "name_1)";
}

TEST(Let, BindsInOrderAndRefusesMalformedCalls) {
    FormulaBook book(lambda_workbook());
    expect_scalars(
        book, {
                  {"LET(x,1,y,x+1,y*2)", num(4)},
                  {"LET(x,1,x,2,x)", err(Kind::Value)},
                  {"LET(x,1)", err(Kind::Value)},
                  {"LET(x,1,y,2)", err(Kind::Value)},
                  {"LET(A1,1,A1)", err(Kind::Value)},
                  {"LET(_xlpm.x,1,x+1)", num(2)},
                  {"LET(x,1,_xlpm.X,2,x)", err(Kind::Value)},  // the same key twice
                  {"LET(a.b,2,a.b*3)", num(6)},
                  {"LET(x,1/0,5)", num(5)},  // an ordinary error is bound, not raised
                  {"LET(x,1/0,x+1)", err(Kind::Div0)},
                  {"LET(x,SEQUENCE(1000,1001),5)", limit_error(CalculationLimitKind::ArrayCells)},
                  {"LET(k,1,k+1)", num(2)},  // a LET name hides a defined name
                  {let_with_names(126), num(1)},
                  {let_with_names(127), limit_error(CalculationLimitKind::LetBindings)},
              });
    // Every name is checked before any value is evaluated.
    EXPECT_EQ(book.scalar("LET(x,SEQUENCE(10),A1,2,x)"), err(Kind::Value));
    EXPECT_EQ(book.counters.function_iterations, 0u);
}

TEST(Lambda, ValuesCallsAndScopes) {
    FormulaBook book(lambda_workbook());
    expect_scalars(
        book, {
                  {"LAMBDA(x,x+1)", err(Kind::Calc)},
                  {"LET(f,LAMBDA(x,x+1),f(2))", num(3)},
                  {"1+LAMBDA(x,x)", err(Kind::Value)},
                  {"LAMBDA(x,x,1)", err(Kind::Value)},
                  {"LET(f,LAMBDA(a.b,1),f(1))", err(Kind::Value)},  // "." is refused in parameters
                  {"LET(f,LAMBDA(a,b,ISOMITTED(b)),f(1,))", logical(true)},
                  {"LET(f,LAMBDA(a,b,ISOMITTED(b)),f(1,2))", logical(false)},
                  {"LET(f,LAMBDA(a,b,a+b),f(1,2))", num(3)},
                  {"LET(f,LAMBDA(a,b,a+b),f(1))", err(Kind::Value)},
                  {"LET(f,LAMBDA(x,5),f(1/0))", err(Kind::Div0)},  // error arguments skip the body
                  {"LET(k,10,f,LAMBDA(x,x+k),f(1))", num(11)},
                  {"LET(f,LAMBDA(x,x+k),LET(k,5,f(1)))",
                   num(101)},  // lexical: the caller's k is not seen
                  {"LET(x,1,ISOMITTED(x))", logical(false)},
                  {"ISOMITTED(zz)", err(Kind::Value)},
                  {"LET(f,LAMBDA(x,A1:A3),SUM(f(0)))", num(6)},
                  {"LET(s,_xleta.SUM,s(A1:A3,4))", num(10)},
                  {"LET(f,LAMBDA(g,g(2)),f(LAMBDA(y,y*3)))", num(6)},
                  {"LAMBDA(x,x*2)(4)", num(8)},
                  {"LET(a,{1,2},a(1))", err(Kind::Value)},  // only callables can be called
                  {"LET(a,1/0,a(1))", err(Kind::Div0)},
              });
}

TEST(Lambda, RecursionEndsAtTheDepthLimit) {
    FormulaBook book(lambda_workbook());
    EXPECT_EQ(book.scalar("Down(255)"), num(255));  // 256 nested invocations
    EXPECT_EQ(book.counters.callable_invocations, 256u);
    EXPECT_EQ(book.scalar("Down(256)"), limit_error(CalculationLimitKind::LambdaDepth));
    EXPECT_EQ(book.counters.callable_invocations, 256u);  // the 257th was refused
    EXPECT_EQ(book.scalar("Loop(1)"), limit_error(CalculationLimitKind::LambdaDepth));
    book.context.options.limits.max_lambda_invocations = 100;
    EXPECT_EQ(book.scalar("Down(150)"), limit_error(CalculationLimitKind::LambdaInvocations));
}

// A LAMBDA that captured many names keeps seeing them through every call of a helper:
// each invocation pushes its parameters onto the shared captured list.
TEST(Lambda, CapturedNamesReachEveryInvocation) {
    FormulaBook book(lambda_workbook());
    std::string formula = "LET(";
    for (int i = 0; i < 120; ++i)
        formula += "val_" + std::to_string(i) + "," + std::to_string(i) + ",";
    formula += "f,LAMBDA(i,j,i+j+val_119),MAKEARRAY(100,100,f))";
    auto array = book.array(formula);
    ASSERT_TRUE(array);
    ASSERT_EQ(array->values.size(), 10000u) << array_text(array);
    EXPECT_EQ(array->values.front(), num(121));
    EXPECT_EQ(array->values.back(), num(319));
    EXPECT_EQ(book.counters.callable_invocations, 10000u);
    EXPECT_EQ(book.counters.callable_depth, 0u);
}

}  // namespace
