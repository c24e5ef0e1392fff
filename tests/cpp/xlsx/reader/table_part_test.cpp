/*
 * Feeds hand-written table XML to read_table_part and checks which of three ways each read ends: a
 * table, no table plus a diagnostic, or a fatal error. Small builders assemble the XML, read()
 * runs the parser with a fixed part path and sheet number, and the Read it returns carries the
 * outcome, the diagnostics and the running formula byte count. Results have to be unwrapped in
 * order: test the outcome for an error, then the optional inside it, and only then touch the
 * table. Each read starts with its own empty diagnostics, so cases do not affect one another. The
 * last test calls push_table_diagnostic directly.
 */
#include "xlsx/reader/table_part.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gridmint::xlsx::reader {
namespace {

using workbook::Table;

// Namespace of transitional SpreadsheetML, used by the builders unless a caller passes another. It
// decides whether the root counts at all: a table element with no namespace is dropped as "root
// element is not a table".
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Namespace of strict SpreadsheetML. The same markup can end differently under it: a dynamicFilter
// of type today with maxVal is read in a transitional table, but makes a strict one invalid.
constexpr const char* kStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
// Path handed to the reader with each XML string. It must come back as source_id on diagnostics
// and on fatal errors alike, so that a message can be traced to its part.
constexpr const char* kPart = "xl/tables/table1.xml";
// Fits ranges two columns wide, such as A1:B3. The number of columns must equal the width of the
// range or the table is dropped, so a case that changes the ref to another width needs other
// columns too.
constexpr const char* kTwoColumns =
    "<tableColumns count=\"2\"><tableColumn id=\"1\" name=\"A\"/><tableColumn id=\"2\" "
    "name=\"B\"/></tableColumns>";
// The counterpart for ranges three columns wide, such as A1:C5 or A1:C10.
constexpr const char* kThreeColumns =
    "<tableColumns count=\"3\"><tableColumn id=\"1\" name=\"A\"/><tableColumn id=\"2\" name=\"B\"/>"
    "<tableColumn id=\"3\" name=\"C\"/></tableColumns>";

// Pastes attributes and children in as they are, without escaping, so a caller can pass broken
// markup on purpose but must write entities such as &amp; itself.
std::string table_xml(const std::string& attributes, const std::string& children,
                      const char* ns = kMain) {
    return std::string("<table xmlns=\"") + ns + "\" " + attributes + ">" + children + "</table>";
}

// A two-column table over A1:B3 with `children` before (`before`) or after its columns.
std::string simple_table(const std::string& before = "", const std::string& after = "",
                         const std::string& extra_attributes = "") {
    // An attribute may appear only once on an XML element, so extra_attributes must not repeat id,
    // name, displayName or ref. Cases that vary one of those four call table_xml directly.
    return table_xml("id=\"1\" name=\"T\" displayName=\"Table1\" ref=\"A1:B3\" " + extra_attributes,
                     before + kTwoColumns + after);
}

// A three-column table over A1:C5 with an autoFilter body.
std::string filter_table(const std::string& auto_filter, const char* ns = kMain) {
    // With three columns, filter colId values run from 0 to 2. The text goes in front of the
    // columns because that is the order the reader accepts: autoFilter, sortState, tableColumns,
    // tableStyleInfo. It may therefore hold a sortState as well as, or instead of, an autoFilter.
    return table_xml("id=\"1\" name=\"T\" displayName=\"Table1\" ref=\"A1:C5\"",
                     auto_filter + kThreeColumns, ns);
}

// Bundles the return value of one parse with its two output arguments, so that a test can look at
// all three after a single call.
struct Read {
    // Has two levels. The outer one is false on a fatal error, which ends the read; the inner
    // optional is empty when the definition was dropped but reading may go on.
    TableReadOutcome outcome;
    std::vector<ReadDiagnostic> diagnostics;
    // Goes in as the formula bytes already counted before this part and comes out raised by the
    // bytes of this part's formulas.
    std::uint64_t formula_total = 0;
};

// Default limits and a zero starting total suit most cases; the limit tests pass their own. The
// total is taken by value and copied into the result, so the caller's number stays as it was.
Read read(const std::string& xml, const XlsxReadLimits& limits = {},
          std::uint64_t formula_total = 0) {
    // The nullopt only fills the outcome until the parse on the next line replaces it.
    Read r{std::nullopt, {}, formula_total};
    // The 4 is the sheet number that diagnostics must report in their location. The total and the
    // diagnostics are passed as members of r so that the reader's changes to them are returned
    // along with the outcome.
    r.outcome = read_table_part(xml, kPart, limits, 4, r.formula_total, r.diagnostics);
    return r;
}

// Adds the prefix that goes with the code xlsx.table.invalid, so the cases list only the reason. A
// dropped sort state has a different prefix and does not use this helper.
std::string invalid(const std::string& detail) {
    return "table definition is invalid and was dropped: " + detail;
}

// A definition that breaks a rule costs only that table: the read succeeds, holds no table and
// leaves one diagnostic. When several things are wrong, only one is named. The first case has a
// bad totalsRowShown and a count of 3 over two columns, yet only the boolean is reported; the
// second has a bad ref and an unknown tableType, and only the ref is reported.
TEST(TablePartReader, DropsInvalidDefinitionsWithTheFirstReason) {
    // Leaves the first tableColumn open so that a case can put formula elements inside it. It has
    // to be closed with column_end, which also supplies the second column needed for the width of
    // A1:B3.
    const std::string column_with = "<tableColumns count=\"2\"><tableColumn id=\"1\" name=\"A\">";
    const std::string column_end =
        "</tableColumn><tableColumn id=\"2\" name=\"B\"/></tableColumns>";
    // One sortCondition more than the 64 allowed. The boundary itself, 64 conditions being kept,
    // is checked in NamesHeaderRowsAndDefaultFilterRange.
    std::string sixty_five;
    for (int i = 0; i < 65; ++i) sixty_five += "<sortCondition ref=\"A2:A5\"/>";
    // detail is the bare reason; the loop puts it through invalid() to get the full message.
    struct Case {
        std::string xml;
        std::string detail;
    };
    // Several rows pin down limits by number. A1:B1 is one row high, but the default header row
    // plus one totals row need two. colId 3 is out of range because A1:C5 has only columns 0 to 2.
    // Numbers may not have leading blanks, so " 1" and " 2" fail, while a plus sign is accepted
    // elsewhere. Enumerated tokens are case-sensitive: "Sum", "Stroke" and "Today" are all
    // refused. Month 13 fails even when grouping by year, and grouping by day fails without a day.
    const Case cases[] = {
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\" totalsRowShown=\"yes\"",
                   "<tableColumns count=\"3\"><tableColumn id=\"1\" name=\"A\"/><tableColumn "
                   "id=\"2\" name=\"B\"/>"
                   "</tableColumns>"),
         "invalid table boolean attribute"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B\" tableType=\"sheet\"", kTwoColumns),
         "invalid ref attribute"},
        {table_xml("id=\"1\" displayName=\"T\"", kTwoColumns), "missing ref attribute"},
        {table_xml("displayName=\"T\" ref=\"A1:B3\"", kTwoColumns), "missing or invalid table id"},
        {table_xml("id=\"0\" displayName=\"T\" ref=\"A1:B3\"", kTwoColumns),
         "missing or invalid table id"},
        {table_xml("id=\"-1\" displayName=\"T\" ref=\"A1:B3\"", kTwoColumns),
         "missing or invalid table id"},
        {table_xml("id=\"1\" name=\"T\" ref=\"A1:B3\"", kTwoColumns),
         "missing displayName attribute"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\" headerRowCount=\" 1\"", kTwoColumns),
         "invalid header or totals row count"},
        {simple_table("", "", "totalsRowCount=\"1\" totalsRowShown=\"0\""),
         "a table with one totals row must mark that row as shown"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B1\" totalsRowCount=\"1\"", kTwoColumns),
         "table header and totals rows exceed the table range height: header 1, totals 1, height "
         "1"},
        {table_xml("id=\"1\" displayName=\"A1\" ref=\"A1:B3\"", kTwoColumns),
         "table name must not be an A1 or R1C1 reference"},
        {table_xml("id=\"1\" displayName=\"T\" name=\"\" ref=\"A1:B3\"", kTwoColumns),
         "table name must not be empty"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   "<tableColumns><tableColumn id=\"1\" name=\"A\" totalsRowFunction=\"Sum\"/>"
                   "<tableColumn id=\"2\" name=\"B\"/></tableColumns>"),
         "unknown totalsRowFunction token"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   "<tableColumns><tableColumn name=\"A\"/><tableColumn id=\"2\" "
                   "name=\"B\"/></tableColumns>"),
         "missing or invalid tableColumn id"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   "<tableColumns><tableColumn id=\"1\"/><tableColumn id=\"2\" "
                   "name=\"B\"/></tableColumns>"),
         "missing tableColumn name"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   "<tableColumns><tableColumn id=\"0\" name=\"A\"/><tableColumn id=\"2\" "
                   "name=\"B\"/></tableColumns>"),
         "table column ID must be greater than zero"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:C3\"", kTwoColumns),
         "table column count does not match the table range width: 2 columns, width 3"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   column_with + "<calculatedColumnFormula/>" + column_end),
         "formula text must not be empty"},
        {table_xml(
             "id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
             column_with + "<calculatedColumnFormula> </calculatedColumnFormula>" + column_end),
         "formula text must not be empty"},
        {table_xml(
             "id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
             column_with + "<calculatedColumnFormula>=A1</calculatedColumnFormula>" + column_end),
         "XLSX formula text must not include a leading equals sign"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   column_with +
                       "<calculatedColumnFormula>A1</calculatedColumnFormula>"
                       "<calculatedColumnFormula>A2</calculatedColumnFormula>" +
                       column_end),
         "duplicate table column formula element"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   column_with +
                       "<totalsRowFormula>A1</totalsRowFormula>"
                       "<calculatedColumnFormula>A2</calculatedColumnFormula>" +
                       column_end),
         "table children do not follow the OOXML sequence"},
        {simple_table("<tableStyleInfo name=\"S\"/>"),
         "table children do not follow the OOXML sequence"},
        {simple_table("", "<tableStyleInfo/><tableStyleInfo/>"),
         "duplicate tableStyleInfo element"},
        {simple_table("", kTwoColumns), "duplicate tableColumns element"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   "<tableColumns count=\"x\"><tableColumn id=\"1\" name=\"A\"/><tableColumn "
                   "id=\"2\" name=\"B\"/>"
                   "</tableColumns>"),
         "invalid tableColumns count"},
        {"<other xmlns=\"" + std::string(kMain) + "\"/>", "root element is not a table"},
        {"<table/>", "root element is not a table"},
        // autoFilter and sortState.
        {filter_table("<autoFilter ref=\"A1:C\"/>"), "missing or invalid autoFilter ref"},
        {filter_table("<autoFilter/><autoFilter/>"), "duplicate autoFilter element"},
        {filter_table("<autoFilter><filterColumn colId=\"3\"/></autoFilter>"),
         "filterColumn colId exceeds the autoFilter range width"},
        {filter_table("<autoFilter><filterColumn colId=\"-1\"/></autoFilter>"),
         "missing or invalid filterColumn colId"},
        {filter_table("<autoFilter><filterColumn colId=\"\"/></autoFilter>"),
         "missing or invalid filterColumn colId"},
        {filter_table("<autoFilter><filterColumn colId=\" 2\"/></autoFilter>"),
         "missing or invalid filterColumn colId"},
        {filter_table("<autoFilter><filterColumn/></autoFilter>"),
         "missing or invalid filterColumn colId"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"/><filterColumn colId=\"0\"/></autoFilter>"),
         "duplicate filterColumn colId in one autoFilter"},
        {filter_table("<autoFilter><filterColumn "
                      "colId=\"0\"><filters/><extLst/></filterColumn></autoFilter>"),
         "filterColumn declares more than one filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"/><sortState "
                      "ref=\"A2:C5\"/><filterColumn colId=\"1\"/>"
                      "</autoFilter>"),
         "table children do not follow the OOXML sequence"},
        {filter_table(
             "<autoFilter><sortState ref=\"A2:C5\"/><sortState ref=\"A2:C5\"/></autoFilter>"),
         "duplicate sortState element"},
        {filter_table("<sortState ref=\"A2:C5\">" + sixty_five + "</sortState>"),
         "sortState exceeds the 64-condition OOXML limit"},
        {filter_table("<sortState ref=\"A2:C5\"><sortCondition/></sortState>"),
         "missing or invalid sortState ref"},
        {filter_table("<sortState><sortCondition ref=\"A2:A5\"/></sortState>"),
         "missing or invalid sortState ref"},
        {filter_table("<sortState ref=\"A2:C5\"/><sortState ref=\"A2:C5\"/>"),
         "duplicate sortState element"},
        {filter_table("<sortState ref=\"A2:C5\" sortMethod=\"Stroke\"/>"),
         "invalid table filter criteria"},
        {filter_table(
             "<sortState ref=\"A2:C5\"><sortCondition ref=\"A2:A5\" dxfId=\"x\"/></sortState>"),
         "invalid table filter criteria"},
        {filter_table("<sortState ref=\"A2:C5\"><sortCondition ref=\"A2:A5\" "
                      "sortBy=\"Value\"/></sortState>"),
         "invalid table filter criteria"},
        {filter_table("<sortState ref=\"A2:C5\"><sortCondition ref=\"A2:A5\" "
                      "descending=\"yes\"/></sortState>"),
         "invalid table boolean attribute"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><dynamicFilter type=\"today\" maxVal=\"1\"/>"
             "</filterColumn></autoFilter>",
             kStrict),
         "invalid table filter criteria"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><dynamicFilter type=\"Today\"/></filterColumn>"
             "</autoFilter>"),
         "invalid table filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><dynamicFilter type=\"null\" "
                      "valIso=\"2024-01-01\"/>"
                      "</filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><filters><dateGroupItem year=\"2024\" "
                      "month=\"2\" "
                      "dateTimeGrouping=\"month\"/><filter "
                      "val=\"x\"/></filters></filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><filters><dateGroupItem year=\"2024\" "
                      "month=\"2\" "
                      "dateTimeGrouping=\"day\"/></filters></filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><filters><dateGroupItem year=\"2024\" "
                      "month=\"13\" "
                      "dateTimeGrouping=\"year\"/></filters></filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><filters "
                      "calendarType=\"Gregorian\"/></filterColumn>"
                      "</autoFilter>"),
         "invalid table filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><top10 "
                      "val=\"1,5\"/></filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><iconFilter/></filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><customFilters><customFilter "
                      "operator=\"Equal\"/>"
                      "</customFilters></filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><sortState ref=\"A1:A5\"><sortCondition "
             "ref=\"A1:A5\"/></sortState></filterColumn></autoFilter>"),
         "invalid table filter criteria"},
        // Read whole, then refused by the model: at most two custom filters.
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><customFilters><customFilter val=\"1\"/>"
             "<customFilter val=\"2\"/><customFilter "
             "val=\"3\"/></customFilters></filterColumn></autoFilter>"),
         "table filter criteria violate OOXML ordering or cardinality"},
    };
    // Runs the same checks on each row. ASSERT leaves the whole test at the first failure, so
    // later rows are not tried then; it is used where going on would read a missing outcome or
    // diagnostic.
    for (const Case& c : cases) {
        Read r = read(c.xml);
        // The text after the macro is evaluated only if the assertion fails, so error() is not
        // called on a successful outcome.
        ASSERT_TRUE(r.outcome) << c.xml << "\n" << r.outcome.error().debug();
        EXPECT_FALSE(r.outcome->has_value()) << c.xml;
        // Exactly one entry proves that checking stops at the first reason and does not pile up
        // follow-on messages.
        ASSERT_EQ(r.diagnostics.size(), 1u) << c.xml;
        EXPECT_EQ(r.diagnostics[0].code(), "xlsx.table.invalid");
        EXPECT_EQ(r.diagnostics[0].message(), invalid(c.detail)) << c.xml;
        EXPECT_EQ(r.diagnostics[0].location().source_id, kPart);
        // Matches the sheet number that read() passes in.
        EXPECT_EQ(r.diagnostics[0].location().sheet_id->value(), 4u);
        // The fault belongs to the table as a whole, so the location names a part and a sheet but
        // no cell.
        EXPECT_FALSE(r.diagnostics[0].location().cell);
    }
}

