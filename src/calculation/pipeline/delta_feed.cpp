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

    // The proposed delta is the outcome's own, so it is taken over whole, not copied; the
    // token is still asked before each of its cells.
    if (cancelled_across_cells(proposed, CancellationCheck::token_flag(token))) return cancelled();
    return proposed;
}

bool cancelled_across_cells(const CalculationDelta& delta, CancellationCheck check) {
    const std::size_t cells = delta.changed_cells.size() + delta.removed_cells.size();
    for (std::size_t i = 0; i < cells; ++i)
        if (check()) return true;
    return check();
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
