/*
 * Checks how cell values turn into logicals, numbers and text, and how two values are ordered, by
 * running tables of inputs against expected results. The three coercions return std::expected, so
 * a row holds either a plain value or the error kind that must come back; number_to_display_text
 * gives text even for NaN and the infinities. Two orders are checked: compare_values lets a blank
 * adapt to the other side and can fail with an error kind, while compare_values_for_sort ranks
 * blanks and errors as types of their own. sort_positions_by_key rearranges a vector of positions,
 * not the values.
 */
#include "calculation/runtime/coercion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace {

using namespace gridmint::calculation;
using runtime::compare_values;
using Kind = CalculationErrorKind;

EvalValue num(double x) {
    return EvalValue::number(x);
}
EvalValue text(std::string_view s) {
    return EvalValue::text(std::string(s));
}

// A number is true unless it equals zero, so NaN is true and -0.0 is false. Text must be one of
// the two words, in whatever case, and is not trimmed: " true" fails here, although the number
// conversion below accepts " 12.5 ". An error comes back as its own kind, not as Value.
TEST(CoerceToLogical, Cases) {
    struct Case {
        EvalValue value;
        std::expected<bool, Kind> expected;
    };
    const std::vector<Case> cases = {
        {EvalValue::blank(), false},
        {num(0.5), true},
        {num(-0.0), false},
        {num(std::nan("")), true},
        {text("TRUE"), true},
        {text("True"), true},
        {text("false"), false},
        {text(" true"), std::unexpected(Kind::Value)},
        {text("yes"), std::unexpected(Kind::Value)},
        {EvalValue::error(Kind::NA), std::unexpected(Kind::NA)},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime::coerce_to_logical(c.value), c.expected);
}

// Spaces around the digits are dropped, including the ideographic space U+3000 and the no-break
// space U+00A0. Overflow and underflow differ: "1e400" is rejected with Value, while "1e-400"
// becomes 0. Empty or blank-only text is Value too, unlike a blank cell, which gives 0.
TEST(CoerceToNumber, TextLiterals) {
    struct Case {
        std::string_view text;
        std::optional<double> expected;  // none: Value
    };
    const Case cases[] = {
        {" 12.5 ", 12.5},
        {"\u3000"
         "7\u00a0",
         7},
        {"1e3", 1000},
        {".5", 0.5},
        {"5.", 5},
        {"+4", 4},
        {"-2E-2", -0.02},
        {"1e-400", 0},
        {"1,000", 1000},
        {"inf", {}},
        {"-Infinity", {}},
        {"nan", {}},
        {"1e400", {}},
        {"", {}},
        {"   ", {}},
        {".", {}},
        {"1e", {}},
        {"0x10", {}},
        {"$5", 5},
        {"5%", 0.05},
        {"--1", {}},
        {"1.2.3", {}},
    };
    for (const auto& c : cases) {
        auto result = runtime::coerce_to_number(text(c.text), {});
        if (c.expected) {
            // A failed ASSERT leaves the whole test, which keeps the next line from reading an
            // empty result.
            ASSERT_TRUE(result.has_value()) << c.text;
            // Equality is exact: "5%" has to give the same double as the literal 0.05, not a
            // neighbour.
            EXPECT_EQ(*result, *c.expected) << c.text;
        } else {
            EXPECT_EQ(result, std::unexpected(Kind::Value)) << c.text;
        }
    }
    EXPECT_EQ(runtime::coerce_to_number(EvalValue::logical(true), {}), 1.0);
    EXPECT_EQ(runtime::coerce_to_number(EvalValue::blank(), {}), 0.0);
    // An infinite number passes through, though the text "inf" is rejected in the table above.
    EXPECT_TRUE(std::isinf(*runtime::coerce_to_number(num(INFINITY), {})));
    EXPECT_EQ(runtime::coerce_to_number(EvalValue::error(Kind::Ref), {}),
              std::unexpected(Kind::Ref));
}

// A blank gives empty text, where the number conversion gives 0. Logicals come out in capitals, a
// form that coerce_to_logical reads back.
TEST(CoerceToText, Cases) {
    EXPECT_EQ(runtime::coerce_to_text(EvalValue::blank()), "");
    EXPECT_EQ(runtime::coerce_to_text(EvalValue::logical(true)), "TRUE");
    EXPECT_EQ(runtime::coerce_to_text(EvalValue::logical(false)), "FALSE");
    EXPECT_EQ(runtime::coerce_to_text(num(2.5)), "2.5");
    EXPECT_EQ(runtime::coerce_to_text(EvalValue::error(Kind::Div0)), std::unexpected(Kind::Div0));
}

