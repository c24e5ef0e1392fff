/*
 * Turns tokens, syntax trees and parse errors into short strings that a test can compare with one
 * expected text, and answers the parser's questions about functions from a fixed table. A formula
 * goes through parse_formula with the shared catalog; the resulting tree is then written by dump,
 * or the failure by error_dump. The tree writer appends to one output string and recurses through
 * dump_children, so text comes out in tree order. The catalog has no mutable state: its answers
 * come from kRows, looked up under a normalised name.
 */
#include "formula_test_support.hpp"

#include <charconv>

namespace gridmint::calculation::testing {

namespace {

// Only the bytes a to z change, by the fixed ASCII distance of 32. Other bytes, including those of
// multi-byte characters, pass through, and the result doesn't depend on the locale.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// The loop takes off prefixes in whatever order and number they come, so "_xlfn._xlws.map" becomes
// "MAP". The result is a new string because rest only views the local upper.
std::string strip_prefixes(std::string_view name) {
    std::string upper = upper_ascii(name);
    std::string_view rest = upper;
    for (;;) {
        if (rest.starts_with("_XLFN.")) {
            rest.remove_prefix(6);
        } else if (rest.starts_with("_XLWS.")) {
            rest.remove_prefix(6);
        } else {
            break;
        }
    }
    return std::string(rest);
}

// One function of the catalog. Both views point at string literals, so an eta name handed out by
// the catalog stays valid after the lookup ends.
struct Row {
    std::string_view name;
    std::string_view eta;  // empty when not eta-callable
    int lambda_position;   // -1: none; -2: the last argument; else the position
};

// Names must be upper case and without prefix, since find compares them with the normalised key.
// Positions count from zero: the 1 of BYROW is its second argument.
constexpr Row kRows[] = {
    {"LAMBDA", "", -1},
    {"LET", "", -1},
    {"MAP", "", -2},
    {"BYROW", "", 1},
    {"GROUPBY", "", 2},
    {"SUM", "SUM", -1},
    {"AVERAGE", "AVERAGE", -1},
    {"MAX", "MAX", -1},
    {"COUNT", "COUNT", -1},
    {"IF", "", -1},
    {"INDEX", "", -1},
};

// The returned pointer refers to the static table and never dangles; an unknown name gives
// nullptr, which the callers test before use.
const Row* find(std::string_view name) {
    std::string key = strip_prefixes(name);
    for (const Row& row : kRows)
        if (row.name == key) return &row;
    return nullptr;
}

// Without a format argument to_chars writes the shortest text that reads back as the same double.
// That takes at most 24 characters, so the buffer can't run out.
std::string number_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

std::string_view error_text(CalculationErrorKind kind) {
    return error_literal(kind);
}

// dump_token indexes this table with the numeric value of TokenKind, so the order must match the
// enumerators. A kind inserted in the middle needs its name at the same place, or the later names
// shift.
constexpr std::string_view kTokenNames[] = {
    "Number",    "String",       "Word",      "QuotedName", "BracketText", "WorkbookPrefix",
    "Error",     "Dollar",       "LeftParen", "RightParen", "LeftBrace",   "RightBrace",
    "Comma",     "Semicolon",    "Colon",     "Bang",       "At",          "Hash",
    "Intersect", "Ampersand",    "Plus",      "Minus",      "Star",        "Slash",
    "Caret",     "Percent",      "Equal",     "NotEqual",   "Less",        "LessEqual",
    "Greater",   "GreaterEqual",
};

// Letters are produced from the last to the first, hence the insertion at the front. Column 28
// becomes 27, giving 'B' and a quotient of 1; that becomes 0, giving 'A', so the result is "AB".
// Column 0 gives an empty string.
std::string column_letters(std::uint32_t column) {
    std::string letters;
    while (column > 0) {
        // There is no zero digit in column letters, so 1..26 must be shifted to 0..25 first.
        // Without this, column 26 would print as "BA" instead of "Z".
        --column;
        letters.insert(letters.begin(), static_cast<char>('A' + column % 26));
        column /= 26;
    }
    return letters;
}

// The two absolute flags are independent: column 2 absolute with a relative row 5 gives "$B5".
std::string cell_text(const CellRef& c) {
    std::string out;
    if (c.column_absolute) out += '$';
    out += column_letters(c.column);
    if (c.row_absolute) out += '$';
    out += std::to_string(c.row);
    return out;
}

// Each alternative keeps its own written shape, so a block whose corners coincide still prints as
// "A1:A1" and can be told from a single cell.
std::string area_text(const ReferenceArea& area) {
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, reference_area::Cell>) {
                return cell_text(a.cell);
            } else if constexpr (std::is_same_v<T, reference_area::CellBlock>) {
                return cell_text(a.first) + ":" + cell_text(a.last);
            } else if constexpr (std::is_same_v<T, reference_area::Columns>) {
                return (a.first_absolute ? "$" : "") + column_letters(a.first) + ":" +
                       (a.last_absolute ? "$" : "") + column_letters(a.last);
            } else {
                // Whole rows have no letters, only numbers: rows 2 to 5 with an absolute start
                // give "$2:5".
                return (a.first_absolute ? "$" : "") + std::to_string(a.first) + ":" +
                       (a.last_absolute ? "$" : "") + std::to_string(a.last);
            }
        },
        area);
}

