#include <gtest/gtest.h>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1, a header row and five data rows:
//   A Region  B Kind  C Sales  D Units  E Odd keys
//   East      x       10       1        (blank)
//   West      y       20       2        0
//   east      y       5        3        ""  (empty text)
//   North     x       7        4        #N/A
//   West      x       1        5        -0
wb::WorkbookModel sales_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    const char* header[] = {"Region", "Kind", "Sales", "Units"};
    for (std::uint32_t c = 0; c < 4; ++c) sheet.set_cell(1, c + 1, wt::text(header[c]), {});
    const char* region[] = {"East", "West", "east", "North", "West"};
    const char* kind[] = {"x", "y", "y", "x", "x"};
    const double sales[] = {10, 20, 5, 7, 1};
    for (std::uint32_t i = 0; i < 5; ++i) {
        sheet.set_cell(i + 2, 1, wt::text(region[i]), {});
        sheet.set_cell(i + 2, 2, wt::text(kind[i]), {});
        sheet.set_cell(i + 2, 3, wt::number(sales[i]), {});
        sheet.set_cell(i + 2, 4, wt::number(i + 1), {});
    }
    sheet.set_cell(3, 5, wt::number(0), {});
    sheet.set_cell(4, 5, wt::text(""), {});
    sheet.set_cell(5, 5, wt::error(wb::ErrorValue::NA), {});
    sheet.set_cell(6, 5, wt::number(-0.0), {});
    return wt::build({std::move(sheet)});
}

TEST(Groupby, GroupsSortsAndTotals) {
    FormulaBook book(sales_workbook());
    expect_arrays(
        book,
        {
            // Letter case folds into the first-seen spelling; the grand total closes the list.
            {"GROUPBY(A2:A6,C2:C6,SUM)", "{\"East\",15;\"North\",7;\"West\",21;\"Total\",43}"},
            // A text above a number in the values is a header row under automatic headers.
            {"GROUPBY(A1:A6,C1:C6,SUM)", "{\"East\",15;\"North\",7;\"West\",21;\"Total\",43}"},
            {"GROUPBY(A1:A6,C1:C6,SUM,3)",
             "{\"Region\",\"Sales\";\"East\",15;\"North\",7;\"West\",21;\"Total\",43}"},
            {"GROUPBY(A2:A6,C2:D6,SUM,2,0)",
             "{\"Row Field 1\",\"Value 1\",\"Value 2\";\"East\",15,4;\"North\",7,4;\"West\",21,7}"},
            {"GROUPBY(A2:A6,C2:C6,SUM,2.7,0)",
             "{\"Row Field 1\",\"Value 1\";\"East\",15;\"North\",7;\"West\",21}"},
            {"GROUPBY(A1:A6,C1:C6,SUM,TRUE,0)", "{\"East\",15;\"North\",7;\"West\",21}"},
            {"GROUPBY(A2:A6,C2:C6,COUNT,,0)", "{\"East\",2;\"North\",1;\"West\",2}"},
            // Number 0 and -0 are one key, the empty text another, errors group by kind, Blank
            // last.
            {"GROUPBY(E2:E6,C2:C6,SUM)", "{0,21;\"\",5;NA,7;Blank,10;\"Total\",43}"},
            {"GROUPBY({\"b\";\"B\";\"a\"},{1;2;3},SUM)", "{\"a\",3;\"b\",3;\"Total\",6}"},
            // The share of each group in all data rows.
            {"GROUPBY({\"a\";\"b\";\"a\"},{1;2;1},PERCENTOF,,0)", "{\"a\",0.5;\"b\",0.5}"},
            {"GROUPBY(A2:A6,C2:C6,LAMBDA(v,MAX(v)-MIN(v)),,0)",
             "{\"East\",5;\"North\",0;\"West\",19}"},
            {"GROUPBY(A2:A6,C2:C6,LAMBDA(v,t,COUNT(v)&\"/\"&COUNT(t)),,0)",
             "{\"East\",\"2/5\";\"North\",\"1/5\";\"West\",\"2/5\"}"},
            // A LAMBDA yielding more than one value fills its cells with #VALUE!.
            {"GROUPBY(A2:A6,C2:C6,LAMBDA(v,v),,0)", "{\"East\",Value;\"North\",7;\"West\",Value}"},
            {"GROUPBY(A2:A6,C2:C6,LAMBDA(v,1/0),,0)",
             "{\"East\",Div0;\"North\",Div0;\"West\",Div0}"},
            // A callable or a reference as the aggregate's outcome is #VALUE! too.
            {"GROUPBY(A2:A6,C2:C6,LAMBDA(v,LAMBDA(x,x)),,0)",
             "{\"East\",Value;\"North\",Value;\"West\",Value}"},
            {"GROUPBY(A2:A6,C2:C6,LAMBDA(v,A1),,0)",
             "{\"East\",Value;\"North\",Value;\"West\",Value}"},
            // The filter drops rows; the header row's entry is read but never selects.
            {"GROUPBY(A2:A6,C2:C6,SUM,,,,C2:C6>5)",
             "{\"East\",10;\"North\",7;\"West\",20;\"Total\",37}"},
            {"GROUPBY(A1:A6,C1:C6,SUM,1,0,,{TRUE;FALSE;TRUE;TRUE;TRUE;TRUE})",
             "{\"east\",5;\"North\",7;\"West\",21}"},
        });
}

