#pragma once

// The state one evaluation reads (EvaluationContext) and the per-step position
// (EvaluationFrame). The context is read only during evaluation; frames are small values
// that share their bindings and the formula cell's counters.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/decimal.hpp"
#include "calculation/limits.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "calculation/store/calculation_store.hpp"
#include "calculation/syntax.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::eval {

// A cell inside the evaluation core: sheet position in workbook order, row, column.
struct CellKey {
    std::uint64_t sheet = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
};

// The rectangle a dynamic-array anchor spills into, as the run knows it before the
// anchor is calculated again.
struct SpillRange {
    CellKey anchor;
    std::uint64_t sheet = 0;
    runtime::CellRange range;
};

// The area an anchor filled in this run.
struct PlacedSpill {
    runtime::SheetArea area;
};

struct EvaluationOptions {
    CalculationLimits limits;
    ArithmeticSemantics semantics = ArithmeticSemantics::ExcelNearZero;
    // The serials TODAY and NOW answer, as the caller passed them; no clock is read.
    std::optional<double> today_serial;
    std::optional<double> now_serial;
};

namespace expression {
class BuiltinDispatcher;
struct Binding;
}  // namespace expression

struct EvaluationContext {
    EvaluationOptions options;
    const workbook::WorkbookModel* workbook = nullptr;
    // The parsed definition of every defined name by name index; none when it did not parse.
    std::vector<std::shared_ptr<const ParsedFormula>> defined_names;
    // What this run has calculated.
    std::map<CellKey, EvalValue> results;
    std::map<CellKey, Decimal> exact_decimals;
    std::set<CellKey> cyclic_cells;
    std::set<CellKey> blocked_cells;
    std::set<CellKey> parse_errors;
    bool edge_limit_exceeded = false;
    // The previous calculation's results, used where they are still valid: never for a
    // cell whose formula (or whose array anchor's formula) is in dirty_cells.
    store::SharedCalculationStore installed_store;
    std::optional<std::set<CellKey>> dirty_cells;
    // Spill rectangles known to this run (searched in order) and the spills it placed.
    std::vector<SpillRange> spill_ranges;
    std::map<CellKey, PlacedSpill> placed_spills;
    // Targeted runs only: the formula cells an evaluation needed but found without a
    // result. The run owns the set and reads it between cells; evaluation only inserts.
    std::set<CellKey>* discovered_inputs = nullptr;
    // Calls of built-in functions go here (the function families' dispatcher).
    const expression::BuiltinDispatcher* dispatcher = nullptr;
};

struct EvaluationFrame {
    std::optional<std::uint32_t> name_scope;  // set inside a defined name's definition
    std::shared_ptr<const expression::Binding> bindings;  // innermost first, shared
    EvaluationCounters* counters = nullptr;
    CancellationCheck cancellation = CancellationCheck::never();
    std::uint64_t sheet = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    bool charge_iterations = true;
    // Cleared where references are resolved from the syntax alone (the dispatcher's check
    // of argument references over several sheets): a call met during resolution is then
    // not evaluated and counts as no reference, so no argument is evaluated twice.
    bool resolve_calls = true;
    // Defined names and callables entered around this step: bounded by
    // max_formula_nesting_depth so that a long chain of names ends in an error value
    // instead of exhausting the native stack.
    std::uint32_t name_depth = 0;

    EvaluationCounters& work() const { return *counters; }
};

}  // namespace gridmint::calculation::eval
