/*
 * Turns the XML bytes of one worksheet into cells, formulas, merged ranges, hidden rows, and pane
 * and phonetic metadata. The reader loops over pull-parser events, but directly inside an open row
 * it first tries a byte scanner that takes a whole simple cell at once. Both routes fill the same
 * pending cell and end in the same finishing step, so a change to one has to keep the other
 * equivalent. Formulas are resolved as each cell finishes, hence a shared formula's anchor must
 * come before its followers. Merged ranges and hidden rows are gathered along the way and stored
 * at the end of the part.
 */
#include "xlsx/reader/worksheet_part.hpp"

#include "base/propagate.hpp"
#include "workbook/table.hpp"
#include "xlsx/reader/escaped_characters.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/shared_formula.hpp"
#include "xlsx/reader/table_part.hpp"
#include "xlsx/reader/workbook_part.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <queue>

namespace gridmint::xlsx::reader {

using package::XmlEventKind;
using workbook::CellAddress;
using workbook::CellRange;
using workbook::CellValue;
using workbook::WorkbookModelError;
using Kind = XlsxReadErrorKind;
using MK = WorkbookModelError::Kind;

// Looks the characters up first and hands out the string already held for them, so repeated texts
// share one allocation. A text seen for the first time is allocated and, while there is room,
// remembered for the next cell that holds it.
CellValue InlineTexts::text(std::string_view characters) {
    if (auto found = texts_.find(characters); found != texts_.end())
        return CellValue::shared_text(found->second);
    CellValue::SharedText made = CellValue::SharedText::make(std::string(characters));
    // The key is a view of the characters in `made`, and a copy of `made` is stored beside it:
    // this relies on copies of SharedText sharing one string, so that the key lives as long as its
    // entry. Once `capacity` texts are held, a new one still gets its value but is not remembered,
    // which bounds the map.
    if (texts_.size() < capacity) texts_.emplace(std::string_view(*made), made);
    return CellValue::shared_text(std::move(made));
}

namespace {

// Whether `in` holds the characters of `literal` at `p`. The length is known at compile
// time, so the bytes are compared in place rather than through a library call: the cell
// path makes several such tests per cell.
template <std::size_t N>
bool bytes_at(std::string_view in, std::size_t p, const char (&literal)[N]) {
    // N counts the literal's terminating zero, which is not part of the comparison.
    constexpr std::size_t length = N - 1;
    // The position is tested first because the subtraction is unsigned: with `p` past the end it
    // would wrap to a huge length and let the loop read out of bounds.
    if (p > in.size() || in.size() - p < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (in[p + i] != literal[i]) return false;
    return true;
}

// Whether `text` is exactly `literal`.
template <std::size_t N>
bool is_word(std::string_view text, const char (&literal)[N]) {
    // The size test is what makes this a whole-word match. For "str" against "s", bytes_at alone
    // would say yes; the sizes 3 and 1 differ, so the answer is no.
    return text.size() == N - 1 && bytes_at(text, 0, literal);
}

// ---- cell references ------------------------------------------------------------------

// Letters then digits, the row within the grid; none for any other shape.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_a1(std::string_view text,
                                                                bool& row_overflow) {
    // Cleared on entry, so after the call it is true only when this text's row number went past 32
    // bits. Other refusals leave it false.
    row_overflow = false;
    std::size_t i = 0;
    std::uint32_t column = 0;
    // Letters of either case are taken, so "b3" and "B3" give the same cell.
    while (i < text.size() &&
           ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
        const char c = text[i];
        // Columns count in base 26 with digits 1 to 26 and no zero: "Z" is 26, "AA" is 1 * 26 + 1
        // = 27 and "AB" is 28.
        column = column * 26 + static_cast<std::uint32_t>((c >= 'a' ? c - 'a' : c - 'A') + 1);
        // Tested after each letter, not at the end, so a long run of letters is refused before the
        // 32-bit column can wrap round to a valid one.
        if (column > workbook::MAX_COLUMN) return std::nullopt;
        ++i;
    }
    // Refuses text with no letters ("12"), with no digits ("A"), and with a leading zero ("A0",
    // "A01"). The row therefore starts with a digit from 1 to 9 or fails in the loop below.
    if (i == 0 || i == text.size() || text[i] == '0') return std::nullopt;
    std::uint64_t row = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
        row = row * 10 + static_cast<std::uint64_t>(text[k] - '0');
        // Stopping at the first value above 32 bits keeps the 64-bit sum from wrapping however
        // many digits follow. The flag lets the caller tell this case from a badly shaped
        // reference.
        if (row > UINT32_MAX) {
            row_overflow = true;
            return std::nullopt;
        }
    }
    // A row that fits 32 bits but lies below the grid is refused without the overflow flag.
    if (row < 1 || row > workbook::MAX_ROW) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(row), column};
}

// Both numbers must already be within the grid, since the result of `create` is dereferenced
// unchecked. Callers pass positions that parse_a1 or start_cell has bounded.
CellAddress address(std::uint32_t row, std::uint32_t column) {
    return *CellAddress::create(row, column);
}

// Reads "A1:B2", or a lone "A1" as the range from that cell to itself. Whatever goes wrong is
// reported as invalid formula metadata, with the error of the failing end kept as the cause.
std::expected<CellRange, XlsxReadError> parse_cell_range(std::string_view text,
                                                         std::string_view part_name) {
    // Without a colon `find` gives npos, `first` becomes the whole text, and `second` is set to
    // the whole text as well.
    const std::size_t colon = text.find(':');
    std::string_view first = text.substr(0, colon);
    std::string_view second = colon == std::string_view::npos ? text : text.substr(colon + 1);
    // "A1:B2:C3" is refused before either end is parsed, so the error carries the full text and
    // not just the part after the first colon.
    if (colon != std::string_view::npos && second.find(':') != std::string_view::npos)
        return std::unexpected(
            part_error(Kind::InvalidFormulaMetadata, part_name).with_detail(text));
    auto start = parse_cell_reference(first, part_name);
    if (!start)
        return std::unexpected(
            part_error(Kind::InvalidFormulaMetadata, part_name).with_cause(start.error()));
    auto end = parse_cell_reference(second, part_name);
    if (!end)
        return std::unexpected(
            part_error(Kind::InvalidFormulaMetadata, part_name).with_cause(end.error()));
    auto range = CellRange::create(*start, *end);
    if (!range)
        return std::unexpected(
            part_error(Kind::InvalidFormulaMetadata, part_name).with_cause(range.error()));
    return *range;
}

// Both corners belong to the range.
bool contains(const CellRange& range, std::uint32_t row, std::uint32_t column) {
    return range.start().row() <= row && row <= range.end().row() &&
           range.start().column() <= column && column <= range.end().column();
}

// ---- formulas -------------------------------------------------------------------------

enum class FormulaType : std::uint8_t { Normal, Shared, Array, DataTable };

// A formula element as read, before its place in the sheet is considered. The attributes are
// filled in and checked against the type by read_cell_formula_element; the text is added
// afterwards, by append_cell_text or read_plain_cell. `si` is the key of a shared group, and a
// `ref` on a shared formula marks its anchor.
struct PendingFormula {
    std::string text;
    std::optional<std::uint32_t> si;
    std::optional<CellRange> ref;
    std::optional<CellAddress> r1, r2;
    bool aca = false, ca = false, dt2d = false, dtr = false, del1 = false, del2 = false;
    FormulaType type = FormulaType::Normal;
};

// What a follower needs from its anchor: the anchor's stored text, the cell that text was written
// for, from which the shift is measured, and the range a follower must lie in.
struct SharedFormulaGroup {
    std::string text;
    CellAddress anchor;
    CellRange ref;
    // The metadata of every follower, made by the first and shared by the rest.
    workbook::SharedFormulaMetadata follower_metadata;
};
using SharedFormulaRegistry = std::map<std::uint32_t, SharedFormulaGroup>;

// The attributes a formula element is read from.
struct FormulaAttributes {
    // An attribute that was not written is empty here, which differs from one written with an
    // empty value. The views own nothing, so they are to be parsed before the attribute storage is
    // reused.
    std::optional<std::string_view> t, ref, si, aca, ca, r1, r2, dt2d, dtr, del1, del2, bx;
};

// Serves the event path. The plain-cell scanner fills the same structure directly from the bytes,
// with `t`, `ref` and `si` as the only names it accepts. Lookup is by exact name, which is why
// "dt2D" keeps its capital.
FormulaAttributes formula_attributes(const AttributeList& attributes) {
    auto find = [&](std::string_view name) { return find_attribute(attributes, name); };
    return {find("t"),  find("ref"),  find("si"),  find("aca"),  find("ca"),   find("r1"),
            find("r2"), find("dt2D"), find("dtr"), find("del1"), find("del2"), find("bx")};
}

// An attribute that is not written counts as false; one that is written but does not read as an
// XML boolean is an error that quotes it.
std::expected<bool, XlsxReadError> formula_flag(const std::optional<std::string_view>& text,
                                                const PartReadContext& context) {
    if (!text) return false;
    auto value = parse_xml_boolean(*text);
    if (!value)
        return std::unexpected(context.error(Kind::InvalidFormulaMetadata).with_detail(*text));
    return *value;
}

// Parses each attribute into its field, then checks that the combination suits the formula type.
// On success a shared formula has its `si`, a data table has its `ref`, and a normal formula has
// neither; resolve_formula dereferences `si` on the strength of this.
std::expected<PendingFormula, XlsxReadError> read_cell_formula_element(
    const FormulaAttributes& attributes, const PartReadContext& context) {
    PendingFormula formula;
    auto fail = [&] { return std::unexpected(context.error(Kind::InvalidFormulaMetadata)); };
    // Without a `t` the type keeps its default, Normal.
    if (const auto& t = attributes.t) {
        if (*t == "normal")
            formula.type = FormulaType::Normal;
        else if (*t == "shared")
            formula.type = FormulaType::Shared;
        else if (*t == "array")
            formula.type = FormulaType::Array;
        else if (*t == "dataTable")
            formula.type = FormulaType::DataTable;
        else
            return std::unexpected(context.error(Kind::InvalidFormulaMetadata).with_detail(*t));
    }
    // On a shared formula the range is optional, and its presence is what later separates the
    // anchor from a follower.
    if (const auto& ref = attributes.ref) {
        GRIDMINT_TRY_BIND(range, parse_cell_range(*ref, context.source_id));
        formula.ref = *range;
    }
    if (const auto& si = attributes.si) {
        auto value = parse_u32(*si);
        if (!value)
            return std::unexpected(
                context.error(Kind::InvalidFormulaMetadata).with_cause(value.error()));
        formula.si = *value;
    }
    // Each pair joins an attribute to the member it fills, so both flags go through the same parse
    // and the same error. The r1 and r2 loop below works the same way for cell references.
    for (auto [text, field] : {std::pair{&attributes.aca, &PendingFormula::aca},
                               std::pair{&attributes.ca, &PendingFormula::ca}}) {
        GRIDMINT_TRY_BIND(flag, formula_flag(*text, context));
        formula.*field = *flag;
    }
    for (auto [text, field] : {std::pair{&attributes.r1, &PendingFormula::r1},
                               std::pair{&attributes.r2, &PendingFormula::r2}}) {
        if (*text) {
            auto cell = parse_cell_reference(**text, context.source_id);
            if (!cell)
                return std::unexpected(
                    context.error(Kind::InvalidFormulaMetadata).with_cause(cell.error()));
            formula.*field = *cell;
        }
    }
    // `bx` is parsed with the other flags, so an unreadable value is an error too, but it has no
    // field in the formula: a true one refuses the formula, while bx="0" passes.
    bool bx = false;
    for (auto [text, field] :
         {std::pair{&attributes.dt2d, &formula.dt2d}, std::pair{&attributes.dtr, &formula.dtr},
          std::pair{&attributes.del1, &formula.del1}, std::pair{&attributes.del2, &formula.del2},
          std::pair{&attributes.bx, &bx}}) {
        GRIDMINT_TRY_BIND(flag, formula_flag(*text, context));
        *field = *flag;
    }
    if (bx) return fail();
    // `del2` is not part of this group. The cases below that refuse these markers test it
    // separately, so a new case that refuses them needs both tests.
    const bool data_table_markers =
        formula.r1 || formula.r2 || formula.dt2d || formula.dtr || formula.del1;
    switch (formula.type) {
        // aca belongs to array formulas, but writers set it on others too; it is kept
        // as written and changes nothing in calculation.
        case FormulaType::Normal:
            if (formula.ref || formula.si || data_table_markers || formula.del2) return fail();
            break;
        case FormulaType::Shared:
            // `ref` is not looked at, because a follower legitimately has none.
            if (!formula.si || data_table_markers || formula.del2) return fail();
            break;
        case FormulaType::Array:
            // A missing `ref` passes here on purpose: resolve_formula lets a dynamic array go
            // without one and refuses a legacy array that has none.
            if (formula.si || data_table_markers || formula.del2) return fail();
            break;
        case FormulaType::DataTable:
            // r1, r2 and the flags may all be absent; the range and the lack of a shared index are
            // what is required.
            if (!formula.ref || formula.si) return fail();
            break;
    }
    return formula;
}

