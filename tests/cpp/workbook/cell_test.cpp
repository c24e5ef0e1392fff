#include "workbook/cell.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace gridmint::workbook;

FormulaCell formula_of(std::string text) {
    FormulaCell formula;
    formula.set_text(std::move(text));
    return formula;
}

// A literal and a formula share one storage: the content's kind, its literal's kind and
// its comparisons must never mistake one for the other.
TEST(CellContent, LiteralsAndFormulasKeepTheirKindsAndCompareByTheirParts) {
    const std::vector<CellValue> literals = {CellValue::blank(), CellValue::number(2.5),
                                             CellValue::text("x"), CellValue::logical(true),
                                             CellValue::error(ErrorValue::NA)};
    for (const CellValue& value : literals) {
        const CellContent content = CellContent::literal(value);
        EXPECT_FALSE(content.is_formula());
        EXPECT_EQ(content.as_literal().kind(), value.kind());
        EXPECT_EQ(content.as_literal(), value);
        EXPECT_EQ(content, CellContent::literal(value));
        EXPECT_NE(content, CellContent::formula(formula_of("A1")));
    }
    EXPECT_EQ(CellContent(), CellContent::literal(CellValue::blank()));
    EXPECT_EQ(CellContent::literal(CellValue::text("same")),
              CellContent::literal(CellValue::text("same")));

    const CellContent formula = CellContent::formula(formula_of("SUM(A1:A3)"));
    EXPECT_TRUE(formula.is_formula());
    EXPECT_EQ(formula.as_formula().text(), "SUM(A1:A3)");
    EXPECT_THROW((void)formula.as_literal(), std::bad_variant_access);
    EXPECT_THROW((void)CellContent::literal(CellValue::number(1)).as_formula(),
                 std::bad_variant_access);
    EXPECT_EQ(formula, CellContent::formula(formula_of("SUM(A1:A3)")));  // separate parts, equal
    EXPECT_NE(formula, CellContent::formula(formula_of("SUM(A1:A4)")));

    const CellContent copy = formula;  // a copy shares the formula's part
    EXPECT_EQ(copy.as_formula().storage(), formula.as_formula().storage());
}

