// The workbook part of a document-backed save: sheet entries, defined names, workbook
// properties and views, and the calculation properties.

#include "xlsx/write/workbook_edit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::xlsx::write;
using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;

// Passed to the patchers as the part name; the failure tests expect it back as the error's
// source_id.
constexpr std::string_view part = "xl/workbook.xml";
// Makes the spreadsheet namespace the default and binds r to relationships. Unprefixed elements in
// the tests therefore count as workbook elements, while r:id is recognised by the namespace behind
// its prefix.
constexpr std::string_view ns =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// Wraps the children in a root with separate start and end tags, even when there are none. A
// self-closed root is refused by patch_calc_properties, so the failure test spells that form out
// by hand.
std::string workbook_xml(std::string_view children) {
    return "<workbook " + std::string(ns) + ">" + std::string(children) + "</workbook>";
}

// The attributes are deliberately not in the order the patcher writes: r:id stands last here but
// first in rebuilt entries, so a rebuilt entry can be told from a copied one.
const std::string two_sheets =
    "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Two\" sheetId=\"2\" "
    "state=\"hidden\" r:id=\"rId2\"/></sheets>";

// Must agree with two_sheets in count and order, because the patcher compares the source model's
// sheets with the entries it finds in the XML.
WorkbookModel source_model() {
    return build({new_sheet(1, "One"), new_sheet(2, "Two", SheetVisibility::Hidden)});
}

// value() throws if the content does not form a valid snapshot, so a bad fixture stops the test
// instead of reaching the patcher.
WorkbookModel with_content(WorkbookContent content) {
    return build_workbook_snapshot(std::move(content)).value();
}

// Shortens the calls: tests vary the source, draft, added sheets, view flag and limits, while the
// fourth input member stays false. The added map goes from sheet id to relationship id. Since it
// is a by-value parameter, it lives until patch_workbook_xml returns.
WriteResult<std::string> patch(const std::string& xml, const WorkbookModel& source,
                               const WorkbookModel& draft,
                               std::map<std::uint32_t, std::string> added = {},
                               bool view_needed = false, PatchLimits limits = {}) {
    return patch_workbook_xml(xml, part,
                              WorkbookPatchInput{source, draft, added, false, view_needed}, limits);
}

// What patch is expected to leave as calculation properties in these tests, whether the source had
// a calcPr or not. Both flags are written as 0 rather than left out.
constexpr std::string_view calc_zero = "<calcPr fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/>";

// Even when source and draft are the same model, the patcher rewrites the elements it owns. Sheet
// entries get the fixed attribute order, a false date1904 disappears and a calcPr is added, while
// fileVersion and the comment keep their bytes.
TEST(WorkbookPatchTest, UnchangedDraftRebuildsEntriesAndKeepsTheRest) {
    const WorkbookModel source = source_model();
    // The codeName value is in single quotes and holds a double quote. A rebuilt tag uses double
    // quotes, so the inner one has to become &quot; or the attribute would end early.
    const std::string xml = workbook_xml(
        "<fileVersion appName=\"x\"/><!-- note --><workbookPr date1904=\"false\" "
        "codeName='A\"B'/>" +
        two_sheets);
    auto patched = patch(xml, source, source);
    ASSERT_TRUE(patched) << patched.error().text();
    EXPECT_EQ(*patched,
              workbook_xml(
                  "<fileVersion appName=\"x\"/><!-- note --><workbookPr codeName=\"A&quot;B\"/>"
                  "<sheets><sheet r:id=\"rId1\" name=\"One\" sheetId=\"1\"/><sheet r:id=\"rId2\" "
                  "name=\"Two\" sheetId=\"2\" state=\"hidden\"/></sheets>" +
                  std::string(calc_zero)));
}

// Sheets from the source must all appear in the draft in their original order, because entries are
// matched as the XML is read. With source sheets 1, 2, a draft of 2, 1 and a draft of 1 alone fail
// with the same detail.
TEST(WorkbookPatchTest, SheetOrderRule) {
    const WorkbookModel source = source_model();
    const std::string xml = workbook_xml(two_sheets);
    auto swapped = with_content(content_of({new_sheet(2, "Two"), new_sheet(1, "One")}));
    auto removed = with_content(content_of({new_sheet(1, "One")}));
    for (const WorkbookModel* draft : {&swapped, &removed}) {
        auto patched = patch(xml, source, *draft);
        ASSERT_FALSE(patched);
        EXPECT_EQ(patched.error().detail(),
                  std::optional<std::string>("draft changed the stable order of existing sheets"));
        EXPECT_EQ(patched.error().source_id(), std::optional<std::string>(part));
    }
}

