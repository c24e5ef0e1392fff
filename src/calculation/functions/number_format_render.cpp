/*
 * Turns a format code and a value into display text. parse_format cuts the code into sections of
 * tokens, then lay_out classifies each section as number, date or text and works out placeholder
 * roles, commas and scaling. render_number_format picks one section by the value's sign or the
 * bracketed conditions and hands it to the matching renderer, which walks the tokens in order and
 * appends to a string. Tokens hold views into the format code, so the code's characters must
 * outlive the parsed Format. Failures travel up as an error kind, and one bad section fails the
 * whole code.
 */
#include "calculation/functions/number_format_render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/int128.hpp"
#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/date/serials.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
namespace ascii = base::ascii;

// The elements of a section, as read from the code.
enum class Code : std::uint8_t {
    Literal,
    Digit,    // "0", "#" or "?"
    Point,    // the decimal point
    Comma,    // a thousands separator or a scaling comma (a literal one becomes Literal)
    Percent,  // "%": shown, and the number scaled by 100
    Exponent,
    Slash,  // the bar of a fraction (a literal "/" elsewhere)
    Text,   // "@"
    Fill,   // "*x": no width in a text
    General,
    // is_date_code tests `code >= Year`, so date and time codes have to stay from here to the end
    // of the enum, and other codes before it.
    Year,
    Month,
    // The scanner reads each "m" run outside brackets as Month; lay_out_date turns some of them
    // into Minute once the neighbours are known.
    Minute,
    Day,
    Hour,
    Second,
    SubSecond,  // ".0" to ".000" after the seconds
    AmPm,
    ElapsedHours,
    ElapsedMinutes,
    ElapsedSeconds,
};

// What a digit placeholder stands for once its section is laid out.
enum class Role : std::uint8_t { None, Integer, Fraction, Exponent, Numerator, Denominator };

// One element of a section. The scanner and the layout steps fill it with positional braces such
// as {code, {}, 0, length}, so the order of the fields matters. `text` is a view into the format
// code or into a static string.
struct Token {
    Code code;
    std::string_view text{};  // a literal's characters; the written AM/PM form
    char placeholder = 0;     // "0", "#" or "?" of a digit; "E" or "e" of an exponent
    std::uint32_t count = 0;  // letters of a date or time code; digits of a SubSecond
    // Set by number layout only. Apart from digit placeholders, the written digits of a fixed
    // denominator also carry a role, so that they can be blanked together with the fraction.
    Role role = Role::None;
    bool plus = false;  // an exponent written with "+" shows the sign of every exponent
};

enum class Comparison : std::uint8_t {
    Less,
    LessOrEqual,
    Greater,
    GreaterOrEqual,
    Equal,
    NotEqual
};

// A test that a value must pass to reach a section. Bounds read from a code are finite;
// choose_section also builds one with a NaN bound, which under NotEqual holds for every value.
struct Condition {
    Comparison comparison;
    double bound;

    bool holds(double v) const {
        switch (comparison) {
            case Comparison::Less:
                return v < bound;
            case Comparison::LessOrEqual:
                return v <= bound;
            case Comparison::Greater:
                return v > bound;
            case Comparison::GreaterOrEqual:
                return v >= bound;
            case Comparison::Equal:
                return v == bound;
            case Comparison::NotEqual:
                return v != bound;
        }
        // Reached only by a value outside the enum, since the switch handles each comparison.
        return false;
    }
    // A first section that only negative numbers reach shows their magnitude, as the
    // plain negative section does.
    bool only_negative() const {
        // "[<0]" and "[<=-5]" qualify, so their sign may be dropped. "[<5]" does not: both 3 and
        // -3 reach it, and without the minus sign they would look alike.
        return (comparison == Comparison::Less || comparison == Comparison::LessOrEqual) &&
               bound <= 0;
    }
};

// Decided once per section by lay_out; it selects the renderer.
enum class SectionKind : std::uint8_t { Number, Date, Text };

// Filled in two stages: parse_format adds the tokens and the condition, then lay_out sets the
// kind, counts and flags. The place counts must equal the number of digit tokens with that role,
// because the renderers compute `places - 1 - seen` in unsigned arithmetic, which would wrap
// otherwise.
struct Section {
    std::vector<Token> tokens;
    std::optional<Condition> condition;
    SectionKind kind = SectionKind::Number;
    // Numbers.
    std::uint32_t integer_places = 0;
    // Decimals the value is rounded to. Every kind of placeholder counts, so "0.0#" rounds to two
    // places even when only one is shown.
    std::uint32_t fraction_places = 0;
    std::uint32_t numerator_places = 0;
    bool integer_hash = false;  // a "#" among the integer placeholders
    bool thousands = false;
    bool exponent = false;
    bool fraction = false;
    bool general = false;
    // Zero means that none is fixed, and fraction_parts then searches for a denominator that fits
    // the placeholders.
    std::int64_t fixed_denominator = 0;
    // How many unquoted "%" the section has. Each multiplies by 100, so "0%%" scales by 10,000.
    std::int64_t percent = 0;
    std::int64_t scale = 0;  // trailing commas: thousands divided out
    // Dates and times.
    std::uint32_t second_places = 0;
    // One AM/PM code anywhere in the section switches all of its hour codes to the twelve-hour
    // clock, including hours written before it.
    bool twelve_hour = false;
};

// Holds at least one section, even for an empty code, so `sections.back()` is valid on any parsed
// format.
struct Format {
    std::vector<Section> sections;
};

// A code with this many sections keeps the last one for texts, whatever that section contains;
// text_section and choose_section both rely on it.
constexpr std::uint32_t max_sections = 4;
// ".000" is the finest fraction of a second a time shows.
constexpr std::uint32_t max_second_places = 3;

// Byte length of the UTF-8 character at `at`. A byte that does not decode counts as a character of
// length one, so the scanner still moves forward on malformed text.
std::size_t scalar_length(std::string_view text, std::size_t at) {
    auto decoded = base::unicode::decode_utf8(text, at);
    return decoded ? decoded->length : 1;
}

// `at` must not exceed the size of the text, or the unsigned subtraction wraps. The length test
// comes first, so a word cut off by the end of the text does not match.
bool starts_with_ignore_case(std::string_view text, std::size_t at, std::string_view word) {
    return text.size() - at >= word.size() &&
           ascii::equal_ignore_case(text.substr(at, word.size()), word);
}

// Colours are checked for spelling and then dropped: they add no token and leave no trace in the
// output.
constexpr std::array<std::string_view, 8> colour_names = {"black",   "blue", "cyan",  "green",
                                                          "magenta", "red",  "white", "yellow"};

