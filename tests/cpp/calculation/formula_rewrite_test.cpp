/*
 * Exercises the rewriting of formula text when a sheet, table or table column is renamed, along
 * with the budget and cancellation around it. The rename tests list inputs and expected texts in
 * tables; an outcome is flattened to a string, so an edit, "unchanged" and a failure can share one
 * table. The budget tests hold their own RewriteControl, because its used counters carry over from
 * call to call. The last tests pin the escaping of column names and the texts that identify a
 * formula's owner.
 */
#include "calculation/formula_rewrite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gridmint::calculation {
namespace {

using rewrite_request::SheetRenamed;
using rewrite_request::TableColumnRenamed;
using rewrite_request::TableRenamed;

// The order is formulas, source bytes, AST nodes, source edits; the limit cases further down
// depend on it. These values are far above what the rename tables need.
constexpr RewriteCounters batch_limits{1000000, 268435456, 10000000, 10000000};

RewriteControl make_control(RewriteCounters limits = batch_limits) {
    RewriteControl control;
    control.limits = limits;
    return control;
}

// "unchanged", the new text, or the failure: "parse <code> start..end", "cancelled",
// "limit <detail>", "source_edit <reason>".
std::string describe(const std::expected<std::optional<std::string>, FormulaRewriteError>& result) {
    // There are two layers: the expected tells success from failure, and an empty optional inside
    // it means that no edit was needed.
    if (result) return *result ? **result : "unchanged";
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, rewrite_error::ParseFailed>)
                return "parse " + std::string(base::error_code(e.kind)) + " " +
                       std::to_string(e.start) + ".." + std::to_string(e.end);
            else if constexpr (std::is_same_v<E, rewrite_error::Cancelled>)
                return "cancelled";
            else if constexpr (std::is_same_v<E, rewrite_error::LimitExceeded>)
                return "limit " + formula_rewrite::limit_exceeded_detail(e);
            else
                return "source_edit " + std::to_string(static_cast<int>(e.reason));
        },
        result.error());
}

// A fresh control for each call keeps the counters of one case from reaching the next.
std::string rewrite(std::string_view text, const FormulaRewriteRequest& request) {
    RewriteControl control = make_control();
    return describe(rewrite_formula(text, request, control));
}

struct Case {
    std::string_view text;
    std::string_view result;
};

// The input is printed on a failure because the source line is the same for the whole table.
void expect_rewrites(const FormulaRewriteRequest& request, std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(rewrite(c.text, request), c.result) << c.text;
}

