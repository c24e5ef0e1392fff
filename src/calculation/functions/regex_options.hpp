#pragma once

// The leading option items of a regular-expression pattern ("(*NAME)" at its very start):
// newline conventions and flags that are kept and passed on, and the match, depth and
// heap limit items that are taken out, since a pattern may only lower the limits that the
// evaluation sets.

#include <cstdint>
#include <string>
#include <string_view>

namespace gridmint::calculation::functions {

enum class RegexNewline : std::uint8_t { Cr = 0, Lf = 1, CrLf = 2, Any = 3, AnyCrLf = 4, Nul = 5 };

struct RegexStartOptions {
    bool has_match_limit = false;
    std::uint64_t match_limit = 0;
    bool has_depth_limit = false;
    std::uint64_t depth_limit = 0;
    bool has_heap_limit = false;
    std::uint64_t heap_limit = 0;  // kibibytes
    std::string kept_items;        // "(*NAME)" for each kept item, in order
    std::string body;              // the pattern after the last recognised item
    RegexNewline newline = RegexNewline::Lf;
};

// Reads the items at the start of the pattern, one after another, up to the first text
// that is not a recognised item. Never fails.
RegexStartOptions parse_regex_start_options(std::string_view pattern);

}  // namespace gridmint::calculation::functions
