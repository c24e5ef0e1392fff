/*
 * Turns formula text into a flat list of tokens with byte spans in one left-to-right pass.
 * tokenize and tokenize_into give a Lexer an emptied output; its run loop records whitespace runs
 * and sends everything else to a scanner chosen by the first character. A scanner returns the
 * index just past what it consumed, or nothing after leaving the failure in error_, which run then
 * returns. Tokens are appended through push, which compares the new token with the last one and
 * inserts an Intersect token where whitespace joins two operands. The character classes and the
 * column parser at the end are shared by the scanners and by callers outside.
 */
#include "calculation/lexer.hpp"

#include <bit>
#include <charconv>
#include <stdexcept>

#include "base/unicode.hpp"

namespace gridmint::calculation {

namespace {

// The ten literal kinds, Div0 to Unsupported. No literal is a prefix of another, so at
// most one matches at a '#'.
constexpr auto kFirstLiteralKind = static_cast<std::uint8_t>(CalculationErrorKind::Div0);
// lex_hash walks the underlying values from the first kind to this one, so the kinds that have a
// literal must stay contiguous in the enum.
constexpr auto kLastLiteralKind = static_cast<std::uint8_t>(CalculationErrorKind::Unsupported);

// Bytes outside a to z, including those of multi-byte UTF-8 characters, come back unchanged, so it
// can run over raw text.
constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Only `text` is folded, so `upper` must already be in upper case or nothing matches.
bool equal_upper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_upper(text[i]) != upper[i]) return false;
    return true;
}

// A Word token that reads as an A1 cell: column letters, then a row of digits only
// (leading zeros allowed) from 1 to 1048576.
bool word_is_cell_reference(std::string_view word) {
    std::size_t letters = 0;
    while (letters < word.size() && is_ascii_letter(word[letters])) ++letters;
    // Letters alone (SUM) or no letters at all cannot be a cell; both parts are needed.
    if (letters == 0 || letters == word.size()) return false;
    if (!column_from_letters(word.substr(0, letters))) return false;
    std::uint64_t row = 0;
    for (char c : word.substr(letters)) {
        if (!is_digit(c)) return false;
        row = row * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing inside the loop keeps row at or below kMaxRow before the next multiplication, so
        // a long run of digits cannot overflow it.
        if (row > kMaxRow) return false;
    }
    // Rejects row zero: A0 and A000 are not cells, while A01 is row 1.
    return row >= 1;
}

// Many function names pass too: SUM reads as column 13403. Callers therefore need the surrounding
// tokens to decide whether a column is meant.
bool word_is_column_letters(std::string_view word) {
    return column_from_letters(word).has_value();
}

// The left half of the intersection test in push: whether whitespace after `t` may stand for an
// operator. Of the error literals only Ref counts, and a String or a closing brace does not.
bool ends_operand(const Token& t) {
    switch (t.kind) {
        case TokenKind::Number:
        case TokenKind::Word:
        case TokenKind::QuotedName:
        case TokenKind::BracketText:
        case TokenKind::RightParen:
        case TokenKind::Hash:
            return true;
        case TokenKind::Error:
            return t.error == CalculationErrorKind::Ref;
        default:
            return false;
    }
}

class Lexer {
public:
    Lexer(std::string_view text, std::uint64_t max_tokens, TokenizedFormula& out)
        : text_(text), n_(text.size()), max_tokens_(max_tokens), out_(out) {}

    // The token limit is tested twice. Tokens read from the text are counted as they arrive and
    // stop the scan early; inserted Intersect tokens are only weighed at the end. With a limit of
    // 2, "A1 B1" reads two tokens and passes the first test, then fails the second because the
    // list holds three.
    std::optional<FormulaSyntaxError> run() {
        std::size_t i = 0;
        while (i < n_) {
            base::unicode::Decoded c = decode(i);
            if (is_formula_whitespace(c.scalar)) {
                std::size_t j = i;
                // Gathers the whole run into one span, stepping by decoded length because a
                // whitespace character may take several bytes.
                while (j < n_) {
                    base::unicode::Decoded d = decode(j);
                    if (!is_formula_whitespace(d.scalar)) break;
                    j += d.length;
                }
                out_.whitespace.push_back({i, j});
                i = j;
                continue;
            }
            // A successful scanner returns an index greater than i, which is what guarantees that
            // the loop ends.
            auto next = lex_token(i, c);
            if (!next) return error_;
            i = *next;
            if (first_pass_count_ > max_tokens_) {
                // The token that broke the limit is already in the list, so back() exists and its
                // end marks the spot.
                std::uint64_t end = out_.tokens.back().span.end;
                return FormulaSyntaxError::at_limit(CalculationLimitKind::FormulaTokens, end, end);
            }
        }
        if (out_.tokens.size() > max_tokens_)  // only the intersections carried it over
            return FormulaSyntaxError::at_limit(CalculationLimitKind::FormulaTokens, n_, n_);
        return std::nullopt;
    }

private:
    // Requires i < n_. ASCII takes the short path without the UTF-8 decoder, and the length is at
    // least 1 even for malformed bytes, so loops that step by it advance.
    base::unicode::Decoded decode(std::size_t i) const {
        auto byte = static_cast<unsigned char>(text_[i]);
        if (byte < 0x80) return {byte, 1};
        if (auto d = base::unicode::decode_utf8(text_, i)) return *d;
        return {U'\uFFFD', 1};  // malformed bytes start no token and continue no word
    }

