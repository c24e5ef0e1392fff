/*
 * Turns the pull parser's events into checked pieces for part readers: names with their
 * namespaces, decoded attributes and text, and events with the markup-compatibility wrappers taken
 * out. Attributes and prefixes are looked up in the parser's current state, so they must be read
 * before the parser moves on. PartReadContext carries the part's source id, limits and open depth,
 * and a failure comes back as an XlsxReadError holding that id. read_package_xml runs a whole loop
 * of its own for a part whose root holds a flat list of entries, handing them to a callback.
 */
#include "xlsx/reader/xml_read.hpp"

#include "base/propagate.hpp"
#include "base/unicode.hpp"

#include <algorithm>
#include <limits>

namespace gridmint::xlsx::reader {

namespace {

using package::XmlError;
using package::XmlErrorCode;
using package::XmlEventKind;

// Text for a detail from bytes that may not be UTF-8: malformed sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        auto decoded = base::unicode::decode_utf8(bytes, offset);
        if (decoded) {
            out.append(bytes.substr(offset, decoded->length));
            offset += decoded->length;
        } else {
            base::unicode::append_utf8(out, U'\uFFFD');
            // One byte is passed over per failure, so the loop ends on any input and decoding
            // picks up at the next well-formed sequence: a stray 0xFF between "a" and "b" gives
            // "a", U+FFFD, "b".
            ++offset;
        }
    }
    return out;
}

// Byte offset of `piece` in the parsed input, for error causes. `piece` must view that input, as
// an attribute's raw value does; for a decoded copy the pointer difference would mean nothing.
std::uint64_t offset_in(const package::XmlPullParser& parser, std::string_view piece) {
    return static_cast<std::uint64_t>(piece.data() - parser.input().data());
}

