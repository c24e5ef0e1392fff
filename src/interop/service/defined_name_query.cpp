/*
 * Answers two questions about a workbook model by running an analysis of the calculation layer and
 * rewriting its result as contract records. The `query` functions are the entry points: the
 * overloads that take a session state pass on the workbook of its draft, and the others run the
 * analysis and hand its result to a converter. The converters replace enum values with words and
 * sheet ids with sheet names, so they need the same model the analysis ran on. A sheet id that the
 * model does not know ends a defined-name conversion with an error instead of a partial answer.
 */
#include "interop/service/defined_name_query.hpp"

#include <array>
#include <stdexcept>

#include "base/propagate.hpp"
#include "calculation/analysis_cache.hpp"
#include "interop/convert.hpp"

namespace gridmint::interop::service {

namespace {

namespace dna = calculation::defined_name_analysis;

// These four tables are indexed by the numeric value of the analysis enums, so their order must
// follow the enumerators. Swapping two words would compile and silently report the wrong kind.
constexpr std::array<std::string_view, 4> dynamic_kind_words = {"offset", "indirect", "spill",
                                                                "mixed"};
constexpr std::array<std::string_view, 3> target_kind_words = {"reference", "defined_name",
                                                               "structured_reference"};
constexpr std::array<std::string_view, 4> invalid_reason_words = {
    "parse_error", "circular_reference", "unresolved_name", "invalid_reference"};
constexpr std::array<std::string_view, 3> unsupported_reason_words = {
    "non_reference_expression", "context_dependent", "unsupported_expression"};

// Looks the word up by the enum's numeric value. `at` checks the bound, so an enumerator without a
// word throws `std::out_of_range` instead of reading beyond the table.
template <std::size_t N, class E>
std::string word_of(const std::array<std::string_view, N>& words, E value) {
    return std::string(words.at(static_cast<std::size_t>(value)));
}

// The analysis checked every corner against the grid.
std::string corner_text(std::uint32_t row, std::uint32_t column) {
    auto address = workbook::CellAddress::create(row, column);
    // A corner off the grid would mean the analysis broke its promise, not that the caller erred,
    // hence an exception and not an `InteropError`.
    if (!address) throw std::logic_error("defined-name area lies inside the sheet grid");
    return address->to_a1();
}

// Writes the start corner, a colon and the end corner without shortening, so an area of the single
// cell B2 becomes "B2:B2".
std::string range_text(const calculation::runtime::CellRange& range) {
    return corner_text(range.start_row, range.start_column) + ":" +
           corner_text(range.end_row, range.end_column);
}

// Describes an area on one sheet. The name is read from the model at this moment, so the result
// shows the sheet's present name beside its id.
std::expected<defined_name_kind::Rectangular, InteropError> rectangular(
    const workbook::WorkbookModel& model, std::uint32_t sheet_id,
    const calculation::runtime::CellRange& range) {
    const workbook::Sheet* sheet = model.sheet_by_id(sheet_id);
    if (sheet == nullptr)
        return std::unexpected(interop_error(InteropCode::DefinedNameSheetIdentityInvalid));
    return defined_name_kind::Rectangular{sheet_id, sheet->name(), range_text(range)};
}

// Describes the same cell range across a run of sheets. The two end sheets are resolved first, and
// an unknown id returns before the range text is built.
std::expected<defined_name_kind::ThreeDimensional, InteropError> three_dimensional(
    const workbook::WorkbookModel& model, std::uint32_t first, std::uint32_t last,
    const calculation::runtime::CellRange& range) {
    GRIDMINT_TRY_BIND(span, sheet_span_to_dto(model, first, last));
    return defined_name_kind::ThreeDimensional{std::move(*span), range_text(range)};
}

}  // namespace

// Looks up only the two ends: sheets between them are not visited, and the order of the ends is
// not checked but kept as given.
std::expected<SheetSpanDto, InteropError> sheet_span_to_dto(const workbook::WorkbookModel& model,
                                                            std::uint32_t start_sheet_id,
                                                            std::uint32_t end_sheet_id) {
    const workbook::Sheet* start = model.sheet_by_id(start_sheet_id);
    if (start == nullptr)
        return std::unexpected(interop_error(InteropCode::DefinedNameSheetIdentityInvalid));
    const workbook::Sheet* end = model.sheet_by_id(end_sheet_id);
    if (end == nullptr)
        return std::unexpected(interop_error(InteropCode::DefinedNameSheetIdentityInvalid));
    return SheetSpanDto{start_sheet_id, start->name(), end_sheet_id, end->name()};
}

std::expected<DefinedNameInspectionDto, InteropError> defined_name_analysis_to_dto(
    const workbook::WorkbookModel& model, dna::DefinedNameAnalysis analysis) {
    using Result = std::expected<DefinedNameResultDto, InteropError>;
    // The visitor takes each alternative by mutable reference so that branches can move strings
    // out of `analysis`, which this function owns by value. The explicit return type lets every
    // branch return its own record and lets the lookups inside return an error.
    Result result = std::visit(
        [&](auto& a) -> Result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, dna::analysis::Rectangular>) {
                return rectangular(model, a.sheet_id, a.range);
            } else if constexpr (std::is_same_v<T, dna::analysis::ThreeDimensional>) {
                return three_dimensional(model, a.first_sheet_id, a.last_sheet_id, a.range);
            } else if constexpr (std::is_same_v<T, dna::analysis::NonRectangular>) {
                defined_name_kind::NonRectangular out;
                out.areas.reserve(a.areas.size());
                // Areas keep the order the analysis gave them. The first one whose sheet cannot be
                // found abandons the whole list.
                for (const dna::DefinitionArea& area : a.areas) {
                    // Without `first_sheet_id` the area lies on `sheet_id` alone; with it,
                    // `sheet_id` is the last sheet of the span, which is why it is passed second
                    // below.
                    if (!area.first_sheet_id) {
                        GRIDMINT_TRY_BIND(one, rectangular(model, area.sheet_id, area.range));
                        out.areas.emplace_back(std::move(*one));
                    } else {
                        GRIDMINT_TRY_BIND(span, three_dimensional(model, *area.first_sheet_id,
                                                                  area.sheet_id, area.range));
                        out.areas.emplace_back(std::move(*span));
                    }
                }
                return out;
            } else if constexpr (std::is_same_v<T, dna::analysis::EmptyReference>) {
                return defined_name_kind::EmptyReference{};
            } else if constexpr (std::is_same_v<T, dna::analysis::DynamicFormula>) {
                // The analysis text is given its equals sign here: OFFSET(A1,1,0) is returned as
                // "=OFFSET(A1,1,0)". The constant branch below does the same.
                return defined_name_kind::DynamicFormula{word_of(dynamic_kind_words, a.kind),
                                                         "=" + a.formula};
            } else if constexpr (std::is_same_v<T, dna::analysis::Constant>) {
                return defined_name_kind::Constant{"=" + a.formula};
            } else if constexpr (std::is_same_v<T, dna::analysis::ExternalReference>) {
                // Filled by position, so the arguments must follow the field order of the record:
                // `location` becomes `locator`, and the first and last sheet become `sheet` and
                // `sheet_end`.
                return defined_name_kind::ExternalReference{
                    std::move(a.workbook),   std::move(a.target),
                    std::move(a.location),   std::move(a.first_sheet),
                    std::move(a.last_sheet), word_of(target_kind_words, a.target_kind)};
            } else if constexpr (std::is_same_v<T, dna::analysis::Invalid>) {
                return defined_name_kind::Invalid{word_of(invalid_reason_words, a.reason),
                                                  std::move(a.detail)};
            } else if constexpr (std::is_same_v<T, dna::analysis::Unsupported>) {
                return defined_name_kind::Unsupported{word_of(unsupported_reason_words, a.reason),
                                                      std::move(a.detail)};
            } else {
                // Whatever alternative has no branch above ends here, so a new kind of analysis
                // result needs its own branch or it is reported as not found.
                return defined_name_kind::NotFound{};
            }
        },
        analysis);
    if (!result) return std::unexpected(result.error());
    return DefinedNameInspectionDto{1, std::move(*result)};
}