// The one gate through which formula text enters the model. It takes written text as well as the
// text made for shared followers, so both meet the same size limit and the same validation.
std::expected<std::string, XlsxReadError> store_formula_text(std::string text,
                                                             const PartReadContext& context) {
    // The size is tested before the validator, so an oversized text is turned away without being
    // scanned.
    if (text.size() > context.limits.max_formula_bytes)
        return std::unexpected(context.error(Kind::FormulaTooLarge));
    auto checked = workbook::validate_xlsx_formula_text(std::move(text));
    if (!checked)
        return std::unexpected(
            context.error(Kind::InvalidFormulaMetadata).with_cause(checked.error()));
    return std::move(*checked);
}

// ---- the cell -------------------------------------------------------------------------

struct Marker {
    // Remembers that a child element is open and at which depth. Its end tag must match that
    // depth, so a nested element of the same name does not close it.
    bool open = false;
    std::uint64_t depth = 0;
    bool at(std::uint64_t d) const { return open && depth == d; }
};

// What is gathered between a cell's start and its finish. start_cell fills the position and
// attributes, the child handlers or read_plain_cell add formula, value and inline text, and
// finish_cell turns it all into a record. It is dropped as soon as the cell ends.
struct PendingCell {
    std::uint64_t depth = 0;
    std::uint32_t row = 0, column = 0;
    // An index into the cell formats, 0 when none is written. It is only parsed at the start of
    // the cell; finish_cell checks it against the table.
    std::uint64_t style = 0;
    // Counts from 1 as written; finish_cell checks it and subtracts one.
    std::optional<std::uint32_t> cell_metadata;
    std::string type = "n";  // as written; every known word fits the string's own buffer
    Marker f, v, is, t, rph;
    // Being set also means that an "f" element was seen, which is how a second one is refused.
    std::optional<PendingFormula> formula;
    std::uint64_t formula_start = 0;      // offset of the "<f" in the part
    std::uint64_t formula_xml_bytes = 0;  // bytes of the whole <f> element, tags included
    // Set as soon as a "v" element is seen, even an empty one. The difference matters: an empty
    // "str" value is an empty text, while a missing one is a blank cell.
    std::optional<std::string> value_text;
    std::string inline_text;
    // Tells an empty inline string from none at all, which `inline_text` alone cannot do.
    bool inline_seen = false;
    std::optional<bool> show_phonetic;  // the cell's "ph"
    PendingPhonetics phonetics;         // runs and properties of the inline string
};

// The position in the table of literals is cast straight to the enumeration, so the table and
// ErrorValue must keep the same order. The match is exact, with case counted.
std::optional<workbook::ErrorValue> error_value_of(std::string_view text) {
    for (std::size_t i = 0; i < std::size(workbook::error_value_literals); ++i)
        if (workbook::error_value_literals[i] == text) return static_cast<workbook::ErrorValue>(i);
    return std::nullopt;
}

// A decoded plain value: a literal, or a shared string by index (whose content is shared).
struct DecodedValue {
    // At most one of the two is set, and neither means a blank cell. A shared string stays an
    // index so that finish_cell can take the table's ready content for it.
    std::optional<CellValue> value;
    std::optional<std::size_t> shared_index;
    bool present() const { return value || shared_index; }
};

// `inline_text` is null when the cell has no inline string. An empty value of a number,
// shared string, logical, error or date cell is a blank cell, as other readers take it.
std::expected<DecodedValue, XlsxReadError> decode_cell_value(
    std::string_view type, const std::optional<std::string>& value, const std::string* inline_text,
    const SharedStringTable* shared_strings, workbook::DateSystem date_system,
    const PartReadContext& context, InlineTexts* inline_texts = nullptr) {
    // White space alone counts as empty for the types that use this flag. "str" and "inlineStr" do
    // not consult it, since white space is content there.
    const bool empty_value = !value || trim_white_space(*value).empty();
    if (is_word(type, "n")) {
        // Blank, not zero: a number cell without a value does not become 0.
        if (empty_value) return DecodedValue{};
        auto number = parse_decimal_float(trim_white_space(*value));
        if (!number)
            return std::unexpected(
                context.error(Kind::InvalidCellValue).with_cause(number.error()));
        // The model takes finite numbers only, so an infinity or a NaN is refused here and never
        // reaches a cell.
        if (!std::isfinite(*number))
            return std::unexpected(
                context.error(Kind::InvalidCellValue)
                    .with_cause(WorkbookModelError::make<MK::NonFiniteNumber>()));
        return DecodedValue{CellValue::number(*number), std::nullopt};
    }
    if (is_word(type, "s")) {
        // Comes before the test for the table, so an empty shared-string cell is accepted in a
        // workbook without one.
        if (empty_value) return DecodedValue{};
        if (!shared_strings)
            return std::unexpected(
                context.error(Kind::InvalidSharedStrings)
                    .with_detail("shared-string cell is present without a shared string part"));
        auto index = parse_u64(trim_white_space(*value));
        if (!index)
            return std::unexpected(context.error(Kind::InvalidCellValue).with_cause(index.error()));
        // Compared in 64 bits before the cast to size_t, so a huge index cannot shrink into a
        // valid one. With 3 strings, 2 is the last index accepted.
        if (*index >= shared_strings->size())
            return std::unexpected(
                context.error(Kind::InvalidCellValue).with_detail(std::to_string(*index)));
        return DecodedValue{std::nullopt, static_cast<std::size_t>(*index)};
    }
    if (is_word(type, "inlineStr")) {
        // Even an empty "v" is refused beside the inline type, because the optional is set once
        // the element is seen.
        if (value) return std::unexpected(context.error(Kind::InvalidCellValue));
        // The text has had its escapes decoded by finish_cell, so it is taken as it is. The "str"
        // branch below has to decode its own copy; decoding an inline text here would do it twice.
        if (inline_text == nullptr) return DecodedValue{};
        return DecodedValue{inline_texts != nullptr ? inline_texts->text(*inline_text)
                                                    : CellValue::text(*inline_text),
                            std::nullopt};
    }
    if (is_word(type, "str")) {
        // Only a missing value is blank here. An empty or white-space value goes on and becomes a
        // text with those characters.
        if (!value) return DecodedValue{};
        std::string text = *value;
        decode_escaped_characters(text);
        return DecodedValue{
            inline_texts != nullptr ? inline_texts->text(text) : CellValue::text(std::move(text)),
            std::nullopt};
    }
    // After trimming, "1" and "0" are the accepted spellings; a written "true" is an error.
    if (is_word(type, "b")) {
        if (empty_value) return DecodedValue{};
        const std::string_view trimmed = trim_white_space(*value);
        if (trimmed == "1") return DecodedValue{CellValue::logical(true), std::nullopt};
        if (trimmed == "0") return DecodedValue{CellValue::logical(false), std::nullopt};
        return std::unexpected(context.error(Kind::InvalidCellValue).with_detail(trimmed));
    }
    if (is_word(type, "e")) {
        if (empty_value) return DecodedValue{};
        const std::string_view trimmed = trim_white_space(*value);
        if (auto error = error_value_of(trimmed))
            return DecodedValue{CellValue::error(*error), std::nullopt};
        return std::unexpected(context.error(Kind::InvalidCellValue).with_detail(trimmed));
    }
    // A date cell has no type of its own in the model: it becomes the serial number of the date
    // under the workbook's date system, so the same text gives different numbers in the two
    // systems.
    if (is_word(type, "d")) {
        if (empty_value) return DecodedValue{};
        if (auto serial = parse_iso_date_time(*value, date_system))
            return DecodedValue{CellValue::number(*serial), std::nullopt};
        return std::unexpected(
            context.error(Kind::InvalidCellValue).with_detail(trim_white_space(*value)));
    }
    // An unknown type is refused even when the cell has no value, because no branch above has
    // claimed it.
    return std::unexpected(context.error(Kind::UnsupportedCellType).with_detail(type));
}

// Null means no inline string was seen, while a pointer to an empty string means an empty one was.
// decode_cell_value and decode_saved_result both depend on that difference.
const std::string* inline_text_of(const PendingCell& cell) {
    return cell.inline_seen ? &cell.inline_text : nullptr;
}

// What the model keeps of a saved result: an undecoded one is an invalid cached value.
workbook::SourceValueState source_value_of(SavedResult result) {
    // The result was passed by value, so its content can be moved out.
    if (auto* decoded = std::get_if<saved_result::Decoded>(&result))
        return workbook::SourceValueState::saved_value(std::move(decoded->value));
    if (std::holds_alternative<saved_result::Undecoded>(result))
        return workbook::SourceValueState::invalid();
    return workbook::SourceValueState::missing();
}

}  // namespace

// Reads the value saved beside a formula and has no way to fail: what cannot be decoded comes back
// as Undecoded with its code and raw text, so a bad cached value does not stop the sheet from
// opening. For example type "b" with "2" gives kInvalid and "2", though the same content in a cell
// without a formula is an error.
SavedResult decode_saved_result(std::string_view type, const std::optional<std::string>& value_text,
                                const std::string* inline_text,
                                const SharedStringTable* shared_strings,
                                const PartReadContext& context, workbook::DateSystem date_system) {
    // After this line a null `inline_text` implies that `value_text` is set, which the
    // dereferences below rely on.
    if (!value_text && inline_text == nullptr) return saved_result::Absent{};
    const bool typed = is_word(type, "b") || is_word(type, "n") || is_word(type, "s") ||
                       is_word(type, "e") || is_word(type, "d");
    // An empty value of these types counts as no saved result. "str" is left out because an empty
    // string is a real result of a formula.
    if (typed && inline_text == nullptr && trim_white_space(*value_text).empty())
        return saved_result::Absent{};
    // Stays in force when no decoding is tried, that is for an inline string or an unknown type.
    // Once a decoding has been tried and has failed, kInvalid replaces it.
    std::string_view code = saved_result::kUnsupportedType;
    if (inline_text == nullptr && (typed || is_word(type, "str"))) {
        // A decoding error is dropped: the cached value only goes unread.
        auto decoded =
            decode_cell_value(type, value_text, nullptr, shared_strings, date_system, context);
        // An error inside `decoded` falls through to the Undecoded return, along with the raw
        // text.
        if (decoded && decoded->value) return saved_result::Decoded{std::move(*decoded->value)};
        if (decoded && decoded->shared_index) {
            // The index was checked against the table while decoding, and decoding succeeds with
            // an index only when the table exists, so neither the pointer nor the index needs
            // another test.
            const std::string& text = (*shared_strings)[*decoded->shared_index].text;
            return saved_result::Decoded{text.empty() ? CellValue::text({})
                                                      : CellValue::text(text)};
        }
        code = saved_result::kInvalid;
    }
    // The "v" text is preferred when both are there; the inline text is the fallback.
    return saved_result::Undecoded{code, value_text ? *value_text : *inline_text};
}

