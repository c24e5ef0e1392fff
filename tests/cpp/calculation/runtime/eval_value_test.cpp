/*
 * Pins the value type used in calculation and the error kinds it can hold: their byte values,
 * literals, debug names and conversions. A table with one row per error byte drives the checks
 * from byte to kind, to literal and back. Resource limits share the literal "#RESOURCE!", so they
 * are told apart by kind and are not parsed from text. Further tests follow an error from other
 * sources: a stored index, the reason a cell is unavailable, and a failed fetch. Many numbers are
 * written out, so reordering those enums makes a test fail.
 */
#include "calculation/runtime/eval_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using namespace gridmint::calculation;
using Kind = CalculationErrorKind;

struct KindCase {
    std::uint8_t byte;
    std::string_view literal;
    std::string_view debug;
};

// Rows are in byte order. CalculationWork has byte 22, apart from the other limits at 0 to 11, so
// the limits do not form one contiguous range.
constexpr KindCase kind_cases[] = {
    {0, "#RESOURCE!", "ResourceLimit(FormulaTokens)"},
    {1, "#RESOURCE!", "ResourceLimit(FormulaSourceBytes)"},
    {2, "#RESOURCE!", "ResourceLimit(FormulaAstNodes)"},
    {3, "#RESOURCE!", "ResourceLimit(FormulaNestingDepth)"},
    {4, "#RESOURCE!", "ResourceLimit(DependencyEdges)"},
    {5, "#RESOURCE!", "ResourceLimit(ReferenceAreas)"},
    {6, "#RESOURCE!", "ResourceLimit(ArrayCells)"},
    {7, "#RESOURCE!", "ResourceLimit(TextBytes)"},
    {8, "#RESOURCE!", "ResourceLimit(FunctionIterations)"},
    {9, "#RESOURCE!", "ResourceLimit(LetBindings)"},
    {10, "#RESOURCE!", "ResourceLimit(LambdaDepth)"},
    {11, "#RESOURCE!", "ResourceLimit(LambdaInvocations)"},
    {12, "#DIV/0!", "Div0"},
    {13, "#N/A", "NA"},
    {14, "#NAME?", "Name"},
    {15, "#NULL!", "Null"},
    {16, "#NUM!", "Num"},
    {17, "#REF!", "Ref"},
    {18, "#VALUE!", "Value"},
    {19, "#SPILL!", "Spill"},
    {20, "#CALC!", "Calc"},
    {21, "#UNSUPPORTED!", "Unsupported"},
    {22, "#RESOURCE!", "ResourceLimit(CalculationWork)"},
};

TEST(CalculationErrorKind, EveryByteHasALiteralAndDebugForm) {
    // A new kind without a row in the table stops the build.
    static_assert(std::size(kind_cases) == calculation_error_kind_count);
    for (const auto& c : kind_cases) {
        auto kind = error_kind_from_byte(c.byte);
        // The conversion returns an optional; stopping here keeps the dereferences below from
        // touching an empty one.
        ASSERT_TRUE(kind);
        EXPECT_EQ(error_literal(*kind), c.literal) << int(c.byte);
        EXPECT_EQ(error_kind_debug_name(*kind), c.debug) << int(c.byte);
        // Both parts of the condition are needed, because the formula errors 12 to 21 lie between
        // the limits.
        EXPECT_EQ(is_resource_limit(*kind), c.byte < 12 || c.byte == 22);
        // The ten formula literals parse back to their kind; "#RESOURCE!" is no literal.
        if (!is_resource_limit(*kind))
            EXPECT_EQ(parse_error_literal(c.literal), kind) << c.literal;
        else
            EXPECT_EQ(parse_error_literal(c.literal), std::nullopt);
    }
    // 23 is the first byte past the last kind.
    EXPECT_EQ(error_kind_from_byte(23), std::nullopt);
    // Every limit's kind is a byte of its own and gives its limit back.
    for (const auto& row : calculation_limit_rows)
        EXPECT_EQ(resource_limit_kind(resource_limit(row.kind)), row.kind) << row.option_key;
    EXPECT_EQ(static_cast<std::uint8_t>(resource_limit(CalculationLimitKind::CalculationWork)), 22);
    // Both kinds print as "#RESOURCE!", so the kind, not the literal, tells which limit was hit.
    EXPECT_NE(resource_limit(CalculationLimitKind::ArrayCells),
              resource_limit(CalculationLimitKind::TextBytes));
    EXPECT_EQ(resource_limit_kind(resource_limit(CalculationLimitKind::TextBytes)),
              CalculationLimitKind::TextBytes);
    EXPECT_EQ(resource_limit_kind(Kind::Ref), std::nullopt);
}

