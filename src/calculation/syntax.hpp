#pragma once

// What a parsed formula is: the syntax tree `Expr`, the parallel tree of source positions
// `SyntaxNode` with the located reference pieces, the parse result `ParsedFormula`, and
// the syntax error value `FormulaSyntaxError`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/box.hpp"
#include "base/error_kinds.hpp"
#include "calculation/decimal.hpp"
#include "calculation/limits.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/structured_reference.hpp"

namespace gridmint::calculation {

// A half-open byte range of formula text.
struct SourceSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// ---------------------------------------------------------------------------------------
// Syntax errors

#define GRIDMINT_FORMULA_SYNTAX_ERRORS(X)                                                         \
    X(UnexpectedCharacter, "formula.lex.unexpected_character", "unexpected character in formula") \
    X(UnterminatedString, "formula.lex.unterminated_string", "unterminated string literal")       \
    X(UnterminatedSheetName, "formula.lex.unterminated_sheet_name",                               \
      "unterminated quoted sheet name")                                                           \
    X(UnknownErrorLiteral, "formula.lex.unknown_error_literal", "unknown error literal")          \
    X(UnterminatedStructuredReference, "formula.lex.unterminated_structured_reference",           \
      "unterminated structured reference brackets")                                               \
    X(UnexpectedToken, "formula.parse.unexpected_token", "unexpected token")                      \
    X(UnexpectedEnd, "formula.parse.unexpected_end", "unexpected end of formula")                 \
    X(InvalidReference, "formula.parse.invalid_reference", "invalid cell reference")              \
    X(MismatchedRange, "formula.parse.mismatched_range", "mismatched range endpoints")            \
    X(InvalidStructuredReference, "formula.parse.invalid_structured_reference",                   \
      "invalid structured reference")                                                             \
    X(InvalidExternalReference, "formula.parse.invalid_external_reference",                       \
      "invalid external workbook reference")
GRIDMINT_ERROR_KINDS(FormulaSyntaxErrorKind, GRIDMINT_FORMULA_SYNTAX_ERRORS)

// A failed lex or parse. When `limit` is present the parse stopped at that limit (and
// `kind` is UnexpectedToken); consumers test `limit` first.
struct FormulaSyntaxError {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<CalculationLimitKind> limit;
    FormulaSyntaxErrorKind kind = FormulaSyntaxErrorKind::UnexpectedToken;

    static FormulaSyntaxError at(FormulaSyntaxErrorKind kind, std::uint64_t start,
                                 std::uint64_t end) {
        return {start, end, std::nullopt, kind};
    }
    static FormulaSyntaxError at_limit(CalculationLimitKind limit, std::uint64_t start,
                                       std::uint64_t end) {
        return {start, end, limit, FormulaSyntaxErrorKind::UnexpectedToken};
    }

    std::string_view code() const { return base::error_code(kind); }
    std::string_view message() const { return base::error_message(kind); }
    // "bytes 3..4 [formula.parse.unexpected_token]: unexpected token"; ignores `limit`.
    std::string text() const;

