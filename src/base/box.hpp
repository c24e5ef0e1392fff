#pragma once

// Owned, separately allocated values with value semantics: copying one copies the value
// it holds (a deep copy for recursive trees), and two compare by their values. A Box is
// used for the single children of recursive tree nodes, which cannot hold their child
// inline; an OptionalBox for optional payloads kept out of small nodes.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace gridmint::base {

template <class T>
class Box {
public:
    // Implicit from a value; an rvalue is moved straight into the allocation.
    Box(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit
    Box(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT: implicit
    Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) value_ = std::make_unique<T>(*other.value_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    T* get() { return value_.get(); }
    const T* get() const { return value_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

private:
    std::unique_ptr<T> value_;  // never null, except in a moved-from box
};

// An optional value kept out of line: one pointer wide whether empty or not, for the
// rarely filled optional fields of small tree nodes. It reads like std::optional (test it,
// dereference it, compare it); copying copies the value.
template <class T>
class OptionalBox {
public:
    OptionalBox() = default;
    OptionalBox(std::nullopt_t) {}                                             // NOLINT: implicit
    OptionalBox(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT: implicit
    OptionalBox(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, OptionalBox> &&
             !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::decay_t<U>, std::optional<T>>) OptionalBox(U&& value)
        : value_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit
    OptionalBox(const std::optional<T>& value) {                  // NOLINT: implicit
        if (value) value_ = std::make_unique<T>(*value);
    }
    OptionalBox(std::optional<T>&& value) {  // NOLINT: implicit
        if (value) value_ = std::make_unique<T>(std::move(*value));
    }
    OptionalBox(const OptionalBox& other)
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    OptionalBox(OptionalBox&&) noexcept = default;
    OptionalBox& operator=(const OptionalBox& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    OptionalBox& operator=(OptionalBox&&) noexcept = default;
    ~OptionalBox() = default;

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    void reset() { value_.reset(); }
    std::optional<T> as_optional() const {
        return value_ ? std::optional<T>(*value_) : std::nullopt;
    }
    operator std::optional<T>() const { return as_optional(); }  // NOLINT: implicit

    friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const OptionalBox& a, std::nullopt_t) { return !a.has_value(); }

private:
    std::unique_ptr<T> value_;  // null when empty
};

}  // namespace gridmint::base
