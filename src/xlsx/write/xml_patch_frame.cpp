/*
 * Streams a package part through the XML reader while a patcher decides, event by event, what
 * reaches the output. Control runs from `open` through repeated `next` calls to `finish`; `next`
 * relies on `read_one`, which keeps the depth that the limit check, the level queries and skip
 * mode all share. The writing helpers append to a string handed to them, normally in the order of
 * `begin`, attributes and close. Problems in the input come back as results naming the part,
 * whereas calling `skip_element` at the wrong event throws.
 */
#include "xlsx/write/xml_patch_frame.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/propagate.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/read_error.hpp"

namespace gridmint::xlsx::write {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_increment(std::uint64_t value) {
    // Stays at the maximum instead of wrapping to 0, which would slip under the limit it is
    // compared with.
    return value == kMaxU64 ? value : value + 1;
}

}  // namespace

// ---- Errors ---------------------------------------------------------------------------

XlsxWriteError limit_exceeded_error(std::string_view part_name, std::string_view limit_name,
                                    std::uint64_t value, std::uint64_t limit) {
    return XlsxWriteError(XlsxWriteErrorKind::ResourceLimitExceeded)
        .with_detail(limit_detail(limit_name, value, limit))
        .with_source_id(part_name);
}

XlsxWriteError rewritten_size_error(std::string_view part_name, std::uint64_t value,
                                    std::uint64_t limit) {
    return limit_exceeded_error(part_name, "max_rewritten_xml_bytes", value, limit);
}

WriteResult<void> check_xml_depth(std::uint64_t value, std::uint64_t limit,
                                  std::string_view part_name) {
    if (value <= limit) return {};
    return std::unexpected(limit_exceeded_error(part_name, "max_xml_depth", value, limit));
}

XlsxWriteError invalid_xml_error(std::string_view part_name, std::string_view text) {
    return XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
        .with_detail(text)
        .with_source_id(part_name);
}

XlsxWriteError invalid_xml_value_error(std::string_view part_name, std::string_view text,
                                       std::string_view value) {
    std::string detail(text);
    detail += ": ";
    detail += value;
    return XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
        .with_detail(std::move(detail))
        .with_source_id(part_name);
}

XlsxWriteError table_model_mismatch_error(std::string_view part_name) {
    return XlsxWriteError(XlsxWriteErrorKind::UnsupportedPreservation)
        .with_detail("source table XML does not match the stable table model")
        .with_source_id(part_name);
}

XlsxWriteError duplicate_calc_chain_error(std::string_view part_name) {
    return invalid_xml_error(part_name,
                             "workbook contains duplicate calculation-chain relationships");
}

XlsxWriteError with_part_name(XlsxWriteError error, std::string_view part_name) {
    if (error.source_id()) return error;
    return std::move(error).with_source_id(part_name);
}

// ---- Names ----------------------------------------------------------------------------

