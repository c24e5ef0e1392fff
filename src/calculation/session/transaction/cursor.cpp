/*
 * Pages through one section of a transaction report and turns the place to resume into a text
 * token and back. A token is decoded into a cursor, the cursor is matched against the report's
 * identity and keyed tag, and its position is then used to copy a run of entries. The page reader
 * seals the cursor for the following page itself, so the next token comes from encoding the cursor
 * found in the page just read. The token path tests that the transaction is open before it calls
 * the page reader.
 */
#include "calculation/session/transaction/cursor.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/propagate.hpp"

namespace gridmint::calculation::session::transaction {
namespace {

using pipeline::make_session_error;

constexpr std::string_view tag_domain = "gridmint.transaction.cursor.v1";
// Two digits per byte, so 54 / 2 = 27, which must equal the field widths written by the encoder: 2
// + 8 + 1 + 8 + 8.
constexpr std::size_t token_bytes = transaction_cursor_token_length / 2;
constexpr char hex_digits[] = "0123456789abcdef";

std::unexpected<SessionError> fail(SessionErrorKind kind) {
    return std::unexpected(make_session_error(kind));
}
std::unexpected<SessionError> invalid() {
    return fail(SessionErrorKind::TransactionCursorInvalid);
}

// Shifted by one so that a zero byte names no section. The decoder rejects 0 and subtracts the one
// again; the tag covers the shifted value.
std::uint8_t section_byte(TransactionSection section) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(section) + 1);
}

// Takes the caller's pointer by reference and leaves it N bytes further on, so successive calls
// lay fields end to end. put_le<2> of 1 writes 01 00, where put_be<2> writes 00 01.
template <std::size_t N>
void put_le(std::uint8_t*& at, std::uint64_t value) {
    for (std::size_t i = 0; i < N; ++i) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
}
template <std::size_t N>
void put_be(std::uint8_t*& at, std::uint64_t value) {
    for (std::size_t i = N; i-- > 0;) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
}
template <std::size_t N>
std::uint64_t get_be(const std::uint8_t*& at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < N; ++i) value = (value << 8) | *at++;
    return value;
}

