/*
 * Exercises the checks a table passes before it is stored: names first, then the layout of
 * columns, range and row counts, then the metadata added by build_table_model, such as filters,
 * sort states, style and source text. The layout and metadata steps are chained, since base_table
 * takes the result of validate_table_layout and the metadata tests hand it to build_table_model.
 * Several tests walk a table of cases in which an empty expected kind means that the input is
 * accepted. A last test covers the stored form of formula text, which stands apart from tables.
 */
#include "workbook/table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workbook/table_fixtures.hpp"

namespace {

using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
using Kind = WorkbookModelErrorKind;
using MetaKind = TableMetadataErrorKind;

TEST(TableName, RulesInOrder) {
    struct Case {
        std::string name;
        std::optional<Kind> kind;
        char32_t character = 0;
        std::uint64_t length = 0;
    };
    std::string astral128;
    // The four bytes are U+1F600, which takes two UTF-16 units, so the 128 characters measure 256,
    // one over the limit of 255.
    for (int i = 0; i < 128; ++i) astral128 += "\xF0\x9F\x98\x80";
    // Column letters run to XFD, which is 16384: XFE1 is column 16385 and so no cell, while
    // TAX2023 is column 13570 and clashes. A0 and A1048577 miss the row range 1 to 1048576. A lone
    // R or c is refused, yet RC and R1C pass. A backslash is accepted as the first character and
    // refused later in the name. The literal with the no-break space is split because the hex
    // escape would go on to swallow the digits of 2024.
    const Case cases[] = {
        {"Sales", std::nullopt},
        {std::string(255, 'a'), std::nullopt},
        {"_tbl.2024_x", std::nullopt},
        {"\\Back.slash", std::nullopt},
        {"\xC3\x84rger", std::nullopt},  // a non-ASCII letter first
        {"XFE1", std::nullopt},          // A1 shape outside the grid
        {"A0", std::nullopt},
        {"A1048577", std::nullopt},
        {"RC", std::nullopt},
        {"R1", Kind::TableNameReferenceConflict},  // the cell R1, by the A1 rule
        {"R1C", std::nullopt},
        {"R1C1X", std::nullopt},
        {"", Kind::TableNameEmpty},
        {std::string(256, 'a'), Kind::TableNameTooLong, 0, 256},
        {astral128, Kind::TableNameTooLong, 0, 256},
        {"Sales 2024", Kind::TableNameInvalidCharacter, U' '},
        {"Sales\xC2\xA0"
         "2024",
         Kind::TableNameInvalidCharacter, U'\u00A0'},
        {"Sales-2024", Kind::TableNameInvalidCharacter, U'-'},
        {"a\\b", Kind::TableNameInvalidCharacter, U'\\'},
        {"2024Sales", Kind::TableNameInvalidCharacter, U'2'},
        {"A1", Kind::TableNameReferenceConflict},
        {"xfd1048576", Kind::TableNameReferenceConflict},
        {"TAX2023", Kind::TableNameReferenceConflict},
        {"R1C1", Kind::TableNameReferenceConflict},
        {"r10c20", Kind::TableNameReferenceConflict},
        {"R", Kind::TableNameReferenceConflict},
        {"c", Kind::TableNameReferenceConflict},
    };
    for (const Case& c : cases) {
        auto result = validate_table_display_name(c.name);
        if (!c.kind) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().text();
            // The accepted text comes back exactly as given; folding goes into the separate key
            // checked below.
            EXPECT_EQ(result->text, c.name);
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), *c.kind) << c.name;
        // character() throws for a kind that has no such field, so it is read under this test of
        // the kind.
        if (c.kind == Kind::TableNameInvalidCharacter) {
            EXPECT_EQ(result.error().character(), c.character) << c.name;
        }
        if (c.kind == Kind::TableNameTooLong) {
            EXPECT_EQ(result.error().number(0), c.length);
        }
    }
    EXPECT_EQ(validate_table_display_name("SalesData")->key, "salesdata");
}

