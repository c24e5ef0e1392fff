/*
 * Evaluates SUBTOTAL and AGGREGATE and recognises the cells that call them. Each entry point turns
 * its leading code arguments into a member number and an AggregateSkips, then hands the remaining
 * argument nodes to shared_member or, for AGGREGATE's higher functions, to the order statistics.
 * Separately, SubtotalCells tells whether a cell is itself a subtotal: it finds the formula with a
 * cursor, asks formula_calls_subtotal about the text and stores the answer in the context, so
 * later questions about that cell need no second lexing.
 */
#include "calculation/functions/subtotal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/ascii.hpp"
#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/statistical/order_statistics.hpp"
#include "calculation/functions/statistical/statistical.hpp"
#include "calculation/lexer.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
using statistical::PercentileMode;
using statistical::PercentileRange;
using statistical::VarianceKind;

// Whether `text` holds `word` in any letter case (ASCII).
bool contains_folded(std::string_view text, std::string_view word) {
    // Only the characters of `text` are folded, so `word` has to be given in upper case.
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [](char a, char b) { return base::ascii::to_upper(a) == b; }) != text.end();
}

// Compares the name of the row found, not the word itself, so every spelling the registry resolves
// to one of these two rows counts.
bool is_subtotal_row(std::string_view word) {
    const FunctionDescriptor* row = lookup_builtin_function(word);
    return row != nullptr && (row->name == "SUBTOTAL" || row->name == "AGGREGATE");
}

// A number argument truncated toward zero into 32 bits, saturating; NaN is 0.
std::expected<std::int32_t, Kind> truncated_code(const EvaluationContext& context,
                                                 const EvaluationFrame& frame, const Expr& arg) {
    auto number = evaluate_number(context, frame, arg);
    if (!number) return std::unexpected(number.error());
    // 9.9 becomes 9 and -0.5 becomes 0.
    const double x = std::trunc(number->value);
    // Both limits of a 32-bit integer are exact as doubles, so a clamped value is sure to fit the
    // cast.
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    // NaN is sorted out first because clamping would let it through, and casting it to an integer
    // is undefined. A huge input such as 1e12 ends as 2147483647.
    return std::isnan(x) ? 0 : static_cast<std::int32_t>(std::clamp(x, low, high));
}

EvalValue value_of(const std::expected<double, Kind>& result) {
    return result ? EvalValue::number(*result) : error(result.error());
}

// The members SUBTOTAL and AGGREGATE share, by their function number 1 to 11, over the
// argument nodes with what `skip` leaves out.
EvalValue shared_member(const EvaluationContext& context, const EvaluationFrame& frame,
                        std::span<const Expr> refs, int member, AggregateSkips skip) {
    // Four members differ only in kind and square root, so they share this; the numbers are
    // collected with the same skips the folding members get.
    auto variance = [&](VarianceKind kind, bool root) {
        auto numbers =
            collect_numeric_arguments(context, frame, refs, SheetSpanPolicy::SpanAccepted, skip);
        if (!numbers) return error(numbers.error());
        return statistical::variance_of_numbers(context, frame, *numbers, kind, root);
    };
    switch (member) {
        case 1:
            return fold_arguments(context, frame, refs, AggregateKind::Average, skip);
        case 2:
            return count_number_arguments(context, frame, refs, skip);
        case 3:
            return count_non_blank_arguments(context, frame, refs, skip);
        case 4:
            return fold_arguments(context, frame, refs, AggregateKind::Max, skip);
        case 5:
            return fold_arguments(context, frame, refs, AggregateKind::Min, skip);
        case 6:
            return fold_arguments(context, frame, refs, AggregateKind::Product, skip);
        case 7:
            return variance(VarianceKind::Sample, true);
        case 8:
            return variance(VarianceKind::Population, true);
        case 9:
            return fold_arguments(context, frame, refs, AggregateKind::Sum, skip);
        case 10:
            return variance(VarianceKind::Sample, false);
        case 11:
            return variance(VarianceKind::Population, false);
        // Both callers pass only 1 to 11, so this is reached only if a new caller skips that range
        // check.
        default:
            return error(Kind::Unsupported);
    }
}

}  // namespace

// `SUM(SUBTOTAL(9,A1:A3))` counts, because a word naming the function stands right before a
// parenthesis; `"SUBTOTAL"&A1` passes the letter search but has no such pair.
bool formula_calls_subtotal(std::string_view text) {
    // A cheap scan that spares most formulas the lexer; it may let too much through, as the tokens
    // decide.
    if (!contains_folded(text, "SUBTOTAL") && !contains_folded(text, "AGGREGATE")) return false;
    // Only a function word counts: not a text, a sheet name or a defined name that holds
    // the letters. A text that does not lex is no call of anything.
    auto tokens = tokenize(text, text.size() + 1);
    if (!tokens) return false;
    const std::vector<Token>& list = tokens->tokens;
    // Written as i + 1 < size so that an empty token list does not wrap around and the look at the
    // next token stays in bounds.
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i].kind == TokenKind::Word && list[i + 1].kind == TokenKind::LeftParen &&
            is_subtotal_row(list[i].text))
            return true;
    return false;
}

