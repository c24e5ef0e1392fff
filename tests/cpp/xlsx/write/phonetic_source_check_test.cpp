/*
 * Tests check_phonetic_source_text, which reads a source worksheet and its shared strings and
 * decides whether phonetic edits on a given set of cells can go ahead. A cell of the set passes,
 * is refused as rich text, or stops the check because its text cannot be classified. The tests all
 * go through check(), which pairs a sheet with the one shared strings fixture under fixed part
 * names, so the source_id of an error tells which of the two parts it came from.
 */
#include "xlsx/write/phonetic_source_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::workbook::CellPosition;

constexpr std::string_view sheet_part = "xl/worksheets/sheet1.xml";
constexpr std::string_view strings_part = "xl/sharedStrings.xml";
constexpr std::string_view unclassified =
    "source text storage could not be classified for phonetic preservation";
constexpr std::string_view rich =
    "phonetic edits on source rich text require a rich-text authoring model";

// Puts the cells into a single row 1, so A1 is the position {1, 1} the tests ask for and a B1
// beside it stays outside the set.
std::string worksheet(std::string_view cells) {
    return "<worksheet "
           "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row "
           "r=\"1\">" +
           std::string(cells) + "</row></sheetData></worksheet>";
}

// Items 0 to 3: plain, phonetic only, rich, rich inside a phonetic run only.
const std::string shared_strings =
    "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<si><t>plain</t></si>"
    "<si><t>kanji</t><rPh sb=\"0\" eb=\"1\"><t>kana</t></rPh></si>"
    "<si><r><t>bold</t></r></si>"
    "<si><t>x</t><rPh sb=\"0\" eb=\"1\"><r><t>k</t></r></rPh></si>"
    "</sst>";

// With with_strings false the optional stays empty, which tells the check that there is no shared
// strings part to look an index up in.
WriteResult<void> check(const std::string& sheet, std::set<CellPosition> cells,
                        bool with_strings = true, XlsxWriteLimits limits = {}) {
    std::optional<SourcePart> strings;
    if (with_strings) strings = SourcePart{shared_strings, strings_part};
    return check_phonetic_source_text(SourcePart{sheet, sheet_part}, cells, strings, limits);
}

// A shared cell is followed from its v to the item of that index. The spaces of " 2 " are trimmed
// and item 2 has an r of its own, so it is refused; &#51; is the character 3, and item 3 has its
// only r inside rPh, so it passes. A number beyond the four items passes, as does an empty index,
// while -1 and 3a stop the check.
TEST(PhoneticSourceCheckTest, ClassifiesTheCellsOfTheSet) {
    struct Case {
        std::string cell;
        std::optional<std::string_view> code;  // none: passes
        std::optional<std::string_view> detail;
        const char* why;
    } cases[] = {
        {"<c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></r></is></c>",
         "xlsx.write.unsupported_preservation", rich, "rich inline string"},
        {"<c r=\"A1\" t=\"inlineStr\"><is><t>a</t><rPh><t>k</t></rPh></is></c>", std::nullopt,
         std::nullopt, "inline text with phonetic runs only"},
        {"<c r=\"A1\" t=\"s\"><is><r><t>a</t></r></is></c>", "xlsx.write.unsupported_preservation",
         rich, "an is with runs is rich whatever t says"},
        {"<c r=\"A1\" t=\"s\"><v> 2 </v></c>", "xlsx.write.unsupported_preservation", rich,
         "shared item with a run, index trimmed"},
        {"<c r=\"A1\" t=\"s\"><v>&#51;</v></c>", std::nullopt, std::nullopt,
         "a run only inside rPh is not formatting; references are resolved"},
        {"<c r=\"A1\" t=\"s\"><v>1</v></c>", std::nullopt, std::nullopt, "phonetic-only item"},
        {"<c r=\"A1\" t=\"s\"><v>99</v></c>", std::nullopt, std::nullopt,
         "index beyond the last item"},
        {"<c r=\"A1\" t=\"s\"><v></v></c>", std::nullopt, std::nullopt, "empty index is other"},
        {"<c r=\"A1\" t=\"s\"><v>-1</v></c>", "xlsx.write.invalid_generated_xml", unclassified,
         "negative index"},
        {"<c r=\"A1\" t=\"s\"><v>3a</v></c>", "xlsx.write.invalid_generated_xml", unclassified,
         "not a number"},
        {"<c r=\"A1\"/>", std::nullopt, std::nullopt, "empty cell element"},
        {"<c r=\"B1\" t=\"inlineStr\"><is><r><t>a</t></r></is></c>", std::nullopt, std::nullopt,
         "a cell outside the set is never classified"},
        {"<c r=\"B1\"><v>1</v></c><c t=\"s\"><v>1</v></c>", "xlsx.write.invalid_generated_xml",
         unclassified, "every cell needs its reference"},
        {"<c r=\"$A$1\"><v>1</v></c>", "xlsx.write.invalid_generated_xml", unclassified,
         "absolute reference"},
        {"<c r=\"XFE1\"><v>1</v></c>", "xlsx.write.invalid_generated_xml", unclassified,
         "column past XFD"},
        {"<c r=\"A1\"><v>1</c>", "xlsx.write.invalid_generated_xml", unclassified, "malformed XML"},
    };
    for (const Case& c : cases) {
        // The set is just A1, yet a c without r, $A$1 and XFE1 still fail: a reference has to be
        // readable before the check can tell whether its cell is in the set.
        auto checked = check(worksheet(c.cell), {{1, 1}});
        if (!c.code) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that succeeded.
            EXPECT_TRUE(checked) << c.why << ": " << checked.error().text();
            continue;
        }
        // Guards the error() calls below; it also ends the whole test, so the rows after a failing
        // one do not run.
        ASSERT_FALSE(checked) << c.why;
        EXPECT_EQ(checked.error().code(), *c.code) << c.why;
        EXPECT_EQ(checked.error().detail(), std::optional<std::string>(*c.detail)) << c.why;
        // A failure to classify names the sheet, whereas the refusal of rich text names no part.
        if (*c.code == "xlsx.write.invalid_generated_xml")
            EXPECT_EQ(checked.error().source_id(), std::optional<std::string>(sheet_part)) << c.why;
        else
            EXPECT_EQ(checked.error().source_id(), std::nullopt) << c.why;
    }
}

