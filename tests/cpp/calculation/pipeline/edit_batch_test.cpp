/*
 * Tests of the two steps by which a batch of edits reaches a calculation session. Applying a batch
 * checks the expected revision and works out an outcome without touching the session; installing
 * that outcome checks the revision and the calculation cursor again and then moves the session on.
 * An outcome is therefore good only for the state it was worked out from. Further tests cover how
 * edit errors are converted for the caller, how draft copies stay independent, and whether the
 * workbook's fingerprint stays right when digests cached before an edit are reused.
 */
#include "calculation/pipeline/edit_batch.hpp"

#include <gtest/gtest.h>

#include <map>

#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/pipeline/session_fixtures.hpp"
#include "draft/draft_copy.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;
namespace op = draft::batch::op;
using draft::batch::EditOperation;
using workbook::CellValue;

// std::get throws if the error holds the other alternative, so a test that meets an unexpected
// kind of error fails here. The reference is valid only as long as the error passed in.
const SessionError& session_error_of(const EditBatchError& error) {
    return std::get<SessionError>(error);
}

// Makes count edits of distinct cells, 100 to a row from row 10 on. Index 0 gives row 10, column
// 1, and index 250 gives row 12, column 51.
std::vector<EditOperation> set_values(std::size_t count) {
    std::vector<EditOperation> operations;
    operations.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        operations.push_back(op::SetValue{1, static_cast<std::uint32_t>(i / 100 + 10),
                                          static_cast<std::uint32_t>(i % 100 + 1),
                                          CellValue::number(1)});
    return operations;
}

TEST(EditBatch, ChecksComeInOrderBeforeAnyCopy) {
    CalculationSession session = calculated_session();
    // The batch is empty as well, yet the revision mismatch is what gets reported, which shows
    // that this check comes first.
    auto mismatch = apply_edit_batch_uncancellable(session, 4, {});
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(session_error_of(mismatch.error()).kind(), SessionErrorKind::RevisionMismatch);
    EXPECT_EQ(session_error_of(mismatch.error()).detail(), "expected=4, current=5");

    auto empty = apply_edit_batch_uncancellable(session, 5, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(session_error_of(empty.error()).kind(), SessionErrorKind::EditBatchEmpty);
    EXPECT_FALSE(session_error_of(empty.error()).detail().has_value());

    auto too_many = apply_edit_batch_uncancellable(session, 5, set_values(100001));
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(session_error_of(too_many.error()).code(), "session.edit_batch_limit_exceeded");
    EXPECT_EQ(session_error_of(too_many.error()).detail(), "operations=100001, limit=100000");

    // The limit itself is allowed. Comparing the applied count shows that the batch went through
    // whole and was not cut short.
    auto exactly = apply_edit_batch_uncancellable(session, 5, set_values(100000));
    ASSERT_TRUE(exactly.has_value());
    EXPECT_EQ(exactly->outcome.applied_operation_count, 100000u);

    auto token = CancellationToken::create();
    token->cancel();
    auto cancelled = apply_edit_batch(session, 5, set_values(1), token);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(session_error_of(cancelled.error()).kind(), SessionErrorKind::Cancelled);
    // The batch of 100000 succeeded but was never installed, so the session is still at the
    // revision it started with.
    EXPECT_EQ(session.revision(), 5u);
}

TEST(EditBatch, ValueEditsExtendTheDirtyCellsThroughTheGraph) {
    CalculationSession session = calculated_session();
    // This cell was dirty before the edit and has nothing to do with it. It must still be in the
    // outcome, or its pending recalculation would be lost.
    session.dirty_cells = {{1, 9, 9}};
    auto applied =
        apply_edit_batch_uncancellable(session, 5, {op::SetValue{1, 1, 1, CellValue::number(2)}});
    ASSERT_TRUE(applied.has_value());
    // Editing A1 adds B1 and C1, the cells reached from it through the graph. A1 itself is not
    // added, since it now holds a plain value.
    EXPECT_EQ(applied->dirty_cells, (CellKeySet{{1, 1, 2}, {1, 1, 3}, {1, 9, 9}}));
    EXPECT_FALSE(applied->topology_changed);
    EXPECT_TRUE(applied->dynamic_topology_changed);
    // Nothing reaches the session before the install.
    EXPECT_EQ(session.dirty_cells, (CellKeySet{{1, 9, 9}}));
    EXPECT_FALSE(session.dynamic_topology_changed);

    // The outcome is moved from here, so every check on it has to come before this line.
    auto outcome = install_edit_outcome(session, std::move(*applied));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result_revision, 6u);
    EXPECT_EQ(session.revision(), 6u);
    EXPECT_EQ(session.dirty_cells, (CellKeySet{{1, 1, 2}, {1, 1, 3}, {1, 9, 9}}));
    EXPECT_TRUE(session.dynamic_topology_changed);
}

