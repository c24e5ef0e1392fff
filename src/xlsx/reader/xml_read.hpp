#pragma once

// What every XML part reader shares: the reading context (part name, depth, limits,
// error kind), the depth rule, attribute reading and lookup, the namespace test for
// elements, markup compatibility, text and reference decoding, the declaration and
// processing-instruction checks, the end-of-document check; and the event loop of the two
// package parts ("[Content_Types].xml" and relationship parts), which take attributes by
// raw name and match elements by namespace and local name.

#include "xlsx/package/xml_pull_parser.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

inline constexpr std::string_view kSpreadsheetMainNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kStrictSpreadsheetMainNamespace =
    "http://purl.oclc.org/ooxml/spreadsheetml/main";

struct PartReadContext {
    std::string source_id;
    std::uint64_t depth = 0;
    XlsxReadLimits limits;
    XlsxReadErrorKind error_kind = XlsxReadErrorKind::InvalidXml;

    // An error of the context's kind carrying its source id.
    XlsxReadError error() const;
    XlsxReadError error(XlsxReadErrorKind kind) const;

    // Parser settings of the namespace-aware readers: comments checked, attributes
    // parsed up to the attribute limit.
    package::XmlParserOptions parser_options() const;

    // The depth rule: a start element raises the depth (saturating) and an empty
    // element is checked at depth + 1 without changing it; beyond field 6 fails with
    // XmlDepthExceeded. An end element lowers the depth; at 0 it is left to the caller.
    std::expected<void, XlsxReadError> enter_start_element();
    std::expected<void, XlsxReadError> check_empty_element() const;
    void leave_element() {
        if (depth > 0) --depth;
    }
};

// An element's name split at its first ":".
struct QualifiedName {
    std::string_view prefix;
    std::string_view local_name;
};
QualifiedName split_qualified_name(std::string_view name);

// One attribute of an element as the namespace-aware readers see it. Views point into
// the package part's bytes or into the list's own storage; they live until the list is refilled.
struct AttributeEntry {
    std::string_view local_name;
    std::string_view value;
    std::optional<std::string_view> namespace_uri;
};

// A reusable list of an element's attributes (namespace declarations excluded).
class AttributeList {
public:
    std::span<const AttributeEntry> entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    const AttributeEntry& operator[](std::size_t i) const { return entries_[i]; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    friend std::expected<void, XlsxReadError> read_element_attributes(const package::XmlPullParser&,
                                                                      const PartReadContext&,
                                                                      AttributeList&);
    std::string* scratch();
    std::vector<AttributeEntry> entries_;
    std::vector<std::unique_ptr<std::string>> storage_;
    std::size_t storage_used_ = 0;
};

// Reads the attributes of the parser's current start or empty element into `out`.
std::expected<void, XlsxReadError> read_element_attributes(const package::XmlPullParser& parser,
                                                           const PartReadContext& context,
                                                           AttributeList& out);

// The value of the first attribute without a namespace whose local name is `name`.
std::optional<std::string_view> find_attribute(const AttributeList& attributes,
                                               std::string_view name);

// Whether an element is in the expected namespace (the strict SpreadsheetML main
// namespace counts as the transitional one). An unbound prefix fails, its detail the
// prefix.
std::expected<bool, XlsxReadError> element_in_namespace(std::string_view qualified_name,
                                                        const package::XmlPullParser& parser,
                                                        std::string_view expected_uri,
                                                        const PartReadContext& context);

// Markup compatibility over the events of a SpreadsheetML part: an mc:AlternateContent is
// read as the content of its first mc:Choice whose Requires prefixes all name namespaces
// these readers understand, else as that of its mc:Fallback, else as nothing. The wrapper
// elements themselves never reach the reader, and the branches not taken are passed over
// whole (their nesting still bounded by the depth limit), so a part reads as if the chosen
// content stood in the wrapper's place. A parser error becomes the context's error.
class MarkupCompatibility {
public:
    std::expected<package::XmlEvent, XlsxReadError> next(package::XmlPullParser& parser,
                                                         const PartReadContext& context);
    // Whether any mc:AlternateContent was met so far.
    bool seen() const { return seen_; }
    // Whether the last event came from inside an mc:AlternateContent.
    bool inside() const { return !wrappers_.empty(); }

private:
    struct Wrapper {
        std::size_t level;  // of the element, the root at 1
        bool branch;        // a Choice or Fallback being read, else the AlternateContent
        bool chosen;        // AlternateContent: a branch was taken
    };
    std::expected<void, XlsxReadError> pass_over(package::XmlPullParser& parser,
                                                 const PartReadContext& context, std::size_t level);
    std::vector<Wrapper> wrappers_;
    bool seen_ = false;
};

// Text or CDATA content, UTF-8 checked with line ends normalised; a view of the input
// or of `scratch`.
std::expected<std::string_view, XlsxReadError> decode_text(std::string_view content,
                                                           const PartReadContext& context,
                                                           std::string& scratch);

// The text an entity or character reference in content stands for (the body between
// "&" and ";"), written to `scratch`.
std::expected<std::string_view, XlsxReadError> resolve_entity_reference(
    std::string_view body, const PartReadContext& context, std::string& scratch,
    std::uint64_t offset = 0);

std::expected<void, XlsxReadError> check_xml_declaration(const package::XmlPullParser& parser,
                                                         const package::XmlEvent& declaration,
                                                         const PartReadContext& context);

std::expected<void, XlsxReadError> check_processing_instruction(
    const package::XmlEvent& instruction, const PartReadContext& context);

XlsxReadError part_error(XlsxReadErrorKind kind, std::string_view source_id);

std::expected<void, XlsxReadError> check_document_end(const PartReadContext& context,
                                                      bool root_seen);

// The package family. Attributes by raw name, values normalised.
using AttributeMap = std::map<std::string, std::string, std::less<>>;

std::expected<AttributeMap, XlsxReadError> read_attribute_map(const package::XmlPullParser& parser,
                                                              std::uint64_t limit,
                                                              std::string_view source_id);

// Takes the value of `name` out of the map; a missing or empty one fails with
// InvalidXml and "missing attribute <name>" or "empty attribute <name>".
std::expected<std::string, XlsxReadError> required_attribute(AttributeMap& attributes,
                                                             std::string_view name,
                                                             std::string_view source_id);

std::expected<void, XlsxReadError> check_package_root(std::string_view qualified_name,
                                                      const package::XmlPullParser& parser,
                                                      std::string_view local_name,
                                                      std::string_view namespace_uri,
                                                      std::string_view source_id);

// Handles one element at depth 2: its local name and its attribute map.
using PackageEntryHandler =
    std::function<std::expected<void, XlsxReadError>(std::string_view, AttributeMap&)>;

std::expected<void, XlsxReadError> read_package_xml(
    std::string_view bytes, std::string_view source_id, const XlsxReadLimits& limits,
    std::string_view root_local_name, std::string_view root_namespace,
    const PackageEntryHandler& handle_entry, XlsxReadErrorKind incomplete_kind);

}  // namespace gridmint::xlsx::reader
