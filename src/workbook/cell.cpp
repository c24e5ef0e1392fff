#include "workbook/cell.hpp"

namespace gridmint::workbook {

std::optional<CellRange> FormulaCell::anchored_array_range(std::uint32_t row,
                                                           std::uint32_t column) const {
    std::optional<CellRange> range;
    if (const auto* legacy = std::get_if<formula_metadata::LegacyArray>(&metadata))
        range = legacy->range;
    else if (const auto* dynamic = std::get_if<formula_metadata::DynamicArray>(&metadata))
        range = dynamic->range;
    if (!range) return std::nullopt;
    const CellAddress start = range->start();
    const CellAddress end = range->end();
    if (start.row() != row || start.column() != column) return std::nullopt;
    if (end.row() == start.row() && end.column() == start.column()) return std::nullopt;
    return range;
}

const SharedNumberFormat& default_number_format() {
    static const SharedNumberFormat shared = SharedNumberFormat::make(NumberFormat{});
    return shared;
}

SharedNumberFormat share_number_format(NumberFormat format) {
    if (format.is_default()) return default_number_format();
    return SharedNumberFormat::make(std::move(format));
}

CellRecord CellRecord::make(CellContent content, NumberFormat format) {
    return CellRecord{std::move(content), share_number_format(std::move(format))};
}

}  // namespace gridmint::workbook
