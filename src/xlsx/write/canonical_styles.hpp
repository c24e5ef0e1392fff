#pragma once

// The styles of a fresh package: one font, two fills, one border, one cell style and one
// cell format per distinct number format, and the fixed metadata part that declares
// dynamic-array formulas.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "workbook/cell.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

class StyleTable {
public:
    // Only the default format {id 0, no code, general}, at index 0.
    StyleTable();

    // Adds a format when no equal one is present (id, code and kind equal). A custom id
    // (164 and above) with a code records the code; the same id with another code fails
    // with ConflictingPartOperation and the table is left as it was.
    WriteResult<void> add(const workbook::NumberFormat& format);

    // The index of an equal format, 0 when there is none. Indexed, not searched.
    std::uint64_t style_index(const workbook::NumberFormat& format) const;

    // In first-seen order; the position is the style index and the cellXfs position.
    const std::vector<workbook::NumberFormat>& cell_formats() const { return cell_formats_; }
    // Custom id to code, ascending.
    const std::map<std::uint32_t, std::string>& custom_formats() const { return custom_formats_; }

private:
    using Key = std::tuple<std::uint32_t, bool, std::string_view, workbook::NumberFormatKind>;
    static Key key_of(const workbook::NumberFormat& format);

    std::vector<workbook::NumberFormat> cell_formats_;
    std::map<std::uint32_t, std::string> custom_formats_;
    // Keys view the codes of cell_formats_ entries, which are never moved: the entries'
    // strings are kept in stable storage below.
    std::map<Key, std::uint64_t> index_;
    std::vector<std::unique_ptr<std::string>> codes_;
};

// The formats in order, added one by one.
WriteResult<StyleTable> build_style_table(const std::vector<workbook::NumberFormat>& requests);

// The styles part text.
WriteResult<std::string> write_canonical_styles(const StyleTable& table);

// The metadata part (553 bytes) whose one cell-metadata record marks dynamic arrays.
std::string_view canonical_metadata_xml();

}  // namespace gridmint::xlsx::write
