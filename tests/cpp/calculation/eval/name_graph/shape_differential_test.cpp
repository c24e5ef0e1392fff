// Random workbooks of filled-down, filled-right and one-off formulas, calculated twice:
// with the formula cells sharing one parse per shape, and with every cell parsed for
// itself. Everything the evaluation stage and the dependency graph produce must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../eval_fixtures.hpp"
#include "calculation/eval/dependency/dependency_graph.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "calculation/pipeline/formula_preparation.hpp"
#include "calculation/rendering.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::testing;

// The block is small so that random runs often overlap and read each other's cells, which brings
// about chains and cycles.
constexpr std::uint32_t kRows = 24;
constexpr std::uint32_t kColumns = 8;
// The position in this list is the sheet index that the comparison loops below use in their cell
// keys.
const std::vector<std::string> kSheets = {"Sheet1", "Sheet2"};

// A formula written relative to its cell: text pieces and references, rendered for the
// cell it is placed in as a spreadsheet fills formulas: relative parts move with the cell.
class Pattern {
public:
    // With row -1 a reference placed in row 5 reads row 4. With row 5 and row_absolute it is
    // written $5 wherever it stands. Row and column are fixed separately, which gives mixed
    // references such as $B3.
    struct Reference {
        int row = 0, column = 0;  // offsets when relative, positions when absolute
        bool row_absolute = false, column_absolute = false;
    };
    struct Piece {
        // RowText: the row of `first` written as plain digits (in quotes, or in a name).
        enum class Kind { Text, Cell, Block, Columns, Rows, RowText } kind = Kind::Text;
        std::string text;  // Text; else the sheet prefix ("" or "Sheet2!")
        Reference first, last;
    };

    void text(std::string t) { pieces_.push_back({Piece::Kind::Text, std::move(t), {}, {}}); }
    void reference(Piece piece) { pieces_.push_back(std::move(piece)); }
    // The last reference written again after `between`.
    void repeat_reference(std::string between) {
        // The piece is copied before the text is appended, as pieces_.back() would be that text
        // afterwards. The last piece has to be a reference, so callers use this straight after
        // cell or range.
        Piece again = pieces_.back();
        text(std::move(between));
        pieces_.push_back(std::move(again));
    }

    // Renders the pieces in order for one cell. A cell reference with row -1 and column +1 gives
    // C2 when placed in B3. Placed in B1 it would need row 0, so the whole piece, sheet prefix
    // included, becomes #REF!, and the pieces around it are written as usual.
    std::string at(std::uint32_t row, std::uint32_t column) const {
        std::string out;
        for (const Piece& p : pieces_) {
            if (p.kind == Piece::Kind::Text) {
                out += p.text;
                continue;
            }
            // Signed arithmetic matters here: an offset of -4 in row 1 must give -3 and fail the
            // range test, not wrap round to a huge row.
            auto r = [&](const Reference& ref) {
                return ref.row_absolute ? ref.row : static_cast<int>(row) + ref.row;
            };
            auto c = [&](const Reference& ref) {
                return ref.column_absolute ? ref.column : static_cast<int>(column) + ref.column;
            };
            // Column letters are written only after these tests pass, since the cast to an
            // unsigned column would turn a negative number into a large one.
            auto row_ok = [](int v) { return v >= 1 && v <= static_cast<int>(kMaxRow); };
            auto column_ok = [](int v) { return v >= 1 && v <= static_cast<int>(kMaxColumn); };
            auto letters = [](int v) {
                std::string s;
                syntax::append_column_letters(s, static_cast<std::uint32_t>(v));
                return s;
            };
            auto anchor = [](bool a) { return a ? std::string("$") : std::string(); };
            auto cell = [&](const Reference& ref) {
                return anchor(ref.column_absolute) + letters(c(ref)) + anchor(ref.row_absolute) +
                       std::to_string(r(ref));
            };
            bool ok = true;
            std::string written;
            switch (p.kind) {
                case Piece::Kind::Cell:
                    ok = row_ok(r(p.first)) && column_ok(c(p.first));
                    if (ok) written = cell(p.first);
                    break;
                // One corner off the grid spoils the whole block. The corners are drawn
                // independently, so a block may also be written backwards, as in C5:B2.
                case Piece::Kind::Block:
                    ok = row_ok(r(p.first)) && column_ok(c(p.first)) && row_ok(r(p.last)) &&
                         column_ok(c(p.last));
                    if (ok) written = cell(p.first) + ":" + cell(p.last);
                    break;
                // Only the columns are tested and written. The row parts of the two corners are
                // drawn as well but have no effect.
                case Piece::Kind::Columns:
                    ok = column_ok(c(p.first)) && column_ok(c(p.last));
                    if (ok)
                        written = anchor(p.first.column_absolute) + letters(c(p.first)) + ":" +
                                  anchor(p.last.column_absolute) + letters(c(p.last));
                    break;
                case Piece::Kind::Rows:
                    ok = row_ok(r(p.first)) && row_ok(r(p.last));
                    if (ok)
                        written = anchor(p.first.row_absolute) + std::to_string(r(p.first)) + ":" +
                                  anchor(p.last.row_absolute) + std::to_string(r(p.last));
                    break;
                // The row is not tested against the grid, because the digits end up inside a
                // quoted text. Row 1 with an offset of -4 is written as -3.
                case Piece::Kind::RowText:
                    written = std::to_string(r(p.first));
                    break;
                // Texts were handled at the top of the loop. The case is here so that the switch
                // names each kind.
                case Piece::Kind::Text:
                    break;
            }
            out += ok ? p.text + written : std::string("#REF!");
        }
        return out;
    }

private:
    std::vector<Piece> pieces_;
};