std::string_view local_name(std::string_view qualified_name) {
    const auto colon = qualified_name.find(':');
    return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

std::string name_with_same_prefix(std::string_view reference_name, std::string_view local) {
    // Cuts at the last colon, whereas `local_name` cuts at the first: for a:b:c this keeps "a:b:"
    // while `local_name` returns "b:c".
    const auto colon = reference_name.rfind(':');
    std::string name;
    if (colon != std::string_view::npos) name.assign(reference_name.substr(0, colon + 1));
    name += local;
    return name;
}

WriteResult<std::string_view> checked_utf8(std::string_view bytes, std::string_view part_name) {
    // `check_utf8` hands back the error it found, so a value here means failure.
    if (auto bad = reader::check_utf8(bytes))
        return std::unexpected(invalid_xml_cause(part_name, *bad));
    return bytes;
}

bool is_spreadsheetml_main_namespace(const package::XmlPullParser& reader,
                                     std::string_view qualified_name) {
    const auto colon = qualified_name.find(':');
    const std::string_view prefix =
        colon == std::string_view::npos ? std::string_view() : qualified_name.substr(0, colon);
    const auto uri = reader.resolve_prefix(prefix);
    return uri &&
           (*uri == kSpreadsheetMlTransitionalNamespace || *uri == kSpreadsheetMlStrictNamespace);
}

// ---- Attributes -----------------------------------------------------------------------

WriteResult<void> check_whole_attribute_list(const PatchTag& tag, std::string_view part_name) {
    if (tag.attributes_cut)
        return std::unexpected(invalid_xml_cause(part_name, TruncatedAttributeListError{}));
    return {};
}

WriteResult<std::optional<XmlAttribute>> find_attribute(const PatchTag& tag, std::string_view name,
                                                        std::string_view part_name) {
    // A match among the parsed attributes is returned even when the list was cut. Only a miss
    // needs the whole list, because absence cannot be concluded from part of it.
    for (const XmlAttribute& attribute : tag.attributes)
        if (attribute.name == name) return std::optional<XmlAttribute>(attribute);
    GRIDMINT_TRY(check_whole_attribute_list(tag, part_name));
    return std::optional<XmlAttribute>();
}

WriteResult<std::string> decoded_attribute_value(const XmlAttribute& attribute,
                                                 std::string_view part_name) {
    std::string scratch;
    auto decoded = package::decode_attribute_value(attribute.raw_value, scratch);
    if (!decoded) return std::unexpected(invalid_xml_cause(part_name, decoded.error()));
    // The decoded view may lie in `scratch` or elsewhere, such as in the raw value. When it starts
    // at the buffer of `scratch`, the string itself is returned and a copy is saved; this relies
    // on the view covering all of `scratch`.
    if (decoded->data() == scratch.data()) return scratch;
    return std::string(*decoded);
}

WriteResult<std::string> required_attribute(const PatchTag& tag, std::string_view name,
                                            std::string_view part_name,
                                            std::string_view missing_text) {
    GRIDMINT_TRY_BIND(found, find_attribute(tag, name, part_name));
    // Only absence leads to `missing_text`; an attribute that is present but empty goes on to
    // decoding.
    if (!*found) return std::unexpected(invalid_xml_error(part_name, missing_text));
    return decoded_attribute_value(**found, part_name);
}

WriteResult<std::uint32_t> parse_u32_text(std::string_view text, std::string_view part_name) {
    auto value = reader::parse_u32(text);
    if (!value) return std::unexpected(invalid_xml_cause(part_name, value.error()));
    return *value;
}

WriteResult<std::uint32_t> required_u32_attribute(const PatchTag& tag, std::string_view name,
                                                  std::string_view part_name,
                                                  std::string_view missing_text) {
    GRIDMINT_TRY_BIND(text, required_attribute(tag, name, part_name, missing_text));
    return parse_u32_text(*text, part_name);
}

// ---- Writing --------------------------------------------------------------------------

void write_patch_event(std::string& out, const XmlEvent& event) {
    if (event.kind == XmlEventKind::EndElement) {
        out += "</";
        out += event.name;
        out += '>';
        return;
    }
    out += event.raw;
}

void append_predefined_entities(std::string& out, std::string_view text) {
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '&':
                entity = "&amp;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            case '"':
                entity = "&quot;";
                break;
            default:
                // This `continue` belongs to the loop, not the switch: an ordinary byte skips the
                // copying below and stays in the pending run.
                continue;
        }
        // For "a<b" the match is at `i` = 1: "a" is copied, the entity follows, `copied` becomes
        // 2, and the append after the loop adds "b".
        out.append(text.substr(copied, i - copied));
        out += entity;
        copied = i + 1;
    }
    // When the last byte was replaced, `copied` equals the text size, for which `substr` gives an
    // empty view rather than throwing.
    out.append(text.substr(copied));
}

WriteResult<void> append_patch_value(std::string& out, std::string_view value, PatchEscape escape,
                                     EscapeMode text_mode, std::string_view part_name) {
    // `text_mode` has no effect on this path: quotes are replaced in element content too, and tabs
    // and line feeds stay literal in attributes.
    if (escape == PatchEscape::PredefinedEntities) {
        append_predefined_entities(out, value);
        return {};
    }
    if (auto written = append_escaped_xml(out, value, text_mode); !written)
        return std::unexpected(with_part_name(written.error(), part_name));
    return {};
}

WriteResult<TagBuilder> TagBuilder::begin(std::string& out, std::string_view qualified_name,
                                          std::string_view part_name) {
    // The name is checked before "<" is written, so a refused name leaves `out` unchanged.
    GRIDMINT_TRY_BIND(name, checked_utf8(qualified_name, part_name));
    out += '<';
    out += *name;
    // The builder keeps a pointer to `out` and a view of the part name, so both must outlive it
    // and the string must stay at its address until the tag is closed.
    return TagBuilder(out, part_name);
}

