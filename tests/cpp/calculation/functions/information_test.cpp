/*
 * Checks the functions that classify values and references by evaluating formula strings against a
 * small two-sheet workbook and comparing whole EvalValue results. Each test builds its own Book,
 * whose constructor loads the sample workbook, so a setting changed in one test does not reach the
 * next. Scalar cases run from tables through book.scalar, while array cases go through book.array,
 * where the shape and element order matter too. Classification is also called directly for a
 * resource limit error. The expected values depend on the exact cells of the sample workbook, so
 * changing a cell there can change results in several tests.
 */
#include "calculation/functions/information.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/functions/function_test_support.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::functions;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1 1, A2 "x", B1 =SUM(A1:A2) (no result yet), B2 TRUE, C1 a formula whose text
// is 8192 UTF-16 units long, D1 and D2 formulas with the file format's function prefixes;
// Sheet2: A1 7.
wb::WorkbookModel sample_workbook() {
    // set_cell takes the row first and then the column, so (2, 1) is A2 and (1, 2) is B1.
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::number(1), {});
    sheet.set_cell(2, 1, wt::text("x"), {});
    sheet.set_cell(1, 2, wt::formula("SUM(A1:A2)"), {});
    sheet.set_cell(2, 2, wt::logical(true), {});
    // Two quotes and 8190 letters make 8192 units, before the "=" that FORMULATEXT puts in front
    // of a formula.
    sheet.set_cell(1, 3, wt::formula("\"" + std::string(8190, 'a') + "\""), {});
    sheet.set_cell(1, 4, wt::formula("_xlfn._xlws.SORT(A1:A2)"), {});
    // Only the leading prefix is one to remove, and its upper case shows that matching ignores
    // case. The others sit in a string, a quoted sheet name and the middle of a longer word.
    sheet.set_cell(2, 4, wt::formula("_XLFN.CONCAT(\"_xlfn.\",'_xlfn. s'!A1,my_xlfn.x(1))"), {});
    wb::Sheet second = wt::new_sheet(2, "Sheet2");
    second.set_cell(1, 1, wt::number(7), {});
    return wt::build({std::move(sheet), std::move(second)});
}

// The sample workbook with the engine's dispatcher.
struct Book : gridmint::calculation::testing::FormulaBook {
    Book() : FormulaBook(sample_workbook()) {}
};

using gridmint::calculation::testing::err;
using gridmint::calculation::testing::num;
EvalValue yes() {
    return EvalValue::logical(true);
}
EvalValue no() {
    return EvalValue::logical(false);
}

TEST(InformationFamily, ValueMembers) {
    Book book;
    struct Case {
        std::string formula;
        EvalValue expected;
    };
    // Parity drops the fraction toward zero: 2.9 counts as 2 and is even, -3.5 counts as -3 and is
    // odd. Blank cells and numeric text give #VALUE! there instead of being converted, and N turns
    // the text "7" into 0.
    const std::vector<Case> cases = {
        {"ISERROR(1/0)", yes()},
        {"ISERR(NA())", no()},
        {"ISERR(1/0)", yes()},
        {"ISNA(NA())", yes()},
        {"ISNA(1/0)", no()},
        {"ERROR.TYPE(1/0)", num(2)},
        {"ERROR.TYPE(NA())", num(7)},
        {"ERROR.TYPE(#NULL!)", num(1)},
        {"ERROR.TYPE(1)", err(Kind::NA)},
        {"ERROR.TYPE(#CALC!)", err(Kind::Calc)},
        {"TYPE(\"a\")", num(2)},
        {"TYPE(TRUE)", num(4)},
        {"TYPE(Z9)", num(1)},
        {"TYPE(1/0)", num(16)},
        {"ISEVEN(2.9)", yes()},
        {"ISODD(-3.5)", yes()},
        {"ISEVEN(Z9)", err(Kind::Value)},
        {"ISODD(\"3\")", err(Kind::Value)},
        {"ISEVEN(1E300)", no()},
        {"ISODD(NA())", err(Kind::NA)},
        {"N(TRUE)", num(1)},
        {"N(\"7\")", num(0)},
        {"N(A1)", num(1)},
        {"T(5)", EvalValue::text("")},
        {"T(\"x\")", EvalValue::text("x")},
        {"T(A1:A2)", EvalValue::text("")},  // the top-left cell only
        {"T(A2)", EvalValue::text("x")},
        {"ISBLANK(Z9)", yes()},
        {"ISBLANK(\"\")", no()},
        {"ISLOGICAL(B2)", yes()},
        {"ISNONTEXT(A2)", no()},
        {"ISNONTEXT(Z9)", yes()},
        {"ISNUMBER(A1)", yes()},
        {"ISTEXT(A2)", yes()},
        {"NA()", err(Kind::NA)},
        {"ISNUMBER(1,2)", err(Kind::Value)},
        // A failure of the evaluation itself is never classified.
        {"ISERROR(B1)", err(Kind::Unsupported)},
        {"ISNUMBER(B1)", err(Kind::Unsupported)},
    };
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
    const EvalValue limit = err(resource_limit(CalculationLimitKind::ArrayCells));
    // Runs the enumerators from 0 through Type, so one added after Type would not be covered.
    for (std::uint8_t member = 0; member <= static_cast<std::uint8_t>(Classification::Type);
         ++member)
        EXPECT_EQ(classify_value(static_cast<Classification>(member), limit), limit) << int(member);
}

