/*
 * Feeds small hand-written XML parts and plain texts to the readers of an xlsx package, then
 * checks the decoded values or the kind of error for refused input. Workbook, styles and shared
 * string tests build a complete root element in memory, so no archive or file is touched. Tables
 * of cases cover the helpers beneath them: format codes, shifted formulas, saved cell results,
 * dates and numbers. The tests share constants and a small XML builder but no changing state, so
 * they can run in any order.
 */
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/shared_formula.hpp"
#include "xlsx/reader/shared_strings.hpp"
#include "xlsx/reader/styles_part.hpp"
#include "xlsx/reader/workbook_part.hpp"
#include "xlsx/reader/worksheet_part.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>

#include <string>

namespace gridmint::xlsx::reader {
namespace {

using workbook::NumberFormatKind;

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Puts extra in front of the sheets element. Defined names passed that way come before the sheets
// they refer to, so the reader has to resolve them without relying on element order. The r prefix
// is bound to the transitional relationships namespace whatever root_ns is.
std::string workbook_with_sheets(const std::string& sheets, const std::string& root_ns = kMain,
                                 const std::string& extra = "") {
    return "<workbook xmlns=\"" + root_ns +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
           extra + "<sheets>" + sheets + "</sheets></workbook>";
}

TEST(WorkbookPart, StrictNamespaceReadsLikeTransitional) {
    // The relationship id hangs on the prefix s, bound to the strict namespace, while the builder
    // still declares r for the transitional one. Finding rId1 therefore proves that the attribute
    // is matched by namespace and not by the literal prefix r.
    auto strict = read_workbook_xml(
        workbook_with_sheets(
            "<sheet name=\"A\" sheetId=\"3\" "
            "xmlns:s=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" s:id=\"rId1\"/>",
            "http://purl.oclc.org/ooxml/spreadsheetml/main"),
        "xl/workbook.xml", XlsxReadLimits{});
    ASSERT_TRUE(strict) << strict.error().text();
    ASSERT_EQ(strict->sheets.size(), 1u);
    EXPECT_EQ(strict->sheets[0].sheet_id, 3u);
    EXPECT_EQ(strict->sheets[0].relationship_id, "rId1");
}

TEST(WorkbookPart, SheetIdSyntax) {
    // A leading plus and leading zeros are accepted, so "+7" and "07" both give 7. A space is not
    // trimmed here, 4294967296 is 2^32 and one too large for 32 bits, and 0 is refused although it
    // is a well-formed number.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"+7", true},  {"07", true},          {"-7", false},
                 {" 7", false}, {"4294967296", false}, {"0", false}};
    for (const Case& c : cases) {
        auto read =
            read_workbook_xml(workbook_with_sheets(std::string("<sheet name=\"A\" sheetId=\"") +
                                                   c.text + "\" r:id=\"rId1\"/>"),
                              "xl/workbook.xml", XlsxReadLimits{});
        EXPECT_EQ(read.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(read->sheets[0].sheet_id, 7u);
        } else {
            EXPECT_EQ(read.error().kind(), XlsxReadErrorKind::InvalidWorkbook) << c.text;
            // The workbook error must carry an underlying cause for each refused id, including 0,
            // which fails on its value and not its syntax.
            EXPECT_TRUE(read.error().cause() != nullptr) << c.text;
        }
    }
}

TEST(WorkbookPart, Date1904AndDefinedNames) {
    const std::string sheets =
        "<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"B\" sheetId=\"9\" "
        "r:id=\"rId2\"/>";
    // The word is refused in upper case, and the detail must return the attribute value exactly as
    // written so that a message can quote it.
    auto bad =
        read_workbook_xml(workbook_with_sheets(sheets, kMain, "<workbookPr date1904=\"TRUE\"/>"),
                          "wb", XlsxReadLimits{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), XlsxReadErrorKind::InvalidWorkbook);
    EXPECT_EQ(bad.error().detail(), "TRUE");

    auto good = read_workbook_xml(
        workbook_with_sheets(
            sheets, kMain,
            "<workbookPr date1904=\"1\"/><definedNames><definedName name=\"x\" localSheetId=\"1\"> "
            "A!$A$1 </definedName></definedNames><calcPr calcMode=\"manual\"/>"),
        "wb", XlsxReadLimits{});
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_TRUE(good->date1904);
    ASSERT_EQ(good->defined_names.size(), 1u);
    // localSheetId is a zero-based position in the sheet list, while scope holds the sheetId found
    // there. Position 1 is sheet B, whose sheetId is 9, so mixing up the two would give 1 here.
    EXPECT_EQ(good->defined_names[0].scope, 9u);
    // The spaces around the formula are part of the element text and must survive; trimming them
    // would change what was stored.
    EXPECT_EQ(good->defined_names[0].formula, " A!$A$1 ");
    EXPECT_EQ(good->calculation_hints.mode, workbook::CalculationMode::Manual);
    // calcPr gives a mode but no calculation id, and the absent attribute must stay empty instead
    // of turning into a default number.
    EXPECT_FALSE(good->calculation_hints.calculation_id);

    // With two sheets the valid positions are 0 and 1, so 2 is the first one out of range.
    auto out_of_range =
        read_workbook_xml(workbook_with_sheets(sheets, kMain,
                                               "<definedNames><definedName name=\"x\" "
                                               "localSheetId=\"2\">1</definedName></definedNames>"),
                          "wb", XlsxReadLimits{});
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().kind(), XlsxReadErrorKind::InvalidDefinedName);
    // A self-closing definedName has no formula text, which is an error and not a name with an
    // empty formula.
    auto empty = read_workbook_xml(
        workbook_with_sheets(sheets, kMain,
                             "<definedNames><definedName name=\"x\"/></definedNames>"),
        "wb", XlsxReadLimits{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), XlsxReadErrorKind::InvalidDefinedName);
}