TEST(Groupby, SubtotalsAndSortOrder) {
    FormulaBook book(sales_workbook());
    expect_arrays(
        book,
        {
            {"GROUPBY(A2:B6,C2:C6,SUM,,2)",
             "{\"East\",\"x\",10;\"east\",\"y\",5;\"east\",\"\",15;\"North\",\"x\",7;\"North\","
             "\"\",7;"
             "\"West\",\"x\",1;\"West\",\"y\",20;\"West\",\"\",21;\"Grand Total\",\"\",43}"},
            {"GROUPBY(A2:B6,C2:C6,SUM,,-2)",
             "{\"Grand "
             "Total\",\"\",43;\"East\",\"\",15;\"East\",\"x\",10;\"east\",\"y\",5;\"North\",\"\",7;"
             "\"North\",\"x\",7;\"West\",\"\",21;\"West\",\"x\",1;\"West\",\"y\",20}"},
            {"GROUPBY(A2:A6,C2:C6,SUM,,-1)", "{\"Total\",43;\"East\",15;\"North\",7;\"West\",21}"},
            // One sort number may name the value column: descending by the aggregate.
            {"GROUPBY(A2:A6,C2:C6,SUM,,0,-2)", "{\"West\",21;\"East\",15;\"North\",7}"},
            // Hierarchy: blocks by their block sum (North 7, East 15, West 21), groups by theirs.
            {"GROUPBY(A2:B6,C2:C6,SUM,,0,3)",
             "{\"North\",\"x\",7;\"east\",\"y\",5;\"East\",\"x\",10;\"West\",\"x\",1;\"West\","
             "\"y\",20}"},
            // Table relationship: the groups by their own sums only.
            {"GROUPBY(A2:B6,C2:C6,SUM,,0,3,,1)",
             "{\"West\",\"x\",1;\"east\",\"y\",5;\"North\",\"x\",7;\"East\",\"x\",10;\"West\","
             "\"y\",20}"},
            // Keys compare in column order whatever the order of the sort numbers.
            {"GROUPBY(A2:B6,C2:C6,SUM,,0,{2,-1})",
             "{\"West\",\"x\",1;\"West\",\"y\",20;\"North\",\"x\",7;\"East\",\"x\",10;\"east\","
             "\"y\",5}"},
            {"GROUPBY(A2:B6,C2:C6,SUM,,0,-2)",
             "{\"east\",\"y\",5;\"East\",\"x\",10;\"North\",\"x\",7;\"West\",\"y\",20;\"West\","
             "\"x\",1}"},
            {"GROUPBY(A2:A6,C2:C6,SUM,,0,TRUE)", "{\"East\",15;\"North\",7;\"West\",21}"},
            {"GROUPBY(A2:B6,C2:C6,SUM,,,,,1)",
             "{\"East\",\"x\",10;\"east\",\"y\",5;\"North\",\"x\",7;\"West\",\"x\",1;\"West\","
             "\"y\",20;"
             "\"Total\",\"\",43}"},
        });
}

