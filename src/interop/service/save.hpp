#pragma once

// Saving the workbook and handing out its package bytes. Both need the installed
// calculation to belong to the current revision, build the package in memory through the
// writer (which reopens and verifies what it wrote) under fixed write limits; saving then
// stores the bytes through the writer's file protocol. Neither changes the session.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "interop/contract.hpp"
#include "interop/error.hpp"
#include "interop/service/session_state.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/write_outcome.hpp"

namespace gridmint::interop::service {

// The 21 write limits of every save; callers cannot change them.
xlsx::write::XlsxWriteLimits service_write_limits();

// The summary of the installed calculation when it records the model's current revision,
// else "interop.calculation.required".
std::expected<CalculationSummaryDto, InteropError> require_calculated_revision(
    const SessionState& state);

struct OutputPackage {
    xlsx::write::WriteOutcome outcome;  // holds the package bytes
    WriteReportDto report;
    xlsx::write::XlsxWriteLimits limits;
    bool replace_existing = false;
};

std::expected<OutputPackage, InteropError> build_output_package(const SessionState& state,
                                                                bool invalidate_unavailable,
                                                                bool replace_existing);

struct PackageBytes {
    std::vector<unsigned char> bytes;
    WriteReportDto report;
};

std::expected<PackageBytes, InteropError> package_to_bytes(const SessionState& state,
                                                           bool invalidate_unavailable,
                                                           bool replace_existing);

// The destination's extension must match the package kind ("xlsx.write.output_kind_mismatch"
// otherwise); an existing destination is replaced only with `replace_existing`.
std::expected<WriteReportDto, InteropError> save_workbook_path(const SessionState& state,
                                                               std::filesystem::path path,
                                                               bool invalidate_unavailable,
                                                               bool replace_existing);

}  // namespace gridmint::interop::service
