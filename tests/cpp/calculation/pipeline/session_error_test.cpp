/*
 * Fixes what callers can observe of session errors and limits: codes, messages, the optional
 * detail, and the defaults and validation of the limits. Errors are built directly or come out of
 * a failed limit check, and both kinds are read through the same accessors.
 */
#include "calculation/pipeline/session_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gridmint::calculation::pipeline;
using gridmint::base::error_code;
using gridmint::base::kind_count;

TEST(SessionErrorKind, HasNineteenKindsWithUniqueSessionCodes) {
    EXPECT_EQ(kind_count<SessionErrorKind>(), 19u);
    EXPECT_TRUE(gridmint::base::codes_are_unique<SessionErrorKind>());
    for (std::size_t i = 0; i < kind_count<SessionErrorKind>(); ++i) {
        // The cast relies on the kinds being numbered from 0 without gaps, so the loop reaches 0
        // to 18.
        auto kind = static_cast<SessionErrorKind>(i);
        EXPECT_TRUE(error_code(kind).starts_with("session.")) << i;
        EXPECT_FALSE(gridmint::base::error_message(kind).empty()) << i;
    }
    EXPECT_EQ(error_code(SessionErrorKind::DeltaCursorExpired), "session.delta_cursor_expired");
    // Pins the number as well as the code: a kind inserted before Cancelled would shift it.
    EXPECT_EQ(static_cast<int>(SessionErrorKind::Cancelled), 12);
    EXPECT_EQ(session_error_message(make_session_error(SessionErrorKind::Cancelled)),
              "calculation was cancelled");
    EXPECT_EQ(error_code(SessionErrorKind::TransactionResourceLimitExceeded),
              "session.transaction_resource_limit_exceeded");
}

// An absent detail and an empty one are different states, and two errors of the same kind that
// differ only in this compare unequal.
TEST(SessionError, DetailsArePresentOnlyWhenGivenAndAnEmptyDetailStaysPresent) {
    auto none = make_session_error(SessionErrorKind::EditBatchEmpty);
    EXPECT_FALSE(none.detail().has_value());
    EXPECT_EQ(none.text(), "edit batch must contain at least one operation");
    auto empty = make_session_error(SessionErrorKind::StaleResult, std::string());
    ASSERT_TRUE(empty.detail().has_value());
    EXPECT_NE(none, make_session_error(SessionErrorKind::EditBatchEmpty, std::string()));
}

TEST(SessionLimitCheck, ACountEqualToTheLimitPassesAndOneMoreFailsWithTheDetail) {
    EXPECT_TRUE(check_session_limit(SessionErrorKind::EditBatchLimitExceeded, "operations", 100000,
                                    100000));
    // The detail is made of the name, the count and the limit; text() puts it after the kind's
    // message and a colon.
    auto failed =
        check_session_limit(SessionErrorKind::EditBatchLimitExceeded, "operations", 100001, 100000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SessionErrorKind::EditBatchLimitExceeded);
    EXPECT_EQ(failed.error().detail(), "operations=100001, limit=100000");
    EXPECT_EQ(failed.error().text(),
              "edit batch exceeds the configured operation limit: operations=100001, limit=100000");
    // The largest 64-bit unsigned value must print in full; passing through a signed type would
    // turn it into -1.
    EXPECT_EQ(key_value_detail({{"cursor", 18446744073709551615ull}, {"oldest", 0}}),
              "cursor=18446744073709551615, oldest=0");
}

TEST(SessionLimits, DefaultsInOrderAndZeroIsInvalid) {
    const std::uint64_t defaults[] = {100000, 1000000, 1000000,   256,      100,      2000000,
                                      1000,   1000000, 268435456, 10000000, 10000000, 1000000};
    SessionLimits limits;
    // Stops the test before the loop could index past the end of a shorter table.
    ASSERT_EQ(std::size(session_limit_rows), 12u);
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(limits.*session_limit_rows[i].field, defaults[i]) << i;
    EXPECT_EQ(session_limit_rows[4].name, "max_delta_page");
    EXPECT_TRUE(validate_session_limits(limits));
    // One zero among otherwise default limits is enough to fail, and the error carries no detail
    // to tell which limit it was.
    limits.max_table_materialized_cells = 0;
    auto invalid = validate_session_limits(limits);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code(), "session.limits_invalid");
    EXPECT_FALSE(invalid.error().detail().has_value());
}

}  // namespace
