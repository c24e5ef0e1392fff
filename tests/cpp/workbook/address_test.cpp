/*
 * Checks that cell positions, ranges, ids and packed keys turn good input into one exact value and
 * bad input into a specific error. CellAddress is the meeting point: tests enter it through
 * create, parse_a1 and decode, and leave it through to_a1, append_a1 and encode. Most expectations
 * sit in local case tables that a loop runs, and the edges they probe are row 1048576 and column
 * 16384. The factories return either a value or an error, so the loops settle has_value before
 * reading the side they need.
 */
#include "workbook/address.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

using gridmint::base::u128;
using namespace gridmint::workbook;
using Kind = WorkbookModelErrorKind;

// Unwraps without a check, so pass only rows 1 to 1048576 and columns 1 to 16384; refused
// positions are tested through create directly.
CellAddress cell(std::uint32_t row, std::uint32_t column) {
    return CellAddress::create(row, column).value();
}

SheetId sheet(std::uint32_t value) {
    return SheetId::create(value).value();
}

struct ParseCase {
    std::string_view text;
    std::uint32_t row;  // expected address when `error` is false
    std::uint32_t column;
    bool error;
    Kind kind;            // expected failure otherwise
    std::uint64_t value;  // the failure's value, for the range kinds
};

constexpr ParseCase ok(std::string_view text, std::uint32_t row, std::uint32_t column) {
    return {text, row, column, false, Kind::CellAddressInvalid, 0};
}
constexpr ParseCase bad(std::string_view text) {
    return {text, 0, 0, true, Kind::CellAddressInvalid, 0};
}
// The value is what the error reports, which for an overlong number is only the leading part read
// so far.
constexpr ParseCase bad(std::string_view text, Kind kind, std::uint64_t value) {
    return {text, 0, 0, true, kind, value};
}

TEST(CellAddress, ParseA1) {
    // Reading a number stops at the first prefix above its limit. ZZZ is 26*676 + 26*26 + 26 =
    // 18278, already past 16384, so fifteen Zs report 18278; XFD is exactly 16384, so XFDA goes on
    // to 16384*26 + 1. Likewise 99999999 reports its first seven digits, 9999999. XFE0 is wrong in
    // both parts and reports the column. The escaped strings are split before the "1" because a
    // hex escape would otherwise take that digit in.
    const ParseCase cases[] = {
        ok("A1", 1, 1),
        ok("a1", 1, 1),
        ok("xFd1048576", 1048576, 16384),
        ok("XFD1048576", 1048576, 16384),
        ok("A01", 1, 1),
        ok("A0000001", 1, 1),
        ok("AA10", 10, 27),
        ok("A000000000000000000000000000000001", 1, 1),  // digit count alone is no limit
        bad(""),
        bad("A"),
        bad("1"),
        bad("1A"),
        bad("A1B"),
        bad("A1B2"),
        bad("A-1"),
        bad(" A1"),
        bad("A1 "),
        bad("$A$1"),
        bad("A$1"),
        bad("\xC3\x89"
            "1"),  // É
        bad("A\xC3\xA9"
            "1"),           // é inside the letters
        bad("A1\xD9\xA1"),  // Arabic-Indic digit one after the row
        bad("XFE1x"),       // the shape is checked before any number
        bad("XFE1", Kind::ColumnOutOfRange, 16385),
        bad("XFDA1", Kind::ColumnOutOfRange, 16384u * 26 + 1),
        bad("ZZZZZZZZZZZZZZZ1", Kind::ColumnOutOfRange, 18278),
        bad("XFE0", Kind::ColumnOutOfRange, 16385),
        bad("A0", Kind::RowOutOfRange, 0),
        bad("A000", Kind::RowOutOfRange, 0),
        bad("A1048577", Kind::RowOutOfRange, 1048577),
        bad("A99999999", Kind::RowOutOfRange, 9999999),
        bad("A4294967296", Kind::RowOutOfRange, 4294967),
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto parsed = CellAddress::parse_a1(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
            EXPECT_EQ(*parsed, cell(c.row, c.column));
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), c.kind);
        // A malformed text has no number to report, so the 0 stored in its case is a filler and is
        // not compared.
        if (c.kind != Kind::CellAddressInvalid) {
            EXPECT_EQ(parsed.error().number("value"), c.value);
        }
    }
}

