/*
 * Pins, character for character, the XML that the cell writer produces for a single cell. Small
 * helpers build a record together with its position, and written runs the writer and flattens its
 * outcome to one string: either the XML or "error: " plus the message, so both outcomes compare as
 * plain text. Accepted forms come first, then escaping, phonetics and refusals. The closing test
 * covers cells that carry a value but no formula and no style. The tests share no state and can
 * run in any order.
 */
#include "xlsx/write/cell_xml.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::xlsx::write;
using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;

// A record with the position it is written at.
struct PlacedRecord {
    std::uint32_t row;
    std::uint32_t column;
    CellRecord cell;
};

// The default number format never shows in the expected XML, because the style index reaches the
// writer as a separate argument of written.
PlacedRecord record(std::uint32_t row, std::uint32_t column, CellContent content) {
    return {row, column, CellRecord::make(std::move(content), NumberFormat{})};
}

CellContent literal(CellValue value) {
    return CellContent::literal(std::move(value));
}

// A text of nullopt means a formula with no text at all, which is a case of its own: plain
// formulas may be written that way, array formulas and shared anchors may not.
CellContent formula_cell(std::optional<std::string> text, FormulaMetadata metadata,
                         bool always_calculate = false) {
    FormulaCell cell;
    cell.set_text(std::move(text));
    cell.set_metadata(std::move(metadata));
    cell.set_always_calculate(always_calculate);
    return CellContent::formula(std::move(cell));
}

// The nested optional of cached has three states: an empty outer one passes no result, an empty
// inner one passes a result that was invalidated, and a full one passes a value. Handing in an
// empty std::optional<CellValue> fills the outer level, so it means the second state, not the
// first.
std::string written(const PlacedRecord& placed, std::uint64_t style = 0,
                    std::optional<std::optional<CellValue>> cached = std::nullopt,
                    const gridmint::workbook::CellPhonetics* phonetics = nullptr) {
    // The pointer refers to the by-value parameter, which lives until written returns and so
    // outlasts the writer call.
    CachedResult result = cached ? &*cached : nullptr;
    auto text = write_cell_xml(placed.row, placed.column, placed.cell, style, result, phonetics);
    if (!text) return "error: " + text.error().text();
    return *text;
}

std::optional<CellValue> value(CellValue v) {
    return std::optional<CellValue>(std::move(v));
}

TEST(CellXml, WritesTheDocumentedForms) {
    // A blank cell is still written when it has a style, here without a value element. Style 0
    // leaves the s attribute out, as the later cases show.
    EXPECT_EQ(written(record(2, 2, literal(CellValue::blank())), 3), R"(<c r="B2" s="3"></c>)");
    // Negative zero loses its sign.
    EXPECT_EQ(written(record(1, 1, literal(CellValue::number(-0.0)))), R"(<c r="A1"><v>0</v></c>)");
    // The sum is not exactly 0.3, so 17 significant digits are needed to read the same double
    // back; rounding to 15 would give 0.3.
    EXPECT_EQ(written(record(1, 1, literal(CellValue::number(0.1 + 0.2)))),
              R"(<c r="A1"><v>0.30000000000000004</v></c>)");
    // Very large and very small numbers are spelled out in plain digits, not with an exponent.
    EXPECT_EQ(written(record(1, 1, literal(CellValue::number(1e21)))),
              R"(<c r="A1"><v>1000000000000000000000</v></c>)");
    EXPECT_EQ(written(record(1, 1, literal(CellValue::number(1.5e-7)))),
              R"(<c r="A1"><v>0.00000015</v></c>)");
    EXPECT_EQ(written(record(1, 1, literal(CellValue::text("")))),
              R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve"></t></is></c>)");
    EXPECT_EQ(written(record(1, 1, literal(CellValue::error(ErrorValue::Div0)))),
              R"(<c r="A1" t="e"><v>#DIV/0!</v></c>)");
    // With a null annotation only the flag counts: false gives ph="0", while a flag of nullopt
    // gives no ph attribute. That is why a logical cell is accepted here although runs belong to
    // text.
    gridmint::workbook::CellPhonetics hidden{nullptr, false};
    EXPECT_EQ(written(record(1, 1, literal(CellValue::logical(true))), 0, std::nullopt, &hidden),
              R"(<c r="A1" ph="0" t="b"><v>1</v></c>)");

    // A dynamic array takes the array form of f and also needs cm="1" on the cell; the legacy
    // arrays below have no cm.
    EXPECT_EQ(written(record(1, 1,
                             formula_cell("SEQUENCE(3)",
                                          formula_metadata::DynamicArray{rect(1, 1, 3, 1), false})),
                      0, value(CellValue::number(1))),
              R"(<c r="A1" cm="1"><f t="array" ref="A1:A3">SEQUENCE(3)</f><v>1</v></c>)");
    // An anchor of nullopt marks this cell as the anchor itself, so it writes the formula text and
    // the range of the group.
    EXPECT_EQ(written(record(1, 1,
                             formula_cell("B1*2", formula_metadata::Shared{0, std::nullopt,
                                                                           rect(1, 1, 3, 1)})),
                      0, value(CellValue::number(4))),
              R"(<c r="A1"><f t="shared" si="0" ref="A1:A3">B1*2</f><v>4</v></c>)");
    // A member that is not the anchor writes neither text nor range, whatever is stored.
    EXPECT_EQ(
        written(record(
            2, 1, formula_cell("B2*2", formula_metadata::Shared{0, at(1, 1), rect(1, 1, 3, 1)}))),
        R"(<c r="A2"><f t="shared" si="0"/></c>)");
    // A text result of a formula is typed "str", unlike a literal text, which becomes an inline
    // string. The flag inside the metadata gives aca, the one on the formula cell gives ca.
    EXPECT_EQ(
        written(record(1, 1,
                       formula_cell("TRANSPOSE(C1:D2)",
                                    formula_metadata::LegacyArray{rect(1, 1, 2, 2), true}, true)),
                0, value(CellValue::text("x"))),
        R"(<c r="A1" t="str"><f t="array" ref="A1:B2" aca="1" ca="1">TRANSPOSE(C1:D2)</f><v>x</v></c>)");
    // A one-cell array range keeps both corners, A1:A1, and is not shortened to A1.
    EXPECT_EQ(written(record(
                  1, 1, formula_cell("1", formula_metadata::LegacyArray{rect(1, 1, 1, 1), false}))),
              R"(<c r="A1"><f t="array" ref="A1:A1">1</f></c>)");
    EXPECT_EQ(written(record(1, 1, formula_cell(std::nullopt, formula_metadata::Normal{}))),
              R"(<c r="A1"><f/></c>)");
    EXPECT_EQ(written(record(1, 1, formula_cell(std::nullopt, formula_metadata::Normal{}, true))),
              R"(<c r="A1"><f ca="1"/></c>)");
    // The aca that writers put on formulas other than arrays is written back as read.
    gridmint::workbook::FormulaFields fields;
    fields.always_calculate = true;
    fields.always_calculate_array = true;
    EXPECT_EQ(written(record(1, 1, CellContent::formula(FormulaCell::make("A2", fields)))),
              R"(<c r="A1"><f aca="1" ca="1">A2</f></c>)");
    // An invalidated result leaves neither t nor v.
    EXPECT_EQ(written(record(1, 1, formula_cell("A2", formula_metadata::Normal{})), 0,
                      std::optional<CellValue>()),
              R"(<c r="A1"><f>A2</f></c>)");
}

