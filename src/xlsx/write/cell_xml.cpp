/*
 * Writes the XML of single worksheet cells by appending to a caller's string. A cell starts as an
 * open tag with its address; attributes are added to it until the formula or literal branch sets
 * the type, closes the tag and writes the content. That is why the type of a cached result is
 * written before the formula and the result itself after it. A failure can come from inside a
 * half-written cell, and the outer append functions then cut the string back to where the cell
 * began.
 */
#include "xlsx/write/cell_xml.hpp"

#include <charconv>
#include <variant>

#include "base/propagate.hpp"
#include "xlsx/write/cell_fragments.hpp"
#include "xlsx/write/xml_escape.hpp"

namespace gridmint::xlsx::write {

namespace {

using workbook::CellValue;
namespace fm = workbook::formula_metadata;

constexpr std::string_view blank_result_detail =
    "blank calculation results have no XLSX cache representation";

// Used by the type and the value writers, so that a blank result fails with the same error from
// either.
XlsxWriteError blank_result_error() {
    return XlsxWriteError(XlsxWriteErrorKind::UnsupportedResultMaterialization)
        .with_detail(blank_result_detail);
}

// The largest 64-bit value has 20 digits, so the buffer is big enough and the error code is not
// looked at.
void append_decimal(std::string& out, std::uint64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void append_address_attribute(std::string& out, std::uint32_t row, std::uint32_t column) {
    out += "<c r=\"";
    // The store only holds valid addresses.
    workbook::CellAddress::create(row, column).value().append_a1(out);
    out += '"';
}

// Appends the text of a value that is known not to be Blank.
WriteResult<void> append_value_text(std::string& out, const CellValue& value) {
    switch (value.kind()) {
        case CellValue::Kind::Blank:
            return std::unexpected(blank_result_error());
        case CellValue::Kind::Number:
            append_cell_number_text(out, value.as_number());
            return {};
        case CellValue::Kind::Text:
            return append_escaped_cell_text(out, value.as_text());
        case CellValue::Kind::Logical:
            out += value.as_logical() ? '1' : '0';
            return {};
        case CellValue::Kind::Error:
            out += workbook::error_literal(value.as_error());
            return {};
    }
    return {};
}

// A cell's own text takes the character escapes; a phonetic reading is written plainly.
enum class TextKind : std::uint8_t { CellText, PhoneticRun };

// A failed escape leaves the opened element in `out`; append_or_restore in the outer call removes
// it.
WriteResult<void> append_text_element(std::string& out, std::string_view text, TextKind kind) {
    out += needs_space_preserve(text) ? "<t xml:space=\"preserve\">" : "<t>";
    auto done = kind == TextKind::CellText ? append_escaped_cell_text(out, text)
                                           : append_escaped_xml(out, text, EscapeMode::ElementText);
    if (!done) return done;
    out += "</t>";
    return {};
}

// Continues the open cell tag, so each case writes its type attribute, if it has one, before
// closing it. Numbers need none because numeric is the default type. A blank still gives an
// element, which keeps the address and style. Text is written into the cell itself as an inline
// string, with no shared string table involved.
WriteResult<void> append_literal(std::string& out, const CellValue& value,
                                 const workbook::CellPhonetics* phonetics) {
    // Phonetics may hold just the show flag and no annotation; such a record is accepted on a
    // value of any kind.
    const workbook::PhoneticAnnotation* annotation =
        phonetics ? phonetics->annotation.get() : nullptr;
    if (annotation && value.kind() != CellValue::Kind::Text) {
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
                                   .with_detail("phonetic annotations can only be serialized on "
                                                "literal text cells"));
    }
    switch (value.kind()) {
        case CellValue::Kind::Blank:
            out += "></c>";
            return {};
        case CellValue::Kind::Number:
            out += "><v>";
            append_cell_number_text(out, value.as_number());
            out += "</v></c>";
            return {};
        case CellValue::Kind::Logical:
            out += value.as_logical() ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
            return {};
        case CellValue::Kind::Error:
            out += " t=\"e\"><v>";
            out += workbook::error_literal(value.as_error());
            out += "</v></c>";
            return {};
        case CellValue::Kind::Text:
            break;
    }
    const std::string& text = value.as_text();
    out += " t=\"inlineStr\"><is>";
    if (auto done = append_text_element(out, text, TextKind::CellText); !done) return done;
    if (annotation) {
        for (const workbook::PhoneticRun& run : annotation->runs) {
            out += "<rPh sb=\"";
            append_decimal(out, run.start);
            out += "\" eb=\"";
            append_decimal(out, run.end);
            out += "\">";
            if (auto done = append_text_element(out, run.text, TextKind::PhoneticRun); !done)
                return done;
            out += "</rPh>";
        }
        if (const auto& properties = annotation->properties) {
            // The enumerator's number is used as the stored code, so the enums must count in the
            // order of the word tables in cell_fragments.cpp. An unset word becomes
            // phonetic_code_absent, which leaves its attribute out.
            auto code = [](const auto& word) {
                return word ? static_cast<std::uint8_t>(*word) : phonetic_code_absent;
            };
            write_phonetic_properties(out, properties->font_id, code(properties->type),
                                      code(properties->alignment));
        }
    }
    out += "</is></c>";
    return {};
}

XlsxWriteError missing_formula_text() {
    return XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
        .with_detail("formula metadata requires formula text");
}

// A null `cached` and one that points to an empty value both give a formula without a result.
WriteResult<void> append_formula(std::string& out, const workbook::FormulaCell& formula,
                                 CachedResult cached, const SharedFormulaRole* shared_role) {
    if (cached) {
        if (auto typed = write_cached_value_type(out, *cached); !typed) return typed;
    }
    out += '>';
    const workbook::FormulaMetadata& metadata =
        workbook::written_formula_metadata(formula.metadata());
    // A role applies only to a plain formula with text. Array formulas and those with shared
    // metadata of their own go on to the code below, whatever role was given.
    if (shared_role && formula.text() && std::holds_alternative<fm::Normal>(metadata)) {
        if (auto done = append_shared_formula_element(out, "f", *shared_role, *formula.text(),
                                                      formula.always_calculate());
            !done)
            return done;
        if (cached)
            if (auto done = write_cached_value(out, *cached); !done) return done;
        out += "</c>";
        return {};
    }
    out += "<f";
    // writes_text says whether the cell may carry its text, may_self_close whether it may go
    // without. A plain formula may do either, a member of a shared group never writes text, and a
    // group's anchor or an array formula must have it.
    bool may_self_close = false;
    bool writes_text = true;
    if (std::holds_alternative<fm::Normal>(metadata)) {
        may_self_close = true;
    } else if (const auto* shared = std::get_if<fm::Shared>(&metadata)) {
        out += " t=\"shared\" si=\"";
        append_decimal(out, shared->group_index);
        out += '"';
        // A cell that names no anchor is the anchor of its group: it carries the text and, when
        // there is one, the range. The others give just the group index.
        bool anchor = !shared->anchor.has_value();
        if (anchor && shared->range) write_range_ref_attribute(out, *shared->range);
        may_self_close = !anchor;
        writes_text = anchor;
    } else if (const auto* array = std::get_if<fm::LegacyArray>(&metadata)) {
        out += " t=\"array\"";
        write_range_ref_attribute(out, array->range);
        if (array->always_calculate_array) out += " aca=\"1\"";
    } else if (const auto* dynamic = std::get_if<fm::DynamicArray>(&metadata)) {
        out += " t=\"array\"";
        if (dynamic->range) write_range_ref_attribute(out, *dynamic->range);
        if (dynamic->always_calculate_array) out += " aca=\"1\"";
    } else {
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::UnsupportedResultMaterialization)
                .with_detail(
                    "data-table formula authoring requires a complete table result contract"));
    }
    // Array formulas wrote their own aca above.
    if (formula.always_calculate_array() && !std::holds_alternative<fm::LegacyArray>(metadata) &&
        !std::holds_alternative<fm::DynamicArray>(metadata))
        out += " aca=\"1\"";
    if (formula.always_calculate()) out += " ca=\"1\"";
    if (writes_text && formula.text()) {
        out += '>';
        if (auto done = append_escaped_xml(out, *formula.text(), EscapeMode::ElementText); !done)
            return done;
        out += "</f>";
    } else if (may_self_close) {
        out += "/>";
    } else {
        // Reached by an array formula or a shared anchor without text.
        return std::unexpected(missing_formula_text());
    }
    if (cached) {
        if (auto done = write_cached_value(out, *cached); !done) return done;
    }
    out += "</c>";
    return {};
}