// A declared count that is a number but disagrees with the children is repaired, not refused. Here
// count says 3, two columns follow, and the range A1:B3 is two wide, so the table is kept with two
// columns. A count that is no number at all, such as "x", drops the table instead.
TEST(TablePartReader, NormalisesTheDeclaredColumnCount) {
    Read r = read(table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                            "<tableColumns count=\"3\"><tableColumn id=\"1\" name=\"A\"/>"
                            "<tableColumn id=\"2\" name=\"B\"/></tableColumns>"));
    ASSERT_TRUE(r.outcome);
    ASSERT_TRUE(r.outcome->has_value());
    EXPECT_EQ((*r.outcome)->columns.size(), 2u);
    // Unlike the other kept tables here that lose nothing, this one carries a diagnostic, which
    // tells the user that the metadata was changed.
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].code(), "xlsx.table.normalized");
    EXPECT_EQ(r.diagnostics[0].message(),
              "table metadata was normalized from its semantic children: tableColumns count does "
              "not match the "
              "number of tableColumn children");
    EXPECT_EQ(r.diagnostics[0].level(), 1);
}

// One table that uses a wide range of supported markup at once, with nothing the reader has to set
// aside. Many values are written in an unusual but accepted form, such as a signed id, a
// lower-case ref and a formula split over an entity and a CDATA section, so the checks also cover
// normalisation and defaults.
TEST(TablePartReader, ReadsTheModelledSubset) {
    const std::string xml = table_xml(
        "id=\"+7\" name=\"Prog\" displayName=\"Sales\" ref=\"a1:c10\" headerRowCount=\"0\" "
        "totalsRowCount=\"1\" "
        "tableType=\"queryTable\"",
        "<autoFilter ref=\"A1:C9\"><filterColumn colId=\"1\" hiddenButton=\"1\"><filters "
        "blank=\"true\" "
        "calendarType=\"none\"><filter val=\" x \"/><filter/><dateGroupItem year=\"2024\" "
        "month=\"2\" day=\"29\" "
        "dateTimeGrouping=\"day\"/></filters></filterColumn><filterColumn colId=\"2\"><top10 "
        "percent=\"1\" val=\"10\" "
        "filterVal=\" 3 \"/></filterColumn><sortState ref=\"A1:C9\" caseSensitive=\"1\" "
        "sortMethod=\"none\">"
        "<sortCondition ref=\"B1:B9\" descending=\"1\" sortBy=\"icon\" iconSet=\"3Symbols2\" "
        "iconId=\"2\"/>"
        "</sortState></autoFilter>"
        "<sortState ref=\"A1:C9\" sortMethod=\"pinYin\"><sortCondition ref=\"C1:C9\" "
        "customList=\"a,b\"/></sortState>"
        "<tableColumns count=\"3\"><tableColumn id=\"1\" name=\"A\" totalsRowLabel=\"Total\"/>"
        "<tableColumn id=\"2\" name=\"B\" totalsRowFunction=\"none\"><calculatedColumnFormula "
        "array=\"1\">"
        "A1&amp;<![CDATA[\"x\"]]></calculatedColumnFormula></tableColumn>"
        "<tableColumn id=\"3\" name=\"C\" "
        "totalsRowFunction=\"custom\"><totalsRowFormula>SUBTOTAL(109,[C])"
        "</totalsRowFormula></tableColumn></tableColumns>"
        "<tableStyleInfo name=\"TableStyleMedium2\" showRowStripes=\"1\"/>");
    // Starts the total at 5 instead of 0 to show that the reader adds to the count it is given and
    // does not reset it.
    Read r = read(xml, {}, 5);
    ASSERT_TRUE(r.outcome) << r.outcome.error().debug();
    ASSERT_TRUE(r.outcome->has_value())
        << (r.diagnostics.empty() ? "" : r.diagnostics[0].message());
    // The first star unwraps the outcome and the second the optional, which is valid only after
    // the two assertions above. The reference points into r, so r has to outlive it.
    const Table& t = **r.outcome;
    EXPECT_TRUE(r.diagnostics.empty());
    // Parsed from "+7".
    EXPECT_EQ(t.id.value(), 7u);
    EXPECT_EQ(t.name.text, "Prog");
    EXPECT_EQ(t.display_name.text, "Sales");
    // The key is the lower-case form of the display name, while text keeps the spelling of the
    // file.
    EXPECT_EQ(t.display_name.key, "sales");
    // The ref was written a1:c10, so lower-case column letters are accepted.
    EXPECT_EQ(t.range.end().row(), 10u);
    EXPECT_EQ(t.header_row_count, 0u);
    EXPECT_EQ(t.totals_row_count, 1u);
    EXPECT_EQ(t.table_type, workbook::TableType::QueryTable);
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(*t.columns[0].totals_row_label, "Total");
    // The token "none" is read as no function at all, so the field is empty instead of holding a
    // value for it.
    EXPECT_FALSE(t.columns[1].totals_row_function);
    ASSERT_TRUE(t.columns[1].calculated_column_formula);
    // Character data is joined across the entity and the CDATA section: A1, then & from the
    // entity, then "x" from the CDATA.
    EXPECT_EQ(t.columns[1].calculated_column_formula->text, "A1&\"x\"");
    EXPECT_TRUE(t.columns[1].calculated_column_formula->array);
    EXPECT_EQ(t.columns[2].totals_row_function, workbook::TotalsRowFunction::Custom);
    EXPECT_EQ(t.columns[2].totals_row_formula->text, "SUBTOTAL(109,[C])");
    // Formula bytes are counted after decoding. A1&"x" is 6 bytes, although its markup is longer,
    // and SUBTOTAL(109,[C]) is 17, which gives 5 + 6 + 17 = 28.
    EXPECT_EQ(r.formula_total, 5u + 6u + 17u);

    ASSERT_TRUE(t.auto_filter);
    EXPECT_TRUE(t.auto_filter->has_ref);
    ASSERT_EQ(t.auto_filter->filter_columns.size(), 2u);
    const auto& first = t.auto_filter->filter_columns[0];
    // Filter columns keep the order and the ids of the file. The first entry has colId 1, so the
    // position in the vector must not be taken for the column number.
    EXPECT_EQ(first.col_id, 1u);
    EXPECT_TRUE(first.hidden_button);
    // The attribute is absent from the XML, and the button is shown by default.
    EXPECT_TRUE(first.show_button);
    const auto& filters = std::get<workbook::Filters>(*first.criteria);
    EXPECT_TRUE(filters.blank);
    EXPECT_EQ(filters.calendar_type, workbook::CalendarType::None);
    // Value filters and date groups share one list in document order. The values must come before
    // the date groups; the reverse order is refused as invalid criteria.
    ASSERT_EQ(filters.items.size(), 3u);
    // Blanks around an attribute value are part of what is matched and are not trimmed, as
    // filterVal below also shows.
    EXPECT_EQ(std::get<workbook::ValueFilter>(filters.items[0]).val, " x ");
    // A filter without val is kept as an item with no value, which is not the same as an item
    // holding an empty string.
    EXPECT_EQ(std::get<workbook::ValueFilter>(filters.items[1]).val, std::nullopt);
    EXPECT_EQ(std::get<workbook::DateGroupItem>(filters.items[2]).day, 29);
    const auto& top10 = std::get<workbook::Top10>(*t.auto_filter->filter_columns[1].criteria);
    // Not given in the XML, so this is the default.
    EXPECT_TRUE(top10.top);
    EXPECT_TRUE(top10.percent);
    EXPECT_EQ(top10.val, "10");
    EXPECT_EQ(top10.filter_val, " 3 ");
    ASSERT_TRUE(t.auto_filter->sort_state);
    EXPECT_TRUE(t.auto_filter->sort_state->case_sensitive);
    // As with totalsRowFunction, "none" comes back as an empty optional. The second sort state,
    // with pinYin, shows the case where a value is stored.
    EXPECT_FALSE(t.auto_filter->sort_state->sort_method);
    ASSERT_EQ(t.auto_filter->sort_state->conditions.size(), 1u);
    const auto& condition = t.auto_filter->sort_state->conditions[0];
    EXPECT_TRUE(condition.descending);
    EXPECT_EQ(condition.sort_by, workbook::SortBy::Icon);
    EXPECT_EQ(condition.icon_set, workbook::IconSet::Symbols2_3);
    EXPECT_EQ(condition.icon_id, 2u);
    // A table can hold two sort states at the same time, one inside its autoFilter and one of its
    // own. They are stored apart and neither overwrites the other.
    ASSERT_TRUE(t.sort_state);
    EXPECT_EQ(t.sort_state->sort_method, workbook::SortMethod::PinYin);
    EXPECT_EQ(*t.sort_state->conditions.at(0).custom_list, "a,b");
    ASSERT_TRUE(t.style_info);
    EXPECT_EQ(*t.style_info->name, "TableStyleMedium2");
    EXPECT_TRUE(t.style_info->show_row_stripes);
    EXPECT_FALSE(t.style_info->show_first_column);
    // Null means that the model holds all of the markup, so no copy of the source is kept.
    EXPECT_FALSE(t.unmodeled_source);
}

