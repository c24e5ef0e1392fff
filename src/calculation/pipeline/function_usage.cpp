/*
 * Counts how often the formulas of a workbook call each function, without evaluating them. The
 * workbook's formulas are parsed into one context, a collector walks each parsed formula for its
 * own calls, and these counts are added up by name. The collector keeps what the walk learns about
 * defined names, so later formulas can reuse it. The totals leave as a list in name order.
 */
#include "calculation/pipeline/function_usage.hpp"

#include <limits>

#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/pipeline/called_names_walk.hpp"

namespace gridmint::calculation::pipeline {

namespace {

// The test subtracts instead of adding, so it cannot wrap itself: with b = 1, a = max - 1 still
// gives the exact sum max, and a = max stays at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

void merge_into(CalledFunctions& into, const CalledFunctions& from) {
    for (const auto& [name, count] : from) {
        auto [it, inserted] = into.try_emplace(name, count);
        if (!inserted) it->second = saturating_add(it->second, count);
    }
}

// Counts per canonical name, saturating.
struct CallCounts {
    using Calls = CalledFunctions;
    static void add(Calls& calls, std::string name) {
        auto [it, inserted] = calls.try_emplace(std::move(name), 1);
        if (!inserted) it->second = saturating_add(it->second, 1);
    }
    static std::uint64_t merge(Calls& into, const Calls& from) {
        merge_into(into, from);
        return 0;  // bounded by the distinct names, not by the calls
    }
};

}  // namespace

// Defined here so that the walk's template stays out of the header.
struct CalledFunctionCollector::Memo {
    called_names::CalledNamesWalk<CallCounts>::Memo definitions;  // by defined-name index
};

CalledFunctionCollector::CalledFunctionCollector(const eval::EvaluationContext& context)
    : context_(context), memo_(std::make_unique<Memo>()) {}

// Must stay in this file: destroying the unique_ptr needs the complete Memo.
CalledFunctionCollector::~CalledFunctionCollector() = default;

CalledFunctions CalledFunctionCollector::collect(std::uint64_t sheet, const Expr& formula) {
    return called_names::CalledNamesWalk<CallCounts>(context_, memo_->definitions, sheet)
        .run(formula);
}

FunctionUsageAnalysis analyze_workbook_dependencies(const workbook::WorkbookModel& workbook,
                                                    const CalculationOptions& options) {
    // The collector holds a reference to this context, so it has to be declared first and outlive
    // it.
    const eval::EvaluationContext context =
        eval::dependency::build_formula_dependencies(workbook, options);
    CalledFunctionCollector collector(context);
    std::map<std::string, FunctionUsageEntry> usage;
    FunctionUsageAnalysis result;
    const auto& sheets = workbook.sheets();
    for (std::size_t index = 0; index < sheets.size(); ++index) {
        const workbook::Sheet& sheet = sheets[index];
        for (const auto& [row, column] : sheet.formula_cells()) {
            // Counted before the lookup, so a formula without a parse result still shows up here
            // but not in parsed_formula_count.
            ++result.formula_count;
            if (!context.formulas) continue;
            auto parsed = context.formulas->find(eval::CellKey{index, row, column});
            if (parsed == context.formulas->end()) continue;
            ++result.parsed_formula_count;
            const CalledFunctions calls = collector.collect(index, parsed->second->expr);
            for (const auto& [name, count] : calls) {
                FunctionUsageEntry& entry = usage[name];
                // A formula calling SUM three times adds 3 here and 1 to formula_count.
                entry.call_count = saturating_add(entry.call_count, count);
                entry.formula_count = saturating_add(entry.formula_count, 1);
                // The map holds a name once per formula, so a cell is sampled at most once per
                // function.
                if (entry.sample_cells.size() < max_usage_sample_cells)
                    entry.sample_cells.push_back(UsageCell{sheet.id().value(), row, column});
            }
        }
    }
    auto entries = std::make_shared<std::vector<FunctionUsageEntry>>();
    entries->reserve(usage.size());
    for (auto& [name, entry] : usage) {
        entry.name = name;
        entry.not_builtin = functions::lookup_builtin_function(name) == nullptr;
        entries->push_back(std::move(entry));
    }
    result.entries = std::move(entries);
    return result;
}

}  // namespace gridmint::calculation::pipeline
