#pragma once

// The formula lexer: formula text to tokens with byte spans. It knows nothing of the
// workbook (it does not tell functions from names or cells); it does settle which error
// literals exist, whether a bracketed text is a table reference or an external-workbook
// prefix, and where whitespace between two operands is the intersection operator.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/decimal.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation {

enum class TokenKind : std::uint8_t {
    Number,          // value and exact
    String,          // text, doubled quotation marks undone
    Word,            // text as written
    QuotedName,      // text between the apostrophes, doubled apostrophes undone
    BracketText,     // text as written, brackets and a glued word included
    WorkbookPrefix,  // text as written, brackets included: the [1] of [1]Sheet1!A1
    Error,           // error
    Dollar,
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    Comma,
    Semicolon,
    Colon,
    Bang,
    At,
    Hash,       // a '#' that starts no error literal: the spill suffix of A1#
    Intersect,  // inserted for whitespace between two operands
    Ampersand,
    Plus,
    Minus,
    Star,
    Slash,
    Caret,
    Percent,
    Equal,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
};

// One token. Only the payload fields of its kind are meaningful.
struct Token {
    TokenKind kind = TokenKind::Word;
    CalculationErrorKind error{};  // Error
    SourceSpan span;
    double value = 0;              // Number
    std::optional<Decimal> exact;  // Number: present when parse_decimal accepts the text
    std::string text;              // String, Word, QuotedName, BracketText, WorkbookPrefix

    Token() = default;
    // Sets only what every token has, so that the lexer builds its tokens in place.
    Token(TokenKind token_kind, CalculationErrorKind token_error, SourceSpan token_span)
        : kind(token_kind), error(token_error), span(token_span) {}

    // Kind and payload; spans are not compared. Numbers compare the bit pattern of value.
    friend bool operator==(const Token& a, const Token& b);
};

struct TokenizedFormula {
    std::vector<Token> tokens;
    std::vector<SourceSpan> whitespace;  // the skipped whitespace runs, in text order
};

// Splits formula text (without special treatment of a leading "=") into tokens. Fails
// at the first lexical error, or with limit FormulaTokens when more than `max_tokens`
// tokens would result. Linear in the length of the text.
std::expected<TokenizedFormula, FormulaSyntaxError> tokenize(std::string_view text,
                                                             std::uint64_t max_tokens);

// The same into `out`, whose previous contents are cleared but whose capacity is kept, so
// that a caller lexing many formulas allocates its token list once. On failure `out`
// holds the tokens read so far.
std::optional<FormulaSyntaxError> tokenize_into(std::string_view text, std::uint64_t max_tokens,
                                                TokenizedFormula& out);

// Error literals are read with parse_error_literal (calculation/runtime/error_kind.hpp).

// Character classes of the formula language.
bool is_formula_whitespace(char32_t c);
bool is_word_start(char32_t c);
bool is_word_continue(char32_t c);

// The column number of 1 to 3 ASCII letters (A = 1), or none above XFD or for other text.
std::optional<std::uint32_t> column_from_letters(std::string_view letters);

}  // namespace gridmint::calculation