TEST(PhoneticSourceCheckTest, SharedIndexWithoutSharedStringsPart) {
    // Without the part even index 0 leads nowhere, and the check fails instead of taking the cell
    // for plain text.
    auto checked = check(worksheet("<c r=\"A1\" t=\"s\"><v>0</v></c>"), {{1, 1}}, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().detail(), std::optional<std::string>(unclassified));
    EXPECT_TRUE(check(worksheet("<c r=\"A1\" t=\"s\"><v>0</v></c>"), {{5, 5}}, false))
        << "address not present";
}

TEST(PhoneticSourceCheckTest, LimitsCarryTheKeyAlone) {
    const std::string sheet = worksheet("<c r=\"A1\"><v>1</v></c>");  // v at depth 5
    // Depth counts worksheet, sheetData, row, c and v as 1 to 5. The limit is inclusive: 4 refuses
    // the v, 5 lets it in.
    XlsxWriteLimits limits;
    limits.max_xml_depth = 4;
    auto deep = check(sheet, {{1, 1}}, true, limits);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().detail(), std::optional<std::string>("max_xml_depth"));
    limits.max_xml_depth = 5;
    EXPECT_TRUE(check(sheet, {{1, 1}}, true, limits));

    // The depth limit of 5 still stands and was just passed, so the byte limit is the one that
    // trips.
    limits.max_rewritten_xml_bytes = 10;
    auto large = check(sheet, {{1, 1}}, true, limits);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().detail(), std::optional<std::string>("max_rewritten_xml_bytes"));
    EXPECT_EQ(large.error().source_id(), std::optional<std::string>(sheet_part));
    // An empty set reads nothing: neither the size nor malformed XML matters.
    EXPECT_TRUE(check("<not xml", {}, true, limits));

    limits = {};
    // One byte too few for the shared strings but ample for small_sheet, so the sheet is read, its
    // A1 leads to the strings, and the error names that part. The cell is found although it has no
    // row or sheetData around it.
    limits.max_rewritten_xml_bytes = shared_strings.size() - 1;
    const std::string small_sheet = "<worksheet><c r=\"A1\" t=\"s\"><v>0</v></c></worksheet>";
    auto strings_large = check(small_sheet, {{1, 1}}, true, limits);
    ASSERT_FALSE(strings_large);
    EXPECT_EQ(strings_large.error().source_id(), std::optional<std::string>(strings_part));
}

}  // namespace