TEST(RewriteFormula, SheetRenamed) {
    // Sheet names match in any letter case, and text outside the name, spaces included, is kept.
    // String literals and references into another workbook are left alone. A formula that does not
    // parse is an error if it mentions the renamed sheet, also as the end of a span; "SUM(A1" is
    // just as broken but has nothing to rename, so it passes as unchanged.
    const Case to_data[] = {
        {"SUM(Sheet1!A1:B2)", "SUM(Data!A1:B2)"},
        {"sheet1!A1", "Data!A1"},
        {"'Sheet1'!A1", "'Data'!A1"},
        {"Sheet1!Total", "Data!Total"},
        {"Sheet2!A1+A1", "unchanged"},
        {" sum( Sheet1!$A$1 ,\n _xlfn.XLOOKUP(1,SHEET1!A:A,Sheet2!B:B) )",
         " sum( Data!$A$1 ,\n _xlfn.XLOOKUP(1,Data!A:A,Sheet2!B:B) )"},
        {"\"Sheet1!A1\"&Sheet1!A1", "\"Sheet1!A1\"&Data!A1"},
        {"[1]Sheet1!A1", "unchanged"},
        {"'[Book.xlsx]Sheet1'!A1", "unchanged"},
        {"Sheet1!A1:Sheet1!B2", "Data!A1:Data!B2"},
        {"SUM(Sheet1!A1", "parse formula.parse.unexpected_token 13..13"},
        {"SUM(A1", "unchanged"},
        {"SUM([1]Sheet1!A1", "unchanged"},
        {"\"Sheet1", "parse formula.lex.unterminated_string 0..7"},  // does not even tokenize
        {"SUM('Q1:Sheet1'!A1", "parse formula.parse.unexpected_token 18..18"},
        {"SUM(Other:sheet1!A1", "parse formula.parse.unexpected_token 19..19"},
        {"SUM(Other:Sheet9!A1", "unchanged"},
        {"SUM('[Book]Sheet1'!A1", "unchanged"},
    };
    expect_rewrites(SheetRenamed{"Sheet1", "Data"}, to_data);

    // A new name with a space needs quotes: they are added when absent and not doubled when
    // already there.
    const Case quoting[] = {
        {"Sheet1!A1", "'My Sheet'!A1"},
        {"'Sheet1'!A1", "'My Sheet'!A1"},
    };
    expect_rewrites(SheetRenamed{"Sheet1", "My Sheet"}, quoting);
    // An apostrophe in the name is doubled inside the quotes.
    const Case apostrophe[] = {
        {"Sheet1!A1", "'Bob''s'!A1"},
        {"'Sheet1'!A1", "'Bob''s'!A1"},
    };
    expect_rewrites(SheetRenamed{"Sheet1", "Bob's"}, apostrophe);
    // For matching, the doubled apostrophe is read as one. The quotes stay although Plain would
    // not need them.
    const Case back[] = {{"'Bob''s'!A1+'bob''S'!B1", "'Plain'!A1+'Plain'!B1"}};
    expect_rewrites(SheetRenamed{"Bob's", "Plain"}, back);

    // Either end of a span can be renamed, and both ends when both match. The name of a sheet
    // between the ends does not appear in the text, so there is nothing to edit for it.
    const Case spans[] = {
        {"Sheet1:Sheet3!A1", "Sheet1:Last!A1"},
        {"Sheet3:Sheet3!A1", "Last:Last!A1"},
        {"'Q1:Sheet3'!A1", "'Q1:Last'!A1"},
    };
    expect_rewrites(SheetRenamed{"Sheet3", "Last"}, spans);
    // In an unquoted span the quotes go around the renamed end alone.
    const Case quoted_end[] = {{"Sheet1:Sheet3!A1", "Sheet1:'My Sheet'!A1"}};
    expect_rewrites(SheetRenamed{"Sheet3", "My Sheet"}, quoted_end);
    // Here one pair of quotes already encloses the whole span, so the new name goes in without
    // quotes of its own.
    const Case quoted_span[] = {{"'Q1 Data:Q4 Data'!B2:C3", "'Q1 Data:Q 5'!B2:C3"}};
    expect_rewrites(SheetRenamed{"Q4 Data", "Q 5"}, quoted_span);

    // Only the letter case changes: a formula that already has the new spelling stays.
    const Case recase[] = {{"SHEET1!A1", "unchanged"}, {"Sheet1!A1", "SHEET1!A1"}};
    expect_rewrites(SheetRenamed{"Sheet1", "SHEET1"}, recase);
}

TEST(RewriteFormula, TableRenamed) {
    // [@Qty] names no table, and a table behind [1] belongs to another workbook, so both stay. The
    // mention of table1 is found even when the bracket after it is never closed and the text
    // cannot be tokenized.
    const Case cases[] = {
        {"Table1[Qty]", "Sales[Qty]"},
        {"table1[[#Headers],[Qty]]", "Sales[[#Headers],[Qty]]"},
        {"[@Qty]", "unchanged"},
        {"SUM(Table1[Qty],Other[Qty])*2", "SUM(Sales[Qty],Other[Qty])*2"},
        {"[1]Sheet1!Table1[Qty]", "unchanged"},
        {"SUM(Table1[Qty]", "parse formula.parse.unexpected_token 15..15"},
        {"SUM( table1 [Qty", "parse formula.lex.unterminated_structured_reference 12..16"},
        {"SUM(Other[Qty]", "unchanged"},
        {"SUM([1]Sheet1!Table1[Qty]", "unchanged"},
    };
    expect_rewrites(TableRenamed{"Table1", "Sales"}, cases);
}

