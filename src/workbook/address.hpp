#pragma once

// Cell positions, rectangles, sheet and table ids, and the two 128-bit keys cells are
// stored under. Rows and columns are 1-based; 0 is never a row, column, sheet or table.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/int128.hpp"
#include "workbook/validation_error.hpp"

namespace gridmint::workbook {

inline constexpr std::uint32_t MAX_ROW = 1048576;
inline constexpr std::uint32_t MAX_COLUMN = 16384;  // column XFD

// A position on one sheet. Ordered row-major: by row, then by column.
class CellAddress {
public:
    // The row is checked first, so (0, 0) reports the row.
    static std::expected<CellAddress, WorkbookModelError> create(std::uint32_t row,
                                                                 std::uint32_t column);

    // The A1 form of one cell: ASCII letters (either case) then ASCII digits, nothing else
    // (no "$", no spaces). Leading zeros in the row are accepted.
    static std::expected<CellAddress, WorkbookModelError> parse_a1(std::string_view text);

    constexpr std::uint32_t row() const { return row_; }
    constexpr std::uint32_t column() const { return column_; }

    // Column letters then the decimal row ("A1", "XFD1048576").
    std::string to_a1() const;
    void append_a1(std::string& out) const;

    friend constexpr auto operator<=>(const CellAddress&, const CellAddress&) = default;

private:
    constexpr CellAddress(std::uint32_t row, std::uint32_t column) : row_(row), column_(column) {}

    std::uint32_t row_;  // declared before column_: the defaulted ordering is row-major
    std::uint32_t column_;
};

// A rectangle of cells on one sheet, start top-left and end bottom-right.
class CellRange {
public:
    // Refuses an end row or end column before the start's with RangeStartAfterEnd.
    static std::expected<CellRange, WorkbookModelError> create(CellAddress start, CellAddress end);

    constexpr CellAddress start() const { return start_; }
    constexpr CellAddress end() const { return end_; }

    friend constexpr bool operator==(const CellRange&, const CellRange&) = default;

private:
    constexpr CellRange(CellAddress start, CellAddress end) : start_(start), end_(end) {}

    CellAddress start_;
    CellAddress end_;
};

// Sheet ids are given by the workbook and stay with a sheet across renames and moves.
class SheetId {
public:
    static std::expected<SheetId, WorkbookModelError> create(std::uint32_t value);

    constexpr std::uint32_t value() const { return value_; }

    friend constexpr auto operator<=>(const SheetId&, const SheetId&) = default;

private:
    constexpr explicit SheetId(std::uint32_t value) : value_(value) {}

    std::uint32_t value_;
};

class TableId {
public:
    static std::expected<TableId, WorkbookModelError> create(std::uint32_t value);

    constexpr std::uint32_t value() const { return value_; }

    friend constexpr auto operator<=>(const TableId&, const TableId&) = default;

private:
    constexpr explicit TableId(std::uint32_t value) : value_(value) {}

    std::uint32_t value_;
};

// 1 to MAX_ROW unchanged; anything else is RowOutOfRange.
std::expected<std::uint32_t, WorkbookModelError> validate_row_number(std::uint32_t row);

// Key of a cell in one sheet's cell store: ((row - 1) << 14) | (column - 1). Key order is
// row-major address order.
struct SheetCellKey {
    static constexpr base::u128 encode(CellAddress address) {
        return (static_cast<base::u128>(address.row() - 1) << 14) | (address.column() - 1);
    }
};

// Key of a cell of the whole workbook: (sheet_id << 34) | ((row - 1) << 14) | (column - 1).
// The sheet id spans bits 34 to 65, so its top two bits land in the high 64-bit half. Key
// order is (sheet id, row, column).
struct StoredCellKey {
    static constexpr base::u128 encode(SheetId sheet, CellAddress address) {
        return (static_cast<base::u128>(sheet.value()) << 34) | SheetCellKey::encode(address);
    }

    // Inverse of `encode`. The calculation store never holds sheet id 0, so a key that
    // decodes to it is an internal invariant failure (std::logic_error), not an error.
    static std::pair<SheetId, CellAddress> decode(base::u128 key);
};

}  // namespace gridmint::workbook

template <>
struct std::hash<gridmint::workbook::SheetId> {
    std::size_t operator()(gridmint::workbook::SheetId id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value());
    }
};

template <>
struct std::hash<gridmint::workbook::TableId> {
    std::size_t operator()(gridmint::workbook::TableId id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value());
    }
};
