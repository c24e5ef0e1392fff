// Recalculating after random edits gives what a fresh full calculation of the edited
// workbook gives, cell for cell: shown results with their origins and placements, formula
// results, exact decimals and anchor members. The delta of each recalculation lists
// exactly the cells whose shown result differs between the calculation before and the
// fresh one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "calculation/eval/orchestration/shape_program.hpp"
#include "calculation/pipeline/calculation_run.hpp"
#include "calculation_session_support.hpp"
#include "workbook/address.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;
using store::CalculatedCell;
using store::CalculatedResult;
using store::CellKey;

constexpr std::uint32_t kRows = 30;

std::string cell(char column, std::uint32_t row) {
    return std::string(1, column) + std::to_string(row);
}

// A workbook of filled-down columns over the values in A (doubling, sums over the row,
// a condition, a fan-out from H1, a division that can fail, text), a legacy array, spills
// that grow, shrink and meet obstructions, and one-off formulas at random places: ranges, chains
// between one-offs, decimals that only cancel exactly, a cycle, an unknown function and readers of
// both, cells of a second sheet in both directions. A workbook without arrays leaves out the legacy
// array, the spills and the cycle: a full calculation then evaluates every formula of each sheet as
// a direct formula and stores each result as it classifies it, where the patch of an incremental
// one goes its own way. A plain workbook keeps the legacy array but leaves out the spills, the
// cycle and the unknown function, the cases in which reads take the general path: its
// recalculations read the installed results of clean formulas, exact decimals included, the quick
// way.
enum class Mix { everything, no_arrays, plain };

