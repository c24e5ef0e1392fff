/*
 * Updates the text of one formula after a sheet, table or table column is renamed, touching only
 * the spans that spell the old name. A Rewriter parses the text, walks the tree to collect edits,
 * applies them, and parses the outcome again before handing it back. An empty optional means that
 * the formula stays as it is. Text that does not parse is scanned as tokens instead, and is an
 * error only if it may mention the renamed thing. The counters live in the caller's
 * RewriteControl, so limits and usage add up over successive calls.
 */
#include "calculation/formula_rewrite.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "calculation/structured_reference.hpp"

namespace gridmint::calculation {
namespace {

using Status = std::expected<void, FormulaRewriteError>;
using Result = std::expected<std::optional<std::string>, FormulaRewriteError>;

// Parses of the rewriter cap their node count at the ordinary per-formula cap.
constexpr std::uint64_t formula_node_cap = 8192;
// After a failed parse, longer text is not tokenized at all and is reported as a parse failure,
// whether or not it mentions the old name.
constexpr std::uint64_t longest_formula_bytes = 1048576;
constexpr std::uint64_t tokenizer_limit = 8192;

// Names are compared without regard to case, so renaming "Sales" also changes a reference written
// "SALES".
bool matches(std::string_view a, std::string_view b) {
    return base::unicode::equal_ignore_case(a, b);
}

// Inside a quoted sheet name an apostrophe is written twice: O'Brien becomes O''Brien. The
// surrounding quotes are left to the caller.
std::string double_apostrophes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out;
}

// A sheet name that lexes as one word needs no quotes.
bool is_plain_sheet_name(std::string_view name) {
    // An empty name would pass the loop below untested, so it is refused here.
    if (name.empty()) return false;
    bool first = true;
    bool plain = true;
    base::unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
        // The first character has its own test. The visitor cannot stop early, so a failure is
        // remembered until the end.
        if (!(first ? is_word_start(c) : is_word_continue(c))) plain = false;
        first = false;
    });
    return plain;
}

// Returns a pointer into the node's own pieces, or null when no piece has the role; record treats
// null as nothing to edit.
const ReferencePiece* first_piece(const SyntaxNode& syntax, ReferencePieceRole role) {
    for (const ReferencePiece& piece : syntax.pieces())
        if (piece.role == role) return &piece;
    return nullptr;
}

// The children of a node with their source positions, pushed so that they come off the
// stack in document order.
struct WorkItem {
    // Points into the parsed tree without owning it, so the ParsedFormula must outlive the
    // worklist.
    const Expr* node;
    SyntaxNode syntax;
};

// The counter k pairs each child with its syntax node, which relies on for_each_child visiting
// children in the order that syntax.child numbers them. Only the newly added tail is reversed:
// children a, b, c pushed onto [x] leave [x, c, b, a], so a is taken next.
void push_children(const Expr& node, const SyntaxNode& syntax, std::vector<WorkItem>& worklist) {
    const std::size_t first = worklist.size();
    std::size_t k = 0;
    for_each_child(node, [&](const Expr& child) {
        worklist.push_back({&child, syntax.child(k++)});
    });
    std::reverse(worklist.begin() + static_cast<std::ptrdiff_t>(first), worklist.end());
}

// Text of a token for the mention scan: the payload of words, quoted names and brackets.
bool is_sheet_word(const Token& token) {
    return token.kind == TokenKind::Word || token.kind == TokenKind::QuotedName;
}

