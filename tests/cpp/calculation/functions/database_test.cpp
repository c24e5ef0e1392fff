#include "calculation/functions/database.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../pipeline/calculation_session_support.hpp"
#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
using Kind = CalculationErrorKind;

std::string s(const char* text) {
    return text;
}

// Database A1:C5: Name / Price / Qty; apple 50 3, banana 150 "n/a", apricot 200 #DIV/0!,
// cherry 120 (blank). Criteria ranges beside it:
//   E1:E2  Name "ap"                    (begins with ap: apple, apricot)
//   F1:G2  price ">100", Name "a*"      (one row: AND)
//   H1:H3  Price ">150" / "<60"         (two rows: OR)
//   I1:I2  Name, blank                  (every record)
//   J1:J2  Name "=apple"                (exactly apple)
//   K1:K2  Name "zzz"                   (no record)
//   M1:N2  a database with the headers Price and PRICE; P1:P2 price 1
//   Q1:Q2  Big, the constant 5          (a constant in a computed column)
//   R1:R2  Qty "="; S1:S2 Qty "<>"; T1:T2 Qty #DIV/0!; U1:U2 Name ">b"
//   V1:V2  Qty, the text "#DIV/0!"      (an error literal names the error)
FunctionBook database_book() {
    return FunctionBook({
        {"A1", s("Name")},    {"B1", s("Price")},  {"C1", s("Qty")},
        {"A2", s("apple")},   {"B2", 50.0},        {"C2", 3.0},
        {"A3", s("banana")},  {"B3", 150.0},       {"C3", s("n/a")},
        {"A4", s("apricot")}, {"B4", 200.0},       {"C4", wb::ErrorValue::Div0},
        {"A5", s("cherry")},  {"B5", 120.0},       {"E1", s("Name")},
        {"E2", s("ap")},      {"F1", s("price")},  {"F2", s(">100")},
        {"G1", s("Name")},    {"G2", s("a*")},     {"H1", s("Price")},
        {"H2", s(">150")},    {"H3", s("<60")},    {"I1", s("Name")},
        {"J1", s("Name")},    {"J2", s("=apple")}, {"K1", s("Name")},
        {"K2", s("zzz")},     {"M1", s("Price")},  {"N1", s("PRICE")},
        {"M2", 1.0},          {"N2", 2.0},         {"P1", s("price")},
        {"P2", 1.0},          {"Q1", s("Big")},    {"Q2", 5.0},
        {"R1", s("Qty")},     {"R2", s("=")},      {"S1", s("Qty")},
        {"S2", s("<>")},      {"T1", s("Qty")},    {"T2", wb::ErrorValue::Div0},
        {"U1", s("Name")},    {"U2", s(">b")},     {"V1", s("Qty")},
        {"V2", s("#DIV/0!")},
    });
}

TEST(DatabaseFunctions, CriteriaRowsSelectRecords) {
    FunctionBook book = database_book();
    expect_scalars(book,
                   {
                       {"DSUM(A1:C5,\"Price\",E1:E2)", num(250)},  // a text criterion is a prefix
                       {"DSUM(A1:C5,\"Price\",J1:J2)", num(50)},   // with "=" it is the whole text
                       {"DSUM(A1:C5,2,F1:G2)", num(200)},          // AND within a row
                       {"DSUM(A1:C5,2,H1:H3)", num(250)},          // OR between rows
                       {"DSUM(A1:C5,2,I1:I2)", num(520)},          // a blank row selects all
                       {"DCOUNT(A1:C5,,H1:H3)", num(2)},           // no field: the rows
                       {"DCOUNTA(A1:C5,,K1:K2)", num(0)},
                       {"DCOUNT(A1:C5,,R1:R2)", num(1)},  // "=" matches the blank
                       {"DCOUNT(A1:C5,,S1:S2)", num(3)},
                       {"DCOUNT(A1:C5,,T1:T2)", num(1)},  // an error matches itself
                       {"DCOUNT(A1:C5,,U1:U2)", num(2)},  // banana, cherry
                       {"DCOUNT(A1:C5,,V1:V2)", num(1)},  // apricot's error
                   });
}

