/*
 * Checks how parsed A1 and table references become concrete areas of a workbook, and how lists of
 * such areas are united, paired and intersected. The text of a case goes through the parser, its
 * node is resolved against a small in-memory workbook, and the outcome is flattened to a string,
 * so that areas, errors, empty lists and absent results compare as plain text. Sheet numbers in
 * those strings are zero-based positions in the workbook, while rows and columns count from one. A
 * test that needs a workbook builds its own, so the tests share no state.
 */
#include "calculation/reference_resolution.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "calculation/rendering.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation {
namespace {

namespace wt = workbook::testing;
using reference_resolution::AreaList;
using reference_resolution::FormulaCell;
using runtime::CellRange;
using runtime::ReferenceArea;
using runtime::SheetArea;
using runtime::SpanArea;

// The layout of Table1 on Sheet1: its range and row counts.
struct Table1Layout {
    // Includes the totals row. The table starts at row 2, so 3 with one header and one totals row
    // leaves no row for data.
    std::uint32_t last_row = 7;
    // With 0 the data begins in row 2, the top row of the table.
    std::uint32_t header_rows = 1;
    // With 0 the data runs down to last_row: rows 3 to 7 for the other defaults.
    std::uint32_t totals_rows = 1;
};

// Three sheets. Table1 on Sheet1 over B2:D7 (by default a header row 2, data rows 3 to 6,
// a totals row 7; columns Col1 to Col3); Table2 on Sheet2 over A1:B4 with a header and a
// totals row (columns Name, Amount).
workbook::WorkbookModel fixture(Table1Layout layout = {}) {
    using wt::column;
    // The rectangle takes row before column, so (2, 2, 7, 4) is B2:D7.
    auto table1 = workbook::validate_table_layout(
        wt::table_id(1), wt::name("Table1"), wt::name("Table1"), wt::rect(2, 2, layout.last_row, 4),
        layout.header_rows, layout.totals_rows,
        {column(1, "Col1"), column(2, "Col2"), column(3, "Col3")});
    auto table2 = workbook::validate_table_layout(wt::table_id(2), wt::name("Table2"),
                                                  wt::name("Table2"), wt::rect(1, 1, 4, 2), 1, 1,
                                                  {column(1, "Name"), column(2, "Amount")});
    workbook::Sheet sheet1 = wt::new_sheet(1, "Sheet1");
    sheet1.set_tables({std::move(table1).value()});
    workbook::Sheet sheet2 = wt::new_sheet(2, "Sheet2");
    sheet2.set_tables({std::move(table2).value()});
    // The order fixes the positions 0, 1 and 2 that the expected strings use. Sheet3 has no table,
    // so a formula cell there lies outside both tables.
    return wt::build({std::move(sheet1), std::move(sheet2), wt::new_sheet(3, "Sheet3")});
}

// Reports a failure without ending the test, since a function that returns a value cannot use the
// ASSERT macros; the Omitted node only gives it something to return.
Expr parse(std::string_view text) {
    auto parsed = parse_formula(text, {}, functions::builtin_catalog_services());
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(parsed->expr) : Expr(expr::Omitted{});
}

// Writes both corners as they are stored, even for one cell (A1 gives "A1:A1"), so a range whose
// corners were left unordered would show up in the comparison.
std::string range_text(const CellRange& range) {
    std::string out;
    syntax::append_column_letters(out, range.start_column);
    out += std::to_string(range.start_row) + ":";
    syntax::append_column_letters(out, range.end_column);
    out += std::to_string(range.end_row);
    return out;
}

// "0!B2:D6", "0:2!A1:A1 range", with " whole" for whole columns.
std::string describe(const ReferenceArea& area) {
    if (const auto* sheet = std::get_if<SheetArea>(&area))
        return std::to_string(sheet->sheet) + "!" + range_text(sheet->range) +
               (sheet->whole_column ? " whole" : "");
    const auto& span = std::get<SpanArea>(area);
    // The " range" mark depends on the flag and not on the positions: Sheet1:Sheet1 has equal ends
    // and still carries it.
    return std::to_string(span.sheets.first) + ":" + std::to_string(span.sheets.last) + "!" +
           range_text(span.range) + (span.sheets.is_range ? " range" : "") +
           (span.whole_column ? " whole" : "");
}

// Tells three outcomes without areas apart: an error, an absent list (nullopt) and a list that is
// present but empty.
std::string describe(const std::expected<AreaList, CalculationErrorKind>& result) {
    if (!result) return error_kind_debug_name(result.error());
    if (!*result) return "absent";
    std::string out;
    for (const ReferenceArea& area : **result) out += (out.empty() ? "" : ", ") + describe(area);
    return out.empty() ? "empty" : out;
}

// The default position 1 is Sheet2, so a reference without a sheet name must resolve to "1:1"; a
// resolver that fell back to the first sheet would give "0:0".
std::string resolve_a1(const workbook::WorkbookModel& workbook, std::string_view text,
                       std::uint64_t sheet = 1) {
    Expr node = parse(text);
    auto resolved =
        reference_resolution::resolve_sheet_reference(workbook, sheet, node.as<expr::Reference>());
    if (!resolved) return error_kind_debug_name(resolved.error());
    return describe(*resolved);
}

// The cell is given as sheet position, row, column. It decides what "this row" means and which
// table a reference without a table name belongs to.
std::string resolve_table(const workbook::WorkbookModel& workbook, std::string_view text,
                          FormulaCell cell) {
    Expr node = parse(text);
    return describe(reference_resolution::resolve_reference(workbook, cell,
                                                            node.as<expr::StructuredReference>()));
}

TEST(ResolveSheetReference, SheetsAndRectangles) {
    const workbook::WorkbookModel workbook = fixture();
    // Ends written backwards are put in order, for sheets as for cells: Sheet3:Sheet1 gives 0:2
    // and B5:A1 gives A1:B5. Whole columns get rows 1 to 1048576, whole rows get columns A to XFD,
    // and sheet names match in any letter case.
    struct Case {
        std::string_view text, result;
    } cases[] = {
        {"A1", "1:1!A1:A1"},
        {"Sheet3:Sheet1!A1", "0:2!A1:A1 range"},
        {"Sheet1:Sheet1!A1", "0:0!A1:A1 range"},
        {"SHEET3!B5:A1", "2:2!A1:B5"},
        {"C:A", "1:1!A1:C1048576 whole"},
        {"5:3", "1:1!A3:XFD5"},
        {"$A$1:A1048576", "1:1!A1:A1048576"},  // every row, but no whole-column reference
        {"Nope!A1", "Ref"},
        {"Nope:Sheet1!A1", "Ref"},
        {"Sheet1:Nope!A1", "Ref"},
        {"'a[b'!A1", "Unsupported"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_a1(workbook, c.text), c.result) << c.text;

    // Another workbook is refused before the lookup, whichever end names it.
    expr::Reference span{"NoSuchSheet", "[1]Sheet2", false, reference_area::Cell{}};
    // An unknown first sheet by itself gives Ref, as Nope does above, so Unsupported here shows
    // that both names are checked for a bracket before either is looked up.
    EXPECT_EQ(reference_resolution::resolve_sheet_reference(workbook, 0, span).error(),
              CalculationErrorKind::Unsupported);
}

TEST(ResolveStructuredReference, BandsAndColumns) {
    const workbook::WorkbookModel workbook = fixture();
    // A1 on Sheet3, for the cases whose result must not depend on the formula cell.
    const FormulaCell elsewhere{2, 1, 1};
    // Adjacent bands join into one rectangle: headers (row 2) and data (3 to 6) give rows 2 to 6.
    // Columns written in reverse are put in order. An unknown table is Name, an unknown column
    // Ref, and a "this row" reference from outside the data rows Value. A formula cell with row 0
    // or a missing sheet is Ref, even where the reference would not need the cell.
    struct Case {
        std::string_view text;
        FormulaCell cell;
        std::string_view result;
    } cases[] = {
        {"Table1[[#Headers],[#Data]]", elsewhere, "0!B2:D6"},
        {"Table1[[#Data],[#Totals]]", elsewhere, "0!B3:D7"},
        {"Table1[#All]", elsewhere, "0!B2:D7"},
        {"Table1[#Totals]", elsewhere, "0!B7:D7"},
        {"Table1[#Headers]", elsewhere, "0!B2:D2"},
        {"Table1[]", elsewhere, "0!B3:D6"},
        {"Table1[Col2]", elsewhere, "0!C3:C6"},
        {"table1[COL2]", elsewhere, "0!C3:C6"},
        {"Table1[[Col3]:[Col1]]", elsewhere, "0!B3:D6"},
        {"Table1[[#Totals],[Col3]]", elsewhere, "0!D7:D7"},
        {"Table2[Amount]", elsewhere, "1!B2:B3"},
        {"Table1[NoSuchColumn]", elsewhere, "Ref"},
        {"Table1[[Col1]:[Nope]]", elsewhere, "Ref"},
        {"NoSuchTable[Col1]", elsewhere, "Name"},
        {"[@Col2]", {0, 4, 3}, "0!C4:C4"},
        {"[Col2]", {0, 5, 2}, "0!C5:C5"},         // no items, no table: this row
        {"Table1[@Col1]", {0, 6, 9}, "0!B6:B6"},  // a named table may be used from beside it
        {"[@Col2]", {0, 2, 3}, "Value"},          // the header row
        {"[@Col2]", {0, 7, 3}, "Value"},          // the totals row
        {"[@Col2]", {0, 10, 10}, "Value"},        // outside every table
        {"Table1[@Col1]", {1, 4, 2}, "Value"},    // another sheet
        {"Table1[Col1]", {0, 0, 1}, "Ref"},       // the formula cell is no cell
        {"[@Col1]", {5, 3, 3}, "Ref"},            // no such sheet
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_table(workbook, c.text, c.cell), c.result) << c.text;
}

TEST(ResolveStructuredReference, TablesWithoutSomeRows) {
    const FormulaCell elsewhere{2, 1, 1};
    // A missing band is treated differently by kind: headers alone give Ref, while totals or data
    // alone give an absent area. Combined with a band that exists, the missing one is dropped.
    // Layout {3, 1, 1} is B2:D3, header in row 2 and totals in row 3, so headers with data leave
    // only row 2.
    struct Case {
        Table1Layout layout;
        std::string_view text, result, why;
    } cases[] = {
        {{7, 0, 1}, "Table1[#Headers]", "Ref", "no header row"},
        {{7, 0, 1}, "Table1[#Data]", "0!B2:D6", "data from the top row"},
        {{7, 1, 0}, "Table1[#Totals]", "absent", "no totals row"},
        {{7, 1, 0}, "Table1[[#Data],[#Totals]]", "0!B3:D7", "data rows only"},
        {{3, 1, 1}, "Table1[#Data]", "absent", "no data rows"},
        {{3, 1, 1}, "Table1[[#Headers],[#Data]]", "0!B2:D2", "the header row only"},
        {{3, 1, 1}, "Table1[[#Data],[#Totals]]", "0!B3:D3", "the totals row only"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_table(fixture(c.layout), c.text, elsewhere), c.result) << c.why;
}

// The result is a list that is present even for no areas, which the resolvers treat differently
// from std::nullopt.
AreaList sheet_areas(std::initializer_list<SheetArea> areas) {
    return std::vector<ReferenceArea>(areas.begin(), areas.end());
}

TEST(ResolveAreaLists, UnionAndIntersectionCheck) {
    const SheetArea a1{0, {1, 1, 1, 1}, false};
    const SheetArea b2{0, {2, 2, 2, 2}, false};
    const AreaList empty = sheet_areas({});
    // Two empty lists unite to an empty list, but an absent side makes the union a Ref error.
    EXPECT_EQ(describe(reference_resolution::resolve_area(empty, empty)), "empty");
    EXPECT_EQ(describe(reference_resolution::resolve_area(std::nullopt, empty)), "Ref");
    // The union appends the right list to the left one; it neither sorts nor removes the repeated
    // A1.
    EXPECT_EQ(
        describe(reference_resolution::resolve_area(sheet_areas({a1}), sheet_areas({b2, a1}))),
        "0!A1:A1, 0!B2:B2, 0!A1:A1");

    using Bounds = std::expected<std::uint64_t, CalculationErrorKind>;
    const AreaList span = std::vector<ReferenceArea>{SpanArea{{0, 1, true}, {1, 1, 1, 1}, false}};
    const SheetArea other_sheet{1, {1, 1, 1, 1}, false};
    // The result is the number of pairs, left size times right size: 2 by 3 gives 6. It needs
    // single-sheet areas on one common sheet, and an empty side is accepted only when the other is
    // empty too.
    struct Case {
        AreaList left, right;
        Bounds result;
        std::string_view why;
    } cases[] = {
        {std::nullopt, sheet_areas({a1}), std::unexpected(CalculationErrorKind::Ref), "absent"},
        {span, sheet_areas({a1}), std::unexpected(CalculationErrorKind::Value), "a span area"},
        {empty, empty, 0u, "both empty"},
        {empty, sheet_areas({a1}), std::unexpected(CalculationErrorKind::Value), "one side empty"},
        {sheet_areas({a1}), sheet_areas({other_sheet}),
         std::unexpected(CalculationErrorKind::Value), "different sheets"},
        {sheet_areas({a1, b2}), sheet_areas({a1, b2, a1}), 6u, "two by three"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reference_resolution::resolve_bounds(c.left, c.right), c.result) << c.why;
}

TEST(ResolveAreaLists, Intersection) {
    const workbook::WorkbookModel workbook = fixture();
    // Resolves from Sheet1 and dereferences the result unchecked, so the text must be a valid
    // reference. An area on one sheet then prints as "0!..." and a span of several sheets stays a
    // span.
    auto resolved = [&](std::string_view text) {
        Expr node = parse(text);
        return runtime::single_sheet_of_span(*reference_resolution::resolve_sheet_reference(
            workbook, 0, node.as<expr::Reference>()));
    };
    auto intersect = [&](const AreaList& left, const AreaList& right, std::uint64_t limit = 8192) {
        return describe(reference_resolution::resolve_name_area(left, right, limit,
                                                                CancellationCheck::never()));
    };
    EXPECT_EQ(intersect(resolved("A1:B2"), resolved("B2:C3")), "0!B2:B2");
    EXPECT_EQ(intersect(resolved("A1"), resolved("C3")), "Null");
    // Sheets and cells intersect separately: positions 0 to 2 with 1 to 2 leave 1 to 2, and A1:C3
    // with B2:D4 leaves B2:C3.
    EXPECT_EQ(intersect(resolved("Sheet1:Sheet3!A1:C3"), resolved("Sheet2:Sheet3!B2:D4")),
              "1:2!B2:C3 range");
    // An absent or empty operand counts as no common cell and gives Null, unlike the union, where
    // an absent side is Ref.
    EXPECT_EQ(intersect(std::nullopt, resolved("A1")), "Null");
    EXPECT_EQ(intersect(sheet_areas({}), resolved("A1")), "Null");

    auto united = reference_resolution::resolve_area(resolved("A1:B2"), resolved("B1:C2"));
    ASSERT_TRUE(united.has_value());
    // Left-major order, duplicates kept.
    EXPECT_EQ(intersect(*united, resolved("B2:C3")), "0!B2:B2, 0!B2:C2");
    EXPECT_EQ(intersect(*united, resolved("B2:C3"), 2), "0!B2:B2, 0!B2:C2");  // exactly the limit
    // The second resulting area exceeds the limit of 1; the call fails instead of returning a
    // shortened list.
    EXPECT_EQ(intersect(*united, resolved("B2:C3"), 1), "ResourceLimit(ReferenceAreas)");

    // The check asks for a stop on its second call. The count must stay at 2 afterwards, so the
    // work ends there without asking again.
    int polls = 0;
    auto stop_on_second = [&] { return ++polls == 2; };
    EXPECT_EQ(describe(reference_resolution::resolve_name_area(
                  *united, resolved("B2:C3"), 8192, CancellationCheck::from(stop_on_second))),
              "ResourceLimit(FunctionIterations)");
    EXPECT_EQ(polls, 2);
}

}  // namespace
}  // namespace gridmint::calculation
