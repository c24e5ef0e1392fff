#pragma once

// A light reading of a pattern's own syntax, enough to know whether it recurses into the
// whole pattern and whether it ends inside an extended-mode "#" comment. Character
// classes, quoted runs, comment groups, named verbs and callout strings are skipped, and
// the option settings (?x), (?xx) and (?-x) are followed per group level.

#include <cstddef>
#include <string_view>

#include "calculation/functions/regex_options.hpp"

namespace gridmint::calculation::functions {

struct RegexPatternScan {
    bool has_pattern_recursion = false;
    bool ends_in_comment = false;
};

RegexPatternScan scan_regex_pattern(std::string_view pattern, RegexNewline newline);

// True when a whole-pattern recursion item ("(?R)", "(?0)", "\g<0>", "\g'0'", with any
// number of zeros) begins at `offset`.
bool is_pattern_recursion_at(std::string_view pattern, std::size_t offset);

// The text that ends a line under the newline convention.
std::string_view regex_comment_terminator(RegexNewline newline);

}  // namespace gridmint::calculation::functions