// Kept tables: whether they are flagged unmodelled (and carry their bytes) and what they hold.
TEST(TablePartReader, KeepsTablesWithUnmodelledMarkup) {
    // why only labels the failing row in the test output; unmodelled says whether a copy of the
    // source is expected.
    struct Case {
        std::string xml;
        bool unmodelled;
        const char* why;
    };
    const std::string strict_root_transitional_child =
        std::string("<table xmlns=\"") + kStrict + "\" xmlns:t=\"" + kMain +
        "\" id=\"1\" displayName=\"T\" ref=\"A1:B3\">" + kTwoColumns +
        "<t:tableStyleInfo name=\"S\"/></table>";
    // Criteria slots explain some rows. An unknown element in a filterColumn takes no slot, so a
    // filters element may follow it, whereas filters followed by extLst is refused elsewhere as
    // two criteria. Dynamic filters depend on their type: aboveAverage without val and M3 with val
    // are kept but flagged, while null with all four values is fully modelled. Comments,
    // processing instructions and blank text around the root do not count as unmodelled.
    const Case cases[] = {
        {simple_table(), false, "plain"},
        {"<!-- c --><?xml-stylesheet href=\"x\"?>" + simple_table(), false,
         "comment and PI before the root"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + simple_table() + "\n", false,
         "declaration, blank text"},
        {table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                   "<tableColumns><tableColumn id=\"1\" name=\"A\" uniqueName=\"u\"/><tableColumn "
                   "id=\"2\" name=\"B\"/>"
                   "</tableColumns>"),
         true, "unknown column attribute"},
        {simple_table("", "<tableStyleInfo/><extLst><ext uri=\"x\"/></extLst>"), true,
         "extLst after style info"},
        {simple_table("", "<tableStyleInfo></tableStyleInfo>"), true, "style info with an end tag"},
        {simple_table("", "", "xmlns:xr=\"urn:xr\" xr:uid=\"{1}\""), true,
         "prefixed table attribute"},
        {simple_table("", "text"), true, "text inside the root"},
        {strict_root_transitional_child, true, "child of the other flavour"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><extLst/></filterColumn></autoFilter>"),
         true, "filterColumn holding only extLst"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><dynamicFilter "
                      "type=\"aboveAverage\"/></filterColumn>"
                      "</autoFilter>"),
         true, "aboveAverage without val"},
        {filter_table("<autoFilter><filterColumn colId=\"0\"><dynamicFilter type=\"M3\" "
                      "val=\"1\"/></filterColumn>"
                      "</autoFilter>"),
         true, "M3 with val"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><dynamicFilter type=\"null\" val=\"1\" "
             "valIso=\"2024-01-01T00:00:00\" maxVal=\"2\" "
             "maxValIso=\"2024-02-01T00:00:00Z\"/></filterColumn>"
             "</autoFilter>"),
         false, "null with all four values"},
        {filter_table(
             "<autoFilter><filterColumn colId=\"0\"><dynamicFilter type=\"today\" maxVal=\"1\"/>"
             "</filterColumn></autoFilter>"),
         false, "transitional maxVal is read"},
        {filter_table("<autoFilter><filterColumn "
                      "colId=\"0\"><customFilter/><filters/></filterColumn></autoFilter>"),
         true, "unknown element in a filterColumn takes no criteria slot"},
        {filter_table("<sortState><sortCondition/></sortState>"), false,
         "placeholder; replaced below"},
        {filter_table("<autoFilter><filterColumn colId=\"+2\"/><filterColumn "
                      "colId=\"0\"/><sortState ref=\"A2:C5\"/>"
                      "<extLst/></autoFilter>"),
         true, "children in order"},
        {filter_table("<autoFilter ref=\"A1:C5\" foo=\"1\"/>"), true,
         "unknown autoFilter attribute"},
    };
    for (const Case& c : cases) {
        if (std::string(c.why).starts_with("placeholder")) continue;
        Read r = read(c.xml);
        ASSERT_TRUE(r.outcome) << c.why << ": " << r.outcome.error().debug();
        ASSERT_TRUE(r.outcome->has_value()) << c.why << ": " << r.diagnostics.at(0).message();
        // Keeping unmodelled markup is silent; the stored source is the only sign of it.
        EXPECT_TRUE(r.diagnostics.empty()) << c.why;
        const Table& t = **r.outcome;
        // Checked in both directions, so a plain table that is wrongly flagged fails as well as a
        // flagged one that is missed.
        EXPECT_EQ(t.unmodeled_source != nullptr, c.unmodelled) << c.why;
        if (t.unmodeled_source) {
            // The copy is the whole input and not just the piece that was not understood.
            EXPECT_EQ(*t.unmodeled_source, c.xml) << c.why;
        }
    }
}

