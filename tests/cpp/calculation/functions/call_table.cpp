/*
 * Evaluates formulas against a fixed workbook and renders the outcome as one line of text, so that
 * results can be stored and compared as plain data. CallTableBook::evaluate parses a formula, runs
 * it in value or array mode, and joins the rendered result with the work counters of that call.
 * parse_call_line and call_line_text convert between a stored line and its formula, mode and
 * expected text, and read_data_lines loads such lines from disk. Separately, catalog_lines prints
 * the function catalog with its descriptor rows, one function per line.
 */
#include "call_table.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>

#include "base/int128.hpp"
#include "base/sha256.hpp"
#include "calculation/decimal.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/parser.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "interop/reports.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::testing {

namespace {

namespace wt = gridmint::workbook::testing;
using eval::expression::ArrayValue;
using eval::expression::EvalResult;

// Formulas are evaluated as if they stood in L2, to the right of the filled cells, which end at
// column H, so a reference to the data does not touch the formula's own cell.
constexpr std::uint32_t formula_row = 2;
constexpr std::uint32_t formula_column = 12;  // L
constexpr std::size_t longest_rendered_text = 600;

// The cells cover the value kinds a formula can meet: numbers in A, B and G, text in C with the
// number-like "12", logicals in D, errors in E, a formula in H1 and a second sheet. Row 5 and
// column F stay empty and can serve as blanks. Stored expected texts depend on these values, so
// changing a cell can change results far from it.
workbook::WorkbookModel call_table_workbook() {
    workbook::Sheet first = wt::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= 4; ++row) first.set_cell(row, 1, wt::number(row), {});
    first.set_cell(1, 2, wt::number(5), {});
    first.set_cell(2, 2, wt::number(6), {});
    const char* texts[] = {"abc", "12", "apple", "banana"};
    for (std::uint32_t row = 1; row <= 4; ++row)
        first.set_cell(row, 3, wt::text(texts[row - 1]), {});
    first.set_cell(1, 4, wt::logical(true), {});
    first.set_cell(2, 4, wt::logical(false), {});
    first.set_cell(1, 5, wt::error(workbook::ErrorValue::Div0), {});
    first.set_cell(2, 5, wt::error(workbook::ErrorValue::NA), {});
    first.set_cell(1, 7, wt::number(45000), {});
    first.set_cell(2, 7, wt::number(45100), {});
    first.set_cell(3, 7, wt::number(46000), {});
    first.set_cell(1, 8, wt::formula("A1*2"), {});
    for (std::uint32_t column = 1; column <= 3; ++column)
        first.set_cell(6, column, wt::number(10.0 * column), {});
    workbook::Sheet second = wt::new_sheet(2, "Sheet2");
    second.set_cell(1, 1, wt::number(7), {});
    return wt::build({std::move(first), std::move(second)});
}

std::string hex_prefix(const base::Sha256Digest& digest, std::size_t bytes) {
    std::string out;
    // Room for two hex digits and the terminating null. The digest is indexed without a check, so
    // bytes must not exceed its length.
    char buffer[3];
    for (std::size_t i = 0; i < bytes; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", digest[i]);
        out += buffer;
    }
    return out;
}

// Without a format or precision, to_chars writes the shortest text that reads back as the same
// double, so 0.1 stays "0.1" and two different finite numbers never print alike. The 64 characters
// are ample for that form.
std::string shortest(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// Resource limits are rendered by their debug name, which tells one exhausted limit from another;
// the other kinds use their error literal.
std::string error_text(CalculationErrorKind kind) {
    if (is_resource_limit(kind)) return error_kind_debug_name(kind);
    return std::string(error_literal(kind));
}

// Starts the text with a letter for the kind, so that the number 1, the text "1" and a logical
// stay distinct. The exact decimal is used for numbers only.
std::string render_value(const EvalValue& value, const std::optional<Decimal>& exact) {
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return "blank";
        case EvalValueKind::Number: {
            std::string out = "N:" + shortest(value.as_number());
            if (exact) {
                out += '~';
                // The "~" alone means that an exact decimal came along and equals the one derived
                // from the double. If they differ, the exact one is spelled out: mantissa 3 with
                // exponent -1 adds "3e-1".
                if (decimal_from_f64(value.as_number()) != exact)
                    out += base::to_decimal_string(exact->mantissa) + "e" +
                           std::to_string(exact->exponent);
            }
            return out;
        }
        case EvalValueKind::Text: {
            std::string out = "T:";
            // JSON quoting escapes line breaks, so a text result cannot split the single line on
            // which it is stored.
            interop::write_json_string(out, value.as_text());
            return out;
        }
        case EvalValueKind::Logical:
            return value.as_logical() ? "L:TRUE" : "L:FALSE";
        case EvalValueKind::Error:
            return "E:" + error_text(value.as_error());
    }
    return "?";
}