TEST(WorkbookPart, SheetRulesAndLimit) {
    // The names and sheetIds differ, so the repeated rId1 is the sole reason for refusal: two
    // sheets may not share one worksheet part.
    auto shared = read_workbook_xml(
        workbook_with_sheets("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"B\" "
                             "sheetId=\"2\" r:id=\"rId1\"/>"),
        "wb", XlsxReadLimits{});
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().detail(), "multiple sheets reference the same worksheet relationship");
    // An empty sheets element is well-formed XML, yet a workbook needs at least one sheet.
    auto none = read_workbook_xml(workbook_with_sheets(""), "wb", XlsxReadLimits{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), XlsxReadErrorKind::InvalidWorkbook);
    XlsxReadLimits limits;
    // The limit is the highest count still allowed, so the second sheet is the one that breaks it.
    limits.max_sheets = 1;
    auto many = read_workbook_xml(
        workbook_with_sheets("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"B\" "
                             "sheetId=\"2\" r:id=\"rId2\"/>"),
        "wb", limits);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().kind(), XlsxReadErrorKind::TooManySheets);
    // XML forbids a double hyphen inside a comment. The sheet itself is valid, so this shows that
    // malformed markup is reported as a workbook error even where the content is ignored.
    auto comment = read_workbook_xml(
        workbook_with_sheets("<!-- a -- b --><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>"),
        "wb", XlsxReadLimits{});
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().kind(), XlsxReadErrorKind::InvalidWorkbook);
}

TEST(StylesPart, CellFormatsAndFonts) {
    // numFmts stands after cellXfs here, so the code for format 164 is not yet known when its xf
    // element is met. The result must not depend on that order.
    const std::string xml =
        std::string("<styleSheet xmlns=\"") + kMain +
        "\"><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/></cellXfs>"
        "<fonts><font/><font/><font/></fonts>"
        "<numFmts><numFmt numFmtId=\"164\" formatCode=\"0.00%\"/></numFmts></styleSheet>";
    auto styles = read_styles_part(xml, "xl/styles.xml", XlsxReadLimits{});
    ASSERT_TRUE(styles) << styles.error().text();
    ASSERT_EQ(styles->cell_formats.size(), 3u);
    EXPECT_EQ(styles->cell_formats[0],
              (workbook::NumberFormat{"General", 0, NumberFormatKind::General}));
    // The XML declares no code for id 14, so "mm-dd-yy" has to come from the reader's own
    // knowledge of the built-in formats.
    EXPECT_EQ(styles->cell_formats[1],
              (workbook::NumberFormat{"mm-dd-yy", 14, NumberFormatKind::Date}));
    EXPECT_EQ(styles->cell_formats[2],
              (workbook::NumberFormat{"0.00%", 164, NumberFormatKind::Number}));
    EXPECT_EQ(styles->font_count, 3u);

    // A format without numFmtId, and a part without cell formats, take the general format.
    for (const char* body : {"<cellXfs><xf/></cellXfs>", "<cellXfs/>", "<fonts><font/></fonts>"}) {
        auto defaulted = read_styles_part(
            std::string("<styleSheet xmlns=\"") + kMain + "\">" + body + "</styleSheet>", "s",
            XlsxReadLimits{});
        ASSERT_TRUE(defaulted) << body << ": " << defaulted.error().text();
        EXPECT_EQ(defaulted->cell_formats,
                  (std::vector<workbook::NumberFormat>{{"General", 0, NumberFormatKind::General}}))
            << body;
    }
    auto invalid = read_styles_part(std::string("<styleSheet xmlns=\"") + kMain +
                                        "\"><cellXfs><xf numFmtId=\"x\"/></cellXfs></styleSheet>",
                                    "s", XlsxReadLimits{});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), XlsxReadErrorKind::InvalidStyles);
    // An id without a known code keeps its number and leaves the code empty instead of inventing
    // "General", and it still counts as a number format.
    EXPECT_EQ(make_number_format(37, std::nullopt),
              (workbook::NumberFormat{std::nullopt, 37, NumberFormatKind::Number}));
}

