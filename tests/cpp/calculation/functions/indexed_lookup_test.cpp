#include "calculation/functions/indexed_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "calculation/criteria.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using gridmint::workbook::ErrorValue;

std::string column_letters(std::uint32_t column) {
    std::string letters;
    for (; column > 0; column = (column - 1) / 26)
        letters.insert(letters.begin(), char('A' + (column - 1) % 26));
    return letters;
}

// Table values that exercise the equalities: texts equal but for case, texts that read as
// numbers, texts sharing prefixes (the pattern loop's steps), wildcard characters, the
// empty text, non-ASCII case pairs, numbers a blank equals, logicals, errors; nothing
// stands for a blank cell.
std::optional<CellInput> random_cell(std::mt19937& random) {
    static const std::vector<std::string> texts = {
        "apple", "APPLE", "Apple pie", "apple pi", "b",     "B",     "5",    " 5 ",
        "2.5",   "",      "a*",        "a~b",      "?pple", "key",   "key1", "KEY10",
        "key12", "ß",     "SS",        "Ǆ",        "ǆ",     "straße"};
    static const std::vector<double> numbers = {0, 1, 2, 2.5, -1, 5, 10};
    switch (random() % 10) {
        case 0:
            return std::nullopt;
        case 1:
        case 2:
            return numbers[random() % numbers.size()];
        case 3:
        case 4:
        case 5:
        case 6:
            return texts[random() % texts.size()];
        case 7:
            return random() % 2 == 0;
        case 8:
            return random() % 2 == 0 ? ErrorValue::Div0 : ErrorValue::NA;
        default:
            return std::string("key") + std::to_string(random() % 20);
    }
}

// Lookup values: present and absent numbers, texts in other case, wildcard patterns, the
// empty text, logicals, and a blank cell (Z99 is never filled).
const std::vector<std::string> lookup_values = {
    "0",         "1",           "2.5",           "5",         "7",
    "-1",        "\"apple\"",   "\"APPLE PIE\"", "\"b\"",     "\"5\"",
    "\"key\"",   "\"key1\"",    "\"key19\"",     "\"KEY1x\"", "\"a*\"",
    "\"?pple\"", "\"a~b\"",     "\"\"",          "\"zz\"",    "\"ss\"",
    "\"ǆ\"",     "\"STRASSE\"", "TRUE",          "FALSE",     "$Z$99"};

// Cell and function-iteration limits from none at all to the scans' full needs, each
// alone or both.
void random_limits(std::mt19937& random, CalculationLimits& limits, std::uint32_t rows) {
    limits = CalculationLimits{};
    const auto which = random() % 4;
    if (which == 0) return;
    if (which != 2) limits.max_array_cells = random() % (2 * rows + 4);
    if (which != 1) limits.max_function_iterations = random() % (16 * rows + 8);
}

// A random table of `rows` rows in A1:B<rows>, and the same table across in
// Sheet2!A1:<col>2.
std::vector<CellEntry> random_table(std::mt19937& random, std::uint32_t rows) {
    std::vector<CellEntry> cells;
    for (std::uint32_t row = 1; row <= rows; ++row) {
        const std::string column = column_letters(row);
        if (auto value = random_cell(random)) {
            cells.push_back({"A" + std::to_string(row), *value});
            cells.push_back({"Sheet2!" + column + "1", *value});
        }
        if (auto value = random_cell(random)) {
            cells.push_back({"B" + std::to_string(row), *value});
            cells.push_back({"Sheet2!" + column + "2", *value});
        }
    }
    return cells;
}

