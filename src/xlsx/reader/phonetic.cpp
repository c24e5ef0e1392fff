/*
 * Builds the phonetic annotation of one string item from XML attributes and text, then checks it
 * against the item's base text. State gathers in a PendingPhonetics: begin_phonetic_run opens a
 * run, append_phonetic_text fills it, and finish_phonetic_run checks it and moves it to the list.
 * finish_phonetic_item comes last, because run offsets can be tested only against the complete
 * base text. It also adds to the PhoneticCounters shared between items, so the workbook-wide
 * limits apply across calls.
 */
#include "xlsx/reader/phonetic.hpp"

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "xlsx/reader/number_text.hpp"

namespace gridmint::xlsx::reader {

using Kind = XlsxReadErrorKind;
using workbook::WorkbookModelError;
using ModelKind = workbook::WorkbookModelErrorKind;

namespace {

// An unsigned sum that wraps is smaller than either operand, so UINT64_MAX + 1 gives 0 and is
// replaced by UINT64_MAX. Without this, a wrapped total could slip under a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}

// The character ranges of XML 1.0: of the controls below 0x20 just tab, line feed and carriage
// return pass, and surrogates, 0xFFFE and 0xFFFF are refused.
bool is_xml_character(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether `offset` (UTF-16 units) falls on a code point boundary of the text.
bool on_boundary(std::string_view text, std::uint32_t offset) {
    // Needed for empty text, where the walk below visits nothing and would leave offset 0 unfound.
    if (offset == 0) return true;
    std::uint64_t sum = 0;
    bool found = false;
    base::unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        // The lambda has no way to end the walk, so once the sum has reached or passed the offset
        // it ignores the remaining scalars.
        if (found || sum > offset) return;
        // For "a", U+1F600, "b" the sum goes 1, 3, 4. Offset 2 lies between the two surrogates, is
        // stepped over and is reported as no boundary.
        sum += c > 0xFFFF ? 2 : 1;
        if (sum == offset) found = true;
    });
    return found;
}

}  // namespace

// A missing attribute and a malformed number give the same error kind; the malformed one also
// carries the parse error as its cause.
std::expected<std::uint32_t, XlsxReadError> parse_phonetic_offset(
    std::optional<std::string_view> text, const PartReadContext& context) {
    if (!text) return std::unexpected(context.error(Kind::InvalidPhoneticMetadata));
    auto value = parse_u32(*text);
    if (!value)
        return std::unexpected(
            context.error(Kind::InvalidPhoneticMetadata).with_cause(value.error()));
    return *value;
}

std::expected<void, XlsxReadError> begin_phonetic_run(PendingPhonetics& pending,
                                                      const AttributeList& attributes,
                                                      const PartReadContext& context) {
    // Finished runs are counted before the new one is opened, so with a limit of 32768 the list
    // can reach 32768 runs and the next begin fails without parsing its attributes.
    if (pending.run || pending.runs.size() >= context.limits.max_phonetic_runs_per_cell)
        return std::unexpected(context.error(Kind::TooManyPhoneticRuns));
    GRIDMINT_TRY_BIND(start, parse_phonetic_offset(find_attribute(attributes, "sb"), context));
    GRIDMINT_TRY_BIND(end, parse_phonetic_offset(find_attribute(attributes, "eb"), context));
    // Start is inclusive and end exclusive, so sb=2 with eb=2 covers nothing and is refused like a
    // reversed range. validate_phonetic_runs relies on start < end.
    if (*start >= *end)
        return std::unexpected(
            context.error(Kind::InvalidPhoneticMetadata)
                .with_cause(WorkbookModelError::make<ModelKind::PhoneticRangeEmpty>(*start, *end)));
    pending.run = PhoneticRun{{}, *start, *end};
    return {};
}

std::expected<void, XlsxReadError> append_phonetic_text(PendingPhonetics& pending,
                                                        std::string_view text,
                                                        const PartReadContext& context) {
    if (!pending.run) return std::unexpected(context.error(Kind::InvalidPhoneticMetadata));
    // The limit applies to the run's accumulated text, which may arrive in several pieces. The
    // test comes before the append, so a refused piece leaves the text as it was.
    if (pending.run->text.size() + text.size() > context.limits.max_phonetic_text_bytes)
        return std::unexpected(context.error(Kind::PhoneticTextTooLarge));
    pending.run->text.append(text);
    return {};
}

std::expected<void, XlsxReadError> finish_phonetic_run(PendingPhonetics& pending,
                                                       const PartReadContext& context) {
    if (!pending.run) return std::unexpected(context.error(Kind::InvalidPhoneticMetadata));
    PhoneticRun run = std::move(*pending.run);
    // Moving out of an optional leaves it engaged, so it must be reset or the next
    // begin_phonetic_run would see a run still open. Doing it before the checks clears the slot on
    // failure too.
    pending.run.reset();
    if (run.text.empty())
        return std::unexpected(
            context.error(Kind::InvalidPhoneticMetadata)
                .with_cause(WorkbookModelError::make<ModelKind::PhoneticTextEmpty>()));
    std::optional<char32_t> invalid;
    base::unicode::for_each_scalar(run.text, [&](char32_t c, std::size_t, std::size_t) {
        // Keeps the first offending character, which the error then reports.
        if (!invalid && !is_xml_character(c)) invalid = c;
    });
    if (invalid)
        return std::unexpected(
            context.error(Kind::InvalidPhoneticMetadata)
                .with_cause(
                    WorkbookModelError::make<ModelKind::PhoneticTextInvalidCharacter>(*invalid)));
    pending.runs.push_back(std::move(run));
    return {};
}

