/*
 * Pins what callers can observe of write errors and write limits: kind numbers, codes, messages,
 * the layout of the error text, and the limit keys with their default values. Fixed tables are
 * walked by index and compared with what the library returns, so reordering an enum or a limit
 * field shows up as a mismatch. The limit check ties the two halves together, since exceeding a
 * limit yields a ResourceLimitExceeded error whose detail names the limit key, the actual amount
 * and the allowed one.
 */
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/write_outcome.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

using namespace gridmint::xlsx::write;
using gridmint::base::error_code;
using gridmint::base::error_message;
using gridmint::base::kind_count;

// One expected row per error kind. The number is cast straight to the enum, so a row tests the
// numeric value of a kind and not the name of its enumerator.
struct KindCase {
    std::uint8_t number;
    std::string_view code;
    std::string_view message;
};

// The kind number indexes the code and message tables of the service: order is contract.
constexpr KindCase kind_cases[] = {
    {0, "xlsx.write.io", "failed to write XLSX output"},
    {1, "xlsx.write.invalid_package_plan", "invalid XLSX package write plan"},
    {2, "xlsx.write.source_identity_mismatch",
     "write plan does not belong to the supplied source package"},
    {3, "xlsx.write.stale_semantic_revision",
     "calculation was produced for an older workbook revision"},
    {4, "xlsx.write.incomplete_calculation",
     "calculation is incomplete under the selected write policy"},
    {5, "xlsx.write.unsupported_result_materialization",
     "calculation result cannot be represented by the XLSX writer"},
    {6, "xlsx.write.output_kind_mismatch",
     "output extension or package kind is incompatible with preserved content"},
    {7, "xlsx.write.unsupported_preservation",
     "required package content cannot be preserved safely"},
    {8, "xlsx.write.conflicting_part_operation",
     "multiple write operations target the same package part"},
    {9, "xlsx.write.dangling_relationship",
     "generated package relationship does not resolve to a valid target"},
    {10, "xlsx.write.invalid_generated_xml", "generated XLSX XML is invalid"},
    {11, "xlsx.write.destination_exists", "destination already exists"},
    {12, "xlsx.write.atomic_replace_failed", "atomic destination replacement failed"},
    {13, "xlsx.write.resource_limit_exceeded", "XLSX write resource limit exceeded"},
    {14, "xlsx.write.output_verification_failed", "written XLSX output failed verification"},
};

TEST(XlsxWriteError, KindsAreNumberedWithFixedCodesAndMessages) {
    // Checked first and fatally, because the loop below visits table rows and would not notice a
    // kind that was added without a row.
    ASSERT_EQ(kind_count<XlsxWriteErrorKind>(), std::size(kind_cases));
    // Two kinds sharing one code stop the build here instead of failing at run time.
    static_assert(gridmint::base::codes_are_unique<XlsxWriteErrorKind>());
    for (const auto& c : kind_cases) {
        auto kind = static_cast<XlsxWriteErrorKind>(c.number);
        EXPECT_EQ(error_code(kind), c.code);
        EXPECT_EQ(error_message(kind), c.message);
        // Built from the kind alone, so the text has to equal the bare message.
        XlsxWriteError error(kind);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.text(), c.message) << "no detail, no trailing separator";
    }
}

TEST(XlsxWriteError, TextShowsDetailButNeitherSourceIdNorCause) {
    // An empty detail is still a detail: the separator is written and the text ends in a colon and
    // a space, unlike an error whose detail was not set.
    auto empty_detail = XlsxWriteError(XlsxWriteErrorKind::Io).with_detail("");
    EXPECT_EQ(empty_detail.text(), "failed to write XLSX output: ");

    auto full =
        XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
            .with_detail("reopened canonical workbook does not match the draft semantic model")
            .with_source_id("xl/workbook.xml")
            .with_cause(IoError::from_errno(ENOENT));
    // The text is message, colon, space, detail. The source id and the cause set above stay out of
    // it and are reached through their own accessors.
    EXPECT_EQ(
        full.text(),
        "written XLSX output failed verification: reopened canonical workbook does not match the "
        "draft semantic model");
    EXPECT_EQ(full.source_id(), "xl/workbook.xml");
    // Fatal, because the next line dereferences the typed cause pointer.
    ASSERT_NE(full.cause_as<IoError>(), nullptr);
    EXPECT_EQ(full.cause_as<IoError>()->code, std::errc::no_such_file_or_directory);

    // A setter replaces the earlier value; copies share the cause.
    auto replaced = XlsxWriteError(full).with_detail("second");
    // The setter ran on a copy, so full keeps its long detail while both errors refer to the same
    // cause.
    EXPECT_EQ(replaced.detail(), "second");
    EXPECT_EQ(replaced.cause(), full.cause());
}