    // Stores the error and returns the empty result, so that a scanner can fail in a single return
    // statement.
    std::optional<std::size_t> fail(FormulaSyntaxErrorKind kind, std::size_t start,
                                    std::size_t end) {
        error_ = FormulaSyntaxError::at(kind, start, end);
        return std::nullopt;
    }

    // Appends a first-pass token, preceded by an Intersect token when whitespace separates
    // it from an operand-ending token and it begins an operand. The token is built in
    // place; the caller fills its payload.
    Token& push(TokenKind kind, std::size_t start, std::size_t end,
                CalculationErrorKind error = CalculationErrorKind::Div0) {
        auto& tokens = out_.tokens;
        if (!tokens.empty()) {
            const Token& p = tokens.back();
            // A strict comparison: tokens that touch never intersect. begins_operand_after must
            // run before anything is appended because it looks at the last token of the list, and
            // p must not be used after the emplace_back below, which may move the list's storage.
            if (p.span.end < start && ends_operand(p) && begins_operand_after(kind, error)) {
                std::uint64_t gap_start = p.span.end;
                tokens.emplace_back(TokenKind::Intersect, CalculationErrorKind{},
                                    SourceSpan{gap_start, start});
            }
        }
        // Built in place member by member: a value-initialised Token would first be zeroed whole.
        Token& t = tokens.emplace_back(kind, error, SourceSpan{start, end});
        // Counts tokens read from the text only; the Intersect token added above is left out.
        ++first_pass_count_;
        // The reference holds until the next push, which may reallocate the list, so the payload
        // has to be filled at once.
        return t;
    }

    void push_simple(TokenKind kind, std::size_t start, std::size_t end) { push(kind, start, end); }

    void push_text(TokenKind kind, std::size_t start, std::size_t end, std::string_view text) {
        push(kind, start, end).text.assign(text);
    }

    // Whether `t` begins an operand, given the last token P of the list (which ends one).
    bool begins_operand_after(TokenKind kind, CalculationErrorKind error) const {
        switch (kind) {
            case TokenKind::Number:
            case TokenKind::Word:
            case TokenKind::QuotedName:
            case TokenKind::BracketText:
            // This kind, Dollar and At can open an operand but never end one, so they appear here
            // and not in ends_operand.
            case TokenKind::WorkbookPrefix:
            case TokenKind::Dollar:
            case TokenKind::At:
                return true;
            case TokenKind::Error:
                return error == CalculationErrorKind::Ref;
            // The kind alone does not settle a parenthesis; the token before it decides between a
            // call and an intersection.
            case TokenKind::LeftParen:
                return left_paren_intersects();
            default:
                return false;
        }
    }

    // A "(" after whitespace is an intersection operand only after something that cannot
    // be a function name: SUM (A1) stays a call, A1 (B1) and A:A (B1) intersect.
    bool left_paren_intersects() const {
        const auto& tokens = out_.tokens;
        const Token& p = tokens.back();
        switch (p.kind) {
            case TokenKind::Number:
            case TokenKind::BracketText:
            case TokenKind::RightParen:
            case TokenKind::Hash:
                return true;
            case TokenKind::Word: {
                if (word_is_cell_reference(p.text)) return true;
                if (!word_is_column_letters(p.text)) return false;
                // Bare letters count as a column only when they close a range. In A:A (B1) the
                // token before the word is a colon; in A:$A (B1) it is a dollar with a colon
                // before it. The bounds on k keep the lookback inside the list.
                std::size_t k = tokens.size() - 1;
                if (k >= 1 && tokens[k - 1].kind == TokenKind::Colon) return true;
                return k >= 2 && tokens[k - 1].kind == TokenKind::Dollar &&
                       tokens[k - 2].kind == TokenKind::Colon;
            }
            default:
                return false;
        }
    }

