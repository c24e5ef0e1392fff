/*
 * Compares two sheet presentations, cheapest tests first: the plain fields and the cell count,
 * then the store roots, then the cells one by one.
 */
#include "workbook/presentation.hpp"

#include "calculation/persistent_store/radix_iter.hpp"

namespace gridmint::workbook {

bool operator==(const SheetPresentation& a, const SheetPresentation& b) {
    if (a.phonetic_columns != b.phonetic_columns || a.phonetic_rows != b.phonetic_rows ||
        a.frozen_pane != b.frozen_pane || a.phonetic_properties != b.phonetic_properties ||
        a.right_to_left != b.right_to_left || a.cells.len() != b.cells.len())
        return false;
    // Copies that still share a root hold the same cells, so the walk is skipped.
    if (a.cells.root_ref() == b.cells.root_ref()) return true;
    calculation::persistent_store::RadixIter<CellPhonetics> left(a.cells);
    calculation::persistent_store::RadixIter<CellPhonetics> right(b.cells);
    while (auto x = left.next()) {
        auto y = right.next();
        if (!y || x->key != y->key || !(x->value == y->value)) return false;
    }
    // The counts were equal, so right has nothing left either.
    return true;
}

}  // namespace gridmint::workbook
