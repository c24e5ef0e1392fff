/*
 * Builds a complete xlsx package from the in-memory workbook and releases its bytes after the
 * archive has passed verification. The small builders each return the text of one part, and
 * compose_canonical_parts gathers them with the styles, worksheets and tables into a map from part
 * name to content. The parts refer to one another by number, so sheet positions, relationship ids
 * and file names have to be derived the same way in each builder. The style table and the
 * dynamic-array flag are worked out once, up front, and handed to the builders that depend on
 * them. write_canonical_package runs the checks, the composition, the archiving and the
 * verification in that order, and the first failure ends the save.
 */
#include "xlsx/write/canonical_package.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "base/propagate.hpp"
#include "base/sha256.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "xlsx/write/canonical_styles.hpp"
#include "xlsx/write/canonical_table.hpp"
#include "xlsx/write/canonical_verification.hpp"
#include "xlsx/write/canonical_worksheet.hpp"
#include "xlsx/write/xml_escape.hpp"

namespace gridmint::xlsx::write {

namespace {

constexpr std::string_view xml_declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Tests a against max - b, a subtraction that cannot wrap, before adding. For a = max - 1 and b =
// 5 the test holds and the result stays at max. A wrapped sum would come out as 3 and slip under a
// limit it had in fact passed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

WriteResult<void> limit_key_failure(std::string_view key) {
    return std::unexpected(
        XlsxWriteError(XlsxWriteErrorKind::ResourceLimitExceeded).with_detail(key));
}

// Names the content type of the parts that compose_canonical_parts adds. Relationship parts need
// no entry of their own, as the "rels" Default covers them; the other parts get an Override,
// because the "xml" Default gives just the generic application/xml. A part added there needs a
// matching entry here.
std::string content_types_part(const workbook::WorkbookModel& workbook, bool dynamic_arrays) {
    std::string out(xml_declaration);
    out +=
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    // Sheets are numbered by position from 1, the same count that names the worksheet parts and
    // their relationships. Two sheets give sheet1.xml and sheet2.xml, whatever their model ids
    // are.
    for (std::size_t n = 1; n <= workbook.sheets().size(); ++n) {
        out += "<Override PartName=\"/xl/worksheets/sheet";
        out += std::to_string(n);
        out +=
            ".xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    }
    // Tables, unlike sheets, are numbered by their model id, so a table with id 12 is table12.xml
    // on whichever sheet it lies. The part name in compose_canonical_parts uses the same id.
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        for (const workbook::Table& table : sheet.tables()) {
            out += "<Override PartName=\"/xl/tables/table";
            out += std::to_string(table.id.value());
            out += ".xml\" ContentType=\"";
            out += "application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml";
            out += "\"/>";
        }
    }
    // One flag governs this Override, the metadata relationship and the metadata part, so the
    // three appear together or not at all.
    if (dynamic_arrays) {
        out +=
            "<Override PartName=\"/xl/metadata.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml\"/>";
    }
    out += "</Types>";
    return out;
}

std::string package_relationships_part() {
    std::string out(xml_declaration);
    out +=
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" "
        "Target=\"xl/workbook.xml\"/></Relationships>";
    return out;
}

void append_calculation_properties(std::string& out, const workbook::CalculationHints& hints,
                                   bool force) {
    // Tests whether a hint is present, not what it says. A full_calculation_on_load hint of false
    // still produces a calcPr, with fullCalcOnLoad="0"; without force and without hints the
    // element is left out.
    bool any_hint = hints.mode || hints.calculation_id || hints.full_calculation_on_load ||
                    hints.force_full_calculation || hints.iterative_calculation;
    if (!force && !any_hint) return;
    out += "<calcPr";
    if (hints.mode) {
        out += " calcMode=\"";
        switch (*hints.mode) {
            case workbook::CalculationMode::Automatic:
                out += "auto";
                break;
            case workbook::CalculationMode::AutomaticExceptTables:
                out += "autoNoTable";
                break;
            case workbook::CalculationMode::Manual:
                out += "manual";
                break;
        }
        out += '"';
    }
    if (hints.calculation_id) {
        out += " calcId=\"";
        out += std::to_string(*hints.calculation_id);
        out += '"';
    }
    if (hints.iterative_calculation)
        out += *hints.iterative_calculation ? " iterate=\"1\"" : " iterate=\"0\"";
    // Force overrides a hint of false, but its absence does not clear a hint of true.
    bool full = force || hints.full_calculation_on_load.value_or(false);
    bool forced = force || hints.force_full_calculation.value_or(false);
    out += full ? " fullCalcOnLoad=\"1\"" : " fullCalcOnLoad=\"0\"";
    out += forced ? " forceFullCalc=\"1\"" : " forceFullCalc=\"0\"";
    out += "/>";
}

// The children are appended in the order the schema demands: workbookPr, bookViews, sheets,
// definedNames, calcPr. A new child has to be placed by that order, not simply added at the end.
WriteResult<std::string> workbook_part(const workbook::WorkbookModel& workbook,
                                       const workbook::SheetPresentations& presentation,
                                       bool force_recalculation) {
    std::string out(xml_declaration);
    out +=
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
    if (workbook.date_system() == workbook::DateSystem::Excel1904)
        out += "<workbookPr date1904=\"1\"/>";
    // In the file format a sheet's view refers to a workbook view by index, so one view is written
    // as soon as a single sheet has a frozen pane. Sheets without a presentation entry do not
    // count.
    bool any_pane = false;
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        const workbook::SheetPresentation* found =
            workbook::find_presentation(presentation, sheet.id().value());
        if (found && found->frozen_pane) any_pane = true;
    }
    if (any_pane) out += "<bookViews><workbookView/></bookViews>";
    out += "<sheets>";
    // Two separate numbers go into a sheet element. The sheetId is the model's id, while r:id
    // follows the position and must match workbook_relationships_part: a sheet with id 7 in first
    // place gets sheetId="7" and r:id="rId1".
    std::size_t n = 0;
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        ++n;
        out += "<sheet name=\"";
        GRIDMINT_TRY(append_escaped_xml(out, sheet.name(), EscapeMode::AttributeValue));
        out += "\" sheetId=\"";
        out += std::to_string(sheet.id().value());
        out += '"';
        if (sheet.visibility() == workbook::SheetVisibility::Hidden) out += " state=\"hidden\"";
        if (sheet.visibility() == workbook::SheetVisibility::VeryHidden)
            out += " state=\"veryHidden\"";
        out += " r:id=\"rId";
        out += std::to_string(n);
        out += "\"/>";
    }
    out += "</sheets>";
    if (!workbook.defined_names().empty()) {
        out += "<definedNames>";
        for (const workbook::DefinedName& name : workbook.defined_names()) {
            out += "<definedName name=\"";
            GRIDMINT_TRY(append_escaped_xml(out, name.name, EscapeMode::AttributeValue));
            out += '"';
            // Scope 0 marks a name that belongs to the whole workbook and gets no localSheetId.
            // Other scopes are sheet ids, whereas localSheetId is a zero-based position: a scope
            // of 7 whose sheet stands third is written as "2". A scope that matches no sheet fails
            // the save, as there is no position to write.
            if (name.scope != 0) {
                const auto& sheets = workbook.sheets();
                auto position = std::find_if(
                    sheets.begin(), sheets.end(),
                    [&](const workbook::Sheet& s) { return s.id().value() == name.scope; });
                if (position == sheets.end()) {
                    return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
                                               .with_detail("reopened canonical workbook does not "
                                                            "match the draft semantic model"));
                }
                out += " localSheetId=\"";
                out += std::to_string(position - sheets.begin());
                out += '"';
            }
            if (name.hidden) out += " hidden=\"1\"";
            out += '>';
            GRIDMINT_TRY(append_escaped_xml(out, name.formula, EscapeMode::ElementText));
            out += "</definedName>";
        }
        out += "</definedNames>";
    }
    append_calculation_properties(out, workbook.calculation_hints(), force_recalculation);
    out += "</workbook>";
    return out;
}