TEST(RewriteFormula, TableColumnRenamed) {
    // The last field of the request, false here, tells whether the formula sits inside the table.
    // Outside it, [@Qty] cannot mean Table1, so it stays even in a broken formula.
    const Case outside[] = {
        {"Table1[Qty]", "Table1[Quantity]"},
        {"Table1[[#This Row],[Qty]]", "Table1[[#This Row],[Quantity]]"},
        {"Table1[[Qty]:[Price]]", "Table1[[Quantity]:[Price]]"},
        {"Table1[[Qty]:[Qty]]", "Table1[[Quantity]:[Quantity]]"},
        {"Other[Qty]", "unchanged"},
        {"[@Qty]", "unchanged"},
        {"Table1[#Headers]", "unchanged"},
        {"SUM([@Qty]", "unchanged"},
        {"SUM(Table1[Price]", "unchanged"},  // the token parses: its column is another
        {"SUM(Table1[Qty]", "parse formula.parse.unexpected_token 15..15"},
    };
    expect_rewrites(TableColumnRenamed{"Table1", "Qty", "Quantity", false}, outside);
    // Inside the table a reference without a table name means the table itself, so [@Qty] is
    // renamed and a broken formula containing it is an error.
    const Case inside[] = {
        {"[@Qty]*2", "[@Quantity]*2"},
        {"[@[Qty]]", "[@[Quantity]]"},
        {"SUM([@Qty]", "parse formula.parse.unexpected_token 10..10"},
    };
    expect_rewrites(TableColumnRenamed{"Table1", "Qty", "Quantity", true}, inside);

    // Unit_Price needs brackets of its own. They are added to [Qty] and [@Qty], while [[Qty]]
    // already has them and must not gain a third pair.
    const Case brackets[] = {
        {"Table1[Qty]", "Table1[[Unit_Price]]"},
        {"Table1[[Qty]]", "Table1[[Unit_Price]]"},
        {"Table1[@Qty]", "Table1[@[Unit_Price]]"},
    };
    expect_rewrites(TableColumnRenamed{"Table1", "Qty", "Unit_Price", false}, brackets);
    // A # in a column name is escaped with an apostrophe, and the escaped name gets its own
    // brackets as well.
    const Case escapes[] = {{"Table1[[Qty]]", "Table1[[a'#b]]"}, {"Table1[Qty]", "Table1[[a'#b]]"}};
    expect_rewrites(TableColumnRenamed{"Table1", "Qty", "a#b", false}, escapes);
}

TEST(RewriteFormula, RewrittenTextMustParse) {
    // A table name is written as given: one that is no name breaks the formula.
    EXPECT_EQ(rewrite("Table1[Qty]+1", TableRenamed{"Table1", "1x"}).substr(0, 6), "parse ");
}

TEST(RewriteBudget, ChargesEveryFormulaBytesAndNodes) {
    RewriteControl control = make_control();
    // Call, reference, number: three nodes, charged although nothing changes.
    EXPECT_EQ(describe(rewrite_formula("SUM(A1,2)", SheetRenamed{"Sheet1", "Data"}, control)),
              "unchanged");
    // One formula, 9 bytes, 3 nodes, no edit.
    EXPECT_EQ(control.used, (RewriteCounters{1, 9, 3, 0}));
    // The rewritten formula's nodes are charged again after its parse.
    EXPECT_EQ(describe(rewrite_formula("Sheet1!A1+1", SheetRenamed{"Sheet1", "Data"}, control)),
              "Data!A1+1");
    // The control is the same, so the counts add up: 9 + 11 bytes of original text is 20, and 3
    // nodes plus two parses of 3 is 9. The bytes of the rewritten text are not charged.
    EXPECT_EQ(control.used, (RewriteCounters{2, 20, 9, 1}));
}