TEST(StylesPart, FormatKinds) {
    // The letter m is a month unless hours or seconds stand beside it: "m/d" is a date and "mm:ss"
    // a time. In "yyyy-mm-dd hh:mm" it plays both parts, giving DateTime. Brackets around h or m
    // mean elapsed time, while [Red] is a colour. Letters in quotes or after a backslash are
    // literal text, so the d and y of "day" must not make a date.
    struct Case {
        const char* code;
        NumberFormatKind kind;
    } cases[] = {
        {"yyyy-mm-dd hh:mm", NumberFormatKind::DateTime},
        {"mm:ss", NumberFormatKind::Time},
        {"h:mm AM/PM", NumberFormatKind::Time},
        {"mmm", NumberFormatKind::Date},
        {"m/d", NumberFormatKind::Date},
        {"[h]:mm", NumberFormatKind::Duration},
        {"[MM]:ss", NumberFormatKind::Duration},
        {"[Red]0.00", NumberFormatKind::Number},
        {"\"day\"0", NumberFormatKind::Number},
        {"0\\h", NumberFormatKind::Number},
        // Scientific exponents are numbers, "General" in any case is general.
        {"0.00E+00", NumberFormatKind::Number},
        {"##0.0E+0", NumberFormatKind::Number},
        {"0.0e-0", NumberFormatKind::Number},
        {"General", NumberFormatKind::General},
        {"GENERAL", NumberFormatKind::General},
        {"yyyy-mm-dd", NumberFormatKind::Date},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_format_code(c.code), c.kind) << c.code;
}

TEST(SharedFormulaShift, Table) {
    // The shift is the target cell minus the anchor cell, both counted from 1 and given row first.
    // In the first case (2,2) to (2,3) is one column to the right, so A1 becomes B1 and A$1
    // becomes B$1, while $A$1 and $A1 stay because their column is fixed.
    struct Case {
        const char* text;
        std::uint32_t anchor_row, anchor_column, row, column;
        // Empty means the formula cannot be shifted: a reference would leave the sheet, as
        // A1048576 does one row down and XFD1 one column right, or a quote or bracket is never
        // closed. Text that merely looks like a reference is copied unchanged instead.
        std::optional<std::string> expected;
    } cases[] = {
        {"A1+$A$1+A$1+$A1", 2, 2, 2, 3, "B1+$A$1+B$1+$A1"},
        {"SUM(A1:A2)", 2, 2, 3, 2, "SUM(A2:A3)"},
        {"A1048576", 1, 1, 2, 1, std::nullopt},
        {"XFD1", 1, 1, 1, 2, std::nullopt},
        {"a01", 1, 1, 2, 1, "A2"},
        {"'A1'!A1&Table1[A1]", 1, 1, 2, 1, "'A1'!A2&Table1[A1]"},
        {"\"A1\"&A1", 1, 1, 2, 1, "\"A1\"&A2"},
        {"Sheet1!A1", 1, 1, 2, 1, "Sheet1!A2"},
        {"A1:B2!C3", 1, 1, 2, 1, "A1:B2!C4"},
        {"LOG10(A1)", 1, 1, 2, 1, "LOG10(A2)"},
        {"A1B+R1C1", 1, 1, 2, 1, "A1B+R1C1"},
        {"TAX2019", 1, 1, 2, 1, "TAX2020"},
        {"#REF!+#N/A", 1, 1, 2, 2, "#REF!+#N/A"},
        {"A:A+1:1+$A:$A+$1:$1", 1, 1, 2, 2, "B:B+2:2+$A:$A+$1:$1"},
        {"XFE1", 1, 1, 2, 1, "XFE1"},
        {"'open", 1, 1, 2, 1, std::nullopt},
        {"T[x", 1, 1, 2, 1, std::nullopt},
        // A multi-byte name is one word: its ASCII tail is no reference.
        {"Größe1+A1", 1, 1, 2, 1, "Größe1+A2"},
        {"éA1", 1, 1, 2, 1, "éA1"},
    };
    // TAX2019 moves because TAX is a real column, number 13570 of 16384, whereas XFE lies just
    // past the last column XFD and stays. LOG10 is left alone as a function name, and sheet names
    // and table brackets are skipped even when they contain A1.
    for (const Case& c : cases)
        EXPECT_EQ(
            shift_shared_formula_references(c.text, c.anchor_row, c.anchor_column, c.row, c.column),
            c.expected)
            << c.text;
}