TEST(DatabaseFunctions, AggregatesOfTheField) {
    FunctionBook book = database_book();
    expect_scalars(book, {
                             {"DAVERAGE(A1:C5,\"price\",I1:I2)", num(130)},
                             {"DMAX(A1:C5,\"Price\",I1:I2)", num(200)},
                             {"DMIN(A1:C5,\"Price\",I1:I2)", num(50)},
                             {"DPRODUCT(A1:C5,\"Price\",E1:E2)", num(10000)},
                             {"DVAR(A1:C5,\"Price\",I1:I2)", num(11800.0 / 3)},
                             {"DVARP(A1:C5,\"Price\",I1:I2)", num(2950)},
                             {"DSTDEVP(A1:C5,\"Price\",I1:I2)", num(std::sqrt(2950.0))},
                             {"DSTDEV(A1:C5,\"Price\",H1:H3)", num(106.06601717798213)},
                             // Qty holds 3, a text, an error and a blank.
                             {"DCOUNT(A1:C5,\"Qty\",I1:I2)", num(1)},
                             {"DCOUNTA(A1:C5,\"Qty\",I1:I2)", num(3)},
                             {"DSUM(A1:C5,\"Qty\",I1:I2)", err(Kind::Div0)},
                             {"DMAX(A1:C5,\"Qty\",E1:E2)", err(Kind::Div0)},
                             {"DSUM(A1:C5,\"Qty\",J1:J2)", num(3)},
                             // No numbers.
                             {"DSUM(A1:C5,2,K1:K2)", num(0)},
                             {"DMAX(A1:C5,2,K1:K2)", num(0)},
                             {"DMIN(A1:C5,2,K1:K2)", num(0)},
                             {"DPRODUCT(A1:C5,2,K1:K2)", num(0)},
                             {"DAVERAGE(A1:C5,2,K1:K2)", err(Kind::Div0)},
                             {"DVARP(A1:C5,2,K1:K2)", err(Kind::Div0)},
                             {"DSTDEV(A1:C5,2,J1:J2)", err(Kind::Div0)},
                             {"DVAR(A1:C5,2,J1:J2)", err(Kind::Div0)},
                             // DGET.
                             {"DGET(A1:C5,\"Name\",J1:J2)", txt("apple")},
                             {"DGET(A1:C5,\"Qty\",J1:J2)", num(3)},
                             {"DGET(A1:C5,\"Name\",E1:E2)", err(Kind::Num)},
                             {"DGET(A1:C5,\"Name\",K1:K2)", err(Kind::Value)},
                         });
}

TEST(DatabaseFunctions, BadArgumentsAndHeaders) {
    FunctionBook book = database_book();
    expect_scalars(book,
                   {
                       {"DSUM(A1:C5,0,I1:I2)", err(Kind::Value)},
                       // A field number is truncated (was: #VALUE! for 2.9).
                       {"DSUM(A1:C5,2.9,I1:I2)", num(520)},
                       {"DSUM(A1:C5,0.5,I1:I2)", err(Kind::Value)},
                       {"DSUM(A1:C5,4,I1:I2)", err(Kind::Value)},
                       {"DSUM(A1:C5,TRUE,I1:I2)", err(Kind::Value)},
                       {"DSUM(A1:C5,NA(),I1:I2)", err(Kind::Value)},
                       {"DSUM(A1:C5,\"\",I1:I2)", err(Kind::Value)},
                       {"DSUM(A1:C5,\"Weight\",I1:I2)", err(Kind::Value)},
                       {"DSUM(A1:C5,,I1:I2)", err(Kind::Value)},  // only the counts take no field
                       {"DSUM(A1:C5,2)", err(Kind::Value)},
                       {"DSUM(A1:C1,2,I1:I2)", err(Kind::Value)},  // header only
                       {"DSUM(A1:C5,2,I1)", err(Kind::Value)},
                       // Numbers are headers too (was: #VALUE!): B3:B5 summed.
                       {"DSUM(B2:C5,1,I1:I2)", num(470)},
                       // A repeated header names its first column (was: #VALUE!).
                       {"DSUM(M1:N2,\"price\",I1:I2)", num(1)},
                       {"DSUM(M1:N2,2,P1:P2)", num(2)},  // "price" 1 tests M2
                       // A constant under a header that names no field meets no record
                       // (was: #VALUE!).
                       {"DSUM(A1:C5,2,Q1:Q2)", num(0)},
                       {"DAVERAGE(A1:C5,2,Q1:Q2)", err(Kind::Div0)},
                       {"DSUM(1,2,I1:I2)", err(Kind::Value)},
                       {"DSUM(A1:C5,1/0,I1:I2)", err(Kind::Value)},
                   });
}