// The text between "[" and "]": a condition, a colour, a locale with its currency text, or
// an elapsed-time code.
std::expected<void, Kind> read_bracket(std::string_view inside, Section& section) {
    if (inside.empty()) return std::unexpected(Kind::Value);
    const char first = inside.front();
    if (first == '<' || first == '>' || first == '=') {
        // A section takes at most one condition; a second one fails the code.
        if (section.condition) return std::unexpected(Kind::Value);
        Comparison comparison = Comparison::Equal;
        // Width of the operator, cut off before the bound is read. The two-character operators are
        // tested first: if "<=5" matched "<" alone, the bound text would be "=5".
        std::size_t length = 1;
        if (inside.starts_with("<=")) {
            comparison = Comparison::LessOrEqual, length = 2;
        } else if (inside.starts_with(">=")) {
            comparison = Comparison::GreaterOrEqual, length = 2;
        } else if (inside.starts_with("<>")) {
            comparison = Comparison::NotEqual, length = 2;
        } else if (first == '<') {
            comparison = Comparison::Less;
        } else if (first == '>') {
            comparison = Comparison::Greater;
        }
        // White space around the bound is trimmed, so "[> 100]" reads as 100. Text that is no
        // number, or not a finite one, fails the code.
        auto bound = runtime::parse_number_text(runtime::trim_white_space(inside.substr(length)));
        if (!bound || !std::isfinite(*bound)) return std::unexpected(Kind::Value);
        section.condition = Condition{comparison, *bound};
        return {};
    }
    // Without a dash, find returns npos, and npos - 1 is still long enough to take the rest, so
    // "[$USD]" gives "USD". For "[$-409]" the dash is at index 1, the length comes out as 0 and no
    // token is added. What follows the first dash is ignored.
    if (first == '$') {
        // [$€-407]: the currency text before the locale; [$-409] has none.
        std::string_view currency = inside.substr(1, inside.find('-') - 1);
        if (!currency.empty()) section.tokens.push_back({Code::Literal, currency});
        return {};
    }
    // Elapsed codes are a run of one letter in either case: "[hh]" gives ElapsedHours with count
    // 2, while "[hm]" matches nothing here and fails at the end.
    const char letter = ascii::to_lower(first);
    if ((letter == 'h' || letter == 'm' || letter == 's') &&
        std::all_of(inside.begin(), inside.end(),
                    [&](char c) { return ascii::to_lower(c) == letter; })) {
        const Code code = letter == 'h'   ? Code::ElapsedHours
                          : letter == 'm' ? Code::ElapsedMinutes
                                          : Code::ElapsedSeconds;
        section.tokens.push_back({code, {}, 0, static_cast<std::uint32_t>(inside.size())});
        return {};
    }
    for (std::string_view name : colour_names)
        if (ascii::equal_ignore_case(inside, name)) return {};
    if (starts_with_ignore_case(inside, 0, "color")) {
        // One or two digits with a value from 1 to 56 are accepted, so "color7" and "color07" pass
        // while "color0", "color57" and "color 7" fail. The limit of two digits also keeps
        // std::stoi within range.
        std::string_view digits = inside.substr(5);
        if (!digits.empty() && digits.size() <= 2 &&
            std::all_of(digits.begin(), digits.end(), ascii::is_digit)) {
            const int index = std::stoi(std::string(digits));
            if (index >= 1 && index <= 56) return {};
        }
    }
    return std::unexpected(Kind::Value);
}

// Depends on the order of the enum: the date and time codes form its tail, starting at Year.
bool is_date_code(Code code) {
    return code >= Code::Year;
}

// Outside number sections the number marks are written as they stand; digit
// placeholders, exponents and General have no place there (false).
bool as_literal(Token& token) {
    // Rewrites the token in place, so the section keeps its length and callers may go on
    // iterating. Codes not listed, such as literals, fills, "@" and date codes, stay as they are.
    switch (token.code) {
        case Code::Digit:
        case Code::Exponent:
        case Code::General:
            return false;
        case Code::Point:
            // The new text is a view of a string literal, which lives for the whole program,
            // unlike views into the format code.
            token = {Code::Literal, "."};
            break;
        case Code::Comma:
            token = {Code::Literal, ","};
            break;
        case Code::Percent:
            token = {Code::Literal, "%"};
            break;
        case Code::Slash:
            token = {Code::Literal, "/"};
            break;
        default:
            break;
    }
    return true;
}

// Date and time sections: ".0" to ".000" after the seconds, "m" as minutes after an hour
// or before a second; nothing else of the number language.
std::expected<void, Kind> lay_out_date(Section& section) {
    // Two passes: the first folds fractional seconds into one token and turns number marks into
    // literals, the second decides which "m" runs are minutes.
    std::vector<Token>& tokens = section.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Token& token = tokens[i];
        // Only a point directly between a seconds code and a "0" starts fractional seconds. In
        // "ss." the point becomes a literal; in "ss.#" it does too, and the "#" then fails the
        // section.
        if (token.code == Code::Point && i > 0 &&
            (tokens[i - 1].code == Code::Second || tokens[i - 1].code == Code::ElapsedSeconds) &&
            i + 1 < tokens.size() && tokens[i + 1].code == Code::Digit &&
            tokens[i + 1].placeholder == '0') {
            std::size_t end = i + 1;
            while (end < tokens.size() && tokens[end].code == Code::Digit &&
                   tokens[end].placeholder == '0')
                ++end;
            // Counts the zeros between the point and `end`. For "ss.00" the tokens are seconds,
            // point, zero, zero: i is 1, end is 4, so places is 2.
            const auto places = static_cast<std::uint32_t>(end - i - 1);
            if (places > max_second_places) return std::unexpected(Kind::Value);
            // Assign before erasing. The erase removes only elements after index i, so `token`
            // stays a valid reference and the loop goes on with whatever followed the zeros.
            token = {Code::SubSecond, {}, 0, places};
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         tokens.begin() + static_cast<std::ptrdiff_t>(end));
            // The widest fraction in the section sets the rounding for all of it; render_date cuts
            // narrower ones from the same digits.
            section.second_places = std::max(section.second_places, places);
            continue;
        }
        if (!as_literal(token)) return std::unexpected(Kind::Value);
        section.twelve_hour = section.twelve_hour || token.code == Code::AmPm;
    }
    // Finds the nearest date or time code in one direction, skipping literals and fills. The index
    // is signed so that stepping left past the first token ends the loop instead of wrapping.
    auto neighbour = [&](std::size_t i, std::ptrdiff_t step) -> std::optional<Code> {
        for (auto j = static_cast<std::ptrdiff_t>(i) + step;
             j >= 0 && j < static_cast<std::ptrdiff_t>(tokens.size()); j += step)
            if (is_date_code(tokens[static_cast<std::size_t>(j)].code))
                return tokens[static_cast<std::size_t>(j)].code;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Three or more letters are always a month name; only "m" and "mm" are ambiguous.
        if (tokens[i].code != Code::Month || tokens[i].count > 2) continue;
        // In "yyyy-mm-dd hh:mm" the first "mm" has a year before and a day after it and stays a
        // month, while the second follows an hour and becomes minutes. In "mm:ss" the seconds
        // after it decide.
        const auto before = neighbour(i, -1);
        const auto after = neighbour(i, 1);
        if (before == Code::Hour || before == Code::ElapsedHours || after == Code::Second ||
            after == Code::ElapsedSeconds)
            tokens[i].code = Code::Minute;
    }
    return {};
}

// lay_out has already refused "@" together with placeholders, General or date codes, so what can
// still fail here is an exponent, as in "@E+".
std::expected<void, Kind> lay_out_text(Section& section) {
    for (Token& token : section.tokens)
        if (!as_literal(token)) return std::unexpected(Kind::Value);
    return {};
}

// The scanner makes a placeholder of "0" alone, so the digits 1 to 9 arrive as one-character
// literals. A single digit in quotes looks the same and is accepted as well.
bool is_single_digit_literal(const Token& token) {
    return token.code == Code::Literal && token.text.size() == 1 && ascii::is_digit(token.text[0]);
}

