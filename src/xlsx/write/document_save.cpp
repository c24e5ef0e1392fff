/*
 * Saves a workbook as an xlsx package, by patching the package it was read from or, without a
 * source, by writing a canonical one. The source route splits in two: an unedited draft gets its
 * calculated results patched into the worksheets, while an edited draft runs through the stages of
 * DocumentSave, which gather replaced, added and removed parts in one PackageEdits. Both branches
 * then release the source index, turn the edits into a plan and the plan into an archive, and
 * reopen that archive to compare it before its bytes are returned. The first failing step ends the
 * save with its error.
 */
#include "xlsx/write/document_save.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/propagate.hpp"
#include "base/sha256.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "workbook/fingerprint.hpp"
#include "xlsx/package/part_reads.hpp"
#include "xlsx/package/path.hpp"
#include "xlsx/reader/phonetic.hpp"
#include "xlsx/write/calc_chain_removal.hpp"
#include "xlsx/write/canonical_package.hpp"
#include "xlsx/write/canonical_styles.hpp"
#include "xlsx/write/canonical_verification.hpp"
#include "xlsx/write/canonical_worksheet.hpp"
#include "xlsx/write/formula_results_patch.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/package_additions.hpp"
#include "xlsx/write/patched_archive.hpp"
#include "xlsx/write/phonetic_source_check.hpp"
#include "xlsx/write/shared_formula_runs.hpp"
#include "xlsx/write/sheet_data_order.hpp"
#include "xlsx/write/source_index.hpp"
#include "xlsx/write/styles_patch.hpp"
#include "xlsx/write/table_patch.hpp"
#include "xlsx/write/workbook_edit.hpp"
#include "xlsx/write/worksheet_cell_patch.hpp"
#include "xlsx/write/worksheet_rewrite.hpp"

namespace gridmint::xlsx::write {

namespace {

using calculation::store::CalculationStore;
using calculation::store::CellKey;
using draft::EditMark;
using package::PartName;

// Shared by two refusals of save_document_backed, told apart by the error kind: InvalidPackagePlan
// when the draft has no source model, StaleSemanticRevision when the calculation does not match
// the draft's workbook.
constexpr std::string_view kNotThisDraft = "calculation does not belong to the current draft";
constexpr std::string_view kDynamicFormula =
    "document-backed dynamic formula edits require source metadata index merging";
constexpr std::string_view kTableMapping = "source table part mapping was not found";
constexpr std::string_view kWorksheetMapping = "source worksheet part mapping was not found";
// Serves as the detail of verification failures and also of plan errors in the results-only save,
// where a sheet with results has no source part or no model sheet. The error kind tells these
// apart.
constexpr std::string_view kContract =
    "reopened workbook does not preserve the declared semantic contract";
constexpr std::string_view kInvalidatedCode = "xlsx.write.invalidated_result";
// This is an archive entry name, not a part name, so its users pass it through
// part_name_from_entry before they look the part up.
constexpr std::string_view kContentTypesEntry = "[Content_Types].xml";
constexpr std::string_view kWorksheetRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kStylesRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::string_view kSheetMetadataRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sheetMetadata";
constexpr std::string_view kAddedMetadataIdPrefix = "rIdGridMintMetadata";

XlsxWriteError plan_error(std::string_view detail) {
    return XlsxWriteError(XlsxWriteErrorKind::InvalidPackagePlan).with_detail(detail);
}

// A part name that cannot be formed fails the save against the source workbook part.
template <class T>
WriteResult<T> named(std::expected<T, reader::XlsxReadError> name, const PartName& workbook_part) {
    if (name) return std::move(*name);
    // The reader's error is kept as the cause, so the reason the name was refused survives the
    // change to a write error.
    return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidPackagePlan)
                               .with_source_id(workbook_part.text())
                               .with_cause(std::move(name.error())));
}

PlanSource plan_source(const reader::SourceDocument& source) {
    return PlanSource{source.archive, source.sha256, source.kind};
}

