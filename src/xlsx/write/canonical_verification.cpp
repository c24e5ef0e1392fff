/*
 * Checks a saved package by reading it back and comparing it with the draft workbook.
 * verify_reopened_package parses the archive, compares workbook-wide properties, then each sheet
 * through sheets_kept, then the presentation, and last the calculated values through values_kept.
 * The comparison is not plain equality: a save may write calculated values into cells, add spilled
 * cells and turn filled-down formulas into shared ones, so the helpers accept those changes. The
 * functions at the top settle limits, raising them to what a reader was configured to accept or
 * testing a model against them.
 */
#include "xlsx/write/canonical_verification.hpp"

#include <algorithm>
#include <variant>

#include "calculation/persistent_store/radix_iter.hpp"
#include "xlsx/reader/package_reader.hpp"

namespace gridmint::xlsx::write {

// Starts from the default limits and raises each key to the accepted value when that is larger, so
// a caller's stricter setting does not lower the default. With a default of 100, accepting 40
// keeps 100 and accepting 250 gives 250.
reader::XlsxReadLimits verification_read_limits(const reader::XlsxReadLimits& accepted) {
    reader::XlsxReadLimits limits;
// The limits list calls this macro once per key, so a key added to the list is covered here
// without an edit. The list's value argument is unused, as the default already sits in limits.
#define GRIDMINT_RAISE_READ_LIMIT(key, value) limits.key = std::max(limits.key, accepted.key);
    GRIDMINT_XLSX_READ_LIMITS(GRIDMINT_RAISE_READ_LIMIT)
#undef GRIDMINT_RAISE_READ_LIMIT
    return limits;
}

XlsxWriteLimits limits_admitting(const XlsxWriteLimits& limits,
                                 const reader::XlsxReadLimits& accepted) {
    XlsxWriteLimits raised = limits;
    // Each row ties a write limit to the read limit that governs the same quantity. Some read
    // limits serve twice: the archive size bounds both the output and its verification read, and
    // the entry size bounds both entries and rewritten XML.
    const std::pair<std::uint64_t XlsxWriteLimits::*, std::uint64_t> pairs[] = {
        {&XlsxWriteLimits::max_output_archive_bytes, accepted.max_archive_bytes},
        {&XlsxWriteLimits::max_verification_read_bytes, accepted.max_archive_bytes},
        {&XlsxWriteLimits::max_entries, accepted.max_entries},
        {&XlsxWriteLimits::max_entry_uncompressed_bytes, accepted.max_entry_uncompressed_bytes},
        {&XlsxWriteLimits::max_total_uncompressed_bytes, accepted.max_total_uncompressed_bytes},
        {&XlsxWriteLimits::max_rewritten_xml_bytes, accepted.max_entry_uncompressed_bytes},
        {&XlsxWriteLimits::max_xml_depth, accepted.max_xml_depth},
        {&XlsxWriteLimits::max_materialized_formula_cells, accepted.max_cells},
        {&XlsxWriteLimits::max_phonetic_runs_per_cell, accepted.max_phonetic_runs_per_cell},
        {&XlsxWriteLimits::max_total_phonetic_runs, accepted.max_total_phonetic_runs},
        {&XlsxWriteLimits::max_annotated_cells, accepted.max_annotated_cells},
        {&XlsxWriteLimits::max_phonetic_text_bytes, accepted.max_phonetic_text_bytes},
        {&XlsxWriteLimits::max_total_phonetic_text_bytes, accepted.max_total_phonetic_text_bytes},
    };
    // The member pointer picks the field to raise. Taking the larger value means a write limit is
    // not reduced: 300 against a read limit of 250 stays 300.
    for (const auto& [field, reader_limit] : pairs)
        raised.*field = std::max(raised.*field, reader_limit);
    return raised;
}

// Tests the model's own counts against read limits without producing or parsing a package.
// Per-sheet cells and single formulas are tested during the walk, workbook totals after it, and
// the first result that fails is returned.
WriteResult<void> check_reader_limits(const workbook::WorkbookModel& workbook,
                                      const reader::XlsxReadLimits& limits) {
    if (auto checked = check_write_limit("max_sheets", workbook.sheets().size(), limits.max_sheets);
        !checked)
        return checked;
    std::uint64_t cells = 0, tables = 0, merged = 0, formula_bytes = 0;
    // Adds to the running total and tests the single length in one step, so names and cell
    // formulas share a budget: names of 10 and 20 bytes and a cell formula of 30 make a total of
    // 60.
    auto formula = [&](std::string_view text) {
        formula_bytes += text.size();  // cannot wrap: a sum of in-memory lengths
        return check_write_limit("max_formula_bytes", text.size(), limits.max_formula_bytes);
    };
    for (const workbook::DefinedName& name : workbook.defined_names())
        if (auto checked = formula(name.formula); !checked) return checked;
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        if (auto checked = check_write_limit("max_cells_per_sheet", sheet.cell_count(),
                                             limits.max_cells_per_sheet);
            !checked)
            return checked;
        cells += sheet.cell_count();
        tables += sheet.tables().size();
        merged += sheet.merged_ranges().size();
        for (const workbook::CellPosition& position : sheet.formula_cells()) {
            const workbook::CellRecord* cell = sheet.cell(position.first, position.second);
            // Positions with no stored formula are passed over, and a formula without text adds no
            // bytes.
            if (!cell || !cell->content.is_formula()) continue;
            const auto& text = cell->content.as_formula().text();
            if (text)
                if (auto checked = formula(*text); !checked) return checked;
        }
    }
    // These counts are complete only after the sheet walk, so the table has to be built here. Its
    // order decides which limit is reported when several are exceeded.
    const struct {
        std::string_view key;
        std::uint64_t count;
        std::uint64_t limit;
    } counts[] = {
        {"max_cells", cells, limits.max_cells},
        {"max_defined_names", workbook.defined_names().size(), limits.max_defined_names},
        {"max_total_formula_bytes", formula_bytes, limits.max_total_formula_bytes},
        {"max_merged_ranges", merged, limits.max_merged_ranges},
        {"max_tables", tables, limits.max_tables},
    };
    for (const auto& count : counts)
        if (auto checked = check_write_limit(count.key, count.count, count.limit); !checked)
            return checked;
    return {};
}

