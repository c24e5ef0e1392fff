#include "xlsx/write/shared_formula_runs.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "calculation/persistent_store/radix_iter.hpp"
#include "xlsx/reader/shared_formula.hpp"

namespace gridmint::xlsx::write {

namespace {

namespace fm = workbook::formula_metadata;

std::size_t decimal_length(std::uint64_t value) {
    std::size_t length = 1;
    while (value >= 10) {
        value /= 10;
        ++length;
    }
    return length;
}

std::size_t a1_length(std::uint32_t row, std::uint32_t column) {
    std::size_t letters = 1;
    for (std::uint32_t rest = (column - 1) / 26; rest > 0; rest = (rest - 1) / 26) ++letters;
    return letters + decimal_length(row);
}

// The bytes of the element a follower is written as, <f t="shared" si="N"/> with ca="1"
// when the formula is always calculated, but for the digits of N.
std::size_t reference_length(bool always_calculate) {
    return std::string_view(R"(<f t="shared" si=""/>)").size() +
           (always_calculate ? std::string_view(R"( ca="1")").size() : 0);
}

// A column of formula cells being followed down the sheet.
struct OpenRun {
    std::uint32_t first_row;
    std::uint32_t last_row;
    std::string_view text;  // the first cell's, held by the sheet's store
    bool always_calculate;
    // What writing the followers as references saves, but for the digits of the group.
    std::int64_t saved = 0;
};

struct Candidate {
    std::uint32_t column, first_row, last_row;
    std::int64_t saved;
};

}  // namespace

SharedFormulaRuns SharedFormulaRuns::of(const workbook::Sheet& sheet) {
    SharedFormulaRuns runs;
    if (sheet.formula_cells().empty()) return runs;
    // Group numbers must not meet those of the shared formulas the sheet already has.
    std::uint64_t next_group = 0;
    calculation::persistent_store::RadixIter<workbook::CellRecord> walk(sheet.cells());
    std::unordered_map<std::uint32_t, OpenRun> open;
    std::vector<Candidate> found;
    auto close = [&](std::uint32_t column, const OpenRun& run) {
        if (run.last_row > run.first_row)
            found.push_back({column, run.first_row, run.last_row, run.saved});
    };
    std::string moved;
    while (auto item = walk.next()) {
        const workbook::CellContent& content = item->value.content;
        if (!content.is_formula()) continue;
        const workbook::FormulaCell& formula = content.as_formula();
        if (const auto* shared = std::get_if<fm::Shared>(&formula.metadata()))
            next_group =
                std::max<std::uint64_t>(next_group, std::uint64_t{shared->group_index} + 1);
        const std::optional<std::string_view> text = formula.text();
        // A dynamic-array formula that spills nowhere yet is written as a plain one.
        if (!text || !std::holds_alternative<fm::Normal>(
                         workbook::written_formula_metadata(formula.metadata())))
            continue;
        const auto [row, column] = workbook::cell_position(item->key);
        const bool always = formula.always_calculate();
        auto at = open.find(column);
        if (at != open.end()) {
            OpenRun& run = at->second;
            moved.clear();
            if (run.last_row + 1 == row && run.always_calculate == always &&
                reader::append_shifted_formula_references(moved, run.text, run.first_row, column,
                                                          row, column) &&
                moved == *text) {
                // Escaping only lengthens the plain element, so the saving is never less.
                const std::size_t plain = text->size() + std::string_view("<f></f>").size();
                run.saved += static_cast<std::int64_t>(plain) -
                             static_cast<std::int64_t>(reference_length(always));
                run.last_row = row;
                continue;
            }
            close(column, run);
            run = OpenRun{row, row, *text, always};
            continue;
        }
        open.emplace(column, OpenRun{row, row, *text, always});
    }
    for (const auto& [column, run] : open) close(column, run);
    if (found.empty() || next_group + found.size() > std::numeric_limits<std::uint32_t>::max())
        return runs;

    // No group number is wider than that of the last run found; a run is kept when writing
    // it shared saves more than the first cell's t="shared", ref and si cost.
    const std::size_t digits = decimal_length(next_group + found.size() - 1);
    std::erase_if(found, [&](const Candidate& run) {
        const std::int64_t followers = run.last_row - run.first_row;
        const std::int64_t anchor_cost = static_cast<std::int64_t>(
            std::string_view(R"( t="shared" ref=":" si="")").size() +
            a1_length(run.first_row, run.column) + a1_length(run.last_row, run.column) + digits);
        return run.saved - followers * static_cast<std::int64_t>(digits) <= anchor_cost;
    });
    // Numbered in the order of their first cells, stored by column for the lookups.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return std::pair(a.first_row, a.column) < std::pair(b.first_row, b.column);
    });
    runs.runs_.reserve(found.size());
    for (const Candidate& candidate : found) {
        runs.runs_.push_back({candidate.column, candidate.first_row, candidate.last_row,
                              static_cast<std::uint32_t>(next_group++)});
    }
    std::sort(runs.runs_.begin(), runs.runs_.end(), [](const Run& a, const Run& b) {
        return std::pair(a.column, a.first_row) < std::pair(b.column, b.first_row);
    });
    return runs;
}

std::optional<SharedFormulaRole> SharedFormulaRuns::role(std::uint32_t row,
                                                         std::uint32_t column) const {
    auto after =
        std::upper_bound(runs_.begin(), runs_.end(), std::pair(column, row),
                         [](const std::pair<std::uint32_t, std::uint32_t>& key, const Run& run) {
                             return key < std::pair(run.column, run.first_row);
                         });
    if (after == runs_.begin()) return std::nullopt;
    const Run& run = *std::prev(after);
    if (run.column != column || row > run.last_row) return std::nullopt;
    SharedFormulaRole role{run.group, std::nullopt};
    if (row == run.first_row)
        role.anchor_range = workbook::CellRange::create(
                                workbook::CellAddress::create(run.first_row, column).value(),
                                workbook::CellAddress::create(run.last_row, column).value())
                                .value();
    return role;
}

}  // namespace gridmint::xlsx::write
