/*
 * Helpers over the formula syntax tree: texts for errors and operators, child counts, the shifting
 * of relative references, and tests for what may act as a reference. Shifting works from the
 * inside out: one coordinate, a cell, an area, then a whole copied tree, whose nodes are reached
 * through for_each_child. The reference tests first look through wrapper nodes and then decide by
 * node kind. None of them changes the tree it is given.
 */
#include "calculation/syntax.hpp"

#include <vector>

namespace gridmint::calculation {

std::string FormulaSyntaxError::text() const {
    std::string out = "bytes ";
    out += std::to_string(start);
    out += "..";
    out += std::to_string(end);
    out += " [";
    out += code();
    out += "]: ";
    out += message();
    return out;
}

// The texts stand in the order of the BinaryOperator values, which index them: Ne is 7 and gives
// "<>".
std::string_view binary_operator_text(BinaryOperator op) {
    static constexpr std::string_view kTexts[] = {"+", "-",  "*", "/",  "^", "&",
                                                  "=", "<>", "<", "<=", ">", ">="};
    return kTexts[static_cast<std::size_t>(op)];
}

// Must agree with detail::visit_children, which hands out the same children. An Invoke counts its
// callee as well as its arguments, and an Array sums its rows because they may differ in length.
std::size_t child_count(const Expr& node) {
    switch (node.kind()) {
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::RangeExpr:
        case ExprKind::Binary:
            return 2;
        case ExprKind::Spill:
        case ExprKind::ImplicitIntersection:
        case ExprKind::Unary:
        case ExprKind::Parenthesized:
            return 1;
        case ExprKind::Call:
            return node.as<expr::Call>().args.size();
        case ExprKind::Invoke:
            return 1 + node.as<expr::Invoke>().args.size();
        case ExprKind::Array: {
            std::size_t count = 0;
            for (const auto& row : node.as<expr::Array>().rows) count += row.size();
            return count;
        }
        default:
            return 0;
    }
}

namespace {

// Computed in signed 64 bits, so a negative shift subtracts: 5 moved by -2 is 3. The grid bounds
// are not checked; a result below zero would wrap to a huge number, so the caller must pass a
// shift that fits.
std::uint32_t moved(std::uint32_t value, bool absolute, std::int32_t by) {
    return absolute ? value : static_cast<std::uint32_t>(static_cast<std::int64_t>(value) + by);
}

CellRef shifted_cell(const CellRef& cell, ReferenceShift shift) {
    return {moved(cell.column, cell.column_absolute, shift.columns),
            moved(cell.row, cell.row_absolute, shift.rows), cell.column_absolute,
            cell.row_absolute};
}

}  // namespace

// The endpoints move independently and are not put back in order. With one row and two columns of
// shift, $A1:B2 becomes $A2:D3. Columns use only the column shift and Rows only the row shift.
ReferenceArea shifted_area(const ReferenceArea& area, ReferenceShift shift) {
    if (shift.is_zero()) return area;
    return std::visit(
        [&](const auto& a) -> ReferenceArea {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, reference_area::Cell>) {
                return reference_area::Cell{shifted_cell(a.cell, shift)};
            } else if constexpr (std::is_same_v<T, reference_area::CellBlock>) {
                return reference_area::CellBlock{shifted_cell(a.first, shift),
                                                 shifted_cell(a.last, shift)};
            } else if constexpr (std::is_same_v<T, reference_area::Columns>) {
                return reference_area::Columns{
                    moved(a.first, a.first_absolute, shift.columns), a.first_absolute,
                    moved(a.last, a.last_absolute, shift.columns), a.last_absolute};
            } else {
                return reference_area::Rows{
                    moved(a.first, a.first_absolute, shift.rows), a.first_absolute,
                    moved(a.last, a.last_absolute, shift.rows), a.last_absolute};
            }
        },
        area);
}

Expr shifted_expr(const Expr& node, ReferenceShift shift) {
    Expr copy = node;
    if (shift.is_zero()) return copy;
    // The copy is moved in place, depth first over an explicit list of pending nodes.
    std::vector<Expr*> pending{&copy};
    while (!pending.empty()) {
        // The pointers stay valid because the loop only overwrites areas and never adds, removes
        // or moves a node. Nodes are shifted independently, so the order of visits does not
        // matter.
        Expr* current = pending.back();
        pending.pop_back();
        if (auto* reference = current->get_if<expr::Reference>()) {
            reference->area = shifted_area(reference->area, shift);
        } else if (auto* external = current->get_if<expr::ExternalReference>()) {
            // External names and table references carry no row or column, so only this alternative
            // moves.
            if (auto* target = std::get_if<external_target::Reference>(&*external->target))
                target->area = shifted_area(target->area, shift);
        }
        for_each_child(*current, [&](Expr& child) { pending.push_back(&child); });
    }
    return copy;
}

// The result refers into the given tree, possibly to the node itself, and lives no longer than
// that tree.
const Expr& without_parentheses(const Expr& node) {
    const Expr* current = &node;
    while (const auto* p = current->get_if<expr::Parenthesized>()) current = p->inner.get();
    return *current;
}

// Judges the node itself without looking through wrappers: a parenthesized A1 gives false here but
// true in is_reference_like.
bool is_reference_syntax(const Expr& node) {
    switch (node.kind()) {
        case ExprKind::Reference:
        case ExprKind::StructuredReference:
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::Spill:
        case ExprKind::ExternalReference:
        case ExprKind::QualifiedName:
        case ExprKind::RangeExpr:
            return true;
        default:
            return false;
    }
}

bool is_reference_like(const Expr& node) {
    const Expr* current = &node;
    for (;;) {
        if (const auto* p = current->get_if<expr::Parenthesized>()) {
            current = p->inner.get();
        } else if (const auto* i = current->get_if<expr::ImplicitIntersection>()) {
            current = i->operand.get();
        } else {
            break;
        }
    }
    if (is_reference_syntax(*current)) return true;
    // A name or a call may yield a reference when evaluated, which syntax alone cannot rule out,
    // so these kinds are let through.
    switch (current->kind()) {
        case ExprKind::Name:
        case ExprKind::Call:
        case ExprKind::Invoke:
            return true;
        case ExprKind::ErrorLiteral:
            // "#REF!" stands in the place of a lost reference and is accepted as an operand; other
            // error literals are plain values.
            return current->as<expr::ErrorLiteral>().kind == CalculationErrorKind::Ref;
        default:
            return false;
    }
}

}  // namespace gridmint::calculation