// A sort state only records how the table was last sorted: one that does not fit the
// table is dropped with a diagnostic, and the table (which formulas name) is kept.
TEST(TablePartReader, ASortStateThatDoesNotFitIsDroppedNotTheTable) {
    // filter_kept tells whether the table should still have an autoFilter afterwards; it is false
    // only where the XML has none.
    struct Case {
        std::string xml;
        bool filter_kept;
        const char* detail;
    };
    // Has to outlive the cases below, since they hold pointers into this string.
    const std::string outside =
        "table sort condition is outside or incorrectly oriented for its "
        "sort state";
    // The first two rows have a condition outside its own sort state: E2:E5 and D2:D5 lie to the
    // right of A2:C5. In the third the condition fits its sort state, but A2:C9 runs past row 5,
    // where the table ends.
    const Case cases[] = {
        {filter_table("<sortState ref=\"A2:C5\"><sortCondition ref=\"E2:E5\"/></sortState>"), false,
         outside.c_str()},
        {filter_table("<autoFilter ref=\"A1:C5\"><sortState ref=\"A2:C5\"><sortCondition "
                      "ref=\"D2:D5\"/></sortState></autoFilter>"),
         true, outside.c_str()},
        {filter_table("<autoFilter ref=\"A1:C5\"/><sortState ref=\"A2:C9\"><sortCondition "
                      "ref=\"A2:A9\"/></sortState>"),
         true, "table filter or sort metadata range extends outside its owner"},
    };
    for (const Case& c : cases) {
        Read r = read(c.xml);
        ASSERT_TRUE(r.outcome) << c.xml << ": " << r.outcome.error().debug();
        ASSERT_TRUE(r.outcome->has_value()) << c.xml << ": " << r.diagnostics.at(0).message();
        const Table& t = **r.outcome;
        // Dropping acts on the sort state alone. In the second row it sits inside the autoFilter,
        // which must survive without it.
        EXPECT_FALSE(t.sort_state) << c.xml;
        EXPECT_EQ(t.auto_filter.has_value(), c.filter_kept) << c.xml;
        if (t.auto_filter) {
            EXPECT_FALSE(t.auto_filter->sort_state) << c.xml;
        }
        ASSERT_EQ(r.diagnostics.size(), 1u) << c.xml;
        EXPECT_EQ(r.diagnostics[0].code(), "xlsx.table.sort_state_dropped");
        EXPECT_EQ(r.diagnostics[0].message(),
                  std::string("table sort state is invalid and was dropped: ") + c.detail);
    }
    // Any other fault still drops the table.
    Read bad = read(table_xml("id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
                              "<sortState ref=\"A2:B3\"><sortCondition ref=\"D2:D3\"/>"
                              "</sortState><tableColumns count=\"1\"><tableColumn id=\"1\" "
                              "name=\"A\"/></tableColumns>"));
    ASSERT_TRUE(bad.outcome);
    EXPECT_FALSE(bad.outcome->has_value());
    ASSERT_EQ(bad.diagnostics.size(), 1u);
    EXPECT_EQ(bad.diagnostics[0].code(), "xlsx.table.invalid");
}