std::expected<PhoneticProperties, XlsxReadError> read_phonetic_properties(
    const AttributeList& attributes, std::uint32_t font_count, const PartReadContext& context) {
    PhoneticProperties properties;
    GRIDMINT_TRY_BIND(font, parse_phonetic_offset(find_attribute(attributes, "fontId"), context));
    properties.font_id = *font;
    // An index past the font table falls back to font 0, while font_id keeps the number as read:
    // with 3 fonts, fontId 3 gives font_id 3 and effective_font_id 0.
    properties.effective_font_id = *font < font_count ? *font : 0;
    // Type and alignment are optional, and an absent one leaves the record's default. A value that
    // is present must match exactly, including case ("Hiragana" but "noConversion"); otherwise the
    // error carries it as detail.
    if (auto type = find_attribute(attributes, "type")) {
        if (*type == "halfwidthKatakana")
            properties.type = PhoneticType::HalfwidthKatakana;
        else if (*type == "fullwidthKatakana")
            properties.type = PhoneticType::FullwidthKatakana;
        else if (*type == "Hiragana")
            properties.type = PhoneticType::Hiragana;
        else if (*type == "noConversion")
            properties.type = PhoneticType::NoConversion;
        else
            return std::unexpected(context.error(Kind::InvalidPhoneticMetadata).with_detail(*type));
    }
    if (auto alignment = find_attribute(attributes, "alignment")) {
        if (*alignment == "noControl")
            properties.alignment = PhoneticAlignment::NoControl;
        else if (*alignment == "left")
            properties.alignment = PhoneticAlignment::Left;
        else if (*alignment == "center")
            properties.alignment = PhoneticAlignment::Center;
        else if (*alignment == "distributed")
            properties.alignment = PhoneticAlignment::Distributed;
        else
            return std::unexpected(
                context.error(Kind::InvalidPhoneticMetadata).with_detail(*alignment));
    }
    return properties;
}

std::expected<void, XlsxReadError> begin_phonetic_properties(PendingPhonetics& pending,
                                                             const AttributeList& attributes,
                                                             std::uint32_t font_count,
                                                             const PartReadContext& context) {
    // At most one set of properties per item: a second is refused and the first stays in place.
    if (pending.properties) return std::unexpected(context.error(Kind::InvalidPhoneticMetadata));
    GRIDMINT_TRY_BIND(properties, read_phonetic_properties(attributes, font_count, context));
    pending.properties = *properties;
    return {};
}

std::expected<bool, WorkbookModelError> validate_phonetic_runs(
    std::string_view base_text, const std::vector<PhoneticRun>& runs) {
    const std::uint64_t length = base::unicode::utf16_length(base_text);
    // Clamped rather than truncated, since a narrowing cast would turn a length of 2^32 + 5 into 5
    // and reject valid runs.
    const std::uint32_t base_length =
        length > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(length);
    bool overlap = false;
    std::uint32_t previous_end = 0;
    for (const PhoneticRun& run : runs) {
        // Checking the end is enough for runs from begin_phonetic_run, whose start is smaller. It
        // also has to precede on_boundary, which returns false for offsets past the text as well.
        if (run.end > base_length)
            return std::unexpected(WorkbookModelError::make<ModelKind::PhoneticRangeOutOfBounds>(
                run.end, base_length));
        for (std::uint32_t offset : {run.start, run.end})
            if (!on_boundary(base_text, offset))
                return std::unexpected(
                    WorkbookModelError::make<ModelKind::PhoneticRangeSplitsSurrogate>(offset));
        // Overlap is reported, not refused. Runs 0-2 and 2-4 merely touch and do not set the flag;
        // 0-3 and 2-4 do, and so does a run listed after one that lies further on, such as 3-4
        // then 0-1.
        if (run.start < previous_end) overlap = true;
        previous_end = run.end;
    }
    return overlap;
}

std::expected<std::optional<FinishedPhonetics>, XlsxReadError> finish_phonetic_item(
    PendingPhonetics&& pending, std::string_view base_text, PhoneticCounters& counters,
    const PartReadContext& context) {
    if (pending.run) return std::unexpected(context.error(Kind::InvalidPhoneticMetadata));
    // An item without phonetics leaves here, before the counters are touched.
    if (pending.runs.empty() && !pending.properties) return std::optional<FinishedPhonetics>{};
    auto overlap = validate_phonetic_runs(base_text, pending.runs);
    // This tests for an error, not for the flag: the expected holds a bool, and the flag itself is
    // read with *overlap at the end.
    if (!overlap)
        return std::unexpected(
            context.error(Kind::InvalidPhoneticMetadata).with_cause(overlap.error()));
    if (pending.runs.size() > context.limits.max_phonetic_runs_per_cell)
        return std::unexpected(context.error(Kind::TooManyPhoneticRuns));
    // The total is raised before it is compared, so it stays raised when the limit is exceeded.
    counters.runs = saturating_add(counters.runs, pending.runs.size());
    if (counters.runs > context.limits.max_total_phonetic_runs)
        return std::unexpected(context.error(Kind::TooManyPhoneticRuns));
    std::uint64_t bytes = 0;
    for (const PhoneticRun& run : pending.runs) bytes = saturating_add(bytes, run.text.size());
    counters.text_bytes = saturating_add(counters.text_bytes, bytes);
    if (counters.text_bytes > context.limits.max_total_phonetic_text_bytes)
        return std::unexpected(context.error(Kind::TotalPhoneticTextTooLarge));
    // The runs are moved out here, so their count and sizes had to be taken above. The annotation
    // is const and can therefore be shared without one holder changing it for another.
    auto annotation = std::make_shared<const PhoneticAnnotation>(
        PhoneticAnnotation{std::move(pending.runs), std::move(pending.properties)});
    return std::optional<FinishedPhonetics>(FinishedPhonetics{std::move(annotation), *overlap});
}

}  // namespace gridmint::xlsx::reader
