/*
 * Checks how JSON request texts decode into edit batches, target calculation requests and preview
 * cursors, and which messages come back when they do not. The message tests run tables of rows:
 * each names a decoder and a text, failure_of turns the outcome into one string, and message_of
 * strips the position before the comparison. Separate tests cover that position, the nesting limit
 * and the decoded values, where a request may be an object with named fields or an array with
 * fields by position. Texts are parsed anew for each check, so no state is shared between tests.
 */
#include "interop/requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gridmint::interop {
namespace {

// Selects which from_json a text goes through, so that rows for four different result types can
// share one table. A new value also needs its own case in failure_of.
enum class Decoder { V1, V2, Targets, Cursor };

// Reduces a decode to one string: the error text on failure, or a fixed marker on success. A row
// that expects a message but decodes after all still fails, because the marker has no position and
// message_of wraps it in a text that matches no expected message.
std::string failure_of(Decoder decoder, const std::string& text) {
    switch (decoder) {
        case Decoder::V1: {
            auto r = EditBatchDto::from_json(text);
            return r ? std::string("<decoded>") : r.error();
        }
        case Decoder::V2: {
            auto r = EditBatchV2Dto::from_json(text);
            return r ? std::string("<decoded>") : r.error();
        }
        case Decoder::Targets: {
            auto r = TargetCalculationRequestDto::from_json(text);
            return r ? std::string("<decoded>") : r.error();
        }
        case Decoder::Cursor: {
            auto r = PreviewCursorDto::from_json(text);
            return r ? std::string("<decoded>") : r.error();
        }
    }
    // Each case above returns, so this is reached only by a Decoder value without a case. It keeps
    // the function returning a string on that path too.
    return {};
}

// The message without its position suffix; the suffix itself must be there.
std::string message_of(const std::string& failure) {
    auto at = failure.rfind(" at line ");
    // A failure without a position comes back wrapped rather than unchanged, so it cannot equal an
    // expected message and the row shows the whole text.
    if (at == std::string::npos) return "<no position: " + failure + ">";
    // EXPECT is used because gtest's ASSERT macros need a function that returns void, and this one
    // returns a string.
    EXPECT_NE(failure.find(" column ", at), std::string::npos) << failure;
    return failure.substr(0, at);
}

// Puts the text unchanged between the brackets of the changes list, without quoting or checking
// it. It may hold one change, several separated by commas, or something that is no change at all,
// such as null.
std::string batch(const std::string& change) {
    return R"({"changes": [)" + change + "]}";
}

// The message is compared whole, apart from the position, so a new accepted field or variant name
// that a decoder lists in its message also changes the rows that quote that list.
struct MessageCase {
    Decoder decoder;
    std::string text;
    std::string message;
};

// Version 1 names the exact fault inside a change, while version 2 gives one general message: a
// table_id of 4294967296, one above the largest u32, and an extra comment field both end as "did
// not match any variant". Faults of the batch record itself stay specific in version 2, as its
// null and empty array rows show.
TEST(RequestDecoding, EditBatchMessages) {
    // Start of a set_value change, without its opening brace and ending in a comma. Rows add the
    // brace, the value field and the closing brace, so they differ only from the value onwards.
    const std::string sv = R"("kind": "set_value", "sheet": "S", "address": "A1", )";
    // For changes written as arrays, the tag is taken off before the fields are counted. Four
    // elements with set_formula leave three, reported against the struct variant; six leave five,
    // reported as "expected 4 elements in sequence". Cell values follow the same rule, so blank
    // with one extra element has length 1 where 0 is expected. Numeric tags differ by place: a
    // version 1 change refuses 4 as a tag outright, while a cell value reads a number as an index
    // and refuses 9 for lying outside 0 to 4.
    const MessageCase cases[] = {
        // batch records
        {Decoder::V1, "5", "invalid type: integer `5`, expected struct EditBatchDto"},
        {Decoder::V2, "null", "invalid type: null, expected struct EditBatchV2Dto"},
        {Decoder::V1, R"({"changes": null})", "invalid type: null, expected a sequence"},
        {Decoder::V1, R"({"changes": {}})", "invalid type: map, expected a sequence"},
        {Decoder::V1, R"({"changes": [], "extra": 1})",
         "unknown field `extra`, expected `changes`"},
        {Decoder::V1, R"({"changes": [], "changes": []})", "duplicate field `changes`"},
        {Decoder::V1, R"({})", "missing field `changes`"},
        {Decoder::V1, R"([])", "invalid length 0, expected struct EditBatchDto with 1 element"},
        {Decoder::V2, R"([])", "invalid length 0, expected struct EditBatchV2Dto with 1 element"},
        {Decoder::V1, R"([[], []])", "trailing characters"},
        {Decoder::V1, R"({"changes": []} x)", "trailing characters"},
        // version 1 changes
        {Decoder::V1, batch("null"),
         "invalid type: null, expected internally tagged enum WorkbookChangeDto"},
        {Decoder::V1, batch(R"("add_sheet")"),
         R"(invalid type: string "add_sheet", expected internally tagged enum WorkbookChangeDto)"},
        {Decoder::V1, batch(R"({"Kind": "add_sheet", "name": "N"})"), "missing field `kind`"},
        {Decoder::V1, batch("[]"), "missing field `kind`"},
        {Decoder::V1, batch(R"({"kind": "add_sheet", "kind": "add_sheet", "name": "N"})"),
         "duplicate field `kind`"},
        {Decoder::V1, batch(R"({"kind": 4, "name": "New"})"),
         "invalid type: integer `4`, expected variant identifier"},
        {Decoder::V1,
         batch(R"({"kind": "rename_table", "table_id": 1, "new_display_name": "Sales"})"),
         "unknown variant `rename_table`, expected one of `set_value`, `set_formula`, "
         "`clear_cell`, "
         "`set_number_format`, `add_sheet`, `rename_sheet`, `set_sheet_visibility`, "
         "`set_defined_name`, "
         "`remove_defined_name`, `set_date_system`, `set_calculation_hints`"},
        {Decoder::V1, batch("{" + sv + R"("value": {"kind": "blank"}, "comment": "x"})"),
         "unknown field `comment`, expected one of `sheet`, `address`, `value`"},
        {Decoder::V1,
         batch(R"({"kind": "rename_sheet", "sheet": "S", "new_name": "T", "comment": 1})"),
         "unknown field `comment`, expected `sheet` or `new_name`"},
        {Decoder::V1, batch(R"({"comment": 1, "kind": "add_sheet", "name": "T"})"),
         "unknown field `comment`, expected `name`"},
        {Decoder::V1, batch(R"({"kind": "add_sheet", "name": "T", "name": "U"})"),
         "duplicate field `name`"},
        {Decoder::V1, batch(R"({"kind": "set_formula", "sheet": "S", "address": "A1"})"),
         "missing field `formula`"},
        {Decoder::V1, batch(R"({"kind": "set_defined_name", "name": "n", "formula": "=1"})"),
         "missing field `hidden`"},
        {Decoder::V1,
         batch(R"({"kind": "set_defined_name", "name": "n", "formula": "=1", "hidden": null})"),
         "invalid type: null, expected a boolean"},
        {Decoder::V2,
         batch(R"({"kind": "rename_table", "table_id": 4294967296, "new_display_name": "S"})"),
         "data did not match any variant of untagged enum WorkbookChangeV2Dto"},
        {Decoder::V1,
         batch(
             R"({"kind": "set_number_format", "sheet": "S", "address": "A1", "id": 4294967296, "format_kind": "general"})"),
         "invalid value: integer `4294967296`, expected u32"},
        {Decoder::V1,
         batch(
             R"({"kind": "set_number_format", "sheet": "S", "address": "A1", "id": -1, "format_kind": "general"})"),
         "invalid value: integer `-1`, expected u32"},
        {Decoder::V1,
         batch(
             R"({"kind": "set_number_format", "sheet": "S", "address": "A1", "id": 2.0, "format_kind": "general"})"),
         "invalid type: floating point `2.0`, expected u32"},
        {Decoder::V1,
         batch(
             R"({"kind": "set_number_format", "sheet": "S", "address": "A1", "id": "2", "format_kind": "general"})"),
         R"(invalid type: string "2", expected u32)"},
        {Decoder::V1, batch(R"({"kind": "set_calculation_hints", "calculation_id": 1e3})"),
         "invalid type: floating point `1000.0`, expected u32"},
        {Decoder::V1, batch(R"(["set_formula", "Sheet1", "A1", "=1"])"),
         "invalid length 3, expected struct variant WorkbookChangeDto::SetFormula with 4 elements"},
        {Decoder::V1, batch(R"(["set_formula", "Sheet1", "A1", "=1", null, 6])"),
         "invalid length 5, expected 4 elements in sequence"},
        {Decoder::V1, batch(R"(["add_sheet"])"),
         "invalid length 0, expected struct variant WorkbookChangeDto::AddSheet with 1 element"},
        {Decoder::V1, batch(R"(["add_sheet", "a", "b"])"),
         "invalid length 2, expected 1 element in sequence"},
        // cell values
        {Decoder::V1, batch("{" + sv + R"("value": 5})"),
         "invalid type: integer `5`, expected internally tagged enum WritableCellValueDto"},
        {Decoder::V1, batch("{" + sv + R"("value": {"kind": "number", "value": "42"}})"),
         R"(invalid type: string "42", expected f64)"},
        {Decoder::V1, batch("{" + sv + R"("value": {"kind": "number", "value": null}})"),
         "invalid type: null, expected f64"},
        {Decoder::V1, batch("{" + sv + R"("value": ["blank", 7]})"),
         "invalid length 1, expected 0 elements in sequence"},
        {Decoder::V1, batch("{" + sv + R"("value": {"kind": 9, "value": 5}})"),
         "invalid value: integer `9`, expected variant index 0 <= i < 5"},
        {Decoder::V1, batch("{" + sv + R"("value": {"kind": "Number", "value": 5}})"),
         "unknown variant `Number`, expected one of `blank`, `number`, `text`, `logical`, `error`"},
        {Decoder::V1, batch("{" + sv + R"("value": {"kind": true}})"),
         "invalid type: boolean `true`, expected variant identifier"},
        {Decoder::V1,
         batch("{" + sv + R"("value": {"kind": "text", "value": "q\"\n"}, "value": 1})"),
         "duplicate field `value`"},
        {Decoder::V1, batch("{" + sv + R"("value": ["number", 1, 2]})"),
         "invalid length 2, expected 1 element in sequence"},
        {Decoder::V1, batch("{" + sv + R"("value": ["number"]})"),
         "invalid length 0, expected struct variant WritableCellValueDto::Number with 1 element"},
        // a failing third change fails the batch
        {Decoder::V1,
         batch(
             R"({"kind": "add_sheet", "name": "A"}, {"kind": "add_sheet", "name": "B"}, {"kind": "add_sheet"}, )"
             R"({"kind": "add_sheet", "name": "D"}, {"kind": "add_sheet", "name": "E"})"),
         "missing field `name`"},
        // the tag is judged as it is read, before a later field is looked at
        {Decoder::V1, batch(R"({"name": 5, "kind": "bogus"})"),
         "unknown variant `bogus`, expected one of `set_value`, `set_formula`, `clear_cell`, "
         "`set_number_format`, `add_sheet`, `rename_sheet`, `set_sheet_visibility`, "
         "`set_defined_name`, "
         "`remove_defined_name`, `set_date_system`, `set_calculation_hints`"},
        {Decoder::V2, batch("{" + sv + R"("value": {"kind": "blank"}, "comment": "x"})"),
         "data did not match any variant of untagged enum WorkbookChangeV2Dto"},
    };
    // Rows are checked with EXPECT, so one wrong message does not hide those after it.
    for (const auto& c : cases) {
        // Adds the JSON text to a failure report; without it the rows could not be told apart by
        // line, since they share one check.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_of(failure_of(c.decoder, c.text)), c.message);
    }
}

