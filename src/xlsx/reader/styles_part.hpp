#pragma once

// The styles part: the number format of every cell format (an "xf" of "cellXfs") and the
// font count; nothing else of the styles part is kept.

#include "workbook/cell.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

struct StylesTable {
    std::vector<workbook::NumberFormat> cell_formats;  // never empty; index = style index
    std::uint32_t font_count = 1;                      // at least 1
};

std::expected<StylesTable, XlsxReadError> read_styles_part(std::string_view bytes,
                                                           std::string_view part_name,
                                                           const XlsxReadLimits& limits);

// One cell format (0, no code, general) and one font: a package without styles.
StylesTable default_styles();

// A custom code classified whatever the id; else the built-in code and kind of the id.
workbook::NumberFormat make_number_format(std::uint32_t id,
                                          std::optional<std::string_view> custom_code);

// The kind a format code displays: date and time letters outside quotes, escapes and
// brackets decide it. Scientific exponents ("0.00E+00") are numbers and the code
// "General" in any case is general, though both contain date letters.
workbook::NumberFormatKind classify_format_code(std::string_view code);

}  // namespace gridmint::xlsx::reader