Sha256Bytes digest_of(const std::vector<unsigned char>& bytes) {
    // The hash takes text, so the bytes are viewed as chars without a copy. Callers must take the
    // digest before they move the buffer into the outcome.
    return base::Sha256::of(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The size bound on a part comes from the limits the source was read with, not from the write
// limits of this save.
WriteResult<SourcePartIndex> open_index(const reader::SourceDocument& source) {
    return index_source_package(source.archive, source.limits.max_entry_uncompressed_bytes);
}

// Callers list the names before they move the map into the plan, because afterwards it has nothing
// dependable left to list.
std::vector<std::string> part_names(const PartMap& parts) {
    std::vector<std::string> names;
    names.reserve(parts.size());
    for (const auto& [name, bytes] : parts) names.push_back(name);
    return names;
}

// Fills in what both saves know before an archive exists; hashes, revisions, kind and bytes follow
// after verification. A single invalidated cell makes the save incomplete: 10 materialized results
// and 1 invalidated cell give a count of 10 and complete = false.
WriteOutcome outcome_from(const CalculationStore& calculation, const XlsxWriteOptions& options,
                          MaterializedValues& materialized) {
    WriteOutcome outcome;
    outcome.calculation_options = calculation.calculation_options;
    outcome.calculator_provider = {calculation.calculator_provider.name,
                                   calculation.calculator_provider.version};
    // Copied rather than moved, since both callers still use the materialized values afterwards,
    // one for its diagnostics and the other to verify the reopened package.
    outcome.invalidated_cells = materialized.invalidated_cells;
    outcome.complete = outcome.invalidated_cells.empty();
    outcome.materialized_count = materialized.materialized_count;
    outcome.policy = options.policy;
    return outcome;
}

// Whether any entry of the archive still names one of the removed parts. The archive is
// opened over the output itself, which is lent to it and handed back, never copied.
WriteResult<void> check_removed_parts(std::vector<unsigned char>& output,
                                      const PartNameSet& removed) {
    if (removed.empty()) return {};
    // Shared ownership lets the archive hold the bytes while it is open. From here until the bytes
    // are handed back the caller's buffer is without its content, so no return may be placed in
    // between; failures are stored in `result` instead.
    auto lent = std::make_shared<std::vector<unsigned char>>(std::move(output));
    WriteResult<void> result;
    {
        // The entry size limit is lifted because the loop looks at entry names and reads no
        // entry's content.
        auto archive = package::ZipArchive::open(
            lent, package::ZipOpenOptions{std::numeric_limits<std::uint64_t>::max()});
        if (!archive) {
            result = std::unexpected(XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
                                         .with_detail("xlsx.invalid_zip: " + archive.error().text())
                                         .with_cause(archive.error()));
        } else {
            for (const package::ZipEntry& entry : archive->entries()) {
                // Names are compared in their parsed form, not as raw entry text. An entry whose
                // name does not parse is passed over, as it cannot match the name of a removed
                // part.
                auto name = package::part_name_from_entry(entry.raw_name);
                if (name && removed.contains(name->text())) {
                    result =
                        std::unexpected(XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
                                            .with_detail(kContract));
                    break;
                }
            }
        }
    }  // the archive lets go of the bytes here
    // Runs after success and failure alike. The inner scope has to end first, or the archive would
    // still be looking at the vector that is moved from here.
    output = std::move(*lent);
    return result;
}

// ---- Draft bookkeeping --------------------------------------------------------------

// The draft's edit record as the worksheet rewrite reads it. An edit mark becomes the change
// byte 1 (written) or 2 (removed); a written cell that the draft no longer holds is a
// removal too. A cell whose phonetic annotation an edit removed is named by that edit, so
// it is written again without its annotation.
DraftCellChanges draft_cell_changes(const draft::WorkbookDraft& draft,
                                    const std::vector<std::uint32_t>& created) {
    DraftCellChanges changes;
    const workbook::WorkbookModel& workbook = *draft.workbook;
    // Tells whether the draft still has the cell. A missing sheet counts as not held, so keys of a
    // deleted sheet need no separate handling.
    auto held = [&](const CellKey& key) {
        const workbook::Sheet* sheet = workbook.sheet_by_id(key.sheet_id);
        return sheet && sheet->cell(key.row, key.column);
    };
    draft.edited_cells.for_each([&](const CellKey& key, EditMark mark) {
        // The mark alone is not enough: a cell marked as written on a sheet that has since been
        // deleted is no longer held, and so it is logged as removed.
        const bool removed = mark == EditMark::Removed || !held(key);
        // The end hint makes insertion cheap when the keys arrive in ascending order. In another
        // order the maps come out the same, just more slowly.
        changes.cell_change_log.emplace_hint(changes.cell_change_log.end(), key,
                                             removed ? kCellChangeRemoved : kCellChangeWritten);
        changes.edited_cells.emplace_hint(changes.edited_cells.end(), key);
    });
    draft.removed_annotation_cells.for_each([&](const CellKey& key) {
        // Added to both containers, which keeps each change-log key inside the edited set; the
        // edited-cell limit in save_document_backed counts on this.
        changes.edited_cells.insert(key);
        // try_emplace leaves an existing entry alone, so a cell that was edited and also lost its
        // annotation keeps its written or removed mark. A cell that lost just its annotation
        // becomes a side effect if it is still held, otherwise a removal.
        changes.cell_change_log.try_emplace(key,
                                            held(key) ? kCellChangeSideEffect : kCellChangeRemoved);
    });
    changes.added_sheets.insert(created.begin(), created.end());
    return changes;
}

// ---- Results-only verification ------------------------------------------------------

bool tables_equal(const workbook::Table& a, const workbook::Table& b) {
    // Turns shared text into an optional string so that labels from two separately read models
    // compare by content. Absent text stays different from empty text.
    auto text = [](const workbook::SharedText& t) {
        return t ? std::optional<std::string>(*t) : std::nullopt;
    };
    // Settles the plain fields, the column count and the presence of the optional parts first. The
    // code below depends on this: it indexes both column lists with one counter and reads b's
    // filter and style after testing just a's.
    if (!(a.id == b.id && a.name == b.name && a.display_name == b.display_name &&
          a.range == b.range && a.table_type == b.table_type &&
          a.header_row_count == b.header_row_count && a.totals_row_count == b.totals_row_count &&
          a.totals_row_shown == b.totals_row_shown && a.columns.size() == b.columns.size() &&
          a.auto_filter.has_value() == b.auto_filter.has_value() &&
          a.sort_state.has_value() == b.sort_state.has_value() &&
          a.style_info.has_value() == b.style_info.has_value()))
        return false;
    // Columns are matched by position, so the same columns in another order count as a difference.
    for (std::size_t i = 0; i < a.columns.size(); ++i) {
        const auto& x = a.columns[i];
        const auto& y = b.columns[i];
        if (x.id != y.id || x.name != y.name || x.totals_row_function != y.totals_row_function ||
            text(x.totals_row_label) != text(y.totals_row_label) ||
            x.calculated_column_formula != y.calculated_column_formula ||
            x.totals_row_formula != y.totals_row_formula)
            return false;
    }
    // Of the filter the range and the filter columns are compared, and of the style the name. The
    // sort state was compared above by presence.
    if (a.auto_filter && (a.auto_filter->range != b.auto_filter->range ||
                          a.auto_filter->filter_columns != b.auto_filter->filter_columns))
        return false;
    if (a.style_info && text(a.style_info->name) != text(b.style_info->name)) return false;
    return true;
}

// An absent expectation means that the formula must have come back without a saved result.
// Otherwise a saved result must exist and be equal: for an expected 5, both a saved 6 and no saved
// value at all fail.
bool saved_result_is(const workbook::FormulaCell& formula,
                     const std::optional<workbook::CellValue>& expected) {
    if (!expected) return formula.source_kind() != workbook::SourceValueState::Kind::Saved;
    return formula.source_kind() == workbook::SourceValueState::Kind::Saved &&
           formula.source_value().saved == *expected;
}

// Covers declared results at places that hold no formula, such as a cell that shows part of an
// array result. A present value must come back as a literal equal to it, and an absent one must
// leave no cell there at all.
bool declared_cell_holds(const workbook::CellRecord* reopened,
                         const std::optional<workbook::CellValue>& expected) {
    if (!expected) return reopened == nullptr;
    return reopened && !reopened->content.is_formula() &&
           reopened->content.as_literal() == *expected;
}

bool formats_equal(const workbook::CellRecord& a, const workbook::CellRecord& b) {
    // Two records that share one format are equal at once; the contents are compared when the
    // formats are separate objects, as they are for cells from two different reads.
    return a.format == b.format || *a.format == *b.format;
}

// Checks one sheet from the source's side: its properties, its tables and then its stored cells.
// Declared results at positions without a source cell are not met by this walk and are left to the
// second loop of verify_reopened_model.
bool sheet_preserved(const workbook::Sheet& source, const workbook::Sheet& reopened,
                     const DeclaredResults& declared) {
    if (source.name() != reopened.name() || source.folded_name() != reopened.folded_name() ||
        source.visibility() != reopened.visibility() ||
        source.hidden_rows() != reopened.hidden_rows() ||
        source.tables().size() != reopened.tables().size())
        return false;
    for (std::size_t i = 0; i < source.tables().size(); ++i)
        if (!tables_equal(source.tables()[i], reopened.tables()[i])) return false;
    calculation::persistent_store::RadixIter<workbook::CellRecord> walk(source.cells());
    while (auto item = walk.next()) {
        const workbook::CellRecord& cell = item->value;
        const auto [row, column] = workbook::cell_position(item->key);
        const workbook::CellRecord* back = reopened.cell(row, column);
        // Three cases follow. An undeclared cell must return with the same content and format, a
        // declared cell without a formula must hold the declared value, and a declared formula
        // must be kept and carry the declared result. For example, a formula whose result went
        // from 3 to 4 passes if it comes back as the same formula with a saved 4.
        auto found = declared.find(CellKey{source.id().value(), row, column});
        if (found == declared.end()) {
            if (!back || !(back->content == cell.content) || !formats_equal(cell, *back))
                return false;
        } else if (!cell.content.is_formula()) {
            if (!declared_cell_holds(back, found->second)) return false;
        } else {
            if (!back || !back->content.is_formula()) return false;
            const auto& b = back->content.as_formula();
            if (!formula_kept(cell.content.as_formula(), b) || !saved_result_is(b, found->second))
                return false;
        }
    }
    return true;
}

// The cached results of one results-only save, by sheet.
using ResultsBySheet = std::map<std::uint32_t, MaterializationTargets>;

}  // namespace

namespace {

// The reopened workbook against the source and the declaration (steps before the archive
// listing of the removed parts).
WriteResult<void> verify_reopened_model(const reader::SourceDocument& source,
                                        std::span<const unsigned char> output,
                                        const DeclaredResults& declared_results,
                                        std::uint64_t max_verification_read_bytes) {
    // One error for all semantic differences. It does not say which sheet or cell differed, so
    // finding the cause means stepping through the comparisons below.
    const auto failed = [] {
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed).with_detail(kContract));
    };
    // A bound of zero is reported as the reader's own limit error on max_archive_bytes, before the
    // model is looked at or the archive is opened.
    if (max_verification_read_bytes == 0)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
                                   .with_cause(reader::ReadLimitError::zero("max_archive_bytes")));
    // A programming error rather than a bad file, hence an exception instead of a WriteResult.
    // Callers have to pass a source that kept its model.
    if (!source.model)
        throw std::logic_error("source document must keep the workbook model it was read into");
    // The limits a later open reads with, raised where this source was read with more.
    reader::XlsxReadLimits limits = verification_read_limits(source.limits);
    // The smaller bound wins: if the read limits admit 200 MB and the save allows 50 MB for
    // verification, the archive is reopened under 50 MB.
    limits.max_archive_bytes = std::min(limits.max_archive_bytes, max_verification_read_bytes);
    auto opened = reader::read_workbook_archive(output, limits);
    if (!opened) return std::unexpected(reopen_failure(std::move(opened.error())));
    const workbook::WorkbookModel& original = *source.model;
    const workbook::WorkbookModel& reopened = opened->model;
    // The equal sheet count matters for the loop below, which looks up the source's sheets in the
    // reopened workbook and would not notice an additional one.
    if (opened->source.kind != source.kind ||
        reopened.sheets().size() != original.sheets().size() ||
        reopened.defined_names() != original.defined_names() ||
        reopened.date_system() != original.date_system())
        return failed();
    for (const workbook::Sheet& sheet : original.sheets()) {
        const workbook::Sheet* back = reopened.sheet_by_id(sheet.id().value());
        if (!back || !sheet_preserved(sheet, *back, declared_results)) return failed();
    }
    // Looks after the declared results that have no source cell, such as the places a spilled
    // array fills.
    for (const auto& [key, expected] : declared_results) {
        const workbook::Sheet* back = reopened.sheet_by_id(key.sheet_id);
        if (!back) return failed();
        const workbook::Sheet* sheet = original.sheet_by_id(key.sheet_id);
        // sheet_preserved has already compared this position, with the rules for formulas that
        // declared_cell_holds does not know.
        if (sheet && sheet->cell(key.row, key.column)) continue;
        if (!declared_cell_holds(back->cell(key.row, key.column), expected)) return failed();
    }
    return {};
}

}  // namespace

