#include "calculation/formula_shape.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "workbook/cell.hpp"

namespace gridmint::calculation {
namespace {

using functions::builtin_catalog_services;

struct Placed {
    std::string_view text;
    std::string_view a1;  // the cell holding it
};

std::pair<std::uint32_t, std::uint32_t> position(std::string_view a1) {
    auto address = workbook::CellAddress::parse_a1(a1).value();
    return {address.row(), address.column()};
}

// The shape of a formula and the pattern of its text (none when it cannot be shared).
struct Shaped {
    std::unique_ptr<FormulaShape> shape;
    std::optional<ShapeText> text;
};

Shaped shape_of(const Placed& origin) {
    auto [row, column] = position(origin.a1);
    auto parsed = parse_formula(origin.text, {}, builtin_catalog_services()).value();
    Shaped shaped{std::make_unique<FormulaShape>(parsed.expr, row, column), std::nullopt};
    shaped.text = ShapeText::of(parsed, *shaped.shape);
    return shaped;
}

// Whether a formula written at one cell shares the parse of another's, and that the shared
// tree read at its cell is exactly what parsing its own text gives.
TEST(FormulaShape, SharesExactlyTheTextsWrittenForTheMovedReferences) {
    struct Case {
        Placed origin;
        Placed other;
        bool shares;
        std::string_view why;
    };
    const Case cases[] = {
        {{"A1*2", "B1"}, {"A2*2", "B2"}, true, "filled down"},
        {{"A9*2", "B9"}, {"A10*2", "B10"}, true, "the row gains a digit"},
        {{"A1*2", "B1"}, {"B1*2", "C1"}, true, "filled right"},
        {{"A1*2", "B1"}, {"A3*2", "B2"}, false, "points one row further"},
        {{"A1*2", "B1"}, {"A1*2", "B2"}, false, "the same text points elsewhere"},
        {{"A1*2", "B1"}, {"A2*3", "B2"}, false, "another constant"},
        {{"$A$1*2", "B1"}, {"$A$1*2", "B7"}, true, "absolute references stay"},
        {{"$A$1*2", "B1"}, {"$A$7*2", "B7"}, false, "an absolute row that moved"},
        {{"$A1+A$1", "B1"}, {"$A2+B$1", "C2"}, true, "mixed anchors move their relative part"},
        {{"SUM(A1:B2)", "C1"}, {"SUM(A2:B3)", "C2"}, true, ""},
        {{"SUM(B2:A1)", "C1"}, {"SUM(B3:A2)", "C2"}, true, "corners in the written order"},
        {{"SUM(A1:B2)", "C1"},
         {"SUM(A2:B2)", "C2"},
         false,
         "one corner anchored in the other text"},
        {{"SUM(A:A)", "B1"}, {"SUM(B:B)", "C1"}, true, "whole columns move with the column"},
        {{"SUM(A:A)", "B1"}, {"SUM(A:A)", "B2"}, true, "and not with the row"},
        {{"SUM(1:1)", "A2"}, {"SUM(2:2)", "A3"}, true, "whole rows move with the row"},
        {{"SUM($1:1)", "A2"}, {"SUM($1:2)", "A3"}, true, ""},
        {{"Sheet2!A1+'My Sheet'!B1", "C1"},
         {"Sheet2!A2+'My Sheet'!B2", "C2"},
         true,
         "sheet prefixes stay"},
        {{"Sheet1:Sheet3!A1", "B1"}, {"Sheet1:Sheet3!A2", "B2"}, true, "a 3-D span"},
        {{"[1]Sheet1!A1", "B1"}, {"[1]Sheet1!A2", "B2"}, true, "an external reference"},
        {{"\"A1\"&A1", "B1"}, {"\"A1\"&A2", "B2"}, true, "text that looks like a reference stays"},
        {{"\"A1\"&A1", "B1"}, {"\"A2\"&A2", "B2"}, false, ""},
        {{"LOG10(A1)+R1C1", "B1"},
         {"LOG10(A2)+R1C1", "B2"},
         true,
         "names that look like cells stay"},
        {{"a1*2", "B1"}, {"a2*2", "B2"}, false, "lower case is not written back as read"},
        {{"A01*2", "B1"}, {"A02*2", "B2"}, false, "nor leading zeros"},
        {{"A1 : B2", "C1"}, {"A2 : B3", "C2"}, false, "nor spaces inside a range"},
        {{"XFC1+1", "A1"}, {"XFD1+1", "B1"}, true, "the last column"},
        {{"XFD1+1", "A1"}, {"XFE1+1", "B1"}, false, "past the grid the text is a name"},
        {{"A1048575+1", "B1"}, {"A1048576+1", "B2"}, true, "the last row"},
        {{"Table1[@Qty]*A1", "B1"}, {"Table1[@Qty]*A2", "B2"}, true, "table references stay"},
        {{"LET(x,A1,x*B1)", "C1"}, {"LET(x,A2,x*B2)", "C2"}, true, ""},
    };
    for (const Case& c : cases) {
        const Shaped origin = shape_of(c.origin);
        auto [row, column] = position(c.other.a1);
        EXPECT_EQ(origin.text && origin.text->matches(c.other.text, row, column), c.shares)
            << c.other.text << " (" << c.why << ")";
        if (!c.shares) continue;
        const FormulaShape& shape = *origin.shape;
        EXPECT_TRUE(origin.text->matches(c.origin.text, shape.origin_row(), shape.origin_column()))
            << c.origin.text;
        auto own = parse_formula(c.other.text, {}, builtin_catalog_services());
        ASSERT_TRUE(own) << c.other.text;
        EXPECT_EQ(shifted_expr(shape.expr, shape.shift_at(row, column)), own->expr) << c.other.text;
    }
}

TEST(FormulaShapeCache, ParsesEachShapeOnceAndKeepsErrors) {
    FormulaShapeCache cache({}, builtin_catalog_services());
    auto first = cache.parse("A1*2", 1, 2).value();
    auto other = cache.parse("C1+1", 1, 4).value();  // another column in between
    EXPECT_EQ(cache.parse("A2*2", 2, 2).value(), first);
    EXPECT_EQ(cache.parse("C2+1", 2, 4).value(), other);
    EXPECT_EQ(cache.parse("D3*2", 3, 5).value(), first);  // met by its text in another column
    EXPECT_NE(cache.parse("A3*3", 3, 2).value(), first);
    auto failed = cache.parse("A4*", 4, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), parse_formula("A4*", {}, builtin_catalog_services()).error());

