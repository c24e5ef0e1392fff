/*
 * Exercises how phonetic runs and properties get from XML attributes into a finished item. A
 * PendingPhonetics gathers the state: a run is begun from attributes, receives its text in pieces
 * and is then finished, after which it stands in the pending list. Finishing the item checks those
 * runs against the base text and adds them to counters shared between items. Run positions count
 * UTF-16 units, while the text limits count bytes. The tests either parse one element to get
 * attributes or fill the pending state by hand to reach a single check.
 */
#include "xlsx/reader/phonetic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gridmint::xlsx::reader {
namespace {

using ModelKind = workbook::WorkbookModelErrorKind;

// The part name set here is the one RunSteps expects back as the source id of each error. Limits
// are the defaults unless a test passes its own.
PartReadContext context(XlsxReadLimits limits = {}) {
    return PartReadContext{"xl/sharedStrings.xml", 0, limits,
                           XlsxReadErrorKind::InvalidSharedStrings};
}

// The attributes of a single element written as XML.
struct Element {
    explicit Element(std::string xml)
        : xml_(std::move(xml)), parser_(xml_, context().parser_options()) {
        // The parser has to be moved onto the element before its attributes can be read. EXPECT is
        // used because the fatal ASSERT macros return from the function, which a constructor does
        // not allow.
        EXPECT_TRUE(parser_.next());
        EXPECT_TRUE(read_element_attributes(parser_, context(), attributes));
    }
    // Members are initialised in declaration order, so xml_ must stay above parser_, which is
    // constructed from it.
    std::string xml_;
    package::XmlPullParser parser_;
    AttributeList attributes;
};

// Each run gets the same text "x", since the callers vary only the positions. A span is half-open:
// {0, 1} and {1, 2} touch without overlapping.
std::vector<PhoneticRun> runs(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> spans) {
    std::vector<PhoneticRun> out;
    for (auto [start, end] : spans) out.push_back(PhoneticRun{"x", start, end});
    return out;
}

TEST(Phonetic, RunsAgainstTheBaseText) {
    const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    struct Case {
        const char* name;
        std::string base;
        std::vector<PhoneticRun> runs;
        // A value means the runs are accepted and tells whether overlap is reported; overlap by
        // itself is not an error.
        std::optional<bool> overlap;  // none: refused
        std::optional<ModelKind> error;
        std::uint64_t field = 0;  // the error's first number
    };
    // In "a" + astral the pair occupies units 1 and 2, so a run ending at 2 cuts it, and the error
    // carries that 2. In astral + "b" the letter is unit 2, so {2, 3} is valid. The descending
    // runs {2, 3} and {0, 1} share no character, yet they are reported as overlapping, so the
    // answer depends on the order of the runs too.
    const Case cases[] = {
        {"whole astral character", astral, runs({{0, 2}}), false, std::nullopt},
        {"start inside a surrogate pair", astral, runs({{1, 2}}), std::nullopt,
         ModelKind::PhoneticRangeSplitsSurrogate, 1},
        {"end inside a surrogate pair", "a" + astral, runs({{0, 2}}), std::nullopt,
         ModelKind::PhoneticRangeSplitsSurrogate, 2},
        {"end past the text", astral, runs({{0, 3}}), std::nullopt,
         ModelKind::PhoneticRangeOutOfBounds, 3},
        {"overlapping", "abc", runs({{0, 2}, {1, 3}}), true, std::nullopt},
        {"descending", "abc", runs({{2, 3}, {0, 1}}), true, std::nullopt},
        {"touching", "abc", runs({{0, 1}, {1, 2}}), false, std::nullopt},
        {"after an astral character", astral + "b", runs({{2, 3}}), false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = validate_phonetic_runs(c.base, c.runs);
        if (c.overlap) {
            // The fatal check must come first, because the next line dereferences the result.
            ASSERT_TRUE(result) << c.name << ": " << result.error().text();
            EXPECT_EQ(*result, *c.overlap) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), *c.error) << c.name;
            EXPECT_EQ(result.error().number(std::size_t{0}), c.field) << c.name;
        }
    }
}

