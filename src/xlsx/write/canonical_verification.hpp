#pragma once

// Reading a written package back for its verification. What the writer saves must open
// again with the reader's built-in limits, the ones a later open uses; so the counts a
// reopen would refuse are checked before anything is written, and the verification reads
// with exactly those limits.

#include "workbook/presentation.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/write/document_kind.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

#include <span>

namespace gridmint::xlsx::write {

// The counts of `workbook` that the reader bounds (sheets, cells per sheet, cells,
// defined names, the bytes of each formula text and of them all, merged ranges, tables)
// against `limits`: the first one above its limit fails with ResourceLimitExceeded and
// the limit detail under the reader's key ("max_sheets: 1025 > 1024").
WriteResult<void> check_reader_limits(const workbook::WorkbookModel& workbook,
                                      const reader::XlsxReadLimits& limits = {});

// The verification failure of a written package the reader refused: the reader's code,
// text and part in the detail ("xlsx.too_many_sheets: workbook sheet count exceeds the
// configured limit: 1025") and the read error as cause.
XlsxWriteError reopen_failure(reader::XlsxReadError error);

// Reads `archive` back (after "max_verification_read_bytes") and compares it with the
// model and presentation that were written: kind (the package's own, `kind`), date
// system, calculation hints (`forced_recalculation` requires both full-calculation
// flags), defined names, sheets, tables, every cell both ways, the per-sheet presentation
// records as a whole (every field of every sheet's record) and every materialized value.
// A read failure is the reopen_failure of the reader's error; a
// difference the same kind with the detail "reopened canonical workbook does not match
// the draft semantic model".
WriteResult<void> verify_reopened_package(const workbook::WorkbookModel& workbook,
                                          const workbook::SheetPresentations& presentation,
                                          std::span<const unsigned char> archive,
                                          const MaterializedValues& materialized,
                                          bool forced_recalculation, const XlsxWriteLimits& limits,
                                          DocumentKind kind = DocumentKind::Xlsx);

}  // namespace gridmint::xlsx::write
