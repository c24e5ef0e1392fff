/*
 * Reads the "(*NAME)" items at the front of a pattern one by one and splits the pattern into
 * settings and a body. apply_item decides whether an item is recognised and records newline
 * conventions and limits in the RegexStartOptions; the parsing loop then copies the items that are
 * not limits into kept_items. The first item that is not recognised stops the loop and becomes the
 * start of the body.
 */
#include "calculation/functions/regex_options.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace gridmint::calculation::functions {

namespace {

constexpr std::array<std::pair<std::string_view, RegexNewline>, 6> newline_items = {{
    {"CR", RegexNewline::Cr},
    {"LF", RegexNewline::Lf},
    {"CRLF", RegexNewline::CrLf},
    {"ANY", RegexNewline::Any},
    {"ANYCRLF", RegexNewline::AnyCrLf},
    {"NUL", RegexNewline::Nul},
}};

// These names are only recognised, not interpreted here: they take effect because the item's text
// is kept and put in front of the compiled pattern.
constexpr std::array<std::string_view, 13> flag_items = {"UTF",
                                                         "UTF8",
                                                         "UCP",
                                                         "NO_JIT",
                                                         "NOTEMPTY",
                                                         "NOTEMPTY_ATSTART",
                                                         "NO_START_OPT",
                                                         "NO_AUTO_POSSESS",
                                                         "NO_DOTSTAR_ANCHOR",
                                                         "BSR_ANYCRLF",
                                                         "BSR_UNICODE",
                                                         "TURKISH_CASING",
                                                         "CASELESS_RESTRICT"};

// The value of a limit item's digits: one or more ASCII digits, at most 4294967295.
std::optional<std::uint64_t> limit_value(std::string_view digits) {
    // Ten digits stay below 10^10, so the sum cannot overflow 64 bits; the range check after the
    // loop then refuses values such as 4294967296.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 4294967295ULL) return std::nullopt;
    return value;
}

// The first value is taken as it is, later ones can only lower it: LIMIT_DEPTH=50 followed by
// LIMIT_DEPTH=90 leaves 50.
void lower_to(bool& present, std::uint64_t& current, std::uint64_t value) {
    current = present ? std::min(current, value) : value;
    present = true;
}

// Applies one item; false when the name is not a recognised item.
bool apply_item(RegexStartOptions& options, std::string_view name) {
    for (const auto& [item, newline] : newline_items) {
        if (name != item) continue;
        options.newline = newline;
        return true;
    }
    if (std::find(flag_items.begin(), flag_items.end(), name) != flag_items.end()) return true;
    struct LimitItem {
        std::string_view prefix;
        bool RegexStartOptions::*present;
        std::uint64_t RegexStartOptions::*value;
    };
    // LIMIT_RECURSION shares its fields with LIMIT_DEPTH, so the lower of the two counts when a
    // pattern gives both.
    static constexpr std::array<LimitItem, 4> limit_items = {{
        {"LIMIT_MATCH=", &RegexStartOptions::has_match_limit, &RegexStartOptions::match_limit},
        {"LIMIT_DEPTH=", &RegexStartOptions::has_depth_limit, &RegexStartOptions::depth_limit},
        {"LIMIT_RECURSION=", &RegexStartOptions::has_depth_limit, &RegexStartOptions::depth_limit},
        {"LIMIT_HEAP=", &RegexStartOptions::has_heap_limit, &RegexStartOptions::heap_limit},
    }};
    for (const LimitItem& item : limit_items) {
        if (!name.starts_with(item.prefix)) continue;
        auto value = limit_value(name.substr(item.prefix.size()));
        // With malformed or too large digits the whole item counts as unrecognised, which leaves
        // it in the body.
        if (!value) return false;
        lower_to(options.*item.present, options.*item.value, *value);
        return true;
    }
    return false;
}

// Limit items are dropped from the text because compile_regex writes its own, already lowered by
// them.
bool is_kept(std::string_view name) {
    return !name.starts_with("LIMIT_");
}

}  // namespace

// "(*CR)(*LIMIT_MATCH=5)a+" gives kept_items "(*CR)", a match limit of 5, newline Cr and the body
// "a+". An item without a closing parenthesis also ends the loop.
RegexStartOptions parse_regex_start_options(std::string_view pattern) {
    RegexStartOptions options;
    std::size_t at = 0;
    while (pattern.substr(at).starts_with("(*")) {
        const std::size_t close = pattern.find(')', at + 2);
        if (close == std::string_view::npos) break;
        const std::string_view name = pattern.substr(at + 2, close - at - 2);
        if (!apply_item(options, name)) break;
        if (is_kept(name)) {
            options.kept_items += "(*";
            options.kept_items += name;
            options.kept_items += ')';
        }
        at = close + 1;
    }
    options.body = std::string(pattern.substr(at));
    return options;
}

}  // namespace gridmint::calculation::functions
