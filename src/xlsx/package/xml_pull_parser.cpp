/*
 * Reads an XML document held in memory one event at a time, without copying: the names, contents
 * and raw text in events are views into the input, which must outlive them. Each call to next
 * looks at the byte at pos_ and hands over to a reader for text, a reference or markup, which
 * checks the syntax, moves pos_ past what it read and returns one event. Open elements and
 * namespace bindings sit on two stacks that the tag readers keep in step. Errors stick: once
 * error_ is set, next keeps returning it. Values stay undecoded until a caller passes them to the
 * decode functions.
 */
#include "xlsx/package/xml_pull_parser.hpp"

#include "base/propagate.hpp"
#include "base/unicode.hpp"

#include <array>
#include <cstring>

namespace gridmint::xlsx::package {

namespace {

// Bit flags, since one byte can belong to several classes: "<" ends a run of text and also stops
// the scan for the end of a tag.
enum : std::uint8_t { kNameStart = 1, kNameChar = 2, kSpace = 4, kTextStop = 8, kTagStop = 16 };

// Evaluated at compile time. Every byte from 0x80 up counts as a name byte, so a multi-byte UTF-8
// character in a name is passed over without being decoded.
constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t v = 0;
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letter || c == '_' || c == ':' || c >= 0x80) v |= kNameStart | kNameChar;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') v |= kNameChar;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v |= kSpace;
        // Text stops at markup, references, a possible "]]>" and characters XML forbids.
        if (c == '<' || c == '&' || c == ']' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            v |= kTextStop;
        if (c == '>' || c == '"' || c == '\'' || c == '<') v |= kTagStop;
        t[static_cast<std::size_t>(c)] = v;
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

// The cast matters where char is signed: the byte 0xC3 would otherwise become a negative index.
inline std::uint8_t klass(char c) {
    return kClasses[static_cast<unsigned char>(c)];
}
inline bool is_space(char c) {
    return (klass(c) & kSpace) != 0;
}

// Element names are short; comparing them in line beats a library call per end tag.
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

struct ErrorRow {
    XmlErrorKind kind;
    std::string_view message;
};
// Indexed by the numeric value of XmlErrorCode. The rows come from the shared list of codes, so
// their order must remain that of the enumerators.
constexpr ErrorRow kErrorRows[] = {
#define GRIDMINT_XML_ERROR_ROW(name, kind, message) ErrorRow{XmlErrorKind::kind, message},
    GRIDMINT_XML_ERROR_CODES(GRIDMINT_XML_ERROR_ROW)
#undef GRIDMINT_XML_ERROR_ROW
};

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// The Char production of XML 1.0, which leaves out most control characters, the surrogates 0xD800
// to 0xDFFF, and 0xFFFE and 0xFFFF.
bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

XmlErrorKind XmlError::kind() const {
    return kErrorRows[static_cast<std::size_t>(code)].kind;
}
std::string_view XmlError::message() const {
    return kErrorRows[static_cast<std::size_t>(code)].message;
}

std::string XmlError::text() const {
    return std::string(message()) + " at byte " + reader::decimal(offset);
}

std::string XmlError::debug() const {
    return "XmlError { " + text() + " }";
}

// The five entities XML defines without a declaration. Names are case-sensitive, so LT finds
// nothing.
std::optional<std::string_view> predefined_entity(std::string_view name) {
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "amp") return "&";
    if (name == "apos") return "'";
    if (name == "quot") return "\"";
    return std::nullopt;
}

// Takes the text between "&" and ";", starting with "#". For "#x41" the digits start at index 2
// and the value goes 4, then 4 * 16 + 1 = 65, the letter A; "#65" reaches the same value in base
// ten. Errors carry the offset the caller passed in, which should be that of the "&".
std::expected<char32_t, XmlError> character_reference_value(std::string_view body,
                                                            std::uint64_t offset) {
    auto malformed = std::unexpected(XmlError{XmlErrorCode::MalformedReference, offset});
    if (body.size() < 2 || body[0] != '#') return malformed;
    std::uint32_t value = 0;
    const bool hex = body[1] == 'x';  // an upper-case X is not a hexadecimal marker
    std::size_t i = hex ? 2 : 1;
    // Catches "#x" with no digits after it.
    if (i >= body.size()) return malformed;
    for (; i < body.size(); ++i) {
        const char c = body[i];
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return malformed;
        value = value * (hex ? 16 : 10) + digit;
        // Checking after each digit keeps the sum from overflowing however long the reference is:
        // a value that passed is at most 0x10FFFF, and 16 times that plus 15 still fits in 32
        // bits.
        if (value > 0x10FFFF)
            return std::unexpected(XmlError{XmlErrorCode::InvalidCharacterReference, offset});
    }
    // A number within range can still be forbidden, such as 0 or the surrogate 0xD800.
    if (!is_xml_char(value))
        return std::unexpected(XmlError{XmlErrorCode::InvalidCharacterReference, offset});
    return static_cast<char32_t>(value);
}

// Returns `raw` itself when nothing needs changing, otherwise a view of `scratch`, so the result
// lasts only as long as whichever buffer it points into and is lost when `scratch` is next reused.
// `offset` is the position of `raw` in the document and is used only for errors.
std::expected<std::string_view, XmlError> decode_attribute_value(std::string_view raw,
                                                                 std::string& scratch,
                                                                 std::uint64_t offset) {
    bool plain = true;
    bool ascii = true;
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '&' || b == '\t' || b == '\n' || b == '\r') plain = false;
        if (b >= 0x80) ascii = false;
    }
    // Pure ASCII is valid UTF-8 already, so the check runs only when a byte of 0x80 or more was
    // seen.
    if (!ascii && reader::check_utf8(raw))
        return std::unexpected(XmlError{XmlErrorCode::InvalidUtf8, offset});
    if (plain) return raw;
    scratch.clear();
    scratch.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Literal white space in an attribute value becomes a space. A line break written as
        // "&#10;" goes through the reference branch instead and stays a line break.
        if (c == '\t' || c == '\n') {
            scratch += ' ';
        } else if (c == '\r') {
            scratch += ' ';
            // CR LF is one line end, so it gives one space and not two.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else if (c == '&') {
            const std::size_t semicolon = raw.find(';', i + 1);
            if (semicolon == std::string_view::npos)
                return std::unexpected(XmlError{XmlErrorCode::MalformedReference, offset + i});
            const std::string_view body = raw.substr(i + 1, semicolon - i - 1);
            if (!body.empty() && body[0] == '#') {
                GRIDMINT_TRY_BIND(value, character_reference_value(body, offset + i));
                base::unicode::append_utf8(scratch, *value);
            } else if (auto text = predefined_entity(body)) {
                scratch += *text;
            } else {
                // An empty body, as in "&;", is malformed, while a well-placed but unlisted name
                // is an unknown entity. No declared entities are consulted.
                return std::unexpected(XmlError{
                    body.empty() ? XmlErrorCode::MalformedReference : XmlErrorCode::UnknownEntity,
                    offset + i});
            }
            // Continue from the semicolon; the loop's own increment then steps past it.
            i = semicolon;
        } else {
            scratch += c;
        }
    }
    return std::string_view(scratch);
}

