#pragma once

// A small calculated session for the session tests: Sheet1 with A1 = 1, B1 = A1+1 and
// C1 = B1*2 at revision 5, an installed calculation of that revision and a graph of the
// chain.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "calculation/pipeline/calculation_session.hpp"
#include "workbook/table_fixtures.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::pipeline::testing {

namespace fixtures = gridmint::workbook::testing;
using store::CellKey;
using store::CellKeySet;

// A1 <- B1 <- C1 on Sheet1, as the cancellable walks read a graph.
struct ChainGraph {
    CellKeySet formulas{{1, 1, 2}, {1, 1, 3}};
    std::map<CellKey, std::vector<CellKey>> readers{{{1, 1, 1}, {{1, 1, 2}}},
                                                    {{1, 1, 2}, {{1, 1, 3}}}};

    const CellKeySet& formula_cells() const { return formulas; }
    bool is_formula_cell(const CellKey& cell) const { return formulas.contains(cell); }
    bool direct_dependents(const CellKey& cell, store::CountingPoll& poll,
                           std::vector<CellKey>& out) const {
        CellKeySet found;
        for (const CellKey& reader : dependents_of(cell)) {
            if (poll.tick()) return false;
            found.insert(reader);
        }
        out.assign(found.begin(), found.end());
        return true;
    }
    std::span<const CellKey> dependents_of(const CellKey& cell) const {
        auto found = readers.find(cell);
        return found == readers.end() ? std::span<const CellKey>()
                                      : std::span<const CellKey>(found->second);
    }
};

// Sheet1: A1 = 1, B1 = A1+1, C1 = B1*2, at revision 5, calculated (graph installed).
inline CalculationSession calculated_session(DependencyGraphRecord record = {2, false, {}, {}}) {
    auto sheet = fixtures::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, fixtures::number(1), {});
    sheet.set_cell(1, 2, fixtures::formula("A1+1"), {});
    sheet.set_cell(1, 3, fixtures::formula("B1*2"), {});
    auto model = fixtures::build({std::move(sheet)});
    model.set_semantic_revision(5);
    CalculationSession session = CalculationSession::open(draft::WorkbookDraft::from_read(
        std::make_shared<const workbook::WorkbookModel>(std::move(model)), {}, nullptr));
    session.installed_options = CalculationOptions{};
    auto store = std::make_shared<store::CalculationStore>();
    store->semantic_revision = 5;
    session.installed_calculation = std::move(store);
    session.dependency_graph = std::make_shared<DependencyGraphAdapter<ChainGraph>>(
        std::make_shared<const ChainGraph>(), record);
    session.topology_changed = false;
    return session;
}

}  // namespace gridmint::calculation::pipeline::testing
