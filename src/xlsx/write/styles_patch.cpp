/*
 * Adds number formats to a workbook's styles part and works out which cell format index each
 * requesting cell must use. With a source part, a first pass collects the number-format codes and
 * cell formats, the requests are turned into additions, and a second pass over the same bytes
 * copies the part and puts the additions in. Source cell formats keep their positions and new ones
 * go after them, so indexes held by other cells stay valid. Without a source part, a whole new
 * styles part is built from the requested formats.
 */
#include "xlsx/write/styles_patch.hpp"

#include <limits>
#include <vector>

#include "base/propagate.hpp"
#include "xlsx/write/canonical_styles.hpp"

namespace gridmint::xlsx::write {

namespace {

// Reported for a base index past the source entries, and also handed to the attribute reads of
// numFmtId and formatCode as their message.
constexpr std::string_view kUnavailableBase = "cell references an unavailable base style";
// Also reported when a custom format comes without a code, and when the source lists one ID twice,
// even with equal codes.
constexpr std::string_view kConflictingCode =
    "one custom number-format ID is associated with multiple format codes";
constexpr std::string_view kNoCellXfs = "styles part does not contain cellXfs";
// From this ID on, a request must bring its format code and the part must hold a numFmt entry for
// it. Lower IDs are built-in formats and are used without an entry.
constexpr std::uint32_t kFirstCustomId = 164;

// The test subtracts from the maximum instead of adding first, so it cannot wrap itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// What the first pass keeps: the source `numFmt` codes and each `xf` entry of `cellXfs`
// as its span of source bytes (start tag through end tag, or the one empty tag).
struct SourceStyles {
    std::map<std::uint32_t, std::string> num_fmts;
    // The position in this vector is the style index that cells refer to, so the order must stay
    // that of the source. The views own nothing: the bytes they point into must outlive this
    // struct.
    std::vector<std::string_view> cell_formats;
    // Set for an empty numFmts too, since the second pass opens and fills that one instead of
    // creating another.
    bool num_fmts_seen = false;
    // Kept with its prefix, so that elements created later can be named with the same one.
    std::string root_name;
};

// Elements are matched by depth as well as name: the root is level 1, the lists level 2, their
// entries level 3. The flag for the open list keeps out `xf` elements of other lists, such as
// cellStyleXfs, whose positions are not cell style indexes.
WriteResult<SourceStyles> read_source_styles(std::string_view source, std::string_view part_name,
                                             PatchLimits limits) {
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, limits));
    SourceStyles styles;
    bool inside_num_fmts = false;
    bool inside_cell_xfs = false;
    bool recording = false;
    std::size_t recording_start = 0;  // offset of the `xf` start tag being recorded
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame->next());
        if (event->kind == XmlEventKind::Eof) break;
        const std::uint64_t level = frame->level();
        // Inside an `xf` with children nothing is interpreted until its own end tag at level 3;
        // the end tags of its children are deeper and pass by.
        if (recording) {
            if (event->kind == XmlEventKind::EndElement && level == 3) {
                // The span includes the end tag: a start tag at offset 100 and a 5-byte end tag at
                // 180 give an end of 185 and a span of 85 bytes.
                const std::size_t end = event->offset + event->raw.size();
                styles.cell_formats.push_back(
                    source.substr(recording_start, end - recording_start));
                recording = false;
            }
            continue;
        }
        const std::string_view local = local_name(event->name);
        switch (event->kind) {
            case XmlEventKind::StartElement:
            case XmlEventKind::EmptyElement: {
                const bool empty = event->kind == XmlEventKind::EmptyElement;
                if (level == 1) styles.root_name.assign(event->name);
                if (level == 2 && local == "numFmts") {
                    styles.num_fmts_seen = true;
                    inside_num_fmts = !empty;
                } else if (level == 2 && local == "cellXfs") {
                    inside_cell_xfs = !empty;
                } else if (level == 3 && inside_num_fmts && local == "numFmt") {
                    const PatchTag tag = frame->tag(*event);
                    GRIDMINT_TRY_BIND(
                        id, required_u32_attribute(tag, "numFmtId", part_name, kUnavailableBase));
                    GRIDMINT_TRY_BIND(
                        code, required_attribute(tag, "formatCode", part_name, kUnavailableBase));
                    // emplace leaves an existing ID alone and reports false, so a repeated ID
                    // fails here instead of one code silently winning.
                    if (!styles.num_fmts.emplace(*id, std::move(*code)).second)
                        return std::unexpected(invalid_xml_error(part_name, kConflictingCode));
                } else if (level == 3 && inside_cell_xfs && local == "xf") {
                    if (empty) {
                        styles.cell_formats.push_back(event->raw);
                    } else {
                        recording = true;
                        recording_start = event->offset;
                    }
                }
                break;
            }
            case XmlEventKind::EndElement:
                // The lists are siblings, so at most one flag is set when a level 2 element closes
                // and clearing both is enough.
                if (level == 2) inside_num_fmts = inside_cell_xfs = false;
                break;
            default:
                break;
        }
    }
    return styles;
}