// The formula evaluated with a new cache (each line's first use scans) and evaluated after
// two uses of each line have built its index give the same value and leave the same cell
// and iteration counters under `limits`.
void expect_indexed_as_scanned(FunctionBook& book, const std::string& formula,
                               const CalculationLimits& limits) {
    auto& context = book.context();
    context.lookup_indexes = {};
    context.options.limits = limits;
    const EvalValue scanned = book.scalar(formula);
    const EvaluationCounters scan_counters = book.counters();

    context.lookup_indexes = {};
    context.options.limits = {};
    book.scalar(formula);
    book.scalar(formula);
    context.options.limits = limits;
    const EvalValue indexed = book.scalar(formula);
    EXPECT_EQ(indexed, scanned) << formula << " gave " << describe(indexed) << ", scanned "
                                << describe(scanned);
    EXPECT_EQ(book.counters().fetched_cells, scan_counters.fetched_cells) << formula;
    EXPECT_EQ(book.counters().function_iterations, scan_counters.function_iterations) << formula;
}

// Sixty formulas, each a form of `vertical` joined to one of `horizontal` over values
// drawn from `values`, indexed against scanned under random limits.
using FormulaForms = std::function<std::vector<std::string>(const std::string&)>;
void expect_random_pairs_indexed_as_scanned(FunctionBook& book, std::mt19937& random,
                                            std::uint32_t rows,
                                            const std::vector<std::string>& values,
                                            const FormulaForms& vertical,
                                            const FormulaForms& horizontal) {
    auto pick = [&](const std::vector<std::string>& forms) {
        return forms[random() % forms.size()];
    };
    for (int trial = 0; trial < 60; ++trial) {
        const std::string formula =
            pick(vertical(pick(values))) + "&\"|\"&" + pick(horizontal(pick(values)));
        CalculationLimits limits;
        random_limits(random, limits, rows);
        expect_indexed_as_scanned(book, formula, limits);
    }
}

// Whether the vertical table's line A1:A<rows> has an index after two uses.
bool table_is_indexed(FunctionBook& book, std::uint32_t rows) {
    book.context().lookup_indexes = {};
    book.context().options.limits = {};
    const eval::LookupLine line{0, 1, 1, rows, true};
    for (int lookup = 0; lookup < 2; ++lookup)
        (void)eval::lookup_line_index(book.context(), CancellationCheck::never(), line);
    auto index = eval::lookup_line_index(book.context(), CancellationCheck::never(), line);
    return index.has_value() && *index != nullptr;
}

// Every lookup that can use an index, indexed and scanned, gives the same value and
// leaves the same cell and iteration counters, over random tables, under random limits.
// Each formula pairs a lookup into the vertical table A1:B<rows> with one into the
// horizontal table Sheet2!A1:<col>2, so the second starts from what the first charged.
TEST(IndexedLookup, AnswersAndChargesAsTheScanOverRandomTables) {
    std::mt19937 random(34);
    for (int table = 0; table < 60; ++table) {
        const std::uint32_t rows = 1 + random() % 40;
        FunctionBook book(random_table(random, rows));
        const std::string last = std::to_string(rows);
        const std::string across = "Sheet2!$A$1:$" + column_letters(rows);
        auto vertical = [&](const std::string& v) -> std::vector<std::string> {
            return {"VLOOKUP(" + v + ",$A$1:$B$" + last + ",2,FALSE)",
                    "VLOOKUP(" + v + ",$A$1:$B$" + last + ",2,TRUE)",
                    "VLOOKUP(" + v + ",A:B,2,FALSE)",
                    "MATCH(" + v + ",$A$1:$A$" + last + ",0)",
                    "XLOOKUP(" + v + ",$A$1:$A$" + last + ",$B$1:$B$" + last + ",\"none\",0,1)",
                    "XLOOKUP(" + v + ",$A$1:$A$" + last + ",$B$1:$B$" + last + ",\"none\",0,-1)",
                    "XMATCH(" + v + ",$A$1:$A$" + last + ")",
                    "XMATCH(" + v + ",$A$1:$A$" + last + ",0,-1)",
                    "XMATCH(" + v + ",A:A,0,1)"};
        };
        auto horizontal = [&](const std::string& v) -> std::vector<std::string> {
            return {"HLOOKUP(" + v + "," + across + "$2,2,FALSE)",
                    "MATCH(" + v + "," + across + "$1,0)",
                    "XLOOKUP(" + v + "," + across + "$1," + across + "$2,,0,-1)",
                    "XMATCH(" + v + "," + across + "$1,,-1)"};
        };
        expect_random_pairs_indexed_as_scanned(book, random, rows, lookup_values, vertical,
                                               horizontal);
        // The tables are fit for an index: the comparisons above ran against real ones.
        EXPECT_TRUE(table_is_indexed(book, rows));
    }
}