// Puts the size before the elements, so the numbers 1 to 4 in two rows give
// "{2x2:N:1,N:2;N:3,N:4}". A failure of the whole evaluation gives "fail:", unlike an error in one
// element, which gives "E:" within the braces.
std::string render_array(const std::expected<ArrayValue, CalculationErrorKind>& result) {
    if (!result) return "fail:" + error_kind_debug_name(result.error());
    const ArrayValue& array = *result;
    std::string out = "{" + std::to_string(array.rows) + "x" + std::to_string(array.columns) + ":";
    for (std::size_t i = 0; i < array.values.size(); ++i) {
        // A semicolon goes before the first element of a new row, which is where the index is a
        // multiple of the column count. The test for zero columns keeps the remainder from
        // dividing by zero.
        if (i > 0) out += (array.columns != 0 && i % array.columns == 0) ? ";" : ",";
        // exacts may be shorter than values, so an element past its end is rendered without an
        // exact decimal.
        out +=
            render_value(array.values[i], i < array.exacts.size() ? array.exacts[i] : std::nullopt);
    }
    return out + "}";
}

// Text of more than 600 bytes is cut to its first 200, followed by 16 hex digits of a hash and the
// full length. The hash covers the whole text, so a change after the cut still shows up in a
// comparison.
std::string bounded(std::string rendered) {
    if (rendered.size() <= longest_rendered_text) return rendered;
    const base::Sha256Digest digest = base::Sha256::of(rendered);
    return rendered.substr(0, 200) + "...#" + hex_prefix(digest, 8) +
           " bytes=" + std::to_string(rendered.size());
}

std::string counters_text(const EvaluationCounters& counters) {
    std::string out;
    // Counters at zero are left out. The first one written is introduced by " |" and later ones by
    // a comma, as in " |it=6,cells=6", and a call with no counted work adds nothing.
    auto add = [&](std::string_view key, std::uint64_t value) {
        if (value == 0) return;
        out += out.empty() ? " |" : ",";
        out += key;
        out += '=';
        out += std::to_string(value);
    };
    add("it", counters.function_iterations);
    add("calls", counters.callable_invocations);
    add("cells", counters.fetched_cells);
    return out;
}

}  // namespace

std::string_view call_mode_name(CallMode mode) {
    return mode == CallMode::Value ? "value" : "array";
}

// Accepts exactly the two names that call_mode_name writes; other text gives no mode and makes
// parse_call_line refuse the line.
std::optional<CallMode> call_mode_from_name(std::string_view name) {
    if (name == "value") return CallMode::Value;
    if (name == "array") return CallMode::Array;
    return std::nullopt;
}

// context_ points to the model_ member of this same object, so the pointer holds only while the
// book stays in place. The date and time are fixed, with 46000.5 being noon of day 46000, so that
// results depending on them repeat from run to run.
CallTableBook::CallTableBook() : model_(call_table_workbook()) {
    context_.workbook = &model_;
    context_.dispatcher = &functions::builtin_dispatcher();
    context_.options.today_serial = 46000;
    context_.options.now_serial = 46000.5;
}