// Validates UTF-8 and turns CR LF and lone CR into LF, so "a", CR LF, "b", CR, "c" becomes three
// letters joined by two LFs. Without any CR the input view is returned and `scratch` is left
// alone. References are not decoded here, because the parser reports them as events of their own.
std::expected<std::string_view, reader::Utf8Error> decode_text_content(std::string_view raw,
                                                                       std::string& scratch) {
    if (auto bad = reader::check_utf8(raw)) return std::unexpected(*bad);
    const std::size_t first_cr = raw.find('\r');
    if (first_cr == std::string_view::npos) return raw;
    // Everything before the first CR is copied in one go; only the rest needs a look at each byte.
    scratch.assign(raw.substr(0, first_cr));
    for (std::size_t i = first_cr; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            scratch += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            scratch += raw[i];
        }
    }
    return std::string_view(scratch);
}

XmlPullParser::XmlPullParser(std::string_view input, XmlParserOptions options)
    : input_(input), options_(options) {
    // document_start_ remembers where the content begins, so that a declaration right after the
    // mark is still accepted as first. A UTF-16 mark sets error_ at once, and the first call to
    // next reports it.
    if (input_.size() >= 3 && input_.substr(0, 3) == "\xEF\xBB\xBF")
        pos_ = document_start_ = 3;  // UTF-8 byte-order mark
    else if (input_.size() >= 2 &&
             (input_.substr(0, 2) == "\xFE\xFF" || input_.substr(0, 2) == "\xFF\xFE"))
        error_ = XmlError{XmlErrorCode::UnsupportedEncoding, 0};
}

