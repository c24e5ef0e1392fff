#pragma once

// A set of row numbers kept as sorted, disjoint, non-adjacent spans: a sheet's hidden rows.
// A filter that hides most of a long table hides long runs, which take one span each.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace gridmint::workbook {

struct RowSpan {
    std::uint32_t first = 0;
    std::uint32_t last = 0;  // first <= last
    friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

class RowSpans {
public:
    RowSpans() = default;

    // The rows given in any order, repeats allowed.
    static RowSpans of_rows(std::vector<std::uint32_t> rows) {
        std::sort(rows.begin(), rows.end());
        RowSpans set;
        for (const std::uint32_t row : rows) {
            if (!set.spans_.empty() && row <= set.spans_.back().last + 1) {
                set.spans_.back().last = std::max(set.spans_.back().last, row);
                continue;
            }
            set.spans_.push_back({row, row});
        }
        return set;
    }

    bool empty() const noexcept { return spans_.empty(); }
    const std::vector<RowSpan>& spans() const noexcept { return spans_; }

    bool contains(std::uint32_t row) const noexcept {
        auto after =
            std::upper_bound(spans_.begin(), spans_.end(), row,
                             [](std::uint32_t r, const RowSpan& s) { return r < s.first; });
        return after != spans_.begin() && row <= std::prev(after)->last;
    }

    friend bool operator==(const RowSpans&, const RowSpans&) = default;

private:
    std::vector<RowSpan> spans_;
};

}  // namespace gridmint::workbook
