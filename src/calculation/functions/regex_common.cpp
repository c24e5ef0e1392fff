/*
 * Compiles a pattern into PCRE2 programs and collects its successive matches in a subject,
 * charging the work to the evaluation as it goes. prepare_regex splits off the option items, scans
 * the body and compiles the first, cheapest variant, so it has to run before the two matching
 * functions. regex_find_at then walks the subject and calls regex_match_captures for each search
 * and each retry after an empty match. That function adds variants with higher match limits to the
 * PreparedRegex, which is why matching takes it by mutable reference.
 */
#include "calculation/functions/regex_common.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <limits>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/regex_options.hpp"
#include "calculation/functions/regex_pattern.hpp"

namespace gridmint::calculation::functions {

void RegexCodeRelease::operator()(pcre2_real_code_8* code) const noexcept {
    pcre2_code_free(code);
}
void RegexMatchDataRelease::operator()(pcre2_real_match_data_8* data) const noexcept {
    pcre2_match_data_free(data);
}

namespace {

using Kind = CalculationErrorKind;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// A pattern with none of these characters can only match itself, which prepare_regex uses to
// charge less for it.
constexpr char literal_syntax[] = "$()*+.?[\\]^{|}";

// Null stands for a pattern that PCRE2 rejects as well as for a failed JIT compilation;
// compile_regex turns both into Kind::Value.
std::unique_ptr<pcre2_real_code_8, RegexCodeRelease> compile_program(const std::string& source,
                                                                     bool caseless) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (caseless) options |= PCRE2_CASELESS;
    std::unique_ptr<pcre2_real_code_8, RegexCodeRelease> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options,
                      &error_code, &error_offset, nullptr));
    if (!code) return nullptr;
    if (pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) != 0) return nullptr;
    return code;
}

std::expected<CompiledRegex, Kind> compile_regex(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 PreparedRegex& prepared,
                                                 std::uint64_t match_limit) {
    if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
    // Keeps the doubling below from wrapping around. The pattern length is charged twice because
    // the pattern is compiled twice, as search and as retry program.
    if (prepared.pattern_length > u64_max / 2) return std::unexpected(Kind::Num);
    if (auto failed = charge_work(context, frame, 2 * prepared.pattern_length))
        return std::unexpected(*failed);
    // PCRE2 reads option items only at the very start of a pattern, so the kept items and the
    // limits must come before the body.
    std::string prefix = prepared.kept_items;
    prefix += "(*LIMIT_MATCH=" + std::to_string(match_limit) +
              ")(*LIMIT_DEPTH=" + std::to_string(prepared.depth_limit) +
              ")(*LIMIT_HEAP=" + std::to_string(prepared.heap_limit) + ")";
    const std::string search_source = prefix + prepared.body;
    // \G ties the retry to its start offset, and the group makes that hold for every alternative:
    // a|b becomes \G(?:a|b\E). The comment terminator ends a trailing # comment that would
    // otherwise swallow the closing parenthesis, and \E closes a \Q left open in the body; without
    // an open \Q it has no effect.
    const std::string retry_source =
        prefix + "(*NOTEMPTY_ATSTART)\\G(?:" + prepared.body + prepared.comment_terminator + "\\E)";
    CompiledRegex compiled;
    compiled.search = compile_program(search_source, prepared.caseless);
    if (!compiled.search) return std::unexpected(Kind::Value);
    compiled.retry = compile_program(retry_source, prepared.caseless);
    if (!compiled.retry) return std::unexpected(Kind::Value);
    if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
    // Slot 0 is the whole match, so (a)(b) has 2 captures and 3 slots. Matching and
    // read_capture_names size their vectors by this number.
    std::uint32_t captures = 0;
    pcre2_pattern_info(compiled.search.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    prepared.capture_slots = captures + 1;
    if (auto failed = charge_work(context, frame, 2 * std::uint64_t{prepared.capture_slots}))
        return std::unexpected(*failed);
    compiled.search_data.reset(
        pcre2_match_data_create_from_pattern(compiled.search.get(), nullptr));
    compiled.retry_data.reset(pcre2_match_data_create_from_pattern(compiled.retry.get(), nullptr));
    // PCRE2 returns null here when it cannot get the memory; that is reported like an exhausted
    // limit.
    if (!compiled.search_data || !compiled.retry_data)
        return std::unexpected(iteration_limit_error);
    compiled.match_limit = match_limit;
    return compiled;
}

// The group names of the search program, by name, each with its ascending group numbers.
std::optional<Kind> read_capture_names(const EvaluationContext& context,
                                       const EvaluationFrame& frame, PreparedRegex& prepared) {
    // Needs at least one compiled variant. The variants differ only in their match limit, so the
    // names of the first hold for all of them.
    const pcre2_code* code = prepared.variants.front().search.get();
    std::uint32_t count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    std::vector<std::string_view> names(prepared.capture_slots);
    std::uint64_t name_bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const PCRE2_SPTR entry = table + std::size_t{i} * entry_size;
        // An entry is the group number in two bytes, high byte first, followed by the
        // zero-terminated name: bytes 1 and 2 give group 258.
        const std::uint32_t group = (std::uint32_t{entry[0]} << 8) | entry[1];
        const std::string_view name(reinterpret_cast<const char*>(entry + 2));
        if (group < names.size()) names[group] = name;
        name_bytes += name.size();
    }
    if (name_bytes > u64_max - prepared.capture_slots) return Kind::Num;
    if (auto failed = charge_work(context, frame, prepared.capture_slots + name_bytes))
        return failed;
    // PCRE2 orders its table by name, so the names were first placed by group number; walking the
    // groups upwards then gives ascending lists. With duplicate names, as in (?J)(?<a>x)|(?<a>y),
    // the entry for a is {1, 2}.
    for (std::uint32_t group = 1; group < names.size(); ++group) {
        if (names[group].empty()) continue;
        auto found = prepared.capture_names.find(names[group]);
        if (found == prepared.capture_names.end())
            found = prepared.capture_names
                        .emplace(std::string(names[group]), std::vector<std::uint32_t>{})
                        .first;
        found->second.push_back(group);
    }
    return std::nullopt;
}