// Records the error before returning it, which is what makes it permanent for later calls.
std::expected<XmlEvent, XmlError> XmlPullParser::fail(XmlErrorCode code, std::size_t offset) {
    error_ = XmlError{code, offset};
    return std::unexpected(*error_);
}

// Searches from the innermost binding outwards, so a redeclared prefix hides the outer one. An
// empty `prefix` asks for the default namespace.
std::optional<std::string_view> XmlPullParser::resolve_prefix(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (it->prefix == prefix) {
            // Returning here, instead of searching on, stops an outer default namespace from
            // showing through.
            if (it->uri.empty()) return std::nullopt;  // xmlns="" undeclares the default
            return it->uri;
        }
    }
    // The prefix "xml" is bound without any declaration.
    if (prefix == "xml") return kXmlNamespace;
    return std::nullopt;
}

// The input after the last event, or an empty view once an error is set. Bindings still waiting to
// be dropped are dropped first, just as next would do, so that prefixes resolve in the scope of
// the text that follows.
std::string_view XmlPullParser::unread() {
    if (error_) return {};
    if (pop_bindings_to_ != SIZE_MAX) {
        bindings_.resize(pop_bindings_to_);
        pop_bindings_to_ = SIZE_MAX;
    }
    return input_.substr(pos_);
}

std::expected<XmlEvent, XmlError> XmlPullParser::next() {
    if (error_) return std::unexpected(*error_);
    // The bindings of an element that just ended are kept until this call, so the caller can still
    // resolve prefixes for the event it was given. SIZE_MAX means that none are waiting.
    if (pop_bindings_to_ != SIZE_MAX) {
        bindings_.resize(pop_bindings_to_);
        pop_bindings_to_ = SIZE_MAX;
    }
    // Attributes belong to the last event only; a caller must read them before calling next again.
    attribute_count_ = 0;
    attributes_over_limit_ = false;
    // pos_ does not move at the end of the input, so further calls give the same event.
    if (pos_ >= input_.size()) {
        XmlEvent eof;
        eof.offset = input_.size();
        return eof;
    }
    const char c = input_[pos_];
    // Text ends at "<" and "&", so "a&amp;b" arrives as three events: text, reference, text.
    if (c == '<') return read_markup();
    if (c == '&') return read_reference();
    return read_text();
}

// Scans up to the next markup, reference or end of input and returns the run undecoded. The class
// table lets ordinary characters pass with a single test each, so only the few stop bytes need a
// closer look.
std::expected<XmlEvent, XmlError> XmlPullParser::read_text() {
    // Every path returns `result`, so it is built in the caller's slot (no copy).
    std::expected<XmlEvent, XmlError> result(std::in_place);
    const std::size_t start = pos_;
    const char* data = input_.data();
    const std::size_t size = input_.size();
    std::size_t p = pos_;
    for (;;) {
        while (p < size && !(klass(data[p]) & kTextStop)) ++p;
        if (p >= size || data[p] == '<' || data[p] == '&') break;
        // A single "]" is ordinary text; only the full sequence "]]>" is forbidden outside a CDATA
        // section.
        if (data[p] == ']') {
            if (p + 2 < size && data[p + 1] == ']' && data[p + 2] == '>') {
                result = fail(XmlErrorCode::CDataEndInText, p);
                return result;
            }
            ++p;
            continue;
        }
        {
            // The other stop bytes have been dealt with above, so what is left is a forbidden
            // control character.
            result = fail(XmlErrorCode::InvalidCharacter, p);
            return result;
        }
    }
    pos_ = p;
    const std::string_view text = input_.substr(start, p - start);
    // Before and after the root element only white space may appear, and the error points at the
    // first other byte.
    if (open_.empty()) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!is_space(text[i])) {
                result = fail(XmlErrorCode::ContentOutsideRoot, start + i);
                return result;
            }
    }
    XmlEvent& event = *result;
    event.kind = XmlEventKind::Text;
    event.offset = start;
    event.raw = text;
    event.content = text;
    return result;
}