TEST(SharedStrings, ItemsRunsAndLimits) {
    // The second item joins its runs "ri" and "ch" and leaves the phonetic text out. The
    // self-closing third item still has to take a place in the table, because cells refer to
    // strings by position and dropping it would shift later ones.
    const std::string xml =
        std::string("<sst xmlns=\"") + kMain +
        "\" uniqueCount=\"3\"><si><t>plain</t></si><si><r><t>ri</t></r><r><t>ch</t></r>"
        "<rPh sb=\"0\" eb=\"1\"><t>RUBY</t></rPh></si><si/></sst>";
    auto table = read_shared_strings(xml, "xl/sharedStrings.xml", XlsxReadLimits{});
    ASSERT_TRUE(table) << table.error().text();
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ((*table)[0].text, "plain");
    EXPECT_EQ((*table)[1].text, "rich");
    EXPECT_EQ((*table)[2].text, "");
    // Compares addresses and not characters, since two separate copies of "rich" would also be
    // equal as text.
    EXPECT_EQ(table->content(1).as_literal().as_shared_text().get(),
              table->content(1).as_literal().as_shared_text().get());  // one text per item

    XlsxReadLimits limits;
    // The same XML holds three items, one more than this limit, and the outcome is an error and
    // not a table cut off after two.
    limits.max_shared_strings = 2;
    auto many = read_shared_strings(xml, "s", limits);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().kind(), XlsxReadErrorKind::TooManySharedStrings);
}