// The quotes go round the whole span, as in 'Jan 1:Jan 3'!, not round each sheet. Without a first
// sheet the result is empty and last is ignored, so an unqualified reference gets no prefix.
std::string sheets_text(const std::optional<std::string>& sheet,
                        const std::optional<std::string>& last, bool quoted) {
    if (!sheet) return "";
    std::string out = *sheet;
    if (last) out += ":" + *last;
    if (quoted) out = "'" + out + "'";
    return out + "!";
}

// A missing table prints as "-" so that the first place after "sref" is always the table. A column
// range on table T gives "(sref T [a]:[b])".
std::string structured_text(const StructuredReference& r) {
    std::string out = "(sref";
    out += " " + (r.table ? *r.table : std::string("-"));
    for (StructuredItem item : r.items) out += " " + std::string(structured_item_text(item));
    if (r.columns) {
        if (const auto* single = std::get_if<column_selection::Single>(&*r.columns))
            out += " [" + single->name + "]";
        else {
            const auto& range = std::get<column_selection::Range>(*r.columns);
            out += " [" + range.first + "]:[" + range.last + "]";
        }
    }
    return out + ")";
}

// Needed ahead of its definition because dump and dump_children call each other.
void dump(const Expr& e, std::string& out);

// Writes a space before each child, so the caller must already have written the opening
// parenthesis and head, and must close it afterwards.
void dump_children(const Expr& e, std::string& out) {
    for_each_child(e, [&](const Expr& child) {
        out += ' ';
        dump(child, out);
    });
}

// Works in two stages. Kinds with a text of their own are written whole in the first switch and
// return; the rest only pick a head in the second switch and share the child loop and closing
// parenthesis at the end.
void dump(const Expr& e, std::string& out) {
    using namespace expr;
    switch (e.kind()) {
        case ExprKind::NumberLiteral:
            out += number_text(e.as<NumberLiteral>().value);
            return;
        case ExprKind::TextLiteral:
            out += "\"" + e.as<TextLiteral>().text + "\"";
            return;
        case ExprKind::LogicalLiteral:
            out += e.as<LogicalLiteral>().value ? "TRUE" : "FALSE";
            return;
        case ExprKind::ErrorLiteral:
            out += error_text(e.as<ErrorLiteral>().kind);
            return;
        case ExprKind::Reference: {
            const auto& r = e.as<Reference>();
            out += "(ref " + sheets_text(r.sheet, r.last_sheet, r.sheet_quoted) +
                   area_text(r.area) + ")";
            return;
        }
        case ExprKind::StructuredReference:
            out += structured_text(e.as<StructuredReference>());
            return;
        case ExprKind::ExternalReference: {
            const auto& x = e.as<ExternalReference>();
            out += "(ext " + x.workbook;
            // This marks quoting of the workbook prefix only; quoting of the sheets shows up
            // separately in the text from sheets_text.
            if (x.prefix_quoted) out += " quoted";
            out += " " + sheets_text(x.first_sheet, x.last_sheet, x.sheet_quoted);
            // The target must be set, as it is dereferenced here. Whatever is neither a reference
            // nor a name is written as a structured reference.
            std::visit(
                [&](const auto& t) {
                    using T = std::decay_t<decltype(t)>;
                    if constexpr (std::is_same_v<T, external_target::Reference>)
                        out += area_text(t.area);
                    else if constexpr (std::is_same_v<T, external_target::Name>)
                        out += t.name;
                    else
                        out += structured_text(t);
                },
                *x.target);
            out += ")";
            return;
        }
        case ExprKind::QualifiedName: {
            const auto& q = e.as<QualifiedName>();
            out += "(qname " + sheets_text(q.sheet, q.last_sheet, q.sheet_quoted) + q.name + ")";
            return;
        }
        case ExprKind::Name:
            out += "(name " + e.as<Name>().name + ")";
            return;
        case ExprKind::FunctionValue:
            out += "(fn " + std::string(e.as<FunctionValue>().name) + ")";
            return;
        // An omitted argument still takes a place, so the arguments after it keep their position
        // in the dump.
        case ExprKind::Omitted:
            out += "_";
            return;
        // Elements are written here rather than by dump_children to keep the row boundaries: two
        // rows of two give "(array (1 2) (3 4))".
        case ExprKind::Array: {
            out += "(array";
            for (const auto& row : e.as<Array>().rows) {
                out += " (";
                for (std::size_t i = 0; i < row.size(); ++i) {
                    if (i) out += ' ';
                    dump(row[i], out);
                }
                out += ")";
            }
            out += ")";
            return;
        }
        default:
            break;
    }
    switch (e.kind()) {
        case ExprKind::Union:
            out += "(union";
            break;
        case ExprKind::Intersection:
            out += "(isect";
            break;
        case ExprKind::Spill:
            out += "(spill";
            break;
        case ExprKind::RangeExpr:
            out += "(range";
            break;
        case ExprKind::Call:
            out += "(call " + e.as<Call>().name;
            break;
        case ExprKind::Invoke:
            out += "(invoke";
            break;
        case ExprKind::ImplicitIntersection:
            out += "(@";
            break;
        case ExprKind::Unary: {
            // Indexed by the numeric value of the operator, so the order must follow its
            // enumerators.
            static constexpr std::string_view kUnary[] = {"neg", "plus", "%"};
            out += "(" + std::string(kUnary[static_cast<int>(e.as<Unary>().op)]);
            break;
        }
        case ExprKind::Binary:
            out += "(" + std::string(binary_operator_text(e.as<Binary>().op));
            break;
        case ExprKind::Parenthesized:
            out += "(paren";
            break;
        // A kind without a case still prints its children under "(?", which makes it visible in a
        // failed comparison.
        default:
            out += "(?";
            break;
    }
    dump_children(e, out);
    out += ")";
}

}  // namespace

