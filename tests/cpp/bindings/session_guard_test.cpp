/*
 * Exercises a handle that owns a session and the guard that gives locked access to it, with a fake
 * session whose two hooks only count calls. The cases take the handle through its states: open,
 * busy, poisoned by an exception under the lock, and closed. A closed handle answers Closed even
 * if it was poisoned before.
 */
#include "bindings/common/session_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace gridmint::bindings::common {
namespace {

struct Counters {
    int cancelled = 0;
    int closed = 0;
};

// A session record that only counts what closing does to it.
struct FakeState {
    // Points at counters owned by the test, which must outlive the handle, so the counts can be
    // read after the session is gone.
    Counters* counters;
    int value = 0;
};
// The handle's template code finds this hook and close_session by argument-dependent lookup, so
// both must stay in FakeState's namespace.
void cancel_active_calculation(FakeState& state) {
    ++state.counters->cancelled;
}
void close_session(FakeState& state) {
    ++state.counters->closed;
}

using Handle = SessionHandle<FakeState>;
using Guard = SessionGuard<FakeState>;

TEST(SessionGuard, LockGivesTheSessionUntilClose) {
    Counters counters;
    Handle handle(FakeState{&counters});
    {
        auto guard = Guard::try_lock(handle);
        ASSERT_TRUE(guard);
        (*guard)->value = 7;
    }
    // This guard is a temporary that ends with the statement, so no lock is held when the handle
    // is closed next.
    EXPECT_EQ((*Guard::lock(handle))->value, 7);
    handle.close();
    EXPECT_TRUE(handle.is_closed());
    EXPECT_EQ(counters.cancelled, 1);
    EXPECT_EQ(counters.closed, 1);
    EXPECT_EQ(Guard::try_lock(handle).error(), GuardRefusal::Closed);
    EXPECT_EQ(Guard::lock(handle).error(), GuardRefusal::Closed);
    EXPECT_EQ(handle.begin_operation().error(), GuardRefusal::Closed);
    // A second close finds no session and changes nothing.
    handle.close();
    EXPECT_EQ(counters.closed, 1);
}

TEST(SessionGuard, TryLockRefusesABusySessionAtOnce) {
    Counters counters;
    Handle handle(FakeState{&counters});
    auto held = Guard::lock(handle);
    ASSERT_TRUE(held);
    std::optional<GuardRefusal> refusal;
    // `held` keeps the lock until the test ends, so the join can return only if the attempt did
    // not wait.
    std::thread other([&] { refusal = Guard::try_lock(handle).error(); });
    other.join();
    EXPECT_EQ(refusal, GuardRefusal::Unavailable);
}

TEST(SessionGuard, AFailureUnderTheLockPoisonsItUntilClose) {
    Counters counters;
    Handle handle(FakeState{&counters});
    try {
        auto guard = Guard::lock(handle);
        // Unwinding from this throw destroys the guard, which poisons the lock; a normal release
        // leaves it usable.
        throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Guard::try_lock(handle).error(), GuardRefusal::Unavailable);
    EXPECT_EQ(Guard::lock(handle).error(), GuardRefusal::Unavailable);
    // Closing still works and closes the session.
    handle.close();
    EXPECT_EQ(counters.closed, 1);
    EXPECT_EQ(Guard::lock(handle).error(), GuardRefusal::Closed);
}

TEST(SessionGuard, CloseCancelsRegisteredOperationsWhichStillEnd) {
    Counters counters;
    Handle handle(FakeState{&counters});
    auto first = handle.begin_operation();
    auto second = handle.begin_operation();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(handle.registered_operations(), 2u);
    handle.end_operation(*first);
    EXPECT_EQ(handle.registered_operations(), 1u);
    EXPECT_FALSE(second->token->is_cancelled());
    handle.close();
    EXPECT_TRUE(second->token->is_cancelled());
    // The first operation was already unregistered when the handle closed, so its token stays
    // clear.
    EXPECT_FALSE(first->token->is_cancelled());
    // The cancelled operation's token is still removed when it ends.
    handle.end_operation(*second);
    EXPECT_EQ(handle.registered_operations(), 0u);
}

TEST(SessionGuard, ReleasingAnOpenHandleClosesItsSession) {
    Counters counters;
    { Handle handle(FakeState{&counters}); }
    EXPECT_EQ(counters.closed, 1);
    EXPECT_EQ(counters.cancelled, 0);
}

}  // namespace
}  // namespace gridmint::bindings::common
