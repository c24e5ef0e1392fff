#pragma once

// The styles part of a document-backed save. Cells whose number format the save writes
// get a style index: their source style when it already has the wanted number format,
// else a new cell format (`xf`) copied from the source style with the new `numFmtId` and
// applyNumberFormat="1", shared by every cell that needs the same (base style, format).
// Custom formats the package part lacks are appended to `numFmts` (created before the root's first
// child when the package part has none), and the `count` of `numFmts` and `cellXfs` is rewritten
// to the entries present. A source format without numFmtId has the general one (0), and a
// part without cell formats has one general format: when new formats are needed, a
// `cellXfs` holding it and them is written where the schema places it. Everything else
// keeps its bytes. A package without a styles part gets a canonical one. Elements are
// recognised by local name; new `numFmts` and `numFmt` elements are written without
// prefix, a new `cellXfs` with the root's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "calculation/store/calculation_store.hpp"
#include "workbook/cell.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

// A cell position as (sheet id, row, column).
using StyleCellKey = calculation::store::CellKey;

struct StyleRequest {
    // The cell's `s` in the source worksheet; 0 when it had none or it or its sheet is new.
    std::uint64_t base_style = 0;
    workbook::NumberFormat format;  // the draft cell's format
};

using StyleRequests = std::map<StyleCellKey, StyleRequest>;

struct StylesPartUpdate {
    std::string bytes;
    std::map<StyleCellKey, std::uint64_t> styles;  // one entry per request
};

// None when there are no requests (nothing is read); the patched source part when there
// is one; else a canonical styles part, which serves only cells of base style 0.
WriteResult<std::optional<StylesPartUpdate>> update_styles_part(
    const std::optional<std::string_view>& source, std::string_view part_name,
    const StyleRequests& requests, const XlsxWriteLimits& limits);

// The two-pass rewrite of a source styles part.
WriteResult<StylesPartUpdate> patch_styles_part(std::string_view source, std::string_view part_name,
                                                const StyleRequests& requests, PatchLimits limits);

}  // namespace gridmint::xlsx::write
