/*
 * Turns the reader's error records into message and debug text, locates the first malformed UTF-8
 * sequence in a byte string, and lists the read limits as an array. The text functions share
 * decimal() for their numbers, and Utf8Error::text() words the result that check_utf8 produces.
 */
#include "xlsx/reader/read_error.hpp"

#include "base/unicode.hpp"

#include <charconv>

namespace gridmint::xlsx::reader {

std::string decimal(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the error code of
    // to_chars needs no test. No terminator is written, hence the length taken from result.ptr.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string AllocationFailure::text() const {
    return "memory allocation of " + decimal(requested_bytes) + " bytes failed";
}

std::string Utf8Error::text() const {
    if (error_length == 0)
        return "incomplete utf-8 byte sequence from index " + decimal(valid_up_to);
    return "invalid utf-8 sequence of " + decimal(error_length) + " bytes from index " +
           decimal(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // ASCII runs are the common case; step over them without decoding.
        if (static_cast<unsigned char>(bytes[offset]) < 0x80) {
            ++offset;
            continue;
        }
        auto decoded = base::unicode::decode_utf8(bytes, offset);
        if (!decoded) {
            // Length of the malformed prefix: the lead byte and the continuation bytes
            // that could still belong to it; zero when the input ends inside it.
            auto lead = static_cast<unsigned char>(bytes[offset]);
            // For E2 82 41, the lead asks for 3 bytes but 41 is no continuation byte, so the
            // length is 2. A stray continuation byte asks for 1 and gives 1.
            std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            std::size_t have = 1;
            while (have < want && offset + have < bytes.size() &&
                   (static_cast<unsigned char>(bytes[offset + have]) & 0xC0) == 0x80)
                ++have;
            std::uint8_t length = static_cast<std::uint8_t>(have);
            // Input that stops early, such as 61 E2 82, yields offset 1 and length 0, which means
            // incomplete. Leads outside C2 to F4 cannot start a sequence, so a final FF keeps
            // length 1.
            if (have < want && offset + have == bytes.size() && lead >= 0xC2 && lead <= 0xF4)
                length = 0;
            return Utf8Error{offset, length};
        }
        offset += decoded->length;
    }
    return std::nullopt;
}

namespace {
void append_quoted(std::string& out, const std::optional<std::string>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(\"";
    for (char c : *value) {
        // Just the quote and the backslash are escaped; other characters, line breaks included, go
        // out unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
}
}  // namespace

std::string XlsxReadError::debug() const {
    std::string out = "XlsxReadError { code: ";
    out += base::kind_name(kind());
    out += ", detail: ";
    append_quoted(out, detail());
    out += ", source_id: ";
    append_quoted(out, source_id());
    out += ", cause: ";
    if (cause()) {
        out += "Some(";
        // The cause prints itself, so a cause with its own nested cause can appear inside the
        // parentheses.
        out += cause()->debug();
        out += ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

std::array<std::uint64_t, XlsxReadLimits::field_count> XlsxReadLimits::values() const {
    // The list expands to the field names in declaration order, so values()[i] belongs to
    // keys()[i].
    return {
#define GRIDMINT_READ_LIMIT_VALUE(key, value) key,
        GRIDMINT_XLSX_READ_LIMITS(GRIDMINT_READ_LIMIT_VALUE)
#undef GRIDMINT_READ_LIMIT_VALUE
    };
}

std::string ReadLimitError::text() const {
    return "read limit must be greater than zero: " + std::string(zero_limit.name);
}

std::string ReadLimitError::debug() const {
    // The name goes in without escaping, which suits limit keys because they are plain
    // identifiers.
    return "ZeroLimit { name: \"" + std::string(zero_limit.name) + "\" }";
}

}  // namespace gridmint::xlsx::reader
