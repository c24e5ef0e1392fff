#pragma once

// Small pieces of worksheet cell XML that do not depend on the cell store: the text of a
// number and the `ref` attribute of a range.

#include <cstdint>
#include <string>
#include <string_view>

#include "workbook/address.hpp"

namespace gridmint::xlsx::write {

// The text of a finite number: "0" for either zero; otherwise the shortest decimal text
// that reads back as the same double, positional (never an exponent), with a leading "-"
// for negatives and no trailing zeros or point: 0.1 + 0.2 gives "0.30000000000000004",
// 1e21 "1000000000000000000000", 1.5e-7 "0.00000015".
void append_cell_number_text(std::string& out, double value);
std::string cell_number_text(double value);

// Appends ` ref="START:END"`; both ends are written, also for a one-cell range (C3:C3).
void write_range_ref_attribute(std::string& out, const workbook::CellRange& range);

// The phonetic type and alignment of a `phoneticPr` element as stored: codes 0 to 3 name
// the ECMA-376 words, 4 stands for an absent attribute.
inline constexpr std::uint8_t phonetic_code_absent = 4;
std::string_view phonetic_type_word(std::uint8_t code);       // "halfwidthKatakana" ...
std::string_view phonetic_alignment_word(std::uint8_t code);  // "noControl" ...

// Appends a self-closed `phoneticPr` with `fontId`, then `type` and `alignment` when
// present. A code above 4 is an invariant failure (std::logic_error).
void write_phonetic_properties(std::string& out, std::uint32_t font_id, std::uint8_t type_code,
                               std::uint8_t alignment_code);

}  // namespace gridmint::xlsx::write
