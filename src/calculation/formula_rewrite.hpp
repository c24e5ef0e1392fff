#pragma once

// Rewriting stored formulas when a sheet, a table or a table column is renamed. The text
// is parsed, the byte spans of the names that mean the renamed thing are replaced, and
// every other byte (spacing, letter case, "$" anchors, prefixes, untouched names) is kept;
// nothing is rendered again from the tree. The new text is parsed again to prove it is
// still a formula. One RewriteControl carries the budgets of a whole edit batch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "calculation/cancellation.hpp"
#include "calculation/lexer.hpp"
#include "calculation/rendering.hpp"
#include "calculation/syntax.hpp"
#include "workbook/address.hpp"

namespace gridmint::calculation {

namespace rewrite_request {
struct SheetRenamed {
    std::string_view old_name;
    std::string_view new_name;
};
struct TableRenamed {
    std::string_view old_name;  // the display name formulas use
    std::string_view new_name;
};
struct TableColumnRenamed {
    std::string_view table_name;
    std::string_view old_name;
    std::string_view new_name;
    // The formula belongs to the table, so that [@Qty] without a table name means it.
    bool inside_table = false;
};
}  // namespace rewrite_request

// What was renamed. Texts are borrowed for the duration of the call.
using FormulaRewriteRequest = std::variant<rewrite_request::SheetRenamed, rewrite_request::TableRenamed,
                                           rewrite_request::TableColumnRenamed>;

enum class RewriteLimitKind : std::uint8_t {
    Formulas = 0,     // one per rewrite_formula call
    SourceBytes = 1,  // the byte length of each formula text
    AstNodes = 2,     // syntax-tree nodes visited, stored and rewritten formulas alike
    SourceEdits = 3,  // replaced byte ranges
};

inline constexpr std::size_t rewrite_limit_count = 4;

// "formulas", "source_bytes", "ast_nodes", "source_edits".
std::string_view rewrite_limit_word(RewriteLimitKind kind);

using RewriteCounters = std::array<std::uint64_t, rewrite_limit_count>;  // by RewriteLimitKind

// The shared state of every rewrite of one edit batch. Counters start at zero and only
// grow; a charge that would pass its limit fails and leaves its counter unchanged.
struct RewriteControl {
    CancellationCheck cancellation = CancellationCheck::never();
    RewriteCounters limits{};
    RewriteCounters used{};

    std::uint64_t limit(RewriteLimitKind kind) const { return limits[static_cast<std::size_t>(kind)]; }
    std::uint64_t usage(RewriteLimitKind kind) const { return used[static_cast<std::size_t>(kind)]; }
};

namespace rewrite_error {
// The formula does not parse (and may name the renamed thing), or the rewritten text does
// not: the syntax error's span and kind.
struct ParseFailed {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    FormulaSyntaxErrorKind kind = FormulaSyntaxErrorKind::UnexpectedToken;
    friend bool operator==(const ParseFailed&, const ParseFailed&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct LimitExceeded {
    std::uint64_t limit = 0;
    std::uint64_t actual = 0;  // the value the counter would have reached
    RewriteLimitKind kind = RewriteLimitKind::Formulas;
    friend bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
};
struct SourceEditFailed {
    syntax::SourceEditFailure reason = syntax::SourceEditFailure::OutOfRange;
    friend bool operator==(const SourceEditFailed&, const SourceEditFailed&) = default;
};
}  // namespace rewrite_error

using FormulaRewriteError = std::variant<rewrite_error::ParseFailed, rewrite_error::Cancelled,
                                         rewrite_error::LimitExceeded, rewrite_error::SourceEditFailed>;

// The rewritten text, or none when the formula stays as stored. On failure the formula
// keeps its stored text; counters keep every charge that passed.
std::expected<std::optional<std::string>, FormulaRewriteError> rewrite_formula(std::string_view text,
                                                                               const FormulaRewriteRequest& request,
                                                                               RewriteControl& control);

namespace formula_rewrite {

// An apostrophe before every # ' @ [ ].
std::string escape_bracket_text(std::string_view name);

// A column reference inside a table, without a table name: "[Qty]", "[[Unit_Price]]".
std::string render_structured_reference(std::string_view column_name);

// "kind=source_edits, actual=11, limit=10".
std::string limit_exceeded_detail(const rewrite_error::LimitExceeded& failure);

// Whether the table reference token at `position` stands behind a qualifier of another
// workbook ([1]Sheet1!Table1[Qty], '[Book.xlsx]Sheet1'!Table1[Qty]).
bool is_external_qualified(std::span<const Token> tokens, std::size_t position);

// Whether the tokens of a formula that does not parse may name the renamed thing.
bool mentions_renamed_target(std::span<const Token> tokens, const FormulaRewriteRequest& request);

// The texts that name a formula's owner when its rewrite fails.
std::string cell_owner_text(std::uint32_t sheet_id, workbook::CellAddress address);
// `sheet_id` absent for a workbook-scoped name.
std::string defined_name_owner_text(std::optional<std::uint32_t> sheet_id, std::string_view name);
enum class TableFormulaKind : std::uint8_t { Calculated, Totals };
std::string table_formula_owner_text(std::uint32_t table_id, std::uint32_t column_id, TableFormulaKind kind);

}  // namespace formula_rewrite

}  // namespace gridmint::calculation