TEST(InformationFamily, ReferenceMembers) {
    Book book;
    struct Case {
        std::string formula;
        EvalValue expected;
    };
    // ISREF looks at the kind of its argument: a union or an OFFSET result counts, but text that
    // spells an address or a span of sheets does not. B1 has no stored result, yet its formula can
    // still be inspected.
    const std::vector<Case> cases = {
        {"ISREF(A1)", yes()},
        {"ISREF(A1:B2)", yes()},
        {"ISREF((A1,B2))", yes()},
        {"ISREF(1)", no()},
        {"ISREF(\"A1\")", no()},
        {"ISREF(Sheet1:Sheet2!A1)", no()},
        {"ISREF(OFFSET(A1,1,0))", yes()},
        {"ISFORMULA(1)", err(Kind::Value)},
        {"ISFORMULA(Z9)", no()},
        {"ISFORMULA(B1)", yes()},
        {"ISFORMULA(B1:C2)", yes()},  // the top-left cell
        {"ISFORMULA((A1,B1))", err(Kind::Value)},
        {"FORMULATEXT(A1)", err(Kind::NA)},
        {"FORMULATEXT(B1)", EvalValue::text("=SUM(A1:A2)")},
        {"FORMULATEXT(C1)", err(Kind::NA)},  // 8192 UTF-16 code units
        // Shown without the prefixes, which stay in text, quoted names and other words.
        {"FORMULATEXT(D1)", EvalValue::text("=SORT(A1:A2)")},
        {"FORMULATEXT(D2)", EvalValue::text("=CONCAT(\"_xlfn.\",'_xlfn. s'!A1,my_xlfn.x(1))")},
        {"FORMULATEXT(#REF!)", err(Kind::Ref)},
    };
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
    // The lowered limit stays on this book for later calls, so the table above has to run first;
    // its longer texts would not fit in 11 bytes.
    book.context.options.limits.max_text_bytes = 11;  // "=SUM(A1:A2)" exactly
    EXPECT_EQ(book.scalar("FORMULATEXT(B1)"), EvalValue::text("=SUM(A1:A2)"));
    // One byte too few gives a limit error, not a shortened text.
    book.context.options.limits.max_text_bytes = 10;
    EXPECT_EQ(book.scalar("FORMULATEXT(B1)"), err(resource_limit(CalculationLimitKind::TextBytes)));
}

TEST(InformationFamily, LiftedOverArrays) {
    Book book;
    auto grid = book.array("ISNUMBER(A1:B2)");
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->rows, 2u);
    // Values are stored row by row: A1, B1, A2, B2. The failure of B1 fills only its own slot and
    // leaves its neighbours classified.
    EXPECT_EQ(grid->values, (std::vector<EvalValue>{yes(), err(Kind::Unsupported), no(), no()}));
    auto types = book.array("TYPE({1,\"a\";TRUE,#N/A})");
    ASSERT_TRUE(types.has_value());
    // The #N/A element is classified as 16, unlike the evaluation failure above, which passes
    // through.
    EXPECT_EQ(types->values, (std::vector<EvalValue>{num(1), num(2), num(4), num(16)}));
    // A single value goes through the eager entry and gives one logical.
    auto single = book.array("ISTEXT(A2)");
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->values, (std::vector<EvalValue>{yes()}));
    // ISREF is not lifted: the whole range is one reference.
    auto reference = book.array("ISREF(A1:B2)");
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(reference->values, (std::vector<EvalValue>{yes()}));
}

}  // namespace