// "# ?/?", "?/?", "# ?/8": the bar, the numerator placeholders just before it and the
// denominator (placeholders, or written digits for a fixed denominator) just after it.
bool lay_out_fraction(Section& section) {
    std::vector<Token>& tokens = section.tokens;
    // Index of the first slash. A section without one, or whose slash does not directly follow a
    // placeholder, is no fraction, and lay_out_number then writes its slashes as literals.
    std::size_t bar = 0;
    while (bar < tokens.size() && tokens[bar].code != Code::Slash) ++bar;
    if (bar == 0 || bar == tokens.size() || tokens[bar - 1].code != Code::Digit) return false;
    // Lets a fixed denominator contain zeros: "?/10" is scanned as the literal "1" and then the
    // placeholder "0", and both belong to the 10.
    auto fixed_digit = [&](std::size_t i) {
        return is_single_digit_literal(tokens[i]) ||
               (tokens[i].code == Code::Digit && tokens[i].placeholder == '0');
    };
    // The denominator's extent first: no placeholder may follow it.
    std::size_t end = bar + 1;
    // The first token after the bar decides the kind of denominator: a placeholder means one to be
    // searched for, a written digit means a fixed one.
    const bool placeholders = end < tokens.size() && tokens[end].code == Code::Digit;
    if (placeholders) {
        while (end < tokens.size() && tokens[end].code == Code::Digit) ++end;
    } else if (end < tokens.size() && is_single_digit_literal(tokens[end])) {
        while (end < tokens.size() && fixed_digit(end)) ++end;
    } else {
        return false;
    }
    // Because of this test "0/0/0" is not a fraction: a placeholder remains after the first
    // denominator, so both bars are written as they stand.
    for (std::size_t i = end; i < tokens.size(); ++i)
        if (tokens[i].code == Code::Digit) return false;
    if (!placeholders) {
        std::int64_t denominator = 0;
        for (std::size_t i = bar + 1; i < end; ++i) {
            // Tested before each further digit, so the result stays at or below 1,000,000,009, far
            // inside 64 bits. For "12" the value goes 0, 1, 12.
            if (denominator > 100'000'000) return false;
            // Has to come before the digit is read, since a placeholder's text is empty. As a
            // literal the zero is also written as it stands instead of being filled as a
            // placeholder.
            if (tokens[i].code == Code::Digit) tokens[i] = {Code::Literal, "0"};
            denominator = denominator * 10 + (tokens[i].text[0] - '0');
        }
        section.fixed_denominator = denominator;
    }
    for (std::size_t i = bar + 1; i < end; ++i) tokens[i].role = Role::Denominator;
    // Walks left from the bar over adjacent placeholders. In "# ?/?" the space stops the walk and
    // leaves "#" to the integer part; in "#?/?" both belong to the numerator.
    std::size_t numerator = bar;
    while (numerator > 0 && tokens[numerator - 1].code == Code::Digit) {
        tokens[--numerator].role = Role::Numerator;
        ++section.numerator_places;
    }
    // Placeholders still without a role all stand before the numerator, as any after the
    // denominator were refused above; they show the whole part.
    for (Token& token : tokens) {
        if (token.code == Code::Digit && token.role == Role::None) {
            token.role = Role::Integer;
            ++section.integer_places;
            section.integer_hash = section.integer_hash || token.placeholder == '#';
        }
    }
    section.fraction = true;
    return true;
}

// Commas between integer placeholders group thousands; commas after the last placeholder
// of the integer or the fraction divide by 1,000 each; any other comma is written.
void lay_out_commas(Section& section) {
    std::vector<Token>& tokens = section.tokens;
    // Becomes true at the first placeholder outside the exponent. A comma before it has nothing to
    // group or scale and is written as a literal.
    bool digit_before = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Token& token = tokens[i];
        if (token.code == Code::Digit && token.role != Role::Exponent) digit_before = true;
        if (token.code == Code::Exponent) break;
        if (token.code != Code::Comma) continue;
        // Looks past a run of commas so that each one sees the same following token. In "0,," both
        // find no placeholder and count, giving scale 2, so 1234567 is shown as 1.
        std::size_t next = i + 1;
        while (next < tokens.size() && tokens[next].code == Code::Comma) ++next;
        const bool digit_after =
            next < tokens.size() && tokens[next].code == Code::Digit &&
            (tokens[next].role == Role::Integer || tokens[next].role == Role::Fraction);
        // Examples of the four outcomes: in ",0" the comma is a literal; in "#,##0" it groups
        // thousands; in "0,.0" the next token is the point, so it scales; in "0.0,0" a fraction
        // placeholder follows, so it is a literal.
        if (!digit_before) {
            token = {Code::Literal, ","};
        } else if (digit_after && tokens[next].role == Role::Integer) {
            section.thousands = true;
        } else if (!digit_after) {
            ++section.scale;
        } else {
            token = {Code::Literal, ","};
        }
    }
}

// Gives every placeholder its role and counts the places per role. The comma step comes last
// because it reads those roles.
std::expected<void, Kind> lay_out_number(Section& section) {
    std::vector<Token>& tokens = section.tokens;
    bool has_point = false, has_exponent = false;
    for (const Token& token : tokens) {
        has_point = has_point || token.code == Code::Point;
        has_exponent = has_exponent || token.code == Code::Exponent;
        section.general = section.general || token.code == Code::General;
        if (token.code == Code::Percent) ++section.percent;
    }
    // The && chain matters: lay_out_fraction modifies tokens and counts, so it may run only when
    // no point, exponent or General rules a fraction out.
    const bool fraction =
        !has_point && !has_exponent && !section.general && lay_out_fraction(section);
    if (!fraction) {
        // The role moves from left to right: integer until the first point, fraction after it,
        // exponent after "E+" or "E-".
        Role role = Role::Integer;
        bool point_seen = false;
        for (Token& token : tokens) {
            if (token.code == Code::Slash) {
                token = {Code::Literal, "/"};
            } else if (token.code == Code::Point) {
                // A further point is only a character, and the fraction goes on after it: 1.25
                // under "0.0.0" gives "1.2.5".
                if (point_seen || role == Role::Exponent) {
                    token = {Code::Literal, "."};
                } else {
                    point_seen = true;
                    role = Role::Fraction;
                }
            } else if (token.code == Code::Exponent) {
                // A second exponent fails the section, as does one without any placeholder behind
                // it, such as "0E+".
                if (role == Role::Exponent) return std::unexpected(Kind::Value);
                role = Role::Exponent;
                section.exponent = true;
            } else if (token.code == Code::Digit) {
                token.role = role;
                if (role == Role::Integer) {
                    ++section.integer_places;
                    section.integer_hash = section.integer_hash || token.placeholder == '#';
                } else if (role == Role::Fraction) {
                    ++section.fraction_places;
                }
            }
        }
        if (section.exponent && std::none_of(tokens.begin(), tokens.end(), [](const Token& t) {
                return t.role == Role::Exponent;
            }))
            return std::unexpected(Kind::Value);
    }
    // General lays out its own digits, so it cannot share a section with integer or fraction
    // placeholders.
    if (section.general && (section.integer_places > 0 || section.fraction_places > 0 || fraction))
        return std::unexpected(Kind::Value);
    lay_out_commas(section);
    return {};
}

// Classifies a section by the codes in it. One with neither "@" nor a date code is a number
// section, including an empty one or one made of literals alone.
std::expected<void, Kind> lay_out(Section& section) {
    bool date = false, text = false, digits = false;
    for (const Token& token : section.tokens) {
        date = date || is_date_code(token.code);
        text = text || token.code == Code::Text;
        digits = digits || token.code == Code::Digit || token.code == Code::General;
    }
    // Date codes together with digits are let through here because "ss.00" needs them;
    // lay_out_date refuses the placeholders it cannot use.
    if (text && (date || digits)) return std::unexpected(Kind::Value);
    if (text) {
        section.kind = SectionKind::Text;
        return lay_out_text(section);
    }
    if (date) {
        section.kind = SectionKind::Date;
        return lay_out_date(section);
    }
    return lay_out_number(section);
}

// Length of the run of one letter from `at`, ignoring case, so "Mm" is a run of two. `letter` must
// be given in lower case.
std::size_t run_of(std::string_view format, std::size_t at, char letter) {
    std::size_t end = at;
    while (end < format.size() && ascii::to_lower(format[end]) == letter) ++end;
    return end - at;
}

