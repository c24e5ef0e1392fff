/*
 * Maps calculation error kinds to and from their byte values, their literals such as #REF!, and
 * the indices of stored errors, and gives them debug names. Two constant tables hold the ordinary
 * kinds, one ordered by byte and one by stored index. Resource limits have no row in either, so
 * lookups by kind deal with them first.
 */
#include "calculation/runtime/error_kind.hpp"

#include <array>
#include <stdexcept>

namespace gridmint::calculation {

namespace {

constexpr std::uint8_t first_ordinary_byte = 12;

struct OrdinaryKindRow {
    std::string_view name;
    std::string_view literal;
};

// Bytes 12 to 21 in order; the eleventh literal is that of every resource limit.
constexpr std::array<OrdinaryKindRow, 10> ordinary_kind_rows{{
    {"Div0", "#DIV/0!"},
    {"NA", "#N/A"},
    {"Name", "#NAME?"},
    {"Null", "#NULL!"},
    {"Num", "#NUM!"},
    {"Ref", "#REF!"},
    {"Value", "#VALUE!"},
    {"Spill", "#SPILL!"},
    {"Calc", "#CALC!"},
    {"Unsupported", "#UNSUPPORTED!"},
}};
constexpr std::string_view resource_literal = "#RESOURCE!";

using Kind = CalculationErrorKind;

// The position is the stored index, so the order must not change. Index 7 reads as Unsupported,
// but stored_error_index gives none for Unsupported, so that step cannot be reversed.
constexpr std::array<Kind, stored_error_count> stored_error_kinds{
    Kind::Null,  Kind::Div0, Kind::Value, Kind::Ref,
    Kind::Name,  Kind::Num,  Kind::NA,    Kind::Unsupported /* #GETTING_DATA */,
    Kind::Spill, Kind::Calc,
};

// Byte 17 gives 17 - 12 = 5, the row of #REF!. The range test comes first because a byte below 12
// would turn into a huge index.
std::size_t ordinary_index(CalculationErrorKind kind) {
    auto byte = static_cast<std::uint8_t>(kind);
    if (byte < first_ordinary_byte || byte >= first_ordinary_byte + ordinary_kind_rows.size())
        throw std::logic_error("calculation error kind out of range");
    return byte - first_ordinary_byte;
}

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

}  // namespace

std::optional<CalculationErrorKind> error_kind_from_byte(std::uint8_t byte) {
    if (byte >= calculation_error_kind_count) return std::nullopt;
    return static_cast<CalculationErrorKind>(byte);
}

std::string_view error_literal(CalculationErrorKind kind) {
    // Must precede the table lookup, where a resource limit has no row and would throw.
    if (is_resource_limit(kind)) return resource_literal;
    return ordinary_kind_rows[ordinary_index(kind)].literal;
}

std::string error_kind_debug_name(CalculationErrorKind kind) {
    if (auto limit = resource_limit_kind(kind)) {
        std::string out = "ResourceLimit(";
        out += limit_kind_name(*limit);
        out += ')';
        return out;
    }
    return std::string(ordinary_kind_rows[ordinary_index(kind)].name);
}

std::optional<CalculationErrorKind> parse_error_literal(std::string_view text) {
    // The resource literal is not among these rows, so #RESOURCE! gives none.
    for (std::size_t i = 0; i < ordinary_kind_rows.size(); ++i) {
        std::string_view literal = ordinary_kind_rows[i].literal;
        if (literal.size() != text.size()) continue;
        bool same = true;
        // Only the text is upper-cased, so the table's literals must stay in upper case; #n/a then
        // matches #N/A.
        for (std::size_t j = 0; same && j < text.size(); ++j)
            same = ascii_upper(text[j]) == literal[j];
        if (same) return static_cast<CalculationErrorKind>(first_ordinary_byte + i);
    }
    return std::nullopt;
}

CalculationErrorKind stored_error_kind(std::uint8_t stored_error_index) {
    if (stored_error_index >= stored_error_count)
        throw std::logic_error("stored error index out of range");
    return stored_error_kinds[stored_error_index];
}

std::optional<std::uint8_t> stored_error_index(CalculationErrorKind kind) {
    // Without this test the loop below would find Unsupported at index 7.
    if (kind == Kind::Unsupported || is_resource_limit(kind)) return std::nullopt;
    for (std::uint8_t i = 0; i < stored_error_count; ++i)
        if (stored_error_kinds[i] == kind) return i;
    return std::nullopt;
}

}  // namespace gridmint::calculation
