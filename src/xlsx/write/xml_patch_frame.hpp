#pragma once

// The streaming frame shared by every patcher of a source package part (tables, styles,
// worksheet cells and results, panes, relationships, content types, the calculation chain,
// the workbook part). A patcher never builds a tree: it pulls the package part's events one by one
// and writes each back with the bytes it had, except the few elements it owns, which it
// rewrites, drops or inserts. The frame gives it:
//
// - the loop: `XmlPatchFrame::open` checks the source size before anything is read, `next`
//   returns the next event with the depth already counted and checked against
//   `max_xml_depth`, and `finish` checks the output size and hands the bytes over;
// - skip mode, which drops an element's content and end tag while still counting depth;
// - unchanged copying: every event is appended as its raw source bytes, except an end tag,
//   which is rebuilt as "</" name ">" (white space before its ">" is dropped). A leading
//   byte-order mark is consumed by the reader and not written;
// - attribute lookups that decode values, the number rule of unsigned attributes, the
//   SpreadsheetML namespace test, local names and the naming of inserted elements;
// - the tag builder for rebuilt and inserted tags, with the two escaping modes the
//   patchers use for values they supply: `PatchEscape::XmlText` (the writer's own escaper
//   with its XML 1.0 character check; tab, line feed and carriage return become character
//   references in attributes) and `PatchEscape::PredefinedEntities` (exactly the five
//   predefined entities, nothing else changed, never fails);
// - the builders of the errors patchers share. Every error carries the package part name as its
//   source id; source XML that cannot be read is InvalidGeneratedXml with the reader's
//   error as the cause, like XML the writer itself got wrong.
//
// Depth: the root element is at level 1. At a start tag `depth()` is its level; at an
// empty-element tag `depth()` is the number of open elements (its level is one more); at
// an end tag `depth()` is still the level of the element it closes (the frame lowers the
// depth when the next event is read). `level()` gives the level of any element event.
//
// Copied source attributes keep their raw value bytes between double quotes. A value the
// source quoted with apostrophes may hold a double quote; it is written as "&quot;", so a
// rebuilt tag can never gain attributes the source did not have.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "xlsx/package/xml_pull_parser.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/xml_escape.hpp"

namespace gridmint::xlsx::write {

using package::XmlAttribute;
using package::XmlEvent;
using package::XmlEventKind;

// The two limits a patch run reads.
struct PatchLimits {
    std::uint64_t max_rewritten_xml_bytes = XlsxWriteLimits{}.max_rewritten_xml_bytes;
    std::uint64_t max_xml_depth = XlsxWriteLimits{}.max_xml_depth;