TEST(TablePartReader, NamesHeaderRowsAndDefaultFilterRange) {
    // A missing name takes the display name.
    Read no_name = read(table_xml("id=\"1\" displayName=\"Tbl\" ref=\"A1:B3\"", kTwoColumns));
    ASSERT_TRUE(no_name.outcome && no_name.outcome->has_value());
    EXPECT_EQ((*no_name.outcome)->name.text, "Tbl");
    // Without headerRowCount a table has one header row, and totals rows count as shown unless the
    // attribute says otherwise.
    EXPECT_EQ((*no_name.outcome)->header_row_count, 1u);
    EXPECT_TRUE((*no_name.outcome)->totals_row_shown);

    // No ref: the table without its totals rows.
    Read derived = read(table_xml("id=\"1\" displayName=\"T\" ref=\"A1:C10\" totalsRowCount=\"1\"",
                                  "<autoFilter/>" + std::string(kThreeColumns)));
    ASSERT_TRUE(derived.outcome && derived.outcome->has_value());
    const auto& filter = (*derived.outcome)->auto_filter;
    ASSERT_TRUE(filter);
    // has_ref records whether the range was written in the file or worked out, as the range alone
    // cannot tell the two apart.
    EXPECT_FALSE(filter->has_ref);
    // The table ends at row 10 and has one totals row, so the filter range is A1:C9.
    EXPECT_EQ(filter->range.end().row(), 9u);
    EXPECT_EQ(filter->range.end().column(), 3u);

    // No default range when the totals rows take the whole table.
    Read none = read(table_xml(
        "id=\"1\" displayName=\"T\" ref=\"A1:C1\" headerRowCount=\"0\" totalsRowCount=\"1\"",
        "<autoFilter/>" + std::string(kThreeColumns)));
    ASSERT_TRUE(none.outcome && none.outcome->has_value());
    EXPECT_FALSE((*none.outcome)->auto_filter);

    // An empty-element autoFilter with a ref.
    Read empty = read(simple_table("<autoFilter ref=\"A1:B3\"/>"));
    ASSERT_TRUE(empty.outcome && empty.outcome->has_value());
    ASSERT_TRUE((*empty.outcome)->auto_filter);
    EXPECT_TRUE((*empty.outcome)->auto_filter->filter_columns.empty());
    EXPECT_FALSE((*empty.outcome)->auto_filter->sort_state);

    // 64 sort conditions are kept.
    std::string conditions;
    for (int i = 0; i < 64; ++i) conditions += "<sortCondition ref=\"A2:A5\"/>";
    Read sixty_four = read(filter_table("<sortState ref=\"A2:C5\">" + conditions + "</sortState>"));
    ASSERT_TRUE(sixty_four.outcome && sixty_four.outcome->has_value());
    EXPECT_EQ((*sixty_four.outcome)->sort_state->conditions.size(), 64u);

    // A sortState without ref is dropped and its conditions are not read.
    Read skipped = read(filter_table("<sortState><sortCondition ref=\"bad\"/></sortState>"));
    ASSERT_TRUE(skipped.outcome);
    // The table is lost as well, because a missing ref is a fault in the definition and not just a
    // range that does not fit.
    EXPECT_FALSE(skipped.outcome->has_value());
    EXPECT_EQ(skipped.diagnostics.at(0).message(), invalid("missing or invalid sortState ref"));
}

