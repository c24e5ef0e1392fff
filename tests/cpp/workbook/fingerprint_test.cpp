/*
 * Checks workbook fingerprints against byte strings written out by hand and hashed with SHA-256,
 * so the tests pin the hash layouts as well as their stability. Digests nest: cell records feed
 * cell-store nodes, the root of that store feeds the sheet digest, sheet digests feed the sheet
 * store, and its root feeds the workbook digest. Nodes, sheets and models cache their digests in
 * slots, and copies can share nodes, so many tests build fresh objects to start with empty slots.
 * The later tests count unhashed nodes and cancellation checks to show how much work a computation
 * does, and finally run first requests from several threads.
 */
#include "workbook/fingerprint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "calculation/persistent_store/radix_store.hpp"
#include "hex_dump.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
using gridmint::base::Sha256;
using gridmint::calculation::CancellationCheck;
namespace fp = gridmint::workbook::fingerprint;
namespace fm = formula_metadata;
namespace store = gridmint::calculation::persistent_store;

// A digest goes into a parent's input with its length in front, like a text: eight bytes holding
// 32, then the 32 digest bytes.
std::string digest_bytes(const Digest& d) {
    return le64(32) + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
Digest sha(const std::string& bytes) {
    return Sha256::of(bytes);
}

// Both digests are fixed here as hex, so a layout change made alike in the hashing code and in the
// hand-built inputs below still fails.
constexpr const char* EMPTY_LEAF =
    "a536aa3cede6ea3c1f3e0357c3c60e0f216a8c89b853df13b29daa8f85065dfb";
constexpr const char* DEFAULT_WORKBOOK =
    "ab4d2cb28671008e64c3c7cf094e1bb4554dd19a2f489472b55f50b358d65bd1";

TEST(Fingerprint, NewDefaultWorkbookAgainstHandBuiltLayouts) {
    const WorkbookModel model = WorkbookModel::new_default();
    const Sheet& sheet = model.sheets()[0];

    // An empty leaf is its tag byte 01 followed by an entry count of zero in eight bytes, nine
    // bytes in all.
    const std::string leaf_input = bytes_of_hex("01 0000000000000000");
    EXPECT_EQ(digest_to_hex(sha(leaf_input)), EMPTY_LEAF);
    EXPECT_EQ(digest_to_hex(radix_node_digest(sheet.cells().root())), EMPTY_LEAF);

    // Zero bytes are added as std::string(1, '\0') because a "\0" literal would be read as an
    // empty C string and add nothing.
    const std::string sheet_input = "\x07" + le32(1) + text_form("Sheet1") + std::string(1, '\0') +
                                    le64(0) + digest_bytes(sha(leaf_input)) + le64(0) + le64(0);
    EXPECT_EQ(fingerprint_sheet_content(sheet), sha(sheet_input));

    // One entry in the sheet store: the leaf tag, the count, the 16-byte key of position 0, then
    // the digest of the sheet.
    const std::string store_input =
        "\x09" + le64(1) + std::string(16, '\0') + digest_bytes(sha(sheet_input));
    EXPECT_EQ(radix_node_digest(model.sheet_store().root()), sha(store_input));

    // Tag, date system, then the five absent calculation hints.
    const std::string workbook_input =
        bytes_of_hex("07 00 00 00 00 00 00") + le64(1) + digest_bytes(sha(store_input)) + le64(0);
    // Guards the hand-built prefix itself: it must be exactly seven bytes before the sheet count
    // begins.
    EXPECT_EQ(hex(workbook_input.substr(0, 7)), "07000000000000");
    EXPECT_EQ(fingerprint_workbook_semantics(model), sha(workbook_input));

    // Hidden rows come after the tables as spans, only when there are any.
    Sheet hiding = sheet;
    // The rows arrive unsorted and with 3 twice; they must be hashed as the two spans 2 to 4 and 9
    // to 9, each as first and last row.
    hiding.set_hidden_rows(RowSpans::of_rows({4, 2, 3, 9, 3}));
    EXPECT_EQ(fingerprint_sheet_content(hiding),
              sha(sheet_input + "\x0a" + le64(2) + le32(2) + le32(4) + le32(9) + le32(9)));

    WorkbookFingerprint fingerprint = init_semantic_fingerprint(model);
    EXPECT_EQ(digest_to_hex(fingerprint.digest), DEFAULT_WORKBOOK);
    EXPECT_EQ(fingerprint.schema_version, 7);
    // A second model built from nothing must give the same digest, so nothing particular to one
    // object may enter the hash.
    EXPECT_EQ(digest_to_hex(init_semantic_fingerprint(WorkbookModel::new_default()).digest),
              DEFAULT_WORKBOOK);
}

std::string cell_bytes(const CellRecord& record) {  // stored at B3
    std::string bytes;
    // Given a string, the state records the bytes written to it, so a failing case shows the
    // differing layout and not just two unlike digests.
    fp::HashState state(&bytes);
    fingerprint_stored_cell(state, 2, 3, record);
    return hex(bytes);
}

TEST(Fingerprint, StoredCellLayouts) {
    // Row 2 and column 3 as little-endian 32-bit numbers, format id 0, a zero byte for the absent
    // format code, and the format kind. The custom format case shows the other form: id 170 is
    // aa000000, and 01 comes before the code text.
    const std::string head =
        "02000000"
        "03000000"
        "00000000"
        "00"
        "00";  // B3, default format
    FormulaCell saved;
    saved.set_text("A1*2");
    saved.set_source_value(SourceValueState::saved_value(CellValue::number(4)));
    saved.set_always_calculate(true);
    // Differs from the first formula in its source state alone, and both cases below expect the
    // same bytes.
    FormulaCell other_saved = saved;
    other_saved.set_source_value(SourceValueState::invalid());
    struct Case {
        const char* why;
        CellRecord record;
        std::string expected;
    };
    // After the head comes 00 for a literal or 01 for a formula. A literal goes on with its value
    // type and value, so 42 is 01 and the eight bytes of the double, lowest first. A formula goes
    // on with a presence byte and its text, a metadata tag from 00 (none) to 04 (data table) with
    // its fields, and last the always-calculate flag. Optional fields have a presence byte in
    // front. The data table writes its range before the input cells, unlike the order of its
    // initializer.
    const Case cases[] = {
        {"blank", CellRecord::make(CellContent(), {}),
         head + "00"
                "00"},
        {"number", CellRecord::make(number(42), {}),
         head + "00"
                "01"
                "0000000000004540"},
        {"text", CellRecord::make(text("hi"), {}),
         head +
             "00"
             "02" +
             hex(text_form("hi"))},
        {"logical", CellRecord::make(CellContent::literal(CellValue::logical(true)), {}),
         head + "00"
                "03"
                "01"},
        {"error",
         CellRecord::make(CellContent::literal(CellValue::error(ErrorValue::GettingData)), {}),
         head +
             "00"
             "04" +
             hex(text_form("#GETTING_DATA"))},
        {"custom format",
         CellRecord::make(CellContent(), NumberFormat{"0.0%", 170, NumberFormatKind::Number}),
         "02000000"
         "03000000"
         "aa000000"
         "01" +
             hex(text_form("0.0%")) +
             "01"
             "00"
             "00"},
        {"formula: the saved value is not hashed",
         CellRecord::make(CellContent::formula(saved), {}),
         head +
             "01"
             "01" +
             hex(text_form("A1*2")) +
             "00"
             "01"},
        {"the same formula with another source state",
         CellRecord::make(CellContent::formula(other_saved), {}),
         head +
             "01"
             "01" +
             hex(text_form("A1*2")) +
             "00"
             "01"},
        {"shared follower without text",
         CellRecord::make(
             [] {
                 // No text is set, so the byte after the formula marker is 00 and the metadata tag
                 // follows at once.
                 FormulaCell f;
                 f.set_metadata(fm::Shared{4, at(1, 3), std::nullopt});
                 return CellContent::formula(f);
             }(),
             {}),
         head + "01"
                "00"
                "01"
                "04000000"
                "01"
                "01000000"
                "03000000"
                "00"
                "00"},
        {"legacy array",
         CellRecord::make(formula("X", fm::LegacyArray{rect(2, 3, 4, 3), true}), {}),
         head +
             "01"
             "01" +
             hex(text_form("X")) +
             "02"
             "02000000030000000400000003000000"
             "01"
             "00"},
        {"dynamic array without a range",
         CellRecord::make(formula("X", fm::DynamicArray{std::nullopt, false}), {}),
         head +
             "01"
             "01" +
             hex(text_form("X")) +
             "03"
             "00"
             "00"
             "00"},
        {"data table",
         CellRecord::make(formula("X", fm::DataTable{at(1, 1), std::nullopt, rect(2, 3, 2, 3), true,
                                                     false, true, false}),
                          {}),
         head +
             "01"
             "01" +
             hex(text_form("X")) +
             "04"
             "02000000030000000200000003000000"
             "01"
             "0100000001000000"
             "00"
             "01"
             "00"
             "01"
             "00"
             "00"},
    };
    for (const Case& c : cases) EXPECT_EQ(cell_bytes(c.record), c.expected) << c.why;
}

// Fingerprint of a one-sheet workbook made by `fill`.
Digest workbook_digest(const std::function<void(Sheet&)>& fill,
                       std::vector<DefinedName> names = {}) {
    // The sheet is built anew on each call, so two digests agree because of equal content and not
    // because one call reuses the other's cells.
    Sheet sheet = new_sheet(1, "Data");
    fill(sheet);
    return init_semantic_fingerprint(build({std::move(sheet)}, std::move(names))).digest;
}

TEST(Fingerprint, ContentChangesChangeIt) {
    // The edits below rely on these two cells: the number 1 in A1 and a formula in A2.
    auto base = [](Sheet& s) {
        s.set_cell(1, 1, number(1), {});
        s.set_cell(2, 1, formula("A1+1"), {});
    };
    const Digest reference = workbook_digest(base);
    EXPECT_EQ(workbook_digest(base), reference) << "stable";
    // The last field tells whether the edit must change the digest; the false cases matter as
    // much, since they show what must stay out of it.
    struct Case {
        const char* why;
        std::function<void(Sheet&)> edit;
        bool changes;
    };
    const Case cases[] = {
        {"formula text", [](Sheet& s) { s.set_cell(2, 1, formula("A1+2"), {}); }, true},
        {"literal value", [](Sheet& s) { s.set_cell(1, 1, number(2), {}); }, true},
        {"number format only",
         [](Sheet& s) {
             // The value stays 1, so the format alone has to account for the new digest.
             s.set_cell(1, 1, number(1), NumberFormat{std::nullopt, 14, NumberFormatKind::Date});
         },
         true},
        {"moved value",
         [](Sheet& s) {
             // The same value at another position: row and column are part of the hashed cell
             // record.
             s.remove_cell(1, 1);
             s.set_cell(1, 2, number(1), {});
         },
         true},
        {"zero sign",
         [](Sheet& s) {
             s.set_cell(1, 1, number(-0.0), {});
             // The cell ends with the base value again, so the overwritten one must leave no
             // trace.
             s.set_cell(1, 1, number(1), {});
         },
         false},
        {"rename", [](Sheet& s) { s.set_name(validate_sheet_name("Other").value()); }, true},
        {"visibility", [](Sheet& s) { s.set_visibility(SheetVisibility::VeryHidden); }, true},
        {"merged range", [](Sheet& s) { s.set_merged_ranges({rect(5, 1, 5, 2)}); }, true},
        {"table", [](Sheet& s) { s.set_tables({table(1, "T", rect(10, 1, 12, 2))}); }, true},
        {"hidden row", [](Sheet& s) { s.set_hidden_rows(RowSpans::of_rows({7})); }, true},
        {"hidden rows shown again",
         [](Sheet& s) {
             // The hidden-row block is written only when there are such rows, so hiding and
             // showing row 7 must give back the bytes of a sheet that never hid one.
             s.set_hidden_rows(RowSpans::of_rows({7}));
             s.set_hidden_rows({});
         },
         false},
        {"saved value of a formula",
         [](Sheet& s) {
             FormulaCell f;
             f.set_text("A1+1");
             // The text equals the base formula and only the saved result 99 is added, which the
             // cell record leaves out.
             f.set_source_value(SourceValueState::saved_value(CellValue::number(99)));
             s.set_cell(2, 1, CellContent::formula(f), {});
         },
         false},
    };
    for (const Case& c : cases) {
        // The edit runs on top of the base content, so each digest differs from the reference by
        // that one edit.
        Digest edited = workbook_digest([&](Sheet& s) {
            base(s);
            c.edit(s);
        });
        EXPECT_EQ(edited != reference, c.changes) << c.why;
    }
    // Names are hashed in list order, so the same two names swapped count as other content.
    EXPECT_NE(workbook_digest(base, {defined_name("a"), defined_name("b")}),
              workbook_digest(base, {defined_name("b"), defined_name("a")}))
        << "defined-name order";
}

TEST(Fingerprint, DefinedNamesAndTwoSheetLeaf) {
    Sheet first = new_sheet(1, "A");
    Sheet second = new_sheet(2, "B");
    const Digest d1 = fingerprint_sheet_content(first);
    const Digest d2 = fingerprint_sheet_content(second);
    WorkbookModel model =
        build({first, second}, {defined_name("Rate", 0, "0.5"), defined_name("Local", 2, "A1")});
    // Entries are keyed by sheet position, not by sheet id: a 16-byte key with the highest byte
    // first, so position 1 is fifteen zero bytes and then 01.
    const std::string leaf = "\x09" + le64(2) + std::string(16, '\0') + digest_bytes(d1) +
                             std::string(15, '\0') + "\x01" + digest_bytes(d2);
    EXPECT_EQ(radix_node_digest(model.sheet_store().root()), sha(leaf));
    // Each name is its text, a scope, its formula text and one more byte. Sheet id 0 is written as
    // a lone 00, while "Local" with id 2 gets 01 and the id in four bytes.
    const std::string input =
        bytes_of_hex("07 00 00 00 00 00 00") + le64(2) + digest_bytes(sha(leaf)) + le64(2) +
        text_form("Rate") + std::string(1, '\0') + text_form("0.5") + std::string(1, '\0') +
        text_form("Local") + "\x01" + le32(2) + text_form("A1") + std::string(1, '\0');
    EXPECT_EQ(fingerprint_workbook_semantics(model), sha(input));

    // Ids, names and sheet contents stay the same here; only the positions in the sheet store
    // change.
    WorkbookModel swapped =
        build({second, first}, {defined_name("Rate", 0, "0.5"), defined_name("Local", 2, "A1")});
    EXPECT_NE(init_semantic_fingerprint(swapped).digest, init_semantic_fingerprint(model).digest);
}

TEST(Fingerprint, RenamingAnEmptySheetChangesTheWorkbookFingerprint) {
    // The draft copies the snapshot's sheet record with its digest already cached; the
    // rename must not leave that digest behind.
    WorkbookModel model = build({new_sheet(1, "Data"), new_sheet(2, "Other")});
    // This call also fills the digest slots of the sheets inside the model, which the copies below
    // depend on.
    const Digest before = init_semantic_fingerprint(model).digest;
    WorkbookContent draft = draft_of(model);
    Sheet cached = *radix_get(model.sheet_store().root(), 0);
    // Without a cached digest in the copy the test would pass even if a rename failed to clear it.
    ASSERT_NE(cached.fingerprint_slot().get(), nullptr);
    draft.sheets[0] = cached;
    draft.sheets[0].set_name(validate_sheet_name("Renamed").value());
    // The last argument matches the id of the edited sheet, 1 here and 2 in the visibility part
    // below.
    WorkbookModel renamed = rebuild(model, std::move(draft), {1});
    EXPECT_NE(init_semantic_fingerprint(renamed).digest, before);

    // The same trap with the other sheet and another setter: visibility must clear the copied
    // digest too.
    WorkbookContent hidden = draft_of(model);
    hidden.sheets[1] = *radix_get(model.sheet_store().root(), 1);
    hidden.sheets[1].set_visibility(SheetVisibility::Hidden);
    EXPECT_NE(init_semantic_fingerprint(rebuild(model, std::move(hidden), {2})).digest, before);
}

TEST(Fingerprint, EqualContentThroughDifferentHistories) {
    Sheet forward = new_sheet(1, "Data");
    Sheet backward = new_sheet(1, "Data");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;
    for (std::uint32_t r = 1; r <= 30; ++r)
        for (std::uint32_t c = 1; c <= 20; ++c) cells.emplace_back(r, c);
    for (auto [r, c] : cells) forward.set_cell(r, c, number(r * c), {});
    // The second sheet is filled from the last cell to the first with zeros, plus temporary texts
    // 1000 rows further down, so its store grows along another path.
    for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
        backward.set_cell(it->first, it->second, number(0), {});
        backward.set_cell(it->first + 1000, it->second, text("temporary"), {});
    }
    // Now the zeros are overwritten with the final values and the texts removed, which leaves the
    // same 600 cells in both sheets.
    for (auto [r, c] : cells) {
        backward.set_cell(r, c, number(r * c), {});
        backward.remove_cell(r + 1000, c);
    }
    backward.recompute_used_range();
    EXPECT_EQ(init_semantic_fingerprint(build({forward})).digest,
              init_semantic_fingerprint(build({backward})).digest);
}