TEST(CellXml, EscapesTextAndPreservesEdgeSpace) {
    EXPECT_EQ(written(record(1, 1, literal(CellValue::text("x<y & z \"q\"")))),
              R"(<c r="A1" t="inlineStr"><is><t>x&lt;y &amp; z "q"</t></is></c>)");
    // A carriage return has to be a character reference, since XML parsers turn a raw one into a
    // line feed. Tab and line feed survive parsing inside an element and stay raw.
    EXPECT_EQ(written(record(1, 1, literal(CellValue::text("a\tb\nc\rd")))),
              "<c r=\"A1\" t=\"inlineStr\"><is><t>a\tb\nc&#xD;d</t></is></c>");
    // The third text starts with a no-break space, U+00A0, which counts as edge space too. Its
    // literal is split because the a would otherwise be read as another digit of the hex escape.
    for (const char* text : {" a", "a ",
                             "\xC2\xA0"
                             "a"}) {
        EXPECT_NE(
            written(record(1, 1, literal(CellValue::text(text)))).find("xml:space=\"preserve\""),
            std::string::npos)
            << text;
    }
    EXPECT_EQ(written(record(1, 1, literal(CellValue::text("a b")))).find("xml:space"),
              std::string::npos);
}

TEST(CellXml, WritesPhoneticRunsAndProperties) {
    auto annotation = std::make_shared<gridmint::workbook::PhoneticAnnotation>();
    // The run spans characters 0 up to 2, both characters of the base text, and these numbers come
    // out as sb and eb.
    annotation->runs.push_back({"とうきょう", 0, 2});
    annotation->properties =
        gridmint::workbook::PhoneticProperties{1, 1, gridmint::workbook::PhoneticType::Hiragana,
                                               gridmint::workbook::PhoneticAlignment::Left};
    gridmint::workbook::CellPhonetics phonetics{annotation, std::nullopt};
    EXPECT_EQ(
        written(record(1, 1, literal(CellValue::text("東京"))), 0, std::nullopt, &phonetics),
        R"(<c r="A1" t="inlineStr"><is><t>東京</t><rPh sb="0" eb="2"><t>とうきょう</t></rPh><phoneticPr fontId="1" type="Hiragana" alignment="left"/></is></c>)");

    auto two = std::make_shared<gridmint::workbook::PhoneticAnnotation>();
    // The second run starts with a space, so its t element needs xml:space just as cell text does.
    two->runs = {{"a", 0, 1}, {" b", 1, 2}};
    two->properties = gridmint::workbook::PhoneticProperties{
        0, 0, gridmint::workbook::PhoneticType::Hiragana, std::nullopt};
    gridmint::workbook::CellPhonetics with_two{two, true};
    std::string text =
        written(record(1, 1, literal(CellValue::text("xy"))), 0, std::nullopt, &with_two);
    EXPECT_TRUE(text.starts_with(R"(<c r="A1" ph="1" t="inlineStr">)")) << text;
    EXPECT_TRUE(text.ends_with(
        R"(<rPh sb="1" eb="2"><t xml:space="preserve"> b</t></rPh><phoneticPr fontId="0" type="Hiragana"/></is></c>)"))
        << text;
    // A formula cell keeps its ph attribute but never writes runs.
    EXPECT_EQ(written(record(1, 1, formula_cell("1", formula_metadata::Normal{})), 0, std::nullopt,
                      &with_two),
              R"(<c r="A1" ph="1"><f>1</f></c>)");
}