// Draws random formulas from a single random engine. Each pick moves the engine on, so adding,
// removing or reordering a call changes all that follows for the same seed. The two bases place
// absolute references inside the block of cells.
class Generator {
public:
    // The cells of a sheet stand in rows base + 1 to base + kRows and columns
    // column_base + 1 to column_base + kColumns.
    Generator(std::uint32_t seed, std::uint32_t base, std::uint32_t column_base)
        : random_(seed), base_(base), column_base_(column_base) {}

    Pattern formula() {
        Pattern p;
        expression(p, 3);
        return p;
    }

    // Only references, added up: cells and ranges, relative, absolute and mixed, whose
    // records a filled-down run replays without evaluating anything.
    Pattern references() {
        // Between two and four terms are joined with plus signs. A repeated reference, as in A1*A1
        // or SUM(A1:B2,A1:B2), makes one formula read the same cells twice.
        Pattern p;
        for (int k = pick(2, 4); k > 0; --k) {
            if (chance(30)) {
                p.text("SUM(");
                range(p);
                if (chance(20)) p.repeat_reference(",");
                p.text(")");
            } else {
                cell(p);
                if (chance(20)) p.repeat_reference("*");
            }
            if (k > 1) p.text("+");
        }
        return p;
    }

    // Both ends are included, so chance(30) is true for 1 to 30 out of 100.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

private:
    // With a base of 88 an absolute row lies between 89 and 112, inside the block. A relative one
    // reaches from four rows up to three rows down, so it can leave the block, and at the edge of
    // the grid it can leave the grid.
    Pattern::Reference corner() {
        Pattern::Reference r;
        r.row_absolute = chance(25);
        r.column_absolute = chance(25);
        r.row = r.row_absolute ? static_cast<int>(base_) + pick(1, static_cast<int>(kRows))
                               : pick(-4, 3);
        r.column = r.column_absolute
                       ? static_cast<int>(column_base_) + pick(1, static_cast<int>(kColumns))
                       : pick(-3, 2);
        return r;
    }
    std::string sheet_prefix() {
        // Seven of ten references stay on their own sheet. The others name one of the sheets or
        // span both.
        const int k = pick(1, 10);
        if (k == 1) return "Sheet2!";
        if (k == 2) return "Sheet1!";
        if (k == 3) return "Sheet1:Sheet2!";
        return "";
    }
    void cell(Pattern& p) {
        // Elements of a braced list are evaluated from left to right, so the prefix is drawn
        // before the corner with every compiler. As arguments of an ordinary call their order
        // would be open, and so would the workbook that a seed gives.
        p.reference({Pattern::Piece::Kind::Cell, sheet_prefix(), corner(), {}});
    }
    void range(Pattern& p) {
        const int k = pick(1, 10);
        Pattern::Piece piece{Pattern::Piece::Kind::Block, sheet_prefix(), corner(), corner()};
        // The kind can be changed after the corners are drawn, because each kind of range uses the
        // same two corners. The draws are therefore the same in number for all three.
        if (k == 1) piece.kind = Pattern::Piece::Kind::Columns;
        if (k == 2) piece.kind = Pattern::Piece::Kind::Rows;
        p.reference(std::move(piece));
    }
    void row_text(Pattern& p, std::string before, std::string after) {
        // The text before the digits takes the place of the sheet prefix, since at writes that
        // field in front of each reference. The prefix "B and the closing quote give "B12" in row
        // 12: the text changes from row to row although no reference does.
        p.reference({Pattern::Piece::Kind::RowText, std::move(before), corner(), {}});
        p.text(std::move(after));
    }
    void scalar(Pattern& p) {
        // The numbers 6 to 8 have no case of their own and fall to the default, so three in ten
        // scalars are plain cells.
        switch (pick(1, 10)) {
            case 9:
                row_text(p, "\"B", "\"");
                break;  // a row number in a text
            case 10:
                p.text("LOG10(");
                // Only the cell may move when the formula is filled. The 10 in the function name
                // has to stay as it is in each row.
                cell(p);
                p.text(")");
                break;  // a name that reads like a cell
            case 1:
                p.text(std::to_string(pick(0, 9)));
                break;
            case 2:
                p.text("0.1");
                break;
            case 3:
                p.text("\"A1\"");
                break;
            case 4:
                // Rate refers to a fixed cell, while Near mixes a relative reference with one
                // whose row alone is fixed, so its meaning can depend on the cell that uses it.
                p.text(chance(50) ? "Rate" : "Near");
                break;
            case 5:
                p.text("TRUE");
                break;
            default:
                cell(p);
                break;
        }
    }
    void expression(Pattern& p, int depth) {
        // Each nested call passes a depth smaller by one, and depth 0 yields a scalar without
        // further nesting, so the recursion ends.
        if (depth == 0) return scalar(p);
        // The number 17 falls to the default and gives a scalar before the depth is used up, so
        // formulas of different sizes come out.
        switch (pick(1, 17)) {
            case 1:
            case 2:
            case 3: {
                static const char* ops[] = {"+", "-", "*", "/", "&", ">", "="};
                expression(p, depth - 1);
                // No parentheses are added, so operator precedence decides the tree: a product
                // drawn on the left of a sum and one drawn on the right are read by the parser's
                // own rules.
                p.text(ops[pick(0, 6)]);
                expression(p, depth - 1);
                break;
            }
            case 4:
                p.text("SUM(");
                range(p);
                p.text(",");
                expression(p, depth - 1);
                p.text(")");
                break;
            case 5:
                p.text("IF(");
                expression(p, depth - 1);
                p.text(">2,");
                expression(p, depth - 1);
                p.text(",");
                expression(p, depth - 1);
                p.text(")");
                break;
            case 6:
                p.text("INDEX(");
                range(p);
                p.text(",2)");
                break;
            case 7:
                // The offset reads the two cells right below the given one. The area that is read
                // is thus not written anywhere in the formula.
                p.text("SUM(OFFSET(");
                cell(p);
                p.text(",1,0,2,1))");
                break;
            case 8:
                // The text is the same in each row, yet the cell it leads to is column B of the
                // formula's own row. Cells with equal text may still read different cells.
                p.text("INDIRECT(\"B\"&ROW())");
                break;
            case 9:
                p.text("ROW()+COLUMN(");
                cell(p);
                p.text(")");
                break;
            case 10:
                // The name x is bound to a nested expression, which may itself hold another LET
                // binding x. The inner one must not leak into the outer body.
                p.text("LET(x,");
                expression(p, depth - 1);
                p.text(",x*2+");
                cell(p);
                p.text(")");
                break;
            case 11:
                p.text("LAMBDA(v,v+");
                // The lambda is called on the spot, so the reference in its body and the argument
                // after it are both read by this formula.
                cell(p);
                p.text(")(");
                expression(p, depth - 1);
                p.text(")");
                break;
            case 12:
                p.text("SUMIF(");
                range(p);
                p.text(",\">1\",");
                range(p);
                p.text(")");
                break;
            case 13:
                p.text("ISREF(");
                cell(p);
                p.text(")");
                break;
            case 14:
                p.text("SUM(");
                cell(p);
                // The single space is the intersection operator. Where the cell lies outside the
                // range, the intersection is empty.
                p.text(" ");
                range(p);
                p.text(")");
                break;  // intersection
            case 15:
                p.text("(AVERAGE(");
                range(p);
                p.text("))");
                break;
            case 16:
                p.text("NOPE(");
                cell(p);
                p.text(")+Local");
                break;  // preparation causes
            default:
                scalar(p);
                break;
        }
    }