    static PatchLimits from(const XlsxWriteLimits& limits) {
        return {limits.max_rewritten_xml_bytes, limits.max_xml_depth};
    }
};

// How a value that a patcher supplies is escaped.
enum class PatchEscape : std::uint8_t {
    XmlText,             // append_escaped_xml: XML 1.0 check, attribute or element mode
    PredefinedEntities,  // "<", ">", "&", "'" and '"' as the five entity references
};

// The cause of a tag whose attribute list is too long to be walked in full: the reader
// parses a bounded number of attributes per element, and a patcher that must read or
// rebuild a tag refuses one whose list was cut rather than lose attributes.
struct TruncatedAttributeListError {
    std::string text() const { return "element carries more attributes than can be rewritten"; }
};

// A start or empty-element tag as a patcher sees it: views into the source, valid until
// the next event is read (or as long as the owner of a `StandaloneTag`).
struct PatchTag {
    std::string_view name;
    std::span<const XmlAttribute> attributes;
    bool attributes_cut = false;  // more attributes followed than the reader parsed
    bool empty = false;
    std::string_view raw;  // "<" ... ">" or "/>"
};

// ---- Errors ---------------------------------------------------------------------------

// ResourceLimitExceeded, detail "key: value > limit" (the caller has compared).
XlsxWriteError limit_exceeded_error(std::string_view part_name, std::string_view limit_name,
                                    std::uint64_t value, std::uint64_t limit);
// The same for max_rewritten_xml_bytes.
XlsxWriteError rewritten_size_error(std::string_view part_name, std::uint64_t value,
                                    std::uint64_t limit);
// Nothing when value <= limit, else the limit error of max_xml_depth.
WriteResult<void> check_xml_depth(std::uint64_t value, std::uint64_t limit,
                                  std::string_view part_name);
// InvalidGeneratedXml with the text as detail.
XlsxWriteError invalid_xml_error(std::string_view part_name, std::string_view text);
// InvalidGeneratedXml with the detail "text: value".
XlsxWriteError invalid_xml_value_error(std::string_view part_name, std::string_view text,
                                       std::string_view value);
// UnsupportedPreservation, "source table XML does not match the stable table model".
XlsxWriteError table_model_mismatch_error(std::string_view part_name);
// InvalidGeneratedXml, "workbook contains duplicate calculation-chain relationships".
XlsxWriteError duplicate_calc_chain_error(std::string_view part_name);

// InvalidGeneratedXml with no detail and a lower-layer cause.
template <WriteCauseError E>
XlsxWriteError invalid_xml_cause(std::string_view part_name, E cause) {
    return XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
        .with_source_id(part_name)
        .with_cause(std::move(cause));
}

// Sets the package part name as source id when the error has none (errors of shared helpers such
// as the escaper are built without one).
XlsxWriteError with_part_name(XlsxWriteError error, std::string_view part_name);

// ---- Names ----------------------------------------------------------------------------

// The qualified name after its first ":", or the whole name.
std::string_view local_name(std::string_view qualified_name);
// The reference name up to and including its last ":", then the local name:
// (x:sheetData, row) gives x:row, (a:b:c, d) gives a:b:d, (Relationships, Relationship)
// gives Relationship.
std::string name_with_same_prefix(std::string_view reference_name, std::string_view local);
// The bytes when they are valid UTF-8, else InvalidGeneratedXml with the decoding error.
WriteResult<std::string_view> checked_utf8(std::string_view bytes, std::string_view part_name);

// Whether the element name's namespace, in the reader's current scope, is the transitional
// or the strict SpreadsheetML main namespace. An unprefixed name takes the default
// namespace; an unbound name is never in it. Never fails.
bool is_spreadsheetml_main_namespace(const package::XmlPullParser& reader,
                                     std::string_view qualified_name);

// ---- Attributes -----------------------------------------------------------------------

// The first attribute whose whole qualified name is `name` (x:r is not r), or none. A tag
// whose attribute list was cut fails, since the wanted one may be among the unread.
WriteResult<std::optional<XmlAttribute>> find_attribute(const PatchTag& tag, std::string_view name,
                                                        std::string_view part_name);
// The attribute value with references decoded (and literal white space normalised, as
// XML reads it); an undecodable reference fails with the reader's error as cause.
WriteResult<std::string> decoded_attribute_value(const XmlAttribute& attribute,
                                                 std::string_view part_name);
// The decoded value of a required attribute; when absent, InvalidGeneratedXml with the
// patcher's fixed `missing_text` as detail.
WriteResult<std::string> required_attribute(const PatchTag& tag, std::string_view name,
                                            std::string_view part_name,
                                            std::string_view missing_text);
// An unsigned 32-bit decimal: an optional "+", then ASCII digits only, at most 4294967295;
// anything else fails with the number error as cause.
WriteResult<std::uint32_t> parse_u32_text(std::string_view text, std::string_view part_name);
// required_attribute, then parse_u32_text.
WriteResult<std::uint32_t> required_u32_attribute(const PatchTag& tag, std::string_view name,
                                                  std::string_view part_name,
                                                  std::string_view missing_text);

// Fails when the tag's attribute list cannot be walked in full (see PatchTag).
WriteResult<void> check_whole_attribute_list(const PatchTag& tag, std::string_view part_name);

// ---- Writing --------------------------------------------------------------------------

// Appends one event as it was read: its raw bytes, or "</" name ">" for an end tag.
void write_patch_event(std::string& out, const XmlEvent& event);

// Appends `text` with the five predefined entity references for < > & ' ".
void append_predefined_entities(std::string& out, std::string_view text);

// Appends an escaped value in the given mode; XmlText uses `text_mode` and fails on a
// character XML 1.0 cannot carry (with the package part name as source id).
WriteResult<void> append_patch_value(std::string& out, std::string_view value, PatchEscape escape,
                                     EscapeMode text_mode, std::string_view part_name);

// Builds one tag into an output buffer: "<" name, then each attribute as one space, the
// name, "=" and the value between double quotes, then ">" or "/>". The name is checked
// for UTF-8 by `begin`. On a failure the run ends, so a half-written tag is never used.
class TagBuilder {
public:
    static WriteResult<TagBuilder> begin(std::string& out, std::string_view qualified_name,
                                         std::string_view part_name);

