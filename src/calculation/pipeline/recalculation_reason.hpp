#pragma once

// Why a recalculation ran the way it did, and the mode it is reported as. The words are
// what reports carry.

#include <cstdint>
#include <string_view>

namespace gridmint::calculation::pipeline {

#define GRIDMINT_RECALCULATION_REASONS(X)            \
    X(InitialCalculation, "initial_calculation")     \
    X(FullRequested, "full_requested")               \
    X(IncrementalRequested, "incremental_requested") \
    X(DirtySubset, "dirty_subset")                   \
    X(NoDirtyFormulas, "no_dirty_formulas")          \
    X(TopologyChanged, "topology_changed")           \
    X(OptionsChanged, "options_changed")             \
    X(DynamicTopology, "dynamic_topology")           \
    X(DirtySetCoversWorkbook, "dirty_set_covers_workbook")

enum class RecalculationReason : std::uint8_t {
#define GRIDMINT_REASON_ENUMERATOR(name, word) name,
    GRIDMINT_RECALCULATION_REASONS(GRIDMINT_REASON_ENUMERATOR)
#undef GRIDMINT_REASON_ENUMERATOR
};

inline constexpr std::string_view recalculation_reason_words[] = {
#define GRIDMINT_REASON_WORD(name, word) word,
    GRIDMINT_RECALCULATION_REASONS(GRIDMINT_REASON_WORD)
#undef GRIDMINT_REASON_WORD
};

constexpr std::string_view recalculation_reason_word(RecalculationReason reason) {
    return recalculation_reason_words[static_cast<std::size_t>(reason)];
}

// The reported mode: full when the run's plan covered every formula.
enum class ReportedMode : std::uint8_t { Incremental = 0, Full = 1 };

constexpr std::string_view reported_mode_word(ReportedMode mode) {
    return mode == ReportedMode::Full ? "full" : "incremental";
}

}  // namespace gridmint::calculation::pipeline
