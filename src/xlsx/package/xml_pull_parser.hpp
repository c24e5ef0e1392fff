#pragma once

// A pull parser for the XML of package parts. It reports one event per construct (start,
// end and empty elements apart; text; CDATA; comments; the XML declaration; processing
// instructions; a document type declaration; each entity or character reference in
// content; the end of input), each with its byte span in the input, so that a later
// writer can copy unchanged events byte for byte. It checks end tags against the open
// element, attribute syntax and duplicate names, and keeps namespace scopes.
//
// It never processes a document type declaration: the event is reported when "<!DOCTYPE"
// is met and the next call fails, so no internal subset is read and no entity is ever
// defined. Only the five predefined entities and character references are understood,
// and nothing external is loaded. Nesting is kept on a heap stack, never by recursion.

#include "xlsx/reader/read_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::package {

enum class XmlEventKind : std::uint8_t {
    StartElement,
    EndElement,
    EmptyElement,
    Text,
    CData,
    Comment,
    Declaration,
    ProcessingInstruction,
    DocType,
    Reference,  // "&name;" or "&#...;" in content; `name` is the text between "&" and ";"
    Eof,
};

// The family of a parser error, and its precise reason.
enum class XmlErrorKind : std::uint8_t {
    Syntax,
    IllFormed,
    Attribute,
    Escape,
    Namespace,
    Encoding
};

#define GRIDMINT_XML_ERROR_CODES(X)                                                      \
    X(UnexpectedEof, Syntax, "unexpected end of input")                                  \
    X(InvalidName, Syntax, "invalid or missing name")                                    \
    X(ExpectedGreaterThan, Syntax, "expected '>'")                                       \
    X(InvalidMarkup, Syntax, "invalid markup after '<!'")                                \
    X(InvalidCharacter, Syntax, "character not allowed in XML")                          \
    X(CDataEndInText, Syntax, "']]>' is not allowed in text")                            \
    X(DoubleHyphenInComment, IllFormed, "'--' is not allowed in a comment")              \
    X(MismatchedEndTag, IllFormed, "end tag does not match the open element")            \
    X(ContentOutsideRoot, IllFormed, "content is not allowed outside the root element")  \
    X(MultipleRoots, IllFormed, "a second root element is not allowed")                  \
    X(MisplacedDeclaration, IllFormed, "the XML declaration must open the document")     \
    X(DocTypeNotProcessed, IllFormed, "document type declarations are not processed")    \
    X(UnsupportedEncoding, Encoding, "only UTF-8 input is read")                         \
    X(InvalidUtf8, Encoding, "input is not valid UTF-8")                                 \
    X(ExpectedEquals, Attribute, "expected '=' after an attribute name")                 \
    X(ExpectedValue, Attribute, "expected an attribute value")                           \
    X(UnquotedValue, Attribute, "attribute value is not quoted")                         \
    X(ExpectedQuote, Attribute, "attribute value has no closing quote")                  \
    X(LessThanInValue, Attribute, "'<' is not allowed in an attribute value")            \
    X(DuplicatedAttribute, Attribute, "attribute name occurs twice on the element")      \
    X(MalformedReference, Escape, "malformed entity or character reference")             \
    X(UnknownEntity, Escape, "reference to an undeclared entity")                        \
    X(InvalidCharacterReference, Escape, "character reference denotes no XML character") \
    X(ReservedPrefix, Namespace, "reserved namespace prefix or URI misused")             \
    X(EmptyNamespaceUri, Namespace, "a prefix cannot be bound to the empty namespace")   \
    X(MissingVersion, Syntax, "XML declaration has no readable version")                 \
    X(UnsupportedVersion, Syntax, "XML version is not supported")

enum class XmlErrorCode : std::uint8_t {
#define GRIDMINT_XML_ERROR_ENUMERATOR(name, kind, message) name,
    GRIDMINT_XML_ERROR_CODES(GRIDMINT_XML_ERROR_ENUMERATOR)
#undef GRIDMINT_XML_ERROR_ENUMERATOR
};

struct XmlError {
    XmlErrorCode code;
    std::uint64_t offset = 0;  // byte offset in the input where the problem was found

    XmlErrorKind kind() const;
    std::string_view message() const;
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const XmlError&, const XmlError&) = default;
};

// One attribute as written: the qualified name and the value before normalisation.
struct XmlAttribute {
    std::string_view name;
    std::string_view raw_value;
};

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::Eof;
    std::uint64_t offset = 0;  // first byte of the event in the input
    std::string_view raw;      // every byte of the event
    // Element: the qualified name. Processing instruction: the target. Reference: the
    // text between "&" and ";". Declaration: "xml". Document type: "DOCTYPE".
    std::string_view name;
    // Text: the bytes as written. CDATA, comment: the inner bytes. Processing
    // instruction: the data after the target. Element, declaration: the attribute list.
    std::string_view content;
};

