/*
 * Pins the exact bytes that the fingerprint writers feed to a hash, so that a change of layout
 * shows up as a failing comparison. A HashState built with a string pointer also records its input
 * there, and the tests compare that record, mostly as hex, with bytes assembled by hand. Small
 * forms come first, then sort states, whole tables and filter criteria, which are built from those
 * same forms. The cancellable writers must yield the same bytes as the plain ones when they run to
 * the end, and stop early when told to.
 */
#include "workbook/canonical_encoding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hex_dump.hpp"
#include "workbook/table_fixtures.hpp"

namespace {

using namespace gridmint::workbook;
using namespace gridmint::workbook::testing;
namespace fp = gridmint::workbook::fingerprint;
using gridmint::calculation::CancellationCheck;

// The bytes are read back without calling finish, so what is compared is the hash input and not
// the digest.
std::string captured(const std::function<void(fp::HashState&)>& write) {
    std::string bytes;
    fp::HashState state(&bytes);
    write(state);
    return hex(bytes);
}

TEST(CanonicalEncoding, PrimitiveForms) {
    struct Case {
        const char* why;
        std::function<void(fp::HashState&)> write;
        const char* expected;
    };
    // Integers and doubles are little-endian, texts carry a 64-bit byte length in front, and
    // optional values start with a 00 or 01 presence byte. This keeps an absent text (00) apart
    // from an empty one (01 and a zero length). A 16-bit value is widened to four bytes: 2024 is
    // 0x07e8, written e8070000. Doubles keep their bits, so 0.0 and -0.0 differ. The 128-bit key
    // is the exception to the byte order, with its high byte first.
    const Case cases[] = {
        {"empty text", [](auto& s) { fp::write_text(s, ""); }, "0000000000000000"},
        {"text", [](auto& s) { fp::write_text(s, "ab"); },
         "0200000000000000"
         "6162"},
        {"absent optional text",
         [](auto& s) { fp::write_opt_text(s, std::optional<std::string>{}); }, "00"},
        {"present empty text",
         [](auto& s) { fp::write_opt_text(s, std::optional<std::string>{""}); },
         "01"
         "0000000000000000"},
        {"16-bit year 2024", [](auto& s) { fp::write_opt_u16(s, std::uint16_t{2024}); },
         "01"
         "e8070000"},
        {"A1:B2", [](auto& s) { fp::write_rect(s, rect(1, 1, 2, 2)); },
         "01000000"
         "01000000"
         "02000000"
         "02000000"},
        {"42.0", [](auto& s) { fp::write_f64(s, 42.0); }, "0000000000004540"},
        {"0.0", [](auto& s) { fp::write_f64(s, 0.0); }, "0000000000000000"},
        {"-0.0", [](auto& s) { fp::write_f64(s, -0.0); }, "0000000000000080"},
        {"three-state absent", [](auto& s) { fp::write_opt_bool(s, std::uint8_t{2}); }, "00"},
        {"three-state false", [](auto& s) { fp::write_opt_bool(s, std::uint8_t{0}); }, "0100"},
        {"optional bool true", [](auto& s) { fp::write_opt_bool(s, std::optional<bool>{true}); },
         "0101"},
        {"optional address",
         [](auto& s) { fp::write_opt_address(s, CellAddress::create(3, 2).value()); },
         "01"
         "03000000"
         "02000000"},
        {"absent rect", [](auto& s) { fp::write_opt_rect(s, std::nullopt); }, "00"},
        {"128-bit key, most significant byte first",
         [](auto& s) { fp::write_key(s, (gridmint::base::u128{1} << 64) | 0x0203); },
         "0000000000000001"
         "0000000000000203"},
        {"digest",
         [](auto& s) {
             // Only the first byte is set, which shows that the bytes go out in index order. The
             // digest gets a length prefix like a text, here 0x20 for 32 bytes.
             Digest d{};
             d[0] = 0xab;
             fp::write_digest(s, d);
         },
         "2000000000000000"
         "ab00000000000000000000000000000000000000000000000000000000000000"},
        {"manual mode, the rest absent",
         [](auto& s) {
             // The mode takes a single byte that also tells presence: 00 absent, 01 automatic, 03
             // manual. The other four hints are one 00 byte each when absent, so empty hints are
             // five zero bytes.
             fp::write_calculation_hints(s, CalculationHints{.mode = CalculationMode::Manual});
         },
         "03"
         "00"
         "00"
         "00"
         "00"},
        {"absent hints", [](auto& s) { fp::write_calculation_hints(s, CalculationHints{}); },
         "0000000000"},
        {"automatic, calc id, flags",
         [](auto& s) {
             // The calc id 191029 is 0x0002ea35, hence 35ea0200 after its presence byte. A flag
             // that is present but false is 0100, distinct from the single 00 of the absent last
             // one.
             fp::write_calculation_hints(s, CalculationHints{CalculationMode::Automatic, 191029,
                                                             true, false, std::nullopt});
         },
         "01"
         "01"
         "35ea0200"
         "0101"
         "0100"
         "00"},
    };
    for (const Case& c : cases) EXPECT_EQ(captured(c.write), c.expected) << c.why;
}

TEST(CanonicalEncoding, SortMethodByName) {
    // The sort method goes in as its name, with length 6, so the bytes do not depend on the enum's
    // numeric value. The two flags differ so that swapping them would be noticed, and the empty
    // condition list still writes its count as eight zero bytes.
    SortState sort{.range = rect(1, 1, 2, 1),
                   .case_sensitive = true,
                   .column_sort = false,
                   .sort_method = SortMethod::PinYin,
                   .conditions = {}};
    EXPECT_EQ(captured([&](auto& s) { fp::write_opt_sort_state(s, sort); }),
              "01"
              "01000000010000000200000001000000"
              "01"
              "00"
              "01"
              "0600000000000000" +
                  hex("pinYin") + "0000000000000000");
}

TEST(CanonicalEncoding, CancellableTextIsCutBetweenPieces) {
    // The text must be longer than one chunk, or there would be no second piece to stop before.
    const std::string text(200000, 'x');
    int asked = 0;
    // Answers no to the first question and yes to the second, so one piece is let through and the
    // next is not.
    auto second_says_yes = [&] { return ++asked == 2; };
    std::string bytes;
    fp::HashState state(&bytes);
    auto step = fp::write_text(state, text, CancellationCheck::from(second_says_yes));
    EXPECT_FALSE(step);
    EXPECT_EQ(asked, 2);
    // The 8 is the length prefix, which announces the full 200000 bytes even though the write is
    // cut short. A cancelled state therefore holds an incomplete encoding.
    EXPECT_EQ(bytes.size(), 8 + fp::TEXT_CHUNK_BYTES) << "the length and the first piece only";

    // An empty text asks nothing; a completed cancellable write feeds the plain bytes.
    int empty_asked = 0;
    auto count = [&] {
        ++empty_asked;
        return false;
    };
    fp::HashState quiet;
    EXPECT_TRUE(fp::write_text(quiet, "", CancellationCheck::from(count)));
    EXPECT_EQ(empty_asked, 0);
    std::string checked, plain;
    fp::HashState a(&checked), b(&plain);
    EXPECT_TRUE(fp::write_text(a, text, CancellationCheck::never()));
    fp::write_text(b, text);
    EXPECT_EQ(checked, plain);
    // Equal digests show that feeding the text in pieces does not alter the hash, so both forms
    // can be used for the same fingerprint.
    EXPECT_EQ(a.finish(), b.finish());
}

// A table carrying every kind of metadata, encoded field by field by hand.
TEST(CanonicalEncoding, TableLayout) {
    // The names differ so that their order in the bytes is visible: the fourth argument, Prog, is
    // written before Sales.
    Table t = table(3, "Sales", rect(1, 1, 4, 2), "Prog");
    t.columns[0].totals_row_label = std::make_shared<const std::string>("Total");
    t.columns[1].totals_row_function = TotalsRowFunction::CountNums;
    t.columns[1].calculated_column_formula = TableFormula{"[@C1]*2", true};
    t.totals_row_count = 1;
    t.auto_filter = AutoFilter{
        .range = rect(1, 1, 3, 2),
        .has_ref = false,
        .filter_columns = {FilterColumn{.col_id = 1,
                                        .hidden_button = true,
                                        .show_button = false,
                                        .criteria = Top10{true, false, "10", std::nullopt}}},
        .sort_state = std::nullopt};
    // A null name is written as an absent text, a single 00, not as an empty one.
    t.style_info = TableStyleInfo{.name = nullptr,
                                  .show_first_column = false,
                                  .show_last_column = true,
                                  .show_row_stripes = true,
                                  .show_column_stripes = false};

    // Zero bytes are built with an explicit length because a plain "\x00" literal would end at its
    // first character and append nothing. The part closes with the number of columns as a 64-bit
    // count.
    std::string expected = le32(3) + text_form("Prog") + text_form("Sales") +
                           bytes_of_hex("01000000 01000000 04000000 02000000") +
                           text_form("worksheet") + le32(1) + le32(1) + "\x01" + le64(2);
    // After the id and name come the optional totals function, totals label and calculated
    // formula, then one more optional value. This column has only the label, the next one only the
    // function and the formula, so a swapped order would show.
    expected += le32(1) + text_form("C1") + std::string("\x00", 1) + "\x01" + text_form("Total") +
                std::string("\x00\x00", 2);
    expected += le32(2) + text_form("C2") + "\x01" + text_form("countNums") +
                std::string("\x00", 1) + "\x01" + text_form("[@C1]*2") + "\x01" +
                std::string("\x00", 1);
    // After the filter's range come has_ref and a 64-bit count of filter columns.
    expected += "\x01" + bytes_of_hex("01000000 01000000 03000000 02000000") +
                std::string("\x00", 1) + le64(1);
    // The 01 before 05 marks the criteria as present, and 05 is the tag for Top10. Its two flags,
    // the text "10" and an absent last value follow.
    expected += le32(1) + "\x01" + std::string("\x00", 1) + "\x01" + "\x05" + "\x01" +
                std::string("\x00", 1) + text_form("10") + std::string("\x00", 1);
    expected += std::string("\x00", 1);                                         // nested sort state
    expected += std::string("\x00", 1);                                         // table sort state
    expected += "\x01" + std::string("\x00", 1) + bytes_of_hex("00 01 01 00");  // style
    expected += std::string("\x00", 1);                                         // unmodeled source

    EXPECT_EQ(captured([&](auto& s) { fp::write_table(s, t); }), hex(expected));

    // The cancellable form writes the same bytes and asks before each column and filter column.
    int asked = 0;
    auto count = [&] {
        ++asked;
        return false;
    };
    std::string checked;
    fp::HashState state(&checked);
    ASSERT_TRUE(fp::write_table(state, t, CancellationCheck::from(count)));
    EXPECT_EQ(hex(checked), hex(expected));
    // Two columns and one filter column make three questions at least; the bound is not exact, so
    // extra questions inside a column are allowed.
    EXPECT_GE(asked, 3);
}

TEST(CanonicalEncoding, FilterCriteriaForms) {
    // Returns the hex of the criteria alone, from the presence byte on. It encodes the table once
    // with the criteria and once without, and uses the shorter result to find where they begin.
    auto encode = [](FilterCriteria criteria) {
        Table t = table(1, "T", rect(1, 1, 3, 1));
        t.auto_filter =
            AutoFilter{.range = rect(1, 1, 3, 1),
                       .has_ref = true,
                       .filter_columns = {FilterColumn{.col_id = 0,
                                                       .hidden_button = false,
                                                       .show_button = false,
                                                       .criteria = std::move(criteria)}},
                       .sort_state = std::nullopt};
        std::string bytes;
        fp::HashState state(&bytes);
        fp::write_table(state, t);
        // Skip to the criteria: after the filter column's col_id and two flags and the presence
        // byte.
        std::string head;
        fp::HashState head_state(&head);
        Table bare = t;
        bare.auto_filter->filter_columns[0].criteria.reset();
        fp::write_table(head_state, bare);
        // The bare table ends with: absent criteria, nested sort, sort, style, source.
        const std::size_t start = head.size() - 5;
        // Both encodings agree up to the criteria's presence byte, which is where start points.
        // The four bytes dropped at the end are the absent nested sort, sort, style and source.
        // The 5 and the 4 hold only while each of these is absent and takes one byte, so a fixture
        // table that gained a style would break both.
        return hex(bytes.substr(start, bytes.size() - 4 - start));
    };
    // The second byte, 00, is the tag for Filters. Within the list a value item starts with 00 and
    // a date group with 01. The year has no presence byte, while the smaller date parts do: month
    // 2 is 01 and four bytes, and the absent day, hour and minute give 000000.
    EXPECT_EQ(
        encode(Filters{.blank = true,
                       .calendar_type = CalendarType::Japan,
                       .items = {ValueFilter{"x"},
                                 DateGroupItem{.year = 2024,
                                               .month = 2,
                                               .day = {},
                                               .hour = {},
                                               .minute = {},
                                               .second = 5,
                                               .date_time_grouping = DateTimeGrouping::Second}}}),
        "01"
        "00"
        "01"
        "01" +
            hex(text_form("japan")) + hex(le64(2)) +
            "00"
            "01" +
            hex(text_form("x")) + "01" + hex(le32(2024)) + "01" + hex(le32(2)) +
            "000000"
            "01" +
            hex(le32(5)) + hex(text_form("second")));
    // The default CustomFilter has neither operator nor value and still takes two 00 bytes, so the
    // count of 2 matches the entries that follow.
    EXPECT_EQ(encode(CustomFilters{
                  .and_ = true,
                  .filters = {CustomFilter{CustomFilterOperator::NotEqual, "a"}, CustomFilter{}}}),
              "01"
              "01"
              "01" +
                  hex(le64(2)) + "01" + hex(text_form("notEqual")) + "01" + hex(text_form("a")) +
                  "00"
                  "00");
    // The type is written by name without a presence byte. Setting only the first and last of the
    // four optional values shows that absent ones in between keep their place.
    EXPECT_EQ(encode(DynamicFilter{.type = DynamicFilterType::M12,
                                   .val = "1",
                                   .val_iso = {},
                                   .max_val = {},
                                   .max_val_iso = "z"}),
              "01"
              "02" +
                  hex(text_form("M12")) + "01" + hex(text_form("1")) +
                  "00"
                  "00"
                  "01" +
                  hex(text_form("z")));
    EXPECT_EQ(encode(ColorFilter{.dxf_id = 7, .cell_color = true}),
              "01"
              "03"
              "01" +
                  hex(le32(7)) + "01");
    // The name written is 4TrafficLights, not the enumerator's spelling, and the absent second
    // field adds one 00.
    EXPECT_EQ(encode(IconFilter{IconSet::TrafficLights4, std::nullopt}),
              "01"
              "04" +
                  hex(text_form("4TrafficLights")) + "00");
}

}  // namespace
