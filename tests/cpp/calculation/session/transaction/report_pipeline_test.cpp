// Previews calculated by the real evaluator: the report builder joined to the pipeline's
// calculation run, on workbooks of real formulas.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "calculation/pipeline/calculation_session_support.hpp"
#include "calculation/session/transaction/report.hpp"

namespace gridmint::calculation::session::transaction {
namespace {

using pipeline::RecalculationMode;
using pipeline::testing::calculate;
using pipeline::testing::result_text;
using pipeline::testing::session_of;
using pipeline::testing::set_formula;
using pipeline::testing::set_value;
using pipeline::testing::shown;

// Goes through both stages of a preview, begin and then plan, at the session's own current
// revision, so the revision check has nothing to object to. Failures throw instead of using
// expectations, because a helper that returns a transaction cannot use ASSERT macros; the throw
// ends the calling test.
WorkbookTransaction preview(const CalculationSession& session,
                            std::vector<draft::batch::EditOperation> operations) {
    auto prepared = begin_preview_transaction(session, session.revision(), std::move(operations),
                                              RecalculationMode::Auto, CalculationOptions{},
                                              CancellationToken::create());
    if (!prepared) throw std::runtime_error("begin failed");
    // No runner is passed here, so planning uses the default one. The prepared transaction is
    // moved in and must not be used again.
    auto transaction = plan_transaction_cursor(std::move(*prepared));
    if (!transaction) throw std::runtime_error(std::string(transaction.error().text()));
    // The transaction sits inside the returned wrapper, so without the move this return would ask
    // for a copy.
    return std::move(*transaction);
}

// The sheet id is dropped, so cells at the same address on two sheets would print alike. That is
// enough for workbooks whose formulas lie on one sheet.
std::string a1(const SheetCell& cell) {
    return workbook::CellAddress::create(cell.row, cell.column).value().to_a1();
}

// An absent cell prints as "none", which keeps it apart from a cell that is present but
// unavailable: the new F1 below reads "none -> unavailable:...".
std::string shown_or_none(const std::optional<store::CalculatedCell>& cell) {
    return cell ? result_text(cell->result) : "none";
}

// One line per entry: the cell, then what the section says of it.
std::vector<std::string> lines(const WorkbookTransaction& transaction, TransactionSection section) {
    std::vector<std::string> out;
    // Lines keep the order of the section, so comparing them checks the order of the entries as
    // well as their content.
    for (const TransactionDetail& entry : transaction.section(section)) {
        std::visit(
            [&](const auto& detail) {
                using T = std::decay_t<decltype(detail)>;
                std::string line = a1(detail.cell);
                // The branches are chosen at compile time because the detail types have different
                // members. A type that matches none of them, as in the evaluated section, gives
                // the bare address, such as "B1".
                if constexpr (std::is_same_v<T, AffectedDetail>) {
                    line += " " + std::string(affected_cause_word(detail.cause));
                } else if constexpr (std::is_same_v<T, PreviewResultDetail>) {
                    line += " " + shown_or_none(detail.previous) + " -> " +
                            shown_or_none(detail.result);
                } else if constexpr (std::is_same_v<T, PreviewIssueDetail>) {
                    line += " " + std::string(issue_change_word(detail.change));
                    // A resolved issue has no current side and ends after its word, as in "E1
                    // resolved". The reason it had before is not printed.
                    line += detail.current
                                ? " " + std::string(base::error_code(detail.current->reason()))
                                : "";
                } else if constexpr (std::is_same_v<T, InstallResultDetail>) {
                    line += " " + shown_or_none(detail.result);
                }
                out.push_back(std::move(line));
            },
            entry);
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(PreviewWithTheEvaluator, AValueEditIsTracedExactlyAndCommitsItsResults) {
    // The base results are B1 = 1+1 = 2, C1 = 2*2 = 4, D1 = 10 and E1 = 1, since A2 and A3 are
    // empty.
    CalculationSession session = session_of(
        {{"A1", "1"}, {"B1", "=A1+1"}, {"C1", "=B1*2"}, {"D1", "=10"}, {"E1", "=SUM(A1:A3)"}});
    // Calculating first gives the preview an installed calculation to start from, which is what
    // the reuse and exact impact below depend on.
    ASSERT_TRUE(calculate(session));
    const std::uint64_t cursor = session.calculation_cursor;

    // With A1 = 5, B1 becomes 6, C1 becomes 12 and E1 becomes 5. D1 reads no cell, so it must
    // appear in no section.
    WorkbookTransaction transaction = preview(session, {set_value("A1", 5)});
    // A reference into the transaction, still read after the commit: installing must leave the
    // summary in place.
    const TransactionSummary& summary = transaction.summary;
    EXPECT_TRUE(summary.base_calculation_reused);
    EXPECT_EQ(summary.impact_coverage, ImpactCoverage::Exact);
    EXPECT_EQ(summary.candidate_execution_mode, pipeline::ExecutionMode::Incremental);
    EXPECT_EQ(lines(transaction, TransactionSection::PreviewResults),
              (Lines{"B1 2 -> 6", "C1 4 -> 12", "E1 1 -> 5"}));
    // E1 counts as direct because A1 lies in its range A1:A3; C1 is reached through B1.
    EXPECT_EQ(lines(transaction, TransactionSection::Affected),
              (Lines{"B1 direct", "C1 transitive", "E1 direct"}));
    EXPECT_EQ(lines(transaction, TransactionSection::Evaluated), (Lines{"B1", "C1", "E1"}));
    EXPECT_TRUE(lines(transaction, TransactionSection::PreviewIssues).empty());
    // The preview's base is the installed calculation itself, so the install delta names the same
    // cells as the preview results.
    EXPECT_EQ(lines(transaction, TransactionSection::InstallResults),
              (Lines{"B1 6", "C1 12", "E1 5"}));
    // The preview touched nothing.
    EXPECT_EQ(shown(session, "C1"), "4");

    auto committed = install_transaction(session, transaction, CancellationCheck::never());
    ASSERT_TRUE(committed) << committed.error().text();
    EXPECT_EQ(session.revision(), summary.result_revision);
    EXPECT_EQ(session.calculation_cursor, cursor + 1);
    EXPECT_EQ(shown(session, "C1"), "12");
    // D1 was not evaluated in the preview, so its 10 must have been carried over into the
    // installed calculation.
    EXPECT_EQ(shown(session, "D1"), "10");
    // The session's next calculation finds nothing to do: the commit installed a current
    // calculation.
    auto again = calculate(session);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->reason, pipeline::RecalculationReason::NoDirtyFormulas);
    EXPECT_TRUE(again->changed_cells.empty());
}

TEST(PreviewWithTheEvaluator, FormulaEditsChangeResultsAndRaiseIssues) {
    CalculationSession session = session_of(
        {{"A1", "1"}, {"B1", "=A1+1"}, {"C1", "=B1*2"}, {"D1", "=10"}, {"E1", "=FOO(1)"}});
    ASSERT_TRUE(calculate(session));

    // One batch covers four cases: a changed number (2*3 = 6), a number turned into an error, a
    // formula that becomes calculable (1+4 = 5) and a formula in a cell that was empty. The
    // formula text is given without the leading equals sign.
    WorkbookTransaction transaction =
        preview(session, {set_formula("C1", "B1*3"), set_formula("D1", "1/0"),
                          set_formula("E1", "A1+4"), set_formula("F1", "BAR(2)")});
    // A turned-error result is a changed result, not an issue; a formula that can no longer
    // be calculated is an introduced issue and one that can again a resolved one.
    EXPECT_EQ(lines(transaction, TransactionSection::PreviewResults),
              (Lines{"C1 4 -> 6", "D1 10 -> #DIV/0!",
                     "E1 unavailable:calculation.unsupported_function:FOO -> 5",
                     "F1 none -> unavailable:calculation.unsupported_function:BAR"}));
    EXPECT_EQ(lines(transaction, TransactionSection::PreviewIssues),
              (Lines{"E1 resolved", "F1 introduced calculation.unsupported_function"}));
    EXPECT_EQ(transaction.summary.introduced_issue_count, 1u);
    EXPECT_EQ(transaction.summary.resolved_issue_count, 1u);
    EXPECT_EQ(transaction.summary.changed_issue_count, 0u);
    // New formulas change the calculation's topology: every formula cell is affected.
    EXPECT_EQ(transaction.summary.impact_coverage, ImpactCoverage::ConservativeFull);
    // B1 is listed although its formula was not edited and its value stays 2. Conservative impact
    // says what may change, so B1 is absent from the preview and install results.
    EXPECT_EQ(lines(transaction, TransactionSection::Affected),
              (Lines{"B1 conservative", "C1 conservative", "D1 conservative", "E1 conservative",
                     "F1 conservative"}));
    EXPECT_EQ(lines(transaction, TransactionSection::InstallResults),
              (Lines{"C1 6", "D1 #DIV/0!", "E1 5",
                     "F1 unavailable:calculation.unsupported_function:BAR"}));

    ASSERT_TRUE(install_transaction(session, transaction, CancellationCheck::never()));
    EXPECT_EQ(shown(session, "D1"), "#DIV/0!");
    EXPECT_EQ(shown(session, "E1"), "5");
}

// The session has no installed results, so the "before" side of the report has to come from a base
// calculation made for the preview.
TEST(PreviewWithTheEvaluator, ANeverCalculatedSessionIsCalculatedForTheBase) {
    CalculationSession session = session_of({{"A1", "2"}, {"B1", "=A1*A1"}});
    WorkbookTransaction transaction = preview(session, {set_value("A1", 3)});
    EXPECT_FALSE(transaction.summary.base_calculation_reused);
    EXPECT_EQ(transaction.summary.install_delta_basis_reasons,
              std::vector{InstallBasisReason::NoInstalledCalculation});
    // The old value 4 = 2*2 was never shown by the session; it exists because the base was
    // calculated during planning.
    EXPECT_EQ(lines(transaction, TransactionSection::PreviewResults), (Lines{"B1 4 -> 9"}));
    EXPECT_EQ(lines(transaction, TransactionSection::InstallResults), (Lines{"B1 9"}));
    ASSERT_TRUE(install_transaction(session, transaction, CancellationCheck::never()));
    EXPECT_EQ(shown(session, "B1"), "9");
}

}  // namespace
}  // namespace gridmint::calculation::session::transaction