// Runs the same checks as the end of save_calculated_results, for a caller that has the output as
// a read-only view. The model comparison comes first, so its error is the one reported when both
// checks would fail.
WriteResult<void> verify_reopened_document(const reader::SourceDocument& source,
                                           std::span<const unsigned char> output,
                                           const DeclaredResults& declared_results,
                                           const PartNameSet& removed_parts,
                                           std::uint64_t max_verification_read_bytes) {
    if (auto verified =
            verify_reopened_model(source, output, declared_results, max_verification_read_bytes);
        !verified)
        return verified;
    if (removed_parts.empty()) return {};
    // check_removed_parts moves the buffer out and back, which a const view does not allow, so it
    // gets a copy. The early return above spares that copy when nothing was removed.
    std::vector<unsigned char> listing(output.begin(), output.end());
    return check_removed_parts(listing, removed_parts);
}

// Writes calculated results into the source package without any edit of the workbook. It first
// proves that the calculation belongs to this archive and model, then patches the sheets that have
// results, the calculation properties and the calculation chain, and finally verifies the archive
// it wrote. The source itself is left unchanged; the new bytes are in the outcome.
WriteResult<WriteOutcome> save_calculated_results(const reader::SourceDocument& source,
                                                  std::uint64_t presentation_revision,
                                                  const CalculationStore& calculation,
                                                  const XlsxWriteOptions& options) {
    const XlsxWriteLimits limits = limits_admitting(options.limits, source.limits);
    if (!source.model)
        throw std::logic_error("source document must keep the workbook model it was read into");
    const workbook::WorkbookModel& model = *source.model;
    // A calculation that records no input hash is refused as well, since nothing then ties it to
    // this archive.
    if (!calculation.input_sha256 || *calculation.input_sha256 != source.sha256)
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::SourceIdentityMismatch)
                .with_detail("calculation input hash does not match the document archive"));
    if (calculation.semantic_revision != model.semantic_revision())
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::StaleSemanticRevision)
                .with_detail("calculation semantic revision does not match the document revision"));
    // Equal revision numbers do not prove equal content, so the fingerprint is computed afresh
    // from the model held here. The schema version is compared too, because digests made under
    // different schemas cannot be compared with each other.
    const workbook::WorkbookFingerprint fingerprint = workbook::init_semantic_fingerprint(model);
    if (calculation.semantic_fingerprint.schema_version != workbook::FINGERPRINT_SCHEMA_VERSION ||
        calculation.semantic_fingerprint.digest != fingerprint.digest)
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::StaleSemanticRevision)
                .with_detail(
                    "calculation semantic fingerprint does not match the document workbook"));

    GRIDMINT_TRY_BIND(materialized, check_materialized_values(calculation, options.policy, limits));

    DeclaredResults declared;
    std::set<std::uint32_t> result_sheets;
    // The declaration is the record that verification later holds the output against, and the
    // sheet ids collected beside it decide which worksheet parts are rewritten. With results in
    // two cells of sheet 1 and one of sheet 3, `declared` has 3 entries and `result_sheets` has 2.
    for (const auto& [key, value] : materialized->values) {
        declared.emplace_hint(declared.end(), key, value.value);
        result_sheets.insert(key.sheet_id);
    }
    // Both limits are checked before the source package is indexed, so an oversized save fails
    // without reading any part.
    GRIDMINT_TRY(check_write_limit("max_edited_cells", declared.size(), limits.max_edited_cells));
    GRIDMINT_TRY(
        check_write_limit("max_edited_sheets", result_sheets.size(), limits.max_edited_sheets));

    PartMap replacements;
    PartNameSet removed;
    {
        // Opened inside its own block so that the index is gone before the output is built in
        // memory. What later steps need, the replacements and the removed names, is declared
        // outside.
        GRIDMINT_TRY_BIND(index, open_index(source));
        for (std::uint32_t sheet_id : result_sheets) {
            auto part = source.sheet_parts.find(sheet_id);
            if (part == source.sheet_parts.end()) return std::unexpected(plan_error(kContract));
            GRIDMINT_TRY_BIND(bytes, read_source_part(*index, part->second.text()));
            GRIDMINT_TRY_BIND(ordered, order_sheet_data(*bytes, part->second.text(), limits));
            // The patcher works on the ordered sheet data. An empty result means the bytes can
            // stay as they are; otherwise the ordered text takes their place.
            if (*ordered) *bytes = std::move(**ordered);
            const workbook::Sheet* sheet = model.sheet_by_id(sheet_id);
            if (!sheet) return std::unexpected(plan_error(kContract));
            // `shared` is built from the sheet and from these runs and is passed by address, so
            // both have to live until the patch call returns.
            const SharedFormulaRuns runs = SharedFormulaRuns::of(*sheet);
            const SharedFormulaSheet shared{*sheet, runs};
            GRIDMINT_TRY_BIND(
                patched, materialize_formula_results(
                             *bytes, part->second.text(),
                             sheet_materialization_targets(materialized->values, sheet_id), limits,
                             &shared));
            replacements.insert_or_assign(part->second.text(), std::move(*patched));
        }

        const PartName& workbook_part = source.workbook_part;
        // Set when a result was invalidated or the model carries diagnostics, and handed to the
        // patch of the calculation properties. The workbook part is replaced in either case, even
        // when no sheet has a result.
        const bool force = !materialized->invalidated_cells.empty() || !model.diagnostics().empty();
        GRIDMINT_TRY_BIND(workbook_bytes, read_source_part(*index, workbook_part.text()));
        GRIDMINT_TRY_BIND(calc, patch_calc_properties(*workbook_bytes, workbook_part.text(), force,
                                                      std::nullopt, PatchLimits::from(limits)));
        replacements.insert_or_assign(workbook_part.text(), std::move(*calc));

        GRIDMINT_TRY_BIND(rels_part, named(package::rels_part_name(workbook_part), workbook_part));
        GRIDMINT_TRY_BIND(rels_bytes, read_source_part(*index, rels_part->text()));
        GRIDMINT_TRY_BIND(removal, remove_calc_chain_relationship(*rels_bytes, *rels_part,
                                                                  workbook_part, limits));
        // An empty `rewritten` means there is no new text for the relationships part, which then
        // stays out of the replacements and out of the list of changed parts.
        if (removal->rewritten)
            replacements.insert_or_assign(rels_part->text(), std::move(*removal->rewritten));
        // Removal needs the part to exist in the archive. If the relationships name a calculation
        // chain that the archive lacks, the relationship can go while `removed` stays empty.
        for (const PartName& chain : removal->calc_chain_parts)
            if (index->parts.contains(chain.text()))
                removed.insert(chain.text());  // a dangling one names nothing

        // The content types are touched just when a part really leaves the package, so without a
        // removal that part is carried over without a patch.
        if (!removed.empty()) {
            GRIDMINT_TRY_BIND(types_part, named(package::part_name_from_entry(kContentTypesEntry),
                                                workbook_part));
            GRIDMINT_TRY_BIND(types_bytes, read_source_part(*index, types_part->text()));
            GRIDMINT_TRY_BIND(types, remove_calc_chain_override(*types_bytes, *types_part,
                                                                removal->calc_chain_parts, limits));
            replacements.insert_or_assign(types_part->text(), std::move(*types));
        }
    }  // the source index is released before the plan is made

    WriteOutcome outcome = outcome_from(calculation, options, *materialized);
    // Has to come before the plan, which takes the replacements by move.
    outcome.changed_parts = part_names(replacements);
    outcome.removed_parts.assign(removed.begin(), removed.end());

    const PlanSource plan_from = plan_source(source);
    GRIDMINT_TRY_BIND(plan,
                      plan_package_edits(plan_from, std::move(replacements), {}, removed, limits));
    GRIDMINT_TRY_BIND(output, write_output_archive(*plan, plan_from));
    // The entries are not read again once the archive is written. Clearing them frees their memory
    // before verification loads the whole output a second time.
    plan->entries.clear();
    // Checked ahead of the reopening, which is capped by the same number, so an output that is too
    // large is reported as this write limit and not as a failure to reopen.
    GRIDMINT_TRY(check_write_limit("max_verification_read_bytes", output->size(),
                                   limits.max_verification_read_bytes));
    GRIDMINT_TRY(
        verify_reopened_model(source, *output, declared, limits.max_verification_read_bytes));
    // Lends the output to the archive and gets it back, so the digest and the move below still see
    // the full bytes.
    GRIDMINT_TRY(check_removed_parts(*output, removed));

    // Diagnostics are added after the output has passed verification. An invalidated cell on a
    // sheet without a source part fails the save, because such a cell cannot belong to this
    // document.
    for (const InvalidatedCell& cell : materialized->invalidated_cells) {
        if (!source.sheet_parts.contains(cell.sheet_id))
            return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
                                       .with_detail(kContract));
        GRIDMINT_TRY_BIND(diagnostic, invalidated_result_diagnostic(cell, model, kInvalidatedCode));
        outcome.diagnostics.push_back(std::move(*diagnostic));
    }
    outcome.semantic_revision = model.semantic_revision();
    outcome.presentation_revision = presentation_revision;
    outcome.input_sha256 = source.sha256;
    // Taken while the output is still in place; two lines further down the bytes are moved into
    // the outcome.
    outcome.output_sha256 = digest_of(*output);
    outcome.document_kind = source.kind;
    outcome.bytes = std::move(*output);
    return outcome;
}

