/*
 * Checks the formula operators at three levels: plain values, results that carry an exact decimal
 * beside the double, and whole arrays. Scalar failures come back as error values, so the tables
 * compare them like any other result, while the array functions report an exceeded limit through
 * their unexpected branch and keep the errors of single cells inside the array. The value-level
 * operator serves as the reference: its results are pinned by tables first, and the
 * decimal-carrying path and the two-number shortcut are then compared with it over a grid of
 * operands. Text limit, arithmetic semantics and text reading are passed in on every call that
 * needs them, so no test depends on global state.
 */
#include "calculation/eval/expression/operators.hpp"
#include "calculation/runtime/error_kind.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval::expression;
using Kind = CalculationErrorKind;
using B = BinaryOperator;
using U = UnaryOperator;

EvalValue num(double x) {
    return EvalValue::number(x);
}
EvalValue text(std::string s) {
    return EvalValue::text(std::move(s));
}
EvalValue err(Kind k) {
    return EvalValue::error(k);
}
// Pairs a double with the decimal derived from it, so 2.5 travels as 25 with exponent -1. Plain
// EvalResult::number(x) leaves the decimal empty, and several tests turn on that difference.
EvalResult exact(double x) {
    return EvalResult::number(x, decimal_from_f64(x));
}

TEST(BinaryOperator, ScalarTable) {
    struct Case {
        B op;
        EvalValue left, right, expected;
    };
    // The rows also fix which failure wins. The left operand is settled before the right is looked
    // at, so #N/A + #DIV/0! gives #N/A, and "x" - #DIV/0! gives the conversion error of "x".
    // Overflow is an error, not infinity: 1e308 * 10 gives Num. Comparisons do not convert text: 5
    // < "4" holds because a number sorts before a text, and text equality ignores case.
    const std::vector<Case> cases = {
        {B::Divide, num(1), num(0), err(Kind::Div0)},
        {B::Divide, num(1), EvalValue::blank(), err(Kind::Div0)},
        {B::Power, num(0), num(0), err(Kind::Num)},
        {B::Power, num(-8), num(1.0 / 3.0), err(Kind::Num)},
        {B::Power, num(2), num(10), num(1024)},
        {B::Multiply, num(1e308), num(10), err(Kind::Num)},
        {B::Add, text("1"), num(1), num(2)},
        {B::Multiply, text(" 2 "), num(3), num(6)},
        {B::Add, text("abc"), num(1), err(Kind::Value)},
        {B::Add, EvalValue::logical(true), EvalValue::logical(true), num(2)},
        {B::Add, EvalValue::blank(), num(1), num(1)},
        {B::Add, err(Kind::NA), err(Kind::Div0), err(Kind::NA)},
        {B::Subtract, text("x"), err(Kind::Div0), err(Kind::Value)},  // left converted first
        {B::Concat, text("a"), num(1.5), text("a1.5")},
        {B::Concat, EvalValue::logical(true), EvalValue::blank(), text("TRUE")},
        {B::Concat, err(Kind::Ref), err(Kind::NA), err(Kind::Ref)},
        {B::Eq, text("A"), text("a"), EvalValue::logical(true)},
        {B::Lt, num(5), text("4"), EvalValue::logical(true)},
        {B::Ge, EvalValue::blank(), num(0), EvalValue::logical(true)},
        {B::Ne, num(1), err(Kind::Num), err(Kind::Num)},
    };
    // The operator code is printed on failure because the rows have no names. 32767 is the byte
    // limit for text results, and the empty braces pass a default text reading.
    for (const auto& c : cases)
        EXPECT_EQ(apply_binary_operator(c.op, c.left, c.right, 32767, {}), c.expected)
            << static_cast<int>(c.op);
}

