/*
 * Checks the parser for table references such as Table1[[#Headers],[Qty]], both what it reads and
 * where in the text it found each piece. dump turns a parse into one line of text, so the tables
 * of accepted and refused inputs can compare a whole result at once. The last test calls the
 * helpers for splitting and unescaping directly, on edge cases that are hard to isolate through a
 * full reference.
 */
#include "calculation/structured_reference.hpp"

#include <gtest/gtest.h>

namespace gridmint::calculation {
namespace {

// "table items columns | pieces", e.g. "Table1 Headers [Qty] | table@0..6 item0@8..16
// column@19..22b".
std::string dump(std::string_view text) {
    // A failed parse becomes the bare word "fail", so the refused cases show that a text is
    // rejected but not for which reason.
    auto parsed = parse_structured_reference(text);
    if (!parsed) return "fail";
    const StructuredReference& r = parsed->reference;
    // "-" marks a reference without a table name, as in [@Qty].
    std::string out = r.table ? *r.table : "-";
    for (StructuredItem item : r.items) out += " " + std::string(structured_item_text(item));
    if (r.columns) {
        if (const auto* single = std::get_if<column_selection::Single>(&*r.columns))
            out += " [" + single->name + "]";
        else
            out += " [" + std::get<column_selection::Range>(*r.columns).first + "]:[" +
                   std::get<column_selection::Range>(*r.columns).last + "]";
    }
    out += " |";
    // Indexed by the numeric value of the role, so the names must stay in the order of the
    // enumerators. A role added to the enum needs its name here, or the lookup reads past the end.
    static constexpr std::string_view kRoles[] = {"table", "item", "column", "first", "last"};
    for (const ReferencePiece& p : parsed->pieces) {
        out += " " + std::string(kRoles[static_cast<int>(p.role)]);
        if (p.role == ReferencePieceRole::Item) out += std::to_string(p.item_index);
        // Offsets count bytes of the input and the end is exclusive: Table1 is 0..6.
        out += "@" + std::to_string(p.start) + ".." + std::to_string(p.end);
        // The "b" says the name stood in its own brackets, which the offsets leave out.
        // Table1[Qty] gives column@7..10 and Table1[[Qty]] gives column@8..11b.
        if (p.bracketed) out += "b";
    }
    return out;
}

struct Case {
    std::string_view text;
    std::string_view expected;
    // Used in the failure message alone; an empty string means the text speaks for itself.
    std::string_view why;
};

TEST(StructuredReference, Accepted) {
    // Pieces describe the source text, not the parsed name. In T[[a'#b]] the name is a#b, three
    // characters, but the piece 3..7 spans four because the apostrophe is included; the two bytes
    // of a non-ASCII letter count as two. Items that are merely implied have no piece, so Table1[]
    // yields #Data with nothing but the table's position, while [@Qty] has an item piece covering
    // the @. Spaces around list entries are skipped, but spaces inside a column's brackets belong
    // to its name.
    const Case cases[] = {
        {"Table1[]", "Table1 #Data | table@0..6", "the table's data"},
        {"Table1[Qty]", "Table1 [Qty] | table@0..6 column@7..10", ""},
        {"Table1[[Qty]]", "Table1 [Qty] | table@0..6 column@8..11b", ""},
        {"Table1[#Headers]", "Table1 #Headers | table@0..6 item0@7..15", ""},
        {"Table1[[#headers]]", "Table1 #Headers | table@0..6 item0@8..16", "ASCII case ignored"},
        {"Table1[[#this row]]", "Table1 #This Row | table@0..6 item0@8..17", ""},
        {"Table1[[#Headers],[Qty]]",
         "Table1 #Headers [Qty] | table@0..6 item0@8..16 column@19..22b", ""},
        {"Table1[[#Headers], [Qty]]",
         "Table1 #Headers [Qty] | table@0..6 item0@8..16 column@20..23b",
         "spaces around list entries"},
        {"Table1[[#Headers],[#Data],[Qty]:[Price]]",
         "Table1 #Headers #Data [Qty]:[Price] | table@0..6 item0@8..16 item1@19..24 first@27..30b "
         "last@33..38b",
         ""},
        {"Table1[[#Data],[#Totals]]", "Table1 #Data #Totals | table@0..6 item0@8..13 item1@16..23",
         ""},
        {"Table1[[A]:[B]]", "Table1 [A]:[B] | table@0..6 first@8..9b last@12..13b", ""},
        {"Table1[[ A ]:[B]]", "Table1 [ A ]:[B] | table@0..6 first@8..11b last@14..15b",
         "spaces in brackets belong to the name"},
        {"[@Qty]", "- #This Row [Qty] | item0@1..2 column@2..5", ""},
        {"[@]", "- #This Row | item0@1..2", ""},
        {"[ @ ]", "- #This Row | item0@2..3", ""},
        {"[@[Unit Price]]", "- #This Row [Unit Price] | item0@1..2 column@3..13b", ""},
        {"[@[A]:[B]]", "- #This Row [A]:[B] | item0@1..2 first@3..4b last@7..8b", ""},
        {"Table1[Unit Price]", "Table1 [Unit Price] | table@0..6 column@7..17",
         "a bare name with a space"},
        {"Table1[[Unit_Price]]", "Table1 [Unit_Price] | table@0..6 column@8..18b", ""},
        {"Table1[[Q1-2020]]", "Table1 [Q1-2020] | table@0..6 column@8..15b", ""},
        {"T[[a'#b]]", "T [a#b] | table@0..1 column@3..7b", "an escaped #"},
        {"T[[a''b]]", "T [a'b] | table@0..1 column@3..7b", "an escaped apostrophe, bracketed"},
        {"T[a''b]", "T [a'b] | table@0..1 column@2..6", "and bare"},
        {"T[[a']b]]", "T [a]b] | table@0..1 column@3..7b", "an escaped closing bracket"},
        {"T[\xC3\xA4|x]", "T [\xC3\xA4|x] | table@0..1 column@2..6",
         "non-ASCII and | are allowed bare"},
        // As the desktop program writes column names.
        {"Table1[Unit_Price]", "Table1 [Unit_Price] | table@0..6 column@7..17", "_ bare"},
        {"T[c.d]", "T [c.d] | table@0..1 column@2..5", ". bare"},
        {"T[e'[f']]", "T [e[f]] | table@0..1 column@2..8", "escaped brackets bare"},
        {"T[g ]", "T [g ] | table@0..1 column@2..4", "a trailing space kept"},
        {"T[[g ]]", "T [g ] | table@0..1 column@3..5b", ""},
        {"T[[#Headers],[ g]]", "T #Headers [ g] | table@0..1 item0@3..11 column@14..16b", ""},
        {"T[ #Data ]", "T #Data | table@0..1 item0@3..8", "an item between spaces"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump(c.text), c.expected) << c.text << " (" << c.why << ")";
}

TEST(StructuredReference, Refused) {
    // Several texts differ from an accepted one in a single point, which shows where the border
    // lies. [#Headers],[#Data] is accepted but the reverse order is not, and Q1-2020 needs its own
    // brackets although Unit Price does not. When a rule is loosened, the matching line has to
    // move to the accepted table with its expected pieces.
    const Case cases[] = {
        {"Table1", "fail", "no bracket"},
        {"Table1[Qty", "fail", "not closed"},
        {"Table1[Qty]x", "fail", "text after the last bracket"},
        {"[]", "fail", "no table"},
        {"Table1[ ]", "fail", "an empty bare name"},
        {"Table1[[#This  Row]]", "fail", "two spaces"},
        {"Table1[#Foo]", "fail", ""},
        {"Table1[[#Data],[#Headers]]", "fail", "order"},
        {"Table1[[#All],[#Data]]", "fail", ""},
        {"Table1[[#Headers],[#Headers]]", "fail", "duplicate"},
        {"Table1[[#Headers],[#Data],[#Totals]]", "fail", "three items"},
        {"Table1[[A] : [B]]", "fail", "spaces around the range colon"},
        {"Table1[A:B]", "fail", "range ends must be bracketed"},
        {"Table1[[A]:[B]:[C]]", "fail", ""},
        {"Table1[[A],[B]]", "fail", "two columns"},
        {"Table1[[A]:[B],[C]]", "fail", "a column after a range"},
        {"[@A:B]", "fail", ""},
        {"[@[A]:[B]:[C]]", "fail", ""},
        {"[[@Qty]]", "fail", "a stray @"},
        {"[@[Qty]", "fail", "unbalanced inner bracket"},
        {"Table1[Q1-2020]", "fail", ""},
        {"T[[a#b]]", "fail", "an unescaped #"},
        {"T[['x]]", "fail", "an apostrophe that escapes nothing allowed"},
        {"T[[x']]", "fail", "an apostrophe at the end"},
        {"T[[]]", "fail", "an empty bracketed name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump(c.text), c.expected) << c.text << " (" << c.why << ")";
}

TEST(StructuredReference, Helpers) {
    using V = std::vector<std::string_view>;
    // Empty input is one empty part, not an empty list, so callers get at least one element here.
    EXPECT_EQ(split_top_level("", ','), V{""});
    // The comma in [b,c] sits inside brackets and does not split.
    EXPECT_EQ(split_top_level("[a],[b,c],d", ','), (V{"[a]", "[b,c]", "d"}));
    EXPECT_EQ(split_top_level("a',b,c", ','), (V{"a',b", "c"})) << "an escaped separator";
    // Two closing brackets without an opening one would take the depth to -2. Held at zero, it
    // still lets the comma after them split the text.
    EXPECT_EQ(split_top_level("a]],b", ','), (V{"a]]", "b"})) << "depth never below zero";
    // A separator at the end leaves an empty last part, so a range with a missing end can be
    // noticed and is not read as a single name.
    EXPECT_EQ(split_top_level("a:", ':'), (V{"a", ""}));
    EXPECT_EQ(unescape_column_name("a'[b'@"), "a[b@");
    EXPECT_EQ(unescape_column_name(""), std::nullopt);
    // A closing bracket counts as part of a name only with an apostrophe before it, as in
    // T[[a']b]] above.
    EXPECT_EQ(unescape_column_name("a]"), std::nullopt);
    EXPECT_EQ(parse_bare_column_name("Unit Price"), "Unit Price");
    EXPECT_EQ(parse_bare_column_name("a'#b"), "a#b") << "escaped characters are not refused";
    EXPECT_EQ(parse_bare_column_name("a.b_c"), "a.b_c");
    // Characters that a bare name may not contain when unescaped. The accepted space, dot and
    // underscore above mark the other side of the rule.
    for (std::string_view bad : {"a\tb", "a\"b", "a`b", "a!b", "a$b", "a\\b", "a~b", "a{b", "a=b"})
        EXPECT_EQ(parse_bare_column_name(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace gridmint::calculation