namespace {

// ---- Document-backed save -----------------------------------------------------------

// What a document-backed save changes in the source package: the parts it replaces, adds
// and removes, and the content types and workbook relationships of the added parts.
struct PackageEdits {
    // Keyed by part name, like the additions. Stages use insert_or_assign, so a later text for the
    // same part takes the place of an earlier one.
    PartMap replacements;
    PartMap additions;
    // Calculation-chain parts that are present in the source archive. The set is needed twice, for
    // the plan and for the check of the written archive, and so it is not moved into the plan.
    PartNameSet removals;
    ContentTypeAdditions overrides;
    std::vector<RelationshipAddition> new_relationships;
    // By sheet id: the relationship id given to a created sheet, through which the patched
    // workbook part can refer to the sheet's new part.
    std::map<std::uint32_t, std::string> added_relationship_ids;
    // By sheet id: the part a created sheet is written to. name_created_sheets fills this map and
    // write_created_sheets walks it.
    std::map<std::uint32_t, PartName> added_parts;
};

struct SourceSheetPart {
    PartName part;
    // The worksheet text after its sheet data was put in order, which can differ from the text in
    // the archive. The style scan and the rewrite both have to use this text.
    std::string bytes;
};

// The workbook's relationships part as the source holds it, with the ids it already uses.
struct WorkbookRelationships {
    PartName part;
    std::string bytes;
    // One set serves the whole save. The stages that add sheets, styles and metadata allocate from
    // it in turn, so that their new ids do not collide with the source's or with each other's.
    RelationshipIds used_ids;
};

// The stages of one save of an edited draft over its source package. save_document_backed
// runs them in the order they are declared, so the first stage that fails names the error.
// Each stage reads the source parts it needs through `index` and records its output in
// `edits`.
struct DocumentSave {
    // Dereferences the source document and its model without a test; save_document_backed has
    // checked both by then. Apart from the index, which is moved in, the arguments are kept by
    // reference and must outlive this object.
    DocumentSave(const draft::WorkbookDraft& saved_draft, const DraftCellChanges& cell_changes,
                 MaterializedValues& materialized_values, const XlsxWriteLimits& write_limits,
                 SourcePartIndex source_index)
        : draft(saved_draft),
          source(*saved_draft.source_document),
          source_model(*source.model),
          workbook(*saved_draft.workbook),
          changes(cell_changes),
          materialized(materialized_values),
          limits(write_limits),
          index(std::move(source_index)) {}