// Texts that read as numbers as they are typed: dates in the workbook's system, percent,
// currency and thousands; near misses stay texts and fail.
TEST(Operators, ReadTextsAsTyped) {
    // The second member is today's serial number, which supplies the year for a date typed without
    // one. 45366 is a day in 2024, so "1/31" means 31 January 2024.
    const gridmint::calculation::runtime::TextReading in_1900{
        gridmint::workbook::DateSystem::Excel1900, 45366.0};
    // The two date systems count from starting days 1462 apart, so the same today is 45366 - 1462
    // = 43904 here. Both readings must name one day, or the yearless row could differ for the
    // wrong reason.
    const gridmint::calculation::runtime::TextReading in_1904{
        gridmint::workbook::DateSystem::Excel1904, 45366.0 - 1462};
    struct Case {
        std::string text;
        EvalValue in_1900;
        EvalValue in_1904;
    };
    // Expected values include the 1 that is added: 2024-01-31 is serial 45322 and gives 45323,
    // "12:00" is half a day and gives 1.5, and "(2)" is -2 and gives -1. The 1900 system counts a
    // 29 February 1900 as day 60, hence 61, while the 1904 system has no such day and the text
    // fails.
    const std::vector<Case> cases = {
        {"2024-01-31", num(45323), num(45323 - 1462)},
        {"1/31", num(45323), num(45323 - 1462)},  // today's year
        {"12:00", num(1.5), num(1.5)},
        {"8%", num(1.08), num(1.08)},
        {"$1,000", num(1001), num(1001)},
        {"(2)", num(-1), num(-1)},
        {"1,23", err(Kind::Value), err(Kind::Value)},
        {"$$1", err(Kind::Value), err(Kind::Value)},
        {"2/29/1900", num(61), err(Kind::Value)},
    };
    for (const auto& c : cases) {
        // Adding 1 forces the text through number conversion, which a comparison or a
        // concatenation would not do.
        EXPECT_EQ(apply_binary_operator(B::Add, text(c.text), num(1), 32767, in_1900), c.in_1900)
            << c.text;
        EXPECT_EQ(apply_binary_operator(B::Add, text(c.text), num(1), 32767, in_1904), c.in_1904)
            << c.text;
    }
    // Unary operators take the same text reading, so "8%" becomes 0.08 before its sign is changed.
    EXPECT_EQ(apply_unary_operator(U::Negate, text("8%"), in_1900), num(-0.08));
}

TEST(BinaryOperator, TextLimit) {
    // A result exactly as long as the limit is accepted: two bytes under a limit of 2.
    EXPECT_EQ(apply_binary_operator(B::Concat, text("a"), text("b"), 2, {}), text("ab"));
    EXPECT_EQ(apply_binary_operator(B::Concat, text("a"), text("b"), 1, {}),
              err(resource_limit(CalculationLimitKind::TextBytes)));
    // The default limit: exactly 32767 bytes is allowed, one more is not.
    std::string half(16384, 'x');
    EXPECT_EQ(apply_binary_operator(B::Concat, text(half), text(std::string(16383, 'y')), 32767, {})
                  .as_text()
                  .size(),
              32767u);
    // 16384 + 16384 = 32768, one byte over. The result is an error and not a shortened text.
    EXPECT_EQ(apply_binary_operator(B::Concat, text(half), text(half), 32767, {}),
              err(resource_limit(CalculationLimitKind::TextBytes)));
}

