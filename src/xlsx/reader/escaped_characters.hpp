#pragma once

// The escape form of characters in the text of cell values and string items: "_x" four
// hexadecimal digits "_" stands for the UTF-16 code unit they give (two such escapes for a
// surrogate pair). Writers use it for the characters XML 1.0 cannot carry, and for the
// underscore of a literal "_xHHHH_" ("_x005F_"), so that a text survives the round trip.

#include <string>

namespace gridmint::xlsx::reader {

// Replaces every escape in `text` by its character, in place. Hexadecimal digits are read
// in either case; an escape of a lone surrogate is no character and stays as it is
// written. The text never grows.
void decode_escaped_characters(std::string& text);

}  // namespace gridmint::xlsx::reader
