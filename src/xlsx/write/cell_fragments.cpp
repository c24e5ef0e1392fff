#include "xlsx/write/cell_fragments.hpp"

#include <charconv>
#include <stdexcept>

namespace gridmint::xlsx::write {

void append_cell_number_text(std::string& out, double value) {
    if (value == 0) {
        out += '0';
        return;
    }
    // The longest fixed form of a finite double is the smallest subnormal: "0.", 323
    // zeros and its digits, with a sign; 400 bytes hold every case.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc{}) throw std::logic_error("number text does not fit its buffer");
    out.append(buffer, end);
}

std::string cell_number_text(double value) {
    std::string out;
    append_cell_number_text(out, value);
    return out;
}

void write_range_ref_attribute(std::string& out, const workbook::CellRange& range) {
    out += " ref=\"";
    range.start().append_a1(out);
    out += ':';
    range.end().append_a1(out);
    out += '"';
}

namespace {

constexpr std::string_view phonetic_type_words[] = {"halfwidthKatakana", "fullwidthKatakana",
                                                    "Hiragana", "noConversion"};
constexpr std::string_view phonetic_alignment_words[] = {"noControl", "left", "center",
                                                         "distributed"};

std::string_view phonetic_word(const std::string_view (&words)[4], std::uint8_t code) {
    if (code < 4) return words[code];
    if (code == phonetic_code_absent) return {};
    throw std::logic_error("phonetic code out of range");
}

}  // namespace

std::string_view phonetic_type_word(std::uint8_t code) {
    return phonetic_word(phonetic_type_words, code);
}

std::string_view phonetic_alignment_word(std::uint8_t code) {
    return phonetic_word(phonetic_alignment_words, code);
}

void write_phonetic_properties(std::string& out, std::uint32_t font_id, std::uint8_t type_code,
                               std::uint8_t alignment_code) {
    out += "<phoneticPr fontId=\"";
    out += std::to_string(font_id);
    out += '"';
    if (auto type = phonetic_type_word(type_code); !type.empty()) {
        out += " type=\"";
        out += type;
        out += '"';
    }
    if (auto alignment = phonetic_alignment_word(alignment_code); !alignment.empty()) {
        out += " alignment=\"";
        out += alignment;
        out += '"';
    }
    out += "/>";
}

}  // namespace gridmint::xlsx::write