// A scanner with one branch per leading character. Each branch must either fail or move `at`
// forward, or the loop would not end.
std::expected<Format, Kind> parse_format(std::string_view format) {
    Format parsed;
    parsed.sections.emplace_back();
    std::size_t at = 0;
    while (at < format.size()) {
        // Taken afresh on each turn, because the ";" branch adds a section and may move the
        // vector's storage, leaving older references dangling.
        Section& section = parsed.sections.back();
        std::vector<Token>& tokens = section.tokens;
        const char c = format[at];
        // The character after a one-character prefix ("\x", "_x", "*x").
        auto operand = [&]() -> std::expected<std::string_view, Kind> {
            // A prefix as the last character of the code has nothing to act on and fails.
            if (at + 1 >= format.size()) return std::unexpected(Kind::Value);
            return format.substr(at + 1, scalar_length(format, at + 1));
        };
        switch (c) {
            case '"': {
                // The next quote closes the text; there is no escape inside. An empty pair gives
                // an empty literal, and a missing closing quote fails the code.
                const std::size_t close = format.find('"', at + 1);
                if (close == std::string_view::npos) return std::unexpected(Kind::Value);
                tokens.push_back({Code::Literal, format.substr(at + 1, close - at - 1)});
                at = close + 1;
                break;
            }
            case '\\':
            case '_':
            case '*': {
                // The operand may be several bytes long, and `at` moves past all of them. Only "\"
                // keeps the character: "_" writes one space whatever its operand, and "*" leaves a
                // Fill token that the renderers write nothing for.
                GRIDMINT_TRY_BIND(character, operand());
                if (c == '\\')
                    tokens.push_back({Code::Literal, *character});
                else if (c == '_')
                    tokens.push_back({Code::Literal, " "});
                else
                    tokens.push_back({Code::Fill});
                at += 1 + character->size();
                break;
            }
            case '[': {
                const std::size_t close = format.find(']', at + 1);
                if (close == std::string_view::npos) return std::unexpected(Kind::Value);
                GRIDMINT_TRY(read_bracket(format.substr(at + 1, close - at - 1), section));
                at = close + 1;
                break;
            }
            case ';':
                // A ";" at the end still opens a section, which then stays empty; a fifth section
                // fails.
                if (parsed.sections.size() == max_sections) return std::unexpected(Kind::Value);
                parsed.sections.emplace_back();
                ++at;
                break;
            case '0':
            case '#':
            case '?':
                // One token per placeholder, so that literals may stand between digits and each
                // place can have its own role.
                tokens.push_back({Code::Digit, {}, c});
                ++at;
                break;
            case '.':
                tokens.push_back({Code::Point});
                ++at;
                break;
            case ',':
                tokens.push_back({Code::Comma});
                ++at;
                break;
            case '%':
                tokens.push_back({Code::Percent});
                ++at;
                break;
            case '/':
                tokens.push_back({Code::Slash});
                ++at;
                break;
            case '@':
                tokens.push_back({Code::Text});
                ++at;
                break;
            case 'E':
            case 'e':
                // Only a sign right after the letter makes an exponent. The letter is kept as
                // written, so "0e+0" shows a small "e".
                if (at + 1 < format.size() && (format[at + 1] == '+' || format[at + 1] == '-')) {
                    Token token{Code::Exponent, {}, c};
                    token.plus = format[at + 1] == '+';
                    tokens.push_back(token);
                    at += 2;
                } else {
                    // The era year, which in these conventions is the year in full.
                    tokens.push_back({Code::Year, {}, 0, 4});
                    // The whole run is one code, so "e" and "eee" both show the year once, with
                    // four digits.
                    at += run_of(format, at, 'e');
                }
                break;
            case 'y':
            case 'Y':
            case 'm':
            case 'M':
            case 'd':
            case 'D':
            case 'h':
            case 'H':
            case 's':
            case 'S': {
                const char letter = ascii::to_lower(c);
                // The length of the run is kept as the token's count, which later selects the
                // form: "d" is a bare number, "dd" a padded one, "ddd" a short name.
                const std::size_t length = run_of(format, at, letter);
                const Code code = letter == 'y'   ? Code::Year
                                  : letter == 'm' ? Code::Month
                                  : letter == 'd' ? Code::Day
                                  : letter == 'h' ? Code::Hour
                                                  : Code::Second;
                tokens.push_back({code, {}, 0, static_cast<std::uint32_t>(length)});
                at += length;
                break;
            }
            case 'a':
            case 'A':
                // The token keeps the marker as written, so "am/pm" yields "am" or "pm" and "A/P"
                // yields "A" or "P".
                if (starts_with_ignore_case(format, at, "am/pm")) {
                    tokens.push_back({Code::AmPm, format.substr(at, 5)});
                    at += 5;
                } else if (starts_with_ignore_case(format, at, "a/p")) {
                    tokens.push_back({Code::AmPm, format.substr(at, 3)});
                    at += 3;
                } else {
                    tokens.push_back({Code::Literal, format.substr(at, 1)});
                    ++at;
                }
                break;
            case 'g':
            case 'G':
                if (starts_with_ignore_case(format, at, "general")) {
                    tokens.push_back({Code::General});
                    at += 7;
                } else {
                    tokens.push_back({Code::Literal, format.substr(at, 1)});
                    ++at;
                }
                break;
            default: {
                // Each character becomes a literal of its own. lay_out_fraction counts on that
                // when it gathers a fixed denominator digit by digit.
                const std::size_t length = scalar_length(format, at);
                tokens.push_back({Code::Literal, format.substr(at, length)});
                at += length;
                break;
            }
        }
    }
    // Layout waits until the whole code is read, since the meaning of a comma, a slash or an "m"
    // depends on what follows it. Sections the value will not use are checked too.
    for (Section& section : parsed.sections) GRIDMINT_TRY(lay_out(section));
    return parsed;
}

// ---------------------------------------------------------------------------------------
// Digits

// The digits of a non-negative decimal rounded to `places` decimals: the integer part
// without leading zeros (empty for zero) and exactly `places` fraction digits.
struct Digits {
    std::string integer;
    std::string fraction;
    // Tests the digits after rounding, so it is true for "0.00" and for a fraction with no places
    // at all.
    bool zero() const {
        return integer.empty() && fraction.find_first_not_of('0') == std::string::npos;
    }
};

// Expects a value already rounded to `places`: surplus fraction digits would be cut off by the
// resize, not rounded. The sign is ignored.
Digits digits_of(Decimal value, std::size_t places) {
    Digits out;
    if (value.mantissa == 0) {
        out.fraction.assign(places, '0');
        return out;
    }
    std::string all =
        base::to_decimal_string(value.mantissa < 0 ? -value.mantissa : value.mantissa);
    if (value.exponent >= 0) {
        out.integer = std::move(all);
        out.integer.append(static_cast<std::size_t>(value.exponent), '0');
        out.fraction.assign(places, '0');
        return out;
    }
    // Widened to 64 bits before the negation, because the lowest 32-bit exponent has no positive
    // counterpart in 32 bits.
    const auto shift = static_cast<std::size_t>(-static_cast<std::int64_t>(value.exponent));
    // Pads on the left until the fraction has all its digits. Mantissa 5 with exponent -3 becomes
    // "005", which splits into an empty integer and the fraction "005"; 1234 with -2 needs no
    // padding and splits into "12" and "34".
    if (all.size() <= shift) all.insert(0, shift - all.size(), '0');
    out.integer = all.substr(0, all.size() - shift);
    out.fraction = all.substr(all.size() - shift);
    // Fills up with zeros on the right: 1.5 at two places has the fraction "5", which becomes
    // "50".
    out.fraction.resize(places, '0');
    return out;
}