TEST(SharedStrings, PhoneticRunsAndProperties) {
    const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    auto sst = [&](const std::string& items) {
        return std::string("<sst xmlns=\"") + kMain + "\">" + items + "</sst>";
    };
    PhoneticCounters counters;
    // sb and eb count UTF-16 units, half-open. The text is an emoji of two units plus "b", three
    // in total, so 0 to 2 covers the emoji and 2 to 3 the letter. The nested run's 9 to 9 lies
    // past the text but causes no error, because its bounds are not used. The word "skipped"
    // stands outside a t element and is dropped.
    auto table = read_shared_strings(
        sst("<si><t>" + astral +
            "b</t><rPh sb=\"0\" eb=\"2\"><t>x</t><rPh sb=\"9\" eb=\"9\"><t>y</t></rPh></rPh>"
            "<rPh sb=\"2\" eb=\"3\">skipped<t>z</t></rPh><phoneticPr fontId=\"5\" "
            "type=\"Hiragana\"/></si>"
            "<si><t>plain</t></si><si><t>p</t><phoneticPr fontId=\"1\"/></si>"),
        "xl/sharedStrings.xml", XlsxReadLimits{}, 2, counters);
    ASSERT_TRUE(table) << table.error().debug();
    EXPECT_EQ((*table)[0].text, astral + "b");
    ASSERT_NE((*table)[0].phonetics, nullptr);
    // A nested run is not a run of its own: its text joins the outer one.
    EXPECT_EQ((*table)[0].phonetics->runs, (std::vector<PhoneticRun>{{"xy", 0, 2}, {"z", 2, 3}}));
    EXPECT_EQ((*table)[0].phonetics->properties,
              (PhoneticProperties{5, 0, PhoneticType::Hiragana, std::nullopt}));
    // An item without runs or properties has a null pointer, so callers must test it before use.
    // Properties alone are enough to create the object, as the next item shows with its empty run
    // list.
    EXPECT_EQ((*table)[1].phonetics, nullptr);
    ASSERT_NE((*table)[2].phonetics, nullptr);
    EXPECT_TRUE((*table)[2].phonetics->runs.empty());
    // The counters add up over the whole table: two runs, as the nested one does not count
    // separately, and three bytes from "xy" and "z".
    EXPECT_EQ(counters.runs, 2u);
    EXPECT_EQ(counters.text_bytes, 3u);

    using ModelKind = workbook::WorkbookModelErrorKind;
    struct Case {
        const char* name;
        std::string item;
        XlsxReadErrorKind kind;
        // Holds the model error expected underneath the read error, or nothing where the refusal
        // has no such cause, as with a repeated phoneticPr.
        std::optional<ModelKind> cause;
    };
    // The emoji alone is two units long. A run starting at 1 would cut its surrogate pair in half,
    // and one ending at 3 goes one unit past the end.
    const Case cases[] = {
        {"run splitting a surrogate pair",
         "<si><t>" + astral + "</t><rPh sb=\"1\" eb=\"2\"><t>x</t></rPh></si>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ModelKind::PhoneticRangeSplitsSurrogate},
        {"run past the text", "<si><t>" + astral + "</t><rPh sb=\"0\" eb=\"3\"><t>x</t></rPh></si>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ModelKind::PhoneticRangeOutOfBounds},
        {"self-closing run", "<si><t>ab</t><rPh sb=\"0\" eb=\"1\"/></si>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ModelKind::PhoneticTextEmpty},
        {"two property sets",
         "<si><t>ab</t><phoneticPr fontId=\"0\"/><phoneticPr fontId=\"0\"/></si>",
         XlsxReadErrorKind::InvalidPhoneticMetadata, std::nullopt},
    };
    for (const Case& c : cases) {
        // New counters for each case keep the totals of one refused table from reaching the next.
        PhoneticCounters fresh;
        auto refused =
            read_shared_strings(sst(c.item), "xl/sharedStrings.xml", XlsxReadLimits{}, 1, fresh);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
        // The pointer is null when the cause is missing or of another type, and the next line
        // turns that into an empty optional so both situations compare with the table.
        const auto* cause = refused.error().cause_as<workbook::WorkbookModelError>();
        EXPECT_EQ(cause ? std::optional(cause->kind()) : std::nullopt, c.cause) << c.name;
    }
}

TEST(SavedResult, DecodesOrKeepsTheStoredText) {
    SharedStringTable four;
    // Four entries make 3 the last valid index, giving "d", and 4 the first invalid one.
    for (const char* text : {"a", "b", "c", "d"}) four.push_back({text, {}, false});
    const PartReadContext context{"xl/worksheets/sheet1.xml", 0, XlsxReadLimits{},
                                  XlsxReadErrorKind::InvalidXml};
    const std::string inline_text = "inline";
    using workbook::CellValue;
    namespace sr = saved_result;
    struct Case {
        const char* type;
        // Empty means the cell has no value at all, which differs from an empty string. For type
        // "str" the empty string is a real result, an empty text, while for "n", "b", "e" and "d"
        // it counts as absent.
        std::optional<std::string> value;
        // Null means the cell has no inline string. If one is present, the result is undecoded
        // even for type "n", and a stored value such as "7" is kept in preference to the inline
        // text.
        const std::string* inline_text;
        const SharedStringTable* strings;
        SavedResult expected;
    } cases[] = {
        {"n", std::nullopt, nullptr, nullptr, sr::Absent{}},
        {"n", "", nullptr, nullptr, sr::Absent{}},
        {"n", " 1.5 ", nullptr, nullptr, sr::Decoded{CellValue::number(1.5)}},
        {"n", "x", nullptr, nullptr, sr::Undecoded{sr::kInvalid, "x"}},
        {"str", "", nullptr, nullptr, sr::Decoded{CellValue::text("")}},
        {"b", "2", nullptr, nullptr, sr::Undecoded{sr::kInvalid, "2"}},
        {"e", "#N/A", nullptr, nullptr, sr::Decoded{CellValue::error(workbook::ErrorValue::NA)}},
        {"s", "+3", nullptr, &four, sr::Decoded{CellValue::text("d")}},
        {"s", "4", nullptr, &four, sr::Undecoded{sr::kInvalid, "4"}},
        {"s", "3", nullptr, nullptr, sr::Undecoded{sr::kInvalid, "3"}},  // no shared string part
        {"inlineStr", std::nullopt, &inline_text, nullptr,
         sr::Undecoded{sr::kUnsupportedType, "inline"}},
        {"n", "7", &inline_text, nullptr, sr::Undecoded{sr::kUnsupportedType, "7"}},
        {"d", "2024-01-01", nullptr, nullptr, sr::Decoded{CellValue::number(45292)}},
        {"d", "2024-01-01x", nullptr, nullptr, sr::Undecoded{sr::kInvalid, "2024-01-01x"}},
        // An empty value of a typed cell is no saved result.
        {"b", " ", nullptr, nullptr, sr::Absent{}},
        {"e", "", nullptr, nullptr, sr::Absent{}},
        {"d", "", nullptr, nullptr, sr::Absent{}},
    };
    for (const Case& c : cases) {
        // Text that cannot be decoded is returned as it was stored together with a reason, so
        // nothing is lost. Surrounding spaces do not spoil a number, " 1.5 " giving 1.5, but
        // trailing characters do spoil a date, as in "2024-01-01x".
        EXPECT_EQ(decode_saved_result(c.type, c.value, c.inline_text, c.strings, context),
                  c.expected)
            << c.type << " " << c.value.value_or("(none)");
    }
}

TEST(NumberText, IsoDatesAndTimesAsSerials) {
    using workbook::DateSystem;
    // The two systems lie 1462 days apart: 2024-07-01 is 45474 in one and 45474 - 1462 = 44012 in
    // the other. Dates before 1904-01-01 would be negative in the second system and are refused
    // there. A time is a fraction of a day, 18:00 being 0.75, and without a date it is the same in
    // both.
    struct Case {
        const char* text;
        std::optional<double> serial_1900;
        std::optional<double> serial_1904;
    } cases[] = {
        {"2024-07-01", 45474, 44012},
        {"1900-01-01", 1, std::nullopt},
        {"1900-02-28", 59, std::nullopt},
        {"1900-02-29", 60, std::nullopt},  // the day the 1900 system counts
        {"1900-03-01", 61, std::nullopt},
        {"1904-01-01", 1462, 0},
        {"9999-12-31", 2958465, 2957003},
        {"2024-07-01T18:00:00", 45474.75, 44012.75},
        {"2024-07-01T18:00:00Z", 45474.75, 44012.75},
        {"2024-07-01T18:00", 45474.75, 44012.75},
        {"2024-07-01T06:00:00.5", 45474 + (6 * 3600 + 0.5) / 86400,
         44012 + (6 * 3600 + 0.5) / 86400},
        {"06:00", 0.25, 0.25},
        {"T06:00:00", 0.25, 0.25},
        {" 2024-07-01 ", 45474, 44012},
        {"1899-12-31", 0, std::nullopt},  // serial 0, shown as 1900-01-00
        {"1899-12-30", std::nullopt, std::nullopt},
        {"1903-12-31", 1461, std::nullopt},
        {"2023-02-29", std::nullopt, std::nullopt},
        {"2024-13-01", std::nullopt, std::nullopt},
        {"2024-7-1", std::nullopt, std::nullopt},
        {"2024-07-01T24:00:00", std::nullopt, std::nullopt},
        {"2024-07-01T12:60", std::nullopt, std::nullopt},
        {"2024-07-01T12:00+02:00", std::nullopt, std::nullopt},
        {"10000-01-01", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"45474", std::nullopt, std::nullopt},
    };
    // A trailing Z changes nothing, but an offset such as +02:00 is refused instead of being
    // silently ignored. Hour 24, minute 60 and one-digit months are refused too, and a bare serial
    // like "45474" is not taken for a date.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_iso_date_time(c.text, DateSystem::Excel1900), c.serial_1900) << c.text;
        EXPECT_EQ(parse_iso_date_time(c.text, DateSystem::Excel1904), c.serial_1904) << c.text;
    }
}

TEST(NumberText, UnsignedAndFloat) {
    EXPECT_EQ(parse_u32("+5"), 5u);
    // Any minus sign is refused, even where the value would be zero.
    EXPECT_FALSE(parse_u32("-0"));
    EXPECT_FALSE(parse_u32(""));
    EXPECT_EQ(parse_u32("4294967296").error().kind, IntegerParseError::Kind::Overflow);
    EXPECT_EQ(parse_decimal_float("12"), 12.0);
    EXPECT_EQ(parse_decimal_float("-1.5e3"), -1500.0);
    // Overflow and NaN count as successful parses, so a caller that needs a finite number has to
    // check for that itself.
    EXPECT_TRUE(std::isinf(*parse_decimal_float("1e400")));
    EXPECT_TRUE(std::isnan(*parse_decimal_float("NaN")));
    EXPECT_FALSE(parse_decimal_float(""));
    EXPECT_FALSE(parse_decimal_float("1e"));
    // The bytes C2 A0 are a no-break space in UTF-8. Trimming must remove both together, as a
    // byte-wise test for ASCII spaces would leave them in place.
    EXPECT_EQ(trim_white_space("\xC2\xA0 12 \t"), "12");
}

// Short decimals take a direct conversion; every decimal must still give the double that
// correct rounding gives (from_chars), to the bit, on both sides of the short-number bounds
// (15 digits, 22 fraction digits) and with signs, leading zeros and bare points.
TEST(NumberText, DecimalsConvertToTheCorrectlyRoundedDouble) {
    auto same_bits = [](std::string_view text) {
        std::string_view body = text;
        const bool negative = !body.empty() && body[0] == '-';
        // from_chars does not accept a leading plus, so the sign is taken off for the reference
        // value and a minus is applied again afterwards.
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
        double expected = 0;
        auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), expected);
        // Checks the reference itself: if from_chars stopped early, the comparison below would be
        // made against the value of a shorter text.
        EXPECT_TRUE(error == std::errc() && end == body.data() + body.size()) << text;
        if (negative) expected = -expected;
        auto parsed = parse_decimal_float(text);
        ASSERT_TRUE(parsed) << text;
        // Compares bit patterns because 0.0 == -0.0 holds for doubles, and "-0" would pass even if
        // its sign were lost.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(expected))
            << text;
    };
    // The hard cases are ties. 9007199254740993 is 2^53 + 1 and lies halfway between two doubles,
    // so it must round to the even one, 9007199254740992. 4503599627370497.5 is also a tie and
    // goes up to 4503599627370498. The long row of leading zeros has just three significant digits
    // behind it.
    for (std::string_view text : {"0",
                                  "-0",
                                  "+0.0",
                                  "0.1",
                                  "0.3",
                                  "-2.675",
                                  "1.25",
                                  "123456789012345",
                                  "1234567890123456",
                                  "999999999999999.9",
                                  "0.123456789012345",
                                  "0.1234567890123456",
                                  "9007199254740993",
                                  ".5",
                                  "5.",
                                  "000000000000000000012.5",
                                  "1.0000000000000000000001",
                                  "0.0000000000000000000001",
                                  "0.00000000000000000000001",
                                  "4503599627370497.5",
                                  "1e5",
                                  "1.5E-3",
                                  "17976931348623157"})
        same_bits(text);
    // A fixed start value makes the sequence the same on each run, so a failing text can be
    // reproduced. It must not be zero, because shifts and exclusive ors would then yield zero
    // forever.
    std::uint64_t state = 88172645463325252ull;
    for (int n = 0; n < 20000; ++n) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        // The remainder has at most 17 digits, so the samples fall on both sides of the 15-digit
        // bound.
        const std::string digits = std::to_string(state % 100000000000000000ull);
        // The remainder is taken before 1 is added, so the length runs from 1 to the full number
        // of digits and never gives an empty text.
        const std::size_t length = 1 + (state >> 40) % digits.size();
        // The point may fall at either end. With the digits "4821" and length 4, position 0 gives
        // ".4821" and position 4 gives "4821.", which covers the bare points as well.
        const std::size_t point = (state >> 50) % (length + 1);
        std::string text = (state & 1) ? "-" : "";
        text += digits.substr(0, point) + "." + digits.substr(point, length - point);
        same_bits(text);
    }
}

}  // namespace
}  // namespace gridmint::xlsx::reader
