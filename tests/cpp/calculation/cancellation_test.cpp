/*
 * Checks the cancellation token and the callable checks that poll it. A check reads a given token,
 * reads the one held by a context object, or ignores tokens; once a token is cancelled it stays
 * so.
 */
#include "calculation/cancellation.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using gridmint::calculation::CancellationCheck;
using gridmint::calculation::CancellationToken;
using gridmint::calculation::CancellationTokenRef;

TEST(Cancellation, TokenStartsClearAndStaysSetOnceCancelled) {
    auto token = CancellationToken::create();
    auto check = CancellationCheck::token_flag(*token);
    EXPECT_FALSE(check());
    EXPECT_FALSE(check());
    token->cancel();
    token->cancel();
    EXPECT_TRUE(check());
    EXPECT_TRUE(token->is_cancelled());
}

TEST(Cancellation, NeverIgnoresTheToken) {
    auto token = CancellationToken::create();
    token->cancel();
    EXPECT_FALSE(CancellationCheck::never()());
}

TEST(Cancellation, ContextTokenFlagReadsTheHeldToken) {
    struct Request {
        CancellationTokenRef token = CancellationToken::create();
    } request;
    // The token is cancelled after the check was built, so the check has to read it at each call.
    auto check = CancellationCheck::context_token_flag(request);
    EXPECT_FALSE(check());
    request.token->cancel();
    EXPECT_TRUE(check());
}

TEST(Cancellation, CancelFromAnotherThreadIsSeenWithItsWrites) {
    auto token = CancellationToken::create();
    int published = 0;
    std::thread canceller([&] {
        published = 42;  // written before the cancel, must be visible after the poll
        token->cancel();
    });
    auto check = CancellationCheck::token_flag(*token);
    while (!check()) std::this_thread::yield();
    // `published` is a plain int read before the join: this is free of a data race only if a true
    // check synchronizes with cancel().
    EXPECT_EQ(published, 42);
    canceller.join();
}

}  // namespace
