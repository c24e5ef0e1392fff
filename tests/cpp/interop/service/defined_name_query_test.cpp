/*
 * Checks how defined names and function usage in a workbook are reported to callers. Workbooks are
 * built in memory and placed in a new session, and each inspection result is flattened by describe
 * into one line of text, so that tables can compare very different result types as strings. Some
 * tests pass analysis results straight to the conversion function, to reach outcomes that involve
 * sheet ids the workbook lacks.
 */
#include "interop/service/defined_name_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workbook/workbook_fixtures.hpp"

namespace gridmint::interop::service {
namespace {

namespace wb = workbook;
using namespace wb::testing;

// Replaces only the draft workbook of a new session. The model is moved into a shared pointer to
// const, so the test cannot change it through the session afterwards.
SessionState state_with(wb::WorkbookModel model) {
    SessionState state = new_session_state();
    state.session.draft.workbook = std::make_shared<const wb::WorkbookModel>(std::move(model));
    return state;
}

// A missing value prints as a dash, which keeps the later fields of a line at their places.
std::string opt(const std::optional<std::string>& text) {
    return text ? *text : "-";
}

std::string span_text(const SheetSpanDto& span) {
    return std::to_string(span.start_sheet_id) + ":" + span.start_sheet_name + "-" +
           std::to_string(span.end_sheet_id) + ":" + span.end_sheet_name;
}

// The kind word and the fields, in contract order.
std::string describe(const std::expected<DefinedNameInspectionDto, InteropError>& dto) {
    // An error prints its code, kind and detail, and returns here because the dto holds no value
    // to read below.
    if (!dto)
        return "error " + dto.error().code + " " +
               std::string(interop_error_kind_word(dto.error().kind)) + " " +
               opt(dto.error().details.detail);
    EXPECT_EQ(dto->schema_version, 1u);
    // Prints either form of area. std::get throws if the area is not three-dimensional, so a new
    // kind of area needs its own branch here.
    auto area_text = [](const defined_name_kind::Area& area) {
        if (const auto* one = std::get_if<defined_name_kind::Rectangular>(&area))
            return std::to_string(one->sheet_id) + " " + one->sheet_name + " " + one->range;
        const auto& span = std::get<defined_name_kind::ThreeDimensional>(area);
        return span_text(span.sheet_span) + " " + span.range;
    };
    return std::visit(
        [&](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            // Each line starts with the word of the result type. Types without a branch below,
            // such as the one for not_found, print that word alone.
            std::string out(T::word);
            using namespace defined_name_kind;
            // The result is converted to an Area here, so a plain result and a part of a
            // non-rectangular one are printed by the same code.
            if constexpr (std::is_same_v<T, Rectangular>) out += " " + area_text(r);
            if constexpr (std::is_same_v<T, ThreeDimensional>) out += " " + area_text(r);
            if constexpr (std::is_same_v<T, NonRectangular>)
                for (const auto& area : r.areas) out += " [" + area_text(area) + "]";
            if constexpr (std::is_same_v<T, DynamicFormula>)
                out += " " + r.dynamic_kind + " " + r.formula;
            if constexpr (std::is_same_v<T, Constant>) out += " " + r.formula;
            if constexpr (std::is_same_v<T, ExternalReference>)
                out += " " + r.workbook + " " + r.target_text + " " + opt(r.locator) + " " +
                       opt(r.sheet) + " " + opt(r.sheet_end) + " " + r.target_kind;
            if constexpr (std::is_same_v<T, Invalid> || std::is_same_v<T, Unsupported>)
                out += " " + r.reason + " " + opt(r.detail);
            return out;
        },
        dto->result);
}

SessionState sample_state() {
    auto data = new_sheet(1, "Data");
    // Two calls of SUM in one cell let the usage test tell the number of calls from the number of
    // cells.
    data.set_cell(1, 1, formula("SUM(1,SUM(2))"), {});
    // The closing parenthesis is missing on purpose, so this formula counts as unparsed.
    data.set_cell(2, 1, formula("FOO(1"), {});
    return state_with(
        build({std::move(data), new_sheet(2, "Mid"), new_sheet(3, "Last")},
              {defined_name("Rect", 0, "Data!$A$1:$B$2"), defined_name("Cell", 0, "Mid!C3"),
               defined_name("Span", 0, "Data:Last!A1:A2"),
               defined_name("Many", 0, "(Data!A1,Data:Mid!B2)"),
               defined_name("Gap", 0, "Data!A1:A2 Data!C1:C2"),
               defined_name("Moving", 0, "OFFSET(Data!A1,1,0)"), defined_name("Rate", 0, "0.05"),
               defined_name("Far", 0, "'C:\\d\\[Other.xlsx]Q1'!B4"),
               defined_name("Broken", 0, "#REF!"), defined_name("Total", 0, "SUM(Data!A1:A3)"),
               defined_name("Here", 0, "A1:B1"), defined_name("Tab", 0, "NoTable[Col]")}));
}

TEST(InspectDefinedName, EveryKindOfResult) {
    SessionState state = sample_state();
    struct Case {
        const char* name;
        std::optional<std::string_view> current;
        std::string expected;
    };
    // Here refers to A1:B1 without a sheet, so it appears twice: with the current sheet "mid",
    // matched to Mid regardless of case, it is a rectangle, and without one it is
    // context_dependent. An unknown name is an ordinary not_found result, whereas an unknown
    // current sheet is an error. In the Far row the dash stands for the missing end sheet.
    const std::vector<Case> cases = {
        {"Rect", {}, "rectangular 1 Data A1:B2"},
        {"Cell", {}, "rectangular 2 Mid C3:C3"},
        {"Span", {}, "three_dimensional 1:Data-3:Last A1:A2"},
        {"Many", {}, "non_rectangular [1 Data A1:A1] [1:Data-2:Mid B2:B2]"},
        {"Here", "mid", "rectangular 2 Mid A1:B1"},
        {"Gap", {}, "invalid invalid_reference #NULL!"},
        {"Moving", {}, "dynamic_formula offset =OFFSET(Data!A1,1,0)"},
        {"Rate", {}, "constant =0.05"},
        {"Far", {}, "external_reference Other.xlsx B4 C:\\d\\ Q1 - reference"},
        {"Broken", {}, "invalid invalid_reference #REF!"},
        {"Total", {}, "unsupported non_reference_expression SUM(Data!A1:A3)"},
        {"Here", {}, "unsupported context_dependent -"},
        {"Tab", {}, "invalid invalid_reference #NAME?"},
        {"Nothing", {}, "not_found"},
        {"Rect", "Nowhere", "error interop.sheet.not_found input Nowhere"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(query::inspect_defined_name(state, c.name, c.current)), c.expected)
            << c.name;
}

TEST(InspectDefinedName, EmptyReferenceAndAnalysisErrors) {
    std::vector<wb::DefinedName> names;
    // Link1 points to Link2 and so on up to Link299, which points to Link300, the only one that
    // refers to a cell.
    for (int i = 1; i < 300; ++i)
        names.push_back(
            defined_name("Link" + std::to_string(i), 0, "Link" + std::to_string(i + 1)));
    names.push_back(defined_name("Link300", 0, "Sheet1!A1"));
    SessionState state = state_with(build({new_sheet(1, "Sheet1")}, std::move(names)));
    // Following Link1 to the cell would pass through 300 names, which exceeds the depth limit and
    // gives an error instead of a result.
    EXPECT_EQ(describe(query::inspect_defined_name(state, "Link1", {})),
              "error defined_name.resource_limit state name_chain_depth");
    // Only two names lie on this path, so the same workbook resolves it. The current sheet is
    // again matched regardless of case.
    EXPECT_EQ(describe(query::inspect_defined_name(state, "Link299", "SHEET1")),
              "rectangular 1 Sheet1 A1:A1");

    namespace dna = calculation::defined_name_analysis;
    auto model = build({new_sheet(1, "Sheet1")});
    EXPECT_EQ(describe(defined_name_analysis_to_dto(model, dna::analysis::EmptyReference{})),
              "empty_reference");
    EXPECT_EQ(
        describe(defined_name_analysis_to_dto(model, dna::analysis::Rectangular{7, {1, 1, 1, 1}})),
        "error interop.defined_name.sheet_identity_invalid state -");
    // The first area is on the existing sheet 1, while the second reaches to sheet 7, which the
    // model lacks. One bad area fails the whole result.
    dna::analysis::NonRectangular areas{{{std::nullopt, 1, {1, 1, 1, 1}}, {1, 7, {1, 1, 1, 1}}}};
    EXPECT_EQ(describe(defined_name_analysis_to_dto(model, areas)),
              "error interop.defined_name.sheet_identity_invalid state -");
}

TEST(FunctionUsageQuery, CountsAndSampleCellsWithSheetNames) {
    SessionState state = sample_state();
    FunctionUsageDto usage = query::function_usage(state);
    EXPECT_EQ(usage.schema_version, 1u);
    // Only the two cell formulas count; the SUM in the defined name Total is left out.
    EXPECT_EQ(usage.formula_count, 2u);
    EXPECT_EQ(usage.parsed_formula_count, 1u);
    EXPECT_EQ(usage.unparsed_formula_count, 1u);
    ASSERT_EQ(usage.entries.size(), 1u);
    // SUM is called twice but in one cell, hence 2 and 1. FOO gets no entry because its formula
    // did not parse.
    EXPECT_EQ(usage.entries[0],
              (FunctionUsageEntryDto{"SUM", true, 2, 1, {CellRefDto{1, "Data", "A1"}}}));
}

}  // namespace
}  // namespace gridmint::interop::service
