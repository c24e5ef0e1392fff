#pragma once

// The regular-expression engine of REGEXTEST, REGEXEXTRACT and REGEXREPLACE over PCRE2
// (8-bit, UTF mode, JIT compiled). A pattern is prepared afresh for every call; nothing is
// cached between calls. All work is charged to the evaluation's function-iteration
// counter, and the match limit grows fourfold from 8 only while PCRE2 reports hitting it,
// up to a ceiling derived from max_function_iterations. Offsets are UTF-8 byte offsets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace gridmint::calculation::functions {

struct RegexCodeRelease {
    void operator()(pcre2_real_code_8* code) const noexcept;
};
struct RegexMatchDataRelease {
    void operator()(pcre2_real_match_data_8* data) const noexcept;
};

// One match: slot 0 the whole match, slot i capture group i; none for a group that did
// not take part.
using CaptureSpan = std::optional<std::pair<std::size_t, std::size_t>>;
using CaptureSpans = std::vector<CaptureSpan>;

// The search program and the anchored retry program (a non-empty match exactly at the
// start offset), compiled for one match limit.
struct CompiledRegex {
    std::unique_ptr<pcre2_real_code_8, RegexCodeRelease> search;
    std::unique_ptr<pcre2_real_match_data_8, RegexMatchDataRelease> search_data;
    std::unique_ptr<pcre2_real_code_8, RegexCodeRelease> retry;
    std::unique_ptr<pcre2_real_match_data_8, RegexMatchDataRelease> retry_data;
    std::uint64_t match_limit = 0;
};

struct PreparedRegex {
    std::string kept_items;
    std::string body;
    std::string comment_terminator;
    std::uint64_t depth_limit = 0;
    std::uint64_t heap_limit = 0;
    std::uint64_t pattern_length = 0;
    std::uint64_t literal_cost_factor = 0;
    bool caseless = false;
    std::vector<CompiledRegex> variants;
    std::uint64_t match_limit_ceiling = 0;
    std::uint32_t capture_slots = 1;
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> capture_names;
    bool has_pattern_recursion = false;
};

std::expected<PreparedRegex, CalculationErrorKind> prepare_regex(const EvaluationContext& context,
                                                                 const EvaluationFrame& frame,
                                                                 std::string_view pattern,
                                                                 bool caseless);

// One search (or, anchored, one retry) at `start`: the span of slot 0 with the match's
// spans appended to `out`; none for no match.
std::expected<std::optional<std::pair<std::size_t, std::size_t>>, CalculationErrorKind>
regex_match_captures(PreparedRegex& prepared, const EvaluationContext& context,
                     const EvaluationFrame& frame, bool anchored, std::string_view subject,
                     std::size_t start, std::vector<CaptureSpans>& out);

// The successive matches from offset 0 (at most `maximum` when `limited`); after an empty
// match the next one may be a non-empty match at the same offset.
std::expected<std::vector<CaptureSpans>, CalculationErrorKind> regex_find_at(
    PreparedRegex& prepared, const EvaluationContext& context, const EvaluationFrame& frame,
    std::string_view subject, bool limited, std::uint64_t maximum);

}  // namespace gridmint::calculation::functions