TEST(TableColumnName, EditRule) {
    struct Case {
        std::string name;
        std::optional<Kind> kind;
    };
    // Unlike a display name, a column name may hold inner spaces, brackets and a line feed. A
    // space at either end is refused, as is the control character U+0001. That literal is split so
    // the escape does not take the b as a further hex digit.
    const Case cases[] = {
        {"Amount (EUR)", std::nullopt},
        {"", Kind::TableColumnNameEmpty},
        {" Amount", Kind::TableColumnNameSpaceBoundary},
        {"Amount ", Kind::TableColumnNameSpaceBoundary},
        {std::string(256, 'x'), Kind::TableColumnNameTooLong},
        {"a\x01"
         "b",
         Kind::TableColumnNameInvalidCharacter},
        {"line\nbreak", std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = validate_table_column_name(c.name);
        if (!c.kind) {
            EXPECT_TRUE(result) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), *c.kind) << c.name;
        }
    }
}

TEST(TableLayout, RulesInOrder) {
    // A1:C4 with three columns, one header row.
    auto layout = [](std::vector<TableColumn> columns, CellRange range, std::uint32_t header = 1,
                     std::uint32_t totals = 0) {
        return validate_table_layout(table_id(1), name("T"), name("T"), range, header, totals,
                                     std::move(columns));
    };
    // These helpers take the column by value and return the changed copy, so they can be nested,
    // as in labelled(sum(...)).
    auto sum = [](TableColumn c) {
        c.totals_row_function = TotalsRowFunction::Sum;
        return c;
    };
    auto custom = [](TableColumn c, bool with_formula) {
        c.totals_row_function = TotalsRowFunction::Custom;
        if (with_formula) c.totals_row_formula = TableFormula{"SUM(x)", false};
        return c;
    };
    auto labelled = [](TableColumn c) {
        c.totals_row_label = std::make_shared<const std::string>("Total");
        return c;
    };

    auto ok = layout({column(1, "A"), column(2, "B"), column(3, "C")}, rect(1, 1, 4, 3));
    ASSERT_TRUE(ok);
    // The layout step is given neither value, so these are the defaults it leaves;
    // build_table_model receives both as arguments.
    EXPECT_TRUE(ok->totals_row_shown);
    EXPECT_EQ(ok->table_type, TableType::Worksheet);

    // No columns at all gets its own kind instead of a width mismatch of 0 against 3.
    EXPECT_EQ(layout({}, rect(1, 1, 4, 3)).error().kind(), Kind::TableColumnsEmpty);
    auto mismatch = layout({column(1, "A"), column(2, "B")}, rect(1, 1, 4, 3));
    EXPECT_EQ(mismatch.error().text(),
              "table column count does not match the table range width: 2 columns, width 3");
    // The range is A1:B4, so the width test passes and the name clash is reached; the later
    // spelling is the one reported.
    auto dup_name = layout({column(1, "Amount"), column(2, "AMOUNT")}, rect(1, 1, 4, 2));
    EXPECT_EQ(dup_name.error().kind(), Kind::DuplicateTableColumnName);
    EXPECT_EQ(dup_name.error().text_field(), "AMOUNT");
    auto dup_id = layout({column(7, "A"), column(7, "B")}, rect(1, 1, 4, 2));
    EXPECT_EQ(dup_id.error().text(), "table contains a duplicate column identifier: 7");

    struct TotalsCase {
        TableColumn column;
        bool consistent;
    };
    // Accepted are no totals data, a plain function, a label alone, and Custom with a formula.
    // Refused are Custom without its formula, a label beside a function, and a formula with no
    // function or with Sum.
    const TotalsCase totals[] = {
        {column(1, "A"), true},
        {sum(column(1, "A")), true},
        {custom(column(1, "A"), true), true},
        {labelled(column(1, "A")), true},
        {custom(column(1, "A"), false), false},
        {labelled(sum(column(1, "A"))), false},
        {[&] {
             auto c = column(1, "A");
             c.totals_row_formula = TableFormula{"1", false};
             return c;
         }(),
         false},
        {[&] {
             auto c = sum(column(1, "A"));
             c.totals_row_formula = TableFormula{"1", false};
             return c;
         }(),
         false},
    };
    for (std::size_t i = 0; i < std::size(totals); ++i) {
        // The call leaves totals at 0 rows, so the totals data of a column must agree even when
        // the table has no totals row.
        auto result = layout({totals[i].column}, rect(1, 1, 4, 1));
        EXPECT_EQ(result.has_value(), totals[i].consistent) << "totals case " << i;
        if (!totals[i].consistent) {
            EXPECT_EQ(result.error().kind(), Kind::InvalidTableTotalsMetadata);
        }
    }

    // 1 + 1 fills the height of 2 exactly, so a table without data rows is accepted.
    EXPECT_TRUE(layout({column(1, "A")}, rect(1, 1, 2, 1), 1, 1));  // header and totals only
    auto too_many = layout({column(1, "A")}, rect(1, 1, 2, 1), 2, 1);
    EXPECT_EQ(
        too_many.error().text(),
        "table header and totals rows exceed the table range height: header 2, totals 1, height 2");
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would fit the height of 2; the comparison has to
    // be made in a way that cannot wrap.
    auto huge = layout({column(1, "A")}, rect(1, 1, 2, 1), 0xFFFFFFFFu, 2);  // no overflow
    EXPECT_EQ(huge.error().kind(), Kind::TableRowCountsExceedRange);
}