// A formula that does not parse returns "parse:" and the error code and is never evaluated.
// Otherwise the counters and the frame are new for this call, so the text does not depend on which
// formulas ran before through them.
std::string CallTableBook::evaluate(std::string_view formula, CallMode mode) {
    auto parsed =
        parse_formula(formula, context_.options.limits, functions::builtin_catalog_services());
    if (!parsed) return "parse:" + std::string(parsed.error().code());
    EvaluationCounters counters;
    // Each call is a calculation of its own: random numbers start again from the seed 0.
    context_.random_draws = {};
    eval::EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = formula_row;
    frame.column = formula_column;
    std::string rendered;
    if (mode == CallMode::Value) {
        // The scalar path also hands back the exact decimal of the single value, which
        // render_value needs for its "~" mark.
        const EvalResult result =
            eval::expression::evaluate_formula_scalar(context_, frame, parsed->expr);
        rendered = render_value(result.value, result.exact);
    } else {
        rendered = render_array(eval::expression::evaluate_formula(context_, frame, parsed->expr));
    }
    // The length bound applies to the result alone, so the counters stay readable behind a
    // shortened text.
    return bounded(std::move(rendered)) + counters_text(counters);
}

// Splits at the first two tabs only: a formula must not contain a tab, while the expected text
// may. A line with fewer than two tabs or with an unknown mode gives nullopt.
std::optional<CallLine> parse_call_line(std::string_view line) {
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // The length leaves out both tabs: in "PI()", tab, "value", tab, they stand at 4 and 10, and
    // 10 - 4 - 1 = 5 characters make the mode.
    const auto mode = call_mode_from_name(line.substr(first + 1, second - first - 1));
    if (!mode) return std::nullopt;
    return CallLine{std::string(line.substr(0, first)), *mode,
                    std::string(line.substr(second + 1))};
}

// Inverse of parse_call_line, so the order of the fields and the tabs must change in both
// together.
std::string call_line_text(const CallLine& line) {
    return line.formula + "\t" + std::string(call_mode_name(line.mode)) + "\t" + line.expected;
}

// A file that cannot be opened gives nullopt, while one holding only blank lines and "#" lines
// gives an empty list, so a caller can tell the two apart.
std::optional<std::vector<std::string>> read_data_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode can leave the carriage return of a CRLF ending in place. It is removed
        // before the empty test, so that a blank line of such a file is still skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        // Moving from line is fine because getline clears it before the next read.
        lines.push_back(std::move(line));
    }
    return lines;
}