// Compares text, the always-calculate flags and metadata, but not the cached result, which
// values_kept checks against the calculated values.
bool formula_kept(const workbook::FormulaCell& written, const workbook::FormulaCell& reopened) {
    if (written.text() != reopened.text() ||
        written.always_calculate() != reopened.always_calculate() ||
        written.always_calculate_array() != reopened.always_calculate_array())
        return false;
    // A dynamic-array formula that spills nowhere is written as a plain one.
    const workbook::FormulaMetadata& metadata =
        workbook::written_formula_metadata(written.metadata());
    if (metadata == reopened.metadata()) return true;
    // A plain formula of a filled-down run comes back as a member of its shared formula.
    return std::holds_alternative<workbook::formula_metadata::Normal>(metadata) &&
           std::holds_alternative<workbook::formula_metadata::Shared>(reopened.metadata());
}

XlsxWriteError reopen_failure(reader::XlsxReadError error) {
    // The detail is assembled while the error is still whole; moving it into the cause comes last.
    // The text reads as code, colon, message and, when known, the source it came from.
    std::string detail(error.code());
    detail += ": ";
    detail += error.text();
    if (error.source_id()) detail += " (in " + *error.source_id() + ")";
    return XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
        .with_detail(std::move(detail))
        .with_cause(std::move(error));
}