    FormulaShapeCache per_cell = FormulaShapeCache::per_cell({}, builtin_catalog_services());
    EXPECT_NE(per_cell.parse("A1*2", 1, 2).value(), per_cell.parse("A2*2", 2, 2).value());
}

// Columns filled down through rows where the numbers gain a digit and up to the last row,
// broken by skipped rows, texts one character off the fill and anchored rows: every
// cell's shape read at the cell is its own text's parse, and each filled-down text keeps
// one shape while its rows follow one another.
TEST(FormulaShapeCache, FilledDownColumnsShareOneShapeWhereverTheirRowNumbersGrow) {
    struct Fill {
        std::string_view pattern;  // '#' is the row, '^' the row one down
        std::uint32_t column;
        std::uint32_t first;
        std::uint32_t last;
    };
    const Fill fills[] = {
        {"A#*2", 2, 1, 120},
        {"$A$1+B#", 3, 1, 120},
        {"SUM(A#:B^)+$A#-A$9", 4, 95, 1005},
        {"IF(A#>1,C#,B^)", 5, 9990, 10010},
        {"A^", 6, 1048570, 1048576},  // the last row's text is a name, not a reference
        {"B#&\"B#\"", 7, 1, 30},      // the row in quotes is text: it does not move
        {"Sheet2!$B#*LOG10(A#)", 8, 1, 120},
    };
    auto text_of = [](std::string_view pattern, std::uint32_t row) {
        std::string text;
        for (char c : pattern) {
            if (c == '#')
                text += std::to_string(row);
            else if (c == '^')
                text += std::to_string(row + 1);
            else
                text += c;
        }
        return text;
    };
    // Texts that differ from their fill in one character, and the fills they break.
    const std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> odd = {
        {{45, 2}, "A40*2"},     // after rows left out, the text of the row after the last
        {{60, 3}, "$A$2+B60"},  // an absolute row
        {{61, 3}, "$A$1+B62"},  // a relative row
        {{62, 3}, "$A$1-B62"},  // an operator
        {{99, 4}, "SUM(A99:B100)+$A99-A$8"},  // where the row gains a digit
        {{100, 4}, "SUM(A100:B101)+$A100-A$9 "},
        {{50, 8}, "Sheet2!$B50*LOG10(A5)"},
        {{51, 8}, "Sheet3!$B51*LOG10(A51)"},
    };
    FormulaShapeCache cache({}, builtin_catalog_services());
    std::map<std::string_view, std::set<SharedFormulaShape>> shapes;  // by pattern
    // Row-major order, as a sheet's formula cells come, with rows 40-44 left out of the
    // first column.
    for (std::uint32_t row = 1; row <= 1048576; ++row) {
        for (const Fill& fill : fills) {
            if (row < fill.first || row > fill.last || (fill.column == 2 && row >= 40 && row <= 44))
                continue;
            const auto off = odd.find({row, fill.column});
            const std::string text = off != odd.end() ? off->second : text_of(fill.pattern, row);
            auto shared = cache.parse(text, row, fill.column);
            auto own = parse_formula(text, {}, builtin_catalog_services());
            ASSERT_EQ(shared.has_value(), own.has_value()) << text;
            if (!own) continue;
            const FormulaShape& shape = **shared;
            ASSERT_EQ(shifted_expr(shape.expr, shape.shift_at(row, fill.column)), own->expr)
                << text;
            if (off == odd.end()) shapes[fill.pattern].insert(*shared);
        }
        if (row == 10010) row = 1048569;
    }
    for (std::string_view pattern :
         {"A#*2", "$A$1+B#", "SUM(A#:B^)+$A#-A$9", "IF(A#>1,C#,B^)", "Sheet2!$B#*LOG10(A#)"})
        EXPECT_EQ(shapes[pattern].size(), 1u) << pattern;
    EXPECT_EQ(shapes["A^"].size(), 2u);          // "A1048577" names no cell
    EXPECT_EQ(shapes["B#&\"B#\""].size(), 30u);  // each row's text in quotes is its own
}

TEST(FormulaShapeCache, ALongerTextMeetsTheSourceLimit) {
    CalculationLimits limits;
    limits.max_formula_source_bytes = 4;
    FormulaShapeCache cache(limits, builtin_catalog_services());
    ASSERT_TRUE(cache.parse("A9*2", 9, 2));
    auto longer = cache.parse("A10*2", 10, 2);  // the same shape, one byte over
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().limit, CalculationLimitKind::FormulaSourceBytes);
}

}  // namespace
}  // namespace gridmint::calculation