// Criterion values: numbers (also as texts, with operators and spaces), texts in other
// case, the empty text and a bare "=" (blanks and empty texts), logicals as values and as
// texts, error literals, a date text, wildcard and escaped patterns (also after "<>"),
// orderings of numbers, texts (in other case, non-ASCII, a prefix of other texts),
// logicals, errors and nothing, inequalities of every operand, and a blank cell (the
// number 0).
const std::vector<std::string> criterion_values = {"0",
                                                   "5",
                                                   "2.5",
                                                   "-1",
                                                   "7",
                                                   "\"5\"",
                                                   "\"=5\"",
                                                   "\" 5 \"",
                                                   "\"apple\"",
                                                   "\"APPLE\"",
                                                   "\"=apple pie\"",
                                                   "\"key1\"",
                                                   "\"KEY10\"",
                                                   "\"ss\"",
                                                   "\"ǆ\"",
                                                   "\"\"",
                                                   "\"=\"",
                                                   "TRUE",
                                                   "FALSE",
                                                   "\"true\"",
                                                   "\"#N/A\"",
                                                   "\"#div/0!\"",
                                                   "\"1900-01-05\"",
                                                   "\"a~*\"",
                                                   "\"a*\"",
                                                   "\"?pple\"",
                                                   "\"<>5\"",
                                                   "\">b\"",
                                                   "\"<5\"",
                                                   "\">=2.5\"",
                                                   "\"<=0\"",
                                                   "\">-1\"",
                                                   "\">1900-01-03\"",
                                                   "\"<apple\"",
                                                   "\">=APPLE\"",
                                                   "\"<=key1\"",
                                                   "\">KEY\"",
                                                   "\"<ss\"",
                                                   "\">=ß\"",
                                                   "\"<Ǆ\"",
                                                   "\">TRUE\"",
                                                   "\"<=false\"",
                                                   "\"<#N/A\"",
                                                   "\">\"",
                                                   "\"<>\"",
                                                   "\"<>apple\"",
                                                   "\"<>TRUE\"",
                                                   "\"<>#DIV/0!\"",
                                                   "\"<>0\"",
                                                   "\"*\"",
                                                   "\"?\"",
                                                   "\"*e\"",
                                                   "\"k?y*\"",
                                                   "\"*p*i*\"",
                                                   "\"<>a*\"",
                                                   "\"<>key?\"",
                                                   "\"~?*\"",
                                                   "$Z$99"};

// A random table of 1 to 40 rows (random_table) and its lines: a = A1:A<rows>,
// b = B1:B<rows>, across = Sheet2!A1:<col> (a row number to follow).
struct CriteriaTable {
    explicit CriteriaTable(std::mt19937& random)
        : rows(1 + random() % 40),
          book(random_table(random, rows)),
          a("$A$1:$A$" + std::to_string(rows)),
          b("$B$1:$B$" + std::to_string(rows)),
          across("Sheet2!$A$1:$" + column_letters(rows)) {}
    std::uint32_t rows;
    FunctionBook book;
    std::string a, b, across;
};

