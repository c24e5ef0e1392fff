/*
 * Turns an evaluated criteria value into an operator and a typed operand, then tests cell values
 * against that pair. A text is read once, by the factory methods; matches() then works from the
 * compiled operand and sends equality operators to operand_equals and ordering operators to
 * ordered. Wildcard work of all callers ends in one pattern loop over lower-cased scalars, which
 * the whole-text tests and the open-ended search share. The counters in the MatchingContext are
 * the state carried between calls, so the cost of one test lowers what the next may spend. A
 * mismatch is an ordinary false or empty result, while the error side of std::expected means that
 * the work has to stop.
 */
#include "calculation/criteria.hpp"

#include <cmath>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/date/serials.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::criteria {

namespace {

using Kind = CalculationErrorKind;
// Cancellation and a spent budget are reported as this same kind, so a caller cannot tell them
// apart.
constexpr Kind kBudget = resource_limit(CalculationLimitKind::FunctionIterations);

// An engaged result means failure, so callers write "if (auto failed = ...)" and pass the kind on.
// Cancellation is polled before the units are charged.
std::optional<Kind> charge(MatchingContext& context, std::uint64_t units) {
    if (context.check()) return kBudget;
    if (!charge_function_iterations(context.counters, context.limits, units)) return kBudget;
    return std::nullopt;
}

// Charges one unit. The limit is tested before the increment, so the counter is not pushed past it
// here: with a limit of 10 and a counter at 9 the step succeeds and leaves 10, and the next one
// fails and still leaves 10.
std::optional<Kind> step(MatchingContext& context) {
    if (context.check()) return kBudget;
    if (context.counters.function_iterations >= context.limits.max_function_iterations)
        return kBudget;
    ++context.counters.function_iterations;
    return std::nullopt;
}

std::optional<Kind> charge_sum(MatchingContext& context, std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    // A wrapped sum would charge a tiny amount for two huge lengths, so overflow counts as a spent
    // budget.
    if (__builtin_add_overflow(a, b, &sum)) return kBudget;
    return charge(context, sum);
}

bool equal_ascii_ignore_case(std::string_view text, std::string_view lower_word) {
    return base::ascii::equal_ignore_case(text, lower_word);
}

// The error an operand text names: the literals "#DIV/0!" to "#CALC!" (ASCII letters in
// any case). A criterion naming an error tests error cells, never texts.
std::optional<Kind> criterion_error(std::string_view text) {
    auto kind = parse_error_literal(text);
    // A literal that parses as Unsupported is no error operand; the caller goes on to read it as a
    // number, date, logical or text.
    if (!kind || *kind == Kind::Unsupported) return std::nullopt;
    return kind;
}

enum class PatternOutcome : std::uint8_t { Matched, Mismatched, MismatchedAfterRun };

// The pattern loop over lower-cased characters, each step charged. A mismatch after the
// loop reached an "*" says that what follows it fits in no end part of the text.
std::expected<PatternOutcome, Kind> pattern_loop(MatchingContext& context,
                                                 const TextPattern& pattern,
                                                 std::u32string_view text) {
    // Greedy matching with one point of return. p and t walk the pattern and the text; star and
    // star_t remember the latest "*" and where its run ends. For "a*bc" on "abbc": "a" fits, the
    // run starts empty at 1, "b" fits, "c" fails on the second "b", so the run grows to end at 2
    // and "bc" then fits.
    std::size_t p = 0;
    std::size_t t = 0;
    std::optional<std::size_t> star;
    std::size_t star_t = 0;
    const std::size_t m = pattern.size();
    while (t < text.size()) {
        if (auto failed = step(context)) return std::unexpected(*failed);
        if (p < m && pattern[p] == kAnyRun) {
            // The run starts empty. Overwriting an earlier "*" loses nothing: the part between the
            // two was placed as early as possible, which leaves the most text for the rest.
            star = p;
            star_t = t;
            ++p;
        } else if (p < m && (pattern[p] == kAnyChar || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star) {
            // Lets the run take one more character and retries the pattern just behind the "*".
            // Text can be walked again this way, which is why the steps are charged and not just
            // the text's length.
            ++star_t;
            t = star_t;
            p = *star + 1;
        } else {
            return PatternOutcome::Mismatched;
        }
    }
    // The text is used up, so what remains of the pattern fits only if it is all "*", each
    // standing for an empty run. An empty text comes straight here.
    while (p < m && pattern[p] == kAnyRun) {
        if (auto failed = step(context)) return std::unexpected(*failed);
        ++p;
    }
    if (p == m) return PatternOutcome::Matched;
    return star ? PatternOutcome::MismatchedAfterRun : PatternOutcome::Mismatched;
}

// The pattern against a whole text, lower-cased here.
std::expected<bool, Kind> run_pattern(MatchingContext& context, const TextPattern& pattern,
                                      std::string_view text) {
    // One scratch buffer per thread: lower-casing a cell's text allocates nothing once
    // the buffer has grown to the longest text seen.
    thread_local std::u32string lowered;
    lowered.clear();
    base::unicode::append_lower_scalars(lowered, text);
    GRIDMINT_TRY_BIND(outcome, pattern_loop(context, pattern, lowered));
    return *outcome == PatternOutcome::Matched;
}

// Tests an ordering operator. Value and operand must be of the same type; any other pairing is
// false, not an error, so "<5" passes over texts, logicals and blanks.
std::expected<bool, Kind> ordered(MatchingContext& context, const Criterion& criterion,
                                  const EvalValue& value) {
    // The order is that of the cell against the operand: for "<5" a cell of 3 gives less, which is
    // accepted.
    auto accept = [&](std::strong_ordering order) {
        switch (criterion.op()) {
            case CriterionOperator::Less:
                return order < 0;
            case CriterionOperator::LessOrEqual:
                return order <= 0;
            case CriterionOperator::Greater:
                return order > 0;
            case CriterionOperator::GreaterOrEqual:
                return order >= 0;
            default:
                break;
        }
        throw std::logic_error("ordering test with an equality operator");
    };
    auto accept_numbers = [&](double a, double b) {
        // Both comparisons below are false for NaN, which would make it count as equal and pass
        // "<=" and ">=".
        if (std::isnan(a) || std::isnan(b)) return false;
        return accept(a < b   ? std::strong_ordering::less
                      : a > b ? std::strong_ordering::greater
                              : std::strong_ordering::equal);
    };
    const CriterionOperand& operand = criterion.operand();
    // Numbers only: a text that reads as a number is not ordered against one.
    if (const double* x = std::get_if<double>(&operand))
        return value.is_number() && accept_numbers(value.as_number(), *x);
    if (const OrderedText* s = std::get_if<OrderedText>(&operand)) {
        // An empty text orders against no text, so "<b" does not accept it although it would sort
        // first.
        if (!value.is_text() || value.as_text().empty()) return false;
        if (auto failed = charge_sum(context, s->text.size(), value.as_text().size()))
            return std::unexpected(*failed);
        return accept(runtime::textcmp::cmp_ignore_case(value.as_text(), s->text));
    }
    if (const bool* b = std::get_if<bool>(&operand)) {
        if (!value.is_logical()) return false;
        // false orders before true, so ">FALSE" accepts TRUE cells.
        return accept(value.as_logical() <=> *b);
    }
    if (std::holds_alternative<TextPattern>(operand))
        throw std::logic_error("equality text is constructed only for equality operators");
    return false;  // Blank and Error operands order nothing
}

}  // namespace

// The word "nan" is text here: a NaN operand would match nothing and order nothing, which
// no caller means by it.
std::optional<double> criterion_number(std::string_view text) {
    auto parsed = runtime::parse_number_text(runtime::trim_white_space(text));
    if (!parsed || std::isnan(*parsed)) return std::nullopt;
    return parsed;
}

// Splits off the operator, then tries the operand readings from the most specific to plain text;
// the first that succeeds wins. "<=10" becomes LessOrEqual with the number 10, and "apple*"
// becomes Equal with a pattern.
std::expected<Criterion, Kind> Criterion::from_value(MatchingContext& context,
                                                     const EvalValue& value) {
    using Op = CriterionOperator;
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return Criterion(0.0, Op::Equal);  // an empty cell counts zeros
        case EvalValueKind::Number:
            return Criterion(value.as_number(), Op::Equal);
        case EvalValueKind::Logical:
            return Criterion(value.as_logical(), Op::Equal);
        case EvalValueKind::Error: {
            Kind kind = value.as_error();
            if (is_resource_limit(kind) || kind == Kind::Unsupported) return std::unexpected(kind);
            return Criterion(kind, Op::Equal);
        }
        case EvalValueKind::Text:
            break;
    }
    std::string_view text = value.as_text();
    if (auto failed = charge(context, text.size())) return std::unexpected(*failed);
    // Unlike a blank criterion, which becomes the number 0, an empty text looks for blank cells
    // and empty texts.
    if (text.empty()) return Criterion(BlankOperand{}, Op::Equal);
    Op op = Op::Equal;
    std::string_view rest = text;
    // The two-character operators must be tried before the single ones: otherwise "<=10" would
    // read as "<" with the operand "=10".
    if (text.starts_with("<>")) {
        op = Op::NotEqual;
        rest.remove_prefix(2);
    } else if (text.starts_with("<=")) {
        op = Op::LessOrEqual;
        rest.remove_prefix(2);
    } else if (text.starts_with(">=")) {
        op = Op::GreaterOrEqual;
        rest.remove_prefix(2);
    } else if (text[0] == '<' || text[0] == '=' || text[0] == '>') {
        op = text[0] == '<' ? Op::Less : text[0] == '=' ? Op::Equal : Op::Greater;
        rest.remove_prefix(1);
    }
    // A bare "=" matches blank cells and empty texts, a bare "<>" the cells that are not blank,
    // and a bare ordering operator matches nothing.
    if (rest.empty()) return Criterion(BlankOperand{}, op);
    if (auto kind = criterion_error(rest)) return Criterion(*kind, op);
    if (auto number = criterion_number(rest)) return Criterion(*number, op);
    if (auto serial = functions::date::iso_date_serial(rest, context.date_system))
        return Criterion(*serial, op);
    // The logical words are compared without trimming, whereas the number reading above trims: "=
    // 5" is the number 5, but "= true" is a text pattern with a leading space.
    if (equal_ascii_ignore_case(rest, "true")) return Criterion(true, op);
    if (equal_ascii_ignore_case(rest, "false")) return Criterion(false, op);
    if (op == Op::Equal || op == Op::NotEqual) return Criterion(compile_pattern(rest), op);
    // The text is not compiled, so "*", "?" and "~" in it are not turned into wildcards.
    return Criterion(OrderedText{std::string(rest)}, op);
}