// Reports a reference without working out its value. The name excludes "&" and ";", so "&#x41;"
// gives "#x41", the form character_reference_value expects.
std::expected<XmlEvent, XmlError> XmlPullParser::read_reference() {
    const std::size_t start = pos_;
    if (open_.empty()) return fail(XmlErrorCode::ContentOutsideRoot, start);
    std::size_t p = start + 1;
    if (p < input_.size() && input_[p] == '#') {
        ++p;
        // Any ASCII letter or digit is taken here. Whether they form a number is settled by
        // character_reference_value, which rejects "#12z".
        while (p < input_.size() &&
               ((input_[p] >= '0' && input_[p] <= '9') || (input_[p] >= 'a' && input_[p] <= 'z') ||
                (input_[p] >= 'A' && input_[p] <= 'Z')))
            ++p;
    } else {
        if (p >= input_.size() || !(klass(input_[p]) & kNameStart))
            return fail(XmlErrorCode::MalformedReference, start);
        while (p < input_.size() && (klass(input_[p]) & kNameChar)) ++p;
    }
    if (p >= input_.size() || input_[p] != ';' || p == start + 1)
        return fail(XmlErrorCode::MalformedReference, start);
    pos_ = p + 1;
    XmlEvent event;
    event.kind = XmlEventKind::Reference;
    event.offset = start;
    event.raw = input_.substr(start, pos_ - start);
    event.name = input_.substr(start + 1, p - start - 1);
    return event;
}

std::expected<XmlEvent, XmlError> XmlPullParser::read_markup() {
    const std::size_t start = pos_;
    // Guarantees a byte after "<", which read_element then reads without its own bounds check.
    if (start + 1 >= input_.size()) return fail(XmlErrorCode::UnexpectedEof, start);
    switch (input_[start + 1]) {
        case '/':
            return read_end_tag(start);
        case '?':
            return read_processing_instruction(start);
        case '!':
            return read_bang(start);
        default:
            return read_element(start);
    }
}

// Parses the attributes of an XML declaration, whose extent is already known. `region_offset`
// turns positions in the region into document offsets. Returns nothing on success and also when
// the limit is reached, so attributes_over_limit_ must be looked at to tell the two apart.
std::optional<XmlError> XmlPullParser::parse_attributes(std::string_view region,
                                                        std::size_t region_offset) {
    std::size_t i = 0;
    const std::size_t n = region.size();
    // Starts as true because the caller has already made sure that a non-empty region begins with
    // white space. After each value it is reset, so a second attribute needs a space before it.
    bool separated = true;
    for (;;) {
        while (i < n && is_space(region[i])) {
            ++i;
            separated = true;
        }
        if (i >= n) return std::nullopt;
        // Tested only when another attribute is present, so exactly max_attributes of them do not
        // count as over the limit.
        if (attribute_count_ >= options_.max_attributes) {
            attributes_over_limit_ = true;
            return std::nullopt;
        }
        const std::size_t name_start = i;
        if (!separated || !(klass(region[i]) & kNameStart))
            return XmlError{XmlErrorCode::InvalidName, region_offset + i};
        while (i < n && (klass(region[i]) & kNameChar)) ++i;
        const std::string_view name = region.substr(name_start, i - name_start);
        while (i < n && is_space(region[i])) ++i;
        if (i >= n || region[i] != '=')
            return XmlError{XmlErrorCode::ExpectedEquals, region_offset + i};
        ++i;
        while (i < n && is_space(region[i])) ++i;
        if (i >= n) return XmlError{XmlErrorCode::ExpectedValue, region_offset + i};
        const char quote = region[i];
        if (quote != '"' && quote != '\'')
            return XmlError{XmlErrorCode::UnquotedValue, region_offset + i};
        const std::size_t close = region.find(quote, i + 1);
        if (close == std::string_view::npos)
            return XmlError{XmlErrorCode::ExpectedQuote, region_offset + i};
        const std::string_view value = region.substr(i + 1, close - i - 1);
        if (value.find('<') != std::string_view::npos)
            return XmlError{XmlErrorCode::LessThanInValue, region_offset + i + 1 + value.find('<')};
        // Names are compared as written, prefix included. The list is no longer than
        // max_attributes, which bounds the cost of this search.
        for (const XmlAttribute& earlier : attributes())
            if (earlier.name == name)
                return XmlError{XmlErrorCode::DuplicatedAttribute, region_offset + name_start};
        add_attribute(name, value);
        i = close + 1;
        separated = false;
    }
}

