#include "interop/service/edit.hpp"

#include <gtest/gtest.h>

#include "workbook/workbook_fixtures.hpp"

namespace gridmint::interop::service::edit {
namespace {

namespace wb = workbook;

TEST(EditService, StoredCellExistsBeforeAClear) {
    SessionState state = new_session_state();
    wb::Sheet sheet = wb::testing::new_sheet(1, "Sheet1");
    sheet.set_cell(2, 2, wb::testing::number(1), {});
    state.session.workbook = std::make_shared<const wb::WorkbookModel>(wb::testing::build({std::move(sheet)}));
    EXPECT_TRUE(stored_cell_exists(state, "SHEET1", "b2"));
    EXPECT_FALSE(stored_cell_exists(state, "Sheet1", "A1"));
    EXPECT_FALSE(stored_cell_exists(state, "Missing", "B2"));
    EXPECT_FALSE(stored_cell_exists(state, "Sheet1", "$B$2"));
}

TEST(EditService, APreviewSurvivesOnlyAnEditThatLeavesTheRevision) {
    SessionState state = new_session_state();
    state.preview = PublishedPreview{1};
    EditReceiptDto unchanged;
    unchanged.base_revision = unchanged.result_revision = 4;
    after_installed_edit(state, unchanged);
    EXPECT_TRUE(state.preview);
    EditReceiptDto moved;
    moved.base_revision = 4;
    moved.result_revision = 5;
    after_installed_edit(state, moved);
    EXPECT_FALSE(state.preview);
}

}  // namespace
}  // namespace gridmint::interop::service::edit
