#pragma once

// Criteria of COUNTIF-style functions ("<=10", "apple*", "<>", ">=2024-07-01", a number,
// an error value) and the wildcard patterns of text criteria, lookups and SEARCH. Every
// operation that walks a text charges the evaluation's function-iteration budget and
// polls cancellation, so a criterion over a huge range stays bounded; the only error
// produced here is ResourceLimit(FunctionIterations).

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/limits.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::calculation::criteria {

// The budget a criterion works under: the formula cell's counters, its cancellation
// check and its limits; and the workbook's date system, in which a date text operand
// (">=2024-07-01") reads as a serial.
struct MatchingContext {
    EvaluationCounters& counters;
    CancellationCheck check;
    const CalculationLimits& limits;
    workbook::DateSystem date_system = workbook::DateSystem::Excel1900;
};

enum class CriterionOperator : std::uint8_t {
    Equal = 0,
    NotEqual = 1,
    Less = 2,
    LessOrEqual = 3,
    Greater = 4,
    GreaterOrEqual = 5,
};

// A compiled wildcard pattern: lower-cased scalars and the two markers, which lie above
// the Unicode range and so differ from every character.
inline constexpr char32_t kAnyChar = 0x110000;  // "?": exactly one character
inline constexpr char32_t kAnyRun = 0x110001;   // "*": any run, also empty
using TextPattern = std::u32string;

// The operand of a criterion, in operand-byte order: Number, EqualityText (a pattern,
// equality operators only), OrderedText (the text as written, ordering operators only),
// Logical, Blank, Error (kinds Div0 to Calc).
struct OrderedText {
    std::string text;
    friend bool operator==(const OrderedText&, const OrderedText&) = default;
};
struct BlankOperand {
    friend bool operator==(const BlankOperand&, const BlankOperand&) = default;
};
using CriterionOperand =
    std::variant<double, TextPattern, OrderedText, bool, BlankOperand, CalculationErrorKind>;

class Criterion {
public:
    // The criterion an evaluated criteria argument denotes. A blank (an empty cell) is the
    // number 0. A text is an operator prefix and an operand: an error literal, a number, an
    // ISO date (its serial), TRUE or FALSE, else a text (a pattern for "=" and "<>"). A
    // resource-limit error or Unsupported comes back as the error instead; other errors
    // become Error operands.
    static std::expected<Criterion, CalculationErrorKind> from_value(MatchingContext& context,
                                                                     const EvalValue& value);
    // The criterion of a criteria cell of the database functions: as from_value, except
    // that a text written without an operator matches every text that begins with it.
    static std::expected<Criterion, CalculationErrorKind> for_database(MatchingContext& context,
                                                                       const EvalValue& value);
    // The wildcard equality criterion of a lookup text, compiled whole (no operator, no
    // number reading); none for any other value. Exact lookups compare numbers and
    // logicals as values: a number criterion would also match the texts that read as it.
    static std::expected<std::optional<Criterion>, CalculationErrorKind> for_lookup_value(
        MatchingContext& context, const EvalValue& value);

    std::expected<bool, CalculationErrorKind> matches(MatchingContext& context,
                                                      const EvalValue& value) const;

    CriterionOperator op() const noexcept { return op_; }
    const CriterionOperand& operand() const noexcept { return operand_; }
    bool is_equality() const noexcept {
        return op_ == CriterionOperator::Equal || op_ == CriterionOperator::NotEqual;
    }

    friend bool operator==(const Criterion&, const Criterion&) = default;

private:
    Criterion(CriterionOperand operand, CriterionOperator op)
        : operand_(std::move(operand)), op_(op) {}

    CriterionOperand operand_;
    CriterionOperator op_;

    friend std::expected<bool, CalculationErrorKind> operand_equals(const Criterion&,
                                                                    const EvalValue&,
                                                                    MatchingContext&);
};

// The equality test of an Equal or NotEqual criterion. NotEqual negates it except for two
// operands: "<>5" excludes only numbers equal to 5 (a text reading 5 is not excluded), and
// a bare "<>" excludes only blank cells (an empty text is not excluded).
std::expected<bool, CalculationErrorKind> operand_equals(const Criterion& criterion,
                                                         const EvalValue& value,
                                                         MatchingContext& context);

// The number a criterion text, or a text tested against a number, reads as (white space
// trimmed); none for a text that reads as no number or as NaN.
std::optional<double> criterion_number(std::string_view text);

// The answer for cells past the last stored one: what testing Blank would answer.
bool matches_blank_cell(const Criterion& criterion);

TextPattern compile_pattern(std::string_view text);
// Whether a lookup text, compiled, holds a wildcard: a "*" or "?", or a "~" before one of
// "*", "?" and "~". Any other text compiles to itself and so matches just the non-empty
// texts equal to it without regard to case: exact lookups may compare it as a value (or
// find it through an index) and keep the pattern scan for the texts this answers true.
bool is_wildcard_pattern(std::string_view text);
// Ends the pattern with "*" unless it already ends so.
void append_any_run(TextPattern& pattern);
// Charges the text's byte length, then matches (an empty text matches an empty or
// all-"*" pattern).
std::expected<bool, CalculationErrorKind> pattern_matches(MatchingContext& context,
                                                          const TextPattern& pattern,
                                                          std::string_view text);

// The pattern loop against a text lower-cased already (base::unicode::append_lower_scalars),
// each step charged; nothing else is: an index that holds the lower-cased form of a text
// matches each distinct text once.
std::expected<bool, CalculationErrorKind> lowered_pattern_matches(MatchingContext& context,
                                                                  const TextPattern& pattern,
                                                                  std::u32string_view lowered);

// The first position from `from` on (up to the text's length) where the pattern matches
// the characters that begin there, its end left open: SEARCH with wildcards. The text is
// already lower-cased. None when no position does; each step of the pattern loop is
// charged.
std::expected<std::optional<std::size_t>, CalculationErrorKind> find_pattern(
    MatchingContext& context, const TextPattern& pattern, std::u32string_view text,
    std::size_t from);

// The formula comparison, charging the byte lengths of texts compared (both texts, or
// one text against a blank).
std::expected<std::strong_ordering, CalculationErrorKind> compare_charged(MatchingContext& context,
                                                                          const EvalValue& a,
                                                                          const EvalValue& b);

}  // namespace gridmint::calculation::criteria