// The elements that follow cellXfs in a styleSheet: a part without cellXfs gets its new
// one before the first of them, else at the end.
bool follows_cell_xfs(std::string_view local) {
    return local == "cellStyles" || local == "dxfs" || local == "tableStyles" ||
           local == "colors" || local == "extLst";
}

// The number format of a source cell format: its numFmtId, General (0) without one, as
// the reader takes it.
WriteResult<std::uint32_t> base_number_format_id(const PatchTag& tag, std::string_view part_name) {
    GRIDMINT_TRY_BIND(found, find_attribute(tag, "numFmtId", part_name));
    // Only an absent attribute means General; one that is present goes through the strict read
    // below, so a malformed value is not taken as 0.
    if (!*found) return 0u;
    return required_u32_attribute(tag, "numFmtId", part_name, kUnavailableBase);
}

// A new cell format: the base entry with its first tag rebuilt (numFmtId and
// applyNumberFormat replaced, placed last) and its other events copied.
WriteResult<std::string> derive_cell_format(std::string_view base_entry, std::uint32_t num_fmt_id,
                                            std::string_view part_name) {
    package::XmlPullParser reader(base_entry);
    // The span starts at the `xf` tag, so the first event is that tag, whether it is a start tag
    // or an empty one.
    auto first = reader.next();
    if (!first) return std::unexpected(invalid_xml_cause(part_name, first.error()));
    std::string entry;
    const PatchTag tag{first->name, reader.attributes(), reader.attributes_over_limit(),
                       first->kind == XmlEventKind::EmptyElement, first->raw};
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(entry, tag.name, part_name));
    // Both attributes are left out of the copy because they are added below, and XML forbids an
    // attribute twice in one tag. A base with numFmtId 0 and fontId 1, asked for format 14,
    // becomes fontId 1, numFmtId 14, applyNumberFormat 1.
    GRIDMINT_TRY(builder->copy_all_except(tag, {"numFmtId", "applyNumberFormat"}));
    builder->add_number("numFmtId", num_fmt_id);
    builder->add_plain("applyNumberFormat", "1");
    // The tag closes the way the base did: if it was a start tag, the loop below copies its
    // children and its end tag.
    builder->close(tag.empty);
    for (;;) {
        auto event = reader.next();
        if (!event) return std::unexpected(invalid_xml_cause(part_name, event.error()));
        if (event->kind == XmlEventKind::Eof) break;
        write_patch_event(entry, *event);
    }
    return entry;
}

// The additions and the answer for each cell. The entry at position i of new_cell_formats has the
// style index of the source entry count plus i, so these entries must be written in this order,
// directly after the source ones.
struct Derivation {
    std::map<std::uint32_t, std::string> new_num_fmts;
    std::vector<std::string> new_cell_formats;
    std::map<StyleCellKey, std::uint64_t> styles;
};

