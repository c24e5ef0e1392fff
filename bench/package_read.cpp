// Reading a whole package from bytes into a model: one sheet of 1,000,000 numeric cells,
// one of 1,000,000 shared-string cells naming 10,000 distinct strings, and one of 200,000
// rows holding a number and four formulas with cached values. The packages
// are generated in memory once; each iteration is open-to-model. Reports archive MB/s
// (bytes_per_second) and cells/s (items_per_second).

#include <benchmark/benchmark.h>

#include "xlsx/reader/package_reader.hpp"
#include "xlsx/reader/shared_formula.hpp"
#include "xlsx/write/zip_writer.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace gridmint::xlsx;

// 50,000 rows of 20 columns give the 1,000,000 cells of the numeric and the shared-string sheet.
// The formula sheet has its own row count.
constexpr std::uint32_t ROWS = 50000;
constexpr std::uint32_t COLUMNS = 20;
// Also the modulus of the cell indices in worksheet(), so each string is named by 1,000,000 /
// 10,000 = 100 cells.
constexpr std::uint32_t DISTINCT_STRINGS = 10000;

// Rows and columns count from 1, and the letters go in before the row number: row 3, column 2
// gives "B3".
std::string cell_ref(std::uint32_t row, std::uint32_t column) {
    std::string out;
    reader::append_column_letters(out, column);
    out += std::to_string(row);
    return out;
}

enum class SheetKind { Numeric, SharedStrings, Formulas };

// Five cells a row make 200,000 x 5 = 1,000,000 cells, as many as in the other two sheets, so the
// cells/s of the three benchmarks compare directly.
constexpr std::uint32_t FORMULA_ROWS = 200000;

// A number in A and four formulas over it, the third written with an entity reference.
std::string formula_rows() {
    std::string xml;
    for (std::uint32_t r = 1; r <= FORMULA_ROWS; ++r) {
        const std::string n = std::to_string(r);
        xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c>";
        // The cached values of B and C are what their formulas give: row 5 stores 10 for A5*2 and
        // 15 for B5+A5.
        xml += "<c r=\"B" + n + "\"><f>A" + n + "*2</f><v>" + std::to_string(2 * r) + "</v></c>";
        xml += "<c r=\"C" + n + "\"><f>B" + n + "+A" + n + "</f><v>" + std::to_string(3 * r) +
               "</v></c>";
        // The condition splits the sheet in half: rows up to 100000 refer to B, the later ones to
        // C.
        xml +=
            "<c r=\"D" + n + "\"><f>IF(A" + n + "&gt;100000,C" + n + ",B" + n + ")</f><v>0</v></c>";
        xml += "<c r=\"E" + n + "\"><f>SUM(B" + n + ":D" + n + ")</f><v>0</v></c></row>";
    }
    return xml;
}

std::string worksheet(SheetKind kind) {
    std::string xml =
        "<worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    // The formula sheet shares only the opening and closing tags; ROWS and COLUMNS play no part in
    // it.
    if (kind == SheetKind::Formulas) return xml + formula_rows() + "</sheetData></worksheet>";
    const bool shared_strings = kind == SheetKind::SharedStrings;
    std::uint64_t n = 0;
    for (std::uint32_t r = 1; r <= ROWS; ++r) {
        xml += "<row r=\"" + std::to_string(r) + "\">";
        // n runs on across rows, so it equals (r - 1) * 20 + (c - 1): A2 has n = 20, which is
        // written as the number 25.000000 or as string index 20. Index 9999 falls on T500, and
        // A501 starts again at 0.
        for (std::uint32_t c = 1; c <= COLUMNS; ++c, ++n) {
            xml += "<c r=\"" + cell_ref(r, c) + "\"";
            if (shared_strings)
                xml += " t=\"s\"><v>" + std::to_string(n % DISTINCT_STRINGS) + "</v></c>";
            else
                xml += "><v>" + std::to_string(static_cast<double>(n) * 1.25) + "</v></c>";
        }
        xml += "</row>";
    }
    return xml + "</sheetData></worksheet>";
}

