/*
 * Formats small pieces of cell XML and appends them to a string the caller owns. Numbers are split
 * into their shortest digits and a decimal exponent, then laid out again in positional form. The
 * phonetic words come from tables indexed by stored code, and an empty word means that its
 * attribute is left out.
 */
#include "xlsx/write/cell_fragments.hpp"

#include <charconv>
#include <stdexcept>

namespace gridmint::xlsx::write {

// Needs a finite value: the layout is read off the `e` of the scientific text, which infinities
// and NaN do not have. The test for 0 also takes negative zero, which would otherwise get a sign.
void append_cell_number_text(std::string& out, double value) {
    if (value == 0) {
        out += '0';
        return;
    }
    // The shortest digits that read back as `value`, laid out without an exponent. The
    // fixed form of to_chars is no help past 1e22: every positional text of a large
    // integer has the same length, so it picks the exact binary expansion
    // (99999999999999991611392 for 1e23) instead of the shortest digits.
    char scientific[32];
    auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                   std::chars_format::scientific);
    if (ec != std::errc{}) throw std::logic_error("number text does not fit its buffer");
    const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    // A double needs at most 17 significant digits to read back, so 20 places are enough.
    char digits[20];
    std::size_t count = 0;
    for (char c : mantissa)
        if (c != '.') digits[count++] = c;
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    // 1.5e-7 has the digits 15 and the exponent -7: six zeros go after the point, then 15.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
        return;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;  // digits before the point
    // 1200 comes as 1.2e+03: digits 12 and four places before the point, so two zeros are added.
    // 123.45 has five digits for three places and goes on to the split below.
    if (count <= whole) {
        out.append(digits, count);
        out.append(whole - count, '0');
        return;
    }
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, count - whole);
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

// The position in each table is the stored code, so reordering the words changes what a code
// means.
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
