/*
 * Checks the regex support in three stages: splitting leading option items off a pattern, scanning
 * the pattern for whole-pattern recursion and a trailing comment, and preparing and running it
 * under limits. The first two stages work on strings alone, and the newline convention found by
 * the first is handed to the second. The engine tests need a Book, whose context carries the
 * limits and whose counters collect the iterations charged; a pattern is prepared before it is
 * searched, and each search gets the same context and frame.
 */
#include "calculation/functions/regex_common.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/regex_options.hpp"
#include "calculation/functions/regex_pattern.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions;
using namespace gridmint::calculation::testing;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Each engine test makes its own one-sheet book, so a limit lowered or a counter run up in one
// cannot affect another.
struct Book : FormulaBook {
    Book() : FormulaBook(wt::build({wt::new_sheet(1, "Sheet1")})) {}
};

TEST(RegexStartOptions, LeadingItems) {
    auto o = parse_regex_start_options("(*UTF)(*CR)(*LIMIT_HEAP=10)abc");
    // The UTF and CR items are kept as text, whereas the heap limit is taken out and survives only
    // as a number.
    EXPECT_EQ(o.kept_items, "(*UTF)(*CR)");
    EXPECT_EQ(o.newline, RegexNewline::Cr);
    EXPECT_TRUE(o.has_heap_limit);
    EXPECT_EQ(o.heap_limit, 10u);
    EXPECT_EQ(o.body, "abc");

    o = parse_regex_start_options(
        "(*LIMIT_MATCH=10)(*LIMIT_RECURSION=7)(*LIMIT_MATCH=3)(*LIMIT_DEPTH=9)x");
    // The smallest of repeated limits wins, wherever it stands: 10 then 3 gives 3. LIMIT_RECURSION
    // and LIMIT_DEPTH feed the same field, so 7 then 9 gives 7.
    EXPECT_EQ(o.match_limit, 3u);
    EXPECT_EQ(o.depth_limit, 7u);
    EXPECT_EQ(o.body, "x");
    EXPECT_EQ(o.kept_items, "");

    struct Unrecognised {
        std::string pattern, body;
    };
    // Parsing stops at the first item it does not recognise and leaves it in the body. A sign, a
    // missing number, lower case, a missing bracket or a value one past the 32-bit maximum all
    // count as unrecognised, but a valid (*CR) before such an item is still consumed.
    for (const auto& c : std::vector<Unrecognised>{
             {"(*LIMIT_MATCH=+5)a", "(*LIMIT_MATCH=+5)a"},
             {"(*LIMIT_MATCH=)a", "(*LIMIT_MATCH=)a"},
             {"(*CR)(*LIMIT_MATCH=4294967296)a", "(*LIMIT_MATCH=4294967296)a"},
             {"a(*CR)b", "a(*CR)b"},
             {"(*CR", "(*CR"},
             {"(*cr)a", "(*cr)a"}}) {
        o = parse_regex_start_options(c.pattern);
        EXPECT_EQ(o.body, c.body) << c.pattern;
        EXPECT_FALSE(o.has_match_limit) << c.pattern;
    }
    EXPECT_EQ(parse_regex_start_options("(*LIMIT_MATCH=4294967295)a").match_limit, 4294967295u);
}

TEST(RegexPatternScan, RecursionAndTrailingComments) {
    struct Case {
        std::string pattern;
        bool recursion;
        bool comment;
    };
    // Only a call to group 0 counts as recursion, so (?1) does not. The same characters are plain
    // text inside a class, a \Q quote, a comment, a verb's name or a callout string. A # opens a
    // comment only while the x option is on: (?x:a) switches it off again at its bracket, and
    // (?x-x) switches it off at once.
    const std::vector<Case> cases = {
        {"a(?R)", true, false},
        {"(?00)", true, false},
        {"\\g<0>", true, false},
        {"\\g'00'", true, false},
        {"[(?R)]", false, false},
        {"\\Q(?R)\\E", false, false},
        {"(?#(?R))a", false, false},
        {"(?x)a#(?R)", false, true},
        {"(?x:a)#(?R)", true, false},
        {"\\g0", false, false},
        {"(?1)", false, false},
        {"(?x)a # note", false, true},
        {"(?x)a # note\nb", false, false},
        {"(*CR)(?x)a #\rb", false, false},
        {"(?x-x)a#b", false, false},
        {"(?xx)[ ]]#", false, true},
        {"[[:alpha:]](?R)", true, false},
        {"(*MARK:(?R))a", false, false},
        {"(?C'(?R)')a", false, false},
        {"(?i)a#(?R)", true, false},
    };
    for (const auto& c : cases) {
        const auto options = parse_regex_start_options(c.pattern);
        // The newline convention decides where a # comment ends: after (*CR) the \r closes it, so
        // the b that follows is pattern text again.
        const auto scan = scan_regex_pattern(c.pattern, options.newline);
        EXPECT_EQ(scan.has_pattern_recursion, c.recursion) << c.pattern;
        EXPECT_EQ(scan.ends_in_comment, c.comment) << c.pattern;
    }
}