// Pushes a binding for each xmlns attribute of the current tag. It runs once the whole tag has
// been read, so the declarations apply to the element's own name and to attributes written before
// them.
std::optional<XmlError> XmlPullParser::bind_namespaces(std::size_t element_offset) {
    for (const XmlAttribute& attribute : attributes()) {
        if (attribute.name[0] != 'x') continue;  // quick reject: declarations are rare
        std::string_view prefix;
        if (attribute.name == "xmlns") {
            prefix = {};
        } else if (attribute.name.size() > 6 && attribute.name.substr(0, 6) == "xmlns:") {
            prefix = attribute.name.substr(6);
        } else {
            continue;
        }
        NamespaceBinding binding;
        binding.prefix = prefix;
        std::string scratch;
        // raw_value is a view into input_, so subtracting the two pointers gives its document
        // offset.
        auto uri = decode_attribute_value(
            attribute.raw_value, scratch,
            static_cast<std::uint64_t>(attribute.raw_value.data() - input_.data()));
        if (!uri) return uri.error();
        // The decoded text is in `scratch`, a local that is about to go away. It moves to a string
        // on the heap because its characters must stay in place when bindings_ grows and moves its
        // elements; the view is taken again after the move.
        if (uri->data() == scratch.data()) {
            binding.owned_uri = std::make_unique<std::string>(std::move(scratch));
            binding.uri = *binding.owned_uri;
        } else {
            binding.uri = *uri;
        }
        // "xml" and its namespace may be bound only to each other, so either one paired with
        // anything else fails. "xmlns" can never be declared, nor its namespace bound to a prefix.
        const bool is_xml_prefix = prefix == "xml";
        if (prefix == "xmlns" || (is_xml_prefix != (binding.uri == kXmlNamespace)) ||
            binding.uri == kXmlnsNamespace)
            return XmlError{XmlErrorCode::ReservedPrefix, element_offset};
        // Only the default namespace can be undeclared: xmlns="" is accepted, while xmlns:p="" is
        // an error.
        if (!prefix.empty() && binding.uri.empty())
            return XmlError{XmlErrorCode::EmptyNamespaceUri, element_offset};
        bindings_.push_back(std::move(binding));
    }
    return std::nullopt;
}

