#pragma once

// The error shape shared by the package reader and the writer: a kind from an error
// table, an optional detail, the id of the source (a package part or a path) and an
// optional typed cause from another layer. Each layer derives its own error type from
// `SourcedError` so that the setters return that type.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_kinds.hpp"

namespace gridmint::base {

// The cause of an error, kept behind this interface so that it can be shown and looked
// at again as its concrete type (`SourcedError::cause_as`).
class ErrorCause {
public:
    virtual ~ErrorCause() = default;
    virtual std::string text() const = 0;
    virtual std::string debug() const = 0;
};

// What a cause type offers: a text form, and optionally a debug form (the text otherwise).
template <class E>
concept CauseError = std::move_constructible<E> && requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
};

template <CauseError E>
class CauseOf final : public ErrorCause {
public:
    explicit CauseOf(E value) : value_(std::move(value)) {}
    std::string text() const override { return value_.text(); }
    std::string debug() const override {
        if constexpr (requires { value_.debug(); })
            return value_.debug();
        else
            return value_.text();
    }
    const E& value() const { return value_; }

private:
    E value_;
};

template <class Derived, class Kind>
class SourcedError {
public:
    using kind_type = Kind;

    // Each setter replaces an earlier value. An empty detail still counts as present.
    Derived with_detail(std::string detail) && {
        detail_ = std::move(detail);
        return std::move(self());
    }
    Derived with_detail(std::string_view detail) && {
        return std::move(*this).with_detail(std::string(detail));
    }
    Derived with_detail(const char* detail) && {
        return std::move(*this).with_detail(std::string(detail));
    }
    Derived with_source_id(std::string source_id) && {
        source_id_ = std::move(source_id);
        return std::move(self());
    }
    Derived with_source_id(std::string_view source_id) && {
        return std::move(*this).with_source_id(std::string(source_id));
    }
    Derived with_source_id(const char* source_id) && {
        return std::move(*this).with_source_id(std::string(source_id));
    }
    // The cause is immutable once set, so copies of the error share it.
    template <CauseError E>
    Derived with_cause(E cause) && {
        cause_ = std::make_shared<const CauseOf<E>>(std::move(cause));
        return std::move(self());
    }

    Kind kind() const { return kind_; }
    std::string_view code() const { return error_code(kind_); }
    std::string_view message() const { return error_message(kind_); }
    const std::optional<std::string>& detail() const { return detail_; }
    const std::optional<std::string>& source_id() const { return source_id_; }
    const ErrorCause* cause() const { return cause_.get(); }

    // The cause as its concrete type, or null when there is none or it has another type.
    template <class E>
    const E* cause_as() const {
        auto* holder = dynamic_cast<const CauseOf<E>*>(cause_.get());
        return holder ? &holder->value() : nullptr;
    }

    // The message, then ": " and the detail when one is present; neither the source id
    // nor the cause is shown.
    std::string text() const { return text_with_detail(message(), detail_); }

protected:
    explicit SourcedError(Kind kind) : kind_(kind) {}

private:
    Derived& self() { return static_cast<Derived&>(*this); }

    Kind kind_;
    std::optional<std::string> detail_;
    std::optional<std::string> source_id_;
    std::shared_ptr<const ErrorCause> cause_;
};

}  // namespace gridmint::base