// Sheets take rId1 up to the sheet count, and the fixed parts follow, so ids cannot collide. With
// three sheets the styles get rId4 and the metadata rId5. The sheet ids must stay first, since
// workbook_part refers to them by position.
std::string workbook_relationships_part(std::size_t sheet_count, bool dynamic_arrays) {
    std::string out(xml_declaration);
    out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (std::size_t n = 1; n <= sheet_count; ++n) {
        out += "<Relationship Id=\"rId";
        out += std::to_string(n);
        out +=
            "\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "worksheet\" "
            "Target=\"worksheets/sheet";
        out += std::to_string(n);
        out += ".xml\"/>";
    }
    out += "<Relationship Id=\"rId";
    out += std::to_string(sheet_count + 1);
    out +=
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>";
    if (dynamic_arrays) {
        out += "<Relationship Id=\"rId";
        out += std::to_string(sheet_count + 2);
        out +=
            "\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "sheetMetadata\" "
            "Target=\"metadata.xml\"/>";
    }
    out += "</Relationships>";
    return out;
}

// One pass over every cell of every sheet, sheets in model order.
WriteResult<StyleTable> workbook_style_table(const workbook::WorkbookModel& workbook) {
    StyleTable table;
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        calculation::persistent_store::RadixIter<workbook::CellRecord> walk(sheet.cells());
        const workbook::NumberFormat* previous = nullptr;
        while (auto item = walk.next()) {
            const workbook::NumberFormat* format = item->value.format.get();
            // Runs of cells sharing one format record (the default above all) are added once.
            if (format == previous) continue;
            previous = format;
            // Comes after previous is set, so a run of default cells is skipped by the pointer
            // test too.
            if (format->is_default()) continue;
            GRIDMINT_TRY(table.add(*format));
        }
    }
    return table;
}

}  // namespace