std::expected<XmlEvent, XmlError> XmlPullParser::read_element(std::size_t start) {
    // Every path returns `result`, so it is built in the caller's slot (no copy).
    std::expected<XmlEvent, XmlError> result(std::in_place);
    const char* data = input_.data();
    const std::size_t size = input_.size();
    std::size_t p = start + 1;
    if (!(klass(data[p]) & kNameStart)) {
        result = fail(XmlErrorCode::InvalidName, p);
        return result;
    }
    while (p < size && (klass(data[p]) & kNameChar)) ++p;
    const std::size_t name_end = p;
    if (root_closed_) {
        result = fail(XmlErrorCode::MultipleRoots, start);
        return result;
    }

    // One pass over the tag: attributes are parsed as the closing ">" is looked for, so
    // the bytes of a tag are visited once (the hot path of worksheet cells).
    bool empty = false;
    // Set by white space and cleared after each value, so b="1"c="2" fails at the c.
    bool separated = false;
    bool may_declare_namespace = false;  // some attribute name starts like "xmlns"
    for (;;) {
        while (p < size && is_space(data[p])) {
            ++p;
            separated = true;
        }
        if (p >= size) {
            result = fail(XmlErrorCode::UnexpectedEof, start);
            return result;
        }
        const char c = data[p];
        if (c == '>') break;
        // The slash must be directly followed by ">"; no white space may come between them.
        if (c == '/') {
            if (p + 1 < size && data[p + 1] == '>') {
                empty = true;
                ++p;
                break;
            }
            {
                result = fail(
                    p + 1 < size ? XmlErrorCode::ExpectedGreaterThan : XmlErrorCode::UnexpectedEof,
                    p);
                return result;
            }
        }
        if (attribute_count_ >= options_.max_attributes) {
            // Over the limit: the rest is only skipped, quote-aware, to find the tag end.
            attributes_over_limit_ = true;
            // Quoted values are jumped over whole, so a ">" inside one does not end the tag. These
            // attributes are not stored, and attributes_over_limit_ tells the caller that the list
            // is partial.
            for (;;) {
                while (p < size && !(klass(data[p]) & kTagStop)) ++p;
                if (p >= size) {
                    result = fail(XmlErrorCode::UnexpectedEof, start);
                    return result;
                }
                const char stop = data[p];
                if (stop == '>') break;
                if (stop == '<') {
                    result = fail(XmlErrorCode::ExpectedGreaterThan, p);
                    return result;
                }
                const void* close = std::memchr(data + p + 1, stop, size - p - 1);
                if (!close) {
                    result = fail(XmlErrorCode::UnexpectedEof, start);
                    return result;
                }
                p = static_cast<std::size_t>(static_cast<const char*>(close) - data) + 1;
            }
            // p is on the closing ">", so the byte before it shows whether the element is empty.
            empty = data[p - 1] == '/';
            break;
        }
        if (!separated || !(klass(c) & kNameStart)) {
            result = fail(XmlErrorCode::InvalidName, p);
            return result;
        }
        const std::size_t attribute_start = p;
        while (p < size && (klass(data[p]) & kNameChar)) ++p;
        const std::string_view name(data + attribute_start, p - attribute_start);
        // A cheap hint only: bind_namespaces is skipped for the many tags without such a name, and
        // does the exact test itself.
        may_declare_namespace |= c == 'x';
        while (p < size && is_space(data[p])) ++p;
        if (p >= size) {
            result = fail(XmlErrorCode::UnexpectedEof, start);
            return result;
        }
        if (data[p] != '=') {
            result = fail(XmlErrorCode::ExpectedEquals, p);
            return result;
        }
        ++p;
        while (p < size && is_space(data[p])) ++p;
        if (p >= size) {
            result = fail(XmlErrorCode::UnexpectedEof, start);
            return result;
        }
        const char quote = data[p];
        if (quote != '"' && quote != '\'') {
            {
                // A tag that ends right after "=" lacks a value; any other byte here is a value
                // without quotes.
                result = fail(quote == '/' || quote == '>' ? XmlErrorCode::ExpectedValue
                                                           : XmlErrorCode::UnquotedValue,
                              p);
                return result;
            }
        }
        const void* close = std::memchr(data + p + 1, quote, size - p - 1);
        if (!close) {
            result = fail(XmlErrorCode::UnexpectedEof, start);
            return result;
        }
        const std::size_t value_start = p + 1;
        const std::size_t value_end =
            static_cast<std::size_t>(static_cast<const char*>(close) - data);
        const std::string_view value(data + value_start, value_end - value_start);
        if (const void* lt = std::memchr(value.data(), '<', value.size())) {
            result = fail(XmlErrorCode::LessThanInValue,
                          static_cast<std::size_t>(static_cast<const char*>(lt) - data));
            return result;
        }
        for (const XmlAttribute& earlier : attributes())
            if (same_name(earlier.name, name)) {
                result = fail(XmlErrorCode::DuplicatedAttribute, attribute_start);
                return result;
            }
        add_attribute(name, value);
        p = value_end + 1;
        separated = false;
    }
    // p is on ">" in both cases, and an empty element also leaves out the slash. For an empty
    // element a with b="1", ten bytes from offset 0, name_end is 2, p is 9 and region_end is 8, so
    // the content is the six bytes from the space to the closing quote.
    const std::size_t region_end = empty ? p - 1 : p;
    // Taken before this element's declarations are pushed, so shrinking bindings_ to it later
    // removes exactly those.
    const std::size_t mark = bindings_.size();
    if (may_declare_namespace) {
        if (auto bad = bind_namespaces(start)) {
            error_ = *bad;
            result = std::unexpected(*bad);
            return result;
        }
    }
    root_seen_ = true;
    pos_ = p + 1;
    XmlEvent& event = *result;
    event.offset = start;
    event.raw = input_.substr(start, pos_ - start);
    event.name = input_.substr(start + 1, name_end - start - 1);
    event.content = input_.substr(name_end, region_end - name_end);
    if (empty) {
        event.kind = XmlEventKind::EmptyElement;
        // An empty element gets no end event, so its bindings are marked for removal now and
        // dropped on the next call. As the root, it also closes the document.
        pop_bindings_to_ = mark;
        if (open_.empty()) root_closed_ = true;
    } else {
        event.kind = XmlEventKind::StartElement;
        open_.push_back(OpenElement{event.name, mark});
    }
    return result;
}

