#pragma once

// The row format of the built-in function catalog. Every built-in worksheet function is
// one immutable `FunctionDescriptor` with static lifetime; `builtin_functions()` is the
// whole table in its fixed order. Nothing here is loaded at run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace gridmint::calculation::functions {

// The syntactic form a call position demands.
enum class ArgumentKind : std::uint8_t {
    Value = 0,
    Array = 1,
    Reference = 2,
    Lambda = 3,    // a callable argument
    Deferred = 4,  // evaluated only when needed: branches, fallbacks, LET values and bodies
    Name = 5,      // a binding name, written as a bare name
};

enum class ShapeTag : std::uint8_t {
    Uniform = 0,     // every position has the uniform kind
    Positional = 1,  // the i-th leading kind; none past the list
    Repeating = 2,   // leading kinds, then a repeating group, then trailing kinds
    Let = 3,         // name, value, name, value, ..., body
    Lambda = 4,      // parameter names, then the body
    Map = 5,         // arrays, then a callable last
};

// A list of argument kinds written one letter per position: V Value, A Array,
// R Reference, L Lambda, D Deferred, N Name.
class KindList {
public:
    constexpr KindList() = default;
    // Lists are table literals; a letter outside VARLDN fails to compile.
    consteval KindList(const char* letters) : letters_(letters) {  // NOLINT: table literals
        for (const char letter : letters_) {
            if (std::string_view("VARLDN").find(letter) == std::string_view::npos) {
                throw "argument kind letter must be one of VARLDN";
            }
        }
    }

    constexpr std::size_t size() const { return letters_.size(); }
    constexpr bool empty() const { return letters_.empty(); }
    constexpr ArgumentKind operator[](std::size_t i) const { return kind_of_letter(letters_[i]); }
    constexpr std::string_view letters() const { return letters_; }

    static constexpr ArgumentKind kind_of_letter(char letter) {
        switch (letter) {
            case 'A':
                return ArgumentKind::Array;
            case 'R':
                return ArgumentKind::Reference;
            case 'L':
                return ArgumentKind::Lambda;
            case 'D':
                return ArgumentKind::Deferred;
            case 'N':
                return ArgumentKind::Name;
            default:
                return ArgumentKind::Value;  // 'V'; the constructor admits nothing else
        }
    }

private:
    std::string_view letters_;
};

struct ArgumentShape {
    ShapeTag tag = ShapeTag::Uniform;
    ArgumentKind uniform = ArgumentKind::Value;
    KindList leading;
    KindList repeating;
    KindList trailing;

    // The kind of zero-based argument `i` in a call of `argc` arguments, or none when the
    // shape gives that position no kind (the call is then not accepted).
    constexpr std::optional<ArgumentKind> kind_at(std::size_t i, std::size_t argc) const {
        switch (tag) {
            case ShapeTag::Uniform:
                return uniform;
            case ShapeTag::Positional:
                if (i < leading.size()) return leading[i];
                return std::nullopt;
            case ShapeTag::Repeating: {
                if (i < leading.size()) return leading[i];
                const std::size_t tail = trailing.size();
                if (argc >= leading.size() + tail && i >= argc - tail && i < argc) {
                    return trailing[i - (argc - tail)];
                }
                if (repeating.empty()) return std::nullopt;
                return repeating[(i - leading.size()) % repeating.size()];
            }
            case ShapeTag::Let:
                if (i + 1 == argc || i % 2 == 1) return ArgumentKind::Deferred;
                return ArgumentKind::Name;
            case ShapeTag::Lambda:
                return i + 1 == argc ? ArgumentKind::Deferred : ArgumentKind::Name;
            case ShapeTag::Map:
                return i + 1 == argc ? ArgumentKind::Lambda : ArgumentKind::Array;
        }
        return std::nullopt;
    }
};

enum class DefaultTag : std::uint8_t {
    Unspecified = 0,
    Number = 1,
    Text = 2,
    Logical = 3,
    NotAvailable = 4,
    CalcError = 5,
    CurrentCell = 6,
    SameAsArgument = 7,
    Nothing = 8,
    MatchingDimension = 9,
    LookupVector = 10,
    Unpadded = 11,
    NoSheet = 12,
    SingleBound = 13,
    AllInstances = 14,
    SourceRows = 15,
    SourceColumns = 16,
    LinkText = 17,
};