// The whole text must match: a missing "!" or an added space is enough for a refusal, while the
// case of the letters is ignored.
TEST(CalculationErrorKind, LiteralParsingIgnoresAsciiCaseOnly) {
    EXPECT_EQ(parse_error_literal("#div/0!"), Kind::Div0);
    EXPECT_EQ(parse_error_literal("#n/a"), Kind::NA);
    EXPECT_EQ(parse_error_literal("#Unsupported!"), Kind::Unsupported);
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal and so keeps the trailing NUL of "#N/A\0".
    // Built from a plain pointer, the view would stop at the NUL and hold "#N/A", which does
    // parse.
    for (std::string_view text : {"#GETTING_DATA"sv, "#NAME"sv, "#REF! "sv, "#REF"sv, ""sv, "#"sv,
                                  "#resource!"sv, "#N/A\0"sv})
        EXPECT_EQ(parse_error_literal(text), std::nullopt) << '"' << text << '"';
}

TEST(CalculationErrorKind, StoredErrorMapping) {
    // The position in this array is the stored index, so its order is part of the mapping.
    const Kind expected[stored_error_count] = {
        Kind::Null, Kind::Div0, Kind::Value,       Kind::Ref,   Kind::Name,
        Kind::Num,  Kind::NA,   Kind::Unsupported, Kind::Spill, Kind::Calc};
    for (std::uint8_t i = 0; i < stored_error_count; ++i) {
        EXPECT_EQ(stored_error_kind(i), expected[i]) << int(i);
        // Index 7 turns into Unsupported, but Unsupported has no stored index. The way back is
        // therefore checked separately after the loop.
        if (i != 7) {
            EXPECT_EQ(stored_error_index(expected[i]), i);
        }
    }
    EXPECT_EQ(error_literal(stored_error_kind(7)), "#UNSUPPORTED!") << "#GETTING_DATA";
    EXPECT_EQ(stored_error_index(Kind::Unsupported), std::nullopt);
    EXPECT_EQ(stored_error_index(resource_limit(CalculationLimitKind::TextBytes)), std::nullopt);
    // Indexes run from 0 to 9; 10 throws instead of yielding a kind.
    EXPECT_THROW(stored_error_kind(10), std::logic_error);
}

struct UnavailableCase {
    UnavailableReason reason;
    // For an exceeded limit this is the limit's option key, such as max_text_bytes. Other reasons
    // can carry unrelated text or nothing.
    std::optional<std::string_view> detail;
    Kind expected;
};

