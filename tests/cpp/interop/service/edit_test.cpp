/*
 * Checks the edit service of a session: single edits, batches in two DTO versions, the receipts
 * they return and what happens to a pending preview. Each test makes its own SessionState, edits
 * it through the service functions and reads the outcome back through the query functions or from
 * session.draft. The revision ties the calls together: a batch names the revision it was made for,
 * and an install that changes something moves it on. The two long tests at the end send the same
 * batches through twin sessions, one free to change its workbook model in place and one made to
 * copy it, and compare them after each batch.
 */
#include "interop/service/edit.hpp"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "calculation/persistent_store/radix_iter.hpp"

#include "interop/service/calculation.hpp"
#include "interop/service/query.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::interop::service::edit {
namespace {

namespace wb = workbook;
using C = WorkbookChangeDto;
using T = TableChangeV2Dto;
using V = WritableCellValueDto;

// Joins code and detail into one string, so that a single comparison covers both, as in
// "interop.sheet.not_found (Nowhere)". An error without a detail gives the bare code.
std::string error_text(const InteropError& error) {
    return error.code + (error.details.detail ? " (" + *error.details.detail + ")" : "");
}

// Reads a range whose start and end are the same address, so cells[0] is the wanted cell. value()
// throws when the read fails, which ends the test instead of passing for a blank cell.
CellValueDto source_value(const SessionState& state, std::string_view sheet,
                          std::string_view address) {
    return query::read_range(state, {sheet, address, address}).value().cells[0].source_value;
}

TEST(EditService, StoredCellExistsBeforeAClear) {
    SessionState state = new_session_state();
    wb::Sheet sheet = wb::testing::new_sheet(1, "Sheet1");
    // Row 2, column 2 is B2, the one stored cell that the lookups below look for.
    sheet.set_cell(2, 2, wb::testing::number(1), {});
    // Puts the model straight into the draft, so this test does not depend on an edit call.
    state.session.draft.workbook =
        std::make_shared<const wb::WorkbookModel>(wb::testing::build({std::move(sheet)}));
    // Sheet name and column letter are both matched without regard to case.
    EXPECT_TRUE(stored_cell_exists(state, "SHEET1", "b2"));
    EXPECT_FALSE(stored_cell_exists(state, "Sheet1", "A1"));
    EXPECT_FALSE(stored_cell_exists(state, "Missing", "B2"));
    // An address with dollar signs does not match the stored B2, and the answer is false rather
    // than an error.
    EXPECT_FALSE(stored_cell_exists(state, "Sheet1", "$B$2"));
}

// The steps share one session and build on each other: A1 feeds the formula, is cleared later, and
// the added sheet is renamed and then collided with.
TEST(EditService, SingleEditsInstallAgainstTheCurrentRevision) {
    SessionState state = new_session_state();
    const std::uint64_t start = state.session.revision();
    ASSERT_TRUE(set_cell_value(state, "sheet1", "A1", V{V::Number{2.5}}));
    EXPECT_EQ(source_value(state, "Sheet1", "A1"), CellValueDto{CellValueDto::Number{2.5}});
    EXPECT_EQ(state.session.revision(), start + 1);

    // The formula is read back with the leading equals sign it was given with.
    ASSERT_TRUE(set_formula(state, "Sheet1", "B1", "=A1*2", std::nullopt));
    EXPECT_EQ(query::read_range(state, {"Sheet1", "B1", "B1"})->cells[0].formula, "=A1*2");

    auto first = add_sheet(state, "Data");
    auto second = add_sheet(state, "More");
    // Both results are checked before they are dereferenced below.
    ASSERT_TRUE(first && second);
    // Sheet1 of a new session holds id 1, so the two additions get 2 and 3.
    EXPECT_EQ(*first, 2u);
    EXPECT_EQ(*second, 3u);
    ASSERT_TRUE(rename_sheet(state, "DATA", "Inputs"));
    EXPECT_EQ(query::summary(state).sheets[1].name, "Inputs");

    // The result has two layers: the outer one tells whether the call succeeded, the inner bool
    // whether there was a stored cell to remove.
    auto cleared = clear_cell(state, "Sheet1", "A1");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(*cleared);
    EXPECT_FALSE(stored_cell_exists(state, "Sheet1", "A1"));
    // Z9 was never stored, so clearing it succeeds and reports false.
    auto empty = clear_cell(state, "Sheet1", "Z9");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    // A failing single edit reports the conversion's error and installs nothing.
    const std::uint64_t before = state.session.revision();
    EXPECT_EQ(clear_cell(state, "Missing", "A1").error().code, "interop.sheet.not_found");
    // "#NA" is no error literal, while "#N/A" in the next call is one, so the pair shows that the
    // text is checked and not just passed on.
    EXPECT_EQ(set_cell_value(state, "Sheet1", "A1", V{V::Error{"#NA"}}).error().code,
              "interop.value.excel_error_invalid");
    EXPECT_TRUE(set_cell_value(state, "Sheet1", "A1", V{V::Error{"#N/A"}}));
    // The name collides with "Inputs", the sheet renamed above, since names are compared without
    // regard to case.
    EXPECT_EQ(add_sheet(state, "inputs").error().code, "interop.change.invalid");
    // Of the four calls since `before` only the valid "#N/A" write installs, hence one step.
    EXPECT_EQ(state.session.revision(), before + 1);
}

// Each case must fail, so the cases can share one session and one current revision.
TEST(EditService, BatchesCheckTheExpectedRevisionAfterConverting) {
    SessionState state = new_session_state();
    ASSERT_TRUE(set_cell_value(state, "Sheet1", "A1", V{V::Number{1}}));
    const std::uint64_t current = state.session.revision();
    // A pending preview is set up so that the end of the test can show that refused batches leave
    // it alone.
    state.preview = PublishedPreview{1};

    // `error` is compared with the text of error_text, so it includes the detail where there is
    // one. The address A0 of the last case names row 0, which lies below the first valid row.
    struct Case {
        std::uint64_t expected_revision;
        std::vector<C> changes;
        std::string error;
    } cases[] = {
        {current - 1,
         {C{C::SetValue{"Sheet1", "A2", V{V::Number{1}}}}},
         "session.revision_mismatch (expected=" + std::to_string(current - 1) +
             ", current=" + std::to_string(current) + ")"},
        {current, {}, "session.edit_batch_empty"},
        // A stale revision and an invalid change: the change's error comes first.
        {current - 1,
         {C{C::SetValue{"Nowhere", "A2", V{V::Number{1}}}}},
         "interop.sheet.not_found (Nowhere)"},
        {current, {C{C::SetValue{"Sheet1", "A0", V{V::Number{1}}}}}, "validation.row_out_of_range"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto receipt =
            apply_changes(state, c.expected_revision, EditBatchDto{std::move(c.changes)});
        ASSERT_FALSE(receipt);
        EXPECT_EQ(error_text(receipt.error()), c.error);
    }
    // None of the refused batches moved the revision or dropped the preview.
    EXPECT_EQ(state.session.revision(), current);
    EXPECT_TRUE(state.preview);
}

TEST(EditService, ReceiptsOfBothVersionsAndThePendingPreview) {
    SessionState state = new_session_state();
    state.preview = PublishedPreview{1};
    const std::uint64_t base = state.session.revision();
    // The second change writes to the sheet that the first one adds, and spells it "data" instead
    // of "Data". Changes are therefore resolved against the batch so far, not against the workbook
    // as it was before the batch.
    auto v1 = apply_changes(
        state, base,
        EditBatchDto{{C{C::AddSheet{"Data"}}, C{C::SetValue{"data", "B2", V{V::Text{"x"}}}}}});
    ASSERT_TRUE(v1) << error_text(v1.error());
    EXPECT_EQ(v1->fields.schema_version, 1u);
    // A version 1 receipt leaves the table ids unset; the version 2 receipt below carries an empty
    // list instead, meaning that no table changed.
    EXPECT_FALSE(v1->fields.changed_table_ids);
    EXPECT_EQ(v1->fields.base_revision, base);
    // A batch is one revision step however many changes it holds: two changes here, one step.
    EXPECT_EQ(v1->fields.result_revision, base + 1);
    EXPECT_EQ(v1->fields.applied_change_count, 2u);
    EXPECT_EQ(v1->fields.created_sheet_ids, (std::vector<std::uint32_t>{2}));
    // The cell is reported under the sheet's stored name "Data", not under the spelling used in
    // the change.
    EXPECT_EQ(edit_receipt_to_dto(*v1).changed_cells, (std::vector<CellRefDto>{{2, "Data", "B2"}}));
    EXPECT_FALSE(state.preview);  // the revision moved

    // Writing what a cell already holds leaves the revision, and a pending preview stays.
    state.preview = PublishedPreview{2};
    // base + 1 is the revision that the first batch left behind.
    auto v2 = apply_changes_v2(
        state, base + 1,
        EditBatchV2Dto{{WorkbookChangeV2Dto{C{C::SetValue{"Data", "B2", V{V::Text{"x"}}}}}}});
    ASSERT_TRUE(v2) << error_text(v2.error());
    EXPECT_EQ(v2->fields.schema_version, 2u);
    EXPECT_EQ(v2->fields.changed_table_ids, std::vector<std::uint32_t>{});
    EXPECT_EQ(v2->fields.result_revision, v2->fields.base_revision);
    EXPECT_TRUE(state.preview);

    // A table change that names no table of the workbook fails in the batch.
    auto missing_table = apply_changes_v2(
        state, base + 1, EditBatchV2Dto{{WorkbookChangeV2Dto{T{T::RenameTable{9, "Sales"}}}}});
    // The batch names base + 1, which is still current because the write before it changed
    // nothing. The refusal thus comes from table id 9 and not from the revision.
    ASSERT_FALSE(missing_table);
    EXPECT_EQ(missing_table.error().kind, InteropErrorKind::Validation);
}

// apply_change_list only prepares a result; install_changes puts it into the session. The edit
// made between the two calls is what makes the prepared result stale.
TEST(EditService, AnInstallRefusesABatchTheSessionHasMovedPast) {
    SessionState state = new_session_state();
    auto applied = apply_change_list(state, state.session.revision(),
                                     {C{C::SetValue{"Sheet1", "A1", V{V::Number{1}}}}});
    ASSERT_TRUE(applied);
    ASSERT_TRUE(set_cell_value(state, "Sheet1", "A2", V{V::Number{2}}));
    const std::uint64_t moved = state.session.revision();
    auto refused = install_changes(state, std::move(*applied));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "session.revision_mismatch");
    // The kind is State and not Validation: the change itself was valid when it was prepared.
    EXPECT_EQ(refused.error().kind, InteropErrorKind::State);
    EXPECT_EQ(state.session.revision(), moved);
    // The refused batch would have written A1, so its absence shows that no part of it was
    // installed.
    EXPECT_FALSE(stored_cell_exists(state, "Sheet1", "A1"));
}

// Calls after_installed_edit directly with handmade receipts, filling in just the two revisions: 4
// to 4 keeps the preview, 4 to 5 drops it.
TEST(EditService, APreviewSurvivesOnlyAnEditThatLeavesTheRevision) {
    SessionState state = new_session_state();
    state.preview = PublishedPreview{1};
    EditReceiptRecord unchanged;
    unchanged.fields.base_revision = unchanged.fields.result_revision = 4;
    after_installed_edit(state, unchanged);
    EXPECT_TRUE(state.preview);
    EditReceiptRecord moved;
    moved.fields.base_revision = 4;
    moved.fields.result_revision = 5;
    after_installed_edit(state, moved);
    EXPECT_FALSE(state.preview);
}

// Every stored cell of every sheet: (sheet id, row, column, content, format).
using StoredCell =
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, wb::CellContent, wb::NumberFormat>;
// The format is copied out of its pointer, so two models compare equal when their formats have
// equal values, even if they hold different format objects. Comparing two lists also relies on
// both walks visiting the cells in the same order.
std::vector<StoredCell> stored_cells(const wb::WorkbookModel& model) {
    std::vector<StoredCell> out;
    for (const wb::Sheet& sheet : model.sheets()) {
        calculation::persistent_store::RadixIter<wb::CellRecord> walk(sheet.cells());
        while (auto item = walk.next()) {
            const auto [row, column] = wb::cell_position(item->key);
            out.emplace_back(sheet.id().value(), row, column, item->value.content,
                             *item->value.format);
        }
    }
    return out;
}

// Runs an automatic calculation and installs it.
void calculate(SessionState& state) {
    // A calculation has three steps: plan from the session, run the plan, install the outcome. A
    // failing ASSERT only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto plan = run_calculation(state, RecalculationMode::Auto, {});
    ASSERT_TRUE(plan.has_value());
    auto run = run_calculation_plan(std::move(*plan));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(install_calculation(state, std::move(*run)).has_value());
}

// Batches of cell changes on a workbook the session holds alone change the draft in
// place; on a workbook that a snapshot shares they run on a copy of the draft. Seeded
// random batches (with failures: an annotated cell's text replaced, a format for a missing
// cell, an unknown sheet) applied both ways must leave the same sessions, and snapshots
// taken along the in-place way must keep what they saw.
TEST(EditService, CellBatchesInPlaceEndAsOnACopiedDraft) {
    // Runs once per session, so the two start out equal but share no model. A shared one would
    // make the in-place session copy too.
    auto make = [] {
        SessionState state = new_session_state();
        wb::Sheet first = wb::testing::new_sheet(1, "Sheet1");
        // Row r holds the number r in column 1 + r % 3, so rows 1, 2 and 3 fill B1, C2 and A3.
        for (std::uint32_t row = 1; row <= 300; ++row)
            first.set_cell(row, 1 + row % 3, wb::testing::number(row), {});
        // Row 3 has its number in A3, so this adds C3, the cell that the annotation further down
        // is for.
        first.set_cell(3, 3, wb::testing::text("kana"), {});
        // Places six formulas in column E, at rows 1, 51, 101, 151, 201 and 251. E51, for example,
        // is A51*2+B1, so it depends on cells that the random changes hit.
        for (std::uint32_t row = 1; row <= 251; row += 50) {
            wb::FormulaCell formula;
            formula.set_text("A" + std::to_string(row) + "*2+B1");
            first.set_cell(row, 5, wb::CellContent::formula(std::move(formula)), {});
        }
        state.session.draft.workbook = draft::share_workbook(
            wb::testing::build({std::move(first), wb::testing::new_sheet(2, "Other")}));
        wb::CellPhonetics phonetics;
        phonetics.annotation = std::make_shared<const wb::PhoneticAnnotation>();
        state.session.draft.presentation.sheets[1].set_cell(3, 3, phonetics);
        return state;
    };
    SessionState in_place = make();
    SessionState copied = make();

    // The seed is fixed, so a batch that fails does so again on the next run.
    std::mt19937 random(31);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    // Gives one of 24 cells: columns A to D in rows 1, 51, 101, 151, 201 and 251. So few targets
    // make batches hit the same cells, and the inputs of the formulas in column E, again and
    // again.
    auto address = [&] {
        return std::string(1, static_cast<char>('A' + pick(4))) + std::to_string(1 + pick(6) * 50);
    };
    auto change = [&]() -> C {
        // One change in twenty names an unknown sheet; of the others, one in five goes to "Other".
        const std::string sheet = pick(20) == 0 ? "Missing" : pick(5) == 0 ? "Other" : "Sheet1";
        const std::string at = pick(8) == 0 ? "C3" : address();
        // Values 5 and 6 both reach the default branch, so number formats come up twice as often
        // as any other kind of change.
        switch (pick(7)) {
            case 0:
                // Just four different numbers, so some writes repeat what the cell already holds.
                return set_cell_value_change(sheet, at, V{V::Number{static_cast<double>(pick(4))}});
            case 1:
                return set_cell_value_change(sheet, at,
                                             V{V::Text{pick(2) == 0 ? "kana" : "other"}});
            case 2:
                return set_cell_value_change(sheet, at, V{V::Blank{}});
            case 3:
                return clear_cell_change(sheet, at);
            case 4:
                return set_formula_change(sheet, at, "=A1+" + std::to_string(pick(3)),
                                          std::nullopt);
            default:
                // The format code is "0.0" or "0.00", depending on whether a zero is appended.
                return C{C::SetNumberFormat{sheet, at, 164, "0.0" + std::string(pick(2), '0'),
                                            "number"}};
        }
    };

    // Copies of the model share its nodes but not the draft's reference, so the in-place
    // way goes on and must copy what they share.
    std::vector<std::pair<draft::SharedWorkbook, std::vector<StoredCell>>> snapshots;
    int failures = 0;
    // Largest number of dirty cells seen after a batch, used below to show that the dirty sets
    // compared were not all empty.
    std::size_t dirtied = 0;
    for (int batch = 0; batch < 200; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        // Batches 0, 40, 80, 120 and 160 are preceded by a calculation of both sessions.
        if (batch % 40 == 0) {
            // A calculated session works out the dirty formulas from its dependency graph.
            for (SessionState* state : {&in_place, &copied})
                ASSERT_NO_FATAL_FAILURE(calculate(*state));
        }
        std::vector<C> changes;
        for (std::uint32_t n = 1 + pick(6); n > 0; --n) changes.push_back(change());
        // A raw pointer, because a second shared reference would itself force the copy that this
        // way must avoid.
        const wb::WorkbookModel* model = in_place.session.draft.workbook.get();
        auto here = apply_changes(in_place, in_place.session.revision(), EditBatchDto{changes});
        EXPECT_EQ(in_place.session.draft.workbook.get(), model)
            << "changed in place, or not at all";
        // Lives until the end of the loop body, so the model is shared while the batch runs. It is
        // taken anew each round because the batch may have replaced the model.
        const draft::SharedWorkbook holder = copied.session.draft.workbook;  // forces the copy
        auto there = apply_changes(copied, copied.session.revision(), EditBatchDto{changes});
        // Must hold before the results are dereferenced, as the branch below looks only at `here`.
        ASSERT_EQ(here.has_value(), there.has_value());
        failures += !here;
        if (here) {
            EXPECT_EQ(*here, *there);
        } else {
            EXPECT_EQ(error_text(here.error()), error_text(there.error()));
        }
        ASSERT_EQ(in_place.session.revision(), copied.session.revision());
        const draft::WorkbookDraft& a = in_place.session.draft;
        const draft::WorkbookDraft& b = copied.session.draft;
        EXPECT_EQ(query::summary(in_place).fingerprint, query::summary(copied).fingerprint);
        EXPECT_EQ(stored_cells(*a.workbook), stored_cells(*b.workbook));
        EXPECT_EQ(a.edited_cells, b.edited_cells);
        EXPECT_EQ(a.removed_annotation_cells, b.removed_annotation_cells);
        EXPECT_EQ(a.presentation.sheets, b.presentation.sheets);
        EXPECT_EQ(a.presentation.revision, b.presentation.revision);
        EXPECT_EQ(a.workbook->sheets()[0].used_range(), b.workbook->sheets()[0].used_range());
        EXPECT_EQ(a.workbook->sheets()[0].formula_cells(), b.workbook->sheets()[0].formula_cells());
        EXPECT_EQ(in_place.session.dirty_cells, copied.session.dirty_cells);
        EXPECT_EQ(in_place.session.topology_changed, copied.session.topology_changed);
        EXPECT_EQ(in_place.session.dynamic_topology_changed,
                  copied.session.dynamic_topology_changed);
        dirtied = std::max<std::size_t>(dirtied, in_place.session.dirty_cells.size());
        // Taken after batches 0, 25, 50 and so on up to 175. Each snapshot pairs a copy of the
        // model with the cells listed at that moment.
        if (batch % 25 == 0)
            snapshots.emplace_back(
                std::make_shared<wb::WorkbookModel>(*in_place.session.draft.workbook),
                stored_cells(*in_place.session.draft.workbook));
        // Stops at the first batch that differs, since later batches would start from sessions
        // that are already unequal.
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(dirtied, 0u);
    // Bounds the failures among the 200 batches on both sides, so that neither the successful nor
    // the failing path goes nearly untested.
    EXPECT_GT(failures, 20);
    EXPECT_LT(failures, 180);
    // Read again after the last batch, when a write in place to a node shared with a snapshot
    // would show up.
    for (const auto& [model, seen] : snapshots) EXPECT_EQ(stored_cells(*model), seen);
}

// Batches that only add sheets go onto the model the session holds alone; anything else,
// or a batch with a failing addition, takes the copy. Both ways must leave the same
// sessions (names found by lookup, ids after the largest one, not the last), a snapshot
// copied from the model must keep its sheets and its fingerprint, and a calculation must
// read the sheets added in place.
void expect_same_summaries(const SessionState& a, const SessionState& b) {
    const WorkbookSummaryDto x = query::summary(a), y = query::summary(b);
    EXPECT_EQ(x.semantic_revision, y.semantic_revision);
    EXPECT_EQ(x.fingerprint, y.fingerprint);
    // Guards the indexing below; on a mismatch the function returns before it can read past the
    // shorter list.
    ASSERT_EQ(x.sheets.size(), y.sheets.size());
    for (std::size_t i = 0; i < x.sheets.size(); ++i) {
        EXPECT_EQ(x.sheets[i].id, y.sheets[i].id);
        EXPECT_EQ(x.sheets[i].name, y.sheets[i].name);
        EXPECT_EQ(x.sheets[i].cell_count, y.sheets[i].cell_count);
    }
}

TEST(EditService, SheetAdditionsInPlaceEndAsOnACopiedDraft) {
    // The largest id, 7, belongs to the first sheet. An id counted from the last sheet would be 3,
    // one counted from the largest is 8.
    auto make = [] {
        SessionState state = new_session_state();
        state.session.draft.workbook = draft::share_workbook(wb::testing::build(
            {wb::testing::new_sheet(7, "Sheet1"), wb::testing::new_sheet(2, "Other")}));
        return state;
    };
    SessionState in_place = make();
    SessionState copied = make();
    // A copy of the model shares its built sheet store.
    const draft::SharedWorkbook snapshot =
        std::make_shared<wb::WorkbookModel>(*in_place.session.draft.workbook);
    // Taken before the first batch, for the comparison at the end of the test.
    const wb::Digest snapshot_fingerprint = wb::fingerprint_workbook_semantics(*snapshot);

    auto add = [](std::initializer_list<const char*> names) {
        std::vector<C> changes;
        for (const char* name : names) changes.push_back(add_sheet_change(name));
        return changes;
    };
    // in_place is also true for the failing batches, because a refused batch leaves the session
    // with the model it had. Only the batch that mixes an addition with a cell write expects a new
    // object.
    struct Batch {
        std::vector<C> changes;
        bool in_place;  // whether the model stays the same object
        std::optional<std::string> error;
    } batches[] = {
        {add({"Data"}), true, std::nullopt},
        {add({"b", "A", "Zeta"}), true, std::nullopt},
        {add({"DATA"}), true, "interop.change.invalid"},
        {add({"x", "X"}), true, "interop.change.invalid"},
        {{set_cell_value_change("Data", "A1", V{V::Number{2}}),
          set_formula_change("Sheet1", "B1", "=Data!A1+zeta!A1+1", std::nullopt)},
         true,
         std::nullopt},
        // A batch of additions and other changes takes the copy.
        {{add_sheet_change("Mixed"), set_cell_value_change("Mixed", "A1", V{V::Number{3}})},
         false,
         std::nullopt},
        {add({"Last"}), true, std::nullopt},
        {{set_cell_value_change("Zeta", "A1", V{V::Number{5}})}, true, std::nullopt},
    };
    for (Batch& batch : batches) {
        SCOPED_TRACE(std::to_string(batch.changes.size()) + " changes, error " +
                     batch.error.value_or("none"));
        const wb::WorkbookModel* model = in_place.session.draft.workbook.get();
        auto here =
            apply_changes(in_place, in_place.session.revision(), EditBatchDto{batch.changes});
        EXPECT_EQ(in_place.session.draft.workbook.get() == model, batch.in_place);
        const draft::SharedWorkbook holder = copied.session.draft.workbook;  // forces the copy
        auto there = apply_changes(copied, copied.session.revision(), EditBatchDto{batch.changes});
        ASSERT_EQ(here.has_value(), !batch.error) << (here ? "" : error_text(here.error()));
        ASSERT_EQ(there.has_value(), !batch.error);
        if (here) {
            EXPECT_EQ(*here, *there);
        } else {
            EXPECT_EQ(here.error().code, *batch.error);
            EXPECT_EQ(error_text(here.error()), error_text(there.error()));
        }
        const draft::WorkbookDraft& a = in_place.session.draft;
        const draft::WorkbookDraft& b = copied.session.draft;
        ASSERT_EQ(in_place.session.revision(), copied.session.revision());
        expect_same_summaries(in_place, copied);
        EXPECT_EQ(stored_cells(*a.workbook), stored_cells(*b.workbook));
        EXPECT_EQ(a.created_sheet_ids, b.created_sheet_ids);
        EXPECT_EQ(a.workbook_structure_edited, b.workbook_structure_edited);
        EXPECT_EQ(in_place.session.topology_changed, copied.session.topology_changed);
        ASSERT_EQ(a.workbook->sheets().size(), b.workbook->sheets().size());
        // Looks up each sheet of the copied model in the other one by id and by name, so an index
        // that was not extended along with the sheet list is noticed.
        for (const wb::Sheet& sheet : b.workbook->sheets()) {
            EXPECT_EQ(a.workbook->sheet_by_id(sheet.id().value())->name(), sheet.name());
            EXPECT_EQ(a.workbook->sheet_by_name(sheet.name())->id(), sheet.id());
        }
        EXPECT_EQ(a.workbook->sheet_by_name("Missing"), nullptr);
    }
    // Ids by batch: Data 8; b, A and Zeta 9 to 11; Mixed 12; Last 13. The two refused batches use
    // up none.
    EXPECT_EQ(in_place.session.draft.workbook->sheets().back().id().value(),
              13u);  // after 7, the largest

    for (SessionState* state : {&in_place, &copied}) ASSERT_NO_FATAL_FAILURE(calculate(*state));
    // B1 adds Data!A1, set to 2, Zeta!A1, set to 5, and 1, so its inputs lie on sheets that were
    // added in place.
    const auto result = query::read_range(in_place, {"Sheet1", "B1", "B1"}).value().cells[0];
    EXPECT_EQ(result, query::read_range(copied, {"Sheet1", "B1", "B1"}).value().cells[0]);
    ASSERT_TRUE(result.calculated.has_value());
    expect_same_summaries(in_place, copied);

    EXPECT_EQ(snapshot->sheets().size(), 2u);
    EXPECT_EQ(snapshot->sheet_by_name("Data"), nullptr);
    EXPECT_EQ(wb::fingerprint_workbook_semantics(*snapshot), snapshot_fingerprint);
}

}  // namespace
}  // namespace gridmint::interop::service::edit
