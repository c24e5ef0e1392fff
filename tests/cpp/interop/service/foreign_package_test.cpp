// Packages as other writers make them: each opens, calculates, saves by patching its
// package and as a fresh canonical package, and both saves reopen with the same values.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "interop/service/calculation.hpp"
#include "interop/service/edit.hpp"
#include "interop/service/query.hpp"
#include "interop/service/save.hpp"
#include "xlsx/test_zip.hpp"
#include "xlsx/write/zip_test_reader.hpp"

namespace gridmint::interop::service {
namespace {

// Transitional namespace of SpreadsheetML, the default for the parts built here; kStrict is the
// strict counterpart.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
// Serves twice: as the namespace of the r:id attributes and as the stem of relationship types,
// which are made by appending "/worksheet", "/styles" and the like. kPkgRel is a different
// namespace, that of the elements inside .rels parts.
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kMc = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char* kSheetType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

// Wraps the text in quotes without escaping anything. As an attribute value it must therefore hold
// no quote, ampersand or "<"; in the cell lists, quotes inside a text show up bare.
std::string q(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// `xml` with the default namespace bound to `prefix` instead and every element named
// with it.
std::string prefixed(std::string_view xml, const std::string& prefix) {
    // Works on the characters, without parsing. With prefix x, "<si><t>four</t></si>" becomes
    // "<x:si><x:t>four</x:t></x:si>". Only a letter after "<" or "</" counts as the start of a
    // name, so declarations and comments stay as they are. The input must have no elements that
    // already carry a prefix.
    std::string out;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        out += xml[i];
        if (xml[i] == '<') {
            // Copies the slash of a closing tag and steps over it, so that the check below sees
            // the first letter of the name.
            if (i + 1 < xml.size() && xml[i + 1] == '/') out += xml[++i];
            if (i + 1 < xml.size() && std::isalpha(static_cast<unsigned char>(xml[i + 1])))
                out += prefix + ":";
        } else if (xml.substr(i).starts_with(" xmlns=")) {
            // The search text ends in "=", so bindings such as xmlns:r= are left alone.
            out += "xmlns:" + prefix + "=";
            // The leading space has been copied already and the loop adds one more step, so the
            // index moves by one less than the length of the match.
            i += std::string_view(" xmlns=").size() - 1;
        }
    }
    return out;
}

// One sheet of the workbook part: its name, the relationship type's last segment and the
// part, relative to xl/.
struct SheetEntry {
    std::string name;
    // Normally the last segment of the relationship type. A value starting with "http" is taken as
    // the whole type, which the macro sheet needs because its type does not start with kRel.
    std::string type = "worksheet";
    std::string target;
    std::string content_type = kSheetType;
    std::string state{};  // the sheet element's state attribute, none when empty
};

// The parts of a package by entry name. Sheet parts are added by the caller.
struct Package {
    // The order matters: the entry at index i gets rId and sheetId i + 1, while localSheetId in a
    // defined name counts from 0 over the same list.
    std::vector<SheetEntry> sheets;
    std::string workbook_inner;   // after <sheets>: definedNames, calcPr, ...
    std::string workbook_before;  // before <sheets>
    // Namespace of the workbook part only. Sheet parts bring their own, so a strict package has to
    // set both, as one_sheet does.
    std::string main = kMain;
    // A part stored here under the name of one that bytes() generates takes the place of the
    // generated one.
    std::map<std::string, std::string> parts;
    // Raw XML put in just before the closing tag of the content types; extra_relationships goes
    // into the workbook's relationships in the same way.
    std::string extra_types;
    std::string extra_relationships;
    std::map<std::string, std::string> renamed;  // entry name of a part -> the name written
    std::string prefix;  // when set, every part names its elements with this prefix

