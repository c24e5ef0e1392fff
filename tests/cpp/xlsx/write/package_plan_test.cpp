// Source package index, package edit plan and the output archive of a patched package.

#include "xlsx/write/package_plan.hpp"
#include "xlsx/write/patched_archive.hpp"
#include "xlsx/write/source_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xlsx/reader/archive_input.hpp"
#include "xlsx/test_zip.hpp"
#include "xlsx/write/zip_test_reader.hpp"

namespace {

using namespace gridmint::xlsx::write;
using gridmint::test::decode_zip;
using gridmint::test::DecodedZip;
using gridmint::test::TestZip;

// Lets a test index a package without the entry size bound getting in the way.
constexpr std::uint64_t no_bound = UINT64_MAX;

// The digest is taken from the same bytes that the source holds. A plan stores this digest, and
// writing compares it, so the two must not drift apart.
PlanSource source_of(const TestZip& zip, DocumentKind kind = DocumentKind::Xlsx) {
    auto shared = zip.shared();
    return PlanSource{shared, gridmint::xlsx::reader::sha256(*shared), kind};
}

// A fatal assertion cannot be used in a function that returns a value, so a decoding failure is
// recorded and an empty archive returned. The comparisons in the caller then fail instead of
// reading a missing result.
DecodedZip decoded(const std::vector<unsigned char>& bytes) {
    auto result = decode_zip(bytes);
    EXPECT_TRUE(result.zip) << result.failure;
    return result.zip ? *result.zip : DecodedZip{};
}

// Empty optionals are compared too: passing nullopt requires the error to have no detail or no
// source id.
void expect_error(const XlsxWriteError& error, std::string_view code,
                  std::optional<std::string> detail, std::optional<std::string> source_id) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.detail(), detail);
    EXPECT_EQ(error.source_id(), source_id);
}

// A package with a directory entry, a stored part, a deflated part and an empty part.
TestZip sample_zip() {
    // Several tests rely on this order, for example that the workbook is entry 2. A method of 0
    // stores the data, and leaving it out deflates it.
    TestZip zip;
    zip.add("xl/", "", 0);
    zip.add("[Content_Types].xml", "<Types/>", 0);
    zip.add("xl/workbook.xml", "<workbook/>");
    zip.add("xl/media/image1.jpeg", std::string(300, '\xFF') + "jpeg");
    zip.add("xl/empty.xml", "", 0);
    return zip;
}

TEST(SourceIndexTest, IndexesFilesByNormalizedName) {
    TestZip zip = sample_zip();
    zip.add("xl/%7Ecustom.xml", "tilde");  // an escaped unreserved byte normalizes to "~"
    auto index = index_source_package(zip.shared(), no_bound);
    ASSERT_TRUE(index) << index.error().text();
    // Directory entries are not parts and must be absent both with and without the trailing slash.
    EXPECT_FALSE(index->parts.contains("xl"));
    EXPECT_FALSE(index->parts.contains("xl/"));

    EXPECT_EQ(read_source_part(*index, "xl/workbook.xml").value(), "<workbook/>");
    EXPECT_EQ(read_source_part(*index, "xl/empty.xml").value(), "");
    EXPECT_EQ(read_source_part(*index, "xl/~custom.xml").value(), "tilde");
    // Part names compare without regard to ASCII case.
    EXPECT_EQ(read_source_part(*index, "XL/Workbook.xml").value(), "<workbook/>");

    // A lookup takes the normalized name and does not normalize what it is asked for. A leading
    // slash, a trailing space or the escaped form %7E therefore misses, even though the archive
    // spelled the entry that way. The error returns the name exactly as asked.
    for (std::string asked :
         {"/xl/workbook.xml", "xl/workbook.xml ", "xl/", "xl", "xl/%7Ecustom.xml"}) {
        auto missing = read_source_part(*index, asked);
        ASSERT_FALSE(missing) << asked;
        expect_error(missing.error(), "xlsx.write.invalid_package_plan",
                     "source package part was not found", asked);
    }
}