// Every conditional count and aggregate over one criteria line, with the index and with
// the scan, as above.
TEST(IndexedLookup, CriteriaAnswerAndChargeAsTheScanOverRandomTables) {
    std::mt19937 random(3434);
    for (int table = 0; table < 60; ++table) {
        CriteriaTable drawn(random);
        const std::uint32_t rows = drawn.rows;
        FunctionBook& book = drawn.book;
        const std::string &a = drawn.a, &b = drawn.b, &across = drawn.across;
        auto vertical = [&](const std::string& v) -> std::vector<std::string> {
            return {"COUNTIF(" + a + "," + v + ")",
                    "COUNTIFS(" + a + "," + v + ")",
                    "COUNTIF(A:A," + v + ")",
                    "SUMIF(" + a + "," + v + "," + b + ")",
                    "SUMIF(" + a + "," + v + ")",
                    "SUMIFS(" + b + "," + a + "," + v + ")",
                    "AVERAGEIF(" + a + "," + v + ",$B$1)",
                    "AVERAGEIFS(" + b + "," + a + "," + v + ")",
                    "MAXIFS(" + b + "," + a + "," + v + ")",
                    "MINIFS(B:B,A:A," + v + ")"};
        };
        auto horizontal = [&](const std::string& v) -> std::vector<std::string> {
            return {"COUNTIF(" + across + "$1," + v + ")",
                    "SUMIF(" + across + "$1," + v + "," + across + "$2)",
                    "MAXIFS(" + across + "$2," + across + "$1," + v + ")"};
        };
        expect_random_pairs_indexed_as_scanned(book, random, rows, criterion_values, vertical,
                                               horizontal);
        EXPECT_TRUE(table_is_indexed(book, rows));
    }
}

// Calls of several criteria whose first range is indexed (the others tested where the
// first criterion holds, of any kind: equalities, orderings, wildcards, inequalities), with
// the index and with the scan, as above.
TEST(IndexedLookup, SeveralCriteriaAnswerAndChargeAsTheScanOverRandomTables) {
    std::mt19937 random(343434);
    // Later criteria: any criterion value, or one that holds for many cells.
    const std::vector<std::string> broad = {"\"<>\"",      "\">0\"",  "\"<=5\"", "\"*\"",
                                            "\"<>apple\"", "\">=b\"", "\"?*\""};
    auto any = [&] {
        return random() % 2 == 0 ? broad[random() % broad.size()]
                                 : criterion_values[random() % criterion_values.size()];
    };
    for (int table = 0; table < 60; ++table) {
        CriteriaTable drawn(random);
        const std::uint32_t rows = drawn.rows;
        FunctionBook& book = drawn.book;
        const std::string &a = drawn.a, &b = drawn.b, &across = drawn.across;
        auto vertical = [&](const std::string& v) -> std::vector<std::string> {
            return {"COUNTIFS(" + a + "," + v + "," + b + "," + any() + ")",
                    "COUNTIFS(A:A," + v + ",B:B," + any() + "," + a + "," + any() + ")",
                    "SUMIFS(" + b + "," + a + "," + v + "," + b + "," + any() + ")",
                    "SUMIFS(" + a + "," + a + "," + v + "," + b + "," + any() + ")",
                    "AVERAGEIFS(" + b + "," + a + "," + v + "," + a + "," + any() + ")",
                    "MAXIFS(" + b + "," + a + "," + v + "," + b + "," + any() + ")",
                    "MINIFS(B:B,A:A," + v + ",B:B," + any() + ")"};
        };
        const std::string second = "Sheet2!$A$2:$" + column_letters(rows) + "$2";
        auto horizontal = [&](const std::string& v) -> std::vector<std::string> {
            return {
                "COUNTIFS(" + across + "$1," + v + "," + second + "," + any() + ")",
                "SUMIFS(" + second + "," + across + "$1," + v + "," + second + "," + any() + ")"};
        };
        expect_random_pairs_indexed_as_scanned(book, random, rows, criterion_values, vertical,
                                               horizontal);
    }
}