// Builds on from_value and opens the end of the compiled pattern: "app" becomes "app*". With a
// leading operator, as in "=app", the criterion stays exact.
std::expected<Criterion, Kind> Criterion::for_database(MatchingContext& context,
                                                       const EvalValue& value) {
    auto criterion = from_value(context, value);
    if (!criterion || !value.is_text() || value.as_text().empty()) return criterion;
    const char first = value.as_text().front();
    if (first == '<' || first == '=' || first == '>') return criterion;
    // Operands that read as a number, date, logical or error are no patterns and stay as they are,
    // so "10" still means equal to 10.
    if (auto* pattern = std::get_if<TextPattern>(&criterion->operand_)) append_any_run(*pattern);
    return criterion;
}

// An empty optional is a success that says "compare as a value". A text such as "<5" keeps its "<"
// as an ordinary character, and an empty text gives a pattern that matches() accepts for no value.
std::expected<std::optional<Criterion>, Kind> Criterion::for_lookup_value(MatchingContext& context,
                                                                          const EvalValue& value) {
    if (!value.is_text()) return std::optional<Criterion>();
    if (auto failed = charge(context, value.as_text().size())) return std::unexpected(*failed);
    return Criterion(compile_pattern(value.as_text()), CriterionOperator::Equal);
}