    std::mt19937 random_;
    std::uint32_t base_;
    std::uint32_t column_base_;
};

// One character of a formula text changed: a digit counted on, or a space added.
std::string one_off(std::string text, Generator& g) {
    // The text must not be empty, as the upper bound would be -1 otherwise. Each pattern drawn by
    // the generator writes at least one character.
    const auto at = static_cast<std::size_t>(g.pick(0, static_cast<int>(text.size()) - 1));
    if (text[at] >= '0' && text[at] <= '9')
        text[at] = static_cast<char>('0' + (text[at] - '0' + 1) % 10);
    else
        text.insert(at, " ");
    // A digit wraps from 9 to 0, so A19 changed at its last place becomes A10. Any other character
    // gets a space in front of it, which may split a name or a number and leave a text that does
    // not parse. Such cells have to agree in both evaluations too.
    return text;
}

struct Book {
    std::vector<CellSpec> cells;
    std::uint32_t base = 0;         // the rows above the cells
    std::uint32_t column_base = 0;  // the columns left of them
};

// The rows above a workbook's cells: none, where row numbers gain a third digit, and the
// last rows of the grid, past which relative references leave it.
std::uint32_t base_row(std::uint32_t seed) {
    // The base 88 gives rows 89 to 112, so a run can pass from 99 to 100. The last base places the
    // block on the final 24 rows of the grid.
    const std::uint32_t bases[] = {0, 0, 88, kMaxRow - kRows};
    return bases[seed % 4];
}

