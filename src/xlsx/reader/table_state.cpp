/*
 * Turns cell, range and boolean text of a table part into checked values. A range is split at its
 * colon and both sides go through one cell reader; any failure there gives no range and records
 * nothing, so the caller decides what that means. The boolean reader instead writes its reason
 * into the shared state and goes on with the default.
 */
#include "xlsx/reader/table_state.hpp"

namespace gridmint::xlsx::reader {

namespace {

// Column letters count in base 26 with A as 1: "AB" gives 1, then 1 * 26 + 2 = 28. Both limits are
// tested after each character, so overlong text stops early. Row 0 passes the loop and is left to
// CellAddress::create.
std::optional<workbook::CellAddress> parse_cell(std::string_view text) {
    std::size_t i = 0;
    std::uint32_t column = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
        if (column > workbook::MAX_COLUMN) return std::nullopt;
    }
    if (i == 0 || i == text.size()) return std::nullopt;
    std::uint32_t row = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        row = row * 10 + static_cast<std::uint32_t>(c - '0');
        if (row > workbook::MAX_ROW) return std::nullopt;
    }
    auto address = workbook::CellAddress::create(row, column);
    if (!address) return std::nullopt;
    return *address;
}

}  // namespace

void record_invalid_table_reason(TablePartState& state, std::string_view reason) {
    if (!state.invalid_reason) state.invalid_reason = std::string(reason);
}

std::optional<workbook::CellRange> parse_table_range(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view first = text.substr(0, colon);
    // Without a colon the one cell is both corners, so "B2" reads as B2:B2.
    const std::string_view second =
        colon == std::string_view::npos ? first : text.substr(colon + 1);
    if (second.find(':') != std::string_view::npos) return std::nullopt;
    auto start = parse_cell(first);
    auto end = parse_cell(second);
    if (!start || !end) return std::nullopt;
    auto range = workbook::CellRange::create(*start, *end);
    if (!range) return std::nullopt;
    return *range;
}

bool parse_table_boolean(std::optional<std::string_view> value, bool default_value,
                         TablePartState& state) {
    if (!value) return default_value;
    if (*value == "1" || *value == "true") return true;
    if (*value == "0" || *value == "false") return false;
    record_invalid_table_reason(state, "invalid table boolean attribute");
    return default_value;
}

}  // namespace gridmint::xlsx::reader