// Returns 0 for zero, which is why leading_power asks for a non-zero value.
std::int64_t digit_count(base::i128 mantissa) {
    std::int64_t count = 0;
    for (base::i128 m = mantissa < 0 ? -mantissa : mantissa; m != 0; m /= 10) ++count;
    return count;
}

// The power of ten of the leading digit of a non-zero decimal.
std::int64_t leading_power(Decimal value) {
    // For 12.34, held as 1234 with exponent -2, this is 4 - 1 - 2 = 1, the tens.
    return digit_count(value.mantissa) - 1 + value.exponent;
}

// Multiplies by a power of ten by moving the exponent alone, so no digit is lost.
std::expected<Decimal, Kind> shifted(Decimal value, std::int64_t by) {
    const std::int64_t exponent = std::int64_t{value.exponent} + by;
    // Zero drops its exponent and returns before the range test, so no shift can make it fail.
    if (value.mantissa == 0) return Decimal{};
    // Half the 32-bit range is the limit, so the cast below cannot overflow; an exponent beyond it
    // is a Num error.
    if (exponent < std::numeric_limits<std::int32_t>::min() / 2 ||
        exponent > std::numeric_limits<std::int32_t>::max() / 2)
        return std::unexpected(Kind::Num);
    return Decimal{value.mantissa, static_cast<std::int32_t>(exponent)};
}

// Ties go away from zero, so 2.5 at no places becomes 3. A failed rounding is reported as a Num
// error.
std::expected<Decimal, Kind> rounded(Decimal value, std::int64_t places) {
    auto result = round_decimal_places(value, places, DecimalRounding::HalfAwayFromZero);
    if (!result) return std::unexpected(Kind::Num);
    return *result;
}

// Placeholders filled from the right: the one at `from_right` (0 is the last) shows the
// digit at that position, the first one also every digit beyond them; a missing digit
// shows as "0", a space or nothing by the placeholder. With `thousands` a comma follows
// every shown digit whose position is a positive multiple of three.
void append_right_aligned(std::string& out, std::string_view digits, std::size_t from_right,
                          std::size_t places, char placeholder, bool thousands) {
    // Called once per placeholder, from left to right, so literals between placeholders land in
    // the right spot: 5551234 under "000-0000" gives "555-1234".
    const std::size_t count = digits.size();
    // Positions count from the right, 0 being the units. With grouping, 1234 writes "1" at
    // position 3, then the comma, then "234".
    auto digit_at = [&](std::size_t position) {
        out.push_back(digits[count - 1 - position]);
        if (thousands && position > 0 && position % 3 == 0) out.push_back(',');
    };
    // Only the first placeholder comes in here. With "1234" and one place, the loop writes
    // positions 3, 2 and 1, and the code below adds position 0.
    if (from_right + 1 == places)
        for (std::size_t position = count; position-- > places;) digit_at(position);
    if (from_right < count) {
        digit_at(from_right);
    } else if (placeholder == '0') {
        out.push_back('0');
        // Padding zeros are grouped like real digits, so 5 under "0,000" is "0,005".
        if (thousands && from_right > 0 && from_right % 3 == 0) out.push_back(',');
    } else if (placeholder == '?') {
        out.push_back(' ');
    }
}

// Placeholders filled from the left (a denominator): the last one also shows every digit
// beyond them.
void append_left_aligned(std::string& out, std::string_view digits, std::size_t from_left,
                         std::size_t places, char placeholder) {
    if (from_left < digits.size()) {
        out.push_back(digits[from_left]);
        if (from_left + 1 == places) out.append(digits.substr(places));
    } else if (placeholder == '0') {
        out.push_back('0');
    } else if (placeholder == '?') {
        out.push_back(' ');
    }
}

// ---------------------------------------------------------------------------------------
// Numbers

struct FractionParts {
    std::int64_t whole = 0;
    std::int64_t numerator = 0;
    std::int64_t denominator = 1;
};

// The fraction nearest to x with a denominator at most `largest` (continued fractions and
// the best semiconvergent); ties keep the smaller denominator.
FractionParts nearest_fraction(double x, std::int64_t largest) {
    // p1/q1 is the current convergent and p0/q0 the one before, seeded with 1/0 and 0/1. The first
    // step gives floor(x)/1, so q1 is non-zero before the branch that divides by it can run. This
    // needs `largest` to be at least 1 and x to be non-negative and below 9e15.
    std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = x;
    for (int step = 0; step < 64; ++step) {
        const double a_float = std::floor(rest);
        if (a_float > 9e15) break;
        const auto a = static_cast<std::int64_t>(a_float);
        const std::int64_t q2 = q0 + a * q1;
        if (q2 > largest) {
            // The next convergent is too fine, so take the largest multiple k that still fits. For
            // 0.14159 with a limit of 9 the convergent is 1/7 and the next denominator 106; k is
            // (9 - 1) / 7 = 1, which gives 1/8. 1/7 is nearer and wins.
            const std::int64_t k = (largest - q0) / q1;
            const std::int64_t ps = p0 + k * p1, qs = q0 + k * q1;
            const double semi = std::fabs(x - static_cast<double>(ps) / static_cast<double>(qs));
            const double conv = std::fabs(x - static_cast<double>(p1) / static_cast<double>(q1));
            if (semi < conv) return {0, ps, qs};
            return {0, p1, q1};
        }
        const std::int64_t p2 = p0 + a * p1;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        const double remainder = rest - a_float;
        // Stops once the convergent matches x to double precision. Going on would expand rounding
        // noise, and a remainder of zero would divide by zero below.
        if (remainder < 1e-12 ||
            std::fabs(x - static_cast<double>(p1) / static_cast<double>(q1)) < 1e-15)
            break;
        rest = 1 / remainder;
    }
    return {0, p1, q1};
}

// Splits x, which must not be negative, into whole and fraction. Without integer placeholders
// everything goes into the numerator, so 2.5 under "?/?" becomes 5/2.
std::expected<FractionParts, Kind> fraction_parts(const Section& section, double x) {
    FractionParts parts;
    double rest = x;
    if (section.integer_places > 0) {
        // Below this bound a double still holds whole numbers exactly, and the cast fits into 64
        // bits.
        if (x >= 9e15) return std::unexpected(Kind::Num);
        parts.whole = static_cast<std::int64_t>(std::floor(x));
        rest = x - static_cast<double>(parts.whole);
    } else if (x >= 9e15) {
        return std::unexpected(Kind::Num);
    }
    if (section.fixed_denominator > 0) {
        // A fixed denominator is not reduced: 0.5 under "# ?/8" becomes 4/8.
        parts.denominator = section.fixed_denominator;
        const double n = std::round(rest * static_cast<double>(parts.denominator));
        if (n >= 9e15) return std::unexpected(Kind::Num);
        parts.numerator = static_cast<std::int64_t>(n);
    } else {
        // The limit is the largest number with as many digits as the denominator has places: two
        // places allow up to 99. Seven places are the most that count.
        std::int64_t largest = 1;
        std::size_t places = 0;
        for (const Token& token : section.tokens)
            if (token.role == Role::Denominator) ++places;
        for (std::size_t i = 0; i < std::min<std::size_t>(places, 7); ++i) largest *= 10;
        const FractionParts near = nearest_fraction(rest, std::max<std::int64_t>(largest - 1, 1));
        parts.numerator = near.numerator;
        parts.denominator = near.denominator;
    }
    // Rounding can fill the fraction up to one. 2.99 under "# ?/?" finds 1/1, which is carried
    // into the whole part and leaves 3 with numerator 0.
    if (section.integer_places > 0 && parts.numerator >= parts.denominator) {
        parts.whole += parts.numerator / parts.denominator;
        parts.numerator %= parts.denominator;
    }
    return parts;
}