TEST(Groupby, RefusedArguments) {
    FormulaBook book(sales_workbook());
    expect_arrays(book, {
                            {"GROUPBY(A2:A6,C2:C5,SUM)", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,#N/A)", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,1)", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,LAMBDA(a,b,c,a))", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,4)", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,-1)", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,\"x\")", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,1E300)", "Num"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,#DIV/0!)", "Div0"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,3)", "Value"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,2,,,1)", "Value"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,,{3,1})", "Value"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,,0)", "Value"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,,FALSE)", "Value"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,,4)", "Value"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,,{1,-1})", "Value"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,,{1,2;1,2})", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,,,,,2)", "Value"},
                            // The relationship is parsed before the filter.
                            {"GROUPBY(A2:A6,C2:C6,SUM,,,,{1,2},2)", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,,,,C2:C6>100)", "Calc"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,,,,C2:D6>0)", "Value"},
                            {"GROUPBY(A2:A6,C2:C6,SUM,,,,{1;1;\"x\";1;1})", "Value"},
                            // A header row's filter entry is still converted.
                            {"GROUPBY(A1:A6,C1:C6,SUM,1,,,{#N/A;1;1;1;1;1})", "NA"},
                            {"GROUPBY(A1:A1,C1:C1,SUM,1)", "Calc"},
                            {"GROUPBY(A2:A6,C2:C6)", "Value"},
                        });
    // The eager road gives the first cell of the array.
    expect_scalars(book, {
                             {"GROUPBY(A2:A6,C2:C6,SUM)", txt("East")},
                             {"GROUPBY(A2:A6,C2:C6,SUM,,,,C2:C6>100)", err(Kind::Calc)},
                         });
}

TEST(Groupby, LimitsStopTheCall) {
    FormulaBook book(sales_workbook());
    book.context.options.limits.max_text_bytes = 8;
    expect_arrays(book, {
                            {"GROUPBY(A2:A6,C2:C6,SUM,,1)",
                             "{\"East\",15;\"North\",7;\"West\",21;\"Total\",43}"},
                            {"GROUPBY(A2:B6,C2:C6,SUM,,2)", "ResourceLimit(TextBytes)"},
                            // "Row Field 1" is longer than the limit.
                            {"GROUPBY(A2:A6,C2:C6,SUM,2)", "ResourceLimit(TextBytes)"},
                        });
    book.context.options.limits.max_text_bytes = 1000;
    // The 5 x 4 cross table (larger than each input) is built at exactly the limit.
    const std::string cross =
        "{\"\",\"x\",\"y\",\"Total\";\"East\",10,5,15;\"North\",7,\"\",7;\"West\",1,20,21;"
        "\"Total\",18,25,43}";
    book.context.options.limits.max_array_cells = 20;
    EXPECT_EQ(array_text(book.array("PIVOTBY(A2:A6,B2:B6,C2:C6,SUM)")), cross);
    book.context.options.limits.max_array_cells = 19;
    EXPECT_EQ(array_text(book.array("PIVOTBY(A2:A6,B2:B6,C2:C6,SUM)")),
              "ResourceLimit(ArrayCells)");
    book.context.options.limits.max_array_cells = 1000000;
    book.context.options.limits.max_function_iterations = 20;
    EXPECT_EQ(array_text(book.array("GROUPBY(A2:A6,C2:C6,SUM)")),
              "ResourceLimit(FunctionIterations)");
    // A fatal error returned by the aggregate fails the whole call.
    book.context.options.limits.max_function_iterations = 1000000;
    book.context.options.limits.max_lambda_invocations = 2;
    EXPECT_EQ(array_text(book.array("GROUPBY(A2:A6,C2:C6,LAMBDA(v,SUM(v)))")),
              "ResourceLimit(LambdaInvocations)");
}

