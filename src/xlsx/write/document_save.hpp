#pragma once

// Saving a workbook that was opened from a package by patching that package: the package parts
// that the draft's edits touch are rewritten, parts for added sheets (and a styles part
// the source lacked) are added, the calculation chain is dropped, and every other entry
// is copied in its compressed form. A draft that was only calculated takes the
// results-only road, which writes nothing but cached results and recalculation flags.
// Every road reopens what it wrote and proves it before handing the bytes back.

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "calculation/store/calculation_store.hpp"
#include "draft/workbook_draft.hpp"
#include "workbook/cell.hpp"
#include "xlsx/reader/package_reader.hpp"
#include "xlsx/write/package_plan.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/write_outcome.hpp"

namespace gridmint::xlsx::write {

// The single entry of the writer: a draft without a source document is written as a
// fresh canonical package, one with a source document by patching it.
WriteResult<WriteOutcome> save_draft(const draft::WorkbookDraft& draft,
                                     const calculation::store::CalculationStore& calculation,
                                     const XlsxWriteOptions& options);

// The document-backed save of an edited draft; a draft with no edits beyond calculation
// is handed to save_calculated_results.
WriteResult<WriteOutcome> save_document_backed(
    const draft::WorkbookDraft& draft, const calculation::store::CalculationStore& calculation,
    const XlsxWriteOptions& options);

// Calculated results written into the unchanged source package. `presentation_revision`
// is the one kept with the source document.
WriteResult<WriteOutcome> save_calculated_results(
    const reader::SourceDocument& source, std::uint64_t presentation_revision,
    const calculation::store::CalculationStore& calculation, const XlsxWriteOptions& options);

// Per result cell, the value its saved result must have after the save; absent: the cell
// must carry no saved result.
using DeclaredResults = std::map<calculation::store::CellKey, std::optional<workbook::CellValue>>;

// The reopened package equals the source workbook except for the declared results, and
// none of `removed_parts` is left in the archive. Any difference is
// OutputVerificationFailed, "reopened workbook does not preserve the declared semantic
// contract".
WriteResult<void> verify_reopened_document(const reader::SourceDocument& source,
                                           std::span<const unsigned char> output,
                                           const DeclaredResults& declared_results,
                                           const PartNameSet& removed_parts,
                                           std::uint64_t max_verification_read_bytes);

}  // namespace gridmint::xlsx::write