// Matches the name against the innermost open element, byte for byte and with its prefix, then
// closes it. White space is allowed after the name but not before it.
std::expected<XmlEvent, XmlError> XmlPullParser::read_end_tag(std::size_t start) {
    // Every path returns `result`, so it is built in the caller's slot (no copy).
    std::expected<XmlEvent, XmlError> result(std::in_place);
    const std::size_t size = input_.size();
    std::size_t p = start + 2;
    if (p >= size || !(klass(input_[p]) & kNameStart)) {
        result = fail(XmlErrorCode::InvalidName, p);
        return result;
    }
    while (p < size && (klass(input_[p]) & kNameChar)) ++p;
    const std::string_view name = input_.substr(start + 2, p - start - 2);
    while (p < size && is_space(input_[p])) ++p;
    if (p >= size) {
        result = fail(XmlErrorCode::UnexpectedEof, start);
        return result;
    }
    if (input_[p] != '>') {
        result = fail(XmlErrorCode::ExpectedGreaterThan, p);
        return result;
    }
    // An end tag with nothing open is reported as an event: each reader decides what
    // it means.
    if (!open_.empty()) {
        if (!same_name(open_.back().name, name)) {
            result = fail(XmlErrorCode::MismatchedEndTag, start);
            return result;
        }
        // The size of bindings_ from before the start tag; the removal waits for the next call so
        // that the end tag's own prefix still resolves.
        pop_bindings_to_ = open_.back().binding_mark;
        open_.pop_back();
        if (open_.empty()) root_closed_ = true;
    }
    pos_ = p + 1;
    XmlEvent& event = *result;
    event.kind = XmlEventKind::EndElement;
    event.offset = start;
    event.raw = input_.substr(start, pos_ - start);
    event.name = name;
    return result;
}