    // Chooses the scanner from the first character alone. A dot always goes to lex_number, which
    // fails if no digit follows, and whatever no other scanner claims ends in lex_operator, the
    // place where unknown characters are rejected.
    std::optional<std::size_t> lex_token(std::size_t i, base::unicode::Decoded c) {
        switch (c.scalar) {
            case U'"':
                return lex_quoted(i, '"', TokenKind::String,
                                  FormulaSyntaxErrorKind::UnterminatedString);
            case U'\'':
                return lex_quoted(i, '\'', TokenKind::QuotedName,
                                  FormulaSyntaxErrorKind::UnterminatedSheetName);
            case U'#':
                return lex_hash(i);
            case U'[':
                return lex_bracket(i);
            default:
                break;
        }
        if (c.scalar == U'.' || (c.scalar >= U'0' && c.scalar <= U'9')) return lex_number(i);
        if (is_word_start(c.scalar)) return lex_word(i, c.length);
        return lex_operator(i, c);
    }

    // Copies the text between the marks piece by piece, joining the pieces with one mark where two
    // stood. For "a""b" the first search stops at byte 2, sees a mark at byte 3, adds one and
    // resumes at byte 4; the next stop, byte 5, has no mark behind it, so the value is a"b and 6
    // is returned. The span includes the outer marks, and a missing end mark is reported from the
    // opening mark to the end of the text.
    std::optional<std::size_t> lex_quoted(std::size_t i, char quote, TokenKind kind,
                                          FormulaSyntaxErrorKind unterminated) {
        std::string value;
        std::size_t j = i + 1;
        for (;;) {
            // A byte search is enough because an ASCII byte never occurs inside a multi-byte UTF-8
            // character.
            std::size_t close = text_.find(quote, j);
            if (close == std::string_view::npos) return fail(unterminated, i, n_);
            value.append(text_.substr(j, close - j));
            if (close + 1 < n_ && text_[close + 1] == quote) {  // a doubled mark stands for one
                value.push_back(quote);
                j = close + 2;
                continue;
            }
            push(kind, i, close + 1).text = std::move(value);
            return close + 1;
        }
    }

    // Error literals are tried first, in any letter case, then a letter after the mark is treated
    // as a misspelled literal, and only what remains is the Hash token. So #ref! is an Error
    // token, #FOO fails, and the mark in A1#+1 is a Hash.
    std::optional<std::size_t> lex_hash(std::size_t i) {
        for (std::uint8_t k = kFirstLiteralKind; k <= kLastLiteralKind; ++k) {
            std::string_view literal = error_literal(static_cast<CalculationErrorKind>(k));
            if (n_ - i < literal.size() || !equal_upper(text_.substr(i, literal.size()), literal))
                continue;
            // The dereference relies on parse_error_literal accepting every text that matched
            // above, in whatever case it was typed.
            push(TokenKind::Error, i, i + literal.size(),
                 *parse_error_literal(text_.substr(i, literal.size())));
            return i + literal.size();
        }
        if (i + 1 < n_) {
            base::unicode::Decoded next = decode(i + 1);
            bool letter = next.scalar < 0x80 ? is_ascii_letter(static_cast<char>(next.scalar))
                                             : base::unicode::is_alphabetic(next.scalar);
            // Only the mark itself is put in the error span, not the letters after it.
            if (letter) return fail(FormulaSyntaxErrorKind::UnknownErrorLiteral, i, i + 1);
        }
        push_simple(TokenKind::Hash, i, i + 1);
        return i + 1;
    }

    std::size_t skip_digits(std::size_t j) const {
        while (j < n_ && is_digit(text_[j])) ++j;
        return j;
    }