    // Derives the content types, the package relationships, the workbook part and the workbook's
    // relationships from the fields, joins them with the caller's parts and zips the lot. It
    // changes no field, so it can be called repeatedly.
    std::vector<unsigned char> bytes() const {
        std::string types = "<Types xmlns=" + q(kTypes) +
                            "><Default Extension=\"rels\" ContentType=\"application/"
                            "vnd.openxmlformats-package.relationships+xml\"/>"
                            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                            "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                            "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
        std::string rels = "<Relationships xmlns=" + q(kPkgRel) + ">";
        std::string entries;
        // Each sheet is written in three places that have to agree: a content type for its part, a
        // relationship to its target and a sheet element. The relationship id links the last two;
        // the first sheet uses rId1. Ids in extra_relationships must stay clear of these, which is
        // why the cases use rId8 and rId9.
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            const SheetEntry& sheet = sheets[i];
            const std::string id = "rId" + std::to_string(i + 1);
            types += "<Override PartName=\"/xl/" + sheet.target +
                     "\" ContentType=" + q(sheet.content_type) + "/>";
            const std::string type =
                sheet.type.starts_with("http") ? sheet.type : std::string(kRel) + "/" + sheet.type;
            rels += "<Relationship Id=" + q(id) + " Type=" + q(type) +
                    " Target=" + q(sheet.target) + "/>";
            entries += "<sheet name=" + q(sheet.name) + " sheetId=" + q(std::to_string(i + 1)) +
                       (sheet.state.empty() ? "" : " state=" + q(sheet.state)) + " r:id=" + q(id) +
                       "/>";
        }
        types += extra_types + "</Types>";
        rels += extra_relationships + "</Relationships>";
        // A copy, since the method is const. emplace adds a generated part only if the name is
        // still free, so the caller's parts come first.
        std::map<std::string, std::string> all = parts;
        all.emplace("[Content_Types].xml", types);
        all.emplace("_rels/.rels", "<Relationships xmlns=" + q(kPkgRel) +
                                       "><Relationship Id=\"rId1\" Type=" +
                                       q(std::string(kRel) + "/officeDocument") +
                                       " Target=\"xl/workbook.xml\"/></Relationships>");
        all.emplace("xl/workbook.xml", "<workbook xmlns=" + q(main) + " xmlns:r=" + q(kRel) + ">" +
                                           workbook_before + "<sheets>" + entries + "</sheets>" +
                                           workbook_inner + "</workbook>");
        all.emplace("xl/_rels/workbook.xml.rels", rels);
        test::TestZip zip;
        // The map is sorted by name, and "[" sorts before "_" and "x", so [Content_Types].xml
        // becomes the first entry of the zip, followed by _rels/.rels and the parts under xl/.
        for (const auto& [name, data] : all) {
            // Only the entry name in the zip changes. Content types and relationships keep naming
            // the part as before, so a reader has to match the two spellings.
            auto renamed_to = renamed.find(name);
            // The prefix is applied here, to the finished text, and so reaches the generated parts
            // as well as the caller's.
            zip.add(renamed_to == renamed.end() ? name : renamed_to->second,
                    prefix.empty() ? data : prefixed(data, prefix));
        }
        return zip.bytes();
    }
};

// Binds the prefix r even though the sheet data does not use it, because add_table later inserts
// an r:id attribute into this text.
std::string worksheet(const std::string& sheet_data, const std::string& ns = kMain) {
    return "<worksheet xmlns=" + q(ns) + " xmlns:r=" + q(kRel) + "><sheetData>" + sheet_data +
           "</sheetData></worksheet>";
}

// A package of Sheet1 with `sheet_data`, in the main or the strict namespace.
Package one_sheet(const std::string& sheet_data, const std::string& ns = kMain) {
    // The namespace goes to both the workbook part and the sheet part, so the package does not mix
    // the two kinds.
    Package package;
    package.main = ns;
    package.sheets.push_back({"Sheet1", "worksheet", "worksheets/sheet1.xml"});
    package.parts["xl/worksheets/sheet1.xml"] = worksheet(sheet_data, ns);
    return package;
}

// Sheet1's one table, xl/tables/table1.xml, with the table element's attributes and
// children.
void add_table(Package& package, const std::string& attributes, const std::string& children) {
    // Edits the finished text of the sheet part, so the part must exist and end in an unprefixed
    // closing tag, as worksheet() writes it; without that tag insert would throw. The part name
    // and rId1 are fixed, so a package can take one table only.
    std::string& sheet = package.parts["xl/worksheets/sheet1.xml"];
    // Inserting before the closing tag puts tableParts after sheetData, the order the schema asks
    // for.
    sheet.insert(sheet.find("</worksheet>"),
                 "<tableParts count=\"1\"><tablePart r:id=\"rId1\"/></tableParts>");
    package.parts["xl/worksheets/_rels/sheet1.xml.rels"] =
        "<Relationships xmlns=" + q(kPkgRel) +
        "><Relationship Id=\"rId1\" Type=" + q(std::string(kRel) + "/table") +
        " Target=\"../tables/table1.xml\"/></Relationships>";
    package.parts["xl/tables/table1.xml"] =
        "<table xmlns=" + q(kMain) + " " + attributes + ">" + children + "</table>";
    package.extra_types +=
        "<Override PartName=\"/xl/tables/table1.xml\" ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.table+xml\"/>";
}

// Turns a value into text for the lists that cells_of builds. Each kind looks different, so a
// change of type shows up as well as a change of value: the text "4" is listed with quotes, the
// number 4 without.
std::string render(const CellValueDto& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, CellValueDto::Blank>) {
                return "blank";
            } else if constexpr (std::is_same_v<T, CellValueDto::Number>) {
                // Large enough for the longest output: sign, 15 digits, point and an exponent such
                // as e-308 take 22 characters, plus the terminating zero.
                char buffer[32];
                // Fifteen significant digits hide differences in the last bits of a double: 0.1 +
                // 0.2 prints as 0.3.
                std::snprintf(buffer, sizeof buffer, "%.15g", v.value);
                return buffer;
            } else if constexpr (std::is_same_v<T, CellValueDto::Text>) {
                return q(v.value);
            } else if constexpr (std::is_same_v<T, CellValueDto::Logical>) {
                return v.value ? "TRUE" : "FALSE";
            } else {
                // Reached by the kind not named above, whose value is already text, such as
                // "#REF!".
                return v.value;
            }
        },
        value.value);
}