// Each request is settled in turn: its base must exist, a custom format must agree with the codes
// known so far, and then the cell keeps its base, shares a format derived earlier, or gets a new
// one. Nothing is written to the part here.
WriteResult<Derivation> derive_styles(const SourceStyles& source, const StyleRequests& requests,
                                      std::string_view part_name) {
    Derivation derivation;
    // Keyed by base and format together: cells with the same base and format share one new entry,
    // while another base needs its own, because fonts, fills and the rest come from the base.
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> reuse;
    std::map<std::uint64_t, std::uint32_t> base_ids;  // numFmtId of each base entry read so far
    const std::uint64_t source_count = source.cell_formats.size();
    for (const auto& [key, request] : requests) {
        if (request.base_style >= source_count)
            return std::unexpected(invalid_xml_error(part_name, kUnavailableBase));
        const std::uint32_t id = request.format.id;
        if (id >= kFirstCustomId) {
            const auto& code = request.format.code;
            if (!code) return std::unexpected(invalid_xml_error(part_name, kConflictingCode));
            // A code is checked against the source and against earlier requests, so two requests
            // cannot give one new ID different codes. An ID the source already defines with the
            // same code adds nothing.
            const auto in_source = source.num_fmts.find(id);
            const auto added = derivation.new_num_fmts.find(id);
            if ((in_source != source.num_fmts.end() && in_source->second != *code) ||
                (added != derivation.new_num_fmts.end() && added->second != *code))
                return std::unexpected(invalid_xml_error(part_name, kConflictingCode));
            if (in_source == source.num_fmts.end()) derivation.new_num_fmts.emplace(id, *code);
        }
        const std::string_view base_entry = source.cell_formats[request.base_style];
        // Many cells tend to share a base, so each base entry is parsed for its numFmtId once and
        // remembered.
        auto base_id = base_ids.find(request.base_style);
        if (base_id == base_ids.end()) {
            auto tag = StandaloneTag::parse(base_entry, part_name);  // reads the first tag only
            if (!tag) return std::unexpected(tag.error());
            GRIDMINT_TRY_BIND(value, base_number_format_id(tag->tag(), part_name));
            base_id = base_ids.emplace(request.base_style, *value).first;
        }
        std::uint64_t style = request.base_style;
        // A base that already has the requested format is used as it is, and no entry is added for
        // the cell.
        if (base_id->second != id) {
            const auto pair = std::make_pair(request.base_style, id);
            if (auto found = reuse.find(pair); found != reuse.end()) {
                style = found->second;
            } else {
                GRIDMINT_TRY_BIND(entry, derive_cell_format(base_entry, id, part_name));
                // Taken before the push, so it is the new entry's own position: with 12 source
                // formats the first derived one is 12 and the next 13.
                style = source_count + derivation.new_cell_formats.size();
                derivation.new_cell_formats.push_back(std::move(*entry));
                reuse.emplace(pair, style);
            }
        }
        // The hint is only about speed: std::map puts the key in its right place even when the end
        // is a poor guess.
        derivation.styles.emplace_hint(derivation.styles.end(), key, style);
    }
    return derivation;
}

WriteResult<void> write_new_num_fmt_entries(std::string& out,
                                            const std::map<std::uint32_t, std::string>& formats,
                                            std::string_view part_name) {
    for (const auto& [id, code] : formats) {
        GRIDMINT_TRY_BIND(tag, TagBuilder::begin(out, "numFmt", part_name));
        tag->add_number("numFmtId", id);
        // Format codes can hold characters such as & that XML reserves, so the code goes through
        // the escaping call while the ID is added as a number.
        if (auto added = tag->add("formatCode", code, PatchEscape::XmlText); !added) return added;
        tag->close_empty();
    }
    return {};
}

// Writes the tag with a fresh count in place of the source's, and as a start tag even when the
// source tag was empty. The caller must therefore write an end tag for an empty one.
WriteResult<void> rewrite_count_attribute(std::string& out, const PatchTag& tag,
                                          std::uint64_t count, std::string_view part_name) {
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out, tag.name, part_name));
    if (auto copied = builder->copy_all_except(tag, {"count"}); !copied) return copied;
    builder->add_number("count", count);
    builder->close_start();
    return {};
}

}  // namespace

