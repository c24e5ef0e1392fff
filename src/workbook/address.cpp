/*
 * Validates and converts cell addresses, ranges and numeric IDs, reporting bad input as model
 * errors. The create functions and parse_a1 check their values before constructing, and formatting
 * relies on that: append_a1 checks nothing itself. Unpacking a stored key is stricter, since a key
 * that yields an invalid ID or address throws.
 */
#include "workbook/address.hpp"

#include <charconv>
#include <stdexcept>

namespace gridmint::workbook {

namespace {

using Kind = WorkbookModelErrorKind;

// Plain comparisons accept negative char values, which std::isdigit must not be given, and do not
// depend on the locale.
constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::expected<CellAddress, WorkbookModelError> CellAddress::create(std::uint32_t row,
                                                                   std::uint32_t column) {
    // The row is tested first, so when both are out of range the error names the row.
    if (row < 1 || row > MAX_ROW) return model_error<Kind::RowOutOfRange>(row);
    if (column < 1 || column > MAX_COLUMN) return model_error<Kind::ColumnOutOfRange>(column);
    return CellAddress(row, column);
}

std::expected<CellAddress, WorkbookModelError> CellAddress::parse_a1(std::string_view text) {
    // The whole shape is checked before any number, so "XFE1x" is invalid rather than a
    // column out of range.
    std::size_t first_digit = 0;
    while (first_digit < text.size() && !is_ascii_digit(text[first_digit])) ++first_digit;
    // Catches empty text, digits alone such as "12" and letters alone such as "AB".
    if (first_digit == 0 || first_digit == text.size())
        return model_error<Kind::CellAddressInvalid>();
    for (std::size_t i = 0; i < first_digit; ++i)
        if (!is_ascii_letter(text[i])) return model_error<Kind::CellAddressInvalid>();
    for (std::size_t i = first_digit; i < text.size(); ++i)
        if (!is_ascii_digit(text[i])) return model_error<Kind::CellAddressInvalid>();

    // Each running value is checked before the next multiplication, so neither loop can
    // overflow 32 bits however long the text is.
    std::uint32_t column = 0;
    for (std::size_t i = 0; i < first_digit; ++i) {
        // Setting bit 0x20 folds upper case to lower, so 'C' and 'c' both give 3. It holds only
        // because the text is already known to be ASCII letters.
        auto letter = static_cast<std::uint32_t>((text[i] | 0x20) - 'a' + 1);
        // "AB" runs 1, then 1 * 26 + 2 = 28.
        column = column * 26 + letter;
        // The error carries the value reached so far: "ZZZZ1" stops at 18278, the value of "ZZZ".
        if (column > MAX_COLUMN) return model_error<Kind::ColumnOutOfRange>(column);
    }
    std::uint32_t row = 0;
    for (std::size_t i = first_digit; i < text.size(); ++i) {
        row = row * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (row > MAX_ROW) return model_error<Kind::RowOutOfRange>(row);
    }
    // The loop tests only the upper bound, so "A0" is caught here. Leading zeros pass: "A007" is
    // row 7.
    if (row == 0) return model_error<Kind::RowOutOfRange>(row);
    return CellAddress(row, column);
}

void CellAddress::append_a1(std::string& out) const {
    // Bijective base 26, least significant letter first; at most three letters.
    char letters[4];
    std::size_t count = 0;
    std::uint32_t n = column_;
    while (n != 0) {
        // Subtracting one is needed because this numbering has no zero digit. Column 28 gives d =
        // 27, letter B and n = 1, then d = 0, letter A and n = 0; read backwards, "AB".
        std::uint32_t d = n - 1;
        letters[count++] = static_cast<char>('A' + d % 26);
        n = d / 26;
    }
    while (count != 0) out += letters[--count];
    // Ten digits hold any 32-bit value, so the conversion cannot run out of room.
    char digits[10];
    auto result = std::to_chars(digits, digits + sizeof digits, row_);
    out.append(digits, result.ptr);
}

std::string CellAddress::to_a1() const {
    std::string out;
    append_a1(out);
    return out;
}

std::expected<CellRange, WorkbookModelError> CellRange::create(CellAddress start, CellAddress end) {
    // Both axes must be in order, so B1:A5 is refused rather than swapped; equal corners make a
    // one-cell range.
    if (end.row() < start.row() || end.column() < start.column())
        return model_error<Kind::RangeStartAfterEnd>();
    return CellRange(start, end);
}

std::expected<SheetId, WorkbookModelError> SheetId::create(std::uint32_t value) {
    if (value == 0) return model_error<Kind::SheetIdZero>();
    return SheetId(value);
}

std::expected<TableId, WorkbookModelError> TableId::create(std::uint32_t value) {
    if (value == 0) return model_error<Kind::TableIdZero>();
    return TableId(value);
}

std::expected<std::uint32_t, WorkbookModelError> validate_row_number(std::uint32_t row) {
    if (row < 1 || row > MAX_ROW) return model_error<Kind::RowOutOfRange>(row);
    return row;
}

std::pair<SheetId, CellAddress> StoredCellKey::decode(base::u128 key) {
    // The low 14 bits hold the column less one, the next 20 the row less one, and the sheet ID
    // starts at bit 34. Sheet 1, cell B3 is (1 << 34) | (2 << 14) | 1.
    auto sheet = SheetId::create(static_cast<std::uint32_t>(key >> 34));
    if (!sheet) throw std::logic_error("stored sheet ID is non-zero");
    auto address = CellAddress::create(static_cast<std::uint32_t>((key >> 14) & 0xFFFFF) + 1,
                                       static_cast<std::uint32_t>(key & 0x3FFF) + 1);
    if (!address) throw std::logic_error("stored calculation cell address is valid");
    return {*sheet, *address};
}

}  // namespace gridmint::workbook
