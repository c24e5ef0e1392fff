/*
 * Tests patch_table_part, which carries the names, ranges and formulas of a table model into the
 * XML of the table part it was read from. Elements the model has no say in stay as they are, while
 * a source whose columns or sort conditions do not correspond to the model is refused. The tests
 * wrap a body in part(), vary the table from model() to suit it, and compare the output or the
 * refusal.
 */
#include "xlsx/write/table_patch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::workbook::CellAddress;
using gridmint::workbook::CellRange;
using gridmint::workbook::Table;
using gridmint::workbook::TableColumn;
using gridmint::workbook::TableFormula;
using gridmint::workbook::TableId;

constexpr std::string_view kPart = "xl/tables/table1.xml";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

CellRange range(std::string_view from, std::string_view to) {
    return CellRange::create(CellAddress::parse_a1(from).value(), CellAddress::parse_a1(to).value())
        .value();
}

// The root has the old name and the range A1:C4, where model() says Sales and A1:C9, so both have
// to be rewritten. totalsRowShown stands after them and shows how the attributes are reordered.
std::string part(std::string_view body, std::string_view root_attributes = "") {
    return "<table xmlns=\"" + std::string(kMain) +
           "\" id=\"1\" name=\"Table1\" displayName=\"Table1\" ref=\"A1:C4\"" +
           std::string(root_attributes) + " totalsRowShown=\"0\">" + std::string(body) + "</table>";
}

// The columns stand in the order 1, 3, 2 while the model lists 1, 2, 3, so they have to be paired
// by id; pairing by position would swap B and C. The id '+2' is read as 2.
const std::string kBody =
    "<autoFilter ref=\"A1:C4\"><sortState ref=\"A2:C4\"><sortCondition "
    "ref=\"A2:A4\"/></sortState></autoFilter>"
    "<tableColumns count=\"3\"><tableColumn id=\"1\" name=\"A\"/>"
    "<tableColumn id=\"3\" "
    "name=\"C\"><calculatedColumnFormula>[@A]*2</calculatedColumnFormula></tableColumn>"
    "<tableColumn id='+2' name=\"B\"/></tableColumns>"
    "<tableStyleInfo name=\"TableStyleMedium9\" showRowStripes=\"1\"/>";

// The model the package part above was read into, renamed and resized to A1:C9.
Table model() {
    // The names and the formula contain an ampersand, quotes, a less-than sign and a newline, each
    // of which has to be escaped in the output.
    Table table{TableId::create(1).value(), {}, {}, range("A1", "C9")};
    table.name.text = "Sales";
    table.display_name.text = "Sales & \"Co\"";
    table.columns = {TableColumn{1, "A", std::nullopt, nullptr, std::nullopt, std::nullopt},
                     TableColumn{2, "Price\n", std::nullopt, nullptr, std::nullopt, std::nullopt},
                     TableColumn{3, "C", std::nullopt, nullptr, TableFormula{"[@A]&\"<\"", false},
                                 std::nullopt}};
    gridmint::workbook::AutoFilter filter{range("A1", "C9"), true, {}, std::nullopt};
    gridmint::workbook::SortState sort{range("A2", "C9")};
    // A range of one cell, which is written as B2 and not as B2:B2.
    sort.conditions.push_back(gridmint::workbook::SortCondition{range("B2", "B2")});
    filter.sort_state = sort;
    table.auto_filter = filter;
    return table;
}

WriteResult<std::string> patch(std::string_view source, const Table& table) {
    return patch_table_part(source, kPart, table, {});
}

TEST(TablePatch, WritesTheModelsNamesRangesAndFormulas) {
    auto out = patch(part(kBody), model());
    ASSERT_TRUE(out) << out.error().text();
    // Rewritten attributes move behind those left alone, so name, displayName and ref follow
    // totalsRowShown. The id +2 keeps its spelling although it was matched as 2. The newline
    // becomes &#xA; because an XML parser turns a literal newline in an attribute into a space,
    // which would change the column name.
    EXPECT_EQ(
        *out,
        "<table xmlns=\"" + std::string(kMain) +
            "\" id=\"1\" totalsRowShown=\"0\" name=\"Sales\" displayName=\"Sales &amp; "
            "&quot;Co&quot;\" "
            "ref=\"A1:C9\"><autoFilter ref=\"A1:C9\"><sortState ref=\"A2:C9\"><sortCondition "
            "ref=\"B2\"/>"
            "</sortState></autoFilter><tableColumns count=\"3\"><tableColumn id=\"1\" name=\"A\"/>"
            "<tableColumn id=\"3\" name=\"C\"><calculatedColumnFormula>[@A]&amp;&quot;&lt;&quot;"
            "</calculatedColumnFormula></tableColumn><tableColumn id=\"+2\" "
            "name=\"Price&#xA;\"/></tableColumns>"
            "<tableStyleInfo name=\"TableStyleMedium9\" showRowStripes=\"1\"/></table>");
}

