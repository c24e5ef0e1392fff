/*
 * Tests how workbook models are built, searched and rebuilt after an edit. Most cases build a
 * model, copy it into a draft, change the draft and pass it back with the previous model and the
 * IDs of the changed sheets. They then compare addresses to see what the two models share, or
 * compare lookups, fingerprints and error texts with those of a full build. Refusals are matched
 * by their exact text, which also fixes which of two errors is reported first.
 */
#include "workbook/workbook_model.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "calculation/persistent_store/radix_store.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
using gridmint::calculation::CancellationCheck;
namespace store = gridmint::calculation::persistent_store;

TEST(WorkbookModel, NewDefault) {
    const WorkbookModel model = WorkbookModel::new_default();
    ASSERT_EQ(model.sheets().size(), 1u);
    const Sheet* sheet = model.sheet_by_id(1);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->name(), "Sheet1");
    EXPECT_EQ(sheet->folded_name(), "sheet1");
    EXPECT_EQ(sheet->visibility(), SheetVisibility::Visible);
    // Comparing pointers shows that the three spellings reach the same sheet record, so the lookup
    // folds its argument before searching.
    for (const char* name : {"Sheet1", "SHEET1", "sheet1"})
        EXPECT_EQ(model.sheet_by_name(name), sheet) << name;
    EXPECT_EQ(model.sheet_index_by_name("sheet1"), 0u);
    EXPECT_EQ(model.sheet_by_id(2), nullptr);
    EXPECT_EQ(model.sheet_by_name("Sheet2"), nullptr);
    EXPECT_EQ(model.provenance(), (Provenance{writer_provider(), std::nullopt}));
    EXPECT_EQ(model.provenance().provider.name, "gridmint.writer");
    EXPECT_EQ(calculator_provider(), (Provider{"gridmint.calculator", "0.1.20"}));
    EXPECT_EQ(model.calculation_hints(), CalculationHints{});
    EXPECT_EQ(model.date_system(), DateSystem::Excel1900);
    EXPECT_EQ(model.semantic_revision(), 0u);
    // A new model has no fingerprint yet; the slot stays empty until one is computed, for example
    // by init_semantic_fingerprint.
    EXPECT_EQ(model.semantic_fingerprint_slot().get(), nullptr);
    EXPECT_FALSE(model.source());
    EXPECT_EQ(model.sheet_store().len(), 1u);
}

// Each case gives sheets and names with the expected error text, or nullopt where the build must
// succeed.
TEST(WorkbookModel, BuildChecksInOrder) {
    struct Case {
        const char* why;
        std::vector<Sheet> sheets;
        std::vector<DefinedName> names;
        std::optional<std::string> error;
    };
    auto with_table = [](Sheet sheet, Table t) {
        sheet.set_tables({std::move(t)});
        return sheet;
    };
    std::vector<Case> cases;
    cases.push_back({"duplicate id",
                     {new_sheet(3, "A"), new_sheet(3, "B")},
                     {},
                     "workbook contains a duplicate sheet ID: 3"});
    // The message quotes the later sheet in its own spelling, DATA, and not the folded key or the
    // first sheet's name.
    cases.push_back({"duplicate name",
                     {new_sheet(1, "Data"), new_sheet(2, "DATA")},
                     {},
                     "workbook contains a duplicate case-insensitive sheet name: DATA"});
    // Both rules are broken here, since "Data" and "data" fold alike; the ID error must win.
    cases.push_back({"duplicate id and name: the id",
                     {new_sheet(1, "Data"), new_sheet(1, "data")},
                     {},
                     "workbook contains a duplicate sheet ID: 1"});
    cases.push_back({"unknown scope",
                     {new_sheet(1, "A")},
                     {defined_name("x", 9)},
                     "defined name scope references an unknown sheet: 9"});
    // A defined name is unique per pair of scope and folded name, so Total in scope 0 and Total in
    // scope 1 may coexist.
    cases.push_back({"one name in two scopes",
                     {new_sheet(1, "A")},
                     {defined_name("Total"), defined_name("Total", 1)},
                     std::nullopt});
    cases.push_back(
        {"one name twice in a scope",
         {new_sheet(1, "A")},
         {defined_name("Total"), defined_name("TOTAL")},
         "workbook contains a duplicate case-insensitive defined name in one scope: TOTAL"});
    // The name is scoped to sheet 1 and differs in case from the table, yet the two still
    // conflict.
    cases.push_back({"table rules",
                     {with_table(new_sheet(1, "A"), table(1, "Rate", rect(1, 1, 2, 2)))},
                     {defined_name("rate", 1)},
                     "table display name conflicts with a workbook defined name: Rate"});
    // The loop variable is a mutable reference because the sheets and names are moved out of each
    // case.
    for (Case& c : cases) {
        auto model = build_workbook_snapshot(content_of(std::move(c.sheets), std::move(c.names)));
        if (!c.error) {
            EXPECT_TRUE(model) << c.why;
        } else {
            ASSERT_FALSE(model) << c.why;
            EXPECT_EQ(model.error().text(), *c.error) << c.why;
        }
    }
}