namespace {

// A formula as read, its text apart: the cell content takes both in one allocation.
struct ResolvedFormula {
    workbook::FormulaFields formula;  // all but its text
    std::optional<std::string> text;
};

// Turns a formula as read into what the model stores, using the cell's position, its saved result
// and the shared groups met so far. Anchors add to `registry` and followers look there, so cells
// have to be resolved in document order. The formula is taken by value and its text moved out;
// `cell` supplies the type, value and position only.
std::expected<ResolvedFormula, XlsxReadError> resolve_formula(
    PendingFormula formula, const PendingCell& cell, const SharedStringTable* shared_strings,
    workbook::DateSystem date_system, bool dynamic_array, SharedFormulaRegistry& registry,
    const PartReadContext& context) {
    namespace fm = workbook::formula_metadata;
    // The text is kept apart from the other fields until the cell content is made from both.
    ResolvedFormula resolved;
    workbook::FormulaFields& out = resolved.formula;
    out.source_value = source_value_of(decode_saved_result(
        cell.type, cell.value_text, inline_text_of(cell), shared_strings, context, date_system));
    out.always_calculate = formula.ca;
    // Array metadata holds its own aca; every other formula keeps it in the cell.
    out.always_calculate_array =
        formula.aca && !dynamic_array && formula.type != FormulaType::Array;
    // An error without a detail gets none attached, so an empty one is not mistaken for
    // information.
    auto fail = [&](std::string_view detail = {}) {
        XlsxReadError error = context.error(Kind::InvalidFormulaMetadata);
        if (!detail.empty()) error = std::move(error).with_detail(detail);
        return std::unexpected(std::move(error));
    };
    // Array and data-table formulas belong to the top-left cell of their range; the same formula
    // written in another cell of it is refused.
    auto starts_at_cell = [&](const CellRange& range) {
        return range.start().row() == cell.row && range.start().column() == cell.column;
    };
    // For the types that may lack text: white space alone becomes no text, skipping the validator.
    // The other types send their text to store_formula_text whatever it holds.
    auto optional_text =
        [&](std::string text) -> std::expected<std::optional<std::string>, XlsxReadError> {
        if (trim_white_space(text).empty()) return std::optional<std::string>{};
        GRIDMINT_TRY_BIND(stored, store_formula_text(std::move(text), context));
        return std::optional<std::string>(std::move(*stored));
    };
    // The flag comes from the cell's metadata and takes precedence over the written type. Normal
    // and array formulas are both accepted here; shared and data-table ones contradict it.
    if (dynamic_array) {
        if (formula.type == FormulaType::Shared || formula.type == FormulaType::DataTable)
            return fail();
        // The range is optional, and in practice comes with the array type, since a normal formula
        // with a `ref` has already been refused.
        if (formula.ref && !starts_at_cell(*formula.ref)) return fail();
        GRIDMINT_TRY_BIND(text, store_formula_text(std::move(formula.text), context));
        resolved.text = std::move(*text);
        out.set_metadata(fm::DynamicArray{formula.ref, formula.aca});
        return resolved;
    }
    switch (formula.type) {
        case FormulaType::Normal: {
            // A normal formula with no text is still stored as a formula, with its saved result
            // and no text.
            GRIDMINT_TRY_BIND(text, optional_text(std::move(formula.text)));
            resolved.text = std::move(*text);
            return resolved;
        }
        case FormulaType::Shared: {
            // Set for every shared formula that read_cell_formula_element lets through.
            const std::uint32_t si = *formula.si;
            // A `ref` marks the anchor, which holds the text and opens the group. It need not be
            // the top-left cell, but it must lie within its own range.
            if (formula.ref) {
                if (!contains(*formula.ref, cell.row, cell.column))
                    return fail("shared formula follower is outside the anchor range");
                // Checked before the group is registered, so the text followers are shifted from
                // has already passed the limit and the validator.
                GRIDMINT_TRY_BIND(text, store_formula_text(std::move(formula.text), context));
                // `emplace` leaves an existing group alone and reports it, so a second anchor for
                // the same index is an error instead of silently changing later followers. The
                // text is copied here because the anchor's own cell takes the original just below.
                if (!registry
                         .emplace(si,
                                  SharedFormulaGroup{
                                      *text, address(cell.row, cell.column), *formula.ref, {}})
                         .second)
                    return fail("duplicate shared formula group anchor");
                resolved.text = std::move(*text);
                // The empty anchor field marks this cell as the anchor itself. finish_cell tells
                // followers by that field being set and charges them for their expanded text.
                out.set_metadata(fm::Shared{si, std::nullopt, formula.ref});
                return resolved;
            }
            // A follower written before its anchor ends here, because groups exist only once their
            // anchor has been resolved.
            auto group = registry.find(si);
            if (group == registry.end()) return fail("unknown shared formula group");
            if (!contains(group->second.ref, cell.row, cell.column))
                return fail("shared formula follower is outside the anchor range");
            // A follower takes its text from the group, so one with text of its own, even white
            // space, is refused.
            if (!formula.text.empty()) return fail();
            // Relative references move by the distance from the anchor to this cell. An anchor in
            // B2 with A2*2 gives a follower in B5, three rows down, the text A5*2.
            auto moved = shift_shared_formula_references(
                group->second.text, group->second.anchor.row(), group->second.anchor.column(),
                cell.row, cell.column);
            if (!moved) return fail("shared formula reference shift failed");
            // Moving can lengthen the text, as when A9 becomes A10, so the limit is applied again
            // and not taken over from the anchor.
            GRIDMINT_TRY_BIND(text, store_formula_text(std::move(*moved), context));
            resolved.text = std::move(*text);
            // Index and anchor are the same for all followers of a group, so the first makes the
            // metadata and the others only take another reference to it.
            if (!group->second.follower_metadata)
                group->second.follower_metadata = workbook::SharedFormulaMetadata::make(
                    fm::Shared{si, group->second.anchor, std::nullopt});
            out.metadata = group->second.follower_metadata;
            return resolved;
        }
        case FormulaType::Array: {
            // Here a missing range is an error: unlike a dynamic array, a legacy array must say
            // which cells it fills.
            if (!formula.ref || !starts_at_cell(*formula.ref)) return fail();
            GRIDMINT_TRY_BIND(text, store_formula_text(std::move(formula.text), context));
            resolved.text = std::move(*text);
            out.set_metadata(fm::LegacyArray{*formula.ref, formula.aca});
            return resolved;
        }
        case FormulaType::DataTable: {
            if (!formula.ref || !starts_at_cell(*formula.ref)) return fail();
            // The text is optional because a data table is described by its range and input cells.
            GRIDMINT_TRY_BIND(text, optional_text(std::move(formula.text)));
            resolved.text = std::move(*text);
            out.set_metadata(fm::DataTable{formula.r1, formula.r2, *formula.ref, formula.dt2d,
                                           formula.dtr, formula.del1, formula.del2});
            return resolved;
        }
    }
    // Each case above returns, so this is reached only by a value outside the enumeration.
    return fail();
}

// ---- merged ranges --------------------------------------------------------------------

std::optional<CellRange> parse_merge_ref(std::string_view text) {
    // Splits like parse_cell_range but answers with none instead of an error. Its callers can live
    // without the range: a bad merge is dropped with a diagnostic, and a bad dimension hint is
    // ignored.
    const std::size_t colon = text.find(':');
    std::string_view first = text.substr(0, colon);
    std::string_view second = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (colon != std::string_view::npos && second.find(':') != std::string_view::npos)
        return std::nullopt;
    // Needed by the call only; an overflowing row is simply another unreadable reference here.
    bool overflow = false;
    auto start = parse_a1(first, overflow);
    auto end = parse_a1(second, overflow);
    if (!start || !end) return std::nullopt;
    auto range =
        CellRange::create(address(start->first, start->second), address(end->first, end->second));
    if (!range) return std::nullopt;
    return *range;
}

// Both corners are written out even when they are the same cell.
std::string range_text(const CellRange& range) {
    return range.start().to_a1() + ":" + range.end().to_a1();
}

// Of overlapping ranges the one that sorts first stays. Kept ranges never overlap, so
// the active column spans are disjoint and the nearest one is the only candidate.
std::expected<std::vector<CellRange>, XlsxReadError> drop_overlapping_merged_ranges(
    std::vector<CellRange> ranges, workbook::SheetId sheet_id,
    std::vector<ReadDiagnostic>& diagnostics, const PartReadContext& context) {
    // The ranges are swept from the top row down. `active` holds the column spans of kept ranges
    // that still reach the current row, and the heap tells which of them ends first. Each range is
    // compared with one neighbour, so the cost stays near n log n even for many merges.
    auto key = [](const CellRange& r) {
        return std::tuple{r.start().row(), r.start().column(), r.end().row(), r.end().column()};
    };
    // Sorting by start row is what makes the sweep valid. Ties go by start column, then end row,
    // then end column: of B2:D2 and B2:C3 the first sorts earlier, with end row 2 against 3, and
    // stays. An exact duplicate sorts next to its twin and is dropped as an overlap.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [&](const CellRange& a, const CellRange& b) { return key(a) < key(b); });
    // Start column to end column of each active span.
    std::map<std::uint32_t, std::uint32_t> active;
    using HeapEntry = std::pair<std::uint32_t, std::uint32_t>;
    // Entries are end row and start column. `std::greater` puts the smallest end row on top, and
    // the start column is the key to erase from `active`.
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap;
    std::vector<CellRange> kept;
    kept.reserve(ranges.size());
    for (const CellRange& range : ranges) {
        // The comparison is strict because the end row belongs to the range: one ending in row 5
        // still blocks another that starts in row 5, and is retired only for row 6 and below.
        while (!heap.empty() && heap.top().first < range.start().row()) {
            active.erase(heap.top().second);
            heap.pop();
        }
        // Finds the last span that starts at or before this range's end; they overlap if that span
        // also reaches the range's start. With B:D (2 to 4) active, a range over columns 4 to 6 is
        // dropped because 4 >= 4, while one over 5 to 6 is kept.
        auto nearest = active.upper_bound(range.end().column());
        if (nearest != active.begin() && std::prev(nearest)->second >= range.start().column()) {
            GRIDMINT_TRY_BIND(
                pushed,
                push_diagnostic(diagnostics,
                                DiagnosticLocation{context.source_id, std::nullopt, sheet_id},
                                "xlsx.merged_range.overlap",
                                diagnostic_message(
                                    "merged range overlaps an earlier merged range and was dropped",
                                    range_text(range)),
                                Kind::InvalidWorksheet));
            // A dropped range does not enter `active`, so it cannot push out ranges that overlap
            // it alone.
            continue;
        }
        // The key is new, since a span already active at this start column would have counted as
        // an overlap.
        active.emplace(range.start().column(), range.end().column());
        heap.emplace(range.end().row(), range.start().column());
        kept.push_back(range);
    }
    // In sorted order, which may differ from the order in the document.
    return kept;
}

// ---- plain cells ----------------------------------------------------------------------

// The attributes a cell is read from.
struct CellAttributes {
    // Filled by attribute lookup on the event path and by the scanner on the plain path, where
    // `cm` and `ph` stay empty because the plain shape has no room for them.
    std::optional<std::string_view> r, s, cm, t, ph;
};

// A cell in the shape nearly every writer gives all of its cells: "<c" with only "r", "s"
// and "t" attributes, then "/>", or ">", an optional "<f>" (with only "t", "ref" and "si"
// attributes, empty or holding text), an optional "<v>" and "</c>". Attributes are
// written once each, one space before each, double-quoted; their values are ASCII
// letters and digits (and ":" in a formula's), and element text is printable ASCII whose
// only references are the five predefined entities. So every value reads as its own
// bytes (the text once its entities are replaced), with nothing else to decode or check.
struct PlainCell {
    CellAttributes attributes;
    // This count and the formula's own exist so that read_plain_cell can hold them against the
    // attribute limit.
    std::size_t attribute_count = 0;
    bool has_formula = false;
    FormulaAttributes formula_attributes;
    std::size_t formula_attribute_count = 0;
    std::string_view formula;               // as written; empty for an empty element
    std::optional<std::string_view> value;  // as written
    bool formula_entities = false, value_entities = false;
    // Counted from the cell's "<"; read_plain_cell adds the cell's place in the part.
    std::size_t formula_start = 0;  // of the "<f" within the cell
    std::size_t formula_bytes = 0;  // the whole formula element
    std::size_t size = 0;           // of the whole element
};

// Quotes, "&", "<" and white space are all outside this set, so an accepted value can neither end
// early nor need decoding.
bool plain_attribute_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A numeric reference such as "&#65;" is not listed, so a cell that holds one goes to the event
// path.
constexpr std::string_view kPlainEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};

