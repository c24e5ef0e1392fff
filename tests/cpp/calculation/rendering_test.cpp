/*
 * Checks the way back from parsed references to formula text, and the replacement of pieces of a
 * formula's source. References are parsed or built directly, written through a text sink and
 * compared with the expected spelling. A sink's write returns true to report failure, and the
 * renderers pass that on as their own result, so false means that everything was written. The
 * source edits are independent of this: they work on byte offsets into a string and return either
 * the new text or the first problem found.
 */
#include "calculation/rendering.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"

namespace gridmint::calculation {
namespace {

using syntax::SourceEdit;
using syntax::SourceEditFailure;

// Text that is no plain reference is reported as a failure and gives an empty reference, so the
// caller's comparison still runs and the remaining texts are tried.
expr::Reference parse_reference(std::string_view text) {
    auto parsed = parse_formula(text, {}, functions::builtin_catalog_services());
    EXPECT_TRUE(parsed.has_value()) << text;
    if (!parsed || !parsed->expr.is<expr::Reference>()) {
        ADD_FAILURE() << "no reference: " << text;
        return {};
    }
    return parsed->expr.as<expr::Reference>();
}

std::string render(const expr::Reference& reference) {
    std::string out;
    syntax::StringSink sink(out);
    EXPECT_FALSE(syntax::render_name_list(sink, reference));
    return out;
}

std::string render(const StructuredReference& reference) {
    std::string out;
    syntax::StringSink sink(out);
    EXPECT_FALSE(syntax::render_reference(sink, reference));
    return out;
}

// Rendering keeps what resolving would normalise: B2:A1 stays reversed, each $ stays with its own
// row or column, and 'Data' keeps its quotes. Two sheet names that need quoting share one pair
// around both.
TEST(RenderReference, RoundTripsTheWrittenForm) {
    const std::string_view texts[] = {
        "$A$1",
        "A1:$B2",
        "$A:C",
        "1:$3",
        "B2:A1",
        "Sheet1!A1",
        "'My Sheet'!A1",
        "'Bob''s'!A1",
        "Sheet1:Sheet3!A1",
        "'Q1 Data:Q4 Data'!B2:C3",
        "'Data'!A1",
        "$XFD$1048576",
        "Sheet1!$C:$A",
    };
    for (std::string_view text : texts) EXPECT_EQ(render(parse_reference(text)), text);
    // The stored name has its quoting undone, so the doubled apostrophe in the rendered text is
    // put back by the renderer.
    EXPECT_EQ(*parse_reference("'Bob''s'!A1").sheet, "Bob's");
}

TEST(RenderReference, ColumnLetters) {
    // Letters count in base 26 without a zero digit: 702 is 26 * 26 + 26, "ZZ", and 703 is 676 +
    // 26 + 1, "AAA". Column 0 has no letters and appends nothing.
    struct Case {
        std::uint32_t column;
        std::string_view letters;
    } cases[] = {{1, "A"},    {26, "Z"},    {27, "AA"},     {52, "AZ"}, {53, "BA"},
                 {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}, {0, ""}};
    for (const auto& c : cases) {
        std::string out;
        syntax::append_column_letters(out, c.column);
        EXPECT_EQ(out, c.letters) << c.column;
    }
}

TEST(RenderReference, ParseColumnLetters) {
    // Letter case is ignored and the whole text must be letters, so "A1" is refused. XFD is the
    // last column, 16384; XFE would be 16385 and gives no column.
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> column;
    } cases[] = {{"A", 1},
                 {"xfd", 16384},
                 {"Xfd", 16384},
                 {"XFE", std::nullopt},
                 {"ABCD", std::nullopt},
                 {"", std::nullopt},
                 {"A1", std::nullopt},
                 {"É", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(syntax::parse_column_letters(c.text), c.column) << c.text;
}

TEST(RenderReference, QualifiedNameMarksOtherWorkbooks) {
    expr::Reference reference;
    reference.sheet = "Sheet1";
    EXPECT_EQ(syntax::write_qualified_name(reference), std::nullopt);
    reference.last_sheet = "[Book]Sheet3";
    EXPECT_EQ(syntax::write_qualified_name(reference), "[Book]Sheet3");
    // With both ends in another workbook, the first sheet's name is the one returned.
    reference.sheet = "[1]Sheet1";
    EXPECT_EQ(syntax::write_qualified_name(reference), "[1]Sheet1");
    EXPECT_EQ(syntax::write_name("A", std::string("B")), "A:B");
    EXPECT_EQ(syntax::write_name("A", std::nullopt), std::nullopt);
}

TEST(RenderStructuredReference, Examples) {
    // Parsing already settles some spellings: "Sales[]" becomes the #Data item, and #This Row with
    // a column comes back in the short @ form.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Sales[]", "Sales[#Data]"},
        {"Sales[Amount]", "Sales[Amount]"},
        {"Sales[Unit Price]", "Sales[Unit Price]"},
        {"Sales[[Unit-Price]]", "Sales[[Unit-Price]]"},
        {"Sales[#All]", "Sales[#All]"},
        {"Sales[[#Headers],[#Data]]", "Sales[[#Headers],[#Data]]"},
        {"Sales[[#Totals],[Amount]]", "Sales[[#Totals],[Amount]]"},
        {"Sales[[Q1]:[Q4]]", "Sales[[Q1]:[Q4]]"},
        {"Sales[@Amount]", "Sales[@Amount]"},
        {"Sales[@[Unit-Price]]", "Sales[@[Unit-Price]]"},
        {"Sales[@[Q1]:[Q4]]", "Sales[@[Q1]:[Q4]]"},
        {"Sales[@]", "Sales[@]"},
        {"[@Amount]", "[@Amount]"},
        {"Sales[[#Data],[#Totals]]", "Sales[[#Data],[#Totals]]"},
        {"Sales[[#This Row],[Amount]]", "Sales[@Amount]"},
    };
    for (const auto& [text, rendered] : cases) {
        auto parsed = parse_structured_reference(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(render(parsed->reference), rendered) << text;
    }
    // Neither items nor columns, as a record can be built directly.
    EXPECT_EQ(render(StructuredReference{"Sales", {}, std::nullopt}), "Sales[]");
}

TEST(RenderStructuredReference, ColumnEscapes) {
    using column_selection::Single;
    // An apostrophe goes before each #, bracket or apostrophe in the name, and such a name also
    // gets a second pair of brackets. Thus [x] becomes '[x'] inside them.
    EXPECT_EQ(render(StructuredReference{"Sales", {}, Single{"a#b"}}), "Sales[[a'#b]]");
    EXPECT_EQ(render(StructuredReference{"Sales", {}, Single{"[x]"}}), "Sales[['[x']]]");
    EXPECT_EQ(render(StructuredReference{"Sales", {}, Single{"it's"}}), "Sales[[it''s]]");
    EXPECT_EQ(render(StructuredReference{"Sales", {}, Single{"Q1|Q2"}}), "Sales[Q1|Q2]");
}

TEST(RenderStructuredReference, NeedsOuterBrackets) {
    // Letters, including those outside ASCII, digits, spaces and the bar need no second pair of
    // brackets. Underscore and dot do, although they look harmless in a name.
    struct Case {
        std::string_view name;
        bool needed;
    } cases[] = {{"Unit Price", false}, {"Amount", false},    {"Q1|Q2", false}, {"Ünits", false},
                 {"Unit-Price", true},  {"Unit_Price", true}, {"a.b", true},    {"Total%", true},
                 {"a\tb", true},        {"a\nb", true},       {"x~", true},     {"a`b", true}};
    for (const auto& c : cases) EXPECT_EQ(syntax::needs_outer_brackets(c.name), c.needed) << c.name;
}

// A sink that fails on its n-th write and counts the writes it was asked for.
class FailingSink final : public syntax::TextSink {
public:
    explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
    // Counts before comparing, so fail_at is one-based. Only the n-th write fails; later ones
    // succeed again, and a renderer that carried on would be seen by its higher count.
    bool write(std::string_view) override { return ++writes == fail_at_; }
    int writes = 0;

private:
    int fail_at_;
};

TEST(RenderReference, StopsAtTheFirstSinkFailure) {
    expr::Reference reference = parse_reference("'My Sheet'!$A$1:B2");
    // The reference takes at least four writes, so each of these sinks does reach its failing
    // write. The equal count shows that nothing is written after it.
    for (int fail_at = 1; fail_at <= 4; ++fail_at) {
        FailingSink sink(fail_at);
        EXPECT_TRUE(syntax::render_name_list(sink, reference)) << fail_at;
        EXPECT_EQ(sink.writes, fail_at);
    }
    FailingSink never(1000);
    EXPECT_FALSE(syntax::render_name_list(never, reference));

    auto table = parse_structured_reference("Sales[[#Totals],[Amount]]");
    FailingSink failing(3);
    EXPECT_TRUE(syntax::render_reference(failing, table->reference));
    EXPECT_EQ(failing.writes, 3);
}

TEST(ApplySourceEdits, OrdersChecksAndApplies) {
    using Result = std::expected<std::string, SourceEditFailure>;
    // Six bytes: A1 is the range 1 to 3 and B1 is 4 to 6, the end being exclusive. Equal start and
    // end mean an insertion.
    const std::string text = "=A1+B1";
    struct Case {
        std::vector<SourceEdit> edits;
        Result result;
        std::string_view why;
    } cases[] = {
        {{}, "=A1+B1", "no edits"},
        {{{"C5", 1, 3}}, "=C5+B1", "one replacement"},
        {{{"C5", 1, 3}, {"D6", 4, 6}}, "=C5+D6", "two in order"},
        {{{"D6", 4, 6}, {"C5", 1, 3}}, "=C5+D6", "two out of order"},
        {{{"x", 1, 3}, {"y", 2, 4}}, std::unexpected(SourceEditFailure::Overlap), "overlap"},
        {{{"x", 1, 1}, {"y", 1, 1}},
         std::unexpected(SourceEditFailure::Overlap),
         "two insertions at 1"},
        {{{"C5", 1, 3}, {"!", 3, 3}}, "=C5!+B1", "insertion next to a replacement"},
        {{{"!", 3, 3}, {"C5", 1, 3}}, "=C5!+B1", "the same, given the other way"},
        {{{"x", 3, 1}}, std::unexpected(SourceEditFailure::OutOfRange), "inverted"},
        {{{"x", 5, 7}}, std::unexpected(SourceEditFailure::OutOfRange), "beyond the end"},
        {{{"", 0, 6}}, "", "whole text removed"},
        {{{"<", 0, 0}, {">", 6, 6}}, "<=A1+B1>", "insertions at both ends"},
    };
    // Offsets refer to the original text, whatever the other edits insert: ">" at 6 still lands at
    // the end after "<" has been put in front. Two insertions at one position count as overlap, as
    // nothing would decide their order, while one that touches the end of a replacement follows
    // it.
    for (const auto& c : cases)
        EXPECT_EQ(syntax::apply_source_edits(text, c.edits), c.result) << c.why;

    // Both ends of an edit must fall between characters: 2 to 3 would cut é in half, 2 to 4
    // replaces it whole.
    const std::string accented = "=\"é\"";  // é is bytes 2..4
    EXPECT_EQ(syntax::apply_source_edits(accented, std::vector<SourceEdit>{{"e", 2, 3}}),
              std::unexpected(SourceEditFailure::InsideCharacter));
    EXPECT_EQ(syntax::apply_source_edits(accented, std::vector<SourceEdit>{{"e", 2, 4}}), "=\"e\"");
    // The first problem in edit order decides: the insertion at 3 sorts first and fails on
    // its boundary before the range of the other edit is looked at.
    EXPECT_EQ(
        syntax::apply_source_edits(accented, std::vector<SourceEdit>{{"x", 3, 9}, {"y", 3, 3}}),
        std::unexpected(SourceEditFailure::InsideCharacter));
}

}  // namespace
}  // namespace gridmint::calculation
