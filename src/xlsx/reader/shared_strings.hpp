#pragma once

// The shared-string part: one item per "si", its text the concatenated "t" texts outside
// phonetic runs, with its phonetic annotation when it has runs or properties. Each item's text is
// made once, on first use, and shared by every cell that names the item.

#include "workbook/cell.hpp"
#include "xlsx/reader/phonetic.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

struct SharedStringItem {
    std::string text;
    SharedPhoneticAnnotation phonetics;  // null without phonetic runs or properties
    bool phonetic_overlap = false;       // runs overlap or are not in ascending order
};

class SharedStringTable {
public:
    std::size_t size() const { return items_.size(); }
    const SharedStringItem& operator[](std::size_t index) const { return items_[index]; }
    void push_back(SharedStringItem item) { items_.push_back(std::move(item)); }
    // The literal text content of an item; its text is made on first use and then shared.
    workbook::CellContent content(std::size_t index) const;

private:
    std::vector<SharedStringItem> items_;
    mutable std::vector<workbook::CellValue::SharedText> texts_;
};

// `font_count` is the styles' font count (a phonetic font id at or above it takes the
// effective id 0); the phonetic totals go to `counters`.
std::expected<SharedStringTable, XlsxReadError> read_shared_strings(std::string_view bytes,
                                                                    std::string_view part_name,
                                                                    const XlsxReadLimits& limits,
                                                                    std::uint32_t font_count,
                                                                    PhoneticCounters& counters);
// The same with one font and counters of its own.
std::expected<SharedStringTable, XlsxReadError> read_shared_strings(std::string_view bytes,
                                                                    std::string_view part_name,
                                                                    const XlsxReadLimits& limits);

}  // namespace gridmint::xlsx::reader