namespace {

XlsxWriteError mismatch() {
    return XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
        .with_detail("reopened canonical workbook does not match the draft semantic model");
}

// A hint absent in the draft allows an absent or false value; a present one must be kept.
bool flag_kept(const std::optional<bool>& draft, const std::optional<bool>& reopened) {
    // An unset draft flag accepts unset or false and refuses true. A draft flag set to false needs
    // an explicit false, so a missing value fails.
    return draft ? reopened == draft : !reopened || !*reopened;
}

bool hints_kept(const workbook::CalculationHints& draft, const workbook::CalculationHints& reopened,
                bool forced) {
    // Unlike the flags, the mode gets no allowance: if the draft leaves it unset, the reopened one
    // must be unset too.
    if (draft.mode ? reopened.mode != draft.mode : reopened.mode.has_value()) return false;
    if (draft.calculation_id != reopened.calculation_id) return false;
    if (!flag_kept(draft.iterative_calculation, reopened.iterative_calculation)) return false;
    // A forced recalculation overrides the draft's two load flags, so both must read back as true
    // whatever the draft holds. An unset optional does not equal true and therefore fails.
    if (forced) {
        return reopened.full_calculation_on_load == true && reopened.force_full_calculation == true;
    }
    return flag_kept(draft.full_calculation_on_load, reopened.full_calculation_on_load) &&
           flag_kept(draft.force_full_calculation, reopened.force_full_calculation);
}

bool formats_equal(const workbook::NumberFormat& a, const workbook::NumberFormat& b) {
    if (a.id != b.id || a.kind != b.kind) return false;
    // The styles part writes a format code only for ids from 164 up, so for lower ids a code in
    // the draft cannot be expected back and id and kind decide.
    return a.id < 164 || a.code == b.code;
}

// Literals are compared by value and formulas through formula_kept; a literal that has become a
// formula, or the reverse, is a mismatch.
bool contents_equal(const workbook::CellContent& a, const workbook::CellContent& b) {
    if (a.is_formula() != b.is_formula()) return false;
    if (!a.is_formula()) return a.as_literal() == b.as_literal();
    return formula_kept(a.as_formula(), b.as_formula());
}

// The calculated value a save writes into a stored cell of the draft that is not a formula:
// a member of an array or spill whose cached value the source saved there. None for a cell
// the save writes as the draft holds it.
const MaterializedValue* written_member(const MaterializedMap& values,
                                        const calculation::store::CellKey& key) {
    auto found = values.find(key);
    // A formula's own result is left out, since its cell still holds the formula and is compared
    // as such. The returned pointer refers into the map and lasts as long as that entry.
    if (found == values.end() ||
        found->second.origin == calculation::store::CellOrigin::DirectFormula)
        return nullptr;
    return &found->second;
}

// A stored member cell holds its new value, or is blank when that was invalidated.
bool member_kept(const workbook::CellRecord& cell, const workbook::CellRecord* reopened,
                 const MaterializedValue& member) {
    // The draft's old literal is not consulted, because the save replaced it: if the draft stored
    // 5 and the calculation gave 8, the reopened cell must hold 8, with the draft's number format.
    const workbook::CellValue written = member.value.value_or(workbook::CellValue::blank());
    if (!reopened) return written.is_blank();
    return formats_equal(*cell.format, *reopened->format) && !reopened->content.is_formula() &&
           reopened->content.as_literal() == written;
}

// Compares the sheet's properties first, then its tables, then its cells. The calculated values
// are needed to tell a cell the save legitimately changed or added from an unexpected difference.
bool sheets_kept(const workbook::Sheet& draft, const workbook::Sheet& reopened,
                 const MaterializedMap& values) {
    if (draft.name() != reopened.name() || draft.folded_name() != reopened.folded_name() ||
        draft.visibility() != reopened.visibility() ||
        draft.hidden_rows() != reopened.hidden_rows())
        return false;
    const auto& tables = draft.tables();
    const auto& reopened_tables = reopened.tables();
    if (tables.size() != reopened_tables.size()) return false;
    // Tables are paired by position, so their order must survive the save. The column counts are
    // compared before the inner loop, which keeps its indexing of the reopened columns in range.
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const auto& a = tables[i];
        const auto& b = reopened_tables[i];
        if (!(a.id == b.id && a.name == b.name && a.display_name == b.display_name &&
              a.range == b.range && a.header_row_count == b.header_row_count &&
              a.totals_row_count == b.totals_row_count &&
              a.totals_row_shown == b.totals_row_shown && a.table_type == b.table_type &&
              a.columns.size() == b.columns.size()))
            return false;
        for (std::size_t c = 0; c < a.columns.size(); ++c) {
            if (a.columns[c].id != b.columns[c].id || a.columns[c].name != b.columns[c].name)
                return false;
        }
    }
    // Both stores walk in ascending key order, so one merged walk pairs the cells without a
    // lookup per cell.
    calculation::persistent_store::RadixIter<workbook::CellRecord> walk(draft.cells());
    calculation::persistent_store::RadixIter<workbook::CellRecord> back_walk(reopened.cells());
    auto item = walk.next();
    auto back = back_walk.next();
    // A RadixItem holds a reference, so each step re-creates the slot instead of assigning it.
    const auto step = [](auto& iter, auto& slot) {
        // The slot is emptied first and stays empty once the iterator runs out, which is how the
        // loop below sees the end of a side.
        slot.reset();
        if (auto next = iter.next()) slot.emplace(*next);
    };
    // A stored cell that is not a formula but a member the save wrote with its calculated
    // value holds that value (or is gone, when it was invalidated).
    const auto written_member_of = [&](const auto& draft_item) -> const MaterializedValue* {
        if (draft_item.value.content.is_formula()) return nullptr;
        const auto [row, column] = workbook::cell_position(draft_item.key);
        return written_member(values, {draft.id().value(), row, column});
    };
    // The smaller key is handled first and only its side advances; equal keys advance both. With
    // draft keys 1 and 3 and reopened keys 1, 2 and 3, the walk pairs 1, judges 2 as an added
    // cell, then pairs 3.
    while (item || back) {
        if (item && (!back || item->key < back->key)) {
            // A draft cell the reopened package lacks: only a member written blank.
            const MaterializedValue* member = written_member_of(*item);
            if (!member || !member_kept(item->value, nullptr, *member)) return false;
            step(walk, item);
            continue;
        }
        // The reopened slot is filled here: the branch above takes each case where only the draft
        // has a cell left, and the loop condition rules out both being empty.
        if (item && item->key == back->key) {
            const MaterializedValue* member = written_member_of(*item);
            if (member ? !member_kept(item->value, &back->value, *member)
                       : !formats_equal(*item->value.format, *back->value.format) ||
                             !contents_equal(item->value.content, back->value.content))
                return false;
            step(walk, item);
            step(back_walk, back);
            continue;
        }
        // A reopened cell the draft does not hold: only a materialized spill value may add one.
        const auto [row, column] = workbook::cell_position(back->key);
        // The map covers the whole workbook, so the key needs the sheet id. An added cell must
        // have a calculated value and be neither a formula's own cell nor the anchor of its
        // placement, because those belong to cells the draft already holds.
        calculation::store::CellKey key{draft.id().value(), row, column};
        auto found = values.find(key);
        if (found == values.end() || !found->second.value ||
            found->second.origin == calculation::store::CellOrigin::DirectFormula ||
            (found->second.placement && found->second.placement->anchor == key))
            return false;
        step(back_walk, back);
    }
    return true;
}

