/*
 * Reduces the setup of workbook tests to one call per cell, sheet, defined name or model. The
 * small helpers feed content_of, which gathers sheets and names into a WorkbookContent, and build
 * turns that into a model. For an edit, draft_of copies a built model back into content, the test
 * alters the copy, and rebuild passes it on together with the model it came from. Helpers that
 * call value() on a result expect valid input; refusals are tested by calling the library
 * functions directly.
 */
#pragma once

// Builders for sheet, workbook and fingerprint tests.

#include <set>
#include <string>
#include <vector>

#include "workbook/sheet.hpp"
#include "workbook/table_fixtures.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::workbook::testing {

inline CellContent number(double value) {
    return CellContent::literal(CellValue::number(value));
}
inline CellContent text(std::string value) {
    return CellContent::literal(CellValue::text(std::move(value)));
}
inline CellContent logical(bool value) {
    return CellContent::literal(CellValue::logical(value));
}
inline CellContent error(ErrorValue value) {
    return CellContent::literal(CellValue::error(value));
}

inline CellContent formula(std::string text,
                           FormulaMetadata metadata = formula_metadata::Normal{}) {
    FormulaCell cell;
    cell.set_text(std::move(text));
    cell.set_metadata(std::move(metadata));
    return CellContent::formula(std::move(cell));
}

// Row and column must form a valid address, because the result of create is unwrapped without a
// check.
inline CellAddress at(std::uint32_t row, std::uint32_t column) {
    return CellAddress::create(row, column).value();
}

// Name and folded key both come from one validation, so they always agree; the name must be valid.
inline Sheet new_sheet(std::uint32_t id, std::string name,
                       SheetVisibility visibility = SheetVisibility::Visible) {
    auto valid = validate_sheet_name(std::move(name)).value();
    return Sheet::create(sheet_id(id), std::move(valid.name), std::move(valid.folded), visibility);
}

inline DefinedName defined_name(std::string name, std::uint32_t scope = 0,
                                std::string formula = "1") {
    // Folding has to come first, as the next statement moves the name away. Scope 0 means the
    // whole workbook, another value is a sheet ID.
    std::string folded = fold_name_key(name).into_string();
    return DefinedName{std::move(name), std::move(folded), std::move(formula), scope, false};
}

inline WorkbookContent content_of(std::vector<Sheet> sheets, std::vector<DefinedName> names = {}) {
    WorkbookContent content;
    content.sheets = std::move(sheets);
    content.defined_names = std::move(names);
    content.provenance = Provenance{writer_provider(), std::nullopt};
    return content;
}

inline WorkbookModel build(std::vector<Sheet> sheets, std::vector<DefinedName> names = {}) {
    return build_workbook_snapshot(content_of(std::move(sheets), std::move(names))).value();
}

// The content of a built model, as the edit engine would copy it into a draft.
inline WorkbookContent draft_of(const WorkbookModel& model) {
    WorkbookContent content;
    content.sheets = model.sheets();
    content.defined_names = model.defined_names();
    content.diagnostics = model.diagnostics();
    content.date_system = model.date_system();
    content.calculation_hints = model.calculation_hints();
    content.source = model.source();
    content.provenance = model.provenance();
    return content;
}

// The changed set holds sheet IDs, not positions. A refusal throws and so fails the calling test.
inline WorkbookModel rebuild(const WorkbookModel& previous, WorkbookContent content,
                             std::set<std::uint32_t> changed) {
    auto model = rebuild_workbook_snapshot(std::move(content), &previous, changed,
                                           calculation::CancellationCheck::never());
    if (!model) throw std::runtime_error("rebuild failed");
    return std::move(*model);
}

}  // namespace gridmint::workbook::testing
