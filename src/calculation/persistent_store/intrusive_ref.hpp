#pragma once

// A shared reference to an object that keeps its own atomic reference count. The radix
// store's nodes and value chunks are allocated together with their trailing arrays, so
// the count lives in the object and a reference is one pointer wide.
//
// T provides `void retain() const noexcept` (count + 1) and `void release() const
// noexcept` (count - 1, destroying the object when the count reaches zero).

#include <cstddef>
#include <utility>

namespace gridmint::calculation::persistent_store {

template <class T>
class IntrusiveRef {
public:
    constexpr IntrusiveRef() noexcept = default;
    constexpr IntrusiveRef(std::nullptr_t) noexcept {}

    // Takes over a reference the caller already holds (a freshly made object's first).
    static IntrusiveRef adopt(T* object) noexcept { return IntrusiveRef(object); }

    // Takes one more reference on an object that some other reference keeps alive.
    static IntrusiveRef share(T* object) noexcept {
        if (object != nullptr) object->retain();
        return IntrusiveRef(object);
    }

    IntrusiveRef(const IntrusiveRef& other) noexcept : object_(other.object_) {
        if (object_ != nullptr) object_->retain();
    }
    IntrusiveRef(IntrusiveRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

    IntrusiveRef& operator=(const IntrusiveRef& other) noexcept {
        IntrusiveRef(other).swap(*this);
        return *this;
    }
    IntrusiveRef& operator=(IntrusiveRef&& other) noexcept {
        IntrusiveRef(std::move(other)).swap(*this);
        return *this;
    }

    ~IntrusiveRef() {
        if (object_ != nullptr) object_->release();
    }

    void swap(IntrusiveRef& other) noexcept { std::swap(object_, other.object_); }
    void reset() noexcept { IntrusiveRef().swap(*this); }

    // Gives up the reference without releasing it; the caller now owns it.
    [[nodiscard]] T* detach() noexcept { return std::exchange(object_, nullptr); }

    T* get() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    friend bool operator==(const IntrusiveRef& a, const IntrusiveRef& b) noexcept {
        return a.object_ == b.object_;
    }
    friend bool operator==(const IntrusiveRef& a, std::nullptr_t) noexcept {
        return a.object_ == nullptr;
    }

private:
    explicit IntrusiveRef(T* object) noexcept : object_(object) {}

    T* object_ = nullptr;
};

}  // namespace gridmint::calculation::persistent_store
