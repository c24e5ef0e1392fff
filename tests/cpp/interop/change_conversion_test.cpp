/*
 * Tests the conversion of change DTOs into edit operations against a workbook with sheets 1 and 7.
 * A list is converted in order, so sheets added or renamed earlier in it decide what later names
 * resolve to, and the first failure refuses the whole list. The helpers build changes and reduce a
 * result to a short string or code, which the case tables compare. The later tests mix workbook
 * and table changes in one batch and check their order, the precedence of errors, and
 * cancellation.
 */
#include "interop/change_conversion.hpp"

#include <gtest/gtest.h>

#include "workbook/workbook_fixtures.hpp"

namespace gridmint::interop {
namespace {

namespace wb = workbook;
using C = WorkbookChangeDto;
using T = TableChangeV2Dto;
using V = WritableCellValueDto;
using Op = EditOperation;
namespace op = draft::batch::op;

// The gap between the ids matters: the next predicted id is one above the highest, 8, which
// neither the sheet count nor the first free id would give.
wb::WorkbookModel sheets_1_and_7() {
    return wb::testing::build(
        {wb::testing::new_sheet(1, "Sheet1"), wb::testing::new_sheet(7, "Data7")});
}

C set_value(std::string sheet, std::string address = "A1") {
    return C{C::SetValue{std::move(sheet), std::move(address), V{V::Number{1}}}};
}
C add_sheet(std::string name) {
    return C{C::AddSheet{std::move(name)}};
}
C rename_sheet(std::string sheet, std::string name) {
    return C{C::RenameSheet{std::move(sheet), std::move(name)}};
}
C set_formula(std::string formula, std::optional<std::string> range = std::nullopt,
              std::string address = "B2") {
    return C{C::SetFormula{"Sheet1", std::move(address), std::move(formula), std::move(range)}};
}

// Reads the sheet id of whichever operation the variant holds. Operations without a sheet_id
// member, such as AddSheet, give 0, an id that no expectation here uses.
std::uint32_t sheet_of(const Op& op) {
    return std::visit(
        [](const auto& o) -> std::uint32_t {
            if constexpr (requires { o.sheet_id; }) return o.sheet_id;
            return 0;
        },
        op);
}

// Converts against a fresh workbook and returns "<converted>" on success. On failure it returns
// the code, followed by a colon and the detail if the error has one, so a bare code in a case
// table also asserts that there is no detail.
std::string failure_of(std::vector<C> changes) {
    auto converted = convert_workbook_changes(sheets_1_and_7(), std::move(changes));
    if (converted) return "<converted>";
    return converted.error().code +
           (converted.error().details.detail ? ": " + *converted.error().details.detail : "");
}

// The highest id is 7, so "Data" becomes 8 and "More" becomes 9. Later names match without regard
// to case, and "data7" still finds the existing sheet 7.
TEST(ChangeConversion, AddedSheetsGetPredictedIdsAndAreAddressableByName) {
    auto converted = convert_workbook_changes(
        sheets_1_and_7(), {add_sheet("Data"), set_value("DATA"), add_sheet("More"),
                           set_value("more"), set_value("data7")});
    ASSERT_TRUE(converted) << converted.error().code;
    ASSERT_EQ(converted->size(), 5u);
    // The operation carries the name as typed together with its lower-case form.
    EXPECT_EQ((*converted)[0], (Op{op::AddSheet{"Data", "data"}}));
    EXPECT_EQ(sheet_of((*converted)[1]), 8u);
    EXPECT_EQ(sheet_of((*converted)[3]), 9u);
    EXPECT_EQ(sheet_of((*converted)[4]), 7u);

    // A name resolved before a rename and an addition names the sheet the addition made.
    auto renamed = convert_workbook_changes(
        sheets_1_and_7(), {set_value("Sheet1"), rename_sheet("Sheet1", "Old"), add_sheet("Sheet1"),
                           set_value("Sheet1"), set_value("old")});
    ASSERT_TRUE(renamed) << renamed.error().code;
    // The first "Sheet1" is sheet 1. After the rename that name is free, the added sheet takes it
    // with id 8, and "old" now leads to sheet 1. A lookup remembered from the first change would
    // wrongly give 1 for the fourth.
    EXPECT_EQ(sheet_of((*renamed)[0]), 1u);
    EXPECT_EQ(sheet_of((*renamed)[3]), 8u);
    EXPECT_EQ(sheet_of((*renamed)[4]), 1u);

    wb::WorkbookModel empty = wb::testing::build({});
    auto first = convert_workbook_changes(empty, {add_sheet("A"), set_value("a")});
    ASSERT_TRUE(first);
    // With no sheets to count from, prediction starts at 1.
    EXPECT_EQ(sheet_of((*first)[1]), 1u);

    // This id is the largest a 32-bit unsigned integer holds, so there is no next id to predict.
    // Conversion has to report that instead of wrapping round to 0.
    wb::WorkbookModel full = wb::testing::build({wb::testing::new_sheet(4294967295u, "Last")});
    auto exhausted = convert_workbook_changes(full, {add_sheet("Any")});
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().code, "interop.sheet.id_exhausted");
    EXPECT_EQ(exhausted.error().kind, InteropErrorKind::State);
}

// Each case starts again from sheets 1 and 7. A sheet may be renamed to its own name, even in
// other letter case, but not to another sheet's name. A name given up by a rename stops resolving
// at once and can be reused by an addition. Names may have 31 characters but not 32, and an
// apostrophe is refused at the start but accepted inside. In the last case the missing sheet is
// reported because it comes before the bad date system.
TEST(ChangeConversion, SheetNamesWithinOneList) {
    struct Case {
        std::vector<C> changes;
        const char* result;
    } cases[] = {
        {{add_sheet("Data"), add_sheet("data")},
         "interop.change.invalid: added sheet name is already present"},
        {{add_sheet("sheet1")}, "interop.change.invalid: added sheet name is already present"},
        {{rename_sheet("Sheet1", "SHEET1")}, "<converted>"},
        {{rename_sheet("Sheet1", "Sheet1")}, "<converted>"},
        {{rename_sheet("Sheet1", "Summary"), set_value("Sheet1")},
         "interop.sheet.not_found: Sheet1"},
        {{set_value("Sheet1"), rename_sheet("Sheet1", "Summary"), set_value("Sheet1")},
         "interop.sheet.not_found: Sheet1"},
        {{rename_sheet("Sheet1", "Summary"), add_sheet("Sheet1"), set_value("summary")},
         "<converted>"},
        {{rename_sheet("Sheet1", "data7")},
         "interop.change.invalid: renamed sheet name is already present"},
        {{rename_sheet("Missing", "X")}, "interop.sheet.not_found: Missing"},
        {{add_sheet(std::string(31, 'a'))}, "<converted>"},
        {{add_sheet(std::string(32, 'a'))}, "validation.sheet_name_too_long"},
        {{add_sheet("'quoted")}, "validation.sheet_name_apostrophe_boundary"},
        {{add_sheet("it's")}, "<converted>"},
        {{add_sheet("a/b")}, "validation.sheet_name_invalid_character"},
        {{add_sheet("")}, "validation.sheet_name_empty"},
        {{set_value("Missing"), C{C::SetDateSystem{"excel_1905"}}},
         "interop.sheet.not_found: Missing"},
    };
    // Not const, because each case's change list is moved into the conversion.
    for (auto& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(failure_of(std::move(c.changes)), c.result);
    }
}

// Several cases hold two faults to fix which is reported first. For a number format the kind is
// checked before the sheet, but for visibility the sheet comes before the word. A defined name
// checks its sheet, then its formula, then the name itself. The words are matched with exact case,
// so "Hidden", "Automatic" and "Excel_1904" are refused.
TEST(ChangeConversion, FormulasRangesAndWords) {
    struct Case {
        C change;
        const char* result;
    } cases[] = {
        {set_formula("="), "validation.formula_empty"},
        {set_formula("=   "), "validation.formula_empty"},
        {set_formula("=\xC2\xA0"), "validation.formula_empty"},
        {set_formula("A1+1"), "validation.user_formula_missing_leading_equals"},
        {set_formula(""), "validation.user_formula_missing_leading_equals"},
        {set_formula("==A1"), "validation.xlsx_formula_has_leading_equals"},
        {set_formula("= =A1"), "<converted>"},
        {set_formula("=SEQUENCE(3)", "B2"), "<converted>"},
        {set_formula("=SEQUENCE(3)", "B2:D9"), "<converted>"},
        {set_formula("=SEQUENCE(3)", "A1:D9"), "validation.range_start_after_end"},
        {set_formula("=SEQUENCE(3)", "D9:B2"), "validation.range_start_after_end"},
        {set_formula("=SEQUENCE(3)", "B2:C3:D4"), "validation.cell_address_invalid"},
        {set_formula("=1", std::nullopt, "A0"), "validation.row_out_of_range"},
        {C{C::SetNumberFormat{"Sheet1", "A1", 164, std::nullopt, "general"}},
         "validation.built_in_number_format_id"},
        {C{C::SetNumberFormat{"Sheet1", "A1", 163, "0.0", "number"}},
         "validation.custom_number_format_id"},
        {C{C::SetNumberFormat{"Sheet1", "A1", 200, "", "number"}},
         "validation.number_format_code_empty"},
        {C{C::SetNumberFormat{"Sheet1", "A1", 0, std::nullopt, "general"}}, "<converted>"},
        {C{C::SetNumberFormat{"Missing", "A1", 0, std::nullopt, "General"}},
         "interop.change.invalid: format_kind is not recognized"},
        {C{C::SetSheetVisibility{"Missing", "Hidden"}}, "interop.sheet.not_found: Missing"},
        {C{C::SetSheetVisibility{"Sheet1", "Hidden"}},
         "interop.change.invalid: visibility is not recognized"},
        {C{C::SetSheetVisibility{"Sheet1", "very_hidden"}}, "<converted>"},
        {C{C::SetCalculationHints{"Automatic", {}, {}, {}, {}}},
         "interop.change.invalid: calculation mode is not recognized"},
        {C{C::SetCalculationHints{}}, "<converted>"},
        {C{C::SetDateSystem{"excel_1904"}}, "<converted>"},
        {C{C::SetDateSystem{"Excel_1904"}},
         "interop.change.invalid: date_system must be excel_1900 or excel_1904"},
        {C{C::SetDefinedName{"bad\x01", "Missing", "nope", false}},
         "interop.sheet.not_found: Missing"},
        {C{C::SetDefinedName{"bad\x01", "Sheet1", "nope", false}},
         "validation.user_formula_missing_leading_equals"},
        {C{C::SetDefinedName{"bad\x01", "Sheet1", "=1", false}},
         "validation.defined_name_control_character"},
        {C{C::SetDefinedName{std::string(256, 'n'), std::nullopt, "=1", false}},
         "validation.defined_name_too_long"},
        {C{C::SetDefinedName{"", std::nullopt, "=1", false}}, "validation.defined_name_empty"},
        {C{C::RemoveDefinedName{"", std::nullopt}}, "<converted>"},
        {C{C::RemoveDefinedName{"x", "Missing"}}, "interop.sheet.not_found: Missing"},
        {C{C::SetValue{"Sheet1", "A1", V{V::Error{"#div/0!"}}}},
         "interop.value.excel_error_invalid: #div/0!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.result);
        // Each change is converted as a list of one, so no earlier change can influence the
        // result.
        EXPECT_EQ(failure_of({std::move(c.change)}), c.result);
    }
}

TEST(ChangeConversion, ConvertedOperationsCarryTheirFields) {
    auto converted = convert_workbook_changes(
        sheets_1_and_7(),
        {set_formula("= A1 ", "b2:b9"), C{C::SetDefinedName{"Total", "data7", "=SUM(A:A)", true}},
         C{C::SetCalculationHints{"manual", 5u, true, std::nullopt, false}}});
    ASSERT_TRUE(converted) << converted.error().code;
    auto spill = std::get<op::SetDynamicRangeFormula>((*converted)[0]);
    // Only the equals sign is dropped; the spaces around the text are kept.
    EXPECT_EQ(spill.formula, " A1 ");
    // The range was given in lower case and ends at row 9, column 2, which is B9.
    EXPECT_EQ(spill.dynamic_range.end(), wb::testing::at(9, 2));
    // The scope "data7" has become sheet id 7, and the formula has lost its equals sign.
    EXPECT_EQ((*converted)[1],
              (Op{op::SetDefinedName{wb::DefinedName{"Total", "total", "SUM(A:A)", 7u, true}}}));
    // The unset fourth hint stays unset, distinct from the explicit false after it.
    EXPECT_EQ((*converted)[2], (Op{op::SetCalculationHints{wb::CalculationHints{
                                   wb::CalculationMode::Manual, 5u, true, std::nullopt, false}}}));
    EXPECT_TRUE(convert_workbook_changes(sheets_1_and_7(), {})->empty());
}

// Wraps workbook changes and table changes into one list of batch items, keeping their order.
std::vector<WorkbookChangeV2Dto> items(std::vector<std::variant<C, T>> list) {
    std::vector<WorkbookChangeV2Dto> out;
    for (auto& item : list) out.push_back(WorkbookChangeV2Dto{std::move(item)});
    return out;
}

// Returns the code alone, without the detail that failure_of adds, so the batch cases do not check
// details.
std::string v2_failure(std::vector<std::variant<C, T>> list) {
    auto converted = convert_edit_batch_v2(sheets_1_and_7(), items(std::move(list)));
    return converted ? "<converted>" : converted.error().code;
}

// The table change sits between two cell changes and must come out in the middle again. A
// conversion that grouped the operations by kind would put it first or last.
TEST(BatchV2Conversion, MergesBackIntoItemOrder) {
    auto converted = convert_edit_batch_v2(
        sheets_1_and_7(), items({set_value("Sheet1", "A1"), T{T::RenameTable{3, "Sales"}},
                                 set_value("Sheet1", "B1")}));
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->size(), 3u);
    EXPECT_EQ((*converted)[0], (Op{op::SetValue{1, 1, 1, wb::CellValue::number(1)}}));
    EXPECT_EQ((*converted)[1], (Op{op::RenameTable{3, "Sales", "sales"}}));
    EXPECT_EQ((*converted)[2], (Op{op::SetValue{1, 1, 2, wb::CellValue::number(1)}}));

    auto tables_only =
        convert_edit_batch_v2(sheets_1_and_7(), items({T{T::ResizeTableRows{1, 5, 5}}}));
    ASSERT_TRUE(tables_only);
    EXPECT_EQ(tables_only->size(), 1u);
    EXPECT_TRUE(convert_edit_batch_v2(sheets_1_and_7(), {})->empty());
}

// In the first case the table rename comes first and is invalid, yet the missing sheet of the
// later workbook change is reported: errors in workbook changes take precedence. Among table
// changes the earlier one wins, as the second case shows.
TEST(BatchV2Conversion, ErrorOrder) {
    struct Case {
        std::vector<std::variant<C, T>> items;
        const char* code;
    } cases[] = {
        {{T{T::RenameTable{0, "Sales"}}, set_value("Missing")}, "interop.sheet.not_found"},
        {{T{T::RenameTable{0, "Sales"}}, T{T::RenameTableColumn{1, 0, "c"}}},
         "validation.table_id_zero"},
        {{T{T::RenameTableColumn{1, 0, "c"}}}, "validation.table_column_id_zero"},
        {{T{T::ResizeTableRows{1, 6, 5}}}, "validation.table_data_rows_reversed"},
        {{T{T::ResizeTableRows{1, 0, 5}}}, "validation.row_out_of_range"},
        {{T{T::ResizeTableRows{1, 6, 1048577}}}, "validation.row_out_of_range"},
        {{T{T::RenameTable{1, "a b"}}}, "validation.table_name_invalid_character"},
        {{T{T::RenameTable{1,
                           "a\xC2\xA0"
                           "b"}}},
         "validation.table_name_invalid_character"},
        {{T{T::RenameTable{1, std::string(255, 't')}}}, "<converted>"},
        {{T{T::RenameTable{1, std::string(256, 't')}}}, "validation.table_name_too_long"},
        {{T{T::RenameTable{1, ""}}}, "validation.table_name_empty"},
        {{T{T::RenameTableColumn{1, 2, " lead"}}}, "validation.table_column_name_space_boundary"},
        {{T{T::RenameTableColumn{1, 2, "trail "}}}, "validation.table_column_name_space_boundary"},
        {{T{T::RenameTableColumn{1, 2, "in side\tand\nline"}}}, "<converted>"},
        {{T{T::RenameTableColumn{1, 2, "bad\x01"}}},
         "validation.table_column_name_invalid_character"},
        {{T{T::RenameTableColumn{1, 2, ""}}}, "validation.table_column_name_empty"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(v2_failure(std::move(c.items)), c.code);
    }
}

// The item has table id 0 and an empty name, so it would fail validation by itself. Getting the
// cancellation error shows that the token is polled before the table change is validated.
TEST(BatchV2Conversion, CancelledPreviewConversion) {
    auto token = calculation::CancellationToken::create();
    token->cancel();
    auto refused =
        convert_preview_batch(sheets_1_and_7(), items({T{T::RenameTable{0, ""}}}), *token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "session.cancelled");
    EXPECT_EQ(refused.error().message, "workbook edit was cancelled before installation");
    EXPECT_EQ(refused.error().kind, InteropErrorKind::State);
    EXPECT_EQ(refused.error().details, InteropErrorDetails{});
    // An empty list polls nothing.
    EXPECT_TRUE(convert_preview_batch(sheets_1_and_7(), {}, *token));
    // The list without table changes obeys the token too, although this change is valid.
    EXPECT_FALSE(convert_workbook_changes_cancellable(sheets_1_and_7(), {add_sheet("X")}, *token));
    auto live = calculation::CancellationToken::create();
    // A token that was not cancelled lets the same kind of change through.
    EXPECT_TRUE(convert_preview_batch(sheets_1_and_7(), items({add_sheet("X")}), *live));
}

}  // namespace
}  // namespace gridmint::interop