TEST(EditBatch, TopologyChangesCarryTheDirtyCellsOver) {
    CalculationSession session = calculated_session();
    session.dirty_cells = {{1, 1, 3}};
    auto renamed = apply_edit_batch_uncancellable(session, 5, {op::RenameSheet{1, "Data", "data"}});
    ASSERT_TRUE(renamed.has_value());
    EXPECT_TRUE(renamed->topology_changed);
    // A rename reports a topology change and passes on the old dirty cells as they are, without
    // extending them through the graph.
    EXPECT_EQ(renamed->dirty_cells, session.dirty_cells);

    // Revision 5 is still the right one to expect, because the rename above was never installed.
    auto dated = apply_edit_batch_uncancellable(
        session, 5, {op::SetDateSystem{workbook::DateSystem::Excel1904}});
    ASSERT_TRUE(dated.has_value());
    EXPECT_TRUE(dated->topology_changed);  // calculation metadata changed
    EXPECT_EQ(dated->dirty_cells, session.dirty_cells);
    EXPECT_FALSE(dated->dynamic_topology_changed);

    // A new session starts at revision 0 with no dirty cells to carry over. Here even a plain
    // value edit counts as a topology change, and the edited cell is not listed as dirty.
    CalculationSession fresh = CalculationSession::new_empty();
    auto first =
        apply_edit_batch_uncancellable(fresh, 0, {op::SetValue{1, 1, 1, CellValue::number(1)}});
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->topology_changed);
    EXPECT_TRUE(first->dirty_cells.empty());
}

TEST(EditBatch, InstallRefusesAMovedSession) {
    CalculationSession session = calculated_session();
    // Both outcomes are worked out from revision 5. Installing the first moves the session to 6,
    // so the second no longer fits although it edits a different cell.
    auto first =
        apply_edit_batch_uncancellable(session, 5, {op::SetValue{1, 4, 4, CellValue::number(2)}});
    auto second =
        apply_edit_batch_uncancellable(session, 5, {op::SetValue{1, 5, 5, CellValue::number(3)}});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(install_edit_outcome(session, std::move(*first)).has_value());
    auto refused = install_edit_outcome(session, std::move(*second));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SessionErrorKind::RevisionMismatch);
    EXPECT_EQ(refused.error().detail(), "expected=5, current=6");
    // A refused install must leave no trace: the cell the second batch would have written is still
    // absent.
    EXPECT_EQ(session.draft.workbook->sheets()[0].cell(5, 5), nullptr);

    // The same edit is worked out again from revision 6, so that the next refusal cannot come from
    // the revision.
    auto third =
        apply_edit_batch_uncancellable(session, 6, {op::SetValue{1, 5, 5, CellValue::number(3)}});
    ASSERT_TRUE(third.has_value());
    // Moving the cursor by hand acts as a calculation that finished between apply and install. The
    // revision still matches, so only the cursor check can refuse.
    session.calculation_cursor = 2;
    auto stale = install_edit_outcome(session, std::move(*third));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind(), SessionErrorKind::StaleResult);
    EXPECT_EQ(stale.error().detail(), "calculation_cursor=1, current=2");
}

