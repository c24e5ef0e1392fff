#pragma once

// The case fold under which sheet, defined, table and column names are compared, and the
// sheet-name rule. Two names are the same name when their folded keys are equal byte for
// byte.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "workbook/validation_error.hpp"

namespace gridmint::workbook {

// A folded key that borrows its input when folding changed nothing.
class FoldedKey {
public:
    static FoldedKey borrowed(std::string_view text) { return FoldedKey(text, std::nullopt); }
    static FoldedKey owned(std::string text) { return FoldedKey({}, std::move(text)); }

    std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
    bool is_borrowed() const { return !owned_; }
    std::string into_string() && { return owned_ ? std::move(*owned_) : std::string(borrowed_); }

private:
    FoldedKey(std::string_view borrowed, std::optional<std::string> owned)
        : borrowed_(borrowed), owned_(std::move(owned)) {}

    std::string_view borrowed_;
    std::optional<std::string> owned_;
};

// ASCII text lower-cases A to Z byte by byte (borrowing the input when it has no upper-case
// letter); other text maps every character through the full Unicode lower-case mapping on
// its own, with no context rule (a final capital sigma becomes the ordinary small sigma).
FoldedKey fold_name_key(std::string_view text);

struct ValidatedName {
    std::string name;
    std::string folded;
};

// Empty, longer than 31 UTF-16 code units, an apostrophe at either end, or a control
// character or one of * / : ? [ \ ] anywhere: refused, in that order.
std::expected<ValidatedName, WorkbookModelError> validate_sheet_name(std::string name);

}  // namespace gridmint::workbook