TEST(RequestDecoding, CalculationRequestMessages) {
    // The integer rows sit just outside their types. 4294967296, one above the largest u32, is
    // still reported as an integer, but 18446744073709551616, one above the largest u64, is read
    // as floating point and reported as such. An enum may be its name or an object with that name
    // as its single key and null as its value, so a 1 in place of null and a second key are both
    // refused. Options by position hold at most five elements, and a sixth counts as trailing
    // characters.
    const MessageCase cases[] = {
        {Decoder::Targets, R"({"targets": [], "options": {"mode": "full"}})",
         "unknown field `mode`, expected one of `today_serial`, `now_serial`, "
         "`arithmetic_semantics`, "
         "`financial_solver_semantics`, `random_seed`"},
        {Decoder::Targets, R"({"targets": [], "options": {"arithmetic_semantics": "IEEE_754"}})",
         "unknown variant `IEEE_754`, expected `excel_near_zero` or `ieee_754`"},
        {Decoder::Targets, R"({"targets": [], "options": {"arithmetic_semantics": null}})",
         "expected value"},
        {Decoder::Targets, R"({"targets": [], "options": {"arithmetic_semantics": {}}})",
         "expected value"},
        {Decoder::Targets,
         R"({"targets": [], "options": {"arithmetic_semantics": {"ieee_754": 1}}})",
         "invalid type: integer `1`, expected unit"},
        {Decoder::Targets,
         R"({"targets": [], "options": {"arithmetic_semantics": {"ieee_754": null, "x": null}}})",
         "expected value"},
        {Decoder::Targets, R"({"targets": [], "options": {"today_serial": "45000"}})",
         R"(invalid type: string "45000", expected f64)"},
        {Decoder::Targets, R"({"targets": [], "options": {"today_serial": true}})",
         "invalid type: boolean `true`, expected f64"},
        {Decoder::Targets, R"({"targets": [], "options": {"random_seed": -1}})",
         "invalid value: integer `-1`, expected u64"},
        {Decoder::Targets, R"({"targets": [], "options": {"random_seed": 1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {Decoder::Targets, R"({"targets": [], "options": [null]})",
         "invalid length 1, expected struct CalculationOptionsDto with 5 elements"},
        {Decoder::Targets,
         R"({"targets": [], "options": [null, null, "ieee_754", "extended_search", 1, 2]})",
         "trailing characters"},
        {Decoder::Targets, R"({"targets": [], "options": null})",
         "invalid type: null, expected struct CalculationOptionsDto"},
        {Decoder::Targets, R"({"targets": [], "limits": null})",
         "invalid type: null, expected struct TargetCalculationLimitsDto"},
        {Decoder::Targets, R"({"targets": [], "limits": {"max_targets": 5.0}})",
         "invalid type: floating point `5.0`, expected u32"},
        {Decoder::Targets, R"({"targets": [], "limits": {"max_targets": 4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {Decoder::Targets, R"({"targets": [], "limits": {"max_targets": -1}})",
         "invalid value: integer `-1`, expected u32"},
        {Decoder::Targets, R"({"targets": [], "limits": {"max_targets": null}})",
         "invalid type: null, expected u32"},
        {Decoder::Targets, R"({"targets": [["Sheet1"]]})",
         "invalid length 1, expected struct CalculationTargetDto with 3 elements"},
        {Decoder::Targets, R"({"targets": [{"sheet": "S"}]})", "missing field `start`"},
        {Decoder::Targets, R"({"targets": [], "targets": []})", "duplicate field `targets`"},
        {Decoder::Targets, R"({"options": {}})", "missing field `targets`"},
        {Decoder::Targets, R"([])",
         "invalid length 0, expected struct TargetCalculationRequestDto with 3 elements"},
        {Decoder::Targets, R"({"targets": 1})", "invalid type: integer `1`, expected a sequence"},
        {Decoder::Cursor, R"({"preview_id": 1})", "missing field `token`"},
        {Decoder::Cursor, R"("abc")",
         R"(invalid type: string "abc", expected struct PreviewCursorDto)"},
        {Decoder::Cursor, R"({"preview_id": -1, "token": "t"})",
         "invalid value: integer `-1`, expected u64"},
        {Decoder::Cursor, R"({"preview_id": 1, "token": "t", "section": "x"})",
         "unknown field `section`, expected `preview_id` or `token`"},
        {Decoder::Cursor, R"([1])",
         "invalid length 1, expected struct PreviewCursorDto with 2 elements"},
        {Decoder::Cursor, R"({"preview_id": 18446744073709551616, "token": "t"})",
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
    };
    // The position only has to be present here, so reformatting a text in the table does not break
    // its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_of(failure_of(c.decoder, c.text)), c.message);
    }
}

