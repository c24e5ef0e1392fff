/*
 * Turns the engine's values, cell keys, deltas and outcomes into contract records that own their
 * text, and turns one requested value back into an engine value. The conversions build on each
 * other: values and results first, then cell references and origins, then the reports that hold
 * lists of them. No state is shared between calls; sheet names are looked up in whichever model
 * the caller passes. Edit receipts take two steps: the outcome becomes a compact record of cell
 * keys plus one table of sheet names, and that record is then expanded into one named A1 reference
 * per cell.
 */
#include "interop/convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/unicode.hpp"
#include "workbook/address.hpp"

namespace gridmint::interop {

namespace store = calculation::store;
namespace wb = workbook;
using workbook::CellValue;

// The variant index picks the word, so the table must keep the order of the variant's
// alternatives: Text is alternative 2 and gives words[2], "text".
std::string_view cell_value_kind_word(const CellValueDto& value) {
    static constexpr std::string_view words[] = {"blank", "number", "text", "logical", "error"};
    return words[value.value.index()];
}

// The enumerator's number is used directly as the index, so the state must be one of the four
// declared values and the table must follow their numbering: Missing = 2 gives "missing".
std::string_view source_value_state_word(SourceValueStateDto state) {
    static constexpr std::string_view words[] = {"literal", "saved", "missing", "invalid"};
    return words[static_cast<std::size_t>(state)];
}

CellValueDto cell_value_to_dto(const CellValue& value) {
    using D = CellValueDto;
    switch (value.kind()) {
        case CellValue::Kind::Blank:
            return {D::Blank{}};
        case CellValue::Kind::Number:
            return {D::Number{value.as_number()}};
        case CellValue::Kind::Text:
            return {D::Text{value.as_text()}};
        case CellValue::Kind::Logical:
            return {D::Logical{value.as_logical()}};
        case CellValue::Kind::Error:
            return {D::Error{std::string(workbook::error_literal(value.as_error()))}};
    }
    // Reached only for a kind outside the five cases. A value-initialised record holds the
    // variant's first alternative, so the result is Blank.
    return {};
}

// Code and message are both derived from the same reason, so they cannot disagree. An absent
// detail stays absent rather than becoming empty text.
UnavailableDto unavailable_to_dto(calculation::UnavailableReason reason,
                                  const std::optional<std::string>& detail) {
    return {std::string(base::error_code(reason)), std::string(base::error_message(reason)),
            detail};
}

// A result that is not a value is taken to be an unavailable one; std::get would throw on anything
// else.
CalculatedResultDto calculated_result_to_dto(const store::CalculatedResult& result) {
    if (const auto* value = std::get_if<CellValue>(&result)) return {cell_value_to_dto(*value)};
    const auto& unavailable = std::get<store::UnavailableResult>(result);
    return {unavailable_to_dto(unavailable.reason(), unavailable.detail())};
}

namespace {

// Row and column must already lie on the sheet grid. A position outside it is treated as a broken
// precondition and throws, instead of being returned as an InteropError.
workbook::CellAddress grid_address(std::uint32_t row, std::uint32_t column) {
    auto address = workbook::CellAddress::create(row, column);
    if (!address) throw std::logic_error("cell reference outside the sheet grid");
    return *address;
}

std::string a1_text(std::uint32_t row, std::uint32_t column) {
    return grid_address(row, column).to_a1();
}

// Both corners are written even when they coincide, so a range of one cell reads like "B2:B2".
std::string range_text(const store::CellRect& range) {
    std::string out = a1_text(range.start_row, range.start_column);
    out += ':';
    out += a1_text(range.end_row, range.end_column);
    return out;
}

std::string sheet_name_of(const workbook::WorkbookModel& model, std::uint32_t sheet_id) {
    const workbook::Sheet* sheet = model.sheet_by_id(sheet_id);
    return sheet ? sheet->name() : std::string();
}

// Shared by the one-model and two-model forms. They differ just in how the anchor's sheet gets its
// name, which `ref_of` decides.
template <class RefOf>
FormulaOriginDto origin_with(const store::CalculatedCell& cell, RefOf&& ref_of) {
    FormulaOriginDto origin;
    origin.kind = std::string(store::cell_origin_word(cell.origin));
    // A direct formula gets no anchor or range even if a placement is present, and another origin
    // without a placement keeps its kind word alone. Anchor and range are therefore set together
    // or not at all.
    if (cell.origin != store::CellOrigin::DirectFormula && cell.placement) {
        origin.anchor = ref_of(cell.placement->anchor);
        origin.range = range_text(cell.placement->range);
    }
    return origin;
}

}  // namespace

CellRefDto cell_ref_to_dto(const workbook::WorkbookModel& model, std::uint32_t sheet_id,
                           std::uint32_t row, std::uint32_t column) {
    return {sheet_id, sheet_name_of(model, sheet_id), a1_text(row, column)};
}

CellRefDto cell_ref_to_dto(const workbook::WorkbookModel& base,
                           const workbook::WorkbookModel& candidate, std::uint32_t sheet_id,
                           std::uint32_t row, std::uint32_t column) {
    // The candidate is asked first, so a sheet renamed by the edit appears under its new name; the
    // base still names a sheet that the candidate no longer has. If neither has it, the id is kept
    // beside an empty name.
    const workbook::Sheet* sheet = candidate.sheet_by_id(sheet_id);
    if (!sheet) sheet = base.sheet_by_id(sheet_id);
    return {sheet_id, sheet ? sheet->name() : std::string(), a1_text(row, column)};
}

FormulaOriginDto formula_origin_to_dto(const workbook::WorkbookModel& model,
                                       const store::CalculatedCell& cell) {
    return origin_with(cell,
                       [&](const store::CellKey& key) { return cell_ref_to_dto(model, key); });
}

FormulaOriginDto formula_origin_to_dto(const workbook::WorkbookModel& base,
                                       const workbook::WorkbookModel& candidate,
                                       const store::CalculatedCell& cell) {
    return origin_with(cell, [&](const store::CellKey& key) {
        return cell_ref_to_dto(base, candidate, key.sheet_id, key.row, key.column);
    });
}

// The value is taken by value so that its text can be moved into the engine value, or into the
// error's detail, without a copy.
std::expected<CellValue, InteropError> writable_value_to_cell_value(WritableCellValueDto value) {
    using W = WritableCellValueDto;
    return std::visit(
        [](auto&& v) -> std::expected<CellValue, InteropError> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, W::Blank>) {
                return CellValue::blank();
            } else if constexpr (std::is_same_v<T, W::Number>) {
                // Checked before the engine value is built, so a NaN or an infinity comes back as
                // an error and never reaches CellValue::number.
                if (!std::isfinite(v.value))
                    return std::unexpected(interop_error_from_model_error(
                        workbook::WorkbookModelError::make<
                            workbook::WorkbookModelErrorKind::NonFiniteNumber>()));
                return CellValue::number(v.value);
            } else if constexpr (std::is_same_v<T, W::Text>) {
                return CellValue::text(std::move(v.value));
            } else if constexpr (std::is_same_v<T, W::Logical>) {
                return CellValue::logical(v.value);
            } else {
                // The position of the matching literal is cast to ErrorValue, so the literal table
                // must stay in the order of that enumeration. The comparison is exact: text that
                // differs just in letter case or spacing does not match.
                for (std::size_t i = 0; i < std::size(workbook::error_value_literals); ++i)
                    if (workbook::error_value_literals[i] == v.value)
                        return CellValue::error(static_cast<workbook::ErrorValue>(i));
                return std::unexpected(
                    interop_error(InteropCode::ExcelErrorInvalid, std::move(v.value)));
            }
        },
        std::move(value.value));
}

