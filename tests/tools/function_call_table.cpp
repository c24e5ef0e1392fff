// Writes the recorded calls of every built-in (calls.tsv) and the catalog's golden list
// (catalog.tsv) from the library as it is built, into the directory given as the only
// argument (tests/data/functions/ of the checkout when none is given; with --eval and
// formulas it prints their results instead). The tests
// function_call_table_test.cpp and catalog_golden_test.cpp read them back. Run it only
// after a deliberate change of results, and review the difference:
//   cmake --build build --target function_call_table && build/tests/cpp/function_call_table
//
// For every row and every call form (all of them for a row of at most 12 arguments, else
// the first four), a base call is searched that gives no error, from a few typical
// arguments per position; then each position is given each of a set of variants
// (numbers, texts, logicals, a blank cell, an omitted argument, an error, arrays and
// ranges of each shape, callables and names where the row takes them; in the forms
// between the first and the last only the positions the form adds), and each position is
// followed by an error (NA() in place of the next argument, and #REF! as the last
// argument of a call cut short there) so that the order in which arguments are checked
// is recorded. Calls of one argument too few or too many record the arity checks, and the
// base call written with a compatibility prefix and in lower case the name lookup. An
// alias gets its base calls, the errors after them and the arity checks. A call is
// recorded as a dynamic-array formula too when an argument is an array or a range or the
// row may return an array. The output depends on nothing but the library: the same build
// writes the same files.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calculation/functions/call_table.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/registry.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using functions::ArgumentKind;
using functions::FunctionDescriptor;

using Args = std::vector<std::string>;

// Base candidates, most typical first.
const Args value_candidates = {
    "2",     "1",  "0.5", "3",     "45000", "\"abc\"", "TRUE", "A1:A4", "{1,2;3,4}", "C1", "0",
    "46000", "10", "-1",  "\"d\"", "\"m\"", "A1:B2",   "1.5",  "\"1\"", "F1",        "4",  "\"x\""};
const Args array_candidates = {"A1:B2",   "{1,2;3,4}", "A1:A4", "2",    "C1:C4",
                               "{1,2,3}", "A6:C6",     "G1:G3", "TRUE", "\"abc\""};
const Args reference_candidates = {"A1:B2", "A1", "A1:A4", "C1:C4", "G1", "A6:C6", "H1"};
const Args lambda_candidates = {"LAMBDA(x,x+1)", "LAMBDA(x,y,x+y)", "SUM", "LAMBDA(x,x>1)",
                                "LAMBDA(x,y,z,x)"};
const Args binding_names = {"x", "y", "z", "w", "v", "u", "t", "s", "r", "q", "p", "o"};

// What each position is given in turn.
const Args value_variants = {"2",       "-1.5",    "0",     "0.5",     "45000",     "\"3\"",
                             "\"abc\"", "\"\"",    "TRUE",  "FALSE",   "F1",        "A1",
                             "C1",      "D1",      "",      "#DIV/0!", "{1,2;3,4}", "A1:B2",
                             "{1,2,3}", "{1;2;3}", "A1:A4", "A6:C6",   "C1:C4"};
const Args lambda_variants = {"LAMBDA(x,x+1)",
                              "LAMBDA(x,y,x+y)",
                              "LAMBDA(x,x>2)",
                              "SUM",
                              "MAX",
                              "2",
                              "\"abc\"",
                              "A1:B2",
                              "#DIV/0!",
                              "",
                              "LAMBDA(x,#N/A)",
                              "LAMBDA(x,{1,2})"};
const Args name_variants = {"x", "y", "_n", "a.b", "A1", "1", "\"x\"", "SUM", ""};
// What a position holds when the next one is an error.
const Args order_variants = {"-1.5", "0",       "\"abc\"",   "TRUE", "F1",
                             "",     "#DIV/0!", "{1,2;3,4}", "A1:B2"};
const Args lambda_order_variants = {"2", "LAMBDA(x,x+1)", "#DIV/0!", ""};

