#include "calculation/pipeline/delta_feed.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace gridmint::calculation::pipeline {

std::expected<CalculationDelta, SessionError> build_calculation_delta(
    const DeltaInstallState& session, CalculationDelta proposed,
    std::uint64_t outcome_revision, const CancellationToken& token) {
    auto cancelled = [] {
        return std::unexpected(make_session_error(SessionErrorKind::Cancelled));
    };
    if (token.is_cancelled()) return cancelled();
    if (outcome_revision != session.workbook_revision)
        return std::unexpected(
            make_session_error(SessionErrorKind::StaleResult,
                               key_value_detail({{"calculated", outcome_revision},
                                                 {"current", session.workbook_revision}})));
    if (proposed.cursor != session.calculation_cursor)
        return std::unexpected(
            make_session_error(SessionErrorKind::StaleResult,
                               key_value_detail({{"calculation_cursor", proposed.cursor},
                                                 {"current", session.calculation_cursor}})));
    if (proposed.cursor == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(
            make_session_error(SessionErrorKind::DeltaLimitExceeded, "delta cursor exhausted"));

    // The proposed delta is the outcome's own, so its cells are taken over, not copied;
    // the token is still asked before each one.
    for (std::size_t i = 0; i < proposed.changed_cells.size(); ++i)
        if (token.is_cancelled()) return cancelled();
    for (std::size_t i = 0; i < proposed.removed_cells.size(); ++i)
        if (token.is_cancelled()) return cancelled();
    CalculationDelta delta;
    delta.changed_cells = std::move(proposed.changed_cells);
    delta.removed_cells = std::move(proposed.removed_cells);
    delta.cursor = proposed.cursor;
    delta.base_revision = proposed.base_revision;
    delta.result_revision = proposed.result_revision;
    delta.dirty_count = proposed.dirty_count;
    delta.evaluated_count = proposed.evaluated_count;
    delta.parsed_formula_count = proposed.parsed_formula_count;
    delta.mode = proposed.mode;
    delta.reason = proposed.reason;
    if (token.is_cancelled()) return cancelled();
    return delta;
}

void DeltaHistory::append(CalculationDelta delta) {
    if (!deltas_.empty() && delta.cursor != deltas_.back()->cursor + 1)
        throw std::logic_error("retained deltas carry consecutive cursors");
    deltas_.push_back(std::make_shared<const CalculationDelta>(std::move(delta)));
    while (deltas_.size() > max_retained_) deltas_.pop_front();
}

std::expected<DeltaPage, SessionError> DeltaHistory::read(std::uint64_t cursor,
                                                          std::uint64_t page_size,
                                                          const SessionLimits& limits) const {
    std::uint64_t size = page_size == 0 ? limits.max_delta_page : page_size;
    if (auto checked = check_session_limit(SessionErrorKind::DeltaPageLimitExceeded, "requested",
                                           size, limits.max_delta_page);
        !checked)
        return std::unexpected(checked.error());
    if (cursor != 0 && !deltas_.empty()) {
        std::uint64_t oldest = deltas_.front()->cursor;
        // The caller may hold everything up to the delta just before the oldest one.
        if (oldest > 0 && cursor < oldest - 1)
            return std::unexpected(
                make_session_error(SessionErrorKind::DeltaCursorExpired,
                                   key_value_detail({{"cursor", cursor}, {"oldest", oldest}})));
    }

    DeltaPage page;
    page.requested_cursor = cursor;
    auto first = std::ranges::partition_point(
        deltas_, [&](const SharedCalculationDelta& delta) { return delta->cursor <= cursor; });
    auto available = static_cast<std::uint64_t>(deltas_.end() - first);
    std::uint64_t taken = std::min(available, size);
    page.deltas.assign(first, first + static_cast<std::ptrdiff_t>(taken));
    if (available > taken) page.next_cursor = page.deltas.back()->cursor;
    return page;
}

}  // namespace gridmint::calculation::pipeline
