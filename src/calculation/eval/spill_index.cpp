/*
 * Finds spill ranges by anchor, cell or rectangle without walking the whole list of spills. The
 * list stays with the caller and is passed to the calls that need it; the index keeps only
 * positions in it, filed per sheet by start row. Positions below covered_ are looked up and the
 * rest are scanned, so entries appended without a call to added are still found by the area
 * searches, though position_of does not see them.
 */
#include <algorithm>

#include "calculation/eval/context.hpp"

namespace gridmint::calculation::eval {

namespace {

bool contains(const runtime::CellRange& r, std::uint32_t row, std::uint32_t column) {
    return r.start_row <= row && row <= r.end_row && r.start_column <= column &&
           column <= r.end_column;
}

bool intersects(const runtime::CellRange& a, const runtime::CellRange& b) {
    return a.start_row <= b.end_row && b.start_row <= a.end_row && a.start_column <= b.end_column &&
           b.start_column <= a.end_column;
}

}  // namespace

// Starting from empty sheets also lets max_height shrink, which added and moved never do.
void SpillIndex::rebuild(const std::vector<SpillRange>& ranges) {
    sheets_.clear();
    by_anchor_.clear();
    covered_ = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) added(ranges, i);
}

void SpillIndex::added(const std::vector<SpillRange>& ranges, std::size_t position) {
    const SpillRange& spill = ranges[position];
    SheetEntries& entries = sheets_[spill.sheet];
    entries.by_start_row.emplace(spill.range.start_row, position);
    entries.max_height =
        std::max(entries.max_height, spill.range.end_row - spill.range.start_row + 1);
    // The first position given for an anchor is kept; a later duplicate is reachable through the
    // row index but not through position_of.
    by_anchor_.try_emplace(spill.anchor, position);
    // Indexing position 4 sets covered_ to 5 and so takes positions 0 to 3 out of the tail scan
    // too; those have to be indexed already.
    covered_ = std::max(covered_, position + 1);
}

std::optional<std::size_t> SpillIndex::position_of(const CellKey& anchor) const {
    auto found = by_anchor_.find(anchor);
    if (found == by_anchor_.end()) return std::nullopt;
    return found->second;
}

// ranges[position] must already hold the new range, while before holds the old one, whose start
// row is the key the entry is still filed under. The sheet and the anchor are taken as unchanged.
void SpillIndex::moved(const std::vector<SpillRange>& ranges, std::size_t position,
                       const runtime::CellRange& before) {
    if (position >= covered_) return;  // scanned, not indexed
    const SpillRange& spill = ranges[position];
    SheetEntries& entries = sheets_[spill.sheet];
    auto [first, last] = entries.by_start_row.equal_range(before.start_row);
    for (auto it = first; it != last; ++it) {
        if (it->second == position) {
            entries.by_start_row.erase(it);
            break;
        }
    }
    entries.by_start_row.emplace(spill.range.start_row, position);
    // Raised but not lowered when a tall range shrinks; a value that is too large only makes
    // searches start higher up and test more entries.
    entries.max_height =
        std::max(entries.max_height, spill.range.end_row - spill.range.start_row + 1);
}

// Every indexed entry on the sheet that may touch rows first_row..last_row starts at most
// max_height - 1 rows above first_row; the lowest matching position wins. Entries past the
// indexed length are scanned after, and can only win when nothing indexed matched.
template <class Match>
std::optional<std::size_t> SpillIndex::first_in_rows(const std::vector<SpillRange>& ranges,
                                                     std::uint64_t sheet, std::uint32_t first_row,
                                                     std::uint32_t last_row, Match match) const {
    if (covered_ > ranges.size()) {  // the list shrank without a rebuild: scan it all
        for (std::size_t i = 0; i < ranges.size(); ++i)
            if (ranges[i].sheet == sheet && match(ranges[i])) return i;
        return std::nullopt;
    }
    std::optional<std::size_t> best;
    if (auto found = sheets_.find(sheet); found != sheets_.end()) {
        const SheetEntries& entries = found->second;
        // With max_height 5 and first_row 10 the walk starts at row 6, since a range of 5 rows
        // starting at row 5 ends at row 9. Near the top of the sheet it starts at 0, which avoids
        // unsigned wraparound.
        std::uint32_t lowest =
            first_row > entries.max_height ? first_row - entries.max_height + 1 : 0;
        for (auto it = entries.by_start_row.lower_bound(lowest);
             it != entries.by_start_row.end() && it->first <= last_row; ++it) {
            // Entries come by start row, not by position, so the walk goes on after a match; match
            // is not called for positions that could no longer win.
            if ((!best || it->second < *best) && match(ranges[it->second])) best = it->second;
        }
    }
    if (best) return best;
    for (std::size_t i = covered_; i < ranges.size(); ++i)
        if (ranges[i].sheet == sheet && match(ranges[i])) return i;
    return std::nullopt;
}

std::optional<std::size_t> SpillIndex::first_containing(const std::vector<SpillRange>& ranges,
                                                        std::uint64_t sheet, std::uint32_t row,
                                                        std::uint32_t column) const {
    return first_in_rows(ranges, sheet, row, row, [&](const SpillRange& spill) {
        return contains(spill.range, row, column);
    });
}

std::optional<std::size_t> SpillIndex::first_intersecting(const std::vector<SpillRange>& ranges,
                                                          std::uint64_t sheet,
                                                          const runtime::CellRange& range,
                                                          const CellKey& except) const {
    return first_in_rows(ranges, sheet, range.start_row, range.end_row,
                         [&](const SpillRange& spill) {
                             // The spill anchored at except is passed over, so a spill can be
                             // tested against the others without meeting itself.
                             return spill.anchor != except && intersects(spill.range, range);
                         });
}

void SpillIndex::intersecting(const std::vector<SpillRange>& ranges, std::uint64_t sheet,
                              const runtime::CellRange& range,
                              std::vector<std::size_t>& out) const {
    out.clear();
    std::size_t scanned_from = covered_;
    if (covered_ > ranges.size()) {
        // The list is shorter than the index assumes and stored positions could lie past its end,
        // so the index is ignored and everything is scanned.
        scanned_from = 0;
    } else if (auto found = sheets_.find(sheet); found != sheets_.end()) {
        const SheetEntries& entries = found->second;
        std::uint32_t lowest =
            range.start_row > entries.max_height ? range.start_row - entries.max_height + 1 : 0;
        for (auto it = entries.by_start_row.lower_bound(lowest);
             it != entries.by_start_row.end() && it->first <= range.end_row; ++it)
            if (intersects(ranges[it->second].range, range)) out.push_back(it->second);
        // Sorting turns start-row order into list order; the tail positions appended below are all
        // larger, so out ends up ascending.
        std::sort(out.begin(), out.end());
    }
    for (std::size_t i = scanned_from; i < ranges.size(); ++i)
        if (ranges[i].sheet == sheet && intersects(ranges[i].range, range)) out.push_back(i);
}

}  // namespace gridmint::calculation::eval
