/*
 * Builds the session's errors and the details that explain them, and checks values against limits.
 * Both checks return an empty success or an error from make_session_error; only the count check
 * adds a detail, composed by key_value_detail.
 */
#include "calculation/pipeline/session_error.hpp"

#include <charconv>
#include <utility>

namespace gridmint::calculation::pipeline {

SessionError make_session_error(SessionErrorKind kind, std::optional<std::string> detail) {
    if (detail) detail->shrink_to_fit();
    return SessionError(kind, std::move(detail));
}

std::string_view session_error_message(const SessionError& error) {
    return error.message();
}

std::string key_value_detail(std::initializer_list<DetailPair> pairs) {
    std::string out;
    for (const DetailPair& pair : pairs) {
        if (!out.empty()) out += ", ";
        out += pair.key;
        out += '=';
        // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always
        // fits.
        char digits[20];
        auto end = std::to_chars(digits, digits + sizeof digits, pair.value).ptr;
        out.append(digits, end);
    }
    return out;
}

std::expected<void, SessionError> check_session_limit(SessionErrorKind kind, std::string_view key,
                                                      std::uint64_t count, std::uint64_t limit) {
    if (count <= limit) return {};
    return std::unexpected(
        make_session_error(kind, key_value_detail({{key, count}, {"limit", limit}})));
}

std::expected<void, SessionError> validate_session_limits(const SessionLimits& limits) {
    // A single LimitsInvalid comes back at the first zero, without naming the field.
    for (const SessionLimitRow& row : session_limit_rows)
        if (limits.*row.field == 0)
            return std::unexpected(make_session_error(SessionErrorKind::LimitsInvalid));
    return {};
}

}  // namespace gridmint::calculation::pipeline