// Indexing does not check the contents of parts, so a damaged part stays hidden until it is read
// and leaves its neighbours readable.
TEST(SourceIndexTest, BadPartDataFailsOnlyThatPart) {
    TestZip zip = sample_zip();
    // The data itself is intact and only the recorded checksum is changed, so the mismatch is
    // found when the part is read.
    zip.add("xl/bad_crc.xml", "checked").crc = 1;
    // The entry stores 18 bytes but declares 4, so the real length contradicts the recorded one.
    zip.add("xl/longer.xml", "more than declared", 0).declared_uncompressed = 4;
    zip.add("xl/huge.xml", std::string(64, 'x'));
    // Indexing succeeds with a bound of 32 although the image and huge.xml are larger. The bound
    // is kept with the index and applied when a part is read.
    auto index = index_source_package(zip.shared(), 32);
    ASSERT_TRUE(index);
    for (std::string name : {"xl/bad_crc.xml", "xl/longer.xml"}) {
        auto read = read_source_part(*index, name);
        ASSERT_FALSE(read) << name;
        expect_error(read.error(), "xlsx.write.io", std::nullopt, name);
        // The lower-level failure stays attached as the cause, because the error itself carries no
        // detail text.
        EXPECT_NE(read.error().cause(), nullptr);
    }
    // A part declared past the entry bound is refused before anything is inflated.
    auto huge = read_source_part(*index, "xl/huge.xml");
    ASSERT_FALSE(huge);
    expect_error(huge.error(), "xlsx.write.resource_limit_exceeded",
                 "max_entry_uncompressed_bytes: 64 > 32", "xl/huge.xml");
    EXPECT_EQ(read_source_part(*index, "xl/workbook.xml").value(), "<workbook/>");
}

TEST(SourceIndexTest, RefusesWhatIsNotAPackage) {
    // Three bytes cannot hold even the end record of a ZIP archive, so no index can be built.
    auto not_zip = index_source_package(std::make_shared<const std::vector<unsigned char>>(
                                            std::vector<unsigned char>{'n', 'o', 't'}),
                                        no_bound);
    ASSERT_FALSE(not_zip);
    expect_error(not_zip.error(), "xlsx.write.invalid_package_plan", std::nullopt, std::nullopt);

    // Unlike damaged data, one unacceptable name refuses the whole package, because the index is
    // keyed by part name.
    TestZip bad_name;
    bad_name.add("xl/../escape.xml", "x");
    auto refused = index_source_package(bad_name.shared(), no_bound);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), "xlsx.write.invalid_package_plan", std::nullopt, std::nullopt);
    EXPECT_NE(refused.error().cause(), nullptr);
}

// A plan entry is a variant of copy, replace and add. The generic lambda works for each of them
// because they all have a name.
std::vector<std::string> plan_names(const PackageEditPlan& plan) {
    std::vector<std::string> names;
    for (const PlannedEntry& entry : plan.entries)
        std::visit([&](const auto& e) { names.push_back(e.name); }, entry);
    return names;
}

TEST(PackageEditPlanTest, OrdersCopiesReplacementsAndAdditions) {
    const PlanSource source = source_of(sample_zip());
    // A plan without edits still lists every source entry as a copy, in archive order. Directories
    // are included, with their trailing slash removed from the name.
    auto empty = plan_package_edits(source, {}, {}, {}, XlsxWriteLimits{});
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(plan_names(*empty),
              (std::vector<std::string>{"xl", "[Content_Types].xml", "xl/workbook.xml",
                                        "xl/media/image1.jpeg", "xl/empty.xml"}));
    // The name "xl" no longer shows that this is a directory, so the flag has to carry that fact
    // until the archive is written.
    EXPECT_TRUE(std::get<CopyEntry>(empty->entries[0]).directory);

    // A replacement stays at its source position, the removed part drops out, and additions follow
    // at the end. They are sorted by name as text, so sheet-10 comes before sheet-2 although it
    // was listed second.
    auto plan = plan_package_edits(
        source, {{"xl/workbook.xml", "<workbook new=\"1\"/>"}},
        {{"xl/worksheets/gridmint-sheet-2.xml", "b"}, {"xl/worksheets/gridmint-sheet-10.xml", "a"}},
        {"xl/empty.xml"}, XlsxWriteLimits{});
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan_names(*plan),
              (std::vector<std::string>{
                  "xl", "[Content_Types].xml", "xl/workbook.xml", "xl/media/image1.jpeg",
                  "xl/worksheets/gridmint-sheet-10.xml", "xl/worksheets/gridmint-sheet-2.xml"}));
    // The position is the zero-based index of the entry in the source archive, which ties the
    // replacement to the entry it supersedes.
    EXPECT_EQ(std::get<ReplaceEntry>(plan->entries[2]).position, 2u);
    EXPECT_EQ(plan->source_sha256, source.sha256);
}

