/*
 * Folds names to the key under which they are compared, and hands a sheet name that passes its
 * checks back together with that key.
 */
#include "workbook/names.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace gridmint::workbook {

namespace unicode = base::unicode;
using Kind = WorkbookModelErrorKind;

FoldedKey fold_name_key(std::string_view text) {
    bool ascii = true;
    bool has_upper = false;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            ascii = false;
            break;
        }
        if (byte >= 'A' && byte <= 'Z') has_upper = true;
    }
    if (!ascii) return FoldedKey::owned(unicode::to_lower(text));
    // The result points into the caller's text and must not outlive it: "q1" is borrowed, while
    // "Q1" gets its own string "q1".
    if (!has_upper) return FoldedKey::borrowed(text);
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return FoldedKey::owned(std::move(folded));
}

namespace {

constexpr bool is_sheet_name_forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    constexpr std::u32string_view forbidden = U"*/:?[\\]";
    return forbidden.find(c) != std::u32string_view::npos;
}

}  // namespace

std::expected<ValidatedName, WorkbookModelError> validate_sheet_name(std::string name) {
    if (name.empty()) return model_error<Kind::SheetNameEmpty>();
    const std::uint64_t units = unicode::utf16_length(name);
    // A character beyond U+FFFF counts as two units, so 15 of them and one letter make 31 and
    // pass, while 16 make 32 and are refused.
    if (units > 31) return model_error<Kind::SheetNameTooLong>(units);
    if (name.front() == '\'' || name.back() == '\'')
        return model_error<Kind::SheetNameApostropheBoundary>();
    std::optional<char32_t> invalid;
    unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
        // The walk runs on to the end of the name, so the test on invalid keeps the first
        // forbidden character for the error.
        if (!invalid && is_sheet_name_forbidden(c)) invalid = c;
    });
    if (invalid) return model_error<Kind::SheetNameInvalidCharacter>(*invalid);
    // Folding must come before the return, which moves name away.
    std::string folded = fold_name_key(name).into_string();
    return ValidatedName{std::move(name), std::move(folded)};
}

}  // namespace gridmint::workbook