// What an omitted argument is replaced with. Tags Number, Text, Logical, NotAvailable,
// CalcError and SameAsArgument produce a literal argument; every other tag is a marker
// that leaves the argument missing so that the family evaluator applies its own default.
struct DefaultValue {
    DefaultTag tag = DefaultTag::Unspecified;
    double number = 0.0;
    std::string_view text;
    bool logical = false;
    std::uint16_t argument = 0;  // SameAsArgument: the position copied

    constexpr bool produces_literal() const {
        switch (tag) {
            case DefaultTag::Number:
            case DefaultTag::Text:
            case DefaultTag::Logical:
            case DefaultTag::NotAvailable:
            case DefaultTag::CalcError:
            case DefaultTag::SameAsArgument:
                return true;
            default:
                return false;
        }
    }
};

// When a default rule applies: to an argument not written at all, to one written empty
// (as in IF(A1,,2)), or to both.
enum class DefaultApplies : std::uint8_t { Absent = 0, Empty = 1, Both = 2 };

// The situation of an omitted argument a default is looked up for.
enum class OmittedSituation : std::uint8_t { Absent, Empty };

constexpr bool default_applies_to(DefaultApplies applies, OmittedSituation situation) {
    if (applies == DefaultApplies::Both) return true;
    return situation == OmittedSituation::Absent ? applies == DefaultApplies::Absent
                                                 : applies == DefaultApplies::Empty;
}

struct OmittedDefault {
    DefaultValue value;
    std::uint16_t position = 0;  // zero-based argument position
    DefaultApplies applies = DefaultApplies::Absent;
};

// Covers position i when i >= start and (i - start) % step == 0; with step 0, only start.
struct RepeatingDefault {
    DefaultValue value;
    std::uint16_t start = 0;
    std::uint16_t step = 0;
    DefaultApplies applies = DefaultApplies::Absent;

    constexpr bool covers(std::size_t i) const {
        if (step == 0) return i == start;
        return i >= start && (i - start) % step == 0;
    }
};

struct FunctionAlias {
    std::string_view name;
    bool official = true;
};

enum class ReferenceSemanticsTag : std::uint8_t {
    None = 0,
    // Functions that read a reference's position, size or formulas, never its values. kind:
    // 0 ISREF, 1 ISFORMULA, 2 FORMULATEXT, 3 SHEET, 4 SHEETS, 5 AREAS, 6 ROW, 7 COLUMN,
    // 8 ROWS, 9 COLUMNS.
    ReferenceMetadata = 1,
    DynamicReference = 2,     // kind: 0 INDIRECT, 1 OFFSET
    ConditionalSumRange = 3,  // SUMIF, AVERAGEIF: the sum range is resized to the criteria range
    NotBuiltin = 4,           // reported for a name that is no built-in
};

struct ReferenceSemantics {
    ReferenceSemanticsTag tag = ReferenceSemanticsTag::None;
    std::uint8_t kind = 0;
    friend constexpr bool operator==(ReferenceSemantics, ReferenceSemantics) = default;
};

// The family evaluator a row is routed to; `index` numbers the function within it.
enum class FunctionFamily : std::uint8_t {
    Legacy = 0,
    Logical = 1,
    Aggregate = 2,
    Grouped = 3,
    Database = 4,
    Math = 5,
    Roman = 6,
    Trigonometric = 7,
    Combinatorics = 8,
    SumsOfSquares = 9,
    Engineering = 10,
    Lookup = 11,
    Information = 12,
    Text = 13,
    TextAdditional = 14,
    TextSplit = 15,  // text splitting and regular expressions
    Date = 16,
    Time = 17,
    Dynamic = 18,  // LAMBDA, LET and the functions that take a LAMBDA
    DynamicArray = 19,
    Regression = 20,
    Statistical = 21,
    StatisticalAdditional = 22,
    Distribution = 23,
    Financial = 24,
    FinancialAdditional = 25,
    Securities = 26,
    ReferenceAreas = 27,
    NotBuiltin = 28,  // reported by `function_family_of` for a name that is no built-in
};

