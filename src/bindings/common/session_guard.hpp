#pragma once

// The guard around one workbook session shared by every binding: a closed flag, the
// session lock with its poisoned state around the session, and the registry of the
// cancellation tokens of running long operations, so that closing can stop them.
//
// `State` is the service's session record. Closing calls two functions found for it by
// argument-dependent lookup: `cancel_active_calculation(State&)` and
// `close_session(State&)`.

#include <algorithm>
#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "interop/options.hpp"

namespace gridmint::bindings::common {

// Why a call may not reach the session: "interop.session.closed" or
// "interop.session.unavailable" once converted.
enum class GuardRefusal : std::uint8_t { Closed, Unavailable };

template <class State>
class SessionHandle;

// Holder of the session lock. Marks the lock poisoned when its thread began failing
// (an exception in flight) while it held the lock.
template <class State>
class SessionGuard {
public:
    SessionGuard(SessionGuard&&) noexcept = default;
    SessionGuard& operator=(SessionGuard&&) = delete;
    ~SessionGuard() {
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
            handle_->session_poisoned_ = true;
    }

    State& operator*() const {
        if (!handle_->session_)
            throw std::logic_error("open session guard must contain a workbook session");
        return *handle_->session_;
    }
    State* operator->() const { return &**this; }

    // Never waits: a lock held by another thread is refused as unavailable.
    static std::expected<SessionGuard, GuardRefusal> try_lock(SessionHandle<State>& handle) {
        if (handle.is_closed()) return std::unexpected(GuardRefusal::Closed);
        std::unique_lock lock(handle.session_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::unexpected(GuardRefusal::Unavailable);
        return check_open(handle, std::move(lock));
    }

    // Waits for the lock.
    static std::expected<SessionGuard, GuardRefusal> lock(SessionHandle<State>& handle) {
        if (handle.is_closed()) return std::unexpected(GuardRefusal::Closed);
        return check_open(handle, std::unique_lock(handle.session_mutex_));
    }

private:
    SessionGuard(SessionHandle<State>& handle, std::unique_lock<std::mutex> lock)
        : handle_(&handle),
          lock_(std::move(lock)),
          exceptions_at_entry_(std::uncaught_exceptions()) {}

    static std::expected<SessionGuard, GuardRefusal> check_open(SessionHandle<State>& handle,
                                                                std::unique_lock<std::mutex> lock) {
        if (handle.session_poisoned_) return std::unexpected(GuardRefusal::Unavailable);
        // A close that ran between the first check and the acquisition.
        if (handle.is_closed() || !handle.session_) return std::unexpected(GuardRefusal::Closed);
        return SessionGuard(handle, std::move(lock));
    }

    SessionHandle<State>* handle_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// What begin_operation hands out: the token that is also in the registry.
struct OperationHandle {
    std::shared_ptr<interop::CancellationToken> token;
};

template <class State>
class SessionHandle {
public:
    explicit SessionHandle(State state) : session_(std::move(state)) {}
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;

    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

    // Registers a new token for one long operation.
    std::expected<OperationHandle, GuardRefusal> begin_operation() {
        if (is_closed()) return std::unexpected(GuardRefusal::Closed);
        OperationHandle operation{interop::CancellationToken::create()};
        std::lock_guard lock(registry_mutex_);
        if (registry_poisoned_) return std::unexpected(GuardRefusal::Unavailable);
        if (is_closed()) return std::unexpected(GuardRefusal::Closed);
        try {
            registry_.push_back(operation.token);
        } catch (...) {
            registry_poisoned_ = true;
            throw;
        }
        return operation;
    }

    // Removes the operation's token (by identity), keeping the order of the others.
    void end_operation(const OperationHandle& operation) noexcept {
        std::lock_guard lock(registry_mutex_);
        std::erase_if(registry_, [&](const auto& token) { return token == operation.token; });
    }

    // Sets the closed flag, cancels every registered token, then closes and releases the
    // session. Waits for both locks (never holding both) and ignores their poisoning;
    // a second close only cancels the registered tokens again.
    void close() noexcept {
        closed_.store(true, std::memory_order_seq_cst);
        {
            std::lock_guard lock(registry_mutex_);
            for (const auto& token : registry_) token->cancel();
        }
        std::lock_guard lock(session_mutex_);
        if (session_) {
            cancel_active_calculation(*session_);
            std::optional<State> taken = std::exchange(session_, std::nullopt);
            close_session(*taken);
        }
    }

    // Tokens registered now, in registration order (for tests and diagnostics).
    std::size_t registered_operations() {
        std::lock_guard lock(registry_mutex_);
        return registry_.size();
    }

    // Releasing the handle without close: the session's own release closes it first.
    ~SessionHandle() {
        if (session_) close_session(*session_);
    }

private:
    friend class SessionGuard<State>;

    std::mutex session_mutex_;
    bool session_poisoned_ = false;
    std::optional<State> session_;
    std::mutex registry_mutex_;
    bool registry_poisoned_ = false;
    std::vector<std::shared_ptr<interop::CancellationToken>> registry_;
    std::atomic<bool> closed_{false};
};

}  // namespace gridmint::bindings::common