// A formula keeps its parts packed (the source value's kind beside its payload, metadata
// other than Normal out of line): every combination reads back as set, survives copies,
// moves and assignments over any other, and compares by each of its parts.
TEST(FormulaCell, EveryPartReadsBackThroughCopiesMovesAndAssignments) {
    namespace fm = formula_metadata;
    const CellRange range =
        CellRange::create(CellAddress::create(1, 1).value(), CellAddress::create(2, 2).value())
            .value();
    const std::vector<FormulaMetadata> metadata = {
        fm::Normal{},
        fm::Shared{3, CellAddress::create(1, 1).value(), std::nullopt},
        fm::LegacyArray{range, true},
        fm::DynamicArray{std::nullopt, false},
        fm::DataTable{CellAddress::create(4, 4).value(), std::nullopt, range, true, false, true,
                      false},
    };
    const std::vector<SourceValueState> sources = {
        SourceValueState::missing(),
        SourceValueState::invalid(),
        SourceValueState::saved_value(CellValue::blank()),
        SourceValueState::saved_value(CellValue::number(-0.5)),
        // +0 is kept without a word of its own; -0 and NaN are not +0.
        SourceValueState::saved_value(CellValue::number(0.0)),
        SourceValueState::saved_value(CellValue::number(-0.0)),
        SourceValueState::saved_value(
            CellValue::text("a saved text longer than a short string buffer")),
        SourceValueState::saved_value(CellValue::logical(true)),
        SourceValueState::saved_value(CellValue::error(ErrorValue::Spill)),
    };
    const std::vector<std::optional<std::string>> texts = {std::nullopt, "",
                                                           "IF(A123456>125000,C123456,B123456)"};
    struct Parts {
        std::optional<std::string> text;
        FormulaMetadata metadata;
        SourceValueState source;
        bool always_calculate;
    };
    std::vector<Parts> all;
    for (const auto& text : texts)
        for (const auto& meta : metadata)
            for (const auto& source : sources)
                all.push_back({text, meta, source, all.size() % 2 == 1});
    auto make = [](const Parts& parts) {
        FormulaCell formula;
        formula.set_text(parts.text);
        formula.set_metadata(parts.metadata);
        formula.set_source_value(parts.source);
        formula.set_always_calculate(parts.always_calculate);
        return formula;
    };
    auto expect_parts = [](const FormulaCell& formula, const Parts& parts, std::size_t i,
                           const char* how) {
        EXPECT_EQ(formula.text(), parts.text) << i << how;
        EXPECT_EQ(formula.metadata(), parts.metadata) << i << how;
        EXPECT_EQ(formula.source_value(), parts.source) << i << how;
        if (parts.source.saved.kind() == CellValue::Kind::Number) {  // == takes -0 for +0
            EXPECT_EQ(std::bit_cast<std::uint64_t>(formula.source_value().saved.as_number()),
                      std::bit_cast<std::uint64_t>(parts.source.saved.as_number()))
                << i << how;
        }
        EXPECT_EQ(formula.source_kind(), parts.source.kind) << i << how;
        EXPECT_EQ(formula.always_calculate(), parts.always_calculate) << i << how;
        EXPECT_EQ(static_cast<bool>(formula.shared_metadata()),
                  !std::holds_alternative<fm::Normal>(parts.metadata))
            << i << how;
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Parts& parts = all[i];
        const FormulaCell formula = make(parts);
        expect_parts(formula, parts, i, " made");
        FormulaCell copy = formula;
        expect_parts(copy, parts, i, " copied");
        {
            // A copy shares the formula's object: changing each part of the copy changes
            // neither the formula nor another copy.
            const FormulaCell sharing = formula;
            const Parts& other = all[(i * 5 + 1) % all.size()];
            FormulaCell edited = formula;
            edited.set_source_value(other.source);
            edited.set_always_calculate(other.always_calculate);
            edited.set_metadata(other.metadata);
            edited.set_text(other.text);
            expect_parts(edited, other, i, " edited copy");
            expect_parts(formula, parts, i, " after its copy was edited");
            expect_parts(sharing, parts, i, " other copy after a copy was edited");
            FormulaCell alone = make(parts);  // unshared: changed in its own object
            alone.set_always_calculate(!parts.always_calculate);
            alone.set_source_value(other.source);
            EXPECT_EQ(alone.always_calculate(), !parts.always_calculate) << i;
            EXPECT_EQ(alone.source_value(), other.source) << i;
            EXPECT_EQ(alone.text(), parts.text) << i;
            EXPECT_EQ(alone.metadata(), parts.metadata) << i;
        }
        FormulaCell moved = std::move(copy);
        expect_parts(moved, parts, i, " moved");
        EXPECT_EQ(copy.source_kind(), SourceValueState::Kind::Missing) << i << " moved from";
        const Parts& other = all[(i * 7 + 3) % all.size()];
        FormulaCell assigned = make(other);
        assigned = formula;
        expect_parts(assigned, parts, i, " assigned over another");
        FormulaCell move_assigned = make(other);
        move_assigned = std::move(assigned);
        expect_parts(move_assigned, parts, i, " move-assigned over another");
        move_assigned.set_source_value(other.source);  // replacing a saved text releases it
        EXPECT_EQ(move_assigned.source_value(), other.source) << i;
        EXPECT_EQ(make(parts), formula) << i;
        Parts changed = parts;
        changed.always_calculate = !changed.always_calculate;
        EXPECT_NE(make(changed), formula) << i;
        changed = parts;
        changed.text = parts.text ? std::nullopt : std::optional<std::string>("");
        EXPECT_NE(make(changed), formula) << i << " no text differs from an empty one";
        changed = parts;
        changed.source = parts.source == sources[1] ? sources[0] : sources[1];
        EXPECT_NE(make(changed), formula) << i;
        changed = parts;
        changed.metadata =
            std::holds_alternative<fm::Normal>(parts.metadata) ? metadata[3] : metadata[0];
        EXPECT_NE(make(changed), formula) << i;
    }
}