// The gaps between the ranges matter: U+00D7, U+00F7 and U+037E fall into them and cannot start a
// name.
bool is_name_start_char(char32_t c) {
    return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

// Adds what may only follow the first character of a name, such as digits, "-" and combining
// marks: "a-1" is a name, "1a" is not.
bool is_name_char(char32_t c) {
    return is_name_start_char(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Takes the kind the context was set up with; the overload is for failures that need a kind of
// their own, such as an exceeded limit.
XlsxReadError PartReadContext::error() const {
    return part_error(error_kind, source_id);
}
XlsxReadError PartReadContext::error(XlsxReadErrorKind kind) const {
    return part_error(kind, source_id);
}

package::XmlParserOptions PartReadContext::parser_options() const {
    package::XmlParserOptions options;
    // read_package_xml builds its own options with comment checking off, so the two ways of
    // reading differ in this setting.
    options.check_comments = true;
    options.max_attributes = static_cast<std::size_t>(limits.max_xml_attributes);
    return options;
}

// Counts one more open element, to be paired with leave_element at its end tag. depth is raised
// only after the limit check, so a refused element leaves it as it was: with a limit of 3, the
// third nested element sets depth to 3 and a fourth fails.
std::expected<void, XlsxReadError> PartReadContext::enter_start_element() {
    // Stays at the largest value, where adding 1 would wrap to 0 and pass the limit check.
    const std::uint64_t next =
        depth == std::numeric_limits<std::uint64_t>::max() ? depth : depth + 1;
    if (next > limits.max_xml_depth)
        return std::unexpected(error(XlsxReadErrorKind::XmlDepthExceeded));
    depth = next;
    return {};
}

// An empty element has no end event, so it is held to the limit as one level deeper while depth
// stays unchanged.
std::expected<void, XlsxReadError> PartReadContext::check_empty_element() const {
    const std::uint64_t next =
        depth == std::numeric_limits<std::uint64_t>::max() ? depth : depth + 1;
    if (next > limits.max_xml_depth)
        return std::unexpected(error(XlsxReadErrorKind::XmlDepthExceeded));
    return {};
}

// Splits at the first colon: "r:id" gives "r" and "id", "id" an empty prefix, and "a:b:c" keeps
// "b:c" as its local name. Both parts view the characters of `name` and must not outlive them.
QualifiedName split_qualified_name(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return {{}, name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

XlsxReadError part_error(XlsxReadErrorKind kind, std::string_view source_id) {
    return XlsxReadError(kind).with_source_id(source_id);
}

// Hands out the next string of a pool that is reused from element to element. The strings are held
// by pointer, so they stay in place when the pool grows and views into earlier ones remain good.
std::string* AttributeList::scratch() {
    if (storage_used_ == storage_.size()) storage_.push_back(std::make_unique<std::string>());
    return storage_[storage_used_++].get();
}

// Replaces what `out` held. Entry values may view its pooled strings, so they are good only until
// the next call with the same list. On failure `out` keeps the entries taken before the bad
// attribute.
std::expected<void, XlsxReadError> read_element_attributes(const package::XmlPullParser& parser,
                                                           const PartReadContext& context,
                                                           AttributeList& out) {
    out.entries_.clear();
    out.storage_used_ = 0;
    for (const package::XmlAttribute& attribute : parser.attributes()) {
        const std::string_view name = attribute.name;
        if (name == "xmlns" || name.starts_with("xmlns:")) continue;
        const QualifiedName qualified = split_qualified_name(name);
        AttributeEntry entry;
        // An attribute without a prefix is in no namespace, even under a default namespace
        // declaration, so its namespace_uri stays unset and find_attribute can tell it from a
        // prefixed one.
        if (!qualified.prefix.empty()) {
            auto uri = parser.resolve_prefix(qualified.prefix);
            if (!uri)
                return std::unexpected(context.error().with_detail(lossy_utf8(qualified.prefix)));
            entry.namespace_uri = *uri;
        }
        if (auto bad = check_utf8(qualified.local_name))
            return std::unexpected(context.error().with_cause(*bad));
        entry.local_name = qualified.local_name;
        // Each attribute gets its own string: the entries are kept side by side, and decoding into
        // a shared one could overwrite an earlier value.
        std::string* scratch = out.scratch();
        auto value = package::decode_attribute_value(attribute.raw_value, *scratch,
                                                     offset_in(parser, attribute.raw_value));
        if (!value) return std::unexpected(context.error().with_cause(value.error()));
        entry.value = *value;
        out.entries_.push_back(entry);
    }
    // The parser stops taking attributes at the limit; any attribute after it is one
    // too many.
    if (parser.attributes_over_limit())
        return std::unexpected(context.error(XlsxReadErrorKind::XmlAttributesExceeded));
    return {};
}

// Finds unprefixed attributes only: asked for "id", it passes over "r:id". An attribute that is
// present but empty gives an empty view, not nullopt.
std::optional<std::string_view> find_attribute(const AttributeList& attributes,
                                               std::string_view name) {
    for (const AttributeEntry& entry : attributes)
        if (!entry.namespace_uri && entry.local_name == name) return entry.value;
    return std::nullopt;
}

// An unprefixed name with no default namespace is in no namespace and gives false, while an
// undeclared prefix makes the part malformed and is an error.
std::expected<bool, XlsxReadError> element_in_namespace(std::string_view qualified_name,
                                                        const package::XmlPullParser& parser,
                                                        std::string_view expected_uri,
                                                        const PartReadContext& context) {
    const QualifiedName qualified = split_qualified_name(qualified_name);
    auto uri = parser.resolve_prefix(qualified.prefix);
    if (!uri) {
        if (qualified.prefix.empty()) return false;
        return std::unexpected(context.error().with_detail(lossy_utf8(qualified.prefix)));
    }
    if (*uri == expected_uri) return true;
    // A caller that names the main namespace gets strict elements too. The reverse does not hold:
    // one that expects the strict URI does not match a main-namespace element.
    return expected_uri == kSpreadsheetMainNamespace && *uri == kStrictSpreadsheetMainNamespace;
}

namespace {

constexpr std::string_view kMarkupCompatibilityNamespace =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";

// The namespaces whose elements the part readers read: a Choice that requires any other
// holds content they could not read in full, so its Fallback is taken instead.
constexpr std::string_view kUnderstoodNamespaces[] = {
    kSpreadsheetMainNamespace,
    kStrictSpreadsheetMainNamespace,
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
    "http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray",
    kMarkupCompatibilityNamespace,
};

// The markup-compatibility local name of an element ("AlternateContent", "Choice",
// "Fallback"), or empty for any other element.
std::string_view compatibility_element(const package::XmlPullParser& parser,
                                       std::string_view qualified_name) {
    const QualifiedName name = split_qualified_name(qualified_name);
    if (name.local_name != "AlternateContent" && name.local_name != "Choice" &&
        name.local_name != "Fallback")
        return {};
    // Looked up only for the three names above. An unbound prefix makes the element no
    // compatibility element here, rather than an error.
    auto uri = parser.resolve_prefix(name.prefix);
    return uri && *uri == kMarkupCompatibilityNamespace ? name.local_name : std::string_view{};
}

// Whether every prefix a Choice's Requires lists is bound to an understood namespace.
bool requirements_understood(const package::XmlPullParser& parser) {
    for (const package::XmlAttribute& attribute : parser.attributes()) {
        if (attribute.name != "Requires") continue;
        bool any = false;
        // For Requires="a b", "a" is looked up first and " b" is left for the next turn; a single
        // prefix that is unbound or bound to another namespace settles the answer as false.
        std::string_view rest = attribute.raw_value;
        while (!rest.empty()) {
            const std::size_t start = rest.find_first_not_of(" \t\r\n");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            // After the last prefix find_first_of gives npos, which min turns into the length of
            // what is left.
            const std::size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
            auto uri = parser.resolve_prefix(rest.substr(0, end));
            if (!uri ||
                std::find(std::begin(kUnderstoodNamespaces), std::end(kUnderstoodNamespaces),
                          *uri) == std::end(kUnderstoodNamespaces))
                return false;
            any = true;
            rest.remove_prefix(end);
        }
        // A blank Requires names nothing and gives false, as a missing one does below, so such a
        // Choice is not taken.
        return any;
    }
    return false;
}

}  // namespace

// Reads up to the end of the element opened at `level`, keeping the depth limit.
std::expected<void, XlsxReadError> MarkupCompatibility::pass_over(package::XmlPullParser& parser,
                                                                  const PartReadContext& context,
                                                                  std::size_t level) {
    // The parser is already inside the element, so its depth is at least `level` until the
    // element's own end tag is read. For level 5, a child moves the depth to 6 and back to 5, and
    // the end tag to 4, which ends the loop.
    while (parser.depth() >= level) {
        auto event = parser.next();
        if (!event) return std::unexpected(context.error().with_cause(event.error()));
        if (event->kind == XmlEventKind::Eof) return {};  // the reader reports the open element
        if (event->kind == XmlEventKind::DocType)
            return std::unexpected(context.error(XlsxReadErrorKind::ForbiddenXmlConstruct));
        // An empty element does not raise the parser's depth, so its level is added here; skipped
        // content is held to the same limit as content that is read.
        const std::size_t open =
            parser.depth() + (event->kind == XmlEventKind::EmptyElement ? 1 : 0);
        if (open > context.limits.max_xml_depth)
            return std::unexpected(context.error(XlsxReadErrorKind::XmlDepthExceeded));
    }
    return {};
}

// Gives the next event with AlternateContent and its branches taken out: the content of the chosen
// branch comes through as if it stood directly in the parent. wrappers_ is a stack of the open
// AlternateContent elements and taken branches, told apart by `branch`. Wrapper tags are not
// returned, so a reader that counts depth from these events misses them; the limit is therefore
// checked here on the parser's own depth.
std::expected<package::XmlEvent, XlsxReadError> MarkupCompatibility::next(
    package::XmlPullParser& parser, const PartReadContext& context) {
    for (;;) {
        auto event = parser.next();
        if (!event) return std::unexpected(context.error().with_cause(event.error()));
        const bool start = event->kind == XmlEventKind::StartElement;
        const bool empty = event->kind == XmlEventKind::EmptyElement;
        // Inside an AlternateContent only its branches count: text and other children are
        // no content of the part.
        const bool in_wrapper = !wrappers_.empty() && !wrappers_.back().branch;
        if (start || empty) {
            const std::size_t level = parser.depth() + (empty ? 1 : 0);
            if (level > context.limits.max_xml_depth)
                return std::unexpected(context.error(XlsxReadErrorKind::XmlDepthExceeded));
            const std::string_view name = compatibility_element(parser, event->name);
            if (in_wrapper && level == wrappers_.back().level + 1) {
                Wrapper& wrapper = wrappers_.back();
                // The first branch that qualifies wins, in document order. Once `chosen` is set,
                // later branches are dropped even if they would qualify.
                const bool taken =
                    !wrapper.chosen &&
                    ((name == "Choice" && requirements_understood(parser)) || name == "Fallback");
                if (taken) {
                    // Set before the push, since growing wrappers_ may move the element that
                    // `wrapper` refers to.
                    wrapper.chosen = true;
                    // An empty branch is chosen too, but it has no end tag that could pop an
                    // entry, so none is pushed.
                    if (start) wrappers_.push_back(Wrapper{level, true, false});
                } else if (start) {
                    // Reads through the branch's end tag, so none of its content reaches the
                    // caller and the parser is back directly inside the AlternateContent.
                    GRIDMINT_TRY(pass_over(parser, context, level));
                }
                continue;
            }
            // Reached inside a taken branch as well, so a nested AlternateContent gets its own
            // entry and makes its own choice.
            if (name == "AlternateContent") {
                seen_ = true;
                if (start) wrappers_.push_back(Wrapper{level, false, false});
                continue;
            }
            return std::move(*event);
        }
        // The parser's depth is already lowered when an end tag is seen: closing a wrapper of
        // level 4 leaves depth 3, and 3 + 1 matches. Ordinary elements inside a branch lie deeper,
        // so their end tags do not match and are returned.
        if (event->kind == XmlEventKind::EndElement && !wrappers_.empty() &&
            wrappers_.back().level == parser.depth() + 1) {
            wrappers_.pop_back();
            continue;
        }
        // DocType and Eof go through even between branches, so the caller can refuse the one and
        // notice elements still open at the other.
        if (in_wrapper && event->kind != XmlEventKind::Eof &&
            event->kind != XmlEventKind::EndElement && event->kind != XmlEventKind::DocType)
            continue;
        return std::move(*event);
    }
}

// The result may view `scratch`, so it must be used or copied before `scratch` is written again.
std::expected<std::string_view, XlsxReadError> decode_text(std::string_view content,
                                                           const PartReadContext& context,
                                                           std::string& scratch) {
    auto text = package::decode_text_content(content, scratch);
    if (!text) return std::unexpected(context.error().with_cause(text.error()));
    return *text;
}

// Takes the reference without its "&" and ";": "#65" gives "A", held in `scratch`, and "amp" a
// predefined text. Any other name, such as "nbsp", fails with the name as detail, since nothing
// here reads entity declarations.
std::expected<std::string_view, XlsxReadError> resolve_entity_reference(
    std::string_view body, const PartReadContext& context, std::string& scratch,
    std::uint64_t offset) {
    if (!body.empty() && body[0] == '#') {
        auto value = package::character_reference_value(body, offset);
        if (!value) return std::unexpected(context.error().with_cause(value.error()));
        scratch.clear();
        base::unicode::append_utf8(scratch, *value);
        return std::string_view(scratch);
    }
    // Checked first because an unknown name goes into the error's detail as it stands.
    if (auto bad = check_utf8(body)) return std::unexpected(context.error().with_cause(*bad));
    if (auto text = package::predefined_entity(body)) return *text;
    return std::unexpected(context.error().with_detail(body));
}

// Must be called while `declaration` is the parser's current event, as it reads the attributes
// from the parser. The order is fixed: version, then an optional encoding, then an optional
// standalone.
std::expected<void, XlsxReadError> check_xml_declaration(const package::XmlPullParser& parser,
                                                         const package::XmlEvent& declaration,
                                                         const PartReadContext& context) {
    auto attributes = parser.attributes();
    if (attributes.empty() || attributes[0].name != "version")
        return std::unexpected(
            context.error().with_cause(XmlError{XmlErrorCode::MissingVersion, declaration.offset}));
    const std::string_view version = attributes[0].raw_value;
    // 1.1 fails without a cause; any other version but 1.0 gets one that points at the value.
    if (version == "1.1") return std::unexpected(context.error());
    if (version != "1.0")
        return std::unexpected(context.error().with_cause(
            XmlError{XmlErrorCode::UnsupportedVersion, offset_in(parser, version)}));
    bool seen_encoding = false;
    bool seen_standalone = false;
    for (std::size_t i = 1; i < attributes.size(); ++i) {
        const std::string_view name = attributes[i].name;
        const std::string_view value = attributes[i].raw_value;
        // An encoding after standalone, a repeat of either, or an unknown name matches neither
        // condition and ends in the failing last branch.
        if (name == "encoding" && !seen_encoding && !seen_standalone) {
            seen_encoding = true;
            // Only the form of the name is tested: "UTF-8" passes, "8859-1" fails on its first
            // character. Nothing here compares it with the bytes of the part.
            if (value.empty() || !is_ascii_letter(value[0]))
                return std::unexpected(context.error());
            for (char c : value)
                if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' &&
                    c != '-')
                    return std::unexpected(context.error());
        } else if (name == "standalone" && !seen_standalone) {
            seen_standalone = true;
            if (value != "yes" && value != "no") return std::unexpected(context.error());
        } else {
            return std::unexpected(context.error());
        }
    }
    // Too many attributes count as a malformed declaration here, so the error has the context's
    // kind and not XmlAttributesExceeded.
    if (parser.attributes_over_limit()) return std::unexpected(context.error());
    return {};
}

std::expected<void, XlsxReadError> check_processing_instruction(
    const package::XmlEvent& instruction, const PartReadContext& context) {
    const std::string_view target = instruction.name;
    if (auto bad = check_utf8(target)) return std::unexpected(context.error().with_cause(*bad));
    // The loop below would accept an empty target, as it runs zero times for one.
    if (target.empty()) return std::unexpected(context.error());
    std::size_t offset = 0;
    bool first = true;
    while (offset < target.size()) {
        auto decoded = base::unicode::decode_utf8(target, offset);
        if (!decoded ||
            !(first ? is_name_start_char(decoded->scalar) : is_name_char(decoded->scalar)))
            return std::unexpected(context.error());
        offset += decoded->length;
        first = false;
    }
    // The bare name "xml" is reserved in any letter case; setting bit 0x20 turns 'X' (0x58) into
    // 'x' (0x78). The length test lets longer names such as "xml-stylesheet" pass.
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l')
        return std::unexpected(context.error());
    return {};
}

// For a reader that keeps context.depth, at the end of its input: input without a root fails on
// root_seen, input cut off inside an element on the depth.
std::expected<void, XlsxReadError> check_document_end(const PartReadContext& context,
                                                      bool root_seen) {
    if (root_seen && context.depth == 0) return {};
    return std::unexpected(context.error());
}

// Keys are the names as written, prefixes and xmlns declarations included, unlike in
// read_element_attributes. One scratch string is enough, because each value is copied into the map
// before the next is decoded.
std::expected<AttributeMap, XlsxReadError> read_attribute_map(const package::XmlPullParser& parser,
                                                              std::uint64_t limit,
                                                              std::string_view source_id) {
    AttributeMap map;
    std::string scratch;
    std::uint64_t taken = 0;
    for (const package::XmlAttribute& attribute : parser.attributes()) {
        // Ends the decoding at the limit and leaves the error to the check after the loop: with a
        // limit of 2 and three attributes, two are decoded and then 3 > 2 fails.
        if (taken == limit) break;
        ++taken;
        if (auto bad = check_utf8(attribute.name))
            return std::unexpected(
                part_error(XlsxReadErrorKind::InvalidXml, source_id).with_cause(*bad));
        auto value = package::decode_attribute_value(attribute.raw_value, scratch,
                                                     offset_in(parser, attribute.raw_value));
        if (!value)
            return std::unexpected(
                part_error(XlsxReadErrorKind::InvalidXml, source_id).with_cause(value.error()));
        map.emplace(std::string(attribute.name), std::string(*value));
    }
    // Both tests are needed: the parser may have stopped at its own limit, or `limit` may be lower
    // than that one.
    if (parser.attributes_over_limit() || parser.attributes().size() > limit)
        return std::unexpected(part_error(XlsxReadErrorKind::XmlAttributesExceeded, source_id));
    return map;
}

// Takes the value out of the map, so a second request for the same name fails as missing and what
// remains is what was not asked for. An empty value is an error too, and is removed all the same.
std::expected<std::string, XlsxReadError> required_attribute(AttributeMap& attributes,
                                                             std::string_view name,
                                                             std::string_view source_id) {
    auto found = attributes.find(name);
    if (found == attributes.end())
        return std::unexpected(part_error(XlsxReadErrorKind::InvalidXml, source_id)
                                   .with_detail("missing attribute " + std::string(name)));
    std::string value = std::move(found->second);
    attributes.erase(found);
    if (value.empty())
        return std::unexpected(part_error(XlsxReadErrorKind::InvalidXml, source_id)
                                   .with_detail("empty attribute " + std::string(name)));
    return value;
}

// The root is matched by namespace and local name, whatever prefix it is written with.
std::expected<void, XlsxReadError> check_package_root(std::string_view qualified_name,
                                                      const package::XmlPullParser& parser,
                                                      std::string_view local_name,
                                                      std::string_view namespace_uri,
                                                      std::string_view source_id) {
    const QualifiedName name = split_qualified_name(qualified_name);
    auto uri = parser.resolve_prefix(name.prefix);
    // Only the exact URI matches; unlike in element_in_namespace, no strict namespace stands in
    // for another.
    if (name.local_name == local_name && uri && *uri == namespace_uri) return {};
    return std::unexpected(part_error(XlsxReadErrorKind::InvalidXml, source_id)
                               .with_detail("unexpected root element"));
}

// `handle_entry` is called in document order for the root's direct children in `root_namespace`,
// and an error from it ends the read at once. Deeper elements are checked but not handed over.
std::expected<void, XlsxReadError> read_package_xml(
    std::string_view bytes, std::string_view source_id, const XlsxReadLimits& limits,
    std::string_view root_local_name, std::string_view root_namespace,
    const PackageEntryHandler& handle_entry, XlsxReadErrorKind incomplete_kind) {
    PartReadContext context{std::string(source_id), 0, limits, XlsxReadErrorKind::InvalidXml};
    package::XmlParserOptions options;
    options.check_comments = false;
    options.max_attributes = static_cast<std::size_t>(limits.max_xml_attributes);
    package::XmlPullParser parser(bytes, options);
    bool root_seen = false;

    // `depth` is the element's own level, 1 for the root. Attributes are read at every level, so a
    // malformed one fails the part even on an element that is otherwise ignored.
    auto element = [&](const package::XmlEvent& event,
                       std::uint64_t depth) -> std::expected<void, XlsxReadError> {
        GRIDMINT_TRY_BIND(attributes,
                          read_attribute_map(parser, limits.max_xml_attributes, source_id));
        if (depth == 1) {
            auto root =
                check_package_root(event.name, parser, root_local_name, root_namespace, source_id);
            if (!root) return root;
            root_seen = true;
        } else if (depth == 2) {
            // Entries in another namespace are no entries of the part.
            const QualifiedName name = split_qualified_name(event.name);
            auto uri = parser.resolve_prefix(name.prefix);
            if (!uri || *uri != root_namespace) return {};
            return handle_entry(name.local_name, *attributes);
        }
        return {};
    };

    for (;;) {
        auto event = parser.next();
        if (!event)
            return std::unexpected(
                part_error(XlsxReadErrorKind::InvalidXml, source_id).with_cause(event.error()));
        switch (event->kind) {
            case XmlEventKind::StartElement: {
                // Entered first, so context.depth is already this element's level when it is
                // handled.
                if (auto entered = context.enter_start_element(); !entered) return entered;
                if (auto handled = element(*event, context.depth); !handled) return handled;
                break;
            }
            case XmlEventKind::EmptyElement: {
                if (auto checked = context.check_empty_element(); !checked) return checked;
                // An empty element is not counted in context.depth, hence the + 1: an empty root
                // is still handled as level 1.
                if (auto handled = element(*event, context.depth + 1); !handled) return handled;
                break;
            }
            case XmlEventKind::EndElement:
                // Tested before leave_element, as the depth is unsigned and has no value below 0.
                if (context.depth == 0)
                    return std::unexpected(part_error(XlsxReadErrorKind::InvalidXml, source_id)
                                               .with_detail("unexpected closing element"));
                context.leave_element();
                break;
            case XmlEventKind::DocType:
                return std::unexpected(
                    part_error(XlsxReadErrorKind::ForbiddenXmlConstruct, source_id));
            case XmlEventKind::Eof:
                // Input that ends early or holds no root gets the kind the caller passed, so it
                // can be told apart from other malformed XML.
                if (root_seen && context.depth == 0) return {};
                return std::unexpected(part_error(incomplete_kind, source_id));
            default:
                break;  // text, CDATA, comments, declaration, processing instructions, references
        }
    }
}

}  // namespace gridmint::xlsx::reader