// Base calls the search does not find, by "NAME/argc".
const std::map<std::string, Args, std::less<>> base_overrides = {
    {"COMPLEX/3", {"2", "1", "\"j\""}},
    {"DATEVALUE/1", {"\"2023-01-15\""}},
    {"TIMEVALUE/1", {"\"12:30\""}},
    {"DURATION/5", {"45000", "46000", "0.05", "0.06", "2"}},
    {"DURATION/6", {"45000", "46000", "0.05", "0.06", "2", "0"}},
    {"MDURATION/5", {"45000", "46000", "0.05", "0.06", "2"}},
    {"MDURATION/6", {"45000", "46000", "0.05", "0.06", "2", "0"}},
    {"GROUPBY/7", {"A1:A4", "A1:A4", "SUM", "0", "1", "1", "{TRUE;TRUE;FALSE;TRUE}"}},
    {"GROUPBY/8", {"A1:A4", "A1:A4", "SUM", "0", "1", "1", "{TRUE;TRUE;FALSE;TRUE}", "0"}},
    {"PIVOTBY/10",
     {"A1:A4", "C1:C4", "A1:A4", "SUM", "0", "1", "1", "1", "1", "{TRUE;TRUE;FALSE;TRUE}"}},
    {"PIVOTBY/11",
     {"A1:A4", "C1:C4", "A1:A4", "SUM", "0", "1", "1", "1", "1", "{TRUE;TRUE;FALSE;TRUE}", "0"}},
    {"INDIRECT/1", {"\"A1\""}},
    {"INDIRECT/2", {"\"A1\"", "TRUE"}},
    {"IRR/1", {"{-100,60,70}"}},
    {"IRR/2", {"{-100,60,70}", "0.1"}},
    {"MIRR/3", {"{-100,60,70}", "0.1", "0.1"}},
    {"MODE/1", {"{1,2,2,3}"}},
    {"MODE.SNGL/1", {"{1,2,2,3}"}},
    {"ODDFPRICE/8", {"45352", "45839", "45214", "45474", "0.05", "0.06", "100", "2"}},
    {"ODDFPRICE/9", {"45352", "45839", "45214", "45474", "0.05", "0.06", "100", "2", "2"}},
    {"ODDFYIELD/8", {"45352", "45839", "45214", "45474", "0.05", "98.6", "100", "2"}},
    {"ODDFYIELD/9", {"45352", "45839", "45214", "45474", "0.05", "98.6", "100", "2", "2"}},
    {"ODDLYIELD/8", {"45400", "45600", "45300", "0.05", "99", "100", "2", "0"}},
    {"PRICE/6", {"45000", "46000", "0.05", "0.06", "100", "2"}},
    {"PRICE/7", {"45000", "46000", "0.05", "0.06", "100", "2", "0"}},
    {"YIELD/6", {"45000", "46000", "0.05", "99", "100", "2"}},
    {"YIELD/7", {"45000", "46000", "0.05", "99", "100", "2", "0"}},
    {"XIRR/2", {"{-100,60,70}", "{45000,45100,45200}"}},
    {"XIRR/3", {"{-100,60,70}", "{45000,45100,45200}", "0.1"}},
};

std::string call_text(std::string_view name, const Args& args) {
    std::string text(name);
    text += '(';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ',';
        text += args[i];
    }
    return text + ')';
}

bool mentions_array(const Args& args) {
    for (const std::string& arg : args)
        if (arg.find('{') != std::string::npos || arg.find(':') != std::string::npos) return true;
    return false;
}

std::string without_counters(const std::string& rendered) {
    return rendered.substr(0, rendered.find(" |"));
}

bool is_error_text(const std::string& rendered) {
    return rendered.starts_with("E:") || rendered.starts_with("parse:") ||
           rendered.starts_with("fail:");
}

std::uint32_t name_hash(std::string_view name, std::size_t argc) {
    std::uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash ^ static_cast<std::uint32_t>(argc);
}

class Generator {
public:
    void write_row(std::string_view name, const FunctionDescriptor& row, bool alias);
    const std::vector<CallLine>& lines() const { return lines_; }
    const std::vector<std::string>& without_base() const { return without_base_; }

private:
    void record(const std::string& formula, bool array_too);
    void record(std::string_view name, const Args& args) {
        record(call_text(name, args), may_return_array_ || mentions_array(args));
    }
    bool good(std::string_view name, const Args& args);
    std::optional<Args> find_base(std::string_view name, const std::vector<ArgumentKind>& kinds);
    Args first_candidates(const std::vector<ArgumentKind>& kinds, std::size_t choice) const;
    const Args& candidates(const std::vector<ArgumentKind>& kinds, std::size_t position) const;

    CallTableBook book_;
    std::vector<CallLine> lines_;
    std::set<std::pair<std::string, CallMode>> seen_;
    std::vector<std::string> without_base_;
    bool may_return_array_ = false;
};