// The detail picks the kind just for an exceeded limit, and it must equal an option key exactly:
// capitals or a trailing space give Unsupported, as does a missing detail. A circular reference
// gives Ref with or without a detail. A parse error gives Unsupported even when its detail looks
// like an option key.
TEST(UnavailableReason, ValueReadFromAnUnavailableCell) {
    const UnavailableCase cases[] = {
        {UnavailableReason::ResourceLimitExceeded, "max_text_bytes",
         resource_limit(CalculationLimitKind::TextBytes)},
        {UnavailableReason::ResourceLimitExceeded, "max_formula_tokens",
         resource_limit(CalculationLimitKind::FormulaTokens)},
        {UnavailableReason::ResourceLimitExceeded, "max_lambda_invocations",
         resource_limit(CalculationLimitKind::LambdaInvocations)},
        {UnavailableReason::ResourceLimitExceeded, "MAX_TEXT_BYTES", Kind::Unsupported},
        {UnavailableReason::ResourceLimitExceeded, "max_text_bytes ", Kind::Unsupported},
        {UnavailableReason::ResourceLimitExceeded, std::nullopt, Kind::Unsupported},
        {UnavailableReason::CircularReference, std::nullopt, Kind::Ref},
        {UnavailableReason::CircularReference, "max_text_bytes", Kind::Ref},
        {UnavailableReason::BlockedByUpstream, std::nullopt, Kind::Unsupported},
        {UnavailableReason::UnsupportedFunction, "FOO", Kind::Unsupported},
        {UnavailableReason::ParseError, "max_text_bytes", Kind::Unsupported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unavailable_value(c.reason, c.detail), EvalValue::error(c.expected))
            << gridmint::base::error_code(c.reason) << " " << c.detail.value_or("(none)");
    }
}

// The compile-time checks fix the number of reasons at eleven and require distinct codes. The
// run-time checks pin one numeric value and a sample of codes and messages word for word.
TEST(UnavailableReason, CodesAndMessages) {
    using gridmint::base::error_code;
    using gridmint::base::error_message;
    static_assert(gridmint::base::kind_count<UnavailableReason>() == 11);
    static_assert(gridmint::base::codes_are_unique<UnavailableReason>());
    EXPECT_EQ(static_cast<int>(UnavailableReason::ResourceLimitExceeded), 7);
    EXPECT_EQ(error_code(UnavailableReason::MissingFormulaText),
              "calculation.missing_formula_text");
    EXPECT_EQ(error_code(UnavailableReason::BlockedByUpstream), "calculation.blocked_by_upstream");
    EXPECT_EQ(error_message(UnavailableReason::ResourceLimitExceeded),
              "formula calculation exceeds a configured resource limit");
    EXPECT_EQ(error_message(UnavailableReason::UnsupportedSheetRange),
              "formula uses an unsupported 3-D sheet-range reference");
}

// The numeric kinds run from 0 for blank to 4 for an error, the same order in which
// compare_values_for_sort ranks the types.
TEST(EvalValue, VariantsInCellValueOrder) {
    EXPECT_EQ(EvalValue().kind(), EvalValueKind::Blank);
    EXPECT_EQ(static_cast<int>(EvalValue::number(-0.0).kind()), 1);
    EXPECT_EQ(static_cast<int>(EvalValue::text("a").kind()), 2);
    EXPECT_EQ(static_cast<int>(EvalValue::logical(false).kind()), 3);
    EXPECT_EQ(static_cast<int>(EvalValue::error(Kind::NA).kind()), 4);

    EvalValue original = EvalValue::text("shared");
    EvalValue copy = original;
    EXPECT_EQ(copy.as_text(), "shared");
    // Different addresses show that the characters are not shared between the two values.
    EXPECT_NE(copy.as_text().data(), original.as_text().data()) << "a copy owns its text";
    // Equality does not convert: true coerces to 1, yet the two values differ.
    EXPECT_NE(EvalValue::logical(true), EvalValue::number(1.0));
    // Reading text from a number throws rather than converting. The cast to void discards the
    // result, since the throw is what is checked.
    EXPECT_THROW(static_cast<void>(EvalValue::number(1).as_text()), std::bad_variant_access);
}

// A fetch yields either a value, passed on unchanged, or a failure naming a limit, which becomes
// an error value of that limit's kind. Code after this conversion has one value to handle in both
// cases.
TEST(EvalValue, FetchFailureBecomesTheLimitError) {
    EXPECT_EQ(fetch_result_value(CellFetchFailure{CalculationLimitKind::ArrayCells}),
              EvalValue::error(resource_limit(CalculationLimitKind::ArrayCells)));
    EXPECT_EQ(fetch_result_value(EvalValue::number(3)), EvalValue::number(3));
}

}  // namespace