std::vector<CellText> random_workbook(std::mt19937& random, Mix mix) {
    std::vector<CellText> cells;
    auto row = [&] { return 1 + random() % kRows; };
    for (std::uint32_t n = 1; n <= kRows; ++n) {
        const std::string r = std::to_string(n);
        const std::string next = std::to_string(n % kRows + 1);
        cells.push_back({cell('A', n), std::to_string(static_cast<int>(random() % 21) - 10)});
        cells.push_back({cell('B', n), "=A" + r + "*2"});
        cells.push_back({cell('C', n), "=B" + r + "+A" + r});
        cells.push_back({cell('D', n), "=IF(A" + r + ">0,C" + r + ",B" + r + ")"});
        cells.push_back({cell('E', n), "=SUM(B" + r + ":D" + r + ")"});
        cells.push_back({cell('F', n), "=$H$1+B" + r});
        cells.push_back({cell('G', n), "=A" + r + "/A" + next});
        if (n % 3 == 0) cells.push_back({cell('I', n), "=A" + r + "&\"x\""});
    }
    cells.push_back({"H1", "0.1"});
    cells.push_back({"H2", "0.2"});
    if (mix != Mix::no_arrays) {
        cells.push_back({"M1", "{M1:M3}=A1:A3*10"});
        cells.push_back({"M2", "{M1:M3}=A1:A3*10"});
        cells.push_back({"M3", "{M1:M3}=A1:A3*10"});
    }
    // A spill over its recorded range, one recorded over three cells that spills over as
    // many of A1:A6 as are positive, one that a formula blocks at its largest, and two
    // that meet when both are large, one entered as an ordinary formula that gives a single
    // value or spills; readers of their cells, areas and spills.
    if (mix == Mix::everything) {
        cells.push_back({"N1", "@{N1:N4}=A1:A4+H1"});
        cells.push_back({"O1", "=SUM(N1:N4)"});
        cells.push_back({"P1", "@{P1:P3}=FILTER(A1:A6,A1:A6>0)"});
        cells.push_back({"Q1", "=P2"});
        cells.push_back({"Q2", "=P5*2"});
        cells.push_back({"Q3", "=ROWS(P1#)"});
        cells.push_back({"R1", "@=SEQUENCE(MAX(1,MIN(5,A7)))*H2"});
        cells.push_back({"R5", "=A8"});
        cells.push_back({"S1", "=R3+1"});
        cells.push_back({"S2", "=SUM(R1:R10)"});
        cells.push_back({"U1", "@=SEQUENCE(MAX(1,MIN(3,A9)))"});
        cells.push_back({"T3", "@=SEQUENCE(1,MAX(1,MIN(3,A10)))"});
        cells.push_back({"S3", "=U3&V3"});
        cells.push_back({"Sheet2!B3", "=SUM(Sheet1!R1#)+Sheet1!U2"});
        // Entered as an ordinary formula: a single value or a spill of two.
        cells.push_back({"R7", "~=IF(A11>0,SEQUENCE(2),A11)"});
        cells.push_back({"S7", "=R8+R7"});
    }
    std::vector<std::string> one_offs = {
        "=SUM(A" + std::to_string(row()) + ":A" + std::to_string(kRows) + ")",
        "=H1+H2-0.3",
        "=AVERAGE(B1:E" + std::to_string(row()) + ")",
        "=J1+C" + std::to_string(row()),
        "=J2*J4",
        "=MAX(G1:G" + std::to_string(kRows) + ")",
        "=Sheet2!A1+A" + std::to_string(row()),
        "=J9+1",
        mix == Mix::no_arrays ? "=J7+1" : "=J8+1",
        "=FOO(A1)",
        "=J10+1",
        "=J8*2",
        "=IF(ISNUMBER(A" + std::to_string(row()) + "),F" + std::to_string(row()) + ",\"none\")",
        "=COUNTIF(A1:A" + std::to_string(kRows) + ",\">0\")",
    };
    if (mix == Mix::plain) {
        one_offs[7] = "=A" + std::to_string(row()) + "+1";  // J8: no cycle with J9
        one_offs[9] = "=J2*3";                              // J10: a known function
    }
    for (std::size_t i = 0; i < one_offs.size(); ++i)
        cells.push_back({cell('J', static_cast<std::uint32_t>(i + 1)), one_offs[i]});
    if (mix == Mix::plain) {
        // A clean formula with an exact decimal, read at a large scale by one that an edit
        // of A makes dirty.
        cells.push_back({"K1", "=H1+H2"});
        cells.push_back({"K2", "=K1*1E17+A" + std::to_string(row())});
    }
    cells.push_back({"Sheet2!A1", std::to_string(random() % 7)});
    cells.push_back({"Sheet2!B1", "=Sheet1!E" + std::to_string(row()) + "-A1"});
    cells.push_back({"Sheet2!B2", "=SUM(Sheet1!C1:C" + std::to_string(row()) + ")"});
    return cells;
}

// A formula entered into a filled-down column, which breaks its run there or (with the
// column's own text) joins it again: another formula of relative, absolute, mixed or range
// references, the run's text, or a value in its place.
draft::batch::EditOperation random_run_edit(std::mt19937& random) {
    const std::uint32_t row = 1 + random() % kRows;
    const std::string r = std::to_string(row);
    const std::string below = std::to_string(std::min(row + 1, kRows));
    switch (random() % 6) {
        case 0:
            return set_formula(cell('C', row), "B" + r + "-A" + r);
        case 1:
            return set_formula(cell('C', row), "B" + r + "+A" + r);
        case 2:
            return set_formula(cell('D', row), "IF($A$1>0,C" + r + ",B$1)");
        case 3:
            return set_formula(cell('E', row), "SUM(B" + r + ":D" + below + ")");
        case 4:
            return set_formula(cell('B', row), "A" + r + "*2");
        default:
            return set_value(cell('C', row), static_cast<double>(random() % 5));
    }
}

// A value edit of one of the cells the formulas read, or now and then an edit of a run.
draft::batch::EditOperation random_edit(std::mt19937& random) {
    if (random() % 10 == 0) return random_run_edit(random);
    const std::uint32_t row = 1 + random() % kRows;
    switch (random() % 8) {
        case 0:
            return clear_cell(cell('A', row));
        case 1: {
            auto at = parse_address(cell('A', row));
            return draft::batch::op::SetValue{1, at.row(), at.column(),
                                              workbook::CellValue::text("t")};
        }
        case 2:
            return set_value(random() % 2 ? "H1" : "H2",
                             (static_cast<double>(random() % 7) - 3) / 10);
        case 3:
            return set_value("A1", static_cast<double>(random() % 5), 2);
        default:
            return set_value(cell('A', row), static_cast<double>(random() % 21) - 10);
    }
}