// Every cell of every worksheet that holds something: "Sheet1!A1 1", a formula with its
// text and its calculated value ("Sheet1!B1 =A1*2 -> 2").
std::vector<std::string> cells_of(const SessionState& state) {
    // Goes through the sheets in the order of the summary and reads each one's used range. The
    // lines are later compared as a list, so the order of sheets and cells counts too.
    std::vector<std::string> out;
    for (const auto& sheet : query::summary(state).sheets) {
        if (!sheet.used_range) continue;
        const std::string range = *sheet.used_range;
        // A used range of a single cell has no colon. substr with npos then returns the whole text
        // as the start, and the end is set to the same cell.
        const auto colon = range.find(':');
        const std::string start = range.substr(0, colon);
        const std::string end = colon == std::string::npos ? start : range.substr(colon + 1);
        auto page = query::read_range(state, {sheet.name, start, end, 0, 10000});
        // Records the failure but lets the other sheets be listed, which shows more in the
        // comparison that follows.
        EXPECT_TRUE(page) << page.error().code;
        if (!page) continue;
        for (const CellReadDto& cell : page->cells) {
            std::string text = sheet.name + "!" + cell.address + " ";
            // Formulas are tested first, so a formula cell is listed even if the file stored an
            // empty value for it.
            if (cell.formula) {
                text += *cell.formula + " -> ";
                if (!cell.calculated) {
                    // Visible in the list, so a formula that the calculation passed over fails the
                    // comparison instead of vanishing from it.
                    text += "(not calculated)";
                } else if (const auto* value =
                               std::get_if<CellValueDto>(&cell.calculated->result)) {
                    text += render(*value);
                } else {
                    // A result that is no value is listed by its code.
                    text += std::get<UnavailableDto>(cell.calculated->result).code;
                }
            } else if (std::holds_alternative<CellValueDto::Blank>(cell.source_value.value)) {
                // Cells inside the used range that hold neither a formula nor a value give no
                // line, so expected lists name only the filled cells.
                continue;
            } else {
                text += render(cell.source_value);
            }
            out.push_back(std::move(text));
        }
    }
    return out;
}

// The shared way in for the original bytes and for both saves: open, plan, run, install. The first
// step that fails ends it and its error is passed on unchanged. Since formulas are calculated
// after each opening, the listed results come from that calculation.
std::expected<SessionState, InteropError> open_calculated(std::span<const unsigned char> bytes) {
    auto state = open_workbook_bytes(bytes, 1u << 26);
    if (!state) return state;
    auto plan = run_calculation(*state, RecalculationMode::Auto, {});
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto run = run_calculation_plan(std::move(*plan));
    if (!run) return std::unexpected(std::move(run.error()));
    auto installed = install_calculation_for_summary(*state, std::move(*run));
    if (!installed) return std::unexpected(std::move(installed.error()));
    return state;
}