// A table over A1:C10 ready for build_table_model.
Table base_table(std::uint32_t totals_rows = 0) {
    return validate_table_layout(table_id(1), name("T"), name("T"), rect(1, 1, 10, 3), 1,
                                 totals_rows, {column(1, "A"), column(2, "B"), column(3, "C")})
        .value();
}

SortCondition condition(CellRange range) {
    return SortCondition{.range = range};
}

TEST(TableMetadata, TotalsRowShownAndFilters) {
    // The third argument says whether the totals row is shown. One totals row that is not shown is
    // refused, while a count of 2 with the same flag is accepted.
    EXPECT_EQ(build_table_model(base_table(1), TableType::Worksheet, false, {}, {}, {}, {})
                  .error()
                  .kind(),
              MetaKind::TotalsRowNotShown);
    EXPECT_TRUE(build_table_model(base_table(2), TableType::Worksheet, false, {}, {}, {}, {}));

    auto with_filter = [](AutoFilter filter) {
        return build_table_model(base_table(), TableType::Worksheet, true, std::move(filter), {},
                                 {}, {});
    };
    auto filter_over = [](CellRange range, std::vector<FilterColumn> columns) {
        return AutoFilter{.range = range,
                          .has_ref = true,
                          .filter_columns = std::move(columns),
                          .sort_state = {}};
    };
    auto filter_column = [](std::uint32_t col_id, std::optional<FilterCriteria> criteria = {}) {
        return FilterColumn{.col_id = col_id,
                            .hidden_button = false,
                            .show_button = true,
                            .criteria = std::move(criteria)};
    };
    struct Case {
        AutoFilter filter;
        std::optional<MetaKind> kind;
    };
    // Column ids count from 0 within the filter range, so A to C gives 0 to 2 and id 3 is refused.
    // The range may not pass the table's last row, 10. Value items must come before date groups.
    // Custom filters are refused with none or three conditions and accepted with two. Rating4 has
    // icon ids 0 to 3, so 4 is out of range.
    const Case cases[] = {
        {filter_over(rect(1, 1, 10, 3), {filter_column(2)}), std::nullopt},
        {filter_over(rect(1, 1, 11, 3), {}), MetaKind::MetadataRangeOutsideOwner},
        {filter_over(rect(1, 1, 10, 3), {filter_column(3)}), MetaKind::FilterColumnIdOutOfRange},
        {filter_over(rect(1, 1, 10, 3), {filter_column(0), filter_column(0)}),
         MetaKind::DuplicateFilterColumnId},
        {filter_over(
             rect(1, 1, 10, 3),
             {filter_column(0, Filters{.blank = false,
                                       .calendar_type = {},
                                       .items = {ValueFilter{"a"}, DateGroupItem{.year = 2024}}})}),
         std::nullopt},
        {filter_over(
             rect(1, 1, 10, 3),
             {filter_column(0, Filters{.blank = false,
                                       .calendar_type = {},
                                       .items = {DateGroupItem{.year = 2024}, ValueFilter{"a"}}})}),
         MetaKind::FilterCriteriaInvalid},
        {filter_over(rect(1, 1, 10, 3), {filter_column(0, CustomFilters{})}),
         MetaKind::FilterCriteriaInvalid},
        {filter_over(rect(1, 1, 10, 3),
                     {filter_column(0, CustomFilters{.and_ = true, .filters = {{}, {}, {}}})}),
         MetaKind::FilterCriteriaInvalid},
        {filter_over(rect(1, 1, 10, 3),
                     {filter_column(0, CustomFilters{.and_ = true, .filters = {{}, {}}})}),
         std::nullopt},
        {filter_over(rect(1, 1, 10, 3), {filter_column(0, IconFilter{IconSet::Rating4, 3})}),
         std::nullopt},
        {filter_over(rect(1, 1, 10, 3), {filter_column(0, IconFilter{IconSet::Rating4, 4})}),
         MetaKind::FilterCriteriaInvalid},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto result = with_filter(cases[i].filter);
        if (!cases[i].kind) {
            EXPECT_TRUE(result) << "filter case " << i << ": " << result.error().text();
        } else {
            ASSERT_FALSE(result) << "filter case " << i;
            EXPECT_EQ(result.error().kind(), *cases[i].kind) << "filter case " << i;
        }
    }
    EXPECT_EQ(TableMetadataError(MetaKind::FilterColumnIdOutOfRange).text(),
              "table filter column identifier exceeds the filter range width");
}