// The columns left of a workbook's cells: none, or the last columns of the grid, past
// which relative references leave it to the right.
std::uint32_t base_column(std::uint32_t seed) {
    // This goes by the remainder of 3 and base_row by that of 4, so twelve seeds in a row cover
    // each pairing of the two choices, and sixty seeds cover each five times.
    return seed % 3 == 2 ? kMaxColumn - kColumns : 0;
}

// Fills each sheet with plain values and then lays fourteen runs of formulas over them. The same
// seed has to give the same book, so all random choices come from the one generator, in a fixed
// order.
Book random_book(std::uint32_t seed) {
    const std::uint32_t base = base_row(seed);
    const std::uint32_t column_base = base_column(seed);
    Generator g(seed, base, column_base);
    // The map keeps one content per cell, so a later run replaces what it crosses, and it yields
    // the cells in order of sheet, row and column however they were written.
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, wb::CellContent> cells;
    auto a1 = [](std::uint32_t row, std::uint32_t column) {
        std::string s;
        syntax::append_column_letters(s, column);
        return s + std::to_string(row);
    };
    for (const std::string& sheet : kSheets) {
        for (std::uint32_t row = base + 1; row <= base + kRows; ++row) {
            // The first column holds a number in each row. Runs start at the second column or
            // further right, so these numbers are not overwritten and formulas have something to
            // read.
            cells[{sheet, row, column_base + 1}] = wt::number(g.pick(-5, 20));
            if (g.chance(30)) cells[{sheet, row, column_base + 2}] = wt::number(g.pick(0, 9) + 0.5);
            if (g.chance(5)) cells[{sheet, row, column_base + 3}] = wt::text("x");
        }
        for (int run = 0; run < 14; ++run) {
            // The last runs read references alone, so that most of their cells replay the
            // walk of the run's shape.
            Pattern pattern = run < 10 ? g.formula() : g.references();
            const auto column =
                column_base + static_cast<std::uint32_t>(g.pick(2, static_cast<int>(kColumns)));
            const auto start =
                base + static_cast<std::uint32_t>(g.pick(1, static_cast<int>(kRows)));
            // The reference runs take at least four cells, because sharing shows only where a
            // pattern is repeated. One in five of the other runs is a single cell, a formula on
            // its own.
            const int length = run >= 10 ? g.pick(4, 20) : g.chance(20) ? 1 : g.pick(2, 10);
            const bool across = g.chance(20);
            // Runs down a column skip a row now and then, and a cell's text is now and then
            // one character off the run's.
            std::uint32_t step = 0;
            for (int k = 0; k < length; ++k, ++step) {
                // The extra step leaves a gap: steps 0, 1, 3 put the formulas in rows 5, 6 and 8
                // for a start of 5. The pattern is still rendered for the real row, so the cells
                // after the gap fit the run.
                if (!across && g.chance(10)) ++step;
                const std::uint32_t row = across ? start : start + step;
                const std::uint32_t col = across ? column + static_cast<std::uint32_t>(k) : column;
                // A run that reaches the end of the block stops there, so all cells lie within the
                // area that the graph comparison visits.
                if (row > base + kRows || col > column_base + kColumns) break;
                std::string text = pattern.at(row, col);
                // The changed text is written to this cell alone. The following cells are rendered
                // from the pattern again, so the odd one stands in the middle of a run.
                if (g.chance(8)) text = one_off(std::move(text), g);
                cells[{sheet, row, col}] = wt::formula(std::move(text));
            }
        }
    }
    Book book;
    for (auto& [where, content] : cells) {
        auto& [sheet, row, column] = where;
        book.cells.push_back({sheet, a1(row, column), content});
    }
    book.base = base;
    book.column_base = column_base;
    return book;
}

