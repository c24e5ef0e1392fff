/*
 * Formats the detail of a limit failure and checks values against limits; both paths end in the
 * 128-bit overload, which alone defines the text.
 */
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

std::string limit_detail(std::string_view key, base::u128 value, std::uint64_t limit) {
    std::string out(key);
    out += ": ";
    out += base::to_decimal_string(value);
    out += " > ";
    out += std::to_string(limit);
    return out;
}

// Widens the value without loss: key k with 12 against 10 gives "k: 12 > 10".
std::string limit_detail(std::string_view key, std::uint64_t value, std::uint64_t limit) {
    return limit_detail(key, static_cast<base::u128>(value), limit);
}

WriteResult<void> check_write_limit(std::string_view key, std::uint64_t value,
                                    std::uint64_t limit) {
    if (value <= limit) return {};
    return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::ResourceLimitExceeded)
                               .with_detail(limit_detail(key, value, limit)));
}

}  // namespace gridmint::xlsx::write