// The raw value still holds its source references, so it must not go through an escaper again: the
// "&" of "&amp;" would turn into "&amp;amp;".
void TagBuilder::copy(const XmlAttribute& attribute) {
    std::string& out = *out_;
    out += ' ';
    out += attribute.name;
    out += "=\"";
    // Only a value the source quoted with apostrophes can hold a double quote.
    const std::string_view value = attribute.raw_value;
    std::size_t copied = 0;
    // For the value a"b, `quote` is 1: "a" and the entity are written, `copied` becomes 2, the
    // next search finds nothing, and the tail "b" follows.
    for (std::size_t quote = value.find('"'); quote != std::string_view::npos;
         quote = value.find('"', copied)) {
        out.append(value.substr(copied, quote - copied));
        out += "&quot;";
        copied = quote + 1;
    }
    out.append(value.substr(copied));
    out += '"';
}

WriteResult<void> TagBuilder::copy_all_except(const PatchTag& tag,
                                              std::initializer_list<std::string_view> dropped) {
    // Tested before the first copy, so a refused list adds no attribute to the output. Those that
    // are kept stay in source order.
    if (auto whole = check_whole_attribute_list(tag, part_name_); !whole) return whole;
    for (const XmlAttribute& attribute : tag.attributes)
        if (std::find(dropped.begin(), dropped.end(), attribute.name) == dropped.end())
            copy(attribute);
    return {};
}

// The name is written as given and not compared with those already in the tag. When replacing a
// source attribute, pass its name to `copy_all_except` as dropped, since XML forbids two
// attributes of the same name.
WriteResult<void> TagBuilder::add(std::string_view name, std::string_view value,
                                  PatchEscape escape) {
    std::string& out = *out_;
    out += ' ';
    out += name;
    out += "=\"";
    // A refused value leaves the attribute name and opening quote in the buffer, so the caller has
    // to give up the output, not just this attribute.
    if (auto written =
            append_patch_value(out, value, escape, EscapeMode::AttributeValue, part_name_);
        !written)
        return written;
    out += '"';
    return {};
}