// A qualifier token that belongs to another workbook.
bool names_other_workbook(std::span<const Token> tokens, std::size_t i) {
    // There are two spellings: a separate prefix token in front of the name, or a quoted name that
    // carries the workbook itself, as in '[Book.xlsx]Sheet1'.
    if (i > 0 && tokens[i - 1].kind == TokenKind::WorkbookPrefix) return true;
    return tokens[i].kind == TokenKind::QuotedName && tokens[i].text.find(']') != std::string::npos;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Leading: decode forwards.
    while (begin < end) {
        // Whole characters are decoded so that white space of several bytes is removed too.
        // Malformed bytes end the trimming and stay in the text.
        auto decoded = base::unicode::decode_utf8(text, begin);
        if (!decoded || !base::unicode::is_white_space(decoded->scalar)) break;
        begin += decoded->length;
    }
    // Trailing: step back to the start of the last character each time.
    while (end > begin) {
        // Bytes of the form 10xxxxxx continue a character, so this steps back to its lead byte.
        // For a no-break space, C2 A0, it moves from A0 to C2.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto decoded = base::unicode::decode_utf8(text, start);
        // The decoded character has to end exactly at end; otherwise the tail is malformed and
        // nothing more is cut.
        if (!decoded || start + decoded->length != end ||
            !base::unicode::is_white_space(decoded->scalar))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The table name of a bracket token that is no valid structured reference: the trimmed
// text before its first "[", or none when it has no "[".
std::optional<std::string_view> unparsed_table_name(std::string_view bracket_text) {
    // "Sales[[Qty" gives "Sales", while "[Qty" gives an empty name. The two callers treat the
    // empty name differently.
    std::size_t bracket = bracket_text.find('[');
    if (bracket == std::string_view::npos) return std::nullopt;
    return trim_white_space(bracket_text.substr(0, bracket));
}

// Looks for the old name in front of a "!" in two scans, because a range of sheets can be one
// quoted token or two names with a colon token between them.
bool sheet_mentioned(std::span<const Token> tokens, std::string_view old_name) {
    const std::size_t n = tokens.size();
    // Written as i + 1 < n because n - 1 would wrap around for an empty token list.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!is_sheet_word(tokens[i]) || tokens[i + 1].kind != TokenKind::Bang) continue;
        if (names_other_workbook(tokens, i)) continue;
        std::string_view text = tokens[i].text;
        // A quoted range such as 'Jan:Mar' is a single token, so both of its ends are compared. A
        // sheet lying between the ends is not spelled in the text and needs no change.
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            if (matches(text, old_name)) return true;
        } else if (matches(text.substr(0, colon), old_name) ||
                   matches(text.substr(colon + 1), old_name)) {
            return true;
        }
    }
    // Covers Jan:Mar! written as four tokens, where the scan above sees only the name directly
    // before the "!".
    for (std::size_t i = 0; n >= 4 && i + 3 < n; ++i) {
        if (!is_sheet_word(tokens[i]) || tokens[i + 1].kind != TokenKind::Colon ||
            !is_sheet_word(tokens[i + 2]) || tokens[i + 3].kind != TokenKind::Bang)
            continue;
        if (names_other_workbook(tokens, i)) continue;
        if (matches(tokens[i].text, old_name) || matches(tokens[i + 2].text, old_name)) return true;
    }
    return false;
}

// One bracket token holds the table name together with its brackets. If it does not parse as a
// structured reference, the text before its first "[" stands in for the table name.
bool table_mentioned(std::span<const Token> tokens, std::string_view old_name) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind != TokenKind::BracketText) continue;
        bool named = false;
        if (auto parsed = parse_structured_reference(tokens[i].text)) {
            named = parsed->reference.table && matches(*parsed->reference.table, old_name);
        } else if (auto table = unparsed_table_name(tokens[i].text)) {
            // A reference that starts with its bracket spells no table name, so renaming a table
            // cannot concern it.
            named = !table->empty() && matches(*table, old_name);
        }
        if (named && !formula_rewrite::is_external_qualified(tokens, i)) return true;
    }
    return false;
}

// When a reference parses, both its table and its column must match. When it does not, a matching
// table is enough, so the formula may be reported as a mention without the column being there.
bool column_mentioned(std::span<const Token> tokens,
                      const rewrite_request::TableColumnRenamed& request) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind != TokenKind::BracketText) continue;
        bool named = false;
        if (auto parsed = parse_structured_reference(tokens[i].text)) {
            const StructuredReference& reference = parsed->reference;
            // A reference without a table name means the table around the formula, so only the
            // request's inside_table can tell whether that is the renamed one.
            const bool this_table = reference.table ? matches(*reference.table, request.table_name)
                                                    : request.inside_table;
            if (this_table && reference.columns) {
                if (const auto* single =
                        std::get_if<column_selection::Single>(&*reference.columns)) {
                    named = matches(single->name, request.old_name);
                } else {
                    // std::get throws for any other alternative, so a further kind of column
                    // selection would need its own case here and in rename_column.
                    const auto& range = std::get<column_selection::Range>(*reference.columns);
                    named = matches(range.first, request.old_name) ||
                            matches(range.last, request.old_name);
                }
            }
        } else if (auto table = unparsed_table_name(tokens[i].text)) {
            // The column names of an unparsable reference are not examined.
            named = table->empty() ? request.inside_table : matches(*table, request.table_name);
        }
        if (named && !formula_rewrite::is_external_qualified(tokens, i)) return true;
    }
    return false;
}

