/*
 * Computes a workbook's function-usage analysis on demand and keeps it in the cache slot the model
 * carries. The slot holds one entry, tied to the options it was made for, and a request with other
 * options replaces it. The lock covers only finding or replacing the entry; the analysis runs
 * later, once per entry.
 */
#include "calculation/analysis_cache.hpp"

#include <stdexcept>

namespace gridmint::calculation {

CalculationOptions default_analysis_options() {
    return CalculationOptions{};
}

const pipeline::FunctionUsageAnalysis& AnalysisEntry::function_usage(
    const workbook::WorkbookModel& workbook) const {
    // Concurrent callers wait for the first one's result. If the analysis throws, the flag stays
    // unset and the next call tries again.
    std::call_once(computed_,
                   [&] { usage_ = pipeline::analyze_workbook_dependencies(workbook, key_); });
    return usage_;
}

void WorkbookAnalysisCache::throw_poisoned() {
    throw std::logic_error("workbook analysis cache is poisoned");
}

std::shared_ptr<const AnalysisEntry> WorkbookAnalysisCache::entry_for(
    const CalculationOptions& options) const {
    return locked([&](workbook::AnalysisCacheSlot& slot) {
        auto current = std::static_pointer_cast<const AnalysisEntry>(slot.analysis);
        if (current && current->key() == options) return current;
        auto fresh = std::make_shared<const AnalysisEntry>(options);
        slot.analysis = fresh;
        return fresh;
    });
}

pipeline::FunctionUsageAnalysis function_usage_through_cache(
    const WorkbookAnalysisCache& cache, const workbook::WorkbookModel& workbook,
    const CalculationOptions& options) {
    // Shared ownership keeps the entry alive here even if another caller replaces it in the slot
    // meanwhile.
    std::shared_ptr<const AnalysisEntry> entry = cache.entry_for(options);
    return entry->function_usage(workbook);  // outside the lock
}

pipeline::FunctionUsageAnalysis function_usage_analysis(const workbook::WorkbookModel& workbook) {
    if (!workbook.analysis_cache())
        throw std::logic_error("workbook model must carry an analysis cache");
    WorkbookAnalysisCache cache(*workbook.analysis_cache());
    return function_usage_through_cache(cache, workbook, default_analysis_options());
}

}  // namespace gridmint::calculation