TEST(RewriteBudget, LimitFailures) {
    // Here used is what earlier formulas spent, and actual is the total that broke the limit. The
    // byte case starts at 5 and adds the 9 bytes of Sheet1!A1, giving 14. The long sum has 21
    // nodes, 11 numbers and 10 additions, but is stopped at the first one over: at 11 with a fresh
    // budget, at 101 when 90 are spent. The last case needs 3 nodes for each parse and fails at 6
    // during the second.
    struct BudgetCase {
        RewriteCounters limits;
        RewriteCounters used;
        std::string_view text;
        std::string_view result;
        std::string_view why;
    } cases[] = {
        {{1000, 1000, 1000, 0},
         {},
         "Sheet1!A1",
         "limit kind=source_edits, actual=1, limit=0",
         "no edit allowed"},
        {{1000, 1000, 1000, 0}, {}, "A1", "unchanged", "no edit needed"},
        {{1000, 1000, 1000, 10},
         {0, 0, 0, 10},
         "Sheet1!A1",
         "limit kind=source_edits, actual=11, limit=10",
         "edit budget spent"},
        {{1, 1000, 1000, 1000},
         {1, 0, 0, 0},
         "A1",
         "limit kind=formulas, actual=2, limit=1",
         "formula budget"},
        {{1000, 10, 1000, 1000},
         {1, 5, 0, 0},
         "Sheet1!A1",
         "limit kind=source_bytes, actual=14, limit=10",
         "byte budget"},
        {{1000, 1000, 50, 1000},
         {0, 0, 50, 0},
         "A1",
         "limit kind=ast_nodes, actual=51, limit=50",
         "node budget spent before the parse"},
        {{1000, 1000, 10, 1000},
         {},
         "1+2+3+4+5+6+7+8+9+10+11",
         "limit kind=ast_nodes, actual=11, limit=10",
         "node budget runs out in the parse"},
        {{1000, 1000, 100, 1000},
         {0, 0, 90, 0},
         "1+2+3+4+5+6+7+8+9+10+11",
         "limit kind=ast_nodes, actual=101, limit=100",
         "the failure names the batch limit"},
        {{1000, 1000, 5, 1000},
         {},
         "Sheet1!A1+1",
         "limit kind=ast_nodes, actual=6, limit=5",
         "the re-parse runs out of the batch's nodes"},
    };
    for (const auto& c : cases) {
        RewriteControl control = make_control(c.limits);
        control.used = c.used;
        const RewriteCounters before = control.used;
        const std::string result =
            describe(rewrite_formula(c.text, SheetRenamed{"Sheet1", "Data"}, control));
        EXPECT_EQ(result, c.result) << c.why;
        // A formula refused by the formula limit must leave the counters as they were. For the
        // other limits this test makes no claim about them.
        if (result.starts_with("limit kind=formulas")) {
            EXPECT_EQ(control.used, before) << c.why;
        }
    }
}

// SUM(1,1,...,1): a flat call of `arguments` arguments.
std::string wide_call(std::size_t arguments, std::string_view first) {
    std::string text = "SUM(";
    text += first;
    // The count starts at 1 because first is already an argument.
    for (std::size_t i = 1; i < arguments; ++i) text += ",1";
    text += ")";
    return text;
}

TEST(RewriteBudget, OrdinaryCapsMeanUnparsable) {
    // 5000 arguments pass the per-formula caps; with 10000 nodes left that is the
    // formula's fault, not the batch's: it takes the path of formulas that do not parse.
    // Its tokens are too many to scan for a mention, so even one without any fails.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"A1", "parse formula.parse.unexpected_token 8196..8196"},
        {"Sheet1!A1", "parse formula.parse.unexpected_token 8201..8201"},
    };
    // Both offsets fall on a comma: 6 + 2 * 4095 = 8196, after 4096 arguments, and 13 + 2 * 4094 =
    // 8201, after 4095.
    for (const auto& [first, result] : cases) {
        RewriteControl control = make_control({1000, 1u << 30, 10000, 1000});
        EXPECT_EQ(describe(rewrite_formula(wide_call(5000, first), SheetRenamed{"Sheet1", "Data"},
                                           control)),
                  result)
            << first;
    }
    // Over the longest formula text: not even scanned.
    RewriteControl long_control = make_control({1000, 1u << 30, 10000, 1000});
    const std::string long_text = "A1" + std::string(1048576, ' ');
    EXPECT_TRUE(describe(rewrite_formula(long_text, SheetRenamed{"Sheet1", "Data"}, long_control))
                    .starts_with("parse "));

    RewriteControl control = make_control({1000, 1u << 30, 10000, 1000});
    // 3000 arguments make 3001 nodes, so the two parses take 6002 of the 10000 and the rewrite
    // succeeds.
    EXPECT_EQ(describe(rewrite_formula(wide_call(3000, "Sheet1!A1"), SheetRenamed{"Sheet1", "Data"},
                                       control)),
              wide_call(3000, "Data!A1"));
}