// Needs a non-null `content` and a position on the grid. cell_read_record meets the first by
// pointing at a shared blank literal where no cell is stored.
CellReadDto cell_read_record_to_dto(const CellReadRecord& cell) {
    CellReadDto out;
    grid_address(cell.row, cell.column).append_a1(out.address);
    if (cell.content->is_formula()) {
        const workbook::FormulaCell& formula = cell.content->as_formula();
        // A formula cell may have no text. Its `formula` then stays absent, while its source value
        // and state are still reported.
        if (formula.text()) {
            // The engine's text gets its "=" here, hence the one extra character reserved: "A1+1"
            // has 4 characters and becomes "=A1+1" with 5.
            out.formula.emplace().reserve(formula.text()->size() + 1);
            *out.formula += '=';
            *out.formula += *formula.text();
        }
        switch (formula.source_kind()) {
            case workbook::SourceValueState::Kind::Saved:
                out.source_value = cell_value_to_dto(formula.source_value().saved);
                out.source_value_state = SourceValueStateDto::Saved;
                break;
            // Missing and Invalid both leave `source_value` at its default blank, so the state is
            // what tells them apart from a blank that was really saved.
            case workbook::SourceValueState::Kind::Missing:
                out.source_value_state = SourceValueStateDto::Missing;
                break;
            case workbook::SourceValueState::Kind::Invalid:
                out.source_value_state = SourceValueStateDto::Invalid;
                break;
        }
    } else {
        // The state is not set here because the record's default is already Literal.
        out.source_value = cell_value_to_dto(cell.content->as_literal());
    }
    // Independent of the content's kind: a cell without a formula of its own still carries a
    // result if the calculation holds one for its position.
    if (cell.calculated) out.calculated = calculated_result_to_dto(*cell.calculated);
    return out;
}