    friend bool operator==(const FormulaSyntaxError&, const FormulaSyntaxError&) = default;
};

// ---------------------------------------------------------------------------------------
// References

struct CellRef {
    std::uint32_t column = 1;  // 1 to 16384
    std::uint32_t row = 1;     // 1 to 1048576
    bool column_absolute = false;
    bool row_absolute = false;
    friend bool operator==(const CellRef&, const CellRef&) = default;
};

namespace reference_area {
struct Cell {
    CellRef cell;
    friend bool operator==(const Cell&, const Cell&) = default;
};
struct CellBlock {  // endpoints in the written order, not normalised
    CellRef first;
    CellRef last;
    friend bool operator==(const CellBlock&, const CellBlock&) = default;
};
struct Columns {
    std::uint32_t first = 1;
    bool first_absolute = false;
    std::uint32_t last = 1;
    bool last_absolute = false;
    friend bool operator==(const Columns&, const Columns&) = default;
};
struct Rows {
    std::uint32_t first = 1;
    bool first_absolute = false;
    std::uint32_t last = 1;
    bool last_absolute = false;
    friend bool operator==(const Rows&, const Rows&) = default;
};
}  // namespace reference_area

using ReferenceArea = std::variant<reference_area::Cell, reference_area::CellBlock,
                                   reference_area::Columns, reference_area::Rows>;

inline constexpr std::uint32_t kMaxColumn = 16384;
inline constexpr std::uint32_t kMaxRow = 1048576;

// How far the relative rows and columns of a tree's references move when the tree parsed
// for one cell stands for the formula of another: that cell less the cell it was parsed
// at. Absolute rows and columns stay. Zero for a tree read where it was written.
struct ReferenceShift {
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    bool is_zero() const { return rows == 0 && columns == 0; }
    friend bool operator==(const ReferenceShift&, const ReferenceShift&) = default;
};

// The area with its relative rows and columns moved by `shift`. The caller knows that the
// moved area lies in the grid (the formula text of the cell it moves to says so).
ReferenceArea shifted_area(const ReferenceArea& area, ReferenceShift shift);

// What an external reference points at in the other workbook.
namespace external_target {
using StructuredReference = calculation::StructuredReference;  // always with a table name
struct Reference {
    ReferenceArea area;
    friend bool operator==(const Reference&, const Reference&) = default;
};
struct Name {
    std::string name;
    friend bool operator==(const Name&, const Name&) = default;
};
}  // namespace external_target

using ExternalTarget = std::variant<external_target::StructuredReference,
                                    external_target::Reference, external_target::Name>;

// ---------------------------------------------------------------------------------------
// The syntax tree

enum class UnaryOperator : std::uint8_t { Negate = 0, UnaryPlus = 1, PostfixPercent = 2 };

enum class BinaryOperator : std::uint8_t {
    Add = 0,
    Subtract = 1,
    Multiply = 2,
    Divide = 3,
    Power = 4,
    Concat = 5,
    Eq = 6,
    Ne = 7,
    Lt = 8,
    Le = 9,
    Gt = 10,
    Ge = 11,
};

std::string_view binary_operator_text(BinaryOperator op);

struct Expr;

namespace functions {
struct FunctionDescriptor;
}

// The node types of `Expr`, one per variant. Children are owned: a single child is a
// separately allocated Box, a list of children a vector; copying a node copies its
// whole subtree.
namespace expr {

struct NumberLiteral {
    double value = 0;
    // The literal's exact decimal form, as the lexer read it; out of line, as a decimal is
    // four times the size of a node's other fields.
    base::OptionalBox<Decimal> exact;
    friend bool operator==(const NumberLiteral&, const NumberLiteral&) = default;
};
struct TextLiteral {
    std::string text;
    friend bool operator==(const TextLiteral&, const TextLiteral&) = default;
};
struct LogicalLiteral {
    bool value = false;
    friend bool operator==(const LogicalLiteral&, const LogicalLiteral&) = default;
};
struct ErrorLiteral {
    CalculationErrorKind kind;
    friend bool operator==(const ErrorLiteral&, const ErrorLiteral&) = default;
};
struct Reference {
    // Out of line: most references name no sheet, and a reference is the commonest node.
    base::OptionalBox<std::string> sheet;
    base::OptionalBox<std::string> last_sheet;  // set for a three-dimensional span
    bool sheet_quoted = false;                  // the sheet prefix was written in apostrophes
    ReferenceArea area;
    friend bool operator==(const Reference&, const Reference&) = default;
};
using StructuredReference = calculation::StructuredReference;
struct Union {
    base::Box<Expr> left;
    base::Box<Expr> right;
    friend bool operator==(const Union&, const Union&) = default;
};
struct Intersection {
    base::Box<Expr> left;
    base::Box<Expr> right;
    friend bool operator==(const Intersection&, const Intersection&) = default;
};
struct Spill {
    base::Box<Expr> operand;
    friend bool operator==(const Spill&, const Spill&) = default;
};
struct ExternalReference {
    base::Box<ExternalTarget> target;  // boxed: the rare large payload stays out of every node
    std::string workbook;              // the bracketed workbook part as written, brackets included
    std::optional<std::string> first_sheet;
    std::optional<std::string> last_sheet;
    bool sheet_quoted = false;   // the sheet names were written in apostrophes
    bool prefix_quoted = false;  // workbook and sheet were quoted together: '[Book]Sheet'!A1
    friend bool operator==(const ExternalReference&, const ExternalReference&) = default;
};
struct QualifiedName {
    std::string sheet;
    std::optional<std::string> last_sheet;
    bool sheet_quoted = false;
    std::string name;  // as written
    friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};
struct RangeExpr {  // ':' between operands that were not read as one A1 range
    base::Box<Expr> left;
    base::Box<Expr> right;
    friend bool operator==(const RangeExpr&, const RangeExpr&) = default;
};
struct Name {
    std::string name;  // as written
    friend bool operator==(const Name&, const Name&) = default;
};
struct FunctionValue {
    std::string_view name;  // the catalog's static eta-callable name, such as "SUM"
    friend bool operator==(const FunctionValue&, const FunctionValue&) = default;
};
// What the function catalog said of a call's name when the formula was parsed: the row of
// the built-in it names, or no built-in. A call made otherwise is unbound, and its name is
// looked up where it is evaluated. Whether a LET binding or a defined name shadows the
// built-in is a question of where the call is evaluated, and is asked there.
class CallTarget {
public:
    CallTarget() = default;
    static CallTarget of(const functions::FunctionDescriptor* row) {
        CallTarget target;
        target.bits_ = row == nullptr ? no_builtin : reinterpret_cast<std::uintptr_t>(row);
        return target;
    }
    bool bound() const { return bits_ != unbound; }
    // The row of a bound call; null for no built-in (and for an unbound call).
    const functions::FunctionDescriptor* row() const {
        if (bits_ == unbound || bits_ == no_builtin) return nullptr;
        return reinterpret_cast<const functions::FunctionDescriptor*>(bits_);
    }

private:
    // One word, as a call is among the largest nodes: unbound, bound to no built-in, or the
    // address of the row (never 1, rows being aligned).
    static constexpr std::uintptr_t unbound = 0;
    static constexpr std::uintptr_t no_builtin = 1;
    std::uintptr_t bits_ = unbound;
};

struct Call {
    std::string name;  // as written, prefixes such as "_xlfn." kept
    std::vector<Expr> args;
    CallTarget target;
    // Calls are the same when their names and arguments are: the binding follows from the
    // name. (Defined after Expr, which the arguments' comparison needs whole.)
    friend bool operator==(const Call& a, const Call& b);
};
struct Invoke {
    base::Box<Expr> callee;
    std::vector<Expr> args;
    friend bool operator==(const Invoke&, const Invoke&) = default;
};
struct ImplicitIntersection {
    base::Box<Expr> operand;
    friend bool operator==(const ImplicitIntersection&, const ImplicitIntersection&) = default;
};
struct Unary {
    base::Box<Expr> operand;
    UnaryOperator op;
    friend bool operator==(const Unary&, const Unary&) = default;
};
struct Binary {
    base::Box<Expr> left;
    base::Box<Expr> right;
    BinaryOperator op;
    friend bool operator==(const Binary&, const Binary&) = default;
};
struct Parenthesized {
    base::Box<Expr> inner;
    friend bool operator==(const Parenthesized&, const Parenthesized&) = default;
};
struct Array {
    std::vector<std::vector<Expr>> rows;  // rows may differ in length
    friend bool operator==(const Array&, const Array&) = default;
};
struct Omitted {  // an empty argument slot: F(,1)
    friend bool operator==(const Omitted&, const Omitted&) = default;
};

}  // namespace expr

// The variant order is part of the contract: every consumer switches on it.
enum class ExprKind : std::uint8_t {
    NumberLiteral,
    TextLiteral,
    LogicalLiteral,
    ErrorLiteral,
    Reference,
    StructuredReference,
    Union,
    Intersection,
    Spill,
    ExternalReference,
    QualifiedName,
    RangeExpr,
    Name,
    FunctionValue,
    Call,
    Invoke,
    ImplicitIntersection,
    Unary,
    Binary,
    Parenthesized,
    Array,
    Omitted,
};

namespace detail {
// The node types kept out of line in an Expr: large and rare, they would otherwise size
// every node. Expr hands them out as the node type itself.
template <class T>
inline constexpr bool is_boxed_node =
    std::is_same_v<T, expr::StructuredReference> || std::is_same_v<T, expr::ExternalReference> ||
    std::is_same_v<T, expr::QualifiedName>;
template <class T>
using stored_node = std::conditional_t<is_boxed_node<T>, base::Box<T>, T>;

template <class T, class Variant>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>>
    : std::bool_constant<(std::is_same_v<stored_node<T>, Ts> || ...)> {};

template <class T>
decltype(auto) unboxed(T& stored) {
    if constexpr (requires { stored.get(); }) {
        return *stored;
    } else {
        return (stored);
    }
}
}  // namespace detail

// A node of the tree: one of the node types above, in the order of ExprKind. The large,
// rare ones (table, external and sheet-qualified names) are stored out of line, so that a
// node is a few words; get_if, as and visit hand out every kind as its node type.
struct Expr {
    using Node =
        std::variant<expr::NumberLiteral, expr::TextLiteral, expr::LogicalLiteral,
                     expr::ErrorLiteral, expr::Reference, base::Box<expr::StructuredReference>,
                     expr::Union, expr::Intersection, expr::Spill,
                     base::Box<expr::ExternalReference>, base::Box<expr::QualifiedName>,
                     expr::RangeExpr, expr::Name, expr::FunctionValue, expr::Call, expr::Invoke,
                     expr::ImplicitIntersection, expr::Unary, expr::Binary, expr::Parenthesized,
                     expr::Array, expr::Omitted>;
    Node node;

