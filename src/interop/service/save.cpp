/*
 * Turns the session's draft and its installed calculation into package bytes, either handed back
 * or stored at a path. build_output_package is the common step: it refuses a calculation recorded
 * for another revision, sets the write options, has the writer produce an outcome and derives the
 * report from it. package_to_bytes then moves bytes and report out, while save_workbook_path
 * passes the bytes on to the file step and returns the report alone.
 */
#include "interop/service/save.hpp"

#include <utility>

#include "base/propagate.hpp"
#include "interop/convert.hpp"
#include "xlsx/write/document_save.hpp"
#include "xlsx/write/file_output.hpp"
#include "xlsx/write/materialized_values.hpp"

namespace gridmint::interop::service {

namespace write = xlsx::write;

write::XlsxWriteLimits service_write_limits() {
    return write::XlsxWriteLimits{};
}

namespace {

// A save refused for an incomplete calculation names the cells that stopped it.
InteropError save_error(write::XlsxWriteError error, const workbook::WorkbookModel& model) {
    // The cause is copied out before `error` is moved into the conversion below, because the
    // pointer may refer to storage inside it.
    const auto* unavailable = error.cause_as<write::UnavailableCells>();
    std::optional<write::UnavailableCells> cells;
    if (unavailable) cells = *unavailable;
    InteropError converted = interop_error_from_write_error(std::move(error));
    if (!cells) return converted;
    for (const write::UnavailableCells::Cell& cell : cells->first) {
        // A sheet ID the model does not know gives an empty name, and a position outside the grid
        // an empty address. The entry is added all the same, so its reason code is not lost.
        const workbook::Sheet* sheet = model.sheet_by_id(cell.key.sheet_id);
        auto address = workbook::CellAddress::create(cell.key.row, cell.key.column);
        converted.details.unavailable_cells.push_back({sheet ? sheet->name() : std::string(),
                                                       address ? address->to_a1() : std::string(),
                                                       std::string(base::error_code(cell.reason))});
    }
    // Taken from the cause's own count, not from the length of the list just filled; code reading
    // the details must not assume that the two agree.
    converted.details.unavailable_cell_count = cells->count;
    return converted;
}

// Both callers dereference installed_calculation once this returns true, so the test for its
// presence has to stay. A calculation recorded at revision 7 no longer counts when the session is
// at revision 8.
bool calculated_for_current_revision(const SessionState& state) {
    const auto& installed = state.session.installed_calculation;
    return installed && installed->semantic_revision == state.session.revision();
}

}  // namespace

std::expected<CalculationSummaryDto, InteropError> require_calculated_revision(
    const SessionState& state) {
    if (!calculated_for_current_revision(state))
        return std::unexpected(interop_error(InteropCode::CalculationRequired));
    return calculation_summary_to_dto(*state.session.draft.workbook,
                                      *state.session.installed_calculation);
}

std::expected<OutputPackage, InteropError> build_output_package(const SessionState& state,
                                                                bool invalidate_unavailable,
                                                                bool replace_existing) {
    if (!calculated_for_current_revision(state))
        return std::unexpected(interop_error(InteropCode::CalculationRequired));
    write::XlsxWriteOptions options;
    options.limits = service_write_limits();
    options.replace_existing = replace_existing;
    options.policy = invalidate_unavailable ? write::WritePolicy::InvalidateUnavailable
                                            : write::WritePolicy::RequireComplete;

    // Needed after the save as well: it names the cells in an error and the sheets in the report.
    const workbook::WorkbookModel& model = *state.session.draft.workbook;
    // A fresh canonical package for a workbook made new, a patch of its package for one
    // that was read.
    auto outcome =
        write::save_draft(state.session.draft, *state.session.installed_calculation, options);
    if (!outcome) return std::unexpected(save_error(std::move(outcome.error()), model));
    // The report reads the outcome, so it must be built before the next line moves the outcome
    // away.
    WriteReportDto report = write_report_to_dto(model, *outcome);
    return OutputPackage{std::move(*outcome), std::move(report), options.limits, replace_existing};
}

std::expected<PackageBytes, InteropError> package_to_bytes(const SessionState& state,
                                                           bool invalidate_unavailable,
                                                           bool replace_existing) {
    GRIDMINT_TRY_BIND(package,
                      build_output_package(state, invalidate_unavailable, replace_existing));
    return PackageBytes{std::move(package->outcome.bytes), std::move(package->report)};
}

std::expected<WriteReportDto, InteropError> save_workbook_path(const SessionState& state,
                                                               std::filesystem::path path,
                                                               bool invalidate_unavailable,
                                                               bool replace_existing) {
    GRIDMINT_TRY_BIND(package,
                      build_output_package(state, invalidate_unavailable, replace_existing));
    // Reached only with a finished package in memory, so a refused calculation or a failed build
    // returns before the destination is passed to the writer.
    auto saved = write::save_to_destination(package->outcome.bytes, package->outcome.document_kind,
                                            path, package->replace_existing);
    if (!saved) {
        InteropError error = interop_error_from_write_error(std::move(saved.error()));
        // Set for each failure of the file step, whatever its kind.
        error.details.path = path.native();
        return std::unexpected(std::move(error));
    }
    return std::move(package->report);
}

}  // namespace gridmint::interop::service