std::expected<bool, Kind> Criterion::matches(MatchingContext& context,
                                             const EvalValue& value) const {
    switch (op_) {
        case CriterionOperator::Equal:
            return operand_equals(*this, value, context);
        case CriterionOperator::NotEqual: {
            // "<>5" leaves out the numbers equal to 5 only; a bare "<>" leaves out blank
            // cells only (a formula's empty text is a value).
            if (const double* x = std::get_if<double>(&operand_))
                return !(value.is_number() && value.as_number() == *x);
            if (std::holds_alternative<BlankOperand>(operand_)) return !value.is_blank();
            auto equal = operand_equals(*this, value, context);
            // A stopped test has no answer to negate, so the error is passed on unchanged. For the
            // operands left here, negation accepts cells of other types too: "<>apple" is true for
            // numbers and blanks.
            if (!equal) return equal;
            return !*equal;
        }
        default:
            return ordered(context, *this, value);
    }
}

// Tests the operand alone, without regard to Equal or NotEqual; matches() does the negation.
// Calling it with an ordering criterion breaks its precondition and throws.
std::expected<bool, Kind> operand_equals(const Criterion& criterion, const EvalValue& value,
                                         MatchingContext& context) {
    if (!criterion.is_equality())
        throw std::logic_error("ordered text is constructed only for ordering operators");
    const CriterionOperand& operand = criterion.operand_;
    if (const double* x = std::get_if<double>(&operand)) {
        if (value.is_number()) return value.as_number() == *x;
        if (!value.is_text()) return false;
        // Reading the text as a number walks it, so its length is paid for first. A cell holding
        // the text "5" equals the operand 5 here.
        if (auto failed = charge(context, value.as_text().size())) return std::unexpected(*failed);
        auto number = criterion_number(value.as_text());
        return number && *number == *x;
    }
    if (const TextPattern* pattern = std::get_if<TextPattern>(&operand)) {
        // Even "*" rejects an empty text here, so "=*" selects the cells with non-empty text.
        // pattern_matches has no such test.
        if (!value.is_text() || value.as_text().empty()) return false;
        if (auto failed = charge(context, value.as_text().size())) return std::unexpected(*failed);
        return run_pattern(context, *pattern, value.as_text());
    }
    if (const bool* b = std::get_if<bool>(&operand))
        return value.is_logical() && value.as_logical() == *b;
    if (std::holds_alternative<BlankOperand>(operand))
        return value.is_blank() || (value.is_text() && value.as_text().empty());
    if (const Kind* kind = std::get_if<Kind>(&operand))
        return value.is_error() && value.as_error() == *kind;
    throw std::logic_error("ordered text is constructed only for ordering operators");
}

