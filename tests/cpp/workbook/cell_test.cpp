#include "workbook/cell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace gridmint::workbook;

FormulaCell formula_of(std::string text) {
    FormulaCell formula;
    formula.text = std::move(text);
    return formula;
}

// A literal and a formula share one storage: the content's kind, its literal's kind and
// its comparisons must never mistake one for the other.
TEST(CellContent, LiteralsAndFormulasKeepTheirKindsAndCompareByTheirParts) {
    const std::vector<CellValue> literals = {CellValue::blank(), CellValue::number(2.5), CellValue::text("x"),
                                             CellValue::logical(true), CellValue::error(ErrorValue::NA)};
    for (const CellValue& value : literals) {
        const CellContent content = CellContent::literal(value);
        EXPECT_FALSE(content.is_formula());
        EXPECT_EQ(content.as_literal().kind(), value.kind());
        EXPECT_EQ(content.as_literal(), value);
        EXPECT_EQ(content, CellContent::literal(value));
        EXPECT_NE(content, CellContent::formula(formula_of("A1")));
    }
    EXPECT_EQ(CellContent(), CellContent::literal(CellValue::blank()));
    EXPECT_EQ(CellContent::literal(CellValue::text("same")), CellContent::literal(CellValue::text("same")));

    const CellContent formula = CellContent::formula(formula_of("SUM(A1:A3)"));
    EXPECT_TRUE(formula.is_formula());
    EXPECT_EQ(formula.as_formula().text, "SUM(A1:A3)");
    EXPECT_THROW((void)formula.as_literal(), std::bad_variant_access);
    EXPECT_THROW((void)CellContent::literal(CellValue::number(1)).as_formula(), std::bad_variant_access);
    EXPECT_EQ(formula, CellContent::formula(formula_of("SUM(A1:A3)")));  // separate parts, equal
    EXPECT_NE(formula, CellContent::formula(formula_of("SUM(A1:A4)")));

    const CellContent copy = formula;  // a copy shares the formula's part
    EXPECT_EQ(&copy.as_formula(), &formula.as_formula());
}

// Texts, formulas and formats are counted parts: every copy shares the part, and the last
// reference to go destroys it, once.
TEST(SharedPart, CopiesShareThePartAndTheLastOneDestroysIt) {
    struct Tracked {
        int* destroyed;
        explicit Tracked(int* counter) : destroyed(counter) {}
        Tracked(Tracked&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
        ~Tracked() {
            if (destroyed != nullptr) ++*destroyed;
        }
    };
    int destroyed = 0;
    {
        auto part = SharedPart<Tracked>::make(Tracked(&destroyed));
        std::vector<SharedPart<Tracked>> copies(3, part);
        SharedPart<Tracked> moved = std::move(copies[0]);
        EXPECT_FALSE(copies[0]);
        EXPECT_EQ(moved.get(), part.get());
        EXPECT_EQ(copies[2], part);
        part = SharedPart<Tracked>();
        copies.clear();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