// The smaller bound wins: with 100 nodes left in the budget a parse may build 100, with 20000 left
// it may build 8192. The other limits keep their defaults.
CalculationLimits parse_limits(std::uint64_t remaining_nodes) {
    CalculationLimits limits;
    limits.max_formula_ast_nodes = std::min(remaining_nodes, formula_node_cap);
    return limits;
}

// Serves a single call of run for a single formula, since edits_ is never emptied. The text, the
// request and the control are borrowed and must outlive it.
class Rewriter {
public:
    Rewriter(std::string_view text, const FormulaRewriteRequest& request, RewriteControl& control)
        : text_(text), request_(request), control_(control) {}

    Result run() {
        GRIDMINT_TRY(poll());
        GRIDMINT_TRY(charge(RewriteLimitKind::Formulas, 1));
        // Charged before parsing, so text over the byte limit is refused without the cost of a
        // parse. These charges remain even if the formula turns out to need no change.
        GRIDMINT_TRY(charge(RewriteLimitKind::SourceBytes, text_.size()));
        GRIDMINT_TRY(poll());

        GRIDMINT_TRY_BIND(remaining, remaining_nodes());
        auto parsed =
            parse_formula(text_, parse_limits(*remaining), functions::builtin_catalog_services());
        if (!parsed) {
            // A parse can stop because the shared budget is nearly spent, which says nothing about
            // the formula. That case is told apart first, or it would be taken for a syntax error.
            if (budget_ran_out(*remaining, parsed.error()))
                return std::unexpected(node_budget_exceeded());
            return unparsable(parsed.error());
        }

        GRIDMINT_TRY(walk(*parsed));
        if (edits_.empty()) return std::optional<std::string>();

        auto edited = syntax::apply_source_edits(text_, edits_);
        if (!edited) return std::unexpected(rewrite_error::SourceEditFailed{edited.error()});
        // The new name can equal the text already there, which counts as no change although the
        // edits were charged.
        if (*edited == text_) return std::optional<std::string>();

        GRIDMINT_TRY(poll());
        // The walk has used up nodes since the first reading. With a limit of 1000 and a tree of
        // 300 nodes, the second parse may build at most 700.
        remaining = remaining_nodes();
        if (!remaining) return std::unexpected(remaining.error());
        // Confirms that the edited text is still a formula before it is returned. Positions in an
        // error from this parse refer to the edited text, not to the original.
        auto reparsed =
            parse_formula(*edited, parse_limits(*remaining), functions::builtin_catalog_services());
        if (!reparsed) {
            if (budget_ran_out(*remaining, reparsed.error()))
                return std::unexpected(node_budget_exceeded());
            return std::unexpected(parse_failed(reparsed.error()));
        }
        // The new tree is charged as well as the old one, so a changed formula of 300 nodes that
        // keeps its shape costs 600.
        GRIDMINT_TRY(charge_rewritten_nodes(reparsed->expr));
        return std::optional<std::string>(std::move(*edited));
    }

private:
    // Called for every node and every edit as well as around the parses, so a long walk can be
    // cancelled partway.
    Status poll() const {
        if (control_.cancellation()) return std::unexpected(rewrite_error::Cancelled{});
        return {};
    }

    // The counter moves only if the whole amount fits. With a limit of 10 and 8 used, a charge of
    // 2 succeeds, while a charge of 3 fails, reports 11 and leaves 8. The saturating addition
    // keeps a huge amount from wrapping to a small total.
    Status charge(RewriteLimitKind kind, std::uint64_t amount) {
        std::uint64_t& counter = control_.used[static_cast<std::size_t>(kind)];
        const std::uint64_t next = saturating_add(counter, amount);
        if (next > control_.limit(kind))
            return std::unexpected(rewrite_error::LimitExceeded{control_.limit(kind), next, kind});
        counter = next;
        return {};
    }

    std::expected<std::uint64_t, FormulaRewriteError> remaining_nodes() const {
        const std::uint64_t limit = control_.limit(RewriteLimitKind::AstNodes);
        const std::uint64_t used = control_.usage(RewriteLimitKind::AstNodes);
        // With nothing left, the failure is raised before any parse and reports one node more than
        // is already used.
        if (used >= limit)
            return std::unexpected(rewrite_error::LimitExceeded{limit, saturating_add(used, 1),
                                                                RewriteLimitKind::AstNodes});
        return limit - used;
    }

