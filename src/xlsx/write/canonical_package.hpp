#pragma once

// A fresh, deterministic package for a workbook that has no source document: content
// types, package and workbook relationships, the workbook part, styles, the dynamic-array
// metadata part when needed, one worksheet part per sheet (numbered by position), all
// stored in byte order of their names with fixed time stamps.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "calculation/store/calculation_store.hpp"
#include "workbook/presentation.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/write/archive_output.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/write_outcome.hpp"

namespace gridmint::xlsx::write {

// What a canonical save reads of the session's draft and its installed calculation.
struct CanonicalSaveInput {
    const workbook::WorkbookModel& workbook;
    const workbook::SheetPresentations& presentation;
    std::uint64_t presentation_revision = 0;
    const calculation::store::CalculationStore& calculation;
};

// Checks the written archive before it is hashed; without one the save reopens it
// through the package reader (verify_reopened_package).
using CanonicalOutputVerifier = std::function<WriteResult<void>(
    std::span<const unsigned char> archive, const MaterializedValues& materialized)>;

// Per phonetic annotation of every sheet (ascending sheet id, cells in order): the five
// phonetic limits, each failure ResourceLimitExceeded with the limit key alone.
WriteResult<void> check_phonetic_limits(const workbook::SheetPresentations& presentation,
                                        const XlsxWriteLimits& limits);

// Whether any sheet holds a dynamic-array formula.
bool has_dynamic_array_formula(const workbook::WorkbookModel& workbook);

// Every part of the package, from the model, the presentation and the materialized values.
// Invalidated cells or reader diagnostics force full recalculation on load.
WriteResult<PartMap> compose_canonical_parts(const workbook::WorkbookModel& workbook,
                                             const workbook::SheetPresentations& presentation,
                                             const MaterializedValues& materialized);

// The whole save: identity, phonetic limits, materialization, parts, entry limits,
// archive, verification, SHA-256 and outcome.
WriteResult<WriteOutcome> write_canonical_package(const CanonicalSaveInput& input,
                                                  const XlsxWriteOptions& options,
                                                  const CanonicalOutputVerifier& verify = {});

}  // namespace gridmint::xlsx::write