TEST(UnaryOperator, ValuesAndDecimals) {
    // A blank counts as 0, and negating it gives -0.0. The sign bit has to be read directly, since
    // -0.0 == 0.0 would hide a lost sign.
    EvalValue negated_blank = apply_unary_operator(U::Negate, EvalValue::blank(), {});
    ASSERT_TRUE(negated_blank.is_number());
    EXPECT_TRUE(std::signbit(negated_blank.as_number()));
    EXPECT_EQ(apply_unary_operator(U::Negate, text("x"), {}), err(Kind::Value));

    // Percent scales the decimal by a power of ten, which needs no rounding: 50% is 5 with
    // exponent -1.
    EvalResult fifty = evaluate_unary(U::PostfixPercent, exact(50), {});
    EXPECT_EQ(fifty.value, num(0.5));
    EXPECT_EQ(fifty.exact, (Decimal{5, -1}));
    // The decimal survives chaining, as each step hands its whole result to the next: 1%% is 1
    // with exponent -4.
    EvalResult twice =
        evaluate_unary(U::PostfixPercent, evaluate_unary(U::PostfixPercent, exact(1), {}), {});
    EXPECT_EQ(twice.exact, (Decimal{1, -4}));
    EXPECT_EQ(evaluate_unary(U::Negate, exact(2.5), {}).exact, (Decimal{-25, -1}));
    EXPECT_EQ(evaluate_unary(U::UnaryPlus, exact(2.5), {}).exact, (Decimal{25, -1}));
    // No decimal without an exact operand, and none at the edges of the ranges.
    EXPECT_EQ(evaluate_unary(U::Negate, EvalResult::number(2.5), {}).exact, std::nullopt);
    // The smallest 128-bit integer has no positive counterpart, so negating this coefficient would
    // overflow. The decimal is dropped instead of wrapping round.
    EvalResult most_negative =
        EvalResult::number(-1, Decimal{std::numeric_limits<gridmint::base::i128>::min(), 0});
    EXPECT_EQ(evaluate_unary(U::Negate, most_negative, {}).exact, std::nullopt);
    // Percent lowers the exponent by 2, but this one is only 1 above the smallest 32-bit value, so
    // the decimal must be given up.
    EvalResult tiny =
        EvalResult::number(1, Decimal{1, std::numeric_limits<std::int32_t>::min() + 1});
    EXPECT_EQ(evaluate_unary(U::PostfixPercent, tiny, {}).exact, std::nullopt);
}

TEST(BinaryOperator, NearZeroRule) {
    // Computes 0.1 + 0.2 - 0.3 in two steps. The intermediate result is passed on whole, because
    // the second step needs its decimal as well as its double.
    auto sum = [](ArithmeticSemantics semantics) {
        EvalResult left = evaluate_binary(B::Add, exact(0.1), exact(0.2), 32767, semantics, {});
        return evaluate_binary(B::Subtract, std::move(left), exact(0.3), 32767, semantics, {});
    };
    // In doubles the sum leaves about 5.55e-17, but the decimals give 1 + 2 - 3 = 0 tenths. Under
    // ExcelNearZero that leftover is replaced by 0.
    EvalResult near_zero = sum(ArithmeticSemantics::ExcelNearZero);
    EXPECT_EQ(near_zero.value, num(0.0));
    EXPECT_EQ(near_zero.exact, (Decimal{0, 0}));
    EvalResult ieee = sum(ArithmeticSemantics::Ieee754);
    EXPECT_NEAR(ieee.value.as_number(), 5.55e-17, 1e-18);
    EXPECT_EQ(ieee.exact, (Decimal{0, 0}));  // the exact result is kept under both

    // Without exact operands the float residue stands.
    EvalResult floats =
        evaluate_binary(B::Subtract, EvalResult::number(0.1 + 0.2), EvalResult::number(0.3), 32767,
                        ArithmeticSemantics::ExcelNearZero, {});
    // The semantics alone do not clear a residue: the same numbers without decimals keep it even
    // under ExcelNearZero.
    EXPECT_NE(floats.value.as_number(), 0.0);
    // Multiplication carries no decimal.
    EXPECT_EQ(evaluate_binary(B::Multiply, exact(2), exact(3), 32767,
                              ArithmeticSemantics::ExcelNearZero, {})
                  .exact,
              std::nullopt);
}