// A lookup searches just the scope it is given: Rate exists in scope 0 but is not found from sheet
// 1. A caller that wants the workbook-wide name as a fallback has to ask again with scope 0.
TEST(WorkbookModel, DefinedNameLookupHasNoScopeFallback) {
    const WorkbookModel model = build({new_sheet(1, "A"), new_sheet(2, "B")},
                                      {defined_name("Rate"), defined_name("Local", 2)});
    EXPECT_EQ(model.find_defined_name(0, "RATE"), &model.defined_names()[0]);
    EXPECT_EQ(model.find_defined_name(1, "Rate"), nullptr);
    EXPECT_EQ(model.find_defined_name(2, "local"), &model.defined_names()[1]);
    EXPECT_EQ(model.find_defined_name(0, "Local"), nullptr);
}

TEST(WorkbookModel, RebuildReusesTheSheetStoreWhenTheOrderIsKept) {
    std::vector<Sheet> sheets;
    for (std::uint32_t id = 1; id <= 200; ++id)
        sheets.push_back(new_sheet(id, "S" + std::to_string(id)));
    const WorkbookModel model = build(sheets);
    // 200 positions exceed one 146-entry leaf; they differ only in the last key digit, so
    // the root is one branch over 200 one-entry leaves.
    ASSERT_TRUE(model.sheet_store().root().is_branch());
    (void)init_semantic_fingerprint(model);

    WorkbookContent draft = draft_of(model);
    // Index 3 holds the sheet with ID 4, because the IDs start at 1. The draft is edited by
    // position, while the changed set names the ID.
    draft.sheets[3].set_cell(1, 1, number(1), {});
    WorkbookModel edited = rebuild(model, std::move(draft), {4});
    const auto& old_root = model.sheet_store().root();
    const auto& new_root = edited.sheet_store().root();
    ASSERT_EQ(new_root.child_count(), old_root.child_count());
    EXPECT_NE(&new_root.child(3), &old_root.child(3)) << "the path to sheet 4 is new";
    // Samples both ends and the two direct neighbours of the edited position. Equal addresses mean
    // the nodes are shared, not merely equal in content.
    for (std::size_t i : {0, 2, 4, 199})
        EXPECT_EQ(&new_root.child(i), &old_root.child(i)) << "the rest is shared with its digests";
    EXPECT_EQ(store::radix_get(new_root, 3)->cell_count(), 1u);
    EXPECT_EQ(store::radix_get(new_root, 5), store::radix_get(old_root, 5))
        << "unchanged sheet records are shared";
    // The previous model's fingerprint was computed above, but it must not carry over to a model
    // with different content.
    EXPECT_EQ(edited.semantic_fingerprint_slot().get(), nullptr);
    EXPECT_EQ(edited.semantic_revision(), 0u);

    // A reordered or resized sheet list rebuilds the whole store.
    WorkbookContent swapped = draft_of(model);
    // The store is keyed by position, so after the swap key 0 must yield the sheet with ID 2.
    std::swap(swapped.sheets[0], swapped.sheets[1]);
    WorkbookModel rebuilt = rebuild(model, std::move(swapped), {});
    EXPECT_NE(&rebuilt.sheet_store().root().child(1), &old_root.child(1));
    EXPECT_EQ(store::radix_get(rebuilt.sheet_store().root(), 0)->id().value(), 2u);
    WorkbookContent grown = draft_of(model);
    grown.sheets.push_back(new_sheet(999, "New"));
    // The added sheet is accepted though the changed set is empty, giving 200 + 1 entries.
    EXPECT_EQ(rebuild(model, std::move(grown), {}).sheet_store().len(), 201u);

    // An ID in the changed set that matches no sheet of the draft is refused rather than ignored.
    auto unknown =
        rebuild_workbook_snapshot(draft_of(model), &model, {77777}, CancellationCheck::never());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(std::get<WorkbookModelError>(unknown.error()).text(),
              "workbook does not contain the requested sheet ID: 77777");
}

