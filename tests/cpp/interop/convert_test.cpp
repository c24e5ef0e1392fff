/*
 * Tests the conversion of workbook and calculation data into the DTOs handed to callers, and of
 * writable values into cell values. Most tests read a small model whose first row has one literal
 * and three formulas in different saved-value states, with or without a calculation store beside
 * it. The expectations fix the spelling of addresses, the names given to sheets that a model
 * lacks, and the error codes. The closing test builds edit receipts from one outcome and compares
 * their schema versions.
 */
#include "interop/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "workbook/workbook_fixtures.hpp"

namespace gridmint::interop {
namespace {

namespace wb = workbook;
namespace cs = calculation::store;
using wb::testing::at;
using W = WritableCellValueDto;
using D = CellValueDto;

// The source state is what the file held for the formula's value, set here by hand; nothing is
// calculated.
wb::CellContent formula_with(std::string text, wb::SourceValueState source) {
    wb::FormulaCell cell;
    cell.set_text(std::move(text));
    cell.set_source_value(std::move(source));
    return wb::CellContent::formula(std::move(cell));
}

// Sheet 3 has a number in A1 and formulas in B1, C1 and D1 whose saved value is present, missing
// and invalid in turn.
wb::WorkbookModel sample_model() {
    wb::Sheet sheet = wb::testing::new_sheet(3, "Data");
    sheet.set_cell(1, 1, wb::testing::number(5), {});
    sheet.set_cell(
        1, 2, formula_with("A1*2", wb::SourceValueState::saved_value(wb::CellValue::number(10))),
        {});
    sheet.set_cell(1, 3, formula_with("A1*3", wb::SourceValueState::missing()), {});
    sheet.set_cell(1, 4, formula_with("A1*4", wb::SourceValueState::invalid()), {});
    return wb::testing::build({std::move(sheet)});
}

TEST(ContractConversion, WritableValues) {
    struct Case {
        W value;
        // Empty when the value must be refused; the code is then set, and otherwise null.
        std::optional<D> converted;
        const char* code;  // when refused
    } cases[] = {
        {W{W::Blank{}}, D{D::Blank{}}, nullptr},
        {W{W::Number{-0.0}}, D{D::Number{-0.0}}, nullptr},
        {W{W::Number{std::nan("")}}, std::nullopt, "validation.non_finite_number"},
        {W{W::Number{std::numeric_limits<double>::infinity()}}, std::nullopt,
         "validation.non_finite_number"},
        {W{W::Text{" padded "}}, D{D::Text{" padded "}}, nullptr},
        {W{W::Logical{true}}, D{D::Logical{true}}, nullptr},
        {W{W::Error{"#DIV/0!"}}, D{D::Error{"#DIV/0!"}}, nullptr},
        {W{W::Error{"#GETTING_DATA"}}, D{D::Error{"#GETTING_DATA"}}, nullptr},
        {W{W::Error{"#N/A"}}, D{D::Error{"#N/A"}}, nullptr},
        {W{W::Error{"#div/0!"}}, std::nullopt, "interop.value.excel_error_invalid"},
        {W{W::Error{" #N/A"}}, std::nullopt, "interop.value.excel_error_invalid"},
        {W{W::Error{"#NA"}}, std::nullopt, "interop.value.excel_error_invalid"},
        {W{W::Error{"#RESOURCE!"}}, std::nullopt, "interop.value.excel_error_invalid"},
        {W{W::Error{""}}, std::nullopt, "interop.value.excel_error_invalid"},
    };
    for (const auto& c : cases) {
        auto converted = writable_value_to_cell_value(c.value);
        if (c.converted) {
            ASSERT_TRUE(converted) << converted.error().code;
            D dto = cell_value_to_dto(*converted);
            EXPECT_EQ(dto, *c.converted);
            // Negative zero compares equal to zero, so the equality above would miss a lost sign.
            // The sign bit is compared separately.
            if (auto* number = std::get_if<D::Number>(&dto.value)) {
                EXPECT_EQ(std::signbit(number->value),
                          std::signbit(std::get<D::Number>(c.converted->value).value));
            }
        } else {
            ASSERT_FALSE(converted);
            EXPECT_EQ(converted.error().code, c.code);
            if (auto* error = std::get_if<W::Error>(&c.value.value)) {
                // The rejected text comes back unchanged as the detail, so a caller can show what
                // was sent.
                EXPECT_EQ(converted.error().details.detail, error->value);
                EXPECT_FALSE(converted.error().details.source_code);
            }
        }
    }
}

// A missing and an invalid saved value both read as blank, and only the state tells them apart.
// Cell (9, 27) was never set and reads as a blank literal; its column 27 is AA, the first after Z.
TEST(ContractConversion, ReadCellStates) {
    wb::WorkbookModel model = sample_model();
    struct Case {
        std::uint32_t row, column;
        const char* address;
        std::optional<std::string> formula;
        D source;
        SourceValueStateDto state;
    } cases[] = {
        {1, 1, "A1", std::nullopt, D{D::Number{5}}, SourceValueStateDto::Literal},
        {1, 2, "B1", "=A1*2", D{D::Number{10}}, SourceValueStateDto::Saved},
        {1, 3, "C1", "=A1*3", D{D::Blank{}}, SourceValueStateDto::Missing},
        {1, 4, "D1", "=A1*4", D{D::Blank{}}, SourceValueStateDto::Invalid},
        {9, 27, "AA9", std::nullopt, D{D::Blank{}}, SourceValueStateDto::Literal},
    };
    for (const auto& c : cases) {
        CellReadDto read = read_cell_to_dto(model, nullptr, 3, c.row, c.column);
        EXPECT_EQ(read.address, c.address);
        EXPECT_EQ(read.formula, c.formula);
        EXPECT_EQ(read.source_value, c.source);
        EXPECT_EQ(read.source_value_state, c.state);
        // No store was passed, so even the formula cells have no calculated result.
        EXPECT_FALSE(read.calculated);
    }
    // An unknown sheet reads as an empty cell.
    EXPECT_EQ(read_cell_to_dto(model, nullptr, 99, 1, 1).source_value_state,
              SourceValueStateDto::Literal);
}

TEST(ContractConversion, CellReferencesAndOrigins) {
    wb::WorkbookModel base = sample_model();
    // Shares sheet 3 with the base under another name and adds sheet 4, which the base lacks.
    wb::WorkbookModel candidate = wb::testing::build(
        {wb::testing::new_sheet(3, "Renamed"), wb::testing::new_sheet(4, "New")});
    // Column 16384 is XFD, the last one, and row 1048576 is the last row.
    EXPECT_EQ(cell_ref_to_dto(base, 3, 1, 16384), (CellRefDto{3, "Data", "XFD1"}));
    EXPECT_EQ(cell_ref_to_dto(base, 3, 1048576, 26), (CellRefDto{3, "Data", "Z1048576"}));
    // Sheet 4 is not in this model, so the name is empty while the id and address are still filled
    // in.
    EXPECT_EQ(cell_ref_to_dto(base, 4, 2, 27), (CellRefDto{4, "", "AA2"}));
    // When both models have the sheet, the name comes from the second one; the swapped call below
    // confirms it.
    EXPECT_EQ(cell_ref_to_dto(base, candidate, 3, 1, 1).sheet_name, "Renamed");
    EXPECT_EQ(cell_ref_to_dto(candidate, base, 3, 1, 1).sheet_name, "Data");

    EXPECT_EQ(formula_origin_to_dto(base, cs::CalculatedCell::direct(wb::CellValue::number(1))),
              (FormulaOriginDto{"direct_formula", std::nullopt, std::nullopt}));
    // The placement covers rows 2 to 9 of column 2, with its anchor at row 2, column 2 of sheet 3.
    // That gives the range B2:B9 and the anchor B2.
    cs::CalculatedCell spill{wb::CellValue::number(1), cs::CellOrigin::DynamicSpill,
                             cs::ArrayPlacement{{2, 2, 9, 2}, {3, 2, 2}}};
    EXPECT_EQ(formula_origin_to_dto(base, spill),
              (FormulaOriginDto{"dynamic_spill", CellRefDto{3, "Data", "B2"}, "B2:B9"}));
    cs::CalculatedCell single{wb::CellValue::number(1), cs::CellOrigin::LegacyArray,
                              cs::ArrayPlacement{{3, 3, 3, 3}, {3, 3, 3}}};
    // A range of one cell is still written with both ends.
    EXPECT_EQ(formula_origin_to_dto(base, single).range, "C3:C3");
    EXPECT_EQ(formula_origin_to_dto(base, single).kind, "legacy_array");
}

// The results are supplied by hand: numbers for B1 and C1, and a circular reference for D1. The
// summary therefore reports three results, two with values and one unavailable. The literal in A1
// is not among them.
TEST(ContractConversion, SummaryCountsValuesAndUnavailableResults) {
    wb::WorkbookModel model = sample_model();
    auto unavailable =
        cs::UnavailableResult::create(calculation::UnavailableReason::CircularReference);
    cs::CellKey b1{3, 1, 2}, c1{3, 1, 3}, d1{3, 1, 4};
    cs::CellMap<cs::CalculatedResult> results{
        {b1, wb::CellValue::number(10)}, {c1, wb::CellValue::number(15)}, {d1, unavailable}};
    cs::CellMap<cs::CalculatedCell> cells{
        {b1, cs::CalculatedCell::direct(wb::CellValue::number(10))},
        {c1, cs::CalculatedCell::direct(wb::CellValue::number(15))},
        {d1, cs::CalculatedCell::direct(unavailable)}};
    // The call to value() ends the test here if assembly fails. Both maps list the same three
    // cells and are moved in, so they cannot be used afterwards.
    auto store = cs::assemble_calculation_store(std::move(results), std::move(cells), {}, model, {},
                                                calculation::CancellationCheck::never())
                     .value();
    CalculationSummaryDto summary = calculation_summary_to_dto(model, *store);
    EXPECT_EQ(summary, (CalculationSummaryDto{model.semantic_revision(), 3, 2, 1, 3, 1}));

    // D1 was read without a store in an earlier test; with one, the unavailable result appears as
    // a code and a message.
    CellReadDto read = read_cell_to_dto(model, store.get(), 3, 1, 4);
    ASSERT_TRUE(read.calculated);
    EXPECT_EQ(*read.calculated,
              (CalculatedResultDto{UnavailableDto{"calculation.circular_reference",
                                                  "formula participates in a circular reference",
                                                  std::nullopt}}));
}

TEST(ContractConversion, HexAndLowerCase) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Each byte gives two lower-case digits, so 0x0f keeps its leading zero.
    EXPECT_EQ(bytes_to_hex(bytes), "000fa5ff");
    // The digest text has 64 digits, which is 32 bytes at two digits each.
    EXPECT_EQ(fingerprint_to_dto(wb::WorkbookFingerprint{}).digest_hex, std::string(64, '0'));
    EXPECT_EQ(fingerprint_to_dto(wb::WorkbookFingerprint{}).schema_version, 7);
    // Full per-character mapping, no final-sigma rule: İ becomes i with a combining dot.
    EXPECT_EQ(lowercase_per_char("SHEET\xC4\xB0\xCE\xA3"), "sheeti\xCC\x87\xCF\x83");
}

}  // namespace
}  // namespace gridmint::interop