// Zero gives no digits, which leaves it to the placeholder whether a "0", a space or nothing is
// shown.
std::string decimal_digits(std::int64_t n) {
    return n == 0 ? std::string() : std::to_string(n);
}

std::expected<std::string, Kind> render_fraction(const Section& section, double x, bool negative) {
    GRIDMINT_TRY_BIND(parts, fraction_parts(section, x));
    // A whole number beside integer placeholders shows no fraction; spaces take its place, so
    // columns keep their alignment.
    const bool hidden = parts->numerator == 0 && section.integer_places > 0;
    std::string whole = decimal_digits(parts->whole);
    // Zero shows as "0" whatever its placeholder.
    if (parts->whole == 0 && parts->numerator == 0) whole = "0";
    // Without integer placeholders a zero numerator must be visible: 0 under "?/?" is "0/1".
    const std::string numerator =
        parts->numerator == 0 && !hidden ? "0" : decimal_digits(parts->numerator);
    const std::string denominator = std::to_string(parts->denominator);
    std::string out;
    // Tested on the rounded parts, so a negative value that rounds to zero has no sign.
    if (negative && (parts->whole != 0 || parts->numerator != 0)) out.push_back('-');
    std::size_t integer_seen = 0, numerator_seen = 0, denominator_seen = 0;
    std::size_t denominator_places = 0;
    // Counts placeholders only. The digits of a fixed denominator are literals and are written
    // from their own text.
    for (const Token& token : section.tokens)
        if (token.role == Role::Denominator && token.code == Code::Digit) ++denominator_places;
    for (const Token& token : section.tokens) {
        switch (token.code) {
            case Code::Digit:
                if (token.role == Role::Integer) {
                    // Turns the running index from the left into a position from the right: with
                    // three places the calls get 2, 1 and 0.
                    append_right_aligned(out, whole, section.integer_places - 1 - integer_seen++,
                                         section.integer_places, token.placeholder,
                                         section.thousands);
                } else if (token.role == Role::Numerator) {
                    const std::size_t from_right = section.numerator_places - 1 - numerator_seen++;
                    if (hidden) {
                        out.push_back(' ');
                    } else {
                        append_right_aligned(out, numerator, from_right, section.numerator_places,
                                             token.placeholder, false);
                    }
                } else if (hidden) {
                    out.push_back(' ');
                } else {
                    append_left_aligned(out, denominator, denominator_seen++, denominator_places,
                                        token.placeholder);
                }
                break;
            case Code::Slash:
                out.push_back(hidden ? ' ' : '/');
                break;
            case Code::Literal:
                if (token.role == Role::Denominator && hidden)
                    out.append(token.text.size(), ' ');
                else
                    out += token.text;
                break;
            case Code::Percent:
                out.push_back('%');
                break;
            // Grouping and scaling commas have done their work through the section's fields, and
            // fills have no width, so neither writes anything.
            default:
                break;
        }
    }
    return out;
}

// The exponent shown and the mantissa's decimal: one integer digit per "0" placeholder, or
// with a "#" among them an exponent that is a multiple of their count (engineering form).
struct Scientific {
    Digits mantissa;
    std::int64_t exponent = 0;
};

// Chooses the exponent from the leading digit, then shifts and rounds the mantissa, and tries once
// more if rounding made it too long.
std::expected<Scientific, Kind> scientific_parts(const Section& section, Decimal value) {
    Scientific out;
    const auto places = static_cast<std::int64_t>(section.integer_places);
    if (value.mantissa == 0) {
        out.mantissa = digits_of(Decimal{}, section.fraction_places);
        return out;
    }
    // Needs both a "#" and more than one integer place; "#.0E+0" has a single place and counts as
    // ordinary scientific form.
    const bool engineering = section.integer_hash && places > 1;
    const std::int64_t lead = leading_power(value);
    auto exponent_for = [&](std::int64_t power) {
        // Rounds down to a multiple of `places`; the correction for negative powers is needed
        // because integer division truncates toward zero. Under "##0.0E+0", 12345 has power 4 and
        // exponent 3, giving "12.3E+3"; 0.5 has power -1, and (-1 - 3 + 1) / 3 * 3 is -3, giving
        // "500.0E-3".
        if (engineering) return (power >= 0 ? power : power - places + 1) / places * places;
        return power - places + 1;
    };
    std::int64_t exponent = exponent_for(lead);
    for (int attempt = 0; attempt < 2; ++attempt) {
        GRIDMINT_TRY_BIND(mantissa, shifted(value, -exponent));
        GRIDMINT_TRY_BIND(rounding, rounded(*mantissa, section.fraction_places));
        // Rounding may carry into one more integer digit than the placeholders allow.
        if (rounding->mantissa != 0 && attempt == 0 && leading_power(*rounding) >= places) {
            // 9.99 under "0.0E+0" rounds to 10.0, so the exponent is chosen again for the next
            // power and the unrounded value shifted anew: 0.999 rounds to 1.0, shown as "1.0E+1".
            exponent = exponent_for(lead + 1);
            continue;
        }
        out.mantissa = digits_of(*rounding, section.fraction_places);
        out.exponent = exponent;
        return out;
    }
    return std::unexpected(Kind::Num);
}

std::size_t last_shown_fraction_digit(const Section& section, std::string_view fraction) {
    // Digits show up to the last significant one or the last "0" placeholder.
    std::size_t last = fraction.find_last_not_of('0');
    // Turns the index of the last non-zero digit into a count, with 0 when the fraction is empty
    // or all zeros.
    last = last == std::string_view::npos ? 0 : last + 1;
    std::size_t index = 0;
    for (const Token& token : section.tokens) {
        if (token.code != Code::Digit || token.role != Role::Fraction) continue;
        ++index;
        // 1.2 under "0.00#" has the fraction "200": one significant digit, but the second "0"
        // raises the count to 2, giving "1.20".
        if (token.placeholder == '0') last = std::max(last, index);
    }
    return last;
}

