#pragma once

// Cancellation of long requests. A CancellationToken is the shared flag of one request;
// a CancellationCheck is the question "stop now?" handed down into long work, which
// polls it between units of work. Polling a token is one acquire load; any other check is
// one indirect call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace gridmint::calculation {

class CancellationToken {
public:
    static std::shared_ptr<CancellationToken> create() {
        return std::make_shared<CancellationToken>();
    }

    // Sequentially consistent: a poll that sees the flag also sees everything the
    // cancelling thread wrote before it cancelled.
    void cancel() noexcept { flag_.store(1, std::memory_order_seq_cst); }
    bool is_cancelled() const noexcept { return flag_.load(std::memory_order_acquire) != 0; }

private:
    std::atomic<std::uint8_t> flag_{0};
};

using CancellationTokenRef = std::shared_ptr<CancellationToken>;

// A non-owning reference to a callable answering "stop now?". The callee must outlive
// the work that polls the check.
class CancellationCheck {
public:
    // The check of work that must run to completion: always answers no.
    static constexpr CancellationCheck never() noexcept { return CancellationCheck(); }

    // Answers whether `token` has been cancelled; the token must outlive the check.
    static CancellationCheck token_flag(const CancellationToken& token) noexcept {
        return CancellationCheck(&token, &poll_token);
    }

    // Answers whether the token held by `holder` (any type with a `token` member that
    // is a CancellationTokenRef or a CancellationToken) has been cancelled.
    template <class Holder>
    static CancellationCheck context_token_flag(const Holder& holder) noexcept {
        return CancellationCheck(&holder, [](const void* state) noexcept {
            const auto& held = static_cast<const Holder*>(state)->token;
            if constexpr (requires { held->is_cancelled(); })
                return held != nullptr && held->is_cancelled();
            else
                return held.is_cancelled();
        });
    }

    // Wraps any callable `bool() const`; the callable must outlive the check.
    template <class Fn>
    requires(!std::is_same_v<std::remove_cvref_t<Fn>, CancellationCheck>) static CancellationCheck
        from(const Fn& fn) noexcept {
        return CancellationCheck(&fn, [](const void* state) noexcept {
            return static_cast<bool>((*static_cast<const Fn*>(state))());
        });
    }

    // A request's own token, the check nearly every long walk polls, is read in line:
    // the walks poll once or more per cell, and the call through the pointer cost more
    // than the load it makes.
    bool operator()() const noexcept {
        if (poll_ == &poll_token)
            return static_cast<const CancellationToken*>(state_)->is_cancelled();
        return poll_ != nullptr && poll_(state_);
    }

private:
    using Poll = bool (*)(const void*) noexcept;
    static bool poll_token(const void* state) noexcept {
        return static_cast<const CancellationToken*>(state)->is_cancelled();
    }
    constexpr CancellationCheck() noexcept = default;
    constexpr CancellationCheck(const void* state, Poll poll) noexcept
        : state_(state), poll_(poll) {}

    const void* state_ = nullptr;
    Poll poll_ = nullptr;
};

}  // namespace gridmint::calculation
