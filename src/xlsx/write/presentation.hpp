#pragma once

// What the writer reads of a sheet's presentation besides its cells: the phonetic runs of
// text cells and the frozen pane. The records are read-only inputs of a save.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workbook/sheet.hpp"
#include "xlsx/write/cell_fragments.hpp"

namespace gridmint::xlsx::write {

// One phonetic run: its text and the span of the cell's text it annotates, in UTF-16
// code units.
struct PhoneticRun {
    std::string text;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

struct PhoneticProperties {
    std::uint32_t font_id = 0;
    std::uint8_t type_code = phonetic_code_absent;
    std::uint8_t alignment_code = phonetic_code_absent;
};

struct PhoneticAnnotation {
    std::vector<PhoneticRun> runs;
    std::optional<PhoneticProperties> properties;
};

struct CellPhonetics {
    std::optional<bool> show_phonetic;                     // the ph attribute
    std::shared_ptr<const PhoneticAnnotation> annotation;  // null when absent
};

// Frozen row and column counts; never both 0, rows at most 1048575, columns at most 16383.
struct FrozenPane {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
};

struct SheetPresentation {
    std::map<workbook::CellPosition, CellPhonetics> phonetics;
    std::optional<FrozenPane> frozen_pane;
};

// By sheet id.
using SheetPresentations = std::map<std::uint32_t, SheetPresentation>;

}  // namespace gridmint::xlsx::write
