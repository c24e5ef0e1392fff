#pragma once

// Early return of an error held in an expected value. The error is moved into the
// `std::unexpected` the enclosing function returns, so it becomes that function's error type
// through the usual converting constructor of `std::expected`; a function that changes the
// error (adds a cause, maps it to another kind) spells its return out instead. Both macros
// take the expression as the trailing arguments so that commas inside it need no parentheses.

#include <expected>
#include <utility>

// Evaluates the expression (an expected of any value type, `void` included) and returns its
// error from the enclosing function when it holds one. The expansion is a single statement,
// so it can be the body of an `if` or a loop without braces, and an `else` after it belongs
// to that `if`.
#define GRIDMINT_TRY(...)                                                     \
    do {                                                                      \
        if (auto gridmint_try_result_ = (__VA_ARGS__); !gridmint_try_result_) \
            return std::unexpected(std::move(gridmint_try_result_).error());  \
    } while (false)

// Declares `name` as the expected value of the expression in the enclosing scope, as
// `auto name = expression;` would, and returns its error when it holds one; afterwards
// `*name` is the value.
#define GRIDMINT_TRY_BIND(name, ...) \
    auto name = (__VA_ARGS__);       \
    if (!name) return std::unexpected(std::move(name).error())