// Limits are inclusive: with max_total_phonetic_runs at 10, cells of 6 and 4 runs pass and one
// further run fails. The three totals run across the whole workbook and are not reset between
// sheets. The walk stops at the first limit exceeded, so the key reported depends on the order of
// the tests.
WriteResult<void> check_phonetic_limits(const workbook::SheetPresentations& presentation,
                                        const XlsxWriteLimits& limits) {
    std::uint64_t cells = 0, total_runs = 0, total_bytes = 0;
    for (const auto& [sheet_id, sheet] : presentation) {
        calculation::persistent_store::RadixIter<workbook::CellPhonetics> walk(sheet.cells);
        while (auto item = walk.next()) {
            const workbook::CellPhonetics& phonetics = item->value;
            // A record without an annotation counts towards none of the limits.
            if (!phonetics.annotation) continue;
            cells = saturating_add(cells, 1);
            if (cells > limits.max_annotated_cells) return limit_key_failure("max_annotated_cells");
            const auto& runs = phonetics.annotation->runs;
            if (runs.size() > limits.max_phonetic_runs_per_cell)
                return limit_key_failure("max_phonetic_runs_per_cell");
            total_runs = saturating_add(total_runs, runs.size());
            if (total_runs > limits.max_total_phonetic_runs)
                return limit_key_failure("max_total_phonetic_runs");
            for (const workbook::PhoneticRun& run : runs) {
                // The single run is tested before it joins the total, so one oversized text is
                // reported under its own key even if it would break the total as well.
                if (run.text.size() > limits.max_phonetic_text_bytes)
                    return limit_key_failure("max_phonetic_text_bytes");
                total_bytes = saturating_add(total_bytes, run.text.size());
                if (total_bytes > limits.max_total_phonetic_text_bytes)
                    return limit_key_failure("max_total_phonetic_text_bytes");
            }
        }
    }
    return {};
}

// Walks the index of formula cells instead of the full cell store, looks up the record behind each
// position and stops at the first match. A position with no record, or whose content is not a
// formula, is passed over.
bool has_dynamic_array_formula(const workbook::WorkbookModel& workbook) {
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        for (const auto& position : sheet.formula_cells()) {
            const workbook::CellRecord* cell = sheet.cell(position.first, position.second);
            if (cell && cell->content.is_formula() &&
                workbook::written_as_dynamic_array(cell->content.as_formula().metadata()))
                return true;
        }
    }
    return false;
}