// The cells whose shown result differs from `before` to `after`: changed with what they
// show now, and removed.
std::pair<std::vector<ChangedCell>, std::vector<CellKey>> difference(
    const std::map<CellKey, StoredParts>& before, const std::map<CellKey, StoredParts>& after) {
    std::vector<ChangedCell> changed;
    std::vector<CellKey> removed;
    for (const auto& [key, record] : after) {
        if (!record.shown) continue;
        auto old = before.find(key);
        if (old == before.end() || !old->second.shown || !(*old->second.shown == *record.shown))
            changed.push_back({key, *record.shown});
    }
    for (const auto& [key, record] : before) {
        auto now = after.find(key);
        if (record.shown && (now == after.end() || !now->second.shown)) removed.push_back(key);
    }
    return {std::move(changed), std::move(removed)};
}

TEST(IncrementalDifferential, RecalculationsAfterRandomEditsEqualFreshFullCalculations) {
    std::mt19937 random(20261216);
    std::uint64_t incremental_runs = 0;
    for (int book = 0; book < 13; ++book) {
        SCOPED_TRACE("workbook " + std::to_string(book));
        const Mix mix = book < 6 ? Mix::everything : book < 10 ? Mix::no_arrays : Mix::plain;
        CalculationSession session = session_of(random_workbook(random, mix));
        ASSERT_TRUE(calculate(session));
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto before = contents(*session.installed_calculation);
            const std::size_t edits = 1 + random() % 3;
            for (std::size_t e = 0; e < edits; ++e) ASSERT_TRUE(edit(session, random_edit(random)));
            const RecalculationMode mode =
                random() % 6 == 0 ? RecalculationMode::Full : RecalculationMode::Auto;
            auto delta = calculate(session, mode);
            ASSERT_TRUE(delta) << delta.error().text();
            if (delta->mode == ReportedMode::Incremental) ++incremental_runs;

            // The fresh calculation walks every formula's tree: the compiled shapes of the
            // incremental one are compared with the walk too.
            CalculationSession fresh = CalculationSession::open(
                draft::WorkbookDraft::from_read(session.draft.workbook, {}, nullptr));
            eval::orchestration::use_shape_programs(false);
            const bool fresh_calculated = calculate(fresh).has_value();
            eval::orchestration::use_shape_programs(true);
            ASSERT_TRUE(fresh_calculated);
            const auto expected = contents(*fresh.installed_calculation);
            ASSERT_EQ(contents(*session.installed_calculation), expected);
            // The counts a patched store carries over are those of the fresh one, and those
            // of its cells.
            const store::CalculationStore& patched = *session.installed_calculation;
            const store::CalculationStore& full = *fresh.installed_calculation;
            std::uint64_t unavailable = 0;
            for (const auto& [key, parts] : expected)
                unavailable +=
                    parts.own && std::holds_alternative<store::UnavailableResult>(*parts.own);
            EXPECT_EQ(full.unavailable_result_count, unavailable);
            EXPECT_EQ(patched.formula_result_count, full.formula_result_count);
            EXPECT_EQ(patched.unavailable_result_count, full.unavailable_result_count);
            EXPECT_EQ(patched.materialized_cell_count, full.materialized_cell_count);
            const auto [changed, removed] = difference(before, expected);
            EXPECT_EQ(delta->changed_cells, changed);
            EXPECT_EQ(delta->removed_cells, removed);
            if (::testing::Test::HasFailure()) return;
        }
    }
    // The edits are mostly value edits on a graph without dynamic references: most
    // recalculations patch the installed store.
    EXPECT_GT(incremental_runs, 100u);
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
