/*
 * Brings part names from ZIP entries, content type overrides and relationship targets into one
 * form, so that they can be compared and looked up. Each source has its own entry function, which
 * settles the leading slash, the base directory and whether ".." is allowed, then hands the text
 * to normalise. That function cleans the characters first and resolves the segments second.
 */
#include "xlsx/package/path.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"

namespace gridmint::xlsx::package {

using reader::XlsxReadErrorKind;

// Orders names without regard to ASCII case, so "XL/Book.xml" and "xl/book.xml" are equivalent
// though their texts differ; hence the weak ordering. Bytes are compared unsigned, which puts
// non-ASCII ones after ASCII, and a name sorts before its own extensions.
std::weak_ordering compare_part_names(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(base::ascii::to_lower(a[i]));
        const auto y = static_cast<unsigned char>(base::ascii::to_lower(b[i]));
        if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return a.size() <=> b.size();
}

// Checks nothing itself: normalise must pass text that has been through all its steps.
struct PartNameFactory {
    static PartName make(std::string text) { return PartName(std::move(text)); }
};

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The shared normalisation: forbidden characters, percent escapes (RFC 3986 6.2.2.2),
// UTF-8, then the segments against an optional base.
std::expected<PartName, XlsxReadError> normalise(std::string_view raw,
                                                 std::string_view base_directory, bool allow_parent,
                                                 XlsxReadErrorKind kind) {
    auto refuse = [&] { return std::unexpected(XlsxReadError(kind).with_detail(raw)); };
    if (raw.empty()) return std::unexpected(XlsxReadError(kind).with_detail(std::string()));
    // Tested before decoding. An escaped form such as "%3A" stays escaped below, so decoding
    // cannot bring these characters back.
    for (char c : raw)
        if (c == '\0' || c == '\\' || c == '?' || c == '#' || c == ':') return refuse();

    // Escapes never lengthen the name, so the buffer is reserved once.
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) return refuse();  // fewer than two bytes follow
        const int high = hex_value(raw[i + 1]);
        const int low = hex_value(raw[i + 2]);
        if (high < 0 || low < 0) return refuse();
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        // "%41" is 4 * 16 + 1 = 65 and becomes "A", while "%2f" becomes "%2F" and never a
        // separator. "%2E%2E" turns into ".." here, before the segments are split, and so counts
        // as a parent step.
        if (is_unreserved(byte)) {
            decoded += static_cast<char>(byte);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            decoded += '%';
            decoded += kHex[byte >> 4];
            decoded += kHex[byte & 15];
        }
        i += 2;
    }
    if (auto bad = reader::check_utf8(decoded))
        return std::unexpected(XlsxReadError(kind).with_detail(raw).with_cause(
            reader::InvalidUtf8Bytes{decoded, *bad}));

    // Views into `base_directory` and `decoded`; both must stay unchanged until the name is
    // joined.
    std::vector<std::string_view> segments;
    auto push_pieces = [&](std::string_view text, bool from_base) -> bool {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t slash = text.find('/', start);
            if (slash == std::string_view::npos) slash = text.size();
            const std::string_view piece = text.substr(start, slash - start);
            start = slash + 1;
            // Makes "a//b" and "a/./b" equal to "a/b", and drops the leading slash of an absolute
            // name.
            if (piece.empty() || piece == ".") continue;
            if (piece == ".." && !from_base) {
                // A step above the package root is refused: with base "xl", the target
                // "../../a.xml" removes "xl" and then finds nothing left.
                if (!allow_parent || segments.empty()) return false;
                segments.pop_back();
                continue;
            }
            segments.push_back(piece);
        }
        return true;
    };
    // The result can be ignored, as pieces of the base cannot fail.
    push_pieces(base_directory, true);
    if (!push_pieces(decoded, false)) return refuse();
    if (segments.empty()) return refuse();

    std::string joined;
    joined.reserve(base_directory.size() + decoded.size() + 1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) joined += '/';
        joined += segments[i];
    }
    return PartNameFactory::make(std::move(joined));
}

}  // namespace

std::expected<PartName, XlsxReadError> part_name_from_entry(std::string_view raw_name) {
    if (auto bad = reader::check_utf8(raw_name))
        return std::unexpected(XlsxReadError(XlsxReadErrorKind::InvalidPartName)
                                   .with_detail("ZIP entry name is not UTF-8")
                                   .with_cause(*bad));
    // Some writers separate folders with "\": read as "/", as the desktop program repairs
    // such names (two names that then coincide are refused as duplicates by the caller).
    std::string slashed;
    if (raw_name.find('\\') != std::string_view::npos) {
        slashed.assign(raw_name);
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        // The view now points into `slashed`, which therefore has to be declared outside this
        // block.
        raw_name = slashed;
    }
    // Comes after the replacement, so a leading "\" is refused too.
    if (!raw_name.empty() && raw_name[0] == '/')
        return std::unexpected(
            XlsxReadError(XlsxReadErrorKind::InvalidPartName).with_detail(raw_name));
    return normalise(raw_name, {}, false, XlsxReadErrorKind::InvalidPartName);
}

std::expected<PartName, XlsxReadError> part_name_from_override(std::string_view attribute) {
    if (attribute.empty() || attribute[0] != '/')
        return std::unexpected(XlsxReadError(XlsxReadErrorKind::InvalidContentTypes)
                                   .with_detail("Override PartName must be package-absolute"));
    return normalise(attribute, {}, true, XlsxReadErrorKind::InvalidPartName);
}

// For owner "xl/worksheets/sheet1.xml" the base is "xl/worksheets", and "../tables/table1.xml"
// gives "xl/tables/table1.xml". The base stays empty for a target starting with "/", without an
// owner, or for an owner in the root.
std::expected<PartName, XlsxReadError> resolve_relationship_target(
    const std::optional<PartName>& owner, std::string_view target) {
    std::string_view base;
    if (owner && !(target.size() > 0 && target[0] == '/')) {
        const std::size_t slash = owner->view().rfind('/');
        if (slash != std::string_view::npos) base = owner->view().substr(0, slash);
    }
    return normalise(target, base, true, XlsxReadErrorKind::InvalidRelationshipTarget);
}

std::expected<PartName, XlsxReadError> rels_part_name(const PartName& part) {
    const std::string_view name = part.view();
    const std::size_t slash = name.rfind('/');
    std::string rels;
    // A part in the root, such as "a.xml", gets "_rels/a.xml.rels".
    if (slash == std::string_view::npos) {
        rels = "_rels/" + std::string(name) + ".rels";
    } else {
        rels = std::string(name.substr(0, slash)) + "/_rels/" +
               std::string(name.substr(slash + 1)) + ".rels";
    }
    return part_name_from_entry(rels);
}

}  // namespace gridmint::xlsx::package