// Runs `append` on `out`; on failure cuts `out` back to its length before.
template <class Append>
WriteResult<void> append_or_restore(std::string& out, Append append) {
    // Works only as long as `append` adds at the end of `out` and changes nothing before it. A row
    // element the caller opened beforehand stays in place.
    std::size_t before = out.size();
    auto done = append();
    if (!done) out.resize(before);
    return done;
}

}  // namespace

// The anchor of a run writes its range and text; the other members write the group index and leave
// `text` unused. For group 0 over C2:C4, C2 gets si 0, the ref C2:C4 and the text, while C3 and C4
// get a self-closed element with si 0.
WriteResult<void> append_shared_formula_element(std::string& out, std::string_view element,
                                                const SharedFormulaRole& role,
                                                std::string_view text, bool always_calculate) {
    out += '<';
    out += element;
    out += " t=\"shared\" si=\"";
    append_decimal(out, role.group);
    out += '"';
    if (role.anchor_range) write_range_ref_attribute(out, *role.anchor_range);
    if (always_calculate) out += " ca=\"1\"";
    if (!role.anchor_range) {
        out += "/>";
        return {};
    }
    out += '>';
    if (auto done = append_escaped_xml(out, text, EscapeMode::ElementText); !done) return done;
    out += "</";
    out += element;
    out += '>';
    return {};
}

