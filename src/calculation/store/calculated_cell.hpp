#pragma once

// What a calculation store holds for one cell: the cell's key by sheet id, the result of
// a formula cell, and what a cell shows (its result with its origin and, for the cells of
// arrays and spills, the array's rectangle and anchor).

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/int128.hpp"
#include "calculation/store/storable_result.hpp"
#include "workbook/cell.hpp"

namespace gridmint::calculation::store {

// A cell of the workbook by sheet id, so that a key keeps naming the same sheet when
// sheets are added, removed or reordered. Ordered by sheet id, row, column: the order of
// its stored key.
struct CellKey {
    std::uint32_t sheet_id = 0;  // never 0 in a store
    std::uint32_t row = 0;       // 1 .. 1048576
    std::uint32_t column = 0;    // 1 .. 16384

    // (sheet id << 34) | ((row - 1) << 14) | (column - 1). No checks: the caller passes
    // a valid cell.
    constexpr base::u128 stored_key() const noexcept {
        return (static_cast<base::u128>(sheet_id) << 34) |
               (static_cast<base::u128>(row - 1) << 14) | static_cast<base::u128>(column - 1);
    }
    // The inverse; a key whose sheet id is 0 is an internal invariant failure.
    static CellKey from_stored_key(base::u128 key);

    friend constexpr auto operator<=>(const CellKey&, const CellKey&) = default;
};

struct StoredKeyOf {
    constexpr base::u128 operator()(const CellKey& key) const noexcept { return key.stored_key(); }
};

// A rectangle on one sheet, 1-based and inclusive.
struct CellRect {
    std::uint32_t start_row = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_row = 0;
    std::uint32_t end_column = 0;

    friend constexpr bool operator==(const CellRect&, const CellRect&) = default;
};

// The result of one formula cell: a stored value (variant 0) or unavailable (variant 1).
using CalculatedResult = std::variant<workbook::CellValue, UnavailableResult>;

enum class CellOrigin : std::uint32_t { DirectFormula = 0, LegacyArray = 1, DynamicSpill = 2 };

// "direct_formula", "legacy_array", "dynamic_spill": the words reports print.
std::string_view cell_origin_word(CellOrigin origin);

// Where a cell of an array or spill lies: the whole rectangle and the formula cell that
// produced it.
struct ArrayPlacement {
    CellRect range;
    CellKey anchor;

    friend constexpr bool operator==(const ArrayPlacement&, const ArrayPlacement&) = default;
};

// One cell that holds a calculated value. The placement is present exactly for the
// array origins. Equality is the "unchanged" test of the delta feed: origins, placements
// and results equal, numbers compared with == (so 0 equals -0).
struct CalculatedCell {
    CalculatedResult result;
    CellOrigin origin = CellOrigin::DirectFormula;
    std::optional<ArrayPlacement> placement{};

    static CalculatedCell direct(CalculatedResult result) {
        return {std::move(result), CellOrigin::DirectFormula, std::nullopt};
    }

    // The anchor of the cell stored under `own`: its placement's anchor for an array
    // origin, the cell itself for a direct formula.
    CellKey anchor_of(const CellKey& own) const {
        return origin != CellOrigin::DirectFormula && placement ? placement->anchor : own;
    }

    friend bool operator==(const CalculatedCell&, const CalculatedCell&) = default;
};

}  // namespace gridmint::calculation::store