// Removing a part does not free its name, so adding the same part in one plan is a conflict. When
// two replacements are unknown, the smaller name is reported, which keeps the error independent of
// the order given.
TEST(PackageEditPlanTest, RefusesConflictsAndUnknownTargets) {
    const PlanSource source = source_of(sample_zip());
    struct Case {
        PartMap replacements;
        PartMap additions;
        PartNameSet removals;
        std::string code;
        std::string detail;
        std::string source_id;
        const char* why;
    } cases[] = {
        {{{"xl/workbook.xml", "x"}},
         {},
         {"xl/workbook.xml"},
         "xlsx.write.conflicting_part_operation",
         "one package part cannot be replaced and removed in the same plan",
         "xl/workbook.xml",
         "replace and remove"},
        {{{"xl/zz.xml", "x"}, {"xl/aa.xml", "x"}},
         {},
         {},
         "xlsx.write.invalid_package_plan",
         "replacement targets an unknown package part",
         "xl/aa.xml",
         "the smaller unknown name"},
        {{{"xl", "x"}},
         {},
         {},
         "xlsx.write.invalid_package_plan",
         "replacement targets an unknown package part",
         "xl",
         "a directory is no part"},
        {{},
         {},
         {"xl"},
         "xlsx.write.invalid_package_plan",
         "removal targets an unknown package part",
         "xl",
         "a directory cannot be removed"},
        {{},
         {{"xl/empty.xml", "x"}},
         {"xl/empty.xml"},
         "xlsx.write.conflicting_part_operation",
         "addition targets an existing package part",
         "xl/empty.xml",
         "remove and add the same part"},
    };
    // Each refusal must match in code, detail and part name, since several cases differ in only
    // one of these.
    for (const Case& c : cases) {
        auto plan =
            plan_package_edits(source, c.replacements, c.additions, c.removals, XlsxWriteLimits{});
        ASSERT_FALSE(plan) << c.why;
        expect_error(plan.error(), c.code, c.detail, c.source_id);
    }
    // The replace-and-remove check comes before the archive is opened.
    PlanSource not_zip{
        std::make_shared<const std::vector<unsigned char>>(), {}, DocumentKind::Xlsx};
    auto early = plan_package_edits(not_zip, {{"a.xml", ""}}, {}, {"a.xml"}, XlsxWriteLimits{});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code(), "xlsx.write.conflicting_part_operation");
}