TEST(TableMetadata, SortStates) {
    // nested chooses where the sort state goes: into the filter, or directly into the table.
    auto with_sort = [](SortState sort, bool nested) {
        if (!nested)
            return build_table_model(base_table(), TableType::Worksheet, true, {}, std::move(sort),
                                     {}, {});
        AutoFilter filter{.range = rect(1, 1, 10, 3),
                          .has_ref = true,
                          .filter_columns = {},
                          .sort_state = std::move(sort)};
        return build_table_model(base_table(), TableType::Worksheet, true, std::move(filter), {},
                                 {}, {});
    };
    auto sort_over = [](CellRange range, std::vector<SortCondition> conditions,
                        bool column_sort = false) {
        return SortState{.range = range,
                         .case_sensitive = false,
                         .column_sort = column_sort,
                         .sort_method = {},
                         .conditions = std::move(conditions)};
    };
    auto by = [](SortCondition c, SortBy sort_by) {
        c.sort_by = sort_by;
        return c;
    };
    auto with_dxf = [](SortCondition c) {
        c.dxf_id = 4;
        return c;
    };
    auto with_icon = [](SortCondition c, std::optional<IconSet> set, std::uint32_t id) {
        c.icon_set = set;
        c.icon_id = id;
        return c;
    };

    // B2:B10, one column of the sort range A2:C10, as a sort of rows needs.
    const SortCondition column_b = condition(rect(2, 2, 10, 2));
    // A2:C2, one row of the sort range, as a sort of columns needs.
    const SortCondition row_2 = condition(rect(2, 1, 2, 3));
    struct Case {
        SortState sort;
        bool nested;
        std::optional<MetaKind> kind;
    };
    // The condition on B1:B10 lies inside the table but starts above the sort range, so it is
    // refused. 64 conditions pass and 65 do not. A dxf id is accepted with CellColor and refused
    // with the default sort and with Icon. Icon ids stay below the size of the set: Quarters5
    // takes 4 and refuses 5. With no set named the bound is that of three icons, so 2 passes and 3
    // fails. An icon set beside FontColor is refused.
    const Case cases[] = {
        {sort_over(rect(2, 1, 10, 3), {column_b}), false, std::nullopt},
        {sort_over(rect(2, 1, 10, 3), {}), false, std::nullopt},
        {sort_over(rect(2, 1, 11, 3), {}), false, MetaKind::MetadataRangeOutsideOwner},
        {sort_over(rect(2, 1, 10, 3), std::vector<SortCondition>(64, column_b)), false,
         std::nullopt},
        {sort_over(rect(2, 1, 10, 3), std::vector<SortCondition>(65, column_b)), false,
         MetaKind::SortConditionLimitExceeded},
        {sort_over(rect(2, 1, 10, 3), {condition(rect(1, 2, 10, 2))}), false,
         MetaKind::SortConditionInvalid},
        // column_sort: conditions are single rows for a table's own sort state ...
        {sort_over(rect(2, 1, 10, 3), {row_2}, true), false, std::nullopt},
        {sort_over(rect(2, 1, 10, 3), {column_b}, true), false, MetaKind::SortConditionInvalid},
        // ... but a nested sort state always sorts rows.
        {sort_over(rect(2, 1, 10, 3), {column_b}, true), true, std::nullopt},
        {sort_over(rect(2, 1, 10, 3), {row_2}, true), true, MetaKind::SortConditionInvalid},
        {sort_over(rect(2, 1, 10, 3), {with_dxf(column_b)}), false, MetaKind::SortConditionInvalid},
        {sort_over(rect(2, 1, 10, 3), {with_dxf(by(column_b, SortBy::CellColor))}), false,
         std::nullopt},
        {sort_over(rect(2, 1, 10, 3), {with_dxf(by(column_b, SortBy::Icon))}), false,
         MetaKind::SortConditionInvalid},
        {sort_over(rect(2, 1, 10, 3),
                   {with_icon(by(column_b, SortBy::Icon), IconSet::Quarters5, 4)}),
         false, std::nullopt},
        {sort_over(rect(2, 1, 10, 3),
                   {with_icon(by(column_b, SortBy::Icon), IconSet::Quarters5, 5)}),
         false, MetaKind::SortConditionInvalid},
        {sort_over(rect(2, 1, 10, 3), {with_icon(by(column_b, SortBy::Icon), std::nullopt, 2)}),
         false, std::nullopt},
        {sort_over(rect(2, 1, 10, 3), {with_icon(by(column_b, SortBy::Icon), std::nullopt, 3)}),
         false, MetaKind::SortConditionInvalid},
        {sort_over(rect(2, 1, 10, 3),
                   {with_icon(by(column_b, SortBy::FontColor), IconSet::Arrows3, 0)}),
         false, MetaKind::SortConditionInvalid},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto result = with_sort(cases[i].sort, cases[i].nested);
        if (!cases[i].kind) {
            EXPECT_TRUE(result) << "sort case " << i << ": " << result.error().text();
        } else {
            ASSERT_FALSE(result) << "sort case " << i;
            EXPECT_EQ(result.error().kind(), *cases[i].kind) << "sort case " << i;
        }
    }
}

