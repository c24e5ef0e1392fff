#pragma once

// The recorded calls of every built-in and the golden list of the catalog: a fixed
// workbook the calls are evaluated against, the text a result is recorded as, and the
// line formats of the two data files (tests/data/functions/). The program
// tests/tools/function_call_table.cpp writes the files from the library as it is; the
// tests read them back and evaluate every line again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/eval/context.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::testing {

// How a recorded formula is evaluated: as a normal cell formula (a scalar result, ranges
// implicitly intersected with the formula's cell) or as a dynamic-array formula (the whole
// array).
enum class CallMode : std::uint8_t { Value, Array };

std::string_view call_mode_name(CallMode mode);
std::optional<CallMode> call_mode_from_name(std::string_view name);

// Sheet1 of the recorded calls' workbook, as formulas refer to it:
//   A1:A4  1, 2, 3, 4         B1:B2  5, 6 (so A1:B2 is {1,5;2,6})
//   C1:C4  "abc", "12", "apple", "banana"
//   D1:D2  TRUE, FALSE        E1:E2  #DIV/0!, #N/A
//   F      blank throughout    G1:G3  45000, 45100, 46000 (dates)
//   H1     the formula A1*2, never calculated
//   A6:C6  10, 20, 30
// and Sheet2 with 7 in A1. Formulas stand in L2 of Sheet1 (row 2 meets A1:A4 and C1:C4),
// TODAY is 46000 and NOW 46000.5; every limit is the default.
class CallTableBook {
public:
    CallTableBook();
    CallTableBook(const CallTableBook&) = delete;
    CallTableBook& operator=(const CallTableBook&) = delete;

    // The formula's result in `mode` as recorded: see render_* below. A formula that does
    // not parse gives "parse:" and the syntax error's code.
    std::string evaluate(std::string_view formula, CallMode mode);

private:
    workbook::WorkbookModel model_;
    eval::EvaluationContext context_;
};

// A recorded result. Scalars: "N:" and the shortest text that reads back to the same
// double, followed by "~" when the number carries an exact decimal (and by the decimal as
// mantissa "e" exponent when it is not the double's own shortest decimal); "T:" and the
// text as a JSON string (only the quotation mark, the backslash and control bytes
// escaped); "L:TRUE" or "L:FALSE"; "E:" and the error literal, or for a resource limit its
// name ("E:ResourceLimit(ArrayCells)"); "blank". Arrays (array mode): "{", the rows, "x",
// the columns, ":", the elements with "," between columns and ";" between rows, and "}";
// an evaluation that gives no array at all gives "fail:" and the error's name. The nonzero
// counters follow, after a space and a bar: "it=" function iterations, "calls=" callable
// invocations, "cells=" cells read one at a time. A result written longer than 600 bytes
// is cut to its first 200 bytes, followed by "...#", the first 16 hex digits of the
// SHA-256 of the whole and " bytes=" its length.
struct CallLine {
    std::string formula;
    CallMode mode = CallMode::Value;
    std::string expected;
};

// "formula<TAB>mode<TAB>expected"; none for a line of another shape. Lines starting with
// '#' and empty lines are comments, which the readers skip before asking.
std::optional<CallLine> parse_call_line(std::string_view line);
std::string call_line_text(const CallLine& line);

// The lines of a data file, comments and empty lines dropped; none when it cannot be read.
std::optional<std::vector<std::string>> read_data_lines(const std::string& path);

// The catalog as its golden list: one line per callable name (row or alias) in byte
// order of the names, with what callers and the parser see of it: the Python catalog's
// fields, the arity, the argument kinds of each call form up to a few past the minimum,
// volatility, tiers, the callable name, the result kind, the policy for references over
// several sheets and the reference semantics.
std::vector<std::string> catalog_lines();

}  // namespace gridmint::calculation::testing