// These checks pin the positions that the tables leave out. The last one compares just 26
// characters, up to the first letter of "expected", so that the long list of accepted names need
// not be repeated.
TEST(RequestDecoding, ReaderFailuresCarryTheirPosition) {
    // Syntax errors are the reader's own messages, positioned on their line.
    std::string failure = failure_of(Decoder::V1, "{\"changes\": [\n  {\"kind\": tru}]}");
    EXPECT_NE(failure.find(" at line 2 column "), std::string::npos) << failure;
    EXPECT_EQ(failure_of(Decoder::V1, "{\"changes\": []}\n\n  x"),
              "trailing characters at line 3 column 3");
    // With no input no character has been reached, so the column is 0 although columns otherwise
    // count from 1.
    EXPECT_EQ(failure_of(Decoder::V1, ""), "EOF while parsing a value at line 1 column 0");
    // The text ends after a comma, where another key would have to start, and the message still
    // speaks of a value.
    EXPECT_EQ(message_of(failure_of(Decoder::Cursor, R"({"preview_id": 1, )")),
              "EOF while parsing a value");
    // A failure early in the text wins over a syntax error after it.
    EXPECT_EQ(message_of(failure_of(Decoder::V1, R"({"changes": [{"kind": "bogus"}, {"kind": )"))
                  .substr(0, 26),
              "unknown variant `bogus`, e");
}