namespace {

using namespace functions;

// Here and in the similar functions below, the final "?" is reached only by a value that matches
// no case.
std::string_view volatility_name(Volatility volatility) {
    switch (volatility) {
        case Volatility::Stable:
            return "stable";
        case Volatility::DateDependent:
            return "date";
        case Volatility::DateTimeDependent:
            return "datetime";
        case Volatility::Random:
            return "random";
    }
    return "?";
}

std::string_view result_kind_name(ResultKind kind) {
    switch (kind) {
        case ResultKind::PlainValue:
            return "value";
        case ResultKind::MayReturnArray:
            return "may_return_array";
        case ResultKind::ReturnsReference:
            return "reference";
        case ResultKind::IndexResult:
            return "index";
        case ResultKind::ReturnsCallable:
            return "callable";
        case ResultKind::FinalExpressionResult:
            return "final_expression";
    }
    return "?";
}

std::string_view sheet_span_name(SheetSpanPolicy policy) {
    switch (policy) {
        case SheetSpanPolicy::SpanRefError:
            return "ref_error";
        case SheetSpanPolicy::SpanValueError:
            return "value_error";
        case SheetSpanPolicy::SpanAccepted:
            return "accepted";
        case SheetSpanPolicy::SpanUnsupported:
            return "unsupported";
    }
    return "?";
}

// The number after the slash is written only for the two tags whose kind matters here; for the
// others the tag says it all.
std::string reference_semantics_name(ReferenceSemantics semantics) {
    switch (semantics.tag) {
        case ReferenceSemanticsTag::None:
            return "none";
        case ReferenceSemanticsTag::ReferenceMetadata:
            return "metadata/" + std::to_string(semantics.kind);
        case ReferenceSemanticsTag::DynamicReference:
            return "dynamic/" + std::to_string(semantics.kind);
        case ReferenceSemanticsTag::ConditionalSumRange:
            return "sum_range";
        case ReferenceSemanticsTag::NotBuiltin:
            return "not_builtin";
    }
    return "?";
}

std::string_view callable_evaluator_name(CallableEvaluator evaluator) {
    switch (evaluator) {
        case CallableEvaluator::AggregateCallable:
            return "aggregate";
        case CallableEvaluator::PercentOfCallable:
            return "percentof";
        case CallableEvaluator::NotCallable:
            return "none";
    }
    return "?";
}

// The kinds of every call form from the minimum to a few forms past it (all of them for a
// bounded row of at most 12 arguments), as "argc:letters" with '-' for a position the
// shape gives no kind.
std::string kinds_text(const FunctionDescriptor& row) {
    // A step of 0 would keep the loop below at the same count forever, so it is treated as 1.
    const std::size_t step = row.arg_step == 0 ? 1 : row.arg_step;
    // A minimum of 2 with step 2 and no maximum gives the forms 2, 4, 6, 8 and 10. A maximum of 12
    // or less replaces this end and shows the full range, and a larger one only cuts it: minimum
    // 10, step 1 and maximum 13 stop at 13 instead of 14.
    std::size_t last = row.min_args + 4 * step;
    if (row.max_args && *row.max_args <= 12) last = *row.max_args;
    if (row.max_args && *row.max_args < last) last = *row.max_args;
    std::string out;
    for (std::size_t argc = row.min_args; argc <= last; argc += step) {
        if (!out.empty()) out += ' ';
        out += std::to_string(argc) + ":";
        for (std::size_t i = 0; i < argc; ++i) {
            const auto kind = row.argument_kind(i, argc);
            // The letter is picked by the numeric value of the kind, so the string must follow the
            // order of the enumerators and grow with them.
            out += kind ? "VARLDN"[static_cast<int>(*kind)] : '-';
        }
    }
    return out;
}

}  // namespace

// Writes the catalog entry first and then the descriptor row found under its name, as
// tab-separated key=value fields after the leading name. The order of the field calls is the order
// in the text, so moving or renaming one changes the lines.
std::vector<std::string> catalog_lines() {
    std::vector<std::string> lines;
    for (const FunctionCatalogEntry& entry : builtin_function_list()) {
        std::string line(entry.name);
        auto field = [&](std::string_view key, std::string_view value) {
            line += '\t';
            line += key;
            line += '=';
            line += value;
        };
        auto flag = [&](std::string_view key, bool value) { field(key, value ? "1" : "0"); };
        field("canonical", entry.canonical_name);
        flag("alias", entry.alias);
        flag("returns_array", entry.returns_array);
        flag("official", entry.official);
        const FunctionDescriptor* row = lookup_builtin_function(entry.name);
        // An entry without a descriptor row ends with "row=none" and has no descriptor fields, so
        // lines can differ in length.
        if (row == nullptr) {
            field("row", "none");
            lines.push_back(std::move(line));
            continue;
        }
        field("row", row->name);
        field("min", std::to_string(row->min_args));
        // A row without a maximum is written as "unbounded", which keeps it apart from a real
        // maximum of 0.
        field("max", row->max_args ? std::to_string(*row->max_args) : "unbounded");
        field("step", std::to_string(row->arg_step));
        field("kinds", kinds_text(*row));
        flag("allows_omitted", row->allows_omitted);
        field("volatility", volatility_name(row->volatility));
        flag("listed", row->listed);
        field("tier", std::to_string(row->tier));
        field("array_tier", std::to_string(row->array_tier));
        flag("row_returns_array", row->returns_array);
        field("result", result_kind_name(row->result_kind));
        field("eta", row->eta_name ? *row->eta_name : "none");
        field("callable", callable_evaluator_name(row->callable_evaluator));
        field("sheet_span", sheet_span_name(row->sheet_span_policy));
        field("reference", reference_semantics_name(row->reference_semantics));
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace gridmint::calculation::testing