TEST(RegexEngine, LimitsAndCharges) {
    Book book;
    auto frame = book.frame();
    auto prepared = prepare_regex(book.context, frame, "(*UTF)(*CR)(*LIMIT_HEAP=10)abc", false);
    ASSERT_TRUE(prepared.has_value());
    // The pattern sets only a heap limit, so the match and depth limits here come from elsewhere
    // than its text. The first variant starts at 8, far below the ceiling.
    EXPECT_EQ(prepared->match_limit_ceiling, 250000u);
    EXPECT_EQ(prepared->depth_limit, 65536u);
    EXPECT_EQ(prepared->heap_limit, 10u);
    EXPECT_EQ(prepared->variants.front().match_limit, 8u);
    EXPECT_EQ(prepared->literal_cost_factor, prepared->pattern_length);

    // A literal pattern is charged its subject once; any other also length x pattern.
    const std::string subject(1000, 'z');
    struct Cost {
        std::string pattern;
        bool caseless;
        std::uint64_t search;
    };
    // For 1000 bytes and a three-byte pattern, the dearer rate is 1000 + 1000 x 3 = 4000. Ignoring
    // case takes abc off the literal rate. The extra 8 equals the first variant's match limit.
    const std::vector<Cost> costs = {
        {"abc", false, 1000 + 8}, {"a.c", false, 4000 + 8}, {"abc", true, 4000 + 8}};
    for (const auto& c : costs) {
        book.counters = {};
        auto p = prepare_regex(book.context, frame, c.pattern, c.caseless);
        ASSERT_TRUE(p.has_value());
        // Read after preparing, so that only the search's own charge is measured.
        const auto before = book.counters.function_iterations;
        auto found = regex_find_at(*p, book.context, frame, subject, true, 1);
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->empty());
        EXPECT_EQ(book.counters.function_iterations - before, c.search) << c.pattern;
    }

    auto limited = prepare_regex(book.context, frame, "(*LIMIT_MATCH=5)(a+)+$", false);
    ASSERT_TRUE(limited.has_value());
    // A limit of 5 in the pattern lowers the ceiling and also the first step, which would
    // otherwise be 8. With no higher step left, the failed search ends in the resource error and
    // the variant count stays at one.
    EXPECT_EQ(limited->match_limit_ceiling, 5u);
    EXPECT_EQ(limited->variants.front().match_limit, 5u);
    auto blown = regex_find_at(*limited, book.context, frame, "aaaaaaaaaaaaaaaaaaaab", true, 1);
    ASSERT_FALSE(blown.has_value());
    EXPECT_EQ(blown.error(), resource_limit(CalculationLimitKind::FunctionIterations));
    EXPECT_EQ(limited->variants.size(), 1u);

    // A catastrophic pattern climbs the ladder 8, 32, 128, ... and stops at the ceiling.
    book.counters = {};
    auto ladder = prepare_regex(book.context, frame, "(a+)+$", false);
    ASSERT_TRUE(ladder.has_value());
    auto climbed = regex_find_at(*ladder, book.context, frame, std::string(40, 'a') + "b", true, 1);
    ASSERT_FALSE(climbed.has_value());
    EXPECT_EQ(climbed.error(), resource_limit(CalculationLimitKind::FunctionIterations));
    // An ASSERT, because the indexing below would read past the end of a shorter vector.
    ASSERT_GE(ladder->variants.size(), 3u);
    EXPECT_EQ(ladder->variants[1].match_limit, 32u);
    EXPECT_EQ(ladder->variants[2].match_limit, 128u);

    // The byte limit is inclusive and applies to pattern and subject alike: three bytes pass, four
    // are refused. It is lowered last because the longer patterns above would not get past it.
    book.context.options.limits.max_text_bytes = 3;
    EXPECT_TRUE(prepare_regex(book.context, frame, "abc", false).has_value());
    auto long_pattern = prepare_regex(book.context, frame, "abcd", false);
    ASSERT_FALSE(long_pattern.has_value());
    EXPECT_EQ(long_pattern.error(), resource_limit(CalculationLimitKind::TextBytes));
    auto p = prepare_regex(book.context, frame, "a", false);
    EXPECT_TRUE(regex_find_at(*p, book.context, frame, "abc", false, 0).has_value());
    EXPECT_EQ(regex_find_at(*p, book.context, frame, "abcd", false, 0).error(),
              resource_limit(CalculationLimitKind::TextBytes));
}