    // Reads an unsigned literal starting at a digit or a dot; a sign before it becomes a token of
    // its own. Digits are needed on one side of the dot only, so 1. and .5 are both numbers.
    std::optional<std::size_t> lex_number(std::size_t s) {
        std::size_t j;
        if (text_[s] == '.') {
            if (s + 1 >= n_ || !is_digit(text_[s + 1]))
                return fail(FormulaSyntaxErrorKind::UnexpectedCharacter, s, s + 1);
            j = skip_digits(s + 1);
        } else {
            j = skip_digits(s);
            if (j < n_ && text_[j] == '.') j = skip_digits(j + 1);
        }
        // Kept apart from j, which may move past the exponent, because overflows needs to know
        // where the mantissa stops.
        std::size_t mantissa_end = j;
        if (j < n_ && (text_[j] == 'e' || text_[j] == 'E')) {
            std::size_t k = j + 1;
            if (k < n_ && (text_[k] == '+' || text_[k] == '-')) ++k;
            std::size_t digits_end = skip_digits(k);
            if (digits_end > k) j = digits_end;  // else "1e" is the number 1 and the word e
        }
        std::string_view number = text_.substr(s, j - s);
        double value = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // from_chars gives the same code for too large and too small and leaves value untouched,
        // so the text itself must tell the two apart: 1e400 becomes a Num error token, 1e-400 the
        // number zero.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(number, mantissa_end - s)) {
                push(TokenKind::Error, s, j, CalculationErrorKind::Num);
                return j;
            }
            value = 0;  // below the smallest subnormal: the nearest double is zero
        } else if (ec != std::errc{} || ptr != number.data() + number.size()) {
            // The scan above admits only shapes that from_chars reads to the end, so arriving here
            // means the two have drifted apart, not that the formula is bad.
            throw std::logic_error("numeric literal is well formed");
        }
        Token& t = push(TokenKind::Number, s, j);
        t.value = value;
        // Parsed from the text again rather than from value, so that it does not inherit the
        // rounding to a double; it stays empty when parse_decimal refuses.
        t.exact = parse_decimal(number);
        return j;
    }

    // For a literal out of the double range: true when it is too large (not too small),
    // judged by the decimal exponent of its first significant digit.
    static bool overflows(std::string_view number, std::size_t mantissa_length) {
        std::string_view mantissa = number.substr(0, mantissa_length);
        std::int64_t exponent = 0;
        if (mantissa_length < number.size()) {
            // The extra 1 steps over the letter e.
            std::string_view e = number.substr(mantissa_length + 1);
            bool negative = !e.empty() && e[0] == '-';
            if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
            // The cap is applied at each digit, so an exponent of hundreds of digits cannot
            // overflow the integer yet still keeps its huge size and its sign.
            for (char c : e)
                exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000'000);
            if (negative) exponent = -exponent;
        }
        std::size_t dot = mantissa.find('.');
        // Digits before the dot; the first of them has the decimal weight integer_digits - 1.
        std::int64_t integer_digits =
            static_cast<std::int64_t>(dot == std::string_view::npos ? mantissa.size() : dot);
        std::int64_t index = 0;
        for (char c : mantissa) {
            if (c == '.') continue;
            // The weight of the first nonzero digit decides. For 123e400 it is 400 + 3 - 0 - 1 =
            // 402, too large. For 0.001e-400 three zeros come first, giving -400 + 1 - 3 - 1 =
            // -403, too small.
            if (c != '0') return exponent + integer_digits - index - 1 >= 0;
            ++index;
        }
        // A mantissa of zeros alone has no significant digit and can never be too large.
        return false;
    }

    // The matching ']' of the '[' at `open`, or the unterminated failure.
    std::optional<std::size_t> scan_bracket(std::size_t open) {
        // Starts at zero because the loop begins on the opening bracket itself and counts it. In
        // [[a],[b]] the depth goes 1, 2, 1, 2, 1, and the last bracket, met at depth 1, ends the
        // scan. The index returned is one past that bracket.
        std::size_t depth = 0;
        for (std::size_t j = open; j < n_; ++j) {
            char c = text_[j];
            if (c == '\'') {
                // Together with the loop's own step this passes over the escaped character, so ']
                // does not close anything. An apostrophe at the very end runs past n_ and leads to
                // the unterminated failure.
                ++j;  // an apostrophe escapes the character after it
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                if (depth <= 1) return j + 1;
                --depth;
            }
        }
        return fail(FormulaSyntaxErrorKind::UnterminatedStructuredReference, open, n_);
    }

    // Returns the first index from j on that cannot belong to a word, or n_. The ASCII branch
    // repeats the rule of is_word_continue to avoid decoding, so the two must be changed together.
    std::size_t skip_word_continue(std::size_t j) const {
        while (j < n_) {
            const char ch = text_[j];
            if (static_cast<unsigned char>(ch) < 0x80) {  // the ASCII cases of is_word_continue
                if (!is_ascii_letter(ch) && !is_digit(ch) && ch != '_' && ch != '.') break;
                ++j;
                continue;
            }
            base::unicode::Decoded d = decode(j);
            if (!is_word_continue(d.scalar)) break;
            j += d.length;
        }
        return j;
    }

    // After a bracketed text ending at p: is it a workbook prefix ([1]Sheet1!, [1]!,
    // [Book]'My Sheet'!, [1]S1:S3!) rather than a table reference?
    bool is_workbook_prefix(std::size_t p) const {
        if (p >= n_) return false;
        char c = text_[p];
        if (c == '!') return true;
        // A quoted sheet name: doubled apostrophes are part of it, and the single one that ends it
        // must be followed directly by an exclamation mark.
        if (c == '\'') {
            std::size_t j = p + 1;
            for (;;) {
                std::size_t close = text_.find('\'', j);
                // No failure is raised here, since this is only a lookahead; lex_quoted reports
                // the open apostrophe when the scan reaches it.
                if (close == std::string_view::npos) return false;
                if (close + 1 < n_ && text_[close + 1] == '\'') {
                    j = close + 2;
                    continue;
                }
                return close + 1 < n_ && text_[close + 1] == '!';
            }
        }
        if (!is_word_start(decode(p).scalar)) return false;
        std::size_t q = skip_word_continue(p);
        if (q >= n_) return false;
        if (text_[q] == '!') return true;
        // What is left is a range of sheets. In [1]S1:S3! the first word stops at the colon, and
        // the second must run right up to the exclamation mark; [1]S1:S3 without one is no prefix.
        if (text_[q] != ':' || q + 1 >= n_) return false;
        base::unicode::Decoded after = decode(q + 1);
        if (!is_word_start(after.scalar)) return false;
        std::size_t r = skip_word_continue(q + 1 + after.length);
        return r < n_ && text_[r] == '!';
    }

    // Only the bracketed part is consumed. The characters inspected by is_workbook_prefix are
    // lexed again afterwards, so [1]Sheet1!A1 gives a WorkbookPrefix, a Word, a Bang and a Word.
    std::optional<std::size_t> lex_bracket(std::size_t i) {
        auto end = scan_bracket(i);
        if (!end) return std::nullopt;
        TokenKind kind =
            is_workbook_prefix(*end) ? TokenKind::WorkbookPrefix : TokenKind::BracketText;
        push_text(kind, i, *end, text_.substr(i, *end - i));
        return end;
    }

    // The first character is skipped by its length instead of being tested again, because a
    // backslash may start a word but not continue one.
    std::optional<std::size_t> lex_word(std::size_t i, std::size_t first_length) {
        std::size_t j = skip_word_continue(i + first_length);
        // A bracket that touches the word joins it in one BracketText token, as in Table1[Col].
        // With a space between them they become two tokens with an Intersect in the middle.
        if (j < n_ && text_[j] == '[') {
            auto end = scan_bracket(j);
            if (!end) return std::nullopt;
            push_text(TokenKind::BracketText, i, *end, text_.substr(i, *end - i));
            return end;
        }
        push_text(TokenKind::Word, i, j, text_.substr(i, j - i));
        return j;
    }

    std::optional<std::size_t> lex_operator(std::size_t i, base::unicode::Decoded c) {
        // At the end of the text a zero character stands in, which matches no second half of an
        // operator.
        char next = i + 1 < n_ ? text_[i + 1] : '\0';
        TokenKind kind;
        std::size_t length = 1;
        switch (c.scalar) {
            case U'!':
                kind = TokenKind::Bang;
                break;
            case U'$':
                kind = TokenKind::Dollar;
                break;
            case U'%':
                kind = TokenKind::Percent;
                break;
            case U'&':
                kind = TokenKind::Ampersand;
                break;
            case U'(':
                kind = TokenKind::LeftParen;
                break;
            case U')':
                kind = TokenKind::RightParen;
                break;
            case U'*':
                kind = TokenKind::Star;
                break;
            case U'+':
                kind = TokenKind::Plus;
                break;
            case U'{':
                kind = TokenKind::LeftBrace;
                break;
            case U'}':
                kind = TokenKind::RightBrace;
                break;
            case U',':
                kind = TokenKind::Comma;
                break;
            case U'-':
                kind = TokenKind::Minus;
                break;
            case U'/':
                kind = TokenKind::Slash;
                break;
            case U':':
                kind = TokenKind::Colon;
                break;
            case U';':
                kind = TokenKind::Semicolon;
                break;
            case U'=':
                kind = TokenKind::Equal;
                break;
            case U'@':
                kind = TokenKind::At;
                break;
            case U'^':
                kind = TokenKind::Caret;
                break;
            case U'<':
                // The two-character forms are tried first; otherwise <= would split into Less and
                // Equal.
                if (next == '=') {
                    kind = TokenKind::LessEqual, length = 2;
                } else if (next == '>') {
                    kind = TokenKind::NotEqual, length = 2;
                } else {
                    kind = TokenKind::Less;
                }
                break;
            case U'>':
                if (next == '=') {
                    kind = TokenKind::GreaterEqual, length = 2;
                } else {
                    kind = TokenKind::Greater;
                }
                break;
            default:
                // The span covers the whole character, or a single byte when the input is
                // malformed.
                return fail(FormulaSyntaxErrorKind::UnexpectedCharacter, i, i + c.length);
        }
        push_simple(kind, i, i + length);
        return i + length;
    }

    // A view, not a copy: the caller's text must outlive the Lexer.
    std::string_view text_;
    std::size_t n_;
    std::uint64_t max_tokens_;
    // Belongs to the caller and is filled as the scan goes, so it keeps the tokens read before a
    // failure.
    TokenizedFormula& out_;
    std::uint64_t first_pass_count_ = 0;
    // Meaningful only once a scanner has returned nothing.
    FormulaSyntaxError error_;
};

}  // namespace

