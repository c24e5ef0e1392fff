#include "base/propagate.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

enum class Narrow { First, Second };

// An error type of a caller that wraps the callee's; built implicitly from it, as the
// layers' error types are from the errors they carry.
struct Wide {
    Wide(Narrow from) : cause(from) {}
    Narrow cause;
};

std::expected<void, Narrow> step(std::vector<int>& trace, int id, bool ok) {
    trace.push_back(id);
    if (!ok) return std::unexpected(id == 1 ? Narrow::First : Narrow::Second);
    return {};
}

std::expected<int, Wide> two_steps(std::vector<int>& trace, bool first_ok, bool second_ok) {
    GRIDMINT_TRY(step(trace, 1, first_ok));
    GRIDMINT_TRY(step(trace, 2, second_ok));
    return 7;
}

TEST(Propagate, ReturnsTheFirstErrorAsTheCallersErrorTypeAndStopsThere) {
    struct Case {
        bool first_ok, second_ok;
        std::vector<int> trace;
        std::optional<Narrow> error;
    };
    const Case cases[] = {
        {true, true, {1, 2}, std::nullopt},
        {false, true, {1}, Narrow::First},  // the second step is never evaluated
        {true, false, {1, 2}, Narrow::Second},
        {false, false, {1}, Narrow::First},
    };
    for (const Case& c : cases) {
        std::vector<int> trace;
        const auto result = two_steps(trace, c.first_ok, c.second_ok);
        EXPECT_EQ(trace, c.trace);
        ASSERT_EQ(result.has_value(), !c.error.has_value());
        if (result)
            EXPECT_EQ(*result, 7);
        else
            EXPECT_EQ(result.error().cause, *c.error);
    }
}

// A move-only error can only travel by being moved out of the callee's result, and a
// move-only value can only be taken from a binding that is a non-const local.
using Owned = std::unique_ptr<std::string>;

std::expected<Owned, Owned> owned(bool ok) {
    if (!ok) return std::unexpected(std::make_unique<std::string>("broken"));
    return std::make_unique<std::string>("text");
}

std::expected<std::string, Owned> taken_text(bool ok) {
    GRIDMINT_TRY_BIND(value, owned(ok));
    Owned taken = std::move(*value);
    if (*value != nullptr) return std::string("not moved");
    return *taken;
}

TEST(Propagate, BindsTheValueAsALocalAndMovesAMoveOnlyErrorOut) {
    const auto good = taken_text(true);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "text");
    const auto bad = taken_text(false);
    ASSERT_FALSE(bad.has_value());
    ASSERT_NE(bad.error(), nullptr);
    EXPECT_EQ(*bad.error(), "broken");
}

// The check is one statement: as the body of an `if` without braces, an `else` after it
// still belongs to that `if`, and as a loop body it runs each round.
std::expected<void, Narrow> fails_if(bool fail, Narrow error) {
    if (fail) return std::unexpected(error);
    return {};
}

std::expected<int, Narrow> guarded(bool check, bool check_fails, int failing_round) {
    int rounds = 0;
    for (; rounds < 3; ++rounds) GRIDMINT_TRY(fails_if(rounds == failing_round, Narrow::Second));
    if (check)
        GRIDMINT_TRY(fails_if(check_fails, Narrow::First));
    else
        return -1;
    return rounds;
}

TEST(Propagate, StandsAsTheBodyOfAnIfOrALoop) {
    struct Case {
        bool check, check_fails;
        int failing_round;
        std::expected<int, Narrow> result;
    };
    const Case cases[] = {
        {true, false, -1, 3},
        {true, true, -1, std::unexpected(Narrow::First)},
        {false, false, -1, -1},
        {false, true, -1, -1},  // the else branch: the check is not evaluated
        {true, false, 1, std::unexpected(Narrow::Second)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(guarded(c.check, c.check_fails, c.failing_round), c.result)
            << c.check << c.check_fails << c.failing_round;
}

}  // namespace
