// libFuzzer target: the pull parser and the package-part readers over arbitrary bytes.
// Every input must end in an event stream or a typed error, within the limits.

#include "xlsx/package/content_types.hpp"
#include "xlsx/package/relationships.hpp"
#include "xlsx/package/xml_pull_parser.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace gridmint::xlsx;

// Runs the same bytes through the parser's event loop and then, however that ended, through the
// content-types, relationships, part-name and target readers. One context supplies the parser's
// options and follows element nesting from event to event. Results are dropped, so only a crash, a
// sanitizer report or a libFuzzer limit counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    reader::XlsxReadLimits limits;
    // Low enough for short inputs to pass: 65 nested one-letter start tags take just 195 bytes.
    limits.max_xml_depth = 64;
    limits.max_xml_attributes = 32;

    // The namespace-aware reading loop, decoding everything it meets.
    reader::PartReadContext context{"fuzz.xml", 0, limits, reader::XlsxReadErrorKind::InvalidXml};
    package::XmlPullParser parser(input, context.parser_options());
    reader::AttributeList attributes;
    std::string scratch;
    for (;;) {
        auto event = parser.next();
        // The failure test must come first, since a failed result holds no event to read a kind
        // from.
        if (!event || event->kind == package::XmlEventKind::Eof) break;
        bool stop = false;
        switch (event->kind) {
            case package::XmlEventKind::StartElement:
                // Attributes are read only once the context has accepted the new depth;
                // leave_element in the EndElement case is the counterpart.
                stop = !context.enter_start_element() ||
                       !reader::read_element_attributes(parser, context, attributes);
                if (!stop)
                    (void)reader::element_in_namespace(event->name, parser,
                                                       reader::kSpreadsheetMainNamespace, context);
                break;
            case package::XmlEventKind::EmptyElement:
                stop = !context.check_empty_element() ||
                       !reader::read_element_attributes(parser, context, attributes);
                break;
            case package::XmlEventKind::EndElement:
                context.leave_element();
                break;
            case package::XmlEventKind::Text:
            case package::XmlEventKind::CData:
                stop = !reader::decode_text(event->content, context, scratch);
                break;
            case package::XmlEventKind::Reference:
                stop = !reader::resolve_entity_reference(event->name, context, scratch);
                break;
            // A rejected declaration or processing instruction does not set stop, so the events
            // after it are still exercised.
            case package::XmlEventKind::Declaration:
                (void)reader::check_xml_declaration(parser, *event, context);
                break;
            case package::XmlEventKind::ProcessingInstruction:
                (void)reader::check_processing_instruction(*event, context);
                break;
            default:
                break;
        }
        // A break inside the switch leaves only the switch, hence the flag.
        if (stop) break;
    }

    // The two package-part grammars.
    (void)package::read_content_types(input, package::kContentTypesPartName, limits);
    // Both names are constants, so only the relationships XML and the target text vary.
    auto rels = package::part_name_from_entry("xl/_rels/workbook.xml.rels");
    auto owner = package::part_name_from_entry("xl/workbook.xml");
    (void)package::read_relationships(input, *rels, *owner, limits);
    (void)package::part_name_from_entry(input);
    (void)package::resolve_relationship_target(*owner, input);
    // Rejected input also returns 0, which lets libFuzzer keep it in the corpus.
    return 0;
}
