/*
 * Generates a two-entry error enum from an X-macro list and checks what the list yields: names,
 * codes and messages by enumerator, and the text of a DetailedError.
 */
#include "base/error_kinds.hpp"

#include <gtest/gtest.h>

namespace sample {
#define SAMPLE_ERRORS(X)                                   \
    X(First, "sample.first", "the first thing went wrong") \
    X(SecondKind, "sample.second_kind", "the second thing went wrong")
GRIDMINT_ERROR_KINDS(SampleError, SAMPLE_ERRORS)
}  // namespace sample

namespace {

using gridmint::base::DetailedError;
using sample::SampleError;

TEST(ErrorKinds, TableFollowsEnumOrder) {
    // Count and uniqueness are constant expressions, so a repeated code in the list stops the
    // build.
    static_assert(gridmint::base::kind_count<SampleError>() == 2);
    static_assert(gridmint::base::codes_are_unique<SampleError>());
    EXPECT_EQ(gridmint::base::kind_name(SampleError::SecondKind), "SecondKind");
    EXPECT_EQ(gridmint::base::error_code(SampleError::SecondKind), "sample.second_kind");
    EXPECT_EQ(gridmint::base::error_message(SampleError::First), "the first thing went wrong");
}

TEST(ErrorKinds, DetailedErrorTextForm) {
    DetailedError<SampleError> bare(SampleError::First);
    // The detail follows the message after a colon and a space; without one the message stands
    // alone.
    DetailedError<SampleError> detailed(SampleError::SecondKind, std::string("limit 3, got 4"));
    EXPECT_EQ(bare.text(), "the first thing went wrong");
    EXPECT_EQ(detailed.text(), "the second thing went wrong: limit 3, got 4");
    EXPECT_EQ(detailed.code(), "sample.second_kind");
    EXPECT_FALSE(bare.detail().has_value());
}

}  // namespace
