/*
 * Pins the exact JSON that the interop DTOs produce, including key order, null for missing values
 * and the form of numbers. Small values are compared as whole strings, while long reports are
 * parsed into an order-keeping JSON object and compared by their key lists. Output goes into a
 * string supplied by the caller, through write_json, a serialize member or a free serialize
 * function. Tests that use one string for several values clear it before each call, so no earlier
 * text can enter a comparison.
 */
#include "interop/reports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace gridmint::interop {
namespace {

using D = CellValueDto;

// Starts each value from an empty string, so the result is that value's JSON alone. It works for
// any type that write_json accepts.
template <class T>
std::string json_of(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

// Whole numbers keep a decimal part (3 gives "3.0"), so a reader can still tell them from
// integers. NaN and both infinities become null, since JSON has no number for them. Very large and
// very small values use an exponent and then need no ".0", as in "1e+21".
TEST(JsonReports, Numbers) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {3, "3.0"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {1, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_number(out, c.value);
        EXPECT_EQ(out, c.text);
        // Finite text must read back as the identical double, which rules out rounded output.
        // Non-finite values are skipped because "null" does not parse as a number. Since -0.0
        // equals 0.0, the sign of zero is proved only by the text comparison above.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
        }
    }
}

TEST(JsonReports, StringsEscapeOnlyWhatJsonRequires) {
    std::string out;
    // A hex escape in C++ swallows every hex digit that follows, so the space after \x01 and the
    // slash after \xA9 also end those escapes. Putting a digit or a letter from a to f there would
    // change the byte.
    write_json_string(out, "q\"b\\n\nt\t\x01 \xC3\xA9/");
    EXPECT_EQ(out, "\"q\\\"b\\\\n\\nt\\t\\u0001 \xC3\xA9/\"");
}

// Every value is tagged by "kind". A blank has no "value" key at all, while a NaN number keeps its
// kind and has a null value, so the two remain distinct.
TEST(JsonReports, ValuesAndResults) {
    EXPECT_EQ(json_of(D{D::Blank{}}), R"({"kind":"blank"})");
    EXPECT_EQ(json_of(D{D::Number{3}}), R"({"kind":"number","value":3.0})");
    EXPECT_EQ(json_of(D{D::Number{std::nan("")}}), R"({"kind":"number","value":null})");
    EXPECT_EQ(json_of(D{D::Logical{false}}), R"({"kind":"logical","value":false})");
    EXPECT_EQ(json_of(D{D::Error{"#DIV/0!"}}), R"({"kind":"error","value":"#DIV/0!"})");
    // Two levels of "kind" are expected: the outer one says a result exists, the inner one gives
    // its type.
    EXPECT_EQ(json_of(CalculatedResultDto{D{D::Text{"x"}}}),
              R"({"kind":"value","value":{"kind":"text","value":"x"}})");
    // An unavailable result has no nested value. Its code, message and detail sit beside "kind",
    // and a missing detail is written as null, not left out.
    EXPECT_EQ(
        json_of(CalculatedResultDto{
            UnavailableDto{"calculation.parse_error", "formula cannot be parsed", std::nullopt}}),
        R"({"kind":"unavailable","code":"calculation.parse_error","message":"formula cannot be parsed","detail":null})");

    // Inside a changed cell the origin is flattened: its kind becomes the string under "origin",
    // and "anchor" and "range" become keys of the cell's own object, null for a direct formula.
    ChangedCellDto direct{CellRefDto{1, "Sheet1", "A1"},
                          FormulaOriginDto{"direct_formula", std::nullopt, std::nullopt},
                          CalculatedResultDto{D{D::Number{2}}}};
    EXPECT_EQ(
        json_of(direct),
        R"({"cell":{"sheet_id":1,"sheet_name":"Sheet1","address":"A1"},"origin":"direct_formula","anchor":null,)"
        R"("range":null,"result":{"kind":"value","value":{"kind":"number","value":2.0}}})");
    // Written on its own, the same origin type is an object of its own with "kind", "anchor" and
    // "range".
    FormulaOriginDto spill{"dynamic_spill", CellRefDto{1, "S", "A1"}, "A1:A3"};
    EXPECT_EQ(
        json_of(spill),
        R"({"kind":"dynamic_spill","anchor":{"sheet_id":1,"sheet_name":"S","address":"A1"},"range":"A1:A3"})");
}

// Sets a schema version of 2 and a table id list, then expects version 1 and no table id key, so
// the writer must ignore both fields here.
TEST(JsonReports, ReceiptsInReportsAreVersionOneWithoutTableIds) {
    EditReceiptDto receipt;
    receipt.schema_version = 2;
    receipt.changed_table_ids = std::vector<std::uint32_t>{4};
    receipt.created_sheet_ids = {8, 9};
    // The largest unsigned 64-bit value, 2^64 - 1. Passing it through a double would lose its last
    // digits, so this proves that revisions are written as integers.
    receipt.base_revision = 18446744073709551615ull;
    receipt.result_revision = 2;
    receipt.applied_change_count = 1;
    receipt.topology_changed = true;
    EXPECT_EQ(
        json_of(receipt),
        R"({"schema_version":1,"base_revision":18446744073709551615,"result_revision":2,"applied_change_count":1,)"
        R"("changed_cells":[],"calculation_changed_cells":[],"created_sheet_ids":[8,9],"topology_changed":true,)"
        R"("calculation_metadata_changed":false})");
}

TEST(JsonReports, CalculationReportAndOptionsKeyOrder) {
    // Fields are filled by position, and that order is not the JSON order: mode and reason come
    // first here but follow the revisions in the output. The counts 4, 5 and 6 differ so that a
    // swap between them would show.
    CalculationReportDto report{
        "full", "initial_calculation", {}, {CellRefDto{2, "", "B1"}}, 1, 0, 3, 4, 5, 6, 1};
    EXPECT_EQ(
        json_of(report),
        R"({"schema_version":1,"cursor":1,"base_revision":0,"result_revision":3,"mode":"full",)"
        R"("reason":"initial_calculation","dirty_count":4,"evaluated_count":5,"parsed_formula_count":6,)"
        R"("changed_cells":[],"removed_materialized_cells":[{"sheet_id":2,"sheet_name":"","address":"B1"}]})");
    // Only today_serial is set, so the rest of the text records the defaults, and changing a
    // default limit means changing this string too. The serial prints as 45000.0 because it is a
    // floating-point value, whereas the limits print as integers.
    calculation::CalculationOptions options;
    options.today_serial = 45000;
    EXPECT_EQ(
        json_of(options),
        R"({"today_serial":45000.0,"now_serial":null,"arithmetic_semantics":"excel_near_zero",)"
        R"("financial_solver_semantics":"excel_iteration_budget","random_seed":null,)"
        R"("limits":{"max_formula_tokens":8192,)"
        R"("max_formula_source_bytes":1048576,"max_formula_ast_nodes":8192,"max_formula_nesting_depth":256,)"
        R"("max_dependency_edges":10000000,"max_reference_areas":8192,"max_array_cells":1000000,)"
        R"("max_text_bytes":32767,"max_function_iterations":1000000,"max_let_bindings":126,)"
        R"("max_lambda_depth":256,"max_lambda_invocations":1000000,)"
        R"("max_calculation_work":10000000000}})");
}

// Needs ordered_json, which keeps keys in the order they were parsed. The plain json type sorts
// them and would hide a wrong order. Nested objects are not entered, so callers pass them in
// separately.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Compares the wrapper, the report and its detail counts level by level. Values are left mostly at
// their defaults because the key lists are what matter.
TEST(JsonReports, PreviewReportHasItsThirtySixKeysInOrder) {
    PreviewChangesDto changes;
    changes.preview_id = 7;
    changes.report.candidate_requested_mode = "auto";
    changes.report.install_delta_basis_reasons = {};
    std::string out;
    changes.serialize(out);
    auto parsed = nlohmann::ordered_json::parse(out);
    EXPECT_EQ(keys_of(parsed),
              (std::vector<std::string>{"schema_version", "preview_id", "report"}));
    const std::vector<std::string> expected = {"contract_version",
                                               "base_revision",
                                               "result_revision",
                                               "base_fingerprint",
                                               "result_fingerprint",
                                               "input_sha256",
                                               "calculator_provider",
                                               "calculation_options",
                                               "base_calculation_reused",
                                               "base_execution_mode",
                                               "base_decision_reason",
                                               "candidate_requested_mode",
                                               "candidate_execution_mode",
                                               "candidate_decision_reason",
                                               "edit_receipt",
                                               "impact_coverage",
                                               "direct_affected_count",
                                               "transitive_affected_count",
                                               "conservative_affected_count",
                                               "base_evaluated_count",
                                               "candidate_evaluated_count",
                                               "parsed_formula_count",
                                               "function_iteration_count",
                                               "reference_cell_count",
                                               "preview_changed_count",
                                               "preview_removed_count",
                                               "introduced_issue_count",
                                               "resolved_issue_count",
                                               "changed_issue_count",
                                               "install_delta_count",
                                               "installed_calculation_revision",
                                               "installed_calculation_fingerprint",
                                               "installed_calculation_options",
                                               "install_delta_basis_differs_from_preview_base",
                                               "install_delta_basis_reasons",
                                               "detail_counts"};
    EXPECT_EQ(keys_of(parsed["report"]), expected);
    // Unset values keep their key and become null, so the key list above is the same whether or
    // not they are filled.
    EXPECT_TRUE(parsed["report"]["input_sha256"].is_null());
    EXPECT_TRUE(parsed["report"]["installed_calculation_options"].is_null());
    // An empty list has to appear as [], which readers can iterate, and not as null.
    EXPECT_EQ(parsed["report"]["install_delta_basis_reasons"].dump(), "[]");
    EXPECT_EQ(keys_of(parsed["report"]["detail_counts"]),
              (std::vector<std::string>{"affected", "evaluated", "preview_results",
                                        "preview_issues", "install_results"}));
    // Checks that the output is compact. It holds only while no string value in this report
    // contains a space, so test data added above must avoid them.
    EXPECT_EQ(out.find(' '), std::string::npos);
}

// Covers an empty page, a page with an item and a cursor, a lone item, a commit and a target
// result.
TEST(JsonReports, PagesItemsCommitAndTargets) {
    PreviewPageDto empty{1, 3, "affected", {}, std::nullopt, 0};
    std::string out;
    empty.serialize(out);
    EXPECT_EQ(
        out,
        R"({"schema_version":1,"preview_id":3,"section":"affected","items":[],"next_cursor":null,"total_count":0})");

    using I = PreviewDetailItemDto;
    // The page holds one item but a total of 2, so total_count is written as given and not taken
    // from the item list. The issue's "current" object carries no "kind", unlike an unavailable
    // result inside a calculated result.
    PreviewPageDto page{
        1,
        3,
        "preview_issues",
        {I{I::PreviewIssue{CellRefDto{1, "S", "C3"}, "introduced", std::nullopt,
                           UnavailableDto{"calculation.circular_reference", "m", "d"}}}},
        PreviewCursorDto{3, "ab"},
        2};
    out.clear();
    page.serialize(out);
    EXPECT_EQ(
        out,
        R"({"schema_version":1,"preview_id":3,"section":"preview_issues","items":[{"kind":"preview_issue",)"
        R"("cell":{"sheet_id":1,"sheet_name":"S","address":"C3"},"change_kind":"introduced","previous":null,)"
        R"("current":{"code":"calculation.circular_reference","message":"m","detail":"d"}}],)"
        R"("next_cursor":{"preview_id":3,"token":"ab"},"total_count":2})");
    // All four optional parts are empty, and each must still appear as a null key.
    EXPECT_EQ(
        json_of(I{I::PreviewResult{CellRefDto{1, "S", "A1"}, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt}}),
        R"({"kind":"preview_result","cell":{"sheet_id":1,"sheet_name":"S","address":"A1"},"previous_origin":null,)"
        R"("previous_result":null,"result_origin":null,"result":null})");

    PreviewCommitDto commit;
    out.clear();
    // The free function takes the value first and the output second, the reverse of write_json.
    serialize(commit, out);
    EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(out)),
              (std::vector<std::string>{"schema_version", "edit", "calculation_delta",
                                        "base_fingerprint", "result_fingerprint"}));

    // Only the cell list is filled, so the limits checked below are the defaults of the type.
    TargetCalculationResultDto targets;
    targets.cells.push_back({CellRefDto{1, "S", "A1"}, CalculatedResultDto{D{D::Number{3}}}});
    out.clear();
    targets.serialize(out);
    auto parsed = nlohmann::ordered_json::parse(out);
    EXPECT_EQ(keys_of(parsed),
              (std::vector<std::string>{"schema_version", "scope", "semantic_revision",
                                        "source_fingerprint", "input_sha256", "calculator_provider",
                                        "calculation_options", "limits", "cells", "evaluated_count",
                                        "parsed_formula_count", "reused_count"}));
    EXPECT_EQ(parsed["scope"], "targets");
    EXPECT_EQ(parsed["limits"].dump(),
              R"({"max_targets":1024,"max_result_cells":10000,"max_evaluated_cells":100000})");
    // Searches the raw output rather than the parsed object, so the form "3.0" is proved for the
    // writer itself and not for the JSON library's own printing.
    EXPECT_NE(out.find(R"("value":3.0)"), std::string::npos);
}

}  // namespace
}  // namespace gridmint::interop