TEST(Phonetic, RunSteps) {
    struct Case {
        const char* name;
        std::string rph;
        std::string text;
        XlsxReadErrorKind kind;
        std::optional<ModelKind> cause;
    };
    // A range with sb=2 and eb=1 is refused with the same cause as 0 to 0, so "empty" covers any
    // end that is not above its start. The missing attribute is the one case with no model error
    // as its cause.
    const Case cases[] = {
        {"empty range", "<rPh sb=\"0\" eb=\"0\"/>", "a", XlsxReadErrorKind::InvalidPhoneticMetadata,
         ModelKind::PhoneticRangeEmpty},
        {"descending range", "<rPh sb=\"2\" eb=\"1\"/>", "a",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ModelKind::PhoneticRangeEmpty},
        {"missing eb", "<rPh sb=\"0\"/>", "a", XlsxReadErrorKind::InvalidPhoneticMetadata,
         std::nullopt},
        {"empty text", "<rPh sb=\"0\" eb=\"1\"/>", "", XlsxReadErrorKind::InvalidPhoneticMetadata,
         ModelKind::PhoneticTextEmpty},
        {"U+FFFE", "<rPh sb=\"0\" eb=\"1\"/>", "a\xEF\xBF\xBE",
         XlsxReadErrorKind::InvalidPhoneticMetadata, ModelKind::PhoneticTextInvalidCharacter},
    };
    for (const Case& c : cases) {
        Element element(c.rph);
        PendingPhonetics pending;
        // Each later step runs only if the one before succeeded, so a case may be refused at any
        // of the three. The table states the error but not the step that raises it.
        auto result = begin_phonetic_run(pending, element.attributes, context());
        if (result) result = append_phonetic_text(pending, c.text, context());
        if (result) result = finish_phonetic_run(pending, context());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_EQ(result.error().source_id(), "xl/sharedStrings.xml") << c.name;
        const auto* cause = result.error().cause_as<workbook::WorkbookModelError>();
        EXPECT_EQ(cause ? std::optional(cause->kind()) : std::nullopt, c.cause) << c.name;
        if (c.cause == ModelKind::PhoneticTextInvalidCharacter) {
            // The text is "a" followed by the refused character, so this shows that the error
            // names the offending character and not the first one.
            EXPECT_EQ(cause->character(), U'\uFFFE');
        }
    }
    // Tabs and line feeds are characters of XML.
    Element element("<rPh sb=\"0\" eb=\"1\"/>");
    PendingPhonetics pending;
    ASSERT_TRUE(begin_phonetic_run(pending, element.attributes, context()));
    ASSERT_TRUE(append_phonetic_text(pending, "a\tb\n", context()));
    ASSERT_TRUE(finish_phonetic_run(pending, context()));
    EXPECT_EQ(pending.runs, (std::vector<PhoneticRun>{{"a\tb\n", 0, 1}}));
    // A run may not begin inside another.
    ASSERT_TRUE(begin_phonetic_run(pending, element.attributes, context()));
    // The preceding begin succeeded although pending already held a finished run; this one fails
    // because that new run is still open. Nesting is reported with the same kind as exceeding the
    // run count.
    auto nested = begin_phonetic_run(pending, element.attributes, context());
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind(), XlsxReadErrorKind::TooManyPhoneticRuns);
}