// Nodes of a store whose digest is not yet cached: exactly what the next fingerprint hashes.
template <class V>
int unhashed_nodes(const store::RadixNode<V>& node) {
    // Goes through the whole tree, also below nodes that have a digest, so an unhashed node under
    // a hashed one would be counted.
    int count = node.digest().get() == nullptr ? 1 : 0;
    for (const auto& child : node.children()) count += unhashed_nodes(*child);
    return count;
}

TEST(Fingerprint, OneCellEditRehashesOnePath) {
    Sheet sheet = new_sheet(1, "Data");
    {
        // The block ends the loader's life before the sheet is copied into a workbook.
        SheetCellLoader loader(sheet);
        for (std::uint32_t r = 1; r <= 200; ++r)
            for (std::uint32_t c = 1; c <= 50; ++c)
                ASSERT_TRUE(loader.insert_new_cell(r, c, number(r + c), {}));
    }
    WorkbookModel model = build({sheet, new_sheet(2, "Other")});
    const Digest before = init_semantic_fingerprint(model).digest;
    // The model's sheet and the local one share nodes, so hashing through the model has filled the
    // digests seen from here as well.
    EXPECT_EQ(unhashed_nodes(model.sheets()[0].cells().root()),
              unhashed_nodes(sheet.cells().root()));
    EXPECT_EQ(unhashed_nodes(model.sheet_store().root()), 0);

    WorkbookContent draft = draft_of(model);
    // The cell held 150 + 20 = 170; that number is written back at the end to undo the edit.
    draft.sheets[0].set_cell(150, 20, number(-1), {});
    const auto& edited_root = draft.sheets[0].cells().root();
    int depth = 0;
    // Follows the key of the edited cell down, taking at each branch the child for the digit at
    // that depth. The count of branches passed plus the leaf gives the nodes on the path, so a
    // depth of 2 means 3 unhashed nodes.
    for (const store::RadixNode<CellRecord>* node = &edited_root;; ++depth) {
        if (node->is_leaf()) break;
        std::uint8_t digit = store::radix_digit(SheetCellKey::encode(at(150, 20)), node->depth());
        node = &node->child(node->child_position(digit));
    }
    EXPECT_GE(depth, 1) << "10000 cells make a branch above the leaves";
    EXPECT_EQ(unhashed_nodes(edited_root), depth + 1) << "only the path to the edited leaf is new";

    WorkbookModel edited = rebuild(model, std::move(draft), {1});
    EXPECT_EQ(unhashed_nodes(edited.sheet_store().root()), 1) << "one new sheet-store leaf";
    const Digest after = init_semantic_fingerprint(edited).digest;
    EXPECT_NE(after, before);
    // One fingerprint request must leave no node of the edited store without a digest.
    EXPECT_EQ(unhashed_nodes(edited.sheets()[0].cells().root()), 0);

    // Undoing the edit gives the first fingerprint again.
    WorkbookContent undo = draft_of(edited);
    undo.sheets[0].set_cell(150, 20, number(170), {});
    EXPECT_EQ(init_semantic_fingerprint(rebuild(edited, std::move(undo), {1})).digest, before);
}

