#pragma once

// The state the service keeps for one open workbook, the three ways of making it (an
// empty workbook, a package file, package bytes), and what closing does.
//
// `session` is the calculation session of the workbook: its draft (the current snapshot and
// the source document), the installed calculation, the change feed and the limits. The
// service never adds state of its own beside the fields below.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "calculation/cancellation.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/calculation_session.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/session/transaction/transaction.hpp"
#include "draft/workbook_draft.hpp"
#include "interop/error.hpp"
#include "xlsx/reader/package_reader.hpp"

namespace gridmint::interop::service {

// The published preview of the session: its pending transaction, and the workbook the
// batch was applied to and the one it made, which name the sheets of its report and pages.
struct PublishedPreview {
    std::uint64_t preview_id = 0;
    calculation::session::transaction::WorkbookTransaction transaction{};
    draft::SharedWorkbook base_model{};
    draft::SharedWorkbook candidate_model{};
};

struct SessionState {
    calculation::pipeline::CalculationSession session;
    std::optional<PublishedPreview> preview;
    std::uint64_t active_request_id = 0;  // meaningful only while a token is registered
    calculation::CancellationTokenRef calculation_token;
    std::uint64_t next_request_id = 1;
    std::uint64_t next_preview_id = 1;

    SessionState() = default;
    SessionState(SessionState&&) noexcept = default;
    SessionState& operator=(SessionState&&) noexcept = default;
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;
    // Releasing a state closes it first: the registered token is cancelled, so a request
    // still computing on a snapshot stops at its next check.
    ~SessionState();
};

// The 12 session limits and the 27 read limits every constructor passes (the reader's
// defaults, unless the caller names others).
calculation::pipeline::SessionLimits service_session_limits();
xlsx::reader::XlsxReadLimits service_read_limits();

// One read limit a caller sets in place of its default, by the reader's limit key.
struct ReadLimitSetting {
    std::string_view key;
    std::uint64_t value = 0;
};
// The keys of the read limits, in field order.
std::span<const std::string_view> read_limit_keys();
// The default read limits with `settings` applied in order; a key that names no read
// limit is a programming error of the caller (std::invalid_argument).
xlsx::reader::XlsxReadLimits read_limits_with(std::span<const ReadLimitSetting> settings);

// An empty workbook (one visible sheet, Sheet1 with id 1); cannot fail.
SessionState new_session_state();

// A package file: a path that cannot be opened gives "xlsx.io" with the path and the
// system's error text in its details, any other package problem the reader's error, both
// of kind read. No fingerprint is computed and
// nothing is calculated.
std::expected<SessionState, InteropError> open_workbook_path(
    std::filesystem::path path, const xlsx::reader::XlsxReadLimits& limits = service_read_limits());

// Package bytes under an archive limit: zero gives "interop.workbook.archive_limit_invalid"
// before anything is read. The other read limits are `limits`.
std::expected<SessionState, InteropError> open_workbook_bytes(
    std::span<const unsigned char> bytes, std::uint64_t archive_byte_limit,
    const xlsx::reader::XlsxReadLimits& limits = service_read_limits());

// Empties the preview slot, discarding its transaction.
void invalidate_pending_preview(SessionState& state);

// Cancels the registered token, which stays registered; false when none is.
bool cancel_active_calculation(SessionState& state);

// Cancels and releases the registered token, then drops the pending preview.
void close_session(SessionState& state);

}  // namespace gridmint::interop::service
