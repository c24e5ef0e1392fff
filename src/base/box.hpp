#pragma once

// An owned, separately allocated value with value semantics: copying a Box copies the
// value it holds (a deep copy for recursive trees), and two boxes compare by their
// values. Used for the single children of recursive tree nodes, which cannot hold
// their child inline.

#include <memory>
#include <utility>

namespace gridmint::base {

template <class T>
class Box {
public:
    // Implicit from a value; an rvalue is moved straight into the allocation.
    Box(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit
    Box(const T& value) : value_(std::make_unique<T>(value)) {}         // NOLINT: implicit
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

}  // namespace gridmint::base