bool operator==(const Token& a, const Token& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case TokenKind::Number:
            return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value) &&
                   a.exact == b.exact;
        case TokenKind::String:
        case TokenKind::Word:
        case TokenKind::QuotedName:
        case TokenKind::BracketText:
        case TokenKind::WorkbookPrefix:
            return a.text == b.text;
        case TokenKind::Error:
            return a.error == b.error;
        // The remaining kinds carry no payload, so equal kinds are enough.
        default:
            return true;
    }
}

// Wraps tokenize_into with a fresh output; on failure the tokens read so far are dropped along
// with it.
std::expected<TokenizedFormula, FormulaSyntaxError> tokenize(std::string_view text,
                                                             std::uint64_t max_tokens) {
    TokenizedFormula out;
    if (auto error = tokenize_into(text, max_tokens, out)) return std::unexpected(*error);
    return out;
}

std::optional<FormulaSyntaxError> tokenize_into(std::string_view text, std::uint64_t max_tokens,
                                                TokenizedFormula& out) {
    out.tokens.clear();
    out.whitespace.clear();
    // Guesses one token for every two bytes, so 100 bytes reserve 54 places. The cap of 1024 keeps
    // a very long text from reserving far too much up front; the list still grows when it needs
    // to.
    out.tokens.reserve(std::min<std::size_t>(text.size() / 2 + 4, 1024));
    return Lexer(text, max_tokens, out).run();
}

