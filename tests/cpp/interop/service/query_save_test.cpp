/*
 * Drives the read and save sides of the interop service against sessions held in memory. A session
 * comes from new_session_state, from a hand-built workbook placed in its draft, or from the bytes
 * of a small package, and the queries then read ranges, a summary or the delta feed from it.
 * Saving depends on order: a calculation has to be installed for the workbook now in the draft,
 * and an edit makes it necessary to install one again. Failures are compared by their code
 * strings, so changing such a string breaks these tests.
 */
#include "interop/service/edit.hpp"
#include "interop/service/query.hpp"
#include "interop/service/save.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "workbook/workbook_fixtures.hpp"
#include "xlsx/test_zip.hpp"

namespace gridmint::interop::service {
namespace {

namespace wb = workbook;
namespace cs = calculation::store;

// Replaces the draft workbook of a fresh session and leaves the rest of the session as created.
// The model is held through a pointer to const, so a test that needs another workbook swaps the
// pointer instead of changing the model in place.
SessionState state_with(wb::WorkbookModel model) {
    SessionState state = new_session_state();
    state.session.draft.workbook = std::make_shared<const wb::WorkbookModel>(std::move(model));
    return state;
}

// Stores two cells at opposite corners, A1 and C2 (set_cell takes the row first, so 2, 3 is C2).
// The four positions between them stay unstored, which lets the tests tell range size from cell
// count.
SessionState grid_state() {
    wb::Sheet sheet = wb::testing::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wb::testing::number(1), {});
    sheet.set_cell(2, 3, wb::testing::formula("A1+1"), {});
    return state_with(wb::testing::build({std::move(sheet)}));
}

// The store is assembled against the workbook that is in the draft at the time of the call, so
// call this after the draft is set and again after each change to it. The empty defaults are
// enough for a workbook without formulas.
void install_calculation(SessionState& state, cs::CellMap<cs::CalculatedResult> results = {},
                         cs::CellMap<cs::CalculatedCell> cells = {}) {
    state.session.installed_calculation =
        cs::assemble_calculation_store(std::move(results), std::move(cells), {},
                                       *state.session.draft.workbook, {},
                                       calculation::CancellationCheck::never())
            .value();
}

// Keeps the page's own order, so comparing the result checks the order of the cells as well as
// which ones are present.
std::vector<std::string> addresses(const ReadRangePageDto& page) {
    std::vector<std::string> out;
    for (const auto& cell : page.cells) out.push_back(cell.address);
    return out;
}

TEST(ReadRange, RowMajorPagesAndOffsets) {
    SessionState state = grid_state();
    auto page = query::read_range(state, {"Sheet1", "A1", "C2"});
    ASSERT_TRUE(page);
    // Two rows by three columns give 6; positions without a stored cell are counted and returned
    // too.
    EXPECT_EQ(page->total_cells, 6u);
    EXPECT_EQ(addresses(*page), (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "C2"}));
    EXPECT_FALSE(page->next_offset);
    // C2 is at index 5 in row-major order: one full row of 3, plus 2 columns. The formula was
    // stored without its equals sign and is read back with one.
    EXPECT_EQ(page->cells[5].formula, "=A1+1");

    // A page that starts inside a row and wraps onto the next, of a range right of column A.
    auto inner = query::read_range(state, {"Sheet1", "B1", "C2", 1, 2});
    ASSERT_TRUE(inner);
    EXPECT_EQ(addresses(*inner), (std::vector<std::string>{"C1", "B2"}));
    // Row by row the range is B1, C1, B2, C2. Offset 1 with a page size of 2 takes C1 and B2, and
    // the next page starts at 1 + 2 = 3.
    EXPECT_EQ(inner->next_offset, 3u);
    // The page size of 5 is larger than the single cell left after offset 3; the page is cut short
    // without an error.
    auto last = query::read_range(state, {"Sheet1", "B1", "C2", 3, 5});
    ASSERT_TRUE(last);
    EXPECT_EQ(addresses(*last), (std::vector<std::string>{"C2"}));
    EXPECT_EQ(last->cells[0].formula, "=A1+1");

