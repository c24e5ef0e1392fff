/*
 * Builds the state of an open workbook and shuts it down again. Each way of opening ends in
 * state_for, which opens a calculation session over a draft and installs the service's limits;
 * workbooks that were read pass through state_from_read first, which moves the reader's parts into
 * the draft. Closing empties the two slots that outlast a single call, the cancellation token and
 * the pending preview, and the destructor goes through the same close_session.
 */
#include "interop/service/session_state.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "base/int128.hpp"
#include "xlsx/reader/presentation.hpp"

namespace gridmint::interop::service {

namespace pipeline = calculation::pipeline;

SessionState::~SessionState() {
    // Harmless after an explicit close: the token is then null and the preview slot empty, so
    // neither step finds anything to do.
    close_session(*this);
}

pipeline::SessionLimits service_session_limits() {
    pipeline::SessionLimits limits;
    limits.max_edit_operations = 100000;
    limits.max_evaluated_cells = 1000000;
    limits.max_delta_cells = 1000000;
    // state_for also sizes the delta history from this value, so the limit and the history's
    // capacity agree.
    limits.max_retained_deltas = 256;
    limits.max_delta_page = 100;
    limits.max_transaction_detail_items = 2000000;
    limits.max_transaction_page = 1000;
    limits.max_rewrite_formulas = 1000000;
    // 256 MiB, that is 256 * 1024 * 1024.
    limits.max_rewrite_source_bytes = 268435456;
    limits.max_rewrite_ast_nodes = 10000000;
    limits.max_rewrite_source_edits = 10000000;
    limits.max_table_materialized_cells = 1000000;
    return limits;
}

xlsx::reader::XlsxReadLimits service_read_limits() {
    return xlsx::reader::XlsxReadLimits{};
}

std::span<const std::string_view> read_limit_keys() {
    // Static storage keeps the array alive after the return; a span over an ordinary local would
    // dangle.
    static constexpr auto keys = xlsx::reader::XlsxReadLimits::keys();
    return keys;
}

xlsx::reader::XlsxReadLimits read_limits_with(std::span<const ReadLimitSetting> settings) {
    xlsx::reader::XlsxReadLimits limits = service_read_limits();
    for (const ReadLimitSetting& setting : settings) {
        bool found = false;
// The field list expands this once per limit, giving a run of comparisons between the key and each
// field's spelling. The match is exact, including case. Settings apply in order, so the same key
// given 10 and then 20 ends at 20.
#define GRIDMINT_SET_READ_LIMIT(field, fallback) \
    if (!found && setting.key == #field) {       \
        limits.field = setting.value;            \
        found = true;                            \
    }
        GRIDMINT_XLSX_READ_LIMITS(GRIDMINT_SET_READ_LIMIT)
#undef GRIDMINT_SET_READ_LIMIT
        if (!found) throw std::invalid_argument("no read limit has this key");
    }
    return limits;
}

namespace {

SessionState state_for(draft::WorkbookDraft draft) {
    SessionState state;
    state.session = pipeline::CalculationSession::open(std::move(draft));
    // The limits go in before the history is made, because the next line reads its capacity from
    // them.
    state.session.limits = service_session_limits();
    state.session.delta_history = pipeline::DeltaHistory(state.session.limits.max_retained_deltas);
    return state;
}

// The reader's presentation records (phonetic state of cells, rows and columns, panes)
// and its pane findings move into the draft; the writer reads them back for what it writes.
draft::DraftPresentation draft_presentation(xlsx::reader::PresentationMetadata presentation) {
    draft::DraftPresentation out;
    // Without findings the pointer keeps its default and no empty list is allocated, so a reader
    // of it has to allow for null.
    if (!presentation.presentation_diagnostics.empty())
        out.diagnostics = std::make_shared<const std::vector<xlsx::reader::ReadDiagnostic>>(
            std::move(presentation.presentation_diagnostics));
    out.sheets = std::move(presentation.sheets);
    return out;
}

SessionState state_from_read(xlsx::reader::OpenedWorkbook opened) {
    // The model and the source document move into shared records; nothing is copied.
    return state_for(draft::WorkbookDraft::from_read(
        draft::share_workbook(std::move(opened.model)),
        draft_presentation(std::move(opened.presentation)),
        std::make_shared<const xlsx::reader::SourceDocument>(std::move(opened.source))));
}

}  // namespace

SessionState new_session_state() {
    return state_for(draft::WorkbookDraft::new_empty());
}

std::expected<SessionState, InteropError> open_workbook_path(
    std::filesystem::path path, const xlsx::reader::XlsxReadLimits& limits) {
    auto opened = xlsx::reader::read_workbook_file(path, limits);
    if (!opened) {
        // The kind is read now because the conversion on the next line consumes the error.
        const bool io = opened.error().kind() == xlsx::reader::XlsxReadErrorKind::Io;
        InteropError error = interop_error_from_read_error(std::move(opened.error()));
        if (io) error.details.path = path.native();  // the file services failed on it
        return std::unexpected(std::move(error));
    }
    return state_from_read(std::move(*opened));
}

std::expected<SessionState, InteropError> open_workbook_bytes(
    std::span<const unsigned char> bytes, std::uint64_t archive_byte_limit,
    const xlsx::reader::XlsxReadLimits& read_limits) {
    if (archive_byte_limit == 0)
        return std::unexpected(interop_error(InteropCode::ArchiveLimitInvalid));
    // Works on a copy, in which the separate archive limit replaces whatever max_archive_bytes the
    // caller's limits carried.
    xlsx::reader::XlsxReadLimits limits = read_limits;
    limits.max_archive_bytes = archive_byte_limit;
    auto opened = xlsx::reader::read_workbook_archive(bytes, limits);
    if (!opened) return std::unexpected(interop_error_from_read_error(std::move(opened.error())));
    return state_from_read(std::move(*opened));
}

void invalidate_pending_preview(SessionState& state) {
    if (!state.preview) return;
    // A transaction that is no longer open has nothing left to drop.
    (void)calculation::session::transaction::discard_transaction(state.preview->transaction);
    // Comes after the discard, since the transaction lives inside the preview that this destroys.
    state.preview.reset();
}

// True says only that cancellation was requested; a computation still running ends at its own next
// check of the token.
bool cancel_active_calculation(SessionState& state) {
    if (!state.calculation_token) return false;
    state.calculation_token->cancel();
    return true;
}

void close_session(SessionState& state) {
    // The exchange clears the field before cancelling, while the local reference keeps the token
    // usable for the call. active_request_id keeps its old value, which has no meaning without a
    // token.
    if (auto token = std::exchange(state.calculation_token, nullptr)) token->cancel();
    invalidate_pending_preview(state);
}

}  // namespace gridmint::interop::service