inline constexpr std::size_t function_family_count = 28;

enum class Volatility : std::uint8_t { Stable = 0, DateDependent = 1, DateTimeDependent = 2 };

enum class CallableEvaluator : std::uint8_t {
    AggregateCallable = 0,  // SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, PRODUCT
    PercentOfCallable = 1,  // PERCENTOF
    NotCallable = 2,
};

enum class ResultKind : std::uint8_t {
    PlainValue = 0,
    MayReturnArray = 1,
    ReturnsReference = 2,       // INDIRECT, OFFSET
    IndexResult = 3,            // INDEX
    ReturnsCallable = 4,        // LAMBDA
    FinalExpressionResult = 5,  // whatever the final expression or callable returns (LET, REDUCE)
};

// What a reference argument spanning several sheets does to a call.
enum class SheetSpanPolicy : std::uint8_t {
    SpanRefError = 17,     // "#REF!"
    SpanValueError = 18,   // "#VALUE!"
    SpanAccepted = 22,     // the sheets are read one after another
    SpanUnsupported = 24,  // "#UNSUPPORTED!"
};

// The usage class `builtin_usage_class` reports for a name that is no built-in.
inline constexpr std::uint8_t unknown_usage_class = 25;

inline constexpr std::uint8_t no_array_arm = 10;

struct FunctionDescriptor {
    std::optional<std::uint16_t> max_args;  // absent: no upper bound (LET only)
    std::uint16_t min_args = 0;
    std::uint16_t arg_step = 1;  // the count beyond min_args is a multiple of this
    ArgumentShape shape;
    std::span<const OmittedDefault> omitted_defaults;
    std::span<const RepeatingDefault> repeating_defaults;
    bool allows_omitted = false;  // an omitted argument may stand even at a Lambda position
    std::string_view name;
    std::string_view canonical_name;
    std::span<const FunctionAlias> aliases;
    std::optional<std::string_view> eta_name;  // set for the built-ins passable as callables
    ReferenceSemantics reference_semantics;
    std::uint8_t array_arm = no_array_arm;
    std::uint8_t array_mode = 0;
    FunctionFamily family = FunctionFamily::Legacy;
    std::uint8_t index = 0;
    bool returns_array = false;
    bool listed = true;
    bool official = true;
    Volatility volatility = Volatility::Stable;
    CallableEvaluator callable_evaluator = CallableEvaluator::NotCallable;
    ResultKind result_kind = ResultKind::PlainValue;
    std::uint8_t tier = 0;        // listed by the catalog only up to the requested tier
    std::uint8_t array_tier = 0;  // returns_array reported only up to the requested tier
    SheetSpanPolicy sheet_span_policy = SheetSpanPolicy::SpanUnsupported;

    constexpr std::optional<ArgumentKind> argument_kind(std::size_t i, std::size_t argc) const {
        return shape.kind_at(i, argc);
    }

    // The default for an omitted argument at `position`: the first fixed-position rule that
    // applies, else the first repeating rule. Marker defaults are returned too; callers ask
    // `produces_literal()` whether a literal stands in for the argument.
    constexpr const DefaultValue* find_default(std::size_t position,
                                               OmittedSituation situation) const {
        for (const OmittedDefault& rule : omitted_defaults) {
            if (rule.position == position && default_applies_to(rule.applies, situation))
                return &rule.value;
        }
        for (const RepeatingDefault& rule : repeating_defaults) {
            if (rule.covers(position) && default_applies_to(rule.applies, situation))
                return &rule.value;
        }
        return nullptr;
    }
};

inline constexpr std::size_t builtin_function_count = 404;
inline constexpr std::size_t builtin_alias_count = 29;

// The catalog: every built-in in its fixed order (by family, then index within it).
std::span<const FunctionDescriptor> builtin_functions();

}  // namespace gridmint::calculation::functions