    // The batch's node budget, not the formula, stopped the parse.
    static bool budget_ran_out(std::uint64_t remaining, const FormulaSyntaxError& error) {
        // With 100 nodes left, the parse was capped by the budget. With 8192 or more left, the cap
        // was the per-formula one, and hitting it is the formula's own failure.
        return remaining < formula_node_cap && error.limit == CalculationLimitKind::FormulaAstNodes;
    }

    FormulaRewriteError node_budget_exceeded() const {
        // The parse stopped early, so the true node count is unknown; one above the limit is
        // reported as the least it would have taken.
        const std::uint64_t limit = control_.limit(RewriteLimitKind::AstNodes);
        return rewrite_error::LimitExceeded{limit, saturating_add(limit, 1),
                                            RewriteLimitKind::AstNodes};
    }

    static FormulaRewriteError parse_failed(const FormulaSyntaxError& error) {
        return rewrite_error::ParseFailed{error.start, error.end, error.kind};
    }

    // A stored formula that does not parse fails only when its tokens may name the thing.
    Result unparsable(const FormulaSyntaxError& first_failure) {
        GRIDMINT_TRY(poll());
        // Without tokens there is no telling whether the old name occurs, so text that is too long
        // or cannot be tokenized counts as a failure. The error given is the one from the first
        // parse.
        if (text_.size() > longest_formula_bytes)
            return std::unexpected(parse_failed(first_failure));
        auto tokens = tokenize(text_, tokenizer_limit);
        if (!tokens) return std::unexpected(parse_failed(first_failure));
        const bool mentioned = formula_rewrite::mentions_renamed_target(tokens->tokens, request_);
        GRIDMINT_TRY(poll());
        if (mentioned) return std::unexpected(parse_failed(first_failure));
        // The broken formula does not mention the renamed thing, so it is left alone and the
        // caller can carry on.
        return std::optional<std::string>();
    }

    // Uses its own stack instead of recursion, so deep nesting does not consume the call stack.
    // Each node is charged before its rule runs, and its children are added after it, which
    // collects the edits in document order.
    Status walk(const ParsedFormula& parsed) {
        std::vector<WorkItem> worklist;
        worklist.push_back({&parsed.expr, parsed.syntax});
        while (!worklist.empty()) {
            WorkItem item = std::move(worklist.back());
            worklist.pop_back();
            if (auto s = poll(); !s) return s;
            if (auto s = charge(RewriteLimitKind::AstNodes, 1); !s) return s;
            if (auto s = apply_rule(*item.node, item.syntax); !s) return s;
            push_children(*item.node, item.syntax, worklist);
        }
        return {};
    }

    // Only the number of nodes matters here, so the syntax nodes are left out and the order of
    // children is not restored.
    Status charge_rewritten_nodes(const Expr& root) {
        std::vector<const Expr*> worklist{&root};
        while (!worklist.empty()) {
            const Expr* node = worklist.back();
            worklist.pop_back();
            if (auto s = poll(); !s) return s;
            if (auto s = charge(RewriteLimitKind::AstNodes, 1); !s) return s;
            for_each_child(*node, [&](const Expr& child) { worklist.push_back(&child); });
        }
        return {};
    }

    // Declared before the visitor of apply_rule, whose generic lambda clang otherwise leaves
    // without this template's instantiations.
    template <class Replacement>
    Status record(const ReferencePiece* piece, Replacement&& replacement) {
        // A node that matches but has no piece for the role yields no edit and no error. The
        // replacement text is built only after the edit has been charged.
        if (piece == nullptr) return {};
        if (auto s = poll(); !s) return s;
        if (auto s = charge(RewriteLimitKind::SourceEdits, 1); !s) return s;
        edits_.push_back({replacement(*piece), piece->start, piece->end});
        return {};
    }

    // The kind of request is settled at compile time inside the visitor, and the last branch takes
    // whatever is neither a sheet nor a table rename. Nodes the request does not concern succeed
    // without an edit.
    Status apply_rule(const Expr& node, const SyntaxNode& syntax) {
        return std::visit(
            [&](const auto& request) -> Status {
                using R = std::decay_t<decltype(request)>;
                if constexpr (std::is_same_v<R, rewrite_request::SheetRenamed>) {
                    if (const auto* reference = node.get_if<expr::Reference>()) {
                        if (reference->sheet)
                            return rename_sheet_qualifier(*reference->sheet, reference->last_sheet,
                                                          syntax, request);
                    } else if (const auto* qualified = node.get_if<expr::QualifiedName>()) {
                        return rename_sheet_qualifier(qualified->sheet, qualified->last_sheet,
                                                      syntax, request);
                    }
                    return {};
                } else if constexpr (std::is_same_v<R, rewrite_request::TableRenamed>) {
                    const auto* reference = node.get_if<expr::StructuredReference>();
                    if (reference == nullptr || !reference->table ||
                        !matches(*reference->table, request.old_name))
                        return {};
                    // The new table name goes in as given, without escaping. One that breaks the
                    // syntax shows up as a failure of the second parse.
                    return record(
                        first_piece(syntax, ReferencePieceRole::TableName),
                        [&](const ReferencePiece&) { return std::string(request.new_name); });
                } else {
                    return rename_column(node, syntax, request);
                }
            },
            request_);
    }