CellReadDto read_cell_to_dto(const workbook::WorkbookModel& model,
                             const store::CalculationStore* calculation, std::uint32_t sheet_id,
                             std::uint32_t row, std::uint32_t column) {
    const workbook::Sheet* sheet = model.sheet_by_id(sheet_id);
    // Storage that the read record points into, so it must live until the conversion below has
    // copied the result out. A sheet the model does not have reads as a blank literal.
    std::optional<store::CalculatedCell> calculated;
    return cell_read_record_to_dto(cell_read_record(sheet ? sheet->cell(row, column) : nullptr,
                                                    calculation, sheet_id, row, column,
                                                    calculated));
}

// Leaves both cell lists empty and the schema version at its default. calculation_report_to_dto
// starts from this record and then fills the lists.
CalculationReportDto calculation_report_fields_to_dto(
    const calculation::pipeline::CalculationDelta& delta) {
    CalculationReportDto report;
    report.mode = std::string(calculation::pipeline::reported_mode_word(delta.mode));
    report.reason = std::string(calculation::pipeline::recalculation_reason_word(delta.reason));
    report.cursor = delta.cursor;
    report.base_revision = delta.base_revision;
    report.result_revision = delta.result_revision;
    report.dirty_count = delta.dirty_count;
    report.evaluated_count = delta.evaluated_count;
    report.parsed_formula_count = delta.parsed_formula_count;
    return report;
}

ChangedCellDto changed_cell_to_dto(const workbook::WorkbookModel& model,
                                   const calculation::pipeline::ChangedCell& changed) {
    return {cell_ref_to_dto(model, changed.cell), formula_origin_to_dto(model, changed.entry),
            calculated_result_to_dto(changed.entry.result)};
}

CalculationReportDto calculation_report_to_dto(
    const workbook::WorkbookModel& model, const calculation::pipeline::CalculationDelta& delta) {
    CalculationReportDto report = calculation_report_fields_to_dto(delta);
    report.changed_cells.reserve(delta.changed_cells.size());
    for (const auto& changed : delta.changed_cells)
        report.changed_cells.push_back(changed_cell_to_dto(model, changed));
    // Removed cells have no result left to report, so they are written as bare references, in the
    // order the delta lists them.
    report.removed_materialized_cells.reserve(delta.removed_cells.size());
    for (const auto& removed : delta.removed_cells)
        report.removed_materialized_cells.push_back(cell_ref_to_dto(model, removed));
    return report;
}

// Both pointers of the source are dereferenced unchecked, so neither may be null.
CalculationReportDto calculation_report_to_dto(const CalculationReportSource& source) {
    return calculation_report_to_dto(*source.model, *source.delta);
}

