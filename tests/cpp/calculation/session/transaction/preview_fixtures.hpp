/*
 * Gives preview tests the steps they build on: preview_session makes a session that was never
 * calculated, calculate runs a FakeRunner over it and installs the outcome, and begin opens a
 * transaction from edits made with set_number and set_formula. The runner is a callable that takes
 * a calculation request and returns the store, graph and counts a report is built from. A test
 * that needs installed results to compare with has to call calculate before begin.
 */
#pragma once

// A small preview bench: Sheet1 with A1 = 1, B1 = A1+1, C1 = B1*2 and a few formulas
// whose texts name their results ("1/0", "BAD(", "CIRC", "LIMIT", "7"), and a calculation
// runner that evaluates exactly those texts, so that the report logic is tested on known
// results. The runner's graph is the A1 <- B1 <- C1 chain.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calculation/pipeline/session_fixtures.hpp"
#include "calculation/session/transaction/report.hpp"

namespace gridmint::calculation::session::transaction::testing {

namespace fixtures = gridmint::workbook::testing;
using pipeline::testing::ChainGraph;
using store::CalculatedResult;
using store::CellKey;
using workbook::CellValue;

// The first four fields are meant to be set before a call and change only what the run reports,
// not the values it calculates. runs goes up with each call, so a test can tell whether and how
// often a calculation took place.
struct FakeRunner {
    std::uint64_t function_iterations_per_run = 0;
    std::uint64_t reference_cells_per_run = 0;
    bool evaluate_every_formula = false;          // evaluated cells beyond the plan
    std::optional<std::uint64_t> parsed_per_run;  // parsed formulas beyond the evaluated
    int runs = 0;

    std::expected<ReportCalculation, SessionError> operator()(
        const pipeline::CalculationRequest& request) {
        ++runs;
        const workbook::WorkbookModel& book = *request.workbook;
        // Every formula in the book gets a result in each run, even when only a part was planned,
        // because the store is built for the whole book.
        auto formulas = store::collect_formula_cells(book, CancellationCheck::never()).value();
        store::CellMap<CalculatedResult> results;
        store::CellMap<store::CalculatedCell> cells;
        // Reads a cell as a number, first from the results of this run and then from the literal
        // in the book. Blank cells, text, errors and unavailable results count as 0, and so does a
        // formula that has not been reached yet. C1 therefore depends on B1 being handled first:
        // with A1 = 1, B1 becomes 2 and C1 becomes 4.
        auto number_at = [&](const CellKey& key) -> double {
            if (auto found = results.find(key); found != results.end()) {
                const auto* value = std::get_if<CellValue>(&found->second);
                return value && value->kind() == CellValue::Kind::Number ? value->as_number() : 0.0;
            }
            const auto* record = book.sheet_by_id(key.sheet_id)->cell(key.row, key.column);
            if (!record || record->content.is_formula()) return 0.0;
            const CellValue& literal = record->content.as_literal();
            return literal.kind() == CellValue::Kind::Number ? literal.as_number() : 0.0;
        };
        for (const CellKey& cell : formulas) {
            const auto* record = book.sheet_by_id(cell.sheet_id)->cell(cell.row, cell.column);
            const std::string text(record->content.as_formula().text().value_or(""));
            // Texts are compared exactly, and the first two read A1 or B1 of the formula's own
            // sheet wherever the formula stands. Any other text goes to std::stod, which throws
            // when it does not start with a number, so an unsupported formula stops the test.
            CalculatedResult result = CellValue::number(0);
            if (text == "A1+1")
                result = CellValue::number(number_at({cell.sheet_id, 1, 1}) + 1);
            else if (text == "B1*2")
                result = CellValue::number(number_at({cell.sheet_id, 1, 2}) * 2);
            else if (text == "1/0")
                result = CellValue::error(workbook::ErrorValue::Div0);
            else if (text == "BAD(")
                result = store::UnavailableResult::create(UnavailableReason::ParseError);
            else if (text == "CIRC")
                result = store::UnavailableResult::create(UnavailableReason::CircularReference);
            else if (text == "LIMIT")
                result = store::UnavailableResult::create(UnavailableReason::ResourceLimitExceeded,
                                                          "max_function_iterations");
            else
                result = CellValue::number(std::stod(text));
            // Stored at once so that number_at can find it for the formulas that follow.
            results.emplace(cell, result);
            cells.emplace(cell, store::CalculatedCell::direct(result));
        }
        auto calculation =
            store::assemble_calculation_store(std::move(results), std::move(cells), {}, book,
                                              request.options, CancellationCheck::never());
        ReportCalculation run;
        run.calculation_store = std::move(*calculation);
        // Lists what the run claims to have evaluated. Without a plan for all formulas, or the
        // switch that forces it, this is the planned set, although the loop above calculated every
        // formula.
        const store::CellKeySet& evaluated =
            request.plan_covers_all_formulas || evaluate_every_formula ? formulas
                                                                       : request.planned_cells;
        run.evaluated_cells.assign(evaluated.begin(), evaluated.end());
        run.function_iteration_count = function_iterations_per_run;
        run.reference_cell_count = reference_cells_per_run;
        // A full run, or one without a graph, counts every formula as parsed and makes a new
        // graph. Otherwise the graph of the request is handed on as the same object and the parsed
        // count keeps its default.
        if (request.decision.execution == pipeline::ExecutionMode::Full ||
            !request.dependency_graph) {
            run.parsed_formula_count = formulas.size();
            run.dependency_graph = std::make_shared<pipeline::DependencyGraphAdapter<ChainGraph>>(
                std::make_shared<const ChainGraph>(),
                pipeline::DependencyGraphRecord{formulas.size(), true, request.options.limits, {}});
        } else {
            run.dependency_graph = request.dependency_graph;
        }
        // Comes last so that a count set by the test replaces the one chosen above in both
        // branches.
        if (parsed_per_run) run.parsed_formula_count = *parsed_per_run;
        return run;
    }
};

// Sheet1: A1 = 1, B1 = A1+1, C1 = B1*2, then D1.. holding `extra` formula texts; never
// calculated.
inline CalculationSession preview_session(const std::vector<std::string>& extra = {}) {
    auto sheet = fixtures::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, fixtures::number(1), {});
    sheet.set_cell(1, 2, fixtures::formula("A1+1"), {});
    sheet.set_cell(1, 3, fixtures::formula("B1*2"), {});
    // The first extra text goes to column 4, which is D1, the second to E1, and so on along row 1.
    for (std::uint32_t i = 0; i < extra.size(); ++i)
        sheet.set_cell(1, 4 + i, fixtures::formula(extra[i]), {});
    auto model = fixtures::build({std::move(sheet)});
    // The revision has to be set here, because the session holds the model as const from the next
    // statement on.
    model.set_semantic_revision(1);
    return CalculationSession::open(draft::WorkbookDraft::from_read(
        std::make_shared<const workbook::WorkbookModel>(std::move(model)), {}, nullptr));
}