// Reads everything and derives the additions before the first output byte, because the counts
// stand in start tags, ahead of the entries they count.
WriteResult<StylesPartUpdate> patch_styles_part(std::string_view source, std::string_view part_name,
                                                const StyleRequests& requests, PatchLimits limits) {
    GRIDMINT_TRY_BIND(source_styles, read_source_styles(source, part_name, limits));
    // Without cell formats the reader gives every cell the one general format: so does
    // the patch, writing it out with the new formats after it when there are any.
    const bool cell_xfs_missing = source_styles->cell_formats.empty();
    const std::string default_entry =
        "<" + name_with_same_prefix(source_styles->root_name, "xf") + " numFmtId=\"0\"/>";
    // The default entry takes index 0, so a request with base 0 resolves and the first derived
    // format gets index 1. The vector keeps only a view of default_entry, which therefore must
    // live until the derivation is done.
    if (cell_xfs_missing) source_styles->cell_formats.push_back(default_entry);
    GRIDMINT_TRY_BIND(derivation, derive_styles(*source_styles, requests, part_name));
    // Both totals come from the entries actually read, not from the count attributes in the
    // source, and include the default entry when it was added.
    const std::uint64_t num_fmt_total =
        saturating_add(source_styles->num_fmts.size(), derivation->new_num_fmts.size());
    const std::uint64_t cell_format_total =
        saturating_add(source_styles->cell_formats.size(), derivation->new_cell_formats.size());

    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, limits));
    std::string& out = frame->output();
    bool inside_num_fmts = false;
    bool inside_cell_xfs = false;
    // With nothing to add this starts out true, so no numFmts is created and the check at the end
    // passes.
    bool num_fmts_placed = derivation->new_num_fmts.empty();
    bool cell_xfs_pending = cell_xfs_missing && !derivation->new_cell_formats.empty();
    // Writes a complete cellXfs in the order the indexes were given out: default entry first, then
    // the derived ones. Clearing the pending flag keeps a later trigger from writing it a second
    // time.
    auto write_cell_xfs = [&]() -> WriteResult<void> {
        const std::string name = name_with_same_prefix(source_styles->root_name, "cellXfs");
        out += "<" + name + " count=\"" + std::to_string(cell_format_total) + "\">";
        out += default_entry;
        for (const std::string& entry : derivation->new_cell_formats) out += entry;
        cell_xfs_pending = false;
        return write_end_tag(out, name, part_name);
    };
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame->next());
        if (event->kind == XmlEventKind::Eof) break;
        const std::uint64_t level = frame->level();
        const std::string_view local = local_name(event->name);
        // The last chance to place cellXfs: no later sibling came up, so it goes in just before
        // the root's end tag, which is copied further down.
        if (cell_xfs_pending && level == 1 && event->kind == XmlEventKind::EndElement)
            GRIDMINT_TRY(write_cell_xfs());
        if ((event->kind == XmlEventKind::StartElement ||
             event->kind == XmlEventKind::EmptyElement) &&
            level == 2) {
            if (cell_xfs_pending && local == "cellXfs" &&
                event->kind == XmlEventKind::EmptyElement) {
                GRIDMINT_TRY(write_cell_xfs());  // in place of the empty one
                continue;
            }
            // Runs before this element is copied, so the new cellXfs lands ahead of it.
            if (cell_xfs_pending && follows_cell_xfs(local)) GRIDMINT_TRY(write_cell_xfs());
            if (!source_styles->num_fmts_seen && !num_fmts_placed) {
                // A part without numFmts gets one before the root's first child.
                out += "<numFmts";
                out += " count=\"" + std::to_string(derivation->new_num_fmts.size()) + "\">";
                GRIDMINT_TRY(write_new_num_fmt_entries(out, derivation->new_num_fmts, part_name));
                out += "</numFmts>";
                num_fmts_placed = true;
            }
            const PatchTag tag = frame->tag(*event);
            if (local == "numFmts") {
                GRIDMINT_TRY(rewrite_count_attribute(out, tag, num_fmt_total, part_name));
                // An empty numFmts has no end-tag event to wait for, so its entries and end tag
                // are written at once. Otherwise the flag defers the new entries to the end tag,
                // after the source's own.
                if (tag.empty) {
                    GRIDMINT_TRY(
                        write_new_num_fmt_entries(out, derivation->new_num_fmts, part_name));
                    GRIDMINT_TRY(write_end_tag(out, tag.name, part_name));
                    num_fmts_placed = true;
                } else {
                    inside_num_fmts = true;
                }
                continue;
            }
            if (local == "cellXfs" && !tag.empty) {
                GRIDMINT_TRY(rewrite_count_attribute(out, tag, cell_format_total, part_name));
                // The total already counts this entry, and the derived formats that follow at the
                // end tag are numbered from 1 on the strength of it.
                if (cell_xfs_missing) out += default_entry;  // a cellXfs without entries
                cell_xfs_pending = false;
                inside_cell_xfs = true;
                continue;
            }
            // Any other empty cellXfs stands beside one that holds the entries; it is kept
            // as it is.
        } else if (event->kind == XmlEventKind::EndElement && level == 2) {
            // The additions go out before the end tag itself, which is copied by the write below
            // the branches. For cellXfs, coming after the source entries is what makes the derived
            // indexes true.
            if (inside_num_fmts) {
                GRIDMINT_TRY(write_new_num_fmt_entries(out, derivation->new_num_fmts, part_name));
                inside_num_fmts = false;
                num_fmts_placed = true;
            } else if (inside_cell_xfs) {
                for (const std::string& entry : derivation->new_cell_formats) out += entry;
                inside_cell_xfs = false;
            }
        }
        frame->write(*event);
    }
    // An addition still without a place fails the patch; otherwise cells would be given indexes of
    // formats that the part does not hold.
    if (!num_fmts_placed || inside_cell_xfs || cell_xfs_pending)
        return std::unexpected(invalid_xml_error(part_name, kNoCellXfs));
    GRIDMINT_TRY_BIND(bytes, frame->finish());
    return StylesPartUpdate{std::move(*bytes), std::move(derivation->styles)};
}