// Copies a map into an ordered one, so that two maps are compared by content and a failure prints
// the entries in a steady order.
template <class Map>
auto ordered(const Map& map) {
    return std::map<typename Map::key_type, typename Map::mapped_type>(map.begin(), map.end());
}

// Compares all that the two evaluations leave behind. The ASSERTs end only this helper: the test
// goes on with its next step after one of them fails.
void expect_same_stage(const EvaluationContext& shared, const EvaluationContext& own,
                       const std::string& seed) {
    EXPECT_EQ(ordered(shared.results), ordered(own.results)) << seed;
    EXPECT_EQ(ordered(shared.exact_decimals), ordered(own.exact_decimals)) << seed;
    EXPECT_EQ(shared.cyclic_cells, own.cyclic_cells) << seed;
    EXPECT_EQ(shared.blocked_cells, own.blocked_cells) << seed;
    EXPECT_EQ(shared.parse_errors, own.parse_errors) << seed;
    EXPECT_EQ(shared.evaluated_cells, own.evaluated_cells) << seed;
    EXPECT_EQ(shared.edge_limit_exceeded, own.edge_limit_exceeded) << seed;
    // The work counters must match as well. A walk that is shared still has to count its
    // iterations and fetched cells for each formula.
    EXPECT_EQ(shared.total_function_iterations, own.total_function_iterations) << seed;
    EXPECT_EQ(shared.total_fetched_cells, own.total_fetched_cells) << seed;
    // Both pointers are tested before the next check reads through them. The same holds for the
    // two pairs below.
    ASSERT_TRUE(shared.precedents && own.precedents) << seed;
    EXPECT_EQ(*shared.precedents, *own.precedents) << seed;
    ASSERT_TRUE(shared.area_precedents && own.area_precedents) << seed;
    EXPECT_EQ(*shared.area_precedents, *own.area_precedents) << seed;
    // The reads kept for the graph, which replayed walks record without sorting them.
    ASSERT_TRUE(shared.formula_reads && own.formula_reads) << seed;
    EXPECT_EQ(shared.formula_reads->kept, own.formula_reads->kept) << seed;
    EXPECT_EQ(shared.formula_reads->areas, own.formula_reads->areas) << seed;
    EXPECT_EQ(shared.formula_reads->tables, own.formula_reads->tables) << seed;
    // The loop indexes both lists by the size of one of them, so a difference in length has to
    // stop here.
    ASSERT_EQ(shared.formula_reads->cells.size(), own.formula_reads->cells.size()) << seed;
    for (std::size_t i = 0; i < own.formula_reads->cells.size(); ++i) {
        EXPECT_EQ(shared.formula_reads->cells[i].cell(), own.formula_reads->cells[i].cell())
            << seed;
        EXPECT_EQ(shared.formula_reads->cells[i].formula, own.formula_reads->cells[i].formula)
            << seed;
    }
    // Only the anchor and the area of each spill are compared, and the ordered maps take the
    // storage order of placed_spills out of the comparison.
    std::map<CellKey, runtime::SheetArea> shared_spills, own_spills;
    for (const auto& [anchor, spill] : shared.placed_spills)
        shared_spills.emplace(anchor, spill.area);
    for (const auto& [anchor, spill] : own.placed_spills) own_spills.emplace(anchor, spill.area);
    EXPECT_EQ(shared_spills, own_spills) << seed;
}

