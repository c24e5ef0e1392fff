#include "xlsx/write/canonical_verification.hpp"

#include <algorithm>
#include <variant>

#include "calculation/persistent_store/radix_iter.hpp"
#include "xlsx/reader/package_reader.hpp"

namespace gridmint::xlsx::write {

WriteResult<void> check_reader_limits(const workbook::WorkbookModel& workbook,
                                      const reader::XlsxReadLimits& limits) {
    if (auto checked = check_write_limit("max_sheets", workbook.sheets().size(), limits.max_sheets);
        !checked)
        return checked;
    std::uint64_t cells = 0, tables = 0, merged = 0, formula_bytes = 0;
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
            if (!cell || !cell->content.is_formula()) continue;
            const auto& text = cell->content.as_formula().text();
            if (text)
                if (auto checked = formula(*text); !checked) return checked;
        }
    }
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

XlsxWriteError reopen_failure(reader::XlsxReadError error) {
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
    return draft ? reopened == draft : !reopened || !*reopened;
}

bool hints_kept(const workbook::CalculationHints& draft, const workbook::CalculationHints& reopened,
                bool forced) {
    if (draft.mode ? reopened.mode != draft.mode : reopened.mode.has_value()) return false;
    if (draft.calculation_id != reopened.calculation_id) return false;
    if (!flag_kept(draft.iterative_calculation, reopened.iterative_calculation)) return false;
    if (forced) {
        return reopened.full_calculation_on_load == true && reopened.force_full_calculation == true;
    }
    return flag_kept(draft.full_calculation_on_load, reopened.full_calculation_on_load) &&
           flag_kept(draft.force_full_calculation, reopened.force_full_calculation);
}

bool formats_equal(const workbook::NumberFormat& a, const workbook::NumberFormat& b) {
    if (a.id != b.id || a.kind != b.kind) return false;
    return a.id < 164 || a.code == b.code;
}

bool contents_equal(const workbook::CellContent& a, const workbook::CellContent& b) {
    if (a.is_formula() != b.is_formula()) return false;
    if (!a.is_formula()) return a.as_literal() == b.as_literal();
    const auto& fa = a.as_formula();
    const auto& fb = b.as_formula();
    return fa.text() == fb.text() &&
           workbook::written_formula_metadata(fa.metadata()) == fb.metadata() &&
           fa.always_calculate() == fb.always_calculate() &&
           fa.always_calculate_array() == fb.always_calculate_array();
}

bool sheets_kept(const workbook::Sheet& draft, const workbook::Sheet& reopened,
                 const MaterializedMap& values) {
    if (draft.name() != reopened.name() || draft.folded_name() != reopened.folded_name() ||
        draft.visibility() != reopened.visibility())
        return false;
    const auto& tables = draft.tables();
    const auto& reopened_tables = reopened.tables();
    if (tables.size() != reopened_tables.size()) return false;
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
        slot.reset();
        if (auto next = iter.next()) slot.emplace(*next);
    };
    while (item || back) {
        if (item && (!back || item->key < back->key)) return false;  // a draft cell went missing
        if (item && item->key == back->key) {
            if (!formats_equal(*item->value.format, *back->value.format) ||
                !contents_equal(item->value.content, back->value.content))
                return false;
            step(walk, item);
            step(back_walk, back);
            continue;
        }
        // A reopened cell the draft does not hold: only a materialized spill value may add one.
        const auto [row, column] = workbook::cell_position(back->key);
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

bool values_kept(const workbook::WorkbookModel& reopened, const MaterializedMap& values) {
    for (const auto& [key, entry] : values) {
        const workbook::Sheet* sheet = reopened.sheet_by_id(key.sheet_id);
        const workbook::CellRecord* cell = sheet ? sheet->cell(key.row, key.column) : nullptr;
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
                                          DocumentKind kind) {
    if (auto ok = check_write_limit("max_verification_read_bytes", archive.size(),
                                    limits.max_verification_read_bytes);
        !ok)
        return ok;
    auto opened = reader::read_workbook_archive(archive, reader::XlsxReadLimits{});
    if (!opened) return std::unexpected(reopen_failure(std::move(opened.error())));
    const workbook::WorkbookModel& reopened = opened->model;
    if (opened->source.kind != kind || reopened.date_system() != workbook.date_system() ||
        !hints_kept(workbook.calculation_hints(), reopened.calculation_hints(),
                    forced_recalculation) ||
        reopened.defined_names() != workbook.defined_names() ||
        reopened.sheets().size() != workbook.sheets().size())
        return std::unexpected(mismatch());
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        const workbook::Sheet* back = reopened.sheet_by_id(sheet.id().value());
        if (!back || !sheets_kept(sheet, *back, materialized.values))
            return std::unexpected(mismatch());
    }
    if (opened->presentation.sheets != presentation) return std::unexpected(mismatch());
    if (!values_kept(reopened, materialized.values)) return std::unexpected(mismatch());
    return {};
}

}  // namespace gridmint::xlsx::write