// These faults end the read with an error instead of dropping one table: XML that is not well
// formed or uses a forbidden construct, and inputs that go over a limit.
TEST(TablePartReader, FatalErrors) {
    // formula_total has a default, so only the rows about the total limit need to give it.
    struct Case {
        std::string xml;
        XlsxReadLimits limits;
        XlsxReadErrorKind kind;
        std::uint64_t formula_total = 0;
    };
    XlsxReadLimits shallow;
    // Even the plain table nests three deep (table, tableColumns, tableColumn), so a depth of 2 is
    // too small for it.
    shallow.max_xml_depth = 2;
    XlsxReadLimits small_formula;
    // The formula used below, A+BC, is 4 bytes long, one more than this.
    small_formula.max_formula_bytes = 3;
    XlsxReadLimits small_total;
    // With 7 bytes already counted, the 4 of A+BC make 11 and go over.
    small_total.max_total_formula_bytes = 10;
    const std::string formula = [] {
        return table_xml(
            "id=\"1\" displayName=\"T\" ref=\"A1:B3\"",
            "<tableColumns><tableColumn id=\"1\" name=\"A\"><calculatedColumnFormula>A+BC"
            "</calculatedColumnFormula></tableColumn><tableColumn id=\"2\" "
            "name=\"B\"/></tableColumns>");
    }();
    // Has neither id nor displayName, so the table would be dropped anyway. Its formula still
    // counts towards the total, which keeps a broken table from getting round the limit.
    const std::string skipped_formula = table_xml(
        "ref=\"A1:B3\"",
        "<tableColumns><tableColumn id=\"1\" name=\"A\"><totalsRowFormula>A+BC"
        "</totalsRowFormula></tableColumn><tableColumn id=\"2\" name=\"B\"/></tableColumns>");
    // An XML declaration may stand only at the very start, so one after a comment fails, and the
    // target name xml is reserved in any mix of cases. After the root even a blank CDATA section
    // is an error, although plain blank text is fine. The length limit of 1024 bytes applies to
    // table names and column names alike, and it strikes even when the id is missing.
    const Case cases[] = {
        {"<!DOCTYPE table>" + simple_table(), {}, XlsxReadErrorKind::ForbiddenXmlConstruct},
        {simple_table() + "x", {}, XlsxReadErrorKind::InvalidXml},
        {simple_table() + "<![CDATA[ ]]>", {}, XlsxReadErrorKind::InvalidXml},
        {simple_table() + simple_table(), {}, XlsxReadErrorKind::InvalidXml},
        {"", {}, XlsxReadErrorKind::InvalidXml},
        {"<table xmlns=\"" + std::string(kMain) + "\">", {}, XlsxReadErrorKind::InvalidXml},
        {"<!-- c --><?xml version=\"1.0\"?>" + simple_table(), {}, XlsxReadErrorKind::InvalidXml},
        {"<?XmL x?>" + simple_table(), {}, XlsxReadErrorKind::InvalidXml},
        {simple_table("<x:a/>"), {}, XlsxReadErrorKind::InvalidXml},
        {simple_table(), shallow, XlsxReadErrorKind::XmlDepthExceeded},
        {formula, small_formula, XlsxReadErrorKind::FormulaTooLarge},
        {formula, small_total, XlsxReadErrorKind::TotalFormulaBytesTooLarge, 7},
        {skipped_formula, small_total, XlsxReadErrorKind::TotalFormulaBytesTooLarge, 7},
        {table_xml("displayName=\"" + std::string(1025, 'a') + "\" ref=\"A1:B3\"", kTwoColumns),
         {},
         XlsxReadErrorKind::TableNameTooLarge},
        {table_xml("ref=\"A1:B3\"", "<tableColumns><tableColumn id=\"1\" name=\"" +
                                        std::string(1025, 'a') + "\"/></tableColumns>"),
         {},
         XlsxReadErrorKind::TableNameTooLarge},
    };
    for (const Case& c : cases) {
        Read r = read(c.xml, c.limits, c.formula_total);
        ASSERT_FALSE(r.outcome) << c.xml;
        EXPECT_EQ(r.outcome.error().kind(), c.kind) << c.xml << "\n" << r.outcome.error().debug();
        EXPECT_EQ(r.outcome.error().source_id(), kPart);
        // A fatal error is reported through the outcome alone and leaves no diagnostic beside it.
        EXPECT_TRUE(r.diagnostics.empty());
    }

    // The same formula at the limit passes.
    Read at_limit = read(formula, small_total, 6);
    ASSERT_TRUE(at_limit.outcome);
    EXPECT_EQ(at_limit.formula_total, 10u);
}

