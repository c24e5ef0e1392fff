/*
 * Tables of cases drive name folding and sheet name validation. Folding gives a key that either
 * views the caller's text or owns a changed copy; validation gives either a name with its folded
 * form or an error with a kind and a detail. The two meet in the second test, where an accepted
 * name must carry the same folded text that fold_name_key gives for it.
 */
#include "workbook/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::workbook;
using Kind = WorkbookModelErrorKind;

TEST(FoldNameKey, AsciiBorrowsOrLowerCasesAndOtherTextMapsPerCharacter) {
    struct Case {
        std::string text;
        std::string key;
        bool borrowed;
    };
    const Case cases[] = {
        {"sheet1", "sheet1", true},
        {"Sheet1", "sheet1", false},
        {"", "", true},
        {"A-Z[]", "a-z[]", false},
        {"\xC3\x84"
         "BC",
         "\xC3\xA4"
         "bc",
         false},                                          // ÄBC -> äbc
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83", false},  // ΣΣ -> σσ, never final ς
        {"\xC4\xB0", "i\xCC\x87", false},                 // İ maps to two characters
    };
    for (const Case& c : cases) {
        FoldedKey key = fold_name_key(c.text);
        EXPECT_EQ(key.view(), c.key) << c.text;
        EXPECT_EQ(key.is_borrowed(), c.borrowed) << c.text;
        // Equal text would also pass for a copy, so the data pointers are compared: a borrowed key
        // points into c.text and lasts only as long as that string.
        if (c.borrowed) {
            EXPECT_EQ(key.view().data(), c.text.data()) << "borrowed input is not copied";
        }
    }
}

TEST(ValidateSheetName, RulesInOrder) {
    struct Case {
        std::string name;
        std::optional<Kind> kind;
        std::uint64_t length = 0;  // for SheetNameTooLong
        char32_t character = 0;    // for SheetNameInvalidCharacter
    };
    // Bytes (64), characters (16) and UTF-16 units (32) all differ here, so the expected 32 shows
    // which one is counted; 16 alone would stay under the limit that lets 31 letters through.
    std::string astral16;  // 16 characters above U+FFFF: 32 UTF-16 units
    for (int i = 0; i < 16; ++i) astral16 += "\xF0\x9F\x98\x80";
    const Case cases[] = {
        {"Sheet1", std::nullopt},
        {std::string(31, 'a'), std::nullopt},
        {"", Kind::SheetNameEmpty},
        {std::string(32, 'a'), Kind::SheetNameTooLong, 32},
        {astral16, Kind::SheetNameTooLong, 32},
        {"'Q1", Kind::SheetNameApostropheBoundary},
        {"Q1'", Kind::SheetNameApostropheBoundary},
        {"'Q[1", Kind::SheetNameApostropheBoundary},  // apostrophe tested before characters
        {"Sales[1]", Kind::SheetNameInvalidCharacter, 0, U'['},
        {"a/b\\c", Kind::SheetNameInvalidCharacter, 0, U'/'},
        {"tab\there", Kind::SheetNameInvalidCharacter, 0, U'\t'},
        {"c1\xC2\x85", Kind::SheetNameInvalidCharacter, 0, U'\u0085'},
        {"It's fine", std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = validate_sheet_name(c.name);
        if (!c.kind) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().text();
            EXPECT_EQ(result->name, c.name);
            EXPECT_EQ(result->folded, fold_name_key(c.name).view());
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), *c.kind) << c.name;
        if (c.kind == Kind::SheetNameTooLong) {
            EXPECT_EQ(result.error().number(0), c.length);
        }
        // The first offending character is the one reported: a/b\c gives the slash, not the
        // backslash after it.
        if (c.kind == Kind::SheetNameInvalidCharacter) {
            EXPECT_EQ(result.error().character(), c.character);
        }
    }
}

}  // namespace