// Needs no context because a blank has no text to walk. It must stay in step with matches(): "<>5"
// and "=" give true, while "<>", "=0" and "<5" give false.
bool matches_blank_cell(const Criterion& criterion) {
    bool blank = std::holds_alternative<BlankOperand>(criterion.operand());
    switch (criterion.op()) {
        case CriterionOperator::Equal:
            return blank;
        case CriterionOperator::NotEqual:
            return !blank;
        default:
            return false;
    }
}

// Lower-cases first, then replaces wildcards by markers, so pattern and text are compared in the
// same form. "A~*b?" becomes "a", a literal "*", "b" and kAnyChar.
TextPattern compile_pattern(std::string_view text) {
    std::u32string lowered;
    lowered.reserve(text.size());
    base::unicode::append_lower_scalars(lowered, text);
    TextPattern pattern;
    pattern.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        char32_t c = lowered[i];
        if (c == U'*') {
            pattern.push_back(kAnyRun);
        } else if (c == U'?') {
            pattern.push_back(kAnyChar);
        } else if (c == U'~' && i + 1 < lowered.size() &&
                   (lowered[i + 1] == U'*' || lowered[i + 1] == U'?' || lowered[i + 1] == U'~')) {
            // Takes the escaped character and skips it, so it is not read again: "~~*" is a
            // literal "~" followed by a run. A "~" before any other character, or at the end,
            // stands for itself.
            pattern.push_back(lowered[++i]);
        } else {
            pattern.push_back(c);
        }
    }
    return pattern;
}