struct XmlParserOptions {
    // Refuse "--" inside comments.
    bool check_comments = false;
    // Attributes are parsed (and checked) up to this count per element; when more
    // follow, the event is marked as over the limit and the rest is only skipped.
    std::size_t max_attributes = 256;
};

// A namespace prefix's binding in scope; the URI is kept decoded.
struct NamespaceBinding {
    std::string_view prefix;  // empty for the default namespace
    std::string_view uri;     // empty for an undeclared default namespace
    std::unique_ptr<std::string> owned_uri;
};

class XmlPullParser {
public:
    explicit XmlPullParser(std::string_view input, XmlParserOptions options = {});

    // The next event; after an error every later call repeats it. Views stay valid as
    // long as the input; the attribute list until the next call.
    std::expected<XmlEvent, XmlError> next();

    // Attributes of the current start or empty element, or the pseudo-attributes of the
    // declaration, in document order (at most `max_attributes`).
    std::span<const XmlAttribute> attributes() const {
        return {attributes_.data(), attribute_count_};
    }
    // Whether the current element carries more attributes than were parsed.
    bool attributes_over_limit() const { return attributes_over_limit_; }

    // The URI bound to a prefix at the current event (an element's own declarations are
    // in scope for its start, empty and end events). The empty prefix is the default
    // namespace; "xml" is always bound. None when unbound.
    std::optional<std::string_view> resolve_prefix(std::string_view prefix) const;

    // Number of elements open after the current event.
    std::size_t depth() const { return open_.size(); }
    std::string_view input() const { return input_; }

    // The input not yet read (empty after an error); namespace declarations of the last
    // event that went out of scope are dropped first, so resolve_prefix() answers for
    // what follows. A reader that recognises complete, balanced elements at the start of
    // it, written without namespace declarations, comments or references, may consume
    // them with skip() instead of reading their events: the nesting and the scopes are
    // then as they were.
    std::string_view unread();
    void skip(std::size_t bytes) { pos_ += bytes; }

private:
    struct OpenElement {
        std::string_view name;
        std::size_t binding_mark;
    };

    std::expected<XmlEvent, XmlError> fail(XmlErrorCode code, std::size_t offset);
    std::expected<XmlEvent, XmlError> read_markup();
    std::expected<XmlEvent, XmlError> read_text();
    std::expected<XmlEvent, XmlError> read_reference();
    std::expected<XmlEvent, XmlError> read_element(std::size_t start);
    std::expected<XmlEvent, XmlError> read_end_tag(std::size_t start);
    std::expected<XmlEvent, XmlError> read_processing_instruction(std::size_t start);
    std::expected<XmlEvent, XmlError> read_bang(std::size_t start);
    std::optional<XmlError> parse_attributes(std::string_view region, std::size_t region_offset);
    std::optional<XmlError> bind_namespaces(std::size_t element_offset);

    std::string_view input_;
    XmlParserOptions options_;
    std::size_t pos_ = 0;
    std::vector<OpenElement> open_;
    std::vector<NamespaceBinding> bindings_;
    // Slots are reused from element to element; only the first attribute_count_ are live.
    std::vector<XmlAttribute> attributes_;
    std::size_t attribute_count_ = 0;
    // Fields are stored one by one: building a temporary and copying it makes the CPU
    // reload freshly stored halves as one wide value, which stalls on this hot path.
    void add_attribute(std::string_view name, std::string_view raw_value) {
        if (attribute_count_ == attributes_.size()) attributes_.emplace_back();
        XmlAttribute& slot = attributes_[attribute_count_++];
        slot.name = name;
        slot.raw_value = raw_value;
    }
    bool attributes_over_limit_ = false;
    std::size_t pop_bindings_to_ = SIZE_MAX;  // scope to drop on the next call
    bool root_seen_ = false;
    bool root_closed_ = false;
    std::size_t document_start_ = 0;  // after a byte-order mark
    std::optional<XmlError> error_;
};

// Decodes an attribute value as XML 1.0 prescribes for CDATA attributes: UTF-8 checked,
// the predefined entities and character references replaced, each literal tab, line feed
// or carriage return (a carriage return and line feed together) made one space. Returns
// the raw view when nothing changes, else a view of `scratch`.
std::expected<std::string_view, XmlError> decode_attribute_value(std::string_view raw,
                                                                 std::string& scratch,
                                                                 std::uint64_t offset = 0);

// Decodes text or CDATA content: UTF-8 checked and line ends normalised (a carriage
// return followed by a line feed, and a lone carriage return, each become a line feed).
std::expected<std::string_view, reader::Utf8Error> decode_text_content(std::string_view raw,
                                                                       std::string& scratch);

// The character a character reference body ("#65", "#x41") denotes, or its error.
std::expected<char32_t, XmlError> character_reference_value(std::string_view body,
                                                            std::uint64_t offset = 0);

// The replacement text of a predefined entity name ("amp" gives "&"), or none.
std::optional<std::string_view> predefined_entity(std::string_view name);

}  // namespace gridmint::xlsx::package