WriteResult<std::optional<StylesPartUpdate>> update_styles_part(
    const std::optional<std::string_view>& source, std::string_view part_name,
    const StyleRequests& requests, const XlsxWriteLimits& limits) {
    // No requests give no update at all, which is different from an update with unchanged bytes.
    if (requests.empty()) return std::optional<StylesPartUpdate>();
    if (source) {
        GRIDMINT_TRY_BIND(
            patched, patch_styles_part(*source, part_name, requests, PatchLimits::from(limits)));
        return std::optional<StylesPartUpdate>(std::move(*patched));
    }
    // Without a source part only cells that had no style can be served.
    std::vector<workbook::NumberFormat> formats;
    formats.reserve(requests.size());
    for (const auto& [key, request] : requests) {
        // Index 0 is the only base accepted here, as there are no source entries that another
        // index could name.
        if (request.base_style != 0)
            return std::unexpected(invalid_xml_error(part_name, kUnavailableBase));
        formats.push_back(request.format);
    }
    GRIDMINT_TRY_BIND(table, build_style_table(formats));
    GRIDMINT_TRY_BIND(bytes, write_canonical_styles(*table));
    // The patching path gets its limits through the frame; this part is built without one, so its
    // size is checked here.
    if (bytes->size() > limits.max_rewritten_xml_bytes)
        return std::unexpected(limit_exceeded_error(part_name, "max_rewritten_xml_bytes",
                                                    bytes->size(), limits.max_rewritten_xml_bytes));
    StylesPartUpdate update{std::move(*bytes), {}};
    // The indexes must come from the same table the bytes were written from, since it is the table
    // that decides where each format stands.
    for (const auto& [key, request] : requests)
        update.styles.emplace_hint(update.styles.end(), key, table->style_index(request.format));
    return std::optional<StylesPartUpdate>(std::move(update));
}

}  // namespace gridmint::xlsx::write