TEST(RewriteBudget, CancellationAtEveryPoll) {
    // Cancel at the n-th poll for every n until a run completes: each earlier run fails
    // with Cancelled, and the rewrite never half-succeeds.
    const FormulaRewriteRequest request = SheetRenamed{"Sheet1", "Data"};
    // The first text is rewritten in two places; the second does not parse but mentions the sheet,
    // so it ends in a parse failure.
    for (std::string_view text : {"SUM(Sheet1!A1,Sheet1:Sheet2!B2)", "SUM(Sheet1!A1"}) {
        int n = 1;
        for (;; ++n) {
            int polls = 0;
            // This answers true from the n-th poll on, and polls restarts at zero for each run.
            auto check = [&] { return ++polls >= n; };
            RewriteControl control = make_control();
            control.cancellation = CancellationCheck::from(check);
            auto result = rewrite_formula(text, request, control);
            // A parse failure also ends the loop: it shows that the run got through without being
            // cancelled.
            if (result || !std::holds_alternative<rewrite_error::Cancelled>(result.error())) break;
            // Keeps a rewrite that reports cancellation for every n from looping forever.
            ASSERT_LT(n, 100) << text;
        }
        // The run before the last was still cancelled, so a full run makes n - 1 polls, here at
        // least 4.
        EXPECT_GT(n, 4) << text;  // both start polls, a node, an edit or the unparsable path
    }
}

TEST(FormulaRewriteText, EscapesAndColumnReferences) {
    // An apostrophe goes before #, the brackets, @ and the apostrophe itself.
    EXPECT_EQ(formula_rewrite::escape_bracket_text("a#b'c"), "a'#b''c");
    EXPECT_EQ(formula_rewrite::escape_bracket_text("[@x]"), "'['@x']");
    // A space or a character like ² is fine in single brackets; an underscore or an escaped
    // character calls for the double pair.
    const std::pair<std::string_view, std::string_view> columns[] = {
        {"Qty", "[Qty]"},    {"Unit Price", "[Unit Price]"}, {"Unit_Price", "[[Unit_Price]]"},
        {"a]b", "[[a']b]]"}, {"Menge²", "[Menge²]"},
    };
    for (const auto& [name, text] : columns)
        EXPECT_EQ(formula_rewrite::render_structured_reference(name), text);
}

TEST(FormulaRewriteText, OwnerTexts) {
    auto address = workbook::CellAddress::create(12, 28);
    ASSERT_TRUE(address.has_value());
    // Row 12 and column 28 give AB12, since 28 is 26 + 2. The address is written column first, the
    // reverse of the arguments to create.
    EXPECT_EQ(formula_rewrite::cell_owner_text(3, *address), "cell:sheet_id=3,address=AB12");
    // No sheet id means the name belongs to the whole workbook; with an id the scope names that
    // sheet.
    EXPECT_EQ(formula_rewrite::defined_name_owner_text(std::nullopt, "Rate"),
              "defined_name:scope=workbook,name=Rate");
    EXPECT_EQ(formula_rewrite::defined_name_owner_text(2, "Rate"),
              "defined_name:scope=sheet:2,name=Rate");
    EXPECT_EQ(
        formula_rewrite::table_formula_owner_text(4, 7, formula_rewrite::TableFormulaKind::Totals),
        "table_formula:table_id=4,column_id=7,kind=totals");
    EXPECT_EQ(formula_rewrite::table_formula_owner_text(
                  4, 7, formula_rewrite::TableFormulaKind::Calculated),
              "table_formula:table_id=4,column_id=7,kind=calculated");
}

}  // namespace
}  // namespace gridmint::calculation