TEST(WorkbookPatchTest, RenamedHiddenAndAddedSheets) {
    const WorkbookModel source = source_model();
    // Sheet 2 made visible and renamed with characters that need escaping; sheets 7 and 5 added.
    const WorkbookModel draft = with_content(
        content_of({new_sheet(1, "One", SheetVisibility::VeryHidden), new_sheet(2, "A&B 'q' \"x\""),
                    new_sheet(7, "Data", SheetVisibility::Hidden), new_sheet(5, "Five")}));
    // The map iterates as 5, 7 but the draft lists 7 before 5. The expected output has 7 first,
    // which shows that the draft decides the order and the map is only looked up.
    auto patched = patch(workbook_xml(two_sheets), source, draft,
                         {{5, "rIdGridMintSheet5"}, {7, "rIdGridMintSheet7"}});
    ASSERT_TRUE(patched) << patched.error().text();
    const std::string rel =
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    // Sheet 2 was hidden and is now visible, so its state attribute goes away instead of being
    // written with a value. Added entries declare the relationship prefix on themselves, and so do
    // not depend on where the root declares it.
    EXPECT_EQ(
        *patched,
        workbook_xml(
            "<sheets><sheet r:id=\"rId1\" name=\"One\" sheetId=\"1\" state=\"veryHidden\"/>"
            "<sheet r:id=\"rId2\" name=\"A&amp;B &apos;q&apos; &quot;x&quot;\" sheetId=\"2\"/>"
            "<sheet name=\"Data\" sheetId=\"7\" state=\"hidden\" " +
            rel +
            " r:id=\"rIdGridMintSheet7\"/>"
            "<sheet name=\"Five\" sheetId=\"5\" " +
            rel + " r:id=\"rIdGridMintSheet5\"/></sheets>" + std::string(calc_zero)));

    // Same draft, but sheet 5 has no relationship id in the map. An added sheet without one is
    // refused, since its entry could not point at a worksheet part.
    auto missing = patch(workbook_xml(two_sheets), source, draft, {{7, "rIdGridMintSheet7"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(),
              std::optional<std::string>("workbook sheet relationship attribute was not found"));
}

// The prefix of the id attribute is free; only its namespace counts. The first half uses an
// unusual prefix with the strict namespaces, and the second half uses attributes that merely have
// the local name id.
TEST(WorkbookPatchTest, RelationshipIdIsFoundByNamespace) {
    const WorkbookModel source = build({new_sheet(1, "One")});
    const WorkbookModel draft =
        with_content(content_of({new_sheet(1, "One"), new_sheet(3, "New")}));
    // x:name is a prefixed attribute and so differs from the plain name. It must survive the
    // rebuild, while name and sheetId are dropped and written again at the end.
    const std::string strict =
        "<x:workbook xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" "
        "xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\">"
        "<x:sheets><x:sheet x:name=\"kept\" name=\"One\" sheetId=\"1\" rel:id=\"rId9\"/>"
        "</x:sheets></x:workbook>";
    auto patched = patch(strict, source, draft, {{3, "rIdGridMintSheet3"}});
    ASSERT_TRUE(patched) << patched.error().text();
    // The new entry takes over what the source uses: the x prefix of its elements, the rel prefix
    // and the strict relationship namespace. A transitional namespace here would mix the two kinds
    // in one part.
    EXPECT_NE(patched->find("<x:sheet x:name=\"kept\" rel:id=\"rId9\" name=\"One\" sheetId=\"1\"/>"
                            "<x:sheet name=\"New\" sheetId=\"3\" "
                            "xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" "
                            "rel:id=\"rIdGridMintSheet3\"/></x:sheets><x:calcPr "),
              std::string::npos)
        << *patched;

    // The first entry has an id in no namespace and the second has one in a foreign namespace.
    // Taking either for the relationship id would tie the sheet to the wrong attribute.
    for (std::string entry :
         {"<sheet name=\"One\" sheetId=\"1\" id=\"rId1\"/>",
          "<sheet xmlns:o=\"urn:other\" name=\"One\" sheetId=\"1\" o:id=\"rId1\"/>"}) {
        auto refused = patch(workbook_xml("<sheets>" + entry + "</sheets>"), source, source);
        ASSERT_FALSE(refused) << entry;
        EXPECT_EQ(
            refused.error().detail(),
            std::optional<std::string>("workbook sheet relationship attribute was not found"));
    }
}

TEST(WorkbookPatchTest, StructuralFailures) {
    const WorkbookModel source = source_model();
    // A self-closed sheets element is reported as a missing container, but a workbook with no
    // sheets element at all gets the root message. The last two cases disagree with the two-sheet
    // source model in count, with one entry and with three.
    struct Case {
        std::string xml;
        std::string detail;
    } cases[] = {
        {workbook_xml("<sheets/>"), "workbook sheets container was not found"},
        {workbook_xml("<bookViews/>"), "workbook root was not found"},
        {"<book " + std::string(ns) + ">" + two_sheets + "</book>", "workbook root was not found"},
        {workbook_xml("<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"),
         "workbook sheet metadata does not match the source document"},
        {workbook_xml("<sheets><sheet r:id=\"a\"/><sheet r:id=\"b\"/><sheet r:id=\"c\"/></sheets>"),
         "workbook sheet metadata does not match the source document"},
    };
    // The cases share one error code, so the detail is what tells them apart.
    for (const Case& c : cases) {
        auto patched = patch(c.xml, source, source);
        ASSERT_FALSE(patched) << c.xml;
        EXPECT_EQ(patched.error().code(), "xlsx.write.invalid_generated_xml");
        EXPECT_EQ(patched.error().detail(), std::optional<std::string>(c.detail)) << c.xml;
    }
    // A repeated attribute is not well-formed XML, so this failure starts below the workbook
    // rules. The error therefore has no detail of its own and carries the underlying error as its
    // cause.
    auto duplicate =
        patch(workbook_xml("<sheets><sheet sheetId=\"1\" sheetId=\"1\" r:id=\"a\"/></sheets>"),
              build({new_sheet(1, "One")}), build({new_sheet(1, "One")}));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().detail(), std::nullopt);
    EXPECT_NE(duplicate.error().cause(), nullptr);
}

// Covers the three fates of the definedNames block: copied when the names are equal, replaced or
// inserted when they differ, and dropped when the draft has none.
TEST(WorkbookPatchTest, DefinedNamesBlock) {
    // The ids 5, 2, 9 differ from the positions 0, 1, 2, so a mix-up of sheet id and sheet
    // position cannot go unnoticed.
    const WorkbookModel source =
        build({new_sheet(5, "A"), new_sheet(2, "B"), new_sheet(9, "C")}, {defined_name("Old")});
    // Starts from the source's own content and replaces only the names, so the names are the one
    // difference the patcher can see.
    auto names_draft = [&](std::vector<DefinedName> names) {
        WorkbookContent content = draft_of(source);
        content.defined_names = std::move(names);
        return with_content(std::move(content));
    };
    // The name is local to sheet id 9, the third sheet, and so must be written with localSheetId
    // 2. The formula mixes characters that need escaping in element text with quotes and a line
    // break that do not.
    DefinedName hidden = defined_name("Local", 9, "C!$A$1&\"x\"\n<1>");
    hidden.hidden = true;
    // Total is given sheet id 0 and comes out without localSheetId, which makes it a name for the
    // whole workbook.
    const WorkbookModel changed = names_draft({defined_name("Total", 0, "SUM(A!B1)"), hidden});
    const std::string sheets =
        "<sheets><sheet name=\"A\" sheetId=\"5\" r:id=\"a\"/><sheet name=\"B\" sheetId=\"2\" "
        "r:id=\"b\"/><sheet name=\"C\" sheetId=\"9\" r:id=\"c\"/></sheets>";
    const std::string rebuilt =
        "<sheets><sheet r:id=\"a\" name=\"A\" sheetId=\"5\"/><sheet r:id=\"b\" name=\"B\" "
        "sheetId=\"2\"/><sheet r:id=\"c\" name=\"C\" sheetId=\"9\"/></sheets>";
    // The names keep the draft's order. In the text, & and < and > are escaped, while the double
    // quotes and the line break stay as they are.
    const std::string block =
        "<definedNames><definedName name=\"Total\">SUM(A!B1)</definedName>"
        "<definedName name=\"Local\" localSheetId=\"2\" hidden=\"1\">C!$A$1&amp;\"x\"\n&lt;1&gt;"
        "</definedName></definedNames>";
    // The comment inside the block is a marker: it survives when the block is passed through and
    // vanishes when the block is rebuilt from the draft.
    const std::string old_block =
        "<definedNames><!-- kept --><definedName name=\"Old\">1</definedName></definedNames>";
    const std::string calc = "<calcPr calcId=\"1\"/>";
    const std::string calc_out = "<calcPr fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/>";
    // Place matters because the workbook schema fixes the order of children. An existing block is
    // replaced where it stands; otherwise the new one goes before calcPr, or before the root's end
    // tag when no later sibling follows.
    struct Case {
        std::string source_children;
        const WorkbookModel* draft;
        std::string expected_children;
        const char* why;
    } cases[] = {
        {sheets + old_block + calc, &source, rebuilt + old_block + calc_out,
         "equal names pass through"},
        {sheets + old_block + calc, &changed, rebuilt + block + calc_out, "replaced in place"},
        {sheets + calc + "<extLst/>", &changed, rebuilt + block + calc_out + "<extLst/>",
         "inserted before the first later sibling"},
        {sheets, &changed, rebuilt + block + calc_out, "inserted before the root's end"},
    };
    for (const Case& c : cases) {
        auto patched = patch(workbook_xml(c.source_children), source, *c.draft);
        ASSERT_TRUE(patched) << c.why << ": " << patched.error().text();
        EXPECT_EQ(*patched, workbook_xml(c.expected_children)) << c.why;
    }
    // With no names left the whole element is removed, its comment included, since an empty
    // definedNames would not be valid.
    auto none = patch(workbook_xml(sheets + old_block), source, names_draft({}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, workbook_xml(rebuilt + calc_out)) << "all names removed";

    // Under a prefixed root the new elements take the prefix.
    const std::string prefixed =
        "<x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<x:sheets><x:sheet name=\"A\" sheetId=\"5\" r:id=\"a\"/><x:sheet name=\"B\" "
        "sheetId=\"2\" r:id=\"b\"/><x:sheet name=\"C\" sheetId=\"9\" r:id=\"c\"/>"
        "</x:sheets></x:workbook>";
    // The source XML has neither names nor calcPr, so both are created. Without the x prefix they
    // would be in no namespace, as this root declares no default one.
    auto under_prefix = patch(prefixed, source, names_draft({defined_name("N")}));
    ASSERT_TRUE(under_prefix);
    EXPECT_NE(
        under_prefix->find("</x:sheets><x:definedNames><x:definedName name=\"N\">1</x:definedName>"
                           "</x:definedNames><x:calcPr "),
        std::string::npos)
        << *under_prefix;
}

// The date system comes from the draft, not from the attribute found in the XML. Value "true" is
// rewritten as "1" for a 1904 draft, and "1" is dropped for a 1900 draft.
TEST(WorkbookPatchTest, WorkbookPropertiesAndViews) {
    const WorkbookModel source = build({new_sheet(1, "One")});
    WorkbookContent content = draft_of(source);
    content.date_system = DateSystem::Excel1904;
    const WorkbookModel draft1904 = with_content(std::move(content));
    const std::string sheets = "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"a\"/></sheets>";
    const std::string rebuilt = "<sheets><sheet r:id=\"a\" name=\"One\" sheetId=\"1\"/></sheets>";
    const std::string views = "<bookViews><workbookView/></bookViews>";
    // Missing elements are created in schema order, workbookPr before workbookProtection and
    // bookViews before sheets. A view is added only when view_needed is set and there is no
    // bookViews, or only a self-closed one, which is then opened up to hold it.
    struct Case {
        std::string source_children;
        bool date1904;
        bool view_needed;
        std::string expected_children;
        const char* why;
    } cases[] = {
        {"<workbookPr date1904=\"true\" other=\"1\"/>" + sheets, true, false,
         "<workbookPr other=\"1\" date1904=\"1\"/>" + rebuilt, "the attribute moves to the end"},
        {"<workbookPr date1904=\"1\"/>" + sheets, false, false, "<workbookPr/>" + rebuilt,
         "1900 drops it"},
        {"<workbookPr x:date1904=\"1\" xmlns:x=\"urn:x\"/>" + sheets, false, false,
         "<workbookPr x:date1904=\"1\" xmlns:x=\"urn:x\"/>" + rebuilt,
         "a prefixed attribute is not the date system"},
        {sheets, false, true, views + rebuilt, "a view for a frozen pane"},
        {sheets, true, true, "<workbookPr date1904=\"1\"/>" + views + rebuilt,
         "workbookPr, then bookViews"},
        {"<workbookProtection lockStructure=\"1\"/>" + views + sheets, true, false,
         "<workbookPr date1904=\"1\"/><workbookProtection lockStructure=\"1\"/>" + views + rebuilt,
         "a new workbookPr goes before workbookProtection"},
        {"<bookViews a=\"1\"/>" + sheets, false, true,
         "<bookViews a=\"1\"><workbookView/></bookViews>" + rebuilt,
         "an empty bookViews is filled"},
        {"<bookViews a=\"1\"/>" + sheets, false, false, "<bookViews a=\"1\"/>" + rebuilt,
         "and kept without a pane"},
        {"<bookViews></bookViews>" + sheets, false, true, "<bookViews></bookViews>" + rebuilt,
         "a bookViews start tag is never changed"},
    };
    // The flag picks the 1904 draft or the source itself as the draft. calc_zero is added to each
    // expectation because none of these sources has a calcPr, so the patcher inserts one each
    // time.
    for (const Case& c : cases) {
        auto patched = patch(workbook_xml(c.source_children), source,
                             c.date1904 ? draft1904 : source, {}, c.view_needed);
        ASSERT_TRUE(patched) << c.why << ": " << patched.error().text();
        EXPECT_EQ(*patched, workbook_xml(c.expected_children + std::string(calc_zero))) << c.why;
    }
}

// One limit guards both ends: the size of the source and the size of the rewritten result.
TEST(WorkbookPatchTest, SizeGuards) {
    const WorkbookModel source = build({new_sheet(1, "One")});
    const std::string xml =
        workbook_xml("<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"a\"/></sheets>");
    // The limit equals the source size, so the source is accepted. The rebuilt sheet entry keeps
    // its length, but the inserted calcPr adds 46 bytes and takes the result over the limit.
    PatchLimits limits{xml.size(), 128};
    auto grown = patch(xml, source, source, {}, false, limits);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().code(), "xlsx.write.resource_limit_exceeded");
    // Only the start of the detail is fixed here; the full text with its two numbers is checked in
    // the input case below.
    EXPECT_TRUE(grown.error().detail()->starts_with("max_rewritten_xml_bytes: "));
    // One byte less and the source itself is too large. The detail then names the actual size and
    // the limit.
    limits.max_rewritten_xml_bytes = xml.size() - 1;
    auto input = patch(xml, source, source, {}, false, limits);
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().detail(),
              limit_detail("max_rewritten_xml_bytes", xml.size(), xml.size() - 1));
}