// Approaches from the calculated values instead of the cells, so a value that failed to reach the
// package is noticed even where the cell comparison passed, as formula_kept ignores cached
// results.
bool values_kept(const workbook::WorkbookModel& reopened, const MaterializedMap& values) {
    for (const auto& [key, entry] : values) {
        const workbook::Sheet* sheet = reopened.sheet_by_id(key.sheet_id);
        const workbook::CellRecord* cell = sheet ? sheet->cell(key.row, key.column) : nullptr;
        // A present value has to be found in one of two places: as the literal of a plain cell, or
        // as the saved result beside a formula. A formula that came back without a saved result
        // fails.
        if (entry.value) {
            if (!cell) return false;
            if (!cell->content.is_formula()) {
                if (!(cell->content.as_literal() == *entry.value)) return false;
                continue;
            }
            const auto& saved = cell->content.as_formula().source_value();
            if (saved.kind != workbook::SourceValueState::Kind::Saved ||
                !(saved.saved == *entry.value))
                return false;
        } else if (entry.origin == calculation::store::CellOrigin::DirectFormula) {
            // With no value to cache, the formula itself must still be there and must not carry a
            // saved result, or a stale number would pass as current.
            if (!cell || !cell->content.is_formula() ||
                cell->content.as_formula().source_value().kind ==
                    workbook::SourceValueState::Kind::Saved)
                return false;
        } else if (cell && !(entry.placement && entry.placement->anchor == key)) {
            return false;
        }
    }
    return true;
}

}  // namespace

WriteResult<void> verify_reopened_package(const workbook::WorkbookModel& workbook,
                                          const workbook::SheetPresentations& presentation,
                                          std::span<const unsigned char> archive,
                                          const MaterializedValues& materialized,
                                          bool forced_recalculation, const XlsxWriteLimits& limits,
                                          DocumentKind kind,
                                          const reader::XlsxReadLimits& read_limits) {
    // The size is tested before parsing, so an archive over the limit costs no read.
    if (auto ok = check_write_limit("max_verification_read_bytes", archive.size(),
                                    limits.max_verification_read_bytes);
        !ok)
        return ok;
    auto opened = reader::read_workbook_archive(archive, read_limits);
    if (!opened) return std::unexpected(reopen_failure(std::move(opened.error())));
    const workbook::WorkbookModel& reopened = opened->model;
    // Equal sheet counts matter for the loop below, which walks the draft's sheets alone and would
    // not notice an extra reopened one.
    if (opened->source.kind != kind || reopened.date_system() != workbook.date_system() ||
        !hints_kept(workbook.calculation_hints(), reopened.calculation_hints(),
                    forced_recalculation) ||
        reopened.defined_names() != workbook.defined_names() ||
        reopened.sheets().size() != workbook.sheets().size())
        return std::unexpected(mismatch());
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        // Sheets are matched by id, since the calculated values are keyed by sheet id as well.
        const workbook::Sheet* back = reopened.sheet_by_id(sheet.id().value());
        if (!back || !sheets_kept(sheet, *back, materialized.values))
            return std::unexpected(mismatch());
    }
    if (opened->presentation.sheets != presentation) return std::unexpected(mismatch());
    // Runs after the sheet comparison, which has already settled which cells may differ from the
    // draft; this step ties the calculated results to what was read back.
    if (!values_kept(reopened, materialized.values)) return std::unexpected(mismatch());
    return {};
}

}  // namespace gridmint::xlsx::write
