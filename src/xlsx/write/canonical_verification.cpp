#include "xlsx/write/canonical_verification.hpp"

#include <algorithm>

namespace gridmint::xlsx::write {

reader::XlsxReadLimits verification_read_limits(const XlsxWriteLimits& limits,
                                                const workbook::WorkbookModel& workbook) {
    reader::XlsxReadLimits read;
    auto widen = [](std::uint64_t& field, std::uint64_t needed) { field = std::max(field, needed); };
    widen(read.max_archive_bytes, std::max(limits.max_output_archive_bytes, limits.max_verification_read_bytes));
    widen(read.max_entries, limits.max_entries);
    widen(read.max_entry_uncompressed_bytes, limits.max_entry_uncompressed_bytes);
    widen(read.max_total_uncompressed_bytes, limits.max_total_uncompressed_bytes);
    widen(read.max_phonetic_runs_per_cell, limits.max_phonetic_runs_per_cell);
    widen(read.max_total_phonetic_runs, limits.max_total_phonetic_runs);
    widen(read.max_annotated_cells, limits.max_annotated_cells);
    widen(read.max_phonetic_text_bytes, limits.max_phonetic_text_bytes);
    widen(read.max_total_phonetic_text_bytes, limits.max_total_phonetic_text_bytes);

    std::uint64_t cells = 0, tables = 0;
    widen(read.max_sheets, workbook.sheets().size());
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        widen(read.max_cells_per_sheet, sheet.cell_count());
        cells += sheet.cell_count();
        tables += sheet.tables().size();
    }
    widen(read.max_cells, cells);
    widen(read.max_tables, tables);
    widen(read.max_defined_names, workbook.defined_names().size());
    return read;
}

}  // namespace gridmint::xlsx::write
