#pragma once

// The order in which formula cells are evaluated: every formula after the formulas it
// reads, the smallest CellKey first among those ready together; the formulas on a cycle,
// and those that only depend on one, apart.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "workbook/outcome.hpp"

namespace gridmint::calculation::eval::orchestration {

struct EvaluationOrder {
    // In key order, the map's shared keys where it has them.
    CellSequence order;
    std::set<CellKey>
        cyclic;  // on a cycle of formula precedents (a formula listing itself included)
    std::set<CellKey> blocked;  // not on a cycle, but reading one directly or through others
    // When every precedent listed is a key of the map and every list ascends strictly: the
    // formulas that list each one, by position in the map's key order.
    std::optional<PositionDependents> dependents;
    // The order is the formulas in key order: each formula's precedents came before it.
    bool in_key_order = false;
};

// KeyOrderWhereValid takes the formulas in key order, without the walk by readiness, when
// every formula's precedents come before it in key order (a filled-down column reading the
// rows above it, say): the walk would give that order, with the same polls.
// AlwaysByReadiness walks every time, which is what the shortcut must agree with.
enum class OrderWalk : std::uint8_t { KeyOrderWhereValid, AlwaysByReadiness };

// Only precedents that are keys of the map (formula cells) count; a precedent listed twice
// counts twice. Every formula lands in exactly one of the three results. The check is
// asked before each formula and each edge visited; Cancelled keeps nothing.
// Instantiated for PrecedentLists and TargetPrecedents.
template <class Precedents>
std::expected<EvaluationOrder, workbook::Cancelled> order_formulas_for_evaluation(
    const Precedents& precedents, CancellationCheck check,
    OrderWalk walk = OrderWalk::KeyOrderWhereValid);

// The same with the area precedents of the formulas beside their cell lists (null: none):
// a formula is ready once the formulas of the map inside each of its areas are placed, as
// if the area were listed cell by cell, and a formula whose area holds a formula of a
// cycle (itself included) is on that cycle or behind it. An area is never expanded: the
// formulas of the map are counted down column by column in trees of counts, so the work
// grows with the formulas and the areas, not with the cells the areas cover.
std::expected<EvaluationOrder, workbook::Cancelled> order_formulas_for_evaluation(
    const PrecedentLists& precedents, const AreaPrecedentLists* areas, CancellationCheck check,
    OrderWalk walk = OrderWalk::KeyOrderWhereValid);

}  // namespace gridmint::calculation::eval::orchestration