TEST(Phonetic, TextAndRunLimits) {
    XlsxReadLimits limits;
    limits.max_phonetic_text_bytes = 4;
    limits.max_phonetic_runs_per_cell = 2;
    Element element("<rPh sb=\"0\" eb=\"1\"/>");
    PendingPhonetics pending;
    ASSERT_TRUE(begin_phonetic_run(pending, element.attributes, context(limits)));
    ASSERT_TRUE(append_phonetic_text(pending, "ab", context(limits)));
    ASSERT_TRUE(append_phonetic_text(pending, "cd", context(limits)));  // exactly the limit
    // "ab" and "cd" fill the 4 bytes, so "e" would be the fifth. The refusal leaves the run
    // usable, as finishing it still succeeds below.
    auto over = append_phonetic_text(pending, "e", context(limits));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), XlsxReadErrorKind::PhoneticTextTooLarge);
    ASSERT_TRUE(finish_phonetic_run(pending, context(limits)));
    ASSERT_TRUE(begin_phonetic_run(pending, element.attributes, context(limits)));
    // The first run used up all 4 bytes, yet this text is accepted, so the byte limit starts
    // afresh with each run.
    ASSERT_TRUE(append_phonetic_text(pending, "x", context(limits)));
    ASSERT_TRUE(finish_phonetic_run(pending, context(limits)));
    // The per-cell limit of 2 is applied when a run begins, before it has any text.
    auto third = begin_phonetic_run(pending, element.attributes, context(limits));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind(), XlsxReadErrorKind::TooManyPhoneticRuns);

    // Workbook totals add up over items.
    XlsxReadLimits totals;
    totals.max_total_phonetic_runs = 3;
    totals.max_total_phonetic_text_bytes = 6;
    PhoneticCounters counters;
    // Runs are put in directly, which skips the checks made while a run is built, such as the one
    // for empty text. The runs of one item all cover 0 to 1, so item(2, "ab") also shows that
    // overlapping runs do not fail an item.
    auto item = [&](std::size_t count, std::string text) {
        PendingPhonetics p;
        for (std::size_t i = 0; i < count; ++i) p.runs.push_back(PhoneticRun{text, 0, 1});
        return finish_phonetic_item(std::move(p), "base", counters, context(totals));
    };
    ASSERT_TRUE(item(2, "ab"));
    ASSERT_TRUE(item(1, "cd"));  // 3 runs, 6 bytes: both totals at their limits
    // Empty text keeps the byte total at 6, so only the fourth run can cause the refusal.
    auto runs_over = item(1, "");
    ASSERT_FALSE(runs_over);
    EXPECT_EQ(runs_over.error().kind(), XlsxReadErrorKind::TooManyPhoneticRuns);
    counters = {};
    ASSERT_TRUE(item(1, "abcdef"));
    // This would be run 2 of 3 but byte 7 of 6, so only the byte total is exceeded.
    auto bytes_over = item(1, "g");
    ASSERT_FALSE(bytes_over);
    EXPECT_EQ(bytes_over.error().kind(), XlsxReadErrorKind::TotalPhoneticTextTooLarge);
}

TEST(Phonetic, PropertiesAndItems) {
    // With 2 passed as the second argument, fontId 5 is kept in the first field while the second
    // falls to 0; fontId 1 below gives 1 in both.
    Element font_five("<phoneticPr fontId=\"5\"/>");
    auto properties = read_phonetic_properties(font_five.attributes, 2, context());
    ASSERT_TRUE(properties);
    EXPECT_EQ(*properties, (PhoneticProperties{5, 0, std::nullopt, std::nullopt}));
    Element full("<phoneticPr fontId=\"1\" type=\"Hiragana\" alignment=\"distributed\"/>");
    properties = read_phonetic_properties(full.attributes, 2, context());
    ASSERT_TRUE(properties);
    EXPECT_EQ(*properties,
              (PhoneticProperties{1, 1, PhoneticType::Hiragana, PhoneticAlignment::Distributed}));
    // Type names are case-sensitive, and the refused value is returned as the error's detail.
    Element lower("<phoneticPr fontId=\"1\" type=\"hiragana\"/>");
    auto refused = read_phonetic_properties(lower.attributes, 2, context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "hiragana");
    Element no_font("<phoneticPr/>");
    EXPECT_FALSE(read_phonetic_properties(no_font.attributes, 2, context()));

    // Properties alone make an annotation without runs; a second set is refused.
    PendingPhonetics pending;
    ASSERT_TRUE(begin_phonetic_properties(pending, font_five.attributes, 2, context()));
    EXPECT_FALSE(begin_phonetic_properties(pending, font_five.attributes, 2, context()));
    PhoneticCounters counters;
    auto finished = finish_phonetic_item(std::move(pending), "", counters, context());
    ASSERT_TRUE(finished);
    ASSERT_TRUE(finished->has_value());
    EXPECT_TRUE((*finished)->annotation->runs.empty());
    EXPECT_EQ((*finished)->annotation->properties->font_id, 5u);
    // Nothing phonetic: no annotation and no counting.
    auto none = finish_phonetic_item(PendingPhonetics{}, "abc", counters, context());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The same counters also went through the item that had only properties, so that item added no
    // run either.
    EXPECT_EQ(counters.runs, 0u);
    // A run left open, or one beyond the text, fails the item.
    PendingPhonetics open;
    // Setting run by hand stands for a run that was begun but never finished.
    open.run = PhoneticRun{"a", 0, 1};
    EXPECT_FALSE(finish_phonetic_item(std::move(open), "abc", counters, context()));
    PendingPhonetics beyond;
    beyond.runs.push_back(PhoneticRun{"a", 0, 4});
    auto out = finish_phonetic_item(std::move(beyond), "abc", counters, context());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().cause_as<workbook::WorkbookModelError>()->kind(),
              ModelKind::PhoneticRangeOutOfBounds);
}

}  // namespace
}  // namespace gridmint::xlsx::reader