void Generator::record(const std::string& formula, bool array_too) {
    for (const CallMode mode : {CallMode::Value, CallMode::Array}) {
        if (mode == CallMode::Array && !array_too) continue;
        if (!seen_.emplace(formula, mode).second) continue;
        lines_.push_back({formula, mode, book_.evaluate(formula, mode)});
    }
}

bool Generator::good(std::string_view name, const Args& args) {
    const std::string formula = call_text(name, args);
    if (!is_error_text(without_counters(book_.evaluate(formula, CallMode::Value)))) return true;
    if (!may_return_array_) return false;
    const std::string array = without_counters(book_.evaluate(formula, CallMode::Array));
    return array.starts_with("{") && array.find("E:") == std::string::npos;
}

const Args& Generator::candidates(const std::vector<ArgumentKind>& kinds,
                                  std::size_t position) const {
    static const Args names_only = {"x"};
    switch (kinds[position]) {
        case ArgumentKind::Array:
            return array_candidates;
        case ArgumentKind::Reference:
            return reference_candidates;
        case ArgumentKind::Lambda:
            return lambda_candidates;
        case ArgumentKind::Name:
            return names_only;  // replaced by distinct names in first_candidates
        default:
            return value_candidates;
    }
}

// Each position's candidate number `choice` (wrapping), the names distinct; a body after
// names (LET, LAMBDA) reads the first name.
Args Generator::first_candidates(const std::vector<ArgumentKind>& kinds, std::size_t choice) const {
    Args args;
    std::size_t names = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == ArgumentKind::Name) {
            args.push_back(binding_names[names++ % binding_names.size()]);
        } else if (names > 0 && i + 1 == kinds.size() && kinds[i] == ArgumentKind::Deferred) {
            args.push_back(binding_names[0]);
        } else {
            const Args& list = candidates(kinds, i);
            args.push_back(list[choice % list.size()]);
        }
    }
    return args;
}

std::optional<Args> Generator::find_base(std::string_view name,
                                         const std::vector<ArgumentKind>& kinds) {
    if (const auto found =
            base_overrides.find(std::string(name) + "/" + std::to_string(kinds.size()));
        found != base_overrides.end())
        return found->second;
    const Args start = first_candidates(kinds, 0);
    if (good(name, start)) return start;
    for (std::size_t choice = 1; choice < value_candidates.size(); ++choice) {
        Args args = first_candidates(kinds, choice);
        if (good(name, args)) return args;
    }
    for (std::size_t position = 0; position < kinds.size(); ++position) {
        if (kinds[position] == ArgumentKind::Name) continue;
        for (const std::string& candidate : candidates(kinds, position)) {
            Args args = start;
            args[position] = candidate;
            if (good(name, args)) return args;
        }
    }
    // A deterministic random walk over the candidates of every position.
    std::mt19937 random(name_hash(name, kinds.size()));
    for (int attempt = 0; attempt < 400; ++attempt) {
        Args args = start;
        for (std::size_t position = 0; position < kinds.size(); ++position) {
            if (kinds[position] == ArgumentKind::Name) continue;
            const Args& list = candidates(kinds, position);
            args[position] = list[random() % list.size()];
        }
        if (good(name, args)) return args;
    }
    return std::nullopt;
}