// The digest of a cell-store node hashed one node at a time from the record layouts, and
// the checks a first computation asks for it (one per node, one per child of a branch,
// one per leaf entry).
Digest reference_digest(const store::RadixNode<CellRecord>& node, int& checks) {
    ++checks;
    std::string bytes;
    fp::HashState state(&bytes);
    if (node.is_leaf()) {
        fp::write_byte(state, fp::CELL_LEAF_TAG);
        fp::write_u64(state, node.entries().size());
        for (const auto& entry : node.entries()) {
            ++checks;
            // The store holds only the key; row and column are decoded from it, since the record
            // is hashed with its position.
            const auto [row, column] = cell_position(entry.key);
            fingerprint_stored_cell(state, row, column, entry.value());
        }
        return sha(bytes);
    }
    std::vector<Digest> children;
    for (const auto& child : node.children()) {
        ++checks;
        children.push_back(reference_digest(*child, checks));
    }
    // A branch is its tag, its depth, the child count and then, for each child, the digit it sits
    // under and its digest.
    fp::write_byte(state, fp::CELL_BRANCH_TAG);
    fp::write_u64(state, node.depth());
    fp::write_u64(state, node.child_count());
    for (std::size_t i = 0; i < node.child_count(); ++i) {
        fp::write_byte(state, node.child_digit(i));
        fp::write_digest(state, children[i]);
    }
    return sha(bytes);
}

