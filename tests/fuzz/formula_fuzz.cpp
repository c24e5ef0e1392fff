// libFuzzer target: formula text as a workbook file may hold it, parsed under the limits
// and, when it parses, evaluated with every built-in function against a small workbook.
// Every input must end in a parse error, a value or an error value, within the limits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "fuzz_limits.hpp"
#include "workbook/workbook_fixtures.hpp"

using namespace gridmint;
using namespace gridmint::calculation;
namespace wt = gridmint::workbook::testing;

namespace {

// Numbers, text, logicals, errors, a formula without a result and an empty row, over two
// sheets, with a workbook name and a sheet-scoped one.
workbook::WorkbookModel fuzz_workbook() {
    workbook::Sheet first = wt::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= 20; ++row) {
        first.set_cell(row, 1, wt::number(row * 1.5 - 7), {});
        first.set_cell(row, 2, wt::text(row % 3 == 0 ? "" : "t" + std::to_string(row)), {});
    }
    first.set_cell(1, 3, wt::logical(true), {});
    first.set_cell(2, 3, wt::error(workbook::ErrorValue::Div0), {});
    first.set_cell(3, 3, wt::formula("A1*2"), {});
    first.set_cell(30, 4, wt::number(1e308), {});
    workbook::Sheet second = wt::new_sheet(2, "Data 2");
    second.set_cell(1, 1, wt::number(45000), {});
    second.set_cell(2, 1, wt::text("2024-01-31"), {});
    return wt::build(
        {std::move(first), std::move(second)},
        {wt::defined_name("Rate", 0, "0.05"), wt::defined_name("Column", 0, "Sheet1!$A$1:$A$20"),
         wt::defined_name("Local", 1, "'Data 2'!A1+Rate")});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const workbook::WorkbookModel model = fuzz_workbook();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    eval::EvaluationContext context;
    context.options.limits = fuzz::fuzz_limits();
    context.options.today_serial = 46000;
    context.options.now_serial = 46000.5;
    context.workbook = &model;
    context.dispatcher = &functions::builtin_dispatcher();
    for (const workbook::DefinedName& name : model.defined_names()) {
        auto parsed = parse_formula(name.formula, context.options.limits,
                                    functions::builtin_catalog_services());
        context.defined_names.push_back(
            parsed ? std::make_shared<const ParsedFormula>(std::move(*parsed)) : nullptr);
    }

    auto parsed =
        parse_formula(text, context.options.limits, functions::builtin_catalog_services());
    if (!parsed) return 0;
    EvaluationCounters counters;
    eval::EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 10;
    frame.column = 6;
    (void)eval::expression::evaluate_formula(context, frame, parsed->expr);
    (void)eval::expression::evaluate_formula_scalar(context, frame, parsed->expr);
    return 0;
}