    const draft::WorkbookDraft& draft;
    const reader::SourceDocument& source;
    const workbook::WorkbookModel& source_model;
    const workbook::WorkbookModel& workbook;
    const DraftCellChanges& changes;
    MaterializedValues& materialized;
    const XlsxWriteLimits& limits;
    // Optional so that write_package can release it early. `read` dereferences it, so no source
    // part can be read after that point.
    std::optional<SourcePartIndex> index;

    PackageEdits edits;
    std::optional<std::string> shared_strings;
    std::map<std::uint32_t, SourceSheetPart> worksheets;  // the source sheets rewritten
    // Styles found in the source sheets for the scanned cells, by sheet id. read_edited_worksheets
    // fills it, update_styles builds its requests from it, and the rewrite of each sheet gets its
    // own entry.
    std::map<std::uint32_t, EditedCellStyles> scans;
    // Style index by cell, empty unless the styles part was changed. Sheets written later look
    // their cells up here.
    std::map<CellKey, std::uint64_t> assigned_styles;
    bool styles_changed = false;
    // The "cm" value of dynamic-array formulas written where the source had none.
    std::optional<std::string> dynamic_array_cm;

    // Reads from the source package, not from the edits: a stage that patches a part twice has to
    // carry the first result along itself, as patch_content_types does.
    WriteResult<std::string> read(const PartName& part) const {
        return read_source_part(*index, part.text());
    }

    // The source shared strings, which the phonetic check of each rewritten sheet reads.
    WriteResult<void> read_shared_strings() {
        if (!source.shared_strings_part) return {};
        GRIDMINT_TRY_BIND(bytes, read(*source.shared_strings_part));
        shared_strings = std::move(*bytes);
        return {};
    }

    // Every edited table's part, patched to the table the draft holds.
    WriteResult<void> patch_edited_tables() {
        // The table index gives positions, not pointers. They are checked against the actual sheet
        // and table counts before they are used as subscripts, and a table without a source part
        // fails here because there is nothing to patch.
        for (std::uint32_t table_id : draft.edited_table_ids.to_vector()) {
            auto part = source.table_parts.find(table_id);
            auto position = workbook.table_index().table_by_id(table_id);
            if (part == source.table_parts.end() || !position ||
                position->sheet >= workbook.sheets().size() ||
                position->table >= workbook.sheets()[position->sheet].tables().size())
                return std::unexpected(plan_error(kTableMapping));
            const workbook::Table& table =
                workbook.sheets()[position->sheet].tables()[position->table];
            GRIDMINT_TRY_BIND(bytes, read(part->second));
            GRIDMINT_TRY_BIND(patched,
                              patch_table_part(*bytes, part->second.text(), table, limits));
            edits.replacements.insert_or_assign(part->second.text(), std::move(*patched));
        }
        return {};
    }

    // Read early for the ids it uses, while the text is kept for patch_workbook_relationships,
    // which runs after the other stages have recorded their new relationships.
    WriteResult<WorkbookRelationships> read_workbook_relationships() const {
        const PartName& workbook_part = source.workbook_part;
        GRIDMINT_TRY_BIND(rels_part, named(package::rels_part_name(workbook_part), workbook_part));
        GRIDMINT_TRY_BIND(rels_bytes, read(*rels_part));
        GRIDMINT_TRY_BIND(used_ids, collect_relationship_ids(*rels_bytes, *rels_part, limits));
        return WorkbookRelationships{std::move(*rels_part), std::move(*rels_bytes),
                                     std::move(*used_ids)};
    }