// Compares the two graphs as a whole and then cell by cell, asking each for the direct dependents
// of the cells in the block and of those along its lower and right edge.
void expect_same_graph(const dependency::DependencyGraph& shared,
                       const dependency::DependencyGraph& own, const Book& book,
                       const std::string& seed) {
    const std::uint32_t base = book.base;
    // One column past the block is included, to ask about cells without content too. At the right
    // end of the grid that column does not exist, so the minimum holds the loop to the last valid
    // one. The rows below are limited in the same way.
    const std::uint32_t last_column = std::min(book.column_base + kColumns + 1, kMaxColumn);
    EXPECT_EQ(shared.order, own.order) << seed;
    EXPECT_EQ(shared.cyclic, own.cyclic) << seed;
    EXPECT_EQ(shared.blocked, own.blocked) << seed;
    EXPECT_EQ(shared.static_topology, own.static_topology) << seed;
    EXPECT_EQ(shared.table_topologies, own.table_topologies) << seed;
    EXPECT_EQ(shared.formula_cells(), own.formula_cells()) << seed;
    for (std::uint64_t sheet = 0; sheet < kSheets.size(); ++sheet)
        for (std::uint32_t row = base + 1; row <= std::min(base + kRows + 1, kMaxRow); ++row)
            for (std::uint32_t column = book.column_base + 1; column <= last_column; ++column) {
                // Each call gets a counting poll of its own, so the two questions do not share any
                // count.
                gridmint::calculation::store::CountingPoll a(CancellationCheck::never()),
                    b(CancellationCheck::never());
                EXPECT_EQ(shared.direct_dependents_at({sheet, row, column}, a),
                          own.direct_dependents_at({sheet, row, column}, b))
                    << seed << " at " << sheet << ":" << row << "," << column;
            }
}

// The formulas that list each formula as a precedent, by sheet id, as the store's walks
// read them: the precedent lists turned around.
void expect_dependents_invert_precedents(const dependency::DependencyGraph& graph,
                                         const std::string& seed) {
    std::map<gridmint::calculation::store::CellKey,
             std::vector<gridmint::calculation::store::CellKey>>
        expected;
    // Each formula is added to the list of each precedent it names. If A1 lists B1 and C1, then A1
    // goes under both. The keys are translated first, because the precedent lists and the
    // dependents use different key types.
    for (const auto& [formula, list] : *graph.precedents)
        for (const CellKey& precedent : list)
            expected[*graph.stored_key_of(precedent)].push_back(*graph.stored_key_of(formula));
    for (const auto& cell : graph.formula_cells()) {
        auto listed = graph.dependents_of(cell);
        // The lists are compared in order, so dependents must come in the order in which the
        // precedents are walked. For a formula that nobody reads, the lookup creates an empty
        // list, and the graph must return an empty one as well.
        EXPECT_EQ(std::vector(listed.begin(), listed.end()), expected[cell])
            << seed << " at " << cell.sheet_id << ":" << cell.row << "," << cell.column;
    }
}