TEST(Fingerprint, ManyLeavesHashedTogetherMatchOneAtATime) {
    // Leaves of different sizes and contents (numbers, texts of growing length, formulas)
    // under several branches, so that the leaves are digested side by side in batches.
    auto fresh_sheet = [] {
        Sheet sheet = new_sheet(1, "Data");
        SheetCellLoader loader(sheet);
        for (std::uint32_t r = 1; r <= 3000; ++r) {
            (void)loader.insert_new_cell(r, 1, number(r), {});
            // Lengths run from 0 to 199; row 600 is divisible by both 3 and 200 and so gets an
            // empty text.
            if (r % 3 == 0) (void)loader.insert_new_cell(r, 2, text(std::string(r % 200, 'x')), {});
            if (r % 7 != 0)
                (void)loader.insert_new_cell(r, 3, formula("A" + std::to_string(r) + "*2"), {});
            // Six cells far to the right, at rows 500 to 3000, add keys well away from the first
            // three columns.
            if (r % 500 == 0) (void)loader.insert_new_cell(r, 900, number(-1), {});
        }
        loader.finish();
        return sheet;
    };
    const Sheet reference_sheet = fresh_sheet();
    int expected_checks = 0;
    const Digest expected = reference_digest(reference_sheet.cells().root(), expected_checks);
    // With a lone leaf as root there would be no batches to compare and no finished children to
    // keep after a cut.
    ASSERT_TRUE(reference_sheet.cells().root().is_branch());

    // Needs a sheet of its own with empty slots: a cached digest would be returned without the
    // checks that are counted here.
    const Sheet sheet = fresh_sheet();
    int asked = 0;
    auto count = [&] {
        ++asked;
        return false;
    };
    auto digest = radix_node_digest(sheet.cells().root(), CancellationCheck::from(count));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, expected);
    EXPECT_EQ(asked, expected_checks);
    EXPECT_EQ(unhashed_nodes(sheet.cells().root()), 0);

    // Cut at a check in the middle: the nodes finished before it keep their digests (and
    // only they), so the next computation asks exactly for the rest and still agrees.
    for (int stop : {2, expected_checks / 3, expected_checks - 1}) {
        const Sheet cut = fresh_sheet();
        int n = 0;
        // Answers true exactly once, at the chosen check, and the computation has to give up on
        // that single answer.
        auto at_stop = [&] { return ++n == stop; };
        EXPECT_FALSE(radix_node_digest(cut.cells().root(), CancellationCheck::from(at_stop)))
            << stop;
        int saved = 0;
        // A std::function, because the lambda has to call itself by name.
        std::function<void(const store::RadixNode<CellRecord>&)> count_saved =
            [&](const auto& node) {
                for (const auto& child : node.children()) {
                    if (child->digest().get() == nullptr) {
                        count_saved(*child);
                        continue;
                    }
                    // Stops at the topmost finished node: the call compares its digest and adds
                    // the checks of its whole subtree to the saved ones, so going further down
                    // would count them twice.
                    EXPECT_EQ(*child->digest().get(), reference_digest(*child, saved)) << stop;
                }
            };
        EXPECT_EQ(cut.cells().root().digest().get(), nullptr) << stop;
        count_saved(cut.cells().root());
        int rest = 0;
        auto count_rest = [&] {
            ++rest;
            return false;
        };
        auto again = radix_node_digest(cut.cells().root(), CancellationCheck::from(count_rest));
        ASSERT_TRUE(again) << stop;
        EXPECT_EQ(*again, expected) << stop;
        // The parent's own check for a finished child is not among the saved ones, as the next run
        // asks it again before finding the digest.
        EXPECT_EQ(rest, expected_checks - saved) << stop;
    }
}

