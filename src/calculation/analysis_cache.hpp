#pragma once

// The per-workbook cache of whole-workbook analyses that do not depend on a calculation
// (today the function usage). The workbook model owns the slot and replaces it with an
// empty one on every new semantic revision; this code fills it. The slot holds at most one
// entry, keyed by the options it was computed with; an entry's result is computed once,
// outside the slot's lock, and shared by every later reader.

#include <memory>
#include <mutex>
#include <utility>

#include "calculation/options.hpp"
#include "calculation/pipeline/function_usage.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation {

// The options every caller of this system analyses with: no serials, the default limits,
// both semantics at their first value.
CalculationOptions default_analysis_options();

class AnalysisEntry {
public:
    explicit AnalysisEntry(const CalculationOptions& key) : key_(key) {}

    const CalculationOptions& key() const { return key_; }

    // The entry's function usage of `workbook` (the workbook the entry's cache belongs
    // to), computed by the first caller; the others wait for it and share it.
    const pipeline::FunctionUsageAnalysis& function_usage(
        const workbook::WorkbookModel& workbook) const;

private:
    CalculationOptions key_;
    mutable std::once_flag computed_;
    mutable pipeline::FunctionUsageAnalysis usage_;
};

class WorkbookAnalysisCache {
public:
    explicit WorkbookAnalysisCache(workbook::AnalysisCacheSlot& slot) : slot_(slot) {}

    // The current entry when its key equals `options`, else a new empty entry that
    // replaces it (holders of the old one keep it alive).
    std::shared_ptr<const AnalysisEntry> entry_for(const CalculationOptions& options) const;

    // Runs `work` under the slot's lock. A slot marked poisoned, or one that becomes so
    // because `work` throws, fails with the internal invariant "workbook analysis cache is
    // poisoned" (after the throw the original exception passes on).
    template <class Work>
    decltype(auto) locked(Work&& work) const {
        std::lock_guard guard(slot_.lock);
        if (slot_.poisoned) throw_poisoned();
        try {
            return std::forward<Work>(work)(slot_);
        } catch (...) {
            slot_.poisoned = true;
            throw;
        }
    }

private:
    [[noreturn]] static void throw_poisoned();
    workbook::AnalysisCacheSlot& slot_;
};

// The function usage for `options` through the workbook's cache: one lock, one key
// comparison and a shared result once computed.
pipeline::FunctionUsageAnalysis function_usage_through_cache(
    const WorkbookAnalysisCache& cache, const workbook::WorkbookModel& workbook,
    const CalculationOptions& options);

// The operation behind the function_usage query: the default options, the model's cache.
pipeline::FunctionUsageAnalysis function_usage_analysis(const workbook::WorkbookModel& workbook);

}  // namespace gridmint::calculation
