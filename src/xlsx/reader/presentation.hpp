#pragma once

// Presentation state read from the worksheets and kept beside the model in the read
// result: per sheet the frozen pane and the right-to-left flag of the primary sheet view,
// the rows' phonetic flags and the sheet's phonetic properties, with the diagnostics that
// belong to that state.

#include "xlsx/reader/diagnostics.hpp"
#include "xlsx/reader/phonetic.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace gridmint::xlsx::reader {

// Rows is the pane's ySplit (below 1048576), columns its xSplit (below 16384); never both 0.
struct FrozenPane {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    friend bool operator==(const FrozenPane&, const FrozenPane&) = default;
};

// A "col" element's phonetic display flag over columns first..last (1..=16384).
struct PhoneticColumnSpan {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool show = false;
    friend bool operator==(const PhoneticColumnSpan&, const PhoneticColumnSpan&) = default;
};

// A cell's phonetic state: its annotation (shared with the shared-string item it uses)
// and its "ph" flag.
struct CellPhonetics {
    SharedPhoneticAnnotation annotation;  // null without runs or properties
    std::optional<bool> show;
    friend bool operator==(const CellPhonetics& a, const CellPhonetics& b) {
        if (a.show != b.show || (a.annotation == nullptr) != (b.annotation == nullptr)) return false;
        return a.annotation == nullptr || *a.annotation == *b.annotation;
    }
};

struct SheetPresentation {
    std::vector<PhoneticColumnSpan> phonetic_columns;  // document order, neither merged nor checked
    std::map<std::uint32_t, bool> phonetic_rows;  // row number to its "ph" flag; a later row replaces
    std::map<std::pair<std::uint32_t, std::uint32_t>, CellPhonetics> cell_annotations;  // (row, column)
    std::optional<FrozenPane> frozen_pane;
    std::optional<PhoneticProperties> phonetic_properties;  // the sheet's "phoneticPr"
    bool right_to_left = false;
    friend bool operator==(const SheetPresentation&, const SheetPresentation&) = default;
};

struct PresentationMetadata {
    // "xlsx.pane.preserved" findings, in the order found; apart from the read's diagnostics.
    std::vector<ReadDiagnostic> presentation_diagnostics;
    // A sheet gets an entry the first time something is recorded for it.
    std::map<std::uint32_t, SheetPresentation> sheets;

    SheetPresentation& sheet(workbook::SheetId id) { return sheets[id.value()]; }
    const SheetPresentation* find(workbook::SheetId id) const {
        auto found = sheets.find(id.value());
        return found == sheets.end() ? nullptr : &found->second;
    }
};

}  // namespace gridmint::xlsx::reader
