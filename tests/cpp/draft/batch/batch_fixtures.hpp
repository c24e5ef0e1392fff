#pragma once

// Builders for edit-batch tests: drafts over small workbooks, runs of a batch with the
// default budgets, and readers of the edited result.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calculation/pipeline/session_error.hpp"
#include "draft/batch/batch_ops.hpp"
#include "workbook/table_fixtures.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::draft::batch::testing {

using namespace gridmint::workbook::testing;
using workbook::CellValue;
using workbook::WorkbookModelErrorKind;

inline WorkbookDraft draft_of(std::vector<workbook::Sheet> sheets,
                              std::vector<workbook::DefinedName> names = {},
                              std::uint64_t revision = 0) {
    auto model = build(std::move(sheets), std::move(names));
    model.set_semantic_revision(revision);
    return WorkbookDraft::from_read(
        std::make_shared<const workbook::WorkbookModel>(std::move(model)), {}, nullptr);
}

// The budgets of one batch, at the session's defaults unless changed.
struct Budgets {
    calculation::RewriteControl rewrite;
    MaterializationControl materialization;

    Budgets() {
        const calculation::pipeline::SessionLimits limits;
        rewrite.limits = {limits.max_rewrite_formulas, limits.max_rewrite_source_bytes,
                          limits.max_rewrite_ast_nodes, limits.max_rewrite_source_edits};
        materialization.limit = limits.max_table_materialized_cells;
    }
};

inline EditResult<EditOutcome> run(WorkbookDraft& draft, std::vector<EditOperation> operations,
                                   Budgets budgets = {}) {
    return apply_batch_ops(draft, std::move(operations), budgets.rewrite, budgets.materialization);
}

inline const workbook::Sheet& sheet_of(const WorkbookDraft& draft, std::uint32_t id) {
    const workbook::Sheet* sheet = draft.workbook->sheet_by_id(id);
    if (sheet == nullptr) throw std::runtime_error("no such sheet");
    return *sheet;
}

// The formula text at the cell, or "" when it holds none.
inline std::string formula_at(const WorkbookDraft& draft, std::uint32_t sheet, std::uint32_t row,
                              std::uint32_t column) {
    const workbook::CellRecord* record = sheet_of(draft, sheet).cell(row, column);
    if (record == nullptr || !record->content.is_formula() || !record->content.as_formula().text())
        return "";
    return std::string(*record->content.as_formula().text());
}

// The plain value at the cell; blank when there is no cell or it holds a formula.
inline CellValue value_at(const WorkbookDraft& draft, std::uint32_t sheet, std::uint32_t row,
                          std::uint32_t column) {
    const workbook::CellRecord* record = sheet_of(draft, sheet).cell(row, column);
    if (record == nullptr || record->content.is_formula()) return CellValue::blank();
    return record->content.as_literal();
}

inline workbook::WorkbookModelErrorKind model_kind(const DraftEditError& error) {
    return std::get<workbook::WorkbookModelError>(error).kind();
}

inline const workbook::WorkbookModelError& model_error_of(const DraftEditError& error) {
    return std::get<workbook::WorkbookModelError>(error);
}

}  // namespace gridmint::draft::batch::testing