// evaluate_binary reads two numbers straight; every operator over every pair of a table of
// operands must give what the value operator gives (a number to the bit, -0 included), and
// only "+" and "-" of two exact operands keep a decimal.
TEST(BinaryOperator, ResultsWithDecimalsMatchTheValueOperator) {
    const double inf = std::numeric_limits<double>::infinity();
    // Mixes signed zeros, values near both ends of the double range, numbers without a decimal,
    // infinity, and operands that need conversion or are errors. Each is used on both sides, so
    // the order of operands is covered too.
    const std::vector<EvalResult> operands = {
        exact(0.0),
        exact(-0.0),
        exact(1),
        exact(-2.5),
        exact(0.1),
        exact(0.2),
        exact(3),
        exact(1e308),
        exact(-1e308),
        exact(1e-308),
        exact(5e-324),
        EvalResult::number(7),
        EvalResult::number(inf),
        EvalResult::of(text("2")),
        EvalResult::of(text("abc")),
        EvalResult::of(EvalValue::logical(true)),
        EvalResult::of(EvalValue::blank()),
        EvalResult::of(err(Kind::NA)),
        EvalResult::of(err(Kind::Div0)),
    };
    // Used for failure messages only. Numbers, texts and errors are tested before their accessors
    // are called, and what remains is blank or logical.
    auto describe = [](const EvalValue& v) {
        if (v.is_number()) return testing::PrintToString(v.as_number());
        if (v.is_text()) return '"' + v.as_text() + '"';
        if (v.is_error()) return std::string(error_kind_debug_name(v.as_error()));
        return std::string(v.is_blank() ? "blank" : "logical");
    };
    // Numbers are compared by their bits because == on doubles treats 0.0 and -0.0 as equal. Other
    // kinds, and pairs of different kinds, use the ordinary comparison.
    auto same = [](const EvalValue& a, const EvalValue& b) {
        if (a.is_number() && b.is_number())
            return std::bit_cast<std::uint64_t>(a.as_number()) ==
                   std::bit_cast<std::uint64_t>(b.as_number());
        return a == b;
    };
    // Walks the enumerators by value, so it relies on those from Add to Ge being consecutive. An
    // operator declared outside that range would go untested here.
    for (int o = static_cast<int>(B::Add); o <= static_cast<int>(B::Ge); ++o) {
        const B op = static_cast<B>(o);
        const bool additive = op == B::Add || op == B::Subtract;
        for (const EvalResult& left : operands) {
            for (const EvalResult& right : operands) {
                EvalResult got =
                    evaluate_binary(op, left, right, 32767, ArithmeticSemantics::Ieee754, {});
                // The reference call takes neither decimals nor semantics, so evaluate_binary is
                // run under Ieee754 to be comparable.
                EvalValue want = apply_binary_operator(op, left.value, right.value, 32767, {});
                EXPECT_TRUE(same(got.value, want))
                    << "operator " << o << " on " << describe(left.value) << " and "
                    << describe(right.value) << " gave " << describe(got.value) << ", expected "
                    << describe(want);
                if (!additive) {
                    EXPECT_EQ(got.exact, std::nullopt) << "operator " << o;
                }
                // The shortcut for two numbers without decimals answers as the operator.
                if (left.value.is_number() && right.value.is_number()) {
                    // An empty answer means the shortcut does not handle the operator and the
                    // caller must take the general path. An error such as 1 / 0 is still an
                    // answer, so it arrives as a value.
                    auto numbers = apply_binary_to_numbers(op, left.value.as_number(),
                                                           right.value.as_number());
                    if (op == B::Power || op == B::Concat) {
                        EXPECT_EQ(numbers, std::nullopt) << "operator " << o;
                    } else {
                        // Must be an assertion that stops the test, since the next check
                        // dereferences the optional.
                        ASSERT_TRUE(numbers) << "operator " << o;
                        EXPECT_TRUE(same(*numbers, want))
                            << "operator " << o << " on " << describe(left.value) << " and "
                            << describe(right.value);
                    }
                }
            }
        }
    }
    // The cases the table must contain to mean anything.
    EXPECT_EQ(evaluate_binary(B::Multiply, exact(1e308), exact(10), 32767,
                              ArithmeticSemantics::Ieee754, {})
                  .value,
              err(Kind::Num));
    // Plain floating point would give minus infinity here, so the zero check on the divisor has to
    // accept either sign.
    EXPECT_EQ(
        evaluate_binary(B::Divide, exact(1), exact(-0.0), 32767, ArithmeticSemantics::Ieee754, {})
            .value,
        err(Kind::Div0));
    EvalResult negative_zero = evaluate_binary(B::Multiply, exact(-0.0), exact(3), 32767,
                                               ArithmeticSemantics::Ieee754, {});
    ASSERT_TRUE(negative_zero.value.is_number());
    EXPECT_TRUE(std::signbit(negative_zero.value.as_number()));
    // The operator itself treats both zeros as equal, unlike the bitwise helper above.
    EXPECT_EQ(
        evaluate_binary(B::Eq, exact(0.0), exact(-0.0), 32767, ArithmeticSemantics::Ieee754, {})
            .value,
        EvalValue::logical(true));
}