    // An offset equal to the total of 6 is still valid and gives an empty last page; 7 is the
    // first one refused.
    auto end = query::read_range(state, {"Sheet1", "A1", "C2", 6});
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->cells.empty());
    EXPECT_FALSE(end->next_offset);
    EXPECT_EQ(query::read_range(state, {"Sheet1", "A1", "C2", 7}).error().code,
              "interop.page.offset_out_of_range");
    // The offset is judged before the page size.
    EXPECT_EQ(query::read_range(state, {"Sheet1", "A1", "C2", 7, 10001}).error().code,
              "interop.page.offset_out_of_range");

    // Follows next_offset until it is absent. No page size is given, so the loop also fixes the
    // default of 1000: 25 columns by 100 rows are read as 1000, 1000 and 500 cells.
    std::vector<std::optional<std::uint64_t>> next;
    std::uint64_t offset = 0;
    while (true) {
        auto part = query::read_range(state, {"Sheet1", "A1", "Y100", offset});  // 2500 cells
        ASSERT_TRUE(part);
        next.push_back(part->next_offset);
        // Leaves before the size check, because the last page holds only the remaining 500 cells.
        if (!part->next_offset) break;
        EXPECT_EQ(part->cells.size(), 1000u);
        offset = *part->next_offset;
    }
    EXPECT_EQ(next, (std::vector<std::optional<std::uint64_t>>{1000, 2000, std::nullopt}));

    // CV is column 100, so this range has exactly 10000 cells and fills the largest page allowed.
    // The next request has offset 0, which is in range, so its refusal comes from the page size of
    // 10001 alone.
    EXPECT_EQ(query::read_range(state, {"Sheet1", "A1", "CV100", 0, 10000}).value().cells.size(),
              10000u);
    EXPECT_EQ(query::read_range(state, {"Sheet1", "A1", "CV101", 0, 10001}).error().code,
              "interop.page.limit_exceeded");
}

