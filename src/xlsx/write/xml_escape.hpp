#pragma once

// Escaping of text the writer puts into XML, in element content or in a double-quoted
// attribute value, with the XML 1.0 character check that guards it. A character XML 1.0
// cannot carry is an error, never dropped or replaced.

#include <string>
#include <string_view>

#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

enum class EscapeMode : std::uint8_t {
    ElementText,     // "&", "<", ">" and carriage return are replaced
    AttributeValue,  // also both quotes, tab and line feed, which attribute-value
                     // normalisation would otherwise turn into spaces
};

// Succeeds when every character is tab, line feed, carriage return, U+0020..U+D7FF,
// U+E000..U+FFFD or U+10000..U+10FFFF (the Char production); malformed UTF-8 fails too.
// The failure is InvalidGeneratedXml with the detail
// "cell text contains a character forbidden by XML 1.0".
WriteResult<void> check_xml_characters(std::string_view text);

// Checks the whole text first, then appends its escaped form to `out`; on failure
// nothing is appended. References are hexadecimal with upper-case digits ("&#xD;").
WriteResult<void> append_escaped_xml(std::string& out, std::string_view text, EscapeMode mode);

// The text of a cell value, an inline string or a formula's text result in element
// content: escaped as element text, except that a character XML 1.0 cannot carry is
// written as "_x", four upper-case hexadecimal digits and "_", as is the underscore that
// begins a literal "_x" four-digit "_" ("_x005F_"), so that the reader decodes the text
// back. Fails only on malformed UTF-8 (InvalidGeneratedXml, the detail above), appending
// nothing.
WriteResult<void> append_escaped_cell_text(std::string& out, std::string_view text);

// The escaped copy of a text.
WriteResult<std::string> escape_xml(std::string_view text, EscapeMode mode);

// Whether a `t` element holding this text needs xml:space="preserve": the text is empty
// or its first or last character has the Unicode White_Space property.
bool needs_space_preserve(std::string_view text);

}  // namespace gridmint::xlsx::write