WriteResult<PartMap> compose_canonical_parts(const workbook::WorkbookModel& workbook,
                                             const workbook::SheetPresentations& presentation,
                                             const MaterializedValues& materialized) {
    // Built before the other parts because the styles part and the worksheets both take their
    // formats from this one table.
    GRIDMINT_TRY_BIND(styles, workbook_style_table(workbook));
    // write_canonical_package repeats this condition to tell the verifier what to expect in
    // calcPr, so the two expressions must change together.
    bool force = !materialized.invalidated_cells.empty() || !workbook.diagnostics().empty();
    bool dynamic_arrays = has_dynamic_array_formula(workbook);

    PartMap parts;
    parts.emplace("[Content_Types].xml", content_types_part(workbook, dynamic_arrays));
    parts.emplace("_rels/.rels", package_relationships_part());
    GRIDMINT_TRY_BIND(book, workbook_part(workbook, presentation, force));
    parts.emplace("xl/workbook.xml", std::move(*book));
    parts.emplace("xl/_rels/workbook.xml.rels",
                  workbook_relationships_part(workbook.sheets().size(), dynamic_arrays));
    GRIDMINT_TRY_BIND(styles_part, write_canonical_styles(*styles));
    parts.emplace("xl/styles.xml", std::move(*styles_part));
    if (dynamic_arrays) parts.emplace("xl/metadata.xml", std::string(canonical_metadata_xml()));

    // Counts positions from 1, in step with the numbering in content_types_part and
    // workbook_relationships_part.
    std::size_t n = 0;
    for (const workbook::Sheet& sheet : workbook.sheets()) {
        ++n;
        std::uint32_t id = sheet.id().value();
        const workbook::SheetPresentation* sheet_presentation =
            workbook::find_presentation(presentation, id);
        GRIDMINT_TRY_BIND(
            part, write_canonical_worksheet(sheet, *styles,
                                            sheet_materialized_values(materialized.values, id),
                                            sheet_presentation));
        parts.insert_or_assign("xl/worksheets/sheet" + std::to_string(n) + ".xml",
                               std::move(*part));
        // The relationships part is added just when the sheet yields one. Its name is asked for
        // with a zero-based position: n - 1 is 0 for the sheet stored as sheet1.xml.
        if (auto rels = write_table_relationships(sheet)) {
            parts.insert_or_assign(worksheet_relationships_part_name(n - 1), std::move(*rels));
        }
        for (const workbook::Table& table : sheet.tables()) {
            GRIDMINT_TRY_BIND(table_part, write_canonical_tables(table));
            parts.insert_or_assign("xl/tables/table" + std::to_string(table.id.value()) + ".xml",
                                   std::move(*table_part));
        }
    }
    return parts;
}

WriteResult<WriteOutcome> write_canonical_package(const CanonicalSaveInput& input,
                                                  const XlsxWriteOptions& options,
                                                  const CanonicalOutputVerifier& verify) {
    // Stops a save whose results were computed for a different state of the workbook; otherwise
    // outdated values would be written next to the current formulas.
    if (!calculation::store::calculation_matches_workbook(input.calculation, input.workbook)) {
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::StaleSemanticRevision)
                .with_detail("calculation does not belong to the current draft"));
    }
    // A package the reader would refuse is not written at all.
    GRIDMINT_TRY(check_reader_limits(input.workbook));
    GRIDMINT_TRY(check_phonetic_limits(input.presentation, options.limits));
    GRIDMINT_TRY_BIND(materialized,
                      check_materialized_values(input.calculation, options.policy, options.limits));
    GRIDMINT_TRY_BIND(parts,
                      compose_canonical_parts(input.workbook, input.presentation, *materialized));
    // Runs on the composed parts, before the archive is built, so a package over the entry limits
    // costs no archiving work.
    GRIDMINT_TRY(check_canonical_entry_limits(*parts, options.limits));
    GRIDMINT_TRY_BIND(archive,
                      write_canonical_archive(*parts, options.limits.max_output_archive_bytes,
                                              options.limits.max_temporary_storage_bytes));
    // Has to be read here, while materialized still holds its invalidated cells; the list is moved
    // into the outcome further down.
    bool forced = !materialized->invalidated_cells.empty() || !input.workbook.diagnostics().empty();
    // A verifier passed by the caller replaces the default reopening check and does not run in
    // addition to it. Either way a failure returns before the outcome is filled, so no bytes are
    // handed out.
    GRIDMINT_TRY_BIND(verified,
                      verify ? verify(*archive, *materialized)
                             : verify_reopened_package(input.workbook, input.presentation, *archive,
                                                       *materialized, forced, options.limits));

    WriteOutcome outcome;
    outcome.calculation_options = input.calculation.calculation_options;
    outcome.calculator_provider = {input.calculation.calculator_provider.name,
                                   input.calculation.calculator_provider.version};
    outcome.semantic_revision = input.workbook.semantic_revision();
    outcome.presentation_revision = input.presentation_revision;
    outcome.invalidated_cells = std::move(materialized->invalidated_cells);
    // Reads the list in the outcome, since the one in materialized has just been moved from. A
    // save with a single invalidated cell still succeeds but is reported as incomplete.
    outcome.complete = outcome.invalidated_cells.empty();
    outcome.materialized_count = materialized->materialized_count;
    // There is no source package to compare with, so each part written is listed as changed.
    for (const auto& [name, bytes] : *parts) outcome.changed_parts.push_back(name);
    // The hash covers the finished archive bytes and must be taken before they are moved into the
    // outcome below.
    outcome.output_sha256 = base::Sha256::of(
        std::string_view(reinterpret_cast<const char*>(archive->data()), archive->size()));
    outcome.policy = options.policy;
    outcome.document_kind = DocumentKind::Xlsx;
    outcome.bytes = std::move(*archive);
    return outcome;
}

}  // namespace gridmint::xlsx::write