// Tests the calculation patcher on its own, where the force flag and the hints can be set
// directly. Hints that are given replace the source's settings, absent hints keep them, and the
// two recalculation flags are written either way.
TEST(CalcPropertiesPatchTest, RebuildsOrInsertsCalcPr) {
    // No member is assigned, which is not the same as passing no hints: the first case loses its
    // calcId with this object, while the second keeps it with nullopt.
    CalculationHints unset;
    CalculationHints full;
    // AutomaticExceptTables is expected in the XML as autoNoTable.
    full.mode = CalculationMode::AutomaticExceptTables;
    full.calculation_id = 7;
    full.iterative_calculation = true;
    full.full_calculation_on_load = true;
    // Set to false on purpose: the output has forceFullCalc 0 without force but 1 with it, so the
    // flag wins over the hint.
    full.force_full_calculation = false;
    // calcId and fullCalcOnLoad are attributes the patcher manages, and other is one it does not
    // know. The unknown one must be kept, with its inner double quote escaped once the tag is
    // written with double quotes.
    const std::string source_calc = "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\" other='a\"b'/>";
    // The expected strings also fix the attribute order: kept attributes first, then mode, id and
    // iteration, then the two flags. When there is no calcPr, one is inserted before the first
    // sibling that belongs after it, so pivotCaches counts as well as extLst.
    struct Case {
        std::string children;
        bool force;
        std::optional<CalculationHints> hints;
        std::string expected;
        const char* why;
    } cases[] = {
        {source_calc, false, unset,
         "<calcPr other=\"a&quot;b\" fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/>",
         "hints present but unset drop calcId"},
        {source_calc, true, std::nullopt,
         "<calcPr calcId=\"191029\" other=\"a&quot;b\" fullCalcOnLoad=\"1\" forceFullCalc=\"1\"/>",
         "no hints keep the source's settings"},
        {"<calcPr/>", false, full,
         "<calcPr calcMode=\"autoNoTable\" calcId=\"7\" iterate=\"1\" fullCalcOnLoad=\"1\" "
         "forceFullCalc=\"0\"/>",
         "every hint"},
        {"<calcPr/>", true, full,
         "<calcPr calcMode=\"autoNoTable\" calcId=\"7\" iterate=\"1\" fullCalcOnLoad=\"1\" "
         "forceFullCalc=\"1\"/>",
         "forced"},
        {"<calcPr x:calcId=\"3\" xmlns:x=\"urn:x\">t</calcPr>", false, full,
         "<calcPr x:calcId=\"3\" xmlns:x=\"urn:x\" calcMode=\"autoNoTable\" calcId=\"7\" "
         "iterate=\"1\" "
         "fullCalcOnLoad=\"1\" forceFullCalc=\"0\">t</calcPr>",
         "content kept, prefixed attribute kept"},
        {"<sheets/><extLst/>", false, unset,
         "<sheets/><calcPr fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/><extLst/>",
         "inserted before extLst"},
        {"<sheets/><pivotCaches/><extLst/>", false, unset,
         "<sheets/><calcPr fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/><pivotCaches/><extLst/>",
         "inserted before any later sibling, not only extLst"},
        {"<sheets/> ", false, unset, "<sheets/> <calcPr fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/>",
         "inserted before the root's end"},
        {"<o:calcPr xmlns:o=\"urn:o\"/>", false, unset,
         "<o:calcPr xmlns:o=\"urn:o\"/><calcPr fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/>",
         "a calcPr of another namespace does not count"},
    };
    for (const Case& c : cases) {
        auto patched = patch_calc_properties(workbook_xml(c.children), part, c.force, c.hints, {});
        ASSERT_TRUE(patched) << c.why << ": " << patched.error().text();
        EXPECT_EQ(*patched, workbook_xml(c.expected)) << c.why;
    }
    // The root has no children, so its end tag is the only place to insert. The new element takes
    // the x prefix, which here stands for the strict namespace.
    auto prefixed = patch_calc_properties(
        "<x:workbook xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"></x:workbook>", part,
        false, {}, {});
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(*prefixed,
              "<x:workbook xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\">"
              "<x:calcPr fullCalcOnLoad=\"0\" forceFullCalc=\"0\"/></x:workbook>");
}