    template <class T>
    requires detail::is_alternative<std::decay_t<T>, Node>::value Expr(
        T&& value)  // NOLINT: implicit from any node type
        : node(std::in_place_type<detail::stored_node<std::decay_t<T>>>, std::forward<T>(value)) {}

    ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
    template <class T>
    bool is() const {
        return std::holds_alternative<detail::stored_node<T>>(node);
    }
    template <class T>
    const T* get_if() const {
        const auto* stored = std::get_if<detail::stored_node<T>>(&node);
        if constexpr (detail::is_boxed_node<T>) {
            return stored != nullptr ? stored->get() : nullptr;
        } else {
            return stored;
        }
    }
    template <class T>
    T* get_if() {
        return const_cast<T*>(std::as_const(*this).get_if<T>());
    }
    template <class T>
    const T& as() const {
        return detail::unboxed(std::get<detail::stored_node<T>>(node));
    }
    template <class T>
    T& as() {
        return detail::unboxed(std::get<detail::stored_node<T>>(node));
    }
    // std::visit over the node, with the out-of-line kinds handed out as their node type.
    template <class Fn>
    decltype(auto) visit(Fn&& fn) const {
        return std::visit(
            [&](const auto& stored) -> decltype(auto) { return fn(detail::unboxed(stored)); },
            node);
    }
    template <class Fn>
    decltype(auto) visit(Fn&& fn) {
        return std::visit(
            [&](auto& stored) -> decltype(auto) { return fn(detail::unboxed(stored)); }, node);
    }