void TagBuilder::add_plain(std::string_view name, std::string_view value) {
    std::string& out = *out_;
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

void TagBuilder::add_number(std::string_view name, std::uint64_t value) {
    add_plain(name, std::to_string(value));
}

WriteResult<void> write_end_tag(std::string& out, std::string_view qualified_name,
                                std::string_view part_name) {
    GRIDMINT_TRY_BIND(name, checked_utf8(qualified_name, part_name));
    out += "</";
    out += *name;
    out += '>';
    return {};
}

WriteResult<void> write_text_element(std::string& out, std::string_view qualified_name,
                                     const std::optional<std::string_view>& text,
                                     PatchEscape escape, std::string_view part_name) {
    // Absent and empty differ: no text writes nothing at all, while an empty text still writes a
    // start tag and an end tag.
    if (!text) return {};
    GRIDMINT_TRY_BIND(name, checked_utf8(qualified_name, part_name));
    out += '<';
    out += *name;
    out += '>';
    // By now the start tag is in `out`, and a refused text does not take it back.
    if (auto written = append_patch_value(out, *text, escape, EscapeMode::ElementText, part_name);
        !written)
        return written;
    out += "</";
    out += *name;
    out += '>';
    return {};
}

// ---- The loop -------------------------------------------------------------------------

XmlPatchFrame::XmlPatchFrame(std::string_view source, std::string_view part_name,
                             PatchLimits limits)
    : reader_(source), part_name_(part_name), limits_(limits) {}

WriteResult<XmlPatchFrame> XmlPatchFrame::open(std::string_view source, std::string_view part_name,
                                               PatchLimits limits) {
    // A source exactly as long as the limit passes: with a limit of 100, 100 bytes are accepted
    // and 101 are refused.
    if (source.size() > limits.max_rewritten_xml_bytes)
        return std::unexpected(
            rewritten_size_error(part_name, source.size(), limits.max_rewritten_xml_bytes));
    XmlPatchFrame frame(source, part_name, limits);
    return frame;
}

WriteResult<XmlEvent> XmlPatchFrame::read_one() {
    // Puts the pending end tag into effect before the next event is read. For <a><b/></a> the
    // depth is 1 at <a>, at <b/> and at </a>, and falls to 0 only on the read after that. Lowering
    // it at once would give a caller at </a> the parent's level and break the comparison in
    // `next`.
    if (lower_depth_) {
        lower_depth_ = false;
        if (depth_ > 0) --depth_;
    }
    auto event = reader_.next();
    if (!event) return std::unexpected(invalid_xml_cause(part_name_, event.error()));
    // `level` and `skip_element` go by this kind, so they answer for the latest event read, not
    // for one the caller has kept.
    last_kind_ = event->kind;
    switch (event->kind) {
        case XmlEventKind::StartElement:
            depth_ = saturating_increment(depth_);
            GRIDMINT_TRY(check_xml_depth(depth_, limits_.max_xml_depth, part_name_));
            break;
        case XmlEventKind::EmptyElement:
            // An empty element is never open, so `depth_` stays as it is, but its own level still
            // has to fit: with 128 elements open and a limit of 128, <c/> is at level 129 and
            // fails.
            GRIDMINT_TRY(
                check_xml_depth(saturating_increment(depth_), limits_.max_xml_depth, part_name_));
            break;
        case XmlEventKind::EndElement:
            // The reader reports an end tag with nothing open as an event; here it is
            // malformed input.
            if (depth_ == 0)
                return std::unexpected(invalid_xml_cause(
                    part_name_,
                    package::XmlError{package::XmlErrorCode::MismatchedEndTag, event->offset}));
            lower_depth_ = true;
            break;
        case XmlEventKind::Eof:
            if (reader_.depth() != 0)
                return std::unexpected(invalid_xml_cause(
                    part_name_,
                    package::XmlError{package::XmlErrorCode::UnexpectedEof, event->offset}));
            break;
        default:
            break;
    }
    return *event;
}

WriteResult<XmlEvent> XmlPatchFrame::next() {
    for (;;) {
        auto event = read_one();
        // Errors pass through in skip mode too, so malformed or too deeply nested markup fails the
        // run even inside content that is being dropped.
        if (!event || !skip_level_) return event;
        if (event->kind == XmlEventKind::Eof)
            return event;  // cannot happen: Eof inside an element fails
        // Levels, not names, identify the matching end tag. When an <a> at level 2 is skipped, the
        // </a> of a nested <a> at level 3 is passed over and the one at level 2 ends the skip. The
        // loop then reads on, so that end tag is dropped as well.
        if (event->kind == XmlEventKind::EndElement && depth_ == *skip_level_) skip_level_.reset();
    }
}

std::uint64_t XmlPatchFrame::level() const {
    return last_kind_ == XmlEventKind::EmptyElement ? saturating_increment(depth_) : depth_;
}

PatchTag XmlPatchFrame::tag(const XmlEvent& event) const {
    // Name and raw bytes come from `event` but the attributes from the reader, so `event` must be
    // the one `next` returned last; an older one would be paired with another tag's attributes.
    return PatchTag{event.name, reader_.attributes(), reader_.attributes_over_limit(),
                    event.kind == XmlEventKind::EmptyElement, event.raw};
}

void XmlPatchFrame::skip_element() {
    // An empty element has no end tag to wait for. Skipping at one would take the level of its
    // parent and drop everything up to the parent's end tag. To drop an empty element, a patcher
    // just does not write it.
    if (last_kind_ != XmlEventKind::StartElement)
        throw std::logic_error("skip_element is only valid at a start tag");
    // The start tag has already been returned, so it is up to the caller not to write it.
    skip_level_ = depth_;
}

WriteResult<std::string> XmlPatchFrame::finish() {
    if (output_.size() > limits_.max_rewritten_xml_bytes)
        return std::unexpected(
            rewritten_size_error(part_name_, output_.size(), limits_.max_rewritten_xml_bytes));
    // Moves the buffer out, so call this once, after the last write. Whether the input was read to
    // Eof is not tested here; the check for unclosed elements runs only when `next` gets that far.
    return std::move(output_);
}

WriteResult<StandaloneTag> StandaloneTag::parse(std::string_view raw, std::string_view part_name) {
    StandaloneTag tag(raw);
    // Reads one event and no further, so a start tag without its end tag is accepted. Namespace
    // declarations on ancestors are not part of `raw`, so this reader does not know them.
    auto event = tag.reader_.next();
    if (!event) return std::unexpected(invalid_xml_cause(part_name, event.error()));
    if (event->kind != XmlEventKind::StartElement && event->kind != XmlEventKind::EmptyElement)
        return std::unexpected(invalid_xml_cause(
            part_name, package::XmlError{package::XmlErrorCode::InvalidMarkup, event->offset}));
    // The event refers to the bytes of `raw`, which must therefore outlive the returned tag.
    tag.event_ = *event;
    return tag;
}

PatchTag StandaloneTag::tag() const {
    // Repeated calls give the same attributes, because nothing advances the reader after `parse`.
    return PatchTag{event_.name, reader_.attributes(), reader_.attributes_over_limit(),
                    event_.kind == XmlEventKind::EmptyElement, event_.raw};
}

}  // namespace gridmint::xlsx::write