TEST(TablePatch, FormulaContentIsReplacedWhole) {
    // Text, CDATA sections and entities all count as the old formula and go together; an empty
    // element is filled. A comment is not formula text and stays, with the new formula after it.
    for (std::string_view content : {"<![CDATA[a]]>x&amp;<![CDATA[b]]>", "", "<!--keep-->old"}) {
        const std::string body =
            "<tableColumns><tableColumn id=\"1\" name=\"A\">"
            "<calculatedColumnFormula array=\"1\">" +
            std::string(content) + "</calculatedColumnFormula></tableColumn></tableColumns>";
        Table table = model();
        // The body has one column and no autoFilter, so the model is cut down to the same shape.
        table.columns = {
            TableColumn{1, "A", std::nullopt, nullptr, TableFormula{"1+1", true}, std::nullopt}};
        table.auto_filter.reset();
        auto out = patch(part(body), table);
        ASSERT_TRUE(out) << content << ": " << out.error().text();
        const std::string comment = content == "<!--keep-->old" ? "<!--keep-->" : "";
        EXPECT_NE(out->find("<calculatedColumnFormula array=\"1\">" + comment +
                            "1+1</calculatedColumnFormula>"),
                  std::string::npos)
            << *out;
    }
}

TEST(TablePatch, AutoFilterWithoutAModelRangeLosesItsRef) {
    Table table = model();
    // Only the ref goes: the autoFilter element and the sortState in it remain.
    table.auto_filter->has_ref = false;
    auto out = patch(part(kBody), table);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_NE(out->find("<autoFilter><sortState"), std::string::npos) << *out;
}

// A sort state the model lacks (the reader drops one that does not fit its table) leaves
// the part, whole.
TEST(TablePatch, SortStatesTheModelLacksAreDropped) {
    const std::string columns_1_2_3 =
        "<tableColumns><tableColumn id=\"1\" name=\"A\"/><tableColumn id=\"2\" name=\"B\"/>"
        "<tableColumn id=\"3\" name=\"C\"/></tableColumns>";
    // The cases hold references to these two tables, so both must outlive the list.
    const Table sorted = model();
    Table unsorted = model();
    unsorted.auto_filter->sort_state.reset();
    // The first source has a sortState in the autoFilter, which the model also has, and another
    // directly under the table, which it lacks, so one of two remains. In the second the model has
    // no sort state and the one in the autoFilter goes.
    struct Case {
        std::string body;
        const Table& table;
    } cases[] = {
        {"<autoFilter ref=\"A1:C4\"><sortState ref=\"A2:C4\"><sortCondition ref=\"A2:A4\"/>"
         "</sortState></autoFilter><sortState ref=\"A1\"><sortCondition ref=\"Z1\"/>"
         "</sortState>",
         sorted},
        {"<autoFilter ref=\"A1:C4\"><sortState ref=\"A2:C4\"><sortCondition ref=\"Z2:Z4\"/>"
         "</sortState></autoFilter>",
         unsorted},
    };
    for (const Case& c : cases) {
        auto out = patch(part(c.body + columns_1_2_3), c.table);
        ASSERT_TRUE(out) << c.body << ": " << out.error().text();
        const std::size_t sort_states = c.table.auto_filter->sort_state ? 1 : 0;
        std::size_t found = 0;
        // Going on from at + 1 finds the next start tag. End tags are not counted, since their
        // slash keeps them from matching.
        for (std::size_t at = out->find("<sortState"); at != std::string::npos;
             at = out->find("<sortState", at + 1))
            ++found;
        EXPECT_EQ(found, sort_states) << *out;
        // Z occurs in the refs of the dropped conditions and nowhere else, so finding none shows
        // that the conditions left along with their sortState.
        EXPECT_EQ(out->find("Z"), std::string::npos) << *out;
    }
}

