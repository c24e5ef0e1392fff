/*
 * Turns formula text into an expression tree and a compact block of positions that mirrors it.
 * parse_formula checks the size, has the text split into tokens in the thread's scratch lists, and
 * runs the Parser, whose parse_expression and parse_operand call each other by operator
 * precedence. Nodes go through finish, which appends a record once the children have theirs;
 * build_syntax_storage later recovers the child links from that order alone. Creating, unwrapping
 * or replacing a node must therefore keep records and tree in step. The Parser works directly on
 * the scratch lists, which must outlive it.
 */
#include "calculation/parser.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/lexer.hpp"
#include "calculation/structured_reference.hpp"

namespace gridmint::calculation {

namespace {

template <class T>
using Result = std::expected<T, FormulaSyntaxError>;

using Error = FormulaSyntaxErrorKind;

// A finished node with its span.
struct Node {
    Expr expr;
    // Offsets into the formula text; end is one past the last character.
    std::uint64_t start;
    std::uint64_t end;
};

// One record per finished node, in the order nodes are finished (children before their
// parent), so that each node's limits are checked without walking its subtree.
struct NodeRecord {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t size;   // nodes in the subtree, itself included
    std::uint32_t depth;  // a leaf has depth 1
    std::uint32_t child_count;
    // Where this node's pieces begin in the shared list. They are contiguous, because finish
    // appends them in one go.
    std::uint32_t pieces_offset;
    std::uint32_t piece_count;
};

// One end of an A1 reference as read from the tokens.
struct Endpoint {
    enum class Kind : std::uint8_t { Cell, Column, Row };
    // Decides which of the numbers below count: a Column leaves row at 0, a Row leaves column at
    // 0.
    Kind kind;
    std::uint32_t column = 0;
    std::uint32_t row = 0;
    bool column_absolute = false;
    bool row_absolute = false;
    std::uint64_t start;
    std::uint64_t end;