    // A new worksheet part for each created sheet, with its relationship and content type.
    WriteResult<void> name_created_sheets(const std::vector<std::uint32_t>& created,
                                          RelationshipIds& used_ids) {
        const PartName& workbook_part = source.workbook_part;
        for (std::uint32_t sheet_id : created) {
            // The sheet id goes into both names. Sheet 7 gets the target
            // worksheets/gridmint-sheet-7.xml, resolved against the workbook part, and a
            // relationship id that starts from the added-sheet prefix followed by 7.
            const std::string number = std::to_string(sheet_id);
            std::string id =
                allocate_relationship_id(used_ids, std::string(kAddedSheetIdPrefix) + number);
            std::string target = "worksheets/gridmint-sheet-" + number + ".xml";
            GRIDMINT_TRY_BIND(
                part,
                named(package::resolve_relationship_target(workbook_part, target), workbook_part));
            // The id is copied here because the relationship entry below takes it by move;
            // swapping the two would record a moved-from id.
            edits.added_relationship_ids.emplace(sheet_id, id);
            edits.added_parts.emplace(sheet_id, *part);
            edits.new_relationships.push_back(
                {std::move(id), std::move(target), kWorksheetRelationshipType});
            edits.overrides.insert_or_assign(*part, std::string(kWorksheetContentType));
        }
        return {};
    }

    // The source sheets to rewrite, those with edited cells or cached results, read and
    // scanned for the styles of the cells the edits name.
    WriteResult<void> read_edited_worksheets(const std::vector<std::uint32_t>& created) {
        // The union of sheets with edited cells and sheets with results, without the created ones,
        // which have no source part to read. With edits on sheets 1 and 5, results on 2 and sheet
        // 5 created, the set is 1 and 2, and the limit is checked against 2 + 1 = 3.
        std::set<std::uint32_t> edited_sheets;
        for (const CellKey& key : changes.edited_cells) edited_sheets.insert(key.sheet_id);
        for (const auto& [key, value] : materialized.values) edited_sheets.insert(key.sheet_id);
        for (std::uint32_t id : created) edited_sheets.erase(id);
        const std::uint64_t sheet_count = edited_sheets.size() + created.size();
        GRIDMINT_TRY(check_write_limit("max_edited_sheets", sheet_count, limits.max_edited_sheets));
        for (std::uint32_t sheet_id : edited_sheets) {
            auto part = source.sheet_parts.find(sheet_id);
            if (part == source.sheet_parts.end())
                return std::unexpected(plan_error(kWorksheetMapping));
            GRIDMINT_TRY_BIND(bytes, read(part->second));
            // Scanned in the order the patchers need, each cell with its reference.
            GRIDMINT_TRY_BIND(ordered, order_sheet_data(*bytes, part->second.text(), limits));
            if (*ordered) *bytes = std::move(**ordered);
            GRIDMINT_TRY_BIND(styles,
                              scan_edited_cell_styles(*bytes, part->second.text(),
                                                      scan_positions(changes, sheet_id), limits));
            // Scan and text are stored under the same sheet id, so an entry in `worksheets` has
            // its counterpart in `scans` when the rewrite asks for it.
            scans.emplace(sheet_id, std::move(*styles));
            worksheets.emplace(sheet_id, SourceSheetPart{part->second, std::move(*bytes)});
        }
        return {};
    }

    // Every cell an edit wrote asks for a style carrying its number format; the styles part
    // (a new one when the source has none) is written only when some style is missing.
    WriteResult<void> update_styles(RelationshipIds& used_ids) {
        const PartName& workbook_part = source.workbook_part;
        GRIDMINT_TRY_BIND(fallback_styles,
                          named(package::resolve_relationship_target(workbook_part, "styles.xml"),
                                workbook_part));
        const PartName styles_part = source.styles_part ? *source.styles_part : *fallback_styles;
        // Needs the finished scans, so the edited worksheets must have been read before this
        // stage.
        GRIDMINT_TRY_BIND(requests, build_style_requests(changes, workbook, scans));
        std::optional<std::string> source_styles;
        if (source.styles_part) {
            GRIDMINT_TRY_BIND(bytes, read(*source.styles_part));
            source_styles = std::move(*bytes);
        }
        GRIDMINT_TRY_BIND(
            styles_update,
            update_styles_part(
                source_styles ? std::optional<std::string_view>(*source_styles) : std::nullopt,
                styles_part.text(), *requests, limits));
        // No update leaves `styles_changed` false and `assigned_styles` empty. The rewrite then
        // gets a null style map, and the cells of created sheets fall back to index 0.
        if (!*styles_update) return {};
        styles_changed = true;
        assigned_styles = std::move((*styles_update)->styles);
        if (source.styles_part) {
            edits.replacements.insert_or_assign(styles_part.text(),
                                                std::move((*styles_update)->bytes));
        } else {
            // A styles part the source does not have needs three records: its bytes, its content
            // type and a relationship from the workbook. Without the last two the package would
            // contain the part but not declare it.
            edits.additions.insert_or_assign(styles_part.text(),
                                             std::move((*styles_update)->bytes));
            edits.overrides.insert_or_assign(styles_part, std::string(kStylesContentType));
            edits.new_relationships.push_back(
                {allocate_relationship_id(used_ids, kAddedStylesIdPrefix), "styles.xml",
                 kStylesRelationshipType});
        }
        return {};
    }

    // Dynamic-array formulas written where the source had none refer to the source's
    // dynamic-array cell metadata, or to that of a metadata part added for them.
    WriteResult<void> refer_to_dynamic_array_metadata(bool needed, RelationshipIds& used_ids) {
        if (!needed) return {};
        if (source.dynamic_array_cell_metadata) {
            // If the source's dynamic-array block has the number 3, the new formulas are written
            // with the value "3" and no metadata part is added.
            dynamic_array_cm = std::to_string(*source.dynamic_array_cell_metadata);
            return {};
        }
        const PartName& workbook_part = source.workbook_part;
        GRIDMINT_TRY_BIND(part,
                          named(package::resolve_relationship_target(workbook_part, "metadata.xml"),
                                workbook_part));
        // Guards against writing over an existing part of that name. Adding the canonical metadata
        // there would drop the entries that source cells refer to.
        if (index->parts.contains(part->text()))
            return std::unexpected(
                XlsxWriteError(XlsxWriteErrorKind::UnsupportedPreservation)
                    .with_detail("document-backed dynamic formula edits require source metadata "
                                 "index merging"));
        // The added part has just the canonical content, so its number is fixed. It is recorded
        // with its bytes, content type and relationship, as a new styles part is.
        dynamic_array_cm = "1";
        edits.additions.insert_or_assign(part->text(), std::string(canonical_metadata_xml()));
        edits.overrides.insert_or_assign(*part, std::string(package::kSheetMetadataContentType));
        edits.new_relationships.push_back(
            {allocate_relationship_id(used_ids, kAddedMetadataIdPrefix), "metadata.xml",
             kSheetMetadataRelationshipType});
        return {};
    }