// The length of the predefined entity reference at the start of `text`, or 0.
std::size_t plain_entity_at(std::string_view text) {
    for (std::string_view entity : kPlainEntities)
        if (text.starts_with(entity)) return entity.size();
    return 0;
}

// Text up to the next "<": printable ASCII, references only to predefined entities
// (`entities` then set) and no "]]>" (which text may not hold). None for any other byte.
std::optional<std::size_t> plain_text_end(std::string_view in, std::size_t p, bool& entities) {
    // Moves one byte at a time and jumps over a whole entity when it meets one. Running out of
    // input without a "<" is a refusal, so a result is always the position of a "<".
    while (p < in.size()) {
        const auto b = static_cast<unsigned char>(in[p]);
        if (b == '<') return p;
        // Line breaks and tabs are turned down along with non-ASCII bytes: XML has rules for line
        // ends and encodings that this scan does not apply.
        if (b < 0x20 || b >= 0x7F) return std::nullopt;
        if (b == '&') {
            const std::size_t length = plain_entity_at(in.substr(p));
            if (length == 0) return std::nullopt;
            entities = true;
            p += length;
            continue;
        }
        if (b == ']' && bytes_at(in, p, "]]>")) return std::nullopt;
        ++p;
    }
    return std::nullopt;
}

// Plain text with its entity references replaced, into `out`.
void replace_plain_entities(std::string_view text, std::string& out) {
    // Expects text that plain_text_end has accepted, so each "&" starts a predefined entity and
    // the lookups below find one. For "a&lt;b" it appends "a", takes "lt" from between "&" and
    // ";", appends "<", and then appends "b" and stops.
    out.clear();
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t amp = text.find('&', p);
        // With no "&" left, `amp - p` is a huge count, which `substr` cuts down to the rest of the
        // text.
        out.append(text.substr(p, amp - p));
        if (amp == std::string_view::npos) break;
        const std::size_t length = plain_entity_at(text.substr(amp));
        // The length includes "&" and ";", hence one byte skipped in front and two taken off the
        // length.
        out += *package::predefined_entity(text.substr(amp + 1, length - 2));
        p = amp + length;
    }
}

// The plain attributes from `p` on, each into the slot `slot_of` names for it (null for
// a name the shape has no room for); `p` is left after the last. False for any other shape.
template <class SlotOf>
bool scan_plain_attributes(std::string_view in, std::size_t& p, std::size_t& count, bool colon,
                           SlotOf slot_of) {
    const std::size_t n = in.size();
    // Exactly one space is expected before each attribute. A second space, or one before the
    // closing bracket, leaves an empty name and so refuses the shape.
    while (p < n && in[p] == ' ') {
        const std::size_t name = p + 1;
        std::size_t equals = name;
        while (equals < n && plain_attribute_byte(in[equals])) ++equals;
        if (equals == name || equals + 1 >= n || in[equals] != '=' || in[equals + 1] != '"')
            return false;
        // The caller decides which names are allowed by returning a slot or null, so the same loop
        // serves cells and formulas.
        std::optional<std::string_view>* slot = slot_of(in.substr(name, equals - name));
        // A slot already filled means the attribute was written twice; the event path is left to
        // deal with that.
        if (slot == nullptr || *slot) return false;
        const std::size_t start = equals + 2;
        std::size_t end = start;
        while (end < n && (plain_attribute_byte(in[end]) || (colon && in[end] == ':'))) ++end;
        // The value ended at a byte that is neither plain nor the closing quote, for instance an
        // entity or a space.
        if (end >= n || in[end] != '"') return false;
        *slot = in.substr(start, end - start);
        ++count;
        p = end + 1;
    }
    // True promises that `in[p]` can be read, which scan_plain_cell does right after the call.
    return p < n;
}

// The cell at the start of `in` when it has the plain shape; none otherwise (the event
// path then reads it, and reports whatever is wrong with it).
std::optional<PlainCell> scan_plain_cell(std::string_view in) {
    // "<col" passes this test as well, but the attribute scan then stops at once at the "o", which
    // is neither "/" nor ">", and the cell is refused.
    if (!bytes_at(in, 0, "<c")) return std::nullopt;
    PlainCell cell;
    std::size_t p = 2;
    CellAttributes& attributes = cell.attributes;
    // An attribute outside these three, such as "cm" or "ph", gets null and sends the whole cell
    // to the event path.
    if (!scan_plain_attributes(in, p, cell.attribute_count, false, [&](std::string_view name) {
            return is_word(name, "r")   ? &attributes.r
                   : is_word(name, "s") ? &attributes.s
                   : is_word(name, "t") ? &attributes.t
                                        : nullptr;
        }))
        return std::nullopt;
    if (in[p] == '/') {
        if (!bytes_at(in, p, "/>")) return std::nullopt;
        cell.size = p + 2;
        return cell;
    }
    if (in[p] != '>') return std::nullopt;
    ++p;
    // The byte after the "f" is part of the test, so an element whose name only begins with "f" is
    // not taken for a formula.
    if (bytes_at(in, p, "<f ") || bytes_at(in, p, "<f>") || bytes_at(in, p, "<f/")) {
        cell.has_formula = true;
        cell.formula_start = p;
        // Moves past "<f" only, so that the attribute scan starts at the space, if there is one.
        p += 2;
        FormulaAttributes& formula = cell.formula_attributes;
        if (!scan_plain_attributes(in, p, cell.formula_attribute_count, true,
                                   [&](std::string_view name) {
                                       return is_word(name, "t")     ? &formula.t
                                              : is_word(name, "ref") ? &formula.ref
                                              : is_word(name, "si")  ? &formula.si
                                                                     : nullptr;
                                   }))
            return std::nullopt;
        // An empty element keeps `formula` empty, just as "<f></f>" does.
        if (bytes_at(in, p, "/>")) {
            p += 2;
        } else {
            if (in[p] != '>') return std::nullopt;
            auto end = plain_text_end(in, p + 1, cell.formula_entities);
            // The text must be followed directly by its end tag. A comment, a CDATA section or a
            // child element also begins with "<" and is refused here.
            if (!end || !bytes_at(in, *end, "</f>")) return std::nullopt;
            cell.formula = in.substr(p + 1, *end - p - 1);
            p = *end + 4;
        }
        // Both branches leave `p` just past the element, so the length covers the tags as well as
        // the text.
        cell.formula_bytes = p - cell.formula_start;
    }
    // "<v/>" does not match and then fails the end-tag test below, as does a value written before
    // the formula or an inline string.
    if (bytes_at(in, p, "<v>")) {
        auto end = plain_text_end(in, p + 3, cell.value_entities);
        if (!end || !bytes_at(in, *end, "</v>")) return std::nullopt;
        cell.value = in.substr(p + 3, *end - p - 3);
        p = *end + 4;
    }
    // Whatever the shape does not know, white space between children included, shows up here as
    // something other than the end tag.
    if (!bytes_at(in, p, "</c>")) return std::nullopt;
    cell.size = p + 4;
    return cell;
}

// ---- the worksheet --------------------------------------------------------------------

struct Container {
    // Like Marker, for elements outside a cell. A handler compares a child's depth less one with
    // it, so only direct children count, and an end tag's own depth.
    bool open = false;
    std::uint64_t depth = 0;
    bool at(std::uint64_t d) const { return open && depth == d; }
    void open_at(std::uint64_t d) {
        open = true;
        depth = d;
    }
};

// Reads one worksheet, once. It keeps references to the inputs and outputs, which must outlive it,
// and writes counters and presentation data as it goes, so a failed read can leave part of them
// filled. `context_.depth` is the number of open elements, and the handlers tell where an element
// belongs from it and the open containers.
class WorksheetReader {
public:
    WorksheetReader(std::string_view bytes, std::string_view part_name,
                    const XlsxReadLimits& limits, const WorksheetInputs& inputs,
                    workbook::Sheet& sheet, WorkbookReadCounters& counters,
                    PresentationMetadata& presentation, std::vector<ReadDiagnostic>& diagnostics,
                    std::vector<std::string>& table_part_ids)
        : context_{std::string(part_name), 0, limits, Kind::InvalidWorksheet},
          parser_(bytes, context_.parser_options()),
          inputs_(inputs),
          sheet_(sheet),
          loader_(sheet),
          counters_(counters),
          presentation_(presentation),
          diagnostics_(diagnostics),
          table_part_ids_(table_part_ids),
          part_bytes_(bytes.size()) {
        // One shared handle per cell format, in the order of the style table, so a cell's style
        // index picks its handle directly and many cells refer to one format.
        formats_.reserve(inputs.styles.cell_formats.size());
        for (const workbook::NumberFormat& format : inputs.styles.cell_formats)
            formats_.push_back(workbook::share_number_format(format));
    }

    std::expected<void, XlsxReadError> run();

private:
    using Result = std::expected<void, XlsxReadError>;
    Result element(const package::XmlEvent& event, std::uint64_t depth, bool empty);
    std::expected<bool, XlsxReadError> in_main_namespace(std::string_view qualified_name);
    std::expected<bool, XlsxReadError> read_plain_cell();
    Result start_cell(std::uint64_t depth, const CellAttributes& attributes);
    Result cell_child(const package::XmlEvent& event, std::string_view local, std::uint64_t depth,
                      bool empty);
    Result end_cell_child(const package::XmlEvent& event, std::string_view local,
                          std::uint64_t depth);
    Result append_cell_text(std::string_view text);
    Result finish_cell(PendingCell& cell);
    Result charge_follower(std::uint64_t text_bytes, std::uint64_t reference_bytes);
    Result record_cell_phonetics(PendingCell& cell, bool plain_text,
                                 std::optional<std::size_t> shared_index);
    Result read_phonetic_column();
    void reserve_for_dimension();
    Result read_row(std::uint64_t depth, bool empty);
    void note_hidden_row(std::optional<std::string_view> r, std::string_view hidden);
    Result read_merge_cell();
    Result read_sheet_view(std::uint64_t depth, bool empty);
    Result read_pane();
    Result read_table_part_reference();
    Result finish();

    PartReadContext context_;
    package::XmlPullParser parser_;
    MarkupCompatibility compatibility_;
    // Holds the attributes of the current element only and is refilled for the next one, so
    // handlers copy or parse what they need before returning.
    AttributeList attributes_;
    const WorksheetInputs& inputs_;
    workbook::Sheet& sheet_;
    workbook::SheetCellLoader loader_;
    // Totals kept by the caller and only ever added to here, while `sheet_cells_` and
    // `part_bytes_` belong to this sheet alone.
    WorkbookReadCounters& counters_;
    PresentationMetadata& presentation_;
    std::vector<ReadDiagnostic>& diagnostics_;
    std::vector<std::string>& table_part_ids_;
    std::vector<workbook::SharedNumberFormat> formats_;