void Generator::write_row(std::string_view name, const FunctionDescriptor& row, bool alias) {
    may_return_array_ = row.returns_array || row.result_kind != functions::ResultKind::PlainValue;
    const std::size_t step = row.arg_step == 0 ? 1 : row.arg_step;
    std::size_t last = row.min_args + 3 * step;
    if (row.max_args && *row.max_args <= 12) last = *row.max_args;
    if (row.max_args && *row.max_args < last) last = *row.max_args;

    std::optional<Args> first_base;
    Args last_base;
    for (std::size_t argc = row.min_args; argc <= last; argc += step) {
        std::vector<ArgumentKind> kinds;
        bool accepted = true;
        for (std::size_t i = 0; i < argc; ++i) {
            const auto kind = row.argument_kind(i, argc);
            accepted = accepted && kind.has_value();
            kinds.push_back(kind.value_or(ArgumentKind::Value));
        }
        if (!accepted) continue;
        const std::optional<Args> found = find_base(name, kinds);
        if (!found || !good(name, *found))
            without_base_.push_back(std::string(name) + "/" + std::to_string(argc));
        const Args base = found.value_or(first_candidates(kinds, 0));
        if (!first_base) first_base = base;
        last_base = base;
        record(name, base);

        // Forms between the first and the last vary only their added positions; the
        // others are varied in the first and the last form.
        const bool every_position = argc == row.min_args || argc + step > last;
        const std::size_t first_varied = every_position ? 0 : argc - step;
        for (std::size_t i = first_varied; i < argc && !alias; ++i) {
            const Args& variants = kinds[i] == ArgumentKind::Name     ? name_variants
                                   : kinds[i] == ArgumentKind::Lambda ? lambda_variants
                                                                      : value_variants;
            for (const std::string& variant : variants) {
                Args args = base;
                args[i] = variant;
                record(name, args);
            }
        }
        // An error after each position: in place of the next argument, after the base
        // value and after each of the order variants; and as the last argument of a call
        // cut short there.
        for (std::size_t i = 0; i + 1 < argc; ++i) {
            if (kinds[i + 1] == ArgumentKind::Name) continue;
            Args held = {base[i]};
            if (!alias && kinds[i] != ArgumentKind::Name && i + 1 >= first_varied) {
                const Args& more =
                    kinds[i] == ArgumentKind::Lambda ? lambda_order_variants : order_variants;
                held.insert(held.end(), more.begin(), more.end());
            }
            for (const std::string& value : held) {
                Args args = base;
                args[i] = value;
                args[i + 1] = "NA()";
                record(name, args);
            }
            if (i + 2 >= row.min_args && i + 2 < argc) {
                Args cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(i + 1));
                cut.push_back("#REF!");
                record(name, cut);
            }
        }
    }
    if (!first_base) return;
    // One argument too few and one too many (or a count off the step).
    if (row.min_args > 0) {
        Args fewer(first_base->begin(), first_base->end() - 1);
        record(name, fewer);
    }
    if (step > 1) {
        Args odd = *first_base;
        odd.push_back("1");
        record(name, odd);
    }
    if (row.max_args && last == *row.max_args && *row.max_args < 255) {
        Args more = last_base;
        more.push_back("1");
        record(name, more);
    }
    if (!alias) {
        // The name as files and people write it: with a compatibility prefix, in lower case.
        record("_xlfn." + std::string(name), *first_base);
        std::string lower(name);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        record(lower, *first_base);
    }
}

bool write_lines(const std::string& path, const std::vector<std::string>& header,
                 const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : header) out << "# " << line << '\n';
    for (const std::string& line : lines) out << line << '\n';
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    // --eval FORMULA...: each formula's recorded results in both modes, for trying calls.
    if (argc > 1 && std::string_view(argv[1]) == "--eval") {
        CallTableBook book;
        for (int i = 2; i < argc; ++i) {
            for (const CallMode mode : {CallMode::Value, CallMode::Array})
                std::cout << call_line_text({argv[i], mode, book.evaluate(argv[i], mode)}) << '\n';
        }
        return 0;
    }
    const std::string directory = argc > 1 ? argv[1] : GRIDMINT_FUNCTION_DATA_DIR;

    Generator generator;
    for (const functions::FunctionCatalogEntry& entry : functions::builtin_function_list()) {
        const FunctionDescriptor* row = functions::lookup_builtin_function(entry.name);
        if (row == nullptr) continue;
        generator.write_row(entry.name, *row, entry.alias);
    }
    std::vector<std::string> calls;
    for (const CallLine& line : generator.lines()) calls.push_back(call_line_text(line));

    const std::vector<std::string> regenerate = {
        "Written by tests/tools/function_call_table.cpp; do not edit by hand. To regenerate:",
        "  cmake --build build --target function_call_table && build/tests/cpp/function_call_table",
    };
    std::vector<std::string> calls_header = regenerate;
    calls_header.push_back(
        "formula<TAB>mode<TAB>expected; the result texts are described in "
        "tests/cpp/calculation/functions/call_table.hpp.");
    for (const std::string& missing : generator.without_base())
        calls_header.push_back("no call without an error found for " + missing);
    std::vector<std::string> catalog_header = regenerate;
    catalog_header.push_back("One line per callable name, in byte order of the names.");

    if (!write_lines(directory + "/calls.tsv", calls_header, calls) ||
        !write_lines(directory + "/catalog.tsv", catalog_header, catalog_lines())) {
        std::cerr << "function_call_table: cannot write into " << directory << '\n';
        return 1;
    }
    std::cout << calls.size() << " calls, " << generator.without_base().size()
              << " call forms without an error-free base call\n";
    return 0;
}