    // Each edited source sheet rewritten with its edits, styles and cached results.
    WriteResult<void> rewrite_edited_worksheets() {
        // Bundles what is common to all sheets. It takes the assigned styles and the metadata
        // number as they stand now, so the two stages that set them have to run earlier.
        const WorksheetRewriteInputs rewrite{workbook,
                                             source_model,
                                             changes,
                                             draft.presentation.sheets,
                                             styles_changed ? &assigned_styles : nullptr,
                                             materialized.values,
                                             limits,
                                             dynamic_array_cm};
        for (auto& [sheet_id, worksheet] : worksheets) {
            const std::string_view part = worksheet.part.text();
            // The phonetic runs the save writes must not land on source rich text.
            std::set<workbook::CellPosition> annotated;
            // Just the cells that are both edited and annotated in the draft are checked. An
            // annotated cell that no edit touched is not in the set.
            for (const CellKey& key : changes.edited_cells)
                if (key.sheet_id == sheet_id &&
                    draft.presentation.is_annotated(sheet_id, key.row, key.column))
                    annotated.insert({key.row, key.column});
            const workbook::SheetPresentation* source_presentation =
                source.presentation ? workbook::find_presentation(*source.presentation, sheet_id)
                                    : nullptr;
            // Taken from the source's presentation, not the draft's, so the rewrite learns how the
            // sheet was set before the edits. A source without a presentation for this sheet
            // counts as left to right.
            const bool right_to_left = source_presentation && source_presentation->right_to_left;
            // Must see the source text before it is rewritten. The shared strings go along when
            // the source has them, because a cell may hold its text there rather than in the
            // worksheet.
            GRIDMINT_TRY(check_phonetic_source_text(
                SourcePart{worksheet.bytes, part}, annotated,
                shared_strings
                    ? std::optional(SourcePart{*shared_strings, source.shared_strings_part->text()})
                    : std::nullopt,
                limits));
            GRIDMINT_TRY_BIND(rewritten, rewrite_source_worksheet(
                                             rewrite, sheet_id,
                                             SourceWorksheet{worksheet.bytes, part,
                                                             &scans[sheet_id], right_to_left}));
            edits.replacements.insert_or_assign(std::string(part), std::move(*rewritten));
        }
        return {};
    }

    // Each created sheet written whole into its new part.
    WriteResult<void> write_created_sheets() {
        for (const auto& [sheet_id, part] : edits.added_parts) {
            const workbook::Sheet* sheet = workbook.sheet_by_id(sheet_id);
            if (!sheet) return std::unexpected(plan_error(kWorksheetMapping));
            const std::uint32_t id = sheet_id;
            auto bytes = write_canonical_worksheet(
                *sheet,
                [&](std::uint32_t row, std::uint32_t column, const workbook::CellRecord&) {
                    // Index 0 stands for a cell without an assigned style; write_cell_xml
                    // describes it as the one written without an `s` attribute.
                    auto style = assigned_styles.find(CellKey{id, row, column});
                    return style == assigned_styles.end() ? std::uint64_t{0} : style->second;
                },
                sheet_materialized_values(materialized.values, sheet_id),
                workbook::find_presentation(draft.presentation.sheets, sheet_id),
                dynamic_array_cm ? std::string_view(*dynamic_array_cm) : std::string_view("1"));
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            // An addition, not a replacement: the relationship and the content type of this part
            // were already recorded when the sheet was named.
            edits.additions.insert_or_assign(part.text(), std::move(*bytes));
        }
        return {};
    }

    // Needs the relationship ids of the created sheets, so it runs after name_created_sheets.
    // `force` is worked out once by the caller and used again when the written package is
    // verified.
    WriteResult<void> patch_workbook_part(bool force) {
        const PartName& workbook_part = source.workbook_part;
        GRIDMINT_TRY_BIND(bytes, read(workbook_part));
        GRIDMINT_TRY_BIND(
            patched,
            patch_workbook_xml(*bytes, workbook_part.text(),
                               WorkbookPatchInput{source_model, workbook,
                                                  edits.added_relationship_ids, force, false},
                               PatchLimits::from(limits)));
        edits.replacements.insert_or_assign(workbook_part.text(), std::move(*patched));
        return {};
    }

    // The workbook relationships without the calculation chain and with those of the added
    // parts; the calculation-chain parts the source named are returned, and those present
    // are removed.
    WriteResult<std::set<PartName>> patch_workbook_relationships(WorkbookRelationships& rels) {
        GRIDMINT_TRY_BIND(removal, remove_calc_chain_relationship(rels.bytes, rels.part,
                                                                  source.workbook_part, limits));
        // `rels.bytes` is moved from when there was no calculation chain to take out, so the
        // relationships passed in must not be used again after this call.
        std::string relationships =
            removal->rewritten ? std::move(*removal->rewritten) : std::move(rels.bytes);
        for (const PartName& chain : removal->calc_chain_parts)
            if (index->parts.contains(chain.text()))
                edits.removals.insert(chain.text());  // a dangling one names nothing
        GRIDMINT_TRY_BIND(
            related, add_relationships(relationships, rels.part, edits.new_relationships, limits));
        // Replaced in any case, even if nothing was removed or added. All stages that append to
        // `new_relationships` must be done by now, as a later entry would never reach the package.
        edits.replacements.insert_or_assign(rels.part.text(), std::move(*related));
        return std::move(removal->calc_chain_parts);
    }

    // [Content_Types].xml without the overrides of the removed calculation chain and with
    // those of the added parts; left alone when neither is there.
    WriteResult<void> patch_content_types(const std::set<PartName>& calc_chain_parts) {
        // Judged by `removals`, so a calculation chain that is named but not present does not by
        // itself cause a rewrite of the content types.
        if (edits.removals.empty() && edits.overrides.empty()) return {};
        const PartName& workbook_part = source.workbook_part;
        GRIDMINT_TRY_BIND(types_part,
                          named(package::part_name_from_entry(kContentTypesEntry), workbook_part));
        GRIDMINT_TRY_BIND(types, read(*types_part));
        if (!edits.removals.empty()) {
            GRIDMINT_TRY_BIND(
                removed, remove_calc_chain_override(*types, *types_part, calc_chain_parts, limits));
            *types = std::move(*removed);
        }
        // Works on the text left by the removal above, so both changes end up in one replacement.
        // Starting again from the source text would bring the removed overrides back.
        GRIDMINT_TRY_BIND(added,
                          add_content_type_overrides(*types, *types_part, edits.overrides, limits));
        edits.replacements.insert_or_assign(types_part->text(), std::move(*added));
        return {};
    }