// Must follow the same escape rule as compile_pattern. "a~*" answers true although it holds no
// live wildcard, because its compiled form differs from the text as written; "100~" answers false.
bool is_wildcard_pattern(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '*' || c == '?') return true;
        if (c == '~' && i + 1 < text.size() &&
            (text[i + 1] == '*' || text[i + 1] == '?' || text[i + 1] == '~'))
            return true;
    }
    return false;
}

void append_any_run(TextPattern& pattern) {
    // An escaped "*" at the end is a plain character, not the marker, so "a~*" still gets its run.
    if (pattern.empty() || pattern.back() != kAnyRun) pattern.push_back(kAnyRun);
}

std::expected<bool, Kind> pattern_matches(MatchingContext& context, const TextPattern& pattern,
                                          std::string_view text) {
    if (auto failed = charge(context, text.size())) return std::unexpected(*failed);
    return run_pattern(context, pattern, text);
}

std::expected<bool, Kind> lowered_pattern_matches(MatchingContext& context,
                                                  const TextPattern& pattern,
                                                  std::u32string_view lowered) {
    GRIDMINT_TRY_BIND(outcome, pattern_loop(context, pattern, lowered));
    return *outcome == PatternOutcome::Matched;
}

// Tries each start in turn with the pattern matched from there. For "b?d" in "abcd", start 0 fails
// on "a" and start 1 fits, so the answer is 1. The added run walks the rest of the text, so those
// characters are charged as well.
std::expected<std::optional<std::size_t>, Kind> find_pattern(MatchingContext& context,
                                                             const TextPattern& pattern,
                                                             std::u32string_view text,
                                                             std::size_t from) {
    TextPattern open = pattern;  // matches the characters that begin a text
    append_any_run(open);
    // The start at text.size() is included so that an empty or all-"*" pattern can match the empty
    // tail; a from beyond the length gives none.
    for (std::size_t start = from; start <= text.size(); ++start) {
        GRIDMINT_TRY_BIND(outcome, pattern_loop(context, open, text.substr(start)));
        if (*outcome == PatternOutcome::Matched) return std::optional<std::size_t>(start);
        // The part before the first "*" fitted here and the rest fits nowhere after it,
        // so it fits after no later start either.
        if (*outcome == PatternOutcome::MismatchedAfterRun) break;
    }
    // Not found is a success with an empty optional, distinct from the error of a stopped search.
    return std::optional<std::size_t>();
}

// Pairs other than those charged here, such as a text against a number, cost nothing and do not
// poll cancellation.
std::expected<std::strong_ordering, Kind> compare_charged(MatchingContext& context,
                                                          const EvalValue& a, const EvalValue& b) {
    if (a.is_text() && b.is_text()) {
        if (auto failed = charge_sum(context, a.as_text().size(), b.as_text().size()))
            return std::unexpected(*failed);
    } else if (a.is_text() && b.is_blank()) {
        if (auto failed = charge(context, a.as_text().size())) return std::unexpected(*failed);
    } else if (b.is_text() && a.is_blank()) {
        if (auto failed = charge(context, b.as_text().size())) return std::unexpected(*failed);
    }
    return runtime::compare_values(a, b);
}

}  // namespace gridmint::calculation::criteria