// Checks both sides of the limit. Objects and arrays count alike, starting with the outermost
// batch object as level 1.
TEST(RequestDecoding, NestingIsBoundedAt127Levels) {
    // Builds a batch whose innermost bracket lies at the given depth, which must be at least 4,
    // since smaller numbers add no arrays and still give four levels. nested(127) adds 123 arrays
    // and nested(128) adds 124.
    auto nested = [](int depth) {
        // The batch object, its list, the change and its value take four levels.
        std::string inner;
        for (int i = 0; i < depth - 4; ++i) inner += "[";
        for (int i = 0; i < depth - 4; ++i) inner += "]";
        // The deep part hangs on an extra key of the cell value because a blank value ignores such
        // keys, while the change around it refuses them. Placed one level up, the text would fail
        // for its field name and not test the depth.
        return batch(
            R"({"kind": "set_value", "sheet": "S", "address": "A1", "value": {"kind": "blank", "x": )" +
            inner + "}}");
    };
    // 127 levels: the value nests as far as allowed (the blank ignores the extra key).
    EXPECT_EQ(failure_of(Decoder::V1, nested(127)), "<decoded>");
    // One more array is refused even though the key holding it would be ignored, so the limit also
    // covers skipped content.
    EXPECT_EQ(message_of(failure_of(Decoder::V1, nested(128))), "recursion limit exceeded");
}