    Container sheet_data_, row_, merge_cells_, table_parts_, sheet_views_, sheet_view_, cols_;
    // These flags outlive the element, unlike the containers' open state, and so catch a second
    // occurrence.
    bool root_seen_ = false, sheet_data_seen_ = false, merge_cells_seen_ = false,
         table_parts_seen_ = false, phonetic_pr_seen_ = false;
    bool in_primary_view_ = false, primary_view_seen_ = false, pane_seen_ = false;
    // Set only while the open row has a number of its own; a cell reference is then held to that
    // row.
    std::optional<std::uint32_t> current_row_;
    // Where a row or a cell without a reference goes: the row of the last row or cell
    // read, and the column of the last cell of the open row (0 before its first).
    std::uint32_t implied_row_ = 0, previous_column_ = 0;
    // One past the grid at most: a cell there is refused.
    std::uint32_t next_implied_row() const { return std::min(implied_row_, workbook::MAX_ROW) + 1; }
    std::uint64_t sheet_cells_ = 0;
    std::optional<PendingCell> cell_;
    // Kept until the end of the part, since the choice between overlapping ranges depends on their
    // sorted order.
    std::vector<CellRange> merged_ranges_;
    std::vector<std::uint32_t> hidden_rows_;  // in document order
    SharedFormulaRegistry registry_;
    std::string scratch_;
    // The namespace declaration in the part's own bytes that last resolved to the main
    // namespace: every element of a worksheet names the same one, and the same bytes need
    // no comparing again.
    std::string_view main_namespace_seen_;
    std::uint64_t part_bytes_;  // the part's bytes with its followers written out
};

// Tells whether a name lies in the spreadsheet's main namespace. It is asked for every element, so
// the common case compares the place and length of the declaration instead of its characters.
std::expected<bool, XlsxReadError> WorksheetReader::in_main_namespace(
    std::string_view qualified_name) {
    auto uri = parser_.resolve_prefix(split_qualified_name(qualified_name).prefix);
    // Same address and same length within the part's fixed bytes mean the same declaration,
    // already found to match.
    if (uri && uri->data() == main_namespace_seen_.data() &&
        uri->size() == main_namespace_seen_.size())
        return true;
    auto in_main =
        element_in_namespace(qualified_name, parser_, kSpreadsheetMainNamespace, context_);
    // Only a view into the part's bytes is kept: a decoded declaration lives in storage
    // that a later one may reuse.
    const std::string_view input = parser_.input();
    // Remembers the declaration only if it lies wholly inside the input. Without this test a
    // reused buffer could hold another namespace at the same address and pass the shortcut above.
    if (in_main && *in_main && uri && uri->data() >= input.data() &&
        uri->data() + uri->size() <= input.data() + input.size())
        main_namespace_seen_ = *uri;
    return in_main;
}

// The main loop. Each round reads one plain cell whole or one event, and the loop ends at the end
// of input through finish() or at the first error that is returned.
std::expected<void, XlsxReadError> WorksheetReader::run() {
    for (;;) {
        // The fast path counts no wrapper elements in the depth limit: not inside one.
        if (row_.open && !cell_ && context_.depth == row_.depth && !compatibility_.inside()) {
            // Tried only directly under the row, as the depth test shows, and with no cell
            // pending. An answer of false has consumed nothing, so the event path below starts
            // from the same byte.
            GRIDMINT_TRY_BIND(plain, read_plain_cell());
            if (*plain) continue;
        }
        auto event = compatibility_.next(parser_, context_);
        if (!event) return std::unexpected(std::move(event.error()));
        switch (event->kind) {
            case XmlEventKind::StartElement:
                if (auto entered = context_.enter_start_element(); !entered) return entered;
                if (auto handled = element(*event, context_.depth, false); !handled) return handled;
                break;
            case XmlEventKind::EmptyElement:
                // An empty element does not raise the depth, so it is checked separately and
                // passed one level deeper than the current depth, where a start tag would have put
                // it.
                if (auto checked = context_.check_empty_element(); !checked) return checked;
                if (auto handled = element(*event, context_.depth + 1, true); !handled)
                    return handled;
                break;
            case XmlEventKind::EndElement: {
                // An end tag with nothing open; without this test the depth would fall below zero.
                if (context_.depth == 0) return std::unexpected(context_.error());
                // The depth of the element that is ending, taken before leave_element lowers it.
                const std::uint64_t depth = context_.depth;
                const std::string_view local = split_qualified_name(event->name).local_name;
                if (cell_) {
                    // Children are closed first; the test below then looks for the cell's own end
                    // tag.
                    if (auto ended = end_cell_child(*event, local, depth); !ended) return ended;
                    if (local == "c" && depth == cell_->depth) {
                        // The cell is passed by reference out of `cell_`, so it is dropped only
                        // after the call, and the result is examined after that.
                        auto finished = finish_cell(*cell_);
                        cell_.reset();
                        if (!finished) return finished;
                    }
                } else if (local == "row" && row_.at(depth)) {
                    row_.open = false;
                    // `implied_row_` is left as it is, because the next row without a number
                    // continues from it.
                    current_row_.reset();
                } else if (local == "sheetData" && sheet_data_.at(depth)) {
                    sheet_data_.open = false;
                } else if (local == "mergeCells" && merge_cells_.at(depth)) {
                    merge_cells_.open = false;
                } else if (local == "tableParts" && table_parts_.at(depth)) {
                    table_parts_.open = false;
                } else if (local == "sheetView" && sheet_view_.at(depth)) {
                    sheet_view_.open = false;
                    in_primary_view_ = false;
                } else if (local == "sheetViews" && sheet_views_.at(depth)) {
                    sheet_views_.open = false;
                } else if (local == "cols" && cols_.at(depth)) {
                    cols_.open = false;
                }
                // Has to follow the comparisons above, which use the depth of the ending element.
                context_.leave_element();
                break;
            }
            case XmlEventKind::Text:
            case XmlEventKind::CData: {
                // Text matters only inside a cell; white space between rows and other elements is
                // skipped.
                if (!cell_) break;
                GRIDMINT_TRY_BIND(text, decode_text(event->content, context_, scratch_));
                if (auto appended = append_cell_text(*text); !appended) return appended;
                break;
            }
            case XmlEventKind::Reference: {
                // A reference arrives apart from the text around it, so a value such as a&amp;b is
                // put together from three pieces, appended in order.
                if (!cell_) break;
                GRIDMINT_TRY_BIND(
                    text, resolve_entity_reference(event->name, context_, scratch_, event->offset));
                if (auto appended = append_cell_text(*text); !appended) return appended;
                break;
            }
            case XmlEventKind::DocType:
                // A document type could declare entities of its own, so its presence alone ends
                // the read.
                return std::unexpected(context_.error(Kind::ForbiddenXmlConstruct));
            case XmlEventKind::Eof:
                return finish();
            default:
                break;
        }
    }
}

// Sends an element to its handler by depth and open container. `depth` is that of the element
// itself, for start tags and empty elements alike, and `empty` tells that no end event will
// follow.
std::expected<void, XlsxReadError> WorksheetReader::element(const package::XmlEvent& event,
                                                            std::uint64_t depth, bool empty) {
    // Done for every element, before its namespace is known, so unreadable attributes end the read
    // even on an element that would be ignored.
    if (auto read = read_element_attributes(parser_, context_, attributes_); !read) return read;
    GRIDMINT_TRY_BIND(in_main, in_main_namespace(event.name));
    const std::string_view local = split_qualified_name(event.name).local_name;
    // The root has to be a "worksheet" in the main namespace, and there can be only one.
    if (depth == 1) {
        if (!*in_main || local != "worksheet" || root_seen_)
            return std::unexpected(context_.error());
        root_seen_ = true;
        return {};
    }
    // An element of another namespace is passed over. The loop still counts its depth, so its
    // children are not mistaken for direct children of an open container.
    if (!*in_main) return {};
    // The dispatch table; the cell's own children go to the cell.
    if (depth == 2) {
        // For the elements that may appear once. The flag is set for an empty element too, but the
        // container opens only when children can follow, since nothing would close it otherwise.
        auto once = [&](bool& seen, Container& container) -> Result {
            if (seen) return std::unexpected(context_.error());
            seen = true;
            if (!empty) container.open_at(depth);
            return {};
        };
        if (local == "sheetData") return once(sheet_data_seen_, sheet_data_);
        if (local == "mergeCells") return once(merge_cells_seen_, merge_cells_);
        if (local == "tableParts") return once(table_parts_seen_, table_parts_);
        // No flag for the element itself: a repeated main view is caught in read_sheet_view.
        if (local == "sheetViews") {
            if (!empty) sheet_views_.open_at(depth);
            return {};
        }
        if (local == "cols") {
            if (!empty) cols_.open_at(depth);
            return {};
        }
        if (local == "dimension") {
            reserve_for_dimension();
            return {};
        }
        if (local == "phoneticPr") {
            // A second one at sheet level is an error, not an override of the first.
            if (phonetic_pr_seen_)
                return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata));
            phonetic_pr_seen_ = true;
            GRIDMINT_TRY_BIND(properties, read_phonetic_properties(
                                              attributes_, inputs_.styles.font_count, context_));
            presentation_.sheet(sheet_.id()).phonetic_properties = *properties;
        }
        return {};
    }
    // Testing the container at `depth - 1` makes sure that the parent is that very element and not
    // one further up.
    if (local == "row" && sheet_data_.at(depth - 1)) return read_row(depth, empty);
    if (local == "c" && row_.at(depth - 1)) {
        const CellAttributes cell{
            find_attribute(attributes_, "r"), find_attribute(attributes_, "s"),
            find_attribute(attributes_, "cm"), find_attribute(attributes_, "t"),
            find_attribute(attributes_, "ph")};
        if (auto started = start_cell(depth, cell); !started) return started;
        // No end event comes for an empty cell, so it is finished and dropped here as the loop
        // does at an end tag.
        if (empty) {
            auto finished = finish_cell(*cell_);
            cell_.reset();
            return finished;
        }
        return {};
    }
    if (local == "mergeCell" && merge_cells_.at(depth - 1)) return read_merge_cell();
    if (local == "col" && cols_.at(depth - 1)) return read_phonetic_column();
    if (local == "tablePart" && table_parts_.at(depth - 1)) return read_table_part_reference();
    if (local == "sheetView" && sheet_views_.at(depth - 1)) return read_sheet_view(depth, empty);
    if (local == "pane" && in_primary_view_ && sheet_view_.at(depth - 1)) return read_pane();
    // Reached for whatever inside a cell is not claimed above, at any depth, because inline
    // strings nest their text in runs.
    if (cell_) return cell_child(event, local, depth, empty);
    return {};
}

// The dimension names the range the sheet's cells cover. Writers may leave it out or get
// it wrong, so it is read as a hint only: the loader reserves room for the cells it
// names, no more than the part's bytes could hold (a cell with a value takes at least
// `<c r="A1"><v>1</v></c>`), and a dimension that does not parse is passed over.
void WorksheetReader::reserve_for_dimension() {
    constexpr std::uint64_t smallest_stored_cell_bytes = 20;
    auto ref = find_attribute(attributes_, "ref");
    // The hint may be missing or unreadable; the cells are then loaded without a reservation.
    if (!ref) return;
    auto range = parse_merge_ref(*ref);
    if (!range) return;
    // Both corners count, hence the one added. The factors are 64 bits wide so that the product
    // for the full grid does not wrap.
    const std::uint64_t rows = range->end().row() - range->start().row() + 1;
    const std::uint64_t columns = range->end().column() - range->start().column() + 1;
    // Keeps a false dimension from reserving a lot of memory. A1:Z1000 names 26,000 cells, but a
    // part of 100,000 bytes gets room for 100,000 / 20 = 5,000 at most.
    const std::uint64_t fitting = parser_.input().size() / smallest_stored_cell_bytes;
    loader_.reserve(static_cast<std::size_t>(
        std::min({rows * columns, fitting, context_.limits.max_cells_per_sheet})));
}

