#pragma once

// Reading a written package back for its verification. The reader's built-in limits are
// narrower than what the writer may produce (a 256 MiB archive against 512 MiB outputs,
// for one), so the verification reads with limits widened to admit every package that
// passed the write limits; a limit is never narrowed below the reader's default.

#include "workbook/workbook_model.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

// The reader's defaults, each raised to the write limit of the same quantity (archive
// bytes, entries, entry and total uncompressed bytes, the phonetic limits) and to the
// counts of `workbook` itself (sheets, cells per sheet, cells, defined names, tables).
reader::XlsxReadLimits verification_read_limits(const XlsxWriteLimits& limits,
                                                const workbook::WorkbookModel& workbook);

}  // namespace gridmint::xlsx::write