// Several equality criteria over long lines of few distinct values (a report's regions,
// months and classes, one value rare), where the positions the walked criterion gives lie
// far apart in the other criteria's cells, or close together, and the matched value cells
// are few or more than the calls keep between their search for an error and their sum (E
// holds a few errors): indexed as scanned.
TEST(IndexedLookup, SeveralEqualitiesOverLongLinesAnswerAndChargeAsTheScan) {
    std::mt19937 random(9090);
    const std::uint32_t rows = 9000;
    std::vector<CellEntry> cells;
    for (std::uint32_t row = 1; row <= rows; ++row) {
        const std::string at = std::to_string(row);
        cells.push_back({"A" + at, random() % 100 == 0 ? std::string("rare")
                                                       : "r" + std::to_string(random() % 8)});
        cells.push_back({"B" + at, static_cast<double>(random() % 24)});
        cells.push_back({"C" + at, static_cast<double>(random() % 2)});
        if (random() % 50 != 0) cells.push_back({"D" + at, 0.1 * (random() % 1000)});
        if (random() % 3000 == 0)
            cells.push_back({"E" + at, ErrorValue::Div0});
        else
            cells.push_back({"E" + at, static_cast<double>(random() % 1000)});
    }
    FunctionBook book(cells);
    const std::string end = std::to_string(rows);
    auto line = [&](char column) {
        return std::string("$") + column + "$1:$" + column + "$" + end;
    };
    const std::vector<std::string> regions = {"\"r1\"", "\"R5\"", "\"rare\"", "\"none\""};
    for (int trial = 0; trial < 48; ++trial) {
        const std::string region = regions[random() % regions.size()];
        const std::string month = std::to_string(random() % 25);
        const std::string size = std::to_string(random() % 2);
        const char sum = random() % 2 == 0 ? 'D' : 'E';
        const std::vector<std::string> forms = {
            "SUMIFS(" + line(sum) + "," + line('A') + "," + region + "," + line('B') + "," + month +
                ")",
            "COUNTIFS(" + line('B') + "," + month + "," + line('A') + "," + region + "," +
                line('C') + "," + size + ")",
            "AVERAGEIFS(" + line(sum) + "," + line('C') + "," + size + "," + line('B') + "," +
                month + ")",
            "SUMIFS(" + line(sum) + "," + line('C') + "," + size + "," + line('A') + "," + region +
                "," + line('B') + "," + month + ")",
            "SUMIFS(" + line(sum) + "," + line('C') + "," + size + "," + line('C') + "," + size +
                ")",
            "SUMIF(" + line('C') + "," + size + "," + line(sum) + ")",
            "AVERAGEIF(" + line('A') + "," + region + "," + line(sum) + ")",
            "MAXIFS(" + line(sum) + "," + line('C') + "," + size + ")"};
        CalculationLimits limits;
        if (trial % 2 == 1) random_limits(random, limits, rows);
        expect_indexed_as_scanned(book, forms[trial / 2 % forms.size()], limits);
    }
}

// The cells the index gives for each criterion of one line are the cells
// Criterion::matches holds for, in ascending order, over random tables: every criterion
// but a NaN is answered by the index, so the comparisons above ran against it.
TEST(IndexedLookup, TheIndexAnswersEveryCriterionWithTheCellsItMatches) {
    std::mt19937 random(77);
    for (int table = 0; table < 60; ++table) {
        CriteriaTable drawn(random);
        FunctionBook& book = drawn.book;
        auto& context = book.context();
        context.lookup_indexes = {};
        const eval::LookupLine line{0, 1, 1, drawn.rows, true};
        eval::LineIndex* index = nullptr;
        for (int lookup = 0; lookup < 3; ++lookup)
            index = eval::lookup_line_index(context, CancellationCheck::never(), line).value();
        ASSERT_NE(index, nullptr);
        EvaluationCounters counters;
        criteria::MatchingContext matching{counters, CancellationCheck::never(),
                                           context.options.limits};
        for (const std::string& value : criterion_values) {
            auto criterion = criteria::Criterion::from_value(matching, book.scalar(value)).value();
            auto cells = index->criterion_cells(criterion);
            ASSERT_TRUE(cells.has_value()) << value;
            std::vector<std::uint32_t> expected;
            for (std::uint32_t p = 0; p < drawn.rows; ++p) {
                const EvalValue cell = book.scalar("$A$" + std::to_string(p + 1));
                // A formula reading a blank cell gives 0: test the blank itself.
                const bool blank =
                    book.scalar("ISBLANK($A$" + std::to_string(p + 1) + ")") == logic(true);
                if (criterion.matches(matching, blank ? EvalValue::blank() : cell).value())
                    expected.push_back(p);
            }
            std::vector<std::uint32_t> got;
            functions::for_each_matched_position(*cells, [&](std::uint32_t p) {
                got.push_back(p);
                return true;
            });
            EXPECT_EQ(got, expected) << value;
            EXPECT_EQ(cells->count(), expected.size()) << value;
            for (std::uint32_t p = 0; p < drawn.rows; ++p)
                EXPECT_EQ(cells->contains(p),
                          std::find(expected.begin(), expected.end(), p) != expected.end())
                    << value << " at " << p;
        }
    }
}