TEST(Fingerprint, CancellableAndPlainFormsAgree) {
    // Each model gets cells of its own: models sharing cell-store nodes share their digests.
    auto fresh_model = [] {
        Sheet sheet = new_sheet(1, "Data");
        for (std::uint32_t r = 1; r <= 600; ++r)
            sheet.set_cell(r, 1, text(std::string(r, 'x')), {});
        // Table, sort state, merged range and defined name are there so that both forms also have
        // to agree on the parts outside the cell store.
        Table t = table(9, "Tbl", rect(1, 3, 4, 4));
        t.sort_state = SortState{.range = rect(2, 3, 4, 4),
                                 .case_sensitive = false,
                                 .column_sort = false,
                                 .sort_method = std::nullopt,
                                 .conditions = {SortCondition{.range = rect(2, 3, 4, 3)}}};
        sheet.set_tables({t});
        sheet.set_merged_ranges({rect(7, 7, 8, 8)});
        return build({std::move(sheet)}, {defined_name("n")});
    };
    const WorkbookModel plain_model = fresh_model();
    const Digest plain = fingerprint_workbook_semantics(plain_model);

    int asked = 0;
    auto count = [&] {
        ++asked;
        return false;
    };
    const WorkbookModel model = fresh_model();
    auto checked = fingerprint_workbook_semantics(model, CancellationCheck::from(count));
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, plain);
    // The 600 cells alone account for one check each, and the nodes add more.
    EXPECT_GT(asked, 600);

    // Cancel at each of the first questions and at the last: nothing is stored for the
    // cut objects, and a later plain computation still agrees.
    for (int stop : {1, 2, 3, 50, asked}) {
        const WorkbookModel fresh = fresh_model();
        int n = 0;
        auto at_stop = [&] { return ++n == stop; };
        auto cancelled = fresh.semantic_fingerprint_cancellable(CancellationCheck::from(at_stop));
        EXPECT_FALSE(cancelled) << stop;
        // The model's slot must stay empty after a cut, or a later request could take an
        // unfinished digest for the answer.
        EXPECT_EQ(fresh.semantic_fingerprint_slot().get(), nullptr);
        EXPECT_EQ(init_semantic_fingerprint(fresh).digest, plain) << stop;
    }

    // A request cancelled before it starts gets the cached digest, or Cancelled.
    auto always = [] { return true; };
    const WorkbookModel cold = fresh_model();
    EXPECT_FALSE(cold.semantic_fingerprint_cancellable(CancellationCheck::from(always)));
    const Digest warm = init_semantic_fingerprint(cold).digest;
    // The callback would cancel at the first question, so getting a digest shows that the slot is
    // looked at before anything is asked.
    EXPECT_EQ(cold.semantic_fingerprint_for_targets(CancellationCheck::from(always)), warm);
    EXPECT_EQ(radix_node_digest(cold.sheet_store().root(), CancellationCheck::from(always)),
              radix_node_digest(cold.sheet_store().root()));
}

}  // namespace

namespace {

TEST(Fingerprint, ConcurrentFirstRequestsAgree) {
    Sheet sheet = gridmint::workbook::testing::new_sheet(1, "Data");
    for (std::uint32_t r = 1; r <= 2000; ++r)
        sheet.set_cell(r, 1 + r % 7, gridmint::workbook::testing::number(r), {});
    const WorkbookModel model = gridmint::workbook::testing::build({std::move(sheet)});
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves; no lock is needed.
    std::vector<Digest> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = init_semantic_fingerprint(model).digest; });
    // The results may be read only after every join, which makes the threads' writes visible here.
    for (auto& thread : threads) thread.join();
    for (const Digest& digest : seen) EXPECT_EQ(digest, seen[0]);
    // Whichever thread stored its result, the slot must hold the digest that all four returned.
    EXPECT_EQ(*model.semantic_fingerprint_slot().get(), seen[0]);
}

}  // namespace
