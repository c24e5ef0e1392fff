// Tokenising worksheet XML: the pull parser over a generated sheet of numeric and
// shared-string cells, with the attribute decoding a cell reader does per cell.

#include "xlsx/package/xml_pull_parser.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace gridmint::xlsx::package;

// Generates worksheet XML in memory once, then times pulling it through the parser to the end.
// Each row has four cells: a number, a shared-string index, a styled number and a formula with its
// value; row 2 holds 2.500000, 2, 14 and A2*2 with 5.000000. For start and empty elements the
// attributes are decoded too, and throughput is reported in bytes of XML.
std::string worksheet(int rows) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships\"><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        const std::string row = std::to_string(r);
        xml += "<row r=\"" + row + "\" spans=\"1:4\">";
        xml += "<c r=\"A" + row + "\"><v>" + std::to_string(r * 1.25) + "</v></c>";
        xml += "<c r=\"B" + row + "\" t=\"s\"><v>" + std::to_string(r % 977) + "</v></c>";
        xml += "<c r=\"C" + row + "\" s=\"3\"><v>" + std::to_string(r * 7) + "</v></c>";
        xml +=
            "<c r=\"D" + row + "\"><f>A" + row + "*2</f><v>" + std::to_string(r * 2.5) + "</v></c>";
        xml += "</row>";
    }
    return xml + "</sheetData></worksheet>";
}

void BM_TokeniseWorksheet(benchmark::State& state) {
    const std::string xml = worksheet(static_cast<int>(state.range(0)));
    std::size_t events = 0;
    for (auto _ : state) {
        // A parser moves forward through its input, so each round needs a new one; the text itself
        // is reused.
        XmlPullParser parser(xml);
        std::string scratch;
        for (;;) {
            auto event = parser.next();
            // A failed read ends the loop just as the end of input does.
            if (!event || event->kind == XmlEventKind::Eof) break;
            if (event->kind == XmlEventKind::StartElement ||
                event->kind == XmlEventKind::EmptyElement) {
                // The attributes belong to the element just returned, so they are read before the
                // next event is pulled. One scratch string serves every decode in the round.
                for (const XmlAttribute& attribute : parser.attributes()) {
                    auto value = decode_attribute_value(attribute.raw_value, scratch);
                    benchmark::DoNotOptimize(value);
                }
            }
            ++events;
        }
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(xml.size()));
}
BENCHMARK(BM_TokeniseWorksheet)->Arg(100000);

}  // namespace