TEST(TableMetadata, StoresTypeAndSharedSource) {
    // base_table leaves the type Worksheet, so QueryTable in the result shows that the argument
    // replaces it.
    auto table = build_table_model(base_table(), TableType::QueryTable, true, {}, {},
                                   TableStyleInfo{.name = std::make_shared<const std::string>("S")},
                                   std::string_view("<table/>"));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->table_type, TableType::QueryTable);
    ASSERT_TRUE(table->unmodeled_source);
    EXPECT_EQ(*table->unmodeled_source, "<table/>");
    Table copy = *table;
    // The addresses are compared, not the texts: equal text would also hold for a deep copy, which
    // would cost memory for each copied table.
    EXPECT_EQ(copy.unmodeled_source.get(), table->unmodeled_source.get())
        << "copies share the source";
}

TEST(XlsxFormulaText, StorageForm) {
    EXPECT_EQ(validate_xlsx_formula_text("   ").error().kind(), Kind::FormulaEmpty);
    EXPECT_EQ(validate_xlsx_formula_text("").error().kind(), Kind::FormulaEmpty);
    // This is the ideographic space, so blankness is judged beyond ASCII whitespace.
    EXPECT_EQ(validate_xlsx_formula_text("\xE3\x80\x80").error().kind(),
              Kind::FormulaEmpty);  // U+3000
    EXPECT_EQ(validate_xlsx_formula_text("=A1").error().kind(), Kind::XlsxFormulaHasLeadingEquals);
    // The equals sign counts as leading in the very first position only; accepted text is returned
    // with its outer spaces untouched.
    EXPECT_EQ(validate_xlsx_formula_text(" =A1").value(), " =A1");
    EXPECT_EQ(validate_xlsx_formula_text("SUM(A1:A3) ").value(), "SUM(A1:A3) ");
}

}  // namespace