SubtotalCells::SubtotalCells(const EvaluationContext& context, std::uint64_t sheet_index,
                             const workbook::Sheet* sheet)
    : context_(context), sheet_index_(sheet_index), sheet_(sheet) {
    // Without formula cells no cursor is made, and holds() then answers false at once.
    if (sheet_ != nullptr && !sheet_->formula_cells().empty()) cursor_.emplace(*sheet_);
}

// Gives false for a missing cell and for one without a formula before the map is touched, so only
// formula cells take up entries.
bool SubtotalCells::holds(std::uint32_t row, std::uint32_t column) {
    if (!cursor_) return false;
    const workbook::CellRecord* record = cursor_->cell(row, column);
    if (record == nullptr || !record->content.is_formula()) return false;
    // One call both looks up and reserves the entry. The key includes the sheet index, so cells at
    // the same position on different sheets stay apart, and objects made for the same context
    // share the answers.
    const auto [known, inserted] =
        context_.subtotal_formulas.try_emplace(CellKey{sheet_index_, row, column}, false);
    if (inserted) {
        // The entry was inserted as false, which remains the answer when the formula offers no
        // text.
        const std::optional<std::string_view> text = record->content.as_formula().text();
        known->second = text && formula_calls_subtotal(*text);
    }
    return known->second;
}

EvalValue subtotal(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args) {
    if (args.size() < 2) return error(Kind::Value);
    auto code = truncated_code(context, frame, args[0]);
    if (!code) return error(code.error());
    // 9, 109 and 209 all choose member 9. Code 100 leaves 0 and a negative code leaves 0 or less,
    // so both fall to the range check below.
    const int member = *code % 100;
    if (member < 1 || member > 11) return error(Kind::Unsupported);
    // The fields are hidden rows, nested subtotals and error values, in that order. Only 101 to
    // 111 set the first: 209 sums like 9 and keeps hidden rows. Nested subtotals are left out
    // whatever the code, which keeps them from being counted twice.
    const AggregateSkips skip{*code >= 101 && *code <= 111, true, false};
    return shared_member(context, frame, args.subspan(1), member, skip);
}

EvalValue aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args) {
    if (args.size() < 3) return error(Kind::Value);
    auto function = truncated_code(context, frame, args[0]);
    if (!function) return error(function.error());
    // Checked before the options are evaluated, so a bad function number is reported ahead of an
    // error in the second argument.
    if (*function < 1 || *function > 19) return error(Kind::Value);
    auto options = truncated_code(context, frame, args[1]);
    if (!options) return error(options.error());
    if (*options < 0 || *options > 7) return error(Kind::Value);
    // The fields are hidden rows, nested subtotals and error values. Option 3 sets all three, 4
    // none, 5 hidden rows only, 6 error values only, and 7 hidden rows and error values.
    const AggregateSkips skip{(*options & 1) != 0, *options <= 3,
                              *options == 2 || *options == 3 || *options >= 6};
    const std::span<const Expr> refs = args.subspan(2);
    if (*function <= 11) return shared_member(context, frame, refs, *function, skip);

    // The order statistics read one list of numbers; 14 to 19 take a k after it.
    if (*function >= 14 && refs.size() != 2) return error(Kind::Value);
    // The k is kept out of the list, or it would be ranked among the numbers.
    const std::span<const Expr> lists = *function >= 14 ? refs.first(1) : refs;
    auto numbers =
        collect_numeric_arguments(context, frame, lists, SheetSpanPolicy::SpanAccepted, skip);
    // A failure in the list is returned before k is evaluated.
    if (!numbers) return error(numbers.error());
    if (*function == 12) return value_of(statistical::median_of(*numbers));
    if (*function == 13) {
        // No mode at all is "#N/A"; with several, the first in the list modes_of returns is taken.
        const std::vector<double> modes = statistical::modes_of(*numbers);
        return modes.empty() ? error(Kind::NA) : EvalValue::number(modes.front());
    }
    // Only 14 to 19 get this far, and the size check above made sure refs[1] exists.
    auto k = evaluate_number(context, frame, refs[1]);
    if (!k) return error(k.error());
    using statistical::ExtremeMode;
    switch (*function) {
        case 14:
            return value_of(statistical::kth_extreme_of(*numbers, k->value, ExtremeMode::Large));
        case 15:
            return value_of(statistical::kth_extreme_of(*numbers, k->value, ExtremeMode::Small));
        case 16:
        case 17:
        case 18:
        case 19: {
            // Parity chooses the scale of k and the half chooses the range: 16 is an inclusive
            // percentile, 17 an inclusive quartile, 18 an exclusive percentile and 19 an exclusive
            // quartile.
            const auto mode =
                *function % 2 == 0 ? PercentileMode::Percentile : PercentileMode::Quartile;
            const auto range =
                *function <= 17 ? PercentileRange::Inclusive : PercentileRange::Exclusive;
            return value_of(statistical::percentile_of(*numbers, k->value, mode, range));
        }
        // Not reached: 1 to 13 have returned and numbers above 19 were refused at the start.
        default:
            return error(Kind::Value);
    }
}

namespace {

// function, options, then the references (or for 14 to 19 an array and k).
constexpr FunctionDescriptor family_rows[] = {
    row("AGGREGATE", arity(3, 255), repeating({number(), number()}, {collected()}, {}),
        nodes(aggregate)),
};

}  // namespace

// The span views a constant array of static storage and stays valid after the call.
std::span<const FunctionDescriptor> subtotal_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
