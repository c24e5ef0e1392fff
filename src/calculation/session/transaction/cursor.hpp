#pragma once

// Cursors over the detail sections of a preview report. A cursor binds one report (its
// identity), one section and one position, sealed with a SipHash-1-3 tag keyed by the
// report's two secret words, so that a token cannot be forged, moved to another section
// or replayed against another report.
//
// Token: 27 bytes written as 54 lower-case hexadecimal digits, most significant nibble
// first:
//   0-1    version, u16 big-endian (1)
//   2-9    report identity, u64 big-endian
//   10     section code + 1 (1 to 5)
//   11-18  position, u64 big-endian
//   19-26  tag, u64 big-endian
// The tag is taken over "gridmint.transaction.cursor.v1", the version as u16
// little-endian, the identity as u64 little-endian, the section byte and the position
// as u64 little-endian (49 bytes, no separators).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/siphash.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/session/transaction/transaction.hpp"

namespace gridmint::calculation::session::transaction {

inline constexpr std::uint16_t transaction_cursor_version = 1;
inline constexpr std::size_t transaction_cursor_token_length = 54;

struct TransactionCursor {
    std::uint64_t report_identity = 0;
    std::uint64_t position = 0;  // the first entry of the next page
    std::uint64_t tag = 0;
    std::uint16_t version = transaction_cursor_version;
    TransactionSection section = TransactionSection::Affected;
    friend bool operator==(const TransactionCursor&, const TransactionCursor&) = default;
};

struct TransactionPage {
    std::vector<TransactionDetail> entries;  // copies, in section order
    std::optional<TransactionCursor> next;   // none on the last page
    TransactionSection section = TransactionSection::Affected;
};

std::uint64_t transaction_cursor_tag(base::SipHashKey keys, std::uint64_t report_identity,
                                     TransactionSection section, std::uint64_t position);

std::string encode_transaction_cursor(const TransactionCursor& cursor);

// One page of a section from the cursor's position (the start without one), of at most
// `limit` entries (0: the transaction's page limit). TransactionConsumed when the
// transaction is not open; TransactionCursorInvalid for a token that is not one of this
// report section's cursors or points past its end; DeltaPageLimitExceeded ("requested=",
// ", limit=") above the page limit; Cancelled. Reading never changes the transaction.
std::expected<TransactionPage, SessionError> decode_transaction_cursor(
    const WorkbookTransaction& transaction, TransactionSection section,
    std::optional<std::string_view> token, std::uint64_t limit, CancellationCheck check);

// The same under a check that never fires: the entry of the service's page query.
std::expected<TransactionPage, SessionError> open_transaction_cursor(
    const WorkbookTransaction& transaction, TransactionSection section,
    std::optional<std::string_view> token, std::uint64_t limit);

std::expected<TransactionPage, SessionError> read_transaction_page(
    const WorkbookTransaction& transaction, TransactionSection section,
    const std::optional<TransactionCursor>& cursor, std::uint64_t limit, CancellationCheck check);

}  // namespace gridmint::calculation::session::transaction