// Lower-case digits only: a token is one exact text per cursor.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Recomputes the tag from the cursor's own section and position under this transaction's keys, so
// a change to either no longer matches. It does not know which section the caller asked for;
// read_transaction_page compares that.
bool cursor_belongs(const WorkbookTransaction& transaction, const TransactionCursor& cursor) {
    return cursor.report_identity == transaction.report_identity &&
           cursor.version == transaction_cursor_version &&
           cursor.tag == transaction_cursor_tag(transaction.cursor_keys, cursor.report_identity,
                                                cursor.section, cursor.position);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace

std::uint64_t transaction_cursor_tag(base::SipHashKey keys, std::uint64_t report_identity,
                                     TransactionSection section, std::uint64_t position) {
    // The size is the sum of the field widths written below, so a new field needs a wider array.
    // The order and widths are part of the tag: changing them makes tokens already handed out
    // fail.
    std::array<std::uint8_t, tag_domain.size() + 2 + 8 + 1 + 8> message{};
    std::uint8_t* at = std::copy(tag_domain.begin(), tag_domain.end(), message.data());
    put_le<2>(at, transaction_cursor_version);
    put_le<8>(at, report_identity);
    *at++ = section_byte(section);
    put_le<8>(at, position);
    return base::siphash13(keys, message);
}

// Writes the tag the cursor already carries and does not compute one, so the cursor must have been
// sealed beforehand, as read_transaction_page does for its next cursor.
std::string encode_transaction_cursor(const TransactionCursor& cursor) {
    std::array<std::uint8_t, token_bytes> bytes{};
    std::uint8_t* at = bytes.data();
    put_be<2>(at, cursor.version);
    put_be<8>(at, cursor.report_identity);
    *at++ = section_byte(cursor.section);
    put_be<8>(at, cursor.position);
    put_be<8>(at, cursor.tag);
    std::string token;
    token.reserve(transaction_cursor_token_length);
    for (std::uint8_t byte : bytes) {
        token.push_back(hex_digits[byte >> 4]);
        token.push_back(hex_digits[byte & 0x0f]);
    }
    return token;
}

std::expected<TransactionPage, SessionError> decode_transaction_cursor(
    const WorkbookTransaction& transaction, TransactionSection section,
    std::optional<std::string_view> token, std::uint64_t limit, CancellationCheck check) {
    // Tested before the token is looked at, so a transaction that is not open gives
    // TransactionConsumed even with a malformed token.
    if (transaction.state != TransactionState::Open)
        return fail(SessionErrorKind::TransactionConsumed);
    if (!token) return read_transaction_page(transaction, section, std::nullopt, limit, check);

    // The exact length keeps the index 2 * i + 1 below, which reaches 53, inside the token.
    if (token->size() != transaction_cursor_token_length) return invalid();
    std::array<std::uint8_t, token_bytes> bytes{};
    for (std::size_t i = 0; i < token_bytes; ++i) {
        int high = hex_value((*token)[2 * i]);
        int low = hex_value((*token)[2 * i + 1]);
        if (high < 0 || low < 0) return invalid();
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    const std::uint8_t* at = bytes.data();
    TransactionCursor cursor;
    cursor.version = static_cast<std::uint16_t>(get_be<2>(at));
    cursor.report_identity = get_be<8>(at);
    const std::uint8_t code = *at++;
    // The range is tested before the cast, so the enum holds one of the existing sections. With
    // five sections, codes 0 and 6 are both refused.
    if (code == 0 || code > transaction_section_count) return invalid();
    cursor.section = static_cast<TransactionSection>(code - 1);
    cursor.position = get_be<8>(at);
    cursor.tag = get_be<8>(at);
    if (!cursor_belongs(transaction, cursor)) return invalid();
    // The requested section goes along with the cursor, and a valid token of another section is
    // refused there.
    return read_transaction_page(transaction, section, cursor, limit, check);
}

std::expected<TransactionPage, SessionError> open_transaction_cursor(
    const WorkbookTransaction& transaction, TransactionSection section,
    std::optional<std::string_view> token, std::uint64_t limit) {
    return decode_transaction_cursor(transaction, section, token, limit,
                                     CancellationCheck::never());
}

std::expected<TransactionPage, SessionError> read_transaction_page(
    const WorkbookTransaction& transaction, TransactionSection section,
    const std::optional<TransactionCursor>& cursor, std::uint64_t limit, CancellationCheck check) {
    if (check()) return fail(SessionErrorKind::Cancelled);
    std::uint64_t start = 0;
    if (cursor) {
        // Repeats the ownership test because a cursor can also be passed in directly, without
        // having been decoded from a token.
        if (cursor->section != section || !cursor_belongs(transaction, *cursor)) return invalid();
        start = cursor->position;
    }
    const std::uint64_t page = limit == 0 ? transaction.page_limit : limit;
    GRIDMINT_TRY(pipeline::check_session_limit(SessionErrorKind::DeltaPageLimitExceeded,
                                               "requested", page, transaction.page_limit));

    const std::vector<TransactionDetail>& entries = transaction.section(section);
    const std::uint64_t length = entries.size();
    // A start equal to the length is accepted and gives an empty page with no next cursor.
    if (start > length) return invalid();
    // For 10 entries, start 8 and page 5, reach is 13 and end is 10, so this is the last page.
    // With start 0 and page 4, reach is 4 and the next cursor stands at 4. The sum saturates
    // because a wrapped one could fall below start.
    const std::uint64_t reach = saturating_add(start, page);
    const std::uint64_t end = std::min(length, reach);

    TransactionPage result;
    result.section = section;
    result.entries.reserve(static_cast<std::size_t>(end - start));
    for (std::uint64_t i = start; i < end; ++i) {
        if (check()) return fail(SessionErrorKind::Cancelled);
        result.entries.push_back(entries[static_cast<std::size_t>(i)]);
    }
    if (check()) return fail(SessionErrorKind::Cancelled);
    // Strictly less: a page that ends exactly at the section's end gives no cursor, so no empty
    // page follows it.
    if (reach < length) {
        TransactionCursor next{.report_identity = transaction.report_identity, .position = end};
        next.section = section;
        next.tag =
            transaction_cursor_tag(transaction.cursor_keys, next.report_identity, section, end);
        result.next = next;
    }
    return result;
}

}  // namespace gridmint::calculation::session::transaction