// The database functions with one criteria row of conditions on the database's columns
// (the same column twice, a text written without an operator matching the texts it
// begins, blank conditions left out) answer from the columns' indexes; several criteria
// rows scan. Indexed and scanned, as above, over random tables under random limits.
TEST(IndexedLookup, DatabaseCriteriaAnswerAndChargeAsTheScanOverRandomTables) {
    std::mt19937 random(5656);
    const std::vector<std::optional<CellInput>> conditions = {std::nullopt,
                                                              std::string(">5"),
                                                              std::string("<=2.5"),
                                                              std::string("apple"),
                                                              std::string("a*"),
                                                              std::string("?pple"),
                                                              std::string("<>"),
                                                              std::string("="),
                                                              std::string("k"),
                                                              std::string("<>key1"),
                                                              std::string("=5"),
                                                              std::string(">=key1"),
                                                              std::string("<b"),
                                                              std::string("5"),
                                                              5.0,
                                                              0.0,
                                                              true,
                                                              ErrorValue::NA,
                                                              std::string("~*"),
                                                              std::string("")};
    auto pick = [&] { return conditions[random() % conditions.size()]; };
    for (int table = 0; table < 40; ++table) {
        const std::uint32_t rows = 1 + random() % 40;
        std::vector<CellEntry> cells = {{"A1", std::string("k")},
                                        {"B1", std::string("v")},
                                        {"D1", std::string("k")},
                                        {"E1", std::string("V")},
                                        {"F1", std::string("k")}};
        for (std::uint32_t row = 2; row <= rows + 1; ++row)
            for (const char* column : {"A", "B"})
                if (auto value = random_cell(random))
                    cells.push_back({column + std::to_string(row), *value});
        for (const char* criterion : {"D2", "E2", "F2", "D3", "E3"})
            if (auto value = pick()) cells.push_back({criterion, *value});
        FunctionBook book(cells);
        const std::string db = "$A$1:$B$" + std::to_string(rows + 1);
        const std::vector<std::string> formulas = {
            "DSUM(" + db + ",\"v\",$D$1:$E$2)",   "DCOUNT(" + db + ",,$D$1:$F$2)",
            "DCOUNTA(" + db + ",1,$D$1:$D$2)",    "DMAX(" + db + ",2,$E$1:$F$2)",
            "DGET(" + db + ",\"k\",$D$1:$F$2)",   "DAVERAGE(" + db + ",\"V\",$E$1:$E$2)",
            "DPRODUCT(" + db + ",2,$F$1:$F$2)",   "DSUM(" + db + ",\"v\",$D$1:$E$3)",
            "DCOUNTA(" + db + ",\"k\",$D$1:$F$2)"};
        for (const std::string& formula : formulas)
            for (int trial = 0; trial < 4; ++trial) {
                CalculationLimits limits;
                random_limits(random, limits, 3 * rows);
                expect_indexed_as_scanned(book, formula, limits);
            }
    }
}

