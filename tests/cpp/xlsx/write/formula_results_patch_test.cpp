/*
 * Runs the formula result patcher over small worksheet strings and compares the complete output
 * text, so any change outside the patched cells also fails a test. The targets map carries the
 * intent: each entry pairs a cell address with an optional value and a flag telling whether the
 * cell must already hold a formula. Flagged cells are patched in place or refused, while unflagged
 * ones may be created together with their row. The last test covers the step before that, where
 * calculated values of several sheets are reduced to the targets of one sheet.
 */
#include "xlsx/write/formula_results_patch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::workbook::CellAddress;
using gridmint::workbook::CellValue;
using gridmint::workbook::ErrorValue;

// Serves only as a label here, because the XML is passed in as a string. The refusal cases expect
// it back as the error's source id.
constexpr std::string_view kPart = "xl/worksheets/sheet1.xml";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

CellAddress at(std::string_view a1) {
    return CellAddress::parse_a1(a1).value();
}

// The namespace is a parameter so that a case can present correctly named elements that belong to
// another vocabulary, or to the strict variant.
std::string sheet(std::string_view sheet_data, std::string_view ns = kMain) {
    return "<worksheet xmlns=\"" + std::string(ns) + "\"><sheetData>" + std::string(sheet_data) +
           "</sheetData></worksheet>";
}

// An empty optional means that the result is unavailable, which clears the old cached value
// instead of leaving it stale.
MaterializationTargets formula(std::string_view a1, std::optional<CellValue> value) {
    MaterializationTargets targets;
    targets.emplace(at(a1), MaterializationTarget{std::move(value), true});
    return targets;
}

// With the flag false, the cell may be missing or may lack a formula element, and it is then
// created or overwritten.
void add_member(MaterializationTargets& targets, std::string_view a1, double value) {
    targets.emplace(at(a1), MaterializationTarget{CellValue::number(value), false});
}

WriteResult<std::string> run(std::string_view source, const MaterializationTargets& targets) {
    return materialize_formula_results(source, kPart, targets, {});
}

TEST(FormulaResultsPatch, WritesTheCachedValueOfFormulaCells) {
    struct Case {
        std::string_view cell;
        std::optional<CellValue> value;
        std::string_view expected;
    };
    // The type attribute is always derived again from the new value. In the first case a cell with
    // t="s" and value 3 points at a shared string, so writing 42 without changing the type to "n"
    // would make a reader look up string 42.
    const Case cases[] = {
        {"<c r=\"A1\" t=\"s\"><f>B1</f><v>3</v></c>", CellValue::number(42),
         "<c r=\"A1\" t=\"n\"><f>B1</f><v>42</v></c>"},
        {"<c r=\"A1\" t=\"s\"><f>B1</f><v>3</v></c>", CellValue::text("x<y"),
         "<c r=\"A1\" t=\"str\"><f>B1</f><v>x&lt;y</v></c>"},
        {"<c r=\"A1\"><f>B1</f></c>", CellValue::error(ErrorValue::NA),
         "<c r=\"A1\" t=\"e\"><f>B1</f><v>#N/A</v></c>"},
        {"<c r=\"A1\"><f>B1</f></c>", CellValue::logical(true),
         "<c r=\"A1\" t=\"b\"><f>B1</f><v>1</v></c>"},
        // An unavailable result: the old type and value go, nothing new comes.
        {"<c r=\"A1\" t=\"s\" s=\"2\"><f>B1</f><v>3</v></c>", std::nullopt,
         "<c r=\"A1\" s=\"2\"><f>B1</f></c>"},
        {"<c r=\"A1\"><f>1+1</f></c>", CellValue::number(2),
         "<c r=\"A1\" t=\"n\"><f>1+1</f><v>2</v></c>"},
        {"<c r=\"A1\"><f t=\"shared\" si=\"0\"/><v>1</v></c>", CellValue::number(5),
         "<c r=\"A1\" t=\"n\"><f t=\"shared\" si=\"0\"/><v>5</v></c>"},
        // Old values before the formula, with comments, or empty are all dropped.
        {"<c r=\"A1\"><v>1<!--x--></v><f>B1</f><v/></c>", CellValue::number(6),
         "<c r=\"A1\" t=\"n\"><f>B1</f><v>6</v></c>"},
        // Attribute order: copied ones first, `t` last; x:t is another attribute.
        {"<c t=\"e\" r=\"A1\" s=\"4\" x:t=\"k\" xmlns:x=\"urn:x\"><f>B1</f></c>",
         CellValue::number(1),
         "<c r=\"A1\" s=\"4\" x:t=\"k\" xmlns:x=\"urn:x\" t=\"n\"><f>B1</f><v>1</v></c>"},
    };
    // Input and expected cell get the same wrapping, so equality also shows that the row and sheet
    // around the cell come through unchanged.
    for (const Case& c : cases) {
        auto out =
            run(sheet("<row r=\"1\">" + std::string(c.cell) + "</row>"), formula("A1", c.value));
        ASSERT_TRUE(out) << c.cell << ": " << out.error().text();
        EXPECT_EQ(*out, sheet("<row r=\"1\">" + std::string(c.expected) + "</row>")) << c.cell;
    }
}

