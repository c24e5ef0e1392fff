#pragma once

// Presentation state kept beside a workbook model, per sheet: the phonetic state of its
// cells (runs and properties of a text cell, the "ph" display flag), the frozen pane and
// the right-to-left flag of the primary sheet view, the rows' and columns' phonetic flags
// and the sheet's phonetic properties. The reader records it, a draft carries it through
// edits and the writer writes it; one set of records serves all three, so a written
// package can be compared with what it reads back.
//
// Phonetic run offsets are UTF-16 code units into the cell's text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/int128.hpp"
#include "calculation/persistent_store/radix_store.hpp"

namespace gridmint::workbook {

struct PhoneticRun {
    std::string text;         // non-empty, XML 1.0 characters only
    std::uint32_t start = 0;  // sb
    std::uint32_t end = 0;    // eb, above start
    friend bool operator==(const PhoneticRun&, const PhoneticRun&) = default;
};

// The enumerator values are the codes 0 to 3 of the file format's words.
enum class PhoneticType : std::uint8_t {
    HalfwidthKatakana,
    FullwidthKatakana,
    Hiragana,
    NoConversion
};
enum class PhoneticAlignment : std::uint8_t { NoControl, Left, Center, Distributed };

struct PhoneticProperties {
    std::uint32_t font_id = 0;            // as written
    std::uint32_t effective_font_id = 0;  // font_id when below the styles' font count, else 0
    std::optional<PhoneticType> type;
    std::optional<PhoneticAlignment> alignment;
    friend bool operator==(const PhoneticProperties&, const PhoneticProperties&) = default;
};

// Shared by a shared-string item and every cell that uses it.
struct PhoneticAnnotation {
    std::vector<PhoneticRun> runs;  // source order, never sorted or merged
    std::optional<PhoneticProperties> properties;
    friend bool operator==(const PhoneticAnnotation&, const PhoneticAnnotation&) = default;
};
using SharedPhoneticAnnotation = std::shared_ptr<const PhoneticAnnotation>;

// A cell's phonetic state: its annotation and its "ph" flag. Equal when the flags are
// equal and the annotations are both absent or equal by value.
struct CellPhonetics {
    SharedPhoneticAnnotation annotation;  // null without runs or properties
    std::optional<bool> show;
    friend bool operator==(const CellPhonetics& a, const CellPhonetics& b) {
        if (a.show != b.show || (a.annotation == nullptr) != (b.annotation == nullptr))
            return false;
        return a.annotation == nullptr || a.annotation == b.annotation ||
               *a.annotation == *b.annotation;
    }
};

// The cells' phonetic state, keyed like the sheet's cell store: ((row - 1) << 14) |
// (column - 1). Persistent, so a copied presentation shares it.
using CellPhoneticsStore = calculation::persistent_store::RadixStore<CellPhonetics>;

constexpr base::u128 phonetics_key(std::uint32_t row, std::uint32_t column) {
    return (static_cast<base::u128>(row - 1) << 14) | (column - 1);
}

// Rows is the pane's ySplit (below 1048576), columns its xSplit (below 16384); never both 0.
struct FrozenPane {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    friend bool operator==(const FrozenPane&, const FrozenPane&) = default;
};

// A "col" element's phonetic display flag over columns first..last (1..=16384).
struct PhoneticColumnSpan {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool show = false;
    friend bool operator==(const PhoneticColumnSpan&, const PhoneticColumnSpan&) = default;
};

struct SheetPresentation {
    std::vector<PhoneticColumnSpan> phonetic_columns;  // document order, neither merged nor checked
    std::map<std::uint32_t, bool>
        phonetic_rows;  // row number to its "ph" flag; a later row replaces
    CellPhoneticsStore cells;
    std::optional<FrozenPane> frozen_pane;
    std::optional<PhoneticProperties> phonetic_properties;  // the sheet's "phoneticPr"
    bool right_to_left = false;

    // The cell's phonetic state, or null.
    const CellPhonetics* cell(std::uint32_t row, std::uint32_t column) const {
        return calculation::persistent_store::radix_get(cells.root(), phonetics_key(row, column));
    }
    void set_cell(std::uint32_t row, std::uint32_t column, CellPhonetics phonetics) {
        cells.insert(phonetics_key(row, column), std::move(phonetics));
    }

    // Every field equal; the cells compared entry by entry in key order.
    friend bool operator==(const SheetPresentation& a, const SheetPresentation& b);
};

// By sheet id. A sheet without a record has no pane, no phonetics and is left to right.
using SheetPresentations = std::map<std::uint32_t, SheetPresentation>;

inline const SheetPresentation* find_presentation(const SheetPresentations& sheets,
                                                  std::uint32_t sheet_id) {
    auto found = sheets.find(sheet_id);
    return found == sheets.end() ? nullptr : &found->second;
}

}  // namespace gridmint::workbook