// The byte length of the character at `at`, read from its lead byte alone: 0xE2 gives 3. `at` must
// be below the text's size, while the length returned may reach past the end when the last
// character is cut short.
std::size_t utf8_length_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

std::expected<PreparedRegex, Kind> prepare_regex(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 std::string_view pattern, bool caseless) {
    if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
    const auto& limits = context.options.limits;
    if (pattern.size() > limits.max_text_bytes) return std::unexpected(text_bytes_error);
    RegexStartOptions options = parse_regex_start_options(pattern);
    PreparedRegex prepared;
    const std::uint64_t n = limits.max_function_iterations;
    // A quarter of the iteration limit, at least 1 and at most what fits 32 bits: n = 1000 gives a
    // ceiling of 250. A LIMIT_MATCH item of 100 lowers it to 100, one of 500 leaves it at 250.
    prepared.match_limit_ceiling =
        std::min<std::uint64_t>(std::max<std::uint64_t>(n / 4, 1), 4294967295ULL);
    if (options.has_match_limit)
        prepared.match_limit_ceiling = std::min(prepared.match_limit_ceiling, options.match_limit);
    prepared.depth_limit = n == 0 ? 1 : std::min<std::uint64_t>(n, 65536);
    if (options.has_depth_limit)
        prepared.depth_limit = std::min(prepared.depth_limit, options.depth_limit);
    prepared.heap_limit = 8192;
    if (options.has_heap_limit)
        prepared.heap_limit = std::min(prepared.heap_limit, options.heap_limit);
    prepared.pattern_length = pattern.size();
    // Must be worked out before kept_items and body are moved away below. "abc" gets factor 0,
    // "a+c" factor 3; regex_find_at charges this factor times the subject length on top of the
    // length itself.
    const bool literal = !caseless && options.kept_items.empty() &&
                         options.body.find_first_of(literal_syntax) == std::string::npos;
    prepared.literal_cost_factor = literal ? 0 : prepared.pattern_length;
    prepared.caseless = caseless;
    // The newline convention decides where a # comment ends, so the option items have to be parsed
    // before the scan.
    const RegexPatternScan scan = scan_regex_pattern(pattern, options.newline);
    prepared.has_pattern_recursion = scan.has_pattern_recursion;
    if (scan.ends_in_comment)
        prepared.comment_terminator = std::string(regex_comment_terminator(options.newline));
    prepared.kept_items = std::move(options.kept_items);
    prepared.body = std::move(options.body);
    // compile_regex reads kept_items, body, the comment terminator and the limits from `prepared`
    // and sets capture_slots, so those fields must be filled by now and read_capture_names can
    // only follow.
    GRIDMINT_TRY_BIND(first,
                      compile_regex(context, frame, prepared,
                                    std::min<std::uint64_t>(prepared.match_limit_ceiling, 8)));
    prepared.variants.push_back(std::move(*first));
    if (auto failed = read_capture_names(context, frame, prepared)) return std::unexpected(*failed);
    if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
    return prepared;
}