// Handles both processing instructions and the XML declaration, which share their outer form. The
// first "?>" after the target ends either one, even inside quotes.
std::expected<XmlEvent, XmlError> XmlPullParser::read_processing_instruction(std::size_t start) {
    const std::size_t size = input_.size();
    std::size_t p = start + 2;
    if (p >= size || !(klass(input_[p]) & kNameStart)) return fail(XmlErrorCode::InvalidName, p);
    while (p < size && (klass(input_[p]) & kNameChar)) ++p;
    const std::string_view target = input_.substr(start + 2, p - start - 2);
    const std::size_t close = input_.find("?>", p);
    if (close == std::string_view::npos) return fail(XmlErrorCode::UnexpectedEof, start);
    // The target must be followed by white space or directly by "?>".
    if (p < close && !is_space(input_[p])) return fail(XmlErrorCode::InvalidName, p);
    XmlEvent event;
    event.offset = start;
    event.raw = input_.substr(start, close + 2 - start);
    event.name = target;
    if (target == "xml") {
        // Only the very first bytes (after a byte-order mark) may hold the declaration.
        if (start != document_start_) return fail(XmlErrorCode::MisplacedDeclaration, start);
        event.kind = XmlEventKind::Declaration;
        event.content = input_.substr(p, close - p);
        // The pseudo-attributes go into the same list as element attributes. Their values are
        // collected but not interpreted here.
        if (auto bad = parse_attributes(event.content, p)) {
            error_ = *bad;
            return std::unexpected(*bad);
        }
    } else {
        event.kind = XmlEventKind::ProcessingInstruction;
        // White space between target and data is not part of the data, but any at the end is kept.
        std::size_t data = p;
        while (data < close && is_space(input_[data])) ++data;
        event.content = input_.substr(data, close - data);
    }
    pos_ = close + 2;
    return event;
}

// Handles comments, CDATA sections and the document type, told apart by their exact,
// case-sensitive openings.
std::expected<XmlEvent, XmlError> XmlPullParser::read_bang(std::size_t start) {
    const std::string_view rest = input_.substr(start);
    XmlEvent event;
    event.offset = start;
    if (rest.starts_with("<!--")) {
        const std::size_t inner = start + 4;
        std::size_t close;
        // XML forbids "--" inside a comment. With the check on, the first "--" must be the one
        // that closes it; with it off, "a--b" is accepted as content. Both searches begin after
        // the opening dashes, so those cannot also serve as the closing ones.
        if (options_.check_comments) {
            const std::size_t dashes = input_.find("--", inner);
            if (dashes == std::string_view::npos) return fail(XmlErrorCode::UnexpectedEof, start);
            if (dashes + 2 >= input_.size() || input_[dashes + 2] != '>')
                return fail(XmlErrorCode::DoubleHyphenInComment, dashes);
            close = dashes;
        } else {
            close = input_.find("-->", inner);
            if (close == std::string_view::npos) return fail(XmlErrorCode::UnexpectedEof, start);
        }
        event.kind = XmlEventKind::Comment;
        event.content = input_.substr(inner, close - inner);
        pos_ = close + 3;
    } else if (rest.starts_with("<![CDATA[")) {
        if (open_.empty()) return fail(XmlErrorCode::ContentOutsideRoot, start);
        // Skips the nine bytes of the opening. The content is literal, so an "&" in it starts no
        // reference.
        const std::size_t inner = start + 9;
        const std::size_t close = input_.find("]]>", inner);
        if (close == std::string_view::npos) return fail(XmlErrorCode::UnexpectedEof, start);
        event.kind = XmlEventKind::CData;
        event.content = input_.substr(inner, close - inner);
        pos_ = close + 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
        // Reported and never read: the following call fails, so no internal subset is
        // parsed and no entity can be declared.
        event.kind = XmlEventKind::DocType;
        event.name = input_.substr(start + 2, 7);
        pos_ = start + 9;
        event.raw = input_.substr(start, 9);
        // The error is set but the event is still returned, so the caller sees the document type
        // once before next starts to fail.
        error_ = XmlError{XmlErrorCode::DocTypeNotProcessed, start};
        return event;
    } else {
        return fail(XmlErrorCode::InvalidMarkup, start);
    }
    // Shared by comments and CDATA sections, and correct only because both have moved pos_ past
    // their closing bytes.
    event.raw = input_.substr(start, pos_ - start);
    return event;
}

}  // namespace gridmint::xlsx::package