    // The two ends of a sheet range are checked separately. Renaming Jan edits one place in
    // Jan:Mar!A1 and two in Jan:Jan!A1.
    Status rename_sheet_qualifier(std::string_view sheet,
                                  const std::optional<std::string>& last_sheet,
                                  const SyntaxNode& syntax,
                                  const rewrite_request::SheetRenamed& request) {
        auto replacement = [&](const ReferencePiece& piece) {
            return sheet_name_replacement(piece, request.new_name);
        };
        if (matches(sheet, request.old_name)) {
            if (auto s = record(first_piece(syntax, ReferencePieceRole::SheetName), replacement);
                !s)
                return s;
        }
        if (last_sheet && matches(*last_sheet, request.old_name))
            return record(first_piece(syntax, ReferencePieceRole::LastSheetName), replacement);
        return {};
    }

    Status rename_column(const Expr& node, const SyntaxNode& syntax,
                         const rewrite_request::TableColumnRenamed& request) {
        const auto* reference = node.get_if<expr::StructuredReference>();
        if (reference == nullptr || !reference->columns) return {};
        // Follows the same rule as column_mentioned, so a formula that parses and one that does
        // not agree on which table a reference without a name belongs to.
        const bool this_table = reference->table ? matches(*reference->table, request.table_name)
                                                 : request.inside_table;
        if (!this_table) return {};
        auto replacement = [&](const ReferencePiece& piece) {
            return column_replacement(piece, request.new_name);
        };
        if (const auto* single = std::get_if<column_selection::Single>(&*reference->columns)) {
            if (!matches(single->name, request.old_name)) return {};
            return record(first_piece(syntax, ReferencePieceRole::Column), replacement);
        }
        const auto& range = std::get<column_selection::Range>(*reference->columns);
        // Both ends are tested, as a range may begin and end with the same column; each match is
        // an edit of its own.
        if (matches(range.first, request.old_name)) {
            if (auto s = record(first_piece(syntax, ReferencePieceRole::RangeFirst), replacement);
                !s)
                return s;
        }
        if (matches(range.last, request.old_name))
            return record(first_piece(syntax, ReferencePieceRole::RangeLast), replacement);
        return {};
    }

    // Pieces of quoted sheet names span the text inside the apostrophes, which stay.
    std::string sheet_name_replacement(const ReferencePiece& piece,
                                       std::string_view new_name) const {
        std::string escaped = double_apostrophes(new_name);
        // The quotes are not part of the piece, so the characters just outside it are examined. In
        // 'Old'!A1 the piece is Old, with an apostrophe directly before and after it.
        const bool quoted =
            (piece.start > 0 && piece.start <= text_.size() && text_[piece.start - 1] == '\'') ||
            (piece.end < text_.size() && text_[piece.end] == '\'');
        // Existing quotes are kept even if the new name does not need them: 'Old'!A1 renamed to
        // Data becomes 'Data'!A1. An unquoted piece gets quotes only when the new name is not
        // plain.
        if (quoted) return escaped;
        if (is_plain_sheet_name(new_name)) return std::string(new_name);
        return "'" + escaped + "'";
    }

    static std::string column_replacement(const ReferencePiece& piece, std::string_view new_name) {
        std::string escaped = formula_rewrite::escape_bracket_text(new_name);
        // Brackets are added only where the piece has none of its own, otherwise they would be
        // doubled. If needs_outer_brackets holds for "Net #", an unbracketed piece becomes [Net
        // '#].
        if (piece.bracketed == 0 && syntax::needs_outer_brackets(new_name))
            return "[" + escaped + "]";
        return escaped;
    }

    // Piece and edit positions are offsets into this text, so it must stay unchanged until the
    // edits are applied.
    std::string_view text_;
    const FormulaRewriteRequest& request_;
    RewriteControl& control_;
    std::vector<syntax::SourceEdit> edits_;
};

}  // namespace

