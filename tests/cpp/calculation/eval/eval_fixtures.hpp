#pragma once

// Small workbooks for the dependency and pass tests: cells written as A1 text, formulas as
// text, built into a model that a test context reads.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/options.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::eval::testing {

namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;

struct CellSpec {
    std::string sheet;  // sheet name; the sheets are made in first-mention order
    std::string a1;
    wb::CellContent content;
};

inline CellSpec value(std::string a1, double number, std::string sheet = "Sheet1") {
    return {std::move(sheet), std::move(a1), wt::number(number)};
}
inline CellSpec text(std::string a1, std::string value, std::string sheet = "Sheet1") {
    return {std::move(sheet), std::move(a1), wt::text(std::move(value))};
}
inline CellSpec formula(std::string a1, std::string text, std::string sheet = "Sheet1") {
    return {std::move(sheet), std::move(a1), wt::formula(std::move(text))};
}
inline wb::CellRange range_of(const std::string& first, const std::string& last) {
    return wb::CellRange::create(wb::CellAddress::parse_a1(first).value(),
                                 wb::CellAddress::parse_a1(last).value())
        .value();
}
inline CellSpec dynamic_array_cell(std::string a1, std::string text,
                                   std::optional<wb::CellRange> recorded = std::nullopt,
                                   std::string sheet = "Sheet1") {
    return {std::move(sheet), std::move(a1),
            wt::formula(std::move(text), wb::formula_metadata::DynamicArray{recorded, false})};
}
inline CellSpec legacy_array(std::string a1, std::string text, wb::CellRange range,
                             std::string sheet = "Sheet1") {
    return {std::move(sheet), std::move(a1),
            wt::formula(std::move(text), wb::formula_metadata::LegacyArray{range, false})};
}

inline CellKey key(const std::string& a1, std::uint64_t sheet = 0) {
    auto address = wb::CellAddress::parse_a1(a1).value();
    return {sheet, address.row(), address.column()};
}

// The model of the cells; `sheets` names extra sheets (in order) that must exist even
// when no cell mentions them.
// A packed list as a vector, for comparisons.
template <class Cells>
std::vector<CellKey> listed(const Cells& cells) {
    return {cells.begin(), cells.end()};
}

inline wb::WorkbookModel build_book(const std::vector<CellSpec>& cells,
                                    std::vector<wb::DefinedName> names = {},
                                    std::vector<std::string> sheets = {"Sheet1"}) {
    for (const auto& cell : cells)
        if (std::find(sheets.begin(), sheets.end(), cell.sheet) == sheets.end())
            sheets.push_back(cell.sheet);
    std::vector<wb::Sheet> built;
    for (std::size_t i = 0; i < sheets.size(); ++i)
        built.push_back(wt::new_sheet(static_cast<std::uint32_t>(i + 1), sheets[i]));
    for (const auto& cell : cells) {
        auto position = std::find(sheets.begin(), sheets.end(), cell.sheet) - sheets.begin();
        auto address = wb::CellAddress::parse_a1(cell.a1).value();
        built[static_cast<std::size_t>(position)].set_cell(address.row(), address.column(),
                                                           cell.content, {});
    }
    return wt::build(std::move(built), std::move(names));
}

// A model and the analysis context over it (the model outlives the context).
struct Analysed {
    std::unique_ptr<wb::WorkbookModel> model;
    EvaluationContext context;
};

inline Analysed analyse(const std::vector<CellSpec>& cells, std::vector<wb::DefinedName> names = {},
                        CalculationOptions options = {}) {
    Analysed result;
    result.model = std::make_unique<wb::WorkbookModel>(build_book(cells, std::move(names)));
    result.context = dependency::build_formula_dependencies(*result.model, options);
    return result;
}

}  // namespace gridmint::calculation::eval::testing
