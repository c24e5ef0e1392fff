#include "calculation/syntax.hpp"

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

std::string_view binary_operator_text(BinaryOperator op) {
    static constexpr std::string_view kTexts[] = {"+", "-", "*", "/",  "^", "&",
                                                  "=", "<>", "<", "<=", ">", ">="};
    return kTexts[static_cast<std::size_t>(op)];
}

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

const Expr& without_parentheses(const Expr& node) {
    const Expr* current = &node;
    while (const auto* p = current->get_if<expr::Parenthesized>()) current = p->inner.get();
    return *current;
}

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
    switch (current->kind()) {
        case ExprKind::Name:
        case ExprKind::Call:
        case ExprKind::Invoke:
            return true;
        case ExprKind::ErrorLiteral:
            return current->as<expr::ErrorLiteral>().kind == CalculationErrorKind::Ref;
        default:
            return false;
    }
}

}  // namespace gridmint::calculation