TEST(CellAddress, CreateChecksRowBeforeColumn) {
    using E = WorkbookModelError;
    struct Case {
        std::uint32_t row, column;
        WorkbookModelError error;
    };
    // The first and third cases are wrong in both parts and must report the row, the opposite of
    // parse_a1, which reports the column first. 4294967295 shows that the largest 32-bit row is
    // reported unchanged.
    const Case cases[] = {
        {0, 0, E::make<Kind::RowOutOfRange>(0u)},
        {1048577, 1, E::make<Kind::RowOutOfRange>(1048577u)},
        {4294967295u, 16385, E::make<Kind::RowOutOfRange>(4294967295u)},
        {1, 0, E::make<Kind::ColumnOutOfRange>(0u)},
        {1048576, 16385, E::make<Kind::ColumnOutOfRange>(16385u)},
    };
    for (const Case& c : cases) {
        auto address = CellAddress::create(c.row, c.column);
        ASSERT_FALSE(address.has_value());
        EXPECT_EQ(address.error(), c.error);
    }
    EXPECT_EQ(CellAddress::create(1048576, 16384)->to_a1(), "XFD1048576");
}

TEST(CellAddress, ToA1) {
    struct Case {
        std::uint32_t row, column;
        std::string_view a1;
    };
    // Column letters count in base 26 without a zero digit, so the width changes after 26 and 702:
    // 702 is 26*26 + 26, giving ZZ, and 703 starts AAA.
    const Case cases[] = {
        {1, 1, "A1"},     {1, 26, "Z1"},      {1, 27, "AA1"},
        {1, 52, "AZ1"},   {1, 53, "BA1"},     {1, 702, "ZZ1"},
        {1, 703, "AAA1"}, {7, 16384, "XFD7"}, {1048576, 16384, "XFD1048576"},
    };
    std::string many;
    for (const Case& c : cases) {
        EXPECT_EQ(cell(c.row, c.column).to_a1(), c.a1);
        EXPECT_EQ(*CellAddress::parse_a1(c.a1), cell(c.row, c.column));
        // The string is shared by all the cases, which proves that append_a1 adds to the end and
        // keeps what was there.
        cell(c.row, c.column).append_a1(many);
        many += ',';
    }
    EXPECT_EQ(many, "A1,Z1,AA1,AZ1,BA1,ZZ1,AAA1,XFD7,XFD1048576,");
}

TEST(CellAddress, OrderIsRowMajor) {
    // The last column of row 1 still sorts before the first column of row 2, so the row decides
    // and the column only breaks ties.
    EXPECT_LT(cell(1, 16384), cell(2, 1));
    EXPECT_LT(cell(2, 1), cell(2, 2));
    EXPECT_EQ(cell(3, 4), cell(3, 4));
}

TEST(CellRange, RefusesEndBeforeStart) {
    // Start and end may be the same cell, so the smallest range is one cell, not an empty one.
    EXPECT_TRUE(CellRange::create(cell(2, 2), cell(2, 2)).has_value());
    auto range = CellRange::create(cell(1, 2), cell(3, 4));
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->start(), cell(1, 2));
    EXPECT_EQ(range->end(), cell(3, 4));
    // Row-major order alone would accept (1, 5)..(2, 1); the column still refuses it.
    for (auto [start, end] :
         {std::pair{cell(2, 1), cell(1, 1)}, std::pair{cell(1, 5), cell(2, 1)}}) {
        auto refused = CellRange::create(start, end);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), "validation.range_start_after_end");
    }
}