// Rounded to 15 significant digits, halves away from zero, from the double's exact
// value; positional from 1E-18 up to below 1E+15, an exponent beyond.
TEST(NumberToDisplayText, Cases) {
    struct Case {
        double value;
        std::string_view expected;
        std::string_view why;
    };
    // The choice between positional and exponent form is made on the rounded value.
    // 999999999999999.9 starts below 1E+15, but its fifteen digits round up to 1000000000000000,
    // so the result is 1E+15. At the other end 9.999999999999999e-19 rounds up to 1E-18 and is
    // written positionally. Negative zero loses its sign.
    const Case cases[] = {
        {0.1 + 0.2, "0.3", "float noise below the fifteenth digit goes"},
        {2.0 / 3.0, "0.666666666666667", "rounded, no longer truncated to ...666"},
        {-2.0 / 3.0, "-0.666666666666667", "the sign stays apart from the rounding"},
        {51.6615, "51.6615",
         "the shortest digits, not those of a scaled double (51.6614999999999)"},
        {999999999999999.0, "999999999999999", "fifteen nines are kept (no longer ...990)"},
        {123456.7890123456, "123456.789012346", "the sixteenth digit 6 rounds up"},
        {7.123456e-9, "0.000000007123456", "no digits invented by scaling (...000000001)"},
        {99999999999999.98, "100000000000000",
         "rounding up carries into a new digit (no longer truncated)"},
        {999999999999999.9, "1E+15", "rounds up to 1E+15, which takes the exponent"},
        {1e15, "1E+15", "1E+15 is the first magnitude with an exponent (no longer written out)"},
        {1234567890123456.0, "1.23456789012346E+15", "no longer 1234567890123450"},
        {-1234567890123456.0, "-1.23456789012346E+15", "negative with an exponent"},
        {1.2345678901234568e17, "1.23456789012346E+17", "no longer 123456789012345000"},
        {1e20, "1E+20", "no longer 100000000000000000000"},
        {1e300, "1E+300", "no longer 301 digits"},
        {1e-20, "1E-20", "below 1E-18 takes the exponent"},
        {1.5e-19, "1.5E-19", "just below 1E-18"},
        {1e-18, "0.000000000000000001", "1E-18 is still positional"},
        {-1.5e-18, "-0.0000000000000000015", "positional at the lower edge, negative"},
        {9.999999999999999e-19, "0.000000000000000001", "rounds up onto the positional edge"},
        {1e-7, "0.0000001", "small but positional"},
        {1.7976931348623157e308, "1.79769313486232E+308", "the largest double"},
        {4.9406564584124654e-324, "4.94065645841247E-324", "the smallest subnormal"},
        // Halves: only when the double is exactly on the half do the shortest digits not
        // decide; then it rounds away from zero.
        {100000000000000.5, "100000000000001", "an exact half rounds away from zero"},
        {-100000000000000.5, "-100000000000001", "and away from zero when negative"},
        {10000000000000050.0, "1.00000000000001E+16", "an exact half with an exponent"},
        {0.3000000000000005, "0.3", "digits end in 5 but the double lies below the half"},
        {-1.234567890123455, "-1.23456789012345", "below the half, negative"},
        {0.1000000000000015, "0.100000000000002",
         "digits end in 5 and the double lies above the half"},
        {-0.0, "0", "negative zero"},
        {0.0, "0", "zero"},
        {100, "100", "a whole number"},
        {1.5, "1.5", "a short fraction"},
        {-1.5, "-1.5", "negative"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "not a number"},
        {INFINITY, "inf", "infinity"},
        {-INFINITY, "-inf", "negative infinity"},
    };
    // Texts are compared, so the NaN row needs no special case even though NaN is unequal to
    // itself.
    for (const auto& c : cases)
        EXPECT_EQ(runtime::number_to_display_text(c.value), c.expected) << c.value << ": " << c.why;
}

