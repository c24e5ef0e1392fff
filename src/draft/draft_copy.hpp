#pragma once

// The copy of the session's draft that every edit batch and preview starts from. The
// workbook, the source document, the edited-cell blocks and the persistent bookkeeping
// sets are shared, so the copy costs a few references whatever the size of the draft;
// the token is still read between the pieces, and a cancelled copy is dropped whole.

#include <optional>

#include "calculation/cancellation.hpp"
#include "draft/workbook_draft.hpp"

namespace gridmint::draft {

// None when the token was cancelled before or during the copy; `draft` is never changed.
std::optional<WorkbookDraft> clone_draft_cancellable(const WorkbookDraft& draft,
                                                     const calculation::CancellationToken& token);

}  // namespace gridmint::draft
