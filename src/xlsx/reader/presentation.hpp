#pragma once

// Presentation state read from the worksheets and kept beside the model in the read
// result (the model's per-sheet presentation records), with the diagnostics that belong
// to that state.

#include "workbook/presentation.hpp"
#include "workbook/sheet.hpp"
#include "xlsx/reader/diagnostics.hpp"
#include "xlsx/reader/phonetic.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace gridmint::xlsx::reader {

using workbook::CellPhonetics;
using workbook::FrozenPane;
using workbook::PhoneticColumnSpan;
using workbook::SheetPresentation;

struct PresentationMetadata {
    // "xlsx.pane.preserved" findings, in the order found; apart from the read's diagnostics.
    std::vector<ReadDiagnostic> presentation_diagnostics;
    // A sheet gets an entry the first time something is recorded for it.
    workbook::SheetPresentations sheets;

    SheetPresentation& sheet(workbook::SheetId id) { return sheets[id.value()]; }
    const SheetPresentation* find(workbook::SheetId id) const {
        return workbook::find_presentation(sheets, id.value());
    }
};

}  // namespace gridmint::xlsx::reader
