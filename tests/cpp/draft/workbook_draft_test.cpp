/*
 * Tests how a draft tracks edited cells and how its copies stay independent. A batch starts a
 * DraftEdit from an EditedCellIndex, records content, format and removal writes, then gives up the
 * resulting index, which becomes the start of the next batch. The tests check the marks and counts
 * left behind, the change lists, and which blocks of rows two copies still share. The remaining
 * tests cover key sets, a new empty draft and the phonetic annotations of a presentation,
 * including copies refused by cancellation.
 */
#include "draft/workbook_draft.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gridmint::draft {
namespace {

// The root node of the block holding (sheet id, row): two indexes share a block
// unchanged exactly when they name the same root.
const void* block_root(const EditedCellIndex& index, std::uint32_t sheet_id, std::uint32_t row) {
    const EditBlock* block = index.block(sheet_id, row);
    // Null stands for a block that does not exist, so two absent blocks would compare equal; a
    // test that relies on equality needs a root known to be non-null.
    return block == nullptr ? nullptr : &block->root();
}

SheetCell cell(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
    return SheetCell{sheet, row, column};
}

// One step of a mark sequence: which write, and the mark and count it leaves. Each step
// runs on a copy of the index before it, as successive batches do.
struct MarkStep {
    enum Write { Content, Format, Removal } write;
    EditMark expected;
    std::uint64_t expected_count;
};

// The index carries over from step to step, so each expectation depends on the rows above it. The
// count stays at 1 throughout because it counts marked cells, not writes, and a removed cell
// remains marked.
TEST(EditedCellIndex, MarksFollowTheWriteRulesAcrossBatches) {
    const SheetCell target = cell(1, 5, 3);
    const std::vector<MarkStep> steps = {
        {MarkStep::Content, EditMark::Written, 1},     // first write counts the cell
        {MarkStep::Content, EditMark::Written, 1},     // a later batch: counted once
        {MarkStep::Format, EditMark::SourceEdit, 1},   // a format write sets 1
        {MarkStep::Content, EditMark::SourceEdit, 1},  // and a value keeps it
        {MarkStep::Removal, EditMark::Removed, 1},     // removal sets 2 whatever was there
        {MarkStep::Content, EditMark::Written, 1},     // a value after removal: 0
    };
    EditedCellIndex index;
    for (const MarkStep& step : steps) {
        DraftEdit edit(index);  // the batch's working copy
        if (step.write == MarkStep::Content) edit.record_content_write(target);
        if (step.write == MarkStep::Format) edit.record_format_write(target);
        if (step.write == MarkStep::Removal) edit.record_removal(target);
        // Taking the index consumes the edit, hence the move; the edit is not used again in this
        // pass.
        EditedCellIndex next = std::move(edit).take_edited_cells();
        EXPECT_EQ(next.mark(target), step.expected);
        EXPECT_EQ(next.count(), step.expected_count);
        index = next;
    }
}

// All three cells are in the first list, while the second leaves out cell (2, 1, 1), which had
// only a format write. Its sheet 2 still counts as changed.
TEST(EditedCellIndex, EditRecordListsFormatWritesAsChangedButNotContentChanged) {
    DraftEdit edit{EditedCellIndex{}};
    edit.record_format_write(cell(2, 1, 1));
    edit.record_content_write(cell(3, 4, 4));
    edit.record_removal(cell(3, 9, 9));
    EXPECT_EQ(edit.changed_cells(),
              (DraftEdit::ChangedCells{{cell(2, 1, 1), cell(3, 4, 4), cell(3, 9, 9)},
                                       {cell(3, 4, 4), cell(3, 9, 9)}}));
    EXPECT_EQ(edit.changed_sheet_ids, (std::set<std::uint32_t>{2, 3}));
}

// Cell (3, 9, 9) is written three times and (1, 5, 5) twice, yet each is listed once, sorted by
// sheet, row and column. Of the four cells only (1, 5, 5) had nothing but format writes, so it
// alone is missing from the second list.
TEST(EditedCellIndex, EditRecordListsEachCellOnceInOrderWhateverTheOrderOfTheWrites) {
    DraftEdit edit{EditedCellIndex{}};
    edit.record_content_write(cell(3, 9, 9));
    edit.record_format_write(cell(3, 9, 9));  // a content write before stays a content change
    edit.record_format_write(cell(1, 5, 5));
    edit.record_format_write(cell(1, 5, 5));
    edit.record_format_write(cell(2, 2, 2));
    edit.record_removal(cell(2, 2, 2));  // and so does one after
    edit.record_content_write(cell(1, 5, 4));
    edit.record_content_write(cell(3, 9, 9));
    EXPECT_EQ(edit.changed_cells(),
              (DraftEdit::ChangedCells{{cell(1, 5, 4), cell(1, 5, 5), cell(2, 2, 2), cell(3, 9, 9)},
                                       {cell(1, 5, 4), cell(2, 2, 2), cell(3, 9, 9)}}));
    EXPECT_EQ(edit.changed_sheet_ids, (std::set<std::uint32_t>{1, 2, 3}));
}

// Blocks span 256 rows of one sheet. Row 1 falls in rows 1 to 256, rows 260 and 300 in 257 to 512,
// and row 600 in 513 to 768; row 300 of sheet 2 has a block of its own.
TEST(EditedCellIndex, CopyWritesOnlyTheBlockItTouches) {
    EditedCellIndex original;
    record_cell_edit(original, cell(1, 1, 1), EditMark::Written);
    record_cell_edit(original, cell(1, 260, 2), EditMark::Written);
    record_cell_edit(original, cell(1, 600, 1), EditMark::Written);
    record_cell_edit(original, cell(2, 300, 1), EditMark::Written);
    // Nothing is written at row 300 yet; the block is there because row 260 lies in it.
    const void* before = block_root(original, 1, 300);
    ASSERT_NE(before, nullptr);

    EditedCellIndex copy = original;
    record_cell_edit(copy, cell(1, 300, 7), EditMark::Written);

    // The original's block of rows 257 to 512 is untouched, the copy has its own.
    EXPECT_EQ(block_root(original, 1, 300), before);
    EXPECT_EQ(original.block(1, 300)->len(), 1u);
    EXPECT_FALSE(original.mark(cell(1, 300, 7)).has_value());
    // Both indexes are still alive here, so different addresses really mean different nodes.
    EXPECT_NE(block_root(copy, 1, 300), before);
    EXPECT_EQ(copy.mark(cell(1, 300, 7)), EditMark::Written);
    EXPECT_EQ(copy.mark(cell(1, 260, 2)), EditMark::Written);
    // Every other block is shared.
    EXPECT_EQ(block_root(copy, 1, 1), block_root(original, 1, 1));
    EXPECT_EQ(block_root(copy, 1, 600), block_root(original, 1, 600));
    EXPECT_EQ(block_root(copy, 2, 300), block_root(original, 2, 300));
    EXPECT_EQ(original.count(), 4u);
    EXPECT_EQ(copy.count(), 5u);
}

TEST(EditedCellIndex, BatchWritesLeaveTheDraftsIndexAlone) {
    EditedCellIndex draft_index;
    record_cell_edit(draft_index, cell(1, 10, 1), EditMark::SourceEdit);
    const void* shared = block_root(draft_index, 1, 10);

    DraftEdit edit(draft_index);
    // Fills column 2 of a whole block, the most rows one block can take, so the result must still
    // have a single block.
    for (std::uint32_t row = 1; row <= 256; ++row) edit.record_content_write(cell(1, row, 2));
    // This cell is already marked in the draft's index, so the write adds nothing to the count: 1
    // + 256 = 257. Its SourceEdit mark survives, as a content write does not lower it.
    edit.record_content_write(cell(1, 10, 1));
    EditedCellIndex result = std::move(edit).take_edited_cells();

    EXPECT_EQ(draft_index.count(), 1u);
    EXPECT_EQ(block_root(draft_index, 1, 10), shared);
    EXPECT_EQ(draft_index.block(1, 10)->len(), 1u);
    EXPECT_EQ(result.count(), 257u);
    EXPECT_EQ(result.block_count(), 1u);
    EXPECT_EQ(result.mark(cell(1, 10, 1)), EditMark::SourceEdit);

    std::vector<SheetCell> walked;
    result.for_each([&](const SheetCell& c, EditMark) { walked.push_back(c); });
    ASSERT_EQ(walked.size(), 257u);
    // The walk must visit cells in SheetCell order, even though (1, 10, 1) was marked before the
    // cells of rows 1 to 9.
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
}

TEST(KeySets, CopiesShareAndCancelOnlyWhenNonEmpty) {
    bool cancelled = true;
    // Captured by reference, so changing the flag further down changes what the same check
    // answers.
    auto answer = [&] { return cancelled; };
    auto check = calculation::CancellationCheck::from(answer);

    CellSet empty_cells;
    EXPECT_TRUE(empty_cells.clone_cancellable(check).has_value());  // no poll for an empty set

    IdSet ids;
    EXPECT_TRUE(ids.insert(7));
    EXPECT_TRUE(ids.insert(3));
    EXPECT_FALSE(ids.insert(7));
    // A set with keys does poll, and a cancelled poll yields no copy at all.
    EXPECT_FALSE(ids.clone_cancellable(check).has_value());

    cancelled = false;
    auto copy = ids.clone_cancellable(check);
    ASSERT_TRUE(copy.has_value());
    // The copy starts out on the same root; the insert and erase below must then change the copy
    // alone.
    EXPECT_TRUE(copy->shares_root_with(ids));
    copy->insert(5);
    EXPECT_EQ(ids.to_vector(), (std::vector<std::uint32_t>{3, 7}));
    EXPECT_EQ(copy->to_vector(), (std::vector<std::uint32_t>{3, 5, 7}));
    EXPECT_TRUE(copy->erase(3));
    EXPECT_FALSE(copy->contains(3));
    EXPECT_TRUE(ids.contains(3));
}

TEST(WorkbookDraft, NewEmptyDraftHasOneSheetAndTheStructureFlag) {
    WorkbookDraft draft = WorkbookDraft::new_empty();
    ASSERT_EQ(draft.workbook->sheets().size(), 1u);
    EXPECT_EQ(draft.workbook->sheets()[0].name(), "Sheet1");
    EXPECT_EQ(draft.workbook->sheets()[0].id().value(), 1u);
    // A new workbook has no edited cells, so this flag is what shows that the draft differs from
    // having no source at all.
    EXPECT_TRUE(draft.workbook_structure_edited);
    EXPECT_EQ(draft.source_document, nullptr);
    EXPECT_TRUE(draft.edited_cells.empty());
}

// Cell (3, 2) of sheet 4 holds a real annotation, while (3, 3) holds an entry with the flag but a
// null annotation. Removing reports true only when there was an annotation to remove, so the
// second call on (3, 2) returns false.
TEST(DraftPresentation, RemovingAnAnnotationLeavesACopyUntouched) {
    DraftPresentation presentation;
    presentation.sheets[4].set_cell(3, 2,
                                    {std::make_shared<const workbook::PhoneticAnnotation>(), true});
    // A "ph" flag without runs or properties is no annotation.
    presentation.sheets[4].set_cell(3, 3, {nullptr, true});
    auto copy =
        clone_presentation_cancellable(presentation, calculation::CancellationCheck::never());
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->is_annotated(4, 3, 2));
    EXPECT_TRUE(copy->remove_annotation(4, 3, 2));
    EXPECT_FALSE(copy->remove_annotation(4, 3, 2));
    EXPECT_FALSE(copy->is_annotated(4, 3, 2));
    EXPECT_TRUE(presentation.is_annotated(4, 3, 2));
    EXPECT_FALSE(presentation.is_annotated(4, 3, 3));
    EXPECT_FALSE(copy->remove_annotation(4, 3, 3));
    // The refused removal must leave the flag-only entry in place.
    ASSERT_NE(copy->sheets.at(4).cell(3, 3), nullptr);

    auto stop = [] { return true; };
    EXPECT_FALSE(
        clone_presentation_cancellable(presentation, calculation::CancellationCheck::from(stop))
            .has_value());
}

}  // namespace
}  // namespace gridmint::draft