TEST(PackageEditPlanTest, LimitsCountWhatTheOutputHolds) {
    // The fixture holds three entries and 20 uncompressed bytes in all, and the limits in the
    // cases are set against these numbers.
    TestZip zip;
    zip.add("dir/", "", 0);
    zip.add("a.xml", std::string(10, 'a'));
    zip.add("b.xml", std::string(10, 'b'));
    const PlanSource source = source_of(zip);
    struct Case {
        XlsxWriteLimits limits;
        PartMap replacements;
        PartMap additions;
        PartNameSet removals;
        std::optional<std::string> detail;  // none: passes
        const char* why;
    };
    // Starts from the default limits and changes a single one, so a refusal can come only from the
    // limit under test.
    auto limits = [](auto set) {
        XlsxWriteLimits l;
        set(l);
        return l;
    };
    // A replaced a.xml of 11 bytes plus the copied b.xml of 10 gives 21, over a total of 20.
    // Rewritten bytes add up across replacements and additions: 5 plus 1 gives 6, over 5. In each
    // case a value equal to its limit passes.
    const Case cases[] = {
        {limits([](auto& l) { l.max_entries = 3; }),
         {},
         {},
         {},
         std::nullopt,
         "directories count, equal passes"},
        {limits([](auto& l) { l.max_entries = 3; }),
         {},
         {{"c.xml", ""}},
         {},
         "max_entries: 4 > 3",
         "one addition"},
        {limits([](auto& l) { l.max_entries = 3; }),
         {},
         {{"c.xml", ""}},
         {"b.xml"},
         std::nullopt,
         "a removed entry does not count"},
        {limits([](auto& l) { l.max_total_uncompressed_bytes = 20; }),
         {},
         {},
         {},
         std::nullopt,
         "total equal"},
        {limits([](auto& l) { l.max_total_uncompressed_bytes = 20; }),
         {{"a.xml", std::string(11, 'n')}},
         {},
         {},
         "max_total_uncompressed_bytes: 21 > 20",
         "a replacement counts its new length"},
        {limits([](auto& l) { l.max_rewritten_xml_bytes = 5; }),
         {{"a.xml", "12345"}},
         {},
         {},
         std::nullopt,
         "copies count toward the total only"},
        {limits([](auto& l) { l.max_rewritten_xml_bytes = 5; }),
         {{"a.xml", "12345"}},
         {{"c.xml", "6"}},
         {},
         "max_rewritten_xml_bytes: 6 > 5",
         "new bytes add up"},
        {limits([](auto& l) { l.max_entry_uncompressed_bytes = 9; }),
         {},
         {},
         {},
         "max_entry_uncompressed_bytes: 10 > 9",
         "a copied entry's recorded size"},
    };
    for (const Case& c : cases) {
        auto plan = plan_package_edits(source, c.replacements, c.additions, c.removals, c.limits);
        if (!c.detail) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful plan.
            EXPECT_TRUE(plan) << c.why << ": " << plan.error().text();
            continue;
        }
        ASSERT_FALSE(plan) << c.why;
        // No part is named, even when a single entry exceeds its size, because these limits are
        // reported for the plan as a whole.
        expect_error(plan.error(), "xlsx.write.resource_limit_exceeded", c.detail, std::nullopt);
    }
}

TEST(PackageEditPlanTest, RecheckRefusesDuplicatePositionsAndNames) {
    // The plan is assembled by hand to give the final check combinations of entries that clash
    // with each other.
    PackageEditPlan plan;
    plan.entries.emplace_back(CopyEntry{0, "a.xml", false, 1});
    // The names differ, so the shared source position 0 is the only clash. Letting it through
    // would use one source entry twice.
    plan.entries.emplace_back(ReplaceEntry{0, "b.xml", "x"});
    auto position = check_package_limits(plan);
    ASSERT_FALSE(position);
    expect_error(position.error(), "xlsx.write.invalid_package_plan",
                 "duplicate original ZIP entry index", std::nullopt);
    // An added entry has no source position, so the position check now passes and the repeated
    // name is what remains to be found.
    plan.entries[1] = AddEntry{"a.xml", "x"};
    auto name = check_package_limits(plan);
    ASSERT_FALSE(name);
    expect_error(name.error(), "xlsx.write.conflicting_part_operation",
                 "duplicate package part operation", "a.xml");
}