TEST(TablePatch, RefusesASourceThatDepartsFromTheModel) {
    const std::string columns_1_2_3 =
        "<tableColumns><tableColumn id=\"1\" name=\"A\"/><tableColumn id=\"2\" name=\"B\"/>"
        "<tableColumn id=\"3\" name=\"C\"/></tableColumns>";
    // The column cases lack a column of the model, have a fourth one, or give an id that is no
    // plain number: a leading space, a minus sign or nothing. Compare '+2' in kBody, which is
    // accepted.
    const std::string_view cases[] = {
        "<tableColumns><tableColumn id=\"1\" name=\"A\"/><tableColumn id=\"2\" "
        "name=\"B\"/></tableColumns>",  // 3 missing
        "<tableColumns><tableColumn id=\"1\"/><tableColumn id=\"2\"/><tableColumn "
        "id=\"3\"/><tableColumn id=\"4\"/></tableColumns>",
        "<tableColumns><tableColumn id=\" 1\"/></tableColumns>",
        "<tableColumns><tableColumn id=\"-1\"/></tableColumns>",
        "<tableColumns><tableColumn name=\"A\"/></tableColumns>",
        // Two sort conditions where the model has one; none where it has one.
        "<autoFilter><sortState><sortCondition/><sortCondition/></sortState></autoFilter>",
        "<autoFilter><sortState></sortState></autoFilter>",
        "<autoFilter><sortState/></autoFilter>",
        // Column 1 has no totals-row formula in the model.
        "<tableColumns><tableColumn "
        "id=\"1\"><totalsRowFormula>1</totalsRowFormula></tableColumn></tableColumns>",
    };
    for (std::string_view body : cases) {
        // A body that holds only an autoFilter is given the three columns of the model, so that
        // the mismatch lies in the sort conditions; the others bring their own tableColumns.
        std::string source =
            part(std::string(body) +
                 (body.find("tableColumns") == std::string_view::npos ? columns_1_2_3 : ""));
        auto out = patch(source, model());
        ASSERT_FALSE(out) << body;
        EXPECT_EQ(out.error().kind(), XlsxWriteErrorKind::UnsupportedPreservation) << body;
        EXPECT_EQ(out.error().detail(), "source table XML does not match the stable table model");
        EXPECT_EQ(out.error().source_id(), std::string(kPart));
    }
    // A root in another namespace is never recognised.
    auto foreign = patch("<table xmlns=\"urn:other\" name=\"x\"/>", model());
    // The local name is table, but the namespace decides.
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), XlsxWriteErrorKind::UnsupportedPreservation);
}

TEST(TablePatch, StrictPrefixedRootAndForeignLookalikes) {
    Table table = model();
    table.auto_filter.reset();
    // Leaves column 1, named A, the one column the source has.
    table.columns.resize(1);
    // The strict namespace is accepted like the one in kMain, under any prefix. The o:tableColumn
    // shares the local name but belongs to urn:o; taken for a column, its id 9 would have no
    // partner in the model and the part would be refused. It comes out unchanged.
    const std::string source =
        "<s:table xmlns:s=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" name=\"T\" "
        "displayName=\"T\" ref=\"A1\">"
        "<s:tableColumns><s:tableColumn id=\"1\" name=\"old\"/></s:tableColumns>"
        "<s:extLst><s:ext><o:tableColumn xmlns:o=\"urn:o\" id=\"9\" "
        "name=\"kept\"/></s:ext></s:extLst></s:table>";
    auto out = patch(source, table);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(
        *out,
        "<s:table xmlns:s=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" name=\"Sales\" "
        "displayName=\"Sales &amp; &quot;Co&quot;\" ref=\"A1:C9\"><s:tableColumns>"
        "<s:tableColumn id=\"1\" name=\"A\"/></s:tableColumns><s:extLst><s:ext>"
        "<o:tableColumn xmlns:o=\"urn:o\" id=\"9\" name=\"kept\"/></s:ext></s:extLst></s:table>");
}

}  // namespace