    // A source attribute kept with its raw value bytes ('"' becomes "&quot;").
    void copy(const XmlAttribute& attribute);
    // Every attribute of the tag except those whose whole name is one of `dropped`.
    WriteResult<void> copy_all_except(const PatchTag& tag,
                                      std::initializer_list<std::string_view> dropped);
    // A value that the patcher supplies, escaped in attribute form.
    WriteResult<void> add(std::string_view name, std::string_view value, PatchEscape escape);
    // A value known to need no escaping (numbers, fixed words, A1 references).
    void add_plain(std::string_view name, std::string_view value);
    void add_number(std::string_view name, std::uint64_t value);

    void close_start() { out_->push_back('>'); }
    void close_empty() { out_->append("/>"); }
    void close(bool empty) { empty ? close_empty() : close_start(); }

private:
    TagBuilder(std::string& out, std::string_view part_name) : out_(&out), part_name_(part_name) {}
    std::string* out_;
    std::string_view part_name_;
};

// Appends "</" name ">", the name checked for UTF-8.
WriteResult<void> write_end_tag(std::string& out, std::string_view qualified_name,
                                std::string_view part_name);
// Appends a start tag, the escaped text and the end tag; nothing for an absent text.
WriteResult<void> write_text_element(std::string& out, std::string_view qualified_name,
                                     const std::optional<std::string_view>& text,
                                     PatchEscape escape, std::string_view part_name);

// ---- The loop -------------------------------------------------------------------------

// One patch run over one part. Move-only; views into `source` stay valid while it lives.
class XmlPatchFrame {
public:
    // Fails before reading when the source is longer than max_rewritten_xml_bytes.
    static WriteResult<XmlPatchFrame> open(std::string_view source, std::string_view part_name,
                                           PatchLimits limits);

    // The next event that skip mode does not drop, with the depth counted and checked.
    // A read failure, an end tag with no element open, or input that ends inside an
    // element is InvalidGeneratedXml with the reader's error as cause. At the end of input
    // the event kind is Eof.
    WriteResult<XmlEvent> next();

    // Start, empty-element and end tags: the element's level (root = 1).
    std::uint64_t level() const;
    std::uint64_t depth() const { return depth_; }

    // The current start or empty-element tag.
    PatchTag tag(const XmlEvent& event) const;
    // The SpreadsheetML namespace test in the scope of the current event.
    bool in_main_namespace(std::string_view qualified_name) const {
        return is_spreadsheetml_main_namespace(reader_, qualified_name);
    }
    const package::XmlPullParser& reader() const { return reader_; }

    // At a start tag: drops everything up to and including its end tag. The depth is
    // still counted and its limit applied to dropped tags.
    void skip_element();

    std::string& output() { return output_; }
    void write(const XmlEvent& event) { write_patch_event(output_, event); }
    std::string_view part_name() const { return part_name_; }

    // The output, unless it is longer than max_rewritten_xml_bytes.
    WriteResult<std::string> finish();

private:
    XmlPatchFrame(std::string_view source, std::string_view part_name, PatchLimits limits);
    WriteResult<XmlEvent> read_one();

    package::XmlPullParser reader_;
    std::string_view part_name_;
    PatchLimits limits_;
    std::string output_;
    std::uint64_t depth_ = 0;
    XmlEventKind last_kind_ = XmlEventKind::Eof;
    bool lower_depth_ = false;  // an end tag was returned; lower the depth on the next read
    std::optional<std::uint64_t> skip_level_;
};

// A tag held apart from its document (the styles patch keeps `xf` entries and rebuilds
// one later): parses the raw bytes of one start or empty-element tag again.
class StandaloneTag {
public:
    static WriteResult<StandaloneTag> parse(std::string_view raw, std::string_view part_name);
    PatchTag tag() const;

private:
    explicit StandaloneTag(std::string_view raw) : reader_(raw) {}
    package::XmlPullParser reader_;
    XmlEvent event_;
};

// Stable texts of the namespaces the frame knows.
inline constexpr std::string_view kSpreadsheetMlTransitionalNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kSpreadsheetMlStrictNamespace =
    "http://purl.oclc.org/ooxml/spreadsheetml/main";

}  // namespace gridmint::xlsx::write