// Handles a row's start tag. It settles where cells without a reference go, and notes the hidden
// and phonetic flags. An empty row opens nothing and has its own, more lenient treatment of the
// number.
std::expected<void, XlsxReadError> WorksheetReader::read_row(std::uint64_t depth, bool empty) {
    auto ph = find_attribute(attributes_, "ph");
    auto r = find_attribute(attributes_, "r");
    // Comes before the split below, so that empty rows can be hidden too.
    if (auto hidden = find_attribute(attributes_, "hidden")) note_hidden_row(r, *hidden);
    if (empty) {
        // An empty row still takes its place for the rows after it that have no number.
        auto number = r ? parse_u32(*r) : std::expected<std::uint32_t, IntegerParseError>(0u);
        // A missing, unreadable or zero number counts as the next row in turn. After an empty row
        // 5, a row without a number is row 6. The cap of one past the grid is kept as a row where
        // start_cell refuses any unreferenced cell.
        implied_row_ =
            number && *number != 0 ? std::min(*number, workbook::MAX_ROW + 1) : next_implied_row();
        // From here on the row number matters, since the flag is stored under it. An empty row
        // without the flag is accepted with any number.
        if (!ph) return {};
        if (!r) return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata));
        auto row = parse_u32(*r);
        if (!row)
            return std::unexpected(
                context_.error(Kind::InvalidPhoneticMetadata).with_cause(row.error()));
        if (auto valid = workbook::validate_row_number(*row); !valid)
            return std::unexpected(
                context_.error(Kind::InvalidPhoneticMetadata).with_cause(valid.error()));
        auto flag = parse_xml_boolean(*ph);
        if (!flag)
            return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata).with_detail(*ph));
        // A later row with the same number replaces the earlier flag.
        presentation_.sheet(sheet_.id()).phonetic_rows.insert_or_assign(*row, *flag);
        return {};
    }
    // The state of the previous row is cleared before anything is parsed: a leftover number would
    // refuse this row's cells, and a leftover column would shift those without a reference.
    row_.open_at(depth);
    current_row_.reset();
    previous_column_ = 0;
    // A row without a number follows the row before it.
    implied_row_ = next_implied_row();
    if (r) {
        auto row = parse_u32(*r);
        if (!row) return std::unexpected(context_.error().with_cause(row.error()));
        // In a row with content a number outside the grid is an error; the empty row above only
        // caps it.
        if (*row < 1 || *row > workbook::MAX_ROW) return std::unexpected(context_.error());
        current_row_ = *row;
        implied_row_ = *row;
    }
    if (ph) {
        // The flag is stored by row number, and a position inferred from the row before is not
        // accepted for that.
        if (!current_row_) return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata));
        auto flag = parse_xml_boolean(*ph);
        if (!flag)
            return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata).with_detail(*ph));
        presentation_.sheet(sheet_.id()).phonetic_rows.insert_or_assign(*current_row_, *flag);
    }
    return {};
}

// A row's hidden flag, kept for the rows that name their number (every writer that hides
// rows names them). The flag only narrows what SUBTOTAL and AGGREGATE read, so a row whose
// flag or number does not read stays visible, as every row was before flags were kept;
// the number itself is judged where the row is read.
void WorksheetReader::note_hidden_row(std::optional<std::string_view> r, std::string_view hidden) {
    auto flag = parse_xml_boolean(hidden);
    if (!flag || !*flag || !r) return;
    auto row = parse_u32(*r);
    if (!row || *row < 1 || *row > workbook::MAX_ROW) return;
    // Only a repeat directly after itself is skipped here; finish() hands the rest over in
    // document order.
    if (hidden_rows_.empty() || hidden_rows_.back() != *row) hidden_rows_.push_back(*row);
}

// A cell of the plain shape directly in a row, read from the worksheet XML's bytes as the event
// path would read it: the same steps on the same values, in the same order, so every
// value, limit and error is the same. The depth and attribute limits are checked first,
// and a cell that would meet them is left to the event path. False when the next bytes
// hold no such cell.
std::expected<bool, XlsxReadError> WorksheetReader::read_plain_cell() {
    // The input not yet consumed. It is only looked at until `skip` is called below.
    const std::string_view rest = parser_.unread();
    // A cheap look at two bytes, which turns away end tags and white space before the full scan.
    if (rest.size() < 2 || rest[0] != '<' || rest[1] != 'c') return false;
    const XlsxReadLimits& limits = context_.limits;
    // The cell and its "f" or "v" take two levels below the row, so two must be left. The first
    // test protects the subtraction, which is unsigned.
    if (context_.depth > limits.max_xml_depth || limits.max_xml_depth - context_.depth < 2)
        return false;
    auto plain = scan_plain_cell(rest);
    if (!plain || plain->attribute_count > limits.max_xml_attributes ||
        plain->formula_attribute_count > limits.max_xml_attributes)
        return false;
    // The scanner accepts only a name without prefix, so this asks about the default namespace. An
    // error is not returned here: the event path meets it again and reports it.
    auto in_main = in_main_namespace("c");
    if (!in_main || !*in_main) return false;
    // Where the cell begins in the part, taken from the two views' addresses.
    const auto offset = static_cast<std::uint64_t>(rest.data() - parser_.input().data());
    // From here the cell is consumed, so the function may only succeed or fail. Answering false
    // past this line would lose the cell, because the event path would start after it.
    parser_.skip(plain->size);
    // The depth is not raised for a plain cell, so the value it would have had is passed in.
    GRIDMINT_TRY(start_cell(context_.depth + 1, plain->attributes));
    PendingCell& cell = *cell_;
    if (plain->has_formula) {
        GRIDMINT_TRY_BIND(formula, read_cell_formula_element(plain->formula_attributes, context_));
        std::string& text = cell.formula.emplace(std::move(*formula)).text;
        // Replacing entities is a separate, slower route, taken only when the scan met one.
        if (plain->formula_entities)
            replace_plain_entities(plain->formula, text);
        else
            text.assign(plain->formula);
        // The event path checks the text as it grows; it fails when the whole does.
        if (text.size() > limits.max_formula_bytes)
            return std::unexpected(context_.error(Kind::FormulaTooLarge));
        // Made relative to the part, as the event path records it.
        cell.formula_start = offset + plain->formula_start;
        cell.formula_xml_bytes = plain->formula_bytes;
    }
    if (plain->value) {
        if (plain->value_entities)
            replace_plain_entities(*plain->value, cell.value_text.emplace());
        else
            cell.value_text.emplace(*plain->value);
    }
    auto finished = finish_cell(cell);
    // `cell` refers into `cell_`, so this must stay after its last use; the error, if there is
    // one, is held in `finished`.
    cell_.reset();
    if (!finished) return std::unexpected(std::move(finished.error()));
    return true;
}

// Opens the pending cell and parses its attributes, on both paths. The checks that need a table,
// for style, metadata and type, wait for finish_cell, when it is known what the cell holds.
std::expected<void, XlsxReadError> WorksheetReader::start_cell(std::uint64_t depth,
                                                               const CellAttributes& attributes) {
    // Each cell element counts, blank ones included, and before any other work, so the limit
    // bounds the effort and not just the stored cells.
    if (++sheet_cells_ > context_.limits.max_cells_per_sheet)
        return std::unexpected(context_.error(Kind::TooManyCellsInSheet));
    // The same limit idea over everything that shares these counters, not only this sheet.
    if (++counters_.cells > context_.limits.max_cells)
        return std::unexpected(context_.error(Kind::TooManyCells));
    if (cell_) return std::unexpected(context_.error());
    // Built where it stays until the cell ends (a failure below leaves it to be dropped
    // with the reader).
    PendingCell& cell = cell_.emplace();
    cell.depth = depth;
    if (const auto& r = attributes.r) {
        GRIDMINT_TRY_BIND(position, parse_cell_reference(*r, context_.source_id));
        // Checked only when the row gave its number. In a row without one, the references decide
        // the row.
        if (current_row_ && position->row() != *current_row_)
            return std::unexpected(context_.error(Kind::InvalidCellReference).with_detail(*r));
        cell.row = position->row();
        cell.column = position->column();
    } else {
        // A cell without a reference is the one after the previous cell of its row, the
        // first of the row for its first cell; the row is the row element's, or the one
        // after the previous row's when that has no number either.
        if (previous_column_ >= workbook::MAX_COLUMN || implied_row_ > workbook::MAX_ROW)
            return std::unexpected(
                context_.error(Kind::InvalidCellReference).with_detail("missing attribute r"));
        // After a cell in C4, one without a reference is D4; the first of a row is in column 1
        // because the previous column is then 0.
        cell.row = implied_row_;
        cell.column = previous_column_ + 1;
    }
    // A written reference moves the running position as well. In a row without a number, a cell A7
    // puts the following unreferenced cell in B7 and the next unnumbered row at 8.
    previous_column_ = cell.column;
    implied_row_ = cell.row;
    if (const auto& s = attributes.s) {
        auto style = parse_u64(*s);
        if (!style)
            return std::unexpected(
                context_.error(Kind::InvalidStyleIndex).with_cause(style.error()));
        cell.style = *style;
    }
    if (const auto& cm = attributes.cm) {
        auto index = parse_u32(*cm);
        if (!index)
            return std::unexpected(
                context_.error(Kind::InvalidCellMetadata).with_cause(index.error()));
        cell.cell_metadata = *index;
    }
    // Without the attribute the type stays "n". An unknown word is kept for now and refused when a
    // plain value is decoded.
    if (const auto& t = attributes.t) cell.type.assign(t->data(), t->size());
    if (const auto& ph = attributes.ph) {
        auto flag = parse_xml_boolean(*ph);
        if (!flag)
            return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata).with_detail(*ph));
        cell.show_phonetic = *flag;
    }
    return {};
}

// Handles an element below the cell. Empty elements are completed at once, since no end event
// follows; the others open a marker that end_cell_child closes and that steers append_cell_text in
// between.
std::expected<void, XlsxReadError> WorksheetReader::cell_child(const package::XmlEvent& event,
                                                               std::string_view local,
                                                               std::uint64_t depth, bool empty) {
    PendingCell& cell = *cell_;
    // "f", "v" and "is" count only as immediate children of the cell, while the parts of an inline
    // string may sit deeper.
    const bool direct = depth == cell.depth + 1;
    // Used for the empty and the open form of a formula. The attributes are parsed now because
    // `attributes_` is refilled by the next element.
    auto open_formula = [&](bool open) -> Result {
        if (cell.formula) return std::unexpected(context_.error(Kind::InvalidFormulaMetadata));
        GRIDMINT_TRY_BIND(formula,
                          read_cell_formula_element(formula_attributes(attributes_), context_));
        cell.formula = std::move(*formula);
        cell.f = Marker{open, depth};
        cell.formula_start = event.offset;
        // Complete for an empty element. For an open one this covers just the start tag, and
        // end_cell_child replaces it with the full length.
        cell.formula_xml_bytes = event.raw.size();
        return {};
    };
    if (empty) {
        if (direct && local == "is") {
            if (cell.inline_seen) return std::unexpected(context_.error(Kind::InvalidCellValue));
            // No marker is opened, but the flag makes the cell hold an empty inline string rather
            // than none.
            cell.inline_seen = true;
        } else if (direct && local == "v") {
            if (cell.value_text) return std::unexpected(context_.error(Kind::InvalidCellValue));
            // An empty "v" still sets the optional, exactly like one with a start and an end tag.
            cell.value_text.emplace();
        } else if (direct && local == "f") {
            return open_formula(false);
        } else if (local == "rPh" && cell.is.open) {
            // A run without text: refused by the finish step as empty.
            if (auto begun = begin_phonetic_run(cell.phonetics, attributes_, context_); !begun)
                return begun;
            return finish_phonetic_run(cell.phonetics, context_);
        } else if (local == "phoneticPr" && cell.is.open) {
            if (cell.phonetics.properties)
                return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata));
            GRIDMINT_TRY_BIND(properties, read_phonetic_properties(
                                              attributes_, inputs_.styles.font_count, context_));
            cell.phonetics.properties = *properties;
        }
        return {};
    }
    // A formula or value holds text alone, so an element with content that opens inside one is
    // refused.
    if (cell.f.open) return std::unexpected(context_.error(Kind::InvalidFormulaMetadata));
    if (cell.v.open) return std::unexpected(context_.error(Kind::InvalidCellValue));
    if (direct && local == "v") {
        if (cell.value_text) return std::unexpected(context_.error(Kind::InvalidCellValue));
        cell.value_text.emplace();
        cell.v = Marker{true, depth};
    } else if (direct && local == "f") {
        return open_formula(true);
    } else if (local == "t" && cell.is.open) {
        // Text elements do not nest. The marker remembers a single depth, so a second one would
        // lose the first.
        if (cell.t.open) return std::unexpected(context_.error(Kind::InvalidCellValue));
        // The depth within the inline string does not matter, so the texts of several formatted
        // runs are appended to one string.
        cell.t = Marker{true, depth};
    } else if (direct && local == "is") {
        if (cell.inline_seen) return std::unexpected(context_.error(Kind::InvalidCellValue));
        cell.inline_seen = true;
        cell.is = Marker{true, depth};
    } else if (local == "rPh" && cell.is.open && !cell.rph.open) {
        // While this is open, a text element inside it belongs to the reading and is kept out of
        // the cell's text by append_cell_text.
        cell.rph = Marker{true, depth};
        return begin_phonetic_run(cell.phonetics, attributes_, context_);
    } else if (local == "phoneticPr" && cell.is.open && !cell.rph.open) {
        return begin_phonetic_properties(cell.phonetics, attributes_, inputs_.styles.font_count,
                                         context_);
    }
    return {};
}