// A blank takes the neutral value of the other side's type: "" for text, 0 for a number, false for
// a logical. Blank against -1 is therefore 0 against -1, which is greater. Different types are
// ranked without conversion, numbers below text below logicals, which is why 5 comes before "4".
TEST(CompareValues, OrderAndBlanks) {
    using O = std::strong_ordering;
    struct Case {
        EvalValue a, b;
        // The error side holds the kind of the operand that is an error. With two errors the left
        // one wins: Div0 against NA gives Div0.
        std::expected<O, Kind> expected;
    };
    const std::vector<Case> cases = {
        {EvalValue::blank(), text(""), O::equal},
        {EvalValue::blank(), num(0), O::equal},
        {EvalValue::blank(), EvalValue::logical(false), O::equal},
        {EvalValue::blank(), num(-1), O::greater},
        {num(-1), EvalValue::blank(), O::less},
        {EvalValue::blank(), text("a"), O::less},
        {EvalValue::logical(true), EvalValue::blank(), O::greater},
        {EvalValue::blank(), EvalValue::blank(), O::equal},
        {num(5), text("4"), O::less},
        {EvalValue::logical(false), text("zzz"), O::greater},
        {num(-0.0), num(0.0), O::equal},
        {num(std::nan("")), num(1), O::equal},
        {text("a"), text("B"), O::less},
        {text("A"), text("a"), O::equal},
        {text("ab"), text("a"), O::greater},
        {text("Stra\u00dfe"), text("STRASSE"), O::greater},
        {text("\u01c5"), text("\u01c6"), O::equal},
        {EvalValue::logical(false), EvalValue::logical(true), O::less},
        {num(1), EvalValue::error(Kind::NA), std::unexpected(Kind::NA)},
        {EvalValue::error(Kind::Div0), EvalValue::error(Kind::NA), std::unexpected(Kind::Div0)},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_values(c.a, c.b), c.expected);
}

// In UTF-16, U+1F600 would start with the surrogate D83D, which is below FFFD and would reverse
// the last result.
TEST(TextCompare, FullLowerCaseWithoutContext) {
    using runtime::textcmp::cmp_ignore_case;
    using runtime::textcmp::eq_ignore_case;
    // Sharp s is already lower case and is not expanded to ss, as full case folding would do.
    EXPECT_FALSE(eq_ignore_case("Stra\u00dfe", "STRASSE"));
    EXPECT_TRUE(eq_ignore_case("\u0130", "i\u0307"));  // one character lower-cases to two
    EXPECT_TRUE(eq_ignore_case("\u03a3\u03a3", "\u03c3\u03c3"));  // no final-sigma rule
    // U+0130 becomes i followed by U+0307, so "i" is a proper prefix of it and sorts first.
    EXPECT_EQ(cmp_ignore_case("\u0130", "i"), std::strong_ordering::greater);
    // Scalar order, not UTF-16 order: U+FFFD before U+1F600.
    EXPECT_EQ(cmp_ignore_case("\ufffd", "\U0001f600"), std::strong_ordering::less);
}

// Sorting ranks the types as blank, number, text, logical, error and does not convert a blank, so
// blank sorts before -1 here while compare_values puts it after. -0.0 and 0.0, equal for
// compare_values, are kept apart.
TEST(SortValues, VariantOrderAndStableDescending) {
    using runtime::compare_values_for_sort;
    EXPECT_TRUE(compare_values_for_sort(EvalValue::blank(), num(-1)) < 0);
    EXPECT_TRUE(compare_values_for_sort(num(1e9), text("")) < 0);
    EXPECT_TRUE(compare_values_for_sort(text("z"), EvalValue::logical(false)) < 0);
    EXPECT_TRUE(compare_values_for_sort(EvalValue::logical(true), EvalValue::error(Kind::Div0)) <
                0);
    EXPECT_TRUE(compare_values_for_sort(num(-0.0), num(0.0)) < 0);
    EXPECT_TRUE(compare_values_for_sort(EvalValue::error(Kind::Div0), EvalValue::error(Kind::NA)) <
                0);

    // Rows A, B, C with keys 2, 1, 2 in the second column; descending keeps A before C.
    std::vector<EvalValue> values = {text("A"), num(2), text("B"), num(1), text("C"), num(2)};
    std::vector<std::size_t> rows = {0, 1, 2};
    // The values are laid out row by row, two to a row. The second 2 is the one-based key column,
    // false sorts rows, and -1 means descending. Sorting ascending and then reversing would give
    // 2, 0, 1 and swap the tied rows.
    runtime::sort_positions_by_key(values, 2, 2, false, -1, rows);
    EXPECT_EQ(rows, (std::vector<std::size_t>{0, 2, 1}));
    // The positions are not reset, so this sort starts from 0, 2, 1. The two rows with key 2 still
    // keep their order, 0 before 2.
    runtime::sort_positions_by_key(values, 2, 2, false, 1, rows);
    EXPECT_EQ(rows, (std::vector<std::size_t>{1, 0, 2}));
    // By column: keys are the first row.
    std::vector<std::size_t> columns = {0, 1};
    // The keys are now "A" and 2. The number ranks below the text, so column 1 comes first.
    runtime::sort_positions_by_key(values, 2, 1, true, 1, columns);
    EXPECT_EQ(columns, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