TEST(ReadRange, ResolutionOrder) {
    SessionState state = grid_state();
    // Sheet names and column letters are matched without regard to case, and the page reports the
    // workbook's own spelling rather than the caller's.
    auto resolved = query::read_range(state, {"sheet1", "a1", "b2"});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->sheet, "Sheet1");
    EXPECT_EQ(resolved->start, "A1");
    EXPECT_EQ(resolved->end, "B2");
    // A reversed range is refused and not swapped. XFE is one column past XFD, the last column of
    // an xlsx sheet, and row 0 lies before the first row. Addresses with dollar signs are not
    // accepted here.
    struct Case {
        ReadRangeRequest request;
        const char* code;
    } cases[] = {
        {{"Other", "A1", "B2"}, "interop.sheet.not_found"},
        {{"sheet1", "b2", "a1"}, "validation.range_start_after_end"},
        {{"Sheet1", "A0", "B2"}, "validation.row_out_of_range"},
        {{"Sheet1", "A1", "XFE1"}, "validation.column_out_of_range"},
        {{"Sheet1", "$A$1", "B2"}, "validation.cell_address_invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(query::read_range(state, c.request).error().code, c.code);
}

TEST(ReadRange, CalculatedResultsOnlyFromTheCurrentRevision) {
    SessionState state = grid_state();
    // The key is sheet id, row, column, so this is C2 on the sheet that grid_state created with id
    // 1.
    cs::CellKey c2{1, 2, 3};
    install_calculation(state, {{c2, wb::CellValue::number(2)}},
                        {{c2, cs::CalculatedCell::direct(wb::CellValue::number(2))}});
    auto current = query::read_range(state, {"Sheet1", "C2", "C2"});
    ASSERT_TRUE(current->cells[0].calculated);

    // A newer workbook revision: the installed results no longer apply.
    wb::WorkbookContent content = wb::testing::draft_of(*state.session.draft.workbook);
    // The content is passed on unedited and the revision is set one higher, so the result
    // disappears below because of the revision and not because a cell changed.
    auto newer = wb::testing::rebuild(*state.session.draft.workbook, std::move(content), {1});
    newer.set_semantic_revision(state.session.draft.workbook->semantic_revision() + 1);
    state.session.draft.workbook = std::make_shared<const wb::WorkbookModel>(std::move(newer));
    auto stale = query::read_range(state, {"Sheet1", "C2", "C2"});
    // The old store is still installed in the session; the query leaves its result out, while the
    // formula still comes from the draft.
    EXPECT_FALSE(stale->cells[0].calculated);
    EXPECT_EQ(stale->cells[0].formula, "=A1+1");
}

TEST(Summary, CreatedAndOpenedWorkbooks) {
    WorkbookSummaryDto created = query::summary(new_session_state());
    EXPECT_EQ(created.document_kind, "new_xlsx");
    EXPECT_FALSE(created.document_backed);
    EXPECT_EQ(created.date_system, "excel_1900");
    EXPECT_EQ(created.fingerprint.schema_version, 7);
    // 32 digest bytes written as two hex digits each give 64 characters, and the search below
    // admits lower case only.
    EXPECT_EQ(created.fingerprint.digest_hex.size(), 64u);
    EXPECT_EQ(created.fingerprint.digest_hex.find_first_not_of("0123456789abcdef"),
              std::string::npos);
    ASSERT_EQ(created.sheets.size(), 1u);
    EXPECT_EQ(created.sheets[0].visibility, "visible");
    // A sheet without stored cells has no used range at all, not an empty one.
    EXPECT_FALSE(created.sheets[0].used_range);

    // The second argument is the largest archive accepted, in bytes; 268435456 is 256 MiB.
    auto opened = open_workbook_bytes(test::minimal_package().bytes(), 268435456);
    ASSERT_TRUE(opened);
    WorkbookSummaryDto read = query::summary(*opened);
    EXPECT_EQ(read.document_kind, "xlsx");
    EXPECT_TRUE(read.document_backed);

    WorkbookSummaryDto grid = query::summary(grid_state());
    // The used range is the box around the stored cells and so covers six positions, while the
    // cell count covers only the two that are stored.
    EXPECT_EQ(grid.sheets[0].used_range, "A1:C2");
    EXPECT_EQ(grid.sheets[0].cell_count, 2u);
}

TEST(ChangesSince, PagesOfTheFeed) {
    SessionState state = new_session_state();
    // A page size of 0 on an empty history is a valid request and returns an empty page.
    auto fresh = query::changes_since(state, 0, 0);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->requested_cursor, 0u);
    EXPECT_TRUE(fresh->deltas.empty());
    EXPECT_FALSE(fresh->next_cursor);
    // The page size is checked even though the history holds nothing to return; 101 is one above
    // the limit.
    auto too_big = query::changes_since(state, 0, 101);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code, "session.delta_page_limit_exceeded");
    EXPECT_EQ(too_big.error().message, "calculation delta page exceeds the configured limit");
    EXPECT_EQ(too_big.error().details.detail, "requested=101, limit=100");
    EXPECT_EQ(too_big.error().kind, InteropErrorKind::State);

    // Appends cursors 1 to 3 in rising order, each delta reporting a change to A1 of sheet 1.
    for (std::uint64_t cursor = 1; cursor <= 3; ++cursor) {
        calculation::pipeline::CalculationDelta delta;
        delta.cursor = cursor;
        delta.changed_cells.push_back(
            {{1, 1, 1}, cs::CalculatedCell::direct(wb::CellValue::number(1))});
        state.session.delta_history.append(std::move(delta));
    }
    auto page = query::changes_since(state, 0, 2);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->deltas.size(), 2u);
    // Deltas 1 and 2 fill the page and 3 is left over, so next_cursor is the cursor of the last
    // delta returned.
    EXPECT_EQ(page->next_cursor, 2u);
    EXPECT_EQ(page->deltas[1].delta->cursor, 2u);
    // The conversion is handed the page entry and no session, so the entry has to carry what is
    // needed to turn the key 1, 1, 1 into a sheet name and an address.
    const CalculationReportDto first = calculation_report_to_dto(page->deltas[0]);
    EXPECT_EQ(first.changed_cells[0].cell, (CellRefDto{1, "Sheet1", "A1"}));
    EXPECT_EQ(first.changed_cells[0].origin.kind, "direct_formula");
}

// Gives each test an empty directory. The process id in the name keeps test processes running at
// the same time apart, and clearing before creating removes what an earlier run with the same id
// may have left.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("gridmint-interop-save-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(SaveTest, RequiresACalculationOfTheCurrentRevision) {
    SessionState state = new_session_state();
    // The check alone, the byte writer and the path writer must all refuse with the same code. The
    // path writer must do so before it creates a file, which is checked after the loop.
    for (auto code : {require_calculated_revision(state).error().code,
                      package_to_bytes(state, false, false).error().code,
                      save_workbook_path(state, dir_ / "a.xlsx", false, false).error().code})
        EXPECT_EQ(code, "interop.calculation.required");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.xlsx"));

    // An empty store counts as a calculation here because the new workbook has no formulas to
    // calculate.
    install_calculation(state);
    auto summary = require_calculated_revision(state);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->formula_count, 0u);
    auto bytes = package_to_bytes(state, false, false);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_FALSE(bytes->bytes.empty());
    EXPECT_EQ(bytes->report.policy, "require_complete");
    EXPECT_TRUE(bytes->report.complete);
    EXPECT_EQ(bytes->report.output_sha256.size(), 64u);
    // What was written opens again.
    EXPECT_TRUE(open_workbook_bytes(bytes->bytes, 268435456));
}