CalculationSummaryDto calculation_summary_to_dto(const workbook::WorkbookModel& model,
                                                 const store::CalculationStore& calculation) {
    CalculationSummaryDto summary;
    summary.semantic_revision = model.semantic_revision();
    summary.formula_count = calculation.formula_result_count;
    summary.value_count = store::calculation_store_formula_value_count(calculation);
    // Derived rather than counted: 10 formula results of which 7 are values leave 3 unavailable.
    // The subtraction is unsigned and relies on the value count never exceeding the formula count.
    summary.unavailable_count = summary.formula_count - summary.value_count;
    summary.materialized_cell_count = calculation.materialized_cell_count;
    return summary;
}

WriteReportDto write_report_to_dto(const workbook::WorkbookModel& model,
                                   const xlsx::write::WriteOutcome& outcome) {
    WriteReportDto report;
    // Every policy other than InvalidateUnavailable is reported as "require_complete", so a new
    // policy needs its own case here.
    report.policy = outcome.policy == xlsx::write::WritePolicy::InvalidateUnavailable
                        ? "invalidate_unavailable"
                        : "require_complete";
    report.complete = outcome.complete;
    report.invalidated_cells.reserve(outcome.invalidated_cells.size());
    for (const auto& cell : outcome.invalidated_cells)
        report.invalidated_cells.push_back(
            cell_ref_to_dto(model, cell.sheet_id, cell.row, cell.column));
    report.changed_parts = outcome.changed_parts;
    report.removed_parts = outcome.removed_parts;
    report.materialized_count = outcome.materialized_count;
    // The number of diagnostics is reported, not their contents.
    report.diagnostic_count = outcome.diagnostics.size();
    report.output_sha256 = bytes_to_hex(outcome.output_sha256);
    return report;
}

namespace {

// Names come from the receipt's own table, not from a model, so the table must cover every sheet
// in `cells`; sheet_name throws otherwise.
std::vector<CellRefDto> cell_refs(const EditReceiptRecord& receipt,
                                  std::span<const draft::SheetCell> cells) {
    std::vector<CellRefDto> out;
    out.reserve(cells.size());
    for (const draft::SheetCell& cell : cells)
        out.push_back(
            {cell.sheet_id, receipt.sheet_name(cell.sheet_id), a1_text(cell.row, cell.column)});
    return out;
}

// Each sheet id of both ascending lists once, ascending, named from the model.
std::vector<EditReceiptRecord::SheetName> sheet_names_of(const wb::WorkbookModel& model,
                                                         std::span<const draft::SheetCell> first,
                                                         std::span<const draft::SheetCell> second) {
    // Comparing with the last id collapses runs within a list, which keeps this vector short
    // however many cells there are. Sheets 1, 1, 2 followed by 1, 3 collect as 1, 2, 1, 3; the
    // sort and unique below reduce that to 1, 2, 3.
    std::vector<std::uint32_t> ids;
    for (std::span<const draft::SheetCell> cells : {first, second})
        for (const draft::SheetCell& cell : cells)
            if (ids.empty() || ids.back() != cell.sheet_id) ids.push_back(cell.sheet_id);
    // The ascending order is also what the binary search in EditReceiptRecord::sheet_name depends
    // on.
    std::ranges::sort(ids);
    const auto repeated = std::ranges::unique(ids);
    ids.erase(repeated.begin(), repeated.end());
    std::vector<EditReceiptRecord::SheetName> names;
    names.reserve(ids.size());
    for (std::uint32_t id : ids) names.push_back({id, sheet_name_of(model, id)});
    return names;
}

}  // namespace

// Returns a reference into `sheet_names`, valid as long as the receipt lives and that list is not
// changed.
const std::string& EditReceiptRecord::sheet_name(std::uint32_t sheet_id) const {
    const auto found = std::ranges::lower_bound(sheet_names, sheet_id, {}, &SheetName::sheet_id);
    // lower_bound gives the first id not below the one asked for, which may be a different sheet:
    // with sheets 1 and 3, asking for 2 lands on 3. Hence the second comparison.
    if (found == sheet_names.end() || found->sheet_id != sheet_id)
        throw std::logic_error("a receipt names every sheet of its cells");
    return found->name;
}

