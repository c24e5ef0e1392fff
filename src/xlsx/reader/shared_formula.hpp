#pragma once

// Moving the relative references of a shared formula's anchor text to a follower cell.
// The text is never parsed: references are recognised on characters, at word boundaries,
// outside quotes and brackets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gridmint::xlsx::reader {

// The anchor text with every relative row and column moved by the follower's distance
// from the anchor; none when a moved reference leaves the grid or a quote or bracket is
// not closed. Every byte of a multi-byte character counts as a word character, so a name
// such as "Größe1" is never taken for a cell reference in its ASCII tail.
std::optional<std::string> shift_shared_formula_references(std::string_view text,
                                                           std::uint32_t anchor_row,
                                                           std::uint32_t anchor_column,
                                                           std::uint32_t row, std::uint32_t column);

// The same, appended to `out` (which keeps what it held); false, with `out` cut back to
// its length before, where the function above gives none.
bool append_shifted_formula_references(std::string& out, std::string_view text,
                                       std::uint32_t anchor_row, std::uint32_t anchor_column,
                                       std::uint32_t row, std::uint32_t column);

void append_column_letters(std::string& out, std::uint32_t column);

}  // namespace gridmint::xlsx::reader
