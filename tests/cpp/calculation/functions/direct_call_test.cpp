// IF and SUM where a scalar is wanted take a direct path when every argument settles the
// dispatcher's checks by its form; a parenthesized argument settles nothing, so the same
// call with its first argument in parentheses goes through the argument view and the
// collection's walk. Both must give the same result and read the same cells (the rendered
// result carries the cell counter), over the call-table workbook's blanks, texts,
// logicals, errors, arrays and ranges.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "calculation/functions/call_table.hpp"

namespace gridmint::calculation::testing {
namespace {

// The call with its first argument wrapped in parentheses: "IF(A1,2)" -> "IF((A1),2)".
std::string with_first_argument_parenthesized(std::string_view call) {
    const std::size_t open = call.find('(');
    std::size_t end = open + 1;
    int depth = 0;
    bool quoted = false;
    for (; end < call.size(); ++end) {
        const char c = call[end];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '(' || c == '{') ++depth;
        if (c == ')' || c == '}') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
    }
    std::string general(call.substr(0, open + 1));
    general += '(';
    general += call.substr(open + 1, end - open - 1);
    general += ')';
    general += call.substr(end);
    return general;
}

TEST(DirectCalls, GiveWhatTheGeneralPathGives) {
    // The workbook: A1:A4 1..4, B1:B2 5 and 6, C1:C4 texts ("12" among them), D1:D2 TRUE
    // and FALSE, E1:E2 #DIV/0! and #N/A, F blank, H1 a formula never calculated, A6:C6
    // 10, 20, 30, Sheet2!A1 7; formulas stand in L2.
    const char* const calls[] = {
        // IF: the condition coerced to a logical, only the branch taken read.
        "IF(A1>0,B1,C1)",
        "IF(A1<0,B1,C1)",
        "IF(A1,B1)",
        "IF(A1=0,B1)",
        "IF(F1,1,2)",  // a blank condition is FALSE
        "IF(C1,1,2)",  // a text condition is #VALUE!, even one reading as a number
        "IF(C2,1,2)",
        "IF(\"1\",1,2)",
        "IF(D1,E1,1)",   // an error in the branch taken
        "IF(D2,E1,B2)",  // ... and in the branch not taken, never read
        "IF(E2,1,2)",    // an error as the condition
        "IF(1/0,A1,B1)",
        "IF(H1,1,2)",       // a formula cell without a result
        "IF(A1,F1,2)",      // a blank branch stays blank
        "IF(0,1)",          // the absent else-branch
        "IF(A1:A4>2,1,0)",  // ranges meet implicit intersection with the formula's row
        "IF(A1:A4,C1:C4,0)",
        "IF(A1:A2,1,0)",
        "IF({1,0},1,2)",
        "IF({0},A1,B1)",
        "IF(Sheet2!A1>5,\"big\",\"small\")",
        "IF(A1=1,IF(A2=2,\"both\",\"one\"),\"none\")",
        "IF(TRUE,SUM(A1:A4),1/0)",
        "IF(A1)",  // the arity rule
        "IF(1,2,3,4)",
        "IF(A1,,2)",  // empty arguments settle nothing: the general path twice
        // SUM: cells of references folded, texts and logicals in cells left out.
        "SUM(A1:A4)",
        "SUM(A1,B1:B2,A6:C6)",
        "SUM(C1:C4)",
        "SUM(C2)",
        "SUM(D1:D2)",
        "SUM(F1:F3)",
        "SUM(E1:E2)",
        "SUM(A1:A4,E2,E1)",  // the first error value decides
        "SUM(E1,A1:A4)",
        "SUM(H1)",
        "SUM(A:A)",  // a whole column, read down to its last row
        "SUM(F:F)",
        "SUM(A1:F6)",
        "SUM(A1:A4,A1:XFD1048576)",  // the cell budget, after the first area was read
        "SUM(Sheet2!A1,A1)",
        "SUM(A1,2,TRUE,\"3\")",
        "SUM(A1:B2 B1:C4)",
    };
    CallTableBook book;
    for (const char* call : calls) {
        const std::string general = with_first_argument_parenthesized(call);
        EXPECT_EQ(book.evaluate(call, CallMode::Value), book.evaluate(general, CallMode::Value))
            << call << " against " << general;
    }
}

}  // namespace
}  // namespace gridmint::calculation::testing