// The name is subject to two limits with different results: over 1024 bytes the read fails, while
// a shorter name that the model refuses costs only the table.
TEST(TablePartReader, NameAndColumnLimitsAtTheirBoundaries) {
    // 1024 bytes pass the byte limit; the model then refuses more than 255 UTF-16 units.
    Read long_name = read(table_xml(
        "id=\"1\" displayName=\"" + std::string(1024, 'a') + "\" ref=\"A1:B3\"", kTwoColumns));
    ASSERT_TRUE(long_name.outcome);
    EXPECT_FALSE(long_name.outcome->has_value());
    EXPECT_EQ(long_name.diagnostics.at(0).message(),
              invalid("table name exceeds 255 UTF-16 code units: 1024"));

    // Ids start at 1 because 0 is refused, and the number in each name keeps the names distinct.
    auto columns = [](int n) {
        std::string xml = "<tableColumns>";
        for (int i = 1; i <= n; ++i)
            xml += "<tableColumn id=\"" + std::to_string(i) + "\" name=\"c" + std::to_string(i) +
                   "\"/>";
        return xml + "</tableColumns>";
    };
    // XFD is column 16384, the last one in a worksheet, so the range is exactly as wide as the
    // number of columns.
    Read full = read(table_xml("id=\"1\" displayName=\"T\" ref=\"A1:XFD2\"", columns(16384)));
    ASSERT_TRUE(full.outcome) << full.outcome.error().debug();
    ASSERT_TRUE(full.outcome->has_value()) << full.diagnostics.at(0).message();
    EXPECT_EQ((*full.outcome)->columns.size(), 16384u);

    // One column too many is a fatal error and not the usual mismatch between column count and
    // range width.
    Read over = read(table_xml("id=\"1\" displayName=\"T\" ref=\"A1:XFD2\"", columns(16385)));
    ASSERT_FALSE(over.outcome);
    EXPECT_EQ(over.outcome.error().code(), "xlsx.too_many_table_columns");
}