// The schema puts the value before extLst inside a cell, so a new value cannot simply be appended
// at the end. The old inline string goes too, since it does not fit the new numeric type.
TEST(FormulaResultsPatch, MemberCellsKeepTheSchemaChildOrder) {
    MaterializationTargets targets;
    add_member(targets, "B1", 7);
    auto out = run(sheet("<row r=\"1\"><c r=\"B1\" "
                         "t=\"inlineStr\"><is><t>old</t></is><extLst><ext/></extLst></c></row>"),
                   targets);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out,
              sheet("<row r=\"1\"><c r=\"B1\" t=\"n\"><v>7</v><extLst><ext/></extLst></c></row>"));

    // A self-closing cell has to be opened to hold a value, and its style attribute must survive
    // that.
    auto self_closing = run(sheet("<row r=\"1\"><c r=\"B1\" s=\"2\"/></row>"), targets);
    ASSERT_TRUE(self_closing);
    EXPECT_EQ(*self_closing, sheet("<row r=\"1\"><c r=\"B1\" s=\"2\" t=\"n\"><v>7</v></c></row>"));

    // The same self-closing shape is refused for a formula target, because a cached value without
    // its formula would turn the cell into a constant.
    auto formula_self_closing =
        run(sheet("<row r=\"1\"><c r=\"A1\" s=\"2\"/></row>"), formula("A1", CellValue::number(1)));
    ASSERT_FALSE(formula_self_closing);
    EXPECT_EQ(formula_self_closing.error().detail(),
              "materialization target does not contain a formula element");
    // An existing value does not stand in for the formula element, so this is refused like the
    // empty cell above.
    auto formula_without_f = run(sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"),
                                 formula("A1", CellValue::number(1)));
    ASSERT_FALSE(formula_without_f);
    EXPECT_EQ(formula_without_f.error().detail(),
              "materialization target does not contain a formula element");
}

TEST(FormulaResultsPatch, InsertsMissingSpillCellsAndRows) {
    // Only rows 1 and 5 exist. Rows 2 and 3 must be created between them, since rows have to stay
    // in ascending order, and row 5 must pass through untouched.
    MaterializationTargets down = formula("A1", CellValue::number(1));
    add_member(down, "A2", 2);
    add_member(down, "A3", 3);
    auto rows =
        run(sheet("<row r=\"1\"><c r=\"A1\"><f>SEQUENCE(3)</f></c></row><row r=\"5\"/>"), down);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(*rows, sheet("<row r=\"1\"><c r=\"A1\" t=\"n\"><f>SEQUENCE(3)</f><v>1</v></c></row>"
                           "<row r=\"2\"><c r=\"A2\" t=\"n\"><v>2</v></c></row>"
                           "<row r=\"3\"><c r=\"A3\" t=\"n\"><v>3</v></c></row><row r=\"5\"/>"));

    // One row exercises three paths: B2 is inserted between existing cells, C2 has its old 0
    // replaced by 3, and D2 is appended after the last cell.
    MaterializationTargets across = formula("A2", CellValue::number(1));
    add_member(across, "B2", 2);
    add_member(across, "C2", 3);
    add_member(across, "D2", 4);
    auto cells =
        run(sheet("<row r=\"2\"><c r=\"A2\"><f>X</f></c><c r=\"C2\"><v>0</v></c></row>"), across);
    ASSERT_TRUE(cells) << cells.error().text();
    EXPECT_EQ(
        *cells,
        sheet(
            "<row r=\"2\"><c r=\"A2\" t=\"n\"><f>X</f><v>1</v></c><c r=\"B2\" t=\"n\"><v>2</v></c>"
            "<c r=\"C2\" t=\"n\"><v>3</v></c><c r=\"D2\" t=\"n\"><v>4</v></c></row>"));

    // Row 4 is self-closing and must be opened around the new cell while keeping its attributes.
    // Row 6 has no target and stays self-closing.
    MaterializationTargets member;
    add_member(member, "B4", 9);
    auto expanded = run(sheet("<row r=\"4\" s=\"3\"/><row r=\"6\" s=\"3\"/>"), member);
    ASSERT_TRUE(expanded) << expanded.error().text();
    EXPECT_EQ(
        *expanded,
        sheet("<row r=\"4\" s=\"3\"><c r=\"B4\" t=\"n\"><v>9</v></c></row><row r=\"6\" s=\"3\"/>"));

    // No default namespace is declared here, so created rows, cells and values must take over the
    // x prefix. Without it they would belong to no namespace and would not be worksheet elements.
    const std::string prefixed =
        "<x:worksheet xmlns:x=\"" + std::string(kMain) +
        "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:f>X</x:f></x:c></x:row>"
        "</x:sheetData></x:worksheet>";
    auto named = run(prefixed, down);
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_EQ(*named, "<x:worksheet xmlns:x=\"" + std::string(kMain) +
                          "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" "
                          "t=\"n\"><x:f>X</x:f><x:v>1</x:v></x:c></x:row>"
                          "<x:row r=\"2\"><x:c r=\"A2\" t=\"n\"><x:v>2</x:v></x:c></x:row>"
                          "<x:row r=\"3\"><x:c r=\"A3\" "
                          "t=\"n\"><x:v>3</x:v></x:c></x:row></x:sheetData></x:worksheet>");
}