TEST(OutputArchiveTest, CopiesUntouchedEntriesAndRewritesTheRest) {
    TestZip zip = sample_zip();
    zip.comment("source comment");
    // The date packs the year since 1980, the month and the day into 7, 4 and 5 bits, so 46 stands
    // for 2026.
    zip.add("xl/dated.xml", "dated", 0).date = (46 << 9) | (3 << 5) | 14;  // 2026-03-14
    // Month 0 fits the field but is not a calendar month. This entry is copied, while the one with
    // the bad hour below is replaced, so both paths meet a malformed timestamp.
    zip.add("xl/bad_month.xml", "bad", 0).date = (46 << 9) | (0 << 5) | 14;
    auto& hour24 = zip.add("xl/bad_hour.xml", "<bad/>");
    // The hour field has five bits and can hold 24, although valid hours end at 23. The date set
    // next is valid, so the time alone makes this timestamp malformed.
    hour24.time = 24 << 11;
    hour24.date = (46 << 9) | (3 << 5) | 14;
    const PlanSource source = source_of(zip);
    const DecodedZip before = decoded(*source.archive);

    // Combines all operations in one plan: replacing stored and deflated parts, adding one,
    // removing one and copying the rest.
    auto plan = plan_package_edits(source,
                                   {{"[Content_Types].xml", "<Types new=\"1\"/>"},
                                    {"xl/workbook.xml", "<workbook new=\"1\"/>"},
                                    {"xl/bad_hour.xml", "<rewritten/>"}},
                                   {{"xl/worksheets/gridmint-sheet-2.xml", "<worksheet/>"}},
                                   {"xl/empty.xml"}, XlsxWriteLimits{});
    ASSERT_TRUE(plan) << plan.error().text();
    auto output = write_output_archive(*plan, source);
    ASSERT_TRUE(output) << output.error().text();
    // Writing the same plan twice must give identical bytes, so nothing that varies between runs,
    // such as the current time, may enter the output.
    auto again = write_output_archive(*plan, source);
    ASSERT_TRUE(again);
    EXPECT_EQ(*output, *again);

    const DecodedZip after = decoded(*output);
    EXPECT_EQ(after.comment, "source comment");
    std::vector<std::string> names;
    for (const auto& entry : after.entries) names.push_back(entry.name);
    // The directory has its trailing slash back, the removed part is gone, and the added part
    // comes last.
    EXPECT_EQ(names,
              (std::vector<std::string>{"xl/", "[Content_Types].xml", "xl/workbook.xml",
                                        "xl/media/image1.jpeg", "xl/dated.xml", "xl/bad_month.xml",
                                        "xl/bad_hour.xml", "xl/worksheets/gridmint-sheet-2.xml"}));
    // A missing entry is recorded as a failure and an empty entry is returned, so the remaining
    // checks still run and report their own mismatches.
    auto find = [](const DecodedZip& z, std::string_view name) {
        for (const auto& entry : z.entries)
            if (entry.name == name) return entry;
        ADD_FAILURE() << name;
        return gridmint::test::DecodedZipEntry{};
    };
    // A deflated image is copied in its compressed form.
    EXPECT_EQ(find(after, "xl/media/image1.jpeg").compressed,
              find(before, "xl/media/image1.jpeg").compressed);
    // Method 8 is deflate. Together with the identical compressed bytes it shows that the image
    // was not inflated and compressed again.
    EXPECT_EQ(find(after, "xl/media/image1.jpeg").method, 8);
    // Replaced parts are deflated whatever their source's method (the content types were
    // stored); an added part is deflated too and dated 1980-01-01.
    EXPECT_EQ(find(before, "[Content_Types].xml").method, 0);
    EXPECT_EQ(find(after, "[Content_Types].xml").method, 8);
    EXPECT_EQ(find(after, "[Content_Types].xml").data, "<Types new=\"1\"/>");
    EXPECT_EQ(find(after, "xl/workbook.xml").method, 8);
    EXPECT_EQ(find(after, "xl/workbook.xml").data, "<workbook new=\"1\"/>");
    const auto added = find(after, "xl/worksheets/gridmint-sheet-2.xml");
    EXPECT_EQ(added.method, 8);
    EXPECT_EQ(added.data, "<worksheet/>");
    // 0x21 is 33, which is year offset 0, month 1 shifted left by 5 bits, and day 1.
    EXPECT_EQ(added.date, 0x21);
    EXPECT_EQ(added.time, 0);
    // The upper 16 bits of the external attributes carry the Unix mode, here a regular file that
    // its owner can write and everyone can read.
    EXPECT_EQ(added.external_attributes >> 16, 0100644u);
    // Well-formed dates stay; malformed ones become 1980-01-01 00:00:00, copied or replaced.
    EXPECT_EQ(find(after, "xl/dated.xml").date, (46 << 9) | (3 << 5) | 14);
    // One entry is copied and the other replaced, and both must have date and time reset together,
    // even where only one of the two was malformed.
    for (std::string name : {"xl/bad_month.xml", "xl/bad_hour.xml"}) {
        EXPECT_EQ(find(after, name).date, 0x21) << name;
        EXPECT_EQ(find(after, name).time, 0) << name;
    }
}