// A formula made as content together with its text shares one allocation with it: its
// parts read back as given, whatever text it had before is replaced, and the text, the
// formula and the content each outlive the others in any order (the allocation goes with
// the last of them; the sanitizer build checks that nothing is freed early or twice).
TEST(CellContent, AFormulaMadeWithItsTextKeepsItsPartsAndOutlivesEitherOrder) {
    namespace fm = formula_metadata;
    const std::string long_text =
        "IF(A123456>125000,C123456,B123456)&\"" + std::string(300, 'x') + "\"";
    const SharedFormulaMetadata follower =
        SharedFormulaMetadata::make(fm::Shared{2, CellAddress::create(1, 2).value(), std::nullopt});
    for (std::string_view text :
         {std::string_view(), std::string_view("A1"), std::string_view(long_text)}) {
        FormulaCell parts = formula_of("replaced");
        parts.set_metadata(follower);
        parts.set_source_value(SourceValueState::saved_value(
            CellValue::text("a saved text longer than a short string buffer")));
        parts.set_always_calculate(true);
        FormulaCell expected = parts;
        expected.set_text(text);
        std::optional<CellContent> content = CellContent::formula(parts, text);
        EXPECT_EQ(*content, CellContent::formula(expected)) << text;
        EXPECT_EQ(content->as_formula().shared_metadata(), follower) << text;
        EXPECT_EQ(parts.text(), "replaced") << text;  // the caller's formula is a copy

        // The content goes first, then the formula copied out of it, then its text's view.
        std::optional<FormulaCell> copied = content->as_formula();
        std::optional<CellContent> shared = *content;
        content.reset();
        EXPECT_EQ(shared->as_formula(), expected) << text;
        shared.reset();
        EXPECT_EQ(*copied, expected) << text;
        FormulaCell kept;
        kept = *copied;
        copied.reset();
        EXPECT_EQ(kept.text(), text) << text;

        // The text gone first: the content keeps its own reference.
        std::optional<FormulaCell> holder = CellContent::formula(parts, text).as_formula();
        const CellContent again = CellContent::formula(std::move(*holder), text);
        holder.reset();
        EXPECT_EQ(again.as_formula(), expected) << text;
    }
}

// A value is one word: numbers keep their bits, the other kinds are boxed among the NaNs.
// Every double must come back as itself (a NaN whose bits fall among the boxes as a NaN),
// and copies, moves and assignments must keep the shared text's count right.
TEST(CellValue, EveryKindKeepsItsValueInOneWord) {
    const std::uint64_t boxed_nan_patterns[] = {0xFFF9'0000'0000'0000, 0xFFFA'0000'0000'1234,
                                                0xFFFD'FFFF'FFFF'FFFF};
    for (std::uint64_t bits : boxed_nan_patterns) {
        const CellValue value = CellValue::number(std::bit_cast<double>(bits));
        EXPECT_EQ(value.kind(), CellValue::Kind::Number);
        EXPECT_TRUE(std::isnan(value.as_number()));
    }
    const double numbers[] = {0.0,
                              -0.0,
                              2.5,
                              -1e308,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (double number : numbers) {
        const CellValue value = CellValue::number(number);
        EXPECT_EQ(value.kind(), CellValue::Kind::Number);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value.as_number()),
                  std::bit_cast<std::uint64_t>(number));
    }
    EXPECT_EQ(CellValue::number(0.0), CellValue::number(-0.0));  // compared as numbers
    EXPECT_NE(CellValue::number(std::nan("")), CellValue::number(std::nan("")));
    EXPECT_EQ(CellValue::number(std::nan("")).kind(), CellValue::Kind::Number);

    EXPECT_EQ(CellValue().kind(), CellValue::Kind::Blank);
    EXPECT_TRUE(CellValue::blank().is_blank());
    EXPECT_FALSE(CellValue::number(0).is_blank());
    EXPECT_TRUE(CellValue::logical(true).as_logical());
    EXPECT_FALSE(CellValue::logical(false).as_logical());
    EXPECT_NE(CellValue::logical(true), CellValue::logical(false));
    for (std::size_t i = 0; i < std::size(error_value_literals); ++i) {
        const CellValue value = CellValue::error(static_cast<ErrorValue>(i));
        EXPECT_EQ(value.kind(), CellValue::Kind::Error);
        EXPECT_EQ(value.as_error(), static_cast<ErrorValue>(i));
    }
    EXPECT_NE(CellValue::error(ErrorValue::NA), CellValue::error(ErrorValue::Ref));
    EXPECT_NE(CellValue::error(ErrorValue::Null), CellValue::logical(false));  // both payload 0
    EXPECT_NE(CellValue::blank(), CellValue::number(0));

    CellValue text = CellValue::text("\u00e9t\u00e9 and more than fifteen bytes");
    EXPECT_EQ(text.kind(), CellValue::Kind::Text);
    CellValue copy = text;
    EXPECT_EQ(copy.as_shared_text().get(), text.as_shared_text().get());
    CellValue moved = std::move(copy);
    EXPECT_TRUE(copy.is_blank());  // NOLINT(bugprone-use-after-move): a moved-from value is blank
    copy = moved;
    moved = CellValue::number(1);
    text = CellValue::logical(true);
    EXPECT_EQ(copy.as_text(), "\u00e9t\u00e9 and more than fifteen bytes");
    EXPECT_EQ(copy, CellValue::text("\u00e9t\u00e9 and more than fifteen bytes"));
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