namespace gridmint::interop {
namespace {

// The cells lie on sheets 3, 9 and 4. Sheet 9 exists only before the edit and sheet 4 only after
// it, which is what separates the receipts below.
draft::batch::EditOutcome edit_outcome() {
    draft::batch::EditOutcome outcome;
    outcome.changed_cells = {{3, 1, 1}, {9, 2, 2}};
    outcome.calculation_changed_cells = {{4, 1, 1}};
    outcome.created_sheet_ids = {4};
    outcome.changed_table_ids = {2, 5};
    outcome.base_revision = 3;
    outcome.result_revision = 4;
    outcome.applied_operation_count = 2;
    outcome.topology_changed = true;
    return outcome;
}

TEST(ContractConversion, ReceiptsFromAnEditSummary) {
    namespace wb = workbook;
    wb::WorkbookModel base =
        wb::testing::build({wb::testing::new_sheet(3, "Data"), wb::testing::new_sheet(9, "Gone")});
    wb::WorkbookModel after =
        wb::testing::build({wb::testing::new_sheet(3, "Data"), wb::testing::new_sheet(4, "New")});
    EditReceiptDto v1 = edit_receipt_from_outcome(after, edit_outcome());
    EXPECT_EQ(v1.schema_version, 1u);
    // The outcome does name tables 2 and 5, but the first receipt version leaves the field unset;
    // the second fills it in.
    EXPECT_FALSE(v1.changed_table_ids);
    // Sheet 9 is gone from the model after the edit, so its cell keeps id and address but has an
    // empty name.
    EXPECT_EQ(v1.changed_cells[1], (CellRefDto{9, "", "B2"}));
    EXPECT_EQ(v1.calculation_changed_cells[0], (CellRefDto{4, "New", "A1"}));
    EXPECT_EQ(v1.created_sheet_ids, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(v1.applied_change_count, 2u);
    EXPECT_TRUE(v1.topology_changed);

    EditReceiptDto v2 = edit_receipt_v2_from_outcome(after, edit_outcome());
    EXPECT_EQ(v2.schema_version, 2u);
    EXPECT_EQ(v2.changed_table_ids, (std::vector<std::uint32_t>{2, 5}));

    EditReceiptDto preview = preview_receipt_to_dto(base, after, edit_outcome());
    EXPECT_EQ(preview.schema_version, 1u);
    // A preview also has the base model, which supplies the name of the sheet that the edit
    // removed.
    EXPECT_EQ(preview.changed_cells[1].sheet_name, "Gone");
}

}  // namespace
}  // namespace gridmint::interop