TEST(SharedFormulaShapes, AgreeWithAParsePerCell) {
    std::size_t shared_cells = 0;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        const Book book = random_book(seed);
        // Both evaluations read this one constant model, so a difference between them cannot come
        // from the input.
        const wb::WorkbookModel model = build_book(
            book.cells,
            {wt::defined_name("Rate", 0, "Sheet1!$B$2"), wt::defined_name("Local", 2, "NOPE(1)"),
             wt::defined_name("Near", 0, "Sheet2!C3+B$1")},
            kSheets);
        // Both paths poll alike: cells that share a walk still poll as often as their own.
        std::uint64_t shared_polls = 0, own_polls = 0;
        // The count is raised before it is compared, so the first answer is for 1 and the callback
        // does not cancel. It serves only to count the polls.
        auto count_shared = [&] { return ++shared_polls == 0; };
        auto count_own = [&] { return ++own_polls == 0; };
        auto shared =
            name_graph::evaluate_name_graph(model, {}, CancellationCheck::from(count_shared))
                .value();
        auto own = name_graph::evaluate_name_graph(model, {}, CancellationCheck::from(count_own),
                                                   dependency::FormulaSharing::PerCell)
                       .value();
        const std::string where = "seed " + std::to_string(seed);
        EXPECT_EQ(shared_polls, own_polls) << where;
        expect_same_stage(shared, own, where);

        // Each cell's shared tree, read at the cell, is the tree of its own text.
        ASSERT_EQ(shared.formulas->size(), own.formulas->size()) << where;
        std::set<const FormulaShape*> shapes;
        for (const auto& [cell, shape] : *shared.formulas) {
            const FormulaShape& mine = *own.formulas->at(cell);
            // The shared tree belongs to the shape, not to the cell. It has to be shifted by the
            // distance to this cell before it can equal the tree parsed from the cell's own text.
            EXPECT_EQ(shifted_expr(shape->expr, shape->shift_at(cell.row, cell.column)), mine.expr)
                << where << " at " << cell.sheet << ":" << cell.row << "," << cell.column;
            shapes.insert(shape.get());
        }
        // Counts the cells that did not need a parse of their own: 10 formulas with 4 distinct
        // shapes add 6.
        shared_cells += shared.formulas->size() - shapes.size();

        // The causes that keep a cell from being evaluated; cells of one shape share
        // the walk that finds them.
        for (std::uint64_t s = 0; s < model.sheets().size(); ++s)
            for (const auto& [row, column] : model.sheets()[s].formula_cells()) {
                // The cells come from the model and not from the parsed formulas, so those whose
                // text failed to parse are compared too.
                const wb::CellRecord& record = *model.sheets()[s].cell(row, column);
                EXPECT_EQ(pipeline::prepare_formula_for_evaluation(shared, s, row, column, record),
                          pipeline::prepare_formula_for_evaluation(own, s, row, column, record))
                    << where << " at " << s << ":" << row << "," << column;
            }

        auto shared_graph =
            dependency::build_dependency_graph(shared, CancellationCheck::never()).value();
        auto own_graph =
            dependency::build_dependency_graph(own, CancellationCheck::never()).value();
        expect_same_graph(shared_graph, own_graph, book, where);
        // The shared graph alone is enough here, as it has just been compared with the other one.
        expect_dependents_invert_precedents(shared_graph, where);
    }
    // Without this check the test would pass even if no two cells shared a shape, as both
    // evaluations would then do the same work and the sum would be 0.
    EXPECT_GT(shared_cells, 1000u);  // the workbooks do share parses
}

}  // namespace