    // The edited package planned, written and reopened to check that it holds the draft.
    WriteResult<WriteOutcome> write_package(const CalculationStore& calculation,
                                            const XlsxWriteOptions& options, bool force) {
        // The rewrite of the worksheets was the last reader of the shared strings. Dropping them
        // and the index here lowers the memory in use while the output is built.
        shared_strings.reset();
        index.reset();  // the source index is released before the plan is made

        WriteOutcome outcome = outcome_from(calculation, options, materialized);
        // Lists replaced parts first and added parts after them, both before the maps are moved
        // into the plan.
        outcome.changed_parts = part_names(edits.replacements);
        for (std::string& name : part_names(edits.additions))
            outcome.changed_parts.push_back(std::move(name));
        outcome.removed_parts.assign(edits.removals.begin(), edits.removals.end());

        const PlanSource plan_from = plan_source(source);
        GRIDMINT_TRY_BIND(plan,
                          plan_package_edits(plan_from, std::move(edits.replacements),
                                             std::move(edits.additions), edits.removals, limits));
        GRIDMINT_TRY_BIND(output, write_output_archive(*plan, plan_from));
        plan->entries.clear();
        // Compares with the draft's workbook and presentation, not the source's, since the edits
        // are meant to be in the output. The kind must still be that of the source.
        GRIDMINT_TRY(verify_reopened_package(workbook, draft.presentation.sheets, *output,
                                             materialized, force, limits, source.kind,
                                             verification_read_limits(source.limits)));
        GRIDMINT_TRY(check_removed_parts(*output, edits.removals));

        outcome.semantic_revision = workbook.semantic_revision();
        outcome.presentation_revision = draft.presentation.revision;
        outcome.input_sha256 = source.sha256;
        outcome.output_sha256 = digest_of(*output);
        outcome.document_kind = source.kind;
        outcome.bytes = std::move(*output);
        return outcome;
    }
};

}  // namespace

// Prepares and checks the inputs, then drives the stages of DocumentSave, or hands over to
// save_calculated_results when nothing was edited. `limits`, `changes` and `materialized` live in
// this function because the DocumentSave object refers to them until it returns.
WriteResult<WriteOutcome> save_document_backed(const draft::WorkbookDraft& draft,
                                               const CalculationStore& calculation,
                                               const XlsxWriteOptions& options) {
    if (!draft.source_document || !draft.source_document->model)
        return std::unexpected(plan_error(kNotThisDraft));
    const reader::SourceDocument& source = *draft.source_document;
    const XlsxWriteLimits limits = limits_admitting(options.limits, source.limits);
    const workbook::WorkbookModel& source_model = *source.model;
    const workbook::WorkbookModel& workbook = *draft.workbook;
    // Matched against the draft's workbook, as the edits may have moved it away from the source.
    // The results-only save repeats the test against the source archive and its model.
    if (!calculation::store::calculation_matches_workbook(calculation, workbook))
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::StaleSemanticRevision).with_detail(kNotThisDraft));
    // A package the reader would refuse is not written at all.
    GRIDMINT_TRY(check_reader_limits(workbook, verification_read_limits(source.limits)));
    const std::vector<std::uint32_t> created = draft.created_sheet_ids.to_vector();
    const DraftCellChanges changes = draft_cell_changes(draft, created);
    GRIDMINT_TRY_BIND(new_dynamic_formulas,
                      dynamic_formula_rule(changes, workbook, source_model,
                                           source.dynamic_array_cell_metadata.has_value() ||
                                               !source.metadata_part.has_value()));
    // Removed annotations were merged into `changes` above, so a draft whose single edit removed
    // an annotation takes the edited route too.
    if (!draft.workbook_structure_edited && changes.cell_change_log.empty() &&
        changes.edited_cells.empty() && draft.edited_table_ids.empty())
        return save_calculated_results(source, draft.presentation.revision, calculation, options);

    GRIDMINT_TRY(check_phonetic_limits(draft.presentation.sheets, limits));
    // Every change-log key is an edited cell here, so the union is the edited set.
    GRIDMINT_TRY(check_write_limit("max_edited_cells", changes.edited_cells.size(),
                                   limits.max_edited_cells));
    GRIDMINT_TRY_BIND(materialized, check_materialized_values(calculation, options.policy, limits));
    GRIDMINT_TRY_BIND(opened, open_index(source));

    DocumentSave save(draft, changes, *materialized, limits, std::move(*opened));
    GRIDMINT_TRY(save.read_shared_strings());
    GRIDMINT_TRY(save.patch_edited_tables());
    GRIDMINT_TRY_BIND(relationships, save.read_workbook_relationships());
    GRIDMINT_TRY(save.name_created_sheets(created, relationships->used_ids));
    GRIDMINT_TRY(save.read_edited_worksheets(created));
    GRIDMINT_TRY(save.update_styles(relationships->used_ids));
    GRIDMINT_TRY(
        save.refer_to_dynamic_array_metadata(*new_dynamic_formulas, relationships->used_ids));
    GRIDMINT_TRY(save.rewrite_edited_worksheets());
    GRIDMINT_TRY(save.write_created_sheets());
    // The diagnostics are those of the draft's workbook here, whereas the results-only save asks
    // the source model.
    const bool force = !materialized->invalidated_cells.empty() || !workbook.diagnostics().empty();
    GRIDMINT_TRY(save.patch_workbook_part(force));
    GRIDMINT_TRY_BIND(calc_chain_parts, save.patch_workbook_relationships(*relationships));
    // Comes after the relationships, which decide what is removed, and after the stages that add
    // parts, whose content types it declares.
    GRIDMINT_TRY(save.patch_content_types(*calc_chain_parts));
    return save.write_package(calculation, options, force);
}

// The entry point for any draft: with a source document the package is patched, so a failure there
// is returned and not retried as a canonical package. Without one, the whole package is written
// from the draft's workbook and presentation.
WriteResult<WriteOutcome> save_draft(const draft::WorkbookDraft& draft,
                                     const CalculationStore& calculation,
                                     const XlsxWriteOptions& options) {
    if (draft.source_document) return save_document_backed(draft, calculation, options);
    return write_canonical_package(
        {*draft.workbook, draft.presentation.sheets, draft.presentation.revision, calculation},
        options);
}

}  // namespace gridmint::xlsx::write
