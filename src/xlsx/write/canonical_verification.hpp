#pragma once

// Reading a written package back for its verification. What the writer saves must open
// again with the reader's built-in limits, the ones a later open uses, or with the larger
// ones its source was opened with; so the counts a reopen would refuse are checked before
// anything is written, and the verification reads with exactly those limits.

#include "workbook/presentation.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/write/document_kind.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

#include <span>

namespace gridmint::xlsx::write {

// The limits a written package is read back with: the reader's built-in ones, the ones a
// later open uses, each raised to the one of `accepted` where that is larger, so that a
// package opened under larger limits is checked and read back under them.
reader::XlsxReadLimits verification_read_limits(const reader::XlsxReadLimits& accepted);

// The write limits of a save, with each one that bounds what a reader limit bounds (the
// archive's bytes, its entries, the bytes of one entry and of all and of a part patched,
// the XML depth, the formula cells, the phonetic runs and texts) at least that reader
// limit of `accepted`: no write limit refuses what the reader accepted.
XlsxWriteLimits limits_admitting(const XlsxWriteLimits& limits,
                                 const reader::XlsxReadLimits& accepted);

// The counts of `workbook` that the reader bounds (sheets, cells per sheet, cells,
// defined names, the bytes of each formula text and of them all, merged ranges, tables)
// against `limits`: the first one above its limit fails with ResourceLimitExceeded and
// the limit detail under the reader's key ("max_sheets: 1025 > 1024").
WriteResult<void> check_reader_limits(const workbook::WorkbookModel& workbook,
                                      const reader::XlsxReadLimits& limits = {});

// Whether a formula cell read back from a written package holds the formula that was
// written: the same text and always-calculate flag and the same metadata, or, for a plain
// formula, that of a shared formula the writer made of its run.
bool formula_kept(const workbook::FormulaCell& written, const workbook::FormulaCell& reopened);

// The verification failure of a written package the reader refused: the reader's code,
// text and part in the detail ("xlsx.too_many_sheets: workbook sheet count exceeds the
// configured limit: 1025") and the read error as cause.
XlsxWriteError reopen_failure(reader::XlsxReadError error);

// Reads `archive` back (after "max_verification_read_bytes", with `read_limits`) and
// compares it with the model and presentation that were written: kind (the package's own,
// `kind`), date system, calculation hints (`forced_recalculation` requires both
// full-calculation flags), defined names, sheets, tables, every cell both ways, the
// per-sheet presentation records as a whole (every field of every sheet's record) and
// every materialized value. A read failure is the reopen_failure of the reader's error; a
// difference the same kind with the detail "reopened canonical workbook does not match
// the draft semantic model".
WriteResult<void> verify_reopened_package(const workbook::WorkbookModel& workbook,
                                          const workbook::SheetPresentations& presentation,
                                          std::span<const unsigned char> archive,
                                          const MaterializedValues& materialized,
                                          bool forced_recalculation, const XlsxWriteLimits& limits,
                                          DocumentKind kind = DocumentKind::Xlsx,
                                          const reader::XlsxReadLimits& read_limits = {});

}  // namespace gridmint::xlsx::write