// `magnitude` must not be negative; the sign arrives separately, because some sections show a
// negative value without it.
std::expected<std::string, Kind> render_number(const Section& section, double magnitude,
                                               bool negative) {
    if (section.general) {
        std::string general = general_number_text(magnitude);
        std::string out;
        // The sign goes before any literal, so -5 under "$General" is "-$5".
        if (negative && magnitude != 0) out.push_back('-');
        for (const Token& token : section.tokens) {
            if (token.code == Code::General)
                out += general;
            else if (token.code == Code::Literal)
                out += token.text;
            else if (token.code == Code::Percent)
                out.push_back('%');
        }
        return out;
    }
    // Rounding starts from the 15-digit decimal form, not from the binary value. 1.005 is stored
    // slightly below itself, yet under "0.00" it becomes "1.01".
    const Decimal shown = round_to_15_digits(magnitude);
    // Each "%" adds 2 to the exponent and each scaling comma takes off 3. This comes before
    // rounding, so 0.256 under "0%" is rounded as 25.6 and shows "26%".
    GRIDMINT_TRY_BIND(scaled, shifted(shown, 2 * section.percent - 3 * section.scale));
    if (section.fraction) return render_fraction(section, decimal_to_f64(*scaled), negative);

    Digits digits;
    std::string exponent_digits;
    std::int64_t exponent = 0;
    if (section.exponent) {
        GRIDMINT_TRY_BIND(parts, scientific_parts(section, *scaled));
        digits = std::move(parts->mantissa);
        exponent = parts->exponent;
        // An exponent of zero gives an empty string; a "0" placeholder then writes the zero.
        exponent_digits = decimal_digits(exponent < 0 ? -exponent : exponent);
    } else {
        GRIDMINT_TRY_BIND(rounding, rounded(*scaled, section.fraction_places));
        digits = digits_of(*rounding, section.fraction_places);
    }
    const std::size_t fraction_shown = last_shown_fraction_digit(section, digits.fraction);
    // Counted here because the section keeps no count of exponent placeholders.
    std::size_t exponent_places = 0;
    for (const Token& token : section.tokens)
        if (token.code == Code::Digit && token.role == Role::Exponent) ++exponent_places;

    std::string out;
    out.reserve(section.tokens.size() + digits.integer.size() + digits.fraction.size() + 8);
    // No sign when every digit shown is zero: -1/3 under "0" is 0, not -0.
    if (negative && !digits.zero()) out.push_back('-');
    std::size_t integer_seen = 0, fraction_seen = 0, exponent_seen = 0;
    for (const Token& token : section.tokens) {
        switch (token.code) {
            case Code::Digit:
                if (token.role == Role::Integer) {
                    append_right_aligned(
                        out, digits.integer, section.integer_places - 1 - integer_seen++,
                        section.integer_places, token.placeholder, section.thousands);
                } else if (token.role == Role::Fraction) {
                    // A "0" cannot lie beyond `fraction_shown`, which reaches at least the last
                    // "0". Past it a "?" leaves a space and a "#" nothing.
                    const std::size_t index = fraction_seen++;
                    if (index < fraction_shown)
                        out.push_back(digits.fraction[index]);
                    else if (token.placeholder == '?')
                        out.push_back(' ');
                } else {
                    append_right_aligned(out, exponent_digits,
                                         exponent_places - 1 - exponent_seen++, exponent_places,
                                         token.placeholder, false);
                }
                break;
            case Code::Point:
                // Without integer placeholders the integer digits stand before the point.
                if (section.integer_places == 0) out += digits.integer;
                // Written even if no fraction digit follows, so 1 under "0.#" is "1.".
                out.push_back('.');
                break;
            case Code::Percent:
                out.push_back('%');
                break;
            case Code::Exponent:
                out.push_back(token.placeholder);
                // "E-" shows a sign for negative exponents only, "E+" for the others as well.
                if (exponent < 0)
                    out.push_back('-');
                else if (token.plus)
                    out.push_back('+');
                break;
            case Code::Literal:
                out += token.text;
                break;
            default:
                break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Dates and times

constexpr std::array<std::string_view, 12> month_names = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// The order has to match date::weekday_index, whose result is used directly as the index.
constexpr std::array<std::string_view, 7> weekday_names = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// `width` is a minimum: longer numbers are written in full. Callers pass non-negative values, as a
// minus sign would count toward the width.
void append_padded(std::string& out, std::int64_t value, std::uint32_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

std::expected<std::string, Kind> render_date(const Section& section, double serial,
                                             workbook::DateSystem system) {
    // Written as !(serial >= 0) so that NaN fails too. The extra day lets times within the last
    // day through, and the exact limit is tested again after rounding.
    if (!(serial >= 0) || serial > date::largest_serial(system) + 1)
        return std::unexpected(Kind::Value);
    // The time is rounded to the finest fraction of a second shown, whole seconds at least:
    // 23:59:59.6 under "hh:mm" is the next day's 00:00.
    std::int64_t unit = 1;
    // Units per second: 1 for whole seconds, 1000 for ".000".
    for (std::uint32_t i = 0; i < section.second_places; ++i) unit *= 10;
    const std::int64_t per_day = 86400 * unit;
    // One rounding for the whole serial, from which the later fields are cut, so a carry reaches
    // them all. For 1.5 in whole seconds there are 129600 units: 1 day, 43200 seconds into it,
    // hour 12.
    const auto units = static_cast<std::int64_t>(std::round(serial * static_cast<double>(per_day)));
    const std::int64_t days = units / per_day;
    const std::int64_t in_day = units % per_day;
    const std::int64_t seconds = in_day / unit;
    const std::int64_t total_seconds = units / unit;
    const std::int64_t hour = seconds / 3600;
    // Rounding up may have carried the last day into the one after it.
    if (static_cast<double>(days) > date::largest_serial(system))
        return std::unexpected(Kind::Value);
    const auto civil = date::serial_to_date(system, static_cast<double>(days));
    if (!civil) return std::unexpected(Kind::Value);

    std::string out;
    for (const Token& token : section.tokens) {
        const std::uint32_t n = token.count;
        switch (token.code) {
            case Code::Literal:
                out += token.text;
                break;
            case Code::Year:
                // "y" and "yy" both give two digits, and three or more letters the year with at
                // least four.
                if (n <= 2)
                    append_padded(out, civil->year % 100, 2);
                else
                    append_padded(out, civil->year, 4);
                break;
            case Code::Month: {
                const std::string_view name = month_names[civil->month - 1];
                // One letter is unpadded, two are padded, three cut the name to three letters and
                // five to its initial; four, or more than five, give the full name.
                if (n <= 2)
                    append_padded(out, civil->month, n);
                else if (n == 3)
                    out += name.substr(0, 3);
                else if (n == 5)
                    out += name.substr(0, 1);
                else
                    out += name;
                break;
            }
            case Code::Day: {
                const std::string_view name = weekday_names[date::weekday_index(system, days)];
                if (n <= 2)
                    append_padded(out, civil->day, n);
                else if (n == 3)
                    out += name.substr(0, 3);
                else
                    out += name;
                break;
            }
            case Code::Hour: {
                std::int64_t shown = hour;
                // Hours 0 and 12 both show as 12, and 13 shows as 1.
                if (section.twelve_hour) shown = hour % 12 == 0 ? 12 : hour % 12;
                append_padded(out, shown, std::min<std::uint32_t>(n, 2));
                break;
            }
            case Code::Minute:
                append_padded(out, seconds / 60 % 60, std::min<std::uint32_t>(n, 2));
                break;
            case Code::Second:
                append_padded(out, seconds % 60, std::min<std::uint32_t>(n, 2));
                break;
            case Code::SubSecond: {
                out.push_back('.');
                std::string fraction;
                // Padded to the width used for rounding, then cut to this token's own length, so a
                // shorter fraction in the same section is truncated and not rounded again. With
                // two places, 7 units are "07".
                append_padded(fraction, in_day % unit, section.second_places);
                out += std::string_view(fraction).substr(0, n);
                break;
            }
            case Code::AmPm: {
                const std::size_t bar = token.text.find('/');
                // Uses the 24-hour value, not the shown one. The part before the slash is for
                // hours below 12, the part after it for the rest.
                out += hour < 12 ? token.text.substr(0, bar) : token.text.substr(bar + 1);
                break;
            }
            case Code::ElapsedHours:
                // Elapsed codes count from serial 0 and include whole days: 1.5 under "[h]" is 36.
                // Nothing wraps at 24 or 60, and padding stops at two digits.
                append_padded(out, total_seconds / 3600, std::min<std::uint32_t>(n, 2));
                break;
            case Code::ElapsedMinutes:
                append_padded(out, total_seconds / 60, std::min<std::uint32_t>(n, 2));
                break;
            case Code::ElapsedSeconds:
                append_padded(out, total_seconds, std::min<std::uint32_t>(n, 2));
                break;
            default:
                break;
        }
    }
    return out;
}

// Writes "@" and literals and skips other tokens, so a fourth section such as "0" shows nothing
// for a text.
std::string render_text_section(const Section& section, std::string_view text) {
    std::string out;
    for (const Token& token : section.tokens) {
        if (token.code == Code::Text)
            out += text;
        else if (token.code == Code::Literal)
            out += token.text;
    }
    return out;
}

// The section that shows texts: the fourth, or a last one holding "@".
const Section* text_section(const Format& format) {
    // The result points into `format` and lives no longer than it. Null means that texts have no
    // section and are shown unchanged.
    if (format.sections.size() == max_sections) return &format.sections.back();
    if (format.sections.back().kind == SectionKind::Text) return &format.sections.back();
    return nullptr;
}

// `section` points into the Format it was chosen from, which must stay alive while the choice is
// used.
struct Choice {
    const Section* section;
    bool signed_value;  // the section shows a negative value with its minus sign
};

// The section that shows v: by sign (positive and zero; negative; zero), or by the
// conditions written in brackets, the sections without one taking what the others leave.
// Under conditions only the first section writes a minus sign, unless only negative
// numbers reach it; the others show the magnitude.
Choice choose_section(const Format& format, double v) {
    // From here on `count` covers only the sections open to numbers: a fourth one is left out, and
    // so is a last one with "@" unless it is the only one.
    std::size_t count = format.sections.size();
    if (count == max_sections || (count > 1 && format.sections.back().kind == SectionKind::Text))
        --count;
    const auto& s = format.sections;
    const bool conditional =
        std::any_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(count),
                    [](const Section& section) { return section.condition.has_value(); });
    if (!conditional) {
        // A single section takes every value, and with two the first also takes zero. So -5 under
        // "0;(0)" reaches the second, unsigned, and shows "(5)".
        if (count == 1 || v > 0 || (v == 0 && count == 2)) return {&s[0], true};
        if (v < 0) return {&s[1], false};
        return {&s[2], true};
    }
    // A first section without a condition takes positive numbers, and zero as well unless a third
    // section is there to take it.
    const Condition first = s[0].condition.value_or(
        Condition{count <= 2 ? Comparison::GreaterOrEqual : Comparison::Greater, 0});
    if (first.holds(v) || count == 1) return {&s[0], !first.only_negative()};
    // With two sections the missing condition becomes "not equal to NaN", true for any value, so
    // the second takes the rest. With three it takes the negatives.
    const Condition second =
        s[1].condition.value_or(count == 2 ? Condition{Comparison::NotEqual, std::nan("")}
                                           : Condition{Comparison::Less, 0});
    // With three sections the last one takes whatever remains, even when it has a condition of its
    // own.
    if (second.holds(v) || count == 2) return {&s[1], false};
    return {&s[2], false};
}

}  // namespace

// Aims at eleven characters besides the sign: plain decimals for powers of ten from -5 to 10, an
// exponent form otherwise.
std::string general_number_text(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    if (value == 0) return "0";
    std::string out;
    if (value < 0) out.push_back('-');
    const Decimal shown = round_to_15_digits(std::fabs(value));
    const std::int64_t lead = leading_power(shown);
    if (lead >= -5 && lead <= 10) {
        // Eleven characters: the integer digits, the point and the fraction.
        const std::int64_t places = std::max<std::int64_t>(0, 9 - std::max<std::int64_t>(lead, 0));
        auto rounding = round_decimal_places(shown, places, DecimalRounding::HalfAwayFromZero);
        // Rounding may carry into a twelfth digit: 99999999999.6 becomes 100000000000, which is
        // left to the exponent form below.
        if (rounding && (rounding->mantissa == 0 || leading_power(*rounding) <= 10)) {
            Digits digits = digits_of(*rounding, static_cast<std::size_t>(places));
            const std::size_t end = digits.fraction.find_last_not_of('0');
            // Drops trailing zeros, and with an all-zero fraction the point too.
            digits.fraction.resize(end == std::string::npos ? 0 : end + 1);
            out += digits.integer.empty() ? "0" : digits.integer;
            if (!digits.fraction.empty()) {
                out.push_back('.');
                out += digits.fraction;
            }
            return out;
        }
    }
    // Six significant digits fit beside a two-digit exponent, as in "1.23457E+11"; a three-digit
    // one takes one more character, so the second turn uses five, as in "1.2346E+100".
    for (std::int64_t significant : {6, 5}) {
        auto rounding =
            round_decimal_places(shown, significant - 1 - lead, DecimalRounding::HalfAwayFromZero);
        if (!rounding) break;
        // Taken from the rounded value, because rounding up may have raised the power.
        const std::int64_t power = leading_power(*rounding);
        const std::int64_t magnitude = power < 0 ? -power : power;
        if (magnitude >= 100 && significant == 6) continue;
        std::string digits = base::to_decimal_string(rounding->mantissa);
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out += power < 0 ? "E-" : "E+";
        append_padded(out, magnitude, 2);
        return out;
    }
    return out;
}

std::expected<std::string, Kind> render_number_format(std::string_view format, double value,
                                                      workbook::DateSystem system) {
    // The code is parsed first, so a malformed one is reported even when the value is not finite.
    GRIDMINT_TRY_BIND(parsed, parse_format(format));
    if (!std::isfinite(value)) return std::unexpected(Kind::Num);
    if (value == 0) value = 0;  // -0 is zero
    const Section& last = parsed->sections.back();
    // A format of only a text section shows the number as General in its place.
    if (parsed->sections.size() == 1 && last.kind == SectionKind::Text)
        return render_text_section(last, general_number_text(value));
    const Choice choice = choose_section(*parsed, value);
    const Section& section = *choice.section;
    // False for a negative value whose section shows only the magnitude; the renderers receive the
    // absolute value in either case.
    const bool negative = choice.signed_value && value < 0;
    if (section.kind == SectionKind::Date) {
        // A date section reached with its sign has no date to show and fails; as the plain second
        // section it gets the magnitude instead.
        if (negative) return std::unexpected(Kind::Value);
        return render_date(section, std::fabs(value), system);
    }
    // A text section among several can be chosen by sign or condition; "@" then stands for the
    // magnitude in General form.
    if (section.kind == SectionKind::Text)
        return render_text_section(section, general_number_text(std::fabs(value)));
    return render_number(section, std::fabs(value), negative);
}

// Formats a text: its section decides what surrounds "@", and without one the text comes back as
// it is. The code is parsed in either case, so a malformed one still fails.
std::expected<std::string, Kind> render_text_format(std::string_view format,
                                                    std::string_view text) {
    GRIDMINT_TRY_BIND(parsed, parse_format(format));
    if (const Section* section = text_section(*parsed)) return render_text_section(*section, text);
    return std::string(text);
}

std::expected<DecimalPlacesText, Kind> render_decimal_places(double x, std::int32_t places,
                                                             bool grouped) {
    // The range is tested before anything else, so a bad `places` is a Value error even when x is
    // not finite.
    if (places < -308 || places > 127) return std::unexpected(Kind::Value);
    // Tens, hundreds, ... are rounded away from the number's 15-digit form, as ROUND does;
    // decimals are left to the renderer, which rounds the same form. The rounding may
    // carry past the largest double.
    if (places < 0 && std::isfinite(x)) {
        auto rounded = round_shown_value(x, places, DecimalRounding::HalfAwayFromZero);
        if (!rounded) return std::unexpected(Kind::Num);
        x = *rounded;
    }
    if (!std::isfinite(x)) return std::unexpected(Kind::Num);
    // Builds a format code and reuses the renderer: two places with grouping give "#,##0.00", so
    // 1234.5 becomes "1,234.50". Negative `places` add no decimals, as the rounding is already
    // done.
    std::string format = grouped ? "#,##0" : "0";
    if (places >= 1) {
        format += '.';
        format.append(static_cast<std::size_t>(places), '0');
    }
    // The date system has no effect here, because the code built above holds no date codes.
    GRIDMINT_TRY_BIND(magnitude,
                      render_number_format(format, std::fabs(x), workbook::DateSystem::Excel1900));
    // The text carries no sign. The flag is taken from x before its decimals are rounded, so
    // -0.001 at two places gives "0.00" with the flag true.
    return DecimalPlacesText{std::move(*magnitude), x < 0};
}

}  // namespace gridmint::calculation::functions
