/*
 * Walks a pattern once, without compiling it, to learn two things: whether it recurses into itself
 * as a whole, and whether it ends inside a # comment. scan_regex_pattern steps over quotes,
 * classes, comments, verbs and callouts, whose content must not be taken for syntax, and keeps a
 * stack of extended-mode levels, since # starts a comment only in extended mode. The skipping
 * helpers return the position behind a construct, or npos when it does not end or is not there.
 */
#include "calculation/functions/regex_pattern.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gridmint::calculation::functions {

namespace {

// The bounds check comes first because substr throws when `at` lies past the end, as it can after
// a step of two.
bool at_text(std::string_view p, std::size_t at, std::string_view text) {
    return at <= p.size() && p.substr(at).starts_with(text);
}

// The position of the next newline at or after `from`; npos when none follows.
std::size_t next_newline(std::string_view p, std::size_t from, RegexNewline newline) {
    for (std::size_t i = from; i < p.size(); ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        switch (newline) {
            case RegexNewline::Cr:
                if (b == 0x0D) return i;
                break;
            case RegexNewline::Lf:
                if (b == 0x0A) return i;
                break;
            case RegexNewline::CrLf:
                // For CRLF the position is that of the CR; a CR alone does not count.
                if (b == 0x0D && at_text(p, i + 1, "\n")) return i;
                break;
            case RegexNewline::AnyCrLf:
                if (b == 0x0A || b == 0x0D) return i;
                break;
            case RegexNewline::Nul:
                if (b == 0x00) return i;
                break;
            case RegexNewline::Any:
                if (b >= 0x0A && b <= 0x0D) return i;
                if (at_text(p, i, "\xC2\x85") || at_text(p, i, "\xE2\x80\xA8") ||
                    at_text(p, i, "\xE2\x80\xA9"))
                    return i;
                break;
        }
    }
    return std::string_view::npos;
}

// The position behind a character class that opens at `open`; npos when it never ends.
std::size_t skip_class(std::string_view p, std::size_t open, std::uint8_t level) {
    std::size_t q = open + 1;
    auto skip_fillers = [&] {
        while (q < p.size()) {
            if (at_text(p, q, "\\Q\\E"))
                q += 4;
            else if (at_text(p, q, "\\E"))
                q += 2;
            else if (level == 2 && (p[q] == ' ' || p[q] == '\t'))
                ++q;
            else
                break;
        }
    };
    // A ] that comes first in a class, also after ^, is an ordinary character. Empty quotes, stray
    // \E and ignored blanks do not change what counts as first, so they are passed over before
    // each test: "[^]a]" ends at its second ].
    skip_fillers();
    if (q < p.size() && p[q] == '^') {
        ++q;
        skip_fillers();
    }
    if (q < p.size() && p[q] == ']') ++q;
    while (q < p.size()) {
        const char c = p[q];
        if (c == '[' && q + 1 < p.size() &&
            (p[q + 1] == '.' || p[q + 1] == ':' || p[q + 1] == '=')) {
            // A POSIX item such as [:digit:] holds a ] that does not end the class. In
            // "[[:digit:]]" the item opens at 1 and its ] is at 9, so the walk goes on at 10 and
            // returns 11. The distance of at least 3 keeps "[:]" from using one colon as both
            // opener and closer.
            const std::size_t close = p.find(']', q + 2);
            if (close != std::string_view::npos && close >= q + 3 && p[close - 1] == p[q + 1])
                q = close + 1;
            else
                ++q;
        } else if (at_text(p, q, "\\Q")) {
            // An unclosed quote takes in the rest of the pattern, so the class never ends and npos
            // is returned.
            const std::size_t end = p.find("\\E", q + 2);
            q = end == std::string_view::npos ? p.size() : end + 2;
        } else if (c == '\\' && q + 1 < p.size()) {
            q += 2;
        } else if (c == ']') {
            return q + 1;
        } else {
            ++q;
        }
    }
    return std::string_view::npos;
}

// Verbs that carry an argument. It runs to the next closing parenthesis and may contain [, # or (,
// which the scan must not read as syntax.
constexpr std::array<std::string_view, 9> named_verbs = {
    "(*:",       "(*MARK:",  "(*ACCEPT:", "(*F:",   "(*FAIL:",
    "(*COMMIT:", "(*PRUNE:", "(*SKIP:",   "(*THEN:"};

// The position behind a callout with a string that begins at `at`; npos when there is none.
std::size_t skip_callout_string(std::string_view p, std::size_t at) {
    if (!at_text(p, at, "(?C") || at + 3 >= p.size()) return std::string_view::npos;
    const char open = p[at + 3];
    if (std::string_view("`'\"^%#${").find(open) == std::string_view::npos)
        return std::string_view::npos;
    const char close = open == '{' ? '}' : open;
    for (std::size_t q = at + 4; q < p.size(); ++q) {
        if (p[q] != close) continue;
        // A doubled delimiter stands for itself inside the string, so (?C'it''s') is one callout.
        // A single one ends the string and must be followed directly by the closing parenthesis.
        if (q + 1 < p.size() && p[q + 1] == close) {
            ++q;
            continue;
        }
        if (q + 1 < p.size() && p[q + 1] == ')') return q + 2;
        return std::string_view::npos;
    }
    return std::string_view::npos;
}

// An option setting "(?letters)" or "(?letters:" at `at`: the position behind it and
// whether it opens a group, with the extended-mode value it sets.
struct OptionSetting {
    std::size_t end;
    bool opens_group;
    // Extended-mode level: 0 off, 1 for x, 2 for xx.
    std::uint8_t value;
};

// Starts from the level in force and changes it letter by letter: "(?x)" gives 1, "(?xx:" 2 and
// opens a group, "(?-x)" 0, and a leading ^ resets it to 0. "(?:" has no letters and yields none,
// so the caller treats it as a plain group.
std::optional<OptionSetting> read_option_setting(std::string_view p, std::size_t at,
                                                 std::uint8_t value) {
    std::size_t q = at + 2;
    std::size_t letters = 0;
    bool minus = false, double_x = false;
    while (q < p.size()) {
        const char c = p[q];
        if (std::string_view("JUimnrs").find(c) != std::string_view::npos) {
            ++letters;
            ++q;
        } else if (c == 'a') {
            ++letters;
            ++q;
            if (q < p.size() && std::string_view("DPSTW").find(p[q]) != std::string_view::npos) ++q;
        } else if (c == 'x') {
            ++letters;
            if (minus) {
                value = 0;
                q += (q + 1 < p.size() && p[q + 1] == 'x') ? 2 : 1;
            } else if (q + 1 < p.size() && p[q + 1] == 'x') {
                value = 2;
                double_x = true;
                q += 2;
            } else {
                // Once xx was seen, a later single x in the same setting does not take the level
                // back to 1.
                value = double_x ? 2 : 1;
                ++q;
            }
        } else if (c == '-' && !minus) {
            minus = true;
            ++q;
        } else if (c == '^' && q == at + 2) {
            value = 0;
            ++letters;
            ++q;
        } else if ((c == ')' || c == ':') && letters > 0) {
            return OptionSetting{q + 1, c == ':', value};
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// True for (?R) and for group number zero in the forms (?0), \g<0> and \g'0', with one or more
// zeros. (?10) is refused because its first digit is not a zero, and (?) because it has none.
bool is_pattern_recursion_at(std::string_view pattern, std::size_t offset) {
    const std::string_view p =
        offset <= pattern.size() ? pattern.substr(offset) : std::string_view{};
    if (p.starts_with("(?R)")) return true;
    auto zeros_then = [&](std::size_t from, char close) {
        std::size_t q = from;
        while (q < p.size() && p[q] == '0') ++q;
        return q > from && q < p.size() && p[q] == close;
    };
    if (p.starts_with("(?")) return zeros_then(2, ')');
    if (p.starts_with("\\g<")) return zeros_then(3, '>');
    if (p.starts_with("\\g'")) return zeros_then(3, '\'');
    return false;
}

std::string_view regex_comment_terminator(RegexNewline newline) {
    switch (newline) {
        case RegexNewline::Cr:
            return "\r";
        case RegexNewline::CrLf:
            return "\r\n";
        case RegexNewline::Nul:
            // The explicit length is needed: built from the literal alone, the view would stop at
            // the zero byte and be empty.
            return std::string_view("\0", 1);
        // A line feed ends a comment under Lf, Any and AnyCrLf alike.
        default:
            return "\n";
    }
}

RegexPatternScan scan_regex_pattern(std::string_view p, RegexNewline newline) {
    RegexPatternScan scan;
    bool quoting = false;
    // One level for each open group, with the pattern's own level at the bottom. The bottom entry
    // is never popped, so back() is always valid.
    std::vector<std::uint8_t> levels{0};
    std::size_t at = 0;
    while (at < p.size()) {
        if (quoting) {
            if (at_text(p, at, "\\E")) {
                quoting = false;
                at += 2;
            } else {
                ++at;
            }
            continue;
        }
        const char c = p[at];
        if (c == '[') {
            at = skip_class(p, at, levels.back());
            // The class takes in the rest of the pattern, so there is nothing left to scan.
            if (at == std::string_view::npos) break;
            continue;
        }
        if (c == '\\') {
            if (at_text(p, at, "\\Q")) {
                quoting = true;
                at += 2;
                continue;
            }
            // The escaped character is stepped over, so \[, \( and \# do not count as syntax. A
            // recursion such as \g<0> is noted first, and its remaining characters then pass as
            // plain text.
            if (is_pattern_recursion_at(p, at)) scan.has_pattern_recursion = true;
            at += 2;
            continue;
        }
        if (c == '#' && levels.back() >= 1) {
            const std::size_t line_end = next_newline(p, at + 1, newline);
            // Without a further newline the comment reaches the end of the pattern, and
            // prepare_regex must supply a terminator for the retry program.
            scan.ends_in_comment = line_end == std::string_view::npos;
            at = scan.ends_in_comment ? p.size() : line_end;
            continue;
        }
        if (at_text(p, at, "(?#")) {
            const std::size_t close = p.find(')', at + 3);
            at = close == std::string_view::npos ? p.size() : close + 1;
            continue;
        }
        bool skipped = false;
        for (std::string_view verb : named_verbs) {
            if (!at_text(p, at, verb)) continue;
            const std::size_t close = p.find(')', at + verb.size());
            // A verb that is never closed is not skipped; its parenthesis is handled further down
            // like an ordinary group.
            if (close != std::string_view::npos) {
                at = close + 1;
                skipped = true;
            }
            break;
        }
        if (skipped) continue;
        if (const std::size_t end = skip_callout_string(p, at); end != std::string_view::npos) {
            at = end;
            continue;
        }
        if (is_pattern_recursion_at(p, at)) scan.has_pattern_recursion = true;
        if (c == ')') {
            // A surplus closing parenthesis leaves the bottom level in place.
            if (levels.size() > 1) levels.pop_back();
            ++at;
        } else if (c == '(') {
            std::optional<OptionSetting> setting;
            if (at_text(p, at, "(?")) setting = read_option_setting(p, at, levels.back());
            if (!setting) {
                // A new group inherits the current level, and its own changes end with it: in
                // "((?x)a)#b" the level is back at 0 after the group, so # is an ordinary
                // character.
                levels.push_back(levels.back());
                ++at;
            } else if (setting->opens_group) {
                levels.push_back(setting->value);
                at = setting->end;
            } else {
                // A setting without a colon opens no group; it changes the level for the rest of
                // the enclosing one.
                levels.back() = setting->value;
                at = setting->end;
            }
        } else {
            ++at;
        }
    }
    return scan;
}

}  // namespace gridmint::calculation::functions