    friend bool operator==(const Expr&, const Expr&) = default;
};

namespace expr {
inline bool operator==(const Call& a, const Call& b) {
    return a.name == b.name && a.args == b.args;
}
}  // namespace expr

// Number of children of a node, in child order.
std::size_t child_count(const Expr& node);

// Calls fn(const Expr&) for each child in child order (the order in which the children
// stand in the formula text). Not recursive. The second form hands out the children
// for changing in place.
template <class Fn>
void for_each_child(const Expr& node, Fn&& fn);
template <class Fn>
void for_each_child(Expr& node, Fn&& fn);

// Looks through Parenthesized and ImplicitIntersection wrappers; true for the nodes that
// may be operands of the reference operators (":", ",", whitespace, "#").
bool is_reference_like(const Expr& node);

// True for the node kinds that denote a reference by their syntax alone, without a call
// or a name: references, table references, unions, intersections, spills, external
// references, sheet-qualified names and ranges between computed references.
bool is_reference_syntax(const Expr& node);

// Looks through Parenthesized wrappers only.
const Expr& without_parentheses(const Expr& node);

// A copy of the tree with every reference moved by `shift` (shifted_area), external
// references included: the tree that parsing the formula text of the cell `shift` away
// gives. Recursion is bounded by the depth the parser allows.
Expr shifted_expr(const Expr& node, ReferenceShift shift);

// ---------------------------------------------------------------------------------------
// Source positions

namespace detail {
struct SyntaxNodeRecord {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t pieces_offset = 0;
    std::uint32_t piece_count = 0;
    std::uint32_t children_offset = 0;  // into SyntaxStorage::child_indexes()
    std::uint32_t child_count = 0;
};

// One immutable block per parsed formula, shared by its SyntaxNode handles: this header
// of counts, followed in the same allocation by the arrays in the order of the accessors
// and then the text. Nothing in it has a destructor, so the block is freed whole. Every
// array element size is a multiple of 8 up to the child indexes, so each array starts
// right after the one before it, suitably aligned.
struct SyntaxStorage {
    std::uint64_t source_size = 0;
    std::uint32_t token_count = 0;
    std::uint32_t whitespace_count = 0;
    std::uint32_t node_count = 0;
    std::uint32_t piece_count = 0;
    std::uint32_t child_index_count = 0;