TEST(EditBatch, OperationFailuresReachTheCallerConverted) {
    CalculationSession session = calculated_session();
    {
        // The session's workbook is const and shared, so the test changes the sheets on the side,
        // builds a new model from them and swaps that in.
        auto sheets = session.draft.workbook->sheets();
        // The formula names Sheet1, so renaming that sheet has to rewrite it, and the stray
        // closing parenthesis makes it fail to parse.
        sheets[0].set_cell(10, 3, fixtures::formula("Sheet1!A1+)"), {});
        auto sheet2 = fixtures::new_sheet(2, "Other");
        sheet2.set_cell(10, 3, fixtures::formula("Sheet1!A1+)"), {});
        // Sheet 2 is placed before sheet 1, and both hold the broken formula at C10. The error
        // names sheet 2, so the first failure goes by the order of the sheets and not by their
        // ids.
        auto model = fixtures::build({std::move(sheet2), std::move(sheets[0])});
        // Gives the rebuilt model revision 5, the one the batch below expects; with another the
        // call would stop at a revision mismatch before reaching the formulas.
        model.set_semantic_revision(5);
        session.draft.workbook = std::make_shared<const workbook::WorkbookModel>(std::move(model));
    }
    auto parse = apply_edit_batch_uncancellable(session, 5, {op::RenameSheet{1, "Data", "data"}});
    ASSERT_FALSE(parse.has_value());
    const auto& model = std::get<workbook::WorkbookModelError>(parse.error());
    EXPECT_EQ(model.code(), "validation.formula_rewrite_parse_failed");
    EXPECT_EQ(model.text_field(), "formula.parse.unexpected_token");
    EXPECT_EQ(model.optional_text_field(), "cell:sheet_id=2,address=C10");

    using draft::batch::DraftEditError;
    using draft::batch::MaterializationFailure;
    using draft::batch::RewriteFailure;
    // A missing detail is an expectation too: the converted error must then carry none.
    struct ConversionCase {
        DraftEditError error;
        SessionErrorKind kind;
        std::optional<std::string> detail;
    };
    // The limit errors take the limit first and the actual count second, while the detail text
    // names the actual count first. {10, 11} must read "actual=11, limit=10", so swapped values
    // would show.
    const std::vector<ConversionCase> cases = {
        {RewriteFailure{rewrite_error::Cancelled{}, std::nullopt}, SessionErrorKind::Cancelled,
         std::nullopt},
        {RewriteFailure{rewrite_error::LimitExceeded{10, 11, RewriteLimitKind::AstNodes},
                        std::nullopt},
         SessionErrorKind::FormulaRewriteLimitExceeded, "kind=ast_nodes, actual=11, limit=10"},
        {MaterializationFailure(
             draft::batch::materialization_error::LimitExceeded{1000000, 1000001}),
         SessionErrorKind::TableMaterializationLimitExceeded, "cells=1000001, limit=1000000"},
        {MaterializationFailure(draft::batch::materialization_error::Cancelled{}),
         SessionErrorKind::Cancelled, std::nullopt},
    };
    for (const ConversionCase& c : cases) {
        EditBatchError converted = convert_draft_edit_error(c.error);
        ASSERT_TRUE(std::holds_alternative<SessionError>(converted));
        EXPECT_EQ(std::get<SessionError>(converted).kind(), c.kind);
        EXPECT_EQ(std::get<SessionError>(converted).detail(), c.detail);
    }
    // Unlike the cases above, this failure becomes a workbook model error. No cell is given with
    // it, so the field that named sheet and address in the parse failure stays empty.
    EditBatchError source_edit =
        convert_draft_edit_error(RewriteFailure{rewrite_error::SourceEditFailed{}, std::nullopt});
    const auto& source_model = std::get<workbook::WorkbookModelError>(source_edit);
    EXPECT_EQ(source_model.text_field(), "formula.rewrite.source_edit");
    EXPECT_FALSE(source_model.optional_text_field().has_value());
}

TEST(DraftCopy, CancelledCopiesReturnNoneAndCopiesAreIndependent) {
    CalculationSession session = calculated_session();
    auto cancelled = CancellationToken::create();
    cancelled->cancel();
    // A cancelled copy gives nothing at all, so a caller cannot mistake a partial copy for a
    // draft.
    EXPECT_FALSE(draft::clone_draft_cancellable(session.draft, *cancelled).has_value());

    auto token = CancellationToken::create();
    auto copy = draft::clone_draft_cancellable(session.draft, *token);
    ASSERT_TRUE(copy.has_value());
    // The copy holds the same workbook as the session's draft. Its independence thus rests on the
    // edit below leaving that workbook alone and giving the session another one.
    EXPECT_EQ(copy->workbook, session.draft.workbook);

    ASSERT_TRUE(install_edit_outcome(
                    session, *apply_edit_batch_uncancellable(
                                 session, 5, {op::SetValue{1, 300, 1, CellValue::number(1)}}))
                    .has_value());
    EXPECT_EQ(copy->workbook->sheets()[0].cell(300, 1), nullptr);
    EXPECT_TRUE(copy->edited_cells.empty());
    EXPECT_EQ(session.draft.edited_cells.count(), 1u);
}

// The workbook's fingerprint hashed from nothing: every sheet's cells copied into new cell
// stores, whose nodes have no digests yet.
workbook::Digest unhashed_fingerprint(const workbook::WorkbookModel& model) {
    workbook::WorkbookContent content = fixtures::draft_of(model);
    for (workbook::Sheet& sheet : content.sheets) {
        // Only the id, the names, the visibility and, below, the cells are carried over. Anything
        // else on a sheet that the fingerprint comes to cover must be copied here too, or the two
        // fingerprints would differ without any stale digest.
        workbook::Sheet fresh = workbook::Sheet::create(sheet.id(), sheet.name(),
                                                        sheet.folded_name(), sheet.visibility());
        persistent_store::RadixIter<workbook::CellRecord> walk(sheet.cells());
        while (auto item = walk.next()) {
            const auto [row, column] = workbook::cell_position(item->key);
            fresh.set_cell_record(row, column, item->value);
        }
        // The old sheet is replaced only after the walk has ended, because the walk reads that
        // sheet's cells.
        sheet = std::move(fresh);
    }
    return workbook::fingerprint_workbook_semantics(
        workbook::build_workbook_snapshot(std::move(content)).value());
}