// A rebuild that keeps the previous sheets in place carries their indexes over and enters
// only the renamed and the added sheets: lookups then answer as after a full build, and a
// repeated id or name is refused as the full build refuses it.
TEST(WorkbookModel, RebuildEntersRenamedAndAddedSheetsInTheIndexes) {
    const WorkbookModel model = build({new_sheet(1, "A"), new_sheet(2, "B"), new_sheet(3, "C")});
    // Builds a draft in which the sheet at a one-based position is renamed and further sheets are
    // appended; position 0 means no rename. In this model the position equals the sheet ID.
    auto renamed = [&](std::uint32_t position, const char* name, std::vector<Sheet> added) {
        WorkbookContent draft = draft_of(model);
        if (position != 0) draft.sheets[position - 1].set_name(validate_sheet_name(name).value());
        for (Sheet& sheet : added) draft.sheets.push_back(std::move(sheet));
        return draft;
    };
    std::set<std::uint32_t> changed{2, 4};
    // Sheet 2 gives up "B" in the same rebuild that adds "b", so the old index entry must be gone
    // before the new one is judged a duplicate.
    auto edited = rebuild_workbook_snapshot(renamed(2, "Z", {new_sheet(4, "b")}), &model, changed,
                                            CancellationCheck::never());
    ASSERT_TRUE(edited);
    auto full = build_workbook_snapshot(renamed(2, "Z", {new_sheet(4, "b")}));
    ASSERT_TRUE(full);
    // Expected IDs are a 1, B 4, c 3, z 2, and 0 for Y, which no sheet has.
    for (const char* name : {"a", "B", "c", "z", "Y"}) {
        auto id_of = [&](const WorkbookModel& m) {
            const Sheet* sheet = m.sheet_by_name(name);
            return sheet ? sheet->id().value() : 0u;
        };
        EXPECT_EQ(id_of(*edited), id_of(*full)) << name;
    }
    EXPECT_EQ(edited->sheet_by_name("b")->id().value(), 4u) << "the name given up by the rename";
    EXPECT_EQ(edited->sheet_by_id(4)->name(), "b");
    EXPECT_EQ(edited->sheet_by_id(5), nullptr);

    struct Case {
        WorkbookContent content;
        std::set<std::uint32_t> changed;
        std::string error;
    };
    // In turn: an added sheet takes the name of an untouched one, an added sheet repeats an ID,
    // and a rename takes the name of sheet 3.
    Case cases[] = {
        {renamed(0, "", {new_sheet(4, "a")}),
         {4},
         "workbook contains a duplicate case-insensitive sheet name: a"},
        {renamed(0, "", {new_sheet(3, "D")}), {3}, "workbook contains a duplicate sheet ID: 3"},
        {renamed(2, "c", {}), {2}, "workbook contains a duplicate case-insensitive sheet name: c"},
    };
    for (Case& c : cases) {
        auto refused = rebuild_workbook_snapshot(std::move(c.content), &model, c.changed,
                                                 CancellationCheck::never());
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(std::get<WorkbookModelError>(refused.error()).text(), c.error);
    }
}

TEST(WorkbookModel, RebuildCancellation) {
    const WorkbookModel model = build({new_sheet(1, "A"), new_sheet(2, "B")}, {defined_name("n")});
    WorkbookContent invalid = draft_of(model);
    // The draft now holds ID 1 twice, so a validation error would show if the cancellation check
    // were not asked first.
    invalid.sheets[1] = new_sheet(1, "Dup");
    auto yes = [] { return true; };
    auto result =
        rebuild_workbook_snapshot(std::move(invalid), &model, {1}, CancellationCheck::from(yes));
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_cancelled(result.error())) << "cancelled before any validation";

    // Cancelled at every later question too; the previous model is untouched.
    int questions = 0;
    // Never cancels but counts how often the rebuild asks, which gives the loop below its upper
    // bound.
    auto count = [&] {
        ++questions;
        return false;
    };
    ASSERT_TRUE(
        rebuild_workbook_snapshot(draft_of(model), &model, {1, 2}, CancellationCheck::from(count)));
    for (int stop = 1; stop <= questions; ++stop) {
        int n = 0;
        // Answers true at one chosen question. With stop = 3 the rebuild gets past two questions
        // and must give up at the third.
        auto at = [&] { return ++n == stop; };
        auto cut =
            rebuild_workbook_snapshot(draft_of(model), &model, {1, 2}, CancellationCheck::from(at));
        ASSERT_FALSE(cut) << stop;
        EXPECT_TRUE(is_cancelled(cut.error())) << stop;
    }
    EXPECT_EQ(model.sheet_store().len(), 2u);
    // Without a previous model the store is bulk-built, cancellably.
    auto fresh =
        rebuild_workbook_snapshot(draft_of(model), nullptr, {}, CancellationCheck::never());
    ASSERT_TRUE(fresh);
    // The fingerprint depends on content, not on whether the model was built with a previous one.
    EXPECT_EQ(init_semantic_fingerprint(*fresh), init_semantic_fingerprint(model));
}

// Setting the revision the model already has keeps its cache; moving from 0 to 5 installs another
// one, so results cached for the old revision are not reused.
TEST(WorkbookModel, SemanticRevisionReplacesTheAnalysisCacheOnChange) {
    WorkbookModel model = WorkbookModel::new_default();
    auto cache = model.analysis_cache();
    model.set_semantic_revision(0);
    EXPECT_EQ(model.analysis_cache(), cache);
    model.set_semantic_revision(5);
    EXPECT_NE(model.analysis_cache(), cache);
    EXPECT_EQ(model.semantic_revision(), 5u);
}

// Each of the 32 bytes becomes two lower-case digits, high digit first, with leading zeros kept.
// So 171 = 10 * 16 + 11 gives "ab", and byte 31 starts at character 62.
TEST(DigestToHex, Text) {
    EXPECT_EQ(digest_to_hex(Digest{}), std::string(64, '0'));
    Digest d{};
    d[0] = 0;
    d[1] = 1;
    d[2] = 171;
    d[31] = 0xff;
    EXPECT_EQ(digest_to_hex(d).substr(0, 6), "0001ab");
    EXPECT_EQ(digest_to_hex(d).substr(62), "ff");
}

}  // namespace
