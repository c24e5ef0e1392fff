#pragma once

// Reading a written package back for its verification. The reader's built-in limits are
// narrower than what the writer may produce (a 256 MiB archive against 512 MiB outputs,
// for one), so the verification reads with limits widened to admit every package that
// passed the write limits; a limit is never narrowed below the reader's default.

#include "workbook/presentation.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/write/document_kind.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

#include <span>

namespace gridmint::xlsx::write {

// The reader's defaults, each raised to the write limit of the same quantity (archive
// bytes, entries, entry and total uncompressed bytes, the phonetic limits) and to the
// counts of `workbook` itself (sheets, cells per sheet, cells, defined names, tables).
reader::XlsxReadLimits verification_read_limits(const XlsxWriteLimits& limits,
                                                const workbook::WorkbookModel& workbook);

// Reads `archive` back (after "max_verification_read_bytes") and compares it with the
// model and presentation that were written: kind (the package's own, `kind`), date
// system, calculation hints (`forced_recalculation` requires both full-calculation
// flags), defined names, sheets, tables, every cell both ways, the per-sheet presentation
// records as a whole (every field of every sheet's record) and every materialized value.
// A read failure is OutputVerificationFailed with the reader's error as cause; a
// difference the same kind with the detail "reopened canonical workbook does not match
// the draft semantic model".
WriteResult<void> verify_reopened_package(const workbook::WorkbookModel& workbook,
                                          const workbook::SheetPresentations& presentation,
                                          std::span<const unsigned char> archive,
                                          const MaterializedValues& materialized,
                                          bool forced_recalculation, const XlsxWriteLimits& limits,
                                          DocumentKind kind = DocumentKind::Xlsx);

}  // namespace gridmint::xlsx::write