TEST(Ids, ZeroIsRefused) {
    EXPECT_EQ(SheetId::create(0).error().code(), "validation.sheet_id_zero");
    EXPECT_EQ(TableId::create(0).error().code(), "validation.table_id_zero");
    EXPECT_EQ(SheetId::create(4294967295u)->value(), 4294967295u);
    EXPECT_EQ(TableId::create(9)->value(), 9u);
    EXPECT_LT(sheet(1), sheet(2));
    // Equal ids must hash and compare alike for the repeated one to collapse: three sheets go in
    // and two remain.
    std::unordered_set<SheetId> sheets{sheet(1), sheet(2), sheet(1)};
    std::unordered_set<TableId> tables{TableId::create(1).value(), TableId::create(1).value()};
    EXPECT_EQ(sheets.size(), 2u);
    EXPECT_EQ(tables.size(), 1u);
}

TEST(Rows, ValidateRowNumber) {
    EXPECT_EQ(validate_row_number(1).value(), 1u);
    EXPECT_EQ(validate_row_number(1048576).value(), 1048576u);
    EXPECT_EQ(validate_row_number(0).error(), WorkbookModelError::make<Kind::RowOutOfRange>(0u));
    EXPECT_EQ(validate_row_number(1048577).error().text(),
              "row is outside the supported Excel range: 1048577");
}

constexpr u128 high_half(u128 key) {
    return key >> 64;
}
constexpr u128 low_half(u128 key) {
    // The 64-bit mask is unsigned, so widening it leaves the upper 64 bits zero and they are
    // cleared from the key.
    return key & ~std::uint64_t{0};
}

TEST(CellKeys, SheetCellKeyIsRowMajor) {
    struct Case {
        std::uint32_t row, column;
        u128 key;
    };
    // The key is (row - 1) * 16384 + (column - 1), so cell (2, 1) gives 16384. Rows need 20 bits
    // and columns 14, which makes the last cell 2^34 - 1.
    const Case cases[] = {
        {1, 1, 0},
        {1, 16384, 16383},
        {2, 1, 16384},
        {1048576, 16384, (u128{1} << 34) - 1},
    };
    for (const Case& c : cases) EXPECT_TRUE(SheetCellKey::encode(cell(c.row, c.column)) == c.key);
}

TEST(CellKeys, StoredCellKeyRoundTripsAtTheExtremes) {
    struct Case {
        std::uint32_t sheet, row, column;
        u128 high, low;
    };
    // The sheet id sits above the 34 cell bits, so a key needs up to 66 bits. Sheet 2^30 shifted
    // by 34 is 2^64, hence high 1 and low 0, while the id just below it, with the last cell, fills
    // the low half exactly. The largest id leaves its top two bits in the high half, giving 3.
    const Case cases[] = {
        {1, 1, 1, 0, u128{1} << 34},
        {4294967295u, 1048576, 16384, 3, ~std::uint64_t{0}},
        {1u << 30, 1, 1, 1, 0},  // first sheet id that reaches the high half
        {(1u << 30) - 1, 1048576, 16384, 0, ~std::uint64_t{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        u128 key = StoredCellKey::encode(sheet(c.sheet), cell(c.row, c.column));
        EXPECT_TRUE(high_half(key) == c.high);
        EXPECT_TRUE(low_half(key) == c.low);
        auto [decoded_sheet, decoded_cell] = StoredCellKey::decode(key);
        EXPECT_EQ(decoded_sheet, sheet(c.sheet));
        EXPECT_EQ(decoded_cell, cell(c.row, c.column));
    }
    // Key order is (sheet, row, column).
    EXPECT_TRUE(StoredCellKey::encode(sheet(1), cell(1048576, 16384)) <
                StoredCellKey::encode(sheet(2), cell(1, 1)));
}

TEST(CellKeys, DecodingSheetZeroIsAnInvariantFailure) {
    // A sheet cell key carries no sheet bits, so reading it as a stored key yields sheet 0, an id
    // that SheetId refuses. This is reported by throwing, not by a returned error.
    EXPECT_THROW(StoredCellKey::decode(SheetCellKey::encode(cell(5, 5))), std::logic_error);
}

}  // namespace
