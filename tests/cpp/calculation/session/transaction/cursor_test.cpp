/*
 * Fixes how the cursors of a preview transaction behave: the text of a token, which tokens are
 * refused, where pages end, and what a limit, a cancellation or an ended transaction leads to.
 * token_at makes genuine tokens with the transaction's own identity and keys.
 * open_transaction_cursor checks a token and returns a page, whose next cursor, once encoded, is
 * the token for the following call. A call without a token starts at the first entry.
 */
#include "calculation/session/transaction/cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using namespace gridmint::calculation::session::transaction;
using gridmint::calculation::CancellationCheck;
using gridmint::calculation::pipeline::SessionErrorKind;

// An open transaction whose evaluated section lists `evaluated` cells A1, A2, ... and
// whose affected section lists three.
WorkbookTransaction transaction_with(std::size_t evaluated, std::uint64_t identity = 7,
                                     gridmint::base::SipHashKey keys = {0x1234, 0x5678}) {
    WorkbookTransaction transaction;
    transaction.report_identity = identity;
    transaction.cursor_keys = keys;
    // The paging tests depend on this number: a request for 0 entries reads up to 1000, and one
    // for 1001 is refused.
    transaction.page_limit = 1000;
    // The sections are indexed by the numeric value of the enum, hence the cast.
    auto& cells = transaction.sections[static_cast<std::size_t>(TransactionSection::Evaluated)];
    for (std::uint32_t row = 1; row <= evaluated; ++row)
        cells.push_back(EvaluatedDetail{{1, row, 1}});
    // Three entries make position 2 a valid place in this section, so a token for it is wrong only
    // when it is used on another section.
    auto& affected = transaction.sections[static_cast<std::size_t>(TransactionSection::Affected)];
    for (std::uint32_t row = 1; row <= 3; ++row)
        affected.push_back(AffectedDetail{{1, row, 2}, AffectedCause::Direct});
    return transaction;
}

std::string token_at(const WorkbookTransaction& transaction, TransactionSection section,
                     std::uint64_t position) {
    // The position is not checked against the section's length here. That lets a test make a
    // correctly tagged token that points past the end.
    TransactionCursor cursor{.report_identity = transaction.report_identity, .position = position};
    cursor.section = section;
    cursor.tag =
        transaction_cursor_tag(transaction.cursor_keys, cursor.report_identity, section, position);
    return encode_transaction_cursor(cursor);
}

// Needs a page that has entries and comes from the evaluated section: front() on an empty page is
// undefined, and std::get throws for another kind of entry.
std::uint32_t first_row(const TransactionPage& page) {
    return std::get<EvaluatedDetail>(page.entries.front()).cell.row;
}

TEST(TransactionCursor, TokenLaysOutTheFieldsBigEndianAndIsStable) {
    // Each byte of these numbers is different, so a swapped byte or field would show in the text.
    // The parts take 4 + 16 + 2 + 16 + 16 = 54 characters. The tag is made up, since encoding
    // writes it without checking it.
    TransactionCursor cursor{.report_identity = 0x0102030405060708ULL,
                             .position = 0x1112131415161718ULL};
    cursor.section = TransactionSection::PreviewIssues;
    cursor.tag = 0xa1a2a3a4a5a6a7a8ULL;
    EXPECT_EQ(encode_transaction_cursor(cursor),
              "0001"              // version
              "0102030405060708"  // identity
              "04"                // section code 3, plus one
              "1112131415161718"  // position
              "a1a2a3a4a5a6a7a8");
    WorkbookTransaction transaction = transaction_with(10);
    // Building the token twice gives the same text, so nothing random or dependent on time goes
    // into it.
    EXPECT_EQ(token_at(transaction, TransactionSection::Evaluated, 4),
              token_at(transaction, TransactionSection::Evaluated, 4));
    // The tag covers identity, section and position.
    const auto tag = [](auto identity, auto section, auto position) {
        return transaction_cursor_tag({1, 2}, identity, section, position);
    };
    EXPECT_NE(tag(7, TransactionSection::Evaluated, 4), tag(8, TransactionSection::Evaluated, 4));
    EXPECT_NE(tag(7, TransactionSection::Evaluated, 4), tag(7, TransactionSection::Affected, 4));
    EXPECT_NE(tag(7, TransactionSection::Evaluated, 4), tag(7, TransactionSection::Evaluated, 5));
    EXPECT_NE(tag(7, TransactionSection::Evaluated, 4),
              transaction_cursor_tag({1, 3}, 7, TransactionSection::Evaluated, 4));
}

