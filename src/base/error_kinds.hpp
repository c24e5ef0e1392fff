#pragma once

// One way to declare an error enum: a single list gives the enumerators (in their
// fixed variant order), each variant's name, stable dotted code and fixed message.
//
//   #define GRIDMINT_EXAMPLE_ERRORS(X)          (line continuations left out here)
//       X(ArchiveTooLarge, "xlsx.archive_too_large", "archive is too large")
//       X(EncryptedEntry,  "xlsx.encrypted_entry",   "entry is encrypted")
//   GRIDMINT_ERROR_KINDS(ExampleErrorKind, GRIDMINT_EXAMPLE_ERRORS)
//
// declares `enum class ExampleErrorKind : std::uint8_t` and its row table, found by
// argument-dependent lookup through `error_kind_rows(ExampleErrorKind)`. The generic
// accessors below then work for every such enum; no per-enum switch is written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace gridmint::base {

struct ErrorKindRow {
    std::string_view name;     // the variant name, as in the enum ("ArchiveTooLarge")
    std::string_view code;     // stable dotted code ("xlsx.archive_too_large")
    std::string_view message;  // fixed English message
};

// Rows may carry further columns after the message (a field layout, a text-form template);
// the enum and the row table ignore them, so one list can also feed a per-enum table.
#define GRIDMINT_ERROR_KIND_ENUMERATOR(name, code, message, ...) name,
#define GRIDMINT_ERROR_KIND_ROW(name, code, message, ...) \
    ::gridmint::base::ErrorKindRow{#name, code, message},

#define GRIDMINT_ERROR_KINDS(Enum, LIST)                                                        \
    enum class Enum : std::uint8_t { LIST(GRIDMINT_ERROR_KIND_ENUMERATOR) };                    \
    inline constexpr ::gridmint::base::ErrorKindRow Enum##_kind_rows[] = {                      \
        LIST(GRIDMINT_ERROR_KIND_ROW)};                                                         \
    [[maybe_unused]] constexpr std::span<const ::gridmint::base::ErrorKindRow> error_kind_rows( \
        Enum) {                                                                                 \
        return Enum##_kind_rows;                                                                \
    }

template <class Kind>
constexpr std::span<const ErrorKindRow> kind_rows() {
    return error_kind_rows(Kind{});
}

template <class Kind>
constexpr std::size_t kind_count() {
    return kind_rows<Kind>().size();
}

template <class Kind>
constexpr const ErrorKindRow& kind_row(Kind kind) {
    return kind_rows<Kind>()[static_cast<std::size_t>(kind)];
}

template <class Kind>
constexpr std::string_view error_code(Kind kind) {
    return kind_row(kind).code;
}

template <class Kind>
constexpr std::string_view error_message(Kind kind) {
    return kind_row(kind).message;
}

template <class Kind>
constexpr std::string_view kind_name(Kind kind) {
    return kind_row(kind).name;
}

// True when no two variants of the enum share a code; checked by the tests of each enum.
template <class Kind>
constexpr bool codes_are_unique() {
    auto rows = kind_rows<Kind>();
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = i + 1; j < rows.size(); ++j)
            if (rows[i].code == rows[j].code) return false;
    return true;
}

// The text form of an error with a fixed message: the message, then ": " and the detail
// when one is present (an empty detail still counts).
inline std::string text_with_detail(std::string_view message,
                                    std::optional<std::string_view> detail) {
    std::string out(message);
    if (detail) {
        out += ": ";
        out += *detail;
    }
    return out;
}

// The common error shape of most layers: a kind and an optional detail text. Its text
// form is the message, then ": " and the detail when one is present.
template <class Kind>
class DetailedError {
public:
    using kind_type = Kind;

    constexpr DetailedError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
    DetailedError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    DetailedError(Kind kind, std::optional<std::string> detail)
        : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    std::string_view code() const { return error_code(kind_); }
    std::string_view message() const { return error_message(kind_); }
    const std::optional<std::string>& detail() const { return detail_; }

    std::string text() const { return text_with_detail(message(), detail_); }

    friend bool operator==(const DetailedError&, const DetailedError&) = default;

private:
    Kind kind_;
    std::optional<std::string> detail_;
};

}  // namespace gridmint::base