// Compares the name of the row found, not the argument, so "_xlfn.lambda" counts as well.
bool TestCatalog::is_lambda_function(std::string_view name) const {
    const Row* row = find(name);
    return row != nullptr && row->name == "LAMBDA";
}

// The loop is separate from strip_prefixes because it also accepts "_XLUDF.". After it the eta
// marker is required: "_xlfn._xleta.sum" gives "SUM", but plain "SUM" gives nothing. The returned
// view points into kRows, not into the local upper.
std::optional<std::string_view> TestCatalog::resolve_eta_lambda_name(std::string_view word) const {
    std::string upper = upper_ascii(word);
    std::string_view rest = upper;
    for (;;) {
        if (rest.starts_with("_XLFN.") || rest.starts_with("_XLWS.")) {
            rest.remove_prefix(6);
        } else if (rest.starts_with("_XLUDF.")) {
            rest.remove_prefix(7);
        } else {
            break;
        }
    }
    if (!rest.starts_with("_XLETA.")) return std::nullopt;
    return eta_callable_name(rest.substr(7));
}

std::optional<std::string_view> TestCatalog::eta_callable_name(std::string_view name) const {
    const Row* row = find(name);
    if (!row || row->eta.empty()) return std::nullopt;
    return row->eta;
}

// The argument count matters only for the "last argument" rows: MAP with three arguments expects
// its lambda at index 2. The sign test comes before the cast, which would turn -1 into a huge
// position.
bool TestCatalog::argument_is_lambda(std::string_view name, std::size_t index,
                                     std::size_t count) const {
    const Row* row = find(name);
    if (!row) return false;
    if (row->lambda_position == -2) return index + 1 == count;
    return row->lambda_position >= 0 && index == static_cast<std::size_t>(row->lambda_position);
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const TestCatalog& test_catalog() {
    static const TestCatalog catalog;
    return catalog;
}

std::string dump_token(const Token& t) {
    std::string out(kTokenNames[static_cast<std::size_t>(t.kind)]);
    switch (t.kind) {
        case TokenKind::Number:
            out += "(" + number_text(t.value);
            // The decimal form follows the double after "~" only when the token carries one.
            if (t.exact)
                out += "~" + base::to_decimal_string(t.exact->mantissa) + "e" +
                       std::to_string(t.exact->exponent);
            out += ")";
            break;
        case TokenKind::String:
        case TokenKind::Word:
        case TokenKind::QuotedName:
        case TokenKind::BracketText:
        case TokenKind::WorkbookPrefix:
            out += "(" + t.text + ")";
            break;
        case TokenKind::Error:
            out += "(" + std::string(error_text(t.error)) + ")";
            break;
        default:
            break;
    }
    return out;
}

std::string dump_tokens(const TokenizedFormula& tokens) {
    std::string out;
    for (const Token& t : tokens.tokens) {
        if (!out.empty()) out += ' ';
        out += dump_token(t);
    }
    return out;
}

std::string dump_expr(const Expr& expr) {
    std::string out;
    dump(expr, out);
    return out;
}

// The limit is printed as its enumerator's number, so reordering that enum changes the expected
// strings of tests.
std::string error_dump(const FormulaSyntaxError& error) {
    std::string out = "error " + error.text();
    if (error.limit) out += " limit " + std::to_string(static_cast<int>(*error.limit));
    return out;
}

// Success and failure share one string result, so a test can state either outcome in the same way.
std::string parse_dump(std::string_view text, const CalculationLimits& limits) {
    auto parsed = parse_formula(text, limits, test_catalog());
    if (!parsed) return error_dump(parsed.error());
    return dump_expr(parsed->expr);
}

}  // namespace gridmint::calculation::testing