TEST(RequestDecoding, EditBatchShapes) {
    // The changes mix objects with arrays, move the tag behind other fields, and omit optional
    // fields or set them to null. The spaces after the closing brace belong to the test: white
    // space may follow a batch, other text may not.
    auto v1 = EditBatchDto::from_json(
        R"({"changes": [{"kind": "set_value", "sheet": "Sheet1", "address": "B2", "value": {"kind": "number", "value": 42}},)"
        R"( {"address": "C2", "kind": "set_formula", "sheet": "Sheet1", "formula": "=B2*2"},)"
        R"( ["set_value", "Sheet1", "B2", ["number", 42]], {"kind": "set_formula", "sheet": "S", "address": "A1", "formula": "=1", "dynamic_range": null},)"
        R"( {"value": {"kind": "blank", "value": 7}, "kind": "set_value", "sheet": "S", "address": "A1"},)"
        R"( {"kind": "set_value", "sheet": "S", "address": "A1", "value": {"kind": 1, "value": 5}},)"
        R"( {"kind": "set_calculation_hints"}, ["set_value", "S", "A1", ["error", "#N/A"]]]}  )");
    // Ends the test before v1 is dereferenced. The error is read only if the check fails, which is
    // just when it exists.
    ASSERT_TRUE(v1) << v1.error();
    using C = WorkbookChangeDto;
    using V = WritableCellValueDto;
    // Has to stop the test on a wrong count, because the indexing below is not bounds checked.
    ASSERT_EQ(v1->changes.size(), 8u);
    // The outer parentheses keep the commas inside the braces from being taken as further macro
    // arguments.
    EXPECT_EQ(v1->changes[0], (C{C::SetValue{"Sheet1", "B2", V{V::Number{42.0}}}}));
    // The JSON gives address before kind and sheet, so object fields are matched by name and not
    // by their order.
    EXPECT_EQ(v1->changes[1], (C{C::SetFormula{"Sheet1", "C2", "=B2*2", std::nullopt}}));
    // The array spelling, with its value an array as well, must equal the object spelling of the
    // same change.
    EXPECT_EQ(v1->changes[2], v1->changes[0]);
    // An explicit null for dynamic_range gives the same result as leaving it out, as change 1
    // does.
    EXPECT_EQ(v1->changes[3], (C{C::SetFormula{"S", "A1", "=1", std::nullopt}}));
    // The tag follows the value here, so the value must be kept until the kind is known. The 7
    // beside blank is dropped without an error.
    EXPECT_EQ(v1->changes[4], (C{C::SetValue{"S", "A1", V{V::Blank{}}}}));
    // Kind 1 is an index counted from zero through blank, number, text, logical and error, so it
    // selects number.
    EXPECT_EQ(v1->changes[5], (C{C::SetValue{"S", "A1", V{V::Number{5.0}}}}));
    EXPECT_EQ(v1->changes[6], (C{C::SetCalculationHints{}}));
    EXPECT_EQ(v1->changes[7], (C{C::SetValue{"S", "A1", V{V::Error{"#N/A"}}}}));

    auto v2 = EditBatchV2Dto::from_json(
        R"({"changes": [{"kind": "add_sheet", "name": "Totals"}, {"kind": "resize_table_rows", "table_id": 1, "first_data_row": 2, "last_data_row": 40},)"
        R"( {"kind": 4, "name": "New"}, {"kind": 0, "table_id": 4294967295, "new_display_name": "Sales"},)"
        R"( {"kind": "rename_table", "table_id": 1, "new_display_name": "Sales"}]})");
    ASSERT_TRUE(v2) << v2.error();
    using T = TableChangeV2Dto;
    ASSERT_EQ(v2->changes.size(), 5u);
    EXPECT_EQ(v2->changes[0], (WorkbookChangeV2Dto{C{C::AddSheet{"Totals"}}}));
    EXPECT_EQ(v2->changes[1], (WorkbookChangeV2Dto{T{T::ResizeTableRows{1, 2, 40}}}));
    // Counted from zero, index 4 in the list set_value, set_formula, clear_cell,
    // set_number_format, add_sheet is add_sheet. Version 1 refuses the same tag.
    EXPECT_EQ(v2->changes[2], (WorkbookChangeV2Dto{C{C::AddSheet{"New"}}}));
    // Index 0 among the workbook changes is set_value, but the fields given fit only a table
    // change, so the result is RenameTable. The id 4294967295 is the largest u32 and must still be
    // accepted.
    EXPECT_EQ(v2->changes[3], (WorkbookChangeV2Dto{T{T::RenameTable{4294967295u, "Sales"}}}));
    EXPECT_EQ(v2->changes[4], (WorkbookChangeV2Dto{T{T::RenameTable{1, "Sales"}}}));

    // The outer array is the batch by position and its one element is the list of changes. The
    // list may be empty, but leaving it out, as a bare empty array does, is an error.
    auto empty = EditBatchDto::from_json(R"([[]])");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->changes.empty());
}