TEST(OutputArchiveTest, RefusesAForeignPlanAndUnwritableEntries) {
    const PlanSource source = source_of(sample_zip());
    auto plan = plan_package_edits(source, {}, {}, {}, XlsxWriteLimits{});
    ASSERT_TRUE(plan);

    // Flipping one bit guarantees a digest different from the one in the plan, whatever the
    // original byte was. Positions in a plan mean nothing for another archive, so the mismatch
    // must stop the write.
    PlanSource foreign = source;
    foreign.archive =
        std::make_shared<const std::vector<unsigned char>>(std::vector<unsigned char>{'x'});
    foreign.sha256[0] ^= 1;
    auto identity = write_output_archive(*plan, foreign);
    ASSERT_FALSE(identity);
    expect_error(identity.error(), "xlsx.write.source_identity_mismatch", std::nullopt,
                 std::nullopt);

    // The archive and its digest still match the plan, so this refusal rests on the document kind
    // alone.
    PlanSource macro = source;
    macro.kind = DocumentKind::Xlsm;
    auto kind = write_output_archive(*plan, macro);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().code(), "xlsx.write.output_kind_mismatch");

    // The ZIP format stores the comment length in 16 bits, so 65535 is the largest value. One byte
    // more is refused, and removing that byte makes the same plan writable.
    PackageEditPlan long_comment = *plan;
    long_comment.archive_comment.assign(65536, 'c');
    auto comment = write_output_archive(long_comment, source);
    ASSERT_FALSE(comment);
    expect_error(comment.error(), "xlsx.write.io", "ZIP archive comment exceeds 65535 bytes",
                 std::nullopt);
    long_comment.archive_comment.pop_back();
    EXPECT_TRUE(write_output_archive(long_comment, source));

    // An entry of another method cannot be copied, nor replaced.
    TestZip other = sample_zip();
    // The last argument gives the entry a compression method other than stored or deflated.
    other.add("xl/bzip.bin", "opaque", 12);
    const PlanSource other_source = source_of(other);
    // The first pass copies the entry and the second replaces it. Supplying new content does not
    // get past the unsupported method of the source entry.
    for (bool replace : {false, true}) {
        PartMap replacements;
        if (replace) replacements.emplace("xl/bzip.bin", "new");
        auto other_plan = plan_package_edits(other_source, replacements, {}, {}, XlsxWriteLimits{});
        // Planning succeeds in both passes. The method is refused only on writing, so a valid plan
        // is no promise that the archive can be written.
        ASSERT_TRUE(other_plan);
        auto written = write_output_archive(*other_plan, other_source);
        ASSERT_FALSE(written);
        expect_error(written.error(), "xlsx.write.invalid_package_plan", std::nullopt,
                     "xl/bzip.bin");
    }
}

TEST(OutputArchiveTest, AppliesBothOutputLimitsToTheFinishedLength) {
    // With no entries, the output consists of the archive's closing record and its one-byte
    // comment.
    TestZip zip;
    const PlanSource source = source_of(zip.comment("c"));
    auto plan = plan_package_edits(source, {}, {}, {}, XlsxWriteLimits{});
    ASSERT_TRUE(plan);
    auto output = write_output_archive(*plan, source);
    ASSERT_TRUE(output);
    EXPECT_TRUE(decoded(*output).entries.empty());
    // The first write measures the finished length, so the limits below can be set exactly at the
    // boundary and one byte under it.
    const std::uint64_t length = output->size();

    // The limits travel inside the plan, so changing them here affects the next write without
    // planning again. Both equal the finished length, which must pass.
    plan->limits.max_output_archive_bytes = length;
    plan->limits.max_temporary_storage_bytes = length;
    EXPECT_TRUE(write_output_archive(*plan, source));
    plan->limits.max_output_archive_bytes = length - 1;
    auto over = write_output_archive(*plan, source);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().detail(), limit_detail("max_output_archive_bytes", length, length - 1));
    // Lifts the first limit so that only the temporary storage limit can refuse the write.
    plan->limits.max_output_archive_bytes = UINT64_MAX;
    plan->limits.max_temporary_storage_bytes = length - 1;
    auto temporary = write_output_archive(*plan, source);
    ASSERT_FALSE(temporary);
    EXPECT_EQ(temporary.error().detail(),
              limit_detail("max_temporary_storage_bytes", length, length - 1));
}

}  // namespace