// A refused part must give an error that names the part, never a partly patched text.
TEST(CalcPropertiesPatchTest, Failures) {
    // In the second case the only calcPr comes after extLst. By then one has already been inserted
    // before extLst, so the late one would be the second and is reported as a duplicate. The root
    // cases need both the right name and a spreadsheet namespace, and a self-closed root is
    // refused as well.
    struct Case {
        std::string xml;
        std::string detail;
    } cases[] = {
        {workbook_xml("<calcPr/><calcPr/>"), "workbook contains duplicate calculation properties"},
        {workbook_xml("<extLst/><calcPr/>"), "workbook contains duplicate calculation properties"},
        {"<workbook " + std::string(ns) + "/>", "workbook root was not found"},
        {"<workbook xmlns=\"urn:other\"></workbook>", "workbook root was not found"},
        {"<book " + std::string(ns) + "></book>", "workbook root was not found"},
    };
    for (const Case& c : cases) {
        auto patched = patch_calc_properties(c.xml, part, false, std::nullopt, {});
        ASSERT_FALSE(patched) << c.xml;
        EXPECT_EQ(patched.error().detail(), std::optional<std::string>(c.detail)) << c.xml;
        EXPECT_EQ(patched.error().source_id(), std::optional<std::string>(part));
    }
}

}  // namespace