bool is_formula_whitespace(char32_t c) {
    // The range 0x09 to 0x0D runs from tab to carriage return, so line breaks inside a formula are
    // whitespace.
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
    return base::unicode::is_white_space(c);
}

// Digits and dots are left out because they start numbers, though both may continue a word. The
// backslash is the reverse: allowed here, not in is_word_continue.
bool is_word_start(char32_t c) {
    if (c < 0x80) return is_ascii_letter(static_cast<char>(c)) || c == U'_' || c == U'\\';
    return base::unicode::is_alphabetic(c);
}

bool is_word_continue(char32_t c) {
    if (c < 0x80) {
        auto ch = static_cast<char>(c);
        return is_ascii_letter(ch) || is_digit(ch) || ch == '_' || ch == '.';
    }
    return base::unicode::is_alphabetic(c) || base::unicode::is_numeric(c);
}

// Reads the letters as base 26 with digits 1 to 26 and no zero, which is why AA follows Z. XFD
// gives 24, then 24 * 26 + 6 = 630, then 630 * 26 + 4 = 16384.
std::optional<std::uint32_t> column_from_letters(std::string_view letters) {
    // Three letters reach at most 18278 (ZZZ), so the sum cannot overflow before it is compared
    // with kMaxColumn.
    if (letters.empty() || letters.size() > 3) return std::nullopt;
    std::uint32_t column = 0;
    for (char c : letters) {
        if (!is_ascii_letter(c)) return std::nullopt;
        column = column * 26 + static_cast<std::uint32_t>(ascii_upper(c) - 'A' + 1);
    }
    if (column > kMaxColumn) return std::nullopt;
    return column;
}

}  // namespace gridmint::calculation