TEST(XlsxWriteError, LimitCheckFailsOnlyAboveTheLimit) {
    // The limit is inclusive: 10000 entries of 10000 pass, and 10001 is the first amount refused.
    EXPECT_TRUE(check_write_limit("max_entries", 10000, 10000));
    auto over = check_write_limit("max_entries", 10001, 10000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), XlsxWriteErrorKind::ResourceLimitExceeded);
    EXPECT_EQ(over.error().detail(), "max_entries: 10001 > 10000");
    EXPECT_EQ(over.error().text(),
              "XLSX write resource limit exceeded: max_entries: 10001 > 10000");

    // The largest 64-bit amount has to print as an unsigned decimal; going through a signed type
    // would give -1. The limit of 0 also shows that zero is an ordinary bound here, not a marker
    // for unlimited.
    auto largest =
        check_write_limit("max_output_archive_bytes", std::numeric_limits<std::uint64_t>::max(), 0);
    ASSERT_FALSE(largest);
    EXPECT_EQ(largest.error().detail(), "max_output_archive_bytes: 18446744073709551615 > 0");

    // 2^64 is one more than a 64-bit integer holds. The detail has to print it in full, where
    // cutting it to 64 bits would report 0 > 5.
    gridmint::base::u128 beyond = static_cast<gridmint::base::u128>(1) << 64;
    EXPECT_EQ(limit_detail("max_total_uncompressed_bytes", beyond, 5),
              "max_total_uncompressed_bytes: 18446744073709551616 > 5");
}

TEST(XlsxWriteLimits, KeysAndDefaultsInFieldOrder) {
    struct LimitCase {
        std::string_view key;
        std::uint64_t value;
    };
    // The row order is part of the expectation: row i is compared with the i-th key and the i-th
    // value.
    constexpr LimitCase cases[] = {
        {"max_output_archive_bytes", 1073741824},
        {"max_entries", 10000},
        {"max_entry_uncompressed_bytes", 1073741824},
        {"max_total_uncompressed_bytes", 2147483648},
        {"max_rewritten_xml_bytes", 2147483648},
        {"max_xml_depth", 128},
        {"max_edited_sheets", 1024},
        {"max_edited_cells", 20000000},
        {"max_materialized_formula_cells", 20000000},
        {"max_materialized_spill_cells", 20000000},
        {"reserved_limit_11", 2000000},
        {"reserved_limit_12", 268435456},
        {"max_relationships", 100000},
        {"max_content_types", 100000},
        {"max_temporary_storage_bytes", 2147483648},
        {"max_verification_read_bytes", 1073741824},
        {"max_phonetic_runs_per_cell", 32768},
        {"max_total_phonetic_runs", 2000000},
        {"max_annotated_cells", 2000000},
        {"max_phonetic_text_bytes", 1048576},
        {"max_total_phonetic_text_bytes", 268435456},
    };
    // Adding a limit field without a row here stops the build, which also keeps the index in the
    // loop below within all three sequences.
    static_assert(std::size(cases) == XlsxWriteLimits::field_count);
    const XlsxWriteLimits defaults;
    // The keys belong to the type and the values to an instance, so they come from separate calls
    // and are matched by position alone.
    auto keys = XlsxWriteLimits::keys();
    auto values = defaults.values();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(keys[i], cases[i].key) << i;
        EXPECT_EQ(values[i], cases[i].value) << cases[i].key;
    }
    // Options that nobody has touched demand a complete calculation and refuse to replace an
    // existing destination. Changing either default changes the outcome for callers who set
    // nothing.
    EXPECT_EQ(write_policy_word(XlsxWriteOptions{}.policy), "require_complete");
    EXPECT_EQ(write_policy_word(WritePolicy::InvalidateUnavailable), "invalidate_unavailable");
    EXPECT_FALSE(XlsxWriteOptions{}.replace_existing);
}

}  // namespace