// What openpyxl says when it opens a package: "opened" and the number of its sheets, or
// its error. None when python3 or openpyxl is missing.
std::optional<std::string> openpyxl_view(const std::vector<unsigned char>& bytes) {
    // The script loads the file named by its first argument and prints, for a package with one
    // sheet, "opened 1". The option turns off Python's warnings.
    return gridmint::test::python_output(bytes, "openpyxl",
                                         "wb = openpyxl.load_workbook(sys.argv[1])\n"
                                         "print(\"opened\", len(wb.sheetnames))\n",
                                         "-W ignore");
}

// Declares xl/styles.xml, whose text the caller puts in package.parts.
void add_styles_part(Package& package) {
    package.extra_types =
        "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    package.extra_relationships =
        "<Relationship Id=\"rId9\" Type=" + q(std::string(kRel) + "/styles") +
        " Target=\"styles.xml\"/>";
}

// The expected cells serve for the first opening and for the reopened saves alike, so a case
// states once what must survive. They are listed sheet by sheet and row by row.
struct Case {
    const char* what;
    Package package;
    std::vector<std::string> cells;  // as cells_of lists them
};

// Chart, dialog and macro sheets between the worksheets, a name scoped to the macro sheet;
// Sheet1 names each kind of sheet in a formula.
Package other_sheets_package() {
    // Macro1 stands at index 3, counting from 0, which is what localSheetId="3" of the name Rate
    // refers to. Moving or inserting a sheet before it would give the name a different scope.
    Package package;
    package.sheets = {
        {"Sheet1", "worksheet", "worksheets/sheet1.xml"},
        {"Chart1", "chartsheet", "chartsheets/sheet1.xml",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml"},
        {"Dialog1", "dialogsheet", "dialogsheets/sheet1.xml",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.dialogsheet+xml", "hidden"},
        {"Macro1", "http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet",
         "macrosheets/sheet1.xml", "application/vnd.ms-excel.macrosheet+xml"},
        {"Sheet2", "worksheet", "worksheets/sheet2.xml"},
    };
    package.parts["xl/worksheets/sheet1.xml"] = worksheet(
        "<row r=\"1\"><c r=\"A1\"><v>2</v></c><c r=\"B1\"><f>Chart1!A1</f></c>"
        "<c r=\"C1\"><f>Sheet2!A1*A1</f></c><c r=\"D1\"><f>Macro1!Rate</f></c>"
        "</row>");
    package.parts["xl/chartsheets/sheet1.xml"] = "<chartsheet xmlns=" + q(kMain) +
                                                 "><sheetViews><sheetView workbookViewId=\"0\"/>" +
                                                 "</sheetViews></chartsheet>";
    // openpyxl reads a chart sheet only when it has a relationships part.
    package.parts["xl/chartsheets/_rels/sheet1.xml.rels"] =
        "<Relationships xmlns=" + q(kPkgRel) + "/>";
    package.parts["xl/dialogsheets/sheet1.xml"] =
        "<dialogsheet xmlns=" + q(kMain) + "><sheetData/></dialogsheet>";
    package.parts["xl/macrosheets/sheet1.xml"] =
        "<xm:macrosheet xmlns=" + q(kMain) +
        " xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/main\"><sheetData/>"
        "</xm:macrosheet>";
    package.parts["xl/worksheets/sheet2.xml"] =
        worksheet("<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>");
    package.workbook_inner =
        "<definedNames><definedName name=\"Rate\" localSheetId=\"3\">3</definedName>"
        "</definedNames>";
    return package;
}

// Each entry pairs a package with the lines that cells_of must give for it. Packages are moved
// into the list where they are not needed again.
std::vector<Case> cases() {
    std::vector<Case> out;

    // C1 is 5 * 2 = 10 and shows that Sheet2 is still found behind the sheets of other kinds. A
    // cell of the chart sheet and the name scoped to the macro sheet both give #REF!.
    out.push_back({"chart, dialog and macro sheets",
                   other_sheets_package(),
                   {"Sheet1!A1 2", "Sheet1!B1 =Chart1!A1 -> #REF!", "Sheet1!C1 =Sheet2!A1*A1 -> 10",
                    "Sheet1!D1 =Macro1!Rate -> #REF!", "Sheet2!A1 5"}});
    // A cell without r takes the column after the cell before it, a row without r the number after
    // the row before it. The empty row counts as row 2, so the next one is row 3. There the first
    // cell is A3, the second says C3 itself and the third follows it as D3, giving 4 * 2 = 8.
    out.push_back(
        {"cells and rows without r",
         one_sheet("<row><c><v>1</v></c><c><v>2</v></c></row><row/><row><c><f>A1+B1</f></c>"
                   "<c r=\"C3\"><v>4</v></c><c><f>C3*2</f></c></row>"),
         {"Sheet1!A1 1", "Sheet1!B1 2", "Sheet1!A3 =A1+B1 -> 3", "Sheet1!C3 4",
          "Sheet1!D3 =C3*2 -> 8"}});
    // A1 to D1 are a number, a logical, an error and a date, each with an empty value element. All
    // four must read as blank: COUNTBLANK gives 4 and none of them gets a line. E1 has an empty
    // stored value as well, but its formula keeps it in the list.
    out.push_back({"empty values are blanks",
                   one_sheet("<row r=\"1\"><c r=\"A1\"><v></v></c><c r=\"B1\" t=\"b\"><v/></c>"
                             "<c r=\"C1\" t=\"e\"><v></v></c><c r=\"D1\" t=\"d\"><v/></c>"
                             "<c r=\"E1\"><f>COUNTBLANK(A1:D1)</f><v></v></c></row>"),
                   {"Sheet1!E1 =COUNTBLANK(A1:D1) -> 4"}});
    {
        // Only the workbook data of this package is kept; the sheet part is replaced below, as it
        // needs more namespaces than worksheet() declares.
        Package package = one_sheet("");
        // The opening tag with its namespace, used in the sheet, the workbook and the styles part.
        const std::string ac = "<mc:AlternateContent xmlns:mc=" + q(kMc) + ">";
        package.parts["xl/worksheets/sheet1.xml"] =
            "<worksheet xmlns=" + q(kMain) + " xmlns:mc=" + q(kMc) +
            " xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\" "
            "xmlns:s=" +
            q(kMain) + " mc:Ignorable=\"x14ac\"><sheetData><row r=\"1\" x14ac:dyDescent=\"0.25\">" +
            ac +
            "<mc:Choice Requires=\"x14ac\"><c r=\"A1\"><v>99</v></c></mc:Choice>"
            "<mc:Fallback><c r=\"A1\"><v>1</v></c></mc:Fallback></mc:AlternateContent>" +
            ac +
            "<mc:Choice Requires=\"s\"><c r=\"B1\"><v>2</v></c></mc:Choice>"
            "<mc:Fallback><c r=\"B1\"><v>98</v></c></mc:Fallback></mc:AlternateContent>"
            "<c r=\"C1\"><f>A1+B1</f></c></row></sheetData></worksheet>";
        package.workbook_before =
            ac +
            "<mc:Choice Requires=\"x15\" "
            "xmlns:x15=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/main\">"
            "<x15ac:absPath url=\"C:\\\" "
            "xmlns:x15ac=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/ac\"/>"
            "</mc:Choice></mc:AlternateContent>";
        package.parts["xl/styles.xml"] =
            "<styleSheet xmlns=" + q(kMain) + " xmlns:mc=" + q(kMc) + "><cellXfs>" + ac +
            "<mc:Choice Requires=\"x14ac\"><xf numFmtId=\"10\"/></mc:Choice>"
            "<mc:Fallback><xf numFmtId=\"0\"/></mc:Fallback></mc:AlternateContent>"
            "</cellXfs></styleSheet>";
        // Sets extra_types and extra_relationships outright instead of appending, so anything a
        // case adds to them has to come after this call.
        add_styles_part(package);
        // A1 requires a namespace that is not understood, so the fallback's 1 counts and not 99.
        // B1 requires the prefix s, which is bound to the main namespace, so the choice's 2 counts
        // and not 98. C1 is then 1 + 2 = 3; a wrong branch would show in all three lines.
        out.push_back({"markup compatibility",
                       std::move(package),
                       {"Sheet1!A1 1", "Sheet1!B1 2", "Sheet1!C1 =A1+B1 -> 3"}});
    }
    {
        // Every part with its elements prefixed.
        Package package;
        package.sheets.push_back({"Sheet1", "worksheet", "worksheets/sheet1.xml"});
        package.parts["xl/worksheets/sheet1.xml"] = worksheet(
            "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45474</v></c>"
            "<c r=\"C1\"><f>LEN(A1)</f></c></row>");
        package.parts["xl/sharedStrings.xml"] =
            "<sst xmlns=" + q(kMain) + "><si><t>four</t></si></sst>";
        package.parts["xl/styles.xml"] = "<styleSheet xmlns=" + q(kMain) +
                                         "><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/>"
                                         "</cellXfs></styleSheet>";
        package.extra_types =
            "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
            "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
        package.extra_relationships =
            "<Relationship Id=\"rId8\" Type=" + q(std::string(kRel) + "/styles") +
            " Target=\"styles.xml\"/><Relationship Id=\"rId9\" Type=" +
            q(std::string(kRel) + "/sharedStrings") + " Target=\"sharedStrings.xml\"/>";
        package.prefix = "x";
        // A1 is a shared string by index, 0 being "four", so LEN gives 4. B1 uses style 1, a date
        // format, but is listed as the plain serial number 45474 because the list shows values and
        // not formatted text.
        out.push_back({"prefixed elements",
                       std::move(package),
                       {"Sheet1!A1 \"four\"", "Sheet1!B1 45474", "Sheet1!C1 =LEN(A1) -> 4"}});
    }
    {
        // A1 names style 0, although the styles part of the first package has no cellXfs for that
        // index to point to. The cell must still open with its value.
        Package package = one_sheet(
            "<row r=\"1\"><c r=\"A1\" s=\"0\"><v>1</v></c><c r=\"B1\"><v>2</v></c>"
            "<c r=\"C1\"><f>A1+B1</f></c></row>");
        package.parts["xl/styles.xml"] =
            "<styleSheet xmlns=" + q(kMain) + "><fonts count=\"1\"><font/></fonts></styleSheet>";
        add_styles_part(package);
        // Copied before the original is moved away. The copy keeps the cells and the declared
        // styles part and only replaces the text of that part.
        Package no_format_id = package;
        out.push_back({"styles without cellXfs",
                       std::move(package),
                       {"Sheet1!A1 1", "Sheet1!B1 2", "Sheet1!C1 =A1+B1 -> 3"}});
        no_format_id.parts["xl/styles.xml"] = "<styleSheet xmlns=" + q(kMain) +
                                              "><cellXfs><xf/><xf fontId=\"0\"/></cellXfs>" +
                                              "</styleSheet>";
        // Here the cell formats exist, but neither gives a number format id; the second has just a
        // font id.
        out.push_back({"xf without numFmtId",
                       std::move(no_format_id),
                       {"Sheet1!A1 1", "Sheet1!B1 2", "Sheet1!C1 =A1+B1 -> 3"}});
    }
    // 2024-07-01 is serial 45474, 18:00 adds 0.75 and the bare time 06:00 is 0.25. D1 is thus
    // 45474.75 - 45474 + 0.25 = 1. E1 carries a formula together with a stored date value. Two
    // cases use this text, each with its own date system.
    const std::string dated =
        "<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-07-01</v></c>"
        "<c r=\"B1\" t=\"d\"><v>2024-07-01T18:00:00Z</v></c><c r=\"C1\" t=\"d\"><v>06:00</v></c>"
        "<c r=\"D1\"><f>B1-A1+C1</f></c><c r=\"E1\" t=\"d\"><f>A1+1</f><v>2024-07-02</v></c>"
        "</row>";
    out.push_back({"ISO 8601 dates",
                   one_sheet(dated),
                   {"Sheet1!A1 45474", "Sheet1!B1 45474.75", "Sheet1!C1 0.25",
                    "Sheet1!D1 =B1-A1+C1 -> 1", "Sheet1!E1 =A1+1 -> 45475"}});
    {
        // The 1904 date system counts from a day 1462 days later, so 45474 becomes 44012. D1 stays
        // 1, because it holds a difference of dates and a time. Both the workbook and the sheet
        // part use the strict namespace here.
        Package strict = one_sheet(dated, kStrict);
        strict.workbook_before = "<workbookPr date1904=\"1\"/>";
        out.push_back({"ISO 8601 dates, strict and 1904",
                       std::move(strict),
                       {"Sheet1!A1 44012", "Sheet1!B1 44012.75", "Sheet1!C1 0.25",
                        "Sheet1!D1 =B1-A1+C1 -> 1", "Sheet1!E1 =A1+1 -> 44013"}});
    }
    {
        Package package = one_sheet(
            "<row r=\"1\"><c r=\"A1\"><v>3</v></c>"
            "<c r=\"B1\"><f>A1*3</f><v>9</v></c></row>");
        package.renamed["xl/worksheets/sheet1.xml"] = "xl\\worksheets\\sheet1.xml";
        package.renamed["xl/_rels/workbook.xml.rels"] = "xl\\_rels\\workbook.xml.rels";
        // The sheet and the workbook's relationships are stored under names with backslashes,
        // while the references to them use slashes. If the two were not matched, the sheet could
        // not be found.
        out.push_back({"entry names with backslashes",
                       std::move(package),
                       {"Sheet1!A1 3", "Sheet1!B1 =A1*3 -> 9"}});
    }
    // The flag appears on a plain formula as "true" and on an array formula as "1", the two
    // spellings of a true XML boolean. Neither may change the result: 4 + 1 = 5 and 4 * 2 = 8.
    out.push_back(
        {"always-calculated array flag",
         one_sheet("<row r=\"1\"><c r=\"A1\"><v>4</v></c><c r=\"B1\"><f aca=\"true\">A1+1</f>"
                   "<v>5</v></c><c r=\"C1\"><f t=\"array\" ref=\"C1\" aca=\"1\">A1*2</f></c>"
                   "</row>"),
         {"Sheet1!A1 4", "Sheet1!B1 =A1+1 -> 5", "Sheet1!C1 =A1*2 -> 8"}});
    {
        Package package = one_sheet(
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Key</t></is></c>"
            "<c r=\"B1\" t=\"inlineStr\"><is><t>Amount</t></is></c></row>"
            "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>10</v></c></row>"
            "<row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\"><v>20</v></c>"
            "<c r=\"D3\"><f>SUM(Sales[Amount])</f></c></row>");
        // The table covers A1:B3, but its sort condition refers to D2:D3. The table must still
        // open and be usable: SUM(Sales[Amount]) in D3 adds 10 and 20. The column names repeat the
        // header cells A1 and B1.
        add_table(package, "id=\"1\" name=\"Sales\" displayName=\"Sales\" ref=\"A1:B3\"",
                  "<autoFilter ref=\"A1:B3\"/><sortState ref=\"A2:B3\"><sortCondition "
                  "ref=\"D2:D3\"/></sortState><tableColumns count=\"2\"><tableColumn id=\"1\" "
                  "name=\"Key\"/><tableColumn id=\"2\" name=\"Amount\"/></tableColumns>");
        out.push_back({"table sort state outside the table",
                       std::move(package),
                       {"Sheet1!A1 \"Key\"", "Sheet1!B1 \"Amount\"", "Sheet1!A2 1", "Sheet1!B2 10",
                        "Sheet1!A3 2", "Sheet1!B3 20", "Sheet1!D3 =SUM(Sales[Amount]) -> 30"}});
    }
    {
        // Formula text as the desktop program writes it.
        Package package;
        package.sheets = {{"Sheet1", "worksheet", "worksheets/sheet1.xml"},
                          {"Defines", "worksheet", "worksheets/sheet2.xml"}};
        // Writes a header as an inline string. The preserve attribute keeps the trailing space of
        // "g ", which is part of the column's name.
        auto header = [](const char* cell, const char* text) {
            return std::string("<c r=\"") + cell + "\" t=\"inlineStr\"><is><t xml:space=\"" +
                   "preserve\">" + text + "</t></is></c>";
        };
        package.parts["xl/worksheets/sheet1.xml"] =
            worksheet("<row r=\"1\">" + header("A1", "a_b") + header("B1", "c.d") +
                      header("C1", "e[f]") + header("D1", "g ") +
                      "</row><row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c>"
                      "<c r=\"C2\"><v>3</v></c><c r=\"D2\"><v>4</v></c></row>"
                      "<row r=\"4\"><c r=\"A4\"><f>SUM(T[a_b])</f></c>"
                      "<c r=\"B4\"><f>SUM(T[c.d])</f></c><c r=\"C4\"><f>SUM(T[e'[f']])</f></c>"
                      "<c r=\"D4\"><f>SUM(T[g ])</f></c><c r=\"E4\"><f>Sheet1!#REF!</f></c>"
                      "<c r=\"F4\"><f>Broken</f></c><c r=\"G4\"><f>Defines!NR_To_A1</f></c>"
                      "<c r=\"H4\"><f>_xlfn.CONCAT(\"x\",\"y\")</f></c>"
                      "<c r=\"I4\"><f>_xlfn.FORMULATEXT(H4)</f></c></row>");
        package.parts["xl/worksheets/sheet2.xml"] =
            worksheet("<row r=\"1\"><c r=\"A1\"><v>7</v></c></row>");
        // The column names equal the header texts of row 1, including the brackets and the
        // trailing space. In a formula the brackets are escaped by an apostrophe, so column e[f]
        // is written T[e'[f']].
        add_table(package, "id=\"1\" name=\"T\" displayName=\"T\" ref=\"A1:D2\"",
                  "<tableColumns count=\"4\"><tableColumn id=\"1\" name=\"a_b\"/>"
                  "<tableColumn id=\"2\" name=\"c.d\"/><tableColumn id=\"3\" name=\"e[f]\"/>"
                  "<tableColumn id=\"4\" name=\"g \"/></tableColumns>");
        package.workbook_inner =
            "<definedNames><definedName name=\"Broken\">Sheet1!#REF!</definedName>"
            "<definedName name=\"NR_To_A1\" localSheetId=\"1\">Defines!$A$1</definedName>"
            "</definedNames>";
        // The table has one data row, so the four sums are 1, 2, 3 and 4. E4 holds a broken
        // reference itself, F4 reaches one through a name. The name in G4 is scoped to index 1,
        // the sheet Defines, and leads to its 7. The _xlfn. prefix stays in the formula text of
        // H4, whereas FORMULATEXT in I4 shows that formula without it.
        out.push_back(
            {"formula text of the desktop program",
             std::move(package),
             {"Sheet1!A1 \"a_b\"", "Sheet1!B1 \"c.d\"", "Sheet1!C1 \"e[f]\"", "Sheet1!D1 \"g \"",
              "Sheet1!A2 1", "Sheet1!B2 2", "Sheet1!C2 3", "Sheet1!D2 4",
              "Sheet1!A4 =SUM(T[a_b]) -> 1", "Sheet1!B4 =SUM(T[c.d]) -> 2",
              "Sheet1!C4 =SUM(T[e'[f']]) -> 3", "Sheet1!D4 =SUM(T[g ]) -> 4",
              "Sheet1!E4 =Sheet1!#REF! -> #REF!", "Sheet1!F4 =Broken -> #REF!",
              "Sheet1!G4 =Defines!NR_To_A1 -> 7", "Sheet1!H4 =_xlfn.CONCAT(\"x\",\"y\") -> \"xy\"",
              "Sheet1!I4 =_xlfn.FORMULATEXT(H4) -> \"=CONCAT(\"x\",\"y\")\"", "Defines!A1 7"}});
    }
    return out;
}

// Each case is opened, saved in two ways and reopened, and all three openings must give the same
// list. A failed ASSERT ends the whole test and with it the remaining cases; a differing list is
// only recorded and the loop goes on.
TEST(ForeignPackages, OpenCalculateSaveBothWaysAndReopenWithTheSameValues) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Built once, so both sessions below start from the same bytes.
        const auto bytes = c.package.bytes();
        auto opened = open_calculated(bytes);
        ASSERT_TRUE(opened) << opened.error().code << " " << opened.error().message << " "
                            << opened.error().details.detail.value_or("");
        EXPECT_EQ(cells_of(*opened), c.cells);

        auto patched = package_to_bytes(*opened, false, false);
        ASSERT_TRUE(patched) << patched.error().code << " " << patched.error().message << " "
                             << patched.error().details.detail.value_or("");
        // A second session from the same bytes, so that changing its draft leaves the session
        // saved above untouched.
        auto canonical_state = open_calculated(bytes);
        ASSERT_TRUE(canonical_state);
        // With no source document there is no package to patch, so the save has to write all parts
        // itself.
        canonical_state->session.draft.source_document = nullptr;
        auto canonical = package_to_bytes(*canonical_state, false, false);
        ASSERT_TRUE(canonical) << canonical.error().code << " " << canonical.error().message << " "
                               << canonical.error().details.detail.value_or("");

        // Goes over pointers, which avoids copying the saved bytes and lets the next line tell the
        // two apart by address.
        for (const auto* saved : {&patched->bytes, &canonical->bytes}) {
            const char* how = saved == &patched->bytes ? "patched" : "canonical";
            auto reopened = open_calculated(*saved);
            ASSERT_TRUE(reopened) << how << ": " << reopened.error().code << " "
                                  << reopened.error().details.detail.value_or("");
            EXPECT_EQ(cells_of(*reopened), c.cells) << how;
            // Gives nothing when Python or openpyxl is missing, and the check is then skipped
            // instead of failing.
            if (auto view = openpyxl_view(*saved)) {
                // Only the word is checked and not the number of sheets after it.
                EXPECT_TRUE(view->starts_with("opened ")) << how << ": " << *view;
            }
        }
    }
}

}  // namespace
}  // namespace gridmint::interop::service