// Returns the start and end byte offsets of group 0 for every match. The checks are EXPECTs with
// explicit returns, since an ASSERT cannot be used in a function that returns a value; a failure
// yields an empty or short list.
std::vector<std::pair<std::size_t, std::size_t>> whole_matches(Book& book,
                                                               const std::string& pattern,
                                                               const std::string& subject) {
    auto frame = book.frame();
    auto prepared = prepare_regex(book.context, frame, pattern, false);
    EXPECT_TRUE(prepared.has_value()) << pattern;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (!prepared) return out;
    auto found = regex_find_at(*prepared, book.context, frame, subject, false, 0);
    EXPECT_TRUE(found.has_value()) << pattern;
    if (found)
        for (const auto& spans : *found) out.push_back(*spans[0]);
    return out;
}

TEST(RegexEngine, EmptyMatchesAndRetries) {
    Book book;
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(whole_matches(book, "", "ab"), (Spans{{0, 0}, {1, 1}, {2, 2}}));
    // After the empty match at 0 the search moves past b, takes 1 to 4, then still finds the empty
    // match at the end.
    EXPECT_EQ(whole_matches(book, "a*", "baaa"), (Spans{{0, 0}, {1, 4}, {4, 4}}));
    // Stepping past an empty match moves by a whole character: the first takes two bytes in UTF-8
    // and the second three, hence offsets 2 and 5.
    EXPECT_EQ(whole_matches(book, "", "\u00e9\u20ac"), (Spans{{0, 0}, {2, 2}, {5, 5}}));
    // The retry wrapper stays well formed after a trailing comment or quote.
    EXPECT_EQ(whole_matches(book, "(?x)a* # note", "ba"), (Spans{{0, 0}, {1, 2}, {2, 2}}));
    // An open \Q would turn anything appended directly after it into literal text, including a
    // closing bracket.
    EXPECT_EQ(whole_matches(book, "x?\\Q", "x"), (Spans{{0, 1}, {1, 1}}));

    auto frame = book.frame();
    auto recursive = prepare_regex(book.context, frame, "x?|\\((?R)\\)", false);
    ASSERT_TRUE(recursive.has_value());
    // The empty match at 0 calls for a retry, and inside a wrapper (?R) would recurse into the
    // wrapper as well, so finding all matches is refused. Asking for the first match alone needs
    // no retry and succeeds.
    EXPECT_EQ(regex_find_at(*recursive, book.context, frame, "b", false, 0).error(), Kind::Value);
    auto first_only = regex_find_at(*recursive, book.context, frame, "b", true, 1);
    ASSERT_TRUE(first_only.has_value());
    EXPECT_EQ(first_only->size(), 1u);

    auto named = prepare_regex(book.context, frame, "(?J)(?<n>a)|(?<n>b)(?<m>c)?", false);
    ASSERT_TRUE(named.has_value());
    // Three groups plus slot 0 for the whole match. (?J) lets two groups share the name n, so a
    // name maps to a list of numbers.
    EXPECT_EQ(named->capture_slots, 4u);
    EXPECT_EQ(named->capture_names.at("n"), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(named->capture_names.at("m"), (std::vector<std::uint32_t>{3}));

    // Malformed patterns give a Value error, not a resource limit. The signed LIMIT_MATCH is not
    // taken as a start option, so it is left in the body and refused there.
    for (const char* bad : {"(a", "[a", "a{2,1}", "(*BOGUS)a", "(*LIMIT_MATCH=+1)a"}) {
        auto refused = prepare_regex(book.context, frame, bad, false);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(), Kind::Value) << bad;
    }
}

}  // namespace