// After an edit, in place or on a copy, the fingerprint taken through the digests cached
// before it equals the one hashed from nothing, and differs from the one before exactly
// when the edit changed what the fingerprint covers.
TEST(EditBatch, TheFingerprintFollowsEveryEditOfWhatItCovers) {
    auto make_session = [] {
        auto sheet = fixtures::new_sheet(1, "Sheet1");
        // Each cell holds row times column. The cases below rely on it: row 5, column 2 holds 10
        // and row 50, column 7 holds 350.
        for (std::uint32_t r = 1; r <= 60; ++r)  // enough cells for branches above the leaves
            for (std::uint32_t c = 1; c <= 10; ++c)
                sheet.set_cell(r, c, fixtures::number(r * c), {});
        // K1 lies just outside the block of numbers and is the formula that one of the cases
        // replaces.
        sheet.set_cell(1, 11, fixtures::formula("A1+1"), {});
        CalculationSession session = CalculationSession::open(draft::WorkbookDraft::from_read(
            draft::share_workbook(
                fixtures::build({std::move(sheet), fixtures::new_sheet(2, "Other")})),
            {}, nullptr));
        return session;
    };
    const workbook::NumberFormat date{std::nullopt, 14, workbook::NumberFormatKind::Date};
    // The changes flag says whether the fingerprint must differ after the operations, and the text
    // labels the failing case in the trace.
    struct Case {
        const char* why;
        std::vector<EditOperation> operations;
        bool changes;
    };
    // Two cases expect no change: writing the 10 that is already there, and writing -1 and then
    // the original 350 in one batch. The fingerprint must follow the content and not the number of
    // edits.
    const std::vector<Case> cases = {
        {"a value", {op::SetValue{1, 5, 2, CellValue::number(-1)}}, true},
        {"the value it holds", {op::SetValue{1, 5, 2, CellValue::number(10)}}, false},
        {"a value and back",
         {op::SetValue{1, 50, 7, CellValue::number(-1)},
          op::SetValue{1, 50, 7, CellValue::number(350)}},
         false},
        {"a formula", {op::SetFormula{1, 1, 11, "A1+2"}}, true},
        {"a cleared cell", {op::ClearCell{1, 30, 3}}, true},
        {"a number format", {op::SetNumberFormat{1, 7, 7, date}}, true},
        {"a defined name", {op::SetDefinedName{fixtures::defined_name("Rate")}}, true},
        {"a sheet's name", {op::RenameSheet{1, "Data", "data"}}, true},
        {"a sheet's visibility",
         {op::SetSheetVisibility{2, workbook::SheetVisibility::Hidden}},
         true},
        {"the date system", {op::SetDateSystem{workbook::DateSystem::Excel1904}}, true},
        {"a new sheet", {op::AddSheet{"More", "more"}}, true},
    };
    for (const Case& c : cases) {
        // A new session is made for each run, so no digest cached in one run can reach the next.
        for (const bool in_place : {true, false}) {
            SCOPED_TRACE(std::string(c.why) + (in_place ? " in place" : " on a copy"));
            CalculationSession session = make_session();
            // Taking the fingerprint before the edit is what fills the cached digests. Without it
            // the later one would be hashed afresh and a digest left stale by the edit could not
            // be noticed.
            const workbook::Digest before =
                workbook::init_semantic_fingerprint(*session.draft.workbook).digest;
            const std::uint64_t revision = session.revision();
            // The in-place call gets its own copy, so the fallback can still pass the case's
            // operations as they were.
            std::vector<EditOperation> operations = c.operations;
            // Editing in place may decline a batch by returning false, and the run then goes on
            // through apply and install. That works only if declining leaves the session at the
            // revision read above.
            if (!in_place || !apply_edit_batch_in_place(session, revision, operations)) {
                auto applied = apply_edit_batch_uncancellable(session, revision, c.operations);
                ASSERT_TRUE(applied.has_value());
                ASSERT_TRUE(install_edit_outcome(session, std::move(*applied)).has_value());
            }
            const workbook::Digest after =
                workbook::init_semantic_fingerprint(*session.draft.workbook).digest;
            // A cached digest that was not renewed on the way from the edited cell to the root
            // would make these two differ.
            EXPECT_EQ(after, unhashed_fingerprint(*session.draft.workbook));
            // Works both ways: an edit that matters must change the fingerprint, and one that
            // leaves the content equal must not.
            EXPECT_EQ(after != before, c.changes);
        }
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