TEST(FormulaResultsPatch, Refusals) {
    struct Case {
        std::string source;
        MaterializationTargets targets;
        // An empty optional requires the error to carry no detail at all; it does not mean that
        // the detail is ignored.
        std::optional<std::string> detail;
    };
    const MaterializationTargets c5 = formula("C5", CellValue::number(1));
    // With no targets there is nothing to patch, so the refusals that use this map show that row
    // and cell structure is checked regardless.
    const MaterializationTargets none;
    // The first case reaches D5 without having seen C5. A missing formula cell is an error there,
    // whereas a missing spill member would be inserted. Cell B7 inside row 6 is reported as an
    // ordering error, and a self-closing sheetData counts as absent when a target needs it.
    const Case cases[] = {
        {sheet("<row r=\"5\"><c r=\"D5\"/></row>"), c5,
         "worksheet does not contain the formula cell selected for materialization: C5"},
        {sheet("<row r=\"3\"/><row r=\"2\"/>"), none, "worksheet rows are not in ascending order"},
        {sheet("<row r=\"6\"><c r=\"B7\"/></row>"), none,
         "worksheet cells are not in ascending column order"},
        {sheet("<row r=\"6\"><c r=\"B6\"/><c r=\"B6\"/></row>"), none,
         "worksheet cells are not in ascending column order"},
        {sheet("<row/>"), none,
         "worksheet element does not declare a required attribute: r on <row>"},
        {sheet("<row r=\"0\"/>"), none, "worksheet row number is outside the supported range: 0"},
        {sheet("<row r=\"abc\"/>"), none, std::nullopt},
        {sheet("<row r=\"1\"><c r=\"A0\"/></row>"), none, "A0"},
        {"<worksheet xmlns=\"" + std::string(kMain) + "\"><sheetData/></worksheet>", c5,
         "worksheet does not contain sheetData"},
        {sheet("<row r=\"5\"><c r=\"C5\"><f>1</f></c></row>", "urn:other"), c5,
         "worksheet does not contain sheetData"},
    };
    // The refusals share one error kind and name the part, so only the detail tells them apart.
    for (const Case& c : cases) {
        auto out = run(c.source, c.targets);
        ASSERT_FALSE(out) << c.source;
        EXPECT_EQ(out.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
        EXPECT_EQ(out.error().detail(), c.detail) << c.source;
        EXPECT_EQ(out.error().source_id(), std::string(kPart));
    }
    // The strict namespace is patched like the transitional one.
    EXPECT_TRUE(run(sheet("<row r=\"5\"><c r=\"C5\"><f>1</f></c></row>",
                          "http://purl.oclc.org/ooxml/spreadsheetml/main"),
                    c5));
    // A Blank result fails before the package part is read.
    auto blank = run("not xml", formula("Z9", CellValue::blank()));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), XlsxWriteErrorKind::UnsupportedResultMaterialization);
}

TEST(FormulaResultsPatch, TargetsOfOneSheetMarkFormulaCellsAndAnchors) {
    using gridmint::calculation::store::ArrayPlacement;
    using gridmint::calculation::store::CellKey;
    using gridmint::calculation::store::CellOrigin;
    // Both spill cells below share this placement, whose second member is the anchor key. Keys
    // read as sheet, row, column, so the anchor is B1 on sheet 2.
    const ArrayPlacement spill{{1, 2, 3, 2}, CellKey{2, 1, 2}};
    // A1 appears on both sheets, with the value 1 on sheet 1 and no value on sheet 2, so a mix-up
    // of sheets would show in the result.
    MaterializedMap values;
    values.emplace(CellKey{1, 1, 1}, MaterializedValue{CellValue::number(1),
                                                       CellOrigin::DirectFormula, std::nullopt});
    values.emplace(CellKey{2, 1, 1},
                   MaterializedValue{std::nullopt, CellOrigin::DirectFormula, std::nullopt});
    values.emplace(CellKey{2, 1, 2},
                   MaterializedValue{CellValue::number(2), CellOrigin::DynamicSpill, spill});
    values.emplace(CellKey{2, 2, 2},
                   MaterializedValue{CellValue::number(3), CellOrigin::DynamicSpill, spill});
    const MaterializationTargets targets = sheet_materialization_targets(values, 2);
    // Four values go in and three belong to sheet 2, so the entry of sheet 1 must have been left
    // out.
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_TRUE(targets.at(at("A1")).is_formula_cell);
    // The missing value is kept as an empty target rather than dropped, so that the patcher can
    // clear what the cell held.
    EXPECT_FALSE(targets.at(at("A1")).value);
    EXPECT_TRUE(targets.at(at("B1")).is_formula_cell);  // the spill's anchor
    // B2 has the same origin and placement as B1. Only its key differs from the anchor, and that
    // makes it a member cell.
    EXPECT_FALSE(targets.at(at("B2")).is_formula_cell);
}

}  // namespace