    std::span<const SourceSpan> token_spans() const {
        return {at<SourceSpan>(sizeof(SyntaxStorage)), token_count};
    }
    std::span<const SourceSpan> whitespace_spans() const {
        return {at<SourceSpan>(whitespace_offset()), whitespace_count};
    }
    std::span<const SyntaxNodeRecord> nodes() const {
        return {at<SyntaxNodeRecord>(nodes_offset()), node_count};
    }
    std::span<const ReferencePiece> pieces() const {
        return {at<ReferencePiece>(pieces_offset()), piece_count};
    }
    std::span<const std::uint32_t> child_indexes() const {
        return {at<std::uint32_t>(child_indexes_offset()), child_index_count};
    }
    std::string_view source() const { return {at<char>(source_offset()), source_size}; }

    std::size_t whitespace_offset() const {
        return sizeof(SyntaxStorage) + std::size_t{token_count} * sizeof(SourceSpan);
    }
    std::size_t nodes_offset() const {
        return whitespace_offset() + std::size_t{whitespace_count} * sizeof(SourceSpan);
    }
    std::size_t pieces_offset() const {
        return nodes_offset() + std::size_t{node_count} * sizeof(SyntaxNodeRecord);
    }
    std::size_t child_indexes_offset() const {
        return pieces_offset() + std::size_t{piece_count} * sizeof(ReferencePiece);
    }
    std::size_t source_offset() const {
        return child_indexes_offset() + std::size_t{child_index_count} * sizeof(std::uint32_t);
    }
    std::size_t total_bytes() const { return source_offset() + source_size; }

private:
    template <class T>
    const T* at(std::size_t offset) const {
        return reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(this) + offset);
    }
};
static_assert(std::is_trivially_destructible_v<SyntaxStorage> &&
              std::is_trivially_destructible_v<SyntaxNodeRecord> &&
              std::is_trivially_destructible_v<ReferencePiece> &&
              std::is_trivially_destructible_v<SourceSpan>);
static_assert(sizeof(SyntaxStorage) % 8 == 0 && sizeof(SourceSpan) % 8 == 0 &&
              sizeof(SyntaxNodeRecord) % 8 == 0 && sizeof(ReferencePiece) % 8 == 0 &&
              alignof(SyntaxNodeRecord) <= 8 && alignof(ReferencePiece) <= 8);
}  // namespace detail