// Tries the variants from the lowest match limit up and moves to the next only when PCRE2 reports
// that the match limit was hit. Nothing is appended to `out` unless there is a match.
std::expected<std::optional<std::pair<std::size_t, std::size_t>>, Kind> regex_match_captures(
    PreparedRegex& prepared, const EvaluationContext& context, const EvaluationFrame& frame,
    bool anchored, std::string_view subject, std::size_t start, std::vector<CaptureSpans>& out) {
    for (std::size_t i = 0; i < prepared.variants.size(); ++i) {
        const std::uint64_t limit = prepared.variants[i].match_limit;
        // The full limit is paid before the match runs, even if the match then ends early. A
        // pattern with LIMIT_MATCH=0 has limit 0 and still pays 1.
        if (auto failed = charge_work(context, frame, std::max<std::uint64_t>(limit, 1)))
            return std::unexpected(*failed);
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        // The reference is taken anew in each round, since push_back below may move the variants.
        CompiledRegex& variant = prepared.variants[i];
        pcre2_code* code = anchored ? variant.retry.get() : variant.search.get();
        pcre2_match_data* data = anchored ? variant.retry_data.get() : variant.search_data.get();
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), start, 0, data, nullptr);
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        if (rc >= 0) {
            if (auto failed = charge_work(context, frame, prepared.capture_slots))
                return std::unexpected(*failed);
            const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
            const std::uint32_t pairs = pcre2_get_ovector_count(data);
            CaptureSpans spans(prepared.capture_slots);
            for (std::uint32_t slot = 0; slot < prepared.capture_slots && slot < pairs; ++slot) {
                // A positive rc is one more than the highest group that matched. For (a)|(b) on
                // "a" it is 2, so slot 2 stays empty; on "b" it is 3 and slot 1 is skipped as
                // PCRE2_UNSET.
                if (rc != 0 && slot >= static_cast<std::uint32_t>(rc)) break;
                if (vector[2 * slot] == PCRE2_UNSET) continue;
                spans[slot] =
                    std::pair<std::size_t, std::size_t>{vector[2 * slot], vector[2 * slot + 1]};
            }
            // Copied out before the spans are moved into `out`.
            const auto whole = *spans[0];
            out.push_back(std::move(spans));
            return whole;
        }
        // Other failures, such as the depth or heap limit, would not be cured by a higher match
        // limit, so they end the search at once.
        if (rc != PCRE2_ERROR_MATCHLIMIT) return std::unexpected(iteration_limit_error);
        if (limit >= prepared.match_limit_ceiling) return std::unexpected(iteration_limit_error);
        if (i + 1 == prepared.variants.size()) {
            // With a ceiling of 250 the limits run 8, 32, 128, 250. The multiplication saturates
            // instead of wrapping, and the result is above `limit` because the ceiling was found
            // to be higher just before.
            const std::uint64_t fourfold = limit > u64_max / 4 ? u64_max : 4 * limit;
            const std::uint64_t next =
                std::min(std::max(limit + 1, fourfold), prepared.match_limit_ceiling);
            // The limit is part of the pattern text, so raising it means compiling again. The new
            // variant stays in `prepared`; the loop tries it next, and later searches can reach it
            // without another compilation.
            GRIDMINT_TRY_BIND(compiled, compile_regex(context, frame, prepared, next));
            prepared.variants.push_back(std::move(*compiled));
        }
    }
    // Reached only when there are no variants, since each round returns or leaves a further
    // variant to try.
    return std::unexpected(iteration_limit_error);
}

// Walks the subject from match to match. For a* on "baac" it finds (0,0), (1,3), (3,3) and (4,4):
// after each empty match the anchored retry looks for a non-empty one at the same offset, and if
// that fails the walk moves on by one character.
std::expected<std::vector<CaptureSpans>, Kind> regex_find_at(PreparedRegex& prepared,
                                                             const EvaluationContext& context,
                                                             const EvaluationFrame& frame,
                                                             std::string_view subject, bool limited,
                                                             std::uint64_t maximum) {
    if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
    if (subject.size() > context.options.limits.max_text_bytes)
        return std::unexpected(text_bytes_error);
    const std::uint64_t length = subject.size();
    // The factor is 0 for a literal pattern, so it is tested before dividing by it. Factor 3 on
    // 1000 bytes charges 3000 here and another 1000 below.
    if (prepared.literal_cost_factor != 0 && length > u64_max / prepared.literal_cost_factor)
        return std::unexpected(Kind::Num);
    if (auto failed = charge_work(context, frame, length * prepared.literal_cost_factor))
        return std::unexpected(*failed);
    if (auto failed = charge_work(context, frame, length)) return std::unexpected(*failed);
    std::vector<CaptureSpans> found;
    std::size_t at = 0;
    while (true) {
        if (limited && found.size() >= maximum) break;
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        GRIDMINT_TRY_BIND(
            match, regex_match_captures(prepared, context, frame, false, subject, at, found));
        if (!*match) break;
        const auto [start, end] = **match;
        if (start != end) {
            at = end;
        } else {
            // The empty match was already appended to `found`, and the retry may append one more,
            // so the maximum has to be checked again.
            if (limited && found.size() >= maximum) break;
            // In the retry program a recursion into the whole pattern would also re-enter the
            // added \G, so the retry would not match what the pattern means; the call gives an
            // error instead.
            if (prepared.has_pattern_recursion) return std::unexpected(Kind::Value);
            GRIDMINT_TRY_BIND(
                retry, regex_match_captures(prepared, context, frame, true, subject, end, found));
            if (*retry) {
                at = (*retry)->second;
            } else {
                if (end >= subject.size()) break;
                // Steps over the whole character, so that the next search does not start in the
                // middle of a UTF-8 sequence.
                at = end + utf8_length_at(subject, end);
            }
        }
        // A cut-off character at the end of the subject can carry `at` past it.
        if (at > subject.size()) break;
    }
    if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
    return found;
}

}  // namespace gridmint::calculation::functions