FunctionUsageDto function_usage_to_dto(const workbook::WorkbookModel& model,
                                       const calculation::pipeline::FunctionUsageAnalysis& usage) {
    FunctionUsageDto out;
    out.formula_count = usage.formula_count;
    out.parsed_formula_count = usage.parsed_formula_count;
    // Derived, not counted: 10 formulas of which 7 parsed give 3 unparsed. The subtraction is
    // unsigned and relies on the parsed count never exceeding the total.
    out.unparsed_formula_count = usage.formula_count - usage.parsed_formula_count;
    // Without an entry list the three counts are still returned, with `entries` empty.
    if (!usage.entries) return out;
    out.entries.reserve(usage.entries->size());
    for (const auto& entry : *usage.entries) {
        // The flag is inverted here, from "not a built-in" to `supported`. The trailing empty
        // braces are the sample cells, filled just below.
        FunctionUsageEntryDto dto{
            entry.name, !entry.not_builtin, entry.call_count, entry.formula_count, {}};
        dto.sample_cells.reserve(entry.sample_cells.size());
        for (const auto& cell : entry.sample_cells)
            dto.sample_cells.push_back(
                cell_ref_to_dto(model, cell.sheet_id, cell.row, cell.column));
        // Nothing is sorted here; the order by name that the record promises is the order in which
        // the analysis lists its entries.
        out.entries.push_back(std::move(dto));
    }
    return out;
}

namespace query {

FunctionUsageDto function_usage(const workbook::WorkbookModel& model) {
    return function_usage_to_dto(model, calculation::function_usage_analysis(model));
}

FunctionUsageDto function_usage(const SessionState& state) {
    return function_usage(*state.session.draft.workbook);
}

std::expected<DefinedNameInspectionDto, InteropError> inspect_defined_name(
    const workbook::WorkbookModel& model, std::string_view name,
    std::optional<std::string_view> current_sheet) {
    // Stays 0 when the caller names no sheet, and the analysis receives that 0 as its current
    // sheet.
    std::uint32_t current = 0;
    if (current_sheet) {
        const workbook::Sheet* sheet = model.sheet_by_name(*current_sheet);
        if (sheet == nullptr) return std::unexpected(sheet_not_found_error(*current_sheet));
        current = sheet->id().value();
    }
    auto analysis = dna::analyze_defined_name(model, name, current);
    if (!analysis) return std::unexpected(interop_error_from_defined_name_error(analysis.error()));
    // Uses the model that was just analysed, so the sheet ids in the result are looked up where
    // they came from.
    return defined_name_analysis_to_dto(model, std::move(*analysis));
}

std::expected<DefinedNameInspectionDto, InteropError> inspect_defined_name(
    const SessionState& state, std::string_view name,
    std::optional<std::string_view> current_sheet) {
    return inspect_defined_name(*state.session.draft.workbook, name, current_sheet);
}

}  // namespace query

}  // namespace gridmint::interop::service