// An empty value is a success that writes nothing. Blank is refused before the element is opened.
WriteResult<void> write_cached_value(std::string& out, const std::optional<CellValue>& value) {
    if (!value) return {};
    if (value->is_blank()) return std::unexpected(blank_result_error());
    out += "<v>";
    if (auto done = append_value_text(out, *value); !done) return done;
    out += "</v>";
    return {};
}

// Call while the cell tag is still open, and follow with write_cached_value for the same value. A
// text result gets the type str, not the inlineStr of a literal, because its text goes into the v
// element. A number gets none, as numeric is the default.
WriteResult<void> write_cached_value_type(std::string& out, const std::optional<CellValue>& value) {
    if (!value) return {};
    switch (value->kind()) {
        case CellValue::Kind::Blank:
            return std::unexpected(blank_result_error());
        case CellValue::Kind::Number:
            return {};
        case CellValue::Kind::Text:
            out += " t=\"str\"";
            return {};
        case CellValue::Kind::Logical:
            out += " t=\"b\"";
            return {};
        case CellValue::Kind::Error:
            out += " t=\"e\"";
            return {};
    }
    return {};
}

// The cell gets no formula and no style index, so it takes the default style. Without a value
// nothing is appended and the call succeeds; a blank one fails.
WriteResult<void> append_cached_value_cell_xml(std::string& out, workbook::CellAddress address,
                                               const std::optional<CellValue>& value) {
    if (!value) return {};
    return append_or_restore(out, [&]() -> WriteResult<void> {
        append_address_attribute(out, address.row(), address.column());
        if (auto typed = write_cached_value_type(out, value); !typed) return typed;
        out += '>';
        if (auto done = write_cached_value(out, value); !done) return done;
        out += "</c>";
        return {};
    });
}

// An empty optional means that there is no cell to write, which keeps that case apart from a
// failure.
WriteResult<std::optional<std::string>> cached_value_cell_xml(
    workbook::CellAddress address, const std::optional<CellValue>& value) {
    if (!value) return std::optional<std::string>();
    std::string out;
    GRIDMINT_TRY(append_cached_value_cell_xml(out, address, value));
    return std::optional<std::string>(std::move(out));
}

WriteResult<void> append_cell_xml(std::string& out, std::uint32_t row, std::uint32_t column,
                                  const workbook::CellRecord& cell, std::uint64_t style_index,
                                  CachedResult cached, const workbook::CellPhonetics* phonetics,
                                  const SharedFormulaRole* shared,
                                  std::string_view dynamic_array_cm) {
    return append_or_restore(out, [&]() -> WriteResult<void> {
        append_address_attribute(out, row, column);
        // Index 0 is the default style, so its attribute can be left out.
        if (style_index != 0) {
            out += " s=\"";
            append_decimal(out, style_index);
            out += '"';
        }
        const workbook::CellContent& content = cell.content;
        // cm is the index of a cell metadata record, so dynamic_array_cm has to fit the metadata
        // part of the package the cell goes into.
        if (content.is_formula() &&
            workbook::written_as_dynamic_array(content.as_formula().metadata())) {
            out += " cm=\"";
            out += dynamic_array_cm;
            out += '"';
        }
        // An unset flag writes nothing, while one set to false is written as 0.
        if (phonetics && phonetics->show) out += *phonetics->show ? " ph=\"1\"" : " ph=\"0\"";
        // A formula takes no more than the ph flag from its phonetics; annotations go with literal
        // text.
        if (content.is_formula()) return append_formula(out, content.as_formula(), cached, shared);
        return append_literal(out, content.as_literal(), phonetics);
    });
}

// Passes no shared role or metadata index, so both take the defaults of append_cell_xml.
WriteResult<std::string> write_cell_xml(std::uint32_t row, std::uint32_t column,
                                        const workbook::CellRecord& cell, std::uint64_t style_index,
                                        CachedResult cached,
                                        const workbook::CellPhonetics* phonetics) {
    std::string out;
    GRIDMINT_TRY(append_cell_xml(out, row, column, cell, style_index, cached, phonetics));
    return out;
}

}  // namespace gridmint::xlsx::write