// Calculates the session in full with the runner and installs the result, as a
// calculation request would.
inline void calculate(CalculationSession& session, FakeRunner& runner) {
    // Works on the session as it stands, and value() throws if choosing the mode or running fails,
    // so nothing is installed in that case.
    auto token = CancellationToken::create();
    auto request = pipeline::choose_recalculation_mode(session, pipeline::RecalculationMode::Full,
                                                       CalculationOptions{}, token)
                       .value();
    auto run = runner(request).value();
    // These fields belong together. The stored options must be the ones the request was made with,
    // and the dirty cells and topology marks are cleared because the full run has covered them.
    // The raised cursor lets work begun earlier notice that a calculation was installed.
    session.installed_calculation = run.calculation_store;
    session.dependency_graph = run.dependency_graph;
    session.installed_options = CalculationOptions{};
    session.dirty_cells.clear();
    session.topology_changed = false;
    session.dynamic_topology_changed = false;
    ++session.calculation_cursor;
}

// Edits made here go to row 1 of sheet 1, so the column alone picks the cell: 1 is A1, 4 is D1.
inline draft::batch::EditOperation set_number(std::uint32_t column, double value) {
    return draft::batch::op::SetValue{1, 1, column, CellValue::number(value)};
}
inline draft::batch::EditOperation set_formula(std::uint32_t column, std::string text) {
    return draft::batch::op::SetFormula{1, 1, column, std::move(text)};
}

// Passes the session's own current revision, so the edits are based on the state that was handed
// in. The session is const and no runner is called at this point.
inline PreparedTransaction begin(const CalculationSession& session,
                                 std::vector<draft::batch::EditOperation> ops,
                                 CalculationOptions options = {}) {
    auto prepared = begin_preview_transaction(session, session.revision(), std::move(ops),
                                              pipeline::RecalculationMode::Auto, options,
                                              CancellationToken::create());
    // Throwing ends the test with a clear cause, where a fatal assertion could not be used because
    // the function returns a value.
    if (!prepared) throw std::runtime_error("begin failed");
    return std::move(*prepared);
}

}  // namespace gridmint::calculation::session::transaction::testing