std::string_view rewrite_limit_word(RewriteLimitKind kind) {
    // The words must stand in the order of the RewriteLimitKind enumerators, whose value is used
    // as the index without a range check.
    static constexpr std::string_view words[] = {"formulas", "source_bytes", "ast_nodes",
                                                 "source_edits"};
    return words[static_cast<std::size_t>(kind)];
}

Result rewrite_formula(std::string_view text, const FormulaRewriteRequest& request,
                       RewriteControl& control) {
    // Each call gets a fresh Rewriter, so edits never carry over from one formula to the next;
    // only the usage in control does.
    return Rewriter(text, request, control).run();
}

namespace formula_rewrite {

// Puts an apostrophe before each character with a meaning inside brackets: "Cost [#]" becomes
// "Cost '['#']".
std::string escape_bracket_text(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '#' || c == '\'' || c == '@' || c == '[' || c == ']') out += '\'';
        out += c;
    }
    return out;
}

std::string render_structured_reference(std::string_view column_name) {
    std::string escaped = escape_bracket_text(column_name);
    // The test looks at the plain name, not the escaped one, since the added apostrophes are not
    // part of the name.
    if (syntax::needs_outer_brackets(column_name)) return "[[" + escaped + "]]";
    return "[" + escaped + "]";
}

// Gives text such as "kind=ast_nodes, actual=101, limit=100".
std::string limit_exceeded_detail(const rewrite_error::LimitExceeded& failure) {
    std::string out = "kind=";
    out += rewrite_limit_word(failure.kind);
    out += ", actual=";
    out += std::to_string(failure.actual);
    out += ", limit=";
    out += std::to_string(failure.limit);
    return out;
}

bool is_external_qualified(std::span<const Token> tokens, std::size_t position) {
    // The qualifier needs at least a sheet token before the "!" before the reference.
    if (position < 2 || position > tokens.size() || tokens[position - 1].kind != TokenKind::Bang)
        return false;
    // The longest qualifier has five tokens: workbook prefix, sheet, colon, sheet and "!". For a
    // reference at position 5 the scan covers tokens 0 to 3, leaving out the "!" at 4. The check
    // above also keeps position - 2 from wrapping.
    const std::size_t from = position >= 5 ? position - 5 : 0;
    for (std::size_t i = from; i <= position - 2; ++i) {
        const Token& token = tokens[i];
        if (token.kind == TokenKind::WorkbookPrefix) return true;
        if (token.kind == TokenKind::QuotedName && token.text.find(']') != std::string::npos)
            return true;
    }
    return false;
}

// Judges by tokens alone, so it also works on text with no tree. unparsable relies on it to decide
// between an error and leaving the formula unchanged.
bool mentions_renamed_target(std::span<const Token> tokens, const FormulaRewriteRequest& request) {
    return std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, rewrite_request::SheetRenamed>)
                return sheet_mentioned(tokens, r.old_name);
            else if constexpr (std::is_same_v<R, rewrite_request::TableRenamed>)
                return table_mentioned(tokens, r.old_name);
            else
                return column_mentioned(tokens, r);
        },
        request);
}

std::string cell_owner_text(std::uint32_t sheet_id, workbook::CellAddress address) {
    std::string out = "cell:sheet_id=";
    out += std::to_string(sheet_id);
    out += ",address=";
    address.append_a1(out);
    return out;
}

// Without a sheet id the scope reads "workbook"; with id 4 and the name Rate the text is
// "defined_name:scope=sheet:4,name=Rate". The name is copied unescaped and comes last, so a comma
// in it cannot hide a later field.
std::string defined_name_owner_text(std::optional<std::uint32_t> sheet_id, std::string_view name) {
    std::string out = "defined_name:scope=";
    if (sheet_id) {
        out += "sheet:";
        out += std::to_string(*sheet_id);
    } else {
        out += "workbook";
    }
    out += ",name=";
    out += name;
    return out;
}

std::string table_formula_owner_text(std::uint32_t table_id, std::uint32_t column_id,
                                     TableFormulaKind kind) {
    std::string out = "table_formula:table_id=";
    out += std::to_string(table_id);
    out += ",column_id=";
    out += std::to_string(column_id);
    // Every kind other than Calculated is written as totals, so a new enumerator would need its
    // own word here.
    out += kind == TableFormulaKind::Calculated ? ",kind=calculated" : ",kind=totals";
    return out;
}

}  // namespace formula_rewrite

}  // namespace gridmint::calculation