TEST(Pivotby, CrossTable) {
    FormulaBook book(sales_workbook());
    expect_arrays(
        book,
        {
            {"PIVOTBY(A2:A6,B2:B6,C2:C6,SUM)",
             "{\"\",\"x\",\"y\",\"Total\";\"East\",10,5,15;\"North\",7,\"\",7;\"West\",1,20,21;"
             "\"Total\",18,25,43}"},
            {"PIVOTBY(A2:A6,B2:B6,C2:C6,SUM,,0,,0)",
             "{\"\",\"x\",\"y\";\"East\",10,5;\"North\",7,\"\";\"West\",1,20}"},
            {"PIVOTBY(A2:A6,B2:B6,C2:C6,SUM,,0,-2,0,-1)",
             "{\"\",\"y\",\"x\";\"West\",20,1;\"East\",5,10;\"North\",\"\",7}"},
            {"TAKE(PIVOTBY(A2:A6,B2:B6,C2:D6,SUM,2),3)",
             "{\"\",\"Column "
             "Field\",\"\",\"\",\"\",\"\",\"\";\"\",\"x\",\"x\",\"y\",\"y\",\"Total\",\"Total\";"
             "\"Row Field 1\",\"Value 1\",\"Value 2\",\"Value 1\",\"Value 2\",\"Value 1\",\"Value "
             "2\"}"},
            {"TAKE(PIVOTBY(A1:A6,B1:B6,C1:C6,SUM,3),3)",
             "{\"\",\"Kind\",\"\",\"\";\"\",\"x\",\"y\",\"Total\";\"Region\",\"Sales\",\"Sales\","
             "\"Sales\"}"},
            {"PIVOTBY({\"r\";\"a\"},{#N/A;\"x\"},{\"v\";1},SUM,3)", "NA"},
            {"PIVOTBY(A2:A6,B2:B5,C2:C6,SUM)", "Value"},
            {"PIVOTBY(A2:A6,B2:B6,C2:C6,SUM,,,,,,,5)", "Value"},
            {"PIVOTBY(A2:A6,B2:B6,C2:C6)", "Value"},
        });
    // PERCENTOF against the row record's rows (1), all data rows (2) and, by default, the
    // column record's rows: the matching total cells are 1.
    expect_arrays(
        book,
        {
            {"PIVOTBY(A2:A6,B2:B6,C2:C6,PERCENTOF,,,,,,,1)",
             "{\"\",\"x\",\"y\",\"Total\";\"East\",0.6666666666666666,0.3333333333333333,1;"
             "\"North\",1,\"\",1;"
             "\"West\",0.047619047619047616,0.9523809523809523,1;\"Total\",0.4186046511627907,0."
             "5813953488372093,1}"},
            {"PIVOTBY(A2:A6,B2:B6,C2:C6,PERCENTOF)",
             "{\"\",\"x\",\"y\",\"Total\";\"East\",0.5555555555555556,0.2,0.3488372093023256;"
             "\"North\",0.3888888888888889,\"\",0.16279069767441862;\"West\",0.05555555555555555,0."
             "8,0.4883720930232558;"
             "\"Total\",1,1,1}"},
            {"PIVOTBY(A2:A6,B2:B6,C2:C6,PERCENTOF,,0,,0,,,2)",
             "{\"\",\"x\",\"y\";\"East\",0.23255813953488372,0.11627906976744186;\"North\",0."
             "16279069767441862,\"\";"
             "\"West\",0.023255813953488372,0.46511627906976744}"},
            // Relative to 4 with two row fields: a group against its region's rows (East 15),
            // a region subtotal and the grand total against all data rows (43).
            {"PIVOTBY(A2:B6,B2:B6,C2:C6,PERCENTOF,,2,,0,,,4)",
             "{\"\",\"\",\"x\",\"y\";\"East\",\"x\",0.6666666666666666,\"\";\"east\",\"y\",\"\",0."
             "3333333333333333;"
             "\"east\",\"\",0.23255813953488372,0.11627906976744186;\"North\",\"x\",1,\"\";"
             "\"North\",\"\",0.16279069767441862,\"\";\"West\",\"x\",0.047619047619047616,\"\";"
             "\"West\",\"y\",\"\",0.9523809523809523;\"West\",\"\",0.023255813953488372,0."
             "46511627906976744;"
             "\"Grand Total\",\"\",0.4186046511627907,0.5813953488372093}"},
        });
    expect_scalars(book, {{"PIVOTBY(A2:A6,B2:B6,C2:C6,SUM)", txt("")}});
}

}  // namespace