TEST(TransactionCursor, RefusesEveryTokenThatIsNotOneOfThisSectionsCursors) {
    WorkbookTransaction transaction = transaction_with(10);
    const std::string good = token_at(transaction, TransactionSection::Evaluated, 4);
    // The unchanged token has to open first; otherwise the refusals below could have some other
    // cause than the change made in each row.
    ASSERT_TRUE(open_transaction_cursor(transaction, TransactionSection::Evaluated, good, 2));

    // Replaces as many characters as it is given, so the length stays at 54 and the length check
    // cannot be what refuses the token. The offsets are 0 for the version, 4 for the identity, 20
    // for the section, 22 for the position and 38 for the tag.
    auto with = [&](std::size_t at, std::string_view replacement) {
        std::string token = good;
        token.replace(at, replacement.size(), replacement);
        return token;
    };
    std::string upper = good;
    // With identity 7 and position 4 the fields before the tag are all digits, so the letter comes
    // from the tag. A tag without letters would leave nothing to change, which the assertion
    // guards against. The upper-case digit has the same value, so only its spelling is wrong.
    std::size_t letter = upper.find_first_of("abcdef");
    ASSERT_NE(letter, std::string::npos);
    upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');

    WorkbookTransaction other_report = transaction_with(10, 8);
    // The keys differ in a single bit, 0x5678 against 0x5679, and everything else in the token is
    // equal.
    WorkbookTransaction other_keys = transaction_with(10, 7, {0x1234, 0x5679});
    struct Case {
        std::string token;
        const char* why;
    } cases[] = {
        {upper, "an upper-case hexadecimal letter"},
        {good.substr(0, 53), "53 characters"},
        {good + "0", "55 characters"},
        {with(10, "\xc3\xa9"), "a non-ASCII character"},
        {with(20, "00"), "section byte 0"},
        {with(20, "06"), "section byte 6"},
        {with(0, "0002"), "version 2"},
        {with(22, "0000000000000005"), "position changed, tag kept"},
        {token_at(transaction, TransactionSection::Affected, 2),
         "a genuine cursor of another section"},
        {token_at(other_report, TransactionSection::Evaluated, 4), "another report identity"},
        {token_at(other_keys, TransactionSection::Evaluated, 4), "another report's keys"},
        {token_at(transaction, TransactionSection::Evaluated, 11), "a position past the end"},
    };
    for (const Case& c : cases) {
        auto page = open_transaction_cursor(transaction, TransactionSection::Evaluated, c.token, 2);
        ASSERT_FALSE(page) << c.why;
        // The refusals share one kind and carry no detail, so the caller cannot tell which check
        // failed.
        EXPECT_EQ(page.error().kind(), SessionErrorKind::TransactionCursorInvalid) << c.why;
        EXPECT_FALSE(page.error().detail()) << c.why;
    }
}

TEST(TransactionCursor, PagesEndExactlyAtTheSectionEnd) {
    struct Case {
        std::size_t length;
        std::uint64_t limit;
        // Expected page lengths in order. For 6 entries and limit 5 the first page holds rows 1 to
        // 5, its next cursor stands at position 5, and the second page holds row 6.
        std::vector<std::size_t> page_sizes;
    } cases[] = {
        {5, 5, {5}},     // exactly one page: no next cursor
        {6, 5, {5, 1}},  // one entry more: a second page of one
        {0, 5, {0}},     // empty section: an empty page
        {12, 0, {12}},   // 0 reads up to the page limit
        {2500, 0, {1000, 1000, 500}},
    };
    for (const Case& c : cases) {
        WorkbookTransaction transaction = transaction_with(c.length);
        std::optional<std::string> token;
        std::vector<std::size_t> sizes;
        // Grows by the length of each page, so an entry skipped or repeated at a page border shows
        // up as a wrong first row.
        std::uint32_t expected_row = 1;
        while (true) {
            auto page =
                open_transaction_cursor(transaction, TransactionSection::Evaluated, token, c.limit);
            ASSERT_TRUE(page) << c.length;
            sizes.push_back(page->entries.size());
            if (!page->entries.empty()) {
                EXPECT_EQ(first_row(*page), expected_row);
            }
            expected_row += static_cast<std::uint32_t>(page->entries.size());
            // The missing next cursor is the only end of the loop. With 5 entries and limit 5 it
            // has to be missing already after the first page, or sizes would gain an empty page.
            if (!page->next) break;
            token = encode_transaction_cursor(*page->next);
        }
        EXPECT_EQ(sizes, c.page_sizes) << c.length;
    }
    // A cursor placed exactly at the end of a section reads an empty last page.
    WorkbookTransaction transaction = transaction_with(4);
    // A position counts the entries before it, so 4 is the end of four entries and still valid,
    // while 11 in a section of ten was refused above.
    auto at_end =
        open_transaction_cursor(transaction, TransactionSection::Evaluated,
                                token_at(transaction, TransactionSection::Evaluated, 4), 3);
    ASSERT_TRUE(at_end);
    EXPECT_TRUE(at_end->entries.empty());
    EXPECT_FALSE(at_end->next);
}

TEST(TransactionCursor, LimitStateAndCancellation) {
    WorkbookTransaction transaction = transaction_with(3);
    // A request above the page limit is refused, not cut down to 1000, and the detail names both
    // numbers.
    auto over =
        open_transaction_cursor(transaction, TransactionSection::Evaluated, std::nullopt, 1001);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), SessionErrorKind::DeltaPageLimitExceeded);
    EXPECT_EQ(over.error().detail(), "requested=1001, limit=1000");
    // The request is measured against the page limit only, so 1000 is fine for a section of three
    // entries.
    EXPECT_TRUE(
        open_transaction_cursor(transaction, TransactionSection::Evaluated, std::nullopt, 1000));

    const bool yes = true;
    auto fire = [&] { return yes; };
    // This step takes the cancellation check as an argument, so a check that fires at once can be
    // passed in. There is no token here, so cancellation is reported even for a start from the
    // first entry.
    auto cancelled = decode_transaction_cursor(transaction, TransactionSection::Evaluated,
                                               std::nullopt, 2, CancellationCheck::from(fire));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), SessionErrorKind::Cancelled);

    // The token is made while the transaction is still open and its tag does not cover the state,
    // so the refusals below come from the changed state alone.
    const std::string token = token_at(transaction, TransactionSection::Evaluated, 1);
    for (TransactionState ended :
         {TransactionState::Installed, TransactionState::Discarded, TransactionState::Stale}) {
        transaction.state = ended;
        auto page = open_transaction_cursor(transaction, TransactionSection::Evaluated, token, 2);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().kind(), SessionErrorKind::TransactionConsumed);
    }
}

}  // namespace
