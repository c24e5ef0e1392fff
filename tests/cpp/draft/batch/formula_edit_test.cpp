/*
 * Checks how renames and formula writes change formula text across a workbook. Renaming a sheet or
 * a table column walks the formulas of cells, defined names and tables, rewrites the references
 * that match, and names the owner of a formula that cannot be parsed. The tests start from
 * rename_fixture, where formulas on Report and in the Sales table refer to Data. Several of them
 * read the usage counter of the rewrite budget afterwards, to show whether any formula was
 * processed before the batch ended.
 */
#include "draft/batch/formula_edit.hpp"

#include <gtest/gtest.h>

#include "draft/batch/batch_fixtures.hpp"

namespace gridmint::draft::batch {
namespace {

using namespace testing;

// Sheet "Data" (id 2) with a table Sales (id 7) over A1:B4 (header row 1, columns Qty and
// Amount); Sheet "Report" (id 5) with formulas naming Data.
WorkbookDraft rename_fixture(std::vector<std::pair<std::string, std::string>> report_formulas = {},
                             std::vector<workbook::DefinedName> names = {}) {
    // Sheet id 2, table id 7 and sheet id 5 all differ, so an owner string with the wrong kind of
    // id cannot match by chance.
    auto data = new_sheet(2, "Data");
    auto sales = table(7, "Sales", rect(1, 1, 4, 2));
    sales.columns[0].name = "Qty";
    sales.columns[1].name = "Amount";
    // Joins a reference to a column of the table with one to a sheet, so the same formula shows
    // the effect of a column rename and of a sheet rename.
    sales.columns[1].calculated_column_formula = workbook::TableFormula{"[@Qty]*Data!D1", false};
    data.set_cell(1, 1, text("Qty"), {});
    data.set_cell(1, 2, text("Amount"), {});
    // The data rows stay empty: the calculated formula exists in the table definition alone, so
    // the tests can tell its rewrite from that of cells.
    data.set_tables({sales});
    auto report = new_sheet(5, "Report");
    for (auto& [address, text] : report_formulas) {
        auto at_cell = workbook::CellAddress::parse_a1(address).value();
        report.set_cell(at_cell.row(), at_cell.column(), formula(text), {});
    }
    // Revision 3 is the base for tests that keep this draft. Those that rebuild it without a
    // revision start from 0.
    return draft_of({std::move(data), std::move(report)}, std::move(names), 3);
}

op::RenameSheet rename_data(std::string to) {
    // The key has to be folded before the name is moved into the operation below, since a
    // moved-from string no longer holds it.
    std::string folded = workbook::fold_name_key(to).into_string();
    return op::RenameSheet{2, std::move(to), std::move(folded)};
}

TEST(FormulaEdit, RenamingASheetToItsOwnNameRewritesNothing) {
    WorkbookDraft draft = rename_fixture({{"A1", "Data!A1+1"}});
    Budgets budgets;
    calculation::RewriteControl& control = budgets.rewrite;
    // Calls apply_batch_ops directly, because run takes its budgets by value and the usage counted
    // there would be lost on return.
    auto outcome = apply_batch_ops(draft, {rename_data("Data")}, control, budgets.materialization);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(control.usage(calculation::RewriteLimitKind::Formulas), 0u);
    EXPECT_EQ(outcome->result_revision, 3u);
}

TEST(FormulaEdit, CaseOnlyRenameRewritesEveryOwner) {
    // B2 refers to Report and not to Data, so it is the formula that must come out unchanged and
    // unlisted. The names cover both scopes, the workbook and sheet 5.
    WorkbookDraft draft =
        rename_fixture({{"A1", "Data!A1+1"}, {"B2", "SUM(Report!A1)"}},
                       {defined_name("Rate", 0, "Data!$B$2"), defined_name("Local", 5, "Data!C1")});
    workbook::NumberFormat money{std::nullopt, 7, workbook::NumberFormatKind::Number};
    {
        // A formula with a cached source value and a format, both kept by the rewrite.
        auto sheets = draft.workbook->sheets();
        workbook::FormulaCell cached;
        cached.set_text("Data!A2");
        cached.set_source_value(workbook::SourceValueState::saved_value(CellValue::number(9)));
        sheets[1].set_cell(3, 3, workbook::CellContent::formula(cached), money);
        // The draft's model is const, so the extra cell goes into a copy of the sheets, and a new
        // draft is built around it with the same names and revision.
        draft = draft_of(std::move(sheets), draft.workbook->defined_names(), 3);
    }
    // The folded key stays "data", yet the spelling differs, so this is a real rename, unlike the
    // one to the identical name above.
    auto outcome = run(draft, {rename_data("DATA")});
    ASSERT_TRUE(outcome.has_value()) << model_error_of(outcome.error()).text();
    EXPECT_EQ(sheet_of(draft, 2).name(), "DATA");
    EXPECT_EQ(formula_at(draft, 5, 1, 1), "DATA!A1+1");
    EXPECT_EQ(formula_at(draft, 5, 2, 2), "SUM(Report!A1)");
    EXPECT_EQ(formula_at(draft, 5, 3, 3), "DATA!A2");
    const workbook::CellRecord* kept = sheet_of(draft, 5).cell(3, 3);
    EXPECT_EQ(*kept->format, money);
    // A rename does not alter what the formula refers to, so its saved value 9 remains valid and
    // is carried over with the new text.
    EXPECT_EQ(kept->content.as_formula().source_value().saved, CellValue::number(9));
    EXPECT_EQ(draft.workbook->defined_names()[0].formula, "DATA!$B$2");
    EXPECT_EQ(draft.workbook->defined_names()[1].formula, "DATA!C1");
    EXPECT_EQ(sheet_of(draft, 2).tables()[0].columns[1].calculated_column_formula->text,
              "[@Qty]*DATA!D1");
    // Rewritten cells are recorded (unchanged ones are not); the table counts as changed.
    EXPECT_EQ(outcome->changed_cells, (std::vector<SheetCell>{{5, 1, 1}, {5, 3, 3}}));
    EXPECT_EQ(draft.edited_cells.mark({5, 1, 1}), EditMark::Written);
    // Table 7 is listed because the text of its calculated column formula changed, though its
    // range and columns did not.
    EXPECT_EQ(outcome->changed_table_ids, (std::vector<std::uint32_t>{7}));
    EXPECT_TRUE(outcome->topology_changed);
    EXPECT_TRUE(draft.workbook_structure_edited);
}

TEST(FormulaEdit, RenameToAnotherSheetsNameFailsBeforeAnyRewrite) {
    WorkbookDraft draft = rename_fixture({{"A1", "Data!A1"}});
    Budgets budgets;
    // The name "report" folds to the same key as the sheet Report. Zero formulas used shows that
    // the name is checked before the costly walk begins.
    auto outcome =
        apply_batch_ops(draft, {rename_data("report")}, budgets.rewrite, budgets.materialization);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(model_kind(outcome.error()), WorkbookModelErrorKind::DuplicateSheetName);
    EXPECT_EQ(budgets.rewrite.usage(calculation::RewriteLimitKind::Formulas), 0u);
}

// A draft with at least one formula that cannot be parsed, and the owner text expected in the
// failure.
struct OwnerCase {
    const char* why;
    WorkbookDraft draft;
    std::string owner;
};

// The stray closing parenthesis in "Data!A1+)" makes a formula unparseable. The owner text has to
// lead a user to the one formula that stopped the rename.
TEST(FormulaEdit, ParseFailuresNameTheirOwner) {
    std::vector<OwnerCase> cases;
    cases.push_back(
        {"formula cell", rename_fixture({{"C10", "Data!A1+)"}}), "cell:sheet_id=5,address=C10"});
    // Both cells are broken, so the reported one shows the order of the walk: row 1 comes before
    // row 2, even though column A comes before B.
    cases.push_back({"row before column: B1 before A2",
                     rename_fixture({{"A2", "Data!A1+)"}, {"B1", "Data!A1+)"}}),
                     "cell:sheet_id=5,address=B1"});
    cases.push_back({"workbook name", rename_fixture({}, {defined_name("Rate", 0, "Data!A1+)")}),
                     "defined_name:scope=workbook,name=Rate"});
    cases.push_back({"sheet name", rename_fixture({}, {defined_name("Rate", 5, "Data!A1+)")}),
                     "defined_name:scope=sheet:5,name=Rate"});
    {
        WorkbookDraft draft = rename_fixture();
        // sheets() and tables() are copied, changed and set back, as the model in a draft is not
        // edited in place.
        auto sheets = draft.workbook->sheets();
        auto tables = sheets[0].tables();
        // Index 1 is the second column, whose id is 2. The owner text uses the id, not the index.
        tables[0].columns[1].totals_row_formula = workbook::TableFormula{"SUM(Data!A1+)", false};
        sheets[0].set_tables(tables);
        cases.push_back({"totals formula", draft_of(std::move(sheets)),
                         "table_formula:table_id=7,column_id=2,kind=totals"});
    }
    {
        WorkbookDraft draft = rename_fixture();
        auto sheets = draft.workbook->sheets();
        auto tables = sheets[0].tables();
        tables[0].columns[0].calculated_column_formula = workbook::TableFormula{"Data!A1+)", false};
        sheets[0].set_tables(tables);
        cases.push_back({"calculated formula", draft_of(std::move(sheets)),
                         "table_formula:table_id=7,column_id=1,kind=calculated"});
    }
    for (OwnerCase& c : cases) {
        SCOPED_TRACE(c.why);
        auto outcome = run(c.draft, {rename_data("Facts")});
        ASSERT_FALSE(outcome.has_value());
        const auto* failure = std::get_if<RewriteFailure>(&outcome.error());
        ASSERT_NE(failure, nullptr);
        EXPECT_TRUE(
            std::holds_alternative<calculation::rewrite_error::ParseFailed>(failure->error));
        EXPECT_EQ(failure->owner, c.owner);
        // The sheet still has its old name, so the rename is not left half done when a formula
        // fails.
        EXPECT_EQ(sheet_of(c.draft, 2).name(), "Data");
    }
}

TEST(FormulaEdit, EveryFormulaCountsAgainstTheRewriteBudget) {
    WorkbookDraft draft = rename_fixture({{"A1", "1+1"}, {"A2", "2+2"}, {"A3", "3+3"}});
    Budgets budgets;
    // None of the three cell formulas names Data, but they still have to be read to find that out.
    // Each takes a unit, so a limit of 2 is exceeded.
    budgets.rewrite.limits[0] = 2;  // formulas
    auto outcome = run(draft, {rename_data("Facts")}, budgets);
    ASSERT_FALSE(outcome.has_value());
    const auto* failure = std::get_if<RewriteFailure>(&outcome.error());
    ASSERT_NE(failure, nullptr);
    const auto* limit = std::get_if<calculation::rewrite_error::LimitExceeded>(&failure->error);
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->kind, calculation::RewriteLimitKind::Formulas);
    EXPECT_EQ(limit->limit, 2u);
}

TEST(FormulaEdit, ColumnRenameResolvesUnqualifiedReferencesOnlyInsideTheTable) {
    // C2 lies right of the table, B5 below it; B3 lies inside.
    WorkbookDraft draft = rename_fixture();
    // An unqualified [@Qty] has a meaning just inside its table. The three cells therefore differ
    // by place and by whether they name the table, which covers A1:B4.
    auto sheets = draft.workbook->sheets();
    sheets[0].set_cell(3, 2, formula("[@Qty]*2"), {});
    sheets[0].set_cell(2, 3, formula("[@Qty]*2"), {});
    // B5 is outside the table but names Sales, so its reference resolves from anywhere and is
    // rewritten.
    sheets[0].set_cell(5, 2, formula("Sales[Qty]"), {});
    draft = draft_of(std::move(sheets));
    auto outcome = run(draft, {op::RenameTableColumn{7, 1, "Count"}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(formula_at(draft, 2, 3, 2), "[@Count]*2");
    EXPECT_EQ(formula_at(draft, 2, 2, 3), "[@Qty]*2");
    EXPECT_EQ(formula_at(draft, 2, 5, 2), "Sales[Count]");
    // The table's own formula counts as inside the table. Its Data!D1 part is left alone, as no
    // sheet was renamed.
    EXPECT_EQ(sheet_of(draft, 2).tables()[0].columns[1].calculated_column_formula->text,
              "[@Count]*Data!D1");
}

TEST(FormulaEdit, SetFormulaWithTheStoredContentChangesNothing) {
    WorkbookDraft draft = rename_fixture({{"A1", "1+1"}});
    // The new text is compared with the stored formula first, so an equal one leaves no change, no
    // revision step and no edit mark.
    auto same = run(draft, {op::SetFormula{5, 1, 1, "1+1"}});
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(same->changed_cells.empty());
    EXPECT_EQ(same->result_revision, 3u);
    EXPECT_TRUE(draft.edited_cells.empty());

    // D4:D6 has three rows, matching the three values of SEQUENCE(3).
    workbook::CellRange spill = rect(4, 4, 6, 4);
    auto dynamic = run(draft, {op::SetDynamicRangeFormula{5, 4, 4, "SEQUENCE(3)", spill}});
    ASSERT_TRUE(dynamic.has_value());
    EXPECT_TRUE(dynamic->topology_changed);
    // The range makes the formula a dynamic array; it spills wherever its result reaches.
    const auto& stored = sheet_of(draft, 5).cell(4, 4)->content.as_formula();
    EXPECT_EQ(std::get<workbook::formula_metadata::DynamicArray>(stored.metadata()).range,
              std::nullopt);
}

}  // namespace
}  // namespace gridmint::draft::batch