TEST(DatabaseFunctions, LimitsOfCellsAndIterations) {
    FunctionBook book = database_book();
    book.context().options.limits.max_function_iterations = 3;
    EXPECT_EQ(book.scalar("DCOUNT(A1:C5,,I1:I2)"),
              resource(CalculationLimitKind::FunctionIterations));
    book.context().options.limits.max_function_iterations = 1000;
    book.context().options.limits.max_array_cells = 6;
    EXPECT_EQ(book.scalar("DSUM(A1:C5,2,I1:I2)"), resource(CalculationLimitKind::ArrayCells));
    EXPECT_EQ(book.scalar("DSUM(A:C,2,I1:I2)"), resource(CalculationLimitKind::ArrayCells));
}

// Where an array may be returned, a field given as an array or a range answers once per
// element; the database and the criteria stay whole ranges.
TEST(DatabaseFunctions, AnArrayOfFieldsGivesOneResultEach) {
    FunctionBook book = database_book();
    auto sums = book.array("DSUM(A1:C5,{\"Price\",2,\"Weight\"},H1:H3)");
    ASSERT_TRUE(sums.has_value());
    EXPECT_EQ(sums->rows, 1u);
    EXPECT_EQ(sums->columns, 3u);
    EXPECT_EQ(sums->values, (std::vector<EvalValue>{num(250), num(250), err(Kind::Value)}));
    // The header cells as the fields: apple's whole record.
    auto got = book.array("DGET(A1:C5,A1:C1,J1:J2)");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->values, (std::vector<EvalValue>{txt("apple"), num(50), num(3)}));
    // One field, or none: the single result of a cell formula.
    auto single = book.array("DCOUNT(A1:C5,,H1:H3)");
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->values, (std::vector<EvalValue>{num(2)}));
    EXPECT_EQ(book.scalar("DSUM(A1:C5,\"Price\",H1:H3)"), num(250));
}

namespace pipeline = gridmint::calculation::pipeline::testing;

// Criteria columns headed by no field hold formulas evaluated for every record, their
// relative rows moved from the first data row to the record's.
TEST(DatabaseFunctions, ComputedCriteriaFollowTheRecords) {
    auto session = pipeline::session_of({
        {"A1", "Name"},
        {"B1", "Price"},
        {"A2", "a"},
        {"B2", "50"},
        {"A3", "b"},
        {"B3", "150"},
        {"A4", "c"},
        {"B4", "200"},
        {"D1", "Big"},
        {"D2", "=B2>100"},
        {"D3", "=B3>100"},
        {"E1", "Big"},
        {"E2", "=$B$3>100"},
        {"F1", "Big"},
        {"F2", "=B3>100"},
        {"G1", "Big"},
        {"G2", "=1"},
        {"H1", "Big"},
        {"H2", "=INDIRECT(\"B2\")>1"},
        {"I1", "Name"},
        {"J1", "Big"},
        {"I2", "<>b"},
        {"J2", "=AND(B2>100,LEN(A2)=1)"},
        {"X1", "=DSUM(A1:B4,\"Price\",D1:D2)"},
        {"X2", "=DSUM(A1:B4,\"Price\",E1:E2)"},
        {"X3", "=DSUM(A1:B4,\"Price\",F1:F2)"},
        {"X4", "=DSUM(A1:B4,\"Price\",G1:G2)"},
        {"X5", "=DSUM(A1:B4,\"Price\",H1:H2)"},
        {"X6", "=DSUM(A1:B4,\"Price\",I1:J2)"},
        {"X7", "=DCOUNT(A1:B4,,D1:D2)"},
        {"X8", "=DSUM(A1:B4,\"Price\",D1:D3)"},
    });
    ASSERT_TRUE(pipeline::calculate(session));
    EXPECT_EQ(pipeline::shown(session, "X1"), "350");
    EXPECT_EQ(pipeline::shown(session, "X2"), "400");      // an absolute reference stays put
    EXPECT_EQ(pipeline::shown(session, "X3"), "#VALUE!");  // not the first data row
    EXPECT_EQ(pipeline::shown(session, "X4"), "0");  // not a logical: no record (was: #VALUE!)
    EXPECT_EQ(pipeline::shown(session, "X5"), "#VALUE!");  // INDIRECT is refused
    EXPECT_EQ(pipeline::shown(session, "X6"), "200");
    EXPECT_EQ(pipeline::shown(session, "X7"), "2");
    // D3 is D2 filled down: its own reference is B3, not the first data row.
    EXPECT_EQ(pipeline::shown(session, "X8"), "#VALUE!");
}

}  // namespace
