#pragma once

// Before a save writes phonetic runs into cells of a source worksheet, the source's own
// storage of those cells' text is looked up: text held as rich text (an inline string or
// a shared-string item with formatting runs) cannot be given phonetic runs without a
// rich-text authoring model, so such a save is refused. Nothing is changed.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "workbook/sheet.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

// A part read back from the source: its bytes and its name.
struct SourcePart {
    std::string_view bytes;
    std::string_view name;
};

// Passes at once for an empty set. Otherwise reads the worksheet, classifying the cells of
// the set, and fails with UnsupportedPreservation when one of them is rich inline text or
// refers to a shared-string item with formatting runs; a cell it cannot classify fails
// with InvalidGeneratedXml. The limit failures carry the limit key alone as detail.
WriteResult<void> check_phonetic_source_text(SourcePart worksheet,
                                             const std::set<workbook::CellPosition>& cells,
                                             std::optional<SourcePart> shared_strings,
                                             const XlsxWriteLimits& limits);

// Whether any item of the shared-string part whose index (from 0, in document order) is
// in the set holds a formatting run outside its phonetic runs.
WriteResult<bool> scan_shared_string_items(SourcePart shared_strings,
                                           const std::set<std::uint64_t>& indices,
                                           std::uint64_t max_rewritten_xml_bytes,
                                           std::uint64_t max_xml_depth);

}  // namespace gridmint::xlsx::write