// The source positions of one Expr node: its byte span, its reference pieces (offsets into
// the formula text) and one child per child of the Expr node, in the same order. A handle
// onto the formula's shared, immutable syntax storage: cheap to copy, never dangling.
class SyntaxNode {
public:
    SyntaxNode(std::shared_ptr<const detail::SyntaxStorage> storage, std::uint32_t index)
        : storage_(std::move(storage)), index_(index) {}

    std::uint64_t start() const { return record().start; }
    std::uint64_t end() const { return record().end; }
    SourceSpan span() const { return {record().start, record().end}; }
    std::span<const ReferencePiece> pieces() const {
        const auto& r = record();
        return storage_->pieces().subspan(r.pieces_offset, r.piece_count);
    }
    std::size_t child_count() const { return record().child_count; }
    SyntaxNode child(std::size_t i) const {
        return SyntaxNode(storage_, storage_->child_indexes()[record().children_offset + i]);
    }

private:
    friend struct ParsedFormula;
    const detail::SyntaxNodeRecord& record() const { return storage_->nodes()[index_]; }

    std::shared_ptr<const detail::SyntaxStorage> storage_;
    std::uint32_t index_;
};

// A successfully parsed formula. Copying it copies the tree and shares the positions.
struct ParsedFormula {
    Expr expr;
    SyntaxNode syntax;

    std::string_view source() const { return storage().source(); }
    std::span<const SourceSpan> token_spans() const { return storage().token_spans(); }
    std::span<const SourceSpan> whitespace_spans() const { return storage().whitespace_spans(); }
    // The shared storage behind `syntax`, for holding the text and positions alone.
    std::shared_ptr<const detail::SyntaxStorage> shared_storage() const { return syntax.storage_; }

    ParsedFormula(Expr root, std::shared_ptr<const detail::SyntaxStorage> storage,
                  std::uint32_t root_index)
        : expr(std::move(root)), syntax(std::move(storage), root_index) {}

private:
    // The root handle holds the formula's storage; every node handle shares it.
    const detail::SyntaxStorage& storage() const { return *syntax.storage_; }
};

// ---------------------------------------------------------------------------------------

namespace detail {
template <class Node, class Fn>
void visit_children(Node& node, Fn&& fn) {
    node.visit([&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::Union> || std::is_same_v<T, expr::Intersection> ||
                      std::is_same_v<T, expr::RangeExpr> || std::is_same_v<T, expr::Binary>) {
            fn(*n.left);
            fn(*n.right);
        } else if constexpr (std::is_same_v<T, expr::Spill> ||
                             std::is_same_v<T, expr::ImplicitIntersection> ||
                             std::is_same_v<T, expr::Unary>) {
            fn(*n.operand);
        } else if constexpr (std::is_same_v<T, expr::Parenthesized>) {
            fn(*n.inner);
        } else if constexpr (std::is_same_v<T, expr::Call>) {
            for (auto& a : n.args) fn(a);
        } else if constexpr (std::is_same_v<T, expr::Invoke>) {
            fn(*n.callee);
            for (auto& a : n.args) fn(a);
        } else if constexpr (std::is_same_v<T, expr::Array>) {
            for (auto& row : n.rows)
                for (auto& e : row) fn(e);
        }
    });
}
}  // namespace detail

template <class Fn>
void for_each_child(const Expr& node, Fn&& fn) {
    detail::visit_children(node, fn);
}

template <class Fn>
void for_each_child(Expr& node, Fn&& fn) {
    detail::visit_children(node, fn);
}

}  // namespace gridmint::calculation