// Closes the marker that belongs to an end tag. Name and depth are both compared, and end tags of
// elements that were passed over change nothing.
std::expected<void, XlsxReadError> WorksheetReader::end_cell_child(const package::XmlEvent& event,
                                                                   std::string_view local,
                                                                   std::uint64_t depth) {
    PendingCell& cell = *cell_;
    if (local == "f" && cell.f.at(depth)) {
        cell.f.open = false;
        // From the "<" of the start tag to the end of the end tag. charge_follower compares this
        // length with that of the written-out formula.
        cell.formula_xml_bytes = event.offset + event.raw.size() - cell.formula_start;
    } else if (local == "v" && cell.v.at(depth))
        cell.v.open = false;
    else if (cell.t.at(depth)) {
        if (local == "t") cell.t.open = false;
    } else if (local == "rPh" && cell.rph.at(depth)) {
        // Closed before the run is finished, so that later text goes to the cell again.
        cell.rph.open = false;
        return finish_phonetic_run(cell.phonetics, context_);
    } else if (local == "is" && cell.is.at(depth))
        cell.is.open = false;
    return {};
}

// Sends a piece of text to whichever element is open. The order of the tests matters for the last
// two: inside a phonetic run the text marker is open as well, so the run has to be asked about
// first. Text that belongs to no open marker, such as white space between children, is dropped.
std::expected<void, XlsxReadError> WorksheetReader::append_cell_text(std::string_view text) {
    PendingCell& cell = *cell_;
    if (cell.f.open) {
        // Tested before appending, so the buffer does not grow past the limit however many pieces
        // arrive.
        if (cell.formula->text.size() + text.size() > context_.limits.max_formula_bytes)
            return std::unexpected(context_.error(Kind::FormulaTooLarge));
        cell.formula->text.append(text);
    } else if (cell.v.open) {
        cell.value_text->append(text);
    } else if (cell.t.open && cell.rph.open) {
        // Phonetic readings are kept apart from the cell's text.
        return append_phonetic_text(cell.phonetics, text, context_);
    } else if (cell.t.open) {
        cell.inline_text.append(text);
    }
    return {};
}

// Turns the pending cell into a stored record, in a fixed order: decode the inline text, look up
// the metadata, resolve the formula or the value, record phonetics, then insert. Both the plain
// and the event path end here.
std::expected<void, XlsxReadError> WorksheetReader::finish_cell(PendingCell& cell) {
    // Phonetic runs count their offsets in the text as decoded.
    if (cell.inline_seen) decode_escaped_characters(cell.inline_text);
    bool dynamic_array = false;
    if (cell.cell_metadata) {
        if (!inputs_.cell_metadata)
            return std::unexpected(
                context_.error(Kind::InvalidCellMetadata)
                    .with_detail("cell metadata index is present without a metadata part"));
        // The index counts from 1, so 0 is invalid, 1 means the first entry, and the table's size
        // is the last one allowed.
        if (*cell.cell_metadata == 0 || *cell.cell_metadata > inputs_.cell_metadata->size())
            return std::unexpected(context_.error(Kind::InvalidCellMetadata));
        // The entry tells whether the formula is a dynamic array. It has no effect on a cell
        // without a formula.
        dynamic_array = (*inputs_.cell_metadata)[*cell.cell_metadata - 1];
    }
    std::optional<workbook::CellContent>
        content;  // stays empty for a cell without value or formula
    bool plain_text = false;
    std::optional<std::size_t> shared_index;
    if (cell.formula) {
        // The formula is moved out, but the optional itself stays set, so record_cell_phonetics
        // can still see that the cell had one.
        GRIDMINT_TRY_BIND(formula,
                          resolve_formula(std::move(*cell.formula), cell, inputs_.shared_strings,
                                          inputs_.date_system, dynamic_array, registry_, context_));
        if (const std::optional<std::string>& text = formula->text) {
            const std::uint64_t total = counters_.formula_bytes + text->size();
            // A sum smaller than what it started from has wrapped, and is replaced by the largest
            // value so that the total cannot fall back under the limit.
            counters_.formula_bytes = total < counters_.formula_bytes ? UINT64_MAX : total;
            if (counters_.formula_bytes > context_.limits.max_total_formula_bytes)
                return std::unexpected(context_.error(Kind::TotalFormulaBytesTooLarge));
            // Only followers carry an anchor in their metadata. The anchor's own text is already
            // in the part's bytes and is not charged again.
            if (const auto* shared = formula->formula.metadata
                                         ? std::get_if<workbook::formula_metadata::Shared>(
                                               &*formula->formula.metadata)
                                         : nullptr;
                shared && shared->anchor)
                if (auto charged = charge_follower(text->size(), cell.formula_xml_bytes); !charged)
                    return charged;
            content = workbook::CellContent::formula(formula->formula, std::string_view(*text));
        } else {
            content = workbook::CellContent::formula(formula->formula, std::nullopt);
        }
    } else {
        GRIDMINT_TRY_BIND(decoded,
                          decode_cell_value(cell.type, cell.value_text, inline_text_of(cell),
                                            inputs_.shared_strings, inputs_.date_system, context_,
                                            inputs_.inline_texts));
        shared_index = decoded->shared_index;
        if (decoded->shared_index) {
            // Takes the content the string table holds for this index, so the text is not decoded
            // again for each cell that uses it.
            content = inputs_.shared_strings->content(*decoded->shared_index);
            plain_text = true;
        } else if (decoded->value) {
            // Numbers, logicals and errors leave this false, and a phonetic annotation on them is
            // then refused.
            plain_text = decoded->value->kind() == CellValue::Kind::Text;
            content = workbook::CellContent::literal(std::move(*decoded->value));
        }
    }
    // Stands before the exit for blank cells, so a cell with just a "ph" flag still has it
    // recorded.
    if (auto recorded = record_cell_phonetics(cell, plain_text, shared_index); !recorded)
        return recorded;
    // A cell with neither value nor formula is not stored. Its style goes with it and its index is
    // not even checked.
    if (!content) return {};
    // The one range check for the style, and the subscript below depends on it.
    if (cell.style >= formats_.size())
        return std::unexpected(
            context_.error(Kind::InvalidStyleIndex).with_detail(std::to_string(cell.style)));
    auto inserted = loader_.insert_new_record(
        cell.row, cell.column, workbook::CellRecord{std::move(*content), formats_[cell.style]});
    // A record the loader refuses makes the worksheet invalid, with the loader's reason as the
    // cause.
    if (!inserted) return std::unexpected(context_.error().with_cause(inserted.error()));
    return {};
}

// A follower is charged to the part and to the archive with the bytes it would add written
// out: its moved text in a plain <f> element in place of the shared reference element the
// part already holds (nothing when that is shorter). A few bytes of XML must not stand for
// a megabyte of formula each, and a sheet whose written form fits the limits opens.
std::expected<void, XlsxReadError> WorksheetReader::charge_follower(std::uint64_t text_bytes,
                                                                    std::uint64_t reference_bytes) {
    constexpr std::uint64_t tags = std::string_view("<f></f>").size();
    const std::uint64_t written = text_bytes + tags;
    // Leaves early when expansion saves bytes, so the totals are never lowered and the unsigned
    // subtraction below cannot wrap.
    if (written <= reference_bytes) return {};
    // A moved text of 100 bytes is written as 107 with its tags. In place of a 22-byte reference
    // such as <f t="shared" si="0"/> it adds 85.
    const std::uint64_t bytes = written - reference_bytes;
    const XlsxReadLimits& limits = context_.limits;
    // Starts from the part's real size and sticks at the largest value instead of wrapping, as the
    // archive's total does below.
    part_bytes_ = part_bytes_ > UINT64_MAX - bytes ? UINT64_MAX : part_bytes_ + bytes;
    if (part_bytes_ > limits.max_entry_uncompressed_bytes)
        return std::unexpected(context_.error(Kind::EntryTooLarge)
                                   .with_detail("shared formulas expand the part to " +
                                                decimal(part_bytes_) + " bytes"));
    // A reference into the shared counters, so the charge remains in force for the parts read
    // after this one.
    std::uint64_t& total = counters_.uncompressed_bytes;
    total = total > UINT64_MAX - bytes ? UINT64_MAX : total + bytes;
    if (total > limits.max_total_uncompressed_bytes)
        return std::unexpected(
            XlsxReadError(Kind::TotalUncompressedTooLarge).with_detail(decimal(total)));
    return {};
}

// The cell's phonetic annotation (its inline string's own, or that of the shared-string
// item it names) and its "ph" flag go to the sheet's presentation; only a plain text
// value may carry an annotation.
std::expected<void, XlsxReadError> WorksheetReader::record_cell_phonetics(
    PendingCell& cell, bool plain_text, std::optional<std::size_t> shared_index) {
    SharedPhoneticAnnotation annotation;
    bool overlap = false;
    // An inline string is finished even when it belongs to a formula's saved result; an annotation
    // on it then fails the plain-text test below.
    if (cell.inline_seen) {
        GRIDMINT_TRY_BIND(finished,
                          finish_phonetic_item(std::move(cell.phonetics), cell.inline_text,
                                               counters_.phonetic, context_));
        // Empty when the item has no annotation to keep.
        if (*finished) {
            annotation = std::move((*finished)->annotation);
            overlap = (*finished)->overlap;
        }
    } else if (!cell.formula && shared_index) {
        const SharedStringItem& item = (*inputs_.shared_strings)[*shared_index];
        // Taken from the string table, so cells naming the same item refer to the annotation made
        // when it was read.
        annotation = item.phonetics;
        overlap = item.phonetic_overlap;
    }
    if (annotation) {
        if (!plain_text) return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata));
        std::uint64_t& annotated = counters_.phonetic.annotated_cells;
        // Stops at the largest value instead of wrapping to zero, which would slip under the
        // limit.
        if (annotated != UINT64_MAX) ++annotated;
        if (annotated > context_.limits.max_annotated_cells)
            return std::unexpected(context_.error(Kind::TooManyAnnotatedCells));
        // Runs that overlap are a matter for a diagnostic, not a failure; the annotation is still
        // recorded below in its source order.
        if (overlap) {
            auto pushed = push_diagnostic(
                presentation_.presentation_diagnostics,
                DiagnosticLocation{context_.source_id, address(cell.row, cell.column), sheet_.id()},
                "xlsx.phonetic.overlap",
                "phonetic runs overlap or are not in ascending order; source order was preserved",
                Kind::InvalidPhoneticMetadata);
            if (!pushed) return pushed;
        }
    }
    // Tests whether the flag was written, not its value: ph="0" is recorded as well, and stays
    // distinct from a cell without the attribute.
    if (annotation || cell.show_phonetic)
        presentation_.sheet(sheet_.id())
            .set_cell(cell.row, cell.column,
                      CellPhonetics{std::move(annotation), cell.show_phonetic});
    return {};
}