// An iteration limit that stops a criteria scan part-way, before later matches: the
// indexed answer charges the value cells read before the stop only.
TEST(IndexedLookup, ALimitStopsAConditionalAggregateWhereTheScanStops) {
    std::vector<CellEntry> cells;
    for (int row = 1; row <= 10; ++row) {
        cells.push_back({"A" + std::to_string(row), std::string(row % 2 == 0 ? "apple" : "pear")});
        cells.push_back({"B" + std::to_string(row), double(row)});
    }
    FunctionBook book(cells);
    CalculationLimits limits;
    for (const std::uint64_t iterations : {0, 9, 23, 40, 1000}) {
        limits.max_function_iterations = iterations;
        for (const std::string formula :
             {"SUMIF($A$1:$A$10,\"apple\",$B$1:$B$10)", "COUNTIF($A$1:$A$10,\"Apple\")",
              "MAXIFS($B$1:$B$10,$A$1:$A$10,\"=apple\")", "SUMIF($A$1:$A$10,5,$B$1:$B$10)"})
            expect_indexed_as_scanned(book, formula, limits);
    }
}

// An exact lookup finds a number among numbers only, a text among texts only and a
// logical among logicals only: the text "23" is no match for 23 (as it is for COUNTIF's
// equality), TRUE none for 1, a blank cell none for 0, FALSE or "". Each lookup is asked
// three times over a fresh cache: the scan, then the index built by the second lookup.
TEST(IndexedLookup, ExactLookupsMatchValuesOfTheirOwnType) {
    // A1:A8 = "23", blank, TRUE, "abc", 1, 23, 0, FALSE; B1:B8 the labels r1..r8.
    std::vector<CellEntry> cells = {{"A1", std::string("23")},
                                    {"A3", true},
                                    {"A4", std::string("abc")},
                                    {"A5", 1.0},
                                    {"A6", 23.0},
                                    {"A7", 0.0},
                                    {"A8", false}};
    for (int row = 1; row <= 8; ++row)
        cells.push_back({"B" + std::to_string(row), "r" + std::to_string(row)});
    FunctionBook book(cells);
    struct Case {
        std::string lookup;
        int row;  // 0: not found
    };
    const std::vector<Case> cases = {
        {"23", 6}, {"\"23\"", 1},  {"1", 5},     {"TRUE", 3},     {"0", 7},    {"FALSE", 8},
        {"-0", 7}, {"\"ABC\"", 4}, {"\"1\"", 0}, {"\"TRUE\"", 0}, {"\"\"", 0}, {"2", 0},
    };
    auto label = [](int row) {
        return row == 0 ? err(CalculationErrorKind::NA) : txt("r" + std::to_string(row));
    };
    auto position = [](int row) { return row == 0 ? err(CalculationErrorKind::NA) : num(row); };
    for (const Case& c : cases) {
        const std::string& v = c.lookup;
        // MATCH refuses an empty lookup text before it searches.
        const EvalValue match = v == "\"\"" ? err(CalculationErrorKind::NA) : position(c.row);
        const std::vector<FormulaCase> lookups = {
            {"MATCH(" + v + ",$A$1:$A$8,0)", match},
            {"VLOOKUP(" + v + ",$A$1:$B$8,2,FALSE)", label(c.row)},
            {"XLOOKUP(" + v + ",$A$1:$A$8,$B$1:$B$8)", label(c.row)},
            {"XLOOKUP(" + v + ",$A$1:$A$8,$B$1:$B$8,,0,-1)", label(c.row)},
            {"XMATCH(" + v + ",$A$1:$A$8)", position(c.row)},
        };
        for (const FormulaCase& lookup : lookups) {
            book.context().lookup_indexes = {};
            for (const char* path : {"scanned", "scanned, building the index", "indexed"}) {
                const EvalValue got = book.scalar(lookup.formula);
                EXPECT_EQ(got, lookup.expected)
                    << lookup.formula << " (" << path << ") gave " << describe(got);
            }
        }
    }
    // The line is fit for an index: the indexed answers above came from one.
    book.context().lookup_indexes = {};
    const eval::LookupLine line{0, 1, 1, 8, true};
    for (int lookup = 0; lookup < 2; ++lookup)
        (void)eval::lookup_line_index(book.context(), CancellationCheck::never(), line);
    auto index = eval::lookup_line_index(book.context(), CancellationCheck::never(), line);
    ASSERT_TRUE(index.has_value());
    EXPECT_NE(*index, nullptr);
}