TEST(RequestDecoding, CalculationRequestDefaults) {
    auto request = TargetCalculationRequestDto::from_json(
        R"({"targets": [["Sheet1", "A1"], {"sheet": "S", "start": "B2", "end": "C3"}], "options": {}, "limits": {"max_targets": 5}})");
    ASSERT_TRUE(request) << request.error();
    // Two of the three positions are enough because the end may be missing. A target with the
    // sheet alone is refused, as the start is required.
    EXPECT_EQ(request->targets[0], (CalculationTargetDto{"Sheet1", "A1", std::nullopt}));
    EXPECT_EQ(request->targets[1], (CalculationTargetDto{"S", "B2", "C3"}));
    EXPECT_EQ(request->options, CalculationOptionsDto{});
    // Only max_targets was given, so the other two limits keep their defaults of 10000 and 100000.
    EXPECT_EQ(request->limits, (TargetCalculationLimitsDto{5, 10000, 100000}));

    auto options = TargetCalculationRequestDto::from_json(
        R"({"targets": [], "options": {"today_serial": 45000, "now_serial": null, "arithmetic_semantics": {"ieee_754": null},)"
        R"( "financial_solver_semantics": "extended_search", "random_seed": 18446744073709551615},)"
        R"( "limits": []})");
    ASSERT_TRUE(options) << options.error();
    // The largest u64 must arrive exactly; passing through a double would round it up to
    // 18446744073709551616.
    EXPECT_EQ(options->options.random_seed, 18446744073709551615ull);
    // A whole number in the JSON is accepted where the field is an f64, unlike the reverse, where
    // 5.0 is refused for a u32.
    EXPECT_EQ(options->options.today_serial, 45000.0);
    EXPECT_FALSE(options->options.now_serial);
    EXPECT_EQ(options->options.arithmetic_semantics, calculation::ArithmeticSemantics::Ieee754);
    EXPECT_EQ(options->options.financial_solver_semantics,
              calculation::FinancialSolverSemantics::ExtendedSearch);
    // An empty array is accepted for the limits and leaves all of them at their defaults.
    EXPECT_EQ(options->limits, TargetCalculationLimitsDto{});

    // The request is given by position, with targets, then options, and limits left out. Two nulls
    // suffice for the options, while a single one is refused with "invalid length 1", so the first
    // two positions must be present and the last three may be missing.
    auto nulls = TargetCalculationRequestDto::from_json(R"([[], [null, null]])");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(nulls->options, CalculationOptionsDto{});

    auto cursor =
        PreviewCursorDto::from_json(R"({"preview_id": 18446744073709551615, "token": "ab"})");
    ASSERT_TRUE(cursor) << cursor.error();
    // The largest u64 is the upper edge of the accepted ids; the message table holds the next
    // number up as a refused one.
    EXPECT_EQ(cursor->preview_id, 18446744073709551615ull);
    EXPECT_EQ(cursor->token, "ab");
}

}  // namespace
}  // namespace gridmint::interop
