#pragma once

// Shared formulas for the writers. A column of formulas filled down (=A1*2, =A2*2, ...)
// is written as one shared formula: its first cell holds the text with t="shared", a
// group number in si and the run's range in ref, and every other cell only the reference
// <f t="shared" si="N"/>. A run is a column of consecutive plain formula cells whose texts
// are the first one's text moved to each cell, exactly as the reader moves it back, so the
// reopened cells hold the same texts. It is written so only where that is shorter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workbook/address.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::xlsx::write {

// How one cell of a run is written.
struct SharedFormulaRole {
    std::uint32_t group = 0;
    // Present on the run's first cell, which writes the text: the run's whole range.
    std::optional<workbook::CellRange> anchor_range;
};

class SharedFormulaRuns {
public:
    // The runs of one sheet's stored cells. Groups are numbered after the largest number
    // the sheet's own shared formulas use, in the order of their first cells.
    static SharedFormulaRuns of(const workbook::Sheet& sheet);

    // The role of the formula cell at (row, column), none outside every run.
    std::optional<SharedFormulaRole> role(std::uint32_t row, std::uint32_t column) const;

    bool empty() const { return runs_.empty(); }

private:
    struct Run {
        std::uint32_t column;
        std::uint32_t first_row;
        std::uint32_t last_row;
        std::uint32_t group;
    };
    std::vector<Run> runs_;  // by (column, first_row)
};

}  // namespace gridmint::xlsx::write