// MATCH's charges come from a tree of the line's texts made from them in sorted order:
// texts that all share a long prefix, with a scalar outside the basic plane, differing
// right after it or only past many more scalars, one a prefix of others, and the same
// text in other case, give the scan's answers and charges for every text of the line and
// for texts it lacks that leave the tree at various nodes, under iteration limits that
// stop the scan anywhere.
TEST(IndexedLookup, MatchOverTextsSharingALongPrefixChargesAsTheScan) {
    const std::string prefix =
        "pre\xF0\x9F\x98\x80"
        "fix-";
    const std::vector<std::string> suffixes = {"abcdefghij1", "b",           "",
                                               "abcdefghij2", "ab",          "abcdefghij",
                                               "\xC3\xA9",    "a",           "ABCDEFGHIJ1",
                                               "abcdefghij2", "abcdefghij12"};
    std::vector<CellEntry> cells;
    for (std::size_t row = 0; row < suffixes.size(); ++row)
        cells.push_back({"A" + std::to_string(row + 1), prefix + suffixes[row]});
    FunctionBook book(cells);
    std::vector<std::string> lookups = {"pre",
                                        "pre\xF0\x9F\x98\x80"
                                        "fix",
                                        prefix + "abcdefghij3",
                                        prefix + "abc",
                                        prefix + "c",
                                        prefix + "abcdefghij13",
                                        prefix + "abcdefghij2x"};
    for (const std::string& suffix : suffixes) lookups.push_back(prefix + suffix);
    for (const std::string& lookup : lookups) {
        const std::string formula =
            "MATCH(\"" + lookup + "\",$A$1:$A$" + std::to_string(suffixes.size()) + ",0)";
        expect_indexed_as_scanned(book, formula, CalculationLimits{});
        for (std::uint64_t iterations = 0; iterations < 420; iterations += 5) {
            CalculationLimits limits;
            limits.max_function_iterations = iterations;
            expect_indexed_as_scanned(book, formula, limits);
        }
    }
    EXPECT_TRUE(table_is_indexed(book, static_cast<std::uint32_t>(suffixes.size())));
}

// A stop request ends an indexed lookup as it ends the scan.
TEST(IndexedLookup, ACancelledLookupStopsAtTheIterationLimit) {
    FunctionBook book({{"A1", 1.0}, {"A2", 2.0}, {"A3", 3.0}});
    const auto yes = [] { return true; };
    auto evaluate = [&](const std::string& formula, CancellationCheck check) {
        auto parsed = parse_formula(formula, book.context().options.limits,
                                    functions::builtin_catalog_services());
        EvaluationCounters counters;
        eval::EvaluationFrame frame;
        frame.counters = &counters;
        frame.cancellation = check;
        return eval::expression::evaluate_formula_scalar(book.context(), frame, parsed.value().expr)
            .value;
    };
    for (const std::string formula :
         {"VLOOKUP(3,$A$1:$A$3,1,FALSE)", "MATCH(3,$A$1:$A$3,0)",
          "XLOOKUP(3,$A$1:$A$3,$A$1:$A$3,,0,-1)", "XMATCH(3,$A$1:$A$3,0,-1)",
          "COUNTIF($A$1:$A$3,3)*3", "SUMIF($A$1:$A$3,3)"}) {
        book.context().lookup_indexes = {};
        EXPECT_EQ(evaluate(formula, CancellationCheck::never()), num(3)) << formula;  // scanned
        EXPECT_EQ(evaluate(formula, CancellationCheck::never()), num(3)) << formula;  // indexed
        EXPECT_EQ(evaluate(formula, CancellationCheck::from(yes)),
                  resource(CalculationLimitKind::FunctionIterations))
            << formula;
    }
}

}  // namespace