// Builds an array from values listed row by row, keeping values and exacts the same length so that
// one index serves both. The caller must pass rows * columns values, as nothing here checks it.
ArrayValue array(std::uint32_t rows, std::uint32_t columns, std::vector<double> values) {
    ArrayValue result;
    result.rows = rows;
    result.columns = columns;
    for (double v : values) {
        result.values.push_back(num(v));
        result.exacts.push_back(decimal_from_f64(v));
    }
    return result;
}

TEST(ArrayOperators, Broadcasting) {
    CalculationLimits limits;
    ArrayFetchHint hint;
    // A side of length 1 is repeated to fit the other operand: 1x3 with 2x1 gives 2x3. The first
    // row adds 10 to 1, 2, 3 and the second adds 20.
    auto grid = apply_binary_to_arrays(B::Add, array(1, 3, {1, 2, 3}), array(2, 1, {10, 20}),
                                       limits, ArithmeticSemantics::ExcelNearZero, hint, {});
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->rows, 2u);
    EXPECT_EQ(grid->columns, 3u);
    EXPECT_EQ(grid->values,
              (std::vector<EvalValue>{num(11), num(12), num(13), num(21), num(22), num(23)}));
    EXPECT_EQ(grid->exacts[0], (Decimal{11, 0}));

    // Only length 1 is stretched. With 2 columns against 3, the result takes the larger width and
    // the third cell, which has no partner on the left, becomes #N/A without a decimal.
    auto ragged = apply_binary_to_arrays(B::Add, array(1, 2, {1, 2}), array(1, 3, {1, 2, 3}),
                                         limits, ArithmeticSemantics::ExcelNearZero, hint, {});
    ASSERT_TRUE(ragged.has_value());
    EXPECT_EQ(ragged->values, (std::vector<EvalValue>{num(2), num(4), err(Kind::NA)}));
    EXPECT_EQ(ragged->exacts[2], std::nullopt);

    ArrayValue negated = apply_unary_to_array(U::Negate, array(1, 2, {1, -2}), {});
    EXPECT_EQ(negated.values, (std::vector<EvalValue>{num(-1), num(2)}));
}

TEST(ArrayOperators, SizeIsChargedBeforeBuilding) {
    CalculationLimits limits;
    limits.max_array_cells = 4;
    ArrayFetchHint unbounded;
    // The size that counts is that of the result: 2x1 with 1x2 gives 2x2, exactly the 4 cells
    // allowed, though each operand holds only 2.
    EXPECT_TRUE(apply_binary_to_arrays(B::Add, array(2, 1, {1, 2}), array(1, 2, {1, 2}), limits,
                                       ArithmeticSemantics::ExcelNearZero, unbounded, {}));
    EXPECT_EQ(apply_binary_to_arrays(B::Add, array(1, 5, {1, 2, 3, 4, 5}), array(1, 1, {1}), limits,
                                     ArithmeticSemantics::ExcelNearZero, unbounded, {}),
              std::unexpected(resource_limit(CalculationLimitKind::ArrayCells)));
    // A bounded hint keeps a running total over every array it builds.
    ArrayFetchHint bounded = ArrayFetchHint::with_row_bound(10);
    // Brings the running total of this hint to 3 of 4 cells.
    EXPECT_TRUE(apply_binary_to_arrays(B::Add, array(1, 3, {1, 2, 3}), array(1, 1, {1}), limits,
                                       ArithmeticSemantics::ExcelNearZero, bounded, {}));
    // These 2 cells would fit alone, but 3 + 2 = 5 exceeds the limit. Passing the same hint object
    // to both calls is what makes the total add up.
    EXPECT_EQ(apply_binary_to_arrays(B::Add, array(1, 2, {1, 2}), array(1, 1, {1}), limits,
                                     ArithmeticSemantics::ExcelNearZero, bounded, {}),
              std::unexpected(resource_limit(CalculationLimitKind::ArrayCells)));
}

}  // namespace