TEST_F(SaveTest, DestinationRules) {
    SessionState state = new_session_state();
    install_calculation(state);
    // A missing extension is refused in the same way as a wrong one.
    for (const char* name : {"book.xlsm", "book"}) {
        auto mismatch = save_workbook_path(state, dir_ / name, false, false);
        ASSERT_FALSE(mismatch);
        EXPECT_EQ(mismatch.error().code, "xlsx.write.output_kind_mismatch");
        EXPECT_EQ(mismatch.error().kind, InteropErrorKind::Write);
        EXPECT_EQ(mismatch.error().details.detail,
                  "destination extension does not match the document package kind");
    }
    // The extension is compared without regard to case. Setting the first flag gives this policy
    // in the report, where the byte writer with both flags clear reports require_complete.
    auto saved = save_workbook_path(state, dir_ / "book.XLSX", true, false);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->policy, "invalidate_unavailable");

    { std::ofstream(dir_ / "existing.xlsx") << "keep"; }
    // The temporary stream above closes at the end of its statement, so its four bytes are on disk
    // before the save looks at the destination. They must still be there after the refusal.
    auto exists = save_workbook_path(state, dir_ / "existing.xlsx", false, false);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().code, "xlsx.write.destination_exists");
    EXPECT_EQ(std::filesystem::file_size(dir_ / "existing.xlsx"), 4u);
    // The last flag allows an existing file to be replaced; a size above four bytes shows that it
    // was.
    EXPECT_TRUE(save_workbook_path(state, dir_ / "existing.xlsx", false, true));
    EXPECT_GT(std::filesystem::file_size(dir_ / "existing.xlsx"), 4u);
}

TEST_F(SaveTest, AnOpenedWorkbookIsWrittenByPatchingItsPackage) {
    auto opened = open_workbook_bytes(test::minimal_package().bytes(), 268435456);
    ASSERT_TRUE(opened);
    // Refers to the session inside opened, so the edit and the saves below all act on that one
    // session.
    SessionState& state = *opened;
    install_calculation(state);
    auto unedited = package_to_bytes(state, false, false);
    ASSERT_TRUE(unedited) << unedited.error().message;
    EXPECT_TRUE(open_workbook_bytes(unedited->bytes, 268435456));

    // The edit gives the draft a newer workbook, so the calculation installed above no longer
    // counts and the next write is refused until another is installed.
    ASSERT_TRUE(edit::set_cell_value(state, "Sheet1", "C3",
                                     WritableCellValueDto{CellValueDto::Text{"patched"}}));
    EXPECT_EQ(package_to_bytes(state, false, false).error().code, "interop.calculation.required");
    install_calculation(state);
    auto edited = package_to_bytes(state, false, false);
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_FALSE(edited->report.changed_parts.empty());
    auto reopened = open_workbook_bytes(edited->bytes, 268435456);
    ASSERT_TRUE(reopened);
    // Reads the value through a second session opened from the written bytes, so it can only have
    // come from the package.
    EXPECT_EQ(query::read_range(*reopened, {"Sheet1", "C3", "C3"})->cells[0].source_value,
              CellValueDto{CellValueDto::Text{"patched"}});

    // The package keeps its kind: an xlsx package is not saved under .xlsm.
    EXPECT_EQ(save_workbook_path(state, dir_ / "book.xlsm", false, false).error().code,
              "xlsx.write.output_kind_mismatch");
    EXPECT_TRUE(save_workbook_path(state, dir_ / "book.xlsx", false, false));
}

TEST(SaveLimits, TheServiceLimitsAreFixed) {
    // The values are compared by position, so swapping two limits fails as surely as changing one.
    const std::array<std::uint64_t, 21> expected = {
        1073741824, 10000,      1073741824, 2147483648, 2147483648, 128,     1024,
        20000000,   20000000,   20000000,   2000000,    268435456,  100000,  100000,
        2147483648, 1073741824, 32768,      2000000,    2000000,    1048576, 268435456};
    EXPECT_EQ(service_write_limits().values(), expected);
    EXPECT_EQ(service_read_limits().values()[0], 1073741824u);
    EXPECT_EQ(service_read_limits().values()[26], 268435456u);
    // The service reads with the reader's default limits, so a change to those defaults changes
    // the service too.
    EXPECT_EQ(service_read_limits(), xlsx::reader::XlsxReadLimits{});
}

}  // namespace
}  // namespace gridmint::interop::service