TEST(CellXml, RefusesWhatCannotBeWritten) {
    // The annotation has no runs, yet its mere presence is enough for the refusal on a number.
    auto annotation = std::make_shared<gridmint::workbook::PhoneticAnnotation>();
    gridmint::workbook::CellPhonetics on_number{annotation, std::nullopt};
    struct Case {
        std::string name;
        std::string text;
        std::string_view detail;
    };
    // A blank value differs from an empty optional: the empty one is written as a formula without
    // a result, the blank one is refused.
    std::optional<CellValue> blank = CellValue::blank();
    // The writer runs while this array is built; the loop only compares endings, because written
    // puts a prefix before the detail. The malformed text ends in a UTF-8 lead byte with nothing
    // after it, and U+0002 is not allowed in XML 1.0 even as a reference.
    Case cases[] = {
        {"phonetics on a number",
         written(record(1, 1, literal(CellValue::number(1))), 0, std::nullopt, &on_number),
         "phonetic annotations can only be serialized on literal text cells"},
        {"malformed UTF-8", written(record(1, 1, literal(CellValue::text("a\xC3")))),
         "cell text contains a character forbidden by XML 1.0"},
        {"control character in formula",
         written(record(1, 1, formula_cell("\"\x02\"", formula_metadata::Normal{}))),
         "cell text contains a character forbidden by XML 1.0"},
        {"blank result",
         written(record(1, 1, formula_cell("A2", formula_metadata::Normal{})), 0, blank),
         "blank calculation results have no XLSX cache representation"},
        {"data table",
         written(record(1, 1,
                        formula_cell("1", formula_metadata::DataTable{std::nullopt, std::nullopt,
                                                                      rect(1, 1, 2, 2)}))),
         "data-table formula authoring requires a complete table result contract"},
        {"array without text",
         written(record(
             1, 1,
             formula_cell(std::nullopt, formula_metadata::LegacyArray{rect(1, 1, 2, 1), false}))),
         "formula metadata requires formula text"},
        {"shared anchor without text",
         written(record(
             1, 1,
             formula_cell(std::nullopt, formula_metadata::Shared{0, std::nullopt, std::nullopt}))),
         "formula metadata requires formula text"},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.text.ends_with(c.detail)) << c.name << ": " << c.text;

    // A failed cell leaves the buffer as it was.
    std::string out = "<row>";
    // The byte 0xFF occurs in no valid UTF-8, so the append fails and must leave no half-written
    // cell behind the row tag.
    auto failed = append_cell_xml(out, 1, 1, record(1, 1, literal(CellValue::text("\xFF"))).cell, 0,
                                  nullptr, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), XlsxWriteErrorKind::InvalidGeneratedXml);
    EXPECT_EQ(out, "<row>");
}

// The result has two levels: the outer one tells success from failure, the inner one whether there
// is a cell to write. No value is a success without XML, while a blank value is an error.
TEST(CachedValueCell, WritesValueOnlyCells) {
    auto spill = cached_value_cell_xml(at(3, 2), CellValue::error(ErrorValue::Spill));
    ASSERT_TRUE(spill && *spill);
    EXPECT_EQ(**spill, R"(<c r="B3" t="e"><v>#SPILL!</v></c>)");
    auto text = cached_value_cell_xml(at(2, 2), CellValue::text("a"));
    EXPECT_EQ(**text, R"(<c r="B2" t="str"><v>a</v></c>)");
    auto number = cached_value_cell_xml(at(1, 1), CellValue::number(2.5));
    EXPECT_EQ(**number, R"(<c r="A1"><v>2.5</v></c>)");
    auto absent = cached_value_cell_xml(at(1, 1), std::nullopt);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto blank = cached_value_cell_xml(at(1, 1), CellValue::blank());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), XlsxWriteErrorKind::UnsupportedResultMaterialization);
}

}  // namespace