    // Meaningful for Kind::Cell only; try_parse_reference tests the kind before using it.
    CellRef cell() const { return {column, row, column_absolute, row_absolute}; }
};

struct AreaParse {
    ReferenceArea area;
    std::uint64_t start;
    std::uint64_t end;
};

// What a sheet prefix hands on to the reference or name after its "!".
struct SheetPrefix {
    std::string sheet;
    // Set when one quoted name holds a span of sheets, as in 'Jan:Mar'!A1. Spans written with two
    // separate names take the path of parse_three_d_reference instead.
    std::optional<std::string> last_sheet;
    bool sheet_quoted = false;
    std::vector<ReferencePiece> pieces;
    std::uint64_t start = 0;
};

// The caller already holds the first sheet's token. The pointer stays valid because the token list
// does not grow while parsing.
struct ThreeDSpan {
    const Token* last;  // the second sheet's token
};

constexpr bool is_ascii_letter(char c) {
    return base::ascii::is_letter(c);
}
constexpr bool is_digit(char c) {
    return base::ascii::is_digit(c);
}

std::optional<std::uint32_t> whole_row(double value) {
    // Written as a negated range test so that NaN fails too. 2.5 passes the range but fails the
    // floor comparison, and the cast is reached only with a whole number in range.
    if (!(value >= 1 && value <= kMaxRow) || std::floor(value) != value) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<BinaryOperator> binary_operator(TokenKind kind) {
    switch (kind) {
        case TokenKind::Plus:
            return BinaryOperator::Add;
        case TokenKind::Minus:
            return BinaryOperator::Subtract;
        case TokenKind::Star:
            return BinaryOperator::Multiply;
        case TokenKind::Slash:
            return BinaryOperator::Divide;
        case TokenKind::Caret:
            return BinaryOperator::Power;
        case TokenKind::Ampersand:
            return BinaryOperator::Concat;
        case TokenKind::Equal:
            return BinaryOperator::Eq;
        case TokenKind::NotEqual:
            return BinaryOperator::Ne;
        case TokenKind::Less:
            return BinaryOperator::Lt;
        case TokenKind::LessEqual:
            return BinaryOperator::Le;
        case TokenKind::Greater:
            return BinaryOperator::Gt;
        case TokenKind::GreaterEqual:
            return BinaryOperator::Ge;
        // No infix operator: the operator loop then stops and leaves the token to its caller,
        // which is how a ")" ends an inner expression.
        default:
            return std::nullopt;
    }
}

// Binding powers of the infix operators; the right operand binds one tighter, so every
// infix operator is left-associative (2^3^2 is (2^3)^2).
std::uint32_t binding_power(BinaryOperator op) {
    // In 2+3*4 the right operand of + is read with minimum 31; * has 40, so 3*4 is grouped first.
    // In 2-3-4 the second - has 30, below 31, so the inner call returns and 2-3 becomes the left
    // operand.
    switch (op) {
        case BinaryOperator::Eq:
        case BinaryOperator::Ne:
        case BinaryOperator::Lt:
        case BinaryOperator::Le:
        case BinaryOperator::Gt:
        case BinaryOperator::Ge:
            return 10;
        case BinaryOperator::Concat:
            return 20;
        case BinaryOperator::Add:
        case BinaryOperator::Subtract:
            return 30;
        case BinaryOperator::Multiply:
        case BinaryOperator::Divide:
            return 40;
        case BinaryOperator::Power:
            return 50;
    }
    return 0;
}

// A prefix sign reads its operand with minimum 61, above percent (60) and power (50) but below the
// reference operators. So -2^2 is (-2)^2 and -5% is (-5)%, while -A1:INDEX(B1:B9,2) negates the
// whole range.
constexpr std::uint32_t kPercentPower = 60;
constexpr std::uint32_t kPrefixOperandPower = 61;
constexpr std::uint32_t kUnionPower = 65;
constexpr std::uint32_t kIntersectionPower = 75;
constexpr std::uint32_t kRangePower = 80;

// The working lists of one parse. parse_formula keeps one set per thread between calls, so
// that parsing many formulas allocates them once instead of once per formula.
struct ParseScratch {
    TokenizedFormula lexed;
    std::vector<NodeRecord> records;
    std::vector<ReferencePiece> pieces;
    std::vector<std::uint32_t> roots;  // finished subtrees not yet given to a parent
    std::vector<Expr> arguments;       // the argument lists being read, innermost last
    // True while a lease holds these lists, so that a nested parse does not wipe the ones its
    // outer parse is still reading.
    bool in_use = false;

    // Empties the lists but keeps their capacity, which is what makes reuse cheap. in_use is left
    // alone because the lease calls this while it holds the lists.
    void clear() {
        lexed.tokens.clear();
        lexed.whitespace.clear();
        records.clear();
        pieces.clear();
        roots.clear();
        arguments.clear();
    }
};

// The thread's scratch lists, or fresh ones for a parse nested in another on the same
// thread. Lists that one large formula grew beyond the usual sizes are given back.
class ScratchLease {
public:
    ScratchLease() {
        thread_local ParseScratch shared;
        if (!shared.in_use) {
            shared.in_use = true;
            scratch_ = &shared;
        } else {
            // An engaged own_ is also the mark by which the destructor knows that the shared lists
            // were not taken.
            scratch_ = &own_.emplace();
        }
        scratch_->clear();
    }
    ~ScratchLease() {
        // The private lists die with the lease. Going on would clear in_use on behalf of the outer
        // lease, which still needs it set.
        if (own_) return;
        // A parse that failed inside an argument list leaves expressions on the stack; they are
        // destroyed here instead of lingering until the thread's next parse.
        scratch_->clear();
        release_if_large(scratch_->lexed.tokens);
        release_if_large(scratch_->lexed.whitespace);
        release_if_large(scratch_->records);
        release_if_large(scratch_->pieces);
        release_if_large(scratch_->roots);
        release_if_large(scratch_->arguments);
        scratch_->in_use = false;
    }
    // A copy would give the shared lists back twice, or point into the own_ of another lease.
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    ParseScratch& operator*() const { return *scratch_; }
    ParseScratch* operator->() const { return scratch_; }

private:
    template <class T>
    static void release_if_large(std::vector<T>& list) {
        // The threshold is 262144 bytes for each list separately, so roots, with entries of 4
        // bytes, keeps room for up to 65536 of them. Swapping with an empty vector frees the
        // memory, which clear() would not.
        constexpr std::size_t kKeptBytes = std::size_t{256} << 10;
        if (list.capacity() * sizeof(T) > kKeptBytes) std::vector<T>().swap(list);
    }

    // Points at the thread's shared lists or at own_.
    ParseScratch* scratch_;
    std::optional<ParseScratch> own_;
};

// Parses one formula and is then used up, since it moves text out of the tokens. The parse methods
// start at pos_ and return a finished node or the first error. A failed method may leave pos_
// advanced, so a caller with another reading to try must save pos_ and restore it.
class Parser {
public:
    // Keeps references to the scratch lists and the catalog, not copies. The nesting limit is the
    // smaller of the option and the parser's cap: an option of 1000 acts as 256, one of 100 stays
    // 100.
    Parser(std::string_view text, ParseScratch& scratch, const CalculationLimits& limits,
           const FunctionCatalogServices& catalog)
        : text_(text),
          tokens_(scratch.lexed.tokens),
          records_(scratch.records),
          pieces_(scratch.pieces),
          arguments_(scratch.arguments),
          length_(text.size()),
          nesting_limit_(std::min(limits.max_formula_nesting_depth, parser_nesting_depth_cap)),
          node_limit_(limits.max_formula_ast_nodes),
          catalog_(catalog) {}

    // One leading "+" is dropped from the tree but stays inside the root's span: +A1 yields a
    // plain reference starting at the plus. In ++A1 the second plus becomes a unary node.
    Result<Node> parse_formula_root() {
        std::optional<std::uint64_t> leading_plus;
        if (!tokens_.empty() && tokens_[0].kind == TokenKind::Plus) {
            leading_plus = tokens_[0].span.start;
            pos_ = 1;
        }
        auto root = parse_expression(0, true);
        if (!root) return root;
        // The operator loop stops quietly at a token it cannot use, so a leftover such as the ")"
        // in A1) has to be refused here.
        if (const Token* t = peek()) return fail(Error::UnexpectedToken, t->span);
        if (leading_plus) {
            root->start = *leading_plus;
            // The root's record was finished last, hence back(). Node and record must agree, as
            // the storage is built from the record and limit errors are placed by the node.
            records_.back().start = *leading_plus;
        }
        return root;
    }

private:
    // ---- tokens ------------------------------------------------------------------------

    const Token* peek(std::size_t ahead = 0) const {
        // Null past the last token; callers read that as the end of the text.
        std::size_t i = pos_ + ahead;
        return i < tokens_.size() ? &tokens_[i] : nullptr;
    }
    bool next_is(TokenKind kind, std::size_t ahead = 0) const {
        const Token* t = peek(ahead);
        return t && t->kind == kind;
    }
    // Has no bounds check: call it only after peek or next_is has shown that a token is there. The
    // reference stays valid after pos_ moves on.
    const Token& take() { return tokens_[pos_++]; }

    SourceSpan end_span() const { return {length_, length_}; }
    // The current token's span, or the empty span at the end of the text.
    SourceSpan here() const {
        const Token* t = peek();
        return t ? t->span : end_span();
    }

    static std::unexpected<FormulaSyntaxError> fail(Error kind, SourceSpan span) {
        return std::unexpected(FormulaSyntaxError::at(kind, span.start, span.end));
    }
    static std::unexpected<FormulaSyntaxError> fail(Error kind, std::uint64_t start,
                                                    std::uint64_t end) {
        return std::unexpected(FormulaSyntaxError::at(kind, start, end));
    }
    static std::unexpected<FormulaSyntaxError> fail_limit(CalculationLimitKind limit,
                                                          SourceSpan span) {
        return std::unexpected(FormulaSyntaxError::at_limit(limit, span.start, span.end));
    }

    // ---- node records ------------------------------------------------------------------

    // Checks the node limits, records the node and returns it with its span.
    Result<Node> finish(Expr expr, std::uint64_t start, std::uint64_t end,
                        std::span<const ReferencePiece> pieces = {}) {
        // Tested before the record is added: with a limit of 3, the fourth node is refused.
        if (records_.size() >= node_limit_)
            return fail_limit(CalculationLimitKind::FormulaAstNodes, {start, end});
        std::size_t children = child_count(expr);
        // Walks back over the children, last one first: a child's root record sits at the end of
        // its subtree, so stepping back by its size lands on the sibling before it. For
        // SUM(A1,B1+2) four records exist; the last is the + with size 3 and depth 2, then comes
        // A1 with size 1. The call gets size 5 and depth 3.
        std::size_t cursor = records_.size();
        std::uint32_t deepest = 0;
        std::uint64_t size = 1;
        for (std::size_t k = 0; k < children; ++k) {
            // Fewer records than the tree has children means that a parse method broke the record
            // order, which is a programming error and not bad input.
            if (cursor == 0) throw std::logic_error("syntax node records match the tree");
            const NodeRecord& child = records_[cursor - 1];
            deepest = std::max(deepest, child.depth);
            size = child.size > UINT64_MAX - size ? UINT64_MAX : size + child.size;
            cursor -= child.size;
        }
        std::uint64_t depth = std::uint64_t{deepest} + 1;
        // The recursion check in parse_expression does not cover this: 1+1+1 is built by the loop
        // without deeper recursion, yet each + puts the tree so far one level down, giving depth
        // 3.
        if (depth > nesting_limit_)
            return fail_limit(CalculationLimitKind::FormulaNestingDepth, {start, end});
        // The record goes in before its pieces, because its offset is the length of the pieces
        // list before they are appended.
        records_.push_back({start, end, size, static_cast<std::uint32_t>(depth),
                            static_cast<std::uint32_t>(children),
                            static_cast<std::uint32_t>(pieces_.size()),
                            static_cast<std::uint32_t>(pieces.size())});
        pieces_.insert(pieces_.end(), pieces.begin(), pieces.end());
        return Node{std::move(expr), start, end};
    }

    // Removes Parenthesized wrappers from the node just finished, with their records.
    void unwrap_parentheses(Node& node) {
        // Loops because wrappers can be stacked, as in ((A1)).
        while (auto* p = node.expr.get_if<expr::Parenthesized>()) {
            // The wrapper must be the last node finished. Its record is then at the end and that
            // of its single child directly before it.
            records_.pop_back();
            // Moved to a local first, since assigning to node.expr destroys the wrapper that owns
            // the inner expression.
            Expr inner = std::move(*p->inner);
            node.expr = std::move(inner);
            // The span shrinks to the inner node's, so the Spill made from (A1)# starts at the A
            // and not at the bracket.
            node.start = records_.back().start;
            node.end = records_.back().end;
        }
    }

    // ---- expressions -------------------------------------------------------------------

    struct RecursionGuard {
        // Counts the parse_expression calls now active; the destructor counts down on the early
        // error returns too.
        std::uint64_t& counter;
        explicit RecursionGuard(std::uint64_t& c) : counter(c) { ++counter; }
        ~RecursionGuard() { --counter; }
    };

    // Reads one operand, then folds in operators for as long as they bind at least as tightly as
    // minimum. The token that ends the loop is not taken, so the caller can judge it.
    // union_allowed says whether a comma here joins references or ends an argument or array
    // element.
    Result<Node> parse_expression(std::uint32_t minimum, bool union_allowed) {
        // Bounds the call stack while no node exists yet: a long run of "(" finishes nothing, so
        // finish could not stop it.
        if (recursion_ >= nesting_limit_)
            return fail_limit(CalculationLimitKind::FormulaNestingDepth, here());
        RecursionGuard guard(recursion_);

        auto left = parse_operand(union_allowed);
        if (!left) return left;
        while (const Token* t = peek()) {
            switch (t->kind) {
                // No minimum is tested, so # binds to the operand right before it: -A1# negates
                // the spill of A1.
                case TokenKind::Hash: {
                    SourceSpan hash = take().span;
                    unwrap_parentheses(*left);
                    // The second test refuses a spill of a spill, as in A1##.
                    if (!is_reference_like(left->expr) || left->expr.is<expr::Spill>())
                        return fail(Error::UnexpectedToken, hash);
                    left = finish(expr::Spill{std::move(left->expr)}, left->start, hash.end);
                    break;
                }
                case TokenKind::Percent: {
                    // True for the operand of a prefix sign, which is read with minimum 61; the
                    // percent then applies to the signed value.
                    if (minimum > kPercentPower) return left;
                    SourceSpan percent = take().span;
                    left = finish(expr::Unary{std::move(left->expr), UnaryOperator::PostfixPercent},
                                  left->start, percent.end);
                    break;
                }
                case TokenKind::LeftParen: {
                    // Otherwise the bracket stays untaken and the caller reports it, as for 5(2).
                    if (!is_invocable(left->expr)) return left;
                    take();
                    GRIDMINT_TRY_BIND(args, parse_argument_list());
                    // The callee was finished before the arguments, so its record stands ahead of
                    // theirs.
                    left = finish(expr::Invoke{std::move(left->expr), std::move(args->first)},
                                  left->start, args->second.end);
                    break;
                }
                case TokenKind::Colon:
                    if (minimum > kRangePower) return left;
                    left = parse_reference_operator<expr::RangeExpr>(
                        std::move(*left), kRangePower + 1, union_allowed);
                    break;
                case TokenKind::Intersect:
                    if (minimum > kIntersectionPower) return left;
                    left = parse_reference_operator<expr::Intersection>(
                        std::move(*left), kIntersectionPower + 1, union_allowed);
                    break;
                case TokenKind::Comma:
                    // With union_allowed false the comma is left to the list being read:
                    // SUM(A1,B1) has two arguments. Brackets allow unions again, so SUM((A1,B1))
                    // has one.
                    if (!union_allowed || minimum > kUnionPower) return left;
                    left = parse_reference_operator<expr::Union>(std::move(*left), kUnionPower + 1,
                                                                 union_allowed);
                    break;
                default: {
                    auto op = binary_operator(t->kind);
                    // An operator that binds too loosely goes back to the outer call, which holds
                    // the left operand it belongs to.
                    if (!op || binding_power(*op) < minimum) return left;
                    take();
                    // The flag is passed on, so that in SUM(1+A1,B1) the comma still ends the
                    // argument while the right operand of + is read.
                    auto right = parse_expression(binding_power(*op) + 1, union_allowed);
                    if (!right) return right;
                    left = finish(expr::Binary{std::move(left->expr), std::move(right->expr), *op},
                                  left->start, right->end);
                    break;
                }
            }
            // finish or an operator method may have put an error into left; it must be seen before
            // the next round reads left as a node.
            if (!left) return left;
        }
        return left;
    }

    // ":", whitespace and "," join reference-like operands only.
    template <class NodeType>
    Result<Node> parse_reference_operator(Node left, std::uint32_t right_minimum,
                                          bool union_allowed) {
        // Kept for the error below, which marks the operator and not the operand: in (A1,5) it
        // points at the comma. An error inside the right operand is reported first.
        SourceSpan op = take().span;
        auto right = parse_expression(right_minimum, union_allowed);
        if (!right) return right;
        if (!is_reference_like(left.expr) || !is_reference_like(right->expr))
            return fail(Error::UnexpectedToken, op);
        return finish(NodeType{std::move(left.expr), std::move(right->expr)}, left.start,
                      right->end);
    }

    // A "(" after the operand invokes it: a sheet-qualified name, a function value, an
    // external name, or a LAMBDA call, as in LAMBDA(x,x+1)(2).
    bool is_invocable(const Expr& node) const {
        // Looks through brackets without removing them, so (LAMBDA(x,x+1))(2) is an invocation
        // whose callee keeps its Parenthesized node.
        const Expr& inner = without_parentheses(node);
        switch (inner.kind()) {
            case ExprKind::QualifiedName:
            case ExprKind::FunctionValue:
                return true;
            case ExprKind::ExternalReference:
                // An external cell range or structured reference cannot be called, only a name
                // can.
                return std::holds_alternative<external_target::Name>(
                    *inner.as<expr::ExternalReference>().target);
            case ExprKind::Call:
                return catalog_.is_lambda_function(inner.as<expr::Call>().name);
            default:
                return false;
        }
    }

    // Reads one operand with its prefix signs; postfix operators are left to the loop in
    // parse_expression. An empty formula ends up here as well and gives UnexpectedEnd.
    Result<Node> parse_operand(bool union_allowed) {
        const Token* t = peek();
        if (!t) return fail(Error::UnexpectedEnd, end_span());
        switch (t->kind) {
            case TokenKind::At:
            case TokenKind::Plus:
            case TokenKind::Minus: {
                const Token& op = take();
                // Repeated signs recurse through here, so each sign of --A1 uses up one level of
                // the recursion limit.
                auto operand = parse_expression(kPrefixOperandPower, union_allowed);
                if (!operand) return operand;
                std::uint64_t start = op.span.start, end = operand->end;
                if (op.kind == TokenKind::At)
                    return finish(expr::ImplicitIntersection{std::move(operand->expr)}, start, end);
                UnaryOperator u =
                    op.kind == TokenKind::Plus ? UnaryOperator::UnaryPlus : UnaryOperator::Negate;
                return finish(expr::Unary{std::move(operand->expr), u}, start, end);
            }
            case TokenKind::Number:
                // Looks two tokens ahead to tell the row reference 3:5 or 3:$5 from a number. Read
                // as a literal, the 3 would be refused by the ":" operator.
                if (next_is(TokenKind::Colon, 1) &&
                    (next_is(TokenKind::Number, 2) || next_is(TokenKind::Dollar, 2)))
                    return parse_plain_reference();
                take();
                return finish(expr::NumberLiteral{t->value, t->exact}, t->span.start, t->span.end);
            case TokenKind::String: {
                const Token& s = take();
                // The string is moved out of the token, so nothing may read this token's text
                // again. The storage built later needs only the token's span. take() returns a
                // const reference, hence the access through pos_ - 1.
                return finish(expr::TextLiteral{std::move(tokens_[pos_ - 1].text)}, s.span.start,
                              s.span.end);
            }
            case TokenKind::Word:
                return parse_word();
            case TokenKind::QuotedName:
                return parse_quoted_sheet_prefix();
            case TokenKind::WorkbookPrefix:
                return parse_external_reference_unquoted();
            case TokenKind::Dollar:
                return parse_plain_reference();
            case TokenKind::BracketText: {
                take();
                auto parsed = parse_structured_reference(t->text);
                if (!parsed) return fail(Error::InvalidStructuredReference, t->span);
                // The pieces were located within the token's own text. For a token starting at 10,
                // a piece at 2 to 6 becomes 12 to 16.
                shift_pieces(parsed->pieces, t->span.start);
                return finish(std::move(parsed->reference), t->span.start, t->span.end,
                              parsed->pieces);
            }
            case TokenKind::Error:
                take();
                return finish(expr::ErrorLiteral{t->error}, t->span.start, t->span.end);
            case TokenKind::LeftParen: {
                SourceSpan open = take().span;
                // Brackets start afresh: minimum 0 and unions allowed, whatever the surrounding
                // expression permits.
                auto inner = parse_expression(0, true);
                if (!inner) return inner;
                if (!next_is(TokenKind::RightParen)) return fail(Error::UnexpectedToken, here());
                SourceSpan close = take().span;
                // The brackets stay in the tree and count towards both limits: ((1)) is three
                // nodes with depth 3.
                return finish(expr::Parenthesized{std::move(inner->expr)}, open.start, close.end);
            }
            case TokenKind::LeftBrace:
                return parse_array();
            // Reached by tokens that cannot begin an operand, such as the * in *2 or a closing
            // bracket.
            default:
                return fail(Error::UnexpectedToken, t->span);
        }
    }

    // The order of the tests settles what a word means: sheet prefix, sheet span, function value,
    // call, reference, and last a logical value or name. An earlier reading wins, so moving a test
    // changes how formulas parse.
    Result<Node> parse_word() {
        const Token& w = *peek();
        if (next_is(TokenKind::Bang, 1)) {
            pos_ += 2;
            SheetPrefix prefix{w.text,
                               std::nullopt,
                               false,
                               {sheet_piece(w.span, ReferencePieceRole::SheetName)},
                               w.span.start};
            return parse_after_sheet_prefix(std::move(prefix));
        }
        // Must precede the reference test, or A1:B2!C3 would be read as the block A1:B2 with a
        // stray "!" after it.
        if (auto span = peek_three_d_span()) return parse_three_d_reference(w, false, *span);
        // Every eta-lambda word begins with an underscore ("_xleta.", "_xlfn._xleta.", ...).
        if (!w.text.empty() && w.text[0] == '_') {
            if (auto name = catalog_.resolve_eta_lambda_name(w.text)) {
                take();
                return finish(expr::FunctionValue{*name}, w.span.start, w.span.end);
            }
        }
        // Must precede the reference test because some function names look like cells: LOG10(100)
        // is a call, though LOG10 alone is a cell.
        if (next_is(TokenKind::LeftParen, 1)) return parse_call();
        // A failed try can have taken several tokens, for instance the whole of A:3, before it
        // gives up.
        std::size_t save = pos_;
        if (auto area = try_parse_reference()) {
            ReferencePiece cell =
                sheet_piece({area->start, area->end}, ReferencePieceRole::CellText);
            return finish(expr::Reference{std::nullopt, std::nullopt, false, std::move(area->area)},
                          area->start, area->end, std::span(&cell, 1));
        }
        pos_ = save;  // A, R1C1, XFE1 and A1048577 are names, not errors
        take();
        // The two words differ in length, so four characters mean TRUE.
        if (base::ascii::equal_ignore_case(w.text, "TRUE") ||
            base::ascii::equal_ignore_case(w.text, "FALSE"))
            return finish(expr::LogicalLiteral{w.text.size() == 4}, w.span.start, w.span.end);
        ReferencePiece name = sheet_piece(w.span, ReferencePieceRole::NameText);
        return finish(expr::Name{w.text}, w.span.start, w.span.end, std::span(&name, 1));
    }

    // Two function spellings become the nodes of their operators: _xlfn.SINGLE(x) gives the same
    // kind of node as @x, and _xlfn.ANCHORARRAY(x) the same as x#. With any other number of
    // arguments they remain ordinary calls.
    Result<Node> parse_call() {
        const Token& w = take();
        take();  // "("
        GRIDMINT_TRY_BIND(args, parse_argument_list());
        auto& [arguments, close] = *args;
        if (arguments.size() == 1 && base::ascii::equal_ignore_case(w.text, "_xlfn.single")) {
            // The zero span is not used: only the expression and its records go into the new node.
            Node argument{std::move(arguments[0]), 0, 0};
            unwrap_parentheses(argument);
            return finish(expr::ImplicitIntersection{std::move(argument.expr)}, w.span.start,
                          close.end);
        }
        if (arguments.size() == 1 && base::ascii::equal_ignore_case(w.text, "_xlfn.anchorarray")) {
            Node argument{std::move(arguments[0]), 0, 0};
            unwrap_parentheses(argument);
            // The same rule as for the # operator, but the error marks the function's name.
            if (argument.expr.is<expr::Spill>() || !is_reference_like(argument.expr))
                return fail(Error::UnexpectedToken, w.span);
            return finish(expr::Spill{std::move(argument.expr)}, w.span.start, close.end);
        }
        // Has to run between the arguments and finish: it expects the last argument's record at
        // the very end of the list, where the call's own record is about to go.
        pass_function_values(w.text, arguments);
        expr::CallTarget target = catalog_.bind_call(w.text);
        return finish(expr::Call{w.text, std::move(arguments), target}, w.span.start, close.end);
    }

    // A bare function name in a LAMBDA position becomes a function value:
    // GROUPBY(A1:A9,B1:B9,SUM) passes SUM itself. Its record keeps no name piece.
    void pass_function_values(std::string_view function, std::vector<Expr>& arguments) {
        std::size_t n = arguments.size();
        std::size_t cursor = records_.size();  // the arguments' records are the last ones
        // Goes from the last argument to the first, since only the end of the records is known.
        // With nothing recorded before GROUPBY(A1:A9,B1:B9,SUM), cursor starts at 3 and the roots
        // found are 2 for SUM, then 1, then 0.
        for (std::size_t k = n; k-- > 0;) {
            std::size_t root = cursor - 1;
            cursor -= records_[root].size;
            Expr* node = &arguments[k];
            std::size_t record = root;
            // (SUM) counts as SUM. The wrappers stay in place and only the name inside them is
            // replaced.
            while (auto* p = node->get_if<expr::Parenthesized>()) {
                node = p->inner.get();
                --record;  // the only child of a wrapper is the record just before it
            }
            const auto* name = node->get_if<expr::Name>();
            if (!name || !catalog_.argument_is_lambda(function, k, n)) continue;
            if (auto callable = catalog_.eta_callable_name(name->name)) {
                *node = expr::FunctionValue{*callable};
                // The name's pieces stay in the shared list, but no record points at them any
                // more. Both node kinds are leaves, so sizes and depths remain right.
                records_[record].piece_count = 0;
            }
        }
    }

    // The arguments read onto the shared stack since `base`, moved into a list of their own
    // (allocated once at its final size) and taken off the stack.
    std::vector<Expr> take_arguments(std::size_t base) {
        std::vector<Expr> args;
        args.reserve(arguments_.size() - base);
        for (std::size_t k = base; k < arguments_.size(); ++k)
            args.push_back(std::move(arguments_[k]));
        // Cuts the stack back to base, leaving the unfinished lists of the enclosing calls
        // untouched below it.
        arguments_.erase(arguments_.begin() + static_cast<std::ptrdiff_t>(base), arguments_.end());
        return args;
    }

    // After the "(" of a call or an invocation: the arguments and the span of the ")".
    // Nested lists are read on the same stack above this one's arguments.
    Result<std::pair<std::vector<Expr>, SourceSpan>> parse_argument_list() {
        // Marks where this list starts on the stack. In SUM(1,MAX(2,3)) the inner list has base 1,
        // so it takes 2 and 3 and leaves the 1 for SUM.
        const std::size_t base = arguments_.size();
        // F() has no arguments at all, not one omitted argument.
        if (next_is(TokenKind::RightParen)) return std::pair{std::vector<Expr>{}, take().span};
        bool after_comma = false;
        for (;;) {
            const Token* t = peek();
            // A comma where an argument should begin stands for an omitted one: F(,1) has two
            // arguments. Having no text of its own, the omitted node borrows the span of the
            // comma.
            if (t && t->kind == TokenKind::Comma) {
                GRIDMINT_TRY_BIND(omitted, finish(expr::Omitted{}, t->span.start, t->span.end));
                take();
                arguments_.push_back(std::move(omitted->expr));
                after_comma = true;
                continue;
            }
            // A ")" straight after a comma closes the list with one more omitted argument, so
            // F(1,) has two.
            if (t && t->kind == TokenKind::RightParen && after_comma) {
                GRIDMINT_TRY_BIND(omitted, finish(expr::Omitted{}, t->span.start, t->span.end));
                take();
                arguments_.push_back(std::move(omitted->expr));
                return std::pair{take_arguments(base), t->span};
            }
            // Unions are off, so the comma after the argument comes back here as a separator.
            GRIDMINT_TRY_BIND(argument, parse_expression(0, false));
            arguments_.push_back(std::move(argument->expr));
            const Token* next = peek();
            if (!next) return fail(Error::UnexpectedToken, end_span());
            if (next->kind == TokenKind::Comma) {
                take();
                after_comma = true;
                continue;
            }
            if (next->kind == TokenKind::RightParen) {
                SourceSpan close = take().span;
                return std::pair{take_arguments(base), close};
            }
            return fail(Error::UnexpectedToken, next->span);
        }
    }

    Result<Node> parse_array() {
        SourceSpan open = take().span;
        // Starts with one row so that rows.back() is valid. Each round demands an element, so no
        // row stays empty: {} and {1;} both fail. {1,2;3,4} gives the rows 1,2 and 3,4.
        std::vector<std::vector<Expr>> rows(1);
        for (;;) {
            auto element = parse_expression(0, false);
            if (!element) return element;
            rows.back().push_back(std::move(element->expr));
            const Token* next = peek();
            if (!next) return fail(Error::UnexpectedToken, end_span());
            switch (next->kind) {
                case TokenKind::Comma:
                    take();
                    break;
                case TokenKind::Semicolon:
                    take();
                    rows.emplace_back();
                    break;
                case TokenKind::RightBrace: {
                    SourceSpan close = take().span;
                    return finish(expr::Array{std::move(rows)}, open.start, close.end);
                }
                default:
                    return fail(Error::UnexpectedToken, next->span);
            }
        }
    }

    // ---- A1 references -----------------------------------------------------------------

    Result<Endpoint> parse_reference_endpoint() {
        // A leading "$" belongs to whatever follows it: the row in $3, the column in $A1. A "$"
        // before the row of a cell is handled separately further down.
        bool dollar = false;
        std::uint64_t start = 0;
        if (next_is(TokenKind::Dollar)) {
            start = take().span.start;
            dollar = true;
        }
        const Token* t = peek();
        if (!t) return fail(Error::InvalidReference, end_span());
        if (!dollar) start = t->span.start;
        if (t->kind == TokenKind::Number) {
            auto row = whole_row(t->value);
            if (!row) return fail(Error::InvalidReference, t->span);
            take();
            return Endpoint{Endpoint::Kind::Row, 0, *row, false, dollar, start, t->span.end};
        }
        if (t->kind != TokenKind::Word) return fail(Error::InvalidReference, t->span);
        std::string_view word = t->text;
        // Splits the word into leading letters and the rest, which must be digits only: A1 gives A
        // and 1, while R1C1 leaves 1C1 and fails.
        std::size_t letters = 0;
        while (letters < word.size() && is_ascii_letter(word[letters])) ++letters;
        std::string_view digits = word.substr(letters);
        if (letters == 0 || !std::all_of(digits.begin(), digits.end(), is_digit))
            return fail(Error::InvalidReference, t->span);
        auto column = column_from_letters(word.substr(0, letters));
        if (!column) return fail(Error::InvalidReference, t->span);
        if (!digits.empty()) {
            std::uint64_t row = 0;
            // Clamped to one past the last row at each digit, so that a very long digit string
            // cannot overflow; once past the limit, the value stays past it.
            for (char c : digits)
                row = std::min<std::uint64_t>(row * 10 + static_cast<std::uint64_t>(c - '0'),
                                              kMaxRow + 1);
            // A0 is refused here, while leading zeros are accepted: A01 is row 1.
            if (row < 1 || row > kMaxRow) return fail(Error::InvalidReference, t->span);
            take();
            return Endpoint{Endpoint::Kind::Cell,
                            *column,
                            static_cast<std::uint32_t>(row),
                            dollar,
                            false,
                            start,
                            t->span.end};
        }
        take();
        // The form A$1 arrives as three tokens: word, dollar, number. Both followers are tested
        // before either is taken, so a "$" without a number stays where it is.
        if (next_is(TokenKind::Dollar) && next_is(TokenKind::Number, 1)) {
            take();
            const Token& number = take();
            auto row = whole_row(number.value);
            if (!row) return fail(Error::InvalidReference, number.span);
            return Endpoint{Endpoint::Kind::Cell, *column, *row, dollar, true, start,
                            number.span.end};
        }
        // Letters alone are just half of a reference; try_parse_reference insists on a second
        // column after ":".
        return Endpoint{Endpoint::Kind::Column, *column, 0, dollar, false, start, t->span.end};
    }

    // One A1 reference: an endpoint, or two joined by ":". When the second endpoint of a
    // cell does not fit, the ":" is left to the operator loop (A1:B gives a range of A1
    // and the name B).
    Result<AreaParse> try_parse_reference() {
        GRIDMINT_TRY_BIND(first, parse_reference_endpoint());
        const Endpoint& a = *first;
        bool is_cell = a.kind == Endpoint::Kind::Cell;
        if (next_is(TokenKind::Colon)) {
            std::size_t colon = pos_;
            take();
            auto second = parse_reference_endpoint();
            if (!second) {
                // Unlike a cell, a lone column or row is no reference, so there is no shorter
                // reading to fall back on.
                if (!is_cell) return std::unexpected(second.error());
                // Goes back to the colon: in A1:INDEX(B1:B9,2) the cell is returned alone and the
                // operator loop joins it to the call.
                pos_ = colon;
                return AreaParse{reference_area::Cell{a.cell()}, a.start, a.end};
            }
            const Endpoint& b = *second;
            if (is_cell) {
                if (b.kind == Endpoint::Kind::Cell)
                    return AreaParse{reference_area::CellBlock{a.cell(), b.cell()}, a.start, b.end};
                // The second end was read well but is a bare column or row, which cannot close a
                // block that starts with a cell.
                pos_ = colon;
                return AreaParse{reference_area::Cell{a.cell()}, a.start, a.end};
            }
            // A:3 and A:B2 end here. parse_word drops this error and tries the word as a name,
            // whereas parse_plain_reference reports it.
            if (a.kind != b.kind) return fail(Error::MismatchedRange, a.start, b.end);
            // The ends are kept in the order written: C:A is not turned into A:C here.
            if (a.kind == Endpoint::Kind::Column)
                return AreaParse{reference_area::Columns{a.column, a.column_absolute, b.column,
                                                         b.column_absolute},
                                 a.start, b.end};
            return AreaParse{reference_area::Rows{a.row, a.row_absolute, b.row, b.row_absolute},
                             a.start, b.end};
        }
        if (is_cell) return AreaParse{reference_area::Cell{a.cell()}, a.start, a.end};
        return fail(Error::InvalidReference, here());  // a column or row needs a second end
    }

    // A reference without a sheet that starts with "$" or a row number: its failure stands.
    Result<Node> parse_plain_reference() {
        GRIDMINT_TRY_BIND(area, try_parse_reference());
        ReferencePiece cell = sheet_piece({area->start, area->end}, ReferencePieceRole::CellText);
        return finish(expr::Reference{std::nullopt, std::nullopt, false, std::move(area->area)},
                      area->start, area->end, std::span(&cell, 1));
    }

    // ---- sheet prefixes ----------------------------------------------------------------

    static ReferencePiece sheet_piece(SourceSpan span, ReferencePieceRole role) {
        return {span.start, span.end, role, 0, 0};
    }

    static void shift_pieces(std::vector<ReferencePiece>& pieces, std::uint64_t offset) {
        for (auto& p : pieces) {
            p.start += offset;
            p.end += offset;
        }
    }

    // The span of a quoted name without its apostrophes.
    SourceSpan inside_quotes(SourceSpan span) const {
        // The start < end tests keep an empty or one-character span from being cut past its own
        // end. 'Q1' at 0 to 4 becomes 1 to 3.
        std::uint64_t start = span.start, end = span.end;
        if (start < end && text_[start] == '\'') ++start;
        if (start < end && text_[end - 1] == '\'') --end;
        return {start, end};
    }

    // Sheet pieces of a quoted prefix: split at the first ":" of the text as written.
    std::vector<ReferencePiece> quoted_sheet_pieces(SourceSpan span, ReferencePieceRole first_role,
                                                    ReferencePieceRole last_role) const {
        SourceSpan inner = inside_quotes(span);
        std::string_view written = text_.substr(inner.start, inner.end - inner.start);
        // For 'Jan:Mar' at 0 to 9 the inner span is 1 to 8 and the colon is at index 3, which
        // gives the pieces 1 to 4 and 5 to 8.
        std::size_t colon = written.find(':');
        if (colon == std::string_view::npos) return {sheet_piece(inner, first_role)};
        return {sheet_piece({inner.start, inner.start + colon}, first_role),
                sheet_piece({inner.start + colon + 1, inner.end}, last_role)};
    }

    // With a Word or QuotedName current: are the next tokens ":", a sheet and "!"?
    std::optional<ThreeDSpan> peek_three_d_span() const {
        if (!next_is(TokenKind::Colon, 1) || !next_is(TokenKind::Bang, 3)) return std::nullopt;
        // Cannot be null, because the token after it has just been found.
        const Token* s = peek(2);
        if (s->kind != TokenKind::Word && s->kind != TokenKind::QuotedName) return std::nullopt;
        return ThreeDSpan{s};
    }

    // Sheet1:Sheet3!A1 and 'Q1':'Q4'!A1. Only a reference may follow a span written so.
    Result<Node> parse_three_d_reference(const Token& first, bool first_quoted, ThreeDSpan span) {
        // Skips the first sheet, the ":", the second sheet and the "!". No position is saved, as a
        // failure after this point is final.
        pos_ += 4;
        GRIDMINT_TRY_BIND(area, try_parse_reference());
        const Token& last = *span.last;
        bool last_quoted = last.kind == TokenKind::QuotedName;
        std::vector<ReferencePiece> pieces;
        // A quoted first sheet is one piece here, even when its text holds a ":".
        pieces.push_back(sheet_piece(first_quoted ? inside_quotes(first.span) : first.span,
                                     ReferencePieceRole::SheetName));
        pieces.push_back(sheet_piece(last_quoted ? inside_quotes(last.span) : last.span,
                                     ReferencePieceRole::LastSheetName));
        pieces.push_back(sheet_piece({area->start, area->end}, ReferencePieceRole::CellText));
        return finish(expr::Reference{first.text, last.text, first_quoted || last_quoted,
                                      std::move(area->area)},
                      first.span.start, area->end, pieces);
    }

    Result<Node> parse_quoted_sheet_prefix() {
        const Token& t = *peek();
        if (auto span = peek_three_d_span()) return parse_three_d_reference(t, true, *span);
        if (!next_is(TokenKind::Bang, 1)) {
            // A quoted name can only be a sheet prefix, so the error is placed on whatever stands
            // where a "!" should be, or at the end of the text.
            pos_ += 1;
            return fail(Error::UnexpectedToken, here());
        }
        pos_ += 2;
        std::string_view q = t.text;
        // A "]" inside the quotes means that a workbook is named there too.
        if (q.find(']') != std::string_view::npos) return parse_external_reference_quoted(t);
        SheetPrefix prefix;
        // 'Jan:Mar'!A1 gives sheet Jan and last_sheet Mar, split at the first colon just as
        // quoted_sheet_pieces splits the written text.
        std::size_t colon = q.find(':');
        if (colon != std::string_view::npos) {
            prefix.sheet = std::string(q.substr(0, colon));
            prefix.last_sheet = std::string(q.substr(colon + 1));
        } else {
            prefix.sheet = std::string(q);
        }
        prefix.sheet_quoted = true;
        prefix.pieces = quoted_sheet_pieces(t.span, ReferencePieceRole::SheetName,
                                            ReferencePieceRole::LastSheetName);
        prefix.start = t.span.start;
        return parse_after_sheet_prefix(std::move(prefix));
    }

    // What follows "Sheet!": a reference, or else a sheet-qualified name.
    Result<Node> parse_after_sheet_prefix(SheetPrefix prefix) {
        std::size_t save = pos_;
        if (auto area = try_parse_reference()) {
            prefix.pieces.push_back(
                sheet_piece({area->start, area->end}, ReferencePieceRole::CellText));
            return finish(expr::Reference{std::move(prefix.sheet), std::move(prefix.last_sheet),
                                          prefix.sheet_quoted, std::move(area->area)},
                          prefix.start, area->end, prefix.pieces);
        }
        pos_ = save;
        const Token* t = peek();
        // Sheet1!#REF! is a reference whose cells were deleted, as the desktop program
        // writes it: the error itself.
        if (t && t->kind == TokenKind::Error && t->error == CalculationErrorKind::Ref) {
            take();
            // The sheet is dropped from the node and its pieces are not handed on, but the span
            // still covers the prefix.
            return finish(expr::ErrorLiteral{t->error}, prefix.start, t->span.end);
        }
        if (!t || t->kind != TokenKind::Word) return fail(Error::InvalidReference, here());
        take();
        prefix.pieces.push_back(sheet_piece(t->span, ReferencePieceRole::NameText));
        // A "(" after the name is left to the operator loop, which makes an Invoke with this node
        // as the callee.
        return finish(expr::QualifiedName{std::move(prefix.sheet), std::move(prefix.last_sheet),
                                          prefix.sheet_quoted, t->text},
                      prefix.start, t->span.end, prefix.pieces);
    }

    // ---- external references -----------------------------------------------------------

    // [1]Sheet1!A1, [Book.xlsx]S1:S3!A1, [Book.xlsx]'My Sheet'!A1, [1]!Rate.
    Result<Node> parse_external_reference_unquoted() {
        const Token& prefix = take();
        // The empty Name is a placeholder; parse_external_target replaces it on each path that
        // succeeds.
        expr::ExternalReference node{ExternalTarget{external_target::Name{}},
                                     prefix.text,
                                     std::nullopt,
                                     std::nullopt,
                                     false,
                                     false};
        std::vector<ReferencePiece> pieces{
            sheet_piece(prefix.span, ReferencePieceRole::WorkbookName)};
        const Token* t = peek();
        if (t && t->kind == TokenKind::Word && next_is(TokenKind::Colon, 1) &&
            next_is(TokenKind::Word, 2) && next_is(TokenKind::Bang, 3)) {
            const Token& last = *peek(2);
            node.first_sheet = t->text;
            node.last_sheet = last.text;
            pieces.push_back(sheet_piece(t->span, ReferencePieceRole::ExternalSheetName));
            pieces.push_back(sheet_piece(last.span, ReferencePieceRole::ExternalLastSheetName));
            // Each branch stops with the "!" as the current token, so that one test below serves
            // them all.
            pos_ += 3;
        } else if (t && t->kind == TokenKind::QuotedName && next_is(TokenKind::Bang, 1)) {
            std::string_view q = t->text;
            std::size_t colon = q.find(':');
            if (colon != std::string_view::npos) {
                node.first_sheet = std::string(q.substr(0, colon));
                node.last_sheet = std::string(q.substr(colon + 1));
            } else {
                node.first_sheet = t->text;
            }
            node.sheet_quoted = true;
            auto sheets = quoted_sheet_pieces(t->span, ReferencePieceRole::ExternalSheetName,
                                              ReferencePieceRole::ExternalLastSheetName);
            pieces.insert(pieces.end(), sheets.begin(), sheets.end());
            pos_ += 1;
        } else if (t && t->kind == TokenKind::Word && next_is(TokenKind::Bang, 1)) {
            node.first_sheet = t->text;
            pieces.push_back(sheet_piece(t->span, ReferencePieceRole::ExternalSheetName));
            pos_ += 1;
        }
        // [1]!Rate matches none of the branches and arrives here directly, with no sheet set.
        if (!next_is(TokenKind::Bang)) return fail(Error::UnexpectedToken, here());
        take();
        return parse_external_target(std::move(node), std::move(pieces), prefix.span.start);
    }

    // '[Book.xlsx]My Sheet'!A1: workbook and sheets inside one quoted name; "!" taken.
    Result<Node> parse_external_reference_quoted(const Token& quoted) {
        std::string_view q = quoted.text;
        // Always found, since the caller comes here only when the text holds a "]". Everything up
        // to and including it is the workbook, so text before the "[", such as a folder path,
        // belongs to it too.
        std::size_t close = q.find(']');
        expr::ExternalReference node{ExternalTarget{external_target::Name{}},
                                     std::string(q.substr(0, close + 1)),
                                     std::nullopt,
                                     std::nullopt,
                                     false,
                                     true};
        std::string_view rest = q.substr(close + 1);
        // '[Book.xlsx]'!Rate has nothing after the bracket: the name belongs to the workbook and
        // both sheets stay unset.
        if (!rest.empty()) {
            std::size_t colon = rest.find(':');
            // Without a colon the count is npos, and substr then yields the whole rest.
            node.first_sheet = std::string(rest.substr(0, colon));
            if (colon != std::string_view::npos)
                node.last_sheet = std::string(rest.substr(colon + 1));
            node.sheet_quoted = true;
        }
        // Pieces are located in the text as written, where doubled apostrophes still stand.
        SourceSpan inner = inside_quotes(quoted.span);
        std::string_view written = text_.substr(inner.start, inner.end - inner.start);
        std::size_t written_close = written.find(']');
        // For '[B.xlsx]S1'!A1 at offset 0, inner starts at 1 and the "]" is at index 7, so the
        // sheets start at 9. The workbook piece is 1 to 9 and the sheet piece 9 to 11.
        std::uint64_t sheets_start = inner.start + written_close + 1;
        std::vector<ReferencePiece> pieces{
            sheet_piece({inner.start, sheets_start}, ReferencePieceRole::WorkbookName)};
        if (sheets_start < inner.end) {
            std::string_view sheets = written.substr(written_close + 1);
            std::size_t colon = sheets.find(':');
            if (colon == std::string_view::npos) {
                pieces.push_back(
                    sheet_piece({sheets_start, inner.end}, ReferencePieceRole::ExternalSheetName));
            } else {
                pieces.push_back(sheet_piece({sheets_start, sheets_start + colon},
                                             ReferencePieceRole::ExternalSheetName));
                pieces.push_back(sheet_piece({sheets_start + colon + 1, inner.end},
                                             ReferencePieceRole::ExternalLastSheetName));
            }
        }
        return parse_external_target(std::move(node), std::move(pieces), quoted.span.start);
    }

    // The reference, name or structured reference after the "!" of an external prefix.
    Result<Node> parse_external_target(expr::ExternalReference node,
                                       std::vector<ReferencePiece> pieces, std::uint64_t start) {
        // The reference is tried first, so a word that reads as a cell is taken as one; the
        // attempts below need the position it started from.
        std::size_t save = pos_;
        if (auto area = try_parse_reference()) {
            pieces.push_back(sheet_piece({area->start, area->end}, ReferencePieceRole::CellText));
            *node.target = external_target::Reference{std::move(area->area)};
            return finish(std::move(node), start, area->end, pieces);
        }
        pos_ = save;
        const Token* t = peek();
        if (t && t->kind == TokenKind::BracketText) {
            auto parsed = parse_structured_reference(t->text);
            if (!parsed) return fail(Error::InvalidStructuredReference, t->span);
            // The table must be named, as no surrounding table can supply it in another workbook.
            if (!parsed->reference.table) return fail(Error::InvalidExternalReference, t->span);
            take();
            shift_pieces(parsed->pieces, t->span.start);
            pieces.insert(pieces.end(), parsed->pieces.begin(), parsed->pieces.end());
            *node.target = std::move(parsed->reference);
            return finish(std::move(node), start, t->span.end, pieces);
        }
        if (t && t->kind == TokenKind::Word) {
            take();
            pieces.push_back(sheet_piece(t->span, ReferencePieceRole::NameText));
            *node.target = external_target::Name{t->text};
            return finish(std::move(node), start, t->span.end, pieces);
        }
        return fail(Error::InvalidExternalReference, here());
    }

    std::string_view text_;
    // Not const, because parse_operand moves the text out of string tokens.
    std::vector<Token>& tokens_;
    std::vector<NodeRecord>& records_;
    std::vector<ReferencePiece>& pieces_;
    std::vector<Expr>& arguments_;
    // Index of the next token not yet taken.
    std::size_t pos_ = 0;
    std::uint64_t length_;
    std::uint64_t recursion_ = 0;
    std::uint64_t nesting_limit_;
    std::uint64_t node_limit_;
    // Decides which words are LAMBDA or function values, which argument positions take a function,
    // and what a call is bound to.
    const FunctionCatalogServices& catalog_;
};

template <class T>
T* array_at(std::byte* block, std::size_t offset) {
    // The offset must be a multiple of T's alignment; the header's offset functions have to
    // guarantee that.
    return reinterpret_cast<T*>(block + offset);
}

// Lays the token and whitespace spans, the post-order node records, the pieces and the
// text out as the shared syntax storage, all in one allocation (a formula's positions
// cost one allocation and one free). Each record's children are the subtrees finished
// just before it, found with a stack of subtree roots.
std::shared_ptr<const detail::SyntaxStorage> build_syntax_storage(std::string_view text,
                                                                  ParseScratch& scratch) {
    const std::vector<Token>& tokens = scratch.lexed.tokens;
    const std::vector<SourceSpan>& whitespace = scratch.lexed.whitespace;
    const std::vector<NodeRecord>& records = scratch.records;
    const std::vector<ReferencePiece>& pieces = scratch.pieces;
    // Filled in first, because the block's size and the offsets of its arrays are worked out from
    // these counts. The last record is the root.
    const detail::SyntaxStorage header{
        text.size(),
        static_cast<std::uint32_t>(tokens.size()),
        static_cast<std::uint32_t>(whitespace.size()),
        static_cast<std::uint32_t>(records.size()),
        static_cast<std::uint32_t>(pieces.size()),
        static_cast<std::uint32_t>(records.empty() ? 0 : records.size() - 1)};

    using Unit = std::uint64_t;  // the strictest alignment of the arrays
    // Rounds up to whole units: 20 bytes need (20 + 7) / 8 = 3 units. The memory starts
    // uninitialized, so each array below has to be constructed in full.
    auto owner = std::make_shared_for_overwrite<Unit[]>((header.total_bytes() + sizeof(Unit) - 1) /
                                                        sizeof(Unit));
    auto* block = reinterpret_cast<std::byte*>(owner.get());
    const auto* storage = ::new (block) detail::SyntaxStorage(header);

    auto* token_spans = array_at<SourceSpan>(block, sizeof(detail::SyntaxStorage));
    // Copies just the spans; the tokens' text and values are not kept.
    for (std::size_t k = 0; k < tokens.size(); ++k)
        ::new (token_spans + k) SourceSpan(tokens[k].span);
    std::uninitialized_copy(whitespace.begin(), whitespace.end(),
                            array_at<SourceSpan>(block, header.whitespace_offset()));
    std::uninitialized_copy(pieces.begin(), pieces.end(),
                            array_at<ReferencePiece>(block, header.pieces_offset()));
    std::uninitialized_copy(text.begin(), text.end(),
                            array_at<char>(block, header.source_offset()));

    auto* nodes = array_at<detail::SyntaxNodeRecord>(block, header.nodes_offset());
    auto* children = array_at<std::uint32_t>(block, header.child_indexes_offset());
    // Holds the indexes of subtrees still without a parent. For SUM(A1,B1+2) the records are A1,
    // B1, 2, + and SUM. Three leaves give 0 1 2, the + takes 1 and 2 and leaves 0 3, and SUM takes
    // those and leaves 4. The child list then reads 1 2 0 3.
    std::vector<std::uint32_t>& roots = scratch.roots;
    std::uint32_t next_child_slot = 0;
    for (std::uint32_t i = 0; i < records.size(); ++i) {
        const NodeRecord& r = records[i];
        if (roots.size() < r.child_count)
            throw std::logic_error("syntax node records match the tree");
        std::uint32_t offset = next_child_slot;
        // Copied before the stack is cut, and from the bottom up, so the children stay in
        // left-to-right order.
        std::uninitialized_copy(roots.end() - r.child_count, roots.end(), children + offset);
        next_child_slot += r.child_count;
        roots.resize(roots.size() - r.child_count);
        roots.push_back(i);
        ::new (nodes + i) detail::SyntaxNodeRecord{r.start,       r.end,  r.pieces_offset,
                                                   r.piece_count, offset, r.child_count};
    }
    // Anything but the one root left over means that records and tree have drifted apart; an empty
    // record list is caught here too.
    if (roots.size() != 1) throw std::logic_error("syntax node records match the tree");
    // Shares ownership of the whole block while pointing at the header inside it. The block is
    // released as plain integers, so nothing stored in it may need its destructor run.
    return std::shared_ptr<const detail::SyntaxStorage>(std::move(owner), storage);
}

}  // namespace

std::expected<ParsedFormula, FormulaSyntaxError> parse_formula(
    std::string_view text, const CalculationLimits& limits,
    const FunctionCatalogServices& catalog) {
    // Comes before any work on the text; a formula exactly at the limit passes.
    if (text.size() > limits.max_formula_source_bytes)
        return std::unexpected(
            FormulaSyntaxError::at_limit(CalculationLimitKind::FormulaSourceBytes, 0, text.size()));
    // Declared before the parser, which refers to these lists, and held until the storage has been
    // built from them.
    ScratchLease scratch;
    if (auto error = tokenize_into(text, limits.max_formula_tokens, scratch->lexed))
        return std::unexpected(*error);

    Parser parser(text, *scratch, limits, catalog);
    GRIDMINT_TRY_BIND(root, parser.parse_formula_root());

    // The records hold the whole tree's size and depth at the root. The per-node checks
    // use the depth capped at 256, so these guards against the limits as given hold.
    const auto& records = scratch->records;
    // A successful parse has finished at least one node, so back() is valid.
    const NodeRecord& top = records.back();
    if (top.size > limits.max_formula_ast_nodes)
        return std::unexpected(FormulaSyntaxError::at_limit(CalculationLimitKind::FormulaAstNodes,
                                                            root->start, root->end));
    if (top.depth > limits.max_formula_nesting_depth)
        return std::unexpected(FormulaSyntaxError::at_limit(
            CalculationLimitKind::FormulaNestingDepth, root->start, root->end));

    // Copies the positions and the text out of the scratch lists, which are cleared when the lease
    // ends on return.
    auto storage = build_syntax_storage(text, *scratch);
    // Read into a local before storage is moved from in the next statement.
    auto root_index = storage->node_count - 1;
    return ParsedFormula(std::move(root->expr), std::move(storage), root_index);
}

}  // namespace gridmint::calculation