// Every kind gets the same parts around its sheet, the shared strings included, even where no cell
// refers to them. One set of content types and relationships therefore fits all three, and the
// string table counts towards each archive's size.
std::vector<unsigned char> package(SheetKind kind) {
    std::string types =
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">"
        "<Override PartName=\"/xl/sharedStrings.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/></Types>";
    std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
    // Targets here are relative to xl/, the folder of the workbook part. The sheet element below
    // names rId1, so the two ids must stay in step.
    std::string workbook_rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
    std::string workbook =
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    // A cell names a string by its zero-based position in this table, so the order of the entries
    // matters: index 0 is "item 0".
    std::string sst = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    for (std::uint32_t i = 0; i < DISTINCT_STRINGS; ++i)
        sst += "<si><t>item " + std::to_string(i) + "</t></si>";
    sst += "</sst>";

    write::ZipWriter zip;
    write::ZipEntryOptions options;
    options.method = write::ZipCompression::Deflated;
    const std::pair<const char*, std::string> entries[] = {
        {"[Content_Types].xml", types}, {"_rels/.rels", rels},
        {"xl/workbook.xml", workbook},  {"xl/_rels/workbook.xml.rels", workbook_rels},
        {"xl/sharedStrings.xml", sst},  {"xl/worksheets/sheet1.xml", worksheet(kind)},
    };
    for (const auto& [name, data] : entries) {
        // An entry must be open before its data is written; the short circuit skips the write when
        // opening failed.
        if (!zip.start_entry(name, options) || !zip.write(std::string_view(data)))
            throw std::runtime_error("bench package could not be written");
    }
    auto bytes = std::move(zip).finish();
    if (!bytes) throw std::runtime_error("bench package could not be finished");
    // Dereferencing gives an lvalue, so without the move the whole archive would be copied on
    // return.
    return std::move(*bytes);
}

// The first call builds all three packages, whichever kind it was asked for, but does so before
// the timed loop.
void read_package(benchmark::State& state, SheetKind kind) {
    // Made once per process, so that repetitions and profiles measure reading alone.
    static const std::vector<unsigned char> numeric = package(SheetKind::Numeric);
    static const std::vector<unsigned char> strings = package(SheetKind::SharedStrings);
    static const std::vector<unsigned char> formulas = package(SheetKind::Formulas);
    const std::vector<unsigned char>& bytes = kind == SheetKind::Numeric         ? numeric
                                              : kind == SheetKind::SharedStrings ? strings
                                                                                 : formulas;
    for (auto _ : state) {
        // The result lives for one iteration, so destroying the model is timed along with reading
        // it.
        auto opened = reader::read_workbook_archive(bytes, reader::XlsxReadLimits{});
        if (!opened) {
            // SkipWithError only marks the run as failed; leaving the loop takes the explicit
            // break.
            state.SkipWithError(opened.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(opened->model.sheets()[0].cell_count());
    }
    // One operand is widened first so that the product is computed in 64 bits.
    const std::int64_t cells =
        kind == SheetKind::Formulas ? std::int64_t{FORMULA_ROWS} * 5 : std::int64_t{ROWS} * COLUMNS;
    // The size is that of the deflated archive, so the byte rate counts compressed bytes, not the
    // XML they expand to.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * cells);
    state.counters["archive_bytes"] = static_cast<double>(bytes.size());
}

void BM_ReadNumericCells(benchmark::State& state) {
    read_package(state, SheetKind::Numeric);
}
void BM_ReadSharedStringCells(benchmark::State& state) {
    read_package(state, SheetKind::SharedStrings);
}
void BM_ReadFormulaCells(benchmark::State& state) {
    read_package(state, SheetKind::Formulas);
}

// No iteration count is fixed, so the library may call each function several times while it
// settles on one; the static packages spare those calls the generation.
BENCHMARK(BM_ReadNumericCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSharedStringCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFormulaCells)->Unit(benchmark::kMillisecond);

}  // namespace