TEST(TablePartReader, FilterLimits) {
    // Puts the same filter items either into a real filterColumn or into an extLst, whose content
    // is not modelled.
    auto with_filters = [](int count, const std::string& where) {
        std::string items;
        for (int i = 0; i < count; ++i) items += "<filter val=\"v\"/>";
        if (where == "extLst")
            return filter_table("<autoFilter><extLst><filters>" + items +
                                "</filters></extLst></autoFilter>");
        return filter_table("<autoFilter><filterColumn colId=\"0\"><filters>" + items +
                            "</filters></filterColumn></autoFilter>");
    };
    Read at_limit = read(with_filters(100000, "column"));
    ASSERT_TRUE(at_limit.outcome) << at_limit.outcome.error().debug();
    ASSERT_TRUE(at_limit.outcome->has_value());
    EXPECT_EQ(std::get<workbook::Filters>(
                  *(*at_limit.outcome)->auto_filter->filter_columns.at(0).criteria)
                  .items.size(),
              100000u);
    // Items inside an extLst count too, although they never reach the table, so the limit cannot
    // be avoided by where they are placed.
    for (const char* where : {"column", "extLst"}) {
        Read over = read(with_filters(100001, where));
        ASSERT_FALSE(over.outcome) << where;
        EXPECT_EQ(over.outcome.error().code(), "xlsx.too_many_table_filter_items");
        EXPECT_EQ(over.outcome.error().source_id(), kPart);
    }

    // Attribute bytes of the capture: "A1:B3" (5) + "0" (1) + value. The table is already
    // invalid (no id) and the limit still applies.
    XlsxReadLimits limits;
    limits.max_table_filter_text_bytes = 10;
    auto text_table = [](const std::string& value) {
        return table_xml(
            "displayName=\"T\" ref=\"A1:B3\"",
            "<autoFilter ref=\"A1:B3\"><filterColumn colId=\"0\"><filters><filter val=\"" + value +
                "\"/></filters></filterColumn></autoFilter>" + std::string(kTwoColumns));
    };
    // "abcd" brings the sum to 5 + 1 + 4 = 10, which is allowed. The diagnostic about the id shows
    // that the read got to the end. The attributes of the table element itself are not counted, or
    // its own ref would already break the limit.
    Read fits = read(text_table("abcd"), limits);
    ASSERT_TRUE(fits.outcome);
    EXPECT_EQ(fits.diagnostics.at(0).message(), invalid("missing or invalid table id"));
    // One byte more makes 11, and the fatal error takes the place of the diagnostic about the id.
    Read over = read(text_table("abcde"), limits);
    ASSERT_FALSE(over.outcome);
    EXPECT_EQ(over.outcome.error().code(), "xlsx.table_filter_text_too_large");
}

TEST(TablePartReader, PushTableDiagnostic) {
    std::vector<ReadDiagnostic> diagnostics;
    ASSERT_TRUE(push_table_diagnostic(diagnostics, "xlsx.table.overlap", "m", "d", 2,
                                      "xl/worksheets/sheet1.xml"));
    // Message and detail are joined with a colon and a blank.
    EXPECT_EQ(diagnostics.at(0).message(), "m: d");
    EXPECT_EQ(diagnostics.at(0).location().source_id, "xl/worksheets/sheet1.xml");
    // Differs from the call above only in the code, so it is the code "Bad" that is refused.
    auto refused =
        push_table_diagnostic(diagnostics, "Bad", "m", "d", 2, "xl/worksheets/sheet1.xml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxReadErrorKind::InvalidXml);
    EXPECT_EQ(refused.error().source_id(), "xl/worksheets/sheet1.xml");
    // A refused call must leave the list as it was, with only the first entry in it.
    EXPECT_EQ(diagnostics.size(), 1u);
}

}  // namespace
}  // namespace gridmint::xlsx::reader
