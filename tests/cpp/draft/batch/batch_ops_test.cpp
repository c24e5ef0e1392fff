/*
 * Runs batches of edit operations on a small two-sheet workbook and checks both results of a
 * batch: the returned outcome (revisions, changed cells, topology and metadata flags) and the
 * state left in the draft (cells, edit marks, created sheets, structure flag). The drafts come
 * from small_draft, whose revision 7 is the base the expected revisions count from. Where a test
 * runs several batches on one draft, they build on each other, so the order of its steps matters.
 * Refused batches are checked by error kind and, in some tests, by the draft being unchanged
 * afterwards.
 */
#include "draft/batch/batch_ops.hpp"

#include <gtest/gtest.h>

#include "draft/batch/batch_fixtures.hpp"

namespace gridmint::draft::batch {
namespace {

using namespace testing;

// Sheet1 (id 1): A1 = 5 with a number format, B1 = A1*2; Sheet2 (id 3) hidden.
WorkbookDraft small_draft() {
    // The sheet ids 1 and 3 leave a gap on purpose of the id checks: a new sheet gets 4, which
    // differs both from the free id 2 and from the sheet count plus one, 3.
    auto first = new_sheet(1, "Sheet1");
    workbook::NumberFormat percent{std::nullopt, 10, workbook::NumberFormatKind::Number};
    first.set_cell(1, 1, number(5), percent);
    first.set_cell(1, 2, formula("A1*2"), {});
    auto second = new_sheet(3, "Sheet2", workbook::SheetVisibility::Hidden);
    // Revision 7 is neither zero nor a default, so a revision that was reset instead of carried
    // over would show up. Scope 0 makes RATE a workbook-wide name.
    return draft_of({std::move(first), std::move(second)}, {defined_name("RATE", 0, "0.5")}, 7);
}

// One write to Sheet1 of small_draft. The flag changes says whether the cell is reported and the
// revision steps; topology says whether the write takes a formula away.
struct SetValueCase {
    const char* why;
    std::uint32_t row, column;
    CellValue value;
    bool changes;
    bool topology;
};

// A write counts as a change by comparing it with what is stored: 5 over the 5 in A1 leaves
// revision 7, while 6 gives 8.
TEST(BatchOps, SetValueChangesOnlyWhatDiffers) {
    const std::vector<SetValueCase> cases = {
        {"same number", 1, 1, CellValue::number(5), false, false},
        {"blank on an empty cell", 9, 9, CellValue::blank(), false, false},
        {"new number", 1, 1, CellValue::number(6), true, false},
        {"value over a formula", 1, 2, CellValue::text("x"), true, true},
        {"blank over a formula", 1, 2, CellValue::blank(), true, true},
        {"value in a new cell", 4, 4, CellValue::logical(true), true, false},
    };
    for (const SetValueCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh draft for each case keeps the base revision at 7 and stops one case from seeing
        // the cells of another.
        WorkbookDraft draft = small_draft();
        auto outcome = run(draft, {op::SetValue{1, c.row, c.column, c.value}});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->base_revision, 7u);
        EXPECT_EQ(outcome->result_revision, c.changes ? 8u : 7u);
        EXPECT_EQ(draft.workbook->semantic_revision(), outcome->result_revision);
        EXPECT_EQ(outcome->changed_cells.size(), c.changes ? 1u : 0u);
        // For values the two lists agree. They part when just a number format changes, which
        // alters the cell but not the calculation.
        EXPECT_EQ(outcome->calculation_changed_cells, outcome->changed_cells);
        // Topology changes in the two cases that write over B1, which holds a formula. A plain
        // value in the empty D4 changes a cell but no formula.
        EXPECT_EQ(outcome->topology_changed, c.topology);
        // Operations that change nothing are counted as applied too.
        EXPECT_EQ(outcome->applied_operation_count, 1u);
        if (c.changes) {
            // value_at also gives blank for a missing cell, so the removed B1 compares equal to
            // the blank that was written.
            EXPECT_EQ(value_at(draft, 1, c.row, c.column), c.value);
        }
    }
}

TEST(BatchOps, BlankRemovesTheCellWithItsFormatAndAValueKeepsTheFormat) {
    WorkbookDraft draft = small_draft();
    ASSERT_TRUE(run(draft, {op::SetValue{1, 1, 1, CellValue::number(8)}}).has_value());
    // SetValue carries no format, so the id 10 here is the one small_draft gave A1. Dereferencing
    // the record relies on the cell still being there.
    EXPECT_EQ(sheet_of(draft, 1).cell(1, 1)->format->id, 10u);

    ASSERT_TRUE(run(draft, {op::SetValue{1, 1, 1, CellValue::blank()}}).has_value());
    EXPECT_EQ(sheet_of(draft, 1).cell(1, 1), nullptr);
    // The mark outlives the cell: the record is gone from the sheet, but the index still knows
    // that A1 was removed.
    EXPECT_EQ(draft.edited_cells.mark({1, 1, 1}), EditMark::Removed);
    ASSERT_TRUE(run(draft, {op::SetValue{1, 1, 1, CellValue::number(1)}}).has_value());
    // The format went away with the cell, so a value written back to A1 starts with the default
    // one instead of id 10.
    EXPECT_TRUE(sheet_of(draft, 1).cell(1, 1)->format->is_default());
    EXPECT_EQ(draft.edited_cells.mark({1, 1, 1}), EditMark::Written);
    // Three edits of A1 leave one entry, because a later mark replaces the earlier one for the
    // same cell.
    EXPECT_EQ(draft.edited_cells.count(), 1u);
}

// Runs both forms of the same edit on two equal drafts and compares the whole outcome and index,
// so a difference in how either is recorded fails here.
TEST(BatchOps, ClearCellIsRecordedAsABlankValueIs) {
    WorkbookDraft cleared = small_draft();
    WorkbookDraft blanked = small_draft();
    auto clear = run(cleared, {op::ClearCell{1, 1, 2}});
    auto blank = run(blanked, {op::SetValue{1, 1, 2, CellValue::blank()}});
    ASSERT_TRUE(clear.has_value());
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(*clear, *blank);
    EXPECT_EQ(clear->changed_cells, (std::vector<SheetCell>{{1, 1, 2}}));
    EXPECT_EQ(clear->calculation_changed_cells, (std::vector<SheetCell>{{1, 1, 2}}));
    EXPECT_TRUE(clear->topology_changed);  // it held a formula
    EXPECT_EQ(cleared.edited_cells, blanked.edited_cells);
    EXPECT_EQ(cleared.edited_cells.mark({1, 1, 2}), EditMark::Removed);
    // The record itself is gone; the sheet does not keep a blank cell in its place.
    EXPECT_EQ(sheet_of(cleared, 1).cell(1, 2), nullptr);
}

TEST(BatchOps, NumberFormatsNeedACellAndMarkTheSourceEdit) {
    WorkbookDraft draft = small_draft();
    workbook::NumberFormat date{std::string("yyyy-mm-dd"), 164, workbook::NumberFormatKind::Date};
    // E5 is empty. A format needs an existing cell, so the batch is refused instead of creating a
    // blank formatted one, and the revision stays at 7.
    auto missing = run(draft, {op::SetNumberFormat{1, 5, 5, date}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(model_kind(missing.error()), WorkbookModelErrorKind::CellNotFound);
    EXPECT_EQ(draft.workbook->semantic_revision(), 7u);

    auto outcome = run(draft, {op::SetNumberFormat{1, 1, 2, date}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->changed_cells, (std::vector<SheetCell>{{1, 1, 2}}));
    // A format affects how B1 is shown, not what it computes, so the calculation list stays empty
    // although the revision steps from 7 to 8.
    EXPECT_TRUE(outcome->calculation_changed_cells.empty());
    EXPECT_EQ(outcome->result_revision, 8u);
    EXPECT_EQ(*sheet_of(draft, 1).cell(1, 2)->format, date);
    EXPECT_EQ(formula_at(draft, 1, 1, 2), "A1*2");
    EXPECT_EQ(draft.edited_cells.mark({1, 1, 2}), EditMark::SourceEdit);

    ASSERT_TRUE(run(draft, {op::SetValue{1, 1, 2, CellValue::number(3)}}).has_value());
    // Writing a value later does not turn SourceEdit into Written. The stronger mark has to
    // survive, or the record of the format edit would be lost.
    EXPECT_EQ(draft.edited_cells.mark({1, 1, 2}), EditMark::SourceEdit);
    EXPECT_EQ(sheet_of(draft, 1).cell(1, 2)->format->id, 164u);
}

TEST(BatchOps, AnnotatedTextCellsAreReplacedOnlyByBlank) {
    WorkbookDraft draft = small_draft();
    ASSERT_TRUE(run(draft, {op::SetValue{1, 2, 1, CellValue::text("kana")}}).has_value());
    // The annotation is put straight into the presentation of sheet 1 at A2, after the text it
    // belongs to was written by a batch.
    draft.presentation.sheets[1].set_cell(
        2, 1, {std::make_shared<const workbook::PhoneticAnnotation>(), std::nullopt});
    // Read after the setup, so the check below compares with the revision that the first write
    // produced.
    const std::uint64_t revision = draft.revision();

    auto replaced = run(draft, {op::SetValue{1, 2, 1, CellValue::text("other")}});
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(model_kind(replaced.error()),
              WorkbookModelErrorKind::AnnotatedTextReplacementRequired);
    // A formula would drop the annotated text just as another text would, so it is refused with
    // the same kind.
    auto formula_over = run(draft, {op::SetFormula{1, 2, 1, "1+1"}});
    ASSERT_FALSE(formula_over.has_value());
    EXPECT_EQ(model_kind(formula_over.error()),
              WorkbookModelErrorKind::AnnotatedTextReplacementRequired);

    // Writing the stored text again passes, since nothing is replaced and the annotation stays
    // valid.
    auto same = run(draft, {op::SetValue{1, 2, 1, CellValue::text("kana")}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->result_revision, revision);

    auto blank = run(draft, {op::SetValue{1, 2, 1, CellValue::blank()}});
    ASSERT_TRUE(blank.has_value());
    EXPECT_FALSE(draft.presentation.is_annotated(1, 2, 1));
    // The presentation counts its own revision, apart from the semantic revision of the workbook.
    EXPECT_EQ(draft.presentation.revision, 1u);
    // The address is remembered after the annotation is gone, as the edit index does for removed
    // cells.
    EXPECT_EQ(draft.removed_annotation_cells.to_vector(), (std::vector<SheetCell>{{1, 2, 1}}));
    EXPECT_EQ(sheet_of(draft, 1).cell(2, 1), nullptr);
}

TEST(BatchOps, SheetOperations) {
    WorkbookDraft draft = small_draft();
    // AddSheet takes the name as spelled and its folded key. Both sheets are created in one batch,
    // and ids follow the order of the operations, counting on from the highest id, 3.
    auto added = run(draft, {op::AddSheet{"Data", "data"}, op::AddSheet{"More", "more"}});
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->created_sheet_ids, (std::vector<std::uint32_t>{4, 5}));
    EXPECT_TRUE(added->topology_changed);
    EXPECT_EQ(draft.created_sheet_ids.to_vector(), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(draft.workbook->sheets().back().name(), "More");

    // The spelling differs from the existing "Data", but the folded key "data" is the same, and
    // the key decides.
    auto duplicate = run(draft, {op::AddSheet{"DATA", "data"}});
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(model_kind(duplicate.error()), WorkbookModelErrorKind::DuplicateSheetName);

    WorkbookDraft lonely = small_draft();  // Sheet1 is the only visible sheet
    auto hide = run(lonely, {op::SetSheetVisibility{1, workbook::SheetVisibility::Hidden}});
    ASSERT_FALSE(hide.has_value());
    EXPECT_EQ(model_kind(hide.error()), WorkbookModelErrorKind::LastVisibleSheet);
    // Sheet2 is hidden already, so making it very hidden takes no visible sheet away. Revision 8
    // also shows that the refused hide did not step it.
    auto very_hidden =
        run(lonely, {op::SetSheetVisibility{3, workbook::SheetVisibility::VeryHidden}});
    ASSERT_TRUE(very_hidden.has_value());
    EXPECT_EQ(very_hidden->result_revision, 8u);
    EXPECT_EQ(sheet_of(lonely, 3).visibility(), workbook::SheetVisibility::VeryHidden);
    EXPECT_TRUE(lonely.workbook_structure_edited);

    auto unknown = run(lonely, {op::SetValue{42, 1, 1, CellValue::number(1)}});
    ASSERT_FALSE(unknown.has_value());
    // The first number in the error is the sheet id that was not found.
    EXPECT_EQ(model_error_of(unknown.error()).number(0), 42u);
}

TEST(BatchOps, DefinedNamesDateSystemAndHints) {
    WorkbookDraft draft = small_draft();
    // Removing a name that does not exist is a change of nothing, not an error.
    auto absent = run(draft, {op::RemoveDefinedName{"Missing", 0}});
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->result_revision, 7u);
    EXPECT_FALSE(draft.workbook_structure_edited);

    // The stored name is RATE, so this removal shows that names are matched without regard to
    // case.
    auto removed = run(draft, {op::RemoveDefinedName{"Rate", 0}});
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(draft.workbook->defined_names().empty());
    EXPECT_TRUE(removed->topology_changed);
    EXPECT_TRUE(draft.workbook_structure_edited);

    // Both operations use the same name and the same scope, so the second replaces the first and
    // one entry with 0.3 is left.
    auto set = run(draft, {op::SetDefinedName{defined_name("Tax", 1, "0.2")},
                           op::SetDefinedName{defined_name("Tax", 1, "0.3")}});
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(draft.workbook->defined_names().size(), 1u);
    EXPECT_EQ(draft.workbook->defined_names()[0].formula, "0.3");

    auto same_system = run(draft, {op::SetDateSystem{workbook::DateSystem::Excel1900}});
    ASSERT_TRUE(same_system.has_value());
    EXPECT_FALSE(same_system->calculation_metadata_changed);
    EXPECT_EQ(same_system->result_revision, same_system->base_revision);
    auto other_system = run(draft, {op::SetDateSystem{workbook::DateSystem::Excel1904}});
    ASSERT_TRUE(other_system.has_value());
    // The date system changes what date numbers mean, so it counts as calculation metadata. The
    // formulas and their references stay as they are, hence no topology change.
    EXPECT_TRUE(other_system->calculation_metadata_changed);
    EXPECT_FALSE(other_system->topology_changed);
    EXPECT_EQ(draft.workbook->date_system(), workbook::DateSystem::Excel1904);

    workbook::CalculationHints hints;
    hints.mode = workbook::CalculationMode::Manual;
    auto hinted = run(draft, {op::SetCalculationHints{hints}});
    ASSERT_TRUE(hinted.has_value());
    EXPECT_EQ(draft.workbook->calculation_hints(), hints);
    EXPECT_EQ(hinted->result_revision, hinted->base_revision + 1);
}

TEST(BatchOps, NoOpBatchKeepsTheRevisionAndALaterWriteWins) {
    WorkbookDraft draft = small_draft();
    // Four different operations that ask for what is already there: A1 holds 5, G7 is empty, the
    // date system is 1900 and Sheet1 is visible.
    auto noop = run(draft, {op::SetValue{1, 1, 1, CellValue::number(5)}, op::ClearCell{1, 7, 7},
                            op::SetDateSystem{workbook::DateSystem::Excel1900},
                            op::SetSheetVisibility{1, workbook::SheetVisibility::Visible}});
    ASSERT_TRUE(noop.has_value());
    EXPECT_EQ(noop->applied_operation_count, 4u);
    EXPECT_EQ(noop->result_revision, noop->base_revision);
    EXPECT_FALSE(noop->topology_changed);
    EXPECT_FALSE(noop->calculation_metadata_changed);
    EXPECT_TRUE(noop->changed_cells.empty());

    auto twice = run(draft, {op::SetValue{1, 3, 3, CellValue::number(1)},
                             op::SetValue{1, 3, 3, CellValue::number(2)}});
    ASSERT_TRUE(twice.has_value());
    // C3 is written twice but listed once, and the batch steps the revision once, from 7 to 8,
    // whatever the number of writes.
    EXPECT_EQ(twice->changed_cells, (std::vector<SheetCell>{{1, 3, 3}}));
    EXPECT_EQ(twice->result_revision, 8u);
    EXPECT_EQ(value_at(draft, 1, 3, 3), CellValue::number(2));
}

TEST(BatchOps, AFailedOperationLeavesTheDraftAsItWas) {
    WorkbookDraft draft = small_draft();
    // Keeps the pointer to the model, so the later comparison checks that the draft still holds
    // the same object, not just an equal one.
    const auto workbook_before = draft.workbook;
    const EditedCellIndex index_before = draft.edited_cells;
    // The first two operations would succeed alone. The third fails because I9 has no cell, and it
    // comes last so that there is earlier work to discard.
    auto failed = run(draft, {op::SetValue{1, 3, 3, CellValue::number(1)}, op::AddSheet{"x", "x"},
                              op::SetNumberFormat{1, 9, 9, {}}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(draft.workbook, workbook_before);
    EXPECT_EQ(draft.edited_cells, index_before);
    EXPECT_TRUE(draft.created_sheet_ids.empty());
    // The old model still has two sheets, so the new sheet "x" was not added through the shared
    // pointer either.
    EXPECT_EQ(workbook_before->sheets().size(), 2u);
    EXPECT_EQ(sheet_of(draft, 1).cell(3, 3), nullptr);
}

TEST(BatchOps, CancellationEndsTheBatch) {
    WorkbookDraft draft = small_draft();
    Budgets budgets;
    // Asks to stop at every check, so the batch ends although its one operation is valid.
    auto stop = [] { return true; };
    budgets.rewrite.cancellation = calculation::CancellationCheck::from(stop);
    auto cancelled = run(draft, {op::SetValue{1, 1, 1, CellValue::number(1)}}, budgets);
    ASSERT_FALSE(cancelled.has_value());
    // Cancellation arrives as a RewriteFailure even for a plain value write, which has no formula
    // to rewrite.
    const auto* failure = std::get_if<RewriteFailure>(&cancelled.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(std::holds_alternative<calculation::rewrite_error::Cancelled>(failure->error));
    EXPECT_EQ(draft.revision(), 7u);
}

}  // namespace
}  // namespace gridmint::draft::batch