EditReceiptRecord edit_receipt_record(const wb::WorkbookModel& model,
                                      draft::batch::EditOutcome outcome) {
    EditReceiptRecord receipt;
    // Must run before the two moves below. Once the lists are moved out of the outcome there would
    // be no cells to collect sheets from, and later name lookups would throw.
    receipt.sheet_names =
        sheet_names_of(model, outcome.changed_cells, outcome.calculation_changed_cells);
    receipt.changed_cells = std::move(outcome.changed_cells);
    receipt.calculation_changed_cells = std::move(outcome.calculation_changed_cells);
    EditReceiptDto& fields = receipt.fields;
    fields.created_sheet_ids = std::move(outcome.created_sheet_ids);
    fields.base_revision = outcome.base_revision;
    fields.result_revision = outcome.result_revision;
    fields.applied_change_count = outcome.applied_operation_count;
    fields.topology_changed = outcome.topology_changed;
    fields.calculation_metadata_changed = outcome.calculation_metadata_changed;
    return receipt;
}

EditReceiptRecord edit_receipt_v2_record(const wb::WorkbookModel& model,
                                         draft::batch::EditOutcome outcome) {
    // Taken out first because the outcome is moved away on the next line and the common receipt
    // does not carry the table ids.
    std::vector<std::uint32_t> table_ids = std::move(outcome.changed_table_ids);
    EditReceiptRecord receipt = edit_receipt_record(model, std::move(outcome));
    // Set even when no table changed, so a version 2 receipt has an empty list where a version 1
    // receipt has none.
    receipt.fields.changed_table_ids = std::move(table_ids);
    receipt.fields.schema_version = 2;
    return receipt;
}

// Works on a copy of the fields, so the record stays intact and can be expanded again.
EditReceiptDto edit_receipt_to_dto(const EditReceiptRecord& record) {
    EditReceiptDto receipt = record.fields;
    receipt.changed_cells = cell_refs(record, record.changed_cells);
    receipt.calculation_changed_cells = cell_refs(record, record.calculation_changed_cells);
    return receipt;
}

// The outcome is const here and the record takes it by value, so it is copied and the caller's
// lists stay untouched.
EditReceiptDto edit_receipt_from_outcome(const wb::WorkbookModel& model,
                                         const draft::batch::EditOutcome& outcome) {
    return edit_receipt_to_dto(edit_receipt_record(model, outcome));
}

EditReceiptDto edit_receipt_v2_from_outcome(const wb::WorkbookModel& model,
                                            const draft::batch::EditOutcome& outcome) {
    return edit_receipt_to_dto(edit_receipt_v2_record(model, outcome));
}

EditReceiptDto preview_receipt_to_dto(const wb::WorkbookModel& base,
                                      const wb::WorkbookModel& candidate,
                                      const draft::batch::EditOutcome& outcome) {
    // Names every sheet from the candidate. An empty name after this step marks a sheet the
    // candidate lacks, and those are the entries `rename` looks up again.
    EditReceiptDto receipt = edit_receipt_from_outcome(candidate, outcome);
    auto rename = [&](std::vector<CellRefDto>& cells) {
        // Just the sheet name of the reference is used. Row 1 and column 1 are a placeholder that
        // must lie on the grid, because building the reference also formats an address. The cell's
        // own address is kept.
        for (CellRefDto& cell : cells)
            if (cell.sheet_name.empty())
                cell.sheet_name = cell_ref_to_dto(base, candidate, cell.sheet_id, 1, 1).sheet_name;
    };
    rename(receipt.changed_cells);
    rename(receipt.calculation_changed_cells);
    return receipt;
}

FingerprintDto fingerprint_to_dto(const workbook::WorkbookFingerprint& fingerprint) {
    return {fingerprint.schema_version, bytes_to_hex(fingerprint.digest)};
}

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // For the byte 0xa7 the shift gives 10, "a", and the mask gives 7, "7". A small byte keeps
        // its leading zero, as 0x05 gives "05", so the text is always twice as long as the input.
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

std::string lowercase_per_char(std::string_view text) {
    return base::unicode::to_lower(text);
}

}  // namespace gridmint::interop