// A "col" with a "phonetic" flag records its column span; other columns are not read.
std::expected<void, XlsxReadError> WorksheetReader::read_phonetic_column() {
    auto flag_text = find_attribute(attributes_, "phonetic");
    // Without the flag nothing else on the column is looked at, so a bad "min" or "max" passes
    // unnoticed there.
    if (!flag_text) return {};
    // Both ends are required once the flag is present, and each must be a column of the grid,
    // counted from 1.
    auto column_number = [&](std::string_view name) -> std::expected<std::uint32_t, XlsxReadError> {
        auto text = find_attribute(attributes_, name);
        if (!text) return std::unexpected(context_.error(Kind::InvalidPhoneticMetadata));
        auto value = parse_u32(*text);
        if (!value)
            return std::unexpected(
                context_.error(Kind::InvalidPhoneticMetadata).with_cause(value.error()));
        if (*value < 1 || *value > workbook::MAX_COLUMN)
            return std::unexpected(
                context_.error(Kind::InvalidPhoneticMetadata).with_detail(std::to_string(*value)));
        return *value;
    };
    GRIDMINT_TRY_BIND(first, column_number("min"));
    GRIDMINT_TRY_BIND(last, column_number("max"));
    auto show = parse_xml_boolean(*flag_text);
    if (!show)
        return std::unexpected(
            context_.error(Kind::InvalidPhoneticMetadata).with_detail(*flag_text));
    // Equal ends are fine and describe a single column. min="2" max="4" with the flag on records
    // the span 2, 4, true.
    if (*first > *last)
        return std::unexpected(
            context_.error(Kind::InvalidPhoneticMetadata)
                .with_cause(workbook::WorkbookModelError::make<MK::RangeStartAfterEnd>()));
    presentation_.sheet(sheet_.id())
        .phonetic_columns.push_back(PhoneticColumnSpan{*first, *last, *show});
    return {};
}

// Reads one view of the sheet. The view for workbook view 0 is the primary one, and just its
// direction and pane are kept; others are still required to have a readable id.
std::expected<void, XlsxReadError> WorksheetReader::read_sheet_view(std::uint64_t depth,
                                                                    bool empty) {
    auto fail = [&] { return std::unexpected(context_.error(Kind::InvalidFrozenPane)); };
    auto view_id_text = find_attribute(attributes_, "workbookViewId");
    if (!view_id_text) return fail();
    auto view_id = parse_u32(*view_id_text);
    if (!view_id)
        return std::unexpected(context_.error(Kind::InvalidFrozenPane).with_cause(view_id.error()));
    const bool primary = *view_id == 0;
    // Other views are opened too, but with the primary flag off, so the dispatch passes over their
    // panes.
    if (!empty) {
        sheet_view_.open_at(depth);
        in_primary_view_ = primary;
    }
    if (!primary) return {};
    // Two views for the same workbook view would leave it open which pane counts.
    if (primary_view_seen_) return fail();
    primary_view_seen_ = true;
    if (auto rtl = find_attribute(attributes_, "rightToLeft")) {
        auto flag = parse_xml_boolean(*rtl);
        if (!flag)
            return std::unexpected(context_.error(Kind::InvalidFrozenPane).with_detail(*rtl));
        // Only a true flag is written; a false one leaves the presentation as it stands.
        if (*flag) presentation_.sheet(sheet_.id()).right_to_left = true;
    }
    return {};
}

// Reads the pane of the primary view. The splits, the first visible cell and the active pane have
// to agree with each other before a frozen pane is recorded.
std::expected<void, XlsxReadError> WorksheetReader::read_pane() {
    auto fail = [&] { return std::unexpected(context_.error(Kind::InvalidFrozenPane)); };
    if (pane_seen_) return fail();
    // Set before the state is looked at, so a second pane is an error even when the first was not
    // frozen.
    pane_seen_ = true;
    // An absent state differs from "frozen" as well, so it also ends in the diagnostic, and the
    // splits of such a pane are not checked.
    if (find_attribute(attributes_, "state") != std::optional<std::string_view>("frozen"))
        return push_diagnostic(presentation_.presentation_diagnostics,
                               DiagnosticLocation{context_.source_id, std::nullopt, sheet_.id()},
                               "xlsx.pane.preserved",
                               "worksheet pane state is preserved but not exposed as a frozen pane",
                               Kind::InvalidWorksheet);
    // An absent split is 0; a written one is a whole number from 1 to 4294967295.
    auto split = [&](std::string_view name) -> std::expected<std::uint32_t, XlsxReadError> {
        auto text = find_attribute(attributes_, name);
        if (!text) return 0u;
        // Parsed as a decimal, so "2.0" is accepted as 2 while "2.5" is refused. A written "0" is
        // refused too, although a missing split means 0.
        auto value = parse_decimal_float(*text);
        if (!value)
            return std::unexpected(
                context_.error(Kind::InvalidFrozenPane).with_cause(value.error()));
        if (!std::isfinite(*value) || *value <= 0 || *value != std::floor(*value) ||
            *value > 4294967295.0)
            return std::unexpected(context_.error(Kind::InvalidFrozenPane).with_detail(*text));
        // Exact, because the value has just been shown to be whole and within 32 bits.
        return static_cast<std::uint32_t>(*value);
    };
    GRIDMINT_TRY_BIND(columns, split("xSplit"));
    GRIDMINT_TRY_BIND(rows, split("ySplit"));
    // A frozen pane that freezes neither rows nor columns contradicts itself.
    if (*rows == 0 && *columns == 0) return fail();
    namespace wk = workbook;
    // Freezing every row would leave none to scroll, so the largest count is MAX_ROW - 1; the same
    // holds for columns below.
    if (*rows >= wk::MAX_ROW)
        return std::unexpected(
            context_.error(Kind::InvalidFrozenPane)
                .with_cause(
                    wk::WorkbookModelError::make<wk::WorkbookModelErrorKind::FrozenRowsOutOfRange>(
                        *rows)));
    if (*columns >= wk::MAX_COLUMN)
        return std::unexpected(
            context_.error(Kind::InvalidFrozenPane)
                .with_cause(wk::WorkbookModelError::make<
                            wk::WorkbookModelErrorKind::FrozenColumnsOutOfRange>(*columns)));
    if (auto top_left_text = find_attribute(attributes_, "topLeftCell")) {
        auto top_left = CellAddress::parse_a1(*top_left_text);
        if (!top_left)
            return std::unexpected(
                context_.error(Kind::InvalidFrozenPane).with_cause(top_left.error()));
        // The first cell of the scrolling part must lie beyond both splits. With one column and
        // two rows frozen, B3 is the nearest allowed; B2 fails because its row 2 is not past 2.
        if (top_left->column() <= *columns || top_left->row() <= *rows)
            return std::unexpected(
                context_.error(Kind::InvalidFrozenPane).with_detail(top_left->to_a1()));
    }
    if (auto active = find_attribute(attributes_, "activePane")) {
        // Rows alone leave the scrolling part at the bottom left, columns alone at the top right,
        // and both together at the bottom right.
        const std::string_view expected = *columns == 0 ? "bottomLeft"
                                          : *rows == 0  ? "topRight"
                                                        : "bottomRight";
        if (*active != expected) return fail();
    }
    presentation_.sheet(sheet_.id()).frozen_pane = FrozenPane{*rows, *columns};
    return {};
}

// Checks one merge declaration. Bad ones are dropped with a diagnostic instead of failing the
// sheet, and good ones wait for the overlap test in finish().
std::expected<void, XlsxReadError> WorksheetReader::read_merge_cell() {
    // Counted before the checks, so declarations that end up dropped use up the limit too.
    if (++counters_.merged_ranges > context_.limits.max_merged_ranges)
        return std::unexpected(context_.error(Kind::TooManyMergedRanges));
    constexpr std::string_view invalid = "merged range declaration is invalid and was dropped";
    const DiagnosticLocation location{context_.source_id, std::nullopt, sheet_.id()};
    auto ref = find_attribute(attributes_, "ref");
    if (!ref)
        return push_diagnostic(diagnostics_, location, "xlsx.merged_range.invalid",
                               diagnostic_message(invalid, "missing ref attribute"),
                               Kind::InvalidWorksheet);
    auto range = parse_merge_ref(*ref);
    if (!range)
        return push_diagnostic(diagnostics_, location, "xlsx.merged_range.invalid",
                               diagnostic_message(invalid, *ref), Kind::InvalidWorksheet);
    // Covers "B2" as well as "B2:B2", since a lone reference parses to a range of one cell.
    if (range->start() == range->end())
        return push_diagnostic(
            diagnostics_, location, "xlsx.merged_range.single_cell",
            diagnostic_message(
                "single-cell merged range carries no merge semantics and was dropped", *ref),
            Kind::InvalidWorksheet);
    merged_ranges_.push_back(*range);
    return {};
}

std::expected<void, XlsxReadError> WorksheetReader::read_table_part_reference() {
    // References without an id count against the limit as well.
    if (++counters_.tables > context_.limits.max_tables)
        return std::unexpected(context_.error(Kind::TooManyTables));
    // The attribute is found by namespace and local name, so its prefix does not matter. The outer
    // loop runs over the two namespaces, so an id in the first one is preferred when both are
    // present.
    for (std::string_view uri : {kRelationshipsNamespace, kStrictRelationshipsNamespace})
        for (const AttributeEntry& entry : attributes_)
            if (entry.namespace_uri && *entry.namespace_uri == uri && entry.local_name == "id") {
                // Copied into a string of its own, because the attribute list is reused for the
                // next element.
                table_part_ids_.emplace_back(entry.value);
                return {};
            }
    // A missing id leads to a report through the diagnostics, and the outcome of that report is
    // the outcome here.
    return report_invalid_table(diagnostics_, "missing table relationship id", sheet_.id().value(),
                                context_.source_id);
}

// Runs once at the end of input: checks that the document was complete, closes the loader, then
// stores what had to wait for the whole part.
std::expected<void, XlsxReadError> WorksheetReader::finish() {
    // A depth other than 0 means the input ended with elements still open.
    if (!root_seen_ || context_.depth != 0) return std::unexpected(context_.error());
    // The cell data element must have appeared, though it may be empty.
    if (!sheet_data_seen_ || cell_) return std::unexpected(context_.error());
    loader_.finish();
    GRIDMINT_TRY_BIND(kept, drop_overlapping_merged_ranges(std::move(merged_ranges_), sheet_.id(),
                                                           diagnostics_, context_));
    sheet_.set_merged_ranges(std::move(*kept));
    sheet_.set_hidden_rows(workbook::RowSpans::of_rows(std::move(hidden_rows_)));
    return {};
}

}  // namespace

// The checked form of parse_a1 for callers that need an error. A row number too large for 32 bits
// carries an overflow cause; one that fits but lies outside the grid, or any other bad shape,
// carries the text alone.
std::expected<CellAddress, XlsxReadError> parse_cell_reference(std::string_view text,
                                                               std::string_view part_name) {
    bool overflow = false;
    auto parsed = parse_a1(text, overflow);
    if (!parsed) {
        XlsxReadError error = part_error(Kind::InvalidCellReference, part_name).with_detail(text);
        if (overflow)
            error =
                std::move(error).with_cause(IntegerParseError{IntegerParseError::Kind::Overflow});
        return std::unexpected(std::move(error));
    }
    return address(parsed->first, parsed->second);
}

// Builds a reader for this one part and runs it. Counters, diagnostics and table ids are added to
// and not cleared, so the same objects can be passed for several sheets.
std::expected<void, XlsxReadError> read_worksheet_xml(
    std::string_view bytes, std::string_view part_name, const XlsxReadLimits& limits,
    const WorksheetInputs& inputs, workbook::Sheet& sheet, WorkbookReadCounters& counters,
    PresentationMetadata& presentation, std::vector<ReadDiagnostic>& diagnostics,
    std::vector<std::string>& table_part_ids) {
    WorksheetReader reader(bytes, part_name, limits, inputs, sheet, counters, presentation,
                           diagnostics, table_part_ids);
    return reader.run();
}

}  // namespace gridmint::xlsx::reader
